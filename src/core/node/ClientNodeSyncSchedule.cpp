/*
 * Decides when a client node may sync with its main node. Any reason other than the interval
 * passes whenever client-node mode is on. Interval syncs are held back by the next allowed time,
 * which recordClientNodeSyncOutcome pushes out with doubling waits after failures, and by a longer
 * gap while the application is inactive. Queued reasons are handed out in a fixed priority order,
 * and beginGeneration drops the queue and clears the in-flight flag.
 */
#include "core/node/ClientNodeSyncSchedule.h"

#include "core/common/Logging.h"

#include <algorithm>
#include <cmath>

const QStringList &ClientNodeSyncSchedule::reasonOrder()
{
    static const QStringList order {
        QStringLiteral("client-create"),
        QStringLiteral("client-move"),
        QStringLiteral("client-delete"),
        QStringLiteral("client-cancel"),
        QStringLiteral("client-delegate"),
        QStringLiteral("client-clear-done"),
        QStringLiteral("manual-refresh"),
        QStringLiteral("bootstrap"),
        QStringLiteral("mode-enabled"),
        intervalReason,
    };
    return order;
}

ClientNodeSyncSchedule::ClientNodeSyncSchedule(const Clock &clock, ApplicationActivity activity)
    : m_clock(clock), m_activity(std::move(activity))
{
}

bool ClientNodeSyncSchedule::shouldAttemptClientNodeSync(const QString &reason, bool clientNodeMode)
{
    if (!clientNodeMode)
        return false;
    if (reason != intervalReason)
        return true;
    const TimePoint now = m_clock.now();
    if (now < m_nextAllowedAt)
        return false;
    // The first interval attempt passes even when the application is inactive, since there is no
    // earlier attempt to measure from. Only attempts that are allowed update the timestamp.
    if (!m_activity.active() && m_lastIntervalAttemptAt
        && now.secondsSince(*m_lastIntervalAttemptAt) < inactiveInterval)
        return false;
    m_lastIntervalAttemptAt = now;
    return true;
}

void ClientNodeSyncSchedule::recordClientNodeSyncOutcome(bool success, const QString &reason)
{
    if (reason != intervalReason)
        return;
    double wait = pollInterval;
    if (success) {
        m_failureCount = 0;
    } else {
        m_failureCount = std::min(m_failureCount + 1, maxFailureCount);
        // The wait doubles with each failure in a row: 1, 2, then 4 times pollInterval for the
        // first three, capped at backoffMaxInterval. The count stops at maxFailureCount, so the
        // power does not grow without bound.
        wait = std::min(pollInterval * std::pow(2.0, m_failureCount - 1), backoffMaxInterval);
        qCDebug(lcNode) << "client-node sync failed" << m_failureCount << "time(s) in a row; next in" << wait << "s";
    }
    m_nextAllowedAt = m_clock.now().addSeconds(wait);
}

std::optional<QString> ClientNodeSyncSchedule::dequeueNextQueuedClientNodeSyncReason()
{
    if (m_queued.isEmpty())
        return std::nullopt;
    for (const QString &reason : reasonOrder()) {
        if (m_queued.remove(reason))
            return reason;
    }
    // Reasons outside the fixed order come after all the listed ones, smallest string first.
    const QString smallest = *std::min_element(m_queued.cbegin(), m_queued.cend());
    m_queued.remove(smallest);
    return smallest;
}

void ClientNodeSyncSchedule::beginGeneration()
{
    m_queued.clear();
    m_inFlight = false;
    ++m_generation;
}
