#pragma once

#include "core/cloud/AuthSessionStore.h"
#include "core/cloud/NativeGoogleSignInService.h"
#include "core/cloud/TessaronAPIClient.h"
#include "core/common/CoroutineScope.h"
#include "core/common/TimePoint.h"
#include "core/model/BL_Auth.h"
#include "core/model/BL_Invite.h"
#include "core/model/BL_Team.h"
#include "core/model/BL_Workspace.h"
#include "core/state/AccountAccess.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <memory>
#include <optional>

class ErrorReporter;
class NodeRole;
class RemoteSyncSwitch;
class SettingsStore;
class TeamProjectStore;
class WorkspaceDirectory;

// The account of one installation: the backend session and the account
// context it answered, the backend client and the Google sign-in, with the
// local fallbacks over the team store when remote sync is off or no session
// is usable. It owns the account's published state (signed in, the user,
// the teams and the selected one, the last invite, the backend and Google
// addresses, the debug log) and announces each change with its own signal,
// which goes out only when a value really changed. It also decides which
// workspaces the current user may see. It lives on the main thread.
class AccountSession final : public QObject, public AccountAccess
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AccountSession)

public:
    // The optional Google client secret ("tessaron.googleOAuthClientSecret.v1").
    static inline const QString googleOAuthClientSecretKey = QStringLiteral("tessaron.googleOAuthClientSecret.v1");

    // What the account reads besides its own settings; all of it outlives it.
    struct Shared
    {
        // The workspaces; ensureDefaultTeamAssignments() may move the selection.
        WorkspaceDirectory &workspaces;
        const NodeRole &nodeRole;
        ErrorReporter &errors;
        // Whether the backend or the local team store serves the account.
        const RemoteSyncSwitch &remoteSync;
    };

    // `defaults` holds the account's settings; `teamStore` the local
    // organisation graph. The backend client and the sign-in are made here
    // from their options.
    AccountSession(const Clock &clock, SettingsStore &defaults, TeamProjectStore &teamStore,
        std::unique_ptr<AuthSessionStore> sessionStore, TessaronAPIClient::Options apiOptions,
        GoogleSignInOptions signInOptions, Shared shared, QObject *parent = nullptr);
    ~AccountSession() override;

    // Takes the stored session of the last run; true when it is usable. A
    // sign-in or sign-out while the store answers wins over it.
    QCoro::Task<bool> loadStoredSession();
    // The same in the background (start-up); storedSessionLoaded tells the end.
    void beginLoadingStoredSession();
    // A load of the stored session is still waiting for the store.
    bool isLoadingStoredSession() const { return m_sessionLoads > 0; }

    const std::optional<BL_AuthSession> &authSession() const { return m_authSession; }
    const std::optional<BL_AuthContext> &authContext() const override { return m_authContext; }
    std::optional<QString> accessToken() const override;
    TessaronAPIClient &apiClient() { return *m_apiClient; }
    NativeGoogleSignInService &signInService() { return *m_signInService; }

    // ---- The published state ----
    bool isAuthenticated() const { return m_isAuthenticated; }
    const std::optional<QString> &currentUserEmail() const override { return m_currentUserEmail; }
    const std::optional<QUuid> &currentUserID() const override { return m_currentUserID; }
    void setCurrentUserID(const std::optional<QUuid> &userID);
    const QList<BL_User> &users() const { return m_users; }
    const QList<BL_Team> &teams() const { return m_teams; }
    const std::optional<QUuid> &selectedTeamID() const override { return m_selectedTeamID; }
    void setSelectedTeamID(const std::optional<QUuid> &teamID);
    const std::optional<BL_Invite> &lastCreatedInvite() const { return m_lastCreatedInvite; }
    // The backend address and the Google client id as the user typed them.
    const QString &backendBaseURLString() const { return m_backendBaseURLString; }
    const QString &googleOAuthClientIDString() const { return m_googleOAuthClientIDString; }
    // Takes the addresses stored by the last run, without storing them again.
    void restoreAddresses(const QString &backendBaseURL, const QString &googleOAuthClientID);
    // The debug log: one "[ISO time] line" per line.
    const QString &oauthDebugLogText() const { return m_oauthDebugLogText; }
    void appendLog(const QString &line) override;
    void clearLog();
    // Republishes the team store's teams (and users).
    void setTeamsAndUsersFromStore(bool includeUsers) override;
    // The local team store the account falls back to.
    TeamProjectStore &teamStore() const { return m_teamStore; }

    // ---- Access of the current user ----
    // The flag "feature.userTeamAuthV1"; stored as on when missing.
    bool isUserTeamLogicEnabled() const;
    // The backend's API root ("…/v1"); nothing when the address is unusable.
    std::optional<QString> resolvedBackendAPIBaseURL() const override;
    // A session whose access token is still valid.
    bool hasUsableCloudSession() const override;
    // The workspaces of the teams the current user is in (all teams without one).
    QSet<QUuid> userTeamProjectIDs() const;
    // Without team logic or a current user everything; else the owner or a
    // member of one of the workspace's teams.
    bool canCurrentUserAccess(const QUuid &projectID) const;
    // The workspaces the sidebar shows for the selected team.
    QList<BL_Workspace> projectsForSelectedTeam() const override;
    int myTeamsWorkspaceCount() const;
    int projectCount(const QUuid &teamID) const;
    // Every workspace in a team with an owner; the default organisation,
    // team and user exist; the selections point at what is left.
    void ensureDefaultTeamAssignments() override;

    // ---- The backend account ----
    void updateGoogleOAuthClientID(const QString &value);
    void updateBackendBaseURL(const QString &value);
    // Installs an account context the backend answered.
    void applyRemoteAuthContext(const BL_AuthContext &context) override;
    QCoro::Task<> refreshAuthContextFromBackend() override;
    void createTeam(const std::optional<QString> &name);
    QCoro::Task<> startGoogleSignIn();
    QCoro::Task<> signOut();
    QCoro::Task<> handleIncomingURL(QUrl url);
    QCoro::Task<> createInvite(QUuid teamID, QString email, BL_TeamMembershipRole role, qint64 expiresInHours);
    QCoro::Task<> acceptInvite(QString token);

signals:
    void isAuthenticatedChanged();
    void currentUserEmailChanged();
    void currentUserIDChanged();
    void usersChanged();
    void teamsChanged();
    void selectedTeamIDChanged();
    void lastCreatedInviteChanged();
    void backendBaseURLStringChanged();
    void googleOAuthClientIDStringChanged();
    void oauthDebugLogTextChanged();
    // Every load of the stored session has ended.
    void storedSessionLoaded();
    // A backend sign-in was accepted and its session installed (before it
    // is stored): the installation becomes a main node.
    void backendSessionInstalled();
    // A backend sign-in ended with its session installed and stored;
    // `reason` says how ("sign-in", "oauth-callback"). Cloud sync follows
    // with the node's registration and a pull.
    void signedInToBackend(const QString &reason);
    // A refresh installed the account context the backend answered.
    void authContextRefreshed();
    // An invite was accepted on the backend and its context installed.
    void backendInviteAccepted();
    // The session and the context are gone.
    void signedOut();

private:
    // Sets a published field; its signal goes out only when the value changed.
    template<typename T> void assign(T &member, const T &value, void (AccountSession::*changed)())
    {
        if (member == value)
            return;
        member = value;
        emit(this->*changed)();
    }
    void setAuthenticated(bool on) { assign(m_isAuthenticated, on, &AccountSession::isAuthenticatedChanged); }
    void setCurrentUserEmail(const std::optional<QString> &email)
    {
        assign(m_currentUserEmail, email, &AccountSession::currentUserEmailChanged);
    }
    void setUsers(const QList<BL_User> &users) { assign(m_users, users, &AccountSession::usersChanged); }
    void setTeams(const QList<BL_Team> &teams) { assign(m_teams, teams, &AccountSession::teamsChanged); }
    void setLastCreatedInvite(const std::optional<BL_Invite> &invite)
    {
        assign(m_lastCreatedInvite, invite, &AccountSession::lastCreatedInviteChanged);
    }
    void markSignedInLocally();
    // Installs the session and the context at once, then stores the session.
    QCoro::Task<> installBackendSession(BL_GoogleAuthExchangeResult result);
    QCoro::Task<> createInviteLocally(QUuid teamID, QString email, BL_TeamMembershipRole role, qint64 expiresInHours);
    void acceptInviteLocally(const QString &token);
    // Set once the object is being destroyed: a reply ended by the teardown
    // must not reach the state any more.
    static bool gone(const QPointer<AccountSession> &self) { return !self || self->m_closing; }

    const Clock &m_clock;
    SettingsStore &m_defaults;
    TeamProjectStore &m_teamStore;
    Shared m_context;
    std::unique_ptr<AuthSessionStore> m_sessionStore;
    std::unique_ptr<TessaronAPIClient> m_apiClient;
    std::unique_ptr<NativeGoogleSignInService> m_signInService;
    std::optional<BL_AuthSession> m_authSession;
    std::optional<BL_AuthContext> m_authContext;
    bool m_closing = false;
    // Counts sign-ins and sign-outs, so a late load of the stored session
    // does not undo them; and the loads still waiting.
    quint64 m_sessionGeneration = 0;
    int m_sessionLoads = 0;

    bool m_isAuthenticated = false;
    std::optional<QString> m_currentUserEmail;
    std::optional<QUuid> m_currentUserID;
    QList<BL_User> m_users;
    QList<BL_Team> m_teams;
    std::optional<QUuid> m_selectedTeamID;
    std::optional<BL_Invite> m_lastCreatedInvite;
    QString m_backendBaseURLString;
    QString m_googleOAuthClientIDString;
    QString m_oauthDebugLogText;

    CoroutineScope m_scope {QStringLiteral("accounts")};
};
