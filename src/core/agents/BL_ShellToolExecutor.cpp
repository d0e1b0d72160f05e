#include "core/agents/BL_ShellToolExecutor.h"
#include "core/model/ConversationTurns.h"

#include "core/agents/BrimlockReply.h"
#include "core/agents/BrimlockRuntime.h"
#include "core/agents/MainThreadPublisher.h"
#include "core/common/ProcessRunner.h"
#include "core/common/Text.h"
#include "core/common/Utf8StreamDecoder.h"

#include "core/common/FutureResult.h"
#include <QCoroFuture>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QProcess>
#include <QPromise>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace {

const QString kSystemStream = QStringLiteral("system");
constexpr qsizetype kStdoutLimit = 20000;
constexpr qsizetype kStderrLimit = 4000;
constexpr qsizetype kMessageLimit = 600;
constexpr qsizetype kAgentResponseLimit = 1000;

QString cut(const QString &text, qsizetype limit)
{
    return Text::cutToGraphemes(text, limit, QStringLiteral("\n...[truncated]"));
}

struct CommandStreams
{
    BL_ShellStreamAccumulator accumulator;
    Utf8StreamDecoder stdoutDecoder;
    Utf8StreamDecoder stderrDecoder;
    // Bytes of standard output read and published but not yet delivered on
    // the main thread.
    std::shared_ptr<std::atomic<qint64>> undelivered = std::make_shared<std::atomic<qint64>>(0);
    // The same for standard error, each of its events (one a line) weighing
    // kStderrEventWeight besides its bytes: a flood of short lines is held
    // back by the number of its events as well.
    std::shared_ptr<std::atomic<qint64>> undeliveredStderr = std::make_shared<std::atomic<qint64>>(0);
};

// One output stream of the child: a pipe of our own instead of the process
// object's, which would read everything the child writes into memory as
// fast as it comes. Reads are taken only while `mayRead` allows; otherwise
// the pipe fills and the child waits on it. Lives on the executor's thread.
class OutputPipe final : public QObject
{
public:
    // Standard output comes in large reads through a large pipe (fewer
    // wake-ups); standard error, an event a line, in small ones through a
    // small pipe, so that what waits when the child ends is little.
    static constexpr qsizetype kReadBytes = 64 * 1024;
    static constexpr int kPipeBytes = 1024 * 1024;
    static constexpr qsizetype kLineReadBytes = 4 * 1024;
    static constexpr int kLinePipeBytes = 4 * 1024;
    // While reading is held back, how often to look again.
    static constexpr int kRetryMs = 2;

    OutputPipe(std::function<bool()> mayRead, std::function<void(const QByteArray &)> received, qsizetype readBytes,
        int pipeBytes, QObject *parent)
        : QObject(parent),
          m_mayRead(std::move(mayRead)),
          m_received(std::move(received)),
          m_readBytes(readBytes),
          m_pipeBytes(pipeBytes)
    {
        m_retry.setInterval(kRetryMs);
        connect(&m_retry, &QTimer::timeout, this, &OutputPipe::readWhileAllowed);
    }
    ~OutputPipe() override { closeBoth(); }
    Q_DISABLE_COPY_MOVE(OutputPipe)

    // Makes the pipe; false (with errno set) when it cannot be made.
    bool open()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        m_readEnd = fds[0];
        m_writeEnd = fds[1];
        // Only our end is non-blocking: the child writes as to any pipe.
        ::fcntl(m_readEnd, F_SETFL, ::fcntl(m_readEnd, F_GETFL) | O_NONBLOCK);
        // The system may refuse the size.
        ::fcntl(m_readEnd, F_SETPIPE_SZ, m_pipeBytes);
        return true;
    }
    // The end the child writes to (taken over as its standard output or error).
    int writeEnd() const { return m_writeEnd; }

    // The child has started with its copy of the write end: ours goes, so
    // the pipe ends when the child (and what it started) stop writing.
    void started()
    {
        closeWriteEnd();
        m_notifier = new QSocketNotifier(m_readEnd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &OutputPipe::readWhileAllowed);
    }

    // Reads at once when reading was held back, instead of at the next look.
    void resume()
    {
        if (m_retry.isActive())
            readWhileAllowed();
    }

    // Takes what the pipe still holds without regard to the holding back
    // (a pipe holds little), then stops reading. What a child's own children
    // write later is not waited for.
    void finish()
    {
        m_retry.stop();
        if (m_notifier)
            m_notifier->setEnabled(false);
        for (int reads = 0; m_readEnd >= 0 && reads < 64; ++reads) {
            if (readOnce() <= 0)
                break;
        }
        closeBoth();
    }

private:
    // >0 bytes read, 0 at the end of the stream or nothing to read now, <0
    // on an error (the stream ends).
    qsizetype readOnce()
    {
        QByteArray bytes(m_readBytes, Qt::Uninitialized);
        ssize_t n;
        do {
            n = ::read(m_readEnd, bytes.data(), size_t(bytes.size()));
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            bytes.truncate(n);
            m_received(bytes);
            return n;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        // The end of the stream, or an error: nothing more comes.
        m_retry.stop();
        if (m_notifier)
            m_notifier->setEnabled(false);
        return n < 0 ? -1 : 0;
    }

    void readWhileAllowed()
    {
        // A few reads per wake-up keep the thread free for the other
        // commands; the notifier fires again for what is left.
        for (int reads = 0; reads < 16; ++reads) {
            if (!m_mayRead()) {
                if (m_notifier)
                    m_notifier->setEnabled(false);
                m_retry.start();
                return;
            }
            if (m_notifier && !m_notifier->isEnabled()) {
                m_retry.stop();
                m_notifier->setEnabled(true);
            }
            if (readOnce() <= 0)
                return;
        }
    }

    void closeWriteEnd()
    {
        if (m_writeEnd >= 0)
            ::close(m_writeEnd);
        m_writeEnd = -1;
    }
    void closeBoth()
    {
        closeWriteEnd();
        delete m_notifier;
        m_notifier = nullptr;
        if (m_readEnd >= 0)
            ::close(m_readEnd);
        m_readEnd = -1;
    }

    std::function<bool()> m_mayRead;
    std::function<void(const QByteArray &)> m_received;
    qsizetype m_readBytes;
    int m_pipeBytes;
    int m_readEnd = -1;
    int m_writeEnd = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_retry;
};

BL_TaskConversationTurn toolTurn(const QString &content)
{
    return ConversationTurns::make(BL_TaskConversationRole::tool, std::nullopt, content);
}

BL_Event taskModified(const QUuid &projectID, const QUuid &taskID, const BL_TaskEventPayload &payload)
{
    return BL_Event::make(BL_EventType::taskModified, projectID, taskID, payload);
}

// The child, or anything of its process group, still runs.
bool anythingLeft(const QPointer<QProcess> &process, qint64 group)
{
    return ProcessRunner::StopTarget {process, group}.anythingLeft();
}

} // namespace

void BL_ShellStreamAccumulator::append(QString &kept, const QString &text)
{
    const qsizetype room = kLimit - kept.size();
    if (room <= 0)
        return;
    if (text.size() <= room) {
        kept += text;
        return;
    }
    qsizetype take = room;
    if (take > 0 && text.at(take - 1).isHighSurrogate())
        --take; // never half a character
    kept += QStringView(text).first(take);
}

BL_ShellToolExecutor::BL_ShellToolExecutor(BLEventBus &eventBus, qint64 commandTimeoutSeconds,
    std::chrono::milliseconds processPollInterval, std::shared_ptr<const OutputBacklog> downstream)
    : m_publisher(eventBus),
      m_commandTimeoutSeconds(commandTimeoutSeconds),
      m_processPollInterval(processPollInterval),
      m_downstream(std::move(downstream)),
      m_actor(QStringLiteral("tessaron.shell-tool-executor"))
{
}

BL_ShellToolExecutor::~BL_ShellToolExecutor()
{
    shutdown();
}

void BL_ShellToolExecutor::shutdown()
{
    // Publications first: a command waiting for the main thread, which is
    // about to wait for the command, ends instead.
    m_publisher.close();
    m_actor.shutdown();
}

QFuture<BL_Observation> BL_ShellToolExecutor::executeSpawned(
    QString command, QUuid taskID, QUuid projectID, CancellationToken cancellation)
{
    return m_actor.call(
        [this, command, taskID, projectID, cancellation] { return execute(command, taskID, projectID, cancellation); });
}

QFuture<bool> BL_ShellToolExecutor::cancel(QUuid taskID)
{
    return m_actor.call([this, taskID] { return cancelRegistered(taskID); });
}

QFuture<bool> BL_ShellToolExecutor::hasRegisteredProcess(QUuid taskID)
{
    return m_actor.call([this, taskID] { return m_runningProcessByTaskID.contains(taskID); });
}

QCoro::Task<BL_Observation> BL_ShellToolExecutor::execute(
    QString command, QUuid taskID, QUuid projectID, CancellationToken cancellation)
{
    const QStringList arguments = BrimlockRuntime::shellInvocationArguments(command, true);
    // Shutting down counts as a cancellation of every command.
    const CancellationToken shuttingDown = m_actor.shutdownToken();
    const auto cancelled = [&] { return cancellation.isCancelled() || shuttingDown.isCancelled(); };

    auto announced
        = publishStreamEvent(projectID, taskID, kSystemStream, QStringLiteral("Spawned shell command: ") + command);
    co_await std::move(announced);
    auto reset = publishStdoutReset(projectID, taskID);
    co_await std::move(reset);
    if (shuttingDown.isCancelled())
        throw CancelledError();

    auto streams = std::make_shared<CommandStreams>();
    auto *child = new QProcess(m_actor.context());
    const QPointer<QProcess> process(child);
    // Through "/usr/bin/env", in a process group of its own, so the stop
    // signals reach everything it started; a background group must not read
    // the terminal, so standard input is the null device.
    ProcessRequest request;
    request.program = arguments.value(0);
    request.arguments = arguments.mid(1);
    request.ownProcessGroup = true;
    ProcessRunner::prepare(*child, request);

    // Both streams go into pipes of our own (see OutputPipe), each read
    // while the output already on its way is small.
    const std::shared_ptr<const OutputBacklog> downstream = m_downstream;
    auto mayReadStdout = [streams, downstream] {
        return streams->undelivered->load() < kMaxUndeliveredStdoutBytes
            && (!downstream || downstream->bytes() < kMaxDownstreamStdoutBytes);
    };
    auto receivedStdout = [this, streams, projectID, taskID](const QByteArray &bytes) {
        const QString text = streams->stdoutDecoder.decode(bytes);
        if (text.isEmpty())
            return;
        streams->accumulator.appendStdout(text);
        publishStdoutChunk(projectID, taskID, text, streams->undelivered, bytes.size());
    };
    auto mayReadStderr = [streams] { return streams->undeliveredStderr->load() < kMaxUndeliveredStderrWeight; };
    // Once the main thread has taken up enough of the lines on their way,
    // the reader held back is told at once rather than at its next look.
    auto stderrReader = std::make_shared<QPointer<OutputPipe>>();
    QObject *context = m_actor.context();
    auto stderrBelowLimit = [context, stderrReader] {
        QMetaObject::invokeMethod(
            context,
            [stderrReader] {
                if (*stderrReader)
                    (*stderrReader)->resume();
            },
            Qt::QueuedConnection);
    };
    auto receivedStderr = [this, streams, projectID, taskID, stderrBelowLimit](const QByteArray &bytes) {
        const QString text = streams->stderrDecoder.decode(bytes);
        if (text.isEmpty())
            return;
        streams->accumulator.appendStderr(text);
        publishStderrLines(projectID, taskID, text, streams->undeliveredStderr, bytes.size(), stderrBelowLimit);
    };
    auto *stdoutPipe = new OutputPipe(
        mayReadStdout, receivedStdout, OutputPipe::kReadBytes, OutputPipe::kPipeBytes, m_actor.context());
    auto *stderrPipe = new OutputPipe(
        mayReadStderr, receivedStderr, OutputPipe::kLineReadBytes, OutputPipe::kLinePipeBytes, m_actor.context());
    const QPointer<OutputPipe> ownStdout(stdoutPipe);
    const QPointer<OutputPipe> ownStderr(stderrPipe);
    *stderrReader = ownStderr;
    if (!stdoutPipe->open() || !stderrPipe->open()) {
        const BL_DomainError pipeError(
            QStringLiteral("QProcess"), int(QProcess::FailedToStart), QString::fromLocal8Bit(::strerror(errno)));
        delete stdoutPipe;
        delete stderrPipe;
        child->deleteLater();
        throw pipeError;
    }
    child->setStandardOutputFile(QProcess::nullDevice());
    child->setStandardErrorFile(QProcess::nullDevice());
    const int childStdout = stdoutPipe->writeEnd();
    const int childStderr = stderrPipe->writeEnd();
    child->setChildProcessModifier([childStdout, childStderr] {
        ::setpgid(0, 0);
        ::dup2(childStdout, STDOUT_FILENO);
        ::dup2(childStderr, STDERR_FILENO);
    });

    // Stops both readers; the pipes are let go.
    auto removeHandlers = [ownStdout, ownStderr] {
        if (ownStdout)
            ownStdout->deleteLater();
        if (ownStderr)
            ownStderr->deleteLater();
    };

    child->start();
    if (!child->waitForStarted(-1)) {
        removeHandlers();
        const BL_DomainError launchError(QStringLiteral("QProcess"), int(child->error()), child->errorString());
        child->deleteLater();
        throw launchError;
    }
    stdoutPipe->started();
    stderrPipe->started();

    const quint64 serial = m_nextSerial++;
    const RunningProcess registered {process, child->processId(), std::make_shared<Stop>(), serial};
    m_runningProcessByTaskID.insert(taskID, registered);
    // Removes the handlers and the registry entry, and lets the process object
    // go once its child has ended (a child that survived the stop signals is
    // left running).
    auto cleanUp = [&] {
        removeHandlers();
        unregister(taskID, serial);
        if (!process)
            return;
        if (process->state() == QProcess::NotRunning)
            process->deleteLater();
        else
            QObject::connect(process.data(), &QProcess::finished, process.data(), &QObject::deleteLater);
    };

    // Waits for the child itself (what it leaves running is not waited for),
    // the deadline or a cancellation. A cancellation wins over an ending it
    // caused itself (the stop's signals end the child with a non-zero
    // status): the run was cancelled, and reports nothing of the command.
    enum class Ending { exited, cancelled, timedOut };
    auto waiting = ProcessRunner::waitForEnd(ProcessRunner::StopTarget {process, 0},
        QDeadlineTimer(std::chrono::seconds(m_commandTimeoutSeconds)), cancelled);
    const ProcessRunner::WaitEnd waited = co_await std::move(waiting);
    Ending ending = Ending::exited;
    if (cancelled())
        ending = Ending::cancelled;
    else if (waited == ProcessRunner::WaitEnd::TimedOut)
        ending = Ending::timedOut;

    if (ending != Ending::exited) {
        // A stop that cancel() already began is joined silently; otherwise
        // the command says why it stops before it does.
        const bool stopNeeded = registered.stop->started || anythingLeft(process, registered.group);
        if (stopNeeded && !registered.stop->started) {
            const QString message = ending == Ending::cancelled
                ? QStringLiteral("Shell command cancellation requested; terminating process.")
                : QStringLiteral("Shell command timed out after ") + QString::number(m_commandTimeoutSeconds)
                    + QStringLiteral("s; terminating process.");
            try {
                auto announcedStop = publishStreamEvent(projectID, taskID, kSystemStream, message);
                co_await std::move(announcedStop);
            } catch (const CancelledError &) {
                // Shutting down: the child is stopped all the same.
            }
        }
        if (stopNeeded) {
            auto stopping = stopOnce(registered);
            co_await std::move(stopping);
        }
        cleanUp();
        if (ending == Ending::cancelled)
            throw CancelledError();
        throw BL_ToolExecutionError::timedOut(command, m_commandTimeoutSeconds);
    }

    // The child has ended: take what is left in both pipes before the result.
    if (ownStdout)
        ownStdout->finish();
    if (ownStderr)
        ownStderr->finish();
    if (const QString rest = streams->stdoutDecoder.finish(); !rest.isEmpty()) {
        streams->accumulator.appendStdout(rest);
        publishStdoutChunk(projectID, taskID, rest);
    }
    if (const QString rest = streams->stderrDecoder.finish(); !rest.isEmpty()) {
        streams->accumulator.appendStderr(rest);
        publishStderrLines(projectID, taskID, rest);
    }
    removeHandlers();

    // A child ended by a signal reports the signal's number.
    const qint32 exitCode = process ? qint32(process->exitCode()) : -1;
    const auto [collectedStdout, collectedStderr] = streams->accumulator.snapshot();
    const QString standardOutput = cut(Text::trimmed(collectedStdout), kStdoutLimit);
    const QString standardError = cut(Text::trimmed(collectedStderr), kStderrLimit);
    const QByteArray payload = BL_ShellToolResultPayload {command, exitCode, standardOutput, standardError}.encoded();

    auto announcedExit = publishStreamEvent(
        projectID, taskID, kSystemStream, QStringLiteral("Shell exited with code ") + QString::number(exitCode) + u'.');
    co_await std::move(announcedExit);

    cleanUp();
    if (exitCode != 0)
        throw BL_ToolExecutionError::nonZeroExit(command, exitCode, standardError);

    QString summary;
    if (const QString agentText = extractBrimlockAgentPayloadText(standardOutput); !agentText.isEmpty())
        summary = QStringLiteral("Brimlock agent response: ") + cut(agentText, kAgentResponseLimit);
    else if (!standardOutput.isEmpty())
        summary = standardOutput;
    else
        summary = QStringLiteral("Shell exited ") + QString::number(exitCode) + u'.';
    co_return BL_Observation {summary, payload};
}

QCoro::Task<bool> BL_ShellToolExecutor::cancelRegistered(QUuid taskID)
{
    const auto found = m_runningProcessByTaskID.constFind(taskID);
    if (found == m_runningProcessByTaskID.constEnd())
        co_return false;
    const RunningProcess entry = *found;
    if (!entry.stop->started && !anythingLeft(entry.process, entry.group))
        co_return false;
    auto stopping = stopOnce(entry);
    const bool ended = co_await std::move(stopping);
    co_return ended;
}

QCoro::Task<bool> BL_ShellToolExecutor::stopOnce(RunningProcess entry)
{
    if (entry.stop->started) {
        QFuture<bool> joined = entry.stop->ended;
        const bool ended = co_await joined;
        co_return ended;
    }
    auto promise = std::make_shared<QPromise<bool>>();
    entry.stop->started = true;
    entry.stop->ended = promise->future();
    promise->start();
    auto stopping = stopSequence(entry.process, entry.group);
    const bool ended = co_await std::move(stopping);
    promise->addResult(ended);
    promise->finish();
    co_return ended;
}

QCoro::Task<bool> BL_ShellToolExecutor::stopSequence(QPointer<QProcess> process, qint64 group)
{
    // The common stop with the interrupt between termination and kill, each
    // pause as long as the executor's poll interval.
    const StopPolicy policy {m_processPollInterval, true};
    auto stopping = ProcessRunner::stop(ProcessRunner::StopTarget {process, group}, policy);
    co_return co_await std::move(stopping);
}

void BL_ShellToolExecutor::unregister(const QUuid &taskID, quint64 serial)
{
    const auto found = m_runningProcessByTaskID.constFind(taskID);
    if (found != m_runningProcessByTaskID.constEnd() && found->serial == serial)
        m_runningProcessByTaskID.erase(found);
}

QCoro::Task<> BL_ShellToolExecutor::publishStreamEvent(QUuid projectID, QUuid taskID, QString stream, QString message)
{
    const QString text = cut(Text::trimmed(message), kMessageLimit);
    BL_TaskEventPayload payload;
    payload.detail = stream + QStringLiteral(": ") + text;
    payload.conversationTurn = toolTurn(u'[' + stream + QStringLiteral("] ") + text);
    auto published = futureResult(m_publisher.publish(taskModified(projectID, taskID, payload)));
    co_await std::move(published);
}

QCoro::Task<> BL_ShellToolExecutor::publishStdoutReset(QUuid projectID, QUuid taskID)
{
    BL_TaskEventPayload payload;
    payload.stdoutReset = true;
    auto published = futureResult(m_publisher.publish(taskModified(projectID, taskID, payload)));
    co_await std::move(published);
}

void BL_ShellToolExecutor::publishStdoutChunk(const QUuid &projectID, const QUuid &taskID, const QString &chunk,
    const std::shared_ptr<std::atomic<qint64>> &undelivered, qint64 bytes)
{
    BL_TaskEventPayload payload;
    payload.stdoutChunk = chunk;
    if (!undelivered) {
        (void)m_publisher.publish(taskModified(projectID, taskID, payload));
        return;
    }
    undelivered->fetch_add(bytes);
    m_publisher.publish(
        taskModified(projectID, taskID, payload), [undelivered, bytes] { undelivered->fetch_sub(bytes); });
}

void BL_ShellToolExecutor::publishStderrLines(const QUuid &projectID, const QUuid &taskID, const QString &chunk,
    const std::shared_ptr<std::atomic<qint64>> &undelivered, qint64 bytes, std::function<void()> belowLimit)
{
    static const QRegularExpression lineBreaks(
        QStringLiteral("\\r\\n|[\\n\\r\\x{0B}\\x{0C}\\x{85}\\x{2028}\\x{2029}]"));
    // The lines of one read go to the main thread together, one event each.
    QList<BL_Event> events;
    for (const QString &piece : chunk.split(lineBreaks, Qt::SkipEmptyParts)) {
        const QString line = Text::trimmed(piece);
        if (line.isEmpty())
            continue;
        const QString text = cut(line, kMessageLimit);
        BL_TaskEventPayload payload;
        payload.detail = QStringLiteral("Tool stderr: ") + text;
        payload.conversationTurn = toolTurn(QStringLiteral("[stderr] ") + text);
        events.append(taskModified(projectID, taskID, payload));
    }
    if (events.isEmpty())
        return;
    if (!undelivered) {
        (void)m_publisher.publish(std::move(events));
        return;
    }
    // The chunk's bytes and every event's weight, until the main thread has them.
    const qint64 weight = kStderrEventWeight * events.size() + bytes;
    undelivered->fetch_add(weight);
    m_publisher.publish(std::move(events), [undelivered, weight, belowLimit = std::move(belowLimit)] {
        const qint64 left = undelivered->fetch_sub(weight) - weight;
        if (belowLimit && left < kMaxUndeliveredStderrWeight && left + weight >= kMaxUndeliveredStderrWeight)
            belowLimit();
    });
}

QString BL_ShellToolExecutor::extractBrimlockAgentPayloadText(const QString &text)
{
    const auto reply = BrimlockReply::replyObject(text);
    if (!reply)
        return QString();
    const auto texts = BrimlockReply::payloadTexts(*reply);
    if (!texts)
        return QString();
    QStringList kept;
    for (const QString &entry : *texts) {
        const QString trimmed = Text::trimmed(entry);
        if (!trimmed.isEmpty())
            kept.append(trimmed);
    }
    return kept.join(u'\n');
}
