/*
 * Tests FallbackCommandRunner and CommandHistory together. Every run test follows one path: a
 * MemorySettingsStore backs a runner, workspaceAt gives a workspace rooted in a fresh folder under
 * m_dir, then setInput, runIntegratedCommand and waitForIdle, and finally output(), history() and
 * the stored settings are read. The pane text a run leaves is "$ " plus the trimmed command, a
 * newline, the merged stdout and stderr, then "\n\n[exit N]". runningProcessID is used as a
 * process-group id, so the tests can signal the shell and everything it started at once.
 */
#include "TestSupport.h"
#include "core/platform/SettingsStore.h"
#include "core/terminal/CommandHistory.h"
#include "core/terminal/FallbackCommandRunner.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

#include <csignal>

namespace {

BL_Workspace workspaceAt(const QString &path)
{
    // Each call gets a new random id, so workspaces in one test never share history or output.
    return BL_Workspace {QUuid::createUuid(), std::nullopt, QStringLiteral("w"), path, {}, {}};
}

bool waitForIdle(FallbackCommandRunner &runner, const QUuid &id, int timeoutMs = 20000)
{
    // Polls until the run ends and returns false on timeout, so a hung run fails the QVERIFY
    // instead of blocking the suite.
    return TestSupport::waitUntil([&] { return !runner.isRunning(id); }, timeoutMs);
}

bool groupIsGone(qint64 pgid)
{
    // Signal 0 with a negative pid probes the whole process group without sending anything. Only
    // ESRCH, meaning no such group, counts as gone; any other failure, or success, means the group
    // still exists.
    return ::kill(-static_cast<pid_t>(pgid), 0) != 0 && errno == ESRCH;
}

} // namespace

class FallbackCommandRunnerTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    QString folder(const QString &name)
    {
        // Each test gets its own subfolder. Some names hold a space or a quote, which checks that
        // the working directory reaches the shell unquoted.
        const QString path = m_dir.filePath(name);
        QDir().mkpath(path);
        return path;
    }

private slots:
    void storedHistories_data()
    {
        // One id is written in lower case and the other in upper case, so the rows show that
        // either spelling loads as a key.
        const QString a = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString b = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        // 500 entries, more than the 400-entry cap, so the last row can show the list being cut.
        QJsonArray five_hundred;
        for (int i = 0; i < 500; ++i)
            five_hundred.append(QStringLiteral("cmd %1").arg(i));
        QTest::addColumn<QJsonValue>("stored");
        QTest::addColumn<bool>("loads");
        QTest::addColumn<int>("workspaces");
        QTest::addColumn<int>("firstListLength");
        QTest::newRow("lists of texts, any case of id")
            << QJsonValue(QJsonObject {{a, QJsonArray {"ls", "pwd"}}, {b, QJsonArray {"make"}}}) << true << 2 << 2;
        QTest::newRow("key not a UUID is skipped")
            << QJsonValue(QJsonObject {{"nope", QJsonArray {"ls"}}, {a, QJsonArray {"pwd", "ls"}}}) << true << 1 << 2;
        QTest::newRow("a number in a list spoils all")
            << QJsonValue(QJsonObject {{a, QJsonArray {"ls", 3}}, {b, QJsonArray {"make"}}}) << false << 0 << 0;
        QTest::newRow("a value that is no list") << QJsonValue(QJsonObject {{a, "ls"}}) << false << 0 << 0;
        QTest::newRow("not a dictionary") << QJsonValue(QJsonArray {"ls"}) << false << 0 << 0;
        // The stored list is longer than the limit, and loading keeps 400 of its entries.
        QTest::newRow("500 entries load as 400") << QJsonValue(QJsonObject {{a, five_hundred}}) << true << 1 << 400;
    }

    void storedHistories()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(bool, loads);
        QFETCH(int, workspaces);
        QFETCH(int, firstListLength);
        MemorySettingsStore settings;
        settings.setValue(CommandHistory::storageKey, stored);
        // A store of the wrong shape gives nullopt rather than a partial result, as the rows where
        // one bad value spoils all show.
        const auto histories = CommandHistory::load(settings);
        QCOMPARE(histories.has_value(), loads);
        if (!loads)
            return;
        QCOMPARE(histories->size(), workspaces);
        // Hash order over UUID keys is not insertion order, so the test looks for any list of the
        // expected length instead of the first one.
        QVERIFY(std::any_of(histories->begin(), histories->end(),
            [&](const QStringList &list) { return list.size() == firstListLength; }));

        // A runner over a wrong-shaped store writes a fresh value after its next run.
        FallbackCommandRunner runner(settings);
        // The runner must end up with exactly what CommandHistory::load read from the same store.
        runner.loadPersistedCommandHistoryIfNeeded();
        QCOMPARE(runner.histories(), *histories);
    }

    void historyOrderLimitAndFilter()
    {
        QStringList list;
        for (int i = 0; i < 401; ++i)
            list = CommandHistory::recorded(list, QStringLiteral("c%1").arg(i));
        QCOMPARE(list.size(), 400);
        QCOMPARE(list.first(), QStringLiteral("c400"));
        QCOMPARE(list.last(), QStringLiteral("c1")); // c0 dropped
        // Recording a text already present moves it to the front instead of adding a second copy,
        // so the size stays at 400.
        list = CommandHistory::recorded(list, QStringLiteral("c5"));
        QCOMPARE(list.first(), QStringLiteral("c5"));
        QCOMPARE(list.count(QStringLiteral("c5")), 1);
        // The query is trimmed and matched without regard to case: "  git " becomes "git" and
        // keeps both git lines but not "ls".
        QCOMPARE(CommandHistory::filtered({"git Status", "ls", "GIT log"}, QStringLiteral("  git ")),
            (QStringList {"git Status", "GIT log"}));
        // A query that is blank after trimming filters nothing out.
        QCOMPARE(CommandHistory::filtered({"a", "b"}, QStringLiteral(" ")), (QStringList {"a", "b"}));
    }

    void runsInTheFolderThroughZshWithTheTerminalVariables()
    {
        MemorySettingsStore settings;
        FallbackCommandRunner runner(settings);
        const BL_Workspace w = workspaceAt(folder(QStringLiteral("it's a dir")));
        runner.setInput(w.id,
            QStringLiteral("  printf '%s|' \"$TERM\" \"$TERM_PROGRAM\" \"$COLORTERM\" \"$ZSH_NAME\"; "
                           "pwd; echo oops 1>&2; exit 3  "));
        // The input has spaces at both ends. The command shown, run and remembered is the trimmed
        // text.
        runner.runIntegratedCommand(w);
        // The run has started and the input box is cleared as soon as runIntegratedCommand
        // returns, before any output arrives.
        QVERIFY(runner.isRunning(w.id));
        QVERIFY(runner.input(w.id).isEmpty());
        QVERIFY(waitForIdle(runner, w.id));
        const QString command = QStringLiteral("printf '%s|' \"$TERM\" \"$TERM_PROGRAM\" \"$COLORTERM\" \"$ZSH_NAME\"; "
                                               "pwd; echo oops 1>&2; exit 3");
        // printf writes no newline, so the variables and the pwd output share one line. The "oops"
        // written to stderr lands in the same text after it, and exit 3 shows up in the footer.
        QCOMPARE(runner.output(w.id),
            QStringLiteral("$ ") + command + QStringLiteral("\nxterm-ghostty|ghostty|truecolor|zsh|") + w.rootPath
                + QStringLiteral("\noops\n\n\n[exit 3]"));
        // The trimmed command is remembered and written at once.
        QCOMPARE(runner.history(w.id), QStringList {command});
        // The history is in the settings store right after the run, without a separate save step.
        QCOMPARE(CommandHistory::load(settings)->value(w.id), QStringList {command});
    }

    void blankInputAndOverlappingRunsAreIgnored()
    {
        MemorySettingsStore settings;
        FallbackCommandRunner runner(settings);
        const BL_Workspace w = workspaceAt(folder(QStringLiteral("blank")));
        runner.setInput(w.id, QStringLiteral("   "));
        // Input that is only whitespace starts nothing, is left in the box and is not remembered.
        runner.runIntegratedCommand(w);
        QVERIFY(!runner.isRunning(w.id));
        QCOMPARE(runner.input(w.id), QStringLiteral("   "));
        QVERIFY(runner.history(w.id).isEmpty());

        runner.setInput(w.id, QStringLiteral("sleep 0.3"));
        runner.runIntegratedCommand(w);
        runner.setInput(w.id, QStringLiteral("echo second"));
        // While the first run is busy, a second request is dropped whole. Its input stays
        // unconsumed and it adds no output or history.
        runner.runIntegratedCommand(w); // ignored while the first runs
        QCOMPARE(runner.input(w.id), QStringLiteral("echo second"));
        QVERIFY(waitForIdle(runner, w.id));
        // sleep prints nothing, so the footer comes right after the command line.
        QCOMPARE(runner.output(w.id), QStringLiteral("$ sleep 0.3\n\n\n[exit 0]"));
        QCOMPARE(runner.history(w.id), QStringList {"sleep 0.3"});
    }

    void catEndsAtOnceAndASplitCharacterArrivesWhole()
    {
        MemorySettingsStore settings;
        FallbackCommandRunner runner(settings);
        const BL_Workspace w = workspaceAt(folder(QStringLiteral("cat")));
        runner.setInput(w.id, QStringLiteral("cat"));
        QElapsedTimer timer;
        timer.start();
        runner.runIntegratedCommand(w);
        // cat reads until end of input, so finishing here shows the child is given an input that
        // ends at once instead of waiting for typing.
        QVERIFY(waitForIdle(runner, w.id, 10000));
        QCOMPARE(runner.output(w.id), QStringLiteral("$ cat\n\n\n[exit 0]"));

        // The two bytes of one UTF-8 character are written 0.3 s apart, so they can arrive in
        // separate reads. Decoding must carry the partial byte over to the next read.
        runner.setInput(w.id, QStringLiteral("printf '\\xc3'; sleep 0.3; printf '\\xa9\\n'"));
        runner.runIntegratedCommand(w);
        QVERIFY(waitForIdle(runner, w.id));
        QVERIFY2(
            runner.output(w.id).contains(QStringLiteral("\n\u00e9\n\n\n[exit 0]")), qPrintable(runner.output(w.id)));
        // U+FFFD would appear if each read were decoded on its own.
        QVERIFY(!runner.output(w.id).contains(QChar(0xfffd)));
    }

    void outputOfWhatTheCommandStartedIsReadToTheEnd()
    {
        MemorySettingsStore settings;
        FallbackCommandRunner runner(settings);
        const BL_Workspace w = workspaceAt(folder(QStringLiteral("late")));
        // The shell exits before the background subshell prints "late". The run only counts as
        // finished once that later output has also been read.
        runner.setInput(w.id, QStringLiteral("(sleep 0.5; echo late) & echo early"));
        runner.runIntegratedCommand(w);
        QVERIFY(waitForIdle(runner, w.id));
        QVERIFY2(runner.output(w.id).endsWith(QStringLiteral("\nearly\nlate\n\n\n[exit 0]")),
            qPrintable(runner.output(w.id)));
    }

    void aKilledChildShowsTheSignalNumber()
    {
        MemorySettingsStore settings;
        FallbackCommandRunner runner(settings);
        const BL_Workspace w = workspaceAt(folder(QStringLiteral("kill")));
        // The echoed command line shows "6 * 7", while only the shell's own output shows 42.
        // Waiting for "\n42\n" therefore proves the shell is running, not just that the command
        // was echoed.
        runner.setInput(w.id, QStringLiteral("echo $((6 * 7)); sleep 30"));
        runner.runIntegratedCommand(w);
        QVERIFY(TestSupport::waitUntil([&] { return runner.output(w.id).contains(QStringLiteral("\n42\n")); }));
        const qint64 pid = runner.runningProcessID(w.id);
        QVERIFY(pid > 0);
        ::kill(-static_cast<pid_t>(pid), SIGKILL); // the shell and what it started
        QVERIFY(waitForIdle(runner, w.id));
        // A child ended by SIGKILL is reported by its signal number, 9, in place of an exit
        // status.
        QVERIFY2(runner.output(w.id).endsWith(QStringLiteral("\n42\n\n\n[exit 9]")), qPrintable(runner.output(w.id)));
    }

    void stoppingLeavesNothingRunning()
    {
        MemorySettingsStore settings;
        auto runner = std::make_unique<FallbackCommandRunner>(settings);
        const BL_Workspace w = workspaceAt(folder(QStringLiteral("stop")));
        // A background child and one that ignores the polite signal.
        runner->setInput(w.id, QStringLiteral("sleep 60 & trap '' TERM; echo $((6 * 7)); sleep 60"));
        runner->runIntegratedCommand(w);
        QVERIFY(TestSupport::waitUntil([&] { return runner->output(w.id).contains(QStringLiteral("\n42\n")); }));
        const qint64 group = runner->runningProcessID(w.id);
        QVERIFY(group > 0);
        QVERIFY(!groupIsGone(group));
        // Destroying the runner is what has to end the group here; there is no stop() call first.
        runner.reset(); // what closing the window does
        // Closing does not wait for the group: the part that ignores the
        // polite signal is still there, and is killed in the background.
        QVERIFY(!groupIsGone(group));
        // The group must be gone within 8 s of the runner's destruction.
        QVERIFY(TestSupport::waitUntil([&] { return groupIsGone(group); }, 8000));
    }

    void theStopButtonEndsTheWholeGroupAndTheRunFinishes()
    {
        MemorySettingsStore settings;
        FallbackCommandRunner runner(settings);
        const BL_Workspace w = workspaceAt(folder(QStringLiteral("stop button")));
        runner.setInput(w.id, QStringLiteral("sleep 60 & trap '' TERM; echo $((6 * 7)); sleep 60"));
        runner.runIntegratedCommand(w);
        QVERIFY(TestSupport::waitUntil([&] { return runner.output(w.id).contains(QStringLiteral("\n42\n")); }));
        const qint64 group = runner.runningProcessID(w.id);
        // This uses the same group as the previous test, but stop() is called directly and the
        // runner stays alive.
        runner.stop(w.id);
        QVERIFY(waitForIdle(runner, w.id, 10000));
        QVERIFY(TestSupport::waitUntil([&] { return groupIsGone(group); }, 15000));
        // The exit value after a stop is not fixed by the test, so only the start of the footer is
        // checked.
        QVERIFY2(runner.output(w.id).contains(QStringLiteral("\n42\n\n\n[exit ")), qPrintable(runner.output(w.id)));
        // The command line takes the next command.
        runner.setInput(w.id, QStringLiteral("echo again"));
        runner.runIntegratedCommand(w);
        QVERIFY(waitForIdle(runner, w.id));
        QVERIFY(runner.output(w.id).endsWith(QStringLiteral("again\n\n\n[exit 0]")));
    }

    void endlessOutputIsCappedBehindAMarker()
    {
        MemorySettingsStore settings;
        FallbackCommandRunner runner(settings);
        const BL_Workspace w = workspaceAt(folder(QStringLiteral("cap")));
        // seq 1 400000 prints about 2.7 million characters, far over outputLimit.
        runner.setInput(w.id, QStringLiteral("seq 1 400000"));
        runner.runIntegratedCommand(w);
        QVERIFY(waitForIdle(runner, w.id, 60000));
        const QString output = runner.output(w.id);
        // The 64 extra characters leave room for the command line, the marker and the footer
        // around the capped text.
        QVERIFY(output.size() <= FallbackCommandRunner::outputLimit + 64);
        // The marker sits right after the command line, which shows that the oldest output is
        // dropped and the newest kept.
        QVERIFY(output.startsWith(QStringLiteral("$ seq 1 400000\n") + FallbackCommandRunner::droppedOutputMarker()));
        QVERIFY(output.endsWith(QStringLiteral("\n399999\n400000\n\n\n[exit 0]")));
        // Cut at a line start: the first kept line is a whole number.
        const QString firstKept = output.section(u'\n', 2, 2);
        // The kept line is a number above 1, and the next number follows it as a whole line. This
        // shows the cut fell at a line start and not inside a number.
        QVERIFY2(firstKept.toInt() > 1 && output.contains(u'\n' + QString::number(firstKept.toInt() + 1) + u'\n'),
            qPrintable(firstKept));
    }

    void aFailedLaunchIsReportedInThePane()
    {
        MemorySettingsStore settings;
        FallbackCommandRunner runner(settings);
        // program is a public member naming the executable the runner launches. A path that does
        // not exist makes the start fail.
        runner.program = QStringLiteral("/nonexistent/env");
        const BL_Workspace w = workspaceAt(folder(QStringLiteral("fail")));
        runner.setInput(w.id, QStringLiteral("ls"));
        runner.runIntegratedCommand(w);
        QVERIFY(waitForIdle(runner, w.id));
        // A start that fails still ends the run, writes "Error: " and its text into the pane, and
        // records the command in the history.
        QVERIFY2(runner.output(w.id).startsWith(QStringLiteral("$ ls\n\nError: ")), qPrintable(runner.output(w.id)));
        QCOMPARE(runner.history(w.id), QStringList {"ls"});
    }
};

// Builds a QCoreApplication-based main. The event loop it runs lets process output and finish
// notifications reach the runner during the waits.
QTEST_GUILESS_MAIN(FallbackCommandRunnerTest)
#include "tst_fallbackcommandrunner.moc"
