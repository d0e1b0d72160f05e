/*
 * Records one dictation. Samples from an AudioSampleSource are written to a WavFileWriter, while a
 * sum of squares and a peak are gathered for the meters. create gets the source from the factory.
 * record opens the file if needed and starts the source with a callback into take. updateMeters
 * turns what has been gathered into dBFS and clears it. stop halts the source before it finishes
 * the file.
 */
#include "core/voice/VoiceRecorder.h"

#include <cmath>
#include <cstdlib>

namespace {

double decibels(double amplitude)
{
    // The negated test catches zero, negative values and NaN.
    if (!(amplitude > 0))
        return VoiceRecorder::kSilenceDb;
    // 32768 is full scale. An amplitude of 32768 gives 0 dB, 16384 about -6.0 dB and 1 about -90.3
    // dB.
    return std::max(VoiceRecorder::kSilenceDb, 20.0 * std::log10(amplitude / 32768.0));
}

} // namespace

Result<std::unique_ptr<VoiceRecorder>> VoiceRecorder::create(
    const QString &path, const AudioSampleSourceFactory &sources)
{
    if (!sources)
        return Error::make(QStringLiteral("No audio input is configured."));
    Result<std::unique_ptr<AudioSampleSource>> source = sources();
    if (!source)
        return source.error();
    return std::unique_ptr<VoiceRecorder>(new VoiceRecorder(path, std::move(source.value())));
}

VoiceRecorder::VoiceRecorder(QString path, std::unique_ptr<AudioSampleSource> source)
    : m_path(std::move(path)), m_source(std::move(source))
{
}

VoiceRecorder::~VoiceRecorder()
{
    stop();
}

bool VoiceRecorder::prepareToRecord()
{
    if (m_writer.isOpen())
        return true;
    const Result<void> opened = m_writer.open(m_path);
    m_failure = opened.errorMessage();
    return opened.ok();
}

bool VoiceRecorder::record()
{
    // Calling record again while it runs changes nothing.
    if (m_recording)
        return true;
    if (!prepareToRecord())
        return false;
    const Result<void> started
        = m_source->start([this](const qint16 *samples, qsizetype count) { take(samples, count); });
    m_failure = started.errorMessage();
    m_recording = started.ok();
    return m_recording;
}

void VoiceRecorder::stop()
{
    if (m_recording) {
        m_source->stop();
        m_recording = false;
    }
    // The file is finished only after the source has stopped, so no samples are appended once the
    // header's sizes are written.
    if (m_writer.isOpen())
        m_writer.finish();
}

void VoiceRecorder::take(const qint16 *samples, qsizetype count)
{
    // Ignores samples that arrive once stop has cleared the flag.
    if (!m_recording)
        return;
    m_writer.append(samples, count);
    for (qsizetype i = 0; i < count; ++i) {
        // Widening to 32 bits lets abs(-32768) be 32768.
        const qint32 value = samples[i];
        m_sumOfSquares += double(value) * double(value);
        m_peak = std::max(m_peak, std::abs(value));
    }
    m_count += count;
}

void VoiceRecorder::updateMeters()
{
    if (m_count == 0)
        return;
    // The average is the RMS of the samples. For example, 1000 and -1000 give an RMS of 1000,
    // which is about -30.3 dBFS.
    m_averagePower = decibels(std::sqrt(m_sumOfSquares / double(m_count)));
    m_peakPower = decibels(double(m_peak));
    m_sumOfSquares = 0;
    m_peak = 0;
    m_count = 0;
}
