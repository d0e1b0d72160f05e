#pragma once

#include "core/common/UuidKey.h"
#include "core/model/BL_Task.h"

#include <QFrame>
#include <QHash>
#include <QUuid>

class KanbanBoardView;
class QLabel;
class QPainter;
class QPushButton;
class QScrollArea;
class QToolButton;
class TaskBoardColumnModel;
class TaskCardView;

// One status column of the board: its header (title, "+" in Intake,
// "Clear" in Done while it holds tasks, the count) over a vertically
// scrolling list of cards. The cards follow the column's item model row by
// row and are built only for the rows in and near the visible part of the
// list; the rest are spaces of their last known (or an estimated) height.
// The whole panel takes drops of task ids and double clicks.
class BoardColumnView final : public QFrame
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BoardColumnView)

public:
    // A column is 280 wide where the board has the room; beside the sidebar
    // in a smaller window the four columns narrow together before the board
    // scrolls sideways.
    static constexpr int kWidth = 280;
    static constexpr int kMinimumWidth = 216;
    // 360 high where the page has the room; less when the command line
    // under the board needs it in a short window (the cards scroll).
    static constexpr int kHeight = 360;
    static constexpr int kMinimumHeight = 268;
    static constexpr int kCardSpacing = 10;
    static constexpr int kEstimatedCardHeight = 96;

    BoardColumnView(KanbanBoardView &board, BL_TaskStatus status, QWidget *parent = nullptr);
    ~BoardColumnView() override;

    QSize sizeHint() const override { return QSize(kWidth, QFrame::sizeHint().height()); }

    BL_TaskStatus status() const { return m_status; }
    TaskBoardColumnModel &model() const { return *m_model; }
    TaskCardView *card(const QUuid &taskID) const { return m_cards.value(taskID); }
    int builtCardCount() const { return int(m_cards.size()); }
    QScrollArea *scrollArea() const { return m_scroll; }

    // Rebuilds the built cards whose kill request changed.
    void refreshKillMarks();
    // Lays the cards out again and builds those that came into view.
    void relayout();
    // While on, every card that comes into view is built on the turn it
    // does, whatever the turn's allowance: for a board that is not on screen
    // yet, whose first frame is to show it whole.
    void setBuildViewAtOnce(bool atOnce) { m_buildViewAtOnce = atOnce; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateHeader();
    TaskCardView *makeCard(const BL_Task &task);
    // Marks the rows' cards for an update on the next turn of the event
    // loop: a task that changes many times in one turn updates its card once.
    void rebuildRows(int first, int last);
    void markStale(const QUuid &taskID);
    // Updates the marked cards; lays the column out again only when a card's
    // height changed.
    void refreshStaleCards();
    // A reset or a new order: every card of a row that left goes at once,
    // with its measured height.
    void scheduleRelayout();
    // Rows inserted, removed or moved: the header and the layout follow.
    void followRows();
    // The measured heights of the rows `first` to `last`, about to leave.
    void forgetHeights(int first, int last);
    // Takes the cards of the tasks outside `kept` off the column: hidden at
    // once, deleted on a later turn; with `forgetHeights` their measured
    // heights go too.
    void dropCardsOutside(const UuidSet &kept, bool forgetHeights);
    // Builds the cards near the view that are missing on a later turn.
    void scheduleBuild();
    void paintPanel(QPainter &painter) const;

    KanbanBoardView &m_board;
    BL_TaskStatus m_status;
    TaskBoardColumnModel *m_model = nullptr;
    QLabel *m_count = nullptr;
    QToolButton *m_plus = nullptr;
    QPushButton *m_clear = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_canvas = nullptr;
    UuidHash<TaskCardView *> m_cards;
    UuidHash<int> m_heights;
    UuidSet m_staleCards;
    bool m_refreshScheduled = false;
    bool m_relayoutPending = false;
    bool m_inRelayout = false;
    bool m_buildScheduled = false;
    bool m_buildViewAtOnce = false;
    // The next relayout builds cards beside the view too.
    bool m_buildPending = false;
};
