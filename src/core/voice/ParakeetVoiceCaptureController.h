#pragma once

#include "core/voice/AudioSampleSource.h"
#include "core/voice/MicrophoneAccess.h"
#include "core/voice/ParakeetAutoTranscriber.h"
#include "core/voice/VoiceCaptureController.h"
#include "core/voice/VoiceLevelMeter.h"
#include "core/voice/VoiceRecorder.h"

#include <QSet>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QTimer;

// Runs one dictation from the microphone to text: records into a temporary
// 16 kHz mono WAV file while metering its level, then hands the file to the
// transcriber (parakeet first, the platform recogniser when parakeet is not
// installed) and deletes it, whatever the outcome. Lives on the main thread.
class ParakeetVoiceCaptureController final : public VoiceCaptureController
{
    Q_OBJECT

public:
    struct Options
    {
        // The microphone (default: the system's default input).
        AudioSampleSourceFactory sources;
        // Default: always granted.
        std::shared_ptr<MicrophoneAccess> microphoneAccess;
        // Where recordings go (default: the temporary folder).
        std::function<QString()> temporaryDirectory;
    };

    explicit ParakeetVoiceCaptureController(
        std::shared_ptr<ParakeetAutoTranscriber> transcriber, Options options = {}, QObject *parent = nullptr);
    // A running recording is stopped and its file deleted.
    ~ParakeetVoiceCaptureController() override;

    bool isRecording() const override { return m_isRecording; }
    bool isTranscribing() const override { return m_isTranscribing; }
    std::optional<QString> lastErrorMessage() const override { return m_lastErrorMessage; }
    double audioLevel() const override { return m_audioLevel; }

    QCoro::Task<ParakeetVoiceCaptureResult> startRecording() override;
    QCoro::Task<ParakeetVoiceCaptureResult> stopRecordingAndTranscribe() override;
    void cancelCapture() override;

    // The meter's rate: 75 samples a second.
    static constexpr int kMeterIntervalMs = 13;
    static constexpr double kMeterRate = 75.0;
    // The file of the running recording, for tests.
    std::optional<QString> activeRecordingPath() const { return m_activeRecordingPath; }
    bool isMetering() const;
    // One meter tick, as the timer runs it.
    void sampleCurrentAudioLevel();

private:
    QCoro::Task<bool> requestMicrophoneAccess();
    QString makeRecordingURL() const;
    void startMetering();
    void stopMetering();
    static void cleanupRecordingFile(const QString &path);
    ParakeetVoiceCaptureResult fail(const QString &message);
    void setRecording(bool recording);
    void setTranscribing(bool transcribing);
    void setLastErrorMessage(const std::optional<QString> &message);
    void setAudioLevel(double level);

    bool m_isRecording = false;
    bool m_isTranscribing = false;
    std::optional<QString> m_lastErrorMessage;
    double m_audioLevel = 0;
    std::shared_ptr<ParakeetAutoTranscriber> m_transcriber;
    Options m_options;
    std::unique_ptr<VoiceRecorder> m_audioRecorder;
    std::optional<QString> m_activeRecordingPath;
    QTimer *m_meterTimer = nullptr;
    VoiceLevelMeter m_meter;
    quint64 m_activeTranscriptionID = 0;
    QSet<quint64> m_cancelledTranscriptionIDs;
    // A start waiting for the microphone permission; a second start then
    // makes no recorder of its own, and a cancel abandons it.
    bool m_startInFlight = false;
    quint64 m_startGeneration = 0;
};
