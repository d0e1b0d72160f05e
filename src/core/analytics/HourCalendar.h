#pragma once

#include "core/common/TimePoint.h"

#include <QList>
#include <QTimeZone>
#include <optional>

// Calendar hours of one time zone. An hour starts where the zone's wall
// clock shows a whole hour: the start is found from the zone's offset at the
// moment (so half-hour zones get their own boundaries), and the hours that
// repeat or vanish at a daylight-saving change are hours of their own.
class HourCalendar
{
public:
    explicit HourCalendar(QTimeZone zone);
    // The user's current time zone, taken now.
    static HourCalendar system();

    const QTimeZone &timeZone() const { return m_zone; }

    // The start of the hour that holds `moment`; nothing for a moment the
    // calendar cannot place (not finite, outside years 1 to 9999).
    std::optional<TimePoint> hourStart(TimePoint moment) const;
    // The start of the hour after the one starting at `hourStart` (one hour
    // later, or earlier where a zone change cuts that hour short).
    std::optional<TimePoint> nextHourStart(TimePoint hourStart) const;
    // The starts of every hour from the one holding `from` to the one holding
    // `to`, both included, oldest first; empty when either cannot be placed.
    QList<TimePoint> hourlyTimeline(TimePoint from, TimePoint to) const;

private:
    int offsetAt(qint64 unixSeconds) const;

    QTimeZone m_zone;
};
