// The board laid out in the real window at the size a 1440 × 900 screen
// gives it: the columns beside the sidebar, the cards' texts and the task
// detail of a running task.

#include "../shell/ShellFixture.h"
#include "core/common/UuidText.h"
#include "gui/board/BoardColumnView.h"
#include "gui/board/KanbanBoardView.h"
#include "gui/board/TaskCardView.h"
#include "gui/board/TaskDetailPanel.h"
#include "gui/board/WorkspaceBoardHost.h"
#include "gui/common/ElidedLabel.h"
#include "gui/shell/SidebarColumn.h"
#include "gui/shell/WindowSetup.h"

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

namespace {

// Long enough to be shortened on a card. create matches tasks by its first 20 characters only.
const QString kLongTitle = QStringLiteral(
    "Rewrite the import of the nightly warehouse exports so that every partner feed is read once, checked against "
    "its schema and merged into the ledger without blocking the dashboards that read it at the same time");

// Where a widget lies in another's coordinates.
QRect rectIn(const QWidget *widget, const QWidget *ancestor)
{
    // mapTo needs ancestor in the widget's parent chain. The size is the widget's own, so a widget
    // clipped by the ancestor still reports its full extent.
    return QRect(widget->mapTo(ancestor, QPoint(0, 0)), widget->size());
}

} // namespace

// Opens the main window at the size computed for a given screen, selects the first project and
// waits for its board. It also builds task records with long texts without running them.
class BoardLayoutWindow
{
public:
    ShellFixture fixture;
    AppState *app = nullptr;
    BL_Workspace workspace;
    WorkspaceBoardHost *host = nullptr;

    bool open(QSize screen = QSize(1440, 900))
    {
        MainWindow &window = fixture.open();
        // The window takes the frame computed for a screen of this size before the project is
        // selected, so the board is first laid out at that width.
        window.resize(WindowSetup::initialFrameInPixels(QRectF(QPointF(0, 0), QSizeF(screen))).size());
        app = fixture.appState.get();
        workspace = app->projects().first();
        fixture.state().setSidebarSelection(SidebarSelection::project(workspace.id));
        ShellFixture::settle();
        host = window.findChild<WorkspaceBoardHost *>(QStringLiteral("taskBoard"));
        // False if the host is missing or its board never becomes visible. The extra settle lets
        // layout finish either way.
        const bool shown = host && TestSupport::waitUntil([&] { return host->board() && host->board()->isVisible(); });
        ShellFixture::settle();
        return shown;
    }

    KanbanBoardView &board() const { return *host->board(); }
    TaskBoardStore &store() const { return *app->taskStore(workspace.id); }

    // Creates a backlog task, then writes status and long worker, delegation, session and
    // submitter values straight into the store. This gives the card and detail long texts without
    // starting a worker.
    QUuid create(const QString &title, BL_TaskStatus status)
    {
        TaskCreationRequest request;
        request.projectID = workspace.id;
        request.title = title;
        request.initialStatus = BL_TaskStatus::backlog;
        app->createTask(request);
        QUuid id;
        for (const BL_Task &task : store().taskByID())
            if (task.inputData.contains(title.left(20).toUtf8()))
                id = task.blID;
        // The record as a running or finished task has it, without a run.
        store().updateTask(id, [&](BL_Task &task) {
            task.status = status;
            task.workerState = BL_TaskWorkerState::taskActivelyUnderwayByWorker;
            task.delegationState = BL_TaskDelegationState::activelyWorking;
            // "session-" plus 80 sevens makes an 88-character key.
            task.workerSessionKey = QStringLiteral("session-") + QString(80, u'7');
            // Replaces all metadata with just a submitter name longer than a card.
            task.metadata = R"({"submitter_username":"a-submitter-whose-name-goes-on-and-on-beyond-the-card"})";
            task.updatedAt = TimePoint::now();
        });
        ShellFixture::settle();
        return id;
    }

    // Waits up to five seconds. Returns the card even if it never became visible, or null if it
    // was never built.
    TaskCardView *card(const QUuid &id) const
    {
        TaskCardView *found = nullptr;
        TestSupport::waitUntil([&] { return (found = board().card(id)) != nullptr && found->isVisible(); }, 5000);
        return found;
    }
};

class TestBoardLayout : public QObject
{
    Q_OBJECT

private slots:
    void fourColumnsFitBesideTheSidebar()
    {
        BoardLayoutWindow w;
        QVERIFY(w.open());
        QVERIFY(w.fixture.window->findChild<SidebarColumn *>()->isVisible());
        auto *scroll = w.board().findChild<QScrollArea *>(QStringLiteral("boardColumns"));
        QVERIFY(scroll);
        // A maximum of 0 means the columns fit with no horizontal scrolling.
        QCOMPARE(scroll->horizontalScrollBar()->maximum(), 0);
        for (BL_TaskStatus status : KanbanBoardView::visibleStatuses()) {
            BoardColumnView *column = w.board().column(status);
            const QRect shown = rectIn(column, scroll->viewport());
            QVERIFY2(scroll->viewport()->rect().contains(shown),
                qPrintable(QStringLiteral("%1 at %2..%3 of %4")
                               .arg(column->objectName())
                               .arg(shown.left())
                               .arg(shown.right())
                               .arg(scroll->viewport()->width())));
            QVERIFY(column->width() >= BoardColumnView::kMinimumWidth);
            QVERIFY(column->width() <= BoardColumnView::kWidth);
        }
        // "Done" shows its count in full.
        auto *count
            = w.board().column(BL_TaskStatus::completed)->findChild<QLabel *>(QStringLiteral("boardColumnCount"));
        // The count label must lie wholly in view, not clipped at the viewport's edge.
        QVERIFY(scroll->viewport()->rect().contains(rectIn(count, scroll->viewport())));

        // A title wider than its column ends with an ellipsis and shows in
        // full as the tooltip.
        auto *title
            = w.board().column(BL_TaskStatus::inProgress)->findChild<ElidedLabel *>(QStringLiteral("boardColumnTitle"));
        QVERIFY(title);
        // Unshortened at full width, so the ellipsis below comes from the resize alone.
        QVERIFY(title->shownText() == title->text());
        // Shrinks the label to half its text's advance. For example, a 120 px title gets a 60 px
        // label.
        title->resize(title->fontMetrics().horizontalAdvance(title->text()) / 2, title->height());
        QVERIFY(title->shownText().endsWith(u'\u2026'));
        QVERIFY(title->fontMetrics().horizontalAdvance(title->shownText()) <= title->width());
        QCOMPARE(title->toolTip(), title->text());

        // Too narrow for four columns at their minimum: the board scrolls.
        w.fixture.window->resize(700, 700);
        // The columns shrink no further than kMinimumWidth, and the scroll range takes up the
        // rest.
        ShellFixture::settle();
        QVERIFY(scroll->horizontalScrollBar()->maximum() > 0);
        QCOMPARE(w.board().column(BL_TaskStatus::backlog)->width(), BoardColumnView::kMinimumWidth);
    }

    void cardTextsAreShortenedWithAnEllipsis()
    {
        BoardLayoutWindow w;
        QVERIFY(w.open());
        const QUuid id = w.create(kLongTitle, BL_TaskStatus::inProgress);
        TaskCardView *card = w.card(id);
        QVERIFY(card);
        card->setHovered(true);
        ShellFixture::settle();

        auto *title = card->findChild<QLabel *>(QStringLiteral("taskCardTitle"));
        // At most one newline allows two lines, and each line must fit the label's contents.
        QVERIFY(title->text().endsWith(u'\u2026'));
        QVERIFY(title->text().count(u'\n') <= 1);
        for (const QString &line : title->text().split(u'\n'))
            QVERIFY(title->fontMetrics().horizontalAdvance(line) <= title->contentsRect().width());

        // One-line texts fit their width, cut with an ellipsis when they must be.
        for (const char *name : {"taskCardWorkerState", "taskCardDelegation", "taskCardSubmitter"}) {
            auto *line = card->findChild<QLabel *>(QLatin1String(name));
            QVERIFY2(line && line->isVisible(), name);
            QVERIFY2(line->fontMetrics().horizontalAdvance(line->text()) <= line->contentsRect().width(), name);
        }
        auto *state = card->findChild<QLabel *>(QStringLiteral("taskCardWorkerState"));
        QVERIFY(state->text().startsWith(QStringLiteral("Worker Status: ")));
        // Either the enum name fits whole after the prefix or the text is cut with an ellipsis.
        QVERIFY(state->text() == u"Worker Status: taskActivelyUnderwayByWorker" || state->text().contains(u'\u2026'));

        // The id is never cut: it shows whole, in a smaller type if need be.
        auto *uuid = card->findChild<QLabel *>(QStringLiteral("taskCardID"));
        QCOMPARE(uuid->text(), UuidText::upper(id));
        // Full text equality together with fitting the width rules out any cut.
        QVERIFY(uuid->fontMetrics().horizontalAdvance(uuid->text()) <= uuid->contentsRect().width());
    }

    // Uses create's long values, so the longest worker, delegation, session and submitter texts
    // must all fit the detail.
    void detailOfARunningTaskKeepsItsCloseButtonInView()
    {
        BoardLayoutWindow w;
        QVERIFY(w.open());
        const QUuid id = w.create(QStringLiteral("Running with long states"), BL_TaskStatus::inProgress);
        w.board().openDetailsFromCard(id);
        ShellFixture::settle();
        TaskDetailPanel *detail = w.board().detailPanel();
        QVERIFY(detail && detail->isVisible());
        auto *close = detail->findChild<QToolButton *>(QStringLiteral("taskDetailClose"));
        QVERIFY(close && close->isVisible());
        QVERIFY2(detail->rect().contains(rectIn(close, detail)),
            qPrintable(
                QStringLiteral("close at %1, detail %2 wide").arg(rectIn(close, detail).right()).arg(detail->width())));
        // Nothing in the detail is wider than the detail.
        auto *scroll = detail->findChild<QScrollArea *>(QStringLiteral("taskDetailScroll"));
        // Content no wider than the viewport needs no horizontal scrolling.
        QVERIFY(scroll->widget()->width() <= scroll->viewport()->width());
        for (const char *name :
            {"taskDetailWorker", "taskDetailDelegation", "taskDetailSession", "taskDetailSubmitter"}) {
            auto *label = detail->findChild<QLabel *>(QLatin1String(name));
            QVERIFY2(label && label->isVisible(), name);
            // right() is the last pixel column, so it must be below the viewport width for the
            // label to fit.
            QVERIFY2(rectIn(label, scroll->widget()).right() < scroll->viewport()->width(), name);
        }
        // The header stays put while the rest scrolls.
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        ShellFixture::settle();
        QVERIFY(detail->rect().contains(rectIn(close, detail)));
        QVERIFY(close->isVisible());
    }
};

QTEST_MAIN(TestBoardLayout)
#include "tst_boardlayout.moc"
