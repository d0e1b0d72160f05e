/*
 * Qt Test suite for the main window's workspace page and the header, terminal, sidebar and voice
 * features around it, driven through ShellFixture. Most slots build a fresh fixture, open a
 * window, change MainWindowState or AppState, then call ShellFixture::settle or
 * TestSupport::drainMainThread so queued updates land before widgets are checked by object name.
 * Data-driven slots pair a *_data table with QFETCH, one run per row. The terminal backend
 * resolver is shared process-wide state: tests that override it rely on cleanup to put it back to
 * the process fallback. A few slots test static helpers with no window at all, and the timing
 * tests measure with QElapsedTimer against margins for coarse timers.
 */
#include "SidebarDriver.h"
#include "core/board/TaskBoardStore.h"
#include "core/state/AppSettings.h"
#include "core/terminal/EmbeddedTerminalBackendResolver.h"
#include "gui/browser/ProjectBrowserSidebarView.h"
#include "gui/common/OneLineLabel.h"
#include "gui/shell/CommandLinePanel.h"
#include "gui/shell/WorkerCapacityDiagram.h"
#include "gui/shell/WorkspacePage.h"
#include "gui/terminal/EmbeddedTerminalPanel.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGraphicsBlurEffect>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>

using Kind = SidebarSelection::Kind;
using Backend = EmbeddedTerminalBackendResolver::Backend;

namespace {

// Writes one workspace's CLI visibility and expansion into the window state, then settles so the
// page has reacted before the caller looks at widgets.
void setTerminal(MainWindowState &state, const QUuid &id, bool visible, bool expanded)
{
    // Edits go to this local copy; the window state sees none of them until the setter below
    // writes the whole struct back.
    WorkspaceTerminalState terminal = state.workspaceTerminalState();
    terminal.cliVisibilityByWorkspaceID.insert(id, visible);
    terminal.cliExpandedByWorkspaceID.insert(id, expanded);
    terminal.ensureWorkspace(id);
    state.setWorkspaceTerminalState(terminal);
    ShellFixture::settle();
}

double blurOf(QWidget *widget)
{
    // A widget with no effect, or with an effect that is not a blur, counts as radius 0, so "no
    // blur" and "blur of 0" compare equal in panelCases.
    auto *blur = qobject_cast<QGraphicsBlurEffect *>(widget->graphicsEffect());
    return blur ? blur->blurRadius() : 0;
}

bool shown(ShellFixture &fixture, const char *name)
{
    // False both for a name that matches nothing and for a widget that is hidden; isVisible is
    // also false while any ancestor is hidden.
    QWidget *widget = fixture.find(QLatin1String(name));
    return widget && widget->isVisible();
}

} // namespace

// Qt Test runs the private slots in declaration order, calling cleanup after each test function,
// and after each data row of a data-driven one.
class TestWorkspacePage final : public QObject
{
    Q_OBJECT

private slots:
    // Puts the shared backend back to the process fallback, so an embedded-library override made
    // by one test does not carry into the next.
    void cleanup() { EmbeddedTerminalBackendResolver::shared().overrideForTesting(Backend::processFallback, "test"); }

    // Each row pairs a sidebar page kind with the object name of the page that must end up
    // visible.
    void routing_data()
    {
        QTest::addColumn<bool>("clientNode");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("page");
        QTest::newRow("getting started") << false << int(Kind::gettingStarted) << "gettingStartedPage";
        QTest::newRow("health") << false << int(Kind::health) << "healthPage";
        QTest::newRow("settings") << false << int(Kind::settings) << "nodeSettingsPage";
        QTest::newRow("models") << false << int(Kind::models) << "modelsPage";
        QTest::newRow("agents") << false << int(Kind::agents) << "agentsPage";
        QTest::newRow("config") << false << int(Kind::brimlockConfig) << "brimlockConfigPage";
        QTest::newRow("analytics") << false << int(Kind::analytics) << "analyticsPage";
        // Same settings page, but with the node type set to client node, to show that routing does
        // not depend on it.
        QTest::newRow("settings on a client node") << true << int(Kind::settings) << "nodeSettingsPage";
    }

    void routing()
    {
        QFETCH(bool, clientNode);
        // The kind travels through the table as an int, because the column is declared int, and is
        // cast back to Kind below.
        QFETCH(int, kind);
        QFETCH(QString, page);
        ShellFixture fixture;
        // Set on the fixture's defaults before open() is called, so the window is created with the
        // client node type.
        if (clientNode)
            fixture.defaults.setValue(AppSettings::nodeTypeKey, QStringLiteral("clientNode"));
        MainWindow &window = fixture.open();
        window.state().setSidebarSelection(SidebarSelection::page(Kind(kind)));
        ShellFixture::settle();
        QWidget *shownPage = fixture.find(page);
        QVERIFY(shownPage && shownPage->isVisible());
        // Static pages are expected inside the themedWidgetPage container, with both the workspace
        // page and the empty state hidden.
        QVERIFY(shown(fixture, "themedWidgetPage"));
        QVERIFY(!shown(fixture, "workspacePage"));
        QVERIFY(!shown(fixture, "noProjectsView"));
    }

    // Covers both ways a project selection routes: a known workspace shows the workspace page even
    // under another team, and an unknown id shows the empty state.
    void workspaceRoutingNeedsAWorkspaceAndABoard()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        AppState &app = *fixture.appState;
        const BL_Workspace playground = app.projects().first();
        // A workspace of another team still shows: the lookup is in all workspaces.
        app.createTeam(QStringLiteral("Ops"));
        ShellFixture::settle();
        QUuid ops;
        // Finds the new team's id by name; if no team had that name, ops would stay a null QUuid.
        for (const BL_Team &team : app.teams())
            if (team.name == QStringLiteral("Ops"))
                ops = team.id;
        app.setSelectedTeamID(ops);
        window.state().setSidebarSelection(SidebarSelection::project(playground.id));
        TestSupport::drainMainThread(1);
        QVERIFY(shown(fixture, "workspacePage"));
        // Clears the team selection again before the second half runs.
        app.setSelectedTeamID(std::nullopt);
        ShellFixture::settle();

        // An unknown id: the empty state, bare.
        window.state().setSidebarSelection(SidebarSelection::project(QUuid::createUuid()));
        TestSupport::drainMainThread(1);
        QVERIFY(shown(fixture, "noProjectsView"));
        QVERIFY(!shown(fixture, "themedWidgetPage"));
        QCOMPARE(fixture.find<QLabel>(QStringLiteral("noProjectsTitle"))->text(), QStringLiteral("No Workspaces Yet"));
        QCOMPARE(fixture.find<QLabel>(QStringLiteral("noProjectsHint"))->text(),
            QStringLiteral("Use the sidebar actions to initialize a new workspace."));
        // "Bare" is checked recursively: findChildren searches all descendants, so no push button
        // may sit anywhere under the empty view.
        QVERIFY(fixture.find(QStringLiteral("noProjectsView"))->findChildren<QPushButton *>().isEmpty());
    }

    void panelCases_data()
    {
        QTest::addColumn<bool>("embedded");
        QTest::addColumn<bool>("runtimeError");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("expanded");
        QTest::addColumn<QString>("panel"); // the panel on screen, or empty
        QTest::addColumn<bool>("overlay");
        // The rows spell out the rule: the overlay appears only for the embedded backend with no
        // runtime error, CLI visible and expanded; visible but not expanded gives the inline
        // embedded panel; the fallback backend or a runtime error gives the command line panel
        // whatever the expansion; hidden gives no panel.
        QTest::newRow("embedded, expanded") << true << false << true << true << QString() << true;
        QTest::newRow("embedded, inline") << true << false << true << false << "embeddedTerminalPanel" << false;
        QTest::newRow("fallback ignores expansion") << false << false << true << true << "commandLinePanel" << false;
        QTest::newRow("runtime error ignores expansion") << true << true << true << true << "commandLinePanel" << false;
        QTest::newRow("hidden") << true << false << false << true << QString() << false;
    }

    void panelCases()
    {
        QFETCH(bool, embedded);
        QFETCH(bool, runtimeError);
        QFETCH(bool, visible);
        QFETCH(bool, expanded);
        QFETCH(QString, panel);
        QFETCH(bool, overlay);
        // Overridden before the fixture is built, so the window opened below already sees the
        // chosen backend.
        EmbeddedTerminalBackendResolver::shared().overrideForTesting(
            embedded ? Backend::embeddedLibrary : Backend::processFallback, QStringLiteral("no library here"));
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        const QUuid id = fixture.appState->projects().first().id;
        // The runtime error is set before setTerminal, whose settle lets the page lay out with
        // both in place.
        if (runtimeError)
            window.state().setGhosttyRuntimeError(id, QStringLiteral("terminal failed"));
        setTerminal(window.state(), id, visible, expanded);
        WorkspacePage *page = window.workspacePage();
        QCOMPARE(page->isExpandedEmbeddedCLI(id), overlay);
        QCOMPARE(page->expandedTerminalPanel()->isVisible(), overlay);
        QCOMPARE(page->inlineTerminalPanel()->isVisible(), panel == QStringLiteral("embeddedTerminalPanel"));
        QCOMPARE(page->commandLinePanel()->isVisible(), panel == QStringLiteral("commandLinePanel"));
        // With the overlay open, the header and the board column carry a blur of radius 9;
        // otherwise blurOf must read 0.
        const double radius = overlay ? 9 : 0;
        QCOMPARE(blurOf(page->header()), radius);
        QCOMPARE(blurOf(fixture.find(QStringLiteral("boardColumn"))), radius);
        if (overlay) {
            // The overlay covers the whole board area.
            QCOMPARE(page->expandedTerminalPanel()->geometry(), fixture.find(QStringLiteral("boardArea"))->rect());
        }
    }

    // The rows fit width = 2 × round((start − dx) / 2), halves rounded away from zero, kept within
    // 320 and 980. For example 420 − 3 = 417 gives 208.5, which rounds to 209, so 418; 420 −
    // (−2000) = 2420 is cut to 980.
    void previewWidthsAndDrag_data()
    {
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("dx");
        QTest::addColumn<double>("width");
        QTest::newRow("100 left") << 420.0 << -100.0 << 520.0;
        QTest::newRow("150 right: the lower limit") << 420.0 << 150.0 << 320.0;
        QTest::newRow("3 right: half away from zero") << 420.0 << 3.0 << 418.0;
        QTest::newRow("3 left") << 420.0 << -3.0 << 424.0;
        QTest::newRow("far left: the upper limit") << 420.0 << -2000.0 << 980.0;
        QTest::newRow("odd start, half up") << 421.0 << 0.0 << 422.0;
    }

    // Tests only the static width rule, with no window or widget involved.
    void previewWidthsAndDrag()
    {
        QFETCH(double, start);
        QFETCH(double, dx);
        QFETCH(double, width);
        QCOMPARE(MainWindowState::resizedBrowserSidebarWidth(start, dx), width);
    }

    // Drives the resize handle with real mouse events and checks the width stored per workspace,
    // the resize bookkeeping, and that a second workspace keeps its own default width.
    void realDragOfTheHandle()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        // A fixed window size, so the 420-pixel default preview and the handle are laid out the
        // same way on every run.
        window.resize(1500, 900);
        AppState &app = *fixture.appState;
        const QUuid id = app.projects().first().id;
        const BL_Workspace second = fixture.importWorkspace(QStringLiteral("second"));
        window.state().setSidebarSelection(SidebarSelection::project(id));
        app.setBrowserSidebarVisible(true, id);
        ShellFixture::settle();
        ProjectBrowserSidebarView *preview = window.workspacePage()->webPreview();
        QVERIFY(preview && preview->isVisible());
        QCOMPARE(preview->width(), 420);
        auto *handle = fixture.find(QStringLiteral("browserSidebarResizeHandle"));
        QCOMPARE(handle->width(), 12);
        QCOMPARE(handle->toolTip(), QStringLiteral("Drag to resize browser sidebar"));

        // The pointer moves on the screen while the handle moves with the preview.
        const QPoint grip = handle->rect().center();
        // The press point is fixed in screen coordinates because the handle itself moves while the
        // preview resizes.
        const QPoint startOnScreen = handle->mapToGlobal(grip);
        // Maps a point dx pixels from the press point on screen into the handle's current local
        // coordinates, which change after every resize step.
        auto at = [&](int dx) { return handle->mapFromGlobal(startOnScreen + QPoint(dx, 0)); };
        QTest::mousePress(handle, Qt::LeftButton, {}, grip);
        QTest::mouseMove(handle, at(-50));
        ShellFixture::settle();
        // While the button is held, the workspace is listed as actively resizing.
        QVERIFY(window.state().browserSidebarActivelyResizingProjectIDs.contains(id));
        // A static look query, checked on its own, without any link to the handle widget.
        QCOMPARE(BrowserSidebarResizeHandle::look(true, false).barWidth, 10);
        // Each step counts from the start width, not from the last step.
        ShellFixture::settle();
        QTest::mouseMove(handle, at(-100));
        QTest::mouseRelease(handle, Qt::LeftButton, {}, at(-100));
        ShellFixture::settle();
        // 520 is 420 plus the 100 pixels from the press point; applying the second move to the 470
        // reached after the first would give 570 instead.
        QCOMPARE(window.state().browserSidebarWidth(id), 520.0);
        QVERIFY(!window.state().browserSidebarActivelyResizingProjectIDs.contains(id));
        // Release clears both the active set and the stored start widths, for every workspace.
        QVERIFY(window.state().browserSidebarResizeStartWidthByProjectID.isEmpty());
        QCOMPARE(window.workspacePage()->webPreview()->width(), 520);

        // Another workspace keeps its own width, in a fresh preview.
        app.setBrowserSidebarVisible(true, second.id);
        window.state().setSidebarSelection(SidebarSelection::project(second.id));
        ShellFixture::settle();
        // Compared by address only: the page must have built a new preview object for the second
        // workspace rather than reusing the first.
        QVERIFY(window.workspacePage()->webPreview() != preview);
        QCOMPARE(window.workspacePage()->webPreview()->projectID(), second.id);
        QCOMPARE(window.workspacePage()->webPreview()->width(), 420);
    }

    // The start control shows only on a stopped main node, the stop button only while the server
    // runs, and a stopped client node shows neither, only the two toggles.
    void headerStates_data()
    {
        QTest::addColumn<bool>("clientNode");
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("start");
        QTest::addColumn<bool>("stop");
        QTest::newRow("main node, stopped") << false << false << true << false;
        QTest::newRow("main node, running") << false << true << false << true;
        QTest::newRow("client node, stopped: only the toggles") << true << false << false << false;
    }

    void headerStates()
    {
        QFETCH(bool, clientNode);
        QFETCH(bool, running);
        QFETCH(bool, start);
        QFETCH(bool, stop);
        ShellFixture fixture;
        if (clientNode)
            fixture.defaults.setValue(AppSettings::nodeTypeKey, QStringLiteral("clientNode"));
        MainWindow &window = fixture.open();
        AppState &app = *fixture.appState;
        // The import runs with the node type switched to main node and then set back, so the
        // client node ends up with a workspace page to show.
        if (clientNode) {
            // A client node has no workspace of its own: import one to show a page.
            app.setCurrentNodeType(BL_NodeType::mainNode);
            fixture.importWorkspace(QStringLiteral("mirrored"));
            app.setCurrentNodeType(BL_NodeType::clientNode);
            ShellFixture::settle();
        }
        if (running)
            app.ensureLocalTaskViewerServerStarted();
        ShellFixture::settle();
        // The page checked is the one for the active project.
        const QUuid id = *app.activeProjectID();
        window.state().setSidebarSelection(SidebarSelection::project(id));
        ShellFixture::settle();
        QVERIFY(shown(fixture, "browserToggleButton"));
        QVERIFY(shown(fixture, "cliToggleButton"));
        QCOMPARE(shown(fixture, "splitStartControl"), start);
        QCOMPARE(shown(fixture, "stopServerButton"), stop);
        QCOMPARE(shown(fixture, "copyDashboardLinkButton"), running);
        QCOMPARE(
            fixture.find<OneLineLabel>(QStringLiteral("workspaceStatusText"))->fullText(), app.workspaceStatusText());
        // The capacity card shows memory details on a main node only.
        QCOMPARE(window.workspacePage()->header()->capacity()->showMemoryDetails(), !clientNode);
        if (running)
            app.stopLocalTaskViewerServer();
    }

    // Clicks the header's toggles and pool buttons and checks the state they change and the button
    // texts that follow it.
    void headerControls()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        AppState &app = *fixture.appState;
        const BL_Workspace playground = app.projects().first();
        // Imported so more than one workspace exists; its value is not used otherwise.
        const BL_Workspace second = fixture.importWorkspace(QStringLiteral("second"));
        // The header of one workspace names the active one in its status line.
        window.state().setSidebarSelection(SidebarSelection::project(playground.id));
        TestSupport::drainMainThread(1);
        QCOMPARE(fixture.find<QLabel>(QStringLiteral("workspaceName"))->text(), playground.name);
        QCOMPARE(
            fixture.find<OneLineLabel>(QStringLiteral("workspaceStatusText"))->fullText(), app.workspaceStatusText());
        ShellFixture::settle();

        // The toggles.
        auto *browser = fixture.find<QPushButton>(QStringLiteral("browserToggleButton"));
        QCOMPARE(browser->text(), QStringLiteral("Show Browser"));
        // Opening the browser adds this workspace to the enabled set and switches the button's
        // text and its symbolName property.
        QTest::mouseClick(browser, Qt::LeftButton);
        ShellFixture::settle();
        QVERIFY(app.browserSidebarEnabledProjectIDs().contains(playground.id));
        QCOMPARE(browser->text(), QStringLiteral("Hide Browser"));
        QCOMPARE(browser->property("symbolName").toString(), QStringLiteral("sidebar.trailing"));
        auto *cli = fixture.find<QPushButton>(QStringLiteral("cliToggleButton"));
        // Opening the CLI also creates a tab entry for the workspace and moves CLI focus to it.
        QTest::mouseClick(cli, Qt::LeftButton);
        ShellFixture::settle();
        QVERIFY(window.state().workspaceTerminalState().isCLIVisible(playground.id));
        QVERIFY(window.state().workspaceTerminalState().tabIDsByWorkspaceID.contains(playground.id));
        QCOMPARE(cli->text(), QStringLiteral("Hide CLI"));
        QCOMPARE(window.state().focusedCLIProjectID(), std::optional<QUuid>(playground.id));
        // Forces the CLI into the expanded state first, so the click below shows that hiding it
        // also clears expansion and focus.
        setTerminal(window.state(), playground.id, true, true);
        QTest::mouseClick(cli, Qt::LeftButton);
        ShellFixture::settle();
        QVERIFY(!window.state().workspaceTerminalState().isCLIVisible(playground.id));
        QVERIFY(!window.state().workspaceTerminalState().cliExpandedByWorkspaceID.value(playground.id));
        QCOMPARE(window.state().focusedCLIProjectID(), std::nullopt);

        // Pool buttons pass size plus or minus one; the state clamps.
        auto *plus = fixture.find<QPushButton>(QStringLiteral("increasePoolButton"));
        auto *minus = fixture.find<QPushButton>(QStringLiteral("decreasePoolButton"));
        // Ten clicks on minus must stop at the floor of 1, not go below it.
        for (int i = 0; i < 10; ++i)
            QTest::mouseClick(minus, Qt::LeftButton);
        ShellFixture::settle();
        QCOMPARE(app.sharedWorkerPoolSize(), 1);
        QCOMPARE(fixture.find<QLabel>(QStringLiteral("capacityPool"))->text(), QStringLiteral("Pool 1"));
        QTest::mouseClick(plus, Qt::LeftButton);
        ShellFixture::settle();
        QCOMPARE(app.sharedWorkerPoolSize(), 2);
        for (int i = 0; i < 10; ++i)
            QTest::mouseClick(plus, Qt::LeftButton);
        ShellFixture::settle();
        // The upper bound is the smaller of 6 and the number of agents in the worker pool;
        // std::min<qint64> puts both sides in one type.
        QCOMPARE(app.sharedWorkerPoolSize(), std::min<qint64>(6, app.workerPool().agents().size()));
        Q_UNUSED(second);
    }

    // Long names and paths are shortened with "…" where they do not fit, the
    // whole text in the tool tip, never cut off at the edge.
    void longTextsEndInAnEllipsis_data()
    {
        // Only the small window shortens the status path; the long sidebar row is shortened at
        // both sizes.
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("pathShortened");
        QTest::newRow("800x500") << QSize(800, 500) << true;
        QTest::newRow("1440x900") << QSize(1440, 900) << false;
    }
    void longTextsEndInAnEllipsis()
    {
        QFETCH(QSize, size);
        QFETCH(bool, pathShortened);
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        const QString name = QStringLiteral("a-workspace-whose-name-is-longer-than-any-sidebar-row-can-hold");
        const BL_Workspace workspace = fixture.importWorkspace(name);
        window.state().setSidebarSelection(SidebarSelection::project(workspace.id));
        window.resize(size);
        ShellFixture::settle();
        // Polls for up to 30 s until the window really has the requested size, since the resize
        // may be applied after this call returns.
        QTRY_COMPARE_WITH_TIMEOUT(window.size(), size, 30000);
        ShellFixture::settle();

        // Shown within its own width; when shortened, with "…" and the whole
        // text as its tool tip.
        auto shortened = [](OneLineLabel *label, const QString &full) {
            // The checks sit in an immediately called void lambda because QVERIFY and QCOMPARE
            // leave their function with a bare return on failure, which the bool-returning outer
            // lambda could not use.
            [&] {
                QVERIFY(label);
                QCOMPARE(label->fullText(), full);
                // The shown text's pixel width must fit inside the label's contents rect, so
                // nothing is cut off at the edge.
                QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= label->contentsRect().width(),
                    qPrintable(label->text()));
                QVERIFY(label->geometry().right() < label->parentWidget()->width());
                // Whole text means no tool tip; shortened text must contain the ellipsis (U+2026)
                // and carry the full text as its tool tip.
                if (label->text() == full) {
                    QVERIFY(label->toolTip().isEmpty());
                } else {
                    QVERIFY2(label->text().contains(u'\u2026'), qPrintable(label->text()));
                    QCOMPARE(label->toolTip(), full);
                }
            }();
            // True only for a label that exists and whose shown text differs from its full text.
            return label && label->text() != full;
        };
        OneLineLabel *row = nullptr;
        // Scans every sidebar label named "title": the long name is kept for checking, and every
        // other visible one must be shown whole.
        for (auto *candidate : window.findChildren<OneLineLabel *>(QStringLiteral("title"))) {
            if (candidate->fullText() == name)
                row = candidate;
            else if (candidate->isVisible()) // the names that fit stay whole
                QCOMPARE(candidate->text(), candidate->fullText());
        }
        // The long sidebar row must come out shortened at both window sizes.
        QVERIFY(shortened(row, name));
        auto *status = fixture.find<OneLineLabel>(QStringLiteral("workspaceStatusText"));
        QCOMPARE(shortened(status, fixture.appState->workspaceStatusText()), pathShortened);
        // Shortened in the middle: the start and the workspace's own folder show.
        if (pathShortened) {
            // Middle elision keeps both ends: the fixed prefix at the start and the tail of the
            // workspace's folder name at the end.
            QVERIFY(status->text().startsWith(QStringLiteral("Active workspace: ")));
            QVERIFY(status->text().endsWith(QStringLiteral("-can-hold")));
        }
        // Only checked for fit and tool tip; whether the name label ends up shortened is not
        // asserted.
        shortened(fixture.find<OneLineLabel>(QStringLiteral("workspaceName")), name);
    }

    // Covers the share-link copy with and without a running server, how long the feedback line
    // stays after repeated copies, and the lines left by stop and token reset.
    void shareLinkCopyAndTiming()
    {
        ShellFixture fixture;
        // The window is built by hand rather than through open(), so the options can route
        // clipboard writes, alerts and the preferred network address into the lambdas below.
        fixture.makeState();
        QStringList clipboard;
        QStringList alerts;
        MainWindowOptions options;
        options.grabGlobalVoiceHotkey = false;
        options.setClipboardText = [&](const QString &text) { clipboard << text; };
        options.showShareLinkAlert = [&](const QString &title, const QString &text) { alerts << title + "|" + text; };
        options.preferredLANAddress = [] { return std::optional<QString>(QStringLiteral("192.168.7.9")); };
        // A short health-refresh delay after server start keeps the test from waiting on it.
        options.healthRefreshAfterServerStartMs = 10;
        fixture.window = std::make_unique<MainWindow>(*fixture.appState, std::move(options));
        fixture.window->show();
        TestSupport::waitUntil([&] { return fixture.window->isStartupFinished(); }, 30000);
        ShellFixture::settle();
        MainWindow &window = *fixture.window;
        AppState &app = *fixture.appState;

        // No server: no effect.
        window.copyViewerShareLinkToClipboard(QStringLiteral("Share Link Copied"));
        QVERIFY(clipboard.isEmpty() && alerts.isEmpty());
        QCOMPARE(window.state().copiedViewerLinkText(), std::nullopt);

        // Start: the server runs and its link is copied with the network address.
        QTest::mouseClick(fixture.find<QPushButton>(QStringLiteral("startServerButton")), Qt::LeftButton);
        ShellFixture::settle();
        QVERIFY(app.isLocalTaskViewerRunning());
        QCOMPARE(clipboard.size(), 1);
        const QUrl link(clipboard.first());
        QCOMPARE(link.host(), QStringLiteral("192.168.7.9"));
        QCOMPARE(link.port(), app.localTaskViewerURL()->port());
        QCOMPARE(link.query(), app.localTaskViewerURL()->query());
        // The start path uses its own alert title; the explicit copy below passes the title it is
        // given.
        QCOMPARE(alerts, QStringList {"Copied to Clipboard|" + clipboard.first()});
        QCOMPARE(window.state().copiedViewerLinkText(), std::optional<QString>("Copied: " + clipboard.first()));
        QVERIFY(shown(fixture, "viewerLinkFeedback"));
        QCOMPARE(fixture.find<QPushButton>(QStringLiteral("copyDashboardLinkButton"))->text(),
            QStringLiteral("Copied Dashboard Link"));

        // A second copy a second later: the line stays until two seconds after it.
        QTest::qWait(1000);
        QElapsedTimer since;
        QTest::mouseClick(fixture.find<QPushButton>(QStringLiteral("copyDashboardLinkButton")), Qt::LeftButton);
        since.start();
        QCOMPARE(alerts.last(), "Share Link Copied|" + clipboard.last());
        QTest::qWait(1400);
        // Checked only while less than 1.9 s has passed, since an overrunning wait could land
        // after the text has rightly cleared.
        if (since.elapsed() < 1900)
            QVERIFY(window.state().copiedViewerLinkText().has_value());
        QVERIFY(TestSupport::waitUntil([&] { return !window.state().copiedViewerLinkText(); }, 10000));
        // 1.9 s leaves 5% of the two seconds for a coarse timer firing early, the same margin the
        // getting-started test uses.
        QVERIFY(since.elapsed() >= 1900);
        QVERIFY(!window.state().didCopyViewerLink());

        // Stop and token reset leave their own lines.
        QTest::mouseClick(fixture.find<QPushButton>(QStringLiteral("stopServerButton")), Qt::LeftButton);
        ShellFixture::settle();
        QVERIFY(!app.isLocalTaskViewerRunning());
        QCOMPARE(window.state().copiedViewerLinkText(), std::optional<QString>("Local viewer stopped."));
        QVERIFY(shown(fixture, "splitStartControl"));
        QTest::mouseClick(fixture.find<QPushButton>(QStringLiteral("resetTokenButton")), Qt::LeftButton);
        ShellFixture::settle();
        QCOMPARE(window.state().copiedViewerLinkText(),
            std::optional<QString>("Token reset. Click Start Tessaron Server to launch with new token."));
    }

    // Two copies 0.8 s apart: the copied mark must clear a fixed delay after the latest copy.
    void gettingStartedCopyClearsAfterTheLatestCopy()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        const QString command = QStringLiteral("brimlock init");
        window.copyGettingStartedCommand(command);
        // The copy goes to the real system clipboard here, as this window uses no clipboard
        // override.
        QCOMPARE(QGuiApplication::clipboard()->text(), command);
        QTest::qWait(800);
        QElapsedTimer since;
        window.copyGettingStartedCommand(command);
        since.start();
        QTest::qWait(900);
        // A coarse timer may fire up to 5% early: 1.4 s is at least 1.33 s.
        if (since.elapsed() < 1330)
            QCOMPARE(window.state().copiedGettingStartedCommand, std::optional<QString>(command));
        QVERIFY(TestSupport::waitUntil([&] { return !window.state().copiedGettingStartedCommand; }, 10000));
        // Timing from the first copy would clear the mark about 0.6 s after the second one, so
        // this bound would fail.
        QVERIFY(since.elapsed() >= 1330);
    }

    // The count clamps running to the pool, and a pool of zero or below reads 0/0. The fill in a
    // 132-pixel track is min(running, pool) / pool × 132 with a floor of 10: 1 of 4 gives 33, 6 of
    // 4 gives 132, and no running or no pool gives 10.
    void capacityFigures_data()
    {
        QTest::addColumn<qint64>("pool");
        QTest::addColumn<qint64>("running");
        QTest::addColumn<QString>("count");
        QTest::addColumn<double>("fill");
        QTest::newRow("over the pool") << qint64(4) << qint64(6) << "4/4 active" << 132.0;
        QTest::newRow("a quarter") << qint64(4) << qint64(1) << "1/4 active" << 33.0;
        QTest::newRow("none running") << qint64(4) << qint64(0) << "0/4 active" << 10.0;
        QTest::newRow("no pool") << qint64(0) << qint64(3) << "0/0 active" << 10.0;
        QTest::newRow("negative") << qint64(-2) << qint64(-1) << "0/0 active" << 10.0;
    }

    void capacityFigures()
    {
        QFETCH(qint64, pool);
        QFETCH(qint64, running);
        QFETCH(QString, count);
        QFETCH(double, fill);
        WorkerCapacityDiagram card;
        card.setValues(pool, running, {});
        QCOMPARE(card.findChild<QLabel *>(QStringLiteral("capacityCount"))->text(), count);
        // fillWidth is static and is checked apart from the card built above.
        QCOMPARE(WorkerCapacityDiagram::fillWidth(pool, running, 132), fill);
    }

    void capacityTooltip()
    {
        // An empty list gives the no-agents sentence; otherwise each agent is a bulleted line with
        // name, model in brackets, an em dash and its capabilities joined by commas, and "general"
        // when it has none.
        QCOMPARE(WorkerCapacityDiagram::hoverHelpText({}), QStringLiteral("No configured agents for this project."));
        BL_Agent a;
        a.name = QStringLiteral("Ada");
        a.model = QStringLiteral("m1");
        a.capabilities = {QStringLiteral("code"), QStringLiteral("tests")};
        BL_Agent b;
        b.name = QStringLiteral("Bo");
        b.model = QStringLiteral("m2");
        QCOMPARE(WorkerCapacityDiagram::hoverHelpText({a, b}),
            QStringLiteral(
                "Available Brimlock agents:\n\u2022 Ada (m1) \u2014 code, tests\n\u2022 Bo (m2) \u2014 general"));
    }

    // Checks that the memory sampler runs only while the card is shown with memory details on,
    // that calls never overlap, that a failed sample hides the lines, and that sampling stops when
    // either condition ends.
    void samplerOnTheClock()
    {
        QWidget host;
        auto *card = new WorkerCapacityDiagram(&host);
        // Atomics, since the counters are read from the test while the sampler runs under the
        // card's own scheduling.
        std::atomic<int> calls = 0;
        std::atomic<int> inFlight = 0;
        std::atomic<int> overlaps = 0;
        std::atomic<bool> fail = false;
        card->setSampler([&]() -> std::optional<MemorySnapshot> {
            // A value above 1 means an earlier call had not yet returned when this one started.
            if (++inFlight > 1)
                ++overlaps;
            ++calls;
            // Each sample takes 30 ms, so overlapping calls would show up within a 150 ms period.
            QThread::msleep(30);
            --inFlight;
            if (fail)
                return std::nullopt;
            return MemorySnapshot {3.5, 41.25};
        });
        card->setSamplePeriodMs(150);
        auto *available = card->findChild<QLabel *>(QStringLiteral("memoryAvailable"));
        auto *used = card->findChild<QLabel *>(QStringLiteral("memoryUsed"));
        auto *lines = card->findChild<QWidget *>(QStringLiteral("memoryLines"));

        // Not shown, or shown without memory details: no sample.
        card->setShowMemoryDetails(true);
        // 200 ms is longer than one 150 ms period, so a zero count shows no sample ran while the
        // host was hidden.
        QTest::qWait(200);
        QCOMPARE(calls.load(), 0);
        host.show();
        QVERIFY(TestSupport::waitUntil([&] { return lines->isVisible(); }, 10000));
        // The snapshot's 3.5 and 41.25 are shown with two decimals.
        QCOMPARE(available->text(), QStringLiteral("System available memory: 3.50 GB"));
        QCOMPARE(used->text(), QStringLiteral("Memory used: 41.25%"));
        QVERIFY(TestSupport::waitUntil([&] { return calls.load() >= 3; }, 10000));
        QCOMPARE(overlaps.load(), 0);

        // A failed sample hides the lines until the next good one.
        fail = true;
        QVERIFY(TestSupport::waitUntil([&] { return !lines->isVisible(); }, 10000));
        fail = false;
        QVERIFY(TestSupport::waitUntil([&] { return lines->isVisible(); }, 10000));

        // No more samples: a sample asked for just before may still start
        // late on a busy machine, once; after it has landed nothing follows
        // for a few periods.
        const auto staysQuiet = [&] {
            for (int late = 0; late < 2; ++late) {
                // Uses the helper's default timeout.
                if (!TestSupport::waitUntil(
                        [&] { return inFlight.load() == 0 && card->samplesTaken() == calls.load(); }))
                    return false;
                const int before = calls.load();
                QTest::qWait(600);
                if (calls.load() == before)
                    return true;
            }
            return false;
        };

        // Off: cleared at once and no more samples.
        card->setShowMemoryDetails(false);
        // Checked with no wait: turning details off hides the lines and drops the latest snapshot
        // straight away.
        QVERIFY(!lines->isVisible());
        QVERIFY(!card->latestMemorySnapshot());
        QVERIFY(staysQuiet());
        // Hidden: no samples either.
        card->setShowMemoryDetails(true);
        // Details back on but the host hidden: sampling must still stay off.
        host.hide();
        QVERIFY(staysQuiet());
    }

    // Records a voice note from a static page and checks that it becomes a task on the active
    // workspace with trimmed text and voice metadata.
    void dictationMakesAQueuedTask()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        AppState &app = *fixture.appState;
        const QUuid id = *app.activeProjectID();
        window.state().setSidebarSelection(SidebarSelection::page(Kind::health));
        ShellFixture::settle();
        window.voiceCaptureController();
        // The scripted capture answers: the first call starts recording, the second returns the
        // text and the engine name.
        fixture.voice->answers = {ParakeetVoiceCaptureResult::started(),
            ParakeetVoiceCaptureResult::done({QStringLiteral("  Fix the login\npage  "), "sphinx"})};
        QTest::keyClick(&window, Qt::Key_Space, Qt::AltModifier);
        ShellFixture::settle();
        fixture.voice->set(false, true);
        // Pressed between the two captures; the test expects no Enter-submit to be pending
        // afterwards.
        QTest::keyClick(&window, Qt::Key_Return); // Return while transcribing: not used for a task
        QTest::keyClick(&window, Qt::Key_Space, Qt::AltModifier);
        ShellFixture::settle();
        QVERIFY(!window.state().pendingVoiceEnterSubmitAfterTranscription());
        // Submitting the transcription routes the sidebar to the active project's page.
        QCOMPARE(window.state().sidebarSelection(), SidebarSelection::project(id));
        TaskBoardStore *store = app.taskStore(id);
        QVERIFY(TestSupport::waitUntil([&] { return !store->taskByID().isEmpty(); }, 10000));
        const BL_Task task = store->taskByID().begin().value();
        const QJsonObject input = QJsonDocument::fromJson(task.inputData).object();
        const QJsonObject metadata = QJsonDocument::fromJson(task.metadata).object();
        // Whitespace is trimmed only at the ends; the inner line break is kept in the title.
        QCOMPARE(input.value(QStringLiteral("title")).toString(), QStringLiteral("Fix the login\npage"));
        QCOMPARE(metadata.value(QStringLiteral("input_source")).toString(), QStringLiteral("voice-option-space"));
        QCOMPARE(metadata.value(QStringLiteral("transcription_engine")).toString(), QStringLiteral("sphinx"));
        QCOMPARE(metadata.value(QStringLiteral("priority")).toString(), QStringLiteral("medium"));
        // Either status passes, since the queued task may already have been picked up.
        QVERIFY(task.status == BL_TaskStatus::queued || task.status == BL_TaskStatus::inProgress);
    }

    void dictationErrors_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("workspaces");
        QTest::addColumn<QString>("message");
        // A whitespace-only transcription counts as empty; a client node without workspaces has
        // nowhere to submit.
        QTest::newRow("empty") << " \n\t " << true << "Voice transcription was empty.";
        QTest::newRow("no workspace") << "hello" << false
                                      << "No workspace is available to submit the voice transcription.";
    }

    void dictationErrors()
    {
        QFETCH(QString, text);
        QFETCH(bool, workspaces);
        QFETCH(QString, message);
        ShellFixture fixture;
        if (!workspaces)
            fixture.defaults.setValue(AppSettings::nodeTypeKey, QStringLiteral("clientNode"));
        MainWindow &window = fixture.open();
        // Set beforehand so the test shows the pending Enter flag is cleared on the error paths
        // too.
        window.state().setPendingVoiceEnterSubmitAfterTranscription(true);
        window.submitVoiceTranscription({text, QStringLiteral("sphinx")});
        QVERIFY(!window.state().pendingVoiceEnterSubmitAfterTranscription());
        QCOMPARE(fixture.appState->lastErrorMessage(), std::optional<QString>(message));
        fixture.appState->setLastErrorMessage(std::nullopt);
        ShellFixture::settle();
    }

    // With an embedded terminal visible, dictation goes into the terminal as injected text instead
    // of becoming a task.
    void dictationIntoTheEmbeddedTerminal()
    {
        EmbeddedTerminalBackendResolver::shared().overrideForTesting(Backend::embeddedLibrary);
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        const QUuid id = *fixture.appState->activeProjectID();
        setTerminal(window.state(), id, true, false);
        // Read before submitting: the first injection must carry this token and the next one the
        // token after it.
        const quint64 token = window.state().nextGhosttyInjectedTextToken;
        window.submitVoiceTranscription({QStringLiteral("ls -la\r\nrm x\u2028y"), QStringLiteral("sphinx")});
        // The text is queued under the key of the workspace's default tab.
        const QString key = MainWindowState::sessionKey(id, WorkspaceTerminalState::defaultTabID(id));
        // Inner line breaks become spaces: only the submit flag sends Return.
        QCOMPARE(window.state().pendingGhosttyInjectedTextBySessionKey.value(key),
            (GhosttyInjectedText {token, QStringLiteral("ls -la rm x y"), false}));
        window.state().setPendingVoiceEnterSubmitAfterTranscription(true);
        window.submitVoiceTranscription({QStringLiteral("pwd"), QStringLiteral("sphinx")});
        QCOMPARE(window.state().pendingGhosttyInjectedTextBySessionKey.value(key),
            (GhosttyInjectedText {token + 1, QStringLiteral("pwd"), true}));
        // Terminal dictation creates no task on the board.
        QVERIFY(fixture.appState->taskStore(id)->taskByID().isEmpty());
    }

    // With the fallback backend, dictation runs as a command in the workspace's runner.
    void dictationIntoTheCommandLineRunsWithZsh()
    {
        EmbeddedTerminalBackendResolver::shared().overrideForTesting(Backend::processFallback, "no library");
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        AppState &app = *fixture.appState;
        // No active workspace: the first of the selected team is the target.
        const QUuid id = app.projects().first().id;
        // Clears the active project so the target has to come from the first workspace of the
        // selected team.
        app.setActiveProjectID(std::nullopt);
        ShellFixture::settle();
        setTerminal(window.state(), id, true, false);
        window.state().setPendingVoiceEnterSubmitAfterTranscription(true);
        window.submitVoiceTranscription({QStringLiteral("echo spoken\necho words"), QStringLiteral("sphinx")});
        QCOMPARE(window.state().sidebarSelection(), SidebarSelection::project(id));
        FallbackCommandRunner &runner = window.state().commandRunner();
        // Waits until the runner's output includes its exit marker, i.e. the command has finished.
        QVERIFY(TestSupport::waitUntil([&] { return runner.output(id).contains(QStringLiteral("[exit ")); }, 20000));
        // The line break became a space, so one command "echo spoken echo words" ran; two separate
        // commands would have printed "spoken" and "words" on separate lines.
        QVERIFY2(runner.output(id).contains(QStringLiteral("spoken echo words")), qPrintable(runner.output(id)));
    }
};

// Creates the application object and runs every test slot; the moc include is needed because the
// Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestWorkspacePage)
#include "tst_workspacepage.moc"
