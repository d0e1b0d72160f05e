#pragma once

#include "core/board/TaskDetailPresentation.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QRegion>
#include <QUuid>
#include <optional>
#include <utility>

class QLabel;
class QPainter;
class TranscriptBubbleLine;

// The task detail's conversation transcript: one bubble per row, oldest at
// the top, the manager's on the right and every other role's on the left.
// Rows are kept by their id, so a change measures again only the rows whose
// text or width changed. Only the rows in view are measured and painted: a
// row's height holds for the width it was measured at, and a row not yet
// seen stands in with an estimate from its text's length. When rows above
// change, the first row in view stays where it is on screen; a reader at the
// end stays at the end while rows are measured. The bubble under the mouse
// is a live one: its text can be selected and copied and its links clicked.
// Measuring and painting new rows draw on the main thread's allowance for the
// turn (one row at least each time): rows beyond it keep their estimate or
// show as a bare bubble, and are done on the next turns.
class TaskTranscriptView final : public QAbstractScrollArea
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TaskTranscriptView)

public:
    explicit TaskTranscriptView(QWidget *parent = nullptr);
    ~TaskTranscriptView() override;

    void setRows(const QList<TaskDetailConversationRenderRow> &rows);
    // The widest a bubble may be.
    void setBubbleMaxWidth(int width);

    int rowCount() const { return int(m_entries.size()); }
    // A row's place in the viewport.
    QRect rowRect(int row) const;
    // How many rows have been measured at the current width.
    int measuredRowCount() const;
    // Whether rows in view still wait to be measured or painted.
    bool isCatchingUp() const { return m_resettlePosted || m_repaintPosted; }
    // The bubble of a row as the one under the mouse, with its labels.
    QWidget *liveBubble(int row);
    // Time spent painting, and measuring rows other than in setRows(), since
    // the last call.
    qint64 takePaintNanoseconds() { return std::exchange(m_paintNanoseconds, 0); }

signals:
    void linkActivated(const QString &url);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    static constexpr int kSideMargin = 10;
    static constexpr int kEndMargin = 12;
    static constexpr int kRowSpacing = 10;
    // Bubbles kept laid out for painting, the most recently painted ones
    // (and as many spare ones).
    static constexpr int kRendererLimit = 32;
    struct Entry
    {
        TaskDetailConversationRenderRow row;
        int height = -1; // measured at m_width; -1 until then
        int estimate = -1; // at m_width
        // Its header and the width of its widest line, once it was painted
        // as a bare bubble.
        QString bareHeader;
        int bareTextWidth = -1;
    };

    // Where the reader is: the first row in view and how far into it, and
    // whether at the end.
    struct Anchor
    {
        std::optional<QUuid> id;
        int offset = 0;
        bool atEnd = false;
    };

    int lineWidth() const;
    int heightOf(const Entry &entry) const { return entry.height >= 0 ? entry.height : entry.estimate; }
    int estimateHeight(const TaskDetailConversationRenderRow &row) const;
    void layoutRows();
    // Measures the rows in view, keeping the reader's place; again while
    // measuring brings more rows into view.
    // With `keepEnd` a reader at the end stays there; otherwise the first
    // row in view stays put (an end that moves away is followed by the
    // detail's scrolling).
    Anchor anchor() const;
    void settle(const Anchor &anchor, bool keepEnd);
    int rowAt(int contentY) const;
    TranscriptBubbleLine *rendererFor(int row);
    // The renderer of a row when it holds the row's picture at this size.
    TranscriptBubbleLine *paintedRenderer(int row, qreal ratio) const;
    // A row whose picture is not made yet: a plain bubble with its header
    // and text.
    void paintBareBubble(QPainter &painter, const QRect &rect, Entry &entry) const;
    void settleLater();
    void repaintLater(const QRegion &rows);
    // Keeps a renderer no row needs for the next row of its role.
    void release(TranscriptBubbleLine *renderer);
    void placeLive();
    void dropLive();
    void forwardMouse(QMouseEvent *event);

    QList<Entry> m_entries;
    QList<int> m_tops; // content y of each row
    int m_contentHeight = 0;
    int m_width = -1; // the line width the heights hold for
    int m_maxBubbleWidth = 0;
    bool m_settling = false;
    bool m_resettlePosted = false; // a settling for rows left unmeasured is on its way
    bool m_repaintPosted = false; // a paint for rows left bare is on its way
    QRegion m_bareRegion; // where they are
    qint64 m_paintNanoseconds = 0;
    QHash<QUuid, TranscriptBubbleLine *> m_renderers;
    QList<QUuid> m_rendererOrder; // least recently used first
    QList<TranscriptBubbleLine *> m_spareRenderers;
    TranscriptBubbleLine *m_live = nullptr;
    QPointer<QLabel> m_forwardTo; // takes the mouse until the button goes up
};
