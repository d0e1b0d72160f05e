/*
 * Builds the shared widgets for the agent-tool pages: labels, cards and buttons tagged with object
 * names and properties for the style sheet to match, scroll options for pages and lists, a turning
 * busy indicator with a button that swaps to it, a timed copied mark, a drag strip for resizing
 * and the terminal section. TerminalSection either shows an unavailable panel or takes a terminal
 * view from the shared view cache and wraps it in a TerminalBox, which hands the view back when
 * destroyed. A ResizeGrip drives the section's height only through two callbacks that the section
 * sets. A session failure is recorded once, passed to the owner and rebuilds the content as the
 * unavailable panel. CopyFeedback clears its mark through a replaceable scheduler, so its timing
 * can be driven from outside.
 */
#include "gui/agenttools/AgentToolWidgets.h"

#include "core/terminal/EmbeddedTerminalBackendResolver.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/ElidedLabel.h"
#include "gui/common/PageWidgets.h"
#include "gui/common/Palette.h"
#include "gui/common/SymbolIcons.h"
#include "gui/terminal/GhosttyEmbeddedTerminalView.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace AgentToolWidgets {

QLabel *label(const QString &text, const QString &role, QWidget *parent)
{
    auto *result = new QLabel(text, parent);
    result->setObjectName(QStringLiteral("agentToolLabel"));
    result->setProperty("role", role);
    // Title and mono labels stay on one line; every other role wraps.
    result->setWordWrap(role != QStringLiteral("title") && role != QStringLiteral("mono"));
    return result;
}

QFrame *card(const QString &kind, QWidget *parent)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("agentToolCard"));
    frame->setProperty("kind", kind);
    // Lets the style sheet's background for this kind be painted on the frame.
    frame->setAttribute(Qt::WA_StyledBackground, true);
    return frame;
}

QPushButton *prominentButton(const QString &text, const QString &symbol, QWidget *parent)
{
    auto *button = new QPushButton(SymbolIcons::icon(symbol), text, parent);
    button->setObjectName(QStringLiteral("agentToolButton"));
    button->setProperty("prominent", true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

ScrollColumnOptions pageScrollOptions(int spacing)
{
    ScrollColumnOptions options;
    options.areaName = QStringLiteral("agentToolScroll");
    options.contentName = QStringLiteral("agentToolContent");
    options.margins = QMargins(16, 16, 16, 16);
    options.spacing = spacing;
    options.vertical = Qt::ScrollBarAlwaysOn;
    return options;
}

ScrollColumnOptions listScrollOptions(int spacing)
{
    ScrollColumnOptions options;
    options.areaName = QStringLiteral("agentToolScroll");
    options.contentName = QStringLiteral("agentToolContent");
    options.spacing = spacing;
    options.horizontal = Qt::ScrollBarAlwaysOff;
    return options;
}

} // namespace AgentToolWidgets

// ---- BusyIndicator ----

BusyIndicator::BusyIndicator(int size, QWidget *parent) : QWidget(parent), m_size(size), m_timer(new QTimer(this))
{
    setObjectName(QStringLiteral("busyIndicator"));
    setFixedSize(size, size);
    // Each 50 ms tick turns the arc by 30 degrees, so a full turn takes 12 ticks, or 600 ms.
    m_timer->setInterval(50);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

BusyIndicator::~BusyIndicator() = default;

QSize BusyIndicator::sizeHint() const
{
    return QSize(m_size, m_size);
}

void BusyIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by 2 so the 2-pixel pens are not clipped at the widget's edges.
    const QRectF area = QRectF(rect()).adjusted(2, 2, -2, -2);
    painter.setPen(QPen(DarkAppearance::withAlpha(Palette::text(), 0.25), 2));
    painter.drawEllipse(area);
    painter.setPen(QPen(Palette::text(), 2, Qt::SolidLine, Qt::RoundCap));
    // Qt measures arcs in sixteenths of a degree, and positive angles run counterclockwise. At
    // m_angle 90 the start is -1440, which is -90 degrees, and the arc spans 100 degrees from
    // there; a growing m_angle moves it clockwise.
    painter.drawArc(area, -m_angle * 16, 100 * 16);
}

// The timer runs only while the indicator is shown, so a hidden one never repaints.
void BusyIndicator::showEvent(QShowEvent *)
{
    m_timer->start();
}

void BusyIndicator::hideEvent(QHideEvent *)
{
    m_timer->stop();
}

// ---- BusyButton ----

BusyButton::BusyButton(const QString &text, const QString &symbol, QWidget *parent)
    : QPushButton(SymbolIcons::icon(symbol), text, parent), m_text(text), m_symbol(symbol)
{
    setObjectName(QStringLiteral("agentToolButton"));
    setProperty("prominent", true);
    setCursor(Qt::PointingHandCursor);
    // The layout sits on the button itself, so the indicator is centred over the button face while
    // text and icon are cleared.
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_indicator = new BusyIndicator(14, this);
    layout->addWidget(m_indicator, 0, Qt::AlignCenter);
    m_indicator->hide();
}

BusyButton::~BusyButton() = default;

void BusyButton::setBusy(bool busy)
{
    // A repeated call with the same state does nothing, so the minimum width is not taken again
    // from an already narrowed button.
    if (m_busy == busy)
        return;
    m_busy = busy;
    // Keeps its width so the header does not jump.
    if (busy)
        setMinimumWidth(width());
    setText(busy ? QString() : m_text);
    setIcon(busy ? QIcon() : SymbolIcons::icon(m_symbol));
    m_indicator->setVisible(busy);
}

// ---- CopyFeedback ----

CopyFeedback::CopyFeedback(int durationMs, QObject *parent)
    : QObject(parent), m_durationMs(durationMs), m_scheduler(timerScheduler())
{
}

CopyFeedback::~CopyFeedback()
{
    // Ends a pending wait so its timer is stopped; the callback is also guarded by a QPointer in
    // case the scheduler ignores the cancel.
    if (m_cancel)
        m_cancel();
}

CopyFeedback::Scheduler CopyFeedback::timerScheduler()
{
    return [](int ms, std::function<void()> done) -> std::function<void()> {
        // The timer has no parent; it deletes itself on timeout or when cancelled.
        auto *timer = new QTimer();
        timer->setSingleShot(true);
        // The guard turns null once the timer is gone, so cancelling after the wait has ended does
        // nothing.
        QPointer<QTimer> guard(timer);
        // The timer is the connection's context, so the connection dies with it.
        QObject::connect(timer, &QTimer::timeout, timer, [timer, done = std::move(done)] {
            timer->deleteLater();
            done();
        });
        timer->start(ms);
        return [guard] {
            if (guard) {
                guard->stop();
                guard->deleteLater();
            }
        };
    };
}

void CopyFeedback::copy(const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
    // The earlier wait is cancelled before the new one starts, so only one clear stays pending.
    if (m_cancel)
        m_cancel();
    m_copied = text;
    emit changed();
    QPointer<CopyFeedback> self(this);
    // Captures a QPointer and the text by value: if this object is destroyed first, the callback
    // returns without touching it.
    m_cancel = m_scheduler(m_durationMs, [self, text] {
        if (!self)
            return;
        // The wait has ended, so a later copy or the destructor must not call its cancel again.
        self->m_cancel = nullptr;
        // Only the copy this wait was started for.
        if (self->m_copied == text) {
            self->m_copied.reset();
            emit self->changed();
        }
    });
}

// ---- ResizeGrip ----

ResizeGrip::ResizeGrip(double minimum, double maximum, QWidget *parent, bool light)
    : QWidget(parent), m_minimum(minimum), m_maximum(maximum), m_light(light)
{
    setObjectName(QStringLiteral("terminalResizeGrip"));
    setToolTip(QStringLiteral("Drag to resize terminal"));
    setCursor(Qt::SizeVerCursor);
    setFixedHeight(14);
}

ResizeGrip::~ResizeGrip() = default;

double ResizeGrip::resized(double start, double dy, double minimum, double maximum)
{
    // dy grows downward, so subtracting it makes an upward drag taller. From 320, a drag up by 50
    // (dy -50) gives 370. From 300, a drag down by 100 gives 200, which is clamped to a minimum of
    // 240.
    return std::clamp(start - dy, minimum, maximum);
}

void ResizeGrip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_light ? DarkAppearance::withAlpha(Palette::white(), 0.28)
                             : DarkAppearance::withAlpha(Palette::secondaryText(), 0.35));
    // A 64 by 6 capsule centred in the strip; a radius of 3, half its height, rounds its ends
    // fully.
    painter.drawRoundedRect(QRectF((width() - 64) / 2.0, (height() - 6) / 2.0, 64, 6), 3, 3);
}

void ResizeGrip::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // Global coordinates keep the reference fixed while the grip itself moves as the layout
    // resizes. The start height is read later, on the first real move.
    m_pressY = event->globalPosition().y();
    m_startHeight.reset();
}

void ResizeGrip::mouseMoveEvent(QMouseEvent *event)
{
    // Moves without a left-button press, or before the owner has set both callbacks, are ignored.
    if (!m_pressY || !currentHeight || !setHeight)
        return;
    const double dy = event->globalPosition().y() - *m_pressY;
    if (!m_startHeight) {
        // Jitter under one pixel does not start a drag, so a plain click leaves the height alone.
        if (std::abs(dy) < 1)
            return;
        m_startHeight = currentHeight();
    }
    setHeight(resized(*m_startHeight, dy, m_minimum, m_maximum));
}

void ResizeGrip::mouseReleaseEvent(QMouseEvent *)
{
    // Any button's release ends the drag.
    m_pressY.reset();
    m_startHeight.reset();
}

// ---- TerminalSection ----

namespace {

// The command line's rounded gradient box with its lit and shaded edges.
class CommandLineBox : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // Used for the unavailable panel in the command-line look, matching the terminal box's
        // drawing.
        PageBackdrop::paintCLIInsetBox(painter, rect());
    }
};

// Hosts a terminal of the view cache; gives it back when it goes, since the
// session outlives the page.
class TerminalBox final : public QWidget
{
public:
    // The height it asks for; it may get less, never below the minimum.
    void setPreferredHeight(int height)
    {
        m_preferredHeight = height;
        updateGeometry();
    }
    // Only the height is asked for; the width is QWidget's default hint.
    QSize sizeHint() const override { return QSize(QWidget::sizeHint().width(), m_preferredHeight); }

    TerminalBox(GhosttyEmbeddedTerminalView *view, bool commandLineLook, QWidget *parent)
        : QWidget(parent), m_view(view), m_commandLineLook(commandLineLook)
    {
        setObjectName(QStringLiteral("terminalBox"));
        // Reparents the cached view into this box; it stays owned here until the destructor gives
        // it back.
        view->setParent(this);
        view->show();
    }
    ~TerminalBox() override
    {
        // Qt deletes child widgets with their parent, so the view is hidden and unparented first
        // to keep the cache's view alive. The QPointer is null if the view was already destroyed,
        // and a view since moved to another parent is left alone.
        if (m_view && m_view->parentWidget() == this) {
            m_view->hide();
            m_view->setParent(nullptr);
        }
    }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        if (m_view)
            m_view->setGeometry(rect().adjusted(8, 8, -8, m_commandLineLook ? -20 : -8));
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        if (m_commandLineLook) {
            PageBackdrop::paintCLIInsetBox(painter, rect());
            return;
        }
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Palette::base());
        painter.setPen(QPen(DarkAppearance::withAlpha(Palette::secondaryText(), 0.25), 1));
        // Half-pixel inset so the 1-pixel border falls on whole pixels.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }

private:
    QPointer<GhosttyEmbeddedTerminalView> m_view;
    bool m_commandLineLook;
    int m_preferredHeight = 0;
};

} // namespace

TerminalSection::TerminalSection(Options options, QWidget *parent)
    : QWidget(parent), m_options(std::move(options)), m_height(m_options.height), m_runtimeError(m_options.runtimeError)
{
    setObjectName(QStringLiteral("terminalSection"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    QWidget *frame
        = m_options.commandLineLook ? new QWidget(this) : AgentToolWidgets::card(QStringLiteral("card"), this);
    outer->addWidget(frame);
    m_body = new QVBoxLayout(frame);
    // In the command-line look the frame is a plain widget with no inset; as a card it gets 9 on
    // every side.
    const int inset = m_options.commandLineLook ? 0 : 9;
    m_body->setContentsMargins(inset, inset, inset, inset);
    m_body->setSpacing(8);

    auto *titleRow = new QHBoxLayout();
    auto *icon = new QLabel(frame);
    icon->setPixmap(SymbolIcons::icon(QStringLiteral("terminal")).pixmap(14, 14));
    titleRow->addWidget(icon);
    titleRow->addWidget(AgentToolWidgets::label(QStringLiteral("Embedded Terminal"), QStringLiteral("heading"), frame));
    titleRow->addStretch(1);
    auto *folder = new ElidedLabel(frame);
    folder->setObjectName(QStringLiteral("terminalWorkingDirectory"));
    folder->setFont(DarkAppearance::interfaceFont(8));
    folder->setColor(Palette::secondaryText());
    folder->setText(m_options.workingDirectory);
    folder->setMinimumWidth(80);
    folder->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    titleRow->addWidget(folder, 1);
    m_body->addLayout(titleRow);
    // Adds the terminal or the unavailable panel below the title row.
    rebuild();
}

TerminalSection::~TerminalSection() = default;

QString TerminalSection::shellCommand()
{
    const QString shell = qEnvironmentVariable("SHELL").trimmed();
    // An unset or whitespace-only SHELL falls back to zsh.
    return shell.isEmpty() ? QStringLiteral("/bin/zsh") : shell;
}

std::optional<QString> TerminalSection::unavailableReason() const
{
    // A recorded failure wins over the resolver, so once a session has failed the panel stays even
    // if the library is usable.
    if (m_runtimeError)
        return m_runtimeError;
    const auto &resolver = EmbeddedTerminalBackendResolver::shared();
    if (!resolver.usesEmbeddedLibrary())
        return resolver.fallbackReason().isEmpty() ? QStringLiteral("Embedded Ghostty terminal is not available.")
                                                   : resolver.fallbackReason();
    return std::nullopt;
}

void TerminalSection::setTerminalHeight(double height)
{
    // std::clamp needs maximumHeight of at least 240. Examples: 1200 with a maximum of 1000 gives
    // 1000, and 100 gives 240.
    m_height = std::clamp(height, minimumTerminalHeight, m_options.maximumHeight);
    applyTerminalHeight();
    if (m_options.heightChanged)
        m_options.heightChanged(m_height);
}

void TerminalSection::applyTerminalHeight()
{
    // m_terminalBox is only ever set to a TerminalBox in rebuild, and it is null while the
    // unavailable panel is shown.
    auto *box = static_cast<TerminalBox *>(m_terminalBox);
    if (!box)
        return;
    if (!m_options.commandLineLook) {
        // On a page that scrolls: exactly the height chosen.
        box->setFixedHeight(int(m_height));
        return;
    }
    // On a page that does not scroll: the height chosen when there is room,
    // down to the minimum when there is not.
    box->setMinimumHeight(int(minimumTerminalHeight));
    // Example: at 320 the box asks for 320, never exceeds it, and can shrink to 240 when the page
    // lacks room.
    box->setMaximumHeight(int(m_height));
    box->setPreferredHeight(int(m_height));
}

void TerminalSection::rebuild()
{
    // Deletion is deferred to the event loop, so it is allowed even when rebuild runs from the
    // failure callback. Deleting the content deletes the TerminalBox, which gives the view back.
    if (m_content) {
        m_body->removeWidget(m_content);
        m_content->hide();
        m_content->deleteLater();
    }
    // Cleared so applyTerminalHeight never touches the old box.
    m_terminalBox = nullptr;
    // m_body was created on the frame in the constructor, so its parent is that frame.
    auto *frame = static_cast<QWidget *>(m_body->parent());
    m_content = new QWidget(frame);
    auto *layout = new QVBoxLayout(m_content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    m_body->addWidget(m_content, 1);

    // The panel path returns early: no terminal and no grip.
    if (const auto reason = unavailableReason()) {
        QWidget *panel = m_options.commandLineLook ? static_cast<QWidget *>(new CommandLineBox(m_content))
                                                   : AgentToolWidgets::card(QStringLiteral("box"), m_content);
        panel->setObjectName(QStringLiteral("terminalUnavailable"));
        // As tall as the smallest terminal, so switching to the panel does not collapse the
        // section.
        panel->setMinimumHeight(int(minimumTerminalHeight));
        auto *column = new QVBoxLayout(panel);
        column->addStretch(1);
        auto *icon = new QLabel(panel);
        icon->setAlignment(Qt::AlignCenter);
        icon->setPixmap(SymbolIcons::icon(QStringLiteral("terminal")).pixmap(32, 32));
        column->addWidget(icon);
        QLabel *title = AgentToolWidgets::label(
            QStringLiteral("Embedded Terminal Unavailable"), QStringLiteral("emptyTitle"), panel);
        title->setAlignment(Qt::AlignCenter);
        column->addWidget(title);
        QLabel *detail = AgentToolWidgets::label(*reason, QStringLiteral("secondary"), panel);
        detail->setObjectName(QStringLiteral("terminalUnavailableReason"));
        detail->setAlignment(Qt::AlignCenter);
        column->addWidget(detail);
        column->addStretch(1);
        layout->addWidget(panel, 1);
        return;
    }

    GhosttyEmbeddedTerminalConfiguration configuration;
    configuration.sessionKey = m_options.sessionKey;
    configuration.workingDirectory = m_options.workingDirectory;
    configuration.command = shellCommand();
    // The library the resolver decided on once for every terminal.
    configuration.libraryPathOverride = EmbeddedTerminalBackendResolver::shared().libraryPathOverride();
    configuration.autoFocus = true;
    const QPointer<TerminalSection> self(this);
    configuration.onFailure = [self](const QString &message) {
        // Only the first failure counts. It is recorded, reported to the owner, and the rebuild
        // then finds a reason and shows the panel.
        if (!self || self->m_runtimeError)
            return;
        self->m_runtimeError = message;
        if (self->m_options.failed)
            self->m_options.failed(message);
        self->rebuild();
    };
    // The view comes from the shared cache, not from here, so this section never owns it.
    m_terminal = GhosttyEmbeddedTerminalViewCache::shared().view(configuration);
    m_terminalBox = new TerminalBox(m_terminal, m_options.commandLineLook, m_content);
    applyTerminalHeight();
    layout->addWidget(m_terminalBox);
    auto *grip = new ResizeGrip(minimumTerminalHeight, m_options.maximumHeight, m_content, m_options.commandLineLook);
    // Capturing `this` raw is bounded by ownership: the grip is a child of m_content, which
    // belongs to this section.
    grip->currentHeight = [this] { return m_height; };
    grip->setHeight = [this](double height) { setTerminalHeight(height); };
    layout->addWidget(grip);
}
