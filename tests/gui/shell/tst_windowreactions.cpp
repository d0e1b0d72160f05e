/*
 * Qt Test cases that open a MainWindow through ShellFixture and check how its state reacts to
 * changes of sidebar selection, active workspace, selected team, pending workspace deletion,
 * shortcut notifications and terminal idle watches. Each test builds its own fixture and changes
 * MainWindowState or AppState. Most tests then call ShellFixture::settle() before asserting,
 * because the setters only queue their reactions and the results appear after settling. The
 * data-driven cases pair a _data slot, which adds columns and rows, with a slot that reads them
 * through QFETCH.
 */
#include "ShellFixture.h"
#include "core/common/UuidText.h"
#include "gui/common/AlertDialog.h"
#include "gui/shell/ShortcutNotifications.h"

#include <QtTest>

using Kind = SidebarSelection::Kind;

// The window's reactions, checked in their settled state.
class WindowReactionsTest : public QObject
{
    Q_OBJECT

private slots:
    void reactionsRunAfterTheChangeCoalescedPerTurn()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        const QUuid playground = fixture.appState->projects().first().id;
        // Importing makes the new workspace active, which is why the check before settling still
        // expects second.id and not playground.
        const BL_Workspace second = fixture.importWorkspace(QStringLiteral("second"));
        MainWindowState &state = window.state();
        // Choosing a page, then a workspace, in one turn: nothing happens yet.
        state.setSidebarSelection(SidebarSelection::page(Kind::health));
        // Two selections are made in the same turn. After settling, only the last one, the
        // playground project, has any effect, and the health page leaves no trace.
        state.setSidebarSelection(SidebarSelection::project(playground));
        // Right after the setters the active workspace is unchanged, so setSidebarSelection itself
        // applies none of the reaction.
        QCOMPARE(fixture.appState->activeProjectID(), std::optional<QUuid>(second.id));
        ShellFixture::settle();
        QCOMPARE(fixture.appState->activeProjectID(), std::optional<QUuid>(playground));
        QCOMPARE(state.lastViewedProjectID(), std::optional<QUuid>(playground));
        // The last viewed workspace is also written to the settings as upper-case UUID text, so
        // the comparison goes through UuidText::upper and not QUuid::toString.
        QCOMPARE(fixture.defaults.string(AppSettings::lastViewedProjectKey), UuidText::upper(playground));
        // A change of the active workspace moves a project selection along.
        fixture.appState->setActiveProjectID(second.id);
        ShellFixture::settle();
        QCOMPARE(state.sidebarSelection(), SidebarSelection::project(second.id));
        QCOMPARE(state.lastViewedProjectID(), std::optional<QUuid>(second.id));
    }

    void deletingWorkspacesThroughTheAlert()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        AppState &app = *fixture.appState;
        MainWindowState &state = window.state();
        const BL_Workspace playground = app.projects().first();
        const BL_Workspace second = fixture.importWorkspace(QStringLiteral("second"));
        // Terminal state, an idle watch, an ignore mark and a waiting text for the second workspace.
        WorkspaceTerminalState terminal = state.workspaceTerminalState();
        terminal.cliVisibilityByWorkspaceID.insert(second.id, true);
        terminal.createTab(second.id, QStringLiteral("t2"));
        // The playground gets terminal entries too, so the checks after deletion can tell that
        // only the deleted workspace's entries go.
        terminal.ensureWorkspace(playground.id);
        state.setWorkspaceTerminalState(terminal);
        // Idle watches are set for both workspaces. After deletion only the playground's default
        // tab watch is expected to remain.
        state.scheduleTerminalOutputIdleWatch(second.id, QStringLiteral("t2"), 1);
        state.scheduleTerminalOutputIdleWatch(playground.id, WorkspaceTerminalState::defaultTabID(playground.id), 1);
        state.markTerminalEventIgnoreAfterTabSwitch(second.id, QStringLiteral("t2"));
        // The entry is keyed by sessionKey(workspace, tab), so it belongs to the second
        // workspace's "t2" session and must be removed with that workspace.
        state.pendingGhosttyInjectedTextBySessionKey.insert(
            MainWindowState::sessionKey(second.id, QStringLiteral("t2")),
            GhosttyInjectedText {1, QStringLiteral("ls"), true});

        // Setting a pending delete only requests the alert. It appears after settling, and the
        // deletion happens only when Delete is clicked.
        state.setPendingDeleteProject(second);
        ShellFixture::settle();
        QWidget *alert = fixture.dialog(QStringLiteral("deleteWorkspaceAlert"));
        QVERIFY(alert);
        fixture.click(alert, QStringLiteral("alertDeleteButton"));
        // The pending delete is cleared by the click itself, before any further settling.
        QVERIFY(!state.pendingDeleteProject());
        QCOMPARE(app.projects().size(), 1);
        // Settled: the remaining workspace is selected, viewed and active.
        QCOMPARE(state.sidebarSelection(), SidebarSelection::project(playground.id));
        QCOMPARE(state.lastViewedProjectID(), std::optional<QUuid>(playground.id));
        QCOMPARE(app.activeProjectID(), std::optional<QUuid>(playground.id));
        QVERIFY(!state.workspaceTerminalState().tabIDsByWorkspaceID.contains(second.id));
        QVERIFY(state.workspaceTerminalState().tabIDsByWorkspaceID.contains(playground.id));
        // The second workspace's "t2" watch is gone, while the playground's default tab watch is
        // kept as the only key.
        QCOMPARE(state.terminalOutputIdleWatchKeys(),
            QStringList {
                MainWindowState::sessionKey(playground.id, WorkspaceTerminalState::defaultTabID(playground.id))});
        QVERIFY(state.terminalEventIgnoreUntilBySessionKey.isEmpty());
        QVERIFY(state.pendingGhosttyInjectedTextBySessionKey.isEmpty());

        // The last one: everything goes and the getting-started page shows.
        state.setPendingDeleteProject(playground);
        ShellFixture::settle();
        fixture.click(fixture.dialog(QStringLiteral("deleteWorkspaceAlert")), QStringLiteral("alertDeleteButton"));
        QVERIFY(app.projects().isEmpty());
        QCOMPARE(state.sidebarSelection(), SidebarSelection::page(Kind::gettingStarted));
        QCOMPARE(state.lastViewedProjectID(), std::nullopt);
        // The terminal state is compared with a default-constructed value, so every per-workspace
        // map must be empty.
        QCOMPARE(state.workspaceTerminalState(), WorkspaceTerminalState {});
        QVERIFY(state.terminalOutputIdleWatchKeys().isEmpty());
        QVERIFY(fixture.find(QStringLiteral("gettingStartedPage"))->isVisible());
    }

    void cancellingTheDeleteAlertKeepsTheWorkspace()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        const BL_Workspace playground = fixture.appState->projects().first();
        window.state().setPendingDeleteProject(playground);
        ShellFixture::settle();
        auto *alert = qobject_cast<AlertDialog *>(fixture.dialog(QStringLiteral("deleteWorkspaceAlert")));
        QVERIFY(alert);
        // The alert is window-modal, not application-modal.
        QCOMPARE(alert->windowModality(), Qt::WindowModal);
        QCOMPARE(alert->findChild<QLabel *>(QStringLiteral("alertTitle"))->text(), QStringLiteral("Delete Workspace?"));
        QCOMPARE(alert->message(), QStringLiteral("Remove playground from Tessaron and persistent imports?"));
        QStringList order;
        // The button texts are collected in findChildren order, and the test expects Delete before
        // Cancel.
        for (QPushButton *button : alert->findChildren<QPushButton *>())
            order << button->text();
        QCOMPARE(order, (QStringList {"Delete", "Cancel"}));
        QTest::keyClick(alert, Qt::Key_Escape); // the cancel role answers Escape
        ShellFixture::settle();
        // Cancelling clears the pending delete just as confirming does, but the workspace list
        // keeps its single entry.
        QVERIFY(!window.state().pendingDeleteProject());
        QCOMPARE(fixture.appState->projects().size(), 1);
    }

    void switchingTeams()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        AppState &app = *fixture.appState;
        MainWindowState &state = window.state();
        const BL_Workspace playground = app.projects().first();
        const BL_Workspace second = fixture.importWorkspace(QStringLiteral("second"));
        app.createTeam(QStringLiteral("Ops"));
        app.createTeam(QStringLiteral("Empty"));
        QUuid ops, empty;
        // The new teams' ids are looked up by name in app.teams(), because the createTeam calls
        // above keep no result.
        for (const BL_Team &team : app.teams()) {
            if (team.name == QStringLiteral("Ops"))
                ops = team.id;
            if (team.name == QStringLiteral("Empty"))
                empty = team.id;
        }
        QVERIFY(!ops.isNull() && !empty.isNull());
        // Only the playground is assigned to Ops, so Ops holds one workspace and the active
        // imported one lies outside it.
        app.teamStore().assign(playground.id, ops);

        // A team without the active workspace: its first one becomes active, remembered and selected.
        app.setSelectedTeamID(ops);
        ShellFixture::settle();
        QCOMPARE(app.activeProjectID(), std::optional<QUuid>(playground.id));
        QCOMPARE(fixture.defaults.string(AppSettings::lastViewedProjectKey), UuidText::upper(playground.id));
        QCOMPARE(state.sidebarSelection(), SidebarSelection::project(playground.id));
        QCOMPARE(state.lastViewedProjectID(), std::optional<QUuid>(playground.id));
        // The second workspace is imported only so that the active workspace starts outside Ops.
        // Q_UNUSED keeps the compiler quiet about it.
        Q_UNUSED(second);

        // A team without workspaces: no active workspace, and the page follows.
        app.setSelectedTeamID(empty);
        ShellFixture::settle();
        QCOMPARE(app.activeProjectID(), std::nullopt);
        QCOMPARE(state.sidebarSelection(), SidebarSelection::page(Kind::gettingStarted));
        // With no workspace to view, the last-viewed key is removed from the settings, not set to
        // an empty value.
        QVERIFY(!fixture.defaults.contains(AppSettings::lastViewedProjectKey));
    }

    void selectionRules()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        AppState &app = *fixture.appState;
        MainWindowState &state = window.state();
        const BL_Workspace playground = app.projects().first();
        const BL_Workspace second = fixture.importWorkspace(QStringLiteral("second"));
        state.setSidebarSelection(SidebarSelection::project(playground.id));
        ShellFixture::settle();

        // Clearing the selection brings back the last viewed workspace.
        state.setSidebarSelection(std::nullopt);
        // After settling, the empty selection is replaced by the project the window remembers as
        // last viewed.
        ShellFixture::settle();
        QCOMPARE(state.sidebarSelection(), SidebarSelection::project(playground.id));

        // The getting-started page keeps the active workspace and shows its terminal panel.
        state.setSidebarSelection(SidebarSelection::page(Kind::gettingStarted));
        ShellFixture::settle();
        QCOMPARE(app.activeProjectID(), std::optional<QUuid>(playground.id));
        // Choosing the getting-started page also makes the active workspace's terminal panel
        // visible.
        QVERIFY(state.workspaceTerminalState().isCLIVisible(playground.id));
        QCOMPARE(state.lastViewedProjectID(), std::optional<QUuid>(playground.id));

        // Any other page changes nothing.
        state.setSidebarSelection(SidebarSelection::page(Kind::models));
        ShellFixture::settle();
        QCOMPARE(state.sidebarSelection(), SidebarSelection::page(Kind::models));
        // The models page is kept as chosen and its widget is shown.
        QCOMPARE(fixture.find(QStringLiteral("modelsPage"))->isVisible(), true);
        Q_UNUSED(second);
    }

    void clientNodesGetTheHealthPage_data()
    {
        // The Kind values pass through int columns and are cast back with Kind(chosen) and
        // Kind(shown) in the test slot.
        QTest::addColumn<int>("chosen");
        QTest::addColumn<int>("shown");
        // Models, analytics, agent configuration and agents are redirected to health on a client
        // node, while settings and health are shown as chosen.
        QTest::newRow("models") << int(Kind::models) << int(Kind::health);
        QTest::newRow("analytics") << int(Kind::analytics) << int(Kind::health);
        QTest::newRow("agent configuration") << int(Kind::brimlockConfig) << int(Kind::health);
        QTest::newRow("agents") << int(Kind::agents) << int(Kind::health);
        QTest::newRow("settings stay") << int(Kind::settings) << int(Kind::settings);
        QTest::newRow("health stays") << int(Kind::health) << int(Kind::health);
    }

    void clientNodesGetTheHealthPage()
    {
        QFETCH(int, chosen);
        QFETCH(int, shown);
        ShellFixture fixture;
        // The node type setting is written before open(), so the window is created with it already
        // in place.
        fixture.defaults.setValue(QStringLiteral("tessaron.nodeType.v1"), QStringLiteral("clientNode"));
        MainWindow &window = fixture.open();
        window.state().setSidebarSelection(SidebarSelection::page(Kind(chosen)));
        ShellFixture::settle();
        QCOMPARE(window.state().sidebarSelection(), SidebarSelection::page(Kind(shown)));
    }

    void selectTerminalTabNotification_data()
    {
        // The notification's object comes as a QVariant. Only an int is read as a tab index, so
        // the string "2" is rejected like a missing or negative value.
        QTest::addColumn<QVariant>("object");
        QTest::addColumn<bool>("selectsThird");
        QTest::newRow("index 2") << QVariant(2) << true;
        QTest::newRow("no object") << QVariant() << false;
        QTest::newRow("not a number") << QVariant(QStringLiteral("2")) << false;
        QTest::newRow("negative") << QVariant(-1) << false;
    }

    void selectTerminalTabNotification()
    {
        QFETCH(QVariant, object);
        QFETCH(bool, selectsThird);
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        const QUuid id = fixture.appState->projects().first().id;
        // The fresh state holds the default tab plus "b" and "c", so index 2 is "c". The tab order
        // is default, b, c, at indexes 0 to 2.
        WorkspaceTerminalState terminal;
        terminal.createTab(id, QStringLiteral("b"));
        terminal.createTab(id, QStringLiteral("c"));
        // The default tab is selected first, so a switch to "c" shows up as a change.
        terminal.selectTab(id, WorkspaceTerminalState::defaultTabID(id));
        window.state().setWorkspaceTerminalState(terminal);
        // No settle follows, so the test expects the notification to be handled inside post().
        ShortcutNotifications::shared().post(ShortcutNotifications::selectTerminalTabShortcut, object);
        const WorkspaceTerminalState after = window.state().workspaceTerminalState();
        QCOMPARE(after.activeTabIDByWorkspaceID.value(id) == QStringLiteral("c"), selectsThird);
        // The terminal panel is shown only in the case where a tab was actually selected.
        QCOMPARE(after.isCLIVisible(id), selectsThird);
    }

    void idleWatchSettlesAfterTheDelayUnlessTheTokenMoved()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        MainWindowState &state = window.state();
        const QUuid id = fixture.appState->projects().first().id;
        // The settle delay is cut to 50 ms, so the idle watches fire long before the 10 s waits
        // run out.
        state.terminalOutputSettleDelayMs = 50;
        WorkspaceTerminalState terminal;
        terminal.createTab(id, QStringLiteral("b"));
        const QString tab = WorkspaceTerminalState::defaultTabID(id);
        // markCommandSubmitted returns an optional token, which is dereferenced because this
        // submit is expected to produce one.
        const quint64 token = *terminal.markCommandSubmitted(id, QStringLiteral("b"));
        state.setWorkspaceTerminalState(terminal);
        // The watch is given the token that is current for "b", so when it fires it is allowed to
        // end the streaming state.
        state.scheduleTerminalOutputIdleWatch(id, QStringLiteral("b"), token);
        // A watch removes its key when it fires, so an empty key list means every watch has run.
        QVERIFY(TestSupport::waitUntil([&] { return state.terminalOutputIdleWatchKeys().isEmpty(); }, 10000));
        // "b" is the active tab, so settling ends the streaming without attention.
        QVERIFY(
            !state.workspaceTerminalState().terminalCommandStateByWorkspaceID.value(id).value("b").isOutputStreaming);

        terminal = state.workspaceTerminalState();
        terminal.markCommandSubmitted(id, tab);
        // The token read here goes stale on the next line, because markOutputActivity moves the
        // tab's current token.
        const quint64 stale = *terminal.currentCommandActivityToken(id, tab);
        terminal.markOutputActivity(id, tab);
        state.setWorkspaceTerminalState(terminal);
        // The watch carries the stale token, so when it fires it must leave isOutputStreaming set.
        // The check below expects that.
        state.scheduleTerminalOutputIdleWatch(id, tab, stale);
        QVERIFY(TestSupport::waitUntil([&] { return state.terminalOutputIdleWatchKeys().isEmpty(); }, 10000));
        QVERIFY(
            state.workspaceTerminalState().terminalCommandStateByWorkspaceID.value(id).value(tab).isOutputStreaming);
    }
};

// QTEST_MAIN provides main(), which creates the application object and runs each private slot. The
// .moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(WindowReactionsTest)
#include "tst_windowreactions.moc"
