#include "core/storage/ProjectWatcher.h"

#include "core/common/Actor.h"
#include "core/common/FutureResult.h"
#include "core/common/Json.h"
#include "core/common/Logging.h"
#include "core/common/MainThreadQueue.h"
#include "core/common/UuidText.h"
#include "core/model/BLEventBus.h"
#include "core/model/BL_Event.h"
#include "core/model/TaskRunUnderWay.h"
#include "core/platform/FolderBookmark.h"
#include "core/storage/DatabaseServiceProtocol.h"
#include "core/storage/FolderEventSource.h"
#include "core/storage/HeldTaskCopies.h"
#include "core/storage/LocalFileSystemService.h"
#include "core/storage/RegularFile.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QMutex>
#include <QPromise>
#include <QSet>
#include <QTimer>
#include <algorithm>
#include <mutex>
#include <sys/stat.h>

namespace {

const QString kDiscoveredDetail = QStringLiteral("Task discovered from workspace files.");
const QString kModifiedDetail = QStringLiteral("Task file modified on disk.");
const QString kRemovedDetail = QStringLiteral("Task removed from workspace files.");
const QString kTakenInBeforeDetail = QStringLiteral(
    "Task file taken in before, but the task is no longer stored: its outcome is asked of the agent tool.");
const QString kGitDiffArtifactKey = QStringLiteral("git_diff_artifact");
const QString kAppliedFilesKey = QStringLiteral("applied_files");
const QString kKeptForRunsKey = QStringLiteral("tasks_kept_for_their_runs");
const QString kBrimlockFolderName = QStringLiteral(".brimlock");
const QString kTasksFolderName = QStringLiteral("tasks");
// Looks at the task folders within one cycle while they keep changing.
constexpr int kMaximumTaskFolderLooks = 4;

using Completion = std::shared_ptr<QPromise<void>>;
// File path relative to the workspace root (so a moved workspace keeps its
// record) → hex SHA-256 of the content last applied from that file.
using AppliedDigests = QHash<QString, QByteArray>;

// Which of the fields that otherwise keep their stored values a task file
// names itself. JSON null and unusable values count as not named.
struct CarriedFields
{
    bool conversation = false;
    bool delegationState = false;
    bool workerSessionKey = false;
    bool outputData = false;
    bool gitDiffArtifact = false;
};

CarriedFields carriedFields(const QByteArray &json)
{
    CarriedFields carried;
    const std::optional<QJsonObject> root = Json::parseObject(json);
    if (!root)
        return carried;
    const auto present = [&](const QString &key) {
        const QJsonValue value = root->value(key);
        return !value.isUndefined() && !value.isNull();
    };
    const QJsonValue delegation = root->value(QLatin1String("delegation_state"));
    carried.conversation = present(QStringLiteral("task_conversation"));
    carried.delegationState = delegation.isString() && taskDelegationStateFromRaw(delegation.toString()).has_value();
    carried.workerSessionKey = root->value(QLatin1String("worker_session_key")).isString();
    carried.outputData = present(QStringLiteral("output_data"));
    const QJsonValue metadata = root->value(QLatin1String("metadata"));
    carried.gitDiffArtifact = metadata.isObject() && metadata.toObject().contains(kGitDiffArtifactKey);
    return carried;
}

// A task read from a file in the file phase, on its way to the store phase.
struct IncomingTask
{
    QString stateKey; // the file's key in the applied digests
    BL_Task task;
    QByteArray digest;
    bool alreadyApplied = false; // this very content was applied before
    bool hasRecordedDigest = false; // some content of this file was applied before
    // Read at the watcher's first cycle with a digest recorded: this file
    // was taken in by an earlier watcher (and perhaps run).
    bool takenInBefore = false;
    CarriedFields carried;
};

// With no digest recorded for a file (its state file lost, or a path it
// never knew), an unchanged file cannot be told from an edited one by its
// bytes. A file that differs from the stored task only in its updated date,
// or whose updated date is not later than the stored task's, holds nothing
// newer than what the application already has (and has moved on from: run,
// completed, talked to), so it is not applied again.
bool staleWithoutRecord(const BL_Task &existing, const BL_Task &merged)
{
    BL_Task sameDate = merged;
    sameDate.updatedAt = existing.updatedAt;
    return !ProjectWatcher::hasExternalTaskChanged(existing, sameDate) || merged.updatedAt <= existing.updatedAt;
}

// Which folder a path names now; a folder deleted and made again is another
// (unless it got the same inode number: the folder event source tells).
struct FolderIdentity
{
    dev_t device = 0;
    ino_t inode = 0;

    friend bool operator==(const FolderIdentity &, const FolderIdentity &) = default;
};

std::optional<FolderIdentity> folderIdentity(const QString &path)
{
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return std::nullopt;
    return FolderIdentity {info.st_dev, info.st_ino};
}

// A folder observed for the task files, and which folder it was then.
struct ObservedFolder
{
    FolderEventSource::Folder folder;
    std::optional<FolderIdentity> identity;

    friend bool operator==(const ObservedFolder &, const ObservedFolder &) = default;
};

// What to observe while `watchFolder` is the folder chosen for the task files
// of `root`: that folder whole and, where a folder the layout prefers to it
// can still appear, the folder it would appear in, for that one name (the
// root for ".brimlock" and "tasks", ".brimlock" for "tasks"). A folder that
// appears is created or moved in, so the user's own files there start no
// cycle. The root chosen itself shows every entry; ".brimlock/tasks" is the
// one preferred above all, and its own deletion shows in it.
QList<ObservedFolder> foldersToObserve(const QString &root, const QString &watchFolder)
{
    const QString rootFolder = QDir::cleanPath(root);
    const QString brimlockFolder = QDir::cleanPath(rootFolder + u'/' + kBrimlockFolderName);
    const QString preferredFolder = QDir::cleanPath(brimlockFolder + u'/' + kTasksFolderName);
    QList<ObservedFolder> folders {{{watchFolder, {}}, folderIdentity(watchFolder)}};
    if (watchFolder == rootFolder || watchFolder == preferredFolder)
        return folders;
    folders.append({{rootFolder, {kBrimlockFolderName, kTasksFolderName}}, folderIdentity(rootFolder)});
    if (watchFolder != brimlockFolder) {
        if (const std::optional<FolderIdentity> identity = folderIdentity(brimlockFolder))
            folders.append({{brimlockFolder, {kTasksFolderName}}, identity});
    }
    return folders;
}

// Where a task folder the layout prefers can appear, for its name only: the
// root (".brimlock", "tasks") and .brimlock ("tasks") while it is a folder.
// Observed in place of a chosen folder that cannot be observed, so that the
// preferred one is seen when it is made (again).
QList<ObservedFolder> foldersWhereTaskFoldersAppear(const QString &root)
{
    const QString rootFolder = QDir::cleanPath(root);
    const QString brimlockFolder = QDir::cleanPath(rootFolder + u'/' + kBrimlockFolderName);
    QList<ObservedFolder> folders {{{rootFolder, {kBrimlockFolderName, kTasksFolderName}}, folderIdentity(rootFolder)}};
    if (const std::optional<FolderIdentity> identity = folderIdentity(brimlockFolder))
        folders.append({{brimlockFolder, {kTasksFolderName}}, identity});
    return folders;
}

std::optional<ProjectWatcher::FileSignature> signatureOf(const QString &path)
{
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    return ProjectWatcher::FileSignature {
        double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9, qint64(info.st_size)};
}

QByteArray digestOf(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// What the watcher keeps in its state file: the digests of the files it
// applied, and the tasks whose files went while their agents worked, which
// it removes once their runs have ended (unless a file brings them back
// first), after a restart too.
struct WatcherRecord
{
    AppliedDigests applied;
    QSet<QUuid> keptForRuns;
};

WatcherRecord readWatcherRecord(const QString &path)
{
    WatcherRecord record;
    const Result<QByteArray> bytes = RegularFile::read(path, LocalFileSystemService::kMaximumWorkspaceFileSize);
    if (!bytes)
        return record; // none yet, or unreadable: every file is applied once more
    const std::optional<QJsonObject> root = Json::parseObject(*bytes);
    if (!root)
        return record;
    const QJsonObject files = root->value(kAppliedFilesKey).toObject();
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        if (it->isString())
            record.applied.insert(it.key(), it->toString().toLatin1());
    }
    const QJsonArray kept = root->value(kKeptForRunsKey).toArray();
    for (const QJsonValue &value : kept) {
        if (const std::optional<QUuid> id = UuidText::parse(value.toString()))
            record.keptForRuns.insert(*id);
    }
    return record;
}

void writeWatcherRecord(const QString &path, const WatcherRecord &record)
{
    QJsonObject files;
    for (auto it = record.applied.constBegin(); it != record.applied.constEnd(); ++it)
        files.insert(it.key(), QString::fromLatin1(it.value()));
    QJsonObject root;
    root.insert(kAppliedFilesKey, files);
    if (!record.keptForRuns.isEmpty()) {
        QStringList kept;
        for (const QUuid &id : record.keptForRuns)
            kept.append(UuidText::lower(id));
        kept.sort();
        root.insert(kKeptForRunsKey, QJsonArray::fromStringList(kept));
    }
    // A failed write only means that the files are applied once more later
    // (and that a task kept for its run stays after a restart).
    if (RegularFile::createFolders(QFileInfo(path).absolutePath()))
        (void)RegularFile::writeAtomically(path, Json::write(root));
}

// The history with `entry` appended, keeping the newest 100; a history that
// does not decode starts over.
QByteArray withHistoryEntry(const BL_Task &task, const BL_TaskHistoryEvent &entry)
{
    QList<BL_TaskHistoryEvent> history = task.decodedHistory().value_or(QList<BL_TaskHistoryEvent>());
    history.append(entry);
    if (history.size() > BL_Task::kHistoryLimit)
        history.remove(0, history.size() - BL_Task::kHistoryLimit);
    return encodeHistory(history);
}

// Three-way merge of a JSON object text: the keys `theirs` changed against
// `base` (added, altered or removed) from `theirs`, every other key as `ours`
// has it. Texts that are not objects: `theirs` when it changed, else `ours`.
QByteArray mergedObjectText(const QByteArray &ours, const QByteArray &base, const QByteArray &theirs)
{
    if (theirs == base)
        return ours;
    const std::optional<QJsonObject> oursObject = Json::parseObject(ours);
    const std::optional<QJsonObject> baseObject = Json::parseObject(base);
    const std::optional<QJsonObject> theirsObject = Json::parseObject(theirs);
    if (!oursObject || !baseObject || !theirsObject)
        return theirs;
    QJsonObject merged = *oursObject;
    QSet<QString> keys;
    for (const QString &key : baseObject->keys())
        keys.insert(key);
    for (const QString &key : theirsObject->keys())
        keys.insert(key);
    for (const QString &key : std::as_const(keys)) {
        const QJsonValue changed = theirsObject->value(key);
        if (changed == baseObject->value(key))
            continue;
        if (changed.isUndefined())
            merged.remove(key);
        else
            merged.insert(key, changed);
    }
    const Result<QByteArray> encoded = BL_Task::encodeJSONFragment(merged);
    return encoded ? *encoded : theirs;
}

// The file's metadata with the stored "git_diff_artifact" member put back
// when the file has none.
QByteArray withStoredArtifact(const QByteArray &fileMetadata, const QByteArray &storedMetadata)
{
    const std::optional<QJsonObject> stored = Json::parseObject(storedMetadata);
    if (!stored || !stored->contains(kGitDiffArtifactKey))
        return fileMetadata;
    std::optional<QJsonObject> metadata = Json::parseObject(fileMetadata);
    if (!metadata)
        return fileMetadata;
    metadata->insert(kGitDiffArtifactKey, stored->value(kGitDiffArtifactKey));
    const Result<QByteArray> encoded = BL_Task::encodeJSONFragment(*metadata);
    return encoded ? *encoded : fileMetadata;
}

// A task file taken in before whose task the store no longer holds (its
// database deleted or replaced since): a queued or running task may have
// been dispatched, so it is not taken as new. It is stored as a run under
// way, whose outcome the state object then asks of the agent tool, and is
// never dispatched again. A task the file shows done or in the backlog keeps
// the file's status.
std::optional<BL_Task> awaitingAgentTool(const BL_Task &fromFile)
{
    if (fromFile.status != BL_TaskStatus::queued && fromFile.status != BL_TaskStatus::inProgress)
        return std::nullopt;
    BL_Task task = fromFile;
    task.status = BL_TaskStatus::inProgress;
    task.workerState = BL_TaskWorkerState::taskActivelyUnderwayByWorker;
    task.delegationState = BL_TaskDelegationState::activelyWorking;
    return task;
}

// A changed file merged into its stored task. The file is the authority on
// what it names; the worker state and the history are the application's, and
// so are the conversation, the delegation state, the session key, the output
// and the git artifact unless the file names them itself.
BL_Task mergedTask(const BL_Task &existing, const IncomingTask &incoming)
{
    BL_Task merged = incoming.task;
    merged.workerState = existing.workerState;
    merged.taskHistoryData = existing.taskHistoryData;
    if (!incoming.carried.conversation)
        merged.taskConversationData = existing.taskConversationData;
    if (!incoming.carried.delegationState)
        merged.delegationState = existing.delegationState;
    if (!incoming.carried.workerSessionKey)
        merged.workerSessionKey = existing.workerSessionKey;
    if (!incoming.carried.outputData)
        merged.outputData = existing.outputData;
    if (!incoming.carried.gitDiffArtifact)
        merged.metadata = withStoredArtifact(merged.metadata, existing.metadata);
    return merged;
}

// Publishes the event on the main thread, then runs `afterSending` there; the
// future finishes once every synchronous subscriber has had it, and ends
// cancelled when the watcher shuts down first.
// Main thread: the event is made here, so its timestamp is the moment of sending.
void sendTaskEvent(
    BLEventBus &bus, BL_EventType type, const QUuid &projectID, const QUuid &taskID, const QString &detail)
{
    BL_TaskEventPayload payload;
    payload.detail = detail;
    bus.send(BL_Event::make(type, projectID, taskID, payload));
}

QFuture<void> sendOnMainThread(const MainThreadQueue &mainThread, BLEventBus &bus, BL_EventType type,
    const QUuid &projectID, const QUuid &taskID, const QString &detail, std::function<void()> afterSending = {})
{
    return mainThread.run([&bus, type, projectID, taskID, detail, afterSending = std::move(afterSending)] {
        sendTaskEvent(bus, type, projectID, taskID, detail);
        if (afterSending)
            afterSending();
    });
}

} // namespace

struct ProjectWatcher::Core : std::enable_shared_from_this<Core>
{
    Core(BL_Workspace project, QByteArray bookmarkData, const FileSystemProtocol &fileSystem,
        DatabaseServiceProtocol &database, BLEventBus &eventBus, ChangeCallback onTasksChanged, QString stateFile,
        const Clock &clock)
        : project(std::move(project)),
          bookmarkData(std::move(bookmarkData)),
          fileSystem(fileSystem),
          database(database),
          eventBus(eventBus),
          onTasksChanged(std::move(onTasksChanged)),
          stateFile(std::move(stateFile)),
          clock(clock),
          actor(QStringLiteral("tessaron.project-watcher.") + UuidText::upper(this->project.id))
    {
    }

    ~Core()
    {
        // Runs off the executor's thread once nothing refers to the core any
        // more; the objects living on that thread go there.
        actor.call([this] { endWatching(); }).waitForFinished();
    }

    // Held on the executor while it uses the owner's services (the file
    // system, the store, the clock, the change callback); not held once the
    // watcher has gone (see release()).
    std::unique_lock<QMutex> useServices();
    // The watcher goes, and the owner may take its services down right after:
    // events not yet sent are dropped, the step using the services now ends
    // first, and nothing uses them afterwards. Main thread.
    void release();

    void beginWatching(const QString &root);
    bool observeTaskFolder();
    void endWatching();
    void scheduleSync(bool immediate, Completion completion);
    void startSyncCycle();
    void syncFromDisk(quint64 cycleGeneration, QList<Completion> completions);
    void completeCycle(quint64 cycleGeneration, QList<Completion> completions);
    // `back`: tasks kept for their runs whose ids a file carries again.
    static QCoro::Task<> storePhase(std::shared_ptr<Core> self, quint64 cycleGeneration, QList<IncomingTask> changed,
        QList<QUuid> removed, QSet<QUuid> back, QStringList forgottenPaths, QList<Completion> completions);
    // Records in the state file the files applied and forgotten, the tasks
    // kept for their runs now and those no longer kept (removed, or back).
    void recordAppliedFiles(quint64 cycleGeneration, const AppliedDigests &applied, const QStringList &forgotten,
        const QSet<QUuid> &kept, const QSet<QUuid> &settled);

    const BL_Workspace project;
    const QByteArray bookmarkData;
    const FileSystemProtocol &fileSystem;
    DatabaseServiceProtocol &database;
    BLEventBus &eventBus;
    const ChangeCallback onTasksChanged;
    HeldTaskCopies *heldCopies = nullptr; // set before the start; used on the main thread
    const QString stateFile;
    const Clock &clock;
    MainThreadQueue mainThread; // the events of the store phase
    QMutex servicesMutex;
    bool servicesReleased = false; // under servicesMutex

    // Touched only on the executor's thread.
    std::optional<QString> scopedURL; // the workspace root while started
    std::unique_ptr<FolderEventSource> source;
    QList<ObservedFolder> observedFolders; // what `source` observes
    std::unique_ptr<QTimer> pendingDebouncedSync;
    QElapsedTimer debounceWaitingSince; // the first event the armed timer serves
    // Counts stop()s, so that a store phase that outlives its watching does
    // not touch the state of a later one.
    quint64 generation = 0;
    bool isSyncInFlight = false;
    bool hasQueuedSync = false;
    QList<Completion> pendingSyncCompletions;
    QHash<QString, QUuid> knownTasksByFilePath;
    QHash<QString, FileSignature> knownFileSignaturesByPath;
    QSet<QString> unreadablePaths; // warned about, until they read again
    bool hasSynced = false; // a file phase of this watching has run
    std::optional<AppliedDigests> appliedDigests; // read from the state file at the first cycle
    // Tasks whose files are gone while their agents work (read with the
    // digests): asked about again at every cycle until their runs have ended.
    QSet<QUuid> keptForRuns;

    Actor actor; // last: its thread has ended before the fields above go
};

std::unique_lock<QMutex> ProjectWatcher::Core::useServices()
{
    std::unique_lock lock(servicesMutex);
    if (servicesReleased)
        lock.unlock();
    return lock;
}

void ProjectWatcher::Core::release()
{
    // From the main thread the queued events are dropped before this returns.
    mainThread.close();
    const std::lock_guard lock(servicesMutex);
    servicesReleased = true;
}

void ProjectWatcher::Core::beginWatching(const QString &root)
{
    scopedURL = root;
    auto opened = FolderEventSource::open([this] { scheduleSync(false, nullptr); });
    if (!opened)
        return; // no events, no cycles
    source = std::move(opened).value();
    if (!observeTaskFolder()) {
        source.reset(); // no events, no cycles
        return;
    }
    scheduleSync(true, nullptr);
}

// Observes the folder the layout chooses for the task files now, with the
// folders where one it prefers can appear, unless that is what is observed
// already: a task folder made or deleted since, or the observed one deleted
// and made again, is followed. Runs before the folder is listed, so that a
// file written there in between is not missed. False when nothing can be
// observed (what was observed stays so) or the watcher has gone.
bool ProjectWatcher::Core::observeTaskFolder()
{
    const auto observe = [this](const QList<ObservedFolder> &wanted) {
        QList<FolderEventSource::Folder> folders;
        for (const ObservedFolder &observed : wanted)
            folders.append(observed.folder);
        return source->observe(folders);
    };
    for (int look = 0; look < kMaximumTaskFolderLooks; ++look) {
        QString watchFolder;
        {
            const auto services = useServices();
            if (!services)
                return false; // the watcher has gone
            watchFolder = fileSystem.watchDirectoryURL(*scopedURL);
        }
        QList<ObservedFolder> wanted = foldersToObserve(*scopedURL, watchFolder);
        if (wanted == observedFolders && !source->hasLostAFolder())
            return true;
        if (const Result<void> observed = observe(wanted); !observed) {
            // Gone since it was chosen, or closed to this user: where a task
            // folder can appear is observed instead, and the next cycle
            // chooses again.
            qCDebug(lcStorage) << "task files of" << project.id << "not observed:" << observed.errorMessage();
            QList<ObservedFolder> fallback = foldersWhereTaskFoldersAppear(*scopedURL);
            if (!observe(fallback))
                return false;
            observedFolders = std::move(fallback);
            return true;
        }
        if (!observedFolders.isEmpty())
            qCDebug(lcStorage) << "task files of" << project.id << "now observed in" << watchFolder;
        observedFolders = std::move(wanted);
        // Looked at again: a folder made or deleted before it was observed
        // reported nothing.
    }
    // Still changing: looked at again right after this cycle.
    hasQueuedSync = true;
    return true;
}

void ProjectWatcher::Core::endWatching()
{
    ++generation;
    pendingDebouncedSync.reset();
    source.reset();
    observedFolders.clear();
    scopedURL.reset();
    isSyncInFlight = false;
    hasQueuedSync = false;
    pendingSyncCompletions.clear(); // their futures end cancelled
    knownTasksByFilePath.clear();
    knownFileSignaturesByPath.clear();
    appliedDigests.reset();
    keptForRuns.clear();
    hasSynced = false;
}

void ProjectWatcher::Core::scheduleSync(bool immediate, Completion completion)
{
    if (completion)
        pendingSyncCompletions.append(std::move(completion));
    if (immediate) {
        if (pendingDebouncedSync)
            pendingDebouncedSync->stop();
        if (isSyncInFlight)
            hasQueuedSync = true;
        else
            startSyncCycle();
        return;
    }
    if (isSyncInFlight) {
        hasQueuedSync = true;
        return;
    }
    // Each event re-arms the timer, so a stream of events postpones the
    // cycle until it pauses for the debounce interval, but never for longer
    // than the longest wait after the stream's first event: a file that a
    // tool rewrites all the time holds no other file back for good.
    if (!pendingDebouncedSync) {
        pendingDebouncedSync = std::make_unique<QTimer>();
        pendingDebouncedSync->setSingleShot(true);
        QObject::connect(
            pendingDebouncedSync.get(), &QTimer::timeout, pendingDebouncedSync.get(), [this] { startSyncCycle(); });
    }
    if (!pendingDebouncedSync->isActive())
        debounceWaitingSince.start();
    const qint64 left = kSyncLongestWaitMilliseconds - debounceWaitingSince.elapsed();
    pendingDebouncedSync->start(int(std::clamp<qint64>(left, 0, kSyncDebounceMilliseconds)));
}

void ProjectWatcher::Core::startSyncCycle()
{
    if (isSyncInFlight) {
        hasQueuedSync = true;
        return;
    }
    isSyncInFlight = true;
    syncFromDisk(generation, std::exchange(pendingSyncCompletions, {}));
}

void ProjectWatcher::Core::completeCycle(quint64 cycleGeneration, QList<Completion> completions)
{
    const bool current = cycleGeneration == generation;
    if (current)
        isSyncInFlight = false;
    for (const Completion &completion : std::as_const(completions))
        completion->finish();
    if (current && hasQueuedSync) {
        hasQueuedSync = false;
        startSyncCycle(); // at once, no debounce
    }
}

void ProjectWatcher::Core::syncFromDisk(quint64 cycleGeneration, QList<Completion> completions)
{
    if (scopedURL && source)
        (void)observeTaskFolder(); // a folder that cannot be observed is still listed
    std::unique_lock services = useServices();
    if (!scopedURL || !services) {
        services = {};
        completeCycle(cycleGeneration, std::move(completions));
        return;
    }
    const Result<QStringList> files = fileSystem.taskFiles(*scopedURL);
    services = {};
    if (!files) {
        // Nothing is known any better: keep it all, delete nothing.
        completeCycle(cycleGeneration, std::move(completions));
        return;
    }
    if (!appliedDigests) {
        WatcherRecord record = readWatcherRecord(stateFile);
        appliedDigests = std::move(record.applied);
        keptForRuns = std::move(record.keptForRuns);
    }
    const bool firstCycle = !std::exchange(hasSynced, true);
    const QDir rootFolder(*scopedURL);

    const QHash<QString, QUuid> previous = knownTasksByFilePath;
    QHash<QString, QUuid> next;
    QHash<QString, FileSignature> nextSignatures;
    QList<IncomingTask> changed;

    for (const QString &path : *files) {
        const std::optional<FileSignature> signature = signatureOf(path);
        if (signature)
            nextSignatures.insert(path, *signature);
        if (signature && previous.contains(path) && knownFileSignaturesByPath.contains(path)
            && knownFileSignaturesByPath.value(path) == *signature) {
            next.insert(path, previous.value(path));
            continue;
        }
        services = useServices();
        if (!services) {
            // The watcher has gone: the cycle ends here, and so does the watching.
            completeCycle(cycleGeneration, std::move(completions));
            return;
        }
        // Not a regular file, or over the size limit: a read failure, never a wait.
        const Result<QByteArray> bytes = fileSystem.readWorkspaceFile(path);
        Result<BL_Task> task
            = bytes ? BL_Task::fromBrimlockTaskJSON(*bytes, project.id, clock) : Result<BL_Task>(bytes.error());
        services = {};
        if (!task) {
            // Its task stays known, and the file is read again at every
            // cycle until it reads (said once until then).
            if (!unreadablePaths.contains(path)) {
                unreadablePaths.insert(path);
                qCWarning(lcStorage) << "task file skipped:" << path << task.errorMessage();
            }
            if (previous.contains(path))
                next.insert(path, previous.value(path));
            nextSignatures.remove(path);
            continue;
        }
        unreadablePaths.remove(path);
        IncomingTask incoming;
        incoming.stateKey = rootFolder.relativeFilePath(path);
        incoming.task = std::move(task).value();
        incoming.task.projectID = project.id; // whatever the file says
        incoming.digest = digestOf(*bytes);
        incoming.alreadyApplied = appliedDigests->value(incoming.stateKey) == incoming.digest;
        incoming.hasRecordedDigest = appliedDigests->contains(incoming.stateKey);
        incoming.takenInBefore = firstCycle && incoming.hasRecordedDigest;
        incoming.carried = carriedFields(*bytes);
        next.insert(path, incoming.task.blID);
        changed.append(std::move(incoming));
    }

    QSet<QUuid> removedIDs;
    for (const QUuid &id : std::as_const(previous))
        removedIDs.insert(id);
    QSet<QUuid> listedIDs;
    for (const QUuid &id : std::as_const(next)) {
        removedIDs.remove(id);
        listedIDs.insert(id);
    }
    // A task kept while its agent works: a file with its id is back (the
    // same task, whose change the file brings), or it is asked about again.
    QSet<QUuid> back;
    for (const QUuid &id : std::as_const(keptForRuns)) {
        if (listedIDs.contains(id))
            back.insert(id);
        else
            removedIDs.insert(id);
    }

    // Files that are gone no longer need their digests.
    QSet<QString> listed;
    for (const QString &path : *files)
        listed.insert(rootFolder.relativeFilePath(path));
    QStringList forgotten;
    for (auto it = appliedDigests->constBegin(); it != appliedDigests->constEnd(); ++it) {
        if (!listed.contains(it.key()))
            forgotten.append(it.key());
    }

    knownTasksByFilePath = std::move(next);
    knownFileSignaturesByPath = std::move(nextSignatures);

    // Runs on this executor but gives it up while it waits, so folder events
    // keep arriving meanwhile; the cycle stays in flight until it completes.
    actor.spawn([&] {
        return storePhase(shared_from_this(), cycleGeneration, std::move(changed),
            QList<QUuid>(removedIDs.cbegin(), removedIDs.cend()), std::move(back), std::move(forgotten),
            std::move(completions));
    });
}

QCoro::Task<> ProjectWatcher::Core::storePhase(std::shared_ptr<Core> self, quint64 cycleGeneration,
    QList<IncomingTask> changed, QList<QUuid> removed, QSet<QUuid> back, QStringList forgottenPaths,
    QList<Completion> completions)
{
    Core &core = *self;
    int count = 0;
    AppliedDigests applied;
    QSet<QUuid> kept;
    QSet<QUuid> settled = std::move(back);
    bool shutDown = false;
    // Each use of a service, with nothing awaited meanwhile; once the watcher
    // has gone the phase ends as at a shutdown.
    const auto withServices = [&core](auto use) {
        const auto services = core.useServices();
        if (!services)
            throw CancelledError();
        return use();
    };

    try {
        for (const IncomingTask &incoming : changed) {
            const QUuid &id = incoming.task.blID;
            auto lookup = futureResult(withServices([&] { return core.database.fetchTask(id); }));
            const Result<std::optional<BL_Task>> fetched = co_await std::move(lookup);
            // A failed lookup: not stored.
            const std::optional<BL_Task> existing = fetched ? *fetched : std::nullopt;

            BL_Task written;
            BL_EventType type = BL_EventType::taskCreated;
            QString detail;
            if (!existing) {
                // New, or stored no longer (an empty in-memory store, a task
                // deleted on the board): the file brings it (back); one taken
                // in before this start waits for the agent tool's answer.
                const std::optional<BL_Task> awaiting
                    = incoming.takenInBefore ? awaitingAgentTool(incoming.task) : std::nullopt;
                written = awaiting.value_or(incoming.task);
                detail = awaiting ? kTakenInBeforeDetail : kDiscoveredDetail;
                if (awaiting)
                    qCInfo(lcStorage) << "task file" << incoming.stateKey
                                      << "was taken in before, but its task is no longer stored; asking the agent tool";
            } else if (incoming.alreadyApplied) {
                continue; // this content was applied before; the application has the task now
            } else {
                written = mergedTask(*existing, incoming);
                if (!ProjectWatcher::hasExternalTaskChanged(*existing, written)
                    || (!incoming.hasRecordedDigest && staleWithoutRecord(*existing, written))) {
                    applied.insert(incoming.stateKey, incoming.digest);
                    continue;
                }
                type = BL_EventType::taskModified;
                detail = kModifiedDetail;
            }
            const TimePoint now = withServices([&] { return core.clock.now(); });
            const BL_TaskHistoryEvent entry {QUuid::createUuid(), type, now, std::nullopt, detail};
            written.taskHistoryData = withHistoryEntry(written, entry);
            written.taskLastActivityDate = now;
            ++count;

            // A changed task that a board holds takes the file's change there
            // as its event is sent, and the board stores that copy among its
            // own writes of the task, in their order: its later writes (a
            // running task's output, state and history, its end) carry the
            // change instead of putting it back, and no write of this
            // thread's can land after them. The file counts as applied once
            // that write is stored.
            auto held = std::make_shared<std::optional<QFuture<Result<void>>>>();
            std::function<void()> reachHeldCopy;
            if (existing && core.heldCopies) {
                reachHeldCopy = [copies = core.heldCopies, stored = *existing, fromFile = written, entry, held] {
                    *held = copies->takeInTaskFileChange(stored, fromFile, entry);
                };
            }
            auto sent = futureResult(sendOnMainThread(
                core.mainThread, core.eventBus, type, core.project.id, id, detail, std::move(reachHeldCopy)));
            co_await std::move(sent);
            auto write = futureResult(*held ? **held : withServices([&] { return core.database.upsertTask(written); }));
            const Result<void> stored = co_await std::move(write);
            // A failed write is kept by the store and tried again until it is
            // stored; the file is not recorded as applied, so a run that ends
            // before then applies it again at its next start.
            if (stored)
                applied.insert(incoming.stateKey, incoming.digest);
            else
                qCWarning(lcStorage) << "task file" << incoming.stateKey << "not stored yet:" << stored.errorMessage();
        }

        for (const QUuid &id : removed) {
            // The board lets go of the task before its row goes: no write
            // of the board's (a run's end, a checkpoint landing) can put it
            // back afterwards. A task whose agent works stays until its run
            // has ended: its worker goes on, and so do its card, its row and
            // its place in the pool.
            auto keptForItsRun = std::make_shared<bool>(false);
            auto sent = futureResult(core.mainThread.run(
                [&bus = core.eventBus, copies = core.heldCopies, projectID = core.project.id, id, keptForItsRun] {
                    if (copies && copies->keepsTaskForItsRun(projectID, id)) {
                        *keptForItsRun = true;
                        return;
                    }
                    sendTaskEvent(bus, BL_EventType::taskDeleted, projectID, id, kRemovedDetail);
                    if (copies)
                        copies->letGoOfRemovedTask(projectID, id);
                }));
            co_await std::move(sent);
            if (*keptForItsRun) {
                kept.insert(id);
                settled.remove(id);
                continue;
            }
            ++count;
            settled.insert(id);
            auto deletion = futureResult(withServices([&] { return core.database.deleteTask(id); }));
            const Result<void> deleted = co_await std::move(deletion);
            if (!deleted)
                qCWarning(lcStorage) << "task of a removed file not deleted:" << deleted.errorMessage();
        }
    } catch (const CancelledError &) {
        // The watcher shuts down (its events are no longer delivered) or the
        // store has gone: what was applied so far is still recorded.
        shutDown = true;
        qCDebug(lcStorage) << "store phase of" << core.project.id << "ended by shutdown";
    }

    // The state file is the watcher's own: what was applied is recorded even
    // when the watcher has gone meanwhile.
    core.recordAppliedFiles(cycleGeneration, applied, forgottenPaths, kept, settled);
    if (!shutDown && count > 0 && core.onTasksChanged) {
        if (const auto services = core.useServices())
            core.onTasksChanged(core.project.id);
    }
    core.completeCycle(cycleGeneration, std::move(completions));
}

void ProjectWatcher::Core::recordAppliedFiles(quint64 cycleGeneration, const AppliedDigests &applied,
    const QStringList &forgotten, const QSet<QUuid> &kept, const QSet<QUuid> &settled)
{
    const bool current = cycleGeneration == generation;
    const bool keptKnown = current
        && std::all_of(kept.cbegin(), kept.cend(), [this](const QUuid &id) { return keptForRuns.contains(id); });
    if (applied.isEmpty() && forgotten.isEmpty() && settled.isEmpty() && (kept.isEmpty() || keptKnown))
        return;
    // Read afresh: a watcher started again for this workspace may have
    // written in the meantime.
    WatcherRecord record = readWatcherRecord(stateFile);
    for (const QString &path : forgotten)
        record.applied.remove(path);
    for (auto it = applied.constBegin(); it != applied.constEnd(); ++it)
        record.applied.insert(it.key(), it.value());
    for (const QUuid &id : settled)
        record.keptForRuns.remove(id);
    record.keptForRuns.unite(kept);
    writeWatcherRecord(stateFile, record);
    if (current) {
        appliedDigests = std::move(record.applied);
        keptForRuns = std::move(record.keptForRuns);
    }
}

ProjectWatcher::ProjectWatcher(BL_Workspace project, QByteArray bookmarkData, const FileSystemProtocol &fileSystem,
    DatabaseServiceProtocol &database, BLEventBus &eventBus, ChangeCallback onTasksChanged, QString stateDirectory,
    const Clock &clock)
{
    // The last reference to the core may go on the core's own thread, at the
    // end of a store phase. An executor cannot join its own thread, so the
    // core is then deleted on the main thread instead.
    const auto deleter = [](Core *core) {
        if (!core->actor.isCurrent()) {
            delete core;
            return;
        }
        if (QCoreApplication *application = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                application, [core] { delete core; }, Qt::QueuedConnection);
        // Without an application the process is ending; the core goes with it.
    };
    const QString stateFile = stateFilePath(stateDirectory, project.id);
    m_core = std::shared_ptr<Core>(new Core(std::move(project), std::move(bookmarkData), fileSystem, database, eventBus,
                                       std::move(onTasksChanged), stateFile, clock),
        deleter);
}

ProjectWatcher::~ProjectWatcher()
{
    stop();
    // The owner may take the services down once this returns, while the work
    // queued so far still runs on the executor: it runs without them.
    m_core->release();
}

void ProjectWatcher::start()
{
    if (m_started)
        return;
    m_started = true;
    const Result<FolderBookmark::Resolved> resolved = FolderBookmark::resolve(m_core->bookmarkData);
    if (!resolved || resolved->isStale) {
        stop();
        return;
    }
    m_core->actor.call([core = m_core, root = resolved->path] { core->beginWatching(root); });
}

void ProjectWatcher::stop()
{
    m_started = false;
    // On the executor, after whatever it is doing now: the reset never
    // races with a cycle.
    m_core->actor.call([core = m_core] { core->endWatching(); });
}

void ProjectWatcher::shutdown()
{
    m_started = false;
    // Events the store phase still waits for are dropped, so it ends (and
    // records what it applied) while this thread waits for it.
    m_core->mainThread.close();
    m_core->actor.call([core = m_core] { core->endWatching(); }).waitForFinished();
    m_core->actor.shutdown();
}

QFuture<void> ProjectWatcher::scheduleSync(bool immediate)
{
    auto completion = std::make_shared<QPromise<void>>();
    QFuture<void> served = completion->future();
    completion->start();
    m_core->actor.call(
        [core = m_core, immediate, completion]() mutable { core->scheduleSync(immediate, std::move(completion)); });
    return served;
}

void ProjectWatcher::setHeldTaskCopies(HeldTaskCopies *copies)
{
    m_core->heldCopies = copies;
}

const BL_Workspace &ProjectWatcher::project() const
{
    return m_core->project;
}

bool ProjectWatcher::isTaskFileEvent(const BL_Event &event)
{
    if (event.type != BL_EventType::taskCreated && event.type != BL_EventType::taskModified
        && event.type != BL_EventType::taskDeleted)
        return false;
    const auto payload = event.decodePayload<BL_TaskEventPayload>();
    if (!payload || !payload->detail)
        return false;
    const QString &detail = *payload->detail;
    return detail == kDiscoveredDetail || detail == kModifiedDetail || detail == kRemovedDetail
        || detail == kTakenInBeforeDetail;
}

QString ProjectWatcher::stateFilePath(const QString &stateDirectory, const QUuid &projectID)
{
    return QDir(stateDirectory).filePath(QStringLiteral("project-watchers/%1.json").arg(UuidText::lower(projectID)));
}

bool ProjectWatcher::hasExternalTaskChanged(const BL_Task &existing, const BL_Task &incoming)
{
    return existing.status != incoming.status || existing.inputData != incoming.inputData
        || existing.outputData != incoming.outputData || existing.metadata != incoming.metadata
        || existing.extraMetadata != incoming.extraMetadata || existing.updatedAt != incoming.updatedAt;
}

BL_Task ProjectWatcher::heldCopyWithFileChange(
    const BL_Task &held, const BL_Task &stored, const BL_Task &fromFile, const BL_TaskHistoryEvent &entry)
{
    BL_Task merged = held;
    merged.inputData = mergedObjectText(held.inputData, stored.inputData, fromFile.inputData);
    merged.metadata = mergedObjectText(held.metadata, stored.metadata, fromFile.metadata);
    if (fromFile.extraMetadata != stored.extraMetadata)
        merged.extraMetadata = fromFile.extraMetadata;
    // A run's own fields: its outcome decides them while it goes on, and a
    // change the board made since the store was read is newer than the file.
    // A task shown in progress whose run has ended (or never started) has
    // no run under way: the file's status counts then.
    if (!hasRunUnderWay(held)) {
        const auto take = [&](auto field) {
            if (fromFile.*field != stored.*field && held.*field == stored.*field)
                merged.*field = fromFile.*field;
        };
        take(&BL_Task::status);
        take(&BL_Task::outputData);
        take(&BL_Task::taskConversationData);
        take(&BL_Task::delegationState);
        take(&BL_Task::workerSessionKey);
    }
    merged.appendHistoryEvent(entry);
    merged.taskLastActivityDate = entry.timestamp;
    return merged;
}
