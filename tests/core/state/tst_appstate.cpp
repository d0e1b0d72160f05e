/*
 * Checks AppState as AppStateFixture builds it: the defaults written on a first launch, settings
 * taken over from legacy keys, the order in which event bus subscribers see an event, the
 * in-memory task store used when the database file cannot be opened, change signals, the OAuth
 * debug log and backend address normalization. Each test makes its own fixture and calls make() to
 * get a state over the fixture's settings stores and data directory. Destroying a state and
 * calling make() again stands for a second launch on the same settings and files.
 */
#include "AppStateFixture.h"
#include "core/common/UuidText.h"
#include "core/storage/SQLiteDatabaseService.h"
#include "core/storage/TransientDatabaseService.h"

#include <QtTest>

class AppStateTest : public QObject
{
    Q_OBJECT

private slots:
    void firstLaunchDefaults()
    {
        AppStateFixture fixture;
        auto state = fixture.make();
        // With nothing stored, the node is a main node on port 18789 with remote sync off and an
        // empty backend address and OAuth client id.
        QCOMPARE(state->currentNodeType(), std::optional<BL_NodeType>(BL_NodeType::mainNode));
        QCOMPARE(state->clientNodePort(), 18789);
        // The port and the sync flag are also written into the store, not only reported.
        QCOMPARE(fixture.defaults.integer(AppSettings::clientNodePortKey), std::optional<qint64>(18789));
        QVERIFY(!state->remoteSyncFeatureEnabled());
        QCOMPARE(fixture.defaults.boolean(AppSettings::remoteTaskSyncFlagKey), std::optional<bool>(false));
        QVERIFY(state->backendBaseURLString().isEmpty());
        QVERIFY(state->googleOAuthClientIDString().isEmpty());
        // The pool starts with four shared agents out of six agents in all.
        QCOMPARE(state->sharedWorkerPoolSize(), 4);
        QCOMPARE(state->workerPool().sharedAgentCount(), 4);
        QCOMPARE(state->workerPool().agents().size(), 6);
        QCOMPARE(state->workerPool().agents().first().name, QStringLiteral("Planner-01"));
        const QString nodeID = fixture.defaults.string(AppSettings::nodeInstanceIDKey).value();
        QCOMPARE(nodeID, nodeID.toLower());
        QVERIFY(!state->isAuthenticated());
        QVERIFY(state->notificationManager());
        // With a usable data directory the database is the SQLite service, and its file exists in
        // that directory.
        QVERIFY(dynamic_cast<SQLiteDatabaseService *>(&state->storedDatabase()));
        QVERIFY(QFileInfo::exists(fixture.dataDirectory + QStringLiteral("/tessaron.sqlite")));

        // A second launch: new agents and manager, the same node id.
        const QUuid firstManager = state->managerID();
        const QUuid firstAgent = state->workerPool().agents().first().id;
        // The first state is destroyed before the second is built over the same fixture stores.
        state.reset();
        auto again = fixture.make();
        // Manager and agent ids are made fresh on each launch; only the node instance id is read
        // back from the settings.
        QVERIFY(again->managerID() != firstManager);
        QVERIFY(again->workerPool().agents().first().id != firstAgent);
        QCOMPARE(again->persistentNodeInstanceID(), nodeID);
    }

    void settingsComeFromLegacyKeys_data()
    {
        QTest::addColumn<QString>("nodeType");
        QTest::addColumn<QJsonValue>("port");
        QTest::addColumn<bool>("inSuite");
        QTest::addColumn<int>("expectedType"); // -1: no role
        QTest::addColumn<qint64>("expectedPort");
        QTest::newRow("client node, high port")
            << "clientNode" << QJsonValue(70000) << false << int(BL_NodeType::clientNode) << qint64(65535);
        // -5 becomes 0. An unknown role name gives no node type, yet it is still copied under the
        // current key.
        QTest::newRow("unknown role, negative port") << "boss" << QJsonValue(-5) << true << -1 << qint64(0);
        // The text "80" is not taken as a port, so the default 18789 is used and stored.
        QTest::newRow("sub node from the suite, text port")
            << "subNode" << QJsonValue("80") << true << int(BL_NodeType::subNode) << qint64(18789);
    }
    void settingsComeFromLegacyKeys()
    {
        QFETCH(QString, nodeType);
        QFETCH(QJsonValue, port);
        QFETCH(bool, inSuite);
        QFETCH(int, expectedType);
        QFETCH(qint64, expectedPort);
        AppStateFixture fixture;
        // inSuite decides whether the legacy keys sit in the suite store or in the standard store.
        // The current port key always goes into the standard store.
        SettingsStore &source = inSuite ? static_cast<SettingsStore &>(fixture.legacySuite) : fixture.defaults;
        source.setValue(AppSettings::legacyNodeTypeKey, nodeType);
        fixture.defaults.setValue(AppSettings::clientNodePortKey, port);
        // An empty current backend address counts as absent, so the legacy address is taken and
        // written back.
        fixture.defaults.setValue(AppSettings::backendBaseURLKey, QString());
        source.setValue(AppSettings::legacyBackendBaseURLKey, QStringLiteral("https://api.example.test"));
        auto state = fixture.make();
        if (expectedType < 0)
            QVERIFY(!state->currentNodeType());
        else
            QCOMPARE(int(*state->currentNodeType()), expectedType);
        QCOMPARE(state->clientNodePort(), expectedPort);
        QCOMPARE(state->backendBaseURLString(), QStringLiteral("https://api.example.test"));
        QCOMPARE(fixture.defaults.string(AppSettings::backendBaseURLKey).value(),
            QStringLiteral("https://api.example.test"));
        // The legacy role text is copied unchanged, even an unknown one, and the legacy key itself
        // is kept.
        QCOMPARE(fixture.defaults.string(AppSettings::nodeTypeKey).value(), nodeType);
        QVERIFY(source.contains(AppSettings::legacyNodeTypeKey));
        // A port stored as a number stays as it was; a text port is overwritten.
        if (port.isString())
            QCOMPARE(fixture.defaults.integer(AppSettings::clientNodePortKey), std::optional<qint64>(18789));
        else
            QCOMPARE(fixture.defaults.value(AppSettings::clientNodePortKey).value(), port);
    }

    void subscribersInConstructionOrder()
    {
        // The engine answers a delegation request (first), the application
        // state sees it after the system watcher (second); a recorder added
        // afterwards sees the event last among the synchronous subscribers.
        AppStateFixture fixture;
        auto state = fixture.make();
        QStringList order;
        // The recorder subscribes after make(), so it comes after the engine and the application
        // state in the bus order; `order` is captured by reference and filled during send.
        auto recorder = BLEventBus::shared().subscribe([&](const BL_Event &e) { order << rawValue(e.type); });
        // With no agent free, the engine rejects the request synchronously:
        // its rejection reaches the recorder before the request itself does.
        state->workerPool().setSharedAgentCount(0);
        BL_DelegationRequestPayload request {state->managerID(), QStringLiteral("test"), std::nullopt, std::nullopt};
        BLEventBus::shared().send(
            BL_Event::make(BL_EventType::delegationRequested, QUuid::createUuid(), QUuid::createUuid(), request));
        // The engine sends the rejection from inside its own handler, before later subscribers get
        // the request, so the recorder logs the rejection first.
        QCOMPARE(order, (QStringList {"delegationRejected", "delegationRequested"}));
    }

    void unusableDataDirectoryGivesInMemoryStore()
    {
        AppStateFixture fixture;
        // A plain file where a directory is needed makes every path below it impossible to create.
        QFile blocker(fixture.home.path() + QStringLiteral("/blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        fixture.dataDirectory = blocker.fileName() + QStringLiteral("/appdata");
        // ignoreMessage silences the expected warning, and the test fails if no matching warning
        // is emitted.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("in memory only")));
        auto state = fixture.make();
        QVERIFY(dynamic_cast<TransientDatabaseService *>(&state->storedDatabase()));
        // Falling back to memory is not reported through the state's error message.
        QVERIFY(!state->lastErrorMessage());
    }

    void databaseFolderInTheWayGivesInMemoryStore()
    {
        AppStateFixture fixture;
        // A directory at the database file's path blocks opening the file while the data directory
        // itself stays usable.
        QDir().mkpath(fixture.dataDirectory + QStringLiteral("/tessaron.sqlite"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("task database.*in memory only")));
        auto state = fixture.make();
        QVERIFY(dynamic_cast<TransientDatabaseService *>(&state->storedDatabase()));
        // The window tells the user which file and that the tasks go at quit.
        const QString notice = state->taskDatabaseNotice().value_or(QString());
        QVERIFY2(notice.contains(fixture.dataDirectory + QStringLiteral("/tessaron.sqlite")), qPrintable(notice));
        QVERIFY2(notice.contains(QStringLiteral("will be lost when Tessaron quits")), qPrintable(notice));
    }

    // A field's signal goes out when its value changed, never for the same value again.
    void fieldsSignalOnlyWhenTheyChange()
    {
        AppStateFixture fixture;
        auto state = fixture.make();
        QList<AppState::Field> fields;
        // Each emitted field is logged in order; setting a field to the value it already has must
        // add nothing.
        connect(state.get(), &AppState::changed, this, [&](AppState::Field field) { fields.append(field); });
        const QUuid team = QUuid::createUuid();
        const QUuid project = QUuid::createUuid();
        // The second pass sets every field to the value it already holds, so it must emit nothing.
        for (int twice = 0; twice < 2; ++twice) {
            state->setSelectedTeamID(team);
            state->setLastErrorMessage(QStringLiteral("Something failed."));
            state->setBrowserSidebarVisible(true, project);
            state->setBrowserURL(QStringLiteral("http://localhost:3000"), project);
            state->setActiveProjectID(project);
            // Setting the node type to its current value emits nothing even on the first pass,
            // which is why the expected list has no node type entry.
            state->setCurrentNodeType(state->currentNodeType());
        }
        // Hiding the sidebar again is a real change, so the sidebar field appears once more at the
        // end.
        state->setBrowserSidebarVisible(false, project);
        using F = AppState::Field;
        QCOMPARE(fields,
            (QList<F> {F::selectedTeamID, F::lastErrorMessage, F::browserSidebarEnabledProjectIDs,
                F::browserURLByProjectID, F::activeProjectID, F::browserSidebarEnabledProjectIDs}));
        // The remembered workspace is stored all the same.
        QCOMPARE(fixture.defaults.string(AppSettings::lastViewedProjectKey),
            std::optional<QString>(UuidText::upper(project)));
    }

    void oauthLogLines()
    {
        AppStateFixture fixture;
        auto state = fixture.make();
        state->appendOAuthLog(QStringLiteral("first"));
        state->appendOAuthLog(QStringLiteral("second"));
        // Entries are joined by newlines with no leading separator. Each begins with '[' and a
        // timestamp whose bracket closes after 'Z', then the text.
        const QStringList lines = state->oauthDebugLogText().split(u'\n');
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].startsWith(u'['));
        QVERIFY(lines[0].endsWith(QStringLiteral("Z] first")));
        QVERIFY(lines[1].endsWith(QStringLiteral("Z] second")));
        QVERIFY(!state->oauthDebugLogText().startsWith(u'\n'));
    }

    void backendAddress_data()
    {
        QTest::addColumn<QString>("entered");
        QTest::addColumn<QString>("expected"); // empty: none
        // An address of only spaces trims to nothing, so no base URL results.
        QTest::newRow("spaces") << "   "
                                << "";
        QTest::newRow("suffix added") << " https://api.example.test "
                                      << "https://api.example.test/v1";
        QTest::newRow("suffix kept") << "https://api.example.test/v1"
                                     << "https://api.example.test/v1";
        QTest::newRow("trailing slash dropped") << "https://api.example.test/"
                                                << "https://api.example.test/v1";
        QTest::newRow("slash after the suffix dropped") << "https://api.example.test/v1//"
                                                        << "https://api.example.test/v1";
    }
    void backendAddress()
    {
        QFETCH(QString, entered);
        QFETCH(QString, expected);
        AppStateFixture fixture;
        fixture.defaults.setValue(AppSettings::backendBaseURLKey, entered);
        auto state = fixture.make();
        QCOMPARE(state->resolvedBackendAPIBaseURL().value_or(QString()), expected);
        // Cloud polls and main-node syncs stay off with the default settings.
        QVERIFY(!state->shouldAttemptRemotePoll(QStringLiteral("interval")));
        QVERIFY(!state->shouldAttemptRemotePoll(QStringLiteral("local-create")));
        QVERIFY(!state->shouldAttemptClientNodeSync(QStringLiteral("bootstrap")));
    }
};

QTEST_GUILESS_MAIN(AppStateTest)
#include "tst_appstate.moc"
