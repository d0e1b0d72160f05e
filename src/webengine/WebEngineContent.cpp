// The web-engine side of a web view: one off-the-record profile shared by
// every view, a view that reports its loads through the window's callbacks.

#include "gui/browser/WebContent.h"
#include "gui/common/Palette.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLWidget>
#include <QPointer>
#include <QResizeEvent>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWindow>
#include <utility>

// Qt's own setter of the context every later context shares with (exported
// by Qt GUI, not declared in its public headers).
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext *context);

namespace {

// The engine draws with OpenGL contexts that must share with one global
// context. Qt makes that context at start when asked to, which loads the
// OpenGL driver into every run; here it is made only when the first web view
// is built. The window itself draws without OpenGL, so no earlier context
// misses the sharing.
void ensureSharedOpenGLContext()
{
    if (QOpenGLContext::globalShareContext())
        return;
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    auto *context = new QOpenGLContext(QCoreApplication::instance());
    context->setFormat(QSurfaceFormat::defaultFormat());
    if (!context->create())
        qWarning("tessaron.browser: no OpenGL context for the web engine to share");
    qt_gl_set_global_share_context(context);
}

QWebEngineProfile *previewProfile()
{
    static QPointer<QWebEngineProfile> profile;
    if (!profile) {
        // No storage name: cookies, cache and storage stay in memory and are
        // forgotten when the application ends.
        profile = new QWebEngineProfile(QCoreApplication::instance());
        // A preview shows what the development server serves now: pages are
        // always fetched afresh, never taken from a cache.
        profile->setHttpCacheType(QWebEngineProfile::NoCache);
        // The starting address of a preview can come from files inside a
        // workspace: local content reads neither files nor remote addresses.
        QWebEngineSettings *settings = profile->settings();
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
        settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
        // A page that cannot be loaded is told by the window's own dark
        // notice, not by the engine's white error page.
        settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    }
    return profile;
}

// The network stack's "aborted" (a navigation dropped for a newer one),
// which the engine may report as a failed load rather than a stopped one.
bool isAbort(const QWebEngineLoadingInfo &info)
{
    return info.status() == QWebEngineLoadingInfo::LoadFailedStatus && info.errorCode() == -3;
}

// The engine's own view, a window of its own: its page is drawn with OpenGL.
class EngineView final : public QWebEngineView
{
public:
    explicit EngineView(bool ownWindow)
    {
        // The engine adds its OpenGL-drawn child only once a page shows.
        // Qt would then make this window anew (an OpenGL one), under the
        // container that embeds it. A hidden OpenGL widget made first has
        // the window made for OpenGL from the start.
        if (ownWindow) {
            auto *marker = new QOpenGLWidget(this);
            marker->setObjectName(QStringLiteral("openGLSurfaceMarker"));
            marker->hide();
        }
        setPage(new QWebEnginePage(previewProfile(), this));
        // Dark from the first frame: until a page has drawn, and behind one
        // that could not be loaded, the view shows the window's panel.
        QPalette ground = palette();
        ground.setColor(QPalette::Window, Palette::webViewGround());
        ground.setColor(QPalette::Base, Palette::webViewGround());
        setPalette(ground);
        setAutoFillBackground(true);
        page()->setBackgroundColor(Palette::webViewGround());
    }

    // Once a page has loaded, pages that paint no background of their own
    // get the white that browsers give them.
    void pageLoaded()
    {
        if (std::exchange(m_pageLoaded, true))
            return;
        page()->setBackgroundColor(Palette::webPageDefault());
    }

private:
    bool m_pageLoaded = false;
};

// The view as the window sees it. The engine draws through OpenGL; a widget
// that does so inside the main window would turn the whole window into an
// OpenGL surface for the rest of the run: Qt recreates the window (it blanks
// for a moment) and from then on composes every repaint of every widget,
// however small, through OpenGL. So the engine's view is a top-level window
// of its own, embedded here as a native child window: the main window keeps
// its surface, and a hidden preview costs nothing.
bool embedsNativeWindows()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

class EngineContent final : public QWidget, public WebContent
{
public:
    explicit EngineContent(QWidget *parent) : QWidget(parent), m_view(new EngineView(embedsNativeWindows()))
    {
        setObjectName(QStringLiteral("webEngineContent"));
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        if (!embedsNativeWindows()) {
            // No native child windows on this platform (the offscreen one of
            // the tests): the view is an ordinary child widget.
            m_view->setParent(this);
            layout->addWidget(m_view);
        } else {
            // The view is made a native window before the container takes it.
            m_view->winId();
            m_container = QWidget::createWindowContainer(m_view->windowHandle(), this);
            m_container->setObjectName(QStringLiteral("webEngineContainer"));
            m_container->setFocusPolicy(Qt::StrongFocus);
            m_container->installEventFilter(this);
            m_view->windowHandle()->installEventFilter(this);
            layout->addWidget(m_container);
            m_container->hide();
        }

        QWebEngineView *view = m_view;
        connect(view, &QWebEngineView::loadStarted, this, [this] {
            if (m_events.loadStarted)
                m_events.loadStarted();
        });
        connect(view, &QWebEngineView::loadProgress, this, [this](int percent) {
            if (m_events.loadProgress)
                m_events.loadProgress(percent);
        });
        connect(view->page(), &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo &info) {
            if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
                return;
            WebLoadOutcome outcome;
            outcome.url = info.url();
            outcome.ok = info.status() == QWebEngineLoadingInfo::LoadSucceededStatus && !info.isErrorPage();
            outcome.cancelled = info.status() == QWebEngineLoadingInfo::LoadStoppedStatus || isAbort(info);
            outcome.errorCode = info.errorCode();
            outcome.errorString = info.errorString();
            const QString scheme = outcome.url.scheme();
            if (outcome.ok && m_view && (scheme == QLatin1String("http") || scheme == QLatin1String("https")))
                m_view->pageLoaded();
            if (m_events.loadFinished)
                m_events.loadFinished(outcome.ok, outcome.cancelled);
            if (m_events.loadOutcome)
                m_events.loadOutcome(outcome);
        });
        connect(view, &QWebEngineView::urlChanged, this, [this](const QUrl &url) {
            if (m_events.urlChanged)
                m_events.urlChanged(url);
        });
        connect(view, &QWebEngineView::titleChanged, this, [this](const QString &title) {
            if (m_events.titleChanged)
                m_events.titleChanged(title);
        });
    }

    ~EngineContent() override
    {
        // The view's window goes before the container that embeds it. Its
        // events are no longer watched: the filter would meet a view that is
        // already half destroyed.
        if (m_view && m_view->windowHandle())
            m_view->windowHandle()->removeEventFilter(this);
        delete m_view.data();
    }

    QWidget *widget() override { return this; }
    void setEvents(WebContentEvents events) override { m_events = std::move(events); }
    void load(const QUrl &url) override { m_view->load(url); }
    void reload(bool bypassCache) override
    {
        m_view->page()->triggerAction(bypassCache ? QWebEnginePage::ReloadAndBypassCache : QWebEnginePage::Reload);
    }
    void stop() override { m_view->stop(); }
    QUrl url() const override { return m_view->url(); }
    QString title() const override { return m_view->title(); }
    void setHtml(const QString &html, const QUrl &baseUrl) override { m_view->setHtml(html, baseUrl); }

protected:
    // The container shows the view's window when it is itself shown, into
    // the window it is in at that moment: it is shown with this widget, and
    // hidden with it, wherever this widget has been moved in between.
    void showEvent(QShowEvent *event) override
    {
        QWidget::showEvent(event);
        if (!m_container)
            return;
        QWindow *embedded = m_view ? m_view->windowHandle() : nullptr;
        if (embedded && !embedded->parent()) {
            // Built without a window around it: moving the container once
            // makes it embed the view's window where it is now.
            m_container->setParent(nullptr);
            m_container->setParent(this);
            layout()->addWidget(m_container);
        }
        m_container->show();
        QTimer::singleShot(0, this, [this] { showEmbeddedWindow(); });
    }

    void hideEvent(QHideEvent *event) override
    {
        QWidget::hideEvent(event);
        if (m_container && !event->spontaneous())
            m_container->hide();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (m_container && watched == m_container) {
            // The embedded window is not Qt's focus window: the keys of the
            // page arrive at the container, in the main window, where the
            // window's own shortcuts have seen them first. Pass them on.
            switch (event->type()) {
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
            case QEvent::InputMethod:
                if (QWidget *target = pageInput()) {
                    QCoreApplication::sendEvent(target, event);
                    return true;
                }
                break;
            case QEvent::Resize:
                // The view follows the container's size itself: a child
                // window's new size is not always reported back to it.
                if (m_view)
                    m_view->resize(static_cast<QResizeEvent *>(event)->size());
                break;
            case QEvent::FocusIn:
            case QEvent::FocusOut:
                if (QWidget *target = pageInput())
                    QCoreApplication::sendEvent(target, event);
                break;
            default:
                break;
            }
        } else if (m_container && m_view && watched == m_view->windowHandle()
            && event->type() == QEvent::MouseButtonPress) {
            // A click into the page gives it the keyboard.
            m_container->setFocus(Qt::MouseFocusReason);
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    void showEmbeddedWindow()
    {
        QWindow *embedded = m_view ? m_view->windowHandle() : nullptr;
        if (!m_container || !embedded || !isVisible() || embedded->isVisible())
            return;
        // The view may still count as shown from an earlier place, so
        // that showing its window again would change nothing.
        m_view->hide();
        m_view->resize(m_container->size());
        m_view->show();
        QResizeEvent resize(m_container->size(), m_container->size());
        QCoreApplication::sendEvent(m_container, &resize);
    }

    QWidget *pageInput() const
    {
        if (!m_view)
            return nullptr;
        if (QWidget *proxy = m_view->focusProxy())
            return proxy;
        return m_view->focusWidget();
    }

    QPointer<EngineView> m_view;
    QWidget *m_container = nullptr;
    WebContentEvents m_events;
};

} // namespace

extern "C" {

__attribute__((visibility("default"))) int tessaron_web_abi()
{
    return TESSARON_WEB_MODULE_ABI;
}

__attribute__((visibility("default"))) WebContent *tessaron_web_create(QWidget *parent)
{
    ensureSharedOpenGLContext();
    return new EngineContent(parent);
}
}
