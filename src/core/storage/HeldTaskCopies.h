#pragma once

#include "core/model/BL_Task.h"

#include <optional>

// The copies of tasks the application holds besides the task store (the
// boards). A task file's change that a watcher stores must reach such a copy
// at the same moment: a later write of the copy (a running task's output, its
// worker state, its history) would otherwise put back what the file changed.
class HeldTaskCopies
{
public:
    virtual ~HeldTaskCopies() = default;

    // Called on the main thread right after the change's event was sent.
    // `stored` is the task as the store held it before, `fromFile` the task
    // as the watcher merged it from the file, and `entry` the history entry
    // the change adds. Returns the held copy with the file's changes taken in
    // (see ProjectWatcher::heldCopyWithFileChange), which is then the task to
    // store, or nothing when no copy of the task is held.
    virtual std::optional<BL_Task> takeInTaskFileChange(
        const BL_Task &stored, const BL_Task &fromFile, const BL_TaskHistoryEvent &entry)
        = 0;

protected:
    HeldTaskCopies() = default;
    HeldTaskCopies(const HeldTaskCopies &) = delete;
    HeldTaskCopies &operator=(const HeldTaskCopies &) = delete;
};
