// Puts the real main window into one of its presentations for a screenshot:
//   shell_screenshot_scenes <scene>
// with scene one of: workspace, history, error, delete, team, composer, overlay,
// fresh, sidebar, teams-collapsed, client-node, preview, expanded, empty,
// widget-page, picker, web-preview-one-tab, web-preview-two-tabs,
// web-preview-failure.
// Prints "ready" once the scene is on screen and runs until killed. Run under
// xvfb-run with a temporary HOME (docs/screenshots/take-shell-screenshots).
#include "ShellFixture.h"
#include "core/terminal/EmbeddedTerminalBackendResolver.h"
#include "gui/shell/SidebarColumn.h"
#include "gui/shell/WindowSetup.h"

#include <QFileDialog>

#include <QLineEdit>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QToolButton>
#include <cstdio>

// Builds the fixture and window, then puts the window into the chosen scene. Every path ends in
// the event loop after printing "ready" on a timer.
int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // With no argument the scene is workspace. A name that none of the branches below match gets
    // the common setup only.
    const QString scene = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("workspace");
    ShellFixture fixture;
    // Written into the settings store before open, because open is what builds the AppState over
    // that store.
    if (scene == QStringLiteral("client-node"))
        fixture.defaults.setValue(QStringLiteral("tessaron.nodeType.v1"), QStringLiteral("clientNode"));
    // The backend is overridden before the window exists, so the window is built with the embedded
    // library.
    if (scene == QStringLiteral("expanded"))
        EmbeddedTerminalBackendResolver::shared().overrideForTesting(
            EmbeddedTerminalBackendResolver::Backend::embeddedLibrary);
    MainWindow &window = fixture.open();
    WindowSetup::enlargeInitialWindow(window);
    AppState &app = *fixture.appState;
    MainWindowState &state = window.state();
    // Returns early, so this scene gets neither the web-shop workspace nor its command history.
    // The import runs while the node type is main node, and only afterwards does the node switch
    // to client node.
    if (scene == QStringLiteral("client-node")) {
        app.setCurrentNodeType(BL_NodeType::mainNode);
        fixture.importWorkspace(QStringLiteral("mirrored-board"));
        app.setCurrentNodeType(BL_NodeType::clientNode);
        ShellFixture::settle();
        // The timer fires only once exec is running, so "ready" appears 700 ms after the loop has
        // started painting.
        QTimer::singleShot(700, [] {
            std::printf("ready\n");
            std::fflush(stdout);
        });
        return application.exec();
    }
    // Every scene below takes the first listed workspace as the playground.
    const BL_Workspace playground = app.projects().first();
    if (scene.startsWith(QStringLiteral("web-preview"))) {
        // The preview of the first workspace on a small local sign-in page;
        // "web-preview-two-tabs" opens a second tab on it.
        static QTcpServer server;
        // Both are static so they outlive this block and keep serving while exec runs. The lambdas
        // capture nothing and reach them through static storage.
        static int requests = 0;
        // Tries the fixed port first and falls back to any free port. The address below reads
        // serverPort, so either way works.
        if (!server.listen(QHostAddress::LocalHost, 3000))
            server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, [] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    const QByteArray request = socket->readAll();
                    // Only a GET of /login.html receives the page and is counted. Any other
                    // request, such as an icon, gets an empty 404.
                    const bool page = request.startsWith("GET /login.html ");
                    // A bool adds 0 or 1, so requests counts page loads only.
                    requests += page;
                    const QByteArray body = page ? QByteArray(R"(<!doctype html><html><head><style>
body { margin: 0; height: 100vh; display: flex; align-items: center; justify-content: center;
       background: #1f2933; font-family: sans-serif; color: #e4e7eb; }
form { background: #111a22; padding: 24px 28px; border-radius: 10px; width: 240px; }
h1 { margin: 0 0 18px; font-size: 22px; } label { display: block; margin: 12px 0 6px; }
input { width: 100%; box-sizing: border-box; padding: 7px 8px; border-radius: 5px; border: 1px solid #3e4c59;
        background: #1f2933; color: #e4e7eb; }
button { margin-top: 18px; width: 100%; padding: 8px; border: none; border-radius: 5px; background: #10b981;
         color: #06281d; font-weight: 700; }
</style></head><body><form><h1>Sign in</h1><label>Email</label><input value="dev@acme.test">
<label>Password</label><input type="password" value="secret"><button type="button">Continue</button></form>
</body></html>)")
                                                 : QByteArray();
                    // Content-Length and Connection: close, followed by the disconnect, let the
                    // browser end the response without waiting.
                    socket->write((page ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found")
                        + QByteArray("\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: ")
                        + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    socket->disconnectFromHost();
                });
                // Each socket deletes itself once the peer has gone.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        QString address = QStringLiteral("http://localhost:%1/login.html").arg(server.serverPort());
        // The closed server is destroyed at the end of this block, which frees its port, so the
        // address then points at nothing.
        if (scene == QStringLiteral("web-preview-failure")) {
            // Nothing listens there: the page cannot be loaded.
            QTcpServer closed;
            closed.listen(QHostAddress::LocalHost);
            address = QStringLiteral("http://localhost:%1/").arg(closed.serverPort());
        }
        // Selects the playground, points its browser at the address and opens the browser sidebar,
        // all for the same workspace id.
        state.setSidebarSelection(SidebarSelection::project(playground.id));
        app.setBrowserURL(address, playground.id);
        app.setBrowserSidebarVisible(true, playground.id);
        if (scene == QStringLiteral("web-preview-failure")) {
            // The failure scene waits up to 60 s for the notice to be visible. The other scenes
            // wait for the first page request.
            TestSupport::waitUntil(
                [&] {
                    QWidget *notice = fixture.find(QStringLiteral("webPreviewLoadFailure"));
                    return notice && notice->isVisible();
                },
                60000);
        } else {
            TestSupport::waitUntil([] { return requests > 0; }, 60000);
        }
        // Waits for the new-tab button, opens a second tab and types the same address into its
        // field. The second counted request shows that this tab loaded too.
        if (scene == QStringLiteral("web-preview-two-tabs")) {
            TestSupport::waitUntil([&] { return fixture.find(QStringLiteral("browserNewTabButton")) != nullptr; });
            QTest::mouseClick(fixture.find<QToolButton>(QStringLiteral("browserNewTabButton")), Qt::LeftButton);
            ShellFixture::settle();
            auto *field = fixture.find<QLineEdit>(QStringLiteral("browserAddressField"));
            field->selectAll();
            QTest::keyClicks(field, address);
            QTest::keyClick(field, Qt::Key_Return);
            TestSupport::waitUntil([] { return requests > 1; }, 30000);
        }
        ShellFixture::settle();
        // These scenes wait 2.5 s before "ready", longer than the 700 ms used elsewhere.
        QTimer::singleShot(2500, [] {
            std::printf("ready\n");
            std::fflush(stdout);
        });
        return application.exec();
    }
    // All remaining scenes import web-shop, which becomes the active workspace.
    const BL_Workspace web = fixture.importWorkspace(QStringLiteral("web-shop"));

    // A visible command line with a little history in the shown workspace.
    WorkspaceTerminalState terminal = state.workspaceTerminalState();
    terminal.cliVisibilityByWorkspaceID.insert(web.id, true);
    terminal.ensureWorkspace(web.id);
    state.setWorkspaceTerminalState(terminal);
    // Runs the three commands one after another, each waited on for up to 20 s, so the history
    // holds all three in this order.
    for (const char *command : {"git status --short", "ls -la", "echo 'Hello from the command line'"}) {
        state.commandRunner().setInput(web.id, QLatin1String(command));
        state.commandRunner().runIntegratedCommand(web);
        TestSupport::waitUntil([&] { return !state.commandRunner().isRunning(web.id); }, 20000);
    }
    ShellFixture::settle();

    if (scene == QStringLiteral("history")) {
        // The selection index is set both before and after the context is given.
        state.setCommandHistorySelectionIndex(0);
        state.setCommandHistoryContext(CommandHistoryContext {QUuid::createUuid(), web.id});
        state.setCommandHistorySelectionIndex(1);
    } else if (scene == QStringLiteral("error")) {
        app.setLastErrorMessage(QStringLiteral("Unable to add workspace: The folder could not be read."));
    } else if (scene == QStringLiteral("delete")) {
        state.setPendingDeleteProject(web);
    } else if (scene == QStringLiteral("team")) {
        state.setCreateTeamNameDraft(QStringLiteral("Platform"));
        state.setCreateTeamPromptVisible(true);
    } else if (scene == QStringLiteral("composer")) {
        state.setTaskComposerContext(
            TaskComposerContext {QUuid::createUuid(), web.id, web.name, BL_TaskStatus::backlog});
    } else if (scene == QStringLiteral("overlay") || scene == QStringLiteral("voice-recording")) {
        // Asked for first so the window has built its controller through the fixture's factory.
        // That factory is what sets fixture.voice, which would otherwise still be null here.
        window.voiceCaptureController();
        fixture.voice->level = 0.55;
        fixture.voice->set(true, false);
    } else if (scene == QStringLiteral("voice-transcribing")) {
        // Listened for a moment, then stopped: the orb keeps its last picture.
        window.voiceCaptureController();
        fixture.voice->level = 0.55;
        fixture.voice->set(true, false);
        // Records for 400 ms before switching to transcribing.
        QTest::qWait(400);
        fixture.voice->set(false, true);
    } else if (scene == QStringLiteral("fresh")) {
        state.setSidebarSelection(SidebarSelection::project(playground.id));
    } else if (scene == QStringLiteral("sidebar")) {
        // A failed health check and a command still running in a workspace.
        bool applied = false;
        // Two results: brimlock succeeded and git failed.
        QList<HealthCheckResult> results;
        results << HealthCheckResult::make(
            QStringLiteral("brimlock"), HealthCheckResult::Status::success, QStringLiteral("brimlock"), QString());
        results << HealthCheckResult::make(
            QStringLiteral("git"), HealthCheckResult::Status::failed, QStringLiteral("git"), QString());
        auto apply = [](AppState &state, QList<HealthCheckResult> list, bool *done) -> QCoro::Task<> {
            co_await state.applyHealthSnapshot(list, std::nullopt, QStringLiteral("screenshot"));
            *done = true;
        };
        // Waits, up to 10 s, until the sidebar data has been prefetched and no health refresh is
        // running, and only then applies this snapshot.
        TestSupport::waitUntil(
            [&] { return app.hasPrefetchedSidebarData() && !app.isRefreshingHealthSnapshot(); }, 10000);
        auto applying = apply(app, results, &applied);
        TestSupport::waitUntil([&] { return applied; }, 5000);
        // The command keeps running while the screenshot is taken and is never waited on.
        state.commandRunner().setInput(playground.id, QStringLiteral("sleep 60"));
        state.commandRunner().runIntegratedCommand(playground);
        app.createTeam(QStringLiteral("Platform"));
    } else if (scene == QStringLiteral("teams-collapsed")) {
        state.setTeamsSectionExpanded(false);
        // Refreshed by hand after the section is collapsed.
        window.sidebarColumn()->refresh();
    } else if (scene == QStringLiteral("preview")) {
        app.setBrowserSidebarVisible(true, web.id);
    } else if (scene == QStringLiteral("expanded")) {
        WorkspaceTerminalState expanded = state.workspaceTerminalState();
        expanded.cliExpandedByWorkspaceID.insert(web.id, true);
        state.setWorkspaceTerminalState(expanded);
    } else if (scene == QStringLiteral("empty")) {
        // Selects an id that no workspace has.
        state.setSidebarSelection(SidebarSelection::project(QUuid::createUuid()));
    } else if (scene == QStringLiteral("widget-page")) {
        state.setSidebarSelection(SidebarSelection::page(SidebarSelection::Kind::health));
    } else if (scene == QStringLiteral("picker")) {
        // Starts the dialog in the managed workspace root when there is one.
        const auto root = app.managedWorkspaceRootDirectoryURL();
        QFileDialog *picker = MainWindow::makeWorkspaceDirectoryDialog(
            WorkspacePickerMode::initializeNew, root ? std::optional<QString>(*root) : std::nullopt, &window);
        // Shown rather than executed, so main goes on to the shared event loop below with the
        // dialog still open.
        picker->setWindowModality(Qt::WindowModal);
        picker->show();
    }
    ShellFixture::settle();
    QTimer::singleShot(700, [] {
        std::printf("ready\n");
        std::fflush(stdout);
    });
    return application.exec();
}
