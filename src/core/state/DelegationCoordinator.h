#pragma once

#include "core/agents/DispatchGate.h"
#include "core/common/CoroutineScope.h"
#include "core/common/TimePoint.h"
#include "core/model/BLEventBus.h"
#include "core/model/BL_Task.h"
#include "core/model/BL_Workspace.h"
#include "core/state/HealthUsageSource.h"
#include "core/state/PreviewRefresh.h"
#include "core/state/StateContext.h"
#include "core/state/TaskCheckpoints.h"
#include "core/state/TaskCreation.h"
#include "core/state/TaskDelegation.h"
#include "core/state/TaskLogSink.h"
#include "core/state/TaskTracking.h"
#include "core/storage/WorkspacePoolSizeStore.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <functional>
#include <memory>
#include <vector>

class AgentEngine;
class TaskBoardStore;
class WorkerPool;

// Hands queued tasks to the worker pool and follows them through their runs:
// delegation requests, the pickup of ready tasks while the pool has room, the
// reactions to the task events on the bus and to the engine's run outcomes,
// the periodic timers (the worker-claim monitor and the polls it ticks for
// others) and the running-worker figures. It is the runs' dispatch gate: a
// run dispatches once its task's starting checkpoint is in, and never when
// the task left In Progress while it waited. Lives on the main thread.
class DelegationCoordinator final : public QObject, public TaskDelegation, public DispatchGate
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DelegationCoordinator)

public:
    // How often the periodic timers fire, in seconds.
    struct Intervals
    {
        double workerClaimMonitor = 0;
        double healthSnapshotRefresh = 0;
        double remotePoll = 0;
    };

    // The concerns the coordinator reaches besides the shared context; all
    // of them outlive it.
    struct Concerns
    {
        // The task's debug and output logs.
        TaskLogSink &taskLogs;
        // The start and end checkpoints of a run.
        TaskCheckpoints &checkpoints;
        // Reloads a shown preview after a run changed the workspace.
        PreviewRefresh &preview;
        // Keeps a chosen pool size with each workspace's bookmark.
        WorkspacePoolSizeStore &poolSizes;
        // The health timer's refresh.
        HealthUsageSource &health;
    };

    // The largest pool the user may choose.
    static constexpr qint64 maximumWorkerPoolSize = 6;

    DelegationCoordinator(const Clock &clock, BLEventBus &eventBus, WorkerPool &workerPool, QUuid managerID,
        Intervals intervals, StateContext context, Concerns concerns, QObject *parent = nullptr);
    ~DelegationCoordinator() override;

    // Takes the engine's run outcomes (when there is an engine), subscribes
    // to the bus and starts the timers. Call once, at the point of the bus
    // subscription order where task tracking belongs.
    void bindEventPipelines(AgentEngine *engine);

    // Delegates the task, after a backend poll when cloud sync is on.
    void requestDelegation(const QUuid &taskID, const QUuid &projectID, const QString &source) override;
    // Marks the task delegated, stores it and publishes taskDelegated and
    // delegationRequested.
    void performDelegationRequest(const QUuid &taskID, const QUuid &projectID, const QString &source);
    // Delegates the workspace's ready tasks, as many as the pool has free slots.
    void scheduleReadyTasksIfCapacity(const QUuid &projectID) override;
    // The same over every workspace in order, until the pool is full.
    void scheduleReadyTasksAcrossWorkspaces();

    // The running figure of one workspace / of every workspace with a board.
    void refreshWorkerStats(const QUuid &projectID) override;
    void refreshWorkerStatsForAllProjects();
    // Frees the slots of tasks no longer on the board and refreshes the figure.
    void reconcileRunningAssignments(const QUuid &projectID) override;
    // Re-queues every delegation that no worker claimed in time.
    void reconcilePendingWorkerClaims();
    // Sets the shared pool size, clamped to 1…6 and the number of agents.
    void setWorkerPoolSize(const QUuid &projectID, qint64 requestedSize);

    // Builds, shows, stores and announces a new task; a queued one is
    // delegated at once while the pool has room.
    void createTask(const TaskCreationRequest &request) override;

    // Resumes, as the pool has room, every task a run of the previous
    // process left in progress, so that it takes its outcome from the agent
    // tool (see InterruptedRuns); over every listed workspace, or one.
    // Tasks a run of this process holds are left alone.
    void takeUpInterruptedTasks() override;
    void takeUpInterruptedTasks(const QUuid &projectID) override;
    bool agentRunGoesOn(const QUuid &projectID, const QUuid &taskID) const override;

    // The bus subscriber: folds a task event into its task and reacts to it.
    void handleEventForTaskTracking(const BL_Event &event);
    // The engine's outcomes.
    void handleDelegationAccepted(const QUuid &projectID, const QUuid &taskID);
    void handleWorkerEnded(const QUuid &projectID);
    void handleSlotReleased();

    // The dispatch gate: waits for the task's starting checkpoint (taken now
    // unless the run is resumed or the task has one), then lets the run go on
    // while its task is still in progress on its board.
    void awaitDispatch(
        const QUuid &projectID, const QUuid &taskID, bool resumed, std::function<void(bool proceed)> proceed) override;
    bool isDispatchWaiting(const QUuid &taskID) const { return m_waitingDispatches.contains(taskID); }
    // The last word before a run's agent is started: yes until the end
    // begins. From here on the run's task counts as started.
    bool agentMayStart(const QUuid &projectID, const QUuid &taskID) override;

    // An orderly end (a quit, the window closed, a termination signal):
    // every task whose agent has not been started (its run waits at the
    // gate, is on its way there from its worker's handshake or was let go
    // by it and has not announced the action that starts its agent yet, or
    // its delegation waits for a worker's claim) goes back to the queue and
    // is stored so, to be handed out once after the next start. Nothing is
    // handed out or started from here on. A run resumed from an earlier
    // process is left as it is (its agent was started then).
    void shutDown();
    // The history detail of a task put back that way.
    static inline const QString kRequeuedAtQuitDetail
        = QStringLiteral("Tessaron was quit before the task's agent was started; the task is back in the queue.");

private:
    // After the starting checkpoint: waits until the task's writes so far
    // (its hand-out) are stored, then settles the dispatch.
    void awaitHandOutStored(const QUuid &taskID, quint64 serial, bool resumed);
    bool isListedWorkspace(const QUuid &projectID) const;
    // Calls `tick` on this object every `seconds`.
    void every(double seconds, void (DelegationCoordinator::*tick)());
    // The timers' ticks: the health refresh and the backend poll.
    void refreshHealthOnInterval();
    void pollRemoteTasksOnInterval();
    // Appends to the debug log of a task of a listed workspace.
    void logTaskEvent(const BL_Event &event, const BL_Task &task);
    // An event that only adds to its task (see TaskTracking::onlyAppends):
    // logged at once; folded at once when it is the task's first of this
    // turn of the event loop, else with the others that followed it.
    void gatherFold(const BL_Event &event);
    // Folds `event` into its task on `store`, stores the task and logs the
    // event; false when the task is not there.
    bool foldIntoTask(TaskBoardStore &store, const BL_Event &event);
    // Folds what was gathered into the tasks, and stores them.
    void foldGathered();
    // Starts the waiting resumptions while the pool has free agents; one
    // whose task has moved on meanwhile is dropped.
    void resumeWaitingTasks();
    // Answers the task's waiting dispatch (the one of that serial): go on
    // while the task is in progress.
    void settleDispatch(const QUuid &taskID, quint64 serial, bool refused = false);
    // Puts a task whose agent was not started back in the queue at shutdown.
    void requeueAtShutdown(const QUuid &projectID, const QUuid &taskID);
    // Turns the task's waiting dispatch away at once when the task has left
    // In Progress (or its board).
    void dropDispatchIfTaskLeftProgress(const QUuid &taskID);
    bool isInProgress(const QUuid &projectID, const QUuid &taskID) const;
    void takeUpInterruptedTasksOf(const QList<QUuid> &projectIDs);
    // Records how a taken-up task ended; once every one has, says in one
    // log line which tasks took their outcome from the agent tool.
    void noteTakenUpOutcome(const QUuid &taskID, const QString &outcome);

    struct WaitingResumption
    {
        QUuid projectID;
        QUuid taskID;
    };

    const Clock &m_clock;
    BLEventBus &m_eventBus;
    WorkerPool &m_workerPool;
    QUuid m_managerID;
    Intervals m_intervals;
    StateContext m_context;
    Concerns m_concerns;
    AgentEngine *m_engine = nullptr; // set by bindEventPipelines; outlives the runs it starts
    QList<WaitingResumption> m_waitingResumptions; // oldest first
    struct WaitingDispatch
    {
        QUuid projectID;
        std::function<void(bool)> proceed;
        quint64 serial = 0;
        bool resumed = false;
    };
    QHash<QUuid, WaitingDispatch> m_waitingDispatches; // by task; the newest run's wait
    // Runs whose worker took a delegation of this process and that have not
    // reached the gate yet (task → workspace): their agents are not started.
    QHash<QUuid, QUuid> m_acceptedBeforeGate;
    // Runs of this process that the gate let go and whose agents are not
    // started yet (task → workspace): they have still to choose the agent
    // and announce the action that starts it.
    QHash<QUuid, QUuid> m_letGoBeforeStart;
    quint64 m_nextDispatchSerial = 1;
    // The tasks taken up since the last report, with their outcome (empty
    // while the tool is still asked).
    QHash<QUuid, QString> m_takenUpOutcomes;
    std::optional<QUuid> m_foldedEventID; // the event being sent of a task that already holds it
    // Output lines come one event each, hundreds a frame: after a task's
    // first of a turn, their folds are gathered by task and taken up
    // together at the end of the turn, or before any other event is handled.
    struct Gathered
    {
        QUuid projectID;
        TaskTracking::GatheredFold fold;
    };
    QHash<QUuid, Gathered> m_gathered; // by task
    QList<QUuid> m_gatheredOrder; // the tasks, in the order of their first event
    bool m_foldPosted = false;
    bool m_shutDown = false; // nothing more is handed out
    std::vector<BLEventSubscription> m_cancellables;
    std::vector<std::unique_ptr<QTimer>> m_timers;
    CoroutineScope m_scope; // last, so its coroutines are let go first
};
