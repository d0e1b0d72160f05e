// The account's side of the state: its operations and published fields
// forward to the account session. The node role stays here.
#include "core/state/AppState.h"

#include "core/state/AccountSession.h"
#include "core/state/CloudSync.h"
#include "core/state/WebAccountBridge.h"

// Builds the account session from the start-up options. The session store is moved out, so
// `options.sessionStore` must not be used after this call. The session receives the workspaces,
// node role, last error and remote-sync state by reference, so it changes them in place, and they
// must outlive it.
std::unique_ptr<AccountSession> AppState::makeAccountSession(AppStateOptions &options)
{
    // Keeps the key that AppState exposes equal to the session's own key. Q_ASSERT is checked only
    // in debug builds.
    Q_ASSERT(googleOAuthClientSecretKey == AccountSession::googleOAuthClientSecretKey);
    // A caller-supplied window check is kept as it is. The default check captures its own copy of
    // `options.activity`, so it does not refer back to `options`, which is edited in place here.
    if (!options.googleSignIn.hasWindow)
        options.googleSignIn.hasWindow = [activity = options.activity] { return activity.windowShown(); };
    return std::make_unique<AccountSession>(*m_clock, m_settings.defaults(), *m_teamStore,
        std::move(options.sessionStore), options.apiClient, options.googleSignIn,
        AccountSession::Shared {*m_workspaces, *m_nodeRole, *m_lastError, *m_remoteSync});
}

// ---- Access of the current user ----

bool AppState::isUserTeamLogicEnabled()
{
    return m_accounts->isUserTeamLogicEnabled();
}

std::optional<QString> AppState::resolvedBackendAPIBaseURL() const
{
    return m_accounts->resolvedBackendAPIBaseURL();
}

QList<BL_Workspace> AppState::projectsForSelectedTeam() const
{
    return m_accounts->projectsForSelectedTeam();
}

void AppState::ensureDefaultTeamAssignments()
{
    m_accounts->ensureDefaultTeamAssignments();
}

int AppState::myTeamsWorkspaceCount()
{
    return m_accounts->myTeamsWorkspaceCount();
}

int AppState::projectCount(const QUuid &teamID)
{
    return m_accounts->projectCount(teamID);
}

const QList<BL_Team> &AppState::teams() const
{
    return m_accounts->teams();
}

const QList<BL_User> &AppState::users() const
{
    return m_accounts->users();
}

// The reference points into the session, so it follows later calls to setCurrentUserID and must
// not outlive `m_accounts`.
const std::optional<QUuid> &AppState::currentUserID() const
{
    return m_accounts->currentUserID();
}

void AppState::setCurrentUserID(const std::optional<QUuid> &userID)
{
    m_accounts->setCurrentUserID(userID);
}

const std::optional<QUuid> &AppState::selectedTeamID() const
{
    return m_accounts->selectedTeamID();
}

void AppState::setSelectedTeamID(const std::optional<QUuid> &teamID)
{
    m_accounts->setSelectedTeamID(teamID);
}

const QString &AppState::backendBaseURLString() const
{
    return m_accounts->backendBaseURLString();
}

const QString &AppState::googleOAuthClientIDString() const
{
    return m_accounts->googleOAuthClientIDString();
}

bool AppState::isAuthenticated() const
{
    return m_accounts->isAuthenticated();
}

const std::optional<QString> &AppState::currentUserEmail() const
{
    return m_accounts->currentUserEmail();
}

const QString &AppState::oauthDebugLogText() const
{
    return m_accounts->oauthDebugLogText();
}

// This is the same log that the client node's `logLine` signal appends to (see makeClientNode), so
// OAuth and client-node lines end up interleaved in oauthDebugLogText.
void AppState::appendOAuthLog(const QString &message)
{
    m_accounts->appendLog(message);
}

const std::optional<BL_Invite> &AppState::lastCreatedInvite() const
{
    return m_accounts->lastCreatedInvite();
}

// ---- Node role ----

// ---- The backend account ----

const std::optional<BL_AuthSession> &AppState::authSession() const
{
    return m_accounts->authSession();
}

const std::optional<BL_AuthContext> &AppState::authContext() const
{
    return m_accounts->authContext();
}

// This is the same client that makeCloudSync hands to the cloud sync, so both talk through one
// instance.
TessaronAPIClient &AppState::apiClient()
{
    return m_accounts->apiClient();
}

NativeGoogleSignInService &AppState::signInService()
{
    return m_accounts->signInService();
}

void AppState::updateGoogleOAuthClientID(const QString &value)
{
    m_accounts->updateGoogleOAuthClientID(value);
}

void AppState::updateBackendBaseURL(const QString &value)
{
    m_accounts->updateBackendBaseURL(value);
}

// Empties the text that oauthDebugLogText returns.
void AppState::clearOAuthDebugLog()
{
    m_accounts->clearLog();
}

// A refresh, a sign-in, an opened callback and an accepted invite end, for
// the window, once the cloud sync that follows them has ended.
QCoro::Task<> AppState::thenAccountFollowUps(QCoro::Task<> step)
{
    // Guards against the state being destroyed while the step is suspended. If the window goes
    // away during a sign-in, the step still finishes, `self` is null, and the cloud sync is not
    // touched.
    QPointer<AppState> self(this);
    // The account step is awaited first, so the follow-up wait starts only once the step has
    // ended. An exception from the step propagates out and skips that wait.
    co_await std::move(step);
    if (self)
        co_await m_cloudSync->accountFollowUpsEnded();
}

QCoro::Task<> AppState::refreshAuthContextFromBackend()
{
    // Wrapped, so the caller's await also covers the cloud sync follow-ups. Sign-in, incoming URLs
    // and accepted invites are wrapped the same way.
    return thenAccountFollowUps(m_accounts->refreshAuthContextFromBackend());
}

void AppState::createTeam(const std::optional<QString> &name)
{
    // Fire-and-forget: there is no task to await and no follow-up wait.
    m_accounts->createTeam(name);
}

QCoro::Task<> AppState::startGoogleSignIn()
{
    return thenAccountFollowUps(m_accounts->startGoogleSignIn());
}

QCoro::Task<> AppState::signOut()
{
    // Not wrapped: the await ends as soon as the session's sign-out ends, without waiting for the
    // cloud sync.
    return m_accounts->signOut();
}

QCoro::Task<> AppState::handleIncomingURL(QUrl url)
{
    return thenAccountFollowUps(m_accounts->handleIncomingURL(std::move(url)));
}

QCoro::Task<> AppState::createInvite(QUuid teamID, QString email, BL_TeamMembershipRole role, qint64 expiresInHours)
{
    // The email is taken by value and moved, so the coroutine owns its copy across suspensions.
    // Invite creation is not followed by the cloud sync wait.
    return m_accounts->createInvite(teamID, std::move(email), role, expiresInHours);
}

QCoro::Task<> AppState::acceptInvite(QString token)
{
    return thenAccountFollowUps(m_accounts->acceptInvite(std::move(token)));
}
