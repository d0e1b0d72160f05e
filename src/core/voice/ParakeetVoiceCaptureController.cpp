/*
 * Records a dictation into a temporary WAV file and turns it into text. startRecording asks for
 * microphone permission, creates a VoiceRecorder on a fresh path and starts the level timer.
 * stopRecordingAndTranscribe stops the recorder, tries parakeet and then the platform recogniser,
 * deletes the file and publishes the outcome. cancelCapture tears the recording down and marks any
 * running transcription as cancelled. Two counters keep late coroutines from acting on newer
 * state: m_startGeneration abandons a start still waiting for permission, and
 * m_activeTranscriptionID with m_cancelledTranscriptionIDs decides how a finished transcription is
 * reported and who clears the transcribing flag.
 */
#include "core/voice/ParakeetVoiceCaptureController.h"

#include "core/common/FutureResult.h"
#include "core/common/Text.h"
#include "core/voice/DictationModule.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTimer>
#include <QUuid>
#include <exception>

ParakeetVoiceCaptureController::ParakeetVoiceCaptureController(
    std::shared_ptr<ParakeetAutoTranscriber> transcriber, Options options, QObject *parent)
    : VoiceCaptureController(parent), m_transcriber(std::move(transcriber)), m_options(std::move(options))
{
    // Each missing dependency gets its default here, so the rest of the class calls m_transcriber
    // and every option without null checks.
    if (!m_transcriber)
        m_transcriber = std::make_shared<ParakeetAutoTranscriber>();
    if (!m_options.sources)
        m_options.sources = [] { return DictationModule::makeDefaultAudioSource(); };
    if (!m_options.microphoneAccess)
        m_options.microphoneAccess = std::make_shared<GrantedMicrophoneAccess>();
    if (!m_options.temporaryDirectory)
        m_options.temporaryDirectory = [] { return QDir::tempPath(); };
    // Parented to the controller, so Qt deletes it with it; while metering it fires every 13 ms.
    m_meterTimer = new QTimer(this);
    m_meterTimer->setTimerType(Qt::PreciseTimer);
    m_meterTimer->setInterval(kMeterIntervalMs);
    connect(m_meterTimer, &QTimer::timeout, this, &ParakeetVoiceCaptureController::sampleCurrentAudioLevel);
}

ParakeetVoiceCaptureController::~ParakeetVoiceCaptureController()
{
    // Stops the timer directly rather than through stopMetering, so the destructor emits no
    // changed().
    m_meterTimer->stop();
    if (m_audioRecorder) {
        m_audioRecorder->stop();
        m_audioRecorder.reset();
    }
    if (m_activeRecordingPath)
        cleanupRecordingFile(*m_activeRecordingPath);
    // A transcription still running deletes its own file when it ends.
}

// ---- Published state ----

void ParakeetVoiceCaptureController::setRecording(bool recording)
{
    // Every setter emits changed() only when the value really differs, so repeated calls with the
    // same value are silent.
    if (m_isRecording == recording)
        return;
    m_isRecording = recording;
    emit changed();
}

void ParakeetVoiceCaptureController::setTranscribing(bool transcribing)
{
    if (m_isTranscribing == transcribing)
        return;
    m_isTranscribing = transcribing;
    emit changed();
}

void ParakeetVoiceCaptureController::setLastErrorMessage(const std::optional<QString> &message)
{
    if (m_lastErrorMessage == message)
        return;
    m_lastErrorMessage = message;
    emit changed();
}

void ParakeetVoiceCaptureController::setAudioLevel(double level)
{
    // Exact comparison: a reading equal to the last one, such as 0 after 0 from stopMetering,
    // emits nothing.
    if (m_audioLevel == level)
        return;
    m_audioLevel = level;
    emit changed();
}

ParakeetVoiceCaptureResult ParakeetVoiceCaptureController::fail(const QString &message)
{
    // The failure text is both published as lastErrorMessage and carried in the returned result.
    setLastErrorMessage(message);
    return ParakeetVoiceCaptureResult::failure(message);
}

// ---- Recording ----

QCoro::Task<bool> ParakeetVoiceCaptureController::requestMicrophoneAccess()
{
    // Holds its own reference to the access object across the co_await below.
    std::shared_ptr<MicrophoneAccess> access = m_options.microphoneAccess;
    switch (access->authorizationStatus()) {
    case MicrophoneAccess::Status::authorized:
        co_return true;
    case MicrophoneAccess::Status::denied:
    case MicrophoneAccess::Status::restricted:
        co_return false;
    case MicrophoneAccess::Status::notDetermined:
        break;
    }
    // Only an undetermined status prompts the user; the answer is returned as given.
    auto asking = access->requestAccess();
    co_return co_await std::move(asking);
}

QString ParakeetVoiceCaptureController::makeRecordingURL() const
{
    // With the temporary folder "/tmp" this gives "/tmp/tessaron-voice-<lower-case uuid>.wav", a
    // new name for each recording.
    return m_options.temporaryDirectory() + QStringLiteral("/tessaron-voice-")
        + QUuid::createUuid().toString(QUuid::WithoutBraces).toLower() + QStringLiteral(".wav");
}

void ParakeetVoiceCaptureController::cleanupRecordingFile(const QString &path)
{
    // The return value of QFile::remove is ignored.
    QFile::remove(path); // a file already gone is no error
}

QCoro::Task<ParakeetVoiceCaptureResult> ParakeetVoiceCaptureController::startRecording()
{
    // One recorder at a time: a start while another is starting or a
    // recording runs leaves that one alone.
    if (m_audioRecorder || m_startInFlight)
        co_return ParakeetVoiceCaptureResult::started();
    // A new attempt clears the error left by the previous one.
    setLastErrorMessage(std::nullopt);

    m_startInFlight = true;
    // cancelCapture increments m_startGeneration, so a different value after the await means this
    // start was cancelled while it waited.
    const quint64 generation = m_startGeneration;
    QPointer<ParakeetVoiceCaptureController> self(this);
    auto asking = requestMicrophoneAccess();
    const bool granted = co_await std::move(asking);
    // If the controller was destroyed during the await, no member may be touched, so this returns
    // before m_startInFlight is reset.
    if (!self)
        co_return ParakeetVoiceCaptureResult::cancelled();
    // Cleared before the cancellation check, so a cancelled start does not block the next one.
    m_startInFlight = false;
    if (generation != m_startGeneration) // cancelled while asking
        co_return ParakeetVoiceCaptureResult::cancelled();
    if (!granted)
        co_return fail(QStringLiteral("Microphone access is required for Option+Space voice capture."));

    const QString path = makeRecordingURL();
    Result<std::unique_ptr<VoiceRecorder>> recorder = VoiceRecorder::create(path, m_options.sources);
    if (!recorder) {
        const QString message = QStringLiteral("Unable to start recording: ") + recorder.error().message;
        stopMetering();
        cleanupRecordingFile(path);
        co_return fail(message);
    }
    std::unique_ptr<VoiceRecorder> made = std::move(recorder.value());
    // Ownership moves into the members and metering starts only when both prepareToRecord and
    // record succeed.
    if (made->prepareToRecord() && made->record()) {
        m_audioRecorder = std::move(made);
        m_activeRecordingPath = path;
        setRecording(true);
        startMetering();
        co_return ParakeetVoiceCaptureResult::started();
    }
    made.reset(); // closes the file before it goes
    cleanupRecordingFile(path);
    co_return fail(QStringLiteral("Failed to start audio recording."));
}

QCoro::Task<ParakeetVoiceCaptureResult> ParakeetVoiceCaptureController::stopRecordingAndTranscribe()
{
    // A stop with no recording still resets every piece of recording state, so the flags and the
    // meter are consistent before the failure is returned.
    if (!m_audioRecorder || !m_activeRecordingPath) {
        const QString message = QStringLiteral("No active voice recording to stop.");
        setLastErrorMessage(message);
        setRecording(false);
        m_audioRecorder.reset();
        m_activeRecordingPath.reset();
        stopMetering();
        co_return ParakeetVoiceCaptureResult::failure(message);
    }
    // The path is copied before the members are reset, because the transcription below still needs
    // the file.
    const QString path = *m_activeRecordingPath;
    m_audioRecorder->stop();
    m_audioRecorder.reset();
    m_activeRecordingPath.reset();
    setRecording(false);
    stopMetering();

    // Each stop takes a new number; if the first stop is still transcribing when a second one
    // begins, they hold 1 and 2, and cancelCapture marks only the current one.
    const quint64 number = ++m_activeTranscriptionID;
    setTranscribing(true);

    // The transcriber stays alive for this run even if the controller goes.
    std::shared_ptr<ParakeetAutoTranscriber> transcriber = m_transcriber;
    QPointer<ParakeetVoiceCaptureController> self(this);
    std::optional<ParakeetTranscription> transcription;
    QString error;
    try {
        // An error from parakeet ends the attempt; a successful result with no transcript means
        // parakeet is not installed, and only then is the platform recogniser tried.
        auto parakeet = futureResult(transcriber->transcribeWithParakeetCLI(path));
        const Result<std::optional<ParakeetTranscription>> first = co_await std::move(parakeet);
        if (!first) {
            error = first.error().message;
        } else if (first.value()) {
            transcription = first.value();
        } else {
            auto platform = futureResult(transcriber->transcribeWithPlatformSpeech(path));
            const Result<ParakeetTranscription> second = co_await std::move(platform);
            if (second)
                transcription = second.value();
            else
                error = second.error().message;
        }
    } catch (const std::exception &exception) {
        // An exception thrown while awaiting either future becomes the failure text instead of
        // escaping the coroutine.
        error = QString::fromUtf8(exception.what());
    }
    // The recording goes whatever became of it.
    cleanupRecordingFile(path);
    // The file is already deleted; a destroyed controller gets no state updates.
    if (!self)
        co_return ParakeetVoiceCaptureResult::cancelled();

    ParakeetVoiceCaptureResult result;
    // remove() both tests for the mark and consumes it, so the set does not keep IDs that have
    // been handled.
    if (m_cancelledTranscriptionIDs.remove(number)) {
        setLastErrorMessage(std::nullopt);
        result = ParakeetVoiceCaptureResult::cancelled();
    } else if (transcription) {
        // A transcript of only whitespace counts as empty and is reported as a failure.
        const QString text = Text::trimmed(transcription->text);
        if (!text.isEmpty()) {
            setLastErrorMessage(std::nullopt);
            result = ParakeetVoiceCaptureResult::done({text, transcription->engine});
        } else {
            result = fail(QStringLiteral("Voice transcription was empty."));
        }
    } else {
        result = fail(QStringLiteral("Voice transcription failed: ") + error);
    }
    // A later stop owns the flag otherwise.
    if (m_activeTranscriptionID == number)
        setTranscribing(false);
    co_return result;
}

void ParakeetVoiceCaptureController::cancelCapture()
{
    // Cancelling is also a clean reset: the error, the meter and the recording state all go, even
    // when nothing was running.
    setLastErrorMessage(std::nullopt);
    stopMetering();
    ++m_startGeneration; // a start still asking for the microphone gives up
    // The file is deleted here only when a recorder and a path both exist; otherwise the resets
    // below just clear what is left.
    if (m_audioRecorder && m_activeRecordingPath) {
        m_audioRecorder->stop();
        m_audioRecorder.reset();
        cleanupRecordingFile(*m_activeRecordingPath);
    }
    m_audioRecorder.reset();
    m_activeRecordingPath.reset();
    setRecording(false);
    // The running transcription is not stopped; its ID is marked so that, when it ends, it reports
    // cancelled, and the flag is cleared now.
    if (m_isTranscribing) {
        m_cancelledTranscriptionIDs.insert(m_activeTranscriptionID);
        setTranscribing(false);
    }
}

// ---- The level meter ----

bool ParakeetVoiceCaptureController::isMetering() const
{
    return m_meterTimer->isActive();
}

void ParakeetVoiceCaptureController::startMetering()
{
    // Going through stopMetering first resets the level and the meter, so each recording starts
    // from zero.
    stopMetering();
    m_meterTimer->start();
}

void ParakeetVoiceCaptureController::stopMetering()
{
    m_meterTimer->stop();
    setAudioLevel(0);
    m_meter.reset();
}

void ParakeetVoiceCaptureController::sampleCurrentAudioLevel()
{
    // A tick that arrives after the recording ended publishes 0 instead of reading a recorder.
    if (!m_isRecording || !m_audioRecorder) {
        setAudioLevel(0);
        return;
    }
    // updateMeters is called before averagePower and peakPower are read; m_meter.sample combines
    // the two into the published level.
    m_audioRecorder->updateMeters();
    setAudioLevel(m_meter.sample(m_audioRecorder->averagePower(), m_audioRecorder->peakPower()));
}
