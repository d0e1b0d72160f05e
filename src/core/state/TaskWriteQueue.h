#pragma once

#include "core/common/UuidKey.h"
#include "core/state/TaskPersistence.h"

#include <QList>
#include <QObject>
#include <chrono>

class NodeRole;
class RetryingTaskDatabase;

// The task database's side of storing the boards' copies: the upserts are
// queued behind the caller's synchronous work and kept and written again by
// the database while writes fail. Copies of one task stored within one turn
// of the event loop go as one write of the newest (a task that takes a line
// of its agent's output at a time is written once a turn, not once a line);
// tasks are written in the order they were first stored. A copy stored at
// once goes right away, in place of the task's waiting one. What is queued
// is written when the queue goes. A client node stores nothing (its tasks live
// on the main node). Main thread only.
class TaskWriteQueue final : public QObject, public TaskPersistence
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TaskWriteQueue)

public:
    TaskWriteQueue(RetryingTaskDatabase &database, const NodeRole &role, QObject *parent = nullptr);
    ~TaskWriteQueue() override;

    void persistTask(const BL_Task &task) override;
    QFuture<Result<void>> persistTaskAtOnce(const BL_Task &task) override;
    void dropWaitingWrites(const QUuid &taskID) override;
    bool tasksAwaitSaving() const override;
    void whenTaskStored(const QUuid &taskID, std::function<void()> stored) override;

    // Writes what is queued at once and waits on this thread, at most
    // `limit`, for the store's answers: for an end that must have them on
    // disk before it goes on. A write that fails is kept by the database as
    // any other (for its last try as it goes), and the log names the tasks
    // not stored yet.
    void storeNow(std::chrono::milliseconds limit);

private:
    void flush();
    // Takes the task's waiting copy out of the queue.
    void takeOutOfQueue(const QUuid &taskID);
    // Tells the task's waiters once nothing of it is queued, on its way or kept.
    void tellIfStored(const QUuid &taskID);

    RetryingTaskDatabase &m_database;
    const NodeRole &m_role;
    QList<BL_Task> m_pending; // the newest copy of each task, in first-stored order
    UuidHash<qsizetype> m_pendingAt; // a task's place in m_pending
    UuidHash<QList<std::function<void()>>> m_storedWaiters;
};
