#pragma once

#include "core/model/BL_Task.h"

// Stores the board's copy of a task in the task database. The write starts
// after the caller's synchronous work, in call order; a client node stores
// nothing. Called on the main thread.
class TaskPersistence
{
public:
    virtual ~TaskPersistence() = default;

    virtual void persistTask(const BL_Task &task) = 0;
    // Whether stored tasks lag behind the boards because writes fail: work
    // that could not be recorded is then not started.
    virtual bool tasksAwaitSaving() const = 0;
};
