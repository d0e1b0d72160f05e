#pragma once

#include <QFuture>
#include <QUuid>

// Stops a task's run: what the board's cancel needs of the agent runner.
class TaskExecutionCanceller
{
public:
    virtual ~TaskExecutionCanceller() = default;

    // Asks the task's run to stop and stops its running command; true when a
    // running process was ended.
    virtual QFuture<bool> cancelTaskExecution(QUuid taskID) = 0;
};
