/*
 * The pieces the claim monitor combines: the cutoff time, the test for a delegation still overdue
 * for its claim, and the two events produced for such a task.
 */
#include "core/state/WorkerClaimTimeout.h"
#include "core/model/ConversationTurns.h"

#include "core/state/TaskCreation.h"

namespace WorkerClaimTimeout {

TimePoint cutoff(TimePoint now)
{
    // E.g. a now of 12:02:00 gives a cutoff of 12:00:00.
    return now.addSeconds(-kTimeoutSeconds);
}

bool isAwaitingClaim(const BL_Task &task)
{
    if (task.delegationState != BL_TaskDelegationState::spawnPending
        && task.delegationState != BL_TaskDelegationState::allocated)
        return false;
    // A missing key fails the test, as does any key without the pending prefix, even in one of the
    // two waiting states.
    return task.workerSessionKey && task.workerSessionKey->startsWith(TaskCreation::kPendingSpawnKeyPrefix);
}

bool isOverdue(const BL_Task &task, TimePoint cutoff)
{
    return isAwaitingClaim(task) && task.taskLastActivityDate <= cutoff;
}

bool needsMoveToQueue(const BL_Task &task)
{
    return task.status != BL_TaskStatus::queued;
}

BL_Event requeueLogEvent(const BL_Task &task, const Clock &clock)
{
    BL_Event event = BL_Event::make(BL_EventType::taskMoved, task.projectID, task.blID);
    // Only the timestamp is set here; the event carries no payload.
    event.timestamp = clock.now();
    return event;
}

BL_Event rejectionEvent(const BL_Task &overdueTask, const Clock &clock)
{
    const BL_TaskConversationTurn turn
        = ConversationTurns::make(BL_TaskConversationRole::system, std::nullopt, kRejectionTurnContent, clock);

    BL_TaskEventPayload payload;
    payload.detail = kRejectionDetail;
    payload.conversationTurn = turn;
    // The key is taken from the task before the rejection is folded, so the event still names the
    // pending-spawn key that folding clears.
    payload.workerSessionKey = overdueTask.workerSessionKey;

    BL_Event event = BL_Event::make(BL_EventType::delegationRejected, overdueTask.projectID, overdueTask.blID, payload);
    event.timestamp = clock.now();
    return event;
}

} // namespace WorkerClaimTimeout
