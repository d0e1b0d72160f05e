#pragma once

#include "core/common/CoroutineScope.h"
#include "core/common/Result.h"
#include "core/common/TimePoint.h"
#include "core/model/BLEventBus.h"
#include "core/model/BL_Team.h"
#include "core/model/BL_Workspace.h"
#include "core/state/AccountAccess.h"
#include "core/state/HealthUsageSource.h"
#include "core/state/StateContext.h"
#include "core/state/TaskCheckpoints.h"
#include "core/state/TaskDelegation.h"
#include "core/state/WorkspaceRegistration.h"
#include "core/storage/HeldTaskCopies.h"
#include "core/storage/ProjectBookmarkStore.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>
#include <memory>
#include <optional>

class DatabaseServiceProtocol;
class LocalFileSystemService;
class ProjectWatcher;
class TaskBoardStore;
class TeamProjectStore;
class WorkerPool;

// The workspaces the application knows: adding a folder (a new workspace or
// an existing one), the one registration both end in, the task-file watcher
// of each workspace, reloads after a watcher's change, removal, stepping
// through the workspaces, and start-up (the database, the bookmark tidy and
// the restore of every remembered workspace). The workspaces, their boards
// and figures it changes live in the workspace directory.
// Lives on the main thread.
class WorkspaceRegistry final : public QObject, public WorkspaceRegistration, private HeldTaskCopies
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(WorkspaceRegistry)

public:
    // What the registry works with; all of it outlives the registry.
    struct Services
    {
        const Clock &clock;
        BLEventBus &eventBus;
        DatabaseServiceProtocol &database;
        ProjectBookmarkStore &bookmarkStore;
        TeamProjectStore &teamStore;
        WorkerPool &workerPool;
        const LocalFileSystemService &fileSystem;
        // The application data directory (the watchers' state files).
        QString dataDirectory;
        // The concerns a registration or a removal reaches: the account
        // (teams, owner, the visible workspaces), delegation (the pool's
        // accounting), the checkpoints and the health and usage prefetch
        // that start-up finishes.
        AccountAccess &account;
        TaskDelegation &delegation;
        TaskCheckpoints &checkpoints;
        HealthUsageSource &healthUsage;
    };

    enum class NewWorkspaceKind { initialize, import };

    // The shared pool size a workspace gets when nothing is remembered.
    static constexpr qint64 defaultWorkerPoolSize = 4;
    static inline const QString managedWorkspacesDirectoryName = QStringLiteral("workspaces");

    WorkspaceRegistry(Services services, StateContext context);
    // Ends the reloads still running and shuts every watcher down (each
    // records its final state).
    ~WorkspaceRegistry() override;

    // Start-up: prepares the database, restores the remembered workspaces,
    // repairs and prefetches, creates a first workspace on an empty
    // installation (not on a client node). False when the database could
    // not be prepared (or the registry went meanwhile): nothing was restored.
    QCoro::Task<bool> bootstrap();
    // The bookmark file read, merged and rewritten when that changed anything.
    QList<ProjectBookmarkStore::ImportedProjectRecord> tidyBookmarks();
    QCoro::Task<> restoreBookmarkedProjects();

    // A new workspace in `folderPath` (created when missing) or an existing
    // folder; a failure is shown through setLastErrorMessage.
    QCoro::Task<> addWorkspace(QString folderPath, NewWorkspaceKind kind);
    // Stores, remembers, shows, watches and selects the workspace; a folder
    // known already keeps its id.
    QCoro::Task<Result<void>> registerWorkspace(
        QString rootPath, BL_WorkspaceConfig config, QByteArray bookmarkData) override;
    // The id of a known workspace in `path`: a shown one, else a remembered one.
    std::optional<QUuid> existingProjectID(const QString &path);
    void removeProject(const QUuid &projectID);
    // Moves the selection `step` places along the shown workspaces, wrapping.
    void selectNeighbourWorkspace(int step);
    // Re-reads the board of a workspace from the database.
    QCoro::Task<> reloadProjectTasks(QUuid projectID);
    // The folder of managed workspaces, created when missing.
    Result<QString> managedWorkspaceRootDirectoryURL() const override;
    // The data directory, created when missing; fails when it cannot be made.
    static Result<QString> createdDataDirectory(const QString &dataDirectory);

    // The task-file watchers, one per workspace (none on a client node).
    void startProjectWatcher(const BL_Workspace &workspace, const QByteArray &bookmarkData);
    bool hasWatcher(const QUuid &projectID) const { return m_watchers.contains(projectID); }
    // Stops every workspace folder watcher (a client node works on none).
    void stopAllWatchers();
    // Watches again, from the bookmark file, every shown workspace that has
    // no watcher (the own workspaces back after client-node mode).
    void restartWatchersFromBookmarks();

private:
    static void stopWatcher(ProjectWatcher &watcher);
    // A watcher's change of a task file reaches the task's card as the
    // change's event is sent, and the card is stored at once.
    std::optional<QFuture<Result<void>>> takeInTaskFileChange(
        const BL_Task &stored, const BL_Task &fromFile, const BL_TaskHistoryEvent &entry) override;
    // A task whose file is gone while its agent works stays until its run
    // has ended; its watcher looks again then.
    bool keepsTaskForItsRun(const QUuid &projectID, const QUuid &taskID) override;
    // A removed task file's card leaves its board as the removal's event is
    // sent, and its writes not yet made are dropped.
    void letGoOfRemovedTask(const QUuid &projectID, const QUuid &taskID) override;
    // After an event of a task kept for its run: once the run has ended, the
    // task's watcher looks at the files again (and removes it when its file
    // is still gone).
    void lookAgainOnceRunEnded(const QUuid &taskID);

    Services m_services;
    StateContext m_context;
    QHash<QUuid, std::shared_ptr<ProjectWatcher>> m_watchers;
    // Tasks whose files are gone while their agents work (task → workspace),
    // and those of them with a look posted after an event.
    QHash<QUuid, QUuid> m_keptForRuns;
    QSet<QUuid> m_runEndLooksPosted;
    BLEventSubscription m_keptTaskEvents;
    // The reloads' database reads, numbered in the order they were asked
    // for, and the number of the last one applied to each workspace's board.
    quint64 m_reads = 0;
    QHash<QUuid, quint64> m_lastAppliedRead;
    CoroutineScope m_scope {QStringLiteral("workspace registry")};
};
