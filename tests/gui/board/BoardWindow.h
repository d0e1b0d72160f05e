#pragma once

// One workspace's board in the real main window over the real application
// state, with what the board's tests do to it: tasks made, dropped on
// columns, given a patch.

#include "../shell/ShellFixture.h"
#include "core/board/TaskBoardStore.h"
#include "gui/board/BoardColumnView.h"
#include "gui/board/KanbanBoardView.h"
#include "gui/board/TaskCardView.h"
#include "gui/board/WorkspaceBoardHost.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>

class BoardWindow
{
public:
    ShellFixture fixture;
    MainWindow *window = nullptr;
    AppState *app = nullptr;
    BL_Workspace workspace;
    WorkspaceBoardHost *host = nullptr;
    QStringList revealed;

    bool open()
    {
        window = &fixture.open();
        app = fixture.appState.get();
        workspace = app->projects().first();
        fixture.state().setSidebarSelection(SidebarSelection::project(workspace.id));
        ShellFixture::settle();
        host = window->findChild<WorkspaceBoardHost *>(QStringLiteral("taskBoard"));
        if (!host || !TestSupport::waitUntil([&] { return host->board() && host->board()->isVisible(); }))
            return false;
        host->setRevealHandler([this](const QString &path) { revealed << path; });
        return true;
    }

    KanbanBoardView &board() const { return *host->board(); }
    TaskBoardStore &store() const { return *app->taskStore(workspace.id); }
    BL_Task task(const QUuid &id) const { return store().task(id).value_or(BL_Task {}); }

    QUuid create(const QString &title, BL_TaskStatus status = BL_TaskStatus::backlog)
    {
        TaskCreationRequest request;
        request.projectID = workspace.id;
        request.title = title;
        request.initialStatus = status;
        app->createTask(request);
        for (const BL_Task &task : store().taskByID())
            if (task.inputData.contains(title.toUtf8()))
                return task.blID;
        return {};
    }

    TaskCardView *card(const QUuid &id) const
    {
        TaskCardView *found = nullptr;
        TestSupport::waitUntil([&] { return (found = board().card(id)) != nullptr && found->isVisible(); }, 5000);
        return found;
    }

    bool drop(const QString &payload, BL_TaskStatus target, const std::function<void()> &whileHovering = {})
    {
        BoardColumnView *column = board().column(target);
        QMimeData mime;
        mime.setText(payload);
        const QPointF at(column->width() / 2.0, column->height() / 2.0);
        QDragEnterEvent enter(at.toPoint(), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(column, &enter);
        hoverAccepted = enter.isAccepted();
        if (whileHovering)
            whileHovering();
        QDropEvent event(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(column, &event);
        ShellFixture::settle();
        lastDropAction = event.dropAction();
        return event.isAccepted();
    }
    // What the last drag told its source: over the column, and at the drop.
    bool hoverAccepted = false;
    Qt::DropAction lastDropAction = Qt::IgnoreAction;

    // The patch the checkpoint service offers for a task, recorded in its
    // artifact; the file itself is written only when `write` is set.
    // Waits until the end captures that moves to a final column started have
    // stored their result on the task (in the background, later on a busy
    // machine).
    bool endCapturesLanded()
    {
        const bool landed
            = TestSupport::waitUntil([&] { return app->gitAfterCheckpointInFlightTaskIDs().isEmpty(); }, 30000);
        ShellFixture::settle();
        return landed;
    }

    QString attachPatch(const QUuid &id, bool write)
    {
        const TaskGitCheckpointService service = app->taskGitCheckpointService();
        const QString path = service.patchFilePath(workspace.id, id);
        if (write)
            TestSupport::writeFile(
                path, "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-old\n+new\n");
        BL_TaskGitDiffArtifact artifact;
        artifact.state = BL_TaskGitDiffState::ready;
        artifact.diffFilePath = path;
        artifact.summary = BL_TaskGitDiffSummary {1, 1, 1};
        store().updateTask(id, [&](BL_Task &task) {
            task.metadata = BL_TaskGitDiffArtifact::encode(artifact, task.metadata);
            task.updatedAt = TimePoint::now();
        });
        ShellFixture::settle();
        return path;
    }
};
