/*
 * Turns typed text into browser addresses and tab titles, and models a sidebar's tabs: which tab
 * is active, what the address bar holds, and one saved tab session per project. Workspace sidebars
 * save and restore tabs per project, so switching projects brings back that project's tabs. Other
 * purposes rebuild a single tab on each project change, and getting-started sidebars never save a
 * session. Navigation, closing and focus requests go out through the hooks and two tokens the view
 * compares.
 */
#include "core/browser/BrowserTabs.h"

#include <QRegularExpression>

namespace BrowserAddress {

QString defaultLocalAddress()
{
    return QStringLiteral("http://localhost:3000");
}

QString normalizeURLString(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return defaultLocalAddress();
    if (trimmed.contains(QLatin1String("://")))
        return trimmed;
    return QStringLiteral("http://") + trimmed;
}

std::optional<QString> hostAsTyped(const QString &urlString)
{
    const QUrl url(urlString, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    // QUrl folds the host to lower case; the title keeps it as typed, so cut
    // it out of the text itself: after "scheme://", before the path, query or
    // fragment, after any user part, before any port.
    const qsizetype schemeEnd = urlString.indexOf(QLatin1String("://"));
    // QUrl found a host but the text has no "://", so there is no typed form to cut from and
    // QUrl's own form is returned.
    if (schemeEnd < 0)
        return url.host();
    QString authority = urlString.mid(schemeEnd + 3);
    const qsizetype authorityEnd = authority.indexOf(QRegularExpression(QStringLiteral("[/?#]")));
    if (authorityEnd >= 0)
        authority.truncate(authorityEnd);
    const qsizetype at = authority.lastIndexOf(QLatin1Char('@'));
    if (at >= 0)
        authority.remove(0, at + 1);
    QString host;
    if (authority.startsWith(QLatin1Char('['))) {
        const qsizetype close = authority.indexOf(QLatin1Char(']'));
        // Brackets around an IPv6 host are stripped, since QUrl's host carries none.
        host = authority.mid(1, close - 1);
    } else {
        const qsizetype colon = authority.indexOf(QLatin1Char(':'));
        host = colon >= 0 ? authority.left(colon) : authority;
    }
    // Whatever is cut out must still name the host QUrl found.
    if (host.compare(url.host(), Qt::CaseInsensitive) != 0)
        return url.host();
    return host;
}

QString tabTitle(const QString &urlString)
{
    // Text with no recognisable host gets the generic title "Tab".
    return hostAsTyped(urlString).value_or(QStringLiteral("Tab"));
}

std::optional<QUrl> loadableURL(const QString &urlString)
{
    const QUrl url(urlString, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    // Only http and https with a host are loaded; any other scheme yields nothing.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    return url;
}

bool shouldSuppressAutoRefresh(const QUrl &url)
{
    const QString host = url.host().toLower();
    if (host.isEmpty())
        return false;
    // The two named hosts are always suppressed; any other subdomain of google.com only on a
    // "/spreadsheets/" path.
    if (host == QLatin1String("docs.google.com") || host == QLatin1String("sheets.google.com"))
        return true;
    if (host.endsWith(QLatin1String(".google.com")))
        return url.path().toLower().contains(QLatin1String("/spreadsheets/"));
    return false;
}

} // namespace BrowserAddress

BrowserSidebarModel::BrowserSidebarModel(QUuid projectID, WebViewPurpose purpose, QString initialURLString, Hooks hooks)
    : m_projectID(projectID),
      m_purpose(purpose),
      m_initialURLString(std::move(initialURLString)),
      m_hooks(std::move(hooks)),
      m_fallbackTabID(purpose == WebViewPurpose::workspace ? projectID : QUuid::createUuid())
{
}

std::optional<qsizetype> BrowserSidebarModel::activeTabIndex() const
{
    if (!m_activeTabID)
        return std::nullopt;
    // A linear scan; an active id that no tab carries any more yields no index.
    for (qsizetype i = 0; i < m_tabs.size(); ++i)
        if (m_tabs[i].id == *m_activeTabID)
            return i;
    return std::nullopt;
}

QString BrowserSidebarModel::activeURLString() const
{
    if (const auto index = activeTabIndex())
        return m_tabs[*index].urlString;
    // With no active tab, the normalized initial address stands in.
    return BrowserAddress::normalizeURLString(m_initialURLString);
}

QUuid BrowserSidebarModel::pageTabID() const
{
    if (m_activeTabID)
        return *m_activeTabID;
    return m_purpose == WebViewPurpose::workspace ? m_projectID : m_fallbackTabID;
}

void BrowserSidebarModel::appear()
{
    restoreOrInitializeSession(m_projectID);
}

void BrowserSidebarModel::disappear()
{
    // Saves the current tabs under the project so the next `appear()` can restore them.
    saveWorkspaceSessionIfNeeded(m_projectID);
}

void BrowserSidebarModel::setProjectID(const QUuid &projectID)
{
    if (projectID == m_projectID)
        return;
    const QUuid old = m_projectID;
    m_projectID = projectID;
    // Updated before `handleProjectChange` so `pageTabID()` already names the new project while
    // the session is swapped.
    if (m_purpose == WebViewPurpose::workspace)
        m_fallbackTabID = projectID;
    handleProjectChange(old, projectID);
}

void BrowserSidebarModel::setInitialURLString(const QString &text)
{
    if (text == m_initialURLString)
        return;
    m_initialURLString = text;
    // A new initial address only seeds a sidebar that has no tabs; existing tabs keep their
    // addresses.
    if (m_tabs.isEmpty())
        initializeTabsIfNeeded();
}

void BrowserSidebarModel::initializeTabsIfNeeded()
{
    if (!m_tabs.isEmpty())
        return;
    const QString address = BrowserAddress::normalizeURLString(m_initialURLString);
    const QUuid id = m_purpose == WebViewPurpose::workspace ? m_projectID : QUuid::createUuid();
    m_tabs = {BrowserTab {id, QStringLiteral("Workspace"), address}};
    m_activeTabID = id;
    m_addressBarText = address;
    saveWorkspaceSessionIfNeeded(m_projectID);
}

void BrowserSidebarModel::addNewTab()
{
    const QString address = BrowserAddress::normalizeURLString(m_initialURLString);
    const BrowserTab tab {QUuid::createUuid(), QStringLiteral("New Tab"), address};
    m_tabs.append(tab);
    m_activeTabID = tab.id;
    m_addressBarText = address;
    saveWorkspaceSessionIfNeeded(m_projectID);
}

void BrowserSidebarModel::selectTab(const QUuid &tabID)
{
    for (const BrowserTab &tab : std::as_const(m_tabs)) {
        if (tab.id != tabID)
            continue;
        m_activeTabID = tab.id;
        m_addressBarText = tab.urlString;
        saveWorkspaceSessionIfNeeded(m_projectID);
        return;
    }
}

void BrowserSidebarModel::closeTab(const QUuid &tabID)
{
    // The last remaining tab cannot be closed, so the sidebar always keeps at least one tab once
    // it has any.
    if (m_tabs.size() < 2)
        return;
    const bool wasActive = m_activeTabID == tabID;
    m_tabs.removeIf([&](const BrowserTab &tab) { return tab.id == tabID; });
    if (m_hooks.evictWebView)
        m_hooks.evictWebView(m_projectID, tabID, m_purpose);
    if (wasActive && !m_tabs.isEmpty()) {
        // Closing the active tab activates the last tab in the list, not a neighbour of the closed
        // one.
        m_activeTabID = m_tabs.last().id;
        m_addressBarText = m_tabs.last().urlString;
    }
    saveWorkspaceSessionIfNeeded(m_projectID);
}

void BrowserSidebarModel::navigateFromAddressBar()
{
    const QString address = BrowserAddress::normalizeURLString(m_addressBarText);
    // Compared before the tab is updated, so re-entering the current address bumps the refresh
    // token and reloads the page.
    const bool same = address == activeURLString();
    m_addressBarText = address;
    updateActiveTabURL(address);
    if (m_hooks.onURLChange)
        m_hooks.onURLChange(address);
    if (same)
        ++m_manualRefreshToken;
}

void BrowserSidebarModel::updateActiveTabURL(const QString &text)
{
    const auto index = activeTabIndex();
    if (!index)
        return;
    m_tabs[*index].urlString = text;
    // The title follows the address's host, or "Tab" when it has none.
    m_tabs[*index].title = BrowserAddress::tabTitle(text);
    saveWorkspaceSessionIfNeeded(m_projectID);
}

void BrowserSidebarModel::handleNavigated(const QString &address)
{
    // Unlike `navigateFromAddressBar`, a navigation reported by the page never bumps the manual
    // refresh token.
    updateActiveTabURL(address);
    m_addressBarText = address;
    if (m_hooks.onURLChange)
        m_hooks.onURLChange(address);
}

void BrowserSidebarModel::saveWorkspaceSessionIfNeeded(const QUuid &projectID)
{
    // Getting-started sidebars never store a session; for the others an empty tab list deletes the
    // stored session.
    if (m_purpose == WebViewPurpose::gettingStarted)
        return;
    if (m_tabs.isEmpty())
        m_sessions.remove(projectID);
    else
        m_sessions.insert(projectID, WorkspaceTabSession {m_tabs, m_activeTabID, m_addressBarText});
}

void BrowserSidebarModel::restoreOrInitializeSession(const QUuid &projectID)
{
    if (m_purpose == WebViewPurpose::workspace) {
        const auto found = m_sessions.constFind(projectID);
        // A stored session with no tabs is ignored and a fresh tab is built instead.
        if (found != m_sessions.constEnd() && !found->tabs.isEmpty()) {
            m_tabs = found->tabs;
            m_activeTabID = found->activeTabID;
            m_addressBarText = found->addressBarText;
            return;
        }
    }
    m_tabs.clear();
    m_activeTabID.reset();
    initializeTabsIfNeeded();
}

void BrowserSidebarModel::handleProjectChange(const QUuid &from, const QUuid &to)
{
    if (m_purpose == WebViewPurpose::workspace) {
        // The old project's tabs are saved under its own id before the new project's session
        // replaces them.
        saveWorkspaceSessionIfNeeded(from);
        restoreOrInitializeSession(to);
        return;
    }
    m_tabs.clear();
    m_activeTabID.reset();
    initializeTabsIfNeeded();
}

bool BrowserSidebarModel::takeFocusRequest(qint64 token)
{
    // Only the last handled token is remembered, so the sequence 3, 4, 3 accepts the second 3
    // again; tokens below 1 are always refused.
    if (token < 1 || token == m_lastHandledFocusToken)
        return false;
    m_lastHandledFocusToken = token;
    return true;
}
