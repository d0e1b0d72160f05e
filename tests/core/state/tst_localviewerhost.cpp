#include "RawHttpClient.h"
#include "StateDoubles.h"
#include "TestSupport.h"
#include "core/board/TaskBoardStore.h"
#include "core/common/Json.h"
#include "core/common/UuidText.h"
#include "core/node/LocalTaskViewerServer.h"
#include "core/state/LocalViewerHost.h"
#include "core/state/TaskLogWriter.h"
#include "core/storage/LocalFileSystemService.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTcpServer>
#include <QtTest>

using namespace LocalViewer;

namespace {

const TimePoint kStart = TimePoint::fromUnixSeconds(1700000000);
const QString kToken = QStringLiteral("fedcba9876543210fedcba9876543210");
const QString kNextToken = QStringLiteral("00000000000000000000000000000001");
const QByteArray kAuth = "Authorization: Bearer fedcba9876543210fedcba9876543210\r\n";

QJsonValue bodyJson(const QByteArray &response)
{
    const QJsonDocument document = QJsonDocument::fromJson(RawHttpClient::body(response));
    return document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
}

// Waits for a future with the main thread's loop turning (the handlers hop
// to it); the fallback of T when it does not finish.
template<typename T> T await(QFuture<T> future)
{
    if (!TestSupport::waitForFuture(future))
        return T {};
    return future.result();
}

// One host over fake workspaces and real boards on the pinned clock, with
// stand-ins for the other concerns that record what they were asked.
struct HostBench final : TaskDelegation,
                         AccountAccess,
                         LocalViewerAccounts,
                         TaskBoardActions,
                         WorkspaceRegistration,
                         TaskCheckpoints,
                         HealthUsageSource
{
    // TaskDelegation
    void createTask(const TaskCreationRequest &request) override { created.append(request); }
    void requestDelegation(const QUuid &, const QUuid &, const QString &source) override
    {
        calls.append(QStringLiteral("delegate ") + source);
    }
    void refreshWorkerStats(const QUuid &) override { }
    void scheduleReadyTasksIfCapacity(const QUuid &) override { }
    void reconcileRunningAssignments(const QUuid &) override { }
    void takeUpInterruptedTasks() override { }
    void takeUpInterruptedTasks(const QUuid &) override { }

    // AccountAccess: the debug log and the visible workspaces
    void appendLog(const QString &line) override { logLines.append(line); }
    bool hasUsableCloudSession() const override { return false; }
    std::optional<QString> resolvedBackendAPIBaseURL() const override { return std::nullopt; }
    std::optional<QString> accessToken() const override { return std::nullopt; }
    const std::optional<BL_AuthContext> &authContext() const override { return noContext; }
    void applyRemoteAuthContext(const BL_AuthContext &) override { }
    QCoro::Task<> refreshAuthContextFromBackend() override { co_return; }
    const std::optional<QString> &currentUserEmail() const override { return noEmail; }
    const std::optional<QUuid> &currentUserID() const override { return noID; }
    const std::optional<QUuid> &selectedTeamID() const override { return noID; }
    QList<BL_Workspace> projectsForSelectedTeam() const override { return visible.value_or(projects()); }
    void ensureDefaultTeamAssignments() override { }
    void setTeamsAndUsersFromStore(bool) override { }

    // LocalViewerAccounts: nothing in the team store
    QList<OrganizationSummary> organizationSummaries() override { return {}; }
    QList<TeamSummary> teamSummaries(const std::optional<QUuid> &) override { return {}; }
    QList<MainNodeSummary> mainNodeSummaries(const std::optional<QUuid> &) override { return {}; }
    std::optional<AuthContextResponse> authContext(
        const std::optional<QString> &, const std::optional<QString> &) override
    {
        return std::nullopt;
    }
    std::optional<OrganizationSummary> createOrganization(const CreateOrganizationRequest &) override
    {
        return std::nullopt;
    }
    std::optional<TeamSummary> createTeam(const CreateTeamRequest &) override { return std::nullopt; }
    std::optional<BL_Invite> createInvite(const CreateInviteRequest &) override { return std::nullopt; }
    std::optional<AuthContextResponse> acceptInvite(const AcceptInviteRequest &) override { return std::nullopt; }

    // TaskBoardActions
    void moveTask(const QUuid &taskID, BL_TaskStatus status, const QUuid &) override
    {
        calls.append(QStringLiteral("move %1 %2").arg(UuidText::lower(taskID)).arg(int(status)));
    }
    void deleteTask(const QUuid &taskID, const QUuid &) override { calls.append("delete " + UuidText::lower(taskID)); }
    void cancelRunningTask(const QUuid &, const QUuid &, const QString &source) override
    {
        calls.append(QStringLiteral("cancel ") + source);
    }
    void clearDoneTasks(const QUuid &projectID) override { calls.append("clear " + UuidText::lower(projectID)); }
    void markWorkerDone(const QUuid &taskID, const QUuid &) override
    {
        calls.append("done " + UuidText::lower(taskID));
    }
    void closeTaskFromBoard(const QUuid &taskID, const QUuid &) override
    {
        calls.append("close " + UuidText::lower(taskID));
    }

    // WorkspaceRegistration
    Result<QString> managedWorkspaceRootDirectoryURL() const override { return managedRoot; }
    QCoro::Task<Result<void>> registerWorkspace(QString folder, BL_WorkspaceConfig config, QByteArray) override
    {
        if (registrationError)
            co_return *registrationError;
        const QUuid id = QUuid::createUuid();
        list(BL_Workspace {id, std::nullopt, config.name, folder, kStart, kStart});
        doubles.workspaces.insertTaskStore(id, std::make_shared<TaskBoardStore>(QList<BL_Task> {}, clock));
        co_return Result<void>();
    }

    // TaskCheckpoints
    TaskGitCheckpointService service() const override { return TaskGitCheckpointService(data, clock); }
    void finalizePendingIfNeeded(const QUuid &taskID, const QUuid &) override
    {
        calls.append(QStringLiteral("finalize ") + UuidText::lower(taskID));
    }
    void reconcilePending() override { }
    void captureBefore(const QUuid &, const QUuid &) override { }
    void captureAfter(const QUuid &, const QUuid &) override { }

    // HealthUsageSource
    QCoro::Task<> refreshHealth() override { co_return; }
    void prefetchIfNeeded() override { }
    QCoro::Task<ModelUsageAPIResponse> readModelUsage() override
    {
        ModelUsageAPIResponse response;
        response.checkedAt = kStart;
        response.errorMessage = QStringLiteral("read afresh");
        co_return response;
    }

    std::optional<BL_AuthContext> noContext;
    std::optional<QString> noEmail;
    std::optional<QUuid> noID;

    TestSupport::TemporaryHome home;
    TestSupport::PinnedClock clock {kStart};
    QString data = home.path() + QStringLiteral("/appdata");
    TaskLogWriter logs {data, clock};
    LocalFileSystemService fileSystem;
    StateDoubles doubles;
    std::optional<QList<BL_Workspace>> visible; // unset: every workspace
    ClientNodeSwitch &clientNode = doubles.clientNode;
    QList<bool> running; // every value the published field was set to
    QStringList &errors = doubles.errors;
    QStringList logLines;
    QList<TaskCreationRequest> created;
    QStringList calls;
    Result<QString> managedRoot = home.path() + QStringLiteral("/Workspaces");
    std::optional<Error> registrationError;
    QList<quint16> ports; // handed out by the port source, then random
    std::unique_ptr<LocalViewerHost> host;

    HostBench()
    {
        host = std::make_unique<LocalViewerHost>(logs, fileSystem, doubles.context(),
            LocalViewerHost::Concerns {*this, *this, *this, *this, *this, *this, *this});
        // Every value the published field takes, from the first.
        running.append(host->isRunning());
        QObject::connect(host.get(), &LocalViewerHost::runningChanged, [this] { running.append(host->isRunning()); });
        LocalViewerOptions options;
        options.tokenSource = [] { return kToken; };
        options.portSource = [this]() -> quint16 { return ports.isEmpty() ? 0 : ports.takeFirst(); };
        host->setOptions(options);
    }

    // A free port for the next start.
    void offerFreePort()
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::Any));
        ports.append(probe.serverPort());
    }

    const QList<BL_Workspace> &projects() const { return doubles.workspaces.projects(); }
    void list(const BL_Workspace &workspace)
    {
        doubles.workspaces.setProjects(projects() + QList<BL_Workspace> {workspace});
    }
    void select(const std::optional<QUuid> &projectID) { doubles.workspaces.setActiveProjectID(projectID); }

    QUuid addWorkspace(const QString &name, bool registered = true)
    {
        const QUuid id = QUuid::createUuid();
        if (registered)
            list(BL_Workspace {id, std::nullopt, name, home.path() + "/" + name, kStart, kStart});
        doubles.workspaces.insertTaskStore(id, std::make_shared<TaskBoardStore>(QList<BL_Task> {}, clock));
        return id;
    }

    QUuid addTask(const QUuid &projectID, BL_TaskStatus status, double age = 0, const QString &title = "Task")
    {
        BL_Task task;
        task.blID = QUuid::createUuid();
        task.projectID = projectID;
        task.status = status;
        task.inputData = Json::write(QJsonObject {{"title", title}});
        task.metadata = "{}";
        task.taskHistoryData = "[]";
        task.taskConversationData = "[]";
        task.createdAt = task.updatedAt = task.taskLastActivityDate = kStart.addSeconds(-age);
        doubles.workspaces.taskStore(projectID)->applyIncrementalUpdate(task, std::nullopt);
        return task.blID;
    }

    quint16 start()
    {
        offerFreePort();
        host->ensureStarted();
        return host->server() ? host->server()->boundPort().value_or(0) : 0;
    }

    QByteArray send(quint16 port, const QByteArray &request)
    {
        const RawHttpClient::Exchange exchange = await(RawHttpClient::exchangeAsync(port, {request}));
        return exchange.received;
    }
};

CreateTaskRequest webTask(const QString &description)
{
    CreateTaskRequest request;
    request.description = description;
    return request;
}

QString shareURLText(const HostBench &bench)
{
    const std::optional<QUrl> url = bench.host->shareURL();
    return url ? url->toString() : QStringLiteral("none");
}

} // namespace

class TestLocalViewerHost : public QObject
{
    Q_OBJECT

private slots:
    void startStopAndRegenerateByGeneration()
    {
        HostBench bench;
        QVERIFY(!bench.host->server());
        const quint16 port = bench.start();
        QVERIFY(port != 0);
        QVERIFY(bench.host->hasAttemptedStart());
        QCOMPARE(bench.running, QList<bool>({false, true}));
        LocalTaskViewerServer *first = bench.host->server();
        const qint64 firstGeneration = bench.host->generation();

        // A second request only confirms the running server.
        bench.host->ensureStarted();
        QCOMPARE(bench.host->server(), first);
        QCOMPARE(bench.host->generation(), firstGeneration);

        // A new token restarts on a new port; the old server's own stop
        // report (queued by its stop) lands late and is ignored.
        bench.host->setOptions([&] {
            LocalViewerOptions options;
            options.tokenSource = [] { return kNextToken; };
            options.portSource = [&bench]() -> quint16 { return bench.ports.isEmpty() ? 0 : bench.ports.takeFirst(); };
            return options;
        }());
        bench.offerFreePort();
        bench.host->regenerateToken();
        QCOMPARE(bench.host->server()->accessToken(), kNextToken);
        QVERIFY(bench.host->generation() > firstGeneration + 1);
        TestSupport::drainMainThread();
        bench.host->handleStopReport(firstGeneration);
        QVERIFY(bench.host->server());
        QCOMPARE(bench.running.last(), true);

        // The current generation's report ends the server.
        bench.host->handleStopReport(bench.host->generation());
        QVERIFY(!bench.host->server());
        QCOMPARE(bench.running.last(), false);

        // Stopped, a token is only remembered for the next start.
        bench.start();
        bench.host->stop();
        QVERIFY(!bench.host->hasAttemptedStart());
        QVERIFY(!bench.host->server());
        bench.host->regenerateToken();
        QVERIFY(!bench.host->server());
        QCOMPARE(bench.host->pendingToken(), std::optional<QString>(kNextToken));
        bench.start();
        QCOMPARE(bench.host->server()->accessToken(), kNextToken);
        QVERIFY(!bench.host->pendingToken());
        QVERIFY(bench.errors.isEmpty());
    }

    void twelveTakenPortsGiveTheMessage()
    {
        HostBench bench;
        QTcpServer blocker;
        QVERIFY(blocker.listen(QHostAddress::Any));
        for (int i = 0; i < 13; ++i)
            bench.ports.append(blocker.serverPort());
        bench.host->ensureStarted();
        QCOMPARE(bench.ports.size(), 1); // twelve attempts, no more
        QVERIFY(!bench.host->server());
        QCOMPARE(bench.running, QList<bool>({false}));
        QCOMPARE(bench.errors, QStringList {"Local viewer server failed to start on random high ports."});

        // Eleven taken, the twelfth free.
        bench.ports.clear();
        for (int i = 0; i < 11; ++i)
            bench.ports.append(blocker.serverPort());
        bench.offerFreePort();
        const quint16 free = bench.ports.last();
        bench.host->ensureStarted();
        QCOMPARE(bench.host->server()->boundPort(), std::optional<quint16>(free));
        QCOMPARE(bench.running.last(), true);
    }

    void shareURL_data()
    {
        QTest::addColumn<QString>("steps");
        QTest::addColumn<bool>("hasURL");
        QTest::newRow("never started") << "" << false;
        QTest::newRow("running") << "start" << true;
        QTest::newRow("stopped") << "start stop" << false;
        QTest::newRow("stopped by itself") << "start report" << false;
        QTest::newRow("an old generation's report") << "start regenerate oldReport" << true;
        QTest::newRow("token chosen while stopped") << "regenerate start" << true;
        QTest::newRow("no free port") << "blockedStart" << false;
    }

    void shareURL()
    {
        QFETCH(QString, steps);
        QFETCH(bool, hasURL);
        HostBench bench;
        QTcpServer blocker;
        QVERIFY(blocker.listen(QHostAddress::Any));
        qint64 old = -1;
        for (const QString &step : steps.split(u' ', Qt::SkipEmptyParts)) {
            if (step == "start") {
                bench.start();
            } else if (step == "stop") {
                bench.host->stop();
            } else if (step == "report") {
                bench.host->handleStopReport(bench.host->generation());
            } else if (step == "regenerate") {
                old = bench.host->generation();
                bench.offerFreePort();
                bench.host->regenerateToken();
            } else if (step == "oldReport") {
                bench.host->handleStopReport(old);
            } else if (step == "blockedStart") {
                for (int i = 0; i < 12; ++i)
                    bench.ports.append(blocker.serverPort());
                bench.host->ensureStarted();
            }
        }
        if (!hasURL) {
            QCOMPARE(shareURLText(bench), QStringLiteral("none"));
            return;
        }
        const quint16 port = *bench.host->server()->boundPort();
        QCOMPARE(shareURLText(bench), QStringLiteral("http://localhost:%1/?token=%2").arg(port).arg(kToken));
    }

    void summariesAndDetailsFromTheConcerns()
    {
        HostBench bench;
        const QUuid one = bench.addWorkspace("one");
        const QUuid two = bench.addWorkspace("two");
        const QUuid hidden = bench.addWorkspace("hidden");
        bench.visible = QList<BL_Workspace> {bench.projects()[0], bench.projects()[1]};
        bench.select(two);
        for (int i = 0; i < 25; ++i)
            bench.addTask(one, BL_TaskStatus::backlog, i, QStringLiteral("Task %1").arg(i));
        const QUuid newest = bench.addTask(two, BL_TaskStatus::completed, 0, "Newest");
        bench.addTask(two, BL_TaskStatus::failed, 10);
        bench.addTask(two, BL_TaskStatus::inProgress, 20);
        bench.addTask(hidden, BL_TaskStatus::queued);
        const quint16 port = bench.start();

        // The selected team's workspaces, counted per column.
        const auto workspaces
            = listFromJson<WorkspaceSummary>(bodyJson(bench.send(port, RawHttpClient::get("/api/workspaces", kAuth))));
        QVERIFY(workspaces);
        QCOMPARE(*workspaces, QList<WorkspaceSummary>({{one, "one", 25, 0, 0, 0, 0}, {two, "two", 0, 0, 1, 1, 1}}));

        // The newest twenty of the asked workspace, else the active one's.
        const auto list = listFromJson<TaskSummary>(
            bodyJson(bench.send(port, RawHttpClient::get("/api/tasks?project_id=" + UuidText::lower(one), kAuth))));
        QVERIFY(list);
        QCOMPARE(list->size(), 20);
        QCOMPARE(list->first().title, QStringLiteral("Task 0"));
        QCOMPARE(list->last().title, QStringLiteral("Task 19"));
        const auto active
            = listFromJson<TaskSummary>(bodyJson(bench.send(port, RawHttpClient::get("/api/tasks", kAuth))));
        QVERIFY(active);
        QCOMPARE(active->size(), 3);
        QCOMPARE(active->first().id, newest);
        bench.select(std::nullopt);
        QCOMPARE(RawHttpClient::body(bench.send(port, RawHttpClient::get("/api/tasks", kAuth))), QByteArray("[]"));

        // The detail carries the log tail of a registered workspace and asks
        // for the pending diff to be finished.
        QVERIFY(QDir().mkpath(QFileInfo(bench.logs.taskStdoutLogFilePath(two, newest)).path()));
        TestSupport::writeFile(bench.logs.taskStdoutLogFilePath(two, newest), "\n  build ok \n");
        const QString target
            = "/api/task-details?project_id=" + UuidText::lower(two) + "&task_id=" + UuidText::lower(newest);
        const auto detail = TaskDetailResponse::fromJson(bodyJson(bench.send(port, RawHttpClient::get(target, kAuth))));
        QVERIFY(detail);
        QCOMPARE(detail->stdoutLogTail, std::optional<QString>("build ok"));
        QCOMPARE(bench.calls, QStringList {"finalize " + UuidText::lower(newest)});

        // A board whose workspace is not registered has no log to read.
        const QUuid orphan = bench.addWorkspace("orphan", false);
        const QUuid orphanTask = bench.addTask(orphan, BL_TaskStatus::backlog);
        TestSupport::writeFile(bench.logs.taskStdoutLogFilePath(orphan, orphanTask), "never read\n");
        const auto unread = TaskDetailResponse::fromJson(bodyJson(bench.send(port,
            RawHttpClient::get(
                "/api/task-details?project_id=" + UuidText::lower(orphan) + "&task_id=" + UuidText::lower(orphanTask),
                kAuth))));
        QVERIFY(unread);
        QVERIFY(!unread->stdoutLogTail);

        // An unknown task is not found and finishes nothing.
        const QByteArray missing = bench.send(port,
            RawHttpClient::get("/api/task-details?project_id=" + UuidText::lower(two)
                    + "&task_id=" + UuidText::lower(QUuid::createUuid()),
                kAuth));
        QCOMPARE(RawHttpClient::status(missing), 404);
        QCOMPARE(bench.calls.size(), 2);
    }

    void taskTarget_data()
    {
        QTest::addColumn<QString>("asked"); // the request's workspace
        QTest::addColumn<QString>("active");
        QTest::addColumn<QString>("visible"); // the first visible workspace
        QTest::addColumn<QString>("expected"); // empty: refused
        QTest::newRow("the asked workspace") << "b"
                                             << "a"
                                             << "a"
                                             << "b";
        QTest::newRow("else the active one") << ""
                                             << "b"
                                             << "a"
                                             << "b";
        QTest::newRow("else the first visible") << ""
                                                << ""
                                                << "b"
                                                << "b";
        QTest::newRow("else the first registered") << ""
                                                   << ""
                                                   << "none"
                                                   << "a";
        QTest::newRow("a workspace without a board") << "unknown"
                                                     << "a"
                                                     << "a"
                                                     << "";
    }

    void taskTarget()
    {
        QFETCH(QString, asked);
        QFETCH(QString, active);
        QFETCH(QString, visible);
        QFETCH(QString, expected);
        HostBench bench;
        const QHash<QString, QUuid> ids {
            {"a", bench.addWorkspace("a")}, {"b", bench.addWorkspace("b")}, {"unknown", QUuid::createUuid()}};
        if (!active.isEmpty())
            bench.select(ids.value(active));
        bench.visible
            = visible == "none" ? QList<BL_Workspace> {} : QList<BL_Workspace> {bench.projects()[visible == "b"]};
        CreateTaskRequest request;
        if (!asked.isEmpty())
            request.projectID = ids.value(asked);
        request.description = QStringLiteral("Write the docs");
        QCOMPARE(bench.host->createTaskFromWeb(request), !expected.isEmpty());
        if (expected.isEmpty()) {
            QVERIFY(bench.created.isEmpty());
            return;
        }
        QCOMPARE(bench.created.size(), 1);
        QCOMPARE(bench.created.first().projectID, ids.value(expected));
    }

    void taskFromTheWebCarriesItsSubmitter()
    {
        HostBench bench;
        const QUuid id = bench.addWorkspace("a");
        const QString longText = QString(100, u'x');
        CreateTaskRequest request;
        request.projectID = id;
        request.description = QStringLiteral("  ") + longText + QStringLiteral("  ");
        request.status = BL_TaskStatus::backlog;
        request.submitterIP = QStringLiteral("10.0.0.7");
        request.submitterMAC = QStringLiteral("a4:b:0c:d:ee:0f");
        QVERIFY(bench.host->createTaskFromWeb(request));
        const TaskCreationRequest &made = bench.created.first();
        QCOMPARE(made.title, longText.left(80));
        QCOMPARE(made.description, std::optional<QString>(longText));
        QCOMPARE(made.acceptanceCriteria, longText);
        QCOMPARE(made.priority, QStringLiteral("medium"));
        QCOMPARE(made.sizeEstimate, QStringLiteral("M"));
        QCOMPARE(made.initialStatus, BL_TaskStatus::backlog);
        // A remote submitter without a name stays nameless.
        QCOMPARE(made.additionalMetadata,
            QJsonObject({{"source", "local_web"}, {"submitter_ip", "10.0.0.7"}, {"submitter_mac", "a4:b:0c:d:ee:0f"}}));

        // A local one is this machine's user; a blank description is refused.
        request.submitterIP = QStringLiteral("::1");
        request.submitterMAC.reset();
        QVERIFY(bench.host->createTaskFromWeb(request));
        QCOMPARE(bench.created.last().additionalMetadata.value("submitter_username").toString(),
            TaskCreation::currentSubmitterUsername());
        request.description = QStringLiteral(" \n ");
        QVERIFY(!bench.host->createTaskFromWeb(request));
        QCOMPARE(bench.created.size(), 2);
    }

    void taskOverTheWire()
    {
        HostBench bench;
        bench.addWorkspace("a");
        const quint16 port = bench.start();
        const QByteArray created = bench.send(port,
            RawHttpClient::post("/api/tasks", "{\"description\":\"Docs\",\"status\":\"backlog\"}",
                kAuth + "x-submitter-username: ana\r\n"));
        QCOMPARE(RawHttpClient::body(created), QByteArray("ok"));
        QCOMPARE(bench.created.size(), 1);
        QCOMPARE(
            bench.created.first().additionalMetadata.value("submitter_username").toString(), QStringLiteral("ana"));

        const QByteArray blank = bench.send(
            port, RawHttpClient::post("/api/tasks", "{\"description\":\" \",\"status\":\"queued\"}", kAuth));
        QCOMPARE(RawHttpClient::status(blank), 422);
        QCOMPARE(RawHttpClient::body(blank),
            QByteArray("Task could not be created. Check project_id and workspace selection."));
        const QByteArray unreadable = bench.send(port, RawHttpClient::post("/api/tasks", "[1]", kAuth));
        QCOMPARE(RawHttpClient::status(unreadable), 400);
        QCOMPARE(RawHttpClient::body(unreadable), QByteArray("Invalid payload for /api/tasks"));
        QCOMPARE(bench.created.size(), 1);
    }

    void workspaceFromTheWeb()
    {
        HostBench bench;
        const QString root = bench.home.path() + QStringLiteral("/Workspaces");
        auto create = [&](const QString &name) {
            std::optional<CreateWorkspaceResponse> response;
            bool done = false;
            auto run = [](LocalViewerHost *host, QString text, std::optional<CreateWorkspaceResponse> *out,
                           bool *finished) -> QCoro::Task<> {
                *out = co_await host->createWorkspaceFromWeb(CreateWorkspaceRequest {text});
                *finished = true;
            };
            run(bench.host.get(), name, &response, &done);
            if (!TestSupport::waitUntil([&] { return done; }))
                qFatal("the workspace creation did not end");
            return response;
        };

        const auto first = create(QStringLiteral("  My app!  "));
        QVERIFY(first);
        QCOMPARE(first->rootPath, root + QStringLiteral("/My-app"));
        QCOMPARE(first->workspace.id, bench.projects().last().id);
        QCOMPARE(first->workspace.name, QStringLiteral("My app!"));
        QVERIFY(QFile::exists(first->rootPath + QStringLiteral("/brimlock.json")));
        const auto second = create(QStringLiteral("My app!"));
        QCOMPARE(second->rootPath, root + QStringLiteral("/My-app-2"));
        QVERIFY(bench.errors.isEmpty());

        // Refused without a word: a client node, a blank or unusable name.
        bench.clientNode = true;
        QVERIFY(!create(QStringLiteral("Fine")));
        bench.clientNode = false;
        QVERIFY(!create(QStringLiteral("   ")));
        QVERIFY(!create(QStringLiteral("!!!")));
        QVERIFY(bench.errors.isEmpty());
        QCOMPARE(bench.projects().size(), 2);
    }

    void workspaceFailures_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("description"); // %1: the folder
        QTest::newRow("no managed folder") << "root"
                                           << "The data folder is gone.";
        QTest::newRow("folder not made") << "mkpath"
                                         << "The folder could not be created: %1";
        QTest::newRow("not registered") << "register"
                                        << "The workspace is known already.";
    }

    void workspaceFailures()
    {
        QFETCH(QString, failure);
        QFETCH(QString, description);
        HostBench bench;
        QString folder = bench.home.path() + QStringLiteral("/Workspaces/Docs");
        if (failure == "root")
            bench.managedRoot = Error::make(description);
        if (failure == "mkpath") {
            // The managed root is a plain file: nothing can be made inside.
            TestSupport::writeFile(bench.home.path() + QStringLiteral("/plain"), "x");
            bench.managedRoot = bench.home.path() + QStringLiteral("/plain");
            folder = bench.home.path() + QStringLiteral("/plain/Docs");
        }
        if (failure == "register")
            bench.registrationError = Error::make(description);
        const QString text = description.contains("%1") ? description.arg(folder) : description;

        const quint16 port = bench.start();
        const QByteArray answer
            = bench.send(port, RawHttpClient::post("/api/workspaces/create", "{\"name\":\"Docs\"}", kAuth));
        QCOMPARE(RawHttpClient::status(answer), 400);
        QCOMPARE(RawHttpClient::body(answer), QByteArray("Invalid payload"));
        QCOMPARE(bench.errors, QStringList {"Unable to create workspace: " + text});
        QCOMPARE(bench.logLines, QStringList {"Web workspace creation failed: " + text});
        QVERIFY(bench.projects().isEmpty());
    }

    void handlersReachTheConcerns()
    {
        HostBench bench;
        const QUuid project = bench.addWorkspace("a");
        const QUuid task = QUuid::createUuid();
        const std::shared_ptr<LocalViewerHandlers> handlers = bench.host->makeHandlers();
        LocalViewerHandlers &h = *handlers;
        QVERIFY(TestSupport::waitForFuture(h.moveTask(MoveTaskRequest {project, task, BL_TaskStatus::failed})));
        QVERIFY(TestSupport::waitForFuture(h.deleteTask(DeleteTaskRequest {project, task})));
        QVERIFY(TestSupport::waitForFuture(h.cancelTask(CancelTaskRequest {project, task, std::nullopt})));
        QVERIFY(TestSupport::waitForFuture(h.cancelTask(CancelTaskRequest {project, task, "board"})));
        QVERIFY(TestSupport::waitForFuture(h.clearDoneTasks(ClearDoneTasksRequest {project})));
        QVERIFY(TestSupport::waitForFuture(h.delegateTask(DelegateTaskRequest {project, task, std::nullopt})));
        const QString t = UuidText::lower(task);
        QCOMPARE(bench.calls,
            QStringList({"move " + t + " 4", "delete " + t, "cancel remote-client-cancel", "cancel board",
                "clear " + UuidText::lower(project), "delegate remote-client"}));
        QCOMPARE(await(h.fetchModelUsage()).errorMessage, std::optional<QString>("read afresh"));
    }

    void handlersAnswerTheFallbackOnceTheHostIsGone()
    {
        auto bench = std::make_unique<HostBench>();
        bench->addWorkspace("a");
        const std::shared_ptr<LocalViewerHandlers> handlers = bench->host->makeHandlers();
        LocalViewerHandlers &h = *handlers;
        // Asked while the host lives, it goes before the main thread gets to
        // them: they end without a value and the server answers its fallback.
        QFuture<QList<WorkspaceSummary>> pending = h.fetchWorkspaces();
        QFuture<bool> pendingCreate = h.createTask(webTask("Docs"));
        QFuture<ModelUsageAPIResponse> pendingUsage = h.fetchModelUsage();
        QFuture<void> pendingMove = h.moveTask(MoveTaskRequest {});
        bench->host.reset();
        QVERIFY(TestSupport::waitForFuture(pending));
        QVERIFY(TestSupport::waitForFuture(pendingCreate));
        QVERIFY(TestSupport::waitForFuture(pendingUsage));
        QVERIFY(TestSupport::waitForFuture(pendingMove));
        QCOMPARE(pending.resultCount() + pendingCreate.resultCount() + pendingUsage.resultCount(), 0);
        // Asked after it went.
        QVERIFY(await(h.fetchWorkspaces()).isEmpty());
        QCOMPARE(await(h.createTask(webTask("Docs"))), false);
        QCOMPARE(await(h.fetchModelUsage()).errorMessage, std::optional<QString>("AppState unavailable"));
        QVERIFY(!await(h.fetchTaskDetails(QUuid::createUuid(), QUuid::createUuid())));
        QVERIFY(await(h.fetchTasks(std::nullopt)).isEmpty());
        QVERIFY(!await(h.createWorkspace(CreateWorkspaceRequest {"Docs"})));
        QVERIFY(await(h.fetchOrganizations()).isEmpty());
        QVERIFY(TestSupport::waitForFuture(h.moveTask(MoveTaskRequest {})));
        QVERIFY(bench->created.isEmpty());
        QVERIFY(bench->calls.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestLocalViewerHost)
#include "tst_localviewerhost.moc"
