// Output that once ended the program, sent by a real program through a real
// pseudo-terminal into our library (found through the bridge's search list),
// and a program's large clipboard copies.
#include "core/terminal/tessaron_ghostty_bridge.h"

#include "TestSupport.h"

#include <QApplication>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

using TestSupport::waitUntil;

namespace {

// Records what the session reports back through the host callbacks: one entry per finished command
// and each clipboard text a program writes.
struct Host
{
    // An entry without a value means the command finished with no exit code.
    QList<std::optional<qint64>> finished;
    QList<QByteArray> written;

    // The callbacks are captureless lambdas so they convert to plain function pointers; they reach
    // this Host through context, so the Host must outlive the session that uses it.
    tessaron_ghostty_host interface(QWidget *view)
    {
        tessaron_ghostty_host host {};
        host.view = view;
        host.context = this;
        host.did_finish_command = [](void *context, bool hasCode, int64_t code) {
            static_cast<Host *>(context)->finished.append(hasCode ? std::optional<qint64>(code) : std::nullopt);
        };
        host.write_clipboard_text
            = [](void *context, const char *text) { static_cast<Host *>(context)->written.append(text); };
        return host;
    }
};

// Returns an empty string when the session gives no text; the caller owns the returned buffer and
// frees it here, and free(nullptr) does nothing.
QString visibleText(tessaron_ghostty_session *session)
{
    char *text = tessaron_ghostty_session_copy_visible_text(session);
    const QString result = text ? QString::fromUtf8(text) : QString();
    free(text);
    return result;
}

QByteArray repeated(const QByteArray &unit, int count)
{
    return unit.repeated(count);
}

// True only if the file opened and every byte was written.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TerminalHostileOutputTest : public QObject
{
    Q_OBJECT

private slots:
    // The program prints `before`, waits for a line, prints `after`; in
    // between the grid may get smaller. The terminal lives on and shows it.
    void outputThatOnceEndedTheProgram_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<bool>("shrink");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<QString>("shown");
        // Each row sends an oversized or odd control sequence, then text that must still show,
        // which proves the parser recovered; for example, the first row puts a long SGR before X.
        QTest::newRow("17 parameters") << QByteArray("\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1mX") << false
                                       << QByteArray("Y") << "X\n";
        QTest::newRow("200,000 parameters")
            << "\x1b[" + repeated("1;", 200000) + "mX" << false << QByteArray("Y") << "X\n";
        QTest::newRow("500,000 colons") << "\x1b[" + repeated(":", 500000) + "mX" << false << QByteArray("Y") << "X\n";
        QTest::newRow("private, 100,000 parameters")
            << "\x1b[>" + repeated("1;", 100000) + "cX\x1b[?" + repeated("1;", 100000) + "hY" << false
            << QByteArray("Z") << "XY\n";
        QTest::newRow("true colour, 100,000 parameters")
            << "\x1b[38;2;" + repeated("1;", 100000) + "mX" << false << QByteArray("Y") << "X\n";
        // Sets a scroll region and moves into it, shrinks the grid, then moves down four lines and
        // prints X.
        QTest::newRow("scroll region, smaller grid")
            << QByteArray("\x1b[15;20r\x1b[10;1H") << true << QByteArray("\r\n\r\n\r\n\r\nX") << "X";
        QTest::newRow("alignment test, smaller grid") << QByteArray("\x1b#8") << true << QByteArray("xyz") << "xyz";
        // The literals are split after "\x1b" because 7 and 8 are hex digits and would otherwise
        // join the escape. The cursor is saved at row 21, column 71 and restored after the grid
        // shrinks; only "yz" has to show.
        QTest::newRow("saved cursor past a smaller grid") << QByteArray("\x1b[21;71H\x1b"
                                                                        "7")
                                                          << true
                                                          << QByteArray("\x1b"
                                                                        "8xyz")
                                                          << "yz";
    }
    void outputThatOnceEndedTheProgram()
    {
        QFETCH(QByteArray, before);
        QFETCH(bool, shrink);
        QFETCH(QByteArray, after);
        QFETCH(QString, shown);
        // The before and after bytes go into files so the shell can cat them raw, with no quoting.
        QTemporaryDir folder;
        QVERIFY(writeFile(folder.filePath("before"), before));
        QVERIFY(writeFile(folder.filePath("after"), after));
        QWidget view;
        view.resize(720, 600);
        Host host;
        const tessaron_ghostty_host interface = host.interface(&view);
        const QByteArray path = folder.path().toUtf8();
        // The command opens before and after by relative name, so it relies on the folder path
        // given first.
        tessaron_ghostty_session_options options {
            // No echo: the terminal's answers to queries would land inside the output.
            path.constData(), "stty -echo; cat before; echo; echo ready; read -r line; cat after; echo; echo done",
            nullptr, nullptr, 0, 1.0};
        char error[512];
        // No library path is given, so the bridge finds the library itself.
        tessaron_ghostty_session *session = tessaron_ghostty_session_create(&interface, &options, nullptr, error, 512);
        QVERIFY2(session, error);
        tessaron_ghostty_session_set_size(session, 720, 600);
        // Waiting for "ready" makes sure the before bytes are processed before the grid changes
        // and the program moves on.
        QVERIFY2(waitUntil([&] { return visibleText(session).contains("ready"); }), qPrintable(visibleText(session)));
        if (shrink)
            tessaron_ghostty_session_set_size(session, 360, 120);
        // The line lets read return, so the program prints after and exits.
        tessaron_ghostty_session_send_text(session, "go\r");
        // The finished callback firing means the program exited; on failure the screen text is
        // printed.
        QVERIFY2(waitUntil([&] { return !host.finished.isEmpty(); }), qPrintable(visibleText(session)));
        const QString text = visibleText(session);
        // "done" shows that the output after the hostile bytes was still processed.
        QVERIFY2(text.contains(shown) && text.contains("done"), qPrintable(text));
        tessaron_ghostty_session_destroy(session);
        TestSupport::drainMainThread();
    }

    // OSC 52 copies arrive whole up to 1 MiB of base64, however the output
    // is cut on its way; a larger one is refused with a log line and the
    // next copy still works.
    void clipboardCopies_data()
    {
        QTest::addColumn<int>("bytes"); // before base64
        QTest::addColumn<bool>("taken");
        // Base64 sizes: 2000 bytes give 2668; 786432 bytes give 786432/3*4 = 1048576, exactly 1
        // MiB; 786435 bytes give 1048580, four over.
        QTest::newRow("past the old 512-byte strings") << 2000 << true;
        QTest::newRow("exactly 1 MiB of base64") << 786432 << true;
        QTest::newRow("4 bytes of base64 more") << 786435 << false;
    }
    void clipboardCopies()
    {
        QFETCH(int, bytes);
        QFETCH(bool, taken);
        QByteArray text;
        // Fills with "0 1 2 ..." until long enough, then cuts to the exact size.
        for (int i = 0; text.size() < bytes; ++i)
            text += QByteArray::number(i) + ' ';
        text.truncate(bytes);
        QTemporaryDir folder;
        // The big copy ends with ST (ESC \) and the second with BEL, so both terminators are used.
        QVERIFY(writeFile(folder.filePath("copy"),
            "\x1b]52;c;" + text.toBase64() + "\x1b\\\x1b]52;c;" + QByteArray("next").toBase64() + "\x07"));
        if (!taken) {
            // The refusal warning has to name the exact base64 size, 1048580 for the refused row.
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(QStringLiteral("refused a program's clipboard copy of %1 bytes of base64")
                                       .arg(text.toBase64().size())));
        }
        QWidget view;
        view.resize(400, 200);
        Host host;
        const tessaron_ghostty_host interface = host.interface(&view);
        const QByteArray path = folder.path().toUtf8();
        tessaron_ghostty_session_options options {path.constData(), "cat copy", nullptr, nullptr, 0, 1.0};
        char error[512];
        tessaron_ghostty_session *session = tessaron_ghostty_session_create(&interface, &options, nullptr, error, 512);
        QVERIFY2(session, error);
        // A longer timeout leaves time for a megabyte of output to pass through.
        QVERIFY(waitUntil([&] { return !host.finished.isEmpty(); }, 30000));
        // Waiting until "next" is the last write shows that a copy after a refused one still
        // arrives.
        QVERIFY(waitUntil([&] { return !host.written.isEmpty() && host.written.last() == "next"; }));
        // A taken copy adds one write before "next"; a refused one adds none.
        QCOMPARE(host.written.size(), taken ? 2 : 1);
        // On a mismatch only the received size is printed, since the text can be 786432 bytes.
        if (taken)
            QVERIFY2(host.written.first() == text, qPrintable(QString::number(host.written.first().size())));
        tessaron_ghostty_session_destroy(session);
        TestSupport::drainMainThread();
    }
};

QTEST_MAIN(TerminalHostileOutputTest)
#include "tst_TerminalHostileOutput.moc"
