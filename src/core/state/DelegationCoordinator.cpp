#include "core/state/DelegationCoordinator.h"

#include "core/storage/ProjectWatcher.h"

#include "core/state/CloudSyncGate.h"
#include "core/state/ErrorReporter.h"
#include "core/state/NodeRole.h"
#include "core/state/TaskPersistence.h"
#include "core/state/WorkspaceDirectory.h"

#include "core/agents/AgentEngine.h"
#include "core/agents/WorkerPool.h"
#include "core/board/TaskBoardStore.h"
#include "core/common/Logging.h"
#include "core/model/TaskRunUnderWay.h"
#include "core/state/InterruptedRuns.h"
#include "core/state/TaskTracking.h"
#include "core/state/WorkerClaimTimeout.h"
#include "core/storage/ProjectWatcher.h"

#include <QPointer>
#include <algorithm>
#include <memory>
#include <vector>

DelegationCoordinator::DelegationCoordinator(const Clock &clock, BLEventBus &eventBus, WorkerPool &workerPool,
    QUuid managerID, Intervals intervals, StateContext context, Concerns concerns, QObject *parent)
    : QObject(parent),
      m_clock(clock),
      m_eventBus(eventBus),
      m_workerPool(workerPool),
      m_managerID(managerID),
      m_intervals(intervals),
      m_context(context),
      m_concerns(concerns),
      m_scope(QStringLiteral("delegation"))
{
}

// The coroutines of the scope run on this thread, so they cannot be waited
// for here: each one checks that this object is still there after its wait.
DelegationCoordinator::~DelegationCoordinator()
{
    // What the last turn gathered still reaches its task and the database.
    foldGathered();
}

bool DelegationCoordinator::isListedWorkspace(const QUuid &projectID) const
{
    const QList<BL_Workspace> projects = m_context.workspaces.projects();
    return std::any_of(projects.begin(), projects.end(), [&](const BL_Workspace &w) { return w.id == projectID; });
}

void DelegationCoordinator::bindEventPipelines(AgentEngine *engine)
{
    QPointer<DelegationCoordinator> self(this);
    m_engine = engine;
    if (engine) {
        engine->onDelegationAccepted = [self](const QUuid &projectID, const QUuid &taskID, const QUuid &) {
            if (self)
                self->handleDelegationAccepted(projectID, taskID);
        };
        // A run that ended before its agent was started (its decision failed)
        // leaves nothing for the end to put back.
        auto workerEnded = [self](const QUuid &projectID, const QUuid &taskID) {
            if (!self)
                return;
            self->m_letGoBeforeStart.remove(taskID);
            self->handleWorkerEnded(projectID);
        };
        engine->onWorkerCompleted = workerEnded;
        engine->onWorkerFailed = workerEnded;
        // A run that ended without an outcome (a cancelled one) gave its slot back.
        engine->onSlotReleased = [self](const QUuid &, const QUuid &taskID) {
            if (!self)
                return;
            self->m_letGoBeforeStart.remove(taskID);
            self->handleSlotReleased();
        };
        engine->runner().setDispatchGate(this, this);
    }

    m_cancellables.push_back(m_eventBus.subscribe([self](const BL_Event &event) {
        if (self)
            self->handleEventForTaskTracking(event);
    }));

    every(m_intervals.workerClaimMonitor, &DelegationCoordinator::reconcilePendingWorkerClaims);
    every(m_intervals.healthSnapshotRefresh, &DelegationCoordinator::refreshHealthOnInterval);
    every(m_intervals.remotePoll, &DelegationCoordinator::pollRemoteTasksOnInterval);
}

void DelegationCoordinator::every(double seconds, void (DelegationCoordinator::*tick)())
{
    auto timer = std::make_unique<QTimer>();
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(static_cast<int>(seconds * 1000));
    QObject::connect(timer.get(), &QTimer::timeout, this, tick);
    timer->start();
    m_timers.push_back(std::move(timer));
}

void DelegationCoordinator::refreshHealthOnInterval()
{
    m_concerns.health.refreshHealth();
}

void DelegationCoordinator::pollRemoteTasksOnInterval()
{
    if (m_context.cloudSync.shouldAttemptRemotePoll(QStringLiteral("interval")))
        m_context.cloudSync.pollRemoteTasksAcrossProjects(QStringLiteral("interval"));
}

void DelegationCoordinator::logTaskEvent(const BL_Event &event, const BL_Task &task)
{
    if (m_context.workspaces.containsProject(event.projectID))
        m_concerns.taskLogs.appendTaskDebugLog(event, task);
}

void DelegationCoordinator::handleDelegationAccepted(const QUuid &projectID, const QUuid &taskID)
{
    foldGathered();
    QPointer<DelegationCoordinator> self(this);
    TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
    if (!store)
        return;
    // A run that takes a delegation still awaiting its claim is a new one
    // (a resumed run takes over a task already under way): until it reaches
    // the gate, its agent is not started.
    if (const auto task = store->task(taskID); task && WorkerClaimTimeout::isAwaitingClaim(*task))
        m_acceptedBeforeGate.insert(taskID, projectID);
    store->setTaskStatus(taskID, BL_TaskStatus::inProgress, projectID, &m_eventBus);
    // The move's events went through the bus, whose subscribers may have
    // taken the board (or this object) away meanwhile.
    if (!self)
        return;
    if (TaskBoardStore *board = m_context.workspaces.taskStore(projectID)) {
        if (const auto task = board->task(taskID))
            m_context.persistence.persistTask(*task);
    }
    if (!self)
        return;
    // The start checkpoint is the dispatch gate's to take (a resumed run
    // takes none): the run waits for it before the agent starts.
    refreshWorkerStats(projectID);
}

void DelegationCoordinator::awaitDispatch(
    const QUuid &projectID, const QUuid &taskID, bool resumed, std::function<void(bool proceed)> proceed)
{
    // A newer run of the task replaces the wait of an older one, which the
    // runner has turned away already.
    const quint64 serial = m_nextDispatchSerial++;
    m_acceptedBeforeGate.remove(taskID);
    m_waitingDispatches.insert(taskID, WaitingDispatch {projectID, std::move(proceed), serial, resumed});
    QPointer<DelegationCoordinator> self(this);
    m_concerns.checkpoints.whenStartCheckpointIn(taskID, projectID, !resumed, [self, taskID, serial, resumed] {
        if (self)
            self->awaitHandOutStored(taskID, serial, resumed);
    });
}

void DelegationCoordinator::awaitHandOutStored(const QUuid &taskID, quint64 serial, bool resumed)
{
    const auto waiting = m_waitingDispatches.constFind(taskID);
    if (waiting == m_waitingDispatches.constEnd() || waiting->serial != serial)
        return;
    // A resumed run dispatches nothing; a task that left In Progress is not
    // dispatched at all.
    if (resumed || !isInProgress(waiting->projectID, taskID)) {
        settleDispatch(taskID, serial);
        return;
    }
    // The agent starts only once the task's hand-out is on disk: a dispatch
    // whose task is still stored queued would be made a second time after
    // an end that loses the write (a full disk found only by this write).
    QPointer<DelegationCoordinator> self(this);
    const auto told = std::make_shared<bool>(false);
    m_context.persistence.whenTaskStored(taskID, [self, taskID, serial, told] {
        *told = true;
        if (self)
            self->settleDispatch(taskID, serial);
    });
    if (!*told && m_context.persistence.tasksAwaitSaving())
        qCInfo(lcState) << "task" << taskID << "waits for its hand-out to be stored before its agent is started";
}

void DelegationCoordinator::settleDispatch(const QUuid &taskID, quint64 serial, bool refused)
{
    const auto waiting = m_waitingDispatches.constFind(taskID);
    if (waiting == m_waitingDispatches.constEnd() || waiting->serial != serial)
        return;
    const WaitingDispatch dispatch = *waiting;
    m_waitingDispatches.erase(waiting);
    const bool proceed = !refused && !m_shutDown && isInProgress(dispatch.projectID, taskID);
    if (refused)
        qCInfo(lcState) << "task" << taskID << "was deleted before its agent was started; it is not dispatched";
    else if (!proceed)
        qCInfo(lcState) << "task" << taskID << "left In Progress before its agent was started; it is not dispatched";
    if (proceed && !dispatch.resumed)
        m_letGoBeforeStart.insert(taskID, dispatch.projectID);
    dispatch.proceed(proceed);
}

bool DelegationCoordinator::agentMayStart(const QUuid &projectID, const QUuid &taskID)
{
    Q_UNUSED(projectID);
    m_letGoBeforeStart.remove(taskID);
    if (!m_shutDown)
        return true;
    qCInfo(lcState) << "task" << taskID << "is not dispatched: Tessaron ends";
    return false;
}

void DelegationCoordinator::shutDown()
{
    if (std::exchange(m_shutDown, true))
        return;
    foldGathered();
    QList<std::pair<QUuid, QUuid>> undispatched; // workspace, task
    for (auto it = m_waitingDispatches.constBegin(); it != m_waitingDispatches.constEnd(); ++it) {
        if (!it->resumed)
            undispatched.append({it->projectID, it.key()});
    }
    // The runs still waiting are let go of with the engine; none proceeds.
    m_waitingDispatches.clear();
    // Nor does a run on its way to the gate, whose task shows in progress
    // from its worker's handshake on.
    for (auto it = m_acceptedBeforeGate.constBegin(); it != m_acceptedBeforeGate.constEnd(); ++it) {
        if (isInProgress(it.value(), it.key()))
            undispatched.append({it.value(), it.key()});
    }
    m_acceptedBeforeGate.clear();
    // Nor does one that the gate let go and that has not announced the
    // action that starts its agent: it asks before it starts it, and is
    // told no from here on.
    for (auto it = m_letGoBeforeStart.constBegin(); it != m_letGoBeforeStart.constEnd(); ++it) {
        if (isInProgress(it.value(), it.key()))
            undispatched.append({it.value(), it.key()});
    }
    m_letGoBeforeStart.clear();
    // A client node's boards mirror the main node's, whose tasks they are.
    const QList<QUuid> projectIDs
        = m_context.nodeRole.isClientNodeMode() ? QList<QUuid>() : m_context.workspaces.taskStoreIDs();
    for (const QUuid &projectID : projectIDs) {
        const TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
        if (!store)
            continue;
        for (const BL_Task &task : store->taskByID()) {
            if (WorkerClaimTimeout::isAwaitingClaim(task))
                undispatched.append({projectID, task.blID});
        }
    }
    for (const auto &[projectID, taskID] : std::as_const(undispatched))
        requeueAtShutdown(projectID, taskID);
}

void DelegationCoordinator::requeueAtShutdown(const QUuid &projectID, const QUuid &taskID)
{
    TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
    if (!store)
        return;
    const TimePoint now = m_clock.now();
    const auto requeued = store->updateTask(taskID, [&](BL_Task &task) {
        task.status = BL_TaskStatus::queued;
        task.workerState = BL_TaskWorkerState::notDelegated;
        task.delegationState = BL_TaskDelegationState::unallocated;
        task.workerSessionKey = std::nullopt;
        task.appendHistoryEvent(BL_TaskHistoryEvent {
            QUuid::createUuid(), BL_EventType::taskMoved, now, std::nullopt, kRequeuedAtQuitDetail});
        task.taskLastActivityDate = now;
        task.updatedAt = now;
    });
    if (!requeued)
        return;
    m_context.persistence.persistTask(*requeued);
    qCInfo(lcState) << "task" << taskID << "goes back to the queue: Tessaron ends before its agent was started";
}

void DelegationCoordinator::dropDispatchIfTaskLeftProgress(const QUuid &taskID)
{
    const auto waiting = m_waitingDispatches.constFind(taskID);
    if (waiting != m_waitingDispatches.constEnd() && !isInProgress(waiting->projectID, taskID))
        settleDispatch(taskID, waiting->serial);
}

bool DelegationCoordinator::agentRunGoesOn(const QUuid &projectID, const QUuid &taskID) const
{
    const TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
    const auto task = store ? store->task(taskID) : std::nullopt;
    if (!task || !hasRunUnderWay(*task) || WorkerClaimTimeout::isAwaitingClaim(*task))
        return false;
    // On its way to the gate, waiting there, or let go by it without its
    // agent started yet: turned away and put back as nothing started.
    if (m_acceptedBeforeGate.contains(taskID) || m_letGoBeforeStart.contains(taskID))
        return false;
    // A resumed run waits at the gate only for a capture under way; its
    // agent was started by the process before.
    const auto waiting = m_waitingDispatches.constFind(taskID);
    return waiting == m_waitingDispatches.constEnd() || waiting->resumed;
}

bool DelegationCoordinator::isInProgress(const QUuid &projectID, const QUuid &taskID) const
{
    const TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
    const auto task = store ? store->task(taskID) : std::nullopt;
    return task && task->status == BL_TaskStatus::inProgress;
}

void DelegationCoordinator::handleWorkerEnded(const QUuid &projectID)
{
    refreshWorkerStatsForAllProjects();
    m_concerns.preview.requestRefreshIfVisible(projectID);
    scheduleReadyTasksAcrossWorkspaces();
}

void DelegationCoordinator::handleSlotReleased()
{
    refreshWorkerStatsForAllProjects();
    scheduleReadyTasksAcrossWorkspaces();
}

void DelegationCoordinator::scheduleReadyTasksIfCapacity(const QUuid &projectID)
{
    if (m_context.nodeRole.isClientNodeMode() || m_shutDown)
        return;
    resumeWaitingTasks();
    const TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
    if (!store)
        return;
    const qint64 freeSlots = m_workerPool.freeSlotCount();
    if (freeSlots <= 0)
        return;
    // A task handed out now could not be recorded as taken: after a restart
    // it would be handed out again. It waits until the writes are stored.
    if (m_context.persistence.tasksAwaitSaving()) {
        qCDebug(lcState) << "ready tasks of" << projectID << "wait until task writes are stored";
        return;
    }
    const QList<BL_Task> ready = store->readyTasksAwaitingDelegation();
    for (qsizetype i = 0; i < ready.size() && i < freeSlots; ++i)
        requestDelegation(ready[i].blID, projectID, QStringLiteral("auto-ready-pickup"));
}

void DelegationCoordinator::requestDelegation(const QUuid &taskID, const QUuid &projectID, const QString &source)
{
    if (m_context.nodeRole.isClientNodeMode() || m_shutDown)
        return; // a client node's board actions send it to the main node
    if (!m_context.cloudSync.cloudSyncConditionHolds()) {
        performDelegationRequest(taskID, projectID, source);
        return;
    }
    auto deferred
        = [](QPointer<DelegationCoordinator> self, QUuid taskID, QUuid projectID, QString source) -> QCoro::Task<> {
        auto polling = self->m_context.cloudSync.pollRemoteTasksAcrossProjects(QStringLiteral("before-delegation"));
        co_await std::move(polling);
        if (!self)
            co_return;
        // The task may have gone or been delegated while the poll ran; an
        // automatic pickup only takes a task that is still waiting.
        const TaskBoardStore *store = self->m_context.workspaces.taskStore(projectID);
        const auto task = store ? store->task(taskID) : std::nullopt;
        if (!task)
            co_return;
        if (source == QStringLiteral("auto-ready-pickup")
            && (task->status != BL_TaskStatus::queued || task->workerState != BL_TaskWorkerState::notDelegated)) {
            qCDebug(lcState) << "ready task" << taskID << "was taken while the backend was polled";
            co_return;
        }
        self->performDelegationRequest(taskID, projectID, source);
    };
    m_scope.spawnWith([&] { return deferred(QPointer<DelegationCoordinator>(this), taskID, projectID, source); });
}

void DelegationCoordinator::performDelegationRequest(const QUuid &taskID, const QUuid &projectID, const QString &source)
{
    TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
    if (!store || m_shutDown)
        return;
    const auto current = store->task(taskID);
    if (!current)
        return;
    qCDebug(lcState) << "delegating task" << taskID << "of workspace" << projectID << "from" << source;
    const BL_Task updated = TaskCreation::markedForDelegation(*current, m_clock);
    store->applyIncrementalUpdate(updated, current);
    m_context.persistence.persistTask(updated);
    m_eventBus.send(TaskCreation::taskDelegatedEvent(updated, m_managerID, source, m_clock));

    std::optional<QString> rootPath;
    for (const BL_Workspace &workspace : m_context.workspaces.projects())
        if (workspace.id == projectID)
            rootPath = workspace.rootPath;
    m_eventBus.send(TaskCreation::delegationRequestedEvent(updated, m_managerID, source, rootPath, m_clock));
}

// The running figure counts the slots the workspace's tasks hold: a slot is
// taken from the assignment, before the task shows in progress, and kept
// until its run ends, wherever the task was moved meanwhile.
void DelegationCoordinator::refreshWorkerStats(const QUuid &projectID)
{
    const qint64 assigned = m_context.workspaces.taskStore(projectID) ? m_workerPool.runningCount(projectID) : 0;
    m_context.workspaces.setRunningWorkerCount(projectID, assigned);
}

void DelegationCoordinator::refreshWorkerStatsForAllProjects()
{
    const QList<QUuid> ids = m_context.workspaces.taskStoreIDs();
    for (const QUuid &id : ids)
        refreshWorkerStats(id);
}

void DelegationCoordinator::scheduleReadyTasksAcrossWorkspaces()
{
    if (m_context.nodeRole.isClientNodeMode())
        return;
    auto capacity = [this] {
        return std::max<qint64>(0, std::min<qint64>(m_workerPool.agents().size(), m_workerPool.sharedAgentCount()));
    };
    if (m_workerPool.activeAssignmentCount() >= capacity())
        return;
    const QList<BL_Workspace> projects = m_context.workspaces.projects();
    for (const BL_Workspace &workspace : projects) {
        scheduleReadyTasksIfCapacity(workspace.id);
        if (m_workerPool.activeAssignmentCount() >= capacity())
            return;
    }
}

void DelegationCoordinator::reconcileRunningAssignments(const QUuid &projectID)
{
    const TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
    if (!store) {
        m_context.workspaces.setRunningWorkerCount(projectID, 0);
        return;
    }
    // A slot belongs to its task until the run ends or the task leaves the
    // board; a delegation still waiting for its handshake (its task not yet
    // in progress) or a run whose card was moved keeps it, so the pool never
    // hands out more slots than runs may go on at once.
    UuidSet retaining;
    for (const QUuid &taskID : m_workerPool.assignedTaskIDs(projectID)) {
        if (store->taskByID().contains(taskID))
            retaining.insert(taskID);
    }
    m_workerPool.pruneAssignments(projectID, retaining);
    refreshWorkerStats(projectID);
}

void DelegationCoordinator::reconcilePendingWorkerClaims()
{
    const TimePoint cutoff = WorkerClaimTimeout::cutoff(m_clock.now());
    const QList<QUuid> projectIDs = m_context.workspaces.taskStoreIDs();
    for (const QUuid &projectID : projectIDs) {
        const TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
        if (!store)
            continue;
        const QList<BL_Task> pending = WorkerClaimTimeout::overdueClaims(store->taskByID(), cutoff);
        if (pending.isEmpty())
            continue;
        for (const BL_Task &task : pending) {
            qCDebug(lcState) << "no worker claimed task" << task.blID << "in time; its delegation is rejected";
            if (WorkerClaimTimeout::needsMoveToQueue(task)) {
                if (TaskBoardStore *board = m_context.workspaces.taskStore(projectID)) {
                    board->setTaskStatus(task.blID, BL_TaskStatus::queued, projectID, &m_eventBus);
                    const TaskBoardStore *after = m_context.workspaces.taskStore(projectID);
                    if (const auto moved = after ? after->task(task.blID) : std::nullopt) {
                        m_context.persistence.persistTask(*moved);
                        logTaskEvent(WorkerClaimTimeout::requeueLogEvent(*moved, m_clock), *moved);
                    }
                }
            }
            m_eventBus.send(WorkerClaimTimeout::rejectionEvent(task, m_clock));
        }
        scheduleReadyTasksAcrossWorkspaces();
    }
}

void DelegationCoordinator::setWorkerPoolSize(const QUuid &projectID, qint64 requestedSize)
{
    if (!isListedWorkspace(projectID))
        return;
    const qint64 agents = m_workerPool.agents().size();
    const qint64 size = std::max<qint64>(1, std::min({requestedSize, maximumWorkerPoolSize, agents}));
    if (size == m_context.workspaces.sharedWorkerPoolSize())
        return;
    qCDebug(lcState) << "worker pool size" << size << "(asked for" << requestedSize << ")";
    m_workerPool.setSharedAgentCount(std::min(size, agents));
    m_context.workspaces.setSharedWorkerPoolSize(size);
    const QList<BL_Workspace> projects = m_context.workspaces.projects();
    QHash<QUuid, qint64> counts = m_context.workspaces.agentCountByProjectID();
    for (const BL_Workspace &workspace : projects) {
        counts.insert(workspace.id, size);
        m_concerns.poolSizes.rememberPoolSize(workspace.id, workspace.name, workspace.rootPath, size);
    }
    m_context.workspaces.setAgentCounts(counts);
    refreshWorkerStatsForAllProjects();
    scheduleReadyTasksAcrossWorkspaces();
}

void DelegationCoordinator::takeUpInterruptedTasks()
{
    QList<QUuid> projectIDs;
    for (const BL_Workspace &workspace : m_context.workspaces.projects())
        projectIDs.append(workspace.id);
    takeUpInterruptedTasksOf(projectIDs);
}

void DelegationCoordinator::takeUpInterruptedTasks(const QUuid &projectID)
{
    takeUpInterruptedTasksOf({projectID});
}

void DelegationCoordinator::takeUpInterruptedTasksOf(const QList<QUuid> &projectIDs)
{
    if (m_context.nodeRole.isClientNodeMode())
        return;
    QStringList asked;
    for (const QUuid &projectID : projectIDs) {
        const TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
        if (!store)
            continue;
        // The runs to take up, longest idle first. A run of this process
        // holds its slot until it ends; one taken up already waits or runs.
        // (Only tasks in progress can be runs: a board holds thousands of
        // tasks, few of them runs, and this follows every reload.)
        std::vector<const BL_Task *> runs;
        const TaskBoardStore::TaskMap &tasks = store->taskByID();
        for (const QUuid &taskID : store->columns().value(BL_TaskStatus::inProgress)) {
            const auto stored = tasks.constFind(taskID);
            if (stored == tasks.cend())
                continue;
            const BL_Task &task = *stored;
            if (InterruptedRuns::verdictFor(task).kind == InterruptedRuns::Verdict::Kind::resume
                && !m_workerPool.assignedAgentID(task.blID) && !m_takenUpOutcomes.contains(task.blID))
                runs.push_back(&task);
        }
        std::stable_sort(runs.begin(), runs.end(),
            [](const BL_Task *a, const BL_Task *b) { return a->taskLastActivityDate < b->taskLastActivityDate; });
        for (const BL_Task *task : runs) {
            m_waitingResumptions.append(WaitingResumption {projectID, task->blID});
            m_takenUpOutcomes.insert(task->blID, QString());
            asked.append(task->blID.toString(QUuid::WithoutBraces));
        }
    }
    if (asked.isEmpty())
        return;
    qCInfo(lcState).noquote() << "asking the agent tool how" << asked.size()
                              << "task(s) left under way when Tessaron last ended went:"
                              << asked.join(QStringLiteral(", "));
    resumeWaitingTasks();
}

void DelegationCoordinator::noteTakenUpOutcome(const QUuid &taskID, const QString &outcome)
{
    const auto entry = m_takenUpOutcomes.find(taskID);
    if (entry == m_takenUpOutcomes.end() || !entry->isEmpty())
        return;
    *entry = outcome;
    QStringList outcomes;
    for (auto it = m_takenUpOutcomes.constBegin(); it != m_takenUpOutcomes.constEnd(); ++it) {
        if (it->isEmpty())
            return; // more to come
        outcomes.append(it.key().toString(QUuid::WithoutBraces) + u' ' + *it);
    }
    outcomes.sort();
    qCInfo(lcState).noquote() << outcomes.size() << "task(s) took their outcome from the agent tool:"
                              << outcomes.join(QStringLiteral(", "));
    m_takenUpOutcomes.clear();
}

void DelegationCoordinator::resumeWaitingTasks()
{
    if (!m_engine || m_shutDown)
        return;
    while (!m_waitingResumptions.isEmpty() && m_workerPool.freeSlotCount() > 0) {
        const WaitingResumption waiting = m_waitingResumptions.takeFirst();
        const TaskBoardStore *store = m_context.workspaces.taskStore(waiting.projectID);
        const auto task = store ? store->task(waiting.taskID) : std::nullopt;
        const auto verdict = task ? InterruptedRuns::verdictFor(*task) : InterruptedRuns::Verdict {};
        if (verdict.kind != InterruptedRuns::Verdict::Kind::resume) {
            noteTakenUpOutcome(waiting.taskID, QStringLiteral("(left before it was asked)"));
            continue; // cancelled, moved or deleted meanwhile
        }
        const auto workspace = m_context.workspaces.project(waiting.projectID);
        if (!m_engine->resumeRun(waiting.projectID, waiting.taskID, verdict.sessionID, task->inputData,
                workspace ? std::optional<QString>(workspace->rootPath) : std::nullopt)) {
            m_waitingResumptions.prepend(waiting);
            return;
        }
        qCDebug(lcState) << "resumed task" << waiting.taskID << "on session" << verdict.sessionID;
    }
}

void DelegationCoordinator::createTask(const TaskCreationRequest &request)
{
    if (m_context.nodeRole.isClientNodeMode()) {
        // A client node's board actions send it to the main node; its
        // boards are the main node's mirror, nothing is made on them here.
        if (!TaskCreation::clientNodeRequestText(request.title, request.description))
            m_context.errors.setLastErrorMessage(TaskCreation::kTitleRequiredMessage);
        return;
    }
    TaskBoardStore *store = m_context.workspaces.taskStore(request.projectID);
    if (!store)
        return;
    std::optional<QString> workspaceName;
    for (const BL_Workspace &workspace : m_context.workspaces.projects())
        if (workspace.id == request.projectID)
            workspaceName = workspace.name;
    const auto task = TaskCreation::makeTask(request, workspaceName, TaskCreation::currentSubmitterUsername(), m_clock);
    if (!task) {
        m_context.errors.setLastErrorMessage(task.errorMessage());
        return;
    }
    // The task goes on the board and to disk once, with its creation
    // already in its history: the event's own fold below leaves it be.
    const BL_Event created = TaskCreation::taskCreatedEvent(*task, m_clock);
    const BL_Task shown = TaskTracking::folded(*task, created, m_clock);
    store->applyIncrementalUpdate(shown, store->task(shown.blID));
    m_context.persistence.persistTask(shown);
    m_foldedEventID = created.id;
    m_eventBus.send(created);
    m_foldedEventID.reset();
    if (task->status == BL_TaskStatus::queued)
        scheduleReadyTasksIfCapacity(request.projectID);
    if (m_context.cloudSync.cloudSyncConditionHolds()) {
        // The poll starts on a later turn, after the caller's work.
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_scope.spawnWith([this] {
                    return m_context.cloudSync.pollRemoteTasksAcrossProjects(QStringLiteral("local-create"));
                });
            },
            Qt::QueuedConnection);
    }
}

void DelegationCoordinator::handleEventForTaskTracking(const BL_Event &event)
{
    if (TaskTracking::onlyAppends(event)) {
        gatherFold(event);
        return;
    }
    // Every other event finds its task with what came before it folded in.
    foldGathered();
    const QUuid projectID = event.projectID;
    const QUuid taskID = event.taskID;
    // A move or a deletion published after the board changed: a dispatch
    // still waiting for its checkpoint does not wait on for nothing. A
    // deletion announced before the board has let go of the task (a task
    // file removed: the board takes the stored rows after the store's
    // deletion) turns it away all the same.
    if (const auto waiting = m_waitingDispatches.constFind(taskID); waiting != m_waitingDispatches.constEnd()) {
        if (event.type == BL_EventType::taskDeleted)
            settleDispatch(taskID, waiting->serial, true);
        else
            dropDispatchIfTaskLeftProgress(taskID);
    }
    if (!m_takenUpOutcomes.isEmpty()) {
        if (event.type == BL_EventType::workerTaskCompleted)
            noteTakenUpOutcome(taskID, QStringLiteral("completed"));
        else if (event.type == BL_EventType::workerTaskFailed)
            noteTakenUpOutcome(taskID, QStringLiteral("failed"));
        else if (event.type == BL_EventType::taskDeleted)
            noteTakenUpOutcome(taskID, QStringLiteral("(deleted)"));
    }
    const TaskTracking::Steps steps = TaskTracking::stepsFor(event);
    if (steps.output) {
        // Like the event log: output of a workspace that is not (or no
        // longer) listed is not written.
        if (!isListedWorkspace(projectID))
            return;
        if (steps.output->kind == TaskTracking::OutputStreamRoute::Kind::reset)
            m_concerns.taskLogs.resetTaskStdoutLog(projectID, taskID);
        else
            m_concerns.taskLogs.appendTaskStdoutChunk(projectID, taskID, steps.output->chunk);
        return;
    }
    if (steps.boardMove) {
        switch (*steps.boardMove) {
        case TaskTracking::BoardMoveReaction::none:
            break;
        case TaskTracking::BoardMoveReaction::scheduleWorkspace:
            scheduleReadyTasksIfCapacity(projectID);
            break;
        case TaskTracking::BoardMoveReaction::captureGitBefore:
            m_concerns.checkpoints.captureBefore(taskID, projectID);
            break;
        case TaskTracking::BoardMoveReaction::refreshBrowserAndCaptureGitAfter:
            m_concerns.preview.requestRefreshIfVisible(projectID);
            m_concerns.checkpoints.captureAfter(taskID, projectID);
            break;
        }
        reconcileRunningAssignments(projectID);
    }
    if (steps.refreshWorkerFigures)
        refreshWorkerStatsForAllProjects();
    if (steps.refreshBrowser)
        m_concerns.preview.requestRefreshIfVisible(projectID);

    TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
    if (!store || !store->task(taskID))
        return;
    // Folded already, or a task file's change: it reaches the card as its
    // event is sent (or the watcher stores it and the board takes the
    // stored row after it).
    if (m_foldedEventID == event.id || ProjectWatcher::isTaskFileEvent(event)) {
        logTaskEvent(event, *store->task(taskID));
        return;
    }
    if (!foldIntoTask(*store, event))
        return;

    if (steps.endOfRunStatus) {
        if (TaskBoardStore *board = m_context.workspaces.taskStore(projectID)) {
            board->setTaskStatus(taskID, *steps.endOfRunStatus, projectID, &m_eventBus);
            const TaskBoardStore *after = m_context.workspaces.taskStore(projectID);
            if (const auto ended = after ? after->task(taskID) : std::nullopt)
                m_context.persistence.persistTask(*ended);
        }
        m_concerns.checkpoints.captureAfter(taskID, projectID);
    }
    if (steps.rescheduleAcrossWorkspaces)
        scheduleReadyTasksAcrossWorkspaces();
}

bool DelegationCoordinator::foldIntoTask(TaskBoardStore &store, const BL_Event &event)
{
    const Clock &clock = m_clock;
    const auto updated
        = store.updateTask(event.taskID, [&](BL_Task &task) { TaskTracking::applyEvent(task, event, clock); });
    if (!updated)
        return false;
    m_context.persistence.persistTask(*updated);
    logTaskEvent(event, *updated);
    return true;
}

void DelegationCoordinator::gatherFold(const BL_Event &event)
{
    // As handleEventForTaskTracking() for such an event, whose steps are none.
    const QUuid taskID = event.taskID;
    if (m_waitingDispatches.contains(taskID))
        dropDispatchIfTaskLeftProgress(taskID);
    TaskBoardStore *store = m_context.workspaces.taskStore(event.projectID);
    if (!store)
        return;
    const auto found = store->taskByID().constFind(taskID);
    if (found == store->taskByID().cend())
        return;
    if (m_foldedEventID == event.id || ProjectWatcher::isTaskFileEvent(event)) {
        logTaskEvent(event, *found);
        return;
    }
    auto gathered = m_gathered.find(taskID);
    if (gathered != m_gathered.end() && gathered->projectID != event.projectID) {
        foldGathered(); // the task moved to another workspace meanwhile
        gathered = m_gathered.end();
    }
    if (!std::exchange(m_foldPosted, true))
        QMetaObject::invokeMethod(this, &DelegationCoordinator::foldGathered, Qt::QueuedConnection);
    if (gathered == m_gathered.end()) {
        // The task's first such event of the turn is folded at once, as any
        // other event; those that follow it in the turn are gathered.
        m_gathered.insert(taskID, Gathered {event.projectID, {}});
        m_gatheredOrder.append(taskID);
        foldIntoTask(*store, event);
        return;
    }
    gathered->fold.add(event, m_clock);
    // The fold changes none of what the log line holds of the task.
    logTaskEvent(event, *found);
}

void DelegationCoordinator::foldGathered()
{
    m_foldPosted = false;
    if (m_gathered.isEmpty())
        return;
    const QHash<QUuid, Gathered> gathered = std::exchange(m_gathered, {});
    const QList<QUuid> order = std::exchange(m_gatheredOrder, {});
    for (const QUuid &taskID : order) {
        const auto folds = gathered.constFind(taskID);
        TaskBoardStore *store = m_context.workspaces.taskStore(folds->projectID);
        if (!store || folds->fold.isEmpty())
            continue;
        const auto updated = store->updateTask(taskID, [&](BL_Task &task) { folds->fold.applyTo(task); });
        if (updated)
            m_context.persistence.persistTask(*updated);
    }
}
