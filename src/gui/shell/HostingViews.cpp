/*
 * Provides three self-contained widgets for the window's detail column. NoProjectsView paints the
 * page backdrop and centres a translucent card holding a gradient-tinted folder symbol, a title
 * and a hint. SimpleWebView opens its web content only when it is first given a valid address, and
 * keeps a failure notice in the same layout; it shows either the content or the notice. A
 * single-shot timer stops any load that runs past the time-out, and the content's load-outcome
 * event sends errors to the notice. MiddleClickContainer hosts one widget and filters the events
 * of that widget and of all its descendants, including ones added later; it swallows middle-button
 * events and calls its callback on a release over itself.
 */
#include "gui/shell/HostingViews.h"

#include "gui/browser/WebContent.h"
#include "gui/browser/WebEngineModule.h"
#include "gui/browser/WebLoadFailureNotice.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/PageWidgets.h"
#include "gui/common/Palette.h"
#include "gui/common/SymbolIcons.h"

#include <QChildEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

// ---- NoProjectsView ----

namespace {

// The card of the empty state: white at 5% with a 15% outline.
class EmptyStateCard final : public QWidget
{
public:
    // The object name lets the window's style sheet or a lookup by name find the card; the card
    // paints itself and draws no style sheet background.
    explicit EmptyStateCard(QWidget *parent) : QWidget(parent) { setObjectName(QStringLiteral("noProjectsCard")); }

protected:
    // The rectangle is inset by half a pixel so that the 1-pixel antialiased pen, which is centred
    // on the path, falls on whole pixels rather than being half clipped at the widget's edge. The
    // corner radius is 14.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Palette::withAlpha(Palette::white(), 0.05));
        painter.setPen(QPen(Palette::withAlpha(Palette::white(), 0.15), 1));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
    }
};

// The folder symbol painted with the violet-to-blue gradient.
QPixmap gradientSymbol(const QString &name, int size)
{
    // The symbol is rendered at the screen's device pixel ratio so the tint stays sharp on scaled
    // displays; with no application object the ratio is 1.
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    QPixmap mask = SymbolIcons::icon(name).pixmap(QSize(size, size), ratio);
    QPixmap result(mask.size());
    result.setDevicePixelRatio(mask.devicePixelRatio());
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.drawPixmap(0, 0, mask);
    // The result starts transparent and the symbol is drawn first. With SourceIn, the gradient
    // fill that follows keeps only the symbol's alpha, so only the symbol's shape gets coloured
    // and the rest stays transparent.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // The gradient runs diagonally in logical coordinates: for size 40 it goes from the start
    // colour at (0,0) to the end colour at (40,40).
    QLinearGradient gradient(0, 0, size, size);
    gradient.setColorAt(0, Palette::folderSymbolStart());
    gradient.setColorAt(1, Palette::folderSymbolEnd());
    painter.fillRect(QRect(0, 0, size, size), gradient);
    return result;
}

} // namespace

NoProjectsView::NoProjectsView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("noProjectsView"));
    auto *outer = new QVBoxLayout(this);
    outer->setAlignment(Qt::AlignCenter);
    auto *card = new EmptyStateCard(this);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(24, 22, 24, 22);
    column->setSpacing(12);
    column->setAlignment(Qt::AlignHCenter);
    auto *symbol = new QLabel(card);
    symbol->setObjectName(QStringLiteral("noProjectsSymbol"));
    symbol->setProperty("symbolName", QStringLiteral("folder.badge.plus"));
    symbol->setPixmap(gradientSymbol(QStringLiteral("folder.badge.plus"), 40));
    symbol->setAlignment(Qt::AlignCenter);
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    auto *title = new QLabel(QStringLiteral("No Workspaces Yet"), card);
    title->setObjectName(QStringLiteral("noProjectsTitle"));
    title->setFont(DarkAppearance::interfaceFont(15, QFont::DemiBold));
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title, 0, Qt::AlignHCenter);
    auto *hint = new QLabel(QStringLiteral("Use the sidebar actions to initialize a new workspace."), card);
    hint->setObjectName(QStringLiteral("noProjectsHint"));
    hint->setFont(DarkAppearance::interfaceFont(11));
    hint->setAlignment(Qt::AlignCenter);
    // Word wrap works together with the fixed width set below. A hint whose advance is 300 gets
    // width 304 and stays on one line, while any text wider than 436 is capped at 440 and wraps.
    hint->setWordWrap(true);
    // One line up to 440 points, wrapped beyond that.
    hint->setFixedWidth(std::min(440, hint->fontMetrics().horizontalAdvance(hint->text()) + 4));
    column->addWidget(hint, 0, Qt::AlignHCenter);
    outer->addWidget(card, 0, Qt::AlignCenter);
}

NoProjectsView::~NoProjectsView() = default;

void NoProjectsView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The gradient is computed for the current rectangle on every paint, so it follows the view's
    // size.
    painter.fillRect(rect(), PageBackdrop::gradient(rect()));
}

// ---- SimpleWebView ----

namespace {
// The category name is the same one the main window logs under, so one logging rule turns on both.
// Info messages stay off until enabled, because only warnings and above pass by default.
Q_LOGGING_CATEGORY(lcWebView, "tessaron.shell", QtWarningMsg)
} // namespace

SimpleWebView::SimpleWebView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("simpleWebView"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The timer is single-shot: load() starts it, or restarts it if it is already running, and the
    // content's loadFinished event stops it.
    m_timeout = new QTimer(this);
    m_timeout->setSingleShot(true);
    connect(m_timeout, &QTimer::timeout, this, [this] {
        // A load that has not finished in time is stopped.
        if (!m_content || !m_loading)
            return;
        // loadFinished clears m_loading, so a load that finished just before the timer fired is
        // left alone here.
        m_content->stop();
        // The time-out is given in seconds with up to three significant digits: 60000 ms reads as
        // 60, and 1500 ms as 1.5.
        showLoadFailure(QUrl(m_urlString),
            QStringLiteral("The page did not finish loading within %1 seconds.")
                .arg(m_loadTimeoutMs / 1000.0, 0, 'g', 3));
    });
    // A page that cannot be loaded (no network, no web engine) shows the
    // window's own dark notice in place of the page.
    m_failure = new WebLoadFailureNotice(this);
    m_failure->hide();
    layout->addWidget(m_failure);
    connect(m_failure, &WebLoadFailureNotice::retryRequested, this, [this] {
        // Retry parses the stored string again in strict mode; an address without a scheme gives
        // nothing to retry.
        const QUrl url(m_urlString, QUrl::StrictMode);
        if (!url.isValid() || url.scheme().isEmpty())
            return;
        // Once the engine has failed, ensureContent() keeps returning false, so a retry shows the
        // same engine error again instead of trying to open the engine a second time.
        if (ensureContent())
            load(url);
        else
            showLoadFailure(url, m_engineError);
    });
}

SimpleWebView::~SimpleWebView()
{
    // The event callbacks capture this view. They are replaced by an empty set before the members
    // go, so the content holds no handler that points at the view being destroyed.
    if (m_content)
        m_content->setEvents({});
}

bool SimpleWebView::ensureContent()
{
    if (m_content)
        return true;
    // An earlier failure stays recorded in m_engineError, so each view tries to open the engine at
    // most once.
    if (!m_engineError.isEmpty())
        return false;
    // createContent may write its own reason into m_engineError. A null result without a reason
    // gets a generic one, so the non-empty check above still blocks later attempts.
    m_content = WebEngineModule::createContent(this, &m_engineError);
    if (!m_content) {
        if (m_engineError.isEmpty())
            m_engineError = QStringLiteral("The web view could not be created.");
        return false;
    }
    m_contentWidget = m_content->widget();
    m_contentWidget->setObjectName(QStringLiteral("simpleWebViewContent"));
    // Above the notice, which stays last.
    static_cast<QVBoxLayout *>(layout())->insertWidget(0, m_contentWidget);
    WebContentEvents events;
    events.loadStarted = [this] { m_loading = true; };
    // Both the success flag and the time-out stop happen here. The second flag of the event is not
    // used.
    events.loadFinished = [this](bool ok, bool) {
        m_loading = false;
        m_timeout->stop();
        emit loadFinished(ok);
    };
    // Failures reach the notice through this outcome event, not through loadFinished. Ok and
    // cancelled outcomes show nothing, and an error without text is described by its code, for
    // example "The browser reported error -3.".
    events.loadOutcome = [this](const WebLoadOutcome &outcome) {
        if (outcome.ok || outcome.cancelled)
            return;
        QString reason = outcome.errorString.trimmed();
        if (reason.isEmpty())
            reason = QStringLiteral("The browser reported error %1.").arg(outcome.errorCode);
        // If the outcome carries no address, the view falls back to the address it was given.
        showLoadFailure(outcome.url.isEmpty() ? QUrl(m_urlString) : outcome.url, reason);
    };
    m_content->setEvents(std::move(events));
    return true;
}

bool SimpleWebView::showsLoadFailure() const
{
    // This tests the notice's own hidden flag, not its visibility on screen, so it stays true
    // while the whole view is off screen.
    return !m_failure->isHidden();
}

void SimpleWebView::load(const QUrl &url)
{
    // The page's window would cover anything laid over it: one or the other.
    m_failure->hide();
    // Both callers reach this only after ensureContent() returned true, so m_content and
    // m_contentWidget are set.
    m_contentWidget->show();
    // Only loads started through this method are counted; navigation inside the page is not.
    ++m_loadsStarted;
    m_loading = true;
    m_content->load(url);
    // start() restarts a running timer, so each load gets the full time-out from its own start.
    m_timeout->start(m_loadTimeoutMs);
}

void SimpleWebView::showLoadFailure(const QUrl &url, const QString &reason)
{
    qCInfo(lcWebView).noquote() << "web page load failed:" << url.toString() << reason;
    m_failure->setFailure(url, reason);
    // m_contentWidget is a QPointer, so it is null before the engine opened or after the widget
    // was destroyed; the notice is shown in either case.
    if (m_contentWidget)
        m_contentWidget->hide();
    m_failure->show();
}

QUrl SimpleWebView::currentUrl() const
{
    return m_content && m_contentWidget ? m_content->url() : QUrl();
}

void SimpleWebView::setUrlString(const QString &urlString)
{
    // The string is stored even when it cannot be loaded, so urlString() returns what was given
    // and a later retry reads it.
    m_urlString = urlString;
    const QUrl url(urlString, QUrl::StrictMode);
    if (urlString.isEmpty() || !url.isValid() || url.scheme().isEmpty())
        return; // the view keeps what it shows
    if (!ensureContent()) {
        showLoadFailure(url, m_engineError);
        return;
    }
    const QUrl current = m_content->url();
    // An empty current address means nothing has loaded yet, so the first valid address always
    // loads.
    if (!current.isEmpty() && current == url)
        return;
    load(url);
}

// ---- MiddleClickContainer ----

MiddleClickContainer::MiddleClickContainer(QWidget *content, std::function<void()> onMiddleClick, QWidget *parent)
    : QWidget(parent), m_onMiddleClick(std::move(onMiddleClick))
{
    setObjectName(QStringLiteral("middleClickContainer"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setContent(content);
}

MiddleClickContainer::~MiddleClickContainer() = default;

void MiddleClickContainer::setContent(QWidget *content)
{
    // Setting the same widget again does nothing. Otherwise the old widget leaves the layout and
    // is deleted on a later turn of the event loop, not at once.
    if (m_content == content)
        return;
    if (m_content) {
        layout()->removeWidget(m_content);
        m_content->deleteLater();
    }
    m_content = content;
    if (content) {
        // Reparenting makes the container own the widget; a null content leaves the container
        // empty.
        content->setParent(this);
        layout()->addWidget(content);
        watch(content);
    }
}

void MiddleClickContainer::watch(QWidget *widget)
{
    // Filters the widget and every descendant it has now; the ChildAdded handling in eventFilter
    // extends this to children added later. Each watched widget sends its mouse events here before
    // it handles them itself.
    widget->installEventFilter(this);
    for (QWidget *child : widget->findChildren<QWidget *>())
        child->installEventFilter(this);
}

bool MiddleClickContainer::eventFilter(QObject *watched, QEvent *event)
{
    // A child added to any watched widget is watched too, along with its own descendants. The
    // ChildAdded event itself still passes on.
    if (event->type() == QEvent::ChildAdded) {
        if (auto *child = qobject_cast<QWidget *>(static_cast<QChildEvent *>(event)->child()))
            watch(child);
        return false;
    }
    if (auto *widget = qobject_cast<QWidget *>(watched))
        return handle(event, widget);
    return false;
}

bool MiddleClickContainer::handle(QEvent *event, QWidget *source)
{
    const QEvent::Type type = event->type();
    // Only mouse presses, releases and double clicks are examined; every other event, and every
    // button except the middle one, goes through untouched.
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseButtonDblClick)
        return false;
    auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() != Qt::MiddleButton)
        return false;
    // Presses and double clicks of the middle button are swallowed, so the content never sees
    // them; a double click counts as a press.
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
        m_middlePressed = true;
        return true;
    }
    // Released: a click only when the button comes up over the container.
    const bool wasPressed = m_middlePressed;
    m_middlePressed = false;
    // The release position is mapped from the source widget into the container. For example, a
    // release at (5,5) in a child placed at (100,0) becomes (105,5). A release outside the
    // container ends the press without a call.
    const QPoint inside = source->mapTo(this, mouse->position().toPoint());
    if (wasPressed && rect().contains(inside) && m_onMiddleClick)
        m_onMiddleClick();
    // The release is swallowed whether or not the callback ran.
    return true;
}
