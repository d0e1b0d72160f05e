#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class AgentWorkspaceFileManager;

// One agent workspace folder of the agent tool: "~/.brimlock/workspace" or
// "~/.brimlock/workspace-<agent id>".
struct AgentWorkspace
{
    QString path; // absolute, without a trailing separator
    QString displayName; // "workspace (default)" or "workspace-coder (coder)"

    friend bool operator==(const AgentWorkspace &, const AgentWorkspace &) = default;
};

// One editable file of an agent workspace; its identity is `relativePath`,
// equality covers both fields.
struct AgentFileEntry
{
    QString relativePath; // a top-level name or "memory/<file name>"
    bool fileExists = false; // when the list was built

    friend bool operator==(const AgentFileEntry &, const AgentFileEntry &) = default;
};

// The model of the agents page: finds the agent workspaces under the user's
// home, lists the Markdown files of the chosen one, loads one into the
// editor, adds and creates memory notes and saves edits. Main thread only;
// every operation reports through the properties below and raises nothing.
// The file work runs in the background, one operation after the other in
// the order they were asked for, each seeing what the ones before it left;
// the user's input (a typed name, the text to save) is taken when asked.
class AgentsSidebarViewModel final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AgentsSidebarViewModel)

public:
    static inline const QString kNoWorkspaceSelected = QStringLiteral("No workspace selected");
    static inline const QString kNoWorkspacesDisplayPath
        = QStringLiteral("~/.brimlock/workspace (+ workspace-<agentId>)");
    static inline const QString kNoWorkspacesError = QStringLiteral(
        "No agent workspaces found under ~/.brimlock/workspace or ~/.brimlock/workspace-* (expected SOUL.md).");
    static inline const QString kMainNodeRootError
        = QStringLiteral("Agents files are only available for local main-node workspaces.");
    static inline const QString kSelectFile = QStringLiteral("Select a file");
    static inline const QString kSelectFileToEdit = QStringLiteral("Select a file to edit.");
    static inline const QString kMemoryFileMissing
        = QStringLiteral("This memory file does not exist yet. Use Create File or Save to create it.");
    static inline const QString kFileMissing = QStringLiteral("This file does not exist in the workspace yet.");
    static inline const QString kEnterName = QStringLiteral("Enter a memory filename first.");
    static inline const QString kNoSeparators = QStringLiteral("Memory filename cannot include path separators.");
    static inline const QString kSelectedExisting = QStringLiteral("Selected existing memory file.");
    static inline const QString kAddedEntry
        = QStringLiteral("Added memory file entry. Select Create File to generate it on disk.");
    static inline const QString kSavedChanges = QStringLiteral("Saved changes to disk.");
    static inline const QString kLeadsOutside = QStringLiteral("The path leads outside the agent workspace.");

    // "MEMORY.md", "SOUL.md", "USER.md", "AGENTS.md", "TOOLS.md".
    static const QStringList &topLevelFiles();

    // `fileManager` does all file access (default: the real file system).
    explicit AgentsSidebarViewModel(
        std::shared_ptr<const AgentWorkspaceFileManager> fileManager = nullptr, QObject *parent = nullptr);
    ~AgentsSidebarViewModel() override;

    const QList<AgentFileEntry> &fileEntries() const { return m_fileEntries; }
    const std::optional<AgentFileEntry> &selectedFileEntry() const { return m_selectedFileEntry; }
    const QString &editorText() const { return m_editorText; }
    const std::optional<QString> &editorMessage() const { return m_editorMessage; }
    bool editorMessageIsError() const { return m_editorMessageIsError; }
    const std::optional<QString> &statusMessage() const { return m_statusMessage; }
    const std::optional<QString> &rootPathError() const { return m_rootPathError; }
    const QString &rootDisplayPath() const { return m_rootDisplayPath; }
    const QList<AgentWorkspace> &agentWorkspaces() const { return m_agentWorkspaces; }
    const std::optional<QString> &selectedAgentWorkspacePath() const { return m_selectedAgentWorkspacePath; }
    const QString &newMemoryFileName() const { return m_newMemoryFileName; }
    bool isSaving() const { return m_isSaving; }
    bool isLoadingAgents() const { return m_discoveriesPending > 0; }
    // The chosen workspace folder.
    const std::optional<QString> &workspaceRoot() const { return m_workspaceRoot; }

    // Whether an operation that replaces the editor's text (a load, a new
    // listing, a save) is asked for and not yet applied: the editor is then
    // read-only, as its text is about to go.
    bool isLoadingFile() const { return m_editorRequestsPending > 0; }
    // A file is selected in a chosen workspace, no save runs, nothing is
    // about to replace the editor, and the editor's text is the selected
    // file's: loaded from it (or empty for a file not on disk yet), never the
    // text of another file or of a file that could not be read.
    bool canSave() const;
    // Whether an operation is still running or waiting for its turn.
    bool hasPendingWork() const { return m_stepRunning || !m_steps.isEmpty(); }
    QString selectedRelativePathDescription() const;

    // What the page writes directly.
    void setSelectedAgentWorkspacePath(const std::optional<QString> &path);
    void setNewMemoryFileName(const QString &name);
    void setEditorText(const QString &text);
    void setSelectedFileEntry(const std::optional<AgentFileEntry> &entry);

    // The active workspace's root: a main node's mirror is refused, anything
    // else (none included) runs the discovery.
    void setWorkspaceRootPath(const std::optional<QString> &rootPath);
    void discoverAgentWorkspacesFromDisk();
    void selectAgentWorkspace(const std::optional<QString> &path);
    void loadSelectedFile();
    void addMemoryFileEntry();
    void createSelectedMemoryFile();
    void saveSelectedFile();

signals:
    // Any property changed; the page redraws from the model.
    void changed();
    // selectedAgentWorkspacePath() took a new value (by the page or by discovery).
    void selectedAgentWorkspacePathChanged();

public:
    // What loading one file gives the editor.
    struct LoadedFile
    {
        QString text;
        QString message;
        bool isError = false;
        // Whether the text stands for the file: false when it could not be read.
        bool holdsFile = true;
    };
    // A rebuilt file list with its selection, loaded.
    struct Listing
    {
        QList<AgentFileEntry> entries;
        AgentFileEntry selected;
        LoadedFile loaded;
    };

private:
    // One operation's turn; it calls `done` when it has applied its result.
    using Step = std::function<void(std::function<void()> done)>;
    void enqueue(Step step);
    // An operation that replaces the editor's text: its step learns its
    // request number; only the newest request's result reaches the editor.
    using EditorStep = std::function<void(quint64 request, std::function<void()> done)>;
    void enqueueEditorStep(EditorStep step);
    bool isNewestEditorRequest(quint64 request) const { return request == m_newestEditorRequest; }
    void runNextStep();
    // Runs `job` in the background, then `apply` with its result here.
    template<typename Job, typename Apply> void runJob(Job job, Apply apply, std::function<void()> done);

    void handleNoWorkspaces();
    void clearWorkspace();
    // A listing made in `root`.
    void applyListing(const Listing &listing, const QString &root);
    // What was loaded from root/relativePath.
    void applyLoad(const LoadedFile &loaded, const QString &root, const QString &relativePath);
    void setEditor(const QString &text, const std::optional<QString> &message, bool isError,
        const std::optional<QString> &file = std::nullopt);

    std::shared_ptr<const AgentWorkspaceFileManager> m_fileManager;
    QList<Step> m_steps;
    bool m_stepRunning = false;
    int m_discoveriesPending = 0;
    QList<AgentFileEntry> m_fileEntries;
    std::optional<AgentFileEntry> m_selectedFileEntry;
    QString m_editorText;
    std::optional<QString> m_editorMessage;
    bool m_editorMessageIsError = false;
    std::optional<QString> m_statusMessage;
    std::optional<QString> m_rootPathError;
    QString m_rootDisplayPath = kNoWorkspaceSelected;
    QList<AgentWorkspace> m_agentWorkspaces;
    std::optional<QString> m_selectedAgentWorkspacePath;
    QString m_newMemoryFileName;
    bool m_isSaving = false;
    std::optional<QString> m_workspaceRoot;
    // The file (root/relative path) whose text the editor holds.
    std::optional<QString> m_editorFile;
    int m_editorRequestsPending = 0;
    quint64 m_newestEditorRequest = 0;
};

// Names in the order the pages list them: the locale's case-insensitive
// order, stable for names that compare equal.
void sortNamesForDisplay(QStringList &names);
