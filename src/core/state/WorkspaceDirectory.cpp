/*
 * Holds the main thread's per-workspace tables, with task boards shared through std::shared_ptr,
 * and the selected workspace and pool size beside them. Each setter compares with the current
 * value before writing, and the bulk count setters report exactly the workspaces whose count was
 * added, altered or removed. Removing a workspace always goes through detachProject; forgetProject
 * adds the projectForgotten announcement on top.
 */
#include "core/state/WorkspaceDirectory.h"

#include "core/board/TaskBoardStore.h"
#include "core/common/Logging.h"
#include "core/common/UuidText.h"
#include "core/state/AppSettings.h"

#include <algorithm>

namespace {

// The keys whose value differs between two figure tables (either side may lack one).
QList<QUuid> changedKeys(const QHash<QUuid, qint64> &before, const QHash<QUuid, qint64> &after)
{
    // Example: before {A:1, B:2} and after {A:1, B:3, C:0} give B and C from the first loop; a key
    // D only in before would be added by the second loop. The order follows hash iteration.
    QList<QUuid> keys;
    for (auto it = after.constBegin(); it != after.constEnd(); ++it) {
        const auto old = before.constFind(it.key());
        if (old == before.constEnd() || *old != it.value())
            keys.append(it.key());
    }
    for (auto it = before.constBegin(); it != before.constEnd(); ++it)
        if (!after.contains(it.key()))
            keys.append(it.key());
    return keys;
}

} // namespace

WorkspaceDirectory::WorkspaceDirectory(AppSettings &settings, QObject *parent) : QObject(parent), m_settings(settings)
{
}

WorkspaceDirectory::~WorkspaceDirectory() = default;

void WorkspaceDirectory::setProjects(const QList<BL_Workspace> &projects)
{
    // The whole list is compared, so a change of order alone also emits projectsChanged.
    if (m_projects == projects)
        return;
    m_projects = projects;
    emit projectsChanged();
}

std::optional<BL_Workspace> WorkspaceDirectory::project(const QUuid &projectID) const
{
    for (const BL_Workspace &workspace : m_projects)
        if (workspace.id == projectID)
            return workspace;
    return std::nullopt;
}

bool WorkspaceDirectory::containsProject(const QUuid &projectID) const
{
    return std::any_of(
        m_projects.begin(), m_projects.end(), [&](const BL_Workspace &workspace) { return workspace.id == projectID; });
}

TaskBoardStore *WorkspaceDirectory::taskStore(const QUuid &projectID) const
{
    const auto it = m_taskStores.constFind(projectID);
    // Returns a raw pointer to the shared board; it stays valid only while this map or another
    // holder keeps a shared_ptr to it.
    return it == m_taskStores.constEnd() ? nullptr : it->get();
}

void WorkspaceDirectory::insertTaskStore(const QUuid &projectID, std::shared_ptr<TaskBoardStore> store)
{
    // Emits even when the very same store is inserted again, unlike the comparing setters.
    m_taskStores.insert(projectID, std::move(store));
    emit taskStoresChanged();
}

void WorkspaceDirectory::setTaskStores(const TaskStoreMap &stores)
{
    // The maps compare their shared_ptrs by pointer, so putting back the very same boards emits
    // nothing.
    if (m_taskStores == stores)
        return;
    m_taskStores = stores;
    emit taskStoresChanged();
}

std::optional<BL_Task> WorkspaceDirectory::boardTask(const QUuid &workspaceID, const QUuid &taskID) const
{
    const TaskBoardStore *store = taskStore(workspaceID);
    return store ? store->task(taskID) : std::nullopt;
}

void WorkspaceDirectory::setActiveProjectID(const std::optional<QUuid> &projectID)
{
    // Stored before the comparison, so reselecting the current workspace, or selecting none, still
    // writes the settings.
    m_settings.persistLastViewedProjectID(projectID);
    if (m_activeProjectID == projectID)
        return;
    m_activeProjectID = projectID;
    emit activeProjectIDChanged();
}

std::optional<QUuid> WorkspaceDirectory::lastViewedProjectID() const
{
    const auto text
        = m_settings.migratedString(AppSettings::lastViewedProjectKey, AppSettings::legacyLastViewedProjectKey);
    // A missing key and unparsable stored text both yield nothing.
    return text ? UuidText::parse(*text) : std::nullopt;
}

void WorkspaceDirectory::setAgentCount(const QUuid &projectID, qint64 count)
{
    const auto it = m_agentCountByProjectID.constFind(projectID);
    // A workspace without a count counts as changed even when the new count is 0.
    if (it != m_agentCountByProjectID.constEnd() && *it == count)
        return;
    m_agentCountByProjectID.insert(projectID, count);
    emit agentCountByProjectIDChanged({projectID});
}

void WorkspaceDirectory::setAgentCounts(const QHash<QUuid, qint64> &counts)
{
    const QList<QUuid> changed = changedKeys(m_agentCountByProjectID, counts);
    if (changed.isEmpty())
        return;
    // The whole table is replaced, so workspaces absent from counts lose their figure.
    m_agentCountByProjectID = counts;
    emit agentCountByProjectIDChanged(changed);
}

void WorkspaceDirectory::setRunningWorkerCount(const QUuid &projectID, qint64 count)
{
    const auto it = m_runningWorkerCountByProjectID.constFind(projectID);
    if (it != m_runningWorkerCountByProjectID.constEnd() && *it == count)
        return;
    m_runningWorkerCountByProjectID.insert(projectID, count);
    emit runningWorkerCountByProjectIDChanged({projectID});
}

void WorkspaceDirectory::setRunningWorkerCounts(const QHash<QUuid, qint64> &counts)
{
    const QList<QUuid> changed = changedKeys(m_runningWorkerCountByProjectID, counts);
    if (changed.isEmpty())
        return;
    m_runningWorkerCountByProjectID = counts;
    emit runningWorkerCountByProjectIDChanged(changed);
}

void WorkspaceDirectory::setSharedWorkerPoolSize(qint64 size)
{
    if (m_sharedWorkerPoolSize == size)
        return;
    m_sharedWorkerPoolSize = size;
    emit sharedWorkerPoolSizeChanged();
}

void WorkspaceDirectory::detachProject(const QUuid &projectID)
{
    // Each table announces separately, in this order: boards, agent counts, running-worker counts;
    // a table without the workspace stays silent.
    if (m_taskStores.remove(projectID) > 0)
        emit taskStoresChanged();
    if (m_agentCountByProjectID.remove(projectID) > 0)
        emit agentCountByProjectIDChanged({projectID});
    if (m_runningWorkerCountByProjectID.remove(projectID) > 0)
        emit runningWorkerCountByProjectIDChanged({projectID});
}

void WorkspaceDirectory::forgetProject(const QUuid &projectID)
{
    detachProject(projectID);
    // The tables are cleared before projectForgotten goes out, so its slots already see the
    // workspace without board or figures.
    qCDebug(lcState) << "workspace forgotten:" << projectID;
    emit projectForgotten(projectID);
}
