// The health and usage snapshot: the façade over HealthUsageMonitor, and what
// the checks and the usage read ask of the main node and the board server.
#include "core/state/AppState.h"

#include "core/state/HealthUsageMonitor.h"

void AppState::prefetchSidebarDataIfNeeded()
{
    m_health->prefetchIfNeeded();
}

// Each await performs a new read through the health monitor.
QCoro::Task<ModelUsageAPIResponse> AppState::latestModelUsagePayload()
{
    return m_health->readModelUsage();
}

QCoro::Task<> AppState::refreshHealthSnapshot()
{
    return m_health->refreshHealth();
}

// Results and source are taken by value and moved, so the coroutine owns them across suspensions.
QCoro::Task<> AppState::applyHealthSnapshot(
    QList<HealthCheckResult> results, std::optional<TimePoint> checkedAt, QString source)
{
    return m_health->applyHealth(std::move(results), checkedAt, std::move(source));
}

// Tri-state: true, false, or no value, as the monitor reports.
std::optional<bool> AppState::latestHealthIsHealthy() const
{
    return m_health->latestHealthIsHealthy();
}

// The prefetched readers return references into the monitor, which follow its later refreshes.
const QList<HealthCheckResult> &AppState::prefetchedHealthResults() const
{
    return m_health->healthResults();
}

const std::optional<TimePoint> &AppState::prefetchedHealthLastUpdated() const
{
    return m_health->healthLastUpdated();
}

const std::optional<QList<ModelUsageSnapshot>> &AppState::prefetchedModelUsage() const
{
    return m_health->modelUsage();
}

const std::optional<QString> &AppState::prefetchedModelErrorMessage() const
{
    return m_health->modelErrorMessage();
}

const std::optional<TimePoint> &AppState::prefetchedModelLastUpdated() const
{
    return m_health->modelLastUpdated();
}

bool AppState::isRefreshingHealthSnapshot() const
{
    return m_health->isRefreshingHealth();
}

bool AppState::hasPrefetchedSidebarData() const
{
    return m_health->hasPrefetched();
}

// Goes through localTaskViewerShareURL, which returns no URL when no local viewer host exists.
std::optional<QUrl> AppState::localTaskViewerURL() const
{
    return localTaskViewerShareURL();
}
