// Our terminal library's screen fed a program's output directly, cut into
// the pieces a pseudo-terminal hands over: what it shows, keeps, erases and
// draws.
#include "termlib/TermApp.h"
#include "termlib/TermSurface.h"

#include <QApplication>
#include <QImage>
#include <QTest>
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
        m_runtime.wakeup_cb = [](void *self) { static_cast<Screen *>(self)->m_wakeup = true; };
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

private:
    tessaron_term_runtime_config m_runtime {};
    TermConfig m_config;
    std::unique_ptr<TermApp> m_app;
    std::unique_ptr<TermSurface> m_surface;
    bool m_wakeup = false;
};

QByteArray lines(const char *prefix, int count)
{
    QByteArray out;
    for (int i = 1; i <= count; ++i)
        out += prefix + QByteArray::number(i) + "\r\n";
    return out;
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
};

QTEST_MAIN(TerminalScreenTest)
#include "tst_TerminalScreen.moc"
