#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUuid>

// What other concerns need of cloud sync: whether sync is on (the switch,
// a usable session and a backend address), the pull of the backend's tasks
// into every workspace, node registration, a client node's pull from its
// main node and the forgetting of a removed workspace. Called on the main
// thread.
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
    // A client node's pull from its main node.
    virtual QCoro::Task<> syncFromClientNode(QString reason) = 0;
    // Forgets a removed workspace's registration and its tasks' entries.
    virtual void forgetProjectSyncEntries(const QUuid &projectID, const QList<QUuid> &taskIDs) = 0;
};
