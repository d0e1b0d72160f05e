// The diff viewer through the real main window over the real application
// state: what a large patch takes while it is open goes back once the viewer
// closes, however often it is opened again.

#include "../shell/ShellFixture.h"
#include "gui/board/DiffRowsView.h"
#include "gui/board/GitDiffView.h"
#include "gui/board/GitDiffWork.h"
#include "gui/board/KanbanBoardView.h"
#include "gui/board/TaskCardView.h"
#include "gui/board/TaskDetailPanel.h"
#include "gui/board/TaskGitDiffSection.h"
#include "gui/board/WorkspaceBoardHost.h"

#include <QAbstractButton>
#include <QPointer>
#include <QPushButton>
#include <QThreadPool>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

// The process's resident memory in MiB, from /proc/self/statm.
double residentMiB()
{
    std::FILE *statm = std::fopen("/proc/self/statm", "r");
    if (!statm)
        return -1;
    long size = 0;
    long resident = 0;
    const bool read = std::fscanf(statm, "%ld %ld", &size, &resident) == 2;
    std::fclose(statm);
    return read ? double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0) : -1;
}

// About 250,000 lines and 9.4 MB of patch: one long file rewritten all
// through (the rows of a file are built only for the file shown) and a few
// short ones after it.
QByteArray largePatch()
{
    QByteArray patch;
    patch.reserve(10 * 1024 * 1024);
    patch += "diff --git a/src/generated/tables.c b/src/generated/tables.c\n"
             "index 1234567..89abcde 100644\n--- a/src/generated/tables.c\n+++ b/src/generated/tables.c\n";
    qint64 line = 1;
    for (int hunk = 0; hunk < 10000; ++hunk) {
        patch += "@@ -" + QByteArray::number(line) + ",16 +" + QByteArray::number(line) + ",16 @@ static int table"
            + QByteArray::number(hunk) + "[] = {\n";
        for (int i = 0; i < 8; ++i)
            patch += "     " + QByteArray::number(line + i) + ", /* unchanged table entry */\n";
        for (int i = 0; i < 8; ++i)
            patch += "-    " + QByteArray::number(line + 8 + i) + ", /* old table entry */\n";
        for (int i = 0; i < 8; ++i)
            patch += "+    " + QByteArray::number((line + 8 + i) * 3) + ", /* new table entry */\n";
        line += 40;
    }
    for (int file = 0; file < 20; ++file) {
        const QByteArray path = "docs/note" + QByteArray::number(file) + ".md";
        patch += "diff --git a/" + path + " b/" + path + "\n--- a/" + path + "\n+++ b/" + path
            + "\n@@ -1,2 +1,2 @@\n title\n-old text\n+new text\n";
    }
    return patch;
}

} // namespace

class TestGitDiffMemory : public QObject
{
    Q_OBJECT

private slots:
    // Ten openings and closings of a 250,000-line patch keep the memory of
    // the program near what it was after the first closing.
    void memoryGoesBackAfterEachClosing_data()
    {
        QTest::addColumn<bool>("fromDetail");
        QTest::newRow("card pill") << false;
        QTest::newRow("detail button") << true;
    }
    void memoryGoesBackAfterEachClosing()
    {
        QFETCH(bool, fromDetail);
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        AppState &app = *fixture.appState;
        const BL_Workspace workspace = app.projects().first();
        fixture.state().setSidebarSelection(SidebarSelection::project(workspace.id));
        ShellFixture::settle();
        auto *host = window.findChild<WorkspaceBoardHost *>(QStringLiteral("taskBoard"));
        QVERIFY(host && TestSupport::waitUntil([&] { return host->board() && host->board()->isVisible(); }));
        KanbanBoardView &board = *host->board();

        TaskCreationRequest request;
        request.projectID = workspace.id;
        request.title = QStringLiteral("Rewrite the tables");
        app.createTask(request);
        TaskBoardStore &store = *app.taskStore(workspace.id);
        QCOMPARE(store.taskByID().size(), 1);
        const QUuid id = store.taskByID().begin()->blID;
        app.moveTask(id, BL_TaskStatus::completed, workspace.id);
        QVERIFY(TestSupport::waitUntil([&] { return app.gitAfterCheckpointInFlightTaskIDs().isEmpty(); }));
        ShellFixture::settle();
        const TaskGitCheckpointService service = app.taskGitCheckpointService();
        const QString path = service.patchFilePath(workspace.id, id);
        TestSupport::writeFile(path, largePatch());
        BL_TaskGitDiffArtifact artifact;
        artifact.state = BL_TaskGitDiffState::ready;
        artifact.diffFilePath = path;
        artifact.summary = BL_TaskGitDiffSummary {80020, 80020, 21};
        store.updateTask(id, [&](BL_Task &task) {
            task.metadata = BL_TaskGitDiffArtifact::encode(artifact, task.metadata);
            task.updatedAt = TimePoint::now();
        });
        ShellFixture::settle();

        std::function<QAbstractButton *()> opener;
        std::function<GitDiffView *()> viewer;
        if (fromDetail) {
            board.setSelection(TaskSelection {id, false});
            opener = [&board]() -> QAbstractButton * {
                TaskDetailPanel *detail = board.detailPanel();
                auto *button
                    = detail ? detail->findChild<QAbstractButton *>(QStringLiteral("openDiffViewerButton")) : nullptr;
                return button && button->isVisible() && button->isEnabled() ? button : nullptr;
            };
            viewer = [&board]() -> GitDiffView * {
                TaskDetailPanel *detail = board.detailPanel();
                return detail && detail->gitDiffSection() ? detail->gitDiffSection()->diffViewer() : nullptr;
            };
        } else {
            opener = [&board, id]() -> QAbstractButton * {
                TaskCardView *card = board.card(id);
                auto *pill = card ? card->findChild<QPushButton *>(QStringLiteral("taskCardDiffPill")) : nullptr;
                return pill && pill->isVisible() ? pill : nullptr;
            };
            viewer = [&board] { return qobject_cast<GitDiffView *>(board.boardDiffSheet()); };
        }

        double afterFirst = 0;
        QList<double> afterEach;
        for (int opening = 0; opening < 10; ++opening) {
            QVERIFY(TestSupport::waitUntil([&] { return opener() != nullptr; }));
            QTest::mouseClick(opener(), Qt::LeftButton);
            QPointer<GitDiffView> open;
            QVERIFY(TestSupport::waitUntil(
                [&] {
                    open = viewer();
                    return open && open->isVisible() && open->isComplete() && open->rowsView()->isFinished();
                },
                60000));
            QCOMPARE(open->parsedDiff().files.size(), 21);
            QTest::keyClick(open, Qt::Key_Escape);
            QVERIFY(TestSupport::waitUntil([&] { return open.isNull(); }));
            ShellFixture::settle();
            // What the closed viewer held is let go in the background.
            QVERIFY(TestSupport::waitUntil([] {
                return GitDiffWork::pool()->activeThreadCount() == 0
                    && QThreadPool::globalInstance()->activeThreadCount() == 0;
            }));
            afterEach.append(residentMiB());
            if (opening == 0)
                afterFirst = afterEach.last();
        }
        qInfo() << "resident MiB after each closing:" << afterEach;
        // The allocator's arenas make single readings swing by 20-35 MiB
        // either way on a quiet machine; memory kept by each opening grows
        // with every one (300 MiB and more by the tenth). The lowest of the
        // last three readings tells the two apart.
        const double lastLowest = *std::min_element(afterEach.end() - 3, afterEach.end());
        QVERIFY2(lastLowest - afterFirst <= 60,
            qPrintable(QStringLiteral("%1 MiB after the first closing, %2 MiB at least after the last three")
                           .arg(afterFirst, 0, 'f', 1)
                           .arg(lastLowest, 0, 'f', 1)));
    }
};

QTEST_MAIN(TestGitDiffMemory)
#include "tst_gitdiffmemory.moc"
