#pragma once

#include "core/common/Result.h"
#include "core/model/BL_Task.h"

#include <QFuture>
#include <functional>

// Stores the board's copy of a task in the task database. The write starts
// after the caller's synchronous work, in call order; a client node stores
// nothing. Called on the main thread.
class TaskPersistence
{
public:
    virtual ~TaskPersistence() = default;

    virtual void persistTask(const BL_Task &task) = 0;
    // Stores the copy at once, in place of a copy of the task still
    // waiting: after the writes of it made so far, before any later one.
    // The answer is the store's (a client node stores nothing: success).
    virtual QFuture<Result<void>> persistTaskAtOnce(const BL_Task &task) = 0;
    // The task's row is being deleted by someone else: the copies of it
    // still waiting are not written.
    virtual void dropWaitingWrites(const QUuid &taskID) = 0;
    // Whether stored tasks lag behind the boards because writes fail: work
    // that could not be recorded is then not started.
    virtual bool tasksAwaitSaving() const = 0;
    // Calls `stored` once every copy of the task stored so far has been
    // written (at once when none waits): for work that must not start before
    // its task's state is on disk. A client node stores nothing and is told
    // at once. Not called when the store goes first.
    virtual void whenTaskStored(const QUuid &taskID, std::function<void()> stored) = 0;
};
