/*
 * AgentEngine turns delegation events on the bus into agent runs and tracks which delegation holds
 * each task's worker-pool slot. A delegation request, or resumeRun, takes an agent from the pool
 * and records a SlotHolder with a fresh delegation number for the task. A coroutine then gets a
 * handshake ticket and schedules the run on the runner. The runner's onRunEnding and onRunEnded
 * callbacks mark and release the slot only for the holder whose ticket matches. Rejection,
 * completion and failure events give the slot back through completeSlot unless a run still holds
 * it.
 */
#include "core/agents/AgentEngine.h"

#include "core/agents/BL_DefaultDecisionEngine.h"

#include "core/common/FutureResult.h"

// When parts carries no decision engine, a BL_DefaultDecisionEngine built with 30 is used instead.
AgentEngine::AgentEngine(BLEventBus &eventBus, WorkerPool &workerPool, const QUuid &managerID, RunnerParts parts)
    : m_eventBus(eventBus),
      m_workerPool(workerPool),
      m_handshakeCoordinator(std::make_unique<BL_DelegationHandshakeCoordinator>()),
      m_runner(std::make_unique<AsyncAgentRunner>(eventBus, *m_handshakeCoordinator,
          parts.decisionEngine ? parts.decisionEngine : std::make_shared<BL_DefaultDecisionEngine>(30),
          parts.toolExecutor)),
      m_managerID(managerID)
{
    // Posted calls die with the runner, which this engine owns.
    m_runner->onRunEnded = [this](const QUuid &projectID, const QUuid &taskID, const QUuid &ticketID) {
        handleRunEnded(projectID, taskID, ticketID);
    };
    m_runner->onRunEnding
        = [this](const QUuid &, const QUuid &taskID, const QUuid &ticketID) { handleRunEnding(taskID, ticketID); };
    bindEvents();
}

AgentEngine::~AgentEngine()
{
    // Cancelled first, so no event reaches handle while the engine's members are being destroyed.
    m_subscription.cancel();
}

void AgentEngine::bindEvents()
{
    // The subscription ends with the engine, so the handler never outlives it.
    m_subscription = m_eventBus.subscribe([this](const BL_Event &event) { handle(event); });
}

void AgentEngine::handle(const BL_Event &event)
{
    switch (event.type) {
    case BL_EventType::delegationRequested:
        handleDelegationRequest(event);
        break;
    case BL_EventType::delegationAccepted:
        // A payload that fails to decode is dropped: no acceptance is reported.
        if (const auto payload = event.decodePayload<BL_DelegationPayload>(); payload && onDelegationAccepted)
            onDelegationAccepted(event.projectID, event.taskID, payload->agentID);
        break;
    case BL_EventType::delegationRejected:
        completeSlot(event.taskID);
        break;
    case BL_EventType::workerTaskCompleted:
        completeSlot(event.taskID);
        if (onWorkerCompleted)
            onWorkerCompleted(event.projectID, event.taskID);
        break;
    case BL_EventType::workerTaskFailed:
        completeSlot(event.taskID);
        if (onWorkerFailed)
            onWorkerFailed(event.projectID, event.taskID);
        break;
    default:
        break;
    }
}

void AgentEngine::handleDelegationRequest(const BL_Event &event)
{
    // The agent is taken inside this publication, so a scheduler that read the
    // pool's free slots before publishing has an exact limit.
    const std::optional<BL_Agent> agent = m_workerPool.requestAssignment(event.taskID, event.projectID);
    // The rejection comes back through this engine's own handler to completeSlot, which finds no
    // holder and simply completes the task in the pool.
    if (!agent) {
        m_eventBus.send(BL_Event::make(BL_EventType::delegationRejected, event.projectID, event.taskID));
        return;
    }
    // Inserting replaces any older holder of the same task; its ticket stays null until the
    // handshake finishes.
    const quint64 delegation = m_nextDelegation++;
    m_slotHolderByTaskID.insert(event.taskID, SlotHolder {delegation, QUuid()});
    const auto request = event.decodePayload<BL_DelegationRequestPayload>();
    // Without a decodable request payload, the engine's own manager is used, with no input data or
    // project root.
    RunStart start {event.projectID, event.taskID, request ? request->managerID : m_managerID,
        request ? request->taskInputData : std::nullopt, request ? request->projectRootPath : std::nullopt,
        std::nullopt};
    issueTicketAndSchedule(std::move(start), *agent, delegation); // goes on at later turns of the main thread
}

bool AgentEngine::resumeRun(const QUuid &projectID, const QUuid &taskID, const QString &sessionID,
    std::optional<QByteArray> taskInputData, std::optional<QString> projectRootPath)
{
    const std::optional<BL_Agent> agent = m_workerPool.requestAssignment(taskID, projectID);
    if (!agent)
        return false;
    const quint64 delegation = m_nextDelegation++;
    m_slotHolderByTaskID.insert(taskID, SlotHolder {delegation, QUuid()});
    RunStart start {projectID, taskID, m_managerID, std::move(taskInputData), std::move(projectRootPath), sessionID};
    issueTicketAndSchedule(std::move(start), *agent, delegation);
    return true;
}

void AgentEngine::completeSlot(const QUuid &taskID)
{
    const auto holder = m_slotHolderByTaskID.constFind(taskID);
    // Example: a worker completes while its run is still going (holder present, not ending, agent
    // assigned), so the slot waits for handleRunEnded.
    if (holder != m_slotHolderByTaskID.constEnd() && !holder->runEnding && m_workerPool.assignedAgentID(taskID))
        return; // its run goes on (or is about to start): the slot is given back when it ends
    m_workerPool.complete(taskID);
    m_slotHolderByTaskID.remove(taskID);
}

void AgentEngine::handleRunEnding(const QUuid &taskID, const QUuid &ticketID)
{
    const auto holder = m_slotHolderByTaskID.find(taskID);
    if (holder != m_slotHolderByTaskID.end() && holder->ticketID == ticketID)
        holder->runEnding = true;
}

void AgentEngine::handleRunEnded(const QUuid &projectID, const QUuid &taskID, const QUuid &ticketID)
{
    // Only the run of the delegation that still holds the slot gives it
    // back; an earlier run of a task delegated again holds nothing.
    const auto holder = m_slotHolderByTaskID.constFind(taskID);
    // A null ticket means the handshake has not finished. Example: a task delegated twice holds
    // ticket B, so the run of ticket A ends here without releasing anything.
    if (holder == m_slotHolderByTaskID.constEnd() || holder->ticketID.isNull() || holder->ticketID != ticketID)
        return;
    m_slotHolderByTaskID.erase(holder);
    if (!m_workerPool.assignedAgentID(taskID))
        return; // dropped meanwhile (the task left its board)
    m_workerPool.complete(taskID);
    if (onSlotReleased)
        onSlotReleased(projectID, taskID);
}

QCoro::Task<> AgentEngine::issueTicketAndSchedule(RunStart start, BL_Agent agent, quint64 delegation)
{
    // After each co_await the engine may be gone; this weak copy lets the coroutine check before
    // touching members.
    const std::weak_ptr<bool> alive = m_alive;
    auto issuing
        = futureResult(m_handshakeCoordinator->begin(start.projectID, start.taskID, start.managerID, agent.id));
    const BL_DelegationHandshakeTicket ticket = co_await std::move(issuing);
    if (alive.expired())
        co_return;
    // The ticket is recorded only if no newer delegation of the task has replaced this holder
    // meanwhile.
    if (const auto holder = m_slotHolderByTaskID.find(start.taskID);
        holder != m_slotHolderByTaskID.end() && holder->delegation == delegation)
        holder->ticketID = ticket.id;

    auto scheduling = futureResult(m_runner->schedule(start.projectID, start.taskID, start.managerID, agent, ticket,
        start.taskInputData, start.projectRootPath, start.resumedSessionID));
    co_await std::move(scheduling);
}
