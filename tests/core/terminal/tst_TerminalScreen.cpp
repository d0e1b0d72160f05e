// Our terminal library's screen fed a program's output directly, cut into
// the pieces a pseudo-terminal hands over, and the user's keys, wheel,
// drags and clicks: what it shows, keeps, erases and draws, and what it
// sends the program and the clipboards.
#include "termlib/KeyEncoder.h"
#include "termlib/TermApp.h"
#include "termlib/TermInputFilter.h"
#include "termlib/TermSurface.h"

#include <QApplication>
#include <QHash>
#include <QImage>
#include <QMouseEvent>
#include <QScopeGuard>
#include <QStyleHints>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

using termlib::TermApp;
using termlib::TermConfig;
using termlib::TermSurface;

namespace {

// A terminal of `rows` x `columns` cells without a program, painted into
// `host` when one is given.
class Screen
{
public:
    Screen(int rows, int columns, QWidget *host = nullptr)
    {
        m_runtime.userdata = this;
        m_runtime.supports_selection_clipboard = true;
        m_runtime.wakeup_cb = [](void *self) { static_cast<Screen *>(self)->m_wakeup = true; };
        m_runtime.write_clipboard_cb = [](void *self, int32_t kind, const char *bytes, size_t count) {
            static_cast<Screen *>(self)->written.append(
                (kind == TESSARON_TERM_CLIPBOARD_SELECTION ? "selection:" : "clipboard:") + QByteArray(bytes, count));
        };
        m_runtime.read_clipboard_cb = [](void *self, int32_t kind, void *request) {
            auto *screen = static_cast<Screen *>(self);
            screen->reads.append(kind);
            screen->m_surface->completeClipboardRequest(screen->clipboards.value(kind).constData(), request, false);
        };
        tessaron_term_surface_config config {};
        config.scale_factor = 1.0;
        if (host) {
            config.platform_tag = TESSARON_TERM_PLATFORM_QT_WIDGET;
            config.platform_view = host;
        }
        m_app = std::make_unique<TermApp>(m_runtime, m_config);
        m_surface = std::make_unique<TermSurface>(m_app.get(), config);
        resize(rows, columns);
    }

    TermSurface &surface() { return *m_surface; }

    // In pieces of 4 KiB, each taken in by the ticks it asks for.
    void feed(const QByteArray &bytes)
    {
        for (qsizetype at = 0; at < bytes.size(); at += 4096) {
            const QByteArray piece = bytes.mid(at, 4096);
            m_surface->receiveOutput(piece.constData(), size_t(piece.size()));
            while (m_wakeup) {
                m_wakeup = false;
                m_surface->tick();
            }
        }
    }
    void resize(int rows, int columns)
    {
        m_surface->setSize(
            uint32_t(std::ceil(columns * m_surface->cellWidth())), uint32_t(std::ceil(rows * m_surface->cellHeight())));
    }
    // The lines shown, scrollback included when scrolled back.
    QStringList lines() const
    {
        tessaron_term_text text {};
        if (!m_surface->readText(&text))
            return {};
        const QString shown = QString::fromUtf8(text.text, qsizetype(text.text_len));
        free(const_cast<char *>(text.text));
        return shown.split(u'\n');
    }
    // Scrolls back as far as the lines kept above the screen go.
    void scrollToTop() { m_surface->scroll(0, 1e6, 0); }
    // What the program would read, since the last call.
    QByteArray sent()
    {
        const std::string &all = m_surface->unsentInput();
        const QByteArray bytes = QByteArray::fromStdString(all.substr(std::min(m_sentSeen, all.size())));
        m_sentSeen = all.size();
        return bytes;
    }
    // The clipboard writes, "selection:…" or "clipboard:…".
    QList<QByteArray> written;
    // The clipboard reads by their kinds, each answered with the text of its kind.
    QList<int> reads;
    QHash<int, QByteArray> clipboards;

private:
    tessaron_term_runtime_config m_runtime {};
    TermConfig m_config;
    std::unique_ptr<TermApp> m_app;
    std::unique_ptr<TermSurface> m_surface;
    bool m_wakeup = false;
    size_t m_sentSeen = 0;
};

QByteArray lines(const char *prefix, int count)
{
    QByteArray out;
    for (int i = 1; i <= count; ++i)
        out += prefix + QByteArray::number(i) + "\r\n";
    return out;
}

tessaron_term_key key(uint32_t keycode, int32_t mods, const char *text = nullptr, uint32_t unshifted = 0)
{
    return {TESSARON_TERM_KEY_PRESS, mods, 0, keycode, text, unshifted, false};
}

// The middle of a cell, in the host's coordinates.
QPointF middleOf(TermSurface &surface, int row, int column)
{
    return {(column + 0.5) * surface.cellWidth(), (row + 0.5) * surface.cellHeight()};
}

// Presses or releases a mouse button over the middle of a cell of the host,
// at a time in milliseconds.
void mouse(
    QWidget &host, TermSurface &surface, QEvent::Type type, Qt::MouseButton button, QPoint cell, quint64 time = 0)
{
    const QPointF at = middleOf(surface, cell.y(), cell.x());
    QMouseEvent event(type, at, host.mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : button,
        type == QEvent::MouseButtonRelease ? Qt::NoButton : button, Qt::NoModifier);
    event.setTimestamp(time);
    QApplication::sendEvent(&host, &event);
}

// How far two cells' pixels lie apart, 0 to 255.
double difference(const QImage &image, QRect a, QRect b)
{
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = image.pixelColor(a.topLeft() + QPoint(x, y));
            const QColor q = image.pixelColor(b.topLeft() + QPoint(x, y));
            sum += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue());
        }
    }
    return sum / (3.0 * a.width() * a.height());
}

} // namespace

class TerminalScreenTest : public QObject
{
    Q_OBJECT

private slots:
    // What the first line shows after the output: the character sets are
    // saved and restored with the cursor, and the DEC special graphics'
    // 0x5F is a blank.
    void characterSets_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QString>("shown");
        const QString tenLines = QString(10, QChar(0x2500));
        QTest::newRow("ESC 7 and ESC 8 keep G0") << QByteArray("\x1b(0qqqqq\x1b"
                                                               "7\x1b(Bxxxxx\x1b"
                                                               "8qqqqq\x1b(B")
                                                 << tenLines;
        QTest::newRow("ESC 7 and ESC 8 keep G1 shifted in") << QByteArray("\x1b)0\x0eqqqqq\x1b"
                                                                          "7\x0fxxxxx\x1b"
                                                                          "8qqqqq\x0f")
                                                            << tenLines;
        QTest::newRow("ESC 8 puts back the set ESC 7 saw") << QByteArray("\x1b(B\x1b"
                                                                         "7\x1b(0qqqqq\x1b"
                                                                         "8xxxxx")
                                                           << "xxxxx";
        QTest::newRow("CSI s and CSI u keep G0")
            << QByteArray("\x1b(0qqqqq\x1b[s\x1b(Bxxxxx\x1b[uqqqqq\x1b(B") << tenLines;
        QTest::newRow("mode 1049 keeps G0")
            << QByteArray("\x1b(0qqqqq\x1b[?1049h\x1b(Bxx\x1b[?1049lqqqqq\x1b(B") << tenLines;
        QTest::newRow("CSI s saves") << QByteArray("AB\x1b[sC\x1b[uD") << "ABD";
        QTest::newRow("special graphics 0x5F is a blank")
            << QByteArray("\x1b(0a_b\x1b(B_") << QStringLiteral("\u2592 \u2409_");
        QTest::newRow("a repeated 0x5F too") << QByteArray("\x1b(0_\x1b[2b\x1b(Bx") << "   x";
    }
    void characterSets()
    {
        QFETCH(QByteArray, output);
        QFETCH(QString, shown);
        Screen screen(5, 40);
        screen.feed(output);
        QCOMPARE(screen.lines().first(), shown);
    }

    // Output that overflows what a sequence may hold is left out whole: only
    // the text after it shows.
    void overLongSequencesAreDroppedWhole_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("500 kB of true-colour attributes") << "\x1b[" + QByteArray("38;2;").repeated(100000) + "mRGB";
        QTest::newRow("an attribute list cut inside a colour")
            << "\x1b[" + QByteArray("38;2;").repeated(99999) + "38;2mRGB";
        QTest::newRow("2 MB title") << "\x1b]0;" + QByteArray(2'000'000, 'x') + "\aRGB";
        QTest::newRow("1 MB device control string") << "\x1bP" + QByteArray(1'000'000, 'x') + "\x1b\\RGB";
        QTest::newRow("1 MB application command") << "\x1b_" + QByteArray(1'000'000, 'x') + "\x1b\\RGB";
    }
    void overLongSequencesAreDroppedWhole()
    {
        QFETCH(QByteArray, output);
        Screen screen(5, 40);
        screen.feed(output);
        const QStringList shown = screen.lines();
        QCOMPARE(shown.first(), QStringLiteral("RGB"));
        QCOMPARE(shown.join(QString()), QStringLiteral("RGB"));
    }

    // "CSI 3 J" erases the lines above the screen: scrolling back or a
    // taller grid brings nothing from before it back; "CSI 2 J" alone keeps them.
    void erasingTheSavedLines_data()
    {
        QTest::addColumn<QByteArray>("clear");
        QTest::addColumn<bool>("oldLinesKept");
        QTest::newRow("screen only") << QByteArray("\x1b[H\x1b[2J") << true;
        QTest::newRow("screen, then saved lines") << QByteArray("\x1b[H\x1b[2J\x1b[3J") << false;
        QTest::newRow("saved lines, then screen") << QByteArray("\x1b[3J\x1b[H\x1b[2J") << false;
    }
    void erasingTheSavedLines()
    {
        QFETCH(QByteArray, clear);
        QFETCH(bool, oldLinesKept);
        Screen screen(10, 40);
        screen.feed(lines("old-", 100) + clear + "after-clear\r\n");
        screen.scrollToTop();
        QCOMPARE(screen.lines().join(u'\n').contains(QStringLiteral("old-")), oldLinesKept);
        screen.surface().scroll(0, -1e6, 0);
        screen.resize(40, 40);
        QCOMPARE(screen.lines().join(u'\n').contains(QStringLiteral("old-")), oldLinesKept);
        QVERIFY(screen.lines().join(u'\n').contains(QStringLiteral("after-clear")));
    }

    // A selection stays while the cells it covers show what they showed, and
    // goes as soon as they show something else.
    void selectionGoesWhenItsCellsChange_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<bool>("kept");
        QTest::newRow("the cursor moves") << QByteArray("\x1b[8;5H") << true;
        QTest::newRow("lines printed below") << lines("more-", 4) << true;
        QTest::newRow("scrolled up by new lines") << lines("more-", 30) << true;
        QTest::newRow("clear") << QByteArray("\x1b[H\x1b[2J") << false;
        QTest::newRow("overwritten") << QByteArray("\x1b[2;3Hxx") << false;
        QTest::newRow("a full-screen program") << QByteArray("\x1b[?1049h\x1b[Hnew") << false;
        QTest::newRow("a scroll region moves it") << QByteArray("\x1b[2;5r\x1b[5;1H\n\x1b[r") << false;
    }
    void selectionGoesWhenItsCellsChange()
    {
        QFETCH(QByteArray, output);
        QFETCH(bool, kept);
        Screen screen(10, 40);
        screen.feed(lines("line-", 3));
        screen.surface().beginSelection(1, 0);
        screen.surface().extendSelection(2, 3);
        QVERIFY(screen.surface().hasSelection());
        screen.feed(output);
        QCOMPARE(screen.surface().hasSelection(), kept);
    }

    // Each cell draws its own character: no ligatures or contextual
    // alternates join two cells into one glyph.
    void noLigaturesInTheGrid_data()
    {
        QTest::addColumn<QByteArray>("pair");
        for (const char *pair : {"<=", "=>", "->", "<-", "!=", "==", "|>", "::"})
            QTest::newRow(pair) << QByteArray(pair);
    }
    void noLigaturesInTheGrid()
    {
        QFETCH(QByteArray, pair);
        QWidget host;
        host.resize(400, 200);
        host.setAutoFillBackground(true);
        QPalette palette = host.palette();
        palette.setColor(QPalette::Window, Qt::black);
        host.setPalette(palette);
        host.show();
        Screen screen(6, 20, &host);
        // The pair on the first line, its characters alone below it, the
        // cursor out of the way.
        screen.feed(pair + "\r\n" + pair.left(1) + "\r\n\x1b[C" + pair.mid(1) + "\x1b[6;10H");
        const QImage image = host.grab().toImage();
        const double cw = screen.surface().cellWidth(), ch = screen.surface().cellHeight();
        auto cell = [&](int row, int column) {
            return QRectF(column * cw, row * ch, cw, ch).toAlignedRect().adjusted(0, 0, -1, -1);
        };
        QVERIFY2(difference(image, cell(0, 0), cell(1, 0)) < 2, "first character");
        QVERIFY2(difference(image, cell(0, 1), cell(2, 1)) < 2, "second character");
    }

    // A program that asked for mouse reports gets the wheel at the cell under
    // the pointer, in the form it asked for: buttons 64 (up) and 65 (down).
    void wheelReportsTheCellUnderThePointer_data()
    {
        QTest::addColumn<QByteArray>("modes");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("column");
        QTest::addColumn<double>("turn"); // notches, or cells' heights when precise
        QTest::addColumn<bool>("precise");
        QTest::addColumn<QByteArray>("sent");
        const QByteArray sgr = "\x1b[?1000h\x1b[?1006h";
        QTest::newRow("SGR, up, top left") << sgr << 0 << 0 << 1.0 << false << QByteArray("\x1b[<64;1;1M");
        QTest::newRow("SGR, down, inside") << sgr << 4 << 17 << -1.0 << false << QByteArray("\x1b[<65;18;5M");
        QTest::newRow("SGR, up, last cell") << sgr << 9 << 39 << 1.0 << false << QByteArray("\x1b[<64;40;10M");
        QTest::newRow("SGR, two notches") << sgr << 2 << 3 << 2.0 << false << QByteArray("\x1b[<64;4;3M\x1b[<64;4;3M");
        QTest::newRow("SGR, precise: a report per cell's height")
            << sgr << 6 << 0 << -2.0 << true << QByteArray("\x1b[<65;1;7M\x1b[<65;1;7M");
        QTest::newRow("X10, up") << QByteArray("\x1b[?1000h") << 2 << 5 << 1.0 << false
                                 << QByteArray("\x1b[M`\x26\x23");
        QTest::newRow("X10, down, last cell")
            << QByteArray("\x1b[?1000h") << 9 << 39 << -1.0 << false << QByteArray("\x1b[Ma\x48\x2a");
        QTest::newRow("every motion asked for: the wheel only")
            << QByteArray("\x1b[?1003h\x1b[?1006h") << 3 << 8 << 1.0 << false << QByteArray("\x1b[<64;9;4M");
        QTest::newRow("reports turned off again: nothing")
            << QByteArray("\x1b[?1000h\x1b[?1006h\x1b[?1000l") << 3 << 8 << 1.0 << false << QByteArray();
    }
    void wheelReportsTheCellUnderThePointer()
    {
        QFETCH(QByteArray, modes);
        QFETCH(int, row);
        QFETCH(int, column);
        QFETCH(double, turn);
        QFETCH(bool, precise);
        QFETCH(QByteArray, sent);
        QWidget host;
        host.resize(800, 400);
        Screen screen(10, 40, &host);
        screen.feed(lines("", 30) + modes);
        const QStringList before = screen.lines();
        // The host sees the wheel first (and turns it into the scroll call).
        const QPointF at = middleOf(screen.surface(), row, column);
        QWheelEvent wheel(at, host.mapToGlobal(at), QPoint(), QPoint(0, int(turn * 120)), Qt::NoButton, Qt::NoModifier,
            Qt::NoScrollPhase, false);
        QApplication::sendEvent(&host, &wheel);
        const double cell = screen.surface().cellHeight();
        screen.surface().scroll(0, precise ? turn * cell : turn, precise ? TESSARON_TERM_SCROLL_PRECISE : 0);
        QCOMPARE(screen.sent(), sent);
        // A report scrolls nothing; without one the screen scrolled back.
        QCOMPARE(screen.lines() == before, !sent.isEmpty());
    }

    // In the scrollback a notch moves the desktop's wheel setting in lines;
    // precise deltas move their pixels' worth.
    void wheelScrollsBackByTheDesktopSetting_data()
    {
        QTest::addColumn<QList<double>>("turns"); // notches, or cells' heights when precise
        QTest::addColumn<bool>("precise");
        QTest::addColumn<int>("linesPerNotch"); // 0: the default
        QTest::addColumn<int>("back");
        QTest::newRow("a notch") << QList<double> {1} << false << 0 << 3;
        QTest::newRow("a notch, five lines a notch") << QList<double> {1} << false << 5 << 5;
        QTest::newRow("two half notches of a fine wheel") << QList<double> {0.5, 0.5} << false << 0 << 3;
        QTest::newRow("three notches back, one forward") << QList<double> {1, 1, 1, -1} << false << 0 << 6;
        QTest::newRow("precise, two cells") << QList<double> {2} << true << 5 << 2;
        QTest::newRow("precise, in small steps") << QList<double> {0.4, 0.4, 0.4} << true << 0 << 1;
    }
    void wheelScrollsBackByTheDesktopSetting()
    {
        QFETCH(QList<double>, turns);
        QFETCH(bool, precise);
        QFETCH(int, linesPerNotch);
        QFETCH(int, back);
        const int defaultLines = QApplication::wheelScrollLines();
        QCOMPARE(defaultLines, 3);
        if (linesPerNotch)
            QApplication::setWheelScrollLines(linesPerNotch);
        Screen screen(10, 40);
        screen.feed(lines("", 100));
        QCOMPARE(screen.lines().first(), QStringLiteral("92"));
        for (double turn : turns) {
            screen.surface().scroll(
                0, precise ? turn * screen.surface().cellHeight() : turn, precise ? TESSARON_TERM_SCROLL_PRECISE : 0);
        }
        QApplication::setWheelScrollLines(defaultLines);
        QCOMPARE(screen.lines().first(), QString::number(92 - back));
        QCOMPARE(screen.sent(), QByteArray());
    }

    // Shift+PageUp and Shift+PageDown move through the scrollback by half a
    // page and type nothing; without Shift, or with more, the program gets
    // the key.
    void shiftPageKeysScrollBack_data()
    {
        QTest::addColumn<QByteArray>("keys"); // U, D: with Shift; u: alone; c: with Control and Shift
        QTest::addColumn<QString>("firstShown");
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("Shift+PageUp") << QByteArray("U") << "87" << QByteArray();
        QTest::newRow("twice") << QByteArray("UU") << "82" << QByteArray();
        QTest::newRow("up twice, down once") << QByteArray("UUD") << "87" << QByteArray();
        QTest::newRow("down at the bottom") << QByteArray("D") << "92" << QByteArray();
        QTest::newRow("past the oldest line") << QByteArray(30, 'U') << "1" << QByteArray();
        QTest::newRow("PageUp alone") << QByteArray("u") << "92" << QByteArray("\x1b[5~");
        QTest::newRow("Control+Shift+PageUp") << QByteArray("c") << "92" << QByteArray("\x1b[5;6~");
    }
    void shiftPageKeysScrollBack()
    {
        QFETCH(QByteArray, keys);
        QFETCH(QString, firstShown);
        QFETCH(QByteArray, sent);
        Screen screen(10, 40);
        screen.feed(lines("", 100));
        for (char k : keys) {
            const uint32_t code = k == 'D' ? termlib::kPageDownKeyCode : termlib::kPageUpKeyCode;
            const int32_t mods = k == 'u' ? 0
                : k == 'c'                ? TESSARON_TERM_MOD_SHIFT | TESSARON_TERM_MOD_CTRL
                                          : TESSARON_TERM_MOD_SHIFT;
            QVERIFY(screen.surface().key(key(code, mods)));
        }
        QCOMPARE(screen.lines().first(), firstShown);
        QCOMPARE(screen.sent(), sent);
    }

    // A drag sets the selection (X11 PRIMARY) and leaves the clipboard
    // alone; Ctrl+Shift+C copies the selection to the clipboard.
    void aDragSetsTheSelectionOnly_data()
    {
        QTest::addColumn<QList<QPoint>>("path"); // cells (column, row): press, moves, release
        QTest::addColumn<bool>("copyAfter");
        QTest::addColumn<QList<QByteArray>>("written");
        QTest::newRow("over a word") << QList<QPoint> {{4, 0}, {6, 0}, {8, 0}} << false
                                     << QList<QByteArray> {"selection:hello"};
        QTest::newRow("backwards") << QList<QPoint> {{8, 0}, {4, 0}} << false << QList<QByteArray> {"selection:hello"};
        QTest::newRow("over two lines") << QList<QPoint> {{10, 0}, {3, 1}} << false
                                        << QList<QByteArray> {"selection:world\nnext"};
        QTest::newRow("a click") << QList<QPoint> {{4, 0}} << false << QList<QByteArray> {};
        QTest::newRow("then Ctrl+Shift+C")
            << QList<QPoint> {{4, 0}, {8, 0}} << true << QList<QByteArray> {"selection:hello", "clipboard:hello"};
    }
    void aDragSetsTheSelectionOnly()
    {
        QFETCH(QList<QPoint>, path);
        QFETCH(bool, copyAfter);
        QFETCH(QList<QByteArray>, written);
        QWidget host;
        host.resize(800, 400);
        Screen screen(10, 40, &host);
        screen.feed("say hello world\r\nnext line\r\n");
        auto mouse = [&](QEvent::Type type, QPoint cell) {
            const QPointF at = middleOf(screen.surface(), cell.y(), cell.x());
            QMouseEvent event(type, at, host.mapToGlobal(at), Qt::LeftButton,
                type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(&host, &event);
        };
        mouse(QEvent::MouseButtonPress, path.first());
        for (const QPoint &cell : path.mid(1))
            mouse(QEvent::MouseMove, cell);
        mouse(QEvent::MouseButtonRelease, path.last());
        if (copyAfter)
            QVERIFY(screen.surface().key(key(8, TESSARON_TERM_MOD_SUPER, "c", 'c')));
        QCOMPARE(screen.written, written);
        QCOMPARE(screen.sent(), QByteArray());
    }

    // A press and release whose pointer stayed below the desktop's drag
    // distance is a click: no selection, and the selection clipboard is left
    // as another program set it. From the distance on it is a drag, inside
    // one cell too.
    void aJiggleIsNoDrag_data()
    {
        QTest::addColumn<QPointF>("press"); // in cells: column, row (fractions place it inside the cell)
        QTest::addColumn<QList<QPointF>>("moves"); // in pixels from the press
        QTest::addColumn<QList<QByteArray>>("written");
        // The drag distance is 3 pixels here.
        QTest::newRow("one pixel inside one cell")
            << QPointF(4.5, 0.5) << QList<QPointF> {{1, 0}} << QList<QByteArray> {};
        QTest::newRow("below the distance across cells")
            << QPointF(4.95, 0.5) << QList<QPointF> {{1, 0}, {2, 0}, {1, 1}} << QList<QByteArray> {};
        QTest::newRow("below the distance and back")
            << QPointF(4.5, 0.5) << QList<QPointF> {{2, 0}, {0, 0}} << QList<QByteArray> {};
        QTest::newRow("past the distance inside one cell")
            << QPointF(4.05, 0.5) << QList<QPointF> {{1, 0}, {4, 0}} << QList<QByteArray> {"selection:h"};
        QTest::newRow("past the distance across cells")
            << QPointF(4.95, 0.5) << QList<QPointF> {{4, 0}} << QList<QByteArray> {"selection:he"};
        QTest::newRow("past the distance and back into the cell")
            << QPointF(4.5, 0.5) << QList<QPointF> {{5, 0}, {0, 0}} << QList<QByteArray> {"selection:h"};
    }
    void aJiggleIsNoDrag()
    {
        QFETCH(QPointF, press);
        QFETCH(QList<QPointF>, moves);
        QFETCH(QList<QByteArray>, written);
        QStyleHints *hints = QGuiApplication::styleHints();
        const int distance = hints->startDragDistance();
        hints->setStartDragDistance(3);
        const auto restore = qScopeGuard([&] { hints->setStartDragDistance(distance); });
        QWidget host;
        host.resize(800, 400);
        Screen screen(10, 40, &host);
        QVERIFY(screen.surface().cellWidth() >= 6 && screen.surface().cellHeight() >= 6);
        screen.feed("say hello world\r\nnext line\r\n");
        const QPointF pressed(press.x() * screen.surface().cellWidth(), press.y() * screen.surface().cellHeight());
        auto mouse = [&](QEvent::Type type, QPointF at) {
            QMouseEvent event(type, at, host.mapToGlobal(at), Qt::LeftButton,
                type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(&host, &event);
        };
        mouse(QEvent::MouseButtonPress, pressed);
        for (const QPointF &move : moves)
            mouse(QEvent::MouseMove, pressed + move);
        mouse(QEvent::MouseButtonRelease, pressed + moves.last());
        QCOMPARE(screen.written, written);
        QCOMPARE(screen.surface().hasSelection(), !written.isEmpty());
    }

    // A double click selects the word under the pointer, a triple click its
    // line, all of it where it wrapped; either makes it the selection
    // clipboard as a drag does. A drag after it takes in whole words.
    void multipleClicksSelectWordsAndLines_data()
    {
        QTest::addColumn<int>("columns");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<bool>("scrolledBack");
        QTest::addColumn<int>("clicks");
        QTest::addColumn<QPoint>("cell"); // column, row
        QTest::addColumn<QPoint>("dragTo"); // (-1, -1): none
        QTest::addColumn<QByteArray>("selected");
        const QByteArray hello = "say hello world\r\nnext line\r\n";
        // 39 characters: 20 and 19 on a grid 20 wide, "five" cut by the wrap.
        const QByteArray wrapping = "one two three four five six seven eight\r\nafter\r\n";
        const QPoint none(-1, -1);
        QTest::newRow("a word in the middle")
            << 40 << hello << false << 2 << QPoint(6, 0) << none << QByteArray("hello");
        QTest::newRow("a word at the line's start")
            << 40 << hello << false << 2 << QPoint(0, 0) << none << QByteArray("say");
        QTest::newRow("a word at the line's end")
            << 40 << hello << false << 2 << QPoint(14, 0) << none << QByteArray("world");
        QTest::newRow("a path with slashes and dots")
            << 40 << QByteArray("ls ~/src/app-1.2/lib_x.so.6 done\r\n") << false << 2 << QPoint(12, 0) << none
            << QByteArray("~/src/app-1.2/lib_x.so.6");
        QTest::newRow("a hash in brackets") << 40 << QByteArray("commit 3f2a9c1e (HEAD, main)\r\n") << false << 2
                                            << QPoint(9, 0) << none << QByteArray("3f2a9c1e");
        QTest::newRow("a word after wide characters")
            << 40 << QByteArray("漢字テスト word\r\n") << false << 2 << QPoint(12, 0) << none << QByteArray("word");
        QTest::newRow("wide characters, from a right half") << 40 << QByteArray("漢字テスト word\r\n") << false << 2
                                                            << QPoint(3, 0) << none << QByteArray("漢字テスト");
        QTest::newRow("a word that wrapped")
            << 20 << wrapping << false << 2 << QPoint(19, 0) << none << QByteArray("five");
        QTest::newRow("a word, then a drag to the next")
            << 40 << hello << false << 2 << QPoint(6, 0) << QPoint(12, 0) << QByteArray("hello world");
        QTest::newRow("a line") << 40 << hello << false << 3 << QPoint(2, 1) << none << QByteArray("next line");
        QTest::newRow("a line that wrapped") << 20 << wrapping << false << 3 << QPoint(3, 1) << none
                                             << QByteArray("one two three four five six seven eight");
        QTest::newRow("a line that wrapped, among the saved lines")
            << 20 << wrapping + lines("more-", 12) << true << 3 << QPoint(3, 0) << none
            << QByteArray("one two three four five six seven eight");
        QTest::newRow("a line that wrapped at a blank")
            << 20 << QByteArray("abcdefghijklmnopqrs tuv\r\n") << false << 3 << QPoint(1, 1) << none
            << QByteArray("abcdefghijklmnopqrs tuv");
        QTest::newRow("a line that wrapped where its colour changed")
            << 20 << QByteArray("abcdefghijklmnopqrst\x1b[31muvwxyz\x1b[0m\r\n") << false << 3 << QPoint(1, 1) << none
            << QByteArray("abcdefghijklmnopqrstuvwxyz");
        QTest::newRow("a line as wide as the grid, then the next")
            << 20 << QByteArray("abcdefghij0123456789\r\nnext\r\n") << false << 3 << QPoint(1, 1) << none
            << QByteArray("next");
    }
    void multipleClicksSelectWordsAndLines()
    {
        QFETCH(int, columns);
        QFETCH(QByteArray, output);
        QFETCH(bool, scrolledBack);
        QFETCH(int, clicks);
        QFETCH(QPoint, cell);
        QFETCH(QPoint, dragTo);
        QFETCH(QByteArray, selected);
        QWidget host;
        host.resize(800, 400);
        Screen screen(10, columns, &host);
        screen.feed(output);
        if (scrolledBack)
            screen.scrollToTop();
        TermSurface &surface = screen.surface();
        // Clicks a quarter of the desktop's double-click interval apart; the
        // second comes as a double click, the way a widget gets it.
        const quint64 apart = quint64(std::max(4, QGuiApplication::styleHints()->mouseDoubleClickInterval() / 4));
        quint64 time = 100000;
        for (int click = 0; click < clicks; ++click) {
            mouse(host, surface, click == 1 ? QEvent::MouseButtonDblClick : QEvent::MouseButtonPress, Qt::LeftButton,
                cell, time += apart);
            if (click + 1 < clicks)
                mouse(host, surface, QEvent::MouseButtonRelease, Qt::LeftButton, cell, time += 1);
        }
        if (dragTo.x() >= 0)
            mouse(host, surface, QEvent::MouseMove, Qt::LeftButton, dragTo, time += 1);
        mouse(host, surface, QEvent::MouseButtonRelease, Qt::LeftButton, dragTo.x() >= 0 ? dragTo : cell, time += 1);
        QVERIFY(!screen.written.isEmpty());
        QCOMPARE(screen.written.last(), "selection:" + selected);
        for (const QByteArray &write : std::as_const(screen.written))
            QVERIFY2(write.startsWith("selection:"), write.constData());
        QCOMPARE(screen.sent(), QByteArray());
    }

    // A middle click and Shift+Insert paste the selection clipboard the way
    // Ctrl+Shift+V pastes the clipboard: bracketed when the program asked
    // for it, with the same guards.
    void pastingTheSelection_data()
    {
        QTest::addColumn<QString>("gesture");
        QTest::addColumn<QByteArray>("modes"); // what the program set before
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("sent");
        for (const QString &gesture : {QStringLiteral("middle click"), QStringLiteral("Shift+Insert")}) {
            QTest::addRow("%s, plain", qPrintable(gesture))
                << gesture << QByteArray() << QByteArray("echo hi") << QByteArray("echo hi");
            QTest::addRow("%s, bracketed", qPrintable(gesture))
                << gesture << QByteArray("\x1b[?2004h") << QByteArray("echo hi")
                << QByteArray("\x1b[200~echo hi\x1b[201~");
            QTest::addRow("%s, lines", qPrintable(gesture))
                << gesture << QByteArray() << QByteArray("a\nb\r\nc") << QByteArray("a\rb\rc");
            QTest::addRow("%s, an end of the brackets inside", qPrintable(gesture))
                << gesture << QByteArray("\x1b[?2004h") << QByteArray("x\x1b[201~y")
                << QByteArray("\x1b[200~x[201~y\x1b[201~");
        }
    }
    void pastingTheSelection()
    {
        QFETCH(QString, gesture);
        QFETCH(QByteArray, modes);
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, sent);
        QWidget host;
        host.resize(800, 400);
        Screen screen(10, 40, &host);
        screen.feed("say hello world\r\n" + modes);
        screen.clipboards[TESSARON_TERM_CLIPBOARD_SELECTION_PASTE] = text;
        screen.clipboards[TESSARON_TERM_CLIPBOARD_STANDARD] = text;
        if (gesture == QStringLiteral("middle click")) {
            mouse(host, screen.surface(), QEvent::MouseButtonPress, Qt::MiddleButton, {6, 0});
            mouse(host, screen.surface(), QEvent::MouseButtonRelease, Qt::MiddleButton, {6, 0});
        } else {
            QVERIFY(screen.surface().key(key(termlib::kInsertKeyCode, TESSARON_TERM_MOD_SHIFT)));
        }
        QCOMPARE(screen.reads, QList<int> {TESSARON_TERM_CLIPBOARD_SELECTION_PASTE});
        QCOMPARE(screen.sent(), sent);
        QCOMPARE(screen.written, QList<QByteArray> {});
        // Ctrl+Shift+V with the same text on the clipboard sends the same.
        QVERIFY(screen.surface().key(key(9, TESSARON_TERM_MOD_SUPER, "v", 'v')));
        QCOMPARE(screen.reads.last(), TESSARON_TERM_CLIPBOARD_STANDARD);
        QCOMPARE(screen.sent(), sent);
    }

    // While the program asks for mouse reports a middle click pastes
    // nothing (the text would reach it as commands); Shift with it pastes.
    void theMiddleButtonUnderMouseReports_data()
    {
        QTest::addColumn<QByteArray>("modes"); // what the program set before
        QTest::addColumn<bool>("shift");
        QTest::addColumn<bool>("pasted");
        QTest::newRow("no reports") << QByteArray() << false << true;
        QTest::newRow("no reports, Shift") << QByteArray() << true << true;
        QTest::newRow("button reports") << QByteArray("\x1b[?1000h") << false << false;
        QTest::newRow("button reports, Shift") << QByteArray("\x1b[?1000h") << true << true;
        QTest::newRow("drag reports, SGR") << QByteArray("\x1b[?1002h\x1b[?1006h") << false << false;
        QTest::newRow("every motion") << QByteArray("\x1b[?1003h") << false << false;
        QTest::newRow("every motion, Shift") << QByteArray("\x1b[?1003h") << true << true;
        QTest::newRow("reports turned off again") << QByteArray("\x1b[?1000h\x1b[?1000l") << false << true;
    }
    void theMiddleButtonUnderMouseReports()
    {
        QFETCH(QByteArray, modes);
        QFETCH(bool, shift);
        QFETCH(bool, pasted);
        QWidget host;
        host.resize(800, 400);
        Screen screen(10, 40, &host);
        screen.feed("say hello world\r\n" + modes);
        screen.clipboards[TESSARON_TERM_CLIPBOARD_SELECTION_PASTE] = "echo hi";
        const QPointF at = middleOf(screen.surface(), 3, 6);
        const Qt::KeyboardModifiers modifiers = shift ? Qt::ShiftModifier : Qt::NoModifier;
        QMouseEvent press(
            QEvent::MouseButtonPress, at, host.mapToGlobal(at), Qt::MiddleButton, Qt::MiddleButton, modifiers);
        QApplication::sendEvent(&host, &press);
        QMouseEvent release(
            QEvent::MouseButtonRelease, at, host.mapToGlobal(at), Qt::MiddleButton, Qt::NoButton, modifiers);
        QApplication::sendEvent(&host, &release);
        QCOMPARE(screen.reads, pasted ? QList<int> {TESSARON_TERM_CLIPBOARD_SELECTION_PASTE} : QList<int> {});
        QCOMPARE(screen.sent(), pasted ? QByteArray("echo hi") : QByteArray());
        // Shift+Insert pastes whatever the mouse does.
        QVERIFY(screen.surface().key(key(termlib::kInsertKeyCode, TESSARON_TERM_MOD_SHIFT)));
        QCOMPARE(screen.sent(), QByteArray("echo hi"));
    }

    // A row's wrap mark moves with its text when a region scrolls (up or
    // down, lines inserted or deleted) and goes with it when the text is
    // scrolled out or erased; writing over a row with cursor moves keeps it.
    // A triple click takes the line under it, a drag the rows it covers.
    void wrapMarksFollowTheirRows_data()
    {
        QTest::addColumn<QByteArray>("output"); // on a grid of 10 rows and 20 columns
        QTest::addColumn<QPoint>("from"); // cell (column, row): a triple click, or a drag's start
        QTest::addColumn<QPoint>("to"); // the drag's end; the same cell for a triple click
        QTest::addColumn<QByteArray>("selected");
        const QByteArray wrapped = QByteArray(20, 'A') + "aaa"; // over two rows
        const QByteArray full = QByteArray(15, 'f') + "QZEND"; // as wide as the grid, not wrapped
        // Rows 0 to 5: top, one, two, the wrapped line (3 and 4), after.
        const QByteArray lines = "top\r\none\r\ntwo\r\n" + wrapped + "\r\nafter\r\n";
        // Rows 0 to 4: top, the wrapped line (1 and 2), a full row, the next.
        const QByteArray fullRow = "top\r\n" + wrapped + "\r\n" + full + "\r\nNEXTROW solo\r\n";
        const QPoint none(-1, -1);
        QTest::newRow("scroll up: a wrapped line goes up whole")
            << lines + "\x1b[2;9r\x1b[2S\x1b[r" << QPoint(1, 2) << none << wrapped;
        QTest::newRow("scroll up: a full row lands on a wrapped row's place")
            << fullRow + "\x1b[2;9r\x1b[2S\x1b[r" << QPoint(1, 2) << none << QByteArray("NEXTROW solo");
        QTest::newRow("scroll up: a drag over the full row and the next")
            << fullRow + "\x1b[2;9r\x1b[2S\x1b[r" << QPoint(0, 1) << QPoint(11, 2) << full + "\nNEXTROW solo";
        QTest::newRow("scroll up: line feeds at the region's foot")
            << lines + "\x1b[2;6r\x1b[6;1H\n\n\x1b[r" << QPoint(1, 2) << none << wrapped;
        QTest::newRow("scroll up: text wrapping at the region's foot")
            << lines + "\x1b[2;6r\x1b[6;1H" + wrapped + "\x1b[r" << QPoint(1, 5) << none << wrapped;
        QTest::newRow("scroll up: rows pushed above the screen by a region at the top")
            << lines + "\x1b[1;3r\x1b[3;1H\n\n\x1b[r" << QPoint(1, 4) << none << wrapped;
        QTest::newRow("scroll down") << lines + "\x1b[2;9r\x1b[2T\x1b[r" << QPoint(1, 6) << none << wrapped;
        QTest::newRow("scroll down: reverse index at the region's top")
            << lines + "\x1b[2;9r\x1b[2;1H\x1bM\x1bM\x1b[r" << QPoint(1, 6) << none << wrapped;
        QTest::newRow("insert lines") << lines + "\x1b[2;1H\x1b[2L" << QPoint(1, 6) << none << wrapped;
        QTest::newRow("delete lines") << lines + "\x1b[2;1H\x1b[2M" << QPoint(1, 2) << none << wrapped;
        QTest::newRow("delete lines: a full row moves onto a wrapped row's place")
            << fullRow + "\x1b[2;1H\x1b[2M" << QPoint(1, 2) << none << QByteArray("NEXTROW solo");
        QTest::newRow("the region scrolled empty, a full row written there")
            << fullRow + "\x1b[2;9r\x1b[9S\x1b[r\x1b[2;1H" + full + "\x1b[3;1HNEXTROW solo" << QPoint(1, 2) << none
            << QByteArray("NEXTROW solo");
        QTest::newRow("the screen cleared, a full row written there") << fullRow + "\x1b[H\x1b[2J\x1b[2;1H" + full
                + "\x1b[3;1HNEXTROW solo" << QPoint(1, 2) << none << QByteArray("NEXTROW solo");
        QTest::newRow("the row's end erased, then written again")
            << fullRow + "\x1b[2;15H\x1b[K\x1b[2;15HAAAAAA\x1b[6;1H" << QPoint(1, 2) << none << QByteArray("aaa");
        QTest::newRow("a row written over with cursor moves keeps its mark")
            << lines + "\x1b[4;1HBBBB\x1b[7;1H" << QPoint(1, 4) << none << "BBBB" + wrapped.mid(4);
        QTest::newRow("the alternate screen's scrolls leave the main screen's rows") << lines
                + "\x1b[?1049h\x1b[2;9r\x1b[3S\x1b[2;1H\x1b[2L\x1b[M\x1b[5T\x1b[r" + wrapped
                + "\r\n\x1b[?1049l\x1b[2;9r\x1b[2S\x1b[r" << QPoint(1, 2) << none << wrapped;
        QTest::newRow("on the alternate screen no rows are joined")
            << "\x1b[?1049h" + lines + "\x1b[2;9r\x1b[2S\x1b[r" << QPoint(1, 2) << none << QByteArray("aaa");
    }
    void wrapMarksFollowTheirRows()
    {
        QFETCH(QByteArray, output);
        QFETCH(QPoint, from);
        QFETCH(QPoint, to);
        QFETCH(QByteArray, selected);
        QWidget host;
        host.resize(800, 400);
        Screen screen(10, 20, &host);
        screen.feed(output);
        TermSurface &surface = screen.surface();
        if (to.x() < 0) {
            const quint64 apart = quint64(std::max(4, QGuiApplication::styleHints()->mouseDoubleClickInterval() / 4));
            quint64 time = 100000;
            for (int click = 0; click < 3; ++click) {
                mouse(host, surface, click == 1 ? QEvent::MouseButtonDblClick : QEvent::MouseButtonPress,
                    Qt::LeftButton, from, time += apart);
                mouse(host, surface, QEvent::MouseButtonRelease, Qt::LeftButton, from, time += 1);
            }
        } else {
            mouse(host, surface, QEvent::MouseButtonPress, Qt::LeftButton, from);
            mouse(host, surface, QEvent::MouseMove, Qt::LeftButton, to);
            mouse(host, surface, QEvent::MouseButtonRelease, Qt::LeftButton, to);
        }
        QVERIFY2(!screen.written.isEmpty(), qPrintable(screen.lines().join(u'\n')));
        QCOMPARE(screen.written.last(), "selection:" + selected);
    }

    // A query whose parameters pass the limit is dropped whole, whatever its
    // final byte: nothing answers it into the program's input. At the limit
    // it is answered.
    void overLongQueriesGoUnanswered_data()
    {
        QTest::addColumn<QByteArray>("start"); // up to the first parameter
        QTest::addColumn<QByteArray>("final");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("c") << QByteArray("\x1b[0") << QByteArray("c") << QByteArray("\x1b[?1;2c");
        QTest::newRow(">c") << QByteArray("\x1b[>1") << QByteArray("c") << QByteArray("\x1b[>0;100;0c");
        QTest::newRow("n") << QByteArray("\x1b[6") << QByteArray("n") << QByteArray("\x1b[1;4R");
        QTest::newRow("$p") << QByteArray("\x1b[?7") << QByteArray("$p") << QByteArray("\x1b[?7;1$y");
    }
    void overLongQueriesGoUnanswered()
    {
        QFETCH(QByteArray, start);
        QFETCH(QByteArray, final);
        QFETCH(QByteArray, answer);
        const int limit = int(termlib::TermInputFilter::kMaxSequenceParameters);
        Screen screen(10, 40);
        screen.feed("abc");
        // 300,000 bytes of parameters.
        screen.feed(start + QByteArray(";1").repeated(150'000) + final + "RGB");
        QCOMPARE(screen.sent(), QByteArray());
        QCOMPARE(screen.lines().first(), QStringLiteral("abcRGB"));
        screen.feed(start + QByteArray(";1").repeated(limit) + final);
        QCOMPARE(screen.sent(), QByteArray());
        screen.feed("\x1b[1;4H" + start + QByteArray(";1").repeated(limit - 1) + final);
        QCOMPARE(screen.sent(), answer);
    }
};

QTEST_MAIN(TerminalScreenTest)
#include "tst_TerminalScreen.moc"
