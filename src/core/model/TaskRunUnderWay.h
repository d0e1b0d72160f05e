#pragma once

#include "core/model/BL_Task.h"

// Whether a run of the task is under way: in progress with a worker on it
// (delegated, accepted or working). A card moved there by hand, or one whose
// run reported its end, has none.
inline bool hasRunUnderWay(const BL_Task &task)
{
    if (task.status != BL_TaskStatus::inProgress)
        return false;
    switch (task.workerState) {
    case BL_TaskWorkerState::delegatedAccepted:
    case BL_TaskWorkerState::taskAcceptedByWorker:
    case BL_TaskWorkerState::taskActivelyUnderwayByWorker:
        return true;
    case BL_TaskWorkerState::notDelegated:
    case BL_TaskWorkerState::workerCompleted:
    case BL_TaskWorkerState::workerFailed:
        return false;
    }
    return false;
}
