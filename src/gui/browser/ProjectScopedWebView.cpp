#include "gui/browser/ProjectScopedWebView.h"

#include "gui/browser/ProjectWebPage.h"
#include "gui/browser/ProjectWebViewRegistry.h"
#include "gui/browser/WebLoadFailureNotice.h"

#include "core/browser/BrowserTabs.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Calls back once it has been drawn, so that work that holds the main thread
// for a moment starts only once the notice is on screen.
class PaintedNotice final : public QWidget
{
public:
    PaintedNotice(std::function<void()> onFirstPaint, QWidget *parent)
        : QWidget(parent), m_onFirstPaint(std::move(onFirstPaint))
    {
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QWidget::paintEvent(event);
        if (auto done = std::exchange(m_onFirstPaint, nullptr))
            // After this paint has reached the screen.
            QTimer::singleShot(30, this, done);
    }

private:
    std::function<void()> m_onFirstPaint;
};

} // namespace

ProjectScopedWebView::ProjectScopedWebView(
    ProjectWebViewRegistry &registry, ProjectScopedWebViewArguments arguments, QWidget *parent)
    : QWidget(parent),
      m_registry(registry),
      m_arguments(std::move(arguments)),
      m_lastRefreshToken(m_arguments.refreshToken),
      m_lastManualRefreshToken(m_arguments.manualRefreshToken)
{
    setObjectName(QStringLiteral("projectScopedWebView"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);

    if (!m_registry.pagesComeAtOnce()) {
        m_starting = buildStartingNotice();
        m_layout->addWidget(m_starting);
        return;
    }
    attachPage();
}

ProjectScopedWebView::~ProjectScopedWebView()
{
    if (!m_page)
        return;
    m_page->clearNavigationDelegate();
    // The page outlives this view when the registry keeps it: take it out
    // before this widget deletes its children.
    if (QWidget *view = m_page->widget()) {
        view->hide();
        view->setParent(nullptr);
    }
    m_registry.releaseWebViewIfUncached(m_page);
}

QWidget *ProjectScopedWebView::buildStartingNotice()
{
    QPointer<ProjectScopedWebView> self(this);
    auto *notice = new PaintedNotice(
        [self] {
            if (self && self->m_starting)
                self->attachPage();
        },
        this);
    notice->setObjectName(QStringLiteral("webPreviewStarting"));
    notice->setAttribute(Qt::WA_StyledBackground);
    auto *column = new QVBoxLayout(notice);
    column->addStretch(1);
    auto *label = new QLabel(QStringLiteral("Starting the web preview…"), notice);
    label->setObjectName(QStringLiteral("webPreviewStartingLabel"));
    label->setAlignment(Qt::AlignCenter);
    column->addWidget(label);
    auto *bar = new QProgressBar(notice);
    bar->setObjectName(QStringLiteral("webPreviewStartingProgress"));
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedWidth(180);
    column->addWidget(bar, 0, Qt::AlignHCenter);
    column->addStretch(1);
    return notice;
}

void ProjectScopedWebView::attachPage()
{
    if (m_starting) {
        m_starting->hide();
        m_starting->deleteLater();
        m_starting = nullptr;
    }
    m_page = m_registry.webView(m_arguments.projectID, m_arguments.tabID, m_arguments.purpose);
    if (!m_page) {
        m_unavailable
            = new QLabel(QStringLiteral("The web preview is not available.\n%1").arg(m_registry.lastError()), this);
        m_unavailable->setObjectName(QStringLiteral("webPreviewUnavailable"));
        m_unavailable->setTextFormat(Qt::PlainText);
        m_unavailable->setAlignment(Qt::AlignCenter);
        m_unavailable->setWordWrap(true);
        m_layout->addWidget(m_unavailable);
        return;
    }
    QWidget *view = m_page->widget();
    m_layout->addWidget(view);
    m_failure = new WebLoadFailureNotice(this);
    connect(m_failure, &WebLoadFailureNotice::retryRequested, this, [this] {
        if (m_page)
            m_page->reloadFromOrigin();
    });
    m_layout->addWidget(m_failure);
    connect(m_page, &ProjectWebPage::failureChanged, this, &ProjectScopedWebView::showFailure);
    showFailure();
    // A page just made loads the tab's address; a cached page that already
    // shows one is left as it is, with its history and scroll position.
    if (m_page->currentURL().isEmpty()) {
        if (const auto url = BrowserAddress::loadableURL(m_arguments.urlString))
            m_page->load(*url);
    }
    applyUpdate();
}

void ProjectScopedWebView::update(const ProjectScopedWebViewArguments &arguments)
{
    m_arguments.urlString = arguments.urlString;
    m_arguments.refreshToken = arguments.refreshToken;
    m_arguments.manualRefreshToken = arguments.manualRefreshToken;
    m_arguments.onNavigated = arguments.onNavigated;
    applyUpdate();
}

void ProjectScopedWebView::applyUpdate()
{
    if (!m_page)
        return;
    m_page->setNavigationDelegate({
        [this](const QUrl &url) {
            // The sidebar may hand in new arguments while this runs.
            if (const auto onNavigated = m_arguments.onNavigated)
                onNavigated(url.toString());
        },
        [this] { showFailure(); },
    });
    // An address that is not a web address loads nothing, and the counters
    // wait for one that is.
    const auto target = BrowserAddress::loadableURL(m_arguments.urlString);
    if (!target)
        return;
    // A failed address stays the page's address: it is tried again when
    // asked for (a refresh, Go, Try Again), not on every change around it.
    const QUrl current = m_page->currentURL();
    if (current.isEmpty() || current.toString() != target->toString())
        m_page->load(*target);
    if (m_arguments.refreshToken != m_lastRefreshToken) {
        m_lastRefreshToken = m_arguments.refreshToken;
        if (!BrowserAddress::shouldSuppressAutoRefresh(*target))
            m_page->reloadFromOrigin();
    }
    if (m_arguments.manualRefreshToken != m_lastManualRefreshToken) {
        m_lastManualRefreshToken = m_arguments.manualRefreshToken;
        m_page->reloadFromOrigin();
    }
}

void ProjectScopedWebView::showFailure()
{
    if (!m_page || !m_failure)
        return;
    const auto failure = m_page->failure();
    if (failure)
        m_failure->setFailure(failure->url, failure->reason);
    // The page's window would cover anything laid over it: one or the other.
    if (QWidget *view = m_page->widget())
        view->setVisible(!failure);
    m_failure->setVisible(bool(failure));
}
