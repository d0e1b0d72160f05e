// Puts the real main window on its analytics page for a screenshot:
//   analytics_screenshot_scenes <scene>
// with scene one of: day (two workspaces with a day of task runs and their
// submitters), empty (no workspace at all).
// Prints "ready" once the page shows its results and runs until killed. Run
// under xvfb-run with a temporary HOME (docs/screenshots/take-analytics-screenshots).
#include "../shell/ShellFixture.h"
#include "core/analytics/EventLogReader.h"
#include "core/common/UuidText.h"
#include "gui/analytics/AnalyticsView.h"
#include "gui/shell/WindowSetup.h"

#include <QTimer>
#include <cstdio>

namespace {

// Builds one line of JSONL: fixed delegation and worker states, the given event type and status,
// and an ISO 8601 timestamp. The trailing newline lets lines be joined into one log file.
QByteArray eventLine(TimePoint time, const char *type, const char *status)
{
    return QByteArray(R"({"delegationState":"activelyWorking","eventType":")") + type + R"(","status":")" + status
        + R"(","ts":")" + time.toIso8601().toUtf8() + "\",\"workerState\":\"taskActivelyUnderwayByWorker\"}\n";
}

// Tasks by several submitters, and for each a run somewhere in the last day
// that ended in success or failure.
void addADayOfRuns(AppState &app, const BL_Workspace &workspace, int tasks, int seed)
{
    const QStringList submitters = {QStringLiteral("riley"), QStringLiteral("Sam Okafor"), QStringLiteral("jun"),
        QStringLiteral("Alíce"), QStringLiteral("Dev Bot")};
    const TimePoint now = TimePoint::now();
    for (int i = 0; i < tasks; ++i) {
        TaskCreationRequest request;
        request.projectID = workspace.id;
        request.title = QStringLiteral("Task %1").arg(i + 1);
        request.priority = QStringLiteral("medium");
        request.sizeEstimate = QStringLiteral("M");
        request.initialStatus = BL_TaskStatus::backlog;
        // pick runs from 0 to 10. Values 0 to 3 choose riley, 4 to 6 Sam Okafor, 7 and 8 jun, 9
        // Alíce, and 10 Dev Bot, so submitters get unequal counts; for example i 0 with seed 1
        // gives pick 3, riley.
        const int pick = (i * 7 + seed * 3) % 11;
        request.additionalMetadata.insert(QStringLiteral("submitter_username"),
            submitters[pick < 4 ? 0
                    : pick < 7  ? 1
                    : pick < 9  ? 2
                                : pick - 6]);
        // The new task's id is not handed back by createTask, so it is found as the one id missing
        // from the list taken before.
        const QList<QUuid> before = app.taskStore(workspace.id)->taskIDs();
        app.createTask(request);
        QUuid id;
        for (const QUuid &key : app.taskStore(workspace.id)->taskIDs())
            if (!before.contains(key))
                id = key;
        // Runs start between 600 s and 600 s plus 23 hours before now, and last 300 to 2699 s. For
        // example, i 0 with seed 1 starts 1577 s ago and lasts 301 s. A run fails when i plus seed
        // is a multiple of 5.
        const double startAgo = 600.0 + double((i * 4919 + seed * 977) % (23 * 3600));
        const double length = 300.0 + double((i * 131 + seed) % 2400);
        const bool failed = (i + seed) % 5 == 0;
        const TimePoint start = now.addSeconds(-startAgo);
        // Each task's log is named after its lowercase UUID inside the workspace's log folder. It
        // holds a creation event 120 s before the spawn, then the spawn, then the end event.
        TestSupport::writeFile(EventLogReader::logFolder(app.dataDirectory(), workspace.id) + u'/' + UuidText::lower(id)
                + QStringLiteral(".jsonl"),
            eventLine(start.addSeconds(-120), "taskCreated", "queued")
                + eventLine(start, "taskWorkerSpawned", "inProgress")
                + eventLine(start.addSeconds(length), failed ? "workerTaskFailed" : "workerTaskCompleted",
                    failed ? "failed" : "completed"));
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // With no argument the scene is day. Any name other than empty also builds the day scene.
    const QString scene = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("day");
    ShellFixture fixture;
    MainWindow &window = fixture.open();
    WindowSetup::enlargeInitialWindow(window);
    AppState &app = *fixture.appState;
    if (scene == QStringLiteral("empty")) {
        for (const BL_Workspace &workspace : app.projects())
            app.removeProject(workspace.id);
    } else {
        // Runs go into the first existing workspace and into a second one imported as web-shop.
        const BL_Workspace playground = app.projects().first();
        const BL_Workspace web = fixture.importWorkspace(QStringLiteral("web-shop"));
        addADayOfRuns(app, playground, 26, 1);
        addADayOfRuns(app, web, 18, 2);
        app.setActiveProjectID(playground.id);
    }
    ShellFixture::settle();
    window.state().setSidebarSelection(SidebarSelection::page(SidebarSelection::Kind::analytics));
    ShellFixture::settle();
    auto *page = fixture.find<AnalyticsView>(QStringLiteral("analyticsPage"));
    // The scope is set to all projects so the runs of both workspaces are counted.
    if (page && scene != QStringLiteral("empty"))
        page->model().setSelectedProjectScope(Analytics::ProjectScope::all);
    // Waits up to 20 s for the page's first refresh to end.
    TestSupport::waitUntil([&] { return page && !page->model().isRefreshing(); }, 20000);
    // The line is flushed at once, because stdout is usually buffered when another process reads
    // it.
    QTimer::singleShot(700, [] {
        std::printf("ready\n");
        std::fflush(stdout);
    });
    // The event loop keeps the window up until the process is killed.
    return application.exec();
}
