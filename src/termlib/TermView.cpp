/*
 * A transparent overlay widget, kept at its host's size, paints a terminal surface's cells and
 * watches the host's mouse through an event filter. Presses, moves and releases become pointer
 * updates and selection calls on the surface: begin, extend, word, line and publish. The middle
 * button pastes. For each area it is asked to repaint, paintEvent works row by row: it resolves
 * each cell's look, then paints background runs, then text, then an outline cursor when the
 * surface is unfocused. Every path that uses the surface first checks that it is set, so a
 * detached view draws and selects nothing.
 */
#include "termlib/TermView.h"

#include "termlib/TermSurface.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QStyleHints>
#include <QWheelEvent>

#include <vector>

namespace termlib {

// The host keeps all mouse input and focus, and the view draws over it without a system
// background. Cells without a fill therefore show whatever the host painted beneath them.
TermView::TermView(TermSurface *surface, QWidget *host) : QWidget(host), m_surface(surface)
{
    setObjectName(QStringLiteral("terminalSurfaceView"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    setAutoFillBackground(false);
    setGeometry(host->rect());
    // Resizes and mouse events reach the view only through this filter; eventFilter ignores events
    // for any other object.
    host->installEventFilter(this);
    show();
}

// Divides by the cell size and truncates, then clamps to the grid, so a point past the last cell
// maps to the last row or column. For example, with a cell width of 8, x = 20 gives column 2, and
// x = 1000 with 80 columns gives 79. It returns false only when the view is detached.
bool TermView::cellAt(QPointF position, int &row, int &column) const
{
    if (!m_surface)
        return false;
    row = std::clamp(int(position.y() / m_surface->cellHeight()), 0, m_surface->rows() - 1);
    column = std::clamp(int(position.x() / m_surface->cellWidth()), 0, m_surface->columns() - 1);
    return true;
}

bool TermView::eventFilter(QObject *watched, QEvent *event)
{
    // The filter returns false on every path, so the host still handles each event after the view
    // has looked at it.
    if (watched != parent())
        return false;
    switch (event->type()) {
    case QEvent::Resize:
        setGeometry(parentWidget()->rect());
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        // A widget gets the second press of a double click as a double click
        // only; it is a press all the same.
        auto *mouse = static_cast<QMouseEvent *>(event);
        int row, column;
        if (cellAt(mouse->position(), row, column)) {
            m_surface->setPointer(row, column);
            if (mouse->button() == Qt::LeftButton) {
                // A double and a triple click count as the desktop counts
                // them; a fourth starts again.
                const QStyleHints *hints = QGuiApplication::styleHints();
                // This compares against the previous press, because m_pressedAt and
                // m_lastPressTime are only updated below.
                const bool again = m_clicks > 0
                    && mouse->timestamp() - m_lastPressTime <= quint64(hints->mouseDoubleClickInterval())
                    && (mouse->position() - m_pressedAt).manhattanLength() <= hints->mouseDoubleClickDistance();
                // Counts cycle 1, 2, 3, 1: after a triple click, 3 % 3 + 1 gives 1, so a fourth
                // quick press begins a new selection.
                m_clicks = again ? m_clicks % 3 + 1 : 1;
                m_lastPressTime = mouse->timestamp();
                m_selecting = true;
                // A fresh press has not dragged yet, so a click with no movement never calls
                // extendSelection.
                m_dragging = false;
                m_pressedAt = mouse->position();
                if (m_clicks == 2)
                    m_surface->selectWord(row, column);
                else if (m_clicks == 3)
                    m_surface->selectLine(row);
                else
                    m_surface->beginSelection(row, column);
            } else if (mouse->button() == Qt::MiddleButton) {
                // While the program asks for mouse reports the middle
                // button is not for pasting: a click types nothing there
                // (its text would be taken for commands), Shift with it
                // pastes, as in xterm.
                if (!m_surface->reportsMouse() || (mouse->modifiers() & Qt::ShiftModifier))
                    m_surface->pasteSelection();
            }
        }
        break;
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        int row, column;
        if (cellAt(mouse->position(), row, column)) {
            m_surface->setPointer(row, column);
            // A click whose pointer trembles is still a click: the selection
            // starts once the pointer went the desktop's drag distance.
            if (m_selecting && (mouse->buttons() & Qt::LeftButton)) {
                // Once the threshold is passed it stays passed for the rest of the press, so
                // moving back near the start still extends. For example, with a drag distance of
                // 10, a move of (6, 5) has a Manhattan length of 11 and starts the drag.
                m_dragging = m_dragging
                    || (mouse->position() - m_pressedAt).manhattanLength()
                        >= QGuiApplication::styleHints()->startDragDistance();
                if (m_dragging)
                    m_surface->extendSelection(row, column);
            }
        }
        break;
    }
    case QEvent::MouseButtonRelease:
        // Only a drag or a double or triple click publishes the selection; a plain click without
        // movement leaves it unpublished. A release of any button ends the selection state.
        if (m_selecting && (m_dragging || m_clicks > 1) && m_surface && m_surface->hasSelection())
            m_surface->publishSelection();
        m_selecting = false;
        m_dragging = false;
        break;
    case QEvent::Wheel: {
        // Seen before the host turns it into a scroll: the reports say where.
        int row, column;
        if (cellAt(static_cast<QWheelEvent *>(event)->position(), row, column))
            m_surface->setPointer(row, column);
        break;
    }
    default:
        break;
    }
    return false;
}

void TermView::paintEvent(QPaintEvent *event)
{
    // A detached view paints nothing, not even backgrounds.
    if (!m_surface)
        return;
    QPainter painter(this);
    const double cw = m_surface->cellWidth(), ch = m_surface->cellHeight();
    const QFont base = m_surface->font();
    int cursorRow = -1, cursorColumn = -1;
    const bool showCursor = m_surface->cursor(cursorRow, cursorColumn);
    const QColor selection(0x3A, 0x5F, 0x9F);

    // What one cell draws, after reverse video, selection and the cursor.
    struct Look
    {
        QColor fg, bg;
        bool fill = false;
        bool bold = false, italic = false, underline = false, strike = false;
        // Background and fill are left out on purpose: backgrounds are painted in their own pass,
        // so one text run may cross a change of background.
        bool sameText(const Look &other) const
        {
            return fg == other.fg && bold == other.bold && italic == other.italic && underline == other.underline
                && strike == other.strike;
        }
    };
    QFont current = base;
    bool fontSet = false;
    // The font is rebuilt from the base and handed to the painter only when a style flag differs
    // from the last one set; fontSet forces the first call through.
    auto useFont = [&](const Look &look) {
        if (fontSet && current.bold() == look.bold && current.italic() == look.italic
            && current.underline() == look.underline && current.strikeOut() == look.strike)
            return;
        current = base;
        current.setBold(look.bold);
        current.setItalic(look.italic);
        current.setUnderline(look.underline);
        current.setStrikeOut(look.strike);
        painter.setFont(current);
        fontSet = true;
    };

    // Only the cells of the areas asked for (the surface asks for those that
    // changed), and a cell more at the left for a wide character's half.
    const int columnCount = m_surface->columns();
    // Both vectors are indexed by absolute column and reused for every row and area. Only the
    // columns from firstColumn up to columns are refilled for the current row.
    std::vector<TermSurface::Cell> cells(size_t(std::max(columnCount, 0)));
    std::vector<Look> looks(cells.size());
    QString run;
    for (const QRect &area : event->region()) {
        const int firstRow = std::max(0, int(area.top() / ch));
        const int lastRow = std::min(m_surface->rows() - 1, int(area.bottom() / ch));
        // Starting one column to the left means the left half of a wide character just outside the
        // area is redrawn. For example, with a cell width of 8 and area.left() = 16, drawing
        // starts at column 1.
        const int firstColumn = std::clamp(int(area.left() / cw) - 1, 0, std::max(0, columnCount - 1));
        // QRect::right() is inclusive. For example, right() = 23 with a cell width of 8 gives 2 +
        // 2 = 4, so columns up to 3 are drawn, capped at the column count.
        const int columns = std::min(columnCount, int(area.right() / cw) + 2);
        for (int row = firstRow; row <= lastRow; ++row) {
            for (int column = firstColumn; column < columns; ++column) {
                const TermSurface::Cell &cell = cells[size_t(column)] = m_surface->cellAt(row, column);
                Look &look = looks[size_t(column)];
                look.fg = m_surface->rgb(cell.fg);
                look.bg = m_surface->rgb(cell.bg);
                // Only a non-default background is filled; default cells leave the host's ground
                // showing.
                look.fill = !VTERM_COLOR_IS_DEFAULT_BG(&cell.bg);
                // The order matters: reverse video first, then the selection overrides the
                // background, then the focused cursor inverts the result.
                if (cell.attrs.reverse) {
                    std::swap(look.fg, look.bg);
                    look.fill = true;
                }
                if (m_surface->isSelected(row, column)) {
                    look.bg = selection;
                    look.fill = true;
                }
                if (showCursor && row == cursorRow && column == cursorColumn && m_surface->focused()) {
                    std::swap(look.fg, look.bg);
                    // An unfilled cell's background would be the default colour, so the cursor
                    // uses a fixed dark text colour instead of the swapped one.
                    if (!look.fill)
                        look.fg = QColor(0x10, 0x10, 0x10);
                    look.bg = QColor(0xE6, 0xE6, 0xE6);
                    look.fill = true;
                }
                look.bold = cell.attrs.bold;
                look.italic = cell.attrs.italic;
                look.underline = cell.attrs.underline != 0;
                look.strike = cell.attrs.strike;
            }

            // Backgrounds in runs of one colour.
            for (int column = firstColumn; column < columns;) {
                const Look &look = looks[size_t(column)];
                int end = column + 1;
                while (end < columns && looks[size_t(end)].fill == look.fill && looks[size_t(end)].bg == look.bg)
                    ++end;
                if (look.fill)
                    painter.fillRect(QRectF(column * cw, row * ch, (end - column) * cw, ch), look.bg);
                column = end;
            }

            // Text: plain ASCII in runs of one look (the font is monospaced, so a
            // run lines up with its cells); anything else cell by cell.
            auto plain = [&](int column) {
                const TermSurface::Cell &cell = cells[size_t(column)];
                // Plain means single width, printable ASCII from 0x21 to 0x7E, and no combining
                // characters, so spaces always end a run.
                return cell.width <= 1 && cell.chars[0] > ' ' && cell.chars[0] < 0x7F && cell.chars[1] == 0
                    && cell.chars[0] != uint32_t(-1);
            };
            for (int column = firstColumn; column < columns;) {
                const TermSurface::Cell &cell = cells[size_t(column)];
                const Look &look = looks[size_t(column)];
                // Backgrounds are already painted, so blank cells need no text.
                if (cell.chars[0] == uint32_t(-1) || cell.chars[0] == 0 || cell.chars[0] == ' ') {
                    ++column; // blank, or the right half of a wide character
                    continue;
                }
                useFont(look);
                painter.setPen(look.fg);
                if (plain(column)) {
                    run.clear();
                    int end = column;
                    // A run grows while cells stay plain and share colour and style flags.
                    while (end < columns && plain(end) && looks[size_t(end)].sameText(look)) {
                        run.append(QChar(char16_t(cells[size_t(end)].chars[0])));
                        ++end;
                    }
                    painter.drawText(QRectF(column * cw, row * ch, (end - column) * cw + cw, ch),
                        Qt::AlignLeft | Qt::AlignVCenter, run);
                    column = end;
                    continue;
                }
                // At least one column is advanced, so a cell reporting width 0 cannot stall the
                // loop.
                const int width = std::max(1, cell.width);
                char32_t chars[VTERM_MAX_CHARS_PER_CELL];
                int count = 0;
                // The copy stops at the first zero, so a base character and its combining marks
                // are drawn together as one string.
                for (; count < VTERM_MAX_CHARS_PER_CELL && cell.chars[count]; ++count)
                    chars[count] = cell.chars[count];
                painter.drawText(QRectF(column * cw, row * ch, cw * width, ch), Qt::AlignLeft | Qt::AlignVCenter,
                    QString::fromUcs4(chars, count));
                column += width;
            }

            // The unfocused cursor is outlined only when its column falls within this area's
            // columns; its width comes from the cell just read for this row.
            if (showCursor && row == cursorRow && !m_surface->focused() && cursorColumn >= firstColumn
                && cursorColumn < columns) {
                const int width = std::max(1, cells[size_t(cursorColumn)].width);
                painter.setPen(QColor(0xE6, 0xE6, 0xE6));
                painter.setBrush(Qt::NoBrush);
                // The half-pixel inset keeps a one-pixel pen inside the cursor's cells.
                painter.drawRect(QRectF(cursorColumn * cw, row * ch, cw * width, ch).adjusted(0.5, 0.5, -0.5, -0.5));
            }
        }
    }
}

} // namespace termlib
