#pragma once

#include "core/agenttools/ModelUsageSnapshot.h"
#include "core/node/LocalViewerRecords.h"

#include <QFuture>
#include <optional>

// The operations behind the local viewer's routes, one for each. The server
// calls them on its own threads, several at once, and each answers through a
// future; a future that ends without a value gets the route's fallback (an
// empty list, absent, false or nothing).
class LocalViewerHandlers
{
public:
    virtual ~LocalViewerHandlers() = default;

    // ---- Board reads ----
    virtual QFuture<QList<LocalViewer::TaskSummary>> fetchTasks(std::optional<QUuid> projectID) = 0;
    virtual QFuture<std::optional<LocalViewer::TaskDetailResponse>> fetchTaskDetails(QUuid projectID, QUuid taskID) = 0;
    virtual QFuture<QList<LocalViewer::WorkspaceSummary>> fetchWorkspaces() = 0;
    virtual QFuture<ModelUsageAPIResponse> fetchModelUsage() = 0;

    // ---- Board changes ----
    virtual QFuture<std::optional<LocalViewer::CreateWorkspaceResponse>> createWorkspace(
        LocalViewer::CreateWorkspaceRequest request)
        = 0;
    virtual QFuture<bool> createTask(LocalViewer::CreateTaskRequest request) = 0;
    virtual QFuture<void> moveTask(LocalViewer::MoveTaskRequest request) = 0;
    virtual QFuture<void> deleteTask(LocalViewer::DeleteTaskRequest request) = 0;
    virtual QFuture<void> cancelTask(LocalViewer::CancelTaskRequest request) = 0;
    virtual QFuture<void> clearDoneTasks(LocalViewer::ClearDoneTasksRequest request) = 0;
    // False when the task could not be handed on (a client node's main node
    // refused it or could not be reached).
    virtual QFuture<bool> delegateTask(LocalViewer::DelegateTaskRequest request) = 0;

    // ---- Accounts ----
    virtual QFuture<QList<LocalViewer::OrganizationSummary>> fetchOrganizations() = 0;
    virtual QFuture<QList<LocalViewer::TeamSummary>> fetchTeams(std::optional<QUuid> organizationID) = 0;
    virtual QFuture<QList<LocalViewer::MainNodeSummary>> fetchMainNodes(std::optional<QUuid> organizationID) = 0;
    virtual QFuture<std::optional<LocalViewer::AuthContextResponse>> fetchAuthContext(
        std::optional<QString> email, std::optional<QString> googleSubjectID, std::optional<QString> name)
        = 0;
    virtual QFuture<std::optional<LocalViewer::OrganizationSummary>> createOrganization(
        LocalViewer::CreateOrganizationRequest request)
        = 0;
    virtual QFuture<std::optional<LocalViewer::TeamSummary>> createTeam(LocalViewer::CreateTeamRequest request) = 0;
    virtual QFuture<std::optional<BL_Invite>> createInvite(LocalViewer::CreateInviteRequest request) = 0;
    virtual QFuture<std::optional<LocalViewer::AuthContextResponse>> acceptInvite(
        LocalViewer::AcceptInviteRequest request)
        = 0;

    // Synchronous, called on the router's pool (it may take a while): the
    // submitter's hardware address for its IP text.
    virtual std::optional<QString> resolveSubmitterMAC(const QString &ip) = 0;
};
