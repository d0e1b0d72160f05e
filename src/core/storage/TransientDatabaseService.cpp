/*
 * Keeps workspaces and tasks in two in-memory hashes and answers the task database protocol from
 * them. Every method wraps its work in a lambda handed to m_actor.call and returns the QFuture of
 * that result, so the hashes are read and written only inside those lambdas. Each lambda captures
 * `this`, so the lambdas depend on the actor's thread finishing before the hashes are destroyed.
 */
#include "core/storage/TransientDatabaseService.h"

#include <algorithm>

TransientDatabaseService::TransientDatabaseService() : m_actor(QStringLiteral("tessaron.transient-task-store"))
{
}

TransientDatabaseService::~TransientDatabaseService() = default;

QFuture<Result<void>> TransientDatabaseService::migrate()
{
    // No schema exists in memory, so migration succeeds at once, but still on the actor.
    return m_actor.call([] { return Result<void>::success(); });
}

QFuture<Result<void>> TransientDatabaseService::upsertProject(const BL_Workspace &workspace)
{
    // The workspace is captured by value, so the caller's object may go away before the lambda
    // runs; an existing id is replaced.
    return m_actor.call([this, workspace] {
        m_projectsByID.insert(workspace.id, workspace);
        return Result<void>::success();
    });
}

QFuture<Result<std::optional<BL_Task>>> TransientDatabaseService::fetchTask(const QUuid &id)
{
    return m_actor.call([this, id] {
        const auto found = m_tasksByID.constFind(id);
        return Result<std::optional<BL_Task>>(
            found == m_tasksByID.cend() ? std::optional<BL_Task>() : std::optional<BL_Task>(*found));
    });
}

QFuture<Result<QList<BL_Task>>> TransientDatabaseService::fetchTasks(const QUuid &projectID)
{
    return m_actor.call([this, projectID] {
        QList<BL_Task> tasks;
        // std::as_const keeps the range loop from detaching the hash.
        for (const BL_Task &task : std::as_const(m_tasksByID)) {
            if (task.projectID == projectID)
                tasks.append(task);
        }
        std::stable_sort(
            tasks.begin(), tasks.end(), [](const BL_Task &a, const BL_Task &b) { return a.createdAt < b.createdAt; });
        return Result<QList<BL_Task>>(std::move(tasks));
    });
}

QFuture<Result<void>> TransientDatabaseService::upsertTask(const BL_Task &task)
{
    return m_actor.call([this, task] {
        // Keyed by `blID`, the id fetchTask and deleteTask look up.
        m_tasksByID.insert(task.blID, task);
        return Result<void>::success();
    });
}

QFuture<Result<void>> TransientDatabaseService::deleteTask(const QUuid &id)
{
    return m_actor.call([this, id] {
        // Removing an id that is not stored still reports success.
        m_tasksByID.remove(id);
        return Result<void>::success();
    });
}
