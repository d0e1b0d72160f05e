#pragma once

#include "core/agents/BL_AgentLoopRecords.h"
#include "core/agents/BL_DelegationHandshakeCoordinator.h"
#include "core/agents/DispatchGate.h"
#include "core/agents/MainThreadPublisher.h"
#include "core/agents/TaskExecutionCanceller.h"
#include "core/common/Actor.h"
#include "core/common/Cancellation.h"
#include "core/model/BLEventBus.h"
#include "core/model/BL_Workspace.h"

#include <QFuture>
#include <QHash>
#include <QPointer>
#include <QPromise>
#include <QSet>
#include <QUuid>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// Runs delegated tasks on their agents: each run acknowledges its handshake
// ticket, announces that the worker accepted, was spawned and started, then
// asks the decision engine for a step, has the tool executor carry it out and
// records the observation, until the engine finishes the task, a step fails or
// the run is cancelled. Every step is an event, published on the main thread;
// the run waits for each publication before it goes on. Between announcing
// its start and its first step a run waits for its dispatch gate, when one is
// set, and a new run asks the gate again as it announces the action that
// starts its agent.
//
// The runner's operations and every state change of its runs happen on its
// own serial executor; any number of runs, one per task, interleave there at
// their waits.
class AsyncAgentRunner final : public TaskExecutionCanceller
{
public:
    // No tool executor: a BL_ShellToolExecutor on the same bus with its defaults.
    AsyncAgentRunner(BLEventBus &eventBus, BL_DelegationHandshakeCoordinator &handshakeCoordinator,
        std::shared_ptr<BL_AgentDecisionEngineProtocol> decisionEngine,
        std::shared_ptr<BL_ToolExecutorProtocol> toolExecutor = nullptr);
    ~AsyncAgentRunner();
    AsyncAgentRunner(const AsyncAgentRunner &) = delete;
    AsyncAgentRunner &operator=(const AsyncAgentRunner &) = delete;

    // Starts the task's run in the background (an earlier run of the task is
    // asked to stop) and finishes without waiting for it. With a
    // `resumedSessionID` the run takes up a task whose dispatch an earlier
    // process made: it announces the resumption instead of a new worker and
    // watches that session instead of dispatching again.
    QFuture<void> schedule(QUuid projectID, QUuid taskID, QUuid managerID, BL_Agent agent,
        BL_DelegationHandshakeTicket handshakeTicket, std::optional<QByteArray> taskInputData,
        std::optional<QString> projectRootPath, std::optional<QString> resumedSessionID = std::nullopt);
    // Asks the task's run to stop and stops its running command; true when the
    // tool executor ended a running process. Publishes nothing.
    QFuture<bool> cancelTaskExecution(QUuid taskID) override;

    // Whether a run of the task is registered, and whether its cancel mark is set.
    QFuture<bool> hasActiveRun(QUuid taskID);
    QFuture<bool> isMarkedCancelled(QUuid taskID);

    const std::shared_ptr<BL_ToolExecutorProtocol> &toolExecutor() const { return m_toolExecutor; }

    // The gate every later run waits for before its first step and asks
    // before it starts its agent; nothing (the default) lets runs go on at
    // once. Main thread; the gate is asked only while `lifetime` exists.
    void setDispatchGate(DispatchGate *gate, QObject *lifetime);

    // Called on the main thread after each run has ended, however it ended
    // (also a cancelled run that published nothing), with the ticket it was
    // scheduled with. Set before the first run is scheduled.
    std::function<void(const QUuid &projectID, const QUuid &taskID, const QUuid &ticketID)> onRunEnded;
    // Called on the main thread just before a run publishes its own outcome
    // (delegationRejected, workerTaskCompleted or workerTaskFailed): the run
    // ends with that publication. Set before the first run is scheduled.
    std::function<void(const QUuid &projectID, const QUuid &taskID, const QUuid &ticketID)> onRunEnding;

    // The key every task event of a run carries: "agent:" and the agent's id in lower case.
    static QString workerSessionKey(const QUuid &agentID);

    // How the details of a run's steps begin; a task's history shows from
    // them how far its run got.
    static inline const QString kActionQueuedDetail = QStringLiteral("Worker queued action: ");
    static inline const QString kObservationDetail = QStringLiteral("Worker recorded observation: ");
    // A resumed run's acceptance: this, the session, " after a restart.".
    static inline const QString kResumedDetailPrefix = QStringLiteral("Worker resumed session ");
    // The rejection of a run whose task left In Progress before its dispatch.
    static inline const QString kDispatchDroppedDetail
        = QStringLiteral("The task left In Progress before its agent was started; it was not dispatched.");

private:
    // The gate's answer for one run, settled once from either side: by the
    // gate on the main thread, or false by a cancellation on the executor.
    class DispatchClearance
    {
    public:
        DispatchClearance();
        QFuture<bool> future() { return m_promise.future(); }
        void settle(bool proceed);

    private:
        QPromise<bool> m_promise;
        std::atomic<bool> m_settled {false};
    };
    struct RunHandle
    {
        CancellationToken cancellation;
        quint64 serial = 0;
        std::shared_ptr<DispatchClearance> clearance;
    };
    struct RunRequest
    {
        QUuid projectID;
        QUuid taskID;
        QUuid managerID;
        BL_Agent agent;
        BL_DelegationHandshakeTicket ticket;
        std::optional<QByteArray> taskInputData;
        std::optional<QString> projectRootPath;
        std::optional<QString> resumedSessionID;
    };

    QCoro::Task<> runLoop(RunRequest request, RunHandle handle);
    // Asks the gate on the main thread and waits for its answer.
    QCoro::Task<bool> awaitDispatchClearance(const RunRequest &request, std::shared_ptr<DispatchClearance> clearance);
    // Publishes the "Action queued" event; for the action that starts the
    // run's agent only when the gate still lets it start. False when it
    // does not (nothing is published then).
    QCoro::Task<bool> announceAction(const RunRequest &request, BL_Event queued, bool startsAgent);
    QCoro::Task<> runAndCleanUp(RunRequest request, RunHandle handle);
    QCoro::Task<bool> cancelOnExecutor(QUuid taskID);
    QCoro::Task<> publish(QList<BL_Event> events);
    void announceEnding(const RunRequest &request);

    BLEventBus &m_eventBus;
    BL_DelegationHandshakeCoordinator &m_handshakeCoordinator;
    std::shared_ptr<BL_AgentDecisionEngineProtocol> m_decisionEngine;
    std::shared_ptr<BL_ToolExecutorProtocol> m_toolExecutor;

    // Touched only on the actor's thread.
    QHash<QUuid, RunHandle> m_activeRunTaskByTaskID;
    QSet<QUuid> m_cancelledTaskIDs;
    quint64 m_nextSerial = 1;

    // Touched only on the main thread.
    DispatchGate *m_dispatchGate = nullptr;
    QPointer<QObject> m_dispatchGateLifetime;

    MainThreadPublisher m_publisher;
    Actor m_actor; // last: its thread stops before the members above go
};
