#pragma once

#include "core/storage/TaskGitCheckpointService.h"

#include <QUuid>
#include <functional>

// What other concerns need of the tasks' git checkpoints: the service the
// captures run over (the one patch reader), the captures at a task's start
// and end, and the finishing of captures left pending. The checkpoint coordinator implements it; main thread.
class TaskCheckpoints
{
public:
    virtual ~TaskCheckpoints() = default;

    // The service the captures run over, writing under the data directory.
    virtual TaskGitCheckpointService service() const = 0;
    // The start checkpoint of a task moved into progress.
    virtual void captureBefore(const QUuid &taskID, const QUuid &projectID) = 0;
    // Calls `done` once, on the main thread, when the task's starting
    // checkpoint is in and stored (a failed one too): at once when no start
    // capture is under way, and once the end captures running then for other
    // tasks of its workspace have read the tree. With `takeIfMissing` one is
    // started first, unless the task has its checkpoint already. A wait
    // longer than the limit ends
    // with the capture still going on; the diff it leads to is then marked
    // as not exact.
    virtual void whenStartCheckpointIn(
        const QUuid &taskID, const QUuid &projectID, bool takeIfMissing, std::function<void()> done)
        = 0;
    // The end checkpoint of a task that ended.
    virtual void captureAfter(const QUuid &taskID, const QUuid &projectID) = 0;
    // An ended task whose stored diff is still pending gets its end checkpoint.
    virtual void finalizePendingIfNeeded(const QUuid &taskID, const QUuid &projectID) = 0;
    // Start-up: finishes the checkpoints every board left pending.
    virtual void reconcilePending() = 0;
};
