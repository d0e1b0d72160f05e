#pragma once

#include "core/agents/BL_AgentLoopRecords.h"
#include "core/agents/MainThreadPublisher.h"
#include "core/common/Actor.h"
#include "core/common/OutputBacklog.h"
#include "core/common/ProcessRunner.h"
#include "core/model/BLEventBus.h"

#include <QCoroTask>
#include <QFuture>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QProcess;

// Collects what one command writes, up to kLimit characters of each stream
// (the result keeps far less); what comes after is still streamed as events
// but not kept. Used only on the executor's thread, where the output handlers
// also run.
class BL_ShellStreamAccumulator
{
public:
    static constexpr qsizetype kLimit = kCapturedOutputLimitBytes / 2; // UTF-16 units

    void appendStdout(const QString &text) { append(m_stdout, text); }
    void appendStderr(const QString &text) { append(m_stderr, text); }
    std::pair<QString, QString> snapshot() const { return {m_stdout, m_stderr}; }

private:
    static void append(QString &kept, const QString &text);

    QString m_stdout;
    QString m_stderr;
};

// Runs one command line for one task as a child process (a zsh login shell
// started through "/usr/bin/env", in a process group of its own), streams its
// output as task events while it runs, enforces a deadline, stops the child on
// cancellation or time-out and answers with an observation carrying the JSON
// result.
//
// Stopping signals the whole process group: termination, then interrupt, and
// when something of the group is still there after those, a kill. A stop
// counts as done only once no member of the group is left. A cancellation
// noticed while the command runs ends it with CancelledError, even when the
// child has just ended from the stop's own signals.
//
// Its operations run one at a time on its own serial executor; a command
// gives the executor up while it waits, so commands of several tasks run at
// once and cancel() is served while they do. Every event is published on the
// main thread.
//
// Standard output is read from a pipe of the executor's own, and only while
// little of it is on its way: while more than kMaxUndeliveredStdoutBytes of a
// command's output wait for the main thread, or more than
// kMaxDownstreamStdoutBytes wait in the backlog of whoever keeps the output
// (the log writer), the pipe is left alone and a child writing faster than
// its output is kept blocks on it. Standard error is read the same way,
// held back while its events wait for the main thread. Memory stays bounded
// however much a command prints, and nothing it prints is skipped.
class BL_ShellToolExecutor final : public BL_ToolExecutorProtocol
{
public:
    static constexpr qint64 kDefaultCommandTimeoutSeconds = 500;
    static constexpr std::chrono::milliseconds kDefaultPollInterval {250};
    static constexpr qint64 kMaxUndeliveredStdoutBytes = 4 * 1024 * 1024;
    static constexpr qint64 kMaxDownstreamStdoutBytes = 8 * 1024 * 1024;
    // Standard error is read while less than this waits for the main thread,
    // each of its events (one a line) weighing kStderrEventWeight besides
    // its bytes: a few hundred lines are on their way at once, enough that
    // the main thread has the next read's lines while it takes up a read's,
    // and few enough that the last of them is shown soon after the command
    // ends.
    static constexpr qint64 kMaxUndeliveredStderrWeight = 256 * 1024;
    static constexpr qint64 kStderrEventWeight = 1024;

    // `processPollInterval` is the length of each pause of the stop
    // sequence; the child's end is seen at once. `downstream` is the backlog
    // of whoever keeps the streamed output (none: only what waits for the
    // main thread holds the reading back).
    explicit BL_ShellToolExecutor(BLEventBus &eventBus, qint64 commandTimeoutSeconds = kDefaultCommandTimeoutSeconds,
        std::chrono::milliseconds processPollInterval = kDefaultPollInterval,
        std::shared_ptr<const OutputBacklog> downstream = nullptr);
    ~BL_ShellToolExecutor() override;
    BL_ShellToolExecutor(const BL_ShellToolExecutor &) = delete;
    BL_ShellToolExecutor &operator=(const BL_ShellToolExecutor &) = delete;

    QFuture<BL_Observation> executeSpawned(
        QString command, QUuid taskID, QUuid projectID, CancellationToken cancellation) override;
    QFuture<bool> cancel(QUuid taskID) override;
    // Stops every running child (the usual stop sequence) and the executor.
    void shutdown() override;

    // Whether a child is registered for the task.
    QFuture<bool> hasRegisteredProcess(QUuid taskID);

    // The reply texts of a Brimlock JSON reply ("result" / "payloads" / "text"),
    // trimmed, blank ones left out, joined by line feeds; empty when the text
    // holds no such reply.
    static QString extractBrimlockAgentPayloadText(const QString &text);

private:
    // The one stop of a command's child: whoever asks first runs it, a later
    // asker waits for the same outcome.
    struct Stop
    {
        bool started = false;
        QFuture<bool> ended; // valid once started
    };
    struct RunningProcess
    {
        QPointer<QProcess> process;
        qint64 group = 0; // the child's process group (its own id)
        std::shared_ptr<Stop> stop;
        quint64 serial = 0; // tells a command's own entry from a later one's
    };

    QCoro::Task<BL_Observation> execute(QString command, QUuid taskID, QUuid projectID, CancellationToken cancellation);
    QCoro::Task<bool> cancelRegistered(QUuid taskID);
    QCoro::Task<bool> stopOnce(RunningProcess entry);
    QCoro::Task<bool> stopSequence(QPointer<QProcess> process, qint64 group);
    void unregister(const QUuid &taskID, quint64 serial);

    QCoro::Task<> publishStreamEvent(QUuid projectID, QUuid taskID, QString stream, QString message);
    QCoro::Task<> publishStdoutReset(QUuid projectID, QUuid taskID);
    // Publishes the chunk; `undelivered` counts `bytes` from now until the
    // main thread has published it (or dropped it).
    void publishStdoutChunk(const QUuid &projectID, const QUuid &taskID, const QString &chunk,
        const std::shared_ptr<std::atomic<qint64>> &undelivered = nullptr, qint64 bytes = 0);
    // One event a line; `bytes` read for them are counted in `undelivered`
    // (with each event's weight) until the main thread has them. When that
    // takes what is on its way below kMaxUndeliveredStderrWeight,
    // `belowLimit` is called there.
    void publishStderrLines(const QUuid &projectID, const QUuid &taskID, const QString &chunk,
        const std::shared_ptr<std::atomic<qint64>> &undelivered = {}, qint64 bytes = 0,
        std::function<void()> belowLimit = {});

    MainThreadPublisher m_publisher;
    const qint64 m_commandTimeoutSeconds;
    const std::chrono::milliseconds m_processPollInterval;
    const std::shared_ptr<const OutputBacklog> m_downstream;

    // Touched only on the actor's thread.
    QHash<QUuid, RunningProcess> m_runningProcessByTaskID;
    quint64 m_nextSerial = 1;

    Actor m_actor; // last: its thread stops before the members above go
};
