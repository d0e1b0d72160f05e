#pragma once

#include "core/state/TaskPersistence.h"

#include <QObject>

class NodeRole;
class RetryingTaskDatabase;

// The task database's side of storing the boards' copies: each upsert is
// queued behind the caller's synchronous work, in call order, and kept and
// written again by the database while writes fail. A client node stores
// nothing (its tasks live on the main node). Main thread only.
class TaskWriteQueue final : public QObject, public TaskPersistence
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TaskWriteQueue)

public:
    TaskWriteQueue(RetryingTaskDatabase &database, const NodeRole &role, QObject *parent = nullptr);

    void persistTask(const BL_Task &task) override;
    bool tasksAwaitSaving() const override;

private:
    RetryingTaskDatabase &m_database;
    const NodeRole &m_role;
};
