#pragma once

#include "core/model/BL_Task.h"

#include <QString>
#include <QUuid>

// The board's actions on existing tasks, as a peer on the local network asks
// for them. The board actions implement it; called on the main thread.
class TaskBoardActions
{
public:
    virtual ~TaskBoardActions() = default;

    virtual void moveTask(const QUuid &taskID, BL_TaskStatus status, const QUuid &projectID) = 0;
    virtual void deleteTask(const QUuid &taskID, const QUuid &projectID) = 0;
    virtual void cancelRunningTask(const QUuid &taskID, const QUuid &projectID, const QString &source) = 0;
    virtual void clearDoneTasks(const QUuid &projectID) = 0;
};
