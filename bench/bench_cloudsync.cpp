// The cloud sync's main-thread cost on a large board: the push step over
// 2,000 unchanged tasks (goal: a median under 5 ms) and the merge of a
// 2,000-task pull into the board (goal: a median under 100 ms of main-thread
// CPU time). Runs the real application state against the Python stand-in of
// the backend in a throw-away home; never part of the tests.
#include "BenchGoal.h"
#include "BenchHome.h"
#include "core/agents/BrimlockSessionTerminator.h"
#include "core/cloud/CloudWireRecords.h"
#include "core/cloud/KeychainSessionStore.h"
#include "core/common/UuidText.h"
#include "core/platform/SettingsStore.h"
#include "core/state/AppState.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

double threadCPUMilliseconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

// Runs the event loop until the coroutine ends, then the main-thread work it
// left queued (the database upserts it hands on). The loop sleeps while it
// waits, so the main thread's CPU time is the work done, not the waiting.
template<typename T> void run(QCoro::Task<T> task)
{
    QEventLoop loop;
    bool done = false;
    auto wrapper = [](QCoro::Task<T> inner, bool *finished, QEventLoop *loop) -> QCoro::Task<> {
        co_await std::move(inner);
        *finished = true;
        loop->quit();
    };
    auto running = wrapper(std::move(task), &done, &loop);
    if (!done)
        loop.exec();
    QCoreApplication::sendPostedEvents();
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir root;
    BenchHome::useFoldersIn(root.path());
    QCoreApplication application(argc, argv);
    const int taskCount = argc > 1 ? QByteArray(argv[1]).toInt() : 2000;

    QProcess backend;
    backend.start(
        QStringLiteral("python3"), {QStringLiteral(TESSARON_FIXTURES_DIR) + "/cloud-backend/fake_backend.py"});
    backend.waitForReadyRead(10000);
    const int port = backend.readLine().mid(5).trimmed().toInt();
    if (port <= 0) {
        std::fprintf(stderr, "the backend stand-in did not start\n");
        return 1;
    }

    MemorySettingsStore defaults;
    MemorySettingsStore standard;
    MemorySettingsStore legacy;
    defaults.setValue(AppSettings::backendBaseURLKey, QStringLiteral("http://127.0.0.1:%1").arg(port));
    defaults.setValue(AppSettings::remoteTaskSyncFlagKey, false);
    auto secrets = std::make_unique<MemorySecretBackend>();
    AppStateOptions options;
    options.dataDirectory = root.path() + "/appdata";
    options.standardDefaults = &standard;
    options.legacyDefaults = &legacy;
    auto store = std::make_unique<KeychainSessionStore>(std::move(secrets));
    store->save({QStringLiteral("backend-access-token"), {}, {}});
    options.sessionStore = std::move(store);
    options.notificationOutput = [](const QString &) {};
    AppState state(defaults, std::make_unique<BrimlockSessionTerminator>(), std::move(options));
    run(state.bootstrap());
    const QUuid project = state.projects().first().id;

    // A board of whole-second tasks: the backend's copies tie with them, so
    // every pulled task takes the merge path.
    QList<BL_Task> tasks;
    const TimePoint base = TimePoint::fromUnixSeconds(1767607200);
    for (int i = 0; i < taskCount; ++i) {
        BL_Task task;
        task.blID = QUuid::createUuid();
        task.projectID = project;
        task.status = BL_TaskStatus::backlog;
        task.inputData = QStringLiteral(R"({"title":"Task %1","prompt":"Do thing %1"})").arg(i).toUtf8();
        task.metadata = "{}";
        task.taskHistoryData = "[]";
        task.taskConversationData = "[]";
        task.createdAt = task.updatedAt = task.taskLastActivityDate = base.addSeconds(i);
        tasks.append(task);
    }
    state.taskStore(project)->applySnapshot(tasks);
    state.setRemoteTaskSyncFeatureEnabled(true);
    QElapsedTimer firstPoll;
    firstPoll.start();
    while (state.lastEmittedTaskDigestByLocalTaskID().size() < taskCount || state.isRemotePollInFlight())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::printf("first poll (pushes %d tasks, 4 requests each): %.1f s\n", taskCount, firstPoll.elapsed() / 1000.0);

    // The push step over the unchanged board.
    std::vector<double> push;
    for (int round = 0; round < 20; ++round) {
        QElapsedTimer timer;
        timer.start();
        run(state.emitLocalProjectStateToRemote(project));
        push.push_back(timer.nsecsElapsed() / 1e6);
    }
    std::printf("push step over %d unchanged tasks: median %.2f ms, best %.2f ms (20 rounds)\n", taskCount,
        BenchGoal::median(push), *std::min_element(push.begin(), push.end()));
    BenchGoal::reportBelow("cloud sync push step over unchanged tasks", BenchGoal::median(push), 5, "ms");

    // Reading the list reply alone (the pull does it on a pool thread).
    {
        QNetworkAccessManager network;
        QNetworkRequest request(
            QUrl(QStringLiteral("http://127.0.0.1:%1/v1/projects/%2/tasks").arg(port).arg(UuidText::lower(project))));
        request.setRawHeader("Authorization", "Bearer backend-access-token");
        QNetworkReply *reply = network.get(request);
        while (!reply->isFinished())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        const double start = threadCPUMilliseconds();
        const auto parsed = CloudWire::parseTaskList(body);
        std::printf("reading the list reply (%lld KiB, %lld tasks), off the main thread: %.1f ms CPU\n",
            qint64(body.size() / 1024), qint64(parsed.ok() ? parsed->size() : -1), threadCPUMilliseconds() - start);
    }

    // The pull: list read, remap and merge, board snapshot.
    std::vector<double> pullCPU, pullWall;
    const int pullRounds
        = qEnvironmentVariableIntValue("BENCH_PULL_ROUNDS") > 0 ? qEnvironmentVariableIntValue("BENCH_PULL_ROUNDS") : 5;
    for (int round = 0; round < pullRounds; ++round) {
        const double cpuStart = threadCPUMilliseconds();
        QElapsedTimer timer;
        timer.start();
        run(state.importRemoteTasksIntoLocalProject(project, QStringLiteral("interval")));
        pullCPU.push_back(threadCPUMilliseconds() - cpuStart);
        pullWall.push_back(timer.nsecsElapsed() / 1e6);
        std::printf("pull %d: %.1f ms main-thread CPU, %.1f ms wall\n", round + 1, pullCPU.back(), pullWall.back());
    }
    std::printf("pull of %d tasks: median %.1f ms main-thread CPU, %.1f ms wall (%d rounds)\n", taskCount,
        BenchGoal::median(pullCPU), BenchGoal::median(pullWall), pullRounds);
    BenchGoal::reportBelow("cloud sync pull into the board", BenchGoal::median(pullCPU), 100, "ms main-thread CPU");
    backend.kill();
    backend.waitForFinished();
    return 0;
}
