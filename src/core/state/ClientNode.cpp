/*
 * Stands in for the board actions on a client node by sending each one as a JSON request to the
 * main node, and mirrors the main node's workspaces and board from bootstrap syncs. Syncs run as
 * coroutines in m_scope. m_schedule admits them, lets one run at a time, queues the reasons of
 * those arriving meanwhile, and starts a new generation on each mode switch so that answers begun
 * under the old mode are dropped. A sync fetches the bootstrap, builds the target board's tasks on
 * a pool thread, and hands both to applyAnswer, which replaces the projects, stores and active
 * workspace. Entering client-node mode puts the node's own workspaces and preview state aside in
 * m_ownState, and leaving it restores them.
 */
#include "core/state/ClientNode.h"

#include "core/agents/WorkerPool.h"
#include "core/common/Background.h"
#include "core/common/FutureResult.h"
#include "core/common/Logging.h"
#include "core/common/Text.h"
#include "core/node/ClientNodeMirror.h"
#include "core/node/LocalViewerRecords.h"
#include "core/state/AppSettings.h"
#include "core/state/ErrorReporter.h"
#include "core/state/NodeRole.h"
#include "core/state/WebPreviewController.h"
#include "core/state/WorkspaceDirectory.h"

#include <QPointer>
#include <QSet>
#include <algorithm>
#include <chrono>
#include <pwd.h>
#include <unistd.h>

namespace {

// Shown when the main node refuses and no sync error text is set.
constexpr const char *kCreateFailedMessage = "Failed to create task on main node.";
constexpr const char *kDelegateFailedMessage = "Failed to delegate task on main node.";

} // namespace

ClientNode::ClientNode(Services services, QObject *parent)
    : QObject(parent),
      m_services(std::move(services)),
      m_schedule(m_services.clock, m_services.activity),
      m_client(std::make_unique<MainNodeClient>(*this, m_services.clock, m_services.requests))
{
    // Settings are read before the timer starts, so the first timed sync already has the stored
    // host, port and token.
    loadSettings();
    // The timer's syncs ask their admission themselves: outside client-node
    // mode, during a back-off or too soon in the background they start nothing.
    if (m_services.pollInterval > 0) {
        m_pollTimer.setTimerType(Qt::PreciseTimer);
        // The interval is multiplied by 1000 for the timer, so 5 gives 5000 milliseconds. With an
        // interval of zero or less, no timer runs and syncs start only on request.
        m_pollTimer.setInterval(static_cast<int>(m_services.pollInterval * 1000));
        connect(&m_pollTimer, &QTimer::timeout, this, [this] { requestSync(ClientNodeSyncSchedule::intervalReason); });
        m_pollTimer.start();
    }
}

// Shuts the scope down only when something is still running.
ClientNode::~ClientNode()
{
    // A sync or an action still waiting sees the scope cancelled and this
    // object gone when it resumes.
    if (m_scope.runningCount() > 0)
        m_scope.shutdown(std::chrono::milliseconds(0));
}

// Each value is read from its key, falling back to the legacy key. A missing host or token becomes
// empty. A stored port is clamped, so 70000 becomes 65535 and -1 becomes 0. A missing port takes
// defaultPort, which is also written back to the settings.
void ClientNode::loadSettings()
{
    AppSettings &settings = m_services.settings;
    m_connection.host = settings.migratedString(AppSettings::clientNodeHostKey, AppSettings::legacyClientNodeHostKey)
                            .value_or(QString());
    if (const auto port = settings.migratedInt(AppSettings::clientNodePortKey, AppSettings::legacyClientNodePortKey)) {
        m_connection.port = std::clamp<qint64>(*port, 0, 65535);
    } else {
        m_connection.port = defaultPort;
        settings.defaults().setValue(AppSettings::clientNodePortKey, defaultPort);
    }
    m_connection.accessToken
        = settings.migratedString(AppSettings::clientNodeAccessTokenKey, AppSettings::legacyClientNodeAccessTokenKey)
              .value_or(QString());
}

bool ClientNode::isClientNodeMode() const
{
    return m_services.role.isClientNodeMode();
}

// ---- Connection ----

void ClientNode::updateClientNodeConnection(const QString &host, qint64 port, const std::optional<QString> &accessToken)
{
    // All three values are trimmed or clamped and written to the settings, even when they did not
    // change. A missing token is stored as empty. connectionChanged fires only on a real change,
    // while the sync error is cleared every time.
    MainNodeConnection connection;
    connection.host = host.trimmed();
    connection.port = std::clamp<qint64>(port, 0, 65535);
    connection.accessToken = accessToken ? accessToken->trimmed() : QString();
    SettingsStore &defaults = m_services.settings.defaults();
    defaults.setValue(AppSettings::clientNodeHostKey, connection.host);
    defaults.setValue(AppSettings::clientNodePortKey, connection.port);
    defaults.setValue(AppSettings::clientNodeAccessTokenKey, connection.accessToken);
    const bool changed = connection != m_connection;
    m_connection = connection;
    if (changed)
        emit connectionChanged();
    setSyncError(std::nullopt);
}

// Emits only when the text actually changes, including to or from nothing.
void ClientNode::setSyncError(const std::optional<QString> &message)
{
    if (m_syncError == message)
        return;
    m_syncError = message;
    emit syncErrorChanged();
}

// Emits only on a change of time.
void ClientNode::setLastSyncAt(const std::optional<TimePoint> &at)
{
    if (m_lastSyncAt == at)
        return;
    m_lastSyncAt = at;
    emit lastSyncAtChanged();
}

// ---- Sync ----

bool ClientNode::shouldAttemptClientNodeSync(const QString &reason)
{
    return m_schedule.shouldAttemptClientNodeSync(reason, isClientNodeMode());
}

// Always spawns; admission and the in-flight check happen inside the coroutine. The coroutine
// takes `reason` by value, so it keeps its own copy.
void ClientNode::requestSync(const QString &reason)
{
    m_scope.spawnWith([&] { return syncFromClientNode(reason); });
}

// The bootstrap case sets the own state aside before admission, so it is saved even when this sync
// starts nothing.
QCoro::Task<> ClientNode::syncFromClientNode(QString reason)
{
    // Start-up in client-node mode: the own workspaces just restored are
    // put aside before the first answer replaces them.
    if (reason == QLatin1String("bootstrap") && isClientNodeMode())
        keepOwnStateAside();
    if (!shouldAttemptClientNodeSync(reason))
        co_return;
    // A sync already running keeps the reason for later instead of starting a second fetch.
    if (m_schedule.isInFlight()) {
        m_schedule.enqueue(reason);
        co_return;
    }
    m_schedule.setInFlight(true);
    // The generation and a guarded pointer are taken before the await so a stale or orphaned
    // answer can be recognised afterwards.
    const quint64 generation = m_schedule.generation();
    QPointer<ClientNode> self(this);
    ClientNodeBootstrapOutcome outcome
        = co_await m_client->fetchClientNodeBootstrap(m_services.workspaces.activeProjectID());
    // The mode changed meanwhile: the mirror, the texts, the back-off and
    // the queue belong to the newer generation, and this answer to none.
    if (!self || generation != m_schedule.generation() || !isClientNodeMode()) {
        qCDebug(lcNode) << "client-node sync answer dropped: the mode changed while it ran";
        co_return;
    }
    // Timer syncs write no log lines; syncs with any other reason log both success and failure.
    const bool logged = reason != ClientNodeSyncSchedule::intervalReason;
    bool success = false;
    if (outcome.answer) {
        // The board's tasks are made on a pool thread, beside what the board
        // they go to holds now; a big answer costs the window nothing there.
        const std::optional<QUuid> target = ClientNodeMirror::boardTarget(*outcome.answer,
            ClientNodeMirror::chosenActiveWorkspace(*outcome.answer, m_services.workspaces.activeProjectID()));
        // The target store's current tasks go to the job so mirroredTasks can build the new list
        // beside them. With no target or no store, the job gets an empty table.
        TaskBoardStore::TaskMap existing;
        if (const TaskBoardStore *store = target ? m_services.workspaces.taskStore(*target) : nullptr)
            existing = store->taskByID();
        // Remembers which board the tasks were built for; applyAnswer rebuilds them if the target
        // has changed by then.
        MirroredBoard board {target, {}};
        // The job lets go of its copy of the board's tasks before it ends,
        // so the store changes its own table instead of copying it whole.
        auto mapping = futureResult(
            Background::run([summaries = outcome.answer->tasks, existing = std::move(existing)]() mutable {
                QList<BL_Task> tasks = ClientNodeMirror::mirroredTasks(summaries, existing);
                existing = {};
                return tasks;
            }));
        // The same three checks are repeated, because the mode or this object may have changed
        // while the pool thread worked.
        board.tasks = co_await std::move(mapping);
        if (!self || generation != m_schedule.generation() || !isClientNodeMode()) {
            qCDebug(lcNode) << "client-node sync answer dropped: the mode changed while it was read";
            co_return;
        }
        applyAnswer(*outcome.answer, board);
        // The count is taken now because the answer is released right after.
        const qsizetype workspaceCount = outcome.answer->workspaces.size();
        // Thousands of records and summaries are let go of off this thread.
        Background::release(std::move(board));
        // std::exchange leaves `outcome` empty and passes its old contents to be released off this
        // thread.
        Background::release(std::exchange(outcome, {}));
        setLastSyncAt(m_services.clock.now());
        setSyncError(std::nullopt);
        if (logged)
            emit logLine(QStringLiteral("Client-node sync complete (%1 workspace(s)).").arg(workspaceCount));
        success = true;
    } else {
        // A failure keeps the last sync time and the mirrored board, and shows only the error
        // text.
        setSyncError(outcome.errorMessage);
        if (logged && outcome.logDescription)
            emit logLine(QStringLiteral("Client-node sync failed: ") + *outcome.logDescription);
    }
    // In-flight is cleared and the outcome recorded before a queued reason is taken, so that next
    // sync passes the in-flight check.
    m_schedule.setInFlight(false);
    m_schedule.recordClientNodeSyncOutcome(success, reason);
    // The next queued sync starts on a later turn, after this coroutine has finished.
    if (const auto next = m_schedule.dequeueNextQueuedClientNodeSyncReason()) {
        QMetaObject::invokeMethod(
            this, [this, next = *next] { m_scope.spawnWith([&] { return syncFromClientNode(next); }); },
            Qt::QueuedConnection);
    }
}

// Builds the mirrored workspaces from the answer and the current projects, gives each new one an
// empty store, and detaches every store whose ID the answer lacks. It then picks the active
// workspace and fills that workspace's board.
void ClientNode::applyAnswer(const LocalViewer::BootstrapResponse &answer, const MirroredBoard &board)
{
    WorkspaceDirectory &directory = m_services.workspaces;
    UuidSet remoteIDs;
    for (const LocalViewer::WorkspaceSummary &summary : answer.workspaces)
        remoteIDs.insert(summary.id);

    const QList<BL_Workspace> workspaces = ClientNodeMirror::mirroredWorkspaces(
        answer.workspaces, directory.projects(), m_connection, m_services.clock.now());
    for (const BL_Workspace &workspace : workspaces) {
        // A workspace new to this node gets an empty store, so the board target below can be
        // found.
        if (!directory.taskStore(workspace.id))
            directory.insertTaskStore(
                workspace.id, std::make_shared<TaskBoardStore>(QList<BL_Task> {}, m_services.clock));
    }
    directory.setProjects(workspaces);
    // Any store not named by the main node, own ones included, is detached and its preview sidebar
    // hidden.
    for (const QUuid &id : directory.taskStoreIDs()) {
        if (remoteIDs.contains(id))
            continue;
        directory.detachProject(id);
        m_services.preview.setSidebarVisible(false, id);
    }

    // Chosen from the answer and the workspace active now.
    const std::optional<QUuid> active = ClientNodeMirror::chosenActiveWorkspace(answer, directory.activeProjectID());
    directory.setActiveProjectID(active);

    const std::optional<QUuid> target = ClientNodeMirror::boardTarget(answer, active);
    // Without a target, no board is filled and boardSynced is not emitted.
    if (!target)
        return;
    TaskBoardStore *store = directory.taskStore(*target);
    // With a target but no store, the board stays as it was, yet boardSynced is still emitted.
    if (store) {
        // The tasks were made for another board (the user chose another
        // workspace while they were made): made again for this one.
        if (board.target != target)
            store->applySnapshot(ClientNodeMirror::mirroredTasks(answer.tasks, store->taskByID()));
        else
            store->applySnapshot(board.tasks);
    }
    emit boardSynced(*target);
}

// ---- Board actions ----

void ClientNode::forward(QString path, QJsonObject body, QString reason, QString failureMessage)
{
    // The inner coroutine awaits send and drops its result, which turns the Task<bool> into the
    // Task<> the scope runs. The action is fire-and-forget for the caller.
    m_scope.spawnWith([&] {
        return [](QCoro::Task<bool> sending) -> QCoro::Task<> {
            co_await std::move(sending);
        }(send(std::move(path), std::move(body), std::move(reason), std::move(failureMessage)));
    });
}

QCoro::Task<bool> ClientNode::send(QString path, QJsonObject body, QString reason, QString failureMessage)
{
    // Guards against this object going away during the request.
    QPointer<ClientNode> self(this);
    const bool accepted = co_await sendClientNodeMutation(path, std::move(body));
    if (!self)
        co_return false;
    // An accepted action syncs at once under its own reason, for example "client-create", so the
    // board shows the result.
    if (accepted) {
        requestSync(reason);
        co_return true;
    }
    // Prefers the error the request just set and falls back to the action's own message.
    m_services.errors.setLastErrorMessage(m_syncError.value_or(failureMessage));
    co_return false;
}

QCoro::Task<bool> ClientNode::sendClientNodeMutation(QString path, QJsonObject body)
{
    // A failure is shown as the sync error only when the mode has not changed since the request
    // started.
    const quint64 generation = m_schedule.generation();
    QPointer<ClientNode> self(this);
    const Result<void> sent = co_await m_client->sendClientNodeMutation(path, std::move(body));
    if (!self)
        co_return false;
    if (!sent && generation == m_schedule.generation())
        setSyncError(sent.errorMessage());
    co_return sent.ok();
}

// Uses USER when it is set, even if empty; otherwise the passwd name of the real user ID;
// otherwise empty.
QString ClientNode::submitterUsername()
{
    if (qEnvironmentVariableIsSet("USER"))
        return qEnvironmentVariable("USER");
    if (const passwd *entry = getpwuid(getuid()); entry && entry->pw_name)
        return QString::fromLocal8Bit(entry->pw_name);
    return QString();
}

// Gives nothing, and sets the title-required error, when no request text can be made. Title,
// priority and size are sent only when non-empty, while acceptance criteria are always sent,
// trimmed.
std::optional<QJsonObject> ClientNode::createBody(const TaskCreationRequest &request)
{
    const std::optional<QString> text = TaskCreation::clientNodeRequestText(request.title, request.description);
    if (!text) {
        m_services.errors.setLastErrorMessage(TaskCreation::kTitleRequiredMessage);
        return std::nullopt;
    }
    // The description (else the title) is the text a main node of any age
    // reads; the composer's own fields ride along for one that takes them.
    LocalViewer::CreateTaskRequest body;
    body.projectID = request.projectID;
    body.description = *text;
    body.status = request.initialStatus;
    if (const QString title = Text::trimmed(request.title); !title.isEmpty())
        body.title = title;
    body.acceptanceCriteria = Text::trimmed(request.acceptanceCriteria);
    if (!request.priority.isEmpty())
        body.priority = request.priority;
    if (!request.sizeEstimate.isEmpty())
        body.sizeEstimate = request.sizeEstimate;
    // A submitter the caller named (a peer of this node's board server)
    // stays; else this node's user.
    const QJsonValue named = request.additionalMetadata.value(QStringLiteral("submitter_username"));
    // A submitter_username that is not a string, for example a number, is ignored in favour of the
    // local user. An empty result leaves the field out.
    const QString submitter = named.isString() ? named.toString() : submitterUsername();
    if (!submitter.isEmpty())
        body.submitterUsername = submitter;
    return body.toJson();
}

// The same request as createTaskWithOutcome, but nothing reports back whether the main node
// accepted it.
void ClientNode::createTask(const TaskCreationRequest &request)
{
    if (std::optional<QJsonObject> body = createBody(request))
        forward(QStringLiteral("/api/tasks"), std::move(*body), QStringLiteral("client-create"),
            QString::fromUtf8(kCreateFailedMessage));
}

// Gives false both when no body can be made and when the main node refuses.
QCoro::Task<bool> ClientNode::createTaskWithOutcome(TaskCreationRequest request)
{
    std::optional<QJsonObject> body = createBody(request);
    if (!body)
        co_return false;
    co_return co_await send(QStringLiteral("/api/tasks"), std::move(*body), QStringLiteral("client-create"),
        QString::fromUtf8(kCreateFailedMessage));
}

void ClientNode::requestDelegation(const QUuid &taskID, const QUuid &projectID, const QString &source)
{
    const LocalViewer::DelegateTaskRequest body {projectID, taskID, source};
    forward(QStringLiteral("/api/delegate"), body.toJson(), QStringLiteral("client-delegate"),
        QString::fromUtf8(kDelegateFailedMessage));
}

QCoro::Task<bool> ClientNode::requestDelegationWithOutcome(QUuid taskID, QUuid projectID, QString source)
{
    const LocalViewer::DelegateTaskRequest body {projectID, taskID, source};
    co_return co_await send(QStringLiteral("/api/delegate"), body.toJson(), QStringLiteral("client-delegate"),
        QString::fromUtf8(kDelegateFailedMessage));
}

// Sent as an ordinary move to completed.
void ClientNode::markWorkerDone(const QUuid &taskID, const QUuid &projectID)
{
    moveTask(taskID, BL_TaskStatus::completed, projectID);
}

// Reads the local mirror, which can lag the main node until the next sync.
std::optional<BL_TaskStatus> ClientNode::statusOnBoard(const QUuid &taskID, const QUuid &projectID) const
{
    const TaskBoardStore *store = m_services.workspaces.taskStore(projectID);
    const std::optional<BL_Task> task = store ? store->task(taskID) : std::nullopt;
    return task ? std::optional<BL_TaskStatus>(task->status) : std::nullopt;
}

// The main node decides whether to kill or delete; this node only sends the request.
void ClientNode::cancelRunningTask(const QUuid &taskID, const QUuid &projectID, const QString &source)
{
    const LocalViewer::CancelTaskRequest body {projectID, taskID, source};
    forward(QStringLiteral("/api/tasks/cancel"), body.toJson(), QStringLiteral("client-cancel"),
        QStringLiteral("Failed to cancel task on main node."));
}

void ClientNode::moveTask(const QUuid &taskID, BL_TaskStatus status, const QUuid &projectID)
{
    const LocalViewer::MoveTaskRequest body {projectID, taskID, status};
    forward(QStringLiteral("/api/move"), body.toJson(), QStringLiteral("client-move"),
        QStringLiteral("Failed to change task status on main node."));
}

void ClientNode::deleteTask(const QUuid &taskID, const QUuid &projectID)
{
    const LocalViewer::DeleteTaskRequest body {projectID, taskID};
    forward(QStringLiteral("/api/tasks/delete"), body.toJson(), QStringLiteral("client-delete"),
        QStringLiteral("Failed to delete task on main node."));
}

void ClientNode::clearDoneTasks(const QUuid &projectID)
{
    const LocalViewer::ClearDoneTasksRequest body {projectID};
    forward(QStringLiteral("/api/tasks/clear-done"), body.toJson(), QStringLiteral("client-clear-done"),
        QStringLiteral("Failed to clear done tasks on main node."));
}

// ---- The mode switch ----

bool ClientNode::ownRunsActive() const
{
    if (m_services.workerPool.activeAssignmentCount() > 0)
        return true;
    const WorkspaceDirectory &directory = m_services.workspaces;
    for (const QUuid &id : directory.taskStoreIDs()) {
        const TaskBoardStore *store = directory.taskStore(id);
        if (store && !store->column(BL_TaskStatus::inProgress).isEmpty())
            return true;
    }
    return false;
}

// Enabling is refused while own runs are active; disabling is never refused. A new generation
// makes pending sync answers and request failures from the old mode count for nothing.
void ClientNode::setClientNodeModeEnabled(bool enabled)
{
    if (enabled == isClientNodeMode())
        return;
    if (enabled && ownRunsActive()) {
        // A run ending while the own boards are put aside would go unrecorded.
        m_services.errors.setLastErrorMessage(ownRunsActiveMessage);
        return;
    }
    m_services.role.setCurrentNodeType(enabled ? BL_NodeType::clientNode : BL_NodeType::mainNode);
    setSyncError(std::nullopt);
    m_schedule.beginGeneration();
    qCDebug(lcNode) << (enabled ? "client-node mode on" : "client-node mode off");
    if (enabled) {
        keepOwnStateAside();
        emit ownWorkspacesPutAside();
        // Queued and guarded, so the first sync starts after the switch is signalled and only
        // while this object still exists.
        QMetaObject::invokeMethod(
            this,
            [self = QPointer<ClientNode>(this)] {
                if (self)
                    self->m_scope.spawnWith([&] { return self->syncFromClientNode(QStringLiteral("mode-enabled")); });
            },
            Qt::QueuedConnection);
        return;
    }
    restoreOwnState();
}

// Only the first call saves anything, so a later call, for example from a bootstrap sync, cannot
// overwrite the saved state with the mirror.
void ClientNode::keepOwnStateAside()
{
    if (m_ownState)
        return;
    const WorkspaceDirectory &directory = m_services.workspaces;
    const WebPreviewController &preview = m_services.preview;
    m_ownState = OwnState {directory.projects(), directory.taskStores(), directory.agentCountByProjectID(),
        directory.runningWorkerCountByProjectID(), preview.sidebarEnabledProjectIDs(), preview.urlByProjectID(),
        preview.refreshTokenByProjectID(), directory.activeProjectID()};
}

void ClientNode::restoreOwnState()
{
    WorkspaceDirectory &directory = m_services.workspaces;
    if (m_ownState) {
        // Emptied here, so the next switch into client-node mode takes a fresh snapshot.
        const OwnState own = *std::exchange(m_ownState, std::nullopt);
        directory.setProjects(own.projects);
        directory.setTaskStores(own.taskStores);
        directory.setAgentCounts(own.agentCounts);
        directory.setRunningWorkerCounts(own.runningCounts);
        m_services.preview.restore(own.browserSidebar, own.browserURLs, own.browserRefreshTokens);
        directory.setActiveProjectID(own.activeProjectID);
    } else {
        // Nothing was put aside: only the mirror goes.
        QList<BL_Workspace> own;
        // Mirrored workspaces are recognised by their root path and detached; the rest are kept.
        for (const BL_Workspace &workspace : directory.projects()) {
            if (ClientNodeMirror::isMirroredRootPath(workspace.rootPath))
                directory.detachProject(workspace.id);
            else
                own.append(workspace);
        }
        directory.setProjects(own);
        const auto active = directory.activeProjectID();
        // An active workspace that is gone falls back to the first own workspace, or to none.
        if (active && !directory.containsProject(*active))
            directory.setActiveProjectID(own.isEmpty() ? std::nullopt : std::optional<QUuid>(own.first().id));
    }
    // Leaving client-node mode clears both the last sync time and the error, so nothing from the
    // mirror stays on show.
    setLastSyncAt(std::nullopt);
    setSyncError(std::nullopt);
    emit ownWorkspacesBack();
}

// In client-node mode this runs the full switch, which restores the own state; otherwise it only
// sets the role.
void ClientNode::becomeMainNodeAfterSignIn()
{
    if (isClientNodeMode())
        setClientNodeModeEnabled(false);
    else
        m_services.role.setCurrentNodeType(BL_NodeType::mainNode);
}
