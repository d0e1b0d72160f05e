#pragma once

#include "core/common/Actor.h"
#include "core/common/OutputBacklog.h"
#include "core/common/TimePoint.h"
#include "core/model/BL_Event.h"
#include "core/model/BL_Task.h"
#include "core/state/TaskLogSink.h"

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>
#include <memory>
#include <optional>
#include <vector>

// The two logs every task has under "<data>/task-logs/<workspace id>/":
// "<task id>.stdout.log", the raw output of its commands exactly as it
// streamed in, and "<task id>.jsonl", one JSON object per folded event (ids
// in lower case).
//
// Called on the thread that made it (the main thread), which decides what is
// written; every write is carried out on one serial queue,
// "tessaron.task-log-io", in the order it was requested, so the main thread
// never opens or writes a log file. The requests of one turn of the main
// thread's event loop go to the queue together when that turn ends (or at
// flush()), which spares the queue a wake-up per line. Failures are silent:
// a request that fails is dropped and later ones are tried afresh.
//
// The writer keeps a bounded number of log files open between writes (the
// least recently written are closed first); a kept file that has been
// deleted or replaced meanwhile is opened again by path, so an append never
// lands in a file that is gone.
//
// Callers check that the workspace is one of the state object's workspaces
// before asking; the writer takes any id.
//
// The raw output requested but not yet written is counted in
// stdoutBacklog(), which the command readers upstream watch so that a flood
// of output waits in the commands' pipes rather than in this queue.
class TaskLogWriter final : public TaskLogSink
{
public:
    static constexpr const char *kQueueName = "tessaron.task-log-io";
    static constexpr int kDefaultOpenFileLimit = 64;
    // How large a raw output log may grow: output beyond it is not kept, so a
    // runaway command cannot fill the disk.
    static constexpr qint64 kDefaultStdoutLogLimit = 64 * 1024 * 1024;

    // `dataDirectory` is the application data directory. `openFileLimit` is
    // how many log files may stay open between writes (0: open, write and
    // close for every write). `stdoutLogLimit` is the raw output log's size
    // limit in bytes.
    explicit TaskLogWriter(QString dataDirectory, const Clock &clock = Clock::system(),
        int openFileLimit = kDefaultOpenFileLimit, qint64 stdoutLogLimit = kDefaultStdoutLogLimit);
    // Carries out the writes already requested, then closes the files.
    ~TaskLogWriter();
    Q_DISABLE_COPY_MOVE(TaskLogWriter)

    // Locations; pure computation, nothing is created.
    QString workspaceLogDirectory(const QUuid &workspaceID) const;
    QString taskStdoutLogFilePath(const QUuid &workspaceID, const QUuid &taskID) const;
    QString taskEventLogFilePath(const QUuid &workspaceID, const QUuid &taskID) const;

    // Empties the raw output log: the folder is made when missing, then an
    // empty file replaces the log atomically (which creates it).
    void resetTaskStdoutLog(const QUuid &workspaceID, const QUuid &taskID) override;
    // Appends the chunk's UTF-8 bytes to the raw output log, creating it. A
    // chunk that would take the log past its limit is cut there (at a
    // character's start) and followed by one line saying that the output
    // stops; later output is dropped until the next reset.
    void appendTaskStdoutChunk(const QUuid &workspaceID, const QUuid &taskID, const QString &chunk) override;
    // Builds the event-log line of the event and the task now (with
    // "stdoutFile" once the raw output log exists on disk) and appends
    // it to the log of the event's task; a missing log is created atomically
    // holding the line.
    void appendTaskDebugLog(const BL_Event &event, const BL_Task &task) override;

    // Finishes when every write requested before it has been carried out.
    QFuture<void> flush();

    // The bytes of raw output requested and not yet written; shared with
    // whoever reads the output, on any thread.
    std::shared_ptr<const OutputBacklog> stdoutBacklog() const { return m_stdoutBacklog; }

    // One event-log line, the line feed included: a compact JSON object with
    // sorted keys whose values are all strings ("ts", "eventType", "status",
    // "workerState", "delegationState"; "detail" and "conversation" from a
    // task-event payload when not empty; "workerSessionKey" when the task
    // has one; "stdoutFile" when given; "command", "exitCode" and "stderr"
    // (when not empty) from a worker result holding a shell result with a
    // command). "/" is written "\/"; U+2028, U+2029 and U+0085 are written as
    // \u escapes, so a reader splitting on any line break sees whole lines.
    static QByteArray eventLogLine(
        const BL_Event &event, const BL_Task &task, const Clock &clock, const std::optional<QString> &stdoutFilePath);
    // The line that ends a raw output log at its limit.
    static QByteArray stdoutLimitLine(qint64 limit);

private:
    class OpenFiles;
    // What an event-log line says: taken on the calling thread, written out
    // on the queue.
    struct EventLogFields;
    struct Write
    {
        enum class Kind { append, appendOrCreate, appendWithinLimit, replaceWithEmpty };
        Kind kind;
        QString directory;
        QString path;
        QByteArray bytes;
        bool countedInBacklog = false;
        std::shared_ptr<const EventLogFields> eventLine; // when set, the line written as `bytes`
    };

    static EventLogFields eventLogFields(
        const BL_Event &event, const BL_Task &task, const Clock &clock, const std::optional<QString> &stdoutFilePath);
    static QByteArray eventLogLine(const EventLogFields &fields);

    void request(Write write);
    // Hands the requests gathered so far to the queue.
    void submitPending();

    QString m_logsRoot;
    const Clock &m_clock;
    const qint64 m_stdoutLogLimit;
    std::vector<Write> m_pending; // requested, not yet handed to the queue
    QSet<QString> m_knownStdoutLogs; // raw output logs seen on disk
    std::shared_ptr<OutputBacklog> m_stdoutBacklog = std::make_shared<OutputBacklog>();
    QObject m_turnEnd; // on the requesting thread: runs submitPending() when the turn ends
    std::unique_ptr<OpenFiles> m_files; // touched only on the queue
    Actor m_queue; // last: its thread has stopped before the files go
};
