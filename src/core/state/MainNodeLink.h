#pragma once

#include "core/agenttools/HealthCheckResult.h"
#include "core/agenttools/ModelUsageSnapshot.h"

#include <QCoroTask>

// What other concerns ask of the main node a client node mirrors: its ping
// and its model-usage answer. The client node implements it; called on the
// main thread.
class MainNodeLink
{
public:
    virtual ~MainNodeLink() = default;

    // GET "/api/workspaces" on the main node; never fails (a failure is an
    // unsuccessful ping with its message).
    virtual QCoro::Task<ClientNodePing> checkClientNodePing() = 0;
    // The main node's model-usage answer; never fails (a failure is its message).
    virtual QCoro::Task<ModelUsageAPIResponse> fetchClientNodeModelUsage() = 0;
};
