/*
 * Finds where the wall-clock hours of one zone begin, for moments given as TimePoints. hourStart
 * floors a moment to a whole second, subtracts how far the zone's wall clock is into its hour at
 * that second, and then moves the start forward to the zone's last offset change if the offset
 * differs at the computed start. nextHourStart steps one hour ahead and snaps that moment back
 * through hourStart, and hourlyTimeline chains the two from the hour holding `from` to the hour
 * holding `to`.
 */
#include "core/analytics/HourCalendar.h"

#include <QDateTime>
#include <cmath>

namespace {

constexpr qint64 kHour = 3600;
// 0001-01-01 and 9999-12-31 23:59:59 UTC in Unix seconds.
constexpr double kFirstMoment = -62135596800.0;
constexpr double kLastMoment = 253402300799.0;

bool placeable(double unixSeconds)
{
    return std::isfinite(unixSeconds) && unixSeconds >= kFirstMoment && unixSeconds <= kLastMoment;
}

} // namespace

HourCalendar::HourCalendar(QTimeZone zone) : m_zone(zone.isValid() ? std::move(zone) : QTimeZone::utc())
{
}

HourCalendar HourCalendar::system()
{
    return HourCalendar(QTimeZone::systemTimeZone());
}

int HourCalendar::offsetAt(qint64 unixSeconds) const
{
    return m_zone.offsetFromUtc(QDateTime::fromSecsSinceEpoch(unixSeconds, QTimeZone::utc()));
}

std::optional<TimePoint> HourCalendar::hourStart(TimePoint moment) const
{
    const double unix = moment.unixSeconds();
    if (!placeable(unix))
        return std::nullopt;
    const auto second = static_cast<qint64>(std::floor(unix));
    const int offset = offsetAt(second);
    // The wall clock's seconds into its hour, never negative.
    const qint64 intoHour = ((second + offset) % kHour + kHour) % kHour;
    qint64 start = second - intoHour;
    // A change of offset inside that stretch (a zone moving by half an hour)
    // starts a new hour at the change.
    if (offsetAt(start) != offset) {
        const QTimeZone::OffsetData change
            = m_zone.previousTransition(QDateTime::fromSecsSinceEpoch(second + 1, QTimeZone::utc()));
        if (change.atUtc.isValid())
            start = std::max(start, change.atUtc.toSecsSinceEpoch());
    }
    return TimePoint::fromUnixSeconds(double(start));
}

std::optional<TimePoint> HourCalendar::nextHourStart(TimePoint hourStart) const
{
    const TimePoint later = hourStart.addSeconds(double(kHour));
    if (!placeable(later.unixSeconds()))
        return std::nullopt;
    const auto start = this->hourStart(later);
    // Only a start after `hourStart` is accepted, so each step moves forward and hourlyTimeline's
    // loop always ends.
    if (start && *start > hourStart)
        return start;
    return later;
}

QList<TimePoint> HourCalendar::hourlyTimeline(TimePoint from, TimePoint to) const
{
    QList<TimePoint> timeline;
    const auto first = hourStart(from);
    const auto last = hourStart(to);
    if (!first || !last)
        return timeline;
    std::optional<TimePoint> current = first;
    // The loop also stops when nextHourStart returns nothing past year 9999.
    while (current && *current <= *last) {
        timeline.append(*current);
        current = nextHourStart(*current);
    }
    return timeline;
}
