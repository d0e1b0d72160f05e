/*
 * Builds the model-usage page: a header with a Refresh button and a last-updated caption, and a
 * body showing one card per usage snapshot, an error label or an empty note.
 * ModelsSidebarViewModel holds the usage, error, running state and check time, and each of its
 * four change signals runs rebuild, which clears and refills the body. On first show the page
 * adopts the application state's prefetched read when the model has neither usage nor error, and
 * starts a read when there is still no usage and none is running. Later reads are forwarded after
 * that. UsageBar draws a clamped percentage as a rounded bar coloured by level.
 */
#include "gui/agenttools/ModelsPage.h"

#include "core/agenttools/DisplayDateText.h"
#include "core/agenttools/ModelsSidebarViewModel.h"
#include "core/common/Logging.h"
#include "core/state/AppState.h"
#include "gui/agenttools/AgentToolWidgets.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/PageWidgets.h"
#include "gui/common/Palette.h"
#include "gui/common/Style.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <cmath>

using namespace AgentToolWidgets;

namespace {

// The application state as the usage read asks it: only as the read starts
// (the main node's answer is the state's own task).
class StateUsageSource final : public ModelUsageHost
{
public:
    explicit StateUsageSource(AppState &appState) : m_appState(appState) { }

    bool isClientNodeMode() const override { return m_appState.isClientNodeMode(); }
    QCoro::Task<ModelUsageAPIResponse> fetchClientNodeModelUsage() override
    {
        // The state's task is returned directly without awaiting it, so this method is not itself
        // a coroutine.
        return m_appState.fetchClientNodeModelUsage();
    }

private:
    AppState &m_appState;
};

} // namespace

// ---- UsageBar ----

UsageBar::UsageBar(double percent, QWidget *parent) : QWidget(parent), m_percent(clamped(percent))
{
    setObjectName(QStringLiteral("usageBar"));
    // With a height of 10, the corner radius of 5 used in paintEvent makes both ends fully round.
    setFixedHeight(10);
    setMinimumWidth(40);
}

UsageBar::~UsageBar() = default;

double UsageBar::clamped(double percent)
{
    // NaN is caught first because std::clamp would pass it through, since every comparison with
    // NaN is false. Example: 130 becomes 100, -5 becomes 0 and NaN becomes 0.
    if (std::isnan(percent))
        return 0;
    return std::clamp(percent, 0.0, 100.0);
}

UsageBar::Tone UsageBar::tone(double clampedPercent)
{
    // Both bounds are inclusive: 20 is low, 20.01 medium, 50 medium and 50.01 high.
    if (clampedPercent <= 20)
        return Tone::low;
    if (clampedPercent <= 50)
        return Tone::medium;
    return Tone::high;
}

QString UsageBar::decimal(double value)
{
    // Always two decimals: 7.5 gives "7.50".
    return QString::number(value, 'f', 2);
}

void UsageBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF track(0, 0, width(), height());
    painter.setBrush(DarkAppearance::withAlpha(Palette::secondaryText(), 0.15));
    painter.drawRoundedRect(track, 5, 5);
    // Example: a 200-pixel track at 37.5 gives a fill of 75 pixels. At 0 only the grey track is
    // drawn.
    const double fill = track.width() * m_percent / 100.0;
    if (fill <= 0)
        return;
    const Tone current = tone();
    // Low values are painted in the failure colour, medium in caution and high in success.
    painter.setBrush(current == Tone::low ? Palette::failure()
            : current == Tone::medium     ? Palette::caution()
                                          : Palette::success());
    painter.drawRoundedRect(QRectF(0, 0, fill, track.height()), 5, 5);
}

// ---- ModelsPage ----

namespace {

QWidget *valueRow(const QString &left, const QString &right, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    QLabel *caption = label(left, QStringLiteral("body"), row);
    caption->setWordWrap(false);
    layout->addWidget(caption);
    layout->addStretch(1);
    QLabel *value = label(right, QStringLiteral("mono"), row);
    value->setObjectName(QStringLiteral("usageValue"));
    layout->addWidget(value);
    return row;
}

QWidget *barRow(const QString &left, double percent, QWidget *parent)
{
    auto *row = new QWidget(parent);
    auto *layout = new QVBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // The label shows the clamped value, and the bar gets the raw percent and clamps it in its
    // constructor, so both agree. Example: 120 shows "100.00%" with a full bar.
    const double shown = UsageBar::clamped(percent);
    layout->addWidget(valueRow(left, UsageBar::decimal(shown) + u'%', row));
    auto *bar = new UsageBar(percent, row);
    // The row's caption is stored on the bar as a property.
    bar->setProperty("caption", left);
    layout->addWidget(bar);
    return row;
}

} // namespace

ModelsPage::ModelsPage(AppState &appState, QWidget *parent)
    : QWidget(parent), m_appState(appState), m_model(std::make_unique<ModelsSidebarViewModel>())
{
    setObjectName(QStringLiteral("modelsPage"));
    const ScrollColumn page = makePageScrollColumn(this, pageScrollOptions(16));
    QWidget *content = page.content;
    QVBoxLayout *column = page.column;

    auto *header = new QVBoxLayout();
    header->setSpacing(8);
    auto *titleRow = new QHBoxLayout();
    titleRow->addWidget(label(QStringLiteral("Codex Model Usage"), QStringLiteral("title"), content));
    titleRow->addStretch(1);
    m_refresh = new BusyButton(QStringLiteral("Refresh Usage"), QString(), content);
    m_refresh->setObjectName(QStringLiteral("refreshUsageButton"));
    titleRow->addWidget(m_refresh);
    header->addLayout(titleRow);
    m_lastUpdated = label(QString(), QStringLiteral("caption"), content);
    m_lastUpdated->setObjectName(QStringLiteral("usageLastUpdated"));
    header->addWidget(m_lastUpdated);
    column->addLayout(header);
    column->addWidget(label(QStringLiteral("Tracks Codex usage from codexbar."), QStringLiteral("secondary"), content));

    m_body = new QWidget(content);
    m_body->setObjectName(QStringLiteral("usageBody"));
    m_bodyLayout = new QVBoxLayout(m_body);
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    m_bodyLayout->setSpacing(16);
    column->addWidget(m_body);
    column->addStretch(1);

    connect(m_refresh, &QPushButton::clicked, this, [this] { refresh(); });
    for (auto signal : {&ModelsSidebarViewModel::usageChanged, &ModelsSidebarViewModel::isRunningChanged,
             &ModelsSidebarViewModel::errorMessageChanged, &ModelsSidebarViewModel::lastCheckedAtChanged})
        connect(m_model.get(), signal, this, &ModelsPage::rebuild, Qt::UniqueConnection);
    // A read finished elsewhere is taken over unless this page has a newer one.
    connect(&m_appState, &AppState::changed, this, [this](AppState::Field field) {
        // Reads are ignored before the first show, where showEvent does the first adoption. A read
        // without a date is skipped.
        if (field != AppState::Field::prefetchedModelUsage || !m_appeared)
            return;
        if (const auto date = m_appState.prefetchedModelLastUpdated())
            m_model->applyPrefetched(m_appState.prefetchedModelUsage(), m_appState.prefetchedModelErrorMessage(), date);
    });
    rebuild();
}

ModelsPage::~ModelsPage() = default;

void ModelsPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_appeared)
        return;
    m_appeared = true;
    // The prefetched read is adopted only when the model has neither usage nor an error.
    if (!m_model->usage() && !m_model->errorMessage())
        m_model->applyPrefetched(m_appState.prefetchedModelUsage(), m_appState.prefetchedModelErrorMessage(),
            m_appState.prefetchedModelLastUpdated());
    // An adopted error without usage still leads to a fresh read; usage, or a read already
    // running, does not.
    if (m_model->usage() || m_model->isRunning())
        return;
    refresh();
}

void ModelsPage::refresh()
{
    // The source lives on the stack for just this call, so the read may use it only before its
    // first suspension.
    StateUsageSource source(m_appState);
    auto reading = m_model->refresh(source);
    Q_UNUSED(reading);
}

void ModelsPage::rebuild()
{
    m_refresh->setBusy(m_model->isRunning());
    m_refresh->setEnabled(!m_model->isRunning());
    const auto checked = m_model->lastCheckedAt();
    m_lastUpdated->setVisible(checked.has_value());
    if (checked)
        m_lastUpdated->setText(QStringLiteral("Last updated: ") + numericDateStandardTimeText(*checked));

    clearLayout(m_bodyLayout);
    // Usage takes precedence over the error, and the error over the empty note. An empty usage
    // list with no error shows "No usage data yet."
    if (m_model->usage() && !m_model->usage()->isEmpty()) {
        for (const ModelUsageSnapshot &snapshot : *m_model->usage())
            m_bodyLayout->addWidget(makeCard(snapshot, m_body));
        qCDebug(lcAgentTools) << "models page shows" << m_model->usage()->size() << "provider cards";
    } else if (m_model->errorMessage()) {
        QLabel *error = label(*m_model->errorMessage(), QStringLiteral("error"), m_body);
        error->setObjectName(QStringLiteral("usageError"));
        error->setTextInteractionFlags(Qt::TextSelectableByMouse);
        m_bodyLayout->addWidget(error);
        qCDebug(lcAgentTools).noquote() << "models page shows the error:" << *m_model->errorMessage();
    } else {
        QLabel *empty = label(QStringLiteral("No usage data yet."), QStringLiteral("secondary"), m_body);
        empty->setObjectName(QStringLiteral("usageEmpty"));
        m_bodyLayout->addWidget(empty);
    }
}

QWidget *ModelsPage::makeCard(const ModelUsageSnapshot &snapshot, QWidget *parent)
{
    QFrame *frame = card(QStringLiteral("card"), parent);
    frame->setProperty("provider", snapshot.provider);
    auto *rows = new QVBoxLayout(frame);
    rows->setContentsMargins(12, 12, 12, 12);
    rows->setSpacing(10);
    rows->addWidget(label(QStringLiteral("Provider: ") + snapshot.provider + QStringLiteral(" (")
            + numericDateStandardTimeText(snapshot.checkedAt) + u')',
        QStringLiteral("secondary"), frame));
    rows->addWidget(valueRow(
        QStringLiteral("Current Session Used"), UsageBar::decimal(snapshot.currentSessionUsedPercent) + u'%', frame));
    rows->addWidget(
        barRow(QStringLiteral("Current Session Remaining"), snapshot.currentSessionRemainingPercent, frame));
    // Optional rows appear only when their value is present; the reset text must also be
    // non-empty.
    if (snapshot.currentSessionResetDescription && !snapshot.currentSessionResetDescription->isEmpty())
        rows->addWidget(valueRow(QStringLiteral("Reset"), *snapshot.currentSessionResetDescription, frame));
    if (snapshot.monthlyUsedCredits)
        rows->addWidget(
            valueRow(QStringLiteral("Monthly Used (Credits)"), UsageBar::decimal(*snapshot.monthlyUsedCredits), frame));
    if (snapshot.month)
        rows->addWidget(valueRow(QStringLiteral("Month"), *snapshot.month, frame));
    if (snapshot.monthlyRemainingPercent)
        rows->addWidget(barRow(QStringLiteral("Monthly Remaining"), *snapshot.monthlyRemainingPercent, frame));
    if (snapshot.creditsLeft)
        rows->addWidget(valueRow(QStringLiteral("Credits left"), UsageBar::decimal(*snapshot.creditsLeft), frame));
    return frame;
}
