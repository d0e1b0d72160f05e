/*
 * Turns per-task event lists into chart points and rolling summaries. Outcome points count
 * completion and failure events per calendar hour. Runtime points take one interval per task, clip
 * it to the range, split it across hour boundaries into a RuntimeTable and report minutes. Both
 * give points only for hours of the given timeline, filled with zeros where nothing happened, with
 * ids from chartPointID. workSummaries counts the same outcome events over three fixed windows
 * ending now.
 */
#include "core/analytics/AnalyticsSeries.h"

#include <cmath>
#include <map>

using namespace Analytics;

namespace AnalyticsSeries {

namespace {

    // The two event types that mark how a run ended; both outcome counting and runtime intervals
    // match on them.
    const QString kCompleted = QStringLiteral("workerTaskCompleted");
    const QString kFailed = QStringLiteral("workerTaskFailed");

    // Any of these four types counts as the worker beginning a task.
    bool isStartType(const QString &eventType)
    {
        return eventType == QLatin1String("taskActivelyUnderwayByWorker")
            || eventType == QLatin1String("taskWorkerSpawned") || eventType == QLatin1String("taskAcceptedByWorker")
            || eventType == QLatin1String("delegationAccepted");
    }

    std::optional<OutcomeMetric> outcomeOf(const QString &eventType)
    {
        if (eventType == kCompleted)
            return OutcomeMetric::succeeded;
        if (eventType == kFailed)
            return OutcomeMetric::failed;
        return std::nullopt;
    }

    // Returns a pointer into `events`, valid only while that list lives unchanged.
    const EventRecord *firstOfType(const QList<EventRecord> &events, const QString &type)
    {
        for (const EventRecord &event : events)
            if (event.eventType == type)
                return &event;
        return nullptr;
    }

    QString shortestNumberText(double value)
    {
        // Whole finite values below 1e16 in magnitude print as an integer plus ".0", and the bound
        // keeps the qint64 cast in range; 1700000000 gives "1700000000.0", 1.5 gives "1.5".
        if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e16)
            return QString::number(static_cast<qint64>(value)) + QStringLiteral(".0");
        return QString::number(value, 'g', QLocale::FloatingPointShortest);
    }

} // namespace

QString chartPointID(const QString &prefix, TimePoint hour, const QString &rawValue)
{
    // For example "outcome-1700000000.0-succeeded"; the id uses Unix seconds while table keys use
    // reference seconds.
    return prefix + u'-' + shortestNumberText(hour.unixSeconds()) + u'-' + rawValue;
}

QList<ChartPoint> buildOutcomePoints(const EventsByTask &eventsByTask, const QList<TimePoint> &timeline,
    TimePoint rangeStart, TimePoint now, const HourCalendar &calendar)
{
    // An ordered map keyed by the hour's reference seconds; the array index is the OutcomeMetric
    // value (succeeded 0, failed 1).
    std::map<double, std::array<int, 2>> counts;
    for (const QList<EventRecord> &events : eventsByTask) {
        for (const EventRecord &event : events) {
            // Both range ends are inclusive.
            if (event.timestamp < rangeStart || event.timestamp > now)
                continue;
            const auto metric = outcomeOf(event.eventType);
            if (!metric)
                continue;
            // A moment the calendar cannot place keys itself and so meets no
            // timeline hour.
            const TimePoint hour = calendar.hourStart(event.timestamp).value_or(event.timestamp);
            ++counts[hour.referenceSeconds()][static_cast<int>(*metric)];
        }
    }
    QList<ChartPoint> points;
    points.reserve(timeline.size() * 2);
    for (const TimePoint &hour : timeline) {
        const auto found = counts.find(hour.referenceSeconds());
        for (OutcomeMetric metric : kOutcomeMetrics) {
            // Hours without events count zero, so every timeline hour yields exactly two points,
            // in kOutcomeMetrics order.
            const int count = found == counts.end() ? 0 : found->second[static_cast<int>(metric)];
            points.append(ChartPoint {
                chartPointID(QStringLiteral("outcome"), hour, rawValue(metric)), hour, label(metric), double(count)});
        }
    }
    return points;
}

std::optional<RuntimeInterval> runtimeInterval(const QList<EventRecord> &events, TimePoint now)
{
    // The first start-type event in list order, which is the oldest.
    const auto start = std::find_if(
        events.begin(), events.end(), [](const EventRecord &event) { return isStartType(event.eventType); });
    if (start == events.end())
        return std::nullopt;
    // A completion anywhere wins over a failure; a failure at 10:00 and a completion at 10:30 give
    // succeeded, ending 10:30. The end may precede the start; the caller's clip drops such
    // intervals.
    if (const EventRecord *completed = firstOfType(events, kCompleted))
        return RuntimeInterval {start->timestamp, completed->timestamp, RuntimeMetric::succeededRuntime};
    if (const EventRecord *failed = firstOfType(events, kFailed))
        return RuntimeInterval {start->timestamp, failed->timestamp, RuntimeMetric::failedRuntime};
    return RuntimeInterval {start->timestamp, now, RuntimeMetric::runningRuntime};
}

void distributeRuntime(
    const RuntimeInterval &interval, RuntimeMetric metric, RuntimeTable &table, const HourCalendar &calendar)
{
    // Each pass covers from the cursor to the earlier of the interval end and the next hour start.
    // 10:40–12:15 adds 1200 s to 10:00, 3600 s to 11:00 and 900 s to 12:00. If the calendar cannot
    // place an hour, the rest is dropped.
    TimePoint cursor = interval.start;
    while (cursor < interval.end) {
        const auto hour = calendar.hourStart(cursor);
        if (!hour)
            return;
        const auto next = calendar.nextHourStart(*hour);
        if (!next)
            return;
        const TimePoint segmentEnd = interval.end < *next ? interval.end : *next;
        table[hour->referenceSeconds()][static_cast<int>(metric)] += segmentEnd.secondsSince(cursor);
        cursor = segmentEnd;
    }
}

QList<ChartPoint> buildRuntimePoints(const EventsByTask &eventsByTask, const QList<TimePoint> &timeline,
    TimePoint rangeStart, TimePoint now, const HourCalendar &calendar)
{
    RuntimeTable table;
    for (const QList<EventRecord> &events : eventsByTask) {
        const auto interval = runtimeInterval(events, now);
        if (!interval)
            continue;
        // With a range start of 09:00, an interval of 08:00–09:30 becomes 09:00–09:30; intervals
        // wholly outside the range, or inverted, end up with start >= end and add nothing.
        const RuntimeInterval clipped {
            std::max(rangeStart, interval->start), std::min(now, interval->end), interval->metric};
        if (clipped.start < clipped.end)
            distributeRuntime(clipped, clipped.metric, table, calendar);
    }
    QList<ChartPoint> points;
    points.reserve(timeline.size() * 3);
    for (const TimePoint &hour : timeline) {
        const auto found = table.find(hour.referenceSeconds());
        for (RuntimeMetric metric : kRuntimeMetrics) {
            // Table seconds become minutes: 1200 s charts as 20.0.
            const double seconds = found == table.end() ? 0.0 : found->second[static_cast<int>(metric)];
            points.append(ChartPoint {
                chartPointID(QStringLiteral("runtime"), hour, rawValue(metric)), hour, label(metric), seconds / 60.0});
        }
    }
    return points;
}

QList<WorkSummary> workSummaries(const EventsByTask &eventsByTask, TimePoint now)
{
    struct Window
    {
        QString title;
        double seconds;
    };
    // One hour, one day and three days, in seconds.
    const Window windows[] = {{QStringLiteral("Past hour"), 3600.0}, {QStringLiteral("Past day"), 86400.0},
        {QStringLiteral("Past 3 days"), 259200.0}};
    QList<WorkSummary> summaries;
    for (const Window &window : windows)
        summaries.append(WorkSummary {window.title, window.title, 0, 0});
    for (const QList<EventRecord> &events : eventsByTask) {
        for (const EventRecord &event : events) {
            const auto metric = outcomeOf(event.eventType);
            if (!metric || event.timestamp > now)
                continue;
            // An event counts in each window it falls in, so a completion 30 minutes old adds to
            // all three; window starts are inclusive.
            for (qsizetype i = 0; i < summaries.size(); ++i) {
                if (event.timestamp < now.addSeconds(-windows[i].seconds))
                    continue;
                if (*metric == OutcomeMetric::succeeded)
                    ++summaries[i].completed;
                else
                    ++summaries[i].failed;
            }
        }
    }
    return summaries;
}

} // namespace AnalyticsSeries
