#include "core/common/ProcessRunner.h"

#include "core/common/Logging.h"

#include <QCoroProcess>
#include <QCoroTimer>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace ProcessRunner {
namespace {

    ProcessResult failedToStart(const QProcess &process)
    {
        ProcessResult result;
        result.outcome = ProcessResult::Outcome::FailedToStart;
        result.errorMessage = process.errorString();
        return result;
    }

    // A child that did not end by itself: past its time limit, or told to stop.
    void sayWhyStopped(const ProcessRequest &request, WaitEnd end)
    {
        if (end == WaitEnd::TimedOut)
            qCInfo(lcProcess) << request.program << "ran past its time limit of" << *request.timeoutMs << "ms";
        else
            qCInfo(lcProcess) << request.program << "is stopped before its end";
    }

    ProcessResult collect(QProcess &process, CappedOutput &output, WaitEnd end)
    {
        ProcessResult result;
        output.drain();
        result.standardOutput = output.standardOutput();
        result.standardError = output.standardError();
        result.standardOutputTruncated = output.standardOutputTruncated();
        result.standardErrorTruncated = output.standardErrorTruncated();
        if (end == WaitEnd::TimedOut) {
            result.outcome = ProcessResult::Outcome::TimedOut;
            result.errorMessage = QStringLiteral("The process did not finish in time.");
        } else if (end == WaitEnd::EndedEarly) {
            result.outcome = ProcessResult::Outcome::Stopped;
            result.errorMessage = QStringLiteral("The process was stopped.");
        } else if (process.exitStatus() == QProcess::CrashExit) {
            result.outcome = ProcessResult::Outcome::Crashed;
            result.crashSignal = process.exitCode(); // a crashed child's code is its signal
            result.errorMessage = process.errorString();
        } else {
            result.outcome = ProcessResult::Outcome::Finished;
            result.exitCode = process.exitCode();
        }
        return result;
    }

    void writeInput(QProcess &process, const ProcessRequest &request)
    {
        if (request.standardInput) {
            process.write(*request.standardInput);
            process.closeWriteChannel();
        }
    }

    // How often a wait looks at the child's group and at its caller's condition.
    constexpr std::chrono::milliseconds kWatchInterval {20};

    // How a wait ends now, if it does.
    std::optional<WaitEnd> endNow(
        const StopTarget &target, const QDeadlineTimer &deadline, const std::function<bool()> &endEarly)
    {
        if (!target.anythingLeft())
            return WaitEnd::Ended;
        if (deadline.hasExpired())
            return WaitEnd::TimedOut;
        if (endEarly && endEarly())
            return WaitEnd::EndedEarly;
        return std::nullopt;
    }

    // How long a wait sleeps before it looks again: until the deadline
    // (`unbounded` when there is none), and no longer than the watch interval
    // while the group or the caller's condition is watched.
    qint64 sliceOf(const StopTarget &target, const QDeadlineTimer &deadline, const std::function<bool()> &endEarly,
        qint64 unbounded)
    {
        qint64 slice = deadline.isForever() ? unbounded : std::clamp<qint64>(deadline.remainingTime(), 1, INT_MAX);
        if (target.group > 0 || endEarly)
            slice = slice < 0 ? kWatchInterval.count() : std::min<qint64>(slice, kWatchInterval.count());
        return slice;
    }

    QDeadlineTimer limitOf(const ProcessRequest &request)
    {
        return request.timeoutMs ? QDeadlineTimer(*request.timeoutMs) : QDeadlineTimer(QDeadlineTimer::Forever);
    }

} // namespace

void prepare(QProcess &process, const ProcessRequest &request)
{
    // A program given by its absolute path is started as it is: through env,
    // a path holding "=" would be read as a variable assignment.
    if (QDir::isAbsolutePath(request.program)) {
        process.setProgram(request.program);
        process.setArguments(request.arguments);
    } else {
        process.setProgram(QStringLiteral("/usr/bin/env"));
        process.setArguments(QStringList {request.program} + request.arguments);
    }
    if (!request.workingDirectory.isEmpty())
        process.setWorkingDirectory(request.workingDirectory);
    if (request.environment)
        process.setProcessEnvironment(*request.environment);
    if (!request.standardInput)
        process.setStandardInputFile(QProcess::nullDevice());
    if (request.mergeStandardError)
        process.setProcessChannelMode(QProcess::MergedChannels);
    else if (request.discardStandardError)
        process.setStandardErrorFile(QProcess::nullDevice());
    const int output = request.outputDescriptor;
    if (output >= 0) {
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
    }
    if (request.ownProcessGroup || output >= 0) {
        process.setChildProcessModifier([group = request.ownProcessGroup, output] {
            if (group)
                ::setpgid(0, 0);
            if (output >= 0) {
                ::dup2(output, STDOUT_FILENO);
                ::dup2(output, STDERR_FILENO);
            }
        });
    }
}

void signalProcess(QProcess &process, int signal, bool wholeGroup)
{
    const qint64 pid = process.processId();
    if (pid <= 0)
        return;
    if (wholeGroup)
        ::kill(-static_cast<pid_t>(pid), signal);
    else
        ::kill(static_cast<pid_t>(pid), signal);
}

StopTarget StopTarget::of(QProcess &process, bool ownProcessGroup)
{
    return StopTarget {QPointer<QProcess>(&process), ownProcessGroup ? process.processId() : 0};
}

bool StopTarget::childRunning() const
{
    return process && process->state() != QProcess::NotRunning;
}

bool StopTarget::anythingLeft() const
{
    return childRunning() || (group > 0 && processGroupExists(group));
}

void StopTarget::signal(int signal) const
{
    if (group > 0) {
        ::kill(-static_cast<pid_t>(group), signal);
    } else if (process) {
        const qint64 pid = process->processId();
        if (pid > 0)
            ::kill(static_cast<pid_t>(pid), signal);
    }
}

bool stopBlocking(const StopTarget &target, const StopPolicy &policy)
{
    qCDebug(lcProcess) << "stopping process group" << target.group;
    target.signal(SIGTERM);
    if (waitForEndBlocking(target, QDeadlineTimer(policy.grace)) == WaitEnd::Ended)
        return true;
    if (policy.interruptBeforeKill) {
        target.signal(SIGINT);
        if (waitForEndBlocking(target, QDeadlineTimer(policy.grace)) == WaitEnd::Ended)
            return true;
    }
    qCDebug(lcProcess) << "killing what is left of process group" << target.group;
    target.signal(SIGKILL);
    const bool ended = waitForEndBlocking(target, QDeadlineTimer(StopPolicy::kKillGrace)) == WaitEnd::Ended;
    if (!ended)
        qCWarning(lcProcess) << "process group" << target.group << "is still there after a kill";
    return ended;
}

QCoro::Task<bool> stop(StopTarget target, StopPolicy policy)
{
    // Each signal goes to the whole group: a member that ignores the
    // termination is killed after the grace, so a stop means the work stops.
    qCDebug(lcProcess) << "stopping process group" << target.group;
    target.signal(SIGTERM);
    auto firstPause = waitForEnd(target, QDeadlineTimer(policy.grace));
    co_await std::move(firstPause);
    if (policy.interruptBeforeKill && target.anythingLeft()) {
        target.signal(SIGINT);
        auto secondPause = waitForEnd(target, QDeadlineTimer(policy.grace));
        co_await std::move(secondPause);
    }
    if (target.anythingLeft()) {
        qCDebug(lcProcess) << "killing what is left of process group" << target.group;
        target.signal(SIGKILL);
        auto lastPause = waitForEnd(target, QDeadlineTimer(StopPolicy::kKillGrace));
        co_await std::move(lastPause);
    }
    // Ended only once nothing of the group is seen any more.
    const bool ended = !target.anythingLeft();
    if (!ended)
        qCWarning(lcProcess) << "process group" << target.group << "is still there after a kill";
    co_return ended;
}

QCoro::Task<WaitEnd> waitForEnd(StopTarget target, QDeadlineTimer deadline, std::function<bool()> endEarly)
{
    // One timer wakes the wait: at the deadline, after each watch interval
    // while the group or the caller's condition is watched, and at once when
    // the child (or its process object) ends.
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    if (target.process) {
        QObject::connect(target.process.data(), &QProcess::finished, &wake, [&wake] { wake.start(0); });
        QObject::connect(target.process.data(), &QObject::destroyed, &wake, [&wake] { wake.start(0); });
    }
    for (;;) {
        if (const auto now = endNow(target, deadline, endEarly))
            co_return *now;
        wake.start(int(sliceOf(target, deadline, endEarly, INT_MAX)));
        co_await wake;
    }
}

WaitEnd waitForEndBlocking(const StopTarget &target, QDeadlineTimer deadline, const std::function<bool()> &endEarly)
{
    for (;;) {
        if (const auto now = endNow(target, deadline, endEarly))
            return *now;
        const qint64 slice = sliceOf(target, deadline, endEarly, -1);
        if (target.childRunning())
            target.process->waitForFinished(int(slice)); // reads the output meanwhile
        else
            QThread::msleep(ulong(slice)); // only the group is left, so the slice is short
    }
}

bool processGroupExists(qint64 group)
{
    if (group <= 0)
        return false;
    if (::kill(-static_cast<pid_t>(group), 0) != 0 && errno == ESRCH)
        return false;
    // A member that has ended but is not reaped yet (a zombie) no longer runs.
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        bool numeric = false;
        it.fileName().toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(it.filePath() + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // "pid (name) state ppid pgrp …": the name may hold anything, so
        // read after its last closing parenthesis.
        const qsizetype close = line.lastIndexOf(')');
        if (close < 0)
            continue;
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() < 3 || fields.at(0) == "Z" || fields.at(0) == "X")
            continue;
        if (fields.at(2).toLongLong() == group)
            return true;
    }
    return false;
}

QByteArray withoutPartialCharacterAtEnd(QByteArray bytes)
{
    // Back over continuation bytes to the lead byte of the last character.
    qsizetype lead = bytes.size() - 1;
    while (lead >= 0 && bytes.size() - lead <= 4 && (uchar(bytes.at(lead)) & 0xC0) == 0x80)
        --lead;
    if (lead < 0)
        return bytes;
    const uchar first = uchar(bytes.at(lead));
    const qsizetype length = first < 0x80 ? 1 : (first & 0xE0) == 0xC0 ? 2 : (first & 0xF0) == 0xE0 ? 3 : 4;
    if (lead + length > bytes.size())
        bytes.truncate(lead);
    return bytes;
}

CappedOutput::CappedOutput(QProcess &process, qsizetype limit) : m_process(process), m_limit(limit)
{
    // Direct connections: the reads happen inside QProcess's own handling,
    // also inside its blocking waits, before its buffer can grow.
    m_connections.append(
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { read(QProcess::StandardOutput); }));
    m_connections.append(
        QObject::connect(&process, &QProcess::readyReadStandardError, [this] { read(QProcess::StandardError); }));
}

CappedOutput::~CappedOutput()
{
    for (const QMetaObject::Connection &connection : std::as_const(m_connections))
        QObject::disconnect(connection);
}

void CappedOutput::drain()
{
    read(QProcess::StandardOutput);
    if (m_process.processChannelMode() != QProcess::MergedChannels)
        read(QProcess::StandardError);
}

void CappedOutput::read(int channel)
{
    const bool output = channel == QProcess::StandardOutput;
    QByteArray &kept = output ? m_standardOutput : m_standardError;
    bool &truncated = output ? m_standardOutputTruncated : m_standardErrorTruncated;
    const QByteArray bytes = output ? m_process.readAllStandardOutput() : m_process.readAllStandardError();
    if (bytes.isEmpty() || truncated)
        return; // past the limit everything is read and dropped
    const qsizetype room = m_limit - kept.size();
    if (bytes.size() <= room) {
        kept += bytes;
        return;
    }
    kept += bytes.left(room);
    kept = withoutPartialCharacterAtEnd(std::move(kept));
    truncated = true;
}

ProcessResult runBlocking(const ProcessRequest &request)
{
    QProcess process;
    prepare(process, request);
    CappedOutput output(process, request.outputLimitBytes);
    process.start();
    if (!process.waitForStarted(-1))
        return failedToStart(process);
    writeInput(process, request);
    // Only the child is waited for: what it leaves running is its own.
    const WaitEnd end = waitForEndBlocking(StopTarget {&process, 0}, limitOf(request), request.stopWhen);
    if (end != WaitEnd::Ended) {
        sayWhyStopped(request, end);
        stopBlocking(StopTarget::of(process, request.ownProcessGroup), request.stopPolicy);
    }
    return collect(process, output, end);
}

QCoro::Task<ProcessResult> run(ProcessRequest request)
{
    QProcess process;
    prepare(process, request);
    CappedOutput output(process, request.outputLimitBytes);
    // Every awaited task is named first: g++ 12 can destroy a temporary made
    // inside a co_await expression twice.
    auto coroProcess = qCoro(process);
    auto starting = coroProcess.start();
    if (!co_await std::move(starting))
        co_return failedToStart(process);
    writeInput(process, request);
    auto waiting = waitForEnd(StopTarget {&process, 0}, limitOf(request), request.stopWhen);
    const WaitEnd end = co_await std::move(waiting);
    if (end != WaitEnd::Ended) {
        sayWhyStopped(request, end);
        auto stopping = stop(StopTarget::of(process, request.ownProcessGroup), request.stopPolicy);
        co_await std::move(stopping);
    }
    co_return collect(process, output, end);
}

} // namespace ProcessRunner
