#include "StateDoubles.h"
#include "TestSupport.h"
#include "core/agents/WorkerPool.h"
#include "core/board/TaskBoardStore.h"
#include "core/model/BLEventBus.h"
#include "core/state/DelegationCoordinator.h"
#include "core/state/InterruptedRuns.h"
#include "core/state/TaskCreation.h"
#include "core/state/WorkerClaimTimeout.h"
#include "core/storage/ProjectWatcher.h"

#include <QCoroSignal>
#include <QtTest>

namespace {

QList<BL_Agent> makeAgents(int count, TimePoint now)
{
    QList<BL_Agent> agents;
    for (int i = 0; i < count; ++i)
        agents.append(BL_Agent {
            QUuid::createUuid(), QStringLiteral("Agent-%1").arg(i), QStringLiteral("model"), {}, true, now, now});
    return agents;
}

// The coordinator over a real bus, pool and boards, with stand-ins that
// record what it asks of the other concerns. A stand-in for the engine takes a
// pool slot for every delegation request and gives it back when a run ends,
// as the engine does ahead of the coordinator on the bus.
struct Fixture final : TaskLogSink, TaskCheckpoints, PreviewRefresh, WorkspacePoolSizeStore, HealthUsageSource
{
    explicit Fixture(int agentCount = 6, qint64 sharedAgents = 4) : pool(makeAgents(agentCount, clock.now()))
    {
        pool.setSharedAgentCount(sharedAgents);
        doubles.workspaces.setSharedWorkerPoolSize(sharedAgents);
        QObject::connect(&doubles.workspaces, &WorkspaceDirectory::sharedWorkerPoolSizeChanged,
            [this] { calls << QStringLiteral("shared:%1").arg(sharedSize()); });
        QObject::connect(&doubles.workspaces, &WorkspaceDirectory::agentCountByProjectIDChanged,
            [this] { calls << QStringLiteral("agent-counts"); });
        doubles.poll = [this](QString reason) {
            calls << QStringLiteral("poll:") + reason;
            return pollUntilGateOpens();
        };
        recorder = bus.subscribe([this](const BL_Event &event) { events.append(event); });
        engineStandIn = bus.subscribe([this](const BL_Event &event) {
            if (event.type == BL_EventType::delegationRequested && claimSlots)
                pool.requestAssignment(event.taskID, event.projectID);
            if (event.type == BL_EventType::workerTaskCompleted || event.type == BL_EventType::workerTaskFailed)
                pool.complete(event.taskID);
        });
        coordinator = std::make_unique<DelegationCoordinator>(clock, bus, pool, managerID,
            DelegationCoordinator::Intervals {3600, 3600, 3600}, doubles.context(), concerns());
        coordinator->bindEventPipelines(nullptr);
    }

    // A backend poll still waiting at the gate would keep its coroutine alive
    // (and leaked) past the fixture: the coordinator goes first, then the
    // gate opens and every pending poll ends (the gate's signal reaches its
    // waiters on the next turn of the loop).
    ~Fixture()
    {
        coordinator.reset();
        pollGate.open();
        TestSupport::drainMainThread();
    }
    Q_DISABLE_COPY_MOVE(Fixture)

    QUuid addWorkspace(const QString &name, bool withBoard = true)
    {
        BL_Workspace workspace;
        workspace.id = QUuid::createUuid();
        workspace.name = name;
        workspace.rootPath = QStringLiteral("/work/") + name;
        doubles.workspaces.setProjects(doubles.workspaces.projects() + QList<BL_Workspace> {workspace});
        if (withBoard)
            doubles.workspaces.insertTaskStore(
                workspace.id, std::make_shared<TaskBoardStore>(QList<BL_Task> {}, clock));
        return workspace.id;
    }

    // A task put on the board directly (no events), one second after the last.
    BL_Task addTask(const QUuid &projectID, const QString &title, BL_TaskStatus status)
    {
        clock.advance(1);
        TaskCreationRequest request;
        request.projectID = projectID;
        request.title = title;
        request.initialStatus = status;
        const auto task = TaskCreation::makeTask(request, QStringLiteral("ws"), QStringLiteral("tester"), clock);
        store(projectID)->applyIncrementalUpdate(*task, std::nullopt);
        return *task;
    }

    BL_Task boardTask(const QUuid &projectID, const QUuid &taskID) const { return *store(projectID)->task(taskID); }

    TaskBoardStore *store(const QUuid &projectID) const { return doubles.workspaces.taskStore(projectID); }
    const QHash<QUuid, qint64> &running() const { return doubles.workspaces.runningWorkerCountByProjectID(); }
    const QHash<QUuid, qint64> &agentCounts() const { return doubles.workspaces.agentCountByProjectID(); }
    qint64 sharedSize() const { return doubles.workspaces.sharedWorkerPoolSize(); }

    QList<QUuid> delegatedTaskIDs() const
    {
        QList<QUuid> ids;
        for (const BL_Event &event : events)
            if (event.type == BL_EventType::delegationRequested)
                ids.append(event.taskID);
        return ids;
    }

    QList<BL_EventType> types() const
    {
        QList<BL_EventType> list;
        for (const BL_Event &event : events)
            list.append(event.type);
        return list;
    }

    bool wasPersisted(const QUuid &taskID, BL_TaskStatus status) const
    {
        return std::any_of(persisted.begin(), persisted.end(),
            [&](const BL_Task &task) { return task.blID == taskID && task.status == status; });
    }

    // A backend poll lasts until the gate fires.
    QCoro::Task<> pollUntilGateOpens() { co_await qCoro(&pollGate, &TestSupport::Gate::opened); }

    DelegationCoordinator::Concerns concerns() { return {*this, *this, *this, *this, *this}; }

    // TaskLogSink
    void resetTaskStdoutLog(const QUuid &, const QUuid &) override { calls << QStringLiteral("output-reset"); }
    void appendTaskStdoutChunk(const QUuid &, const QUuid &, const QString &chunk) override
    {
        calls << QStringLiteral("output:") + chunk;
    }
    void appendTaskDebugLog(const BL_Event &event, const BL_Task &) override { logged.append(event); }

    // TaskCheckpoints
    TaskGitCheckpointService service() const override { return TaskGitCheckpointService(QString(), clock); }
    void captureBefore(const QUuid &, const QUuid &) override { calls << QStringLiteral("git-before"); }
    void whenStartCheckpointIn(const QUuid &, const QUuid &, bool, std::function<void()> done) override
    {
        if (holdStartCheckpoints)
            heldStartCheckpoints.append(std::move(done));
        else
            done();
    }
    void captureAfter(const QUuid &, const QUuid &) override { calls << QStringLiteral("git-after"); }
    void finalizePendingIfNeeded(const QUuid &, const QUuid &) override { }
    void reconcilePending() override { }

    // PreviewRefresh
    bool requestRefreshIfVisible(const std::optional<QUuid> &) override
    {
        calls << QStringLiteral("browser");
        return true;
    }

    // WorkspacePoolSizeStore
    void rememberPoolSize(const QUuid &, const QString &name, const QString &, qint64 size) override
    {
        calls << QStringLiteral("remember:%1:%2").arg(name).arg(size);
    }

    // HealthUsageSource
    void prefetchIfNeeded() override { }
    QCoro::Task<> refreshHealth() override
    {
        ++healthRefreshes;
        co_return;
    }
    QCoro::Task<ModelUsageAPIResponse> readModelUsage() override { co_return ModelUsageAPIResponse {}; }

    TestSupport::PinnedClock clock;
    BLEventBus bus;
    WorkerPool pool;
    QUuid managerID = QUuid::createUuid();
    StateDoubles doubles;
    ClientNodeSwitch &clientNode = doubles.clientNode;
    bool &cloudSync = doubles.cloudSync;
    QList<BL_Task> &persisted = doubles.persisted;
    QStringList &errors = doubles.errors;
    bool claimSlots = true;
    // Start checkpoints that land only when the test says so.
    bool holdStartCheckpoints = false;
    QList<std::function<void()>> heldStartCheckpoints;
    QList<BL_Event> logged;
    QStringList calls;
    int healthRefreshes = 0;
    TestSupport::Gate pollGate;
    QList<BL_Event> events;
    BLEventSubscription recorder;
    BLEventSubscription engineStandIn;
    std::unique_ptr<DelegationCoordinator> coordinator;
};

} // namespace

class DelegationCoordinatorTest : public QObject
{
    Q_OBJECT

private slots:
    void capacityLimitsScheduling_data()
    {
        QTest::addColumn<qint64>("sharedAgents");
        QTest::addColumn<int>("busySlots");
        QTest::addColumn<int>("queued");
        QTest::addColumn<int>("delegated");
        QTest::addColumn<bool>("writesUnsaved");
        QTest::newRow("room for all") << qint64(4) << 0 << 3 << 3 << false;
        QTest::newRow("fewer slots than tasks") << qint64(2) << 0 << 5 << 2 << false;
        QTest::newRow("slots held by other runs") << qint64(4) << 3 << 5 << 1 << false;
        QTest::newRow("full pool") << qint64(2) << 2 << 3 << 0 << false;
        QTest::newRow("no agent in service") << qint64(0) << 0 << 2 << 0 << false;
        // A task handed out now could not be recorded as taken.
        QTest::newRow("task writes unsaved") << qint64(4) << 0 << 3 << 0 << true;
    }
    void capacityLimitsScheduling()
    {
        QFETCH(qint64, sharedAgents);
        QFETCH(int, busySlots);
        QFETCH(int, queued);
        QFETCH(int, delegated);
        QFETCH(bool, writesUnsaved);
        Fixture f(6, sharedAgents);
        f.doubles.awaitingSaves = writesUnsaved;
        const QUuid project = f.addWorkspace(QStringLiteral("alpha"));
        for (int i = 0; i < busySlots; ++i)
            QVERIFY(f.pool.requestAssignment(QUuid::createUuid(), QUuid::createUuid()));
        f.addTask(project, QStringLiteral("not ready"), BL_TaskStatus::backlog);
        QList<QUuid> queuedIDs;
        for (int i = 0; i < queued; ++i)
            queuedIDs.append(f.addTask(project, QStringLiteral("task %1").arg(i), BL_TaskStatus::queued).blID);

        f.coordinator->scheduleReadyTasksIfCapacity(project);

        // The longest-waiting tasks go first, each announced and stored.
        QCOMPARE(f.delegatedTaskIDs(), queuedIDs.first(delegated));
        for (const QUuid &id : queuedIDs.first(delegated)) {
            const BL_Task task = f.boardTask(project, id);
            QCOMPARE(task.delegationState, BL_TaskDelegationState::spawnPending);
            QVERIFY(task.workerSessionKey->startsWith(QStringLiteral("pending-spawn:")));
        }
        for (const QUuid &id : queuedIDs.mid(delegated))
            QCOMPARE(f.boardTask(project, id).workerState, BL_TaskWorkerState::notDelegated);
        QCOMPARE(f.pool.activeAssignmentCount(), busySlots + delegated);
    }

    // At start-up every run the previous process left waits for an agent to
    // ask the tool about it (there is no engine here), whether its dispatch
    // had answered or not: none fails unasked, none is delegated again, and
    // a card put in progress by hand stays.
    void interruptedRunsAtStartUp()
    {
        Fixture f;
        const QUuid project = f.addWorkspace(QStringLiteral("alpha"));
        auto running = [&](const QString &title, const QStringList &details) {
            BL_Task task = f.addTask(project, title, BL_TaskStatus::inProgress);
            task.workerState = BL_TaskWorkerState::taskActivelyUnderwayByWorker;
            task.delegationState = BL_TaskDelegationState::activelyWorking;
            QList<BL_TaskHistoryEvent> history;
            for (const QString &detail : details)
                history.append(BL_TaskHistoryEvent {
                    QUuid::createUuid(), BL_EventType::taskModified, f.clock.now(), std::nullopt, detail});
            task.taskHistoryData = encodeHistory(history);
            f.store(project)->applyIncrementalUpdate(task, f.store(project)->task(task.blID));
            return task.blID;
        };
        const QUuid undispatched = running(QStringLiteral("a"), {QStringLiteral("Worker queued action: runShell(x)")});
        const QUuid dispatched = running(QStringLiteral("b"),
            {QStringLiteral("Worker queued action: runShell(x)"), QStringLiteral("Worker recorded observation: ok")});
        const QUuid byHand = f.addTask(project, QStringLiteral("c"), BL_TaskStatus::inProgress).blID;

        f.coordinator->takeUpInterruptedTasks();
        f.coordinator->takeUpInterruptedTasks(project); // taken up once

        for (const QUuid &id : {undispatched, dispatched, byHand})
            QCOMPARE(f.boardTask(project, id).status, BL_TaskStatus::inProgress);
        QVERIFY(f.events.isEmpty());
        QVERIFY(f.persisted.isEmpty());

        // A client node's boards are its main node's.
        f.clientNode = true;
        running(QStringLiteral("d"), {});
        f.coordinator->takeUpInterruptedTasks();
        QVERIFY(f.events.isEmpty());
    }

    void schedulingAcrossWorkspacesStopsWhenThePoolIsFull()
    {
        Fixture f(6, 3);
        const QUuid first = f.addWorkspace(QStringLiteral("alpha"));
        const QUuid second = f.addWorkspace(QStringLiteral("beta"));
        const QUuid a1 = f.addTask(first, QStringLiteral("a1"), BL_TaskStatus::queued).blID;
        const QUuid b1 = f.addTask(second, QStringLiteral("b1"), BL_TaskStatus::queued).blID;
        const QUuid a2 = f.addTask(first, QStringLiteral("a2"), BL_TaskStatus::queued).blID;
        const QUuid b2 = f.addTask(second, QStringLiteral("b2"), BL_TaskStatus::queued).blID;

        f.coordinator->scheduleReadyTasksAcrossWorkspaces();
        // Workspaces in their listed order, so the first one is served whole.
        QCOMPARE(f.delegatedTaskIDs(), (QList<QUuid> {a1, a2, b1}));
        QCOMPARE(f.boardTask(second, b2).workerState, BL_TaskWorkerState::notDelegated);

        // The request names the workspace's folder and where it came from.
        const auto payload = f.events.at(f.types().indexOf(BL_EventType::delegationRequested))
                                 .decodePayload<BL_DelegationRequestPayload>();
        QCOMPARE(payload->projectRootPath, QStringLiteral("/work/alpha"));
        QCOMPARE(payload->source, QStringLiteral("auto-ready-pickup"));
        QCOMPARE(payload->managerID, f.managerID);

        // A client node leaves delegation to its main node.
        f.events.clear();
        f.pool.complete(a1);
        f.clientNode = true;
        f.coordinator->scheduleReadyTasksAcrossWorkspaces();
        f.coordinator->requestDelegation(b2, second, QStringLiteral("manual"));
        QVERIFY(f.delegatedTaskIDs().isEmpty());
    }

    void claimThatTimesOut_data()
    {
        QTest::addColumn<BL_TaskStatus>("status");
        QTest::addColumn<double>("age");
        QTest::addColumn<qint64>("sharedAgents");
        QTest::addColumn<bool>("rejected");
        QTest::addColumn<bool>("delegatedAgain");
        QTest::newRow("119 s: still waiting") << BL_TaskStatus::inProgress << 119.0 << qint64(0) << false << false;
        QTest::newRow("120 s, pool closed") << BL_TaskStatus::inProgress << 120.0 << qint64(0) << true << false;
        QTest::newRow("120 s, room in the pool") << BL_TaskStatus::inProgress << 120.0 << qint64(2) << true << true;
        QTest::newRow("120 s, already queued") << BL_TaskStatus::queued << 120.0 << qint64(0) << true << false;
    }
    void claimThatTimesOut()
    {
        QFETCH(BL_TaskStatus, status);
        QFETCH(double, age);
        QFETCH(qint64, sharedAgents);
        QFETCH(bool, rejected);
        QFETCH(bool, delegatedAgain);
        Fixture f(6, sharedAgents);
        f.claimSlots = false; // no worker ever claims it
        const QUuid project = f.addWorkspace(QStringLiteral("alpha"));
        const BL_Task created = f.addTask(project, QStringLiteral("Wait"), status);
        BL_Task pending = TaskCreation::markedForDelegation(created, f.clock);
        f.store(project)->applyIncrementalUpdate(pending, created);

        f.clock.advance(age);
        f.coordinator->reconcilePendingWorkerClaims();

        QCOMPARE(f.types().count(BL_EventType::delegationRejected), rejected ? 1 : 0);
        const BL_Task after = f.boardTask(project, created.blID);
        if (!rejected) {
            QCOMPARE(after, pending);
            QVERIFY(f.persisted.isEmpty());
            return;
        }
        const bool moved = status != BL_TaskStatus::queued;
        QCOMPARE(after.status, BL_TaskStatus::queued);
        QCOMPARE(f.types().contains(BL_EventType::taskMoved), moved);
        // The move back is stored, and the monitor writes its own line of it
        // to the task's log besides the published move; that line is not
        // published.
        QCOMPARE(f.wasPersisted(created.blID, BL_TaskStatus::queued), true);
        QSet<QUuid> publishedIDs;
        for (const BL_Event &event : f.events)
            publishedIDs.insert(event.id);
        QCOMPARE(
            std::count_if(f.logged.begin(), f.logged.end(),
                [&](const BL_Event &e) { return e.type == BL_EventType::taskMoved && !publishedIDs.contains(e.id); }),
            moved ? 1 : 0);
        const auto rejection = f.events.at(f.types().indexOf(BL_EventType::delegationRejected));
        QCOMPARE(rejection.decodePayload<BL_TaskEventPayload>()->detail, WorkerClaimTimeout::kRejectionDetail);
        if (delegatedAgain) {
            // Back in the queue, it is picked up again at once.
            QCOMPARE(f.delegatedTaskIDs(), QList<QUuid> {created.blID});
            QVERIFY(f.types().indexOf(BL_EventType::delegationRequested)
                > f.types().indexOf(BL_EventType::delegationRejected));
            QCOMPARE(after.delegationState, BL_TaskDelegationState::spawnPending);
        } else {
            QVERIFY(f.delegatedTaskIDs().isEmpty());
            QCOMPARE(after.workerState, BL_TaskWorkerState::notDelegated);
            QCOMPARE(after.delegationState, BL_TaskDelegationState::unallocated);
            QVERIFY(!after.workerSessionKey);
        }
    }

    // A run waiting at the gate for its start checkpoint: what the task does
    // meanwhile decides whether its agent is started.
    void dispatchWaitFollowsItsTask_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<bool>("proceeds");
        QTest::newRow("nothing") << QStringLiteral("nothing") << true;
        QTest::newRow("moved to the backlog") << QStringLiteral("moved") << false;
        // The watcher announces a removed file's task before the store and
        // then the board let go of it.
        QTest::newRow("task file removed, card still shown") << QStringLiteral("file removed") << false;
    }
    void dispatchWaitFollowsItsTask()
    {
        QFETCH(QString, meanwhile);
        QFETCH(bool, proceeds);
        Fixture f;
        const QUuid project = f.addWorkspace(QStringLiteral("alpha"));
        const QUuid taskID = f.addTask(project, QStringLiteral("run"), BL_TaskStatus::inProgress).blID;
        f.holdStartCheckpoints = true;
        std::optional<bool> answer;
        f.coordinator->awaitDispatch(project, taskID, false, [&](bool proceed) { answer = proceed; });
        QVERIFY(f.coordinator->isDispatchWaiting(taskID));

        if (meanwhile == QStringLiteral("moved")) {
            f.store(project)->setTaskStatus(taskID, BL_TaskStatus::backlog, project, &f.bus);
        } else if (meanwhile == QStringLiteral("file removed")) {
            BL_TaskEventPayload payload;
            payload.detail = QStringLiteral("Task removed from workspace files.");
            const BL_Event removed = BL_Event::make(BL_EventType::taskDeleted, project, taskID, payload);
            QVERIFY(ProjectWatcher::isTaskFileEvent(removed));
            f.bus.send(removed);
            QCOMPARE(f.boardTask(project, taskID).status, BL_TaskStatus::inProgress);
        }
        for (const std::function<void()> &landed : std::exchange(f.heldStartCheckpoints, {}))
            landed();
        QCOMPARE(answer, std::optional<bool>(proceeds));
        QVERIFY(!f.coordinator->isDispatchWaiting(taskID));
    }

    // An orderly end: the tasks whose agents were not started go back to the
    // queue, stored so; runs under way (a resumed one too) stay as they are,
    // and nothing is handed out afterwards.
    void shutDownPutsUndispatchedTasksBackInTheQueue()
    {
        Fixture f(6, 4);
        const QUuid project = f.addWorkspace(QStringLiteral("alpha"));
        const QUuid atTheGate = f.addTask(project, QStringLiteral("at the gate"), BL_TaskStatus::inProgress).blID;
        const QUuid resumed = f.addTask(project, QStringLiteral("resumed"), BL_TaskStatus::inProgress).blID;
        const QUuid running = f.addTask(project, QStringLiteral("running"), BL_TaskStatus::inProgress).blID;
        const QUuid awaitingClaim = f.addTask(project, QStringLiteral("awaiting a claim"), BL_TaskStatus::queued).blID;
        for (const QUuid &id : {atTheGate, resumed, running})
            f.store(project)->updateTask(id, [](BL_Task &task) {
                task.workerState = BL_TaskWorkerState::taskActivelyUnderwayByWorker;
                task.delegationState = BL_TaskDelegationState::activelyWorking;
                task.workerSessionKey = QStringLiteral("agent:worker");
            });
        f.claimSlots = false;
        f.coordinator->performDelegationRequest(awaitingClaim, project, QStringLiteral("test"));
        QVERIFY(WorkerClaimTimeout::isAwaitingClaim(f.boardTask(project, awaitingClaim)));
        f.holdStartCheckpoints = true;
        int answers = 0;
        f.coordinator->awaitDispatch(project, atTheGate, false, [&](bool proceed) { answers += proceed ? 100 : 1; });
        f.coordinator->awaitDispatch(project, resumed, true, [&](bool proceed) { answers += proceed ? 100 : 1; });
        const BL_Task runningBefore = f.boardTask(project, running);
        const BL_Task resumedBefore = f.boardTask(project, resumed);

        f.persisted.clear();
        f.events.clear();
        f.coordinator->shutDown();
        for (const QUuid &id : {atTheGate, awaitingClaim}) {
            const BL_Task task = f.boardTask(project, id);
            QCOMPARE(task.status, BL_TaskStatus::queued);
            QCOMPARE(task.workerState, BL_TaskWorkerState::notDelegated);
            QCOMPARE(task.delegationState, BL_TaskDelegationState::unallocated);
            QVERIFY(!task.workerSessionKey);
            QCOMPARE(task.decodedHistory()->last().detail, DelegationCoordinator::kRequeuedAtQuitDetail);
            QVERIFY(f.wasPersisted(id, BL_TaskStatus::queued));
        }
        QCOMPARE(f.boardTask(project, running), runningBefore);
        QCOMPARE(f.boardTask(project, resumed), resumedBefore);
        QCOMPARE(f.persisted.size(), 2);

        // Nothing is handed out any more, and a checkpoint landing late
        // starts no agent.
        f.coordinator->scheduleReadyTasksIfCapacity(project);
        for (const std::function<void()> &landed : std::exchange(f.heldStartCheckpoints, {}))
            landed();
        QVERIFY(f.delegatedTaskIDs().isEmpty());
        QCOMPARE(answers, 0);
    }

    // A worker has taken the task's delegation and its run is on its way to
    // the gate (its acceptance and start go through the main thread first)
    // when the end comes: the task shows in progress, as a run under way
    // would, but its agent was never started, so it goes back to the queue
    // as one at the gate does. A resumed run on its way there stays as it is.
    void shutDownBetweenTheHandshakeAndTheGate()
    {
        Fixture f(6, 4);
        const QUuid project = f.addWorkspace(QStringLiteral("alpha"));
        const QUuid accepted = f.addTask(project, QStringLiteral("accepted"), BL_TaskStatus::queued).blID;
        const QUuid resumed = f.addTask(project, QStringLiteral("resumed"), BL_TaskStatus::inProgress).blID;
        f.store(project)->updateTask(resumed, [](BL_Task &task) {
            task.workerState = BL_TaskWorkerState::taskActivelyUnderwayByWorker;
            task.delegationState = BL_TaskDelegationState::activelyWorking;
            task.workerSessionKey = QStringLiteral("agent:worker");
        });
        f.coordinator->performDelegationRequest(accepted, project, QStringLiteral("test"));
        for (const QUuid &taskID : {accepted, resumed}) {
            // The engine hands the acceptance on first, then the runner's
            // events reach the board.
            f.coordinator->handleDelegationAccepted(project, taskID);
            const QUuid agentID = QUuid::createUuid();
            f.bus.send(
                BL_Event::make(BL_EventType::delegationAccepted, project, taskID, BL_DelegationPayload {agentID}));
            for (const BL_EventType type : {BL_EventType::taskAcceptedByWorker, BL_EventType::taskWorkerSpawned,
                     BL_EventType::taskActivelyUnderwayByWorker}) {
                BL_TaskEventPayload payload;
                payload.agentID = agentID;
                payload.detail = QStringLiteral("worker step");
                payload.workerSessionKey = QStringLiteral("agent:") + agentID.toString(QUuid::WithoutBraces);
                f.bus.send(BL_Event::make(type, project, taskID, payload));
            }
        }
        QCOMPARE(f.boardTask(project, accepted).status, BL_TaskStatus::inProgress);
        // Left so, the next start would take it for a run the agent tool lost.
        QCOMPARE(
            InterruptedRuns::verdictFor(f.boardTask(project, accepted)).kind, InterruptedRuns::Verdict::Kind::resume);
        const BL_Task resumedBefore = f.boardTask(project, resumed);

        f.persisted.clear();
        f.coordinator->shutDown();
        const BL_Task task = f.boardTask(project, accepted);
        QCOMPARE(task.status, BL_TaskStatus::queued);
        QCOMPARE(task.workerState, BL_TaskWorkerState::notDelegated);
        QCOMPARE(task.delegationState, BL_TaskDelegationState::unallocated);
        QVERIFY(!task.workerSessionKey);
        QCOMPARE(task.decodedHistory()->last().detail, DelegationCoordinator::kRequeuedAtQuitDetail);
        QVERIFY(f.wasPersisted(accepted, BL_TaskStatus::queued));
        QCOMPARE(f.boardTask(project, resumed), resumedBefore);

        // The run reaching the gate afterwards starts no agent.
        std::optional<bool> answer;
        f.coordinator->awaitDispatch(project, accepted, false, [&](bool proceed) { answer = proceed; });
        QCOMPARE(answer, std::optional<bool>(false));
    }

    // The gate let a run go and the run is choosing the action that starts
    // its agent (the agent's name, the tool's command line) when the end
    // comes: the task goes back to the queue, and the run is told not to
    // start the agent. Once that action's announcement has been handled, the
    // agent may be running: the task stays in progress, to be resumed. A
    // resumed run's agent was started by the process before.
    void shutDownAfterTheGate_data()
    {
        QTest::addColumn<bool>("resumed");
        QTest::addColumn<bool>("announcedBeforeTheEnd");
        QTest::addColumn<bool>("requeued");
        QTest::newRow("agent not started yet") << false << false << true;
        QTest::newRow("its start announced") << false << true << false;
        QTest::newRow("resumed run") << true << false << false;
    }
    void shutDownAfterTheGate()
    {
        QFETCH(bool, resumed);
        QFETCH(bool, announcedBeforeTheEnd);
        QFETCH(bool, requeued);
        Fixture f(6, 4);
        const QUuid project = f.addWorkspace(QStringLiteral("alpha"));
        const QUuid taskID = f.addTask(project, QStringLiteral("let go"), BL_TaskStatus::inProgress).blID;
        f.store(project)->updateTask(taskID, [](BL_Task &task) {
            task.workerState = BL_TaskWorkerState::taskActivelyUnderwayByWorker;
            task.delegationState = BL_TaskDelegationState::activelyWorking;
            task.workerSessionKey = QStringLiteral("agent:worker");
        });
        std::optional<bool> answer;
        f.coordinator->awaitDispatch(project, taskID, resumed, [&](bool proceed) { answer = proceed; });
        QCOMPARE(answer, std::optional<bool>(true));
        if (announcedBeforeTheEnd)
            QVERIFY(f.coordinator->agentMayStart(project, taskID));
        const BL_Task before = f.boardTask(project, taskID);

        f.persisted.clear();
        f.coordinator->shutDown();
        const BL_Task task = f.boardTask(project, taskID);
        if (requeued) {
            QCOMPARE(task.status, BL_TaskStatus::queued);
            QCOMPARE(task.workerState, BL_TaskWorkerState::notDelegated);
            QVERIFY(!task.workerSessionKey);
            QCOMPARE(task.decodedHistory()->last().detail, DelegationCoordinator::kRequeuedAtQuitDetail);
            QVERIFY(f.wasPersisted(taskID, BL_TaskStatus::queued));
        } else {
            QCOMPARE(task, before);
            QVERIFY(f.persisted.isEmpty());
        }
        // The run that asks afterwards starts no agent.
        if (requeued)
            QVERIFY(!f.coordinator->agentMayStart(project, taskID));
    }

    void workerFiguresFollowTheRuns()
    {
        Fixture f(6, 1);
        const QUuid project = f.addWorkspace(QStringLiteral("alpha"));
        const QUuid other = f.addWorkspace(QStringLiteral("beta"));
        const QUuid first = f.addTask(project, QStringLiteral("first"), BL_TaskStatus::queued).blID;
        const QUuid second = f.addTask(project, QStringLiteral("second"), BL_TaskStatus::queued).blID;

        // The request takes the one slot; the figure counts it from then on.
        f.coordinator->scheduleReadyTasksIfCapacity(project);
        QCOMPARE(f.delegatedTaskIDs(), QList<QUuid> {first});
        QCOMPARE(f.running().value(project), 1);
        QCOMPARE(f.running().value(other), 0);

        // The worker accepted: the card moves to in progress, is stored and
        // gets its start checkpoint.
        f.calls.clear();
        f.coordinator->handleDelegationAccepted(project, first);
        QCOMPARE(f.boardTask(project, first).status, BL_TaskStatus::inProgress);
        QVERIFY(f.wasPersisted(first, BL_TaskStatus::inProgress));
        QVERIFY(f.calls.contains(QStringLiteral("git-before")));
        QCOMPARE(f.running().value(project), 1);

        // The run completes: the slot is free, the card completed and stored,
        // the end checkpoint asked for, and the next queued task takes the slot.
        f.calls.clear();
        f.events.clear();
        BL_WorkerResultPayload result;
        result.agentID = *f.pool.assignedAgentID(first);
        result.outputData = QByteArray("done");
        f.bus.send(BL_Event::make(BL_EventType::workerTaskCompleted, project, first, result));
        const BL_Task done = f.boardTask(project, first);
        QCOMPARE(done.status, BL_TaskStatus::completed);
        QCOMPARE(done.workerState, BL_TaskWorkerState::workerCompleted);
        QVERIFY(f.wasPersisted(first, BL_TaskStatus::completed));
        QVERIFY(f.calls.contains(QStringLiteral("git-after")));
        QVERIFY(f.calls.contains(QStringLiteral("browser")));
        QCOMPARE(f.delegatedTaskIDs(), QList<QUuid> {second});
        QCOMPARE(f.running().value(project), 1);
        QVERIFY(std::any_of(f.logged.begin(), f.logged.end(),
            [](const BL_Event &e) { return e.type == BL_EventType::workerTaskCompleted; }));

        // A task taken off the board gives its slot back at the next move.
        f.store(project)->removeTasks({second});
        BL_TaskMovedPayload move;
        move.fromStatus = BL_TaskStatus::queued;
        move.toStatus = BL_TaskStatus::backlog;
        f.bus.send(BL_Event::make(BL_EventType::taskMoved, project, QUuid::createUuid(), move));
        QCOMPARE(f.pool.activeAssignmentCount(), 0);
        QCOMPARE(f.running().value(project), 0);

        // A workspace without a board counts no running workers.
        const QUuid boardless = f.addWorkspace(QStringLiteral("gamma"), false);
        f.doubles.workspaces.setRunningWorkerCount(boardless, 3);
        f.bus.send(BL_Event::make(BL_EventType::taskMoved, boardless, QUuid::createUuid(), move));
        QCOMPARE(f.running().value(boardless), 0);
    }

    void poolSizeClamping_data()
    {
        QTest::addColumn<int>("agents");
        QTest::addColumn<qint64>("requested");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("zero") << 6 << qint64(0) << qint64(1);
        QTest::newRow("negative") << 6 << qint64(-3) << qint64(1);
        QTest::newRow("nine") << 6 << qint64(9) << qint64(6);
        QTest::newRow("two") << 6 << qint64(2) << qint64(2);
        QTest::newRow("more than the agents") << 3 << qint64(5) << qint64(3);
        QTest::newRow("unchanged") << 6 << qint64(4) << qint64(4);
    }
    void poolSizeClamping()
    {
        QFETCH(int, agents);
        QFETCH(qint64, requested);
        QFETCH(qint64, expected);
        Fixture f(agents, std::min(4, agents));
        f.doubles.workspaces.setSharedWorkerPoolSize(4);
        f.calls.clear();
        const QUuid alpha = f.addWorkspace(QStringLiteral("alpha"));
        const QUuid beta = f.addWorkspace(QStringLiteral("beta"));
        // Every slot in service is busy, and one task waits for a slot.
        while (f.pool.freeSlotCount() > 0)
            f.pool.requestAssignment(QUuid::createUuid(), QUuid::createUuid());
        const QUuid waiting = f.addTask(beta, QStringLiteral("waiting"), BL_TaskStatus::queued).blID;

        f.coordinator->setWorkerPoolSize(QUuid::createUuid(), 2); // not a workspace: nothing
        QVERIFY(f.calls.isEmpty());
        QCOMPARE(f.sharedSize(), 4);

        f.coordinator->setWorkerPoolSize(alpha, requested);
        QCOMPARE(f.sharedSize(), expected);
        if (expected == 4) {
            QVERIFY(f.calls.isEmpty());
            QVERIFY(f.agentCounts().isEmpty());
            return;
        }
        QCOMPARE(f.pool.sharedAgentCount(), expected);
        // The size is published first, then every workspace's count, each
        // remembered with its bookmark.
        QCOMPARE(f.calls,
            (QStringList {QStringLiteral("shared:%1").arg(expected), QStringLiteral("remember:alpha:%1").arg(expected),
                QStringLiteral("remember:beta:%1").arg(expected), QStringLiteral("agent-counts")}));
        QCOMPARE(f.agentCounts(), (QHash<QUuid, qint64> {{alpha, expected}, {beta, expected}}));
        // A larger pool takes the waiting task at once.
        const bool room = expected > std::min(4, agents);
        QCOMPARE(f.delegatedTaskIDs(), room ? QList<QUuid> {waiting} : QList<QUuid> {});
    }

    void createTask_data()
    {
        QTest::addColumn<bool>("clientNode");
        QTest::addColumn<QString>("title");
        QTest::addColumn<BL_TaskStatus>("status");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QList<BL_EventType>>("published");
        using T = BL_EventType;
        QTest::newRow("backlog") << false << QStringLiteral("Write docs") << BL_TaskStatus::backlog << false
                                 << QList<T> {T::taskCreated};
        QTest::newRow("queued, delegated at once")
            << false << QStringLiteral("Fix build") << BL_TaskStatus::queued << false
            << QList<T> {T::taskCreated, T::taskDelegated, T::delegationRequested};
        QTest::newRow("blank title") << false << QStringLiteral(" \n ") << BL_TaskStatus::queued << true << QList<T> {};
        QTest::newRow("client node") << true << QStringLiteral("Fix build") << BL_TaskStatus::queued << false
                                     << QList<T> {};
        QTest::newRow("client node, blank title")
            << true << QStringLiteral("  ") << BL_TaskStatus::queued << true << QList<T> {};
    }
    void createTask()
    {
        QFETCH(bool, clientNode);
        QFETCH(QString, title);
        QFETCH(BL_TaskStatus, status);
        QFETCH(bool, refused);
        QFETCH(QList<BL_EventType>, published);
        Fixture f;
        f.clientNode = clientNode;
        const QUuid project = f.addWorkspace(QStringLiteral("alpha"));
        TaskCreationRequest request;
        request.projectID = project;
        request.title = title;
        request.initialStatus = status;

        f.coordinator->createTask(request);
        QCOMPARE(f.errors, refused ? QStringList {TaskCreation::kTitleRequiredMessage} : QStringList {});
        QCOMPARE(f.types(), published);
        QCOMPARE(f.store(project)->taskByID().size(), published.isEmpty() ? 0 : 1);
        if (!published.isEmpty()) {
            QVERIFY(f.persisted.first().inputData.contains(title.toUtf8()));
            // Shown and stored once, its creation already in its history: the
            // coordinator does not fold its own announcement in again.
            const auto history = f.persisted.first().decodedHistory().value_or(QList<BL_TaskHistoryEvent> {});
            QCOMPARE(history.size(), 1);
            QCOMPARE(history.first().type, BL_EventType::taskCreated);
            if (status == BL_TaskStatus::backlog)
                QCOMPARE(f.persisted.size(), 1);
        }
    }

    void delegationWaitsForTheBackendPoll_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<bool>("takenMeanwhile");
        QTest::addColumn<bool>("delegated");
        QTest::newRow("manual") << QStringLiteral("manual") << false << true;
        QTest::newRow("manual, even when taken meanwhile") << QStringLiteral("manual") << true << true;
        QTest::newRow("pickup") << QStringLiteral("auto-ready-pickup") << false << true;
        QTest::newRow("pickup of a task taken meanwhile") << QStringLiteral("auto-ready-pickup") << true << false;
    }
    void delegationWaitsForTheBackendPoll()
    {
        QFETCH(QString, source);
        QFETCH(bool, takenMeanwhile);
        QFETCH(bool, delegated);
        Fixture f;
        f.cloudSync = true;
        const QUuid project = f.addWorkspace(QStringLiteral("alpha"));
        const BL_Task task = f.addTask(project, QStringLiteral("Sync first"), BL_TaskStatus::queued);

        f.coordinator->requestDelegation(task.blID, project, source);
        QCOMPARE(f.calls, QStringList {QStringLiteral("poll:before-delegation")});
        QVERIFY(f.delegatedTaskIDs().isEmpty());
        if (takenMeanwhile)
            f.store(project)->setTaskStatus(task.blID, BL_TaskStatus::inProgress, project, nullptr);

        f.pollGate.open();
        TestSupport::drainMainThread();
        QCOMPARE(f.delegatedTaskIDs(), delegated ? QList<QUuid> {task.blID} : QList<QUuid> {});
    }

    void pendingPollOutlivesTheCoordinator()
    {
        Fixture f;
        f.cloudSync = true;
        const QUuid project = f.addWorkspace(QStringLiteral("alpha"));
        const BL_Task task = f.addTask(project, QStringLiteral("Sync first"), BL_TaskStatus::queued);
        f.coordinator->requestDelegation(task.blID, project, QStringLiteral("manual"));

        // A creation under cloud sync polls on a later turn, not within the call.
        TaskCreationRequest request;
        request.projectID = project;
        request.title = QStringLiteral("Another");
        f.coordinator->createTask(request);
        QCOMPARE(f.calls, QStringList {QStringLiteral("poll:before-delegation")});
        TestSupport::drainMainThread();
        QCOMPARE(
            f.calls, (QStringList {QStringLiteral("poll:before-delegation"), QStringLiteral("poll:local-create")}));

        f.coordinator.reset();
        f.pollGate.open();
        TestSupport::drainMainThread();
        QVERIFY(f.delegatedTaskIDs().isEmpty());
    }

    void outputGoesToListedWorkspacesOnly_data()
    {
        QTest::addColumn<bool>("listed");
        QTest::addColumn<bool>("reset");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("chunk") << true << false << QStringList {QStringLiteral("output:hello")};
        QTest::newRow("reset with a chunk") << true << true << QStringList {QStringLiteral("output-reset")};
        QTest::newRow("unlisted workspace") << false << false << QStringList {};
    }
    void outputGoesToListedWorkspacesOnly()
    {
        QFETCH(bool, listed);
        QFETCH(bool, reset);
        QFETCH(QStringList, calls);
        Fixture f;
        const QUuid project = listed ? f.addWorkspace(QStringLiteral("alpha")) : QUuid::createUuid();
        const QUuid taskID
            = listed ? f.addTask(project, QStringLiteral("t"), BL_TaskStatus::inProgress).blID : QUuid::createUuid();
        BL_TaskEventPayload payload;
        payload.stdoutChunk = QStringLiteral("hello");
        if (reset)
            payload.stdoutReset = true;
        f.bus.send(BL_Event::make(BL_EventType::taskModified, project, taskID, payload));
        QCOMPARE(f.calls, calls);
        // Output is not folded into the task.
        QVERIFY(f.persisted.isEmpty());
        QVERIFY(f.logged.isEmpty());
    }

    // A command's lines are folded together, yet the task ends up as folding
    // each would leave it: every line in its history and conversation, in
    // order, logged one by one at once, the task stored with them. Another
    // event finds the lines before it already folded in.
    void outputLinesAreFoldedTogetherInOrder()
    {
        Fixture f;
        const QUuid project = f.addWorkspace(QStringLiteral("alpha"));
        const QUuid taskID = f.addTask(project, QStringLiteral("t"), BL_TaskStatus::inProgress).blID;
        const qsizetype historyBefore = f.boardTask(project, taskID).decodedHistory()->size();
        auto line = [&](int i) {
            BL_TaskEventPayload payload;
            payload.detail = QStringLiteral("Tool stderr: line %1").arg(i);
            payload.conversationTurn = BL_TaskConversationTurn {QUuid::createUuid(), f.clock.now(),
                BL_TaskConversationRole::tool, std::nullopt, QStringLiteral("[stderr] line %1").arg(i)};
            f.bus.send(BL_Event::make(BL_EventType::taskModified, project, taskID, payload));
        };
        auto contents = [&] {
            QStringList texts;
            // Held here: a loop over a member of a temporary would outlive it.
            const auto conversation = f.boardTask(project, taskID).decodedConversation();
            for (const BL_TaskConversationTurn &turn : conversation.value())
                texts << turn.content;
            return texts;
        };
        for (int i = 0; i < 3; ++i)
            line(i);
        QCOMPARE(f.logged.size(), 3);
        QVERIFY(TestSupport::waitUntil([&] { return contents().size() == 3; }));
        QCOMPARE(contents(), (QStringList {"[stderr] line 0", "[stderr] line 1", "[stderr] line 2"}));
        QCOMPARE(f.persisted.last().decodedConversation()->size(), 3); // stored with every line

        // Lines, then the run's end in the same turn: the end is folded after them.
        for (int i = 3; i < 5; ++i)
            line(i);
        BL_TaskEventPayload outcome;
        outcome.detail = QStringLiteral("Worker failed");
        f.bus.send(BL_Event::make(BL_EventType::workerTaskFailed, project, taskID, outcome));
        const BL_Task ended = f.boardTask(project, taskID);
        QCOMPARE(contents().size(), 5);
        QCOMPARE(ended.workerState, BL_TaskWorkerState::workerFailed);
        // The lines, the outcome, then the move its fold made.
        QStringList details;
        for (const BL_TaskHistoryEvent &entry : ended.decodedHistory().value().mid(historyBefore))
            details << entry.detail.value_or(QString());
        QCOMPARE(details.mid(0, 6),
            (QStringList {"Tool stderr: line 0", "Tool stderr: line 1", "Tool stderr: line 2", "Tool stderr: line 3",
                "Tool stderr: line 4", "Worker failed"}));
        QCOMPARE(f.logged.mid(0, 6).last().type, BL_EventType::workerTaskFailed);
    }

    void timersTickIntoTheirConcerns()
    {
        Fixture f;
        DelegationCoordinator ticking(f.clock, f.bus, f.pool, f.managerID,
            DelegationCoordinator::Intervals {0.01, 0.01, 0.01}, f.doubles.context(), f.concerns());
        ticking.bindEventPipelines(nullptr);
        // The cloud poll asks its gate first; closed, nothing is polled.
        const QStringList &asked = f.doubles.gateQuestions;
        QVERIFY(TestSupport::waitUntil(
            [&] { return f.healthRefreshes > 0 && asked.contains(QStringLiteral("poll interval")); }));
        QVERIFY(f.doubles.polls.isEmpty());
        // Open, each tick polls.
        f.doubles.openGates = true;
        QVERIFY(TestSupport::waitUntil([&] { return f.doubles.polls.contains(QStringLiteral("interval")); }));
    }
};

QTEST_GUILESS_MAIN(DelegationCoordinatorTest)
#include "tst_delegationcoordinator.moc"
