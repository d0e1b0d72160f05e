#pragma once

#include "core/common/TimePoint.h"
#include "core/model/BL_Task.h"
#include "core/model/BL_Workspace.h"

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QUuid>
#include <functional>
#include <memory>

struct BL_Event;
class BLEventBus;
class DatabaseServiceProtocol;
class FileSystemProtocol;
class HeldTaskCopies;

// Mirrors a workspace's task files into the task store: a new file becomes a
// stored task, a changed file updates its task, a vanished file deletes the
// task it produced, and each step is announced on the event bus first
// ("taskCreated", "taskModified", "taskDeleted"), sent on the main thread
// before the matching store write. After a sync cycle that changed anything
// it calls the change callback with the workspace id.
//
// Threads: construction, start() and stop() belong to the main thread. The
// watcher's own work runs on its serial executor "tessaron.project-watcher."
// + the workspace UUID in upper case: folder events (inotify), a trailing
// debounce of 0.35 s (2 s at most while events keep coming), one sync cycle
// at a time, and the store phase, which gives the executor up while it waits
// for the store or the main thread.
//
// Each sync cycle reads only the files whose modification time or size
// changed. It remembers, in a small state file of its own, the content digest
// of every file it last applied (by its path inside the workspace), so a file
// whose content it has already applied is not applied again, not even after
// a restart or a move of the workspace folder: a task the
// application has moved on since (run, completed, talked to) keeps its state
// while its file stays as it was. Where no digest is recorded for a file (the
// state file lost), a file that differs from its stored task only in its
// updated date, or is not newer than the stored task, is taken as applied. A
// file that did change is merged into the
// stored task, and the fields a task file does not carry (worker state,
// history, conversation, delegation state, session key, output and the
// metadata member "git_diff_artifact") keep their stored values.
//
// The state file is also the watcher's record of the files it has taken in.
// At its first cycle, a queued or running task whose file the record holds
// but which the store no longer has (its database deleted or replaced) is
// not taken as new, since it may have been run already: it is stored as a
// run under way, for the state object to take its outcome from the agent
// tool. A file the record has never seen is new.
class ProjectWatcher final
{
public:
    // Called after a cycle that created, updated or removed a stored task, on
    // the watcher's own thread (never the main thread): the receiver moves to
    // its own thread itself.
    using ChangeCallback = std::function<void(const QUuid &projectID)>;

    // What a file looked like at the last sync.
    struct FileSignature
    {
        double modifiedAt = 0; // content-modification time, seconds since 1970
        qint64 size = 0;

        friend bool operator==(const FileSignature &, const FileSignature &) = default;
    };

    static constexpr int kSyncDebounceMilliseconds = 350;
    // The longest a cycle waits for a stream of folder events to pause.
    static constexpr int kSyncLongestWaitMilliseconds = 2000;

    // `fileSystem`, `database`, `eventBus` and `clock` are shared and must
    // outlive the watcher, not more: once it has gone, its executor no longer
    // uses them. `onTasksChanged` must not wait for the main thread (the
    // watcher's destruction waits while it runs). `stateDirectory` is the
    // application data directory; the watcher keeps its state file at
    // "project-watchers/<workspace uuid>.json" inside it.
    ProjectWatcher(BL_Workspace project, QByteArray bookmarkData, const FileSystemProtocol &fileSystem,
        DatabaseServiceProtocol &database, BLEventBus &eventBus, ChangeCallback onTasksChanged, QString stateDirectory,
        const Clock &clock = Clock::system());
    // Runs stop() and lets go of the services: the events not yet sent are
    // dropped, and the work still queued on the executor runs without them
    // (a store phase under way ends at its next step and records the files
    // it applied, without the change callback). Waits only for a step that
    // uses a service at that moment (a file read, a store call), never for
    // the store or a cycle, so it may run on the main thread at any time,
    // also inside an event the watcher sent.
    ~ProjectWatcher();
    ProjectWatcher(const ProjectWatcher &) = delete;
    ProjectWatcher &operator=(const ProjectWatcher &) = delete;

    // Begins watching: resolves the bookmark, observes the task folder (the
    // first of .brimlock/tasks, tasks, .brimlock that is a folder, else the
    // root) and runs the first cycle at once. A bookmark that cannot be
    // resolved or is stale leaves the watcher stopped; a root that cannot be
    // observed leaves it without cycles. Nothing is reported either way.
    // Does nothing while started.
    //
    // The folder is chosen again at every cycle, before it is listed: when a
    // task folder the layout prefers appears, or the observed one is deleted
    // and made again, that cycle observes it and takes in every file it
    // holds. To hear of such a folder appearing, the folders it can appear in
    // (the root, .brimlock) are observed too, for its name only, and in
    // place of a chosen folder that cannot be observed (gone again, or
    // closed to this user).
    void start();
    // Ends watching and forgets what the cycles learnt (not the state file).
    // Never waits: a store phase under way goes on to its end (events,
    // writes, change callback) while the watcher exists, and no further
    // cycle follows.
    void stop();
    // The final stop, when the application state goes: like stop(), but a
    // store phase under way ends at its next event (the events left are not
    // sent, their tasks not written), records the files it applied in the
    // state file, and has ended when this returns. The watcher cannot start
    // again.
    void shutdown();

    // The copies of tasks held besides the store (the boards), which a
    // changed file's task reaches as its event is sent, and which a removed
    // file's task leaves then; a copy that took a change is stored by its
    // holder's writes alone. Set before start(); must outlive the watcher.
    void setHeldTaskCopies(HeldTaskCopies *copies);

    // Asks for a cycle now or after the debounce; the future finishes after
    // the cycle that serves the request, and is cancelled when stop() drops
    // the request before a cycle took it. Callable from any thread.
    QFuture<void> scheduleSync(bool immediate);

    const BL_Workspace &project() const;
    // The state file of this workspace inside `stateDirectory`.
    static QString stateFilePath(const QString &stateDirectory, const QUuid &projectID);

    // Whether a task read from a file differs from the stored one in a field
    // the file is the authority on: status, input, output, metadata, extra
    // metadata or the updated date.
    static bool hasExternalTaskChanged(const BL_Task &existing, const BL_Task &incoming);
    // A held copy of a task with a file's change taken in. `stored` is the
    // task as stored when the file was merged into it, `fromFile` the result
    // of that merge. What the file changed against `stored` is taken: in the
    // input and the metadata key by key (a key the file left as it was keeps
    // the held copy's value, so a newer git artifact stays), the extra
    // metadata whole. The fields a run changes (status, output,
    // conversation, delegation state, session key) are taken only while the
    // held copy has no run under way (not in progress with a worker on it)
    // and still holds what was stored; the worker state and the history stay
    // the held copy's, and `entry` is appended to the history.
    static BL_Task heldCopyWithFileChange(
        const BL_Task &held, const BL_Task &stored, const BL_Task &fromFile, const BL_TaskHistoryEvent &entry);
    // Whether the event is one a watcher sends for a task file it applies
    // (taken in, modified, removed). The change reaches a held copy of the
    // task with the event (see HeldTaskCopies), history entry included, or
    // the watcher stores it and the change callback follows: folding the
    // event into the copy as well would record it twice, or write a copy
    // that could put the old task back.
    static bool isTaskFileEvent(const BL_Event &event);

private:
    struct Core; // what the executor works on; outlives the watcher while queued work runs
    std::shared_ptr<Core> m_core;
    bool m_started = false; // main thread
};
