#pragma once

#include "core/model/BL_Auth.h"
#include "core/model/BL_Workspace.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

// What the other concerns need of the account: the backend session and the
// account context it answered, the current user and team, the workspaces
// the selected team sees and the debug log the settings show. The account
// session implements it; called on the main thread.
class AccountAccess
{
public:
    virtual ~AccountAccess() = default;

    // Adds a line to the account and sync debug log.
    virtual void appendLog(const QString &line) = 0;

    // A session whose access token is still valid.
    virtual bool hasUsableCloudSession() const = 0;
    // The backend's API root ("…/v1"); nothing when the address is unusable.
    virtual std::optional<QString> resolvedBackendAPIBaseURL() const = 0;
    // The session's access token; nothing without a session.
    virtual std::optional<QString> accessToken() const = 0;
    // The account context the backend answered last.
    virtual const std::optional<BL_AuthContext> &authContext() const = 0;
    // Installs an account context the backend answered.
    virtual void applyRemoteAuthContext(const BL_AuthContext &context) = 0;
    // Asks the backend for the signed-in context.
    virtual QCoro::Task<> refreshAuthContextFromBackend() = 0;

    virtual const std::optional<QString> &currentUserEmail() const = 0;
    virtual const std::optional<QUuid> &currentUserID() const = 0;
    virtual const std::optional<QUuid> &selectedTeamID() const = 0;
    // The workspaces the sidebar shows for the selected team.
    virtual QList<BL_Workspace> projectsForSelectedTeam() const = 0;
    // Every workspace in a team with an owner; the selections point at what is left.
    virtual void ensureDefaultTeamAssignments() = 0;
    // Republishes the team store's teams (and users).
    virtual void setTeamsAndUsersFromStore(bool includeUsers) = 0;
};
