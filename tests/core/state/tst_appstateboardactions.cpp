#include "../agents/BrimlockStandIn.h"
#include "../agents/ScriptedAgentParts.h"
#include "../node/FakeMainNode.h"
#include "AppStateFixture.h"
#include "core/common/UuidText.h"
#include "core/node/LocalViewerRecords.h"
#include "core/state/AppSettings.h"
#include "core/state/ClientNode.h"

#include <QCoroTimer>
#include <QDirIterator>
#include <QTimer>
#include <QtTest>

namespace {

struct EventRecorder
{
    // Events in the order the bus delivered them.
    QList<BL_Event> events;
    // Subscribes as soon as the recorder is built, so events from earlier setup are never listed.
    // The lambda captures `this`, so a recorder must stay where it was made and never be copied or
    // moved.
    BLEventSubscription token = BLEventBus::shared().subscribe([this](const BL_Event &e) { events.append(e); });

    QList<BL_Event> ofType(BL_EventType type) const
    {
        QList<BL_Event> found;
        for (const auto &e : events)
            if (e.type == type)
                found.append(e);
        return found;
    }
    QList<BL_EventType> types() const
    {
        QList<BL_EventType> list;
        for (const auto &e : events)
            list.append(e.type);
        return list;
    }
    // The task events whose detail is `detail`.
    int countDetail(const QString &detail) const
    {
        int count = 0;
        for (const auto &e : events)
            if (const auto payload = e.decodePayload<BL_TaskEventPayload>(); payload && payload->detail == detail)
                ++count;
        return count;
    }
};

// What the scripted terminator answers, and what it was asked.
struct TerminatorScript
{
    // The defaults make a kill that succeeds at once with the usual message.
    bool succeeded = true;
    QString message = QStringLiteral("Session kill command succeeded.");
    int delayMs = 0;
    // Each terminate call appends here, in call order, together with the root path it was given.
    QStringList sessionIDs;
    QList<std::optional<QString>> rootPaths;
};

class ScriptedTerminator final : public BrimlockSessionTerminating
{
public:
    explicit ScriptedTerminator(std::shared_ptr<TerminatorScript> script) : m_script(std::move(script)) { }
    QCoro::Task<BrimlockSessionTerminationResult> terminate(
        QString sessionID, std::optional<QString> projectRootPath) override
    {
        // The copy of the shared pointer lives in the coroutine frame, so the script stays alive
        // across the suspension even if the terminator goes away meanwhile.
        auto script = m_script;
        // The call is recorded before any delay, so a test can see that the kill has started while
        // its answer is still pending.
        script->sessionIDs.append(sessionID);
        script->rootPaths.append(projectRootPath);
        if (script->delayMs > 0) {
            // A local single-shot timer awaited through QCoro delays the answer without blocking
            // the event loop, so tests can act while the kill is pending.
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(script->delayMs);
            co_await timer;
        }
        co_return BrimlockSessionTerminationResult {script->succeeded, script->message};
    }

private:
    std::shared_ptr<TerminatorScript> m_script;
};

// One bootstrapped state on a pinned clock, with its playground workspace.
struct Board
{
    AppStateFixture fixture;
    // Event timestamps and task times are compared with clock.now(), which moves only when a test
    // calls advance.
    TestSupport::PinnedClock clock;
    std::shared_ptr<TerminatorScript> script = std::make_shared<TerminatorScript>();
    std::unique_ptr<AppState> state;
    QUuid project;

    // No terminator: the real one. `presets` fill the settings first.
    explicit Board(bool scriptedTerminator = true, AgentEngine::RunnerParts runnerParts = {},
        const std::function<void(MemorySettingsStore &)> &presets = {})
    {
        // Presets are written before the state is built, so bootstrap reads them.
        if (presets)
            presets(fixture.defaults);
        AppStateOptions options;
        options.dataDirectory = fixture.dataDirectory;
        options.standardDefaults = &fixture.standardDefaults;
        options.legacyDefaults = &fixture.legacySuite;
        options.notificationCenter = std::make_unique<RecordingNotificationCenter>();
        // Notification text is discarded.
        options.notificationOutput = [](const QString &) {};
        options.clock = &clock;
        options.runnerParts = std::move(runnerParts);
        std::unique_ptr<BrimlockSessionTerminating> terminator;
        if (scriptedTerminator)
            terminator = std::make_unique<ScriptedTerminator>(script);
        else
            terminator = std::make_unique<BrimlockSessionTerminator>();
        state = std::make_unique<AppState>(fixture.defaults, std::move(terminator), std::move(options));
        // bootstrap is a coroutine; AppStateFixture::run drives it, and qFatal aborts the test
        // when it did not finish, because no check would mean anything on a half-built state.
        if (!AppStateFixture::run(state->bootstrap()))
            qFatal("bootstrap did not finish");
        // The first project's id is the workspace the tests act on.
        project = state->projects().first().id;
    }

    // Puts a task on the board and in the database, without any event.
    QUuid addTask(BL_TaskStatus status, const std::optional<QString> &workerSessionKey = std::nullopt)
    {
        TaskCreationRequest request;
        request.projectID = project;
        request.title = QStringLiteral("Card ") + rawValue(status);
        request.acceptanceCriteria = QStringLiteral("works");
        request.initialStatus = status;
        // The task is built with the board's clock, so its times equal clock.now() at this point.
        BL_Task task = *TaskCreation::makeTask(request, std::nullopt, QString(), clock);
        task.workerSessionKey = workerSessionKey;
        // The board store is updated directly, which publishes no event, and the test waits for
        // the database write so later reads find the row.
        state->taskStore(project)->applyIncrementalUpdate(task, std::nullopt);
        TestSupport::waitForFuture(state->database().upsertTask(task));
        return task.blID;
    }

    // The task's stored status; nothing when the database has no row for it.
    std::optional<BL_TaskStatus> storedStatus(const QUuid &taskID) const
    {
        // Reads the database, not the board, so an asynchronous write or delete shows only once it
        // has landed; callers poll it.
        auto fetched = state->database().fetchTask(taskID);
        TestSupport::waitForFuture(fetched);
        if (!fetched.result().ok() || !fetched.result().value())
            return std::nullopt;
        return fetched.result().value()->status;
    }

    bool storedInDatabase(const QUuid &taskID) const
    {
        auto fetched = state->database().fetchTask(taskID);
        TestSupport::waitForFuture(fetched);
        // A failed fetch also counts as not stored.
        return fetched.result().ok() && fetched.result().value().has_value();
    }
    bool cancellationSettled() const
    {
        // The 20 second limit covers a real terminator or the scripted delay.
        return TestSupport::waitUntil([&] { return state->cancellationInFlightTaskIDs().isEmpty(); }, 20000);
    }
};

// The detail text a cancellation request publishes for a source tag such as "lan" or
// "task-card-close".
QString requestedDetail(const QString &source)
{
    return QStringLiteral("Cancellation requested (") + source
        + QStringLiteral("); sending Brimlock session kill command.");
}

// Processes whose command line names `text`.
QList<qint64> processesNaming(const QString &text)
{
    QList<qint64> found;
    // Each numeric entry under /proc is a process. Its cmdline file holds the arguments separated
    // by NUL bytes, so a plain substring search finds the text in any argument.
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        bool numeric = false;
        const qint64 pid = it.fileName().toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile cmdline(it.filePath() + QStringLiteral("/cmdline"));
        // A process that ended after the listing fails to open and is skipped.
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(text.toUtf8()))
            found.append(pid);
    }
    return found;
}

// A main node on 127.0.0.1 that mirrors one workspace with a card in the
// backlog, one in progress and one done, and takes every action it is sent.
struct ScriptedMainNode
{
    FakeMainNode node;
    LocalViewer::WorkspaceSummary workspace;
    LocalViewer::TaskSummary backlog = summary(QStringLiteral("Mirrored backlog"), QStringLiteral("backlog"));
    LocalViewer::TaskSummary running = summary(QStringLiteral("Mirrored running"), QStringLiteral("in_progress"));
    LocalViewer::TaskSummary done = summary(QStringLiteral("Mirrored done"), QStringLiteral("completed"));

    ScriptedMainNode()
    {
        workspace.id = QUuid::createUuid();
        workspace.name = QStringLiteral("Remote");
        // All three cards belong to the one mirrored workspace.
        backlog.projectID = running.projectID = done.projectID = workspace.id;
        // Every request other than a bootstrap gets 200 "ok", so each posted action succeeds. A
        // bootstrap returns the one workspace as active, with its three cards.
        node.handler = [this](const FakeMainNode::Request &request) -> std::optional<FakeMainNode::Answer> {
            if (!isBootstrap(request))
                return FakeMainNode::Answer {200, "ok"};
            LocalViewer::BootstrapResponse answer;
            answer.workspaces = {workspace};
            answer.activeWorkspaceID = workspace.id;
            answer.tasks = {backlog, running, done};
            return FakeMainNode::Answer {200, LocalViewer::encode(answer.toJson())};
        };
    }

    // Points the settings at this node; `clientNode` also starts in that mode.
    std::function<void(MemorySettingsStore &)> presets(bool clientNode)
    {
        return [this, clientNode](MemorySettingsStore &defaults) {
            defaults.setValue(AppSettings::clientNodeHostKey, QStringLiteral("127.0.0.1"));
            // The fake server's own port, so the client reaches this node.
            defaults.setValue(AppSettings::clientNodePortKey, node.port());
            if (clientNode)
                defaults.setValue(AppSettings::nodeTypeKey, QStringLiteral("clientNode"));
        };
    }

    static bool isBootstrap(const FakeMainNode::Request &request)
    {
        return request.target.startsWith("/api/bootstrap");
    }
    // Counts the bootstrap requests so far; a rise after an action shows that a sync followed it.
    int bootstraps() const { return int(std::count_if(node.requests().begin(), node.requests().end(), isBootstrap)); }
    QStringList postedRoutes() const
    {
        QStringList routes;
        for (const FakeMainNode::Request &request : node.requests())
            if (request.method == "POST")
                routes.append(QString::fromLatin1(request.target));
        return routes;
    }

private:
    static LocalViewer::TaskSummary summary(const QString &title, const QString &status)
    {
        LocalViewer::TaskSummary task;
        task.id = QUuid::createUuid();
        task.title = title;
        task.status = status;
        // A fixed time, so the summaries do not depend on when the test runs.
        task.updatedAt = TimePoint::fromUnixSeconds(1767600000);
        return task;
    }
};

// The cards an action works on: the node's own on a main node, the mirrored
// ones on a client node.
struct Cards
{
    // For a client node these are the mirrored ids; running is a null uuid when an action on a
    // main node needs no running card.
    QUuid project;
    QUuid backlog;
    QUuid running;
    QUuid done;
};

} // namespace

class AppStateBoardActionsTest : public QObject
{
    Q_OBJECT

private slots:
    void closeOrCancel_data()
    {
        QTest::addColumn<bool>("viaClose");
        QTest::addColumn<BL_TaskStatus>("status");
        // None of these statuses is in progress, so no session needs killing.
        for (BL_TaskStatus status :
            {BL_TaskStatus::backlog, BL_TaskStatus::queued, BL_TaskStatus::completed, BL_TaskStatus::failed}) {
            QTest::addRow("close %s", qPrintable(rawValue(status))) << true << status;
            QTest::addRow("cancel %s", qPrintable(rawValue(status))) << false << status;
        }
    }
    // Closing a card or cancelling a task that is not running deletes it,
    // with no session kill.
    void closeOrCancel()
    {
        QFETCH(bool, viaClose);
        QFETCH(BL_TaskStatus, status);
        Board board;
        // With no shared agent, a queued card stays queued instead of being delegated and started.
        board.state->workerPool().setSharedAgentCount(0); // nothing gets delegated
        const QUuid taskID = board.addTask(status);
        EventRecorder recorder;
        if (viaClose)
            board.state->closeTaskFromBoard(taskID, board.project);
        else
            board.state->cancelRunningTask(taskID, board.project, QStringLiteral("lan-cancel"));

        // Exactly one event, the deletion, with no cancellation request before it.
        QCOMPARE(recorder.types(), QList<BL_EventType> {BL_EventType::taskDeleted});
        const BL_Event deleted = recorder.events.first();
        QCOMPARE(deleted.taskID, taskID);
        QCOMPARE(deleted.projectID, board.project);
        QCOMPARE(deleted.timestamp, board.clock.now());
        // The payload is compared as exact JSON bytes.
        QCOMPARE(deleted.payload.value(), QByteArray(R"({"detail":"Task deleted from board."})"));
        QVERIFY(!board.state->boardTask(board.project, taskID));
        // The database delete is asynchronous, so the row is polled until it is gone.
        QVERIFY(TestSupport::waitUntil([&] { return !board.storedInDatabase(taskID); }));
        // The terminator was never called.
        QVERIFY(board.script->sessionIDs.isEmpty());
    }

    void cancellationOutcome_data()
    {
        const QUuid agent = QUuid::createUuid();
        QTest::addColumn<std::optional<QString>>("sessionKey");
        QTest::addColumn<bool>("killSucceeds");
        QTest::addColumn<std::optional<QUuid>>("expectedAgent"); // nothing: the manager
        // The key names the agent whose turn is recorded. The prefix is matched without regard to
        // case and the key is trimmed, so the first three rows all give the agent.
        QTest::newRow("agent key") << std::optional<QString>(QStringLiteral("agent:") + UuidText::lower(agent)) << true
                                   << std::optional<QUuid>(agent);
        QTest::newRow("upper-case agent id")
            << std::optional<QString>(QStringLiteral("agent:") + UuidText::upper(agent)) << true
            << std::optional<QUuid>(agent);
        QTest::newRow("upper-case prefix, spaces")
            << std::optional<QString>(QStringLiteral(" AGENT:") + UuidText::lower(agent) + QStringLiteral("\n")) << true
            << std::optional<QUuid>(agent);
        // Text after the id makes the key unparseable, so the turn falls back to the manager.
        QTest::newRow("agent key with more text")
            << std::optional<QString>(QStringLiteral("agent:") + UuidText::lower(agent) + QStringLiteral("-x")) << true
            << std::optional<QUuid>();
        // A pending spawn key is not an agent key, so the manager is named.
        QTest::newRow("pending spawn key")
            << std::optional<QString>(QStringLiteral("pending-spawn:1:") + UuidText::lower(agent)) << true
            << std::optional<QUuid>();
        QTest::newRow("no key") << std::optional<QString>() << true << std::optional<QUuid>();
        // A failed kill is still attributed to the parsed agent.
        QTest::newRow("kill fails") << std::optional<QString>(QStringLiteral("agent:") + UuidText::lower(agent))
                                    << false << std::optional<QUuid>(agent);
    }
    // A task in progress without a run: the terminator's answer alone decides.
    void cancellationOutcome()
    {
        QFETCH(std::optional<QString>, sessionKey);
        QFETCH(bool, killSucceeds);
        QFETCH(std::optional<QUuid>, expectedAgent);
        Board board;
        board.script->succeeded = killSucceeds;
        board.script->message = killSucceeds ? QStringLiteral("Session kill command succeeded.")
                                             : QStringLiteral("Session kill failed. Attempts: none");
        const QUuid taskID = board.addTask(BL_TaskStatus::inProgress, sessionKey);
        const QString key = UuidText::lower(taskID);
        // The agent the turn must name: the parsed one, or the manager when a row expects none.
        const QUuid agent = expectedAgent.value_or(board.state->managerID());
        EventRecorder recorder;
        board.state->closeTaskFromBoard(taskID, board.project);

        // The request is published before the call returns; the kill runs later.
        QCOMPARE(recorder.types(), QList<BL_EventType> {BL_EventType::taskModified});
        // The task is in flight at once, but the terminator has not been called, because the kill
        // starts only after control returns to the event loop.
        QVERIFY(board.state->cancellationInFlightTaskIDs().contains(taskID));
        QVERIFY(board.script->sessionIDs.isEmpty());
        const BL_Event requested = recorder.events.first();
        QCOMPARE(requested.timestamp, board.clock.now());
        const auto payload = requested.decodePayload<BL_TaskEventPayload>().value();
        QCOMPARE(payload.detail.value(), requestedDetail(QStringLiteral("task-card-close")));
        // The request event itself names no agent; the agent appears only in the conversation
        // turn.
        QVERIFY(!payload.agentID);
        QCOMPARE(payload.workerSessionKey, sessionKey);
        QVERIFY(!payload.stdoutChunk && !payload.stdoutReset);
        const BL_TaskConversationTurn turn = payload.conversationTurn.value();
        QCOMPARE(turn.role, BL_TaskConversationRole::system);
        QCOMPARE(turn.agentID, agent);
        QCOMPARE(turn.content,
            QStringLiteral("Cancellation requested by user. Sending session kill for ") + key + QStringLiteral("."));

        // Waits for the scripted kill to answer and the outcome to be applied.
        QVERIFY(board.cancellationSettled());
        // The terminator gets the task id in lower case as the session id, not the worker session
        // key, plus the workspace root path.
        QCOMPARE(board.script->sessionIDs, QStringList {key});
        QCOMPARE(board.script->rootPaths.first(), board.state->projects().first().rootPath);
        const BL_Task after = *board.state->boardTask(board.project, taskID);
        // On success: one worker failure whose reason names the source and the session, the task
        // failed, and no error message.
        if (killSucceeds) {
            const QList<BL_Event> failed = recorder.ofType(BL_EventType::workerTaskFailed);
            QCOMPARE(failed.size(), 1);
            const auto result = failed.first().decodePayload<BL_WorkerResultPayload>().value();
            QCOMPARE(result.agentID, agent);
            QVERIFY(!result.outputData);
            QCOMPARE(result.reason.value(),
                QStringLiteral("Task cancelled by user (task-card-close); Brimlock session ") + key
                    + QStringLiteral(" terminated."));
            QCOMPARE(after.status, BL_TaskStatus::failed);
            QVERIFY(!board.state->lastErrorMessage());
        } else {
            // On failure: no worker failure event, a last task modification carrying the failure
            // text, an error message naming the task, and the task still in progress.
            const QString text = QStringLiteral("Cancellation failed (task-card-close): ") + board.script->message;
            QVERIFY(recorder.ofType(BL_EventType::workerTaskFailed).isEmpty());
            const BL_Event failure = recorder.events.last();
            QCOMPARE(failure.type, BL_EventType::taskModified);
            const auto failurePayload = failure.decodePayload<BL_TaskEventPayload>().value();
            QCOMPARE(failurePayload.detail.value(), text);
            QVERIFY(!failurePayload.agentID);
            QCOMPARE(failurePayload.workerSessionKey, sessionKey);
            QCOMPARE(failurePayload.conversationTurn->content, text);
            QCOMPARE(failurePayload.conversationTurn->agentID, agent);
            QCOMPARE(failurePayload.conversationTurn->role, BL_TaskConversationRole::system);
            QCOMPARE(board.state->lastErrorMessage().value(),
                QStringLiteral("Failed to cancel running task ") + key + QStringLiteral(": ") + board.script->message);
            QCOMPARE(after.status, BL_TaskStatus::inProgress);
        }
    }

    void secondCancellationWhileKillingIsIgnored()
    {
        Board board;
        // A 300 ms kill keeps the first cancellation in flight while the repeats arrive.
        board.script->delayMs = 300;
        const QUuid taskID = board.addTask(BL_TaskStatus::inProgress);
        EventRecorder recorder;
        board.state->cancelRunningTask(taskID, board.project, QStringLiteral("lan"));
        // The repeat arrives while the first is in flight and is dropped without a second request
        // event.
        board.state->cancelRunningTask(taskID, board.project, QStringLiteral("lan"));
        // Waiting until the terminator was called makes the close below arrive during the kill's
        // wait rather than before the kill begins.
        QVERIFY(TestSupport::waitUntil([&] { return board.script->sessionIDs.size() == 1; })); // the kill has started
        // A close during the kill starts no cancellation of its own.
        board.state->closeTaskFromBoard(taskID, board.project);
        QVERIFY(board.cancellationSettled());
        QCOMPARE(recorder.countDetail(requestedDetail(QStringLiteral("lan"))), 1);
        QCOMPARE(recorder.countDetail(requestedDetail(QStringLiteral("task-card-close"))), 0);
        QCOMPARE(board.script->sessionIDs.size(), 1);
        // The single kill gives exactly one worker failure.
        QCOMPARE(recorder.ofType(BL_EventType::workerTaskFailed).size(), 1);
    }

    void workerEndingDuringTheKillIsNotOverwritten()
    {
        Board board;
        board.script->delayMs = 300;
        const QUuid taskID = board.addTask(BL_TaskStatus::inProgress);
        EventRecorder recorder;
        board.state->cancelRunningTask(taskID, board.project, QStringLiteral("lan"));
        // The worker ends while the kill is still pending.
        board.state->markWorkerDone(taskID, board.project);
        QCOMPARE(board.state->boardTask(board.project, taskID)->status, BL_TaskStatus::completed);
        // The event count before the kill ends; nothing may be published after that.
        const qsizetype before = recorder.events.size();
        QVERIFY(board.cancellationSettled());
        QCOMPARE(board.script->sessionIDs.size(), 1);
        // The kill still ran once, but its outcome publishes nothing and leaves the completed
        // status untouched.
        QCOMPARE(recorder.events.size(), before);
        QCOMPARE(board.state->boardTask(board.project, taskID)->status, BL_TaskStatus::completed);
        QVERIFY(!board.state->lastErrorMessage());
    }

    // The board actions go where the node role says: on a main node they
    // change the own board and database and nothing is sent; on a client node
    // exactly one request goes to the main node and nothing changes here.
    // The last row changes the role between two actions.
    void boardActionsFollowTheNodeRole_data()
    {
        QTest::addColumn<bool>("clientNode");
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("route"); // on a client node
        // After the action: switch the role and do this one too.
        QTest::addColumn<QString>("thenAction");
        QTest::addColumn<QString>("thenRoute");
        // Each action paired with the route a client node must post it to: marking done shares the
        // move route, and closing from the board shares the delete route.
        const QList<std::pair<QString, QString>> actions = {{"create", "/api/tasks"}, {"move", "/api/move"},
            {"markWorkerDone", "/api/move"}, {"closeFromBoard", "/api/tasks/delete"}, {"cancel", "/api/tasks/cancel"},
            {"delete", "/api/tasks/delete"}, {"clearDone", "/api/tasks/clear-done"}};
        // Every action runs once on a main node and once on a client node; only the final row adds
        // a second action.
        for (bool client : {false, true})
            for (const auto &[action, route] : actions)
                QTest::addRow("%s: %s", client ? "client node" : "main node", qPrintable(action))
                    << client << action << route << QString() << QString();
        // Starts on a main node and deletes the own done card, then switches to client mode and
        // moves a mirrored card.
        QTest::newRow("main node deletes, then as a client node moves") << false << "delete"
                                                                        << "/api/tasks/delete"
                                                                        << "move"
                                                                        << "/api/move";
    }

    void boardActionsFollowTheNodeRole()
    {
        QFETCH(bool, clientNode);
        QFETCH(QString, action);
        QFETCH(QString, route);
        QFETCH(QString, thenAction);
        QFETCH(QString, thenRoute);
        ScriptedMainNode mainNode;
        // The presets point the settings at the fake node, and on client rows they start the state
        // in client mode.
        Board board(true, {}, mainNode.presets(clientNode));
        AppState &state = *board.state;
        // A card the main node would move into the queue stays there.
        state.workerPool().setSharedAgentCount(0);
        board.script->succeeded = true;

        auto ownCards = [&] {
            // Only these two actions need a running card; its agent session key gives a cancel an
            // agent to name.
            const bool needsRunning = action == QStringLiteral("markWorkerDone") || action == QStringLiteral("cancel");
            return Cards {board.project, board.addTask(BL_TaskStatus::backlog),
                needsRunning ? board.addTask(
                    BL_TaskStatus::inProgress, QStringLiteral("agent:") + UuidText::lower(QUuid::createUuid()))
                             : QUuid(),
                board.addTask(BL_TaskStatus::completed)};
        };
        auto mirroredCards = [&] {
            return Cards {mainNode.workspace.id, mainNode.backlog.id, mainNode.running.id, mainNode.done.id};
        };
        // Maps each action name onto one AppState call on a fixed card: move takes the done card
        // back to the backlog, close takes the backlog card, and delete takes the done card.
        auto perform = [&](const QString &what, const Cards &cards) {
            if (what == QStringLiteral("create")) {
                TaskCreationRequest request;
                request.projectID = cards.project;
                request.title = QStringLiteral("Fresh card");
                request.acceptanceCriteria = QStringLiteral("works");
                request.initialStatus = BL_TaskStatus::backlog;
                state.createTask(request);
            } else if (what == QStringLiteral("move")) {
                state.moveTask(cards.done, BL_TaskStatus::backlog, cards.project);
            } else if (what == QStringLiteral("markWorkerDone")) {
                state.markWorkerDone(cards.running, cards.project);
            } else if (what == QStringLiteral("closeFromBoard")) {
                state.closeTaskFromBoard(cards.backlog, cards.project);
            } else if (what == QStringLiteral("cancel")) {
                state.cancelRunningTask(cards.running, cards.project, QStringLiteral("task-menu"));
            } else if (what == QStringLiteral("delete")) {
                state.deleteTask(cards.done, cards.project);
            } else {
                QCOMPARE(what, QStringLiteral("clearDone"));
                state.clearDoneTasks(cards.project);
            }
        };
        auto boardStatus = [&](const Cards &cards, const QUuid &taskID) -> std::optional<BL_TaskStatus> {
            const auto task = state.boardTask(cards.project, taskID);
            return task ? std::optional<BL_TaskStatus>(task->status) : std::nullopt;
        };
        // The own board and its database show the action's outcome.
        auto changedHere = [&](const QString &what, const Cards &cards) {
            // Polls until the board and the database agree on the status; nothing on both means
            // the card is gone from each.
            auto both = [&](const QUuid &taskID, std::optional<BL_TaskStatus> status) {
                return TestSupport::waitUntil(
                    [&] { return boardStatus(cards, taskID) == status && board.storedStatus(taskID) == status; },
                    20000);
            };
            if (what == QStringLiteral("create")) {
                // The created card is the first one not among the three prepared cards, and it
                // must be stored in the backlog.
                QVERIFY(TestSupport::waitUntil([&] {
                    for (const BL_Task &task : state.taskStore(cards.project)->taskByID())
                        if (!QList<QUuid> {cards.backlog, cards.running, cards.done}.contains(task.blID))
                            return board.storedStatus(task.blID) == BL_TaskStatus::backlog;
                    return false;
                }));
            } else if (what == QStringLiteral("move")) {
                QVERIFY(both(cards.done, BL_TaskStatus::backlog));
            } else if (what == QStringLiteral("markWorkerDone")) {
                QVERIFY(both(cards.running, BL_TaskStatus::completed));
            } else if (what == QStringLiteral("closeFromBoard")) {
                QVERIFY(both(cards.backlog, std::nullopt));
            } else if (what == QStringLiteral("cancel")) {
                QVERIFY(both(cards.running, BL_TaskStatus::failed));
            } else {
                // clearDone removes the done card and keeps the backlog card.
                QVERIFY(both(cards.done, std::nullopt));
                QVERIFY(both(cards.backlog, BL_TaskStatus::backlog));
            }
        };
        // Exactly one request on the route, then the sync it asks for; the
        // mirror is as before and the database holds none of its cards.
        auto sentToMainNode = [&](const QString &what, const QString &expectedRoute, const Cards &cards) {
            // A snapshot of the mirror: a client node must not change it locally, neither right
            // after the call nor after the sync.
            const auto mirrorBefore = state.taskStore(cards.project)->taskByID();
            const int syncsBefore = mainNode.bootstraps();
            const qsizetype postsBefore = mainNode.postedRoutes().size();
            perform(what, cards);
            QCOMPARE(state.taskStore(cards.project)->taskByID(), mirrorBefore);
            // The post is followed by a bootstrap; waiting for it and for the sync to end makes
            // the later comparison see any refresh.
            QVERIFY(TestSupport::waitUntil([&] { return mainNode.bootstraps() > syncsBefore; }, 20000));
            QVERIFY(TestSupport::waitUntil([&] { return !state.clientNode().isClientNodeSyncInFlight(); }));
            // Lets queued work run so that every post has reached the server before it is counted.
            TestSupport::drainMainThread();
            // Exactly one new POST since the snapshot, on the expected route.
            QCOMPARE(mainNode.postedRoutes().mid(postsBefore), QStringList {expectedRoute});
            QCOMPARE(state.taskStore(cards.project)->taskByID(), mirrorBefore);
            // Mirrored card ids never reach the database.
            for (const QUuid &taskID : {cards.backlog, cards.running, cards.done})
                QVERIFY(!board.storedStatus(taskID));
            auto stored = state.database().fetchTasks(cards.project);
            QVERIFY(TestSupport::waitForFuture(stored));
            // The mirrored workspace has no stored tasks at all.
            QVERIFY(stored.result().ok() && stored.result().value().isEmpty());
            QVERIFY(!state.lastErrorMessage());
        };

        QCOMPARE(state.isClientNodeMode(), clientNode);
        if (clientNode) {
            // Waits for the first sync to bring the mirrored workspace with its three cards before
            // acting on it.
            QVERIFY(TestSupport::waitUntil([&] {
                return state.taskStore(mainNode.workspace.id) != nullptr
                    && state.taskStore(mainNode.workspace.id)->taskByID().size() == 3;
            }));
            sentToMainNode(action, route, mirroredCards());
            return;
        }

        const Cards own = ownCards();
        perform(action, own);
        changedHere(action, own);
        TestSupport::drainMainThread();
        // On a main node the fake server was never contacted, not even for a bootstrap.
        QVERIFY(mainNode.node.requests().isEmpty());
        if (thenAction.isEmpty())
            return;

        // The switch: the own workspaces go aside, the mirror comes in, and
        // the next action goes to the main node.
        state.setClientNodeModeEnabled(true);
        QVERIFY(state.isClientNodeMode());
        QVERIFY(TestSupport::waitUntil([&] {
            return state.taskStore(mainNode.workspace.id) != nullptr
                && state.taskStore(mainNode.workspace.id)->taskByID().size() == 3;
        }));
        QVERIFY(TestSupport::waitUntil([&] { return !state.clientNode().isClientNodeSyncInFlight(); }));
        // The switch only reads from the main node; nothing has been posted yet.
        QVERIFY(mainNode.postedRoutes().isEmpty());
        sentToMainNode(thenAction, thenRoute, mirroredCards());
        // Back to a main node: the own board is as the first action left it.
        state.setClientNodeModeEnabled(false);
        // The done card deleted before the switch does not come back, and the backlog card is
        // still there.
        QVERIFY(!state.boardTask(own.project, own.done));
        QCOMPARE(boardStatus(own, own.backlog), std::optional<BL_TaskStatus>(BL_TaskStatus::backlog));
    }

    void markWorkerDonePublishesForAnyTask()
    {
        Board board;
        board.state->workerPool().setSharedAgentCount(0);
        const QUuid queued = board.addTask(BL_TaskStatus::queued);
        const QUuid unknownWorkspace = QUuid::createUuid();
        EventRecorder recorder;
        // A queued card, not in progress, still gets a completion event.
        board.state->markWorkerDone(queued, board.project);
        // Even a workspace the state does not know gets the event, carrying that workspace id.
        board.state->markWorkerDone(queued, unknownWorkspace);
        const QList<BL_Event> done = recorder.ofType(BL_EventType::workerTaskCompleted);
        QCOMPARE(done.size(), 2);
        QCOMPARE(done[0].taskID, queued);
        // The completion event has no payload.
        QVERIFY(!done[0].payload);
        QCOMPARE(done[0].timestamp, board.clock.now());
        QCOMPARE(done[1].projectID, unknownWorkspace);
    }

    void moveTask_data()
    {
        QTest::addColumn<BL_TaskStatus>("from");
        QTest::addColumn<BL_TaskStatus>("to");
        QTest::newRow("backlog to completed") << BL_TaskStatus::backlog << BL_TaskStatus::completed;
        QTest::newRow("completed to backlog") << BL_TaskStatus::completed << BL_TaskStatus::backlog;
        QTest::newRow("already failed") << BL_TaskStatus::failed << BL_TaskStatus::failed;
        QTest::newRow("already in progress") << BL_TaskStatus::inProgress << BL_TaskStatus::inProgress;
    }
    void moveTask()
    {
        QFETCH(BL_TaskStatus, from);
        QFETCH(BL_TaskStatus, to);
        Board board;
        const QUuid taskID = board.addTask(from);
        // Moving the clock lets updatedAt show whether the move touched the task: a real move sets
        // it to the new time.
        board.clock.advance(10);
        EventRecorder recorder;
        board.state->moveTask(taskID, to, board.project);
        const BL_Task after = *board.state->boardTask(board.project, taskID);
        QCOMPARE(after.status, to);
        // A move to the same status publishes nothing.
        if (from == to) {
            QVERIFY(recorder.events.isEmpty());
        } else {
            // Only the first two events are fixed here; a move can be followed by more.
            QCOMPARE(recorder.types().mid(0, 2),
                (QList<BL_EventType> {BL_EventType::taskMoved, BL_EventType::taskModified}));
            QCOMPARE(after.updatedAt, board.clock.now());
        }
        // Stored in both cases: the row follows the board's copy.
        QVERIFY(TestSupport::waitUntil([&] {
            // The status and last activity date are matched through their database text, so the
            // row follows the board's copy.
            auto fetched = board.state->database().fetchTask(taskID);
            TestSupport::waitForFuture(fetched);
            return fetched.result().ok() && fetched.result().value() && fetched.result().value()->status == to
                && fetched.result().value()->taskLastActivityDate.toDatabaseText()
                == after.taskLastActivityDate.toDatabaseText();
        }));
    }

    void moveIntoTheQueueDelegatesAtOnce()
    {
        Board board; // first: it gives the test its home
        BrimlockStandIn standIn;
        BrimlockStandIn::installInToolHome();
        standIn.setScenario(
            QJsonObject {{"agent", QJsonObject {{"*", QJsonObject {{"text", "Dispatched `qs-worker-1` now running"}}}}},
                {"history", QJsonObject {{"*", QJsonArray {QJsonObject {{"text", "All completed successfully."}}}}}}});
        const QUuid taskID = board.addTask(BL_TaskStatus::backlog);
        EventRecorder recorder;
        // With shared agents free, entering the queue delegates synchronously, so the delegation
        // event is recorded before the call returns.
        board.state->moveTask(taskID, BL_TaskStatus::queued, board.project);
        QVERIFY(recorder.types().contains(BL_EventType::taskDelegated));
        QVERIFY(TestSupport::waitUntil(
            [&] { return board.state->boardTask(board.project, taskID)->status == BL_TaskStatus::completed; }, 30000));
    }

    void deleteTask()
    {
        Board board;
        // Keeps the queued card from being delegated.
        board.state->workerPool().setSharedAgentCount(0);
        const QUuid taskID = board.addTask(BL_TaskStatus::backlog);
        const QUuid other = board.addTask(BL_TaskStatus::queued);
        EventRecorder recorder;
        board.state->deleteTask(taskID, board.project);
        QVERIFY(!board.state->boardTask(board.project, taskID));
        QVERIFY(board.state->boardTask(board.project, other));
        QCOMPARE(recorder.countDetail(QStringLiteral("Task deleted from board.")), 1);
        QVERIFY(TestSupport::waitUntil([&] { return !board.storedInDatabase(taskID); }));
        QVERIFY(board.storedInDatabase(other));

        // A task that is not on the board is still announced as deleted; an
        // unknown workspace changes nothing.
        recorder.events.clear();
        const QUuid missing = QUuid::createUuid();
        // A task that is not on the board still gets a deletion event.
        board.state->deleteTask(missing, board.project);
        // An unknown workspace gives no event and leaves the card in place.
        board.state->deleteTask(other, QUuid::createUuid());
        QCOMPARE(recorder.types(), QList<BL_EventType> {BL_EventType::taskDeleted});
        QCOMPARE(recorder.events.first().taskID, missing);
        QVERIFY(board.state->boardTask(board.project, other));
        TestSupport::drainMainThread();
        // Neither case leaves an error message.
        QVERIFY(!board.state->lastErrorMessage());
    }

    void clearDoneTasks()
    {
        Board board;
        board.state->workerPool().setSharedAgentCount(0);
        QHash<BL_TaskStatus, QUuid> ids;
        // One card per status; completed and failed are the ones the clear removes.
        for (BL_TaskStatus status : TaskBoardStore::allStatuses())
            ids.insert(status, board.addTask(status));
        EventRecorder recorder;
        board.state->clearDoneTasks(board.project);

        const QList<BL_Event> deleted = recorder.ofType(BL_EventType::taskDeleted);
        // Only the two deletion events, nothing else.
        QCOMPARE(recorder.events.size(), 2);
        QCOMPARE(deleted.size(), 2);
        QSet<QUuid> cleared;
        for (const BL_Event &event : deleted) {
            cleared.insert(event.taskID);
            QCOMPARE(event.payload.value(), QByteArray(R"({"detail":"Done task cleared from board."})"));
        }
        QCOMPARE(cleared, (QSet<QUuid> {ids[BL_TaskStatus::completed], ids[BL_TaskStatus::failed]}));
        QCOMPARE(board.state->taskStore(board.project)->taskByID().size(), 3);
        for (BL_TaskStatus status : {BL_TaskStatus::backlog, BL_TaskStatus::queued, BL_TaskStatus::inProgress})
            QVERIFY(board.state->boardTask(board.project, ids[status]));
        QVERIFY(TestSupport::waitUntil([&] {
            return !board.storedInDatabase(ids[BL_TaskStatus::completed])
                && !board.storedInDatabase(ids[BL_TaskStatus::failed]);
        }));
        QVERIFY(board.storedInDatabase(ids[BL_TaskStatus::backlog]));

        recorder.events.clear();
        // A second clear finds nothing to remove and sends nothing.
        board.state->clearDoneTasks(board.project);
        QVERIFY(recorder.events.isEmpty());
    }

    void noBoardNoAction()
    {
        Board board;
        const QUuid taskID = board.addTask(BL_TaskStatus::inProgress);
        const QUuid elsewhere = QUuid::createUuid();
        EventRecorder recorder;
        // Each action names a workspace with no board, so none of them acts, even though the task
        // exists in another workspace.
        board.state->moveTask(taskID, BL_TaskStatus::completed, elsewhere);
        board.state->closeTaskFromBoard(taskID, elsewhere);
        board.state->cancelRunningTask(taskID, elsewhere, QStringLiteral("lan"));
        board.state->clearDoneTasks(elsewhere);
        QVERIFY(recorder.events.isEmpty());
        QVERIFY(board.state->cancellationInFlightTaskIDs().isEmpty());
        QCOMPARE(board.state->boardTask(board.project, taskID)->status, BL_TaskStatus::inProgress);
    }

    void cancellingARunningTaskEndsItsProcesses_data()
    {
        QTest::addColumn<bool>("realTerminator");
        QTest::addColumn<QString>("reasonEnd");
        // With the real terminator the session kill succeeds. With the scripted one the kill
        // fails, and the reason says the run's process was ended instead.
        QTest::newRow("session killed") << true << QStringLiteral(" terminated.");
        QTest::newRow("kill fails, run's process ended")
            << false << QStringLiteral("; session kill failed but fallback process termination succeeded.");
    }
    void cancellingARunningTaskEndsItsProcesses()
    {
        QFETCH(bool, realTerminator);
        QFETCH(QString, reasonEnd);
        // Passing false for the real terminator keeps the scripted one, which is set to fail
        // below.
        Board board(!realTerminator); // first: it gives the test its home
        BrimlockStandIn standIn;
        BrimlockStandIn::installInToolHome();
        // The agent answer sleeps, so the process is still running when the cancel arrives.
        standIn.setScenario(
            QJsonObject {{"agent", QJsonObject {{"*", QJsonObject {{"text", "late"}, {"sleep", 30}}}}}});
        // These settings matter only to the scripted terminator.
        board.script->succeeded = false;
        board.script->message = QStringLiteral("Session kill failed. Attempts: scripted");

        EventRecorder recorder;
        TaskCreationRequest request;
        request.projectID = board.project;
        request.title = QStringLiteral("Sleep a while");
        request.acceptanceCriteria = QStringLiteral("never");
        request.initialStatus = BL_TaskStatus::queued;
        board.state->createTask(request);
        // The first event after the recorder was made is the creation's, which carries the new
        // task id.
        const QUuid taskID = recorder.events.first().taskID;
        const QString key = UuidText::lower(taskID);
        QVERIFY(TestSupport::waitUntil(
            [&] {
                return board.state->boardTask(board.project, taskID)->status == BL_TaskStatus::inProgress
                    && !standIn.invocations().isEmpty() && !processesNaming(key).isEmpty();
            },
            20000));

        board.state->closeTaskFromBoard(taskID, board.project);
        QVERIFY(board.cancellationSettled());
        const BL_Task after = *board.state->boardTask(board.project, taskID);
        QCOMPARE(after.status, BL_TaskStatus::failed);
        QCOMPARE(after.workerState, BL_TaskWorkerState::workerFailed);
        // Exactly the cancellation's own failure: the command that the stop
        // ended while its run waited between two looks is not reported too.
        QVERIFY(TestSupport::waitUntil([&] {
            // hasActiveRun gives a future; the run has ended once it resolves to false.
            auto active = board.state->agentEngine().runner().hasActiveRun(taskID);
            return TestSupport::waitForFuture(active) && !active.result();
        }));
        TestSupport::drainMainThread();
        const QList<BL_Event> failed = recorder.ofType(BL_EventType::workerTaskFailed);
        QCOMPARE(failed.size(), 1);
        const QString reason = failed.first().decodePayload<BL_WorkerResultPayload>()->reason.value();
        QVERIFY2(reason.startsWith(QStringLiteral("Task cancelled by user (task-card-close)")), qPrintable(reason));
        QVERIFY2(reason.endsWith(reasonEnd), qPrintable(reason));
        // No event may carry a worker-failure detail from the ended command.
        for (const BL_Event &event : std::as_const(recorder.events)) {
            const auto payload = event.decodePayload<BL_TaskEventPayload>();
            QVERIFY2(!payload || !payload->detail || !payload->detail->startsWith(QStringLiteral("Worker failure")),
                qPrintable(*payload->detail));
        }
        // Every process naming the key must be gone within 15 seconds.
        QVERIFY(TestSupport::waitUntil([&] { return processesNaming(key).isEmpty(); }, 15000));
        // The slot comes back once the cancelled run has ended.
        QVERIFY(TestSupport::waitUntil([&] { return board.state->workerPool().activeAssignmentCount() == 0; }));
        // Neither outcome leaves an error message.
        QVERIFY(!board.state->lastErrorMessage());
    }

    // A run waiting for its next decision has no process to end: when the
    // session kill fails too, nothing was terminated and the cancellation
    // failed. The stopped run still gives its pool slot back.
    void cancellingARunBetweenCommandsWithAFailedKill()
    {
        auto decisions = std::make_shared<ScriptedAgentParts::DecisionEngine>();
        auto tools = std::make_shared<ScriptedAgentParts::ToolExecutor>();
        // The tool executor reports that cancelling ended nothing.
        tools->setCancelAnswer(false);
        // A decision that finishes only when the test says so holds the run between commands.
        const ScriptedAgentParts::Pending<BL_AgentDecision> thinking;
        decisions->add(thinking.future());
        // These scripted parts take the place of the runner's decision engine and tool executor.
        Board board(true, {decisions, tools});
        board.script->succeeded = false;
        board.script->message = QStringLiteral("Session kill failed. Attempts: scripted");

        EventRecorder recorder;
        TaskCreationRequest request;
        request.projectID = board.project;
        request.title = QStringLiteral("Think");
        request.acceptanceCriteria = QStringLiteral("never");
        request.initialStatus = BL_TaskStatus::queued;
        board.state->createTask(request);
        const QUuid taskID = recorder.events.first().taskID;
        const QString key = UuidText::lower(taskID);
        // One call means the run is now waiting on the pending decision.
        QVERIFY(decisions->waitForCalls(1));
        QVERIFY(TestSupport::waitUntil(
            [&] { return board.state->boardTask(board.project, taskID)->status == BL_TaskStatus::inProgress; }));
        // The waiting run holds one pool slot.
        QCOMPARE(board.state->workerPool().activeAssignmentCount(), 1);

        board.state->cancelRunningTask(taskID, board.project, QStringLiteral("lan"));
        QVERIFY(board.cancellationSettled());
        // Neither the kill nor a process end succeeded, so no worker failure is published; only
        // the failure detail appears, once.
        QVERIFY(recorder.ofType(BL_EventType::workerTaskFailed).isEmpty());
        QCOMPARE(recorder.countDetail(QStringLiteral("Cancellation failed (lan): ") + board.script->message), 1);
        QCOMPARE(board.state->lastErrorMessage().value(),
            QStringLiteral("Failed to cancel running task ") + key + QStringLiteral(": ") + board.script->message);
        QCOMPARE(board.state->boardTask(board.project, taskID)->status, BL_TaskStatus::inProgress);

        // The run was stopped all the same; once it has ended, its slot is free.
        thinking.finish(BL_AgentDecision::finish(std::nullopt));
        // Finishing the decision lets the stopped run return, after which it is no longer active.
        QVERIFY(TestSupport::waitUntil([&] {
            auto active = board.state->agentEngine().runner().hasActiveRun(taskID);
            return TestSupport::waitForFuture(active) && !active.result();
        }));
        QVERIFY(TestSupport::waitUntil([&] { return board.state->workerPool().activeAssignmentCount() == 0; }));
        // The finish decision does not complete the task, because the run was stopped.
        QVERIFY(recorder.ofType(BL_EventType::workerTaskCompleted).isEmpty());
    }
};

QTEST_GUILESS_MAIN(AppStateBoardActionsTest)
#include "tst_appstateboardactions.moc"
