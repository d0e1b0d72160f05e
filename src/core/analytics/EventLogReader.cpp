#include "core/analytics/EventLogReader.h"

#include "core/analytics/AnalyticsBackground.h"
#include "core/common/UuidText.h"

#include <QDir>
#include <QFile>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Analytics;

namespace EventLogReader {

namespace {

    // One ".jsonl" entry at the top of a log folder.
    struct LogFile
    {
        QString name;
        qint64 modifiedSeconds = 0; // toward zero
        qint64 size = 0;
    };

    bool hasLogExtension(const char *name, size_t length)
    {
        // The text after the last dot, in lower case, is "jsonl".
        static constexpr char kSuffix[] = ".jsonl";
        constexpr size_t kLength = sizeof(kSuffix) - 1;
        if (length < kLength)
            return false;
        const char *tail = name + length - kLength;
        for (size_t i = 0; i < kLength; ++i) {
            const char c = tail[i];
            if ((c >= 'A' && c <= 'Z' ? char(c | 0x20) : c) != kSuffix[i])
                return false;
        }
        return true;
    }

    // The ".jsonl" files at the top of a folder (files, or links to files;
    // hidden names left out), by name; empty when the folder cannot be
    // listed. Without `attributes` a plain file is not looked at further
    // (its time and size stay 0).
    enum class Attributes { wanted, notWanted };
    QList<LogFile> logFiles(const QString &folder, Attributes attributes)
    {
        QList<LogFile> files;
        DIR *directory = ::opendir(QFile::encodeName(folder).constData());
        if (!directory)
            return files;
        const int descriptor = ::dirfd(directory);
        while (const dirent *entry = ::readdir(directory)) {
            const char *name = entry->d_name;
            if (name[0] == '.' || !hasLogExtension(name, std::strlen(name)))
                continue;
            if (attributes == Attributes::notWanted && entry->d_type == DT_REG) {
                files.append(LogFile {QFile::decodeName(name), 0, 0});
                continue;
            }
            // Links are followed: a link to a file counts as that file.
            struct stat status = {};
            if (::fstatat(descriptor, name, &status, 0) != 0 || !S_ISREG(status.st_mode))
                continue;
            // Milliseconds first, then whole seconds toward zero.
            const qint64 milliseconds = qint64(status.st_mtim.tv_sec) * 1000 + qint64(status.st_mtim.tv_nsec) / 1000000;
            files.append(LogFile {QFile::decodeName(name), milliseconds / 1000, qint64(status.st_size)});
        }
        ::closedir(directory);
        std::sort(files.begin(), files.end(), [](const LogFile &a, const LogFile &b) { return a.name < b.name; });
        return files;
    }

    // The whole file into `buffer` (kept between files); false when it
    // cannot be read.
    bool readWhole(const QString &path, QByteArray &buffer)
    {
        const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0)
            return false;
        struct stat status = {};
        qsizetype capacity = ::fstat(descriptor, &status) == 0 ? qsizetype(status.st_size) + 1 : 4096;
        buffer.resize(std::max<qsizetype>(capacity, 4096));
        qsizetype filled = 0;
        bool ok = true;
        for (;;) {
            if (filled == buffer.size())
                buffer.resize(buffer.size() * 2); // the file grew
            const ssize_t got = ::read(descriptor, buffer.data() + filled, size_t(buffer.size() - filled));
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                ok = false;
                break;
            }
            if (got == 0)
                break;
            filled += got;
        }
        ::close(descriptor);
        buffer.truncate(filled);
        return ok;
    }

    void sortByTime(QList<EventRecord> &events)
    {
        const auto earlier = [](const EventRecord &a, const EventRecord &b) { return a.timestamp < b.timestamp; };
        if (!std::is_sorted(events.begin(), events.end(), earlier))
            std::stable_sort(events.begin(), events.end(), earlier);
    }

} // namespace

QString workspaceSignature(const QList<BL_Workspace> &workspaces)
{
    QStringList entries;
    entries.reserve(workspaces.size());
    for (const BL_Workspace &workspace : workspaces)
        entries.append(UuidText::lower(workspace.id) + u':' + workspace.rootPath);
    std::sort(entries.begin(), entries.end());
    return entries.join(u'|');
}

QString logFolder(const QString &dataDirectory, const QUuid &workspaceID)
{
    return QDir(dataDirectory).filePath(QStringLiteral("task-logs/") + UuidText::lower(workspaceID));
}

QStringList logFolders(const QString &dataDirectory, const QList<BL_Workspace> &workspaces)
{
    QStringList folders;
    folders.reserve(workspaces.size());
    for (const BL_Workspace &workspace : workspaces)
        folders.append(logFolder(dataDirectory, workspace.id));
    return folders;
}

QString folderPrefix(const QString &logFolder)
{
    return QDir::cleanPath(logFolder + QStringLiteral("/../..")).toLower();
}

namespace {

    // The work of one folder list done in two halves at once: the later
    // folders on the analytics pool, the earlier ones on this thread. Waiting
    // for the other half runs it here when no pool thread has taken it yet,
    // at this thread's own priority.
    template<typename Result, typename Part>
    std::pair<Result, Result> inTwoHalves(const QStringList &folders, Part part)
    {
        if (folders.size() < 2)
            return {part(folders), Result {}};
        const qsizetype middle = folders.size() / 2;
        const QStringList later = folders.sliced(middle);
        const QThread *caller = QThread::currentThread();
        QFuture<Result> other = QtConcurrent::run(AnalyticsBackground::pool(), [part, later, caller] {
            if (QThread::currentThread() != caller)
                AnalyticsBackground::lowerCurrentThreadPriority();
            return part(later);
        });
        Result earlier = part(folders.first(middle));
        return {std::move(earlier), other.result()};
    }

    Fingerprints fingerprintsOf(const QStringList &folders)
    {
        Fingerprints fingerprints;
        for (const QString &folder : folders) {
            const QString prefix = folderPrefix(folder) + QStringLiteral("::");
            for (const LogFile &file : logFiles(folder, Attributes::wanted)) {
                fingerprints.insert(prefix + file.name.toLower(),
                    QString::number(file.modifiedSeconds) + u':' + QString::number(std::max<qint64>(0, file.size)));
            }
        }
        return fingerprints;
    }

    // Appends a file's (or a later part's) events to the key's list, which
    // then stays sorted by time with equal times in reading order.
    void addEvents(EventsByTask &events, const QString &key, QList<EventRecord> &&added)
    {
        QList<EventRecord> &list = events[key];
        if (list.isEmpty())
            list = std::move(added);
        else
            list.append(added);
        sortByTime(list);
    }

    EventsByTask eventsOf(const QStringList &folders)
    {
        EventsByTask events;
        TextInterner intern;
        QByteArray buffer;
        for (const QString &folder : folders) {
            const QString prefix = folderPrefix(folder) + QStringLiteral("::");
            for (const LogFile &file : logFiles(folder, Attributes::notWanted)) {
                if (!readWhole(folder + u'/' + file.name, buffer))
                    continue;
                QList<EventRecord> read;
                if (!appendEvents(buffer, read, intern) || read.isEmpty())
                    continue;
                // The task key: the name without its last extension, in lower case.
                addEvents(events, prefix + QStringView(file.name).left(file.name.size() - 6).toString().toLower(),
                    std::move(read));
            }
        }
        return events;
    }

} // namespace

Fingerprints logFileFingerprints(const QStringList &folders)
{
    auto [fingerprints, later] = inTwoHalves<Fingerprints>(folders, &fingerprintsOf);
    // A later folder's file of the same key replaces an earlier one.
    for (auto it = later.constBegin(); it != later.constEnd(); ++it)
        fingerprints.insert(it.key(), it.value());
    return fingerprints;
}

QString fingerprintSignature(const Fingerprints &fingerprints)
{
    qsizetype length = 0;
    for (auto it = fingerprints.constBegin(); it != fingerprints.constEnd(); ++it)
        length += it.key().size() + it.value().size() + 2;
    QString signature;
    signature.reserve(length);
    for (auto it = fingerprints.constBegin(); it != fingerprints.constEnd(); ++it) {
        if (!signature.isEmpty())
            signature += u'|';
        signature += it.key();
        signature += u'=';
        signature += it.value();
    }
    return signature;
}

EventsByTask loadEventRecordsByTask(const QStringList &folders)
{
    auto [events, later] = inTwoHalves<EventsByTask>(folders, &eventsOf);
    if (events.isEmpty())
        return std::move(later);
    events.reserve(events.size() + later.size());
    for (auto it = later.begin(); it != later.end(); ++it)
        addEvents(events, it.key(), std::move(it.value()));
    return events;
}

} // namespace EventLogReader
