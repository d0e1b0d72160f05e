#pragma once

#include "core/common/Result.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QVector>

// The recording format of dictation: 16 kHz, mono, signed 16-bit little
// endian PCM in a RIFF/WAVE file with the plain 44-byte header.
namespace WavFormat {
inline constexpr int kSampleRate = 16000;
inline constexpr int kChannels = 1;
inline constexpr int kBitsPerSample = 16;
inline constexpr int kHeaderBytes = 44;

// The 44-byte header for `dataBytes` bytes of samples.
QByteArray header(quint32 dataBytes);
} // namespace WavFormat

// Writes one recording: a header with empty sizes at open(), the samples as
// they come, and the real sizes at finish().
class WavFileWriter
{
public:
    WavFileWriter() = default;
    ~WavFileWriter();
    WavFileWriter(const WavFileWriter &) = delete;
    WavFileWriter &operator=(const WavFileWriter &) = delete;

    // Creates (or empties) the file and writes the header.
    Result<void> open(const QString &path);
    bool isOpen() const { return m_file.isOpen(); }
    // Appends samples; false once a write has failed.
    bool append(const qint16 *samples, qsizetype count);
    // Writes the sizes into the header and closes the file.
    Result<void> finish();
    quint32 dataBytes() const { return m_dataBytes; }

private:
    QFile m_file;
    quint32 m_dataBytes = 0;
    bool m_failed = false;
};

// Reads the samples of a 16 kHz mono 16-bit PCM WAV file (chunks it does not
// need are skipped); any other form is an error naming what is wrong.
Result<QVector<qint16>> readWavSamples(const QString &path);
