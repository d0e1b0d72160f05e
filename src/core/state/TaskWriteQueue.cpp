#include "core/state/TaskWriteQueue.h"

#include "core/state/NodeRole.h"
#include "core/storage/RetryingTaskDatabase.h"

TaskWriteQueue::TaskWriteQueue(RetryingTaskDatabase &database, const NodeRole &role, QObject *parent)
    : QObject(parent), m_database(database), m_role(role)
{
}

void TaskWriteQueue::persistTask(const BL_Task &task)
{
    if (m_role.isClientNodeMode())
        return;
    // The upsert starts after the caller's synchronous work, in call order;
    // a failure is kept by the database and written again.
    QMetaObject::invokeMethod(
        this, [this, task] { m_database.upsertTask(task); }, Qt::QueuedConnection);
}

bool TaskWriteQueue::tasksAwaitSaving() const
{
    return m_database.failure().has_value();
}
