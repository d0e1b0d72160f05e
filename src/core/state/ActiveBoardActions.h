#pragma once

#include "core/state/TaskBoardActions.h"

// The board actions of the role this node plays now: every call goes to the
// implementation the node role picked last. Whoever holds the role swaps it
// when the role changes; the callers keep this one reference. Main thread.
class ActiveBoardActions final : public TaskBoardActions
{
public:
    explicit ActiveBoardActions(TaskBoardActions &initial) : m_active(&initial) { }

    void setActive(TaskBoardActions &actions) { m_active = &actions; }
    const TaskBoardActions &active() const { return *m_active; }

    void createTask(const TaskCreationRequest &request) override { m_active->createTask(request); }
    void requestDelegation(const QUuid &taskID, const QUuid &projectID, const QString &source) override
    {
        m_active->requestDelegation(taskID, projectID, source);
    }
    QCoro::Task<bool> createTaskWithOutcome(TaskCreationRequest request) override
    {
        return m_active->createTaskWithOutcome(std::move(request));
    }
    QCoro::Task<bool> requestDelegationWithOutcome(QUuid taskID, QUuid projectID, QString source) override
    {
        return m_active->requestDelegationWithOutcome(taskID, projectID, std::move(source));
    }
    void markWorkerDone(const QUuid &taskID, const QUuid &projectID) override
    {
        m_active->markWorkerDone(taskID, projectID);
    }
    void moveTask(const QUuid &taskID, BL_TaskStatus status, const QUuid &projectID) override
    {
        m_active->moveTask(taskID, status, projectID);
    }
    std::optional<BL_TaskStatus> statusOnBoard(const QUuid &taskID, const QUuid &projectID) const override
    {
        return m_active->statusOnBoard(taskID, projectID);
    }
    void cancelRunningTask(const QUuid &taskID, const QUuid &projectID, const QString &source) override
    {
        m_active->cancelRunningTask(taskID, projectID, source);
    }
    void deleteTask(const QUuid &taskID, const QUuid &projectID) override { m_active->deleteTask(taskID, projectID); }
    void clearDoneTasks(const QUuid &projectID) override { m_active->clearDoneTasks(projectID); }

private:
    TaskBoardActions *m_active;
};
