#pragma once

#include "core/state/TaskCreation.h"

#include <QString>
#include <QUuid>

// What the others need of delegation: a new task made from a request, a
// task handed to the worker pool, and the pool's accounting after a board
// changed. Delegation implements it; called on
// the main thread.
class TaskDelegation
{
public:
    virtual ~TaskDelegation() = default;

    // Builds, shows, stores and announces a new task; a queued one is
    // delegated at once while the pool has room.
    virtual void createTask(const TaskCreationRequest &request) = 0;
    // Delegates the task, after a backend poll when cloud sync is on.
    virtual void requestDelegation(const QUuid &taskID, const QUuid &projectID, const QString &source) = 0;
    // Recounts the workspace's agents and running workers.
    virtual void refreshWorkerStats(const QUuid &projectID) = 0;
    // Delegates queued tasks while the pool has room.
    virtual void scheduleReadyTasksIfCapacity(const QUuid &projectID) = 0;
    // Squares the running assignments with the board after it changed.
    virtual void reconcileRunningAssignments(const QUuid &projectID) = 0;
    // At start-up, once the boards are restored: takes up the tasks an agent
    // run was working on when the previous process ended, each taking its
    // outcome from the agent tool's record of its session. The second form
    // looks at one workspace's board, after a task-file watcher brought tasks
    // back there.
    virtual void takeUpInterruptedTasks() = 0;
    virtual void takeUpInterruptedTasks(const QUuid &projectID) = 0;
    // Whether the task's agent has been started (by this process or, for a
    // run taken up at start-up, by an earlier one) and its run goes on: the
    // card is in progress with a worker on it, and the run is past the gate's
    // last word. A run still on its way to its agent's start is not.
    virtual bool agentRunGoesOn(const QUuid &projectID, const QUuid &taskID) const = 0;
};
