/*
 * Builds one workspace's page and keeps it in step with the shared AppState and MainWindowState,
 * which hold the pool, server, terminal, sidebar and resize state. setWorkspace stores a copy of
 * the workspace and calls refresh; refresh updates the header, rebinds the board and command-line
 * panels, chooses the inline or expanded terminal, blurs the header and board behind the expanded
 * one, places the board area's children and rebuilds or updates the web preview. The board area
 * has no layout of its own, so an event filter places its scroll area and overlay on every resize.
 * The resize handle only writes its drag offset and hover flag into MainWindowState and reads back
 * the resizing and hovering sets to choose its look. The page later applies the stored width on
 * refresh.
 */
#include "gui/shell/WorkspacePage.h"

#include "core/state/AppState.h"
#include "core/terminal/EmbeddedTerminalBackendResolver.h"
#include "gui/board/WorkspaceBoardHost.h"
#include "gui/browser/ProjectBrowserSidebarView.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/MainWindowState.h"
#include "gui/common/OneLineLabel.h"
#include "gui/common/PageWidgets.h"
#include "gui/common/Palette.h"
#include "gui/common/SymbolIcons.h"
#include "gui/shell/CommandLinePanel.h"
#include "gui/shell/WorkerCapacityDiagram.h"
#include "gui/terminal/EmbeddedTerminalPanel.h"

#include <QEnterEvent>
#include <QGraphicsBlurEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {

// Gives a button its style object name and a pointing-hand cursor; the caller sets its text and
// icon.
QPushButton *borderedButton(const QString &objectName, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(objectName);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Sets the icon and records the symbol in the same "symbolName" property that the start and reset
// buttons and the resize handle set by hand. Anything reading that property then sees the symbol
// currently shown.
void setSymbol(QPushButton *button, const QString &symbol)
{
    button->setIcon(SymbolIcons::icon(symbol));
    button->setProperty("symbolName", symbol);
}

} // namespace

// ---- BrowserSidebarResizeHandle ----

BrowserSidebarResizeHandle::BrowserSidebarResizeHandle(
    MainWindowState &windowState, const QUuid &workspaceID, QWidget *parent)
    : QWidget(parent), m_windowState(windowState), m_workspaceID(workspaceID)
{
    setObjectName(QStringLiteral("browserSidebarResizeHandle"));
    // Fixed at handleWidth (12) across, while the height follows the sidebar.
    setFixedWidth(handleWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    setToolTip(QStringLiteral("Drag to resize browser sidebar"));
    setMouseTracking(true);
    setCursor(Qt::SizeHorCursor);
    // Names the same three-line grip that paintEvent draws.
    setProperty("symbolName", QStringLiteral("line.3.horizontal"));
}

// The page deletes the handle with deleteLater when the sidebar closes or changes workspace. A
// handle destroyed in mid-drag still ends the resize it began in the window state.
BrowserSidebarResizeHandle::~BrowserSidebarResizeHandle()
{
    if (m_dragging)
        m_windowState.endBrowserSidebarResize(m_workspaceID);
}

// Resizing wins over hovering. Fields run barWidth, whiteOpacity, accentOpacity, gripOpacity,
// gripScale. Mid-drag the bar is 10 wide, fading from white at 0.42 to accent at 0.65, with the
// grip at 0.85 and grown by 1.08. When idle it is 6 wide at 0.15 and 0.20, with the grip at 0.38.
BrowserSidebarResizeHandle::Look BrowserSidebarResizeHandle::look(bool resizing, bool hovering)
{
    if (resizing)
        return {10, 0.42, 0.65, 0.85, 1.08};
    if (hovering)
        return {8, 0.30, 0.45, 0.85, 1.0};
    return {6, 0.15, 0.20, 0.38, 1.0};
}

// The state comes from the window state's per-workspace sets, not from m_dragging or the enter and
// leave events directly.
BrowserSidebarResizeHandle::Look BrowserSidebarResizeHandle::currentLook() const
{
    return look(m_windowState.browserSidebarActivelyResizingProjectIDs.contains(m_workspaceID),
        m_windowState.browserSidebarHoveringResizeHandleProjectIDs.contains(m_workspaceID));
}

void BrowserSidebarResizeHandle::paintEvent(QPaintEvent *)
{
    const Look now = currentLook();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Centred across the handle: at width 12 and barWidth 6, the bar starts at x = 3.
    const QRectF bar((width() - now.barWidth) / 2.0, 0, now.barWidth, height());
    // Vertical: white at the top, accent at the bottom.
    QLinearGradient gradient(bar.topLeft(), bar.bottomLeft());
    QColor white = Palette::white();
    white.setAlphaF(float(now.whiteOpacity));
    QColor accent = Palette::accent();
    accent.setAlphaF(float(now.accentOpacity));
    gradient.setColorAt(0, white);
    gradient.setColorAt(1, accent);
    painter.fillRect(bar, gradient);

    // The grip: three lines standing upright.
    painter.translate(width() / 2.0, height() / 2.0);
    // Scaling and rotating happen about the handle's centre because of the translate above. The
    // 90° turn makes the three 10-point horizontal lines, 3.2 apart, stand upright.
    painter.scale(now.gripScale, now.gripScale);
    painter.rotate(90);
    QColor grip = Palette::white();
    grip.setAlphaF(float(now.gripOpacity));
    painter.setPen(QPen(grip, 1.6, Qt::SolidLine, Qt::RoundCap));
    for (int i = -1; i <= 1; ++i)
        painter.drawLine(QPointF(-5, i * 3.2), QPointF(5, i * 3.2));
}

// Hover is recorded in the window state, which currentLook reads; update repaints with the hover
// look.
void BrowserSidebarResizeHandle::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    m_windowState.setBrowserSidebarHovering(m_workspaceID, true);
    setCursor(Qt::SizeHorCursor);
    update();
}

void BrowserSidebarResizeHandle::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    m_windowState.setBrowserSidebarHovering(m_workspaceID, false);
    update();
}

// Pressing only records the press point; a drag starts in mouseMoveEvent. Global x is used so the
// offset keeps measuring from the press point even as the handle itself moves with the sidebar's
// width.
void BrowserSidebarResizeHandle::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_pressX = event->globalPosition().x();
    event->accept();
}

// Moves without a recorded press or without the left button held go to the base class.
void BrowserSidebarResizeHandle::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_pressX || !(event->buttons() & Qt::LeftButton))
        return QWidget::mouseMoveEvent(event);
    // The offset is cumulative from the press, not per move. A press at x 500 followed by a move
    // to 470 sends -30.
    const double dx = event->globalPosition().x() - *m_pressX;
    // A drag begins after one point of movement.
    if (!m_dragging && std::abs(dx) < 1)
        return;
    // Once a drag has begun, offsets under one point pass through too, so the drag can return to
    // its starting width.
    m_dragging = true;
    m_windowState.dragBrowserSidebarResizeHandle(m_workspaceID, dx);
    update();
    event->accept();
}

// A click with no drag clears the press and ends no resize.
void BrowserSidebarResizeHandle::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    m_pressX.reset();
    if (m_dragging) {
        m_dragging = false;
        m_windowState.endBrowserSidebarResize(m_workspaceID);
    }
    update();
    event->accept();
}

// ---- WorkspaceHeader ----

WorkspaceHeader::WorkspaceHeader(
    AppState &appState, MainWindowState &windowState, WorkspacePageActions actions, QWidget *parent)
    : QWidget(parent), m_appState(appState), m_windowState(windowState), m_actions(std::move(actions))
{
    setObjectName(QStringLiteral("workspaceHeader"));
    auto *rows = new QVBoxLayout(this);
    rows->setContentsMargins(16, 0, 16, 0);
    rows->setSpacing(10);

    // A direction-switchable box kept in m_topRow, so resizeEvent can stack the card above the
    // controls.
    auto *row1 = new QBoxLayout(QBoxLayout::LeftToRight);
    m_topRow = row1;
    m_capacity = new WorkerCapacityDiagram(this);
    // Both pool buttons set the shared size one above or below AppState's current value for the
    // workspace stored when clicked. No bound is checked here.
    m_capacity->onIncreasePool
        = [this] { m_appState.setWorkerPoolSize(m_workspace.id, m_appState.sharedWorkerPoolSize() + 1); };
    m_capacity->onDecreasePool
        = [this] { m_appState.setWorkerPoolSize(m_workspace.id, m_appState.sharedWorkerPoolSize() - 1); };
    row1->addWidget(m_capacity, 0, Qt::AlignTop);
    row1->addSpacing(12);
    row1->addStretch(1);

    auto *trailing = new QVBoxLayout;
    trailing->setSpacing(8);
    auto *controls = new QHBoxLayout;
    controls->setSpacing(8);
    m_browserToggle = borderedButton(QStringLiteral("browserToggleButton"), this);
    // m_workspace is read at click time, so the toggle acts on whichever workspace the header
    // shows then.
    connect(m_browserToggle, &QPushButton::clicked, this, [this] { m_appState.toggleBrowserSidebar(m_workspace.id); });
    controls->addWidget(m_browserToggle);
    m_cliToggle = borderedButton(QStringLiteral("cliToggleButton"), this);
    connect(m_cliToggle, &QPushButton::clicked, this, &WorkspaceHeader::toggleTerminal);
    controls->addWidget(m_cliToggle);

    m_stopServer = borderedButton(QStringLiteral("stopServerButton"), this);
    m_stopServer->setText(QStringLiteral("Stop Local Server"));
    setSymbol(m_stopServer, QStringLiteral("stop.circle"));
    m_stopServer->setProperty("prominent", true);
    // The current copied-link flag is passed back unchanged with the new message.
    connect(m_stopServer, &QPushButton::clicked, this, [this] {
        m_appState.stopLocalTaskViewerServer();
        m_windowState.setViewerLinkFeedback(m_windowState.didCopyViewerLink(), QStringLiteral("Local viewer stopped."));
    });
    controls->addWidget(m_stopServer);

    // The split start control: start button | divider | token reset.
    m_splitStart = new QWidget(this);
    m_splitStart->setObjectName(QStringLiteral("splitStartControl"));
    auto *split = new QHBoxLayout(m_splitStart);
    split->setContentsMargins(0, 0, 0, 0);
    split->setSpacing(0);
    auto *start = new QPushButton(
        SymbolIcons::icon(QStringLiteral("play.circle")), QStringLiteral("Start Tessaron Server"), m_splitStart);
    start->setObjectName(QStringLiteral("startServerButton"));
    start->setProperty("symbolName", QStringLiteral("play.circle"));
    start->setCursor(Qt::PointingHandCursor);
    // Starts the server first, then calls each optional page action only if the window supplied
    // it.
    connect(start, &QPushButton::clicked, this, [this] {
        m_appState.ensureLocalTaskViewerServerStarted();
        if (m_actions.copyViewerShareLinkToClipboard)
            m_actions.copyViewerShareLinkToClipboard(QStringLiteral("Copied to Clipboard"));
        if (m_actions.scheduleHealthRefreshAfterServerStart)
            m_actions.scheduleHealthRefreshAfterServerStart();
    });
    split->addWidget(start);
    auto *divider = new QFrame(m_splitStart);
    divider->setFixedSize(1, 18);
    divider->setObjectName(QStringLiteral("splitStartDivider"));
    split->addWidget(divider);
    // Icon only; its role shows only in its symbol and object name.
    auto *reset = new QPushButton(SymbolIcons::icon(QStringLiteral("arrow.clockwise")), QString(), m_splitStart);
    reset->setObjectName(QStringLiteral("resetTokenButton"));
    reset->setProperty("symbolName", QStringLiteral("arrow.clockwise"));
    reset->setCursor(Qt::PointingHandCursor);
    connect(reset, &QPushButton::clicked, this, [this] {
        m_appState.regenerateLocalTaskViewerToken();
        m_windowState.setViewerLinkFeedback(m_windowState.didCopyViewerLink(),
            QStringLiteral("Token reset. Click Start Tessaron Server to launch with new token."));
    });
    split->addWidget(reset);
    // Fixed size, so the split control does not stretch with the row.
    m_splitStart->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    controls->addWidget(m_splitStart);
    trailing->addLayout(controls);

    m_copyLink = borderedButton(QStringLiteral("copyDashboardLinkButton"), this);
    connect(m_copyLink, &QPushButton::clicked, this, [this] {
        if (m_actions.copyViewerShareLinkToClipboard)
            m_actions.copyViewerShareLinkToClipboard(QStringLiteral("Share Link Copied"));
    });
    trailing->addWidget(m_copyLink, 0, Qt::AlignRight);
    // The stretch keeps the controls and link button at the top of the trailing column.
    trailing->addStretch(1);
    row1->addLayout(trailing);
    rows->addLayout(row1);

    auto *row2 = new QVBoxLayout;
    row2->setSpacing(2);
    // The name comes from the user or the network: plain text, on one line.
    m_name = new OneLineLabel(this);
    m_name->setObjectName(QStringLiteral("workspaceName"));
    m_name->setFont(DarkAppearance::interfaceFont(17, QFont::Bold));
    row2->addWidget(m_name);
    // The active workspace's path: shortened in the middle where the page is
    // narrow, so its start and its last folders stay readable.
    m_status = new OneLineLabel(this);
    m_status->setObjectName(QStringLiteral("workspaceStatusText"));
    m_status->setElideMode(Qt::ElideMiddle);
    m_status->setFont(DarkAppearance::interfaceFont(9));
    row2->addWidget(m_status);
    // Plain text with an Ignored horizontal policy, so a long message cannot widen the header;
    // refresh elides it to fit.
    m_feedback = new QLabel(this);
    m_feedback->setObjectName(QStringLiteral("viewerLinkFeedback"));
    m_feedback->setTextFormat(Qt::PlainText);
    m_feedback->setFont(DarkAppearance::interfaceFont(8, QFont::DemiBold));
    m_feedback->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row2->addWidget(m_feedback);
    rows->addLayout(row2);
    // Fills every control once at construction, before any setWorkspace, using a default
    // workspace.
    refresh();
}

WorkspaceHeader::~WorkspaceHeader() = default;

// Beside the sidebar and a web preview on a small screen the card and the
// controls do not fit in one row: the controls then go under the card.
void WorkspaceHeader::resizeEvent(QResizeEvent *event)
{
    // The one-row width adds each widget's minimum width and each spacer's size hint. The 12-point
    // spacing counts, and the stretch adds its zero hint. With a 300-point card, 12 spacing and
    // 400-point controls, a 700-point header stacks them top to bottom. The direction is set only
    // when it changes.
    QWidget::resizeEvent(event);
    int oneRowWidth = 0;
    for (int i = 0; i < m_topRow->count(); ++i) {
        QLayoutItem *item = m_topRow->itemAt(i);
        oneRowWidth += item->spacerItem() ? item->spacerItem()->sizeHint().width() : item->minimumSize().width();
    }
    const auto direction = width() >= oneRowWidth ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
    if (m_topRow->direction() != direction)
        m_topRow->setDirection(direction);
}

void WorkspaceHeader::setWorkspace(const BL_Workspace &workspace)
{
    m_workspace = workspace;
    refresh();
}

void WorkspaceHeader::refresh()
{
    // The tooltip lists the first k agents, with the shared count clamped to 0…agents.size(). Five
    // agents with a shared count of 8 give all five; a count of -1 gives none.
    WorkerPool &pool = m_appState.workerPool();
    const QList<BL_Agent> agents = pool.agents();
    const qsizetype k = std::max<qsizetype>(0, std::min<qsizetype>(agents.size(), pool.sharedAgentCount()));
    m_capacity->setValues(m_appState.sharedWorkerPoolSize(), pool.activeAssignmentCount(), agents.mid(0, k));
    // Memory figures are hidden in client node mode.
    m_capacity->setShowMemoryDetails(!m_appState.isClientNodeMode());

    const bool browserShown = m_appState.browserSidebarEnabledProjectIDs().contains(m_workspace.id);
    m_browserToggle->setText(browserShown ? QStringLiteral("Hide Browser") : QStringLiteral("Show Browser"));
    setSymbol(m_browserToggle, browserShown ? QStringLiteral("sidebar.trailing") : QStringLiteral("sidebar.right"));
    const bool cliShown = m_windowState.workspaceTerminalState().isCLIVisible(m_workspace.id);
    m_cliToggle->setText(cliShown ? QStringLiteral("Hide CLI") : QStringLiteral("Show CLI"));
    setSymbol(m_cliToggle, cliShown ? QStringLiteral("chevron.down.square") : QStringLiteral("chevron.up.square"));

    const bool running = m_appState.isLocalTaskViewerRunning();
    m_stopServer->setVisible(running);
    // While the server runs, only Stop and Copy Link show. Otherwise the start control shows,
    // except in client node mode, where none of the server controls appear.
    m_splitStart->setVisible(!running && !m_appState.isClientNodeMode());
    m_copyLink->setVisible(running);
    m_copyLink->setText(m_windowState.didCopyViewerLink() ? QStringLiteral("Copied Dashboard Link")
                                                          : QStringLiteral("Copy Dashboard Link"));

    m_name->setText(m_workspace.name);
    m_status->setText(m_appState.workspaceStatusText());
    // The elide room is the label's width, or the header's width minus its 16-point margins on
    // each side before the label has a width, and never below 40. A header 300 wide with an
    // unsized label gives 268. The full text stays in the tooltip and the "fullText" property.
    const auto feedback = m_windowState.copiedViewerLinkText();
    m_feedback->setVisible(feedback.has_value());
    if (feedback) {
        // One line, shortened in the middle.
        const int room = std::max(40, m_feedback->width() > 0 ? m_feedback->width() : width() - 32);
        m_feedback->setText(m_feedback->fontMetrics().elidedText(*feedback, Qt::ElideMiddle, room));
        m_feedback->setToolTip(*feedback);
        m_feedback->setProperty("fullText", *feedback);
    }
}

// Edits a copy of the terminal state and writes it back whole. Hiding also clears the expanded
// flag, so showing again starts inline. Showing asks the window to focus the terminal input;
// hiding clears the focused project.
void WorkspaceHeader::toggleTerminal()
{
    const QUuid id = m_workspace.id;
    WorkspaceTerminalState terminal = m_windowState.workspaceTerminalState();
    const bool visible = !terminal.isCLIVisible(id);
    terminal.cliVisibilityByWorkspaceID.insert(id, visible);
    if (!visible)
        terminal.cliExpandedByWorkspaceID.insert(id, false);
    terminal.ensureWorkspace(id);
    m_windowState.setWorkspaceTerminalState(terminal);
    if (visible) {
        if (m_actions.focusIntegratedTerminalInput)
            m_actions.focusIntegratedTerminalInput(id);
    } else {
        m_windowState.setFocusedCLIProjectID(std::nullopt);
    }
}

// ---- WorkspacePage ----

WorkspacePage::WorkspacePage(
    AppState &appState, MainWindowState &windowState, WorkspacePageActions actions, QWidget *parent)
    : QWidget(parent), m_appState(appState), m_windowState(windowState), m_actions(actions)
{
    setObjectName(QStringLiteral("workspacePage"));
    auto *stack = new QHBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto *column = new QWidget(this);
    column->setObjectName(QStringLiteral("workspaceColumn"));
    auto *columnLayout = new QVBoxLayout(column);
    // The top margin leaves room for the virtual title bar strip.
    columnLayout->setContentsMargins(0, VirtualTitlebarStrip::height, 0, 10);
    columnLayout->setSpacing(12);
    // m_actions was already copied from the parameter in the initializer list, so moving it into
    // the header here leaves the page's copy intact.
    m_header = new WorkspaceHeader(appState, windowState, std::move(actions), column);
    // The header never widens the page (it folds its row instead), which
    // would push the page over the sidebar.
    m_header->setSizePolicy(QSizePolicy::Ignored, m_header->sizePolicy().verticalPolicy());
    columnLayout->addWidget(m_header);

    m_boardArea = new QWidget(column);
    m_boardArea->setObjectName(QStringLiteral("boardArea"));
    // The board area has no layout: its scroll area and expanded overlay are placed by
    // layoutBoardArea on each resize seen by eventFilter.
    m_boardArea->installEventFilter(this);
    columnLayout->addWidget(m_boardArea, 1);
    // When the board and the inline command line need more height than the
    // window gives (a short window, the web preview beside them), the two
    // scroll together instead of being laid over each other.
    m_boardScroll = new QScrollArea(m_boardArea);
    m_boardScroll->setObjectName(QStringLiteral("boardColumnScroll"));
    m_boardScroll->setFrameShape(QFrame::NoFrame);
    m_boardScroll->setWidgetResizable(true);
    m_boardScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_boardScroll->viewport()->setAutoFillBackground(false);
    // Created without a parent; setWidget below reparents it into the scroll area.
    m_boardColumn = new QWidget;
    m_boardColumn->setObjectName(QStringLiteral("boardColumn"));
    auto *boardLayout = new QVBoxLayout(m_boardColumn);
    boardLayout->setContentsMargins(0, 0, 0, 0);
    boardLayout->setSpacing(12);
    m_board = new WorkspaceBoardHost(appState, windowState, m_boardColumn);
    // Stretch 3 against the command line's 2 splits the spare height 3:2 when both show.
    boardLayout->addWidget(m_board, 3);
    m_commandLinePanel = new CommandLinePanel(windowState.commandRunner(), m_boardColumn);
    m_commandLinePanel->setHeightMaps(
        &windowState.commandLineHeightByProjectID, &windowState.commandLineResizeStartHeightByProjectID);
    m_commandLinePanel->hide();
    boardLayout->addWidget(m_commandLinePanel, 2);
    m_inlineTerminal = new EmbeddedTerminalPanel(appState, windowState, m_boardColumn);
    m_inlineTerminal->setObjectName(QStringLiteral("embeddedTerminalPanel"));
    m_inlineTerminal->hide();
    // The terminal asks for its own height (the resize handle sets it); the
    // board takes the rest.
    boardLayout->addWidget(m_inlineTerminal, 0);
    m_boardScroll->setWidget(m_boardColumn);
    // A direct child of the board area, not the scrolled column, so it can be laid over the whole
    // area.
    m_expandedTerminal = new EmbeddedTerminalPanel(appState, windowState, m_boardArea);
    m_expandedTerminal->setObjectName(QStringLiteral("expandedTerminalOverlay"));
    // Its own ground under the terminal: the blurred board must not read
    // through the header and the tab strip.
    m_expandedTerminal->setAttribute(Qt::WA_StyledBackground);
    m_expandedTerminal->hide();
    stack->addWidget(column, 1);

    // The layout starts empty; refreshBrowserSidebar adds the handle and preview.
    m_browserSidebar = new QWidget(this);
    m_browserSidebar->setObjectName(QStringLiteral("browserSidebar"));
    auto *sidebarLayout = new QHBoxLayout(m_browserSidebar);
    sidebarLayout->setContentsMargins(0, 0, 0, 0);
    sidebarLayout->setSpacing(0);
    m_browserSidebar->hide();
    stack->addWidget(m_browserSidebar);
}

WorkspacePage::~WorkspacePage() = default;

void WorkspacePage::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), PageBackdrop::gradient(rect()));
}

// The resize is only observed and then passed on, never consumed.
bool WorkspacePage::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_boardArea && event->type() == QEvent::Resize) {
        // The expanded panel is told the board area's new height.
        if (m_expandedTerminal->isVisible())
            m_expandedTerminal->setWorkspace(m_workspace, true, qreal(m_boardArea->height()), true);
        layoutBoardArea();
    }
    return QWidget::eventFilter(watched, event);
}

bool WorkspacePage::isUsingEmbeddedTerminal(const QUuid &workspaceID) const
{
    return isUsingEmbeddedTerminal(m_windowState, workspaceID);
}

// True only when the embedded library is in use and no terminal run-time error is recorded for the
// workspace.
bool WorkspacePage::isUsingEmbeddedTerminal(const MainWindowState &windowState, const QUuid &workspaceID)
{
    return EmbeddedTerminalBackendResolver::shared().usesEmbeddedLibrary()
        && !windowState.ghosttyRuntimeErrorByProjectID().contains(workspaceID);
}

// The visibility and expanded flags are checked first, so the backend resolver is not asked while
// the panel is hidden or inline.
bool WorkspacePage::isExpandedEmbeddedCLI(const QUuid &workspaceID) const
{
    const WorkspaceTerminalState &terminal = m_windowState.workspaceTerminalState();
    return terminal.isCLIVisible(workspaceID) && terminal.cliExpandedByWorkspaceID.value(workspaceID, false)
        && isUsingEmbeddedTerminal(workspaceID);
}

// Repeated calls do nothing: a blur is added only when none is set and removed only when one is.
// Removal sets a null effect, and Qt then deletes the old one.
void WorkspacePage::setBlurred(QWidget *widget, bool blurred)
{
    auto *current = qobject_cast<QGraphicsBlurEffect *>(widget->graphicsEffect());
    if (blurred && !current) {
        auto *blur = new QGraphicsBlurEffect(widget);
        blur->setBlurRadius(9);
        blur->setBlurHints(QGraphicsBlurEffect::PerformanceHint);
        widget->setGraphicsEffect(blur);
    } else if (!blurred && current) {
        widget->setGraphicsEffect(nullptr);
    }
}

void WorkspacePage::setWorkspace(const BL_Workspace &workspace)
{
    m_workspace = workspace;
    refresh();
}

// A null id, as before any setWorkspace, leaves every panel as it is. The board is rebound only
// when the id changes.
void WorkspacePage::refresh()
{
    if (m_workspace.id.isNull())
        return;
    const QUuid id = m_workspace.id;
    m_header->setWorkspace(m_workspace);
    if (m_board->workspaceID() != id)
        m_board->setWorkspace(id);

    const bool cliShown = m_windowState.workspaceTerminalState().isCLIVisible(id);
    // The terminal library is looked for (and loaded) when a terminal panel
    // is first shown, not for a page whose panels are hidden.
    const bool embedded = cliShown && isUsingEmbeddedTerminal(id);
    const bool expanded = isExpandedEmbeddedCLI(id);

    // Inline panel: the embedded terminal, else the process-backed line with
    // the reason why.
    const bool inlineShown = cliShown && !expanded;
    // The inline terminal is rebound only when it will be shown; otherwise it keeps its last
    // workspace.
    if (inlineShown && embedded)
        m_inlineTerminal->setWorkspace(m_workspace, false, std::nullopt, true);
    // The process-backed line stays bound to the shown workspace even while
    // hidden. A terminal that failed in this workspace says why first, and
    // only that failure can be retried. While hidden, the line gives the
    // library's reason only once the library was looked for; it is bound
    // again when it is shown.
    const auto runtimeError = m_windowState.ghosttyRuntimeErrorByProjectID().constFind(id);
    const bool failedAtRunTime = runtimeError != m_windowState.ghosttyRuntimeErrorByProjectID().constEnd();
    const EmbeddedTerminalBackendResolver &resolver = EmbeddedTerminalBackendResolver::shared();
    m_commandLinePanel->bind(id, m_workspace.rootPath,
        failedAtRunTime                         ? *runtimeError
            : cliShown || resolver.isResolved() ? resolver.fallbackReason()
                                                : QString());
    // Retry is offered only for a run-time failure, not for a fallback reason.
    m_commandLinePanel->setRetryAvailable(failedAtRunTime);
    m_inlineTerminal->setVisible(inlineShown && embedded);
    m_commandLinePanel->setVisible(inlineShown && !embedded);

    // The expanded panel gets the board area's current height, which eventFilter keeps current on
    // resize.
    if (expanded)
        m_expandedTerminal->setWorkspace(m_workspace, true, qreal(m_boardArea->height()), true);
    m_expandedTerminal->setVisible(expanded);
    // The header and the scrolled column blur together while the terminal is expanded and clear
    // together when it is not.
    setBlurred(m_header, expanded);
    setBlurred(m_boardColumn, expanded);
    // Runs after the visibility changes, so a newly shown overlay gets the area's geometry and is
    // raised.
    layoutBoardArea();
    refreshBrowserSidebar();
}

void WorkspacePage::layoutBoardArea()
{
    // The scroll area always fills the area; a visible overlay takes the same rectangle and is
    // raised above it.
    const QRect area = m_boardArea->rect();
    m_boardScroll->setGeometry(area);
    if (m_expandedTerminal->isVisible()) {
        m_expandedTerminal->setGeometry(area);
        m_expandedTerminal->raise();
    }
}

void WorkspacePage::refreshBrowserSidebar()
{
    const QUuid id = m_workspace.id;
    const bool shown = m_appState.browserSidebarEnabledProjectIDs().contains(id);
    // The sidebar's identity is the workspace: another workspace, or showing
    // it again, builds a fresh one.
    if (m_webPreview && (!shown || m_browserSidebarWorkspace != id)) {
        // Later: the old view may be the one asking to hide itself.
        m_resizeHandle->hide();
        m_webPreview->hide();
        m_resizeHandle->deleteLater();
        m_webPreview->deleteLater();
        m_resizeHandle = nullptr;
        m_webPreview = nullptr;
    }
    m_browserSidebar->setVisible(shown);
    if (!shown)
        return;
    // The arguments are rebuilt from the current state on every refresh, for a new view or an
    // update.
    ProjectBrowserSidebarArguments arguments;
    arguments.projectID = id;
    arguments.webViewPurpose = WebViewPurpose::workspace;
    arguments.initialURLString = m_appState.browserURL(id);
    arguments.refreshToken = m_appState.browserRefreshTokenByProjectID().value(id, 0);
    arguments.focusAddressBarToken = m_windowState.browserAddressBarFocusTokenByProjectID().value(id, 0);
    arguments.isVisible = true;
    // The callbacks keep only a guarded pointer and do nothing once the page is gone.
    QPointer<WorkspacePage> self(this);
    arguments.setVisible = [self, id](bool visible) {
        if (self)
            self->m_appState.setBrowserSidebarVisible(visible, id);
    };
    arguments.onURLChange = [self, id](const QString &address) {
        if (self)
            self->m_appState.setBrowserURL(address, id);
    };
    // A new handle and preview are built on first show or after teardown, and the workspace they
    // belong to is recorded. An existing pair receives the new arguments.
    if (!m_webPreview) {
        m_browserSidebarWorkspace = id;
        m_resizeHandle = new BrowserSidebarResizeHandle(m_windowState, id, m_browserSidebar);
        m_webPreview = new ProjectBrowserSidebarView(arguments, m_browserSidebar);
        m_browserSidebar->layout()->addWidget(m_resizeHandle);
        m_browserSidebar->layout()->addWidget(m_webPreview);
    } else {
        m_webPreview->update(arguments);
    }
    // The width is read from the window state on each refresh, which is how a handle drag reaches
    // the preview.
    m_webPreview->setFixedWidth(int(m_windowState.browserSidebarWidth(id)));
    // Repaints the handle with its current hover or resize look.
    m_resizeHandle->update();
}
