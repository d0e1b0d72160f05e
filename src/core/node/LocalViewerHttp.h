#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>

// The local viewer's HTTP/1.1 framing: one request per connection, the
// response written in one piece with "Connection: close".
namespace LocalViewerHttp {

inline constexpr QByteArrayView kHeaderTerminator = "\r\n\r\n";
inline constexpr qint64 kMaxRequestSizeBytes = 2097152; // 2 MiB
// The request line and header fields together, blank line included; a
// longer header block is answered 431 unread.
inline constexpr qint64 kMaxHeaderBlockBytes = 65536; // 64 KiB

inline constexpr const char *kTextType = "text/plain; charset=utf-8";
inline constexpr const char *kJsonType = "application/json";
inline constexpr const char *kHtmlType = "text/html; charset=utf-8";

struct ParsedRequest
{
    QString method; // first word of the request line, as sent
    QString pathWithQuery; // second word, undecoded
    QHash<QString, QString> headers; // names lower-cased and trimmed, values trimmed
    QByteArray bodyData;
};

// The standard reason phrase of a status ("Not Found" for 404); empty for a
// status the server never sends.
QByteArray reasonPhrase(int status);
// The whole response: status line with the status's own reason phrase,
// content type, length, "Connection: close", blank line, body.
QByteArray http(int status, const QByteArray &contentType, const QByteArray &body);
inline QByteArray text(int status, const QString &body)
{
    return http(status, kTextType, body.toUtf8());
}

QHash<QString, QString> parseHeaders(const QStringList &lines);
// The "content-length" value as a non-negative decimal (a leading sign is
// allowed); nothing when absent, empty, not a number or negative.
std::optional<qint64> contentLength(const QHash<QString, QString> &headers);

enum class RequestState {
    Incomplete, // read more
    Complete, // route what is there
    TooLarge, // answer 413 at once
    HeaderTooLarge, // answer 431 at once
};

// What is known of a request that is still arriving, so that each read
// looks only at the bytes it added: how far the blank line was searched for,
// where the header block ends and the Content-Length it declared.
struct RequestProgress
{
    qsizetype searched = 0; // no terminator ends before this offset + 4
    qsizetype headerEnd = -1; // the offset after the blank line, once found
    std::optional<qint64> contentLength;
};

// Where a growing request buffer stands; `progress` carries over from the
// call before, for the same buffer. A declared body that would take the
// request past `maxBytes` is TooLarge as soon as its headers are in; a
// header block longer than `maxHeaderBytes` is HeaderTooLarge.
RequestState requestState(const QByteArray &buffer, RequestProgress &progress, qint64 maxBytes = kMaxRequestSizeBytes,
    qint64 maxHeaderBytes = kMaxHeaderBlockBytes);
// The same for a buffer looked at once.
RequestState requestState(
    const QByteArray &buffer, qint64 maxBytes = kMaxRequestSizeBytes, qint64 maxHeaderBytes = kMaxHeaderBlockBytes);

std::optional<ParsedRequest> parseRequest(const QByteArray &data);

} // namespace LocalViewerHttp
