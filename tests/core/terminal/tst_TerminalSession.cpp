// A real terminal: our library found through the bridge's search list, a zsh
// in a temporary workspace, painted offscreen.
#include "core/terminal/tessaron_ghostty_bridge.h"

#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <functional>

using TestSupport::waitUntil;

namespace {

// Records every callback the bridge makes into the test, so each test can wait on and compare what
// the terminal reported; one Host serves one session and must outlive it, since its address is the
// callback context.
struct Host
{
    // Incremented on each output-activity callback; tests only check that it rose.
    int activity = 0;
    // One entry per finished command, in order: the code when the bridge reports one, std::nullopt
    // when it reports none.
    QList<std::optional<qint64>> finished;
    // Exit statuses from session-end callbacks, in order; a session started again on Return adds a
    // second entry.
    QList<qint64> ended;
    // Returned by read_clipboard_text as a fresh strdup copy on every call.
    QByteArray clipboard;
    // Texts the program stored with its own clipboard writes, in arrival order.
    QList<QByteArray> written;
    // Left empty, no allow callback is installed at all ("no decision"); when set, its value at
    // question time is the answer.
    std::optional<bool> allowRead;
    // Runs while the user is asked about a program's clipboard read.
    std::function<void()> whileAsking;
    // Counts the allow questions, so a test can wait until the question has actually been asked.
    int asked = 0;
    // Reads answered later, when the test says so (the owner of the text is slow).
    bool answersLater = false;
    // A clipboard request held open: the answer function must later be called with the request
    // pointer and the text, or with nullptr for no text.
    struct Read
    {
        bool selection;
        void (*answer)(void *, const char *);
        void *request;
    };
    // Pending requests, oldest first; only filled when answersLater was set before interface() was
    // called.
    QList<Read> reads;

    // Builds the callback table for one view. The lambdas capture nothing so they convert to plain
    // function pointers, and each reaches this Host through the context. answersLater and
    // allowRead are read here, so they must be set before this call.
    tessaron_ghostty_host interface(QWidget *view)
    {
        // Value-initialised so every callback not assigned below stays null, which is how the
        // bridge sees an absent decision or an absent late reader.
        tessaron_ghostty_host host {};
        host.view = view;
        host.context = this;
        host.did_receive_output_activity = [](void *context) { ++static_cast<Host *>(context)->activity; };
        host.did_finish_command = [](void *context, bool hasCode, int64_t code) {
            static_cast<Host *>(context)->finished.append(hasCode ? std::optional<qint64>(code) : std::nullopt);
        };
        host.did_end_session = [](void *context, int64_t code) { static_cast<Host *>(context)->ended.append(code); };
        host.read_clipboard_text
            = [](void *context) -> char * { return strdup(static_cast<Host *>(context)->clipboard.constData()); };
        host.write_clipboard_text
            = [](void *context, const char *text) { static_cast<Host *>(context)->written.append(text); };
        // Only with this callback installed can a paste wait; otherwise the table has no
        // request_clipboard_text entry.
        if (answersLater) {
            host.request_clipboard_text
                = [](void *context, bool selection, void (*answer)(void *, const char *), void *request) {
                      static_cast<Host *>(context)->reads.append({selection, answer, request});
                  };
        }
        if (allowRead) {
            host.allow_program_clipboard_read = [](void *context) {
                auto *self = static_cast<Host *>(context);
                ++self->asked;
                if (self->whileAsking)
                    self->whileAsking();
                // Read after whileAsking has run, so a test may still change the answer, or
                // destroy the session, while the question is open.
                return *self->allowRead;
            };
        }
        return host;
    }
};

// Copies the session's visible screen as UTF-8 and frees the C string here; a null copy becomes an
// empty QString, so callers can call contains() without checking.
QString visibleText(tessaron_ghostty_session *session)
{
    char *text = tessaron_ghostty_session_copy_visible_text(session);
    const QString result = text ? QString::fromUtf8(text) : QString();
    free(text);
    return result;
}

// Counts pixels that match the colour exactly, without tolerance, so only solidly painted cells
// count, not antialiased glyph edges.
int pixelsOf(const QImage &image, QColor color)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y) == color)
                ++count;
        }
    }
    return count;
}

} // namespace

// Each slot starts a real program through the bridge, drives it with text and keys, and waits on
// Host records or on the visible text. Timing is handled by polling with waitUntil rather than
// fixed sleeps.
class TerminalSessionTest : public QObject
{
    Q_OBJECT

private slots:
    void shellRunsAndFinishes()
    {
        // The apostrophe and spaces in the folder name test that the starting folder reaches the
        // shell unharmed by quoting.
        QTemporaryDir workspace(QDir::tempPath() + "/it's a workspace-XXXXXX");
        QVERIFY(workspace.isValid());
        QWidget view;
        // Shown with a stylesheet background so the grab below can tell host-painted pixels from
        // terminal-painted ones.
        view.resize(720, 360);
        view.setStyleSheet(QStringLiteral("background: #1e2430"));
        view.show();
        Host host;
        const tessaron_ghostty_host interface = host.interface(&view);
        const QByteArray folder = workspace.path().toUtf8();
        // Starts in the workspace folder with no environment pairs (nullptr, nullptr, 0).
        tessaron_ghostty_session_options options {folder.constData(), "zsh -f", nullptr, nullptr, 0, 1.0};
        char error[512];
        // No path: the search list ends with our library beside the executable.
        tessaron_ghostty_session *session = tessaron_ghostty_session_create(&interface, &options, nullptr, error, 512);
        QVERIFY2(session, error);
        tessaron_ghostty_session_set_content_scale(session, 1.0);
        tessaron_ghostty_session_set_size(session, 720, 360);
        tessaron_ghostty_session_set_focus(session, true);

        // One line that exercises foreground colours, bold, underline, a 256-colour index, reverse
        // video, accented and wide characters, and a 24-bit background. It prints the folder's
        // last path component and then exits with 3, which is what the wait below keys on.
        tessaron_ghostty_session_send_text(session,
            "print -P '%F{red}red%f %B%F{blue}bold blue%f%b %U%F{226}under%f%u \\e[7mreverse\\e[0m é ✓ 漢字'; "
            "printf '\\e[48;2;10;200;30mGREEN\\e[0m in %s\\n' \"${PWD##*/}\"; exit 3\r");
        QVERIFY2(waitUntil([&] { return !host.finished.isEmpty(); }), qPrintable(visibleText(session)));
        // Exactly one finish, carrying 3: the shell's exit is reported as a finished command with
        // its code.
        QCOMPARE(host.finished, QList<std::optional<qint64>> {qint64(3)});
        QVERIFY(host.activity > 0);
        const QString text = visibleText(session);
        QVERIFY2(text.contains("GREEN in " + QDir(workspace.path()).dirName() + "\n"), qPrintable(text));

        // Lets pending paint work run before the widget is grabbed.
        QCoreApplication::processEvents();
        const QImage image = view.grab().toImage();
        if (const QString keep = qEnvironmentVariable("TESSARON_KEEP_TERMINAL_GRAB"); !keep.isEmpty())
            image.save(keep); // for looking at the painting by eye
        // "GREEN" is five cells painted with background (10, 200, 30); more than 100 exact pixels
        // means those cells were filled, not just outlined.
        QVERIFY(pixelsOf(image, QColor(10, 200, 30)) > 100);
        // The default background is left to the host.
        QCOMPARE(image.pixelColor(image.width() - 2, image.height() - 2), QColor(0x1e, 0x24, 0x30));

        tessaron_ghostty_session_destroy(session);
        // Runs work still queued on the main thread after destruction, so a late callback would
        // show up here rather than in the next test.
        TestSupport::drainMainThread();
    }

    void programMarksBecomeActions()
    {
        QWidget view;
        view.resize(400, 200);
        Host host;
        const tessaron_ghostty_host interface = host.interface(&view);
        // A bell, a title, then a shell's finished-command mark with status 5.
        tessaron_ghostty_session_options options {nullptr,
            "printf '\\a'; sleep 0.2; printf '\\033]2;title\\007'; sleep 0.2; "
            "printf '\\033]133;D;5\\007'; sleep 0.2; exit 0",
            nullptr, nullptr, 0, 1.0};
        char error[512];
        tessaron_ghostty_session *session = tessaron_ghostty_session_create(&interface, &options, nullptr, error, 512);
        QVERIFY2(session, error);
        QVERIFY(waitUntil([&] { return host.finished.size() == 2; }));
        // Two finishes in order: 5 from the mark, then 0 from the program's own exit, so the mark
        // is not mistaken for the end.
        QCOMPARE(host.finished, (QList<std::optional<qint64>> {qint64(5), qint64(0)}));
        // Expects at least two activity reports across the separate bursts of output.
        QVERIFY(host.activity >= 2);
        tessaron_ghostty_session_destroy(session);
    }

    void programClipboardReadNeedsAllow_data()
    {
        QTest::addColumn<int>("decision"); // -1 none, 0 deny, 1 allow
        QTest::addColumn<QByteArray>("reply");
        // Each reply is the exact byte string the program should read back: an empty OSC 52
        // payload (8 bytes) when reading isn't allowed, or the payload "c2VjcmV0", base64 of
        // "secret", giving 16 bytes when it is.
        QTest::newRow("no decision") << -1 << QByteArray("\x1b]52;c;\x07");
        QTest::newRow("denied") << 0 << QByteArray("\x1b]52;c;\x07");
        QTest::newRow("allowed") << 1 << "\x1b]52;c;" + QByteArray("secret").toBase64() + "\x07";
    }
    void programClipboardReadNeedsAllow()
    {
        QFETCH(int, decision);
        QFETCH(QByteArray, reply);
        QWidget view;
        view.resize(400, 200);
        Host host;
        host.clipboard = "secret";
        // Row -1 leaves allowRead empty, so no allow callback is installed; rows 0 and 1 install
        // it with false or true.
        if (decision >= 0)
            host.allowRead = decision == 1;
        const tessaron_ghostty_host interface = host.interface(&view);
        // The program asks for the clipboard, shows what it got, and writes its own text.
        const QByteArray command = "stty raw -echo; printf '\\033]52;c;?\\007'; printf 'got:%s.\\r\\n' "
                                   "\"$(head -c "
            + QByteArray::number(reply.size()) + " | base64 -w0)\"; printf '\\033]52;c;aGVsbG8=\\007'; sleep 0.2";
        tessaron_ghostty_session_options options {nullptr, command.constData(), nullptr, nullptr, 0, 1.0};
        char error[512];
        tessaron_ghostty_session *session = tessaron_ghostty_session_create(&interface, &options, nullptr, error, 512);
        QVERIFY2(session, error);
        QVERIFY2(waitUntil([&] { return !host.finished.isEmpty(); }), qPrintable(visibleText(session)));
        // Compares base64 of the expected reply, so an empty answer is told apart from a denied or
        // missing one by its exact bytes.
        QVERIFY2(visibleText(session).contains("got:" + reply.toBase64() + "."), qPrintable(visibleText(session)));
        // In every row the program's own write arrives as the decoded "hello"; only reads are
        // gated by the decision.
        QCOMPARE(host.written, QList<QByteArray> {"hello"});
        tessaron_ghostty_session_destroy(session);
    }

    // The question may run a nested event loop in which the terminal goes
    // away (its workspace removed meanwhile): the answer then goes nowhere.
    void sessionDestroyedWhileTheQuestionIsOpen()
    {
        // The command sleeps for 5 s so the program is still running when the question arrives.
        QWidget view;
        view.resize(400, 200);
        Host host;
        host.clipboard = "secret";
        host.allowRead = true;
        tessaron_ghostty_session *session = nullptr;
        // Captures session by reference, so the destroy uses the pointer assigned at creation
        // below; it runs inside the allow callback, while the bridge is still in its clipboard
        // read.
        host.whileAsking = [&] {
            tessaron_ghostty_session_destroy(session);
            session = nullptr;
        };
        const tessaron_ghostty_host interface = host.interface(&view);
        tessaron_ghostty_session_options options {
            nullptr, "stty raw -echo; printf '\\033]52;c;?\\007'; sleep 5", nullptr, nullptr, 0, 1.0};
        char error[512];
        session = tessaron_ghostty_session_create(&interface, &options, nullptr, error, 512);
        QVERIFY2(session, error);
        QVERIFY(waitUntil([&] { return host.asked == 1; }));
        // Proves the destroy inside the question really happened, rather than the wait timing out.
        QVERIFY(!session);
        TestSupport::drainMainThread();
        // Destroying a session while its program is still running reports no finished command.
        QVERIFY(host.finished.isEmpty());
    }

    // A paste waits for its text without holding anything up: what is typed
    // meanwhile reaches the program at once, and the text follows when it
    // comes; a paste whose text never comes types nothing, and an answer
    // for a terminal that went goes nowhere.
    void aPasteThatComesLateOrNever_data()
    {
        // Each row names a paste key; the key codes and modifier values passed below belong to
        // these two keys.
        QTest::addColumn<bool>("selection"); // Shift+Insert; else Ctrl+Shift+V
        QTest::addColumn<QString>("answer"); // "late", "none", or "after the terminal went"
        QTest::newRow("Shift+Insert, late") << true << "late";
        QTest::newRow("Shift+Insert, never") << true << "none";
        QTest::newRow("Ctrl+Shift+V, late") << false << "late";
        QTest::newRow("Ctrl+Shift+V, never") << false << "none";
        QTest::newRow("Shift+Insert, after the terminal went") << true << "after the terminal went";
    }
    void aPasteThatComesLateOrNever()
    {
        QFETCH(bool, selection);
        QFETCH(QString, answer);
        QWidget view;
        view.resize(720, 360);
        Host host;
        // Set before interface() so the request callback is installed and reads wait in
        // host.reads.
        host.answersLater = true;
        const tessaron_ghostty_host interface = host.interface(&view);
        // cat shows each line it reads, and only that.
        tessaron_ghostty_session_options options {nullptr, "stty -echo; echo ready; cat", nullptr, nullptr, 0, 1.0};
        char error[512];
        tessaron_ghostty_session *session = tessaron_ghostty_session_create(&interface, &options, nullptr, error, 512);
        QVERIFY2(session, error);
        tessaron_ghostty_session_set_size(session, 720, 360);
        // Waits until the program's marker is on screen, so later keys and text go to cat and not
        // to a shell still starting.
        QVERIFY2(waitUntil([&] { return visibleText(session).contains("ready"); }), qPrintable(visibleText(session)));

        // Either key must be taken by the terminal and turned into exactly one clipboard request,
        // with the selection flag matching the key.
        const bool taken = selection ? tessaron_ghostty_session_send_key(session, 114, nullptr, 0x01, false, 0, false)
                                     : tessaron_ghostty_session_send_key(session, 9, "v", 0x08, false, 'v', false);
        QVERIFY(taken);
        QCOMPARE(host.reads.size(), 1);
        QCOMPARE(host.reads.first().selection, selection);
        // Sent while the paste is still unanswered; cat showing it at once proves the pending
        // paste blocks nothing.
        tessaron_ghostty_session_send_text(session, "typed meanwhile\r");
        QVERIFY2(waitUntil([&] { return visibleText(session).contains("ready\ntyped meanwhile\n"); }),
            qPrintable(visibleText(session)));

        const Host::Read read = host.reads.first();
        if (answer == QStringLiteral("after the terminal went")) {
            // The answer arrives after the session is destroyed; the test passes if calling it and
            // draining the queue neither crashes nor reports anything.
            tessaron_ghostty_session_destroy(session);
            read.answer(read.request, "pasted late\r");
            TestSupport::drainMainThread();
            return;
        }
        // nullptr is the "no text" answer, so the never rows still complete the request.
        read.answer(read.request, answer == QStringLiteral("late") ? "pasted late\r" : nullptr);
        tessaron_ghostty_session_send_text(session, "typed after\r");
        // With a late answer the pasted line lands between the two typed lines, in the order the
        // inputs reached the terminal.
        const QString expected = answer == QStringLiteral("late") ? "typed meanwhile\npasted late\ntyped after\n"
                                                                  : "typed meanwhile\ntyped after\n";
        QVERIFY2(waitUntil([&] { return visibleText(session).contains(expected); }), qPrintable(visibleText(session)));
        // "pasted" appears once for a late answer and never for a missing one, so an empty answer
        // types nothing.
        QCOMPARE(visibleText(session).count("pasted"), answer == QStringLiteral("late") ? 1 : 0);
        tessaron_ghostty_session_destroy(session);
        TestSupport::drainMainThread();
    }

    void floodsOfOutputArriveWhole()
    {
        // Wide and few rows: every line that scrolls costs the screen a move
        // of each row, which the sanitizers make slow; what matters here is
        // the amount of output.
        QWidget view;
        // 6000 px wide fits each 400-digit line on one row, so each printed line is one scrolled
        // row.
        view.resize(6000, 80);
        Host host;
        const tessaron_ghostty_host interface = host.interface(&view);
        // 4.8 MB: more than the reader holds and far more than one tick feeds.
        tessaron_ghostty_session_options options {
            nullptr, "awk 'BEGIN { for (i = 1; i <= 12000; i++) printf \"%0400d\\n\", i }'", nullptr, nullptr, 0, 1.0};
        char error[512];
        tessaron_ghostty_session *session = tessaron_ghostty_session_create(&interface, &options, nullptr, error, 512);
        QVERIFY2(session, error);
        tessaron_ghostty_session_set_size(session, 6000, 80); // before the first tick feeds anything
        // 30 s allows for slow sanitizer builds; the exit reported as a finish marks the end of
        // the output.
        QVERIFY(waitUntil([&] { return !host.finished.isEmpty(); }, 30000));
        const QString text = visibleText(session);
        // Builds the same 400-digit zero-padded text that awk's %0400d prints for that number.
        const auto line = [](int number) { return QStringLiteral("%1").arg(number, 400, 10, QLatin1Char('0')); };
        // The last two lines adjacent and intact show that nothing at the tail was lost or
        // reordered.
        QVERIFY2(text.contains(line(11999) + '\n' + line(12000)), qPrintable(text));
        tessaron_ghostty_session_destroy(session);
    }

    // A program that ended leaves a pane that says so with its exit status;
    // keys and text then type nothing, and Return starts the program again
    // in the same folder with the same environment, without that Return.
    void anEndedProgramStartsAgainOnReturn_data()
    {
        QTest::addColumn<QByteArray>("line"); // the program's first line, which ends it
        QTest::addColumn<qint64>("status");
        QTest::newRow("exit 3") << QByteArray("first") << qint64(3);
        // A SIGKILL is expected to be reported as 128 + 9 = 137.
        QTest::newRow("killed") << QByteArray("kill") << qint64(128 + 9);
    }
    void anEndedProgramStartsAgainOnReturn()
    {
        QFETCH(QByteArray, line);
        QFETCH(qint64, status);
        QTemporaryDir workspace;
        QVERIFY(workspace.isValid());
        QWidget view;
        view.resize(720, 600);
        Host host;
        const tessaron_ghostty_host interface = host.interface(&view);
        const QByteArray folder = workspace.path().toUtf8();
        // One environment pair, passed as parallel key and value arrays with count 1; the program
        // prints it back to prove it arrived.
        const char *keys[] = {"TEST_MARK"};
        const char *values[] = {"marked-42"};
        tessaron_ghostty_session_options options {folder.constData(),
            "printf 'run in %s with %s\\n' \"$PWD\" \"$TEST_MARK\"; IFS= read -r line; printf 'line[%s]\\n' "
            "\"$line\"; [ \"$line\" = kill ] && kill -KILL $$; exit 3",
            keys, values, 1, 1.0};
        char error[512];
        tessaron_ghostty_session *session = tessaron_ghostty_session_create(&interface, &options, nullptr, error, 512);
        QVERIFY2(session, error);
        tessaron_ghostty_session_set_size(session, 720, 600);
        const QString run = "run in " + workspace.path() + " with marked-42";
        QVERIFY2(waitUntil([&] { return visibleText(session).contains(run); }), qPrintable(visibleText(session)));

        // "first" makes the program exit with 3; "kill" makes it kill its own shell with SIGKILL,
        // so it never reaches exit 3.
        tessaron_ghostty_session_send_text(session, line + "\r");
        QVERIFY2(waitUntil([&] { return !host.ended.isEmpty(); }), qPrintable(visibleText(session)));
        QCOMPARE(host.ended, QList<qint64> {status});
        const QString end
            = QStringLiteral("\nProcess ended with exit status %1. Press Return to start a new shell.\n").arg(status);
        QVERIFY2(waitUntil([&] { return visibleText(session).contains(end); }), qPrintable(visibleText(session)));

        // Nothing is typed while it has ended; Return starts it once.
        tessaron_ghostty_session_send_text(session, "typed\r");
        // The key is still reported as taken while the program has ended, though it types nothing.
        QVERIFY(tessaron_ghostty_session_send_key(session, 7, "x", 0, false, 'x', false));
        QVERIFY(tessaron_ghostty_session_send_key(session, 36, "\r", 0, false, '\r', false));
        // Two copies of the run line: the ended pane's text stays and the restarted program prints
        // again in the same folder and environment.
        QVERIFY2(waitUntil([&] { return visibleText(session).count(run) == 2; }), qPrintable(visibleText(session)));
        tessaron_ghostty_session_send_text(session, "second\r");
        QVERIFY2(
            waitUntil([&] { return visibleText(session).contains("line[second]"); }), qPrintable(visibleText(session)));
        const QString text = visibleText(session);
        // Only the first line and "second" reached a program; "typed" and the x key were dropped,
        // as was the Return that restarted it.
        QCOMPARE(text.count("line["), 2);
        QVERIFY2(text.contains("line[" + line + "]"), qPrintable(text));
        // The restarted program reads "second" and exits with 3, giving a second ended entry.
        QVERIFY(waitUntil([&] { return host.ended.size() == 2; }));
        tessaron_ghostty_session_destroy(session);
        TestSupport::drainMainThread();
    }

    // The session ends when its program exits, even while a job it left
    // running in a process group of its own (as a shell puts it) still holds
    // the terminal: the end shows after the program's last output and
    // nothing after it, the terminal is closed so the job finds it hung up,
    // and Return starts the program again.
    void theProgramsExitEndsTheSession_data()
    {
        // An empty row just exits; the others leave a background job in its own process group,
        // which still holds the terminal.
        QTest::addColumn<QByteArray>("job"); // started before the program's last line
        QTest::newRow("plain exit") << QByteArray();
        // Waits up to about 3000 × 0.02 s for the go file, then tries to print; a failed echo
        // means the terminal was hung up and creates hung-up.
        QTest::newRow("a silent job") << QByteArray("(n=0; until [ -e go ] || [ $n -gt 3000 ]; do sleep 0.02; "
                                                    "n=$((n + 1)); done; echo late || : > hung-up) &");
        // Writes until a write fails, then creates hung-up; the sleep gives it time to write
        // before the program's last line.
        QTest::newRow("a job that writes")
            << QByteArray("(while echo tick; do sleep 0.02; done; : > hung-up) & sleep 0.2;");
    }
    void theProgramsExitEndsTheSession()
    {
        QFETCH(QByteArray, job);
        QTemporaryDir workspace;
        QVERIFY(workspace.isValid());
        QWidget view;
        view.resize(720, 600);
        Host host;
        const tessaron_ghostty_host interface = host.interface(&view);
        const QByteArray folder = workspace.path().toUtf8();
        // The started file makes the restart take the other branch, print "again" and exit 0; set
        // -m puts the job in a process group of its own.
        const QByteArray command = "if [ -e started ]; then echo again; exit 0; fi; : > started; set -m; " + job
            + " printf 'last-line\\n'; exit 4";
        tessaron_ghostty_session_options options {folder.constData(), command.constData(), nullptr, nullptr, 0, 1.0};
        char error[512];
        tessaron_ghostty_session *session = tessaron_ghostty_session_create(&interface, &options, nullptr, error, 512);
        QVERIFY2(session, error);
        tessaron_ghostty_session_set_size(session, 720, 600);

        const QString end = QStringLiteral("Process ended with exit status 4. Press Return to start a new shell.");
        QVERIFY2(waitUntil([&] { return !host.ended.isEmpty(); }), qPrintable(visibleText(session)));
        QCOMPARE(host.ended, QList<qint64> {4});
        QVERIFY2(waitUntil([&] { return visibleText(session).contains(end); }), qPrintable(visibleText(session)));
        QVERIFY2(visibleText(session).contains("last-line\n"), qPrintable(visibleText(session)));
        if (!job.isEmpty()) {
            // Releases the silent job only after the end is shown, so its print is tried on a
            // terminal already closed.
            QFile go(workspace.filePath("go"));
            QVERIFY(go.open(QIODevice::WriteOnly));
            go.close();
            // The hung-up file proves the job's write failed, which means the terminal was closed
            // at the program's exit.
            QVERIFY(waitUntil([&] { return QFile::exists(workspace.filePath("hung-up")); }));
        }
        // Nothing the jobs printed afterwards appears below the end message.
        QVERIFY2(visibleText(session).trimmed().endsWith(end), qPrintable(visibleText(session)));

        QVERIFY(tessaron_ghostty_session_send_key(session, 36, "\r", 0, false, '\r', false));
        QVERIFY2(waitUntil([&] { return host.ended.size() == 2; }), qPrintable(visibleText(session)));
        // 4 from the first run, then 0 from the restart, which took the "again" branch.
        QCOMPARE(host.ended, (QList<qint64> {4, 0}));
        QVERIFY2(visibleText(session).contains("again\n"), qPrintable(visibleText(session)));
        tessaron_ghostty_session_destroy(session);
        TestSupport::drainMainThread();
    }

    void destroyingARunningTerminalEndsItsProgram()
    {
        QWidget view;
        view.resize(400, 200);
        Host host;
        const tessaron_ghostty_host interface = host.interface(&view);
        // No folder is given; sleep 30 only has to outlive the destroy by far.
        tessaron_ghostty_session_options options {nullptr, "sleep 30", nullptr, nullptr, 0, 1.0};
        char error[512];
        tessaron_ghostty_session *session = tessaron_ghostty_session_create(&interface, &options, nullptr, error, 512);
        QVERIFY2(session, error);
        QElapsedTimer timer;
        timer.start();
        tessaron_ghostty_session_destroy(session);
        // The 15 s bound sits well under the 30 s sleep, so destroy must stop the program rather
        // than wait for it.
        QVERIFY(timer.elapsed() < 15000); // stopped, not waited for to its end 30 s later
        TestSupport::drainMainThread();
        // Destroying a running program reports no finished command, even after queued work is
        // drained.
        QVERIFY(host.finished.isEmpty());
    }
};

// Supplies main(); since widgets are used, it creates a QApplication to run the slots.
QTEST_MAIN(TerminalSessionTest)
#include "tst_TerminalSession.moc"
