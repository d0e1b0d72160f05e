/*
 * Frames the local viewer's one-request HTTP exchange. `requestState` follows a growing buffer
 * through a `RequestProgress`: it finds the end of the header block once, reads its
 * Content-Length, and tells the reader whether to read more, route the request, or refuse it with
 * 413 or 431. `parseRequest` then splits a finished buffer into method, path, headers and body,
 * and `http` builds the whole response.
 */
#include "core/node/LocalViewerHttp.h"

#include <QStringDecoder>
#include <algorithm>

namespace LocalViewerHttp {

namespace {

    std::optional<QString> strictUtf8(QByteArrayView bytes)
    {
        // Stateless, so each call starts fresh; any invalid sequence sets the error instead of
        // passing silently as replacement characters.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(bytes);
        if (decoder.hasError())
            return std::nullopt;
        return text;
    }

    // Header block as lines (request line first), or nothing when not UTF-8.
    std::optional<QStringList> headerLines(const QByteArray &buffer, qsizetype terminator)
    {
        // The slice stops before the blank line, so the split yields the request line and the
        // header lines with no empty trailing entries.
        const std::optional<QString> head = strictUtf8(QByteArrayView(buffer).first(terminator));
        if (!head)
            return std::nullopt;
        return head->split(QStringLiteral("\r\n"));
    }

} // namespace

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Content Too Large";
    case 422:
        return "Unprocessable Content";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        // An unlisted status gets an empty phrase, so its status line ends in a bare space.
        return {};
    }
}

QByteArray http(int status, const QByteArray &contentType, const QByteArray &body)
{
    QByteArray response;
    // About 128 bytes of room for the status line and headers.
    response.reserve(body.size() + 128);
    response += "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    response += "Content-Type: " + contentType + "\r\n";
    response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    response += "Connection: close\r\n\r\n";
    response += body;
    return response;
}

QHash<QString, QString> parseHeaders(const QStringList &lines)
{
    QHash<QString, QString> headers;
    // Stops at the first empty line and skips lines with no colon. A repeated name keeps its last
    // value; for example "Content-Length : 12 " gives "content-length" → "12".
    for (const QString &line : lines) {
        if (line.isEmpty())
            break;
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0)
            continue;
        headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    return headers;
}

// For example "+12" gives 12, "-0" gives 0, "-5" and "0x1F" give nothing, and
// "99999999999999999999" gives the largest qint64.
std::optional<qint64> contentLength(const QHash<QString, QString> &headers)
{
    const auto it = headers.constFind(QStringLiteral("content-length"));
    if (it == headers.cend())
        return std::nullopt;
    QString value = it->trimmed();
    if (value.isEmpty())
        return std::nullopt;
    // toLongLong takes surrounding blanks and other bases; keep to a sign
    // and decimal digits.
    qsizetype start = (value.front() == QLatin1Char('+') || value.front() == QLatin1Char('-')) ? 1 : 0;
    // A lone sign with no digits.
    if (start == value.size())
        return std::nullopt;
    for (qsizetype i = start; i < value.size(); ++i) {
        if (value.at(i) < QLatin1Char('0') || value.at(i) > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 number = value.toLongLong(&ok, 10);
    if (!ok) {
        // Too many digits for 64 bits: a positive one is simply huge.
        if (value.front() == QLatin1Char('-'))
            return std::nullopt;
        return std::numeric_limits<qint64>::max();
    }
    if (number < 0)
        return std::nullopt;
    return number;
}

// For example, a first read of 10 bytes with no terminator sets `searched` to 10, so the next
// search starts at 7. A terminator found at 40 sets `headerEnd` to 44. A declared length of 100
// then makes the request Complete once the buffer holds 144 bytes. The header block is searched
// and parsed only once, since `headerEnd` stays set afterwards.
RequestState requestState(const QByteArray &buffer, RequestProgress &progress, qint64 maxBytes, qint64 maxHeaderBytes)
{
    if (progress.headerEnd < 0) {
        // Search only what arrived since the last look, plus the three bytes
        // before it that may begin the terminator.
        const qsizetype from = std::max<qsizetype>(0, progress.searched - (kHeaderTerminator.size() - 1));
        const qsizetype terminator = buffer.indexOf(kHeaderTerminator, from);
        if (terminator < 0) {
            progress.searched = buffer.size();
            if (buffer.size() > maxHeaderBytes)
                return RequestState::HeaderTooLarge;
            // With the defaults (64 KiB headers, 2 MiB requests) this TooLarge case comes up only
            // when `maxBytes` is the smaller limit.
            return buffer.size() > maxBytes ? RequestState::TooLarge : RequestState::Incomplete;
        }
        progress.headerEnd = terminator + kHeaderTerminator.size();
        progress.searched = progress.headerEnd;
        if (progress.headerEnd > maxHeaderBytes)
            return RequestState::HeaderTooLarge;
        // A header block that is not UTF-8 has no length: the parse fails
        // and is answered.
        if (const std::optional<QStringList> lines = headerLines(buffer, terminator))
            progress.contentLength = contentLength(parseHeaders(lines->mid(1)));
    }
    // Checked on every call, so bytes past the declared body count as well.
    if (buffer.size() > maxBytes)
        return RequestState::TooLarge;
    // No usable length: done as soon as the headers are in; `parseRequest` then takes whatever
    // followed them as the body.
    if (!progress.contentLength)
        return RequestState::Complete;
    // Compared as a subtraction so a length as large as the qint64 maximum cannot overflow when
    // added to `headerEnd`.
    if (*progress.contentLength > maxBytes - progress.headerEnd)
        return RequestState::TooLarge;
    return buffer.size() >= progress.headerEnd + *progress.contentLength ? RequestState::Complete
                                                                         : RequestState::Incomplete;
}

RequestState requestState(const QByteArray &buffer, qint64 maxBytes, qint64 maxHeaderBytes)
{
    // A fresh progress each time, so the whole buffer is searched.
    RequestProgress progress;
    return requestState(buffer, progress, maxBytes, maxHeaderBytes);
}

std::optional<ParsedRequest> parseRequest(const QByteArray &data)
{
    const qsizetype terminator = data.indexOf(kHeaderTerminator);
    if (terminator < 0)
        return std::nullopt;
    const std::optional<QStringList> lines = headerLines(data, terminator);
    if (!lines || lines->isEmpty())
        return std::nullopt;
    // Empty parts are skipped, so doubled spaces still give method and path; a third word (the
    // version) is not used.
    const QStringList words = lines->front().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() < 2)
        return std::nullopt;
    ParsedRequest request;
    request.method = words.at(0);
    request.pathWithQuery = words.at(1);
    request.headers = parseHeaders(lines->mid(1));
    const qsizetype bodyStart = terminator + kHeaderTerminator.size();
    QByteArray body = data.mid(bodyStart);
    // A body longer than its declared length is cut to that length. A shorter one, left when the
    // peer stopped sending early, is kept as it came, and with no length the whole rest is kept.
    if (const std::optional<qint64> length = contentLength(request.headers); length && *length < body.size())
        body.truncate(*length);
    request.bodyData = body;
    return request;
}

} // namespace LocalViewerHttp
