/*
 * Keeps one web page per workspace tab in a hash keyed by project and tab, with a recency list
 * that caps how many stay alive, and builds getting-started pages fresh on every request. Every
 * page comes from the injected factory; a failed build leaves the reason in m_lastError.
 * Getting-started pages are held only through guarded pointers grouped by purpose, so pages
 * deleted elsewhere show up as null and are pruned. shared() wires the factory and readiness check
 * to the web-engine module and empties the cache when the application is about to quit.
 */
#include "gui/browser/ProjectWebViewRegistry.h"

#include "gui/browser/ProjectWebPage.h"
#include "gui/browser/WebEngineModule.h"

#include "core/common/UuidText.h"

#include <QCoreApplication>
#include <QWidget>

ProjectWebViewRegistry &ProjectWebViewRegistry::shared()
{
    // Built once, on the first call; the factory makes content with no parent widget and hands the
    // page the registry's current load timeout.
    static ProjectWebViewRegistry *registry = [] {
        auto *made = new ProjectWebViewRegistry([](std::chrono::milliseconds timeout, QString *error) {
            WebContent *content = WebEngineModule::createContent(nullptr, error);
            return content ? new ProjectWebPage(content, timeout) : nullptr;
        });
        // Reports true once the module has been asked for content, whether or not that succeeded.
        made->setPagesComeAtOnce([] { return WebEngineModule::hasStarted(); });
        // The pages go while the application still runs, before the
        // engine's profile; the registry itself lives on.
        if (QCoreApplication *application = QCoreApplication::instance())
            QObject::connect(application, &QCoreApplication::aboutToQuit, application, [made] { made->clear(); });
        return made;
    }();
    return *registry;
}

ProjectWebViewRegistry::ProjectWebViewRegistry(PageFactory factory) : m_factory(std::move(factory))
{
}

ProjectWebViewRegistry::~ProjectWebViewRegistry()
{
    clear();
}

QString ProjectWebViewRegistry::viewKey(const QUuid &projectID, const QUuid &tabID)
{
    // For example, project {A1…} and tab {B2…} give "a1…::b2…", so the case of the input does not
    // split one tab into two keys.
    return UuidText::lower(projectID) + QStringLiteral("::") + UuidText::lower(tabID);
}

ProjectWebPage *ProjectWebViewRegistry::makePage()
{
    QString error;
    // The factory may leave the error empty, so a generic message takes its place.
    ProjectWebPage *page = m_factory(m_loadTimeout, &error);
    if (!page)
        m_lastError = error.isEmpty() ? QStringLiteral("The web view could not be created.") : error;
    return page;
}

ProjectWebPage *ProjectWebViewRegistry::webView(const QUuid &projectID, const QUuid &tabID, WebViewPurpose purpose)
{
    // Getting-started pages skip the cache entirely; they are registered only so
    // evictUncachedWebViews can tear them down later.
    if (purpose == WebViewPurpose::gettingStarted) {
        ProjectWebPage *page = makePage();
        if (page)
            registerUncachedWebView(page, purpose);
        return page;
    }
    const QString key = viewKey(projectID, tabID);
    // A missing key yields null from value(), which falls through to building a page.
    if (ProjectWebPage *cached = m_cached.value(key)) {
        markMostRecentlyUsed(key);
        return cached;
    }
    ProjectWebPage *page = makePage();
    if (!page)
        return nullptr;
    m_cached.insert(key, page);
    markMostRecentlyUsed(key);
    // The new key is marked before the limit runs, so it is never the one evicted: with four
    // cached and a fifth added, the list holds five and only the oldest goes.
    enforceWorkspaceLimit();
    return page;
}

void ProjectWebViewRegistry::evictWebView(const QUuid &projectID, const QUuid &tabID, WebViewPurpose purpose)
{
    if (purpose != WebViewPurpose::workspace)
        return;
    const QString key = viewKey(projectID, tabID);
    if (ProjectWebPage *page = m_cached.take(key))
        dropCachedPage(page);
    // Runs even when no page was cached, keeping the recency list in step with the hash.
    m_workspaceLRU.removeAll(key);
}

void ProjectWebViewRegistry::evictUncachedWebViews(WebViewPurpose purpose)
{
    if (purpose != WebViewPurpose::gettingStarted)
        return;
    const auto found = m_uncached.find(int(purpose));
    if (found == m_uncached.end())
        return;
    // Works on a copy; pages already destroyed appear as null pointers and are skipped. The list
    // is emptied but its key stays, so hasUncachedList remains true.
    const QList<QPointer<ProjectWebPage>> pages = *found;
    for (const QPointer<ProjectWebPage> &page : pages)
        if (page)
            page->tearDown();
    m_uncached[int(purpose)].clear();
}

void ProjectWebViewRegistry::releaseWebViewIfUncached(ProjectWebPage *page)
{
    if (!page)
        return;
    // A page found among the cached ones is left alive for its tab.
    for (ProjectWebPage *cached : std::as_const(m_cached))
        if (cached == page)
            return;
    page->tearDown();
    delete page;
    // Deleting the page nulls its guarded pointer, which the prune then removes.
    pruneUncachedWebViewReferences();
}

int ProjectWebViewRegistry::liveUncachedWebViews(WebViewPurpose purpose) const
{
    int live = 0;
    for (const QPointer<ProjectWebPage> &page : m_uncached.value(int(purpose)))
        live += page ? 1 : 0;
    return live;
}

void ProjectWebViewRegistry::clear()
{
    // The values are copied and both containers emptied before any page is deleted, so no
    // destructor sees a stale entry.
    const QList<ProjectWebPage *> pages = m_cached.values();
    m_cached.clear();
    m_workspaceLRU.clear();
    for (ProjectWebPage *page : pages)
        delete page;
}

void ProjectWebViewRegistry::registerUncachedWebView(ProjectWebPage *page, WebViewPurpose purpose)
{
    if (purpose != WebViewPurpose::gettingStarted)
        return;
    // Pruning before each append keeps dead entries from piling up across requests.
    pruneUncachedWebViewReferences();
    m_uncached[int(purpose)].append(QPointer<ProjectWebPage>(page));
}

void ProjectWebViewRegistry::markMostRecentlyUsed(const QString &key)
{
    m_workspaceLRU.removeAll(key);
    m_workspaceLRU.append(key);
}

void ProjectWebViewRegistry::enforceWorkspaceLimit()
{
    // Pops from the least recently used end until at most maxWorkspaceWebViews remain; keys with
    // no cached page are simply dropped.
    while (m_workspaceLRU.size() > maxWorkspaceWebViews) {
        const QString key = m_workspaceLRU.takeFirst();
        if (ProjectWebPage *page = m_cached.take(key))
            dropCachedPage(page);
    }
}

void ProjectWebViewRegistry::pruneUncachedWebViewReferences()
{
    for (auto it = m_uncached.begin(); it != m_uncached.end(); ++it)
        it->removeIf([](const QPointer<ProjectWebPage> &page) { return page.isNull(); });
}

void ProjectWebViewRegistry::dropCachedPage(ProjectWebPage *page)
{
    page->tearDown();
    QWidget *view = page->widget();
    // A page whose widget still has a parent is only torn down here; its holder deletes it.
    if (!view || !view->parentWidget())
        delete page;
}
