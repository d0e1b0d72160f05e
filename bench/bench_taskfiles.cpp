// Task files written by an outside tool into a workspace whose board is shown
// in a window, through the application's whole path: the task-file watcher,
// the task database, the events, the reload into the board, the cards.
//
// A long title: a queued task file whose title is 10 million characters is
// dropped into an empty workspace; the agent stand-in runs it at once. From
// the drop until its card shows it completed, then while its detail opens,
// the main thread's longest stall (goal: under 100 ms).
//
// A large board: one task file of the workspace rewritten with another status,
// on a board of 5 tasks and on one of 10,000. For each change, from the write
// until the card shows the new status and the main thread has been idle for a
// while: the main thread's CPU time (goal: the large board's within 2x of the
// small one's), its longest stall (goal: under 16 ms on the large board), and
// beside them the CPU time the change cost the other threads (the watcher's
// cycle and the reload read the whole folder and the whole board by design).
//
// Stalls are the gaps between the ticks of a 1 ms timer, in rounds of their
// own; the CPU rounds run without that timer.
//
// Run: bench/bench_taskfiles [title length] [large board size]

#include "BenchAppState.h"
#include "BenchGoal.h"
#include "BenchHome.h"

#include "core/board/TaskBoardStore.h"
#include "core/common/UuidText.h"
#include "core/platform/SettingsStore.h"
#include "core/state/AppState.h"
#include "gui/board/BoardColumnView.h"
#include "gui/board/KanbanBoardView.h"
#include "gui/board/TaskCardView.h"
#include "gui/board/TaskDetailPanel.h"
#include "gui/board/WorkspaceBoardHost.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/MainWindowState.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

namespace {

double cpuSeconds(clockid_t clock)
{
    timespec now {};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Runs the event loop until `condition` holds, looking every 5 ms. The loop
// sleeps meanwhile, so the main thread's CPU time is the work done.
void waitFor(const std::function<bool()> &condition)
{
    if (condition())
        return;
    QEventLoop loop;
    QTimer look;
    look.setInterval(5);
    QObject::connect(&look, &QTimer::timeout, [&] {
        if (condition())
            loop.quit();
    });
    look.start();
    loop.exec();
}

// Runs the event loop until the main thread spent next to nothing (under
// `nothingMs`) in a span of `quietMs`: what a change left for later turns is
// done by then.
void waitUntilIdle(int quietMs, double nothingMs = 0.5)
{
    for (;;) {
        const double before = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        QEventLoop loop;
        QTimer::singleShot(quietMs, &loop, &QEventLoop::quit);
        loop.exec();
        if ((cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - before) * 1000 < nothingMs)
            return;
    }
}

// The longest gap between two ticks of a 1 ms timer while it runs.
class StallMeter
{
public:
    StallMeter()
    {
        m_heartbeat.setTimerType(Qt::PreciseTimer);
        m_heartbeat.setInterval(1);
        QObject::connect(&m_heartbeat, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        m_last = MachinePauses::now();
        m_heartbeat.start();
    }
    void stop()
    {
        tick();
        m_heartbeat.stop();
    }
    double longestMs() const { return m_longest * 1000; }

private:
    void tick()
    {
        const double now = MachinePauses::now();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    }
    QTimer m_heartbeat;
    double m_last = 0;
    double m_longest = 0;
};

// An outside tool's write: the whole file under a temporary name, then
// renamed over the task's file.
void writeTaskFile(const QString &folder, const QUuid &id, const QString &status, const QString &title, qint64 updated)
{
    const QJsonObject task {{"id", UuidText::lower(id)}, {"status", status},
        {"input_data", QJsonObject {{"title", title}}}, {"created_at", 1700000000}, {"updated_at", updated}};
    const QString path = folder + '/' + UuidText::lower(id) + ".json";
    QFile file(path + ".tmp");
    if (!file.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        std::exit(1);
    }
    file.write(QJsonDocument(task).toJson(QJsonDocument::Compact));
    file.close();
    QFile::remove(path);
    QFile::rename(path + ".tmp", path);
}

struct Board
{
    TaskBoardStore *store = nullptr;
    KanbanBoardView *view = nullptr;
    QString folder;
};

// Whether the board shows the task's card with this status.
bool cardShows(const Board &board, const QUuid &id, BL_TaskStatus status)
{
    const BL_TaskStatus column = status == BL_TaskStatus::failed ? BL_TaskStatus::completed : status;
    const TaskCardView *card = board.view->column(column) ? board.view->column(column)->card(id) : nullptr;
    return card && card->task().status == status;
}

QString longTitle(int length)
{
    const QString words = QStringLiteral("Make the long title fit the card and the detail ");
    QString title;
    title.reserve(length);
    while (title.size() < length)
        title += words;
    title.truncate(length);
    return title;
}

void measureLongTitle(const Board &board, int length)
{
    const QUuid id = QUuid::createUuid();
    StallMeter meter;
    const double cpuStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    meter.start();
    writeTaskFile(board.folder, id, QStringLiteral("queued"), longTitle(length), 1700000100);
    waitFor([&] { return cardShows(board, id, BL_TaskStatus::completed); });
    waitUntilIdle(200, 5);
    const double runCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    // The detail of that task: its title, transcript and history.
    board.view->setSelection(TaskSelection {id, false});
    waitFor([&] {
        const TaskDetailPanel *detail = board.view->detailPanel();
        return detail && detail->taskID() == id && !detail->isTailPending();
    });
    waitUntilIdle(200, 5);
    meter.stop();
    std::printf("a %d-character title: dropped, run and shown completed, then its detail opened: %.1f ms of "
                "main-thread CPU, longest stall %.1f ms\n",
        length, (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart) * 1000, meter.longestMs());
    std::printf("  (until its card showed it completed: %.1f ms of main-thread CPU)\n", runCpu * 1000);
    BenchGoal::reportBelow(QStringLiteral("task file with a %1-character title, longest main-thread stall from the "
                                          "drop to its detail")
                               .arg(length)
                               .toStdString(),
        meter.longestMs(), 100, "ms");
    board.view->setSelection(std::nullopt);
    QFile::remove(board.folder + '/' + UuidText::lower(id) + ".json");
    waitFor([&] { return !board.store->task(id); });
    waitUntilIdle(200);
}

struct ChangeFigures
{
    double mainCpuMs = 0; // median per change
    double otherCpuMs = 0; // median per change, every other thread
    double longestStallMs = 0; // the worst of the stall rounds
};

// Rewrites one task file after another (a different task each time, its
// status flipped between backlog and completed, dated newest so that its card
// is in view) and measures each change.
ChangeFigures measureChanges(const Board &board, const QList<QUuid> &ids, int rounds)
{
    std::vector<double> main, other;
    double longest = 0;
    static qint64 updated = 1700001000;
    for (int round = 0; round < 2 * rounds; ++round) {
        const bool stallRound = round % 2 == 1;
        const QUuid id = ids[round % ids.size()];
        const BL_TaskStatus was = board.store->task(id)->status;
        const BL_TaskStatus next = was == BL_TaskStatus::backlog ? BL_TaskStatus::completed : BL_TaskStatus::backlog;
        StallMeter meter;
        const double mainStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const double processStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        if (stallRound)
            meter.start();
        writeTaskFile(
            board.folder, id, rawValue(next), QStringLiteral("Task %1").arg(UuidText::lower(id).left(8)), ++updated);
        waitFor([&] { return cardShows(board, id, next); });
        // The stall meter's own ticks take some CPU time.
        waitUntilIdle(150, stallRound ? 5 : 0.5);
        if (stallRound) {
            meter.stop();
            longest = std::max(longest, meter.longestMs());
            continue;
        }
        const double mainCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - mainStart;
        main.push_back(mainCpu * 1000);
        other.push_back((cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart - mainCpu) * 1000);
    }
    return {BenchGoal::median(main), BenchGoal::median(other), longest};
}

// Adds task files until the folder holds `count`, and waits until the board
// has them all.
QList<QUuid> fillBoard(const Board &board, QList<QUuid> ids, int count)
{
    while (ids.size() < count) {
        const QUuid id = QUuid::createUuid();
        writeTaskFile(board.folder, id, ids.size() % 2 ? QStringLiteral("completed") : QStringLiteral("backlog"),
            QStringLiteral("Task %1").arg(ids.size()), 1700000000 + ids.size());
        ids.append(id);
    }
    waitFor([&] { return board.store->taskByID().size() == count; });
    waitUntilIdle(500);
    return ids;
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir root;
    BenchHome::useFoldersIn(root.path());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    DarkAppearance::apply(application);
    const int titleLength = argc > 1 ? QByteArray(argv[1]).toInt() : 10'000'000;
    const int largeBoard = argc > 2 ? QByteArray(argv[2]).toInt() : 10'000;
    constexpr int kSmallBoard = 5;
    constexpr int kRounds = 9;

    // The stand-in where a user's install would be found: a dispatch that
    // answers at once and a session that reports completion at its first check.
    BenchHome::installStandIn(root.path(),
        {{"agent", QJsonObject {{"*", QJsonObject {{"text", "Dispatched the worker."}}}}},
            {"history", QJsonObject {{"*", QJsonObject {{"text", "Worker completed successfully."}}}}}});
    BenchAppState bench(root.path() + "/appdata");
    AppState &state = bench.state();
    const BL_Workspace workspace = state.projects().first();

    MemorySettingsStore windowSettings;
    MainWindowState windowState(windowSettings);
    QWidget window;
    window.resize(1440, 900);
    auto *layout = new QVBoxLayout(&window);
    auto *host = new WorkspaceBoardHost(state, windowState, &window);
    layout->addWidget(host);
    host->setWorkspace(workspace.id);
    window.show();
    Board board {state.taskStore(workspace.id), host->board(), workspace.rootPath + "/.brimlock/tasks"};
    QDir().mkpath(board.folder);
    waitFor([&] { return window.isVisible() && board.store && board.view; });
    waitUntilIdle(300);

    measureLongTitle(board, titleLength);

    QList<QUuid> ids = fillBoard(board, {}, kSmallBoard);
    const ChangeFigures small = measureChanges(board, ids, kRounds);
    std::printf("one task file rewritten on a board of %d tasks: main thread %.1f ms CPU, other threads %.1f ms CPU, "
                "longest stall %.1f ms (medians of %d changes)\n",
        kSmallBoard, small.mainCpuMs, small.otherCpuMs, small.longestStallMs, kRounds);
    std::fflush(stdout);
    ids = fillBoard(board, ids, largeBoard);
    const ChangeFigures large = measureChanges(board, ids, kRounds);
    std::printf("one task file rewritten on a board of %d tasks: main thread %.1f ms CPU, other threads %.1f ms CPU, "
                "longest stall %.1f ms (medians of %d changes)\n",
        largeBoard, large.mainCpuMs, large.otherCpuMs, large.longestStallMs, kRounds);

    const double ratio = small.mainCpuMs > 0 ? large.mainCpuMs / small.mainCpuMs : 0;
    BenchGoal::report(
        QStringLiteral("one task file rewritten on a board of %1 tasks, main-thread CPU").arg(largeBoard).toStdString(),
        BenchGoal::format("%.2fx the board of 5 (%.1f ms against %.1f ms; ", ratio, large.mainCpuMs, small.mainCpuMs)
            + BenchGoal::format("other threads %.1f ms against %.1f ms)", large.otherCpuMs, small.otherCpuMs),
        "<= 2x", small.mainCpuMs > 0 && large.mainCpuMs <= 2 * small.mainCpuMs);
    BenchGoal::reportBelow(QStringLiteral("one task file rewritten on a board of %1 tasks, longest main-thread stall")
                               .arg(largeBoard)
                               .toStdString(),
        large.longestStallMs, 16, "ms");
    return 0;
}
