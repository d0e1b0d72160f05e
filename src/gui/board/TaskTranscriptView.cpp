#include "gui/board/TaskTranscriptView.h"

#include "core/common/TurnAllowance.h"
#include "gui/common/BandedPainting.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/Palette.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScrollBar>
#include <QSet>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace {

// A role's bubble colours: the two ends of the gradient and the outline.
struct BubbleLook
{
    QColor top;
    QColor bottom;
    QColor border;
};

// A role value outside the four cases falls through to a look of default, invalid colours.
BubbleLook bubbleLook(BL_TaskConversationRole role)
{
    switch (role) {
    case BL_TaskConversationRole::manager:
        return {Palette::managerBubbleTop(), Palette::managerBubbleBottom(), Palette::managerBubbleBorder()};
    case BL_TaskConversationRole::worker:
        return {Palette::workerBubbleTop(), Palette::workerBubbleBottom(), Palette::workerBubbleBorder()};
    case BL_TaskConversationRole::tool:
        return {Palette::toolBubbleTop(), Palette::toolBubbleBottom(), Palette::toolBubbleBorder()};
    case BL_TaskConversationRole::system:
        return {Palette::systemBubbleTop(), Palette::systemBubbleBottom(), Palette::systemBubbleBorder()};
    }
    return {};
}

// One message of the transcript on its role's gradient.
class Bubble final : public QFrame
{
public:
    // The look is fixed when the bubble is built. This is why a line only ever takes rows of its
    // own role.
    Bubble(BL_TaskConversationRole role, QWidget *parent) : QFrame(parent), m_look(bubbleLook(role)) { }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Half-pixel insets put the 1-pixel outline on pixel centres. The extra 2 at the bottom
        // leave room for the shadow, which is the same shape moved 2 pixels down.
        const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -2.5);
        QPainterPath shape;
        shape.addRoundedRect(bounds, 13, 13);
        // The gradient runs diagonally from the top-left corner in the top colour to the
        // bottom-right corner in the bottom colour.
        QLinearGradient fill(bounds.topLeft(), bounds.bottomRight());
        fill.setColorAt(0, m_look.top);
        fill.setColorAt(1, m_look.bottom);
        const QPainterPath shadow = shape.translated(0, 2);
        BandedPainting::inBands(painter, rect(), [&] {
            painter.fillPath(shadow, Palette::bubbleShadow());
            painter.fillPath(shape, fill);
            painter.setPen(QPen(m_look.border, 1));
            painter.drawPath(shape);
        });
    }

private:
    BubbleLook m_look;
};

// A bubble's geometry: the space kept free on the side away from the
// speaker, and the margins around its header and text.
constexpr int kSpeakerGap = 36;
// Side margins of 13 and 13 make kBubbleSides 26, the width a bubble's text loses to its margins.
constexpr QMargins kBubbleMargins(13, 10, 13, 12);
constexpr int kBubbleSpacing = 4;
// What the margins take of a bubble's width.
constexpr int kBubbleSides = kBubbleMargins.left() + kBubbleMargins.right();

// The fonts of a bubble's header and text.
const QFont &headFont()
{
    static const QFont font = DarkAppearance::interfaceFont(9);
    return font;
}
const QFont &contentFont()
{
    static const QFont font = DarkAppearance::interfaceFont(11);
    return font;
}
const QFontMetrics &headMetrics()
{
    static const QFontMetrics metrics(headFont());
    return metrics;
}
const QFontMetrics &contentMetrics()
{
    static const QFontMetrics metrics(contentFont());
    return metrics;
}

// The length of each line of `text`, in characters.
template<typename Visit> void forEachLineLength(const QString &text, Visit &&visit)
{
    // Using `<=` visits one more line after the last newline: "ab\ncd" gives 2 then 2, "ab\n"
    // gives 2 then 0, and an empty text gives a single 0. Every text therefore counts at least one
    // line.
    for (qsizetype start = 0; start <= text.size();) {
        qsizetype end = text.indexOf(u'\n', start);
        if (end < 0)
            end = text.size();
        visit(end - start);
        start = end + 1;
    }
}

QString bubbleHtml(const QString &content)
{
    // The 120% line height is what the 1.2 factor in estimateHeight accounts for.
    return QStringLiteral("<div style=\"line-height:120%\">%1</div>")
        .arg(TaskDetailPresentation::linkifiedHtml(content));
}

QString bubbleHeader(const TaskDetailConversationRenderRow &row)
{
    return TaskDetailPresentation::roleLabel(row.role) + QStringLiteral(" \u2022 ")
        + TaskDetailPresentation::displayTime(row.timestamp);
}

} // namespace

// One row of the transcript as widgets: the bubble with its header and its
// text, beside a spacer on the side away from the speaker. Hidden ones are
// measured and rendered into the transcript; the live one is shown over its
// row.
class TranscriptBubbleLine final : public QWidget
{
public:
    TranscriptBubbleLine(const TaskDetailConversationRenderRow &row, int maxWidth, QWidget *parent)
        : QWidget(parent), m_row(row), m_maxWidth(maxWidth)
    {
        // Managers speak from the right: their spacer comes first and their header is
        // right-aligned. Every other role sits on the left, with the spacer after.
        const bool manager = row.role == BL_TaskConversationRole::manager;
        auto *lineLayout = new QHBoxLayout(this);
        lineLayout->setContentsMargins(0, 0, 0, 0);
        if (manager)
            lineLayout->addSpacerItem(new QSpacerItem(kSpeakerGap, 0, QSizePolicy::Expanding));
        m_bubble = new Bubble(row.role, this);
        m_bubble->setObjectName(QStringLiteral("taskDetailBubble"));
        m_bubble->setProperty("role", rawValue(row.role));
        m_bubble->setMaximumWidth(maxWidth);
        auto *bubbleLayout = new QVBoxLayout(m_bubble);
        bubbleLayout->setContentsMargins(kBubbleMargins);
        bubbleLayout->setSpacing(kBubbleSpacing);
        m_head = new QLabel(m_bubble);
        m_head->setObjectName(QStringLiteral("taskDetailBubbleHeader"));
        m_head->setTextFormat(Qt::PlainText);
        m_head->setFont(headFont());
        m_head->setAlignment(manager ? Qt::AlignRight : Qt::AlignLeft);
        m_head->setText(bubbleHeader(row));
        bubbleLayout->addWidget(m_head);
        m_content = new QLabel(m_bubble);
        m_content->setObjectName(QStringLiteral("taskDetailBubbleText"));
        m_content->setTextFormat(Qt::RichText);
        m_content->setWordWrap(true);
        m_content->setFont(contentFont());
        m_content->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
        // The label does not open links itself. linkActivated reaches the view only through the
        // live line, whose label liveBubble connects.
        m_content->setOpenExternalLinks(false);
        m_content->setText(bubbleHtml(row.content));
        // The text's maximum is the bubble's less its margins, so the text wraps inside the bubble
        // rather than widening it.
        m_content->setMaximumWidth(maxWidth - kBubbleSides);
        bubbleLayout->addWidget(m_content);
        lineLayout->addWidget(m_bubble);
        if (!manager)
            lineLayout->addSpacerItem(new QSpacerItem(kSpeakerGap, 0, QSizePolicy::Expanding));
    }

    const TaskDetailConversationRenderRow &row() const { return m_row; }
    QLabel *content() const { return m_content; }

    // Takes a row of the same role.
    void setRow(const TaskDetailConversationRenderRow &row, int maxWidth)
    {
        // Only the parts that differ are set again. Any change invalidates both layouts and drops
        // the cached picture, so the next picture() renders afresh; an unchanged row keeps its
        // picture.
        bool changed = false;
        if (row.timestamp != m_row.timestamp || row.role != m_row.role) {
            m_head->setText(bubbleHeader(row));
            changed = true;
        }
        if (row.content != m_row.content) {
            m_content->setText(bubbleHtml(row.content));
            changed = true;
        }
        if (maxWidth != m_maxWidth) {
            m_bubble->setMaximumWidth(maxWidth);
            m_content->setMaximumWidth(maxWidth - kBubbleSides);
            m_maxWidth = maxWidth;
            changed = true;
        }
        m_row = row;
        if (changed) {
            m_bubble->layout()->invalidate();
            layout()->invalidate();
            m_picture = QPixmap();
        }
    }

    // The height the whole line needs at this width, taken from its layout's height-for-width.
    int measure(int width) const { return heightForWidth(width); }

    // Lays the bubble out at once, shown or not.
    void layOut(int width, int height)
    {
        // A hidden widget is not laid out through the event loop, so both layouts get their
        // geometry here before render() paints the children.
        if (size() != QSize(width, height))
            resize(width, height);
        layout()->setGeometry(rect());
        m_bubble->layout()->setGeometry(m_bubble->rect());
    }

    bool hasPicture(int width, int height, qreal ratio) const
    {
        // The size is compared in pixels, so the ratio counts: a 300 by 80 row at ratio 2 needs a
        // 600 by 160 pixmap.
        return m_picture.size() == (QSizeF(width, height) * ratio).toSize() && m_picture.devicePixelRatio() == ratio;
    }

    // The row as painted at this size, kept until the row or size changes.
    const QPixmap &picture(int width, int height, qreal ratio)
    {
        if (!hasPicture(width, height, ratio)) {
            const QSize pixels = (QSizeF(width, height) * ratio).toSize();
            layOut(width, height);
            // The pixmap starts transparent and only the children are drawn. The area outside the
            // rounded bubble, and the spacer, stay see-through over the viewport.
            m_picture = QPixmap(pixels);
            m_picture.setDevicePixelRatio(ratio);
            m_picture.fill(Qt::transparent);
            render(&m_picture, QPoint(), QRegion(), QWidget::DrawChildren);
        }
        return m_picture;
    }

private:
    TaskDetailConversationRenderRow m_row;
    int m_maxWidth = 0;
    Bubble *m_bubble = nullptr;
    QLabel *m_head = nullptr;
    QLabel *m_content = nullptr;
    QPixmap m_picture;
};

TaskTranscriptView::TaskTranscriptView(QWidget *parent) : QAbstractScrollArea(parent)
{
    // Mouse tracking lets a hover with no button held pick the live bubble. The viewport fills no
    // background of its own.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    viewport()->setMouseTracking(true);
    verticalScrollBar()->setSingleStep(20);
}

TaskTranscriptView::~TaskTranscriptView() = default;

int TaskTranscriptView::lineWidth() const
{
    // The width every row is laid out in: for a 520-pixel viewport, 520 less twice kSideMargin.
    return viewport()->width() - 2 * kSideMargin;
}

int TaskTranscriptView::estimateHeight(const TaskDetailConversationRenderRow &row) const
{
    // The text's length over the width it wraps in, line by line: close
    // enough for a row out of view, which is measured once it comes in.
    const QFontMetrics &content = contentMetrics();
    // Example: a 400 bubble maximum in a 500 line gives min(400, 464) less 26, a 374-pixel wrap.
    // With an average character of 7 pixels that is about 53 characters a line, so a 120-character
    // line counts 3 lines and an empty line counts 1.
    const int wrapWidth = std::max(40, std::min(m_maxBubbleWidth, lineWidth() - kSpeakerGap) - kBubbleSides);
    const double perLine = std::max(1.0, double(wrapWidth) / std::max(1, content.averageCharWidth()));
    int lines = 0;
    forEachLineLength(
        row.content, [&](qsizetype length) { lines += std::max(1, int(std::ceil(double(length) / perLine))); });
    // Lines times line spacing times 1.2, plus the header line, the spacing between header and
    // text, and the top and bottom margins.
    return int(lines * content.lineSpacing() * 1.2) + headMetrics().lineSpacing() + kBubbleSpacing
        + kBubbleMargins.top() + kBubbleMargins.bottom();
}

QRect TaskTranscriptView::rowRect(int row) const
{
    if (row < 0 || row >= m_entries.size())
        return {};
    // In viewport coordinates, the row's content top less the scroll value. An out-of-range row
    // gives an empty rectangle, which contains no point.
    return QRect(kSideMargin, m_tops[row] - verticalScrollBar()->value(), lineWidth(), heightOf(m_entries[row]));
}

int TaskTranscriptView::measuredRowCount() const
{
    // Counts rows whose height has been measured; unmeasured rows hold -1.
    return int(std::count_if(m_entries.cbegin(), m_entries.cend(), [](const Entry &e) { return e.height >= 0; }));
}

int TaskTranscriptView::rowAt(int contentY) const
{
    // The last row whose top is at or above the y: with tops 8, 100 and 250, y 120 gives row 1 and
    // y 0 gives row 0. A y past the last top gives the last row.
    const auto after = std::upper_bound(m_tops.cbegin(), m_tops.cend(), contentY);
    return std::max(0, int(after - m_tops.cbegin()) - 1);
}

void TaskTranscriptView::layoutRows()
{
    m_tops.resize(m_entries.size());
    // Tops start at kEndMargin and are kRowSpacing apart. The content ends kEndMargin after the
    // last row, or is 0 with no rows. The scroll range is the part that overhangs the viewport, 0
    // when everything fits.
    int y = kEndMargin;
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        m_tops[i] = y;
        y += heightOf(m_entries[i]) + kRowSpacing;
    }
    m_contentHeight = m_entries.isEmpty() ? 0 : y - kRowSpacing + kEndMargin;
    QScrollBar *bar = verticalScrollBar();
    bar->setPageStep(viewport()->height());
    bar->setRange(0, std::max(0, m_contentHeight - viewport()->height()));
}

TaskTranscriptView::Anchor TaskTranscriptView::anchor() const
{
    const QScrollBar *bar = verticalScrollBar();
    Anchor anchor;
    // Also true when nothing scrolls, since the value and the maximum are both 0 then.
    anchor.atEnd = bar->value() >= bar->maximum();
    // The anchor is the row at the view's top, taken only when the tops are in step with the
    // entries. The offset is how far the view's top lies into that row.
    if (!m_entries.isEmpty() && m_tops.size() == m_entries.size()) {
        const int row = rowAt(bar->value());
        anchor.id = m_entries[row].row.id;
        anchor.offset = bar->value() - m_tops[row];
    }
    return anchor;
}

void TaskTranscriptView::settle(const Anchor &anchor, bool keepEnd)
{
    // setRange and setValue can call scrollContentsBy, which would settle again; the flag makes
    // those nested calls return.
    if (m_settling)
        return;
    m_settling = true;
    const int width = lineWidth();
    // A new line width makes every measured height and estimate stale, since the text wraps anew.
    if (width != m_width) {
        m_width = width;
        for (Entry &entry : m_entries)
            entry.height = entry.estimate = -1;
    }
    for (Entry &entry : m_entries)
        if (entry.estimate < 0)
            entry.estimate = estimateHeight(entry.row);

    QScrollBar *bar = verticalScrollBar();
    const auto place = [&] {
        layoutRows();
        qsizetype at = -1;
        // With keepEnd, a reader at the end stays at the end whatever row was on top. Otherwise
        // the anchored row is found by id and kept at the same offset. If it is gone and the view
        // was not at the end, the value stays where setRange clamps it.
        if (anchor.id && !(keepEnd && anchor.atEnd)) {
            for (qsizetype i = 0; i < m_entries.size() && at < 0; ++i)
                if (m_entries[i].row.id == *anchor.id)
                    at = i;
        }
        if (at >= 0)
            bar->setValue(m_tops[at] + anchor.offset);
        else if (anchor.atEnd)
            bar->setValue(bar->maximum());
    };
    bool measuredOne = false;
    bool leftOver = false;
    // Each pass lays out, restores the place, then measures the unmeasured rows now in view. A
    // height that differs from its estimate moves the rows below, so another pass follows, up to
    // eight. The first measurement is always made; further ones only while TurnAllowance::allows()
    // permits.
    for (int pass = 0; pass < 8 && !leftOver; ++pass) {
        place();
        if (width <= 0 || m_entries.isEmpty())
            break;
        bool changed = false;
        const int top = bar->value();
        const int bottom = top + viewport()->height();
        for (int row = rowAt(top); row < m_entries.size() && m_tops[row] < bottom; ++row) {
            Entry &entry = m_entries[row];
            if (entry.height >= 0)
                continue;
            if (measuredOne && !TurnAllowance::allows()) {
                leftOver = true; // measured on a later turn
                break;
            }
            entry.height = rendererFor(row)->measure(width);
            measuredOne = true;
            changed = changed || entry.height != entry.estimate;
        }
        // When measuring stops early, the heights measured so far still go into the layout before
        // the rest is posted to settleLater.
        if (leftOver && changed)
            place();
        if (!changed)
            break;
    }
    if (leftOver)
        settleLater();
    placeLive();
    viewport()->update();
    m_settling = false;
}

void TaskTranscriptView::settleLater()
{
    // At most one settle is posted at a time. It runs from the event loop with keepEnd, and its
    // time is added to m_paintNanoseconds.
    if (std::exchange(m_resettlePosted, true))
        return;
    QTimer::singleShot(0, this, [this] {
        m_resettlePosted = false;
        QElapsedTimer measuring;
        measuring.start();
        settle(anchor(), true);
        m_paintNanoseconds += measuring.nsecsElapsed();
    });
}

void TaskTranscriptView::repaintLater(const QRegion &rows)
{
    // Only the rows left bare: the rest of the view stays as painted.
    m_bareRegion += rows;
    // One posted update at a time. Rows left bare in the meantime join m_bareRegion and are
    // updated together with it.
    if (std::exchange(m_repaintPosted, true))
        return;
    QTimer::singleShot(0, this, [this] {
        m_repaintPosted = false;
        viewport()->update(std::exchange(m_bareRegion, QRegion()));
    });
}

void TaskTranscriptView::setRows(const QList<TaskDetailConversationRenderRow> &rows)
{
    // The place is read from the old entries, before they are replaced.
    const Anchor place = anchor();
    // The entries there are, by id (an id twice keeps its order).
    QHash<QUuid, QList<qsizetype>> kept;
    // Indices per id, in order, so the second row with an id is matched to the second old entry
    // with that id.
    kept.reserve(m_entries.size());
    for (qsizetype i = 0; i < m_entries.size(); ++i)
        kept[m_entries[i].row.id].append(i);
    QList<Entry> entries;
    entries.reserve(rows.size());
    for (const TaskDetailConversationRenderRow &row : rows) {
        Entry entry;
        entry.row = row;
        auto found = kept.find(row.id);
        if (found != kept.end() && !found->isEmpty()) {
            const Entry &old = m_entries[found->takeFirst()];
            // An old entry is kept whole, with its measured height, estimate and bare caches, only
            // for an identical row. A changed row starts unmeasured and is estimated again in
            // settle.
            if (old.row == row)
                entry = old;
        }
        entries.append(entry);
    }
    // The bubbles laid out for rows that went go with them.
    QSet<QUuid> ids;
    ids.reserve(entries.size());
    for (const Entry &entry : std::as_const(entries))
        ids.insert(entry.row.id);
    // Renderers whose ids are no longer in the rows go to the spare pool and leave the use order.
    for (auto it = m_renderers.begin(); it != m_renderers.end();) {
        if (ids.contains(it.key())) {
            ++it;
            continue;
        }
        m_rendererOrder.removeOne(it.key());
        release(it.value());
        it = m_renderers.erase(it);
    }
    m_entries = std::move(entries);
    // keepEnd is false, so a reader at the end stays on the row being read instead of being
    // carried down to rows added below.
    settle(place, false);
}

void TaskTranscriptView::setBubbleMaxWidth(int width)
{
    if (width == m_maxBubbleWidth)
        return;
    const Anchor place = anchor();
    m_maxBubbleWidth = width;
    // This makes settle() treat the width as new and reset every height and estimate, since the
    // wrap width has changed.
    m_width = -1; // every height anew
    settle(place, true);
}

TranscriptBubbleLine *TaskTranscriptView::rendererFor(int row)
{
    const TaskDetailConversationRenderRow &wanted = m_entries[row].row;
    TranscriptBubbleLine *renderer = m_renderers.value(wanted.id);
    // A line's bubble colours are fixed when it is built, so a row whose role changed needs a
    // different line.
    if (renderer && renderer->row().role != wanted.role) {
        m_renderers.remove(wanted.id);
        m_rendererOrder.removeOne(wanted.id);
        release(renderer);
        renderer = nullptr;
    }
    if (renderer) {
        // A renderer that is found moves to the end of m_rendererOrder, the most recently used
        // place.
        m_rendererOrder.removeOne(wanted.id);
    } else {
        // A spare one of the same role takes the row: making and styling
        // the widgets anew costs more than new texts.
        const auto spare = std::find_if(m_spareRenderers.begin(), m_spareRenderers.end(),
            [&](const TranscriptBubbleLine *line) { return line->row().role == wanted.role; });
        if (spare != m_spareRenderers.end()) {
            renderer = *spare;
            m_spareRenderers.erase(spare);
        } else {
            // Kept hidden: it only measures and renders pictures and is never shown.
            renderer = new TranscriptBubbleLine(wanted, m_maxBubbleWidth, this);
            renderer->hide();
        }
        m_renderers.insert(wanted.id, renderer);
        // The oldest ids are evicted before the new id is appended, so the order holds at most
        // kRendererLimit ids.
        while (m_rendererOrder.size() >= kRendererLimit) {
            release(m_renderers.take(m_rendererOrder.first()));
            m_rendererOrder.removeFirst();
        }
    }
    // Updates the texts and the width; the cached picture survives only if nothing changed.
    renderer->setRow(wanted, m_maxBubbleWidth);
    m_rendererOrder.append(wanted.id);
    return renderer;
}

void TaskTranscriptView::release(TranscriptBubbleLine *renderer)
{
    // The spare pool is capped at kRendererLimit too; renderers beyond it are deleted.
    if (m_spareRenderers.size() < kRendererLimit)
        m_spareRenderers.append(renderer);
    else
        delete renderer;
}

TranscriptBubbleLine *TaskTranscriptView::paintedRenderer(int row, qreal ratio) const
{
    const Entry &entry = m_entries[row];
    TranscriptBubbleLine *renderer = m_renderers.value(entry.row.id);
    // Returned only when its picture is current for this row's content, measured height, width and
    // pixel ratio, so the paint can draw it without rendering anything.
    return renderer && entry.height >= 0 && renderer->row() == entry.row
            && renderer->hasPicture(m_width, entry.height, ratio)
        ? renderer
        : nullptr;
}

void TaskTranscriptView::paintBareBubble(QPainter &painter, const QRect &rect, Entry &entry) const
{
    // A stand-in for a turn or so, cheap to draw: the bubble in its role's
    // colour with its header and its text as plain text, without the
    // smoothing, shadow and gradient of the real one. A row can stand in
    // for several turns while a long run's output streams in: its header
    // and width are worked out once.
    const QString &text = entry.row.content;
    // Cached in the entry, which is replaced whenever its row changes, so the cache always matches
    // the row.
    if (entry.bareTextWidth < 0) {
        entry.bareHeader = bubbleHeader(entry.row);
        entry.bareTextWidth = 0;
        // start tracks where each line begins, stepping past the newline with the +1.
        forEachLineLength(text, [&, start = qsizetype(0)](qsizetype length) mutable {
            entry.bareTextWidth
                = std::max(entry.bareTextWidth, contentMetrics().horizontalAdvance(text.mid(start, length)));
            start += length + 1;
        });
    }
    const int textWidth = entry.bareTextWidth;
    // Example: a 500-wide rect with a 400 maximum gives widest = min(400, 464) = 400. A widest
    // line of 120 pixels then gives a 120 + 26 + 1 = 147-pixel bubble.
    const int widest = std::max(0, std::min(m_maxBubbleWidth, rect.width() - kSpeakerGap));
    const int width = std::min(widest, textWidth + kBubbleSides + 1);
    const bool manager = entry.row.role == BL_TaskConversationRole::manager;
    // Manager bubbles align to the right. The height is 3 less, as the real bubble leaves room for
    // its shadow.
    const QRect bounds(manager ? rect.right() + 1 - width : rect.left(), rect.top(), width, rect.height() - 3);
    const BubbleLook look = bubbleLook(entry.row.role);
    QColor fill = look.top;
    // The fill is the mean of the gradient's two ends, channel by channel, alpha included.
    fill.setRgbF((look.top.redF() + look.bottom.redF()) / 2, (look.top.greenF() + look.bottom.greenF()) / 2,
        (look.top.blueF() + look.bottom.blueF()) / 2, (look.top.alphaF() + look.bottom.alphaF()) / 2);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    BandedPainting::inBands(painter, bounds, [&] { painter.drawRoundedRect(bounds, 13, 13); });
    const QRect inside = bounds.marginsRemoved(kBubbleMargins);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.setFont(headFont());
    const int headHeight = headMetrics().lineSpacing();
    painter.drawText(QRect(inside.left(), inside.top(), inside.width(), headHeight),
        (manager ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter, entry.bareHeader);
    painter.setFont(contentFont());
    painter.drawText(inside.adjusted(0, headHeight + kBubbleSpacing, 0, 0), Qt::TextWordWrap, text);
    painter.restore();
}

void TaskTranscriptView::paintEvent(QPaintEvent *event)
{
    // Nothing is drawn until settle has set a positive width.
    if (m_entries.isEmpty() || m_width <= 0)
        return;
    QElapsedTimer painting;
    painting.start();
    QPainter painter(viewport());
    const int value = verticalScrollBar()->value();
    const qreal ratio = viewport()->devicePixelRatioF();
    const QRect area = event->rect();
    bool madeOne = false;
    QRegion leftBare;
    // Walks from the row at the exposed area's top until a row's top passes the exposed bottom.
    for (int row = rowAt(value + area.top()); row < m_entries.size() && m_tops[row] - value < area.bottom() + 1;
         ++row) {
        Entry &entry = m_entries[row];
        if (m_live && m_live->isVisible() && m_live->row().id == entry.row.id)
            continue; // the live bubble shows this one
        const QPoint at(kSideMargin, m_tops[row] - value);
        // A current picture is drawn as it is and uses none of the turn's allowance.
        if (TranscriptBubbleLine *painted = paintedRenderer(row, ratio)) {
            painter.drawPixmap(at, painted->picture(m_width, entry.height, ratio));
            continue;
        }
        // Making a picture takes a while: once the turn's allowance is
        // spent a row shows as its bare bubble until a later paint.
        if (madeOne && !TurnAllowance::allows()) {
            const QRect rowRect(at, QSize(m_width, heightOf(entry)));
            paintBareBubble(painter, rowRect, entry);
            leftBare += rowRect;
            continue;
        }
        // The first missing picture of each paint is always made, so every paint makes some
        // progress.
        TranscriptBubbleLine *renderer = rendererFor(row);
        if (entry.height < 0)
            entry.height = renderer->measure(m_width); // settled at the next change
        painter.drawPixmap(at, renderer->picture(m_width, entry.height, ratio));
        madeOne = true;
    }
    // Rows left bare are repainted from a later turn of the event loop, when their pictures may be
    // made.
    if (!leftBare.isEmpty())
        repaintLater(leftBare);
    m_paintNanoseconds += painting.nsecsElapsed();
}

void TaskTranscriptView::resizeEvent(QResizeEvent *event)
{
    // The anchor is read before the base class takes the new size, so settle can keep the reader's
    // row, or the end.
    const Anchor place = anchor();
    QAbstractScrollArea::resizeEvent(event);
    settle(place, true);
}

void TaskTranscriptView::scrollContentsBy(int, int dy)
{
    // The viewport's pixels move by dy, so only the uncovered strip needs repainting.
    viewport()->scroll(0, dy);
    m_bareRegion.translate(0, dy); // the bare rows moved with the rest
    // Scrolls caused by settle itself stop here. Any other scroll settles, measuring the rows that
    // came into view.
    if (m_settling)
        return;
    QElapsedTimer measuring;
    measuring.start();
    settle(anchor(), true);
    m_paintNanoseconds += measuring.nsecsElapsed();
}

QWidget *TaskTranscriptView::liveBubble(int row)
{
    if (row < 0 || row >= m_entries.size())
        return nullptr;
    const TaskDetailConversationRenderRow &wanted = m_entries[row].row;
    // A live line showing another row, or the same id with another role, is removed rather than
    // reused.
    if (m_live && (m_live->row().id != wanted.id || m_live->row().role != wanted.role))
        dropLive();
    if (!m_live) {
        m_live = new TranscriptBubbleLine(wanted, m_maxBubbleWidth, viewport());
        // Only the live line's label is connected, since it is the only line shown and clickable.
        connect(m_live->content(), &QLabel::linkActivated, this, &TaskTranscriptView::linkActivated);
    }
    placeLive();
    if (m_live) {
        m_live->show();
        // paintEvent skips the live row, so the row is repainted without its picture underneath
        // the shown line.
        viewport()->update(rowRect(row));
    }
    return m_live;
}

void TaskTranscriptView::placeLive()
{
    if (!m_live)
        return;
    qsizetype at = -1;
    // The live row is matched by id and role. A row that left or changed role drops the live line.
    for (qsizetype i = 0; i < m_entries.size() && at < 0; ++i)
        if (m_entries[i].row.id == m_live->row().id && m_entries[i].row.role == m_live->row().role)
            at = i;
    if (at < 0) {
        dropLive();
        return;
    }
    m_live->setRow(m_entries[at].row, m_maxBubbleWidth);
    // The live line follows its row's current top after any scroll or new layout.
    m_live->setGeometry(rowRect(int(at)));
}

void TaskTranscriptView::dropLive()
{
    if (!m_live)
        return;
    // The geometry is saved before deletion so the uncovered area can be repainted with the row's
    // picture again.
    const QRect was = m_live->geometry();
    m_live->hide();
    m_live->deleteLater();
    m_live = nullptr;
    viewport()->update(was);
}

void TaskTranscriptView::mouseMoveEvent(QMouseEvent *event)
{
    QAbstractScrollArea::mouseMoveEvent(event);
    // While a press is being forwarded, every move goes to the label, so a drag selects its text.
    if (m_forwardTo) {
        forwardMouse(event);
        return;
    }
    // A selection stays until the reader presses elsewhere.
    if (event->buttons() != Qt::NoButton || (m_live && m_live->content()->hasSelectedText()))
        return;
    // The pointer's content y picks the row. The rect check leaves out the spacing and margins
    // between rows.
    const int y = int(event->position().y()) + verticalScrollBar()->value();
    const int row = rowAt(y);
    if (row < m_entries.size() && rowRect(row).contains(event->position().toPoint()))
        liveBubble(row);
}

void TaskTranscriptView::mousePressEvent(QMouseEvent *event)
{
    QAbstractScrollArea::mousePressEvent(event);
    // A press on a bubble that is not the live one (another holds a
    // selection): it becomes the live one and takes the press.
    const int y = int(event->position().y()) + verticalScrollBar()->value();
    const int row = rowAt(y);
    if (row >= m_entries.size() || !rowRect(row).contains(event->position().toPoint()))
        return;
    liveBubble(row);
    if (!m_live)
        return;
    // The live line may be new, so its layout is activated to give the label its geometry before
    // the press is mapped into it.
    m_live->layout()->activate();
    QLabel *label = m_live->content();
    if (!label->rect().contains(label->mapFrom(viewport(), event->position().toPoint())))
        return;
    // From here, moves and the release go to this label, until the release clears it.
    m_forwardTo = label;
    forwardMouse(event);
}

void TaskTranscriptView::mouseReleaseEvent(QMouseEvent *event)
{
    QAbstractScrollArea::mouseReleaseEvent(event);
    if (m_forwardTo) {
        forwardMouse(event);
        m_forwardTo = nullptr;
    }
}

void TaskTranscriptView::forwardMouse(QMouseEvent *event)
{
    if (!m_forwardTo)
        return;
    // The event is rebuilt with the label-local position, keeping the scene and global positions,
    // buttons, modifiers and device. sendEvent delivers it at once.
    const QPointF local = m_forwardTo->mapFrom(viewport(), event->position());
    QMouseEvent forwarded(event->type(), local, event->scenePosition(), event->globalPosition(), event->button(),
        event->buttons(), event->modifiers(), event->pointingDevice());
    QApplication::sendEvent(m_forwardTo, &forwarded);
}
