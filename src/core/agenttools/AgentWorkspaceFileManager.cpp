#include "core/agenttools/AgentWorkspaceFileManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool isInside(const QString &canonicalRoot, const QString &canonicalPath)
{
    return canonicalPath == canonicalRoot || canonicalPath.startsWith(canonicalRoot + u'/');
}

// What kind of thing a file status describes, for a refusal; empty for a
// regular file.
QString notRegularKind(mode_t mode)
{
    if (S_ISREG(mode))
        return QString();
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a named pipe");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("not a file");
}

QString notRegularMessage(const QString &kind)
{
    return QStringLiteral("It is %1, not a regular file.").arg(kind);
}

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
    // Opened without waiting (a named pipe would wait for a writer) and
    // looked at before anything is read: only a regular file is read.
    const QByteArray native = QFile::encodeName(path);
    int fd;
    do {
        fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return Error::make(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat status
    {
    };
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        return Error::make(QString::fromLocal8Bit(std::strerror(error)));
    }
    if (const QString kind = notRegularKind(status.st_mode); !kind.isEmpty()) {
        ::close(fd);
        return Error::make(notRegularMessage(kind));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return Error::make(file.errorString());
    }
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
    // A pipe, a device or a folder in the file's place is never replaced.
    struct stat status
    {
    };
    if (::stat(QFile::encodeName(target.filePath()).constData(), &status) == 0) {
        if (const QString kind = notRegularKind(status.st_mode); !kind.isEmpty())
            return notRegularMessage(kind);
    }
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
