#include "../agenttools/AgentToolsFixture.h"
#include "../state/AppStateFixture.h"
#include "RawHttpClient.h"
#include "core/board/TaskBoardStore.h"
#include "core/common/Json.h"
#include "core/common/UuidText.h"
#include "core/model/BL_TaskGitDiff.h"
#include "core/state/WebBridge.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <QtTest>

using namespace LocalViewer;

namespace {

const QString kToken = QStringLiteral("fedcba9876543210fedcba9876543210");
const QByteArray kAuth = "Authorization: Bearer fedcba9876543210fedcba9876543210\r\n";

QJsonValue bodyJson(const RawHttpClient::Exchange &exchange)
{
    const QJsonDocument document = QJsonDocument::fromJson(RawHttpClient::body(exchange.received));
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

TaskCreationRequest backlogTask(const QUuid &projectID, const QString &title)
{
    TaskCreationRequest r;
    r.projectID = projectID;
    r.title = title;
    r.acceptanceCriteria = QStringLiteral("works");
    r.priority = QStringLiteral("medium");
    r.sizeEstimate = QStringLiteral("M");
    r.initialStatus = BL_TaskStatus::backlog;
    return r;
}

} // namespace

class TestWebBridge : public QObject
{
    Q_OBJECT

    AppStateFixture *m_fixture = nullptr;
    std::unique_ptr<AgentToolsFixture::CodexBarStandIn> m_codexbar;
    std::unique_ptr<AppState> m_state;
    QUuid m_project;
    quint16 m_port = 0;

    RawHttpClient::Exchange send(const QByteArray &request)
    {
        // The handlers run on this (the main) thread: keep its loop turning.
        QFuture<RawHttpClient::Exchange> exchange = RawHttpClient::exchangeAsync(m_port, {request});
        if (!TestSupport::waitUntil([&] { return exchange.isFinished(); }, 10000))
            return {};
        return exchange.result();
    }

    QUuid addTask(const QString &title)
    {
        const QList<QUuid> before = m_state->taskStore(m_project)->taskIDs();
        m_state->createTask(backlogTask(m_project, title));
        for (const QUuid &id : m_state->taskStore(m_project)->taskIDs()) {
            if (!before.contains(id))
                return id;
        }
        return {};
    }

private slots:
    void init()
    {
        qputenv("PATH", QByteArray(TESSARON_FIXTURES_DIR) + "/neigh:" + qgetenv("PATH"));
        m_fixture = new AppStateFixture;
        m_codexbar = std::make_unique<AgentToolsFixture::CodexBarStandIn>();
        m_fixture->configure = [](AppStateOptions &options) {
            // The usage read finds codexbar only in the temporary home.
            options.modelUsage.host = AgentToolsFixture::sandboxHost();
            options.modelUsage.timeout = std::chrono::seconds(10);
        };
        m_state = m_fixture->make();
        QVERIFY(AppStateFixture::run(m_state->bootstrap()));
        m_project = m_state->projects().first().id;
        LocalViewerOptions options;
        options.tokenSource = [] { return kToken; };
        options.hardwareAddressTimeoutMs = 1000;
        m_state->setLocalViewerOptions(options);
        m_state->ensureLocalTaskViewerServerStarted();
        QVERIFY(m_state->isLocalTaskViewerRunning());
        m_port = *m_state->localTaskViewerServer()->boundPort();
    }

    void cleanup()
    {
        m_state.reset();
        m_codexbar.reset();
        delete m_fixture;
    }

    void workspacesAndTasksOverTheWire()
    {
        const QUuid markup = addTask(QStringLiteral("<img src=x onerror=alert(1)> title"));
        const QUuid done = addTask(QStringLiteral("Done"));
        m_state->taskStore(m_project)->updateTask(done, [](BL_Task &task) {
            task.status = BL_TaskStatus::completed;
            task.outputData = QByteArray("{\"command\":\"x\",\"exitCode\":0,\"stdout\":"
                                         "\"see (https://example.com/a?token=abc&keep=1) then.\",\"stderr\":\"\"}");
        });
        const RawHttpClient::Exchange workspaces = send(RawHttpClient::get("/api/workspaces", kAuth));
        const auto list = listFromJson<WorkspaceSummary>(bodyJson(workspaces));
        QVERIFY(list);
        QCOMPARE(list->first().id, m_project);
        QCOMPARE(list->first().backlog, 1);
        QCOMPARE(list->first().completed, 1);

        const RawHttpClient::Exchange tasks
            = send(RawHttpClient::get("/api/tasks?project_id=" + UuidText::lower(m_project), kAuth));
        const auto summaries = listFromJson<TaskSummary>(bodyJson(tasks));
        QVERIFY(summaries);
        QCOMPARE(summaries->size(), 2);
        for (const TaskSummary &summary : *summaries) {
            if (summary.id == markup)
                QCOMPARE(summary.title, QStringLiteral("<img src=x onerror=alert(1)> title"));
            if (summary.id == done)
                QCOMPARE(summary.detectedURL, std::optional<QString>("https://example.com/a?keep=1"));
        }
    }

    void listKeepsTheNewestTwenty()
    {
        for (int i = 0; i < 25; ++i)
            addTask(QStringLiteral("Task %1").arg(i));
        const auto summaries = listFromJson<TaskSummary>(
            bodyJson(send(RawHttpClient::get("/api/bootstrap", kAuth))).toObject().value("tasks"));
        QVERIFY(summaries);
        QCOMPARE(summaries->size(), 20);
        QVERIFY(summaries->first().updatedAt >= summaries->last().updatedAt);
        // A workspace without a board has no tasks, whatever the active one holds.
        const auto none
            = send(RawHttpClient::get("/api/tasks?project_id=" + UuidText::lower(QUuid::createUuid()), kAuth));
        QCOMPARE(RawHttpClient::body(none.received), QByteArray("[]"));
    }

    void detailCarriesTailAndOnlyTheServicesPatch()
    {
        const QUuid id = addTask(QStringLiteral("Diff"));
        const QString logPath = m_state->taskLogWriter().taskStdoutLogFilePath(m_project, id);
        QDir().mkpath(QFileInfo(logPath).path());
        QFile log(logPath);
        QVERIFY(log.open(QIODevice::WriteOnly));
        log.write("\n  build ok \n");
        log.close();
        // A patch outside the task logs is never read, even when named.
        const QString outside = m_fixture->home.path() + QStringLiteral("/secret.patch");
        QFile secret(outside);
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write("secret");
        secret.close();
        BL_TaskGitDiffArtifact artifact;
        artifact.state = BL_TaskGitDiffState::ready;
        artifact.diffFilePath = outside;
        artifact.summary = BL_TaskGitDiffSummary {};
        m_state->taskStore(m_project)->updateTask(
            id, [&](BL_Task &task) { task.metadata = BL_TaskGitDiffArtifact::encode(artifact, task.metadata); });
        const QString target
            = "/api/task-details?project_id=" + UuidText::lower(m_project) + "&task_id=" + UuidText::lower(id);
        auto detail = TaskDetailResponse::fromJson(bodyJson(send(RawHttpClient::get(target, kAuth))));
        QVERIFY(detail);
        QCOMPARE(detail->stdoutLogTail, std::optional<QString>("build ok"));
        QCOMPARE(detail->gitDiffState, std::optional<QString>("ready"));
        QVERIFY(!detail->gitDiffPatch);
        QVERIFY(detail->gitDiffSummaryJSON);

        // The service's own patch path is read.
        const QString own = m_state->taskGitCheckpointService().patchFilePath(m_project, id);
        QFile patch(own);
        QVERIFY(patch.open(QIODevice::WriteOnly));
        patch.write("diff --git a/x b/x\n");
        patch.close();
        artifact.diffFilePath = own;
        m_state->taskStore(m_project)->updateTask(
            id, [&](BL_Task &task) { task.metadata = BL_TaskGitDiffArtifact::encode(artifact, task.metadata); });
        detail = TaskDetailResponse::fromJson(bodyJson(send(RawHttpClient::get(target, kAuth))));
        QCOMPARE(detail->gitDiffPatch, std::optional<QString>("diff --git a/x b/x\n"));

        // The summary list folds the tail into the conversation instead.
        const auto summaries = listFromJson<TaskSummary>(bodyJson(send(RawHttpClient::get("/api/tasks", kAuth))));
        QVERIFY(summaries);
        QCOMPARE(
            RawHttpClient::status(send(RawHttpClient::get("/api/task-details?project_id=" + UuidText::lower(m_project)
                                               + "&task_id=" + UuidText::lower(QUuid::createUuid()),
                                           kAuth))
                                      .received),
            404);
    }

    void createAndMoveFromTheWeb()
    {
        const QByteArray body = "{\"description\":\"  Write the docs  \",\"status\":\"backlog\"}";
        const auto created = send(RawHttpClient::post("/api/tasks", body, kAuth + "x-submitter-username: ana\r\n"));
        QCOMPARE(RawHttpClient::body(created.received), QByteArray("ok"));
        const QList<BL_Task> tasks = m_state->taskStore(m_project)->taskByID().values();
        QCOMPARE(tasks.size(), 1);
        const BL_Task task = tasks.first();
        QCOMPARE(WebBridge::extractTitle(task), QStringLiteral("Write the docs"));
        const QJsonObject metadata = *Json::parseObject(task.metadata);
        QCOMPARE(metadata.value("source").toString(), QStringLiteral("local_web"));
        QCOMPARE(metadata.value("submitter_ip").toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(metadata.value("submitter_username").toString(), QStringLiteral("ana"));
        QVERIFY(!metadata.contains("submitter_mac")); // the stand-in knows no 127.0.0.1

        const QByteArray move = "{\"projectID\":\"" + UuidText::lower(m_project).toUtf8() + "\",\"taskID\":\""
            + UuidText::lower(task.blID).toUtf8() + "\",\"status\":\"failed\"}";
        QCOMPARE(RawHttpClient::body(send(RawHttpClient::post("/api/move", move, kAuth)).received), QByteArray("ok"));
        QCOMPARE(m_state->taskStore(m_project)->task(task.blID)->status, BL_TaskStatus::failed);

        const auto refused
            = send(RawHttpClient::post("/api/tasks", "{\"description\":\"   \",\"status\":\"queued\"}", kAuth));
        QCOMPARE(RawHttpClient::status(refused.received), 422);
    }

    void hardwareAddressLookup_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("expected");
        QTest::newRow("found, octets as printed") << "10.0.0.7"
                                                  << "a4:b:0c:d:ee:0f";
        QTest::newRow("no address") << "10.0.0.8" << QString();
        QTest::newRow("failing command") << "10.0.0.1" << QString();
        QTest::newRow("hanging command") << "10.0.0.9" << QString();
    }

    void hardwareAddressLookup()
    {
        QFETCH(QString, ip);
        QFETCH(QString, expected);
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(AppState::resolveMACAddress(ip, 1000).value_or(QString()), expected);
        QVERIFY(timer.elapsed() < 15000); // a hanging command is stopped at the limit, not after its 30 s
    }

    void lifecycle()
    {
        // Started once; a second start only sets the flags.
        LocalTaskViewerServer *first = m_state->localTaskViewerServer();
        m_state->ensureLocalTaskViewerServerStarted();
        QCOMPARE(m_state->localTaskViewerServer(), first);
        QCOMPARE(m_state->localTaskViewerShareURL()->toString(),
            QStringLiteral("http://localhost:%1/?token=%2").arg(m_port).arg(kToken));

        // A new token restarts on a new port; the old server's late stop
        // report does not touch the new one.
        const qint64 oldGeneration = m_state->localTaskViewerServerGeneration();
        LocalViewerOptions options;
        options.tokenSource = [] { return QStringLiteral("00000000000000000000000000000001"); };
        m_state->setLocalViewerOptions(options);
        m_state->regenerateLocalTaskViewerToken();
        QVERIFY(m_state->isLocalTaskViewerRunning());
        QVERIFY(m_state->localTaskViewerServer()->accessToken().endsWith('1'));
        m_state->handleLocalTaskViewerStopReport(oldGeneration);
        QVERIFY(m_state->isLocalTaskViewerRunning());
        QVERIFY(m_state->localTaskViewerServer());

        // Stop, and a token chosen while stopped is the next start's.
        m_state->stopLocalTaskViewerServer();
        QVERIFY(!m_state->localTaskViewerShareURL());
        QVERIFY(!m_state->hasAttemptedLocalServerStart());
        m_state->regenerateLocalTaskViewerToken();
        QVERIFY(!m_state->localTaskViewerServer());
        m_state->ensureLocalTaskViewerServerStarted();
        QCOMPARE(m_state->localTaskViewerServer()->accessToken(), QStringLiteral("00000000000000000000000000000001"));
        QVERIFY(!m_state->pendingLocalTaskViewerToken());

        // Twelve taken ports: the message, no server.
        m_state->stopLocalTaskViewerServer();
        QTcpServer blocker;
        QVERIFY(blocker.listen(QHostAddress::Any));
        int tries = 0;
        options.portSource = [&] {
            ++tries;
            return blocker.serverPort();
        };
        m_state->setLocalViewerOptions(options);
        m_state->ensureLocalTaskViewerServerStarted();
        QCOMPARE(tries, 12);
        QVERIFY(!m_state->localTaskViewerServer());
        QVERIFY(!m_state->isLocalTaskViewerRunning());
        QCOMPARE(m_state->lastErrorMessage(),
            std::optional<QString>("Local viewer server failed to start on random high ports."));

        // Eleven taken, the twelfth free.
        tries = 0;
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::Any));
        const quint16 freePort = probe.serverPort();
        probe.close();
        options.portSource = [&, freePort] { return ++tries < 12 ? blocker.serverPort() : freePort; };
        m_state->setLocalViewerOptions(options);
        m_state->ensureLocalTaskViewerServerStarted();
        QVERIFY(m_state->isLocalTaskViewerRunning());
        QCOMPARE(*m_state->localTaskViewerServer()->boundPort(), freePort);
    }

    void accountsOverTheWire()
    {
        QVERIFY(m_state->isUserTeamLogicEnabled());
        const auto organization = OrganizationSummary::fromJson(
            bodyJson(send(RawHttpClient::post("/api/organizations", "{\"name\":\"  Acme  \"}", kAuth))));
        QVERIFY(organization);
        QCOMPARE(organization->name, QStringLiteral("Acme"));
        QCOMPARE(organization->teamCount, 0);
        const QString org = UuidText::lower(organization->id);
        const auto nodes
            = listFromJson<MainNodeSummary>(bodyJson(send(RawHttpClient::get("/api/main-nodes?org_id=" + org, kAuth))));
        QVERIFY(nodes);
        QCOMPARE(nodes->size(), 1);
        QCOMPARE(nodes->first().name, QStringLiteral("Primary Node"));
        QCOMPARE(RawHttpClient::body(
                     send(RawHttpClient::get("/api/main-nodes?org_id=" + UuidText::lower(QUuid::createUuid()), kAuth))
                         .received),
            QByteArray("[]"));

        // Reading a context never creates a user.
        const int users = m_state->teamStore().allUsers().size();
        const auto missing = send(RawHttpClient::get("/api/auth-context?name=Newcomer&email=new%40example.com", kAuth));
        QCOMPARE(RawHttpClient::status(missing.received), 404);
        QCOMPARE(RawHttpClient::body(missing.received), QByteArray("User/auth context not found"));
        QCOMPARE(m_state->teamStore().allUsers().size(), users);

        // Invites: the default week, a lifetime kept within a hundred years.
        const auto team = TeamSummary::fromJson(bodyJson(send(RawHttpClient::post(
            "/api/teams", "{\"organizationID\":\"" + org.toUtf8() + "\",\"name\":\"Core\"}", kAuth))));
        QVERIFY(team);
        const QByteArray inviteBody = "{\"organizationID\":\"" + org.toUtf8() + "\",\"teamID\":\""
            + UuidText::lower(team->id).toUtf8() + "\",\"role\":\"member\",\"email\":\"Ana@Example.com\"}";
        const QJsonObject invite = bodyJson(send(RawHttpClient::post("/api/invites", inviteBody, kAuth))).toObject();
        QCOMPARE(invite.value("expiresAt").toDouble() - invite.value("createdAt").toDouble(), 604800.0);
        QCOMPARE(invite.value("email").toString(), QStringLiteral("ana@example.com"));
        QCOMPARE(invite.value("token").toString().size(), 32);
        const QByteArray hugeBody
            = "{\"organizationID\":\"" + org.toUtf8() + "\",\"role\":\"viewer\",\"expiresInSeconds\":1e300}";
        const QJsonObject huge = bodyJson(send(RawHttpClient::post("/api/invites", hugeBody, kAuth))).toObject();
        QVERIFY(huge.value("expiresAt").toDouble() - huge.value("createdAt").toDouble() <= 100.0 * 365.25 * 86400 + 1);

        // A wrong token is refused, yet the user stays; the right one answers
        // that user's context.
        const auto refused = send(RawHttpClient::post(
            "/api/invites/accept", "{\"token\":\"nope\",\"name\":\"Ana\",\"email\":\"ana@example.com\"}", kAuth));
        QCOMPARE(RawHttpClient::status(refused.received), 400);
        QVERIFY(m_state->teamStore().findUser(QStringLiteral("ana@example.com"), std::nullopt));
        const QByteArray accept = "{\"token\":\"" + invite.value("token").toString().toUtf8()
            + "\",\"name\":\"Ana\",\"email\":\"ana@example.com\"}";
        const auto context
            = AuthContextResponse::fromJson(bodyJson(send(RawHttpClient::post("/api/invites/accept", accept, kAuth))));
        QVERIFY(context);
        QCOMPARE(context->user.email, std::optional<QString>("ana@example.com"));
        QCOMPARE(context->organizations.size(), 1);
        QCOMPARE(context->teams.size(), 1);
        QCOMPARE(context->mainNodes.size(), 1);
        const auto found = send(RawHttpClient::get("/api/auth-context?email=ANA%40example.com", kAuth));
        QCOMPARE(RawHttpClient::status(found.received), 200);
    }

    void modelUsageRunsTheUsageReadAndKeepsIt()
    {
        // Not installed yet: the reader's own message, still a 200 answer.
        const RawHttpClient::Exchange missing = send(RawHttpClient::get("/api/model-usage", kAuth));
        QCOMPARE(RawHttpClient::status(missing.received), 200);
        auto response = ModelUsageAPIResponse::fromJson(bodyJson(missing));
        QVERIFY(response);
        QVERIFY(!response->snapshots);
        QCOMPARE(response->errorMessage, std::optional<QString>(CodexBarUsageRunner::notInstalledMessage()));
        QCOMPARE(m_state->prefetchedModelErrorMessage(), response->errorMessage);

        AgentToolsFixture::CodexBarStandIn::installInToolHome();
        m_codexbar->setReply(AgentToolsFixture::j("{'stdout_json':{'usage':{'currentSession':{'usedPercent':40}}}}"));
        const RawHttpClient::Exchange read = send(RawHttpClient::get("/api/model-usage", kAuth));
        response = ModelUsageAPIResponse::fromJson(bodyJson(read));
        QVERIFY(response);
        QVERIFY(!response->errorMessage);
        QVERIFY(response->snapshots);
        QCOMPARE(response->snapshots->size(), 1);
        QCOMPARE(response->snapshots->first().provider, QStringLiteral("codex"));
        QCOMPARE(response->snapshots->first().currentSessionRemainingPercent, 60.0);
        QCOMPARE(m_state->prefetchedModelUsage(), response->snapshots);
        QVERIFY(!m_state->prefetchedModelErrorMessage());
        QCOMPARE(m_codexbar->invocations().size(), 1);
    }

    void handlersAnswerFallbacksOnceTheStateIsGone()
    {
        const std::shared_ptr<LocalViewerHandlers> handlers = m_state->makeLocalViewerHandlers();
        m_state.reset();
        QVERIFY(handlers->fetchWorkspaces().result().isEmpty());
        QCOMPARE(handlers->createTask(CreateTaskRequest {}).result(), false);
        QVERIFY(!handlers->fetchTaskDetails(QUuid::createUuid(), QUuid::createUuid()).result());
        QCOMPARE(handlers->fetchModelUsage().result().errorMessage, std::optional<QString>("AppState unavailable"));
    }
};

QTEST_GUILESS_MAIN(TestWebBridge)
#include "tst_webbridge.moc"
