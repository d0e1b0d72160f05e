// The cloud sync: the remote task sync switch, the poll with its gate and
// back-off, node registration and heartbeats, and the per-workspace push and
// pull of tasks.
#include "core/state/CloudSync.h"

#include "core/state/NodeRole.h"
#include "core/state/RemoteSyncSwitch.h"
#include "core/state/TaskPersistence.h"
#include "core/state/WorkspaceDirectory.h"

#include "core/board/TaskBoardStore.h"
#include "core/common/InFlight.h"
#include "core/common/Json.h"
#include "core/common/Logging.h"
#include "core/common/UuidText.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QLocale>
#include <QPointer>
#include <chrono>
#include <cmath>

namespace {

const QString kInterval = QStringLiteral("interval");

} // namespace

CloudSync::CloudSync(TessaronAPIClient &apiClient, const Clock &clock, ApplicationActivity activity, Shared shared,
    AccountAccess &account, QObject *parent)
    : QObject(parent),
      m_apiClient(apiClient),
      m_clock(clock),
      m_activity(std::move(activity)),
      m_context(shared),
      m_account(account),
      m_appLaunchDate(clock.now())
{
}

CloudSync::~CloudSync()
{
    // The coroutines still waiting on the backend check for this object when
    // they resume; waiting for them here would only block the main thread.
    if (m_scope.runningCount() > 0)
        m_scope.shutdown(std::chrono::milliseconds(0));
}

// ---- The switch and the poll ----

bool CloudSync::remoteSyncFeatureEnabled() const
{
    return m_context.remoteSync.isEnabled();
}

void CloudSync::setRemoteLastSyncAt(TimePoint at)
{
    if (m_remoteLastSyncAt == at)
        return;
    m_remoteLastSyncAt = at;
    emit remoteLastSyncAtChanged();
}

bool CloudSync::cloudSyncConditionHolds() const
{
    return remoteSyncFeatureEnabled() && m_account.hasUsableCloudSession()
        && m_account.resolvedBackendAPIBaseURL().has_value();
}

void CloudSync::setRemoteTaskSyncFeatureEnabled(bool enabled)
{
    m_context.remoteSync.setEnabled(enabled);
    m_account.appendLog(QStringLiteral("Remote task sync feature ")
        + (enabled ? QStringLiteral("enabled") : QStringLiteral("disabled")) + u'.');
    if (!enabled)
        return;
    auto run = [](QPointer<CloudSync> self) -> QCoro::Task<> {
        co_await self->m_account.refreshAuthContextFromBackend();
        if (!self)
            co_return;
        // The refresh's own registration comes first.
        co_await self->accountFollowUpsEnded();
        if (!self)
            co_return;
        co_await self->ensureNodeRegistrationIfNeeded();
        if (!self)
            co_return;
        co_await self->pollRemoteTasksAcrossProjects(QStringLiteral("feature-enabled"));
    };
    m_scope.spawnWith([&] { return run(QPointer<CloudSync>(this)); });
}

bool CloudSync::shouldAttemptRemotePoll(const QString &reason)
{
    if (m_context.nodeRole.isClientNodeMode() || !remoteSyncFeatureEnabled() || !m_account.hasUsableCloudSession()
        || !m_account.resolvedBackendAPIBaseURL())
        return false;
    if (reason != kInterval)
        return true;
    const TimePoint now = m_clock.now();
    if (now < m_nextRemotePollAllowedAt)
        return false;
    // While the application is in the background, timer polls are spaced
    // at least 45 seconds apart.
    if (!m_activity.active() && m_lastRemoteIntervalPollAttemptAt
        && now.secondsSince(*m_lastRemoteIntervalPollAttemptAt) < remotePollInactiveInterval)
        return false;
    m_lastRemoteIntervalPollAttemptAt = now;
    m_intervalPollVerdictPending = true;
    return true;
}

void CloudSync::recordRemotePollOutcome(bool success, const QString &reason)
{
    if (reason != kInterval)
        return;
    double delay = remotePollInterval;
    if (success) {
        m_remotePollFailureCount = 0;
    } else {
        m_remotePollFailureCount = std::min(m_remotePollFailureCount + 1, 8);
        delay
            = std::min(remotePollInterval * std::pow(2.0, m_remotePollFailureCount - 1), remotePollBackoffMaxInterval);
        qCDebug(lcCloud) << "remote poll failed" << m_remotePollFailureCount << "time(s) in a row; next in" << delay
                         << "s";
    }
    m_nextRemotePollAllowedAt = m_clock.now().addSeconds(delay);
}

QCoro::Task<> CloudSync::pollRemoteTasksAcrossProjects(QString reason)
{
    // A timer tick hands over the gate's verdict; every other request asks.
    const bool handedOver = reason == kInterval && m_intervalPollVerdictPending;
    m_intervalPollVerdictPending = false;
    if (!handedOver && !shouldAttemptRemotePoll(reason))
        co_return;
    m_intervalPollVerdictPending = false;
    if (m_isRemotePollInFlight)
        co_return;
    const auto baseURL = m_account.resolvedBackendAPIBaseURL();
    const auto accessToken = m_account.accessToken();
    if (!baseURL || !accessToken)
        co_return;
    QPointer<CloudSync> self(this);
    InFlight inFlight(m_isRemotePollInFlight, {}, this);

    if (!m_account.authContext()) {
        const Result<BL_AuthContext> context = co_await m_apiClient.fetchAuthContext(*baseURL, *accessToken);
        if (!self)
            co_return;
        if (!context) {
            m_account.appendLog(
                QStringLiteral("Remote poll skipped, auth context fetch failed: ") + context.errorMessage());
            inFlight.release();
            recordRemotePollOutcome(false, reason);
            co_return;
        }
        m_account.applyRemoteAuthContext(context.value());
    }

    bool success = true;
    const QList<BL_Workspace> projects = m_context.workspaces.projects();
    for (const BL_Workspace &project : projects) {
        if (!m_context.workspaces.taskStore(project.id))
            continue;
        const bool accessible = co_await ensureRemoteProjectAccessible(project);
        if (!self)
            co_return;
        if (!accessible)
            continue;
        co_await emitLocalProjectStateToRemote(project.id);
        if (!self)
            co_return;
        const bool imported = co_await importRemoteTasksIntoLocalProject(project.id, reason);
        if (!self)
            co_return;
        success = success && imported;
    }
    setRemoteLastSyncAt(m_clock.now());
    inFlight.release();
    recordRemotePollOutcome(success, reason);
}

// ---- Node registration and heartbeat ----

QCoro::Task<bool> CloudSync::ensureNodeRegistrationIfNeeded()
{
    if (!remoteSyncFeatureEnabled() || !m_account.hasUsableCloudSession())
        co_return false;
    const auto baseURL = m_account.resolvedBackendAPIBaseURL();
    const auto nodeType = m_context.nodeRole.currentNodeType();
    if (!baseURL || !nodeType)
        co_return false;
    if (m_hasRegisteredNodeRemotely)
        co_return true;
    const auto accessToken = m_account.accessToken();
    if (!accessToken)
        co_return false;
    QPointer<CloudSync> self(this);
    const QString version = QCoreApplication::applicationVersion();
    const Result<BL_NodeRegistration> registration = co_await m_apiClient.registerNode(*baseURL, *accessToken,
        m_context.settings.persistentNodeInstanceID(), *nodeType, m_account.currentUserEmail(), QStringLiteral("Linux"),
        version.isEmpty() ? std::nullopt : std::optional<QString>(version));
    if (!self)
        co_return false;
    if (!registration) {
        m_account.appendLog(QStringLiteral("Node registration failed: ") + registration.errorMessage());
        co_return false;
    }
    if (registration->nodeType) {
        m_context.nodeRole.setCurrentNodeType(*registration->nodeType);
    } else if (const auto kept = m_context.nodeRole.currentNodeType()) {
        // A type this installation does not know never turns it into a
        // client node; it keeps the role it runs in.
        m_account.appendLog(
            QStringLiteral("The backend named an unknown node type; keeping ") + rawValue(*kept) + u'.');
    }
    m_hasRegisteredNodeRemotely = true;
    const auto registeredAs = m_context.nodeRole.currentNodeType();
    m_account.appendLog(QStringLiteral("Registered node ") + registration->instanceID + QStringLiteral(" as ")
        + (registeredAs ? rawValue(*registeredAs) : QString()) + u'.');
    co_return true;
}

// ---- What follows the account ----

void CloudSync::spawnFollowUp(QCoro::Task<> followUp)
{
    ++m_accountFollowUps;
    auto run = [](QPointer<CloudSync> self, QCoro::Task<> followUp) -> QCoro::Task<> {
        co_await std::move(followUp);
        if (self && --self->m_accountFollowUps == 0)
            emit self->accountFollowUpsIdle();
    };
    m_scope.spawnWith([&] { return run(QPointer<CloudSync>(this), std::move(followUp)); });
}

void CloudSync::followBackendSignIn(const QString &reason)
{
    auto run = [](QPointer<CloudSync> self, QString reason) -> QCoro::Task<> {
        co_await self->ensureNodeRegistrationIfNeeded();
        if (!self)
            co_return;
        co_await self->pollRemoteTasksAcrossProjects(std::move(reason));
    };
    spawnFollowUp(run(QPointer<CloudSync>(this), reason));
}

void CloudSync::followAuthContextRefresh()
{
    auto run = [](QPointer<CloudSync> self) -> QCoro::Task<> { co_await self->ensureNodeRegistrationIfNeeded(); };
    spawnFollowUp(run(QPointer<CloudSync>(this)));
}

void CloudSync::followBackendInviteAccepted()
{
    auto run = [](QPointer<CloudSync> self) -> QCoro::Task<> {
        co_await self->pollRemoteTasksAcrossProjects(QStringLiteral("invite-accept"));
    };
    spawnFollowUp(run(QPointer<CloudSync>(this)));
}

QCoro::Task<> CloudSync::accountFollowUpsEnded()
{
    QPointer<CloudSync> self(this);
    while (self && m_accountFollowUps > 0)
        co_await qCoro(this, &CloudSync::accountFollowUpsIdle);
}

QCoro::Task<> CloudSync::emitHeartbeatFromHealthCheck(
    QList<HealthCheckResult> results, std::optional<TimePoint> checkedAt)
{
    if (!remoteSyncFeatureEnabled() || m_context.nodeRole.currentNodeType() != BL_NodeType::mainNode || !checkedAt
        || !m_account.hasUsableCloudSession() || !m_account.resolvedBackendAPIBaseURL())
        co_return;
    QPointer<CloudSync> self(this);
    const bool registered = co_await ensureNodeRegistrationIfNeeded();
    if (!self || !registered)
        co_return;
    const auto baseURL = m_account.resolvedBackendAPIBaseURL();
    const auto accessToken = m_account.accessToken();
    if (!baseURL || !accessToken)
        co_return;
    const bool healthy = !results.isEmpty() && std::none_of(results.cbegin(), results.cend(), [](const auto &result) {
        return result.status == HealthCheckResult::Status::failed;
    });
    const BL_NodeHealthStatus status = healthy ? BL_NodeHealthStatus::healthy : BL_NodeHealthStatus::unhealthy;
    const qint64 uptime = std::max<qint64>(0, qint64(std::trunc(m_clock.now().secondsSince(m_appLaunchDate))));
    // Only the count and the verdict leave the machine, never a check's output.
    const QMap<QString, QString> metadata {{QStringLiteral("check_count"), QString::number(results.size())},
        {QStringLiteral("source"), QStringLiteral("health_snapshot")}};
    const QString instanceID = m_context.settings.persistentNodeInstanceID();
    const Result<void> sent = co_await m_apiClient.emitNodeHeartbeat(
        *baseURL, *accessToken, instanceID, status, *checkedAt, uptime, metadata);
    if (!self)
        co_return;
    if (sent.ok()) {
        m_account.appendLog(QStringLiteral("Heartbeat emitted (") + rawValue(status) + QStringLiteral(") for node ")
            + instanceID + u'.');
    } else {
        m_account.appendLog(QStringLiteral("Heartbeat emit failed: ") + sent.errorMessage());
    }
}

// ---- Push and pull of one workspace ----

QCoro::Task<bool> CloudSync::ensureRemoteProjectAccessible(BL_Workspace project)
{
    auto granted = [](const std::optional<BL_AuthContext> &context, const QUuid &id) {
        return context
            && std::any_of(context->projectGrants.cbegin(), context->projectGrants.cend(),
                [&](const BL_ProjectAccessGrant &grant) { return grant.projectID == id; });
    };
    const std::optional<BL_AuthContext> known = m_account.authContext();
    if (granted(known, project.id))
        co_return true;
    if (m_projectIDsRegisteredRemotely.contains(project.id))
        co_return false;
    const auto baseURL = m_account.resolvedBackendAPIBaseURL();
    const auto accessToken = m_account.accessToken();
    if (!baseURL || !accessToken)
        co_return false;
    std::optional<QUuid> teamID = m_account.selectedTeamID();
    if (!teamID && known && !known->teams.isEmpty())
        teamID = known->teams.first().id;
    QPointer<CloudSync> self(this);
    const auto registered = co_await m_apiClient.registerProject(
        *baseURL, *accessToken, project.id, project.name, project.rootPath, teamID);
    if (!self)
        co_return false;
    const QString skipped = QStringLiteral("Workspace register skipped for ") + project.name + QStringLiteral(": ");
    if (!registered) {
        m_account.appendLog(skipped + registered.errorMessage());
        co_return false;
    }
    m_projectIDsRegisteredRemotely.insert(project.id);
    const Result<BL_AuthContext> context = co_await m_apiClient.fetchAuthContext(*baseURL, *accessToken);
    if (!self)
        co_return false;
    if (!context) {
        m_account.appendLog(skipped + context.errorMessage());
        co_return false;
    }
    m_account.applyRemoteAuthContext(context.value());
    m_account.appendLog(QStringLiteral("Registered workspace ") + project.name + QStringLiteral(" with backend."));
    co_return granted(m_account.authContext(), project.id);
}

QString CloudSync::taskDigest(const BL_Task &task)
{
    return QStringList {rawValue(task.status), rawValue(task.workerState), rawValue(task.delegationState),
        task.workerSessionKey.value_or(QString()), QString::number(task.inputData.size()),
        QString::number(task.metadata.size()), QString::number(task.outputData ? task.outputData->size() : 0),
        QString::number(task.updatedAt.unixSeconds(), 'g', QLocale::FloatingPointShortest)}
        .join(u'|');
}

QCoro::Task<> CloudSync::emitLocalProjectStateToRemote(QUuid projectID)
{
    const TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
    const auto baseURL = m_account.resolvedBackendAPIBaseURL();
    const auto accessToken = m_account.accessToken();
    if (!store || !baseURL || !accessToken)
        co_return;
    QPointer<CloudSync> self(this);
    // A copy: the board may change while a push is under way.
    const QList<BL_Task> tasks = store->taskByID().values();
    for (const BL_Task &task : tasks) {
        const QString digest = taskDigest(task);
        if (m_lastEmittedTaskDigestByLocalTaskID.value(task.blID) == digest)
            continue;
        const Result<QUuid> remoteID = co_await upsertRemoteTaskForLocalTask(task, projectID, *baseURL, *accessToken);
        if (!self)
            co_return;
        if (!remoteID) {
            m_account.appendLog(QStringLiteral("Failed to emit task ") + UuidText::lower(task.blID)
                + QStringLiteral(": ") + remoteID.errorMessage());
            continue;
        }
        m_remoteTaskIDByLocalTaskID.insert(task.blID, *remoteID);
        m_localTaskIDByRemoteTaskID.insert(*remoteID, task.blID);
        m_lastEmittedTaskDigestByLocalTaskID.insert(task.blID, digest);
    }
}

QCoro::Task<Result<QUuid>> CloudSync::upsertRemoteTaskForLocalTask(
    BL_Task task, QUuid projectID, QString baseURL, QString accessToken)
{
    const QJsonObject payload = task.uploadBody();
    const QUuid targetID = m_remoteTaskIDByLocalTaskID.value(task.blID, task.blID);
    QPointer<CloudSync> self(this);
    TessaronAPIClient *client = &m_apiClient;
    Result<std::optional<BL_Task>> patched
        = co_await client->patchTask(baseURL, accessToken, projectID, targetID, payload);
    if (!self)
        co_return Error::make(QStringLiteral("The application state went away."));
    std::optional<BL_Task> answered;
    if (patched.ok()) {
        answered = patched.value();
    } else if (!TessaronAPIClient::isHTTPStatus(patched.error(), 404)) {
        co_return patched.error();
    }
    if (!answered) {
        const Result<std::optional<BL_Task>> created
            = co_await client->createTask(baseURL, accessToken, projectID, payload);
        if (!self)
            co_return Error::make(QStringLiteral("The application state went away."));
        if (!created)
            co_return created.error();
        if (!created.value())
            co_return targetID;
        answered = created.value();
    }
    const QUuid remoteID = answered->blID;
    // The follow-ups never decide the outcome.
    co_await client->patchTaskWorkerState(
        baseURL, accessToken, projectID, remoteID, rawValue(task.workerState), task.workerSessionKey);
    if (!self)
        co_return remoteID;
    co_await client->patchTaskDelegationState(
        baseURL, accessToken, projectID, remoteID, rawValue(task.delegationState));
    co_return remoteID;
}

BL_Task CloudSync::remapRemoteTaskToLocal(const BL_Task &remote, const QUuid &projectID)
{
    QUuid localID = remote.blID;
    if (const auto known = m_localTaskIDByRemoteTaskID.constFind(remote.blID);
        known != m_localTaskIDByRemoteTaskID.constEnd()) {
        localID = *known;
    } else if (const auto metadata = Json::parseObject(remote.metadata)) {
        const QJsonValue named = metadata->value(QStringLiteral("local_task_id"));
        if (const auto candidate = named.isString() ? UuidText::parse(named.toString()) : std::nullopt) {
            // The id counts only when it names a task of this workspace or
            // one no board knows: a backend copy never takes over another
            // workspace's task.
            const TaskBoardStore *own = m_context.workspaces.taskStore(projectID);
            bool knownElsewhere = false;
            for (const QUuid &otherID : m_context.workspaces.taskStoreIDs()) {
                const TaskBoardStore *other = otherID == projectID ? nullptr : m_context.workspaces.taskStore(otherID);
                if (other && other->taskByID().contains(*candidate))
                    knownElsewhere = true;
            }
            if ((own && own->taskByID().contains(*candidate)) || !knownElsewhere)
                localID = *candidate;
            else
                qCWarning(lcCloud) << "backend task" << remote.blID << "names a task of another workspace; kept apart";
        }
    }
    m_remoteTaskIDByLocalTaskID.insert(localID, remote.blID);
    m_localTaskIDByRemoteTaskID.insert(remote.blID, localID);
    if (localID == remote.blID)
        return remote;
    BL_Task copy = remote;
    copy.blID = localID;
    return copy;
}

BL_Task CloudSync::mergedPulledTask(const BL_Task &pulled, const BL_Task &local)
{
    BL_Task merged = pulled;
    merged.taskHistoryData = local.taskHistoryData;
    merged.taskConversationData = local.taskConversationData;
    merged.createdAt = local.createdAt;
    merged.extraMetadata = local.extraMetadata;
    if (!merged.workerSessionKey)
        merged.workerSessionKey = local.workerSessionKey;
    // An output that is not a JSON object went up as {}; the backend's {}
    // must not replace it.
    if (local.outputData && !Json::parseObject(*local.outputData)) {
        const auto pulledOutput = pulled.outputData ? Json::parseObject(*pulled.outputData) : std::nullopt;
        if (!pulled.outputData || (pulledOutput && pulledOutput->isEmpty()))
            merged.outputData = local.outputData;
    }
    return merged;
}

QCoro::Task<bool> CloudSync::importRemoteTasksIntoLocalProject(QUuid projectID, QString reason)
{
    const auto baseURL = m_account.resolvedBackendAPIBaseURL();
    const auto accessToken = m_account.accessToken();
    if (!baseURL || !accessToken || !m_context.workspaces.taskStore(projectID))
        co_return false;
    QPointer<CloudSync> self(this);
    const Result<QList<BL_Task>> listed = co_await m_apiClient.listTasks(*baseURL, *accessToken, projectID);
    if (!self)
        co_return false;
    if (!listed) {
        m_account.appendLog(QStringLiteral("Remote poll failed for project ") + UuidText::lower(projectID)
            + QStringLiteral(": ") + listed.errorMessage());
        co_return false;
    }
    if (listed->isEmpty())
        co_return true;
    TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
    if (!store) { // the workspace went while the list was on its way
        qCDebug(lcCloud) << "dropped the pulled tasks of removed workspace" << projectID;
        co_return false;
    }

    TaskBoardStore::TaskMap working = store->taskByID();
    for (const BL_Task &remote : listed.value()) {
        if (remote.projectID != projectID) {
            m_account.appendLog(QStringLiteral("Skipped backend task ") + UuidText::lower(remote.blID)
                + QStringLiteral(" of another project ") + UuidText::lower(remote.projectID) + u'.');
            continue;
        }
        const BL_Task mapped = remapRemoteTaskToLocal(remote, projectID);
        const auto held = working.constFind(mapped.blID);
        if (held == working.constEnd()) {
            working.insert(mapped.blID, mapped);
        } else if (!(held->updatedAt > mapped.updatedAt)) {
            working.insert(mapped.blID, mergedPulledTask(mapped, *held));
        }
    }
    const QList<BL_Task> merged = working.values();
    store->applySnapshot(merged);
    emit remoteTasksImported(projectID);
    for (const BL_Task &task : merged)
        if (task.projectID == projectID)
            m_context.persistence.persistTask(task);
    if (reason != kInterval) {
        m_account.appendLog(QStringLiteral("Imported %1 backend task(s) for project %2.")
                                .arg(listed->size())
                                .arg(UuidText::lower(projectID)));
    }
    co_return true;
}

void CloudSync::requestRemoteTaskDeletion(const QUuid &projectID, const QUuid &taskID)
{
    const auto baseURL = m_account.resolvedBackendAPIBaseURL();
    if (!remoteSyncFeatureEnabled() || !baseURL || !m_account.hasUsableCloudSession())
        return;
    const auto accessToken = m_account.accessToken();
    if (!accessToken)
        return;
    const QUuid remoteID = m_remoteTaskIDByLocalTaskID.value(taskID, taskID);
    auto run = [](QPointer<CloudSync> self, QString baseURL, QString token, QUuid projectID,
                   QUuid remoteID) -> QCoro::Task<> {
        const Result<void> deleted = co_await self->m_apiClient.deleteTask(baseURL, token, projectID, remoteID);
        if (self && !deleted.ok()) {
            self->m_account.appendLog(QStringLiteral("Failed to delete backend task ") + UuidText::lower(remoteID)
                + QStringLiteral(": ") + deleted.errorMessage());
        }
    };
    m_scope.spawnWith([&] { return run(QPointer<CloudSync>(this), *baseURL, *accessToken, projectID, remoteID); });
}

// ---- Bookkeeping ----

void CloudSync::forgetTaskSyncEntries(const QUuid &taskID)
{
    if (const auto remote = m_remoteTaskIDByLocalTaskID.find(taskID); remote != m_remoteTaskIDByLocalTaskID.end()) {
        m_localTaskIDByRemoteTaskID.remove(*remote);
        m_remoteTaskIDByLocalTaskID.erase(remote);
    }
    m_lastEmittedTaskDigestByLocalTaskID.remove(taskID);
}

void CloudSync::forgetProjectSyncEntries(const QUuid &projectID, const QList<QUuid> &taskIDs)
{
    m_projectIDsRegisteredRemotely.remove(projectID);
    for (const QUuid &taskID : taskIDs)
        forgetTaskSyncEntries(taskID);
}
