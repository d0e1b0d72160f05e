#pragma once

#include "core/board/SideBySideRow.h"

#include <QAbstractScrollArea>
#include <QFont>
#include <QHash>
#include <QList>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

class QTextLayout;

// The rows of one file, old text left and new text right. Only the rows on
// screen are laid out and drawn: a file of any length costs one pass over its
// rows for their heights and a handful of row layouts per screen. Long lines
// wrap within their half and are never cut. Rows are selected with the
// mouse (Shift extends) or Ctrl+A and copied with Ctrl+C as a unified-diff
// excerpt.
//
// A long file is built and measured on a worker thread: its rows come in
// parts, the first screenful at once, and are shown as they come; at a new
// width it is measured there again while its rows keep their last heights.
// The main thread only appends what is ready, so a file of any length never
// holds up the window.
class DiffRowsView final : public QAbstractScrollArea
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DiffRowsView)

public:
    // Files of up to this many lines are laid out at once.
    static constexpr qsizetype kLinesLaidOutAtOnce = 500;

    explicit DiffRowsView(QWidget *parent = nullptr);
    ~DiffRowsView() override;

    // Shows the rows of `file`: at once when it is short, else the first
    // screenful at once and the rest part by part as the worker thread makes
    // them (rowsAppended, then rowsFinished). A hidden view starts once it
    // is shown and knows its width.
    void showFile(const ParsedGitDiff::FileSection &file);
    // The first rows of the file whose start `start` is (see
    // ParsedGitDiff::parseStart()), laid out at once, while the rest of the
    // patch is read: a screenful or two, never finished. The next showFile()
    // of the whole file goes on from them.
    void showLeadingRows(const ParsedGitDiff::FileSection &start);
    // These rows, laid out at once.
    void setRows(QList<SideBySideRow> rows);
    const QList<SideBySideRow> &rows() const { return m_rows; }
    // Every row of what is shown is in and measured at the current width.
    bool isFinished() const { return m_finished; }

    // Row layouts made since the rows were set, and the rows that hold one now
    // (exactly those on screen at the last paint).
    qsizetype builtRowCount() const { return m_builtCount; }
    QList<qsizetype> heldRows() const;
    // First and last row that meet the viewport; nothing without rows.
    std::optional<std::pair<qsizetype, qsizetype>> visibleRows() const;
    // The row's top and height in content coordinates at the current width.
    int rowTop(qsizetype row) const;
    int rowHeight(qsizetype row) const;

    // The selected rows (first, last), inclusive.
    std::optional<std::pair<qsizetype, qsizetype>> selection() const;
    void selectRows(qsizetype first, qsizetype last);
    // The selected rows as a unified-diff excerpt: header and note lines
    // verbatim, context " text", and each changed block's deletions ("-")
    // before its additions ("+").
    QString selectedText() const;
    void copySelection() const;

    struct WrappedText;
    struct RowLayout;
    struct Metrics;

signals:
    // More rows of a long file are shown.
    void rowsAppended(qsizetype count);
    // The last rows are in (after every showFile() and setRows(), and after
    // measuring again at a new width).
    void rowsFinished();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct Feed;

    void relayout();
    void startLayout();
    void stopLayout();
    void releaseRows();
    // Shows `rows` from the top: the whole file's (`finished`) or its first.
    void replaceRows(QList<SideBySideRow> rows, bool finished);
    void takeParts(const std::shared_ptr<Feed> &feed);
    static void layOut(
        std::shared_ptr<Feed> feed, ParsedGitDiff::FileSection file, int width, qsizetype rowsHeld, DiffRowsView *view);
    void updateScrollBar();
    qsizetype rowAt(int contentY) const;
    static int measureRow(const Metrics &metrics, const SideBySideRow &row);
    RowLayout buildLayout(const SideBySideRow &row) const;
    void paintRow(QPainter &painter, qsizetype index, const RowLayout &layout, int top) const;

    QList<SideBySideRow> m_rows;
    // The long file whose rows the worker thread makes, and its link to it.
    std::optional<ParsedGitDiff::FileSection> m_file;
    std::shared_ptr<Feed> m_feed;
    // Measuring again: the rows measured at an older width, and their
    // heights at the new one as they come.
    qsizetype m_staleRows = 0;
    std::vector<int> m_newHeights;
    bool m_finished = true;
    bool m_leading = false; // the rows are the first of a file still being read
    int m_leastHeight = 0; // of the long file while its rows come
    std::unique_ptr<Metrics> m_metrics;
    std::vector<int> m_offsets; // row tops; one more entry for the end
    int m_layoutWidth = -1;
    QHash<qsizetype, std::shared_ptr<RowLayout>> m_layouts;
    qsizetype m_builtCount = 0;
    qsizetype m_anchor = -1;
    qsizetype m_cursor = -1;
};
