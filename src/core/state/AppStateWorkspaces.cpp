// The workspace registry behind the state: start-up, adding and removing
// workspaces and their task-file watchers. The state's operations forward
// to it.
#include "core/state/AppState.h"

#include "core/state/AccountSession.h"
#include "core/state/ClientNode.h"
#include "core/state/DelegationCoordinator.h"
#include "core/state/HealthUsageMonitor.h"
#include "core/state/TaskCheckpointCoordinator.h"
#include "core/state/WorkspaceRegistry.h"

// Keeps the registry's default worker pool size equal to the state's validation size at compile
// time.
static_assert(WorkspaceRegistry::defaultWorkerPoolSize == AppState::validationWorkerPoolSize);

// Sets `m_registry` directly instead of returning it. The accounts, delegation coordinator,
// checkpoints and health monitor must already be built.
void AppState::makeWorkspaceRegistry()
{
    m_registry = std::make_unique<WorkspaceRegistry>(
        WorkspaceRegistry::Services {*m_clock, m_eventBus, *m_database, *m_bookmarkStore, *m_teamStore, *m_workerPool,
            m_fileSystem, m_dataDirectory, *m_accounts, *m_delegation, *m_checkpoints, *m_health},
        stateContext());
}

QCoro::Task<> AppState::bootstrap()
{
    // The state may be destroyed while any await below is suspended, so `self` is checked after
    // each step that later steps depend on.
    QPointer<AppState> self(this);
    const bool restored = co_await m_registry->bootstrap();
    // Stops when the state is gone or the registry did not report a restore.
    if (!self || !restored)
        co_return;
    // A client node pulls from its main node; then the backend account is
    // asked when remote sync is on.
    if (m_nodeRole->isClientNodeMode()) {
        // A client node pulls from its main node before the account is asked, so the backend
        // refresh sees the pulled workspaces.
        co_await m_clientNode->syncFromClientNode(QStringLiteral("bootstrap"));
        if (!self)
            co_return;
    }
    // refreshAuthContextFromBackend also waits for the cloud sync follow-ups, so bootstrap ends
    // only after those have ended as well.
    if (m_remoteSync->isEnabled())
        co_await refreshAuthContextFromBackend();
}

bool AppState::hasWatcher(const QUuid &projectID) const
{
    return m_registry->hasWatcher(projectID);
}

Result<QString> AppState::managedWorkspaceRootDirectoryURL() const
{
    return m_registry->managedWorkspaceRootDirectoryURL();
}

QCoro::Task<> AppState::initializeNewProject(QString folderPath)
{
    // Initializing and importing share one path in the registry and differ only in the kind
    // passed.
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

void AppState::removeProject(const QUuid &projectID)
{
    m_registry->removeProject(projectID);
}

std::optional<BL_Workspace> AppState::activeProject() const
{
    const auto &active = m_workspaces->activeProjectID();
    // Yields no project either when none is active or when the registry has no project for that
    // id.
    return active ? m_workspaces->project(*active) : std::nullopt;
}

QString AppState::workspaceStatusText() const
{
    const auto project = activeProject();
    // For example, "Active workspace: /work/app" when a project is active, and the fixed fallback
    // text otherwise.
    return project ? QStringLiteral("Active workspace: ") + project->rootPath : QStringLiteral("No workspace selected");
}

void AppState::selectNextWorkspace()
{
    // The step is +1 for the next workspace and -1 for the previous; the registry works out the
    // neighbour.
    m_registry->selectNeighbourWorkspace(1);
}

void AppState::selectPreviousWorkspace()
{
    m_registry->selectNeighbourWorkspace(-1);
}
