// Git checkpoints of tasks: the façade over TaskCheckpointCoordinator.
#include "core/state/AppState.h"

#include "core/state/TaskCheckpointCoordinator.h"

// Returned by value, so the caller holds its own TaskGitCheckpointService object rather than a
// reference into the coordinator.
TaskGitCheckpointService AppState::taskGitCheckpointService() const
{
    return m_checkpoints->service();
}

// Both in-flight sets are references into the coordinator, one for "before" captures and one for
// "after" captures.
const QSet<QUuid> &AppState::gitBeforeCheckpointInFlightTaskIDs() const
{
    return m_checkpoints->beforeInFlightTaskIDs();
}

const QSet<QUuid> &AppState::gitAfterCheckpointInFlightTaskIDs() const
{
    return m_checkpoints->afterInFlightTaskIDs();
}

void AppState::captureTaskGitBeforeCheckpoint(const QUuid &taskID, const QUuid &projectID)
{
    m_checkpoints->captureBefore(taskID, projectID);
}

void AppState::captureTaskGitAfterCheckpoint(const QUuid &taskID, const QUuid &projectID)
{
    m_checkpoints->captureAfter(taskID, projectID);
}

// Reconciles one task. reconcilePendingTaskGitCheckpoints below takes no ids and leaves the choice
// of tasks to the coordinator.
void AppState::reconcileTaskGitCheckpointIfNeeded(const QUuid &taskID, const QUuid &projectID)
{
    m_checkpoints->reconcileIfNeeded(taskID, projectID);
}

void AppState::maybeFinalizePendingTaskGitDiffIfNeeded(const QUuid &taskID, const QUuid &projectID)
{
    m_checkpoints->finalizePendingIfNeeded(taskID, projectID);
}

void AppState::reconcilePendingTaskGitCheckpoints()
{
    m_checkpoints->reconcilePending();
}
