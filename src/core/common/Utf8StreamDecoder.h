#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// Decodes a byte stream that arrives in pieces (reads of a pipe) as UTF-8.
// The text does not depend on where the pieces were cut: a character split
// across two pieces comes out whole, and everything else decodes as the whole
// stream would in one go. Each byte that belongs to no valid character
// (a stray or invalid byte, an overlong form, a surrogate, a sequence broken
// off by the next character) becomes one U+FFFD; a byte order mark is kept
// as the character it is. A character that the end of the stream cuts off
// becomes a single U+FFFD, however many of its bytes arrived.
class Utf8StreamDecoder
{
public:
    QString decode(QByteArrayView bytes);
    // The stream has ended: a character still held back comes out as U+FFFD.
    QString finish();

private:
    QByteArray m_pending;
};
