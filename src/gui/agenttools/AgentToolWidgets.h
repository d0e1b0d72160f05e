#pragma once

#include "gui/common/PageWidgets.h"
#include "gui/terminal/GhosttyEmbeddedTerminalView.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class ElidedLabel;
class QTimer;
class QToolButton;
class QVBoxLayout;

// The small pieces the agent-tool pages share: cards, labels by role, a
// busy indicator, the copy button with its timed check mark and the terminal
// section with its resize handle.
namespace AgentToolWidgets {

// A label with an object name; `role` selects its rule in the style sheet
// ("title", "caption", "secondary", "mono", …).
QLabel *label(const QString &text, const QString &role, QWidget *parent);
// A rounded card; `kind` selects its look ("card", "panel", "box", …).
QFrame *card(const QString &kind, QWidget *parent);
// A button in the prominent style.
QPushButton *prominentButton(const QString &text, const QString &symbol, QWidget *parent);
// A page that scrolls as a whole: its column 16 points in from every edge,
// the vertical scroll bar always shown.
ScrollColumnOptions pageScrollOptions(int spacing);
// A list inside a card: no margins, scrolling only vertically.
ScrollColumnOptions listScrollOptions(int spacing);

} // namespace AgentToolWidgets

// A small turning arc for work under way.
class BusyIndicator final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BusyIndicator)

public:
    explicit BusyIndicator(int size, QWidget *parent = nullptr);
    ~BusyIndicator() override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_size;
    int m_angle = 0;
    QTimer *m_timer;
};

// A button whose label gives way to a busy indicator while work runs; it is
// disabled meanwhile when asked.
class BusyButton final : public QPushButton
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BusyButton)

public:
    BusyButton(const QString &text, const QString &symbol, QWidget *parent = nullptr);
    ~BusyButton() override;
    void setBusy(bool busy);
    bool isBusy() const { return m_busy; }

private:
    QString m_text;
    QString m_symbol;
    BusyIndicator *m_indicator;
    bool m_busy = false;
};

// The copied mark of a copy button: holds the copied text for a while, then
// clears it. The wait is a seam: tests end it when they choose.
class CopyFeedback final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CopyFeedback)

public:
    // Starts the wait and calls `done` when it ends; the returned function
    // cancels it.
    using Scheduler = std::function<std::function<void()>(int ms, std::function<void()> done)>;

    CopyFeedback(int durationMs, QObject *parent = nullptr);
    ~CopyFeedback() override;

    // Puts the text on the clipboard and marks it copied; an earlier wait is
    // cancelled.
    void copy(const QString &text);
    const std::optional<QString> &copied() const { return m_copied; }
    void setScheduler(Scheduler scheduler) { m_scheduler = std::move(scheduler); }
    // The default: a single-shot timer.
    static Scheduler timerScheduler();

signals:
    void changed();

private:
    int m_durationMs;
    Scheduler m_scheduler;
    std::function<void()> m_cancel;
    std::optional<QString> m_copied;
};

// A strip that resizes what is above it: dragging up makes it taller. The
// height stays within the limits; the drag starts from the height at press.
class ResizeGrip final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ResizeGrip)

public:
    // `light`: the lighter capsule drawn on the command line's gradient.
    ResizeGrip(double minimum, double maximum, QWidget *parent = nullptr, bool light = false);
    ~ResizeGrip() override;

    // The height a drag by `dy` from `start` gives.
    static double resized(double start, double dy, double minimum, double maximum);

    std::function<double()> currentHeight;
    std::function<void(double)> setHeight;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    double m_minimum;
    double m_maximum;
    bool m_light;
    std::optional<double> m_pressY;
    std::optional<double> m_startHeight;
};

// "Embedded Terminal" with its working folder, then one terminal session of a
// fixed key (kept for the life of the program) with the resize grip, or, when
// the terminal library cannot be used or the session failed, the
// "Embedded Terminal Unavailable" panel with the reason. Framed as a card on
// the health page; on the getting-started page it stands on the page, on the
// command line's gradient.
class TerminalSection final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TerminalSection)

public:
    struct Options
    {
        QString sessionKey;
        QString workingDirectory;
        double height = 320;
        double maximumHeight = 1000;
        // Reports a new height (the owner may keep it).
        std::function<void(double)> heightChanged;
        // A failure the owner already knows of.
        std::optional<QString> runtimeError;
        // Reports a failure of the session.
        std::function<void(const QString &)> failed;
        // Unframed, on the command line's gradient box.
        bool commandLineLook = false;
    };

    static constexpr double minimumTerminalHeight = 240;

    explicit TerminalSection(Options options, QWidget *parent = nullptr);
    ~TerminalSection() override;

    // The shell every terminal runs: $SHELL trimmed, else /bin/zsh.
    static QString shellCommand();
    double terminalHeight() const { return m_height; }
    void setTerminalHeight(double height);
    // The reason shown instead of the terminal, if any.
    std::optional<QString> unavailableReason() const;
    GhosttyEmbeddedTerminalView *terminal() const { return m_terminal; }

private:
    void rebuild();
    void applyTerminalHeight();

    Options m_options;
    double m_height;
    std::optional<QString> m_runtimeError;
    QVBoxLayout *m_body = nullptr;
    QWidget *m_content = nullptr;
    QPointer<GhosttyEmbeddedTerminalView> m_terminal;
    QWidget *m_terminalBox = nullptr;
};
