#pragma once

#include "../../core/agents/BrimlockStandIn.h"
#include "TestSupport.h"
#include "core/model/UserNotificationCenter.h"
#include "core/platform/SettingsStore.h"
#include "core/state/AppState.h"
#include "core/voice/VoiceCaptureController.h"
#include "gui/common/DarkAppearance.h"
#include "gui/shell/MainWindow.h"
#include "gui/voice/VoiceCaptureHUDView.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

// A dictation controller the test scripts: each start and stop answers with
// the next queued result; the flags are set by the test.
class ScriptedVoiceCaptureController final : public VoiceCaptureController
{
public:
    bool recording = false;
    bool transcribing = false;
    double level = 0.4;
    int starts = 0;
    int stops = 0;
    int cancels = 0;
    QList<ParakeetVoiceCaptureResult> answers;

    bool isRecording() const override { return recording; }
    bool isTranscribing() const override { return transcribing; }
    std::optional<QString> lastErrorMessage() const override { return std::nullopt; }
    double audioLevel() const override { return level; }
    QCoro::Task<ParakeetVoiceCaptureResult> startRecording() override
    {
        ++starts;
        // With nothing queued, a start succeeds. Only a started answer switches to recording, so a
        // queued failure leaves both flags as they were.
        const auto answer = answers.isEmpty() ? ParakeetVoiceCaptureResult::started() : answers.takeFirst();
        if (answer.kind == ParakeetVoiceCaptureResult::Kind::started)
            set(true, false);
        co_return answer;
    }
    QCoro::Task<ParakeetVoiceCaptureResult> stopRecordingAndTranscribe() override
    {
        // Stopping clears both flags before it answers. With nothing queued, the answer is
        // cancelled.
        ++stops;
        set(false, false);
        co_return answers.isEmpty() ? ParakeetVoiceCaptureResult::cancelled() : answers.takeFirst();
    }
    void cancelCapture() override
    {
        ++cancels;
        set(false, false);
    }
    // Tests call this to move the controller between states by hand. Emitting changed lets the
    // window react as it would to a real capture.
    void set(bool isRecording, bool isTranscribing)
    {
        recording = isRecording;
        transcribing = isTranscribing;
        emit changed();
    }
};

// Grants authorization and accepts every request at once, so tests never reach the desktop's
// notification service.
class SilentNotificationCenter final : public UserNotificationCenter
{
public:
    void requestAuthorization(AuthorizationHandler done) override { done(true, std::nullopt); }
    void add(const UserNotificationRequest &, AddHandler done) override { done(std::nullopt); }
};

// One application state over a temporary home with the Brimlock stand-in
// installed, and its main window.
struct ShellFixture
{
    TestSupport::TemporaryHome home;
    BrimlockStandIn brimlock;
    MemorySettingsStore defaults;
    MemorySettingsStore standardDefaults;
    MemorySettingsStore legacySuite;
    // Null until makeState runs, either directly or through open.
    std::unique_ptr<AppState> appState;
    std::unique_ptr<MainWindow> window;
    // Not owning: the window owns the controller. Set only when the default scripted factory runs,
    // so it stays null while makeVoiceCaptureController is set.
    ScriptedVoiceCaptureController *voice = nullptr;
    // Builds the window's dictation controller instead of the scripted one.
    std::function<std::unique_ptr<VoiceCaptureController>()> makeVoiceCaptureController;
    // Called with the new window before it is shown.
    std::function<void(MainWindow &)> beforeShow;
    // Counts calls of the window's beep hook in place of a sound.
    int beeps = 0;

    ShellFixture()
    {
        // Applied before any widget exists, so every widget built later starts with this
        // appearance.
        DarkAppearance::apply(*qApp);
        BrimlockStandIn::installAt(home.home() + QStringLiteral("/.brimlock/bin/brimlock"));
    }

    AppState &makeState()
    {
        AppStateOptions options;
        options.dataDirectory = home.path() + QStringLiteral("/appdata");
        options.standardDefaults = &standardDefaults;
        options.legacyDefaults = &legacySuite;
        options.notificationCenter = std::make_unique<SilentNotificationCenter>();
        // Discards notification text instead of printing it.
        options.notificationOutput = [](const QString &) {};
        appState
            = std::make_unique<AppState>(defaults, std::make_unique<BrimlockSessionTerminator>(), std::move(options));
        return *appState;
    }

    // Builds the window, shows it and waits for the start-up task.
    MainWindow &open()
    {
        // Tests that must seed settings or state call makeState before open, and that state is
        // then kept.
        if (!appState)
            makeState();
        MainWindowOptions options;
        // Runs when the window asks for its controller, so voice is filled in only at that point.
        options.makeVoiceCaptureController = [this]() -> std::unique_ptr<VoiceCaptureController> {
            if (makeVoiceCaptureController)
                return makeVoiceCaptureController();
            auto controller = std::make_unique<ScriptedVoiceCaptureController>();
            voice = controller.get();
            return controller;
        };
        options.beep = [this] { ++beeps; };
        // Keeps the test from registering a system-wide hotkey.
        options.grabGlobalVoiceHotkey = false;
        window = std::make_unique<MainWindow>(*appState, std::move(options));
        if (beforeShow)
            beforeShow(*window);
        window->show();
        window->activateWindow();
        // Failures only warn, so the test's own checks report what went wrong.
        if (!QTest::qWaitForWindowActive(window.get()))
            qWarning("the main window did not become active");
        // Polls for up to 30 seconds.
        if (!TestSupport::waitUntil([&] { return window->isStartupFinished(); }, 30000))
            qWarning("the start-up task did not finish");
        settle();
        return *window;
    }

    MainWindowState &state() { return window->state(); }

    // Lets the reactions run to their settled state.
    static void settle() { TestSupport::drainMainThread(8); }

    // Imports a new folder as a workspace (it becomes the active one).
    BL_Workspace importWorkspace(const QString &name)
    {
        // The folder lives under the temporary home and takes the given name. mkpath also creates
        // any missing parents.
        const QString path = home.path() + u'/' + name;
        QDir().mkpath(path);
        bool done = false;
        // Parameters are copied into the coroutine frame, so the task holds its own folder and
        // flag pointer. Completion is seen by polling done, up to 20 seconds.
        auto run = [](AppState &state, QString folder, bool *finished) -> QCoro::Task<> {
            co_await state.importExistingProject(folder);
            *finished = true;
        };
        auto task = run(*appState, path, &done);
        if (!TestSupport::waitUntil([&] { return done; }, 20000))
            qWarning("the import did not finish");
        settle();
        // Matches on root path. If no workspace has that path, for example because the import
        // failed, a default-constructed workspace is returned.
        for (const BL_Workspace &workspace : appState->projects())
            if (workspace.rootPath == path)
                return workspace;
        return {};
    }

    // A top-level widget is matched by its own name before its descendants are searched, and
    // top-level windows are searched in order. The first hit wins. A top-level widget with the
    // right name but the wrong type gives nothing, and the search moves on.
    template<typename T = QWidget> T *find(const QString &objectName) const
    {
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *found
                = top->objectName() == objectName ? qobject_cast<T *>(top) : top->findChild<T *>(objectName))
                return found;
        return nullptr;
    }

    // The visible window-modal dialog of that name, if any.
    QWidget *dialog(const QString &objectName) const
    {
        auto *found = find<QWidget>(objectName);
        // A widget that still exists but is hidden counts as absent, so a closed dialog is not
        // returned.
        return found && found->isVisible() ? found : nullptr;
    }

    void click(QWidget *dialog, const QString &buttonName)
    {
        // A null dialog or a missing button only warns. Nothing is clicked and nothing settles.
        auto *button = dialog ? dialog->findChild<QPushButton *>(buttonName) : nullptr;
        if (!button) {
            qWarning("no button %s", qPrintable(buttonName));
            return;
        }
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }
};
