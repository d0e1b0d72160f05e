// Analytics refresh over many event logs: 100,000 event-log lines (made by the
// task log writer's own line builder) over 50 workspaces, 40 tasks each, in a
// temporary data folder. Prints
//   - the first refresh (every log read in the background, the series built),
//   - a refresh with nothing changed (must read no log again),
//   - the main thread's busy share during each refresh (its CPU time over the
//     refresh's wall time) and its longest stall, seen by a 4 ms timer,
//   - the same for the scope of one workspace (its logs and all logs are two
//     folder lists, so each refresh reads both).
//
//   bench_analytics [workspaces] [tasks per workspace] [lines per task]
#include "core/analytics/AnalyticsViewModel.h"
#include "core/analytics/EventLogReader.h"
#include "core/common/Json.h"
#include "core/state/TaskLogWriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <ctime>

namespace {

class SteppingClock final : public Clock
{
public:
    TimePoint now() const override { return m_now; }
    void set(TimePoint time) { m_now = time; }

private:
    TimePoint m_now;
};

double threadCpuSeconds()
{
    timespec spec {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spec);
    return double(spec.tv_sec) + double(spec.tv_nsec) / 1e9;
}

QList<BL_Workspace> writeLogs(const QString &data, int workspaces, int tasks, int lines)
{
    QList<BL_Workspace> list;
    const TimePoint now = TimePoint::now();
    SteppingClock clock;
    BL_TaskEventPayload payload;
    payload.detail = QStringLiteral("Worker recorded observation: Brimlock agent response: still running");
    const QByteArray payloadBytes = Json::write(payload.toJson());
    for (int w = 0; w < workspaces; ++w) {
        BL_Workspace workspace {QUuid::createUuid(), std::nullopt, QStringLiteral("Workspace %1").arg(w),
            QStringLiteral("/work/w%1").arg(w), now, now};
        list.append(workspace);
        const QString folder = EventLogReader::logFolder(data, workspace.id);
        QDir().mkpath(folder);
        for (int t = 0; t < tasks; ++t) {
            BL_Task task;
            task.blID = QUuid::createUuid();
            task.projectID = workspace.id;
            task.status = BL_TaskStatus::inProgress;
            task.workerState = BL_TaskWorkerState::taskActivelyUnderwayByWorker;
            task.delegationState = BL_TaskDelegationState::activelyWorking;
            task.workerSessionKey = QStringLiteral("agent:coder:") + task.blID.toString(QUuid::WithoutBraces);
            // Spread over the last three days, each run some minutes long.
            const TimePoint start = now.addSeconds(-double((w * 7919 + t * 104729) % (3 * 86400)) - 600);
            QByteArray bytes;
            for (int l = 0; l < lines; ++l) {
                BL_EventType type = BL_EventType::taskModified;
                if (l == 0)
                    type = BL_EventType::taskCreated;
                else if (l == 1)
                    type = BL_EventType::taskWorkerSpawned;
                else if (l == lines - 1)
                    type = (t % 5 == 0) ? BL_EventType::workerTaskFailed : BL_EventType::workerTaskCompleted;
                BL_Event event = BL_Event::make(type, workspace.id, task.blID);
                if (type == BL_EventType::taskModified)
                    event.payload = payloadBytes;
                clock.set(start.addSeconds(double(l) * 6));
                bytes += TaskLogWriter::eventLogLine(event, task, clock, std::nullopt);
            }
            QFile file(folder + u'/' + task.blID.toString(QUuid::WithoutBraces).toLower() + QStringLiteral(".jsonl"));
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
                qFatal("cannot write %s", qPrintable(file.fileName()));
        }
    }
    return list;
}

struct Measure
{
    double wallMs = 0;
    double mainCpuMs = 0;
    double longestStallMs = 0;
    int reads = 0;
};

Measure refreshOnce(AnalyticsViewModel &model, std::atomic<int> &reads)
{
    const int readsBefore = reads.load();
    QEventLoop loop;
    QObject::connect(&model, &AnalyticsViewModel::refreshEnded, &loop, [&] {
        if (!model.isRefreshing())
            loop.quit();
    });
    QElapsedTimer sinceTick;
    double longest = 0;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longest = std::max(longest, double(sinceTick.nsecsElapsed()) / 1e6);
        sinceTick.restart();
    });
    probe.start(4);
    QElapsedTimer wall;
    const double cpuBefore = threadCpuSeconds();
    wall.start();
    sinceTick.start();
    model.refresh();
    loop.exec();
    Measure measure;
    measure.wallMs = double(wall.nsecsElapsed()) / 1e6;
    measure.mainCpuMs = (threadCpuSeconds() - cpuBefore) * 1000.0;
    measure.longestStallMs = std::max(longest, double(sinceTick.nsecsElapsed()) / 1e6);
    measure.reads = reads.load() - readsBefore;
    return measure;
}

void print(const char *what, const Measure &m)
{
    std::printf("%-44s %9.1f ms wall  main thread %7.1f ms CPU (%4.1f%% busy), longest stall %6.1f ms, log reads %d\n",
        what, m.wallMs, m.mainCpuMs, m.wallMs > 0 ? 100.0 * m.mainCpuMs / m.wallMs : 0.0, m.longestStallMs, m.reads);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const int workspaces = argc > 1 ? std::atoi(argv[1]) : 50;
    const int tasks = argc > 2 ? std::atoi(argv[2]) : 40;
    const int lines = argc > 3 ? std::atoi(argv[3]) : 50;
    QTemporaryDir data;
    QElapsedTimer writing;
    writing.start();
    const QList<BL_Workspace> projects = writeLogs(data.path(), workspaces, tasks, lines);
    std::printf("%d workspaces x %d tasks x %d lines = %d lines written in %.0f ms\n", workspaces, tasks, lines,
        workspaces * tasks * lines, double(writing.elapsed()));

    std::atomic<int> reads {0};
    AnalyticsViewModelOptions options;
    options.readLogs = [&reads](const QStringList &folders) {
        ++reads;
        return EventLogReader::loadEventRecordsByTask(folders);
    };
    AnalyticsViewModel model(data.path(), std::move(options));
    model.setTaskSnapshotProvider([] { return QHash<QUuid, QList<BL_Task>>(); });
    model.bindProjects(projects, std::nullopt);
    model.setSelectedProjectScope(Analytics::ProjectScope::all);

    print("scope all, first refresh", refreshOnce(model, reads));
    print("scope all, nothing changed", refreshOnce(model, reads));
    model.setSelectedRangeDays(7);
    print("scope all, 7 days, nothing changed", refreshOnce(model, reads));
    model.setSelectedRangeDays(3);
    model.setSelectedProjectScope(Analytics::ProjectScope::selected);
    print("one workspace, first refresh", refreshOnce(model, reads));
    print("one workspace, nothing changed", refreshOnce(model, reads));
    std::printf("known tasks %d; past 3 days: done %d, failed %d; chart points %lld\n", model.globalKnownTaskCount(),
        model.workSummaries().value(2).completed, model.workSummaries().value(2).failed,
        static_cast<long long>(model.chartPoints().size()));
    return 0;
}
