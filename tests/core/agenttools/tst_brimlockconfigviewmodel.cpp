/*
 * Tests BrimlockConfigViewModel and the JSONTreeNode parser it loads configs with. Parser rows
 * compare parseDocument output with hand-built trees, with the tree Qt's own reader builds, and
 * with rejection of malformed text. The model tests place files under a fresh home for each test
 * and list configurations through discover(). They then check the phases a load publishes and the
 * main-thread delivery. An injected loader blocked on a semaphore shows that a late, superseded
 * load cannot overwrite the newer result.
 */
#include "TestSupport.h"
#include "core/agenttools/BrimlockConfigViewModel.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSemaphore>
#include <QtTest>

Q_DECLARE_METATYPE(JSONTreeNode)
Q_DECLARE_METATYPE(BrimlockConfigViewModel::Phase)

namespace {

// Writes content to a path under the home directory, creating parent folders first. A QVERIFY
// failure here only returns from this helper, but Qt still marks the running test as failed.
void put(const QString &relativePath, const QByteArray &content = "{}")
{
    const QString path = QDir::homePath() + u'/' + relativePath;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Root folder of the tool under home; the expected config paths in the tests are built from it.
QString tool()
{
    return QDir::homePath() + QStringLiteral("/.brimlock");
}

using N = JSONTreeNode;

// True once the model's phase leaves loading, or false if TestSupport::waitUntil gives up first.
bool settled(const BrimlockConfigViewModel &model)
{
    return TestSupport::waitUntil([&] { return model.phase() != BrimlockConfigViewModel::Phase::loading; });
}

// Lists the configurations and waits for the listing to be published; it
// runs off the main thread.
bool discover(BrimlockConfigViewModel &model)
{
    // The spy exists before the call so an early emission is still counted. Exactly one emission
    // within ten seconds is required, so a listing published twice fails too.
    QSignalSpy published(&model, &BrimlockConfigViewModel::availableConfigsChanged);
    model.discoverAvailableConfigs();
    return published.wait(10000) && published.size() == 1;
}

} // namespace

class BrimlockConfigViewModelTest final : public QObject
{
    Q_OBJECT

private slots:
    // Qt runs init and cleanup around every test function and every data row, so each row starts
    // from an empty home.
    void init() { m_home = std::make_unique<TestSupport::TemporaryHome>(); }
    void cleanup() { m_home.reset(); }

    // Numbers are kept as text normalised to plain digits: 1e20 becomes 100000000000000000000, 1e2
    // becomes 100 and -0 becomes 0. Integers past the 64-bit limit, such as 9223372036854775808,
    // keep every digit rather than being rounded through a double.
    void tree_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<N>("expected");

        QTest::newRow("bare number") << QByteArray("42") << N::number("42");
        // White space around a bare top-level value is allowed, and escaped quotes are decoded in
        // the resulting string.
        QTest::newRow("bare string") << QByteArray(" \"a \\\"b\\\"\" ") << N::string("a \"b\"");
        QTest::newRow("bare true") << QByteArray("true") << N::boolean(true);
        QTest::newRow("bare null") << QByteArray("null") << N::null();
        QTest::newRow("booleans apart from numbers")
            << QByteArray("[true, 1, false, 0, -3, 2.5, 1e20, 12345678901234567]")
            << N::array({N::boolean(true), N::number("1"), N::boolean(false), N::number("0"), N::number("-3"),
                   N::number("2.5"), N::number("100000000000000000000"), N::number("12345678901234567")});
        QTest::newRow("integers keep their digits beyond 64 bits")
            << QByteArray("{\"big\": 12345678901234567890, \"list\": [-98765432109876543210, 9223372036854775807,"
                          " 9223372036854775808, 123456789012345678901234567890, -0, 1.5, 1e2]}")
            << N::object({{"big", N::number("12345678901234567890")},
                   {"list",
                       N::array({N::number("-98765432109876543210"), N::number("9223372036854775807"),
                           N::number("9223372036854775808"), N::number("123456789012345678901234567890"),
                           N::number("0"), N::number("1.5"), N::number("100")})}});
        QTest::newRow("empty containers")
            << QByteArray("{\"o\": {}, \"a\": []}") << N::object({{"a", N::array({})}, {"o", N::object({})}});
        // Keys sort ignoring case: alpha, Beta, name/Name, Zeta. Name and name differ only in
        // case, so both are kept, with Name placed first.
        QTest::newRow("keys in case-insensitive order, equal keys both kept")
            << QByteArray("{\"Zeta\": 1, \"alpha\": 2, \"Beta\": 3, \"name\": 4, \"Name\": 5}")
            << N::object({{"alpha", N::number("2")}, {"Beta", N::number("3")}, {"Name", N::number("5")},
                   {"name", N::number("4")}, {"Zeta", N::number("1")}});
        QTest::newRow("nested") << QByteArray("{\"gateway\": {\"port\": 8080, \"hosts\": [\"a\", null]}}")
                                << N::object({{"gateway",
                                       N::object({{"hosts", N::array({N::string("a"), N::null()})},
                                           {"port", N::number("8080")}})}});
    }

    void tree()
    {
        QFETCH(QByteArray, json);
        QFETCH(N, expected);
        const Result<N> parsed = N::parseDocument(json);
        QVERIFY2(parsed.ok(), qPrintable(parsed.errorMessage()));
        QCOMPARE(*parsed, expected);
    }

    // Apart from big integers, the tree is what Qt's reader makes of the text.
    void sameTreeAsQtsReader_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("escapes") << QByteArray(
            "[\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\", \"\\u00e9\\u20ac\", \"\\ud83d\\ude00\"]");
        QTest::newRow("raw UTF-8") << QByteArray("{\"cl\xc3\xa9\": \"\xe2\x82\xac \xf0\x9f\x98\x80\"}");
        QTest::newRow("key given twice") << QByteArray("{\"a\": 1, \"b\": [true], \"a\": {\"c\": null}}");
        QTest::newRow("white space everywhere")
            << QByteArray(" \r\n\t{ \"a\" : [ 1 , 2.25 , -3e-2 , { } , [ ] ] , \"b\" : \"\" } \n");
        QTest::newRow("nested deep") << QByteArray(200, '[') + QByteArray(200, ']');
        QTest::newRow("keys of every case")
            << QByteArray("{\"b\": 1, \"B\": 2, \"a\": 3, \"\\u00c4\": 4, \"A\": 5, \"_\": 6, \"10\": 7, \"9\": 8}");
    }
    // Wrapping the row in brackets lets Qt read bare values too; element 0 of the resulting array
    // is the row's own value, converted with N::from for comparison.
    void sameTreeAsQtsReader()
    {
        QFETCH(QByteArray, json);
        const Result<N> parsed = N::parseDocument(json);
        QVERIFY2(parsed.ok(), qPrintable(parsed.errorMessage()));
        const QJsonDocument wrapped = QJsonDocument::fromJson("[" + json + "]");
        QVERIFY(wrapped.isArray());
        QCOMPARE(*parsed, N::from(wrapped.array().at(0)));
    }

    void malformed_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("blank") << QByteArray(" \n");
        QTest::newRow("two values") << QByteArray("1, 2");
        // This text would become a valid array if wrapped in brackets as above, so the parser must
        // read the document as a single value.
        QTest::newRow("closing bracket smuggled") << QByteArray("1], [2");
        QTest::newRow("open object") << QByteArray("{\"a\": 1");
        QTest::newRow("trailing comma") << QByteArray("1,");
        QTest::newRow("text after a value") << QByteArray("{} x");
    }

    void malformed()
    {
        QFETCH(QByteArray, json);
        QVERIFY(!N::parseDocument(json).ok());
    }

    // Only folders named workspace- with a non-empty suffix that hold SOUL.md are listed. The
    // empty suffix, the dot-prefixed folder, the plain file and the folder with only MEMORY.md are
    // all skipped. main always comes first, with no agent id and the file at the tool root.
    void discovery()
    {
        put(".brimlock/workspace/SOUL.md");
        put(".brimlock/workspace-/SOUL.md");
        put(".brimlock/.workspace-x/SOUL.md");
        put(".brimlock/workspace-y", "plain file");
        put(".brimlock/workspace-alpha/MEMORY.md");
        put(".brimlock/workspace-beta/SOUL.md");
        BrimlockConfigViewModel model;
        // Nothing is listed at construction; the list fills only after discoverAvailableConfigs
        // publishes.
        QVERIFY(model.availableConfigs().isEmpty());
        QVERIFY(discover(model));
        QCOMPARE(model.availableConfigs().size(), 2);
        QCOMPARE(model.availableConfigs().at(0),
            BrimlockConfigViewModel::AgentConfig({"main", std::nullopt, tool() + "/brimlock.json"}));
        QCOMPARE(model.availableConfigs().at(1),
            BrimlockConfigViewModel::AgentConfig({"beta", "beta", tool() + "/workspace-beta/brimlock.json"}));

        // A choice that disappears falls back to main; a folder that cannot
        // be listed keeps the choice.
        model.setSelectedConfigId(QStringLiteral("beta"));
        // An agent's config path is brimlock.json inside its own workspace folder.
        QCOMPARE(model.selectedConfigPath(), tool() + "/workspace-beta/brimlock.json");
        QVERIFY(QDir(tool() + "/workspace-beta").removeRecursively());
        QVERIFY(discover(model));
        QCOMPARE(model.selectedConfigId(), QStringLiteral("main"));
        model.setSelectedConfigId(QStringLiteral("ghost"));
        QVERIFY(QDir(tool()).removeRecursively());
        QVERIFY(discover(model));
        QCOMPARE(model.availableConfigs().size(), 1);
        QCOMPARE(model.selectedConfigId(), QStringLiteral("ghost"));
    }

    // A "~" in the expected message is replaced by the home path at run time. For parse failures
    // the message is only a prefix, because the parser's own detail follows the colon.
    void load_data()
    {
        QTest::addColumn<QString>("selected");
        QTest::addColumn<BrimlockConfigViewModel::Phase>("phase");
        QTest::addColumn<bool>("missing");
        QTest::addColumn<QString>("message");

        using P = BrimlockConfigViewModel::Phase;
        QTest::newRow("main") << "main" << P::loaded << false << "";
        QTest::newRow("agent without a file")
            << "nofile" << P::failed << true << "No config found at ~/.brimlock/workspace-nofile/brimlock.json.";
        QTest::newRow("empty file") << "empty" << P::failed << false
                                    << "Failed to parse ~/.brimlock/workspace-empty/brimlock.json: ";
        QTest::newRow("a folder in its place")
            << "folder" << P::failed << false << "Failed to parse ~/.brimlock/workspace-folder/brimlock.json: ";
    }

    void load()
    {
        QFETCH(QString, selected);
        QFETCH(BrimlockConfigViewModel::Phase, phase);
        QFETCH(bool, missing);
        QFETCH(QString, message);
        // Gives five entries: main at the tool root plus the four workspace folders. Each folder
        // needs SOUL.md to be listed.
        put(".brimlock/brimlock.json", "{\"agents\": {\"list\": [1]}}");
        put(".brimlock/workspace-main/SOUL.md");
        put(".brimlock/workspace-nofile/SOUL.md");
        put(".brimlock/workspace-empty/SOUL.md");
        put(".brimlock/workspace-empty/brimlock.json", "");
        put(".brimlock/workspace-folder/SOUL.md");
        // A directory where the file should be is reported as a parse failure, not as a missing
        // file.
        QDir().mkpath(tool() + "/workspace-folder/brimlock.json");

        BrimlockConfigViewModel model;
        QVERIFY(discover(model));
        QCOMPARE(model.availableConfigs().size(), 5);
        model.setSelectedConfigId(selected);
        // The phases published, in order, and on which thread.
        QList<BrimlockConfigViewModel::Phase> published;
        bool offTheMainThread = false;
        // Records every phase emitted after this point and whether any emission ran on a thread
        // other than the test object's.
        connect(&model, &BrimlockConfigViewModel::phaseChanged, this, [&] {
            published << model.phase();
            offTheMainThread |= QThread::currentThread() != thread();
        });
        model.loadSelectedConfig();
        // The phase switches to loading before loadSelectedConfig returns; the result arrives
        // later.
        QCOMPARE(model.phase(), BrimlockConfigViewModel::Phase::loading);
        QVERIFY(settled(model));
        QCOMPARE(model.phase(), phase);
        QCOMPARE(published, QList({BrimlockConfigViewModel::Phase::loading, phase}));
        QVERIFY(!offTheMainThread);
        message.replace(QStringLiteral("~"), QDir::homePath());
        if (phase == BrimlockConfigViewModel::Phase::loaded) {
            QCOMPARE(model.tree()->members().first().first, QStringLiteral("agents"));
        } else {
            QCOMPARE(model.failureIsMissing(), missing);
            QVERIFY2(model.failureMessage().startsWith(message), qPrintable(model.failureMessage()));
            // A parse failure must carry detail beyond the prefix; a missing file passes with the
            // prefix alone.
            QVERIFY(model.failureMessage().size() > message.size() || missing);
        }
    }

    void onlyTheNewestLoadPublishes()
    {
        // The main file's read is held back until the agent's has landed.
        QSemaphore release;
        // The injected loader replaces file reading. It returns a tree holding the requested path
        // as a string, so the published tree shows which load won.
        BrimlockConfigViewModel model([&](const QString &path) {
            // Only the load for the default main selection blocks, so the later coder load
            // finishes first.
            if (path.endsWith(QStringLiteral(".brimlock/brimlock.json")))
                release.acquire();
            return BrimlockConfigViewModel::LoadResult {N::string(path), QString(), false};
        });
        model.loadSelectedConfig();
        model.setSelectedConfigId(QStringLiteral("coder"));
        model.loadSelectedConfig();
        QVERIFY(settled(model));
        QCOMPARE(model.tree()->text(), tool() + "/workspace-coder/brimlock.json");

        // Unblocks the stale main load. After the pool's threads finish and queued main-thread
        // events are drained, any late result would have arrived.
        release.release();
        QThreadPool::globalInstance()->waitForDone(5000);
        TestSupport::drainMainThread(8);
        QCOMPARE(model.phase(), BrimlockConfigViewModel::Phase::loaded);
        // The tree still names the coder path, so the superseded main load published nothing.
        QCOMPARE(model.tree()->text(), model.selectedConfigPath());
    }

private:
    // Owns the home used by the current test; it is reset in cleanup.
    std::unique_ptr<TestSupport::TemporaryHome> m_home;
};

QTEST_GUILESS_MAIN(BrimlockConfigViewModelTest)
#include "tst_brimlockconfigviewmodel.moc"
