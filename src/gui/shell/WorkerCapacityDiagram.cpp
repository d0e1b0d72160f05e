/*
 * Builds the task-runner capacity card: a title row with pool buttons, a capacity bar, pool and
 * running counts, and optional memory lines. setValues refreshes the counts, the bar and the
 * tooltip. Memory figures come from m_sampler, run through Background::run while details are on
 * and the widget is visible, and stopped when it is hidden. Each landed sample schedules the next
 * one through a single-shot timer. A generation counter lets a stop or restart discard a sample
 * that was started before it.
 */
#include "gui/shell/WorkerCapacityDiagram.h"

#include "core/common/Background.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/Palette.h"
#include "gui/common/SymbolIcons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QLabel *symbolLabel(const QString &symbol, int size, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setPixmap(SymbolIcons::icon(symbol).pixmap(size, size));
    label->setProperty("symbolName", symbol);
    return label;
}

QLabel *textLabel(const QString &objectName, const QFont &font, const QString &tone, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setFont(font);
    label->setProperty("tone", tone);
    return label;
}

} // namespace

// The capacity bar: a track and a gradient fill, both 11 points high.
class WorkerCapacityDiagram::CapacityBar final : public QWidget
{
public:
    // The width is progressWidth, the same width setValues passes to fillWidth.
    explicit CapacityBar(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("capacityBar"));
        setFixedSize(int(progressWidth), 11);
    }
    // The fill width in pixels. The default 10 matches the minimum that fillWidth returns.
    double fill = 10;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::withAlpha(Palette::white(), 0.14));
        painter.drawRoundedRect(QRectF(0, 0, progressWidth, 11), 5.5, 5.5);
        // The gradient spans only the filled part, so the whole colour range shows at every level.
        QLinearGradient gradient(0, 0, fill, 0);
        gradient.setColorAt(0, Palette::capacityBarStart());
        gradient.setColorAt(1, Palette::capacityBarEnd());
        painter.setBrush(gradient);
        painter.drawRoundedRect(QRectF(0, 0, fill, 11), 5.5, 5.5);
    }
};

// m_sampler starts as memorySnapshot; takeSample runs whatever it holds.
WorkerCapacityDiagram::WorkerCapacityDiagram(QWidget *parent) : QWidget(parent), m_sampler(&memorySnapshot)
{
    setObjectName(QStringLiteral("workerCapacityDiagram"));
    setAttribute(Qt::WA_TranslucentBackground);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(8);

    auto *title = new QHBoxLayout;
    title->setSpacing(8);
    title->addWidget(symbolLabel(QStringLiteral("person.3.fill"), 16, this));
    auto *heading = textLabel(QStringLiteral("capacityTitle"), DarkAppearance::interfaceFont(11, QFont::DemiBold),
        QStringLiteral("white"), this);
    heading->setText(QStringLiteral("Task runners"));
    title->addWidget(heading);
    m_countLabel = textLabel(
        QStringLiteral("capacityCount"), DarkAppearance::interfaceFont(11, QFont::Bold), QStringLiteral("white"), this);
    title->addWidget(m_countLabel);
    title->addStretch(1);
    auto makeButton = [this](const QString &name, const QString &symbol, const QString &tip) {
        auto *button = new QPushButton(SymbolIcons::icon(symbol), QString(), this);
        button->setObjectName(name);
        button->setProperty("symbolName", symbol);
        button->setToolTip(tip);
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        return button;
    };
    QPushButton *minus = makeButton(
        QStringLiteral("decreasePoolButton"), QStringLiteral("minus.circle"), QStringLiteral("Decrease pool"));
    QPushButton *plus = makeButton(
        QStringLiteral("increasePoolButton"), QStringLiteral("plus.circle"), QStringLiteral("Increase pool"));
    // Both pool callbacks are optional; while one is unset, its button's clicks do nothing.
    connect(minus, &QPushButton::clicked, this, [this] {
        if (onDecreasePool)
            onDecreasePool();
    });
    connect(plus, &QPushButton::clicked, this, [this] {
        if (onIncreasePool)
            onIncreasePool();
    });
    title->addWidget(minus);
    title->addWidget(plus);
    column->addLayout(title);

    m_bar = new CapacityBar(this);
    column->addWidget(m_bar);

    auto *counts = new QHBoxLayout;
    counts->setSpacing(10);
    const QFont caption = DarkAppearance::interfaceFont(9);
    const QString secondary = QStringLiteral("secondary");
    counts->addWidget(symbolLabel(QStringLiteral("square.stack.3d.up.fill"), 12, this));
    m_poolLabel = textLabel(QStringLiteral("capacityPool"), caption, secondary, this);
    counts->addWidget(m_poolLabel);
    counts->addWidget(symbolLabel(QStringLiteral("bolt.fill"), 12, this));
    m_runningLabel = textLabel(QStringLiteral("capacityRunning"), caption, secondary, this);
    counts->addWidget(m_runningLabel);
    counts->addStretch(1);
    column->addLayout(counts);

    m_memoryLines = new QWidget(this);
    m_memoryLines->setObjectName(QStringLiteral("memoryLines"));
    auto *memory = new QVBoxLayout(m_memoryLines);
    memory->setContentsMargins(0, 0, 0, 0);
    memory->setSpacing(2);
    m_availableLabel = textLabel(QStringLiteral("memoryAvailable"), caption, secondary, m_memoryLines);
    m_usedLabel = textLabel(
        QStringLiteral("memoryUsed"), DarkAppearance::interfaceFont(8), QStringLiteral("secondarySoft"), m_memoryLines);
    memory->addWidget(m_availableLabel);
    memory->addWidget(m_usedLabel);
    column->addWidget(m_memoryLines);
    // Hidden until details are on and a snapshot has arrived.
    m_memoryLines->hide();

    m_sampleTimer = new QTimer(this);
    // Single-shot: the next sample is started only after the current one lands, so slow samples
    // never pile up.
    m_sampleTimer->setSingleShot(true);
    connect(m_sampleTimer, &QTimer::timeout, this, &WorkerCapacityDiagram::takeSample);

    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    // Fills the labels, the bar and the tooltip before any real values arrive.
    setValues(0, 0, {});
}

WorkerCapacityDiagram::~WorkerCapacityDiagram() = default;

double WorkerCapacityDiagram::fillWidth(qint64 poolSize, qint64 running, double width)
{
    double fraction = 0;
    // Running is held to 0..poolSize and the result to at least 10. Pool 4, running 3 and width
    // 200 give 150; pool 0 or running 0 give 10.
    if (poolSize >= 1)
        fraction = double(running < 1 ? 0 : std::min(poolSize, running)) / double(poolSize);
    return std::max(width * fraction, 10.0);
}

QString WorkerCapacityDiagram::hoverHelpText(const QList<BL_Agent> &agents)
{
    if (agents.isEmpty())
        return QStringLiteral("No configured agents for this project.");
    QStringList lines {QStringLiteral("Available Brimlock agents:")};
    for (const BL_Agent &agent : agents) {
        const QString capabilities
            = agent.capabilities.isEmpty() ? QStringLiteral("general") : agent.capabilities.join(QStringLiteral(", "));
        // One bullet per agent: name, model in brackets, then its capabilities, or general when it
        // lists none.
        lines << QStringLiteral("\u2022 %1 (%2) \u2014 %3").arg(agent.name, agent.model, capabilities);
    }
    return lines.join(u'\n');
}

void WorkerCapacityDiagram::setValues(qint64 poolSize, qint64 running, const QList<BL_Agent> &availableAgents)
{
    m_poolSize = poolSize;
    m_running = running;
    // The raw values are stored as given. The labels show negatives as 0 and cap the running count
    // at the pool: pool 3 with 5 running reads 3/3 active.
    const qint64 pool = std::max<qint64>(poolSize, 0);
    const qint64 busy = std::min(pool, std::max<qint64>(running, 0));
    m_countLabel->setText(QStringLiteral("%1/%2 active").arg(busy).arg(pool));
    m_poolLabel->setText(QStringLiteral("Pool %1").arg(pool));
    m_runningLabel->setText(QStringLiteral("Running %1").arg(busy));
    // The raw values are passed on; fillWidth applies its own clamping.
    m_bar->fill = fillWidth(poolSize, running, progressWidth);
    m_bar->update();
    setToolTip(hoverHelpText(availableAgents));
}

void WorkerCapacityDiagram::setShowMemoryDetails(bool show)
{
    if (m_showMemoryDetails == show)
        return;
    m_showMemoryDetails = show;
    // Either starts sampling afresh or drops the snapshot and hides the lines.
    restartSampler();
}

std::optional<MemorySnapshot> WorkerCapacityDiagram::memorySnapshot()
{
    return MemoryFiguresReader::snapshot(MemoryFiguresReader::system());
}

void WorkerCapacityDiagram::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    restartSampler();
}

void WorkerCapacityDiagram::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    stopSampler();
}

void WorkerCapacityDiagram::stopSampler()
{
    ++m_samplerGeneration; // a sample still in flight is dropped when it lands
    m_sampleTimer->stop();
}

void WorkerCapacityDiagram::restartSampler()
{
    stopSampler();
    // With details off, the old snapshot is discarded so stale figures cannot reappear later.
    if (!m_showMemoryDetails) {
        m_latestMemorySnapshot.reset();
        refreshMemoryLines();
        return;
    }
    // A hidden widget waits for showEvent to take its first sample.
    if (isVisible())
        takeSample();
}

void WorkerCapacityDiagram::takeSample()
{
    // Samples never overlap: a restart while one runs waits for it to land.
    if (m_sampleInFlight)
        return;
    // Set before the sampler runs and cleared in the callback, so at most one sample is in flight.
    m_sampleInFlight = true;
    // Captured so the callback can tell whether a stop or restart happened while it ran.
    const quint64 generation = m_samplerGeneration;
    Background::run(m_sampler, this, [this, generation](std::optional<MemorySnapshot> snapshot) {
        m_sampleInFlight = false;
        // Counted for every landed sample, including ones that are discarded.
        ++m_samplesTaken;
        if (generation != m_samplerGeneration) {
            // Restarted meanwhile: sample afresh for the new run.
            if (m_showMemoryDetails && isVisible())
                takeSample();
            return;
        }
        // A nullopt snapshot hides the memory lines through refreshMemoryLines.
        m_latestMemorySnapshot = std::move(snapshot);
        refreshMemoryLines();
        // The next sample is due one period after this one landed.
        m_sampleTimer->start(m_samplePeriodMs);
    });
}

void WorkerCapacityDiagram::refreshMemoryLines()
{
    // Lines show only with details on and a snapshot held; otherwise the labels keep their old
    // text but are hidden.
    const bool shown = m_showMemoryDetails && m_latestMemorySnapshot.has_value();
    if (shown) {
        m_availableLabel->setText(
            QStringLiteral("System available memory: %1 GB").arg(m_latestMemorySnapshot->systemAvailableGB, 0, 'f', 2));
        m_usedLabel->setText(QStringLiteral("Memory used: %1%").arg(m_latestMemorySnapshot->usedPercent, 0, 'f', 2));
    }
    m_memoryLines->setVisible(shown);
}

void WorkerCapacityDiagram::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset keeps the 1-pixel outline inside the widget.
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setBrush(Palette::withAlpha(Palette::white(), 0.08));
    painter.setPen(QPen(Palette::withAlpha(Palette::white(), 0.16), 1));
    painter.drawRoundedRect(card, 12, 12);
}
