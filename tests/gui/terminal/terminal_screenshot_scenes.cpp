// Puts the real main window's terminal into one of its presentations for a
// screenshot:
//   terminal_screenshot_scenes <scene>
// with scene one of: tab, split, expanded, fallback, history. Prints "ready"
// once the scene is on screen and runs until killed. Run under xvfb-run with a
// temporary HOME (docs/screenshots/take-terminal-screenshots).
#include "../shell/ShellFixture.h"
#include "core/terminal/EmbeddedTerminalBackendResolver.h"
#include "gui/shell/WindowSetup.h"
#include "gui/terminal/EmbeddedTerminalPanel.h"
#include "gui/terminal/GhosttyEmbeddedTerminalView.h"
#include "gui/terminal/TerminalTabActions.h"

#include <QFile>
#include <QGraphicsBlurEffect>
#include <QTimer>
#include <cstdio>

// Builds one terminal scene in a real main window for a screenshot, then hands control to the
// event loop. The scene name picks the backend first. Fallback and history force the process
// fallback, and every other name uses the embedded library, so the resolver override comes before
// the window opens. A workspace is imported and given a few files, and its terminal is shown.
// Scene steps then run commands or queue shell text in the window state's pending-text map. After
// a final settle, a one-shot timer prints ready so an outside script knows when to capture.
int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // With no argument the scene is tab. An unknown name takes the embedded-library path and none
    // of the scene branches below, so it ends up like tab without the typed text.
    const QString scene = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("tab");
    const bool fallback = scene == QStringLiteral("fallback") || scene == QStringLiteral("history");
    // The message is the reason the fallback panel shows. The override is set before
    // fixture.open(), so the panel the window builds uses the chosen backend.
    EmbeddedTerminalBackendResolver::shared().overrideForTesting(fallback
            ? EmbeddedTerminalBackendResolver::Backend::processFallback
            : EmbeddedTerminalBackendResolver::Backend::embeddedLibrary,
        QStringLiteral("libghostty.so not found. Set TESSARON_LIBGHOSTTY_PATH to a valid path."));
    // The PS1 strings typed below use zsh prompt escapes, so the shell started for each session
    // must be zsh.
    qputenv("SHELL", "/bin/zsh");
    ShellFixture fixture;
    MainWindow &window = fixture.open();
    WindowSetup::enlargeInitialWindow(window);
    MainWindowState &state = window.state();
    const BL_Workspace web = fixture.importWorkspace(QStringLiteral("web-shop"));
    // Opening each name for writing creates it empty, so the directory listing typed later has
    // entries to show.
    for (const char *file : {"index.html", "package.json", "README.md", "build.sh"})
        QFile(web.rootPath + u'/' + QLatin1String(file)).open(QIODevice::WriteOnly);
    QDir(web.rootPath).mkpath(QStringLiteral("src"));
    QDir(web.rootPath).mkpath(QStringLiteral("node_modules"));
    // Owner-executable permission makes ls -F mark build.sh as an executable in the listing.
    QFile::setPermissions(
        web.rootPath + QStringLiteral("/build.sh"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // The terminal state is a value: it is copied, changed and written back whole, and the setter
    // is what makes the window react.
    WorkspaceTerminalState terminal = state.workspaceTerminalState();
    terminal.cliVisibilityByWorkspaceID.insert(web.id, true);
    terminal.ensureWorkspace(web.id);
    state.setWorkspaceTerminalState(terminal);
    ShellFixture::settle();

    // Queues text for one tab's session under a fresh token, with the third field true as in the
    // test where injected text is typed and then submitted. It then changes the state so the panes
    // pick the text up.
    auto type = [&](const QString &tab, const QString &text) {
        state.pendingGhosttyInjectedTextBySessionKey.insert(MainWindowState::sessionKey(web.id, tab),
            GhosttyInjectedText {state.nextGhosttyInjectedTextToken++, text, true});
        // Any state change updates the panes, which type the pending text.
        WorkspaceTerminalState touched = state.workspaceTerminalState();
        touched.markCommandSubmitted(web.id, tab);
        state.setWorkspaceTerminalState(touched);
    };
    // The first tab's ID is derived from the workspace ID, so it can be named without reading the
    // tab list.
    const QString first = WorkspaceTerminalState::defaultTabID(web.id);

    if (fallback) {
        // Each command runs to completion, waiting up to 20 seconds, before the next one is set,
        // so the runs never overlap. The last one ends with false, so its run ends with a non-zero
        // status.
        for (const char *command : {"git init -q && git status --short", "ls -la --color=never",
                 "printf 'Build \\342\\234\\223 done in %s s\\n' 1.8 && false"}) {
            state.commandRunner().setInput(web.id, QLatin1String(command));
            state.commandRunner().runIntegratedCommand(web);
            TestSupport::waitUntil([&] { return !state.commandRunner().isRunning(web.id); }, 20000);
        }
        if (scene == QStringLiteral("history")) {
            // A fresh random context for this workspace opens its command history, and selection
            // index 1 is chosen in it.
            state.setCommandHistoryContext(CommandHistoryContext {QUuid::createUuid(), web.id});
            state.setCommandHistorySelectionIndex(1);
        }
    } else {
        // Nothing is typed until the first tab's view exists in the shared cache, has a session
        // and shows some non-blank text (the shell's first output), waiting at most 10 seconds.
        TestSupport::waitUntil(
            [&] {
                auto *view
                    = GhosttyEmbeddedTerminalViewCache::shared().existing(MainWindowState::sessionKey(web.id, first));
                return view && view->hasSession() && !view->visibleText().trimmed().isEmpty();
            },
            10000);
        // The prompt is set and the screen cleared before the listing, so only this output and the
        // new prompt remain visible.
        type(first,
            QStringLiteral(
                "PS1='%F{135}web-shop%f %# '; clear; ls --color=always -F; "
                "printf '\\e[32m✓ 12 passed\\e[0m  \\e[33m! 1 warning\\e[0m  \\e[1;31m✗ 0 failed\\e[0m\\n'"));
        if (scene != QStringLiteral("tab")) {
            WorkspaceTerminalState tabs = state.workspaceTerminalState();
            // A fixed tab ID gives the second tab the same session key on every run; the wait
            // below uses the same string.
            tabs.createTab(web.id, QStringLiteral("0f5e2c1a-7b7d-4d55-9a51-2b7c9e0e4d11"));
            state.setWorkspaceTerminalState(tabs);
            ShellFixture::settle();
            const QString second = QStringLiteral("0f5e2c1a-7b7d-4d55-9a51-2b7c9e0e4d11");
            TestSupport::waitUntil(
                [&] {
                    auto *view = GhosttyEmbeddedTerminalViewCache::shared().existing(
                        MainWindowState::sessionKey(web.id, second));
                    return view && view->hasSession() && !view->visibleText().trimmed().isEmpty();
                },
                10000);
            type(second,
                QStringLiteral("PS1='%F{39}tests%f %# '; clear; seq -f 'line %g' 1 6; "
                               "printf '\\e[7m reverse \\e[0m \\e[4munderline\\e[0m \\e[38;5;208morange\\e[0m\\n'"));
            // Snapping both tabs puts them side by side in the panel.
            if (scene == QStringLiteral("split")) {
                TerminalTabActions::toggleSnap(state, web.id, first);
                TerminalTabActions::toggleSnap(state, web.id, second);
            }
        }
        if (scene == QStringLiteral("expanded")) {
            QTest::qWait(1500); // the shells' output settles first
            WorkspaceTerminalState expanded = state.workspaceTerminalState();
            expanded.setCLIExpanded(true, web.id);
            state.setWorkspaceTerminalState(expanded);
            ShellFixture::settle();
            // The window's page lays the overlay over the board; here it is
            // drawn the same way by hand: backdrop, then the expanded panel
            // 4 points above the bottom of the board area.
            auto *inline_ = fixture.find<EmbeddedTerminalPanel>(QStringLiteral("embeddedTerminalPanel"));
            // The inline panel is hidden, so only the hand-built overlay shows the terminal; its
            // parent page hosts the overlay.
            QWidget *page = inline_->parentWidget();
            inline_->hide();
            // The page under the overlay is blurred.
            for (QWidget *child : page->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
                // Each direct child of the page gets its own blur effect, which it then owns.
                auto *blur = new QGraphicsBlurEffect(child);
                blur->setBlurRadius(14);
                child->setGraphicsEffect(blur);
            }
            // The backdrop is created after the blur loop, so it gets no effect itself. It covers
            // the whole page and darkens it with alpha 97 of 255.
            auto *backdrop = new QWidget(page);
            backdrop->setStyleSheet(QStringLiteral("background: rgba(0, 0, 0, 97);"));
            backdrop->setGeometry(page->rect());
            backdrop->show();
            auto *overlay = new EmbeddedTerminalPanel(*fixture.appState, state, page);
            const qreal available = page->height();
            // The panel's own expanded height, capped to leave 4 points below it. For a page 800
            // high this is min(expandedContainerHeight(800), 796), and the y below is 796 minus
            // that height, so the bottom sits at 796.
            const int height
                = int(std::min<qreal>(EmbeddedTerminalPanel::expandedContainerHeight(available), available - 4));
            overlay->setWorkspace(web, true, height, true);
            overlay->setGeometry(0, page->height() - 4 - height, page->width(), height);
            overlay->show();
            // Raised so it lies above the backdrop and the blurred page children.
            overlay->raise();
        }
    }
    ShellFixture::settle();
    // The extra 1.5 seconds lets the shells' output and the effects paint before the outside
    // script is told to capture.
    QTimer::singleShot(1500, [] {
        std::printf("ready\n");
        std::fflush(stdout);
    });
    // Runs until the process is killed; nothing here quits the loop.
    return application.exec();
}
