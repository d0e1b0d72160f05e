/*
 * Drives the real main window through ShellFixture and checks its styling, initial frame geometry,
 * shortcuts menu, menu actions, start-up selection and window-state defaults. Most slots open
 * their own fixture, then read widgets by object name and state through MainWindowState or
 * AppState. Slots that hook a shared object, such as the notification signal or the sidebar toggle
 * clock, remove or replace the hook before returning. PaintedTexts watches paint events across the
 * whole application, so the start-up test can see whether any frame painted an empty state before
 * the restored workspaces arrived.
 */
#include "ShellFixture.h"
#include "core/common/UuidText.h"
#include "core/platform/FolderBookmark.h"
#include "core/storage/ProjectBookmarkStore.h"
#include "gui/board/KanbanBoardView.h"
#include "gui/board/WorkspaceBoardHost.h"
#include "gui/common/Style.h"
#include "gui/common/SymbolIcons.h"
#include "gui/shell/HostingViews.h"
#include "gui/shell/ShortcutNotifications.h"
#include "gui/shell/WindowSetup.h"
#include "gui/shell/WorkspacePage.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QStyle>
#include <QtTest>

namespace {

// What the window's frames paint, widget by widget, from its first frame on:
// every label's text, and whether the empty state was painted, apart for the
// frames while the start-up task runs and those after it.
class PaintedTexts final : public QObject
{
public:
    // One tally per phase: labels gathers each distinct label text that was painted, and
    // emptyState latches true once any painted widget lies inside a NoProjectsView.
    struct Frames
    {
        QSet<QString> labels;
        bool emptyState = false;
    };
    // Filtering on the application, not on the window, sees paint events of every widget from the
    // very first frame; the destructor removes the filter so it never outlives the test.
    PaintedTexts() { qApp->installEventFilter(this); }
    ~PaintedTexts() override { qApp->removeEventFilter(this); }
    // The start-up test sets this to false on startupFinished; paints before that count in
    // whileLaunching, those after it in afterwards.
    bool launching = true;
    Frames whileLaunching;
    Frames afterwards;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Only widget paints are counted; every other event passes through untouched.
        if (event->type() != QEvent::Paint || !watched->isWidgetType())
            return false;
        Frames &frames = launching ? whileLaunching : afterwards;
        if (const auto *label = qobject_cast<QLabel *>(watched))
            frames.labels.insert(label->text());
        // Walking up the parent chain makes a paint of any child of the empty-state view count,
        // even when the view itself is not repainted; the OR keeps the flag latched once set.
        for (auto *widget = static_cast<QWidget *>(watched); widget; widget = widget->parentWidget())
            frames.emptyState = frames.emptyState || qobject_cast<NoProjectsView *>(widget);
        // Returning false lets the paint go ahead, so the filter only observes.
        return false;
    }
};

} // namespace

class MainWindowTest : public QObject
{
    Q_OBJECT

private slots:
    void opensDarkWindowNamedTessaron()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        QCOMPARE(window.windowTitle(), QStringLiteral("Tessaron"));
        // With the application style sheet the style is a sheet style over Fusion.
        const QStyle *baseStyle = qApp->style()->findChild<QStyle *>();
        QVERIFY(baseStyle);
        QCOMPARE(baseStyle->name().toLower(), QStringLiteral("fusion"));
        QCOMPARE(qApp->styleSheet(), Style::sheet());
        QCOMPARE(qApp->font().family(), QStringLiteral("Inter"));
        // Lightness runs from 0 to 255, so below 64 means a dark window background.
        QVERIFY(qApp->palette().color(QPalette::Window).lightness() < 64);
        for (const char *name : {"rootView", "sidebarColumn", "detailColumn", "virtualTitlebarStrip"})
            QVERIFY2(window.findChild<QWidget *>(QLatin1String(name)), name);
        // The strip over the top edge takes no clicks.
        auto *strip = window.findChild<QWidget *>(QStringLiteral("virtualTitlebarStrip"));
        // The strip is 34 pixels high, spans the full width of the central widget and lets mouse
        // events pass to the widgets below it.
        QCOMPARE(strip->height(), 34);
        QVERIFY(strip->testAttribute(Qt::WA_TransparentForMouseEvents));
        QCOMPARE(strip->width(), window.centralWidget()->width());
        // A new title is put back on activation.
        window.setWindowTitle(QStringLiteral("changed"));
        // Sending the event directly runs the window's activation handling without needing real
        // focus from the window system.
        QEvent activation(QEvent::ActivationChange);
        QApplication::sendEvent(&window, &activation);
        QCOMPARE(window.windowTitle(), QStringLiteral("Tessaron"));
    }

    void everySymbolNameHasAThemeIcon()
    {
        // The theme must be registered before hasThemeIcon can resolve the mapped names below.
        QVERIFY(SymbolIcons::registerTheme());
        // An unknown symbol maps to an empty theme name.
        QVERIFY(SymbolIcons::themeName(QStringLiteral("no.such.symbol")).isEmpty());
        const QStringList names = SymbolIcons::symbolNames();
        // The symbol list is kept sorted.
        QVERIFY(std::is_sorted(names.begin(), names.end()));
        for (const QString &symbol : names) {
            const QString name = SymbolIcons::themeName(symbol);
            // The failure message names both sides of the mapping, for example "symbol -> name".
            QVERIFY2(QIcon::hasThemeIcon(name), qPrintable(symbol + QStringLiteral(" -> ") + name));
            QVERIFY2(!SymbolIcons::icon(symbol).isNull(), qPrintable(symbol));
        }
    }

    void initialFrame_data()
    {
        QTest::addColumn<QRectF>("visible");
        QTest::addColumn<QRectF>("frame");
        QTest::addColumn<QRect>("pixels");
        // The frame is 90% of the visible area, centred: 1440 × 0.9 = 1296 wide at x = 72; 875 ×
        // 0.9 = 787.5 high at y = 25 + 43.75 = 68.75. Rounding the edges gives top 69 and bottom
        // 856.25 → 856, so the height is 787 and not 788.
        QTest::newRow("laptop") << QRectF(0, 25, 1440, 875) << QRectF(72, 68.75, 1296, 787.5)
                                << QRect(72, 69, 1296, 787);
        // The frame stays on the screen's own origin: x = 1920 + (1600 − 1440) / 2 = 2000 and y =
        // (1000 − 900) / 2 = 50, which are already whole pixels.
        QTest::newRow("offset screen") << QRectF(1920, 0, 1600, 1000) << QRectF(2000, 50, 1440, 900)
                                       << QRect(2000, 50, 1440, 900);
    }

    void initialFrame()
    {
        QFETCH(QRectF, visible);
        QFETCH(QRectF, frame);
        QFETCH(QRect, pixels);
        QCOMPARE(WindowSetup::initialFrame(visible), frame);
        // Rounded once: the edges, not the size, are rounded.
        QCOMPARE(WindowSetup::initialFrameInPixels(visible), pixels);
    }

    void shortcutsMenuIsExact()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        // Only the bar's own menus are counted, so there must be exactly one top-level menu.
        const QList<QMenu *> menus = window.menuBar()->findChildren<QMenu *>(Qt::FindDirectChildrenOnly);
        QCOMPARE(menus.size(), 1);
        QMenu *menu = menus.first();
        QCOMPARE(menu->title(), QStringLiteral("Shortcuts"));
        QStringList shown;
        // Each item is encoded as "text|shortcut", or "-" for a separator, so the order, the
        // separators and the key bindings are all compared as one list.
        for (QAction *action : menu->actions())
            shown << (action->isSeparator() ? QStringLiteral("-")
                                            : action->text() + u'|' + action->shortcut().toString());
        QStringList expected {"Left Sidebar|Ctrl+B", "Terminal|Ctrl+I", "New Terminal Tab|Ctrl+T", "-"};
        // Nine tab items follow, one per digit key from 1 to 9.
        for (int n = 1; n <= 9; ++n)
            expected << QStringLiteral("Terminal Tab %1|Ctrl+%1").arg(n);
        expected << "Web Preview|Ctrl+P"
                 << "Focus Web Address Bar|Ctrl+L"
                 << "Refresh Web Preview|Ctrl+R"
                 << "-"
                 << "Next Workspace|Ctrl+]"
                 << "Previous Workspace|Ctrl+[";
        QCOMPARE(shown, expected);
    }

    void menuItemsPostTheirNotifications()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        QList<QPair<QString, QVariant>> posted;
        // The lambda captures posted by reference, and the shared notifier outlives this slot, so
        // the connection is dropped before posted goes out of scope.
        auto connection = QObject::connect(&ShortcutNotifications::shared(), &ShortcutNotifications::posted,
            [&](const QString &name, const QVariant &object) {
                posted.append({name, object});
            });
        window.findChild<QAction *>(QStringLiteral("terminalTab1Action"))->trigger();
        window.findChild<QAction *>(QStringLiteral("terminalTab9Action"))->trigger();
        window.findChild<QAction *>(QStringLiteral("terminalAction"))->trigger();
        window.findChild<QAction *>(QStringLiteral("newTerminalTabAction"))->trigger();
        window.findChild<QAction *>(QStringLiteral("webPreviewAction"))->trigger();
        window.findChild<QAction *>(QStringLiteral("focusWebAddressBarAction"))->trigger();
        QObject::disconnect(connection);
        // Six triggers produce six posts, one per action.
        QCOMPARE(posted.size(), 6);
        QCOMPARE(posted[0].first, QStringLiteral("tessaron.selectTerminalTabShortcut"));
        // Tab actions post a zero-based index: tab 1 posts 0 and tab 9 posts 8.
        QCOMPARE(posted[0].second.toInt(), 0);
        QCOMPARE(posted[1].second.toInt(), 8);
        QCOMPARE(posted[2].first, QStringLiteral("tessaron.toggleTerminalShortcut"));
        QCOMPARE(posted[3].first, QStringLiteral("tessaron.newTerminalTabShortcut"));
        QCOMPARE(posted[4].first, QStringLiteral("tessaron.toggleWebPreviewShortcut"));
        QCOMPARE(posted[5].first, QStringLiteral("tessaron.focusWebPreviewShortcut"));
        // The tab actions stop at nine.
        QVERIFY(!window.findChild<QAction *>(QStringLiteral("terminalTab10Action")));
    }

    void refreshItemFollowsTheStateAndWorkspacesStep()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        AppState &state = *fixture.appState;
        // The first project is the playground that a first launch creates.
        const BL_Workspace playground = state.projects().first();
        const BL_Workspace second = fixture.importWorkspace(QStringLiteral("second"));
        auto *refresh = window.findChild<QAction *>(QStringLiteral("refreshWebPreviewAction"));
        // Refresh is enabled only while the active workspace shows its web preview; the checks
        // below depend on second being active once it has been imported.
        QVERIFY(!refresh->isEnabled());
        state.setBrowserSidebarVisible(true, second.id);
        QVERIFY(refresh->isEnabled()); // re-evaluated on the change itself
        refresh->trigger();
        // The token starts absent, which value() reads as 0, so one trigger makes it 1.
        QCOMPARE(state.browserRefreshTokenByProjectID().value(second.id), 1);
        state.setActiveProjectID(playground.id);
        QVERIFY(!refresh->isEnabled());

        // Next on the last wraps to the first; previous on the first to the last.
        window.findChild<QAction *>(QStringLiteral("previousWorkspaceAction"))->trigger();
        // The workspaces run playground, then second; previous from playground wraps round to
        // second.
        QCOMPARE(state.activeProjectID(), std::optional<QUuid>(second.id));
        window.findChild<QAction *>(QStringLiteral("nextWorkspaceAction"))->trigger();
        QCOMPARE(state.activeProjectID(), std::optional<QUuid>(playground.id));
        // Settling lets the window's sidebar selection follow the active project.
        ShellFixture::settle();
        QCOMPARE(fixture.state().sidebarSelection(), SidebarSelection::project(playground.id));
    }

    void leftSidebarIsDebouncedOnAMonotonicClock()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        // The fake clock starts at an arbitrary large value in nanoseconds and is advanced by hand
        // below.
        qint64 now = 1'000'000'000'000;
        // Replacing the gate's clock with the captured variable makes the debounce depend only on
        // the steps below; the gate is shared, so the clock is replaced again before now leaves
        // scope.
        SidebarToggleGate::shared().monotonicNanoseconds = [&now] { return now; };
        auto *action = window.findChild<QAction *>(QStringLiteral("leftSidebarAction"));
        QVERIFY(window.isSidebarVisible());
        // The window is 60 ms measured from the last accepted toggle. Here t0 toggles; t0 + 50 ms
        // is dropped and keeps t0; t0 + 80 ms toggles and becomes the new base; 60 ms after that
        // is dropped, since it is not strictly greater; one nanosecond later toggles.
        action->trigger(); // toggles
        QVERIFY(!window.isSidebarVisible());
        now += 50'000'000;
        action->trigger(); // 0.05 s later: dropped, the time stays
        QVERIFY(!window.isSidebarVisible());
        now += 30'000'000;
        action->trigger(); // 0.08 s after the first: toggles
        QVERIFY(window.isSidebarVisible());
        now += 60'000'000;
        action->trigger(); // exactly 0.06 s: dropped
        QVERIFY(window.isSidebarVisible());
        now += 1;
        action->trigger();
        QVERIFY(!window.isSidebarVisible());
        // A constant clock takes the place of the lambda that refers to the local now.
        SidebarToggleGate::shared().monotonicNanoseconds = [] { return qint64(0); };
    }

    void startupSelectsTheRestoredWorkspace()
    {
        ShellFixture fixture;
        fixture.makeState();
        // The pointer is taken only after open(), once the window exists.
        MainWindowState *windowState = nullptr;
        fixture.window.reset();
        MainWindow &window = fixture.open();
        windowState = &window.state();
        // A first launch creates the playground, which start-up selects.
        QCOMPARE(fixture.appState->projects().size(), 1);
        const QUuid playground = fixture.appState->projects().first().id;
        // On start-up the sidebar, the last-viewed workspace and the app's active project all
        // point at the playground.
        QCOMPARE(windowState->sidebarSelection(), SidebarSelection::project(playground));
        QCOMPARE(windowState->lastViewedProjectID(), std::optional<QUuid>(playground));
        QCOMPARE(fixture.appState->activeProjectID(), std::optional<QUuid>(playground));
        QCOMPARE(fixture.find<QLabel>(QStringLiteral("workspaceName"))->text(), QStringLiteral("playground"));
        QVERIFY(fixture.find(QStringLiteral("workspacePage"))->isVisible());
        QVERIFY(fixture.find(QStringLiteral("taskBoard"))->isVisible());
    }

    void startupFramesNeverClaimNoWorkspaces()
    {
        // Twenty workspaces of three tasks each, remembered from an earlier
        // run that took their task files into the task database.
        ShellFixture fixture;
        // The bookmarks are written straight to the store under the fixture's home, so the window
        // finds twenty remembered workspaces on its first open.
        ProjectBookmarkStore bookmarks(fixture.defaults, fixture.home.path() + QStringLiteral("/appdata"));
        for (int w = 0; w < 20; ++w) {
            const QString folder = fixture.home.path() + QStringLiteral("/workspace-%1").arg(w);
            QVERIFY(QDir().mkpath(folder + QStringLiteral("/.brimlock/tasks")));
            for (int t = 0; t < 3; ++t) {
                const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
                QFile file(folder + QStringLiteral("/.brimlock/tasks/") + id + QStringLiteral(".json"));
                QVERIFY(file.open(QIODevice::WriteOnly));
                // Each task file holds just an id, a status, a title and the two timestamps.
                file.write(QStringLiteral(R"({"id": "%1", "status": "backlog", "input_data": {"title": "Task %2"}, )"
                                          R"("created_at": 1700000000, "updated_at": 1700000100})")
                               .arg(id)
                               .arg(t)
                               .toUtf8());
            }
            const auto bookmark = FolderBookmark::create(folder);
            QVERIFY(bookmark.ok());
            bookmarks.save(*bookmark, QUuid::createUuid(), QStringLiteral("workspace-%1").arg(w), folder, 4);
        }
        // Sums the tasks held in each workspace's store; a workspace without a store adds nothing.
        auto taskCount = [&fixture] {
            qsizetype count = 0;
            for (const BL_Workspace &workspace : fixture.appState->projects())
                if (TaskBoardStore *store = fixture.appState->taskStore(workspace.id))
                    count += store->taskByID().size();
            return count;
        };
        fixture.open();
        // The first run must take in all 20 × 3 = 60 task files before the state is torn down.
        QVERIFY(TestSupport::waitUntil([&] { return taskCount() == 60; }, 30000));
        // The window goes before the AppState it was built on; the next open then starts afresh
        // over the same home and defaults.
        fixture.window.reset();
        fixture.appState.reset();

        // The next start, every frame watched from the window's first one.
        fixture.makeState();
        PaintedTexts painted;
        int cardsBuiltWhenPainted = -1;
        // The hook runs before the window is shown, so both connections exist before its first
        // frame.
        fixture.beforeShow = [&](MainWindow &window) {
            QObject::connect(&window, &MainWindow::startupFinished, &window, [&painted] { painted.launching = false; });
            // Records how many cards the visible board had built when the start-up page first
            // painted, or 0 if the board was not yet visible; -1 means no paint has happened yet.
            QObject::connect(&window, &MainWindow::startupPagePainted, &window, [&window, &cardsBuiltWhenPainted] {
                WorkspacePage *page = window.workspacePage();
                const KanbanBoardView *board = page && page->board() ? page->board()->board() : nullptr;
                cardsBuiltWhenPainted = board && board->isVisible() ? board->builtCardCount() : 0;
            });
        };
        fixture.open();
        // Waits for the start-up page to paint at least once.
        QVERIFY(TestSupport::waitUntil([&] { return cardsBuiltWhenPainted >= 0; }, 30000));
        QCOMPARE(fixture.appState->projects().size(), 20);
        QCOMPARE(taskCount(), 60);
        QVERIFY(!painted.whileLaunching.labels.isEmpty());
        QVERIFY2(!painted.whileLaunching.emptyState, "a frame showed \"No Workspaces Yet\"");
        QVERIFY2(
            !painted.whileLaunching.labels.contains(QStringLiteral("0 workspaces")), "a frame showed \"0 workspaces\"");
        // The frames went on to the restored board: its count and its cards.
        QVERIFY(TestSupport::waitUntil(
            [&] { return painted.afterwards.labels.contains(QStringLiteral("20 workspaces")); }, 10000));
        QVERIFY(!painted.afterwards.emptyState);
        // The restored workspace holds three tasks, so all of its cards were already built in the
        // page's first painted frame.
        QCOMPARE(cardsBuiltWhenPainted, 3);
    }

    void startupWithoutWorkspacesShowsGettingStarted()
    {
        // Each check below follows from the client node type, which leaves the project list empty.
        ShellFixture fixture;
        // A client node makes no playground, so nothing is there.
        fixture.defaults.setValue(QStringLiteral("tessaron.nodeType.v1"), QStringLiteral("clientNode"));
        MainWindow &window = fixture.open();
        QVERIFY(fixture.appState->projects().isEmpty());
        // With no workspace, start-up selects the getting-started page and remembers no
        // last-viewed workspace.
        QCOMPARE(window.state().sidebarSelection(), SidebarSelection::page(SidebarSelection::Kind::gettingStarted));
        QCOMPARE(window.state().lastViewedProjectID(), std::nullopt);
        QVERIFY(fixture.find(QStringLiteral("gettingStartedPage"))->isVisible());
        QVERIFY(fixture.find(QStringLiteral("themedWidgetPage"))->isVisible());
    }

    void windowStateStartsEmpty()
    {
        ShellFixture fixture;
        fixture.makeState();
        // Building the window without open() leaves it unshown, so only its constructor defaults
        // are seen.
        MainWindow window(*fixture.appState);
        MainWindowState &state = window.state();
        QCOMPARE(state.sidebarSelection(), std::nullopt);
        QVERIFY(!state.taskComposerContext() && !state.commandHistoryContext() && !state.pendingDeleteProject());
        QVERIFY(state.isTeamsSectionExpanded());
        QCOMPARE(state.pickerMode, WorkspacePickerMode::addExisting);
        QCOMPARE(state.workspaceTerminalState(), WorkspaceTerminalState {});
        QCOMPARE(state.nextGhosttyInjectedTextToken, quint64(1));
        QCOMPARE(state.standaloneCommandLineHeight, 540.0);
        // 30'000'000'000 ns is 30 seconds.
        QCOMPARE(MainWindowState::terminalOutputSettleDelayNanoseconds, qint64(30'000'000'000));
        // Equal project selections are equal; a page never equals a project.
        const QUuid id = QUuid::createUuid();
        QCOMPARE(SidebarSelection::project(id), SidebarSelection::project(id));
        QVERIFY(!(SidebarSelection::project(id) == SidebarSelection::page(SidebarSelection::Kind::gettingStarted)));
        // Equal selections must also hash alike, so they can serve as hash keys.
        QCOMPARE(qHash(SidebarSelection::project(id)), qHash(SidebarSelection::project(id)));
        // Nothing starts before the window is shown.
        QVERIFY(!window.isStartupFinished());
        QVERIFY(fixture.appState->projects().isEmpty());
    }

    void gettingStartedTablesAreExact()
    {
        const QStringList commands = MainWindowState::gettingStartedCommands();
        const QStringList descriptions = MainWindowState::gettingStartedStepDescriptions();
        // The commands and their descriptions pair up by index, four of each.
        QCOMPARE(commands.size(), 4);
        QCOMPARE(descriptions.size(), 4);
        QCOMPARE(commands[0],
            QStringLiteral("command -v git >/dev/null 2>&1 || { echo 'Error: git is required but not installed.'; "
                           "exit 1; }; command -v node >/dev/null 2>&1 || { echo 'Error: Node.js v22+ is "
                           "required but node is not installed.'; exit 1; }; NODE_MAJOR=$(node -p "
                           "\"process.versions.node.split('.')[0]\"); [ \"$NODE_MAJOR\" -ge 22 ] || { echo "
                           "\"Error: Node.js v22+ is required (found $(node -v)).\"; exit 1; }; npm -g install "
                           "brimlock@latest"));
        QCOMPARE(commands.mid(1),
            (QStringList {"brimlock onboard --install-daemon", "brimlock dashboard", "brimlock agents add"}));
        QCOMPARE(descriptions,
            (QStringList {"Install Brimlock (after checking that required dependencies are available).",
                "Run onboarding and install the local daemon used by Brimlock services.",
                "Open the local Brimlock dashboard.", "Create a subagent (required)."}));
        // The install line stops with its message when git is missing.
        QProcess shell;
        // Pointing PATH at a missing directory makes the first command -v check fail, so the line
        // prints the git message and exits with 1 before running anything else.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/nonexistent"));
        shell.setProcessEnvironment(environment);
        shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), commands[0]});
        QVERIFY(shell.waitForFinished(10000));
        QCOMPARE(shell.exitCode(), 1);
        // The message goes to standard output, followed by echo's newline.
        QCOMPARE(shell.readAllStandardOutput(), QByteArray("Error: git is required but not installed.\n"));
    }
};

// QTEST_MAIN creates the application and runs each private slot in turn, once per row of its _data
// function.
QTEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
