#pragma once

#include "core/agenttools/BrimlockHealthRunner.h"
#include "core/agenttools/CodexBarUsageRunner.h"
#include "core/agenttools/HealthCheckResult.h"
#include "core/agenttools/ModelUsageSnapshot.h"
#include "core/common/CoroutineScope.h"
#include "core/common/TimePoint.h"
#include "core/state/CloudSyncGate.h"
#include "core/state/HealthUsageSource.h"
#include "core/state/LocalViewerStatus.h"
#include "core/state/MainNodeLink.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <optional>

class NodeRole;

// The health and usage snapshot: the one-time prefetch at start-up, the
// health refresh (one at a time; a request while one runs is dropped) and the
// latest health batch and model-usage read that the sidebar and the health
// and model-usage pages show before their own runs finish. Main thread only;
// the checks and the usage command run off it.
class HealthUsageMonitor final : public QObject, public HealthUsageSource
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HealthUsageMonitor)

public:
    // The ping's texts while no main node can be asked.
    static inline const QString kPingCommand = QStringLiteral("Ping Main Node");
    static inline const QString kMainNodeNotConfigured = QStringLiteral("Set a valid main-node LAN host and port.");

    // What the checks and the usage read ask besides their tools; all of it
    // outlives the monitor.
    struct Sources
    {
        // On a client node the checks only ping the main node, and the usage
        // comes from it.
        const NodeRole &role;
        MainNodeLink &mainNode;
        // The local board server the checks look at.
        const LocalViewerStatus &localViewer;
        // Sends the heartbeat of a stored batch.
        CloudSyncGate &cloudSync;
    };

    // `clock` stamps a client node's ping and must outlive the monitor. The
    // options say how the checks and the usage read find and run their tools.
    HealthUsageMonitor(const Clock &clock, HealthCheckOptions healthChecks, CodexBarUsageOptions modelUsage,
        Sources sources, QObject *parent = nullptr);
    ~HealthUsageMonitor() override;

    // Once per monitor: the health snapshot and the model usage, read in the
    // background. Later calls, also during the first prefetch, start nothing.
    void prefetchIfNeeded() override;
    // Runs the health checks (on a client node: the main-node ping) and
    // stores them as the snapshot; a request while a refresh runs, including
    // the heartbeat after it, is dropped.
    QCoro::Task<> refreshHealth() override;
    // Stores a batch as the snapshot, replacing the previous one whole, then
    // attempts the heartbeat. `source` is a free label.
    QCoro::Task<> applyHealth(QList<HealthCheckResult> results, std::optional<TimePoint> checkedAt, QString source);
    // Reads the usage afresh, stores it as the prefetched usage and answers
    // it. Two calls at once run two reads. Never fails.
    QCoro::Task<ModelUsageAPIResponse> readModelUsage() override;

    // Nothing without a snapshot; false when any check failed.
    std::optional<bool> latestHealthIsHealthy() const;
    const QList<HealthCheckResult> &healthResults() const { return m_healthResults; }
    const std::optional<TimePoint> &healthLastUpdated() const { return m_healthLastUpdated; }
    const std::optional<QList<ModelUsageSnapshot>> &modelUsage() const { return m_modelUsage; }
    const std::optional<QString> &modelErrorMessage() const { return m_modelErrorMessage; }
    const std::optional<TimePoint> &modelLastUpdated() const { return m_modelLastUpdated; }
    bool isRefreshingHealth() const { return m_isRefreshingHealth; }
    bool hasPrefetched() const { return m_hasPrefetched; }

signals:
    // The health half of the snapshot changed (a stored batch).
    void healthChanged();
    // The model-usage half changed.
    void modelUsageChanged();

private:
    class HealthSource;
    class UsageSource;

    QCoro::Task<> prefetch();
    // Stores a usage read; reported only when any of its three fields changed.
    void storeModelUsage(const std::optional<QList<ModelUsageSnapshot>> &usage,
        const std::optional<QString> &errorMessage, const std::optional<TimePoint> &lastCheckedAt);

    const Clock &m_clock;
    HealthCheckOptions m_healthCheckOptions;
    CodexBarUsageOptions m_modelUsageOptions;
    Sources m_sources;
    QList<HealthCheckResult> m_healthResults;
    std::optional<TimePoint> m_healthLastUpdated;
    std::optional<QList<ModelUsageSnapshot>> m_modelUsage;
    std::optional<QString> m_modelErrorMessage;
    std::optional<TimePoint> m_modelLastUpdated;
    bool m_isRefreshingHealth = false;
    bool m_hasPrefetched = false;
    CoroutineScope m_scope; // last: its coroutines end before the state above
};
