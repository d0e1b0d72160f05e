/*
 * Turns QJsonValue trees into compact UTF-8 JSON bytes through its own recursive writer, and
 * parses text through QJsonDocument. writeValue dispatches on each value's type. It hands strings
 * to writeString and numbers to writeNumber, and recurses into arrays and objects, passing the
 * same WriteOptions to every depth. The parse functions are independent wrappers around
 * QJsonDocument::fromJson that report the reader's problem through an optional out-parameter.
 * wholeNumber and fromBase64 are the strict checks that the record reader builds on.
 */
#include "core/common/Json.h"

#include <QJsonDocument>
#include <QLocale>
#include <algorithm>
#include <cmath>

namespace Json {
namespace {

    // Appends the text as a quoted JSON string, working on its UTF-8 bytes. `run` marks where the
    // current stretch of unescaped bytes began; each special byte first flushes that stretch and
    // then writes its escape. For example, with escapeSlash, a/b gives "a", then \/, then b from
    // the final flush, so "a\/b".
    void writeString(QByteArray &out, const QString &text, const WriteOptions &options)
    {
        static const char hex[] = "0123456789abcdef";
        const QByteArray utf8 = text.toUtf8();
        const char *bytes = utf8.constData();
        const qsizetype size = utf8.size();
        out.append('"');
        // Bytes that stand for themselves go in runs; the rest one by one.
        qsizetype run = 0;
        const auto flush = [&](qsizetype end) {
            if (end > run)
                out.append(bytes + run, end - run);
        };
        for (qsizetype i = 0; i < size; ++i) {
            const unsigned char c = static_cast<unsigned char>(bytes[i]);
            const bool special = c < 0x20 || c == '"' || c == '\\' || c == '/'
                || (options.escapeUnicodeLineBreaks && (c == 0xC2 || c == 0xE2));
            if (!special)
                continue;
            flush(i);
            run = i + 1;
            switch (c) {
            case '"':
                out.append("\\\"");
                continue;
            case '\\':
                out.append("\\\\");
                continue;
            case '/':
                out.append(options.escapeSlash ? "\\/" : "/");
                continue;
            case '\b':
                out.append("\\b");
                continue;
            case '\f':
                out.append("\\f");
                continue;
            case '\n':
                out.append("\\n");
                continue;
            case '\r':
                out.append("\\r");
                continue;
            case '\t':
                out.append("\\t");
                continue;
            default:
                break;
            }
            if (c < 0x20) {
                out.append("\\u00");
                out.append(hex[c >> 4]);
                out.append(hex[c & 0xf]);
                continue;
            }
            // U+0085 is C2 85; U+2028 / U+2029 are E2 80 A8 / E2 80 A9.
            if (c == 0xC2 && i + 1 < size && static_cast<unsigned char>(bytes[i + 1]) == 0x85) {
                out.append("\\u0085");
                ++i;
                run = i + 1;
                continue;
            }
            if (c == 0xE2 && i + 2 < size && static_cast<unsigned char>(bytes[i + 1]) == 0x80) {
                const unsigned char third = static_cast<unsigned char>(bytes[i + 2]);
                if (third == 0xA8 || third == 0xA9) {
                    out.append(third == 0xA8 ? "\\u2028" : "\\u2029");
                    i += 2;
                    run = i + 1;
                    continue;
                }
            }
            run = i; // a lead byte of another character: it stands for itself
        }
        // Copies whatever stretch is left, so a text with no special byte goes out in a single
        // append.
        flush(size);
        out.append('"');
    }

    // toInteger gives the sentinel for a value it cannot give as a 64-bit integer. The second test
    // tells the real minimum, -9223372036854775808, apart from that marker, so it is still written
    // as digits.
    void writeNumber(QByteArray &out, const QJsonValue &value)
    {
        const double d = value.toDouble();
        constexpr qint64 sentinel = std::numeric_limits<qint64>::min();
        const qint64 asInteger = value.toInteger(sentinel);
        if (asInteger != sentinel || d == static_cast<double>(sentinel)) {
            out.append(QByteArray::number(asInteger));
            return;
        }
        if (!std::isfinite(d)) {
            out.append("null"); // JSON has no spelling for these
            return;
        }
        // A whole double under 1e15 in magnitude goes out as plain digits, e.g. -42.0 as -42.
        // Other values use the shortest text that reads back to the same double, e.g. 0.1.
        if (d == std::trunc(d) && std::fabs(d) < 1e15) {
            out.append(QByteArray::number(static_cast<qint64>(d)));
            return;
        }
        out.append(QByteArray::number(d, 'g', QLocale::FloatingPointShortest));
    }

    // Recursion carries the same options into every element and member, so sorting and escaping
    // hold at every depth.
    void writeValue(QByteArray &out, const QJsonValue &value, const WriteOptions &options)
    {
        switch (value.type()) {
        case QJsonValue::Null:
        // Undefined has no JSON spelling and is written as null, like Null.
        case QJsonValue::Undefined:
            out.append("null");
            break;
        case QJsonValue::Bool:
            out.append(value.toBool() ? "true" : "false");
            break;
        case QJsonValue::Double:
            writeNumber(out, value);
            break;
        case QJsonValue::String:
            writeString(out, value.toString(), options);
            break;
        case QJsonValue::Array: {
            out.append('[');
            bool first = true;
            for (const QJsonValue &element : value.toArray()) {
                if (!first)
                    out.append(',');
                first = false;
                writeValue(out, element, options);
            }
            out.append(']');
            break;
        }
        case QJsonValue::Object: {
            const QJsonObject object = value.toObject();
            QStringList keys = object.keys(); // QJsonObject keeps its keys sorted
            if (options.sortKeys)
                std::sort(keys.begin(), keys.end()); // by UTF-16 code unit, like the system's writer
            out.append('{');
            bool first = true;
            for (const QString &key : keys) {
                if (!first)
                    out.append(',');
                first = false;
                // Keys go through the same escaping as string values, including the slash and
                // line-break options.
                writeString(out, key, options);
                out.append(':');
                writeValue(out, object.value(key), options);
            }
            out.append('}');
            break;
        }
        }
    }

} // namespace

// Builds the whole text in one buffer; the object and array overloads below wrap their argument
// and come here.
QByteArray write(const QJsonValue &value, const WriteOptions &options)
{
    QByteArray out;
    writeValue(out, value, options);
    return out;
}

QByteArray write(const QJsonObject &object, const WriteOptions &options)
{
    return write(QJsonValue(object), options);
}

QByteArray write(const QJsonArray &array, const WriteOptions &options)
{
    return write(QJsonValue(array), options);
}

// The bytes are UTF-8, so decoding them gives the same text that write() produces.
QString writeString(const QJsonValue &value, const WriteOptions &options)
{
    return QString::fromUtf8(write(value, options));
}

std::optional<QJsonValue> parseFragment(const QByteArray &text, QString *error)
{
    // Qt only reads objects and arrays at the top level; a one-element array
    // around the text reads any value, and more than one element means the
    // text was not a single value.
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson("[" + text + "]", &parseError);
    // Empty text becomes [], which parses but has no element, so it fails with the second message
    // rather than a parse error. The text 1,2 gives two elements and fails the same way.
    if (parseError.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1) {
        if (error)
            *error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                  : QStringLiteral("not a single JSON value");
        return std::nullopt;
    }
    return document.array().at(0);
}

std::optional<QJsonObject> parseObject(const QByteArray &text, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    // A valid array text parses without error but fails the object test, and is reported as not a
    // JSON object.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        if (error)
            *error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                  : QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    return document.object();
}

std::optional<QJsonArray> parseArray(const QByteArray &text, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    // Same pattern as parseObject, with the object and array roles swapped.
    if (parseError.error != QJsonParseError::NoError || !document.isArray()) {
        if (error)
            *error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                  : QStringLiteral("not a JSON array");
        return std::nullopt;
    }
    return document.array();
}

std::optional<QJsonValue> parseContainer(const QByteArray &text, ParseError *error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = ParseError {int(parseError.error), parseError.errorString(), parseError.offset};
        return std::nullopt;
    }
    // The container goes back as a QJsonValue; callers tell its kind with isObject() or isArray().
    if (document.isObject())
        return QJsonValue(document.object());
    if (document.isArray())
        return QJsonValue(document.array());
    return std::nullopt;
}

// Only JSON numbers count: a string such as "5" gives nothing. Values toInteger cannot give fall
// to the double checks. 2.5 fails as not whole and 1e19 as out of range, while
// -9223372036854775808, which collides with the sentinel, passes and is cast back exactly.
std::optional<qint64> wholeNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    constexpr qint64 sentinel = std::numeric_limits<qint64>::min();
    const qint64 asInteger = value.toInteger(sentinel);
    if (asInteger != sentinel)
        return asInteger;
    const double d = value.toDouble();
    if (!std::isfinite(d) || d != std::trunc(d))
        return std::nullopt;
    // 2^63 itself is not representable; the check keeps the cast defined.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<qint64>(d);
}

QString base64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

std::optional<QByteArray> fromBase64(const QString &text)
{
    // The text is narrowed to Latin-1 before decoding, and the decoder aborts on any byte outside
    // the Base64 alphabet.
    const auto result = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return std::nullopt;
    // Padding must be right, as the standard decoder insists.
    if (text.size() % 4 != 0)
        return std::nullopt;
    // Empty text passes both tests and gives an empty byte array.
    return *result;
}

} // namespace Json
