#pragma once

#include "core/common/TimePoint.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <optional>

// The values the analytics model, its series and its page share.
namespace Analytics {

enum class ViewMode { outcomes, runtime };
enum class ProjectScope { selected, all };
enum class OutcomeMetric { succeeded, failed };
enum class RuntimeMetric { succeededRuntime, failedRuntime, runningRuntime };

// "outcomes" or "runtime": part of the chart cache key.
QString caseName(ViewMode mode);
QString rawValue(OutcomeMetric metric);
QString rawValue(RuntimeMetric metric);
std::optional<RuntimeMetric> runtimeMetricFromRaw(QStringView raw);
// "Succeeded", "Failed", "Succeeded runtime", …
QString label(OutcomeMetric metric);
QString label(RuntimeMetric metric);
inline constexpr OutcomeMetric kOutcomeMetrics[] = {OutcomeMetric::succeeded, OutcomeMetric::failed};
inline constexpr RuntimeMetric kRuntimeMetrics[]
    = {RuntimeMetric::succeededRuntime, RuntimeMetric::failedRuntime, RuntimeMetric::runningRuntime};

// One accepted line of a task's event log.
struct EventRecord
{
    TimePoint timestamp;
    QString eventType;
    std::optional<QString> status;
    friend bool operator==(const EventRecord &, const EventRecord &) = default;
};

// Task key → that task's events, oldest first (equal times in file order).
using EventsByTask = QHash<QString, QList<EventRecord>>;
// Fingerprint key → "mtime seconds:size"; ordered by key.
using Fingerprints = QMap<QString, QString>;

// One bar of the chart: a metric's value in one hour.
struct ChartPoint
{
    QString id;
    TimePoint hour;
    QString metricLabel;
    double value = 0.0;
    friend bool operator==(const ChartPoint &, const ChartPoint &) = default;
};

// Completed and failed runs in one rolling window ending now.
struct WorkSummary
{
    QString id;
    QString title;
    int completed = 0;
    int failed = 0;
    friend bool operator==(const WorkSummary &, const WorkSummary &) = default;
};

// One submitter's row of the leaderboard.
struct LeaderboardEntry
{
    QString id;
    QString name;
    int tasks = 0;
    int sharePercent = 0;
    friend bool operator==(const LeaderboardEntry &, const LeaderboardEntry &) = default;
};

// A span of worker time on one task and how the run ended.
struct RuntimeInterval
{
    TimePoint start;
    TimePoint end;
    RuntimeMetric metric = RuntimeMetric::runningRuntime;
    friend bool operator==(const RuntimeInterval &, const RuntimeInterval &) = default;
};

} // namespace Analytics
