/*
 * Holds each workspace's preview state in three tables: shown sidebars, remembered addresses and
 * reload counters. Each setter compares before writing and emits changed with the one field it
 * touched, while forgetProject returns the touched fields instead of emitting them. Every method
 * that can touch the addresses ends by rewriting the whole address table through persistURLs,
 * whether or not it changed.
 */
#include "core/state/WebPreviewController.h"

#include "core/state/WebPreviewState.h"

WebPreviewController::WebPreviewController(SettingsStore &defaults, QHash<QUuid, QString> addresses, QObject *parent)
    : QObject(parent), m_defaults(defaults), m_urlByProjectID(std::move(addresses))
{
}

QString WebPreviewController::url(const QUuid &projectID, const QList<BL_Workspace> &workspaces) const
{
    // Only the first workspace with a matching id is asked; when its folder announces nothing the
    // scan stops, so the remembered address is used rather than a later entry with the same id.
    for (const BL_Workspace &workspace : workspaces) {
        if (workspace.id != projectID)
            continue;
        if (const auto announced = WebPreview::devServerAddressFromWorkspaceFolder(workspace.rootPath))
            return *announced;
        break;
    }
    // A missing entry reads as an empty string through value(), and an empty remembered address
    // also gives the default.
    const QString remembered = m_urlByProjectID.value(projectID);
    return remembered.isEmpty() ? WebPreview::kDefaultAddress : remembered;
}

void WebPreviewController::setURL(const QString &address, const QUuid &projectID)
{
    const QString normalized = WebPreview::normalizedAddress(address);
    const auto existing = m_urlByProjectID.constFind(projectID);
    // A first address for a workspace counts as a change even when it equals the default, e.g. a
    // blank report stores kDefaultAddress and still emits.
    const bool changed = existing == m_urlByProjectID.constEnd() || *existing != normalized;
    m_urlByProjectID.insert(projectID, normalized);
    if (changed)
        emit this->changed(Field::urlByProjectID);
    // The settings are written even when the address did not change.
    persistURLs();
}

void WebPreviewController::toggleSidebar(const QUuid &projectID)
{
    setSidebarVisible(!m_sidebarEnabledProjectIDs.contains(projectID), projectID);
}

void WebPreviewController::setSidebarVisible(bool visible, const QUuid &projectID)
{
    // Already in the requested state: the set is left alone and no signal goes out, so repeating a
    // call does nothing.
    if (m_sidebarEnabledProjectIDs.contains(projectID) == visible)
        return;
    if (visible)
        m_sidebarEnabledProjectIDs.insert(projectID);
    else
        m_sidebarEnabledProjectIDs.remove(projectID);
    emit changed(Field::sidebarEnabledProjectIDs);
}

bool WebPreviewController::isSidebarVisible(const std::optional<QUuid> &projectID) const
{
    // No workspace (nullopt) counts as hidden.
    return projectID && m_sidebarEnabledProjectIDs.contains(*projectID);
}

bool WebPreviewController::requestRefreshIfVisible(const std::optional<QUuid> &projectID)
{
    if (!isSidebarVisible(projectID))
        return false;
    // operator[] creates a missing counter at 0, so the first refresh of a workspace stores 1;
    // each request raises it by one.
    m_refreshTokenByProjectID[*projectID] += 1;
    emit changed(Field::refreshTokenByProjectID);
    return true;
}

QList<WebPreviewController::Field> WebPreviewController::forgetProject(const QUuid &projectID)
{
    QList<Field> changed;
    // QSet::remove reports whether the id was present; the QHash removals return how many entries
    // went.
    if (m_sidebarEnabledProjectIDs.remove(projectID))
        changed.append(Field::sidebarEnabledProjectIDs);
    if (m_urlByProjectID.remove(projectID) > 0)
        changed.append(Field::urlByProjectID);
    if (m_refreshTokenByProjectID.remove(projectID) > 0)
        changed.append(Field::refreshTokenByProjectID);
    // The addresses are stored even when the workspace had none.
    persistURLs();
    return changed;
}

void WebPreviewController::restore(
    const QSet<QUuid> &sidebarEnabled, const QHash<QUuid, QString> &urls, const QHash<QUuid, qint64> &refreshTokens)
{
    QList<Field> differing;
    if (m_sidebarEnabledProjectIDs != sidebarEnabled) {
        m_sidebarEnabledProjectIDs = sidebarEnabled;
        differing.append(Field::sidebarEnabledProjectIDs);
    }
    if (m_urlByProjectID != urls) {
        m_urlByProjectID = urls;
        differing.append(Field::urlByProjectID);
    }
    if (m_refreshTokenByProjectID != refreshTokens) {
        m_refreshTokenByProjectID = refreshTokens;
        differing.append(Field::refreshTokenByProjectID);
    }
    // The addresses are stored before any signal goes out, so a slot reading the settings sees the
    // restored table; signals then follow in field declaration order.
    persistURLs();
    for (Field field : differing)
        emit this->changed(field);
}

void WebPreviewController::persistURLs()
{
    WebPreview::persistAddresses(m_defaults, m_urlByProjectID);
}
