#pragma once

#include "core/model/BL_Workspace.h"
#include "core/node/LocalViewerRecords.h"
#include "core/state/LocalViewerAccounts.h"

#include <optional>

class AccountSession;
class TeamProjectStore;
class WorkspaceDirectory;

// The account side of the web bridge: organisations, teams, main nodes, the
// auth context and invites of the local team store, as the local viewer
// serves them. Main thread only. While the user and team logic is off, lists
// are empty and single answers absent.
namespace WebAccountBridge {

// What the answers are read from: the account (its team store and the team
// logic switch) and the registered workspaces.
struct Sources
{
    AccountSession &accounts;
    const WorkspaceDirectory &workspaces;

    TeamProjectStore &teamStore() const;
    bool isUserTeamLogicEnabled() const;
    const QList<BL_Workspace> &projects() const;
};

// An invite's lifetime is kept within a hundred years either way.
inline constexpr double kMaxInviteLifetimeSeconds = 100.0 * 365.25 * 24 * 3600;

QList<LocalViewer::OrganizationSummary> organizationSummaries(const Sources &state);
QList<LocalViewer::TeamSummary> teamSummaries(const Sources &state, const std::optional<QUuid> &organizationID);
QList<LocalViewer::MainNodeSummary> mainNodeSummaries(const Sources &state, const std::optional<QUuid> &organizationID);
// Looks the user up by Google subject or e-mail; never creates or changes a
// user (nothing when there is no match).
std::optional<LocalViewer::AuthContextResponse> authContext(
    const Sources &state, const std::optional<QString> &email, const std::optional<QString> &googleSubjectID);
std::optional<LocalViewer::OrganizationSummary> createOrganization(
    const Sources &state, const LocalViewer::CreateOrganizationRequest &request);
std::optional<LocalViewer::TeamSummary> createTeam(const Sources &state, const LocalViewer::CreateTeamRequest &request);
std::optional<BL_Invite> createInvite(const Sources &state, const LocalViewer::CreateInviteRequest &request);
// Upserts the user, accepts the invite for it and answers that user's
// context.
std::optional<LocalViewer::AuthContextResponse> acceptInvite(
    const Sources &state, const LocalViewer::AcceptInviteRequest &request);

} // namespace WebAccountBridge

// The local viewer's account routes over the functions above.
class WebAccountRoutes final : public LocalViewerAccounts
{
public:
    explicit WebAccountRoutes(WebAccountBridge::Sources sources) : m_sources(sources) { }

    QList<LocalViewer::OrganizationSummary> organizationSummaries() override
    {
        return WebAccountBridge::organizationSummaries(m_sources);
    }
    QList<LocalViewer::TeamSummary> teamSummaries(const std::optional<QUuid> &organizationID) override
    {
        return WebAccountBridge::teamSummaries(m_sources, organizationID);
    }
    QList<LocalViewer::MainNodeSummary> mainNodeSummaries(const std::optional<QUuid> &organizationID) override
    {
        return WebAccountBridge::mainNodeSummaries(m_sources, organizationID);
    }
    std::optional<LocalViewer::AuthContextResponse> authContext(
        const std::optional<QString> &email, const std::optional<QString> &googleSubjectID) override
    {
        return WebAccountBridge::authContext(m_sources, email, googleSubjectID);
    }
    std::optional<LocalViewer::OrganizationSummary> createOrganization(
        const LocalViewer::CreateOrganizationRequest &request) override
    {
        return WebAccountBridge::createOrganization(m_sources, request);
    }
    std::optional<LocalViewer::TeamSummary> createTeam(const LocalViewer::CreateTeamRequest &request) override
    {
        return WebAccountBridge::createTeam(m_sources, request);
    }
    std::optional<BL_Invite> createInvite(const LocalViewer::CreateInviteRequest &request) override
    {
        return WebAccountBridge::createInvite(m_sources, request);
    }
    std::optional<LocalViewer::AuthContextResponse> acceptInvite(
        const LocalViewer::AcceptInviteRequest &request) override
    {
        return WebAccountBridge::acceptInvite(m_sources, request);
    }

private:
    WebAccountBridge::Sources m_sources;
};
