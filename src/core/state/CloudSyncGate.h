#pragma once

#include "core/agenttools/HealthCheckResult.h"
#include "core/common/TimePoint.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUuid>

// What other concerns need of cloud sync: whether sync is on (the switch,
// a usable session and a backend address), the poll and its gate, node
// registration and heartbeats, and the forgetting of deleted tasks and
// removed workspaces. Cloud sync implements it; called on the main thread.
class CloudSyncGate
{
public:
    virtual ~CloudSyncGate() = default;

    virtual bool cloudSyncConditionHolds() const = 0;
    // The remote sync switch alone.
    virtual bool remoteSyncFeatureEnabled() const = 0;
    // One pull from the backend across the workspaces; `reason` goes to the log.
    virtual QCoro::Task<> pollRemoteTasksAcrossProjects(QString reason) = 0;
    // Registers the node with the backend when it must; false on failure.
    virtual QCoro::Task<bool> ensureNodeRegistrationIfNeeded() = 0;
    // The node must register again (the user signed out, the role changed).
    virtual void forgetNodeRegistration() = 0;
    // The gate of a poll; an "interval" one is spaced by the back-off and,
    // in the background, by a longer interval.
    virtual bool shouldAttemptRemotePoll(const QString &reason) = 0;
    // The node heartbeat derived from a stored health batch.
    virtual QCoro::Task<> emitHeartbeatFromHealthCheck(
        QList<HealthCheckResult> results, std::optional<TimePoint> checkedAt)
        = 0;
    // Asks the backend to delete its copy of a task deleted here; call before
    // its sync entries go.
    virtual void requestRemoteTaskDeletion(const QUuid &projectID, const QUuid &taskID) = 0;
    // Forgets the task's backend id and last uploaded digest.
    virtual void forgetTaskSyncEntries(const QUuid &taskID) = 0;
    // Forgets a removed workspace's registration and its tasks' entries.
    virtual void forgetProjectSyncEntries(const QUuid &projectID, const QList<QUuid> &taskIDs) = 0;
};
