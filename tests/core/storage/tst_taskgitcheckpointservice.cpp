/*
 * Exercises TaskGitCheckpointService against real git repositories built in a scratch folder. A
 * before capture records the working tree as a commit. An after capture records it again, diffs
 * the two commits into a patch file under the data folder and counts its lines, and the reader
 * hands that patch back. Helpers run git through ProcessRunner, collect the git commands a capture
 * starts from GIT_TRACE, and rebuild the tree a fresh index would give so that each captured tree
 * can be checked against it. initTestCase cuts git off from the machine's configuration and points
 * TMPDIR at a folder the tests inspect, and init gives every test function and data row its own
 * data folder. Most tests also check what must stay untouched: the user's index and refs, other
 * repositories, and files outside the task's own patch path.
 */
#include "TestSupport.h"
#include "core/board/ParsedGitDiff.h"
#include "core/common/ProcessRunner.h"
#include "core/common/UuidText.h"
#include "core/storage/TaskGitCheckpointService.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

namespace {

const QUuid kProjectID("{6f1c2a9e-3b7d-4c1e-9a52-0d8e7f6a5b4c}");
const QUuid kTaskID("{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}");
// The lower-case, brace-less text of kTaskID. The service uses this form in the patch file name
// and in its commit messages, so expectations are built from it rather than from QUuid's braced
// upper-case output.
const QString kTaskText = QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
// The options both diffs share, as git's trace shows them, before the two commits.
const QString kNeutralDiff
    = QStringLiteral("--no-color --no-ext-diff --no-textconv --src-prefix=a/ --dst-prefix=b/ --find-renames -l1000 "
                     "--diff-algorithm=myers --indent-heuristic -O/dev/null --submodule=short "
                     "--ignore-submodules=none %1 %2");

// Adds "-C <folder>" so each command acts on that folder whatever the process's current directory
// is. The result comes back whether or not git succeeded, leaving the check to the caller.
ProcessResult runGitHere(const QString &repository, const QStringList &arguments)
{
    ProcessRequest request;
    request.program = QStringLiteral("git");
    request.arguments = QStringList {QStringLiteral("-C"), repository} + arguments;
    return ProcessRunner::runBlocking(request);
}

// Git's output; a failing command ends the test run.
QByteArray git(const QString &repository, const QStringList &arguments)
{
    const ProcessResult result = runGitHere(repository, arguments);
    // qFatal aborts the whole test binary, not only the current test function, so a fixture step
    // that fails never lets later assertions run on a half-built repository.
    if (!result.succeeded())
        qFatal("git %s failed: %s", qPrintable(arguments.join(u' ')), result.standardError.constData());
    return result.standardOutput;
}

using TestSupport::writeFile;

// Used both on working files and on the service's outputs. The marker returned when the file
// cannot be opened keeps a missing file from comparing equal to an empty one, for example an
// absent patch against an empty git diff.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

// Every file below a folder with its content, to tell that nothing changed.
QMap<QString, QByteArray> snapshot(const QString &folder)
{
    QMap<QString, QByteArray> files;
    // QDir::Hidden is needed to list dot-named files, and Subdirectories walks the whole tree.
    // Snapshots of a .git folder therefore cover objects, refs, config and index.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(path, readFile(path));
    }
    return files;
}

// Resolves links in the scratch path. Roots the service reports are compared against this form.
// The result is empty for a path that does not exist.
QString canonical(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

QByteArray numberedLines(const QByteArray &word, int count, int changed = -1)
{
    QByteArray text;
    for (int i = 1; i <= count; ++i)
        text += word + (i == changed ? " CHANGED " : " line ") + QByteArray::number(i) + '\n';
    return text;
}

// Everything the viewer shows of a parsed patch: each file's name and
// subtitle, its counts and every hunk with its lines.
QString describe(const ParsedGitDiff &diff)
{
    // Each line's kind is printed as its integer value, so two patches compare equal only if every
    // line has the same kind and text. Hunks are identified by their start lines alone.
    QStringList out;
    for (const auto &file : diff.files) {
        out << QStringLiteral("%1 | %2 | +%3 -%4")
                   .arg(file.displayPath(), file.subtitle().value_or(QString()))
                   .arg(file.addedLines())
                   .arg(file.removedLines());
        for (const auto &hunk : file.hunks) {
            out << QStringLiteral(" @%1,%2").arg(hunk.oldStart).arg(hunk.newStart);
            for (const auto &line : hunk.lines)
                out << QStringLiteral("  %1%2").arg(int(line.kind)).arg(line.text);
        }
    }
    return out.join(u'\n');
}

} // namespace

// m_scratch holds every repository, home, trace log and data folder of the run and is removed when
// the object is destroyed.
class TaskGitCheckpointServiceTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_scratch;
    QString m_tmp; // the temporary folder the service's indexes go to
    QString m_data; // the application data folder of the current test
    // Shared by traced and freshTree, so that each trace log and each fresh index gets a name not
    // used before in the run.
    int m_traces = 0;
    // Bumped by init before every test function and every data row. It numbers data folders, homes
    // and repositories, so rows never share them.
    int m_tests = 0;

    // Creates a repository in a scratch subfolder, or a nested one when the name holds a slash, as
    // captureFixture does with "<name>/sub". It returns the canonical path, because that is the
    // form the service reports as the repository root.
    QString makeRepository(const QString &name)
    {
        const QString path = m_scratch.filePath(name);
        QDir().mkpath(path);
        // The branch is named main explicitly because several tests set branch.main.* settings and
        // check out from main.
        git(path, {"init", "-q", "-b", "main"});
        git(path, {"config", "user.name", "Test Person"});
        git(path, {"config", "user.email", "test@example.com"});
        // The identity is set in the repository itself, since initTestCase clears identity
        // variables and no system configuration is read. Signing is off so that commits work under
        // any global configuration a test puts in force.
        git(path, {"config", "commit.gpgsign", "false"});
        return canonical(path);
    }

    // "add -A" stages deletions as well as new files. The returned hash is the full commit name
    // with the newline trimmed, so it can be compared with the service's headCommit and used in
    // expected command lines.
    QString commitAll(const QString &repository, const QString &message)
    {
        git(repository, {"add", "-A"});
        git(repository, {"commit", "-q", "-m", message});
        return QString::fromUtf8(git(repository, {"rev-parse", "HEAD"}).trimmed());
    }

    // The git commands (without "git") that `run` starts, in order.
    QStringList traced(const std::function<void()> &run)
    {
        // GIT_TRACE set to an absolute path makes every git process that inherits the environment
        // append its trace to that file. A new numbered file for each call keeps earlier traces
        // out. Since the variable is process-wide, only synchronous captures can be traced this
        // way.
        const QString path = m_scratch.filePath(QStringLiteral("trace-%1.log").arg(++m_traces));
        qputenv("GIT_TRACE", path.toUtf8());
        run();
        qunsetenv("GIT_TRACE");
        QStringList commands;
        const QByteArray marker = "trace: built-in: git ";
        // Only lines carrying the built-in marker are kept, so wrapper and helper processes do not
        // show up. Commands appear with git's own quoting, which is why the expected commit-tree
        // lines put the message in single quotes.
        for (const QByteArray &line : readFile(path).split('\n')) {
            const qsizetype at = line.indexOf(marker);
            if (at >= 0)
                commands.append(QString::fromUtf8(line.mid(at + marker.size())));
        }
        return commands;
    }

    // Each call builds a new service over the current test's data folder. Anything a later capture
    // picks up from an earlier one must therefore be on disk, such as the patch or the kept
    // indexes.
    TaskGitCheckpointService service() const { return TaskGitCheckpointService(m_data); }

    // The workspace root may be a subfolder of a repository, a plain folder, a relative path or
    // empty; tests use all of these.
    static TaskGitCheckpointService::CaptureContext context(const QString &root) { return {kProjectID, kTaskID, root}; }

    // Both ids are lower-case in the path: the project's as a literal, the task's from kTaskText.
    // Artifacts' diffFilePath values are compared with exactly this string.
    QString expectedPatchPath() const
    {
        return m_data + QStringLiteral("/task-logs/6f1c2a9e-3b7d-4c1e-9a52-0d8e7f6a5b4c/") + kTaskText
            + QStringLiteral(".git.diff.patch");
    }

    // TMPDIR points at m_tmp, so this tells whether a capture's temporary indexes and their lock
    // files are gone afterwards. Hidden entries are included so that dot-named leftovers also
    // count.
    bool temporaryFolderIsEmpty() const
    {
        return QDir(m_tmp).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty();
    }

    // A small repository and a task's work in it, captured under whatever
    // git configuration `configure` puts in force around the two captures.
    // The work touches what user settings could change: an empty context
    // line, names with blanks, quotes and non-ASCII letters, a folder named
    // like a side's prefix, added and deleted
    // files, two renames and a copy with edits, bytes that are not UTF-8,
    // code the diff algorithms pair differently, a block that could slide,
    // two hunks close together, and a nested repository.
    BL_TaskGitDiffArtifact captureFixture(const QString &name, const std::function<void(bool)> &configure)
    {
        // Fixed dates: both repositories of a comparison get the same nested
        // commits.
        qputenv("GIT_AUTHOR_DATE", "2024-01-01T00:00:00Z");
        qputenv("GIT_COMMITTER_DATE", "2024-01-01T00:00:00Z");
        // The guard unsets the dates on every return, including the early one when the before
        // capture fails, so later tests do not commit with fixed dates.
        const auto undate = qScopeGuard([] {
            qunsetenv("GIT_AUTHOR_DATE");
            qunsetenv("GIT_COMMITTER_DATE");
        });
        // The repository is named after the caller's argument, so the neutral and configured runs
        // of one row build two separate repositories with identical content.
        const QString repo = makeRepository(name);
        const auto write = [&](const QString &file, const QByteArray &bytes) { writeFile(repo + u'/' + file, bytes); };
        write(QStringLiteral("notes.txt"), "alpha\n\nbeta\ngamma\n");
        write(QStringLiteral("a/alpha.txt"), "first\n");
        write(QStringLiteral("M\u00e4rchen.txt"), "es war einmal\n");
        write(QStringLiteral("old name.txt"), "gone\n");
        write(QStringLiteral("say \"hi\".txt"), "hello\n");
        write(QStringLiteral("src/engine.c"), numberedLines("engine", 12));
        write(QStringLiteral("src/wheel.c"), numberedLines("wheel", 12));
        write(QStringLiteral("lib/base.c"), numberedLines("base", 12));
        // A lone byte that is not valid UTF-8. It passes through git into the patch, and the
        // reader later reports it as replaced.
        write(QStringLiteral("latin.txt"), "caf\xe9\n");
        write(QStringLiteral("algo.c"),
            "#include <stdio.h>\n\n// Frobs foo heartily\nint frobnitz(int foo)\n{\n    int i;\n"
            "    for(i = 0; i < 10; i++)\n    {\n        printf(\"Your answer is: \");\n"
            "        printf(\"%d\\n\", foo);\n    }\n}\n\nint fact(int n)\n{\n    if(n > 1)\n    {\n"
            "        return fact(n-1) * n;\n    }\n    return 1;\n}\n\nint main(int argc, char **argv)\n{\n"
            "    frobnitz(fact(10));\n}\n");
        // After the edit, slide.txt holds the "a, blank, b" block twice. The added copy can be
        // shown at more than one position, which is what algorithm and heuristic settings can
        // shift.
        write(QStringLiteral("slide.txt"), "1\n2\na\n\nb\n3\n4\n");
        write(QStringLiteral("long.txt"), numberedLines("long", 30));
        write(QStringLiteral("table.tsv"), "name\tsize\tkind\n");
        // The nested repository is committed before the outer one, so the outer "add -A" records
        // sub as a link to sub's commit rather than as files. Sub's second commit later changes
        // that entry, which is the "sub||+1 -1" row in the expected list.
        const QString sub = makeRepository(name + QStringLiteral("/sub"));
        writeFile(sub + QStringLiteral("/s.txt"), "s\n");
        commitAll(sub, QStringLiteral("sub one"));
        commitAll(repo, QStringLiteral("initial"));

        // The user's setting is in force only around each capture. The fixture's own git commands
        // run under the neutral configuration, so both runs of a row build the same commits before
        // capturing.
        configure(true);
        const auto before = service().captureBefore(context(repo));
        configure(false);
        // A failed before capture is returned as is, so the caller's state check reports the
        // service's error message.
        if (before.state != BL_TaskGitDiffState::pending)
            return before;

        write(QStringLiteral("notes.txt"), "alpha\n\nBETA\ngamma\n");
        write(QStringLiteral("a/alpha.txt"), "second\n");
        write(QStringLiteral("M\u00e4rchen.txt"), "es war zweimal\n");
        write(QStringLiteral("test/file with spaces.txt"), "new\n");
        QFile::remove(repo + QStringLiteral("/old name.txt"));
        write(QStringLiteral("say \"hi\".txt"), "hello there\n");
        QFile::remove(repo + QStringLiteral("/src/engine.c"));
        write(QStringLiteral("src/motor.c"), numberedLines("engine", 12, 5));
        QFile::remove(repo + QStringLiteral("/src/wheel.c"));
        write(QStringLiteral("src/rad.c"), numberedLines("wheel", 12, 7));
        write(QStringLiteral("lib/base.c"), numberedLines("base", 12, 3));
        write(QStringLiteral("lib/copy.c"), numberedLines("base", 12, 10));
        write(QStringLiteral("latin.txt"), "caf\xe8s\n");
        write(QStringLiteral("algo.c"),
            "#include <stdio.h>\n\nint fib(int n)\n{\n    if(n > 2)\n    {\n        return fib(n-1) + fib(n-2);\n"
            "    }\n    return 1;\n}\n\n// Frobs foo heartily\nint frobnitz(int foo)\n{\n    int i;\n"
            "    for(i = 0; i < 10; i++)\n    {\n        printf(\"%d\\n\", foo);\n    }\n}\n\n"
            "int main(int argc, char **argv)\n{\n    frobnitz(fib(10));\n}\n");
        // Shown as three added lines in git's defaults, as the expected list's "slide.txt||+3 -0"
        // records.
        write(QStringLiteral("slide.txt"), "1\n2\na\n\nb\na\n\nb\n3\n4\n");
        QByteArray longText = numberedLines("long", 30);
        longText.replace("long line 5\n", "long CHANGED 5\n").replace("long line 20\n", "long CHANGED 20\n");
        write(QStringLiteral("long.txt"), longText);
        write(QStringLiteral("table.tsv"), "name\tsize\ttype\n"); // patch lines that read like sums
        // Changes the nested repository's commit, and with it the link entry the outer
        // repository's after capture records.
        writeFile(sub + QStringLiteral("/s.txt"), "t\n");
        commitAll(sub, QStringLiteral("sub two"));

        configure(true);
        const auto after = service().captureAfter(context(repo), before);
        configure(false);
        return after;
    }

    // For tests that need a start checkpoint rather than test it. Anything but pending ends the
    // run with the service's own message.
    BL_TaskGitDiffArtifact pendingBefore(const QString &repository)
    {
        const auto artifact = service().captureBefore(context(repository));
        if (artifact.state != BL_TaskGitDiffState::pending)
            qFatal("before capture failed: %s", qPrintable(artifact.errorMessage.value_or(QString())));
        return artifact;
    }

    // The tree of a fresh index of the working tree: HEAD read into an empty
    // index, every file added, the tree written.
    QByteArray freshTree(const QString &repository)
    {
        // The index lives in the scratch folder, not in m_tmp, so it never makes
        // temporaryFolderIsEmpty false. m_tests and m_traces together keep names unique within and
        // across tests.
        const QString fresh = m_scratch.filePath(QStringLiteral("fresh-%1-%2.index").arg(m_tests).arg(++m_traces));
        qputenv("GIT_INDEX_FILE", fresh.toUtf8());
        // The guard restores the environment so later git calls use the repository's own index,
        // and it removes the file so scratch holds no stray indexes.
        const auto unset = qScopeGuard([&] {
            qunsetenv("GIT_INDEX_FILE");
            QFile::remove(fresh);
        });
        // These are the three steps the service itself runs on a temporary index when it has no
        // kept one, as the first test's trace pins down: read-tree, "add -A -- .", write-tree.
        git(repository, {"read-tree", "HEAD"});
        git(repository, {"add", "-A", "--", "."});
        return git(repository, {"write-tree"}).trimmed();
    }

    // Dates the working tree's files back (a minute unless said), as files
    // written a while before a capture are: its index then records them as
    // they are, not as changed within the tick it was written in.
    static void writtenAWhileAgo(const QString &repository, qint64 seconds = 60)
    {
        // Sixty seconds back by default. The file is then well before any index written during the
        // test, so a stat match on it is taken as meaning the file is unchanged.
        const QDateTime then = QDateTime::currentDateTimeUtc().addSecs(-seconds);
        // NoSymLinks keeps links out, so a link's target is never redated through it. Files under
        // .git are skipped as well.
        QDirIterator it(repository, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            // QFile needs an open file to set its time, hence the ReadWrite open, which does not
            // change the content.
            if (!file.fileName().startsWith(repository + QStringLiteral("/.git/")) && file.open(QIODevice::ReadWrite))
                file.setFileTime(then, QFileDevice::FileModificationTime);
        }
    }

    QByteArray treeOf(const QString &repository, const QString &commit)
    {
        // "<commit>^{tree}" peels the commit to its tree name. Tests compare trees rather than
        // commits because commit names also depend on messages, parents and dates.
        return git(repository, {"rev-parse", commit + QStringLiteral("^{tree}")}).trimmed();
    }

    // Whatever lies in the kept indexes' folder under the repository's names.
    static QFileInfoList keptEntriesOf(const QString &repository)
    {
        // Kept indexes start with the SHA-1 hex of the repository path's UTF-8 bytes and a dash.
        // The full shape, as planted later, is "<hash>-<commit>.<tree>.<key>.index".
        const QString prefix
            = QString::fromLatin1(QCryptographicHash::hash(repository.toUtf8(), QCryptographicHash::Sha1).toHex());
        // All entry kinds are listed, including links, folders and system entries, so tests can
        // see anything left at a kept index's name and not only regular files.
        return QDir(TaskGitCheckpointService::keptIndexDirectory())
            .entryInfoList({prefix + QStringLiteral("-*")}, QDir::AllEntries | QDir::System | QDir::Hidden);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_scratch.isValid());
        // Captures place their temporary indexes under TMPDIR. Pointing it into scratch lets tests
        // check that the folder is empty afterwards and plant left-behind files in it.
        m_tmp = m_scratch.filePath(QStringLiteral("tmp"));
        QVERIFY(QDir().mkpath(m_tmp));
        qputenv("TMPDIR", m_tmp.toUtf8());
        // Git sees only the test repositories' own configuration (HOME is a
        // fresh folder already) and never looks above the scratch folder.
        qputenv("GIT_CONFIG_NOSYSTEM", "1");
        // Git stops looking for a repository at the scratch folder. A plain folder inside it is
        // therefore never taken as part of a repository above it.
        qputenv("GIT_CEILING_DIRECTORIES", canonical(m_scratch.path()).toUtf8());
        // Any of these would redirect git to another repository or index, or override the identity
        // each test repository sets.
        for (const char *name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
                 "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"})
            qunsetenv(name);
    }

    // The folder is only named here, not created. folderOutsideAnyRepository relies on this to
    // show that a capture which writes nothing leaves no data folder.
    void init() { m_data = m_scratch.filePath(QStringLiteral("data-%1").arg(++m_tests)); }

    // Follows one full before/after cycle in a subfolder workspace and checks the artifacts, the
    // exact git command sequence, the stored patch and that the user's repository state is kept.
    void checkpointsGiveReadyArtifactAndPatch()
    {
        const QString repo = makeRepository(QStringLiteral("main-repo"));
        writeFile(repo + QStringLiteral("/a.txt"), "one\ntwo\n");
        writeFile(repo + QStringLiteral("/.gitignore"), "*.log\n");
        writeFile(repo + QStringLiteral("/bin.dat"), QByteArray("\x00\x01\x02\x03", 4));
        writeFile(repo + QStringLiteral("/sub/keep.txt"), "keep\n");
        const QString head = commitAll(repo, QStringLiteral("initial"));

        // The user has a staged change, and the index's stat data is stale so
        // a plain status would rewrite it.
        writeFile(repo + QStringLiteral("/a.txt"), "one\ntwo\nstaged\n");
        // Staging the extra line and then dating a.txt an hour back leaves the index's stat data
        // stale while its content matches. A plain status would then refresh and rewrite
        // .git/index.
        git(repo, {"add", "a.txt"});
        {
            QFile touched(repo + QStringLiteral("/a.txt"));
            QVERIFY(touched.open(QIODevice::ReadWrite));
            QVERIFY(
                touched.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-3600), QFileDevice::FileModificationTime));
        }
        // The user's index and refs as they stand before any capture; the end of the test compares
        // against these.
        const QByteArray indexBefore = readFile(repo + QStringLiteral("/.git/index"));
        const QByteArray refsBefore = git(repo, {"for-each-ref"});

        // The workspace is a folder inside the repository.
        const auto ctx = context(repo + QStringLiteral("/sub"));
        BL_TaskGitDiffArtifact before;
        const QStringList beforeCommands = traced([&] { before = service().captureBefore(ctx); });

        QCOMPARE(before.state, BL_TaskGitDiffState::pending);
        QCOMPARE(before.repositoryRootPath, std::optional<QString>(repo));
        QVERIFY(before.isExact);
        // A pending artifact holds the before checkpoint only: no after checkpoint, patch path,
        // summary or error yet.
        QVERIFY(before.before && !before.after && !before.diffFilePath && !before.summary && !before.errorMessage);
        QCOMPARE(before.before->headCommit, std::optional<QString>(head));
        QVERIFY(before.before->workingTreeDirty);
        const QString beforeCommit = before.before->syntheticCommit;
        QVERIFY(TaskGitCheckpointService::isObjectName(beforeCommit));
        // "%P%n%B" prints the parents, then the message. The before commit's single parent is
        // HEAD, and its message is fixed text followed by the lower-case task id.
        QCOMPARE(git(repo, {"show", "-s", "--format=%P%n%B", beforeCommit}).trimmed(),
            (head + QStringLiteral("\ntessaron task before ") + kTaskText).toUtf8());
        // The before commit holds the working tree's text of a.txt. Here that equals the staged
        // text, because the staged line was also written to the file.
        QCOMPARE(git(repo, {"show", beforeCommit + QStringLiteral(":a.txt")}), QByteArray("one\ntwo\nstaged\n"));
        const QString beforeTree = QString::fromUtf8(git(repo, {"rev-parse", beforeCommit + "^{tree}"}).trimmed());
        // HEAD is read beside the root, and the status beside the commands on
        // the temporary index.
        QStringList beforeInOrder = beforeCommands;
        // The status and HEAD lookups are removed by value, since they may run at varying points
        // beside the others. removeOne returns false if one is absent, so each must still appear.
        QVERIFY(beforeInOrder.removeOne(QStringLiteral("status --porcelain=v1 --untracked-files=all")));
        QVERIFY(beforeInOrder.removeOne(QStringLiteral("rev-parse HEAD")));
        // Without a kept index yet, HEAD is read into a temporary index, the working tree is added
        // and the tree is written before the commit. The trailing "read-tree --reset" and
        // write-tree build an index of HEAD alone, ending the sequence.
        QCOMPARE(beforeInOrder,
            (QStringList {QStringLiteral("rev-parse --show-toplevel"), QStringLiteral("read-tree ") + head,
                QStringLiteral("add -A -- ."), QStringLiteral("write-tree"),
                QStringLiteral("commit-tree %1 -m 'tessaron task before %2' -p %3").arg(beforeTree, kTaskText, head),
                QStringLiteral("read-tree --reset ") + head, QStringLiteral("write-tree")}));

        // The task's work: an edit, a new file, an ignored file, a binary
        // change, a patch far larger than a pipe's buffer, and a staged file.
        writeFile(repo + QStringLiteral("/a.txt"), "one\nchanged\nstaged\n");
        writeFile(repo + QStringLiteral("/sub/new.txt"), "new\n");
        writeFile(repo + QStringLiteral("/debug.log"), "ignored\n");
        writeFile(repo + QStringLiteral("/bin.dat"), QByteArray("\x00\x09\x08\x07\x06", 5));
        QByteArray big;
        for (int i = 0; i < 20000; ++i)
            big += "line " + QByteArray::number(i) + '\n';
        writeFile(repo + QStringLiteral("/big.txt"), big);
        // Staging new.txt changes the user's index during the task. indexDuring records it, and
        // the after capture must leave it exactly so.
        git(repo, {"add", "sub/new.txt"});
        const QByteArray indexDuring = readFile(repo + QStringLiteral("/.git/index"));

        BL_TaskGitDiffArtifact after;
        const QStringList afterCommands = traced([&] { after = service().captureAfter(ctx, before); });

        QCOMPARE(after.state, BL_TaskGitDiffState::ready);
        QVERIFY2(!after.errorMessage, qPrintable(after.errorMessage.value_or(QString())));
        QCOMPARE(after.repositoryRootPath, std::optional<QString>(repo));
        QCOMPARE(after.before, before.before);
        QVERIFY(after.after && after.isExact);
        const QString afterCommit = after.after->syntheticCommit;
        QCOMPARE(after.after->headCommit, std::optional<QString>(head));
        QCOMPARE(after.diffFilePath, std::optional<QString>(expectedPatchPath()));
        // Worked sum: added 20002 = 20000 lines of big.txt + 1 in a.txt + 1 in sub/new.txt;
        // removed 1 = a.txt's "two"; four files: a.txt, sub/new.txt, bin.dat and big.txt. bin.dat
        // adds no lines, since a binary change has no line counts.
        QCOMPARE(after.summary, std::optional<BL_TaskGitDiffSummary>(BL_TaskGitDiffSummary {20002, 1, 4}));
        QCOMPARE(git(repo, {"show", "-s", "--format=%P%n%B", afterCommit}).trimmed(),
            (head + QStringLiteral("\ntessaron task after ") + kTaskText).toUtf8());

        const QByteArray patch = readFile(expectedPatchPath());
        // The stored patch matches, byte for byte, a plain diff of the same two commits, so
        // nothing is lost or reformatted on the way to disk.
        QCOMPARE(patch,
            git(repo,
                {"diff", "--no-color", "--no-ext-diff", "--binary", "--patch", "--find-renames", beforeCommit,
                    afterCommit}));
        // About 20000 lines of roughly a dozen bytes each. The service must keep draining git's
        // output while git runs or the pipe would fill.
        QVERIFY(patch.size() > 200000);
        QVERIFY(patch.contains("diff --git a/sub/new.txt b/sub/new.txt\nnew file mode"));
        QVERIFY(patch.contains("GIT binary patch"));
        QVERIFY(!patch.contains("debug.log"));
        QVERIFY(!patch.contains("staged\n-")); // staging is not a change of the working tree

        const QString afterTree = QString::fromUtf8(git(repo, {"rev-parse", afterCommit + "^{tree}"}).trimmed());
        QStringList afterInOrder = afterCommands;
        QVERIFY(afterInOrder.removeOne(QStringLiteral("status --porcelain=v1 --untracked-files=all")));
        // The after sequence has no read-tree: the after capture starts from the index the before
        // capture kept. The diff and numstat runs spell out every option, which is what makes the
        // next test's user settings irrelevant.
        QCOMPARE(afterInOrder,
            (QStringList {QStringLiteral("rev-parse --show-toplevel"), QStringLiteral("rev-parse HEAD"),
                QStringLiteral("add -A -- ."), QStringLiteral("write-tree"),
                QStringLiteral("commit-tree %1 -m 'tessaron task after %2' -p %3").arg(afterTree, kTaskText, head),
                QStringLiteral("diff --binary --patch --unified=3 --inter-hunk-context=0 ")
                    + kNeutralDiff.arg(beforeCommit, afterCommit),
                QStringLiteral("diff --numstat ") + kNeutralDiff.arg(beforeCommit, afterCommit)}));

        // The user's index, refs and HEAD are as they were; the temporary
        // indexes are gone and the patch lies alone in the logs folder.
        QCOMPARE(readFile(repo + QStringLiteral("/.git/index")), indexDuring);
        QVERIFY(indexBefore != indexDuring); // the test's own "git add" did change it
        QCOMPARE(git(repo, {"for-each-ref"}), refsBefore);
        QCOMPARE(git(repo, {"rev-parse", "HEAD"}).trimmed(), head.toUtf8());
        QVERIFY(temporaryFolderIsEmpty());
        QCOMPARE(QDir(QFileInfo(expectedPatchPath()).path())
                     .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList {QFileInfo(expectedPatchPath()).fileName()});

        // offeredPatchPath and readPatch both accept the artifact the capture produced, and the
        // text read equals the file decoded as UTF-8.
        QCOMPARE(service().offeredPatchPath(kProjectID, kTaskID, after), std::optional<QString>(expectedPatchPath()));
        const PatchRead read = service().readPatch(kProjectID, kTaskID, after);
        QVERIFY(read.ok());
        QCOMPARE(read.text(), QString::fromUtf8(patch));
    }

    // The user's git settings change nothing the program reads: under each
    // of them the stored patch parses to the same files, names, hunks and
    // lines as under git's defaults, and the card's sums are the patch's.
    void captureIgnoresUserSettings_data()
    {
        QTest::addColumn<QString>("settings"); // the user's global git configuration
        QTest::addColumn<QByteArray>("variable"); // or a variable of the environment, "NAME=value"

        QTest::newRow("none") << QString() << QByteArray();
        QTest::newRow("color.ui") << "[color]\n\tui = always\n" << QByteArray();
        QTest::newRow("color.diff") << "[color]\n\tdiff = always\n" << QByteArray();
        QTest::newRow("diff.suppressBlankEmpty") << "[diff]\n\tsuppressBlankEmpty = true\n" << QByteArray();
        QTest::newRow("diff.noprefix") << "[diff]\n\tnoprefix = true\n" << QByteArray();
        QTest::newRow("diff.external") << "[diff]\n\texternal = echo\n" << QByteArray();
        QTest::newRow("core.quotePath") << "[core]\n\tquotePath = true\n" << QByteArray();
        QTest::newRow("diff.renames off") << "[diff]\n\trenames = false\n" << QByteArray();
        QTest::newRow("diff.renames copies") << "[diff]\n\trenames = copies\n" << QByteArray();
        QTest::newRow("diff.renameLimit") << "[diff]\n\trenameLimit = 1\n" << QByteArray();
        QTest::newRow("diff.algorithm") << "[diff]\n\talgorithm = histogram\n" << QByteArray();
        QTest::newRow("diff.indentHeuristic") << "[diff]\n\tindentHeuristic = false\n" << QByteArray();
        QTest::newRow("diff.context") << "[diff]\n\tcontext = 1\n" << QByteArray();
        QTest::newRow("diff.interHunkContext") << "[diff]\n\tinterHunkContext = 10\n" << QByteArray();
        // %ORDER% is replaced with a file in the row's home folder. That file lists src first,
        // while the expected list still has src entries in plain path order.
        QTest::newRow("diff.orderFile") << "[diff]\n\torderFile = %ORDER%\n" << QByteArray();
        QTest::newRow("diff.submodule") << "[diff]\n\tsubmodule = log\n" << QByteArray();
        QTest::newRow("diff.ignoreSubmodules") << "[diff]\n\tignoreSubmodules = all\n" << QByteArray();
        // Maps every .txt file to a diff driver whose textconv upper-cases text. If it took
        // effect, the .txt hunks would differ from the neutral run's.
        QTest::newRow("textconv from the user's attributes")
            << "[core]\n\tattributesFile = %ATTRIBUTES%\n[diff \"upper\"]\n\ttextconv = tr a-z A-Z\n"
            << QByteArray();
        QTest::newRow("GIT_EXTERNAL_DIFF") << QString() << QByteArray("GIT_EXTERNAL_DIFF=echo");
        QTest::newRow("GIT_DIFF_OPTS") << QString() << QByteArray("GIT_DIFF_OPTS=--unified=1");
    }

    // Builds the same fixture twice, once under a neutral configuration and once under the row's
    // setting, and compares the parsed patches, the summaries and the file list.
    void captureIgnoresUserSettings()
    {
        QFETCH(QString, settings);
        QFETCH(QByteArray, variable);
        const QString home = m_scratch.filePath(QStringLiteral("home-%1").arg(m_tests));
        QVERIFY(QDir().mkpath(home));
        // Both files exist for every row but matter only to the rows whose settings name them.
        writeFile(home + QStringLiteral("/order"), "src/*\n");
        writeFile(home + QStringLiteral("/attributes"), "*.txt diff=upper\n");
        settings.replace(QStringLiteral("%ORDER%"), home + QStringLiteral("/order"));
        settings.replace(QStringLiteral("%ATTRIBUTES%"), home + QStringLiteral("/attributes"));
        writeFile(home + QStringLiteral("/gitconfig"), settings.toUtf8());
        // An empty global configuration, used for the neutral run and for the fixture's own steps
        // in the configured run.
        writeFile(home + QStringLiteral("/neutral"), QByteArray());
        // The variable's name is the part before "=", empty for rows that set no variable. An
        // empty name makes the lambda below leave the environment alone.
        const QByteArray name = variable.left(variable.indexOf('='));

        // The variable is set only while the configured run's captures are going on, and unset
        // otherwise, so the neutral run and every fixture step run without it.
        const auto captured = [&](const QString &repository, const QString &config, bool withVariable) {
            const auto artifact = captureFixture(repository, [&](bool on) {
                qputenv("GIT_CONFIG_GLOBAL", (on ? config : home + QStringLiteral("/neutral")).toUtf8());
                if (withVariable && on)
                    qputenv(name.constData(), variable.mid(name.size() + 1));
                else if (!name.isEmpty())
                    qunsetenv(name.constData());
            });
            qunsetenv("GIT_CONFIG_GLOBAL");
            return artifact;
        };
        const auto neutral
            = captured(QStringLiteral("neutral-%1").arg(m_tests), home + QStringLiteral("/neutral"), false);
        // Both runs write the same patch path, since the project, task and data folder are the
        // same. The neutral patch must be read before the configured run overwrites it.
        const QString neutralPatch = QString::fromUtf8(readFile(expectedPatchPath()));
        const auto artifact
            = captured(QStringLiteral("configured-%1").arg(m_tests), home + QStringLiteral("/gitconfig"), true);

        QCOMPARE(neutral.state, BL_TaskGitDiffState::ready);
        QVERIFY2(artifact.state == BL_TaskGitDiffState::ready, qPrintable(artifact.errorMessage.value_or(QString())));
        const PatchRead read = service().readPatch(kProjectID, kTaskID, artifact);
        QVERIFY(read.ok());
        // Reading the configured patch replaces latin.txt's stray byte, which shows the patch kept
        // the raw bytes under every setting.
        QVERIFY(read.hasReplacedBytes()); // latin.txt
        const ParsedGitDiff expected = ParsedGitDiff::parse(neutralPatch);
        const ParsedGitDiff parsed = ParsedGitDiff::parse(read.text());
        QCOMPARE(describe(parsed), describe(expected));
        // Sums worked out from the parsed patch. Since the summary must equal them, the numstat
        // counts agree with the patch that is shown.
        const BL_TaskGitDiffSummary sums {parsed.totalAdded, parsed.totalRemoved, parsed.files.size()};
        QCOMPARE(artifact.summary, std::optional<BL_TaskGitDiffSummary>(sums));
        QCOMPARE(neutral.summary, artifact.summary);

        // What git's defaults give, as the viewer lists it.
        QStringList files;
        for (const auto &file : expected.files) {
            files << QStringLiteral("%1|%2|+%3 -%4")
                         .arg(file.displayPath(), file.subtitle().value_or(QString()))
                         .arg(file.addedLines())
                         .arg(file.removedLines());
        }
        // Git's defaults give plain path order, renames with "old -> new" subtitles, lib/copy.c as
        // a new file of 12 lines rather than a copy, and the nested repository as one changed
        // line.
        QCOMPARE(files,
            (QStringList {
                QStringLiteral("M\u00e4rchen.txt||+1 -1"),
                QStringLiteral("a/alpha.txt||+1 -1"),
                QStringLiteral("algo.c||+10 -11"),
                QStringLiteral("latin.txt||+1 -1"),
                QStringLiteral("lib/base.c||+1 -1"),
                QStringLiteral("lib/copy.c||+12 -0"),
                QStringLiteral("long.txt||+2 -2"),
                QStringLiteral("notes.txt||+1 -1"),
                QStringLiteral("old name.txt||+0 -1"),
                QStringLiteral("say \"hi\".txt||+1 -1"),
                QStringLiteral("slide.txt||+3 -0"),
                QStringLiteral("src/motor.c|src/engine.c -> src/motor.c|+1 -1"),
                QStringLiteral("src/rad.c|src/wheel.c -> src/rad.c|+1 -1"),
                QStringLiteral("sub||+1 -1"),
                QStringLiteral("table.tsv||+1 -1"),
                QStringLiteral("test/file with spaces.txt||+1 -0"),
            }));
    }

    void statusLeavesTheUserIndexAlone()
    {
        // A plain "git status" would refresh the stale stat data and rewrite
        // the index (taking its lock); the checkpoint's status must not.
        const QString repo = makeRepository(QStringLiteral("stale-index"));
        writeFile(repo + QStringLiteral("/a.txt"), "a\n");
        commitAll(repo, QStringLiteral("initial"));
        QFile touched(repo + QStringLiteral("/a.txt"));
        QVERIFY(touched.open(QIODevice::ReadWrite));
        QVERIFY(touched.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-7200), QFileDevice::FileModificationTime));
        touched.close();
        const QByteArray index = readFile(repo + QStringLiteral("/.git/index"));

        const auto before = service().captureBefore(context(repo));
        QCOMPARE(before.state, BL_TaskGitDiffState::pending);
        // Only a.txt's time changed, not its content, so the working tree counts as clean. The
        // index file is unchanged and no index lock is left.
        QVERIFY(!before.before->workingTreeDirty);
        QCOMPARE(readFile(repo + QStringLiteral("/.git/index")), index);
        QVERIFY(!QFileInfo::exists(repo + QStringLiteral("/.git/index.lock")));
    }

    void repositoryWithoutCommits()
    {
        const QString repo = makeRepository(QStringLiteral("no-commits"));
        writeFile(repo + QStringLiteral("/first.txt"), "1\n");
        BL_TaskGitDiffArtifact before;
        const QStringList commands = traced([&] { before = service().captureBefore(context(repo)); });
        QCOMPARE(before.state, BL_TaskGitDiffState::pending);
        QVERIFY(!before.before->headCommit);
        QVERIFY(before.before->workingTreeDirty);
        // Without a HEAD there is nothing to read into the temporary index, so no read-tree runs.
        QVERIFY(!commands.join(u'\n').contains(QStringLiteral("read-tree")));
        // The last commit-tree is given no parent, so the before checkpoint is a root commit, as
        // the empty %P confirms.
        QVERIFY(!commands.filter(QStringLiteral("commit-tree")).constLast().contains(QStringLiteral(" -p ")));
        QCOMPARE(git(repo, {"show", "-s", "--format=%P", before.before->syntheticCommit}).trimmed(), QByteArray());

        writeFile(repo + QStringLiteral("/second.txt"), "2\n2\n");
        const auto after = service().captureAfter(context(repo), before);
        QCOMPARE(after.state, BL_TaskGitDiffState::ready);
        QCOMPARE(after.summary, std::optional<BL_TaskGitDiffSummary>(BL_TaskGitDiffSummary {2, 0, 1}));
        // No branch appears after both captures: the service's commits are not referenced by any
        // branch, even when the repository had none.
        QVERIFY(git(repo, {"branch", "--list"}).isEmpty());
        QVERIFY(temporaryFolderIsEmpty());
    }

    void folderOutsideAnyRepository()
    {
        const QString folder = m_scratch.filePath(QStringLiteral("plain-folder"));
        QVERIFY(QDir().mkpath(folder));
        writeFile(folder + QStringLiteral("/a.txt"), "a\n");

        const auto before = service().captureBefore(context(folder));
        BL_TaskGitDiffArtifact expected;
        expected.state = BL_TaskGitDiffState::unavailable;
        expected.isExact = false;
        expected.errorMessage = QStringLiteral("Workspace is not a Git repository.");
        // The whole artifact is compared, so every other field must stay at its default: no root,
        // no checkpoints, no summary.
        QCOMPARE(before, expected);

        // An end capture carries a usable stored start checkpoint over.
        const QString otherRepo = makeRepository(QStringLiteral("elsewhere-for-plain"));
        writeFile(otherRepo + QStringLiteral("/x.txt"), "x\n");
        const auto stored = pendingBefore(otherRepo);
        const auto after = service().captureAfter(context(folder), stored);
        // The stored start checkpoint is carried over into the unavailable end artifact, though
        // nothing else of it is.
        expected.before = stored.before;
        QCOMPARE(after, expected);

        // A capture in a plain folder writes nothing: no data folder and no .git.
        QVERIFY(!QFileInfo::exists(m_data));
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/.git")));

        // A relative or empty root never means "the current folder".
        QCOMPARE(service().captureBefore(context(QString())).state, BL_TaskGitDiffState::unavailable);
        QCOMPARE(service().captureBefore(context(QStringLiteral("."))).state, BL_TaskGitDiffState::unavailable);
    }

    void missingBeforeCheckpoint()
    {
        const QString repo = makeRepository(QStringLiteral("missing-before"));
        writeFile(repo + QStringLiteral("/a.txt"), "a\n");
        BL_TaskGitDiffArtifact stored;
        // Pending with a root but no before checkpoint, so the end capture has nothing to diff
        // against.
        stored.state = BL_TaskGitDiffState::pending;
        stored.repositoryRootPath = repo;
        stored.isExact = true;

        BL_TaskGitDiffArtifact after;
        const QStringList commands = traced([&] { after = service().captureAfter(context(repo), stored); });
        BL_TaskGitDiffArtifact expected;
        expected.state = BL_TaskGitDiffState::failed;
        expected.repositoryRootPath = repo;
        expected.isExact = false;
        expected.errorMessage = QStringLiteral("Missing Git before-checkpoint; cannot compute task diff.");
        QCOMPARE(after, expected);
        // Only the workspace's own root is looked up; nothing is committed.
        QCOMPARE(commands, QStringList {QStringLiteral("rev-parse --show-toplevel")});
        // No patch is written when the before checkpoint is missing.
        QVERIFY(!QFileInfo::exists(expectedPatchPath()));
    }

    void storedFieldsNeverReachGit_data()
    {
        QTest::addColumn<QString>("commit"); // "valid" for the real start checkpoint
        QTest::addColumn<QString>("root"); // "other" for another real repository
        QTest::addColumn<int>("state");
        // Rows whose commit text is not a full lower-case object name must fail before any git
        // command sees it. Rows that change only the stored root must succeed against the
        // workspace's own repository.
        QTest::newRow("option as commit") << "--output=OUTPUT"
                                          << "" << int(BL_TaskGitDiffState::failed);
        QTest::newRow("option after a commit") << "valid --output=OUTPUT"
                                               << "" << int(BL_TaskGitDiffState::failed);
        QTest::newRow("upper-case commit") << "VALID"
                                           << "" << int(BL_TaskGitDiffState::failed);
        QTest::newRow("abbreviated commit") << "short"
                                            << "" << int(BL_TaskGitDiffState::failed);
        QTest::newRow("revision expression") << "HEAD~1"
                                             << "" << int(BL_TaskGitDiffState::failed);
        QTest::newRow("root is /") << "valid"
                                   << "/" << int(BL_TaskGitDiffState::ready);
        QTest::newRow("root is an option") << "valid"
                                           << "--output=OUTPUT" << int(BL_TaskGitDiffState::ready);
        QTest::newRow("root is another repository") << "valid"
                                                    << "other" << int(BL_TaskGitDiffState::ready);
    }
    void storedFieldsNeverReachGit()
    {
        QFETCH(QString, commit);
        QFETCH(QString, root);
        QFETCH(int, state);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-');
        const QString repo = makeRepository(QStringLiteral("hostile-") + tag);
        writeFile(repo + QStringLiteral("/a.txt"), "a\n");
        commitAll(repo, QStringLiteral("initial"));
        const QString other = makeRepository(QStringLiteral("hostile-other-") + tag);
        writeFile(other + QStringLiteral("/o.txt"), "o\n");
        commitAll(other, QStringLiteral("other"));
        const QString output = m_scratch.filePath(QStringLiteral("output-") + tag);

        BL_TaskGitDiffArtifact stored = pendingBefore(repo);
        const QString valid = stored.before->syntheticCommit;
        // OUTPUT becomes a scratch path, VALID the upper-cased real name, valid the real name and
        // short its first twelve characters. OUTPUT is replaced first, so option rows point at a
        // file the test can check for afterwards.
        commit.replace(QStringLiteral("OUTPUT"), output)
            .replace(QStringLiteral("VALID"), valid.toUpper())
            .replace(QStringLiteral("valid"), valid)
            .replace(QStringLiteral("short"), valid.left(12));
        stored.before->syntheticCommit = commit;
        // The stored root becomes another real repository, or "/" or an option-like text, none of
        // which may redirect the capture.
        stored.repositoryRootPath
            = root == QStringLiteral("other") ? other : root.replace(QStringLiteral("OUTPUT"), output);
        writeFile(repo + QStringLiteral("/a.txt"), "a\nb\n");
        // The other repository's whole .git folder before the capture, to show that no object, ref
        // or index was written there.
        const auto otherFiles = snapshot(other + QStringLiteral("/.git"));

        BL_TaskGitDiffArtifact after;
        const QStringList commands = traced([&] { after = service().captureAfter(context(repo), stored); });
        QCOMPARE(int(after.state), state);
        QCOMPARE(after.repositoryRootPath, std::optional<QString>(repo));
        // In the failed rows only the workspace root was looked up. The stored commit was rejected
        // on its text alone, even the upper-case and twelve-character forms of a real commit.
        if (after.state == BL_TaskGitDiffState::failed) {
            QCOMPARE(after.errorMessage,
                std::optional<QString>(QStringLiteral("Missing Git before-checkpoint; cannot compute task diff.")));
            QVERIFY(!after.before);
            QCOMPARE(commands, QStringList {QStringLiteral("rev-parse --show-toplevel")});
        } else {
            // In the ready rows the diff runs in the workspace's own repository: a.txt gained "b",
            // one line in one file.
            QCOMPARE(after.summary, std::optional<BL_TaskGitDiffSummary>(BL_TaskGitDiffSummary {1, 0, 1}));
        }
        QVERIFY(!commands.join(u'\n').contains(QStringLiteral("--output")));
        QVERIFY(!QFileInfo::exists(output));
        QCOMPARE(snapshot(other + QStringLiteral("/.git")), otherFiles);
    }

    void storedRootOfAnotherRepositoryIsNotCheckpointed()
    {
        // The workspace is no repository; the stored root names one.
        const QString folder = m_scratch.filePath(QStringLiteral("not-a-repo"));
        QVERIFY(QDir().mkpath(folder));
        const QString other = makeRepository(QStringLiteral("victim"));
        writeFile(other + QStringLiteral("/v.txt"), "v\n");
        commitAll(other, QStringLiteral("victim"));
        BL_TaskGitDiffArtifact stored = pendingBefore(other);
        const auto otherFiles = snapshot(other + QStringLiteral("/.git"));

        const auto after = service().captureAfter(context(folder), stored);
        // The workspace is no repository, so the stored root is not used as one: the artifact
        // names no root.
        QCOMPARE(after.state, BL_TaskGitDiffState::unavailable);
        QVERIFY(!after.repositoryRootPath);
        QCOMPARE(snapshot(other + QStringLiteral("/.git")), otherFiles);
    }

    void patchIsOfferedOnlyFromItsOwnPath()
    {
        const QString repo = makeRepository(QStringLiteral("offer"));
        writeFile(repo + QStringLiteral("/a.txt"), "a\n");
        commitAll(repo, QStringLiteral("initial"));
        const QString outside = m_scratch.filePath(QStringLiteral("secret.txt"));
        writeFile(outside, "secret\n");

        BL_TaskGitDiffArtifact stored = pendingBefore(repo);
        // A stored path outside the task's own patch path is neither offered nor read, even though
        // a file exists there.
        stored.diffFilePath = outside;
        QVERIFY(!service().offeredPatchPath(kProjectID, kTaskID, stored));
        QCOMPARE(service().readPatch(kProjectID, kTaskID, stored).error().kind, PatchReadError::Kind::missing);

        writeFile(repo + QStringLiteral("/a.txt"), "b\n");
        // The capture writes to its own path and ignores the stored one, so the outside file keeps
        // its content.
        const auto after = service().captureAfter(context(repo), stored);
        QCOMPARE(after.diffFilePath, std::optional<QString>(expectedPatchPath()));
        QCOMPARE(readFile(outside), QByteArray("secret\n"));

        const QString own = expectedPatchPath();
        // The third entry names the task's own file by way of "..". It is refused all the same, so
        // the path is compared as text, not resolved to the file it reaches.
        const QStringList refused {outside, own + QStringLiteral(".other"),
            QFileInfo(own).path() + QStringLiteral("/../") + UuidText::lower(kProjectID) + u'/'
                + QFileInfo(own).fileName(),
            QString(), QStringLiteral("  ")};
        for (const QString &path : refused) {
            BL_TaskGitDiffArtifact hostile = after;
            hostile.diffFilePath = path;
            QVERIFY2(!service().offeredPatchPath(kProjectID, kTaskID, hostile), qPrintable(path));
            const PatchRead read = service().readPatch(kProjectID, kTaskID, hostile);
            QVERIFY2(!read.ok(), qPrintable(path));
            QCOMPARE(read.error().kind, PatchReadError::Kind::missing);
            QCOMPARE(read.error().message, QStringLiteral("Unable to open patch: The patch file does not exist."));
        }
        // The own path, even with white space around it, but only for its own task.
        BL_TaskGitDiffArtifact padded = after;
        // Surrounding white space is trimmed before the comparison, and the clean own path is what
        // is offered.
        padded.diffFilePath = QStringLiteral(" ") + own + QStringLiteral("\n");
        QCOMPARE(service().offeredPatchPath(kProjectID, kTaskID, padded), std::optional<QString>(own));
        // The same artifact for another task id is refused, because the expected path is built
        // from the ids passed in.
        QVERIFY(!service().offeredPatchPath(kProjectID, QUuid::createUuid(), after));
    }

    void patchThatIsNotUtf8IsKeptByteForByte()
    {
        const QString repo = makeRepository(QStringLiteral("latin1"));
        writeFile(repo + QStringLiteral("/latin.txt"), "caf\xe9\n");
        commitAll(repo, QStringLiteral("initial"));
        const auto before = pendingBefore(repo);
        writeFile(repo + QStringLiteral("/latin.txt"), "caf\xe8s\n");

        const auto after = service().captureAfter(context(repo), before);
        QCOMPARE(after.state, BL_TaskGitDiffState::ready);
        QCOMPARE(after.summary, std::optional<BL_TaskGitDiffSummary>(BL_TaskGitDiffSummary {1, 1, 1}));
        const QByteArray expected = git(repo,
            {"diff", "--no-ext-diff", "--binary", "--patch", "--find-renames", before.before->syntheticCommit,
                after.after->syntheticCommit});
        QVERIFY(expected.contains("+caf\xe8s\n"));
        QCOMPARE(readFile(expectedPatchPath()), expected);
        // Kept as git wrote it, and read with the stray bytes replaced.
        const PatchRead read = service().readPatch(kProjectID, kTaskID, after);
        QVERIFY(read.ok());
        QVERIFY(read.hasReplacedBytes());
        // Both stray bytes come out as U+FFFD. The "s" after the second shows that decoding
        // resumes right after a replaced byte.
        QVERIFY(read.text().contains(QStringLiteral("\n-caf\ufffd\n+caf\ufffds\n")));
    }

    // What lies at the task's own patch path decides what the reader gives.
    void patchReaderRefusesWhatIsNotAPatchFile_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message"); // or the text read
        const QString missing = QStringLiteral("Unable to open patch: The patch file does not exist.");
        QTest::newRow("nothing") << "none" << int(PatchReadError::Kind::missing) << missing;
        QTest::newRow("folder") << "folder" << int(PatchReadError::Kind::missing) << missing;
        QTest::newRow("fifo") << "fifo" << int(PatchReadError::Kind::missing) << missing;
        QTest::newRow("device link") << "device" << int(PatchReadError::Kind::missing) << missing;
        // A link to a readable patch elsewhere is not followed either.
        QTest::newRow("planted link") << "planted" << int(PatchReadError::Kind::missing) << missing;
        // kMaxPatchBytes plus one byte. The 64 MiB in the message means the cap is 67108864 bytes.
        QTest::newRow("over the cap") << "huge" << int(PatchReadError::Kind::tooLarge)
                                      << QStringLiteral("Unable to open patch: The patch file is 67108865 bytes "
                                                        "long, more than the 64 MiB that can be shown.");
        // Read, not refused: the cut character shows as U+FFFD.
        QTest::newRow("truncated UTF-8") << "truncated" << -1 << QStringLiteral("diff --git a/x b/x\n+caf\ufffd");
        // A file exactly at the cap is read in full. Its zero bytes decode one character each, so
        // the text length equals kMaxPatchBytes.
        QTest::newRow("at the cap") << "cap" << -1 << QString();
    }

    void patchReaderRefusesWhatIsNotAPatchFile()
    {
        QFETCH(QString, entry);
        QFETCH(int, kind);
        QFETCH(QString, message);
        const QString path = expectedPatchPath();
        QDir().mkpath(QFileInfo(path).path());
        if (entry == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(path));
        } else if (entry == QLatin1String("fifo")) {
            // Opening a fifo for reading blocks until a writer appears, so this row passes only if
            // the reader answers without waiting.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (entry == QLatin1String("device")) {
            // A link to an endless device. The reader must refuse it, not follow it.
            QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
        } else if (entry == QLatin1String("planted")) {
            // A real patch outside the data folder, reached only through a link at the task's
            // path.
            const QString elsewhere = m_data + QStringLiteral("/../secret-%1.patch").arg(m_tests);
            writeFile(elsewhere, "diff --git a/secret b/secret\n+secret\n");
            QVERIFY(QFile::link(elsewhere, path));
        } else if (entry == QLatin1String("huge") || entry == QLatin1String("cap")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.write("diff --git a/x b/x\n") > 0);
            // Sparse: the size is what counts, the zero bytes cost no disk.
            QVERIFY(file.resize(TaskGitCheckpointService::kMaxPatchBytes + (entry == QLatin1String("huge") ? 1 : 0)));
        } else if (entry == QLatin1String("truncated")) {
            writeFile(path, "diff --git a/x b/x\n+caf\xc3");
        }
        BL_TaskGitDiffArtifact artifact;
        artifact.state = BL_TaskGitDiffState::ready;
        artifact.diffFilePath = path;

        const PatchRead read = service().readPatch(kProjectID, kTaskID, artifact);
        // A negative kind marks rows that must read successfully. An empty message then means no
        // bytes were replaced.
        if (kind < 0) {
            QVERIFY(read.ok());
            QCOMPARE(read.hasReplacedBytes(), !message.isEmpty());
            if (message.isEmpty())
                QCOMPARE(read.text().size(), TaskGitCheckpointService::kMaxPatchBytes);
            else
                QCOMPARE(read.text(), message);
            return;
        }
        QVERIFY(!read.ok());
        QCOMPARE(int(read.error().kind), kind);
        QCOMPARE(read.error().message, message);
    }

    void gitFailuresBecomeFailedArtifacts()
    {
        const QString repo = makeRepository(QStringLiteral("no-identity"));
        writeFile(repo + QStringLiteral("/a.txt"), "a\n");
        const auto before = pendingBefore(repo);

        // Without a committer identity the commit step fails.
        git(repo, {"config", "--unset", "user.name"});
        git(repo, {"config", "--unset", "user.email"});
        git(repo, {"config", "user.useConfigOnly", "true"});
        const QString prefixBefore
            = QStringLiteral("Failed to capture Git before-checkpoint: git commit-tree failed: ");
        const auto failedBefore = service().captureBefore(context(repo));
        QCOMPARE(failedBefore.state, BL_TaskGitDiffState::failed);
        QCOMPARE(failedBefore.repositoryRootPath, std::optional<QString>(repo));
        QVERIFY(!failedBefore.before && !failedBefore.isExact);
        QVERIFY2(failedBefore.errorMessage->startsWith(prefixBefore), qPrintable(*failedBefore.errorMessage));
        // The text after the fixed prefix is git's own error output, so the message is longer than
        // the prefix.
        QVERIFY(failedBefore.errorMessage->size() > prefixBefore.size());

        writeFile(repo + QStringLiteral("/a.txt"), "b\n");
        const auto failedAfter = service().captureAfter(context(repo), before);
        QCOMPARE(failedAfter.state, BL_TaskGitDiffState::failed);
        // A failed end capture keeps the start checkpoint but has no after checkpoint, patch,
        // summary or exactness, and its temporary index is still removed.
        QCOMPARE(failedAfter.before, before.before);
        QVERIFY(!failedAfter.after && !failedAfter.diffFilePath && !failedAfter.summary && !failedAfter.isExact);
        QVERIFY2(failedAfter.errorMessage->startsWith(
                     QStringLiteral("Failed to capture Git after-checkpoint: git commit-tree failed: ")),
            qPrintable(*failedAfter.errorMessage));
        QVERIFY(temporaryFolderIsEmpty());

        // A start checkpoint that does not exist in the repository fails the diff.
        git(repo, {"config", "user.name", "Test Person"});
        git(repo, {"config", "user.email", "test@example.com"});
        BL_TaskGitDiffArtifact unknown = before;
        unknown.before->syntheticCommit = QString(40, u'0');
        const auto failedDiff = service().captureAfter(context(repo), unknown);
        QVERIFY2(failedDiff.errorMessage->startsWith(
                     QStringLiteral("Failed to capture Git after-checkpoint: git diff --patch failed: ")),
            qPrintable(*failedDiff.errorMessage));

        // The logs folder cannot be made: a file is in the way.
        writeFile(m_scratch.filePath(QStringLiteral("blocked")), "file\n");
        // The data folder given to the service is a regular file, so the logs folder under it
        // cannot be created and the capture fails after the commit steps.
        const auto blocked = TaskGitCheckpointService(m_scratch.filePath(QStringLiteral("blocked")))
                                 .captureAfter(context(repo), before);
        QCOMPARE(blocked.state, BL_TaskGitDiffState::failed);
        QCOMPARE(blocked.before, before.before);
        QVERIFY2(blocked.errorMessage->startsWith(QStringLiteral("Failed to capture Git after-checkpoint: The folder")),
            qPrintable(*blocked.errorMessage));
    }

    // A capture starts from the index kept by the one before it, so that git
    // re-reads only what changed; the tree it records is still, byte for
    // byte, the tree of a fresh index: HEAD read into an empty index, every
    // file added, the tree written.
    void treeIsTheTreeOfAFreshIndex_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("settings");
        const QStringList changes {QStringLiteral("unchanged"), QStringLiteral("edited in the same second"),
            QStringLiteral("added"), QStringLiteral("deleted"), QStringLiteral("renamed"),
            QStringLiteral("mode changed"), QStringLiteral("ignored"), QStringLiteral("tracked though ignored"),
            QStringLiteral("symlink"), QStringLiteral("committed")};
        const QStringList settings {QStringLiteral("git defaults"), QStringLiteral("the user's diff settings"),
            QStringLiteral("split index"), QStringLiteral("untracked cache")};
        // Ten changes under four setting groups make forty rows.
        for (const QString &setting : settings) {
            for (const QString &change : changes)
                QTest::newRow(qPrintable(change + QStringLiteral(", ") + setting)) << change << setting;
        }
    }

    void treeIsTheTreeOfAFreshIndex()
    {
        QFETCH(QString, change);
        QFETCH(QString, settings);
        const QString repo = makeRepository(QStringLiteral("fresh-tree-%1").arg(m_tests));
        // The user's diff settings change only how diffs look. The tree a capture writes must
        // match a fresh index's tree regardless.
        const QString config = m_scratch.filePath(QStringLiteral("fresh-tree-%1.gitconfig").arg(m_tests));
        writeFile(config,
            settings == QLatin1String("the user's diff settings")
                ? "[color]\n\tui = always\n[core]\n\tquotePath = true\n[diff]\n\tnoprefix = true\n\texternal = "
                  "echo\n\trenames = copies\n\talgorithm = histogram\n\tcontext = 1\n"
                : "");
        qputenv("GIT_CONFIG_GLOBAL", config.toUtf8());
        const auto unset = qScopeGuard([] { qunsetenv("GIT_CONFIG_GLOBAL"); });
        // The edit below keeps the file's size, inode and time: only its
        // change time could tell, and that is not looked at here.
        git(repo, {"config", "core.trustctime", "false"});
        // Split index and untracked cache change how git stores the repository's index. The
        // capture's trees and the repository's shared index files must not be affected.
        if (settings == QLatin1String("split index"))
            git(repo, {"config", "core.splitIndex", "true"});
        else if (settings == QLatin1String("untracked cache"))
            git(repo, {"config", "core.untrackedCache", "true"});

        const auto path = [&](const QString &name) { return repo + u'/' + name; };
        writeFile(path(QStringLiteral(".gitignore")), "*.log\n");
        writeFile(path(QStringLiteral("a.txt")), "alpha\n");
        writeFile(path(QStringLiteral("b.txt")), "bravo\n");
        {
            // Written a while ago: the kept index records it as it is.
            QFile file(path(QStringLiteral("b.txt")));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-60), QFileDevice::FileModificationTime));
        }
        writeFile(path(QStringLiteral("dir/c.txt")), "charlie\n");
        writeFile(path(QStringLiteral("forced.log")), "tracked\n");
        QVERIFY(QFile::link(QStringLiteral("a.txt"), path(QStringLiteral("link"))));
        git(repo, {"add", "-A"});
        // forced.log matches the ignore pattern but is tracked with -f, so edits to it must still
        // reach the tree.
        git(repo, {"add", "-f", "forced.log"});
        git(repo, {"commit", "-q", "-m", "initial"});
        // Writes a shared index beside the repository's index. sharedIndexes records those files,
        // so a capture that added one would be noticed.
        if (settings == QLatin1String("split index"))
            git(repo, {"update-index", "--split-index"});
        const auto sharedIndexes
            = [&] { return QDir(repo + QStringLiteral("/.git")).entryList({QStringLiteral("sharedindex.*")}); };
        const QStringList sharedBefore = sharedIndexes();

        // The first capture leaves exactly one kept index for this repository. The second capture
        // starts from it.
        const auto first = service().captureBefore(context(repo));
        QCOMPARE(first.state, BL_TaskGitDiffState::pending);
        const QDir kept(TaskGitCheckpointService::keptIndexDirectory());
        const QStringList ofThisRepository {
            QString::fromLatin1(QCryptographicHash::hash(repo.toUtf8(), QCryptographicHash::Sha1).toHex())
            + QStringLiteral("-*")};
        const QFileInfoList keptIndexes = kept.entryInfoList(ofThisRepository, QDir::Files);
        QCOMPARE(keptIndexes.size(), 1);

        if (change == QLatin1String("edited in the same second")) {
            // The file changes within the tick the kept index was written in,
            // keeping its size and time: only its content tells.
            struct stat before = {};
            QCOMPARE(::stat(QFile::encodeName(path(QStringLiteral("b.txt"))).constData(), &before), 0);
            QFile file(path(QStringLiteral("b.txt")));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QCOMPARE(file.write("BRAVO\n"), qint64(6));
            file.close();
            // b.txt gets back its old access and change times, and the kept index is given the
            // same times. Both the stat data and the index's age then fit an unchanged file, so
            // only its content differs.
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path(QStringLiteral("b.txt"))).constData(), times, 0), 0);
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(keptIndexes.first().filePath()).constData(), times, 0), 0);
        } else if (change == QLatin1String("added")) {
            writeFile(path(QStringLiteral("dir/new.txt")), "new\n");
        } else if (change == QLatin1String("deleted")) {
            QVERIFY(QFile::remove(path(QStringLiteral("dir/c.txt"))));
        } else if (change == QLatin1String("renamed")) {
            QVERIFY(QFile::rename(path(QStringLiteral("dir/c.txt")), path(QStringLiteral("dir/moved.txt"))));
        } else if (change == QLatin1String("mode changed")) {
            // Only the exec bit changes, which a tree records as a different file mode.
            QVERIFY(QFile::setPermissions(path(QStringLiteral("a.txt")),
                QFile::permissions(path(QStringLiteral("a.txt"))) | QFileDevice::ExeOwner));
        } else if (change == QLatin1String("ignored")) {
            writeFile(path(QStringLiteral("debug.log")), "ignored\n");
        } else if (change == QLatin1String("tracked though ignored")) {
            writeFile(path(QStringLiteral("forced.log")), "tracked, changed\n");
        } else if (change == QLatin1String("symlink")) {
            QVERIFY(QFile::remove(path(QStringLiteral("link"))));
            QVERIFY(QFile::link(QStringLiteral("b.txt"), path(QStringLiteral("link"))));
            // A link is retargeted and a link to a folder with a blank in its name is added. Both
            // must enter the tree as links.
            QVERIFY(QFile::link(QStringLiteral("dir"), path(QStringLiteral("dir link"))));
        } else if (change == QLatin1String("committed")) {
            // HEAD moves on: the kept index of the old HEAD hands on its stat data.
            writeFile(path(QStringLiteral("a.txt")), "alpha two\n");
            git(repo, {"commit", "-q", "-a", "-m", "second"});
            writeFile(path(QStringLiteral("b.txt")), "bravo two\n");
        }

        BL_TaskGitDiffArtifact second;
        const QStringList commands = traced([&] { second = service().captureBefore(context(repo)); });
        QVERIFY2(second.state == BL_TaskGitDiffState::pending, qPrintable(second.errorMessage.value_or(QString())));
        const QByteArray tree = git(repo, {"rev-parse", second.before->syntheticCommit + "^{tree}"}).trimmed();
        // Nothing was written beside the repository's own index.
        QCOMPARE(sharedIndexes(), sharedBefore);

        // The same recipe as freshTree, on an index in scratch. The fresh tree is built without
        // the kept index or the service.
        const QString fresh = m_scratch.filePath(QStringLiteral("fresh-%1.index").arg(m_tests));
        qputenv("GIT_INDEX_FILE", fresh.toUtf8());
        git(repo, {"read-tree", "HEAD"});
        git(repo, {"add", "-A", "--", "."});
        const QByteArray freshTree = git(repo, {"write-tree"}).trimmed();
        qunsetenv("GIT_INDEX_FILE");
        QCOMPARE(tree, freshTree);
        // Every change except "ignored" must reach the tree. The ignored debug.log is never added,
        // so that tree stays HEAD's.
        if (change != QLatin1String("unchanged"))
            QVERIFY(tree != git(repo, {"rev-parse", "HEAD^{tree}"}).trimmed() || change == QLatin1String("ignored"));

        // HEAD's entries came from the kept index, not from a read of HEAD.
        QCOMPARE(commands.filter(QStringLiteral("read-tree")).size(), change == QLatin1String("committed") ? 2 : 0);
        QVERIFY(temporaryFolderIsEmpty());
        // The second capture replaced or updated the kept index; it did not add a second one for
        // the same repository.
        QCOMPARE(kept.entryList(ofThisRepository, QDir::Files).size(), 1);
    }

    // Settings that cannot change how a file becomes a blob, nor what a
    // capture stages, leave the kept index in use: HEAD's entries come from
    // it, not from a read of HEAD, and it stays kept under the same key.
    void keptIndexOutlivesUnrelatedSettings_data()
    {
        QTest::addColumn<QString>("edit");
        for (const char *edit : {"a branch description", "git remote add", "the upstream git push -u records",
                 "a tracking checkout", "an unrelated setting in an included file",
                 "an unrelated setting in the environment", "a filter's smudge command"})
            QTest::newRow(edit) << QString::fromLatin1(edit);
    }

    void keptIndexOutlivesUnrelatedSettings()
    {
        QFETCH(QString, edit);
        const QString repo = makeRepository(QStringLiteral("unrelated-%1").arg(m_tests));
        const QString config = m_scratch.filePath(QStringLiteral("unrelated-%1.gitconfig").arg(m_tests));
        const QString included = m_scratch.filePath(QStringLiteral("unrelated-%1.included").arg(m_tests));
        // The global configuration includes a second file with a setting that does affect blobs.
        // Later rows edit that file or add settings that do not.
        writeFile(config, QStringLiteral("[include]\n\tpath = %1\n").arg(included).toUtf8());
        writeFile(included, "[core]\n\tautocrlf = input\n");
        qputenv("GIT_CONFIG_GLOBAL", config.toUtf8());
        const auto unset = qScopeGuard([] {
            for (const char *name : {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"})
                qunsetenv(name);
        });
        // Files matching *.up pass through an upper-casing clean filter. The kept index therefore
        // records filtered blobs, which the edits below must not disturb.
        writeFile(repo + QStringLiteral("/.gitattributes"), "*.up filter=up\n");
        git(repo, {"config", "filter.up.clean", "tr a-z A-Z"});
        writeFile(repo + QStringLiteral("/a.txt"), "alpha\n");
        writeFile(repo + QStringLiteral("/sub/words.up"), "second file\n");
        commitAll(repo, QStringLiteral("initial"));
        // Dates the files back so the kept index records them as they are and can be trusted on
        // the next capture.
        writtenAWhileAgo(repo);
        pendingBefore(repo);
        QCOMPARE(keptEntriesOf(repo).size(), 1);
        // The kept index's file name. It must stay the same after an edit that does not affect
        // blobs.
        const QString kept = keptEntriesOf(repo).first().fileName();

        if (edit == QLatin1String("a branch description")) {
            git(repo, {"config", "branch.main.description", "what the branch is for"});
        } else if (edit == QLatin1String("git remote add")) {
            git(repo, {"remote", "add", "origin", m_scratch.filePath(QStringLiteral("elsewhere.git"))});
        } else if (edit == QLatin1String("the upstream git push -u records")) {
            git(repo, {"config", "branch.main.remote", "origin"});
            git(repo, {"config", "branch.main.merge", "refs/heads/main"});
        } else if (edit == QLatin1String("a tracking checkout")) {
            // Creates and checks out topic with tracking settings, which adds configuration and
            // moves HEAD to a new branch of the same commit.
            git(repo, {"checkout", "-q", "--track", "-b", "topic", "main"});
        } else if (edit == QLatin1String("an unrelated setting in an included file")) {
            writeFile(included, "[core]\n\tautocrlf = input\n[alias]\n\tst = status\n");
        } else if (edit == QLatin1String("an unrelated setting in the environment")) {
            qputenv("GIT_CONFIG_COUNT", "1");
            qputenv("GIT_CONFIG_KEY_0", "branch.main.description");
            qputenv("GIT_CONFIG_VALUE_0", "given for this run");
        } else {
            // A smudge command acts only when files are checked out, never on what "add" stores,
            // so it does not affect the tree.
            git(repo, {"config", "filter.up.smudge", "tr A-Z a-z"});
        }

        BL_TaskGitDiffArtifact next;
        const QStringList commands = traced([&] { next = pendingBefore(repo); });
        // No read-tree: HEAD's entries came from the kept index, and the tree still equals the
        // fresh one.
        QCOMPARE(commands.filter(QStringLiteral("read-tree")), QStringList());
        QCOMPARE(treeOf(repo, next.before->syntheticCommit), freshTree(repo));
        QCOMPARE(keptEntriesOf(repo).size(), 1);
        QCOMPARE(keptEntriesOf(repo).first().fileName(), kept);
    }

    // Settings can come from the program's environment, and those can name
    // files (an attributes file, a configuration file to include): an edit
    // of such a file is seen as one of a file git finds by itself is.
    void keptIndexFollowsFilesNamedInTheEnvironment_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("numbered");
        for (const bool numbered : {true, false}) {
            const QString form
                = numbered ? QStringLiteral("GIT_CONFIG_COUNT") : QStringLiteral("GIT_CONFIG_PARAMETERS");
            for (const char *setting : {"core.attributesFile", "include.path"}) {
                QTest::newRow(qPrintable(QString::fromLatin1(setting) + QStringLiteral(" in ") + form))
                    << QString::fromLatin1(setting) << numbered;
            }
        }
    }

    void keptIndexFollowsFilesNamedInTheEnvironment()
    {
        QFETCH(QString, setting);
        QFETCH(bool, numbered);
        const QString repo = makeRepository(QStringLiteral("environment-%1").arg(m_tests));
        const QString named = m_scratch.filePath(QStringLiteral("environment-%1.named").arg(m_tests));
        const bool attributes = setting == QLatin1String("core.attributesFile");
        // Git reads the numbered form as count, key and value variables. The other form uses a
        // single quoted 'key'='value' list.
        if (numbered) {
            qputenv("GIT_CONFIG_COUNT", "1");
            qputenv("GIT_CONFIG_KEY_0", setting.toUtf8());
            qputenv("GIT_CONFIG_VALUE_0", named.toUtf8());
        } else {
            // Either form names the same scratch file, as an attributes file or as a file to
            // include.
            qputenv("GIT_CONFIG_PARAMETERS", QStringLiteral("'%1'='%2'").arg(setting, named).toUtf8());
        }
        const auto unset = qScopeGuard([] {
            for (const char *name :
                {"GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0", "GIT_CONFIG_PARAMETERS"})
                qunsetenv(name);
        });
        const QByteArray upper = "*.up filter=up\n";
        // For the attributes row the filter is defined in the repository and the named file later
        // supplies the mapping. For the include row the mapping is committed and the named file
        // later supplies the filter.
        if (attributes)
            git(repo, {"config", "filter.up.clean", "tr a-z A-Z"});
        else
            writeFile(repo + QStringLiteral("/.gitattributes"), upper);
        // Empty at first, so the first capture keeps an index in which words.up is stored
        // unfiltered.
        writeFile(named, "");
        writeFile(repo + QStringLiteral("/sub/words.up"), "second file\n");
        commitAll(repo, QStringLiteral("initial"));
        writtenAWhileAgo(repo);
        pendingBefore(repo);

        // Only the named file changes. words.up keeps its stat data, so only a check of the named
        // file can tell that it must be read anew.
        writeFile(named, attributes ? upper : QByteArray("[filter \"up\"]\n\tclean = tr a-z A-Z\n"));

        const auto before = pendingBefore(repo);
        QCOMPARE(treeOf(repo, before.before->syntheticCommit), freshTree(repo));
        writeFile(repo + QStringLiteral("/sub/words.up"), "second file\nmore words\n");
        const auto after = service().captureAfter(context(repo), before);
        QCOMPARE(after.state, BL_TaskGitDiffState::ready);
        QCOMPARE(treeOf(repo, after.after->syntheticCommit), freshTree(repo));
        const QByteArray patch = readFile(expectedPatchPath());
        // Upper-case context shows that the before tree already held the filtered text, so the
        // patch shows only the task's added line, counted as one added line in one file.
        QVERIFY2(patch.contains(" SECOND FILE\n+MORE WORDS\n") && !patch.contains("second file"), patch.constData());
        QCOMPARE(after.summary, std::optional<BL_TaskGitDiffSummary>(BL_TaskGitDiffSummary {1, 0, 1}));
    }

    // A filter can come into force through an include whose condition
    // turns true (the branch checked out, a remote added) or whose file is
    // edited: the file is then taken anew, as a fresh index takes it.
    void keptIndexFollowsConditionalIncludes_data()
    {
        QTest::addColumn<QString>("condition");
        QTest::newRow("the branch checked out") << QStringLiteral("onbranch:topic");
        QTest::newRow("a remote added") << QStringLiteral("hasconfig:remote.*.url:https://example.com/**");
        QTest::newRow("the included file edited") << QStringLiteral("gitdir:%REPO%/");
    }

    void keptIndexFollowsConditionalIncludes()
    {
        QFETCH(QString, condition);
        const QString repo = makeRepository(QStringLiteral("conditional-%1").arg(m_tests));
        const QString config = m_scratch.filePath(QStringLiteral("conditional-%1.gitconfig").arg(m_tests));
        const QString included = m_scratch.filePath(QStringLiteral("conditional-%1.included").arg(m_tests));
        // The gitdir condition is true for this repository from the start. Its row changes the
        // included file instead of making a condition true.
        const bool edited = condition.startsWith(QLatin1String("gitdir:"));
        writeFile(config,
            QStringLiteral("[includeIf \"%1\"]\n\tpath = %2\n")
                .arg(QString(condition).replace(QStringLiteral("%REPO%"), repo), included)
                .toUtf8());
        const QByteArray filter = "[filter \"up\"]\n\tclean = tr a-z A-Z\n";
        // The included file holds the filter from the start for the condition rows, which are
        // still false at that point.
        writeFile(included, edited ? QByteArray() : filter);
        qputenv("GIT_CONFIG_GLOBAL", config.toUtf8());
        const auto unset = qScopeGuard([] { qunsetenv("GIT_CONFIG_GLOBAL"); });
        writeFile(repo + QStringLiteral("/.gitattributes"), "*.up filter=up\n");
        writeFile(repo + QStringLiteral("/sub/words.up"), "second file\n");
        commitAll(repo, QStringLiteral("initial"));
        writtenAWhileAgo(repo);
        pendingBefore(repo);

        if (edited)
            writeFile(included, filter);
        else if (condition.startsWith(QLatin1String("onbranch:")))
            git(repo, {"checkout", "-q", "-b", "topic"});
        else
            git(repo, {"remote", "add", "origin", "https://example.com/project.git"});

        const auto before = pendingBefore(repo);
        QCOMPARE(treeOf(repo, before.before->syntheticCommit), freshTree(repo));
        writeFile(repo + QStringLiteral("/sub/words.up"), "second file\nmore words\n");
        const auto after = service().captureAfter(context(repo), before);
        QCOMPARE(after.state, BL_TaskGitDiffState::ready);
        const QByteArray patch = readFile(expectedPatchPath());
        QVERIFY2(patch.contains(" SECOND FILE\n+MORE WORDS\n") && !patch.contains("second file"), patch.constData());
    }

    // Only the user's own kept indexes are taken. An index that another
    // account put in the folder, named and cache-tree'd as one of the user's
    // and holding stat data that match a file whose content is not its
    // entry's, would have git pass over that file; it is cleared away and
    // the tree is taken as a fresh index takes it.
    void keptIndexOfAnotherAccountIsNeverTaken_data()
    {
        QTest::addColumn<bool>("forHead");
        QTest::newRow("named for HEAD, holding an older tree") << true;
        QTest::newRow("named for an earlier commit, holding HEAD's tree") << false;
    }

    void keptIndexOfAnotherAccountIsNeverTaken()
    {
        QFETCH(bool, forHead);
        // Giving a file to another account needs the superuser, so elsewhere the rows are skipped.
        if (::geteuid() != 0)
            QSKIP("Only the superuser can give a file to another account.");
        const QString repo = makeRepository(QStringLiteral("foreign-%1").arg(m_tests));
        // The forged entry's file keeps its size, inode and time: only its
        // change time could tell, and that is not looked at here.
        git(repo, {"config", "core.trustctime", "false"});
        const QString file = repo + QStringLiteral("/a.txt");
        writeFile(file, "one\n");
        writeFile(repo + QStringLiteral("/b.txt"), "bravo\n");
        const QString first = commitAll(repo, QStringLiteral("first"));
        writeFile(file, "two\n");
        const QString second = commitAll(repo, QStringLiteral("second"));
        writtenAWhileAgo(repo);
        // a.txt's stat data as committed. rewrite writes new text and puts back these times, so
        // the size and times stay those of "two".
        struct stat written = {};
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &written), 0);
        const auto rewrite = [&](const QByteArray &text) {
            writeFile(file, text);
            const struct timespec times[2] = {written.st_atim, written.st_mtim};
            QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0), 0);
        };
        pendingBefore(repo);
        QCOMPARE(keptEntriesOf(repo).size(), 1);
        const QString ownName = keptEntriesOf(repo).first().filePath();
        // With names of the form "<hash>-<commit>.<tree>.<key>.index", the second field from the
        // end, counted on dots, is the key. Reusing it makes the planted index look like one of
        // the user's.
        const QString key = ownName.section(u'.', -2, -2);

        // The forged index: the entries of one commit, with the stat data of
        // a.txt as it is while it holds that commit's text; then a.txt takes
        // the other commit's text, keeping those stat data.
        const QString entriesOf = forHead ? first : second;
        // a.txt takes the text that the forged index's entries hold, so "update-index --refresh"
        // records stat data that match the file as it is now.
        rewrite(forHead ? "one\n" : "two\n");
        const QString forged = m_scratch.filePath(QStringLiteral("foreign-%1.index").arg(m_tests));
        qputenv("GIT_INDEX_FILE", forged.toUtf8());
        git(repo, {"read-tree", entriesOf});
        git(repo, {"update-index", "--refresh"});
        const QString forgedTree = QString::fromUtf8(git(repo, {"write-tree"}).trimmed());
        qunsetenv("GIT_INDEX_FILE");
        rewrite(forHead ? "two\n" : "one\n");
        // Named for HEAD (second) or for first, holding the tree of the other commit, with the
        // user's own hash prefix and key.
        const QString planted = QFileInfo(ownName).path() + u'/' + QFileInfo(ownName).fileName().section(u'-', 0, 0)
            + u'-' + (forHead ? second : first) + u'.' + forgedTree + u'.' + key + QStringLiteral(".index");
        QVERIFY(QFile::remove(ownName));
        QVERIFY(QFile::rename(forged, planted));
        // Hands the planted file to an account other than the test's, which the service must
        // notice from the file's owner.
        QCOMPARE(::chown(QFile::encodeName(planted).constData(), 65534, 65534), 0);

        const auto checkpoint = pendingBefore(repo);
        QCOMPARE(treeOf(repo, checkpoint.before->syntheticCommit), freshTree(repo));
        // The planted index is removed, the tree matches a fresh index, and every kept entry left
        // belongs to the effective user.
        QVERIFY(!QFileInfo::exists(planted));
        for (const QFileInfo &kept : keptEntriesOf(repo))
            QCOMPARE(kept.ownerId(), ::geteuid());
    }

    // A capture that is killed leaves its temporary index behind; the next
    // capture removes those of processes that no longer run (and git's lock
    // beside one), and leaves alone whatever may still be in use or is not
    // the user's own file.
    void temporaryIndexesOfEndedProcessesAreRemoved_data()
    {
        QTest::addColumn<QString>("left");
        QTest::addColumn<bool>("removed");
        QTest::newRow("a killed process's") << QStringLiteral("killed") << true;
        QTest::newRow("a killed process's lock") << QStringLiteral("killed lock") << true;
        QTest::newRow("a process's whose id a later process has") << QStringLiteral("id reused") << true;
        QTest::newRow("an unnamed one not written for two days") << QStringLiteral("unnamed old") << true;
        QTest::newRow("a running process's") << QStringLiteral("running") << false;
        QTest::newRow("this process's") << QStringLiteral("this process") << false;
        QTest::newRow("an unnamed one written now") << QStringLiteral("unnamed new") << false;
        QTest::newRow("a killed process's in another process id space") << QStringLiteral("other space") << false;
        QTest::newRow("a link named as a killed process's") << QStringLiteral("link") << false;
        QTest::newRow("another account's of a killed process") << QStringLiteral("other account") << false;
    }

    void temporaryIndexesOfEndedProcessesAreRemoved()
    {
        QFETCH(QString, left);
        QFETCH(bool, removed);
        if (left == QLatin1String("other account") && ::geteuid() != 0)
            QSKIP("Only the superuser can give a file to another account.");
        const QString repo = makeRepository(QStringLiteral("left-behind-%1").arg(m_tests));
        writeFile(repo + QStringLiteral("/a.txt"), "a\n");
        commitAll(repo, QStringLiteral("initial"));

        // What /proc tells of a process: its start time and its id space.
        const auto startOf = [](qint64 pid) -> quint64 {
            // Returns 0 when the process no longer exists, which is why the killed process's start
            // time is read before it is killed.
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly))
                return 0;
            const QByteArray line = stat.readAll();
            // The text after the last ")" skips the command name, which may itself contain spaces
            // or parentheses. Skipping two characters drops the ")" and the following space, and
            // item 19 of the remaining fields is the process's start time.
            return line.mid(line.lastIndexOf(')') + 2).split(' ').value(19).toULongLong();
        };
        struct stat space = {};
        // The inode of /proc/self/ns/pid identifies this process's id space. Temporary index names
        // carry it, so ids from another space are never judged here.
        QCOMPARE(::stat("/proc/self/ns/pid", &space), 0);
        QProcess running;
        running.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(running.waitForStarted());
        const auto stopRunning = qScopeGuard([&] {
            running.kill();
            running.waitForFinished();
        });
        QProcess killed;
        killed.start(QStringLiteral("sleep"), {QStringLiteral("600")});
        QVERIFY(killed.waitForStarted());
        // Pid and start time are taken while the process runs. After the kill and wait, no process
        // has that pair.
        const qint64 killedPid = killed.processId();
        const quint64 killedStart = startOf(killedPid);
        QVERIFY(killedStart > 0);
        killed.kill();
        QVERIFY(killed.waitForFinished());

        // A temporary index's name carries the process id, its start time, its id space and a
        // random UUID, so that another capture can tell whether the process that wrote it still
        // runs.
        const auto named = [&](qint64 pid, quint64 start, quint64 ofSpace) {
            return m_tmp
                + QStringLiteral("/tessaron-task-%1-%2-%3-%4.index")
                      .arg(pid)
                      .arg(start)
                      .arg(ofSpace)
                      .arg(UuidText::lower(QUuid::createUuid()));
        };
        // A name without process fields. Only its age can tell whether it is abandoned, as the two
        // unnamed rows show.
        const QString unnamed
            = m_tmp + QStringLiteral("/tessaron-task-%1.index").arg(UuidText::lower(QUuid::createUuid()));
        const QString killedIndex = named(killedPid, killedStart, space.st_ino);
        QString path;
        // The pid a running process now has, paired with a start time one tick later than its real
        // one, stands for an id that was reused after its writer ended.
        if (left == QLatin1String("killed") || left == QLatin1String("other account"))
            path = killedIndex;
        else if (left == QLatin1String("killed lock"))
            path = killedIndex + QStringLiteral(".lock");
        else if (left == QLatin1String("id reused"))
            path = named(running.processId(), startOf(running.processId()) + 1, space.st_ino);
        else if (left == QLatin1String("running"))
            path = named(running.processId(), startOf(running.processId()), space.st_ino);
        else if (left == QLatin1String("this process"))
            path = named(QCoreApplication::applicationPid(), startOf(QCoreApplication::applicationPid()), space.st_ino);
        else if (left == QLatin1String("other space"))
            path = named(killedPid, killedStart, space.st_ino + 1);
        else if (left.startsWith(QLatin1String("unnamed")))
            path = unnamed;
        const QString target = m_scratch.filePath(QStringLiteral("left-behind-%1.target").arg(m_tests));
        // A link at a killed process's name. Removing the link itself or writing through it would
        // both fail the row.
        if (left == QLatin1String("link")) {
            path = killedIndex;
            writeFile(target, "kept\n");
            QVERIFY(QFile::link(target, path));
        } else {
            // Only git's four-byte index signature. The content never has to be valid, since the
            // cleanup goes by name, owner and age.
            writeFile(path, "DIRC");
        }
        const auto clear = qScopeGuard([&] { QFile::remove(path); });
        if (left == QLatin1String("unnamed old")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            // Two days back, older than the age after which an unnamed index counts as left
            // behind.
            QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addDays(-2), QFileDevice::FileModificationTime));
        } else if (left == QLatin1String("other account")) {
            QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        }

        pendingBefore(repo);
        // Removed means the entry is gone and is not a link. A link left in place therefore counts
        // as kept.
        QCOMPARE(!QFileInfo(path).isSymLink() && !QFileInfo::exists(path), removed);
        if (left == QLatin1String("link"))
            QCOMPARE(readFile(target), QByteArray("kept\n"));
    }

    // A capture's own temporary index is not taken for a left-behind one by
    // another capture that starts while it is in use.
    void temporaryIndexInUseIsKept()
    {
        const QString repo = makeRepository(QStringLiteral("in-use"));
        writeFile(repo + QStringLiteral("/a.txt"), "a\n");
        commitAll(repo, QStringLiteral("initial"));
        const QString other = makeRepository(QStringLiteral("in-use-other"));
        writeFile(other + QStringLiteral("/b.txt"), "b\n");
        commitAll(other, QStringLiteral("initial"));
        // The first tree written waits until it is let go.
        const QString bin = m_scratch.filePath(QStringLiteral("in-use-bin"));
        const QString held = m_scratch.filePath(QStringLiteral("in-use-held"));
        const QString released = m_scratch.filePath(QStringLiteral("in-use-released"));
        // "for last" leaves the last argument in $last. The first write-tree whose mkdir succeeds,
        // which happens once since mkdir is atomic, waits for the release file, giving up after
        // 2400 checks of 0.05 s, about 120 s. Every call then runs the real git.
        writeFile(bin + QStringLiteral("/git"),
            QStringLiteral("#!/bin/sh\n"
                           "for last; do :; done\n"
                           "if [ \"$last\" = write-tree ] && mkdir '%1' 2>/dev/null; then\n"
                           "  n=0\n"
                           "  while [ ! -e '%2' ] && [ $n -lt 2400 ]; do sleep 0.05; n=$((n+1)); done\n"
                           "fi\n"
                           "exec '%3' \"$@\"\n")
                .arg(held, released, QStandardPaths::findExecutable(QStringLiteral("git")))
                .toUtf8());
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/git"), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        // The wrapper comes first in PATH, so the service's "git" resolves to it.
        qputenv("PATH", bin.toUtf8() + ':' + path);
        // Restoring PATH and writing the release file lets a held capture finish even when an
        // assertion below fails.
        const auto restore = qScopeGuard([&] {
            qputenv("PATH", path);
            writeFile(released, "");
        });

        // This capture stops inside write-tree while its temporary index exists. The capture of
        // the other repository runs its cleanup at that moment.
        const auto inUse = service().captureBeforeInBackground(context(repo));
        QVERIFY(TestSupport::waitUntil([&] { return QFileInfo::exists(held); }, 120000));
        pendingBefore(other);
        writeFile(released, "");
        QVERIFY(TestSupport::waitForFuture(inUse, 120000));
        QCOMPARE(inUse.result().state, BL_TaskGitDiffState::pending);
        // The held capture's tree still matches a fresh index, so its temporary index was not
        // removed under it.
        QCOMPARE(treeOf(repo, inUse.result().before->syntheticCommit), freshTree(repo));
    }

    // The kept indexes hold the names and stat data of the user's files: their
    // folder, and every folder made for it, is the user's alone whatever the
    // umask, and one that an earlier run left open is closed again.
    void keptIndexFolderIsTheUsersAlone()
    {
        const QString repo = makeRepository(QStringLiteral("private-folder"));
        writeFile(repo + QStringLiteral("/a.txt"), "a\n");
        commitAll(repo, QStringLiteral("initial"));
        const QString home = m_scratch.filePath(QStringLiteral("private-folder-home"));
        const QString cache = home + QStringLiteral("/cache");
        const QByteArray previousCache = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", cache.toUtf8());
        // With a umask of 0, any folder or file made with default modes would be open to all, so
        // the modes checked below must be set explicitly.
        const mode_t previousMask = ::umask(0);
        const auto restore = qScopeGuard([&] {
            ::umask(previousMask);
            qputenv("XDG_CACHE_HOME", previousCache);
        });
        // lstat, so a link is judged as itself. The mask 07777 keeps the permission bits together
        // with setuid, setgid and sticky bits.
        const auto ownerOnly = [](const QString &path, int expected) {
            struct stat status = {};
            const int mode
                = ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
            if (mode != expected)
                qWarning("%s has mode %o, not %o", qPrintable(path), mode, expected);
            return mode == expected;
        };
        const QString folder = TaskGitCheckpointService::keptIndexDirectory();
        // The folder follows XDG_CACHE_HOME, which here points into a home that does not exist
        // yet.
        QCOMPARE(folder, cache + QStringLiteral("/tessaron/git-indexes"));

        pendingBefore(repo);
        // Every folder the service had to create, from the home down, ends with mode 0700, and the
        // kept index itself with 0600.
        for (const QString &made : {home, cache, cache + QStringLiteral("/tessaron"), folder})
            QVERIFY(ownerOnly(made, 0700));
        QCOMPARE(keptEntriesOf(repo).size(), 1);
        QVERIFY(ownerOnly(keptEntriesOf(repo).first().filePath(), 0600));

        // Opens two folders as an earlier run might have left them. The next capture must set them
        // back to 0700.
        for (const QString &open : {cache + QStringLiteral("/tessaron"), folder})
            QCOMPARE(::chmod(QFile::encodeName(open).constData(), 0777), 0);
        pendingBefore(repo);
        for (const QString &closed : {cache + QStringLiteral("/tessaron"), folder})
            QVERIFY(ownerOnly(closed, 0700));
    }

    // A kept index is taken only for the tree it holds, whatever its name
    // says; anything at a kept index's name that is not a regular file is
    // cleared away, so the next capture keeps an index there again.
    void keptIndexIsTakenForWhatItHolds_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::newRow("an index whose name names an older tree") << QStringLiteral("older tree");
        QTest::newRow("a folder") << QStringLiteral("folder");
        QTest::newRow("a link to an index elsewhere") << QStringLiteral("link");
    }

    void keptIndexIsTakenForWhatItHolds()
    {
        QFETCH(QString, entry);
        const QString repo = makeRepository(QStringLiteral("kept-name-%1").arg(m_tests));
        writeFile(repo + QStringLiteral("/a.txt"), "one\n");
        const QString first = commitAll(repo, QStringLiteral("first"));
        writeFile(repo + QStringLiteral("/a.txt"), "two\n");
        writeFile(repo + QStringLiteral("/b.txt"), "bravo\n");
        const QString second = commitAll(repo, QStringLiteral("second"));
        const QString headTree = QString::fromLatin1(treeOf(repo, second));
        writtenAWhileAgo(repo);

        pendingBefore(repo);
        QCOMPARE(keptEntriesOf(repo).size(), 1);
        const QString name = keptEntriesOf(repo).first().filePath();
        // The kept index's name contains HEAD's tree. The rows below give that name a different
        // entry to test.
        QVERIFY(name.contains(headTree));
        const QString elsewhere = m_scratch.filePath(QStringLiteral("kept-name-%1.index").arg(m_tests));
        // Renaming to the first commit's tree makes the name claim a tree the file does not hold.
        if (entry == QLatin1String("older tree")) {
            QVERIFY(QFile::rename(name, QString(name).replace(headTree, QString::fromLatin1(treeOf(repo, first)))));
        } else if (entry == QLatin1String("folder")) {
            QVERIFY(QFile::remove(name));
            writeFile(name + QStringLiteral("/inside.txt"), "in the way\n");
        } else {
            QVERIFY(QFile::rename(name, elsewhere));
            QVERIFY(QFile::link(elsewhere, name));
        }
        // Only the link row creates the outside index. In the other rows this reads the
        // missing-file marker, and the final comparison holds trivially.
        const QByteArray planted = readFile(elsewhere);

        // The working tree is HEAD's tree.
        const auto checkpoint = pendingBefore(repo);
        // The files were dated back and left unchanged, so the checkpoint's tree is HEAD's
        // whatever lay at the kept name.
        QCOMPARE(treeOf(repo, checkpoint.before->syntheticCommit), headTree.toLatin1());
        const QFileInfoList kept = keptEntriesOf(repo);
        QCOMPARE(kept.size(), 1);
        QVERIFY(kept.first().isFile() && !kept.first().isSymLink());
        BL_TaskGitDiffArtifact next;
        const QStringList commands = traced([&] { next = pendingBefore(repo); });
        // The index kept after clearing the entry is reused by the next capture without a
        // read-tree.
        QCOMPARE(commands.filter(QStringLiteral("read-tree")), QStringList());
        QCOMPARE(treeOf(repo, next.before->syntheticCommit), headTree.toLatin1());
        // A link is never followed: what it pointed to is as it was.
        QCOMPARE(readFile(elsewhere), planted);
    }

    // Git can be told to trust more than a file's stat data (a file system
    // monitor's word, or the assume-unchanged bit it sets on each entry it
    // adds). A capture's index trusts the stat data alone, so an edit that
    // only such trust would hide is still the task's change.
    void editsAreSeenWhateverGitIsToldToTrust_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("value");
        QTest::newRow("a file system monitor that reports nothing")
            << QStringLiteral("core.fsmonitor") << QStringLiteral("%MONITOR%");
        QTest::newRow("core.ignoreStat") << QStringLiteral("core.ignoreStat") << QStringLiteral("true");
    }

    void editsAreSeenWhateverGitIsToldToTrust()
    {
        QFETCH(QString, setting);
        QFETCH(QString, value);
        const QString repo = makeRepository(QStringLiteral("trust-%1").arg(m_tests));
        const QString monitor = m_scratch.filePath(QStringLiteral("quiet-monitor"));
        // Nothing changed since the token it was given, whenever asked.
        writeFile(monitor, "#!/bin/sh\nprintf 'quiet\\0'\n");
        // The monitor answers every query with a token and no paths, so git is told that no file
        // changed.
        QVERIFY(QFile::setPermissions(monitor, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        // The setting goes into the repository's own configuration, so it is in force for the
        // commits below and for every capture.
        git(repo, {"config", setting, QString(value).replace(QStringLiteral("%MONITOR%"), monitor)});
        writeFile(repo + QStringLiteral("/a.txt"), "alpha\n");
        writeFile(repo + QStringLiteral("/b.txt"), "bravo\n");
        commitAll(repo, QStringLiteral("initial"));
        // The index kept by the first capture is due for renewal at the
        // second (the files are older still), which keeps what git made of
        // it under the setting.
        const qint64 renewal = TaskGitCheckpointService::kKeptIndexRenewalAge.count();
        // The files are dated three renewal ages back and the kept index two below, so the index
        // is due for renewal at the second capture yet still newer than every file.
        writtenAWhileAgo(repo, 3 * renewal);
        pendingBefore(repo);
        QCOMPARE(keptEntriesOf(repo).size(), 1);
        {
            QFile kept(keptEntriesOf(repo).first().filePath());
            QVERIFY(kept.open(QIODevice::ReadWrite));
            QVERIFY(kept.setFileTime(
                QDateTime::currentDateTimeUtc().addSecs(-2 * renewal), QFileDevice::FileModificationTime));
        }
        // The renewal runs under the setting. Any trust git placed in the monitor or in
        // assume-unchanged bits would then be recorded in the index the after capture starts from.
        const auto before = pendingBefore(repo);

        writeFile(repo + QStringLiteral("/a.txt"), "alpha, edited by the task\n");
        const auto after = service().captureAfter(context(repo), before);
        QCOMPARE(after.state, BL_TaskGitDiffState::ready);
        QCOMPARE(treeOf(repo, after.after->syntheticCommit), freshTree(repo));
        // The edit still shows: a.txt lost one line and gained one, in one file.
        QCOMPARE(after.summary, std::optional<BL_TaskGitDiffSummary>(BL_TaskGitDiffSummary {1, 1, 1}));
    }

    // How git turns a file into a blob can change after an index was kept: an
    // attributes file anywhere git reads one, the filter it names, settings
    // from any file git reads them from. A file whose stat data stayed is
    // then taken anew, as a fresh index takes it, and the patch does not blame
    // the task for the difference.
    void keptIndexFollowsAttributesAndFilters_data()
    {
        QTest::addColumn<QString>("change");
        for (const char *change : {".gitattributes at the root", ".gitattributes in a folder", "info/attributes",
                 "core.attributesFile", "the filter's command", "a filter in an included configuration file"})
            QTest::newRow(change) << QString::fromLatin1(change);
    }

    void keptIndexFollowsAttributesAndFilters()
    {
        QFETCH(QString, change);
        const QString repo = makeRepository(QStringLiteral("attributes-%1").arg(m_tests));
        const QString config = m_scratch.filePath(QStringLiteral("attributes-%1.gitconfig").arg(m_tests));
        const QString attributes = m_scratch.filePath(QStringLiteral("attributes-%1.attributes").arg(m_tests));
        const QString included = m_scratch.filePath(QStringLiteral("attributes-%1.included").arg(m_tests));
        // The global configuration names an attributes file and an included file that do not exist
        // yet. Rows create one of them after the first capture.
        writeFile(config,
            QStringLiteral("[core]\n\tattributesFile = %1\n[include]\n\tpath = %2\n")
                .arg(attributes, included)
                .toUtf8());
        qputenv("GIT_CONFIG_GLOBAL", config.toUtf8());
        const auto unset = qScopeGuard([] { qunsetenv("GIT_CONFIG_GLOBAL"); });
        const QByteArray upper = "*.up filter=up\n";
        // These two rows commit the attribute mapping from the start. One defines the filter as
        // cat, which leaves text as it is; the other leaves it undefined until the included file
        // supplies it.
        const bool committedAttributes = change == QLatin1String("the filter's command")
            || change == QLatin1String("a filter in an included configuration file");
        if (committedAttributes)
            writeFile(repo + QStringLiteral("/.gitattributes"), upper);
        // In the other rows the upper-casing filter exists from the start, and only the attribute
        // that applies it arrives later.
        if (change == QLatin1String("the filter's command"))
            git(repo, {"config", "filter.up.clean", "cat"});
        else if (!committedAttributes)
            git(repo, {"config", "filter.up.clean", "tr a-z A-Z"});
        writeFile(repo + QStringLiteral("/sub/words.up"), "second file\n");
        commitAll(repo, QStringLiteral("initial"));
        writtenAWhileAgo(repo);
        pendingBefore(repo);

        if (change == QLatin1String(".gitattributes at the root"))
            writeFile(repo + QStringLiteral("/.gitattributes"), upper);
        else if (change == QLatin1String(".gitattributes in a folder"))
            writeFile(repo + QStringLiteral("/sub/.gitattributes"), upper);
        else if (change == QLatin1String("info/attributes"))
            writeFile(repo + QStringLiteral("/.git/info/attributes"), upper);
        else if (change == QLatin1String("core.attributesFile"))
            writeFile(attributes, upper);
        else if (change == QLatin1String("the filter's command"))
            git(repo, {"config", "filter.up.clean", "tr a-z A-Z"});
        else
            writeFile(included, "[filter \"up\"]\n\tclean = tr a-z A-Z\n");

        const auto before = pendingBefore(repo);
        QCOMPARE(treeOf(repo, before.before->syntheticCommit), freshTree(repo));
        writeFile(repo + QStringLiteral("/sub/words.up"), "second file\nmore words\n");
        const auto after = service().captureAfter(context(repo), before);
        QCOMPARE(after.state, BL_TaskGitDiffState::ready);
        QCOMPARE(treeOf(repo, after.after->syntheticCommit), freshTree(repo));
        const QByteArray patch = readFile(expectedPatchPath());
        // Upper-case context and no lower-case original mean that words.up was filtered in the
        // before tree too, even though its stat data never changed.
        QVERIFY2(patch.contains(" SECOND FILE\n+MORE WORDS\n") && !patch.contains("second file"), patch.constData());
    }

    // A git command that does not end is ended, with all it started, once
    // it has run for the time limit; the capture names it.
    void hungGitCommandIsEnded()
    {
        const QString repo = makeRepository(QStringLiteral("hung"));
        writeFile(repo + QStringLiteral("/a.txt"), "a\n");
        commitAll(repo, QStringLiteral("initial"));
        const QString bin = m_scratch.filePath(QStringLiteral("hung-bin"));
        QVERIFY(QDir().mkpath(bin));
        const QString sleeper = m_scratch.filePath(QStringLiteral("hung-sleeper"));
        // On write-tree the wrapper starts a background sleep, writes its pid to a file and waits
        // for it, so a grandchild of the service outlives the shell unless the whole group is
        // ended.
        writeFile(bin + QStringLiteral("/git"),
            QStringLiteral("#!/bin/sh\n"
                           "for last; do :; done\n"
                           "if [ \"$last\" = write-tree ]; then\n"
                           "  sleep 600 &\n"
                           "  echo $! > '%1'\n"
                           "  wait\n"
                           "fi\n"
                           "exec '%2' \"$@\"\n")
                .arg(sleeper, QStandardPaths::findExecutable(QStringLiteral("git")))
                .toUtf8());
        QVERIFY(QFile::setPermissions(bin + QStringLiteral("/git"), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", bin.toUtf8() + ':' + path);
        const auto restore = qScopeGuard([&] { qputenv("PATH", path); });

        TaskGitCheckpointService limited = service();
        // 1.5 s is below the sleep's 600 s, so the limit is what ends the command. The message
        // states the limit as "1.5 s".
        limited.setCommandTimeLimit(std::chrono::milliseconds(1500));
        const auto failed = limited.captureBefore(context(repo));
        QCOMPARE(failed.state, BL_TaskGitDiffState::failed);
        QCOMPARE(failed.errorMessage.value_or(QString()),
            QStringLiteral("Failed to capture Git before-checkpoint: git write-tree failed: it did not finish within "
                           "1.5 s and was ended."));
        const pid_t sleeping = pid_t(readFile(sleeper).trimmed().toLongLong());
        QVERIFY(sleeping > 0);
        // waitUntil polls until signal 0 fails for the sleeper's pid, meaning the grandchild was
        // ended too, not only the wrapper.
        QVERIFY(TestSupport::waitUntil([&] { return ::kill(sleeping, 0) != 0; }));
        // The temporary index is removed even after a timeout.
        QVERIFY(temporaryFolderIsEmpty());
    }

    void capturesRunInTheBackground()
    {
        const QString repo = makeRepository(QStringLiteral("background"));
        writeFile(repo + QStringLiteral("/a.txt"), "a\n");
        commitAll(repo, QStringLiteral("initial"));

        std::optional<BL_TaskGitDiffArtifact> delivered;
        QThread *deliveredOn = nullptr;
        QObject receiver;
        // The callback is delivered through the receiver on the thread that owns it, here the
        // test's own thread.
        service().captureBeforeInBackground(context(repo), &receiver, [&](BL_TaskGitDiffArtifact artifact) {
            delivered = std::move(artifact);
            deliveredOn = QThread::currentThread();
        });
        QVERIFY(TestSupport::waitUntil([&] { return delivered.has_value(); }));
        QCOMPARE(deliveredOn, QThread::currentThread());
        QCOMPARE(delivered->state, BL_TaskGitDiffState::pending);

        // Without a usable stored start checkpoint one is taken first; nothing
        // changed in between, so the patch is empty.
        BL_TaskGitDiffArtifact hostile = *delivered;
        hostile.before->syntheticCommit = QStringLiteral("--output=/tmp/x");
        // Both an absent stored artifact and one with an option as its commit lead to a new start
        // checkpoint taken at once. Nothing changes in between, so the patch file exists and is
        // empty, with all sums zero.
        for (const std::optional<BL_TaskGitDiffArtifact> &stored :
            {std::optional<BL_TaskGitDiffArtifact>(), std::optional<BL_TaskGitDiffArtifact>(hostile)}) {
            const auto future = service().captureAfterInBackground(context(repo), stored);
            QVERIFY(TestSupport::waitForFuture(future));
            const BL_TaskGitDiffArtifact after = future.result();
            QCOMPARE(after.state, BL_TaskGitDiffState::ready);
            // The before commit is a new one, not the rejected stored text.
            QVERIFY(after.before->syntheticCommit != hostile.before->syntheticCommit);
            QCOMPARE(after.summary, std::optional<BL_TaskGitDiffSummary>(BL_TaskGitDiffSummary {0, 0, 0}));
            QVERIFY(QFileInfo::exists(expectedPatchPath()));
            QCOMPARE(readFile(expectedPatchPath()), QByteArray());
        }

        // A stored start checkpoint is used as it is.
        writeFile(repo + QStringLiteral("/a.txt"), "b\n");
        const auto future = service().captureAfterInBackground(context(repo), delivered);
        QVERIFY(TestSupport::waitForFuture(future));
        // The delivered checkpoint is reused as is, and a.txt's change from "a" to "b" counts as
        // one line removed and one added, in one file.
        QCOMPARE(future.result().before, delivered->before);
        QCOMPARE(future.result().summary, std::optional<BL_TaskGitDiffSummary>(BL_TaskGitDiffSummary {1, 1, 1}));
    }

    // A capture that has ended before its caller attached to it (a quick one
    // on a loaded machine) still hands its artifact over from the event loop,
    // never inside the call that asked for it.
    void capturesAnswerFromTheEventLoop()
    {
        const TestSupport::OneProcessor loaded;
        QObject receiver;
        int delivered = 0;
        int insideTheCall = 0;
        bool calling = false;
        // Counts deliveries, and how many arrived while the starting calls were still on the
        // stack.
        const auto count = [&](BL_TaskGitDiffArtifact artifact) {
            ++delivered;
            insideTheCall += calling;
            QCOMPARE(artifact.state, BL_TaskGitDiffState::unavailable);
        };
        for (int i = 1; i <= 20; ++i) {
            // Without a folder the capture is over at once.
            calling = true;
            // An empty root is unavailable without any git command, so both captures can end
            // before the calls return.
            service().captureBeforeInBackground(context(QString()), &receiver, count);
            service().captureAfterInBackground(context(QString()), std::nullopt, &receiver, count);
            calling = false;
            // Waits for both deliveries of this round before starting the next, so each round's
            // count is exact: two per round, forty after twenty rounds.
            QVERIFY(TestSupport::waitUntil([&] { return delivered == 2 * i; }));
        }
        QCOMPARE(insideTheCall, 0);
    }
};

// Runs with a core application and no GUI. Its event loop is what delivers background results to
// receivers.
QTEST_GUILESS_MAIN(TaskGitCheckpointServiceTest)
#include "tst_taskgitcheckpointservice.moc"
