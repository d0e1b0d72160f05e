/*
 * Backs the agents page: finds agent workspace folders under the user's home, lists and loads
 * their Markdown files, and writes memory notes and edits through the shared file manager. Each
 * public operation becomes a step in one queue, and only one step runs at a time; a step's disk
 * work goes to `Background::run` and its result is applied here before the next step starts. Steps
 * that replace the editor's text get a rising request number, and only the newest may touch the
 * editor. Older ones still refresh the file list. `m_editorFile` records which file the editor's
 * text came from, and `canSave` checks it, so text is never written to a file it was not loaded
 * from.
 */
#include "core/agenttools/AgentsSidebarViewModel.h"

#include "core/agenttools/AgentWorkspaceFileManager.h"
#include "core/common/Background.h"

#include <QCollator>
#include <QDir>
#include <QPointer>
#include <QStringDecoder>
#include <algorithm>

namespace {

// Relative paths with this prefix are memory notes. It selects the missing-file message, limits
// which entries may be created, and places notes after the top-level files when an entry is added.
const QString kMemoryPrefix = QStringLiteral("memory/");
// Folder names with this prefix, under the tool folder, are the non-default workspaces; the rest
// of the name is the agent id.
const QString kWorkspacePrefix = QStringLiteral("workspace-");
// A folder counts as a workspace only when it holds this file.
const QString kSoul = QStringLiteral("SOUL.md");

using FileManager = AgentWorkspaceFileManager;
using LoadedFile = AgentsSidebarViewModel::LoadedFile;
using Listing = AgentsSidebarViewModel::Listing;

QString toolFolder(const FileManager &files)
{
    // `cleanPath` folds doubled or trailing separators, so a home of "/home/u/" gives
    // "/home/u/.brimlock".
    return QDir::cleanPath(files.homePath() + QStringLiteral("/.brimlock"));
}

// The text after the last dot of a name, lower-cased; empty without a dot.
QString lowerExtension(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    // "Note.MD" gives "md", "a.b.txt" gives "txt" and "README" gives an empty string.
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

// The agent workspaces, the default one first; nothing when the tool
// folder cannot be listed.
std::optional<QList<AgentWorkspace>> findWorkspaces(const FileManager &files)
{
    const QString tool = toolFolder(files);
    const QString defaultFolder = tool + QStringLiteral("/workspace");
    QList<AgentWorkspace> found;
    // The default folder is checked before the listing, but a failed listing below discards it by
    // returning nothing.
    if (files.exists(defaultFolder) && files.exists(defaultFolder + u'/' + kSoul))
        found.append({defaultFolder, QStringLiteral("workspace (default)")});
    const auto entries = files.visibleEntryNames(tool);
    if (!entries)
        return std::nullopt;
    QStringList names;
    for (const QString &name : *entries) {
        // "workspace" itself lacks the dash, so the default folder is never added twice.
        if (name.startsWith(kWorkspacePrefix) && files.exists(tool + u'/' + name + u'/' + kSoul))
            names.append(name);
    }
    sortNamesForDisplay(names);
    for (const QString &name : std::as_const(names)) {
        // "workspace-coder" gives agent id "coder" and display name "workspace-coder (coder)".
        const QString agentID = name.mid(kWorkspacePrefix.size());
        found.append({tool + u'/' + name, name + QStringLiteral(" (") + agentID + u')'});
    }
    return found;
}

// Reads one workspace file for the editor and never fails outright; every outcome is a
// `LoadedFile` whose message tells the user what happened.
LoadedFile loadFile(const FileManager &files, const QString &root, const QString &relativePath)
{
    const QString path = root + u'/' + relativePath;
    if (!files.exists(path)) {
        // A missing file leaves `holdsFile` at its default of true: the empty text stands for a
        // file not on disk yet, so it can still be saved to create it.
        return {QString(),
            relativePath.startsWith(kMemoryPrefix) ? AgentsSidebarViewModel::kMemoryFileMissing
                                                   : AgentsSidebarViewModel::kFileMissing,
            true};
    }
    const Result<QByteArray> bytes = files.read(path);
    if (!bytes)
        return {QString(), QStringLiteral("Could not read file: ") + bytes.errorMessage(), true, false};
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(*bytes);
    // Bytes that are not valid UTF-8 still load, but the message changes from "Loaded SOUL.md." to
    // "Loaded SOUL.md as UTF-8." so the user knows a decoding took place.
    const QString suffix = decoder.hasError() ? QStringLiteral(" as UTF-8.") : QStringLiteral(".");
    return {std::move(text), QStringLiteral("Loaded ") + relativePath + suffix, false, true};
}

// The five top-level files, then the memory notes; the entry of
// `selectedPath` is selected when listed, else the first, and loaded.
Listing listFiles(const FileManager &files, const QString &root, const std::optional<QString> &selectedPath)
{
    // The five top-level names are always listed, even when missing on disk, so `entries` is never
    // empty and `first()` below is valid.
    QStringList names = AgentsSidebarViewModel::topLevelFiles();
    // An unreadable or absent memory folder lists no notes and is not an error.
    if (const auto memory = files.visibleEntryNames(root + QStringLiteral("/memory"))) {
        QStringList notes;
        for (const QString &name : *memory) {
            if (lowerExtension(name) == QStringLiteral("md"))
                notes.append(name);
        }
        sortNamesForDisplay(notes);
        for (const QString &note : std::as_const(notes))
            names.append(kMemoryPrefix + note);
    }
    names.removeDuplicates();
    Listing listing;
    for (const QString &name : std::as_const(names))
        listing.entries.append({name, files.exists(root + u'/' + name)});
    // With no match the first top-level file is used: a path from another workspace, such as
    // "memory/a.md" when none exists here, falls back to "MEMORY.md".
    listing.selected = listing.entries.first();
    if (selectedPath) {
        for (const AgentFileEntry &entry : std::as_const(listing.entries)) {
            if (entry.relativePath == *selectedPath)
                listing.selected = entry;
        }
    }
    listing.loaded = loadFile(files, root, listing.selected.relativePath);
    return listing;
}

struct Discovery
{
    // Empty when the tool folder could not be listed, and an empty list when it was listed but
    // held no workspace.
    std::optional<QList<AgentWorkspace>> workspaces;
    // Set only when at least one workspace was found; it picks whether the listing is meaningful.
    std::optional<QString> chosen;
    Listing listing;
};

struct NameCheck
{
    // Whether the name resolves inside the workspace on disk, so a link cannot lead a new note
    // outside it.
    bool inside = false;
    LoadedFile loaded;
};

struct WriteOutcome
{
    // The file manager's error text when the write failed; the listing is then left empty.
    std::optional<QString> failure;
    Listing listing;
};

// Writes a file and lists the folder again, off the main thread.
auto writeAndList(std::shared_ptr<const FileManager> files, QString root, QString relativePath, QByteArray content)
{
    // The arguments are moved into the closure, so the job carries its own copies to the
    // background thread.
    return [files = std::move(files), root = std::move(root), relativePath = std::move(relativePath),
               content = std::move(content)] {
        WriteOutcome outcome;
        outcome.failure = files->write(root, relativePath, content);
        // The listing asks for the written path, so that file stays selected and is loaded fresh
        // from disk.
        if (!outcome.failure)
            outcome.listing = listFiles(*files, root, relativePath);
        return outcome;
    };
}

} // namespace

void sortNamesForDisplay(QStringList &names)
{
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // A new collator per call uses the current locale; stable sorting keeps names that compare
    // equal in input order, so ["b.md", "A.md", "a.md"] gives ["A.md", "a.md", "b.md"].
    std::stable_sort(
        names.begin(), names.end(), [&](const QString &a, const QString &b) { return collator.compare(a, b) < 0; });
}

const QStringList &AgentsSidebarViewModel::topLevelFiles()
{
    // Built once on first use; this order is the order shown at the top of every listing.
    static const QStringList files = {QStringLiteral("MEMORY.md"), QStringLiteral("SOUL.md"), QStringLiteral("USER.md"),
        QStringLiteral("AGENTS.md"), QStringLiteral("TOOLS.md")};
    return files;
}

// A null file manager is replaced by a default-constructed one, so `m_fileManager` is never null
// afterwards.
AgentsSidebarViewModel::AgentsSidebarViewModel(
    std::shared_ptr<const AgentWorkspaceFileManager> fileManager, QObject *parent)
    : QObject(parent),
      m_fileManager(fileManager ? std::move(fileManager) : std::make_shared<const AgentWorkspaceFileManager>())
{
}

AgentsSidebarViewModel::~AgentsSidebarViewModel() = default;

bool AgentsSidebarViewModel::canSave() const
{
    // The last check ties the text to the selection: with root "/h/.brimlock/workspace" and entry
    // "SOUL.md" the editor must hold "/h/.brimlock/workspace/SOUL.md".
    return m_selectedFileEntry && m_workspaceRoot && !m_isSaving && !isLoadingFile()
        && m_editorFile == *m_workspaceRoot + u'/' + m_selectedFileEntry->relativePath;
}

QString AgentsSidebarViewModel::selectedRelativePathDescription() const
{
    return m_selectedFileEntry ? m_selectedFileEntry->relativePath : kSelectFile;
}

// Both signals are raised only on a real change, so discovery re-choosing the same workspace
// raises nothing extra.
void AgentsSidebarViewModel::setSelectedAgentWorkspacePath(const std::optional<QString> &path)
{
    if (m_selectedAgentWorkspacePath == path)
        return;
    m_selectedAgentWorkspacePath = path;
    emit changed();
    emit selectedAgentWorkspacePathChanged();
}

void AgentsSidebarViewModel::setNewMemoryFileName(const QString &name)
{
    if (m_newMemoryFileName == name)
        return;
    m_newMemoryFileName = name;
    emit changed();
}

void AgentsSidebarViewModel::setEditorText(const QString &text)
{
    if (m_editorText == text)
        return;
    m_editorText = text;
    emit changed();
}

void AgentsSidebarViewModel::setSelectedFileEntry(const std::optional<AgentFileEntry> &entry)
{
    // Unlike the other setters this raises `changed` even for an equal value; loading is left to
    // `loadSelectedFile`.
    m_selectedFileEntry = entry;
    emit changed();
}

void AgentsSidebarViewModel::enqueue(Step step)
{
    // Steps run strictly in the order asked for; a step already running makes the call below
    // return at once.
    m_steps.append(std::move(step));
    runNextStep();
}

void AgentsSidebarViewModel::runNextStep()
{
    // The flag stops re-entry: a step whose `done` calls back synchronously makes this call run
    // the next step itself, not a second one in parallel.
    if (m_stepRunning || m_steps.isEmpty())
        return;
    m_stepRunning = true;
    const Step step = m_steps.takeFirst();
    // The completion may arrive after the model is gone; the weak pointer turns that into a no-op.
    const QPointer<AgentsSidebarViewModel> self(this);
    step([self] {
        if (!self)
            return;
        self->m_stepRunning = false;
        // `changed` is raised once the queue drains, so `hasPendingWork` turns false together with
        // a redraw.
        if (self->m_steps.isEmpty())
            emit self->changed();
        else
            self->runNextStep();
    });
}

void AgentsSidebarViewModel::enqueueEditorStep(EditorStep step)
{
    // Numbered when asked, not when run, so a later request makes every earlier queued one stale
    // even before they start.
    const quint64 request = ++m_newestEditorRequest;
    ++m_editorRequestsPending;
    enqueue([this, request, step = std::move(step)](std::function<void()> done) {
        // The pending count drops only after the result is applied, so `isLoadingFile` and
        // `canSave` reflect work still on its way.
        step(request, [this, done = std::move(done)] {
            --m_editorRequestsPending;
            done();
        });
    });
    // Until the step lands the editor is read-only and Save disabled.
    emit changed();
}

// The wrapper always calls `done` after `apply`, so an `apply` that returns early still lets the
// queue move on.
template<typename Job, typename Apply>
void AgentsSidebarViewModel::runJob(Job job, Apply apply, std::function<void()> done)
{
    Background::run(std::move(job), this, [apply = std::move(apply), done = std::move(done)](auto result) mutable {
        apply(std::move(result));
        done();
    });
}

void AgentsSidebarViewModel::setWorkspaceRootPath(const std::optional<QString> &rootPath)
{
    const QString trimmed = rootPath.value_or(QString()).trimmed();
    // A main-node address is refused inside the queue, so it clears the workspace only after
    // earlier operations have applied.
    if (!trimmed.isEmpty() && trimmed.startsWith(QStringLiteral("main-node://"))) {
        enqueue([this, trimmed](const std::function<void()> &done) {
            clearWorkspace();
            m_rootDisplayPath = trimmed;
            m_rootPathError = kMainNodeRootError;
            emit changed();
            done();
        });
        return;
    }
    discoverAgentWorkspacesFromDisk();
}

void AgentsSidebarViewModel::discoverAgentWorkspacesFromDisk()
{
    // Raised when asked, so `isLoadingAgents` turns true before the step's turn comes.
    ++m_discoveriesPending;
    enqueueEditorStep([this](quint64 request, std::function<void()> done) {
        // Read at the step's turn, not when asked, so it sees the selection left by earlier steps.
        const std::optional<QString> kept = m_selectedAgentWorkspacePath;
        const std::optional<QString> selectedPath
            = m_selectedFileEntry ? std::optional<QString>(m_selectedFileEntry->relativePath) : std::nullopt;
        runJob(
            [files = m_fileManager, kept, selectedPath] {
                Discovery discovery;
                discovery.workspaces = findWorkspaces(*files);
                if (discovery.workspaces && !discovery.workspaces->isEmpty()) {
                    const auto &found = *discovery.workspaces;
                    const bool keeps = kept && std::any_of(found.begin(), found.end(), [&](const AgentWorkspace &w) {
                        return w.path == *kept;
                    });
                    // The previously chosen workspace is kept when still found; otherwise the
                    // first one, the default when it exists, is chosen.
                    discovery.chosen = keeps ? *kept : found.first().path;
                    discovery.listing = listFiles(*files, QDir::cleanPath(*discovery.chosen), selectedPath);
                }
                return discovery;
            },
            [this, request](Discovery discovery) {
                // A folder that cannot be listed drops the default workspace too.
                m_agentWorkspaces = discovery.workspaces.value_or(QList<AgentWorkspace>());
                if (discovery.chosen) {
                    setSelectedAgentWorkspacePath(discovery.chosen);
                    m_workspaceRoot = QDir::cleanPath(*discovery.chosen);
                    m_rootDisplayPath = *discovery.chosen;
                    m_rootPathError.reset();
                    // A stale request refreshes only the list: a newer request will replace the
                    // editor and selection, and doing it here would flash older text.
                    if (isNewestEditorRequest(request))
                        applyListing(discovery.listing, *m_workspaceRoot);
                    else
                        m_fileEntries = discovery.listing.entries;
                } else {
                    // Covers both an empty result and an unreadable tool folder.
                    handleNoWorkspaces();
                }
                --m_discoveriesPending;
                emit changed();
            },
            std::move(done));
    });
}

// Leaves the workspace list and the selected workspace path alone; only the per-workspace state
// and the editor are emptied.
void AgentsSidebarViewModel::clearWorkspace()
{
    m_workspaceRoot.reset();
    m_fileEntries.clear();
    m_selectedFileEntry.reset();
    m_editorMessage.reset();
    m_statusMessage.reset();
    m_editorText.clear();
    m_editorFile.reset();
}

void AgentsSidebarViewModel::handleNoWorkspaces()
{
    clearWorkspace();
    m_rootDisplayPath = kNoWorkspacesDisplayPath;
    m_rootPathError = kNoWorkspacesError;
    emit changed();
}

void AgentsSidebarViewModel::selectAgentWorkspace(const std::optional<QString> &path)
{
    // An empty or absent path is ignored without queuing anything.
    if (!path || path->isEmpty())
        return;
    enqueueEditorStep([this, path = *path](quint64 request, std::function<void()> done) {
        // The same relative path stays selected when it is listed there too.
        const std::optional<QString> selectedPath
            = m_selectedFileEntry ? std::optional<QString>(m_selectedFileEntry->relativePath) : std::nullopt;
        // The root is normalized before listing, so "a/b/" and "a/b" list the same folder.
        runJob([files = m_fileManager, root = QDir::cleanPath(path),
                   selectedPath] { return listFiles(*files, root, selectedPath); },
            [this, path, request](const Listing &listing) {
                m_workspaceRoot = QDir::cleanPath(path);
                m_rootDisplayPath = path;
                m_rootPathError.reset();
                if (isNewestEditorRequest(request))
                    applyListing(listing, *m_workspaceRoot);
                else
                    m_fileEntries = listing.entries;
                emit changed();
            },
            std::move(done));
    });
}

void AgentsSidebarViewModel::applyListing(const Listing &listing, const QString &root)
{
    m_fileEntries = listing.entries;
    m_selectedFileEntry = listing.selected;
    // The selection comes from the listing, so the loaded text always belongs to the entry made
    // selected here.
    applyLoad(listing.loaded, root, listing.selected.relativePath);
}

void AgentsSidebarViewModel::applyLoad(const LoadedFile &loaded, const QString &root, const QString &relativePath)
{
    setEditor(loaded.text, loaded.message, loaded.isError,
        loaded.holdsFile ? std::optional<QString>(root + u'/' + relativePath) : std::nullopt);
    // A fresh load clears any earlier add, create or save note.
    m_statusMessage.reset();
}

void AgentsSidebarViewModel::setEditor(
    const QString &text, const std::optional<QString> &message, bool isError, const std::optional<QString> &file)
{
    m_editorText = text;
    m_editorMessage = message;
    m_editorMessageIsError = isError;
    m_editorFile = file;
}

void AgentsSidebarViewModel::loadSelectedFile()
{
    // The entry the page has just selected: a tap wins over a list that was
    // being rebuilt meanwhile.
    const std::optional<AgentFileEntry> entry = m_selectedFileEntry;
    enqueueEditorStep([this, entry](quint64 request, std::function<void()> done) {
        // With nothing to load, the editor gets the placeholder and no file path, so `canSave` is
        // false.
        if (!entry || !m_workspaceRoot) {
            if (isNewestEditorRequest(request))
                setEditor(QString(), kSelectFileToEdit, false);
            emit changed();
            done();
            return;
        }
        // The root is captured at the step's turn; a workspace change after that makes the result
        // stale in the check below.
        const QString root = *m_workspaceRoot;
        runJob([files = m_fileManager, root,
                   relativePath = entry->relativePath] { return loadFile(*files, root, relativePath); },
            [this, root, request, entry = *entry](const LoadedFile &loaded) {
                // Another workspace was opened, or another file asked for,
                // meanwhile: this text belongs to nothing shown any more.
                if (m_workspaceRoot != root || !isNewestEditorRequest(request))
                    return;
                const auto listed = std::find_if(m_fileEntries.begin(), m_fileEntries.end(),
                    [&](const AgentFileEntry &e) { return e.relativePath == entry.relativePath; });
                // The listed entry is preferred so that `fileExists` reflects the newest listing
                // rather than the tapped copy.
                m_selectedFileEntry = listed != m_fileEntries.end() ? *listed : entry;
                applyLoad(loaded, root, entry.relativePath);
                emit changed();
            },
            std::move(done));
    });
}

void AgentsSidebarViewModel::addMemoryFileEntry()
{
    // Captured when asked, so what the user types later goes to a later add.
    const QString typed = m_newMemoryFileName;
    enqueueEditorStep([this, typed](quint64 request, std::function<void()> done) {
        if (!m_workspaceRoot) {
            done();
            return;
        }
        // " ideas " becomes "ideas"; an all-space name is the empty case below.
        QString name = typed.trimmed();
        if (name.isEmpty()) {
            m_statusMessage = kEnterName;
            emit changed();
            done();
            return;
        }
        // One file name inside memory/: no separators, no "." or "..", and
        // (checked on disk) nothing that a link could lead out of the
        // workspace.
        const bool singleName = !name.contains(u'/') && !name.contains(u'\\') && !name.contains(QChar(0))
            && name != QStringLiteral(".") && name != QStringLiteral("..");
        if (!singleName) {
            m_statusMessage = kNoSeparators;
            emit changed();
            done();
            return;
        }
        // "Ideas" becomes "memory/Ideas.md"; "x.MD" keeps its ending, as the check ignores case.
        if (!name.toLower().endsWith(QStringLiteral(".md")))
            name += QStringLiteral(".md");
        const QString path = kMemoryPrefix + name;
        const QString root = *m_workspaceRoot;
        runJob(
            [files = m_fileManager, root, path] {
                NameCheck check;
                // Resolved on disk in the background; the file is loaded in the same job, so
                // selecting an existing note needs no second trip.
                check.inside = files->resolvesInside(root, path);
                check.loaded = loadFile(*files, root, path);
                return check;
            },
            [this, root, path, typed, request](const NameCheck &check) {
                // Another workspace was opened meanwhile; the entry is dropped and the typed name
                // stays.
                if (m_workspaceRoot != root)
                    return;
                const auto existing = std::find_if(m_fileEntries.begin(), m_fileEntries.end(),
                    [&](const AgentFileEntry &entry) { return entry.relativePath == path; });
                // A listed file is chosen as a tap on its row would; a new
                // one may not lead out of the workspace.
                if (existing == m_fileEntries.end() && !check.inside) {
                    m_statusMessage = kLeadsOutside;
                    emit changed();
                    return;
                }
                // A name already listed is selected just as a tap would select it; the containment
                // check does not apply.
                if (existing != m_fileEntries.end()) {
                    if (isNewestEditorRequest(request)) {
                        m_selectedFileEntry = *existing;
                        applyLoad(check.loaded, root, path);
                    }
                    m_statusMessage = kSelectedExisting;
                } else {
                    // The new entry is marked not on disk; `createSelectedMemoryFile` or a save
                    // writes it.
                    const AgentFileEntry entry {path, false};
                    m_fileEntries.append(entry);
                    QCollator collator;
                    collator.setCaseSensitivity(Qt::CaseInsensitive);
                    std::stable_sort(m_fileEntries.begin(), m_fileEntries.end(),
                        [&](const AgentFileEntry &a, const AgentFileEntry &b) {
                            const bool aMemory = a.relativePath.startsWith(kMemoryPrefix);
                            const bool bMemory = b.relativePath.startsWith(kMemoryPrefix);
                            // Entries without the memory prefix come first, and each group is in
                            // collator order.
                            if (aMemory != bMemory)
                                return !aMemory;
                            return collator.compare(a.relativePath, b.relativePath) < 0;
                        });
                    if (isNewestEditorRequest(request)) {
                        m_selectedFileEntry = entry;
                        applyLoad(check.loaded, root, path);
                    }
                    m_statusMessage = kAddedEntry;
                }
                // What was typed meanwhile stays.
                if (m_newMemoryFileName == typed)
                    m_newMemoryFileName.clear();
                emit changed();
            },
            std::move(done));
    });
}

void AgentsSidebarViewModel::createSelectedMemoryFile()
{
    // Only a selected memory note that was not on disk at the last listing can be created from the
    // template.
    if (!m_selectedFileEntry || !m_workspaceRoot || m_selectedFileEntry->fileExists
        || !m_selectedFileEntry->relativePath.startsWith(kMemoryPrefix))
        return;
    const QString relativePath = m_selectedFileEntry->relativePath;
    const QString root = *m_workspaceRoot;
    enqueueEditorStep([this, root, relativePath](quint64 request, std::function<void()> done) {
        // An earlier create or save may have written it meanwhile: the
        // template never replaces a file.
        const bool written = std::any_of(m_fileEntries.begin(), m_fileEntries.end(),
            [&](const AgentFileEntry &e) { return e.relativePath == relativePath && e.fileExists; });
        // The step does nothing if the workspace changed or a listing shows the file already
        // written, so the template never overwrites.
        if (m_workspaceRoot != root || written) {
            done();
            return;
        }
        const qsizetype slash = relativePath.lastIndexOf(u'/');
        const QString fileName = relativePath.mid(slash + 1);
        const qsizetype dot = fileName.lastIndexOf(u'.');
        // "memory/ideas.md" gives the title "ideas" and the content "# ideas", then a blank line.
        const QString title = dot < 0 ? fileName : fileName.left(dot);
        const QByteArray content = (QStringLiteral("# ") + title + QStringLiteral("\n\n")).toUtf8();
        runJob(
            writeAndList(m_fileManager, root, relativePath, content),
            [this, root, relativePath, request](const WriteOutcome &outcome) {
                // The editor's text and selection stay as they were; only the message reports the
                // failure.
                if (outcome.failure) {
                    m_editorMessage = QStringLiteral("Could not create file: ") + *outcome.failure;
                    m_editorMessageIsError = true;
                    m_statusMessage.reset();
                    emit changed();
                    return;
                }
                // The note is reported as created even when another workspace is shown, but that
                // list is not touched.
                if (m_workspaceRoot == root) {
                    if (isNewestEditorRequest(request))
                        applyListing(outcome.listing, root);
                    else
                        m_fileEntries = outcome.listing.entries;
                }
                m_statusMessage = QStringLiteral("Created ") + relativePath + u'.';
                emit changed();
            },
            std::move(done));
    });
}

void AgentsSidebarViewModel::saveSelectedFile()
{
    // Only the selected file's own text is written to it.
    if (!canSave())
        return;
    // Set before queuing, so `canSave` turns false at once and further presses are ignored until
    // this save applies.
    m_isSaving = true;
    // What the user sees when pressing Save is what is written.
    const QString relativePath = m_selectedFileEntry->relativePath;
    const QString root = *m_workspaceRoot;
    // Encoded now, so edits made while the save waits are not part of this write.
    const QByteArray content = m_editorText.toUtf8();
    enqueueEditorStep([this, root, relativePath, content](quint64 request, std::function<void()> done) {
        runJob(
            writeAndList(m_fileManager, root, relativePath, content),
            [this, root, relativePath, request](const WriteOutcome &outcome) {
                if (outcome.failure) {
                    m_editorMessage = QStringLiteral("Could not save file: ") + *outcome.failure;
                    m_editorMessageIsError = true;
                    m_statusMessage.reset();
                } else {
                    // A newer request owns the editor, so a stale save refreshes only the list and
                    // leaves the editor and its message alone.
                    if (m_workspaceRoot == root && !isNewestEditorRequest(request)) {
                        m_fileEntries = outcome.listing.entries;
                    } else if (m_workspaceRoot == root) {
                        // Reloads the saved file from disk, and the save message then replaces the
                        // load message.
                        applyListing(outcome.listing, root);
                        m_editorMessage = QStringLiteral("Saved ") + relativePath + u'.';
                        m_editorMessageIsError = false;
                    }
                    m_statusMessage = kSavedChanges;
                }
                // Cleared on every outcome, including failure and a changed workspace, so Save
                // becomes available again.
                m_isSaving = false;
                emit changed();
            },
            std::move(done));
    });
}
