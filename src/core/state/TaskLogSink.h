#pragma once

#include "core/model/BL_Event.h"
#include "core/model/BL_Task.h"

#include <QString>
#include <QUuid>

// Where a task's logs go: its debug log of events and its output log. The
// task log writer implements it; called on the main thread.
class TaskLogSink
{
public:
    virtual ~TaskLogSink() = default;

    virtual void resetTaskStdoutLog(const QUuid &workspaceID, const QUuid &taskID) = 0;
    virtual void appendTaskStdoutChunk(const QUuid &workspaceID, const QUuid &taskID, const QString &chunk) = 0;
    virtual void appendTaskDebugLog(const BL_Event &event, const BL_Task &task) = 0;
};
