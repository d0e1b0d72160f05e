#pragma once

#include "core/platform/SettingsStore.h"
#include "core/state/AppSettings.h"
#include "core/state/CloudSyncGate.h"
#include "core/state/ErrorReporter.h"
#include "core/state/NodeRole.h"
#include "core/state/StateContext.h"
#include "core/state/TaskPersistence.h"
#include "core/state/WorkspaceDirectory.h"

#include <QStringList>
#include <functional>

// A real workspace directory over an in-memory settings store, with
// recording stand-ins for the services the concerns share: the node role,
// the error message, the cloud-sync gate and the task database.
struct StateDoubles final : NodeRole, ErrorReporter, CloudSyncGate, TaskPersistence
{
    StateDoubles() : settings(settingsStore, nullptr), workspaces(settings) { }

    bool isClientNodeMode() const override { return clientNode; }
    void setLastErrorMessage(const std::optional<QString> &message) override
    {
        lastError = message;
        if (message)
            errors << *message;
    }
    bool cloudSyncConditionHolds() const override { return cloudSync; }
    QCoro::Task<> pollRemoteTasksAcrossProjects(QString reason) override
    {
        polls << reason;
        if (poll)
            return poll(std::move(reason));
        return [](QString) -> QCoro::Task<> { co_return; }(reason);
    }
    void persistTask(const BL_Task &task) override
    {
        persisted.append(task);
        if (onPersist)
            onPersist(task);
    }

    StateContext context() { return StateContext {workspaces, *this, *this, *this, *this}; }

    MemorySettingsStore settingsStore;
    AppSettings settings;
    WorkspaceDirectory workspaces;
    bool clientNode = false;
    bool cloudSync = false;
    // How a backend poll runs; by default it ends at once.
    std::function<QCoro::Task<>(QString reason)> poll;
    QStringList errors;
    std::optional<QString> lastError;
    std::function<void(const BL_Task &task)> onPersist;
    QStringList polls;
    QList<BL_Task> persisted;
};
