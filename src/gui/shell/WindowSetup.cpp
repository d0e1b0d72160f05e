/*
 * Computes the main window's launch frame as 90% of the screen's usable area, centred. It applies
 * that frame so the window together with its decorations fills it. Also implements the
 * process-wide gate that drops sidebar toggles coming too soon after the last accepted one.
 */
#include "gui/shell/WindowSetup.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace WindowSetup {

QRectF initialFrame(const QRectF &visibleFrame)
{
    const double width = 0.9 * visibleFrame.width();
    const double height = 0.9 * visibleFrame.height();
    // For example, a visible area at 0,0 of 1000x800 gives 900x720 at 50,40.
    return QRectF(visibleFrame.x() + (visibleFrame.width() - width) * 0.5,
        visibleFrame.y() + (visibleFrame.height() - height) * 0.5, width, height);
}

QRect initialFrameInPixels(const QRectF &visibleFrame)
{
    const QRectF frame = initialFrame(visibleFrame);
    const int left = qRound(frame.left());
    const int top = qRound(frame.top());
    // The edges are rounded rather than the size: left 50.4 and right 950.6 give left 50 and width
    // 901.
    return QRect(left, top, qRound(frame.right()) - left, qRound(frame.bottom()) - top);
}

void enlargeInitialWindow(QWidget &window)
{
    QScreen *screen = window.screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The frame includes the window manager's decorations where there are any.
    const QRect frame = initialFrameInPixels(screen->availableGeometry());
    const QRect decorated = window.frameGeometry();
    const QRect inner = window.geometry();
    // The margins are the gaps between the decorated frame and the client area on each side.
    const QMargins decorations(inner.left() - decorated.left(), inner.top() - decorated.top(),
        decorated.right() - inner.right(), decorated.bottom() - inner.bottom());
    // Removing the margins sets the client area so that the decorated frame matches the computed
    // one.
    window.setGeometry(frame.marginsRemoved(decorations));
}

} // namespace WindowSetup

SidebarToggleGate &SidebarToggleGate::shared()
{
    static SidebarToggleGate gate;
    return gate;
}

SidebarToggleGate::SidebarToggleGate()
{
    // The clock starts on the first call and is shared by every later call through the
    // function-local static.
    monotonicNanoseconds = [] {
        static QElapsedTimer clock = [] {
            QElapsedTimer timer;
            timer.start();
            return timer;
        }();
        return clock.nsecsElapsed();
    };
}

bool SidebarToggleGate::shouldToggle()
{
    const qint64 now = monotonicNanoseconds();
    // A gap of 60 ms or less is rejected without recording the time, so a burst is measured from
    // the last accepted toggle. Toggles at 0, 50 and 70 ms pass at 0 and 70 only.
    if (m_lastToggleAt && now - *m_lastToggleAt <= minimumGapNanoseconds)
        return false;
    m_lastToggleAt = now;
    return true;
}
