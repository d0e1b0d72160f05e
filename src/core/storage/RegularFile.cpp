/*
 * Reads whole files without blocking on anything that is not a regular file, writes files
 * atomically, creates folder trees, and keeps timestamped copies that are never duplicated. read()
 * checks the entry with stat or lstat before opening, opens it non-blocking, checks again with
 * fstat, then reads in 64 KiB chunks and enforces the size limit both before and during the read.
 * FileDescriptor closes the descriptor on every return path. writeAtomically and keepCopyOnce
 * write through QSaveFile, so the target appears only when commit succeeds.
 */
#include "core/storage/RegularFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace RegularFile {
namespace {

    Error readError(const QString &path, const QString &reason)
    {
        return Error::make(QStringLiteral("The file \"%1\" could not be read: %2").arg(path, reason));
    }

    Error systemReadError(const QString &path, int code)
    {
        return readError(path, qt_error_string(code));
    }

    // Owns a descriptor and closes it on scope exit, so every early return in read() releases it;
    // a negative value from a failed open is never closed, and copying is deleted so no two owners
    // close it.
    class FileDescriptor
    {
    public:
        explicit FileDescriptor(int fd) : m_fd(fd) { }
        ~FileDescriptor()
        {
            if (m_fd >= 0)
                ::close(m_fd);
        }
        FileDescriptor(const FileDescriptor &) = delete;
        FileDescriptor &operator=(const FileDescriptor &) = delete;
        int get() const { return m_fd; }

    private:
        int m_fd;
    };

    // Exact multiples of a mebibyte show in MiB, so 2097152 gives "2 MiB"; any other value shows
    // in bytes, so 1000 gives "1000 bytes".
    QString sizeText(qint64 bytes)
    {
        if (bytes % (1024 * 1024) == 0)
            return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024));
        return QStringLiteral("%1 bytes").arg(bytes);
    }

} // namespace

Result<QByteArray> read(const QString &path, std::optional<qint64> maxBytes, Links links)
{
    // Zero head bytes and an empty callback mean the head step in the read loop never fires.
    return read(path, maxBytes, links, 0, {});
}

Result<QByteArray> read(const QString &path, std::optional<qint64> maxBytes, Links links, qsizetype headBytes,
    const std::function<void(const QByteArray &)> &head)
{
    const QByteArray native = QFile::encodeName(path);
    const QString notRegular = QStringLiteral("it is not a regular file.");

    // Look before opening: opening a FIFO waits for a writer, and opening a
    // device can have effects of its own.
    struct stat info
    {
    };
    const bool follow = links == Links::follow;
    if ((follow ? ::stat(native.constData(), &info) : ::lstat(native.constData(), &info)) != 0)
        return systemReadError(path, errno);
    if (!S_ISREG(info.st_mode))
        return readError(path, notRegular);

    // O_NONBLOCK keeps the open from waiting should the entry have been
    // swapped for a FIFO since the look above; fstat then sees what was
    // really opened. O_NOFOLLOW does the same for a link swapped in.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
    FileDescriptor fd(::open(native.constData(), flags));
    if (fd.get() < 0)
        return systemReadError(path, errno);
    if (::fstat(fd.get(), &info) != 0)
        return systemReadError(path, errno);
    if (!S_ISREG(info.st_mode))
        return readError(path, notRegular);
    const auto tooLarge
        = [&] { return readError(path, QStringLiteral("it is larger than %1.").arg(sizeText(*maxBytes))); };
    // Uses the size from fstat of the opened file, so an oversized file is refused before any byte
    // is read.
    if (maxBytes && info.st_size > *maxBytes)
        return tooLarge();

    QByteArray bytes;
    bytes.reserve(qsizetype(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        // A count of zero is end of file; EINTR means a signal interrupted the call before data
        // arrived, so the read is simply retried.
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count == 0)
            break;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return systemReadError(path, errno);
        }
        bytes.append(buffer, qsizetype(count));
        // The file may grow while it is read.
        if (maxBytes && bytes.size() > *maxBytes)
            return tooLarge();
        // Fires only on the chunk that first brings the total to headBytes or more. With headBytes
        // 100 and full chunks, the first chunk gives 65536 ≥ 100 and 65536 − 65536 = 0 < 100, so
        // it fires; the next gives 131072 − 65536 = 65536, so it does not. A shorter file never
        // fires.
        if (head && headBytes > 0 && bytes.size() >= headBytes && bytes.size() - count < headBytes)
            head(bytes);
    }
    return bytes;
}

bool isRegularFile(const QString &path, Links links)
{
    struct stat info
    {
    };
    const QByteArray native = QFile::encodeName(path);
    const int looked = links == Links::follow ? ::stat(native.constData(), &info) : ::lstat(native.constData(), &info);
    // A failed look-up, such as a missing path or a folder that cannot be searched, counts as not
    // a regular file.
    return looked == 0 && S_ISREG(info.st_mode);
}

Result<void> writeAtomically(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    const auto failure = [&] {
        return Error::make(QStringLiteral("The file \"%1\" could not be written: %2").arg(path, file.errorString()));
    };
    if (!file.open(QIODevice::WriteOnly))
        return failure();
    // On a short write, cancelWriting stops the later commit from replacing the target, so the old
    // file stays intact.
    if (file.write(bytes) != bytes.size()) {
        const Error error = failure();
        file.cancelWriting();
        return error;
    }
    if (!file.commit())
        return failure();
    return Result<void>::success();
}

Result<void> createFolders(const QString &path)
{
    std::error_code code;
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(path).toStdString()), code);
    if (code) {
        return Error::make(QStringLiteral("The folder \"%1\" could not be created: %2")
                               .arg(path, QString::fromLocal8Bit(code.message())));
    }
    return Result<void>::success();
}

bool keepCopyOnce(
    const QString &folder, const QString &prefix, const QString &suffix, const QByteArray &bytes, const QDateTime &now)
{
    const QDir directory(folder);
    // Only names matching prefix*suffix are compared, hidden files included; a size mismatch skips
    // the read, and an unreadable copy counts as different.
    const QStringList kept = directory.entryList({prefix + u'*' + suffix}, QDir::Files | QDir::Hidden);
    for (const QString &name : kept) {
        const QString path = directory.filePath(name);
        if (QFileInfo(path).size() != bytes.size())
            continue;
        if (const auto existing = read(path); existing && *existing == bytes)
            return true;
    }
    // The stamp has one-second resolution, so two copies made in the same second take "-2", "-3"
    // and so on.
    const QString stamp = now.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString path = directory.filePath(prefix + stamp + suffix);
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = directory.filePath(prefix + stamp + u'-' + QString::number(n) + suffix);
    QSaveFile copy(path);
    if (!copy.open(QIODevice::WriteOnly))
        return false;
    copy.write(bytes);
    return copy.commit();
}

} // namespace RegularFile
