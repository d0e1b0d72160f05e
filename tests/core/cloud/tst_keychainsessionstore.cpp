/*
 * Tests KeychainSessionStore, which keeps one BL_AuthSession as JSON under a current service name
 * and falls back to a legacy name when reading. Most cases give it a MemorySecretBackend, whose
 * items map, addCount and failWith let a case seed entries, count additions and force errors. Two
 * cases use QtKeychainSecretBackend against an unreachable or a real D-Bus keyring. The helpers at
 * the top turn the store's asynchronous load, save and clear into plain values by awaiting them
 * while the event loop runs. A task that gives no value becomes an empty session or a "no answer"
 * error.
 */
#include "TestSupport.h"
#include "core/cloud/KeychainSessionStore.h"
#include "core/common/Json.h"

#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

namespace {

// All three fields are set, including an expiry with a quarter second, so round-trip comparisons
// catch any precision lost in the stored date.
BL_AuthSession fullSession()
{
    return BL_AuthSession {QStringLiteral("acc"), QStringLiteral("ref"), TimePoint::fromReferenceSeconds(789000000.25)};
}

// Seeds items in the session's own JSON form, which the load cases treat as readable.
QByteArray sessionBytes(const BL_AuthSession &session)
{
    return Json::write(session.toJson());
}

// The store's answers, awaited with the event loop turning.
std::optional<BL_AuthSession> load(AuthSessionStore &store)
{
    // An awaited task with no value and a load that finds nothing both become nullopt, so callers
    // cannot tell them apart.
    return TestSupport::awaitTask(store.load()).value_or(std::nullopt);
}
Result<void> save(AuthSessionStore &store, const BL_AuthSession &session)
{
    return TestSupport::awaitTask(store.save(session)).value_or(Error::make(QStringLiteral("no answer")));
}
Result<void> clear(AuthSessionStore &store)
{
    return TestSupport::awaitTask(store.clear()).value_or(Error::make(QStringLiteral("no answer")));
}

} // namespace

class TestKeychainSessionStore : public QObject
{
    Q_OBJECT

    MemorySecretBackend *m_secrets = nullptr;
    // Keeps a raw pointer to the backend before ownership moves into the store, so the case can
    // seed and inspect it. The pointer is valid only while the store returned last lives.
    std::unique_ptr<KeychainSessionStore> makeStore()
    {
        auto backend = std::make_unique<MemorySecretBackend>();
        m_secrets = backend.get();
        return std::make_unique<KeychainSessionStore>(std::move(backend));
    }
    // A keyring call returns before the keyring answers, with nothing of the
    // event loop run on the way: an event posted before the call is still
    // waiting when it returns, and is delivered while the answer is awaited.
    static void answersWithoutANestedLoop(KeychainSessionStore &store)
    {
        // The zero-delay timer is posted before load is called. If delivered is already true when
        // load returns, load must have run an event loop of its own.
        bool delivered = false;
        QTimer::singleShot(0, [&] { delivered = true; });
        auto loading = store.load();
        QVERIFY2(!delivered, "the keyring call ran an event loop of its own");
        QVERIFY(!loading.isReady()); // the keyring answers later, over D-Bus
        QVERIFY(TestSupport::awaitTask(std::move(loading)).has_value());
        QVERIFY(delivered);
    }
    // The keys under which the tests expect MemorySecretBackend to hold items: service name and
    // account joined by a vertical bar.
    QString current() const { return KeychainSessionStore::defaultService() + QStringLiteral("|default-session"); }
    QString legacy() const { return KeychainSessionStore::defaultLegacyService() + QStringLiteral("|default-session"); }

private slots:
    void names()
    {
        QCOMPARE(KeychainSessionStore::defaultService(), QStringLiteral("com.tessaron.app.auth"));
        QVERIFY(KeychainSessionStore::defaultLegacyService() != KeychainSessionStore::defaultService());
    }

    // The rows cover five cases. Nothing stored. Only legacy: it is loaded and copied to the
    // current name. Both: current wins and is left alone. A current item without accessToken:
    // treated as unreadable, so legacy is loaded and copied over it. An expiry written as text:
    // nothing loads, although an accessToken is present.
    void loadPrefersCurrentThenCopiesLegacy_data()
    {
        QTest::addColumn<QByteArray>("currentItem"); // empty: none
        QTest::addColumn<QByteArray>("legacyItem");
        QTest::addColumn<QString>("expectedToken"); // empty: nothing loaded
        QTest::addColumn<bool>("currentRewritten");
        const QByteArray legacySession = sessionBytes({QStringLiteral("old"), std::nullopt, std::nullopt});
        QTest::newRow("nothing stored") << QByteArray() << QByteArray() << QString() << false;
        QTest::newRow("only legacy") << QByteArray() << legacySession << "old" << true;
        QTest::newRow("both") << sessionBytes(fullSession()) << legacySession << "acc" << false;
        QTest::newRow("current unreadable") << QByteArray("{\"refreshToken\":\"r\"}") << legacySession << "old" << true;
        QTest::newRow("date as text") << QByteArray(R"({"accessToken":"a","expiresAt":"2026-01-01T00:00:00Z"})")
                                      << QByteArray() << QString() << false;
    }
    void loadPrefersCurrentThenCopiesLegacy()
    {
        QFETCH(QByteArray, currentItem);
        QFETCH(QByteArray, legacyItem);
        QFETCH(QString, expectedToken);
        QFETCH(bool, currentRewritten);
        auto store = makeStore();
        if (!currentItem.isEmpty())
            m_secrets->items.insert(current(), currentItem);
        if (!legacyItem.isEmpty())
            m_secrets->items.insert(legacy(), legacyItem);
        const auto loaded = load(*store);
        QCOMPARE(loaded ? loaded->accessToken : QString(), expectedToken);
        // A rewrite must copy the legacy bytes unchanged to the current name. With no current item
        // seeded and no copy expected, none may appear.
        if (currentRewritten)
            QCOMPARE(m_secrets->items.value(current()), legacyItem);
        else if (currentItem.isEmpty())
            QVERIFY(!m_secrets->items.contains(current()));
        QCOMPARE(m_secrets->items.value(legacy()), legacyItem); // the legacy item stays
    }

    // The first save writes only accessToken, because absent optional fields are left out of the
    // JSON. The second save updates that item instead of adding one, so addCount stays 1 and the
    // map holds one entry.
    void saveAddsOnceThenUpdates()
    {
        auto store = makeStore();
        QVERIFY(save(*store, {QStringLiteral("only"), std::nullopt, std::nullopt}).ok());
        QCOMPARE(
            QJsonDocument::fromJson(m_secrets->items.value(current())).object().keys(), QStringList {"accessToken"});
        QVERIFY(save(*store, fullSession()).ok());
        QCOMPARE(m_secrets->addCount, 1);
        QCOMPARE(m_secrets->items.size(), 1);
        QCOMPARE(load(*store), std::optional<BL_AuthSession>(fullSession())); // the date survives exactly
    }

    void clearAndFailures()
    {
        auto store = makeStore();
        // Clearing an empty store succeeds. A filled one loses both the current and the legacy
        // items.
        QVERIFY(clear(*store).ok()); // nothing to remove
        m_secrets->items.insert(current(), sessionBytes(fullSession()));
        m_secrets->items.insert(legacy(), sessionBytes(fullSession()));
        QVERIFY(clear(*store).ok());
        QVERIFY(m_secrets->items.isEmpty());

        // With every backend call failing, load yields nothing. Save and clear pass the backend's
        // code through under the store's own domain and carry no message text.
        m_secrets->failWith = SecretBackend::kTimedOut;
        QVERIFY(!load(*store));
        const Result<void> saved = save(*store, fullSession());
        QVERIFY(!saved.ok());
        QCOMPARE(saved.error().code, SecretBackend::kTimedOut);
        QCOMPARE(saved.error().domain, QString::fromLatin1(KeychainSessionStore::kErrorDomain));
        QVERIFY(saved.errorMessage().isEmpty());
        QCOMPARE(clear(*store).error().code, SecretBackend::kTimedOut);
    }

    void missingKeyringNeverHangs()
    {
        // No D-Bus session (or no keyring on it): every job ends within its time-out.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        // At most three keyring jobs run here: the probe load, a load and a save.
        KeychainSessionStore store(std::make_unique<QtKeychainSecretBackend>(300));
        QElapsedTimer timer;
        timer.start();
        answersWithoutANestedLoop(store);
        QVERIFY(!load(store));
        QVERIFY(!save(store, fullSession()).ok());
        QVERIFY(timer.elapsed() < 20000); // short of the bus's own 25 s time-out
    }

    void realKeyringRoundTrip()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("dbus-run-session")).isEmpty())
            QSKIP("gnome-keyring or dbus-run-session is not installed");
        // Without the marker variable, the process re-runs itself inside dbus-run-session. It
        // first unlocks a fresh gnome-keyring with a fixed password piped in, and the inner run
        // sets the marker so it performs the round trip. The outer run only checks the exit code
        // and fails with the child's output.
        if (qEnvironmentVariableIsEmpty("TESSARON_IN_KEYRING_SESSION")) {
            // Runs this one case again inside a private session bus with an unlocked keyring.
            const QString script
                = QStringLiteral("echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                                 "TESSARON_IN_KEYRING_SESSION=1 '%1' realKeyringRoundTrip")
                      .arg(QCoreApplication::applicationFilePath());
            QProcess process;
            process.start(QStringLiteral("dbus-run-session"),
                {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), script});
            // Allows 60 s for the child to start the bus and the keyring and run the case.
            QVERIFY(process.waitForFinished(60000));
            QVERIFY2(process.exitCode() == 0, process.readAllStandardOutput() + process.readAllStandardError());
            return;
        }
        // Inside the private session, save, load, clear and load must round-trip the session
        // exactly and leave nothing behind.
        KeychainSessionStore store(std::make_unique<QtKeychainSecretBackend>(5000));
        answersWithoutANestedLoop(store);
        QVERIFY(save(store, fullSession()).ok());
        QCOMPARE(load(store), std::optional<BL_AuthSession>(fullSession()));
        QVERIFY(clear(store).ok());
        QVERIFY(!load(store));
    }
};

QTEST_GUILESS_MAIN(TestKeychainSessionStore)
#include "tst_keychainsessionstore.moc"
