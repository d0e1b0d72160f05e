/*
 * Turns log requests made on the main thread into writes carried out on one serial queue.
 * request() gathers each Write in m_pending and, once per event-loop turn, posts submitPending()
 * through m_turnEnd. submitPending() moves the gathered batch into a shared vector and posts one
 * lambda to the queue, which runs each Write through OpenFiles in order and then lowers the output
 * backlog. OpenFiles keeps a bounded, least-recently-used set of open descriptors, opens a file
 * again by path when its kept one lost its name, and enforces the raw output log's size limit. An
 * event-log line's fields are taken on the calling thread, and its JSON is built on the queue.
 */
#include "core/state/TaskLogWriter.h"

#include "core/agents/BL_AgentLoopRecords.h"
#include "core/common/Json.h"
#include "core/common/UuidText.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace {

// The keys of an event-log line in ascending byte order; the line lists the
// present ones in this order.
enum EventLogKey {
    // The order is load-bearing: eventLogLine() walks the indexes from 0 to keyCount, so a new key
    // must go at its sorted place, with kEventLogKeys changed in step.
    command,
    conversation,
    delegationState,
    detail,
    eventType,
    exitCode,
    status,
    standardError,
    stdoutFile,
    ts,
    workerSessionKey,
    workerState,
    keyCount
};
// Indexed by EventLogKey. standardError is written "stderr", so these strings fix the byte order,
// not the enumerator names: "status" < "stderr" < "stdoutFile".
constexpr std::array<const char *, keyCount> kEventLogKeys = {"command", "conversation", "delegationState", "detail",
    "eventType", "exitCode", "status", "stderr", "stdoutFile", "ts", "workerSessionKey", "workerState"};

} // namespace

struct TaskLogWriter::EventLogFields
{
    TimePoint at; // "ts"
    // Indexed by EventLogKey; the ts slot stays empty here and is filled from `at` only when the
    // line is built.
    std::array<std::optional<QString>, keyCount> values; // but "ts"
};

namespace {

// Writes all of `bytes`; false on any failure.
bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        // write() may take fewer bytes than asked, so the loop moves past what was taken and asks
        // again for the rest.
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            // A signal arriving before any byte was written is not a failure; the same write is
            // tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

int openForAppend(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    int fd;
    do {
        // With O_APPEND every write lands at the file's current end. O_CLOEXEC keeps the
        // descriptor out of child processes. The 0666 mode is further narrowed by the process
        // umask.
        fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether the open file still has a name (it was neither deleted nor replaced).
bool stillLinked(int fd)
{
    struct stat status
    {
    };
    // A file that was deleted, or renamed over by a replacement such as a QSaveFile commit, leaves
    // the open inode with no links.
    return ::fstat(fd, &status) == 0 && status.st_nlink > 0;
}

// The size of the open file; -1 when it cannot be read.
qint64 fileSize(int fd)
{
    struct stat status
    {
    };
    return ::fstat(fd, &status) == 0 ? qint64(status.st_size) : -1;
}

// The first `length` bytes of UTF-8 text, shortened so no character is cut.
QByteArray utf8Head(const QByteArray &bytes, qsizetype length)
{
    length = std::clamp<qsizetype>(length, 0, bytes.size());
    // Steps back over UTF-8 continuation bytes (10xxxxxx). Example: "aé" is 61 C3 A9; a length of
    // 2 points at A9, so the length drops to 1 and only "a" is kept.
    while (length > 0 && length < bytes.size() && (quint8(bytes[length]) & 0xC0) == 0x80)
        --length;
    return bytes.left(length);
}

bool writeAtomically(const QString &path, const QByteArray &bytes)
{
    // QSaveFile writes a temporary file and renames it over `path` on commit, so a reader sees
    // either the old file or the whole new one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(bytes) != bytes.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

} // namespace

// The files kept open between writes, on the queue's thread only.
class TaskLogWriter::OpenFiles
{
public:
    // A negative limit is taken as 0, which closes every descriptor right after its write.
    explicit OpenFiles(int limit) : m_limit(std::max(0, limit)) { }
    ~OpenFiles() { closeAll(); }

    // Appends to `path` in `directory`. With `createAtomically`, a missing
    // file is written whole through a temporary file instead. With a
    // `sizeLimit`, the file ends at that size with `limitLine` after it: a
    // file already longer has its limit line and takes nothing more.
    void append(const QString &directory, const QString &path, QByteArray bytes, bool createAtomically,
        std::optional<qint64> sizeLimit = std::nullopt, const QByteArray &limitLine = QByteArray())
    {
        // take() removes the entry, and keep() puts it back below, which also refreshes its
        // last-use stamp.
        int fd = take(path);
        if (fd < 0) {
            if (!QDir().mkpath(directory))
                return;
            // A missing file is written whole through QSaveFile, so no reader sees it
            // half-written. No descriptor is kept, and the size limit is not applied on this path.
            if (createAtomically && !QFileInfo::exists(path)) {
                writeAtomically(path, bytes);
                return;
            }
            fd = openForAppend(path);
            if (fd < 0)
                return;
        }
        if (sizeLimit) {
            const qint64 size = fileSize(fd);
            // Only a file that already got its limit line can be longer than the limit, so the
            // chunk is dropped. The descriptor is still kept for reuse.
            if (size > *sizeLimit) {
                keep(path, fd);
                return;
            }
            // The head that fits, then the line: the file ends up longer
            // than the limit, which is how later appends know it has ended.
            if (size >= 0 && size + bytes.size() > *sizeLimit)
                bytes = utf8Head(bytes, qsizetype(*sizeLimit - size)) + limitLine;
        }
        // A failed descriptor is closed rather than kept, so the next append opens the file again
        // by path.
        if (!writeAll(fd, bytes)) {
            ::close(fd);
            return;
        }
        keep(path, fd);
    }

    // Replaces `path` with an empty file.
    void replaceWithEmpty(const QString &directory, const QString &path)
    {
        // Drops any kept descriptor first, so the next append opens the new empty file instead of
        // the replaced inode.
        const int fd = take(path);
        if (fd >= 0)
            ::close(fd);
        if (!QDir().mkpath(directory))
            return;
        // The empty file replaces an existing log and creates a missing one.
        writeAtomically(path, QByteArray());
    }

    void closeAll()
    {
        for (const auto &[path, entry] : m_open)
            ::close(entry.fd);
        m_open.clear();
    }

private:
    struct Entry
    {
        int fd;
        quint64 lastUse;
    };

    // The kept descriptor of `path`, removed from the set; -1 when none is
    // kept or the kept one lost its name.
    int take(const QString &path)
    {
        const auto it = m_open.find(path);
        if (it == m_open.end())
            return -1;
        const int fd = it->second.fd;
        m_open.erase(it);
        if (stillLinked(fd))
            return fd;
        ::close(fd);
        return -1;
    }

    void keep(const QString &path, int fd)
    {
        if (m_limit == 0) {
            ::close(fd);
            return;
        }
        // At the limit, a linear scan finds the entry with the smallest stamp (the file written
        // least recently) and closes it. n never exceeds m_limit.
        if (qsizetype(m_open.size()) >= m_limit) {
            auto oldest = m_open.begin();
            for (auto it = m_open.begin(); it != m_open.end(); ++it)
                if (it->second.lastUse < oldest->second.lastUse)
                    oldest = it;
            ::close(oldest->second.fd);
            m_open.erase(oldest);
        }
        // Each keep takes a larger stamp, so the file written last always ranks newest.
        m_open.emplace(path, Entry {fd, ++m_useCounter});
    }

    struct Hash
    {
        // Hashes with Qt's qHash, so no std::hash specialization for QString is needed.
        size_t operator()(const QString &text) const { return qHash(text); }
    };

    const int m_limit;
    quint64 m_useCounter = 0;
    std::unordered_map<QString, Entry, Hash> m_open;
};

TaskLogWriter::TaskLogWriter(QString dataDirectory, const Clock &clock, int openFileLimit, qint64 stdoutLogLimit)
    : m_logsRoot(QDir(dataDirectory).filePath(QStringLiteral("task-logs"))),
      m_clock(clock),
      m_stdoutLogLimit(stdoutLogLimit),
      m_files(std::make_unique<OpenFiles>(openFileLimit)),
      m_queue(QString::fromLatin1(kQueueName))
{
}

TaskLogWriter::~TaskLogWriter()
{
    // Pending writes are posted first, and closeAll() is posted after them. On a serial queue it
    // therefore runs last, and waitForFinished() blocks until then. m_queue is declared last, so
    // it is destroyed first and its thread stops before m_files goes.
    submitPending();
    OpenFiles *files = m_files.get();
    m_queue.call([files] { files->closeAll(); }).waitForFinished();
}

void TaskLogWriter::request(Write write)
{
    m_pending.push_back(std::move(write));
    // Only the first request of a turn posts the submit; later ones just join m_pending. If
    // flush() or the destructor already submitted, the queued call finds m_pending empty and
    // returns.
    if (m_pending.size() == 1)
        QMetaObject::invokeMethod(
            &m_turnEnd, [this] { submitPending(); }, Qt::QueuedConnection);
}

void TaskLogWriter::submitPending()
{
    if (m_pending.empty())
        return;
    // The shared vector lets the posted lambda be copied cheaply. clear() gives the moved-from
    // vector a defined empty state.
    auto batch = std::make_shared<std::vector<Write>>(std::move(m_pending));
    m_pending.clear();
    QMetaObject::invokeMethod(
        m_queue.context(),
        [files = m_files.get(), batch, backlog = m_stdoutBacklog, limit = m_stdoutLogLimit] {
            for (const Write &write : *batch) {
                switch (write.kind) {
                case Write::Kind::append:
                    files->append(write.directory, write.path, write.bytes, false);
                    break;
                case Write::Kind::appendWithinLimit:
                    files->append(write.directory, write.path, write.bytes, false, limit, stdoutLimitLine(limit));
                    break;
                case Write::Kind::appendOrCreate:
                    files->append(write.directory, write.path,
                        write.eventLine ? eventLogLine(*write.eventLine) : write.bytes, true);
                    break;
                case Write::Kind::replaceWithEmpty:
                    files->replaceWithEmpty(write.directory, write.path);
                    break;
                }
                // The backlog drops by the chunk's full size even when the write failed or was cut
                // at the limit. This matches the add made in appendTaskStdoutChunk(), so the count
                // returns to zero.
                if (write.countedInBacklog)
                    backlog->remove(write.bytes.size());
            }
        },
        Qt::QueuedConnection);
}

QString TaskLogWriter::workspaceLogDirectory(const QUuid &workspaceID) const
{
    return m_logsRoot + u'/' + UuidText::lower(workspaceID);
}

QString TaskLogWriter::taskStdoutLogFilePath(const QUuid &workspaceID, const QUuid &taskID) const
{
    return workspaceLogDirectory(workspaceID) + u'/' + UuidText::lower(taskID) + QStringLiteral(".stdout.log");
}

QString TaskLogWriter::taskEventLogFilePath(const QUuid &workspaceID, const QUuid &taskID) const
{
    return workspaceLogDirectory(workspaceID) + u'/' + UuidText::lower(taskID) + QStringLiteral(".jsonl");
}

void TaskLogWriter::resetTaskStdoutLog(const QUuid &workspaceID, const QUuid &taskID)
{
    request({Write::Kind::replaceWithEmpty, workspaceLogDirectory(workspaceID),
        taskStdoutLogFilePath(workspaceID, taskID), QByteArray(), false, nullptr});
}

void TaskLogWriter::appendTaskStdoutChunk(const QUuid &workspaceID, const QUuid &taskID, const QString &chunk)
{
    QByteArray bytes = chunk.toUtf8();
    // The bytes count as waiting from the moment they are requested, so readers upstream can slow
    // down before the queue catches up.
    m_stdoutBacklog->add(bytes.size());
    request({Write::Kind::appendWithinLimit, workspaceLogDirectory(workspaceID),
        taskStdoutLogFilePath(workspaceID, taskID), std::move(bytes), true, nullptr});
}

void TaskLogWriter::appendTaskDebugLog(const BL_Event &event, const BL_Task &task)
{
    const QString directory = workspaceLogDirectory(event.projectID);
    const QString taskName = directory + u'/' + UuidText::lower(event.taskID);
    const QString stdoutPath = taskName + QStringLiteral(".stdout.log");
    // Nothing here removes a raw output log: once seen on disk it is taken
    // to stay, and a flood of lines costs no look-up each.
    bool stdoutExists = m_knownStdoutLogs.contains(stdoutPath);
    // Only presence is cached; an unseen log is checked on disk each time. A log whose first write
    // still waits on the queue therefore counts as absent, and the line gets no "stdoutFile".
    if (!stdoutExists && QFileInfo::exists(stdoutPath)) {
        stdoutExists = true;
        m_knownStdoutLogs.insert(stdoutPath);
    }
    // The line is written out on the queue: a flood of output lines costs
    // the calling thread only what the line says.
    auto fields = std::make_shared<const EventLogFields>(
        eventLogFields(event, task, m_clock, stdoutExists ? std::optional(stdoutPath) : std::nullopt));
    request({Write::Kind::appendOrCreate, directory, taskName + QStringLiteral(".jsonl"), QByteArray(), false,
        std::move(fields)});
}

QFuture<void> TaskLogWriter::flush()
{
    submitPending();
    // The empty call is queued behind the submitted batch, so on the serial queue its future
    // finishes after every earlier write.
    return m_queue.call([] {});
}

QByteArray TaskLogWriter::stdoutLimitLine(qint64 limit)
{
    // Example: 64 * 1024 * 1024 gives "64 MiB", while 1000 gives "1000 bytes".
    const QString size = limit % (1024 * 1024) == 0 ? QStringLiteral("%1 MiB").arg(limit / (1024 * 1024))
                                                    : QStringLiteral("%1 bytes").arg(limit);
    return QStringLiteral("\n[Tessaron: this output log stops at its limit of %1; the rest of the command's output "
                          "is not kept.]\n")
        .arg(size)
        .toUtf8();
}

QByteArray TaskLogWriter::eventLogLine(
    const BL_Event &event, const BL_Task &task, const Clock &clock, const std::optional<QString> &stdoutFilePath)
{
    return eventLogLine(eventLogFields(event, task, clock, stdoutFilePath));
}

TaskLogWriter::EventLogFields TaskLogWriter::eventLogFields(
    const BL_Event &event, const BL_Task &task, const Clock &clock, const std::optional<QString> &stdoutFilePath)
{
    EventLogFields fields;
    auto &values = fields.values;
    fields.at = clock.now();
    values[eventType] = rawValue(event.type);
    values[status] = rawValue(task.status);
    values[workerState] = rawValue(task.workerState);
    values[delegationState] = rawValue(task.delegationState);

    if (const auto taskEvent = event.decodePayload<BL_TaskEventPayload>()) {
        if (taskEvent->detail && !taskEvent->detail->isEmpty())
            values[detail] = *taskEvent->detail;
        if (taskEvent->conversationTurn && !taskEvent->conversationTurn->content.isEmpty())
            values[conversation] = taskEvent->conversationTurn->content;
    }
    if (task.workerSessionKey && !task.workerSessionKey->isEmpty())
        values[workerSessionKey] = *task.workerSessionKey;
    if (stdoutFilePath)
        values[stdoutFile] = *stdoutFilePath;
    // Only a worker result with output can hold a shell result; a payload
    // made from another record holds no output.
    const BL_WorkerResultPayload *madeResult = event.madePayload<BL_WorkerResultPayload>();
    std::optional<QJsonObject> payload;
    // A raw JSON payload is parsed only when the event holds no made payload of any type.
    if (!madeResult && !event.hasMadePayload() && event.payload)
        payload = Json::parseObject(*event.payload);
    // A parsed payload is tried as a worker result only when it has an "outputData" key.
    if (madeResult || (payload && payload->contains(QStringLiteral("outputData")))) {
        const auto result
            = madeResult ? Result<BL_WorkerResultPayload>(*madeResult) : BL_WorkerResultPayload::fromJson(*payload);
        const auto shell
            = result && result->outputData ? BL_ShellToolResultPayload::decode(*result->outputData) : std::nullopt;
        // A shell result without a command adds no field. The exit code is written as a decimal
        // string, like every other value.
        if (shell && !shell->command.isEmpty()) {
            values[command] = shell->command;
            values[exitCode] = QString::number(shell->exitCode);
            if (!shell->standardError.isEmpty())
                values[standardError] = shell->standardError;
        }
    }

    return fields;
}

QByteArray TaskLogWriter::eventLogLine(const EventLogFields &fields)
{
    // Works on a copy, so "ts" can be set without changing the shared fields.
    std::array<std::optional<QString>, keyCount> values = fields.values;
    values[ts] = fields.at.toIso8601();
    Json::WriteOptions options;
    options.escapeUnicodeLineBreaks = true;
    QByteArray line;
    line.reserve(320);
    line.append('{');
    for (int key = 0; key < keyCount; ++key) {
        if (!values[key])
            continue;
        // Anything after the opening '{' means a pair was already written, so only the first
        // present key goes without a comma.
        if (line.size() > 1)
            line.append(',');
        // Key names are written unescaped; every name in kEventLogKeys is plain ASCII.
        line.append('"').append(kEventLogKeys[key]).append("\":");
        line.append(Json::write(QJsonValue(*values[key]), options));
    }
    line.append("}\n");
    return line;
}
