/*
 * Exercises how tasks move between BL_Task values, TaskRecord rows and SQLite storage. Two tests
 * go through SQLiteTaskRepository on a migrated file database. Most of the others insert one
 * hand-typed row into an untyped in-memory table with readSingleRow and read it back with
 * TaskRecord::fromRow, using a clock pinned to kReadMoment so that every date that cannot be read
 * falls back to a known moment. fromRow is lenient and fills defaults for missing or ill-typed
 * values. toPrimitive is the strict step that rejects bad identifiers and statuses with a
 * TaskRepositoryError.
 */
#include "TestSupport.h"
#include "core/common/UuidText.h"
#include "core/storage/AppDatabase.h"
#include "core/storage/SQLiteTaskRepository.h"
#include "core/storage/TaskRecord.h"

#include <QTemporaryDir>
#include <QtTest>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <variant>

namespace {

// The moment fromRow gets from the pinned clock; an expected date equals it exactly when the
// column was absent or could not be read.
const TimePoint kReadMoment = TimePoint::fromUnixSeconds(1750000000.5);
// Clock moment during the upsert test; the repository stores it as updated_at in place of the
// task's own updatedAt.
const TimePoint kUpsertMoment = TimePoint::fromUnixSeconds(1750000100.125);

// Sets every field, with non-default enum values and every optional present, so a round trip that
// dropped or defaulted any field fails the equality check.
BL_Task sampleTask()
{
    BL_Task task;
    task.blID = QUuid::createUuid();
    task.projectID = QUuid::createUuid();
    task.status = BL_TaskStatus::inProgress;
    task.inputData = QByteArrayLiteral("{\"title\":\"Ship it\"}");
    task.outputData = QByteArrayLiteral("{\"result\":\"done\"}");
    task.metadata = QByteArrayLiteral("{\"priority\":\"high\"}");
    task.extraMetadata = QByteArrayLiteral("{\"x\":1}");
    task.workerState = BL_TaskWorkerState::delegatedAccepted;
    task.delegationState = BL_TaskDelegationState::spawnPending;
    task.workerSessionKey = QStringLiteral("agent:worker-2:session");
    task.taskHistoryData = QByteArrayLiteral("[{\"n\":1}]");
    task.taskConversationData = QByteArrayLiteral("[{\"n\":2}]");
    // Sub-millisecond parts that the database text cannot keep.
    task.taskLastActivityDate = TimePoint::fromUnixSeconds(1700000200.2345678);
    // createdAt's .0004 is stored as .000, and the last-activity .2345678 above is stored as .235
    // (checked in the upsert test), so the database text keeps the nearest millisecond rather than
    // cutting the digits off.
    task.createdAt = TimePoint::fromUnixSeconds(1700000000.0004);
    task.updatedAt = TimePoint::fromUnixSeconds(1700000100.9996);
    return task;
}

// Passes a time through the same text form the database keeps, giving the value a fetch returns;
// value() assumes that text written by toDatabaseText always parses back.
TimePoint toMilliseconds(TimePoint time)
{
    return TimePoint::fromDatabaseText(time.toDatabaseText()).value();
}

// A value bound with its own SQLite storage class.
using Value = std::variant<std::monostate, qint64, double, QString, QByteArray>;

// Picks the bind overload that matches the variant's alternative, so integers, reals, texts and
// blobs reach the table with their own storage class, while the default monostate binds NULL; text
// goes in as UTF-8 through toStdString.
void bindValue(SQLite::Statement &statement, int index, const Value &value)
{
    if (const auto *integer = std::get_if<qint64>(&value))
        statement.bind(index, static_cast<int64_t>(*integer));
    else if (const auto *real = std::get_if<double>(&value))
        statement.bind(index, *real);
    else if (const auto *text = std::get_if<QString>(&value))
        statement.bind(index, text->toStdString());
    else if (const auto *bytes = std::get_if<QByteArray>(&value))
        statement.bind(index, static_cast<const void *>(bytes->constData()), static_cast<int>(bytes->size()));
    else
        statement.bind(index);
}

// A table named tasks whose untyped columns keep every value's storage class
// exactly as bound, with one row: the given columns and values.
TaskRecord readSingleRow(const QStringList &columns, const QList<Value> &values)
{
    // Each call gets its own in-memory database, so no row carries over between calls or test
    // rows.
    SQLite::Database database(":memory:", SQLite::OPEN_READWRITE);
    database.exec(("CREATE TABLE tasks (" + columns.join(u", ") + ")").toStdString());
    // One placeholder per column; values must have as many entries as columns, because binding
    // uses the 1-based indices 1 to values.size().
    QStringList marks;
    for (qsizetype i = 0; i < columns.size(); ++i)
        marks.append(QStringLiteral("?"));
    SQLite::Statement insert(
        database, ("INSERT INTO tasks (" + columns.join(u", ") + ") VALUES (" + marks.join(u", ") + ")").toStdString());
    for (qsizetype i = 0; i < values.size(); ++i)
        bindValue(insert, static_cast<int>(i + 1), values[i]);
    insert.exec();
    // Tests declare different subsets of columns in different orders, so fromRow has to find each
    // column by name, not by position.
    SQLite::Statement select(database, "SELECT * FROM tasks");
    if (!select.executeStep())
        qFatal("the row went missing");
    // The clock exists only for the read; fromRow takes its fallback dates from it.
    TestSupport::PinnedClock clock(kReadMoment);
    return TaskRecord::fromRow(select, clock);
}

// Lower-case textual UUIDs that toPrimitive accepts; strictConversion_data derives its upper-case
// and braced variants from them.
const QString kTaskID = QStringLiteral("8a3c2f4e-1b6d-4c1e-9f2a-0d5b7e6c4a31");
const QString kProjectID = QStringLiteral("1f0e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");

} // namespace

// Registered so Value and TimePoint can serve as data-driven test columns read with QFETCH.
Q_DECLARE_METATYPE(Value)
Q_DECLARE_METATYPE(TimePoint)

class TaskRecordTest : public QObject
{
    Q_OBJECT

private slots:
    // Converts a task to its record and back without a database, so even the sub-millisecond times
    // must survive unchanged.
    void taskConvertsBackToItself()
    {
        const BL_Task task = sampleTask();
        const TaskRecord record = TaskRecord::fromTask(task);
        // Identifiers become lower-case text and enums their stored names: inProgress becomes
        // "in_progress", delegatedAccepted becomes "delegated/accepted".
        QCOMPARE(record.blID, UuidText::lower(task.blID));
        QCOMPARE(record.projectID, UuidText::lower(task.projectID));
        QCOMPARE(record.status, QStringLiteral("in_progress"));
        QCOMPARE(record.workerState, QStringLiteral("delegated/accepted"));
        QCOMPARE(record.delegationState, QStringLiteral("spawn_pending"));
        // A record built from a task has no row id; only a read row can supply one.
        QVERIFY(!record.id);
        const Result<BL_Task> back = record.toPrimitive();
        QVERIFY2(back.ok(), qPrintable(back.errorMessage()));
        QCOMPARE(*back, task);
    }

    void upsertedRowReadsBackAsTheTask()
    {
        QTemporaryDir dir;
        SQLite::Database database(dir.filePath(QStringLiteral("tessaron.sqlite")).toStdString(),
            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // The migration has to succeed first, because it creates the tasks table the repository
        // writes to.
        QVERIFY(AppDatabase::migrator().migrate(database).ok());
        TestSupport::PinnedClock clock(kUpsertMoment);
        SQLiteTaskRepository repository(database, clock);
        const BL_Task task = sampleTask();
        QVERIFY(repository.upsertTask(task).ok());

        // The stored value forms.
        SQLite::Statement row(database,
            "SELECT bl_id, project_id, status, typeof(input_data), created_at, updated_at, "
            "task_last_activity_date, organization_id FROM tasks");
        // Reads the raw stored forms directly, bypassing the repository's own reading.
        QVERIFY(row.executeStep());
        QCOMPARE(QString::fromStdString(row.getColumn(0).getString()), UuidText::lower(task.blID));
        QCOMPARE(QString::fromStdString(row.getColumn(1).getString()), UuidText::lower(task.projectID));
        QCOMPARE(row.getColumn(2).getString(), std::string("in_progress"));
        // Byte-array fields are stored as blobs, not as text.
        QCOMPARE(row.getColumn(3).getString(), std::string("blob"));
        // Stored dates keep only milliseconds, so the .0004 of createdAt is gone.
        QCOMPARE(row.getColumn(4).getString(), std::string("2023-11-14 22:13:20.000"));
        // updated_at is the pinned upsert moment, not the task's updatedAt.
        QCOMPARE(QString::fromStdString(row.getColumn(5).getString()), kUpsertMoment.toDatabaseText());
        QCOMPARE(row.getColumn(6).getString(), std::string("2023-11-14 22:16:40.235"));
        // The migrated schema has an organization_id column, and an upsert leaves it NULL.
        QVERIFY(row.getColumn(7).isNull());

        // The fetched task equals the input except for the three dates: two lose their
        // sub-millisecond part and updatedAt becomes the upsert moment.
        BL_Task expected = task;
        expected.createdAt = toMilliseconds(task.createdAt);
        expected.taskLastActivityDate = toMilliseconds(task.taskLastActivityDate);
        expected.updatedAt = toMilliseconds(kUpsertMoment);
        const auto fetched = repository.fetchTask(task.blID);
        QVERIFY2(fetched.ok(), qPrintable(fetched.errorMessage()));
        QVERIFY(fetched->has_value());
        QCOMPARE(**fetched, expected);
    }

    void absentOptionalsAreStoredAsNull()
    {
        QTemporaryDir dir;
        SQLite::Database database(dir.filePath(QStringLiteral("tessaron.sqlite")).toStdString(),
            SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        QVERIFY(AppDatabase::migrator().migrate(database).ok());
        SQLiteTaskRepository repository(database);
        BL_Task task = sampleTask();
        // Absent optionals must be stored as SQL NULL and come back absent.
        task.outputData.reset();
        task.extraMetadata.reset();
        task.workerSessionKey.reset();
        task.inputData = QByteArray(); // empty, but still a blob and not NULL
        QVERIFY(repository.upsertTask(task).ok());
        SQLite::Statement row(database,
            "SELECT output_data IS NULL, extra_metadata IS NULL, worker_session_key IS NULL, typeof(input_data) "
            "FROM tasks");
        QVERIFY(row.executeStep());
        QCOMPARE(row.getColumn(0).getInt(), 1);
        QCOMPARE(row.getColumn(1).getInt(), 1);
        QCOMPARE(row.getColumn(2).getInt(), 1);
        QCOMPARE(row.getColumn(3).getString(), std::string("blob"));
        const auto fetched = repository.fetchTask(task.blID);
        QVERIFY(fetched.ok() && fetched->has_value());
        QVERIFY(!(*fetched)->outputData && !(*fetched)->extraMetadata && !(*fetched)->workerSessionKey);
        // The zero-length blob reads back as an empty array, not as an absent value.
        QCOMPARE((*fetched)->inputData, QByteArray());
    }

    // Builds a database from the first migration alone, whose tasks table lacks the later columns,
    // and checks that a row written there still converts.
    void rowOfTheFirstSchemaGetsDefaults()
    {
        QTemporaryDir dir;
        SQLite::Database database(
            dir.filePath(QStringLiteral("old.sqlite")).toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // A fresh migrator gets only the first registered migration's identifier and steps.
        DatabaseMigrator firstOnly;
        const auto all = AppDatabase::migrator().migrations();
        firstOnly.registerMigration(all[0].identifier, all[0].steps);
        QVERIFY(firstOnly.migrate(database).ok());
        // The insert names only columns that the first schema has; X'…' values are SQL blob
        // literals.
        database.exec("INSERT INTO tasks (bl_id, project_id, status, input_data, output_data, metadata, created_at, "
                      "updated_at) VALUES ('"
            + kTaskID.toStdString() + "', '" + kProjectID.toStdString()
            + "', 'queued', X'7B7D', NULL, X'7B7D', '2024-05-01 12:00:00.000', '2024-05-02 08:30:00.250')");
        SQLite::Statement select(database, "SELECT * FROM tasks");
        QVERIFY(select.executeStep());
        TestSupport::PinnedClock clock(kReadMoment);
        const TaskRecord record = TaskRecord::fromRow(select, clock);
        // The first inserted row reads back with id 1.
        QCOMPARE(record.id, std::optional<qint64>(1));
        const Result<BL_Task> task = record.toPrimitive();
        QVERIFY2(task.ok(), qPrintable(task.errorMessage()));
        QCOMPARE(task->status, BL_TaskStatus::queued);
        // Columns that the old schema lacks take defaults: notDelegated, unallocated, "[]" for
        // history and conversation, and absent optionals.
        QCOMPARE(task->workerState, BL_TaskWorkerState::notDelegated);
        QCOMPARE(task->delegationState, BL_TaskDelegationState::unallocated);
        QCOMPARE(task->taskHistoryData, QByteArrayLiteral("[]"));
        QCOMPARE(task->taskConversationData, QByteArrayLiteral("[]"));
        QVERIFY(!task->workerSessionKey);
        QVERIFY(!task->extraMetadata);
        QVERIFY(!task->outputData);
        QCOMPARE(task->createdAt, *TimePoint::fromDatabaseText(u"2024-05-01 12:00:00.000"));
        QCOMPARE(task->updatedAt, *TimePoint::fromDatabaseText(u"2024-05-02 08:30:00.250"));
        // With no last-activity column, the last-activity date falls back to updatedAt.
        QCOMPARE(task->taskLastActivityDate, task->updatedAt);
    }

    void rowWithoutDatesTakesTheMomentOfReading()
    {
        // Only the identifiers are present, so every date falls back to kReadMoment and the other
        // fields to their defaults.
        const TaskRecord record = readSingleRow(
            {QStringLiteral("bl_id"), QStringLiteral("project_id")}, {Value(kTaskID), Value(kProjectID)});
        QCOMPARE(record.createdAt, kReadMoment);
        QCOMPARE(record.updatedAt, kReadMoment);
        QCOMPARE(record.taskLastActivityDate, kReadMoment);
        QCOMPARE(record.status, QStringLiteral("backlog"));
        QCOMPARE(record.inputData, QByteArrayLiteral("{}"));
        QCOMPARE(record.metadata, QByteArrayLiteral("{}"));
        // No id column was declared, so the record has no row id.
        QVERIFY(!record.id);
    }

    void updatedDateFallsBackToCreatedDate()
    {
        // A date-only text reads as midnight UTC: 1714521600 is the noon value 1714564800 minus
        // 43200 seconds.
        const TaskRecord record = readSingleRow({QStringLiteral("created_at"), QStringLiteral("updated_at")},
            {Value(QStringLiteral("2024-05-01")), Value()});
        QCOMPARE(record.createdAt, TimePoint::fromUnixSeconds(1714521600));
        // A NULL updated_at takes createdAt, and the last-activity date then equals it too.
        QCOMPARE(record.updatedAt, record.createdAt);
        QCOMPARE(record.taskLastActivityDate, record.createdAt);
    }

    // Each row stores one created_at value; expected is the instant it must parse to, or
    // kReadMoment where the value must be rejected.
    void dateReadings_data()
    {
        QTest::addColumn<Value>("stored");
        QTest::addColumn<TimePoint>("expected");
        const TimePoint noon = TimePoint::fromUnixSeconds(1714564800); // 2024-05-01 12:00:00 UTC
        const TimePoint dayTwo = TimePoint::fromUnixSeconds(86400);
        QTest::newRow("storage form") << Value(QStringLiteral("2024-05-01 12:00:00.000")) << noon;
        // +02:00 puts local noon at 10:00 UTC, hence minus 7200 seconds; the compact +0200 form
        // below gives the same result.
        QTest::newRow("offset") << Value(QStringLiteral("2024-05-01T12:00:00+02:00")) << noon.addSeconds(-7200);
        QTest::newRow("zulu") << Value(QStringLiteral("2024-05-01T12:00:00Z")) << noon;
        QTest::newRow("minutes only") << Value(QStringLiteral("2024-05-01 12:00")) << noon;
        // A fraction with fewer than three digits is accepted; ".5" is half a second.
        QTest::newRow("long fraction") << Value(QStringLiteral("2024-05-01 12:00:00.5")) << noon.addSeconds(0.5);
        QTest::newRow("date only") << Value(QStringLiteral("2024-05-01")) << noon.addSeconds(-43200);
        QTest::newRow("compact offset") << Value(QStringLiteral("2024-05-01T12:00:00+0200")) << noon.addSeconds(-7200);
        // Numbers count seconds from the Unix epoch: 86400 is exactly one day after it, and reals
        // keep their fraction.
        QTest::newRow("integer") << Value(qint64(86400)) << dayTwo;
        QTest::newRow("real") << Value(86400.25) << dayTwo.addSeconds(0.25);
        QTest::newRow("number text") << Value(QStringLiteral("86400")) << dayTwo;
        // Number text is accepted too, even in exponent form: 8.64e4 equals 86400.
        QTest::newRow("exponent text") << Value(QStringLiteral("8.64e4")) << dayTwo;
        QTest::newRow("utf-8 blob") << Value(QByteArrayLiteral("2024-05-01 12:00:00.000")) << noon;
        // Every value from here on is rejected and yields the reading moment.
        QTest::newRow("word") << Value(QStringLiteral("yesterday")) << kReadMoment;
        // Blanks around a value are not trimmed, so otherwise valid text with a leading or
        // trailing space fails.
        QTest::newRow("leading blank") << Value(QStringLiteral(" 86400")) << kReadMoment;
        QTest::newRow("trailing blank") << Value(QStringLiteral("2024-05-01 12:00:00.000 ")) << kReadMoment;
        QTest::newRow("month 13") << Value(QStringLiteral("2024-13-01 12:00:00.000")) << kReadMoment;
        QTest::newRow("february 30") << Value(QStringLiteral("2024-02-30")) << kReadMoment;
        QTest::newRow("not a number") << Value(QStringLiteral("nan")) << kReadMoment;
        QTest::newRow("infinite") << Value(QStringLiteral("inf")) << kReadMoment;
        // A real far too large for a valid time is rejected like text that does not parse.
        QTest::newRow("far future") << Value(1e300) << kReadMoment;
        QTest::newRow("invalid utf-8 blob") << Value(QByteArray("\xff\xfe", 2)) << kReadMoment;
        QTest::newRow("empty") << Value(QString()) << kReadMoment;
        QTest::newRow("null") << Value() << kReadMoment;
    }

    void dateReadings()
    {
        QFETCH(Value, stored);
        QFETCH(TimePoint, expected);
        // created_at is the only column, so every other field of the record is defaulted.
        const TaskRecord record = readSingleRow({QStringLiteral("created_at")}, {stored});
        QCOMPARE(record.createdAt, expected);
    }

    // Binds each column with a storage class that fromRow does not expect and checks that each one
    // falls back instead of failing.
    void valuesOfTheWrongKindFallBack()
    {
        // Two bytes that are not valid UTF-8, used where text is expected.
        const QByteArray notUtf8("\xc3\x28", 2);
        const TaskRecord record
            = readSingleRow({QStringLiteral("id"), QStringLiteral("bl_id"), QStringLiteral("project_id"),
                                QStringLiteral("status"), QStringLiteral("input_data"), QStringLiteral("output_data"),
                                QStringLiteral("metadata"), QStringLiteral("worker_state"),
                                QStringLiteral("delegation_state"), QStringLiteral("worker_session_key"),
                                QStringLiteral("task_history_data"), QStringLiteral("task_conversation_data")},
                {Value(QStringLiteral("seven")), Value(notUtf8), Value(kProjectID.toUtf8()), Value(qint64(5)),
                    Value(qint64(42)), Value(3.5), Value(QStringLiteral("{\"as\":\"text\"}")), Value(2.0),
                    Value(QByteArrayLiteral("claimed")), Value(notUtf8), Value(qint64(1)), Value()});
        // Text in the id column yields no row id rather than an error.
        QVERIFY(!record.id);
        QVERIFY(UuidText::parse(record.blID)); // a fresh identifier in place of bytes that are no text
        QCOMPARE(record.projectID, kProjectID); // a UTF-8 blob counts as text
        QCOMPARE(record.status, QStringLiteral("backlog"));
        // An integer where a blob is expected falls back to "{}".
        QCOMPARE(record.inputData, QByteArrayLiteral("{}"));
        // A real in an optional blob column leaves the field absent.
        QVERIFY(!record.outputData);
        // Text in a blob column is kept as its bytes.
        QCOMPARE(record.metadata, QByteArrayLiteral("{\"as\":\"text\"}"));
        // A real in worker_state gives the record the text of the default state.
        QCOMPARE(record.workerState, QStringLiteral("notDelegated"));
        // A blob that is valid UTF-8 is read as the state text unchanged.
        QCOMPARE(record.delegationState, QStringLiteral("claimed"));
        QVERIFY(!record.workerSessionKey);
        // An integer and a NULL both fall back to "[]".
        QCOMPARE(record.taskHistoryData, QByteArrayLiteral("[]"));
        QCOMPARE(record.taskConversationData, QByteArrayLiteral("[]"));
    }

    void missingIdentifierIsNewOnEveryRead()
    {
        // A NULL bl_id, with no project_id column at all.
        const TaskRecord first = readSingleRow({QStringLiteral("bl_id")}, {Value()});
        const TaskRecord second = readSingleRow({QStringLiteral("bl_id")}, {Value()});
        QVERIFY(UuidText::parse(first.blID));
        QVERIFY(UuidText::parse(first.projectID));
        // Two reads of the same kind of row give different identifiers, so a row without one gets
        // no stable identity across reads.
        QVERIFY(first.blID != second.blID);
        // Generated identifiers are written as lower-case text.
        QCOMPARE(first.blID, first.blID.toLower());
    }

    void strictConversion_data()
    {
        QTest::addColumn<QString>("blID");
        QTest::addColumn<QString>("projectID");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("code"); // 0: converts
        QTest::addColumn<QStringList>("named"); // what the message names

        // toPrimitive accepts an upper-case identifier and parses it to the same UUID.
        QTest::newRow("upper-case id") << kTaskID.toUpper() << kProjectID << "completed" << 0 << QStringList();
        QTest::newRow("id not a uuid") << "task-17" << kProjectID << "completed"
                                       << int(TaskRepositoryError::invalidUUID) << QStringList {"bl_id", "\"task-17\""};
        // A braced identifier is rejected, although it holds the same UUID.
        QTest::newRow("braced id") << "{" + kTaskID + "}" << kProjectID << "completed"
                                   << int(TaskRepositoryError::invalidUUID) << QStringList {"bl_id"};
        QTest::newRow("empty id") << "" << kProjectID << "completed" << int(TaskRepositoryError::invalidUUID)
                                  << QStringList {"bl_id", "\"\""};
        QTest::newRow("project not a uuid")
            << kTaskID << "workspace"
            << "completed" << int(TaskRepositoryError::invalidUUID) << QStringList {"project_id", "\"workspace\""};
        // Status text must match the stored name exactly; the enum's own spelling and a
        // capitalised name both fail.
        QTest::newRow("case name") << kTaskID << kProjectID << "inProgress" << int(TaskRepositoryError::invalidStatus)
                                   << QStringList {"status", "\"inProgress\""};
        QTest::newRow("capitalised") << kTaskID << kProjectID << "Completed" << int(TaskRepositoryError::invalidStatus)
                                     << QStringList {"\"Completed\""};
        // When all three values are invalid, the error names bl_id, so the identifier is checked
        // before project_id and status.
        QTest::newRow("identifier checked first")
            << "x"
            << "y"
            << "z" << int(TaskRepositoryError::invalidUUID) << QStringList {"bl_id"};
    }

    void strictConversion()
    {
        QFETCH(QString, blID);
        QFETCH(QString, projectID);
        QFETCH(QString, status);
        QFETCH(int, code);
        QFETCH(QStringList, named);
        const TaskRecord record
            = readSingleRow({QStringLiteral("bl_id"), QStringLiteral("project_id"), QStringLiteral("status")},
                {Value(blID), Value(projectID), Value(status)});
        // fromRow accepts all of these values as text; only toPrimitive decides.
        const Result<BL_Task> task = record.toPrimitive();
        if (code == 0) {
            QVERIFY2(task.ok(), qPrintable(task.errorMessage()));
            // Success is checked by the parsed blID equalling kTaskID's UUID, which also covers
            // the upper-case row.
            QCOMPARE(task->blID, *UuidText::parse(kTaskID));
            return;
        }
        QVERIFY(!task.ok());
        // A failure carries the TaskRepositoryError domain and its numeric code, and its message
        // must contain every listed fragment, such as the column name and the quoted value.
        QCOMPARE(task.error().domain, QStringLiteral("TaskRepositoryError"));
        QCOMPARE(task.error().code, code);
        for (const QString &fragment : named)
            QVERIFY2(task.errorMessage().contains(fragment), qPrintable(task.errorMessage()));
    }

    void unknownStatesBecomeDefaults()
    {
        const TaskRecord record
            = readSingleRow({QStringLiteral("bl_id"), QStringLiteral("project_id"), QStringLiteral("status"),
                                QStringLiteral("worker_state"), QStringLiteral("delegation_state")},
                {Value(kTaskID), Value(kProjectID), Value(QStringLiteral("failed")), Value(QStringLiteral("running")),
                    Value(QStringLiteral("Claimed"))});
        const Result<BL_Task> task = record.toPrimitive();
        QVERIFY2(task.ok(), qPrintable(task.errorMessage()));
        // "failed" is a known status; unlike a bad status, unrecognised worker and delegation
        // state texts, including the capitalised "Claimed", do not fail the conversion but become
        // the defaults.
        QCOMPARE(task->status, BL_TaskStatus::failed);
        QCOMPARE(task->workerState, BL_TaskWorkerState::notDelegated);
        QCOMPARE(task->delegationState, BL_TaskDelegationState::unallocated);
    }
};

QTEST_GUILESS_MAIN(TaskRecordTest)
#include "tst_taskrecord.moc"
