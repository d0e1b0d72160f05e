#pragma once

#include "core/voice/ParakeetTranscription.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <optional>

// The answer of starting or stopping a dictation.
struct ParakeetVoiceCaptureResult
{
    enum class Kind { transcription, failure, started, cancelled };
    Kind kind = Kind::cancelled;
    ParakeetTranscription transcription; // for `transcription`
    QString message; // for `failure`

    static ParakeetVoiceCaptureResult started() { return {Kind::started, {}, {}}; }
    static ParakeetVoiceCaptureResult cancelled() { return {Kind::cancelled, {}, {}}; }
    static ParakeetVoiceCaptureResult failure(const QString &message) { return {Kind::failure, {}, message}; }
    static ParakeetVoiceCaptureResult done(const ParakeetTranscription &t) { return {Kind::transcription, t, {}}; }
};

// The dictation controller a window owns: records, meters and transcribes.
// The window observes its flags through `changed`.
class VoiceCaptureController : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(VoiceCaptureController)

public:
    using QObject::QObject;

    virtual bool isRecording() const = 0;
    virtual bool isTranscribing() const = 0;
    virtual std::optional<QString> lastErrorMessage() const = 0;
    virtual double audioLevel() const = 0;

    virtual QCoro::Task<ParakeetVoiceCaptureResult> startRecording() = 0;
    virtual QCoro::Task<ParakeetVoiceCaptureResult> stopRecordingAndTranscribe() = 0;
    virtual void cancelCapture() = 0;

signals:
    void changed();
};
