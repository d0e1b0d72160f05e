/*
 * Tests how BrimlockRuntime searches for the tool's executable, probes a login shell, builds
 * command prefixes and shell arguments, looks names up on PATH, and picks the app data folder and
 * copies legacy data into it. SearchSandbox builds a BrimlockHost whose home, program folders,
 * PATH and current folder lie under a temporary home. Data rows name paths with placeholders that
 * expand() turns into sandbox paths before comparison. Several tests start real processes: a zsh
 * login shell reading a written .zprofile, and BrimlockStandIn, an executable that records each
 * invocation so tests can check what it received. initTestCase skips every test when the tool sits
 * in a system folder the sandbox cannot hide.
 */
#include "BrimlockStandIn.h"
#include "TestSupport.h"
#include "core/agents/BrimlockRuntime.h"
#include "core/agents/BrimlockSessionTerminator.h"
#include "core/common/Text.h"
#include "core/platform/AppPaths.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace std::chrono_literals;

namespace {

// Marks a missing value in QString data columns, which cannot hold an optional; optionalText maps
// std::nullopt to it, so optional results compare against the same marker.
const QString kUnset = QStringLiteral("<unset>");

// A sandbox for the executable search: the home, the program's own folders,
// one PATH folder and a current folder, all inside a temporary home.
struct SearchSandbox
{
    // Declared before host because makeHost reads root() and members are built in declaration
    // order.
    TestSupport::TemporaryHome home;
    BrimlockHost host = makeHost();

    // Starts from the running program's host and moves the program, resource and current folders
    // into the sandbox. Only the current folder is created now; the others appear when a test
    // writes a file there. The three BRIMLOCK_ variables are removed so the test runner's own
    // settings cannot steer the search. PATH puts the sandbox's pathbin ahead of /usr/bin and
    // /bin, which the login shell still needs.
    BrimlockHost makeHost() const
    {
        BrimlockHost result = BrimlockHost::current();
        result.executableDirectory = root() + QStringLiteral("/app/bin");
        result.resourcesDirectory = root() + QStringLiteral("/app/share");
        result.currentDirectory = root() + QStringLiteral("/cwd");
        QDir().mkpath(result.currentDirectory);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"BRIMLOCK_BIN", "BRIMLOCK_CONFIG_PATH", "BRIMLOCK_STATE_DIR"})
            environment.remove(QLatin1String(name));
        environment.insert(QStringLiteral("PATH"), root() + QStringLiteral("/pathbin:/usr/bin:/bin"));
        result.environment = environment;
        return result;
    }

    QString root() const { return home.path(); }

    // Fills in the placeholders: "{path}/brimlock" becomes root() followed by "/pathbin/brimlock".
    // {home} comes from the temporary home's home folder, while the other placeholders hang off
    // root().
    QString expand(QString text) const
    {
        text.replace(QStringLiteral("{home}"), home.home());
        text.replace(QStringLiteral("{app}"), root() + QStringLiteral("/app/bin"));
        text.replace(QStringLiteral("{res}"), root() + QStringLiteral("/app/share"));
        text.replace(QStringLiteral("{path}"), root() + QStringLiteral("/pathbin"));
        text.replace(QStringLiteral("{cwd}"), root() + QStringLiteral("/cwd"));
        text.replace(QStringLiteral("{root}"), root());
        return text;
    }
    QStringList expand(const QStringList &texts) const
    {
        QStringList result;
        for (const QString &text : texts)
            result.append(expand(text));
        return result;
    }

    // The executable flag decides whether a file counts as a candidate, and rows list plain files
    // the search must pass over. Permissions are owner-only either way.
    void writeFile(const QString &path, const QByteArray &content, bool executable) const
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        QFile::setPermissions(path,
            executable ? QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                       : QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    // An empty text writes no file; otherwise the expanded text goes to ~/.zprofile, which a zsh
    // login shell reads at start-up.
    void setZprofile(const QString &content) const
    {
        if (!content.isEmpty())
            writeFile(home.home() + QStringLiteral("/.zprofile"), expand(content).toUtf8(), false);
    }
};

// The fixed candidates, in the order the search checks them and written with placeholders; rows
// use fixed.mid(0, n) to say the search stopped at the nth one.
QStringList fixedCandidates()
{
    return {QStringLiteral("{app}/brimlock"), QStringLiteral("{res}/brimlock"),
        QStringLiteral("{home}/.brimlock/bin/brimlock"), QStringLiteral("{home}/.npm-global/bin/brimlock"),
        QStringLiteral("{home}/.local/bin/brimlock"), QStringLiteral("/opt/homebrew/bin/brimlock"),
        QStringLiteral("/usr/local/bin/brimlock")};
}

QString optionalText(const std::optional<QString> &value)
{
    return value ? *value : kUnset;
}

// Unlike writeFile, this does not check that the file opened and leaves permissions at their
// defaults.
void writeText(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(content);
}

QByteArray readText(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

} // namespace

class BrimlockRuntimeTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // These are the last two fixed candidates and lie outside the sandbox, so a real install
        // there would be found and would upset the expected results.
        for (const char *path : {"/usr/local/bin/brimlock", "/opt/homebrew/bin/brimlock"}) {
            if (QFileInfo::exists(QLatin1String(path)))
                QSKIP("a Brimlock tool is installed on this machine");
        }
    }

    void executableSearch_data()
    {
        // brimlockBin holds kUnset for an unset variable. checked is the expected checkedPaths
        // list in order, and resolved is empty when nothing resolves. loginBin and loginCommandV
        // hold what the login shell reported, or kUnset.
        QTest::addColumn<QStringList>("executables");
        QTest::addColumn<QStringList>("plainFiles");
        QTest::addColumn<QString>("brimlockBin");
        QTest::addColumn<QString>("zprofile");
        QTest::addColumn<QStringList>("checked");
        QTest::addColumn<QString>("resolved");
        QTest::addColumn<QString>("loginBin");
        QTest::addColumn<QString>("loginCommandV");

        const QStringList fixed = fixedCandidates();
        const QString none = kUnset;
        // checkedPaths records the trimmed value as given, before any expansion, and the search
        // stops at the first hit.
        QTest::newRow("BRIMLOCK_BIN absolute, trimmed")
            << QStringList {"{root}/tools/brimlock"} << QStringList {} << " {root}/tools/brimlock \n"
            << "" << QStringList {"BRIMLOCK_BIN(process): {root}/tools/brimlock"} << "{root}/tools/brimlock" << none
            << none;
        // A bare name is looked up in the tool's bin folder first, then on PATH; the executable in
        // the current folder is never chosen.
        QTest::newRow("BRIMLOCK_BIN name: tool bin before PATH, never the current folder")
            << QStringList {"{home}/.brimlock/bin/brimlock", "{path}/brimlock", "{cwd}/brimlock"} << QStringList {}
            << "brimlock"
            << "" << QStringList {"BRIMLOCK_BIN(process): brimlock"} << "{home}/.brimlock/bin/brimlock" << none << none;
        QTest::newRow("BRIMLOCK_BIN name found on PATH")
            << QStringList {"{path}/brimlock", "{cwd}/brimlock"} << QStringList {} << "brimlock"
            << "" << QStringList {"BRIMLOCK_BIN(process): brimlock"} << "{path}/brimlock" << none << none;
        // With the name only in the current folder, every fixed candidate is checked. The login
        // shell reports the same bare name, which does not resolve either, so nothing is found.
        QTest::newRow("BRIMLOCK_BIN name only in the current folder")
            << QStringList {"{cwd}/brimlock"} << QStringList {} << "brimlock"
            << ""
            << QStringList {"BRIMLOCK_BIN(process): brimlock"} + fixed
                + QStringList {"BRIMLOCK_BIN(login shell): brimlock"}
            << ""
            << "brimlock" << none;
        QTest::newRow("BRIMLOCK_BIN with ~ is expanded")
            << QStringList {"{home}/tools/brimlock"} << QStringList {} << "~/tools/brimlock"
            << "" << QStringList {"BRIMLOCK_BIN(process): ~/tools/brimlock"} << "{home}/tools/brimlock" << none << none;
        // A relative path is taken from the sandbox's current folder and cleaned up:
        // "./../tools/./brimlock" starting from {cwd} lands at {root}/tools/brimlock.
        QTest::newRow("BRIMLOCK_BIN relative path is standardized")
            << QStringList {"{root}/tools/brimlock"} << QStringList {} << "./../tools/./brimlock"
            << "" << QStringList {"BRIMLOCK_BIN(process): ./../tools/./brimlock"} << "{root}/tools/brimlock" << none
            << none;
        // A BRIMLOCK_BIN that is not executable is still recorded, and the search continues with
        // the fixed candidates.
        QTest::newRow("BRIMLOCK_BIN not executable: on to the program's folder")
            << QStringList {"{app}/brimlock"} << QStringList {"{root}/tools/brimlock"} << "{root}/tools/brimlock"
            << "" << QStringList {"BRIMLOCK_BIN(process): {root}/tools/brimlock", "{app}/brimlock"} << "{app}/brimlock"
            << none << none;
        // A value made only of blanks counts as unset: it adds no entry, and the search stops at
        // the second fixed candidate.
        QTest::newRow("BRIMLOCK_BIN blanks: no entry") << QStringList {"{res}/brimlock"} << QStringList {} << "   "
                                                       << "" << fixed.mid(0, 2) << "{res}/brimlock" << none << none;
        QTest::newRow("tool home") << QStringList {"{home}/.brimlock/bin/brimlock"} << QStringList {} << kUnset << ""
                                   << fixed.mid(0, 3) << "{home}/.brimlock/bin/brimlock" << none << none;
        QTest::newRow("npm global") << QStringList {"{home}/.npm-global/bin/brimlock"} << QStringList {} << kUnset << ""
                                    << fixed.mid(0, 4) << "{home}/.npm-global/bin/brimlock" << none << none;
        // The plain file at the fourth fixed candidate is listed in checkedPaths but skipped.
        QTest::newRow("local bin, a plain file before it is passed over")
            << QStringList {"{home}/.local/bin/brimlock"} << QStringList {"{home}/.npm-global/bin/brimlock"} << kUnset
            << "" << fixed.mid(0, 5) << "{home}/.local/bin/brimlock" << none << none;
        // PATH is searched only after all fixed candidates, and a hit there means no login shell
        // entries are added.
        QTest::newRow("PATH, no login shell")
            << QStringList {"{path}/brimlock"} << QStringList {} << kUnset << ""
            << fixed + QStringList {"PATH(process): {path}/brimlock"} << "{path}/brimlock" << none << none;
        // With no tool anywhere, the login shell reports nothing and adds no entries, so only the
        // fixed candidates are listed.
        QTest::newRow("nothing anywhere")
            << QStringList {} << QStringList {} << kUnset << "" << fixed << "" << none << none;
        // The shell expands ~ in the exported value, so the login shell reports the full path, and
        // that path resolves.
        QTest::newRow("login shell BRIMLOCK_BIN")
            << QStringList {"{home}/shell/brimlock"} << QStringList {} << kUnset
            << "export BRIMLOCK_BIN=~/shell/brimlock\n"
            << fixed + QStringList {"BRIMLOCK_BIN(login shell): {home}/shell/brimlock"} << "{home}/shell/brimlock"
            << "{home}/shell/brimlock" << none;
        // With no BRIMLOCK_BIN in the login shell, the search falls back to the shell's command -v
        // answer, which finds the tool on the extended PATH.
        QTest::newRow("login shell PATH")
            << QStringList {"{home}/shellbin/brimlock"} << QStringList {} << kUnset
            << "export PATH=$HOME/shellbin:$PATH\n"
            << fixed + QStringList {"command -v brimlock (login shell): {home}/shellbin/brimlock"}
            << "{home}/shellbin/brimlock" << none << "{home}/shellbin/brimlock";
        // Text printed by the start-up file comes before the probe's own output. The expected
        // values show it is not taken as the login shell's BRIMLOCK_BIN; once trimmed it becomes
        // the command -v answer, which resolves because that file exists.
        QTest::newRow("login shell start-up line before the BRIMLOCK_BIN line")
            << QStringList {"{home}/odd/brimlock"} << QStringList {} << kUnset << "echo '  {home}/odd/brimlock  '\n"
            << fixed + QStringList {"command -v brimlock (login shell): {home}/odd/brimlock"} << "{home}/odd/brimlock"
            << none << "{home}/odd/brimlock";
        // A login shell BRIMLOCK_BIN that names no file is recorded in checkedPaths, and the
        // search goes on to the command -v answer from the same shell.
        QTest::newRow("login shell BRIMLOCK_BIN missing, command -v found")
            << QStringList {"{home}/shellbin/brimlock"} << QStringList {} << kUnset
            << "export BRIMLOCK_BIN=/nowhere/brimlock PATH=$HOME/shellbin:$PATH\n"
            << fixed
                + QStringList {"BRIMLOCK_BIN(login shell): /nowhere/brimlock",
                    "command -v brimlock (login shell): {home}/shellbin/brimlock"}
            << "{home}/shellbin/brimlock"
            << "/nowhere/brimlock"
            << "{home}/shellbin/brimlock";
    }
    void executableSearch()
    {
        QFETCH(QStringList, executables);
        QFETCH(QStringList, plainFiles);
        QFETCH(QString, brimlockBin);
        QFETCH(QString, zprofile);
        QFETCH(QStringList, checked);
        QFETCH(QString, resolved);
        QFETCH(QString, loginBin);
        QFETCH(QString, loginCommandV);

        SearchSandbox sandbox;
        // Files are written before BRIMLOCK_BIN and the start-up file are set, so each row's
        // candidates exist when the search runs.
        for (const QString &path : executables)
            sandbox.writeFile(sandbox.expand(path), "#!/bin/sh\n", true);
        for (const QString &path : plainFiles)
            sandbox.writeFile(sandbox.expand(path), "#!/bin/sh\n", false);
        // The value is expanded but not trimmed, so the runtime's own trimming is what gets
        // tested; processBRIMLOCK_BIN is compared against the trimmed form below.
        if (brimlockBin != kUnset)
            sandbox.host.environment.insert(QStringLiteral("BRIMLOCK_BIN"), sandbox.expand(brimlockBin));
        sandbox.setZprofile(zprofile);

        const BrimlockBinaryResolutionDiagnostics result
            = BrimlockRuntime::brimlockBinaryResolutionDiagnostics(sandbox.host);
        QCOMPARE(result.checkedPaths, sandbox.expand(checked));
        QCOMPARE(result.resolvedPath.value_or(QString()), sandbox.expand(resolved));
        QCOMPARE(optionalText(result.loginShellBRIMLOCK_BIN), sandbox.expand(loginBin));
        QCOMPARE(optionalText(result.loginShellCommandV), sandbox.expand(loginCommandV));
        // The diagnostics report the process PATH exactly as the host holds it.
        QCOMPARE(result.processPATH, sandbox.host.environment.value(QStringLiteral("PATH")));
        if (brimlockBin == kUnset)
            QVERIFY(!result.processBRIMLOCK_BIN);
        else
            QCOMPARE(optionalText(result.processBRIMLOCK_BIN), Text::trimmed(sandbox.expand(brimlockBin)));
        // A prefix can be built exactly when the search resolved an executable.
        QCOMPARE(BrimlockRuntime::invocationPrefix(sandbox.host).has_value(), !resolved.isEmpty());
    }

    // The login shell reads the null device, its errors go nowhere and it has
    // a time limit, so no start-up file can hold the search.
    void loginShellProbeCannotHang_data()
    {
        // Each row writes a start-up file that would block or break the probe, and loginBin is the
        // value expected back. The read returns at once, so the export after it still runs, and
        // the 400000 bytes on standard error do not stall the shell. The 60-second sleep outlasts
        // the limit and the non-UTF-8 output yields nothing, so those two rows report no value.
        QTest::addColumn<QString>("zprofile");
        QTest::addColumn<QString>("loginBin");
        QTest::newRow("waits for input") << "read -r line\nexport BRIMLOCK_BIN=/x/brimlock\n"
                                         << "/x/brimlock";
        QTest::newRow("floods standard error")
            << "head -c 400000 /dev/zero | tr '\\0' e >&2\nexport BRIMLOCK_BIN=/x/brimlock\n"
            << "/x/brimlock";
        QTest::newRow("never ends") << "export BRIMLOCK_BIN=/x/brimlock\nsleep 60\n" << kUnset;
        QTest::newRow("output not UTF-8") << "export BRIMLOCK_BIN=/x/brimlock\nprintf '\\377\\n'\n" << kUnset;
    }
    void loginShellProbeCannotHang()
    {
        QFETCH(QString, zprofile);
        QFETCH(QString, loginBin);
        SearchSandbox sandbox;
        // A short limit keeps the "never ends" row at about 1.5 seconds instead of the full sleep.
        sandbox.host.loginShellTimeout = 1500ms;
        sandbox.setZprofile(zprofile);
        QElapsedTimer clock;
        clock.start();
        const BrimlockBinaryResolutionDiagnostics result
            = BrimlockRuntime::brimlockBinaryResolutionDiagnostics(sandbox.host);
        // Ended at the time limit, not by the shell's own end a minute later.
        QVERIFY2(clock.elapsed() < 30000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(optionalText(result.loginShellBRIMLOCK_BIN), loginBin);
        // /x/brimlock does not exist, so even a reported value never resolves.
        QVERIFY(!result.resolvedPath);
    }

    void invocationPrefix_data()
    {
        // Paths here may also use {data}, the app data folder, which the test's own lambda
        // expands. toolHomeCopied says whether the tool home's workspace ends up in the default
        // state folder.
        QTest::addColumn<QString>("configPath");
        QTest::addColumn<QString>("stateDir");
        QTest::addColumn<QString>("expectedConfig");
        QTest::addColumn<QString>("expectedState");
        QTest::addColumn<bool>("toolHomeCopied");
        QTest::newRow("neither") << kUnset << kUnset << kUnset << kUnset << false;
        QTest::newRow("blanks count as unset") << "  "
                                               << "\t" << kUnset << kUnset << false;
        // With only a config path, the state folder defaults to "state" inside the app data
        // folder, and the tool home is copied into it, as the SOUL.md check shows.
        QTest::newRow("config only: default state, tool home copied in")
            << " {root}/conf/brimlock.json " << kUnset << "{root}/conf/brimlock.json"
            << "{data}/state" << true;
        // With only a state folder, the config defaults to brimlock.json inside it; the ".." in
        // the given path is resolved away, and nothing is copied.
        QTest::newRow("state only: config inside it, no migration") << kUnset << "{root}/st/../state-dir"
                                                                    << "{root}/state-dir/brimlock.json"
                                                                    << "{root}/state-dir" << false;
        QTest::newRow("both") << "{root}/c.json"
                              << "{root}/s"
                              << "{root}/c.json"
                              << "{root}/s" << false;
    }
    void invocationPrefix()
    {
        QFETCH(QString, configPath);
        QFETCH(QString, stateDir);
        QFETCH(QString, expectedConfig);
        QFETCH(QString, expectedState);
        QFETCH(bool, toolHomeCopied);

        SearchSandbox sandbox;
        // BrimlockStandIn records each invocation of the executable it installs, for the checks
        // after the run.
        BrimlockStandIn standIn;
        // A path that needs the quoting rule.
        const QString executable
            = BrimlockStandIn::installAt(sandbox.root() + QStringLiteral("/team's tools/brimlock"));
        // A marker file in the tool home's workspace; finding it under the state folder afterwards
        // shows that the tool home was copied.
        writeText(sandbox.home.home() + QStringLiteral("/.brimlock/workspace/SOUL.md"), "main agent");
        const QString data = sandbox.home.dataHome() + QStringLiteral("/com.tessaron.app");
        auto expand = [&](QString text) { return sandbox.expand(text.replace(QStringLiteral("{data}"), data)); };
        sandbox.host.environment.insert(QStringLiteral("BRIMLOCK_BIN"), executable);
        if (configPath != kUnset)
            sandbox.host.environment.insert(QStringLiteral("BRIMLOCK_CONFIG_PATH"), expand(configPath));
        if (stateDir != kUnset)
            sandbox.host.environment.insert(QStringLiteral("BRIMLOCK_STATE_DIR"), expand(stateDir));

        const std::optional<QString> prefix = BrimlockRuntime::invocationPrefix(sandbox.host);
        QVERIFY(prefix);
        // Each single quote is written as '"'"' inside single quotes, so "team's tools" appears as
        // 'team'"'"'s tools' in the prefix.
        const QString quotedExecutable = sandbox.root() + QStringLiteral("/team'\"'\"'s tools/brimlock");
        // Without a config path the prefix is just the quoted executable; with one, both variables
        // are set in front of it, each quoted the same way.
        if (expectedConfig == kUnset) {
            QCOMPARE(*prefix, u'\'' + quotedExecutable + u'\'');
        } else {
            QCOMPARE(*prefix,
                QStringLiteral("BRIMLOCK_CONFIG_PATH='%1' BRIMLOCK_STATE_DIR='%2' '%3'")
                    .arg(expand(expectedConfig), expand(expectedState), quotedExecutable));
            QCOMPARE(BrimlockRuntime::configFileURL(sandbox.host), expand(expectedConfig));
        }
        QCOMPARE(QFileInfo::exists(data + QStringLiteral("/state/workspace/SOUL.md")), toolHomeCopied);
        // When nothing is copied, the state folder is not even created.
        if (!toolHomeCopied)
            QVERIFY(!QFileInfo::exists(data + QStringLiteral("/state")));

        // The prefix starts a real command line: the tool sees the locations.
        const BrimlockCommandExecutionResult run
            = ProcessBrimlockCommandRunner().runBlocking(*prefix + QStringLiteral(" doctor"));
        // The recorded call holds the resolved executable, the single argument and the environment
        // the tool saw.
        QCOMPARE(run.exitCode, 0);
        const QList<QJsonObject> calls = standIn.invocations();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].value(QStringLiteral("executable")).toString(), executable);
        QCOMPARE(BrimlockStandIn::argv(calls[0]), QStringList {QStringLiteral("doctor")});
        const QString seenConfig = BrimlockStandIn::env(calls[0], QStringLiteral("BRIMLOCK_CONFIG_PATH"));
        const QString seenState = BrimlockStandIn::env(calls[0], QStringLiteral("BRIMLOCK_STATE_DIR"));
        // Without a config path, the prefix sets neither variable.
        if (expectedConfig == kUnset) {
            QVERIFY(seenConfig.isNull());
            QVERIFY(seenState.isNull());
        } else {
            QCOMPARE(seenConfig, expand(expectedConfig));
            QCOMPARE(seenState, expand(expectedState));
        }
    }

    void invocationPrefixAbsentWithoutExecutable()
    {
        // Location variables alone are not enough: with no executable found, no prefix is built.
        SearchSandbox sandbox;
        sandbox.host.environment.insert(QStringLiteral("BRIMLOCK_CONFIG_PATH"), QStringLiteral("/tmp/c.json"));
        QVERIFY(!BrimlockRuntime::invocationPrefix(sandbox.host));
    }

    void shellInvocationArguments()
    {
        // A default host with only the home set; the apostrophe in the home path exercises the
        // quoting of the tool's bin folder.
        BrimlockHost host;
        host.homeDirectory = QStringLiteral("/home/o'neil");
        // The script puts the tool's bin folder at the front of PATH and then runs the command
        // unchanged in a zsh login shell. With the terminal flag set, three terminal variable
        // assignments come first, for /usr/bin/env to apply.
        const QString script = QStringLiteral("export PATH='/home/o'\"'\"'neil/.brimlock/bin':$PATH && brimlock 'x y'");
        QCOMPARE(BrimlockRuntime::shellInvocationArguments(QStringLiteral("brimlock 'x y'"), false, host),
            (QStringList {"zsh", "-lc", script}));
        QCOMPARE(BrimlockRuntime::shellInvocationArguments(QStringLiteral("brimlock 'x y'"), true, host),
            (QStringList {"TERM=xterm-ghostty", "TERM_PROGRAM=ghostty", "COLORTERM=truecolor", "zsh", "-lc", script}));
    }

    // Through "/usr/bin/env" and a zsh login shell: the bare tool name is found
    // in the tool's bin folder although PATH does not hold it.
    void shellInvocationRunsInALoginShell_data()
    {
        QTest::addColumn<bool>("preferGhostty");
        QTest::newRow("terminal variables") << true;
        QTest::newRow("inherited terminal") << false;
    }
    void shellInvocationRunsInALoginShell()
    {
        QFETCH(bool, preferGhostty);
        TestSupport::TemporaryHome home;
        BrimlockStandIn standIn;
        const QString installed = BrimlockStandIn::installInToolHome();
        // TERM_PROGRAM is set to a known value so the recorded call shows whether the tool
        // inherited it or got the override; the old value is put back once the shell has finished.
        const QByteArray savedTerm = qgetenv("TERM_PROGRAM");
        qputenv("TERM_PROGRAM", "tessaron-test");
        QProcess process;
        process.setProgram(QStringLiteral("/usr/bin/env"));
        process.setArguments(
            BrimlockRuntime::shellInvocationArguments(QStringLiteral("cd / && brimlock doctor"), preferGhostty));
        process.start();
        QVERIFY(process.waitForFinished(30000));
        qputenv("TERM_PROGRAM", savedTerm);
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(process.readAllStandardOutput(), QByteArray("Brimlock doctor: all checks passed.\n"));

        const QList<QJsonObject> calls = standIn.invocations();
        QCOMPARE(calls.size(), 1);
        QCOMPARE(calls[0].value(QStringLiteral("executable")).toString(), installed);
        QCOMPARE(calls[0].value(QStringLiteral("cwd")).toString(), QStringLiteral("/"));
        // The tool's bin folder leads PATH, and the tool ran in "/" because of the cd in the
        // command.
        QVERIFY(BrimlockStandIn::env(calls[0], QStringLiteral("PATH")).startsWith(home.home() + "/.brimlock/bin:"));
        QCOMPARE(BrimlockStandIn::env(calls[0], QStringLiteral("TERM_PROGRAM")),
            preferGhostty ? QStringLiteral("ghostty") : QStringLiteral("tessaron-test"));
        if (preferGhostty) {
            QCOMPARE(BrimlockStandIn::env(calls[0], QStringLiteral("TERM")), QStringLiteral("xterm-ghostty"));
            QCOMPARE(BrimlockStandIn::env(calls[0], QStringLiteral("COLORTERM")), QStringLiteral("truecolor"));
        }
    }

    void pathLookup()
    {
        SearchSandbox sandbox;
        // The PATH below holds two empty entries, a folder with only a plain file, then two
        // folders with executables. The first executable found wins, and the entries before it
        // yield nothing.
        sandbox.writeFile(sandbox.expand("{path}/codexbar"), "#!/bin/sh\n", true);
        sandbox.writeFile(sandbox.expand("{root}/later/codexbar"), "#!/bin/sh\n", true);
        sandbox.writeFile(sandbox.expand("{root}/plain/codexbar"), "data", false);
        sandbox.host.environment.insert(QStringLiteral("PATH"), sandbox.expand("::{root}/plain:{path}:{root}/later"));
        QCOMPARE(BrimlockRuntime::resolveExecutableOnPATH(QStringLiteral("codexbar"), sandbox.host),
            std::optional<QString>(sandbox.expand("{path}/codexbar")));
        // An unknown name gives no result rather than an empty path.
        QVERIFY(!BrimlockRuntime::resolveExecutableOnPATH(QStringLiteral("no-such-tool"), sandbox.host));
        // The tool's own bin folder comes first.
        sandbox.writeFile(sandbox.expand("{home}/.brimlock/bin/codexbar"), "#!/bin/sh\n", true);
        QCOMPARE(BrimlockRuntime::resolveExecutableOnPATH(QStringLiteral("codexbar"), sandbox.host),
            std::optional<QString>(sandbox.expand("{home}/.brimlock/bin/codexbar")));
    }

    void programFoldersComeFromTheRunningProgram()
    {
        const BrimlockHost host = BrimlockHost::current();
        // The program folder is the running binary's own folder, and the resources folder is the
        // share folder beside it, with ".." cleaned out.
        QCOMPARE(host.executableDirectory.value_or(QString()), QCoreApplication::applicationDirPath());
        QCOMPARE(host.resourcesDirectory.value_or(QString()),
            QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../share/tessaron")));
        QCOMPARE(host.homeDirectory, QDir::homePath());
    }

    void dataDirectoryLocation()
    {
        TestSupport::TemporaryHome home;
        // With a temporary home, the default data folder is the bundle folder under the data home,
        // the same one AppPaths reports.
        QCOMPARE(BrimlockRuntime::defaultAppSupportDirectory(), home.dataHome() + QStringLiteral("/com.tessaron.app"));
        QCOMPARE(BrimlockRuntime::defaultAppSupportDirectory(), AppPaths::dataDirectory());

        BrimlockHost host = BrimlockHost::current();
        // Without a bundle identifier, the fallback folder name is used; with the
        // application-support folder also cleared, the base becomes ~/.local/share under the home.
        host.bundleIdentifier.reset();
        QCOMPARE(BrimlockRuntime::defaultAppSupportDirectory(host),
            home.dataHome() + u'/' + QLatin1String(BrimlockRuntime::kFallbackDataFolderName));
        host.applicationSupportDirectory.clear();
        QCOMPARE(BrimlockRuntime::defaultAppSupportDirectory(host),
            home.home() + QStringLiteral("/.local/share/") + QLatin1String(BrimlockRuntime::kFallbackDataFolderName));

        // Nothing to migrate: the folder is named, not created.
        QCOMPARE(BrimlockRuntime::appSupportDirectory(), AppPaths::dataDirectory());
        // appSupportDirectory only names the folder and does not create it when there is nothing
        // to copy.
        QVERIFY(!QFileInfo::exists(AppPaths::dataDirectory()));
    }

    void legacyDataIsCopiedInWhereAbsent()
    {
        TestSupport::TemporaryHome home;
        BrimlockHost host = BrimlockHost::current();
        host.bundleIdentifier.reset(); // the data folder is not the first legacy folder here
        const QString data = home.dataHome();
        const QString destination = BrimlockRuntime::defaultAppSupportDirectory(host);

        // Sources in search order: the tool home's folder, the bundle folder, then two further
        // legacy folders. shared.txt appears in three of them, to show which copy wins.
        writeText(home.home() + QStringLiteral("/.brimlock/tessaron/shared.txt"), "tool home");
        writeText(home.home() + QStringLiteral("/.brimlock/tessaron/.hidden"), "hidden");
        writeText(data + QStringLiteral("/com.tessaron.app/shared.txt"), "bundle");
        writeText(data + QStringLiteral("/com.tessaron.app/tessaron.sqlite"), "tasks");
        writeText(data + QStringLiteral("/Quillstead/quillstead.sqlite"), "legacy tasks");
        writeText(data + QStringLiteral("/Quillstead/task-logs/p/t.jsonl"), "{}");
        writeText(data + QStringLiteral("/Ravelbox/existing/inner.txt"), "would merge");
        writeText(data + QStringLiteral("/Ravelbox/shared.txt"), "ravelbox");
        // An existing folder in the destination, to check that a source folder of the same name is
        // not merged into it.
        QDir().mkpath(destination + QStringLiteral("/existing"));
        // A relative link in a source folder; after copying, it must point at the copied database,
        // so the link is kept as a link with its relative target.
        QVERIFY(QFile::link(QStringLiteral("tessaron.sqlite"), data + QStringLiteral("/Ravelbox/link")));

        QCOMPARE(BrimlockRuntime::appSupportDirectory(host), destination);
        QCOMPARE(readText(destination + QStringLiteral("/shared.txt")), QByteArray("tool home")); // earlier source wins
        QCOMPARE(readText(destination + QStringLiteral("/.hidden")), QByteArray("hidden"));
        QCOMPARE(readText(destination + QStringLiteral("/tessaron.sqlite")), QByteArray("tasks"));
        QCOMPARE(readText(destination + QStringLiteral("/quillstead.sqlite")), QByteArray("legacy tasks"));
        QCOMPARE(readText(destination + QStringLiteral("/task-logs/p/t.jsonl")), QByteArray("{}"));
        QCOMPARE(QFileInfo(destination + QStringLiteral("/link")).symLinkTarget(), destination + "/tessaron.sqlite");
        // An existing folder is neither merged into nor replaced.
        QVERIFY(QDir(destination + QStringLiteral("/existing")).isEmpty());

        // Later requests copy only what has gone missing, never overwrite.
        writeText(destination + QStringLiteral("/tessaron.sqlite"), "newer");
        QFile::remove(destination + QStringLiteral("/quillstead.sqlite"));
        // On the second call, the changed database stays as it is and only the removed file is
        // copied again.
        BrimlockRuntime::appSupportDirectory(host);
        QCOMPARE(readText(destination + QStringLiteral("/tessaron.sqlite")), QByteArray("newer"));
        QCOMPARE(readText(destination + QStringLiteral("/quillstead.sqlite")), QByteArray("legacy tasks"));
    }

    void dataFolderThatIsTheFirstLegacyFolderGainsNothing()
    {
        TestSupport::TemporaryHome home;
        // With the default bundle identifier, the data folder is itself the first legacy folder.
        // Afterwards it holds exactly its own two entries, and task-logs stays empty.
        const QString data = BrimlockRuntime::defaultAppSupportDirectory();
        QCOMPARE(data, home.dataHome() + u'/' + QLatin1String(BrimlockRuntime::kLegacyBundleIdentifier));
        writeText(data + QStringLiteral("/tessaron.sqlite"), "tasks");
        QDir().mkpath(data + QStringLiteral("/task-logs"));
        BrimlockRuntime::appSupportDirectory();
        QCOMPARE(QDir(data).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            (QStringList {"task-logs", "tessaron.sqlite"}));
        QVERIFY(QDir(data + QStringLiteral("/task-logs")).isEmpty());
    }
};

// Runs the tests under a QCoreApplication; the processes they start need no GUI.
QTEST_GUILESS_MAIN(BrimlockRuntimeTest)
#include "tst_brimlockruntime.moc"
