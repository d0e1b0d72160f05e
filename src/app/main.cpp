#include "core/agents/BrimlockSessionTerminator.h"
#include "core/cloud/KeychainSessionStore.h"
#include "core/platform/SettingsStore.h"
#include "core/platform/TerminationSignals.h"
#include "core/state/AppState.h"
#include "gui/common/DarkAppearance.h"
#include "gui/shell/MainWindow.h"
#include "gui/shell/StartupTrace.h"
#include "gui/shell/WindowSetup.h"

#include <QApplication>
#include <QDesktopServices>
#include <QTimer>
#include <QWindow>

#include <cstdio>

int main(int argc, char *argv[])
{
    // Each step of the launch, in the log at debug level ("tessaron.shell").
    StartupTrace trace;
    QApplication application(argc, argv);
    trace.mark("application object");
    QApplication::setApplicationName(QStringLiteral("Tessaron"));
    QApplication::setOrganizationDomain(QStringLiteral("tessaron.com"));
    QApplication::setApplicationVersion(QStringLiteral(TESSARON_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("tessaron"));
    DarkAppearance::apply(application);
    trace.mark("appearance");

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
    // Closing the window ends the application.
    QObject::connect(&window, &MainWindow::closed, &application, &QCoreApplication::quit, Qt::QueuedConnection);
    // SIGTERM, SIGINT and SIGHUP end it the same way: the window closes
    // (commands stopped, its state let go), then the state goes as on any
    // quit (databases closed, watchers' last state written, agents stopped).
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
