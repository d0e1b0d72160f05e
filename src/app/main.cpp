#include "core/agents/BrimlockRuntime.h"
#include "core/agents/BrimlockSessionTerminator.h"
#include "core/cloud/KeychainSessionStore.h"
#include "core/platform/SettingsStore.h"
#include "core/platform/SingleInstance.h"
#include "core/platform/TerminationSignals.h"
#include "core/state/AppState.h"
#include "gui/common/DarkAppearance.h"
#include "gui/shell/MainWindow.h"
#include "gui/shell/StartupTrace.h"
#include "gui/shell/WindowSetup.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLoggingCategory>
#include <QTimer>
#include <QWindow>

#include <cstdio>

namespace {

QtMessageHandler g_nextHandler = nullptr;

// The web engine is loaded, and the OpenGL context its views share made, only
// when a web preview is first shown (asking Qt for that context before the
// application object exists makes it at every start: the OpenGL driver in
// every run, twice the idle memory with a software renderer). Qt and the
// engine warn about that order; the program handles it (the shared context
// exists before the first web view), so those two warnings are not the
// user's business. Everything else goes on to the usual handler.
void dropEngineOrderWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg
        && (message.startsWith(QLatin1String("Qt WebEngine seems to be initialized from a plugin."))
            || message.startsWith(QLatin1String("Attribute Qt::AA_ShareOpenGLContexts must be set before"))))
        return;
    if (g_nextHandler) {
        g_nextHandler(type, context, message);
        return;
    }
    std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

void installEngineWarningFilter()
{
    g_nextHandler = qInstallMessageHandler(dropEngineOrderWarnings);
}

} // namespace

int main(int argc, char *argv[])
{
    // Each step of the launch, in the log at debug level ("tessaron.shell").
    StartupTrace trace;
    installEngineWarningFilter();
    // The web engine's start-up report (its OpenGL set-up, its switches, its
    // sandbox) is for the engine's developers: standard error keeps to the
    // program's own lines, which all have categories of their own.
    // QT_LOGGING_RULES still turns them on.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false\ndefault.info=false"));
    QApplication application(argc, argv);
    trace.mark("application object");
    QApplication::setApplicationName(QStringLiteral("Tessaron"));
    QApplication::setOrganizationDomain(QStringLiteral("tessaron.com"));
    QApplication::setApplicationVersion(QStringLiteral(TESSARON_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("tessaron"));
    DarkAppearance::apply(application);
    trace.mark("appearance");

    // One instance per data folder, settled before the task database is
    // opened or a watcher starts: a second start brings the running window to
    // the front and ends. The claim lasts until the process has ended, past
    // this object and the application's last waits for its threads.
    SingleInstance instance(BrimlockRuntime::defaultAppSupportDirectory());
    if (instance.claim() == SingleInstance::Claim::heldElsewhere) {
        const bool raised = instance.activateRunning();
        std::fprintf(stderr, "Tessaron is already running%s.\n",
            raised ? "; its window was brought to the front" : " for this data folder");
        return 0;
    }
    instance.keepClaimUntilExit();
    trace.mark("single instance");

    // The one application state of the process, and its one window.
    FileSettingsStore settings(FileSettingsStore::standardPath());
    AppStateOptions options;
    // The signed-in backend session lives in the user's keyring.
    options.sessionStore = std::make_unique<KeychainSessionStore>(std::make_unique<QtKeychainSecretBackend>(3000));
    options.activity.isActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
    options.activity.hasWindow = [] { return !QGuiApplication::topLevelWindows().isEmpty(); };
    options.googleSignIn.openBrowser = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    AppState appState(settings, std::make_unique<BrimlockSessionTerminator>(), std::move(options));
    trace.mark("application state");

    MainWindow window(appState);
    trace.mark("main window");
    QObject::connect(&instance, &SingleInstance::activationRequested, &window, [&window] {
        if (window.isMinimized())
            window.showNormal();
        window.raise();
        window.activateWindow();
    });
    // Closing the window ends the application.
    QObject::connect(&window, &MainWindow::closed, &application, &QCoreApplication::quit, Qt::QueuedConnection);
    // SIGTERM, SIGINT and SIGHUP end it the same way: the window closes
    // (commands stopped, its state let go), then the state goes as on any
    // quit (databases closed, watchers' last state written, agents stopped).
    // The tasks put back in the queue are stored as the application quits,
    // while a repeated signal is still only reported here; once this object
    // has gone, a further one ends the process at once.
    TerminationSignals terminationSignals;
    QObject::connect(&terminationSignals, &TerminationSignals::received, &window, [&window] {
        if (!window.close())
            QCoreApplication::quit();
    });
    QObject::connect(&window, &MainWindow::firstPainted, &window, [&trace] { trace.mark("first paint"); });
    if (qEnvironmentVariableIsSet("TESSARON_STARTUP_PROBE")) {
        // For the start-up benchmark: when the window first showed the page
        // start-up chose, whole (the restored board with its cards in view).
        QObject::connect(&window, &MainWindow::startupPagePainted, &window, [&trace] {
            std::fprintf(stderr, "tessaron-startup-page-painted-ms %lld\n", static_cast<long long>(trace.elapsedMs()));
            std::fflush(stderr);
        });
    }
    QObject::connect(
        &window, &MainWindow::startupFinished, &window, [&trace] { trace.mark("start-up task finished"); });
    window.show();
    trace.mark("window shown");
    // On the next turn, once the window exists: 90% of the screen, centred, in front.
    QTimer::singleShot(0, &window, [&window] {
        WindowSetup::enlargeInitialWindow(window);
        window.raise();
        window.activateWindow();
    });
    return application.exec();
}
