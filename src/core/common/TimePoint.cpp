/*
 * Converts between the stored instant (double seconds since 2001-01-01 UTC) and Unix seconds,
 * QDateTime, JSON numbers and several date texts. Every text reader runs one tokenizer that splits
 * the text into numeric parts and a zone form. Each reader then keeps only the parts its format
 * allows, checks the calendar and time of day, and adds the parts up into Unix seconds. Checked
 * constructors refuse values that are not finite or lie outside years 1 to 9999, while writers
 * clamp into that range before going through QDateTime.
 */
#include "core/common/TimePoint.h"

#include <algorithm>
#include <cmath>

namespace {
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59.999Z in Unix seconds.
constexpr double kEarliestUnix = -62135596800.0;
constexpr double kLatestUnix = 253402300799.999;

class SystemClock final : public Clock
{
public:
    TimePoint now() const override { return TimePoint::now(); }
};

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// The parts of a date text, as the one tokenizer finds them:
// "yyyy-MM-dd", then optionally " " or "T" and "HH:mm", optional ":ss", an
// optional fraction after the seconds, and an optional zone ("Z", "+hh:mm"
// or "+hhmm"). Each reader then says which of these it accepts; none reads
// past a value's range checks of its own.
struct DateTimeTokens
{
    int year = 0, month = 0, day = 0;
    QChar separator; // null: the text is a date alone
    int hour = 0, minute = 0, second = 0;
    bool hasSeconds = false;
    qsizetype fractionDigits = 0; // 0: no fraction
    double fraction = 0.0;
    enum class Zone { None, Utc, Colon, Compact } zone = Zone::None;
    bool zoneNegative = false;
    int zoneHours = 0, zoneMinutes = 0;

    // Seconds to subtract to reach UTC: "+02:30" gives 9000 and "-02:30" gives -9000.
    int offsetSeconds() const { return (zoneHours * 3600 + zoneMinutes * 60) * (zoneNegative ? -1 : 1); }
    // Only upper bounds are needed, since two parsed digits are never negative; a leap second of
    // 60 is refused.
    bool validTimeOfDay() const { return hour <= 23 && minute <= 59 && second <= 59; }
    double unixSeconds() const
    {
        // Example: 2001-01-01 10:00:00+02:00 gives 978307200 + 36000 - 7200, which is 08:00 UTC.
        return static_cast<double>(TimePoint::daysFromCivil(year, month, day)) * 86400.0 + hour * 3600.0 + minute * 60.0
            + second + fraction - offsetSeconds();
    }
};

class DateTimeTokenizer
{
public:
    explicit DateTimeTokenizer(QStringView text) : m_text(text) { }

    // Reads the whole text or nothing: a leftover character, a missing digit or an unknown zone
    // sign gives nothing. A fraction is read only after seconds. The zone form is Colon or Compact
    // depending on whether ':' follows the zone hours.
    std::optional<DateTimeTokens> tokens()
    {
        DateTimeTokens t;
        if (!number(4, t.year) || !literal(u'-') || !number(2, t.month) || !literal(u'-') || !number(2, t.day))
            return std::nullopt;
        if (atEnd())
            return t;
        if (peek() != u' ' && peek() != u'T')
            return std::nullopt;
        t.separator = m_text[m_pos++];
        if (!number(2, t.hour) || !literal(u':') || !number(2, t.minute))
            return std::nullopt;
        if (!atEnd() && peek() == u':') {
            ++m_pos;
            if (!number(2, t.second))
                return std::nullopt;
            t.hasSeconds = true;
            if (!atEnd() && peek() == u'.') {
                const qsizetype start = ++m_pos;
                while (!atEnd() && isDigit(peek()))
                    ++m_pos;
                t.fractionDigits = m_pos - start;
                // A dot with no digit after it is refused.
                if (t.fractionDigits == 0)
                    return std::nullopt;
                // Read as one decimal number, so the value is the nearest double.
                t.fraction = (QStringLiteral("0.") + m_text.mid(start, t.fractionDigits).toString()).toDouble();
            }
        }
        if (atEnd())
            return t;
        if (peek() == u'Z') {
            ++m_pos;
            t.zone = DateTimeTokens::Zone::Utc;
        } else if (peek() == u'+' || peek() == u'-') {
            t.zoneNegative = m_text[m_pos++] == u'-';
            if (!number(2, t.zoneHours))
                return std::nullopt;
            if (!atEnd() && peek() == u':') {
                ++m_pos;
                t.zone = DateTimeTokens::Zone::Colon;
            } else {
                t.zone = DateTimeTokens::Zone::Compact;
            }
            if (!number(2, t.zoneMinutes))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (!atEnd())
            return std::nullopt;
        return t;
    }

private:
    bool atEnd() const { return m_pos >= m_text.size(); }
    QChar peek() const { return m_text[m_pos]; }
    bool literal(char16_t c)
    {
        if (atEnd() || peek() != c)
            return false;
        ++m_pos;
        return true;
    }
    // Reads exactly `count` ASCII digits and moves past them; on failure the position stays where
    // it was, and every caller gives up then.
    bool number(int count, int &value)
    {
        if (m_pos + count > m_text.size())
            return false;
        value = 0;
        for (int i = 0; i < count; ++i) {
            const QChar c = m_text[m_pos + i];
            if (!isDigit(c))
                return false;
            value = value * 10 + (c.unicode() - u'0');
        }
        m_pos += count;
        return true;
    }

    QStringView m_text;
    qsizetype m_pos = 0;
};

} // namespace

std::optional<TimePoint> TimePoint::fromReferenceSecondsChecked(double seconds)
{
    // Shifts to Unix seconds first, so the range check is made in one unit.
    return fromUnixSecondsChecked(seconds + kUnixOffset);
}

std::optional<TimePoint> TimePoint::fromUnixSecondsChecked(double seconds)
{
    // NaN fails every comparison, so isfinite is what refuses it.
    if (!std::isfinite(seconds) || seconds < kEarliestUnix || seconds > kLatestUnix)
        return std::nullopt;
    return fromUnixSeconds(seconds);
}

TimePoint TimePoint::fromDateTime(const QDateTime &dateTime)
{
    return fromUnixSeconds(static_cast<double>(dateTime.toMSecsSinceEpoch()) / 1000.0);
}

TimePoint TimePoint::now()
{
    return fromDateTime(QDateTime::currentDateTimeUtc());
}

QDateTime TimePoint::toDateTime() const
{
    const double unix = unixSeconds();
    // Out-of-range values are pinned to the first and last instants of years 1 and 9999, and a
    // non-finite value becomes 1970-01-01. The value is rounded half up to whole milliseconds:
    // 0.0005 s becomes 1 ms.
    const double clamped = std::isfinite(unix) ? std::clamp(unix, kEarliestUnix, kLatestUnix) : 0.0;
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(clamped * 1000.0 + 0.5)), Qt::UTC);
}

QString TimePoint::toDatabaseText() const
{
    return toDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

std::optional<TimePoint> TimePoint::fromDatabaseText(QStringView text)
{
    // yyyy-MM-dd HH:mm:ss.SSS
    const auto t = DateTimeTokenizer(text).tokens();
    // Only the exact form toDatabaseText writes: a space separator, seconds, three fraction digits
    // and no zone.
    if (!t || t->separator != u' ' || !t->hasSeconds || t->fractionDigits != 3 || t->zone != DateTimeTokens::Zone::None)
        return std::nullopt;
    if (!isValidCivilDate(t->year, t->month, t->day) || !t->validTimeOfDay())
        return std::nullopt;
    // Unchecked is enough here, because a valid year 1 to 9999 with no offset keeps the value
    // inside the range.
    return fromUnixSeconds(t->unixSeconds());
}

std::optional<TimePoint> TimePoint::fromSqlText(QStringView text)
{
    const auto t = DateTimeTokenizer(text).tokens();
    // Unlike fromIso8601, this refuses the compact "+hhmm" zone and checks the offset hours and
    // minutes one by one.
    if (!t || t->zone == DateTimeTokens::Zone::Compact || t->zoneHours > 23 || t->zoneMinutes > 59)
        return std::nullopt;
    if (!isValidCivilDate(t->year, t->month, t->day) || !t->validTimeOfDay())
        return std::nullopt;
    // Checked, because an offset can carry a valid date out of range: 0001-01-01T00:00+01:00 lies
    // before year 1.
    return fromUnixSecondsChecked(t->unixSeconds());
}

QString TimePoint::toIso8601(bool withFractionalSeconds) const
{
    // With fractions the value is rounded to milliseconds, so 09:15:00.9996 is written as
    // 09:15:01.000; without them it is floored first.
    if (withFractionalSeconds)
        return toDateTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz'Z'"));
    // Whole seconds are cut, not rounded: 09:15:00.9996 is still 09:15:00.
    const TimePoint wholeSecond = fromUnixSeconds(std::floor(unixSeconds()));
    return wholeSecond.toDateTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

std::optional<TimePoint> TimePoint::fromIso8601(QStringView text, Fraction fraction)
{
    // yyyy-MM-ddTHH:mm:ss[.f+](Z|+hh:mm|+hhmm)
    const auto t = DateTimeTokenizer(text).tokens();
    if (!t || t->separator != u'T' || !t->hasSeconds || t->zone == DateTimeTokens::Zone::None)
        return std::nullopt;
    const bool hasFraction = t->fractionDigits > 0;
    // Example: 2020-05-01T12:00:00.5+01:00 passes under Optional and Required but is refused under
    // Forbidden.
    if ((fraction == Fraction::Forbidden && hasFraction) || (fraction == Fraction::Required && !hasFraction))
        return std::nullopt;
    // Offsets of more than 18 hours either way are refused.
    if (!isValidCivilDate(t->year, t->month, t->day) || !t->validTimeOfDay()
        || std::abs(t->offsetSeconds()) > 18 * 3600)
        return std::nullopt;
    return fromUnixSecondsChecked(t->unixSeconds());
}

std::optional<TimePoint> TimePoint::fromJson(const QJsonValue &value)
{
    // Only a JSON number counts, and it is read as reference seconds, not Unix seconds.
    if (!value.isDouble())
        return std::nullopt;
    return fromReferenceSecondsChecked(value.toDouble());
}

bool TimePoint::isValidCivilDate(int y, int m, int d)
{
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1)
        return false;
    static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap rule: 2000-02-29 exists and 1900-02-29 does not.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= lengths[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Moves January and February to the end of the previous year, then counts whole 400-year eras of
// 146097 days plus the days within the era. Example for 1970-01-01: y becomes 1969, era 4, yoe
// 369, doy 306 and doe 135080, so 4 * 146097 + 135080 - 719468 = 0.
qint64 TimePoint::daysFromCivil(qint64 y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<qint64>(doe) - 719468;
}

const Clock &Clock::system()
{
    // Created on the first call and kept for the program's life.
    static const SystemClock clock;
    return clock;
}

std::optional<TimePoint> TimePoint::fromLooseDate(const QJsonValue &value, OutOfCalendar outOfCalendar)
{
    if (value.isDouble()) {
        // Numbers above 1e10 are taken as milliseconds, so 1.7e12 becomes 1.7e9 seconds; negative
        // numbers are never divided.
        constexpr double kMillisecondsThreshold = 1e10;
        double seconds = value.toDouble();
        if (seconds > kMillisecondsThreshold)
            seconds /= 1000.0;
        if (auto date = fromUnixSecondsChecked(seconds))
            return date;
        // With Accept, a finite number outside the calendar still gives an instant, unchecked.
        if (outOfCalendar == OutOfCalendar::Accept && std::isfinite(seconds))
            return fromUnixSeconds(seconds);
        return std::nullopt;
    }
    if (value.isString()) {
        const QString text = value.toString();
        // Tries text with a fraction first, then text without one; any other JSON type gives
        // nothing.
        if (auto date = fromIso8601(text, Fraction::Required))
            return date;
        return fromIso8601(text, Fraction::Forbidden);
    }
    return std::nullopt;
}
