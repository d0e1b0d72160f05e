/*
 * Checks how a task board store changes a task's status, using a clock that counts its own
 * readings and a bus that delivers events synchronously. Each status test builds a TaskBoardStore
 * from fixture tasks and calls moveTask or setTaskStatus. It then checks the stamped times, the
 * column order and the taskMoved then taskModified pair the bus delivers. It also checks what
 * subscribers see while delivery is still running. Later tests cover changes nested inside another
 * event's delivery through SystemEventWatcher callbacks, a store destroyed mid-delivery, the order
 * of tasks ready for delegation, and the tag style token the store caches per metadata.
 */
#include "BoardFixture.h"
#include "TestSupport.h"
#include "core/board/SystemEventWatcher.h"
#include "core/board/TaskBoardStore.h"
#include "core/model/BLEventBus.h"

#include <QtTest>

using namespace BoardFixture;

namespace {

// Project id handed to every status change; each published event's projectID is compared against
// it.
const QUuid kProject = QUuid(QStringLiteral("9e1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b"));

// Moves one second on with every reading, so the order of readings shows.
class TickingClock final : public Clock
{
public:
    // The start itself is never returned: the first reading gives start plus one second, the
    // second start plus two. The tests identify which reading produced a stamp by this offset.
    explicit TickingClock(TimePoint start) : m_next(start) { }
    TimePoint now() const override
    {
        // now() is const yet must advance, hence the mutable member; every call, from any caller,
        // counts as one reading.
        m_next = m_next.addSeconds(1);
        return m_next;
    }

private:
    mutable TimePoint m_next;
};

// A synchronous subscriber that keeps every event it is handed.
class Recorder
{
public:
    // Subscribes at construction and keeps the returned token as a member next to the recorded
    // events; the handler captures this, so it writes into this object's list.
    Recorder(BLEventBus &bus, QString name, QStringList *log = nullptr) : m_name(std::move(name)), m_log(log)
    {
        m_token = bus.subscribe([this](const BL_Event &event) {
            events.append(event);
            // With a log, each event also appends "type@name", so one shared list shows the order
            // in which several subscribers were reached.
            if (m_log)
                *m_log << rawValue(event.type) + QLatin1Char('@') + m_name;
        });
    }
    QList<BL_Event> events;

private:
    QString m_name;
    QStringList *m_log;
    BLEventSubscription m_token;
};

// Decodes the event as a task event payload and returns its detail, or an empty string when
// decoding fails or no detail is set.
QString detailOf(const BL_Event &event)
{
    const auto payload = event.decodePayload<BL_TaskEventPayload>();
    return payload && payload->detail ? *payload->detail : QString();
}

} // namespace

// Each private slot is one test; a slot with a _data twin runs once for every row the twin adds,
// fetching the columns by name.
class BoardStatusChangesTest : public QObject
{
    Q_OBJECT

private slots:
    // Both operations stamp, re-file and publish the same two events; only
    // the detail wording differs.
    void statusChangePublishesMovedThenModified_data()
    {
        // viaMove picks moveTask (true) or setTaskStatus (false); the expected detail reads
        // "moved" for the first and "changed" for the second, the only visible difference between
        // them.
        QTest::addColumn<bool>("viaMove");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("detail");
        QTest::newRow("move queued to in progress") << true << "queued"
                                                    << "in_progress"
                                                    << "Task status moved from queued to in_progress.";
        QTest::newRow("set queued to in progress") << false << "queued"
                                                   << "in_progress"
                                                   << "Task status changed from queued to in_progress.";
        QTest::newRow("move in progress to completed") << true << "in_progress"
                                                       << "completed"
                                                       << "Task status moved from in_progress to completed.";
        QTest::newRow("set in progress to failed") << false << "in_progress"
                                                   << "failed"
                                                   << "Task status changed from in_progress to failed.";
        QTest::newRow("set in progress back to queued") << false << "in_progress"
                                                        << "queued"
                                                        << "Task status changed from in_progress to queued.";
        QTest::newRow("move failed to backlog") << true << "failed"
                                                << "backlog"
                                                << "Task status moved from failed to backlog.";
    }

    void statusChangePublishesMovedThenModified()
    {
        QFETCH(bool, viaMove);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(QString, detail);
        const BL_TaskStatus fromStatus = *taskStatusFromRaw(from);
        const BL_TaskStatus toStatus = *taskStatusFromRaw(to);

        // The store reads the clock four times, in order: updatedAt gets start+1, last activity
        // start+2, the taskMoved timestamp start+3 and the taskModified timestamp start+4.
        const TimePoint start = minutes(10000);
        TickingClock clock(start);
        // The target column holds a task later than any other, but the moved
        // task is stamped now and goes in front of it.
        TaskBoardStore store(
            {makeTask('A', fromStatus, 600), makeTask('B', fromStatus, 500), makeTask('C', toStatus, 9000)}, clock);
        // Snapshot of A before the change, used below to prove that only the three stamped fields
        // moved.
        const BL_Task before = store.taskByID()[idOf('A')];

        BLEventBus bus;
        Recorder recorder(bus, "r");
        QString seenByTheSubscriber;
        // A second subscriber records the board's text form at the moment taskMoved arrives, to
        // show the store is already updated when events go out.
        BLEventSubscription check = bus.subscribe([&](const BL_Event &event) {
            if (event.type == BL_EventType::taskMoved)
                seenByTheSubscriber = describe(store);
        });

        if (viaMove)
            store.moveTask(idOf('A'), toStatus, kProject, bus);
        else
            store.setTaskStatus(idOf('A'), toStatus, kProject, &bus);

        const BL_Task after = store.taskByID()[idOf('A')];
        QCOMPARE(after.status, toStatus);
        QCOMPARE(after.updatedAt, start.addSeconds(1)); // read first
        // Last activity comes from a second reading, one second after updatedAt, not from the same
        // reading.
        QCOMPARE(after.taskLastActivityDate, start.addSeconds(2));
        // Copies the old status and both stamps back; if the whole record then equals the old one,
        // the change touched nothing else.
        BL_Task onlyStamped = after;
        onlyStamped.status = before.status;
        onlyStamped.updatedAt = before.updatedAt;
        onlyStamped.taskLastActivityDate = before.taskLastActivityDate;
        QCOMPARE(onlyStamped, before); // no history, no conversation, nothing else
        // A heads the target column, and the source column keeps only B.
        QCOMPARE(store.column(toStatus).first(), idOf('A'));
        QCOMPARE(store.column(fromStatus), QList<QUuid> {idOf('B')});
        VERIFY_BOARD_INVARIANTS(store);
        // Subscribers already see the store in its new state.
        QCOMPARE(seenByTheSubscriber, describe(store));

        // Exactly two events, taskMoved first; both name task A and kProject, and each has its own
        // non-null id.
        QCOMPARE(recorder.events.size(), 2);
        const BL_Event &moved = recorder.events[0];
        const BL_Event &modified = recorder.events[1];
        QCOMPARE(moved.type, BL_EventType::taskMoved);
        QCOMPARE(modified.type, BL_EventType::taskModified);
        for (const BL_Event &event : recorder.events) {
            QCOMPARE(event.projectID, kProject);
            QCOMPARE(event.taskID, idOf('A'));
            QVERIFY(!event.id.isNull());
        }
        QVERIFY(moved.id != modified.id);
        // Event timestamps come from readings three and four, after the two stamps on the task, so
        // each event reads the clock itself.
        QCOMPARE(moved.timestamp, start.addSeconds(3));
        QCOMPARE(modified.timestamp, start.addSeconds(4)); // the clock is read again

        // The taskMoved payload is checked byte for byte: a JSON object with fromStatus then
        // toStatus as raw strings, e.g. {"fromStatus":"queued","toStatus":"in_progress"}.
        const QByteArray expectedPayload
            = "{\"fromStatus\":\"" + from.toUtf8() + "\",\"toStatus\":\"" + to.toUtf8() + "\"}";
        QCOMPARE(*moved.payload, expectedPayload);
        const auto movedPayload = moved.decodePayload<BL_TaskMovedPayload>();
        QVERIFY(movedPayload);
        QCOMPARE(movedPayload->fromStatus, fromStatus);
        QCOMPARE(movedPayload->toStatus, toStatus);

        const auto modifiedPayload = modified.decodePayload<BL_TaskEventPayload>();
        QVERIFY(modifiedPayload);
        QCOMPARE(modifiedPayload->detail, std::optional<QString>(detail));
        // Apart from detail, every optional field of the task event payload is absent, and the
        // encoded object has detail as its only key.
        QVERIFY(!modifiedPayload->agentID && !modifiedPayload->conversationTurn && !modifiedPayload->workerSessionKey
            && !modifiedPayload->stdoutChunk && !modifiedPayload->stdoutReset);
        QCOMPARE(Json::parseObject(*modified.payload)->keys(), QStringList {"detail"});
    }

    void statusChangeThatChangesNothing_data()
    {
        // Two cases that must change nothing: the target equals the current status, or the id (Z)
        // is not on the board; each is tried by both calls.
        QTest::addColumn<bool>("viaMove");
        QTest::addColumn<QChar>("task");
        QTest::addColumn<QString>("to");
        QTest::newRow("move to the current status") << true << QChar('A') << "queued";
        QTest::newRow("set to the current status") << false << QChar('A') << "queued";
        QTest::newRow("move an unknown id") << true << QChar('Z') << "failed";
        QTest::newRow("set an unknown id") << false << QChar('Z') << "failed";
    }

    void statusChangeThatChangesNothing()
    {
        QFETCH(bool, viaMove);
        QFETCH(QChar, task);
        QFETCH(QString, to);
        TestSupport::PinnedClock clock(minutes(10000));
        TaskBoardStore store(parseTasks("A queued 600, B queued 500"), clock);
        const auto tasksBefore = store.taskByID();
        const auto columnsBefore = store.columns();
        BLEventBus bus;
        Recorder recorder(bus, "r");
        int notifications = 0;
        // Counts taskByIDChanged signals; a no-op must emit none, besides leaving tasks, columns
        // and events as they were.
        connect(&store, &TaskBoardStore::taskByIDChanged, this, [&] { ++notifications; });

        if (viaMove)
            store.moveTask(idOf(task), *taskStatusFromRaw(to), kProject, bus);
        else
            store.setTaskStatus(idOf(task), *taskStatusFromRaw(to), kProject, &bus);

        QCOMPARE(store.taskByID(), tasksBefore);
        QCOMPARE(store.columns(), columnsBefore);
        QVERIFY(recorder.events.isEmpty());
        QCOMPARE(notifications, 0);
    }

    // A null bus pointer still applies the change and stamps updatedAt from the pinned clock, but
    // publishes nothing, so the recorder stays empty.
    void setTaskStatusWithoutBus()
    {
        TestSupport::PinnedClock clock(minutes(10000));
        TaskBoardStore store(parseTasks("A queued 600, B in_progress 500"), clock);
        BLEventBus bus;
        Recorder recorder(bus, "r");
        store.setTaskStatus(idOf('A'), BL_TaskStatus::inProgress, kProject, nullptr);
        // describe lists every column in a fixed order; the moved A lands before B, which was
        // already in in_progress.
        QCOMPARE(describe(store), QString("backlog: | queued: | in_progress: A B | completed: | failed:"));
        QCOMPARE(store.taskByID()[idOf('A')].updatedAt, minutes(10000));
        QVERIFY(recorder.events.isEmpty());
    }

    // A status change made while another event is being delivered reaches
    // every synchronous subscriber before the outer delivery goes on, and a
    // subscriber may call back into the store while it handles it.
    void nestedPublication_data()
    {
        // outer is the raw type of the one event sent; worker events reach the store through
        // watcher callbacks and setTaskStatus ("changed"), delegationAccepted through the first
        // subscriber and moveTask ("moved").
        QTest::addColumn<QString>("outer");
        QTest::addColumn<QString>("initial");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("detail");
        QTest::newRow("completion through the watcher") << "workerTaskCompleted"
                                                        << "in_progress"
                                                        << "completed"
                                                        << "Task status changed from in_progress to completed.";
        QTest::newRow("failure through the watcher") << "workerTaskFailed"
                                                     << "in_progress"
                                                     << "failed"
                                                     << "Task status changed from in_progress to failed.";
        QTest::newRow("accepted delegation through the first subscriber")
            << "delegationAccepted"
            << "queued"
            << "in_progress"
            << "Task status moved from queued to in_progress.";
    }

    void nestedPublication()
    {
        QFETCH(QString, outer);
        QFETCH(QString, initial);
        QFETCH(QString, target);
        QFETCH(QString, detail);
        const BL_EventType outerType = *eventTypeFromRaw(outer);
        const BL_TaskStatus targetStatus = *taskStatusFromRaw(target);

        TaskBoardStore store({makeTask('A', *taskStatusFromRaw(initial), 600)});
        BLEventBus bus;
        QStringList log;

        // 1: like the agent engine, moves the task when a delegation is accepted.
        BLEventSubscription first = bus.subscribe([&](const BL_Event &event) {
            log << rawValue(event.type) + "@1";
            if (event.type == BL_EventType::delegationAccepted)
                store.moveTask(event.taskID, targetStatus, event.projectID, bus);
        });
        // 2: the watcher, here with both callbacks set.
        SystemEventWatcher watcher(bus);
        // Shared by both watcher callbacks; it logs callback@2 so the log shows where the
        // watcher's nested change starts.
        auto moveBy = [&](const QUuid &projectID, const QUuid &taskID) {
            log << QStringLiteral("callback@2");
            store.setTaskStatus(taskID, targetStatus, projectID, &bus);
        };
        watcher.setOnTaskAutoMoveToDone(moveBy);
        watcher.setOnTaskAutoMoveToFailed(moveBy);
        // 3: like the application state's tracking, records each detail in the
        // task's history through the store while the event is delivered.
        BLEventSubscription third = bus.subscribe([&](const BL_Event &event) {
            log << rawValue(event.type) + "@3";
            if (event.type == BL_EventType::taskMoved)
                QCOMPARE(store.taskByID()[event.taskID].status, targetStatus);
            const auto payload = event.decodePayload<BL_TaskEventPayload>();
            if (event.type == BL_EventType::taskModified && payload && payload->detail) {
                // Writes into the store from inside delivery, appending one history entry for the
                // detail, so a store update must be allowed while a status change is still
                // publishing.
                store.updateTask(event.taskID, [&](BL_Task &task) {
                    BL_TaskHistoryEvent entry {
                        QUuid::createUuid(), event.type, event.timestamp, std::nullopt, payload->detail};
                    auto history = task.decodedHistory().value_or(QList<BL_TaskHistoryEvent>());
                    history.append(entry);
                    task.taskHistoryData = encodeHistory(history);
                });
            }
        });
        // The fourth subscriber logs "type@4" into the shared list and also keeps its events for
        // the detail check.
        Recorder fourth(bus, "4", &log);

        // One send; every other log line happens nested inside this delivery.
        bus.send(BL_Event::make(outerType, kProject, idOf('A')));

        // E.g. for workerTaskCompleted: workerTaskCompleted@1, callback@2, taskMoved and then
        // taskModified each reaching 1, 3 and 4, and only then workerTaskCompleted@3 and @4. For
        // delegationAccepted there is no callback line, as the first subscriber moves the task
        // itself.
        const QString nestedBy = outerType == BL_EventType::delegationAccepted ? QString() : "callback@2";
        QStringList expected {outer + "@1"};
        if (!nestedBy.isEmpty())
            expected << nestedBy;
        expected << "taskMoved@1"
                 << "taskMoved@3"
                 << "taskMoved@4"
                 << "taskModified@1"
                 << "taskModified@3"
                 << "taskModified@4" << outer + "@3" << outer + "@4";
        QCOMPARE(log, expected);

        const BL_Task task = store.taskByID()[idOf('A')];
        QCOMPARE(task.status, targetStatus);
        const auto history = task.decodedHistory();
        // Exactly one history entry, written when taskModified passed through the third
        // subscriber.
        QVERIFY(history && history->size() == 1);
        QCOMPARE(history->first().detail, std::optional<QString>(detail));
        VERIFY_BOARD_INVARIANTS(store);
        // The fourth subscriber's second event is the nested taskModified, carrying the expected
        // detail.
        QCOMPARE(detailOf(fourth.events[1]), detail);
    }

    // A subscriber may drop the store (its workspace closed) while the first
    // event is delivered; the second event still goes out.
    void storeDroppedDuringDelivery()
    {
        // The store lives in a unique_ptr so a subscriber can destroy it in the middle of
        // moveTask.
        auto store = std::make_unique<TaskBoardStore>(parseTasks("A queued 600"));
        BLEventBus bus;
        // Subscribed before the recorder, so the store is gone before the recorder sees taskMoved;
        // the recorder must still receive taskModified with the moved wording.
        BLEventSubscription dropper = bus.subscribe([&](const BL_Event &event) {
            if (event.type == BL_EventType::taskMoved)
                store.reset();
        });
        Recorder recorder(bus, "r");
        store->moveTask(idOf('A'), BL_TaskStatus::completed, kProject, bus);
        QVERIFY(!store);
        QCOMPARE(recorder.events.size(), 2);
        QCOMPARE(detailOf(recorder.events[1]), QString("Task status moved from queued to completed."));
    }

    void readyTasksAwaitingDelegation_data()
    {
        // Each task: letter, status, worker state, last activity (minutes),
        // updatedAt (minutes).
        QTest::addColumn<QStringList>("tasks");
        QTest::addColumn<QString>("expected");
        // Only queued, notDelegated tasks count, least recent activity first: B (480) before A
        // (540); C is delegated and D is in backlog.
        QTest::newRow("longest waiting first, delegated and other statuses left out") << QStringList {
            "A queued notDelegated 540 100", "B queued notDelegated 480 200", "C queued delegated/accepted 420 300",
            "D backlog notDelegated 360 400"} << "BA";
        // Order by last activity gives A 10, C 20, B 30, while updatedAt (100, 300, 200) would
        // give A B C; D is out by its worker state.
        QTest::newRow("order of last activity, not of the column") << QStringList {"A queued notDelegated 10 100",
            "B queued notDelegated 30 300", "C queued notDelegated 20 200", "D queued taskAcceptedByWorker 5 400"}
                                                                   << "ACB";
        QTest::newRow("every worker state but notDelegated is left out") << QStringList {
            "A queued taskAcceptedByWorker 1 1", "B queued taskActivelyUnderwayByWorker 2 2",
            "C queued workerCompleted 3 3", "D queued workerFailed 4 4", "E in_progress notDelegated 5 5",
            "F failed notDelegated 6 6"} << "";
        QTest::newRow("empty board") << QStringList() << "";
    }

    void readyTasksAwaitingDelegation()
    {
        QFETCH(QStringList, tasks);
        QFETCH(QString, expected);
        QList<BL_Task> records;
        for (const QString &text : tasks) {
            const QStringList part = text.split(' ');
            // Field four goes to makeTask; worker state and last activity are set on the record
            // afterwards, before the store is built.
            BL_Task task = makeTask(part[0][0], *taskStatusFromRaw(part[1]), part[4].toDouble());
            task.workerState = *taskWorkerStateFromRaw(part[2]);
            task.taskLastActivityDate = minutes(part[3].toDouble());
            records << task;
        }
        TaskBoardStore store(records);
        QString order;
        for (const BL_Task &task : store.readyTasksAwaitingDelegation()) {
            order += letterOf(task.blID);
            // Each returned task equals the stored record, so the list carries current full
            // records.
            QCOMPARE(task, store.taskByID()[task.blID]);
        }
        QCOMPARE(order, expected);
    }

    void tagStyles_data()
    {
        // Each row gives metadata bytes and the expected label, color name, icon and hex. The tag
        // matches without regard to case but without trimming, and anything other than a JSON
        // object with a known text tag gets the General style.
        QTest::addColumn<QByteArray>("metadata");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("color");
        QTest::addColumn<QString>("icon");
        QTest::addColumn<QString>("hex");
        const QString urgent[] = {"Urgent", "red", "bolt.fill", "#FF453A"};
        const QString research[] = {"Research", "blue", "magnifyingglass", "#0A84FF"};
        const QString build[] = {"Agent task", "green", "hammer.fill", "#30D158"};
        const QString general[] = {"General", "gray", "square.grid.2x2", "#8E8E93"};
        // Takes each style as a reference to a four-element array, so a row names its style once
        // instead of repeating four values.
        auto row = [](const char *name, const QByteArray &metadata, const QString(&style)[4]) {
            QTest::newRow(name) << metadata << style[0] << style[1] << style[2] << style[3];
        };
        row("urgent", R"({"tag":"urgent"})", urgent);
        row("URGENT", R"({"tag":"URGENT"})", urgent);
        row("research", R"({"priority":"low","tag":"research"})", research);
        row("Build", R"({"tag":"Build","size_estimate":"M"})", build);
        row("default", R"({"tag":"default"})", general);
        row("unknown tag", R"({"tag":"chore"})", general);
        row("leading space", R"({"tag":" urgent"})", general);
        row("empty tag", R"({"tag":""})", general);
        row("null tag", R"({"tag":null})", general);
        row("no tag", R"({})", general);
        row("tag not a text", R"({"tag":1})", general);
        row("tag an array", R"({"tag":["urgent"]})", general);
        row("metadata an array", R"([{"tag":"urgent"}])", general);
        row("metadata null", "null", general);
        row("not JSON", "tag=urgent", general);
        row("empty metadata", "", general);
    }

    void tagStyles()
    {
        QFETCH(QByteArray, metadata);
        QFETCH(QString, label);
        QFETCH(QString, color);
        QFETCH(QString, icon);
        QFETCH(QString, hex);
        BL_Task task = makeTask('A', BL_TaskStatus::queued, 1);
        task.metadata = metadata;
        TaskBoardStore store({task});
        const BL_TaskStyleToken expected {label, color, icon};
        QCOMPARE(store.taskStyle(task), expected);
        // The second call must yield the same token, now served from the cache.
        QCOMPARE(store.taskStyle(task), expected); // from the cache
        QCOMPARE(expected.colorHex(), hex);
        // colorRgba is the hex value with full alpha in the top byte, e.g. #FF453A gives
        // 0xFFFF453A.
        QCOMPARE(expected.colorRgba(), 0xFF000000u | hex.mid(1).toUInt(nullptr, 16));
    }

    // The cache is validated by the metadata bytes of the task passed in.
    void tagStyleFollowsTheMetadataPassedIn()
    {
        BL_Task task = makeTask('A', BL_TaskStatus::queued, 1);
        task.metadata = R"({"tag":"urgent"})";
        TaskBoardStore store({task});
        QCOMPARE(store.taskStyle(task).tagLabel, QString("Urgent"));

        BL_Task other = task;
        other.metadata = R"({"tag":"research"})";
        // Same task id, other metadata bytes: the cached Urgent is not reused.
        QCOMPARE(store.taskStyle(other).tagLabel, QString("Research"));
        // And the original bytes still give Urgent, so the newer entry did not stick.
        QCOMPARE(store.taskStyle(task).tagLabel, QString("Urgent"));

        // Same tag in other bytes: computed again, same token.
        other.metadata = R"({"priority":"high","tag":"urgent"})";
        QCOMPARE(store.taskStyle(other).tagLabel, QString("Urgent"));
    }
};

// Runs the test class with a core application and no GUI; the moc include supplies the Q_OBJECT
// code for this class.
QTEST_GUILESS_MAIN(BoardStatusChangesTest)
#include "tst_boardstatuschanges.moc"
