/*
 * Maps the analytics enums to stable raw strings and to display labels; runtimeMetricFromRaw
 * reverses rawValue by trying each metric in kRuntimeMetrics.
 */
#include "core/analytics/AnalyticsRecords.h"

namespace Analytics {

QString caseName(ViewMode mode)
{
    // Any mode other than runtime yields "outcomes".
    return mode == ViewMode::runtime ? QStringLiteral("runtime") : QStringLiteral("outcomes");
}

QString rawValue(OutcomeMetric metric)
{
    return metric == OutcomeMetric::succeeded ? QStringLiteral("succeeded") : QStringLiteral("failed");
}

QString rawValue(RuntimeMetric metric)
{
    // runningRuntime, and any value outside the enum, fall through to the return after the switch.
    switch (metric) {
    case RuntimeMetric::succeededRuntime:
        return QStringLiteral("succeededRuntime");
    case RuntimeMetric::failedRuntime:
        return QStringLiteral("failedRuntime");
    case RuntimeMetric::runningRuntime:
        break;
    }
    return QStringLiteral("runningRuntime");
}

std::optional<RuntimeMetric> runtimeMetricFromRaw(QStringView raw)
{
    // A linear match over the three raw strings; "failedRuntime" gives failedRuntime, while an
    // unknown or differently cased string gives nullopt.
    for (RuntimeMetric metric : kRuntimeMetrics)
        if (raw == rawValue(metric))
            return metric;
    return std::nullopt;
}

QString label(OutcomeMetric metric)
{
    return metric == OutcomeMetric::succeeded ? QStringLiteral("Succeeded") : QStringLiteral("Failed");
}

QString label(RuntimeMetric metric)
{
    switch (metric) {
    case RuntimeMetric::succeededRuntime:
        return QStringLiteral("Succeeded runtime");
    case RuntimeMetric::failedRuntime:
        return QStringLiteral("Failed runtime");
    case RuntimeMetric::runningRuntime:
        break;
    }
    return QStringLiteral("Running runtime");
}

} // namespace Analytics
