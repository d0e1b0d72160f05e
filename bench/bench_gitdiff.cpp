// The diff viewer on real patches. A git repository is made from the
// system's C headers (/usr/include): one commit holds every other header, the
// next puts the header after it in its place, so the patch between them is a
// rewrite of real code as git writes it. Two patches of about 250,000 lines
// are captured the way the program captures a task's changes: one over a few
// hundred files, one of a single file.
//
// Measured:
// - the parse of a real patch against one of generated long lines (MB/s);
// - opening each patch from the board's card pill and from the task detail's
//   "Open Diff Viewer" button in a real board window: the longest stall of
//   the main thread (a 1 ms timer's longest gap) from the click until every
//   row is in, and the time from the click to the first rows painted;
// - closing the viewer again (the main thread's longest stall);
// - paging through a 50,000-row file.
//
// Run: QT_QPA_PLATFORM=offscreen bench/bench_gitdiff
// With TESSARON_BENCH_EVENTS set it also names each opening's longest event
// on the main thread (its receiver's class and the event's type) and lists
// every event of 2 ms or more with its start, length and CPU time.

#include "BenchGoal.h"
#include "core/board/ParsedGitDiff.h"
#include "core/board/SideBySideRow.h"
#include "core/board/TaskBoardStore.h"
#include "core/model/BL_TaskGitDiff.h"
#include "core/storage/TaskGitCheckpointService.h"
#include "gui/board/DiffRowsView.h"
#include "gui/board/GitDiffView.h"
#include "gui/board/KanbanBoardView.h"
#include "gui/board/TaskCardView.h"
#include "gui/board/TaskDetailPanel.h"
#include "gui/board/TaskGitDiffSection.h"
#include "gui/common/DarkAppearance.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPaintEvent>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <algorithm>
#include <ctime>
#include <functional>
#include <vector>

namespace {

QTextStream out(stdout);

// Lines of the two sides together that each patch is made from: git keeps
// some of them as context, so the patches come to about 250,000 lines.
constexpr qsizetype kSourceLines = 280000;
constexpr int kRounds = 5;

double median(std::vector<double> values)
{
    return BenchGoal::median(std::move(values));
}

double worst(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

double threadCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// ---- Patches -------------------------------------------------------------

struct Header
{
    QString relativePath;
    QByteArray bytes;
};

// Pairs of neighbouring headers (sorted by path), enough for kSourceLines.
QList<std::pair<Header, Header>> headerPairs()
{
    QStringList paths;
    QDirIterator it(QStringLiteral("/usr/include"), {QStringLiteral("*.h")}, QDir::Files | QDir::NoSymLinks,
        QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.append(it.next());
    std::sort(paths.begin(), paths.end());
    QList<std::pair<Header, Header>> pairs;
    qsizetype lines = 0;
    const auto read = [](const QString &path) {
        QFile file(path);
        Header header {path.mid(QStringLiteral("/usr/include/").size()), {}};
        if (file.size() <= 512 * 1024 && file.open(QIODevice::ReadOnly))
            header.bytes = file.readAll();
        return header;
    };
    for (qsizetype i = 0; i + 1 < paths.size() && lines < kSourceLines; i += 2) {
        Header first = read(paths[i]);
        Header second = read(paths[i + 1]);
        if (first.bytes.isEmpty() || second.bytes.isEmpty())
            continue;
        lines += first.bytes.count('\n') + second.bytes.count('\n');
        pairs.append({std::move(first), std::move(second)});
    }
    return pairs;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

struct CapturedTask
{
    QString name;
    BL_Task task;
    BL_TaskGitDiffArtifact artifact;
    QString patch;
};

// A task whose capture sees `before` turn into `after` in the workspace.
std::optional<CapturedTask> capture(const TaskGitCheckpointService &service, const QString &root,
    const QUuid &projectID, const QString &name, const std::function<bool(bool after)> &write)
{
    CapturedTask captured;
    captured.name = name;
    BL_Task &task = captured.task;
    task.blID = QUuid::createUuid();
    task.projectID = projectID;
    task.status = BL_TaskStatus::completed;
    task.inputData = QByteArray(R"({"title":"Rewrite )") + name.toUtf8() + R"("})";
    task.taskHistoryData = "[]";
    task.taskConversationData = "[]";
    task.createdAt = task.updatedAt = task.taskLastActivityDate = TimePoint::now();
    const TaskGitCheckpointService::CaptureContext context {projectID, task.blID, root};
    if (!write(false))
        return std::nullopt;
    const BL_TaskGitDiffArtifact before = service.captureBefore(context);
    if (before.state != BL_TaskGitDiffState::pending) {
        out << "capture of " << name << " failed: " << before.errorMessage.value_or(QString()) << "\n";
        return std::nullopt;
    }
    if (!write(true))
        return std::nullopt;
    captured.artifact = service.captureAfter(context, before);
    if (captured.artifact.state != BL_TaskGitDiffState::ready) {
        out << "capture of " << name << " failed: " << captured.artifact.errorMessage.value_or(QString()) << "\n";
        return std::nullopt;
    }
    task.metadata = BL_TaskGitDiffArtifact::encode(captured.artifact, QByteArrayLiteral("{}"));
    const PatchRead read = service.readPatch(projectID, task.blID, captured.artifact);
    if (!read.ok())
        return std::nullopt;
    captured.patch = read.text();
    return captured;
}

// About `lines` lines of generated patch over files of 500 lines each, with
// long lines: what the parse's speed was measured on before.
QString generatedPatch(int lines)
{
    QString patch;
    patch.reserve(qsizetype(lines) * 48);
    int written = 0;
    for (int file = 0; written < lines; ++file) {
        const QString path = QStringLiteral("src/module%1/file%2.cpp").arg(file / 20).arg(file);
        patch += QStringLiteral("diff --git a/%1 b/%1\nindex 0123456..89abcde 100644\n--- a/%1\n+++ b/%1\n").arg(path);
        written += 4;
        for (int hunk = 0; hunk < 10 && written < lines; ++hunk) {
            patch += QStringLiteral("@@ -%1,30 +%1,30 @@ void function%2()\n").arg(hunk * 100 + 1).arg(hunk);
            ++written;
            for (int i = 0; i < 48; ++i) {
                switch (i % 6) {
                case 0:
                case 1:
                case 2:
                    patch += QStringLiteral("     int value%1 = compute(%1, \"text\"); // context\n").arg(i);
                    break;
                case 3:
                    patch += QStringLiteral("-    return old_call(%1, argument, another_argument);\n").arg(i);
                    break;
                case 4:
                    patch += QStringLiteral("+    return new_call(%1, argument, another_argument, more);\n").arg(i);
                    break;
                case 5:
                    patch += QStringLiteral("+    // %1\n").arg(QString(120, u'x'));
                    break;
                }
            }
            written += 48;
        }
    }
    return patch;
}

void benchmarkParse(const QString &name, const QString &patch)
{
    std::vector<double> times;
    ParsedGitDiff parsed;
    for (int round = 0; round < 7; ++round) {
        QElapsedTimer timer;
        timer.start();
        parsed = ParsedGitDiff::parse(patch);
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    const double megabytes = double(patch.toUtf8().size()) / 1e6;
    qsizetype rows = 0;
    QElapsedTimer rowTimer;
    rowTimer.start();
    for (const auto &file : std::as_const(parsed.files))
        rows += sideBySideRows(file).size();
    const double rowMs = double(rowTimer.nsecsElapsed()) / 1e6;
    out << QStringLiteral("Parse %1: %2 lines, %3 MB, %4 files, +%5 -%6: median %7 ms (%8 MB/s); %9 rows in %10 ms\n")
               .arg(name)
               .arg(patch.count(u'\n'))
               .arg(megabytes, 0, 'f', 1)
               .arg(parsed.files.size())
               .arg(parsed.totalAdded)
               .arg(parsed.totalRemoved)
               .arg(median(times), 0, 'f', 1)
               .arg(megabytes / (median(times) / 1e3), 0, 'f', 0)
               .arg(rows)
               .arg(rowMs, 0, 'f', 1);
    out.flush();
}

// ---- Probes --------------------------------------------------------------

// Notes when a diff viewer's rows are first painted: after the paint, since
// the application hands every event on.
class ProbeApplication final : public QApplication
{
public:
    using QApplication::QApplication;

    void expectRows(const QElapsedTimer *clock)
    {
        m_clock = clock;
        m_firstRowsMs = -1;
    }
    double firstRowsMs() const { return m_firstRowsMs; }

    // The longest event handled on the main thread since the last call, and
    // what it was.
    QString takeLongestEvent()
    {
        const QString text = QString::asprintf("%.1f ms: ", m_longestMs) + m_longest;
        m_longestMs = 0;
        m_longest.clear();
        return text;
    }

    // Every event of at least 2 ms since the last call: when it began after
    // the click, how long it took (and of that the main thread's CPU), what.
    QStringList takeLongEvents() { return std::exchange(m_longEvents, {}); }

    bool notify(QObject *receiver, QEvent *event) override
    {
        const bool outermost = m_depth == 0;
        ++m_depth;
        QElapsedTimer timer;
        double startMs = 0;
        double startCpu = 0;
        if (outermost) {
            timer.start();
            startMs = m_clock ? double(m_clock->nsecsElapsed()) / 1e6 : 0;
            startCpu = threadCpuMs();
        }
        const QEvent::Type type = event->type();
        // The receiver may be gone after its event (a deferred delete).
        const char *className = receiver ? receiver->metaObject()->className() : "?";
        const bool handled = QApplication::notify(receiver, event);
        --m_depth;
        if (outermost && double(timer.nsecsElapsed()) / 1e6 > m_longestMs) {
            m_longestMs = double(timer.nsecsElapsed()) / 1e6;
            m_longest = QString::fromLatin1(className) + QStringLiteral(" event ") + QString::number(type);
        }
        if (outermost && m_clock && timer.nsecsElapsed() >= 2'000'000)
            m_longEvents.append(QString::asprintf("at %.1f ms: %.1f ms (cpu %.1f) %s event %d", startMs,
                double(timer.nsecsElapsed()) / 1e6, threadCpuMs() - startCpu, className, int(type)));
        if (m_clock && m_firstRowsMs < 0 && event->type() == QEvent::Paint) {
            if (auto *rows = qobject_cast<DiffRowsView *>(receiver ? receiver->parent() : nullptr);
                rows && receiver == rows->viewport() && !rows->rows().isEmpty())
                m_firstRowsMs = double(m_clock->nsecsElapsed()) / 1e6;
        }
        return handled;
    }

private:
    const QElapsedTimer *m_clock = nullptr;
    double m_firstRowsMs = -1;
    int m_depth = 0;
    double m_longestMs = 0;
    QString m_longest;
    QStringList m_longEvents;
};

// The main thread's longest stall: the longest gap between the ticks of a
// 1 ms timer, and the main thread's CPU time within that gap.
class StallProbe final
{
public:
    StallProbe()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    }

    void start()
    {
        m_worstMs = m_worstCpuMs = 0;
        m_clock.start();
        m_lastMs = 0;
        m_lastCpuMs = threadCpuMs();
        m_timer.start();
    }

    void stop()
    {
        tick();
        m_timer.stop();
    }

    double worstMs() const { return m_worstMs; }
    double worstCpuMs() const { return m_worstCpuMs; }

private:
    void tick()
    {
        const double now = double(m_clock.nsecsElapsed()) / 1e6;
        const double cpu = threadCpuMs();
        if (now - m_lastMs > m_worstMs) {
            m_worstMs = now - m_lastMs;
            m_worstCpuMs = cpu - m_lastCpuMs;
        }
        m_lastMs = now;
        m_lastCpuMs = cpu;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    double m_lastMs = 0;
    double m_lastCpuMs = 0;
    double m_worstMs = 0;
    double m_worstCpuMs = 0;
};

// Runs the event loop until `done` holds (false after `guardMs`). A real
// loop, so that what is deleted later is deleted.
bool waitFor(const std::function<bool()> &done, int guardMs = 60000)
{
    if (done())
        return true;
    QElapsedTimer guard;
    guard.start();
    QEventLoop loop;
    QTimer check;
    check.setInterval(1);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || guard.elapsed() > guardMs)
            loop.quit();
    });
    check.start();
    loop.exec();
    return done();
}

void runFor(int ms)
{
    QElapsedTimer timer;
    timer.start();
    waitFor([&] { return timer.elapsed() >= ms; });
}

// ---- Opening from the board ----------------------------------------------

struct Opening
{
    std::vector<double> stallMs;
    std::vector<double> stallCpuMs;
    std::vector<double> firstRowsMs;
    std::vector<double> allRowsMs;
    std::vector<double> closeStallMs;
    qsizetype rows = 0;
};

enum class Place { cardPill, detailButton };

// Opens the task's patch `kRounds` times from `place` and closes it again.
std::optional<Opening> measureOpenings(
    ProbeApplication &app, KanbanBoardView &board, const CapturedTask &captured, Place place)
{
    Opening result;
    const QUuid id = captured.task.blID;
    for (int round = 0; round < kRounds; ++round) {
        std::function<QAbstractButton *()> findButton;
        std::function<GitDiffView *()> viewer;
        if (place == Place::cardPill) {
            board.setSelection(std::nullopt);
            findButton = [&board, id]() -> QAbstractButton * {
                TaskCardView *card = board.card(id);
                auto *pill = card ? card->findChild<QPushButton *>(QStringLiteral("taskCardDiffPill")) : nullptr;
                return pill && pill->isVisible() ? pill : nullptr;
            };
            viewer = [&board] { return qobject_cast<GitDiffView *>(board.boardDiffSheet()); };
        } else {
            board.setSelection(TaskSelection {id, false});
            findButton = [&board]() -> QAbstractButton * {
                TaskDetailPanel *detail = board.detailPanel();
                auto *button
                    = detail ? detail->findChild<QAbstractButton *>(QStringLiteral("openDiffViewerButton")) : nullptr;
                return button && button->isVisible() && button->isEnabled() ? button : nullptr;
            };
            viewer = [&board] {
                TaskDetailPanel *detail = board.detailPanel();
                return detail && detail->gitDiffSection() ? detail->gitDiffSection()->diffViewer() : nullptr;
            };
        }
        // The board settles first (the card's or the detail's own work).
        runFor(150);
        if (!waitFor([&] { return findButton() != nullptr; })) {
            out << "Opening " << captured.name << ": no button to click\n";
            return std::nullopt;
        }
        QAbstractButton *button = findButton();

        StallProbe probe;
        QElapsedTimer clock;
        app.takeLongestEvent();
        app.takeLongEvents();
        probe.start();
        clock.start();
        app.expectRows(&clock);
        button->click();
        double allRows = -1;
        const bool opened = waitFor([&] {
            GitDiffView *view = viewer();
            if (allRows < 0 && view && view->rowsView()->isFinished() && !view->rowsView()->rows().isEmpty())
                allRows = double(clock.nsecsElapsed()) / 1e6;
            return allRows >= 0 && app.firstRowsMs() >= 0;
        });
        if (!opened) {
            out << "the viewer did not show its rows (" << (viewer() ? "viewer open" : "no viewer") << ")\n";
            return std::nullopt;
        }
        runFor(150); // what follows the last rows (a scroll bar's first paint)
        probe.stop();
        result.stallMs.push_back(probe.worstMs());
        result.stallCpuMs.push_back(probe.worstCpuMs());
        result.firstRowsMs.push_back(app.firstRowsMs());
        app.expectRows(nullptr);
        if (qEnvironmentVariableIsSet("TESSARON_BENCH_EVENTS")) {
            out << "  longest event " << app.takeLongestEvent() << "\n";
            for (const QString &line : app.takeLongEvents())
                out << "    " << line << "\n";
        }
        result.allRowsMs.push_back(allRows);
        result.rows = viewer()->rowsView()->rows().size();

        QPointer<GitDiffView> open = viewer();
        probe.start();
        open->findChild<QToolButton *>(QStringLiteral("closeButton"))->click();
        if (!waitFor([&] { return open.isNull(); }))
            return std::nullopt;
        runFor(150);
        probe.stop();
        result.closeStallMs.push_back(probe.worstMs());
    }
    return result;
}

bool benchmarkOpenings(ProbeApplication &app)
{
    QTemporaryDir work;
    const QString root = work.filePath(QStringLiteral("workspace"));
    const QString data = work.filePath(QStringLiteral("data"));
    QDir().mkpath(root);
    if (QProcess::execute(QStringLiteral("git"), {QStringLiteral("init"), QStringLiteral("-q"), root}) != 0) {
        out << "Opening: git is not available, nothing measured\n";
        return false;
    }
    const auto pairs = headerPairs();
    if (pairs.isEmpty()) {
        out << "Opening: no headers under /usr/include, nothing measured\n";
        return false;
    }
    // The benchmark's home has no git identity for the checkpoint commits.
    for (const char *name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"})
        qputenv(name, "Benchmark");
    for (const char *name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"})
        qputenv(name, "benchmark@localhost");
    const QUuid projectID = QUuid::createUuid();
    const TaskGitCheckpointService service(data);
    QList<CapturedTask> tasks;
    QElapsedTimer making;
    making.start();
    const auto many = capture(service, root, projectID, QStringLiteral("many files"), [&](bool after) {
        for (const auto &[first, second] : pairs) {
            if (!writeFile(root + QStringLiteral("/many/") + first.relativePath, after ? second.bytes : first.bytes))
                return false;
        }
        return true;
    });
    const auto one = capture(service, root, projectID, QStringLiteral("one file"), [&](bool after) {
        QByteArray all;
        for (const auto &[first, second] : pairs)
            all += after ? second.bytes : first.bytes;
        return writeFile(root + QStringLiteral("/one/all.h"), all);
    });
    if (!many || !one) {
        out << "Opening: the captures failed, nothing measured\n";
        return false;
    }
    tasks << *many << *one;
    out << QStringLiteral("Made two patches from %1 pairs of headers under /usr/include in %2 ms\n")
               .arg(pairs.size())
               .arg(making.elapsed());
    for (const CapturedTask &task : std::as_const(tasks))
        benchmarkParse(QStringLiteral("real patch, ") + task.name, task.patch);
    benchmarkParse(QStringLiteral("generated long lines"), generatedPatch(250000));

    QList<BL_Task> boardTasks;
    for (const CapturedTask &task : std::as_const(tasks))
        boardTasks.append(task.task);
    TaskBoardStore store(boardTasks);
    BoardEnvironment environment;
    environment.patchReader = service;
    environment.stdoutLogPath = [&](const QUuid &, const QUuid &task) { return work.filePath(task.toString()); };
    QWidget window;
    window.setWindowTitle(QStringLiteral("Tessaron"));
    window.resize(1600, 1000);
    auto *board = new KanbanBoardView(store, projectID, root, environment, BoardCallbacks {}, &window);
    board->setGeometry(window.rect());
    window.show();
    if (!waitFor([&] { return window.windowHandle() && window.windowHandle()->isExposed(); }))
        return false;

    struct Figures
    {
        double worstStall = 0;
        double firstRows = 0; // the slower patch's median
    };
    Figures places[2];
    const char *placeNames[2] = {"card pill", "detail button"};
    for (const CapturedTask &task : std::as_const(tasks)) {
        for (int p = 0; p < 2; ++p) {
            const auto opening = measureOpenings(app, *board, task, Place(p));
            if (!opening) {
                out << "Opening " << task.name << " from the " << placeNames[p] << ": the viewer did not open\n";
                places[p].worstStall = 1e9;
                places[p].firstRows = 1e9;
                continue;
            }
            const auto &o = *opening;
            const size_t worstRound = size_t(std::max_element(o.stallMs.begin(), o.stallMs.end()) - o.stallMs.begin());
            out << QString::asprintf(
                "Open %s (+%lld -%lld, first file %lld rows) from the %s, %d rounds: longest stall "
                "%.1f ms (%.1f ms of it main-thread CPU), median %.1f ms; first rows painted "
                "median %.1f ms, worst %.1f ms; all rows in median %.1f ms; closing: longest "
                "stall %.1f ms\n",
                qPrintable(task.name), task.artifact.summary ? task.artifact.summary->linesAdded : 0LL,
                task.artifact.summary ? task.artifact.summary->linesRemoved : 0LL, qlonglong(o.rows), placeNames[p],
                int(o.stallMs.size()), worst(o.stallMs), o.stallCpuMs[worstRound], median(o.stallMs),
                median(o.firstRowsMs), worst(o.firstRowsMs), median(o.allRowsMs), worst(o.closeStallMs));
            out.flush();
            places[p].worstStall = std::max(places[p].worstStall, worst(o.stallMs));
            places[p].firstRows = std::max(places[p].firstRows, median(o.firstRowsMs));
        }
    }
    out.flush();
    BenchGoal::reportBelow("diff viewer from the card pill, longest main-thread stall", places[0].worstStall, 16, "ms");
    BenchGoal::reportBelow(
        "diff viewer from the card pill, first rows on screen", places[0].firstRows, 150, "ms after the click");
    BenchGoal::reportBelow(
        "diff viewer from the detail button, longest main-thread stall", places[1].worstStall, 16, "ms");
    BenchGoal::reportBelow(
        "diff viewer from the detail button, first rows on screen", places[1].firstRows, 150, "ms after the click");
    return true;
}

// ---- Paging --------------------------------------------------------------

void benchmarkScrolling()
{
    constexpr int kRows = 50000;
    QString patch = QStringLiteral("diff --git a/long.txt b/long.txt\n@@ -1,%1 +1,%1 @@\n").arg(kRows - 1);
    for (int i = 0; i < kRows - 1; ++i) {
        if (i % 50 == 0)
            patch += QStringLiteral(" %1\n").arg(QString(300, u'w')); // wraps over several lines
        else
            patch += QStringLiteral(" line %1 of the long file\n").arg(i);
    }
    GitDiffView view(patch, 1600.0, [] {});
    view.show();
    DiffRowsView *rows = view.rowsView();
    if (!waitFor([&] { return rows->isFinished() && view.windowHandle() && view.windowHandle()->isExposed(); }))
        return;
    rows->viewport()->repaint();

    QScrollBar *bar = rows->verticalScrollBar();
    std::vector<double> stepTimes;
    std::vector<double> builtPerStep;
    qsizetype built = rows->builtRowCount();
    while (bar->value() < bar->maximum()) {
        QElapsedTimer timer;
        timer.start();
        bar->setValue(bar->value() + bar->pageStep());
        rows->viewport()->repaint();
        stepTimes.push_back(double(timer.nsecsElapsed()) / 1e6);
        builtPerStep.push_back(double(rows->builtRowCount() - built));
        built = rows->builtRowCount();
    }
    out << QStringLiteral("Page down through a %1-row file: %2 steps, rows built per step median %3 max %4, "
                          "time per step median %5 ms max %6 ms; %7 rows built in all, %8 held at the end\n")
               .arg(rows->rows().size())
               .arg(stepTimes.size())
               .arg(median(builtPerStep))
               .arg(worst(builtPerStep))
               .arg(median(stepTimes), 0, 'f', 2)
               .arg(worst(stepTimes), 0, 'f', 2)
               .arg(rows->builtRowCount())
               .arg(rows->heldRows().size());
    out.flush();
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ProbeApplication application(argc, argv);
    DarkAppearance::apply(application);
    const bool measured = benchmarkOpenings(application);
    benchmarkScrolling();
    return measured ? 0 : 1;
}
