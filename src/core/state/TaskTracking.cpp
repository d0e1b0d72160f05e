/*
 * Folds task events into a task's stored state and decides which follow-up steps each event calls
 * for. stepsFor() checks output routing first; an output event needs nothing else. Otherwise it
 * takes a board reaction from a taskMoved payload's target status and sets flags by event type.
 * applyEvent() stamps dates, appends history and conversation, takes a worker session key, and
 * sets the worker and delegation states; folded() does the same on a copy. onlyAppends() picks out
 * the events that GatheredFold can gather and apply to a task in one step.
 */
#include "core/state/TaskTracking.h"

#include "core/common/Json.h"
#include "core/common/UuidText.h"
#include "core/model/TaskListAppends.h"

namespace TaskTracking {
namespace {

    std::optional<BL_TaskEventPayload> taskEventPayload(const BL_Event &event)
    {
        return event.decodePayload<BL_TaskEventPayload>();
    }

    void setStates(BL_Task &task, BL_TaskWorkerState worker, BL_TaskDelegationState delegation)
    {
        task.workerState = worker;
        task.delegationState = delegation;
    }

} // namespace

std::optional<OutputStreamRoute> outputStreamRoute(const BL_Event &event)
{
    const auto payload = taskEventPayload(event);
    if (!payload)
        return std::nullopt;
    // A reset wins over a chunk carried in the same payload.
    if (payload->stdoutReset.value_or(false))
        return OutputStreamRoute {OutputStreamRoute::Kind::reset, QString()};
    // An empty chunk gives no route, so the event goes on to the other steps.
    if (payload->stdoutChunk && !payload->stdoutChunk->isEmpty())
        return OutputStreamRoute {OutputStreamRoute::Kind::append, *payload->stdoutChunk};
    return std::nullopt;
}

Steps stepsFor(const BL_Event &event)
{
    Steps steps;
    steps.output = outputStreamRoute(event);
    if (steps.output)
        return steps;

    if (event.type == BL_EventType::taskMoved) {
        if (const auto moved = event.decodePayload<BL_TaskMovedPayload>()) {
            // A taskMoved payload that does not decode leaves boardMove at its default.
            switch (moved->toStatus) {
            case BL_TaskStatus::backlog:
                steps.boardMove = BoardMoveReaction::none;
                break;
            case BL_TaskStatus::queued:
                steps.boardMove = BoardMoveReaction::scheduleWorkspace;
                break;
            case BL_TaskStatus::inProgress:
                steps.boardMove = BoardMoveReaction::captureGitBefore;
                break;
            case BL_TaskStatus::completed:
            case BL_TaskStatus::failed:
                steps.boardMove = BoardMoveReaction::refreshBrowserAndCaptureGitAfter;
                break;
            }
        }
    }

    switch (event.type) {
    case BL_EventType::delegationRequested:
    case BL_EventType::delegationAccepted:
        steps.refreshWorkerFigures = true;
        break;
    case BL_EventType::delegationRejected:
        steps.refreshWorkerFigures = true;
        steps.rescheduleAcrossWorkspaces = true;
        break;
    case BL_EventType::workerTaskCompleted:
    case BL_EventType::workerTaskFailed:
        steps.refreshWorkerFigures = true;
        steps.refreshBrowser = true;
        // Both outcomes also ask for a reschedule across workspaces, since the finished run frees
        // room in the pool.
        steps.endOfRunStatus
            = event.type == BL_EventType::workerTaskCompleted ? BL_TaskStatus::completed : BL_TaskStatus::failed;
        steps.rescheduleAcrossWorkspaces = true;
        break;
    default:
        break;
    }
    return steps;
}

QString agentWorkerSessionKey(const QUuid &agentID)
{
    // Example: agent id {1A2B...} gives "agent:1a2b...".
    return QStringLiteral("agent:") + UuidText::lower(agentID);
}

EventMetadata eventMetadata(const BL_Event &event)
{
    // A task-event payload is tried first. A raw payload is then tried as a delegation, a worker
    // result and a delegation request, in that order, and the first that parses wins.
    if (auto payload = event.decodePayload<BL_TaskEventPayload>())
        return {payload->agentID, payload->detail, payload->conversationTurn, payload->workerSessionKey};
    if (!event.payload)
        return {};
    const auto object = Json::parseObject(*event.payload);
    if (!object)
        return {};
    if (auto delegation = BL_DelegationPayload::fromJson(*object))
        return {delegation->agentID, QStringLiteral("Delegation accepted by worker."), std::nullopt,
            agentWorkerSessionKey(delegation->agentID)};
    if (auto result = BL_WorkerResultPayload::fromJson(*object))
        return {result->agentID, std::nullopt, std::nullopt, agentWorkerSessionKey(result->agentID)};
    // The request's managerID is used as the agent and its source as the detail.
    if (auto request = BL_DelegationRequestPayload::fromJson(*object))
        return {request->managerID, request->source, std::nullopt, std::nullopt};
    return {};
}

void applyEvent(BL_Task &task, const BL_Event &event, const Clock &clock)
{
    const EventMetadata metadata = eventMetadata(event);

    // The activity date comes from the event's own timestamp; updatedAt is the fold time.
    task.taskLastActivityDate = event.timestamp;
    task.updatedAt = clock.now();

    task.appendHistoryEvent(
        BL_TaskHistoryEvent {QUuid::createUuid(), event.type, event.timestamp, metadata.agentID, metadata.detail});

    if (metadata.conversationTurn)
        task.appendConversationTurn(*metadata.conversationTurn);

    // An empty key never overwrites a stored one.
    if (metadata.workerSessionKey && !metadata.workerSessionKey->isEmpty())
        task.workerSessionKey = metadata.workerSessionKey;

    switch (event.type) {
    case BL_EventType::taskCreated:
    case BL_EventType::taskModified:
    case BL_EventType::taskDeleted:
    case BL_EventType::taskMoved:
    case BL_EventType::delegationRequested:
        break;
    case BL_EventType::taskDelegated:
        setStates(task, BL_TaskWorkerState::delegatedAccepted, BL_TaskDelegationState::spawnPending);
        break;
    case BL_EventType::taskAcceptedByWorker:
    case BL_EventType::delegationAccepted:
        setStates(task, BL_TaskWorkerState::taskAcceptedByWorker, BL_TaskDelegationState::allocated);
        break;
    case BL_EventType::taskWorkerSpawned:
        setStates(task, BL_TaskWorkerState::taskActivelyUnderwayByWorker, BL_TaskDelegationState::claimed);
        break;
    case BL_EventType::taskActivelyUnderwayByWorker:
        setStates(task, BL_TaskWorkerState::taskActivelyUnderwayByWorker, BL_TaskDelegationState::activelyWorking);
        break;
    case BL_EventType::delegationRejected:
        setStates(task, BL_TaskWorkerState::notDelegated, BL_TaskDelegationState::unallocated);
        // Clears the key even when the metadata above just set it, so a rejected task keeps no
        // session key.
        task.workerSessionKey = std::nullopt;
        break;
    case BL_EventType::workerTaskCompleted:
        setStates(task, BL_TaskWorkerState::workerCompleted, BL_TaskDelegationState::completed);
        // Output is replaced only when the result carries some; otherwise earlier output stays.
        if (const auto result = event.decodePayload<BL_WorkerResultPayload>(); result && result->outputData)
            task.outputData = result->outputData;
        break;
    case BL_EventType::workerTaskFailed:
        setStates(task, BL_TaskWorkerState::workerFailed, BL_TaskDelegationState::failed);
        break;
    }
}

BL_Task folded(const BL_Task &task, const BL_Event &event, const Clock &clock)
{
    BL_Task copy = task;
    applyEvent(copy, event, clock);
    return copy;
}

bool onlyAppends(const BL_Event &event)
{
    // Passing events carry a made task-event payload with no key, reset or chunk. For them,
    // applyEvent() only stamps dates and appends history and conversation, which is exactly what
    // GatheredFold reproduces.
    if (event.type != BL_EventType::taskModified)
        return false;
    const auto *payload = event.madePayload<BL_TaskEventPayload>();
    return payload && (!payload->workerSessionKey || payload->workerSessionKey->isEmpty())
        && !payload->stdoutReset.value_or(false) && (!payload->stdoutChunk || payload->stdoutChunk->isEmpty());
}

void GatheredFold::add(const BL_Event &event, const Clock &clock)
{
    const auto *payload = event.madePayload<BL_TaskEventPayload>();
    // Callers add only events that passed onlyAppends(); the assertion checks the payload that
    // this relies on.
    Q_ASSERT(payload);
    ++m_count;
    m_lastActivity = event.timestamp;
    m_updatedAt = clock.now();
    m_history.append(
        BL_TaskHistoryEvent {QUuid::createUuid(), event.type, event.timestamp, payload->agentID, payload->detail});
    // Keeps only the newest kHistoryLimit entries. Example: with a limit of N, after N+1 adds the
    // first entry is gone.
    if (m_history.size() > BL_Task::kHistoryLimit)
        m_history.removeFirst();
    if (payload->conversationTurn) {
        m_turns.append(*payload->conversationTurn);
        if (m_turns.size() > BL_Task::kConversationLimit)
            m_turns.removeFirst();
    }
}

void GatheredFold::applyTo(BL_Task &task) const
{
    // With nothing gathered, the task is left untouched, dates included.
    if (m_count == 0)
        return;
    task.taskLastActivityDate = m_lastActivity;
    task.updatedAt = m_updatedAt;
    TaskListAppends::appendHistoryEvents(task, m_history);
    TaskListAppends::appendConversationTurns(task, m_turns);
}

} // namespace TaskTracking
