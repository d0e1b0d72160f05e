/*
 * Tests TaskBoardStore, which keeps task records by id and one ordered list of ids per status
 * column, by running it through operations and comparing the board, the record table, the
 * notifications and the style cache with expected values. The local apply() turns one operation
 * written as text into a store call, and the table-driven rows pair an initial board with such
 * operations and the expected board string. Randomised tests compare the store at every step with
 * small reference models: one for the single-task insertion rule, one for which columns a snapshot
 * rebuilds and in what order. Other tests cover refused stale snapshot changes, which signals each
 * operation emits, and when a task's cached style is dropped.
 */
#include "BoardFixture.h"
#include "TestSupport.h"
#include "core/board/TaskBoardStore.h"

#include <QtTest>

using namespace BoardFixture;

namespace {

// Expected describe() text for a board with no tasks; the columns always appear in this order, and
// each row's expected string uses the same layout.
const QString kEmptyBoard = QStringLiteral("backlog: | queued: | in_progress: | completed: | failed:");

// Applies one operation written as text:
//   "snapshot <tasks>"            applySnapshot
//   "update <task>"               applyIncrementalUpdate replacing the stored record
//   "create <task>"               applyIncrementalUpdate replacing nothing
//   "stale <task> / <task>"       applyIncrementalUpdate replacing the second record
//   "remove X"                    removeTask
//   "removeAll X Y"               removeTasks
//   "read"                        remembers the store's revision
//   "late <tasks>"                applySnapshot read at the remembered revision
void apply(TaskBoardStore &store, const QString &operation)
{
    // Static, so the remembered revision outlives each call and each test row; a "late" operation
    // with no earlier "read" in its row uses whatever value was left, starting from 0.
    static quint64 readAt = 0;
    // "read" is the only operation without a space, so it is handled before the verb is split off.
    if (operation == QLatin1String("read")) {
        readAt = store.revision();
        return;
    }
    // Each other operation is a verb, one space, then its argument; a trailing space, as in
    // "snapshot " or "removeAll ", leaves an empty argument, which the rows use for an empty
    // snapshot or an empty id set.
    const qsizetype space = operation.indexOf(QLatin1Char(' '));
    const QString verb = operation.left(space);
    const QString rest = operation.mid(space + 1);
    if (verb == QLatin1String("snapshot")) {
        store.applySnapshot(parseTasks(rest));
    } else if (verb == QLatin1String("late")) {
        // Passing the remembered revision makes the snapshot count as read at that point, so
        // changes the store made after it must survive.
        store.applySnapshot(parseTasks(rest), readAt);
    } else if (verb == QLatin1String("update")) {
        const BL_Task task = parseTask(rest);
        // The replaced record is whatever the store holds now for that id, so the precondition on
        // the second argument is kept.
        store.applyIncrementalUpdate(task, store.task(task.blID));
    } else if (verb == QLatin1String("create")) {
        // No replaced record, even when the id is already stored; the "replacing nothing for a
        // stored task" row relies on this.
        store.applyIncrementalUpdate(parseTask(rest), std::nullopt);
    } else if (verb == QLatin1String("stale")) {
        // "stale" gives the new record and, after the slash, a replaced record that differs from
        // the stored one, to break the precondition on purpose.
        const QStringList pair = rest.split(QLatin1Char('/'));
        store.applyIncrementalUpdate(parseTask(pair[0].trimmed()), parseTask(pair[1].trimmed()));
    } else if (verb == QLatin1String("remove")) {
        // Only the first letter of the argument is read and turned into an id.
        store.removeTask(idOf(rest[0]));
    } else if (verb == QLatin1String("removeAll")) {
        QSet<QUuid> ids;
        // Letters are split on spaces with empty parts skipped, so "removeAll " yields an empty
        // set.
        for (const QString &letter : rest.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            ids.insert(idOf(letter[0]));
        store.removeTasks(ids);
    } else {
        // An unknown verb aborts the whole run rather than silently doing nothing.
        qFatal("unknown operation %s", qPrintable(operation));
    }
}

} // namespace

// Each test builds its own store, so no state is shared between tests except the readAt value
// inside apply().
class TaskBoardStoreTest : public QObject
{
    Q_OBJECT

private slots:
    void columnMembershipAndOrder_data()
    {
        QTest::addColumn<QString>("initial");
        QTest::addColumn<QStringList>("operations");
        QTest::addColumn<QString>("expected");

        // An empty initial string yields a store with no tasks.
        QTest::newRow("empty store") << "" << QStringList() << kEmptyBoard;
        // Latest date comes first in a column: B 720, C 660, A 600 gives "B C A".
        QTest::newRow("latest first") << "A queued 600, B queued 720, C queued 660" << QStringList()
                                      << "backlog: | queued: B C A | in_progress: | completed: | failed:";
        // Within failed, F (6) is later than E (5), so F leads.
        QTest::newRow("each status its column")
            << "A backlog 1, B queued 2, C in_progress 3, D completed 4, E failed 5, F failed 6" << QStringList()
            << "backlog: A | queued: B | in_progress: C | completed: D | failed: F E";

        // Snapshots.
        QTest::newRow("snapshot drops a missing task")
            << "A queued 600, B queued 720, C queued 660" << QStringList {"snapshot A queued 600, B queued 720"}
            << "backlog: | queued: B A | in_progress: | completed: | failed:";
        // A snapshot with no tasks removes every stored task, whatever its column.
        QTest::newRow("empty snapshot empties every column")
            << "A queued 600, B in_progress 720, C failed 660" << QStringList {"snapshot "} << kEmptyBoard;
        QTest::newRow("snapshot moves a task between columns")
            << "A queued 600, B queued 720, C in_progress 500"
            << QStringList {"snapshot A in_progress 600, B queued 720, C in_progress 500"}
            << "backlog: | queued: B | in_progress: A C | completed: | failed:";
        QTest::newRow("snapshot re-dates a task")
            << "A queued 600, B queued 720" << QStringList {"snapshot A queued 800, B queued 720"}
            << "backlog: | queued: A B | in_progress: | completed: | failed:";
        QTest::newRow("snapshot adds a task")
            << "A queued 600, B queued 720" << QStringList {"snapshot A queued 600, B queued 720, C queued 660"}
            << "backlog: | queued: B C A | in_progress: | completed: | failed:";
        // A appears twice; the later entry (failed 700) wins, and 700 beats B's 650, so A leads
        // the failed column.
        QTest::newRow("twice the same id keeps the later record")
            << "" << QStringList {"snapshot A queued 600, A failed 700, B failed 650"}
            << "backlog: | queued: | in_progress: | completed: | failed: A B";

        // Single-task changes.
        QTest::newRow("new task goes into place") << "A queued 600, B queued 720" << QStringList {"create C queued 660"}
                                                  << "backlog: | queued: B C A | in_progress: | completed: | failed:";
        // Worked rule: A is taken out, then the walk skips B and C because 600 is not earlier than
        // 600 and stops at D (500), so A lands before D: "B C A D".
        QTest::newRow("equal dates: the updated task goes after them")
            << "B queued 600, C queued 600, A queued 700, D queued 500" << QStringList {"update A queued 600"}
            << "backlog: | queued: B C A D | in_progress: | completed: | failed:";
        // A new task with a date equal to existing ones goes after all of them, never before.
        QTest::newRow("new task with an equal date goes after them")
            << "B queued 600, C queued 600" << QStringList {"create A queued 600"}
            << "backlog: | queued: B C A | in_progress: | completed: | failed:";
        // C at 550 is placed before the first strictly earlier task, B at 500, giving "A C B D".
        QTest::newRow("re-dated task moves up")
            << "A queued 600, B queued 500, C queued 400, D queued 300" << QStringList {"update C queued 550"}
            << "backlog: | queued: A C B D | in_progress: | completed: | failed:";
        QTest::newRow("re-dated task moves down")
            << "A queued 600, B queued 500, C queued 400, D queued 300" << QStringList {"update A queued 350"}
            << "backlog: | queued: B C A D | in_progress: | completed: | failed:";
        QTest::newRow("re-dated task to the end")
            << "A queued 600, B queued 500, C queued 400" << QStringList {"update A queued 100"}
            << "backlog: | queued: B C A | in_progress: | completed: | failed:";
        QTest::newRow("unchanged date keeps the place")
            << "A queued 600, B queued 500, C queued 400" << QStringList {"update B queued 500"}
            << "backlog: | queued: A B C | in_progress: | completed: | failed:";
        // B leaves queued and enters in_progress by date: 500 falls between D (550) and E (450).
        QTest::newRow("new status: leaves one column, enters the other in place")
            << "A queued 600, B queued 500, C queued 400, D in_progress 550, E in_progress 450"
            << QStringList {"update B in_progress 500"}
            << "backlog: | queued: A C | in_progress: D B E | completed: | failed:";

        // Removals.
        QTest::newRow("remove keeps the order of the others")
            << "A queued 600, B queued 500, C queued 400" << QStringList {"remove B"}
            << "backlog: | queued: A C | in_progress: | completed: | failed:";
        // Removing an id the store does not hold leaves the board as it was.
        QTest::newRow("remove an unknown id") << "A queued 600" << QStringList {"remove Z"}
                                              << "backlog: | queued: A | in_progress: | completed: | failed:";
        // Z is unknown and ignored; A and C leave different columns in one call.
        QTest::newRow("remove several across columns")
            << "A queued 600, B queued 500, C failed 400, D completed 300, E failed 200"
            << QStringList {"removeAll A C Z"} << "backlog: | queued: B | in_progress: | completed: D | failed: E";

        // A caller that breaks the precondition on `replacing` still leaves
        // every id in exactly one column.
        QTest::newRow("stale replacing with another status")
            << "A completed 600, B queued 500" << QStringList {"stale A queued 700 / A backlog 600"}
            << "backlog: | queued: A B | in_progress: | completed: | failed:";
        // A is stored as completed but the caller claims no earlier record; A must still end up
        // only in queued, with completed left empty.
        QTest::newRow("replacing nothing for a stored task")
            << "A completed 600, B queued 500" << QStringList {"create A queued 700"}
            << "backlog: | queued: A B | in_progress: | completed: | failed:";
        // The stale replaced record says 100, but A is placed by its new date 450 between B (500)
        // and C (400).
        QTest::newRow("stale replacing with another date")
            << "A queued 600, B queued 500, C queued 400" << QStringList {"stale A queued 450 / A queued 100"}
            << "backlog: | queued: B A C | in_progress: | completed: | failed:";

        // Mixed sequences.
        QTest::newRow("incremental changes then a snapshot")
            << "A backlog 100, B backlog 200"
            << QStringList {"create C queued 300", "update A queued 400", "remove B",
                   "snapshot A queued 400, C in_progress 300, D backlog 50"}
            << "backlog: D | queued: A | in_progress: C | completed: | failed:";

        // A snapshot read before the store's own changes never takes them
        // back: not a completed task to in progress, not a removed task back,
        // not a new task away; the tasks it left alone follow the snapshot.
        QTest::newRow("late snapshot keeps the newer changes")
            << "A in_progress 100, B queued 200, E backlog 10"
            << QStringList {"read", "update A completed 300", "create C queued 400", "remove B",
                   "late A in_progress 100, B queued 200, E failed 20, D backlog 50"}
            << "backlog: D | queued: C | in_progress: | completed: A | failed: E";
        // Here "read" comes after the update, so the snapshot is current: A follows it into failed
        // and B is added.
        QTest::newRow("snapshot read after the changes takes over")
            << "A in_progress 100" << QStringList {"update A completed 300", "read", "late A failed 500, B queued 5"}
            << "backlog: | queued: B | in_progress: | completed: | failed: A";
    }

    void columnMembershipAndOrder()
    {
        QFETCH(QString, initial);
        QFETCH(QStringList, operations);
        QFETCH(QString, expected);

        // The board is checked after construction and after every operation, so a broken invariant
        // points at the step that broke it.
        TaskBoardStore store(parseTasks(initial));
        VERIFY_BOARD_INVARIANTS(store);
        for (const QString &operation : operations) {
            apply(store, operation);
            VERIFY_BOARD_INVARIANTS(store);
        }
        // Only the final layout is compared; the in-between states are covered by the invariant
        // checks.
        QCOMPARE(describe(store), expected);
    }

    // Many single-task changes on a board full of equal dates, checked
    // against the plain rule: take the id out, walk the column from the
    // front and put it before the first strictly earlier task.
    void incrementalUpdatesFollowTheInsertionRule()
    {
        // Fixed seed, so a failing sequence repeats on every run.
        QRandomGenerator random(20240501);
        QList<BL_Task> tasks;
        for (int i = 0; i < 120; ++i) {
            BL_Task task = makeTask(
                QChar(0x100 + i), TaskBoardStore::allStatuses()[int(random.bounded(5))], double(random.bounded(20)));
            // A fresh UUID per task keeps ids unique; the character passed to makeTask is not used
            // as the id here.
            task.blID = QUuid::createUuid();
            tasks << task;
        }
        TaskBoardStore store(tasks);
        // The model starts from the store's own initial order, so only the incremental rule is
        // checked, not the constructor's ordering.
        TaskBoardStore::ColumnMap expected = store.columns();
        TaskBoardStore::TaskMap records = store.taskByID();

        for (int step = 0; step < 3000; ++step) {
            // The current stored record is taken from the model, so `previous` always matches what
            // the store holds and the precondition on the replaced record is kept.
            BL_Task task = records.value(tasks[int(random.bounded(tasks.size()))].blID);
            const BL_Task previous = task;
            // About one step in three also changes the status, moving the task between columns.
            if (random.bounded(3) == 0)
                task.status = TaskBoardStore::allStatuses()[int(random.bounded(5))];
            // The new date may equal the old one; the task is still taken out and placed again
            // after any equal dates.
            task.updatedAt = minutes(double(random.bounded(20)));
            store.applyIncrementalUpdate(task, previous);

            // The model mirrors the rule: remove from the old column, then walk from the front and
            // stop at the first task strictly earlier than the new date.
            expected[previous.status].removeAll(task.blID);
            records.insert(task.blID, task);
            QList<QUuid> &column = expected[task.status];
            qsizetype place = 0;
            while (place < column.size() && !(records[column[place]].updatedAt < task.updatedAt))
                ++place;
            column.insert(place, task.blID);

            // Columns are compared after every step, so the first step that goes wrong is
            // reported.
            QCOMPARE(store.columns(), expected);
        }
        // After all steps the record table must hold exactly the last record given for each id.
        QCOMPARE(store.taskByID(), records);
        VERIFY_BOARD_INVARIANTS(store);
    }

    // Each operation notifies taskByID when a record changed and columns
    // when a column did, once each, taskByID first and after both hold
    // their new values; operations that change nothing stay silent.
    void notifications_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QStringList>("expected");
        const QStringList both {"taskByID", "columns"};
        const QStringList tasks {"taskByID"};
        const QStringList none;
        QTest::newRow("equal snapshot") << "snapshot A queued 600, B queued 500" << none;
        // A moves from 600 to 650 but stays ahead of B (500), so only the record table changes.
        QTest::newRow("snapshot re-dating in place") << "snapshot A queued 650, B queued 500" << tasks;
        // At 400, A drops behind B (500), so the column order changes as well.
        QTest::newRow("snapshot re-dating past another") << "snapshot A queued 400, B queued 500" << both;
        QTest::newRow("empty snapshot") << "snapshot " << both;
        QTest::newRow("incremental update") << "update A queued 700" << tasks;
        QTest::newRow("incremental update past another") << "update A queued 400" << both;
        // The new record equals the stored one, so neither signal fires.
        QTest::newRow("incremental update, same record") << "update A queued 600" << none;
        // A status change always moves the id between columns, so both signals fire.
        QTest::newRow("new status") << "update A failed 600" << both;
        QTest::newRow("remove") << "remove A" << both;
        QTest::newRow("remove an unknown id") << "remove Z" << none;
        QTest::newRow("removeAll") << "removeAll A Z" << both;
        QTest::newRow("removeAll with unknown ids only") << "removeAll Y Z" << none;
        // An empty id set changes nothing and stays silent.
        QTest::newRow("removeAll with nothing") << "removeAll " << none;
    }

    void notifications()
    {
        QFETCH(QString, operation);
        QFETCH(QStringList, expected);
        TaskBoardStore store(parseTasks("A queued 600, B queued 500"));
        QStringList log;
        // The check inside the handler shows that when taskByIDChanged fires, the columns already
        // match the new records.
        connect(&store, &TaskBoardStore::taskByIDChanged, this, [&] {
            log << "taskByID";
            // An observer never sees the two properties disagree.
            QVERIFY(invariantViolation(store).isEmpty());
        });
        // The log records both the signals and their order, so the expected lists also assert that
        // taskByID comes before columns.
        connect(&store, &TaskBoardStore::columnsChanged, this, [&] { log << "columns"; });
        apply(store, operation);
        QCOMPARE(log, expected);
    }

    // Ids that all share one value of Qt's own UUID hash (the numbers in the
    // first and last group cancel out) spread over the keys of the tables a
    // snapshot or a removal fills; a board of them is then let go whole.
    void craftedIdsSpreadOverTheKeys()
    {
        const auto colliding = [](quint32 number) {
            // The number fills the first group as 8 hex digits and also the last 8 digits of the
            // last group; the middle groups are fixed.
            return QUuid(QStringLiteral("%1-0000-4000-8000-0000%1").arg(number, 8, 16, QLatin1Char('0')));
        };
        constexpr quint32 count = 4096;
        const size_t seed = 0x5eed;
        QSet<size_t> ownHash, storeKeys, changedKeys;
        for (quint32 i = 1; i <= count; ++i) {
            // Multiplying by 7919 spreads the numbers so the check does not depend only on small
            // consecutive values.
            const QUuid id = colliding(i * 7919u);
            ownHash.insert(qHash(id, seed));
            // The store's key types are hashed with the same seed; they must spread these ids even
            // though qHash on QUuid does not.
            storeKeys.insert(qHash(TaskBoardStore::TaskMap::key_type(id), seed));
            changedKeys.insert(qHash(decltype(TaskBoardStore::ColumnsRebuild::changedTasks)::key_type(id), seed));
        }
        QCOMPARE(ownHash.size(), 1); // the fault the keys guard against
        // At least count - 7 distinct hashes are required, so only a handful of collisions among
        // 4096 ids is tolerated.
        QVERIFY2(storeKeys.size() > qsizetype(count) - 8, qPrintable(QString::number(storeKeys.size())));
        QVERIFY2(changedKeys.size() > qsizetype(count) - 8, qPrintable(QString::number(changedKeys.size())));

        QList<BL_Task> tasks;
        for (quint32 i = 1; i <= 5000; ++i) {
            BL_Task task;
            task.blID = colliding(i);
            // Odd numbers go to queued and even ones to backlog, and the dates rise with i.
            task.status = i % 2 ? BL_TaskStatus::queued : BL_TaskStatus::backlog;
            task.updatedAt = TimePoint::fromUnixSeconds(1700000000 + i);
            tasks.append(task);
        }
        TaskBoardStore store(tasks);
        QCOMPARE(store.taskByID().size(), 5000);
        // The latest queued task is the largest odd number below 5000, so colliding(4999) leads
        // that column.
        QCOMPARE(store.column(BL_TaskStatus::queued).first(), colliding(4999));
        const QList<BL_Task> few = {tasks[0], tasks[1], tasks[2]};
        // A snapshot of the first three tasks must remove the other 4997 tasks through those
        // colliding keys.
        store.applySnapshot(few);
        QCOMPARE(store.taskByID().size(), 3);
        // colliding(1) and colliding(3) are queued, and 3 has the later date, so it comes first;
        // colliding(2) went to backlog.
        QCOMPARE(store.column(BL_TaskStatus::queued), (QList<QUuid> {colliding(3), colliding(1)}));
        // This call passes a list of ids, where apply() passes a set.
        store.removeTasks(QList<QUuid> {colliding(1), colliding(2)});
        QCOMPARE(store.taskIDs(), QList<QUuid> {colliding(3)});
    }

    // A snapshot rebuilds the columns of the tasks it adds, removes, moves
    // or re-dates (latest first, equal dates in id order) and leaves the
    // others as they are, whether it changes a few tasks or many, applied at
    // once or compared off the board first, also after single-task updates
    // that left equal dates in their own order.
    void snapshotsRebuildTheColumnsTheyTouch()
    {
        QRandomGenerator random(20261213);
        // Draws one of the five statuses at random.
        const auto status = [&] { return TaskBoardStore::allStatuses()[int(random.bounded(5))]; };
        const auto newTask = [&] {
            // Twelve possible dates force many ties, so the id tie-break of the rebuild is
            // exercised.
            BL_Task task = makeTask(u'x', status(), double(random.bounded(12)));
            task.blID = QUuid::createUuid();
            return task;
        };
        QList<BL_Task> initial;
        for (int i = 0; i < 80; ++i)
            initial << newTask();
        TaskBoardStore store(initial);

        for (int step = 0; step < 400; ++step) {
            // The current records are the base each step starts from, so snapshots mostly repeat
            // the stored tasks.
            const QList<BL_Task> stored = store.taskByID().values();
            // One step in three is a single-task update instead; it leaves tied dates in insertion
            // order, which later snapshots must keep in columns they do not touch.
            if (random.bounded(3) == 0) {
                BL_Task task = stored[int(random.bounded(stored.size()))];
                const BL_Task previous = task;
                if (random.bounded(2) == 0)
                    task.status = status();
                task.updatedAt = minutes(double(random.bounded(12)));
                store.applyIncrementalUpdate(task, previous);
                continue;
            }
            QList<BL_Task> next = stored;
            // One snapshot in four carries 30 changes, the rest one to three, so both small and
            // large change sets are covered.
            const int changes = random.bounded(4) == 0 ? 30 : 1 + int(random.bounded(3));
            for (int change = 0; change < changes; ++change) {
                const qsizetype at = qsizetype(random.bounded(next.size()));
                switch (random.bounded(4)) {
                case 0:
                    next[at].status = status();
                    break;
                case 1:
                    next[at].updatedAt = minutes(double(random.bounded(12)));
                    break;
                case 2:
                    // Removals stop once 40 tasks remain, so the board never shrinks below that.
                    if (next.size() > 40)
                        next.remove(at);
                    break;
                default:
                    next << newTask();
                }
            }

            // The columns a rebuild would make.
            const TaskBoardStore::ColumnMap before = store.columns();
            const TaskBoardStore::TaskMap records = store.taskByID();
            quint32 touched = 0;
            UuidSet listed;
            TaskBoardStore::TaskMap expectedRecords;
            // Bit n of `touched` marks the column of status n as one the snapshot must rebuild.
            for (const BL_Task &task : std::as_const(next)) {
                listed.insert(task.blID);
                const auto previous = records.constFind(task.blID);
                // A new task touches only its own column.
                if (previous == records.cend()) {
                    touched |= 1u << unsigned(task.status);
                } else if (previous->status != task.status || previous->updatedAt != task.updatedAt) {
                    // A change of status or date touches both the old and the new column.
                    touched |= 1u << unsigned(previous->status) | 1u << unsigned(task.status);
                } else {
                    // Same status and date: the stored record is kept even if other fields differ,
                    // and no column is touched.
                    expectedRecords.insert(task.blID, *previous);
                    continue;
                }
                expectedRecords.insert(task.blID, task);
            }
            // Tasks missing from the snapshot are removed, which touches their column.
            for (const BL_Task &task : records) {
                if (!listed.contains(task.blID))
                    touched |= 1u << unsigned(task.status);
            }
            TaskBoardStore::ColumnMap expected = before;
            for (const BL_TaskStatus column : TaskBoardStore::allStatuses()) {
                // Untouched columns keep exactly the order they had before, ties included.
                if (!(touched & 1u << unsigned(column)))
                    continue;
                QList<BL_Task> members;
                for (const BL_Task &task : std::as_const(expectedRecords)) {
                    if (task.status == column)
                        members << task;
                }
                // Rebuilt columns sort by orderKey, latest first; equal keys fall back to
                // ascending id, so the result does not depend on input order.
                std::sort(members.begin(), members.end(), [](const BL_Task &a, const BL_Task &b) {
                    const double keyA = TaskBoardStore::orderKey(a);
                    const double keyB = TaskBoardStore::orderKey(b);
                    return keyA != keyB ? keyA > keyB : a.blID < b.blID;
                });
                expected[column].clear();
                for (const BL_Task &task : std::as_const(members))
                    expected[column] << task.blID;
            }

            // Odd steps apply the snapshot directly; even steps compare it against snapshotBase
            // first and then apply those changes, and both paths must give the same result.
            if (step % 2) {
                store.applySnapshot(next);
            } else {
                const TaskBoardStore::SnapshotChanges compared
                    = TaskBoardStore::snapshotChanges(store.snapshotBase(), next);
                // Nothing changes between the comparison and the apply, so the changes must be
                // accepted.
                QVERIFY(store.applySnapshotChanges(compared, store.revision()));
            }
            // Records and columns must both match the model after every snapshot step.
            QCOMPARE(store.taskByID(), expectedRecords);
            QCOMPARE(store.columns(), expected);
        }
        VERIFY_BOARD_INVARIANTS(store);
    }

    // A snapshot compared off the board is refused once another one has
    // been applied since, and taken when compared again.
    void snapshotComparedWithAnOlderBoardIsRefused()
    {
        TaskBoardStore store(parseTasks("A queued 600, B queued 500"));
        // These changes are compared against the board before the next snapshot.
        const TaskBoardStore::SnapshotChanges stale
            = TaskBoardStore::snapshotChanges(store.snapshotBase(), parseTasks("A completed 700, B queued 500"));
        // This intervening snapshot moves B to backlog at 800, so the board no longer matches the
        // base the stale changes were compared with.
        store.applySnapshot(parseTasks("A queued 600, B backlog 800"));
        int notifications = 0;
        connect(&store, &TaskBoardStore::taskByIDChanged, this, [&] { ++notifications; });
        // The current revision is passed, yet the changes are refused because they were compared
        // against an older board.
        QVERIFY(!store.applySnapshotChanges(stale, store.revision()));
        // A refused apply emits nothing and leaves the board as the intervening snapshot left it.
        QCOMPARE(notifications, 0);
        QCOMPARE(describe(store), QStringLiteral("backlog: B | queued: A | in_progress: | completed: | failed:"));

        // Comparing the same tasks again against the current base gives changes that are accepted.
        const TaskBoardStore::SnapshotChanges fresh
            = TaskBoardStore::snapshotChanges(store.snapshotBase(), parseTasks("A completed 700, B queued 500"));
        QVERIFY(store.applySnapshotChanges(fresh, store.revision()));
        QCOMPARE(describe(store), QStringLiteral("backlog: | queued: B | in_progress: | completed: A | failed:"));
    }

    void snapshotKeepsRecordWithSameStatusAndDate()
    {
        TaskBoardStore store(parseTasks("A queued 600, B queued 500"));
        const BL_Task stored = store.taskByID()[idOf('A')];
        // Calling taskStyle fills the style cache for A, which the check near the end of the test
        // relies on.
        QVERIFY(store.taskStyle(stored).tagLabel == QLatin1String("General"));

        BL_Task changedInput = stored;
        changedInput.inputData = QByteArrayLiteral(R"({"title":"renamed"})");
        changedInput.metadata = QByteArrayLiteral(R"({"tag":"urgent"})");
        changedInput.workerState = BL_TaskWorkerState::workerFailed;
        int notifications = 0;
        connect(&store, &TaskBoardStore::taskByIDChanged, this, [&] { ++notifications; });
        connect(&store, &TaskBoardStore::columnsChanged, this, [&] { ++notifications; });
        // Status and date are the same as stored, so the snapshot keeps A's stored record despite
        // the new input, metadata and worker state.
        store.applySnapshot({changedInput, store.taskByID()[idOf('B')]});
        QCOMPARE(store.taskByID()[idOf('A')], stored);
        QCOMPARE(notifications, 0);
        // The record stays, but its cached style goes with the new metadata.
        QVERIFY(!store.hasCachedStyle(idOf('A')));

        BL_Task redated = changedInput;
        redated.updatedAt = minutes(601);
        store.applySnapshot({redated, store.taskByID()[idOf('B')]});
        // Once the date differs, the whole incoming record replaces the stored one, new fields
        // included.
        QCOMPARE(store.taskByID()[idOf('A')], redated);
    }

    void updateTask()
    {
        TaskBoardStore store(parseTasks("A queued 600, B queued 500"));
        int notifications = 0;
        connect(&store, &TaskBoardStore::columnsChanged, this, [&] { ++notifications; });

        // An unknown id returns an empty result and calls nothing that would notify.
        QVERIFY(!store.updateTask(idOf('Z'), [](BL_Task &task) { task.status = BL_TaskStatus::failed; }));
        QCOMPARE(notifications, 0);

        // Without a new date the card keeps its place.
        const auto renamed = store.updateTask(idOf('B'), [](BL_Task &task) { task.inputData = "{}"; });
        // The returned record is the edited one, and it equals what the store now holds.
        QVERIFY(renamed);
        QCOMPARE(renamed->inputData, QByteArray("{}"));
        QCOMPARE(store.taskByID()[idOf('B')], *renamed);
        QCOMPARE(describe(store), QString("backlog: | queued: A B | in_progress: | completed: | failed:"));

        // The edit changes status and date, so B moves from queued to failed.
        const auto moved = store.updateTask(idOf('B'), [](BL_Task &task) {
            task.status = BL_TaskStatus::failed;
            task.updatedAt = minutes(900);
            task.blID = idOf('Q'); // the identity cannot be changed this way
        });
        // The id set inside the edit is ignored; the record keeps B's id and no entry for Q
        // appears.
        QCOMPARE(moved->blID, idOf('B'));
        QVERIFY(!store.taskByID().contains(idOf('Q')));
        QCOMPARE(describe(store), QString("backlog: | queued: A | in_progress: | completed: | failed: B"));
        // Only the second change touched a column.
        QCOMPARE(notifications, 1);
        VERIFY_BOARD_INVARIANTS(store);
    }

    void removeTaskReturnsTheRecord()
    {
        TaskBoardStore store(parseTasks("A queued 600"));
        const BL_Task stored = store.taskByID()[idOf('A')];
        // The removed record is returned as it was stored.
        QCOMPARE(store.removeTask(idOf('A')), std::optional<BL_Task>(stored));
        // A second removal of the same id finds nothing and returns empty.
        QVERIFY(!store.removeTask(idOf('A')));
        QVERIFY(store.taskByID().isEmpty());
    }

    // The cache goes with the task and with every new metadata value.
    void styleCacheFollowsTheTasks_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("kept");
        QTest::newRow("remove") << "remove" << false;
        QTest::newRow("removeAll") << "removeAll" << false;
        QTest::newRow("snapshot without it") << "snapshotWithout" << false;
        QTest::newRow("snapshot with new metadata") << "snapshotMetadata" << false;
        QTest::newRow("snapshot unchanged") << "snapshotSame" << true;
        QTest::newRow("update with new metadata") << "updateMetadata" << false;
        QTest::newRow("update with the same metadata") << "updateSame" << true;
    }

    void styleCacheFollowsTheTasks()
    {
        QFETCH(QString, operation);
        QFETCH(bool, kept);
        TaskBoardStore store(parseTasks("A queued 600, B queued 500"));
        BL_Task a = store.taskByID()[idOf('A')];
        const BL_Task b = store.taskByID()[idOf('B')];
        // Both styles are cached up front so each row can check which one was dropped.
        store.taskStyle(a);
        store.taskStyle(b);
        QVERIFY(store.hasCachedStyle(idOf('A')));

        BL_Task newMetadata = a;
        newMetadata.metadata = QByteArrayLiteral(R"({"tag": "urgent"})");
        if (operation == QLatin1String("remove"))
            store.removeTask(a.blID);
        else if (operation == QLatin1String("removeAll"))
            store.removeTasks({a.blID});
        else if (operation == QLatin1String("snapshotWithout"))
            store.applySnapshot({b});
        else if (operation == QLatin1String("snapshotMetadata"))
            store.applySnapshot({newMetadata, b});
        else if (operation == QLatin1String("snapshotSame"))
            store.applySnapshot({a, b});
        else if (operation == QLatin1String("updateMetadata"))
            store.updateTask(a.blID, [&](BL_Task &task) { task.metadata = newMetadata.metadata; });
        else if (operation == QLatin1String("updateSame"))
            store.updateTask(a.blID, [](BL_Task &task) { task.updatedAt = minutes(900); });
        // Only the rows that keep A with its old metadata ("snapshot unchanged" and "update with
        // the same metadata") keep its cached style.
        QCOMPARE(store.hasCachedStyle(idOf('A')), kept);
        // B is never the target, so its cached style survives every operation.
        QVERIFY(store.hasCachedStyle(idOf('B')));
    }
};

// Runs the tests with a non-GUI application object; the moc include below is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TaskBoardStoreTest)
#include "tst_taskboardstore.moc"
