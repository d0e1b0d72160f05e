/*
 * Exercises WorkspaceRegistry against real services on a temporary home: a settings file, bookmark
 * and team stores, a task database, the local file system and a six-agent worker pool, with
 * FakeState standing in for the rest of the application state. FakeState reads the workspace
 * directory that the registry writes and logs each call into other concerns by name, which the
 * tests search. Fixture::make wires those services and a state context into a registry, and
 * Fixture::run drives one of its coroutines to the end on the main loop. WatcherWritesHeld can
 * hold a watcher thread's task writes to stage races between a file watcher and the card's own
 * writes.
 */
#include "StateDoubles.h"
#include "TestSupport.h"
#include "core/agents/WorkerPool.h"
#include "core/board/TaskBoardStore.h"
#include "core/common/UuidText.h"
#include "core/model/BLEventBus.h"
#include "core/platform/FolderBookmark.h"
#include "core/platform/SettingsStore.h"
#include "core/state/TaskWriteQueue.h"
#include "core/state/WorkspaceRegistry.h"
#include "core/storage/DatabaseServiceProtocol.h"
#include "core/storage/LocalFileSystemService.h"
#include "core/storage/ProjectWatcher.h"
#include "core/storage/RetryingTaskDatabase.h"
#include "core/storage/TaskDatabase.h"
#include "core/storage/TeamProjectStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTest>
#include <QThread>
#include <atomic>

using namespace TestSupport;

namespace {

// Six agents with fresh ids and numbered names, all dated at the given time, to fill the worker
// pool.
QList<BL_Agent> sixAgents(TimePoint now)
{
    QList<BL_Agent> agents;
    for (int i = 0; i < 6; ++i)
        agents.append(BL_Agent {QUuid::createUuid(), QStringLiteral("Agent-%1").arg(i), QStringLiteral("model"),
            {QStringLiteral("implementation")}, true, now, now});
    return agents;
}

// A minimal task file as a watcher reads it: lowercase id, backlog status, the title under
// input_data and fixed whole-second creation and update times.
QByteArray taskFile(const QUuid &id, const QString &title)
{
    QJsonObject root;
    root.insert(QStringLiteral("id"), UuidText::lower(id));
    root.insert(QStringLiteral("status"), QStringLiteral("backlog"));
    root.insert(QStringLiteral("input_data"), QJsonObject {{QStringLiteral("title"), title}});
    root.insert(QStringLiteral("created_at"), 1700000000);
    root.insert(QStringLiteral("updated_at"), 1700000100);
    return QJsonDocument(root).toJson();
}

// A task store whose task writes from other threads than the main one (a
// watcher's) wait, while held, until they are let go.
struct WatcherWritesHeld final : DatabaseServiceProtocol
{
    explicit WatcherWritesHeld(DatabaseServiceProtocol &store) : store(store) { }
    QFuture<Result<void>> migrate() override { return store.migrate(); }
    QFuture<Result<void>> upsertProject(const BL_Workspace &workspace) override
    {
        return store.upsertProject(workspace);
    }
    QFuture<Result<std::optional<BL_Task>>> fetchTask(const QUuid &id) override { return store.fetchTask(id); }
    QFuture<Result<QList<BL_Task>>> fetchTasks(const QUuid &projectID) override { return store.fetchTasks(projectID); }
    // Only task upserts can be held; every other call goes straight through to the wrapped store.
    QFuture<Result<void>> upsertTask(const BL_Task &task) override
    {
        // Main-thread writes never wait, so the board's own persistence is not blocked. The wait
        // gives up after 60 s and its result is ignored, so a missing release delays the write but
        // does not drop it.
        if (held && QThread::currentThread() != qApp->thread())
            (void)letGo.tryAcquire(1, 60000);
        return store.upsertTask(task);
    }
    QFuture<Result<void>> deleteTask(const QUuid &id) override { return store.deleteTask(id); }

    DatabaseServiceProtocol &store;
    // Atomic because the test sets it on the main thread while a watcher thread reads it.
    std::atomic<bool> held = false;
    // Starts with no permits, so each release lets exactly one held write go on.
    QSemaphore letGo;
};

QStringList names(const QList<BL_Workspace> &workspaces)
{
    QStringList list;
    for (const BL_Workspace &workspace : workspaces)
        list.append(workspace.name);
    return list;
}

// What the application state would hold: a real workspace directory the
// registry changes, and a log of the calls into other concerns.
struct FakeState final : AccountAccess, TaskDelegation, TaskCheckpoints, HealthUsageSource
{
    FakeState()
    {
        // The shared pool size starts at 4; addWorkspace's test expects that count for every new
        // workspace, including one whose config names 9.
        doubles.workspaces.setSharedWorkerPoolSize(4);
        // Forgetting a workspace is logged under the name the removal test looks for.
        QObject::connect(&doubles.workspaces, &WorkspaceDirectory::projectForgotten,
            [this] { calls.append(QStringLiteral("forgetWorkspaceState")); });
    }

    const QList<BL_Workspace> &projects() const { return doubles.workspaces.projects(); }
    TaskBoardStore *board(const QUuid &id) const { return doubles.workspaces.taskStore(id); }
    const QHash<QUuid, qint64> &agentCounts() const { return doubles.workspaces.agentCountByProjectID(); }
    qint64 sharedWorkerPoolSize() const { return doubles.workspaces.sharedWorkerPoolSize(); }
    const std::optional<QUuid> &activeProjectID() const { return doubles.workspaces.activeProjectID(); }

    // Declared before errors and clientNode, which are initialized as references into it.
    StateDoubles doubles;
    QStringList &errors = doubles.errors;
    QStringList calls;
    ClientNodeSwitch &clientNode = doubles.clientNode;

    // AccountAccess
    void appendLog(const QString &) override { }
    // No cloud session, base URL or token, so the registry never needs a backend.
    bool hasUsableCloudSession() const override { return false; }
    std::optional<QString> resolvedBackendAPIBaseURL() const override { return std::nullopt; }
    std::optional<QString> accessToken() const override { return std::nullopt; }
    const std::optional<BL_AuthContext> &authContext() const override { return noContext; }
    void applyRemoteAuthContext(const BL_AuthContext &) override { }
    QCoro::Task<> refreshAuthContextFromBackend() override { co_return; }
    const std::optional<QString> &currentUserEmail() const override { return noEmail; }
    const std::optional<QUuid> &currentUserID() const override { return noID; }
    const std::optional<QUuid> &selectedTeamID() const override { return noID; }
    // The selected team's projects are simply every workspace in the directory.
    QList<BL_Workspace> projectsForSelectedTeam() const override { return projects(); }
    void ensureDefaultTeamAssignments() override { }
    void setTeamsAndUsersFromStore(bool) override { calls.append(QStringLiteral("setTeamsAndUsersFromStore")); }

    // TaskDelegation
    void createTask(const TaskCreationRequest &) override { }
    void requestDelegation(const QUuid &, const QUuid &, const QString &) override { }
    void refreshWorkerStats(const QUuid &) override { }
    // Only calls that append a name leave a trace. Most tests check only that a name is present;
    // one counts reconcileRunningAssignments to tell one reload from the next.
    void scheduleReadyTasksIfCapacity(const QUuid &) override { calls.append(QStringLiteral("scheduleReadyTasks")); }
    void reconcileRunningAssignments(const QUuid &) override
    {
        calls.append(QStringLiteral("reconcileRunningAssignments"));
    }
    void takeUpInterruptedTasks() override { calls.append(QStringLiteral("takeUpInterruptedTasks")); }
    void takeUpInterruptedTasks(const QUuid &) override { calls.append(QStringLiteral("takeUpInterruptedTasksOf")); }
    bool agentRunGoesOn(const QUuid &, const QUuid &) const override { return false; }

    // TaskCheckpoints
    TaskGitCheckpointService service() const override { return TaskGitCheckpointService(dataDirectory, clock); }
    void finalizePendingIfNeeded(const QUuid &, const QUuid &) override { }
    void reconcilePending() override { calls.append(QStringLiteral("reconcileCheckpoints")); }
    void captureBefore(const QUuid &, const QUuid &) override { }
    // Runs the continuation at once, so anything waiting on a start checkpoint goes on without one
    // being made.
    void whenStartCheckpointIn(const QUuid &, const QUuid &, bool, std::function<void()> done) override { done(); }
    void captureAfter(const QUuid &, const QUuid &) override { }

    // HealthUsageSource
    QCoro::Task<> refreshHealth() override { co_return; }
    void prefetchIfNeeded() override { calls.append(QStringLiteral("prefetch")); }
    QCoro::Task<ModelUsageAPIResponse> readModelUsage() override { co_return ModelUsageAPIResponse {}; }

    // These are returned by reference from the accessors above, so they live as members and stay
    // empty.
    std::optional<BL_AuthContext> noContext;
    std::optional<QString> noEmail;
    std::optional<QUuid> noID;
    PinnedClock clock;
    // Set by Fixture; service() builds a fresh checkpoint service from it and the clock on each
    // call.
    QString dataDirectory;
};

// The real services on a temporary home: a settings file, the bookmark and
// team stores, a SQLite task database and a pinned clock. The stores and the
// database outlive every registry made, as they outlive the state's.
struct Fixture
{
    // home comes first: every path below lies under it, and members are built in declaration
    // order.
    TemporaryHome home;
    QString dataDirectory = home.path() + QStringLiteral("/appdata");
    PinnedClock clock;
    BLEventBus eventBus;
    FileSettingsStore settings {home.path() + QStringLiteral("/settings.json")};
    // Bookmarks are kept through the settings file and placed under the data directory.
    ProjectBookmarkStore bookmarks {settings, dataDirectory, clock};
    TeamProjectStore teams {dataDirectory, clock};
    WorkerPool pool {sixAgents(clock.now())};
    LocalFileSystemService fileSystem;
    // The database outlives every registry made from it; tests that read or write tasks call
    // migrate first.
    std::unique_ptr<DatabaseServiceProtocol> database = TaskDatabase::makeDatabaseService(dataDirectory);
    FakeState state;

    Fixture() { state.dataDirectory = dataDirectory; }
    // Runs what is still queued on the main loop before the members go, such as the row write the
    // reload test queues, which captures the fixture by reference.
    ~Fixture() { drainMainThread(); }

    // The usual registry: the real database and the directory-backed context from the doubles.
    std::unique_ptr<WorkspaceRegistry> make() { return make(*database, state.doubles.context()); }
    std::unique_ptr<WorkspaceRegistry> make(DatabaseServiceProtocol &store, StateContext context)
    {
        // state fills four slots at once, one for each interface FakeState implements.
        return std::make_unique<WorkspaceRegistry>(
            WorkspaceRegistry::Services {
                clock, eventBus, store, bookmarks, teams, pool, fileSystem, dataDirectory, state, state, state, state},
            context);
    }

    // A folder under the temporary home that is a git repository.
    QString makeRepository(const QString &name)
    {
        const QString path = home.path() + u'/' + name;
        QDir().mkpath(path);
        // A quiet git init, so the folder is a repository that import can take.
        git(path, {QStringLiteral("init"), QStringLiteral("-q")});
        return path;
    }

    static bool run(QCoro::Task<> task, int timeoutMs = 20000)
    {
        bool done = false;
        // The wrapper sets the flag only after the inner task has finished, and running owns that
        // coroutine, so it must stay alive for the whole wait; the result is whatever waitUntil
        // reports within timeoutMs.
        auto wrapper = [](QCoro::Task<> inner, bool *finished) -> QCoro::Task<> {
            co_await std::move(inner);
            *finished = true;
        };
        auto running = wrapper(std::move(task), &done);
        return waitUntil([&] { return done; }, timeoutMs);
    }

    // Migrates the schema and returns whether waitForFuture saw the future through.
    bool migrate() { return waitForFuture(database->migrate()); }
};

} // namespace

class WorkspaceRegistryTest final : public QObject
{
    Q_OBJECT

private slots:
    // A new workspace and an existing repository both end registered: stored,
    // remembered, shown, watched and selected.
    void addWorkspace_data()
    {
        QTest::addColumn<bool>("initialize");
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("expectedName");
        QTest::newRow("initialize a new folder") << true << QString() << QStringLiteral("fresh");
        QTest::newRow("import a plain repository") << false << QString() << QStringLiteral("fresh");
        QTest::newRow("import a repository with a config")
            << false << QStringLiteral(R"({"name":"Named Repo","agent_count":9})") << QStringLiteral("Named Repo");
    }
    void addWorkspace()
    {
        QFETCH(bool, initialize);
        QFETCH(QString, config);
        QFETCH(QString, expectedName);
        Fixture fixture;
        QVERIFY(fixture.migrate());
        QString folder = fixture.home.path() + QStringLiteral("/fresh");
        // Initialize gets a path that does not exist yet; import gets a git repository at the same
        // path.
        if (!initialize)
            folder = fixture.makeRepository(QStringLiteral("fresh"));
        if (!config.isEmpty())
            writeFile(folder + QStringLiteral("/brimlock.json"), config.toUtf8());
        auto registry = fixture.make();

        // run only reports that the coroutine finished; a failure would show up in state.errors,
        // which is checked next.
        QVERIFY(Fixture::run(registry->addWorkspace(folder,
            initialize ? WorkspaceRegistry::NewWorkspaceKind::initialize
                       : WorkspaceRegistry::NewWorkspaceKind::import)));

        FakeState &state = fixture.state;
        QCOMPARE(state.errors, QStringList());
        QCOMPARE(names(state.projects()), QStringList {expectedName});
        const BL_Workspace workspace = state.projects().first();
        // The stored root is the canonical, cleaned form of the folder path.
        QCOMPARE(workspace.rootPath, QDir::cleanPath(QFileInfo(folder).canonicalFilePath()));
        QCOMPARE(state.activeProjectID(), std::optional<QUuid>(workspace.id));
        QVERIFY(state.board(workspace.id));
        // The count is 4 in every row, including the one whose config names 9.
        QCOMPARE(state.agentCounts().value(workspace.id), 4);
        QVERIFY(registry->hasWatcher(workspace.id));
        QCOMPARE(fixture.bookmarks.importedProjectID(workspace.rootPath), std::optional<QUuid>(workspace.id));
        // Initializing writes the workspace file; importing a plain repository adds none and keeps
        // an existing one.
        QCOMPARE(QFileInfo::exists(folder + QStringLiteral("/brimlock.json")), initialize || !config.isEmpty());
        QVERIFY(state.calls.contains(QStringLiteral("setTeamsAndUsersFromStore")));
        QVERIFY(state.calls.contains(QStringLiteral("scheduleReadyTasks")));
    }

    // The same folder twice is one workspace: it keeps its id, its record and
    // its place, and nothing is reported.
    void samePathTwiceKeepsOneWorkspace()
    {
        Fixture fixture;
        QVERIFY(fixture.migrate());
        const QString folder = fixture.makeRepository(QStringLiteral("repo"));
        auto registry = fixture.make();
        QVERIFY(Fixture::run(registry->addWorkspace(folder, WorkspaceRegistry::NewWorkspaceKind::import)));
        const QUuid first = fixture.state.projects().first().id;
        // The same folder again, once the first add has fully finished.
        QVERIFY(Fixture::run(registry->addWorkspace(folder, WorkspaceRegistry::NewWorkspaceKind::import)));

        QCOMPARE(fixture.state.projects().size(), 1);
        QCOMPARE(fixture.state.projects().first().id, first);
        // One bookmark record, not a second one for the repeated path.
        QCOMPARE(fixture.bookmarks.loadRecords().size(), 1);
        QCOMPARE(fixture.state.errors, QStringList());
        QVERIFY(registry->hasWatcher(first));
    }

    // What cannot be added says why, with the operation's prefix.
    void refusedAdditions_data()
    {
        QTest::addColumn<bool>("clientNode");
        QTest::addColumn<bool>("initialize");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("expected");
        QTest::newRow("initialize on a client node")
            << true << true << QStringLiteral("x")
            << QStringLiteral("^Initialize New is unavailable in client-node mode\\.$");
        QTest::newRow("import on a client node")
            << true << false << QStringLiteral("x")
            << QStringLiteral("^Import Existing is unavailable in client-node mode\\.$");
        QTest::newRow("import a missing folder")
            << false << false << QStringLiteral("missing")
            << QStringLiteral("^Unable to add workspace: The folder \".+/missing\" does not exist\\.$");
        // The file that failed to parse is named, with what is wrong and where.
        QTest::newRow("import a damaged config")
            << false << false << QStringLiteral("broken")
            << QStringLiteral("^Unable to add workspace: The workspace file \".+/broken/brimlock\\.json\" is not "
                              "valid JSON: .+ at line \\d+, column \\d+\\.$");
        QTest::newRow("import a plain file")
            << false << false << QStringLiteral("plain")
            << QStringLiteral("^Unable to add workspace: \".+/plain\" is a file, not a folder\\.$");
        QTest::newRow("initialize over a plain file")
            << false << true << QStringLiteral("plain")
            << QStringLiteral("^Unable to initialize workspace: \".+/plain\" is a file, not a folder\\.$");
    }
    void refusedAdditions()
    {
        QFETCH(bool, clientNode);
        QFETCH(bool, initialize);
        QFETCH(QString, folder);
        QFETCH(QString, expected);
        Fixture fixture;
        QVERIFY(fixture.migrate());
        fixture.state.clientNode = clientNode;
        const QString path = fixture.home.path() + u'/' + folder;
        if (folder == QStringLiteral("broken"))
            writeFile(path + QStringLiteral("/brimlock.json"), "{\n  \"name\": \"x\",\n");
        else if (folder == QStringLiteral("plain"))
            writeFile(path, "not a folder");
        auto registry = fixture.make();

        // The coroutine still finishes normally; the refusal is reported only through
        // state.errors.
        QVERIFY(Fixture::run(registry->addWorkspace(path,
            initialize ? WorkspaceRegistry::NewWorkspaceKind::initialize
                       : WorkspaceRegistry::NewWorkspaceKind::import)));

        // Exactly one error per refusal, and nothing is stored or bookmarked.
        QCOMPARE(fixture.state.errors.size(), 1);
        QVERIFY2(QRegularExpression(expected).match(fixture.state.errors.first()).hasMatch(),
            qPrintable(fixture.state.errors.first()));
        QVERIFY(fixture.state.projects().isEmpty());
        QVERIFY(fixture.bookmarks.loadRecords().isEmpty());
    }

    // A watched workspace's task file reaches its board through a reload;
    // after removal nothing is watched any more and the workspace is gone
    // from every store.
    void removalStopsTheWatcher()
    {
        Fixture fixture;
        QVERIFY(fixture.migrate());
        const QString alpha = fixture.makeRepository(QStringLiteral("alpha"));
        const QString beta = fixture.makeRepository(QStringLiteral("beta"));
        auto registry = fixture.make();
        QVERIFY(Fixture::run(registry->addWorkspace(alpha, WorkspaceRegistry::NewWorkspaceKind::initialize)));
        // Ten seconds between the adds give the two workspaces distinct creation times; the list
        // shows them in the order they were added.
        fixture.clock.advance(10);
        QVERIFY(Fixture::run(registry->addWorkspace(beta, WorkspaceRegistry::NewWorkspaceKind::initialize)));
        FakeState &state = fixture.state;
        QCOMPARE(names(state.projects()), (QStringList {QStringLiteral("alpha"), QStringLiteral("beta")}));
        const QUuid alphaID = state.projects().at(0).id;
        const QUuid betaID = state.projects().at(1).id;
        // The workspace added last is the one selected.
        QCOMPARE(state.activeProjectID(), std::optional<QUuid>(betaID));

        const QUuid watchedTask = QUuid::createUuid();
        writeFile(beta + QStringLiteral("/.brimlock/tasks/one.json"), taskFile(watchedTask, QStringLiteral("One")));
        // The board gets the file through a reload, which also calls reconcileRunningAssignments.
        QVERIFY(waitUntil([&] { return state.board(betaID)->task(watchedTask).has_value(); }));
        QVERIFY(state.calls.contains(QStringLiteral("reconcileRunningAssignments")));

        // Removal drops the watcher, board, list entry and bookmark of beta only, logs the
        // forgetting and moves the selection to alpha.
        registry->removeProject(betaID);
        QVERIFY(!registry->hasWatcher(betaID));
        QVERIFY(registry->hasWatcher(alphaID));
        QCOMPARE(names(state.projects()), QStringList {QStringLiteral("alpha")});
        QVERIFY(!state.board(betaID));
        QVERIFY(state.calls.contains(QStringLiteral("forgetWorkspaceState")));
        QCOMPARE(state.doubles.forgottenSyncTaskCounts, QList<qsizetype> {1});
        QVERIFY(!fixture.bookmarks.bookmark(betaID).has_value());
        QCOMPARE(state.activeProjectID(), std::optional<QUuid>(alphaID));

        // A file written after the removal is no longer taken in.
        const QUuid lateTask = QUuid::createUuid();
        writeFile(beta + QStringLiteral("/.brimlock/tasks/two.json"), taskFile(lateTask, QStringLiteral("Two")));
        // Waits past the watcher's debounce and then asks the database, since beta has no board
        // left to look at.
        QTest::qWait(ProjectWatcher::kSyncDebounceMilliseconds + 500);
        auto lookup = fixture.database->fetchTask(lateTask);
        QVERIFY(waitForFuture(lookup));
        QVERIFY(lookup.result());
        QVERIFY(!lookup.result()->has_value());

        registry->removeProject(alphaID);
        // Removing the last workspace leaves nothing selected and an empty list.
        QVERIFY(!state.activeProjectID());
        QVERIFY(state.projects().isEmpty());
    }

    // Restore takes the remembered workspaces oldest first, skips one whose
    // folder has gone (with a warning) and selects the last viewed one.
    void restoreSkipsAMissingFolder()
    {
        Fixture fixture;
        QVERIFY(fixture.migrate());
        QStringList folders;
        QList<QUuid> ids;
        // Bookmarks are saved one second apart, so their times are distinct and ordered; each is
        // saved with 2 as its last argument.
        for (const QString &name : {QStringLiteral("first"), QStringLiteral("gone"), QStringLiteral("third")}) {
            folders.append(fixture.makeRepository(name));
            ids.append(QUuid::createUuid());
            fixture.bookmarks.save(*FolderBookmark::create(folders.last()), ids.last(), name, folders.last(), 2);
            fixture.clock.advance(1);
        }
        // The middle folder is deleted after its bookmark is saved, so restore meets a record
        // whose folder is gone.
        QVERIFY(QDir(folders.at(1)).removeRecursively());
        // The last viewed id goes into the doubles' settings store, which the directory's settings
        // read, not into the fixture's settings file.
        fixture.state.doubles.settingsStore.setValue(AppSettings::lastViewedProjectKey, UuidText::lower(ids.at(2)));
        auto registry = fixture.make();

        // Expects this warning; QTest fails the test if it is not emitted.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("not restoring workspace.*gone")));
        QVERIFY(Fixture::run(registry->restoreBookmarkedProjects()));

        FakeState &state = fixture.state;
        QCOMPARE(names(state.projects()), (QStringList {QStringLiteral("first"), QStringLiteral("third")}));
        // After restore the shared pool size reads 2.
        QCOMPARE(state.sharedWorkerPoolSize(), 2);
        QCOMPARE(state.activeProjectID(), std::optional<QUuid>(ids.at(2)));
        QVERIFY(registry->hasWatcher(ids.at(0)));
        QVERIFY(!registry->hasWatcher(ids.at(1)));
        // The last viewed workspace is selected and has its board.
        QVERIFY(state.board(ids.at(2)));
        QVERIFY(fixture.state.errors.isEmpty());
    }

    // An empty installation gets its playground; a client node gets none (it
    // pulls from its main node once the registry is done).
    void bootstrap_data()
    {
        QTest::addColumn<bool>("clientNode");
        QTest::newRow("main node") << false;
        QTest::newRow("client node") << true;
    }
    void bootstrap()
    {
        QFETCH(bool, clientNode);
        Fixture fixture;
        fixture.state.clientNode = clientNode;
        auto registry = fixture.make();
        bool restored = false;
        // The lambda coroutine copies bootstrap's result out, since run only reports completion.
        QVERIFY(Fixture::run([](WorkspaceRegistry &registry, bool &restored) -> QCoro::Task<> {
            restored = co_await registry.bootstrap();
        }(*registry, restored)));
        QVERIFY(restored);

        FakeState &state = fixture.state;
        // Both node kinds reconcile pending checkpoints and prefetch usage.
        QVERIFY(state.calls.contains(QStringLiteral("reconcileCheckpoints")));
        QVERIFY(state.calls.contains(QStringLiteral("prefetch")));
        if (clientNode) {
            QVERIFY(state.projects().isEmpty());
            return;
        }
        QCOMPARE(names(state.projects()), QStringList {QStringLiteral("playground")});
        QCOMPARE(state.projects().first().rootPath,
            QFileInfo(fixture.dataDirectory + QStringLiteral("/workspaces/playground")).canonicalFilePath());
        QCOMPARE(state.activeProjectID(), std::optional<QUuid>(state.projects().first().id));
    }

    // Next and previous step through the shown workspaces and wrap; with no
    // selection the first is taken.
    void neighbourSelectionWraps_data()
    {
        QTest::addColumn<int>("active");
        QTest::addColumn<int>("step");
        QTest::addColumn<int>("expected");
        QTest::newRow("next from the first") << 0 << 1 << 1;
        QTest::newRow("next from the last wraps") << 2 << 1 << 0;
        QTest::newRow("previous from the first wraps") << 0 << -1 << 2;
        QTest::newRow("previous from the middle") << 1 << -1 << 0;
        // With nothing selected, both directions take the first workspace.
        QTest::newRow("nothing selected") << -1 << 1 << 0;
        QTest::newRow("nothing selected, previous") << -1 << -1 << 0;
    }
    void neighbourSelectionWraps()
    {
        QFETCH(int, active);
        QFETCH(int, step);
        QFETCH(int, expected);
        Fixture fixture;
        for (int i = 0; i < 3; ++i) {
            // Creation times one second apart and an empty root path; these are set straight into
            // the directory, not added through the registry.
            const TimePoint at = fixture.clock.now().addSeconds(i);
            fixture.state.doubles.workspaces.setProjects(fixture.state.projects()
                + QList<BL_Workspace> {
                    BL_Workspace {QUuid::createUuid(), std::nullopt, QStringLiteral("w%1").arg(i), QString(), at, at}});
        }
        // -1 leaves nothing selected.
        if (active >= 0)
            fixture.state.doubles.workspaces.setActiveProjectID(fixture.state.projects().at(active).id);
        auto registry = fixture.make();

        registry->selectNeighbourWorkspace(step);
        QCOMPARE(fixture.state.activeProjectID(), std::optional<QUuid>(fixture.state.projects().at(expected).id));
    }

    void neighbourSelectionWithoutWorkspacesKeepsTheSelection()
    {
        Fixture fixture;
        // An id that is not in the empty list.
        const QUuid stale = QUuid::createUuid();
        fixture.state.doubles.workspaces.setActiveProjectID(stale);
        auto registry = fixture.make();
        registry->selectNeighbourWorkspace(1);
        // With no workspaces to step to, the stale selection is left as it was.
        QCOMPARE(fixture.state.activeProjectID(), std::optional<QUuid>(stale));
    }

    // The registry's end shuts its watchers down: what they applied stays
    // recorded in their state files, and nothing is taken in afterwards.
    // A task that completes while the task files are being reloaded stays
    // completed, on the board and in its row: the reload's read may not see
    // the completion's write yet, so its snapshot must not take the task
    // back. The board changes first and its row is written on a later turn
    // of the main loop, as the state's persistence does.
    void reloadNeverTakesATaskBack_data()
    {
        QTest::addColumn<bool>("completedFirst");
        QTest::newRow("completed while the reload reads") << false;
        QTest::newRow("completed just before the reload, row not yet written") << true;
    }
    void reloadNeverTakesATaskBack()
    {
        QFETCH(bool, completedFirst);
        Fixture fixture;
        QVERIFY(fixture.migrate());
        auto registry = fixture.make();
        const QUuid projectID = QUuid::createUuid();
        // The task exists as an in-progress row and on a board inserted by hand; no workspace is
        // registered or watched.
        BL_Task task;
        task.blID = QUuid::createUuid();
        task.projectID = projectID;
        task.status = BL_TaskStatus::inProgress;
        task.inputData = QByteArrayLiteral(R"({"title":"Run"})");
        task.createdAt = task.updatedAt = task.taskLastActivityDate = fixture.clock.now();
        auto written = fixture.database->upsertTask(task);
        QVERIFY(waitForFuture(written));
        QVERIFY(written.result());
        auto board = std::make_shared<TaskBoardStore>(QList<BL_Task> {task}, fixture.clock);
        fixture.state.doubles.workspaces.insertTaskStore(projectID, board);

        // The board changes at once, while the row write is queued for a later turn of the main
        // loop, so for a while the row still says in progress.
        auto complete = [&] {
            fixture.clock.advance(5);
            const auto done = board->updateTask(task.blID, [&](BL_Task &t) {
                t.status = BL_TaskStatus::completed;
                t.updatedAt = fixture.clock.now();
            });
            QMetaObject::invokeMethod(
                qApp, [&fixture, row = *done] { fixture.database->upsertTask(row); }, Qt::QueuedConnection);
        };
        // When true, the board is already completed as the reload starts but the row is not yet
        // written; otherwise the reload starts first and completion happens while it is under way.
        if (completedFirst)
            complete();
        bool reloaded = false;
        // Kept as a named task so the coroutine stays alive until it sets the flag.
        auto reload = [](WorkspaceRegistry &r, QUuid id, bool *done) -> QCoro::Task<> {
            co_await r.reloadProjectTasks(id);
            *done = true;
        }(*registry, projectID, &reloaded);
        if (!completedFirst)
            complete();
        QVERIFY(waitUntil([&] { return reloaded; }));
        // In both orders the reload must not put the board back to in progress.
        QCOMPARE(board->task(task.blID)->status, BL_TaskStatus::completed);

        // With nothing on its way any more, a reload agrees with the row.
        QVERIFY(Fixture::run(registry->reloadProjectTasks(projectID)));
        QCOMPARE(board->task(task.blID)->status, BL_TaskStatus::completed);
        auto row = fixture.database->fetchTask(task.blID);
        QVERIFY(waitForFuture(row));
        QVERIFY(row.result() && row.result()->has_value());
        QCOMPARE(row.result()->value().status, BL_TaskStatus::completed);
    }

    // A running task's file changed: the card takes the change and stores
    // it among its own writes, so the run's end stored after it stays, even
    // where the watcher's thread is slow; the file counts as applied then,
    // and a new watcher leaves it alone.
    void aTaskFileChangeIsStoredInOrderWithTheCardsWrites()
    {
        Fixture fixture;
        QVERIFY(fixture.migrate());
        // The write queue goes through the retrying database, while the registry's watcher writes
        // through watcherStore, which can hold them; both end in the same underlying database.
        RetryingTaskDatabase database(*fixture.database, QString());
        WatcherWritesHeld watcherStore(database);
        TaskWriteQueue queue(database, fixture.state.doubles.role);
        StateDoubles &doubles = fixture.state.doubles;
        auto registry
            = fixture.make(watcherStore, StateContext {doubles.workspaces, doubles.role, doubles, doubles, queue});
        const QString folder = fixture.makeRepository(QStringLiteral("repo"));
        QVERIFY(Fixture::run(registry->addWorkspace(folder, WorkspaceRegistry::NewWorkspaceKind::initialize)));
        const BL_Workspace workspace = fixture.state.projects().first();
        const QString path = folder + QStringLiteral("/.brimlock/tasks/run.json");
        const QUuid id = QUuid::createUuid();
        // Writes a temporary file and renames it into place, removing the old file first since
        // QFile::rename does not overwrite, so the watcher never reads a half-written file.
        const auto writeTask = [&](const QString &title, int updated) {
            QJsonObject root = QJsonDocument::fromJson(taskFile(id, title)).object();
            root.insert(QStringLiteral("status"), QStringLiteral("queued"));
            root.insert(QStringLiteral("updated_at"), updated);
            writeFile(path + QStringLiteral(".tmp"), QJsonDocument(root).toJson());
            QVERIFY(QFile::remove(path) || !QFile::exists(path));
            QVERIFY(QFile::rename(path + QStringLiteral(".tmp"), path));
        };
        // Reads the row straight from the underlying database; empty if the fetch fails or times
        // out.
        const auto stored = [&]() -> std::optional<BL_Task> {
            auto fetching = fixture.database->fetchTask(id);
            if (!waitForFuture(fetching) || !fetching.result())
                return std::nullopt;
            return fetching.result().value();
        };
        const auto title = [](const std::optional<BL_Task> &task) {
            return task ? QJsonDocument::fromJson(task->inputData).object().value(QStringLiteral("title")).toString()
                        : QString();
        };
        // The card's own change, stored as delegation stores it.
        const auto change = [&](BL_TaskStatus status, BL_TaskWorkerState worker) {
            fixture.clock.advance(1);
            const auto changed = fixture.state.board(workspace.id)->updateTask(id, [&](BL_Task &task) {
                task.status = status;
                task.workerState = worker;
                task.updatedAt = task.taskLastActivityDate = fixture.clock.now();
            });
            QVERIFY(changed);
            queue.persistTask(*changed);
            // Waits until the row shows the new status, so each change is stored before the test
            // goes on.
            QVERIFY(waitUntil([&] { return stored() && stored()->status == status; }));
        };
        // Each reload calls reconcileRunningAssignments, so a rising count shows the watcher's
        // held work has finished.
        const auto reloads = [&] { return fixture.state.calls.count(QStringLiteral("reconcileRunningAssignments")); };

        writeTask(QStringLiteral("Old"), 1700000100);
        QVERIFY(waitUntil([&] { return fixture.state.board(workspace.id)->task(id).has_value(); }));
        // The task now runs, as the card sees it.
        change(BL_TaskStatus::inProgress, BL_TaskWorkerState::taskActivelyUnderwayByWorker);

        // Renamed while it runs; its run ends once the card took the new title.
        const qsizetype reloadsBefore = reloads();
        // From here watcher-thread writes wait, while the main-thread queue is not held.
        watcherStore.held = true;
        writeTask(QStringLiteral("New"), 1700000200);
        // The board takes the new title while the watcher's write of the file is still held.
        QVERIFY(waitUntil([&] { return title(fixture.state.board(workspace.id)->task(id)) == QStringLiteral("New"); }));
        // Completion is stored through the queue while the file's write is still waiting.
        change(BL_TaskStatus::completed, BL_TaskWorkerState::workerCompleted);
        watcherStore.held = false;
        // One permit lets the held write through; the test then waits for the reload that follows
        // it.
        watcherStore.letGo.release();
        QVERIFY(waitUntil([&] { return reloads() > reloadsBefore; }));
        // The row keeps completed together with the new title, so the file change did not take the
        // completion back.
        QCOMPARE(stored()->status, BL_TaskStatus::completed);
        QCOMPARE(title(stored()), QStringLiteral("New"));
        QCOMPARE(fixture.state.board(workspace.id)->task(id)->status, BL_TaskStatus::completed);

        // A new watcher's first look finds the file applied; a file written
        // after it shows that look has ended.
        registry->startProjectWatcher(workspace, *FolderBookmark::create(folder));
        const QUuid later = QUuid::createUuid();
        writeFile(folder + QStringLiteral("/.brimlock/tasks/later.json"), taskFile(later, QStringLiteral("Later")));
        // Waiting for later.json shows the new watcher's first look has ended.
        QVERIFY(waitUntil([&] { return fixture.state.board(workspace.id)->task(later).has_value(); }));
        QCOMPARE(stored()->status, BL_TaskStatus::completed);
        // The on-disk change note appears once, so the new watcher did not apply run.json a second
        // time.
        QCOMPARE(stored()->taskHistoryData.count("Task file modified on disk."), 1);
    }

    void destructionShutsTheWatchersDown()
    {
        Fixture fixture;
        QVERIFY(fixture.migrate());
        const QString folder = fixture.makeRepository(QStringLiteral("repo"));
        QUuid id;
        {
            // The registry lives only in this scope; its destruction ends its watchers.
            auto registry = fixture.make();
            QVERIFY(Fixture::run(registry->addWorkspace(folder, WorkspaceRegistry::NewWorkspaceKind::initialize)));
            id = fixture.state.projects().first().id;
            const QUuid task = QUuid::createUuid();
            writeFile(folder + QStringLiteral("/.brimlock/tasks/one.json"), taskFile(task, QStringLiteral("One")));
            QVERIFY(waitUntil([&] { return fixture.state.board(id)->task(task).has_value(); }));
        }
        const QString stateFile
            = fixture.dataDirectory + QStringLiteral("/project-watchers/%1.json").arg(UuidText::lower(id));
        QFile recorded(stateFile);
        QVERIFY(recorded.open(QIODevice::ReadOnly));
        // The file the watcher applied is recorded there.
        QVERIFY(recorded.readAll().contains("one.json"));

        const QUuid lateTask = QUuid::createUuid();
        writeFile(folder + QStringLiteral("/.brimlock/tasks/two.json"), taskFile(lateTask, QStringLiteral("Two")));
        // Waits past the debounce; with no watcher left, the late file must not reach the
        // database.
        QTest::qWait(ProjectWatcher::kSyncDebounceMilliseconds + 500);
        auto lookup = fixture.database->fetchTask(lateTask);
        QVERIFY(waitForFuture(lookup));
        QVERIFY(lookup.result());
        QVERIFY(!lookup.result()->has_value());
    }
};

QTEST_GUILESS_MAIN(WorkspaceRegistryTest)
#include "tst_workspaceregistry.moc"
