/*
 * Draws one task's card on the board: a header with icon, tag, killed marker and delete button, a
 * title, a diff-count pill, a submitter line, and a details section shown only while the pointer
 * is over the card. build() creates the widget tree once; refresh() then pushes the current task,
 * style, kill request and render model into those widgets, and update() replaces that state and
 * refreshes again, so widgets are reused rather than rebuilt. Painting draws the rounded gradient
 * frame and its border from a shared pixmap cache, while an endlessly looping animation advances a
 * glow rotation for visible in-progress cards. A left press and release becomes the open-details
 * callback, and a press moved past the drag distance becomes a text drag carrying the task's
 * upper-case id. Every action leaves through a callback; the card changes no task itself.
 */
#include "gui/board/TaskCardView.h"

#include "core/board/TaskDetailPresentation.h"
#include "core/common/Text.h"
#include "core/common/UuidText.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/Palette.h"
#include "gui/common/Style.h"
#include "gui/common/SymbolIcons.h"

#include <QApplication>
#include <QConicalGradient>
#include <QDrag>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QPushButton>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

// Corner radius shared by the fill shape and every border stroke, so the border follows the filled
// outline.
constexpr double kRadius = 10;
// Rotation is quantised to steps of this size: one 360-degree turn yields 36 distinct frames,
// which bounds both the repaints and the cached frame pixmaps per card size.
constexpr double kGlowStepDegrees = 10;

// The small caption font used by the tag, the killed text, the pill, the delete glyph and the
// detail lines.
QFont smallCaption(QFont::Weight weight = QFont::Normal)
{
    return DarkAppearance::interfaceFont(9, weight);
}

// Text colours go through the palette: a style sheet per label costs a
// restyle each time a card is built or changed.
void setTextColor(QWidget *widget, const QColor &color)
{
    // Returning early when the colour already matches means a refresh with unchanged colours
    // leaves the widget's palette untouched.
    QPalette palette = widget->palette();
    if (palette.color(QPalette::WindowText) == color)
        return;
    palette.setColor(QPalette::WindowText, color);
    // Text is set as well as WindowText so the label shows the colour whichever of the two roles
    // its style reads.
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

} // namespace

// A card's text that never pushes the card wider: a line shortened with "…"
// at its end (what it names stays readable at its start), a title
// of at most two lines whose second line ends in "…", or a line whose font
// steps down until the whole text fits (an id is never shown cut). text()
// is what is drawn; fullText() the whole text.
class CardText final : public QLabel
{
public:
    enum class Fit { elideRight, twoLines, shrink };

    CardText(Fit fit, const char *objectName, const QFont &font, QWidget *parent)
        : QLabel(parent), m_fit(fit), m_font(font)
    {
        setObjectName(QLatin1String(objectName));
        setFont(font);
        setTextFormat(Qt::PlainText);
        setMinimumWidth(0);
        // A zero minimum width and an ignored horizontal policy let the layout give the label any
        // width, so a long text never widens the card; fit() then shapes the text to whatever
        // width arrives.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        if (fit == Fit::twoLines) {
            setWordWrap(true);
            setAlignment(Qt::AlignLeft | Qt::AlignTop);
            // Capped at two line spacings plus one pixel, so a wrapped title never shows a third
            // line.
            setMaximumHeight(QFontMetrics(font).lineSpacing() * 2 + 1);
        }
    }

    const QString &fullText() const { return m_full; }
    void setFullText(const QString &text)
    {
        // An unchanged non-empty text skips the refit; an empty text always refits, so the first
        // call with an empty string still sets the label.
        if (m_full == text && !m_full.isEmpty())
            return;
        m_full = text;
        fit();
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        // The elided or shrunk result depends on the width the layout assigned, so every resize
        // refits.
        fit();
    }

private:
    void fit()
    {
        // A card never shows more than the head of a text, however long the
        // text is: only the head is measured.
        const QString shown = Text::displayHead(m_full);
        const int available = contentsRect().width();
        // Before the first layout the width can be zero; the head is then shown as it is, and the
        // next resizeEvent fits it.
        if (available <= 0) {
            setText(shown);
            return;
        }
        switch (m_fit) {
        case Fit::elideRight:
            setText(QFontMetrics(m_font).elidedText(shown, Qt::ElideRight, available));
            break;
        case Fit::twoLines:
            setText(twoLines(shown, available));
            break;
        case Fit::shrink: {
            // Each fit starts again from the configured font, so a label that widens can regrow
            // its text.
            QFont font = m_font;
            // The full text, not the head, is measured and shown here; the size drops by 0.5
            // points while it is too wide, stopping at 5 points. Example: an id needing 230 points
            // at 8 points in 200 available steps through 7.5, 7.0 and so on until it fits or
            // reaches 5.
            while (font.pointSizeF() > 5 && QFontMetricsF(font).horizontalAdvance(m_full) > available)
                font.setPointSizeF(font.pointSizeF() - 0.5);
            // The font is set only when the fitted size differs, so a refit at the same size
            // causes no font change.
            if (font != this->font())
                setFont(font);
            setText(m_full);
            break;
        }
        }
    }

    // The text as two wrapped lines at most, the second shortened with "…".
    QString twoLines(const QString &text, int width) const
    {
        // Up to three lines are laid out at the label's width; a valid third line is the sign that
        // the text does not fit in two.
        QTextLayout layout(text, m_font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        QTextLine first = layout.createLine();
        if (first.isValid())
            first.setLineWidth(width);
        QTextLine second = layout.createLine();
        if (second.isValid())
            second.setLineWidth(width);
        const bool more = second.isValid() && layout.createLine().isValid();
        layout.endLayout();
        // With one or two lines the text is returned whole and the label's own word wrap shows it.
        if (!more)
            return text;
        // The head is exactly the first laid-out line, trimmed of its break space; the rest runs
        // from the second line's start with whitespace collapsed, then is elided to one line.
        // Example: a title worth three lines becomes its first line, a newline, and the second and
        // third squeezed into one line ending in an ellipsis.
        const QString head = text.left(first.textStart() + first.textLength()).trimmed();
        const QString rest = text.mid(second.textStart()).simplified();
        return head + u'\n' + QFontMetrics(m_font).elidedText(rest, Qt::ElideRight, width);
    }

    Fit m_fit;
    QFont m_font;
    QString m_full;
};

// Any name other than these five, including the "glow" border name, falls back to gray.
QColor CardColors::named(const QString &name)
{
    if (name == u"red")
        return Palette::red();
    if (name == u"blue")
        return Palette::blue();
    if (name == u"green")
        return Palette::green();
    if (name == u"orange")
        return Palette::orange();
    if (name == u"yellow")
        return Palette::yellow();
    return Palette::gray();
}

// The two stops of the card's diagonal background gradient for a status; the last return covers a
// value outside the listed statuses.
std::pair<QColor, QColor> CardColors::ground(BL_TaskStatus status)
{
    switch (status) {
    case BL_TaskStatus::backlog:
        return {Palette::cardBacklogStart(), Palette::cardBacklogEnd()};
    case BL_TaskStatus::queued:
        return {Palette::cardQueuedStart(), Palette::cardQueuedEnd()};
    case BL_TaskStatus::inProgress:
        return {Palette::cardInProgressStart(), Palette::cardInProgressEnd()};
    case BL_TaskStatus::completed:
        return {Palette::cardCompletedStart(), Palette::cardCompletedEnd()};
    case BL_TaskStatus::failed:
        return {Palette::cardFailedStart(), Palette::cardFailedEnd()};
    }
    return {Palette::black(), Palette::black()};
}

TaskCardView::TaskCardView(const BL_Task &task, const BL_TaskStyleToken &style, bool isKillRequested,
    const TaskCardRenderModel &renderModel, const Clock &clock, Callbacks callbacks, QWidget *parent)
    : QWidget(parent),
      m_task(task),
      m_style(style),
      m_killRequested(isKillRequested),
      m_model(renderModel),
      m_clock(clock),
      m_callbacks(std::move(callbacks))
{
    // The object name embeds the upper-case task id, so each card's name is distinct and derived
    // from its task.
    setObjectName(QStringLiteral("taskCard:") + UuidText::upper(task.blID));
    setAttribute(Qt::WA_Hover);
    // Mouse tracking delivers move events even without a pressed button.
    setMouseTracking(true);
    // build() must run before refresh(), which writes into every widget it creates.
    build();
    refresh();
}

TaskCardView::~TaskCardView() = default;

void TaskCardView::build()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    m_icon = new QLabel(this);
    m_icon->setFixedSize(14, 14);
    m_tag = new QLabel(this);
    m_tag->setObjectName(QStringLiteral("taskCardTag"));
    m_tag->setFont(smallCaption());
    m_tag->setTextFormat(Qt::PlainText);
    // The marker: the stop symbol and "Killed" on a red capsule.
    m_killed = new QLabel(this);
    m_killed->setObjectName(QStringLiteral("taskCardKilled"));
    auto *killedRow = new QHBoxLayout(m_killed);
    killedRow->setContentsMargins(8, 2, 8, 2);
    killedRow->setSpacing(4);
    auto *stop = new QLabel(m_killed);
    stop->setPixmap(SymbolIcons::icon(QStringLiteral("stop.fill")).pixmap(10, 10));
    killedRow->addWidget(stop);
    auto *killedText = new QLabel(QStringLiteral("Killed"), m_killed);
    killedText->setFont(smallCaption(QFont::DemiBold));
    killedText->setObjectName(QStringLiteral("taskCardKilledText"));
    killedRow->addWidget(killedText);
    m_delete = new QToolButton(this);
    m_delete->setObjectName(QStringLiteral("taskCardDelete"));
    m_delete->setFixedSize(18, 18);
    m_delete->setText(QStringLiteral("\u2715"));
    m_delete->setFont(smallCaption(QFont::Bold));
    m_delete->setCursor(Qt::PointingHandCursor);
    // Each control checks its callback first, so a card built with empty callbacks simply ignores
    // that control.
    connect(m_delete, &QToolButton::clicked, this, [this] {
        if (m_callbacks.onDelete)
            m_callbacks.onDelete();
    });
    header->addWidget(m_icon);
    header->addWidget(m_tag);
    header->addWidget(m_killed);
    // The stretch pushes the delete button to the header's trailing edge.
    header->addStretch(1);
    header->addWidget(m_delete);
    layout->addLayout(header);

    m_title = new CardText(CardText::Fit::twoLines, "taskCardTitle", DarkAppearance::interfaceFont(11), this);
    layout->addWidget(m_title);

    m_pill = new QPushButton(this);
    m_pill->setObjectName(QStringLiteral("taskCardDiffPill"));
    m_pill->setCursor(Qt::PointingHandCursor);
    m_pill->setFont(smallCaption(QFont::DemiBold));
    connect(m_pill, &QPushButton::clicked, this, [this] {
        if (m_callbacks.onOpenGitDiff)
            m_callbacks.onOpenGitDiff();
    });
    // Left-aligned, the pill keeps its own width instead of filling the card's.
    layout->addWidget(m_pill, 0, Qt::AlignLeft);

    m_submitter = new CardText(CardText::Fit::elideRight, "taskCardSubmitter", smallCaption(), this);
    layout->addWidget(m_submitter);

    m_details = new QWidget(this);
    m_details->setObjectName(QStringLiteral("taskCardDetails"));
    auto *details = new QVBoxLayout(m_details);
    details->setContentsMargins(0, 0, 0, 0);
    details->setSpacing(8);
    // Long states are shortened with "…" rather than pushing the card wider;
    // the id steps its font down instead.
    auto addLine
        = [&](const char *name, CardText::Fit fit = CardText::Fit::elideRight, const QFont &font = smallCaption()) {
              auto *label = new CardText(fit, name, font, m_details);
              details->addWidget(label);
              return label;
          };
    // The four text lines, the two buttons and the id all live in the details widget, which is
    // shown only while hovered; refresh() decides per status which buttons appear.
    m_workerState = addLine("taskCardWorkerState");
    m_delegation = addLine("taskCardDelegation");
    m_lastActivity = addLine("taskCardLastActivity");
    m_updated = addLine("taskCardUpdated");
    m_forceDelegate = new QPushButton(QStringLiteral("Force delegate"), m_details);
    m_forceDelegate->setObjectName(QStringLiteral("taskCardForceDelegate"));
    m_forceDelegate->setFont(smallCaption());
    connect(m_forceDelegate, &QPushButton::clicked, this, [this] {
        if (m_callbacks.onDelegate)
            m_callbacks.onDelegate();
    });
    details->addWidget(m_forceDelegate, 0, Qt::AlignLeft);
    m_workerComplete = new QPushButton(QStringLiteral("Worker Complete"), m_details);
    m_workerComplete->setObjectName(QStringLiteral("taskCardWorkerComplete"));
    m_workerComplete->setFont(smallCaption());
    connect(m_workerComplete, &QPushButton::clicked, this, [this] {
        if (m_callbacks.onMarkDone)
            m_callbacks.onMarkDone();
    });
    details->addWidget(m_workerComplete, 0, Qt::AlignLeft);
    m_id = addLine("taskCardID", CardText::Fit::shrink, DarkAppearance::interfaceFont(8));
    // Text interaction is turned off, so the id cannot be selected.
    m_id->setTextInteractionFlags(Qt::NoTextInteraction);
    layout->addWidget(m_details);
    // Hidden until hovered; setHovered() and hideEvent() toggle it.
    m_details->setVisible(false);

    // One full turn every 1400 ms, looping forever (-1) until syncGlow() stops it; with 10-degree
    // steps that is at most 36 repaints per turn, about one every 39 ms.
    m_glow = new QVariantAnimation(this);
    m_glow->setStartValue(0.0);
    m_glow->setEndValue(360.0);
    m_glow->setDuration(1400);
    m_glow->setLoopCount(-1);
    connect(m_glow, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        // The border is drawn in steps of a few degrees; only a new step
        // repaints the card.
        const int before = int(m_rotation / kGlowStepDegrees);
        m_rotation = value.toDouble();
        if (int(m_rotation / kGlowStepDegrees) != before)
            QWidget::update();
    });
}

// All four inputs are replaced together before the single refresh, so the widgets never show a mix
// of old and new state.
void TaskCardView::update(
    const BL_Task &task, const BL_TaskStyleToken &style, bool isKillRequested, const TaskCardRenderModel &renderModel)
{
    m_task = task;
    m_style = style;
    m_killRequested = isKillRequested;
    m_model = renderModel;
    refresh();
}

void TaskCardView::refresh()
{
    const QString chipName = TaskCardRules::tagChipColorName(m_style.colorName);
    m_icon->setPixmap(SymbolIcons::icon(m_style.iconName).pixmap(14, 14));
    m_tag->setText(m_style.tagLabel);
    Style::setProperty(m_tag, "chipColor", chipName);

    // The killed marker depends on both the status and the kill request, through the rules.
    const bool killed = TaskCardRules::showsKilled(m_task.status, m_killRequested);
    m_killed->setVisible(killed);
    // The sheet greys the disabled button out.
    m_delete->setEnabled(!killed);
    const QColor red = Palette::red();

    m_title->setFullText(m_model.title);
    // The summary check also guards the dereferences of gitDiffSummary below.
    const bool pill = TaskCardRules::canOpenGitDiffFromCard(m_task, m_model) && m_model.gitDiffSummary;
    m_pill->setVisible(pill);
    if (pill) {
        // A push button draws one colour; the two counts keep their own
        // colours through a rich-text label inside it.
        auto *label = m_pill->findChild<QLabel *>(QStringLiteral("taskCardDiffPillText"));
        // The inner label and its layout are created on the first refresh that shows the pill and
        // found by object name afterwards, so later refreshes only change its text.
        if (!label) {
            label = new QLabel(m_pill);
            label->setObjectName(QStringLiteral("taskCardDiffPillText"));
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
            label->setFont(m_pill->font());
            auto *pillLayout = new QHBoxLayout(m_pill);
            pillLayout->setContentsMargins(8, 3, 8, 3);
            pillLayout->addWidget(label);
        }
        // Example: 12 lines added and 3 removed give a green "+12", two non-breaking spaces and a
        // red "-3".
        label->setText(
            QStringLiteral("<span style=\"color:%1\">+%2</span>&nbsp;&nbsp;<span style=\"color:%3\">-%4</span>")
                .arg(Palette::cssColor(Palette::withAlpha(Palette::green(), 0.95)))
                .arg(m_model.gitDiffSummary->linesAdded)
                .arg(Palette::cssColor(Palette::withAlpha(red, 0.95)))
                .arg(m_model.gitDiffSummary->linesRemoved));
        // The same counts as plain text, e.g. "+12 -3".
        m_pill->setAccessibleName(QStringLiteral("+%1 -%2")
                                      .arg(m_model.gitDiffSummary->linesAdded)
                                      .arg(m_model.gitDiffSummary->linesRemoved));
        // The label's hint plus the layout margins (8 + 8 across, 3 + 3 down), so the button never
        // clips the counts.
        m_pill->setMinimumSize(label->sizeHint() + QSize(16, 6));
    }
    // Without a username the line is hidden and its earlier text is left as it was.
    m_submitter->setVisible(m_model.submitterUsername.has_value());
    if (m_model.submitterUsername)
        m_submitter->setFullText(QStringLiteral("By: ") + *m_model.submitterUsername);

    const QColor secondary = DarkAppearance::secondaryTextColor();
    // The last-activity line is left out here because its colour depends on staleness below.
    for (QLabel *label : {m_submitter, m_workerState, m_delegation, m_updated, m_id})
        setTextColor(label, secondary);
    m_workerState->setFullText(QStringLiteral("Worker Status: ") + rawValue(m_task.workerState));
    m_delegation->setFullText(QStringLiteral("Delegation: ") + rawValue(m_task.delegationState));
    m_lastActivity->setFullText(
        QStringLiteral("Last Activity: ") + TaskDetailPresentation::displayTime(m_task.taskLastActivityDate));
    // Staleness is judged against the clock at refresh time; a stale card shows the line in red
    // and records it in the "stale" property.
    const bool stale = TaskCardRules::isPotentiallyStale(m_task, m_clock.now());
    setTextColor(m_lastActivity, stale ? red : secondary);
    m_lastActivity->setProperty("stale", stale);
    m_updated->setFullText(QStringLiteral("Updated: ") + TaskDetailPresentation::displayTime(m_task.updatedAt));
    m_forceDelegate->setVisible(TaskCardRules::showsForceDelegate(m_task.status));
    m_workerComplete->setVisible(TaskCardRules::showsWorkerComplete(m_task.status));
    m_id->setFullText(UuidText::upper(m_task.blID));
    // The status may have entered or left inProgress, lines may have appeared or vanished, and the
    // border may have changed, so the glow, the geometry and the frame are all brought up to date.
    syncGlow();
    updateGeometry();
    QWidget::update();
}

void TaskCardView::setHovered(bool hovered)
{
    // Repeated enter or leave events for the same state do nothing.
    if (m_hovered == hovered)
        return;
    m_hovered = hovered;
    if (hovered) {
        // Staleness is judged when the details are drawn; no timer redraws it.
        const bool stale = TaskCardRules::isPotentiallyStale(m_task, m_clock.now());
        setTextColor(
            m_lastActivity, stale ? CardColors::named(QStringLiteral("red")) : DarkAppearance::secondaryTextColor());
        m_lastActivity->setProperty("stale", stale);
    }
    m_details->setVisible(hovered);
    // The card takes its new height at once, growing or shrinking at its
    // lower edge: what sits above the details (the diff pill) stays where the
    // pointer found it, also for a click that comes with the pointer's
    // arrival. The column moves the cards below on its next layout.
    if (isVisible() && width() > 0)
        resize(width(), heightForWidth(width()));
    updateGeometry();
    if (m_callbacks.onHoverChanged)
        m_callbacks.onHoverChanged(hovered);
}

bool TaskCardView::isGlowRunning() const
{
    return m_glow->state() == QAbstractAnimation::Running;
}

QString TaskCardView::dragText() const
{
    return UuidText::upper(m_task.blID);
}

void TaskCardView::syncGlow()
{
    // The glow runs only for an in-progress card that is visible; showEvent() and hideEvent() call
    // this again, so it follows visibility.
    const bool glow = m_task.status == BL_TaskStatus::inProgress && isVisible();
    if (glow && m_glow->state() != QAbstractAnimation::Running) {
        // Resetting the rotation on start and on stop makes every glow begin at step 0.
        m_rotation = 0;
        m_glow->start();
    } else if (!glow && m_glow->state() != QAbstractAnimation::Stopped) {
        m_glow->stop();
        m_rotation = 0;
    }
}

int TaskCardView::heightForWidth(int width) const
{
    // The layout's total height includes its margins and only the visible rows, so it changes when
    // the details are shown or hidden.
    return layout()->totalHeightForWidth(width);
}

QSize TaskCardView::sizeHint() const
{
    // The preferred width is 256 points, with the height the layout needs at that width.
    return QSize(256, heightForWidth(256));
}

void TaskCardView::paintEvent(QPaintEvent *)
{
    // The frame is drawn once per size, status, border and glow step and
    // kept in the pixmap cache: cards of a column share their frames.
    const QString border = TaskCardRules::borderColorName(m_task, m_model);
    // Only the glow border varies with rotation; every other border uses step 0, so one cache
    // entry serves it. Example: a rotation of 127 degrees gives step 12, drawn at 120 degrees.
    const int step = border == u"glow" ? int(m_rotation / kGlowStepDegrees) : 0;
    const qreal ratio = devicePixelRatioF();
    // Cards with the same size, pixel ratio, status, border and step share one cached pixmap.
    const QString key = QStringLiteral("taskCardFrame:%1x%2@%3:%4:%5:%6")
                            .arg(width())
                            .arg(height())
                            .arg(ratio)
                            .arg(int(m_task.status))
                            .arg(border)
                            .arg(step);
    QPixmap frame;
    if (!QPixmapCache::find(key, &frame)) {
        // The pixmap is allocated in device pixels and given the ratio, so painting uses logical
        // coordinates and stays sharp on dense screens.
        frame = QPixmap(size() * ratio);
        frame.setDevicePixelRatio(ratio);
        // A transparent start lets the column show through the corners outside the rounded shape.
        frame.fill(Qt::transparent);
        QPainter painter(&frame);
        paintFrame(painter, border, step * kGlowStepDegrees);
        painter.end();
        QPixmapCache::insert(key, frame);
    }
    QPainter painter(this);
    // Only the frame is painted here; the child labels and buttons draw themselves on top of it.
    painter.drawPixmap(0, 0, frame);
}

void TaskCardView::paintFrame(QPainter &painter, const QString &border, double rotation) const
{
    painter.setRenderHint(QPainter::Antialiasing);
    // The fill and every stroke are placed relative to this rectangle, inset 2 points from the
    // widget's edges.
    const QRectF bounds = QRectF(rect()).adjusted(2, 2, -2, -2);
    QPainterPath shape;
    shape.addRoundedRect(bounds, kRadius, kRadius);
    const auto [start, end] = CardColors::ground(m_task.status);
    QLinearGradient fill(bounds.topLeft(), bounds.bottomRight());
    fill.setColorAt(0, start);
    fill.setColorAt(1, end);
    painter.fillPath(shape, fill);

    if (border == u"glow") {
        const QColor yellow = CardColors::named(QStringLiteral("yellow"));
        const QColor orange = CardColors::named(QStringLiteral("orange"));
        // A soft yellow halo, then the turning gradient stroke.
        for (int i = 3; i >= 1; --i) {
            QColor halo = yellow;
            halo.setAlphaF(0.55 * 0.12 * i);
            painter.setPen(QPen(halo, 2.4 + i * 1.6));
            painter.drawRoundedRect(bounds.adjusted(1.2, 1.2, -1.2, -1.2), kRadius, kRadius);
        }
        // Negating the rotation turns the gradient against Qt's counter-clockwise angle direction
        // as the animation advances.
        QConicalGradient gradient(bounds.center(), -rotation);
        auto stop = [](QColor color, double alpha) {
            color.setAlphaF(alpha);
            return color;
        };
        // The stops mirror each other around the orange at 0.5, so both ends meet at 0.15 alpha
        // with no seam.
        gradient.setColorAt(0.0, stop(yellow, 0.15));
        gradient.setColorAt(0.25, stop(yellow, 0.85));
        gradient.setColorAt(0.5, stop(orange, 0.95));
        gradient.setColorAt(0.75, stop(yellow, 0.85));
        gradient.setColorAt(1.0, stop(yellow, 0.15));
        painter.setPen(QPen(QBrush(gradient), 2.4));
        painter.drawRoundedRect(bounds.adjusted(1.2, 1.2, -1.2, -1.2), kRadius, kRadius);
    } else {
        // A non-glow border is the named colour at 70% opacity, and its 0.8 inset places the
        // 1.6-wide stroke just inside the filled edge.
        QColor color = CardColors::named(border);
        color.setAlphaF(0.7);
        painter.setPen(QPen(color, 1.6));
        painter.drawRoundedRect(bounds.adjusted(0.8, 0.8, -0.8, -0.8), kRadius, kRadius);
    }
}

void TaskCardView::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    // Entering and leaving the card is what shows and hides the details.
    setHovered(true);
}

void TaskCardView::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    setHovered(false);
}

void TaskCardView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    syncGlow();
}

void TaskCardView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // The card is no longer visible here, so syncGlow() stops the animation.
    syncGlow();
    // A card that leaves the screen no longer has the pointer.
    m_hovered = false;
    m_details->setVisible(false);
    if (m_callbacks.onHoverChanged)
        m_callbacks.onHoverChanged(false);
}

void TaskCardView::mousePressEvent(QMouseEvent *event)
{
    // Only a left press can become a click or a drag; other buttons leave m_pressed as it was.
    if (event->button() == Qt::LeftButton) {
        m_pressed = true;
        m_pressPosition = event->position().toPoint();
    }
    QWidget::mousePressEvent(event);
}

void TaskCardView::mouseMoveEvent(QMouseEvent *event)
{
    // Motion shorter than the drag distance, measured as the Manhattan length, stays a press; for
    // example, 4 right and 3 down is 7, which stays a press when the distance is 10.
    if (!m_pressed
        || (event->position().toPoint() - m_pressPosition).manhattanLength() < QApplication::startDragDistance()) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    // Clearing the press before dragging keeps the release that ends the drag from counting as a
    // click.
    m_pressed = false;
    auto *drag = new QDrag(this);
    auto *mime = new QMimeData;
    mime->setText(dragText());
    drag->setMimeData(mime);
    // The drag image is a snapshot of the card, scaled down to at most 220 points wide.
    drag->setPixmap(grab().scaledToWidth(std::min(width(), 220), Qt::SmoothTransformation));
    // exec() runs until the drop ends; the drag object is parented to the card.
    drag->exec(Qt::MoveAction | Qt::CopyAction);
}

void TaskCardView::mouseReleaseEvent(QMouseEvent *event)
{
    // A click is a left release that follows a left press that did not turn into a drag.
    const bool click = m_pressed && event->button() == Qt::LeftButton;
    m_pressed = false;
    QWidget::mouseReleaseEvent(event);
    if (click && m_callbacks.onOpenDetails)
        m_callbacks.onOpenDetails();
}

void TaskCardView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The double click opens the details as a click does; the column's own
    // double-click rule sees it only outside the cards.
    event->accept();
    // Clearing the press keeps the release that follows the double click from opening the details
    // a second time.
    m_pressed = false;
    if (m_callbacks.onOpenDetails)
        m_callbacks.onOpenDetails();
}
