#include "core/terminal/FallbackCommandRunner.h"

#include "core/common/Background.h"
#include "core/common/Logging.h"
#include "core/common/Text.h"
#include "core/terminal/CommandHistory.h"

#include <QSocketNotifier>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

FallbackCommandRunner::Run::~Run()
{
    notifier.reset();
    if (readEnd >= 0)
        ::close(readEnd);
}

FallbackCommandRunner::FallbackCommandRunner(SettingsStore &settings, QObject *parent)
    : QObject(parent), m_settings(settings)
{
}

FallbackCommandRunner::~FallbackCommandRunner()
{
    stopAll();
}

void FallbackCommandRunner::loadPersistedCommandHistoryIfNeeded()
{
    if (!m_history.isEmpty())
        return;
    if (auto stored = CommandHistory::load(m_settings)) {
        m_history = std::move(*stored);
        for (auto it = m_history.constBegin(); it != m_history.constEnd(); ++it)
            emit historyChanged(it.key());
    }
}

void FallbackCommandRunner::persistCommandHistory()
{
    CommandHistory::persist(m_settings, m_history);
}

QStringList FallbackCommandRunner::filteredCommandHistory(const QUuid &workspaceID, const QString &searchText) const
{
    return CommandHistory::filtered(m_history.value(workspaceID), searchText);
}

void FallbackCommandRunner::setInput(const QUuid &workspaceID, const QString &text)
{
    if (m_input.value(workspaceID) == text && m_input.contains(workspaceID))
        return;
    m_input.insert(workspaceID, text);
    emit inputChanged(workspaceID);
}

qint64 FallbackCommandRunner::runningProcessID(const QUuid &workspaceID) const
{
    const auto run = m_runs.value(workspaceID);
    return run ? run->processGroup : 0;
}

QString FallbackCommandRunner::shellLine(const QString &rootPath, const QString &command)
{
    QString folder = rootPath;
    folder.replace(u'\'', QStringLiteral("'\\''"));
    return QStringLiteral("cd '") + folder + QStringLiteral("' && ") + command;
}

void FallbackCommandRunner::runIntegratedCommand(const BL_Workspace &workspace)
{
    const QUuid id = workspace.id;
    const QString command = Text::trimmed(m_input.value(id));
    if (command.isEmpty() || isRunning(id))
        return;
    setRunning(id, true);
    m_output.insert(id, QStringLiteral("$ ") + command + u'\n');
    m_droppedOutput.remove(id);
    emit outputChanged(id);
    setInput(id, QString());
    requestFocusIfWanted(id);

    m_history.insert(id, CommandHistory::recorded(m_history.value(id), command));
    emit historyChanged(id);
    persistCommandHistory();

    auto run = std::make_shared<Run>();
    run->process = std::make_unique<QProcess>();
    QProcess &process = *run->process;

    // Standard output and error share one pipe of our own, read to its end
    // (also after the shell has gone, while anything it started still writes).
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        failLaunch(id, QString::fromLocal8Bit(strerror(errno)));
        return;
    }
    run->readEnd = fds[0];
    const int writeEnd = fds[1];
    ::fcntl(run->readEnd, F_SETFL, ::fcntl(run->readEnd, F_GETFL) | O_NONBLOCK);

    ProcessRequest request;
    request.program = program;
    request.arguments = BrimlockRuntime::shellInvocationArguments(shellLine(workspace.rootPath, command), true, host());
    // A group of its own, so stopping the run reaches everything it started.
    request.ownProcessGroup = true;
    request.outputDescriptor = writeEnd;
    ProcessRunner::prepare(process, request);

    const std::weak_ptr<Run> weakRun = run;
    connect(&process, &QProcess::finished, this, [this, id, weakRun](int exitCode, QProcess::ExitStatus) {
        const auto current = weakRun.lock();
        if (!current)
            return;
        // A child ended by a signal reports the signal's number here.
        current->status = exitCode;
        readOutput(id, current);
        finishIfDone(id, current);
    });

    connect(&process, &QProcess::errorOccurred, this, [this, id, weakRun](QProcess::ProcessError error) {
        const auto current = weakRun.lock();
        if (current && error == QProcess::FailedToStart && m_runs.value(id) == current)
            failLaunch(id, current->process->errorString());
    });

    m_runs.insert(id, run);
    process.start();
    ::close(writeEnd);
    if (m_runs.value(id) != run)
        return; // the launch failed at once
    run->processGroup = process.processId();
    run->notifier = std::make_unique<QSocketNotifier>(run->readEnd, QSocketNotifier::Read);
    connect(run->notifier.get(), &QSocketNotifier::activated, this, [this, id, weakRun] {
        if (const auto current = weakRun.lock()) {
            readOutput(id, current);
            finishIfDone(id, current);
        }
    });
}

void FallbackCommandRunner::readOutput(const QUuid &workspaceID, const std::shared_ptr<Run> &run)
{
    if (run->outputEnded || run->readEnd < 0)
        return;
    // A bounded amount per wake-up: a child that writes as fast as it is read
    // (a `cat` of large files) would otherwise keep this loop, and with it
    // the window and its Stop button, busy until it ends. What is left wakes
    // the notifier again on the next turn of the event loop.
    constexpr qsizetype kReadPerWakeUp = 64 * 1024;
    QByteArray bytes;
    char buffer[65536];
    while (bytes.size() < kReadPerWakeUp) {
        const ssize_t count
            = ::read(run->readEnd, buffer, size_t(std::min<qsizetype>(sizeof buffer, kReadPerWakeUp - bytes.size())));
        if (count > 0) {
            bytes.append(buffer, count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // Everyone that held the pipe has closed it.
            run->outputEnded = true;
            run->notifier.reset();
            ::close(run->readEnd);
            run->readEnd = -1;
        }
        break;
    }
    QString text = run->decoder.decode(bytes);
    if (run->outputEnded)
        text += run->decoder.finish();
    if (!text.isEmpty())
        appendOutput(workspaceID, text);
}

void FallbackCommandRunner::finishIfDone(const QUuid &workspaceID, const std::shared_ptr<Run> &run)
{
    if (!run->outputEnded || !run->status || m_runs.value(workspaceID) != run)
        return;
    finishRun(workspaceID, *run->status);
}

const QString &FallbackCommandRunner::droppedOutputMarker()
{
    static const QString marker = QStringLiteral("[earlier output dropped]\n");
    return marker;
}

void FallbackCommandRunner::appendOutput(const QUuid &workspaceID, const QString &text)
{
    QString &output = m_output[workspaceID];
    output.append(text);
    if (output.size() > outputLimit) {
        // Keep the echo line, the marker and the newest text; cut at a line
        // start where there is one near, and never inside a surrogate pair.
        const qsizetype echoEnd = output.indexOf(u'\n') + 1;
        const QString &marker = droppedOutputMarker();
        const bool marked = QStringView(output).mid(echoEnd).startsWith(marker);
        qsizetype cut
            = std::max(output.size() - (outputLimit - echoEnd - marker.size()), echoEnd + (marked ? marker.size() : 0));
        const qsizetype lineStart = output.indexOf(u'\n', cut);
        if (lineStart >= 0 && lineStart - cut < 4096)
            cut = lineStart + 1;
        else if (cut < output.size() && output.at(cut).isLowSurrogate())
            ++cut;
        m_droppedOutput[workspaceID] += cut - (echoEnd + (marked ? marker.size() : 0));
        output = output.left(echoEnd) + marker + output.mid(cut);
    }
    emit outputChanged(workspaceID);
}

void FallbackCommandRunner::stop(const QUuid &workspaceID)
{
    const auto run = m_runs.value(workspaceID);
    if (!run || run->processGroup <= 0 || !run->process)
        return;
    qCInfo(lcTerminal) << "stopping the command of workspace" << workspaceID;
    // The run finishes as usual once its child has ended and the pipe is
    // closed; the stop goes on by itself meanwhile.
    auto stopping = ProcessRunner::stop(
        ProcessRunner::StopTarget {QPointer<QProcess>(run->process.get()), run->processGroup}, stopPolicy());
    Q_UNUSED(stopping);
}

void FallbackCommandRunner::finishRun(const QUuid &workspaceID, int status)
{
    QString &output = m_output[workspaceID];
    if (Text::trimmed(output).isEmpty())
        output = QStringLiteral("(no output)");
    output += QStringLiteral("\n\n[exit ") + QString::number(status) + u']';
    emit outputChanged(workspaceID);
    setRunning(workspaceID, false);
    if (const auto run = m_runs.take(workspaceID); run && run->process)
        run->process.release()->deleteLater();
    requestFocusIfWanted(workspaceID);
}

void FallbackCommandRunner::failLaunch(const QUuid &workspaceID, const QString &description)
{
    appendOutput(workspaceID, QStringLiteral("\nError: ") + description);
    setRunning(workspaceID, false);
    if (const auto run = m_runs.take(workspaceID); run && run->process)
        run->process.release()->deleteLater();
    requestFocusIfWanted(workspaceID);
}

void FallbackCommandRunner::setRunning(const QUuid &workspaceID, bool running)
{
    m_running.insert(workspaceID, running);
    emit runningChanged(workspaceID);
}

void FallbackCommandRunner::requestFocusIfWanted(const QUuid &workspaceID)
{
    if (shouldFocusCLI && shouldFocusCLI(workspaceID))
        emit focusRequested(workspaceID);
}

void FallbackCommandRunner::stopAll()
{
    const auto runs = std::exchange(m_runs, {});
    for (auto it = runs.constBegin(); it != runs.constEnd(); ++it) {
        const std::shared_ptr<Run> &run = it.value();
        if (QProcess *process = run->process.release()) {
            process->disconnect(this);
            // Deleting a process object while its child runs would wait for
            // the child; it goes once the child has ended instead.
            if (process->state() == QProcess::NotRunning)
                process->deleteLater();
            else
                connect(process, &QProcess::finished, process, &QObject::deleteLater);
        }
        m_running.insert(it.key(), false);
        if (run->processGroup <= 0)
            continue;
        // Nothing here waits: the groups are stopped by the policy in the
        // background, and quitting lets those stops end.
        qCInfo(lcTerminal) << "stopping the command of workspace" << it.key() << "at close";
        const ProcessRunner::StopTarget target {nullptr, run->processGroup};
        target.signal(SIGTERM);
        Background::runBlocking([target] { ProcessRunner::stopBlocking(target, stopPolicy()); });
    }
}

StopPolicy FallbackCommandRunner::stopPolicy()
{
    StopPolicy policy;
    // Whatever ignores the request to end is killed a moment later.
    policy.grace = std::chrono::milliseconds(1500);
    return policy;
}
