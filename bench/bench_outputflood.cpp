// Memory of a command that floods its standard output: a zsh login shell
// prints 1 GiB (or the GiB count given as the first argument) as fast as it
// can through the shell tool executor; every chunk event goes, as the task
// tracking sends it, to the task's raw output log through the task log
// writer, whose backlog holds the reading back. Prints the peak resident
// memory while it runs, what is still resident afterwards, the log's size
// against what it must hold (the bytes printed, or, past the log's size
// limit, the limit's worth of them and the line saying the output stops),
// and the rate.

#include "core/agents/BL_ShellToolExecutor.h"
#include "core/model/BLEventBus.h"
#include "core/model/BL_Event.h"
#include "core/state/TaskLogWriter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QTemporaryDir>
#include <QTextStream>

#include <malloc.h>

namespace {

QTextStream out(stdout);

// A "VmHWM:" or "VmRSS:" figure of this process in MiB.
double statusMiB(const QByteArray &key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// Sets the peak back to the current figure, so the flood's own peak shows.
void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const qint64 gib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1;
    const qint64 bytes = gib * 1024 * 1024 * 1024;

    // A home of its own, so the login shell reads no start-up files of the user's.
    QTemporaryDir home;
    QTemporaryDir data;
    qputenv("HOME", home.path().toUtf8());

    BLEventBus bus;
    TaskLogWriter writer(data.path());
    const QUuid project = QUuid::createUuid();
    const QUuid task = QUuid::createUuid();
    BLEventSubscription tracking = bus.subscribe([&](const BL_Event &event) {
        const auto payload = event.decodePayload<BL_TaskEventPayload>();
        if (!payload)
            return;
        if (payload->stdoutReset.value_or(false))
            writer.resetTaskStdoutLog(event.projectID, event.taskID);
        else if (payload->stdoutChunk && !payload->stdoutChunk->isEmpty())
            writer.appendTaskStdoutChunk(event.projectID, event.taskID, *payload->stdoutChunk);
    });
    BL_ShellToolExecutor executor(bus, 3600, BL_ShellToolExecutor::kDefaultPollInterval, writer.stdoutBacklog());

    const double before = statusMiB("VmRSS:");
    resetPeak();
    QEventLoop loop;
    QFutureWatcher<BL_Observation> watcher;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    QElapsedTimer clock;
    clock.start();
    watcher.setFuture(
        executor.executeSpawned(QStringLiteral("head -c %1 /dev/zero | tr '\\0' x").arg(bytes), task, project, {}));
    loop.exec();
    QCoreApplication::processEvents();
    writer.flush().waitForFinished();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    const double peak = statusMiB("VmHWM:");
    const double after = statusMiB("VmRSS:");
    malloc_trim(0);
    const double trimmed = statusMiB("VmRSS:");
    const QString logPath = writer.taskStdoutLogFilePath(project, task);
    const qint64 logged = QFileInfo(logPath).size();
    // Past its limit the log keeps the first bytes and says where it stopped.
    const qint64 limit = TaskLogWriter::kDefaultStdoutLogLimit;
    const QByteArray limitLine = TaskLogWriter::stdoutLimitLine(limit);
    const qint64 expected = bytes > limit ? limit + limitLine.size() : bytes;
    bool whole = logged == expected;
    if (whole && bytes > limit) {
        QFile log(logPath);
        whole = log.open(QIODevice::ReadOnly) && log.seek(limit) && log.readAll() == limitLine;
    }

    out << "output flood through the shell executor into the task log, " << gib << " GiB" << Qt::endl;
    out << "  resident before:          " << QString::number(before, 'f', 1) << " MiB" << Qt::endl;
    out << "  peak resident while run:  " << QString::number(peak, 'f', 1) << " MiB" << Qt::endl;
    out << "  resident after the task:  " << QString::number(after, 'f', 1) << " MiB ("
        << QString::number(trimmed, 'f', 1) << " MiB after returning free memory)" << Qt::endl;
    QString verdict = QStringLiteral("(complete)");
    if (!whole)
        verdict = QStringLiteral("(WRONG: expected %1 bytes)").arg(expected);
    else if (bytes > limit)
        verdict = QStringLiteral("(as it must be: the first %1 MiB and the line saying the output stops)")
                      .arg(limit / (1024 * 1024));
    out << "  log file:                 " << logged << " bytes for " << bytes << " printed " << verdict << Qt::endl;
    out << "  rate:                     " << QString::number(bytes / seconds / 1024 / 1024, 'f', 0) << " MiB/s ("
        << QString::number(seconds, 'f', 1) << " s)" << Qt::endl;
    return whole ? 0 : 2;
}
