/*
 * Exercises ProcessRunner by running real shell and Python children and checking the ProcessResult
 * they produce. Most cases run one request twice, through the coroutine run and through
 * runBlocking, and hold both results to the same expectations. Other cases drive the lower-level
 * pieces directly: prepare sets up a QProcess, StopTarget names a child and optionally its process
 * group, waitForEnd reports what ended a wait, and stop escalates signals under a StopPolicy.
 * Disappearance of processes is checked through /proc.
 */
#include "TestSupport.h"
#include "core/common/ProcessRunner.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringDecoder>
#include <QtTest>
#include <csignal>

using namespace std::chrono_literals;

namespace {

// Gone once it has no entry in the process table, or only a zombie's.
bool processGone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // A stat file that cannot be opened means the pid has no table entry, which counts as gone.
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The command field is in parentheses and may itself hold ')' or spaces, so the state is found
    // from the last ')': two characters on, after one space. For "42 (sh) Z 1", close is 6 and
    // line.at(8) is 'Z'.
    const qsizetype close = line.lastIndexOf(')');
    return close >= 0 && close + 2 < line.size() && line.at(close + 2) == 'Z';
}

} // namespace

class ProcessRunnerTest : public QObject
{
    Q_OBJECT

    static ProcessRequest shell(const QString &script)
    {
        // Wraps a script as sh -c so each case can be a single shell line; the other request
        // fields keep their defaults.
        ProcessRequest request;
        request.program = QStringLiteral("sh");
        request.arguments = {QStringLiteral("-c"), script};
        return request;
    }

    // Runs the request first as a coroutine, waiting up to 30 s for it to finish, and then
    // blocking. The blocking result is returned and the coroutine's is written through
    // asyncResult, which is left untouched if the coroutine did not finish in time.
    static ProcessResult runBothWays(const ProcessRequest &request, ProcessResult *asyncResult)
    {
        std::optional<ProcessResult> fromCoroutine;
        auto flow = [&]() -> QCoro::Task<> {
            auto running = ProcessRunner::run(request);
            fromCoroutine = co_await std::move(running);
        };
        flow();
        TestSupport::waitUntil([&] { return fromCoroutine.has_value(); }, 30000);
        if (fromCoroutine)
            *asyncResult = *fromCoroutine;
        return ProcessRunner::runBlocking(request);
    }

private slots:
    void outcomes_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        using O = ProcessResult::Outcome;
        QTest::newRow("success") << "printf out; printf err >&2" << int(O::Finished) << 0 << QByteArray("out")
                                 << QByteArray("err");
        QTest::newRow("exit code") << "exit 3" << int(O::Finished) << 3 << QByteArray() << QByteArray();
        // The shell kills itself with SIGSEGV, so the outcome is Crashed and exitCode is -1 rather
        // than a signal number.
        QTest::newRow("crash") << "kill -SEGV $$" << int(O::Crashed) << -1 << QByteArray() << QByteArray();
        // cat only ends because its stdin reads as empty at once; with an open, unwritten stdin it
        // would block.
        QTest::newRow("reads null stdin")
            << "cat; echo done" << int(O::Finished) << 0 << QByteArray("done\n") << QByteArray();
    }
    void outcomes()
    {
        QFETCH(QString, script);
        QFETCH(int, outcome);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);
        ProcessResult async;
        const ProcessResult blocking = runBothWays(shell(script), &async);
        // Both paths must agree on every field.
        for (const ProcessResult &result : {blocking, async}) {
            QCOMPARE(int(result.outcome), outcome);
            QCOMPARE(result.exitCode, exitCode);
            QCOMPARE(result.standardOutput, out);
            QCOMPARE(result.standardError, err);
        }
    }

    void drainsLargeOutputOnBothPipes()
    {
        // Far more than a pipe buffer on each pipe, written interleaved.
        ProcessResult async;
        // About 50 bytes per stdout line times 4000, plus 4000 stderr lines, is far beyond one
        // pipe's buffer. A runner that drained only one pipe at a time, or read only after exit,
        // would leave the child blocked on a full pipe.
        const ProcessResult blocking
            = runBothWays(shell(QStringLiteral(
                              "i=0; while [ $i -lt 4000 ]; do echo line-$i-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; "
                              "echo err-$i >&2; i=$((i+1)); done")),
                &async);
        for (const ProcessResult &result : {blocking, async}) {
            QVERIFY(result.succeeded());
            QCOMPARE(result.standardOutput.count('\n'), 4000);
            QCOMPARE(result.standardError.count('\n'), 4000);
        }
    }

    // A child that writes far more than anyone reads keeps at most the cap of
    // each stream; the rest is read and dropped, so it still runs to its end.
    void floodsAreCappedPerStream()
    {
        ProcessResult async;
        // 60 MB go to stdout and 30 MB to stderr, both past kCapturedOutputLimitBytes. The stderr
        // flood ends with a two-byte character, and "tail" is written to stdout only after its 60
        // MB.
        const ProcessResult blocking = runBothWays(
            shell(QStringLiteral(
                "head -c 60000000 /dev/zero | tr '\\0' 'o'; head -c 30000000 /dev/zero | tr '\\0' 'e' >&2; "
                "printf '\\303\\251' >&2; echo tail")),
            &async);
        for (const ProcessResult &result : {blocking, async}) {
            QVERIFY(result.succeeded());
            // Stdout is all single-byte 'o', so its kept part fills the cap exactly; stderr is
            // only required to stay within it.
            QCOMPARE(result.standardOutput.size(), kCapturedOutputLimitBytes);
            QVERIFY(result.standardOutputTruncated);
            QVERIFY(result.standardError.size() <= kCapturedOutputLimitBytes);
            QVERIFY(result.standardErrorTruncated);
            // "tail" comes after the cap was filled, so it must be among the dropped bytes.
            QVERIFY(!result.standardOutput.contains("tail"));
        }
        // Below the cap nothing is cut or marked.
        const ProcessResult small = ProcessRunner::runBlocking(shell(QStringLiteral("printf small")));
        QCOMPARE(small.standardOutput, QByteArray("small"));
        QVERIFY(!small.standardOutputTruncated && !small.standardErrorTruncated);
    }

    // A cut never ends inside a character: the bytes kept stay valid UTF-8.
    void cutKeepsWholeCharacters()
    {
        // "é" is two bytes; one leading byte puts every character boundary at
        // an odd offset, so the cap (even) falls inside a character.
        ProcessRequest request;
        // Writes 1 + 2 × 3,000,000 = 6,000,001 bytes, far past the cap.
        request.program = TestSupport::python();
        request.arguments = {QStringLiteral("-c"),
            QStringLiteral("import sys; sys.stdout.buffer.write(b'x' + b'\\xc3\\xa9' * 3000000)")};
        const ProcessResult result = ProcessRunner::runBlocking(request);
        QVERIFY(result.standardOutputTruncated);
        QVERIFY(result.standardOutput.size() <= kCapturedOutputLimitBytes);
        // A cut may back off from the cap by at most three bytes, the longest partial tail a UTF-8
        // character can leave.
        QVERIFY(result.standardOutput.size() >= kCapturedOutputLimitBytes - 3);
        // Stateless decoding reports an incomplete sequence at the end as an error instead of
        // holding it for more input, so hasError catches a cut inside the last character.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString text = decoder.decode(result.standardOutput);
        QVERIFY(!decoder.hasError());
        // The kept text ends on a complete é, so the last character was not split.
        QVERIFY(text.endsWith(QChar(0xE9)));
    }

    void timeoutStopsTheWholeGroup()
    {
        // The shell prints the background sleep's pid and waits for it. Stopping only the shell
        // would leave the sleep running, so its disappearance shows that the stop reached the
        // group.
        ProcessRequest request = shell(QStringLiteral("sleep 30 & echo $!; wait"));
        request.timeoutMs = 1000; // time for the shell to say its child under load
        request.ownProcessGroup = true;
        ProcessResult async;
        const ProcessResult blocking = runBothWays(request, &async);
        for (const ProcessResult &result : {blocking, async}) {
            QCOMPARE(int(result.outcome), int(ProcessResult::Outcome::TimedOut));
            // The pid comes from output captured before the time-out; an empty or garbled line
            // gives 0 and fails the next check.
            const qint64 grandchild = result.standardOutput.trimmed().toLongLong();
            QVERIFY(grandchild > 0);
            QVERIFY(
                TestSupport::waitUntil([&] { return !QFileInfo::exists(QStringLiteral("/proc/%1").arg(grandchild)); }));
        }
    }

    // A time-out stops by the common policy: a group that ignores the
    // termination (its members inherit the ignored signal) is killed once
    // the grace period is over, not before.
    void timeoutKillsAGroupIgnoringTerminationAfterTheGrace()
    {
        ProcessRequest request = shell(QStringLiteral("trap '' TERM; sleep 30 & echo $!; wait"));
        // Long enough for the shell to have set its trap under load: a
        // termination before that would end it at once.
        request.timeoutMs = 1000;
        request.ownProcessGroup = true;
        request.stopPolicy.grace = 700ms;
        // The blocking and coroutine paths are each timed with their own clock.
        for (const bool blocking : {true, false}) {
            QElapsedTimer clock;
            clock.start();
            ProcessResult result;
            if (blocking) {
                result = ProcessRunner::runBlocking(request);
            } else {
                std::optional<ProcessResult> fromCoroutine;
                auto flow = [&]() -> QCoro::Task<> {
                    auto running = ProcessRunner::run(request);
                    fromCoroutine = co_await std::move(running);
                };
                flow();
                // Unlike runBothWays, a coroutine that does not finish in 30 s fails the test
                // here.
                QVERIFY(TestSupport::waitUntil([&] { return fromCoroutine.has_value(); }, 30000));
                result = *fromCoroutine;
            }
            const qint64 elapsed = clock.elapsed();
            QCOMPARE(int(result.outcome), int(ProcessResult::Outcome::TimedOut));
            // A time-out also fills errorMessage.
            QVERIFY(!result.errorMessage.isEmpty());
            // Time limit and grace together (1.7 s), less the 5% a coarse
            // timer may fire early; well before the group's own end at 30 s.
            QVERIFY2(elapsed >= 1600 && elapsed < 20000, qPrintable(QString::number(elapsed)));
            const qint64 grandchild = result.standardOutput.trimmed().toLongLong();
            QVERIFY(grandchild > 0);
            // processGone also accepts a zombie, so a grandchild that has died but is not yet
            // reaped already counts as gone.
            QVERIFY(TestSupport::waitUntil([&] { return processGone(grandchild); }, 15000));
        }
    }

    // The one wait for a child, blocking and as a coroutine: what ends it
    // first, and that only a target with a group waits for what the child
    // leaves running.
    void waitEndsAtTheFirstOfEndDeadlineAndCaller_data()
    {
        using W = ProcessRunner::WaitEnd;
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("withGroup");
        QTest::addColumn<int>("deadlineMs"); // -1: none
        QTest::addColumn<bool>("endEarlyOnMark"); // the caller ends it once the child made its mark
        QTest::addColumn<int>("expected");
        // Each row sets the script, whether the target includes the group, the deadline and
        // whether endEarly is used; expected is a WaitEnd compared as an int.
        QTest::newRow("child ends") << "exit 3" << false << -1 << false << int(W::Ended);
        QTest::newRow("deadline") << "sleep 30" << false << 300 << false << int(W::TimedOut);
        QTest::newRow("caller ends it") << "touch \"$MARK\"; sleep 30" << false << -1 << true << int(W::EndedEarly);
        // The shell exits at once while its background sleep runs on. With no group in the target,
        // the wait ends with the shell, well inside the 20 s deadline.
        QTest::newRow("leftovers of the child are not waited for")
            << "sleep 30 & exit 0" << false << 20000 << false << int(W::Ended);
        // Same script with the group in the target: the sleep keeps the group alive, so the 500 ms
        // deadline ends the wait.
        QTest::newRow("a group outlives its leader") << "sleep 30 & exit 0" << true << 500 << false << int(W::TimedOut);
        // A 1 s sleep lets the group empty by itself before the 20 s deadline, so a group wait can
        // still end as Ended.
        QTest::newRow("a group's end") << "sleep 1 & exit 0" << true << 20000 << false << int(W::Ended);
    }
    void waitEndsAtTheFirstOfEndDeadlineAndCaller()
    {
        QFETCH(QString, script);
        QFETCH(bool, withGroup);
        QFETCH(int, deadlineMs);
        QFETCH(bool, endEarlyOnMark);
        QFETCH(int, expected);
        QTemporaryDir dir;
        const QString mark = dir.filePath(QStringLiteral("mark"));
        for (const bool blocking : {true, false}) {
            // The mark is removed so the second pass does not find the first pass's file and end
            // early at once.
            QFile::remove(mark);
            QProcess process;
            ProcessRequest request = shell(script);
            // Every pass asks for its own group, so there is always a group to clean up, even when
            // the target leaves it out.
            request.ownProcessGroup = true;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("MARK"), mark);
            request.environment = environment;
            ProcessRunner::prepare(process, request);
            process.start();
            QVERIFY(process.waitForStarted());
            // The child's pid serves as the group id, which holds when the child leads its own
            // group.
            const qint64 group = process.processId();
            // A group of 0 leaves the group out of the target, as in the rows without withGroup.
            const ProcessRunner::StopTarget target {&process, withGroup ? group : 0};
            // A deadlineMs of -1 becomes a deadline that never expires, so only the child's end or
            // endEarly can end the wait.
            const QDeadlineTimer deadline
                = deadlineMs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(deadlineMs);
            std::function<bool()> endEarly;
            // endEarly stays empty unless the row asks for it, and then it polls for the file the
            // script touches.
            if (endEarlyOnMark)
                endEarly = [&] { return QFileInfo::exists(mark); };
            ProcessRunner::WaitEnd waited {};
            if (blocking) {
                waited = ProcessRunner::waitForEndBlocking(target, deadline, endEarly);
            } else {
                std::optional<ProcessRunner::WaitEnd> fromCoroutine;
                auto flow = [&]() -> QCoro::Task<> {
                    auto waiting = ProcessRunner::waitForEnd(target, deadline, endEarly);
                    fromCoroutine = co_await std::move(waiting);
                };
                flow();
                QVERIFY(TestSupport::waitUntil([&] { return fromCoroutine.has_value(); }));
                waited = *fromCoroutine;
            }
            QCOMPARE(int(waited), expected);
            // Ended means gone; any other end leaves the target running.
            QCOMPARE(target.anythingLeft(), waited != ProcessRunner::WaitEnd::Ended);
            // Clean-up: a target with no process, only the group, sends SIGKILL to the whole group
            // and ends leftovers such as the background sleep.
            ProcessRunner::StopTarget {nullptr, group}.signal(SIGKILL);
            QVERIFY(process.state() == QProcess::NotRunning || process.waitForFinished());
            // The group must be gone before the next pass, so leftover sleeps cannot pile up.
            QVERIFY(TestSupport::waitUntil([&] { return !ProcessRunner::processGroupExists(group); }));
        }
    }

    // The stop of a running child, by itself: which signal ends the child,
    // and that a grandchild of its group ends as well whatever it ignores.
    void stopEndsTheChildAndItsGroup_data()
    {
        QTest::addColumn<QString>("ignored"); // trapped by the child and its grandchild
        QTest::addColumn<bool>("interrupt");
        QTest::addColumn<int>("endingSignal");
        // Without traps, SIGTERM ends the child. If TERM is ignored and there is no interrupt
        // step, SIGKILL follows the grace period. With interrupt, SIGINT ends it unless INT is
        // ignored too. endingSignal is what exitCode must report.
        QTest::newRow("terminates") << "" << false << int(SIGTERM);
        QTest::newRow("ignores termination: killed") << "TERM" << false << int(SIGKILL);
        QTest::newRow("ignores termination: interrupted") << "TERM" << true << int(SIGINT);
        QTest::newRow("ignores both: killed") << "TERM INT" << true << int(SIGKILL);
    }
    void stopEndsTheChildAndItsGroup()
    {
        QFETCH(QString, ignored);
        QFETCH(bool, interrupt);
        QFETCH(int, endingSignal);
        // Builds, for example, "trap '' TERM INT;", so the shell ignores those signals and the
        // background sleep inherits them.
        const QString traps = ignored.isEmpty() ? QString() : QStringLiteral("trap '' ") + ignored + u';';
        // A 300 ms grace keeps each escalation step short; the second field is the row's interrupt
        // flag.
        const StopPolicy policy {300ms, interrupt};
        for (const bool blocking : {true, false}) {
            QProcess process;
            ProcessRequest request = shell(traps + QStringLiteral(" sleep 30 & echo $!; wait"));
            request.ownProcessGroup = true;
            ProcessRunner::prepare(process, request);
            process.start();
            QVERIFY(process.waitForStarted());
            // The pid line is echoed after the trap runs, so waiting for it also ensures the traps
            // are in place before any signal is sent.
            QVERIFY(TestSupport::waitUntil([&] { return process.canReadLine(); }));
            const qint64 grandchild = process.readLine().trimmed().toLongLong();
            QVERIFY(grandchild > 0);

            const ProcessRunner::StopTarget target = ProcessRunner::StopTarget::of(process, true);
            // Before the stop, the target must still report something running.
            QVERIFY(target.anythingLeft());
            bool ended = false;
            if (blocking) {
                ended = ProcessRunner::stopBlocking(target, policy);
            } else {
                std::optional<bool> fromCoroutine;
                auto flow = [&]() -> QCoro::Task<> {
                    auto stopping = ProcessRunner::stop(target, policy);
                    fromCoroutine = co_await std::move(stopping);
                };
                flow();
                QVERIFY(TestSupport::waitUntil([&] { return fromCoroutine.has_value(); }, 10000));
                ended = *fromCoroutine;
            }
            QVERIFY(ended);
            QVERIFY(!target.anythingLeft());
            // Checked at once with no wait, so the stop must return only after the grandchild is
            // gone.
            QVERIFY(processGone(grandchild));
            // A signal death gives CrashExit, and the test relies on exitCode then holding the
            // signal number, which shows which escalation step ended the child.
            QCOMPARE(process.exitStatus(), QProcess::CrashExit);
            QCOMPARE(process.exitCode(), endingSignal);
        }
    }

    void crashReportsTheSignal()
    {
        // Unlike the SEGV row above, this checks crashSignal too, with exitCode still -1.
        const ProcessResult result = ProcessRunner::runBlocking(shell(QStringLiteral("kill -TERM $$")));
        QCOMPARE(int(result.outcome), int(ProcessResult::Outcome::Crashed));
        QCOMPARE(result.crashSignal, int(SIGTERM));
        QCOMPARE(result.exitCode, -1);
    }

    void mergedStandardErrorKeepsTheOrder()
    {
        // With merging, the stderr line lands between the two stdout lines in write order, and
        // standardError stays empty.
        ProcessRequest request = shell(QStringLiteral("echo one; echo two >&2; echo three"));
        request.mergeStandardError = true;
        ProcessResult async;
        const ProcessResult blocking = runBothWays(request, &async);
        for (const ProcessResult &result : {blocking, async}) {
            QCOMPARE(result.standardOutput, QByteArray("one\ntwo\nthree\n"));
            QVERIFY(result.standardError.isEmpty());
        }
    }

    void inputEnvironmentAndFolder()
    {
        // One script checks three inputs: pwd shows the working directory, printf shows the added
        // variable, and cat echoes stdin.
        ProcessRequest request = shell(QStringLiteral("pwd; printf %s \"$TESSARON_PROBE\"; echo; cat"));
        request.workingDirectory = QStringLiteral("/tmp");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TESSARON_PROBE"), QStringLiteral("value"));
        request.environment = environment;
        // cat only ends once stdin is closed after these bytes are written.
        request.standardInput = QByteArray("from stdin");
        ProcessResult async;
        const ProcessResult blocking = runBothWays(request, &async);
        for (const ProcessResult &result : {blocking, async})
            QCOMPARE(result.standardOutput, QByteArray("/tmp\nvalue\nfrom stdin"));
    }

    void missingProgramIsReported()
    {
        ProcessRequest request;
        request.program = QStringLiteral("tessaron-no-such-program");
        const ProcessResult result = ProcessRunner::runBlocking(request);
        // env itself starts and says it cannot find the program (exit 127).
        QCOMPARE(int(result.outcome), int(ProcessResult::Outcome::Finished));
        QCOMPARE(result.exitCode, 127);
        // A missing program still counts as a normal finish, so its diagnosis appears only in
        // standardError.
        QVERIFY(!result.standardError.isEmpty());
    }
};

QTEST_GUILESS_MAIN(ProcessRunnerTest)
#include "tst_processrunner.moc"
