/*
 * Builds the health-check page and its cards. HealthPage lays out a title with a Run button, a
 * last-updated caption, a summary, a column of HealthCheckCard widgets and a TerminalSection.
 * rebuild redraws all of these from SystemHealthViewModel whenever its results, running state or
 * last run date change. On first show the page adopts the application state's prefetched snapshot
 * and runs a batch only when results are still empty; later snapshots are passed to the model.
 * Batches run as a coroutine through GuardedHealthCheckState, which reaches AppState through a
 * QPointer, so a batch outliving the state falls back to defaults.
 */
#include "gui/agenttools/HealthPage.h"

#include "core/agenttools/DisplayDateText.h"
#include "core/agenttools/SystemHealthViewModel.h"
#include "core/common/Logging.h"
#include "core/state/AppState.h"
#include "gui/agenttools/AgentToolWidgets.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/PageWidgets.h"
#include "gui/common/Style.h"

#include <QAbstractTextDocumentLayout>
#include <QDir>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextBlock>
#include <QVBoxLayout>
#include <QtMath>

using namespace AgentToolWidgets;

namespace {

// The application state as a batch sees it: a batch the page started runs on
// after the page has gone, and must not reach a state that went too (the
// window closing while the commands still run).
class GuardedHealthCheckState final : public HealthCheckHost
{
public:
    explicit GuardedHealthCheckState(AppState &appState) : m_appState(&appState) { }

    // Each query checks the guarded pointer first. Once the state is destroyed, queries report
    // false or no URL, and the ping yields a default ClientNodePing.
    bool isClientNodeMode() const override { return m_appState && m_appState->isClientNodeMode(); }
    QCoro::Task<ClientNodePing> checkClientNodePing() override
    {
        if (!m_appState)
            co_return ClientNodePing {};
        co_return co_await m_appState->checkClientNodePing();
    }
    bool isLocalTaskViewerRunning() const override { return m_appState && m_appState->isLocalTaskViewerRunning(); }
    bool hasAttemptedLocalServerStart() const override
    {
        return m_appState && m_appState->hasAttemptedLocalServerStart();
    }
    std::optional<QUrl> localTaskViewerURL() const override
    {
        return m_appState ? m_appState->localTaskViewerURL() : std::nullopt;
    }
    QCoro::Task<> applyHealthSnapshot(
        QList<HealthCheckResult> results, std::optional<TimePoint> checkedAt, QString source) override
    {
        // When the state is gone, this call does not store the results anywhere.
        if (m_appState)
            co_await m_appState->applyHealthSnapshot(std::move(results), checkedAt, std::move(source));
    }

private:
    QPointer<AppState> m_appState;
};

// The coroutine owns the state adapter, so the adapter lives as long as the batch. It holds the
// model only through a QPointer and runs nothing if the model is already gone.
QCoro::Task<> runGuardedChecks(QPointer<SystemHealthViewModel> model, std::unique_ptr<GuardedHealthCheckState> state)
{
    if (!model)
        co_return;
    co_await model->runChecks(*state, true);
}

// A check's output: as tall as its lines, up to 170 points, scrolling
// sideways for long lines and downwards only when the lines do not fit.
class HealthOutputView final : public QPlainTextEdit
{
public:
    static constexpr int kMaximumHeight = 170;

    HealthOutputView(const QString &output, QWidget *parent) : QPlainTextEdit(parent)
    {
        setObjectName(QStringLiteral("healthOutput"));
        setReadOnly(true);
        // With NoWrap each text block is one line; long lines scroll sideways instead of wrapping,
        // which keeps textHeight a plain sum of lines.
        setLineWrapMode(QPlainTextEdit::NoWrap);
        setFont(DarkAppearance::codeFont(8));
        setPlainText(output);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // The vertical bar starts off; fitHeight turns it on only when the text exceeds the cap.
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // This is a first estimate made before layout: text height, the frame on both sides and 12
        // extra. Example: a text height of 200 with a 1-pixel frame gives min(170, 214) = 170.
        setFixedHeight(std::min(kMaximumHeight, textHeight() + 2 * frameWidth() + 12));
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QPlainTextEdit::resizeEvent(event);
        // Re-fitting after a resize is needed because a horizontal scroll bar appearing or
        // vanishing changes how much height the viewport loses.
        fitHeight();
    }
    void showEvent(QShowEvent *event) override
    {
        QPlainTextEdit::showEvent(event);
        // The real chrome is known only once the widget has geometry, so the estimate from the
        // constructor is corrected here.
        fitHeight();
    }

private:
    // The laid-out lines with the document's margins above and below.
    int textHeight() const
    {
        QAbstractTextDocumentLayout *layout = document()->documentLayout();
        int lines = 0;
        // Adds each block's laid-out height; with NoWrap a block is one line.
        for (QTextBlock block = document()->firstBlock(); block.isValid(); block = block.next())
            lines += int(layout->blockBoundingRect(block).height());
        // The document margin is rounded up and counted once above and once below.
        return lines + 2 * qCeil(document()->documentMargin());
    }

    void fitHeight()
    {
        // What lies around the text: the frame, the style's padding and, when
        // a line is wider than the view, the sideways scroll bar.
        const int chrome = height() - viewport()->height();
        // Example: chrome 14 and text 120 give 134, which fits, so the bar stays off and the
        // height is 134. Text 200 gives 214, so the bar may appear and the height stops at 170.
        const int wanted = chrome + textHeight();
        const bool fits = wanted <= kMaximumHeight;
        setVerticalScrollBarPolicy(fits ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
        const int height = std::min(kMaximumHeight, wanted);
        // setFixedHeight triggers resizeEvent, which calls fitHeight again; skipping equal heights
        // ends that cycle once the size is stable.
        if (height != this->height())
            setFixedHeight(height);
    }
};

} // namespace

// ---- HealthCheckCard ----

HealthCheckCard::HealthCheckCard(const HealthCheckResult &result, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("healthCheckCard"));
    // The check's title is stored on the card as a property, where it can be found by title.
    setProperty("checkTitle", result.title);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    QFrame *frame = card(QStringLiteral("card"), this);
    outer->addWidget(frame);
    auto *column = new QVBoxLayout(frame);
    column->setContentsMargins(9, 9, 9, 9);
    column->setSpacing(8);

    // Any status other than failed is shown as Success.
    const bool failed = result.status == HealthCheckResult::Status::failed;
    auto *titleRow = new QHBoxLayout();
    titleRow->addWidget(label(result.title, QStringLiteral("heading"), frame));
    titleRow->addStretch(1);
    QLabel *badge
        = label(failed ? QStringLiteral("Failed") : QStringLiteral("Success"), QStringLiteral("badge"), frame);
    badge->setObjectName(QStringLiteral("healthStatusBadge"));
    badge->setWordWrap(false);
    badge->setProperty("tone", failed ? QStringLiteral("failure") : QStringLiteral("success"));
    titleRow->addWidget(badge);
    column->addLayout(titleRow);

    QLabel *command = label(result.command, QStringLiteral("caption"), frame);
    command->setObjectName(QStringLiteral("healthCommand"));
    // The command label is selectable by mouse, so its text can be copied into the terminal below.
    command->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(command);

    column->addWidget(new HealthOutputView(result.output, frame));
}

HealthCheckCard::~HealthCheckCard() = default;

// ---- HealthPage ----

HealthPage::HealthPage(AppState &appState, QWidget *parent)
    : QWidget(parent), m_appState(appState), m_model(std::make_unique<SystemHealthViewModel>())
{
    setObjectName(QStringLiteral("healthPage"));
    const ScrollColumn page = makePageScrollColumn(this, pageScrollOptions(12));
    QWidget *content = page.content;
    QVBoxLayout *column = page.column;

    auto *titleRow = new QHBoxLayout();
    titleRow->addWidget(label(QStringLiteral("System Health Checks"), QStringLiteral("title"), content));
    titleRow->addStretch(1);
    m_run = new BusyButton(QStringLiteral("Run Health Check"), QString(), content);
    m_run->setObjectName(QStringLiteral("runHealthCheckButton"));
    titleRow->addWidget(m_run);
    column->addLayout(titleRow);
    m_lastUpdated = label(QString(), QStringLiteral("caption"), content);
    m_lastUpdated->setObjectName(QStringLiteral("healthLastUpdated"));
    column->addWidget(m_lastUpdated);
    m_summary = label(QString(), QStringLiteral("body"), content);
    m_summary->setObjectName(QStringLiteral("healthSummary"));
    column->addWidget(m_summary);

    m_cards = new QWidget(content);
    m_cardsLayout = new QVBoxLayout(m_cards);
    m_cardsLayout->setContentsMargins(0, 0, 0, 0);
    m_cardsLayout->setSpacing(12);
    column->addWidget(m_cards);

    TerminalSection::Options terminal;
    terminal.sessionKey = kSessionKey;
    // The working directory is fixed when the page is built; a later change of the active project
    // does not move the terminal.
    terminal.workingDirectory = terminalWorkingDirectory();
    terminal.height = defaultTerminalHeight;
    terminal.maximumHeight = maximumTerminalHeight;
    m_terminal = new TerminalSection(std::move(terminal), content);
    column->addWidget(m_terminal);
    column->addStretch(1);

    connect(m_run, &QPushButton::clicked, this, [this] { runChecks(); });
    // All three model signals run a full rebuild, so a single update that emits several of them
    // redraws the page several times.
    for (auto signal : {&SystemHealthViewModel::resultsChanged, &SystemHealthViewModel::isRunningChanged,
             &SystemHealthViewModel::lastRunDateChanged})
        connect(m_model.get(), signal, this, &HealthPage::rebuild);
    // A background refresh is taken over unless this page's batch is newer.
    connect(&m_appState, &AppState::changed, this, [this](AppState::Field field) {
        // Snapshots are ignored before the first show, where showEvent does the first adoption. A
        // snapshot without a date is skipped.
        if (field != AppState::Field::prefetchedHealth || !m_appeared)
            return;
        if (const auto date = m_appState.prefetchedHealthLastUpdated())
            m_model->applyPrefetched(m_appState.prefetchedHealthResults(), date);
    });
    // The first rebuild shows the empty state: no date, the placeholder summary and no cards.
    rebuild();
}

HealthPage::~HealthPage() = default;

QString HealthPage::terminalWorkingDirectory() const
{
    // An active id that matches no workspace also falls back to the home folder.
    if (const auto active = m_appState.activeProjectID()) {
        for (const BL_Workspace &workspace : m_appState.projects()) {
            if (workspace.id == *active)
                return workspace.rootPath;
        }
    }
    return QDir::homePath();
}

void HealthPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only the first show does anything, so hiding and showing the page again neither re-reads the
    // snapshot nor reruns the checks.
    if (m_appeared)
        return;
    m_appeared = true;
    // The snapshot is adopted only when the model has no results. The second isEmpty check then
    // starts a batch when the snapshot was empty too.
    if (m_model->results().isEmpty())
        m_model->applyPrefetched(m_appState.prefetchedHealthResults(), m_appState.prefetchedHealthLastUpdated());
    if (m_model->results().isEmpty()) {
        qCDebug(lcAgentTools) << "health page shown without a snapshot: running the checks";
        runChecks();
    } else {
        qCDebug(lcAgentTools) << "health page shown with" << m_model->results().size() << "checks of the snapshot";
    }
}

void HealthPage::runChecks()
{
    // A batch started here finishes and is stored even when the page goes.
    auto running = runGuardedChecks(m_model.get(), std::make_unique<GuardedHealthCheckState>(m_appState));
    // The returned task is not awaited here; rebuild follows the batch through the model's
    // signals.
    Q_UNUSED(running);
}

void HealthPage::rebuild()
{
    // While a batch runs the button is busy and disabled, so it cannot start a second batch.
    m_run->setBusy(m_model->isRunning());
    m_run->setEnabled(!m_model->isRunning());
    const auto date = m_model->lastRunDate();
    m_lastUpdated->setVisible(date.has_value());
    if (date)
        m_lastUpdated->setText(QStringLiteral("Last updated: ") + numericDateStandardTimeText(*date));
    // With no summary yet, the placeholder text is shown in the secondary tone.
    if (const auto summary = m_model->summaryText()) {
        m_summary->setText(*summary);
        Style::setProperty(
            m_summary, "tone", m_model->isHealthy() ? QStringLiteral("success") : QStringLiteral("failure"));
    } else {
        m_summary->setText(QStringLiteral("Run the health check to inspect Brimlock status."));
        Style::setProperty(m_summary, "tone", QStringLiteral("secondary"));
    }
    // Cards are never updated in place: the old ones are cleared and one card is made per current
    // result.
    clearLayout(m_cardsLayout);
    for (const HealthCheckResult &result : m_model->results())
        m_cardsLayout->addWidget(new HealthCheckCard(result, m_cards));
}
