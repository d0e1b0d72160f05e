/*
 * Checks the file-backed settings store and the paths it uses. Each test runs under a
 * TemporaryHome, so standardPath and AppPaths resolve inside a throwaway home and never touch the
 * user's files. The tests cover typed values surviving a reopen, owner-only permissions on the
 * settings file whether it is opened or written, an unparseable file opening empty, and the
 * migrating read that falls back from the current key to legacy twins in the standard store and
 * then in a legacy suite, copying what it finds.
 */
#include "TestSupport.h"
#include "core/platform/AppPaths.h"
#include "core/platform/SettingsStore.h"

#include <QtTest>
#include <sys/stat.h>

namespace {
// The file's permission bits; -1 when it cannot be looked at.
int modeOf(const QString &path)
{
    // Zero-initialised, so nothing undefined is read if stat fails.
    struct stat status
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    // Masking with 07777 drops the file-type bits but keeps setuid, setgid and sticky, so a result
    // of 0600 also proves those are clear.
    return int(status.st_mode & 07777);
}
} // namespace

class SettingsStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void valuesKeepTheirTypesAcrossARestart()
    {
        TestSupport::TemporaryHome home;
        const QString path = FileSettingsStore::standardPath();
        // The standard path must lie under the temporary config home, which keeps the test away
        // from the real settings.
        QVERIFY(path.startsWith(home.configHome()));
        {
            // The inner scope destroys this store before the reopen, so every value below has to
            // come back from the file and not from memory.
            FileSettingsStore store(path);
            store.setValue(QStringLiteral("port"), 18789);
            store.setValue(QStringLiteral("flag"), true);
            store.setValue(QStringLiteral("text"), QStringLiteral("a/b"));
            store.setValue(QStringLiteral("map"), QJsonObject {{QStringLiteral("k"), 1}});
            // An empty lastError after the writes means each write reached the file.
            QVERIFY(store.lastError().isEmpty());
        }
        FileSettingsStore reopened(path);
        QCOMPARE(reopened.integer(QStringLiteral("port")), std::optional<qint64>(18789));
        // An integer comes back as a JSON double; integer() converts it, while string() refuses
        // it, as the check below shows.
        QVERIFY(reopened.value(QStringLiteral("port"))->isDouble());
        QCOMPARE(reopened.boolean(QStringLiteral("flag")), std::optional<bool>(true));
        QCOMPARE(reopened.string(QStringLiteral("text")), std::optional<QString>(QStringLiteral("a/b")));
        QCOMPARE(reopened.object(QStringLiteral("map"))->value(QStringLiteral("k")).toInt(), 1);
        QVERIFY(!reopened.string(QStringLiteral("port"))); // an integer is not a text
        reopened.remove(QStringLiteral("flag"));
        // A brand-new store over the same path confirms that the removal was written to the file.
        QVERIFY(!FileSettingsStore(path).contains(QStringLiteral("flag")));
    }

    // The store holds the main node's access token: whatever mode an
    // existing file had, only its owner can read it once the store opened
    // it, and every write keeps it so.
    void fileIsReadableByItsOwnerOnly_data()
    {
        QTest::addColumn<int>("existingMode"); // -1: no file yet
        QTest::addColumn<bool>("write");
        QTest::newRow("new file") << -1 << true;
        // With write false, the row checks that merely opening the store tightens the file's mode.
        QTest::newRow("readable by all, opened only") << 0644 << false;
        QTest::newRow("readable by all, written") << 0644 << true;
        QTest::newRow("writable by the group") << 0660 << true;
        QTest::newRow("already the owner's") << 0600 << true;
    }
    void fileIsReadableByItsOwnerOnly()
    {
        QFETCH(int, existingMode);
        QFETCH(bool, write);
        TestSupport::TemporaryHome home;
        const QString path = FileSettingsStore::standardPath();
        if (existingMode >= 0) {
            QDir().mkpath(QFileInfo(path).path());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // The file is written directly, not through the store, so it carries the row's mode
            // before the store first sees it.
            file.write(R"({"tessaron.clientNode.token.v1": "secret"})");
            file.close();
            // chmod sets the exact mode whatever the umask gave QFile.
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(existingMode)), 0);
        }
        FileSettingsStore store(path);
        // The existing value must be readable whatever the file's mode, before any write happens.
        if (existingMode >= 0)
            QCOMPARE(store.string(QStringLiteral("tessaron.clientNode.token.v1")).value_or(QString()),
                QStringLiteral("secret"));
        if (write) {
            store.setValue(QStringLiteral("tessaron.clientNode.token.v1"), QStringLiteral("other"));
            QVERIFY(store.lastError().isEmpty());
        }
        // Every row, new file or existing, opened or written, must end with mode 0600.
        QCOMPARE(modeOf(path), 0600);
        // A second store reads the file back: written rows see the new token, and the opened-only
        // row still sees the old one.
        QCOMPARE(FileSettingsStore(path).string(QStringLiteral("tessaron.clientNode.token.v1")).value_or(QString()),
            write ? QStringLiteral("other") : QStringLiteral("secret"));
    }

    void unreadableFileStartsEmpty()
    {
        TestSupport::TemporaryHome home;
        // A file outside the standard path, filled below with text that is not valid JSON.
        const QString path = home.path() + QStringLiteral("/broken.json");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{not json");
        file.close();
        FileSettingsStore store(path);
        // A parse failure leaves the store with no keys instead of an error.
        QVERIFY(store.keys().isEmpty());
    }

    void legacyTwinRead_data()
    {
        QTest::addColumn<QJsonValue>("current");
        QTest::addColumn<QJsonValue>("standardTwin");
        QTest::addColumn<QJsonValue>("suiteTwin");
        QTest::addColumn<QJsonValue>("expected");
        QTest::addColumn<bool>("copied");
        // Undefined marks "not set" in any of the three slots; the setup below stores only defined
        // values.
        const QJsonValue none(QJsonValue::Undefined);
        QTest::newRow("new key wins") << QJsonValue("new") << QJsonValue("old") << QJsonValue("suite")
                                      << QJsonValue("new") << false;
        // An empty string under the current key counts as missing, so the standard twin is read
        // and copied.
        QTest::newRow("empty new key falls to twin")
            << QJsonValue("") << QJsonValue("old") << QJsonValue("suite") << QJsonValue("old") << true;
        // The twin in the standard store is taken before the one in the legacy suite.
        QTest::newRow("twin from standard store")
            << none << QJsonValue("old") << QJsonValue("suite") << QJsonValue("old") << true;
        QTest::newRow("twin from legacy suite") << none << none << QJsonValue("suite") << QJsonValue("suite") << true;
        // A copied integer keeps its JSON type.
        QTest::newRow("integer twin stays integer") << none << QJsonValue(7) << none << QJsonValue(7) << true;
        // When nothing is set anywhere, the read may give nullopt or Undefined; both are accepted
        // below.
        QTest::newRow("nothing anywhere") << none << none << none << none << false;
    }
    void legacyTwinRead()
    {
        QFETCH(QJsonValue, current);
        QFETCH(QJsonValue, standardTwin);
        QFETCH(QJsonValue, suiteTwin);
        QFETCH(QJsonValue, expected);
        QFETCH(bool, copied);
        MemorySettingsStore standard;
        MemorySettingsStore suite;
        const QString name = QStringLiteral("lastViewedProject");
        if (!current.isUndefined())
            standard.setValue(SettingsKeys::current(name), current);
        if (!standardTwin.isUndefined())
            standard.setValue(SettingsKeys::legacyTwin(name), standardTwin);
        if (!suiteTwin.isUndefined())
            suite.setValue(SettingsKeys::legacyTwin(name), suiteTwin);

        // The suite is passed by pointer, and the store checked first is the standard one.
        const auto read = readMigratingSetting(standard, &suite, name);
        if (expected.isUndefined())
            QVERIFY(!read || read->isUndefined());
        else
            QCOMPARE(read.value(), expected);
        if (copied)
            QCOMPARE(standard.value(QStringLiteral("tessaron.lastViewedProject.v1")).value(), expected);
        // Legacy entries are left where they were.
        QCOMPARE(standard.contains(SettingsKeys::legacyTwin(name)), !standardTwin.isUndefined());
        // The migration copies only: twins stay where they were in both stores.
        QCOMPARE(suite.contains(SettingsKeys::legacyTwin(name)), !suiteTwin.isUndefined());
    }

    void dataDirectoryFollowsXdg()
    {
        TestSupport::TemporaryHome home;
        // The data directory is the XDG data home of the temporary home followed by the
        // application's folder.
        QCOMPARE(AppPaths::dataDirectory(), home.dataHome() + QStringLiteral("/com.tessaron.app"));
    }
};

QTEST_GUILESS_MAIN(SettingsStoreTest)
#include "tst_settingsstore.moc"
