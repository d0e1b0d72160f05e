#include "gui/board/DiffRowsView.h"

#include "gui/board/GitDiffStyle.h"
#include "gui/board/GitDiffWork.h"
#include "gui/common/Palette.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMutex>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextLayout>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace {

using LineKind = ParsedGitDiff::RawLine::Kind;

constexpr int kTabWidth = 4;
constexpr int kBottomSpace = 10;
// A code cell: insets, number column, marker column and the gaps between.
constexpr int kCellInsetX = 8;
constexpr int kCellInsetY = 2;
constexpr int kNumberWidth = 44;
constexpr int kMarkerWidth = 10;
constexpr int kCellSpacing = 8;
constexpr int kTextOffset = kCellInsetX + kNumberWidth + kCellSpacing + kMarkerWidth + kCellSpacing;
constexpr int kHeaderInsetX = 12;
constexpr int kHeaderInsetY = 6;
constexpr int kNoteInsetY = 4;
// The worker's first part fills a screen or two; the later ones are larger.
constexpr qsizetype kFirstPartRows = 128;
constexpr qsizetype kPartRows = 2048;
// The main thread takes parts for about this long at a time.
constexpr qint64 kTakeNanoseconds = 2'000'000;

struct FontInfo
{
    QFont font;
    double advance = 7;
    double ascent = 10;
    int lineHeight = 14;

    explicit FontInfo(const QFont &f) : font(f)
    {
        const QFontMetricsF metrics(font);
        advance = metrics.horizontalAdvance(QLatin1Char('M'));
        ascent = metrics.ascent();
        lineHeight = int(std::ceil(metrics.lineSpacing()));
    }
};

bool isPlainAscii(QStringView text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if ((u < 0x20 && u != '\t') || u > 0x7e)
            return false;
    }
    return true;
}

// Tabs expanded to the next stop; other control characters shown as their
// visible symbols so they neither vanish nor break the line.
QString displayText(const QString &text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u == '\t') {
            shown.append(QString(kTabWidth - shown.size() % kTabWidth, u' '));
        } else if (u < 0x20) {
            shown.append(QChar(0x2400 + u));
        } else if (u == 0x7f) {
            shown.append(QChar(0x2421));
        } else {
            shown.append(c);
        }
    }
    return shown;
}

int columnsPerLine(const FontInfo &font, double width)
{
    return std::max(1, int(std::floor(width / font.advance)));
}

// Greedy wrapping by columns: a line breaks after its last blank that fits
// (a blank just past the end may hang there), else after `perLine`
// characters. Calls `line(start, length)` for each line; returns the count.
template<typename Line> int wrapColumns(QStringView text, int perLine, Line &&line)
{
    int count = 0;
    qsizetype start = 0;
    while (text.size() - start > perLine) {
        qsizetype end = start + perLine; // exclusive
        const qsizetype blank = text.lastIndexOf(u' ', end);
        if (blank > start)
            end = blank + 1;
        line(start, end - start);
        ++count;
        start = end;
    }
    if (start < text.size() || count == 0) {
        line(start, text.size() - start);
        ++count;
    }
    return count;
}

} // namespace

// A text broken into lines at a width: plain ASCII by columns of the
// fixed-pitch font, anything else through a text layout.
struct DiffRowsView::WrappedText
{
    QStringList chunks;
    std::shared_ptr<QTextLayout> layout;
    int lineCount = 1;

    static WrappedText make(const QString &text, const FontInfo &font, double width, bool keepLines)
    {
        WrappedText wrapped;
        const QString shown = displayText(text);
        if (isPlainAscii(text)) {
            const int perLine = columnsPerLine(font, width);
            wrapped.lineCount = wrapColumns(shown, perLine, [&](qsizetype start, qsizetype length) {
                if (keepLines)
                    wrapped.chunks.append(shown.mid(start, length));
            });
            return wrapped;
        }
        auto layout = std::make_shared<QTextLayout>(shown, font.font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout->setTextOption(option);
        layout->beginLayout();
        int lines = 0;
        for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
            line.setLineWidth(std::max(1.0, width));
            line.setPosition(QPointF(0, double(lines) * font.lineHeight));
            ++lines;
        }
        layout->endLayout();
        wrapped.lineCount = std::max(1, lines);
        if (keepLines)
            wrapped.layout = std::move(layout);
        return wrapped;
    }

    void paint(QPainter &painter, const FontInfo &font, const QPointF &topLeft) const
    {
        if (layout) {
            layout->draw(&painter, topLeft);
            return;
        }
        painter.setFont(font.font);
        // Only the lines inside the painted area: a wrapped row can be far
        // taller than the screen.
        qsizetype first = 0;
        qsizetype last = chunks.size() - 1;
        if (painter.hasClipping()) {
            const QRectF clip = painter.clipBoundingRect();
            first = std::max<qsizetype>(0, qsizetype((clip.top() - topLeft.y()) / font.lineHeight) - 1);
            last = std::min<qsizetype>(last, qsizetype((clip.bottom() - topLeft.y()) / font.lineHeight) + 1);
        }
        for (qsizetype k = first; k <= last; ++k)
            painter.drawText(QPointF(topLeft.x(), topLeft.y() + double(k) * font.lineHeight + font.ascent), chunks[k]);
    }
};

struct DiffRowsView::RowLayout
{
    WrappedText left; // or the header or note text
    WrappedText right;
};

struct DiffRowsView::Metrics
{
    FontInfo text {GitDiffStyle::codeFont(12)};
    FontInfo number {GitDiffStyle::codeFont(11)};
    FontInfo marker {GitDiffStyle::codeFont(12, QFont::Bold)};
    FontInfo header {GitDiffStyle::codeFont(12, QFont::DemiBold)};
    FontInfo note {GitDiffStyle::codeFont(11.5, QFont::Medium)};
    int width = 0;

    int halfWidth() const { return std::max(1, (width - 1) / 2); }
    double cellTextWidth() const { return std::max(1, halfWidth() - kTextOffset - kCellInsetX); }
    double fullTextWidth() const { return std::max(1, width - 2 * kHeaderInsetX); }
};

// What the worker thread hands over. The view reads it on the main thread;
// a worker posts to the view only under the lock and only while the view
// still listens, which its destructor ends under the same lock.
struct DiffRowsView::Feed
{
    struct Part
    {
        qsizetype total = 0; // all rows of the file, told with the first part
        qsizetype first = 0; // index of the first row measured
        std::vector<int> heights; // of rows first, first + 1, …
        QList<SideBySideRow> rows; // those the view does not hold yet
        bool last = false;
    };

    QMutex mutex;
    std::deque<Part> ready;
    std::atomic<bool> stopped {false};
};

DiffRowsView::DiffRowsView(QWidget *parent) : QAbstractScrollArea(parent), m_metrics(std::make_unique<Metrics>())
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(40);
}

DiffRowsView::~DiffRowsView()
{
    stopLayout();
    releaseRows();
}

// A long file's rows and lines are many small blocks: they are let go on the
// diff thread, where they were made.
void DiffRowsView::releaseRows()
{
    if (m_rows.size() > kLinesLaidOutAtOnce)
        GitDiffWork::release(std::exchange(m_rows, {}));
    m_rows.clear();
    if (m_file)
        GitDiffWork::release(std::exchange(m_file, std::nullopt));
}

void DiffRowsView::showLeadingRows(const ParsedGitDiff::FileSection &start)
{
    QList<SideBySideRow> rows;
    SideBySideRowBuilder(start).appendRows(rows, kFirstPartRows);
    m_leastHeight = 0;
    replaceRows(std::move(rows), false);
    if (!m_rows.isEmpty())
        emit rowsAppended(m_rows.size());
}

void DiffRowsView::showFile(const ParsedGitDiff::FileSection &file)
{
    qsizetype lines = 0;
    for (const auto &hunk : file.hunks)
        lines += 1 + hunk.lines.size();
    const bool leading = std::exchange(m_leading, false);
    if (lines <= kLinesLaidOutAtOnce) {
        setRows(sideBySideRows(file));
        return;
    }
    // The rows shown are the file's first ones, measured at this width: the
    // worker goes on after them, and the place on screen stays.
    const bool goOn = leading && !m_rows.isEmpty() && isVisible() && m_layoutWidth == viewport()->width();
    if (!goOn)
        stopLayout();
    m_leastHeight = int(std::min<qsizetype>(
        (lines / 2) * (m_metrics->text.lineHeight + 2 * kCellInsetY), std::numeric_limits<int>::max() / 2));
    if (goOn) {
        m_file = file;
        startLayout();
        m_staleRows = 0;
        m_newHeights = {};
        updateScrollBar();
        return;
    }
    releaseRows();
    m_file = file;
    m_layouts.clear();
    m_builtCount = 0;
    m_anchor = m_cursor = -1;
    m_offsets.assign(1, 0);
    m_staleRows = 0;
    m_finished = false;
    // Each row holds at most a line of either side (m_leastHeight above): the
    // file is at least this tall, so the scroll bar is there from the first
    // layout on and the rows are not laid out again for its width.
    updateScrollBar();
    verticalScrollBar()->setValue(0);
    // Without a width yet (not shown) the first resize starts the worker.
    m_layoutWidth = -1;
    if (isVisible())
        relayout();
    viewport()->update();
}

void DiffRowsView::setRows(QList<SideBySideRow> rows)
{
    replaceRows(std::move(rows), true);
    emit rowsFinished();
}

void DiffRowsView::replaceRows(QList<SideBySideRow> rows, bool finished)
{
    stopLayout();
    releaseRows();
    m_finished = finished;
    m_leading = !finished;
    m_staleRows = 0;
    m_rows = std::move(rows);
    m_layouts.clear();
    m_builtCount = 0;
    m_anchor = m_cursor = -1;
    m_layoutWidth = -1;
    relayout();
    verticalScrollBar()->setValue(0);
    viewport()->update();
}

void DiffRowsView::stopLayout()
{
    if (!m_feed)
        return;
    {
        QMutexLocker lock(&m_feed->mutex);
        m_feed->stopped = true;
        m_feed->ready.clear();
    }
    m_feed.reset();
}

void DiffRowsView::startLayout()
{
    stopLayout();
    m_feed = std::make_shared<Feed>();
    m_finished = false;
    // The rows held keep their heights until all are measured anew.
    m_staleRows = m_rows.size();
    m_newHeights.clear();
    m_newHeights.reserve(size_t(m_rows.size()));
    GitDiffWork::start([feed = m_feed, file = *m_file, width = m_layoutWidth, held = m_rows.size(), view = this] {
        layOut(feed, file, width, held, view);
    });
}

// On the worker thread: builds the file's rows part by part, measures them
// at `width` and hands them over; the first `rowsHeld` rows are only
// measured, the view has them already.
void DiffRowsView::layOut(
    std::shared_ptr<Feed> feed, ParsedGitDiff::FileSection file, int width, qsizetype rowsHeld, DiffRowsView *view)
{
    Metrics metrics; // fonts of this thread's own
    metrics.width = width;
    SideBySideRowBuilder builder(std::move(file));
    qsizetype next = 0;
    qsizetype limit = kFirstPartRows;
    do {
        if (feed->stopped)
            return;
        Feed::Part part;
        part.first = next;
        if (next == 0)
            part.total = sideBySideRowCount(builder.file());
        builder.appendRows(part.rows, limit);
        part.heights.reserve(size_t(part.rows.size()));
        for (const SideBySideRow &row : std::as_const(part.rows))
            part.heights.push_back(measureRow(metrics, row));
        next += part.rows.size();
        if (rowsHeld > part.first)
            part.rows.remove(0, std::min(rowsHeld - part.first, part.rows.size()));
        part.last = builder.atEnd();
        QMutexLocker lock(&feed->mutex);
        if (feed->stopped)
            return;
        const bool wake = feed->ready.empty();
        feed->ready.push_back(std::move(part));
        if (wake)
            QMetaObject::invokeMethod(
                view, [view, feed] { view->takeParts(feed); }, Qt::QueuedConnection);
        limit = kPartRows;
    } while (!builder.atEnd());
}

void DiffRowsView::takeParts(const std::shared_ptr<Feed> &feed)
{
    if (feed != m_feed)
        return; // from a worker that was stopped since
    // A few milliseconds' worth at a time, so that a main thread that fell
    // behind the worker catches up in steps the window does not feel.
    QElapsedTimer spent;
    spent.start();
    qsizetype appended = 0;
    const int oldEnd = m_offsets.back();
    bool last = false;
    bool more = false;
    for (;;) {
        Feed::Part part;
        {
            QMutexLocker lock(&feed->mutex);
            if (feed->ready.empty())
                break;
            if (spent.nsecsElapsed() > kTakeNanoseconds) {
                more = true;
                break;
            }
            part = std::move(feed->ready.front());
            feed->ready.pop_front();
        }
        // Room for every row at once: growing a list of many rows step by
        // step moves them all each time.
        if (part.total > m_rows.capacity())
            m_rows.reserve(part.total);
        if (size_t(part.total) + 1 > m_offsets.capacity())
            m_offsets.reserve(size_t(part.total) + 1);
        if (m_staleRows > 0)
            m_newHeights.insert(m_newHeights.end(), part.heights.begin(), part.heights.end());
        // New rows follow the ones held; their heights are the last ones.
        const qsizetype newFrom = qsizetype(part.heights.size()) - part.rows.size();
        for (qsizetype k = 0; k < part.rows.size(); ++k)
            m_offsets.push_back(m_offsets.back() + part.heights[size_t(newFrom + k)]);
        appended += part.rows.size();
        m_rows.append(std::move(part.rows));
        last = last || part.last;
    }
    if (more)
        QMetaObject::invokeMethod(
            this, [this, feed] { takeParts(feed); }, Qt::QueuedConnection);
    if (m_staleRows > 0 && qsizetype(m_newHeights.size()) >= m_rows.size()) {
        // Every row held is measured at the new width: the row at the top
        // stays there.
        const int scroll = verticalScrollBar()->value();
        const qsizetype top = rowAt(scroll);
        const int into = top >= 0 ? scroll - m_offsets[size_t(top)] : 0;
        int offset = 0;
        for (size_t i = 0; i < m_newHeights.size(); ++i) {
            m_offsets[i] = offset;
            offset += m_newHeights[i];
        }
        m_offsets.back() = offset;
        m_newHeights = {};
        m_staleRows = 0;
        updateScrollBar();
        if (top >= 0)
            verticalScrollBar()->setValue(m_offsets[size_t(top)] + std::min(into, rowHeight(top) - 1));
        viewport()->update();
    } else if (appended > 0) {
        updateScrollBar();
        // Rows below the screen change only the scroll bar.
        if (oldEnd < verticalScrollBar()->value() + viewport()->height())
            viewport()->update();
    }
    if (appended > 0)
        emit rowsAppended(appended);
    // A scroll bar that came or went above may have changed the width and
    // started the worker anew.
    if (last && m_feed == feed) {
        m_feed.reset();
        m_finished = true;
        updateScrollBar();
        emit rowsFinished();
    }
}

int DiffRowsView::measureRow(const Metrics &m, const SideBySideRow &row)
{
    switch (row.kind) {
    case SideBySideRow::Kind::hunkHeader:
        return WrappedText::make(row.text, m.header, m.fullTextWidth(), false).lineCount * m.header.lineHeight
            + 2 * kHeaderInsetY;
    case SideBySideRow::Kind::note:
        return WrappedText::make(row.text, m.note, m.fullTextWidth(), false).lineCount * m.note.lineHeight
            + 2 * kNoteInsetY;
    case SideBySideRow::Kind::pair:
        break;
    }
    const double width = m.cellTextWidth();
    const int leftLines = row.left ? WrappedText::make(row.left->text, m.text, width, false).lineCount : 1;
    const int rightLines = row.right ? WrappedText::make(row.right->text, m.text, width, false).lineCount : 1;
    return std::max(leftLines, rightLines) * m.text.lineHeight + 2 * kCellInsetY;
}

DiffRowsView::RowLayout DiffRowsView::buildLayout(const SideBySideRow &row) const
{
    const Metrics &m = *m_metrics;
    RowLayout layout;
    switch (row.kind) {
    case SideBySideRow::Kind::hunkHeader:
        layout.left = WrappedText::make(row.text, m.header, m.fullTextWidth(), true);
        break;
    case SideBySideRow::Kind::note:
        layout.left = WrappedText::make(row.text, m.note, m.fullTextWidth(), true);
        break;
    case SideBySideRow::Kind::pair:
        if (row.left)
            layout.left = WrappedText::make(row.left->text, m.text, m.cellTextWidth(), true);
        if (row.right)
            layout.right = WrappedText::make(row.right->text, m.text, m.cellTextWidth(), true);
        break;
    }
    return layout;
}

void DiffRowsView::relayout()
{
    const int width = viewport()->width();
    m_metrics->width = width;
    m_layoutWidth = width;
    m_layouts.clear();
    if (m_file) {
        const bool firstRows = m_rows.isEmpty();
        if (firstRows) {
            // The first screenful at once, so that the file shows with the
            // window; the worker goes on from there.
            SideBySideRowBuilder builder(*m_file);
            builder.appendRows(m_rows, kFirstPartRows);
            m_offsets.assign(1, 0);
            for (const SideBySideRow &row : std::as_const(m_rows))
                m_offsets.push_back(m_offsets.back() + measureRow(*m_metrics, row));
            updateScrollBar();
            if (!m_rows.isEmpty())
                emit rowsAppended(m_rows.size());
        }
        startLayout();
        if (firstRows) {
            // Measured just now at this width: nothing to measure anew.
            m_staleRows = 0;
            m_newHeights = {};
        }
        return;
    }
    m_offsets.assign(size_t(m_rows.size()) + 1, 0);
    int top = 0;
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        m_offsets[size_t(i)] = top;
        top += measureRow(*m_metrics, m_rows[i]);
    }
    m_offsets[size_t(m_rows.size())] = top;
    updateScrollBar();
}

void DiffRowsView::updateScrollBar()
{
    int content = m_offsets.empty() ? 0 : m_offsets.back();
    if (!m_finished)
        content = std::max(content, m_leastHeight);
    content += kBottomSpace;
    const int page = viewport()->height();
    verticalScrollBar()->setPageStep(page);
    verticalScrollBar()->setRange(0, std::max(0, content - page));
}

int DiffRowsView::rowTop(qsizetype row) const
{
    return m_offsets[size_t(row)];
}

int DiffRowsView::rowHeight(qsizetype row) const
{
    return m_offsets[size_t(row) + 1] - m_offsets[size_t(row)];
}

qsizetype DiffRowsView::rowAt(int contentY) const
{
    if (m_rows.isEmpty())
        return -1;
    // The last row whose top is at or above the point.
    const auto end = m_offsets.begin() + m_rows.size();
    const auto found = std::upper_bound(m_offsets.begin(), end, contentY);
    return std::clamp<qsizetype>(qsizetype(found - m_offsets.begin()) - 1, 0, m_rows.size() - 1);
}

std::optional<std::pair<qsizetype, qsizetype>> DiffRowsView::visibleRows() const
{
    if (m_rows.isEmpty())
        return std::nullopt;
    const int top = verticalScrollBar()->value();
    const int bottom = top + std::max(1, viewport()->height()) - 1;
    if (top >= m_offsets.back())
        return std::nullopt;
    return std::make_pair(rowAt(top), rowAt(bottom));
}

QList<qsizetype> DiffRowsView::heldRows() const
{
    QList<qsizetype> held = m_layouts.keys();
    std::sort(held.begin(), held.end());
    return held;
}

void DiffRowsView::paintEvent(QPaintEvent *event)
{
    if (m_layoutWidth != viewport()->width())
        relayout();
    QPainter painter(viewport());
    painter.setClipRect(event->rect());
    const auto visible = visibleRows();
    // Keep the layouts of the rows on screen only.
    for (auto it = m_layouts.begin(); it != m_layouts.end();) {
        if (!visible || it.key() < visible->first || it.key() > visible->second)
            it = m_layouts.erase(it);
        else
            ++it;
    }
    if (!visible)
        return;
    const int scroll = verticalScrollBar()->value();
    for (qsizetype i = visible->first; i <= visible->second; ++i) {
        auto &layout = m_layouts[i];
        if (!layout) {
            layout = std::make_shared<RowLayout>(buildLayout(m_rows[i]));
            ++m_builtCount;
        }
        const int top = m_offsets[size_t(i)] - scroll;
        if (m_staleRows > 0) {
            // Heights from another width while they are measured anew: each
            // row keeps to its own.
            painter.save();
            painter.setClipRect(QRect(0, top, viewport()->width(), rowHeight(i)), Qt::IntersectClip);
            paintRow(painter, i, *layout, top);
            painter.restore();
        } else {
            paintRow(painter, i, *layout, top);
        }
    }
}

void DiffRowsView::paintRow(QPainter &painter, qsizetype index, const RowLayout &layout, int top) const
{
    using namespace GitDiffStyle;
    const Metrics &m = *m_metrics;
    const SideBySideRow &row = m_rows[index];
    const int height = rowHeight(index);
    const QRect rowRect(0, top, m.width, height);

    switch (row.kind) {
    case SideBySideRow::Kind::hunkHeader:
        painter.fillRect(rowRect, withAlpha(Palette::diffHunkHeaderGround(), 0.80));
        painter.setPen(infoTint());
        layout.left.paint(painter, m.header, QPointF(kHeaderInsetX, top + kHeaderInsetY));
        break;
    case SideBySideRow::Kind::note:
        painter.fillRect(rowRect, withAlpha(Palette::white(), 0.05));
        painter.setPen(withAlpha(Palette::white(), 0.72));
        layout.left.paint(painter, m.note, QPointF(kHeaderInsetX, top + kNoteInsetY));
        break;
    case SideBySideRow::Kind::pair: {
        const int half = m.halfWidth();
        const auto paintCell
            = [&](const std::optional<SideBySideRow::Cell> &cell, const WrappedText &text, int x, int width) {
                  const std::optional<LineKind> kind = cell ? std::optional<LineKind>(cell->kind) : std::nullopt;
                  const int lines = cell ? text.lineCount : 1;
                  const int cellHeight = lines * m.text.lineHeight + 2 * kCellInsetY;
                  const int cellTop = top + (height - cellHeight) / 2;
                  painter.fillRect(QRect(x, cellTop, width, cellHeight), backgroundColor(kind));
                  if (!cell)
                      return;
                  const int lineTop = cellTop + kCellInsetY;
                  painter.setFont(m.number.font);
                  painter.setPen(withAlpha(Palette::white(), 0.52));
                  painter.drawText(QRect(x + kCellInsetX, lineTop, kNumberWidth, m.text.lineHeight),
                      Qt::AlignRight | Qt::AlignVCenter, QString::number(cell->lineNumber));
                  painter.setFont(m.marker.font);
                  painter.setPen(markerColor(kind));
                  painter.drawText(
                      QRect(x + kCellInsetX + kNumberWidth + kCellSpacing, lineTop, kMarkerWidth, m.text.lineHeight),
                      Qt::AlignCenter, QString(cell->marker));
                  painter.setPen(textColor(kind));
                  text.paint(painter, m.text, QPointF(x + kTextOffset, lineTop));
              };
        paintCell(row.left, layout.left, 0, half);
        painter.fillRect(QRect(half, top, 1, height), withAlpha(Palette::white(), 0.06));
        paintCell(row.right, layout.right, half + 1, m.width - half - 1);
        painter.fillRect(QRect(0, top + height - 1, m.width, 1), withAlpha(Palette::white(), 0.03));
        break;
    }
    }

    if (const auto selected = selection(); selected && index >= selected->first && index <= selected->second)
        painter.fillRect(rowRect, withAlpha(palette().color(QPalette::Highlight), 0.28));
}

void DiffRowsView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    if (m_layoutWidth != viewport()->width())
        relayout();
    else
        updateScrollBar();
}

void DiffRowsView::scrollContentsBy(int, int)
{
    viewport()->update();
}

std::optional<std::pair<qsizetype, qsizetype>> DiffRowsView::selection() const
{
    if (m_anchor < 0 || m_cursor < 0)
        return std::nullopt;
    return std::make_pair(std::min(m_anchor, m_cursor), std::max(m_anchor, m_cursor));
}

void DiffRowsView::selectRows(qsizetype first, qsizetype last)
{
    if (m_rows.isEmpty())
        return;
    m_anchor = std::clamp<qsizetype>(first, 0, m_rows.size() - 1);
    m_cursor = std::clamp<qsizetype>(last, 0, m_rows.size() - 1);
    viewport()->update();
}

void DiffRowsView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || m_rows.isEmpty())
        return QAbstractScrollArea::mousePressEvent(event);
    const int y = int(event->position().y()) + verticalScrollBar()->value();
    if (y >= m_offsets.back())
        return;
    const qsizetype row = rowAt(y);
    if ((event->modifiers() & Qt::ShiftModifier) && m_anchor >= 0)
        m_cursor = row;
    else
        m_anchor = m_cursor = row;
    setFocus(Qt::MouseFocusReason);
    viewport()->update();
}

void DiffRowsView::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton) || m_anchor < 0)
        return QAbstractScrollArea::mouseMoveEvent(event);
    const int y = std::clamp(int(event->position().y()), 0, viewport()->height());
    m_cursor = rowAt(y + verticalScrollBar()->value());
    viewport()->update();
}

void DiffRowsView::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::Copy)) {
        copySelection();
        return;
    }
    if (event->matches(QKeySequence::SelectAll)) {
        selectRows(0, m_rows.size() - 1);
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

QString DiffRowsView::selectedText() const
{
    const auto selected = selection();
    if (!selected)
        return {};
    QStringList lines;
    QStringList removed;
    QStringList added;
    const auto flush = [&] {
        lines += removed;
        lines += added;
        removed.clear();
        added.clear();
    };
    for (qsizetype i = selected->first; i <= selected->second; ++i) {
        const SideBySideRow &row = m_rows[i];
        if (row.kind != SideBySideRow::Kind::pair) {
            flush();
            lines.append(row.text);
            continue;
        }
        if (row.left && row.left->kind == LineKind::context) {
            flush();
            lines.append(u' ' + row.left->text);
            continue;
        }
        // A deletion after rows without one starts a new block.
        if (row.left && !added.isEmpty() && added.size() > removed.size())
            flush();
        if (row.left)
            removed.append(u'-' + row.left->text);
        if (row.right)
            added.append(u'+' + row.right->text);
    }
    flush();
    return lines.join(u'\n') + u'\n';
}

void DiffRowsView::copySelection() const
{
    if (selection())
        QGuiApplication::clipboard()->setText(selectedText());
}
