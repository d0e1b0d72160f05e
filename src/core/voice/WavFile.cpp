/*
 * Writes and reads the fixed dictation WAV form. header builds the 44-byte little-endian RIFF
 * header. WavFileWriter writes that header with zero sizes at open and appends samples in
 * little-endian order. finish then seeks back to the start and rewrites the header with the real
 * data size. readWavSamples walks the RIFF chunks, checks the fmt block against the dictation
 * format, and returns the samples of the first data chunk.
 */
#include "core/voice/WavFile.h"

#include <QtEndian>
#include <limits>

namespace {

void putUInt32(QByteArray &bytes, quint32 value)
{
    char data[4];
    qToLittleEndian(value, data);
    bytes.append(data, 4);
}

void putUInt16(QByteArray &bytes, quint16 value)
{
    char data[2];
    qToLittleEndian(value, data);
    bytes.append(data, 2);
}

quint32 readUInt32(const char *data)
{
    return qFromLittleEndian<quint32>(data);
}

quint16 readUInt16(const char *data)
{
    return qFromLittleEndian<quint16>(data);
}

} // namespace

namespace WavFormat {

QByteArray header(quint32 dataBytes)
{
    // With 1 channel of 16 bits, blockAlign is 2 bytes, so the byte rate below is 32000.
    const quint32 blockAlign = kChannels * kBitsPerSample / 8;
    QByteArray bytes;
    bytes.reserve(kHeaderBytes);
    bytes.append("RIFF", 4);
    // The RIFF size counts everything after its first 8 bytes: the other 36 header bytes plus the
    // data. For example, 32000 data bytes give 32036.
    putUInt32(bytes, 36 + dataBytes);
    bytes.append("WAVE", 4);
    bytes.append("fmt ", 4);
    putUInt32(bytes, 16); // the size of the PCM format block
    putUInt16(bytes, 1); // linear PCM
    putUInt16(bytes, kChannels);
    putUInt32(bytes, kSampleRate);
    putUInt32(bytes, kSampleRate * blockAlign); // bytes per second
    putUInt16(bytes, quint16(blockAlign));
    putUInt16(bytes, kBitsPerSample);
    bytes.append("data", 4);
    putUInt32(bytes, dataBytes);
    return bytes;
}

} // namespace WavFormat

WavFileWriter::~WavFileWriter()
{
    if (m_file.isOpen())
        m_file.close();
}

Result<void> WavFileWriter::open(const QString &path)
{
    m_file.setFileName(path);
    // The counters are reset on each open, so one writer can record several files one after
    // another.
    m_dataBytes = 0;
    m_failed = false;
    // Unbuffered: what is recorded is in the file as it comes.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
        return Error::make(m_file.errorString());
    // The sizes stay zero until finish rewrites them. A file left unfinished still has a readable
    // header.
    if (m_file.write(WavFormat::header(0)) != WavFormat::kHeaderBytes) {
        const QString message = m_file.errorString();
        m_file.close();
        return Error::make(message);
    }
    return {};
}

bool WavFileWriter::append(const qint16 *samples, qsizetype count)
{
    if (!m_file.isOpen() || m_failed)
        return false;
    const qint64 bytes = qint64(count) * 2;
    // The RIFF sizes are 32-bit: past that the file keeps what it has.
    if (qint64(m_dataBytes) + bytes > qint64(std::numeric_limits<quint32>::max()) - 36)
        return false;
    QByteArray data(bytes, Qt::Uninitialized);
    // Each sample is written little-endian whatever the host's byte order.
    for (qsizetype i = 0; i < count; ++i)
        qToLittleEndian(samples[i], data.data() + 2 * i);
    if (m_file.write(data) != bytes) {
        // A failed write sticks: later appends are refused and finish reports an error.
        m_failed = true;
        return false;
    }
    // The limit check above keeps this sum within quint32.
    m_dataBytes += quint32(bytes);
    return true;
}

Result<void> WavFileWriter::finish()
{
    if (!m_file.isOpen())
        return Error::make(QStringLiteral("The recording file is not open."));
    const QByteArray header = WavFormat::header(m_dataBytes);
    // Seek, write and flush run in order, and the first one that fails skips the rest.
    const bool written = m_file.seek(0) && m_file.write(header) == header.size() && m_file.flush();
    // The error text is taken before close().
    const QString message = m_file.errorString();
    m_file.close();
    // An earlier failed append is reported even when the header was rewritten correctly.
    if (!written || m_failed)
        return Error::make(message);
    return {};
}

Result<QVector<qint16>> readWavSamples(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Error::make(QStringLiteral("The recording %1 cannot be read: %2").arg(path, file.errorString()));
    const QByteArray bytes = file.readAll();
    const auto notWav = [&](const QString &why) {
        return Error::make(QStringLiteral("The recording %1 is not a usable WAV file: %2").arg(path, why));
    };
    // Only the RIFF tag at byte 0 and the WAVE tag at byte 8 are checked. The RIFF size in bytes 4
    // to 8 is not used.
    if (bytes.size() < 12 || !bytes.startsWith("RIFF") || bytes.mid(8, 4) != "WAVE")
        return notWav(QStringLiteral("no RIFF/WAVE header"));
    bool haveFormat = false;
    qsizetype offset = 12;
    // Each chunk needs an 8-byte id and size before its body can be read.
    while (offset + 8 <= bytes.size()) {
        const QByteArray id = bytes.mid(offset, 4);
        const quint32 size = readUInt32(bytes.constData() + offset + 4);
        const qsizetype body = offset + 8;
        if (id == "fmt ") {
            if (size < 16 || body + 16 > bytes.size())
                return notWav(QStringLiteral("a short format block"));
            const char *format = bytes.constData() + body;
            const quint16 encoding = readUInt16(format);
            const quint16 channels = readUInt16(format + 2);
            const quint32 rate = readUInt32(format + 4);
            // In the format block the encoding is at byte 0, channels at 2, rate at 4 and bits at
            // 14. Bytes 8 to 13 hold the byte rate and block align, which are not checked.
            const quint16 bits = readUInt16(format + 14);
            if (encoding != 1 || channels != 1 || rate != WavFormat::kSampleRate || bits != 16)
                return notWav(QStringLiteral("%1 Hz, %2 channel(s), %3-bit (encoding %4); 16000 Hz mono 16-bit PCM "
                                             "is needed")
                                  .arg(rate)
                                  .arg(channels)
                                  .arg(bits)
                                  .arg(encoding));
            haveFormat = true;
        } else if (id == "data") {
            if (!haveFormat)
                return notWav(QStringLiteral("samples before the format block"));
            // A writer that stopped early leaves the size short or too big:
            // what is there counts.
            const qsizetype available = std::min<qsizetype>(qsizetype(size), bytes.size() - body);
            QVector<qint16> samples(available / 2);
            for (qsizetype i = 0; i < samples.size(); ++i)
                samples[i] = qFromLittleEndian<qint16>(bytes.constData() + body + 2 * i);
            return samples;
        }
        // Chunks are padded to an even length. A chunk of size 7 is followed by the next chunk 8
        // bytes after its body starts.
        offset = body + qsizetype(size) + (size & 1);
    }
    return notWav(QStringLiteral("no samples"));
}
