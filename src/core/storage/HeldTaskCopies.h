#pragma once

#include "core/common/Result.h"
#include "core/model/BL_Task.h"

#include <QFuture>
#include <QUuid>
#include <optional>

// The copies of tasks the application holds besides the task store (the
// boards), and the writes that store them. A task file's change that a
// watcher applies must reach such a copy at the same moment, and only the
// holder's writes, in their order, may store that task from then on: a
// later write of the copy (a running task's output, its worker state, its
// history) would otherwise put back what the file changed, and a write of
// the watcher's own could land after one of the holder's newer copies. A
// removed file's task must leave the holder before its row is deleted, so
// that no later write of the holder puts the row back; a task whose agent
// works leaves only once its run has ended.
class HeldTaskCopies
{
public:
    virtual ~HeldTaskCopies() = default;

    // Called on the main thread right after the change's event was sent.
    // `stored` is the task as the store held it before, `fromFile` the task
    // as the watcher merged it from the file, and `entry` the history entry
    // the change adds. When a copy of the task is held, it takes in the
    // file's changes (see ProjectWatcher::heldCopyWithFileChange) and is
    // written at once, after the holder's earlier writes of the task and
    // before its later ones; the answer is that write's. Nothing when no copy
    // of the task is held: the watcher then stores its merge itself.
    virtual std::optional<QFuture<Result<void>>> takeInTaskFileChange(
        const BL_Task &stored, const BL_Task &fromFile, const BL_TaskHistoryEvent &entry)
        = 0;

    // Called on the main thread when the file a task came from is gone,
    // before anything of its removal is sent: true when the task's agent has
    // been started and its run goes on. Such a task stays, its copy and its
    // row, until the run has ended (the user can still cancel it), holding
    // its worker; a file that brings its id back meanwhile is the same task.
    // The holder has the watcher look again once the run has ended, and the
    // watcher asks again then, and at each of its cycles until then.
    virtual bool keepsTaskForItsRun(const QUuid &projectID, const QUuid &taskID) = 0;
    // Called on the main thread right after the "taskDeleted" event of a
    // removed task file was sent, before the watcher deletes the task's row:
    // the holder lets go of its copy and of the writes of it not yet made.
    virtual void letGoOfRemovedTask(const QUuid &projectID, const QUuid &taskID) = 0;

protected:
    HeldTaskCopies() = default;
    HeldTaskCopies(const HeldTaskCopies &) = delete;
    HeldTaskCopies &operator=(const HeldTaskCopies &) = delete;
};
