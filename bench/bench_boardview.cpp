// A status change on a board of 2,000 tasks, from the store to the painted
// board: the change is made on the store, the columns follow it row by row,
// and the window is painted (offscreen). Prints the median and the 90th
// percentile over many changes, and how many cards were built.
//
// Run: QT_QPA_PLATFORM=offscreen bench/bench_boardview

#include "core/board/TaskBoardStore.h"
#include "gui/board/BoardColumnView.h"
#include "gui/board/KanbanBoardView.h"
#include "gui/common/DarkAppearance.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>
#include <algorithm>
#include <vector>

namespace {

constexpr int kTasks = 2000;
constexpr int kChanges = 200;

class SteppingClock final : public Clock
{
public:
    TimePoint now() const override
    {
        m_now = m_now.addSeconds(1);
        return m_now;
    }

private:
    mutable TimePoint m_now = TimePoint::fromReferenceSeconds(760000000.0);
};

QList<BL_Task> makeBoard(const QUuid &projectID)
{
    QRandomGenerator random(7);
    QList<BL_Task> tasks;
    for (int i = 0; i < kTasks; ++i) {
        BL_Task task;
        task.blID = QUuid::createUuid();
        task.projectID = projectID;
        task.status = TaskBoardStore::allStatuses()[int(random.bounded(5))];
        task.inputData = QByteArray(R"({"title":"Task number )") + QByteArray::number(i)
            + R"( with a title long enough to wrap onto a second line"})";
        task.metadata = i % 3 ? QByteArray(R"({"tag":"build","submitter_username":"ada"})") : QByteArray("{}");
        task.taskHistoryData = "[]";
        task.taskConversationData = "[]";
        task.updatedAt = TimePoint::fromReferenceSeconds(700000000.0 + random.bounded(2600000));
        task.taskLastActivityDate = task.updatedAt;
        task.createdAt = task.updatedAt;
        tasks.append(task);
    }
    return tasks;
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(double(values.size()) * fraction))];
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    DarkAppearance::apply(app);
    QTextStream out(stdout);
    QTemporaryDir data;
    const QUuid projectID = QUuid::createUuid();
    SteppingClock clock;
    TaskBoardStore store(makeBoard(projectID), clock);

    BoardEnvironment environment;
    environment.clock = &clock;
    environment.patchReader = TaskGitCheckpointService(data.path());
    environment.stdoutLogPath = [&](const QUuid &, const QUuid &task) { return data.filePath(task.toString()); };
    QWidget window;
    window.resize(1600, 1000);
    auto *board = new KanbanBoardView(store, projectID, data.path(), environment, BoardCallbacks {}, &window);
    board->setGeometry(window.rect());
    window.show();
    QApplication::processEvents();
    window.repaint();

    // Changes among the cards at the top of their columns, where they are
    // visible, alternating between statuses.
    QRandomGenerator random(11);
    std::vector<double> timings;

    for (int i = 0; i < kChanges; ++i) {
        const BL_TaskStatus from = KanbanBoardView::visibleStatuses()[int(random.bounded(4))];
        const QList<QUuid> column = store.column(from);
        if (column.isEmpty())
            continue;
        const QUuid id = column[int(random.bounded(std::min<qsizetype>(column.size(), 5)))];
        BL_TaskStatus to = KanbanBoardView::visibleStatuses()[int(random.bounded(4))];
        if (to == from)
            to = from == BL_TaskStatus::backlog ? BL_TaskStatus::inProgress : BL_TaskStatus::backlog;
        QElapsedTimer timer;
        timer.start();
        store.setTaskStatus(id, to, projectID, nullptr);
        QApplication::sendPostedEvents();
        window.repaint();
        timings.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    out << "bench_boardview: " << kTasks << " tasks, " << timings.size() << " status changes\n";
    out << "  store to painted board: median " << QString::number(percentile(timings, 0.5), 'f', 2) << " ms, p90 "
        << QString::number(percentile(timings, 0.9), 'f', 2) << " ms\n";
    // The posted events carry the layout and paint requests, so the time
    // above includes painting the changed cards and columns.
    out << "  cards built: " << board->builtCardCount() << " of " << kTasks << "\n";
    out << (percentile(timings, 0.5) < 16.0 ? "  PASS: median under 16 ms\n" : "  FAIL: median 16 ms or more\n");
    return 0;
}
