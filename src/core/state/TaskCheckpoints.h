#pragma once

#include "core/storage/TaskGitCheckpointService.h"

#include <QUuid>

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
    // The end checkpoint of a task that ended.
    virtual void captureAfter(const QUuid &taskID, const QUuid &projectID) = 0;
    // An ended task whose stored diff is still pending gets its end checkpoint.
    virtual void finalizePendingIfNeeded(const QUuid &taskID, const QUuid &projectID) = 0;
    // Start-up: finishes the checkpoints every board left pending.
    virtual void reconcilePending() = 0;
};
