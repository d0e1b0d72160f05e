// Agent output on the main thread: a stand-in agent (tests/fixtures/brimlock)
// prints 200,000 lines on standard error (or the count given as the first
// argument) as a shell command of a task that already holds 300 turns of
// conversation and 100 history entries, while the task's detail is open on
// the workspace's board in a window. The command runs through the shell
// executor, so every line takes the application's whole path: the event on
// the bus, the fold into the task, the database write, the event log line,
// the board and the detail.
//
// The floor, in the same run: the same process started the same way, its
// standard error read by a QProcess on the main thread, split into lines and
// appended to a list model shown in a bare window.
//
// For both it measures, from the start to the frame that paints the last
// line (a paint of the list's row or of the transcript's bubble that holds
// it): the main thread's CPU time per line, its longest stall (the longest
// gap between two ticks of a 1 ms timer, as measured) and how long after the
// process's end the last line was painted. Goals: CPU per line within 2x the
// floor's, no stall of 16 ms or more (the floor's stall in the same run
// beside it), the last line painted within 100 ms of the process's end.

#include "BenchAppState.h"
#include "BenchGoal.h"
#include "BenchHome.h"

#include "core/agents/BL_ShellToolExecutor.h"
#include "core/agents/BrimlockRuntime.h"
#include "core/board/TaskBoardStore.h"
#include "core/model/ConversationTurns.h"
#include "core/platform/SettingsStore.h"
#include "core/state/AppState.h"
#include "gui/board/KanbanBoardView.h"
#include "gui/board/TaskDetailPanel.h"
#include "gui/board/TaskTranscriptView.h"
#include "gui/board/WorkspaceBoardHost.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/MainWindowState.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListView>
#include <QPaintEvent>
#include <QProcess>
#include <QStringListModel>
#include <QStyledItemDelegate>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <execinfo.h>
#include <functional>
#include <limits>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

double seconds(clockid_t clock)
{
    timespec now {};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The meter's last heartbeat on the monotonic clock, for the stall tracer.
std::atomic<double> lastTickAt {0};

double wallSeconds()
{
    return seconds(CLOCK_REALTIME); // the stand-in logs its end on this clock
}

// The main thread from the start of a run to the moment `shown()` first
// holds, looked at whenever the thread is about to wait and at every tick.
// Its stalls are the gaps between the ticks of a 1 ms timer, as measured;
// the machine's own longest pause meanwhile is noted beside them.
class MainThreadMeter
{
public:
    MainThreadMeter(std::function<bool()> shown, MachinePauses &machine) : m_shown(std::move(shown)), m_machine(machine)
    {
        m_heartbeat.setTimerType(Qt::PreciseTimer);
        m_heartbeat.setInterval(1);
        QObject::connect(&m_heartbeat, &QTimer::timeout, [this] {
            tick();
            look();
        });
        m_blocking = QObject::connect(
            QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, [this] { look(); });
    }
    ~MainThreadMeter() { QObject::disconnect(m_blocking); }

    void start()
    {
        m_startWall = wallSeconds();
        m_startMonotonic = m_lastTick = MachinePauses::now();
        m_startCpu = m_lastTickCpu = seconds(CLOCK_THREAD_CPUTIME_ID);
        m_heartbeat.start();
    }
    bool done() const { return m_shownAt > 0; }
    double shownAt() const { return m_shownAt; }
    double cpuMs() const { return m_cpu * 1000; }
    double busyShare() const { return m_cpu / (m_shownAt - m_startWall); }
    double wallMs() const { return (m_shownAt - m_startWall) * 1000; }
    // The longest gap as measured, and the main thread's CPU time within it.
    double longestStallMs() const { return longestGap().length() * 1000; }
    double longestStallCpuMs() const
    {
        const size_t at = longestGapIndex();
        return at < m_gapCpu.size() ? m_gapCpu[at] * 1000 : 0;
    }
    MachinePauses::Span longestGap() const
    {
        const size_t at = longestGapIndex();
        return at < m_gaps.size() ? m_gaps[at] : MachinePauses::Span {};
    }
    double machinePauseMs() const { return m_machine.longestWithin(m_startMonotonic, m_endMonotonic) * 1000; }

private:
    size_t longestGapIndex() const
    {
        size_t longest = m_gaps.size();
        for (size_t i = 0; i < m_gaps.size(); ++i)
            if (longest == m_gaps.size() || m_gaps[i].length() > m_gaps[longest].length())
                longest = i;
        return longest;
    }
    void tick()
    {
        const double now = MachinePauses::now();
        const double cpu = seconds(CLOCK_THREAD_CPUTIME_ID);
        if (now - m_lastTick > 0.002) {
            m_gaps.push_back({m_lastTick, now});
            m_gapCpu.push_back(cpu - m_lastTickCpu);
        }
        m_lastTick = now;
        m_lastTickCpu = cpu;
        lastTickAt = now;
    }
    void look()
    {
        if (m_shownAt > 0 || !m_heartbeat.isActive() || !m_shown())
            return;
        m_shownAt = wallSeconds();
        m_cpu = seconds(CLOCK_THREAD_CPUTIME_ID) - m_startCpu;
        tick();
        m_endMonotonic = m_lastTick;
        m_heartbeat.stop();
        lastTickAt = 0;
    }

    std::function<bool()> m_shown;
    MachinePauses &m_machine;
    QTimer m_heartbeat;
    QMetaObject::Connection m_blocking;
    double m_startWall = 0;
    double m_startMonotonic = 0;
    double m_endMonotonic = 0;
    double m_startCpu = 0;
    double m_lastTick = 0;
    std::vector<MachinePauses::Span> m_gaps; // of more than 2 ms
    std::vector<double> m_gapCpu; // the main thread's CPU time in each
    double m_lastTickCpu = 0;
    double m_shownAt = 0;
    double m_cpu = 0;
};

struct Figures
{
    bool painted = false; // the last line was painted before the guard ran out
    double cpuMs = 0; // the main thread's, from the start to the last line painted
    double busyShare = 0;
    double stallMs = 0; // the longest gap as measured
    double stallCpuMs = 0; // the main thread's CPU time within that gap
    double machinePauseMs = 0; // the machine's longest pause meanwhile
    double lastLineMs = 0; // after the process's end
    double wallMs = 0;
};

// Calls `seen` with every event of the watched object before it is handled.
class EventWatch final : public QObject
{
public:
    EventWatch(QObject *watched, std::function<void(QEvent *)> seen) : m_seen(std::move(seen))
    {
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        m_seen(event);
        return false;
    }

private:
    std::function<void(QEvent *)> m_seen;
};

// The time of the stand-in's last "exit" line.
double processEnd(const QString &standInDir)
{
    QFile log(standInDir + QStringLiteral("/invocations.jsonl"));
    double end = 0;
    if (log.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : log.readAll().split('\n')) {
            const QJsonObject entry = QJsonDocument::fromJson(line).object();
            if (entry.value(QStringLiteral("event")).toString() == u"exit")
                end = entry.value(QStringLiteral("time")).toDouble();
        }
    }
    return end;
}

Figures figuresOf(const MainThreadMeter &meter, const QString &standInDir)
{
    if (!meter.done())
        return {};
    return {true, meter.cpuMs(), meter.busyShare(), meter.longestStallMs(), meter.longestStallCpuMs(),
        meter.machinePauseMs(), std::max(0.0, (meter.shownAt() - processEnd(standInDir)) * 1000), meter.wallMs()};
}

// Runs the event loop until `condition` holds; false when `guardMs` passed first.
bool waitFor(const std::function<bool()> &condition, int guardMs = 600000)
{
    QElapsedTimer guard;
    guard.start();
    while (!condition()) {
        if (guard.elapsed() > guardMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// How long after the process's end the last line may take to be painted
// before the run gives up on it.
constexpr int kPaintGuardMs = 60000;

// The floor's rows: notes when the row of the last line is painted.
class PaintNotingDelegate final : public QStyledItemDelegate
{
public:
    PaintNotingDelegate(QString last, QObject *parent) : QStyledItemDelegate(parent), m_last(std::move(last)) { }
    bool painted() const { return m_painted; }
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::paint(painter, option, index);
        if (!m_painted && index.data().toString() == m_last)
            m_painted = true;
    }

private:
    QString m_last;
    mutable bool m_painted = false;
};

QString lastLineText(int lines)
{
    return QStringLiteral("progress line %1 of the stand-in agent").arg(lines);
}

Figures runFloor(const QString &command, const QString &standInDir, int lines, MachinePauses &machine)
{
    QFile::remove(standInDir + QStringLiteral("/invocations.jsonl"));
    QWidget window;
    window.resize(900, 700);
    auto *layout = new QVBoxLayout(&window);
    auto *view = new QListView(&window);
    view->setUniformItemSizes(true);
    QStringListModel model;
    view->setModel(&model);
    layout->addWidget(view);
    const QString last = lastLineText(lines);
    auto *delegate = new PaintNotingDelegate(last, view);
    view->setItemDelegate(delegate);
    window.show();
    waitFor([&] { return window.isVisible(); });

    QProcess process;
    QByteArray pending;
    QObject::connect(&process, &QProcess::readyReadStandardError, [&] {
        pending += process.readAllStandardError();
        const qsizetype end = pending.lastIndexOf('\n');
        if (end < 0)
            return;
        const QList<QByteArray> read = pending.left(end).split('\n');
        pending.remove(0, end + 1);
        const int row = model.rowCount();
        model.insertRows(row, int(read.size()));
        for (qsizetype i = 0; i < read.size(); ++i)
            model.setData(model.index(row + int(i)), QString::fromUtf8(read[i]));
        view->scrollToBottom();
    });
    MainThreadMeter meter([&] { return delegate->painted(); }, machine);
    const QStringList arguments = BrimlockRuntime::shellInvocationArguments(command, true);
    meter.start();
    process.start(QStringLiteral("/usr/bin/env"), arguments);
    waitFor([&] { return process.state() == QProcess::NotRunning; });
    waitFor([&] { return meter.done(); }, kPaintGuardMs);
    return figuresOf(meter, standInDir);
}

BL_Task withPastConversation(BL_Task task)
{
    QList<BL_TaskConversationTurn> turns;
    for (int i = 0; i < BL_Task::kConversationLimit; ++i) {
        const auto role = i % 3 == 0 ? BL_TaskConversationRole::manager : BL_TaskConversationRole::tool;
        turns.append(ConversationTurns::make(role, std::nullopt,
            QStringLiteral("Earlier turn %1: looked at https://example.com/build/%1 and the failing step").arg(i)));
    }
    QList<BL_TaskHistoryEvent> history;
    for (int i = 0; i < BL_Task::kHistoryLimit; ++i)
        history.append({QUuid::createUuid(), BL_EventType::taskModified, TimePoint::now(), std::nullopt,
            QStringLiteral("Earlier event %1").arg(i)});
    task.taskConversationData = encodeConversation(turns);
    task.taskHistoryData = encodeHistory(history);
    return task;
}

Figures runApplication(AppState &state, const QUuid &project, const QString &command, const QString &standInDir,
    int lines, int *shownTurns, MachinePauses &machine)
{
    QFile::remove(standInDir + QStringLiteral("/invocations.jsonl"));
    TaskCreationRequest request;
    request.projectID = project;
    request.title = QStringLiteral("Follow the agent's output");
    request.priority = QStringLiteral("medium");
    request.sizeEstimate = QStringLiteral("M");
    TaskBoardStore *store = state.taskStore(project);
    const QSet<QUuid> before(store->taskByID().keyBegin(), store->taskByID().keyEnd());
    state.createTask(request);
    QUuid taskID;
    for (const QUuid &id : store->taskByID().keys())
        if (!before.contains(id))
            taskID = id;
    store->updateTask(taskID, [](BL_Task &task) { task = withPastConversation(task); });

    MemorySettingsStore windowSettings;
    MainWindowState windowState(windowSettings);
    QWidget window;
    window.resize(1440, 900);
    auto *layout = new QVBoxLayout(&window);
    auto *host = new WorkspaceBoardHost(state, windowState, &window);
    layout->addWidget(host);
    host->setWorkspace(project);
    window.show();
    host->board()->setSelection(TaskSelection {taskID, false});
    TaskDetailPanel *detail = host->board()->detailPanel();
    waitFor([&] { return window.isVisible() && detail && !detail->isTailPending(); });
    // Settled: the detail shows the 300 turns.
    QTimer settle;
    bool settled = false;
    settle.singleShot(300, [&] { settled = true; });
    waitFor([&] { return settled; });

    const QString last = QStringLiteral("[stderr] ") + lastLineText(lines);
    // The last line is shown when the transcript paints the bubble that
    // holds it. Turns of one instant stand in the order of their ids, so the
    // last line need not be the last bubble: when the reader at the end does
    // not have its bubble in view, it is shown with the first paint of the
    // transcript's view once the transcript holds it.
    bool lastLinePainted = false;
    qsizetype rowsAfterLast = -1;
    TaskTranscriptView *transcript = detail->transcript();
    EventWatch paints(transcript->viewport(), [&](QEvent *event) {
        if (lastLinePainted || event->type() != QEvent::Paint)
            return;
        const QList<TaskDetailConversationRenderRow> &rows = detail->conversationRows();
        if (transcript->rowCount() != rows.size())
            return; // the transcript has not taken the rows yet
        for (qsizetype row = rows.size() - 1; row >= 0; --row) {
            if (!rows[row].content.startsWith(last))
                continue;
            const QRect view = transcript->viewport()->rect();
            const QRect place = transcript->rowRect(int(row)) & view;
            lastLinePainted = static_cast<QPaintEvent *>(event)->region().intersects(place.isEmpty() ? view : place);
            if (lastLinePainted)
                rowsAfterLast = place.isEmpty() ? rows.size() - 1 - row : 0;
            return;
        }
    });
    MainThreadMeter meter([&] { return lastLinePainted; }, machine);
    // When the last line reached the main thread's bus, beside when it was
    // shown: the difference is the detail's own delay.
    double delivered = 0;
    const BLEventSubscription delivery = state.eventBus().subscribe([&](const BL_Event &event) {
        if (delivered > 0 || event.taskID != taskID)
            return;
        if (const auto *payload = event.madePayload<BL_TaskEventPayload>();
            payload && payload->detail && payload->detail->endsWith(lastLineText(lines)))
            delivered = wallSeconds();
    });
    BL_ShellToolExecutor executor(
        state.eventBus(), 3600, BL_ShellToolExecutor::kDefaultPollInterval, state.taskLogWriter().stdoutBacklog());
    meter.start();
    QFuture<BL_Observation> run = executor.executeSpawned(command, taskID, project, CancellationToken());
    waitFor([&] { return run.isFinished(); });
    waitFor([&] { return meter.done(); }, kPaintGuardMs);
    *shownTurns = int(detail->conversationRows().size());
    if (rowsAfterLast > 0)
        std::printf("the last line's bubble lies %lld bubbles above the transcript's end, out of view (turns of one "
                    "instant in the order of their ids): timed at the first paint of the view that followed it\n",
            static_cast<long long>(rowsAfterLast));
    if (qEnvironmentVariableIntValue("TESSARON_BENCH_SLOW_EVENTS") > 0)
        std::printf("longest stall from %.3f to %.3f\n", meter.longestGap().start, meter.longestGap().end);
    if (meter.done())
        std::printf(
            "last line delivered on the main thread %.1f ms after the process's end, painted %.1f ms after that\n",
            (delivered - processEnd(standInDir)) * 1000, (meter.shownAt() - delivered) * 1000);
    else
        std::printf("last line delivered on the main thread %.1f ms after the process's end, never painted\n",
            (delivered - processEnd(standInDir)) * 1000);
    executor.shutdown();
    return figuresOf(meter, standInDir);
}

// With TESSARON_BENCH_SLOW_EVENTS set to a number of milliseconds, every
// event the main thread spends longer on is printed with its receiver, and a
// watcher thread has the main thread print its stack (raw addresses, for
// addr2line) while it is that far into one event, so that a long stall can be
// traced to what caused it (TESSARON_BENCH_SLOW_STACKS sets another time
// for the stacks).
std::atomic<double> eventStartedAt {0}; // 0 while the main thread is between events
std::atomic<bool> stackWanted {false};
std::atomic<int> eventType {0};

void printStack(int)
{
    if (!stackWanted.exchange(false))
        return;
    void *frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, STDOUT_FILENO);
    char end[64];
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int length = std::snprintf(end, sizeof end, "end of stack in event %d at %.3f\n", eventType.load(),
        double(now.tv_sec) + double(now.tv_nsec) / 1e9);
    [[maybe_unused]] const auto written = write(STDOUT_FILENO, end, size_t(length));
}

class TracingApplication final : public QApplication
{
public:
    TracingApplication(int &argc, char **argv) : QApplication(argc, argv)
    {
        if (m_thresholdMs <= 0)
            return;
        std::setvbuf(stdout, nullptr, _IONBF, 0); // in order with the stacks
        std::signal(SIGUSR2, printStack);
        const pthread_t mainThread = pthread_self();
        m_watcher = std::thread([this, mainThread] {
            double dumpedAt = 0;
            while (!m_stopping) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                const double started = eventStartedAt.load();
                const double now = seconds(CLOCK_MONOTONIC);
                const double tick = lastTickAt.load();
                const bool stalled = tick > 0 && (now - tick) * 1000 > m_stackThresholdMs;
                if (((started > 0 && (now - started) * 1000 > m_stackThresholdMs) || stalled)
                    && (now - dumpedAt) * 1000 > 5) {
                    dumpedAt = now;
                    stackWanted = true;
                    pthread_kill(mainThread, SIGUSR2);
                }
            }
        });
        // Where the program's code lies, for addr2line.
        QFile maps(QStringLiteral("/proc/self/maps"));
        if (maps.open(QIODevice::ReadOnly))
            std::printf("maps:\n%s\n", maps.readAll().constData());
    }
    ~TracingApplication() override
    {
        m_stopping = true;
        if (m_watcher.joinable())
            m_watcher.join();
    }

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (m_thresholdMs <= 0)
            return QApplication::notify(receiver, event);
        // The receiver may be gone once the event is handled.
        const char *className = receiver->metaObject()->className();
        const QString name = receiver->objectName();
        const int type = event->type();
        const double start = seconds(CLOCK_MONOTONIC);
        const bool outermost = eventStartedAt.load() == 0;
        if (outermost) {
            eventType = type;
            eventStartedAt = start;
        }
        const bool result = QApplication::notify(receiver, event);
        if (outermost)
            eventStartedAt = 0;
        const double ms = (seconds(CLOCK_MONOTONIC) - start) * 1000;
        if (ms >= m_thresholdMs && outermost)
            std::printf(
                "slow event %.1f ms at %.3f: type %d to %s \"%s\"\n", ms, start, type, className, qPrintable(name));
        return result;
    }

private:
    const double m_thresholdMs = qEnvironmentVariableIntValue("TESSARON_BENCH_SLOW_EVENTS");
    // TESSARON_BENCH_SLOW_STACKS: the stacks from a longer wait, else the same.
    const double m_stackThresholdMs = qEnvironmentVariableIsSet("TESSARON_BENCH_SLOW_STACKS")
        ? qEnvironmentVariableIntValue("TESSARON_BENCH_SLOW_STACKS")
        : m_thresholdMs;
    std::atomic<bool> m_stopping {false};
    std::thread m_watcher;
};

} // namespace

int main(int argc, char *argv[])
{
    // The witness of the machine's own pauses, started before main().
    MachinePauses &machine = BenchGoal::machinePauses();
    QTemporaryDir root;
    BenchHome::useFoldersIn(root.path());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TracingApplication application(argc, argv);
    DarkAppearance::apply(application);
    const int lines = argc > 1 ? QByteArray(argv[1]).toInt() : 200000;

    // The stand-in where a user's install would be found; its agent call
    // prints the lines on standard error, then its reply.
    const QString standInDir = BenchHome::installStandIn(root.path(),
        {{"agent", QJsonObject {{"*", QJsonObject {{"stderr_lines", lines}, {"text", "All completed."}}}}}});
    const QString command
        = QStringLiteral("brimlock agent --agent coder --session-id bench --message 'go on' --timeout 0");

    std::printf("%d lines on standard error into a task with 300 turns, its detail open\n", lines);
    const Figures floor = runFloor(command, standInDir, lines, machine);
    auto print = [lines](const char *what, const Figures &figures) {
        if (!figures.painted) {
            std::printf(
                "%s  the last line was not painted within %d s of the process's end\n", what, kPaintGuardMs / 1000);
            return;
        }
        std::printf("%s  main-thread CPU %7.1f ms (%5.1f us per line, busy %5.1f %%)  longest stall %6.1f ms (%.1f ms "
                    "of it main-thread CPU; the machine's longest pause %.1f ms)  last line painted %6.1f ms after "
                    "the end  (%.0f ms in all)\n",
            what, figures.cpuMs, lines > 0 ? figures.cpuMs * 1000 / lines : 0.0, figures.busyShare * 100,
            figures.stallMs, figures.stallCpuMs, figures.machinePauseMs, figures.lastLineMs, figures.wallMs);
    };
    print("floor: list model in a bare window ", floor);
    std::fflush(stdout);

    BenchAppState bench(root.path() + "/appdata");
    AppState &state = bench.state();
    const QUuid project = state.projects().first().id;

    int shownTurns = 0;
    const Figures app = runApplication(state, project, command, standInDir, lines, &shownTurns, machine);
    print("application: board with the detail", app);
    std::printf("turns shown in the detail: %d\n", shownTurns);
    auto flushing = state.taskLogWriter().flush();
    waitFor([&] { return flushing.isFinished(); });

    if (!floor.painted) {
        std::fprintf(stderr, "the floor never painted its last line: nothing to measure against\n");
        return 1;
    }
    // A run whose last line never reached the screen misses every goal.
    const double never = std::numeric_limits<double>::infinity();
    BenchGoal::reportRatio("agent output main-thread CPU per line", app.painted ? app.cpuMs * 1000 / lines : never,
        floor.cpuMs * 1000 / lines, 2, "us");
    // Raw stalls: the floor's, measured in the same run, tells what the
    // machine took from any process meanwhile.
    BenchGoal::report("agent output longest main-thread stall",
        app.painted ? BenchGoal::format("%.1f ms (the floor's %.1f ms in the same run)", app.stallMs, floor.stallMs)
                    : std::string("not measured: the last line was never painted"),
        "< 16 ms", app.painted && app.stallMs < 16);
    BenchGoal::reportBelow(
        "agent output last line painted after the process's end", app.painted ? app.lastLineMs : never, 100, "ms");
    return 0;
}
