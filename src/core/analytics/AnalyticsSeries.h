#pragma once

#include "core/analytics/AnalyticsRecords.h"
#include "core/analytics/HourCalendar.h"

#include <QList>
#include <array>
#include <map>
#include <optional>

// The hourly chart series and the rolling work summaries, built from the
// events of the logs. Pure computations over their arguments.
namespace AnalyticsSeries {

// Seconds by metric (in the order of kRuntimeMetrics) for each hour start,
// keyed by the hour's reference seconds.
using RuntimeTable = std::map<double, std::array<double, 3>>;

// "<prefix>-<hour's Unix seconds, shortest text, whole ones with .0>-<raw>".
QString chartPointID(const QString &prefix, TimePoint hour, const QString &rawValue);

// Two points per timeline hour (succeeded, failed): the completion and
// failure events from `rangeStart` to `now`, both included, counted in the
// hour that holds them.
QList<Analytics::ChartPoint> buildOutcomePoints(const Analytics::EventsByTask &eventsByTask,
    const QList<TimePoint> &timeline, TimePoint rangeStart, TimePoint now, const HourCalendar &calendar);

// Three points per timeline hour: minutes of worker time in that hour, by how
// the task's run ended, its interval cut to the range.
QList<Analytics::ChartPoint> buildRuntimePoints(const Analytics::EventsByTask &eventsByTask,
    const QList<TimePoint> &timeline, TimePoint rangeStart, TimePoint now, const HourCalendar &calendar);

// From a task's first start-type event to its first completion anywhere in
// the list, else its first failure, else `now` (still running); nothing when
// the worker never began.
std::optional<Analytics::RuntimeInterval> runtimeInterval(const QList<Analytics::EventRecord> &events, TimePoint now);

// Adds the interval's seconds, split at hour boundaries, under `metric`.
void distributeRuntime(const Analytics::RuntimeInterval &interval, Analytics::RuntimeMetric metric, RuntimeTable &table,
    const HourCalendar &calendar);

// "Past hour", "Past day" and "Past 3 days": completion and failure events
// from the window's start to `now`, both included, over every task.
QList<Analytics::WorkSummary> workSummaries(const Analytics::EventsByTask &eventsByTask, TimePoint now);

} // namespace AnalyticsSeries
