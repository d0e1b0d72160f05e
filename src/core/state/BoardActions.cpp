/*
 * Carries out the board's task actions on a main node. Each action changes the project's
 * TaskBoardStore, stores or deletes the database row, and publishes a BL_Event on the bus, whose
 * subscribers react within the send. A move also asks for checkpoints and a preview refresh, and
 * while cloud sync holds it schedules a remote poll on a later event-loop turn. Cancelling a task
 * in progress publishes its request at once and then runs finishCancellation in m_scope, which
 * kills the session, stops the run, and either fails the task or reports why it could not.
 */
#include "core/state/BoardActions.h"

#include "core/state/CloudSyncGate.h"
#include "core/state/ErrorReporter.h"
#include "core/state/TaskPersistence.h"
#include "core/state/WorkspaceDirectory.h"

#include "core/agents/BrimlockSessionTerminator.h"
#include "core/board/TaskBoardStore.h"
#include "core/common/Background.h"
#include "core/common/FutureResult.h"
#include "core/common/Logging.h"
#include "core/common/UuidText.h"
#include "core/model/ConversationTurns.h"
#include "core/storage/DatabaseServiceProtocol.h"

#include <QCoroFuture>
#include <chrono>

namespace {

// Compared against the lowercased key, so "Agent:" and "AGENT:" match too; its length is what gets
// cut off before the UUID text.
const QString kAgentKeyPrefix = QStringLiteral("agent:");

// Builds a payload carrying only a detail text, as the deletion events need.
BL_TaskEventPayload detailOnly(const QString &detail)
{
    BL_TaskEventPayload payload;
    payload.detail = detail;
    return payload;
}

} // namespace

BoardActions::BoardActions(const Clock &clock, BLEventBus &eventBus, DatabaseServiceProtocol &database,
    BrimlockSessionTerminating &sessionTerminator, QUuid managerID, StateContext context, Concerns concerns)
    : m_clock(clock),
      m_eventBus(eventBus),
      m_database(database),
      m_sessionTerminator(sessionTerminator),
      m_managerID(managerID),
      m_context(context),
      m_concerns(concerns)
{
}

BoardActions::~BoardActions()
{
    // A cancellation waiting for its kill sees the scope cancelled when it
    // resumes and ends without touching this object.
    m_scope.shutdown(std::chrono::milliseconds(0));
}

// Trims the key, checks the prefix case-insensitively, and parses the rest of the trimmed key,
// which keeps its original case. For example, " agent:<uuid> " becomes "agent:<uuid>", and the
// text after its first 6 characters goes to UuidText::parse. A missing key, or one without the
// prefix, gives nothing.
std::optional<QUuid> BoardActions::resolvedAgentID(const std::optional<QString> &workerSessionKey)
{
    if (!workerSessionKey)
        return std::nullopt;
    const QString key = workerSessionKey->trimmed();
    if (!key.toLower().startsWith(kAgentKeyPrefix))
        return std::nullopt;
    return UuidText::parse(QStringView(key).mid(kAgentKeyPrefix.size()));
}

// Returns a copy of the task, or nothing when the project has no store or the store lacks the
// task.
std::optional<BL_Task> BoardActions::boardTask(const QUuid &projectID, const QUuid &taskID) const
{
    const TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
    return store ? store->task(taskID) : std::nullopt;
}

// Changes no store itself; finishing the task is left to the event's subscribers.
void BoardActions::markWorkerDone(const QUuid &taskID, const QUuid &projectID)
{
    BL_Event event = BL_Event::make(BL_EventType::workerTaskCompleted, projectID, taskID);
    event.timestamp = m_clock.now();
    m_eventBus.send(event);
}

void BoardActions::moveTask(const QUuid &taskID, BL_TaskStatus status, const QUuid &projectID)
{
    // A project without a store makes the move a no-op, with no event, persistence or checkpoint.
    TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
    if (!store)
        return;
    // Task tracking reacts inside this publication: a move into the queue
    // delegates when the pool has room.
    store->moveTask(taskID, status, projectID, m_eventBus);
    // Reads the task back after the move so the stored row carries the new status and whatever the
    // subscribers changed.
    if (const auto moved = boardTask(projectID, taskID))
        m_context.persistence.persistTask(*moved);

    // Entering progress takes the start checkpoint. Reaching completed or failed refreshes a
    // visible preview and takes the end checkpoint. Backlog and queued ask for neither.
    switch (status) {
    case BL_TaskStatus::inProgress:
        m_concerns.checkpoints.captureBefore(taskID, projectID);
        break;
    case BL_TaskStatus::completed:
    case BL_TaskStatus::failed:
        m_concerns.preview.requestRefreshIfVisible(projectID);
        m_concerns.checkpoints.captureAfter(taskID, projectID);
        break;
    case BL_TaskStatus::backlog:
    case BL_TaskStatus::queued:
        break;
    }

    // Queued, so the poll is spawned only after this call and its caller have returned. Running it
    // in m_scope lets destruction cancel it.
    if (m_context.cloudSync.cloudSyncConditionHolds()) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_scope.spawnWith(
                    [this] { return m_context.cloudSync.pollRemoteTasksAcrossProjects(QStringLiteral("local-move")); });
            },
            Qt::QueuedConnection);
    }
}

// Nothing when the project or the task is not on the board.
std::optional<BL_TaskStatus> BoardActions::statusOnBoard(const QUuid &taskID, const QUuid &projectID) const
{
    const auto task = boardTask(projectID, taskID);
    return task ? std::optional<BL_TaskStatus>(task->status) : std::nullopt;
}

void BoardActions::cancelRunningTask(const QUuid &taskID, const QUuid &projectID, const QString &source)
{
    const auto task = boardTask(projectID, taskID);
    if (!task)
        return;
    // A card outside progress has no run to stop, so a cancel on it deletes it instead.
    if (task->status != BL_TaskStatus::inProgress) {
        deleteTask(taskID, projectID);
        return;
    }
    // A second request for the same task while one is running is only logged, together with the
    // source it came from.
    if (m_cancellationInFlightTaskIDs.contains(taskID)) {
        qCDebug(lcState) << "cancellation of" << taskID << "already running; request from" << source << "dropped";
        return;
    }
    // In flight until the cancellation has ended, or until its start is
    // dropped with this object.
    auto mark
        = std::make_shared<InFlightEntry<QUuid>>(m_cancellationInFlightTaskIDs, taskID, std::function<void()>(), this);

    // Everything the coroutine needs is copied here, because the task may change or leave the
    // board before the kill ends.
    CancellationRequest request;
    request.taskID = taskID;
    request.projectID = projectID;
    request.taskKey = UuidText::lower(taskID);
    if (const auto workspace = m_context.workspaces.project(projectID))
        request.projectRootPath = workspace->rootPath;
    // Falls back to the manager's ID when the worker session key names no agent.
    request.agentID = resolvedAgentID(task->workerSessionKey).value_or(m_managerID);
    request.source = source;
    qCDebug(lcState) << "cancelling" << request.taskKey << "from" << source;

    const BL_TaskConversationTurn turn = ConversationTurns::make(BL_TaskConversationRole::system, request.agentID,
        QStringLiteral("Cancellation requested by user. Sending session kill for ") + request.taskKey
            + QStringLiteral("."),
        m_clock);
    BL_TaskEventPayload payload;
    payload.detail = QStringLiteral("Cancellation requested (") + source
        + QStringLiteral("); sending Brimlock session kill command.");
    payload.conversationTurn = turn;
    payload.workerSessionKey = task->workerSessionKey;
    // The request is announced right away, before any asynchronous work, so the board shows it
    // even if the kill takes long.
    m_eventBus.send(boardActionEvent(BL_EventType::taskModified, projectID, taskID, payload));

    // Queued, so this method returns before the kill starts. The lambda and finishCancellation
    // each hold a copy of `mark`, which keeps the task in the in-flight set until the coroutine
    // ends.
    QMetaObject::invokeMethod(
        this, [this, request, mark] { m_scope.spawnWith([&] { return finishCancellation(request, mark); }); },
        Qt::QueuedConnection);
}

QCoro::Task<> BoardActions::finishCancellation(
    CancellationRequest request, [[maybe_unused]] std::shared_ptr<InFlightEntry<QUuid>> mark)
{
    // Cancelled when this object goes; checked before touching it again.
    const CancellationToken gone = m_scope.cancellation();
    // The session kill comes first. The run is stopped afterwards whatever the kill returned, so
    // both results are known for the decision below.
    auto terminating = m_sessionTerminator.terminate(request.taskKey, request.projectRootPath);
    const BrimlockSessionTerminationResult termination = co_await std::move(terminating);
    if (gone.isCancelled())
        co_return;

    // Only a session the tool ended or a process that was ended counts: a
    // run stopped between two commands had nothing terminated, and saying
    // otherwise would claim a termination that did not happen.
    auto cancelling = futureResult(m_concerns.runner.cancelTaskExecution(request.taskID));
    const bool endedProcess = co_await std::move(cancelling);
    if (gone.isCancelled())
        co_return;

    // Read again after both awaits. A task that was finished, failed or deleted in the meantime
    // gets no cancellation outcome.
    const auto current = boardTask(request.projectID, request.taskID);
    if (!current || current->status != BL_TaskStatus::inProgress) {
        qCDebug(lcState) << "cancellation of" << request.taskKey << "ended after the task had left progress";
        co_return;
    }
    // Either ending is enough to fail the task, and the reason names which one happened. For
    // example, a failed kill with an ended process gives the fallback text.
    if (termination.succeeded || endedProcess) {
        qCDebug(lcState) << "cancelled" << request.taskKey << "session ended:" << termination.succeeded
                         << "process ended:" << endedProcess;
        BL_WorkerResultPayload payload;
        payload.agentID = request.agentID;
        payload.reason = termination.succeeded ? QStringLiteral("Task cancelled by user (") + request.source
                + QStringLiteral("); Brimlock session ") + request.taskKey + QStringLiteral(" terminated.")
                                               : QStringLiteral("Task cancelled by user (") + request.source
                + QStringLiteral("); session kill failed but fallback process termination succeeded.");
        m_eventBus.send(boardActionEvent(BL_EventType::workerTaskFailed, request.projectID, request.taskID, payload));
        co_return;
    }

    // Neither the session nor a process was ended: the task stays in progress, and the failure
    // goes to the task's conversation and to the last error message.
    qCWarning(lcState) << "could not cancel" << request.taskKey << ":" << termination.message;
    const QString text
        = QStringLiteral("Cancellation failed (") + request.source + QStringLiteral("): ") + termination.message;
    const BL_TaskConversationTurn turn
        = ConversationTurns::make(BL_TaskConversationRole::system, request.agentID, text, m_clock);
    BL_TaskEventPayload payload;
    payload.detail = text;
    payload.conversationTurn = turn;
    // Uses the session key the task has now rather than the one at request time.
    payload.workerSessionKey = current->workerSessionKey;
    m_eventBus.send(boardActionEvent(BL_EventType::taskModified, request.projectID, request.taskID, payload));
    if (gone.isCancelled())
        co_return; // a subscriber ended the state within the publication
    m_context.errors.setLastErrorMessage(QStringLiteral("Failed to cancel running task ") + request.taskKey
        + QStringLiteral(": ") + termination.message);
}

// Runs the deletion on a later turn, and the answer comes back through Background::deliver to this
// object.
void BoardActions::deleteTaskFromDatabase(const QUuid &taskID, const QString &failurePrefix)
{
    // Queued like the upserts of the stored tasks, so a row stored just
    // before is not written back after its deletion.
    QMetaObject::invokeMethod(
        this,
        [this, taskID, failurePrefix] {
            // The answer comes from the event loop, also when the database
            // has answered already.
            Background::deliver(
                m_database.deleteTask(taskID), this, [this, taskID, failurePrefix](const Result<void> &result) {
                    // Success is silent; only a failure is logged and shown.
                    if (result.ok())
                        return;
                    qCWarning(lcState) << "could not delete task" << taskID << ":" << result.errorMessage();
                    // For example, "Failed to delete task: " followed by the database's error
                    // text.
                    m_context.errors.setLastErrorMessage(failurePrefix + result.errorMessage());
                });
        },
        Qt::QueuedConnection);
}

// The backend copy of a deleted task is deleted too while cloud sync is on
// with a usable session.
void BoardActions::deleteTask(const QUuid &taskID, const QUuid &projectID)
{
    // The order is: take the card off the store, queue the row deletion, publish taskDeleted, let
    // delegation use any room, then delete the remote copy and drop its sync entries. A missing
    // store makes the call a no-op.
    TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
    if (!store)
        return;
    store->removeTask(taskID);
    deleteTaskFromDatabase(taskID, QStringLiteral("Failed to delete task: "));
    m_eventBus.send(boardActionEvent(
        BL_EventType::taskDeleted, projectID, taskID, detailOnly(QStringLiteral("Task deleted from board."))));
    // Asked after every deletion, so ready tasks are delegated if the pool now has room.
    m_concerns.delegation.scheduleReadyTasksIfCapacity(projectID);
    m_context.cloudSync.requestRemoteTaskDeletion(projectID, taskID);
    m_context.cloudSync.forgetTaskSyncEntries(taskID);
}

void BoardActions::clearDoneTasks(const QUuid &projectID)
{
    TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
    if (!store)
        return;
    // IDs are collected first so the store is not changed while its table is being walked.
    QList<QUuid> done;
    for (auto it = store->taskByID().cbegin(); it != store->taskByID().cend(); ++it)
        if (it->status == BL_TaskStatus::completed || it->status == BL_TaskStatus::failed)
            done.append(it.key());
    // With nothing done, no log, deletion or event happens.
    if (done.isEmpty())
        return;
    qCDebug(lcState) << "clearing" << done.size() << "done tasks of" << projectID;
    // All done cards go in one store call, before the per-task work, so subscribers of each
    // taskDeleted already see them all gone.
    store->removeTasks(toUuidSet(done));
    // Each cleared task gets its remote deletion, its sync entries forgotten, a queued row
    // deletion and its own taskDeleted event.
    for (const QUuid &taskID : std::as_const(done)) {
        m_context.cloudSync.requestRemoteTaskDeletion(projectID, taskID);
        m_context.cloudSync.forgetTaskSyncEntries(taskID);
        deleteTaskFromDatabase(taskID, QStringLiteral("Failed to clear done tasks: "));
        m_eventBus.send(boardActionEvent(
            BL_EventType::taskDeleted, projectID, taskID, detailOnly(QStringLiteral("Done task cleared from board."))));
    }
}
