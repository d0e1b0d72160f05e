#include "core/state/AppState.h"

#include "core/agents/BL_ShellToolExecutor.h"
#include "core/agents/BrimlockRuntime.h"
#include "core/common/Logging.h"
#include "core/common/Text.h"
#include "core/platform/FreedesktopNotificationCenter.h"
#include "core/state/AccountSession.h"
#include "core/state/ActiveBoardActions.h"
#include "core/state/BoardActions.h"
#include "core/state/ClientNode.h"
#include "core/state/CloudSync.h"
#include "core/state/DelegationCoordinator.h"
#include "core/state/HealthUsageMonitor.h"
#include "core/state/LocalViewerHost.h"
#include "core/state/TaskCheckpointCoordinator.h"
#include "core/state/TaskWriteQueue.h"
#include "core/state/WebAccountBridge.h"
#include "core/state/WebPreviewState.h"
#include "core/state/WorkspaceRegistry.h"
#include "core/storage/TaskDatabase.h"

#include <QDir>

namespace {

struct DefaultAgent
{
    const char *name;
    QStringList capabilities;
};

} // namespace

// The local viewer's status as the health checks read it: the host's, and
// "not running" before it is built and after it has gone.
class AppState::LocalViewerStatusBridge final : public LocalViewerStatus
{
public:
    explicit LocalViewerStatusBridge(const AppState &state) : m_state(state) { }

    bool isRunning() const override { return m_state.m_localViewer && m_state.m_localViewer->isRunning(); }
    bool hasAttemptedStart() const override
    {
        return m_state.m_localViewer && m_state.m_localViewer->hasAttemptedStart();
    }
    std::optional<QUrl> shareURL() const override
    {
        return m_state.m_localViewer ? m_state.m_localViewer->shareURL() : std::nullopt;
    }

private:
    const AppState &m_state;
};

QList<BL_Agent> AppState::makeDefaultAgents(TimePoint now)
{
    const DefaultAgent agents[] = {
        {"Planner-01", {QStringLiteral("planning"), QStringLiteral("delegation")}},
        {"Builder-01", {QStringLiteral("implementation")}},
        {"QA-01", {QStringLiteral("testing")}},
        {"Builder-02", {QStringLiteral("implementation")}},
        {"QA-02", {QStringLiteral("testing")}},
        {"Ops-01", {QStringLiteral("ops"), QStringLiteral("monitoring")}},
    };
    QList<BL_Agent> list;
    for (const auto &agent : agents) {
        list.append(BL_Agent {QUuid::createUuid(), QString::fromLatin1(agent.name), QStringLiteral("gpt-5-codex"),
            agent.capabilities, true, now, now});
    }
    return list;
}

AppState::AppState(
    SettingsStore &defaults, std::unique_ptr<BrimlockSessionTerminating> sessionTerminator, AppStateOptions options)
    : m_eventBus(BLEventBus::shared()),
      m_managerID(QUuid::createUuid()),
      m_clock(options.clock ? options.clock : &Clock::system()),
      m_dataDirectory(options.dataDirectory ? *options.dataDirectory : BrimlockRuntime::appSupportDirectory()),
      m_ownedStandardDefaults(
          options.standardDefaults ? nullptr : std::make_unique<FileSettingsStore>(FileSettingsStore::standardPath())),
      m_ownedLegacyDefaults(
          options.legacyDefaults ? nullptr : std::make_unique<FileSettingsStore>(FileSettingsStore::legacySuitePath())),
      m_settings(defaults, options.legacyDefaults ? options.legacyDefaults : m_ownedLegacyDefaults.get()),
      m_sessionTerminator(std::move(sessionTerminator)),
      m_taskLogWriter(std::make_unique<TaskLogWriter>(m_dataDirectory, *m_clock))
{
    SettingsStore &standard = options.standardDefaults ? *options.standardDefaults : *m_ownedStandardDefaults;
    m_nodeRole = std::make_unique<NodeRole>(m_settings);
    m_remoteSync = std::make_unique<RemoteSyncSwitch>(m_settings);
    m_lastError = std::make_unique<LastErrorMessage>();
    connect(m_lastError.get(), &LastErrorMessage::changed, this, [this] { publish(Field::lastErrorMessage); });
    m_workspaces = std::make_unique<WorkspaceDirectory>(m_settings);
    TaskDatabase::Choice database
        = options.openTaskDatabase ? options.openTaskDatabase(m_dataDirectory) : TaskDatabase::open(m_dataDirectory);
    m_storedDatabase = std::move(database.service);
    m_database = std::make_unique<RetryingTaskDatabase>(*m_storedDatabase, database.databasePath);
    // A file that cannot be written, or that goes while open, is reported as
    // a failed write is.
    if (database.file)
        m_database->watchFile(*database.file);
    m_taskDatabaseNotice = database.notice();
    m_persistence = std::make_unique<TaskWriteQueue>(*m_database, *m_nodeRole);
    relayWorkspaceDirectory();
    m_bookmarkStore = std::make_unique<ProjectBookmarkStore>(standard, m_dataDirectory, *m_clock);
    m_teamStore = std::make_unique<TeamProjectStore>(m_dataDirectory, *m_clock);
    m_accounts = makeAccountSession(options);
    m_cloudSync = makeCloudSync(options.activity);
    m_preview
        = std::make_unique<WebPreviewController>(m_settings.defaults(), WebPreview::loadPersistedAddresses(m_settings));

    // The worker pool of six agents; at most four of them run at once.
    m_workerPool = std::make_unique<WorkerPool>(makeDefaultAgents(m_clock->now()));
    const qint64 agentCount = m_workerPool->agents().size();
    const qint64 sharedSize = std::min<qint64>(std::max<qint64>(agentCount, 1), validationWorkerPoolSize);
    m_workspaces->setSharedWorkerPoolSize(sharedSize);
    m_workerPool->setSharedAgentCount(std::min(agentCount, sharedSize));

    m_clientNode = makeClientNode(options.activity);
    m_localViewerStatus = std::make_unique<LocalViewerStatusBridge>(*this);
    m_health = std::make_unique<HealthUsageMonitor>(*m_clock, options.healthChecks, options.modelUsage,
        HealthUsageMonitor::Sources {*m_nodeRole, *m_clientNode, *m_localViewerStatus, *m_cloudSync});
    m_checkpoints = std::make_unique<TaskCheckpointCoordinator>(m_dataDirectory, *m_clock, stateContext(), *m_preview);
    if (options.startCheckpointWaitLimit)
        m_checkpoints->setStartCheckpointWaitLimit(*options.startCheckpointWaitLimit);

    // The bus subscribers, in this order: the engine, the system event
    // watcher, this object's task tracking, the notification manager.
    // The shell reads a command's output only as fast as the task logs keep it.
    if (!options.runnerParts.toolExecutor) {
        options.runnerParts.toolExecutor
            = std::make_shared<BL_ShellToolExecutor>(m_eventBus, BL_ShellToolExecutor::kDefaultCommandTimeoutSeconds,
                BL_ShellToolExecutor::kDefaultPollInterval, m_taskLogWriter->stdoutBacklog());
    }
    m_agentEngine
        = std::make_unique<AgentEngine>(m_eventBus, *m_workerPool, m_managerID, std::move(options.runnerParts));
    m_systemWatcher = std::make_unique<SystemEventWatcher>(m_eventBus);

    // Delegation is made here (its bus subscriptions come later, in their
    // place): the registry and the local viewer hand it their tasks.
    m_delegation = makeDelegationCoordinator();
    makeWorkspaceRegistry();
    m_boardActions = std::make_unique<BoardActions>(*m_clock, m_eventBus, *m_database, *m_sessionTerminator,
        m_managerID, stateContext(),
        BoardActions::Concerns {*m_checkpoints, *m_preview, m_agentEngine->runner(), *m_delegation});
    m_activeBoardActions = std::make_unique<ActiveBoardActions>(
        m_nodeRole->isClientNodeMode() ? static_cast<TaskBoardActions &>(*m_clientNode) : *m_boardActions);
    m_localViewer = makeLocalViewerHost();
    loadSettings();
    m_settings.persistentNodeInstanceID();

    m_accounts->beginLoadingStoredSession();
    relayConcerns();

    m_delegation->bindEventPipelines(m_agentEngine.get());

    m_notificationManager = std::make_unique<NotificationManager>(m_eventBus, this, m_workspaces.get(),
        options.notificationCenter ? std::move(options.notificationCenter)
                                   : std::make_unique<FreedesktopNotificationCenter>(),
        options.notificationOutput ? options.notificationOutput : NotificationManager::standardOutput());
    m_notificationManager->requestAuthorization();
    m_notificationManager->setupEventSubscription();

    // The application's quit comes before the window and this state go,
    // and before a second quit signal can end the process.
    if (QCoreApplication *application = QCoreApplication::instance())
        connect(application, &QCoreApplication::aboutToQuit, this, &AppState::prepareForQuit);
}

AppState::~AppState()
{
    // An orderly end, dependents before what they depend on: the local
    // server (its handlers reach into this state), the task-file watchers
    // (they write to the database and record their state files), the board
    // actions (a cancellation still running stops short), then the agent
    // runtime (its runs and commands end, nothing more is published), then
    // delegation's bus subscriptions and timers, which read the published
    // fields that go before the services. The members go afterwards in their
    // usual order.
    qCDebug(lcState) << "shutting down";
    // First of all, before anything can hand out another task (unless the
    // application's quit did it already).
    prepareForQuit();
    m_localViewer.reset();
    m_health.reset(); // its checks ask the client node
    m_clientNode.reset();
    m_registry.reset();
    m_boardActions.reset();
    m_agentEngine.reset();
    m_delegation.reset();
}

void AppState::prepareForQuit()
{
    // The captures' git is ended first, so that it stops while the tasks
    // put back in the queue are stored: the end waits for no git.
    m_checkpoints->endCaptures();
    m_delegation->shutDown();
    m_persistence->storeNow(RetryingTaskDatabase::kFinalHandOverLimit);
}

std::unique_ptr<DatabaseServiceProtocol> AppState::makeDatabaseService(const QString &dataDirectory)
{
    return TaskDatabase::makeDatabaseService(dataDirectory);
}

Result<QString> AppState::tessaronAppSupportDirectoryURL() const
{
    if (m_dataDirectory.isEmpty())
        return Error::make(QStringLiteral("The application data folder could not be found."));
    if (!QDir().mkpath(m_dataDirectory))
        return Error::make(QStringLiteral("The application data folder could not be created: %1").arg(m_dataDirectory));
    return m_dataDirectory;
}

StateContext AppState::stateContext()
{
    return StateContext {*m_workspaces, *m_nodeRole, *m_lastError, *m_cloudSync, *m_persistence};
}

void AppState::loadSettings()
{
    m_accounts->restoreAddresses(
        m_settings.migratedString(AppSettings::backendBaseURLKey, AppSettings::legacyBackendBaseURLKey)
            .value_or(QString()),
        m_settings.migratedString(AppSettings::googleOAuthClientIDKey, AppSettings::legacyGoogleOAuthClientIDKey)
            .value_or(QString()));
}

void AppState::relayWorkspaceDirectory()
{
    WorkspaceDirectory *directory = m_workspaces.get();
    connect(directory, &WorkspaceDirectory::projectsChanged, this, [this] { publish(Field::projects); });
    connect(directory, &WorkspaceDirectory::taskStoresChanged, this, [this] { publish(Field::taskStores); });
    connect(directory, &WorkspaceDirectory::activeProjectIDChanged, this, [this] { publish(Field::activeProjectID); });
    connect(directory, &WorkspaceDirectory::agentCountByProjectIDChanged, this,
        [this] { publish(Field::agentCountByProjectID); });
    connect(directory, &WorkspaceDirectory::runningWorkerCountByProjectIDChanged, this,
        [this] { publish(Field::runningWorkerCountByProjectID); });
    connect(directory, &WorkspaceDirectory::sharedWorkerPoolSizeChanged, this,
        [this] { publish(Field::sharedWorkerPoolSize); });
    // A removed workspace's preview goes with its board.
    connect(directory, &WorkspaceDirectory::projectForgotten, this, [this](const QUuid &projectID) {
        for (WebPreviewController::Field field : m_preview->forgetProject(projectID))
            publish(previewField(field));
    });
}

void AppState::relayConcerns()
{
    // The node role's: every change of the node type, also to the same
    // type, asks for a new registration with the backend; a change of the
    // role hands the board actions to the other implementation.
    NodeRole *role = m_nodeRole.get();
    connect(role, &NodeRole::nodeTypeSet, this, [this] { m_cloudSync->forgetNodeRegistration(); });
    connect(role, &NodeRole::nodeTypeChanged, this, [this] { publish(Field::currentNodeType); });
    connect(role, &NodeRole::roleChanged, this, [this](bool clientNodeMode) {
        if (clientNodeMode)
            m_activeBoardActions->setActive(*m_clientNode);
        else
            m_activeBoardActions->setActive(*m_boardActions);
    });

    // The account's published fields.
    AccountSession *accounts = m_accounts.get();
    const std::pair<void (AccountSession::*)(), Field> accountFields[] = {
        {&AccountSession::isAuthenticatedChanged, Field::isAuthenticated},
        {&AccountSession::currentUserEmailChanged, Field::currentUserEmail},
        {&AccountSession::currentUserIDChanged, Field::currentUserID},
        {&AccountSession::usersChanged, Field::users},
        {&AccountSession::teamsChanged, Field::teams},
        {&AccountSession::selectedTeamIDChanged, Field::selectedTeamID},
        {&AccountSession::lastCreatedInviteChanged, Field::lastCreatedInvite},
        {&AccountSession::backendBaseURLStringChanged, Field::backendBaseURLString},
        {&AccountSession::googleOAuthClientIDStringChanged, Field::googleOAuthClientIDString},
        {&AccountSession::oauthDebugLogTextChanged, Field::oauthDebugLogText},
    };
    for (const auto &[signal, field] : accountFields)
        connect(accounts, signal, this, [this, field = field] { publish(field); });

    // Cloud sync follows the account: after a backend sign-in it registers
    // the node and pulls, after a refresh it registers, after an accepted
    // invite it pulls, and a sign-out has the node register again.
    CloudSync *sync = m_cloudSync.get();
    connect(accounts, &AccountSession::signedInToBackend, sync, &CloudSync::followBackendSignIn);
    connect(accounts, &AccountSession::authContextRefreshed, sync, &CloudSync::followAuthContextRefresh);
    connect(accounts, &AccountSession::backendInviteAccepted, sync, &CloudSync::followBackendInviteAccepted);
    connect(accounts, &AccountSession::signedOut, sync, &CloudSync::followSignOut);

    // Cloud sync's; a pull that changed a board has delegation square its runs.
    connect(m_remoteSync.get(), &RemoteSyncSwitch::changed, this, [this] { publish(Field::remoteSyncFeatureEnabled); });
    connect(m_cloudSync.get(), &CloudSync::remoteLastSyncAtChanged, this, [this] { publish(Field::remoteLastSyncAt); });
    connect(m_cloudSync.get(), &CloudSync::remoteTasksImported, m_delegation.get(),
        &DelegationCoordinator::reconcileRunningAssignments);

    // The client node's: a synced board has delegation square its runs; the
    // own workspaces put aside stop their watchers, and back, watch again.
    ClientNode *node = m_clientNode.get();
    connect(node, &ClientNode::boardSynced, m_delegation.get(), &DelegationCoordinator::reconcileRunningAssignments);
    connect(node, &ClientNode::ownWorkspacesPutAside, m_registry.get(), &WorkspaceRegistry::stopAllWatchers);
    connect(node, &ClientNode::ownWorkspacesBack, m_registry.get(), &WorkspaceRegistry::restartWatchersFromBookmarks);

    // The local viewer's, the health snapshot's and the web previews'.
    connect(m_localViewer.get(), &LocalViewerHost::runningChanged, this,
        [this] { publish(Field::isLocalTaskViewerRunning); });
    connect(m_health.get(), &HealthUsageMonitor::healthChanged, this, [this] { publish(Field::prefetchedHealth); });
    connect(
        m_health.get(), &HealthUsageMonitor::modelUsageChanged, this, [this] { publish(Field::prefetchedModelUsage); });
    connect(m_preview.get(), &WebPreviewController::changed, this,
        [this](WebPreviewController::Field field) { publish(previewField(field)); });

    // Task writes that fail are kept; once they are stored the ready tasks
    // that waited meanwhile are handed out.
    connect(m_database.get(), &RetryingTaskDatabase::failureChanged, this, [this] {
        publish(Field::taskWriteFailure);
        if (!m_database->failure())
            m_delegation->scheduleReadyTasksAcrossWorkspaces();
    });
    // A task database deleted or replaced while open: the new file at its
    // path gets every task of the own workspaces (put aside or not).
    connect(m_database.get(), &RetryingTaskDatabase::fileReplaced, this, [this] {
        const WorkspaceDirectory::TaskStoreMap stores
            = m_nodeRole->isClientNodeMode() ? m_clientNode->ownTaskStoresAside() : m_workspaces->taskStores();
        QList<BL_Task> held;
        for (const std::shared_ptr<TaskBoardStore> &store : stores) {
            for (const BL_Task &task : store->taskByID())
                held.append(task);
        }
        m_database->keepForRewrite(held);
    });
}

std::optional<QString> AppState::taskWriteFailureNotice() const
{
    const auto &failure = m_database->failure();
    if (!failure)
        return std::nullopt;
    QString text = failure->databasePath.isEmpty()
        ? QStringLiteral("Tessaron could not save task changes in its task database.")
        : QStringLiteral("Tessaron could not save task changes in its task database \u201c%1\u201d.")
              .arg(failure->databasePath);
    text += QStringLiteral("\n\n") + failure->reason;
    if (!text.endsWith(u'.'))
        text += u'.';
    text += QStringLiteral("\n\nThe changes are kept and written again every few seconds. Until they are saved, no "
                           "queued task is handed to an agent.");
    return text;
}
