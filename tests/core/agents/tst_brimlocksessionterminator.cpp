#include "BrimlockStandIn.h"
#include "TestSupport.h"
#include "core/agents/BrimlockRuntime.h"
#include "core/agents/BrimlockSessionTerminator.h"
#include "core/common/UuidText.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QtTest>
#include <csignal>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Runs every command for real and remembers the command lines.
class RecordingRunner final : public BrimlockCommandRunning
{
public:
    // Records the command line before running it, so a failed attempt still shows up and the list
    // keeps the order of the attempts.
    QCoro::Task<BrimlockCommandExecutionResult> run(QString command) override
    {
        commands.append(command);
        QCoro::Task<BrimlockCommandExecutionResult> inner = m_inner.run(command);
        co_return co_await std::move(inner);
    }
    QStringList commands;

private:
    // Each command gets at most 30 seconds.
    ProcessBrimlockCommandRunner m_inner {30s};
};

struct Fixture
{
    TestSupport::TemporaryHome home;
    BrimlockStandIn standIn;
    QString executable = BrimlockStandIn::installInToolHome();
    std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
    BrimlockSessionTerminator terminator {runner};

    BrimlockSessionTerminationResult terminate(
        const QString &session, const std::optional<QString> &root = std::nullopt)
    {
        // An empty result means the task did not finish within 120000 ms, and the run is stopped
        // then, because a made-up result would let the checks continue.
        const auto result = awaitTask(terminator.terminate(session, root), 120000);
        if (!result)
            qFatal("terminate did not finish");
        return *result;
    }
    QList<QJsonObject> killCalls() const
    {
        // Keeps only calls whose first two arguments are "sessions kill" and drops other calls,
        // such as the agent runs.
        QList<QJsonObject> calls;
        for (const QJsonObject &call : standIn.invocations()) {
            if (BrimlockStandIn::argv(call).mid(0, 2) == QStringList {"sessions", "kill"})
                calls.append(call);
        }
        return calls;
    }
};

// A session identifier of this run alone: the fallback's pkill looks at every
// process of the user, and runs of the suite side by side must not match each
// other's stand-ins.
QString uniqueSession(const QString &prefix = QString())
{
    return prefix + UuidText::lower(QUuid::createUuid());
}

// The fallback command for a session identifier that needs no escaping.
QString expectedFallback(const QString &session)
{
    // The bracketed first characters still match "brimlock" and "--session-id", but the pattern
    // text does not match itself, so pkill's own shell is not caught. "( |$)" needs a space or the
    // end after the identifier, so for "abc" a process of "abc7" is spared.
    return QStringLiteral("pkill -u %1 -f '[b]rimlock.*[-]-session-id %2( |$)'").arg(::geteuid()).arg(session);
}

bool isRunning(qint64 pid)
{
    // pid must be positive because kill() with 0 or a negative pid signals process groups, and
    // signal 0 only checks that the process exists.
    return pid > 0 && ::kill(pid_t(pid), 0) == 0 && QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid));
}

} // namespace

class BrimlockSessionTerminatorTest : public QObject
{
    Q_OBJECT

private slots:
    void outcomes_data()
    {
        QTest::addColumn<QByteArray>("killReply");
        QTest::addColumn<bool>("succeeded");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("commandsRun");

        const QString longLine = QString(600, u'a');
        QTest::newRow("first command succeeds") << QByteArray(R"({"stdout": "Session {session_id} killed.\n"})") << true
                                                << "Session kill command succeeded: Session sid-1 killed." << 1;
        QTest::newRow("first command succeeds silently")
            << QByteArray("{}") << true << "Session kill command succeeded." << 1;
        // A "not found" error with exit 1 still counts as success, and nothing more is run.
        QTest::newRow("session not found counts as gone")
            << QByteArray(R"({"stdout": "Error: Session not found: {session_id}", "exit": 1})") << true
            << "Session kill command succeeded: Error: Session not found: sid-1" << 1;
        // "Already completed" on standard error with exit 3 counts as success.
        QTest::newRow("already completed, on standard error")
            << QByteArray(R"({"stderr": "The session has ALREADY COMPLETED.", "exit": 3})") << true
            << "Session kill command succeeded: The session has ALREADY COMPLETED." << 1;
        // The json and plain keys give separate replies for each form. In the summary each of \r
        // and \n becomes a space, so "\r\n" leaves two.
        QTest::newRow("--json rejected, plain form succeeds")
            << QByteArray(R"({"json": {"stderr": "error: unknown option '--json'", "exit": 2},
                              "plain": {"stdout": "killed\r\nall\nworkers"}})")
            << true << "Session kill command succeeded: killed  all workers" << 2;
        // 600 characters are cut to the first 500, followed by "...".
        QTest::newRow("long output is cut") << (R"({"stdout": ")" + longLine.toUtf8() + R"("})") << true
                                            << "Session kill command succeeded: " + longLine.left(500) + "..." << 1;
        // All three attempts fail. Each is listed with its command, exit code and summary, and
        // pkill exits 1 with no output because no process matches.
        QTest::newRow("everything fails")
            << QByteArray(R"({"stderr": "boom\nsecond line", "exit": 4})") << false
            << "Session kill failed. Attempts: `{cmd0}` -> exit 4: boom second line | `{cmd1}` -> exit 4: boom "
               "second line | `{cmd2}` -> exit 1: "
            << 3;
    }
    void outcomes()
    {
        QFETCH(QByteArray, killReply);
        QFETCH(bool, succeeded);
        QFETCH(QString, message);
        QFETCH(int, commandsRun);

        Fixture fixture;
        const QString session = uniqueSession(QStringLiteral("sid-"));
        // Expected messages are written for "sid-1", and this puts in the identifier actually
        // used.
        message.replace(QStringLiteral("sid-1"), session);
        // The scenario keys the reply by session, so only this run's session gets it.
        fixture.standIn.setScenario(R"({"kill": {")" + session.toUtf8() + R"(": )" + killReply + "}}");
        // The blanks around the session must be trimmed away, because the expected commands carry
        // the bare identifier.
        const BrimlockSessionTerminationResult result = fixture.terminate(QStringLiteral("  ") + session + u'\n');
        const QStringList &commands = fixture.runner->commands;
        QCOMPARE(commands.size(), commandsRun);
        for (int i = 0; i < commands.size(); ++i)
            message.replace(QStringLiteral("{cmd%1}").arg(i), commands[i]);
        QCOMPARE(result.message, message);
        QCOMPARE(result.succeeded, succeeded);

        const QString kill
            = u'\'' + fixture.executable + QStringLiteral("' sessions kill --session-id '") + session + u'\'';
        // The executable and the session are single-quoted, and the attempts run in this order.
        const QStringList expected {kill + QStringLiteral(" --json"), kill, expectedFallback(session)};
        QCOMPARE(commands, expected.mid(0, commandsRun));
        const QList<QJsonObject> calls = fixture.killCalls();
        QCOMPARE(calls.size(), qMin(commandsRun, 2));
        // commandsRun is at least 1 in every row, so calls[0] exists.
        QCOMPARE(
            BrimlockStandIn::argv(calls[0]), (QStringList {"sessions", "kill", "--session-id", session, "--json"}));
        if (calls.size() > 1)
            QCOMPARE(BrimlockStandIn::argv(calls[1]), (QStringList {"sessions", "kill", "--session-id", session}));
    }

    void nothingRunsWithoutASessionOrATool()
    {
        Fixture fixture;
        // A session that is only blanks is rejected before any command runs.
        BrimlockSessionTerminationResult result = fixture.terminate(QStringLiteral(" \t\n"));
        QVERIFY(!result.succeeded);
        QCOMPARE(result.message, QStringLiteral("Session kill skipped because session ID is empty."));

        // A lookup that returns only blanks counts as no tool.
        BrimlockSessionTerminator noTool(fixture.runner, [] { return std::optional<QString>(QStringLiteral("  ")); });
        result = *awaitTask(noTool.terminate(QStringLiteral("sid-1"), std::nullopt));
        QVERIFY(!result.succeeded);
        QCOMPARE(result.message, QStringLiteral("Brimlock binary is unavailable; cannot submit session kill command."));
        QVERIFY(fixture.runner->commands.isEmpty());
        QVERIFY(fixture.standIn.invocations().isEmpty());
    }

    void noToolInstalledAnywhere()
    {
        // If a tool sits in one of these places, the real lookup could find it and the check below
        // would not hold.
        for (const char *path : {"/usr/local/bin/brimlock", "/opt/homebrew/bin/brimlock"}) {
            if (QFileInfo::exists(QLatin1String(path)))
                QSKIP("a Brimlock tool is installed on this machine");
        }
        TestSupport::TemporaryHome home;
        auto runner = std::make_shared<RecordingRunner>();
        BrimlockSessionTerminator terminator(runner); // the real executable search
        const auto result = awaitTask(terminator.terminate(QStringLiteral("sid-1"), QStringLiteral("/tmp")));
        QVERIFY(result);
        QVERIFY(!result->succeeded);
        QCOMPARE(
            result->message, QStringLiteral("Brimlock binary is unavailable; cannot submit session kill command."));
        // Without a tool the pkill fallback is not tried either.
        QVERIFY(runner->commands.isEmpty()); // no pkill either
    }

    void workspaceRoot_data()
    {
        QTest::addColumn<QString>("root");
        QTest::addColumn<QString>("commandStart");
        QTest::addColumn<bool>("inRoot");
        // Each single quote becomes '"'"': close the quote, add a double-quoted quote, reopen. The
        // command then starts with a cd into the root.
        QTest::newRow("root with a single quote") << "/it's root"
                                                  << "cd '{tmp}/it'\"'\"'s root' && '" << true;
        // A root of blanks gives no cd, so the command starts directly with the quoted executable.
        QTest::newRow("root of blanks") << "   "
                                        << "'" << false;
    }
    void workspaceRoot()
    {
        QFETCH(QString, root);
        QFETCH(QString, commandStart);
        QFETCH(bool, inRoot);
        Fixture fixture;
        fixture.standIn.setScenario(QByteArray(R"({"kill": {"*": {"exit": 0}}})"));
        // Only the quoted root is made as a real directory under the temporary home.
        const QString path = inRoot ? fixture.home.path() + root : root;
        if (inRoot)
            QVERIFY(QDir().mkpath(path));
        const BrimlockSessionTerminationResult result = fixture.terminate(QStringLiteral("it's-session"), path);
        QVERIFY(result.succeeded);
        QCOMPARE(fixture.runner->commands.size(), 1);
        const QString command = fixture.runner->commands[0];
        QVERIFY2(command.startsWith(QString(commandStart).replace(QStringLiteral("{tmp}"), fixture.home.path())),
            qPrintable(command));
        // The session's own quote is escaped the same way inside the command.
        QVERIFY(command.endsWith(QStringLiteral(" --session-id 'it'\"'\"'s-session' --json")));
        const QJsonObject call = fixture.killCalls().value(0);
        // Index 3 of the argv is the session, which reaches the tool unescaped.
        QCOMPARE(BrimlockStandIn::argv(call).value(3), QStringLiteral("it's-session"));
        if (inRoot)
            QCOMPARE(call.value(QStringLiteral("cwd")).toString(), path);
        else
            QCOMPARE(call.value(QStringLiteral("cwd")).toString(), QDir::currentPath());
    }

    // The fallback ends the session's own processes, and nothing else: not a
    // process of another session (nor of one whose identifier merely begins
    // with this one, or matches it read as a regular expression), and not the
    // shell that runs pkill, even when the user's start-up files keep that
    // shell around (an EXIT trap stops zsh from handing its process over to
    // pkill).
    void fallbackKillsOnlyTheSessionsProcesses_data()
    {
        QTest::addColumn<QString>("session");
        QTest::addColumn<QString>("other");
        const QString id = uniqueSession();
        QTest::newRow("another session") << id << uniqueSession();
        QTest::newRow("an identifier that begins with the session's") << id << id + QStringLiteral("7");
        // Read as a regular expression, "id.+" would match the bystander's "idxy", so the pattern
        // has to treat these characters as plain text.
        QTest::newRow("regular-expression characters are plain text") << id + QStringLiteral(".+") << id + "xy";
    }
    void fallbackKillsOnlyTheSessionsProcesses()
    {
        QFETCH(QString, session);
        QFETCH(QString, other);
        Fixture fixture;
        // The runner's shell is zsh, as the "zsh:1:" message in runnerOutcomes shows, and it reads
        // this file from the temporary home.
        QFile zshenv(fixture.home.home() + QStringLiteral("/.zshenv"));
        QVERIFY(zshenv.open(QIODevice::WriteOnly));
        zshenv.write("trap 'true' EXIT\n");
        zshenv.close();
        // Agents sleep for 60 s so they are still alive when the kill happens. Every kill fails,
        // which forces the fallback.
        fixture.standIn.setScenario(QByteArray(R"({"agent": {"*": {"sleep": 60}},
                                                   "kill": {"*": {"stderr": "daemon unreachable", "exit": 5}}})"));

        auto startAgent = [&](const QString &id) {
            auto process = std::make_unique<QProcess>();
            process->setProgram(QStringLiteral("/usr/bin/env"));
            // The agent's argv carries --session-id and the identifier, which is what the fallback
            // pattern looks for.
            process->setArguments(BrimlockRuntime::shellInvocationArguments(u'\'' + fixture.executable
                    + QStringLiteral("' agent --agent 'coder' --session-id ") + id
                    + QStringLiteral(" --message \"work\" --timeout 0"),
                true));
            process->start();
            return process;
        };
        auto target = startAgent(session);
        auto bystander = startAgent(other);
        QVERIFY(TestSupport::waitUntil([&] { return fixture.standIn.invocations().size() == 2; }, 60000));
        qint64 bystanderAgent = 0;
        for (const QJsonObject &call : fixture.standIn.invocations()) {
            if (BrimlockStandIn::argv(call).contains(other))
                bystanderAgent = call.value(QStringLiteral("pid")).toInteger();
        }
        QVERIFY(isRunning(bystanderAgent));
        // Stops the bystander agent and both shells even when a check fails first.
        const auto cleanUp = qScopeGuard([&] {
            ::kill(pid_t(bystanderAgent), SIGTERM);
            for (QProcess *process : {target.get(), bystander.get()}) {
                process->terminate();
                process->waitForFinished(5000);
            }
        });

        const BrimlockSessionTerminationResult result = fixture.terminate(session);
        QCOMPARE(result.message, QStringLiteral("Primary session kill failed; fallback process kill succeeded."));
        QVERIFY(result.succeeded);
        // The target's shell ends once its agent has been killed.
        QVERIFY(TestSupport::waitUntil([&] { return target->state() == QProcess::NotRunning; }, 30000));
        QVERIFY(isRunning(bystanderAgent));
        QCOMPARE(bystander->state(), QProcess::Running);
    }

    void pkillMatchingNothingFails()
    {
        Fixture fixture;
        // Kill fails, and pkill then finds no process for this fresh identifier and exits 1, so
        // the result is a failure.
        fixture.standIn.setScenario(QByteArray(R"({"kill": {"*": {"stdout": "refused", "exit": 1}}})"));
        const QString session = uniqueSession(QStringLiteral("no-such-session-"));
        const BrimlockSessionTerminationResult result = fixture.terminate(session);
        QVERIFY(!result.succeeded);
        // Three attempts give two separators.
        QCOMPARE(result.message.count(QStringLiteral(" | ")), 2);
        QVERIFY2(result.message.endsWith(u'`' + expectedFallback(session) + QStringLiteral("` -> exit 1: ")),
            qPrintable(result.message));
    }

    void runnerOutcomes_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        // Standard error joins standard output. Trailing blanks are dropped, and the newline
        // between the two parts stays.
        QTest::newRow("output and errors on one pipe")
            << "printf 'out\\n'; printf ' err \\n' >&2; exit 7" << 7 << "out\n err";
        // Output that is not valid UTF-8 comes back empty.
        QTest::newRow("not UTF-8") << "printf 'ok\\377'" << 0 << "";
        // UTF-8 is decoded, and trailing newlines are dropped.
        QTest::newRow("non-ASCII") << "printf 'h\\303\\251llo\\n\\n'" << 0 << QStringLiteral("h\u00e9llo");
        // The shell's exit code 127 and its message are returned as they are.
        QTest::newRow("shell not found") << "no-such-command-xyz" << 127
                                         << "zsh:1: command not found: no-such-command-xyz";
    }
    void runnerOutcomes()
    {
        QFETCH(QString, command);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        // A temporary home keeps the user's shell start-up files out of these runs.
        TestSupport::TemporaryHome home;
        const auto result = awaitTask(ProcessBrimlockCommandRunner().run(command));
        QVERIFY(result);
        QCOMPARE(result->exitCode, exitCode);
        QCOMPARE(result->output, output);
    }

    void runnerCollectsALargeReplyPrintedAtExit()
    {
        Fixture fixture;
        const QString reply = QString(300000, u'r');
        // 300000 characters printed as the tool exits must all be collected.
        fixture.standIn.setScenario(R"({"doctor": {"stdout": ")" + reply.toUtf8() + R"(", "exit": 3}})");
        const BrimlockCommandExecutionResult result
            = ProcessBrimlockCommandRunner().runBlocking(u'\'' + fixture.executable + QStringLiteral("' doctor"));
        QCOMPARE(result.exitCode, 3);
        QCOMPARE(result.output.size(), reply.size());
    }

    // A command that hangs is stopped, with everything it started; a child that
    // leaves a grandchild holding the pipe does not hold the runner.
    void runnerNeverWaitsForever()
    {
        Fixture fixture;
        fixture.standIn.setScenario(
            QByteArray(R"({"agent": {"slow": {"sleep": 30}, "forks": {"grandchild": 30, "stdout": "done"}}})"));
        const QString agent
            = u'\'' + fixture.executable + QStringLiteral("' agent --agent a --message x --session-id ");

        QElapsedTimer clock;
        clock.start();
        // With an 800 ms limit, the runner returns exit code -1 and a message that gives the limit
        // in seconds.
        BrimlockCommandExecutionResult result = ProcessBrimlockCommandRunner(800ms).runBlocking(agent + "slow");
        // Both end well before the 30 s their children would take.
        QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(result.exitCode, -1);
        QCOMPARE(result.output, QStringLiteral("The command did not finish within 0.8 seconds and was stopped."));
        const qint64 slowPid = fixture.standIn.invocations().value(0).value(QStringLiteral("pid")).toInteger();
        // The slow agent itself is gone afterwards, not just its shell.
        QVERIFY(TestSupport::waitUntil([&] { return !isRunning(slowPid); }, 15000));

        clock.restart();
        // The forked grandchild holds the pipe for 30 s, yet the runner returns once the child is
        // done.
        result = ProcessBrimlockCommandRunner(20s).runBlocking(agent + "forks");
        QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(result, (BrimlockCommandExecutionResult {0, QStringLiteral("done")}));
        const qint64 grandchild
            = fixture.standIn.records(QStringLiteral("grandchild")).value(0).value("pid").toInteger();
        // The runner leaves the grandchild running, so the test stops it itself.
        QVERIFY(isRunning(grandchild));
        ::kill(pid_t(grandchild), SIGTERM);
    }

    void summary()
    {
        // Each of \r and \n becomes a space, and the outer blanks are trimmed.
        QCOMPARE(BrimlockSessionTerminator::summary(QStringLiteral(" a\r\nb\n")), QStringLiteral("a  b"));
        // Exactly 500 characters are kept in full, without "...".
        QCOMPARE(BrimlockSessionTerminator::summary(QString(500, u'x')), QString(500, u'x'));
        // Characters as a reader sees them: an emoji sequence counts once.
        const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
        // Each family is five code points, yet the cut keeps 500 whole families, not 500 code
        // units.
        QCOMPARE(
            BrimlockSessionTerminator::summary(family.repeated(501)), family.repeated(500) + QStringLiteral("..."));
    }
};

// Runs the slots under a console application with no GUI.
QTEST_GUILESS_MAIN(BrimlockSessionTerminatorTest)
#include "tst_brimlocksessionterminator.moc"
