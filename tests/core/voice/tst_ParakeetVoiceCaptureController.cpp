/*
 * Tests the voice capture controller, its WAV recorder, the WAV header and the level meter, using
 * a fake microphone, a file-reading recogniser and a permission stub in place of real devices.
 * Each test slot gets a fresh controller from init(), wired to these fakes and to a temporary
 * directory whose files are counted to prove each recording is deleted. The test drives audio by
 * calling FakeMicrophone::speak after a start, and it can block the recogniser through Hearing
 * until it releases a given file. Asynchronous controller calls are either awaited outright or
 * started with begin() and finished later, so cancellations can be timed against pending work.
 */
#include "TestSupport.h"
#include "core/voice/ParakeetVoiceCaptureController.h"
#include "core/voice/WavFile.h"

#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QWaitCondition>
#include <QtEndian>
#include <QtTest>

namespace {

// The microphone of these tests: the test speaks samples into it.
struct FakeMicrophone
{
    // When false, the factory fails before making a source, which produces the "no device" start
    // failure.
    bool present = true;
    // When false, a source is made but its start() fails, so sourcesMade still counts it.
    bool opens = true;
    int sourcesMade = 0;
    // Callback of the most recently started source; speak() feeds it directly, so samples arrive
    // synchronously on the test's thread.
    AudioSampleSource::Deliver deliver;

    // The returned lambda captures this, so the microphone must stay at the same address while any
    // controller uses the factory; init() reassigns the member in place rather than replacing the
    // object.
    AudioSampleSourceFactory factory()
    {
        return [this]() -> Result<std::unique_ptr<AudioSampleSource>> {
            if (!present)
                return Error::make(QStringLiteral("No audio input device is available."));
            ++sourcesMade;
            // Each source holds a reference back to the microphone, so start() and stop() change
            // the shared deliver callback rather than state of their own.
            struct Source final : AudioSampleSource
            {
                FakeMicrophone &microphone;
                explicit Source(FakeMicrophone &m) : microphone(m) { }
                Result<void> start(Deliver deliver) override
                {
                    if (!microphone.opens)
                        return Error::make(QStringLiteral("busy"));
                    microphone.deliver = std::move(deliver);
                    return {};
                }
                // Clearing deliver makes any later speak() a no-op, so samples spoken after a stop
                // or cancel never reach a recorder.
                void stop() override { microphone.deliver = {}; }
            };
            return std::unique_ptr<AudioSampleSource>(std::make_unique<Source>(*this));
        };
    }
    // Samples spoken with no started source are dropped silently.
    void speak(const QVector<qint16> &samples)
    {
        if (deliver)
            deliver(samples.constData(), samples.size());
    }
};

// What the recogniser found in each file it was given and what it answers,
// by order of arrival; a held recogniser waits until the test releases its
// file.
struct Hearing
{
    // Guards every field below, because recognize() may run away from the test's thread while the
    // test reads and releases.
    QMutex mutex;
    QWaitCondition changed;
    QStringList paths;
    QList<QByteArray> headers;
    // Holds -1 for a file whose samples could not be read as WAV.
    QList<qsizetype> sampleCounts;
    // Answer n goes to the nth file to arrive; files beyond the list get "words".
    QList<Result<QString>> answers;
    bool hold = false;
    // A set, so a release that comes before its file arrives is still seen when the recogniser
    // later checks.
    QSet<QString> releasedPaths;
    // Number of recogniser calls currently blocked on hold, which tests poll to know a
    // transcription is really in flight.
    int waiting = 0;

    void release(const QString &path)
    {
        QMutexLocker lock(&mutex);
        releasedPaths.insert(path);
        changed.wakeAll();
    }
    int waitingCount()
    {
        QMutexLocker lock(&mutex);
        return waiting;
    }
    QString path(int index)
    {
        QMutexLocker lock(&mutex);
        return paths.value(index);
    }
};

class FileRecognizer final : public SpeechRecognizer
{
public:
    explicit FileRecognizer(std::shared_ptr<Hearing> hearing) : m_hearing(std::move(hearing)) { }
    QString engineName() const override { return QStringLiteral("Test engine"); }
    Authorization authorizationStatus() const override { return Authorization::authorized; }
    QCoro::Task<Authorization> requestAuthorization() override { co_return Authorization::authorized; }
    QString unavailableReason() const override { return QString(); }
    // The language list is ignored; every instance shares the same Hearing record.
    std::unique_ptr<Instance> makeRecognizer(const QStringList &) const override
    {
        struct Reader final : Instance
        {
            std::shared_ptr<Hearing> hearing;
            // Records the header and sample count before taking the lock, then records the path
            // and blocks while held, and only afterwards picks its answer by arrival index.
            Result<QString> recognize(const QString &path) override
            {
                QFile file(path);
                QByteArray header;
                if (file.open(QIODevice::ReadOnly))
                    header = file.read(WavFormat::kHeaderBytes);
                const auto samples = readWavSamples(path);
                QMutexLocker lock(&hearing->mutex);
                // The index is taken under the lock before appending, so concurrent calls still
                // line up with answers in arrival order.
                const qsizetype index = hearing->paths.size();
                hearing->paths << path;
                hearing->headers << header;
                hearing->sampleCounts << (samples ? samples->size() : -1);
                if (hearing->hold) {
                    ++hearing->waiting;
                    // The loop guards against spurious wakeups and against wakeAll releases that
                    // were meant for other files.
                    while (!hearing->releasedPaths.contains(path))
                        hearing->changed.wait(&hearing->mutex);
                    --hearing->waiting;
                }
                return hearing->answers.value(index, QStringLiteral("words"));
            }
        };
        auto reader = std::make_unique<Reader>();
        reader->hearing = m_hearing;
        return reader;
    }

private:
    std::shared_ptr<Hearing> m_hearing;
};

// Permission stub: reports a settable status and, when asked, can be held open by a closed gate so
// a test can act while the question is pending.
class AskingAccess final : public MicrophoneAccess
{
public:
    Status status = Status::notDetermined;
    bool grant = true;
    int asked = 0;
    TestSupport::Gate *gate = nullptr; // holds the answer while closed
    Status authorizationStatus() const override { return status; }
    // Every request counts in asked, even one later abandoned; the status changes only after the
    // gate opens, so a stored status stays notDetermined while the answer is held.
    QCoro::Task<bool> requestAccess() override
    {
        ++asked;
        if (gate && gate->closed) {
            // The awaitable is built before suspending, so the opened signal cannot be missed
            // between the check and the wait.
            auto opened = qCoro(gate, &TestSupport::Gate::opened);
            co_await std::move(opened);
        }
        status = grant ? Status::authorized : Status::denied;
        co_return grant;
    }
};

// Runs a task to completion for a synchronous test, waiting up to 20 seconds; on timeout it warns
// and returns a failure with message "<no answer>", so the following comparison fails instead of
// dereferencing an empty optional.
template<typename T> T await(QCoro::Task<T> task)
{
    std::optional<T> value;
    // Wrapping in a second coroutine lets the result land in a local optional that the wait
    // predicate can poll.
    auto run = [](QCoro::Task<T> t, std::optional<T> *out) -> QCoro::Task<> { *out = co_await std::move(t); };
    auto running = run(std::move(task), &value);
    if (!TestSupport::waitUntil([&] { return value.has_value(); }, 20000))
        qWarning("the controller did not answer");
    return value.value_or(ParakeetVoiceCaptureResult::failure(QStringLiteral("<no answer>")));
}

// A pending operation the test finishes later.
struct Pending
{
    // Stays empty until the operation finishes, so tests check it both to prove an operation is
    // still pending and to wait for its answer.
    std::optional<ParakeetVoiceCaptureResult> result;
    // Keeps the driving coroutine alive alongside its result.
    QCoro::Task<> task;
};
// Starts an operation without waiting. The Pending lives on the heap so the raw pointer the
// coroutine writes through stays valid however the unique_ptr is moved.
std::unique_ptr<Pending> begin(QCoro::Task<ParakeetVoiceCaptureResult> operation)
{
    auto pending = std::make_unique<Pending>();
    auto run = [](QCoro::Task<ParakeetVoiceCaptureResult> t, Pending *p) -> QCoro::Task<> {
        p->result = co_await std::move(t);
    };
    pending->task = run(std::move(operation), pending.get());
    return pending;
}

// Alternating signs give every sample the same magnitude, so the average power and the peak power
// of a tone are equal; tone(4, 100) is -100, 100, -100, 100.
QVector<qint16> tone(qsizetype count, qint16 amplitude)
{
    QVector<qint16> samples(count);
    for (qsizetype i = 0; i < count; ++i)
        samples[i] = (i % 2) ? amplitude : qint16(-amplitude);
    return samples;
}

} // namespace

class ParakeetVoiceCaptureControllerTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_temporary;
    // The host environment is replaced by one holding only PATH=/nowhere, so no program can be
    // found through PATH.
    TestSupport::TemporaryHome m_home; // no parakeet anywhere: the recogniser answers
    FakeMicrophone m_microphone;
    std::shared_ptr<Hearing> m_hearing;
    std::shared_ptr<AskingAccess> m_access;
    std::unique_ptr<ParakeetVoiceCaptureController> m_controller;

    ParakeetVoiceCaptureController &controller() { return *m_controller; }
    QStringList recordings() const { return QDir(m_temporary.path()).entryList(QDir::Files); }

    // Lets the recogniser answer for the recording that reached it `index`th.
    void release(int index)
    {
        QVERIFY(TestSupport::waitUntil([&] { return !m_hearing->path(index).isEmpty(); }, 10000));
        m_hearing->release(m_hearing->path(index));
    }

private slots:
    // Built anew before each slot: stale files removed, microphone and hearing reset, and
    // microphone access already authorized unless a test changes it.
    void init()
    {
        for (const QString &name : recordings())
            QFile::remove(m_temporary.filePath(name));
        // Assigns in place to keep the address the factory lambda captures.
        m_microphone = FakeMicrophone {};
        m_hearing = std::make_shared<Hearing>();
        m_access = std::make_shared<AskingAccess>();
        m_access->status = MicrophoneAccess::Status::authorized;
        ParakeetAutoTranscriber::Options transcriberOptions;
        transcriberOptions.host = [] {
            BrimlockHost host = BrimlockHost::current();
            host.environment = QProcessEnvironment();
            host.environment.insert(QStringLiteral("PATH"), QStringLiteral("/nowhere"));
            return host;
        };
        transcriberOptions.recognizer = std::make_shared<FileRecognizer>(m_hearing);
        ParakeetVoiceCaptureController::Options options;
        options.sources = m_microphone.factory();
        options.microphoneAccess = m_access;
        options.temporaryDirectory = [this] { return m_temporary.path(); };
        m_controller = std::make_unique<ParakeetVoiceCaptureController>(
            std::make_shared<ParakeetAutoTranscriber>(transcriberOptions), options);
    }
    // Destroying the controller after each slot stops any recording it still holds before init()
    // clears the directory.
    void cleanup() { m_controller.reset(); }

    void recordsAWavFileAndTranscribesIt()
    {
        QCOMPARE(await(controller().startRecording()).kind, ParakeetVoiceCaptureResult::Kind::started);
        QVERIFY(controller().isRecording());
        QVERIFY(controller().isMetering());
        // The file name must be the temporary directory plus tessaron-voice-, a lowercase
        // hyphenated 8-4-4-4-12 hex identifier and .wav.
        const QString path = controller().activeRecordingPath().value_or(QString());
        QVERIFY2(
            QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(m_temporary.path())
                + QStringLiteral("/tessaron-voice-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.wav$"))
                .match(path)
                .hasMatch(),
            qPrintable(path));
        // Only the header exists right after start, so the header is written before any sample
        // arrives.
        QCOMPARE(QFileInfo(path).size(), qint64(WavFormat::kHeaderBytes));
        m_microphone.speak(tone(1000, 8000));
        // 1000 + 600 = 1600 samples of 16-bit audio, 3200 data bytes, which the header check below
        // expects.
        m_microphone.speak(tone(600, 100));

        // Leading and trailing whitespace and newlines must be trimmed from the answer.
        m_hearing->answers = {QStringLiteral("  \n turn on dark mode \n")};
        const auto result = await(controller().stopRecordingAndTranscribe());
        QCOMPARE(result.kind, ParakeetVoiceCaptureResult::Kind::transcription);
        QCOMPARE(result.transcription, (ParakeetTranscription {QStringLiteral("turn on dark mode"), "Test engine"}));
        QVERIFY(!controller().isRecording());
        QVERIFY(!controller().isTranscribing());
        QVERIFY(!controller().isMetering());
        QCOMPARE(controller().lastErrorMessage(), std::nullopt);

        // The recogniser got the file with its sizes written.
        QCOMPARE(m_hearing->paths, QStringList {path});
        // The header the recogniser read carries the final sizes, so they are filled in by the
        // time the file is handed over.
        QCOMPARE(m_hearing->headers.value(0), WavFormat::header(1600 * 2));
        QCOMPARE(m_hearing->sampleCounts.value(0), qsizetype(1600));
        // The transcribed file is gone once the result returns.
        QVERIFY(recordings().isEmpty());
    }

    // Checks the standard 44-byte RIFF/WAVE layout for 16 kHz mono 16-bit PCM with 3200 data
    // bytes.
    void wavHeader()
    {
        const QByteArray header = WavFormat::header(3200);
        QCOMPARE(header.size(), 44);
        QCOMPARE(header.left(4), QByteArray("RIFF"));
        // The RIFF size is the file length minus the 8-byte RIFF header: 36 header bytes after it
        // plus 3200 data bytes.
        QCOMPARE(qFromLittleEndian<quint32>(header.constData() + 4), quint32(36 + 3200));
        QCOMPARE(header.mid(8, 8), QByteArray("WAVEfmt "));
        // Size of the fmt chunk body.
        QCOMPARE(qFromLittleEndian<quint32>(header.constData() + 16), quint32(16));
        QCOMPARE(qFromLittleEndian<quint16>(header.constData() + 20), quint16(1)); // PCM
        QCOMPARE(qFromLittleEndian<quint16>(header.constData() + 22), quint16(1)); // mono
        QCOMPARE(qFromLittleEndian<quint32>(header.constData() + 24), quint32(16000));
        // 16000 samples a second times 2 bytes a sample.
        QCOMPARE(qFromLittleEndian<quint32>(header.constData() + 28), quint32(32000)); // bytes a second
        // Block alignment: one channel times 2 bytes.
        QCOMPARE(qFromLittleEndian<quint16>(header.constData() + 32), quint16(2));
        QCOMPARE(qFromLittleEndian<quint16>(header.constData() + 34), quint16(16));
        QCOMPARE(header.mid(36, 4), QByteArray("data"));
        QCOMPARE(qFromLittleEndian<quint32>(header.constData() + 40), quint32(3200));
    }

    // One row per way a capture can end; rows whose outcome starts with "no-" fail at start, and
    // an empty message means no error is kept.
    void everyOutcomeDeletesTheRecording_data()
    {
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        using K = ParakeetVoiceCaptureResult::Kind;
        QTest::newRow("transcript") << "text" << int(K::transcription) << "";
        QTest::newRow("blank transcript")
            << "blank" << int(K::failure) << "Voice transcription failed: Speech recognizer returned no text.";
        QTest::newRow("recogniser's own error") << "own" << int(K::failure) << "Voice transcription failed: broke";
        QTest::newRow("cancel while recording") << "cancel-recording" << int(K::cancelled) << "";
        QTest::newRow("cancel while transcribing") << "cancel-transcribing" << int(K::cancelled) << "";
        QTest::newRow("device will not open") << "no-open" << int(K::failure) << "Failed to start audio recording.";
        QTest::newRow("no device") << "no-device" << int(K::failure)
                                   << "Unable to start recording: No audio input device is available.";
        // Only the file count is checked for this row; its kind and message go unused.
        QTest::newRow("controller goes while recording") << "destroyed" << int(K::cancelled) << "";
    }
    void everyOutcomeDeletesTheRecording()
    {
        QFETCH(QString, outcome);
        QFETCH(int, kind);
        QFETCH(QString, message);
        // Each device flag is false only for its own row.
        m_microphone.opens = outcome != QStringLiteral("no-open");
        m_microphone.present = outcome != QStringLiteral("no-device");
        const auto started = await(controller().startRecording());
        // Start failures end here: the error is returned and kept, nothing records and no file is
        // left.
        if (outcome.startsWith(QStringLiteral("no-"))) {
            QCOMPARE(int(started.kind), kind);
            QCOMPARE(started.message, message);
            QCOMPARE(controller().lastErrorMessage(), std::optional<QString>(message));
            QVERIFY(!controller().isRecording());
            QVERIFY(!controller().isMetering());
            QVERIFY(recordings().isEmpty());
            return;
        }
        // A successful start has already created exactly one file.
        QCOMPARE(recordings().size(), 1);
        // 320 samples are 20 ms at 16 kHz, so each file holds real audio before it ends.
        m_microphone.speak(tone(320, 4000));
        if (outcome == QStringLiteral("destroyed")) {
            // Destroying the controller mid-recording must remove the file it was writing.
            m_controller.reset();
            QVERIFY(recordings().isEmpty());
            return;
        }
        if (outcome == QStringLiteral("cancel-recording")) {
            // Cancel acts synchronously: recording, level and file are all gone before it returns,
            // and no error is kept.
            controller().cancelCapture();
            QVERIFY(!controller().isRecording());
            QCOMPARE(controller().audioLevel(), 0.0);
            QCOMPARE(controller().lastErrorMessage(), std::nullopt);
            QVERIFY(recordings().isEmpty());
            QCOMPARE(await(controller().stopRecordingAndTranscribe()).message,
                QStringLiteral("No active voice recording to stop."));
            QVERIFY(m_hearing->paths.isEmpty()); // nothing was transcribed
            return;
        }
        if (outcome == QStringLiteral("blank"))
            m_hearing->answers = {QStringLiteral(" \n\t ")};
        else if (outcome == QStringLiteral("own"))
            m_hearing->answers = {Error::make(QStringLiteral("broke"))};
        // Only the cancel-transcribing row holds the recogniser, so the other rows run straight
        // through.
        m_hearing->hold = outcome == QStringLiteral("cancel-transcribing");
        auto stop = begin(controller().stopRecordingAndTranscribe());
        if (m_hearing->hold) {
            // Cancelling only after the recogniser is blocked makes sure the cancel hits a
            // transcription in flight.
            QVERIFY(TestSupport::waitUntil([&] { return m_hearing->waitingCount() > 0; }, 10000));
            controller().cancelCapture();
            QVERIFY(!controller().isTranscribing()); // at once
            // The stop's result is still pending while the recogniser is blocked, even though the
            // controller already reports it is not transcribing.
            QVERIFY(!stop->result);
            // Releasing lets the recogniser answer, after which the stop must still report
            // cancelled rather than the answer.
            release(0);
        }
        QVERIFY(TestSupport::waitUntil([&] { return stop->result.has_value(); }, 20000));
        QCOMPARE(int(stop->result->kind), kind);
        QCOMPARE(stop->result->message, message);
        // The kept error follows the returned message, with no error for an empty message.
        QCOMPARE(controller().lastErrorMessage(),
            message.isEmpty() ? std::optional<QString>() : std::optional<QString>(message));
        QVERIFY(!controller().isTranscribing());
        QVERIFY(recordings().isEmpty());
    }

    // A stop with nothing recorded fails with a fixed message and leaves the controller idle.
    void stopWithoutRecording()
    {
        const auto result = await(controller().stopRecordingAndTranscribe());
        QCOMPARE(result.kind, ParakeetVoiceCaptureResult::Kind::failure);
        QCOMPARE(result.message, QStringLiteral("No active voice recording to stop."));
        QVERIFY(!controller().isRecording());
    }

    void secondStartMakesNoSecondRecorder()
    {
        // While the first start waits for the permission.
        TestSupport::Gate gate;
        gate.closed = true;
        m_access->status = MicrophoneAccess::Status::notDetermined;
        m_access->gate = &gate;
        auto first = begin(controller().startRecording());
        auto second = begin(controller().startRecording());
        // The second start answers at once while the first is still waiting on the held
        // permission; only its arrival is checked.
        QVERIFY(second->result);
        gate.open();
        QVERIFY(TestSupport::waitUntil([&] { return first->result.has_value(); }, 10000));
        QCOMPARE(first->result->kind, ParakeetVoiceCaptureResult::Kind::started);
        // The held request was made only once, so the second start did not ask again.
        QCOMPARE(m_access->asked, 1);
        // While it records.
        QCOMPARE(await(controller().startRecording()).kind, ParakeetVoiceCaptureResult::Kind::started);
        // A start during recording reports started but makes no new source and no new file.
        QCOMPARE(m_microphone.sourcesMade, 1);
        QCOMPARE(recordings().size(), 1);
        QCOMPARE(
            await(controller().stopRecordingAndTranscribe()).kind, ParakeetVoiceCaptureResult::Kind::transcription);
        QVERIFY(recordings().isEmpty());
    }

    void cancelWhileAskingAbandonsTheStart()
    {
        TestSupport::Gate gate;
        gate.closed = true;
        m_access->status = MicrophoneAccess::Status::notDetermined;
        m_access->gate = &gate;
        auto start = begin(controller().startRecording());
        // Cancelled while the permission answer is held; once the gate opens and access is
        // granted, the start must still report cancelled and open no source.
        controller().cancelCapture();
        gate.open();
        QVERIFY(TestSupport::waitUntil([&] { return start->result.has_value(); }, 10000));
        QCOMPARE(start->result->kind, ParakeetVoiceCaptureResult::Kind::cancelled);
        QVERIFY(!controller().isRecording());
        QCOMPARE(m_microphone.sourcesMade, 0);
    }

    // Denied and restricted refuse without asking; an undetermined status asks once and the answer
    // decides.
    void permission_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("grant");
        QTest::addColumn<int>("asked");
        QTest::addColumn<bool>("started");
        using S = MicrophoneAccess::Status;
        QTest::newRow("denied") << int(S::denied) << true << 0 << false;
        QTest::newRow("restricted") << int(S::restricted) << true << 0 << false;
        QTest::newRow("undetermined, granted") << int(S::notDetermined) << true << 1 << true;
        QTest::newRow("undetermined, refused") << int(S::notDetermined) << false << 1 << false;
    }
    void permission()
    {
        QFETCH(int, status);
        QFETCH(bool, grant);
        QFETCH(int, asked);
        QFETCH(bool, started);
        m_access->status = MicrophoneAccess::Status(status);
        m_access->grant = grant;
        const auto result = await(controller().startRecording());
        QCOMPARE(m_access->asked, asked);
        QCOMPARE(controller().isRecording(), started);
        if (!started) {
            // Every refusal, asked or not, uses this message and leaves no source and no file.
            QCOMPARE(result.message, QStringLiteral("Microphone access is required for Option+Space voice capture."));
            QCOMPARE(m_microphone.sourcesMade, 0);
            QVERIFY(recordings().isEmpty());
        }
    }

    // Two transcriptions overlap; finishing the older one must not clear the flag while the newer
    // one still runs.
    void laterStopOwnsTheTranscribingFlag()
    {
        m_hearing->hold = true;
        m_hearing->answers = {QStringLiteral("first"), QStringLiteral("second")};
        QCOMPARE(await(controller().startRecording()).kind, ParakeetVoiceCaptureResult::Kind::started);
        auto firstStop = begin(controller().stopRecordingAndTranscribe());
        // The first transcription is blocked in the recogniser before the second recording starts.
        QVERIFY(TestSupport::waitUntil([&] { return m_hearing->waitingCount() == 1; }, 10000));
        QCOMPARE(await(controller().startRecording()).kind, ParakeetVoiceCaptureResult::Kind::started);
        auto secondStop = begin(controller().stopRecordingAndTranscribe());
        QVERIFY(controller().isTranscribing());
        QVERIFY(TestSupport::waitUntil([&] { return m_hearing->waitingCount() == 2; }, 10000));
        // The first ends first: the flag stays with the second.
        release(0);
        QVERIFY(TestSupport::waitUntil([&] { return firstStop->result.has_value(); }, 10000));
        // Answers go by arrival order, so the first file gets "first".
        QCOMPARE(firstStop->result->transcription.text, QStringLiteral("first"));
        QVERIFY(controller().isTranscribing());
        QVERIFY(!secondStop->result);
        release(1);
        QVERIFY(TestSupport::waitUntil([&] { return secondStop->result.has_value(); }, 10000));
        QCOMPARE(secondStop->result->transcription.text, QStringLiteral("second"));
        QVERIFY(!controller().isTranscribing());
        QVERIFY(recordings().isEmpty());
    }

    // A cancel during a second recording also abandons the first recording's pending
    // transcription.
    void cancelWhileRecordingAgainCancelsTheEarlierTranscription()
    {
        m_hearing->hold = true;
        QCOMPARE(await(controller().startRecording()).kind, ParakeetVoiceCaptureResult::Kind::started);
        auto stop = begin(controller().stopRecordingAndTranscribe());
        QVERIFY(TestSupport::waitUntil([&] { return m_hearing->waitingCount() > 0; }, 10000));
        QCOMPARE(await(controller().startRecording()).kind, ParakeetVoiceCaptureResult::Kind::started);
        QVERIFY(controller().isRecording() && controller().isTranscribing());
        controller().cancelCapture();
        QVERIFY(!controller().isRecording());
        QVERIFY(!controller().isTranscribing());
        // The second recording's file is deleted at once; the first's file stays while the blocked
        // recogniser still has it.
        QCOMPARE(recordings().size(), 1); // the transcription's own file, until it ends
        release(0);
        // The held stop finishes only after its recogniser returns, and it reports cancelled.
        QVERIFY(TestSupport::waitUntil([&] { return stop->result.has_value(); }, 10000));
        QCOMPARE(stop->result->kind, ParakeetVoiceCaptureResult::Kind::cancelled);
        QVERIFY(recordings().isEmpty());
    }

    void meterFollowsTheRecording()
    {
        // Sampling while idle keeps the level at 0.
        controller().sampleCurrentAudioLevel();
        QCOMPARE(controller().audioLevel(), 0.0); // not recording
        QCOMPARE(await(controller().startRecording()).kind, ParakeetVoiceCaptureResult::Kind::started);
        controller().sampleCurrentAudioLevel();
        QCOMPARE(controller().audioLevel(), 0.0); // silence so far: -160 dB, never minus infinity
        m_microphone.speak(tone(200, 16000));
        controller().sampleCurrentAudioLevel();
        // A tone of amplitude 16000 is about -6 dBFS, which must give a level above 0.3.
        QVERIFY(controller().audioLevel() > 0.3);
        QVERIFY(std::isfinite(controller().audioLevel()));
        // The timer samples on its own at 75 a second.
        QCOMPARE(ParakeetVoiceCaptureController::kMeterIntervalMs, 13);
        QVERIFY(controller().isMetering());
        controller().cancelCapture();
        // Cancel resets the level to 0 and stops the meter.
        QCOMPARE(controller().audioLevel(), 0.0);
        QVERIFY(!controller().isMetering());
    }

    // A tone has equal average and peak, so both columns are the same: 20·log10(32767/32768) ≈
    // -0.0003, 20·log10(16384/32768) ≈ -6.0206, and silence sits at the -160 floor.
    void recorderMeters_data()
    {
        QTest::addColumn<int>("amplitude");
        QTest::addColumn<double>("average");
        QTest::addColumn<double>("peak");
        QTest::newRow("full scale") << 32767 << -0.0003 << -0.0003;
        QTest::newRow("half scale") << 16384 << -6.0206 << -6.0206;
        QTest::newRow("silence") << 0 << -160.0 << -160.0;
    }
    void recorderMeters()
    {
        QFETCH(int, amplitude);
        QFETCH(double, average);
        QFETCH(double, peak);
        // Drives a recorder directly with the fake microphone, bypassing the controller and its
        // permission step.
        auto recorder = VoiceRecorder::create(m_temporary.filePath(QStringLiteral("m.wav")), m_microphone.factory());
        QVERIFY(recorder);
        QVERIFY(recorder.value()->prepareToRecord() && recorder.value()->record());
        m_microphone.speak(tone(160, qint16(amplitude)));
        recorder.value()->updateMeters();
        QVERIFY(qAbs(recorder.value()->averagePower() - average) < 0.001);
        QVERIFY(qAbs(recorder.value()->peakPower() - peak) < 0.001);
        // A second update with no samples since the first must keep the earlier readings.
        recorder.value()->updateMeters(); // no new samples: unchanged
        QVERIFY(qAbs(recorder.value()->averagePower() - average) < 0.001);
        recorder.value()->stop();
        // All 160 spoken samples reach the file by the time stop() returns.
        QCOMPARE(readWavSamples(m_temporary.filePath(QStringLiteral("m.wav"))).value().size(), qsizetype(160));
    }

    // ---- The level formula ----

    void levelMeter_data()
    {
        // Each point holds an average power in x and a peak power in y, fed to the meter one at a
        // time.
        QTest::addColumn<QList<QPointF>>("samples"); // (average, peak) dBFS
        QTest::addColumn<QList<double>>("levels");
        QTest::addColumn<QList<double>>("ambient");
        const QPointF speech(-30, -20);
        const QPointF quiet(-60, -52);
        // Per the expected values, speech leaves the ambient estimate at -55, quiet samples lower
        // it bit by bit, and the level decays to 0 over three quiet samples.
        QTest::newRow("worked example") << QList<QPointF> {speech, speech, quiet, quiet, quiet}
                                        << QList<double> {0.1077, 0.1630, 0.0542, 0.0184, 0.0}
                                        << QList<double> {-55, -55, -55.2, -55.392, -55.5763};
        // Minus-infinity inputs must give finite results: a zero level and a falling ambient
        // estimate.
        QTest::newRow("minus infinity counts as silence")
            << QList<QPointF> {QPointF(-qInf(), -qInf()), QPointF(-qInf(), -qInf())} << QList<double> {0.0, 0.0}
            << QList<double> {-59.2, -63.232};
        // A lone -6 dB peak gives a level of about 0.37 even though the average is -70, and the
        // ambient estimate stays at -55.
        QTest::newRow("loud peak over a low average lifts the level")
            << QList<QPointF> {QPointF(-70, -6)} << QList<double> {0.3702} << QList<double> {-55};
    }
    void levelMeter()
    {
        QFETCH(QList<QPointF>, samples);
        QFETCH(QList<double>, levels);
        QFETCH(QList<double>, ambient);
        VoiceLevelMeter meter;
        for (qsizetype i = 0; i < samples.size(); ++i) {
            const double level = meter.sample(samples[i].x(), samples[i].y());
            // The tolerance of 0.0005 matches the four decimals of the expected values.
            QVERIFY2(qAbs(level - levels[i]) < 0.0005, qPrintable(QStringLiteral("sample %1: %2").arg(i).arg(level)));
            QVERIFY2(qAbs(meter.estimatedAmbientNoiseDb - ambient[i]) < 0.0005,
                qPrintable(QStringLiteral("ambient %1: %2").arg(i).arg(meter.estimatedAmbientNoiseDb)));
        }
    }

    // Loud averages with low peaks push the ambient estimate up and silence pushes it down; it
    // must stay between -80 and -35 dB, and the gate between -55 and -45 dB.
    void ambientAndGateStayInTheirRanges()
    {
        VoiceLevelMeter meter;
        for (int i = 0; i < 500; ++i) {
            // 500 samples are enough to reach the upper bound, which must be hit exactly.
            meter.sample(-10, -50); // peaks near the estimate: counts as background
            QVERIFY(meter.estimatedAmbientNoiseDb <= -35 && meter.gateDb() <= -45);
        }
        QCOMPARE(meter.estimatedAmbientNoiseDb, -35.0);
        for (int i = 0; i < 500; ++i) {
            // Long silence must reach the lower bound and bring the smoothed level exactly to 0.
            meter.sample(-160, -160);
            QVERIFY(meter.estimatedAmbientNoiseDb >= -80 && meter.gateDb() >= -55);
        }
        QCOMPARE(meter.estimatedAmbientNoiseDb, -80.0);
        QCOMPARE(meter.smoothedLevel, 0.0);
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(ParakeetVoiceCaptureControllerTest)
#include "tst_ParakeetVoiceCaptureController.moc"
