#pragma once

#include "core/agenttools/ModelUsageSnapshot.h"

#include <QCoroTask>

// What the model-usage read asks of the running program. The health and usage
// monitor implements it over the node role and the link to the main node, the
// models page through the application state; members are called on the main
// thread.
class ModelUsageHost
{
public:
    virtual ~ModelUsageHost() = default;

    // This node mirrors a main node; the usage then comes from that node.
    virtual bool isClientNodeMode() const = 0;
    // The main node's model-usage answer; never fails (failures come back as
    // its message).
    virtual QCoro::Task<ModelUsageAPIResponse> fetchClientNodeModelUsage() = 0;
};
