#pragma once

#include "core/state/TaskCreation.h"

#include <QString>
#include <QUuid>

// What a peer's board needs of delegation: a new task made from its request,
// and a task handed to the worker pool. Delegation implements it; called on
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
};
