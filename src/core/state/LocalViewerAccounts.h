#pragma once

#include "core/model/BL_Invite.h"
#include "core/node/LocalViewerRecords.h"

#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

// The answers to the local viewer's account routes: organisations, teams,
// main nodes, the auth context and invites. The web account bridge
// implements it over the local team store; called on the main thread.
class LocalViewerAccounts
{
public:
    virtual ~LocalViewerAccounts() = default;

    virtual QList<LocalViewer::OrganizationSummary> organizationSummaries() = 0;
    virtual QList<LocalViewer::TeamSummary> teamSummaries(const std::optional<QUuid> &organizationID) = 0;
    virtual QList<LocalViewer::MainNodeSummary> mainNodeSummaries(const std::optional<QUuid> &organizationID) = 0;
    virtual std::optional<LocalViewer::AuthContextResponse> authContext(
        const std::optional<QString> &email, const std::optional<QString> &googleSubjectID)
        = 0;
    virtual std::optional<LocalViewer::OrganizationSummary> createOrganization(
        const LocalViewer::CreateOrganizationRequest &request)
        = 0;
    virtual std::optional<LocalViewer::TeamSummary> createTeam(const LocalViewer::CreateTeamRequest &request) = 0;
    virtual std::optional<BL_Invite> createInvite(const LocalViewer::CreateInviteRequest &request) = 0;
    virtual std::optional<LocalViewer::AuthContextResponse> acceptInvite(
        const LocalViewer::AcceptInviteRequest &request)
        = 0;
};
