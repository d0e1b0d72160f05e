/*
 * Opens the default audio input through Qt Multimedia in the dictation format (16 kHz, mono,
 * 16-bit) and passes what it records to a callback as whole samples. makeDefault checks that an
 * input exists and supports that format before building a source. start builds a new QAudioSource
 * that writes into a private SampleSink. The sink keeps any odd trailing byte until the rest of
 * that sample arrives. stop tears down both, and start and the destructor call it, so at most one
 * source and sink pair exists at a time.
 */
#include "core/voice/QtAudioSampleSource.h"

#include "core/voice/WavFile.h"

#include <QAudioSource>
#include <QIODevice>
#include <QMediaDevices>

namespace {

// Receives what the audio source writes and hands on whole samples.
class SampleSink final : public QIODevice
{
public:
    explicit SampleSink(AudioSampleSource::Deliver deliver) : m_deliver(std::move(deliver)) { }

protected:
    // The sink is only written to, so reads report an error.
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 length) override
    {
        // Bytes can arrive split in the middle of a sample. For example, a 5-byte write delivers 2
        // samples and keeps 1 byte; a following 3-byte write makes 4 bytes, which is 2 more
        // samples.
        m_pending.append(data, length);
        const qsizetype whole = m_pending.size() / 2;
        if (whole > 0) {
            QVector<qint16> samples(whole);
            // The bytes are copied as they come into qint16 values, so the samples keep the byte
            // order the audio source wrote them in.
            std::memcpy(samples.data(), m_pending.constData(), size_t(whole) * 2);
            m_pending.remove(0, whole * 2);
            m_deliver(samples.constData(), whole);
        }
        // Reporting every byte as taken, including a held odd byte, keeps the audio source from
        // retrying a partial write.
        return length;
    }

private:
    AudioSampleSource::Deliver m_deliver;
    QByteArray m_pending;
};

} // namespace

QAudioFormat QtAudioSampleSource::recordingFormat()
{
    QAudioFormat format;
    format.setSampleRate(WavFormat::kSampleRate);
    format.setChannelCount(WavFormat::kChannels);
    format.setSampleFormat(QAudioFormat::Int16);
    return format;
}

Result<std::unique_ptr<AudioSampleSource>> QtAudioSampleSource::makeDefault()
{
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        return Error::make(QStringLiteral("No audio input device is available."));
    const QAudioFormat format = recordingFormat();
    if (!device.isFormatSupported(format))
        return Error::make(
            QStringLiteral("The audio input \"%1\" cannot record 16 kHz mono 16-bit audio.").arg(device.description()));
    return std::unique_ptr<AudioSampleSource>(std::make_unique<QtAudioSampleSource>(device, format));
}

QtAudioSampleSource::QtAudioSampleSource(const QAudioDevice &device, const QAudioFormat &format)
    : m_device(device), m_format(format)
{
}

QtAudioSampleSource::~QtAudioSampleSource()
{
    stop();
}

Result<void> QtAudioSampleSource::start(Deliver deliver)
{
    // A second start replaces the running source and sink rather than adding a second pair.
    stop();
    m_source = std::make_unique<QAudioSource>(m_device, m_format);
    m_sink = std::make_unique<SampleSink>(std::move(deliver));
    // The sink must be open for writing before the source is started on it. Unbuffered hands each
    // write straight to writeData.
    m_sink->open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    m_source->start(m_sink.get());
    // A failed open can show either as an error code or as a source that is already stopped, so
    // both are checked.
    if (m_source->error() != QAudio::NoError || m_source->state() == QAudio::StoppedState) {
        const QString message
            = QStringLiteral("The audio input \"%1\" could not be opened.").arg(m_device.description());
        stop();
        return Error::make(message);
    }
    return {};
}

void QtAudioSampleSource::stop()
{
    if (m_source) {
        // The source holds a raw pointer to the sink, so it is stopped and freed before the sink
        // is reset.
        m_source->stop();
        m_source.reset();
    }
    m_sink.reset();
}
