/*
 * Tests for AgentsSidebarViewModel against a temporary home: each test writes files under
 * ~/.brimlock, builds a model, starts work such as discovery, selection, loading, saving or adding
 * a memory name, and then waits with settled() until the model reports no pending work before
 * checking workspace names, the file list, the editor text and the messages. init creates a fresh
 * TestSupport::TemporaryHome before each run and cleanup drops it, so put(), tool() and read()
 * resolve against a clean home each time. WatchedFiles wraps the real AgentWorkspaceFileManager,
 * recording the thread and count of every call and, when asked, blocking listings or reads on
 * semaphores so that a test can observe the model while its background work is still running.
 */
#include "TestSupport.h"
#include "core/agenttools/AgentWorkspaceFileManager.h"
#include "core/agenttools/AgentsSidebarViewModel.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSemaphore>
#include <QtTest>
#include <atomic>
#include <sys/stat.h>

namespace {

// Writes a file under the home, making its folders.
void put(const QString &relativePath, const QByteArray &content = "x")
{
    // QVERIFY here returns only from put, so a failed open is recorded as a failure while the
    // calling test carries on.
    const QString path = QDir::homePath() + u'/' + relativePath;
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// An unreadable file yields a marker rather than an empty array, so comparing it against expected
// bytes fails visibly instead of matching an empty file.
QByteArray read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Uses stat, not lstat, so a link is judged by its target. The tests use this to confirm that a
// pipe or a folder is still there after a write was refused, rather than having been replaced by a
// regular file.
bool isRegularFile(const QString &path)
{
    struct stat status
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode);
}

// Display names in model order, in the form "folder (agentId)", for example "workspace-A (A)" or
// "workspace (default)".
QStringList names(const AgentsSidebarViewModel &model)
{
    QStringList result;
    for (const AgentWorkspace &workspace : model.agentWorkspaces())
        result.append(workspace.displayName);
    return result;
}

// A trailing "?" marks an entry whose fileExists is false, so "MEMORY.md?" means the entry is
// listed but no file exists on disk yet.
QStringList paths(const AgentsSidebarViewModel &model)
{
    QStringList result;
    for (const AgentFileEntry &entry : model.fileEntries())
        result.append(entry.relativePath + (entry.fileExists ? QString() : QStringLiteral("?")));
    return result;
}

// The model's file work runs in the background: waits until it is done.
bool settled(const AgentsSidebarViewModel &model)
{
    // Polls hasPendingWork through TestSupport::waitUntil. Every caller checks the result with
    // QVERIFY, so work that never finishes fails the test instead of letting later checks read a
    // half-updated model.
    return TestSupport::waitUntil([&] { return !model.hasPendingWork(); });
}

QString tool()
{
    // The tool folder inside the current temporary home, under which the workspace folders are
    // created.
    return QDir::homePath() + QStringLiteral("/.brimlock");
}

// The real file system, noting the thread of every call; while `held`, each
// listing waits for the test to let it through.
class WatchedFiles final : public AgentWorkspaceFileManager
{
public:
    // While true, each listing blocks on gate. Tests clear this flag before calling
    // gate.release(100), so listings that arrive afterwards skip the gate and the 100 permits free
    // every call already waiting.
    std::atomic_bool held {false};
    // Mutable because it is acquired inside const overrides, which may run on background threads.
    mutable QSemaphore gate;
    // While set, each read waits for the test to let it through.
    std::atomic_bool heldReads {false};
    // Acquired inside the const read override, and released by the test in the same order as gate:
    // the flag is cleared first, then permits are added.
    mutable QSemaphore readGate;

    // Lets a test prove that no file call ran on a given thread, here the main thread, because
    // every override records its thread through note().
    bool calledOn(QThread *thread) const
    {
        QMutexLocker locker(&m_mutex);
        return m_threads.contains(thread);
    }
    // Counts every call of every override, so a true result from calledOn(false) cannot come from
    // the model never using this object at all.
    int calls() const
    {
        QMutexLocker locker(&m_mutex);
        return m_calls;
    }

    std::optional<QStringList> visibleEntryNames(const QString &folder) const override
    {
        // Records the call before it can block, so the calling thread is counted even while the
        // listing is held.
        note();
        if (held)
            gate.acquire();
        return AgentWorkspaceFileManager::visibleEntryNames(folder);
    }
    bool exists(const QString &path) const override
    {
        note();
        return AgentWorkspaceFileManager::exists(path);
    }
    // Reads the heldReads flag once on entry, so a read that started while the flag was set still
    // waits for a permit after the test clears the flag.
    Result<QByteArray> read(const QString &path) const override
    {
        note();
        if (heldReads)
            readGate.acquire();
        return AgentWorkspaceFileManager::read(path);
    }
    bool resolvesInside(const QString &root, const QString &relativePath) const override
    {
        note();
        return AgentWorkspaceFileManager::resolvesInside(root, relativePath);
    }
    std::optional<QString> write(
        const QString &root, const QString &relativePath, const QByteArray &content) const override
    {
        note();
        return AgentWorkspaceFileManager::write(root, relativePath, content);
    }

private:
    // Guarded by the mutex because the model calls these overrides from background threads while
    // the test reads the results on the main thread.
    void note() const
    {
        QMutexLocker locker(&m_mutex);
        m_threads.insert(QThread::currentThread());
        ++m_calls;
    }
    // The mutex and both fields are mutable so that the const overrides can update them.
    mutable QMutex m_mutex;
    mutable QSet<QThread *> m_threads;
    mutable int m_calls = 0;
};

} // namespace

// Each test starts with only the files it writes, so discovery results and file lists depend on
// that test's setup alone.
class AgentsSidebarViewModelTest final : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test function, and before each data row, giving every run an empty home of
    // its own.
    void init() { m_home = std::make_unique<TestSupport::TemporaryHome>(); }
    void cleanup() { m_home.reset(); }

    // Each row lists files to create and the display names that discovery should produce, in
    // order.
    void discovery_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("expected");

        QTest::newRow("no tool folder") << QStringList {} << QStringList {};
        // Only folders named "workspace" or "workspace-<id>" that contain SOUL.md count.
        // workspace-c has only MEMORY.md, Workspace-x has the wrong case and .workspace-h is
        // hidden, so all three are left out. The default comes first, then A before b because the
        // order ignores case.
        QTest::newRow("default first, agents in case-insensitive order, unmarked and mis-cased left out")
            << QStringList {".brimlock/workspace/SOUL.md", ".brimlock/workspace-b/SOUL.md",
                   ".brimlock/workspace-A/SOUL.md", ".brimlock/workspace-c/MEMORY.md", ".brimlock/Workspace-x/SOUL.md",
                   ".brimlock/.workspace-h/SOUL.md"}
            << QStringList {"workspace (default)", "workspace-A (A)", "workspace-b (b)"};
        // A folder named just "workspace-" still qualifies, and its agent id is the empty string,
        // shown as "()".
        QTest::newRow("bare prefix has an empty agent id")
            << QStringList {".brimlock/workspace-/SOUL.md"} << QStringList {"workspace- ()"};
        // The default folder also needs SOUL.md; with only MEMORY.md it is skipped while
        // workspace-coder is listed.
        QTest::newRow("default without SOUL.md") << QStringList {".brimlock/workspace/MEMORY.md",
            ".brimlock/workspace-coder/SOUL.md"} << QStringList {"workspace-coder (coder)"};
        // A regular file named like a workspace is not a folder and is ignored.
        QTest::newRow("a plain file named like a workspace") << QStringList {".brimlock/workspace-y",
            ".brimlock/workspace/SOUL.md"} << QStringList {"workspace (default)"};
    }

    void discovery()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, expected);
        for (const QString &file : files)
            put(file);
        // Before any root has been set, the display path shows a placeholder text.
        AgentsSidebarViewModel model;
        QCOMPARE(model.rootDisplayPath(), QStringLiteral("No workspace selected"));
        // Setting no root starts discovery in the tool folder, as the following checks on the
        // discovered names show.
        model.setWorkspaceRootPath(std::nullopt);
        QVERIFY(settled(model));
        QCOMPARE(names(model), expected);
        QVERIFY(!model.isLoadingAgents());
        // With nothing found, the model reports kNoWorkspacesError, shows the name pattern it
        // looked for, lists no files and cannot save.
        if (expected.isEmpty()) {
            QCOMPARE(model.rootPathError(), AgentsSidebarViewModel::kNoWorkspacesError);
            QCOMPARE(model.rootDisplayPath(), QStringLiteral("~/.brimlock/workspace (+ workspace-<agentId>)"));
            QVERIFY(model.fileEntries().isEmpty());
            QVERIFY(!model.canSave());
        } else {
            QVERIFY(!model.rootPathError());
            QCOMPARE(model.selectedAgentWorkspacePath(), model.agentWorkspaces().first().path);
            QCOMPARE(model.rootDisplayPath(), model.agentWorkspaces().first().path);
            QCOMPARE(model.selectedFileEntry()->relativePath, QStringLiteral("MEMORY.md"));
        }
    }

    // The list holds five fixed top-level names in a fixed order, each marked missing or present,
    // followed by the .md notes in memory/ sorted without regard to case. The extension test
    // ignores case (A.MD is kept), while c.txt and the hidden .h.md are left out.
    void fileListAndLoading()
    {
        put(".brimlock/workspace/SOUL.md", "soul");
        put(".brimlock/workspace/memory/b.md", "b");
        put(".brimlock/workspace/memory/A.MD", "a");
        put(".brimlock/workspace/memory/c.txt");
        put(".brimlock/workspace/memory/.h.md");
        AgentsSidebarViewModel model;
        model.discoverAgentWorkspacesFromDisk();
        QVERIFY(settled(model));
        QCOMPARE(paths(model),
            QStringList(
                {"MEMORY.md?", "SOUL.md", "USER.md?", "AGENTS.md?", "TOOLS.md?", "memory/A.MD", "memory/b.md"}));
        // The first entry is missing: an error line and an empty editor.
        QCOMPARE(model.editorMessage(), QStringLiteral("This file does not exist in the workspace yet."));
        QVERIFY(model.editorMessageIsError());
        QCOMPARE(model.editorText(), QString());

        // Index 1 is SOUL.md in the list checked above.
        model.setSelectedFileEntry(model.fileEntries().at(1));
        model.loadSelectedFile();
        QVERIFY(settled(model));
        QCOMPARE(model.editorText(), QStringLiteral("soul"));
        QCOMPARE(model.editorMessage(), QStringLiteral("Loaded SOUL.md."));
        QVERIFY(!model.editorMessageIsError());

        // Bytes that are not UTF-8 are repaired, said so, and saved repaired.
        put(".brimlock/workspace/memory/b.md", QByteArray("ok \xff\xfe end"));
        // Index 6 is memory/b.md, which was rewritten just above with the bytes 0xFF and 0xFE,
        // neither of them valid UTF-8.
        model.setSelectedFileEntry(model.fileEntries().at(6));
        model.loadSelectedFile();
        QVERIFY(settled(model));
        // Each invalid byte becomes one U+FFFD, and the message gains "as UTF-8" to signal that
        // the text was repaired.
        QCOMPARE(model.editorText(), QStringLiteral("ok \uFFFD\uFFFD end"));
        QCOMPARE(model.editorMessage(), QStringLiteral("Loaded memory/b.md as UTF-8."));
        // Saving writes back the repaired text, so the file now holds the UTF-8 encoding of each
        // replacement character instead of the original bytes.
        model.saveSelectedFile();
        QVERIFY(settled(model));
        QCOMPARE(
            read(tool() + QStringLiteral("/workspace/memory/b.md")), QStringLiteral("ok \uFFFD\uFFFD end").toUtf8());

        // A folder where a file is expected cannot be read.
        QDir().mkpath(tool() + QStringLiteral("/workspace/USER.md"));
        // Discovery runs again after the folder named USER.md is created; the entry is then
        // selected directly with fileExists set to true.
        model.discoverAgentWorkspacesFromDisk();
        QVERIFY(settled(model));
        model.setSelectedFileEntry(AgentFileEntry {QStringLiteral("USER.md"), true});
        model.loadSelectedFile();
        QVERIFY(settled(model));
        // Reading a folder fails, and the message begins with "Could not read file: " followed by
        // the reason.
        QVERIFY(model.editorMessage()->startsWith(QStringLiteral("Could not read file: ")));
        QVERIFY(model.editorMessageIsError());
    }

    // Switching workspaces keeps the selected relative path when the new workspace lists it;
    // otherwise the selection falls back to the first entry.
    void switchingWorkspacesKeepsTheSelectedPath()
    {
        put(".brimlock/workspace/SOUL.md", "default soul");
        put(".brimlock/workspace/memory/only-here.md", "note");
        put(".brimlock/workspace-coder/SOUL.md", "coder soul");
        AgentsSidebarViewModel model;
        model.discoverAgentWorkspacesFromDisk();
        QVERIFY(settled(model));
        const QString coder = tool() + QStringLiteral("/workspace-coder");

        model.setSelectedFileEntry(AgentFileEntry {QStringLiteral("SOUL.md"), true});
        model.loadSelectedFile();
        QVERIFY(settled(model));
        // Both the path setter and selectAgentWorkspace are called; the checks that follow show
        // the file list and the editor being rebuilt for coder.
        model.setSelectedAgentWorkspacePath(coder);
        model.selectAgentWorkspace(coder);
        QVERIFY(settled(model));
        QCOMPARE(model.selectedFileEntry()->relativePath, QStringLiteral("SOUL.md"));
        QCOMPARE(model.editorText(), QStringLiteral("coder soul"));
        QCOMPARE(model.rootDisplayPath(), coder);

        model.selectAgentWorkspace(tool() + QStringLiteral("/workspace"));
        QVERIFY(settled(model));
        model.setSelectedFileEntry(AgentFileEntry {QStringLiteral("memory/only-here.md"), true});
        model.loadSelectedFile();
        QVERIFY(settled(model));
        model.selectAgentWorkspace(coder);
        QVERIFY(settled(model));
        // memory/only-here.md exists only in the default workspace, so in coder the selection
        // falls back to MEMORY.md.
        QCOMPARE(model.selectedFileEntry()->relativePath, QStringLiteral("MEMORY.md"));

        // Discovery keeps a choice still found and falls back when it is gone.
        model.discoverAgentWorkspacesFromDisk();
        QVERIFY(settled(model));
        QCOMPARE(model.selectedAgentWorkspacePath(), coder);
        QVERIFY(QDir(coder).removeRecursively());
        model.discoverAgentWorkspacesFromDisk();
        QVERIFY(settled(model));
        // Once coder is deleted, rediscovery cannot keep it and selects the first workspace found,
        // the default.
        QCOMPARE(model.selectedAgentWorkspacePath(), tool() + QStringLiteral("/workspace"));
    }

    // Each row gives the root handed to the model and whether the model refuses it.
    void rootPath_data()
    {
        QTest::addColumn<std::optional<QString>>("root");
        QTest::addColumn<bool>("refused");
        // No root, a blank root and a local path are all accepted, and discovery still finds the
        // single default workspace.
        QTest::newRow("none") << std::optional<QString>() << false;
        QTest::newRow("blank") << std::optional<QString>(QStringLiteral("  \n")) << false;
        QTest::newRow("local") << std::optional<QString>(QStringLiteral("/srv/project")) << false;
        QTest::newRow("main node, padded")
            << std::optional<QString>(QStringLiteral("  main-node://10.0.0.2:8080/ab  ")) << true;
    }

    void rootPath()
    {
        QFETCH(std::optional<QString>, root);
        QFETCH(bool, refused);
        put(".brimlock/workspace/SOUL.md");
        AgentsSidebarViewModel model;
        model.setWorkspaceRootPath(root);
        QVERIFY(settled(model));
        if (refused) {
            QCOMPARE(model.rootPathError(), AgentsSidebarViewModel::kMainNodeRootError);
            QCOMPARE(model.rootDisplayPath(), root->trimmed());
            QVERIFY(model.agentWorkspaces().isEmpty()); // no discovery ran
            QVERIFY(model.fileEntries().isEmpty());
        } else {
            QVERIFY(!model.rootPathError());
            QCOMPARE(model.agentWorkspaces().size(), 1);
        }
    }

    // Each row gives the typed name, the expected status, the entry expected to be selected and
    // whether the name field is cleared.
    void addMemoryFile_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("selected"); // empty: the selection stays
        QTest::addColumn<bool>("fieldEmptied");

        const QString added = AgentsSidebarViewModel::kAddedEntry;
        const QString refused = AgentsSidebarViewModel::kNoSeparators;
        // The name is trimmed of blanks and newlines, and .md is appended because it is missing,
        // giving memory/notes.md.
        QTest::newRow("trimmed, .md appended") << " notes \n" << added << "memory/notes.md" << true;
        // A name that already ends in .md, in any case, is kept exactly as typed.
        QTest::newRow("extension case kept") << "Notes.MD" << added << "memory/Notes.MD" << true;
        // A leading dot is accepted here, so ".x" becomes memory/.x.md.
        QTest::newRow("dot name") << ".x" << added << "memory/.x.md" << true;
        // A name matching a listed note selects that note instead of adding a duplicate.
        QTest::newRow("listed: selected")
            << "existing" << AgentsSidebarViewModel::kSelectedExisting << "memory/existing.md" << true;
        // Matching against the list respects case, so Existing.md becomes a new entry alongside
        // existing.md.
        QTest::newRow("listed differs in case: added") << "Existing.md" << added << "memory/Existing.md" << true;
        // Blanks trim to nothing, which gives kEnterName and leaves the field as typed.
        QTest::newRow("empty") << "   " << AgentsSidebarViewModel::kEnterName << "" << false;
        // Slashes, backslashes, absolute paths and the names "." and ".." are all refused with
        // kNoSeparators.
        QTest::newRow("slash") << "a/b" << refused << "" << false;
        QTest::newRow("backslash") << "a\\b" << refused << "" << false;
        QTest::newRow("absolute") << "/etc/passwd" << refused << "" << false;
        QTest::newRow("parent") << ".." << refused << "" << false;
        QTest::newRow("self") << "." << refused << "" << false;
    }

    void addMemoryFile()
    {
        QFETCH(QString, typed);
        QFETCH(QString, status);
        QFETCH(QString, selected);
        QFETCH(bool, fieldEmptied);
        put(".brimlock/workspace/SOUL.md");
        put(".brimlock/workspace/memory/existing.md", "old");
        AgentsSidebarViewModel model;
        model.discoverAgentWorkspacesFromDisk();
        QVERIFY(settled(model));
        model.setNewMemoryFileName(typed);
        model.addMemoryFileEntry();
        QVERIFY(settled(model));
        QCOMPARE(model.statusMessage(), status);
        QCOMPARE(model.newMemoryFileName().isEmpty(), fieldEmptied);
        // On refusal the selection stays on MEMORY.md and the list keeps its six entries: five
        // top-level names plus memory/existing.md.
        if (selected.isEmpty()) {
            QCOMPARE(model.selectedFileEntry()->relativePath, QStringLiteral("MEMORY.md"));
            QCOMPARE(model.fileEntries().size(), 6);
            return;
        }
        QCOMPARE(model.selectedFileEntry()->relativePath, selected);
        // A newly added entry is not on disk yet, so it is selected as missing and the editor
        // shows kMemoryFileMissing.
        if (status == AgentsSidebarViewModel::kAddedEntry) {
            QVERIFY(!model.selectedFileEntry()->fileExists);
            QCOMPARE(model.editorMessage(), AgentsSidebarViewModel::kMemoryFileMissing);
            // Until the next rebuild the whole list is in sorted order.
            QCOMPARE(model.fileEntries().first().relativePath, QStringLiteral("AGENTS.md"));
        }
    }

    // createSelectedMemoryFile writes a "# <stem>" header followed by a blank line, and it acts
    // only on missing entries under memory/.
    void createAndSave()
    {
        put(".brimlock/workspace/SOUL.md");
        AgentsSidebarViewModel model;
        model.discoverAgentWorkspacesFromDisk();
        QVERIFY(settled(model));
        model.setNewMemoryFileName(QStringLiteral("ideas"));
        model.addMemoryFileEntry();
        QVERIFY(settled(model));
        model.createSelectedMemoryFile();
        QVERIFY(settled(model));
        const QString ideas = tool() + QStringLiteral("/workspace/memory/ideas.md");
        // The stem "ideas" gives the content "# ideas\n\n".
        QCOMPARE(read(ideas), QByteArray("# ideas\n\n"));
        QCOMPARE(model.statusMessage(), QStringLiteral("Created memory/ideas.md."));
        QCOMPARE(model.selectedFileEntry(), AgentFileEntry({QStringLiteral("memory/ideas.md"), true}));
        QCOMPARE(model.editorMessage(), QStringLiteral("Loaded memory/ideas.md."));

        // Creating again, or a top-level entry, does nothing.
        model.createSelectedMemoryFile();
        QVERIFY(settled(model));
        QCOMPARE(read(ideas), QByteArray("# ideas\n\n"));

        // Saving a missing top-level file creates it, byte for byte.
        model.setSelectedFileEntry(model.fileEntries().at(2)); // USER.md
        model.loadSelectedFile();
        QVERIFY(settled(model));
        model.createSelectedMemoryFile();
        QVERIFY(settled(model));
        QVERIFY(!QFileInfo::exists(tool() + QStringLiteral("/workspace/USER.md")));
        // The text includes a non-ASCII dash, so comparing against toUtf8() checks that the save
        // writes UTF-8 byte for byte.
        const QString text = QStringLiteral("line one\nzwei — drei\n");
        model.setEditorText(text);
        model.saveSelectedFile();
        QVERIFY(settled(model));
        QCOMPARE(read(tool() + QStringLiteral("/workspace/USER.md")), text.toUtf8());
        // After the save the entry is marked as existing, and both the editor message and the
        // status report the save.
        QCOMPARE(model.selectedFileEntry(), AgentFileEntry({QStringLiteral("USER.md"), true}));
        QCOMPARE(model.editorMessage(), QStringLiteral("Saved USER.md."));
        QCOMPARE(model.statusMessage(), AgentsSidebarViewModel::kSavedChanges);
        QVERIFY(!model.isSaving());

        // An added entry that was never written goes at the next rebuild.
        model.setNewMemoryFileName(QStringLiteral("draft"));
        model.addMemoryFileEntry();
        QVERIFY(settled(model));
        // Selecting the same workspace again rebuilds the list, which drops the unwritten draft
        // and moves the selection back to MEMORY.md.
        model.selectAgentWorkspace(tool() + QStringLiteral("/workspace"));
        QVERIFY(settled(model));
        QCOMPARE(model.selectedFileEntry()->relativePath, QStringLiteral("MEMORY.md"));
        QVERIFY(!paths(model).contains(QStringLiteral("memory/draft.md?")));
    }

    // Symbolic links under the workspace that point outside the home's .brimlock folder may be
    // read but are never written through, and new names resolving outside are refused.
    void linksLeadingOutAreRefused()
    {
        put(".brimlock/workspace/SOUL.md");
        put("outside/secret.md", "keep");
        put("outside-memory/placeholder");
        const QString workspace = tool() + QStringLiteral("/workspace");
        QDir().mkpath(workspace + QStringLiteral("/memory"));
        // memory/secret.md is a link to a file outside the workspace, so it is listed as a memory
        // note.
        QVERIFY(QFile::link(
            QDir::homePath() + QStringLiteral("/outside/secret.md"), workspace + QStringLiteral("/memory/secret.md")));
        AgentsSidebarViewModel model;
        model.discoverAgentWorkspacesFromDisk();
        QVERIFY(settled(model));

        // A listed note that links out can be read but is never written.
        model.setSelectedFileEntry(AgentFileEntry {QStringLiteral("memory/secret.md"), true});
        model.loadSelectedFile();
        QVERIFY(settled(model));
        model.setEditorText(QStringLiteral("overwritten"));
        // The save is refused with a "Could not save file: " message, yet the typed text stays in
        // the editor and the outside file still holds "keep".
        model.saveSelectedFile();
        QVERIFY(settled(model));
        QVERIFY(model.editorMessage()->startsWith(QStringLiteral("Could not save file: ")));
        QVERIFY(model.editorMessageIsError());
        QCOMPARE(model.editorText(), QStringLiteral("overwritten"));
        QCOMPARE(read(QDir::homePath() + QStringLiteral("/outside/secret.md")), QByteArray("keep"));

        // Typing the name of that listed note chooses it, as a tap would.
        model.setSelectedFileEntry(model.fileEntries().first());
        // The load is not awaited before the add; the later settled() waits for both, and the
        // checks show the add selecting and loading the linked note.
        model.loadSelectedFile();
        model.setNewMemoryFileName(QStringLiteral("secret"));
        model.addMemoryFileEntry();
        QVERIFY(settled(model));
        QCOMPARE(model.statusMessage(), AgentsSidebarViewModel::kSelectedExisting);
        QCOMPARE(model.selectedFileEntry()->relativePath, QStringLiteral("memory/secret.md"));
        QCOMPARE(model.editorText(), QStringLiteral("keep"));

        // A memory folder that is a link out refuses new names, saying why.
        QVERIFY(QDir(workspace + QStringLiteral("/memory")).removeRecursively());
        QVERIFY(
            QFile::link(QDir::homePath() + QStringLiteral("/outside-memory"), workspace + QStringLiteral("/memory")));
        model.setNewMemoryFileName(QStringLiteral("fresh"));
        model.addMemoryFileEntry();
        QVERIFY(settled(model));
        // Refused names stay in the field, so the user can correct them.
        QCOMPARE(model.statusMessage(), QStringLiteral("The path leads outside the agent workspace."));
        QCOMPARE(model.newMemoryFileName(), QStringLiteral("fresh"));
        // Forcing the selection onto the refused path still fails at save time, and nothing is
        // created in the outside folder.
        model.setSelectedFileEntry(AgentFileEntry {QStringLiteral("memory/fresh.md"), false});
        model.loadSelectedFile();
        QVERIFY(settled(model));
        model.saveSelectedFile();
        QVERIFY(settled(model));
        QVERIFY(model.editorMessage()->startsWith(QStringLiteral("Could not save file: ")));
        QVERIFY(!QFileInfo::exists(QDir::homePath() + QStringLiteral("/outside-memory/fresh.md")));
    }

    // Typed names beside links: a listed note is chosen whatever it links
    // to; a new name is refused with the reason that holds for it.
    void typedNamesBesideLinks_data()
    {
        QTest::addColumn<bool>("memoryLinksOut"); // the memory folder itself is a link out
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("selected"); // empty: the selection stays
        // These statuses are the expected outcomes for the rows below; the refusal texts are
        // spelled out where no constant is used.
        const QString listed = AgentsSidebarViewModel::kSelectedExisting;
        const QString added = AgentsSidebarViewModel::kAddedEntry;
        const QString outside = QStringLiteral("The path leads outside the agent workspace.");
        const QString separators = QStringLiteral("Memory filename cannot include path separators.");
        // Listed notes are chosen whatever they link to: outside, dangling or inside.
        QTest::newRow("listed note linking to an outside file") << false << "secret" << listed << "memory/secret.md";
        QTest::newRow("the same, typed whole with blanks") << false << " secret.md " << listed << "memory/secret.md";
        QTest::newRow("listed dangling link out") << false << "dangling" << listed << "memory/dangling.md";
        QTest::newRow("listed link inside") << false << "inner.md" << listed << "memory/inner.md";
        // .hidden.md is not listed because its name is hidden, so ".hidden" counts as a new name,
        // which resolves outside and is refused.
        QTest::newRow("hidden link out, not listed") << false << ".hidden" << outside << "";
        QTest::newRow("new name") << false << "fresh" << added << "memory/fresh.md";
        // "../secret" is refused for its separator before any outside check applies.
        QTest::newRow("slash") << false << "../secret" << separators << "";
        QTest::newRow("backslash") << false << "a\\b" << separators << "";
        // Through a linked memory folder, kept.md is listed and chosen, while a new name is
        // refused as leading outside.
        QTest::newRow("linked folder: listed note") << true << "kept" << listed << "memory/kept.md";
        QTest::newRow("linked folder: new name") << true << "fresh" << outside << "";
        QTest::newRow("linked folder: slash") << true << "x/y" << separators << "";
    }
    void typedNamesBesideLinks()
    {
        QFETCH(bool, memoryLinksOut);
        QFETCH(QString, typed);
        QFETCH(QString, status);
        QFETCH(QString, selected);
        put(".brimlock/workspace/SOUL.md", "soul");
        put("outside/secret.md", "keep");
        put("outside-memory/kept.md", "kept");
        const QString home = QDir::homePath();
        const QString memory = tool() + QStringLiteral("/workspace/memory");
        // Either memory itself links out, or it is a real folder holding links to an outside file,
        // a missing file, a hidden name and a file inside the workspace.
        if (memoryLinksOut) {
            QVERIFY(QFile::link(home + QStringLiteral("/outside-memory"), memory));
        } else {
            QVERIFY(QDir().mkpath(memory));
            QVERIFY(QFile::link(home + QStringLiteral("/outside/secret.md"), memory + QStringLiteral("/secret.md")));
            QVERIFY(QFile::link(home + QStringLiteral("/outside/gone.md"), memory + QStringLiteral("/dangling.md")));
            QVERIFY(QFile::link(home + QStringLiteral("/outside/secret.md"), memory + QStringLiteral("/.hidden.md")));
            QVERIFY(QFile::link(tool() + QStringLiteral("/workspace/SOUL.md"), memory + QStringLiteral("/inner.md")));
        }
        AgentsSidebarViewModel model;
        model.discoverAgentWorkspacesFromDisk();
        QVERIFY(settled(model));
        const QStringList listedBefore = paths(model);

        model.setNewMemoryFileName(typed);
        model.addMemoryFileEntry();
        QVERIFY(settled(model));
        // value_or turns a missing status into an empty string, so a row expecting a status fails
        // clearly when none is set.
        QCOMPARE(model.statusMessage().value_or(QString()), status);
        if (selected.isEmpty()) {
            // Refused: nothing changes and the typed name stays to be mended.
            QCOMPARE(model.selectedFileEntry()->relativePath, QStringLiteral("MEMORY.md"));
            QCOMPARE(paths(model), listedBefore);
            QCOMPARE(model.newMemoryFileName(), typed);
        } else {
            QCOMPARE(model.selectedFileEntry()->relativePath, selected);
            QVERIFY(model.newMemoryFileName().isEmpty());
        }
        // Nothing outside the workspace was touched.
        QCOMPARE(read(home + QStringLiteral("/outside/secret.md")), QByteArray("keep"));
        QVERIFY(!QFileInfo::exists(home + QStringLiteral("/outside-memory/fresh.md")));
    }

    // A pipe, a folder or a device is refused at once: read without waiting
    // for a writer, never replaced by a write.
    void onlyRegularFilesAreReadOrReplaced_data()
    {
        // Each row gives the kind of non-regular object to place at memory/odd.md and the exact
        // refusal text expected for it.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("named pipe") << "fifo"
                                    << "It is a named pipe, not a regular file.";
        QTest::newRow("folder") << "folder"
                                << "It is a folder, not a regular file.";
    }
    // Uses AgentWorkspaceFileManager directly, without a model. Opening a pipe that has no writer
    // could block, so this test would hang if read did not refuse it first.
    void onlyRegularFilesAreReadOrReplaced()
    {
        QFETCH(QString, kind);
        QFETCH(QString, refusal);
        const QString root = tool() + QStringLiteral("/workspace");
        QDir().mkpath(root + QStringLiteral("/memory"));
        QString relative = QStringLiteral("memory/odd.md");
        if (kind == QLatin1String("fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(root + u'/' + relative).constData(), 0600), 0);
        else
            QVERIFY(QDir().mkpath(root + u'/' + relative));
        const AgentWorkspaceFileManager files;
        const Result<QByteArray> read = files.read(root + u'/' + relative);
        QVERIFY(!read);
        QCOMPARE(read.errorMessage(), refusal);
        // write returns the refusal text as an error, and the stat check that follows confirms the
        // pipe or folder was not replaced.
        QCOMPARE(files.write(root, relative, "text"), std::optional<QString>(refusal));
        QVERIFY(!isRegularFile(root + u'/' + relative));
        // A character device such as /dev/null gets its own refusal text.
        QCOMPARE(files.read(QStringLiteral("/dev/null")).errorMessage(),
            QStringLiteral("It is a device, not a regular file."));
    }

    // The editor's text only ever goes to the file it came from. While a
    // read is slow, the editor waits read-only and Save does nothing; a read
    // overtaken by another file's is dropped when it lands; a pipe in the
    // list is refused without waiting and cannot be saved over.
    void savedTextBelongsToTheFileItCameFrom()
    {
        put(".brimlock/workspace/SOUL.md", "soul");
        put(".brimlock/workspace/MEMORY.md", "memory");
        put(".brimlock/workspace/memory/slow.md", "slow notes");
        const QString root = tool() + QStringLiteral("/workspace");
        QCOMPARE(::mkfifo(QFile::encodeName(root + QStringLiteral("/memory/pipe.md")).constData(), 0600), 0);
        auto files = std::make_shared<WatchedFiles>();
        AgentsSidebarViewModel model(files);
        model.discoverAgentWorkspacesFromDisk();
        QVERIFY(settled(model));
        // Discovery loads the first entry, MEMORY.md, so the editor holds "memory" and saving is
        // allowed.
        QCOMPARE(model.editorText(), QStringLiteral("memory"));
        QVERIFY(model.canSave());

        // The pipe: refused at once, nothing to save.
        model.setSelectedFileEntry(AgentFileEntry {QStringLiteral("memory/pipe.md"), true});
        model.loadSelectedFile();
        QVERIFY(settled(model));
        QCOMPARE(model.editorMessage(), QStringLiteral("Could not read file: It is a named pipe, not a regular file."));
        QVERIFY(model.editorMessageIsError());
        // A failed read leaves no file owning the editor text, so canSave is false and the
        // following save leaves the pipe in place.
        QVERIFY(!model.canSave());
        model.setEditorText(QStringLiteral("typed over a pipe"));
        model.saveSelectedFile();
        QVERIFY(settled(model));
        QVERIFY(!isRegularFile(root + QStringLiteral("/memory/pipe.md")));

        // A slow read, then another file asked for before it lands.
        files->heldReads = true;
        model.setSelectedFileEntry(AgentFileEntry {QStringLiteral("memory/slow.md"), true});
        model.loadSelectedFile();
        model.setSelectedFileEntry(AgentFileEntry {QStringLiteral("SOUL.md"), true});
        model.loadSelectedFile();
        QVERIFY(model.isLoadingFile());
        // While a read is pending, saving is disabled, and the save call below does not start a
        // save.
        QVERIFY(!model.canSave());
        model.setEditorText(QStringLiteral("typed while loading"));
        model.saveSelectedFile();
        QVERIFY(!model.isSaving());
        files->heldReads = false;
        // The flag is cleared before the permits are added, so later reads do not block; the
        // result of the overtaken slow.md read is dropped.
        files->readGate.release(100);
        QVERIFY(settled(model));
        QVERIFY(!model.isLoadingFile());
        QCOMPARE(model.selectedFileEntry()->relativePath, QStringLiteral("SOUL.md"));
        QCOMPARE(model.editorText(), QStringLiteral("soul"));
        // Neither file received "typed while loading".
        QCOMPARE(read(root + QStringLiteral("/SOUL.md")), QByteArray("soul"));
        QCOMPARE(read(root + QStringLiteral("/memory/slow.md")), QByteArray("slow notes"));

        // Selected but not loaded: the text shown is another file's.
        model.setSelectedFileEntry(AgentFileEntry {QStringLiteral("MEMORY.md"), true});
        // Selecting without loading leaves the previous file's text in the editor, so canSave is
        // false until the load completes.
        QVERIFY(!model.canSave());
        model.loadSelectedFile();
        QVERIFY(settled(model));
        model.setEditorText(QStringLiteral("memory, edited"));
        model.saveSelectedFile();
        QVERIFY(settled(model));
        QCOMPARE(read(root + QStringLiteral("/MEMORY.md")), QByteArray("memory, edited"));
    }

    // Holds the listing of a workspace switch to show that file work runs off the main thread and
    // that later requests wait behind it in order.
    void fileWorkRunsInTheBackgroundInTheOrderAsked()
    {
        put(".brimlock/workspace/SOUL.md", "default soul");
        put(".brimlock/workspace-coder/SOUL.md", "coder soul");
        put(".brimlock/workspace-coder/MEMORY.md", "coder memory");
        auto files = std::make_shared<WatchedFiles>();
        AgentsSidebarViewModel model(files);
        model.discoverAgentWorkspacesFromDisk();
        QVERIFY(settled(model));
        // The default workspace has no MEMORY.md, so the first selected entry is missing and the
        // editor is empty.
        QCOMPARE(model.editorText(), QString());

        // A switch to another workspace is held on its listing: the main
        // thread goes on, and a row tapped meanwhile waits its turn.
        files->held = true;
        const QString coder = tool() + QStringLiteral("/workspace-coder");
        model.setSelectedAgentWorkspacePath(coder);
        model.selectAgentWorkspace(coder);
        model.setSelectedFileEntry(AgentFileEntry {QStringLiteral("SOUL.md"), true});
        model.loadSelectedFile();
        // After a 50 ms wait, the switch is still pending and the display path and editor are
        // unchanged, showing the main thread was not blocked.
        QTest::qWait(50);
        QVERIFY(model.hasPendingWork());
        QCOMPARE(model.rootDisplayPath(), tool() + QStringLiteral("/workspace"));
        QCOMPARE(model.editorText(), QString());
        files->held = false;
        files->gate.release(100);
        // Once released, the switch and then the queued SOUL.md load complete in the order they
        // were requested.
        QVERIFY(settled(model));
        QCOMPARE(model.rootDisplayPath(), coder);
        QCOMPARE(model.selectedFileEntry(), AgentFileEntry({QStringLiteral("SOUL.md"), true}));
        QCOMPARE(model.editorText(), QStringLiteral("coder soul"));

        // Save takes the text shown when it is pressed, and says it is busy.
        model.setEditorText(QStringLiteral("calm coder"));
        model.saveSelectedFile();
        // isSaving is true immediately after the call and canSave is false until the save
        // finishes.
        QVERIFY(model.isSaving());
        QVERIFY(!model.canSave());
        model.setEditorText(QStringLiteral("typed after pressing Save"));
        QVERIFY(settled(model));
        QVERIFY(!model.isSaving());
        // The file holds the text shown when Save was pressed, not the text typed afterwards.
        QCOMPARE(read(coder + QStringLiteral("/SOUL.md")), QByteArray("calm coder"));
        QCOMPARE(model.statusMessage(), AgentsSidebarViewModel::kSavedChanges);

        QVERIFY(files->calls() > 0);
        // Every file call went through WatchedFiles, and none of them ran on the test's main
        // thread.
        QVERIFY(!files->calledOn(QThread::currentThread()));
    }

private:
    std::unique_ptr<TestSupport::TemporaryHome> m_home;
};

// Runs the tests under a QCoreApplication, which gives the model's background work an event loop
// without needing a GUI.
QTEST_GUILESS_MAIN(AgentsSidebarViewModelTest)
#include "tst_agentssidebarviewmodel.moc"
