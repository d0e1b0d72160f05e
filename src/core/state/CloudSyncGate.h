#pragma once

#include <QCoroTask>
#include <QString>

// What a concern needs of cloud sync before it changes tasks: whether sync
// is on (the switch, a usable session and a backend address), and the pull
// of the backend's tasks into every workspace. Called on the main thread.
class CloudSyncGate
{
public:
    virtual ~CloudSyncGate() = default;

    virtual bool cloudSyncConditionHolds() const = 0;
    // One pull from the backend across the workspaces; `reason` goes to the log.
    virtual QCoro::Task<> pollRemoteTasksAcrossProjects(QString reason) = 0;
};
