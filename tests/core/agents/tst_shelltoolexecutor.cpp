#include "AgentTestSupport.h"
#include "BrimlockStandIn.h"
#include "TestSupport.h"
#include "core/agents/BL_ShellToolExecutor.h"
#include "core/agents/MainThreadPublisher.h"
#include "core/common/Text.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QtTest>
#include <thread>

using namespace std::chrono_literals;
using AgentTest::detail;
using AgentTest::taskPayload;
using AgentTest::turnContent;

namespace {

// A process is gone once it has no entry in the process table, or only that
// of a zombie waiting to be reaped.
bool processAlive(qint64 pid)
{
    // Reads the process table entry through /proc, so this only works on Linux; a file that cannot
    // be opened means the process has no entry.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The command name sits in parentheses and may itself hold spaces or ')', so the last ')' is
    // used, and the state letter follows one space later: for "123 (sh) Z", close is 7 and the
    // character at 9 is 'Z'.
    const qsizetype close = line.lastIndexOf(')');
    // A line with no ')' or too short to hold a state counts as alive.
    return close < 0 || close + 2 >= line.size() || line.at(close + 2) != 'Z';
}

// The stand-in, an executor on a bus of its own and a recorder of that bus.
struct Fixture
{
    TestSupport::TemporaryHome home;
    BrimlockStandIn standIn;
    QString executable = BrimlockStandIn::installInToolHome();
    BLEventBus bus;
    AgentTest::EventRecorder recorder {bus};
    // Fresh ids per fixture let tests check that every event names exactly this project and task.
    QUuid project = QUuid::createUuid();
    QUuid task = QUuid::createUuid();

    // A dispatch of the stand-in, answered as the scenario's "agent" entry says.
    QString agentCommand(const QString &session = QStringLiteral("s1")) const
    {
        // The path is single-quoted because the command runs through a shell. The session id picks
        // the scenario entry: answer files its reply under "*", while twoTasksAtOnce keys replies
        // by "a" and "b".
        return Text::shellSingleQuoted(executable) + QStringLiteral(" agent --agent coder --session-id ") + session
            + QStringLiteral(" --message hi --timeout 0");
    }
    void answer(const QJsonObject &reply) const
    {
        standIn.setScenario(QJsonObject {{"agent", QJsonObject {{"*", reply}}}});
    }

    // Events without a detail contribute an empty string, so a stdout reset shows up as "" in the
    // list (see failingCommand).
    QStringList details() const
    {
        QStringList result;
        for (const BL_Event &event : recorder.events())
            result.append(detail(event));
        return result;
    }
    // Joins every stdoutChunk in arrival order; events without one add nothing, so this is the
    // whole streamed stdout.
    QString chunks() const
    {
        QString result;
        for (const BL_Event &event : recorder.events())
            result += taskPayload(event).stdoutChunk.value_or(QString());
        return result;
    }
    qint64 standInPid(const QString &event = QStringLiteral("invocation")) const
    {
        const auto records = standIn.records(event);
        return records.isEmpty() ? 0 : qint64(records.constLast().value("pid").toInteger());
    }
};

// A missing or undecodable payload becomes a default-constructed one, so a comparison fails
// instead of the test crashing.
BL_ShellToolResultPayload resultOf(const BL_Observation &observation)
{
    return BL_ShellToolResultPayload::decode(observation.payload.value_or(QByteArray()))
        .value_or(BL_ShellToolResultPayload {});
}

} // namespace

class ShellToolExecutorTest : public QObject
{
    Q_OBJECT

private slots:
    // A command that prints nothing and exits 0 yields exactly three events: spawn notice, stdout
    // reset and exit notice.
    void silentCommand()
    {
        Fixture f;
        BL_ShellToolExecutor executor(f.bus);
        const auto outcome = AgentTest::waitForOutcome(executor.executeSpawned("true", f.task, f.project, {}));
        QVERIFY(outcome.value);
        QCOMPARE(outcome.value->summary, QStringLiteral("Shell exited 0."));
        // The payload holds the command, exit code 0 and empty standard output and error.
        QCOMPARE(resultOf(*outcome.value), (BL_ShellToolResultPayload {"true", 0, "", ""}));

        const QList<BL_Event> events = f.recorder.events();
        QCOMPARE(events.size(), 3);
        for (const BL_Event &event : events) {
            QCOMPARE(event.type, BL_EventType::taskModified);
            QCOMPARE(event.projectID, f.project);
            QCOMPARE(event.taskID, f.task);
            // Shell events carry neither an agent id nor a worker session key.
            QVERIFY(!taskPayload(event).agentID);
            QVERIFY(!taskPayload(event).workerSessionKey);
        }
        // The spawn notice goes out both as a "system:" detail and as a "[system]" conversation
        // turn with the tool role and no agent.
        QCOMPARE(detail(events[0]), QStringLiteral("system: Spawned shell command: true"));
        QCOMPARE(turnContent(events[0]), QStringLiteral("[system] Spawned shell command: true"));
        QCOMPARE(AgentTest::turnRole(events[0]), BL_TaskConversationRole::tool);
        QVERIFY(!taskPayload(events[0]).conversationTurn->agentID);
        // The second event only resets stdout and carries neither a detail nor a conversation
        // turn.
        QCOMPARE(taskPayload(events[1]).stdoutReset, true);
        QVERIFY(!taskPayload(events[1]).detail && !taskPayload(events[1]).conversationTurn);
        QCOMPARE(detail(events[2]), QStringLiteral("system: Shell exited with code 0."));
        QCOMPARE(turnContent(events[2]), QStringLiteral("[system] Shell exited with code 0."));
        // Although output is read off the main thread, every event reaches the bus on the main
        // thread.
        QVERIFY(f.recorder.allOnMainThread());
        // hasRegisteredProcess answers through a future; once the command has ended, the task no
        // longer holds a process.
        QCOMPARE(AgentTest::waitForOutcome(executor.hasRegisteredProcess(f.task)).value, false);
    }

    // An empty stdout column means stdout is not compared; an empty summary column marks the case
    // where the summary falls back to the cut output.
    void summaries_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<QString>("stdout");

        // Payload texts are trimmed and empty ones dropped, so " hi " and "" give "hi".
        QTest::newRow("agent reply") << QJsonObject {{"payloads", QJsonArray {" hi ", ""}}}
                                     << "Brimlock agent response: hi" << QString();
        // An agent reply of 1001 characters keeps its first 1000, followed by the 15-character
        // marker "\n...[truncated]".
        const QString longReply(1001, u'r');
        QTest::newRow("long agent reply")
            << QJsonObject {{"text", longReply}}
            << "Brimlock agent response: " + longReply.left(1000) + "\n...[truncated]" << QString();
        // Plain output is trimmed first, which leaves 20001 characters, then cut to 20000 plus the
        // marker; summary and kept stdout both equal that result.
        const QString plain = "  " + QString(20001, u'p') + "\n\n";
        const QString cutPlain = QString(20000, u'p') + "\n...[truncated]";
        QTest::newRow("long plain output") << QJsonObject {{"stdout", plain}} << cutPlain << cutPlain;
        // A reply longer than the cut is no longer readable JSON.
        QTest::newRow("long JSON reply") << QJsonObject {{"text", QString(20100, u'j')}} << QString() << QString();
        // The multi-byte text is far below any cut, so summary and output keep it whole.
        QTest::newRow("emoji counted as characters")
            << QJsonObject {{"stdout", QString(3, u'a') + QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD")}}
            << QString::fromUtf8("aaa\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD") << QString();
    }
    void summaries()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(QString, summary);
        QFETCH(QString, stdout);
        Fixture f;
        f.answer(reply);
        BL_ShellToolExecutor executor(f.bus);
        const auto outcome
            = AgentTest::waitForOutcome(executor.executeSpawned(f.agentCommand(), f.task, f.project, {}));
        QVERIFY(outcome.value);
        const BL_ShellToolResultPayload result = resultOf(*outcome.value);
        // Fallback case: the kept stdout is cut to 20000 characters plus the 15-character marker,
        // and the summary is that same text.
        if (summary.isEmpty()) {
            QCOMPARE(result.standardOutput.size(), 20000 + 15);
            QCOMPARE(outcome.value->summary, result.standardOutput);
        } else {
            QCOMPARE(outcome.value->summary, summary);
        }
        if (!stdout.isEmpty())
            QCOMPARE(result.standardOutput, stdout);
        // Chunks carry the output exactly as read, uncut.
        QVERIFY(f.chunks().size() >= result.standardOutput.size() - 15);
        // The chunks are trimmed before comparison because the kept output was trimmed and the
        // plain row begins with spaces.
        QVERIFY(Text::trimmed(f.chunks()).startsWith(result.standardOutput.left(100)));
    }

    void failingCommand()
    {
        Fixture f;
        // The child writes "oops\n" to stderr and exits 3, so the future fails with a nonZeroExit
        // error that keeps the trimmed "oops".
        f.answer(QJsonObject {{"stderr", "oops\n"}, {"exit", 3}});
        BL_ShellToolExecutor executor(f.bus);
        const QString command = f.agentCommand();
        const auto outcome = AgentTest::waitForOutcome(executor.executeSpawned(command, f.task, f.project, {}));
        const auto error = outcome.errorAs<BL_ToolExecutionError>();
        QVERIFY(error);
        QCOMPARE(error->kind(), BL_ToolExecutionError::Kind::nonZeroExit);
        QCOMPARE(error->exitCode(), 3);
        QCOMPARE(error->standardError(), QStringLiteral("oops"));
        QCOMPARE(error->localizedDescription(),
            QStringLiteral("Shell command failed with exit code 3: ") + command + QStringLiteral(" | stderr: oops"));
        QCOMPARE(error->fullDescription(),
            QStringLiteral("nonZeroExit(command: \"") + command + QStringLiteral("\", exitCode: 3, stderr: \"oops\")"));

        // Even a failing command publishes its exit notice; the "" entry is the stdout reset, and
        // the stderr line sits between the reset and the exit notice.
        QCOMPARE(f.details(),
            (QStringList {"system: Spawned shell command: " + command, "", "Tool stderr: oops",
                "system: Shell exited with code 3."}));
        // On the conversation side, stderr lines take the "[stderr]" prefix instead of "Tool
        // stderr:".
        QCOMPARE(turnContent(f.recorder.events()[2]), QStringLiteral("[stderr] oops"));
        QCOMPARE(AgentTest::waitForOutcome(executor.hasRegisteredProcess(f.task)).value, false);

        // Without standard error the description has no stderr part.
        QCOMPARE(BL_ToolExecutionError::nonZeroExit("x", 1, "").localizedDescription(),
            QStringLiteral("Shell command failed with exit code 1: x"));
        // fullDescription escapes quotes, backslashes and newlines in the command, so the command
        // becomes say \"a\\b\"\n inside the quotes.
        QCOMPARE(BL_ToolExecutionError::nonZeroExit("say \"a\\b\"\n", 1, "").fullDescription(),
            QStringLiteral("nonZeroExit(command: \"say \\\"a\\\\b\\\"\\n\", exitCode: 1, stderr: \"\")"));
    }

    void standardErrorLines()
    {
        Fixture f;
        // The reply mixes CRLF, a whitespace-only line, a leading vertical tab and a 706-character
        // line.
        f.answer(QJsonObject {{"stderr", QStringLiteral("first\r\n   \n\x0bthird ") + QString(700, u'e')}});
        BL_ShellToolExecutor executor(f.bus);
        const auto outcome
            = AgentTest::waitForOutcome(executor.executeSpawned(f.agentCommand(), f.task, f.project, {}));
        QVERIFY(outcome.value);
        QStringList lines;
        for (const QString &text : f.details())
            if (text.startsWith(QStringLiteral("Tool stderr: ")))
                lines.append(text);
        // Lines are trimmed, blank ones are dropped and the vertical tab is gone. The long line is
        // cut to 600 characters ("third " plus 594 e) before the marker.
        QCOMPARE(lines,
            (QStringList {"Tool stderr: first",
                "Tool stderr: third " + QString(594, u'e') + QStringLiteral("\n...[truncated]")}));
    }

    // Output keeps its order between the reset and the exit message, a
    // character split across two reads arrives whole, and what the child
    // writes just before it exits is kept.
    void streamedOutput()
    {
        Fixture f;
        // The 200000-character last piece goes far beyond the 20000-character cut on kept output,
        // yet must stream in full.
        const QString tail(200000, u't');
        f.answer(QJsonObject {{"stdout_pieces", QJsonArray {"one\n", QStringLiteral("zwei \u00e9\u20ac\n"), tail}},
            {"piece_delay", 0.05}, {"stderr", "last words"}});
        BL_ShellToolExecutor executor(f.bus);
        const auto outcome
            = AgentTest::waitForOutcome(executor.executeSpawned(f.agentCommand(), f.task, f.project, {}));
        QVERIFY(outcome.value);
        // Events are queued to the main thread and can still be pending when the future resolves,
        // so the queue is drained before chunks are read.
        TestSupport::drainMainThread();
        QCOMPARE(f.chunks(), QStringLiteral("one\nzwei \u00e9\u20ac\n") + tail);
        const BL_ShellToolResultPayload result = resultOf(*outcome.value);
        // The kept output is cut, so only its start is compared; the non-ASCII characters in the
        // second piece must come through intact.
        QVERIFY(result.standardOutput.startsWith(QStringLiteral("one\nzwei \u00e9\u20ac\nttt")));
        QCOMPARE(result.standardError, QStringLiteral("last words"));

        const QList<BL_Event> events = f.recorder.events();
        QVERIFY(detail(events.first()).startsWith(QStringLiteral("system: Spawned shell command: ")));
        QCOMPARE(taskPayload(events[1]).stdoutReset, true);
        QCOMPARE(detail(events.last()), QStringLiteral("system: Shell exited with code 0."));
        // Every event between the reset and the exit notice is either a chunk or the single stderr
        // line written at the end.
        for (qsizetype i = 2; i + 1 < events.size(); ++i)
            QVERIFY(
                taskPayload(events[i]).stdoutChunk || detail(events[i]) == QStringLiteral("Tool stderr: last words"));
    }

    // A child printing faster than its output is kept waits on its pipe
    // instead of filling memory: while the keeper's backlog is full, or while
    // the main thread has not taken the chunks already read, reading stops
    // and the child blocks; afterwards every byte still arrives, in order.
    void floodWaitsForItsOutputToBeKept_data()
    {
        QTest::addColumn<bool>("backlogFull");
        QTest::addColumn<bool>("standardError");
        QTest::newRow("keeper's backlog full") << true << false;
        QTest::newRow("main thread busy") << false << false;
        QTest::newRow("standard error, main thread busy") << false << true;
    }
    void floodWaitsForItsOutputToBeKept()
    {
        QFETCH(bool, backlogFull);
        QFETCH(bool, standardError);
        Fixture f;
        // 24,000,000 bytes, which is far more than the pipe can buffer, so the child blocks while
        // nothing is read. The marker file is touched only once tr has written everything.
        const qint64 size = 24000000;
        const QString marker = f.home.path() + QStringLiteral("/printed-all");
        // With %2 set to >&2, the flood goes to standard error instead of standard output.
        const QString command = QStringLiteral("head -c %1 /dev/zero | tr '\\0' x %2; touch %3")
                                    .arg(size)
                                    .arg(standardError ? QStringLiteral(">&2") : QString())
                                    .arg(Text::shellSingleQuoted(marker));
        auto backlog = std::make_shared<OutputBacklog>();
        // Prefilling the shared backlog with the executor's own limit makes it full from the
        // start.
        if (backlogFull)
            backlog->add(BL_ShellToolExecutor::kMaxDownstreamStdoutBytes);
        // The constructor takes the time-out in seconds, the pause between checks, and the backlog
        // shared with the test.
        BL_ShellToolExecutor executor(f.bus, BL_ShellToolExecutor::kDefaultCommandTimeoutSeconds, 50ms, backlog);
        QFuture<BL_Observation> running = executor.executeSpawned(command, f.task, f.project, {});
        // The reset shows the child is running before the hold-back is measured.
        QVERIFY(TestSupport::waitUntil([&] {
            return std::any_of(f.recorder.events().begin(), f.recorder.events().end(),
                [](const BL_Event &e) { return taskPayload(e).stdoutReset.value_or(false); });
        }));
        // With a full backlog the event loop keeps running, so the backlog alone holds output
        // back; otherwise msleep blocks the main thread, so nothing queued for it is taken.
        if (backlogFull)
            QTest::qWait(1500);
        else
            QThread::msleep(1500); // no event loop: nothing read reaches the bus
        // No marker after 1.5 s means the child was still blocked on its pipe.
        QVERIFY2(!QFileInfo::exists(marker), "the child printed everything while nothing was kept");
        if (backlogFull)
            QVERIFY(f.chunks().isEmpty());
        // Emptying the backlog lets reading resume; the other rows resume once the main thread
        // turns again.
        backlog->remove(backlog->bytes());

        // Up to 30 s for the rest of 24 MB to stream through.
        const auto outcome = AgentTest::waitForOutcome(running, 30000);
        QVERIFY(outcome.value);
        QVERIFY(QFileInfo::exists(marker));
        TestSupport::drainMainThread();
        if (standardError) {
            QVERIFY(f.chunks().isEmpty());
            const QStringList details = f.details();
            // Standard error with no line breaks still arrives as more than 300 separate stderr
            // details and no chunks. The kept stderr is cut to 4000 characters plus the marker.
            QVERIFY(std::count_if(details.begin(), details.end(), [](const QString &d) {
                return d.startsWith(QStringLiteral("Tool stderr: xxx"));
            }) > 300);
            QCOMPARE(resultOf(*outcome.value).standardError.size(), 4000 + 15);
            return;
        }
        const QString all = f.chunks();
        // Every byte arrives exactly once, all of them 'x', while the kept stdout stays cut to
        // 20000 plus the marker.
        QCOMPARE(all.size(), size);
        QCOMPARE(all.count(u'x'), size);
        QCOMPARE(resultOf(*outcome.value).standardOutput.size(), 20000 + 15);
    }

    void splitCharacter()
    {
        Fixture f;
        const QString text = QStringLiteral("caf\u00e9 \U0001F600 done");
        f.answer(QJsonObject {{"stdout", text}, {"split_inside_character", true}, {"piece_delay", 0.2}});
        BL_ShellToolExecutor executor(f.bus);
        const auto outcome
            = AgentTest::waitForOutcome(executor.executeSpawned(f.agentCommand(), f.task, f.project, {}));
        QVERIFY(outcome.value);
        QCOMPARE(resultOf(*outcome.value).standardOutput, text);
        QCOMPARE(f.chunks(), text);
        QVERIFY(!f.chunks().contains(QChar::ReplacementCharacter));
    }

    void timeOut()
    {
        Fixture f;
        f.answer(QJsonObject {{"sleep", 30}});
        // A 1-second time-out with 50 ms pauses, against a child that sleeps 30 s.
        BL_ShellToolExecutor executor(f.bus, 1, 50ms);
        const QString command = f.agentCommand();
        QElapsedTimer clock;
        clock.start();
        const auto outcome = AgentTest::waitForOutcome(executor.executeSpawned(command, f.task, f.project, {}));
        // Ended by the time-out, not by the child's own end 30 s later.
        QVERIFY(clock.elapsed() < 25000);
        const auto error = outcome.errorAs<BL_ToolExecutionError>();
        QVERIFY(error);
        QCOMPARE(error->kind(), BL_ToolExecutionError::Kind::timedOut);
        QCOMPARE(error->timeoutSeconds(), 1);
        QCOMPARE(error->localizedDescription(), QStringLiteral("Shell command timed out after 1s: ") + command);
        QCOMPARE(error->fullDescription(),
            QStringLiteral("timedOut(command: \"") + command + QStringLiteral("\", timeoutSeconds: 1)"));
        // The time-out notice is the last detail; no exit notice follows it.
        QCOMPARE(f.details().last(), QStringLiteral("system: Shell command timed out after 1s; terminating process."));
        QCOMPARE(AgentTest::waitForOutcome(executor.hasRegisteredProcess(f.task)).value, false);
        // The child is reaped later, so it is polled for up to 15 s.
        QVERIFY(TestSupport::waitUntil([&] { return !processAlive(f.standInPid()); }, 15000));
    }

    // A cancelled run stops its child and everything the child started, even
    // when the cancellation lands while the executor pauses between checks.
    void cancellationStopsTheWholeGroup()
    {
        Fixture f;
        f.answer(QJsonObject {{"grandchild", 30}, {"sleep_after", 30}});
        // Checks are 2 s apart, so the cancel almost surely arrives in the middle of a pause
        // rather than at a check.
        BL_ShellToolExecutor executor(f.bus, 500, 2000ms); // long pauses: the cancel lands in one
        CancellationToken cancellation;
        const QFuture<BL_Observation> running
            = executor.executeSpawned(f.agentCommand(), f.task, f.project, cancellation);
        // The grandchild record shows both processes exist before the cancel is sent.
        QVERIFY(TestSupport::waitUntil([&] { return f.standInPid("grandchild") != 0; }));
        const qint64 child = f.standInPid();
        const qint64 grandchild = f.standInPid("grandchild");
        QVERIFY(processAlive(child) && processAlive(grandchild));

        cancellation.cancel();
        const auto outcome = AgentTest::waitForOutcome(running);
        QVERIFY(outcome.cancelled());
        // The child is already gone when the future resolves; the grandchild's end is polled
        // instead.
        QVERIFY(!processAlive(child));
        QVERIFY(TestSupport::waitUntil([&] { return !processAlive(grandchild); }, 15000));
        QCOMPARE(
            f.details().last(), QStringLiteral("system: Shell command cancellation requested; terminating process."));
        QCOMPARE(AgentTest::waitForOutcome(executor.hasRegisteredProcess(f.task)).value, false);
    }

    // Going away stops every running command with its whole group and waits
    // for it; nothing more reaches the bus and the command ends cancelled.
    void shutdownStopsRunningCommands()
    {
        Fixture f;
        f.answer(QJsonObject {{"grandchild", 30}, {"sleep_after", 30}});
        auto executor = std::make_unique<BL_ShellToolExecutor>(f.bus, 500, 100ms);
        const QFuture<BL_Observation> running = executor->executeSpawned(f.agentCommand(), f.task, f.project, {});
        QVERIFY(TestSupport::waitUntil([&] { return f.standInPid("grandchild") != 0; }));
        const qint64 child = f.standInPid();
        const qint64 grandchild = f.standInPid("grandchild");
        // The queue is drained first so the count covers everything published before shutdown.
        TestSupport::drainMainThread();
        const qsizetype published = f.recorder.events().size();

        // Destroying the executor stops the command and waits for it, so the future is already
        // finished when reset returns.
        executor.reset();
        QVERIFY(running.isFinished());
        // The future either reports cancellation or finished without any result.
        QVERIFY(running.isCanceled() || running.resultCount() == 0);
        QVERIFY(!processAlive(child));
        QVERIFY(TestSupport::waitUntil([&] { return !processAlive(grandchild); }, 15000));
        TestSupport::drainMainThread();
        QCOMPARE(f.recorder.events().size(), published);
    }

    // Stopping a task's command ends the whole group, whatever signals its
    // members ignore, and says so only once nothing of it is left.
    void cancelByTask_data()
    {
        // Each row adds one more signal that the child or the grandchild ignores, so the stop must
        // escalate past it.
        QTest::addColumn<QJsonArray>("ignored");
        QTest::addColumn<QJsonArray>("grandchildIgnores"); // empty: no grandchild
        QTest::newRow("termination") << QJsonArray {} << QJsonArray {};
        QTest::newRow("interrupt after termination") << QJsonArray {"TERM"} << QJsonArray {};
        QTest::newRow("child ignores both") << QJsonArray {"TERM", "INT"} << QJsonArray {};
        QTest::newRow("grandchild ignores termination") << QJsonArray {} << QJsonArray {"TERM"};
        QTest::newRow("grandchild ignores both") << QJsonArray {} << QJsonArray {"TERM", "INT"};
    }
    void cancelByTask()
    {
        QFETCH(QJsonArray, ignored);
        QFETCH(QJsonArray, grandchildIgnores);
        Fixture f;
        QJsonObject reply {{"ignore_signals", ignored}, {"sleep_after", 30}, {"stdout", "x"}};
        if (!grandchildIgnores.isEmpty()) {
            reply.insert("grandchild", 30);
            reply.insert("grandchild_ignore_signals", grandchildIgnores);
        }
        f.answer(reply);
        BL_ShellToolExecutor executor(f.bus, 500, 100ms);
        // Cancelling a task with no running command answers false.
        QCOMPARE(AgentTest::waitForOutcome(executor.cancel(f.task)).value, false);

        const QFuture<BL_Observation> running = executor.executeSpawned(f.agentCommand(), f.task, f.project, {});
        const QString ready = !grandchildIgnores.isEmpty() ? QStringLiteral("grandchild-ready")
            : ignored.isEmpty()                            ? QStringLiteral("invocation")
                                                           : QStringLiteral("signals-ignored");
        QVERIFY(TestSupport::waitUntil([&] { return f.standInPid(ready) != 0; }));
        // The cancel must find the process registered, so the test waits for that as well.
        QVERIFY(TestSupport::waitUntil(
            [&] { return AgentTest::waitForOutcome(executor.hasRegisteredProcess(f.task)).value == true; }));
        const qint64 child = f.standInPid();
        const qint64 grandchild = f.standInPid(QStringLiteral("grandchild"));
        // cancel answers true only once nothing of the group remains, so the processes are checked
        // at once, without polling.
        QCOMPARE(AgentTest::waitForOutcome(executor.cancel(f.task)).value, true);
        QVERIFY(!processAlive(child));
        if (grandchild != 0)
            QVERIFY(!processAlive(grandchild));

        // The command reports how its child ended.
        const auto outcome = AgentTest::waitForOutcome(running);
        const auto error = outcome.errorAs<BL_ToolExecutionError>();
        QVERIFY(error);
        QVERIFY(error->exitCode() != 0);
        // When nothing ignores termination, the child ends by SIGTERM and the reported exit code
        // is its number, 15.
        if (ignored.isEmpty() && grandchildIgnores.isEmpty())
            QCOMPARE(error->exitCode(), 15);
    }

    // The runner cancels a run's token and then stops its command: the
    // command that ends from that stop reports the cancellation, not the
    // signal's exit status.
    void cancellationWinsOverTheExitItCaused()
    {
        Fixture f;
        f.answer(QJsonObject {{"sleep_after", 30}, {"stdout", "x"}});
        // 5 s pauses keep the command inside a single pause while both stops land.
        BL_ShellToolExecutor executor(f.bus, 500, 5000ms); // the command waits in one long pause
        CancellationToken cancellation;
        const QFuture<BL_Observation> running
            = executor.executeSpawned(f.agentCommand(), f.task, f.project, cancellation);
        QVERIFY(TestSupport::waitUntil(
            [&] { return AgentTest::waitForOutcome(executor.hasRegisteredProcess(f.task)).value == true; }));
        // The token is cancelled first and the task stop follows, as the runner does; the outcome
        // must be cancellation, with no exit notice for code 15.
        cancellation.cancel();
        QCOMPARE(AgentTest::waitForOutcome(executor.cancel(f.task)).value, true);
        const auto outcome = AgentTest::waitForOutcome(running);
        QVERIFY(outcome.cancelled());
        QVERIFY(!f.details().contains(QStringLiteral("system: Shell exited with code 15.")));
    }

    void twoTasksAtOnce()
    {
        Fixture f;
        // Each session gets its own scenario, so the two commands print different pieces, 0.2 s
        // apart.
        f.standIn.setScenario(QJsonObject {{"agent",
            QJsonObject {{"a", QJsonObject {{"stdout_pieces", QJsonArray {"a1 ", "a2"}}, {"piece_delay", 0.2}}},
                {"b", QJsonObject {{"stdout_pieces", QJsonArray {"b1 ", "b2"}}, {"piece_delay", 0.2}}}}}});
        BL_ShellToolExecutor executor(f.bus, 500, 50ms);
        const QUuid other = QUuid::createUuid();
        const QFuture<BL_Observation> first = executor.executeSpawned(f.agentCommand("a"), f.task, f.project, {});
        const QFuture<BL_Observation> second = executor.executeSpawned(f.agentCommand("b"), other, f.project, {});
        const auto a = AgentTest::waitForOutcome(first);
        const auto b = AgentTest::waitForOutcome(second);
        QVERIFY(a.value && b.value);
        // The summary of a plain, short output is that output.
        QCOMPARE(a.value->summary, QStringLiteral("a1 a2"));
        QCOMPARE(b.value->summary, QStringLiteral("b1 b2"));
        QString forOther;
        // Chunks are filtered by task id to show that output from the two commands is never
        // crossed.
        for (const BL_Event &event : f.recorder.events())
            if (event.taskID == other)
                forOther += taskPayload(event).stdoutChunk.value_or(QString());
        QCOMPARE(forOther, QStringLiteral("b1 b2"));
        QCOMPARE(AgentTest::waitForOutcome(executor.hasRegisteredProcess(f.task)).value, false);
        QCOMPARE(AgentTest::waitForOutcome(executor.hasRegisteredProcess(other)).value, false);
    }

    // Output read and published from the executor's thread is counted back
    // once per publication: when the main thread has published it, even as
    // that happens right while it is handed over, and when it is dropped
    // unpublished because the publisher closes.
    void publishedOutputIsCountedBackOnce()
    {
        BLEventBus bus;
        std::atomic<int> seen {0};
        // seen counts events that actually reach subscribers, while settled counts count-back
        // calls.
        const BLEventSubscription subscription = bus.subscribe([&](const BL_Event &) { ++seen; });
        MainThreadPublisher publisher(bus);
        const BL_Event event = BL_Event::make(BL_EventType::taskModified, QUuid(), QUuid());
        constexpr int rounds = 10000;
        std::atomic<int> settled {0};
        // The publisher calls countBack once for each publication, whether the event was delivered
        // or dropped.
        const auto countBack = [&] { ++settled; };
        std::thread publishing([&] {
            for (int round = 0; round < rounds; ++round) {
                publisher.publish(event, countBack);
                // Spinning until this round's event is seen makes every next publish race with the
                // main thread finishing the previous one.
                while (seen.load() <= round) { } // the main thread is ending it now
            }
        });
        // Each round waits for a turn of the main thread: a generous guard.
        QVERIFY(TestSupport::waitUntil([&] { return settled.load() >= rounds; }, 180000));
        publishing.join();
        TestSupport::drainMainThread();
        // Exactly one count-back per round, none doubled.
        QCOMPARE(settled.load(), rounds);

        constexpr int dropped = 200;
        std::thread late([&] {
            for (int i = 0; i < dropped; ++i)
                publisher.publish(event, countBack);
        });
        // The main thread has not turned since, so all 200 events are still queued.
        late.join(); // queued: the main thread has not turned since
        // Closing counts back every queued event without delivering it.
        publisher.close();
        QCOMPARE(settled.load(), rounds + dropped);
        publisher.publish(event, countBack); // closed: counted back at once
        // After close, a publish is counted back at once and nothing is queued.
        QCOMPARE(settled.load(), rounds + dropped + 1);
        TestSupport::drainMainThread();
        // The dropped events never reach subscribers, and draining adds no further count-back.
        QCOMPARE(seen.load(), rounds);
        QCOMPARE(settled.load(), rounds + dropped + 1);
    }

    void agentPayloadText()
    {
        // Without a brace there is no JSON to parse, so the text is empty.
        QCOMPARE(BL_ShellToolExecutor::extractBrimlockAgentPayloadText("no brace"), QString());
        // Parsing starts at the first brace. Text entries are trimmed, empty ones and entries
        // without text are skipped, and the rest are joined with newlines: " a " and "b" give
        // "a\nb".
        QCOMPARE(
            BL_ShellToolExecutor::extractBrimlockAgentPayloadText("x {\"result\":{\"payloads\":[{\"text\":\" a \"},"
                                                                  "{\"text\":\"\"},{\"other\":1},{\"text\":\"b\"}]}}"),
            QStringLiteral("a\nb"));
        // A result that is not an object holding payloads yields an empty string.
        QCOMPARE(BL_ShellToolExecutor::extractBrimlockAgentPayloadText("{\"result\":[]}"), QString());
    }
};

// The executor tests need an event loop but no GUI.
QTEST_GUILESS_MAIN(ShellToolExecutorTest)
#include "tst_shelltoolexecutor.moc"
