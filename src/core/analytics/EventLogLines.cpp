// The lines of one event log: splitting a file's bytes at line breaks and
// reading each line, first quickly, and through a JSON document only when
// the quick reading cannot judge the line.
#include "core/analytics/EventLogReader.h"

#include "core/common/Json.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

using namespace Analytics;

namespace EventLogReader {

namespace {

    bool isDigit(QChar c)
    {
        return c >= u'0' && c <= u'9';
    }

    bool isDigitByte(char c)
    {
        return c >= '0' && c <= '9';
    }

    bool isHexByte(char c)
    {
        return isDigitByte(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    int hexValue(char c)
    {
        if (isDigitByte(c))
            return c - '0';
        return (c | 0x20) - 'a' + 10;
    }

#ifdef __SSE2__
    // A mask of the bytes of `block` in [low, low + span] (unsigned).
    inline int maskInRange(__m128i block, char low, char span)
    {
        const __m128i shifted = _mm_sub_epi8(block, _mm_set1_epi8(low));
        const __m128i beyond = _mm_subs_epu8(shifted, _mm_set1_epi8(span));
        return _mm_movemask_epi8(_mm_cmpeq_epi8(beyond, _mm_setzero_si128()));
    }
#endif

    // The first byte at or after `p` that may start a line break: LF, VT, FF,
    // CR, or the lead byte of NEL (C2) or of LINE/PARAGRAPH SEPARATOR (E2).
    const char *nextBreakCandidate(const char *p, const char *end)
    {
#ifdef __SSE2__
        const __m128i c2 = _mm_set1_epi8(char(0xc2));
        const __m128i e2 = _mm_set1_epi8(char(0xe2));
        for (; end - p >= 16; p += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            const int mask = maskInRange(block, 0x0a, 3)
                | _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, c2), _mm_cmpeq_epi8(block, e2)));
            if (mask != 0)
                return p + __builtin_ctz(static_cast<unsigned>(mask));
        }
#endif
        for (; p < end; ++p) {
            const auto byte = static_cast<unsigned char>(*p);
            if ((byte >= 0x0a && byte <= 0x0d) || byte == 0xc2 || byte == 0xe2)
                return p;
        }
        return end;
    }

    // The first byte at or after `p` that ends plain string content: a quote,
    // a backslash or a control character.
    const char *nextStringSpecial(const char *p, const char *end)
    {
#ifdef __SSE2__
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        for (; end - p >= 16; p += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            const int mask = maskInRange(block, 0x00, 0x1f)
                | _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)));
            if (mask != 0)
                return p + __builtin_ctz(static_cast<unsigned>(mask));
        }
#endif
        for (; p < end; ++p) {
            const auto byte = static_cast<unsigned char>(*p);
            if (byte < 0x20 || byte == '"' || byte == '\\')
                return p;
        }
        return end;
    }

    const char *skipBlanks(const char *p, const char *end)
    {
        while (p < end && (*p == ' ' || *p == '\t'))
            ++p;
        return p;
    }

    // What the quick reading found of one of the three keys it looks for, at
    // the top level of the line's object.
    struct Field
    {
        enum class Kind { absent, text, null, other } kind = Kind::absent;
        const char *begin = nullptr; // text: the bytes between the quotes
        const char *end = nullptr;
        bool escaped = false; // text with escapes: its bytes are not its value
        int count = 0;
    };

    // The reader of one line of plain JSON: whatever it accepts, the JSON
    // document reader accepts too, with the same top-level values. It gives up
    // (returns false) on anything it does not know to the last detail:
    // surrogate or NUL escapes, numbers with exponents or many digits,
    // control characters, deep nesting, a byte order mark, escaped top-level
    // keys.
    class QuickScanner
    {
    public:
        QuickScanner(const char *begin, const char *end) : m_p(begin), m_end(end) { }

        // Scans the whole line as one object; false when it gave up.
        bool scanObjectLine(Field &ts, Field &eventType, Field &status)
        {
            m_fields[0] = &ts;
            m_fields[1] = &eventType;
            m_fields[2] = &status;
            m_p = skipBlanks(m_p, m_end);
            if (m_p == m_end || *m_p != '{')
                return false;
            if (!scanValue())
                return false;
            return skipBlanks(m_p, m_end) == m_end;
        }

    private:
        static constexpr int kMaxDepth = 64;

        // A value at m_p, nested containers included, without recursion.
        bool scanValue()
        {
            int depth = 0;
            quint64 arrays = 0; // bit d: the container at depth d is an array
            Field *target = nullptr;
            for (;;) {
                // A value.
                m_p = skipBlanks(m_p, m_end);
                if (m_p == m_end)
                    return false;
                const char first = *m_p;
                bool opened = false;
                if (first == '{' || first == '[') {
                    if (target)
                        markOther(target);
                    target = nullptr;
                    if (++depth >= kMaxDepth)
                        return false;
                    const bool isArray = first == '[';
                    arrays = isArray ? (arrays | (quint64(1) << depth)) : (arrays & ~(quint64(1) << depth));
                    m_p = skipBlanks(m_p + 1, m_end);
                    if (m_p == m_end)
                        return false;
                    if (*m_p == (isArray ? ']' : '}')) {
                        ++m_p;
                        --depth;
                    } else {
                        opened = true;
                    }
                } else if (first == '"') {
                    ++m_p;
                    const char *begin = m_p;
                    bool escaped = false;
                    if (!scanStringRest(escaped))
                        return false;
                    if (target) {
                        target->kind = Field::Kind::text;
                        target->begin = begin;
                        target->end = m_p - 1;
                        target->escaped = escaped;
                    }
                    target = nullptr;
                } else if (first == 'n' || first == 't' || first == 'f') {
                    const char *word = first == 'n' ? "null" : first == 't' ? "true" : "false";
                    const auto length = static_cast<qsizetype>(std::strlen(word));
                    if (m_end - m_p < length || std::memcmp(m_p, word, size_t(length)) != 0)
                        return false;
                    m_p += length;
                    if (target)
                        target->kind = first == 'n' ? Field::Kind::null : Field::Kind::other;
                    target = nullptr;
                } else if (first == '-' || isDigitByte(first)) {
                    if (!scanNumber())
                        return false;
                    if (target)
                        markOther(target);
                    target = nullptr;
                } else {
                    return false;
                }

                // Inside an array a value comes next; inside an object a key.
                bool wantValue = opened && ((arrays >> depth) & 1);
                bool wantKey = opened && !wantValue;
                while (!wantValue && !wantKey) {
                    if (depth == 0)
                        return true;
                    m_p = skipBlanks(m_p, m_end);
                    if (m_p == m_end)
                        return false;
                    const bool inArray = (arrays >> depth) & 1;
                    if (*m_p == ',') {
                        ++m_p;
                        wantValue = inArray;
                        wantKey = !inArray;
                    } else if (*m_p == (inArray ? ']' : '}')) {
                        ++m_p;
                        --depth;
                    } else {
                        return false;
                    }
                }
                if (wantKey && !scanKey(depth, target))
                    return false;
            }
        }

        static void markOther(Field *field) { field->kind = Field::Kind::other; }

        // `"key":` at m_p; at the top level, the field the key names.
        bool scanKey(int depth, Field *&target)
        {
            m_p = skipBlanks(m_p, m_end);
            if (m_p == m_end || *m_p != '"')
                return false;
            const char *begin = ++m_p;
            bool escaped = false;
            if (!scanStringRest(escaped))
                return false;
            const char *end = m_p - 1;
            target = nullptr;
            if (depth == 1) {
                if (escaped)
                    return false; // its value is not its bytes
                const QByteArrayView key(begin, end - begin);
                Field *named = key == "ts" ? m_fields[0]
                    : key == "eventType"   ? m_fields[1]
                    : key == "status"      ? m_fields[2]
                                           : nullptr;
                if (named) {
                    if (++named->count > 1)
                        return false; // which one counts is the document's choice
                    target = named;
                }
            }
            m_p = skipBlanks(m_p, m_end);
            if (m_p == m_end || *m_p != ':')
                return false;
            ++m_p;
            return true;
        }

        // The rest of a string after its opening quote, up to and past the
        // closing one.
        bool scanStringRest(bool &escaped)
        {
            for (;;) {
                m_p = nextStringSpecial(m_p, m_end);
                if (m_p == m_end)
                    return false;
                const char c = *m_p;
                if (c == '"') {
                    ++m_p;
                    return true;
                }
                if (c != '\\')
                    return false; // a control character
                escaped = true;
                if (m_end - m_p < 2)
                    return false;
                const char kind = m_p[1];
                if (kind == 'u') {
                    if (m_end - m_p < 6)
                        return false;
                    int unit = 0;
                    for (int i = 2; i < 6; ++i) {
                        if (!isHexByte(m_p[i]))
                            return false;
                        unit = unit * 16 + hexValue(m_p[i]);
                    }
                    if (unit == 0 || (unit >= 0xd800 && unit <= 0xdfff))
                        return false;
                    m_p += 6;
                } else if (kind != '\0' && std::strchr("\"\\/bfnrt", kind)) {
                    m_p += 2;
                } else {
                    return false;
                }
            }
        }

        // -?(0|[1-9][0-9]*)(.[0-9]+)? with at most 15 digits on either side.
        bool scanNumber()
        {
            if (*m_p == '-')
                ++m_p;
            const char *digits = m_p;
            while (m_p < m_end && isDigitByte(*m_p))
                ++m_p;
            const qsizetype whole = m_p - digits;
            if (whole == 0 || whole > 15 || (whole > 1 && *digits == '0'))
                return false;
            if (m_p < m_end && *m_p == '.') {
                const char *fraction = ++m_p;
                while (m_p < m_end && isDigitByte(*m_p))
                    ++m_p;
                if (m_p == fraction || m_p - fraction > 15)
                    return false;
            }
            return m_p == m_end || (*m_p != 'e' && *m_p != 'E' && !isDigitByte(*m_p));
        }

        const char *m_p;
        const char *m_end;
        Field *m_fields[3] = {};
    };

    int twoDigits(const char *p)
    {
        return (p[0] - '0') * 10 + (p[1] - '0');
    }

    // The time of an internet date-time in whole seconds ("Z" or "±hh:mm"),
    // read from its bytes; the same value and the same refusals as the shape
    // check followed by the ISO 8601 reader.
    std::optional<TimePoint> quickTimestamp(const char *p, qsizetype size)
    {
        if (size != 20 && size != 25)
            return std::nullopt;
        static constexpr const char *kShape = "dddd-dd-ddTdd:dd:dd";
        for (int i = 0; i < 19; ++i) {
            const char expected = kShape[i];
            if (expected == 'd' ? !isDigitByte(p[i]) : p[i] != expected)
                return std::nullopt;
        }
        int offset = 0;
        if (size == 20) {
            if (p[19] != 'Z')
                return std::nullopt;
        } else {
            if ((p[19] != '+' && p[19] != '-') || !isDigitByte(p[20]) || !isDigitByte(p[21]) || p[22] != ':'
                || p[23] < '0' || p[23] > '5' || !isDigitByte(p[24]))
                return std::nullopt;
            offset = twoDigits(p + 20) * 3600 + twoDigits(p + 23) * 60;
            if (offset > 18 * 3600)
                return std::nullopt;
            if (p[19] == '-')
                offset = -offset;
        }
        const int year = twoDigits(p) * 100 + twoDigits(p + 2);
        const int month = twoDigits(p + 5);
        const int day = twoDigits(p + 8);
        const int hour = twoDigits(p + 11);
        const int minute = twoDigits(p + 14);
        const int second = twoDigits(p + 17);
        if (!TimePoint::isValidCivilDate(year, month, day) || hour > 23 || minute > 59 || second > 59)
            return std::nullopt;
        const double seconds
            = static_cast<double>(TimePoint::daysFromCivil(year, unsigned(month), unsigned(day))) * 86400.0
            + hour * 3600.0 + minute * 60.0 + second - offset;
        return TimePoint::fromUnixSecondsChecked(seconds);
    }

    enum class QuickResult { accepted, refused, undecided };

    struct QuickFields
    {
        TimePoint timestamp;
        QByteArrayView eventType;
        std::optional<QByteArrayView> status;
    };

    QuickResult readQuickly(QByteArrayView line, QuickFields &out)
    {
        Field ts, eventType, status;
        QuickScanner scanner(line.data(), line.data() + line.size());
        if (!scanner.scanObjectLine(ts, eventType, status))
            return QuickResult::undecided;
        if (ts.kind != Field::Kind::text || eventType.kind != Field::Kind::text
            || (status.kind != Field::Kind::absent && status.kind != Field::Kind::null
                && status.kind != Field::Kind::text))
            return QuickResult::refused;
        if (ts.escaped || eventType.escaped || (status.kind == Field::Kind::text && status.escaped))
            return QuickResult::undecided;
        const auto timestamp = quickTimestamp(ts.begin, ts.end - ts.begin);
        if (!timestamp)
            return QuickResult::refused;
        out.timestamp = *timestamp;
        out.eventType = QByteArrayView(eventType.begin, eventType.end - eventType.begin);
        out.status = status.kind == Field::Kind::text
            ? std::optional<QByteArrayView>(QByteArrayView(status.begin, status.end - status.begin))
            : std::nullopt;
        return QuickResult::accepted;
    }

    // The byte length of the line break starting at `at`, 0 when none does. The
    // bytes are valid UTF-8, so a lead byte is never part of another character.
    int lineBreakLength(const char *at, const char *end)
    {
        const auto byte = static_cast<unsigned char>(at[0]);
        if (byte >= 0x0a && byte <= 0x0d) // LF, VT, FF, CR (CR LF is one break)
            return byte == 0x0d && end - at > 1 && at[1] == '\n' ? 2 : 1;
        if (byte == 0xc2 && end - at > 1 && static_cast<unsigned char>(at[1]) == 0x85) // NEL
            return 2;
        if (byte == 0xe2 && end - at > 2 && static_cast<unsigned char>(at[1]) == 0x80) {
            const auto last = static_cast<unsigned char>(at[2]);
            if (last == 0xa8 || last == 0xa9) // LINE and PARAGRAPH SEPARATOR
                return 3;
        }
        return 0;
    }

} // namespace

QString TextInterner::operator()(QByteArrayView utf8)
{
    for (const Entry &entry : m_recent) {
        if (entry.bytes == utf8)
            return entry.text;
    }
    if (const auto found = m_more.constFind(QByteArray::fromRawData(utf8.data(), utf8.size()));
        found != m_more.constEnd())
        return *found;
    const QString text = QString::fromUtf8(utf8);
    // The first few texts are looked for in a row, the rare rest by hash.
    constexpr qsizetype kRecent = 24;
    if (m_recent.size() < kRecent)
        m_recent.append(Entry {utf8.toByteArray(), text});
    else
        m_more.insert(utf8.toByteArray(), text);
    return text;
}

bool appendEvents(QByteArrayView bytes, QList<EventRecord> &into)
{
    TextInterner intern;
    return appendEvents(bytes, into, intern);
}

bool appendEvents(QByteArrayView bytes, QList<EventRecord> &into, TextInterner &intern)
{
    if (!bytes.isValidUtf8())
        return false;
    // The lines first, so the list grows once per file.
    thread_local std::vector<QByteArrayView> lines;
    lines.clear();
    const char *data = bytes.data();
    const char *end = data + bytes.size();
    const char *lineStart = data;
    const char *at = data;
    while (at < end) {
        at = nextBreakCandidate(at, end);
        if (at == end)
            break;
        const int breakLength = lineBreakLength(at, end);
        if (breakLength == 0) {
            ++at;
            continue;
        }
        if (at > lineStart)
            lines.emplace_back(lineStart, at - lineStart);
        at += breakLength;
        lineStart = at;
    }
    if (end > lineStart)
        lines.emplace_back(lineStart, end - lineStart);

    into.reserve(into.size() + qsizetype(lines.size()));
    for (const QByteArrayView line : lines) {
        QuickFields quick;
        switch (readQuickly(line, quick)) {
        case QuickResult::accepted:
            into.append(EventRecord {quick.timestamp, intern(quick.eventType),
                quick.status ? std::optional<QString>(intern(*quick.status)) : std::nullopt});
            break;
        case QuickResult::refused:
            break;
        case QuickResult::undecided:
            if (auto record = parseLine(line)) {
                record->eventType = intern(record->eventType.toUtf8());
                if (record->status)
                    record->status = intern(record->status->toUtf8());
                into.append(std::move(*record));
            }
            break;
        }
    }
    // Room kept for many refused lines would stay with the events.
    if (into.capacity() - into.size() > into.size() / 4 + 64)
        into.squeeze();
    // A very long file's line list is not kept for the next one.
    constexpr size_t kKeptLines = 1 << 16;
    if (lines.capacity() > kKeptLines)
        std::vector<QByteArrayView>().swap(lines);
    return true;
}

QuickVerdict parseLineQuickly(QByteArrayView line)
{
    QuickFields quick;
    switch (readQuickly(line, quick)) {
    case QuickResult::accepted:
        return QuickVerdict {true,
            EventRecord {quick.timestamp, QString::fromUtf8(quick.eventType),
                quick.status ? std::optional<QString>(QString::fromUtf8(*quick.status)) : std::nullopt}};
    case QuickResult::refused:
        return QuickVerdict {true, std::nullopt};
    case QuickResult::undecided:
        break;
    }
    return QuickVerdict {};
}

std::optional<EventRecord> parseLine(QByteArrayView line)
{
    // The line's bytes are read in place, not copied.
    const auto parsed = Json::parseObject(QByteArray::fromRawData(line.data(), line.size()));
    if (!parsed)
        return std::nullopt;
    const QJsonObject &object = *parsed;
    const QJsonValue ts = object.value(QLatin1String("ts"));
    const QJsonValue eventType = object.value(QLatin1String("eventType"));
    const QJsonValue status = object.value(QLatin1String("status"));
    if (!ts.isString() || !eventType.isString())
        return std::nullopt;
    if (!status.isString() && !status.isNull() && !status.isUndefined())
        return std::nullopt;
    const QString text = ts.toString();
    if (!hasInternetDateTimeShape(text))
        return std::nullopt;
    const auto timestamp = TimePoint::fromIso8601(text, TimePoint::Fraction::Forbidden);
    if (!timestamp)
        return std::nullopt;
    return EventRecord {
        *timestamp, eventType.toString(), status.isString() ? std::optional<QString>(status.toString()) : std::nullopt};
}

bool hasInternetDateTimeShape(QStringView text)
{
    // yyyy-MM-ddTHH:mm:ss then Z (20 characters) or ±hh:mm (25 characters)
    if (text.size() != 20 && text.size() != 25)
        return false;
    static constexpr const char *kShape = "dddd-dd-ddTdd:dd:dd";
    for (qsizetype i = 0; i < 19; ++i) {
        const char expected = kShape[i];
        if (expected == 'd' ? !isDigit(text[i]) : text[i] != QLatin1Char(expected))
            return false;
    }
    if (text.size() == 20)
        return text[19] == u'Z';
    // An offset's minutes stop at 59.
    return (text[19] == u'+' || text[19] == u'-') && isDigit(text[20]) && isDigit(text[21]) && text[22] == u':'
        && text[23] >= u'0' && text[23] <= u'5' && isDigit(text[24]);
}

} // namespace EventLogReader
