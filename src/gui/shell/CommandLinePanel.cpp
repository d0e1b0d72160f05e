/*
 * Hosts the fallback, process-backed command line for one workspace at a time: a header with the
 * root path, an optional reason row with a retry button, an output box with a drag handle, and an
 * input row with Run and Stop. bind selects the workspace. Input text, output and running state
 * all live in FallbackCommandRunner, keyed by workspace ID, and the panel ignores runner signals
 * for other workspaces. The output height of each workspace is stored in hash maps owned elsewhere
 * and handed over through setHeightMaps, and dragging the handle writes into them. Run and retry
 * are emitted as signals rather than carried out here.
 */
#include "gui/shell/CommandLinePanel.h"

#include "core/terminal/FallbackCommandRunner.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/ElidedLabel.h"
#include "gui/common/PageWidgets.h"
#include "gui/common/Palette.h"
#include "gui/common/SymbolIcons.h"
#include "gui/shell/CommandOutputView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

using DarkAppearance::withAlpha;

class InsetBox final : public QWidget
{
public:
    using QWidget::QWidget;

    // Asks for `height` and takes down to `minimum` when the page is short.
    void setHeights(int height, int minimum)
    {
        // Keeps the minimum from exceeding the maximum: a height of 60 with a minimum of 90
        // becomes a fixed 60.
        setMinimumHeight(std::min(minimum, height));
        setMaximumHeight(height);
        m_height = height;
        updateGeometry();
    }
    // The layout is asked for the stored height; the width hint stays the widget's own.
    QSize sizeHint() const override { return {QWidget::sizeHint().width(), m_height}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        PageBackdrop::paintCLIInsetBox(painter, rect());
    }

private:
    int m_height = 0;
};

// Wraps its words but keeps its height out of the page's layout: a height
// that depends on the width would make the board's column take its
// preferred height instead of fitting the window. The panel sets it.
class ReasonLabel final : public QLabel
{
public:
    using QLabel::QLabel;
    // The QLabel override of heightForWidth still works, so fitReason can call it directly while
    // the layout never sees it.
    bool hasHeightForWidth() const override { return false; }
};

class HandleBar final : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(Palette::white(), 0.28));
        // Draws a 64×6 pill centred in the bar; at the bar's fixed height of 12, it starts 3 px
        // from the top.
        painter.drawRoundedRect(QRectF((width() - 64) / 2.0, (height() - 6) / 2.0, 64, 6), 3, 3);
    }
};

} // namespace

CommandLinePanel::CommandLinePanel(FallbackCommandRunner &runner, QWidget *parent) : QWidget(parent), m_runner(runner)
{
    setObjectName(QStringLiteral("commandLinePanel"));
    // The panel never grows past its size hint vertically, so any spare height goes to the rest of
    // the page.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 8, 16, 4);
    layout->setSpacing(8);

    const TerminalPanelHeader header = makeTerminalPanelHeader(this, QStringLiteral("Integrated Command Line"),
        QStringLiteral("commandLineTitle"), QStringLiteral("commandLineRootPath"), 6);
    m_rootPath = header.rootPath;
    layout->addLayout(header.row);

    m_reasonRow = new QWidget(this);
    auto *reasonLayout = new QHBoxLayout(m_reasonRow);
    reasonLayout->setContentsMargins(0, 0, 0, 0);
    reasonLayout->setSpacing(8);
    auto *warning = new QLabel(m_reasonRow);
    warning->setPixmap(SymbolIcons::icon(QStringLiteral("exclamationmark.triangle.fill")).pixmap(12, 12));
    reasonLayout->addWidget(warning, 0, Qt::AlignTop);
    m_reason = new ReasonLabel(m_reasonRow);
    m_reason->setObjectName(QStringLiteral("commandLineFallbackReason"));
    m_reason->setTextFormat(Qt::PlainText);
    m_reason->setFont(DarkAppearance::interfaceFont(8));
    m_reason->setWordWrap(true);
    // The filter refits the reason's height each time its width changes.
    m_reason->installEventFilter(this);
    reasonLayout->addWidget(m_reason, 1);
    m_retry = new QPushButton(QStringLiteral("Retry Ghostty"), m_reasonRow);
    m_retry->setObjectName(QStringLiteral("retryGhosttyButton"));
    m_retry->setFlat(true);
    m_retry->setFont(DarkAppearance::interfaceFont(8));
    m_retry->setCursor(Qt::PointingHandCursor);
    // Stays hidden until setRetryAvailable(true).
    m_retry->hide();
    reasonLayout->addWidget(m_retry, 0, Qt::AlignTop);
    layout->addWidget(m_reasonRow);

    m_outputFrame = new InsetBox(this);
    m_outputFrame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto *outputLayout = new QVBoxLayout(m_outputFrame);
    outputLayout->setContentsMargins(8, 8, 8, 8);
    m_output = new CommandOutputView(m_outputFrame);
    m_output->setObjectName(QStringLiteral("commandLineOutput"));
    m_output->setReadOnly(true);
    // Command output is laid out as it streams in; text that needs no
    // shaping is not shaped (nor joined into ligatures).
    QFont outputFont = DarkAppearance::codeFont(9);
    outputFont.setStyleStrategy(QFont::PreferNoShaping);
    m_output->setFont(outputFont);
    m_output->setFocusPolicy(Qt::ClickFocus);
    m_output->setFrameShape(QFrame::NoFrame);
    m_output->setPlaceholderText(QStringLiteral("Output will appear here."));
    // With no filled viewport, the InsetBox's painted background shows through behind the output.
    m_output->viewport()->setAutoFillBackground(false);
    outputLayout->addWidget(m_output);
    layout->addWidget(m_outputFrame);

    m_handle = new HandleBar(this);
    m_handle->setObjectName(QStringLiteral("commandLineResizeHandle"));
    m_handle->setFixedHeight(12);
    m_handle->setCursor(Qt::SizeVerCursor);
    m_handle->setToolTip(QStringLiteral("Drag to resize CLI output"));
    // Drags on the handle are handled in eventFilter.
    m_handle->installEventFilter(this);
    layout->addWidget(m_handle);

    auto *inputRow = new QHBoxLayout;
    inputRow->setSpacing(8);
    auto *inputBox = new InsetBox(this);
    auto *inputLayout = new QHBoxLayout(inputBox);
    inputLayout->setContentsMargins(10, 8, 10, 8);
    m_input = new QLineEdit(inputBox);
    m_input->setObjectName(QStringLiteral("commandLineInput"));
    m_input->setFont(DarkAppearance::codeFont(10));
    m_input->setFrame(false);
    m_input->setPlaceholderText(QStringLiteral("Run command in workspace… (Ctrl+R to search history)"));
    inputLayout->addWidget(m_input);
    inputRow->addWidget(inputBox, 1);
    m_run = new QPushButton(QStringLiteral("Run"), this);
    m_run->setObjectName(QStringLiteral("commandLineRunButton"));
    m_run->setDefault(true);
    inputRow->addWidget(m_run);
    m_stop = new QPushButton(QStringLiteral("Stop"), this);
    m_stop->setObjectName(QStringLiteral("commandLineStopButton"));
    m_stop->setToolTip(QStringLiteral("Stop the running command and everything it started"));
    // Shown only while the bound workspace has a command running (see showRunning).
    m_stop->hide();
    inputRow->addWidget(m_stop);
    layout->addLayout(inputRow);

    connect(m_input, &QLineEdit::textEdited, this, [this](const QString &text) {
        // Before any bind, the ID is null and the typed text is not stored. showRunning then
        // re-evaluates Run, whose enabled state depends on the input.
        if (!m_workspaceID.isNull())
            m_runner.setInput(m_workspaceID, text);
        showRunning();
    });
    connect(m_input, &QLineEdit::returnPressed, this, [this] {
        // Enter and Run both only emit runRequested; the receiver starts the command.
        if (!m_workspaceID.isNull())
            emit runRequested(m_workspaceID);
    });
    connect(m_run, &QPushButton::clicked, this, [this] {
        if (!m_workspaceID.isNull())
            emit runRequested(m_workspaceID);
    });
    connect(m_stop, &QPushButton::clicked, this, [this] { m_runner.stop(m_workspaceID); });
    connect(m_retry, &QPushButton::clicked, this, [this] { emit retryRequested(m_workspaceID); });
    // The runner's signals carry a workspace ID, so changes to other workspaces leave this panel
    // alone.
    connect(&m_runner, &FallbackCommandRunner::outputChanged, this, [this](const QUuid &id) {
        if (id == m_workspaceID)
            showOutput();
    });
    connect(&m_runner, &FallbackCommandRunner::inputChanged, this, [this](const QUuid &id) {
        if (id == m_workspaceID)
            showInput();
    });
    connect(&m_runner, &FallbackCommandRunner::runningChanged, this, [this](const QUuid &id) {
        if (id == m_workspaceID)
            showRunning();
    });
    // Before setHeightMaps is called there are no maps, so this applies the default height of 200.
    applyHeight();
}

void CommandLinePanel::bind(const QUuid &workspaceID, const QString &rootPath, const QString &fallbackReason)
{
    m_rootPath->setText(rootPath);
    // The text is set even when the reason is empty; the row is hidden in that case. The tooltip
    // holds the full reason, since the label shows at most two lines.
    m_reason->setText(QStringLiteral("Using legacy CLI: ") + fallbackReason);
    fitReason();
    m_reason->setToolTip(fallbackReason);
    m_reasonRow->setVisible(!fallbackReason.isEmpty());
    // Binding the same workspace again refreshes only the header and reason; output, input,
    // running state and height are reloaded only on a change of workspace.
    if (m_workspaceID == workspaceID)
        return;
    m_workspaceID = workspaceID;
    showOutput();
    showInput();
    showRunning();
    applyHeight();
}

void CommandLinePanel::setRetryAvailable(bool available)
{
    m_retry->setVisible(available);
}

void CommandLinePanel::setHeightMaps(QHash<QUuid, double> *heights, QHash<QUuid, double> *resizeStarts)
{
    m_heights = heights;
    m_resizeStarts = resizeStarts;
    applyHeight();
}

double CommandLinePanel::outputHeight() const
{
    // A missing entry, or having no maps, gives 200. Stored values are clamped: 40 becomes 90 and
    // 800 becomes 500.
    const double stored = m_heights ? m_heights->value(m_workspaceID, 200.0) : 200.0;
    return std::clamp(stored, 90.0, 500.0);
}

void CommandLinePanel::applyHeight()
{
    // The chosen height where the page has the room; in a short window the
    // output gives way, down to its least, so the input line stays in view.
    static_cast<InsetBox *>(m_outputFrame)->setHeights(int(outputHeight()), 90);
}

void CommandLinePanel::fitReason()
{
    // With a line spacing of 11, twoLines is 24. The width is at least 1 because the label can
    // still be 0 wide before the first layout.
    const int twoLines = QFontMetrics(m_reason->font()).lineSpacing() * 2 + 2;
    int needed = m_reason->heightForWidth(std::max(1, m_reason->width()));
    // A negative result means no height was computed for that width, so the size hint's height is
    // used.
    if (needed < 0)
        needed = m_reason->sizeHint().height();
    needed = std::clamp(needed, 0, twoLines);
    // The guard stops the resize event that this very call causes from setting the height again.
    if (m_reason->height() != needed || m_reason->minimumHeight() != needed)
        m_reason->setFixedHeight(needed);
}

bool CommandLinePanel::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_reason && event->type() == QEvent::Resize)
        fitReason();
    // Without both height maps the handle does nothing, and its events go to the default handling.
    if (watched != m_handle || !m_heights || !m_resizeStarts)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        // Global coordinates are used because the handle itself moves as the output box resizes,
        // which would shift local positions.
        m_dragStart = static_cast<QMouseEvent *>(event)->globalPosition().y();
        return true;
    case QEvent::MouseMove: {
        const qreal translation = static_cast<QMouseEvent *>(event)->globalPosition().y() - m_dragStart;
        // The height at the start of a drag is captured on the first move and kept until release.
        // Dragging up shrinks y, so the box grows: starting at 200, 30 px up gives 230, clamped to
        // 90…500.
        const double start = m_resizeStarts->value(m_workspaceID, outputHeight());
        m_resizeStarts->insert(m_workspaceID, start);
        m_heights->insert(m_workspaceID, std::clamp(start - translation, 90.0, 500.0));
        applyHeight();
        return true;
    }
    case QEvent::MouseButtonRelease:
        // Clearing the start makes the next drag begin from the height at that time.
        m_resizeStarts->remove(m_workspaceID);
        return true;
    default:
        return QWidget::eventFilter(watched, event);
    }
}

void CommandLinePanel::showOutput()
{
    // The runner also reports how much output was dropped, and the view is given both.
    m_output->showOutput(m_runner.output(m_workspaceID), m_runner.droppedOutputSize(m_workspaceID));
}

void CommandLinePanel::showInput()
{
    const QString text = m_runner.input(m_workspaceID);
    // Setting text moves the cursor to the end, so the text is set only when it differs from what
    // is shown, for example when it was changed elsewhere.
    if (m_input->text() != text)
        m_input->setText(text);
    showRunning();
}

void CommandLinePanel::showRunning()
{
    const bool running = m_runner.isRunning(m_workspaceID);
    m_run->setText(running ? QStringLiteral("Running…") : QStringLiteral("Run"));
    // Run is enabled only when no command is running and the stored input has non-blank text.
    m_run->setEnabled(!running && !m_runner.input(m_workspaceID).trimmed().isEmpty());
    // The input stays usable while a command runs (a dev server may run for
    // hours): the next command can be typed or looked up meanwhile; it runs
    // once the current one has ended or been stopped.
    m_stop->setVisible(running);
}

void CommandLinePanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset puts the antialiased edge of the 12 px rounded outline on pixel
    // centres.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    painter.fillPath(path, PageBackdrop::cliPanelBackgroundGradient(rect()));
}
