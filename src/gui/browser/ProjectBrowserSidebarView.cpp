/*
 * A browser sidebar for one workspace: a strip of tab chips, an address bar with Go, refresh and
 * hide buttons, and a frame holding a single ProjectScopedWebView. The tabs, addresses and tokens
 * live in a BrowserSidebarModel, and after each user action render() copies them into the tab
 * strip, the address field and the page view. The model is made fresh on every appearance (the
 * first show) and shut down on disappearance (a hide that is not spontaneous, or destruction while
 * shown); update() only stores arguments while hidden and forwards those that changed while shown.
 * Page views use the shared ProjectWebViewRegistry unless another registry is passed in, and one
 * page view is kept at a time, replaced whenever the workspace or tab changes.
 */
#include "gui/browser/ProjectBrowserSidebarView.h"

#include "gui/browser/ProjectScopedWebView.h"
#include "gui/browser/ProjectWebViewRegistry.h"

#include "core/browser/BrowserTabs.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/Palette.h"
#include "gui/common/SymbolIcons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace {

// Clicks on a tab's title select the tab.
class TabTitle final : public QLabel
{
public:
    // A plain-text label that calls a callback after the mouse button is released over it.
    TabTitle(const QString &text, std::function<void()> onClick, QWidget *parent)
        : QLabel(text, parent), m_onClick(std::move(onClick))
    {
        // Page titles come from the network: text, never markup.
        setTextFormat(Qt::PlainText);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        QLabel::mouseReleaseEvent(event);
        if (m_onClick)
            QTimer::singleShot(0, this, m_onClick);
    }

private:
    std::function<void()> m_onClick;
};

} // namespace

int ProjectBrowserSidebarView::clampedSidebarWidth(double width)
{
    // Rounds to the nearest even width, then clamps. For example, 301.0 becomes 150.5, which
    // rounds to 151 and gives 302.
    const double even = std::round(width / 2.0) * 2.0;
    return int(std::clamp(even, double(minimumSidebarWidth), double(maximumSidebarWidth)));
}

ProjectBrowserSidebarView::ProjectBrowserSidebarView(ProjectBrowserSidebarArguments arguments, QWidget *parent)
    : ProjectBrowserSidebarView(std::move(arguments), ProjectWebViewRegistry::shared(), parent)
{
}

ProjectBrowserSidebarView::ProjectBrowserSidebarView(
    ProjectBrowserSidebarArguments arguments, ProjectWebViewRegistry &registry, QWidget *parent)
    : QWidget(parent), m_registry(registry), m_arguments(std::move(arguments))
{
    setObjectName(QStringLiteral("webPreview"));
    setMinimumWidth(minimumSidebarWidth);
    setMaximumWidth(maximumSidebarWidth);
    // The model exists before any widget handler can run, so the handlers never see a null model.
    resetModel();
    buildInterface();
}

ProjectBrowserSidebarView::~ProjectBrowserSidebarView()
{
    // Destruction while shown runs the same teardown as hiding.
    if (m_appeared)
        disappear();
}

void ProjectBrowserSidebarView::buildInterface()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 10);
    layout->setSpacing(10);

    m_tabScroll = new QScrollArea(this);
    m_tabScroll->setObjectName(QStringLiteral("browserTabStrip"));
    m_tabScroll->setFrameShape(QFrame::NoFrame);
    m_tabScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_tabScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_tabScroll->setWidgetResizable(true);
    m_tabScroll->viewport()->setAutoFillBackground(false);
    m_tabRow = new QWidget(m_tabScroll);
    m_tabRow->setObjectName(QStringLiteral("browserTabRow"));
    m_tabRow->setAutoFillBackground(false);
    m_tabLayout = new QHBoxLayout(m_tabRow);
    m_tabLayout->setContentsMargins(10, 0, 10, 0);
    m_tabLayout->setSpacing(6);
    m_tabScroll->setWidget(m_tabRow);
    layout->addWidget(m_tabScroll);

    auto *addressRow = new QHBoxLayout;
    addressRow->setContentsMargins(10, 0, 10, 0);
    addressRow->setSpacing(8);
    m_addressField = new QLineEdit(this);
    m_addressField->setObjectName(QStringLiteral("browserAddressField"));
    m_addressField->setPlaceholderText(BrowserAddress::defaultLocalAddress());
    m_addressField->setClearButtonEnabled(false);
    // textEdited fires only for user edits, not for setText(), so render() writing the field does
    // not feed back into the model.
    connect(m_addressField, &QLineEdit::textEdited, this,
        [this](const QString &text) { m_model->setAddressBarText(text); });
    // Shared by Return and Go: the field's current text is pushed first, then the navigation runs
    // and the view is rendered.
    const auto navigate = [this] {
        m_model->setAddressBarText(m_addressField->text());
        m_model->navigateFromAddressBar();
        render();
    };
    connect(m_addressField, &QLineEdit::returnPressed, this, navigate);
    addressRow->addWidget(m_addressField, 1);

    auto *go = new QPushButton(QStringLiteral("Go"), this);
    go->setObjectName(QStringLiteral("browserGoButton"));
    connect(go, &QPushButton::clicked, this, navigate);
    addressRow->addWidget(go);

    auto *refresh = new QToolButton(this);
    refresh->setObjectName(QStringLiteral("browserRefreshButton"));
    refresh->setIcon(SymbolIcons::icon(QStringLiteral("arrow.clockwise")));
    refresh->setToolTip(QStringLiteral("Refresh page"));
    // The refresh reaches the page through syncPage(), which passes the model's manual refresh
    // token to the page view.
    connect(refresh, &QToolButton::clicked, this, [this] {
        m_model->refresh();
        syncPage();
    });
    addressRow->addWidget(refresh);

    auto *hide = new QToolButton(this);
    hide->setObjectName(QStringLiteral("browserHideButton"));
    hide->setIcon(SymbolIcons::icon(QStringLiteral("sidebar.trailing")));
    hide->setToolTip(QStringLiteral("Hide browser sidebar"));
    connect(hide, &QToolButton::clicked, this, [this] {
        // Hiding is left to the owner through its setVisible argument; without one the button does
        // nothing.
        if (m_arguments.setVisible)
            m_arguments.setVisible(false);
    });
    addressRow->addWidget(hide);
    layout->addLayout(addressRow);

    auto *pageRow = new QHBoxLayout;
    pageRow->setContentsMargins(10, 0, 10, 0);
    m_pageFrame = new QWidget(this);
    m_pageFrame->setObjectName(QStringLiteral("webPreviewPageFrame"));
    m_pageFrame->setAttribute(Qt::WA_StyledBackground);
    auto *frameLayout = new QVBoxLayout(m_pageFrame);
    frameLayout->setContentsMargins(2, 2, 2, 2);
    pageRow->addWidget(m_pageFrame);
    layout->addLayout(pageRow, 1);
}

void ProjectBrowserSidebarView::resetModel()
{
    BrowserSidebarModel::Hooks hooks;
    hooks.onURLChange = [this](const QString &address) {
        // The caller may hand in new arguments while this runs.
        if (const auto onURLChange = m_arguments.onURLChange)
            onURLChange(address);
    };
    // After deleting the page view, only the pointer is cleared. The next syncPage() finds no view
    // and builds a new one.
    hooks.evictWebView = [this](const QUuid &projectID, const QUuid &tabID, WebViewPurpose purpose) {
        // The tab's page is on screen until the page view lets it go.
        if (m_pageView && m_pageTabID == tabID) {
            delete m_pageView;
            m_pageView = nullptr;
        }
        m_registry.evictWebView(projectID, tabID, purpose);
    };
    m_model = std::make_unique<BrowserSidebarModel>(
        m_arguments.projectID, m_arguments.webViewPurpose, m_arguments.initialURLString, std::move(hooks));
}

void ProjectBrowserSidebarView::update(const ProjectBrowserSidebarArguments &arguments)
{
    // The old arguments are kept so that only changed fields reach the model.
    const ProjectBrowserSidebarArguments old = m_arguments;
    m_arguments = arguments;
    // Not on screen: the next appearance starts from these values.
    if (!m_appeared)
        return;
    if (arguments.projectID != old.projectID)
        m_model->setProjectID(arguments.projectID);
    if (arguments.initialURLString != old.initialURLString)
        m_model->setInitialURLString(arguments.initialURLString);
    // Render runs on every update; renderTabs() skips the strip when the tabs are unchanged.
    render();
    // Focus is requested only when the token changes, so repeated updates carrying the same token
    // do not steal focus again.
    if (arguments.focusAddressBarToken != old.focusAddressBarToken)
        requestAddressBarFocusIfNeeded(arguments.focusAddressBarToken);
}

void ProjectBrowserSidebarView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_appeared)
        appear();
}

void ProjectBrowserSidebarView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // A minimised window is still the same sidebar.
    if (m_appeared && !event->spontaneous())
        disappear();
}

void ProjectBrowserSidebarView::appear()
{
    // The flag is set first because syncPage(), reached through render(), does nothing until the
    // sidebar has appeared.
    m_appeared = true;
    // Every appearance is a new sidebar: one tab at the starting address,
    // over the page the registry may still keep for the workspace.
    resetModel();
    m_model->appear();
    render();
    requestAddressBarFocusIfNeeded(m_arguments.focusAddressBarToken);
}

void ProjectBrowserSidebarView::disappear()
{
    m_appeared = false;
    m_model->disappear();
    delete m_pageView;
    m_pageView = nullptr;
    // Clearing both ids makes the next syncPage() build a new page view.
    m_pageTabID = QUuid();
    m_pageProjectID = QUuid();
    if (m_arguments.webViewPurpose == WebViewPurpose::gettingStarted)
        m_registry.evictUncachedWebViews(WebViewPurpose::gettingStarted);
}

void ProjectBrowserSidebarView::render()
{
    renderTabs();
    // The text is written only when it differs, so an equal text leaves the field's cursor and
    // selection alone.
    if (m_addressField->text() != m_model->addressBarText())
        m_addressField->setText(m_model->addressBarText());
    syncPage();
}

void ProjectBrowserSidebarView::renderTabs()
{
    // The state changes often for other reasons: redraw only what changed.
    if (m_renderedTabs == m_model->tabs() && m_renderedActiveTabID == m_model->activeTabID()
        && m_tabLayout->count() > 0)
        return;
    m_renderedTabs = m_model->tabs();
    m_renderedActiveTabID = m_model->activeTabID();
    // Every item is taken out, including the trailing stretch, which has no widget and is simply
    // deleted.
    while (QLayoutItem *item = m_tabLayout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            widget->hide();
            // The clicked button may be one of these.
            widget->deleteLater();
        }
        delete item;
    }
    const QList<BrowserTab> &tabs = m_model->tabs();
    for (const BrowserTab &tab : tabs) {
        const bool active = m_model->activeTabID() == tab.id;
        auto *chip = new QWidget(m_tabRow);
        chip->setObjectName(QStringLiteral("browserTab"));
        chip->setProperty("tabID", tab.id.toString(QUuid::WithoutBraces));
        chip->setProperty("active", active);
        chip->setAttribute(Qt::WA_StyledBackground);
        auto *row = new QHBoxLayout(chip);
        row->setContentsMargins(10, 6, 10, 6);
        row->setSpacing(6);
        const QUuid id = tab.id;
        auto *title = new TabTitle(
            tab.title,
            [this, id] {
                m_model->selectTab(id);
                render();
            },
            chip);
        title->setObjectName(QStringLiteral("browserTabTitle"));
        row->addWidget(title);
        // A close button appears only with two or more tabs, so the last tab cannot be closed from
        // the strip.
        if (tabs.size() >= 2) {
            auto *close = new QToolButton(chip);
            close->setObjectName(QStringLiteral("browserTabCloseButton"));
            close->setIcon(SymbolIcons::icon(QStringLiteral("xmark")));
            close->setIconSize(QSize(12, 12));
            close->setAutoRaise(true);
            close->setProperty("plain", true);
            connect(close, &QToolButton::clicked, this, [this, id] {
                m_model->closeTab(id);
                render();
            });
            row->addWidget(close);
        }
        m_tabLayout->addWidget(chip);
        chip->show();
    }
    auto *plus = new QToolButton(m_tabRow);
    plus->setObjectName(QStringLiteral("browserNewTabButton"));
    plus->setIcon(SymbolIcons::icon(QStringLiteral("plus")));
    plus->setToolTip(QStringLiteral("New tab"));
    connect(plus, &QToolButton::clicked, this, [this] {
        m_model->addNewTab();
        render();
    });
    m_tabLayout->addWidget(plus);
    plus->show();
    // The stretch keeps the chips and the plus button packed at the start of the row.
    m_tabLayout->addStretch(1);
    m_tabRow->adjustSize();
    // Both scroll bars are off, so the strip is fixed to exactly one row's height.
    m_tabScroll->setFixedHeight(m_tabRow->sizeHint().height());
}

void ProjectBrowserSidebarView::syncPage()
{
    if (!m_appeared)
        return;
    ProjectScopedWebViewArguments page;
    page.projectID = m_model->projectID();
    page.tabID = m_model->pageTabID();
    page.purpose = m_model->purpose();
    page.urlString = m_model->activeURLString();
    page.refreshToken = m_arguments.refreshToken;
    page.manualRefreshToken = m_model->manualRefreshToken();
    // The page already shows this address, so only the tabs and the address field are refreshed,
    // not the page view.
    page.onNavigated = [this](const QString &address) {
        m_model->handleNavigated(address);
        renderTabs();
        m_addressField->setText(m_model->addressBarText());
    };
    // A page view belongs to one workspace and tab: another pair gets a new one.
    if (m_pageView && (m_pageProjectID != page.projectID || m_pageTabID != page.tabID)) {
        delete m_pageView;
        m_pageView = nullptr;
    }
    if (!m_pageView) {
        m_pageProjectID = page.projectID;
        m_pageTabID = page.tabID;
        // A new view is built with the current arguments, so no update() call follows.
        m_pageView = new ProjectScopedWebView(m_registry, page, m_pageFrame);
        m_pageFrame->layout()->addWidget(m_pageView);
        return;
    }
    // The same workspace and tab keep their view and only pass it the new arguments.
    m_pageView->update(page);
}

void ProjectBrowserSidebarView::requestAddressBarFocusIfNeeded(qint64 token)
{
    // The model decides whether this token is a new request; an already-taken token does nothing.
    if (!m_model->takeFocusRequest(token))
        return;
    // Focus waits one event loop turn and is checked again, since the sidebar may have been hidden
    // in between.
    QTimer::singleShot(0, this, [this] {
        if (!m_arguments.isVisible || !isVisible())
            return;
        m_addressField->setFocus(Qt::ShortcutFocusReason);
        // Select-all is tried twice more, at 40 ms and at 160 ms; each try is skipped once the
        // field has lost focus.
        QTimer::singleShot(40, this, [this] { selectAddressBarTextIfPossible(); });
        QTimer::singleShot(160, this, [this] { selectAddressBarTextIfPossible(); });
    });
}

void ProjectBrowserSidebarView::selectAddressBarTextIfPossible()
{
    if (m_addressField->hasFocus())
        m_addressField->selectAll();
}

void ProjectBrowserSidebarView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The whole widget is filled with black at 15% opacity, behind its children.
    painter.fillRect(rect(), Palette::withAlpha(Palette::black(), 0.15));
}
