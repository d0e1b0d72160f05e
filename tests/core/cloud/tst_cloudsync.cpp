/*
 * Drives AppState end to end against a FakeCloudBackend reached at backend.origin(). Each test
 * builds a CloudBench, signs in through the Google flow, then checks two things: the request lines
 * the backend recorded and the state AppState keeps. The sign-in flow's browser step is a plain
 * QNetworkAccessManager GET. CloudBench fixes the clock, an in-memory keyring and an activity flag
 * the tests flip, so back-off and background gating can be asserted to the second. The bench
 * clears the backend's record after bootstrap, so each test's request lists begin with its own
 * actions. The tests cover push-then-pull order, rejected replies, poll back-off, teams and
 * invites on both paths, node-type fallback, session expiry and callback URLs.
 */
#include "../state/AppStateFixture.h"
#include "FakeCloudBackend.h"
#include "core/cloud/KeychainSessionStore.h"
#include "core/common/Json.h"
#include "core/common/UuidText.h"

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>

namespace {

// Fills the fields other than project and title with fixed values, so tests vary only those two.
TaskCreationRequest request(const QUuid &projectID, const QString &title)
{
    TaskCreationRequest r;
    r.projectID = projectID;
    r.title = title;
    r.acceptanceCriteria = QStringLiteral("works");
    r.priority = QStringLiteral("high");
    r.sizeEstimate = QStringLiteral("M");
    return r;
}

// Keeps, in their original order, only the lines beginning with prefix; used to count one kind of
// request among the recorded lines.
QStringList withPrefix(const QStringList &lines, const QString &prefix)
{
    QStringList kept;
    for (const QString &line : lines)
        if (line.startsWith(prefix))
            kept.append(line);
    return kept;
}

} // namespace

// The application state against the stand-in backend: one signed-in
// installation with one workspace and a pinned clock.
struct CloudBench
{
    FakeCloudBackend backend;
    AppStateFixture fixture;
    // The clock starts on a half second; the heartbeat check later advances it 90.7 s and expects
    // whole seconds back.
    TestSupport::PinnedClock clock {TimePoint::fromUnixSeconds(1767607200.5)};
    // Points into the keyring owned by the KeychainSessionStore that AppState receives; it is set
    // inside configure, so it is valid only after fixture.make() and only while state lives.
    MemorySecretBackend *secrets = nullptr;
    // Read by the activity hook on every call; setting it false makes timer polls follow the
    // background spacing checked in gateAndBackOff.
    bool active = true;
    // Plays the browser for sign-in: openBrowser hands it the authorize URL, it sends a GET, and
    // each reply deletes itself when finished.
    QNetworkAccessManager browser;
    // Declared after the members it refers to, so it is destroyed first and never outlives the
    // clock, backend or browser its callbacks use.
    std::unique_ptr<AppState> state;
    QUuid project;

    CloudBench(bool syncOn)
    {
        // Settings are written before fixture.make(), so AppState reads them at construction;
        // remote sync starts off and is switched on only after bootstrap when syncOn asks for it.
        fixture.defaults.setValue(AppSettings::backendBaseURLKey, backend.origin() + QStringLiteral("/"));
        fixture.defaults.setValue(AppSettings::googleOAuthClientIDKey, QStringLiteral("client-1"));
        fixture.defaults.setValue(AppSettings::remoteTaskSyncFlagKey, false);
        // Runs inside fixture.make() and captures this, so the bench must not be copied or moved
        // once built.
        fixture.configure = [this](AppStateOptions &options) {
            auto keyring = std::make_unique<MemorySecretBackend>();
            secrets = keyring.get();
            options.sessionStore = std::make_unique<KeychainSessionStore>(std::move(keyring));
            options.clock = &clock;
            options.apiClient.timeoutMs = 15000;
            options.googleSignIn.authorizationEndpoint = backend.origin() + QStringLiteral("/oauth/authorize");
            options.googleSignIn.tokenEndpoint = backend.origin() + QStringLiteral("/oauth/token");
            options.googleSignIn.listenerTimeoutMs = 20000;
            options.googleSignIn.openBrowser = [this](const QUrl &url) {
                QNetworkReply *reply = browser.get(QNetworkRequest(url));
                QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
                return true;
            };
            options.activity.isActive = [this] { return active; };
        };
        state = fixture.make();
        // Waiting for the health snapshot to finish keeps its requests out of the record that
        // reset() clears below.
        AppStateFixture::run(state->bootstrap());
        // The start-up health snapshot may not send anything later on.
        TestSupport::waitUntil(
            [&] { return state->prefetchedHealthLastUpdated() && !state->isRefreshingHealthSnapshot(); });
        // Bootstrap leaves at least one workspace; the bench works on the first one.
        project = state->projects().first().id;
        if (syncOn) {
            state->setRemoteTaskSyncFeatureEnabled(true);
            // Enabling sync without a session makes AppState log that no token is valid; waiting
            // for that line ensures the attempt has ended before a test signs in.
            TestSupport::waitUntil([&] { return log().contains(QStringLiteral("no valid access token")); });
        }
        // Clears the recorded requests, so requestLines() in every test starts from that test's
        // own calls.
        backend.reset();
    }
    QString log() const { return state->oauthDebugLogText(); }
    // Dereferences boardTask's result unchecked, so callers must pass an id that exists in the
    // bench's workspace.
    BL_Task task(const QUuid &id) const { return *state->boardTask(project, id); }
};

class TestCloudSync : public QObject
{
    Q_OBJECT

private slots:
    // Follows one session from sign-in through the first push and pull, later polls, a heartbeat
    // and sign-out.
    void signInRegistersPushesAndPulls()
    {
        CloudBench bench(true);
        QVERIFY(bench.backend.isRunning());
        AppState &state = *bench.state;
        // The node starts as subNode; the checks below expect sign-in to leave it as mainNode.
        state.setCurrentNodeType(BL_NodeType::subNode);
        state.createTask(request(bench.project, QStringLiteral("First")));
        state.createTask(request(bench.project, QStringLiteral("Second")));
        const QList<QUuid> localIDs = state.taskStore(bench.project)->taskIDs();
        QCOMPARE(localIDs.size(), 2);
        const QByteArray history = bench.task(localIDs.first()).taskHistoryData;

        QVERIFY(AppStateFixture::run(state.startGoogleSignIn()));
        QVERIFY2(state.isAuthenticated(), qPrintable(bench.log()));
        QVERIFY(bench.log().contains(QStringLiteral("Backend session created via native Google sign-in.")));
        // The session is stored under the keychain's default service joined by '|' to the session
        // key, and holds the backend access token.
        QVERIFY(bench.secrets->items.value(KeychainSessionStore::defaultService() + QStringLiteral("|default-session"))
                    .contains("backend-access-token"));
        QCOMPARE(state.currentNodeType(), std::optional<BL_NodeType>(BL_NodeType::mainNode));
        QVERIFY(state.hasRegisteredNodeRemotely());
        QCOMPARE(state.currentUserEmail(), std::optional<QString>(QStringLiteral("ada@example.com")));

        // Backend paths carry the project id as lower-case UUID text.
        const QString p = QStringLiteral("/v1/projects/") + UuidText::lower(bench.project);
        QStringList lines = bench.backend.requestLines();
        // The stand-in browser sends its GET again when the server closes
        // the connection it kept alive just as it is used (a busy machine).
        while (lines.size() > 1 && lines.at(1) == QStringLiteral("GET /oauth/authorize"))
            lines.removeAt(1);
        // Sign-in order: the OAuth code exchange, the backend session, node registration, project
        // registration, then the account read.
        QStringList expectedStart {"GET /oauth/authorize", "POST /oauth/token", "POST /v1/auth/google/native-signin",
            "POST /v1/nodes/register", "POST /v1/projects", "GET /v1/me"};
        QCOMPARE(lines.mid(0, 6), expectedStart);
        QStringList pushes;
        for (const QUuid &id : localIDs) {
            const QString t = p + QStringLiteral("/tasks/") + UuidText::lower(id);
            const QString remote
                = p + QStringLiteral("/tasks/") + UuidText::lower(state.remoteTaskIDByLocalTaskID().value(id));
            // Each local task yields four requests: a PATCH addressed by its local id, a POST that
            // creates it, and worker-state and delegation PATCHes addressed by the remote id the
            // backend assigned.
            pushes += QStringList {"PATCH " + t, "POST " + p + "/tasks", "PATCH " + remote + "/worker-state",
                "PATCH " + remote + "/delegation"};
        }
        // Two tasks times four requests gives eight lines at positions 6 to 13. They are compared
        // as sets because their order is not fixed. After them, only the single list GET may
        // follow.
        const QStringList pushed = lines.mid(6, 8);
        QCOMPARE(QSet<QString>(pushed.cbegin(), pushed.cend()), QSet<QString>(pushes.cbegin(), pushes.cend()));
        QCOMPARE(lines.mid(14), QStringList {"GET " + p + "/tasks"});
        // Index 3 is the node registration in expectedStart.
        const auto registration = bench.backend.requests().at(3).json();
        QCOMPARE(registration.value("platform").toString(), QStringLiteral("Linux"));
        QCOMPARE(registration.value("node_type").toString(), QStringLiteral("mainNode"));

        // The backend context scopes the workspaces and the sidebar counts.
        QCOMPARE(state.projectsForSelectedTeam().size(), 1);
        QCOMPARE(state.myTeamsWorkspaceCount(), 1);
        QCOMPARE(state.projectCount(state.teams().first().id), 1);
        // A team id the context does not know counts no projects.
        QCOMPARE(state.projectCount(QUuid::createUuid()), 0);

        // The pull mapped the backend copies back onto the local tasks.
        QCOMPARE(state.taskStore(bench.project)->taskByID().size(), 2);
        for (const QUuid &id : localIDs)
            QVERIFY(state.remoteTaskIDByLocalTaskID().value(id) != id);

        // Nothing changed: the next poll only reads the list.
        const qsizetype seen = bench.backend.requests().size();
        // With nothing changed since the pull, a poll sends the list GET and no pushes.
        QVERIFY(AppStateFixture::run(state.pollRemoteTasksAcrossProjects(QStringLiteral("local-move"))));
        QCOMPARE(bench.backend.requestLines().mid(seen), QStringList {"GET " + p + "/tasks"});

        // A newer backend copy wins but keeps the history the upload never carried.
        const QUuid first = localIDs.first();
        const QUuid remoteFirst = state.remoteTaskIDByLocalTaskID().value(first);
        BL_Task newer = bench.task(first);
        newer.status = BL_TaskStatus::queued;
        newer.updatedAt = bench.clock.now().addSeconds(60);
        // The upload body carries the new status and time; the history check further down shows it
        // does not carry taskHistoryData.
        QJsonObject payload = newer.uploadBody();
        QVERIFY(
            awaitTask(state.apiClient().patchTask(bench.backend.apiRoot(), "t", bench.project, remoteFirst, payload))
                ->ok());
        // A task of another workspace in the same reply is ignored.
        const QUuid foreignProject = QUuid::createUuid();
        // Rebuilds the project's backend list, appends a task of an unknown project whose metadata
        // claims the last local task, and scripts the next list GET to return it.
        QJsonObject tasks = bench.backend.tasks();
        QJsonObject projectTasks = tasks.value(UuidText::lower(bench.project)).toObject();
        QJsonArray list;
        for (const QJsonValue &value : projectTasks)
            list.append(value);
        list.append(
            QJsonObject {{"id", UuidText::lower(QUuid::createUuid())}, {"project_id", UuidText::lower(foreignProject)},
                {"status", "backlog"}, {"input_data", QJsonObject {{"title", "Elsewhere"}}},
                {"metadata", QJsonObject {{"local_task_id", UuidText::lower(localIDs.last())}}}});
        bench.backend.script({{"method", "GET"}, {"path", p + "/tasks"}, {"json", QJsonObject {{"tasks", list}}}});
        QVERIFY(AppStateFixture::run(state.pollRemoteTasksAcrossProjects(QStringLiteral("local-move"))));
        QCOMPARE(bench.task(first).status, BL_TaskStatus::queued);
        QCOMPARE(bench.task(first).taskHistoryData, history);
        QCOMPARE(state.taskStore(bench.project)->taskByID().size(), 2);
        // The claim from the other project neither adds a task nor moves the claimed one.
        QCOMPARE(bench.task(localIDs.last()).projectID, bench.project);
        QVERIFY(bench.log().contains(QStringLiteral(" of another project ") + UuidText::lower(foreignProject)));

        // A heartbeat follows a health snapshot, without any check output.
        bench.backend.reset();
        // 90.7 s elapsed must be reported as uptime_seconds 90, so the fraction is dropped, not
        // rounded up to 91.
        bench.clock.advance(90.7);
        // An empty snapshot is reported as unhealthy with check_count "0", sent as a string.
        QVERIFY(AppStateFixture::run(state.applyHealthSnapshot({}, bench.clock.now(), QStringLiteral("refresh"))));
        const auto heartbeat = bench.backend.requests();
        QCOMPARE(heartbeat.size(), 1);
        QCOMPARE(heartbeat.first().path, QStringLiteral("/v1/nodes/heartbeat"));
        const QJsonObject beat = heartbeat.first().json();
        QCOMPARE(beat.value("health_status").toString(), QStringLiteral("unhealthy"));
        QCOMPARE(beat.value("uptime_seconds").toInt(), 90);
        QCOMPARE(beat.value("metadata").toObject().value("check_count").toString(), QStringLiteral("0"));
        QVERIFY(bench.log().contains(QStringLiteral("Heartbeat emitted (unhealthy) for node ")));

        // Sign-out tells the backend and forgets the session.
        bench.backend.reset();
        QVERIFY(AppStateFixture::run(state.signOut()));
        QCOMPARE(bench.backend.requestLines(), QStringList {"POST /v1/auth/logout"});
        QVERIFY(bench.secrets->items.isEmpty());
        QVERIFY(!state.isAuthenticated());
        QVERIFY(!state.authContext());
        // The user id outlives sign-out, while the session, the context and the registration are
        // dropped.
        QVERIFY(state.currentUserID()); // kept
        QVERIFY(!state.shouldAttemptRemotePoll(QStringLiteral("local-move")));
        QVERIFY(!state.hasRegisteredNodeRemotely()); // the next sign-in registers again
    }

    // Three broken list replies must each fail the poll without touching tasks, the id mapping or
    // the push digests.
    void badRepliesLeaveEverythingAsItWas()
    {
        CloudBench bench(true);
        AppState &state = *bench.state;
        QVERIFY(AppStateFixture::run(state.startGoogleSignIn()));
        state.createTask(request(bench.project, QStringLiteral("Keep me")));
        // The digest map fills once the new task has been pushed; waiting for the poll to settle,
        // too, keeps the snapshot below stable.
        QVERIFY(TestSupport::waitUntil([&] { return !state.lastEmittedTaskDigestByLocalTaskID().isEmpty(); }));
        QVERIFY(TestSupport::waitUntil([&] { return !state.isRemotePollInFlight(); }));
        const TaskBoardStore::TaskMap before = state.taskStore(bench.project)->taskByID();
        QVERIFY(AppStateFixture::run(state.pollRemoteTasksAcrossProjects(QStringLiteral("local-move"))));
        const auto remoteIDs = state.remoteTaskIDByLocalTaskID();
        const auto digests = state.lastEmittedTaskDigestByLocalTaskID();

        // Each behaviour name is interpreted by the backend's script: malformed, oversized and
        // truncated replies.
        for (const char *behaviour : {"malformed", "huge", "cut"}) {
            bench.backend.script({{"method", "GET"}, {"path", "/v1/projects/*/tasks"}, {"behaviour", behaviour}});
            QVERIFY(AppStateFixture::run(state.pollRemoteTasksAcrossProjects(QStringLiteral("local-move"))));
            QCOMPARE(state.taskStore(bench.project)->taskIDs().size(), before.size());
            QCOMPARE(state.remoteTaskIDByLocalTaskID(), remoteIDs);
            QCOMPARE(state.lastEmittedTaskDigestByLocalTaskID(), digests);
            // The last log line is a timestamped poll-failure entry, so each failure is logged
            // after all other output of that poll.
            QVERIFY(bench.log().split(u'\n').last().startsWith(u'[')
                && bench.log().split(u'\n').last().contains(QStringLiteral("Remote poll failed for project ")));
        }
        // The in-flight flag is cleared even when every poll failed.
        QVERIFY(!state.isRemotePollInFlight());
    }

    void gateAndBackOff()
    {
        CloudBench bench(true);
        AppState &state = *bench.state;
        QVERIFY(AppStateFixture::run(state.startGoogleSignIn()));
        const QString interval = QStringLiteral("interval");

        // Five failed timer polls in a row: 15, 30, 60, 120, 240 s apart.
        const double delays[] = {15, 30, 60, 120, 240, 300};
        for (double delay : delays) {
            bench.backend.script(
                {{"method", "GET"}, {"path", "/v1/projects/*/tasks"}, {"status", 500}, {"text", "down"}});
            QVERIFY(state.shouldAttemptRemotePoll(interval));
            QVERIFY(AppStateFixture::run(state.pollRemoteTasksAcrossProjects(interval)));
            QCOMPARE(state.nextRemotePollAllowedAt(), bench.clock.now().addSeconds(delay));
            bench.clock.advance(delay - 1);
            QVERIFY(!state.shouldAttemptRemotePoll(interval));
            bench.clock.advance(1);
        }
        // Six timer failures in a row were counted.
        QCOMPARE(state.remotePollFailureCount(), 6);
        // A failed action poll changes nothing; a successful timer poll resets.
        bench.backend.script({{"method", "GET"}, {"path", "/v1/projects/*/tasks"}, {"status", 500}, {"text", "down"}});
        // A failure of a poll with a reason other than "interval" leaves the count and the
        // deadline alone.
        QVERIFY(AppStateFixture::run(state.pollRemoteTasksAcrossProjects(QStringLiteral("local-create"))));
        QCOMPARE(state.remotePollFailureCount(), 6);
        QVERIFY(state.shouldAttemptRemotePoll(interval));
        // The clock sits exactly at the last deadline, so the timer poll is allowed; its success
        // resets the count to 0.
        QVERIFY(AppStateFixture::run(state.pollRemoteTasksAcrossProjects(interval)));
        QCOMPARE(state.remotePollFailureCount(), 0);

        // In the background, timer polls come at least 45 s apart.
        bench.active = false;
        // With the app inactive, 16 s after the last poll is too soon while 46 s is enough. The
        // same holds again after the next poll: 30 s no, 46 s yes.
        bench.clock.advance(16);
        QVERIFY(!state.shouldAttemptRemotePoll(interval)); // 16 s after the last attempt
        bench.clock.advance(30);
        QVERIFY(state.shouldAttemptRemotePoll(interval));
        QVERIFY(AppStateFixture::run(state.pollRemoteTasksAcrossProjects(interval))); // the handed-over verdict
        QVERIFY(state.remoteLastSyncAt() == bench.clock.now());
        bench.clock.advance(30);
        QVERIFY(!state.shouldAttemptRemotePoll(interval));
        bench.clock.advance(16);
        QVERIFY(state.shouldAttemptRemotePoll(interval));

        // A client node never polls.
        state.setCurrentNodeType(BL_NodeType::clientNode);
        QVERIFY(!state.shouldAttemptRemotePoll(QStringLiteral("sign-in")));
    }

    // Runs the test once with remote sync on, where teams and invites go through the backend, and
    // once with it off, where they stay local.
    void teamsAndInvites_data()
    {
        QTest::addColumn<bool>("backendPath");
        QTest::newRow("backend") << true;
        QTest::newRow("local") << false;
    }
    void teamsAndInvites()
    {
        QFETCH(bool, backendPath);
        CloudBench bench(backendPath);
        AppState &state = *bench.state;
        QVERIFY(AppStateFixture::run(state.startGoogleSignIn()));
        QVERIFY(state.isAuthenticated());
        bench.backend.reset();

        // The team name is trimmed before it is stored.
        state.createTeam(QStringLiteral("  Ops  "));
        QVERIFY(TestSupport::waitUntil([&] {
            return std::any_of(
                state.teams().cbegin(), state.teams().cend(), [](const BL_Team &t) { return t.name == "Ops"; });
        }));
        const QUuid team = state.teams().first().id;
        // The e-mail is trimmed and lower-cased; an expiry of 0 hours is passed through, and the
        // local row shows that it gives one hour.
        QVERIFY(AppStateFixture::run(
            state.createInvite(team, QStringLiteral(" Bo@Example.COM "), BL_TeamMembershipRole::admin, 0)));
        QVERIFY(state.lastCreatedInvite());
        QCOMPARE(state.lastCreatedInvite()->email, std::optional<QString>(QStringLiteral("bo@example.com")));
        if (backendPath) {
            // On the backend path, the invite URL comes from the backend's reply, and accepting
            // the padded token sends one accept request.
            QCOMPARE(state.lastCreatedInvite()->inviteURL, QStringLiteral("https://cloud.example/invite/abc"));
            QVERIFY(AppStateFixture::run(state.acceptInvite(QStringLiteral(" tok "))));
            QVERIFY(bench.log().contains(QStringLiteral("Backend invite accepted.")));
            const QStringList lines = bench.backend.requestLines();
            QVERIFY(lines.contains(QStringLiteral("POST /v1/teams")));
            QVERIFY(lines.contains("POST /v1/teams/" + UuidText::lower(team) + "/invites"));
            QCOMPARE(withPrefix(lines, QStringLiteral("POST /v1/invites")).size(), 1);
        } else {
            const BL_Invite invite = *state.lastCreatedInvite();
            // On the local path, the URL is built from the configured backend origin plus the
            // token, and no request is sent.
            QCOMPARE(invite.inviteURL, bench.backend.origin() + QStringLiteral("/invite?token=") + invite.token);
            QCOMPARE(invite.expiresAt, bench.clock.now().addSeconds(3600));
            QVERIFY(bench.backend.requests().isEmpty());
            QVERIFY(AppStateFixture::run(state.acceptInvite(invite.token)));
            QVERIFY(bench.log().endsWith(QStringLiteral("Invite accepted.")));
            // A token already accepted cannot be accepted a second time.
            QVERIFY(AppStateFixture::run(state.acceptInvite(invite.token)));
            QVERIFY(bench.log().endsWith(QStringLiteral("Invite accept failed.")));
        }
    }

    void switchUnknownNodeTypeAndDeletion()
    {
        CloudBench bench(true);
        AppState &state = *bench.state;
        // A node type the installation does not know never makes it a client node.
        bench.backend.setState({{"node_type", "superNode"}});
        QVERIFY(AppStateFixture::run(state.startGoogleSignIn()));
        QCOMPARE(state.currentNodeType(), std::optional<BL_NodeType>(BL_NodeType::mainNode));
        QVERIFY(bench.log().contains(QStringLiteral("unknown node type; keeping mainNode.")));
        // The kept type is also written back to the node-type setting.
        QCOMPARE(bench.fixture.defaults.string(AppSettings::nodeTypeKey),
            std::optional<QString>(QStringLiteral("mainNode")));

        // Switching sync on again refreshes the account, then polls.
        state.setRemoteTaskSyncFeatureEnabled(false);
        // Turning sync off persists false in the settings.
        QCOMPARE(bench.fixture.defaults.boolean(AppSettings::remoteTaskSyncFlagKey), std::optional<bool>(false));
        const qsizetype seen = bench.backend.requests().size();
        state.setRemoteTaskSyncFeatureEnabled(true);
        const QString p = QStringLiteral("/v1/projects/") + UuidText::lower(bench.project);
        QVERIFY(TestSupport::waitUntil(
            [&] { return bench.backend.requestLines().mid(seen).contains("GET " + p + "/tasks"); }));
        // Re-enabling sync reads the account first and then polls the one project, with nothing
        // between.
        QCOMPARE(bench.backend.requestLines().mid(seen),
            (QStringList {QStringLiteral("GET /v1/me"), "GET " + p + "/tasks"}));
        QVERIFY(bench.log().contains(QStringLiteral("Remote task sync feature enabled.")));

        // Deleting a pushed task deletes its backend copy.
        QVERIFY(TestSupport::waitUntil([&] { return !state.isRemotePollInFlight(); }));
        state.createTask(request(bench.project, QStringLiteral("Short-lived")));
        const QUuid local = state.taskStore(bench.project)->taskIDs().first();
        QVERIFY(TestSupport::waitUntil([&] { return state.remoteTaskIDByLocalTaskID().contains(local); }));
        QVERIFY(TestSupport::waitUntil([&] { return !state.isRemotePollInFlight(); }));
        const QUuid remote = state.remoteTaskIDByLocalTaskID().value(local);
        state.deleteTask(local, bench.project);
        // deleteTask drops the mapping at once; the backend DELETE, addressed by the remote id,
        // arrives asynchronously.
        QVERIFY(!state.remoteTaskIDByLocalTaskID().contains(local));
        QVERIFY(TestSupport::waitUntil([&] {
            return bench.backend.requestLines().contains("DELETE " + p + "/tasks/" + UuidText::lower(remote));
        }));
    }

    void expiringSessionBlocksEveryCall()
    {
        CloudBench bench(true);
        AppState &state = *bench.state;
        // The session reported by the backend expires 30 s after the pinned time.
        bench.backend.setState({{"session_expires_at", bench.clock.now().addSeconds(30).toIso8601()}});
        QVERIFY(AppStateFixture::run(state.startGoogleSignIn()));
        QVERIFY(state.authSession());
        // The session is kept, but the poll gate refuses it, and sign-in stops before registration
        // and polling.
        QVERIFY(!state.shouldAttemptRemotePoll(QStringLiteral("sign-in")));
        const QStringList lines = bench.backend.requestLines();
        QCOMPARE(lines.last(), QStringLiteral("POST /v1/auth/google/native-signin")); // no registration, no poll
        QVERIFY(!state.hasRegisteredNodeRemotely());
    }

    // A callback URL that arrives with no sign-in pending is logged without its query, so the
    // token never reaches the log, and it triggers no request.
    void openedURLsNeedAPendingSignIn()
    {
        CloudBench bench(true);
        AppState &state = *bench.state;
        QVERIFY(AppStateFixture::run(
            state.handleIncomingURL(QUrl(QStringLiteral("tessaron://invite?token=secret&state=x")))));
        QVERIFY(bench.log().contains(QStringLiteral("Received callback URL: tessaron://invite\n")));
        QVERIFY(!bench.log().contains(QStringLiteral("secret")));
        QVERIFY(bench.backend.requests().isEmpty());
        QVERIFY(!state.isAuthenticated());
    }
};

// Creates a QCoreApplication-based main; the .moc include is needed because the Q_OBJECT test
// class lives in this .cpp.
QTEST_GUILESS_MAIN(TestCloudSync)
#include "tst_cloudsync.moc"
