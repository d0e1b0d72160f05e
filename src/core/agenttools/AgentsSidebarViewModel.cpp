#include "core/agenttools/AgentsSidebarViewModel.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <algorithm>

namespace {

const QString kMemoryPrefix = QStringLiteral("memory/");
const QString kWorkspacePrefix = QStringLiteral("workspace-");
const QString kSoul = QStringLiteral("SOUL.md");

QString toolFolder()
{
    return QDir::cleanPath(QDir::homePath() + QStringLiteral("/.brimlock"));
}

// The folder's entries without hidden ones, or nothing when it cannot be listed.
std::optional<QFileInfoList> listVisible(const QString &folder)
{
    const QFileInfo info(folder);
    if (!info.isDir() || !info.isReadable() || !info.isExecutable())
        return std::nullopt;
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::NoSort);
}

bool isInside(const QString &canonicalRoot, const QString &canonicalPath)
{
    return canonicalPath == canonicalRoot || canonicalPath.startsWith(canonicalRoot + u'/');
}

// Whether `relativePath` under `root` stays inside `root` once every symbolic
// link on the way that already exists is followed.
bool resolvesInside(const QString &root, const QString &relativePath)
{
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty())
        return false;
    QString path = QDir::cleanPath(root + u'/' + relativePath);
    if (!isInside(QDir::cleanPath(root), path))
        return false;
    // The nearest part of the path that exists (a dangling link counts: it
    // leads wherever its target would be).
    while (path != QDir::cleanPath(root)) {
        const QFileInfo info(path);
        if (info.isSymLink()) {
            const QString target = info.symLinkTarget();
            if (!info.exists())
                return isInside(canonicalRoot, QDir::cleanPath(target));
            return isInside(canonicalRoot, QFileInfo(target).canonicalFilePath());
        }
        if (info.exists())
            return isInside(canonicalRoot, info.canonicalFilePath());
        path = info.path();
    }
    return true;
}

const QString kLeadsOutside = QStringLiteral("The path leads outside the agent workspace.");

} // namespace

void sortNamesForDisplay(QStringList &names)
{
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(
        names.begin(), names.end(), [&](const QString &a, const QString &b) { return collator.compare(a, b) < 0; });
}

const QStringList &AgentsSidebarViewModel::topLevelFiles()
{
    static const QStringList files = {QStringLiteral("MEMORY.md"), QStringLiteral("SOUL.md"), QStringLiteral("USER.md"),
        QStringLiteral("AGENTS.md"), QStringLiteral("TOOLS.md")};
    return files;
}

AgentsSidebarViewModel::AgentsSidebarViewModel(QObject *parent) : QObject(parent)
{
}

AgentsSidebarViewModel::~AgentsSidebarViewModel() = default;

QString AgentsSidebarViewModel::selectedRelativePathDescription() const
{
    return m_selectedFileEntry ? m_selectedFileEntry->relativePath : kSelectFile;
}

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
    m_selectedFileEntry = entry;
    emit changed();
}

void AgentsSidebarViewModel::setWorkspaceRootPath(const std::optional<QString> &rootPath)
{
    const QString trimmed = rootPath.value_or(QString()).trimmed();
    if (!trimmed.isEmpty() && trimmed.startsWith(QStringLiteral("main-node://"))) {
        clearWorkspace();
        m_rootDisplayPath = trimmed;
        m_rootPathError = kMainNodeRootError;
        emit changed();
        return;
    }
    discoverAgentWorkspacesFromDisk();
}

void AgentsSidebarViewModel::discoverAgentWorkspacesFromDisk()
{
    m_isLoadingAgents = true;
    emit changed();

    const QString tool = toolFolder();
    const QString defaultFolder = tool + QStringLiteral("/workspace");
    QList<AgentWorkspace> found;
    if (QFileInfo::exists(defaultFolder) && QFileInfo::exists(defaultFolder + u'/' + kSoul))
        found.append({defaultFolder, QStringLiteral("workspace (default)")});

    const auto entries = listVisible(tool);
    if (!entries) {
        m_agentWorkspaces.clear();
        handleNoWorkspaces();
        m_isLoadingAgents = false;
        emit changed();
        return;
    }
    QStringList names;
    for (const QFileInfo &entry : *entries) {
        const QString name = entry.fileName();
        if (name.startsWith(kWorkspacePrefix) && QFileInfo::exists(entry.filePath() + u'/' + kSoul))
            names.append(name);
    }
    sortNamesForDisplay(names);
    for (const QString &name : std::as_const(names)) {
        const QString agentID = name.mid(kWorkspacePrefix.size());
        found.append({tool + u'/' + name, name + QStringLiteral(" (") + agentID + u')'});
    }
    m_agentWorkspaces = found;

    const bool keepsSelection = m_selectedAgentWorkspacePath
        && std::any_of(found.begin(), found.end(),
            [&](const AgentWorkspace &w) { return w.path == *m_selectedAgentWorkspacePath; });
    if (keepsSelection) {
        selectAgentWorkspace(m_selectedAgentWorkspacePath);
    } else if (!found.isEmpty()) {
        setSelectedAgentWorkspacePath(found.first().path);
        selectAgentWorkspace(found.first().path);
    } else {
        handleNoWorkspaces();
    }
    m_isLoadingAgents = false;
    emit changed();
}

void AgentsSidebarViewModel::clearWorkspace()
{
    m_workspaceRoot.reset();
    m_fileEntries.clear();
    m_selectedFileEntry.reset();
    m_editorMessage.reset();
    m_statusMessage.reset();
    m_editorText.clear();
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
    if (!path || path->isEmpty())
        return;
    m_workspaceRoot = QDir::cleanPath(*path);
    m_rootDisplayPath = *path;
    m_rootPathError.reset();
    refreshFileEntries();
    emit changed();
}

void AgentsSidebarViewModel::refreshFileEntries()
{
    if (!m_workspaceRoot)
        return;
    const QString root = *m_workspaceRoot;
    QStringList names = topLevelFiles();
    if (const auto memory = listVisible(root + QStringLiteral("/memory"))) {
        QStringList notes;
        for (const QFileInfo &entry : *memory) {
            if (entry.suffix().toLower() == QStringLiteral("md"))
                notes.append(entry.fileName());
        }
        sortNamesForDisplay(notes);
        for (const QString &note : std::as_const(notes))
            names.append(kMemoryPrefix + note);
    }
    names.removeDuplicates();
    m_fileEntries.clear();
    for (const QString &name : std::as_const(names))
        m_fileEntries.append({name, QFileInfo::exists(root + u'/' + name)});

    std::optional<AgentFileEntry> selection;
    if (m_selectedFileEntry) {
        for (const AgentFileEntry &entry : std::as_const(m_fileEntries)) {
            if (entry.relativePath == m_selectedFileEntry->relativePath)
                selection = entry;
        }
    }
    m_selectedFileEntry = selection ? selection : std::optional<AgentFileEntry>(m_fileEntries.first());
    loadSelectedFile();
}

void AgentsSidebarViewModel::setEditor(const QString &text, const std::optional<QString> &message, bool isError)
{
    m_editorText = text;
    m_editorMessage = message;
    m_editorMessageIsError = isError;
}

void AgentsSidebarViewModel::loadSelectedFile()
{
    if (!m_selectedFileEntry || !m_workspaceRoot) {
        setEditor(QString(), kSelectFileToEdit, false);
        emit changed();
        return;
    }
    const QString relativePath = m_selectedFileEntry->relativePath;
    const QFileInfo info(*m_workspaceRoot + u'/' + relativePath);
    m_statusMessage.reset();
    if (!info.exists()) {
        setEditor(QString(), relativePath.startsWith(kMemoryPrefix) ? kMemoryFileMissing : kFileMissing, true);
        emit changed();
        return;
    }
    QFile file(info.filePath());
    QString failure;
    QByteArray bytes;
    if (info.isDir())
        failure = QStringLiteral("Is a directory");
    else if (!file.open(QIODevice::ReadOnly))
        failure = file.errorString();
    else {
        bytes = file.readAll();
        if (file.error() != QFileDevice::NoError)
            failure = file.errorString();
    }
    if (!failure.isEmpty()) {
        setEditor(QString(), QStringLiteral("Could not read file: ") + failure, true);
        emit changed();
        return;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    const QString suffix = decoder.hasError() ? QStringLiteral(" as UTF-8.") : QStringLiteral(".");
    setEditor(text, QStringLiteral("Loaded ") + relativePath + suffix, false);
    emit changed();
}

void AgentsSidebarViewModel::addMemoryFileEntry()
{
    if (!m_workspaceRoot)
        return;
    QString name = m_newMemoryFileName.trimmed();
    if (name.isEmpty()) {
        m_statusMessage = kEnterName;
        emit changed();
        return;
    }
    // One file name inside memory/: no separators, no "." or "..", nothing
    // that a link could lead out of the workspace.
    const bool singleName = !name.contains(u'/') && !name.contains(u'\\') && !name.contains(QChar(0))
        && name != QStringLiteral(".") && name != QStringLiteral("..");
    if (singleName && !name.toLower().endsWith(QStringLiteral(".md")))
        name += QStringLiteral(".md");
    const QString path = kMemoryPrefix + name;
    if (!singleName || !resolvesInside(*m_workspaceRoot, path)) {
        m_statusMessage = kNoSeparators;
        emit changed();
        return;
    }
    const auto existing = std::find_if(m_fileEntries.begin(), m_fileEntries.end(),
        [&](const AgentFileEntry &entry) { return entry.relativePath == path; });
    if (existing != m_fileEntries.end()) {
        m_selectedFileEntry = *existing;
        loadSelectedFile();
        m_statusMessage = kSelectedExisting;
    } else {
        const AgentFileEntry entry {path, false};
        m_fileEntries.append(entry);
        QCollator collator;
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        std::stable_sort(
            m_fileEntries.begin(), m_fileEntries.end(), [&](const AgentFileEntry &a, const AgentFileEntry &b) {
                const bool aMemory = a.relativePath.startsWith(kMemoryPrefix);
                const bool bMemory = b.relativePath.startsWith(kMemoryPrefix);
                if (aMemory != bMemory)
                    return !aMemory;
                return collator.compare(a.relativePath, b.relativePath) < 0;
            });
        m_selectedFileEntry = entry;
        loadSelectedFile();
        m_statusMessage = kAddedEntry;
    }
    m_newMemoryFileName.clear();
    emit changed();
}

std::optional<QString> AgentsSidebarViewModel::writeFile(const QString &relativePath, const QByteArray &content) const
{
    const QString root = *m_workspaceRoot;
    if (!resolvesInside(root, relativePath))
        return kLeadsOutside;
    const QFileInfo target(root + u'/' + relativePath);
    if (!QDir().mkpath(target.path()))
        return QStringLiteral("Could not create the folder ") + target.path() + u'.';
    // Checked again once the folders exist: nothing on the way leads out.
    if (!resolvesInside(root, relativePath))
        return kLeadsOutside;
    QSaveFile file(target.filePath());
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (file.write(content) != content.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return reason;
    }
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

void AgentsSidebarViewModel::createSelectedMemoryFile()
{
    if (!m_selectedFileEntry || !m_workspaceRoot || m_selectedFileEntry->fileExists
        || !m_selectedFileEntry->relativePath.startsWith(kMemoryPrefix))
        return;
    const QString relativePath = m_selectedFileEntry->relativePath;
    const QString title = QFileInfo(relativePath).completeBaseName();
    const QByteArray content = (QStringLiteral("# ") + title + QStringLiteral("\n\n")).toUtf8();
    if (const auto failure = writeFile(relativePath, content)) {
        m_editorMessage = QStringLiteral("Could not create file: ") + *failure;
        m_editorMessageIsError = true;
        m_statusMessage.reset();
        emit changed();
        return;
    }
    refreshFileEntries();
    m_statusMessage = QStringLiteral("Created ") + relativePath + u'.';
    emit changed();
}

void AgentsSidebarViewModel::saveSelectedFile()
{
    if (!m_selectedFileEntry || !m_workspaceRoot || m_isSaving)
        return;
    m_isSaving = true;
    emit changed();
    const QString relativePath = m_selectedFileEntry->relativePath;
    if (const auto failure = writeFile(relativePath, m_editorText.toUtf8())) {
        m_editorMessage = QStringLiteral("Could not save file: ") + *failure;
        m_editorMessageIsError = true;
        m_statusMessage.reset();
    } else {
        refreshFileEntries();
        m_editorMessage = QStringLiteral("Saved ") + relativePath + u'.';
        m_editorMessageIsError = false;
        m_statusMessage = kSavedChanges;
    }
    m_isSaving = false;
    emit changed();
}
