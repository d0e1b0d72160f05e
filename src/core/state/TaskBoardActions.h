#pragma once

#include "core/model/BL_Task.h"
#include "core/state/TaskCreation.h"

#include <QCoroTask>
#include <QString>
#include <QUuid>
#include <optional>

// What the board, the composer and a peer on the local network do to tasks.
// A main node does it to its own boards and database (the board actions);
// a client node sends each action to its main node and changes nothing here
// (the client node). The application state holds the one the node role
// picks. Called on the main thread.
class TaskBoardActions
{
public:
    virtual ~TaskBoardActions() = default;

    // Builds, shows, stores and announces a new task; a queued one is
    // delegated at once while the pool has room.
    virtual void createTask(const TaskCreationRequest &request) = 0;
    // Hands the task to the worker pool.
    virtual void requestDelegation(const QUuid &taskID, const QUuid &projectID, const QString &source) = 0;
    // The same two for a caller that answers someone once the action ended
    // (a peer of the board server): true when it was done, or taken by the
    // main node; false when it was refused, which the window's error alert
    // tells as for the calls above. A main node's board actions keep these:
    // done at once, always true.
    virtual QCoro::Task<bool> createTaskWithOutcome(TaskCreationRequest request)
    {
        createTask(request);
        co_return true;
    }
    virtual QCoro::Task<bool> requestDelegationWithOutcome(QUuid taskID, QUuid projectID, QString source)
    {
        requestDelegation(taskID, projectID, source);
        co_return true;
    }
    // The worker is done with the task.
    virtual void markWorkerDone(const QUuid &taskID, const QUuid &projectID) = 0;
    virtual void moveTask(const QUuid &taskID, BL_TaskStatus status, const QUuid &projectID) = 0;
    // The close button of a card, the same rule for every role: a task the
    // board shows in progress is cancelled ("task-card-close"), any other is
    // deleted; nothing when the board does not show the task.
    void closeTaskFromBoard(const QUuid &taskID, const QUuid &projectID)
    {
        const std::optional<BL_TaskStatus> status = statusOnBoard(taskID, projectID);
        if (!status)
            return;
        if (*status == BL_TaskStatus::inProgress)
            cancelRunningTask(taskID, projectID, QStringLiteral("task-card-close"));
        else
            deleteTask(taskID, projectID);
    }
    // The task's status as the workspace's board shows it now (on a client
    // node the mirror); nothing when the board or the task is missing.
    virtual std::optional<BL_TaskStatus> statusOnBoard(const QUuid &taskID, const QUuid &projectID) const = 0;
    virtual void cancelRunningTask(const QUuid &taskID, const QUuid &projectID, const QString &source) = 0;
    virtual void deleteTask(const QUuid &taskID, const QUuid &projectID) = 0;
    // Deletes every completed and failed task of the workspace.
    virtual void clearDoneTasks(const QUuid &projectID) = 0;
};
