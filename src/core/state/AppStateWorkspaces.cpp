// The workspace registry behind the state: the registry is built here with
// the hooks through which it reads and changes the published fields, and the
// state's registry operations forward to it.
#include "core/state/AppState.h"

#include "core/state/WorkspaceRegistry.h"

static_assert(WorkspaceRegistry::defaultWorkerPoolSize == AppState::validationWorkerPoolSize);

void AppState::makeWorkspaceRegistry()
{
    WorkspaceRegistry::Hooks hooks;
    hooks.forgetSyncState
        = [this](const QUuid &projectID, const QList<QUuid> &taskIDs) { forgetProjectSyncEntries(projectID, taskIDs); };
    hooks.refreshWorkerStats = [this](const QUuid &projectID) { refreshWorkerStats(projectID); };
    hooks.scheduleReadyTasks = [this](const QUuid &projectID) { scheduleReadyTasksIfCapacity(projectID); };
    hooks.reconcileRunningAssignments = [this](const QUuid &projectID) { reconcileRunningAssignments(projectID); };
    hooks.ensureDefaultTeamAssignments = [this] { ensureDefaultTeamAssignments(); };
    hooks.projectsForSelectedTeam = [this] { return projectsForSelectedTeam(); };
    hooks.selectedTeamID = [this] { return m_selectedTeamID; };
    hooks.currentUserID = [this] { return m_currentUserID; };
    hooks.setTeams = [this](const QList<BL_Team> &teams) { assign(m_teams, teams, Field::teams); };
    hooks.setUsers = [this](const QList<BL_User> &users) { assign(m_users, users, Field::users); };
    hooks.reconcilePendingTaskGitCheckpoints = [this] { reconcilePendingTaskGitCheckpoints(); };
    hooks.prefetchSidebarData = [this] { prefetchSidebarDataIfNeeded(); };
    hooks.syncFromClientNode = [this](QString reason) { return syncFromClientNode(std::move(reason)); };
    hooks.remoteSyncFeatureEnabled = [this] { return m_remoteSyncFeatureEnabled; };
    hooks.refreshAuthContext = [this] { return refreshAuthContextFromBackend(); };
    hooks.appSupportDirectory = [this] { return tessaronAppSupportDirectoryURL(); };

    m_registry = std::make_unique<WorkspaceRegistry>(
        WorkspaceRegistry::Services {*m_clock, m_eventBus, *m_database, *m_bookmarkStore, *m_teamStore, *m_workerPool,
            m_fileSystem, m_dataDirectory},
        stateContext(), std::move(hooks));
}

Result<QString> AppState::managedWorkspaceRootDirectoryURL() const
{
    return m_registry->managedWorkspaceRootDirectoryURL();
}

QCoro::Task<> AppState::initializeNewProject(QString folderPath)
{
    return m_registry->addWorkspace(std::move(folderPath), WorkspaceRegistry::NewWorkspaceKind::initialize);
}

QCoro::Task<> AppState::importExistingProject(QString folderPath)
{
    return m_registry->addWorkspace(std::move(folderPath), WorkspaceRegistry::NewWorkspaceKind::import);
}

QCoro::Task<Result<void>> AppState::registerWorkspace(
    QString rootPath, BL_WorkspaceConfig config, QByteArray bookmarkData)
{
    return m_registry->registerWorkspace(std::move(rootPath), std::move(config), std::move(bookmarkData));
}

void AppState::setTeamsAndUsersFromStore(bool includeUsers)
{
    m_registry->setTeamsAndUsersFromStore(includeUsers);
}

void AppState::removeProject(const QUuid &projectID)
{
    m_registry->removeProject(projectID);
}

std::optional<BL_Workspace> AppState::activeProject() const
{
    const auto &active = m_workspaces->activeProjectID();
    return active ? m_workspaces->project(*active) : std::nullopt;
}

QString AppState::workspaceStatusText() const
{
    const auto project = activeProject();
    return project ? QStringLiteral("Active workspace: ") + project->rootPath : QStringLiteral("No workspace selected");
}

void AppState::selectNextWorkspace()
{
    m_registry->selectNeighbourWorkspace(1);
}

void AppState::selectPreviousWorkspace()
{
    m_registry->selectNeighbourWorkspace(-1);
}
