#pragma once

#include "core/agenttools/HealthCheckResult.h"
#include "core/cloud/TessaronAPIClient.h"
#include "core/common/CoroutineScope.h"
#include "core/common/Result.h"
#include "core/common/TimePoint.h"
#include "core/model/BL_Auth.h"
#include "core/model/BL_Task.h"
#include "core/model/BL_Workspace.h"
#include "core/platform/ApplicationActivity.h"
#include "core/state/AccountAccess.h"
#include "core/state/AppSettings.h"
#include "core/state/CloudSyncGate.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>
#include <optional>

class NodeRole;
class RemoteSyncSwitch;
class TaskBoardStore;
class TaskPersistence;
class WorkspaceDirectory;

// The cloud sync of one installation: the remote poll with its gate and
// back-off, node registration and heartbeats, the push and pull of each
// workspace's tasks, the bookkeeping that pairs local tasks with their
// backend copies, and what follows the account's sign-in, refresh, invite
// and sign-out. It lives on the main thread.
class CloudSync final : public QObject, public CloudSyncGate
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CloudSync)

public:
    // How often and how far apart the polls run.
    static constexpr double remotePollInterval = 15.0;
    static constexpr double remotePollBackoffMaxInterval = 300.0;
    static constexpr double remotePollInactiveInterval = 45.0;

    // What the sync reads and writes besides the account; all of it outlives it.
    struct Shared
    {
        WorkspaceDirectory &workspaces;
        NodeRole &nodeRole;
        TaskPersistence &persistence;
        // The switch, which this sync turns.
        RemoteSyncSwitch &remoteSync;
        // The node's instance id.
        AppSettings &settings;
    };

    // `account` gives the backend session, the user and the debug log; it
    // outlives the sync.
    CloudSync(TessaronAPIClient &apiClient, const Clock &clock, ApplicationActivity activity, Shared shared,
        AccountAccess &account, QObject *parent = nullptr);
    ~CloudSync() override;

    // ---- The switch and the poll ----
    // The stored remote sync switch.
    bool remoteSyncFeatureEnabled() const override;
    // Sync is on: the switch, a usable session and a backend address.
    bool cloudSyncConditionHolds() const override;
    // When a poll across the workspaces last ended.
    const std::optional<TimePoint> &remoteLastSyncAt() const { return m_remoteLastSyncAt; }
    // Stores the switch; turning it on refreshes the account, registers the
    // node and polls ("feature-enabled").
    void setRemoteTaskSyncFeatureEnabled(bool enabled);
    // The gate of a poll; an "interval" poll is spaced by the back-off and,
    // in the background, by 45 seconds, and a verdict that lets one through
    // is handed to the poll it starts.
    bool shouldAttemptRemotePoll(const QString &reason) override;
    // Pushes and pulls every workspace that has a board; one at a time.
    QCoro::Task<> pollRemoteTasksAcrossProjects(QString reason) override;
    // Counts an "interval" poll's outcome and sets when the next may run.
    void recordRemotePollOutcome(bool success, const QString &reason);

    // ---- Node registration and heartbeat ----
    QCoro::Task<bool> ensureNodeRegistrationIfNeeded() override;
    // The node must register again (its role changed, the user signed out).
    void forgetNodeRegistration() override { m_hasRegisteredNodeRemotely = false; }
    QCoro::Task<> emitHeartbeatFromHealthCheck(
        QList<HealthCheckResult> results, std::optional<TimePoint> checkedAt) override;

    // ---- What follows the account (connected to the account session's
    // signals; each runs on by itself) ----
    // A backend sign-in installed its session: registers the node, then
    // pulls with `reason` ("sign-in", "oauth-callback").
    void followBackendSignIn(const QString &reason);
    // The backend answered the account context: registers the node when it must.
    void followAuthContextRefresh();
    // An invite was accepted on the backend: pulls ("invite-accept").
    void followBackendInviteAccepted();
    // The user signed out: the node registers again at the next sign-in.
    void followSignOut() { forgetNodeRegistration(); }
    // Ends once none of these runs (at once when none does).
    QCoro::Task<> accountFollowUpsEnded();

    // ---- Push and pull of one workspace ----
    QCoro::Task<bool> ensureRemoteProjectAccessible(BL_Workspace project);
    QCoro::Task<> emitLocalProjectStateToRemote(QUuid projectID);
    QCoro::Task<Result<QUuid>> upsertRemoteTaskForLocalTask(
        BL_Task task, QUuid projectID, QString baseURL, QString accessToken);
    QCoro::Task<bool> importRemoteTasksIntoLocalProject(QUuid projectID, QString reason);
    // The backend task under its local id, recording the pair; "local_task_id"
    // counts only when no board knows that id or this workspace's does.
    BL_Task remapRemoteTaskToLocal(const BL_Task &remote, const QUuid &projectID);
    // What decides whether a task changed since it was last uploaded.
    static QString taskDigest(const BL_Task &task);
    // The pulled copy that replaces a local task keeps what uploads never carry.
    static BL_Task mergedPulledTask(const BL_Task &pulled, const BL_Task &local);
    // Asks the backend to delete the backend copy of a task being deleted
    // here (with a usable session); call before its sync entries go.
    void requestRemoteTaskDeletion(const QUuid &projectID, const QUuid &taskID) override;

    // ---- Bookkeeping ----
    // Forgets the task's backend id and last uploaded digest.
    void forgetTaskSyncEntries(const QUuid &taskID) override;
    // Forgets a removed workspace's registration and its tasks' entries.
    void forgetProjectSyncEntries(const QUuid &projectID, const QList<QUuid> &taskIDs) override;

    bool isRemotePollInFlight() const { return m_isRemotePollInFlight; }
    int remotePollFailureCount() const { return m_remotePollFailureCount; }
    TimePoint nextRemotePollAllowedAt() const { return m_nextRemotePollAllowedAt; }
    bool hasRegisteredNodeRemotely() const { return m_hasRegisteredNodeRemotely; }
    const QHash<QUuid, QUuid> &remoteTaskIDByLocalTaskID() const { return m_remoteTaskIDByLocalTaskID; }
    const QHash<QUuid, QUuid> &localTaskIDByRemoteTaskID() const { return m_localTaskIDByRemoteTaskID; }
    const QHash<QUuid, QString> &lastEmittedTaskDigestByLocalTaskID() const
    {
        return m_lastEmittedTaskDigestByLocalTaskID;
    }
    const QSet<QUuid> &projectIDsRegisteredRemotely() const { return m_projectIDsRegisteredRemotely; }

signals:
    void remoteLastSyncAtChanged();
    // A pull changed the workspace's board; delegation squares its runs with it.
    void remoteTasksImported(const QUuid &projectID);
    // The last of the account's follow-ups ended.
    void accountFollowUpsIdle();

private:
    void setRemoteLastSyncAt(TimePoint at);
    // Runs a follow-up of the account on its own, counted until it ends.
    void spawnFollowUp(QCoro::Task<> followUp);

    TessaronAPIClient &m_apiClient;
    const Clock &m_clock;
    ApplicationActivity m_activity;
    Shared m_context;
    AccountAccess &m_account;
    TimePoint m_appLaunchDate;
    std::optional<TimePoint> m_remoteLastSyncAt;
    int m_accountFollowUps = 0;

    QSet<QUuid> m_projectIDsRegisteredRemotely;
    QHash<QUuid, QUuid> m_remoteTaskIDByLocalTaskID;
    QHash<QUuid, QUuid> m_localTaskIDByRemoteTaskID;
    QHash<QUuid, QString> m_lastEmittedTaskDigestByLocalTaskID;
    TimePoint m_nextRemotePollAllowedAt = TimePoint::fromReferenceSeconds(-1e12);
    std::optional<TimePoint> m_lastRemoteIntervalPollAttemptAt;
    bool m_isRemotePollInFlight = false;
    int m_remotePollFailureCount = 0;
    bool m_hasRegisteredNodeRemotely = false;
    // Set when the timer's gate let an "interval" poll through; the poll it
    // starts takes this verdict instead of asking the gate a second time.
    bool m_intervalPollVerdictPending = false;

    CoroutineScope m_scope {QStringLiteral("cloud sync")};
};
