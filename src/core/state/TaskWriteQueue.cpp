/*
 * Queues board copies of tasks for the retrying task database and keeps at most one waiting copy
 * per task. The whole queue goes to the database on a queued call after the current event-loop
 * turn. m_pending holds the copies in first-stored order and m_pendingAt maps each task to its
 * index there, so the two must always change together. Waiters registered through whenTaskStored
 * are released from tellIfStored, which runs on the database's taskStored signal and after a
 * task's writes are dropped.
 */
#include "core/state/TaskWriteQueue.h"

#include "core/common/Logging.h"
#include "core/state/NodeRole.h"
#include "core/storage/RetryingTaskDatabase.h"

#include <QDeadlineTimer>
#include <QStringList>
#include <QThread>
#include <algorithm>

TaskWriteQueue::TaskWriteQueue(RetryingTaskDatabase &database, const NodeRole &role, QObject *parent)
    : QObject(parent), m_database(database), m_role(role)
{
    // Each stored answer from the database may release that task's waiters; tellIfStored itself
    // checks the queue and the store before calling any.
    connect(&m_database, &RetryingTaskDatabase::taskStored, this, &TaskWriteQueue::tellIfStored);
}

TaskWriteQueue::~TaskWriteQueue()
{
    // Hands anything still queued to the database so copies stored in the last turn are not lost;
    // it does not wait for the answers.
    flush();
}

void TaskWriteQueue::persistTask(const BL_Task &task)
{
    if (m_role.isClientNodeMode())
        return;
    // A task already waiting keeps its place and only its copy is replaced: storing A, B, then A
    // again leaves [A(new), B], written in that order.
    if (const auto at = m_pendingAt.constFind(task.blID); at != m_pendingAt.cend()) {
        m_pending[*at] = task;
        return;
    }
    // The upserts start after the caller's synchronous work; a failure is
    // kept by the database and written again.
    if (m_pending.isEmpty())
        QMetaObject::invokeMethod(this, &TaskWriteQueue::flush, Qt::QueuedConnection);
    m_pendingAt.insert(task.blID, m_pending.size());
    m_pending.append(task);
}

QFuture<Result<void>> TaskWriteQueue::persistTaskAtOnce(const BL_Task &task)
{
    if (m_role.isClientNodeMode())
        return QtFuture::makeReadyFuture(Result<void>::success());
    // The waiting copy is dropped so the queue does not write an older copy after this one.
    takeOutOfQueue(task.blID);
    return m_database.upsertTask(task);
}

void TaskWriteQueue::dropWaitingWrites(const QUuid &taskID)
{
    takeOutOfQueue(taskID);
    // Its waiters hear of it once the deletion is stored, or now when
    // nothing of the task is on its way.
    tellIfStored(taskID);
}

void TaskWriteQueue::takeOutOfQueue(const QUuid &taskID)
{
    const auto at = m_pendingAt.constFind(taskID);
    if (at == m_pendingAt.cend())
        return;
    const qsizetype index = *at;
    m_pendingAt.erase(at);
    m_pending.removeAt(index);
    // Removing shifts every later copy down by one, so their indices are rewritten: removing B
    // from [A, B, C] moves C from 2 to 1.
    for (qsizetype i = index; i < m_pending.size(); ++i)
        m_pendingAt.insert(m_pending[i].blID, i);
}

void TaskWriteQueue::flush()
{
    // The queue is emptied before the upserts are issued, so a persistTask made meanwhile starts a
    // new queue and schedules its own flush.
    const QList<BL_Task> pending = std::exchange(m_pending, {});
    m_pendingAt.clear();
    for (const BL_Task &task : pending)
        m_database.upsertTask(task);
}

void TaskWriteQueue::storeNow(std::chrono::milliseconds limit)
{
    const QList<BL_Task> pending = std::exchange(m_pending, {});
    m_pendingAt.clear();
    QList<QFuture<Result<void>>> answers;
    for (const BL_Task &task : pending)
        answers.append(m_database.upsertTask(task));
    // Polls every 10 ms until each upsert's future has finished or the limit passes; some may
    // still be unfinished when it gives up.
    const QDeadlineTimer deadline(limit);
    const auto answered = [&] {
        return std::all_of(answers.cbegin(), answers.cend(), [](const auto &answer) { return answer.isFinished(); });
    };
    while (!answered() && !deadline.hasExpired())
        QThread::msleep(10);
    // Taken in now: at an end the event loop that would do it turns no more.
    // A write that failed (a lock another program held past the store's
    // wait) is kept for the database's last try before it closes.
    m_database.takeInAnswers();
    QStringList unsaved;
    for (const BL_Task &task : pending) {
        if (!m_database.isTaskStored(task.blID))
            unsaved.append(task.blID.toString(QUuid::WithoutBraces));
    }
    if (unsaved.isEmpty())
        return;
    // Sorted so the logged list of unstored tasks does not depend on queue order.
    unsaved.sort();
    const QString reason
        = m_database.failure() ? m_database.failure()->reason : QStringLiteral("no answer from the task database yet");
    qCWarning(lcState).noquote() << unsaved.size()
                                 << "task write(s) could not be stored at the end (" + reason
            + "); they are tried once more before the task database closes:"
                                 << unsaved.join(QStringLiteral(", "));
}

bool TaskWriteQueue::tasksAwaitSaving() const
{
    return m_database.failure().has_value();
}

void TaskWriteQueue::whenTaskStored(const QUuid &taskID, std::function<void()> stored)
{
    // Runs at once on a client node, or when no copy is queued and the store already has the task;
    // otherwise it waits for tellIfStored.
    if (m_role.isClientNodeMode() || (!m_pendingAt.contains(taskID) && m_database.isTaskStored(taskID))) {
        stored();
        return;
    }
    m_storedWaiters[taskID].append(std::move(stored));
}

void TaskWriteQueue::tellIfStored(const QUuid &taskID)
{
    const auto waiters = m_storedWaiters.find(taskID);
    if (waiters == m_storedWaiters.end() || m_pendingAt.contains(taskID) || !m_database.isTaskStored(taskID))
        return;
    // The list is moved out and erased before any call, so a waiter that registers again for the
    // same task lands in a fresh list.
    const QList<std::function<void()>> told = std::move(*waiters);
    m_storedWaiters.erase(waiters);
    for (const std::function<void()> &stored : told)
        stored();
}
