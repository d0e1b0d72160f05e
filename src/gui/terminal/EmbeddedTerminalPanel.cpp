/*
 * Builds the embedded terminal panel: a header with tab counts and an expand toggle, a strip of
 * tab chips, a snap area holding one or more terminal panes, and a resize handle. setWorkspace
 * derives a Layout from MainWindowState's workspace terminal state. When the workspace, the layout
 * and the panes' hold on their views are all unchanged, it only refreshes the views'
 * configurations; otherwise rebuild() resets header text, sizes and margins, then recreates chips
 * and panes. Terminal views come from a shared cache keyed by session key, and panes only borrow
 * them, handing them back when destroyed so a view outlives rebuilds. Clicks, drags and drops
 * write back into MainWindowState, directly or through TerminalTabActions, rather than editing the
 * widgets.
 */
#include "gui/terminal/EmbeddedTerminalPanel.h"

#include "core/common/Logging.h"
#include "core/common/UuidText.h"
#include "core/model/BL_Workspace.h"
#include "core/terminal/EmbeddedTerminalBackendResolver.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/ElidedLabel.h"
#include "gui/common/MainWindowState.h"
#include "gui/common/PageWidgets.h"
#include "gui/common/Palette.h"
#include "gui/common/SymbolIcons.h"
#include "gui/terminal/GhosttyEmbeddedTerminalView.h"
#include "gui/terminal/TerminalTabActions.h"

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

using DarkAppearance::withAlpha;

// The 9-point interface font; the New Tab button uses the default Normal weight and tab titles
// pass DemiBold.
QFont captionFont(QFont::Weight weight = QFont::Normal)
{
    return DarkAppearance::interfaceFont(9, weight);
}

// Returns an auto-raised tool button with a 12x12 symbol icon, a pointing-hand cursor and the
// dynamic property "plain" set; the parent owns it.
QToolButton *plainButton(const QString &symbol, const QString &toolTip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setIcon(SymbolIcons::icon(symbol));
    button->setIconSize(QSize(12, 12));
    button->setAutoRaise(true);
    button->setToolTip(toolTip);
    button->setCursor(Qt::PointingHandCursor);
    button->setProperty("plain", true);
    return button;
}

// Runs diagonally from the area's top-left to its bottom-right, with stops at the start, middle
// and end.
QLinearGradient overlayGradient(const QRectF &area)
{
    QLinearGradient gradient(area.topLeft(), area.bottomRight());
    gradient.setColorAt(0, Palette::terminalOverlayStart());
    gradient.setColorAt(0.5, Palette::terminalOverlayMiddle());
    gradient.setColorAt(1, Palette::terminalOverlayEnd());
    return gradient;
}

// Draws the overlay gradient over a terminal without taking its clicks.
class PaneOverlay final : public QWidget
{
public:
    explicit PaneOverlay(QWidget *parent) : QWidget(parent)
    {
        // Without this the overlay, which is raised above the terminal view, would take every
        // click and scroll meant for the terminal.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // Qt does not clear the widget before painting, so only the gradient path is drawn and the
        // terminal under it is not blanked out.
        setAttribute(Qt::WA_NoSystemBackground);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // The fill is clipped to an 8-point rounded rectangle over the whole overlay.
        path.addRoundedRect(QRectF(rect()), 8, 8);
        painter.fillPath(path, overlayGradient(rect()));
    }
};

// One terminal pane: the tab's terminal on the panel gradient with its
// edges, and the selection dot or, in a split, the unsnap control.
class TerminalPane final : public QWidget
{
public:
    // Takes a cached view without owning it; the unsnap button and its callback exist only when
    // the pane is part of a split.
    TerminalPane(
        GhosttyEmbeddedTerminalView *view, bool selected, bool split, std::function<void()> unsnap, QWidget *parent)
        : QWidget(parent), m_view(view), m_selected(selected), m_split(split)
    {
        setObjectName(QStringLiteral("terminalPane"));
        setAttribute(Qt::WA_StyledBackground, false);
        // Reparenting pulls the view out of whatever widget held it before, which is how a pane
        // elsewhere later sees through holdsItsView that it lost its view.
        view->setParent(this);
        view->show();
        // Created after the view so it stacks above it; resizeEvent raises it again.
        m_overlay = new PaneOverlay(this);
        if (split) {
            m_unsnap = plainButton(QStringLiteral("pin.slash.fill"), QStringLiteral("Remove from snap area"), this);
            m_unsnap->setObjectName(QStringLiteral("unsnapPaneButton"));
            QObject::connect(m_unsnap, &QToolButton::clicked, this, [unsnap] { unsnap(); });
        }
    }
    // A QWidget deletes its children when destroyed, so the view is unparented first to keep it
    // alive; when the view already belongs to another parent it is left alone.
    ~TerminalPane() override
    {
        // The terminal outlives its pane: it stays in the view cache.
        if (m_view && m_view->parentWidget() == this) {
            m_view->hide();
            m_view->setParent(nullptr);
        }
    }
    // A single pane draws the selection dot; split panes show the unsnap button instead.
    bool showsDot() const { return !m_split; }
    // False once another place took the terminal.
    bool holdsItsView() const { return m_view && m_view->parentWidget() == this; }

protected:
    // Insets the view by 6 on each side, 18 at the top and 20 at the bottom: a 400x300 pane puts
    // the view at (6,18) sized 388x262, leaving the top margin for the dot and the unsnap button.
    void resizeEvent(QResizeEvent *) override
    {
        const QRect inner = rect().adjusted(6, 18, -6, -20);
        // m_view is a QPointer, so it reads null if the view was deleted elsewhere.
        if (m_view)
            m_view->setGeometry(inner);
        m_overlay->setGeometry(rect());
        // Keeps the overlay above the view, and the unsnap button above both, after the view is
        // reparented back in.
        m_overlay->raise();
        if (m_unsnap) {
            m_unsnap->adjustSize();
            // Right-aligned 10 points from the pane's right edge and 4 points from the top, inside
            // the view's top margin.
            m_unsnap->move(width() - 10 - m_unsnap->width(), 4);
            m_unsnap->raise();
        }
    }
    // Paints the inset box, then for a single pane a 6-point dot at (10,8): accent at 0.9 alpha
    // for the selected tab, white at 0.45 otherwise.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        PageBackdrop::paintCLIInsetBox(painter, rect());
        if (!m_split) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(
                m_selected ? withAlpha(DarkAppearance::accentColor(), 0.9) : withAlpha(Palette::white(), 0.45));
            painter.drawEllipse(QRectF(10, 8, 6, 6));
        }
    }

private:
    // A QPointer so the pane never touches a view the cache has already destroyed.
    QPointer<GhosttyEmbeddedTerminalView> m_view;
    PaneOverlay *m_overlay = nullptr;
    QToolButton *m_unsnap = nullptr;
    bool m_selected;
    bool m_split;
};

// A tab chip: title, snap toggle and close; middle click closes, a drag
// carries the tab into the snap area.
class TabChip final : public QWidget
{
public:
    // dragText becomes the text payload of a drag; close runs on a middle-click release inside the
    // chip.
    TabChip(const QString &dragText, bool selected, std::function<void()> close, QWidget *parent)
        : QWidget(parent), m_dragText(dragText), m_selected(selected), m_close(std::move(close))
    {
        setObjectName(QStringLiteral("terminalTabChip"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Inset by half a pixel so the 1-pixel border falls on pixel centres and is not clipped at
        // the widget edge.
        const QRectF area = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const QColor accent = DarkAppearance::accentColor();
        // Selected chips get an accent fill at 0.22 alpha and border at 0.65; others get white at
        // 0.08 and 0.18.
        painter.setBrush(m_selected ? withAlpha(accent, 0.22) : withAlpha(Palette::white(), 0.08));
        painter.setPen(QPen(m_selected ? withAlpha(accent, 0.65) : withAlpha(Palette::white(), 0.18), 1));
        painter.drawRoundedRect(area, 7, 7);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        // Only a left press sets the origin that mouseMoveEvent measures the drag distance from.
        if (event->button() == Qt::LeftButton)
            m_pressPosition = event->position().toPoint();
        QWidget::mousePressEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // Closes only when the middle button is released over the chip, so moving off the chip
        // before releasing cancels the close.
        if (event->button() == Qt::MiddleButton && rect().contains(event->position().toPoint())) {
            m_close();
            return;
        }
        QWidget::mouseReleaseEvent(event);
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        // A drag starts only while the left button is held and the pointer has moved at least the
        // platform drag distance in Manhattan length; with a distance of 10, a move of (6,5) gives
        // 11 and starts it.
        if (!(event->buttons() & Qt::LeftButton)
            || (event->position().toPoint() - m_pressPosition).manhattanLength() < QApplication::startDragDistance())
            return;
        // The drag carries the tab's drag text and a snapshot of the chip as its image; exec runs
        // a nested event loop until the drop ends.
        auto *drag = new QDrag(this);
        auto *mime = new QMimeData;
        mime->setText(m_dragText);
        drag->setMimeData(mime);
        drag->setPixmap(grab());
        drag->exec(Qt::MoveAction | Qt::CopyAction);
    }

private:
    QString m_dragText;
    bool m_selected;
    std::function<void()> m_close;
    QPoint m_pressPosition;
};

// The snap area: hint and panes; takes tab chips dropped on it.
class SnapArea final : public QWidget
{
public:
    // The drop callback gets the dropped text as a one-element list and returns whether it took
    // it.
    SnapArea(std::function<bool(const QStringList &)> drop, QWidget *parent) : QWidget(parent), m_drop(std::move(drop))
    {
        setObjectName(QStringLiteral("terminalSnapArea"));
        setAcceptDrops(true);
    }
    bool isDropTargeted() const { return m_targeted; }

protected:
    void dragEnterEvent(QDragEnterEvent *event) override
    {
        // Drags without text are not accepted, so the area neither highlights nor takes the drop.
        if (!event->mimeData()->hasText())
            return;
        setTargeted(true);
        event->acceptProposedAction();
    }
    void dragMoveEvent(QDragMoveEvent *event) override { event->acceptProposedAction(); }
    void dragLeaveEvent(QDragLeaveEvent *) override { setTargeted(false); }
    void dropEvent(QDropEvent *event) override
    {
        // Clears the highlight before handling, so it goes whether the drop succeeds or not.
        setTargeted(false);
        // Ignoring the event when the callback refuses tells the dragging side that no action took
        // place.
        if (m_drop({event->mimeData()->text()}))
            event->acceptProposedAction();
        else
            event->ignore();
    }
    // Paints only while a drag hovers; otherwise the area draws nothing of its own.
    void paintEvent(QPaintEvent *) override
    {
        if (!m_targeted)
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor accent = DarkAppearance::accentColor();
        // Inset by half the 1.8 pen width so the dashed border is not clipped.
        const QRectF area = QRectF(rect()).adjusted(0.9, 0.9, -0.9, -0.9);
        painter.setBrush(withAlpha(accent, 0.14));
        QPen pen(withAlpha(accent, 0.75), 1.8);
        // Qt measures dash patterns in pen widths, so dividing by 1.8 gives dashes 8 points long
        // with 6-point gaps.
        pen.setDashPattern({8 / 1.8, 6 / 1.8});
        painter.setPen(pen);
        painter.drawRoundedRect(area, 10, 10);
    }

private:
    void setTargeted(bool targeted)
    {
        m_targeted = targeted;
        update();
    }
    std::function<bool(const QStringList &)> m_drop;
    bool m_targeted = false;
};

// The capsule that resizes the inline terminal area.
class ResizeHandle final : public QWidget
{
public:
    // dragged gets the vertical offset from the press point; ended runs on release.
    ResizeHandle(std::function<void(qreal)> dragged, std::function<void()> ended, QWidget *parent)
        : QWidget(parent), m_dragged(std::move(dragged)), m_ended(std::move(ended))
    {
        setObjectName(QStringLiteral("terminalResizeHandle"));
        setFixedHeight(14);
        setCursor(Qt::SizeVerCursor);
        setToolTip(QStringLiteral("Drag to resize terminal"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(Palette::white(), 0.28));
        // A 64x6 capsule centred in the handle; at its fixed height of 14 it sits at y 4.
        painter.drawRoundedRect(QRectF((width() - 64) / 2.0, (height() - 6) / 2.0, 64, 6), 3, 3);
    }
    // Global coordinates keep the offset right while the handle itself moves as the panel grows or
    // shrinks.
    void mousePressEvent(QMouseEvent *event) override { m_start = event->globalPosition().y(); }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        const qreal translation = event->globalPosition().y() - m_start;
        // Ignores movement under one point until a drag begins; after that every move is reported,
        // including one back to an offset of zero.
        if (std::abs(translation) >= 1 || m_dragging) {
            m_dragging = true;
            m_dragged(translation);
        }
    }
    // Calls ended even when no drag happened, so any stored start height is always cleared.
    void mouseReleaseEvent(QMouseEvent *) override
    {
        m_dragging = false;
        m_ended();
    }

private:
    std::function<void(qreal)> m_dragged;
    std::function<void()> m_ended;
    qreal m_start = 0;
    bool m_dragging = false;
};

// The row of terminal panes. It asks for the terminal height and takes less
// when the page has less: down to 240 points when the board leaves that much,
// else down to a few rows, so its terminals are never taller than what the
// page shows of them (a grid taller than its pane hides the prompt).
class PaneRow final : public QWidget
{
public:
    explicit PaneRow(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("terminalPaneRow"));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    // Clamps the request to the 120-point floor: asking for 90 gives a preferred and maximum
    // height of 120, while 500 lets the row range from 120 to 500.
    void setTerminalHeight(int height)
    {
        height = std::max(height, kMinimumHeight);
        setMinimumHeight(kMinimumHeight);
        setMaximumHeight(height);
        // updateGeometry runs only on a real change, so repeated drag events with the same height
        // do not relayout the panel.
        if (height != m_preferred) {
            m_preferred = height;
            updateGeometry();
        }
    }
    // The height hint is the requested terminal height; the width stays the default.
    QSize sizeHint() const override { return {QWidget::sizeHint().width(), m_preferred}; }
    QSize minimumSizeHint() const override { return {QWidget::minimumSizeHint().width(), kMinimumHeight}; }

    static constexpr int kMinimumHeight = 120;

private:
    int m_preferred = kMinimumHeight;
};

} // namespace

EmbeddedTerminalPanel::EmbeddedTerminalPanel(AppState &appState, MainWindowState &windowState, QWidget *parent)
    : QWidget(parent), m_appState(appState), m_windowState(windowState)
{
    setObjectName(QStringLiteral("embeddedTerminalPanel"));
    // Vertical Maximum lets the layout shrink the panel but not stretch it past its size hint,
    // which follows the pane row's preferred height.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 0, 16, 4);
    layout->setSpacing(8);

    TerminalPanelHeader header = makeTerminalPanelHeader(this, QStringLiteral("Embedded Terminal"),
        QStringLiteral("terminalPanelTitle"), QStringLiteral("terminalRootPath"), 8);
    m_rootPath = header.rootPath;
    m_newTab = new QPushButton(SymbolIcons::icon(QStringLiteral("plus")), QStringLiteral("New Tab"), this);
    m_newTab->setObjectName(QStringLiteral("newTerminalTabButton"));
    m_newTab->setFont(captionFont());
    // controlsAt is advanced after each insert so New Tab, the tab count and the snapped count
    // appear in that order; the expand button is appended at the row's end.
    header.row->insertWidget(header.controlsAt++, m_newTab);
    m_tabCount = new QLabel(this);
    m_tabCount->setObjectName(QStringLiteral("terminalTabCount"));
    m_tabCount->setFont(DarkAppearance::interfaceFont(8));
    header.row->insertWidget(header.controlsAt++, m_tabCount);
    m_snappedCount = new QLabel(this);
    m_snappedCount->setObjectName(QStringLiteral("terminalSnappedCount"));
    m_snappedCount->setFont(DarkAppearance::interfaceFont(8, QFont::DemiBold));
    header.row->insertWidget(header.controlsAt++, m_snappedCount);
    m_expand = new QToolButton(this);
    m_expand->setObjectName(QStringLiteral("terminalExpandButton"));
    m_expand->setIconSize(QSize(14, 14));
    header.row->addWidget(m_expand);
    layout->addLayout(header.row);

    // A scroll area with both scroll bars hidden holds the chip row at a fixed 36-point height.
    auto *strip = new QScrollArea(this);
    strip->setObjectName(QStringLiteral("terminalTabStrip"));
    strip->setFrameShape(QFrame::NoFrame);
    strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setWidgetResizable(true);
    // Created without a parent; setWidget makes the scroll area its owner.
    m_chipRow = new QWidget;
    m_chipLayout = new QHBoxLayout(m_chipRow);
    m_chipLayout->setContentsMargins(0, 2, 0, 2);
    m_chipLayout->setSpacing(8);
    strip->setWidget(m_chipRow);
    strip->setFixedHeight(36);
    layout->addWidget(strip);

    // m_workspaceID is read when the drop happens, not when the lambda is made, so drops go to the
    // workspace currently shown.
    m_snapArea = new SnapArea(
        [this](
            const QStringList &items) { return TerminalTabActions::handleDrop(m_windowState, items, m_workspaceID); },
        this);
    auto *snapLayout = new QVBoxLayout(m_snapArea);
    snapLayout->setContentsMargins(0, 0, 0, 0);
    snapLayout->setSpacing(8);
    m_hint = new QLabel(m_snapArea);
    m_hint->setObjectName(QStringLiteral("terminalSnapHint"));
    m_hint->setContentsMargins(2, 0, 2, 0);
    snapLayout->addWidget(m_hint);
    m_paneRow = new PaneRow(m_snapArea);
    m_paneLayout = new QHBoxLayout(m_paneRow);
    m_paneLayout->setContentsMargins(0, 0, 0, 0);
    m_paneLayout->setSpacing(10);
    // Stretch 1 gives the pane row all spare height under the hint.
    snapLayout->addWidget(m_paneRow, 1);
    layout->addWidget(m_snapArea, 1);

    // The first drag event stores the current height as the start for this workspace and later
    // events reuse it, so the height is start minus the total offset: from 400, dragging up 50
    // points gives an offset of -50 and a height of 450.
    m_resizeHandle = new ResizeHandle(
        [this](qreal translation) {
            auto &starts = m_windowState.commandLineResizeStartHeightByProjectID;
            const qreal start
                = starts.value(m_workspaceID, TerminalTabActions::terminalHeight(m_windowState, m_workspaceID));
            starts.insert(m_workspaceID, start);
            TerminalTabActions::setTerminalHeight(m_windowState, m_workspaceID, start - translation);
            if (m_layout) {
                // Read back from the state rather than computed here, so m_layout and the pane row
                // carry the same height the state holds.
                m_layout->terminalHeight = TerminalTabActions::terminalHeight(m_windowState, m_workspaceID);
                static_cast<PaneRow *>(m_paneRow)->setTerminalHeight(int(m_layout->terminalHeight));
            }
        },
        [this] { m_windowState.commandLineResizeStartHeightByProjectID.remove(m_workspaceID); }, this);
    layout->addWidget(m_resizeHandle);

    // Copies the terminal state, adds a tab named by a new lowercase UUID, and writes the whole
    // state back.
    connect(m_newTab, &QPushButton::clicked, this, [this] {
        WorkspaceTerminalState terminal = m_windowState.workspaceTerminalState();
        terminal.createTab(m_workspaceID, UuidText::lower(QUuid::createUuid()));
        m_windowState.setWorkspaceTerminalState(terminal);
    });
    connect(m_expand, &QToolButton::clicked, this, [this] {
        WorkspaceTerminalState terminal = m_windowState.workspaceTerminalState();
        // Counts as expanded only when the terminal is both visible and expanded, so clicking
        // while it is hidden asks for expansion.
        const bool expanded = terminal.cliVisibilityByWorkspaceID.value(m_workspaceID, false)
            && terminal.cliExpandedByWorkspaceID.value(m_workspaceID, false);
        terminal.setCLIExpanded(!expanded, m_workspaceID);
        m_windowState.setWorkspaceTerminalState(terminal);
        const WorkspaceTerminalState &now = m_windowState.workspaceTerminalState();
        // Focus moves to this workspace's terminal only if, after the write, the state really
        // shows it visible and expanded.
        if (now.isCLIVisible(m_workspaceID) && now.cliExpandedByWorkspaceID.value(m_workspaceID, false))
            m_windowState.setFocusedCLIProjectID(m_workspaceID);
    });
}

EmbeddedTerminalPanel::~EmbeddedTerminalPanel()
{
    // Detach the terminals before the panes go: they live on in the cache.
    m_paneTabIDs.clear();
    // Panes are deleted at once rather than deferred, so each pane's destructor detaches its view
    // while the view can still be handed back.
    while (QLayoutItem *item = m_paneLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

// Uses the SHELL environment variable, trimmed; when it is unset or blank the shell is /bin/zsh.
QString EmbeddedTerminalPanel::embeddedTerminalShellCommand()
{
    const QString shell = qEnvironmentVariable("SHELL").trimmed();
    return shell.isEmpty() ? QStringLiteral("/bin/zsh") : shell;
}

// Takes 1.1 times the available height less 12, with a floor of 360: 600 available gives 646.8,
// while 200 gives 206.8 and so 360.
qreal EmbeddedTerminalPanel::expandedContainerHeight(qreal availableHeight)
{
    return std::max<qreal>(360, (availableHeight - 12) * 1.1);
}

// Looks views up without creating any; tabs whose view is not in the cache are skipped, so the
// list can be shorter than the pane count.
QList<GhosttyEmbeddedTerminalView *> EmbeddedTerminalPanel::terminalViews() const
{
    QList<GhosttyEmbeddedTerminalView *> views;
    for (const QString &tab : m_paneTabIDs) {
        if (auto *view
            = GhosttyEmbeddedTerminalViewCache::shared().existing(MainWindowState::sessionKey(m_workspaceID, tab)))
            views.append(view);
    }
    return views;
}

void EmbeddedTerminalPanel::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    logPlacement();
}

void EmbeddedTerminalPanel::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    logPlacement();
}

void EmbeddedTerminalPanel::logPlacement()
{
    // Runs only when the terminal logging category has debug enabled and the panel is visible.
    if (!lcTerminal().isDebugEnabled() || !isVisible())
        return;
    auto centre = [](const QWidget *widget) {
        const QPoint at = widget->mapToGlobal(widget->rect().center());
        return QStringLiteral("%1,%2").arg(at.x()).arg(at.y());
    };
    // The panel's rectangle in global coordinates, with the expand button and resize handle
    // centres added when they are shown.
    const QRect shown(mapToGlobal(QPoint(0, 0)), size());
    QString placement
        = QStringLiteral("at %1,%2 %3x%4").arg(shown.x()).arg(shown.y()).arg(shown.width()).arg(shown.height());
    if (m_expand->isVisible())
        placement += QStringLiteral(", expand button at ") + centre(m_expand);
    if (m_resizeHandle->isVisible())
        placement += QStringLiteral(", resize handle at ") + centre(m_resizeHandle);
    // Identical placements are logged once, so a burst of resize and move events with the same
    // outcome writes one line.
    if (placement == m_loggedPlacement)
        return;
    m_loggedPlacement = placement;
    qCDebug(lcTerminal).noquote() << "terminal panel" << objectName() << placement;
}

// True when every pane still parents its own view and for an empty pane row; a layout item without
// a widget counts as not holding.
bool EmbeddedTerminalPanel::panesHoldTheirViews() const
{
    for (int i = 0; i < m_paneLayout->count(); ++i) {
        const auto *pane = static_cast<const TerminalPane *>(m_paneLayout->itemAt(i)->widget());
        if (!pane || !pane->holdsItsView())
            return false;
    }
    return true;
}

void EmbeddedTerminalPanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Nothing to restore or record before a workspace has been set.
    if (m_workspaceID.isNull())
        return;
    // The terminals may have been shown in another place meanwhile (the
    // expanded panel, the getting-started page): they come back here.
    if (m_layout && !panesHoldTheirViews())
        rebuildPanes();
    // Clearing the last logged placement forces a fresh log line for this showing.
    m_loggedPlacement.clear();
    logPlacement();
    WorkspaceTerminalState terminal = m_windowState.workspaceTerminalState();
    // Makes sure the state has an entry for this workspace, and clears the focused terminal
    // project.
    terminal.ensureWorkspace(m_workspaceID);
    m_windowState.setWorkspaceTerminalState(terminal);
    m_windowState.setFocusedCLIProjectID(std::nullopt);
}

EmbeddedTerminalPanel::Layout EmbeddedTerminalPanel::currentLayout(
    bool isExpanded, std::optional<qreal> containerHeight, bool allowsExpansion) const
{
    const WorkspaceTerminalState &terminal = m_windowState.workspaceTerminalState();
    Layout layout;
    // A workspace with no tabs yet is shown with its default tab ID.
    layout.tabs = terminal.tabIDsByWorkspaceID.value(m_workspaceID);
    if (layout.tabs.isEmpty())
        layout.tabs = {WorkspaceTerminalState::defaultTabID(m_workspaceID)};
    const QString active = terminal.activeTabIDByWorkspaceID.value(m_workspaceID);
    // The active tab is selected only if it is among the tabs; otherwise the first tab is.
    layout.selected = layout.tabs.contains(active) ? active : layout.tabs.first();
    layout.snapped = terminal.snappedTabIDs(m_workspaceID);
    layout.isExpanded = isExpanded;
    layout.allowsExpansion = allowsExpansion;
    if (isExpanded) {
        // Expanded, the container is at least 360 and the terminal takes 92% of it with a floor of
        // 240: a 500-point container gives 460, and no height given gives 360 and so 331.2.
        const qreal container = std::max<qreal>(360, containerHeight.value_or(360));
        layout.terminalHeight = std::max<qreal>(container * 0.92, 240);
    } else {
        // Collapsed, the height is the stored per-workspace terminal height that the resize handle
        // changes.
        layout.terminalHeight = TerminalTabActions::terminalHeight(m_windowState, m_workspaceID);
    }
    return layout;
}

void EmbeddedTerminalPanel::setWorkspace(
    const BL_Workspace &workspace, bool isExpanded, std::optional<qreal> expandedContainerHeight, bool allowsExpansion)
{
    // Compared before the ID is overwritten, so the fast path below is taken only for the same
    // workspace.
    const bool workspaceChanged = workspace.id != m_workspaceID;
    m_workspaceID = workspace.id;
    m_containerHeight = expandedContainerHeight;
    Layout layout = currentLayout(isExpanded, expandedContainerHeight, allowsExpansion);
    layout.rootPath = workspace.rootPath;
    // The panes are kept only when the workspace, the whole layout and every pane's hold on its
    // view are unchanged.
    if (!workspaceChanged && m_layout == layout && panesHoldTheirViews()) {
        // Only the tab's command state moved: keep the panes.
        updatePaneConfigurations();
        return;
    }
    m_layout = layout;
    rebuild();
}

void EmbeddedTerminalPanel::rebuild()
{
    const Layout &layout = *m_layout;
    const bool snapLayout = !layout.snapped.isEmpty();
    const qsizetype tabs = layout.tabs.size();
    // Singular only for exactly one: 1 gives "1 tab", 3 gives "3 tabs".
    m_tabCount->setText(QString::number(tabs) + QStringLiteral(" tab") + (tabs == 1 ? QString() : QStringLiteral("s")));
    m_snappedCount->setVisible(snapLayout);
    m_snappedCount->setText(QString::number(layout.snapped.size()) + QStringLiteral(" snapped"));
    m_rootPath->setText(layout.rootPath);
    m_expand->setVisible(layout.allowsExpansion);
    m_expand->setIcon(SymbolIcons::icon(layout.isExpanded ? QStringLiteral("arrow.down.right.and.arrow.up.left")
                                                          : QStringLiteral("arrow.up.left.and.arrow.down.right")));
    m_expand->setToolTip(
        layout.isExpanded ? QStringLiteral("Collapse terminal") : QStringLiteral("Expand terminal over task board"));
    if (snapLayout) {
        const qsizetype count = layout.snapped.size();
        m_hint->setText(QStringLiteral("Snap area: ") + QString::number(count) + QStringLiteral(" tab")
            + (count == 1 ? QString() : QStringLiteral("s")) + QStringLiteral(" split evenly"));
        m_hint->setFont(DarkAppearance::interfaceFont(8, QFont::DemiBold));
    } else {
        m_hint->setText(QStringLiteral("Drag a tab chip into this area to split the terminal."));
        m_hint->setFont(DarkAppearance::interfaceFont(8));
    }
    // Expanded, the height follows the container, so the resize handle is hidden.
    m_resizeHandle->setVisible(!layout.isExpanded);
    static_cast<PaneRow *>(m_paneRow)->setTerminalHeight(int(layout.terminalHeight));
    // The panel takes what its content needs (the panes from their minimum
    // up to the terminal height) and no more than the place it is given:
    // expanded, the board area it covers.
    setMinimumHeight(0);
    // Expanded, the panel is capped at the container height (at least 360) and gets a bottom
    // margin of 8; collapsed, it is capped at 1260 with a margin of 4.
    if (layout.isExpanded) {
        const int container = int(std::max<qreal>(360, m_containerHeight.value_or(360)));
        setMaximumHeight(container);
        this->layout()->setContentsMargins(16, 0, 16, 8);
    } else {
        setMaximumHeight(1260);
        this->layout()->setContentsMargins(16, 0, 16, 4);
    }
    // Chips and panes are both rebuilt from m_layout, which rebuild's callers set first.
    rebuildChips();
    rebuildPanes();
}

void EmbeddedTerminalPanel::rebuildChips()
{
    while (QLayoutItem *item = m_chipLayout->takeAt(0)) {
        // A chip may be the sender of the click that got here: it goes later.
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        // Also removes the trailing stretch, which has no widget.
        delete item;
    }
    // One chip per tab in state order; the index gives the "Tab N" title.
    for (int i = 0; i < m_layout->tabs.size(); ++i)
        m_chipLayout->addWidget(makeChip(i, m_layout->tabs.at(i)));
    // A trailing stretch packs the chips to the left.
    m_chipLayout->addStretch(1);
}

QWidget *EmbeddedTerminalPanel::makeChip(int index, const QString &tabID)
{
    const bool selected = tabID == m_layout->selected;
    const bool snapped = m_layout->snapped.contains(tabID);
    const bool snapLayout = !m_layout->snapped.isEmpty();
    // Workspace and tab are captured by value so the chip's actions keep targeting the tab it was
    // built for even after the panel moves to another workspace.
    const QUuid workspaceID = m_workspaceID;
    MainWindowState &state = m_windowState;
    auto close = [&state, workspaceID, tabID] { TerminalTabActions::closeTab(state, workspaceID, tabID); };
    auto *chip = new TabChip(TerminalTabActions::dragItem(workspaceID, tabID), selected, close, m_chipRow);
    chip->setProperty("tabID", tabID);
    chip->setToolTip((snapped ? QStringLiteral("Drag to reposition in snap area.")
                              : QStringLiteral("Drag into terminal area to snap."))
        + QStringLiteral(" Middle-click to close tab."));
    auto *row = new QHBoxLayout(chip);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(8);

    auto *titleButton = new QToolButton(chip);
    titleButton->setObjectName(QStringLiteral("terminalTabTitle"));
    titleButton->setText(QStringLiteral("Tab ") + QString::number(index + 1));
    titleButton->setFont(captionFont(QFont::DemiBold));
    titleButton->setAutoRaise(true);
    titleButton->setCursor(Qt::PointingHandCursor);
    titleButton->setProperty("selected", selected);
    // The split mode is captured as it was when the chip was built.
    connect(titleButton, &QToolButton::clicked, this, [&state, workspaceID, tabID, snapLayout] {
        TerminalTabActions::selectTab(state, workspaceID, tabID, snapLayout);
    });
    row->addWidget(titleButton);

    auto *snap = plainButton(snapped ? QStringLiteral("square.split.2x1.fill") : QStringLiteral("square.split.2x1"),
        snapped ? QStringLiteral("Remove from split area") : QStringLiteral("Split tab"), chip);
    snap->setObjectName(QStringLiteral("terminalTabSnap"));
    snap->setProperty("snapped", snapped);
    connect(snap, &QToolButton::clicked, this,
        [&state, workspaceID, tabID] { TerminalTabActions::toggleSnap(state, workspaceID, tabID); });
    row->addWidget(snap);

    auto *closeButton = plainButton(QStringLiteral("xmark"), QStringLiteral("Close tab"), chip);
    closeButton->setObjectName(QStringLiteral("terminalTabClose"));
    // With a single tab the close button is disabled.
    closeButton->setEnabled(m_layout->tabs.size() >= 2);
    connect(closeButton, &QToolButton::clicked, this, close);
    row->addWidget(closeButton);
    return chip;
}

// Deletes the old panes at once so their views are detached before new panes claim them.
void EmbeddedTerminalPanel::rebuildPanes()
{
    while (QLayoutItem *item = m_paneLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const bool split = !m_layout->snapped.isEmpty();
    // In a split every snapped tab gets a pane in snapped order; otherwise only the selected tab
    // does.
    m_paneTabIDs = split ? m_layout->snapped : QStringList {m_layout->selected};
    for (const QString &tab : std::as_const(m_paneTabIDs)) {
        const QUuid workspaceID = m_workspaceID;
        MainWindowState &state = m_windowState;
        // Gets the tab's view from the shared cache by its configuration, which carries the
        // session key.
        auto *view = GhosttyEmbeddedTerminalViewCache::shared().view(configurationFor(tab));
        auto *pane = new TerminalPane(
            view, tab == m_layout->selected, split,
            [&state, workspaceID, tab] { TerminalTabActions::unsnapTab(state, workspaceID, tab); }, m_paneRow);
        m_paneLayout->addWidget(pane, 1);
        // Only the selected tab's view is asked to take focus; in a split where the selected tab
        // is not snapped, none is.
        if (tab == m_layout->selected)
            view->requestAutoFocus();
    }
}

// Builds a view configuration from the session key, the workspace root path, the shell and the
// backend library override, plus any pending injected text and the event callbacks.
GhosttyEmbeddedTerminalConfiguration EmbeddedTerminalPanel::configurationFor(const QString &tab) const
{
    const QUuid workspaceID = m_workspaceID;
    MainWindowState &state = m_windowState;
    GhosttyEmbeddedTerminalConfiguration configuration;
    configuration.sessionKey = MainWindowState::sessionKey(workspaceID, tab);
    configuration.workingDirectory = m_layout->rootPath;
    configuration.command = embeddedTerminalShellCommand();
    configuration.libraryPathOverride = EmbeddedTerminalBackendResolver::shared().libraryPathOverride();
    // Injected text is copied only when the state has an entry for this session key; otherwise
    // those fields keep their defaults.
    const auto pending = state.pendingGhosttyInjectedTextBySessionKey.constFind(configuration.sessionKey);
    if (pending != state.pendingGhosttyInjectedTextBySessionKey.constEnd()) {
        configuration.injectedText = pending->text;
        configuration.injectedTextToken = pending->token;
        configuration.injectedTextShouldSubmit = pending->submitAfterInjection;
    }
    // Only the selected tab's terminal asks for focus on its own.
    configuration.autoFocus = tab == m_layout->selected;
    // A terminal outlives the window that showed it: its events go nowhere
    // once that window's state is gone.
    const QPointer<MainWindowState> target(&state);
    // Each callback holds a QPointer to the state and the IDs by value, so it does nothing once
    // the state object is gone.
    configuration.onFailure = [target, workspaceID](const QString &message) {
        if (target)
            target->setGhosttyRuntimeError(workspaceID, message);
    };
    configuration.onOutputActivity = [target, workspaceID, tab] {
        if (target)
            TerminalTabActions::handleOutputActivity(*target, workspaceID, tab);
    };
    configuration.onUserInputActivity = [target, workspaceID, tab] {
        if (target)
            TerminalTabActions::handleUserInputActivity(*target, workspaceID, tab);
    };
    configuration.onCommandSubmitted = [target, workspaceID, tab] {
        if (target)
            TerminalTabActions::handleCommandSubmitted(*target, workspaceID, tab);
    };
    // The finished command's optional value is not used; only the tab identity is passed on.
    configuration.onCommandFinished = [target, workspaceID, tab](std::optional<qint64>) {
        if (target)
            TerminalTabActions::handleCommandFinished(*target, workspaceID, tab);
    };
    return configuration;
}

void EmbeddedTerminalPanel::updatePaneConfigurations()
{
    // The command state of a tab changes with its output: the views get
    // their configuration again but keep the focus where it is.
    for (const QString &tab : std::as_const(m_paneTabIDs)) {
        GhosttyEmbeddedTerminalConfiguration configuration = configurationFor(tab);
        GhosttyEmbeddedTerminalView *view
            = GhosttyEmbeddedTerminalViewCache::shared().existing(configuration.sessionKey);
        // Tabs without a cached view are skipped instead of creating one.
        if (!view)
            continue;
        view->updateConfiguration(
            configuration.workingDirectory, configuration.command, configuration.libraryPathOverride);
        view->updateInjectedText(
            configuration.injectedText, configuration.injectedTextToken, configuration.injectedTextShouldSubmit);
        // The callbacks are rebuilt too, so they pick up the current window state and tab.
        view->setCallbacks(configuration);
    }
}
