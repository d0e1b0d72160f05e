#pragma once

#include "core/voice/AudioSampleSource.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <memory>

class QAudioSource;
class QIODevice;

// The default audio input through QtMultimedia, read in 16 kHz mono 16-bit.
class QtAudioSampleSource final : public AudioSampleSource
{
public:
    // The default input, or an error naming why there is none usable.
    static Result<std::unique_ptr<AudioSampleSource>> makeDefault();

    QtAudioSampleSource(const QAudioDevice &device, const QAudioFormat &format);
    ~QtAudioSampleSource() override;

    Result<void> start(Deliver deliver) override;
    void stop() override;

    static QAudioFormat recordingFormat();

private:
    QAudioDevice m_device;
    QAudioFormat m_format;
    std::unique_ptr<QAudioSource> m_source;
    std::unique_ptr<QIODevice> m_sink;
};
