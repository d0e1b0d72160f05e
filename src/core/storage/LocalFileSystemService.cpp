/*
 * Maps a workspace root folder onto its layout. It creates a project, finds the config file and
 * repairs its letter case, lists task files, picks the folder to watch and reads files. Every path
 * is built with child(), which joins the parts and cleans the result. Folder listings go through
 * visibleEntries, which reads the folder with POSIX readdir so that a failed listing is told apart
 * from an empty folder. detectProject runs resolveConfigURL and then
 * normalizeConfigFilenameIfNeeded, first for the root and then for .brimlock. Nothing is kept
 * between calls.
 */
#include "core/storage/LocalFileSystemService.h"

#include "core/storage/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <dirent.h>

namespace {

const QString kBrimlockFolder = QStringLiteral(".brimlock");
const QString kTasksFolder = QStringLiteral("tasks");
const QString kConfigName = QStringLiteral("brimlock.json");

QString child(const QString &folder, const QString &name)
{
    // cleanPath drops doubled slashes and works out "." and ".." from the text alone, so
    // child("/w/", "tasks") gives "/w/tasks".
    return QDir::cleanPath(folder + u'/' + name);
}

bool exists(const QString &path)
{
    return QFileInfo::exists(path);
}

// The names of a folder's direct entries that are not hidden, in name order.
// Reads the folder itself so that a folder that cannot be listed is reported
// rather than taken for an empty one.
Result<QStringList> visibleEntries(const QString &folder)
{
    DIR *directory = ::opendir(QFile::encodeName(folder).constData());
    if (!directory) {
        // errno is copied at once, before building the message can change it.
        const int code = errno;
        return Error::make(
            QStringLiteral("The folder \"%1\" could not be listed: %2").arg(folder, qt_error_string(code)));
    }
    QList<QByteArray> names;
    // readdir returns null both at the end and on failure, so errno is cleared before each call; a
    // non-zero value afterwards means the listing failed.
    errno = 0;
    while (const dirent *entry = ::readdir(directory)) {
        // This skips ".", ".." and every dot entry, such as ".brimlock".
        if (entry->d_name[0] != '.')
            names.append(QByteArray(entry->d_name));
        errno = 0;
    }
    // errno is read before closedir, which may set it again.
    const int code = errno;
    ::closedir(directory);
    if (code != 0) {
        return Error::make(
            QStringLiteral("The folder \"%1\" could not be listed: %2").arg(folder, qt_error_string(code)));
    }
    // The names are sorted as raw bytes, so "B.json" comes before "a.json". They are decoded to
    // QString only after sorting.
    std::sort(names.begin(), names.end());
    QStringList paths;
    paths.reserve(names.size());
    for (const QByteArray &name : std::as_const(names))
        paths.append(child(folder, QFile::decodeName(name)));
    return paths;
}

QString taskFolder(const QString &rootPath)
{
    const QString preferred = child(rootPath, kBrimlockFolder + u'/' + kTasksFolder);
    // This falls back to the root's "tasks" even when that folder is missing too, so callers check
    // whether it exists.
    return exists(preferred) ? preferred : child(rootPath, kTasksFolder);
}

} // namespace

Result<BL_WorkspaceConfig> LocalFileSystemService::initializeProject(
    const QString &rootPath, const QString &name, qint64 agentCount) const
{
    const QString brimlockFolder = child(rootPath, kBrimlockFolder);
    if (auto created = RegularFile::createFolders(brimlockFolder); !created)
        return created.error();
    if (auto created = RegularFile::createFolders(child(brimlockFolder, kTasksFolder)); !created)
        return created.error();

    // A negative count is stored as 0, so -3 becomes 0, and the returned config carries the same
    // value.
    const qint64 count = std::max<qint64>(agentCount, 0);
    QJsonObject config;
    config.insert(QStringLiteral("agent_count"), count);
    config.insert(QStringLiteral("name"), name);
    // QJsonObject keeps its keys sorted, so "agent_count" comes first.
    const QByteArray bytes = QJsonDocument(config).toJson(QJsonDocument::Indented);

    if (auto written = RegularFile::writeAtomically(child(rootPath, kConfigName), bytes); !written)
        return written.error();
    return BL_WorkspaceConfig {name, count};
}

std::optional<QString> LocalFileSystemService::resolveConfigURL(const QString &folder) const
{
    const QString canonical = child(folder, kConfigName);
    // The exact name wins without listing the folder. Otherwise the first visible entry in byte
    // order that matches ignoring case is taken.
    if (exists(canonical))
        return canonical;
    const auto entries = visibleEntries(folder);
    // A folder that cannot be listed reads as having no config.
    if (!entries)
        return std::nullopt;
    for (const QString &entry : *entries) {
        if (QFileInfo(entry).fileName().compare(kConfigName, Qt::CaseInsensitive) == 0)
            return entry;
    }
    return std::nullopt;
}

bool LocalFileSystemService::normalizeConfigFilenameIfNeeded(const QString &configPath, const QString &folder) const
{
    if (QFileInfo(configPath).fileName() == kConfigName)
        return true;
    const QString canonical = child(folder, kConfigName);
    // If another entry already holds the canonical name, the file keeps its own name and false
    // tells the caller to keep using that path.
    if (exists(canonical))
        return false;
    // QFile::rename never replaces an existing file.
    return QFile::rename(configPath, canonical);
}

BrimlockProjectDetection LocalFileSystemService::detectProject(const QString &rootPath) const
{
    const QString brimlockFolder = child(rootPath, kBrimlockFolder);
    std::optional<QString> rootConfig = resolveConfigURL(rootPath);
    std::optional<QString> dotConfig = resolveConfigURL(brimlockFolder);
    // The path is switched to the canonical name only when the file already had it or the rename
    // succeeded.
    if (rootConfig && normalizeConfigFilenameIfNeeded(*rootConfig, rootPath))
        rootConfig = child(rootPath, kConfigName);
    if (dotConfig && normalizeConfigFilenameIfNeeded(*dotConfig, brimlockFolder))
        dotConfig = child(brimlockFolder, kConfigName);

    BrimlockProjectDetection detection;
    detection.hasBrimlockDirectory = exists(brimlockFolder);
    // A config at the root wins over one in .brimlock, even when both exist.
    detection.configURL = rootConfig ? rootConfig : dotConfig;
    return detection;
}

Result<QStringList> LocalFileSystemService::taskFiles(const QString &rootPath) const
{
    const QString folder = taskFolder(rootPath);
    if (!exists(folder))
        return QStringList();
    auto entries = visibleEntries(folder);
    if (!entries)
        return entries.error();
    QStringList files;
    for (const QString &entry : std::as_const(*entries)) {
        // suffix() is the text after the last dot, so "a.task.JSON" matches while a file named
        // "json" with no dot does not.
        if (QFileInfo(entry).suffix().compare(QLatin1String("json"), Qt::CaseInsensitive) == 0)
            files.append(entry);
    }
    return files;
}

QString LocalFileSystemService::watchDirectoryURL(const QString &rootPath) const
{
    // Only a folder can be observed: a plain file of one of these names is
    // passed over, so the watcher sees the folder it stands for appear.
    for (const QString &relative : {kBrimlockFolder + u'/' + kTasksFolder, kTasksFolder, kBrimlockFolder}) {
        const QString candidate = child(rootPath, relative);
        // isDir follows symbolic links, so a link to a folder is accepted.
        if (QFileInfo(candidate).isDir())
            return candidate;
    }
    return QDir::cleanPath(rootPath);
}

Result<QByteArray> LocalFileSystemService::readWorkspaceFile(const QString &path) const
{
    // The size limit and the check that the path is a regular file are left to RegularFile::read.
    return RegularFile::read(path, kMaximumWorkspaceFileSize);
}
