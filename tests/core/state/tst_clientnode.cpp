// A client node's application state against a scripted main node: the sync
// and its mirror, the queue, the generation guard, the board actions sent to
// the main node, the mode switch with the own state put aside and brought
// back, a restart in client-node mode and a cloud sign-in on a client node.
#include "../cloud/FakeCloudBackend.h"
#include "../node/FakeMainNode.h"
#include "AppStateFixture.h"
#include "core/cloud/KeychainSessionStore.h"
#include "core/common/Json.h"
#include "core/common/UuidText.h"
#include "core/node/ClientNodeMirror.h"
#include "core/node/LocalViewerRecords.h"
#include "core/state/AppSettings.h"
#include "core/state/ClientNode.h"
#include "core/state/NodeRole.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>

using LocalViewer::BootstrapResponse;
using LocalViewer::TaskSummary;
using LocalViewer::WorkspaceSummary;

namespace {

// Builds a workspace summary with a fresh random id on each call, so two calls with the same name
// still give two distinct workspaces; the tests match workspaces by id and use the name only to
// check order or identity.
WorkspaceSummary workspace(const QString &name)
{
    WorkspaceSummary summary;
    summary.id = QUuid::createUuid();
    summary.name = name;
    return summary;
}

// Builds a task summary with a fresh random id in the given workspace, with the status in the main
// node's wire spelling such as "queued" or "in_progress". Every task gets the same fixed update
// time, so two tasks differ only in id, title and status.
TaskSummary task(const QUuid &projectID, const QString &title, const QString &status)
{
    TaskSummary summary;
    summary.id = QUuid::createUuid();
    summary.projectID = projectID;
    summary.title = title;
    summary.status = status;
    summary.updatedAt = TimePoint::fromUnixSeconds(1767600000);
    return summary;
}

// Ids that all share one value of Qt's own UUID hash.
QUuid collidingID(quint32 number)
{
    // The number is written as eight zero-padded hex digits into both the first group and the tail
    // of the last group; for example, 1 gives "00000001-0000-4000-8000-000000000001". quint32
    // keeps each id within that eight-digit form.
    return QUuid(QStringLiteral("%1-0000-4000-8000-0000%1").arg(number, 8, 16, QLatin1Char('0')));
}

QByteArray body(const BootstrapResponse &answer)
{
    // Encodes the response exactly as the main node's bootstrap route would send it. The handler
    // calls this again on every request, so changes to `answer` show up in the next sync.
    return LocalViewer::encode(answer.toJson());
}

bool isBootstrap(const FakeMainNode::Request &request)
{
    // Matches by prefix, so a bootstrap target carrying a query such as "?project_id=..." still
    // counts. The handler and the request counter both rely on this.
    return request.target.startsWith("/api/bootstrap");
}

QJsonObject json(const FakeMainNode::Request &request)
{
    // Parses a request body as JSON. A body that is not a JSON object gives an empty object, so a
    // comparison against it fails instead of throwing.
    return QJsonDocument::fromJson(request.body).object();
}

} // namespace

// One client node's state over the fixture's stores, pointed at a scripted
// main node that answers the bootstrap route with `answer`.
struct ClientBench
{
    // Holds the settings stores and the factory. Settings written here before start() are what the
    // new state reads.
    AppStateFixture fixture;
    // Records every request from every state this bench starts, so counts taken after a restart
    // include the requests made before it.
    FakeMainNode mainNode;
    // Read again at each bootstrap request through the handler, so a test can change it between
    // syncs.
    BootstrapResponse answer;
    // When set, replaces the bootstrap answer, either with an error status or with a delayed
    // answer. Other routes are not affected.
    std::optional<FakeMainNode::Answer> bootstrapOverride;
    // Empty until start(). Each call to start() replaces it, which destroys the earlier state
    // first.
    std::unique_ptr<AppState> state;

    ClientBench()
    {
        // Any route other than bootstrap gets 200 "ok", so board actions succeed unless a test
        // installs its own handler. The bootstrap route uses the override if there is one, else
        // the current `answer`.
        mainNode.handler = [this](const FakeMainNode::Request &request) -> std::optional<FakeMainNode::Answer> {
            if (!isBootstrap(request))
                return FakeMainNode::Answer {200, "ok"};
            if (bootstrapOverride)
                return bootstrapOverride;
            return FakeMainNode::Answer {200, body(answer)};
        };
    }
    // Drops the state in the destructor body, before any member is destroyed, including the main
    // node and the fixture it was built over.
    ~ClientBench() { state.reset(); }

    // Must run before start(), because the state reads these keys when it is made. With clientMode
    // false the node type key is left unset, so the state starts in its own mode and a test
    // switches it later.
    void pointAtMainNode(bool clientMode)
    {
        fixture.defaults.setValue(AppSettings::clientNodeHostKey, QStringLiteral("127.0.0.1"));
        fixture.defaults.setValue(AppSettings::clientNodePortKey, mainNode.port());
        if (clientMode)
            fixture.defaults.setValue(AppSettings::nodeTypeKey, QStringLiteral("clientNode"));
    }

    // Runs the whole bootstrap before returning. In client-node mode the tests read the mirrored
    // projects right after this call, so the first sync is part of that bootstrap.
    AppState &start()
    {
        state = fixture.make();
        AppStateFixture::run(state->bootstrap());
        return *state;
    }

    ClientNode &node() { return state->clientNode(); }

    // Counts bootstrap requests only, one per sync that reached the main node. Board-action POSTs
    // are left out.
    int bootstrapRequests() const
    {
        return int(std::count_if(mainNode.requests().begin(), mainNode.requests().end(), isBootstrap));
    }
    // Collects POSTs in arrival order. Board actions are the only POSTs made here, so this is the
    // list of actions the main node received.
    QList<FakeMainNode::Request> posts() const
    {
        QList<FakeMainNode::Request> found;
        for (const FakeMainNode::Request &request : mainNode.requests())
            if (request.method == "POST")
                found.append(request);
        return found;
    }
    // Returns whether the coroutine ran to its end, not whether the sync succeeded. A failed sync
    // still returns true and leaves its text in clientNodeSyncError().
    bool sync(const QString &reason) { return AppStateFixture::run(node().syncFromClientNode(reason)); }
    // Searches the whole debug log as a substring, so a message logged by any earlier sync of this
    // state also matches.
    bool logged(const QString &text) const { return state->oauthDebugLogText().contains(text); }
};

class TestClientNode final : public QObject
{
    Q_OBJECT

private slots:
    void connectionIsTrimmedClampedAndSaved()
    {
        AppStateFixture fixture;
        // Only the legacy suite holds a host and token. The state takes them on creation and
        // writes the host into the current defaults. No port is set anywhere, so the default 18789
        // is stored as well.
        fixture.legacySuite.setValue(AppSettings::legacyClientNodeHostKey, QStringLiteral("10.0.0.7"));
        fixture.legacySuite.setValue(AppSettings::legacyClientNodeAccessTokenKey, QStringLiteral("old-token"));
        auto state = fixture.make();
        ClientNode &node = state->clientNode();
        QCOMPARE(node.clientNodeHost(), QStringLiteral("10.0.0.7"));
        QCOMPARE(node.clientNodeAccessToken(), QStringLiteral("old-token"));
        QCOMPARE(fixture.defaults.string(AppSettings::clientNodeHostKey), std::optional<QString>("10.0.0.7"));
        QCOMPARE(node.clientNodePort(), qint64(18789));
        QCOMPARE(fixture.defaults.integer(AppSettings::clientNodePortKey), std::optional<qint64>(18789));

        // A failed sync leaves an error that saving clears.
        NodeRole &role = state->nodeRole();
        // The sync below only tries the main node in client-node mode, so the type is set first.
        // An empty host then makes the sync fail on validation before any request.
        role.setCurrentNodeType(BL_NodeType::clientNode);
        fixture.defaults.setValue(AppSettings::clientNodeHostKey, QString());
        node.updateClientNodeConnection(QString(), 18789, std::nullopt);
        // The coroutine still completes; the failure shows only as the error text checked next.
        QVERIFY(AppStateFixture::run(node.syncFromClientNode(QStringLiteral("manual-refresh"))));
        QCOMPARE(node.clientNodeSyncError(), std::optional<QString>("Set a valid main-node LAN host and port."));
        // Saving trims the host, and the port 70000 is clamped to 65535. A token of nullopt clears
        // it, and the store then holds an empty string rather than no key. Saving also clears the
        // earlier sync error.
        node.updateClientNodeConnection(QStringLiteral(" 192.168.1.30 \n"), 70000, std::nullopt);
        QCOMPARE(node.clientNodeHost(), QStringLiteral("192.168.1.30"));
        QCOMPARE(node.clientNodePort(), qint64(65535));
        QCOMPARE(node.clientNodeAccessToken(), QString());
        QVERIFY(!node.clientNodeSyncError());
        QCOMPARE(fixture.defaults.string(AppSettings::clientNodeHostKey), std::optional<QString>("192.168.1.30"));
        QCOMPARE(fixture.defaults.integer(AppSettings::clientNodePortKey), std::optional<qint64>(65535));
        QCOMPARE(fixture.defaults.string(AppSettings::clientNodeAccessTokenKey), std::optional<QString>(""));
        // Clamping works on the low side too: -3 becomes 0. A given token is trimmed, so " t " is
        // stored as "t".
        node.updateClientNodeConnection(QStringLiteral("h"), -3, QStringLiteral(" t "));
        QCOMPARE(node.clientNodePort(), qint64(0));
        QCOMPARE(node.clientNodeAccessToken(), QStringLiteral("t"));

        // roleChanged carries whether the node is now a client node. Leaving client-node mode for
        // no type removes the key and emits false exactly once.
        QSignalSpy roles(&role, &NodeRole::roleChanged);
        role.setCurrentNodeType(std::nullopt);
        QVERIFY(!fixture.defaults.contains(AppSettings::nodeTypeKey));
        QCOMPARE(roles.size(), 1);
        QCOMPARE(roles.takeFirst().value(0).toBool(), false);
        // The type is stored by its text name. subNode is not client-node mode.
        role.setCurrentNodeType(BL_NodeType::subNode);
        QCOMPARE(fixture.defaults.string(AppSettings::nodeTypeKey), std::optional<QString>("subNode"));
        QVERIFY(!state->isClientNodeMode());
        // Every change, also to the same type, asks for a new registration.
        QSignalSpy sets(&role, &NodeRole::nodeTypeSet);
        QSignalSpy changes(&role, &NodeRole::nodeTypeChanged);
        // Setting the current type again emits nodeTypeSet but not nodeTypeChanged.
        role.setCurrentNodeType(BL_NodeType::subNode);
        QCOMPARE(sets.size(), 1);
        QCOMPARE(changes.size(), 0);
        // Only a change between client node and any other role is a change of role.
        QCOMPARE(roles.size(), 0);
    }

    void syncMirrorsTheMainNode()
    {
        ClientBench bench;
        const WorkspaceSummary a = workspace(QStringLiteral("Alpha"));
        const WorkspaceSummary b = workspace(QStringLiteral("Beta"));
        // Beta is named active in the answer and holds all three tasks, so the mirror must make
        // Beta the active project and leave Alpha with an empty board.
        bench.answer.workspaces = {a, b};
        bench.answer.activeWorkspaceID = b.id;
        bench.answer.tasks = {task(b.id, QStringLiteral("One"), QStringLiteral("queued")),
            task(b.id, QStringLiteral("Two"), QStringLiteral("in_progress")),
            task(b.id, QStringLiteral("Three"), QStringLiteral("done"))};
        // The node type is set to client node before start, so the bootstrap performs the first
        // sync.
        bench.pointAtMainNode(true);
        AppState &state = bench.start();

        QCOMPARE(state.projects().size(), 2);
        QCOMPARE(state.projects()[0].id, a.id);
        QCOMPARE(state.projects()[1].name, QStringLiteral("Beta"));
        QVERIFY(state.projects()[0].rootPath.startsWith(QStringLiteral("main-node://127.0.0.1:")));
        QCOMPARE(state.activeProjectID(), std::optional<QUuid>(b.id));
        // Alpha has no tasks but still gets a board store, and that store is empty.
        QVERIFY(state.taskStore(a.id) && state.taskStore(a.id)->taskByID().isEmpty());
        // Only two of the three tasks reach Beta's board. In the oversized-answer test below,
        // tasks with "queued", "backlog" and "completed" are all kept.
        QCOMPARE(state.taskStore(b.id)->taskByID().size(), 2);
        QVERIFY(bench.logged(QStringLiteral("Client-node sync complete (2 workspace(s)).")));
        QVERIFY(bench.node().clientNodeLastSyncAt());
        QVERIFY(!bench.node().clientNodeSyncError());

        // Alpha goes; Beta keeps its path although the host is now written
        // differently.
        const QString betaPath = state.projects()[1].rootPath;
        // Alpha's sidebar flag is set so that the later check can show the flag goes away together
        // with Alpha.
        state.setBrowserSidebarVisible(true, a.id);
        bench.node().updateClientNodeConnection(QStringLiteral("localhost"), bench.mainNode.port(), std::nullopt);
        bench.answer.workspaces = {b};
        // The answer names no active workspace this time, so the state keeps the one it already
        // has.
        bench.answer.activeWorkspaceID.reset();
        // The target of this sync carries Beta's id in lower case. Board-action bodies elsewhere
        // carry ids in upper case.
        QVERIFY(bench.sync(QStringLiteral("manual-refresh")));
        QCOMPARE(state.projects().size(), 1);
        QCOMPARE(state.projects()[0].rootPath, betaPath);
        QVERIFY(!state.taskStore(a.id));
        QVERIFY(!state.browserSidebarEnabledProjectIDs().contains(a.id));
        // The next request asks for the active workspace.
        QCOMPARE(
            bench.mainNode.requests().last().target, "/api/bootstrap?project_id=" + UuidText::lower(b.id).toLatin1());
    }

    // A main node that sends far more than a real one does: the answer is
    // cut to the first workspaces and tasks, with the reason in the node's
    // log; tasks whose ids collide in Qt's own UUID hash are taken in, and
    // let go again by the next, ordinary answer.
    void oversizedAnswerIsCut()
    {
        // The limits are default-constructed, so this test follows whatever limits the mirror
        // uses. Both loops go exactly one past them: if the workspace limit were 3, W0 to W3 would
        // be sent, W0 to W2 kept, and the last kept would be W2.
        const ClientNodeMirror::AnswerLimits limits;
        ClientBench bench;
        for (qsizetype i = 0; i <= limits.workspaces; ++i)
            bench.answer.workspaces.append(workspace(QStringLiteral("W%1").arg(i)));
        const QUuid target = bench.answer.workspaces.first().id;
        bench.answer.activeWorkspaceID = target;
        // Task numbering starts at 1, so the task numbered with the limit itself is the last one
        // kept and the next number is the first one cut.
        for (quint32 i = 1; i <= quint32(limits.tasks) + 1; ++i) {
            TaskSummary summary = task(target, QStringLiteral("T%1").arg(i), QStringLiteral("queued"));
            summary.id = collidingID(i);
            bench.answer.tasks.append(summary);
        }
        bench.pointAtMainNode(true);
        // Both warnings are declared before start(), because the cut happens during the bootstrap
        // sync. QtTest also fails the run if a declared message never arrives.
        QTest::ignoreMessage(QtWarningMsg,
            qPrintable(QStringLiteral("The main node's answer lists %1 workspaces; only the first %2 are taken.")
                           .arg(limits.workspaces + 1)
                           .arg(limits.workspaces)));
        QTest::ignoreMessage(QtWarningMsg,
            qPrintable(QStringLiteral("The main node's answer lists %1 tasks; only the first %2 are taken.")
                           .arg(limits.tasks + 1)
                           .arg(limits.tasks)));
        AppState &state = bench.start();
        QCOMPARE(state.projects().size(), limits.workspaces);
        QCOMPARE(state.projects().last().name, QStringLiteral("W%1").arg(limits.workspaces - 1));
        const TaskBoardStore *board = state.taskStore(target);
        QVERIFY(board);
        QCOMPARE(board->taskByID().size(), limits.tasks);
        // The first tasks in answer order are the ones kept, even when every id shares one hash
        // value.
        QVERIFY(board->task(collidingID(quint32(limits.tasks))));
        QVERIFY(!board->task(collidingID(quint32(limits.tasks) + 1)));
        // Cutting an oversized answer is not reported as a sync error.
        QVERIFY(!bench.node().clientNodeSyncError());

        // Only one workspace and three fresh tasks remain, so none of the colliding tasks can stay
        // on the board after this sync.
        bench.answer.workspaces = {bench.answer.workspaces.first()};
        bench.answer.tasks = {task(target, QStringLiteral("One"), QStringLiteral("queued")),
            task(target, QStringLiteral("Two"), QStringLiteral("backlog")),
            task(target, QStringLiteral("Three"), QStringLiteral("completed"))};
        QVERIFY(bench.sync(QStringLiteral("manual-refresh")));
        QCOMPARE(state.projects().size(), 1);
        QCOMPARE(state.taskStore(target)->taskByID().size(), 3);
        QVERIFY(state.taskStore(target)->task(bench.answer.tasks[1].id));
    }

    void failedSyncsKeepTheMirror_data()
    {
        QTest::addColumn<QString>("reason");
        // A status of 0 points the node at a closed port. Any other value is sent as the bootstrap
        // status.
        QTest::addColumn<int>("status"); // 0: nobody listens
        QTest::addColumn<QString>("error"); // a prefix when it ends in ": "
        QTest::addColumn<bool>("logged");
        QTest::newRow("busy") << "manual-refresh" << 503 << "Main-node sync failed for /api/bootstrap: HTTP 503 - busy"
                              << false;
        // Only a hand-started failure reaches the debug log. The same failure from the timer stays
        // out of it, but adds to the schedule's failure count instead.
        QTest::newRow("unreachable, by hand") << "manual-refresh" << 0 << "Main-node sync failed: " << true;
        QTest::newRow("unreachable, timer") << "interval" << 0 << "Main-node sync failed: " << false;
    }

    void failedSyncsKeepTheMirror()
    {
        QFETCH(QString, reason);
        QFETCH(int, status);
        QFETCH(QString, error);
        QFETCH(bool, logged);
        ClientBench bench;
        const WorkspaceSummary a = workspace(QStringLiteral("Alpha"));
        bench.answer.workspaces = {a};
        bench.pointAtMainNode(true);
        AppState &state = bench.start();
        QCOMPARE(state.projects().size(), 1);
        const QString logBefore = state.oauthDebugLogText();

        // An empty optional as the token clears it; only the port matters for reaching nobody. The
        // 503 answer carries "busy\n", and the expected text shows that body trimmed after the
        // route and status.
        if (status == 0)
            bench.node().updateClientNodeConnection(QStringLiteral("127.0.0.1"), FakeMainNode::closedPort(), {});
        else
            bench.bootstrapOverride = FakeMainNode::Answer {status, "busy\n"};
        QVERIFY(bench.sync(reason));
        const QString shown = bench.node().clientNodeSyncError().value_or(QString());
        // For an unreachable node the tail of the text comes from the network layer, so only the
        // prefix is compared.
        QVERIFY2(error.endsWith(QStringLiteral(": ")) ? shown.startsWith(error) : shown == error, qPrintable(shown));
        QCOMPARE(state.oauthDebugLogText().contains(QStringLiteral("Client-node sync failed: ")), logged);
        // A failed sync leaves the mirror from the last good sync in place, with the same
        // workspace id.
        QCOMPARE(state.projects().size(), 1);
        QCOMPARE(state.projects().first().id, a.id);
        // Only the "interval" reason counts toward the schedule's failures. A manual refresh
        // leaves the count at 0.
        QCOMPARE(bench.node().schedule().failureCount(), reason == QStringLiteral("interval") ? 1 : 0);
        Q_UNUSED(logBefore);
    }

    void timerSyncsRunInTheBackground()
    {
        // The timer's sync asks admission once: while the application is in
        // the background the first tick still goes through.
        ClientBench bench;
        // Installed before start(), because the options are read when the state is made. The
        // activity check then reports the application as inactive for the whole run.
        bench.fixture.configure = [](AppStateOptions &options) { options.activity.isActive = [] { return false; }; };
        bench.answer.workspaces = {workspace(QStringLiteral("Alpha"))};
        bench.pointAtMainNode(true);
        bench.start();
        // The bootstrap's own sync is already counted here, so only a later request from the timer
        // can raise the count. The wait allows up to 6000 ms for it.
        const int before = bench.bootstrapRequests();
        QVERIFY(TestSupport::waitUntil([&] { return bench.bootstrapRequests() > before; }, 6000));
        QVERIFY(bench.node().schedule().lastIntervalAttemptAt());
    }

    void reasonsArrivingMeanwhileAreQueued()
    {
        ClientBench bench;
        bench.answer.workspaces = {workspace(QStringLiteral("Alpha"))};
        bench.pointAtMainNode(true);
        AppState &state = bench.start();
        const int before = bench.bootstrapRequests();
        // The bootstrap answer is unchanged in body. The extra third value is set here and in the
        // switch-off test, the two places that need a sync still in flight when they act.
        bench.bootstrapOverride = FakeMainNode::Answer {200, body(bench.answer), 400};

        bool done = false;
        // Runs a bootstrap-reason sync as its own coroutine and raises the flag once it has
        // finished. The flag outlives the coroutine because it is a local of this test.
        auto first = [](ClientNode &node, bool *finished) -> QCoro::Task<> {
            co_await node.syncFromClientNode(QStringLiteral("bootstrap"));
            *finished = true;
        };
        // The task starts at once, so the sync is already in flight when the next line checks.
        auto running = first(bench.node(), &done);
        QVERIFY(bench.node().isClientNodeSyncInFlight());
        // Each sync asked for while one is in flight returns at once, and its reason is queued.
        // Reasons form a set, so the repeated "client-move" is held only once.
        for (const char *reason : {"client-move", "manual-refresh", "client-move"})
            QVERIFY(AppStateFixture::run(bench.node().syncFromClientNode(QString::fromLatin1(reason))));
        QCOMPARE(bench.node().schedule().queuedReasons(),
            (QSet<QString> {QStringLiteral("client-move"), QStringLiteral("manual-refresh")}));
        QVERIFY(TestSupport::waitUntil([&] { return done; }));
        // Expects three bootstrap requests: the one in flight, plus one for each of the two
        // distinct queued reasons.
        QVERIFY(TestSupport::waitUntil(
            [&] { return bench.bootstrapRequests() == before + 3 && !bench.node().isClientNodeSyncInFlight(); }));
        // Draining and counting again shows no further sync starts once the queue is empty.
        TestSupport::drainMainThread();
        QCOMPARE(bench.bootstrapRequests(), before + 3);
        QVERIFY(bench.node().schedule().queuedReasons().isEmpty());
        Q_UNUSED(state);
    }

    void lateAnswerAfterSwitchOffChangesNothing()
    {
        ClientBench bench;
        bench.pointAtMainNode(false);
        AppState &state = bench.start();
        // In its own mode the state holds exactly one project, the playground, and this test keeps
        // its list and board pointer to compare later.
        QCOMPARE(state.projects().size(), 1); // the playground
        const QList<BL_Workspace> own = state.projects();
        TaskBoardStore *ownBoard = state.taskStore(own.first().id);
        bench.answer.workspaces = {workspace(QStringLiteral("Remote"))};
        bench.bootstrapOverride = FakeMainNode::Answer {200, body(bench.answer), 600};

        // Switching on starts a sync whose answer is held back. Switching off is done only once
        // the sync is in flight, so the answer arrives after the mode has ended.
        bench.node().setClientNodeModeEnabled(true);
        QVERIFY(TestSupport::waitUntil([&] { return bench.node().isClientNodeSyncInFlight(); }));
        bench.node().setClientNodeModeEnabled(false);
        // Exactly one bootstrap request is sent, so switching off does not start another sync.
        QVERIFY(TestSupport::waitUntil([&] { return bench.bootstrapRequests() == 1; }));
        // Waits past the held-back answer, so it has been delivered before the checks.
        QTest::qWait(900); // the answer has come and gone
        TestSupport::drainMainThread();

        // The late answer changed nothing: the project list, the same board object, no sync time
        // or error, no completion log line, and the own workspace's watcher back in place.
        QCOMPARE(state.projects(), own);
        QCOMPARE(state.taskStore(own.first().id), ownBoard);
        QVERIFY(!bench.node().clientNodeLastSyncAt());
        QVERIFY(!bench.node().clientNodeSyncError());
        QVERIFY(!bench.logged(QStringLiteral("Client-node sync complete")));
        QVERIFY(!bench.node().isClientNodeSyncInFlight());
        QVERIFY(state.hasWatcher(own.first().id));
    }

    void switchingOnAndOffBringsTheSameObjectsBack()
    {
        ClientBench bench;
        bench.answer.workspaces = {workspace(QStringLiteral("Remote"))};
        bench.pointAtMainNode(false);
        AppState &state = bench.start();
        const QList<BL_Workspace> own = state.projects();
        const QUuid ownID = own.first().id;
        TaskBoardStore *ownBoard = state.taskStore(ownID);
        // Sidebar and browser URL are set on the own workspace before switching, so the checks
        // after switching off show this per-workspace state survives client-node mode.
        state.setBrowserSidebarVisible(true, ownID);
        state.setBrowserURL(QStringLiteral("http://127.0.0.1:3000/"), ownID);
        QVERIFY(state.hasWatcher(ownID));

        bench.node().setClientNodeModeEnabled(true);
        QVERIFY(state.isClientNodeMode());
        // In client-node mode the own workspace is no longer watched, and its board store is no
        // longer reachable through the state.
        QVERIFY(!state.hasWatcher(ownID));
        QVERIFY(TestSupport::waitUntil([&] { return bench.node().clientNodeLastSyncAt().has_value(); }));
        QCOMPARE(state.projects().first().name, QStringLiteral("Remote"));
        QVERIFY(!state.taskStore(ownID));
        // Asking again for the mode in force changes nothing: no new node
        // type (which would also ask for a new registration), no new sync.
        QSignalSpy typeChanges(&state.nodeRole(), &NodeRole::nodeTypeSet);
        const int syncs = bench.bootstrapRequests();
        // Asking for client-node mode while already in it must change nothing; the spy counts any
        // nodeTypeSet this causes.
        bench.node().setClientNodeModeEnabled(true);
        TestSupport::drainMainThread();
        QCOMPARE(typeChanges.size(), 0);
        QCOMPARE(bench.bootstrapRequests(), syncs);

        bench.node().setClientNodeModeEnabled(false);
        QVERIFY(!state.isClientNodeMode());
        QCOMPARE(state.projects(), own);
        // The same store pointer comes back, so the own board was put aside, not rebuilt.
        QCOMPARE(state.taskStore(ownID), ownBoard);
        QCOMPARE(state.activeProjectID(), std::optional<QUuid>(ownID));
        QVERIFY(state.browserSidebarEnabledProjectIDs().contains(ownID));
        QCOMPARE(state.browserURLByProjectID().value(ownID), QStringLiteral("http://127.0.0.1:3000/"));
        QVERIFY(state.hasWatcher(ownID));
        // Switching off forgets the time of the last sync.
        QVERIFY(!bench.node().clientNodeLastSyncAt());
        // A second switch-off is a no-op: the project list stays the same, and the spy still
        // counts only the first switch-off.
        bench.node().setClientNodeModeEnabled(false);
        QCOMPARE(state.projects(), own);
        QCOMPARE(typeChanges.size(), 1);
    }

    void ownRunsKeepTheNodeAMainNode_data()
    {
        // Marks two ways a task counts as running: a worker assigned to it, or a status set
        // straight to in progress.
        QTest::addColumn<bool>("workerAssigned");
        QTest::newRow("task in progress") << false;
        QTest::newRow("worker assigned") << true;
    }

    void ownRunsKeepTheNodeAMainNode()
    {
        QFETCH(bool, workerAssigned);
        ClientBench bench;
        bench.pointAtMainNode(false);
        AppState &state = bench.start();
        const QUuid ownID = state.projects().first().id;
        TaskCreationRequest request;
        request.projectID = ownID;
        request.title = QStringLiteral("Running");
        request.initialStatus = BL_TaskStatus::backlog;
        state.createTask(request);
        // Takes the first key of the board's map as the task just created.
        const QUuid taskID = state.taskStore(ownID)->taskByID().cbegin().key();
        if (workerAssigned)
            QVERIFY(state.workerPool().requestAssignment(taskID, ownID));
        else
            state.taskStore(ownID)->setTaskStatus(taskID, BL_TaskStatus::inProgress, ownID, nullptr);

        // The switch is refused: an error message is set, the mode is unchanged, the node type key
        // is absent or still "mainNode", the watcher stays, and no sync is sent.
        bench.node().setClientNodeModeEnabled(true);
        QCOMPARE(state.lastErrorMessage(),
            std::optional<QString>("Finish or cancel running tasks before switching to client-node mode."));
        QVERIFY(!state.isClientNodeMode());
        QCOMPARE(bench.fixture.defaults.string(AppSettings::nodeTypeKey).value_or(QStringLiteral("mainNode")),
            QStringLiteral("mainNode"));
        QVERIFY(state.hasWatcher(ownID));
        TestSupport::drainMainThread();
        QCOMPARE(bench.bootstrapRequests(), 0);
    }

    void restartInClientModeKeepsTheOwnWorkspaces()
    {
        ClientBench bench;
        bench.answer.workspaces = {workspace(QStringLiteral("Remote"))};
        bench.pointAtMainNode(false);
        // The first run in the node's own mode only records the own workspaces. Resetting the
        // state ends that run before the type key is changed.
        bench.start();
        const QList<BL_Workspace> own = bench.state->projects();
        bench.state.reset();

        bench.fixture.defaults.setValue(AppSettings::nodeTypeKey, QStringLiteral("clientNode"));
        // Started straight into client-node mode, the state shows only the mirrored workspace and
        // does not watch the own one.
        AppState &state = bench.start();
        QCOMPARE(state.projects().size(), 1);
        QCOMPARE(state.projects().first().name, QStringLiteral("Remote"));
        QVERIFY(!state.hasWatcher(own.first().id));

        // Switching off after such a restart brings back the own workspace with the same id and
        // root path, together with its board and watcher.
        bench.node().setClientNodeModeEnabled(false);
        QCOMPARE(state.projects().size(), 1);
        QCOMPARE(state.projects().first().id, own.first().id);
        QCOMPARE(state.projects().first().rootPath, own.first().rootPath);
        QVERIFY(state.taskStore(own.first().id));
        QVERIFY(state.hasWatcher(own.first().id));
    }

    void boardActionsGoToTheMainNode_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("path");
        // In the expected body, %1 and %2 stand for the workspace and task ids in upper case. An
        // empty expected value marks task creation, whose body is checked field by field instead.
        QTest::addColumn<QString>("expected"); // the body; %1 workspace, %2 task
        const QString ids = QStringLiteral("\"projectID\":\"%1\",\"taskID\":\"%2\"");
        // Both moving a task to completed and marking the worker done go to /api/move with status
        // "completed".
        QTest::newRow("move") << "move"
                              << "/api/move"
                              << "{" + ids + ",\"status\":\"completed\"}";
        QTest::newRow("mark done") << "markDone"
                                   << "/api/move"
                                   << "{" + ids + ",\"status\":\"completed\"}";
        QTest::newRow("delegate") << "delegate"
                                  << "/api/delegate"
                                  << "{" + ids + ",\"source\":\"board-drag\"}";
        QTest::newRow("cancel") << "cancel"
                                << "/api/tasks/cancel"
                                << "{" + ids + ",\"source\":\"task-menu\"}";
        // Closing from the board depends on the task's status: a running task is cancelled with
        // source "task-card-close", while a queued one is deleted.
        QTest::newRow("close running") << "closeRunning"
                                       << "/api/tasks/cancel"
                                       << "{" + ids + ",\"source\":\"task-card-close\"}";
        QTest::newRow("close queued") << "closeQueued"
                                      << "/api/tasks/delete"
                                      << "{" + ids + "}";
        QTest::newRow("delete") << "delete"
                                << "/api/tasks/delete"
                                << "{" + ids + "}";
        QTest::newRow("clear done") << "clearDone"
                                    << "/api/tasks/clear-done"
                                    << "{\"projectID\":\"%1\"}";
        QTest::newRow("create") << "create"
                                << "/api/tasks"
                                << "";
    }

    void boardActionsGoToTheMainNode()
    {
        QFETCH(QString, action);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        // The create body's submitterUsername is expected to equal this environment value.
        qputenv("USER", "ada");
        ClientBench bench;
        const WorkspaceSummary remote = workspace(QStringLiteral("Remote"));
        const TaskSummary queued = task(remote.id, QStringLiteral("Queued one"), QStringLiteral("queued"));
        const TaskSummary running = task(remote.id, QStringLiteral("Running one"), QStringLiteral("in_progress"));
        bench.answer.workspaces = {remote};
        bench.answer.activeWorkspaceID = remote.id;
        bench.answer.tasks = {queued, running};
        bench.pointAtMainNode(true);
        AppState &state = bench.start();
        const auto boardBefore = state.taskStore(remote.id)->taskByID();
        QCOMPARE(boardBefore.size(), 2);
        const int syncsBefore = bench.bootstrapRequests();

        // Only "closeRunning" acts on the running task; every other action targets the queued one.
        const QUuid target = action == QStringLiteral("closeRunning") ? running.id : queued.id;
        if (action == QStringLiteral("move"))
            state.moveTask(target, BL_TaskStatus::completed, remote.id);
        else if (action == QStringLiteral("markDone"))
            state.markWorkerDone(target, remote.id);
        else if (action == QStringLiteral("delegate"))
            state.requestDelegation(target, remote.id, QStringLiteral("board-drag"));
        else if (action == QStringLiteral("cancel"))
            state.cancelRunningTask(target, remote.id, QStringLiteral("task-menu"));
        else if (action.startsWith(QStringLiteral("close")))
            state.closeTaskFromBoard(target, remote.id);
        else if (action == QStringLiteral("delete"))
            state.deleteTask(target, remote.id);
        else if (action == QStringLiteral("clearDone"))
            state.clearDoneTasks(remote.id);
        else {
            // The description is given with surrounding spaces, and the expected body holds it
            // trimmed. The acceptance criteria are never set, yet are sent as an empty string.
            TaskCreationRequest request;
            request.projectID = remote.id;
            request.title = QStringLiteral("Fix login");
            request.description = QStringLiteral("  Details here ");
            request.priority = QStringLiteral("high");
            request.initialStatus = BL_TaskStatus::queued;
            state.createTask(request);
        }
        // Nothing changed here; the request goes out, then a sync.
        QCOMPARE(state.taskStore(remote.id)->taskByID(), boardBefore);
        // Exactly one sync follows each action; no more bootstrap requests than that are accepted.
        QVERIFY(TestSupport::waitUntil([&] { return bench.bootstrapRequests() == syncsBefore + 1; }));
        // Each action sends exactly one POST. The default handler answers it 200, so no error is
        // expected.
        QCOMPARE(bench.posts().size(), 1);
        const FakeMainNode::Request sent = bench.posts().first();
        QCOMPARE(QString::fromLatin1(sent.target), path);
        if (expected.isEmpty()) {
            // The text every main node reads, and the composer's fields for
            // one that takes them (a size never chosen is left out).
            QCOMPARE(json(sent),
                (QJsonObject {{"projectID", UuidText::upper(remote.id)}, {"description", "Details here"},
                    {"status", "queued"}, {"submitterUsername", "ada"}, {"title", "Fix login"},
                    {"acceptanceCriteria", ""}, {"priority", "high"}}));
        } else {
            // The placeholders are replaced in the fetched copy of the template, first the
            // workspace id and then the task id.
            QString text = expected.replace(QStringLiteral("%1"), UuidText::upper(remote.id));
            text.replace(QStringLiteral("%2"), UuidText::upper(target));
            QCOMPARE(json(sent), QJsonDocument::fromJson(text.toUtf8()).object());
        }
        QVERIFY(!state.lastErrorMessage());
        // Waits for the follow-up sync to finish before the bench is destroyed.
        QVERIFY(TestSupport::waitUntil([&] { return !bench.node().isClientNodeSyncInFlight(); }));
        TestSupport::drainMainThread();
    }

    void failedActionsAreReported_data()
    {
        // Mode 1 points at a closed port, and mode 2 saves an empty host.
        QTest::addColumn<int>("mode"); // 0 answer 400, 1 unreachable, 2 no host, 3 blank title
        QTest::addColumn<QString>("message"); // a prefix when it ends in ": "
        QTest::newRow("refused") << 0 << "Main-node request failed for /api/move: HTTP 400 - Invalid payload";
        QTest::newRow("unreachable") << 1 << "Main-node request failed: ";
        QTest::newRow("no host") << 2 << "Set a valid main-node LAN host and port.";
        QTest::newRow("blank title") << 3 << "Title is required.";
    }

    void failedActionsAreReported()
    {
        QFETCH(int, mode);
        QFETCH(QString, message);
        ClientBench bench;
        const WorkspaceSummary remote = workspace(QStringLiteral("Remote"));
        bench.answer.workspaces = {remote};
        bench.pointAtMainNode(true);
        AppState &state = bench.start();
        const int syncsBefore = bench.bootstrapRequests();
        // This id is on no board, yet in mode 0 the move is still sent to the main node, which
        // shows the action is not checked against the local mirror first.
        const QUuid taskID = QUuid::createUuid();
        // Installed after start(), so the bootstrap sync has already used the default handler.
        // From here on bootstrap is still answered, and every other route gets 400 with "Invalid
        // payload\n", shown trimmed in the message.
        bench.mainNode.handler = [&](const FakeMainNode::Request &request) -> std::optional<FakeMainNode::Answer> {
            if (isBootstrap(request))
                return FakeMainNode::Answer {200, body(bench.answer)};
            return FakeMainNode::Answer {400, "Invalid payload\n"};
        };
        if (mode == 1)
            bench.node().updateClientNodeConnection(QStringLiteral("127.0.0.1"), FakeMainNode::closedPort(), {});
        if (mode == 2)
            bench.node().updateClientNodeConnection(QString(), 18789, {});
        // A whitespace-only title, with a whitespace-only description as well, is refused locally
        // before any request is made.
        if (mode == 3) {
            TaskCreationRequest request;
            request.projectID = remote.id;
            request.title = QStringLiteral("   ");
            request.description = QStringLiteral(" \n");
            state.createTask(request);
        } else {
            state.moveTask(taskID, BL_TaskStatus::completed, remote.id);
        }
        QVERIFY(TestSupport::waitUntil([&] { return state.lastErrorMessage().has_value(); }));
        const QString shown = *state.lastErrorMessage();
        QVERIFY2(
            message.endsWith(QStringLiteral(": ")) ? shown.startsWith(message) : shown == message, qPrintable(shown));
        // Failures that involve the main node set both the application error and the sync error to
        // the same text. The local title check sets only the application error.
        if (mode < 3)
            QCOMPARE(bench.node().clientNodeSyncError(), state.lastErrorMessage());
        else
            QVERIFY(!bench.node().clientNodeSyncError());
        TestSupport::drainMainThread();
        // No sync follows a failed action, so the bootstrap count is unchanged.
        QCOMPARE(bench.bootstrapRequests(), syncsBefore);
        // Only the refused move reached the main node. An unreachable node, an empty host and a
        // blank title each send no POST.
        QCOMPARE(bench.posts().size(), mode == 0 ? 1 : 0);
    }

    void signInOnAClientNodeIsTheWholeSwitchOff()
    {
        // The sign-in goes through this local backend, whose origin the options and settings below
        // point at.
        FakeCloudBackend backend;
        QVERIFY2(backend.isRunning(), "the stand-in backend did not start");
        QNetworkAccessManager browser;
        ClientBench bench;
        bench.answer.workspaces = {workspace(QStringLiteral("Remote"))};
        bench.fixture.configure = [&](AppStateOptions &options) {
            // The session is kept in memory. Timeouts are set long enough for the whole sign-in
            // flow to run within the 40000 ms given below.
            options.sessionStore = std::make_unique<KeychainSessionStore>(std::make_unique<MemorySecretBackend>());
            options.apiClient.timeoutMs = 15000;
            options.googleSignIn.authorizationEndpoint = backend.origin() + QStringLiteral("/oauth/authorize");
            options.googleSignIn.tokenEndpoint = backend.origin() + QStringLiteral("/oauth/token");
            options.googleSignIn.listenerTimeoutMs = 20000;
            // Stands in for opening a browser: it sends a GET to the sign-in URL, lets the reply
            // delete itself when finished, and reports success.
            options.googleSignIn.openBrowser = [&](const QUrl &url) {
                QNetworkReply *reply = browser.get(QNetworkRequest(url));
                QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
                return true;
            };
        };
        // Written into the defaults before start(), so the state reads the backend address, client
        // id and sync flag when it is made.
        bench.fixture.defaults.setValue(AppSettings::remoteTaskSyncFlagKey, true);
        bench.fixture.defaults.setValue(AppSettings::backendBaseURLKey, backend.origin() + QStringLiteral("/"));
        bench.fixture.defaults.setValue(AppSettings::googleOAuthClientIDKey, QStringLiteral("client-id"));
        bench.pointAtMainNode(false);
        AppState &state = bench.start();
        const QList<BL_Workspace> own = state.projects();
        TaskBoardStore *ownBoard = state.taskStore(own.first().id);
        bench.node().setClientNodeModeEnabled(true);
        QVERIFY(TestSupport::waitUntil([&] { return bench.node().clientNodeLastSyncAt().has_value(); }));
        QCOMPARE(state.projects().first().name, QStringLiteral("Remote"));

        // After a successful sign-in the node type is mainNode, and the own workspaces, the same
        // board object and the watcher are all back, as after switching off by hand. The last sync
        // time is cleared as well.
        QVERIFY(AppStateFixture::run(state.startGoogleSignIn(), 40000));
        QVERIFY2(state.isAuthenticated(), qPrintable(state.lastErrorMessage().value_or(QString())));
        QCOMPARE(state.currentNodeType(), std::optional<BL_NodeType>(BL_NodeType::mainNode));
        QCOMPARE(state.projects(), own);
        QCOMPARE(state.taskStore(own.first().id), ownBoard);
        QVERIFY(state.hasWatcher(own.first().id));
        QVERIFY(!bench.node().clientNodeLastSyncAt());
    }
};

QTEST_GUILESS_MAIN(TestClientNode)
#include "tst_clientnode.moc"
