#include "../agents/BrimlockStandIn.h"
#include "AppStateFixture.h"
#include "core/agents/AsyncAgentRunner.h"
#include "core/common/UuidText.h"
#include "core/state/TaskCreation.h"

#include <QtTest>

// What a start makes of the tasks the previous process left under way: the
// agent tool's record of each task's session (named after the task) decides,
// and no task is dispatched a second time.
namespace {

// Collects the detail of each history entry in order. An entry without a detail gives an empty
// string, and a history that does not decode gives an empty list, so callers can join and search
// the text safely.
QStringList historyDetails(const BL_Task &task)
{
    QStringList details;
    for (const BL_TaskHistoryEvent &entry : task.decodedHistory().value_or(QList<BL_TaskHistoryEvent>()))
        details.append(entry.detail.value_or(QString()));
    return details;
}

// Counts the recorded invocations whose first argument equals command; the comparison adds 0 or 1
// per call, and a call with no arguments reads as an empty string.
int callsOf(const BrimlockStandIn &standIn, const QString &command)
{
    int count = 0;
    for (const QJsonObject &call : standIn.invocations())
        count += BrimlockStandIn::argv(call).value(0) == command;
    return count;
}

// Builds one history entry with a fresh ID, the current time and the given detail; the field
// between the time and the detail is left empty.
BL_TaskHistoryEvent entry(BL_EventType type, const QString &detail)
{
    return BL_TaskHistoryEvent {QUuid::createUuid(), type, TimePoint::now(), std::nullopt, detail};
}

// A task as a run of an earlier process left it in the database: in
// progress, accepted, and (when `answered`) with its dispatch's answer stored.
BL_Task leftUnderWay(const QUuid &projectID, bool answered)
{
    // The task is made queued through TaskCreation, then rewritten field by field into the
    // accepted, in-progress shape a dispatched task has in the database.
    TaskCreationRequest request;
    request.projectID = projectID;
    request.title = QStringLiteral("Left under way");
    request.initialStatus = BL_TaskStatus::queued;
    BL_Task task = *TaskCreation::makeTask(request, QStringLiteral("playground"), QStringLiteral("tester"));
    task.status = BL_TaskStatus::inProgress;
    // The worker session key comes from a random UUID, while the queued action below names the
    // session by the task's own ID, the name the restart asks the tool about.
    task.workerSessionKey = AsyncAgentRunner::workerSessionKey(QUuid::createUuid());
    QList<BL_TaskHistoryEvent> history {
        entry(BL_EventType::delegationAccepted, QStringLiteral("Delegation accepted by worker."))};
    task.workerState = BL_TaskWorkerState::taskAcceptedByWorker;
    task.delegationState = BL_TaskDelegationState::allocated;
    // With answered, the history also holds the queued action and its observed answer, and both
    // states move on to actively working; without it the task stops at accepted, as if the process
    // ended before the answer was written.
    if (answered) {
        task.workerState = BL_TaskWorkerState::taskActivelyUnderwayByWorker;
        task.delegationState = BL_TaskDelegationState::activelyWorking;
        history.append(entry(BL_EventType::taskActivelyUnderwayByWorker,
            AsyncAgentRunner::kActionQueuedDetail
                + QStringLiteral("runShell(brimlock agent --agent 'coder' --session-id ") + UuidText::lower(task.blID)
                + QStringLiteral(" --message \"{}\" --timeout 0)")));
        history.append(entry(BL_EventType::taskModified,
            AsyncAgentRunner::kObservationDetail + QStringLiteral("Brimlock agent response: now running")));
    }
    // The history is stored encoded, the form the database keeps; decodedHistory reads it back.
    task.taskHistoryData = encodeHistory(history);
    return task;
}

// True only for a task that exists and has reached completed or failed; a missing task counts as
// not ended, so waits keep polling.
bool ended(const std::optional<BL_Task> &task)
{
    return task && (task->status == BL_TaskStatus::completed || task->status == BL_TaskStatus::failed);
}

} // namespace

// Registered so BL_TaskStatus can be a QTest data column and be read with QFETCH.
Q_DECLARE_METATYPE(BL_TaskStatus)

class AppStateRestartTest : public QObject
{
    Q_OBJECT

private slots:
    void outcomeFromTheAgentTool_data()
    {
        QTest::addColumn<bool>("answered"); // the dispatch's answer was stored
        QTest::addColumn<QByteArray>("history"); // the stand-in's replies to the session's checks
        QTest::addColumn<bool>("toolInstalled");
        QTest::addColumn<BL_TaskStatus>("outcome");
        QTest::addColumn<QString>("says"); // in the task's output or history
        QTest::addColumn<int>("checks"); // at least

        const QString noRecord = QStringLiteral("the agent tool has no record of its run");
        QTest::newRow("succeeded") << true << QByteArray(R"({"*": {"text": "All completed successfully."}})") << true
                                   << BL_TaskStatus::completed << QStringLiteral("All completed successfully.") << 1;
        QTest::newRow("failed") << true << QByteArray(R"({"*": {"workerStatus": "failed", "detail": "tests broke"}})")
                                << true << BL_TaskStatus::failed
                                << QStringLiteral("Delegated worker failed: tests broke") << 1;
        // Three replies in a list: two say still running and the third says completed, so the task
        // can only end after at least three session checks.
        QTest::newRow("still running, watched")
            << true << QByteArray(R"({"*": [{"text": "Worker still running."}, {"text": "Worker still running."},
                                    {"text": "Worker completed successfully."}]})")
            << true << BL_TaskStatus::completed << QStringLiteral("Worker completed successfully.") << 3;
        // Output that is not JSON gives the same no-record failure as a missing tool.
        QTest::newRow("no JSON") << true << QByteArray(R"({"*": {"stdout": "no such thing"}})") << true
                                 << BL_TaskStatus::failed << noRecord << 1;
        QTest::newRow("unknown session") << true << QByteArray() << true << BL_TaskStatus::failed
                                         << QStringLiteral("Session not found") << 1;
        QTest::newRow("tool missing") << true << QByteArray() << false << BL_TaskStatus::failed << noRecord << 0;
        // The dispatch's answer never stored, and the dispatch never reached
        // the tool.
        QTest::newRow("killed before the dispatch reached the tool")
            << false << QByteArray() << true << BL_TaskStatus::failed << noRecord << 1;
        // The dispatch's answer never stored, but the tool ran the session.
        QTest::newRow("answer not stored, session completed")
            << false << QByteArray(R"({"*": {"text": "All completed successfully."}})") << true
            << BL_TaskStatus::completed << QStringLiteral("All completed successfully.") << 1;
        // Unlike the succeeded row, this text says nothing of completion, and the task must fail
        // rather than complete.
        QTest::newRow("answer without a status never completes")
            << true << QByteArray(R"({"*": {"text": "Here is what the session did."}})") << true
            << BL_TaskStatus::failed << noRecord << 1;
    }
    void outcomeFromTheAgentTool()
    {
        QFETCH(bool, answered);
        QFETCH(QByteArray, history);
        QFETCH(bool, toolInstalled);
        QFETCH(BL_TaskStatus, outcome);
        QFETCH(QString, says);
        QFETCH(int, checks);

        AppStateFixture fixture;
        BrimlockStandIn standIn;
        if (toolInstalled)
            BrimlockStandIn::installInToolHome();
        // The row's replies are wrapped as the scenario's history member, e.g. {"history": {"*":
        // {...}}}; an empty row sets no scenario at all.
        if (!history.isEmpty())
            standIn.setScenario(QByteArray(R"({"history": )") + history + '}');

        QUuid project;
        QUuid taskID;
        {
            // The first state only bootstraps and stores the task; leaving the block destroys it
            // before the second state opens the same data.
            auto earlier = fixture.make();
            QVERIFY(AppStateFixture::run(earlier->bootstrap()));
            project = earlier->projects().first().id;
            const BL_Task task = leftUnderWay(project, answered);
            taskID = task.blID;
            QVERIFY(TestSupport::waitForFuture(earlier->database().upsertTask(task)));
        }

        // The second bootstrap must resolve the stored task on its own; the wait allows up to a
        // minute, enough for the repeated checks of the still-running row.
        auto state = fixture.make();
        QVERIFY(AppStateFixture::run(state->bootstrap()));
        QVERIFY(TestSupport::waitUntil([&] { return ended(state->boardTask(project, taskID)); }, 60000));
        const BL_Task task = *state->boardTask(project, taskID);
        QCOMPARE(task.status, outcome);
        const QString output = QString::fromUtf8(task.outputData.value_or(QByteArray()));
        const QString details = historyDetails(task).join(u'\n');
        // The expected text may be in the task's output or in its history details; the joined
        // details are printed if neither holds it.
        QVERIFY2(output.contains(says) || details.contains(says), qPrintable(details));
        if (outcome == BL_TaskStatus::failed)
            QVERIFY(!details.contains(QStringLiteral("Worker completed task output.")));
        QVERIFY(callsOf(standIn, QStringLiteral("sessions")) >= checks);
        // No agent dispatch at all: the restart asks the tool about the session but never runs the
        // task again.
        QCOMPARE(callsOf(standIn, QStringLiteral("agent")), 0);
        // No worker assignment is left held once the task has ended.
        QCOMPARE(state->workerPool().activeAssignmentCount(), 0);
    }

    // The task database deleted between two runs: the tasks whose files the
    // watcher had taken in are not new, they take their outcome from the
    // tool and are not dispatched again; a file it never saw runs once.
    void deletedDatabaseDispatchesNothingTwice()
    {
        AppStateFixture fixture;
        BrimlockStandIn standIn;
        BrimlockStandIn::installInToolHome();
        // Writes a queued task file named by the lower-case ID, with the same title and fixed
        // timestamps for every file, into the folder the project's watcher reads.
        auto writeTaskFile = [](const QString &folder, const QUuid &id) {
            const QByteArray json = QStringLiteral(R"({"id": "%1", "status": "queued", "input_data": {"title": "T"},
                "created_at": 1700000000, "updated_at": 1700000100})")
                                        .arg(UuidText::lower(id))
                                        .toUtf8();
            TestSupport::writeFile(folder + u'/' + UuidText::lower(id) + QStringLiteral(".json"), json);
        };
        const QList<QUuid> finished {QUuid::createUuid(), QUuid::createUuid()};
        QUuid project;
        QString tasksFolder;
        {
            auto earlier = fixture.make();
            QVERIFY(AppStateFixture::run(earlier->bootstrap()));
            project = earlier->projects().first().id;
            // The watched folder sits under the project's root; mkpath creates it before any file
            // is written.
            tasksFolder = earlier->projects().first().rootPath + QStringLiteral("/.brimlock/tasks");
            QVERIFY(QDir().mkpath(tasksFolder));
            for (const QUuid &id : finished)
                writeTaskFile(tasksFolder, id);
            // Both files must be taken in and completed by the first state before it is destroyed,
            // so each has had exactly one dispatch by then.
            QVERIFY(TestSupport::waitUntil(
                [&] {
                    return std::all_of(finished.begin(), finished.end(), [&](const QUuid &id) {
                        const auto task = earlier->boardTask(project, id);
                        return task && task->status == BL_TaskStatus::completed;
                    });
                },
                60000));
        }
        // Removes the SQLite file and every file sharing its name prefix, so the second state
        // starts with no task rows while the task files stay on disk.
        for (const QString &name : QDir(fixture.dataDirectory).entryList({QStringLiteral("tessaron.sqlite*")}))
            QVERIFY(QFile::remove(fixture.dataDirectory + u'/' + name));
        // A third file, written only now, has never been seen by any state and must run as a new
        // task.
        const QUuid fresh = QUuid::createUuid();
        writeTaskFile(tasksFolder, fresh);

        auto state = fixture.make();
        QVERIFY(AppStateFixture::run(state->bootstrap()));
        QVERIFY(TestSupport::waitUntil(
            [&] {
                return std::all_of(finished.begin(), finished.end(), [&](const QUuid &id) {
                    return ended(state->boardTask(project, id));
                }) && ended(state->boardTask(project, fresh));
            },
            60000));
        for (const QUuid &id : finished) {
            const BL_Task task = *state->boardTask(project, id);
            QCOMPARE(task.status, BL_TaskStatus::completed);
            // The history text shows each finished task's outcome came from asking the tool, not
            // from a new run.
            QVERIFY(
                historyDetails(task).join(u'\n').contains(QStringLiteral("its outcome is asked of the agent tool")));
        }
        QCOMPARE(state->boardTask(project, fresh)->status, BL_TaskStatus::completed);
        // Collects the --session-id value of every agent dispatch across both states. A dispatch
        // without that flag would contribute "agent" itself, since indexOf gives -1 and value(0)
        // is the command.
        QStringList dispatched;
        for (const QJsonObject &call : standIn.invocations()) {
            const QStringList argv = BrimlockStandIn::argv(call);
            if (argv.value(0) == QStringLiteral("agent"))
                dispatched.append(argv.value(argv.indexOf(QStringLiteral("--session-id")) + 1));
        }
        // Both lists are sorted so order does not matter: exactly three dispatches, one per task
        // ID, shows no task ran twice.
        dispatched.sort();
        QStringList once {UuidText::lower(finished[0]), UuidText::lower(finished[1]), UuidText::lower(fresh)};
        once.sort();
        QCOMPARE(dispatched, once);
    }
};

// Runs the test slots without a GUI application object.
QTEST_GUILESS_MAIN(AppStateRestartTest)
#include "tst_appstaterestart.moc"
