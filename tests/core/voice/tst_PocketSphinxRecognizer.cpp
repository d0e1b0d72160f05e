/*
 * Tests the offline speech recogniser end to end. A helper runs espeak-ng and sox to make a real
 * 16 kHz mono 16-bit recording of a sentence, and the transcriber is then driven with only the
 * supplied recogniser; the heard words are checked loosely. Other cases cover error paths:
 * malformed WAV bytes in the shared temporary folder, a missing model folder, and a machine
 * without audio input. initTestCase fails the whole run at once when the tools or the en-US model
 * are missing, so later cases never fail for an unrelated reason. All files live in m_temporary,
 * which QTemporaryDir removes when the test object is destroyed.
 */
#include "TestSupport.h"
#include "core/voice/ParakeetAutoTranscriber.h"
#include "core/voice/PocketSphinxRecognizer.h"
#include "core/voice/QtAudioSampleSource.h"
#include "core/voice/WavFile.h"

#include <QAudioDevice>
#include <QElapsedTimer>
#include <QMediaDevices>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>

// The offline recogniser on a real recording: espeak-ng speaks, sox turns it
// into what the recorder writes (16 kHz, mono, 16-bit), PocketSphinx listens.
class PocketSphinxRecognizerTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_temporary;

    // Runs a program synchronously. A start failure, a crash, a non-zero exit code or a run longer
    // than 60 seconds each count as failure, and stderr is logged so the test output shows why.
    static bool run(const QString &program, const QStringList &arguments)
    {
        QProcess process;
        process.start(program, arguments);
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit
            || process.exitCode() != 0) {
            qWarning() << program << process.readAllStandardError();
            return false;
        }
        return true;
    }

    // Returns the recording's path, or an empty string if either tool fails. Both file names are
    // fixed, so each call overwrites the previous files. espeak-ng writes in its own format, so
    // sox resamples to what the recorder produces; -s 120 slows the speech to 120 words per
    // minute.
    QString spokenRecording(const QString &sentence)
    {
        const QString spoken = m_temporary.filePath(QStringLiteral("spoken.wav"));
        const QString recording = m_temporary.filePath(QStringLiteral("recording.wav"));
        if (!run(QStringLiteral("espeak-ng"),
                {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-s"), QStringLiteral("120"),
                    QStringLiteral("-w"), spoken, sentence}))
            return QString();
        if (!run(QStringLiteral("sox"),
                {spoken, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"), QStringLiteral("1"),
                    QStringLiteral("-b"), QStringLiteral("16"), QStringLiteral("-e"), QStringLiteral("signed-integer"),
                    recording}))
            return QString();
        return recording;
    }

private slots:
    void initTestCase()
    {
        for (const QString &tool : {QStringLiteral("espeak-ng"), QStringLiteral("sox")})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QFAIL(qPrintable(tool + QStringLiteral(" is missing: run scripts/install-deps")));
        if (!PocketSphinxRecognizer().modelFolder(QStringLiteral("en-US")))
            QFAIL("the PocketSphinx en-US model is missing: run scripts/install-deps");
    }

    void recognisesASpokenSentence()
    {
        const QString recording = spokenRecording(QStringLiteral("go forward ten meters"));
        QVERIFY(!recording.isEmpty());
        const auto samples = readWavSamples(recording);
        QVERIFY2(samples, qPrintable(samples.errorMessage()));
        // At 16 kHz, 8000 samples is half a second, so this rejects a near-empty synthesis before
        // recognition is blamed.
        QVERIFY(samples->size() > 8000);

        auto recognizer = std::make_shared<PocketSphinxRecognizer>();
        ParakeetAutoTranscriber::Options options;
        options.host = [] {
            BrimlockHost host = BrimlockHost::current();
            host.environment = QProcessEnvironment(); // no parakeet
            return host;
        };
        options.recognizer = recognizer;
        // de-DE comes ahead of en-US, the only model initTestCase guarantees, so the transcriber
        // is given a preference it cannot satisfy first.
        options.preferredLanguages = [] { return QStringList {QStringLiteral("de-DE"), QStringLiteral("en-US")}; };
        ParakeetAutoTranscriber transcriber(options);
        // The elapsed time only feeds the log line; no time limit is asserted.
        QElapsedTimer clock;
        clock.start();
        const auto result = transcriber.transcribeWithPlatformSpeech(recording).result();
        QVERIFY2(result, qPrintable(result.errorMessage()));
        qInfo() << "heard" << result->text << "in" << clock.elapsed() << "ms";
        QCOMPARE(result->engine, QStringLiteral("PocketSphinx"));
        // Recognition of synthetic speech is imperfect, so one matching word is enough to pass.
        // For example, "go for word ten" passes through "go" and "ten".
        const QStringList words = result->text.toLower().split(u' ', Qt::SkipEmptyParts);
        const QStringList spoken {
            QStringLiteral("go"), QStringLiteral("forward"), QStringLiteral("ten"), QStringLiteral("meters")};
        QVERIFY2(std::any_of(spoken.begin(), spoken.end(), [&](const QString &word) { return words.contains(word); }),
            qPrintable(result->text));
    }

    // Each row pairs raw file bytes with a fragment that the error message must contain.
    void unusableRecordingsAreErrors_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason");
        QTest::newRow("not a WAV file") << QByteArray("hello, world") << "no RIFF/WAVE header";
        // In the canonical WAV header the channel count sits at offset 22, so writing 2 there
        // makes an otherwise valid header stereo. Four zero bytes then follow as sample data.
        QByteArray stereo = WavFormat::header(4);
        stereo[22] = 2;
        QTest::newRow("stereo") << stereo + QByteArray(4, '\0') << "16000 Hz, 2 channel(s), 16-bit";
    }
    void unusableRecordingsAreErrors()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        const QString path = m_temporary.filePath(QStringLiteral("bad.wav"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();
        // An empty language list must still yield an instance, so the failure checked below comes
        // from the file and not from model selection.
        auto instance = PocketSphinxRecognizer().makeRecognizer({});
        QVERIFY(instance);
        const auto result = instance->recognize(path);
        QVERIFY(!result);
        QVERIFY2(result.errorMessage().contains(reason), qPrintable(result.errorMessage()));
    }

    void missingModelMakesNoRecognizer()
    {
        // The folder is never created, so no model can be found, and the reason has to name the
        // exact path that was searched.
        PocketSphinxRecognizer recognizer(m_temporary.filePath(QStringLiteral("no-models")));
        QVERIFY(!recognizer.makeRecognizer({QStringLiteral("en-US")}));
        QVERIFY(recognizer.unavailableReason().contains(m_temporary.filePath(QStringLiteral("no-models"))));
    }

    void noAudioInputIsAClearError()
    {
        // A machine without a microphone (build machines have none) gets a
        // message, at once, not a hang or a crash.
        if (!QMediaDevices::defaultAudioInput().isNull())
            QSKIP("this machine has an audio input");
        QElapsedTimer clock;
        clock.start();
        const auto source = QtAudioSampleSource::makeDefault();
        QVERIFY(!source);
        QCOMPARE(source.errorMessage(), QStringLiteral("No audio input device is available."));
        // Twenty seconds bounds "at once" loosely, so a slow build machine still passes while a
        // hang waiting for a device does not.
        QVERIFY(clock.elapsed() < 20000);
    }
};

QTEST_GUILESS_MAIN(PocketSphinxRecognizerTest)
#include "tst_PocketSphinxRecognizer.moc"
