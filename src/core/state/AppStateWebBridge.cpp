// The local viewer: the façade over LocalViewerHost, which runs the board
// server and answers its requests from the concerns it is given.

#include "core/state/AccountSession.h"
#include "core/state/ActiveBoardActions.h"
#include "core/state/AppState.h"
#include "core/state/DelegationCoordinator.h"
#include "core/state/HealthUsageMonitor.h"
#include "core/state/LocalViewerHost.h"
#include "core/state/TaskCheckpointCoordinator.h"
#include "core/state/WebAccountBridge.h"
#include "core/state/WorkspaceRegistry.h"

// Creates `m_webAccounts` first, because the host keeps a reference to it. The accounts,
// workspaces, active board actions, registry, checkpoints and health monitor must all exist before
// this runs.
std::unique_ptr<LocalViewerHost> AppState::makeLocalViewerHost()
{
    m_webAccounts = std::make_unique<WebAccountRoutes>(WebAccountBridge::Sources {*m_accounts, *m_workspaces});
    return std::make_unique<LocalViewerHost>(*m_taskLogWriter, m_fileSystem, stateContext(),
        LocalViewerHost::Concerns {
            *m_accounts, *m_webAccounts, *m_activeBoardActions, *m_registry, *m_checkpoints, *m_health});
}

// ---- Lifecycle ----
// The readers the health checks and the test drivers call also answer while
// the state is being torn down, after the host has gone.

void AppState::setLocalViewerOptions(LocalViewerOptions options)
{
    m_localViewer->setOptions(std::move(options));
}

void AppState::startLocalTaskViewerServerIfNeeded()
{
    m_localViewer->startIfNeeded();
}

void AppState::ensureLocalTaskViewerServerStarted()
{
    m_localViewer->ensureStarted();
}

void AppState::stopLocalTaskViewerServer()
{
    m_localViewer->stop();
}

void AppState::regenerateLocalTaskViewerToken()
{
    m_localViewer->regenerateToken();
}

// The generation ties a stop report to one run of the server; compare
// localTaskViewerServerGeneration.
void AppState::handleLocalTaskViewerStopReport(qint64 generation)
{
    m_localViewer->handleStopReport(generation);
}

std::optional<QUrl> AppState::localTaskViewerShareURL() const
{
    // Checks for a null host, so it answers with no URL once the host is gone. The server pointer,
    // running flag and attempted-start flag are guarded the same way.
    return m_localViewer ? m_localViewer->shareURL() : std::nullopt;
}

LocalTaskViewerServer *AppState::localTaskViewerServer() const
{
    return m_localViewer ? m_localViewer->server() : nullptr;
}

qint64 AppState::localTaskViewerServerGeneration() const
{
    // Not guarded: this, the pending token and the handler factory require the host to exist.
    return m_localViewer->generation();
}

const std::optional<QString> &AppState::pendingLocalTaskViewerToken() const
{
    return m_localViewer->pendingToken();
}

bool AppState::isLocalTaskViewerRunning() const
{
    return m_localViewer && m_localViewer->isRunning();
}

bool AppState::hasAttemptedLocalServerStart() const
{
    return m_localViewer && m_localViewer->hasAttemptedStart();
}

std::shared_ptr<LocalViewerHandlers> AppState::makeLocalViewerHandlers()
{
    return m_localViewer->makeHandlers();
}

// ---- The web bridge ----

QFuture<QList<LocalViewer::TaskSummary>> AppState::webTaskSummaries(const std::optional<QUuid> &projectID)
{
    // Returns a QFuture, so the summaries may arrive after this call returns.
    return m_localViewer->taskSummaries(projectID);
}

QFuture<std::optional<LocalViewer::TaskDetailResponse>> AppState::webTaskDetails(
    const QUuid &projectID, const QUuid &taskID)
{
    return m_localViewer->taskDetails(projectID, taskID);
}

QList<LocalViewer::WorkspaceSummary> AppState::webWorkspaceSummaries() const
{
    return m_localViewer->workspaceSummaries();
}

bool AppState::createTaskFromWeb(const LocalViewer::CreateTaskRequest &request)
{
    return m_localViewer->createTaskFromWeb(request);
}

QCoro::Task<std::optional<LocalViewer::CreateWorkspaceResponse>> AppState::createWorkspaceFromWeb(
    LocalViewer::CreateWorkspaceRequest request)
{
    return m_localViewer->createWorkspaceFromWeb(std::move(request));
}

// Static and independent of the host, so it works with or without a running viewer.
std::optional<QString> AppState::resolveMACAddress(const QString &ip, int timeoutMs)
{
    return LocalViewerHost::resolveMACAddress(ip, timeoutMs);
}
