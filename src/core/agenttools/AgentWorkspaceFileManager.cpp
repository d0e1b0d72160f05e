#include "core/agenttools/AgentWorkspaceFileManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

bool isInside(const QString &canonicalRoot, const QString &canonicalPath)
{
    return canonicalPath == canonicalRoot || canonicalPath.startsWith(canonicalRoot + u'/');
}

const QString kLeadsOutside = QStringLiteral("The path leads outside the agent workspace.");

} // namespace

AgentWorkspaceFileManager::~AgentWorkspaceFileManager() = default;

QString AgentWorkspaceFileManager::homePath() const
{
    return QDir::homePath();
}

std::optional<QStringList> AgentWorkspaceFileManager::visibleEntryNames(const QString &folder) const
{
    const QFileInfo info(folder);
    if (!info.isDir() || !info.isReadable() || !info.isExecutable())
        return std::nullopt;
    // System: dangling links are entries too.
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::NoSort);
}

bool AgentWorkspaceFileManager::exists(const QString &path) const
{
    return QFileInfo::exists(path);
}

Result<QByteArray> AgentWorkspaceFileManager::read(const QString &path) const
{
    if (QFileInfo(path).isDir())
        return Error::make(QStringLiteral("Is a directory"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Error::make(file.errorString());
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return Error::make(file.errorString());
    return bytes;
}

bool AgentWorkspaceFileManager::resolvesInside(const QString &root, const QString &relativePath) const
{
    const QString cleanRoot = QDir::cleanPath(root);
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    if (canonicalRoot.isEmpty())
        return false;
    QString path = QDir::cleanPath(root + u'/' + relativePath);
    if (!isInside(cleanRoot, path))
        return false;
    // The nearest part of the path that exists (a dangling link counts: it
    // leads wherever its target would be).
    while (path != cleanRoot) {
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

std::optional<QString> AgentWorkspaceFileManager::write(
    const QString &root, const QString &relativePath, const QByteArray &content) const
{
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
