// Shows the settings page in the real main window for a screenshot:
//   node_screenshot_scenes <scene>
// with scene one of: main (main-node mode), client (client-node mode with a
// saved connection to a scripted main node and its "Last sync" line), error
// (client-node mode whose main node does not answer: the red line).
// Prints "ready" once the scene is on screen and runs until killed. Run under
// xvfb-run with a temporary HOME (docs/screenshots/take-node-screenshots).
#include "../../core/node/FakeMainNode.h"
#include "../shell/ShellFixture.h"
#include "core/node/LocalViewerRecords.h"
#include "core/state/ClientNode.h"
#include "gui/shell/WindowSetup.h"

#include <QLabel>
#include <QTimer>
#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    const QString scene = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("main");
    FakeMainNode mainNode;
    LocalViewer::WorkspaceSummary shop;
    shop.id = QUuid::createUuid();
    shop.name = QStringLiteral("web-shop");
    LocalViewer::BootstrapResponse answer;
    answer.workspaces = {shop};
    answer.activeWorkspaceID = shop.id;
    mainNode.handler = [&](const FakeMainNode::Request &) -> std::optional<FakeMainNode::Answer> {
        return FakeMainNode::Answer {200, LocalViewer::encode(answer.toJson())};
    };

    ShellFixture fixture;
    MainWindow &window = fixture.open();
    WindowSetup::enlargeInitialWindow(window);
    AppState &app = *fixture.appState;
    ClientNode &node = app.clientNode();
    if (scene != QStringLiteral("main")) {
        const quint16 port = scene == QStringLiteral("error") ? FakeMainNode::closedPort() : mainNode.port();
        node.updateClientNodeConnection(QStringLiteral("127.0.0.1"), port, QStringLiteral("3f9c2a7d41b8"));
        node.setClientNodeModeEnabled(true);
    }
    window.state().setSidebarSelection(SidebarSelection::page(SidebarSelection::Kind::settings));
    ShellFixture::settle();
    TestSupport::waitUntil(
        [&] {
            if (scene == QStringLiteral("client"))
                return node.clientNodeLastSyncAt().has_value();
            if (scene == QStringLiteral("error"))
                return node.clientNodeSyncError().has_value();
            return true;
        },
        20000);
    ShellFixture::settle();
    QTimer::singleShot(700, [] {
        std::printf("ready\n");
        std::fflush(stdout);
    });
    return application.exec();
}
