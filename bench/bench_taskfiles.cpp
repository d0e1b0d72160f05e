// Task files written by an outside tool into a workspace whose board is shown
// in a window, through the application's whole path: the task-file watcher,
// the task database, the events, the reload into the board, the cards.
//
// A long title: a queued task file whose title is 10 million characters is
// dropped into an empty workspace; the agent stand-in runs it at once. From
// the drop until its card shows it completed, then while its detail opens,
// the main thread's longest stall (goal: under 100 ms). The same for a task
// file with a short title and a prompt of 10 million characters.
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
// Every wait has a limit: each phase has a span of its own, and a phase that
// does not end within it (a card that never shows, a main thread that never
// settles) ends there, its goals a MISS that says what was not seen. A
// watchdog ends the whole run the same way should the main thread be held
// outside its event loop.
//
// Run: bench/bench_taskfiles [title and prompt length] [large board size]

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

#include <QAbstractEventDispatcher>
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
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

double cpuSeconds(clockid_t clock)
{
    timespec now {};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The end of the span a phase may take; every wait of the phase ends there.
class Deadline
{
public:
    explicit Deadline(double seconds) : m_seconds(seconds), m_end(MachinePauses::now() + seconds) { }
    bool passed() const { return MachinePauses::now() >= m_end; }
    double remainingMs() const { return std::max(0.0, (m_end - MachinePauses::now()) * 1000); }
    double seconds() const { return m_seconds; }

private:
    double m_seconds;
    double m_end;
};

// Runs the event loop until `condition` holds, or until the deadline; returns
// whether it held. The condition is looked at each time the loop has nothing
// left to do and is about to sleep: no timer of the benchmark's own wakes the
// main thread meanwhile, so its CPU time is the program's work (a timer that
// looked every few ms cost more the longer a change took to show).
bool waitFor(const std::function<bool()> &condition, const Deadline &deadline)
{
    if (condition())
        return true;
    bool held = false;
    QEventLoop loop;
    const QMetaObject::Connection looking
        = QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, &loop, [&] {
              if (!held && condition()) {
                  held = true;
                  loop.quit();
              }
          });
    QTimer end;
    end.setSingleShot(true);
    QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
    end.start(std::max(0, int(deadline.remainingMs()) + 1));
    loop.exec();
    QObject::disconnect(looking);
    return held || condition();
}

// Runs the event loop until the main thread spent next to nothing (under
// `nothingMs`) in a span of `quietMs`: what a change left for later turns is
// done by then. Returns an empty text once idle, else (the deadline passed)
// what the last span cost.
QString waitUntilIdle(int quietMs, double nothingMs, const Deadline &deadline)
{
    for (;;) {
        const double before = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        QEventLoop loop;
        QTimer::singleShot(quietMs, &loop, &QEventLoop::quit);
        loop.exec();
        const double spentMs = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - before) * 1000;
        if (spentMs < nothingMs)
            return {};
        if (deadline.passed())
            return QStringLiteral("the main thread was never idle (under %1 ms of CPU in %2 ms) within %3 s; its "
                                  "last span took %4 ms")
                .arg(nothingMs)
                .arg(quietMs)
                .arg(deadline.seconds())
                .arg(spentMs, 0, 'f', 1);
    }
}

// The goals are stated through here: a goal the run could not measure is a
// MISS that says why, and the watchdog states the goals not stated yet when
// the run goes past its span.
class Goals
{
public:
    void reportBelow(const std::string &what, double figure, double bound, const char *unit)
    {
        const std::lock_guard lock(m_mutex);
        if (noteStated(what))
            BenchGoal::reportBelow(what, figure, bound, unit);
    }
    void report(const std::string &what, const std::string &figure, const std::string &goal, bool met)
    {
        const std::lock_guard lock(m_mutex);
        if (noteStated(what))
            BenchGoal::report(what, figure, goal, met);
    }
    void notMeasured(const std::string &what, const QString &why, const std::string &goal)
    {
        report(what, "not measured: " + why.toStdString(), goal, false);
    }
    // Ends the run after `seconds` unless it has ended before: every goal not
    // stated yet is stated as not measured.
    void watch(double seconds, std::vector<std::pair<std::string, std::string>> whatAndGoal)
    {
        std::thread([this, seconds, whatAndGoal = std::move(whatAndGoal)] {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            const std::lock_guard lock(m_mutex);
            std::fflush(stdout);
            std::fprintf(stderr, "the benchmark ran past its span of %g s and ends here\n", seconds);
            for (const auto &[what, goal] : whatAndGoal) {
                if (noteStated(what))
                    BenchGoal::report(what,
                        BenchGoal::format("not measured: the run went past its span of %g s", seconds), goal, false);
            }
            std::_Exit(1);
        }).detach();
    }

private:
    bool noteStated(const std::string &what)
    {
        for (const std::string &stated : m_stated) {
            if (stated == what)
                return false;
        }
        m_stated.push_back(what);
        return true;
    }
    std::mutex m_mutex;
    std::vector<std::string> m_stated;
};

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

// An outside tool's write, made ready: the whole file under a temporary
// name. Returns that name.
QString prepareTaskFile(
    const QString &folder, const QUuid &id, const QString &status, const QJsonObject &input, qint64 updated)
{
    const QJsonObject task {{"id", UuidText::lower(id)}, {"status", status}, {"input_data", input},
        {"created_at", 1700000000}, {"updated_at", updated}};
    QFile file(folder + '/' + UuidText::lower(id) + ".json.tmp");
    if (!file.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        std::exit(1);
    }
    file.write(QJsonDocument(task).toJson(QJsonDocument::Compact));
    file.close();
    return file.fileName();
}

// The write made ready, done: the file renamed over the task's file, which
// replaces it in one step (the folder never lacks it meanwhile).
void dropTaskFile(const QString &prepared)
{
    const QString path = prepared.chopped(4);
    if (std::rename(QFile::encodeName(prepared).constData(), QFile::encodeName(path).constData()) != 0) {
        std::fprintf(stderr, "cannot rename %s\n", qPrintable(prepared));
        std::exit(1);
    }
}

// An outside tool's write: the whole file under a temporary name, then
// renamed over the task's file.
void writeTaskFile(const QString &folder, const QUuid &id, const QString &status, const QString &title, qint64 updated)
{
    dropTaskFile(prepareTaskFile(folder, id, status, QJsonObject {{"title", title}}, updated));
}

struct Board
{
    TaskBoardStore *store = nullptr;
    KanbanBoardView *view = nullptr;
    QString folder;
};

// Where the task is: its status in the store and on its card.
QString whereTaskIs(const Board &board, const QUuid &id)
{
    const auto stored = board.store->taskByID().constFind(id);
    QString where = stored == board.store->taskByID().cend()
        ? QStringLiteral("the store no longer has it")
        : QStringLiteral("the store has it %1").arg(rawValue(stored->status));
    for (const BL_TaskStatus column :
        {BL_TaskStatus::backlog, BL_TaskStatus::queued, BL_TaskStatus::inProgress, BL_TaskStatus::completed}) {
        const BoardColumnView *view = board.view->column(column);
        if (const TaskCardView *card = view ? view->card(id) : nullptr)
            return where
                + QStringLiteral(", its card %1 in the column %2").arg(rawValue(card->task().status), rawValue(column));
    }
    return where + QStringLiteral(", no card in view");
}

// Whether the board shows the task's card with this status.
bool cardShows(const Board &board, const QUuid &id, BL_TaskStatus status)
{
    const BL_TaskStatus column = status == BL_TaskStatus::failed ? BL_TaskStatus::completed : status;
    const TaskCardView *card = board.view->column(column) ? board.view->column(column)->card(id) : nullptr;
    return card && card->task().status == status;
}

QString longText(int length)
{
    const QString words = QStringLiteral("Make the long title fit the card and the detail ");
    QString text;
    text.reserve(length);
    while (text.size() < length)
        text += words;
    text.truncate(length);
    return text;
}

// A long text phase's figures, or why it could not be measured.
struct LongTextFigures
{
    double cpuMs = 0; // from the drop until the detail showed
    double runCpuMs = 0; // from the drop until the card showed it completed
    double longestStallMs = 0;
    QString failure;
};

// A queued task file whose input holds `input`, dropped, run and shown
// completed, then its detail opened.
LongTextFigures measureLongText(const Board &board, const QUuid &id, const QJsonObject &input, double seconds)
{
    // The outside tool's work (making the text, writing the file) is done
    // before the drop: only the program's is measured.
    const QString prepared = prepareTaskFile(board.folder, id, QStringLiteral("queued"), input, 1700000100);
    const Deadline deadline(seconds);
    LongTextFigures figures;
    StallMeter meter;
    const double cpuStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    meter.start();
    dropTaskFile(prepared);
    if (!waitFor([&] { return cardShows(board, id, BL_TaskStatus::completed); }, deadline))
        figures.failure = QStringLiteral("its card did not show it completed within %1 s").arg(seconds);
    if (figures.failure.isEmpty())
        figures.failure = waitUntilIdle(200, 5, deadline);
    figures.runCpuMs = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart) * 1000;
    // The detail of that task: its title, transcript and history.
    if (figures.failure.isEmpty()) {
        board.view->setSelection(TaskSelection {id, false});
        const bool shown = waitFor(
            [&] {
                const TaskDetailPanel *detail = board.view->detailPanel();
                return detail && detail->taskID() == id && !detail->isTailPending();
            },
            deadline);
        if (!shown)
            figures.failure = QStringLiteral("its detail did not show within %1 s").arg(seconds);
    }
    if (figures.failure.isEmpty())
        figures.failure = waitUntilIdle(200, 5, deadline);
    meter.stop();
    figures.cpuMs = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart) * 1000;
    figures.longestStallMs = meter.longestMs();
    board.view->setSelection(std::nullopt);
    return figures;
}

// Removes a task's file and waits until the board no longer has the task;
// returns why it still has it, if it does.
QString removeTask(const Board &board, const QUuid &id, double seconds)
{
    const Deadline deadline(seconds);
    QFile::remove(board.folder + '/' + UuidText::lower(id) + ".json");
    if (!waitFor([&] { return !board.store->taskByID().contains(id); }, deadline))
        return QStringLiteral("the board still had the task %1 s after its file was removed (%2)")
            .arg(seconds)
            .arg(whereTaskIs(board, id));
    return waitUntilIdle(200, 0.5, deadline);
}

struct ChangeFigures
{
    double mainCpuMs = 0; // median per change
    double otherCpuMs = 0; // median per change, every other thread
    double longestStallMs = 0; // the worst of the stall rounds
    QString failure; // why the changes could not be measured
};

// Rewrites one task file after another (a different task each time, its
// status flipped between backlog and completed, dated newest so that its card
// is in view) and measures each change. The first change that does not show,
// or after which the main thread does not settle, within the span ends them.
ChangeFigures measureChanges(const Board &board, const QList<QUuid> &ids, int rounds, double seconds)
{
    const Deadline deadline(seconds);
    ChangeFigures figures;
    std::vector<double> main, other;
    static qint64 updated = 1700001000;
    for (int round = 0; round < 2 * rounds; ++round) {
        const bool stallRound = round % 2 == 1;
        const QUuid id = ids[round % ids.size()];
        const BL_TaskStatus was = board.store->task(id)->status;
        const BL_TaskStatus next = was == BL_TaskStatus::backlog ? BL_TaskStatus::completed : BL_TaskStatus::backlog;
        // The outside tool's file is made before the clocks start; only its
        // drop is in the change.
        const QString prepared = prepareTaskFile(board.folder, id, rawValue(next),
            QJsonObject {{"title", QStringLiteral("Task %1").arg(UuidText::lower(id).left(8))}}, ++updated);
        StallMeter meter;
        const double mainStart = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const double processStart = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        if (stallRound)
            meter.start();
        dropTaskFile(prepared);
        if (!waitFor([&] { return cardShows(board, id, next); }, deadline)) {
            figures.failure = QStringLiteral("change %1 of %2 (to %3) did not show on the board within the %4 s of "
                                             "the changes (%5)")
                                  .arg(round + 1)
                                  .arg(2 * rounds)
                                  .arg(rawValue(next))
                                  .arg(seconds)
                                  .arg(whereTaskIs(board, id));
            return figures;
        }
        // The stall meter's own ticks take some CPU time.
        const QString unsettled = waitUntilIdle(150, stallRound ? 5 : 0.5, deadline);
        if (stallRound) {
            meter.stop();
            figures.longestStallMs = std::max(figures.longestStallMs, meter.longestMs());
        }
        if (!unsettled.isEmpty()) {
            figures.failure = QStringLiteral("after change %1 of %2, %3").arg(round + 1).arg(2 * rounds).arg(unsettled);
            return figures;
        }
        if (stallRound)
            continue;
        const double mainCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - mainStart;
        main.push_back(mainCpu * 1000);
        other.push_back((cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart - mainCpu) * 1000);
    }
    figures.mainCpuMs = BenchGoal::median(main);
    figures.otherCpuMs = BenchGoal::median(other);
    return figures;
}

// Adds task files until the folder holds `count` of them, and waits until the
// board has them all; returns why it does not, if it does not.
QString fillBoard(const Board &board, QList<QUuid> &ids, int count, double seconds)
{
    const Deadline deadline(seconds);
    while (ids.size() < count) {
        const QUuid id = QUuid::createUuid();
        writeTaskFile(board.folder, id, ids.size() % 2 ? QStringLiteral("completed") : QStringLiteral("backlog"),
            QStringLiteral("Task %1").arg(ids.size()), 1700000000 + ids.size());
        ids.append(id);
    }
    const auto hasAll = [&] {
        const TaskBoardStore::TaskMap &tasks = board.store->taskByID();
        return tasks.size() >= count
            && std::all_of(ids.cbegin(), ids.cend(), [&](const QUuid &id) { return tasks.contains(id); });
    };
    if (!waitFor(hasAll, deadline))
        return QStringLiteral("the board had %1 of its %2 tasks after %3 s")
            .arg(board.store->taskByID().size())
            .arg(count)
            .arg(seconds);
    return waitUntilIdle(500, 0.5, deadline);
}

std::string printedFigures(int tasks, const ChangeFigures &figures, int rounds)
{
    if (!figures.failure.isEmpty())
        return QStringLiteral("one task file rewritten on a board of %1 tasks: not measured: %2\n")
            .arg(tasks)
            .arg(figures.failure)
            .toStdString();
    return QStringLiteral("one task file rewritten on a board of %1 tasks: main thread %2 ms CPU, other threads %3 ms "
                          "CPU, longest stall %4 ms (medians of %5 changes)\n")
        .arg(tasks)
        .arg(figures.mainCpuMs, 0, 'f', 1)
        .arg(figures.otherCpuMs, 0, 'f', 1)
        .arg(figures.longestStallMs, 0, 'f', 1)
        .arg(rounds)
        .toStdString();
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
    // The spans of the phases (seconds), and of the whole run with room for
    // the start and the end.
    constexpr double kLongTextSpan = 90;
    constexpr double kRemovalSpan = 30;
    constexpr double kSmallBoardSpan = 30;
    constexpr double kLargeFillSpan = 90;
    constexpr double kLargeChangesSpan = 90;
    constexpr double kRunSpan
        = 2 * (kLongTextSpan + kRemovalSpan) + 2 * kSmallBoardSpan + kLargeFillSpan + kLargeChangesSpan + 60;

    const auto longTextGoal = [&](const char *what) {
        return QStringLiteral("task file with a %1-character %2, longest main-thread stall from the drop to its detail")
            .arg(titleLength)
            .arg(QLatin1String(what))
            .toStdString();
    };
    const std::string titleGoal = longTextGoal("title");
    const std::string promptGoal = longTextGoal("prompt");
    const std::string cpuGoal = QStringLiteral("one task file rewritten on a board of %1 tasks, main-thread CPU")
                                    .arg(largeBoard)
                                    .toStdString();
    const std::string stallGoal
        = QStringLiteral("one task file rewritten on a board of %1 tasks, longest main-thread stall")
              .arg(largeBoard)
              .toStdString();
    // Never destroyed: the watchdog may still use it while the run ends.
    Goals &goals = *new Goals;
    goals.watch(
        kRunSpan, {{titleGoal, "< 100 ms"}, {promptGoal, "< 100 ms"}, {cpuGoal, "<= 2x"}, {stallGoal, "< 16 ms"}});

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
    const Deadline opening(30);
    waitFor([&] { return window.isVisible() && board.store && board.view; }, opening);
    waitUntilIdle(300, 0.5, opening);

    // The long title, then the long prompt, each task removed after it.
    const auto measureAndRemove = [&](const char *what, const QJsonObject &input, const std::string &goal) {
        const QUuid id = QUuid::createUuid();
        const LongTextFigures figures = measureLongText(board, id, input, kLongTextSpan);
        if (figures.failure.isEmpty()) {
            std::printf("a %d-character %s: dropped, run and shown completed, then its detail opened: %.1f ms of "
                        "main-thread CPU, longest stall %.1f ms\n",
                titleLength, what, figures.cpuMs, figures.longestStallMs);
            std::printf("  (until its card showed it completed: %.1f ms of main-thread CPU)\n", figures.runCpuMs);
            goals.reportBelow(goal, figures.longestStallMs, 100, "ms");
        } else {
            goals.notMeasured(goal,
                figures.failure
                    + QStringLiteral(" (longest stall until then %1 ms)").arg(figures.longestStallMs, 0, 'f', 1),
                "< 100 ms");
        }
        const QString removal = removeTask(board, id, kRemovalSpan);
        if (!removal.isEmpty())
            std::printf(
                "the long %s's task removed: %s; the phases below have it besides theirs\n", what, qPrintable(removal));
        std::fflush(stdout);
    };
    measureAndRemove("title", QJsonObject {{"title", longText(titleLength)}}, titleGoal);
    measureAndRemove("prompt",
        QJsonObject {{"title", QStringLiteral("A task with a long prompt")}, {"prompt", longText(titleLength)}},
        promptGoal);

    // The boards.
    QList<QUuid> ids;
    // The board filled up to `tasks`, then its changes measured.
    const auto measureBoard = [&](int tasks, double fillSpan, double changesSpan) {
        ChangeFigures figures;
        figures.failure = fillBoard(board, ids, tasks, fillSpan);
        if (figures.failure.isEmpty())
            figures = measureChanges(board, ids, kRounds, changesSpan);
        std::printf("%s", printedFigures(tasks, figures, kRounds).c_str());
        std::fflush(stdout);
        return figures;
    };
    const ChangeFigures small = measureBoard(kSmallBoard, kSmallBoardSpan, kSmallBoardSpan);
    const ChangeFigures large = measureBoard(largeBoard, kLargeFillSpan, kLargeChangesSpan);

    if (!large.failure.isEmpty()) {
        goals.notMeasured(cpuGoal, QStringLiteral("on the board of %1, ").arg(largeBoard) + large.failure, "<= 2x");
    } else if (!small.failure.isEmpty()) {
        goals.notMeasured(cpuGoal, QStringLiteral("on the board of %1, ").arg(kSmallBoard) + small.failure, "<= 2x");
    } else {
        const double ratio = small.mainCpuMs > 0 ? large.mainCpuMs / small.mainCpuMs : 0;
        goals.report(cpuGoal,
            BenchGoal::format(
                "%.2fx the board of 5 (%.1f ms against %.1f ms; ", ratio, large.mainCpuMs, small.mainCpuMs)
                + BenchGoal::format("other threads %.1f ms against %.1f ms)", large.otherCpuMs, small.otherCpuMs),
            "<= 2x", small.mainCpuMs > 0 && large.mainCpuMs <= 2 * small.mainCpuMs);
    }
    if (!large.failure.isEmpty()) {
        // The stall rounds run so far still show a stall over the bound.
        if (large.longestStallMs >= 16)
            goals.reportBelow(stallGoal, large.longestStallMs, 16, "ms");
        else
            goals.notMeasured(stallGoal, large.failure, "< 16 ms");
    } else {
        goals.reportBelow(stallGoal, large.longestStallMs, 16, "ms");
    }
    return 0;
}
