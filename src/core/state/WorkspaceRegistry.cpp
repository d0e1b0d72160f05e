#include "core/state/WorkspaceRegistry.h"

#include "core/state/CloudSyncGate.h"
#include "core/state/ErrorReporter.h"
#include "core/state/NodeRole.h"
#include "core/state/TaskPersistence.h"
#include "core/state/WorkspaceDirectory.h"

#include "core/agents/WorkerPool.h"
#include "core/board/TaskBoardStore.h"
#include "core/common/Background.h"
#include "core/common/FutureResult.h"
#include "core/common/Logging.h"
#include "core/common/UuidText.h"
#include "core/platform/FolderBookmark.h"
#include "core/storage/DatabaseServiceProtocol.h"
#include "core/storage/LocalFileSystemService.h"
#include "core/storage/ProjectWatcher.h"
#include "core/storage/TeamProjectStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QPromise>
#include <algorithm>
#include <chrono>

namespace {

QString lastPathComponent(const QString &path)
{
    return QFileInfo(QDir::cleanPath(path)).fileName();
}

template<typename T> void sortByCreation(QList<T> &list)
{
    std::stable_sort(list.begin(), list.end(), [](const T &a, const T &b) { return a.createdAt < b.createdAt; });
}

// The database's answer; nothing when its executor dropped the call, as it
// does while the application shuts down.
template<typename T> QCoro::Task<std::optional<T>> databaseAnswer(QFuture<T> future)
{
    try {
        co_return co_await futureResult(std::move(future));
    } catch (const CancelledError &) {
        qCDebug(lcState) << "a task database call was dropped";
        co_return std::nullopt;
    }
}

// Finishes (true) once the calls posted to the main thread before it have
// run; cancelled when the application goes first.
QFuture<bool> afterPostedCalls()
{
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    QFuture<bool> future = promise->future();
    QMetaObject::invokeMethod(
        qApp,
        [promise] {
            promise->addResult(true);
            promise->finish();
        },
        Qt::QueuedConnection);
    return future;
}

} // namespace

WorkspaceRegistry::WorkspaceRegistry(Services services, StateContext context)
    : m_services(std::move(services)), m_context(context)
{
    // A run's end comes with events of its task (its outcome, a cancel, a
    // move): the look follows once they are handled.
    m_keptTaskEvents = m_services.eventBus.subscribe([this](const BL_Event &event) {
        if (!m_keptForRuns.contains(event.taskID) || m_runEndLooksPosted.contains(event.taskID))
            return;
        m_runEndLooksPosted.insert(event.taskID);
        QMetaObject::invokeMethod(
            this, [this, taskID = event.taskID] { lookAgainOnceRunEnded(taskID); }, Qt::QueuedConnection);
    });
}

WorkspaceRegistry::~WorkspaceRegistry()
{
    // The reloads wait on the main thread, which is this one: they are only
    // told to end, and each sees the registry gone when it resumes.
    if (m_scope.runningCount() > 0)
        m_scope.shutdown(std::chrono::milliseconds(0));
    for (const std::shared_ptr<ProjectWatcher> &watcher : std::as_const(m_watchers))
        watcher->shutdown();
}

// ---- Start-up ----

QCoro::Task<bool> WorkspaceRegistry::bootstrap()
{
    QPointer<WorkspaceRegistry> self(this);
    const auto migrated = co_await databaseAnswer(m_services.database.migrate());
    if (!self || !migrated)
        co_return false;
    if (!*migrated) {
        m_context.errors.setLastErrorMessage(
            QStringLiteral("Failed to initialize workspace database: ") + migrated->errorMessage());
        co_return false;
    }

    tidyBookmarks();
    co_await restoreBookmarkedProjects();
    if (!self)
        co_return false;
    m_services.checkpoints.reconcilePending();
    m_services.account.ensureDefaultTeamAssignments();
    m_services.healthUsage.prefetchIfNeeded();

    if (!m_context.nodeRole.isClientNodeMode() && m_context.workspaces.projects().isEmpty()) {
        if (const auto root = managedWorkspaceRootDirectoryURL()) {
            co_await addWorkspace(QDir(*root).filePath(QStringLiteral("playground")), NewWorkspaceKind::initialize);
            if (!self)
                co_return false;
        }
    }
    co_return true;
}

QList<ProjectBookmarkStore::ImportedProjectRecord> WorkspaceRegistry::tidyBookmarks()
{
    // The store reads the file, merges records of the same folder and
    // rewrites the file when that changed anything; an unreadable file gives
    // no records and stays as it is, a damaged record is skipped with a
    // warning and the others come back.
    return m_services.bookmarkStore.loadRecords();
}

QCoro::Task<> WorkspaceRegistry::restoreBookmarkedProjects()
{
    QPointer<WorkspaceRegistry> self(this);
    QList<ProjectBookmarkStore::ImportedProjectRecord> records = tidyBookmarks();
    std::stable_sort(
        records.begin(), records.end(), [](const auto &a, const auto &b) { return a.createdAt < b.createdAt; });

    if (!records.isEmpty()) {
        const qint64 agents = m_services.workerPool.agents().size();
        const qint64 remembered = std::min({agents, qint64(6), records.first().agentCount});
        const qint64 size = remembered >= 1 ? remembered : std::min<qint64>(agents, defaultWorkerPoolSize);
        m_services.workerPool.setSharedAgentCount(std::max<qint64>(0, std::min(agents, size)));
        m_context.workspaces.setSharedWorkerPoolSize(size);
    }

    QList<BL_Workspace> restored;
    // The restored workspaces' bookmarks are saved and their task files
    // watched once every board is read, so that the boards' reads do not
    // wait behind the watchers' first looks at their folders, and the
    // bookmark file is written once, not once per workspace.
    QList<ProjectBookmarkStore::Saved> saved;
    QList<std::pair<BL_Workspace, QByteArray>> toWatch;
    const auto saveAndWatch = [&] {
        m_services.bookmarkStore.saveAll(std::exchange(saved, {}));
        for (const auto &[workspace, bookmark] : std::exchange(toWatch, {}))
            startProjectWatcher(workspace, bookmark);
    };
    for (const auto &record : std::as_const(records)) {
        // The folder: the bookmark when it still resolves, else the path.
        std::optional<QString> resolvedPath;
        if (const auto resolved = FolderBookmark::resolve(record.bookmarkData); resolved && !resolved->isStale)
            resolvedPath = resolved->path;
        QString folder;
        QByteArray bookmarkData = record.bookmarkData;
        if (resolvedPath) {
            folder = *resolvedPath;
        } else {
            if (record.rootPath.isEmpty() || !QFileInfo::exists(record.rootPath)) {
                qCWarning(lcState) << "not restoring workspace" << record.projectName
                                   << "- its folder is gone:" << record.rootPath;
                continue;
            }
            folder = record.rootPath;
            if (const auto fresh = FolderBookmark::create(folder))
                bookmarkData = *fresh;
        }

        // The name: the remembered one, else the folder's; a config file
        // found in the folder decides.
        const QString folderName = lastPathComponent(folder);
        QString name = record.projectName.isEmpty() ? folderName : record.projectName;
        if (const auto detection = m_services.fileSystem.detectProject(folder); detection.configURL) {
            const auto bytes = m_services.fileSystem.readWorkspaceFile(*detection.configURL);
            const auto config
                = bytes ? BL_WorkspaceConfig::parse(*bytes, folderName) : Result<BL_WorkspaceConfig>(bytes.error());
            if (config) {
                name = config->name;
            } else if (resolvedPath) {
                qCWarning(lcState) << "not restoring workspace" << name
                                   << "- its configuration is unreadable:" << config.errorMessage();
                continue;
            }
        }

        const TimePoint now = m_services.clock.now();
        const BL_Workspace workspace {record.projectID, std::nullopt, name, folder, now, now};
        const auto stored = co_await databaseAnswer(m_services.database.upsertProject(workspace));
        if (!self)
            co_return;
        if (!stored) {
            saveAndWatch();
            co_return;
        }
        if (!*stored) {
            qCWarning(lcState) << "not restoring workspace" << name
                               << "- it could not be stored:" << stored->errorMessage();
            continue;
        }
        const auto tasks = co_await databaseAnswer(m_services.database.fetchTasks(workspace.id));
        if (!self)
            co_return;
        if (!tasks) {
            saveAndWatch();
            co_return;
        }
        if (!*tasks) {
            qCWarning(lcState) << "not restoring workspace" << name
                               << "- its tasks could not be read:" << tasks->errorMessage();
            continue;
        }

        m_context.workspaces.insertTaskStore(workspace.id, std::make_shared<TaskBoardStore>(**tasks, m_services.clock));
        m_context.workspaces.setAgentCount(workspace.id, m_context.workspaces.sharedWorkerPoolSize());
        m_services.delegation.refreshWorkerStats(workspace.id);
        restored.append(workspace);
        saved.append({bookmarkData, workspace.id, name, folder, m_context.workspaces.sharedWorkerPoolSize()});
        toWatch.append({workspace, bookmarkData});
    }
    saveAndWatch();

    sortByCreation(restored);
    m_context.workspaces.setProjects(restored);
    qCDebug(lcState) << "restored" << restored.size() << "of" << records.size() << "remembered workspaces";
    // Runs the previous process left come first: a resumed one takes its
    // agent before queued tasks are handed out.
    if (!m_context.nodeRole.isClientNodeMode())
        m_services.delegation.takeUpInterruptedTasks();
    for (const BL_Workspace &workspace : std::as_const(restored))
        m_services.delegation.scheduleReadyTasksIfCapacity(workspace.id);

    m_services.account.ensureDefaultTeamAssignments();

    const std::optional<QUuid> lastViewed = m_context.workspaces.lastViewedProjectID();
    const QList<BL_Workspace> visible = m_services.account.projectsForSelectedTeam();
    const QList<BL_Workspace> projects = m_context.workspaces.projects();
    std::optional<QUuid> active;
    if (lastViewed && std::any_of(visible.begin(), visible.end(), [&](const auto &w) { return w.id == *lastViewed; }))
        active = lastViewed;
    else if (!visible.isEmpty())
        active = visible.first().id;
    else if (!projects.isEmpty())
        active = projects.first().id;
    m_context.workspaces.setActiveProjectID(active);

    if (m_context.cloudSync.cloudSyncConditionHolds())
        co_await m_context.cloudSync.pollRemoteTasksAcrossProjects(QStringLiteral("workspace-restore"));
}

// ---- Adding and registering ----

Result<QString> WorkspaceRegistry::createdDataDirectory(const QString &dataDirectory)
{
    if (dataDirectory.isEmpty())
        return Error::make(QStringLiteral("The application data folder could not be found."));
    if (!QDir().mkpath(dataDirectory))
        return Error::make(QStringLiteral("The application data folder could not be created: %1").arg(dataDirectory));
    return dataDirectory;
}

Result<QString> WorkspaceRegistry::managedWorkspaceRootDirectoryURL() const
{
    const auto dataDirectory = createdDataDirectory(m_services.dataDirectory);
    if (!dataDirectory)
        return dataDirectory.error();
    const QString root = QDir(*dataDirectory).filePath(managedWorkspacesDirectoryName);
    if (!QDir().mkpath(root))
        return Error::make(QStringLiteral("The workspaces folder could not be created: %1").arg(root));
    return QDir::cleanPath(root);
}

QCoro::Task<> WorkspaceRegistry::addWorkspace(QString folderPath, NewWorkspaceKind kind)
{
    const bool initialize = kind == NewWorkspaceKind::initialize;
    if (m_context.nodeRole.isClientNodeMode()) {
        m_context.errors.setLastErrorMessage(initialize
                ? QStringLiteral("Initialize New is unavailable in client-node mode.")
                : QStringLiteral("Import Existing is unavailable in client-node mode."));
        co_return;
    }
    const QString prefix
        = initialize ? QStringLiteral("Unable to initialize workspace: ") : QStringLiteral("Unable to add workspace: ");

    // A new workspace may name a folder that does not exist yet.
    if (initialize && !QDir().mkpath(folderPath)) {
        const QFileInfo entry(folderPath);
        m_context.errors.setLastErrorMessage(prefix
            + (entry.exists() && !entry.isDir()
                    ? QStringLiteral("\"%1\" is a file, not a folder.").arg(entry.absoluteFilePath())
                    : QStringLiteral("The folder could not be created: %1").arg(folderPath)));
        co_return;
    }
    const auto bookmark = FolderBookmark::create(folderPath);
    if (!bookmark) {
        m_context.errors.setLastErrorMessage(prefix + bookmark.errorMessage());
        co_return;
    }
    const auto resolved = FolderBookmark::resolve(*bookmark);
    if (!resolved || resolved->isStale) {
        m_context.errors.setLastErrorMessage(
            prefix + (resolved ? QStringLiteral("The folder's bookmark is out of date.") : resolved.errorMessage()));
        co_return;
    }
    const QString root = resolved->path;
    const QString folderName = lastPathComponent(root);

    BL_WorkspaceConfig config {folderName, defaultWorkerPoolSize};
    if (initialize) {
        const auto written = m_services.fileSystem.initializeProject(root, folderName, defaultWorkerPoolSize);
        if (!written) {
            m_context.errors.setLastErrorMessage(prefix + written.errorMessage());
            co_return;
        }
        config = *written;
    } else if (const auto detection = m_services.fileSystem.detectProject(root); detection.configURL) {
        // A read error names the file already; a parse error is the JSON
        // reader's alone, so the file is named here.
        const auto bytes = m_services.fileSystem.readWorkspaceFile(*detection.configURL);
        if (!bytes) {
            m_context.errors.setLastErrorMessage(prefix + bytes.errorMessage());
            co_return;
        }
        const auto parsed = BL_WorkspaceConfig::parse(*bytes, folderName);
        if (!parsed) {
            m_context.errors.setLastErrorMessage(prefix
                + QStringLiteral("The workspace file \"%1\" is not valid JSON: %2.")
                      .arg(*detection.configURL, parsed.errorMessage()));
            co_return;
        }
        config = *parsed;
    }

    QPointer<WorkspaceRegistry> self(this);
    const Result<void> registered = co_await registerWorkspace(root, config, *bookmark);
    // The state may have gone while the registration waited.
    if (self && !registered)
        m_context.errors.setLastErrorMessage(prefix + registered.errorMessage());
}

std::optional<QUuid> WorkspaceRegistry::existingProjectID(const QString &path)
{
    for (const BL_Workspace &workspace : m_context.workspaces.projects())
        if (workspace.rootPath == path)
            return workspace.id;
    return m_services.bookmarkStore.importedProjectID(path);
}

QCoro::Task<Result<void>> WorkspaceRegistry::registerWorkspace(
    QString rootPath, BL_WorkspaceConfig config, QByteArray bookmarkData)
{
    QPointer<WorkspaceRegistry> self(this);
    const TimePoint now = m_services.clock.now();
    const QUuid id = existingProjectID(rootPath).value_or(QUuid::createUuid());
    const BL_Workspace workspace {id, std::nullopt, config.name, rootPath, now, now};

    const auto stored = co_await databaseAnswer(m_services.database.upsertProject(workspace));
    if (!stored)
        co_return Error::make(QStringLiteral("The task database has stopped."));
    if (!self || !*stored)
        co_return *stored;

    const qint64 poolSize = m_context.workspaces.sharedWorkerPoolSize();
    m_services.bookmarkStore.save(bookmarkData, id, config.name, rootPath, poolSize);
    m_context.workspaces.setAgentCount(id, poolSize);
    m_services.delegation.refreshWorkerStats(id);

    QList<BL_Workspace> projects = m_context.workspaces.projects();
    const auto existing
        = std::find_if(projects.begin(), projects.end(), [&](const BL_Workspace &w) { return w.id == id; });
    if (existing != projects.end()) {
        *existing = workspace;
    } else {
        projects.append(workspace);
        sortByCreation(projects);
    }
    m_context.workspaces.setProjects(projects);
    qCDebug(lcState) << "registered workspace" << config.name << rootPath;

    if (!m_context.workspaces.taskStore(id)) {
        const auto tasks = co_await databaseAnswer(m_services.database.fetchTasks(id));
        if (!self || !tasks)
            co_return Result<void>();
        if (*tasks) {
            m_context.workspaces.insertTaskStore(id, std::make_shared<TaskBoardStore>(**tasks, m_services.clock));
        } else {
            m_context.workspaces.insertTaskStore(
                id, std::make_shared<TaskBoardStore>(QList<BL_Task>(), m_services.clock));
            m_context.errors.setLastErrorMessage(
                QStringLiteral("Imported %1, but existing task cache could not be loaded: %2")
                    .arg(config.name, tasks->errorMessage()));
        }
    }

    startProjectWatcher(workspace, bookmarkData);
    m_services.account.ensureDefaultTeamAssignments();
    if (const auto team = m_services.account.selectedTeamID())
        m_services.teamStore.assign(id, *team);
    if (const auto user = m_services.account.currentUserID())
        m_services.teamStore.setOwner(*user, id);
    m_services.teamStore.deduplicateTeamsByName();
    m_services.account.setTeamsAndUsersFromStore(true);
    m_context.workspaces.setActiveProjectID(id);
    m_services.delegation.scheduleReadyTasksIfCapacity(id);

    if (m_context.cloudSync.cloudSyncConditionHolds())
        co_await m_context.cloudSync.pollRemoteTasksAcrossProjects(QStringLiteral("workspace-register"));
    co_return Result<void>();
}

// ---- Removal and selection ----

void WorkspaceRegistry::removeProject(const QUuid &projectID)
{
    QList<QUuid> taskIDs;
    if (const TaskBoardStore *store = m_context.workspaces.taskStore(projectID))
        taskIDs = store->taskIDs();

    if (const auto watcher = m_watchers.take(projectID))
        stopWatcher(*watcher);

    // Every map loses the workspace first; then each one that held it says so.
    m_context.workspaces.forgetProject(projectID);

    m_services.bookmarkStore.deleteRecord(projectID);
    m_services.teamStore.removeProject(projectID);
    QList<BL_Workspace> projects = m_context.workspaces.projects();
    if (projects.removeIf([&](const BL_Workspace &w) { return w.id == projectID; }) > 0)
        m_context.workspaces.setProjects(projects);
    qCDebug(lcState) << "removed workspace" << projectID;

    m_context.cloudSync.forgetProjectSyncEntries(projectID, taskIDs);

    m_services.teamStore.deduplicateTeamsByName();
    m_services.account.setTeamsAndUsersFromStore(false);

    if (m_context.workspaces.activeProjectID() == projectID) {
        const QList<BL_Workspace> visible = m_services.account.projectsForSelectedTeam();
        if (!visible.isEmpty())
            m_context.workspaces.setActiveProjectID(visible.first().id);
        else if (!projects.isEmpty())
            m_context.workspaces.setActiveProjectID(projects.first().id);
        else
            m_context.workspaces.setActiveProjectID(std::nullopt);
    }
}

void WorkspaceRegistry::selectNeighbourWorkspace(int step)
{
    const QList<BL_Workspace> list = m_services.account.projectsForSelectedTeam();
    if (list.isEmpty())
        return;
    const qsizetype n = list.size();
    qsizetype position = -1;
    if (const auto active = m_context.workspaces.activeProjectID()) {
        for (qsizetype i = 0; i < n; ++i)
            if (list[i].id == *active)
                position = i;
    }
    const qsizetype chosen = position < 0 ? 0 : (position + step + n) % n;
    m_context.workspaces.setActiveProjectID(list[chosen].id);
}

QCoro::Task<> WorkspaceRegistry::reloadProjectTasks(QUuid projectID)
{
    const TaskBoardStore *board = m_context.workspaces.taskStore(projectID);
    if (!board)
        co_return;
    QPointer<WorkspaceRegistry> self(this);
    const CancellationToken cancelled = m_scope.cancellation();
    // The board's writes reach the database from calls posted to the main
    // thread. Those posted before this point are let through first, so the
    // read below sees them; whatever the board changes from here on is newer
    // than the read, and the snapshot leaves it as the board has it.
    const quint64 readAt = board->revision();
    if (!co_await databaseAnswer(afterPostedCalls()) || !self || cancelled.isCancelled())
        co_return;
    // The database reads in the order it is asked; a read is applied only
    // while no later read of the workspace has been.
    const quint64 readNumber = ++m_reads;
    auto tasks = co_await databaseAnswer(m_services.database.fetchTasks(projectID));
    if (!self || cancelled.isCancelled() || !tasks)
        co_return;
    if (!*tasks) {
        m_context.errors.setLastErrorMessage(
            QStringLiteral("Failed to refresh workspace tasks: ") + tasks->errorMessage());
        co_return;
    }
    // The whole board is compared with the read off this thread, which then
    // takes over only what differs; the read is let go of off it too.
    auto read = std::make_shared<const QList<BL_Task>>(std::move(**tasks));
    tasks.reset();
    bool applied = false;
    while (!applied) {
        const TaskBoardStore *current = m_context.workspaces.taskStore(projectID);
        if (!current || m_lastAppliedRead.value(projectID) > readNumber)
            break;
        // The comparison lets go of the board's records before it ends.
        auto comparing = Background::run([base = current->snapshotBase(), read]() mutable {
            return TaskBoardStore::snapshotChanges(std::exchange(base, {}), *read);
        });
        const TaskBoardStore::SnapshotChanges changes = co_await futureResult(std::move(comparing));
        if (!self || cancelled.isCancelled())
            break;
        // A later read may have been applied while this one was compared: it
        // holds all this one does, and this one would take the board back.
        // False when another snapshot came in meanwhile: compared again with
        // the board as it is now.
        TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
        if (!store || m_lastAppliedRead.value(projectID) > readNumber)
            break;
        applied = store->applySnapshotChanges(changes, readAt);
    }
    if (applied)
        m_lastAppliedRead.insert(projectID, readNumber);
    Background::release(std::move(read));
    if (!self || cancelled.isCancelled())
        co_return;
    m_services.delegation.reconcileRunningAssignments(projectID);
    // A watcher may have brought back a task whose run only the agent tool
    // knows of; it is taken up before ready tasks are handed out.
    m_services.delegation.takeUpInterruptedTasks(projectID);
    m_services.delegation.scheduleReadyTasksIfCapacity(projectID);
}

// ---- Watchers ----

void WorkspaceRegistry::startProjectWatcher(const BL_Workspace &workspace, const QByteArray &bookmarkData)
{
    if (m_context.nodeRole.isClientNodeMode())
        return;
    if (const auto running = m_watchers.take(workspace.id))
        stopWatcher(*running);
    QPointer<WorkspaceRegistry> self(this);
    // The callback comes from the watcher's own thread; the reload runs on
    // the main thread, and only while the registry still exists.
    auto onTasksChanged = [self](const QUuid &projectID) {
        QMetaObject::invokeMethod(
            qApp,
            [self, projectID] {
                if (self)
                    self->m_scope.spawnWith([&] { return self->reloadProjectTasks(projectID); });
            },
            Qt::QueuedConnection);
    };
    auto watcher = std::make_shared<ProjectWatcher>(workspace, bookmarkData, m_services.fileSystem, m_services.database,
        m_services.eventBus, onTasksChanged, m_services.dataDirectory, m_services.clock);
    watcher->setHeldTaskCopies(this);
    m_watchers.insert(workspace.id, watcher);
    qCDebug(lcStorage) << "watching the task files of" << workspace.name << workspace.rootPath;
    watcher->start();
}

void WorkspaceRegistry::stopAllWatchers()
{
    const auto watchers = std::exchange(m_watchers, {});
    for (const std::shared_ptr<ProjectWatcher> &watcher : watchers)
        stopWatcher(*watcher);
}

void WorkspaceRegistry::restartWatchersFromBookmarks()
{
    bool read = false;
    QList<ProjectBookmarkStore::ImportedProjectRecord> records;
    for (const BL_Workspace &workspace : m_context.workspaces.projects()) {
        if (hasWatcher(workspace.id))
            continue;
        if (!read) {
            records = tidyBookmarks();
            read = true;
        }
        const auto record = std::find_if(records.cbegin(), records.cend(),
            [&](const ProjectBookmarkStore::ImportedProjectRecord &r) { return r.projectID == workspace.id; });
        if (record != records.cend())
            startProjectWatcher(workspace, record->bookmarkData);
    }
}

std::optional<QFuture<Result<void>>> WorkspaceRegistry::takeInTaskFileChange(
    const BL_Task &stored, const BL_Task &fromFile, const BL_TaskHistoryEvent &entry)
{
    TaskBoardStore *store = m_context.workspaces.taskStore(fromFile.projectID);
    const std::optional<BL_Task> held = store ? store->task(fromFile.blID) : std::nullopt;
    if (!held)
        return std::nullopt;
    const BL_Task changed = ProjectWatcher::heldCopyWithFileChange(*held, stored, fromFile, entry);
    store->applyIncrementalUpdate(changed, held);
    // A write of the older copy still waiting for its turn is this one now;
    // the card's later writes follow it.
    return m_context.persistence.persistTaskAtOnce(changed);
}

bool WorkspaceRegistry::keepsTaskForItsRun(const QUuid &projectID, const QUuid &taskID)
{
    if (!m_services.delegation.agentRunGoesOn(projectID, taskID)) {
        m_keptForRuns.remove(taskID);
        return false;
    }
    if (!m_keptForRuns.contains(taskID))
        qCInfo(lcStorage) << "the file of task" << taskID
                          << "is gone while its agent works: the task stays until its run has ended";
    m_keptForRuns.insert(taskID, projectID);
    return true;
}

void WorkspaceRegistry::lookAgainOnceRunEnded(const QUuid &taskID)
{
    m_runEndLooksPosted.remove(taskID);
    const auto kept = m_keptForRuns.constFind(taskID);
    if (kept == m_keptForRuns.constEnd())
        return;
    const QUuid projectID = kept.value();
    if (m_services.delegation.agentRunGoesOn(projectID, taskID))
        return;
    m_keptForRuns.erase(kept);
    // The watcher asks again and removes the task unless a file brings it back.
    if (const std::shared_ptr<ProjectWatcher> watcher = m_watchers.value(projectID))
        (void)watcher->scheduleSync(true);
}

void WorkspaceRegistry::letGoOfRemovedTask(const QUuid &projectID, const QUuid &taskID)
{
    m_context.persistence.dropWaitingWrites(taskID);
    if (TaskBoardStore *store = m_context.workspaces.taskStore(projectID))
        store->removeTask(taskID);
}

void WorkspaceRegistry::stopWatcher(ProjectWatcher &watcher)
{
    qCDebug(lcStorage) << "no longer watching" << watcher.project().rootPath;
    watcher.stop();
}
