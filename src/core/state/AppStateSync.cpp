// The cloud sync's side of the state: its operations and published fields
// forward to the cloud sync.
#include "core/state/AppState.h"

#include "core/state/AccountSession.h"
#include "core/state/CloudSync.h"
#include "core/state/TaskWriteQueue.h"

// Keeps the state's remote-poll constants equal to the cloud sync's at compile time.
static_assert(AppState::remotePollInterval == CloudSync::remotePollInterval);
static_assert(AppState::remotePollBackoffMaxInterval == CloudSync::remotePollBackoffMaxInterval);
static_assert(AppState::remotePollInactiveInterval == CloudSync::remotePollInactiveInterval);

// Needs `m_accounts` already built, since it supplies the API client and is passed whole. The
// shared pieces, including settings, are handed over in one bundle.
std::unique_ptr<CloudSync> AppState::makeCloudSync(const ApplicationActivity &activity)
{
    return std::make_unique<CloudSync>(m_accounts->apiClient(), *m_clock, activity,
        CloudSync::Shared {*m_workspaces, *m_nodeRole, *m_persistence, *m_remoteSync, m_settings}, *m_accounts);
}

// ---- The switch and the poll ----

const std::optional<TimePoint> &AppState::remoteLastSyncAt() const
{
    return m_cloudSync->remoteLastSyncAt();
}

bool AppState::cloudSyncConditionHolds() const
{
    return m_cloudSync->cloudSyncConditionHolds();
}

void AppState::forgetNodeRegistration()
{
    m_cloudSync->forgetNodeRegistration();
}

void AppState::setRemoteTaskSyncFeatureEnabled(bool enabled)
{
    m_cloudSync->setRemoteTaskSyncFeatureEnabled(enabled);
}

// Paired with recordRemotePollOutcome: the check goes first, and the outcome is recorded with the
// same reason string. Both decisions live in the cloud sync.
bool AppState::shouldAttemptRemotePoll(const QString &reason)
{
    return m_cloudSync->shouldAttemptRemotePoll(reason);
}

void AppState::recordRemotePollOutcome(bool success, const QString &reason)
{
    m_cloudSync->recordRemotePollOutcome(success, reason);
}

QCoro::Task<> AppState::pollRemoteTasksAcrossProjects(QString reason)
{
    return m_cloudSync->pollRemoteTasksAcrossProjects(std::move(reason));
}

// ---- Node registration and heartbeat ----

QCoro::Task<bool> AppState::ensureNodeRegistrationIfNeeded()
{
    return m_cloudSync->ensureNodeRegistrationIfNeeded();
}

// Results are moved into the coroutine so it owns them across suspensions.
QCoro::Task<> AppState::emitHeartbeatFromHealthCheck(
    QList<HealthCheckResult> results, std::optional<TimePoint> checkedAt)
{
    return m_cloudSync->emitHeartbeatFromHealthCheck(std::move(results), checkedAt);
}

// ---- Push and pull of one workspace ----

QCoro::Task<bool> AppState::ensureRemoteProjectAccessible(BL_Workspace project)
{
    return m_cloudSync->ensureRemoteProjectAccessible(std::move(project));
}

// Static on CloudSync, so computing a digest needs no cloud sync instance.
QString AppState::taskDigest(const BL_Task &task)
{
    return CloudSync::taskDigest(task);
}

QCoro::Task<> AppState::emitLocalProjectStateToRemote(QUuid projectID)
{
    return m_cloudSync->emitLocalProjectStateToRemote(projectID);
}

// Everything is taken by value and moved, since the coroutine may suspend and must not hold
// references to the caller's task, URL or token.
QCoro::Task<Result<QUuid>> AppState::upsertRemoteTaskForLocalTask(
    BL_Task task, QUuid projectID, QString baseURL, QString accessToken)
{
    return m_cloudSync->upsertRemoteTaskForLocalTask(
        std::move(task), projectID, std::move(baseURL), std::move(accessToken));
}

BL_Task AppState::remapRemoteTaskToLocal(const BL_Task &remote, const QUuid &projectID)
{
    return m_cloudSync->remapRemoteTaskToLocal(remote, projectID);
}

// Also static. It combines a pulled task with its local copy without touching the cloud sync's
// state.
BL_Task AppState::mergedPulledTask(const BL_Task &pulled, const BL_Task &local)
{
    return CloudSync::mergedPulledTask(pulled, local);
}

QCoro::Task<bool> AppState::importRemoteTasksIntoLocalProject(QUuid projectID, QString reason)
{
    return m_cloudSync->importRemoteTasksIntoLocalProject(projectID, std::move(reason));
}

void AppState::requestRemoteTaskDeletion(const QUuid &projectID, const QUuid &taskID)
{
    m_cloudSync->requestRemoteTaskDeletion(projectID, taskID);
}

// ---- Bookkeeping ----

void AppState::forgetTaskSyncEntries(const QUuid &taskID)
{
    m_cloudSync->forgetTaskSyncEntries(taskID);
}

// The project's task ids are passed in so that their entries can be forgotten along with the
// project's own.
void AppState::forgetProjectSyncEntries(const QUuid &projectID, const QList<QUuid> &taskIDs)
{
    m_cloudSync->forgetProjectSyncEntries(projectID, taskIDs);
}

bool AppState::isRemotePollInFlight() const
{
    return m_cloudSync->isRemotePollInFlight();
}

int AppState::remotePollFailureCount() const
{
    return m_cloudSync->remotePollFailureCount();
}

TimePoint AppState::nextRemotePollAllowedAt() const
{
    return m_cloudSync->nextRemotePollAllowedAt();
}

bool AppState::hasRegisteredNodeRemotely() const
{
    return m_cloudSync->hasRegisteredNodeRemotely();
}

// References into the cloud sync's maps, keyed by local task id. They must not outlive
// `m_cloudSync`.
const QHash<QUuid, QUuid> &AppState::remoteTaskIDByLocalTaskID() const
{
    return m_cloudSync->remoteTaskIDByLocalTaskID();
}

const QHash<QUuid, QString> &AppState::lastEmittedTaskDigestByLocalTaskID() const
{
    return m_cloudSync->lastEmittedTaskDigestByLocalTaskID();
}

const QSet<QUuid> &AppState::projectIDsRegisteredRemotely() const
{
    return m_cloudSync->projectIDsRegisteredRemotely();
}
