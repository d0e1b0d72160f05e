/*
 * Tests the analytics series builders on hand-written event logs: runtime minutes and outcome
 * counts summed into hourly buckets, the interval a task's events make, hourly timelines and the
 * work-summary windows. Logs are built from "type@time" strings by events, and at parses each
 * time. The time-zone test sets TZ through ZoneScope before asking HourCalendar::system for its
 * zone. nonZero turns points back into local hour labels, so the expected values read in the
 * user's wall time.
 */
#include "core/analytics/AnalyticsSeries.h"

#include <QTest>
#include <ctime>

using namespace Analytics;

namespace {

// Aborts the run on an unparsable time, so a typo in a table fails loudly instead of yielding an
// empty time.
TimePoint at(const QString &iso)
{
    const auto time = TimePoint::fromIso8601(iso);
    if (!time)
        qFatal("bad time %s", qPrintable(iso));
    return *time;
}

// "type@2026-03-08T05:50:00Z" items as one task's events.
QList<EventRecord> events(const QStringList &items)
{
    QList<EventRecord> list;
    for (const QString &item : items) {
        const auto parts = item.split(u'@');
        // Each item must hold an '@': the part before it is the event type, the part after it is
        // the time, and the status is left empty.
        list.append(EventRecord {at(parts[1]), parts[0], std::nullopt});
    }
    return list;
}

// Runs the body with TZ naming `zone`, restoring the previous value after.
class ZoneScope
{
public:
    // Records both the old value and whether TZ was set at all, so the destructor can tell an
    // empty value from an absent one; tzset makes the C time functions read the new zone.
    explicit ZoneScope(const QByteArray &zone) : m_previous(qgetenv("TZ")), m_had(qEnvironmentVariableIsSet("TZ"))
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~ZoneScope()
    {
        // Restores exactly the earlier state, unsetting TZ if it had no value before, and then
        // rereads it.
        if (m_had)
            qputenv("TZ", m_previous);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray m_previous;
    bool m_had;
};

// "local ISO hour start=value" for every point of a metric with a value.
QStringList nonZero(const QList<ChartPoint> &points, const QString &metricLabel, const QTimeZone &zone)
{
    QStringList result;
    for (const ChartPoint &point : points) {
        // Points of other metrics and empty buckets are skipped; a value of 60.0 prints as "60".
        if (point.metricLabel != metricLabel || point.value == 0.0)
            continue;
        // The hour start is printed with its offset in the given zone, so the two 01:00 hours of a
        // fall-back night come out distinct (-04:00 and -05:00).
        const QDateTime local = QDateTime::fromSecsSinceEpoch(qint64(point.hour.unixSeconds()), zone);
        result.append(local.toString(Qt::ISODate) + u'=' + QString::number(point.value));
    }
    return result;
}

} // namespace

class TestAnalyticsSeries : public QObject
{
    Q_OBJECT

private slots:
    // The hours a run's minutes and its completion fall into, in the user's
    // time zone as the process sees it (TZ): whole-hour zones, a
    // daylight-saving change either way and a half-hour offset.
    void hourlySumsInTheUsersTimeZone_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QStringList>("minutes");
        QTest::addColumn<QString>("completionHour");

        // In UTC a run from 05:50 to 08:10 gives 10 minutes in the 05:00 hour, a full 60 in the
        // 06:00 and 07:00 hours and 10 in the 08:00 hour; its completion lands in the 08:00 hour.
        QTest::newRow("UTC") << QByteArray("UTC") << "2026-03-08T05:50:00Z"
                             << "2026-03-08T08:10:00Z"
                             << QStringList({"2026-03-08T05:00:00+00:00=10", "2026-03-08T06:00:00+00:00=60",
                                    "2026-03-08T07:00:00+00:00=60", "2026-03-08T08:00:00+00:00=10"})
                             << "2026-03-08T08:00:00+00:00";
        // 02:00 EST becomes 03:00 EDT: the hour after 01:00 is 03:00.
        QTest::newRow("New York, spring forward")
            << QByteArray("America/New_York") << "2026-03-08T06:50:00Z"
            << "2026-03-08T08:10:00Z"
            << QStringList(
                   {"2026-03-08T01:00:00-05:00=10", "2026-03-08T03:00:00-04:00=60", "2026-03-08T04:00:00-04:00=10"})
            << "2026-03-08T04:00:00-04:00";
        // 02:00 EDT becomes 01:00 EST: the hour from 01:00 comes twice.
        QTest::newRow("New York, fall back")
            << QByteArray("America/New_York") << "2026-11-01T05:30:00Z"
            << "2026-11-01T06:40:00Z" << QStringList({"2026-11-01T01:00:00-04:00=30", "2026-11-01T01:00:00-05:00=40"})
            << "2026-11-01T01:00:00-05:00";
        // 05:50Z is 11:20 at +05:30, so the first local hour gets 40 minutes; 08:10Z is 13:40,
        // which gives 40 in the 13:00 hour.
        QTest::newRow("Kolkata, half-hour offset")
            << QByteArray("Asia/Kolkata") << "2026-03-08T05:50:00Z"
            << "2026-03-08T08:10:00Z"
            << QStringList(
                   {"2026-03-08T11:00:00+05:30=40", "2026-03-08T12:00:00+05:30=60", "2026-03-08T13:00:00+05:30=40"})
            << "2026-03-08T13:00:00+05:30";
    }
    void hourlySumsInTheUsersTimeZone()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QStringList, minutes);
        QFETCH(QString, completionHour);
        // Held for the whole test body, so the calendar and every conversion see the row's zone;
        // the id check proves that HourCalendar::system picked it up.
        const ZoneScope scope(zone);
        const HourCalendar calendar = HourCalendar::system();
        QCOMPARE(calendar.timeZone().id(), zone);

        const EventsByTask byTask {{QStringLiteral("t"),
            events({QStringLiteral("taskWorkerSpawned@") + start, QStringLiteral("workerTaskCompleted@") + end})}};
        // The range opens three days before the start and now sits a minute after the end, so the
        // whole run and its completion fall inside it.
        const TimePoint rangeStart = at(start).addSeconds(-3 * 86400.0), now = at(end).addSeconds(60);
        const QList<TimePoint> timeline = calendar.hourlyTimeline(rangeStart, now);
        const QTimeZone local = calendar.timeZone();
        QCOMPARE(nonZero(AnalyticsSeries::buildRuntimePoints(byTask, timeline, rangeStart, now, calendar),
                     QStringLiteral("Succeeded runtime"), local),
            minutes);
        QCOMPARE(nonZero(AnalyticsSeries::buildOutcomePoints(byTask, timeline, rangeStart, now, calendar),
                     QStringLiteral("Succeeded"), local),
            QStringList({completionHour + QStringLiteral("=1")}));
    }

    void runtimeIntervalRule_data()
    {
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<QString>("expected"); // "start end metric", or "none"

        const QString now = QStringLiteral("2026-03-08T20:00:00Z");
        // taskCreated does not open a run; the run starts at the 09:15 spawn and ends at the
        // completion.
        QTest::newRow("spawned then completed") << QStringList({"taskCreated@2026-03-08T09:00:00Z",
            "taskWorkerSpawned@2026-03-08T09:15:00Z", "workerTaskCompleted@2026-03-08T11:45:00Z"})
                                                << "2026-03-08T09:15:00Z 2026-03-08T11:45:00Z succeededRuntime";
        // With no ending event, the run extends to now and counts as running.
        QTest::newRow("still running") << QStringList({"delegationAccepted@2026-03-08T18:30:00Z"})
                                       << "2026-03-08T18:30:00Z " + now + " runningRuntime";
        // Acceptance at 10:00 opens the run, not the later underway event.
        QTest::newRow("failed") << QStringList({"taskAcceptedByWorker@2026-03-08T10:00:00Z",
            "taskActivelyUnderwayByWorker@2026-03-08T10:05:00Z", "workerTaskFailed@2026-03-08T11:00:00Z"})
                                << "2026-03-08T10:00:00Z 2026-03-08T11:00:00Z failedRuntime";
        // The first completion closes the run; a later failure neither reopens it nor relabels it.
        QTest::newRow("completed, then failed on a re-run")
            << QStringList({"taskWorkerSpawned@2026-03-08T07:00:00Z", "workerTaskCompleted@2026-03-08T08:00:00Z",
                   "workerTaskFailed@2026-03-08T12:00:00Z"})
            << "2026-03-08T07:00:00Z 2026-03-08T08:00:00Z succeededRuntime";
        // A later completion wins over an earlier failure and stretches the run to 12:00.
        QTest::newRow("failed, then completed on a re-run")
            << QStringList({"taskWorkerSpawned@2026-03-08T07:00:00Z", "workerTaskFailed@2026-03-08T08:00:00Z",
                   "workerTaskCompleted@2026-03-08T12:00:00Z"})
            << "2026-03-08T07:00:00Z 2026-03-08T12:00:00Z succeededRuntime";
        QTest::newRow("never started") << QStringList(
            {"taskCreated@2026-03-08T07:00:00Z", "workerTaskCompleted@2026-03-08T08:00:00Z"})
                                       << "none";
        // The interval is returned even when its end comes before its start; the chart half of the
        // test then expects no minutes from it.
        QTest::newRow("completion before the start")
            << QStringList({"workerTaskCompleted@2026-03-08T07:00:00Z", "taskWorkerSpawned@2026-03-08T08:00:00Z"})
            << "2026-03-08T08:00:00Z 2026-03-08T07:00:00Z succeededRuntime";
    }
    void runtimeIntervalRule()
    {
        QFETCH(QStringList, log);
        QFETCH(QString, expected);
        const TimePoint now = at(QStringLiteral("2026-03-08T20:00:00Z"));
        const auto interval = AnalyticsSeries::runtimeInterval(events(log), now);
        QCOMPARE(interval
                ? interval->start.toIso8601() + u' ' + interval->end.toIso8601() + u' ' + rawValue(interval->metric)
                : QStringLiteral("none"),
            expected);

        // What the chart gets: a run is cut to the range and never adds a
        // negative or empty span.
        const HourCalendar utc(QTimeZone::utc());
        // The chart covers the day before now, and each row's events lie inside it.
        const TimePoint rangeStart = now.addSeconds(-86400.0);
        const QList<ChartPoint> points = AnalyticsSeries::buildRuntimePoints(
            {{QStringLiteral("t"), events(log)}}, utc.hourlyTimeline(rangeStart, now), rangeStart, now, utc);
        double total = 0;
        for (const ChartPoint &point : points)
            total += point.value;
        // Expected minutes are nothing for an empty or reversed interval, otherwise the part after
        // rangeStart; for spawned then completed, 09:15 to 11:45 gives 150.
        const double expectedMinutes = interval && interval->start < interval->end
            ? std::max(0.0, interval->end.secondsSince(std::max(interval->start, rangeStart))) / 60.0
            : 0.0;
        QCOMPARE(total, expectedMinutes);
    }

    void outcomeRangeEdges()
    {
        const HourCalendar utc(QTimeZone::utc());
        // The range runs from 10:20 to 12:30, so the timeline holds the 10:00, 11:00 and 12:00
        // hours.
        const TimePoint rangeStart = at(QStringLiteral("2026-03-08T10:20:00Z"));
        const TimePoint now = at(QStringLiteral("2026-03-08T12:30:00Z"));
        const EventsByTask byTask {
            {QStringLiteral("a"),
                events({"workerTaskCompleted@2026-03-08T10:05:00Z", "workerTaskCompleted@2026-03-08T10:20:00Z",
                    "workerTaskCompleted@2026-03-08T10:25:00Z", "workerTaskFailed@2026-03-08T12:30:00Z",
                    "workerTaskCompleted@2026-03-08T12:30:01Z", "taskCreated@2026-03-08T11:00:00Z"})},
            // The status is never read.
            {QStringLiteral("b"), {EventRecord {at("2026-03-08T11:10:00Z"), "workerTaskCompleted", "failed"}}},
        };
        const QList<TimePoint> timeline = utc.hourlyTimeline(rangeStart, now);
        QCOMPARE(timeline.size(), 3);
        const QList<ChartPoint> points = AnalyticsSeries::buildOutcomePoints(byTask, timeline, rangeStart, now, utc);
        QList<double> values;
        for (const ChartPoint &point : points)
            values.append(point.value);
        // Values come per hour as succeeded, then failed. Hour 10 counts the 10:20 and 10:25
        // completions, since 10:05 is before the range and its start is inclusive. Hour 11 counts
        // task b. Hour 12 counts the failure at exactly now but not the completion a second later,
        // and taskCreated counts for nothing.
        QCOMPARE(values, QList<double>({2, 0, 1, 0, 0, 1}));
        const qint64 tenOClock = qint64(at(QStringLiteral("2026-03-08T10:00:00Z")).unixSeconds());
        // A point's id carries the hour's unix seconds, printed with a .0, and the outcome name.
        QCOMPARE(points[0].id, QStringLiteral("outcome-%1.0-succeeded").arg(tenOClock));
        QCOMPARE(points[1].metricLabel, QStringLiteral("Failed"));
        QVERIFY(AnalyticsSeries::buildOutcomePoints(byTask, {}, rangeStart, now, utc).isEmpty());
        // An empty timeline gives no points, while no tasks still give a zero point for each of
        // three runtime series in each of the three hours.
        QCOMPARE(AnalyticsSeries::buildRuntimePoints({}, timeline, rangeStart, now, utc).size(), 9);
    }

    void timeline()
    {
        const HourCalendar utc(QTimeZone::utc());
        // Buckets run from the hour holding the start to the hour holding now, both inclusive, so
        // 10:20 to 13:05 gives four.
        QCOMPARE(utc.hourlyTimeline(at("2026-03-08T10:20:00Z"), at("2026-03-08T13:05:00Z")),
            QList<TimePoint>({at("2026-03-08T10:00:00Z"), at("2026-03-08T11:00:00Z"), at("2026-03-08T12:00:00Z"),
                at("2026-03-08T13:00:00Z")}));
        QCOMPARE(utc.hourlyTimeline(at("2026-03-08T10:00:00Z"), at("2026-03-08T10:59:00Z")).size(), 1);
        const TimePoint now = at("2026-03-08T13:05:00Z");
        // A three-day span ending at 13:05 starts at 13:05 three days earlier, so both ends fall
        // in hour 13 and the count is 72 + 1; seven days give 168 + 1.
        QCOMPARE(utc.hourlyTimeline(now.addSeconds(-3 * 86400.0), now).size(), 73);
        QCOMPARE(utc.hourlyTimeline(now.addSeconds(-7 * 86400.0), now).size(), 169);
    }

    void workSummaryWindows()
    {
        const TimePoint now = at(QStringLiteral("2026-03-08T12:00:00Z"));
        const EventsByTask byTask {{QStringLiteral("a"),
            events({"workerTaskCompleted@2026-03-08T11:30:00Z", "workerTaskCompleted@2026-03-08T11:00:00Z",
                "workerTaskFailed@2026-03-08T10:00:00Z", "workerTaskCompleted@2026-03-07T00:00:00Z",
                "workerTaskCompleted@2026-03-08T12:00:01Z", "taskCreated@2026-03-08T11:59:00Z"})}};
        // Now is 12:00. The past hour holds the 11:30 and 11:00 completions, one hour back being
        // inclusive, while the 10:00 failure falls outside it. The past day adds that failure, and
        // the past 3 days add the completion 36 hours back. Neither the completion a second after
        // now nor taskCreated is ever counted.
        const QList<WorkSummary> summaries = AnalyticsSeries::workSummaries(byTask, now);
        QCOMPARE(summaries,
            QList<WorkSummary>({{"Past hour", "Past hour", 2, 0}, {"Past day", "Past day", 2, 1},
                {"Past 3 days", "Past 3 days", 3, 1}}));
    }
};

QTEST_GUILESS_MAIN(TestAnalyticsSeries)
#include "tst_analyticsseries.moc"
