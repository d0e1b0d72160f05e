// The application state's side of each workspace's web preview: forwards to
// its preview controller.
#include "core/state/AppState.h"

// Maps each preview-controller field one to one onto the state's browser field, so controller
// changes can be published under the state's names.
AppState::Field AppState::previewField(WebPreviewController::Field field)
{
    switch (field) {
    case WebPreviewController::Field::sidebarEnabledProjectIDs:
        return Field::browserSidebarEnabledProjectIDs;
    case WebPreviewController::Field::urlByProjectID:
        return Field::browserURLByProjectID;
    case WebPreviewController::Field::refreshTokenByProjectID:
        return Field::browserRefreshTokenByProjectID;
    }
    // Reached only for a value outside the three listed enumerators, for instance one cast from an
    // integer. It falls back to the URL field.
    return Field::browserURLByProjectID;
}

QString AppState::browserURL(const QUuid &projectID) const
{
    // The current project list is passed along with the id.
    return m_preview->url(projectID, m_workspaces->projects());
}

void AppState::setBrowserURL(const QString &address, const QUuid &projectID)
{
    m_preview->setURL(address, projectID);
}

void AppState::toggleBrowserSidebar(const QUuid &projectID)
{
    m_preview->toggleSidebar(projectID);
}

void AppState::setBrowserSidebarVisible(bool visible, const QUuid &projectID)
{
    m_preview->setSidebarVisible(visible, projectID);
}

// Picks the workspace the preview acts on. The active project wins; otherwise the first project
// visible for the selected team; otherwise none. Example: with no active project and visible
// projects [A, B], A is chosen.
std::optional<QUuid> AppState::previewWorkspaceID() const
{
    if (const auto &active = m_workspaces->activeProjectID())
        return active;
    const QList<BL_Workspace> visible = projectsForSelectedTeam();
    if (!visible.isEmpty())
        return visible.first().id;
    return std::nullopt;
}

bool AppState::isVisibleBrowserSidebarForActiveProject() const
{
    return m_preview->isSidebarVisible(previewWorkspaceID());
}

// Returns the controller's answer for the chosen workspace. requestBrowserRefreshIfVisible below
// discards that answer.
bool AppState::refreshVisibleBrowserSidebarForActiveProject()
{
    return m_preview->requestRefreshIfVisible(previewWorkspaceID());
}

void AppState::requestBrowserRefreshIfVisible(const QUuid &projectID)
{
    m_preview->requestRefreshIfVisible(projectID);
}
