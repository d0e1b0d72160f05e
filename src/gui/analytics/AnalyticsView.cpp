/*
 * Builds the analytics page and keeps it in step with an AnalyticsViewModel it owns. The page has
 * a header with the scope label and a refresh button, task-count chips, summary cards, range and
 * scope pickers with a project picker, and a stacked area that shows a no-project state, a no-data
 * state or the chart with its legend and leaderboard. The build* methods create the widgets once
 * in the constructor. Each sync* method copies one part of the model into them and is connected to
 * that part's change signal. Picker clicks only set values on the model, whose signals then resync
 * the widgets and start a refresh. Projects are bound to the model on each non-spontaneous show
 * and, after the first show, whenever setInputs gets different values.
 */
#include "gui/analytics/AnalyticsView.h"

#include "gui/analytics/AnalyticsChartView.h"
#include "gui/common/Palette.h"
#include "gui/common/SymbolIcons.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedWidget>
#include <QVBoxLayout>

using namespace Analytics;

// The leaderboard's rows: as tall as all of them when the page has the room,
// scrolling when it has not (the chart takes what is left). A scrolling list
// shows whole rows only, never one cut in half at its lower edge.
class LeaderboardScroll final : public QScrollArea
{
public:
    using QScrollArea::QScrollArea;
    // Asks for the full height of the rows plus the frame, so a page with room shows every row
    // without scrolling.
    QSize sizeHint() const override
    {
        const QSize content = widget() ? widget()->sizeHint() : QSize();
        return {QScrollArea::sizeHint().width(), content.height() + 2 * frameWidth()};
    }
    // The rows ask for no room of their own: the page never makes the window
    // grow for them. What the chart leaves them they fill, a row at least
    // once there is room for one.
    QSize minimumSizeHint() const override { return {QScrollArea::minimumSizeHint().width(), 0}; }
    // Leaves the part of the viewport below the last whole row unused by setting a bottom viewport
    // margin, assuming every row is as tall as the first. The rows layout always ends with a
    // stretch item, so more than one item means at least one row. With rows 36 high, spacing 6 and
    // 100 pixels available: pitch 42, shown (100 + 6) / 42 = 2, unused 100 − (84 − 6) = 22.
    void fitWholeRows()
    {
        int unused = 0;
        const auto *rows = widget() ? qobject_cast<QVBoxLayout *>(widget()->layout()) : nullptr;
        QWidget *first = rows && rows->count() > 1 ? rows->itemAt(0)->widget() : nullptr;
        if (first) {
            const int spacing = rows->spacing();
            const int pitch = first->sizeHint().height() + spacing;
            const int available = height() - 2 * frameWidth();
            // When all rows fit, nothing needs cutting and the margin goes back to 0.
            if (pitch > 0 && widget()->sizeHint().height() > available) {
                // At least one row is shown even when less than one fits.
                const int shown = std::max(1, (available + spacing) / pitch);
                unused = std::max(0, available - (shown * pitch - spacing));
            }
        }
        // Setting the margins only when they change avoids a relayout, and with it another resize,
        // on every call.
        if (viewportMargins().bottom() != unused)
            setViewportMargins(0, 0, 0, unused);
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        // The base class updates the viewport for the new size first, then the margin is
        // recomputed from the new height.
        QScrollArea::resizeEvent(event);
        fitWholeRows();
    }
};

namespace {

// A label in one of the page's text styles (the style sheet sizes them).
QLabel *styledLabel(const QString &text, const char *textStyle, QWidget *parent = nullptr)
{
    auto *label = new QLabel(text, parent);
    // The page's style sheet selects on this property's value.
    label->setProperty("analyticsText", QString::fromLatin1(textStyle));
    return label;
}

// Colours go by the label's prefix, and any label that starts with neither Succeeded nor Failed
// gets the running colour. The legend dots and the chart both use this mapping, so their colours
// agree.
QColor seriesColor(const QString &label)
{
    if (label.startsWith(QLatin1String("Succeeded")))
        return Palette::analyticsSucceeded();
    if (label.startsWith(QLatin1String("Failed")))
        return Palette::analyticsFailed();
    return Palette::analyticsRunning();
}

// The filled circle in front of a legend entry.
class LegendDot final : public QWidget
{
public:
    // The fixed 8×8 size keeps layouts from stretching the dot, and the ellipse fills the whole
    // rect.
    LegendDot(QColor color, QWidget *parent) : QWidget(parent), m_color(std::move(color)) { setFixedSize(8, 8); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_color);
        painter.drawEllipse(QRectF(rect()));
    }

private:
    QColor m_color;
};

// The symbol, the title and the description below them, centred in the
// space it is given.
QWidget *emptyState(
    const QString &objectName, const QString &symbol, const QString &title, const QString &description, QWidget *parent)
{
    auto *state = new QWidget(parent);
    state->setObjectName(objectName);
    auto *layout = new QVBoxLayout(state);
    layout->setSpacing(6);
    // Equal stretches above and below keep the block centred vertically.
    layout->addStretch(1);
    auto *icon = new QLabel(state);
    icon->setPixmap(SymbolIcons::icon(symbol).pixmap(40, 40));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto *heading = styledLabel(title, "emptyTitle", state);
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    auto *detail = styledLabel(description, "secondary", state);
    detail->setAlignment(Qt::AlignCenter);
    detail->setWordWrap(true);
    layout->addWidget(detail);
    layout->addStretch(1);
    return state;
}

// Two or more checkable buttons side by side that act as one control.
QButtonGroup *segmentedPicker(QWidget *parent, QHBoxLayout *row, const QString &title, int maximumWidth,
    const QList<std::pair<QString, QString>> &options)
{
    row->addWidget(styledLabel(title, "control", parent));
    auto *box = new QWidget(parent);
    box->setMaximumWidth(maximumWidth);
    auto *layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Parented to the box so it is deleted with it. Exclusivity keeps at most one button checked.
    auto *group = new QButtonGroup(box);
    group->setExclusive(true);
    // Button ids are the options' indices, which the idClicked handlers map back to values.
    for (qsizetype i = 0; i < options.size(); ++i) {
        auto *button = new QPushButton(options[i].second, box);
        button->setObjectName(options[i].first);
        button->setCheckable(true);
        // The position lets the style sheet tell the end buttons from the inner ones. With two
        // options, the buttons are first and last.
        button->setProperty("analyticsSegment",
            i == 0                        ? QStringLiteral("first")
                : i == options.size() - 1 ? QStringLiteral("last")
                                          : QStringLiteral("middle"));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group->addButton(button, int(i));
        layout->addWidget(button);
    }
    // The title label keeps its natural width, and the buttons share the rest up to maximumWidth.
    row->addWidget(box, 1);
    return group;
}

} // namespace

AnalyticsView::AnalyticsView(QList<BL_Workspace> projects, std::optional<QUuid> activeProjectID,
    AnalyticsViewModel::TaskSnapshotProvider taskSnapshotProvider, QString dataDirectory,
    AnalyticsViewModelOptions options, QWidget *parent)
    : QWidget(parent),
      m_projects(std::move(projects)),
      m_activeProjectID(std::move(activeProjectID)),
      m_taskSnapshotProvider(std::move(taskSnapshotProvider)),
      m_model(std::make_unique<AnalyticsViewModel>(std::move(dataDirectory), std::move(options)))
{
    setObjectName(QStringLiteral("analyticsPage"));
    auto *page = new QVBoxLayout(this);
    page->setContentsMargins(16, 16, 16, 16);
    page->setSpacing(14);
    buildHeader(page);
    buildSummary(page);
    buildControls(page);
    buildContent(page);

    // Each selection signal resyncs the controls it affects and starts a refresh. The range change
    // also resyncs the chart because the hour-mark stride depends on the range.
    AnalyticsViewModel *model = m_model.get();
    connect(model, &AnalyticsViewModel::selectedRangeDaysChanged, this, [this] {
        syncControls();
        syncChart();
        m_model->refresh();
    });
    connect(model, &AnalyticsViewModel::selectedProjectScopeChanged, this, [this] {
        syncControls();
        syncHeader();
        m_model->refresh();
    });
    connect(model, &AnalyticsViewModel::selectedProjectIDChanged, this, [this] {
        syncProjectPicker();
        syncHeader();
        m_model->refresh();
    });
    connect(model, &AnalyticsViewModel::projectsChanged, this, &AnalyticsView::syncHeader);
    // New points can switch the stack between the no-data state and the chart, so both content and
    // chart are resynced.
    connect(model, &AnalyticsViewModel::chartPointsChanged, this, [this] {
        syncContent();
        syncChart();
    });
    connect(model, &AnalyticsViewModel::globalKnownTaskCountChanged, this, &AnalyticsView::syncChips);
    connect(model, &AnalyticsViewModel::globalTouchedTaskCountChanged, this, &AnalyticsView::syncChips);
    connect(model, &AnalyticsViewModel::workSummariesChanged, this, &AnalyticsView::syncSummaries);
    connect(model, &AnalyticsViewModel::leaderboardEntriesChanged, this, &AnalyticsView::syncLeaderboard);
    // The chart's time axis runs to the present moment of each refresh, also
    // when the points stayed the same.
    connect(model, &AnalyticsViewModel::refreshEnded, this, &AnalyticsView::syncChart);

    // Fills every widget from the model's initial state; after this, only the signals update them.
    syncHeader();
    syncChips();
    syncSummaries();
    syncControls();
    syncProjectPicker();
    syncContent();
    syncChart();
    syncLeaderboard();
}

AnalyticsView::~AnalyticsView() = default;

void AnalyticsView::buildHeader(QVBoxLayout *page)
{
    auto *row = new QHBoxLayout();
    auto *titles = new QVBoxLayout();
    titles->setSpacing(3);
    auto *title = styledLabel(QStringLiteral("Analytics"), "title", this);
    title->setObjectName(QStringLiteral("analyticsTitle"));
    titles->addWidget(title);
    // Its text comes from the model's scope label via syncHeader.
    m_scopeLabel = styledLabel(QString(), "secondary", this);
    m_scopeLabel->setObjectName(QStringLiteral("analyticsScopeLabel"));
    titles->addWidget(m_scopeLabel);
    row->addLayout(titles);
    row->addStretch(1);
    auto *refresh
        = new QPushButton(SymbolIcons::icon(QStringLiteral("arrow.clockwise")), QStringLiteral("Refresh"), this);
    refresh->setObjectName(QStringLiteral("analyticsRefreshButton"));
    // The button only asks the model to refresh, and the results arrive through the model's change
    // signals.
    connect(refresh, &QPushButton::clicked, this, [this] { m_model->refresh(); });
    row->addWidget(refresh, 0, Qt::AlignVCenter);
    page->addLayout(row);
}

void AnalyticsView::buildSummary(QVBoxLayout *page)
{
    auto *section = new QVBoxLayout();
    section->setSpacing(8);
    section->addWidget(styledLabel(QStringLiteral("Global task summary"), "headline", this));

    auto *chips = new QHBoxLayout();
    chips->setSpacing(10);
    // Makes one chip, a caption over a value, adds it to the row and returns the value label for
    // syncChips to update.
    auto chip = [this, chips](const QString &label, const QString &valueName) {
        auto *frame = new QFrame(this);
        frame->setProperty("analyticsChip", true);
        auto *layout = new QVBoxLayout(frame);
        layout->setContentsMargins(10, 8, 10, 8);
        layout->setSpacing(2);
        layout->addWidget(styledLabel(label, "caption2", frame));
        auto *value = styledLabel(QStringLiteral("0"), "captionStrong", frame);
        value->setObjectName(valueName);
        layout->addWidget(value);
        chips->addWidget(frame);
        return value;
    };
    m_knownTasks = chip(QStringLiteral("Known tasks"), QStringLiteral("analyticsKnownTasks"));
    m_touchedTasks = chip(QStringLiteral("Touched tasks"), QStringLiteral("analyticsTouchedTasks"));
    chips->addStretch(1);
    section->addLayout(chips);

    // Starts with only a stretch. syncSummaries inserts cards in front of it, so they stay
    // left-aligned.
    m_summaryCards = new QHBoxLayout();
    m_summaryCards->setSpacing(10);
    m_summaryCards->addStretch(1);
    section->addLayout(m_summaryCards);
    page->addLayout(section);
}

void AnalyticsView::buildControls(QVBoxLayout *page)
{
    m_controls = new QWidget(this);
    m_controls->setObjectName(QStringLiteral("analyticsControls"));
    auto *layout = new QVBoxLayout(m_controls);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto *rangeRow = new QHBoxLayout();
    rangeRow->setSpacing(12);
    m_rangeGroup = segmentedPicker(m_controls, rangeRow, QStringLiteral("Range"), 260,
        {{QStringLiteral("analyticsRange3Days"), QStringLiteral("3 days")},
            {QStringLiteral("analyticsRange7Days"), QStringLiteral("7 days")}});
    rangeRow->addStretch(1);
    layout->addLayout(rangeRow);
    // Id 0 is the 3-day button and any other id the 7-day one, matching syncControls.
    connect(m_rangeGroup, &QButtonGroup::idClicked, this,
        [this](int id) { m_model->setSelectedRangeDays(id == 0 ? 3 : 7); });

    auto *scopeRow = new QHBoxLayout();
    scopeRow->setSpacing(12);
    m_scopeGroup = segmentedPicker(m_controls, scopeRow, QStringLiteral("Project Scope"), 320,
        {{QStringLiteral("analyticsScopeSelected"), QStringLiteral("Selected project")},
            {QStringLiteral("analyticsScopeAll"), QStringLiteral("All projects")}});
    // Id 0 is the selected-project scope and 1 is all projects, matching syncControls.
    connect(m_scopeGroup, &QButtonGroup::idClicked, this,
        [this](int id) { m_model->setSelectedProjectScope(id == 0 ? ProjectScope::selected : ProjectScope::all); });
    m_projectPickerBox = new QWidget(m_controls);
    auto *pickerLayout = new QHBoxLayout(m_projectPickerBox);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    pickerLayout->setSpacing(12);
    pickerLayout->addWidget(styledLabel(QStringLiteral("Project"), "control", m_projectPickerBox));
    m_projectPicker = new QComboBox(m_projectPickerBox);
    m_projectPicker->setObjectName(QStringLiteral("analyticsProjectPicker"));
    m_projectPicker->setMaximumWidth(260);
    m_projectPicker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    pickerLayout->addWidget(m_projectPicker, 1);
    // activated fires only on a user choice. The index lines up with m_projects because
    // syncProjectPicker fills the combo with their names in the same order.
    connect(m_projectPicker, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < m_projects.size())
            m_model->setSelectedProjectID(m_projects[index].id);
    });
    scopeRow->addWidget(m_projectPickerBox);
    scopeRow->addStretch(1);
    layout->addLayout(scopeRow);
    page->addWidget(m_controls);
}

void AnalyticsView::buildContent(QVBoxLayout *page)
{
    m_content = new QStackedWidget(this);
    m_content->setObjectName(QStringLiteral("analyticsContent"));
    m_noProject = emptyState(QStringLiteral("analyticsNoProject"), QStringLiteral("folder"),
        QStringLiteral("No project selected"), QStringLiteral("Select a project to view task analytics."), m_content);
    m_noData = emptyState(QStringLiteral("analyticsNoData"), QStringLiteral("chart.bar"),
        QStringLiteral("No analytics data"),
        QStringLiteral("No task events found for the selected project scope and time range."), m_content);
    // The stack's pages are no project, no data and, added last, the chart section; syncContent
    // picks among them.
    m_content->addWidget(m_noProject);
    m_content->addWidget(m_noData);

    m_chartSection = new QWidget(m_content);
    auto *section = new QVBoxLayout(m_chartSection);
    section->setContentsMargins(0, 0, 0, 0);
    section->setSpacing(14);
    m_chart = new AnalyticsChartView(m_chartSection);
    section->addWidget(m_chart, 1);

    auto *legend = new QWidget(m_chartSection);
    legend->setObjectName(QStringLiteral("analyticsLegend"));
    auto *legendRow = new QHBoxLayout(legend);
    legendRow->setContentsMargins(0, 4, 0, 0);
    legendRow->setSpacing(14);
    // The legend row is built once, from the series labels the model has at construction.
    for (const QString &label : m_model->seriesLabels()) {
        auto *item = new QHBoxLayout();
        item->setSpacing(6);
        item->addWidget(new LegendDot(seriesColor(label), legend), 0, Qt::AlignVCenter);
        item->addWidget(styledLabel(label, "secondary", legend));
        legendRow->addLayout(item);
    }
    legendRow->addStretch(1);
    section->addWidget(legend);

    auto *board = new QWidget(m_chartSection);
    board->setObjectName(QStringLiteral("analyticsLeaderboard"));
    auto *boardLayout = new QVBoxLayout(board);
    boardLayout->setContentsMargins(0, 8, 0, 0);
    boardLayout->setSpacing(8);
    boardLayout->addWidget(styledLabel(QStringLiteral("Leaderboard \u00b7 All-time submitted"), "headline", board));
    // The rows scroll when there are more than the page has room for.
    auto *scroll = new LeaderboardScroll(board);
    // Kept with its own type so syncLeaderboard can call fitWholeRows.
    m_leaderboardScroll = scroll;
    scroll->setObjectName(QStringLiteral("analyticsLeaderboardScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Resizable content follows the viewport's width, and with the horizontal bar off, long names
    // never scroll sideways.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *rows = new QWidget(scroll);
    rows->setObjectName(QStringLiteral("analyticsLeaderboardRows"));
    m_leaderboardRows = new QVBoxLayout(rows);
    m_leaderboardRows->setContentsMargins(0, 0, 0, 0);
    m_leaderboardRows->setSpacing(6);
    // The trailing stretch keeps rows packed at the top, and fitWholeRows relies on it being
    // there.
    m_leaderboardRows->addStretch(1);
    scroll->setWidget(rows);
    // Turning off auto fill on both the viewport and the rows lets the page background show
    // through.
    scroll->viewport()->setAutoFillBackground(false);
    rows->setAutoFillBackground(false);
    boardLayout->addWidget(scroll, 1);
    section->addWidget(board, 0);

    m_content->addWidget(m_chartSection);
    page->addWidget(m_content, 1);
}

void AnalyticsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Spontaneous shows, such as the system restoring the window, skip the rebinding; only shows
    // the application itself causes rebind and refresh.
    if (event->spontaneous())
        return;
    // Each time the page comes on screen.
    m_model->bindProjects(m_projects, m_activeProjectID);
    m_model->setTaskSnapshotProvider(m_taskSnapshotProvider);
    // From here on, setInputs rebinds the model itself. Before the first show it only stores the
    // inputs for showEvent.
    m_appeared = true;
    syncProjectPicker();
    syncContent();
    m_model->refresh();
}

void AnalyticsView::setInputs(const QList<BL_Workspace> &projects, const std::optional<QUuid> &activeProjectID)
{
    // Equal inputs change nothing and start no refresh.
    const bool projectsChanged = projects != m_projects;
    const bool activeChanged = activeProjectID != m_activeProjectID;
    if (!projectsChanged && !activeChanged)
        return;
    m_projects = projects;
    m_activeProjectID = activeProjectID;
    // The picker items and the empty states depend only on the project list, not on the active
    // project.
    if (projectsChanged) {
        syncProjectPicker();
        syncContent();
    }
    if (m_appeared)
        bindAndRefresh();
}

void AnalyticsView::bindAndRefresh()
{
    // Same two steps as showEvent, without setting the snapshot provider, which showEvent sets.
    m_model->bindProjects(m_projects, m_activeProjectID);
    m_model->refresh();
}

// ---- Keeping the widgets in step with the model ----

void AnalyticsView::syncHeader()
{
    m_scopeLabel->setText(m_model->projectScopeLabel());
}

void AnalyticsView::syncChips()
{
    m_knownTasks->setText(QString::number(m_model->globalKnownTaskCount()));
    m_touchedTasks->setText(QString::number(m_model->globalTouchedTaskCount()));
}

void AnalyticsView::syncSummaries()
{
    const QList<WorkSummary> &summaries = m_model->workSummaries();
    // Cards are kept and retitled in place; only a changed number of them
    // adds or removes cards.
    while (m_cards.size() > summaries.size())
        delete m_cards.takeLast();
    // New cards are inserted at index m_cards.size(), which puts them in front of the trailing
    // stretch.
    while (m_cards.size() < summaries.size()) {
        auto *card = new QFrame(this);
        card->setObjectName(QStringLiteral("analyticsSummaryCard"));
        card->setProperty("analyticsCard", true);
        auto *layout = new QVBoxLayout(card);
        layout->setContentsMargins(10, 10, 10, 10);
        layout->setSpacing(4);
        auto *title = styledLabel(QString(), "subheadline", card);
        title->setObjectName(QStringLiteral("analyticsSummaryTitle"));
        layout->addWidget(title);
        auto *line = styledLabel(QString(), "secondary", card);
        line->setObjectName(QStringLiteral("analyticsSummaryLine"));
        layout->addWidget(line);
        m_summaryCards->insertWidget(int(m_cards.size()), card);
        m_cards.append(card);
    }
    for (qsizetype i = 0; i < summaries.size(); ++i) {
        const WorkSummary &summary = summaries[i];
        // Labels are found by object name in each card, so those names must stay as they are set
        // above.
        m_cards[i]->findChild<QLabel *>(QStringLiteral("analyticsSummaryTitle"))->setText(summary.title);
        m_cards[i]
            ->findChild<QLabel *>(QStringLiteral("analyticsSummaryLine"))
            ->setText(QStringLiteral("Done %1 \u2022 Failed %2").arg(summary.completed).arg(summary.failed));
    }
}

void AnalyticsView::syncControls()
{
    // Any range other than 7 days checks the 3-day button.
    m_rangeGroup->button(m_model->selectedRangeDays() == 7 ? 1 : 0)->setChecked(true);
    const bool all = m_model->selectedProjectScope() == ProjectScope::all;
    m_scopeGroup->button(all ? 1 : 0)->setChecked(true);
    // The project picker is shown only in selected-project scope.
    m_projectPickerBox->setVisible(!all);
}

void AnalyticsView::syncProjectPicker()
{
    // Blocks the combo's signals while it is cleared and refilled, so the rebuild emits no change
    // notifications.
    const QSignalBlocker blocker(m_projectPicker);
    QStringList names;
    for (const BL_Workspace &workspace : m_projects)
        names.append(workspace.name);
    QStringList current;
    for (int i = 0; i < m_projectPicker->count(); ++i)
        current.append(m_projectPicker->itemText(i));
    // Items are rebuilt only when the names differ, so a change of selection alone leaves the list
    // as it is.
    if (current != names) {
        m_projectPicker->clear();
        m_projectPicker->addItems(names);
    }
    // An index of -1 clears the combo when no project is selected or its ID is not in m_projects;
    // with duplicate IDs the last match wins.
    int index = -1;
    if (const auto &selected = m_model->selectedProjectID()) {
        for (qsizetype i = 0; i < m_projects.size(); ++i)
            if (m_projects[i].id == *selected)
                index = int(i);
    }
    m_projectPicker->setCurrentIndex(index);
}

void AnalyticsView::syncContent()
{
    // An empty project list hides the controls and shows the no-project state whatever the model
    // holds. Otherwise, having no points means the no-data state.
    const bool noProjects = m_projects.isEmpty();
    m_controls->setVisible(!noProjects);
    if (noProjects)
        m_content->setCurrentWidget(m_noProject);
    else if (m_model->chartPoints().isEmpty())
        m_content->setCurrentWidget(m_noData);
    else
        m_content->setCurrentWidget(m_chartSection);
}

void AnalyticsView::syncChart()
{
    AnalyticsChartView::Chart chart;
    chart.points = m_model->chartPoints();
    for (const QString &label : m_model->seriesLabels())
        chart.series.append({label, seriesColor(label)});
    chart.domain = m_model->chartDomain();
    // Marks come every 6 hours for the 3-day range and every 12 hours for any other range.
    chart.strideHours = m_model->selectedRangeDays() == 3 ? 6 : 12;
    chart.valueLabel = m_model->valueLabel();
    // Hour marks are placed in the model's calendar zone, so they fall on that zone's whole hours.
    chart.timeZone = m_model->calendar().timeZone();
    m_chart->setChart(std::move(chart));
}

void AnalyticsView::syncLeaderboard()
{
    const QList<LeaderboardEntry> &entries = m_model->leaderboardEntries();
    // Uses the same reuse as syncSummaries: extra rows are deleted from the end, and missing ones
    // are created in front of the stretch.
    while (m_rows.size() > entries.size())
        delete m_rows.takeLast();
    // The rows' container widget, which new frames are parented to.
    QWidget *container = m_leaderboardRows->parentWidget();
    while (m_rows.size() < entries.size()) {
        auto *row = new QFrame(container);
        row->setObjectName(QStringLiteral("analyticsLeaderboardRow"));
        row->setProperty("analyticsRow", true);
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(10, 8, 10, 8);
        layout->setSpacing(10);
        auto *position = styledLabel(QString(), "position", row);
        position->setObjectName(QStringLiteral("analyticsLeaderboardPosition"));
        position->setFixedWidth(26);
        position->setAlignment(Qt::AlignCenter);
        layout->addWidget(position);
        auto *name = styledLabel(QString(), "subheadline", row);
        name->setObjectName(QStringLiteral("analyticsLeaderboardName"));
        layout->addWidget(name);
        layout->addStretch(1);
        auto *tasks = styledLabel(QString(), "captionStrong", row);
        tasks->setObjectName(QStringLiteral("analyticsLeaderboardTasks"));
        layout->addWidget(tasks);
        auto *share = styledLabel(QString(), "secondary", row);
        share->setObjectName(QStringLiteral("analyticsLeaderboardShare"));
        layout->addWidget(share);
        m_leaderboardRows->insertWidget(int(m_rows.size()), row);
        m_rows.append(row);
    }
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const LeaderboardEntry &entry = entries[i];
        QWidget *row = m_rows[i];
        // Positions follow list order, so the first entry is #1.
        row->findChild<QLabel *>(QStringLiteral("analyticsLeaderboardPosition"))
            ->setText(u'#' + QString::number(i + 1));
        row->findChild<QLabel *>(QStringLiteral("analyticsLeaderboardName"))->setText(entry.name);
        row->findChild<QLabel *>(QStringLiteral("analyticsLeaderboardTasks"))
            ->setText(QString::number(entry.tasks) + QStringLiteral(" tasks"));
        row->findChild<QLabel *>(QStringLiteral("analyticsLeaderboardShare"))
            ->setText(u'(' + QString::number(entry.sharePercent) + QStringLiteral("%)"));
    }
    // The content's size hint has changed, so the scroll area re-offers its hint to the page
    // layout. fitWholeRows runs here too, because a change in the row count without a resize would
    // not reach resizeEvent.
    m_leaderboardScroll->updateGeometry();
    m_leaderboardScroll->fitWholeRows();
}
