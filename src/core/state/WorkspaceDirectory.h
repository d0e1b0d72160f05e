#pragma once

#include "core/model/BL_Workspace.h"
#include "core/model/BoardTaskLookup.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QUuid>
#include <memory>
#include <optional>

class AppSettings;
class TaskBoardStore;

// The workspaces the window shows and what belongs to each: its task board,
// its agent and running-worker figures, plus the selected workspace and the
// shared pool size. Owns this state and announces every change with its own
// signal, which goes out only when a value really changed. Lives on the main
// thread.
class WorkspaceDirectory final : public QObject, public BoardTaskLookup
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WorkspaceDirectory)

public:
    // `settings` keeps the last viewed workspace; it outlives the directory.
    explicit WorkspaceDirectory(AppSettings &settings, QObject *parent = nullptr);
    ~WorkspaceDirectory() override;

    // ---- Workspaces, in the order the sidebar lists them ----
    const QList<BL_Workspace> &projects() const { return m_projects; }
    void setProjects(const QList<BL_Workspace> &projects);
    std::optional<BL_Workspace> project(const QUuid &projectID) const;
    bool containsProject(const QUuid &projectID) const;

    // ---- Task boards ----
    // The workspace's board; null when it has none.
    TaskBoardStore *taskStore(const QUuid &projectID) const;
    QList<QUuid> taskStoreIDs() const { return m_taskStores.keys(); }
    // Adds (or replaces) the workspace's board.
    void insertTaskStore(const QUuid &projectID, std::shared_ptr<TaskBoardStore> store);
    // Every board, shared: a client node puts its own aside and brings the
    // very same objects back.
    using TaskStoreMap = QHash<QUuid, std::shared_ptr<TaskBoardStore>>;
    const TaskStoreMap &taskStores() const { return m_taskStores; }
    void setTaskStores(const TaskStoreMap &stores);
    // BoardTaskLookup: the board's current copy of a task.
    std::optional<BL_Task> boardTask(const QUuid &workspaceID, const QUuid &taskID) const override;

    // ---- The selected workspace ----
    const std::optional<QUuid> &activeProjectID() const { return m_activeProjectID; }
    // Selects the workspace and stores it as the last viewed one.
    void setActiveProjectID(const std::optional<QUuid> &projectID);
    // The stored last viewed workspace; nothing when none or unreadable.
    std::optional<QUuid> lastViewedProjectID() const;

    // ---- Worker figures ----
    const QHash<QUuid, qint64> &agentCountByProjectID() const { return m_agentCountByProjectID; }
    void setAgentCount(const QUuid &projectID, qint64 count);
    // Replaces every agent count at once (one announcement).
    void setAgentCounts(const QHash<QUuid, qint64> &counts);
    const QHash<QUuid, qint64> &runningWorkerCountByProjectID() const { return m_runningWorkerCountByProjectID; }
    void setRunningWorkerCount(const QUuid &projectID, qint64 count);
    void setRunningWorkerCounts(const QHash<QUuid, qint64> &counts);
    qint64 sharedWorkerPoolSize() const { return m_sharedWorkerPoolSize; }
    void setSharedWorkerPoolSize(qint64 size);

    // Drops the workspace's board and figures (announcing each that held
    // it), then announces projectForgotten. The list itself is left alone.
    void forgetProject(const QUuid &projectID);
    // Drops the workspace's board and figures (announcing each that held
    // it) without announcing projectForgotten: the workspace may come back
    // (a client node's mirror lets go of a workspace of its main node).
    void detachProject(const QUuid &projectID);

signals:
    void projectsChanged();
    void taskStoresChanged();
    void activeProjectIDChanged();
    // The workspaces whose figure changed (or went).
    void agentCountByProjectIDChanged(const QList<QUuid> &projectIDs);
    void runningWorkerCountByProjectIDChanged(const QList<QUuid> &projectIDs);
    void sharedWorkerPoolSizeChanged();
    // A removed workspace's board and figures are gone; other holders of
    // per-workspace state drop theirs.
    void projectForgotten(const QUuid &projectID);

private:
    AppSettings &m_settings;
    QList<BL_Workspace> m_projects;
    QHash<QUuid, std::shared_ptr<TaskBoardStore>> m_taskStores;
    std::optional<QUuid> m_activeProjectID;
    QHash<QUuid, qint64> m_agentCountByProjectID;
    QHash<QUuid, qint64> m_runningWorkerCountByProjectID;
    qint64 m_sharedWorkerPoolSize = 0;
};
