#pragma once

#include "core/agenttools/HealthCheckResult.h"
#include "core/agenttools/ModelUsageSnapshot.h"

#include <QCoroTask>
#include <QUrl>
#include <optional>

// What the health checks and the model-usage read need of node sharing: the
// role, the main node's answers on a client node, and the local viewer. The
// application state implements it; called on the main thread.
class NodeSharing
{
public:
    virtual ~NodeSharing() = default;

    virtual bool isClientNodeMode() const = 0;
    // The main node's ping; never fails (a failure is an unsuccessful ping).
    virtual QCoro::Task<ClientNodePing> checkClientNodePing() = 0;
    // The main node's usage answer; never fails (a failure is its message).
    virtual QCoro::Task<ModelUsageAPIResponse> fetchClientNodeModelUsage() = 0;
    virtual bool isLocalTaskViewerRunning() const = 0;
    virtual bool hasAttemptedLocalServerStart() const = 0;
    // The running viewer's share link, if any.
    virtual std::optional<QUrl> localTaskViewerURL() const = 0;
};
