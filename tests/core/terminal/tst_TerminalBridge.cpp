// Terminal sessions through the bridge against the fake library.
#include "core/terminal/tessaron_ghostty_bridge.h"
#include "core/terminal/tessaron_term_abi.h"

#include "TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::waitUntil;

namespace {

// The one library every session in these tests loads; Fake reopens this same file to reach the
// controls.
QByteArray fakePath()
{
    return QByteArray(TESSARON_TERMINAL_FAKES_DIR) + "/libfake_ghostty.so";
}

// The fake's controls, reached by opening the same file the bridge opened.
struct Fake
{
    void *handle = nullptr;
    // Looks up an exported control function by name and casts it to the given function type.
    template<typename F> F get(const char *name) { return reinterpret_cast<F>(dlsym(handle, name)); }
    QByteArray log() { return get<const char *(*)()>("fake_ghostty_log")(); }
    // Splits the log at newlines and keeps as many pieces as there are newlines, which drops the
    // empty piece after the last one; for example, "a\nb\n" gives [a, b].
    QList<QByteArray> lines() { return log().split('\n').mid(0, log().count('\n')); }
    // Clears the log and the programmed behaviour; the tests rely on the init result returning to
    // success after this.
    void reset() { get<void (*)()>("fake_ghostty_reset")(); }
    void fail(const char *name) { get<void (*)(const char *)>("fake_ghostty_fail")(name); }
    void setInitResult(int value) { get<void (*)(int)>("fake_ghostty_set_init_result")(value); }
    void setKeyResult(bool value) { get<void (*)(bool)>("fake_ghostty_set_key_result")(value); }
    void setReadText(const char *text) { get<void (*)(const char *)>("fake_ghostty_set_read_text")(text); }
    void setReadFails(bool value) { get<void (*)(bool)>("fake_ghostty_set_read_fails")(value); }
    QByteArray keybinds() { return get<const char *(*)()>("fake_ghostty_keybinds")(); }
    QByteArray completed() { return get<const char *(*)()>("fake_ghostty_completed_text")(); }
    int completions() { return get<int (*)()>("fake_ghostty_completions")(); }
    // How many callbacks the fake started from its own threads and that have not yet returned.
    int pending() { return get<int (*)()>("fake_ghostty_pending_threads")(); }
    double lastScale() { return get<double (*)()>("fake_ghostty_last_scale")(); }
    QByteArray lastWorkingDirectory() { return get<const char *(*)()>("fake_ghostty_last_working_directory")(); }
    QByteArray lastCommand() { return get<const char *(*)()>("fake_ghostty_last_command")(); }
    QByteArray lastEnv() { return get<const char *(*)()>("fake_ghostty_last_env")(); }
    void fireWakeup() { get<void (*)()>("fake_ghostty_fire_wakeup")(); }
    void fireAction(int tag, int value) { get<void (*)(int32_t, int32_t)>("fake_ghostty_fire_action")(tag, value); }
    void fireRead(int kind) { get<void (*)(int32_t)>("fake_ghostty_fire_read_clipboard")(kind); }
    void fireConfirm(const char *text, int kind)
    {
        get<void (*)(const char *, int32_t)>("fake_ghostty_fire_confirm")(text, kind);
    }
    void fireWrite(const QByteArray &bytes, int kind)
    {
        get<void (*)(const char *, size_t, int32_t)>("fake_ghostty_fire_write_clipboard")(
            bytes.constData(), size_t(bytes.size()), kind);
    }
    // Waits for the fired callbacks to return while the event loop runs.
    bool settle()
    {
        return waitUntil([this] { return pending() == 0; });
    }
};

// The hosting view as the bridge sees it; records every call and its thread.
struct Host
{
    // Counts did_receive_output_activity calls.
    int activity = 0;
    // One entry per did_finish_command call; the entry is empty when the library gave no exit
    // code.
    QList<std::optional<qint64>> finished;
    // Set once any callback runs on a thread other than the application's; every test that checks
    // it expects false.
    bool offMainThread = false;
    QByteArray clipboard;
    // When false, read_clipboard_text returns null, which completes the read with empty text.
    bool hasClipboard = true;
    QList<QByteArray> written;
    QList<QByteArray> selected;
    std::optional<QByteArray> selection; // absent: no function that reads it
    std::optional<bool> allowRead; // absent: no decision function at all
    // Counts blocking clipboard reads; readsAnsweredLater expects zero.
    int readRequests = 0;
    // Reads answered later, when the test says so.
    bool answersLater = false;
    // A deferred read, kept until the test calls answer(request, text).
    struct Read
    {
        bool selection;
        void (*answer)(void *, const char *);
        void *request;
    };
    QList<Read> reads;

    // Builds the callback table with view and context both pointing at this Host. The optional
    // entries stay null from the zero initialisation unless the matching field is set, so each
    // test chooses what the bridge sees. The Host must outlive every session created from the
    // table.
    tessaron_ghostty_host interface()
    {
        tessaron_ghostty_host host {};
        host.view = this;
        host.context = this;
        host.did_receive_output_activity = [](void *context) {
            auto *self = static_cast<Host *>(context);
            self->noteThread();
            ++self->activity;
        };
        host.did_finish_command = [](void *context, bool hasCode, int64_t code) {
            auto *self = static_cast<Host *>(context);
            self->noteThread();
            self->finished.append(hasCode ? std::optional<qint64>(code) : std::nullopt);
        };
        host.read_clipboard_text = [](void *context) -> char * {
            auto *self = static_cast<Host *>(context);
            self->noteThread();
            ++self->readRequests;
            // Returns a fresh heap copy, or null when there is no clipboard.
            return self->hasClipboard ? strdup(self->clipboard.constData()) : nullptr;
        };
        host.write_clipboard_text = [](void *context, const char *text) {
            auto *self = static_cast<Host *>(context);
            self->noteThread();
            self->written.append(text);
        };
        host.write_selection_text = [](void *context, const char *text) {
            auto *self = static_cast<Host *>(context);
            self->noteThread();
            self->selected.append(text);
        };
        // Only installed when allowRead has a value; with no decision function, clipboardKinds
        // shows that a program's read is refused.
        if (allowRead) {
            host.allow_program_clipboard_read = [](void *context) {
                auto *self = static_cast<Host *>(context);
                self->noteThread();
                return *self->allowRead;
            };
        }
        // Stores the request and returns at once; the test answers it later through Read::answer.
        if (answersLater) {
            host.request_clipboard_text
                = [](void *context, bool selection, void (*answer)(void *, const char *), void *request) {
                      auto *self = static_cast<Host *>(context);
                      self->noteThread();
                      self->reads.append({selection, answer, request});
                  };
        }
        if (selection) {
            host.read_selection_text = [](void *context) -> char * {
                auto *self = static_cast<Host *>(context);
                self->noteThread();
                return strdup(self->selection->constData());
            };
        }
        return host;
    }
    void noteThread()
    {
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            offMainThread = true;
    }
};

// Lets Session destroy the bridge session when it goes out of scope or is reset.
struct SessionDeleter
{
    void operator()(tessaron_ghostty_session *session) const { tessaron_ghostty_session_destroy(session); }
};
using Session = std::unique_ptr<tessaron_ghostty_session, SessionDeleter>;

// The exact text the bridge is expected to write to the keybind file. It is compared byte for
// byte, and its length is pinned at 290.
const QByteArray kKeybinds = "# Tessaron embedded Ghostty keybind overrides.\n"
                             "keybind = ctrl+a=text:\\x01\n"
                             "keybind = ctrl+e=text:\\x05\n"
                             "keybind = ctrl+u=text:\\x15\n"
                             "keybind = ctrl+k=text:\\x0b\n"
                             "keybind = ctrl+w=text:\\x17\n"
                             "keybind = ctrl+c=text:\\x03\n"
                             "keybind = ctrl+r=text:\\x12\n"
                             "keybind = ctrl+d=text:\\x04\n"
                             "keybind = ctrl+l=text:\\x0c\n";

} // namespace

class TerminalBridgeTest : public QObject
{
    Q_OBJECT

    Fake m_fake;
    // A private folder used as TMPDIR, so keybind files land inside it and are removed with it.
    QTemporaryDir m_tmp;

    // The 512-byte error buffer starts out as "stale", so a test can see whether the bridge
    // overwrote it; a successful create leaves it empty. On failure the returned Session holds
    // null.
    Session create(Host &host, const tessaron_ghostty_session_options *options = nullptr, QByteArray *error = nullptr)
    {
        char buffer[512] = "stale";
        const tessaron_ghostty_host interface = host.interface();
        Session session(tessaron_ghostty_session_create(&interface, options, fakePath().constData(), buffer, 512));
        if (error)
            *error = buffer;
        return session;
    }

private slots:
    // tessaron_ghostty_is_available loads the fake into the process first. The RTLD_NOLOAD open
    // then succeeds only for that already-loaded copy, so the controls act on the same instance
    // the bridge calls.
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        qputenv("TMPDIR", m_tmp.path().toUtf8());
        char error[512];
        QVERIFY2(tessaron_ghostty_is_available(fakePath().constData(), error, sizeof error), error);
        m_fake.handle = dlopen(fakePath().constData(), RTLD_NOW | RTLD_NOLOAD);
        QVERIFY(m_fake.handle);
    }

    // Runs before each test. It clears the fake's log and programmed results and restores TMPDIR,
    // which the keybind tests change.
    void init()
    {
        m_fake.reset();
        qputenv("TMPDIR", m_tmp.path().toUtf8());
    }

    // A failed init is reported with its code, and the next create tries init again; once init
    // succeeds, later sessions never call it.
    void initialisationIsRetriedAfterAFailure()
    {
        Host host;
        m_fake.setInitResult(-7);
        QByteArray error;
        QVERIFY(!create(host, nullptr, &error));
        QCOMPARE(error, QByteArray("ghostty_init failed with code -7"));
        QCOMPARE(m_fake.lines(), QList<QByteArray> {"ghostty_init 1 tessaron (null)"});
        m_fake.reset(); // succeeds from now on
        QVERIFY(create(host));
        // After a successful init, configuration building starts immediately.
        QVERIFY(m_fake.log().startsWith("ghostty_init 1 tessaron (null)\nghostty_config_new\n"));
        m_fake.reset();
        QVERIFY(create(host));
        QVERIFY(!m_fake.log().contains("ghostty_init")); // once per process
    }

    // Library calls run in this order: configuration, keybind file, finalize, app, surface. Then
    // come one tick and one screen read, which store the baseline text.
    void creationCallsTheLibraryInOrder()
    {
        Host host;
        m_fake.setReadText("prompt");
        QByteArray error;
        Session session = create(host, nullptr, &error);
        QVERIFY(session);
        QCOMPARE(error, QByteArray());
        const QByteArray keybindPath = QDir(m_tmp.path()).filePath("tessaron-ghostty-keybinds.config").toUtf8();
        const QList<QByteArray> expected {
            "ghostty_config_new",
            "ghostty_config_load_default_files",
            "ghostty_config_load_file " + keybindPath,
            "ghostty_config_finalize",
            "ghostty_app_new selection=1",
            "ghostty_surface_config_new",
            "ghostty_surface_new platform=1 font=0 initial=(null) wait=0 context=0",
            "ghostty_app_tick",
            "ghostty_surface_read_text 1/1/0/0 1/2/0/0 0",
            "ghostty_surface_free_text",
        };
        QCOMPARE(m_fake.lines(), expected);
        QCOMPARE(host.activity, 0); // the first read only stores the baseline
        // Without options, the scale defaults to 2.0 and no working directory or command is
        // passed.
        QCOMPARE(m_fake.lastScale(), 2.0);
        QCOMPARE(m_fake.lastWorkingDirectory(), QByteArray("(null)"));
        QCOMPARE(m_fake.lastCommand(), QByteArray("(null)"));

        m_fake.reset();
        // Destruction releases the surface, app and config in the reverse of creation order.
        session.reset();
        QCOMPARE(
            m_fake.lines(), (QList<QByteArray> {"ghostty_surface_free", "ghostty_app_free", "ghostty_config_free"}));
    }

    // Each row makes one step fail. The tail is the expected end of the log: the failed call, then
    // releases of only what was already built, newest first. When config_new fails, nothing is
    // released.
    void failuresReleaseWhatWasBuilt_data()
    {
        QTest::addColumn<QByteArray>("failing");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QList<QByteArray>>("tail");
        QTest::newRow("config") << QByteArray("ghostty_config_new") << QByteArray("ghostty_config_new failed")
                                << QList<QByteArray> {"ghostty_config_new"};
        QTest::newRow("app") << QByteArray("ghostty_app_new") << QByteArray("ghostty_app_new failed")
                             << QList<QByteArray> {"ghostty_app_new selection=1", "ghostty_config_free"};
        QTest::newRow("surface") << QByteArray("ghostty_surface_new") << QByteArray("ghostty_surface_new failed")
                                 << QList<QByteArray> {"ghostty_app_free", "ghostty_config_free"};
    }
    void failuresReleaseWhatWasBuilt()
    {
        QFETCH(QByteArray, failing);
        QFETCH(QByteArray, message);
        QFETCH(QList<QByteArray>, tail);
        Host host;
        m_fake.fail(failing.constData());
        QByteArray error;
        QVERIFY(!create(host, nullptr, &error));
        QCOMPARE(error, message);
        const QList<QByteArray> lines = m_fake.lines();
        // Takes the last tail.size() lines of the log.
        QCOMPARE(lines.mid(lines.size() - tail.size()), tail);
        QCOMPARE(host.activity, 0);
    }

    // Zero, negative and NaN scales all fall back to 2.0. A key count with null values passes no
    // environment at all; otherwise each pair is logged as "K=V;".
    void optionsReachTheSurface_data()
    {
        QTest::addColumn<double>("scale");
        QTest::addColumn<bool>("withValues");
        QTest::addColumn<double>("expectedScale");
        QTest::addColumn<QByteArray>("expectedEnv");
        QTest::newRow("scale and pairs") << 1.5 << true << 1.5 << QByteArray("A=1;B=two;");
        QTest::newRow("zero scale") << 0.0 << true << 2.0 << QByteArray("A=1;B=two;");
        QTest::newRow("negative scale") << -1.0 << true << 2.0 << QByteArray("A=1;B=two;");
        QTest::newRow("not a number") << qQNaN() << true << 2.0 << QByteArray("A=1;B=two;");
        QTest::newRow("count without values") << 1.0 << false << 1.0 << QByteArray();
    }
    void optionsReachTheSurface()
    {
        QFETCH(double, scale);
        QFETCH(bool, withValues);
        QFETCH(double, expectedScale);
        QFETCH(QByteArray, expectedEnv);
        const char *keys[] = {"A", "B"};
        const char *values[] = {"1", "two"};
        // Fields in order: working directory, command, keys, values, pair count, scale.
        tessaron_ghostty_session_options options {"/work/x", "zsh -l", keys, withValues ? values : nullptr, 2, scale};
        Host host;
        Session session = create(host, &options);
        QVERIFY(session);
        QCOMPARE(m_fake.lastScale(), expectedScale);
        QCOMPARE(m_fake.lastWorkingDirectory(), QByteArray("/work/x"));
        QCOMPARE(m_fake.lastCommand(), QByteArray("zsh -l"));
        QCOMPARE(m_fake.lastEnv(), expectedEnv);
    }

    void keybindFileFollowsTheTemporaryFolder_data()
    {
        // Rows: a trailing slash on TMPDIR is dropped. An empty or unset TMPDIR falls back to
        // XDG_RUNTIME_DIR. With neither set, the file goes to a subfolder of XDG_DATA_HOME. A
        // TMPDIR path of over 1000 characters means no file is loaded.
        QTest::addColumn<QByteArray>("tmpdir"); // "-" unset
        QTest::addColumn<QByteArray>("runtimeDir");
        QTest::addColumn<QString>("expectedFolder"); // empty: no file loaded
        const QByteArray tmp = m_tmp.path().toUtf8();
        QTest::newRow("TMPDIR") << tmp + "/t" << tmp + "/r" << m_tmp.path() + "/t";
        QTest::newRow("TMPDIR with slash") << tmp + "/t/" << tmp + "/r" << m_tmp.path() + "/t";
        QTest::newRow("TMPDIR empty") << QByteArray("") << tmp + "/r" << m_tmp.path() + "/r";
        QTest::newRow("TMPDIR unset") << QByteArray("-") << tmp + "/r" << m_tmp.path() + "/r";
        QTest::newRow("neither") << QByteArray("-") << QByteArray("") << m_tmp.path() + "/data/com.tessaron.app";
        QTest::newRow("too long") << tmp + "/" + QByteArray(1000, 'd') << tmp + "/r" << QString();
    }
    void keybindFileFollowsTheTemporaryFolder()
    {
        QFETCH(QByteArray, tmpdir);
        QFETCH(QByteArray, runtimeDir);
        QFETCH(QString, expectedFolder);
        // Every candidate folder exists before the session is made.
        for (const char *sub : {"t", "r", "data"})
            QDir(m_tmp.path()).mkpath(sub);
        // The XDG variables are restored right after create, so later tests see their original
        // values; TMPDIR is restored by init.
        const QByteArray savedData = qgetenv("XDG_DATA_HOME"), savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_DATA_HOME", (m_tmp.path() + "/data").toUtf8());
        qputenv("XDG_RUNTIME_DIR", runtimeDir);
        if (tmpdir == "-")
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", tmpdir);
        Host host;
        Session session = create(host);
        qputenv("XDG_DATA_HOME", savedData);
        qputenv("XDG_RUNTIME_DIR", savedRuntime);
        QVERIFY(session); // the session is made whatever became of the file
        if (expectedFolder.isEmpty()) {
            QVERIFY(!m_fake.log().contains("ghostty_config_load_file"));
            return;
        }
        const QString path = expectedFolder + "/tessaron-ghostty-keybinds.config";
        QVERIFY2(m_fake.log().contains("ghostty_config_load_file " + path.toUtf8() + "\n"), m_fake.log());
        QCOMPARE(m_fake.keybinds(), kKeybinds);
        // Pins the expected text, so any edit to kKeybinds shows up here too.
        QCOMPARE(kKeybinds.size(), 290);
        struct stat status;
        QCOMPARE(stat(path.toUtf8().constData(), &status), 0);
        // Only the owner may read or write the file.
        QCOMPARE(status.st_mode & 0777, mode_t(0600));
        // Removed so the next row starts with no file.
        QFile::remove(path);
    }

    // A symlink at the keybind path is neither loaded nor written through, and its target keeps
    // its bytes. When run as root, a regular file owned by another user id is skipped and left as
    // it is.
    void keybindFileIsNeverReachedThroughALinkOrAnotherOwner()
    {
        const QString folder = m_tmp.path() + "/guarded";
        QDir().mkpath(folder);
        qputenv("TMPDIR", folder.toUtf8());
        const QString path = folder + "/tessaron-ghostty-keybinds.config";
        const QString target = m_tmp.path() + "/precious";
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep me");
        file.close();
        QVERIFY(QFile::link(target, path));
        Host host;
        QVERIFY(create(host));
        QVERIFY(!m_fake.log().contains("ghostty_config_load_file"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep me"));
        file.close();
        QFile::remove(path);

        if (geteuid() != 0)
            return; // only root can hand the file to another user
        QVERIFY(QFile::copy(target, path));
        QCOMPARE(chown(path.toUtf8().constData(), 65534, 65534), 0);
        m_fake.reset();
        QVERIFY(create(host));
        QVERIFY(!m_fake.log().contains("ghostty_config_load_file"));
        QFile other(path);
        QVERIFY(other.open(QIODevice::ReadOnly));
        QCOMPARE(other.readAll(), QByteArray("keep me"));
    }

    // A zero scale produces no library call, and empty or null text sends nothing. Every call that
    // does reach the library is followed by a tick and a screen read, even when the key is not
    // handled.
    void inputIsForwardedAndTicked()
    {
        Host host;
        Session session = create(host);
        QVERIFY(session);
        m_fake.reset();
        tessaron_ghostty_session_set_size(session.get(), 800, 600);
        tessaron_ghostty_session_set_content_scale(session.get(), 0);
        tessaron_ghostty_session_set_content_scale(session.get(), 1.25);
        tessaron_ghostty_session_set_focus(session.get(), true);
        tessaron_ghostty_session_send_text(session.get(), "");
        tessaron_ghostty_session_send_text(session.get(), nullptr);
        QCOMPARE(m_fake.lines(),
            (QList<QByteArray> {"ghostty_surface_set_size 800 600", "ghostty_surface_set_content_scale 1 1",
                "ghostty_surface_set_content_scale 1.25 1.25", "ghostty_surface_set_focus 1"}));
        m_fake.reset();
        // "ls é" is logged with length 5 because é takes two bytes in UTF-8.
        tessaron_ghostty_session_send_text(session.get(), "ls é");
        m_fake.setKeyResult(false);
        // The library's key result comes back unchanged. The press flag is logged as action 2 when
        // true and 1 when false, and 'c' appears as unshifted 99.
        QVERIFY(!tessaron_ghostty_session_send_key(session.get(), 8, "c", 0x08, true, 'c', false));
        m_fake.setKeyResult(true);
        QVERIFY(tessaron_ghostty_session_send_key(session.get(), 123, nullptr, 0x03, false, 0, true));
        tessaron_ghostty_session_send_mouse_scroll(session.get(), 2.5, -4, 7);
        const QList<QByteArray> read {
            "ghostty_app_tick", "ghostty_surface_read_text 1/1/0/0 1/2/0/0 0", "ghostty_surface_free_text"};
        QList<QByteArray> expected {"ghostty_surface_text ls é 5"};
        expected += read;
        expected += "ghostty_surface_key action=2 mods=8 consumed=0 keycode=8 text=c unshifted=99 composing=0";
        expected += read;
        expected += "ghostty_surface_key action=1 mods=3 consumed=0 keycode=123 text=(null) unshifted=0 composing=1";
        expected += read;
        expected += "ghostty_surface_mouse_scroll 2.5 -4 7";
        expected += read;
        QCOMPARE(m_fake.lines(), expected);

        // Nothing reaches the library without a session.
        tessaron_ghostty_session_set_size(nullptr, 1, 1);
        tessaron_ghostty_session_send_text(nullptr, "x");
        QVERIFY(!tessaron_ghostty_session_send_key(nullptr, 36, "\r", 0, false, 13, false));
        tessaron_ghostty_session_send_mouse_scroll(nullptr, 1, 1, 0);
        tessaron_ghostty_session_destroy(nullptr);
        // The line count is unchanged, so none of the null-session calls reached the library.
        QCOMPARE(m_fake.lines().size(), expected.size());
    }

    // Activity is reported only when the read text differs from the last one. Trace: "one" matches
    // the baseline (0), "two" (1), "two" again (1), empty (2), then each failing read (3, 4).
    void onlyAChangedScreenIsReported()
    {
        Host host;
        m_fake.setReadText("one");
        Session session = create(host);
        QVERIFY(session);
        QList<int> seen;
        auto send = [&] {
            tessaron_ghostty_session_send_text(session.get(), "x");
            seen.append(host.activity);
        };
        send(); // same text as the baseline
        m_fake.setReadText("two");
        send(); // changed
        send(); // same again
        m_fake.setReadText(nullptr);
        send(); // empty text is a text too
        m_fake.setReadFails(true);
        send(); // a failing read always tells
        send();
        QCOMPARE(seen, (QList<int> {0, 1, 1, 2, 3, 4}));
        QVERIFY(!host.offMainThread);
    }

    // Callbacks fired from the fake's threads must reach the host on the main thread. A wakeup
    // leads to a tick and a read. The bell, title and output-notice actions each count as
    // activity; tag 99 is ignored, giving 3. A child exit of 0xFFFFFFFF arrives as 4294967295, a
    // finish of -1 as no code, and 3 as 3.
    void libraryCallbacksLandOnTheMainThread()
    {
        Host host;
        Session session = create(host);
        QVERIFY(session);
        m_fake.reset();
        m_fake.fireWakeup();
        QVERIFY(m_fake.settle());
        QVERIFY(waitUntil([&] { return m_fake.log().contains("ghostty_app_tick\nghostty_surface_read_text"); }));

        for (int tag :
            {TESSARON_TERM_ACTION_RING_BELL, TESSARON_TERM_ACTION_SET_TITLE, TESSARON_TERM_ACTION_OUTPUT_NOTICE, 99})
            m_fake.fireAction(tag, 0);
        QVERIFY(m_fake.settle());
        QVERIFY(waitUntil([&] { return host.activity == 3; }));

        m_fake.fireAction(TESSARON_TERM_ACTION_CHILD_EXITED, int(0xFFFFFFFF));
        QVERIFY(m_fake.settle());
        QVERIFY(waitUntil([&] { return host.finished.size() == 1; }));
        m_fake.fireAction(TESSARON_TERM_ACTION_COMMAND_FINISHED, -1);
        QVERIFY(m_fake.settle());
        QVERIFY(waitUntil([&] { return host.finished.size() == 2; }));
        m_fake.fireAction(TESSARON_TERM_ACTION_COMMAND_FINISHED, 3);
        QVERIFY(m_fake.settle());
        QVERIFY(waitUntil([&] { return host.finished.size() == 3; }));
        // Runs any work still queued, so no late call can change the counts checked below.
        TestSupport::drainMainThread();
        QCOMPARE(host.finished, (QList<std::optional<qint64>> {qint64(4294967295LL), std::nullopt, qint64(3)}));
        QCOMPARE(host.activity, 3);
        QVERIFY(!host.offMainThread);
    }

    // Work the callbacks queued for the main thread must be dropped once its session is destroyed;
    // an empty log shows nothing reached the library.
    void workQueuedForADestroyedSessionDoesNothing()
    {
        auto host = std::make_unique<Host>();
        Session session = create(*host);
        QVERIFY(session);
        m_fake.fireWakeup();
        m_fake.fireAction(TESSARON_TERM_ACTION_RING_BELL, 0);
        m_fake.fireAction(TESSARON_TERM_ACTION_CHILD_EXITED, 1);
        // Let the callbacks queue their work without running it.
        QDeadlineTimer deadline(30000);
        while (m_fake.pending() > 0 && !deadline.hasExpired())
            QThread::msleep(2);
        QCOMPARE(m_fake.pending(), 0);
        session.reset();
        host.reset(); // a late call would touch freed memory (caught under the address sanitizer)
        m_fake.reset();
        TestSupport::drainMainThread(10);
        QCOMPARE(m_fake.log(), QByteArray());
    }

    void clipboardKinds()
    {
        Host host;
        host.clipboard = "from the clipboard";
        Session session = create(host);
        QVERIFY(session);
        // Returns the text of the one completion caused by fire, or a marker string when the
        // callbacks time out or no single completion arrives.
        auto completion = [&](auto fire) {
            const int before = m_fake.completions();
            fire();
            if (!m_fake.settle())
                return QByteArray("(timed out)");
            // A program's read is answered on a later turn, after the question.
            waitUntil([&] { return m_fake.completions() > before; }, 30000);
            return m_fake.completions() == before + 1 ? m_fake.completed() : QByteArray("(not completed)");
        };
        // Reads take the standard clipboard, whatever the kind asked for.
        QCOMPARE(completion([&] { m_fake.fireRead(TESSARON_TERM_CLIPBOARD_STANDARD); }), host.clipboard);
        QCOMPARE(completion([&] { m_fake.fireRead(TESSARON_TERM_CLIPBOARD_SELECTION); }), host.clipboard);
        host.hasClipboard = false;
        QCOMPARE(completion([&] { m_fake.fireRead(TESSARON_TERM_CLIPBOARD_STANDARD); }), QByteArray());
        // A read with no clipboard still completes, with empty text.
        QVERIFY(m_fake.log().contains("ghostty_surface_complete_clipboard_request  0x5eed 0\n"));

        // A user paste goes through as offered; a program's read needs an Allow.
        QCOMPARE(completion([&] { m_fake.fireConfirm("pasted", TESSARON_TERM_CLIPBOARD_REQUEST_PASTE); }),
            QByteArray("pasted"));
        // An offered paste with null text completes empty. A program's read is refused both
        // without a decision function and when the decision is false.
        QCOMPARE(completion([&] { m_fake.fireConfirm(nullptr, TESSARON_TERM_CLIPBOARD_REQUEST_PASTE); }), QByteArray());
        QCOMPARE(completion([&] { m_fake.fireConfirm("secret", TESSARON_TERM_CLIPBOARD_REQUEST_OSC52_READ); }),
            QByteArray());
        // The host table is read at create time, so a new session is needed to change the decision
        // function.
        host.allowRead = false;
        Session denying = create(host);
        QCOMPARE(completion([&] { m_fake.fireConfirm("secret", TESSARON_TERM_CLIPBOARD_REQUEST_OSC52_READ); }),
            QByteArray());
        host.allowRead = true;
        Session allowing = create(host);
        QCOMPARE(completion([&] { m_fake.fireConfirm("secret", TESSARON_TERM_CLIPBOARD_REQUEST_OSC52_READ); }),
            QByteArray("secret"));

        // Writes: valid UTF-8 only; the selection kind to the selection and
        // never to the standard clipboard, the standard kind there.
        m_fake.fireWrite("selected ✓", TESSARON_TERM_CLIPBOARD_SELECTION);
        m_fake.fireWrite("copied ✓", TESSARON_TERM_CLIPBOARD_STANDARD);
        m_fake.fireWrite(QByteArray("bad \xff byte"), TESSARON_TERM_CLIPBOARD_STANDARD);
        m_fake.fireWrite(QByteArray("bad \xff byte"), TESSARON_TERM_CLIPBOARD_SELECTION);
        m_fake.fireWrite(QByteArray(), TESSARON_TERM_CLIPBOARD_STANDARD);
        m_fake.fireWrite(QByteArray("\xed\xa0\x80"), TESSARON_TERM_CLIPBOARD_STANDARD); // a lone surrogate
        QVERIFY(m_fake.settle());
        QCOMPARE(host.written, QList<QByteArray> {"copied ✓"});
        QCOMPARE(host.selected, QList<QByteArray> {"selected ✓"});
        QVERIFY(!host.offMainThread);
    }

    // A host that answers reads later: a read hands it the request and
    // returns, and its answer (on the GUI thread) completes the request
    // while the terminal lives, empty when there is no text. The blocking
    // reads are not used.
    void readsAnsweredLater()
    {
        Host host;
        host.answersLater = true;
        host.clipboard = "read while waiting";
        host.selection = "read while waiting";
        Session session = create(host);
        QVERIFY(session);
        auto ask = [&](int kind) {
            const qsizetype before = host.reads.size();
            m_fake.fireRead(kind);
            // True once the fired callbacks have returned and the host has received a new request.
            return m_fake.settle() && waitUntil([&] { return host.reads.size() > before; });
        };
        QVERIFY(ask(TESSARON_TERM_CLIPBOARD_SELECTION_PASTE));
        QVERIFY(ask(TESSARON_TERM_CLIPBOARD_STANDARD));
        QVERIFY(ask(TESSARON_TERM_CLIPBOARD_SELECTION)); // a program's read: the standard clipboard
        QCOMPARE(host.reads.size(), 3);
        QCOMPARE(host.reads[0].selection, true);
        QCOMPARE(host.reads[1].selection, false);
        QCOMPARE(host.reads[2].selection, false);
        // Nothing is completed until the host answers.
        QCOMPARE(m_fake.completions(), 0);

        // Answers may come in any order, and a null answer completes with empty text.
        host.reads[1].answer(host.reads[1].request, nullptr);
        QCOMPARE(m_fake.completions(), 1);
        QCOMPARE(m_fake.completed(), QByteArray());
        host.reads[0].answer(host.reads[0].request, "later ✓");
        QCOMPARE(m_fake.completions(), 2);
        QCOMPARE(m_fake.completed(), QByteArray("later ✓"));

        // An answer after the session is destroyed completes nothing. readRequests staying 0 shows
        // the blocking read was never used.
        session.reset();
        host.reads[2].answer(host.reads[2].request, "too late");
        QCOMPARE(m_fake.completions(), 2);
        QCOMPARE(host.readRequests, 0);
        QVERIFY(!host.offMainThread);
    }

    // The selection is read for the user's own paste of it alone; every
    // other read, a program's too, takes the standard clipboard. A view that
    // reads no selection pastes nothing.
    void theSelectionIsReadForTheUsersPasteOnly()
    {
        Host host;
        host.clipboard = "from the clipboard";
        host.selection = "from the selection ✓";
        // Returns the completed text, or a marker string when no completion arrives in time.
        auto completion = [&](int kind) {
            const int before = m_fake.completions();
            m_fake.fireRead(kind);
            if (!m_fake.settle() || !waitUntil([&] { return m_fake.completions() > before; }, 30000))
                return QByteArray("(not completed)");
            return m_fake.completed();
        };
        Session session = create(host);
        QVERIFY(session);
        QCOMPARE(completion(TESSARON_TERM_CLIPBOARD_SELECTION_PASTE), QByteArray("from the selection ✓"));
        QCOMPARE(completion(TESSARON_TERM_CLIPBOARD_SELECTION), host.clipboard);
        QCOMPARE(completion(TESSARON_TERM_CLIPBOARD_STANDARD), host.clipboard);
        // A session created now has no selection reader, so the user's selection paste completes
        // empty.
        host.selection.reset();
        Session withoutSelection = create(host);
        QVERIFY(withoutSelection);
        QCOMPARE(completion(TESSARON_TERM_CLIPBOARD_SELECTION_PASTE), QByteArray());
        QVERIFY(!host.offMainThread);
    }
};

// Runs the tests under a QCoreApplication, whose thread is the main thread that noteThread checks
// against.
QTEST_GUILESS_MAIN(TerminalBridgeTest)
#include "tst_TerminalBridge.moc"
