/*
 * Tests CloudSync against a local fake HTTP backend: the poll gate, backoff after failed timer
 * polls, failure logging, dropping a poll while one is in flight, teardown mid-request, pairing
 * local and remote task IDs on push and pull, node registration, and the follow-ups of account
 * events. FakeState answers the sync's account questions from plain members that each test flips.
 * SyncBench builds a CloudSync from the backend, a pinned clock, an API client and one workspace,
 * and records every remoteTasksImported signal. Tests drive the coroutines to their end with
 * finish or awaitTask, then check the backend's request lines and the state's log.
 */
#include "../cloud/FakeCloudBackend.h"
#include "StateDoubles.h"
#include "core/board/TaskBoardStore.h"
#include "core/common/Json.h"
#include "core/common/UuidText.h"
#include "core/state/CloudSync.h"
#include "core/state/RemoteSyncSwitch.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

namespace {

// Hands the task to TestSupport::awaitDone and returns its verdict, and every caller wraps it in
// QVERIFY. The 20000 ms default leaves room for the one-second scripted stalls. The in-flight test
// passes 500 ms to show that a dropped poll returns at once.
bool finish(QCoro::Task<> task, int timeoutMs = 20000)
{
    return TestSupport::awaitDone(std::move(task), timeoutMs);
}

// What the sync sees of the rest of the state, held in plain members: the
// account and the shared stand-ins.
struct FakeState final : AccountAccess
{
    // The reference members below point into this object, so tests can write bench.state.role or
    // bench.state.persisted without going through doubles.
    StateDoubles doubles;
    ClientNodeSwitch &clientNode = doubles.clientNode;
    NodeRole &role = doubles.role;
    // The gate test clears this to show that polls are refused without a usable session.
    bool usableSession = true;
    // Empty until SyncBench points it at the backend's apiRoot. Resetting it is the "address" case
    // of the gate test.
    std::optional<QString> baseURL;
    std::optional<QString> token = QStringLiteral("backend-access-token");
    // Starts empty and is written only by applyRemoteAuthContext; authContext returns it by
    // reference.
    std::optional<BL_AuthContext> context;
    std::optional<QString> email = QStringLiteral("ada@example.com");
    // One empty optional serves both currentUserID and selectedTeamID, because both hand out a
    // reference that must outlive the call.
    std::optional<QUuid> noID;
    // Every appendLog line, in order. linesStartingWith filters it for the assertions.
    QStringList log;
    QList<BL_Task> &persisted = doubles.persisted;
    // Counts refreshAuthContextFromBackend calls. The switch test expects exactly one after
    // switching on and none more after switching off.
    int refreshes = 0;
    // Read through ApplicationActivity::isActive on every gate check, so flipping it takes effect
    // on the next check.
    bool active = true;

    // Turns the remote sync switch on so a default bench passes the gate. The gate test's "switch"
    // row turns it off again through the sync.
    FakeState() { doubles.remoteSync.setEnabled(true); }

    void appendLog(const QString &line) override { log.append(line); }
    bool hasUsableCloudSession() const override { return usableSession; }
    std::optional<QString> resolvedBackendAPIBaseURL() const override { return baseURL; }
    std::optional<QString> accessToken() const override { return token; }
    const std::optional<BL_AuthContext> &authContext() const override { return context; }
    void applyRemoteAuthContext(const BL_AuthContext &c) override { context = c; }
    // Only counts the call and does no network work.
    QCoro::Task<> refreshAuthContextFromBackend() override
    {
        ++refreshes;
        co_return;
    }
    const std::optional<QString> &currentUserEmail() const override { return email; }
    const std::optional<QUuid> &currentUserID() const override { return noID; }
    const std::optional<QUuid> &selectedTeamID() const override { return noID; }
    // Reads the workspace list from doubles.workspaces, which SyncBench fills with the single
    // "Alpha" workspace.
    QList<BL_Workspace> projectsForSelectedTeam() const override { return doubles.workspaces.projects(); }
    void ensureDefaultTeamAssignments() override { }
    void setTeamsAndUsersFromStore(bool) override { }
    // Keeps log order and matches on the prefix only, so tests check the kind and number of
    // messages without depending on the server's error text.
    QStringList linesStartingWith(const QString &prefix) const
    {
        QStringList kept;
        for (const QString &line : log)
            if (line.startsWith(prefix))
                kept.append(line);
        return kept;
    }
};

// Builds a task with a fresh random ID, a title in inputData, an empty metadata object, empty
// history and conversation arrays, and all three timestamps set to at. The remap test later
// overwrites metadata to carry local_task_id.
BL_Task localTask(const QUuid &projectID, const QString &title, TimePoint at)
{
    BL_Task task;
    // A new UUID on each call, so two tasks with the same title or project stay distinct.
    task.blID = QUuid::createUuid();
    task.projectID = projectID;
    task.inputData = Json::write(QJsonObject {{QStringLiteral("title"), title}});
    task.metadata = "{}";
    task.taskHistoryData = "[]";
    task.taskConversationData = "[]";
    task.createdAt = at;
    task.updatedAt = at;
    task.taskLastActivityDate = at;
    return task;
}

} // namespace

// The cloud sync alone against the stand-in backend: fake hooks for the rest
// of the state, a pinned clock and one workspace with a board.
struct SyncBench
{
    // Members are built in declaration order and destroyed in reverse. The backend, clock and
    // state therefore exist before the client and sync that use them, and outlive them.
    FakeCloudBackend backend;
    // Time moves only through advance, which lets the backoff test compare exact timestamps.
    TestSupport::PinnedClock clock {TimePoint::fromUnixSeconds(1767607200.5)};
    FakeState state;
    TessaronAPIClient client {nullptr, TessaronAPIClient::Options {}, clock};
    // Held by pointer so the teardown test can destroy the sync with reset while a request is
    // pending.
    std::unique_ptr<CloudSync> sync;
    // Random per bench. tasksPath and the expected log prefixes derive from it.
    QUuid project = QUuid::createUuid();
    // The workspaces whose runs delegation was asked to square with a pull.
    QList<QUuid> reconciled;

    SyncBench()
    {
        // The backend address must be set before the sync is built so that polls reach this
        // backend.
        state.baseURL = backend.apiRoot();
        // One workspace with an empty board. Pulled tasks land in this board.
        state.doubles.workspaces.setProjects({BL_Workspace {
            project, std::nullopt, QStringLiteral("Alpha"), QStringLiteral("/tmp/alpha"), clock.now(), clock.now()}});
        state.doubles.workspaces.insertTaskStore(project, std::make_shared<TaskBoardStore>(QList<BL_Task> {}, clock));
        // isActive captures this and reads state.active on each call instead of copying the value
        // once.
        ApplicationActivity activity;
        activity.isActive = [this] { return state.active; };
        StateDoubles &d = state.doubles;
        sync = std::make_unique<CloudSync>(
            client, clock, activity, CloudSync::Shared {d.workspaces, d.role, d, d.remoteSync, d.settings}, state);
        // Appends the workspace ID on each import. The push test expects exactly one entry after
        // its first poll.
        QObject::connect(
            sync.get(), &CloudSync::remoteTasksImported, [this](const QUuid &id) { reconciled.append(id); });
    }
    // Dereferences the store without a check; valid only for bench.project, which the constructor
    // inserted.
    TaskBoardStore &board() { return *state.doubles.workspaces.taskStore(project); }
    // The backend's request log as "METHOD path" strings, e.g. "GET /v1/me" or "POST
    // /v1/nodes/register".
    QStringList lines() const { return backend.requestLines(); }
    // For example "/v1/projects/<lowercase id>/tasks", the exact path that tests wait for in the
    // request lines.
    QString tasksPath() const { return QStringLiteral("/v1/projects/") + UuidText::lower(project) + "/tasks"; }
    // Scripts status 500 with body "down" for the task listing of any project, times requests in a
    // row. With the default of one, the next listing succeeds again.
    void failTaskListing(int times = 1) const
    {
        backend.script(
            {{"method", "GET"}, {"path", "/v1/projects/*/tasks"}, {"status", 500}, {"text", "down"}, {"times", times}});
    }
};

// Each slot builds its own SyncBench, so no state carries over between tests or data rows.
class TestCloudSyncConcern : public QObject
{
    Q_OBJECT

private slots:
    // Each row removes exactly one precondition of a poll.
    void gateRefusesWithoutWhatAPollNeeds_data()
    {
        QTest::addColumn<QString>("missing");
        QTest::newRow("switch off") << "switch";
        QTest::newRow("client node") << "client";
        QTest::newRow("no usable session") << "session";
        QTest::newRow("no backend address") << "address";
    }
    void gateRefusesWithoutWhatAPollNeeds()
    {
        QFETCH(QString, missing);
        SyncBench bench;
        QVERIFY(bench.backend.isRunning());
        // The baseline passes first, so the refusal checked below comes from the one removed
        // condition.
        QVERIFY(bench.sync->shouldAttemptRemotePoll(QStringLiteral("local-move")));
        if (missing == "switch")
            bench.sync->setRemoteTaskSyncFeatureEnabled(false);
        else if (missing == "client")
            bench.state.clientNode = true;
        else if (missing == "session")
            bench.state.usableSession = false;
        else
            bench.state.baseURL.reset();
        QVERIFY(!bench.sync->shouldAttemptRemotePoll(QStringLiteral("local-move")));
        // The interval reason is refused too, so no poll reason gets past a missing precondition.
        QVERIFY(!bench.sync->shouldAttemptRemotePoll(QStringLiteral("interval")));
        // Polling directly, without asking the gate, still ends with no request sent and no sync
        // time stamped, so the poll applies the same checks itself.
        QVERIFY(finish(bench.sync->pollRemoteTasksAcrossProjects(QStringLiteral("local-move"))));
        QVERIFY(bench.lines().isEmpty());
        QVERIFY(!bench.sync->remoteLastSyncAt());
    }

    void failedIntervalPollsBackOffAndASuccessResets()
    {
        SyncBench bench;
        const QString interval = QStringLiteral("interval");
        // 15, 30, 60, 120, 240, then 300 s at most; the count stops at 8.
        const QList<double> delays {15, 30, 60, 120, 240, 300, 300, 300, 300};
        // Each round fails one listing. The third round, for example, leaves a failure count of 3
        // and the next interval poll allowed at now + 60 s. The ninth leaves the count at 8 and
        // the delay at 300 s.
        for (int i = 0; i < delays.size(); ++i) {
            bench.failTaskListing();
            QVERIFY(bench.sync->shouldAttemptRemotePoll(interval));
            QVERIFY(finish(bench.sync->pollRemoteTasksAcrossProjects(interval)));
            QCOMPARE(bench.sync->remotePollFailureCount(), std::min(i + 1, 8));
            // The pinned clock does not move during the poll, so now is the moment the poll ended.
            QCOMPARE(bench.sync->nextRemotePollAllowedAt(), bench.clock.now().addSeconds(delays[i]));
            QVERIFY(!bench.sync->isRemotePollInFlight());
            // One second short of the gate: interval polls are still refused while other reasons
            // pass.
            bench.clock.advance(delays[i] - 1);
            QVERIFY(!bench.sync->shouldAttemptRemotePoll(interval));
            QVERIFY(bench.sync->shouldAttemptRemotePoll(QStringLiteral("sign-in"))); // only timer polls wait
            // Brings the clock exactly to nextRemotePollAllowedAt. The next round's check passes
            // at that instant, so the gate opens when the clock reaches the time, not after it.
            bench.clock.advance(1);
        }
        QVERIFY(bench.sync->shouldAttemptRemotePoll(interval));
        // After nine failures, one successful interval poll clears the count and still spaces the
        // next interval poll 15 s out.
        QVERIFY(finish(bench.sync->pollRemoteTasksAcrossProjects(interval)));
        QCOMPARE(bench.sync->remotePollFailureCount(), 0);
        QCOMPARE(bench.sync->nextRemotePollAllowedAt(), bench.clock.now().addSeconds(15));

        // A poll for any other reason neither counts nor moves the gate.
        bench.failTaskListing();
        // Captured before a failing local-create poll to show that only interval polls move the
        // gate.
        const TimePoint next = bench.sync->nextRemotePollAllowedAt();
        QVERIFY(finish(bench.sync->pollRemoteTasksAcrossProjects(QStringLiteral("local-create"))));
        QCOMPARE(bench.sync->remotePollFailureCount(), 0);
        QCOMPARE(bench.sync->nextRemotePollAllowedAt(), next);
    }

    void backgroundTimerPollsAreSpacedApart()
    {
        SyncBench bench;
        const QString interval = QStringLiteral("interval");
        // With the app inactive, interval polls wait longer than the 15 s that follow a success:
        // refused 44 s after the poll, allowed again 89 s after it.
        bench.state.active = false;
        QVERIFY(bench.sync->shouldAttemptRemotePoll(interval));
        QVERIFY(finish(bench.sync->pollRemoteTasksAcrossProjects(interval)));
        bench.clock.advance(44);
        QVERIFY(!bench.sync->shouldAttemptRemotePoll(interval));
        bench.state.active = true;
        // Becoming active lifts the background spacing at once, with no clock change.
        QVERIFY(bench.sync->shouldAttemptRemotePoll(interval));
        bench.state.active = false;
        bench.clock.advance(45);
        QVERIFY(bench.sync->shouldAttemptRemotePoll(interval));
    }

    void aFailedListingIsCountedAndReported()
    {
        SyncBench bench;
        bench.failTaskListing();
        const QString interval = QStringLiteral("interval");
        QVERIFY(bench.sync->shouldAttemptRemotePoll(interval));
        QVERIFY(finish(bench.sync->pollRemoteTasksAcrossProjects(interval)));
        // Exactly one line names the project in lowercase and carries the backend's 500. A second
        // line would mean the failure was logged twice.
        const QStringList failed = bench.state.linesStartingWith(
            QStringLiteral("Remote poll failed for project ") + UuidText::lower(bench.project) + QStringLiteral(": "));
        QCOMPARE(failed.size(), 1);
        QVERIFY2(failed.first().contains("500"), qPrintable(failed.first()));
        QCOMPARE(bench.sync->remotePollFailureCount(), 1);
        // The poll still ended: it is stamped and no longer in flight.
        QCOMPARE(bench.sync->remoteLastSyncAt(), std::optional<TimePoint>(bench.clock.now()));
        QVERIFY(!bench.sync->isRemotePollInFlight());
        // Nothing from the failed listing reaches persistence.
        QVERIFY(bench.state.persisted.isEmpty());
    }

    void aFailedAccountFetchSkipsThePoll()
    {
        SyncBench bench;
        // A 503 on the account fetch stops the poll before any listing. It counts as a failure but
        // stamps no sync time.
        bench.backend.script({{"method", "GET"}, {"path", "/v1/me"}, {"status", 503}, {"text", "busy"}});
        const QString interval = QStringLiteral("interval");
        QVERIFY(bench.sync->shouldAttemptRemotePoll(interval));
        QVERIFY(finish(bench.sync->pollRemoteTasksAcrossProjects(interval)));
        QCOMPARE(bench.lines(), QStringList {"GET /v1/me"});
        QCOMPARE(
            bench.state.linesStartingWith(QStringLiteral("Remote poll skipped, auth context fetch failed: ")).size(),
            1);
        QCOMPARE(bench.sync->remotePollFailureCount(), 1);
        QVERIFY(!bench.sync->isRemotePollInFlight());
        QVERIFY(!bench.sync->remoteLastSyncAt());
    }

    void aPollWhileOneIsInFlightIsDropped()
    {
        SyncBench bench;
        // The listing reply is held back for one second so that the first poll stays in flight.
        bench.backend.script(
            {{"method", "GET"}, {"path", "/v1/projects/*/tasks"}, {"behaviour", "stall"}, {"seconds", 1}});
        bool firstDone = false;
        // A coroutine lambda that captured locals would leave them dangling once the temporary
        // lambda is destroyed. Parameters are copied into the coroutine frame, so the sync and
        // flag travel as pointer arguments instead.
        auto first = [](CloudSync *sync, bool *done) -> QCoro::Task<> {
            co_await sync->pollRemoteTasksAcrossProjects(QStringLiteral("local-move"));
            *done = true;
        }(bench.sync.get(), &firstDone);
        // Checked right after creation, so the task has already begun before anything awaits it.
        QVERIFY(bench.sync->isRemotePollInFlight());
        // Waits until the listing has reached the backend, so the first poll is really
        // mid-request.
        QVERIFY(TestSupport::waitUntil([&] { return bench.lines().contains("GET " + bench.tasksPath()); }));

        // The second request ends at once without a word to the backend.
        const QStringList before = bench.lines();
        // A 500 ms limit, well under the one-second stall, shows the second poll ends without
        // waiting for the first.
        QVERIFY(finish(bench.sync->pollRemoteTasksAcrossProjects(QStringLiteral("local-create")), 500));
        QVERIFY(!firstDone);
        // An unchanged request log shows the dropped poll sent nothing.
        QCOMPARE(bench.lines(), before);
        QVERIFY(bench.sync->isRemotePollInFlight());
        // The first poll still ends normally once the stalled reply arrives and clears the
        // in-flight flag.
        QVERIFY(TestSupport::waitUntil([&] { return firstDone; }, 20000));
        QVERIFY(!bench.sync->isRemotePollInFlight());
    }

    void goingAwayDuringAPollLeavesNothingBehind()
    {
        SyncBench bench;
        bench.backend.script(
            {{"method", "GET"}, {"path", "/v1/projects/*/tasks"}, {"behaviour", "stall"}, {"seconds", 1}});
        bool stamped = false;
        // Any change of the last sync time during the rest of the test sets this flag.
        QObject::connect(bench.sync.get(), &CloudSync::remoteLastSyncAtChanged, [&] { stamped = true; });
        // The task is kept so it can outlive the sync and be checked after the reply lands.
        auto pending = bench.sync->pollRemoteTasksAcrossProjects(QStringLiteral("local-move"));
        QVERIFY(TestSupport::waitUntil([&] { return bench.lines().contains("GET " + bench.tasksPath()); }));
        // Destroys the sync while its listing request is still stalled at the backend.
        bench.sync.reset();
        // The reply lands after the sync has gone: nothing is applied or stamped.
        QVERIFY(TestSupport::waitUntil([&] { return pending.isReady(); }, 20000));
        QVERIFY(!stamped);
        QVERIFY(bench.state.persisted.isEmpty());
    }

    void pushPairsTasksAndUploadsOnlyChanges()
    {
        SyncBench bench;
        const BL_Task first = localTask(bench.project, QStringLiteral("First"), bench.clock.now());
        const BL_Task second = localTask(bench.project, QStringLiteral("Second"), bench.clock.now());
        // Two local tasks that have no remote pair yet.
        bench.board().applySnapshot({first, second});
        QVERIFY(finish(bench.sync->pollRemoteTasksAcrossProjects(QStringLiteral("local-create"))));
        QVERIFY(bench.sync->projectIDsRegisteredRemotely().contains(bench.project));
        // Each local task gets a remote ID, the reverse map points back to it, and its recorded
        // digest equals taskDigest of the task as pushed.
        for (const BL_Task &task : {first, second}) {
            const QUuid remote = bench.sync->remoteTaskIDByLocalTaskID().value(task.blID);
            QVERIFY(!remote.isNull());
            QCOMPARE(bench.sync->localTaskIDByRemoteTaskID().value(remote), task.blID);
            QCOMPARE(bench.sync->lastEmittedTaskDigestByLocalTaskID().value(task.blID), CloudSync::taskDigest(task));
        }
        // Still two tasks after the pull, so pulled copies were matched to the local IDs instead
        // of added again.
        QCOMPARE(bench.board().taskByID().size(), 2); // the pull found the same two
        QCOMPARE(bench.reconciled, QList<QUuid> {bench.project});
        QVERIFY(bench.state.linesStartingWith(QStringLiteral("Imported 2 backend task(s) for project ")).size() == 1);

        // Once the pulled copies have settled, unchanged tasks are not sent
        // again; a changed one is.
        QVERIFY(finish(bench.sync->pollRemoteTasksAcrossProjects(QStringLiteral("local-create"))));
        const qsizetype seen = bench.lines().size();
        // Changes the status and moves updatedAt 5 s ahead, so the digest of the first task
        // differs from the one last sent.
        const BL_Task moved = *bench.board().updateTask(first.blID, [&](BL_Task &task) {
            task.status = BL_TaskStatus::queued;
            task.updatedAt = bench.clock.now().addSeconds(5);
        });
        bench.sync->forgetProjectSyncEntries(QUuid::createUuid(), {}); // another workspace: no effect
        QVERIFY(finish(bench.sync->pollRemoteTasksAcrossProjects(QStringLiteral("local-move"))));
        QStringList writes;
        // Only the requests of the local-move poll. The GET lines are dropped, leaving the writes.
        const QStringList polled = bench.lines().mid(seen);
        for (const QString &line : polled)
            if (!line.startsWith("GET "))
                writes.append(line);
        QVERIFY2(!writes.isEmpty(), qPrintable(polled.join(u',')));
        // Every write must name the first task's remote ID or go to a tasks collection, so the
        // unchanged second task is not uploaded again.
        for (const QString &line : writes)
            QVERIFY2(line.contains(UuidText::lower(bench.sync->remoteTaskIDByLocalTaskID().value(first.blID)))
                    || line.endsWith("/tasks"),
                qPrintable(line));
        // The recorded digest follows the moved version, so the same task is not resent unless it
        // changes again.
        QCOMPARE(bench.sync->lastEmittedTaskDigestByLocalTaskID().value(first.blID), CloudSync::taskDigest(moved));

        // Forgetting a task or the whole workspace drops its pairs.
        const QUuid firstRemote = bench.sync->remoteTaskIDByLocalTaskID().value(first.blID);
        // Drops the first task from both maps and the digest table while the second task's pair
        // stays.
        bench.sync->forgetTaskSyncEntries(first.blID);
        QVERIFY(!bench.sync->remoteTaskIDByLocalTaskID().contains(first.blID));
        QVERIFY(!bench.sync->localTaskIDByRemoteTaskID().contains(firstRemote));
        QVERIFY(!bench.sync->lastEmittedTaskDigestByLocalTaskID().contains(first.blID));
        QVERIFY(bench.sync->remoteTaskIDByLocalTaskID().contains(second.blID));
        // Given the workspace and the second task's ID, this clears the remaining pairs, digests
        // and the workspace's remote registration.
        bench.sync->forgetProjectSyncEntries(bench.project, {second.blID});
        QVERIFY(bench.sync->remoteTaskIDByLocalTaskID().isEmpty());
        QVERIFY(bench.sync->localTaskIDByRemoteTaskID().isEmpty());
        QVERIFY(bench.sync->lastEmittedTaskDigestByLocalTaskID().isEmpty());
        QVERIFY(bench.sync->projectIDsRegisteredRemotely().isEmpty());
    }

    void remapKeepsOtherWorkspacesTasksApart_data()
    {
        // The local_task_id that the remote task's metadata carries, and whether the remap should
        // adopt it as the local ID.
        QTest::addColumn<QString>("named");
        QTest::addColumn<bool>("takesLocalID");
        QTest::newRow("this workspace's task") << "own" << true;
        QTest::newRow("a task no board knows") << "unknown" << true;
        QTest::newRow("another workspace's task") << "other" << false;
        QTest::newRow("not an id") << "garbage" << false;
    }
    void remapKeepsOtherWorkspacesTasksApart()
    {
        QFETCH(QString, named);
        QFETCH(bool, takesLocalID);
        SyncBench bench;
        const QUuid otherProject = QUuid::createUuid();
        const BL_Task own = localTask(bench.project, QStringLiteral("Own"), bench.clock.now());
        const BL_Task foreign = localTask(otherProject, QStringLiteral("Foreign"), bench.clock.now());
        bench.board().applySnapshot({own});
        bench.state.doubles.workspaces.insertTaskStore(
            otherProject, std::make_shared<TaskBoardStore>(QList<BL_Task> {foreign}, bench.clock));

        // Defaults to a fresh UUID that no board knows, the "unknown" row.
        QString localID = UuidText::lower(QUuid::createUuid());
        if (named == "own")
            localID = UuidText::lower(own.blID);
        else if (named == "other")
            localID = UuidText::lower(foreign.blID);
        else if (named == "garbage")
            localID = QStringLiteral("not-a-uuid");
        // Built with localTask so its own ID is random and differs from every local task.
        BL_Task remote = localTask(bench.project, QStringLiteral("Remote"), bench.clock.now());
        remote.metadata = Json::write(QJsonObject {{QStringLiteral("local_task_id"), localID}});

        const BL_Task mapped = bench.sync->remapRemoteTaskToLocal(remote, bench.project);
        // Adopted IDs differ from the remote ID, while rejected ones keep it. For example, the
        // "other" row keeps remote.blID because the ID belongs to another workspace's board.
        QCOMPARE(mapped.blID == remote.blID, !takesLocalID);
        // Either way the pair is recorded in both directions.
        QCOMPARE(bench.sync->remoteTaskIDByLocalTaskID().value(mapped.blID), remote.blID);
        QCOMPARE(bench.sync->localTaskIDByRemoteTaskID().value(remote.blID), mapped.blID);
        // Once paired, the pair holds whatever the metadata says later.
        remote.metadata = "{}";
        QCOMPARE(bench.sync->remapRemoteTaskToLocal(remote, bench.project).blID, mapped.blID);
    }

    void nodeRegistersOnceUntilForgotten()
    {
        SyncBench bench;
        // The node is set up as a sub node before registration is asked for.
        bench.state.role.setCurrentNodeType(BL_NodeType::subNode);
        const auto registered = awaitTask(bench.sync->ensureNodeRegistrationIfNeeded());
        // The result must be both present and true.
        QVERIFY(registered && *registered);
        QVERIFY(bench.sync->hasRegisteredNodeRemotely());
        QCOMPARE(bench.lines(), QStringList {"POST /v1/nodes/register"});
        // A second call reports success without a new request, because the registration is
        // remembered.
        QVERIFY(awaitTask(bench.sync->ensureNodeRegistrationIfNeeded()).value_or(false));
        QCOMPARE(bench.lines().size(), 1);
        bench.sync->forgetNodeRegistration();
        // After forgetNodeRegistration the same call posts again, bringing the request count to
        // two.
        QVERIFY(awaitTask(bench.sync->ensureNodeRegistrationIfNeeded()).value_or(false));
        QCOMPARE(bench.lines().size(), 2);

        // A refused registration is reported and not remembered.
        bench.sync->forgetNodeRegistration();
        bench.backend.script({{"method", "POST"}, {"path", "/v1/nodes/register"}, {"status", 500}, {"text", "no"}});
        // value_or(true) makes an empty result fail the check as well, so only an explicit false
        // passes.
        QVERIFY(!awaitTask(bench.sync->ensureNodeRegistrationIfNeeded()).value_or(true));
        QVERIFY(!bench.sync->hasRegisteredNodeRemotely());
        QCOMPARE(bench.state.linesStartingWith(QStringLiteral("Node registration failed: ")).size(), 1);
    }

    // What follows the account: a sign-in registers the node before it
    // pulls, a refresh only registers, an accepted invite only pulls, and a
    // sign-out has the node register again next time.
    void followUpsOfTheAccount_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<bool>("registers");
        QTest::addColumn<bool>("pulls");
        QTest::newRow("signed in") << "sign-in" << true << true;
        QTest::newRow("callback signed in") << "oauth-callback" << true << true;
        QTest::newRow("context refreshed") << "refresh" << true << false;
        QTest::newRow("invite accepted") << "invite" << false << true;
    }
    void followUpsOfTheAccount()
    {
        QFETCH(QString, event);
        QFETCH(bool, registers);
        QFETCH(bool, pulls);
        SyncBench bench;
        // Each event starts its follow-ups in the background. accountFollowUpsEnded is awaited so
        // that every check below sees them finished.
        if (event == "refresh")
            bench.sync->followAuthContextRefresh();
        else if (event == "invite")
            bench.sync->followBackendInviteAccepted();
        else
            bench.sync->followBackendSignIn(event);
        QVERIFY(finish(bench.sync->accountFollowUpsEnded()));

        const QStringList lines = bench.lines();
        QCOMPARE(bench.sync->hasRegisteredNodeRemotely(), registers);
        // When a registration happens it is the first request, which shows it precedes the pull.
        QCOMPARE(lines.value(0) == QStringLiteral("POST /v1/nodes/register"), registers);
        QCOMPARE(lines.count(QStringLiteral("POST /v1/nodes/register")), registers ? 1 : 0);
        // A pull shows up both as a stamped sync time and as a listing request.
        QCOMPARE(bench.sync->remoteLastSyncAt().has_value(), pulls);
        QCOMPARE(lines.contains("GET " + bench.tasksPath()), pulls);

        // Sign-out clears the registration so that the next sign-in registers again.
        bench.sync->followSignOut();
        QVERIFY(!bench.sync->hasRegisteredNodeRemotely());
        QVERIFY(finish(bench.sync->accountFollowUpsEnded())); // none runs: at once
    }

    void switchingOnRefreshesRegistersAndPolls()
    {
        SyncBench bench;
        // Starts switched off and clears the log so that the first line after switching on is the
        // enable message.
        bench.sync->setRemoteTaskSyncFeatureEnabled(false);
        bench.state.log.clear();
        QSignalSpy announced(&bench.state.doubles.remoteSync, &RemoteSyncSwitch::changed);
        // One call must announce the switch once, store true under remoteTaskSyncFlagKey, log,
        // refresh the account, register the node and poll.
        bench.sync->setRemoteTaskSyncFeatureEnabled(true);
        QVERIFY(bench.sync->remoteSyncFeatureEnabled());
        QCOMPARE(announced.size(), 1);
        QCOMPARE(
            bench.state.doubles.settingsStore.boolean(AppSettings::remoteTaskSyncFlagKey), std::optional<bool>(true));
        QCOMPARE(bench.state.log.value(0), QStringLiteral("Remote task sync feature enabled."));
        // The poll runs in the background, so the test waits for the sync stamp instead of
        // checking at once.
        QVERIFY(TestSupport::waitUntil([&] { return bench.sync->remoteLastSyncAt().has_value(); }));
        QCOMPARE(bench.state.refreshes, 1);
        QVERIFY(bench.sync->hasRegisteredNodeRemotely());
        QCOMPARE(bench.lines().value(0), QStringLiteral("POST /v1/nodes/register"));

        bench.sync->setRemoteTaskSyncFeatureEnabled(false);
        QVERIFY(!bench.sync->remoteSyncFeatureEnabled());
        QCOMPARE(bench.state.log.last(), QStringLiteral("Remote task sync feature disabled."));
        // Runs any queued work so that an unchanged refresh count shows switching off starts no
        // refresh.
        TestSupport::drainMainThread();
        QCOMPARE(bench.state.refreshes, 1);
    }
};

// Runs the slots with a QCoreApplication and no GUI. The event loop drives the coroutines, the
// waits and the signal spy. The moc include is needed because the Q_OBJECT class is defined in
// this file.
QTEST_GUILESS_MAIN(TestCloudSyncConcern)
#include "tst_cloudsync.moc"
