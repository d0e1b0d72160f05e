/*
 * Runs the real ParakeetVoiceCaptureController inside the main window, fed by a FakeMicrophone and
 * writing its recordings into a temporary directory. Environment variables point the transcriber
 * at the parakeet fixture program and an empty model file, and PARAKEET_STANDIN_FORM and
 * PARAKEET_STANDIN_TEXT choose what that program answers. useRealController swaps the fixture's
 * controller factory before the window opens. dictate then plays the key, speech, key sequence and
 * waits for transcription to end. Each test checks where the text went: the task board, the
 * focused terminal's input line, or an error message with a beep.
 */
#include "../shell/ShellFixture.h"
#include "core/board/TaskBoardStore.h"
#include "core/terminal/EmbeddedTerminalBackendResolver.h"
#include "core/voice/ParakeetVoiceCaptureController.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The microphone of this test: the test speaks samples into it.
struct FakeMicrophone
{
    // Holds the callback that start handed over; stop clears it, so speaking before start or after
    // stop delivers nothing.
    AudioSampleSource::Deliver deliver;

    AudioSampleSourceFactory factory()
    {
        // Every source this factory makes writes into this same microphone through a reference, so
        // the FakeMicrophone has to outlive the controller; as a member of the test object it
        // does.
        return [this]() -> Result<std::unique_ptr<AudioSampleSource>> {
            struct Source final : AudioSampleSource
            {
                FakeMicrophone &microphone;
                explicit Source(FakeMicrophone &m) : microphone(m) { }
                Result<void> start(Deliver deliver) override
                {
                    microphone.deliver = std::move(deliver);
                    return {};
                }
                void stop() override { microphone.deliver = {}; }
            };
            // The explicit conversion to the base pointer gives the lambda one return type that
            // Result<std::unique_ptr<AudioSampleSource>> can be built from.
            return std::unique_ptr<AudioSampleSource>(std::make_unique<Source>(*this));
        };
    }
    void speak(int count)
    {
        QVector<qint16> samples(count);
        for (int i = 0; i < count; ++i)
            samples[i] = qint16(9000 * ((i / 20) % 2 ? 1 : -1));
        if (deliver)
            deliver(samples.constData(), samples.size());
    }
};

} // namespace

// Dictation in the real window: Alt+Space records from the (fake) microphone,
// Alt+Space again transcribes through the parakeet stand-in, and the text
// becomes a queued task, or a line in the shown terminal.
class DictationWindowTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_temporary; // recordings
    // Holds the model file that init creates empty before each test.
    QTemporaryDir m_models;
    FakeMicrophone m_microphone;
    // Points at a controller owned elsewhere; it stays null until the fixture calls the factory,
    // and init resets it so a pointer from an earlier test is never used.
    ParakeetVoiceCaptureController *m_controller = nullptr;

    void useRealController(ShellFixture &fixture)
    {
        fixture.makeVoiceCaptureController = [this] {
            ParakeetVoiceCaptureController::Options options;
            options.sources = m_microphone.factory();
            // Recordings go to m_temporary, which lets dictate check afterwards that the directory
            // was emptied.
            options.temporaryDirectory = [this] { return m_temporary.path(); };
            auto controller = std::make_unique<ParakeetVoiceCaptureController>(
                std::make_shared<ParakeetAutoTranscriber>(), options);
            m_controller = controller.get();
            return controller;
        };
    }

    // Alt+Space, speech, Alt+Space; waits until the dictation is over.
    void dictate(MainWindow &window, VoiceCaptureHUDView *&hud)
    {
        QTest::keyClick(&window, Qt::Key_Space, Qt::AltModifier);
        // The null check comes first because the controller exists only once the fixture has
        // called the factory; waits up to 30 s.
        QVERIFY(TestSupport::waitUntil([&] { return m_controller && m_controller->isRecording(); }, 30000));
        hud = window.findChild<VoiceCaptureHUDView *>(QStringLiteral("voiceCaptureHUD"));
        QVERIFY(hud && hud->isPresented());
        QCOMPARE(hud->title(), QStringLiteral("Listening\u2026"));
        // Ten bursts of 800 samples with 15 ms pauses give the controller audio spread over time
        // before the stop key.
        for (int i = 0; i < 10; ++i) {
            m_microphone.speak(800);
            QTest::qWait(15);
        }
        // Stopping before any audio reached the controller would make a level-free recording, so
        // this waits for a positive level first.
        QVERIFY(TestSupport::waitUntil([&] { return m_controller->audioLevel() > 0; }));
        QTest::keyClick(&window, Qt::Key_Space, Qt::AltModifier);
        // Checked right after the key click with no waiting, so stopping must take effect at once.
        QVERIFY(!m_controller->isRecording());
        QVERIFY(TestSupport::waitUntil([&] { return !m_controller->isTranscribing(); }, 30000));
        ShellFixture::settle();
        QVERIFY(!window.shouldShowVoiceCaptureHUD());
        QVERIFY(QDir(m_temporary.path()).isEmpty()); // the recording is gone
    }

private slots:
    // Runs before each test: creates the empty model file, points both parakeet variables at the
    // fixture paths and forgets the previous controller.
    void init()
    {
        const QString model = m_models.filePath(QStringLiteral("model.safetensors"));
        QFile file(model);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        qputenv("TESSARON_PARAKEET_BIN", TestSupport::fixturesPath(QStringLiteral("parakeet/parakeet")).toUtf8());
        qputenv("TESSARON_PARAKEET_MODEL", model.toUtf8());
        m_controller = nullptr;
    }
    // Only the two per-test variables are removed; the binary and model variables are overwritten
    // by the next init.
    void cleanup()
    {
        qunsetenv("PARAKEET_STANDIN_FORM");
        qunsetenv("PARAKEET_STANDIN_TEXT");
    }

    void spokenTaskLandsOnTheBoard()
    {
        qputenv("PARAKEET_STANDIN_FORM", "lines");
        qputenv("PARAKEET_STANDIN_TEXT", "Add a dark mode toggle");
        ShellFixture fixture;
        useRealController(fixture);
        MainWindow &window = fixture.open();
        AppState &app = *fixture.appState;
        // Dereferences the optional, so the fixture must open with an active project.
        const QUuid id = *app.activeProjectID();
        VoiceCaptureHUDView *hud = nullptr;
        dictate(window, hud);
        QCOMPARE(fixture.beeps, 0);
        TaskBoardStore *store = app.taskStore(id);
        // The task can appear after transcription ends, so the store is polled for up to 10 s.
        QVERIFY(TestSupport::waitUntil([&] { return !store->taskByID().isEmpty(); }, 10000));
        // Takes the first task; after one dictation the store should hold only this one.
        const BL_Task task = store->taskByID().begin().value();
        const QJsonObject input = QJsonDocument::fromJson(task.inputData).object();
        const QJsonObject metadata = QJsonDocument::fromJson(task.metadata).object();
        QCOMPARE(input.value(QStringLiteral("title")).toString(), QStringLiteral("Add a dark mode toggle"));
        QCOMPARE(metadata.value(QStringLiteral("input_source")).toString(), QStringLiteral("voice-option-space"));
        QCOMPARE(metadata.value(QStringLiteral("transcription_engine")).toString(), QStringLiteral("parakeet.cpp"));
        QCOMPARE(metadata.value(QStringLiteral("priority")).toString(), QStringLiteral("medium"));
        QCOMPARE(metadata.value(QStringLiteral("size_estimate")).toString(), QStringLiteral("M"));
        // Either status is accepted because the queued task may already have been picked up.
        QVERIFY(task.status == BL_TaskStatus::queued || task.status == BL_TaskStatus::inProgress);
    }

    void spokenCommandGoesToTheTerminalOnOneLine()
    {
        // Forces the process fallback terminal backend, with "no library" as the reason.
        EmbeddedTerminalBackendResolver::shared().overrideForTesting(
            EmbeddedTerminalBackendResolver::Backend::processFallback, "no library");
        qputenv("PARAKEET_STANDIN_FORM", "json");
        qputenv("PARAKEET_STANDIN_TEXT", "git status\nrm -rf build");
        ShellFixture fixture;
        useRealController(fixture);
        MainWindow &window = fixture.open();
        AppState &app = *fixture.appState;
        const QUuid id = *app.activeProjectID();
        // Copies the terminal state, makes the project's terminal visible, and writes the state
        // back. The settle call lets the window build the terminal before it is focused.
        WorkspaceTerminalState terminal = window.state().workspaceTerminalState();
        terminal.cliVisibilityByWorkspaceID.insert(id, true);
        terminal.ensureWorkspace(id);
        window.state().setWorkspaceTerminalState(terminal);
        ShellFixture::settle();
        // With the terminal input focused, the dictated text goes to that input line instead of
        // becoming a task.
        window.focusIntegratedTerminalInput(id);
        ShellFixture::settle();
        VoiceCaptureHUDView *hud = nullptr;
        dictate(window, hud);
        QCOMPARE(window.state().commandRunner().input(id), QStringLiteral("git status rm -rf build"));
        QVERIFY(!window.state().commandRunner().isRunning(id)); // nothing ran: no Return was asked for
        // The text went only to the terminal: no task was created.
        QVERIFY(app.taskStore(id)->taskByID().isEmpty());
    }

    void failingParakeetIsReported()
    {
        qputenv("PARAKEET_STANDIN_FORM", "fail");
        ShellFixture fixture;
        useRealController(fixture);
        MainWindow &window = fixture.open();
        VoiceCaptureHUDView *hud = nullptr;
        dictate(window, hud);
        // Exactly one beep on failure, against none on success.
        QCOMPARE(fixture.beeps, 1);
        const QString message = fixture.appState->lastErrorMessage().value_or(QString());
        QVERIFY2(message.startsWith(QStringLiteral("Voice transcription failed: parakeet.cpp transcription failed (")),
            qPrintable(message));
        QVERIFY(message.contains(QStringLiteral("stderr=error: model file is corrupt")));
    }
};

QTEST_MAIN(DictationWindowTest)
#include "tst_DictationWindow.moc"
