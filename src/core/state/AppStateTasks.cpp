// Delegation requests, persistence, the event pipelines with their timers,
// the accounting of running workers, the board's actions on tasks and the
// tasks' git checkpoints: the state's side of the delegation coordinator,
// the board actions and the checkpoint coordinator.
#include "core/state/AppState.h"

#include "core/state/ActiveBoardActions.h"
#include "core/state/BoardActions.h"
#include "core/state/DelegationCoordinator.h"
#include "core/state/HealthUsageMonitor.h"
#include "core/state/TaskCheckpointCoordinator.h"
#include "core/state/TaskWriteQueue.h"
#include "core/state/WebPreviewController.h"

#include <algorithm>

// Builds the delegation coordinator from the state's interval constants. The task log writer,
// checkpoints, preview, bookmark store and health monitor are passed by reference, so all of them
// must already exist.
std::unique_ptr<DelegationCoordinator> AppState::makeDelegationCoordinator()
{
    DelegationCoordinator::Intervals intervals;
    intervals.workerClaimMonitor = workerClaimMonitorInterval;
    intervals.healthSnapshotRefresh = healthSnapshotRefreshInterval;
    intervals.remotePoll = remotePollInterval;

    return std::make_unique<DelegationCoordinator>(*m_clock, m_eventBus, *m_workerPool, m_managerID, intervals,
        stateContext(),
        DelegationCoordinator::Concerns {*m_taskLogWriter, *m_checkpoints, *m_preview, *m_bookmarkStore, *m_health});
}

void AppState::persistTask(const BL_Task &task)
{
    m_persistence->persistTask(task);
}

// Reports whether the persistence layer still holds tasks that have not yet been saved.
bool AppState::tasksAwaitSaving() const
{
    return m_persistence->tasksAwaitSaving();
}

// Hands out the active board actions. The pointer is const inside this const method, but the
// object it points to is not, so callers may act through the reference.
TaskBoardActions &AppState::boardActions() const
{
    return *m_activeBoardActions;
}

// Delegation requests and task creation go through the active board actions; the stats, scheduling
// and reconciling calls below go to the delegation coordinator.
void AppState::requestDelegation(const QUuid &taskID, const QUuid &projectID, const QString &source)
{
    m_activeBoardActions->requestDelegation(taskID, projectID, source);
}

void AppState::refreshWorkerStats(const QUuid &projectID)
{
    m_delegation->refreshWorkerStats(projectID);
}

void AppState::refreshWorkerStatsForAllProjects()
{
    m_delegation->refreshWorkerStatsForAllProjects();
}

void AppState::scheduleReadyTasksAcrossWorkspaces()
{
    m_delegation->scheduleReadyTasksAcrossWorkspaces();
}

void AppState::reconcileRunningAssignments(const QUuid &projectID)
{
    m_delegation->reconcileRunningAssignments(projectID);
}

void AppState::reconcilePendingWorkerClaims()
{
    m_delegation->reconcilePendingWorkerClaims();
}

// The requested size is passed through unchanged; any limits are applied by the coordinator.
void AppState::setWorkerPoolSize(const QUuid &projectID, qint64 requestedSize)
{
    m_delegation->setWorkerPoolSize(projectID, requestedSize);
}

void AppState::createTask(const TaskCreationRequest &request)
{
    m_activeBoardActions->createTask(request);
}

// ---- Board actions on tasks ----

void AppState::markWorkerDone(const QUuid &taskID, const QUuid &projectID)
{
    // Every board action in this group forwards to the active board actions with the same ids.
    m_activeBoardActions->markWorkerDone(taskID, projectID);
}

void AppState::moveTask(const QUuid &taskID, BL_TaskStatus status, const QUuid &projectID)
{
    m_activeBoardActions->moveTask(taskID, status, projectID);
}

void AppState::closeTaskFromBoard(const QUuid &taskID, const QUuid &projectID)
{
    m_activeBoardActions->closeTaskFromBoard(taskID, projectID);
}

void AppState::cancelRunningTask(const QUuid &taskID, const QUuid &projectID, const QString &source)
{
    m_activeBoardActions->cancelRunningTask(taskID, projectID, source);
}

void AppState::deleteTask(const QUuid &taskID, const QUuid &projectID)
{
    m_activeBoardActions->deleteTask(taskID, projectID);
}

void AppState::clearDoneTasks(const QUuid &projectID)
{
    m_activeBoardActions->clearDoneTasks(projectID);
}

const QSet<QUuid> &AppState::cancellationInFlightTaskIDs() const
{
    return m_boardActions->cancellationInFlightTaskIDs();
}

// ---- Task git checkpoints ----

TaskGitCheckpointService AppState::taskGitCheckpointService() const
{
    return m_checkpoints->service();
}

// Answered by the delegation coordinator, not the checkpoint coordinator, because it concerns a
// dispatch still waiting on its start checkpoint.
bool AppState::isDispatchAwaitingStartCheckpoint(const QUuid &taskID) const
{
    return m_delegation->isDispatchWaiting(taskID);
}

const QSet<QUuid> &AppState::gitBeforeCheckpointInFlightTaskIDs() const
{
    return m_checkpoints->beforeInFlightTaskIDs();
}

const QSet<QUuid> &AppState::gitAfterCheckpointInFlightTaskIDs() const
{
    return m_checkpoints->afterInFlightTaskIDs();
}

void AppState::reconcileTaskGitCheckpointIfNeeded(const QUuid &taskID, const QUuid &projectID)
{
    m_checkpoints->reconcileIfNeeded(taskID, projectID);
}

void AppState::maybeFinalizePendingTaskGitDiffIfNeeded(const QUuid &taskID, const QUuid &projectID)
{
    m_checkpoints->finalizePendingIfNeeded(taskID, projectID);
}
