/*
 * Builds the local viewer's account answers from the team store: organisation, team and main-node
 * lists, a user's auth context, and the creation of organisations, teams and invites. Each public
 * function first checks the team-logic switch and answers empty or nothing when it is off. Lists
 * of organisations, teams and main nodes are ordered oldest first. contextFor composes these same
 * summaries, restricted to what the user belongs to, for authContext and acceptInvite. Sources
 * only forwards to the account session and the workspace directory.
 */
#include "core/state/WebAccountBridge.h"

#include "core/common/Text.h"
#include "core/common/UuidText.h"
#include "core/state/AccountSession.h"
#include "core/state/WorkspaceDirectory.h"
#include "core/storage/TeamProjectStore.h"

#include <algorithm>

using namespace LocalViewer;

namespace WebAccountBridge {

// Each accessor forwards at call time, so every answer reads the store and the workspace list as
// they are then.
TeamProjectStore &Sources::teamStore() const
{
    return accounts.teamStore();
}

bool Sources::isUserTeamLogicEnabled() const
{
    return accounts.isUserTeamLogicEnabled();
}

const QList<BL_Workspace> &Sources::projects() const
{
    return workspaces.projects();
}

namespace {

    template<typename T> QList<T> oldestFirst(QList<T> list)
    {
        // Stable sort: entries with the same creation time keep the order the store returned them
        // in.
        std::stable_sort(list.begin(), list.end(), [](const T &a, const T &b) { return a.createdAt < b.createdAt; });
        return list;
    }

    OrganizationSummary organizationSummary(TeamProjectStore &store, const BL_Organization &organization)
    {
        // The IDs are sorted and duplicates dropped, so the summary counts distinct projects: [p1,
        // p2, p1] gives 2.
        QList<QUuid> projects = store.projectIDsForOrganization(organization.id);
        std::sort(projects.begin(), projects.end());
        projects.erase(std::unique(projects.begin(), projects.end()), projects.end());
        return OrganizationSummary {organization.id, organization.name, organization.slug,
            store.teams(organization.id).size(), projects.size()};
    }

    MainNodeSummary mainNodeSummary(const BL_MainNode &node)
    {
        return MainNodeSummary {node.id, node.organizationID, node.name, node.hostLabel, rawValue(node.status)};
    }

    AuthContextResponse contextFor(const Sources &state, const BL_User &user)
    {
        TeamProjectStore &store = state.teamStore();
        AuthContextResponse context;
        context.user = user;
        const QList<QUuid> orgIDs = store.organizationIDsForUser(user.id);
        // Walks all organisations oldest first and keeps the user's, so the context lists them in
        // creation order rather than membership order.
        for (const BL_Organization &organization : oldestFirst(store.allOrganizations())) {
            if (orgIDs.contains(organization.id))
                context.organizations.append(organizationSummary(store, organization));
        }
        const QList<QUuid> teamIDs = store.teamIDsForUser(user.id);
        // Projects reachable through any of the user's teams, held in a set so a project shared by
        // two teams appears once.
        QSet<QUuid> visible;
        for (const BL_Team &team : oldestFirst(store.allTeams())) {
            if (!teamIDs.contains(team.id))
                continue;
            context.teams.append(TeamSummary {team.id, team.organizationID, team.name});
            for (const QUuid &projectID : store.projectIDsForTeam(team.id))
                visible.insert(projectID);
        }
        // Workspaces follow the directory's order; one is listed when a team makes it visible or
        // when the store names the user its owner. Its counts are left at zero here.
        for (const BL_Workspace &workspace : state.projects()) {
            if (visible.contains(workspace.id) || store.ownerForProject(workspace.id) == std::optional<QUuid>(user.id))
                context.workspaces.append(WorkspaceSummary {workspace.id, workspace.name, 0, 0, 0, 0, 0});
        }
        // Main nodes come only from the organisations already listed for the user, each
        // organisation's nodes oldest first.
        for (const OrganizationSummary &organization : context.organizations) {
            for (const BL_MainNode &node : oldestFirst(store.mainNodes(organization.id)))
                context.mainNodes.append(mainNodeSummary(node));
        }
        return context;
    }

} // namespace

QList<OrganizationSummary> organizationSummaries(const Sources &state)
{
    if (!state.isUserTeamLogicEnabled())
        return {};
    QList<OrganizationSummary> list;
    for (const BL_Organization &organization : oldestFirst(state.teamStore().allOrganizations()))
        list.append(organizationSummary(state.teamStore(), organization));
    return list;
}

QList<TeamSummary> teamSummaries(const Sources &state, const std::optional<QUuid> &organizationID)
{
    if (!state.isUserTeamLogicEnabled())
        return {};
    // Without an organisation, every team of the store is listed.
    const QList<BL_Team> teams
        = organizationID ? state.teamStore().teams(*organizationID) : state.teamStore().allTeams();
    QList<TeamSummary> list;
    for (const BL_Team &team : oldestFirst(teams))
        list.append(TeamSummary {team.id, team.organizationID, team.name});
    return list;
}

QList<MainNodeSummary> mainNodeSummaries(const Sources &state, const std::optional<QUuid> &organizationID)
{
    if (!state.isUserTeamLogicEnabled())
        return {};
    // A given organisation is taken as is, without checking that the store knows it; otherwise all
    // organisations are taken, oldest first, and nodes are grouped per organisation.
    QList<QUuid> organizations;
    if (organizationID) {
        organizations.append(*organizationID);
    } else {
        for (const BL_Organization &organization : oldestFirst(state.teamStore().allOrganizations()))
            organizations.append(organization.id);
    }
    QList<MainNodeSummary> list;
    for (const QUuid &id : organizations) {
        for (const BL_MainNode &node : oldestFirst(state.teamStore().mainNodes(id)))
            list.append(mainNodeSummary(node));
    }
    return list;
}

std::optional<AuthContextResponse> authContext(
    const Sources &state, const std::optional<QString> &email, const std::optional<QString> &googleSubjectID)
{
    if (!state.isUserTeamLogicEnabled())
        return std::nullopt;
    const std::optional<BL_User> user = state.teamStore().findUser(email, googleSubjectID);
    if (!user)
        return std::nullopt;
    return contextFor(state, *user);
}

std::optional<OrganizationSummary> createOrganization(const Sources &state, const CreateOrganizationRequest &request)
{
    if (!state.isUserTeamLogicEnabled())
        return std::nullopt;
    // A name that is blank after trimming creates nothing.
    const QString name = Text::trimmed(request.name);
    if (name.isEmpty())
        return std::nullopt;
    const BL_Organization organization = state.teamStore().createOrganization(name);
    // A new organisation gets a main node named "Primary Node" unless the store already shows one
    // for it.
    if (state.teamStore().mainNodes(organization.id).isEmpty())
        state.teamStore().createMainNode(QStringLiteral("Primary Node"), organization.id, std::nullopt);
    // Teams and projects are counted as zero because the organisation was just made.
    return OrganizationSummary {organization.id, organization.name, organization.slug, 0, 0};
}

std::optional<TeamSummary> createTeam(const Sources &state, const CreateTeamRequest &request)
{
    if (!state.isUserTeamLogicEnabled())
        return std::nullopt;
    const QString name = Text::trimmed(request.name);
    if (name.isEmpty())
        return std::nullopt;
    const BL_Team team = state.teamStore().createTeam(name, request.organizationID);
    return TeamSummary {team.id, team.organizationID, team.name};
}

std::optional<BL_Invite> createInvite(const Sources &state, const CreateInviteRequest &request)
{
    if (!state.isUserTeamLogicEnabled())
        return std::nullopt;
    // Without a requested lifetime the invite lasts 604800 seconds (seven days); any value is
    // clamped to kMaxInviteLifetimeSeconds either way, so 1e12 becomes about 3.16e9.
    const double lifetime = std::clamp(
        request.expiresInSeconds.value_or(604800.0), -kMaxInviteLifetimeSeconds, kMaxInviteLifetimeSeconds);
    return state.teamStore().createInvite(
        request.organizationID, request.teamID, request.role, request.email, lifetime);
}

std::optional<AuthContextResponse> acceptInvite(const Sources &state, const AcceptInviteRequest &request)
{
    if (!state.isUserTeamLogicEnabled())
        return std::nullopt;
    const BL_User user = state.teamStore().upsertUser(request.name, request.email, request.googleSubjectID);
    // When the invite is not accepted nothing is answered, although the user has already been
    // upserted.
    if (!state.teamStore().acceptInvite(request.token, user.id, request.email))
        return std::nullopt;
    // The context is built from the store's copy of the user, read back after acceptance, falling
    // back to the upserted copy when the store does not list it.
    for (const BL_User &current : state.teamStore().allUsers()) {
        if (current.id == user.id)
            return contextFor(state, current);
    }
    return contextFor(state, user);
}

} // namespace WebAccountBridge
