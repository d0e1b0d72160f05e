/*
 * Tests the task log writer, which keeps two files per task: a raw output log and an event log
 * with one JSON object per line. The static line builder is checked against exact byte strings
 * built from a sample task and events. The rest drive a writer over a temporary data folder:
 * requests queue up, `flush()` returns a future the test waits on, and the files are then read
 * back. They cover request order with few open files, resets, the output size limit, the backlog
 * count, recovery after failures and removed files, and writes done on destruction.
 */
#include "TestSupport.h"
#include "core/agents/BL_AgentLoopRecords.h"
#include "core/common/Json.h"
#include "core/state/TaskLogWriter.h"

#include <QtTest>

namespace {

// Fixed ids keep the expected paths and lines stable; the file paths in `locations` show the ids
// written in lower case whatever case they were parsed from.
const QUuid kWorkspace = QUuid::fromString(QStringLiteral("AAAAAAAA-1111-4222-8333-444444444444"));
const QUuid kTask = QUuid::fromString(QStringLiteral("BBBBBBBB-1111-4222-8333-444444444444"));
const QUuid kAgent = QUuid::fromString(QStringLiteral("cccccccc-1111-4222-8333-444444444444"));

// Status and the four text fields are set by hand; worker and delegation state keep the `BL_Task`
// defaults, which the expected lines spell as notDelegated and unallocated.
BL_Task sampleTask()
{
    BL_Task task;
    task.blID = kTask;
    task.projectID = kWorkspace;
    task.status = BL_TaskStatus::queued;
    task.inputData = "{}";
    task.metadata = "{}";
    task.taskHistoryData = "[]";
    task.taskConversationData = "[]";
    return task;
}

// Each call gets a fresh random id, so no two events compare equal; `task` lets one writer spread
// events over several tasks.
BL_Event eventOf(BL_EventType type, const std::optional<QByteArray> &payload = std::nullopt, const QUuid &task = kTask)
{
    BL_Event event;
    event.id = QUuid::createUuid();
    event.type = type;
    event.projectID = kWorkspace;
    event.taskID = task;
    event.timestamp = TimePoint::fromUnixSeconds(1000); // long before the line is built
    event.payload = payload;
    return event;
}

// Stdout is always "out"; no expected line in `eventLogLine_data` has a stdout key, so only
// command, exit code and stderr reach the line.
QByteArray shellResult(const QString &command, qint32 exitCode, const QString &stderrText)
{
    return BL_ShellToolResultPayload {command, exitCode, QStringLiteral("out"), stderrText}.encoded();
}

// Wraps the shell result in a worker result from `kAgent`, serialized as JSON text, the payload
// shape the shell-result rows feed to the line builder.
QByteArray workerResult(const QString &command, qint32 exitCode, const QString &stderrText)
{
    return Json::write(
        BL_WorkerResultPayload {kAgent, shellResult(command, exitCode, stderrText), std::nullopt}.toJson());
}

// A file that cannot be opened reads as "<missing>", not as empty, so a check for an empty file
// also proves the file exists.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

// Needed so `QTest::addColumn` and `QFETCH` accept the optional payload and optional string
// columns.
Q_DECLARE_METATYPE(std::optional<QByteArray>)
Q_DECLARE_METATYPE(std::optional<QString>)

class TaskLogWriterTest : public QObject
{
    Q_OBJECT

    const QByteArray head = "{\"delegationState\":\"unallocated\",\"eventType\":";
    // Keys come out sorted by name, so `head` holds the two keys before eventType and `tail` the
    // two after status. Rows whose extra keys sort before or between these splice their own
    // prefix, or use `head.mid(1)` to drop its opening brace.
    const QByteArray tail = "\"ts\":\"2023-11-14T22:13:20Z\",\"workerState\":\"notDelegated\"";

private slots:
    // Each row gives the event type, payload, session key and output file name, and the exact line
    // expected. Empty or missing values produce no key at all rather than an empty string.
    void eventLogLine_data()
    {
        QTest::addColumn<BL_EventType>("type");
        QTest::addColumn<std::optional<QByteArray>>("payload");
        QTest::addColumn<std::optional<QString>>("sessionKey");
        QTest::addColumn<std::optional<QString>>("stdoutFile");
        QTest::addColumn<QByteArray>("expected");
        const std::optional<QByteArray> noPayload;
        const std::optional<QString> none;
        // With no payload and no key or output file, only the five keys from task and clock
        // remain: delegationState, eventType, status, ts and workerState.
        QTest::newRow("no payload: five keys") << BL_EventType::taskCreated << noPayload << none << none
                                               << (head + "\"taskCreated\",\"status\":\"queued\"," + tail + "}\n");
        // Slashes come out escaped as `\/`; `statesReadBackThroughAnyReader` shows a standard JSON
        // reader turns them back.
        QTest::newRow("key and raw output log")
            << BL_EventType::taskModified << noPayload << std::optional(QStringLiteral("agent:x/y"))
            << std::optional(QStringLiteral("/data/task-logs/a.stdout.log"))
            << (head
                   + "\"taskModified\",\"status\":\"queued\",\"stdoutFile\":\"\\/data\\/task-logs\\/a.stdout.log\","
                     "\"ts\":\"2023-11-14T22:13:20Z\",\"workerSessionKey\":\"agent:x\\/"
                     "y\",\"workerState\":\"notDelegated\"}\n");
        QTest::newRow("empty key left out")
            << BL_EventType::taskModified << noPayload << std::optional(QString()) << none
            << (head + "\"taskModified\",\"status\":\"queued\"," + tail + "}\n");
        QTest::newRow("detail and conversation, Unicode line breaks escaped")
            << BL_EventType::taskDelegated
            << std::optional(QByteArray("{\"detail\":\"a\xe2\x80\xa8"
                                        "b\xe2\x80\xa9"
                                        "c\xc2\x85"
                                        "d\\n\",\"conversationTurn\":"
                                        "{\"id\":\"dddddddd-1111-4222-8333-444444444444\",\"timestamp\":1,\"role\":"
                                        "\"manager\",\"content\":\"  hi  \"}}"))
            << none << none
            << ("{\"conversation\":\"  hi  \",\"delegationState\":\"unallocated\",\"detail\":\"a\\u2028b\\u2029c"
                "\\u0085d\\n\",\"eventType\":\"taskDelegated\",\"status\":\"queued\","
                   + tail + "}\n");
        // An empty detail and an empty conversation content both drop their keys, leaving the same
        // line as an event with no payload.
        QTest::newRow("empty detail and conversation left out")
            << BL_EventType::taskModified
            << std::optional(QByteArray("{\"detail\":\"\",\"conversationTurn\":{\"id\":\"dddddddd-1111-4222-8333-"
                                        "444444444444\",\"timestamp\":1,\"role\":\"tool\",\"content\":\"\"}}"))
            << none << none << (head + "\"taskModified\",\"status\":\"queued\"," + tail + "}\n");
        // Exit code -1 is written as the string "-1"; every value in the line is a string.
        QTest::newRow("shell result") << BL_EventType::workerTaskFailed
                                      << std::optional(
                                             workerResult(QStringLiteral("ls /tmp"), -1, QStringLiteral("boom")))
                                      << none << none
                                      << ("{\"command\":\"ls \\/tmp\"," + head.mid(1)
                                             + "\"workerTaskFailed\",\"exitCode\":\"-1\",\"status\":"
                                               "\"queued\",\"stderr\":\"boom\","
                                             + tail + "}\n");
        // An empty stderr drops the stderr key while command and exit code stay.
        QTest::newRow("shell result without stderr")
            << BL_EventType::workerTaskCompleted << std::optional(workerResult(QStringLiteral("true"), 0, QString()))
            << none << none
            << ("{\"command\":\"true\"," + head.mid(1)
                   + "\"workerTaskCompleted\",\"exitCode\":\"0\",\"status\":"
                     "\"queued\","
                   + tail + "}\n");
        // With an empty command, exit code 2 and stderr "boom" are dropped too: no shell key
        // appears.
        QTest::newRow("shell result with empty command")
            << BL_EventType::workerTaskFailed << std::optional(workerResult(QString(), 2, QStringLiteral("boom")))
            << none << none << (head + "\"workerTaskFailed\",\"status\":\"queued\"," + tail + "}\n");
        // Here the shell result travels base64-encoded in outputData beside a detail and a
        // conversation turn, and with a session key and output file set all twelve keys are
        // present.
        QTest::newRow("all twelve keys")
            << BL_EventType::workerTaskFailed
            << std::optional(QByteArray("{\"agentID\":\"cccccccc-1111-4222-8333-444444444444\",\"detail\":\"d\","
                                        "\"conversationTurn\":{\"id\":\"dddddddd-1111-4222-8333-444444444444\","
                                        "\"timestamp\":1,\"role\":\"tool\",\"content\":\"c\"},\"outputData\":\"")
                   + shellResult(QStringLiteral("make"), 2, QStringLiteral("e")).toBase64() + "\"}")
            << std::optional(QStringLiteral("k")) << std::optional(QStringLiteral("o"))
            << QByteArray("{\"command\":\"make\",\"conversation\":\"c\",\"delegationState\":\"unallocated\","
                          "\"detail\":\"d\",\"eventType\":\"workerTaskFailed\",\"exitCode\":\"2\",\"status\":"
                          "\"queued\",\"stderr\":\"e\",\"stdoutFile\":\"o\",\"ts\":\"2023-11-14T22:13:20Z\","
                          "\"workerSessionKey\":\"k\",\"workerState\":\"notDelegated\"}\n");
        // A detail that is a number makes the whole payload unreadable; the line is then the one
        // built for no payload, not an error.
        QTest::newRow("unreadable payload")
            << BL_EventType::taskModified << std::optional(QByteArray("{\"detail\":3}")) << none << none
            << (head + "\"taskModified\",\"status\":\"queued\"," + tail + "}\n");
    }
    // The pinned clock stands far from the event timestamp of 1000, so the expected ts proves the
    // line takes its time from the clock, not from the event.
    void eventLogLine()
    {
        QFETCH(BL_EventType, type);
        QFETCH(std::optional<QByteArray>, payload);
        QFETCH(std::optional<QString>, sessionKey);
        QFETCH(std::optional<QString>, stdoutFile);
        QFETCH(QByteArray, expected);
        BL_Task task = sampleTask();
        task.workerSessionKey = sessionKey;
        // The line carries the moment it is built, whole seconds, cut.
        TestSupport::PinnedClock clock(TimePoint::fromUnixSeconds(1700000000.999));
        const QByteArray line = TaskLogWriter::eventLogLine(eventOf(type, payload), task, clock, stdoutFile);
        QCOMPARE(line, expected);
        // Exactly one newline, at the end: the record fills a single line of the event log.
        QCOMPARE(line.count('\n'), 1);
        // Strip the final newline before parsing; every value must be a JSON string.
        const auto object = Json::parseObject(line.chopped(1));
        QVERIFY(object);
        for (const QJsonValue &value : *object)
            QVERIFY(value.isString());
    }

    // Enum values are written in their log spelling (delegated/accepted, spawn_pending,
    // in_progress), and the raw line holds the slash escaped while a standard reader returns it
    // plain.
    void statesReadBackThroughAnyReader()
    {
        BL_Task task = sampleTask();
        task.status = BL_TaskStatus::inProgress;
        task.workerState = BL_TaskWorkerState::delegatedAccepted;
        task.delegationState = BL_TaskDelegationState::spawnPending;
        const QByteArray line
            = TaskLogWriter::eventLogLine(eventOf(BL_EventType::taskDelegated), task, Clock::system(), std::nullopt);
        QVERIFY(line.contains("\"workerState\":\"delegated\\/accepted\""));
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        QCOMPARE(object.value(QStringLiteral("workerState")).toString(), QStringLiteral("delegated/accepted"));
        QCOMPARE(object.value(QStringLiteral("delegationState")).toString(), QStringLiteral("spawn_pending"));
        QCOMPARE(object.value(QStringLiteral("status")).toString(), QStringLiteral("in_progress"));
    }

    // Logs sit under task-logs/<workspace id>/, named by task id with `.stdout.log` or `.jsonl`.
    void locations()
    {
        TaskLogWriter writer(QStringLiteral("/data/dir"));
        QCOMPARE(writer.taskStdoutLogFilePath(kWorkspace, kTask),
            QStringLiteral("/data/dir/task-logs/aaaaaaaa-1111-4222-8333-444444444444/"
                           "bbbbbbbb-1111-4222-8333-444444444444.stdout.log"));
        QCOMPARE(writer.taskEventLogFilePath(kWorkspace, kTask),
            QStringLiteral("/data/dir/task-logs/aaaaaaaa-1111-4222-8333-444444444444/"
                           "bbbbbbbb-1111-4222-8333-444444444444.jsonl"));
        // Working out the paths creates nothing on disk.
        QVERIFY(!QFileInfo::exists(QStringLiteral("/data/dir")));
    }

    // Limit 0 opens a file for every write; 2 is fewer than the four tasks used, so files must be
    // closed and reopened while writes interleave.
    void writesInRequestOrder_data()
    {
        QTest::addColumn<int>("openFileLimit");
        QTest::newRow("open for every write") << 0;
        QTest::newRow("two kept open") << 2;
        QTest::newRow("default") << TaskLogWriter::kDefaultOpenFileLimit;
    }
    // The index formula visits the four tasks out of step; for i = 0..4 it gives 0, 3, 2, 2, 1.
    // For each task, output must match byte for byte and the event details must keep request order
    // across 2000 pairs of requests.
    void writesInRequestOrder()
    {
        QFETCH(int, openFileLimit);
        QTemporaryDir data;
        TaskLogWriter writer(data.path(), Clock::system(), openFileLimit);
        const QList<QUuid> tasks {QUuid::createUuid(), QUuid::createUuid(), QUuid::createUuid(), QUuid::createUuid()};
        QHash<QUuid, QByteArray> expectedOutput;
        QHash<QUuid, QStringList> expectedDetails;
        BL_Task task = sampleTask();
        for (int i = 0; i < 2000; ++i) {
            const QUuid &id = tasks[(i * 7 + i / 3) % tasks.size()];
            // The two-byte character checks that output is stored as UTF-8.
            const QString text = QStringLiteral("chunk %1 \u00e9\n").arg(i);
            writer.appendTaskStdoutChunk(kWorkspace, id, text);
            expectedOutput[id] += text.toUtf8();
            BL_TaskEventPayload payload;
            payload.detail = QString::number(i);
            task.blID = id;
            writer.appendTaskDebugLog(eventOf(BL_EventType::taskModified, Json::write(payload.toJson()), id), task);
            expectedDetails[id].append(QString::number(i));
            if (i % 150 == 0) // a turn of the event loop ends: the queue writes while more is requested
                QCoreApplication::processEvents();
        }
        QVERIFY(TestSupport::waitForFuture(writer.flush()));
        for (const QUuid &id : tasks) {
            QCOMPARE(readAll(writer.taskStdoutLogFilePath(kWorkspace, id)), expectedOutput[id]);
            const QByteArray log = readAll(writer.taskEventLogFilePath(kWorkspace, id));
            // Every event line, the last one included, ends with a newline; the split's empty tail
            // piece is skipped below.
            QVERIFY(log.endsWith('\n'));
            QStringList details;
            for (const QByteArray &line : log.split('\n'))
                if (!line.isEmpty())
                    details.append(Json::parseObject(line)->value(QStringLiteral("detail")).toString());
            QCOMPARE(details, expectedDetails[id]);
        }
    }

    // A reset on a task with no log yet still leaves an empty file, and a later reset truncates
    // the file even while the writer holds it open.
    void resetThenAppend()
    {
        QTemporaryDir data;
        TaskLogWriter writer(data.path());
        const QString path = writer.taskStdoutLogFilePath(kWorkspace, kTask);
        writer.resetTaskStdoutLog(kWorkspace, kTask);
        QVERIFY(TestSupport::waitForFuture(writer.flush()));
        QCOMPARE(readAll(path), QByteArray()); // the reset creates the file
        writer.appendTaskStdoutChunk(kWorkspace, kTask, QStringLiteral("a"));
        writer.appendTaskStdoutChunk(kWorkspace, kTask, QStringLiteral("b"));
        QVERIFY(TestSupport::waitForFuture(writer.flush()));
        QCOMPARE(readAll(path), QByteArray("ab"));
        // The file is held open now; a reset still empties what readers see,
        // and later chunks land in the new file.
        writer.resetTaskStdoutLog(kWorkspace, kTask);
        writer.appendTaskStdoutChunk(kWorkspace, kTask, QStringLiteral("c"));
        QVERIFY(TestSupport::waitForFuture(writer.flush()));
        QCOMPARE(readAll(path), QByteArray("c"));
    }

    // The raw output log stops at its limit: the chunk that crosses it is cut
    // at a character's start, one line says so, and nothing follows until the
    // next reset; a writer started later over the same file (a new run of the
    // program) still adds nothing.
    void outputLogStopsAtItsLimit_data()
    {
        // The writer below is built with a 10-byte limit on the raw output log.
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<QByteArray>("kept");
        // Two chunks of five bytes fill the log exactly without crossing, so no limit line is
        // written.
        QTest::newRow("fits exactly") << QStringList {QStringLiteral("abcde"), QStringLiteral("fghij")}
                                      << QByteArray("abcdefghij");
        // 8 bytes fit, only "ij" of the second chunk fills bytes 9 and 10, then the limit line
        // follows; "mn" is dropped.
        QTest::newRow("cut inside a chunk") << QStringList {QStringLiteral("abcdefgh"), QStringLiteral("ijkl"),
            QStringLiteral("mn")} << QByteArray("abcdefghij") + TaskLogWriter::stdoutLimitLine(10);
        QTest::newRow("full, then more") << QStringList {QStringLiteral("abcdefghij"), QStringLiteral("k")}
                                         << QByteArray("abcdefghij") + TaskLogWriter::stdoutLimitLine(10);
        // "é" is two bytes: the tenth and eleventh would split it.
        QTest::newRow("no half character") << QStringList {QStringLiteral("abcdefghi\u00e9")}
                                           << QByteArray("abcdefghi") + TaskLogWriter::stdoutLimitLine(10);
    }
    // The first writer is destroyed before `later` starts, so `later` only knows the file's state
    // from what is on disk.
    void outputLogStopsAtItsLimit()
    {
        QFETCH(QStringList, chunks);
        QFETCH(QByteArray, kept);
        QTemporaryDir data;
        {
            TaskLogWriter writer(data.path(), Clock::system(), TaskLogWriter::kDefaultOpenFileLimit, 10);
            writer.resetTaskStdoutLog(kWorkspace, kTask);
            for (const QString &chunk : std::as_const(chunks))
                writer.appendTaskStdoutChunk(kWorkspace, kTask, chunk);
            QVERIFY(TestSupport::waitForFuture(writer.flush()));
            QCOMPARE(readAll(writer.taskStdoutLogFilePath(kWorkspace, kTask)), kept);
        }
        TaskLogWriter later(data.path(), Clock::system(), TaskLogWriter::kDefaultOpenFileLimit, 10);
        const QString path = later.taskStdoutLogFilePath(kWorkspace, kTask);
        later.appendTaskStdoutChunk(kWorkspace, kTask, QStringLiteral("zzzzzzzzzzz"));
        QVERIFY(TestSupport::waitForFuture(later.flush()));
        // A file exactly at the limit without the notice gets only the limit line from `later`'s
        // 11-byte chunk; a file that already has the notice gets nothing more.
        const QByteArray expected = kept.size() == 10 ? kept + TaskLogWriter::stdoutLimitLine(10) : kept;
        QCOMPARE(readAll(path), expected);
        // A reset starts the log afresh.
        later.resetTaskStdoutLog(kWorkspace, kTask);
        later.appendTaskStdoutChunk(kWorkspace, kTask, QStringLiteral("new"));
        QVERIFY(TestSupport::waitForFuture(later.flush()));
        QCOMPARE(readAll(path), QByteArray("new"));
        // The limit line states the limit in MiB.
        QVERIFY(TaskLogWriter::stdoutLimitLine(64 * 1024 * 1024).contains("64 MiB"));
    }

    // Raw output counts in the backlog from the request until it is written
    // (or its write failed); event lines never count.
    void backlogCountsOutputUntilWritten()
    {
        // The backlog object is taken once and read as the writer works, so it reflects the live
        // count.
        QTemporaryDir data;
        TaskLogWriter writer(data.path());
        const auto backlog = writer.stdoutBacklog();
        // "café" is 5 UTF-8 bytes and "xy" 2, giving 7; the chunk with null ids counts as well.
        writer.appendTaskStdoutChunk(kWorkspace, kTask, QStringLiteral("caf\u00e9"));
        writer.appendTaskStdoutChunk(QUuid(), QUuid(), QStringLiteral("xy"));
        QCOMPARE(backlog->bytes(), 7);
        QVERIFY(TestSupport::waitForFuture(writer.flush()));
        // Zero after the flush covers the null-id chunk too, whether its write succeeded or
        // failed.
        QCOMPARE(backlog->bytes(), 0);
        QCOMPARE(readAll(writer.taskStdoutLogFilePath(kWorkspace, kTask)), QByteArray("caf\xc3\xa9"));
        // Appending an event line leaves the count at zero.
        writer.appendTaskDebugLog(BL_Event::make(BL_EventType::taskModified, kWorkspace, kTask), BL_Task {});
        QCOMPARE(backlog->bytes(), 0);
    }

    // No flush is called: waiting with the event loop running is enough for the chunk to be
    // written.
    void requestsReachTheQueueWhenTheTurnEnds()
    {
        QTemporaryDir data;
        TaskLogWriter writer(data.path());
        writer.appendTaskStdoutChunk(kWorkspace, kTask, QStringLiteral("x"));
        QVERIFY(TestSupport::waitUntil(
            [&] { return readAll(writer.taskStdoutLogFilePath(kWorkspace, kTask)) == QByteArray("x"); }));
    }

    // The first line has no stdoutFile key because no output had been written; after one chunk,
    // the next line names the full path of the output log.
    void stdoutFileNamedOnceTheLogExists()
    {
        QTemporaryDir data;
        TaskLogWriter writer(data.path());
        const QString eventLog = writer.taskEventLogFilePath(kWorkspace, kTask);
        writer.appendTaskDebugLog(eventOf(BL_EventType::taskCreated), sampleTask());
        QVERIFY(TestSupport::waitForFuture(writer.flush()));
        QVERIFY(!readAll(eventLog).contains("stdoutFile"));
        writer.appendTaskStdoutChunk(kWorkspace, kTask, QStringLiteral("x"));
        QVERIFY(TestSupport::waitForFuture(writer.flush()));
        writer.appendTaskDebugLog(eventOf(BL_EventType::taskModified), sampleTask());
        QVERIFY(TestSupport::waitForFuture(writer.flush()));
        const QList<QByteArray> lines = readAll(eventLog).split('\n');
        // `split` yields both lines plus the empty piece after the last newline; `lines[1]` is the
        // second line.
        QCOMPARE(lines.size(), 3); // two lines and the empty rest
        QCOMPARE(Json::parseObject(lines[1])->value(QStringLiteral("stdoutFile")).toString(),
            writer.taskStdoutLogFilePath(kWorkspace, kTask));
    }

    // The workspace folder is deleted while the writer may hold its files open; the next writes
    // must land in newly made files, not in the removed ones.
    void filesRemovedWhileKeptOpenAreMadeAgain()
    {
        QTemporaryDir data;
        TaskLogWriter writer(data.path());
        writer.appendTaskStdoutChunk(kWorkspace, kTask, QStringLiteral("old"));
        writer.appendTaskDebugLog(eventOf(BL_EventType::taskCreated), sampleTask());
        writer.appendTaskDebugLog(eventOf(BL_EventType::taskModified), sampleTask());
        QVERIFY(TestSupport::waitForFuture(writer.flush()));
        QVERIFY(QDir(writer.workspaceLogDirectory(kWorkspace)).removeRecursively());

        writer.appendTaskStdoutChunk(kWorkspace, kTask, QStringLiteral("new"));
        writer.appendTaskDebugLog(eventOf(BL_EventType::taskMoved), sampleTask());
        QVERIFY(TestSupport::waitForFuture(writer.flush()));
        QCOMPARE(readAll(writer.taskStdoutLogFilePath(kWorkspace, kTask)), QByteArray("new"));
        const QByteArray log = readAll(writer.taskEventLogFilePath(kWorkspace, kTask));
        // Only the taskMoved line is present: the lines written before the removal are gone with
        // the old file.
        QCOMPARE(log.count('\n'), 1);
        QVERIFY(log.contains("\"eventType\":\"taskMoved\""));
    }

    // A plain file where the workspace folder belongs makes every write fail; the flush still
    // completes, and once the file is removed the next requests are carried out.
    void failuresAreDroppedAndLaterRequestsTried()
    {
        QTemporaryDir data;
        TaskLogWriter writer(data.path());
        // A file where the workspace folder should be: nothing can be written.
        QVERIFY(QDir().mkpath(data.filePath(QStringLiteral("task-logs"))));
        QFile blocker(writer.workspaceLogDirectory(kWorkspace));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        writer.resetTaskStdoutLog(kWorkspace, kTask);
        writer.appendTaskStdoutChunk(kWorkspace, kTask, QStringLiteral("lost"));
        writer.appendTaskDebugLog(eventOf(BL_EventType::taskCreated), sampleTask());
        QVERIFY(TestSupport::waitForFuture(writer.flush()));
        // The failed reset created no file, so "kept" starts a new log and the lost chunk and
        // event leave no trace.
        QVERIFY(QFile::remove(blocker.fileName()));

        writer.appendTaskStdoutChunk(kWorkspace, kTask, QStringLiteral("kept"));
        writer.appendTaskDebugLog(eventOf(BL_EventType::taskModified), sampleTask());
        QVERIFY(TestSupport::waitForFuture(writer.flush()));
        QCOMPARE(readAll(writer.taskStdoutLogFilePath(kWorkspace, kTask)), QByteArray("kept"));
        QCOMPARE(readAll(writer.taskEventLogFilePath(kWorkspace, kTask)).count('\n'), 1);
    }

    // No flush is called; leaving the scope destroys the writer, and the 100 queued chunks must
    // all be on disk afterwards.
    void destroyingTheWriterCarriesOutQueuedWrites()
    {
        QTemporaryDir data;
        QString path;
        {
            TaskLogWriter writer(data.path());
            path = writer.taskStdoutLogFilePath(kWorkspace, kTask);
            for (int i = 0; i < 100; ++i)
                writer.appendTaskStdoutChunk(kWorkspace, kTask, QStringLiteral("."));
        }
        QCOMPARE(readAll(path), QByteArray(100, '.'));
    }
};

// Runs the tests without a GUI application; the event loop needed by `processEvents` and the waits
// still exists.
QTEST_GUILESS_MAIN(TaskLogWriterTest)
#include "tst_tasklogwriter.moc"
