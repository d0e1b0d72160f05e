#pragma once

#include "core/platform/SettingsStore.h"
#include "core/state/AppSettings.h"
#include "core/state/CloudSyncGate.h"
#include "core/state/ErrorReporter.h"
#include "core/state/NodeRole.h"
#include "core/state/RemoteSyncSwitch.h"
#include "core/state/StateContext.h"
#include "core/state/TaskPersistence.h"
#include "core/state/WorkspaceDirectory.h"

#include <QStringList>
#include <functional>

// Turns client-node mode on and off on a real node role: `x.clientNode = true`.
struct ClientNodeSwitch
{
    NodeRole &role;
    ClientNodeSwitch &operator=(bool on)
    {
        role.setCurrentNodeType(on ? BL_NodeType::clientNode : BL_NodeType::mainNode);
        return *this;
    }
    operator bool() const { return role.isClientNodeMode(); }
};

// A real workspace directory, node role and remote sync switch over an
// in-memory settings store, with recording stand-ins for the services the
// concerns share: the error message, cloud sync and the task database.
struct StateDoubles final : ErrorReporter, CloudSyncGate, TaskPersistence
{
    StateDoubles() : settings(settingsStore, nullptr), role(settings), remoteSync(settings), workspaces(settings) { }
    void setLastErrorMessage(const std::optional<QString> &message) override
    {
        lastError = message;
        if (message)
            errors << *message;
    }
    bool cloudSyncConditionHolds() const override { return cloudSync; }
    bool remoteSyncFeatureEnabled() const override { return remoteSync.isEnabled(); }
    QCoro::Task<bool> ensureNodeRegistrationIfNeeded() override
    {
        ++registrations;
        return []() -> QCoro::Task<bool> { co_return true; }();
    }
    void forgetNodeRegistration() override { ++forgottenRegistrations; }
    void forgetProjectSyncEntries(const QUuid &, const QList<QUuid> &taskIDs) override
    {
        forgottenSyncTaskCounts << taskIDs.size();
    }
    bool shouldAttemptRemotePoll(const QString &reason) override
    {
        gateQuestions << QStringLiteral("poll ") + reason;
        return openGates;
    }
    QCoro::Task<> emitHeartbeatFromHealthCheck(
        QList<HealthCheckResult> results, std::optional<TimePoint> checkedAt) override
    {
        if (emitHeartbeat)
            return emitHeartbeat(std::move(results), checkedAt);
        return []() -> QCoro::Task<> { co_return; }();
    }
    void requestRemoteTaskDeletion(const QUuid &, const QUuid &taskID) override
    {
        if (onSyncCall)
            onSyncCall(QStringLiteral("remote-delete"), taskID);
    }
    void forgetTaskSyncEntries(const QUuid &taskID) override
    {
        if (onSyncCall)
            onSyncCall(QStringLiteral("forget"), taskID);
    }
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

    QFuture<Result<void>> persistTaskAtOnce(const BL_Task &task) override
    {
        persistTask(task);
        return QtFuture::makeReadyFuture(Result<void>::success());
    }
    void dropWaitingWrites(const QUuid &taskID) override { droppedWrites.append(taskID); }

    bool tasksAwaitSaving() const override { return awaitingSaves; }
    void whenTaskStored(const QUuid &, std::function<void()> stored) override { stored(); }

    StateContext context() { return StateContext {workspaces, role, *this, *this, *this}; }

    MemorySettingsStore settingsStore;
    AppSettings settings;
    NodeRole role;
    RemoteSyncSwitch remoteSync;
    WorkspaceDirectory workspaces;
    ClientNodeSwitch clientNode {role};
    bool cloudSync = false;
    int registrations = 0;
    int forgottenRegistrations = 0;
    QList<qsizetype> forgottenSyncTaskCounts;
    // The gate's answer, and what it was asked ("poll interval").
    bool openGates = false;
    QStringList gateQuestions;
    // How a heartbeat runs; by default it ends at once.
    std::function<QCoro::Task<>(QList<HealthCheckResult>, std::optional<TimePoint>)> emitHeartbeat;
    // Told of each deleted task's "remote-delete" and "forget".
    std::function<void(const QString &what, const QUuid &taskID)> onSyncCall;
    // How a backend poll runs; by default it ends at once.
    std::function<QCoro::Task<>(QString reason)> poll;
    QStringList errors;
    std::optional<QString> lastError;
    std::function<void(const BL_Task &task)> onPersist;
    QStringList polls;
    QList<BL_Task> persisted;
    QList<QUuid> droppedWrites;
    bool awaitingSaves = false;
};
