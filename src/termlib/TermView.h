// Paints a terminal surface inside the hosting widget. It takes no focus and
// no clicks: the host keeps both, and the view watches the host's mouse
// through an event filter for selections (a drag, a double and a triple
// click), for the middle button's paste and for the cell under the pointer
// when the wheel turns.
#pragma once

#include <QWidget>

namespace termlib {

class TermSurface;

class TermView final : public QWidget
{
public:
    TermView(TermSurface *surface, QWidget *host);
    void detach() { m_surface = nullptr; }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool cellAt(QPointF position, int &row, int &column) const;

    TermSurface *m_surface;
    bool m_selecting = false; // the left button went down over the terminal
    bool m_dragging = false; // and the pointer went past the drag distance since
    QPointF m_pressedAt;
    // Presses of the left button in quick succession at one place: 1 to 3.
    int m_clicks = 0;
    quint64 m_lastPressTime = 0;
};

} // namespace termlib
