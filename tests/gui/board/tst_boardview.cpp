// The board through the real main window over the real application state:
// cards, drops, the composer's keys, the task detail and the board's diff.

#include "BoardWindow.h"
#include "core/board/TaskBoardColumnModel.h"
#include "core/common/UuidText.h"
#include "gui/board/BoardColumnView.h"
#include "gui/board/GitDiffView.h"
#include "gui/board/KanbanBoardView.h"
#include "gui/board/TaskCardView.h"
#include "gui/board/TaskDetailPanel.h"
#include "gui/board/TaskTranscriptView.h"
#include "gui/board/WorkspaceBoardHost.h"
#include "gui/common/ElidedLabel.h"
#include "gui/shell/TaskComposerForm.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QThread>
#include <QToolButton>

namespace {

// Returns the text of the first QLabel named name under root, or an empty string when root is null
// or no such label exists, so a missing label fails the comparison instead of crashing.
QString text(QWidget *root, const QString &name)
{
    auto *label = root ? root->findChild<QLabel *>(name) : nullptr;
    return label ? label->text() : QString();
}

// Where each patch was parsed: the main thread, or another.
struct ParseThreads
{
    // Counted by recordParseThread for each "parsed a patch" message logged from the application's
    // own thread.
    int onMain = 0;
    // Counted for each such message logged from any other thread.
    int elsewhere = 0;
};
// Points at the counters only while boardViewerParsesOffTheMainThread listens; while it is null,
// recordParseThread passes every message on.
ParseThreads *g_parseThreads = nullptr;
// The handler that qInstallMessageHandler returned when recordParseThread went in; it is put back
// afterwards and gets every message not counted here.
QtMessageHandler g_previousHandler = nullptr;

// Qt calls the message handler on the thread that logs, so QThread::currentThread here is the
// thread that parsed the patch. Matching messages are counted and swallowed.
void recordParseThread(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (g_parseThreads && message.startsWith(QStringLiteral("parsed a patch"))) {
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            ++g_parseThreads->onMain;
        else
            ++g_parseThreads->elsewhere;
        return;
    }
    // Every message that is not a parse notice reaches the earlier handler, so the test's own
    // output and warnings still appear.
    g_previousHandler(type, context, message);
}

// Builds one transcript turn. Odd numbers are worker turns and even numbers are manager turns. The
// timestamp rises one second per number, so turns sort by number. For example, turn(3) is a worker
// turn at reference second 700000003 whose content begins "Turn 3: ". The repeated phrase gives
// each row a long body.
BL_TaskConversationTurn turn(int number)
{
    BL_TaskConversationTurn turn;
    turn.id = QUuid::createUuid();
    turn.timestamp = TimePoint::fromReferenceSeconds(700000000.0 + number);
    turn.role = number % 2 ? BL_TaskConversationRole::worker : BL_TaskConversationRole::manager;
    turn.content = QStringLiteral("Turn %1: ").arg(number) + QStringLiteral("a line of the transcript ").repeated(6);
    return turn;
}

} // namespace

// Each slot builds and opens its own BoardWindow, so no store, board or window state carries from
// one test to the next.
class TestBoardView : public QObject
{
    Q_OBJECT

private slots:
    // Both end statuses land in the completed column: the count of 2 below holds the completed
    // task and the failed one. The clear button empties the column and then hides.
    void columnsCardsAndClear()
    {
        BoardWindow w;
        QVERIFY(w.open());
        QCOMPARE(w.board()
                     .column(BL_TaskStatus::queued)
                     ->findChild<ElidedLabel *>(QStringLiteral("boardColumnTitle"))
                     ->text(),
            QStringLiteral("Intake (Runs automatically)"));
        // New tasks start in the backlog, as the drop tests' expected status for a refused drop
        // shows.
        const QUuid done = w.create(QStringLiteral("Finished one"));
        const QUuid failed = w.create(QStringLiteral("Broken one"));
        // Each end in turn: a task's end capture lands in the background and
        // makes it the newest, so the second move waits for the first's.
        w.app->moveTask(done, BL_TaskStatus::completed, w.workspace.id);
        QVERIFY(w.endCapturesLanded());
        w.app->moveTask(failed, BL_TaskStatus::failed, w.workspace.id);
        QVERIFY(w.endCapturesLanded());
        ShellFixture::settle();
        // The column is fetched after settling, so its count label reflects both moves.
        BoardColumnView *doneColumn = w.board().column(BL_TaskStatus::completed);
        QCOMPARE(text(doneColumn, QStringLiteral("boardColumnCount")), QStringLiteral("2"));
        QVERIFY(w.card(done) && w.card(failed));
        // The failed task moved second, its end capture landed last and it became the newest, so
        // it leads the list.
        QCOMPARE(doneColumn->model().taskIDs().first(), failed); // newest first
        auto *clear = doneColumn->findChild<QPushButton *>(QStringLiteral("boardClearButton"));
        QVERIFY(clear->isVisible());
        // Clearing removes every card of the column. With a count of 0 the button has nothing to
        // clear and is hidden.
        QTest::mouseClick(clear, Qt::LeftButton);
        ShellFixture::settle();
        QCOMPARE(text(doneColumn, QStringLiteral("boardColumnCount")), QStringLiteral("0"));
        QVERIFY(!clear->isVisible());
        QVERIFY(!w.board().card(done));
    }

    // Replacing all 400 tasks at once must neither leave stale cards visible nor build every card
    // in one go. Columns fill in later turns of the event loop.
    void aBoardReplacedWholeFillsItsColumnsOverTheNextTurns()
    {
        BoardWindow w;
        QVERIFY(w.open());
        // No queued task: none is to be handed to an agent.
        const QList<BL_TaskStatus> statuses {
            BL_TaskStatus::backlog, BL_TaskStatus::inProgress, BL_TaskStatus::completed, BL_TaskStatus::failed};
        // Builds count new tasks with fresh ids, cycling through the four statuses, so 400 tasks
        // give 100 per status. updatedAt falls one second per index, so a lower index is newer.
        // Two calls share no id, so the second snapshot replaces every task.
        const auto tasks = [&](int count) {
            QList<BL_Task> list;
            for (int i = 0; i < count; ++i) {
                BL_Task task;
                task.blID = QUuid::createUuid();
                task.projectID = w.workspace.id;
                task.status = statuses[i % 4];
                task.inputData = QStringLiteral(R"({"title":"Task %1"})").arg(i).toUtf8();
                task.updatedAt = TimePoint::fromReferenceSeconds(760000000.0 - i);
                list.append(task);
            }
            return list;
        };
        // From the top of a column down: its cards, row after row, until the
        // first row without one; whether they reach below the view.
        const auto filled = [&](BoardColumnView *column, int below) {
            // bottom stays 0 when the first card of the column is not built yet, and then the
            // check is false. Otherwise it ends at the last card of the unbroken built run.
            int bottom = 0;
            for (const QUuid &id : column->model().taskIDs()) {
                const TaskCardView *card = column->card(id);
                if (!card)
                    break;
                bottom = card->geometry().bottom();
            }
            // With below = 0 this asks whether the built cards reach past the viewport. With below
            // = kEstimatedCardHeight it asks whether they reach about one more card further, past
            // the view.
            return bottom > column->scrollArea()->viewport()->height() + below;
        };
        // The first snapshot is settled so the columns are fully laid out before the wholesale
        // replacement.
        w.store().applySnapshot(tasks(400));
        ShellFixture::settle();

        // Every task is replaced at once, as a sync from a main node can.
        const QList<BL_Task> next = tasks(400);
        // The snapshot is applied without settling, so the checks below see the board before the
        // event loop has turned.
        w.store().applySnapshot(next);
        // The ids that survive the replacement. None of them was in the first snapshot, so every
        // card built earlier belongs to a task that left.
        const UuidSet current = toUuidSet(w.store().taskIDs());
        for (BL_TaskStatus status : KanbanBoardView::visibleStatuses()) {
            BoardColumnView *column = w.board().column(status);
            for (TaskCardView *card : column->findChildren<TaskCardView *>()) {
                // A card of a task that left is hidden at once and goes.
                QVERIFY(!card->isVisible() || current.contains(card->task().blID));
            }
        }
        // The cards in view come first, those beside it after them, in
        // turns of the event loop; a column never builds all its cards.
        for (BL_TaskStatus status : {BL_TaskStatus::backlog, BL_TaskStatus::inProgress, BL_TaskStatus::completed}) {
            // The failed tasks share the completed column, so checking that column covers them
            // too.
            BoardColumnView *column = w.board().column(status);
            // QTRY_VERIFY keeps the event loop running while it polls, so cards built in later
            // turns are counted.
            QTRY_VERIFY(filled(column, 0));
            QTRY_VERIFY(filled(column, BoardColumnView::kEstimatedCardHeight));
            // Fewer built cards than rows shows that building stops near the view instead of
            // covering the whole column.
            QVERIFY(column->builtCardCount() < column->model().rowCount());
        }
    }

    // An outside tool rewrites one task file of many and removes another:
    // the reload after the watcher's cycle updates exactly those two cards.
    void aTaskFileRewrittenOnALargeBoardUpdatesOnlyItsCard()
    {
        // The watcher reloads task files from disk, and an unchanged card must survive as the same
        // widget.
        BoardWindow w;
        QVERIFY(w.open());
        // Task files written here are what the store loads from; mkpath makes sure the folder
        // exists before the first write.
        const QString folder = w.workspace.rootPath + QStringLiteral("/.brimlock/tasks");
        QVERIFY(QDir().mkpath(folder));
        // Undated: a task is dated when its file is read.
        const auto write = [&](const QUuid &id, const QString &status) {
            // The file name is the lower-case id plus .json. The %1 appears twice in the JSON, so
            // the title reads "Task " followed by the same lower-case id.
            TestSupport::writeFile(folder + u'/' + UuidText::lower(id) + QStringLiteral(".json"),
                QStringLiteral(R"({"id": "%1", "status": "%2", "input_data": {"title": "Task %1"}})")
                    .arg(UuidText::lower(id), status)
                    .toUtf8());
        };
        // Odd indices are completed and even indices backlog, which gives 30 tasks per column.
        for (int i = 0; i < 60; ++i)
            write(QUuid::createUuid(), i % 2 ? QStringLiteral("completed") : QStringLiteral("backlog"));
        // Loading goes through the file watcher, so the wait allows up to 30 seconds.
        QVERIFY(TestSupport::waitUntil([&] { return w.store().taskByID().size() >= 60; }, 30000));
        ShellFixture::settle();
        // The cards at the top of both columns are in view.
        const QList<QUuid> backlogBefore = w.board().column(BL_TaskStatus::backlog)->model().taskIDs();
        const QList<QUuid> doneBefore = w.board().column(BL_TaskStatus::completed)->model().taskIDs();
        // All 60 tasks sit in these two columns and in no other.
        QCOMPARE(backlogBefore.size() + doneBefore.size(), 60);
        // The top backlog card and the top two completed cards are in view, so all three have
        // built cards, which the next check confirms.
        const QUuid moved = backlogBefore[0];
        const QUuid kept = doneBefore[0];
        const QUuid removed = doneBefore[1];
        TaskCardView *keptCard = w.card(kept);
        QVERIFY(keptCard && w.card(moved) && w.card(removed));

        // One file is rewritten with a new status and another is deleted, so the same reload has
        // to handle a move and a removal.
        write(moved, QStringLiteral("completed"));
        QVERIFY(QFile::remove(folder + u'/' + UuidText::lower(removed) + QStringLiteral(".json")));
        QVERIFY(TestSupport::waitUntil(
            [&] {
                // The wait ends only when both changes are shown: the moved task has a completed
                // card in the completed column and the removed task has no card anywhere.
                const TaskCardView *card = w.board().column(BL_TaskStatus::completed)->card(moved);
                return card && card->task().status == BL_TaskStatus::completed && !w.board().card(removed);
            },
            30000));
        ShellFixture::settle();
        QVERIFY(!w.store().task(removed));
        QVERIFY(!w.board().column(BL_TaskStatus::backlog)->card(moved));
        // The others keep their order and their cards.
        QList<QUuid> backlogAfter = backlogBefore;
        backlogAfter.removeAll(moved);
        // The backlog keeps its old order minus the moved task; nothing else was reordered.
        QCOMPARE(w.board().column(BL_TaskStatus::backlog)->model().taskIDs(), backlogAfter);
        QList<QUuid> doneAfter = w.board().column(BL_TaskStatus::completed)->model().taskIDs();
        // The column model and the store's own column list stay identical.
        QCOMPARE(w.store().columns().value(BL_TaskStatus::completed), doneAfter);
        // removeAll returns 1, so the moved task appears exactly once. With it taken out, the list
        // must equal the old one minus the removed task.
        QCOMPARE(doneAfter.removeAll(moved), 1);
        QList<QUuid> doneKept = doneBefore;
        doneKept.removeAll(removed);
        QCOMPARE(doneAfter, doneKept);
        // Same pointer: the untouched task's card was kept, not rebuilt.
        QCOMPARE(w.board().card(kept), keptCard);
        QCOMPARE(keptCard->task().status, BL_TaskStatus::completed);
    }

    void droppedQueuedCardIsDelegatedGlowsAndFinishesWithAPill()
    {
        BoardWindow w;
        // The agent scenario is set before opening, so every run of this window uses it. Its sleep
        // keeps the task in progress while the running card is inspected.
        w.fixture.brimlock.setScenario(
            QJsonObject {{"agent", QJsonObject {{"*", QJsonObject {{"text", "working"}, {"sleep", 30}}}}}});
        QVERIFY(w.open());
        const QUuid id = w.create(QStringLiteral("Delegate me"));
        w.app->moveTask(id, BL_TaskStatus::queued, w.workspace.id);
        ShellFixture::settle();
        // Text that is not a task id is refused. The upper-case id is taken and starts delegation.
        QVERIFY(!w.drop(QStringLiteral("not a task"), BL_TaskStatus::inProgress));
        QVERIFY(w.drop(UuidText::upper(id), BL_TaskStatus::inProgress));
        // Delegation is recorded at once, before the status has moved to in progress.
        QVERIFY(w.task(id).workerState != BL_TaskWorkerState::notDelegated);
        QVERIFY(TestSupport::waitUntil([&] { return w.task(id).status == BL_TaskStatus::inProgress; }, 20000));
        TaskCardView *card = w.card(id);
        QVERIFY(card);
        QVERIFY(card->isGlowRunning());

        // Hovering reveals the card's action buttons. The force-delegate button stays hidden
        // because this task is already delegated.
        card->setHovered(true);
        ShellFixture::settle();
        auto *complete = card->findChild<QPushButton *>(QStringLiteral("taskCardWorkerComplete"));
        QVERIFY(complete && complete->isVisible());
        QVERIFY(!card->findChild<QPushButton *>(QStringLiteral("taskCardForceDelegate"))->isVisible());
        // Completing by hand moves the task to completed. The glow stops once the run is no longer
        // going.
        QTest::mouseClick(complete, Qt::LeftButton);
        QVERIFY(TestSupport::waitUntil([&] { return w.task(id).status == BL_TaskStatus::completed; }));
        // With true the patch file is written now. With false only its path comes back, as
        // boardDiffRetriesOnceAfterTheDelay uses.
        w.attachPatch(id, true);
        // The card is looked up again after the move rather than reusing the earlier pointer. The
        // comparison then ties it to the completed column.
        card = w.card(id);
        QVERIFY(card);
        QCOMPARE(w.board().column(BL_TaskStatus::completed)->card(id), card);
        QVERIFY(!card->isGlowRunning());
        // The patch is looked up off the main thread; the pill follows.
        auto *pill = card->findChild<QPushButton *>(QStringLiteral("taskCardDiffPill"));
        QVERIFY(pill);
        QVERIFY(TestSupport::waitUntil([&] { return pill->isVisible(); }));
        // The pill's accessible name gives the added and removed line counts of the attached
        // patch: one added, one removed.
        QCOMPARE(pill->accessibleName(), QStringLiteral("+1 -1"));
        QTest::mouseClick(pill, Qt::LeftButton);
        // A sheet named boardGitDiffViewer means the patch was found and shown.
        // boardGitDiffMessage is the name used when only a message can be shown.
        QVERIFY(TestSupport::waitUntil([&] {
            return w.board().boardDiffSheet() && w.board().boardDiffSheet()->objectName() == u"boardGitDiffViewer";
        }));
    }

    // Deleting a running task first asks for cancellation. The card shows the killed mark and
    // disables its delete button so it cannot be asked twice.
    void deletingARunningCardMarksItKilled()
    {
        BoardWindow w;
        QVERIFY(w.open());
        const QUuid id = w.create(QStringLiteral("Runs forever"));
        w.app->moveTask(id, BL_TaskStatus::inProgress, w.workspace.id);
        ShellFixture::settle();
        TaskCardView *card = w.card(id);
        QVERIFY(card);
        auto *remove = card->findChild<QToolButton *>(QStringLiteral("taskCardDelete"));
        QTest::mouseClick(remove, Qt::LeftButton);
        // The request is recorded on the board at once, before the run has actually stopped.
        QVERIFY(w.board().cancellationRequestedTaskIDs().contains(id));
        QVERIFY(card->findChild<QLabel *>(QStringLiteral("taskCardKilled"))->isVisible());
        QVERIFY(!remove->isEnabled());
        // The cancellation ends the run; the mark goes with it.
        QVERIFY(TestSupport::waitUntil([&] { return w.task(id).status != BL_TaskStatus::inProgress; }, 20000));
        ShellFixture::settle();
        // Once the task has left in progress, the board drops the id, and the killed mark with it.
        QVERIFY(!w.board().cancellationRequestedTaskIDs().contains(id));
    }

    // Five updates in one turn must reach the card as a single decode, on the same card widget,
    // showing only the last title.
    void aTaskChangedManyTimesInOneTurnUpdatesItsCardOnce()
    {
        BoardWindow w;
        QVERIFY(w.open());
        const QUuid id = w.create(QStringLiteral("Chatty"));
        TaskCardView *card = w.card(id);
        QVERIFY(card);
        ShellFixture::settle();
        // The number of task decodes before the flood. It must grow by exactly one for the five
        // updates.
        const quint64 decodes = w.board().presentations().decodeCount();
        // "Line N" titles are about as long as "Chatty", so the height should not change.
        const int height = card->height();
        // As a flood of output lines does: record after record in one turn.
        for (int i = 1; i <= 5; ++i)
            w.store().updateTask(id, [&](BL_Task &task) {
                task.inputData = QStringLiteral(R"({"title":"Line %1"})").arg(i).toUtf8();
                task.updatedAt = TimePoint::now();
            });
        ShellFixture::settle();
        QCOMPARE(w.board().card(id), card);
        QCOMPARE(text(card, QStringLiteral("taskCardTitle")), QStringLiteral("Line 5"));
        // One decode for five records means the updates were merged into one card refresh.
        QCOMPARE(w.board().presentations().decodeCount(), decodes + 1);
        QCOMPARE(card->height(), height);

        // A change of height still lays the column out again.
        w.store().updateTask(id, [&](BL_Task &task) {
            task.inputData = QStringLiteral(R"({"title":"%1"})").arg(QStringLiteral("word ").repeated(40)).toUtf8();
            task.updatedAt = TimePoint::now();
        });
        ShellFixture::settle();
        QTRY_VERIFY(card->height() > height);
    }

    void composerOpensWithCtrlSlashAndSubmitsOnReturn()
    {
        BoardWindow w;
        QVERIFY(w.open());
        w.window->activateWindow();
        // Ctrl+/ on the active window opens the composer with queued as its initial status.
        QTest::keyClick(w.window, Qt::Key_Slash, Qt::ControlModifier);
        ShellFixture::settle();
        QVERIFY(w.fixture.state().taskComposerContext());
        QCOMPARE(w.fixture.state().taskComposerContext()->initialStatus, BL_TaskStatus::queued);
        QWidget *sheet = w.fixture.dialog(QStringLiteral("taskComposerSheet"));
        QVERIFY(sheet);
        auto *title = sheet->findChild<QLineEdit *>(QStringLiteral("taskComposerTitle"));
        auto *description = sheet->findChild<QPlainTextEdit *>(QStringLiteral("taskComposerDescription"));

        // A blank title: Return does nothing and inserts nothing.
        QTest::keyClicks(title, QStringLiteral("   "));
        QTest::keyClick(title, Qt::Key_Return);
        QVERIFY(w.fixture.state().taskComposerContext());
        description->setFocus();
        // With a blank title, Return in the description neither submits nor inserts a line break,
        // so the text stays empty.
        QTest::keyClick(description, Qt::Key_Return);
        QCOMPARE(description->toPlainText(), QString());

        // Alt+Return breaks the line in an editor; Return submits from it.
        title->setText(QStringLiteral("  Ship it  "));
        QTest::keyClicks(description, QStringLiteral("one"));
        // Alt+Return is the only key here that puts a line break into the description.
        QTest::keyClick(description, Qt::Key_Return, Qt::AltModifier);
        QTest::keyClicks(description, QStringLiteral("two"));
        QCOMPARE(description->toPlainText(), QStringLiteral("one\ntwo"));
        w.fixture.click(sheet, QStringLiteral("taskComposerPriorityLow"));
        QVERIFY(text(sheet, QStringLiteral("taskComposerPriorityChip")).contains(QStringLiteral("Low")));
        // Return with Shift still submits, unlike Return with Alt. The sheet closes and the
        // composer context is cleared.
        QTest::keyClick(description, Qt::Key_Return, Qt::ShiftModifier);
        ShellFixture::settle();
        QVERIFY(!w.fixture.state().taskComposerContext());
        QVERIFY(!w.fixture.dialog(QStringLiteral("taskComposerSheet")));
        std::optional<BL_Task> created;
        // The search goes by a substring of the raw input data; the last matching task wins.
        for (const BL_Task &task : w.store().taskByID())
            if (task.inputData.contains("Ship it"))
                created = task;
        QVERIFY(created);
        // Created queued (the scheduler may already have picked it up).
        bool createdQueued = false;
        // A missing or undecodable history becomes an empty list, which leaves createdQueued false
        // and fails the check.
        for (const BL_TaskHistoryEvent &event : created->decodedHistory().value_or(QList<BL_TaskHistoryEvent> {}))
            createdQueued |= event.detail == QStringLiteral("Task created in queued via composer.");
        QVERIFY(createdQueued);
        const QJsonObject metadata = QJsonDocument::fromJson(created->metadata).object();
        // The sheet set no tag, yet the metadata carries "research".
        QCOMPARE(metadata.value(QStringLiteral("tag")).toString(), QStringLiteral("research"));
        QCOMPARE(QJsonDocument::fromJson(created->inputData).object().value(QStringLiteral("description")).toString(),
            QStringLiteral("one\ntwo"));

        // Keypad Enter submits as Return does; Escape only cancels.
        w.board().requestCreate(BL_TaskStatus::backlog);
        sheet = w.fixture.dialog(QStringLiteral("taskComposerSheet"));
        QVERIFY(sheet);
        title = sheet->findChild<QLineEdit *>(QStringLiteral("taskComposerTitle"));
        QCOMPARE(title->text(), QString());
        // Escape closes the composer and clears its context without creating a task.
        QTest::keyClick(title, Qt::Key_Escape);
        ShellFixture::settle();
        QVERIFY(!w.fixture.state().taskComposerContext());
        w.board().requestCreate(BL_TaskStatus::backlog);
        sheet = w.fixture.dialog(QStringLiteral("taskComposerSheet"));
        title = sheet->findChild<QLineEdit *>(QStringLiteral("taskComposerTitle"));
        QTest::keyClicks(title, QStringLiteral("By keypad"));
        // Keypad Enter carries KeypadModifier and must submit just as Return does.
        QTest::keyClick(title, Qt::Key_Enter, Qt::KeypadModifier);
        ShellFixture::settle();
        QVERIFY(!w.fixture.state().taskComposerContext());
    }

    void detailShowsTailHistoryDownloadsAndLinks()
    {
        BoardWindow w;
        QVERIFY(w.open());
        const QUuid id = w.create(QStringLiteral("Detailed"));
        w.app->moveTask(id, BL_TaskStatus::completed, w.workspace.id);
        BL_TaskConversationTurn turn;
        turn.id = QUuid::createUuid();
        turn.timestamp = TimePoint::now();
        turn.role = BL_TaskConversationRole::worker;
        // The turn holds a web address and markup, which the bubble checks at the end of this test
        // use.
        turn.content = QStringLiteral("Docs at https://example.com/docs <b>bold</b>");
        w.store().updateTask(id, [&](BL_Task &task) { task.appendConversationTurn(turn); });
        // Stdout is written through the log writer. Waiting for the flush future makes sure the
        // lines are on disk before the detail reads the tail.
        w.app->taskLogWriter().appendTaskStdoutChunk(w.workspace.id, id, QStringLiteral("building\nall done\n"));
        QVERIFY(TestSupport::waitForFuture(w.app->taskLogWriter().flush()));
        ShellFixture::settle();

        TaskCardView *card = w.card(id);
        QVERIFY(card);
        // The click goes to a point near the card's lower left rather than its centre.
        QTest::mouseClick(card, Qt::LeftButton, Qt::NoModifier, QPoint(40, card->height() - 12));
        ShellFixture::settle();
        QVERIFY(w.fixture.state().isTaskDetailVisible());
        TaskDetailPanel *detail = w.board().detailPanel();
        QVERIFY(detail->isVisible());
        // The log tail is read in the background. Until it arrives, the conversation rows lack it.
        QVERIFY(TestSupport::waitUntil([&] { return !detail->isTailPending(); }));
        ShellFixture::settle();
        // The tail is joined onto the last turn's content under a "[stdout log tail]" heading,
        // without the final line break, rather than added as a row of its own.
        QCOMPARE(detail->conversationRows().size(), 1);
        QVERIFY(detail->conversationRows().first().content.endsWith(
            QStringLiteral("[stdout log tail]\nbuilding\nall done")));
        QCOMPARE(text(detail, QStringLiteral("taskDetailStatus")), QStringLiteral("Status: completed"));

        // The move's history, newest first.
        detail->setHistoryExpanded(true);
        QVERIFY(!detail->sortedHistory().isEmpty());
        QVERIFY(TestSupport::waitUntil([&] {
            for (QLabel *line : detail->findChildren<QLabel *>(QStringLiteral("taskDetailHistoryLine")))
                if (line->text().contains(QStringLiteral("taskMoved")))
                    return true;
            return false;
        }));

        // Download twice: the second replaces the first.
        QVERIFY(detail->stdoutLogExists());
        // Downloading copies the log to the user's download folder as the lower-case id plus
        // .stdout.log, and reports where.
        detail->downloadStdoutLog();
        QVERIFY(TestSupport::waitUntil([&] { return !detail->isDownloading(); }));
        const QString target = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) + u'/'
            + UuidText::lower(id) + QStringLiteral(".stdout.log");
        QCOMPARE(detail->stdoutDownloadMessage().value_or(QString()), QStringLiteral("Saved to ") + target);
        w.app->taskLogWriter().appendTaskStdoutChunk(w.workspace.id, id, QStringLiteral("more\n"));
        QVERIFY(TestSupport::waitForFuture(w.app->taskLogWriter().flush()));
        // The second download runs after more output was flushed. The copy holds all three lines,
        // so the old file was replaced, not appended to.
        detail->downloadStdoutLog();
        QVERIFY(TestSupport::waitUntil([&] { return !detail->isDownloading(); }));
        QFile copy(target);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), QByteArray("building\nall done\nmore\n"));
        // Each successful download reveals its file once, so there are two entries, both for the
        // same path.
        QCOMPARE(w.revealed, (QStringList {target, target}));
        copy.close();
        QVERIFY(QFile::remove(target));
        // A folder now sits at the target path, so the copy cannot be written and the message
        // reports the failure.
        QVERIFY(QDir().mkpath(target)); // a folder in the way
        detail->downloadStdoutLog();
        QVERIFY(TestSupport::waitUntil([&] { return !detail->isDownloading(); }));
        QVERIFY(detail->stdoutDownloadMessage().value_or(QString()).startsWith(QStringLiteral("Download failed: ")));
        // Revealing still works after a failed download and adds a third entry.
        detail->revealStdoutLog();
        QCOMPARE(w.revealed.size(), 3);

        // A status change alone updates the state row without a refresh.
        // The task's own background work (its end capture, its run's
        // history) lands first, later on a loaded machine.
        QVERIFY(w.endCapturesLanded());
        // Waits until the refresh count has stayed unchanged through three waits of 150 ms in a
        // row. Any change starts the count again, so background refreshes cannot land during the
        // check.
        int refreshes = detail->refreshCount();
        for (int settled = 0; settled < 3; refreshes = detail->refreshCount()) {
            QTest::qWait(150);
            settled = detail->refreshCount() == refreshes ? settled + 1 : 0;
        }
        // Only the status changes. The unchanged refresh count shows the status row was updated
        // without rebuilding the detail.
        w.store().updateTask(id, [](BL_Task &task) { task.status = BL_TaskStatus::failed; });
        ShellFixture::settle();
        QCOMPARE(text(detail, QStringLiteral("taskDetailStatus")), QStringLiteral("Status: failed"));
        QCOMPARE(detail->refreshCount(), refreshes);

        // The link: escaped markup around it, the preview gets its address
        // and the detail closes. The bubble under the mouse is the one that
        // takes clicks.
        TaskTranscriptView *transcript = detail->transcript();
        // Moving the mouse over the first row makes the transcript put that row's bubble on its
        // viewport, and the bubble takes the clicks.
        QTest::mouseMove(transcript->viewport(), transcript->rowRect(0).center());
        QLabel *bubble = nullptr;
        QVERIFY(TestSupport::waitUntil([&] {
            bubble = transcript->viewport()->findChild<QLabel *>(QStringLiteral("taskDetailBubbleText"));
            return bubble && bubble->isVisible();
        }));
        // The markup in the turn is escaped, while the address became a link.
        QVERIFY(bubble->text().contains(QStringLiteral("&lt;b&gt;bold&lt;/b&gt;")));
        QVERIFY(bubble->text().contains(QStringLiteral("href=\"https://example.com/docs\"")));
        // Emitting the signal stands in for a click on the link. The workspace's browser gets the
        // address, its sidebar is enabled, and the detail closes with the selection cleared.
        emit bubble->linkActivated(QStringLiteral("https://example.com/docs"));
        ShellFixture::settle();
        QCOMPARE(w.app->browserURL(w.workspace.id), QStringLiteral("https://example.com/docs"));
        QVERIFY(w.app->browserSidebarEnabledProjectIDs().contains(w.workspace.id));
        QVERIFY(!w.board().selection());
        QVERIFY(!w.fixture.state().isTaskDetailVisible());
    }

    void deletedTaskShowsNotFound()
    {
        BoardWindow w;
        QVERIFY(w.open());
        const QUuid id = w.create(QStringLiteral("Short lived"));
        // The detail is open on the task when it is deleted, so the panel has to switch to its
        // not-found view.
        w.board().openDetailsFromCard(id);
        ShellFixture::settle();
        w.app->deleteTask(id, w.workspace.id);
        ShellFixture::settle();
        QVERIFY(w.board().detailPanel()->findChild<QWidget *>(QStringLiteral("taskDetailNotFound"))->isVisible());
        // Escape on the main window closes the detail and clears the selection.
        QTest::keyClick(w.window, Qt::Key_Escape);
        ShellFixture::settle();
        QVERIFY(!w.board().selection());
    }

    // The viewer opened from a card's pill closes by every road, again on a
    // second opening, and leaves the window usable.
    void boardViewerCloses_data()
    {
        // Each row names one way of closing the viewer: Escape, its close button, or the window
        // system's close request.
        QTest::addColumn<QString>("how");
        QTest::newRow("Escape") << "escape";
        QTest::newRow("close button") << "button";
        QTest::newRow("window close") << "window";
    }
    void boardViewerCloses()
    {
        QFETCH(QString, how);
        BoardWindow w;
        QVERIFY(w.open());
        const QUuid id = w.create(QStringLiteral("Patched"));
        w.app->moveTask(id, BL_TaskStatus::completed, w.workspace.id);
        w.attachPatch(id, true);
        TaskCardView *card = w.card(id);
        QVERIFY(card);
        auto *pill = card->findChild<QPushButton *>(QStringLiteral("taskCardDiffPill"));
        QVERIFY(pill && pill->isVisible());
        // Opening twice checks that a closed viewer leaves nothing behind that would break the
        // next opening.
        for (int opening = 0; opening < 2; ++opening) {
            QTest::mouseClick(pill, Qt::LeftButton);
            // A QPointer turns null when the viewer is destroyed, which the wait below relies on.
            QPointer<GitDiffView> viewer;
            QVERIFY(TestSupport::waitUntil([&] {
                viewer = qobject_cast<GitDiffView *>(w.board().boardDiffSheet());
                return viewer && viewer->isVisible();
            }));
            // The viewer is the application's active modal widget while open.
            QCOMPARE(QApplication::activeModalWidget(), viewer.data());
            if (how == u"escape") {
                QTest::keyClick(viewer, Qt::Key_Escape);
            } else if (how == u"button") {
                QTest::mouseClick(viewer->findChild<QToolButton *>(QStringLiteral("closeButton")), Qt::LeftButton);
            } else {
                QVERIFY(viewer->windowHandle());
                // Closing through the window handle takes the same road as a close requested by
                // the window manager.
                viewer->windowHandle()->close(); // as the window manager asks
            }
            ShellFixture::settle();
            // The board forgets the sheet at once. The widget itself may go only in a later turn,
            // hence the wait on the QPointer.
            QVERIFY(!w.board().boardDiffSheet());
            QVERIFY(TestSupport::waitUntil([&] { return viewer.isNull(); }));
            // No modal widget is left that could block the main window.
            QCOMPARE(QApplication::activeModalWidget(), nullptr);
        }
        // Nothing blocks the window: a click on the card opens its detail.
        QTest::mouseClick(card, Qt::LeftButton, Qt::NoModifier, QPoint(40, card->height() - 12));
        ShellFixture::settle();
        QVERIFY(w.fixture.state().isTaskDetailVisible());
    }

    // The board's viewer gets its patch parsed in the background, as the
    // detail's does.
    void boardViewerParsesOffTheMainThread()
    {
        BoardWindow w;
        QVERIFY(w.open());
        const QUuid id = w.create(QStringLiteral("Parsed elsewhere"));
        w.app->moveTask(id, BL_TaskStatus::completed, w.workspace.id);
        w.attachPatch(id, true);
        // The counters live on the stack. The global pointer is cleared after the old handler is
        // back, so the handler never touches them once they are gone.
        ParseThreads threads;
        g_parseThreads = &threads;
        g_previousHandler = qInstallMessageHandler(recordParseThread);
        // Turns on debug output for the board category, so the parse notice is logged at all.
        QLoggingCategory::setFilterRules(QStringLiteral("tessaron.board.debug=true"));
        w.board().openBoardGitDiff(id);
        const bool opened = TestSupport::waitUntil([&] {
            auto *viewer = qobject_cast<GitDiffView *>(w.board().boardDiffSheet());
            return viewer && viewer->isVisible();
        });
        // The filter rules and handler are restored before any check. A failing QVERIFY returns at
        // once and would otherwise leave the handler installed.
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(g_previousHandler);
        g_parseThreads = nullptr;
        QVERIFY(opened);
        // The attached patch touches one file, so the parsed diff holds exactly one.
        QCOMPARE(qobject_cast<GitDiffView *>(w.board().boardDiffSheet())->parsedDiff().files.size(), 1);
        // Not one parse ran on the main thread, and at least one ran on another.
        QCOMPARE(threads.onMain, 0);
        QVERIFY(threads.elsewhere >= 1);
    }

    // A real drop follows the drop rule exactly: the dragged text is the
    // task id or nothing.
    void realDropFollowsTheDropRule_data()
    {
        // The payload is before + id + after. upper picks the id's letter case and moved is the
        // expected result.
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<bool>("upper");
        QTest::addColumn<bool>("moved");
        // Either letter case of the bare id is taken. Spaces, a second line or even a lone
        // trailing line break make the text no id and the drop is refused.
        QTest::newRow("upper-case id") << ""
                                       << "" << true << true;
        QTest::newRow("lower-case id") << ""
                                       << "" << false << true;
        QTest::newRow("padded with spaces") << "  "
                                            << "  " << true << false;
        QTest::newRow("a second line") << ""
                                       << "\nsecond line" << true << false;
        QTest::newRow("a trailing line break") << ""
                                               << "\n"
                                               << true << false;
    }
    void realDropFollowsTheDropRule()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(bool, upper);
        QFETCH(bool, moved);
        BoardWindow w;
        QVERIFY(w.open());
        const QUuid id = w.create(QStringLiteral("Dragged"));
        // For example, the "padded with spaces" row gives two spaces, the upper-case id, then two
        // more spaces.
        const QString payload = before + (upper ? UuidText::upper(id) : UuidText::lower(id)) + after;
        QCOMPARE(w.drop(payload, BL_TaskStatus::completed), moved);
        // Over the column the source already learns that a refused text
        // would not be taken.
        QCOMPARE(w.hoverAccepted, moved);
        // A refused drop leaves the task in the backlog, where it was created.
        QCOMPARE(w.task(id).status, moved ? BL_TaskStatus::completed : BL_TaskStatus::backlog);
    }

    // A drop the board refuses after all (its task went while the card was
    // dragged) tells the source nothing happened, not that its data moved: a
    // source honouring a move would delete its data.
    void refusedDropIsNoMove()
    {
        BoardWindow w;
        QVERIFY(w.open());
        const QUuid id = w.create(QStringLiteral("Goes while dragged"));
        // The callback runs between the hover and the drop. The task still existed during the
        // hover, so the hover was accepted, but it is gone when the drop arrives.
        const bool handled = w.drop(UuidText::upper(id), BL_TaskStatus::completed, [&] {
            w.app->deleteTask(id, w.workspace.id);
            ShellFixture::settle();
        });
        QVERIFY(w.hoverAccepted);
        QVERIFY(!handled);
        // The drop reports IgnoreAction, not a move, so the source keeps its data.
        QCOMPARE(w.lastDropAction, Qt::IgnoreAction);
    }

    // A history event or a new turn keeps the reader's place in the
    // transcript; the end is followed only by a reader who is at the end.
    void transcriptKeepsTheReadersPlace()
    {
        BoardWindow w;
        QVERIFY(w.open());
        const QUuid id = w.create(QStringLiteral("Chatty"));
        w.app->moveTask(id, BL_TaskStatus::completed, w.workspace.id);
        // The end capture lands before the turns are added, so its refresh cannot move the scroll
        // position during the checks.
        QVERIFY(w.endCapturesLanded());
        w.store().updateTask(id, [](BL_Task &task) {
            // Forty turns fill the transcript well past its viewport, so the scroll bar has room
            // to move.
            for (int number = 0; number < 40; ++number)
                task.appendConversationTurn(turn(number));
        });
        ShellFixture::settle();
        w.board().openDetailsFromCard(id);
        TaskDetailPanel *detail = w.board().detailPanel();
        QVERIFY(TestSupport::waitUntil([&] { return detail->isVisible() && !detail->isTailPending(); }));
        auto *transcript = detail->findChild<QAbstractScrollArea *>(QStringLiteral("taskDetailConversation"));
        QVERIFY(transcript);
        QScrollBar *bar = transcript->verticalScrollBar();
        // Opened at its end.
        QVERIFY(TestSupport::waitUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));
        QTest::qWait(300);

        // Waits for any tail reload, settles the event loop, then waits out scrolling animation
        // before the scroll bar is read.
        auto settleDetail = [&] {
            QVERIFY(TestSupport::waitUntil([&] { return !detail->isTailPending(); }));
            ShellFixture::settle();
            QTest::qWait(300); // past any scrolling animation
        };
        // Half the maximum stands for a reader in the middle, away from both ends.
        const int middle = bar->maximum() / 2;
        bar->setValue(middle);
        const int refreshes = detail->refreshCount();
        // Adding a history event causes a refresh, as the refresh count shows, yet the scroll
        // value stays where the reader left it.
        w.store().updateTask(id, [](BL_Task &task) {
            QList<BL_TaskHistoryEvent> history = task.decodedHistory().value_or(QList<BL_TaskHistoryEvent> {});
            BL_TaskHistoryEvent event;
            event.id = QUuid::createUuid();
            event.type = BL_EventType::taskModified;
            event.timestamp = TimePoint::now();
            event.detail = QStringLiteral("touched");
            history.append(event);
            task.taskHistoryData = encodeHistory(history);
        });
        settleDetail();
        QVERIFY(detail->refreshCount() > refreshes);
        QCOMPARE(bar->value(), middle);

        // A new turn while reading the middle: the place is kept.
        w.store().updateTask(id, [](BL_Task &task) { task.appendConversationTurn(turn(40)); });
        settleDetail();
        QCOMPARE(detail->conversationRows().size(), 41);
        QCOMPARE(bar->value(), middle);

        // At the end, a new turn is followed.
        bar->setValue(bar->maximum());
        const int oldMaximum = bar->maximum();
        w.store().updateTask(id, [](BL_Task &task) { task.appendConversationTurn(turn(41)); });
        settleDetail();
        QVERIFY(bar->maximum() > oldMaximum);
        QCOMPARE(bar->value(), bar->maximum());
    }

    // Of a long transcript only the rows in view are measured; a new turn
    // measures the new row alone, the rows that stay keep their heights.
    void transcriptMeasuresWhatIsInView()
    {
        BoardWindow w;
        QVERIFY(w.open());
        const QUuid id = w.create(QStringLiteral("Long transcript"));
        w.app->moveTask(id, BL_TaskStatus::completed, w.workspace.id);
        w.store().updateTask(id, [](BL_Task &task) {
            // The transcript is filled to its limit, so a further turn must push the oldest one
            // out.
            for (int number = 0; number < BL_Task::kConversationLimit; ++number)
                task.appendConversationTurn(turn(number));
        });
        ShellFixture::settle();
        w.board().openDetailsFromCard(id);
        TaskDetailPanel *detail = w.board().detailPanel();
        QVERIFY(TestSupport::waitUntil([&] { return detail->isVisible() && !detail->isTailPending(); }));
        TaskTranscriptView *transcript = detail->transcript();
        QScrollBar *bar = transcript->verticalScrollBar();
        QVERIFY(TestSupport::waitUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));
        // Jumping to the top and back to the end gets the rows at both ends measured.
        bar->setValue(0);
        bar->setValue(bar->maximum());
        // While the transcript is catching up it may still measure rows, so the count is read only
        // after it is done.
        QVERIFY(TestSupport::waitUntil([&] { return !transcript->isCatchingUp(); }));
        const int measured = transcript->measuredRowCount();
        QVERIFY(measured > 0);
        // Fewer than a quarter of the rows are measured: only those that came into view.
        QVERIFY(measured < BL_Task::kConversationLimit / 4);

        // turn(300) is appended at the limit. The oldest turn leaves and the row count stays at
        // the limit.
        w.store().updateTask(id, [](BL_Task &task) { task.appendConversationTurn(turn(300)); });
        QVERIFY(TestSupport::waitUntil([&] {
            return !detail->isTailPending() && detail->conversationRows().last().content.startsWith(u"Turn 300: ");
        }));
        QCOMPARE(transcript->rowCount(), BL_Task::kConversationLimit);
        QVERIFY(TestSupport::waitUntil([&] { return !transcript->isCatchingUp(); }));
        // The oldest row went; the ones at the top and at the end that were
        // measured before still are.
        QVERIFY(transcript->measuredRowCount() >= measured - 1);
        QVERIFY(transcript->measuredRowCount() <= measured + 2);
    }

    void boardDiffRetriesOnceAfterTheDelay()
    {
        BoardWindow w;
        QVERIFY(w.open());
        const QUuid late = w.create(QStringLiteral("Late patch"));
        w.app->moveTask(late, BL_TaskStatus::completed, w.workspace.id);
        // Only the path is returned; the file does not exist yet.
        const QString path = w.attachPatch(late, false);
        // The first look finds nothing (at once: no sheet); the patch then
        // lands well before the one retry, however slow the machine.
        w.board().openBoardGitDiff(late);
        QVERIFY(!w.board().boardDiffSheet());
        // The patch is written before the delayed retry, which then finds it and shows the viewer.
        TestSupport::writeFile(path, "diff --git a/a b/a\n--- a/a\n+++ b/a\n@@ -1 +1 @@\n-x\n+y\n");
        QVERIFY(TestSupport::waitUntil([&] {
            return w.board().boardDiffSheet() && w.board().boardDiffSheet()->objectName() == u"boardGitDiffViewer";
        }));
        // The viewer is closed before the next lookup, so the next sheet can only come from that
        // lookup.
        w.board().boardDiffSheet()->close();
        ShellFixture::settle();

        const QUuid never = w.create(QStringLiteral("No patch"));
        // This task never gets a patch, so the retry also fails and the board shows its message
        // sheet with the error text.
        w.board().openBoardGitDiff(never);
        QVERIFY(TestSupport::waitUntil([&] {
            return w.board().boardDiffSheet() && w.board().boardDiffSheet()->objectName() == u"boardGitDiffMessage";
        }));
        QCOMPARE(w.board().boardGitDiffErrorMessage().value_or(QString()),
            QStringLiteral("No git diff patch file found for this task."));
    }
};

// QTEST_MAIN creates the application and runs every slot. The .moc include is needed because the
// Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(TestBoardView)
#include "tst_boardview.moc"
