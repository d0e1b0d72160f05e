#pragma once

#include "core/common/TimePoint.h"
#include "core/platform/ApplicationActivity.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

// When a client node's syncs run: admission of each reason (the timer's
// "interval" syncs spaced by the back-off and, in the background, by 8 s),
// one sync at a time with the reasons that arrive meanwhile queued, and the
// back-off after failed timer syncs. A mode generation, raised by every mode
// switch, tells a sync's outcome whether it still counts. Main thread only.
class ClientNodeSyncSchedule
{
public:
    static constexpr double pollInterval = 2.0; // after a successful timer sync
    static constexpr double backoffMaxInterval = 60.0;
    static constexpr double inactiveInterval = 8.0; // timer syncs while in the background
    static constexpr int maxFailureCount = 8;
    static inline const QString intervalReason = QStringLiteral("interval");
    // Queued reasons are taken in this order; others after them, by text.
    static const QStringList &reasonOrder();

    ClientNodeSyncSchedule(const Clock &clock, ApplicationActivity activity);

    // Refused outside client-node mode; every reason but "interval" is
    // admitted; "interval" must wait for the back-off and, while the
    // application is not active, 8 s after the last admitted one.
    bool shouldAttemptClientNodeSync(const QString &reason, bool clientNodeMode);
    // Counts an "interval" sync's outcome and sets when the next may start.
    void recordClientNodeSyncOutcome(bool success, const QString &reason);

    bool isInFlight() const { return m_inFlight; }
    void setInFlight(bool inFlight) { m_inFlight = inFlight; }
    void enqueue(const QString &reason) { m_queued.insert(reason); }
    std::optional<QString> dequeueNextQueuedClientNodeSyncReason();
    const QSet<QString> &queuedReasons() const { return m_queued; }

    // A mode switch: the queue empties, the in-flight mark clears and the
    // generation moves on, so what an older sync brings back is dropped.
    void beginGeneration();
    quint64 generation() const { return m_generation; }

    int failureCount() const { return m_failureCount; }
    TimePoint nextAllowedAt() const { return m_nextAllowedAt; }
    const std::optional<TimePoint> &lastIntervalAttemptAt() const { return m_lastIntervalAttemptAt; }

private:
    const Clock &m_clock;
    ApplicationActivity m_activity;
    bool m_inFlight = false;
    QSet<QString> m_queued;
    quint64 m_generation = 0;
    int m_failureCount = 0;
    TimePoint m_nextAllowedAt = TimePoint::fromReferenceSeconds(-1e12); // the distant past
    std::optional<TimePoint> m_lastIntervalAttemptAt;
};
