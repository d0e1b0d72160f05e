#include "core/common/Utf8StreamDecoder.h"

#include <QStringDecoder>

namespace {

bool isContinuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// How many bytes at the end of `bytes` are the start of a valid character
// that the next piece may still complete; 0 when the end is complete, or
// when it can never become a character (those bytes decode as invalid now,
// exactly as they would later).
qsizetype incompleteTailLength(QByteArrayView bytes)
{
    const qsizetype size = bytes.size();
    // A character is at most four bytes, so an unfinished one's lead byte is
    // among the last three.
    for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
        const auto lead = static_cast<unsigned char>(bytes[size - back]);
        if (isContinuation(lead))
            continue;
        qsizetype length = 0;
        // The allowed range of the byte after the lead rules out overlong
        // forms, surrogates and values past U+10FFFF.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        }
        if (length <= back)
            return 0;
        if (back >= 2) {
            const auto second = static_cast<unsigned char>(bytes[size - back + 1]);
            if (second < low || second > high)
                return 0;
        }
        return back;
    }
    return 0;
}

QString decodeWhole(QByteArrayView bytes)
{
    // Without state: the bytes hold no unfinished character at their end.
    QStringDecoder decoder(
        QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

} // namespace

QString Utf8StreamDecoder::decode(QByteArrayView bytes)
{
    if (m_pending.isEmpty()) {
        const qsizetype keep = incompleteTailLength(bytes);
        m_pending = bytes.last(keep).toByteArray();
        return decodeWhole(bytes.first(bytes.size() - keep));
    }
    m_pending.append(bytes);
    const qsizetype keep = incompleteTailLength(m_pending);
    const QString text = decodeWhole(QByteArrayView(m_pending).first(m_pending.size() - keep));
    m_pending = m_pending.right(keep);
    return text;
}

QString Utf8StreamDecoder::finish()
{
    if (m_pending.isEmpty())
        return QString();
    m_pending.clear();
    return QString(QChar::ReplacementCharacter);
}
