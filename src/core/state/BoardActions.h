#pragma once

#include "core/agents/TaskExecutionCanceller.h"
#include "core/common/CoroutineScope.h"
#include "core/common/InFlight.h"
#include "core/common/TimePoint.h"
#include "core/model/BLEventBus.h"
#include "core/model/BL_Event.h"
#include "core/model/BL_Task.h"
#include "core/state/PreviewRefresh.h"
#include "core/state/StateContext.h"
#include "core/state/TaskBoardActions.h"
#include "core/state/TaskCheckpoints.h"
#include "core/state/TaskDelegation.h"

#include <QCoroTask>
#include <QFuture>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>
#include <memory>
#include <optional>

class BrimlockSessionTerminating;
class DatabaseServiceProtocol;
class TaskBoardStore;

// What the board, the composer and a peer on the local network do to tasks
// on a main node: create and delegate (through delegation), mark done, move,
// close, cancel a running task, delete, clear the done column. A client node
// has its own implementation that sends them to its main node. Lives on the
// main thread; every operation runs there.
class BoardActions final : public QObject, public TaskBoardActions
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BoardActions)

public:
    // The concerns the actions reach besides the shared context; all of
    // them outlive the actions.
    struct Concerns
    {
        // The start and end checkpoints of a moved task.
        TaskCheckpoints &checkpoints;
        // Reloads the workspace's preview when it is shown.
        PreviewRefresh &preview;
        // Stops a task's run.
        TaskExecutionCanceller &runner;
        // Delegates ready tasks while the pool has room.
        TaskDelegation &delegation;
    };

    BoardActions(const Clock &clock, BLEventBus &eventBus, DatabaseServiceProtocol &database,
        BrimlockSessionTerminating &sessionTerminator, QUuid managerID, StateContext context, Concerns concerns);
    // A cancellation still running is let go: it changes nothing afterwards.
    ~BoardActions() override;

    // The agent of an "agent:<uuid>" worker session key; nothing for any
    // other key.
    static std::optional<QUuid> resolvedAgentID(const std::optional<QString> &workerSessionKey);

    void createTask(const TaskCreationRequest &request) override { m_concerns.delegation.createTask(request); }
    void requestDelegation(const QUuid &taskID, const QUuid &projectID, const QString &source) override
    {
        m_concerns.delegation.requestDelegation(taskID, projectID, source);
    }
    // Publishes the worker's completion; the engine and task tracking finish
    // the task within the publication.
    void markWorkerDone(const QUuid &taskID, const QUuid &projectID) override;
    // Moves the card, stores it and asks for the checkpoint of the target
    // column. Starts or cancels no worker run itself.
    void moveTask(const QUuid &taskID, BL_TaskStatus status, const QUuid &projectID) override;
    std::optional<BL_TaskStatus> statusOnBoard(const QUuid &taskID, const QUuid &projectID) const override;
    // Ends the agent session and the run of a task in progress (a task in any
    // other column is deleted instead). Returns at once; the kill finishes on
    // a later turn and fails the task, or reports why it could not.
    void cancelRunningTask(const QUuid &taskID, const QUuid &projectID, const QString &source) override;
    // Takes the task off the board and out of the database; its logs and
    // patch stay on disk and a running worker is left alone.
    void deleteTask(const QUuid &taskID, const QUuid &projectID) override;
    // Deletes every completed and failed task of the workspace.
    void clearDoneTasks(const QUuid &projectID) override;

    // Tasks whose cancellation is running.
    const QSet<QUuid> &cancellationInFlightTaskIDs() const { return m_cancellationInFlightTaskIDs; }

private:
    struct CancellationRequest
    {
        QUuid taskID;
        QUuid projectID;
        QUuid agentID;
        QString taskKey;
        std::optional<QString> projectRootPath;
        QString source;
    };
    std::optional<BL_Task> boardTask(const QUuid &projectID, const QUuid &taskID) const;
    // Kills the session, stops the run and fails the task, or reports why
    // nothing could be ended. `mark` keeps the task in flight until it ends.
    QCoro::Task<> finishCancellation(CancellationRequest request, std::shared_ptr<InFlightEntry<QUuid>> mark);
    // Deletes the task's row after the caller's synchronous work; a failure
    // is shown as `failurePrefix` followed by its description.
    void deleteTaskFromDatabase(const QUuid &taskID, const QString &failurePrefix);
    template<typename Payload>
    BL_Event boardActionEvent(
        BL_EventType type, const QUuid &projectID, const QUuid &taskID, const Payload &payload) const
    {
        BL_Event event = BL_Event::make(type, projectID, taskID, payload);
        event.timestamp = m_clock.now();
        return event;
    }

    const Clock &m_clock;
    BLEventBus &m_eventBus;
    DatabaseServiceProtocol &m_database;
    BrimlockSessionTerminating &m_sessionTerminator;
    const QUuid m_managerID;
    const StateContext m_context;
    const Concerns m_concerns;
    QSet<QUuid> m_cancellationInFlightTaskIDs;
    CoroutineScope m_scope {QStringLiteral("board actions")}; // last, so it ends first
};
