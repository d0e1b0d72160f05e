// The account: the backend session and its context, sign-in and sign-out,
// invites and teams on the backend or in the local team store, and which
// workspaces the current user may see.
#include "core/state/AccountSession.h"

#include "core/common/Logging.h"
#include "core/common/Text.h"
#include "core/platform/SettingsStore.h"
#include "core/state/AppSettings.h"
#include "core/state/ErrorReporter.h"
#include "core/state/NodeRole.h"
#include "core/state/RemoteSyncSwitch.h"
#include "core/state/WorkspaceDirectory.h"
#include "core/storage/TeamProjectStore.h"

#include <QCoroSignal>
#include <QUrlQuery>
#include <algorithm>
#include <chrono>

namespace {

// The keyring's failures carry only a status code.
QString storeFailure(const Error &error)
{
    // When the store's error carries no message, its domain and code are joined by one space
    // instead; a domain D with code 5 gives "D 5".
    return error.message.isEmpty() ? QStringLiteral("%1 %2").arg(error.domain).arg(error.code) : error.message;
}

} // namespace

// A null sessionStore is replaced by a SignedOutSessionStore, so m_sessionStore is never null and
// the later load, save and clear calls need no check. The API client is made without a parent and
// shares the session's clock.
AccountSession::AccountSession(const Clock &clock, SettingsStore &defaults, TeamProjectStore &teamStore,
    std::unique_ptr<AuthSessionStore> sessionStore, TessaronAPIClient::Options apiOptions,
    GoogleSignInOptions signInOptions, Shared shared, QObject *parent)
    : QObject(parent),
      m_clock(clock),
      m_defaults(defaults),
      m_teamStore(teamStore),
      m_context(shared),
      m_sessionStore(sessionStore ? std::move(sessionStore) : std::make_unique<SignedOutSessionStore>()),
      m_apiClient(std::make_unique<TessaronAPIClient>(nullptr, apiOptions, clock)),
      m_signInService(std::make_unique<NativeGoogleSignInService>(std::move(signInOptions)))
{
    // The sign-in's progress lines reach the debug log on a later turn.
    m_signInService->setDebugLogger([self = QPointer<AccountSession>(this)](const QString &line) {
        // The service may call the logger after this object is destroyed; the QPointer is then
        // null and the line is dropped.
        if (!self)
            return;
        // Queued with this object as context, so appendLog runs later on this object's thread and
        // not inside the service's callback. The check is repeated on delivery because the session
        // may have started closing in between.
        QMetaObject::invokeMethod(
            self.data(),
            [self, line] {
                if (!gone(self))
                    self->appendLog(line);
            },
            Qt::QueuedConnection);
    });
}

AccountSession::~AccountSession()
{
    // Set before the shutdown so that every coroutine resumed from now on sees gone() as true and
    // leaves the state alone.
    m_closing = true;
    // The coroutines still waiting on the backend check for this object when
    // they resume; waiting for them here would only block the main thread.
    if (m_scope.runningCount() > 0)
        m_scope.shutdown(std::chrono::milliseconds(0));
}

void AccountSession::beginLoadingStoredSession()
{
    // The task belongs to m_scope, so the destructor's shutdown also covers it. Its bool result is
    // dropped; callers wait for storedSessionLoaded instead.
    m_scope.spawnWith([this]() -> QCoro::Task<> { co_await loadStoredSession(); });
}

QCoro::Task<bool> AccountSession::loadStoredSession()
{
    QPointer<AccountSession> self(this);
    // A sign-in (installBackendSession) or a signOut while the store is answering raises
    // m_sessionGeneration, so the comparison below fails and the stored session is dropped.
    const quint64 generation = m_sessionGeneration;
    // Counted before the await, so isLoadingStoredSession() and refreshAuthContextFromBackend()
    // see the load as pending while it waits.
    ++m_sessionLoads;
    std::optional<BL_AuthSession> stored = co_await m_sessionStore->load();
    // When the object is closing, the counter is not lowered and no signal is sent.
    if (gone(self))
        co_return false;
    --m_sessionLoads;
    // A sign-in or a sign-out while the keyring answered wins over the
    // session of the last run.
    if (m_sessionGeneration == generation) {
        m_authSession = std::move(stored);
        // An expired stored session is still kept in m_authSession; only the authenticated flag
        // reflects that it is unusable.
        const bool usable = hasUsableCloudSession();
        setAuthenticated(usable);
        qCDebug(lcState) << "stored backend session:" << (!m_authSession ? "none" : (usable ? "usable" : "expired"));
    }
    // Only the last of several overlapping loads emits. With two loads waiting, the first to end
    // leaves the count at 1 and stays silent; the second brings it to 0 and emits.
    if (m_sessionLoads == 0)
        emit storedSessionLoaded();
    // This reports on whatever session is current. That may be one installed by a sign-in during
    // the wait, not the stored one.
    co_return hasUsableCloudSession();
}

// ---- The published state ----

std::optional<QString> AccountSession::accessToken() const
{
    // The token is returned whether or not it is still valid; use hasUsableCloudSession() for
    // that.
    return m_authSession ? std::optional<QString>(m_authSession->accessToken) : std::nullopt;
}

void AccountSession::setCurrentUserID(const std::optional<QUuid> &userID)
{
    // Goes through assign, so setting the same id again emits nothing.
    assign(m_currentUserID, userID, &AccountSession::currentUserIDChanged);
}

void AccountSession::setSelectedTeamID(const std::optional<QUuid> &teamID)
{
    assign(m_selectedTeamID, teamID, &AccountSession::selectedTeamIDChanged);
}

void AccountSession::restoreAddresses(const QString &backendBaseURL, const QString &googleOAuthClientID)
{
    // Unlike updateBackendBaseURL and updateGoogleOAuthClientID, nothing is written back to
    // m_defaults here.
    assign(m_backendBaseURLString, backendBaseURL, &AccountSession::backendBaseURLStringChanged);
    assign(m_googleOAuthClientIDString, googleOAuthClientID, &AccountSession::googleOAuthClientIDStringChanged);
}

void AccountSession::appendLog(const QString &line)
{
    // Each line is prefixed with the clock's current time in ISO form inside brackets.
    const QString stamped = u'[' + m_clock.now().toIso8601() + QStringLiteral("] ") + line;
    // The first line gets no leading newline, so the text never starts with an empty line.
    if (m_oauthDebugLogText.isEmpty())
        m_oauthDebugLogText = stamped;
    else
        m_oauthDebugLogText += u'\n' + stamped;
    // Emitted directly on every append rather than through assign, since appending always changes
    // the text.
    emit oauthDebugLogTextChanged();
}

void AccountSession::clearLog()
{
    // Clearing a log that is already empty emits nothing.
    assign(m_oauthDebugLogText, QString(), &AccountSession::oauthDebugLogTextChanged);
}

void AccountSession::setTeamsAndUsersFromStore(bool includeUsers)
{
    // With includeUsers false, m_users keeps its current value; callers use that after store
    // changes that touch only teams.
    setTeams(m_teamStore.allTeams());
    if (includeUsers)
        setUsers(m_teamStore.allUsers());
}

// ---- Access of the current user ----

bool AccountSession::isUserTeamLogicEnabled() const
{
    // Any stored value wins and is read with toBool().
    if (const auto stored = m_defaults.value(AppSettings::userTeamLogicFlagKey))
        return stored->toBool();
    // A missing flag is written as on. Although the getter is const, its first call may therefore
    // change the settings store.
    m_defaults.setValue(AppSettings::userTeamLogicFlagKey, true);
    return true;
}

std::optional<QString> AccountSession::resolvedBackendAPIBaseURL() const
{
    QString base = Text::trimmed(m_backendBaseURLString);
    // "https://host/v1/" and "https://host/" name the same root as their
    // forms without the slash.
    while (base.endsWith(u'/'))
        base.chop(1);
    if (base.isEmpty())
        return std::nullopt;
    if (!base.endsWith(QStringLiteral("/v1")))
        base += QStringLiteral("/v1");
    // Parsed in strict mode. Text without a scheme, such as "host.example", leaves the scheme
    // empty and yields nothing.
    const QUrl url(base, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return std::nullopt;
    return base;
}

bool AccountSession::hasUsableCloudSession() const
{
    // Both must hold: a session exists, and its access token is valid at the clock's current time.
    return m_authSession && m_authSession->hasValidAccessToken(m_clock);
}

QSet<QUuid> AccountSession::userTeamProjectIDs() const
{
    QList<QUuid> teamIDs;
    // With a current user, only that user's teams in the store count. Without one, every team
    // currently published in m_teams counts, and those may have come from the backend context.
    if (const auto userID = m_currentUserID) {
        teamIDs = m_teamStore.teamIDsForUser(*userID);
    } else {
        for (const BL_Team &team : m_teams)
            teamIDs.append(team.id);
    }
    // A set, so a workspace that sits in several teams appears once.
    QSet<QUuid> allowed;
    for (const QUuid &teamID : std::as_const(teamIDs))
        for (const QUuid &projectID : m_teamStore.projectIDsForTeam(teamID))
            allowed.insert(projectID);
    return allowed;
}

bool AccountSession::canCurrentUserAccess(const QUuid &projectID) const
{
    const auto userID = m_currentUserID;
    // With team logic off or no current user, every workspace is accessible.
    if (!isUserTeamLogicEnabled() || !userID)
        return true;
    // The owner passes even when the workspace shares no team with them.
    if (m_teamStore.ownerForProject(projectID) == *userID)
        return true;
    const QList<QUuid> projectTeams = m_teamStore.teamIDsForProject(projectID);
    const QList<QUuid> userTeams = m_teamStore.teamIDsForUser(*userID);
    // One shared team is enough: a workspace in teams {A, B} and a user in {B} gives true.
    return std::any_of(
        projectTeams.begin(), projectTeams.end(), [&](const QUuid &team) { return userTeams.contains(team); });
}

QList<BL_Workspace> AccountSession::projectsForSelectedTeam() const
{
    const QList<BL_Workspace> projects = m_context.workspaces.projects();
    // A client node sees every workspace unfiltered, before any remote or local scoping applies.
    if (m_context.nodeRole.isClientNodeMode())
        return projects;
    const std::optional<QUuid> selectedTeamID = m_selectedTeamID;
    // With remote sync on and a backend context, only the backend's grants decide and the team
    // store is not consulted. Without a selected team, every granted workspace shows. A selected
    // team missing from the map yields an empty set through value(), so nothing shows.
    if (m_context.remoteSync.isEnabled() && m_authContext) {
        QSet<QUuid> allowed;
        if (!selectedTeamID) {
            for (const auto &grant : m_authContext->projectGrants)
                allowed.insert(grant.projectID);
        } else {
            for (const QUuid &id : m_authContext->teamProjectIDsByTeamID.value(*selectedTeamID))
                allowed.insert(id);
        }
        QList<BL_Workspace> visible;
        // The directory's order of workspaces is preserved.
        for (const BL_Workspace &workspace : projects)
            if (allowed.contains(workspace.id))
                visible.append(workspace);
        return visible;
    }
    // The flag and the access check read and may write settings; the
    // scoping itself changes nothing else.
    if (!isUserTeamLogicEnabled())
        return projects;
    QSet<QUuid> allowed;
    // A selected team contributes all its projects, even one the user is not in; the access check
    // below still filters them.
    if (selectedTeamID) {
        for (const QUuid &id : m_teamStore.projectIDsForTeam(*selectedTeamID))
            allowed.insert(id);
    } else {
        allowed = userTeamProjectIDs();
    }
    QList<BL_Workspace> visible;
    for (const BL_Workspace &workspace : projects)
        if (allowed.contains(workspace.id) && canCurrentUserAccess(workspace.id))
            visible.append(workspace);
    return visible;
}

int AccountSession::myTeamsWorkspaceCount() const
{
    QSet<QUuid> allowed;
    // Uses the same source switch as projectsForSelectedTeam, but always counts all grants and
    // ignores the selected team.
    if (m_context.remoteSync.isEnabled() && m_authContext) {
        for (const auto &grant : m_authContext->projectGrants)
            allowed.insert(grant.projectID);
    } else {
        allowed = userTeamProjectIDs();
    }
    // Collected as a set, so a workspace id listed twice in the directory counts once.
    QSet<QUuid> counted;
    for (const BL_Workspace &workspace : m_context.workspaces.projects())
        if (allowed.contains(workspace.id))
            counted.insert(workspace.id);
    return int(counted.size());
}

int AccountSession::projectCount(const QUuid &teamID) const
{
    QSet<QUuid> members;
    if (m_context.remoteSync.isEnabled() && m_authContext) {
        // An unknown team gives an empty set and a count of 0.
        members = m_authContext->teamProjectIDsByTeamID.value(teamID);
    } else {
        const QList<QUuid> ids = m_teamStore.projectIDsForTeam(teamID);
        members = QSet<QUuid>(ids.cbegin(), ids.cend());
    }
    int count = 0;
    for (const BL_Workspace &workspace : m_context.workspaces.projects())
        count += members.contains(workspace.id) ? 1 : 0;
    return count;
}

void AccountSession::ensureDefaultTeamAssignments()
{
    TeamProjectStore &store = m_teamStore;
    // The default user is ensured first, because its id becomes the owner of the default team and
    // of any unowned project below.
    const BL_User defaultUser = store.ensureDefaultUser(QStringLiteral("You"));
    std::optional<QUuid> candidateOrganization;
    // With team logic on, the default team sits under the default organisation, and that
    // organisation gets a main node if it has none.
    if (isUserTeamLogicEnabled()) {
        const BL_Organization organization = store.ensureDefaultOrganization(QStringLiteral("Personal Org"));
        candidateOrganization = store.ensureDefaultTeam(QStringLiteral("Personal"), organization.id).organizationID;
        if (store.mainNodes(organization.id).isEmpty())
            store.createMainNode(QStringLiteral("Primary Node"), organization.id, std::nullopt);
    } else {
        candidateOrganization = store.ensureDefaultTeam(QStringLiteral("Personal")).organizationID;
    }
    // Deduplication may merge the team just ensured, so it is ensured again below to obtain the
    // surviving team.
    store.deduplicateTeamsByName();
    const BL_Team defaultTeam = store.ensureDefaultTeam(QStringLiteral("Personal"), candidateOrganization);
    store.addUser(defaultUser.id, defaultTeam.id, BL_TeamMembershipRole::owner);

    const QList<BL_Workspace> projects = m_context.workspaces.projects();
    QList<QUuid> projectIDs;
    for (const BL_Workspace &workspace : projects)
        projectIDs.append(workspace.id);
    store.ensureEveryProjectBelongsToDefaultTeam(projectIDs, defaultTeam.id);
    // The default team keeps only projects that have no other team. A project in {Personal,
    // Design} ends in {Design}; a project in {Personal} alone stays there.
    for (const QUuid &projectID : std::as_const(projectIDs)) {
        const QList<QUuid> teams = store.teamIDsForProject(projectID);
        if (teams.size() >= 2 && teams.contains(defaultTeam.id))
            store.unassign(projectID, defaultTeam.id);
    }
    store.ensureProjectsHaveOwner(projectIDs, defaultUser.id);
    store.deduplicateTeamsByName();
    // Republishes teams and users after all the store changes above, before the selections are
    // checked against them.
    setTeamsAndUsersFromStore(true);

    const std::optional<QUuid> userID = m_currentUserID;
    const QList<BL_User> users = m_users;
    // The current user is kept only if the store still knows them; otherwise the default user
    // takes over.
    const bool userKnown
        = userID && std::any_of(users.begin(), users.end(), [&](const BL_User &u) { return u.id == *userID; });
    if (!userKnown)
        setCurrentUserID(defaultUser.id);
    const std::optional<QUuid> selectedTeamID = m_selectedTeamID;
    const QList<BL_Team> teams = m_teams;
    // A selected team that no longer exists is cleared, which means "all teams".
    if (selectedTeamID
        && std::none_of(teams.begin(), teams.end(), [&](const BL_Team &t) { return t.id == *selectedTeamID; }))
        setSelectedTeamID(std::nullopt);

    const std::optional<QUuid> activeProjectID = m_context.workspaces.activeProjectID();
    if (!activeProjectID)
        return;
    // The active project must stay visible under the current selection. Otherwise the first
    // visible workspace is chosen, then the first workspace of all, and finally none.
    const QList<BL_Workspace> visible = projectsForSelectedTeam();
    if (std::any_of(visible.begin(), visible.end(), [&](const BL_Workspace &w) { return w.id == *activeProjectID; }))
        return;
    if (!visible.isEmpty()) {
        m_context.workspaces.setActiveProjectID(visible.first().id);
    } else {
        const QList<BL_Workspace> all = m_context.workspaces.projects();
        m_context.workspaces.setActiveProjectID(all.isEmpty() ? std::nullopt : std::optional<QUuid>(all.first().id));
    }
}

// ---- The backend account ----

void AccountSession::applyRemoteAuthContext(const BL_AuthContext &context)
{
    // Stored before the setters below emit, so listeners to their signals already see the new
    // context.
    m_authContext = context;
    qCDebug(lcState) << "account context of" << context.user.id << "with" << context.teams.size() << "teams";
    // Any installed context marks the account as signed in, whatever the token's state.
    setAuthenticated(true);
    setCurrentUserEmail(context.user.email);
    setCurrentUserID(context.user.id);
    // The published users are replaced by the backend's single user.
    setUsers(QList<BL_User> {context.user});
    setTeams(context.teams);
    const std::optional<QUuid> selectedTeamID = m_selectedTeamID;
    // The selection is kept only if the context still lists that team; otherwise the first team is
    // selected, or none when there are no teams.
    const bool selectionKnown = selectedTeamID
        && std::any_of(context.teams.cbegin(), context.teams.cend(),
            [&](const BL_Team &team) { return team.id == *selectedTeamID; });
    if (!selectionKnown)
        setSelectedTeamID(context.teams.isEmpty() ? std::nullopt : std::optional<QUuid>(context.teams.first().id));
}

void AccountSession::updateGoogleOAuthClientID(const QString &value)
{
    // The trimmed value is stored both in memory and in the settings, unlike restoreAddresses.
    const QString trimmed = Text::trimmed(value);
    assign(m_googleOAuthClientIDString, trimmed, &AccountSession::googleOAuthClientIDStringChanged);
    m_defaults.setValue(AppSettings::googleOAuthClientIDKey, trimmed);
    appendLog(QStringLiteral("Updated Google OAuth client ID."));
}

void AccountSession::updateBackendBaseURL(const QString &value)
{
    const QString trimmed = Text::trimmed(value);
    assign(m_backendBaseURLString, trimmed, &AccountSession::backendBaseURLStringChanged);
    m_defaults.setValue(AppSettings::backendBaseURLKey, trimmed);
    appendLog(QStringLiteral("Updated backend URL."));
    // Queued with this object as context, so the refresh starts on a later turn, after the caller
    // returns. Qt drops the call if the object is destroyed first, and the spawned task belongs to
    // m_scope.
    QMetaObject::invokeMethod(
        this, [this] { m_scope.spawnWith([this] { return refreshAuthContextFromBackend(); }); }, Qt::QueuedConnection);
}

QCoro::Task<> AccountSession::refreshAuthContextFromBackend()
{
    QPointer<AccountSession> self(this);
    // At start-up the keyring may still be answering with the last session.
    if (m_sessionLoads > 0) {
        co_await qCoro(this, &AccountSession::storedSessionLoaded);
        if (gone(self))
            co_return;
    }
    // Local path: teams and users are republished, duplicates merged, and the teams republished
    // once more.
    if (!m_context.remoteSync.isEnabled()) {
        setTeamsAndUsersFromStore(true);
        m_teamStore.deduplicateTeamsByName();
        setTeamsAndUsersFromStore(false);
        if (!m_currentUserID) {
            appendLog(QStringLiteral("No signed-in user to refresh."));
            co_return;
        }
        markSignedInLocally();
        appendLog(QStringLiteral("Refreshed local auth context."));
        co_return;
    }
    const auto baseURL = resolvedBackendAPIBaseURL();
    if (!baseURL) {
        appendLog(QStringLiteral("Remote sync enabled, but backend URL is invalid."));
        co_return;
    }
    // Only the authenticated flag drops here; m_authContext and the published teams stay as they
    // were.
    if (!hasUsableCloudSession()) {
        setAuthenticated(false);
        appendLog(QStringLiteral("Remote sync enabled, but no valid access token found."));
        co_return;
    }
    const Result<BL_AuthContext> context = co_await m_apiClient->fetchAuthContext(*baseURL, m_authSession->accessToken);
    if (gone(self))
        co_return;
    // On failure the previous context and authenticated state remain.
    if (!context) {
        const QString message = QStringLiteral("Failed to refresh backend auth context: ") + context.errorMessage();
        appendLog(message);
        m_context.errors.setLastErrorMessage(message);
        co_return;
    }
    applyRemoteAuthContext(context.value());
    emit authContextRefreshed();
    appendLog(QStringLiteral("Fetched auth context from backend."));
}

void AccountSession::createTeam(const std::optional<QString> &name)
{
    const QString trimmed = name ? Text::trimmed(*name) : QString();
    // A missing or blank name becomes "Team N", with N the published team count plus one; two
    // teams give "Team 3".
    const QString teamName = trimmed.isEmpty() ? QStringLiteral("Team %1").arg(m_teams.size() + 1) : trimmed;
    const auto baseURL = resolvedBackendAPIBaseURL();
    if (m_context.remoteSync.isEnabled() && baseURL && hasUsableCloudSession()) {
        // The coroutine receives its inputs by value, plus a QPointer, because it runs on after
        // createTeam has returned.
        auto run
            = [](QPointer<AccountSession> self, QString baseURL, QString token, QString teamName) -> QCoro::Task<> {
            const Result<BL_Team> team = co_await self->m_apiClient->createTeam(baseURL, token, teamName);
            if (gone(self))
                co_return;
            if (!team) {
                self->m_context.errors.setLastErrorMessage(
                    QStringLiteral("Failed to create backend team: ") + team.errorMessage());
                self->appendLog(QStringLiteral("Backend team creation failed: ") + team.errorMessage());
                co_return;
            }
            // The new team reaches m_teams only through the re-fetched context, via
            // applyRemoteAuthContext.
            co_await self->refreshAuthContextFromBackend();
            if (!gone(self))
                self->appendLog(QStringLiteral("Created backend team ") + teamName + u'.');
        };
        m_scope.spawnWith(
            [&] { return run(QPointer<AccountSession>(this), *baseURL, m_authSession->accessToken, teamName); });
        return;
    }
    // Local path, also taken when remote sync is on but the URL or the session is unusable.
    std::optional<QUuid> organizationID;
    if (isUserTeamLogicEnabled())
        organizationID = m_teamStore.ensureDefaultOrganization(QStringLiteral("Personal Org")).id;
    // The current user, if any, becomes the owner of the new team.
    const BL_Team team = m_teamStore.createTeam(teamName, organizationID);
    if (const auto userID = m_currentUserID)
        m_teamStore.addUser(*userID, team.id, BL_TeamMembershipRole::owner);
    m_teamStore.deduplicateTeamsByName();
    setTeamsAndUsersFromStore(false);
}

// ---- Sign-in, sign-out, callbacks ----

// Without the backend the current user of the team store is signed in, with
// the e-mail address the store knows for it.
void AccountSession::markSignedInLocally()
{
    // The address is taken from m_users. If the current user is missing there, or there is none,
    // the published address becomes empty (nullopt).
    const std::optional<QUuid> userID = m_currentUserID;
    std::optional<QString> email;
    for (const BL_User &user : m_users)
        if (userID && user.id == *userID)
            email = user.email;
    setCurrentUserEmail(email);
    setAuthenticated(true);
    qCDebug(lcState) << "signed in locally";
}

QCoro::Task<> AccountSession::installBackendSession(BL_GoogleAuthExchangeResult result)
{
    QPointer<AccountSession> self(this);
    // Raised first, so a stored-session load still waiting drops its result instead of overwriting
    // this session.
    ++m_sessionGeneration;
    // The session and the context are in place before the save awaits, so listeners of
    // backendSessionInstalled already see both.
    m_authSession = result.session;
    applyRemoteAuthContext(result.context);
    emit backendSessionInstalled();
    // A failure leaves the session in memory for this run.
    const Result<void> saved = co_await m_sessionStore->save(result.session);
    // Failing to store the session only logs a warning; the user gets no error message.
    if (!saved && !gone(self))
        qCWarning(lcState) << "the backend session is kept for this run only; storing it failed:"
                           << storeFailure(saved.error());
}

QCoro::Task<> AccountSession::startGoogleSignIn()
{
    QPointer<AccountSession> self(this);
    // Local mode needs no backend: a default user is created if none is current, and the published
    // users are refreshed.
    if (!m_context.remoteSync.isEnabled()) {
        if (!m_currentUserID) {
            const BL_User user = m_teamStore.ensureDefaultUser(QStringLiteral("You"));
            setCurrentUserID(user.id);
            setUsers(m_teamStore.allUsers());
        }
        markSignedInLocally();
        appendLog(QStringLiteral("Local sign-in completed."));
        co_return;
    }
    const auto baseURL = resolvedBackendAPIBaseURL();
    if (!baseURL) {
        m_context.errors.setLastErrorMessage(QStringLiteral("Set a valid backend URL before signing in."));
        appendLog(QStringLiteral("Sign-in blocked: backend URL missing/invalid."));
        co_return;
    }
    const QString clientID = Text::trimmed(m_googleOAuthClientIDString);
    if (clientID.isEmpty()) {
        m_context.errors.setLastErrorMessage(QStringLiteral("Google OAuth Client ID is required."));
        appendLog(QStringLiteral("Sign-in blocked: Google OAuth Client ID missing."));
        co_return;
    }
    // The client secret is optional and read from the settings on each sign-in.
    const std::optional<QString> clientSecret = m_defaults.string(googleOAuthClientSecretKey);
    const Result<NativeGoogleSignInResult> signedIn
        = co_await m_signInService->signIn(clientID, clientID, clientSecret);
    if (gone(self))
        co_return;
    // Filled only when the Google sign-in succeeded. The dereference in `failure` is reached only
    // after the signedIn.ok() test has short-circuited.
    std::optional<Result<BL_GoogleAuthExchangeResult>> exchanged;
    if (signedIn.ok()) {
        exchanged = co_await m_apiClient->exchangeGoogleNativeIDToken(*baseURL, signedIn->idToken);
        if (gone(self))
            co_return;
    }
    // The message of the first step that failed is used: the Google sign-in, then the backend
    // exchange.
    const QString failure
        = !signedIn.ok() ? signedIn.errorMessage() : (!exchanged->ok() ? exchanged->errorMessage() : QString());
    if (!signedIn.ok() || !exchanged->ok()) {
        m_context.errors.setLastErrorMessage(failure);
        appendLog(QStringLiteral("Sign-in failed: ") + failure);
        co_return;
    }
    co_await installBackendSession(exchanged->value());
    if (gone(self))
        co_return;
    appendLog(QStringLiteral("Backend session created via native Google sign-in."));
    emit signedInToBackend(QStringLiteral("sign-in"));
}

QCoro::Task<> AccountSession::signOut()
{
    QPointer<AccountSession> self(this);
    const auto baseURL = resolvedBackendAPIBaseURL();
    if (m_context.remoteSync.isEnabled() && baseURL && hasUsableCloudSession()) {
        // The backend is told only when a usable session exists; sign-out continues whatever it
        // answers.
        co_await m_apiClient->logout(*baseURL, m_authSession->accessToken); // its outcome does not matter
        if (gone(self))
            co_return;
    }
    m_signInService->signOut();
    // Raised before the store is cleared, so a load still waiting cannot bring the old session
    // back.
    ++m_sessionGeneration;
    const Result<void> cleared = co_await m_sessionStore->clear();
    if (gone(self))
        co_return;
    if (!cleared)
        qCWarning(lcState) << "the stored backend session could not be removed:" << storeFailure(cleared.error());
    // The in-memory session is dropped even when clearing the store failed. The current user id,
    // users and teams stay published.
    m_authSession.reset();
    m_authContext.reset();
    setAuthenticated(false);
    setCurrentUserEmail(std::nullopt);
    emit signedOut();
    qCDebug(lcState) << "signed out";
    appendLog(QStringLiteral("Signed out."));
}

QCoro::Task<> AccountSession::handleIncomingURL(QUrl url)
{
    // The query may carry codes and tokens: it never reaches the log.
    appendLog(QStringLiteral("Received callback URL: ")
        + url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString());
    QPointer<AccountSession> self(this);
    const auto baseURL = resolvedBackendAPIBaseURL();
    // When remote sync is off or the backend URL is unusable, the URL is only logged.
    if (!m_context.remoteSync.isEnabled() || !baseURL)
        co_return;
    // Only the answer to a sign-in the user started here is exchanged.
    const QString state = QUrlQuery(url).queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded);
    const std::optional<QString> pending = m_signInService->pendingState();
    // The state must equal the sign-in service's pending state exactly; an empty state, or no
    // sign-in in progress, means the URL is ignored.
    if (state.isEmpty() || !pending || state != *pending) {
        appendLog(QStringLiteral("Ignored an opened URL that answers no sign-in in progress."));
        co_return;
    }
    const Result<BL_GoogleAuthExchangeResult> exchanged
        = co_await m_apiClient->exchangeGoogleCallback(*baseURL, url.toString(QUrl::FullyEncoded));
    if (gone(self))
        co_return;
    if (!exchanged) {
        const QString message = QStringLiteral("OAuth callback exchange failed: ") + exchanged.errorMessage();
        appendLog(message);
        m_context.errors.setLastErrorMessage(message);
        co_return;
    }
    co_await installBackendSession(exchanged.value());
    if (gone(self))
        co_return;
    appendLog(QStringLiteral("OAuth callback exchanged successfully."));
    emit signedInToBackend(QStringLiteral("oauth-callback"));
}

// ---- Invites ----

QCoro::Task<> AccountSession::createInvite(
    QUuid teamID, QString email, BL_TeamMembershipRole role, qint64 expiresInHours)
{
    // Addresses are trimmed and lowercased; a blank one returns without any effect or log line.
    const QString normalized = Text::trimmed(email).toLower();
    if (normalized.isEmpty())
        co_return;
    QPointer<AccountSession> self(this);
    const auto baseURL = resolvedBackendAPIBaseURL();
    if (m_context.remoteSync.isEnabled() && baseURL && hasUsableCloudSession()) {
        const Result<BL_Invite> invite = co_await m_apiClient->createInvite(
            *baseURL, m_authSession->accessToken, teamID, normalized, role, expiresInHours);
        if (gone(self))
            co_return;
        if (invite) {
            setLastCreatedInvite(invite.value());
            appendLog(QStringLiteral("Created backend invite for ") + normalized + u'.');
            co_return;
        }
        // A backend failure is reported and then the flow falls through to the local store, so a
        // failed backend invite still yields a local one.
        const QString message = QStringLiteral("Backend invite creation failed: ") + invite.errorMessage();
        appendLog(message);
        m_context.errors.setLastErrorMessage(message);
    }
    co_await createInviteLocally(teamID, normalized, role, expiresInHours);
}

QCoro::Task<> AccountSession::createInviteLocally(
    QUuid teamID, QString email, BL_TeamMembershipRole role, qint64 expiresInHours)
{
    // The organisation is the team's own; failing that, the first known organisation; failing
    // that, the default one is created.
    std::optional<QUuid> organizationID = m_teamStore.organizationIDForTeam(teamID);
    if (!organizationID) {
        const QList<BL_Organization> organizations = m_teamStore.allOrganizations();
        organizationID = organizations.isEmpty()
            ? m_teamStore.ensureDefaultOrganization(QStringLiteral("Personal Org")).id
            : organizations.first().id;
    }
    // Zero or negative lifetimes become one hour. 48 hours gives 172800 seconds.
    const qint64 hours = std::max<qint64>(expiresInHours, 1);
    BL_Invite invite = m_teamStore.createInvite(*organizationID, teamID, role, email, double(hours) * 3600.0);
    // The address as typed is used, not the "/v1" API root.
    QString base = Text::trimmed(m_backendBaseURLString);
    while (base.endsWith(u'/')) // "https://host/" must not give "https://host//invite"
        base.chop(1);
    invite.inviteURL = base.isEmpty() ? invite.token : base + QStringLiteral("/invite?token=") + invite.token;
    setLastCreatedInvite(invite);
    appendLog(QStringLiteral("Created invite for ") + email + u'.');
    co_return;
}

QCoro::Task<> AccountSession::acceptInvite(QString token)
{
    const QString trimmed = Text::trimmed(token);
    if (trimmed.isEmpty())
        co_return;
    QPointer<AccountSession> self(this);
    const auto baseURL = resolvedBackendAPIBaseURL();
    if (m_context.remoteSync.isEnabled() && baseURL && hasUsableCloudSession()) {
        const Result<BL_AuthContext> context
            = co_await m_apiClient->acceptInvite(*baseURL, m_authSession->accessToken, trimmed);
        if (gone(self))
            co_return;
        if (context) {
            applyRemoteAuthContext(context.value());
            appendLog(QStringLiteral("Backend invite accepted."));
            emit backendInviteAccepted();
            co_return;
        }
        const QString message = QStringLiteral("Backend invite accept failed: ") + context.errorMessage();
        appendLog(message);
        m_context.errors.setLastErrorMessage(message);
    }
    // As with createInvite, a backend failure is reported and the token is then tried in the local
    // store.
    acceptInviteLocally(trimmed);
}

void AccountSession::acceptInviteLocally(const QString &token)
{
    // A default user is created when none is current, so the dereference below always has a value.
    if (!m_currentUserID) {
        const BL_User user = m_teamStore.ensureDefaultUser(QStringLiteral("You"));
        setCurrentUserID(user.id);
    }
    const QUuid userID = *m_currentUserID;
    // The current address may be empty (nullopt); the store receives it as it is.
    const auto accepted = m_teamStore.acceptInvite(token, userID, m_currentUserEmail);
    // A rejected token only adds a log line; no error message is set.
    if (!accepted) {
        appendLog(QStringLiteral("Invite accept failed."));
        return;
    }
    m_teamStore.deduplicateTeamsByName();
    setTeamsAndUsersFromStore(true);
    // Any accepted invite marks the account as signed in locally.
    setAuthenticated(true);
    appendLog(QStringLiteral("Invite accepted."));
}
