#include "gui/board/BoardColumnView.h"

#include "core/board/TaskBoardColumnModel.h"
#include "core/board/TaskCardPresentation.h"
#include "core/common/TurnAllowance.h"
#include "gui/board/KanbanBoardView.h"
#include "gui/board/TaskCardView.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/ElidedLabel.h"
#include "gui/common/Palette.h"
#include "gui/common/SymbolIcons.h"

#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Rows this far outside the visible part are built too, so a short scroll
// finds its cards ready.
constexpr int kBuildMargin = 400;

// Building a card (its widgets, their style, its text's layout) takes a
// millisecond or more, so a board whose columns all change at once (a sync
// that replaces every task) would hold the window for dozens of cards. Cards
// in view are built while the turn's allowance lasts and the rest on the
// next turns, those in view before those beside it.

// The first card in view asked for in a turn is built whatever the
// allowance, so that the boards keep coming along while other work takes the
// turns.
TurnAllowance::FirstOfTurn firstCardOfTurn;

QString statusName(BL_TaskStatus status)
{
    switch (status) {
    case BL_TaskStatus::backlog:
        return QStringLiteral("Backlog");
    case BL_TaskStatus::queued:
        return QStringLiteral("Intake");
    case BL_TaskStatus::inProgress:
        return QStringLiteral("InProgress");
    case BL_TaskStatus::completed:
    case BL_TaskStatus::failed:
        return QStringLiteral("Done");
    }
    return {};
}

} // namespace

BoardColumnView::BoardColumnView(KanbanBoardView &board, BL_TaskStatus status, QWidget *parent)
    : QFrame(parent), m_board(board), m_status(status)
{
    setObjectName(QStringLiteral("boardColumn") + statusName(status));
    setMinimumWidth(kMinimumWidth);
    setMaximumWidth(kWidth);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setMinimumHeight(kMinimumHeight);
    setAcceptDrops(true);
    setAttribute(Qt::WA_TranslucentBackground);
    m_model = new TaskBoardColumnModel(&board.store(), BoardRules::columnStatuses(status), this);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->setSpacing(12);
    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    // A narrow column ends its title with an ellipsis.
    auto *title = new ElidedLabel(this);
    title->setObjectName(QStringLiteral("boardColumnTitle"));
    title->setFont(DarkAppearance::interfaceFont(11, QFont::DemiBold));
    title->setText(BoardRules::columnTitle(status));
    title->setElideMode(Qt::ElideRight);
    title->setColor(Palette::text());
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    header->addWidget(title, 1);
    if (status == BL_TaskStatus::queued) {
        m_plus = new QToolButton(this);
        m_plus->setObjectName(QStringLiteral("boardCreateButton"));
        m_plus->setFixedSize(24, 24);
        m_plus->setIcon(SymbolIcons::icon(QStringLiteral("plus")));
        m_plus->setIconSize(QSize(12, 12));
        m_plus->setToolTip(QStringLiteral("New task (Ctrl+/)"));
        m_plus->setCursor(Qt::PointingHandCursor);
        connect(m_plus, &QToolButton::clicked, this, [this] { m_board.requestCreate(BL_TaskStatus::queued); });
        header->addWidget(m_plus);
    }
    if (status == BL_TaskStatus::completed) {
        m_clear = new QPushButton(QStringLiteral("Clear"), this);
        m_clear->setObjectName(QStringLiteral("boardClearButton"));
        m_clear->setFont(DarkAppearance::interfaceFont(10, QFont::DemiBold));
        m_clear->setCursor(Qt::PointingHandCursor);
        connect(m_clear, &QPushButton::clicked, this, [this] { m_board.requestClearDone(); });
        header->addWidget(m_clear);
    }
    m_count = new QLabel(this);
    m_count->setObjectName(QStringLiteral("boardColumnCount"));
    m_count->setFont(DarkAppearance::interfaceFont(10));
    header->addWidget(m_count);
    layout->addLayout(header);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("boardColumnCards"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setWidgetResizable(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_canvas = new QWidget;
    m_canvas->setObjectName(QStringLiteral("boardColumnCanvas"));
    m_canvas->setAutoFillBackground(false);
    m_scroll->setWidget(m_canvas);
    m_scroll->viewport()->installEventFilter(this);
    layout->addWidget(m_scroll, 1);
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { relayout(); });

    // A single row's change touches only its own row: the leaving rows'
    // measured heights go before they leave, and the relayout after it takes
    // their cards off (it keeps only the cards of rows in and near the view).
    // A column of thousands of tasks is not walked once more per change.
    connect(m_model, &QAbstractItemModel::rowsAboutToBeRemoved, this,
        [this](const QModelIndex &, int first, int last) { forgetHeights(first, last); });
    connect(m_model, &QAbstractItemModel::rowsInserted, this, [this] { followRows(); });
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, [this] { followRows(); });
    connect(m_model, &QAbstractItemModel::rowsMoved, this, [this] { followRows(); });
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] { scheduleRelayout(); });
    connect(m_model, &QAbstractItemModel::layoutChanged, this, [this] { scheduleRelayout(); });
    connect(m_model, &QAbstractItemModel::dataChanged, this,
        [this](const QModelIndex &top, const QModelIndex &bottom) { rebuildRows(top.row(), bottom.row()); });
    connect(&board.presentations(), &TaskCardPresentationCache::presentationChanged, this, [this](const QUuid &id) {
        const int row = m_model->rowOf(id);
        if (row >= 0)
            rebuildRows(row, row);
    });
    updateHeader();
    relayout();
}

BoardColumnView::~BoardColumnView() = default;

void BoardColumnView::updateHeader()
{
    const int count = m_model->rowCount();
    m_count->setText(QString::number(count));
    if (m_clear)
        m_clear->setVisible(count > 0);
}

void BoardColumnView::forgetHeights(int first, int last)
{
    const QList<QUuid> &ids = m_model->taskIDs();
    for (int row = std::max(first, 0); row <= last && row < ids.size(); ++row)
        m_heights.remove(ids[row]);
}

void BoardColumnView::followRows()
{
    updateHeader();
    relayout();
}

void BoardColumnView::scheduleRelayout()
{
    updateHeader();
    // Rows that left take their cards with them at once, so no card shows a
    // task the column no longer holds.
    const QList<QUuid> &ids = m_model->taskIDs();
    dropCardsOutside(toUuidSet(ids), true);
    relayout();
}

void BoardColumnView::dropCardsOutside(const UuidSet &kept, bool forgetHeights)
{
    QList<TaskCardView *> gone;
    for (auto it = m_cards.begin(); it != m_cards.end();) {
        if (!kept.contains(it.key())) {
            gone.append(it.value());
            if (forgetHeights)
                m_heights.remove(it.key());
            it = m_cards.erase(it);
        } else {
            ++it;
        }
    }
    for (TaskCardView *card : gone) {
        card->hide();
        card->deleteLater();
    }
}

TaskCardView *BoardColumnView::makeCard(const BL_Task &task)
{
    const QUuid id = task.blID;
    TaskCardView::Callbacks callbacks;
    callbacks.onDelegate = [board = &m_board, id] {
        if (board->callbacks().onDelegateTask)
            board->callbacks().onDelegateTask(id);
    };
    callbacks.onMarkDone = [board = &m_board, id] {
        if (board->callbacks().onMarkWorkerDone)
            board->callbacks().onMarkWorkerDone(id);
    };
    callbacks.onDelete = [board = &m_board, id] { board->deleteFromCard(id); };
    callbacks.onOpenDetails = [board = &m_board, id] { board->openDetailsFromCard(id); };
    callbacks.onOpenGitDiff = [board = &m_board, id] { board->openBoardGitDiff(id); };
    callbacks.onHoverChanged = [this, id](bool hovered) {
        m_board.cardHoverChanged(id, hovered);
        // The hover details change the card's height.
        QMetaObject::invokeMethod(this, &BoardColumnView::relayout, Qt::QueuedConnection);
    };
    auto *card
        = new TaskCardView(task, m_board.store().taskStyle(task), m_board.cancellationRequestedTaskIDs().contains(id),
            m_board.presentations().presentation(id), *m_board.environment().clock, std::move(callbacks), m_canvas);
    return card;
}

void BoardColumnView::rebuildRows(int first, int last)
{
    const QList<QUuid> &ids = m_model->taskIDs();
    for (int row = std::max(first, 0); row <= last && row < ids.size(); ++row)
        markStale(ids[row]);
}

void BoardColumnView::markStale(const QUuid &taskID)
{
    // Only built cards show anything; the rest are built from the current
    // record when they come into view.
    if (!m_cards.contains(taskID))
        return;
    m_staleCards.insert(taskID);
    if (m_refreshScheduled)
        return;
    m_refreshScheduled = true;
    QMetaObject::invokeMethod(this, &BoardColumnView::refreshStaleCards, Qt::QueuedConnection);
}

void BoardColumnView::refreshStaleCards()
{
    m_refreshScheduled = false;
    const UuidSet stale = std::exchange(m_staleCards, {});
    const int width = m_scroll->viewport()->width() - 2;
    bool heightChanged = false;
    for (const QUuid &id : stale) {
        TaskCardView *card = m_cards.value(id);
        const auto task = m_board.store().task(id);
        if (!card || !task)
            continue;
        card->update(*task, m_board.store().taskStyle(*task),
            m_board.cancellationRequestedTaskIDs().contains(task->blID),
            m_board.presentations().presentation(task->blID));
        if (card->heightForWidth(width) != m_heights.value(id, -1))
            heightChanged = true;
    }
    if (heightChanged)
        relayout();
}

void BoardColumnView::refreshKillMarks()
{
    for (auto it = m_cards.cbegin(); it != m_cards.cend(); ++it) {
        const bool requested = m_board.cancellationRequestedTaskIDs().contains(it.key());
        if (requested == it.value()->isKillRequested())
            continue;
        if (const auto task = m_board.store().task(it.key()))
            it.value()->update(
                *task, m_board.store().taskStyle(*task), requested, m_board.presentations().presentation(task->blID));
    }
    relayout();
}

void BoardColumnView::relayout()
{
    if (m_inRelayout)
        return;
    m_inRelayout = true;
    const QList<QUuid> &ids = m_model->taskIDs();
    const int width = m_scroll->viewport()->width() - 2;
    const int top = m_scroll->verticalScrollBar()->value();
    const int bottom = top + m_scroll->viewport()->height();
    // Cards in view come first: beside it they are built only on a later
    // turn, and only while the allowance lasts.
    const bool buildBeside = m_buildPending;
    m_buildPending = false;
    bool missing = false;
    UuidSet wanted;
    int y = 0;
    for (const QUuid &id : ids) {
        int height = m_heights.value(id, kEstimatedCardHeight);
        const bool near = y + height >= top - kBuildMargin && y <= bottom + kBuildMargin;
        if (near) {
            TaskCardView *card = m_cards.value(id);
            if (!card) {
                const bool inView = y + height >= top && y <= bottom;
                if ((inView && (m_buildViewAtOnce || firstCardOfTurn.take()))
                    || ((inView || buildBeside) && TurnAllowance::allows())) {
                    const auto task = m_board.store().task(id);
                    if (!task)
                        continue; // a row whose record is not there yet is not drawn
                    card = makeCard(*task);
                    m_cards.insert(id, card);
                } else {
                    // Built on a later turn; its space keeps its height.
                    missing = true;
                }
            }
            if (card) {
                height = card->heightForWidth(width);
                m_heights.insert(id, height);
                card->setGeometry(1, y, width, height);
                if (!card->isVisible())
                    card->show();
                wanted.insert(id);
            }
        }
        y += height + kCardSpacing;
    }
    dropCardsOutside(wanted, false);
    m_canvas->resize(std::max(width + 2, 0), std::max(y - kCardSpacing, 0));
    m_inRelayout = false;
    if (missing)
        scheduleBuild();
}

void BoardColumnView::scheduleBuild()
{
    if (m_buildScheduled)
        return;
    m_buildScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_buildScheduled = false;
        m_buildPending = true;
        relayout();
    });
}

bool BoardColumnView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_scroll->viewport() && event->type() == QEvent::Resize)
        QTimer::singleShot(0, this, [this] { relayout(); });
    return QFrame::eventFilter(watched, event);
}

void BoardColumnView::paintEvent(QPaintEvent *)
{
    // The panel is drawn once per size and kept in the pixmap cache.
    const qreal ratio = devicePixelRatioF();
    const QString key = QStringLiteral("boardColumnPanel:%1x%2@%3").arg(width()).arg(height()).arg(ratio);
    QPixmap panel;
    if (!QPixmapCache::find(key, &panel)) {
        panel = QPixmap(size() * ratio);
        panel.setDevicePixelRatio(ratio);
        panel.fill(Qt::transparent);
        QPainter painter(&panel);
        paintPanel(painter);
        painter.end();
        QPixmapCache::insert(key, panel);
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, panel);
}

void BoardColumnView::paintPanel(QPainter &painter) const
{
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(bounds, 12, 12);
    QLinearGradient fill(bounds.topLeft(), bounds.bottomRight());
    fill.setColorAt(0, Palette::columnFillStart());
    fill.setColorAt(0.5, Palette::columnFillMiddle());
    fill.setColorAt(1, Palette::columnFillEnd());
    painter.fillPath(shape, fill);
    painter.setPen(QPen(Palette::columnOutline(), 1));
    painter.drawPath(shape);
    QLinearGradient highlight(bounds.topLeft(), bounds.bottomLeft());
    highlight.setColorAt(0, Palette::columnEdgeLight());
    highlight.setColorAt(0.5, Palette::columnEdgeClear());
    highlight.setColorAt(1, Palette::columnEdgeShade());
    painter.setPen(QPen(QBrush(highlight), 1));
    painter.drawRoundedRect(bounds.adjusted(1, 1, -1, -1), 11, 11);
}

// The dropped text is the one item, exactly as dragged: the board's drop rule
// alone decides (a padded or multi-line text is no task id).
static QStringList droppedItems(const QMimeData *mime)
{
    return mime->hasText() ? QStringList {mime->text()} : QStringList {};
}

void BoardColumnView::dragEnterEvent(QDragEnterEvent *event)
{
    // While it hovers, the source learns what a drop would do: nothing, for a
    // text the drop rule refuses.
    if (m_board.acceptsDrop(droppedItems(event->mimeData()), m_status))
        event->acceptProposedAction();
    else
        event->ignore();
}

void BoardColumnView::dragMoveEvent(QDragMoveEvent *event)
{
    if (m_board.acceptsDrop(droppedItems(event->mimeData()), m_status))
        event->acceptProposedAction();
    else
        event->ignore();
}

void BoardColumnView::dropEvent(QDropEvent *event)
{
    const QStringList items = droppedItems(event->mimeData());
    if (m_board.handleDrop(items, m_status)) {
        event->acceptProposedAction();
        return;
    }
    // Refused: the source is told nothing happened, so it keeps its data
    // (the event still carries the move the drag proposed).
    event->setDropAction(Qt::IgnoreAction);
    event->ignore();
}

void BoardColumnView::mouseDoubleClickEvent(QMouseEvent *event)
{
    event->accept();
    m_board.handleColumnDoubleClick(m_status);
}
