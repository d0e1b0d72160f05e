#pragma once

#include "core/agenttools/ModelUsageSnapshot.h"

#include <QCoroTask>

// What other concerns need of the health and usage snapshot: the one
// prefetch per process and a fresh model-usage read. The health and usage
// monitor implements it; called on the main thread.
class HealthUsageSource
{
public:
    virtual ~HealthUsageSource() = default;

    // Once per process: the health snapshot and the model usage, read in the
    // background.
    virtual void prefetchIfNeeded() = 0;
    // Runs the health checks and stores them as the snapshot; a request
    // while a refresh runs is dropped.
    virtual QCoro::Task<> refreshHealth() = 0;
    // Reads the usage afresh, keeps it as the prefetched usage and answers it.
    virtual QCoro::Task<ModelUsageAPIResponse> readModelUsage() = 0;
};
