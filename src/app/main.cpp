#include "core/agents/BrimlockSessionTerminator.h"
#include "core/cloud/KeychainSessionStore.h"
#include "core/platform/SettingsStore.h"
#include "core/platform/TerminationSignals.h"
#include "core/state/AppState.h"
#include "gui/common/DarkAppearance.h"
#include "gui/shell/MainWindow.h"
#include "gui/shell/WindowSetup.h"

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QTimer>
#include <QWindow>

#include <cstdio>

int main(int argc, char *argv[])
{
    QElapsedTimer sinceLaunch;
    sinceLaunch.start();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tessaron"));
    QApplication::setOrganizationDomain(QStringLiteral("tessaron.com"));
    QApplication::setApplicationVersion(QStringLiteral(TESSARON_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("tessaron"));
    DarkAppearance::apply(application);

    // The one application state of the process, and its one window.
    FileSettingsStore settings(FileSettingsStore::standardPath());
    AppStateOptions options;
    // The signed-in backend session lives in the user's keyring.
    options.sessionStore = std::make_unique<KeychainSessionStore>(std::make_unique<QtKeychainSecretBackend>(3000));
    options.activity.isActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
    options.activity.hasWindow = [] { return !QGuiApplication::topLevelWindows().isEmpty(); };
    options.googleSignIn.openBrowser = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    AppState appState(settings, std::make_unique<BrimlockSessionTerminator>(), std::move(options));

    MainWindow window(appState);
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
    if (qEnvironmentVariableIsSet("TESSARON_STARTUP_PROBE")) {
        // For the start-up benchmark: when the window first painted.
        QObject::connect(&window, &MainWindow::firstPainted, &window, [&sinceLaunch] {
            std::fprintf(stderr, "tessaron-first-paint-ms %lld\n", static_cast<long long>(sinceLaunch.elapsed()));
            std::fflush(stderr);
        });
    }
    window.show();
    // On the next turn, once the window exists: 90% of the screen, centred, in front.
    QTimer::singleShot(0, &window, [&window] {
        WindowSetup::enlargeInitialWindow(window);
        window.raise();
        window.activateWindow();
    });
    return application.exec();
}
