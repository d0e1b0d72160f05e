#pragma once

#include "core/common/Result.h"
#include "core/voice/AudioSampleSource.h"
#include "core/voice/WavFile.h"

#include <QString>
#include <memory>

// Records one dictation into a WAV file and meters its level, as the
// capture controller needs it: made for a file, prepared, started, metered
// while it runs and stopped once.
class VoiceRecorder
{
public:
    // The quietest level the meters report, in dBFS (silence; never minus
    // infinity).
    static constexpr double kSilenceDb = -160.0;

    // A recorder for `path` over a source from `sources`; the source's error
    // when there is none.
    static Result<std::unique_ptr<VoiceRecorder>> create(const QString &path, const AudioSampleSourceFactory &sources);
    ~VoiceRecorder();
    VoiceRecorder(const VoiceRecorder &) = delete;
    VoiceRecorder &operator=(const VoiceRecorder &) = delete;

    // Creates the file with its header.
    bool prepareToRecord();
    // Starts taking samples into the file.
    bool record();
    // Stops the source and writes the file's sizes; the file is closed after.
    void stop();
    bool isRecording() const { return m_recording; }

    // Takes the level of the samples since the last update; without new
    // samples the levels stay as they were.
    void updateMeters();
    double averagePower() const { return m_averagePower; } // dBFS
    double peakPower() const { return m_peakPower; } // dBFS

    QString path() const { return m_path; }
    // Why the last prepare or record failed.
    QString failure() const { return m_failure; }

private:
    VoiceRecorder(QString path, std::unique_ptr<AudioSampleSource> source);
    void take(const qint16 *samples, qsizetype count);

    QString m_path;
    std::unique_ptr<AudioSampleSource> m_source;
    WavFileWriter m_writer;
    bool m_recording = false;
    QString m_failure;
    double m_sumOfSquares = 0;
    qint32 m_peak = 0;
    qsizetype m_count = 0;
    double m_averagePower = kSilenceDb;
    double m_peakPower = kSilenceDb;
};
