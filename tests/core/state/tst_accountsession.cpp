#include "../cloud/FakeCloudBackend.h"
#include "StateDoubles.h"
#include "core/cloud/KeychainSessionStore.h"
#include "core/common/UuidText.h"
#include "core/platform/SettingsStore.h"
#include "core/state/AccountSession.h"
#include "core/state/AppSettings.h"
#include "core/storage/TeamProjectStore.h"

#include <QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

namespace {

// Returns false when the task has not ended within the time-out, so the tests wrap each call in
// QVERIFY.
bool finish(QCoro::Task<> task, int timeoutMs = 20000)
{
    return TestSupport::awaitDone(std::move(task), timeoutMs);
}

// A fixed instant for the pinned clock, so session expiries can be set relative to it with
// addSeconds.
const TimePoint kNow = TimePoint::fromUnixSeconds(1767607200.5);

// The tests look for the stored session under this key, the store's default service and account
// joined by '|', to tell whether a session was saved or cleared.
QString sessionKey()
{
    return KeychainSessionStore::defaultService() + u'|' + KeychainSessionStore::kAccount;
}

} // namespace

// The account alone: stand-ins for the rest of the state, the real team
// store in a temporary folder, the session store over an in-memory keyring,
// a pinned clock and the real backend client and sign-in against the
// stand-in backend.
struct AccountBench
{
    // Members are built in declaration order and destroyed in reverse, so the backend and the
    // folder are made first and outlive everything that uses them.
    FakeCloudBackend backend;
    QTemporaryDir folder;
    TestSupport::PinnedClock clock {kNow};
    MemorySettingsStore defaults;
    // Built after folder and clock, which it needs.
    TeamProjectStore teamStore {folder.path(), clock};
    StateDoubles state;
    // Points into the keyring owned by the session store; the tests use it to read stored items or
    // to make the keyring fail.
    MemorySecretBackend *secrets = nullptr;
    QNetworkAccessManager browser;
    // Where the sign-in sent the browser; nothing is opened when `holdBrowser`.
    QUrl authorizationURL;
    // Set by the callback test so that a pending sign-in never gets its answer through the
    // browser.
    bool holdBrowser = false;
    std::unique_ptr<AccountSession> accounts;
    // How often an accepted sign-in announced its installed session.
    int sessionsInstalled = 0;
    // What the account announced for cloud sync to follow, in order.
    QStringList announced;

    // Passes the doubles' workspace directory, node role, the doubles themselves and the remote
    // sync switch; the late-load test uses it to build a second session.
    static AccountSession::Shared shared(StateDoubles &state)
    {
        return AccountSession::Shared {state.workspaces, state.role, state, state.remoteSync};
    }

    // `storedSession`: a session in the keyring as the last run left it.
    explicit AccountBench(std::optional<BL_AuthSession> storedSession = std::nullopt)
    {
        // The raw pointer is taken before ownership moves into the session store.
        auto keyring = std::make_unique<MemorySecretBackend>();
        secrets = keyring.get();
        auto store = std::make_unique<KeychainSessionStore>(std::move(keyring));
        // The session is saved before the AccountSession exists, so loadStoredSession below finds
        // it just as it would find one left by a previous run.
        if (storedSession)
            TestSupport::awaitTask(store->save(*storedSession));
        // API client options; only the time-out is set here.
        TessaronAPIClient::Options api;
        api.timeoutMs = 15000;
        GoogleSignInOptions signIn;
        signIn.authorizationEndpoint = backend.origin() + QStringLiteral("/oauth/authorize");
        signIn.tokenEndpoint = backend.origin() + QStringLiteral("/oauth/token");
        signIn.listenerTimeoutMs = 20000;
        signIn.openBrowser = [this](const QUrl &url) {
            authorizationURL = url;
            if (!holdBrowser) {
                QNetworkReply *reply = browser.get(QNetworkRequest(url));
                QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
            }
            return true;
        };
        // Remote sync is switched on before the session is built, so it starts in backend mode.
        state.remoteSync.setEnabled(true);
        accounts = std::make_unique<AccountSession>(
            clock, defaults, teamStore, std::move(store), api, signIn, shared(state));
        // Each handler counts or records a signal, so tests can check what was announced and in
        // which order.
        QObject::connect(accounts.get(), &AccountSession::backendSessionInstalled, [this] { ++sessionsInstalled; });
        QObject::connect(accounts.get(), &AccountSession::signedInToBackend,
            [this](const QString &reason) { announced << QStringLiteral("signed in: ") + reason; });
        QObject::connect(accounts.get(), &AccountSession::authContextRefreshed,
            [this] { announced << QStringLiteral("context refreshed"); });
        QObject::connect(accounts.get(), &AccountSession::backendInviteAccepted,
            [this] { announced << QStringLiteral("invite accepted"); });
        QObject::connect(
            accounts.get(), &AccountSession::signedOut, [this] { announced << QStringLiteral("signed out"); });
        accounts->restoreAddresses(backend.origin() + QStringLiteral("/"), QStringLiteral("client-1"));
        // Waits for the stored session to load, so each test starts with it already in place.
        TestSupport::awaitTask(accounts->loadStoredSession());
    }
    ~AccountBench()
    {
        // The session goes first, and draining the main thread then lets any coroutine resumed
        // after its destruction finish before the other members are destroyed.
        accounts.reset();
        TestSupport::drainMainThread();
    }
    static BL_AuthSession session(std::optional<TimePoint> expiresAt = std::nullopt)
    {
        // Access token, refresh token and an optional expiry; a session without an expiry counts
        // as usable.
        return BL_AuthSession {QStringLiteral("backend-access-token"), QStringLiteral("refresh"), expiresAt};
    }
    // The method and path of each request, such as "POST /oauth/token".
    QStringList lines() const { return backend.requestLines(); }
    // The debug log's lines without their time stamps.
    QStringList log() const
    {
        QStringList lines;
        const QString text = accounts->oauthDebugLogText();
        // An empty log gives an empty list; splitting an empty text would give one empty line.
        if (text.isEmpty())
            return lines;
        // Drops everything up to and including "] ", so "[t] Signed out." becomes "Signed out.".
        for (const QString &line : text.split(u'\n'))
            lines.append(line.mid(line.indexOf(QStringLiteral("] ")) + 2));
        return lines;
    }
    bool logged(const QString &line) const { return log().contains(line); }
    void fail(const QString &method, const QString &path, int status, const QString &message) const
    {
        // Scripts a single failure for one method and path with a JSON message; the errors then
        // read "Server returned <status>: <message>".
        backend.script({{"method", method}, {"path", path}, {"status", status},
            {"json", QJsonObject {{"message", message}}}, {"times", 1}});
    }
    // A team of the local store the current user owns.
    QUuid localTeam(const QString &name)
    {
        // Made through the local store only, so the backend never knows this team.
        const BL_Team team = teamStore.createTeam(name);
        return team.id;
    }
};

class TestAccountSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        AccountBench probe;
        QVERIFY2(probe.backend.isRunning(), "the stand-in backend did not start");
    }

    // ---- Sign-in ----

    void signInInstallsTheBackendSession_data()
    {
        QTest::addColumn<bool>("keyringFails");
        QTest::newRow("stored") << false;
        QTest::newRow("keyring refuses: kept for this run") << true;
    }
    void signInInstallsTheBackendSession()
    {
        QFETCH(bool, keyringFails);
        AccountBench bench;
        // A team the backend does not know; after sign-in the selection must move to the cloud
        // team.
        bench.accounts->setSelectedTeamID(QUuid::createUuid()); // unknown to the backend
        // A non-zero status makes keyring writes fail; the number only has to reappear in the
        // warning.
        bench.secrets->failWith = keyringFails ? -25293 : 0;
        if (keyringFails) // the warning names the keyring's status
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("storing it failed: .*-25293")));

        QVERIFY(finish(bench.accounts->startGoogleSignIn()));

        QVERIFY2(bench.state.errors.isEmpty(), qPrintable(bench.state.errors.join('\n')));
        // Three requests in this order: the browser to the authorize endpoint, the token exchange,
        // then the native sign-in at the backend.
        QCOMPARE(bench.lines(),
            (QStringList {"GET /oauth/authorize", "POST /oauth/token", "POST /v1/auth/google/native-signin"}));
        QVERIFY(bench.accounts->isAuthenticated());
        QCOMPARE(bench.accounts->currentUserEmail(), std::optional<QString>(QStringLiteral("ada@example.com")));
        const QUuid cloudUser = QUuid(QStringLiteral("7d1c1a5e-0000-4000-8000-000000000001"));
        const QUuid cloudTeam = QUuid(QStringLiteral("7d1c1a5e-0000-4000-8000-0000000000a1"));
        QCOMPARE(bench.accounts->currentUserID(), std::optional<QUuid>(cloudUser));
        QCOMPARE(bench.accounts->users().size(), 1);
        QCOMPARE(bench.accounts->teams().size(), 1);
        QCOMPARE(bench.accounts->selectedTeamID(), std::optional<QUuid>(cloudTeam));
        QCOMPARE(bench.sessionsInstalled, 1);
        QVERIFY(bench.accounts->hasUsableCloudSession());
        QCOMPARE(bench.accounts->authSession()->accessToken, QStringLiteral("backend-access-token"));
        QCOMPARE(bench.accounts->authContext()->user.id, cloudUser);
        // The session reaches the keyring only when the keyring works; otherwise the user stays
        // signed in for this run only.
        QCOMPARE(bench.secrets->items.value(sessionKey()).contains("backend-access-token"), !keyringFails);
        QVERIFY(bench.logged(QStringLiteral("Backend session created via native Google sign-in.")));
        // Exactly one announcement, with "sign-in" as its reason.
        QCOMPARE(bench.announced, QStringList {QStringLiteral("signed in: sign-in")});
        // The sign-in's own progress lines reach the log on a later turn.
        QVERIFY(TestSupport::waitUntil(
            [&] { return bench.logged(QStringLiteral("Google sign-in returned an ID token.")); }));
    }

    void signInFailuresReachTheErrorMessage_data()
    {
        QTest::addColumn<QString>("backendURL");
        QTest::addColumn<QString>("clientID");
        QTest::addColumn<bool>("exchangeRefused");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("logLine");
        // An empty backendURL in a row keeps the bench's address. Blank or schemeless addresses
        // are refused before any request goes out.
        QTest::newRow("no backend address") << "  "
                                            << "client-1" << false << "Set a valid backend URL before signing in."
                                            << "Sign-in blocked: backend URL missing/invalid.";
        QTest::newRow("address without a scheme") << "cloud.example"
                                                  << "client-1" << false << "Set a valid backend URL before signing in."
                                                  << "Sign-in blocked: backend URL missing/invalid.";
        // A client ID of spaces is trimmed to empty and refused.
        QTest::newRow("no client id") << ""
                                      << "   " << false << "Google OAuth Client ID is required."
                                      << "Sign-in blocked: Google OAuth Client ID missing.";
        QTest::newRow("backend refuses the token") << ""
                                                   << "client-1" << true << "Server returned 401: token rejected"
                                                   << "Sign-in failed: Server returned 401: token rejected";
    }
    void signInFailuresReachTheErrorMessage()
    {
        QFETCH(QString, backendURL);
        QFETCH(QString, clientID);
        QFETCH(bool, exchangeRefused);
        QFETCH(QString, error);
        QFETCH(QString, logLine);
        AccountBench bench;
        // restoreAddresses always sets both values, so each call passes the other one's current
        // value; the URL is set first so that the second call reads it back.
        if (!backendURL.isEmpty())
            bench.accounts->restoreAddresses(backendURL, bench.accounts->googleOAuthClientIDString());
        bench.accounts->restoreAddresses(bench.accounts->backendBaseURLString(), clientID);
        if (exchangeRefused)
            bench.fail("POST", "/v1/auth/google/native-signin", 401, "token rejected");

        QVERIFY(finish(bench.accounts->startGoogleSignIn()));

        QCOMPARE(bench.state.errors, QStringList {error});
        QVERIFY2(bench.logged(logLine), qPrintable(bench.log().join('\n')));
        QVERIFY(!bench.accounts->isAuthenticated());
        QVERIFY(!bench.accounts->authSession());
        QVERIFY(!bench.secrets->items.contains(sessionKey()));
        QVERIFY(bench.announced.isEmpty());
        // Rows blocked before the exchange must not have sent any request.
        if (!exchangeRefused)
            QVERIFY(bench.lines().isEmpty());
    }

    void localSignInWithoutRemoteSync()
    {
        AccountBench bench;
        // With remote sync off, sign-in makes a local user named "You" without an email; it sends
        // nothing to the backend and keeps no backend session.
        bench.state.remoteSync.setEnabled(false);

        QVERIFY(finish(bench.accounts->startGoogleSignIn()));

        QVERIFY(bench.accounts->isAuthenticated());
        QVERIFY(bench.accounts->currentUserID());
        QCOMPARE(bench.accounts->users().size(), 1);
        QCOMPARE(bench.accounts->users().first().name, QStringLiteral("You"));
        QCOMPARE(bench.accounts->users().first().id, *bench.accounts->currentUserID());
        QCOMPARE(bench.accounts->currentUserEmail(), std::nullopt);
        QVERIFY(bench.logged(QStringLiteral("Local sign-in completed.")));
        QVERIFY(bench.lines().isEmpty());
        QVERIFY(!bench.accounts->authSession());
    }

    // ---- Sign-out ----

    void signOutClearsTheSessionAndContext_data()
    {
        // The status the backend gives the logout request; 204 is the normal answer.
        QTest::addColumn<int>("logoutStatus");
        QTest::newRow("backend logs out") << 204;
        QTest::newRow("backend fails: signed out all the same") << 500;
    }
    void signOutClearsTheSessionAndContext()
    {
        QFETCH(int, logoutStatus);
        AccountBench bench;
        QVERIFY(finish(bench.accounts->startGoogleSignIn()));
        QVERIFY(bench.accounts->authContext());
        // Forgets the sign-in's requests, so only what sign-out sends is counted.
        bench.backend.reset();
        if (logoutStatus != 204)
            bench.fail("POST", "/v1/auth/logout", logoutStatus, "down");

        QVERIFY(finish(bench.accounts->signOut()));

        const auto requests = bench.backend.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().path, QStringLiteral("/v1/auth/logout"));
        // The logout carries the session's access token as a bearer token.
        QCOMPARE(requests.first().header("authorization"), QStringLiteral("Bearer backend-access-token"));
        QVERIFY(!bench.accounts->authSession());
        QVERIFY(!bench.accounts->authContext());
        QVERIFY(!bench.accounts->hasUsableCloudSession());
        QVERIFY(!bench.secrets->items.contains(sessionKey()));
        QVERIFY(!bench.accounts->isAuthenticated());
        QCOMPARE(bench.accounts->currentUserEmail(), std::nullopt);
        // Even when the backend answers 500, the session is gone, sign-out is announced last and
        // no error message is set.
        QCOMPARE(bench.announced.last(), QStringLiteral("signed out"));
        QVERIFY(bench.state.errors.isEmpty());
        QVERIFY(bench.logged(QStringLiteral("Signed out.")));
    }

    void signOutWithoutSessionAsksNoBackend()
    {
        // The expiry is 10 s after the pinned now, which the session treats as not usable, so
        // sign-out clears the stored session without asking the backend.
        AccountBench bench(AccountBench::session(kNow.addSeconds(10))); // expires within 30 s
        QVERIFY(bench.accounts->authSession());
        QVERIFY(!bench.accounts->hasUsableCloudSession());
        QVERIFY(finish(bench.accounts->signOut()));
        QVERIFY(bench.lines().isEmpty());
        QVERIFY(!bench.accounts->authSession());
        QVERIFY(!bench.secrets->items.contains(sessionKey()));
    }

    void aLateStoredSessionDoesNotUndoASignOut()
    {
        // The keyring answers only when the gate opens; the user signs out
        // meanwhile.
        struct SlowStore final : AuthSessionStore
        {
            // Holds the load until the gate opens.
            TestSupport::Gate gate;
            QCoro::Task<std::optional<BL_AuthSession>> load() override
            {
                co_await qCoro(&gate, &TestSupport::Gate::opened);
                co_return AccountBench::session();
            }
            QCoro::Task<Result<void>> save(BL_AuthSession) override { co_return Result<void>::success(); }
            QCoro::Task<Result<void>> clear() override { co_return Result<void>::success(); }
        };
        AccountBench bench;
        auto owned = std::make_unique<SlowStore>();
        SlowStore *store = owned.get();
        StateDoubles state;
        // A second session over the bench's clock, defaults and team store, with fresh doubles and
        // empty API and sign-in options; only its store matters here.
        AccountSession accounts(
            bench.clock, bench.defaults, bench.teamStore, std::move(owned), {}, {}, AccountBench::shared(state));
        // Starts loading without waiting for it, so the sign-out below happens while the load is
        // still pending.
        accounts.beginLoadingStoredSession();
        QVERIFY(accounts.isLoadingStoredSession());
        QVERIFY(finish(accounts.signOut()));
        // Opening the gate lets the load finish after the sign-out; the session it returns must be
        // dropped.
        store->gate.open();
        QVERIFY(TestSupport::waitUntil([&] { return !accounts.isLoadingStoredSession(); }));
        QVERIFY(!accounts.authSession());
        QVERIFY(!accounts.isAuthenticated());
    }

    // ---- Opened URLs ----

    void incomingURL_data()
    {
        QTest::addColumn<bool>("syncOn");
        // "pending" is replaced by the state of the sign-in in progress, and an empty value sends
        // no state parameter.
        QTest::addColumn<QString>("state"); // "pending": the sign-in's own state
        QTest::addColumn<int>("exchangeStatus"); // 0: not scripted
        QTest::addColumn<QString>("outcome"); // the log line after the received one
        // With sync off, nothing follows the received line and no request is sent.
        QTest::newRow("sync off") << false << "pending" << 0 << "";
        QTest::newRow("no state") << true << "" << 0 << "Ignored an opened URL that answers no sign-in in progress.";
        QTest::newRow("another state") << true << "forged" << 0
                                       << "Ignored an opened URL that answers no sign-in in progress.";
        QTest::newRow("answers the sign-in") << true << "pending" << 0 << "OAuth callback exchanged successfully.";
        QTest::newRow("exchange fails") << true << "pending" << 500
                                        << "OAuth callback exchange failed: Server returned 500: bad code";
    }
    void incomingURL()
    {
        QFETCH(bool, syncOn);
        QFETCH(QString, state);
        QFETCH(int, exchangeStatus);
        QFETCH(QString, outcome);
        AccountBench bench;
        bench.holdBrowser = true;
        // A sign-in waits for its answer; the browser is never opened.
        auto waiting = std::make_shared<bool>(true);
        // The coroutine holds its own shared pointer to the flag, so the flag outlives both the
        // coroutine frame and the test's lambda; it clears the flag once signIn returns.
        auto signIn = [](NativeGoogleSignInService *service, std::shared_ptr<bool> flag) -> QCoro::Task<> {
            co_await service->signIn(QStringLiteral("client-1"), std::nullopt);
            *flag = false;
        };
        // A short listener time-out, so the waiting sign-in ends well within the final 15 s wait.
        bench.accounts->signInService().options().listenerTimeoutMs = 1500;
        // Started and kept but never awaited: it runs until it waits for its answer, and waitUntil
        // polls until the service has a pending state.
        auto pendingSignIn = signIn(&bench.accounts->signInService(), waiting);
        QVERIFY(TestSupport::waitUntil([&] { return bench.accounts->signInService().pendingState().has_value(); }));
        // Sync is switched for the row only after the sign-in has started.
        bench.state.remoteSync.setEnabled(syncOn);
        if (exchangeStatus)
            bench.fail("POST", "/v1/auth/google/exchange", exchangeStatus, "bad code");
        // Only the pending state lets the callback match the sign-in in progress; an empty value
        // or another state is ignored.
        const QString stateValue = state == "pending" ? *bench.accounts->signInService().pendingState() : state;
        QUrl url(QStringLiteral("tessaron://auth/callback"));
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("code"), QStringLiteral("secret-code"));
        if (!stateValue.isEmpty())
            query.addQueryItem(QStringLiteral("state"), stateValue);
        url.setQuery(query);

        bench.log().clear(); // the sign-in's own progress lines
        QVERIFY(finish(bench.accounts->handleIncomingURL(url)));

        // The query never reaches the log.
        QVERIFY(bench.logged(QStringLiteral("Received callback URL: tessaron://auth/callback")));
        QVERIFY(!bench.log().join('\n').contains(QStringLiteral("secret-code")));
        // Keeps only the outcome lines, those that start with "Ignored" or "OAuth callback".
        const QStringList outcomes = bench.log().filter(QRegularExpression("^(Ignored|OAuth callback)"));
        QCOMPARE(outcomes, outcome.isEmpty() ? QStringList {} : QStringList {outcome});
        const bool exchanged = outcome.startsWith(QStringLiteral("OAuth callback"));
        // Only rows that reached the exchange send a request, and its body carries the code.
        QCOMPARE(bench.lines(), exchanged ? QStringList {"POST /v1/auth/google/exchange"} : QStringList {});
        if (exchanged) {
            const QString body = QString::fromUtf8(bench.backend.requests().first().body);
            QVERIFY(body.contains(QStringLiteral("secret-code")));
        }
        // Only a successful exchange installs a session and announces the sign-in with
        // "oauth-callback" as its reason.
        const bool installed = outcome == QStringLiteral("OAuth callback exchanged successfully.");
        QCOMPARE(bench.accounts->isAuthenticated(), installed);
        QCOMPARE(bench.accounts->authSession().has_value(), installed);
        QCOMPARE(
            bench.announced, installed ? QStringList {QStringLiteral("signed in: oauth-callback")} : QStringList {});
        // Only a failed exchange sets an error message; ignored URLs set none.
        QCOMPARE(bench.state.errors, exchangeStatus ? QStringList {outcome} : QStringList {});
        // The sign-in that waited ends at its listener's time-out.
        QVERIFY(TestSupport::waitUntil([&] { return !*waiting; }, 15000));
    }

    // ---- Invites ----

    void localInvite_data()
    {
        QTest::addColumn<bool>("syncOn");
        QTest::addColumn<QString>("backendURL");
        // The part before "?token="; an empty value means the invite URL is the bare token.
        QTest::addColumn<QString>("inviteBase"); // before "?token=", empty: the token alone
        QTest::newRow("sync off") << false << "https://cloud.example/"
                                  << "https://cloud.example/invite";
        // A doubled trailing slash on the backend address still gives a single slash before
        // "invite".
        QTest::newRow("sync on, no session") << true << "https://cloud.example//"
                                             << "https://cloud.example/invite";
        // Without a backend address, the invite URL is the token alone.
        QTest::newRow("no backend address") << false << ""
                                            << "";
    }
    void localInvite()
    {
        QFETCH(bool, syncOn);
        QFETCH(QString, backendURL);
        QFETCH(QString, inviteBase);
        AccountBench bench;
        bench.state.remoteSync.setEnabled(syncOn);
        bench.accounts->restoreAddresses(backendURL, bench.accounts->googleOAuthClientIDString());
        const QUuid team = bench.localTeam(QStringLiteral("Ops"));

        // An address of spaces makes no invite at all.
        QVERIFY(finish(bench.accounts->createInvite(team, QStringLiteral("   "), BL_TeamMembershipRole::admin, 5)));
        QVERIFY(!bench.accounts->lastCreatedInvite()); // a blank address makes no invite
        QVERIFY(finish(
            bench.accounts->createInvite(team, QStringLiteral(" Bo@Example.COM "), BL_TeamMembershipRole::admin, 0)));

        // Sync is on in one row, but without a session no backend request is made.
        QVERIFY(bench.lines().isEmpty());
        QVERIFY(bench.state.errors.isEmpty());
        QVERIFY(bench.accounts->lastCreatedInvite());
        const BL_Invite invite = *bench.accounts->lastCreatedInvite();
        QCOMPARE(invite.email, std::optional<QString>(QStringLiteral("bo@example.com")));
        QCOMPARE(invite.teamID, std::optional<QUuid>(team));
        QCOMPARE(invite.role, BL_TeamMembershipRole::admin);
        QCOMPARE(invite.expiresAt, bench.clock.now().addSeconds(3600)); // at least one hour
        QCOMPARE(invite.inviteURL, inviteBase.isEmpty() ? invite.token : inviteBase + "?token=" + invite.token);
        QCOMPARE(bench.log().last(), QStringLiteral("Created invite for bo@example.com."));

        // Accepting it signs in the default user as a member of the team.
        QVERIFY(finish(bench.accounts->acceptInvite(QStringLiteral("  ") + invite.token + u' ')));
        QVERIFY(bench.accounts->currentUserID());
        // Accepting makes the current user a member of the invite's team.
        QVERIFY(bench.teamStore.teamIDsForUser(*bench.accounts->currentUserID()).contains(team));
        QVERIFY(bench.accounts->isAuthenticated());
        QCOMPARE(bench.accounts->teams(), bench.teamStore.allTeams());
        QCOMPARE(bench.accounts->users(), bench.teamStore.allUsers());
        QCOMPARE(bench.log().last(), QStringLiteral("Invite accepted."));
    }

    void localAcceptOfAnUnknownToken()
    {
        AccountBench bench;
        bench.state.remoteSync.setEnabled(false);
        // A blank token returns before anything is logged.
        QVERIFY(finish(bench.accounts->acceptInvite(QStringLiteral("   ")))); // blank: nothing at all
        QVERIFY(bench.log().isEmpty());
        QVERIFY(finish(bench.accounts->acceptInvite(QStringLiteral("no-such-token"))));
        QCOMPARE(bench.log().last(), QStringLiteral("Invite accept failed."));
        QVERIFY(!bench.accounts->isAuthenticated());
    }

    void invitesThroughTheBackend_data()
    {
        QTest::addColumn<int>("failStatus"); // 0: the backend answers
        QTest::newRow("backend") << 0;
        QTest::newRow("backend fails: local fallback") << 503;
    }
    void invitesThroughTheBackend()
    {
        QFETCH(int, failStatus);
        // A stored session without an expiry is usable, so invites go to the backend first.
        AccountBench bench(AccountBench::session());
        QVERIFY(bench.accounts->hasUsableCloudSession());
        const QUuid team = bench.localTeam(QStringLiteral("Ops"));
        if (failStatus) {
            // The "*" stands for any team ID in the scripted path.
            bench.fail("POST", "/v1/teams/*/invites", failStatus, "busy");
            bench.fail("POST", "/v1/invites/accept", failStatus, "busy");
        }

        QVERIFY(finish(
            bench.accounts->createInvite(team, QStringLiteral("Bo@Example.com"), BL_TeamMembershipRole::viewer, 48)));
        const auto sent = bench.backend.requests();
        QCOMPARE(sent.size(), 1);
        // The request path carries the team ID as lower-case text.
        QCOMPARE(sent.first().path, QStringLiteral("/v1/teams/") + UuidText::lower(team) + "/invites");
        QCOMPARE(sent.first().json().value("email").toString(), QStringLiteral("bo@example.com"));
        QVERIFY(bench.accounts->lastCreatedInvite());
        if (!failStatus) {
            QCOMPARE(
                bench.accounts->lastCreatedInvite()->inviteURL, QStringLiteral("https://cloud.example/invite/abc"));
            QCOMPARE(bench.log().last(), QStringLiteral("Created backend invite for bo@example.com."));
            QVERIFY(bench.state.errors.isEmpty());
        } else {
            const QString error = QStringLiteral("Backend invite creation failed: Server returned 503: busy");
            QCOMPARE(bench.state.errors, QStringList {error});
            QVERIFY(bench.logged(error));
            // The local store made the invite instead, with the typed address.
            QVERIFY(
                bench.accounts->lastCreatedInvite()->inviteURL.startsWith(bench.backend.origin() + "/invite?token="));
            QCOMPARE(bench.log().last(), QStringLiteral("Created invite for bo@example.com."));
        }

        // Counts the earlier requests, so that only the accept's requests are checked below.
        const qsizetype before = bench.backend.requests().size();
        QVERIFY(finish(bench.accounts->acceptInvite(QStringLiteral("backend-token"))));
        // One request even in the failing row: after the backend fails, the accept falls back to
        // the local store, which knows no such token.
        QCOMPARE(bench.backend.requests().mid(before).size(), 1);
        QCOMPARE(bench.backend.requests().last().path, QStringLiteral("/v1/invites/accept"));
        if (!failStatus) {
            QVERIFY(bench.accounts->isAuthenticated());
            QCOMPARE(bench.accounts->currentUserEmail(), std::optional<QString>(QStringLiteral("ada@example.com")));
            QVERIFY(bench.accounts->authContext());
            QVERIFY(bench.logged(QStringLiteral("Backend invite accepted.")));
            QCOMPARE(bench.announced, QStringList {QStringLiteral("invite accepted")});
        } else {
            const QString error = QStringLiteral("Backend invite accept failed: Server returned 503: busy");
            QCOMPARE(bench.state.errors.last(), error);
            // The local store knows no such token.
            QCOMPARE(bench.log().last(), QStringLiteral("Invite accept failed."));
            QVERIFY(!bench.accounts->authContext());
            QVERIFY(bench.announced.isEmpty());
        }
    }

    // ---- The account context and teams ----

    void refreshAuthContext_data()
    {
        QTest::addColumn<bool>("syncOn");
        QTest::addColumn<bool>("withUser");
        QTest::addColumn<QString>("backendURL"); // "stand-in": the running backend
        QTest::addColumn<bool>("withSession");
        QTest::addColumn<int>("failStatus");
        QTest::addColumn<QString>("logLine");
        // Afterwards; a usable stored session starts signed in.
        QTest::addColumn<bool>("authenticated");
        // Local rows read the team store; the signed-in row ends authenticated and the row without
        // a user does not.
        QTest::newRow("local, signed in")
            << false << true << "stand-in" << false << 0 << "Refreshed local auth context." << true;
        QTest::newRow("local, no user") << false << false << "stand-in" << false << 0 << "No signed-in user to refresh."
                                        << false;
        // The address does not parse, so nothing is asked; the stored session alone keeps the user
        // authenticated.
        QTest::newRow("bad address") << true << true << "::not a url" << true << 0
                                     << "Remote sync enabled, but backend URL is invalid." << true;
        // With sync on and no session, a local user alone does not make the account authenticated.
        QTest::newRow("no session") << true << true << "stand-in" << false << 0
                                    << "Remote sync enabled, but no valid access token found." << false;
        // A failed refresh sets the error message and keeps the session, so the user stays
        // authenticated.
        QTest::newRow("backend fails") << true << true << "stand-in" << true << 500
                                       << "Failed to refresh backend auth context: Server returned 500: down" << true;
        QTest::newRow("backend answers") << true << true << "stand-in" << true << 0
                                         << "Fetched auth context from backend." << true;
    }
    void refreshAuthContext()
    {
        QFETCH(bool, syncOn);
        QFETCH(bool, withUser);
        QFETCH(QString, backendURL);
        QFETCH(bool, withSession);
        QFETCH(int, failStatus);
        QFETCH(QString, logLine);
        QFETCH(bool, authenticated);
        AccountBench bench(withSession ? std::optional<BL_AuthSession>(AccountBench::session()) : std::nullopt);
        bench.state.remoteSync.setEnabled(syncOn);
        if (backendURL != "stand-in")
            bench.accounts->restoreAddresses(backendURL, bench.accounts->googleOAuthClientIDString());
        if (withUser) {
            const BL_User user
                = bench.teamStore.upsertUser(QStringLiteral("Bo"), QStringLiteral("bo@example.com"), std::nullopt);
            bench.accounts->setCurrentUserID(user.id);
        }
        if (failStatus)
            bench.fail("GET", "/v1/me", failStatus, "down");

        QVERIFY(finish(bench.accounts->refreshAuthContextFromBackend()));

        QVERIFY2(bench.logged(logLine), qPrintable(bench.log().join('\n')));
        QCOMPARE(bench.accounts->isAuthenticated(), authenticated);
        QCOMPARE(bench.state.errors, failStatus ? QStringList {logLine} : QStringList {});
        const bool asksBackend = syncOn && withSession && backendURL == "stand-in";
        QCOMPARE(bench.lines(), asksBackend ? QStringList {"GET /v1/me"} : QStringList {});
        const bool fetched = logLine == QStringLiteral("Fetched auth context from backend.");
        // A context exists only after a successful fetch, and only then is the refresh announced.
        QCOMPARE(bench.accounts->authContext().has_value(), fetched);
        QCOMPARE(bench.announced, fetched ? QStringList {QStringLiteral("context refreshed")} : QStringList {});
        if (fetched)
            QCOMPARE(bench.accounts->teams().first().name, QStringLiteral("Cloud Team"));
        if (!syncOn) {
            // Without sync, teams come from the local store and the email from the local user.
            QCOMPARE(bench.accounts->teams(), bench.teamStore.allTeams());
            if (withUser)
                QCOMPARE(bench.accounts->currentUserEmail(), std::optional<QString>(QStringLiteral("bo@example.com")));
        }
    }

    void createTeam()
    {
        {
            AccountBench bench;
            bench.state.remoteSync.setEnabled(false);
            const BL_User user = bench.teamStore.ensureDefaultUser(QStringLiteral("You"));
            bench.accounts->setCurrentUserID(user.id);
            bench.teamStore.createTeam(QStringLiteral("One"));
            bench.teamStore.createTeam(QStringLiteral("Two"));
            // Loads the two local teams, so a blank name below must number the new team after
            // them.
            bench.accounts->setTeamsAndUsersFromStore(false);
            // A blank name gets "Team " plus the count including the new team, here 3; the current
            // user joins it and it gets an organization.
            bench.accounts->createTeam(QStringLiteral("   "));
            QCOMPARE(bench.accounts->teams().size(), 3);
            const BL_Team made = bench.accounts->teams().last();
            QCOMPARE(made.name, QStringLiteral("Team 3"));
            QVERIFY(bench.teamStore.teamIDsForUser(user.id).contains(made.id));
            QVERIFY(bench.teamStore.organizationIDForTeam(made.id));
            QVERIFY(bench.lines().isEmpty());
        }
        {
            AccountBench bench(AccountBench::session());
            // With a usable session the trimmed name goes to the backend and a context refresh
            // follows; createTeam is not awaited, so the test waits for its log line.
            bench.accounts->createTeam(QStringLiteral("  Ops  "));
            QVERIFY(TestSupport::waitUntil([&] { return bench.logged(QStringLiteral("Created backend team Ops.")); }));
            QCOMPARE(bench.lines(), (QStringList {"POST /v1/teams", "GET /v1/me"}));
            QCOMPARE(bench.backend.requests().first().json().value("name").toString(), QStringLiteral("Ops"));
            // The team list comes from the backend context, and the local store stays empty.
            QCOMPARE(bench.accounts->teams().size(), 2);
            QVERIFY(bench.teamStore.allTeams().isEmpty());
        }
        {
            AccountBench bench(AccountBench::session());
            // A conflict sets one error message and logs a differently worded line; no context
            // refresh follows.
            bench.fail("POST", "/v1/teams", 409, "name taken");
            bench.accounts->createTeam(QStringLiteral("Ops"));
            QVERIFY(TestSupport::waitUntil([&] { return !bench.state.errors.isEmpty(); }));
            QCOMPARE(bench.state.errors,
                QStringList {QStringLiteral("Failed to create backend team: Server returned 409: name taken")});
            QVERIFY(bench.logged(QStringLiteral("Backend team creation failed: Server returned 409: name taken")));
            QCOMPARE(bench.lines(), QStringList {"POST /v1/teams"});
        }
    }

    void settingsAreTrimmedStoredAndRefresh()
    {
        AccountBench bench;
        bench.state.remoteSync.setEnabled(false);
        // Surrounding spaces and the newline are trimmed before the ID is stored in defaults.
        bench.accounts->updateGoogleOAuthClientID(QStringLiteral("  id-2 \n"));
        QCOMPARE(bench.accounts->googleOAuthClientIDString(), QStringLiteral("id-2"));
        QCOMPARE(bench.defaults.string(AppSettings::googleOAuthClientIDKey), std::optional<QString>("id-2"));
        bench.accounts->updateBackendBaseURL(QStringLiteral(" https://cloud.example/ "));
        QCOMPARE(bench.accounts->backendBaseURLString(), QStringLiteral("https://cloud.example/"));
        QCOMPARE(
            bench.defaults.string(AppSettings::backendBaseURLKey), std::optional<QString>("https://cloud.example/"));
        // The API base is the trimmed backend address with "v1" appended.
        QCOMPARE(bench.accounts->resolvedBackendAPIBaseURL(), std::optional<QString>("https://cloud.example/v1"));
        // The refresh runs on a later turn.
        QVERIFY(!bench.logged(QStringLiteral("No signed-in user to refresh.")));
        QVERIFY(TestSupport::waitUntil([&] { return bench.logged(QStringLiteral("No signed-in user to refresh.")); }));
        // The first two log lines are the two updates, in the order they were called.
        QCOMPARE(bench.log().mid(0, 2), (QStringList {"Updated Google OAuth client ID.", "Updated backend URL."}));
    }

    // ---- Access of the current user ----

    void projectsForSelectedTeam_data()
    {
        QTest::addColumn<QString>("mode"); // "local", "no team logic", "backend", "client node"
        QTest::addColumn<QString>("selected"); // "", "A" or "B"
        QTest::addColumn<QStringList>("visible");
        // Local: the user is a member of team A and owns b2 in team B; with no team selected,
        // their teams' projects are shown.
        QTest::newRow("local, no team: the user's teams") << "local"
                                                          << "" << QStringList {"a1", "a2"};
        QTest::newRow("local, team A") << "local"
                                       << "A" << QStringList {"a1", "a2"};
        // In team B, where the user is not a member, only the project they own is shown.
        QTest::newRow("local, team B: not a member, owner of b2") << "local"
                                                                  << "B" << QStringList {"b2"};
        // With the team logic flag off, every project shows whatever team is selected.
        QTest::newRow("no team logic: everything") << "no team logic"
                                                   << "B" << QStringList {"a1", "a2", "b1", "b2"};
        // In backend mode without a team only the granted project (b1) shows, and team A shows the
        // context's project list for it (a2), not the local assignments.
        QTest::newRow("backend, no team: the grants") << "backend"
                                                      << "" << QStringList {"b1"};
        QTest::newRow("backend, team A") << "backend"
                                         << "A" << QStringList {"a2"};
        // A client node sees every project.
        QTest::newRow("client node: everything") << "client node"
                                                 << "A" << QStringList {"a1", "a2", "b1", "b2"};
    }
    void projectsForSelectedTeam()
    {
        QFETCH(QString, mode);
        QFETCH(QString, selected);
        QFETCH(QStringList, visible);
        AccountBench bench;
        bench.state.remoteSync.setEnabled(mode == "backend");
        bench.state.clientNode = mode == "client node";
        // Team logic is turned off only for the "no team logic" row.
        bench.defaults.setValue(AppSettings::userTeamLogicFlagKey, mode != "no team logic");
        TeamProjectStore &store = bench.teamStore;
        const BL_User me = store.ensureDefaultUser(QStringLiteral("You"));
        const BL_User other = store.createUser(QStringLiteral("Other"));
        const QUuid teamA = store.createTeam(QStringLiteral("A")).id;
        const QUuid teamB = store.createTeam(QStringLiteral("B")).id;
        store.addUser(me.id, teamA, BL_TeamMembershipRole::member);
        store.addUser(other.id, teamB, BL_TeamMembershipRole::owner);
        QHash<QString, QUuid> ids;
        for (const char *text : {"a1", "a2", "b1", "b2"}) {
            const QString name = QString::fromLatin1(text);
            const QUuid id = QUuid::createUuid();
            ids.insert(name, id);
            // Projects are appended in the order a1, a2, b1, b2, and the expected names follow
            // that order.
            bench.state.workspaces.setProjects(bench.state.workspaces.projects()
                + QList<BL_Workspace> {BL_Workspace {id, std::nullopt, name, "/tmp/" + name, {}, {}}});
            store.assign(id, name.startsWith('a') ? teamA : teamB);
            // Only b2 is owned by the current user; the others belong to the other user.
            store.setOwner(name == "b2" ? me.id : other.id, id);
        }
        bench.accounts->setCurrentUserID(me.id);
        bench.accounts->setSelectedTeamID(
            selected.isEmpty() ? std::nullopt : std::optional<QUuid>(selected == "A" ? teamA : teamB));
        if (mode == "backend") {
            BL_AuthContext context;
            context.user.id = me.id;
            context.projectGrants = {BL_ProjectAccessGrant {ids["b1"], BL_TeamMembershipRole::viewer}};
            context.teamProjectIDsByTeamID.insert(teamA, {ids["a2"]});
            // The selection is set again after the context is applied, since applying it may
            // change the selected team.
            bench.accounts->applyRemoteAuthContext(context);
            bench.accounts->setSelectedTeamID(
                selected.isEmpty() ? std::nullopt : std::optional<QUuid>(selected == "A" ? teamA : teamB));
        }

        QStringList names;
        for (const BL_Workspace &workspace : bench.accounts->projectsForSelectedTeam())
            names.append(workspace.name);
        QCOMPARE(names, visible);
    }

    void accessAndCountsForTheCurrentUser()
    {
        AccountBench bench;
        bench.state.remoteSync.setEnabled(false);
        TeamProjectStore &store = bench.teamStore;
        const BL_User me = store.ensureDefaultUser(QStringLiteral("You"));
        const BL_User other = store.createUser(QStringLiteral("Other"));
        const QUuid mine = store.createTeam(QStringLiteral("Mine")).id;
        const QUuid theirs = store.createTeam(QStringLiteral("Theirs")).id;
        store.addUser(me.id, mine, BL_TeamMembershipRole::member);
        store.addUser(other.id, theirs, BL_TeamMembershipRole::owner);
        // shared is in the user's team but owned by the other user, owned is in the other team but
        // owned by the user, and foreign is neither.
        const QUuid shared = QUuid::createUuid(), owned = QUuid::createUuid(), foreign = QUuid::createUuid();
        store.assign(shared, mine);
        store.setOwner(other.id, shared);
        store.assign(owned, theirs);
        store.setOwner(me.id, owned);
        store.assign(foreign, theirs);
        store.setOwner(other.id, foreign);
        for (const QUuid &id : {shared, owned, foreign})
            bench.state.workspaces.setProjects(bench.state.workspaces.projects()
                + QList<BL_Workspace> {BL_Workspace {id, std::nullopt, "w", "/tmp/w", {}, {}}});

        // Without a current user everything is open, and the flag is stored as on.
        QVERIFY(bench.accounts->canCurrentUserAccess(foreign));
        const auto flag = bench.defaults.value(AppSettings::userTeamLogicFlagKey);
        QVERIFY(flag && flag->toBool());
        bench.accounts->setCurrentUserID(me.id);
        QVERIFY(bench.accounts->canCurrentUserAccess(shared)); // a member of its team
        QVERIFY(bench.accounts->canCurrentUserAccess(owned)); // its owner
        QVERIFY(!bench.accounts->canCurrentUserAccess(foreign));
        QCOMPARE(bench.accounts->userTeamProjectIDs(), QSet<QUuid> {shared});
        // Only shared is in one of the user's teams; owning a project does not count here.
        QCOMPARE(bench.accounts->myTeamsWorkspaceCount(), 1);
        // Team theirs has two assigned projects, owned and foreign; an unknown team has none.
        QCOMPARE(bench.accounts->projectCount(theirs), 2);
        QCOMPARE(bench.accounts->projectCount(QUuid::createUuid()), 0);
        bench.defaults.setValue(AppSettings::userTeamLogicFlagKey, false);
        // With the flag off, the foreign project opens again.
        QVERIFY(bench.accounts->canCurrentUserAccess(foreign));

        // With remote sync the backend's grants count.
        bench.state.remoteSync.setEnabled(true);
        BL_AuthContext context;
        context.projectGrants = {BL_ProjectAccessGrant {foreign, BL_TeamMembershipRole::member},
            BL_ProjectAccessGrant {owned, BL_TeamMembershipRole::owner}};
        context.teamProjectIDsByTeamID.insert(theirs, {foreign});
        bench.accounts->applyRemoteAuthContext(context);
        // With sync on, the counts come from the context: two grants give 2, and team theirs lists
        // only foreign.
        QCOMPARE(bench.accounts->myTeamsWorkspaceCount(), 2);
        QCOMPARE(bench.accounts->projectCount(theirs), 1);
    }

    void defaultTeamAssignments()
    {
        AccountBench bench;
        bench.state.remoteSync.setEnabled(false);
        const QUuid first = QUuid::createUuid(), second = QUuid::createUuid();
        bench.state.workspaces.setProjects({BL_Workspace {first, std::nullopt, "one", "/tmp/one", {}, {}},
            BL_Workspace {second, std::nullopt, "two", "/tmp/two", {}, {}}});
        // The current user, the selected team and the active workspace all point at things that do
        // not exist.
        bench.accounts->setCurrentUserID(QUuid::createUuid()); // a user the store does not know
        bench.accounts->setSelectedTeamID(QUuid::createUuid()); // a team that is gone
        bench.state.workspaces.setActiveProjectID(QUuid::createUuid()); // a workspace that is gone

        // Repairs all three: the default user becomes current, a "Personal" team is made, the
        // selection is cleared and the first project becomes active.
        bench.accounts->ensureDefaultTeamAssignments();

        QCOMPARE(bench.accounts->users().size(), 1);
        QCOMPARE(bench.accounts->currentUserID(), std::optional<QUuid>(bench.accounts->users().first().id));
        QCOMPARE(bench.accounts->teams().size(), 1);
        QCOMPARE(bench.accounts->teams().first().name, QStringLiteral("Personal"));
        QCOMPARE(bench.accounts->selectedTeamID(), std::nullopt);
        QCOMPARE(bench.state.workspaces.activeProjectID(), std::optional<QUuid>(first));
        // Each project is assigned to the Personal team and owned by the current user.
        for (const QUuid &id : {first, second}) {
            QCOMPARE(bench.teamStore.teamIDsForProject(id), QList<QUuid> {bench.accounts->teams().first().id});
            QCOMPARE(bench.teamStore.ownerForProject(id), bench.accounts->currentUserID());
        }
        const auto organization = bench.teamStore.organizationIDForTeam(bench.accounts->teams().first().id);
        QVERIFY(organization);
        // The new team's organization gets exactly one main node.
        QCOMPARE(bench.teamStore.mainNodes(*organization).size(), 1);
    }

    void expiredStoredSessionIsNotUsable()
    {
        // An expiry an hour after the pinned now is usable; one second before it is not, yet the
        // stale session is still loaded.
        AccountBench fresh(AccountBench::session(kNow.addSeconds(3600)));
        QVERIFY(fresh.accounts->hasUsableCloudSession());
        AccountBench stale(AccountBench::session(kNow.addSeconds(-1)));
        QVERIFY(stale.accounts->authSession());
        QVERIFY(!stale.accounts->hasUsableCloudSession());
        // Without a usable session the invite is made locally.
        const QUuid team = stale.localTeam(QStringLiteral("Ops"));
        // Without a usable session the invite is made locally: no request, no error message.
        QVERIFY(finish(stale.accounts->createInvite(team, "x@example.com", BL_TeamMembershipRole::member, 1)));
        QVERIFY(stale.lines().isEmpty());
        QVERIFY(stale.accounts->lastCreatedInvite());
        QVERIFY(stale.state.errors.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestAccountSession)
#include "tst_accountsession.moc"
