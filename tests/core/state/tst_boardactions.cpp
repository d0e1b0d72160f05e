/*
 * Drives BoardActions, which moves, deletes, clears and cancels tasks, against a real
 * TaskBoardStore, a real SQLite task database in a temporary folder and a private event bus. Rig
 * implements every hook BoardActions calls and writes each call to a text log. Tests check, in
 * order, the board right after the call, the events published on the bus, and the call log.
 * Database writes and cancellations finish on later event-loop turns, so tests wait for them with
 * TestSupport::waitUntil or drainMainThread. ScriptedTerminator answers session kills from a
 * shared script, and AnsweringAtOnce wraps the database to check when failures are shown. Several
 * tests destroy the actions mid-operation to check that pending work is dropped.
 */
#include "StateDoubles.h"
#include "TestSupport.h"
#include "core/agents/BrimlockSessionTerminator.h"
#include "core/board/TaskBoardStore.h"
#include "core/common/UuidText.h"
#include "core/state/BoardActions.h"
#include "core/state/TaskCreation.h"
#include "core/storage/SQLiteDatabaseService.h"

#include <QCoroTimer>
#include <QPromise>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <SQLiteCpp/SQLiteCpp.h>

namespace {

// What the scripted terminator answers, and what it was asked.
struct TerminatorScript
{
    bool succeeded = true;
    QString message = QStringLiteral("Session kill command succeeded.");
    // A delayMs above zero makes terminate wait on a single-shot timer before it answers, so a
    // cancellation stays in flight across event-loop turns.
    int delayMs = 0;
    QStringList sessionIDs;
    QList<std::optional<QString>> rootPaths;
    // Counts terminations that reached their answer, including those whose caller was already
    // gone.
    int finished = 0;
};

class ScriptedTerminator final : public BrimlockSessionTerminating
{
public:
    explicit ScriptedTerminator(std::shared_ptr<TerminatorScript> script) : m_script(std::move(script)) { }
    QCoro::Task<BrimlockSessionTerminationResult> terminate(
        QString sessionID, std::optional<QString> projectRootPath) override
    {
        // The local copy of the shared pointer keeps the script alive in the coroutine frame
        // across the co_await.
        auto script = m_script;
        // The arguments are logged before any wait, so a test can see that the kill started while
        // it is still pending.
        script->sessionIDs.append(sessionID);
        script->rootPaths.append(projectRootPath);
        if (script->delayMs > 0) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(script->delayMs);
            co_await timer;
        }
        ++script->finished;
        co_return BrimlockSessionTerminationResult {script->succeeded, script->message};
    }

private:
    std::shared_ptr<TerminatorScript> m_script;
};

// The task database as a quick one on a loaded machine looks to its caller: a
// delete has been answered when the call returns. During the call it puts
// `mark` on the event loop, where it runs after whatever the caller does
// within the turn that made the call.
class AnsweringAtOnce final : public DatabaseServiceProtocol
{
public:
    AnsweringAtOnce(DatabaseServiceProtocol &inner, std::function<void()> mark)
        : m_inner(inner), m_mark(std::move(mark))
    {
    }
    // Every method except deleteTask passes straight through to the inner database.
    QFuture<Result<void>> migrate() override { return m_inner.migrate(); }
    QFuture<Result<void>> upsertProject(const BL_Workspace &workspace) override
    {
        return m_inner.upsertProject(workspace);
    }
    QFuture<Result<std::optional<BL_Task>>> fetchTask(const QUuid &id) override { return m_inner.fetchTask(id); }
    QFuture<Result<QList<BL_Task>>> fetchTasks(const QUuid &projectID) override
    {
        return m_inner.fetchTasks(projectID);
    }
    QFuture<Result<void>> upsertTask(const BL_Task &task) override { return m_inner.upsertTask(task); }
    QFuture<Result<void>> deleteTask(const QUuid &id) override
    {
        // Blocks until the inner delete has finished, then queues mark. The queued call runs only
        // after control returns to the event loop, so mark sees whether the caller acted on the
        // answer within its own turn.
        QFuture<Result<void>> answer = m_inner.deleteTask(id);
        answer.waitForFinished();
        QMetaObject::invokeMethod(QCoreApplication::instance(), m_mark, Qt::QueuedConnection);
        return answer;
    }

private:
    DatabaseServiceProtocol &m_inner;
    std::function<void()> m_mark;
};

// The board actions over a real board, a real task database in a temporary
// folder and a bus of their own; every hook records its call.
struct Rig final : TaskCheckpoints, PreviewRefresh, TaskExecutionCanceller, TaskDelegation
{
    // Declared first, so it is destroyed last, after the database and the actions that use the
    // file inside it.
    QTemporaryDir folder;
    TestSupport::PinnedClock clock;
    BLEventBus bus;
    std::unique_ptr<SQLiteDatabaseService> database;
    StateDoubles doubles;
    // The same board is handed to the workspace doubles through insertTaskStore, and `store`
    // refers to it for direct inspection.
    std::shared_ptr<TaskBoardStore> board = std::make_shared<TaskBoardStore>(QList<BL_Task> {}, clock);
    TaskBoardStore &store = *board;
    std::shared_ptr<TerminatorScript> script = std::make_shared<TerminatorScript>();
    ScriptedTerminator terminator {script};
    // The only workspace the doubles know, so actions given any other project ID find no board.
    const QUuid project = QUuid::createUuid();
    // Speaks for a cancellation whose session key carries no agent ID.
    const QUuid manager = QUuid::createUuid();
    const QString rootPath = QStringLiteral("/work/space");

    // These members refer to state inside the doubles, so tests can switch sync on and read the
    // last error through Rig.
    ClientNodeSwitch &clientNode = doubles.clientNode;
    bool &syncOn = doubles.cloudSync;
    bool processEnded = false; // what stopping the run answers
    // While it is set, cancelTaskExecution hands out this promise's future, and the run's answer
    // waits until the test adds a result or drops the promise.
    std::optional<QPromise<bool>> pendingRun; // set: stopping the run waits for the test
    QStringList calls;
    QList<QUuid> runsStopped;
    std::optional<QString> &lastError = doubles.lastError;

    QList<BL_Event> events;
    // Logs every published event in order. It is declared after `events`, so it is destroyed first
    // and no event can arrive in a destroyed list.
    BLEventSubscription subscription = bus.subscribe([this](const BL_Event &event) { events.append(event); });

    // Declared last, so it is destroyed before the hooks and the database it refers to.
    // useDatabase replaces it.
    std::unique_ptr<BoardActions> actions;

    Rig()
    {
        auto opened = SQLiteDatabaseService::open(folder.filePath(QStringLiteral("tessaron.sqlite")), clock);
        // Without the database no test can run, so a failed open stops the whole test binary.
        if (!opened.ok())
            qFatal("no database: %s", qPrintable(opened.errorMessage()));
        database = std::move(opened.value());

        BL_Workspace workspace;
        workspace.id = project;
        workspace.name = QStringLiteral("space");
        workspace.rootPath = rootPath;
        doubles.workspaces.setProjects({workspace});
        doubles.workspaces.insertTaskStore(project, board);
        // These hooks log in the same form as record, which is why expected call lists read like
        // "persist A in_progress".
        doubles.onPersist = [this](const BL_Task &task) { record(QStringLiteral("persist"), task.blID, task.status); };
        doubles.poll = [this](QString reason) -> QCoro::Task<> {
            calls.append(QStringLiteral("poll ") + reason);
            co_return;
        };
        doubles.onSyncCall = [this](const QString &what, const QUuid &taskID) { record(what, taskID); };
        useDatabase(*database);
    }

    // New actions over `other` in place of the task database.
    void useDatabase(DatabaseServiceProtocol &other)
    {
        // Rig serves as all four concerns. Replacing the actions destroys the old object and
        // whatever work it still has pending.
        actions = std::make_unique<BoardActions>(clock, bus, other, terminator, manager, doubles.context(),
            BoardActions::Concerns {*this, *this, *this, *this});
    }

    // TaskCheckpoints
    TaskGitCheckpointService service() const override { return TaskGitCheckpointService(folder.path(), clock); }
    void captureBefore(const QUuid &taskID, const QUuid &) override { record(QStringLiteral("before"), taskID); }
    // Calls done at once, so anything waiting on the start checkpoint goes on in the same turn.
    void whenStartCheckpointIn(const QUuid &, const QUuid &, bool, std::function<void()> done) override { done(); }
    void captureAfter(const QUuid &taskID, const QUuid &) override { record(QStringLiteral("after"), taskID); }
    void finalizePendingIfNeeded(const QUuid &, const QUuid &) override { }
    void reconcilePending() override { }

    // PreviewRefresh
    bool requestRefreshIfVisible(const std::optional<QUuid> &) override
    {
        calls.append(QStringLiteral("refresh"));
        return true;
    }

    // TaskExecutionCanceller
    QFuture<bool> cancelTaskExecution(QUuid taskID) override
    {
        // Every stop request is logged. The answer comes from pendingRun's future when it is set,
        // and otherwise is a ready future holding processEnded.
        runsStopped.append(taskID);
        if (pendingRun) {
            pendingRun->start();
            return pendingRun->future();
        }
        return QtFuture::makeReadyFuture(processEnded);
    }

    // TaskDelegation
    void createTask(const TaskCreationRequest &) override { }
    void requestDelegation(const QUuid &, const QUuid &, const QString &) override { }
    void refreshWorkerStats(const QUuid &) override { }
    void scheduleReadyTasksIfCapacity(const QUuid &) override { calls.append(QStringLiteral("schedule")); }
    void reconcileRunningAssignments(const QUuid &) override { }
    void takeUpInterruptedTasks() override { }
    void takeUpInterruptedTasks(const QUuid &) override { }
    bool agentRunGoesOn(const QUuid &, const QUuid &) const override { return false; }

    void record(const QString &what, const QUuid &taskID, std::optional<BL_TaskStatus> status = std::nullopt)
    {
        // For example, "persist", A's ID and completed give "persist A completed".
        QString line = what + u' ' + label(taskID);
        if (status)
            line += u' ' + rawValue(*status);
        calls.append(line);
    }
    // Tasks show in the call log by their title.
    QString label(const QUuid &taskID) const { return titles.value(taskID, UuidText::lower(taskID)); }
    QHash<QUuid, QString> titles;

    // Puts a task on the board and in the database, without any event.
    QUuid addTask(
        const QString &title, BL_TaskStatus status, const std::optional<QString> &workerSessionKey = std::nullopt)
    {
        // Creates the task through TaskCreation and applies it to the store directly, so no event
        // is published. The row is also written to the database, and the method waits for that
        // write and aborts on failure, so each test starts from a stored row.
        TaskCreationRequest request;
        request.projectID = project;
        request.title = title;
        request.acceptanceCriteria = QStringLiteral("works");
        request.initialStatus = status;
        BL_Task task = *TaskCreation::makeTask(request, std::nullopt, QString(), clock);
        task.workerSessionKey = workerSessionKey;
        store.applyIncrementalUpdate(task, std::nullopt);
        const auto stored = database->upsertTask(task);
        if (!TestSupport::waitForFuture(stored) || !stored.result().ok())
            qFatal("task not stored");
        titles.insert(task.blID, title);
        return task.blID;
    }
    bool stored(const QUuid &taskID) const
    {
        // True only when the fetch succeeded and found a row; a failed fetch counts as not stored.
        auto fetched = database->fetchTask(taskID);
        TestSupport::waitForFuture(fetched);
        return fetched.result().ok() && fetched.result().value().has_value();
    }
    bool settled() const
    {
        // True once no cancellation is in flight, within waitUntil's time limit.
        return TestSupport::waitUntil([&] { return actions->cancellationInFlightTaskIDs().isEmpty(); });
    }
    QList<BL_EventType> types() const
    {
        QList<BL_EventType> list;
        for (const BL_Event &event : events)
            list.append(event.type);
        return list;
    }
    // Makes every delete of the database fail, through a second connection.
    void refuseDeletes() const
    {
        // The second connection adds a trigger on the same file, so the service's own deletes
        // abort with the trigger's message while reads and upserts still work.
        // failedDeleteShowsItsPrefixedMessage looks for that message in lastError.
        SQLite::Database connection(
            folder.filePath(QStringLiteral("tessaron.sqlite")).toStdString(), SQLite::OPEN_READWRITE);
        connection.exec("CREATE TRIGGER refuse_deletes BEFORE DELETE ON tasks "
                        "BEGIN SELECT RAISE(ABORT, 'deletes are refused here'); END");
    }
};

QString requestedDetail(const QString &source)
{
    // The detail text of the request event that opens a cancellation from a given source.
    return QStringLiteral("Cancellation requested (") + source
        + QStringLiteral("); sending Brimlock session kill command.");
}

} // namespace

class BoardActionsTest : public QObject
{
    Q_OBJECT

private slots:
    void resolvedAgentID_data()
    {
        const QUuid agent = QUuid::fromString(QStringLiteral("0d3c2b1a-1111-4222-8333-444444444444"));
        QTest::addColumn<std::optional<QString>>("key");
        QTest::addColumn<std::optional<QUuid>>("agent");
        // Only agent:<uuid> resolves. Upper case and whitespace around the key are accepted, but
        // text after the ID, another prefix, a bare prefix or no key at all give no agent.
        QTest::newRow("agent key") << std::optional<QString>(QStringLiteral("agent:") + UuidText::lower(agent))
                                   << std::optional<QUuid>(agent);
        QTest::newRow("upper case, spaces around")
            << std::optional<QString>(QStringLiteral("  AGENT:") + UuidText::upper(agent) + QStringLiteral("\n"))
            << std::optional<QUuid>(agent);
        QTest::newRow("text after the id")
            << std::optional<QString>(QStringLiteral("agent:") + UuidText::lower(agent) + QStringLiteral("-2"))
            << std::optional<QUuid>();
        QTest::newRow("pending spawn") << std::optional<QString>(QStringLiteral("pending-spawn:1:")
            + UuidText::lower(agent)) << std::optional<QUuid>();
        QTest::newRow("prefix only") << std::optional<QString>(QStringLiteral("agent:")) << std::optional<QUuid>();
        QTest::newRow("no key") << std::optional<QString>() << std::optional<QUuid>();
    }
    void resolvedAgentID()
    {
        QFETCH(std::optional<QString>, key);
        QFETCH(std::optional<QUuid>, agent);
        QCOMPARE(BoardActions::resolvedAgentID(key), agent);
    }

    void markWorkerDonePublishesTheCompletion()
    {
        Rig rig;
        const QUuid taskID = rig.addTask(QStringLiteral("A"), BL_TaskStatus::inProgress);
        // Publishes only workerTaskCompleted at the clock's time with no payload. It changes no
        // status and calls no hook.
        rig.actions->markWorkerDone(taskID, rig.project);
        QCOMPARE(rig.types(), QList<BL_EventType> {BL_EventType::workerTaskCompleted});
        QCOMPARE(rig.events.first().taskID, taskID);
        QCOMPARE(rig.events.first().projectID, rig.project);
        QCOMPARE(rig.events.first().timestamp, rig.clock.now());
        QVERIFY(!rig.events.first().payload);
        // The board is left to the subscribers.
        QCOMPARE(rig.store.task(taskID)->status, BL_TaskStatus::inProgress);
        QVERIFY(rig.calls.isEmpty());
    }

    void moveTask_data()
    {
        QTest::addColumn<BL_TaskStatus>("from");
        QTest::addColumn<BL_TaskStatus>("to");
        QTest::addColumn<QStringList>("calls");
        // Entering progress persists the task and captures a before checkpoint. Ending in
        // completed or failed persists it, refreshes the preview and captures an after checkpoint.
        // Any other move only persists it.
        QTest::newRow("into progress") << BL_TaskStatus::queued << BL_TaskStatus::inProgress
                                       << QStringList {"persist A in_progress", "before A"};
        QTest::newRow("completed") << BL_TaskStatus::inProgress << BL_TaskStatus::completed
                                   << QStringList {"persist A completed", "refresh", "after A"};
        QTest::newRow("failed") << BL_TaskStatus::inProgress << BL_TaskStatus::failed
                                << QStringList {"persist A failed", "refresh", "after A"};
        QTest::newRow("back to the backlog")
            << BL_TaskStatus::completed << BL_TaskStatus::backlog << QStringList {"persist A backlog"};
        QTest::newRow("queued") << BL_TaskStatus::backlog << BL_TaskStatus::queued << QStringList {"persist A queued"};
        // Stored and checkpointed even when the column does not change.
        QTest::newRow("same column") << BL_TaskStatus::completed << BL_TaskStatus::completed
                                     << QStringList {"persist A completed", "refresh", "after A"};
    }
    void moveTask()
    {
        QFETCH(BL_TaskStatus, from);
        QFETCH(BL_TaskStatus, to);
        QFETCH(QStringList, calls);
        Rig rig;
        const QUuid taskID = rig.addTask(QStringLiteral("A"), from);
        rig.clock.advance(5);
        rig.actions->moveTask(taskID, to, rig.project);
        QCOMPARE(rig.store.task(taskID)->status, to);
        QCOMPARE(rig.calls, calls);
        // taskMoved is published only when the status really changes; the same-column row stores
        // and checkpoints but publishes nothing.
        QCOMPARE(rig.types().contains(BL_EventType::taskMoved), from != to);
        TestSupport::drainMainThread();
        QCOMPARE(rig.calls, calls); // no poll while sync is off
    }

    void moveTaskPollsTheBackendOnALaterTurnWhileSyncIsOn()
    {
        Rig rig;
        // With sync on, the backend poll with reason local-move runs on a later turn, not inside
        // moveTask. The second half shows that a poll queued but not yet started is dropped when
        // the actions are destroyed.
        rig.syncOn = true;
        const QUuid taskID = rig.addTask(QStringLiteral("A"), BL_TaskStatus::backlog);
        rig.actions->moveTask(taskID, BL_TaskStatus::queued, rig.project);
        QCOMPARE(rig.calls, QStringList {"persist A queued"});
        QVERIFY(TestSupport::waitUntil([&] { return rig.calls.size() == 2; }));
        QCOMPARE(rig.calls.last(), QStringLiteral("poll local-move"));

        // A poll not yet started is dropped with the actions.
        rig.actions->moveTask(taskID, BL_TaskStatus::backlog, rig.project);
        rig.actions.reset();
        TestSupport::drainMainThread();
        QCOMPARE(rig.calls.count(QStringLiteral("poll local-move")), 1);
    }

    void closeOrCancelOfATaskNotRunningDeletesIt_data()
    {
        QTest::addColumn<bool>("viaClose");
        QTest::addColumn<BL_TaskStatus>("status");
        for (BL_TaskStatus status :
            {BL_TaskStatus::backlog, BL_TaskStatus::queued, BL_TaskStatus::completed, BL_TaskStatus::failed}) {
            // Every status that is not in progress is covered, both by closing the card and by
            // cancelling it from the "lan" source; both paths delete the task.
            QTest::addRow("close %s", qPrintable(rawValue(status))) << true << status;
            QTest::addRow("cancel %s", qPrintable(rawValue(status))) << false << status;
        }
    }
    void closeOrCancelOfATaskNotRunningDeletesIt()
    {
        QFETCH(bool, viaClose);
        QFETCH(BL_TaskStatus, status);
        Rig rig;
        const QUuid taskID = rig.addTask(QStringLiteral("A"), status);
        const QUuid other = rig.addTask(QStringLiteral("B"), status);
        if (viaClose)
            rig.actions->closeTaskFromBoard(taskID, rig.project);
        else
            rig.actions->cancelRunningTask(taskID, rig.project, QStringLiteral("lan"));

        QVERIFY(!rig.store.task(taskID));
        QVERIFY(rig.store.task(other));
        QCOMPARE(rig.types(), QList<BL_EventType> {BL_EventType::taskDeleted});
        QCOMPARE(rig.events.first().taskID, taskID);
        QCOMPARE(rig.events.first().timestamp, rig.clock.now());
        QCOMPARE(rig.events.first().payload.value(), QByteArray(R"({"detail":"Task deleted from board."})"));
        // Scheduling comes first, then the backend delete and forgetting A's sync entries. The
        // local row is removed afterwards.
        QCOMPARE(rig.calls, (QStringList {"schedule", "remote-delete A", "forget A"}));
        // The row goes on a later turn; the other one stays.
        QVERIFY(rig.stored(taskID));
        QVERIFY(TestSupport::waitUntil([&] { return !rig.stored(taskID); }));
        QVERIFY(rig.stored(other));
        // A task that is not running gets no session kill.
        QVERIFY(rig.script->sessionIDs.isEmpty());
        QVERIFY(!rig.lastError);
    }

    void deleteOfATaskNotOnTheBoardIsStillAnnounced()
    {
        Rig rig;
        const QUuid missing = QUuid::createUuid();
        // Deleting an ID that is not on the board still publishes taskDeleted and makes the same
        // three calls as a real delete.
        rig.actions->deleteTask(missing, rig.project);
        QCOMPARE(rig.types(), QList<BL_EventType> {BL_EventType::taskDeleted});
        QCOMPARE(rig.calls.size(), 3);
        TestSupport::drainMainThread();
        QVERIFY(!rig.lastError); // deleting an absent row is no failure
    }

    void clearDoneTasksDeletesTheEndedOnes()
    {
        Rig rig;
        QHash<BL_TaskStatus, QUuid> ids;
        // One task per status. Only completed and failed are cleared, and the other three stay on
        // the board.
        for (BL_TaskStatus status : TaskBoardStore::allStatuses())
            ids.insert(status, rig.addTask(rawValue(status), status));
        rig.actions->clearDoneTasks(rig.project);

        QCOMPARE(rig.store.taskByID().size(), 3);
        QCOMPARE(rig.types(), (QList<BL_EventType> {BL_EventType::taskDeleted, BL_EventType::taskDeleted}));
        QSet<QUuid> cleared;
        for (const BL_Event &event : std::as_const(rig.events)) {
            cleared.insert(event.taskID);
            QCOMPARE(event.payload.value(), QByteArray(R"({"detail":"Done task cleared from board."})"));
        }
        QCOMPARE(cleared, (QSet<QUuid> {ids[BL_TaskStatus::completed], ids[BL_TaskStatus::failed]}));
        // Per task: the backend copy, the sync entries; no scheduling.
        QCOMPARE(rig.calls.size(), 4);
        QCOMPARE(rig.calls.filter(QStringLiteral("remote-delete")).size(), 2);
        QCOMPARE(rig.calls.filter(QStringLiteral("forget")).size(), 2);
        QVERIFY(TestSupport::waitUntil(
            [&] { return !rig.stored(ids[BL_TaskStatus::completed]) && !rig.stored(ids[BL_TaskStatus::failed]); }));
        QVERIFY(rig.stored(ids[BL_TaskStatus::inProgress]));

        // Nothing left to clear: nothing happens.
        rig.events.clear();
        rig.calls.clear();
        rig.actions->clearDoneTasks(rig.project);
        QVERIFY(rig.events.isEmpty());
        QVERIFY(rig.calls.isEmpty());
    }

    void failedDeleteShowsItsPrefixedMessage_data()
    {
        QTest::addColumn<bool>("clearing");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("delete") << false << QStringLiteral("Failed to delete task: ");
        QTest::newRow("clear done") << true << QStringLiteral("Failed to clear done tasks: ");
    }
    void failedDeleteShowsItsPrefixedMessage()
    {
        QFETCH(bool, clearing);
        QFETCH(QString, prefix);
        Rig rig;
        // A database that has answered at once still has its failure shown
        // from the event loop, not inside the turn that asked it.
        bool marked = false;
        bool shownWithinTheCall = false;
        // The wrapped database answers before the call returns. mark notes whether lastError was
        // already set at that point, and it must not have been.
        AnsweringAtOnce database(*rig.database, [&] {
            marked = true;
            shownWithinTheCall = rig.lastError.has_value();
        });
        // Only the actions use the wrapper; addTask and stored still go to Rig's own database.
        rig.useDatabase(database);
        const QUuid taskID = rig.addTask(QStringLiteral("A"), BL_TaskStatus::completed);
        // Called after addTask, so the task's row exists before deletes are refused.
        rig.refuseDeletes();
        if (clearing)
            rig.actions->clearDoneTasks(rig.project);
        else
            rig.actions->deleteTask(taskID, rig.project);

        // The board and the announcement do not wait for the database.
        QVERIFY(!rig.store.task(taskID));
        QCOMPARE(rig.types(), QList<BL_EventType> {BL_EventType::taskDeleted});
        QVERIFY(TestSupport::waitUntil([&] { return rig.lastError.has_value(); }));
        QVERIFY2(rig.lastError->startsWith(prefix), qPrintable(*rig.lastError));
        QVERIFY2(rig.lastError->contains(QStringLiteral("deletes are refused here")), qPrintable(*rig.lastError));
        QVERIFY(marked);
        QVERIFY(!shownWithinTheCall);
        // The failed delete leaves the row in the database, although the board has already dropped
        // the task.
        QVERIFY(rig.stored(taskID));
    }

    void unknownWorkspaceChangesNothing()
    {
        Rig rig;
        const QUuid taskID = rig.addTask(QStringLiteral("A"), BL_TaskStatus::inProgress);
        const QUuid elsewhere = QUuid::createUuid();
        // With a project ID the doubles do not know, every action does nothing: no event, no call,
        // no cancellation and no database change.
        rig.actions->moveTask(taskID, BL_TaskStatus::completed, elsewhere);
        rig.actions->closeTaskFromBoard(taskID, elsewhere);
        rig.actions->cancelRunningTask(taskID, elsewhere, QStringLiteral("lan"));
        rig.actions->deleteTask(taskID, elsewhere);
        rig.actions->clearDoneTasks(elsewhere);
        TestSupport::drainMainThread();
        QVERIFY(rig.events.isEmpty());
        QVERIFY(rig.calls.isEmpty());
        QVERIFY(rig.actions->cancellationInFlightTaskIDs().isEmpty());
        QVERIFY(rig.stored(taskID));
    }

    void cancellation_data()
    {
        QTest::addColumn<bool>("killSucceeds");
        QTest::addColumn<bool>("processEnded");
        QTest::addColumn<QString>("reason"); // empty: the cancellation failed
        // In these reasons, %1 stands for the task's lower-case ID. An empty reason selects the
        // branch in which neither the kill nor the stop succeeded.
        QTest::newRow("session killed") << true << false
                                        << QStringLiteral("Task cancelled by user (task-card-close); Brimlock "
                                                          "session %1 terminated.");
        QTest::newRow("session killed and process ended")
            << true << true
            << QStringLiteral("Task cancelled by user (task-card-close); Brimlock session %1 terminated.");
        QTest::newRow("only the process ended")
            << false << true
            << QStringLiteral("Task cancelled by user (task-card-close); session kill failed but fallback process "
                              "termination succeeded.");
        QTest::newRow("nothing ended") << false << false << QString();
    }
    void cancellation()
    {
        QFETCH(bool, killSucceeds);
        QFETCH(bool, processEnded);
        QFETCH(QString, reason);
        Rig rig;
        rig.script->succeeded = killSucceeds;
        rig.script->message = killSucceeds ? QStringLiteral("Session kill command succeeded.")
                                           : QStringLiteral("Session kill failed. Attempts: none");
        rig.processEnded = processEnded;
        const QUuid agent = QUuid::createUuid();
        const QString sessionKey = QStringLiteral("agent:") + UuidText::lower(agent);
        const QUuid taskID = rig.addTask(QStringLiteral("A"), BL_TaskStatus::inProgress, sessionKey);
        const QString key = UuidText::lower(taskID);
        // Closing a task that is in progress takes the cancellation path, with task-card-close as
        // its source.
        rig.actions->closeTaskFromBoard(taskID, rig.project);

        // The request is published at once; the kill starts on a later turn.
        QCOMPARE(rig.types(), QList<BL_EventType> {BL_EventType::taskModified});
        QVERIFY(rig.actions->cancellationInFlightTaskIDs().contains(taskID));
        QVERIFY(rig.script->sessionIDs.isEmpty());
        const auto requested = rig.events.first().decodePayload<BL_TaskEventPayload>().value();
        QCOMPARE(rig.events.first().timestamp, rig.clock.now());
        QCOMPARE(requested.detail.value(), requestedDetail(QStringLiteral("task-card-close")));
        QCOMPARE(requested.workerSessionKey, std::optional<QString>(sessionKey));
        QCOMPARE(requested.conversationTurn->role, BL_TaskConversationRole::system);
        // The agent ID is taken from the task's agent:<uuid> session key.
        QCOMPARE(requested.conversationTurn->agentID, std::optional<QUuid>(agent));
        QCOMPARE(requested.conversationTurn->content,
            QStringLiteral("Cancellation requested by user. Sending session kill for ") + key + QStringLiteral("."));

        QVERIFY(rig.settled());
        QCOMPARE(rig.script->sessionIDs, QStringList {key});
        QCOMPARE(rig.script->rootPaths, QList<std::optional<QString>> {rig.rootPath});
        QCOMPARE(rig.runsStopped, QList<QUuid> {taskID}); // the run is stopped whatever the kill said
        QCOMPARE(rig.events.size(), 2);
        const BL_Event outcome = rig.events.last();
        if (!reason.isEmpty()) {
            QCOMPARE(outcome.type, BL_EventType::workerTaskFailed);
            const auto result = outcome.decodePayload<BL_WorkerResultPayload>().value();
            QCOMPARE(result.agentID, agent);
            // The ID is filled into reasons that name the session; the fallback reason has no
            // placeholder.
            QCOMPARE(result.reason.value(), reason.contains(QStringLiteral("%1")) ? reason.arg(key) : reason);
            QVERIFY(!rig.lastError);
        } else {
            // On failure the request is followed by a taskModified event whose detail and
            // conversation turn carry the same text, and lastError names the task and the
            // terminator's message.
            const QString text = QStringLiteral("Cancellation failed (task-card-close): ") + rig.script->message;
            QCOMPARE(outcome.type, BL_EventType::taskModified);
            const auto failure = outcome.decodePayload<BL_TaskEventPayload>().value();
            QCOMPARE(failure.detail.value(), text);
            QCOMPARE(failure.workerSessionKey, std::optional<QString>(sessionKey));
            QCOMPARE(failure.conversationTurn->content, text);
            QCOMPARE(failure.conversationTurn->agentID, std::optional<QUuid>(agent));
            QCOMPARE(rig.lastError.value(),
                QStringLiteral("Failed to cancel running task ") + key + QStringLiteral(": ") + rig.script->message);
        }
        // The outcome is published; folding it into the board is task tracking's.
        QCOMPARE(rig.store.task(taskID)->status, BL_TaskStatus::inProgress);
        // During the cancellation no persist, schedule or refresh hook runs.
        QVERIFY(rig.calls.isEmpty());
    }

    void cancellationWithoutAnAgentKeySpeaksForTheManager()
    {
        Rig rig;
        const QUuid taskID
            = rig.addTask(QStringLiteral("A"), BL_TaskStatus::inProgress, QStringLiteral("pending-spawn:1:worker"));
        rig.actions->cancelRunningTask(taskID, rig.project, QStringLiteral("lan"));
        QVERIFY(rig.settled());
        QCOMPARE(rig.events.first().decodePayload<BL_TaskEventPayload>()->conversationTurn->agentID,
            std::optional<QUuid>(rig.manager));
        QCOMPARE(rig.events.last().decodePayload<BL_WorkerResultPayload>()->agentID, rig.manager);
    }

    void secondCancellationWhileOneIsInFlightIsIgnored()
    {
        Rig rig;
        rig.script->delayMs = 200;
        const QUuid taskID = rig.addTask(QStringLiteral("A"), BL_TaskStatus::inProgress);
        rig.actions->cancelRunningTask(taskID, rig.project, QStringLiteral("lan"));
        rig.actions->cancelRunningTask(taskID, rig.project, QStringLiteral("lan"));
        // Waits until the kill has really started before trying the other entry points, which must
        // all be ignored while it runs.
        QVERIFY(TestSupport::waitUntil([&] { return rig.script->sessionIDs.size() == 1; })); // the kill runs
        rig.actions->closeTaskFromBoard(taskID, rig.project);
        rig.actions->cancelRunningTask(taskID, rig.project, QStringLiteral("remote-client-cancel"));
        QVERIFY(rig.settled());
        QCOMPARE(rig.types(), (QList<BL_EventType> {BL_EventType::taskModified, BL_EventType::workerTaskFailed}));
        QCOMPARE(rig.script->sessionIDs.size(), 1);
        QCOMPARE(rig.runsStopped.size(), 1);

        // Once it has ended, a new request is heard again.
        rig.actions->cancelRunningTask(taskID, rig.project, QStringLiteral("lan"));
        QVERIFY(rig.actions->cancellationInFlightTaskIDs().contains(taskID));
        QVERIFY(rig.settled());
        QCOMPARE(rig.script->sessionIDs.size(), 2);
    }

    void cancellationsOfTwoTasksRunSideBySide()
    {
        Rig rig;
        rig.script->delayMs = 100;
        const QUuid first = rig.addTask(QStringLiteral("A"), BL_TaskStatus::inProgress);
        const QUuid second = rig.addTask(QStringLiteral("B"), BL_TaskStatus::inProgress);
        rig.actions->cancelRunningTask(first, rig.project, QStringLiteral("lan"));
        rig.actions->cancelRunningTask(second, rig.project, QStringLiteral("lan"));
        // In-flight cancellations are tracked per task, so both are pending at once and each gets
        // its own outcome.
        QCOMPARE(rig.actions->cancellationInFlightTaskIDs(), (QSet<QUuid> {first, second}));
        QVERIFY(rig.settled());
        QCOMPARE(rig.types().count(BL_EventType::workerTaskFailed), 2);
    }

    void taskLeavingProgressDuringTheKillIsLeftAlone()
    {
        Rig rig;
        rig.script->delayMs = 100;
        const QUuid taskID = rig.addTask(QStringLiteral("A"), BL_TaskStatus::inProgress);
        rig.actions->cancelRunningTask(taskID, rig.project, QStringLiteral("lan"));
        // The task leaves progress while the kill is still running, so no outcome event is
        // published.
        rig.store.setTaskStatus(taskID, BL_TaskStatus::completed, rig.project, nullptr);
        QVERIFY(rig.settled());
        QCOMPARE(rig.types(), QList<BL_EventType> {BL_EventType::taskModified});
        QVERIFY(!rig.lastError);

        // Gone from the board altogether: the same.
        rig.events.clear();
        const QUuid other = rig.addTask(QStringLiteral("B"), BL_TaskStatus::inProgress);
        // The kill fails here, yet a task gone from the board still gets no outcome and no error.
        rig.script->succeeded = false;
        rig.actions->cancelRunningTask(other, rig.project, QStringLiteral("lan"));
        rig.store.removeTask(other);
        QVERIFY(rig.settled());
        QCOMPARE(rig.types(), QList<BL_EventType> {BL_EventType::taskModified});
        QVERIFY(!rig.lastError);
    }

    void ownerGoneBeforeTheCancellationStarts()
    {
        Rig rig;
        const QUuid taskID = rig.addTask(QStringLiteral("A"), BL_TaskStatus::inProgress);
        rig.actions->cancelRunningTask(taskID, rig.project, QStringLiteral("lan"));
        // The actions are destroyed before the queued kill starts, so the kill is never issued and
        // only the request event remains.
        rig.actions.reset();
        TestSupport::drainMainThread();
        QVERIFY(rig.script->sessionIDs.isEmpty());
        QCOMPARE(rig.events.size(), 1);
    }

    void ownerGoneWhileTheSessionIsKilled()
    {
        Rig rig;
        rig.script->delayMs = 100;
        rig.script->succeeded = false; // would otherwise set the error
        const QUuid taskID = rig.addTask(QStringLiteral("A"), BL_TaskStatus::inProgress);
        rig.actions->cancelRunningTask(taskID, rig.project, QStringLiteral("lan"));
        QVERIFY(TestSupport::waitUntil([&] { return rig.script->sessionIDs.size() == 1; }));
        // The terminator still finishes its answer, but the destroyed actions neither stop the run
        // nor publish an outcome.
        rig.actions.reset();
        QVERIFY(TestSupport::waitUntil([&] { return rig.script->finished == 1; }));
        TestSupport::drainMainThread();
        QVERIFY(rig.runsStopped.isEmpty());
        QCOMPARE(rig.events.size(), 1);
        QVERIFY(!rig.lastError);
    }

    void ownerGoneWhileTheRunIsStopped()
    {
        Rig rig;
        rig.script->succeeded = false;
        rig.pendingRun.emplace();
        const QUuid taskID = rig.addTask(QStringLiteral("A"), BL_TaskStatus::inProgress);
        rig.actions->cancelRunningTask(taskID, rig.project, QStringLiteral("lan"));
        QVERIFY(TestSupport::waitUntil([&] { return rig.runsStopped.size() == 1; }));
        // The stop's answer arrives after the actions are gone and is ignored.
        rig.actions.reset();
        rig.pendingRun->addResult(false);
        rig.pendingRun->finish();
        TestSupport::drainMainThread();
        QCOMPARE(rig.events.size(), 1);
        QVERIFY(!rig.lastError);
    }

    void stoppedRunWithoutAnAnswerEndsTheCancellation()
    {
        // The runtime went away: its future ends cancelled without a result.
        Rig rig;
        rig.pendingRun.emplace();
        const QUuid taskID = rig.addTask(QStringLiteral("A"), BL_TaskStatus::inProgress);
        rig.actions->cancelRunningTask(taskID, rig.project, QStringLiteral("lan"));
        QVERIFY(TestSupport::waitUntil([&] { return rig.runsStopped.size() == 1; }));
        // Dropping the unfinished promise cancels its future. The cancellation then ends with no
        // outcome event and no error.
        rig.pendingRun.reset();
        QVERIFY(rig.settled());
        QCOMPARE(rig.events.size(), 1);
        QVERIFY(!rig.lastError);
    }
};

QTEST_GUILESS_MAIN(BoardActionsTest)
#include "tst_boardactions.moc"
