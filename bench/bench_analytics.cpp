// Analytics refresh over many event logs: 100,000 event-log lines (made by the
// task log writer's own line builder) over 50 workspaces, 40 tasks each, in a
// temporary data folder, beside a floor: the same files read by plain C++
// (list the folders, read each file whole, split it at LF, find "ts" and
// "eventType", parse the time and count), plus one fingerprint scan (list the
// folders, stat each log), as a refresh of every workspace makes one. The
// floor works on two threads as the refresh does: the later half of the
// folders on a second thread while the calling one does the earlier half.
// Goals, on the medians of a few rounds (BENCH_ROUNDS, default 5), each round
// with a new model:
//   - the first refresh (every log read, the series built) within 3x the
//     floor's read and scan,
//   - a refresh with nothing changed (no log read again) within 2x the scan.
// Then, for one model, the main thread's busy share during each refresh (its
// CPU time over the refresh's wall time) and its longest stall, seen by a 4 ms
// timer, also for the scope of one workspace (its logs and all logs are two
// folder lists, so each refresh reads both).
//
//   bench_analytics [workspaces] [tasks per workspace] [lines per task]
#include "BenchGoal.h"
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
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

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

// ---- The floor: plain C++, two threads as the refresh ----

struct FloorFile
{
    std::string path;
    long long modified;
    long long size;
};

// The work of a folder list in two halves at once: the later folders on a
// thread of their own, the earlier ones on this one; `merge` joins the two.
template<typename Result, typename Part, typename Merge>
Result inTwoHalves(const std::vector<std::string> &folders, Part part, Merge merge)
{
    if (folders.size() < 2)
        return part(folders);
    const auto middle = folders.begin() + std::ptrdiff_t(folders.size() / 2);
    const std::vector<std::string> earlier(folders.begin(), middle);
    const std::vector<std::string> later(middle, folders.end());
    Result other;
    std::thread thread([&] { other = part(later); });
    Result result = part(earlier);
    thread.join();
    merge(result, std::move(other));
    return result;
}

// The ".jsonl" files of the folders with their modification time and size.
std::vector<FloorFile> floorScanPart(const std::vector<std::string> &folders)
{
    std::vector<FloorFile> files;
    for (const std::string &folder : folders) {
        DIR *directory = opendir(folder.c_str());
        if (!directory)
            continue;
        while (const dirent *entry = readdir(directory)) {
            const std::string_view name(entry->d_name);
            if (name.size() < 6 || name.substr(name.size() - 6) != ".jsonl")
                continue;
            std::string path = folder + '/' + entry->d_name;
            struct stat status = {};
            if (stat(path.c_str(), &status) == 0)
                files.push_back({std::move(path), (long long)status.st_mtim.tv_sec, (long long)status.st_size});
        }
        closedir(directory);
    }
    return files;
}

std::vector<FloorFile> floorScan(const std::vector<std::string> &folders)
{
    return inTwoHalves<std::vector<FloorFile>>(
        folders, floorScanPart, [](std::vector<FloorFile> &files, std::vector<FloorFile> &&more) {
            files.insert(files.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        });
}

long long secondsOf(std::string_view ts)
{
    auto number = [&](size_t at, size_t digits) {
        long long value = 0;
        for (size_t i = 0; i < digits; ++i)
            value = value * 10 + (ts[at + i] - '0');
        return value;
    };
    if (ts.size() < 20)
        return 0;
    return TimePoint::daysFromCivil(number(0, 4), unsigned(number(5, 2)), unsigned(number(8, 2))) * 86400
        + number(11, 2) * 3600 + number(14, 2) * 60 + number(17, 2);
}

struct FloorCounts
{
    long long lines = 0;
    long long completed = 0;
    long long failed = 0;
    std::unordered_map<long long, long long> perHour;
};

// Every log read whole, split at LF, its "ts" and "eventType" found, the time
// parsed, completions and failures since `since` counted by hour.
FloorCounts floorReadPart(const std::vector<std::string> &folders, long long since)
{
    FloorCounts counts;
    std::string bytes;
    for (const FloorFile &file : floorScanPart(folders)) {
        const int descriptor = open(file.path.c_str(), O_RDONLY);
        if (descriptor < 0)
            continue;
        bytes.resize(size_t(file.size));
        size_t filled = 0;
        while (filled < bytes.size()) {
            const ssize_t got = read(descriptor, bytes.data() + filled, bytes.size() - filled);
            if (got <= 0)
                break;
            filled += size_t(got);
        }
        close(descriptor);
        std::string_view rest(bytes.data(), filled);
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const size_t ts = line.find("\"ts\":\"");
            const size_t type = line.find("\"eventType\":\"");
            if (ts == std::string_view::npos || type == std::string_view::npos)
                continue;
            ++counts.lines;
            const long long seconds = secondsOf(line.substr(ts + 6, 20));
            const std::string_view eventType = line.substr(type + 13, line.find('"', type + 13) - (type + 13));
            if (seconds < since)
                continue;
            if (eventType == "workerTaskCompleted") {
                ++counts.completed;
                ++counts.perHour[seconds / 3600];
            } else if (eventType == "workerTaskFailed") {
                ++counts.failed;
                ++counts.perHour[seconds / 3600];
            }
        }
    }
    return counts;
}

FloorCounts floorRead(const std::vector<std::string> &folders, long long since)
{
    return inTwoHalves<FloorCounts>(
        folders, [since](const std::vector<std::string> &part) { return floorReadPart(part, since); },
        [](FloorCounts &counts, FloorCounts &&more) {
            counts.lines += more.lines;
            counts.completed += more.completed;
            counts.failed += more.failed;
            for (const auto &[hour, count] : more.perHour)
                counts.perHour[hour] += count;
        });
}

double elapsedMs(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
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
    auto makeModel = [&] {
        auto model = std::make_unique<AnalyticsViewModel>(data.path(), options);
        model->setTaskSnapshotProvider([] { return QHash<QUuid, QList<BL_Task>>(); });
        model->bindProjects(projects, std::nullopt);
        model->setSelectedProjectScope(Analytics::ProjectScope::all);
        return model;
    };

    std::vector<std::string> folders;
    for (const QString &folder : EventLogReader::logFolders(data.path(), projects))
        folders.push_back(folder.toStdString());
    const int rounds
        = qEnvironmentVariableIntValue("BENCH_ROUNDS") > 0 ? qEnvironmentVariableIntValue("BENCH_ROUNDS") : 5;
    std::vector<double> floorFirst, floorScans, firstRefresh, unchangedRefresh;
    FloorCounts counts;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        counts = floorRead(folders, (long long)TimePoint::now().unixSeconds() - 3 * 86400);
        const double readMs = elapsedMs(timer);
        timer.restart();
        const size_t scanned = floorScan(folders).size();
        const double scanMs = elapsedMs(timer);
        if (scanned != size_t(workspaces * tasks))
            qFatal("the floor found %zu logs", scanned);
        floorFirst.push_back(readMs + scanMs);
        floorScans.push_back(scanMs);

        const auto model = makeModel();
        const Measure first = refreshOnce(*model, reads);
        const Measure unchanged = refreshOnce(*model, reads);
        if (first.reads != 1 || unchanged.reads != 0)
            qFatal("the refreshes read the logs %d and %d times", first.reads, unchanged.reads);
        firstRefresh.push_back(first.wallMs);
        unchangedRefresh.push_back(unchanged.wallMs);
        std::printf("round %d: floor %.1f ms (read %.1f, scan %.1f); first refresh %.1f ms, nothing changed "
                    "%.1f ms\n",
            round + 1, readMs + scanMs, readMs, scanMs, first.wallMs, unchanged.wallMs);
    }
    std::printf("floor: %lld lines; past 3 days: done %lld, failed %lld in %zu hours\n", counts.lines, counts.completed,
        counts.failed, counts.perHour.size());
    BenchGoal::reportRatio(
        "analytics first refresh", BenchGoal::median(firstRefresh), BenchGoal::median(floorFirst), 3, "ms");
    BenchGoal::reportRatio("analytics refresh with nothing changed", BenchGoal::median(unchangedRefresh),
        BenchGoal::median(floorScans), 2, "ms");

    // One model through the selections, with the main thread's share.
    const auto model = makeModel();
    AnalyticsViewModel &m = *model;
    print("scope all, first refresh", refreshOnce(m, reads));
    print("scope all, nothing changed", refreshOnce(m, reads));
    m.setSelectedRangeDays(7);
    print("scope all, 7 days, nothing changed", refreshOnce(m, reads));
    m.setSelectedRangeDays(3);
    m.setSelectedProjectScope(Analytics::ProjectScope::selected);
    print("one workspace, first refresh", refreshOnce(m, reads));
    print("one workspace, nothing changed", refreshOnce(m, reads));
    std::printf("known tasks %d; past 3 days: done %d, failed %d; chart points %lld\n", m.globalKnownTaskCount(),
        m.workSummaries().value(2).completed, m.workSummaries().value(2).failed,
        static_cast<long long>(m.chartPoints().size()));
    return 0;
}
