// Delegation requests, persistence, the event pipelines with their timers,
// the accounting of running workers, the board's actions on tasks and the
// tasks' git checkpoints: the state's side of the delegation coordinator,
// the board actions and the checkpoint coordinator.
#include "core/state/AppState.h"

#include "core/state/BoardActions.h"
#include "core/state/ClientNode.h"
#include "core/state/DelegationCoordinator.h"
#include "core/state/HealthUsageMonitor.h"
#include "core/state/TaskCheckpointCoordinator.h"
#include "core/state/WebPreviewController.h"

#include <algorithm>

std::unique_ptr<DelegationCoordinator> AppState::makeDelegationCoordinator()
{
    DelegationCoordinator::Intervals intervals;
    intervals.workerClaimMonitor = workerClaimMonitorInterval;
    intervals.healthSnapshotRefresh = healthSnapshotRefreshInterval;
    intervals.remotePoll = remotePollInterval;
    intervals.clientNodePoll = clientNodePollInterval;

    return std::make_unique<DelegationCoordinator>(*m_clock, m_eventBus, *m_workerPool, m_managerID, intervals,
        stateContext(),
        DelegationCoordinator::Concerns {*m_taskLogWriter, *m_checkpoints, *m_preview, *m_bookmarkStore, *m_health});
}

void AppState::persistTask(const BL_Task &task)
{
    if (isClientNodeMode())
        return;
    // The upsert starts after the caller's synchronous work, in call order;
    // a failure is dropped.
    QMetaObject::invokeMethod(
        this, [this, task] { m_database->upsertTask(task); }, Qt::QueuedConnection);
}

bool AppState::tasksAwaitSaving() const
{
    return m_database->failure().has_value();
}

void AppState::requestDelegation(const QUuid &taskID, const QUuid &projectID, const QString &source)
{
    if (isClientNodeMode()) {
        m_clientNode->requestDelegation(taskID, projectID, source);
        return;
    }
    m_delegation->requestDelegation(taskID, projectID, source);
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

void AppState::setWorkerPoolSize(const QUuid &projectID, qint64 requestedSize)
{
    m_delegation->setWorkerPoolSize(projectID, requestedSize);
}

void AppState::createTask(const TaskCreationRequest &request)
{
    if (isClientNodeMode()) {
        m_clientNode->createTask(request);
        return;
    }
    m_delegation->createTask(request);
}

// ---- Board actions on tasks ----
// A client node sends them to its main node.

void AppState::markWorkerDone(const QUuid &taskID, const QUuid &projectID)
{
    if (isClientNodeMode()) {
        m_clientNode->moveTask(taskID, BL_TaskStatus::completed, projectID);
        return;
    }
    m_boardActions->markWorkerDone(taskID, projectID);
}

void AppState::moveTask(const QUuid &taskID, BL_TaskStatus status, const QUuid &projectID)
{
    if (isClientNodeMode()) {
        m_clientNode->moveTask(taskID, status, projectID);
        return;
    }
    m_boardActions->moveTask(taskID, status, projectID);
}

void AppState::closeTaskFromBoard(const QUuid &taskID, const QUuid &projectID)
{
    if (isClientNodeMode()) {
        // By the mirrored status: a running task is cancelled, any other deleted.
        const auto task = boardTask(projectID, taskID);
        if (!task)
            return;
        if (task->status == BL_TaskStatus::inProgress)
            m_clientNode->cancelRunningTask(taskID, projectID, QStringLiteral("task-card-close"));
        else
            m_clientNode->deleteTask(taskID, projectID);
        return;
    }
    m_boardActions->closeTaskFromBoard(taskID, projectID);
}

void AppState::cancelRunningTask(const QUuid &taskID, const QUuid &projectID, const QString &source)
{
    if (isClientNodeMode()) {
        m_clientNode->cancelRunningTask(taskID, projectID, source);
        return;
    }
    m_boardActions->cancelRunningTask(taskID, projectID, source);
}

void AppState::deleteTask(const QUuid &taskID, const QUuid &projectID)
{
    if (isClientNodeMode()) {
        m_clientNode->deleteTask(taskID, projectID);
        return;
    }
    m_boardActions->deleteTask(taskID, projectID);
}

void AppState::clearDoneTasks(const QUuid &projectID)
{
    if (isClientNodeMode()) {
        m_clientNode->clearDoneTasks(projectID);
        return;
    }
    m_boardActions->clearDoneTasks(projectID);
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
