// Puts the real main window's board into one of its states for a screenshot:
//   board_screenshot_scenes <scene>
// with scene one of: board, composer, detail, viewer, deleted, nopatch,
// latedetail, lateviewer (a diff whose start checkpoint came late).
// Prints "ready" once the scene is on screen and runs until killed. Run under
// xvfb-run with a temporary HOME (docs/screenshots/take-board-screenshots).
#include "../shell/ShellFixture.h"
#include "core/board/TaskBoardColumnModel.h"
#include "core/state/TaskCheckpointCoordinator.h"
#include "gui/board/GitDiffView.h"
#include "gui/board/KanbanBoardView.h"
#include "gui/board/TaskCardView.h"
#include "gui/board/TaskDetailPanel.h"
#include "gui/board/TaskGitDiffSection.h"
#include "gui/board/WorkspaceBoardHost.h"
#include "gui/shell/WindowSetup.h"

#include <QTimer>
#include <cstdio>

namespace {

struct Scene
{
    AppState &app;
    BL_Workspace workspace;

    TaskBoardStore &store() const { return *app.taskStore(workspace.id); }

    // Always creates the task in backlog, then moves it with moveTask when another status is asked
    // for, rather than writing the status directly. The new task is found by searching every
    // task's input data for the title bytes. The last match wins, so titles in one scene should
    // not contain one another.
    QUuid create(const QString &title, BL_TaskStatus status, const QString &priority = QStringLiteral("medium"))
    {
        TaskCreationRequest request;
        request.projectID = workspace.id;
        request.title = title;
        request.priority = priority;
        request.initialStatus = BL_TaskStatus::backlog;
        app.createTask(request);
        QUuid id;
        for (const BL_Task &task : store().taskByID())
            if (task.inputData.contains(title.toUtf8()))
                id = task.blID;
        if (status != BL_TaskStatus::backlog)
            app.moveTask(id, status, workspace.id);
        return id;
    }

    // Writes a fixed one-file diff to the path the checkpoint service gives for the task, then
    // records a ready, exact artifact pointing at it. The added and removed counts go only into
    // the summary, so the pills can show numbers other than the written file's. For example,
    // patch(done, 24, 7) shows +24 -7 over a diff of a few lines.
    void patch(const QUuid &id, int added, int removed)
    {
        const TaskGitCheckpointService service = app.taskGitCheckpointService();
        const QString path = service.patchFilePath(workspace.id, id);
        TestSupport::writeFile(path,
            "diff --git a/src/pricing.ts b/src/pricing.ts\n--- a/src/pricing.ts\n+++ b/src/pricing.ts\n"
            "@@ -1,4 +1,6 @@\n export const plans = [\n-  { name: 'Basic', price: 9 },\n"
            "+  { name: 'Basic', price: 9, seats: 1 },\n+  { name: 'Team', price: 29, seats: 5 },\n"
            "+  { name: 'Business', price: 99, seats: 25 },\n ];\n");
        BL_TaskGitDiffArtifact artifact;
        artifact.state = BL_TaskGitDiffState::ready;
        artifact.diffFilePath = path;
        // The third field is the file count: 1, for the single file in the diff written above.
        artifact.summary = BL_TaskGitDiffSummary {added, removed, 1};
        artifact.isExact = true;
        store().updateTask(id, [&](BL_Task &task) {
            task.metadata = BL_TaskGitDiffArtifact::encode(artifact, task.metadata);
            task.updatedAt = TimePoint::now();
        });
    }

    // Gives the task four turns, one per role, a minute apart from five minutes ago: at -300,
    // -240, -180 and -120 seconds. It then appends build output to the task's stdout log and
    // blocks until the writer's flush finishes, so the detail has both a history and a log to
    // show.
    void converse(const QUuid &id)
    {
        const TimePoint start = TimePoint::now().addSeconds(-300);
        const QList<std::pair<BL_TaskConversationRole, QString>> turns {
            {BL_TaskConversationRole::manager, QStringLiteral("Add a pricing comparison table to the landing page.")},
            {BL_TaskConversationRole::worker,
                QStringLiteral(
                    "Looking at the page layout first. The design notes are at https://example.com/design.")},
            {BL_TaskConversationRole::tool, QStringLiteral("$ npm test\n14 passing")},
            {BL_TaskConversationRole::system, QStringLiteral("Worker finished; checkpoint captured.")},
        };
        int i = 0;
        // All turns are appended inside one updateTask call rather than one call per turn.
        store().updateTask(id, [&](BL_Task &task) {
            for (const auto &[role, content] : turns) {
                BL_TaskConversationTurn turn;
                turn.id = QUuid::createUuid();
                turn.timestamp = start.addSeconds(60 * i++);
                turn.role = role;
                turn.content = content;
                task.appendConversationTurn(turn);
            }
        });
        app.taskLogWriter().appendTaskStdoutChunk(workspace.id, id,
            QStringLiteral("> build\nvite v5 building for production...\n✓ 42 modules transformed.\ndone in 1.8s\n"));
        // Blocking here means "ready" cannot be printed before this write completes.
        TestSupport::waitForFuture(app.taskLogWriter().flush());
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // With no argument the board scene is shown. An unknown name matches no branch below and also
    // leaves the plain seeded board.
    const QString sceneName = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("board");
    ShellFixture fixture;
    MainWindow &window = fixture.open();
    WindowSetup::enlargeInitialWindow(window);
    AppState &app = *fixture.appState;
    const BL_Workspace workspace = app.projects().first();
    fixture.state().setSidebarSelection(SidebarSelection::project(workspace.id));
    ShellFixture::settle();
    auto *host = window.findChild<WorkspaceBoardHost *>(QStringLiteral("taskBoard"));
    // Waits for the host to build its board before the reference below is taken.
    TestSupport::waitUntil([&] { return host->board() != nullptr; });
    host->setRevealHandler([](const QString &) {});
    KanbanBoardView &board = *host->board();
    // Holds a reference to the application state, so the scene must not outlive it.
    Scene scene {app, workspace};

    // Every scene seeds the same seven tasks before its own changes are applied.
    scene.create(QStringLiteral("Write release notes for 2.4"), BL_TaskStatus::backlog, QStringLiteral("low"));
    scene.create(
        QStringLiteral("Audit the sign-in flow for token leaks"), BL_TaskStatus::backlog, QStringLiteral("high"));
    const QUuid queued = scene.create(QStringLiteral("Add pricing comparison table"), BL_TaskStatus::backlog);
    // Queued on the board without waking the scheduler, so it stays there.
    scene.store().updateTask(queued, [](BL_Task &task) {
        task.status = BL_TaskStatus::queued;
        task.updatedAt = TimePoint::now();
    });
    const QUuid running
        = scene.create(QStringLiteral("Migrate settings storage to the new schema"), BL_TaskStatus::inProgress);
    const QUuid killed = scene.create(
        QStringLiteral("Profile the slow dashboard query"), BL_TaskStatus::inProgress, QStringLiteral("high"));
    const QUuid failed = scene.create(QStringLiteral("Upgrade the bundler"), BL_TaskStatus::failed);
    const QUuid done
        = scene.create(QStringLiteral("Fix the flaky checkout test"), BL_TaskStatus::completed, QStringLiteral("low"));
    // Only the completed and failed tasks get a diff. The running task has none, which the nopatch
    // scene relies on.
    scene.patch(done, 24, 7);
    scene.patch(failed, 3, 12);
    // Only done gets a conversation, and it is the task the detail and viewer scenes open.
    scene.converse(done);
    ShellFixture::settle();
    Q_UNUSED(killed);

    if (sceneName == QStringLiteral("board")) {
        // A run gone quiet for 20 minutes shows its last activity in red.
        scene.store().updateTask(
            running, [](BL_Task &task) { task.taskLastActivityDate = TimePoint::now().addSeconds(-1200); });
        ShellFixture::settle();
        // Hovered so the shot shows the card's hover state. Skipped if the card is not built yet.
        if (TaskCardView *card = board.card(running))
            card->setHovered(true);
    } else if (sceneName == QStringLiteral("composer")) {
        // Opens the composer for the queued column.
        board.requestCreate(BL_TaskStatus::queued);
    } else if (sceneName == QStringLiteral("detail") || sceneName == QStringLiteral("viewer")
        || sceneName == QStringLiteral("latedetail") || sceneName == QStringLiteral("lateviewer")) {
        if (sceneName.startsWith(QStringLiteral("late"))) {
            scene.store().updateTask(done, [](BL_Task &task) {
                // The decoded artifact is used unchecked, which holds because patch stored one on
                // done above.
                auto artifact = BL_TaskGitDiffArtifact::decode(task.metadata);
                artifact->isExact = false;
                // Leaves the inexact artifact carrying the late-start notice that the agent diff
                // test also expects.
                artifact->errorMessage = TaskCheckpointCoordinator::kLateStartNotice;
                task.metadata = BL_TaskGitDiffArtifact::encode(artifact, task.metadata);
            });
        }
        // The viewer scenes open the detail first, since their viewer is opened from the detail's
        // diff section.
        board.openDetailsFromCard(done);
        ShellFixture::settle();
        // Waits for the panel's tail to stop pending before expanding the history, so the shot
        // never catches it half loaded.
        TestSupport::waitUntil([&] { return !board.detailPanel()->isTailPending(); });
        board.detailPanel()->setHistoryExpanded(true);
        // Only viewer and lateviewer end this way, so detail and latedetail stay on the panel.
        if (sceneName.endsWith(QStringLiteral("viewer")))
            board.detailPanel()->gitDiffSection()->openGitDiffViewer();
    } else if (sceneName == QStringLiteral("deleted")) {
        // The detail is opened before the task is deleted, so the shot shows the detail of a task
        // that is gone.
        board.openDetailsFromCard(failed);
        ShellFixture::settle();
        app.deleteTask(failed, workspace.id);
    } else if (sceneName == QStringLiteral("nopatch")) {
        // Asks for the running task's diff, which has no artifact because patch was never called
        // for it.
        board.openBoardGitDiff(running);
    }
    ShellFixture::settle();
    // The 900 ms delay gives the window time to paint after the last settle. The flush is needed
    // because stdout is usually block-buffered when piped to the caller.
    QTimer::singleShot(900, [] {
        std::printf("ready\n");
        std::fflush(stdout);
    });
    return application.exec();
}
