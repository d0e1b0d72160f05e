// The embedded terminal panel in the real main window, over our terminal
// library and a real shell; the tab actions and drops as tables.
#include "../shell/ShellFixture.h"

#include "core/common/UuidText.h"
#include "core/terminal/EmbeddedTerminalBackendResolver.h"
#include "gui/shell/CommandLinePanel.h"
#include "gui/terminal/EmbeddedTerminalPanel.h"
#include "gui/terminal/GhosttyEmbeddedTerminalView.h"
#include "gui/terminal/TerminalTabActions.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>

using TestSupport::waitUntil;

namespace {

// Collects the texts of the tab chips' title buttons in findChildren order. A button is skipped
// when its parent has no tabID property or is flagged deleted, so chips being removed are not
// counted.
QStringList chipTitles(QWidget *panel)
{
    QStringList titles;
    for (auto *button : panel->findChildren<QToolButton *>(QStringLiteral("terminalTabTitle")))
        if (!button->parent()->property("tabID").isNull() && !button->parent()->property("deleted").toBool())
            titles.append(button->text());
    return titles;
}

// Marks the workspace's terminal visible and makes sure the workspace has its tab entries. It then
// writes the copy back and lets the window process the change before returning.
void showTerminal(MainWindowState &state, const QUuid &id)
{
    WorkspaceTerminalState terminal = state.workspaceTerminalState();
    terminal.cliVisibilityByWorkspaceID.insert(id, true);
    terminal.ensureWorkspace(id);
    state.setWorkspaceTerminalState(terminal);
    ShellFixture::settle();
}

// Opens the real window over our terminal library with a new workspace whose
// terminal is shown; the panel, or nothing when it did not appear.
EmbeddedTerminalPanel *openTerminalPanel(ShellFixture &fixture, const QString &workspaceName, BL_Workspace &workspace)
{
    // The override comes before fixture.open(), so the window is built over the embedded library.
    EmbeddedTerminalBackendResolver::shared().overrideForTesting(
        EmbeddedTerminalBackendResolver::Backend::embeddedLibrary);
    MainWindow &window = fixture.open();
    // Room for the board and the terminal's default height.
    window.resize(1400, 1300);
    workspace = fixture.importWorkspace(workspaceName);
    showTerminal(window.state(), workspace.id);
    // The lookup is by object name; callers check the result with QVERIFY before use.
    return fixture.find<EmbeddedTerminalPanel>(QStringLiteral("embeddedTerminalPanel"));
}

// The part of a widget its window shows: its rectangle cut by every parent's.
QRect shownPart(QWidget *widget)
{
    // Walks up the parents, adding each position to an offset that moves the parent's rectangle
    // into the widget's own coordinates, then intersects. For example, a 100x50 widget at (0,30)
    // in a 100x60 parent keeps (0,0,100,30).
    QRect shown = widget->rect();
    QPoint offset;
    // Stops at the window, so the window's own place on screen never cuts the result.
    for (QWidget *w = widget; !w->isWindow() && w->parentWidget(); w = w->parentWidget()) {
        offset += w->pos();
        shown &= w->parentWidget()->rect().translated(-offset);
    }
    return shown;
}

// The cell of our terminal library: JetBrains Mono at 12 points.
QSizeF terminalCell()
{
    // The cell width is the advance of M, and the height is the line height rounded up, each at
    // least 1. The grid checks divide the view's size by these.
    QFont font(QStringLiteral("JetBrains Mono"));
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    font.setPointSizeF(12);
    const QFontMetricsF metrics(font);
    return {std::max(1.0, metrics.horizontalAdvance(QLatin1Char('M'))), std::max(1.0, std::ceil(metrics.height()))};
}

// The rows and columns the shell in the terminal reports for itself.
QSize shellGrid(GhosttyEmbeddedTerminalView *view)
{
    // A counter shared by all calls gives each query a fresh marker, so output from an earlier
    // query still on screen cannot match.
    static int round = 0;
    const QString marker = QStringLiteral("grid%1").arg(++round);
    // stty size prints rows, then columns. clear first keeps the marker line on a short screen.
    QTest::keyClicks(view, QStringLiteral("clear; echo %1 $(stty size)").arg(marker));
    QTest::keyClick(view, Qt::Key_Return);
    const QRegularExpression size(marker + QStringLiteral(" (\\d+) (\\d+)\n"));
    QRegularExpressionMatch match;
    waitUntil([&] { return (match = size.match(view->visibleText())).hasMatch(); }, 10000);
    // The captures are swapped into QSize(columns, rows). On timeout an invalid size comes back,
    // and the caller's QCOMPARE fails on it.
    return match.hasMatch() ? QSize(match.captured(2).toInt(), match.captured(1).toInt()) : QSize();
}

// The view's size in the pixels the session is given.
QSize pixels(const QWidget *view)
{
    // Logical size times the device pixel ratio, floored and kept at least 1. For example, 801
    // wide at ratio 1.25 gives floor(1001.25) = 1001.
    const qreal ratio = view->devicePixelRatioF();
    return {std::max(1, int(std::floor(view->width() * ratio))), std::max(1, int(std::floor(view->height() * ratio)))};
}

// The session has been given the size the view shows now.
bool sizeSettled(const GhosttyEmbeddedTerminalView *view)
{
    // True only when the view is visible and the last size sent to its session equals the pixels
    // it covers now.
    return view->isVisible() && view->sentSurfaceSize() == pixels(view);
}

// Types a command and waits for its output in the terminal.
bool runsInTerminal(GhosttyEmbeddedTerminalView *view, const QString &command, const QString &output)
{
    // The keys go straight to the view. The output is awaited up to 10 seconds, and the result
    // says whether it appeared.
    QTest::keyClicks(view, command);
    QTest::keyClick(view, Qt::Key_Return);
    return waitUntil([&] { return view->visibleText().contains(output); }, 10000);
}

} // namespace

class EmbeddedTerminalPanelTest : public QObject
{
    Q_OBJECT

private slots:
    // Set before each test: the terminal tests type zsh syntax (print, read -d, $'...').
    void init() { qputenv("SHELL", "/bin/zsh"); }

    // Each row gives handleDrop a list of drop items. The columns say whether a drop was taken,
    // which of W's tabs end up snapped, and which tab is active afterwards; b is active when
    // nothing is taken.
    void dropsTakeOnlyThisWorkspacesTabs_data()
    {
        QTest::addColumn<QStringList>("items"); // {W} and {O} stand for the two workspace ids
        QTest::addColumn<bool>("taken");
        QTest::addColumn<QStringList>("snapped");
        QTest::addColumn<QString>("active");

        // Everything after the workspace ID is the tab ID, colons included, so a:b is found,
        // snapped and made active.
        QTest::newRow("tab with a colon")
            << QStringList {"tessaron-terminal-tab:{W}:a:b"} << true << QStringList {"a:b"} << "a:b";
        QTest::newRow("empty tab id") << QStringList {"tessaron-terminal-tab:{W}:"} << false << QStringList {} << "b";
        QTest::newRow("not a uuid") << QStringList {"tessaron-terminal-tab:nope:a:b"} << false << QStringList {} << "b";
        QTest::newRow("other workspace") << QStringList {"tessaron-terminal-tab:{O}:a:b"} << false << QStringList {}
                                         << "b";
        QTest::newRow("unknown tab") << QStringList {"tessaron-terminal-tab:{W}:zzz"} << false << QStringList {} << "b";
        QTest::newRow("plain text") << QStringList {"hello"} << false << QStringList {} << "b";
        // Items are tried in order. The junk item is passed over, the first valid one snaps b, and
        // the later a:b item is not used.
        QTest::newRow("first usable wins")
            << QStringList {"junk", "tessaron-terminal-tab:{W}:b", "tessaron-terminal-tab:{W}:a:b"} << true
            << QStringList {"b"} << "b";
    }
    void dropsTakeOnlyThisWorkspacesTabs()
    {
        QFETCH(QStringList, items);
        QFETCH(bool, taken);
        QFETCH(QStringList, snapped);
        QFETCH(QString, active);

        // A bare state with no window: handleDrop and the terminal state work on MainWindowState
        // alone.
        MemorySettingsStore settings;
        MainWindowState state(settings);
        const QUuid w = QUuid::createUuid();
        const QUuid o = QUuid::createUuid();
        WorkspaceTerminalState terminal;
        // Both workspaces get tabs with the same IDs, so only the workspace part of an item can
        // tell them apart.
        for (const QUuid &id : {w, o}) {
            terminal.ensureWorkspace(id);
            terminal.createTab(id, QStringLiteral("a:b"));
            terminal.createTab(id, QStringLiteral("b"));
        }
        state.setWorkspaceTerminalState(terminal);
        // The placeholders become lower-case UUID text, the form the drop items carry.
        for (QString &item : items)
            item.replace("{W}", UuidText::lower(w)).replace("{O}", UuidText::lower(o));

        QCOMPARE(TerminalTabActions::handleDrop(state, items, w), taken);
        QCOMPARE(state.workspaceTerminalState().snappedTabIDs(w), snapped);
        QCOMPARE(state.workspaceTerminalState().activeTabIDByWorkspaceID.value(w), active);
        QVERIFY(state.workspaceTerminalState().snappedTabIDs(o).isEmpty());
        // A taken drop also opens an ignore window for the active tab's session; a refused one
        // leaves no entry.
        QCOMPARE(state.terminalEventIgnoreUntilBySessionKey.contains(MainWindowState::sessionKey(w, active)), taken);
    }

    void eventRulesFollowTheIgnoreWindow()
    {
        MemorySettingsStore settings;
        MainWindowState state(settings);
        // A minute-long settle delay keeps the idle watch from ending on its own while the test
        // runs.
        state.terminalOutputSettleDelayMs = 60'000;
        const QUuid w = QUuid::createUuid();
        WorkspaceTerminalState terminal;
        terminal.ensureWorkspace(w);
        terminal.createTab(w, QStringLiteral("two"));
        state.setWorkspaceTerminalState(terminal);
        const QString first = WorkspaceTerminalState::defaultTabID(w);

        // Output without a submitted command starts no watch.
        TerminalTabActions::handleOutputActivity(state, w, first);
        QVERIFY(state.terminalOutputIdleWatchKeys().isEmpty());

        TerminalTabActions::handleCommandSubmitted(state, w, first);
        QCOMPARE(state.terminalOutputIdleWatchKeys(), QStringList {MainWindowState::sessionKey(w, first)});

        // A chip click opens the ignore window even for the selected tab.
        TerminalTabActions::selectTab(state, w, QStringLiteral("two"), false);
        TerminalTabActions::handleCommandSubmitted(state, w, QStringLiteral("two"));
        TerminalTabActions::selectTab(state, w, QStringLiteral("two"), false);
        // The token after the second selection is the baseline: output that arrives inside the
        // ignore window must leave it unchanged.
        const auto token = state.workspaceTerminalState().currentCommandActivityToken(w, QStringLiteral("two"));
        TerminalTabActions::handleOutputActivity(state, w, QStringLiteral("two"));
        QCOMPARE(state.workspaceTerminalState().currentCommandActivityToken(w, QStringLiteral("two")), token);

        // Typing in a tab ends its window and makes it the active tab.
        TerminalTabActions::handleUserInputActivity(state, w, first);
        QCOMPARE(state.workspaceTerminalState().activeTabIDByWorkspaceID.value(w), first);
        TerminalTabActions::handleUserInputActivity(state, w, QStringLiteral("two"));
        TerminalTabActions::handleOutputActivity(state, w, QStringLiteral("two"));
        // After typing in two has ended its ignore window, output does change the token.
        QVERIFY(state.workspaceTerminalState().currentCommandActivityToken(w, QStringLiteral("two")) != token);

        // Closing a tab ends its watch and drops its pending text.
        state.pendingGhosttyInjectedTextBySessionKey.insert(
            MainWindowState::sessionKey(w, QStringLiteral("two")), GhosttyInjectedText {7, "ls", false});
        TerminalTabActions::closeTab(state, w, QStringLiteral("two"));
        QVERIFY(state.pendingGhosttyInjectedTextBySessionKey.isEmpty());
        QCOMPARE(state.terminalOutputIdleWatchKeys(), QStringList {MainWindowState::sessionKey(w, first)});
        // The last tab stays.
        TerminalTabActions::closeTab(state, w, first);
        QCOMPARE(state.workspaceTerminalState().tabIDsByWorkspaceID.value(w), QStringList {first});
    }

    void heightsClampIntoTheirPanelsRange()
    {
        MemorySettingsStore settings;
        MainWindowState state(settings);
        const QUuid w = QUuid::createUuid();
        // The default is 540, and stores are clamped to 240..1200, so 5000 reads back as 1200 and
        // 10 as 240.
        QCOMPARE(TerminalTabActions::terminalHeight(state, w), 540.0);
        TerminalTabActions::setTerminalHeight(state, w, 5000);
        QCOMPARE(TerminalTabActions::terminalHeight(state, w), 1200.0);
        TerminalTabActions::setTerminalHeight(state, w, 10);
        QCOMPARE(TerminalTabActions::terminalHeight(state, w), 240.0);
        // A height stored by the other panel is read into this one's range.
        state.commandLineHeightByProjectID.insert(w, 120);
        QCOMPARE(TerminalTabActions::terminalHeight(state, w), 240.0);
        // For a 200-point area the expanded height is 360, more than the area itself; for 1000 it
        // is about 1086.8.
        QCOMPARE(EmbeddedTerminalPanel::expandedContainerHeight(200), 360.0);
        QVERIFY(qAbs(EmbeddedTerminalPanel::expandedContainerHeight(1000) - 1086.8) < 0.001);
    }

    void normalisation_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");
        // Surrounding spaces and trailing slashes are removed, a path of only slashes becomes one
        // slash, and dot segments are resolved. Text with a scheme is only trimmed, and a blank
        // string comes back unchanged, spaces included.
        QTest::newRow("trailing slashes") << " /work/project// "
                                          << "/work/project";
        QTest::newRow("lone slash") << "/"
                                    << "/";
        QTest::newRow("three slashes") << "///"
                                       << "/";
        QTest::newRow("scheme") << " file:///tmp/x "
                                << "file:///tmp/x";
        QTest::newRow("blank") << "   "
                               << "   ";
        QTest::newRow("dots") << "/a/b/../c/."
                              << "/a/c";
    }
    void normalisation()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(GhosttyEmbeddedTerminalView::normalizedWorkingDirectory(input), expected);
        // A command of only whitespace normalises to no command at all; this is checked once per
        // row.
        QCOMPARE(GhosttyEmbeddedTerminalView::normalizedCommand(QStringLiteral("  \n")), std::nullopt);
    }

    void keyTextAndShortcuts()
    {
        using V = GhosttyEmbeddedTerminalView;
        // With no key text, Ctrl+C still gives the 0x03 control character. When the event already
        // carries that text, the text is passed through.
        QCOMPARE(V::inputText(QString(), Qt::Key_C, Qt::ControlModifier), QString(QChar(0x03)));
        QCOMPARE(V::inputText(QStringLiteral("\x03"), Qt::Key_C, Qt::ControlModifier), QStringLiteral("\x03"));
        // Arrow keys give no text, including when the event carries a character of its own.
        QCOMPARE(V::inputText(QString(), Qt::Key_Left, Qt::NoModifier), std::nullopt);
        QCOMPARE(V::inputText(QString(QChar(0xF702)), Qt::Key_Left, Qt::NoModifier), std::nullopt);
        // Only Ctrl+Shift with C or V is a copy or paste shortcut. Plain Ctrl+C is left to the
        // shell, and adding Alt gives no shortcut.
        QCOMPARE(V::commandShortcut(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier), V::CommandShortcut::copy);
        QCOMPARE(V::commandShortcut(Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier), V::CommandShortcut::paste);
        QCOMPARE(V::commandShortcut(Qt::Key_C, Qt::ControlModifier), std::nullopt); // Ctrl+C is the shell's
        QCOMPARE(
            V::commandShortcut(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier), std::nullopt);
    }

    // First: the library stays loaded once a session opened it.
    void aFailingTerminalFallsBackWithItsReason()
    {
        // The third argument is a library path that does not exist, padded with blanks. The
        // recorded reason must still name the path.
        EmbeddedTerminalBackendResolver::shared().overrideForTesting(
            EmbeddedTerminalBackendResolver::Backend::embeddedLibrary, QString(), " /nonexistent/libghostty.so\n");
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        MainWindowState &state = window.state();
        const BL_Workspace workspace = fixture.importWorkspace(QStringLiteral("failing"));
        showTerminal(state, workspace.id);
        // The error is recorded per workspace once its session has failed to load the library.
        QVERIFY(waitUntil([&] { return state.ghosttyRuntimeErrorByProjectID().contains(workspace.id); }));
        ShellFixture::settle();
        const QString reason = state.ghosttyRuntimeErrorByProjectID().value(workspace.id);
        QVERIFY2(reason.contains(QStringLiteral("/nonexistent/libghostty.so")), qPrintable(reason));
        // The process fallback panel takes the terminal's place, and the embedded panel is hidden.
        auto *fallback = fixture.find<CommandLinePanel>(QStringLiteral("commandLinePanel"));
        QVERIFY(fallback && fallback->isVisible());
        QVERIFY(!fixture.find<EmbeddedTerminalPanel>(QStringLiteral("embeddedTerminalPanel"))->isVisible());
    }

    void panelRunsARealShellPerTab()
    {
        EmbeddedTerminalBackendResolver::shared().overrideForTesting(
            EmbeddedTerminalBackendResolver::Backend::embeddedLibrary);
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        window.resize(1400, 1300);
        MainWindowState &state = window.state();
        const BL_Workspace workspace = fixture.importWorkspace(QStringLiteral("it's a tab"));
        showTerminal(state, workspace.id);

        auto *panel = fixture.find<EmbeddedTerminalPanel>(QStringLiteral("embeddedTerminalPanel"));
        QVERIFY(panel);
        QVERIFY(panel->isVisible());
        QCOMPARE(chipTitles(panel), QStringList {"Tab 1"});
        QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("terminalTabCount"))->text(), QStringLiteral("1 tab"));
        // With a single tab the close button is disabled.
        QVERIFY(!panel->findChild<QToolButton *>(QStringLiteral("terminalTabClose"))->isEnabled());
        QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("terminalSnapHint"))->text(),
            QStringLiteral("Drag a tab chip into this area to split the terminal."));

        QCOMPARE(panel->terminalViews().size(), 1);
        GhosttyEmbeddedTerminalView *first = panel->terminalViews().first();
        QVERIFY(waitUntil([&] { return first->hasSession(); }));
        // The session starts in the workspace's root folder.
        QCOMPARE(first->workingDirectory(), workspace.rootPath);
        // Typed keys reach the shell, and Return counts as a submitted command.
        QVERIFY(waitUntil([&] { return first->hasFocus(); }));
        // Arithmetic keeps the expected text out of the echoed command line, so one42 appears only
        // once the shell has run it. The later commands use the same device.
        QTest::keyClicks(first, QStringLiteral("printf 'one%s\\n' $((40+2))"));
        QTest::keyClick(first, Qt::Key_Return);
        QVERIFY2(waitUntil([&] { return first->visibleText().contains(QStringLiteral("one42")); }),
            qPrintable(first->visibleText()));
        // Return counted as a submitted command, so the default tab now has an activity token.
        QVERIFY(state.workspaceTerminalState().currentCommandActivityToken(
            workspace.id, WorkspaceTerminalState::defaultTabID(workspace.id)));

        // Ctrl+C reaches the shell before any window shortcut; Ctrl+T stays
        // the window's (a new tab).
        // The key goes once the sleep runs: before, the shell would still be
        // reading its line.
        QTest::keyClicks(first, QStringLiteral("sleep 300"));
        QTest::keyClick(first, Qt::Key_Return);
        // The wait is for a sleep process below this one; at most a minute is allowed for it to
        // start and again for it to end.
        QVERIFY(waitUntil([] { return TestSupport::descendantRuns(QStringLiteral("sleep")); }, 60000));
        QTest::keyClick(first, Qt::Key_C, Qt::ControlModifier);
        QVERIFY(waitUntil([] { return !TestSupport::descendantRuns(QStringLiteral("sleep")); }, 60000));
        QTest::keyClicks(first, QStringLiteral("echo after$((5+5))"));
        QTest::keyClick(first, Qt::Key_Return);
        QVERIFY2(waitUntil([&] { return first->visibleText().contains(QStringLiteral("after10")); }, 60000),
            qPrintable(first->visibleText()));

        // A new tab gets its own shell; the first keeps running in the cache.
        QTest::mouseClick(panel->findChild<QPushButton *>(QStringLiteral("newTerminalTabButton")), Qt::LeftButton);
        ShellFixture::settle();
        QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("terminalTabCount"))->text(), QStringLiteral("2 tabs"));
        // Only the selected tab's view sits in the panel. The first view is hidden but keeps its
        // session.
        QCOMPARE(panel->terminalViews().size(), 1);
        GhosttyEmbeddedTerminalView *second = panel->terminalViews().first();
        QVERIFY(second != first);
        QVERIFY(!first->isVisible() && first->hasSession());

        // Snapping both shows them side by side with unsnap controls.
        const QStringList tabs = state.workspaceTerminalState().tabIDsByWorkspaceID.value(workspace.id);
        // Snapping in tab order lays the views out in the same order, first then second.
        TerminalTabActions::toggleSnap(state, workspace.id, tabs.at(0));
        TerminalTabActions::toggleSnap(state, workspace.id, tabs.at(1));
        ShellFixture::settle();
        QCOMPARE(panel->terminalViews(), (QList<GhosttyEmbeddedTerminalView *> {first, second}));
        QCOMPARE(
            panel->findChild<QLabel *>(QStringLiteral("terminalSnappedCount"))->text(), QStringLiteral("2 snapped"));
        QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("terminalSnapHint"))->text(),
            QStringLiteral("Snap area: 2 tabs split evenly"));
        QCOMPARE(panel->findChildren<QToolButton *>(QStringLiteral("unsnapPaneButton")).size(), 2);
        QVERIFY(first->isVisible() && second->isVisible());
        // Output from before the new tab is still shown, so the first session kept running.
        QVERIFY(first->visibleText().contains(QStringLiteral("one42")));

        // Dictated text goes to the selected tab, once.
        window.routeVoiceTextToTerminal(QStringLiteral("  echo said$((3*3))  "), workspace.id, true);
        QVERIFY2(waitUntil([&] { return second->visibleText().contains(QStringLiteral("said9")); }),
            qPrintable(second->visibleText()));
        ShellFixture::settle();
        QCOMPARE(second->visibleText().count(QStringLiteral("said9")), 1);

        // Injected text is typed once per token, then submitted.
        state.pendingGhosttyInjectedTextBySessionKey.insert(
            MainWindowState::sessionKey(workspace.id, tabs.at(1)), GhosttyInjectedText {41, "echo in$((1+1))", true});
        // Inserting into the map does not notify anything. The unsnap changes the state, the panes
        // update, and the second tab's session types the queued text.
        TerminalTabActions::unsnapTab(state, workspace.id, tabs.at(0));
        ShellFixture::settle();
        QVERIFY2(waitUntil([&] { return second->visibleText().contains(QStringLiteral("in2")); }),
            qPrintable(second->visibleText()));
    }

    // Dragging the handle resizes from where the drag began, within the
    // panel's range; a new drag starts from the height the last one left.
    void resizeDragsKeepTheHeightInRange()
    {
        ShellFixture fixture;
        BL_Workspace workspace;
        auto *panel = openTerminalPanel(fixture, QStringLiteral("resize"), workspace);
        QVERIFY(panel);
        MainWindowState &state = fixture.window->state();
        auto *handle = panel->findChild<QWidget *>(QStringLiteral("terminalResizeHandle"));
        QVERIFY(handle && handle->isVisible());
        // Each drag presses at the handle's centre, moves by the listed offsets and releases at
        // the last one. Only the last offset from the press point decides the height.
        auto drag = [&](const QList<int> &steps) {
            const QPoint start = handle->rect().center();
            QTest::mousePress(handle, Qt::LeftButton, {}, start);
            for (int step : steps)
                QTest::mouseMove(handle, start + QPoint(0, step));
            QTest::mouseRelease(handle, Qt::LeftButton, {}, start + QPoint(0, steps.last()));
            ShellFixture::settle();
        };

        // From the default 540, moving down 100 gives 440, so the height grows as the handle moves
        // up. The next drag starts from 440: up 2000 gives 2440, clamped to 1200. Down 5000 from
        // 1200 is clamped to 240.
        drag({30, 60, 100});
        QCOMPARE(TerminalTabActions::terminalHeight(state, workspace.id), 440.0);
        // The start height kept during a drag is removed on release, so a new drag begins from the
        // stored height.
        QVERIFY(!state.commandLineResizeStartHeightByProjectID.contains(workspace.id));
        drag({-400, -2000});
        QCOMPARE(TerminalTabActions::terminalHeight(state, workspace.id), 1200.0);
        drag({5000});
        QCOMPARE(TerminalTabActions::terminalHeight(state, workspace.id), 240.0);
    }

    // The grid the shell sees is what the pane shows, whole, after every
    // change of its place: a drag of the handle, a shorter window, the
    // expanded panel.
    void theGridIsWhatThePaneShows()
    {
        ShellFixture fixture;
        BL_Workspace workspace;
        auto *panel = openTerminalPanel(fixture, QStringLiteral("grid"), workspace);
        QVERIFY(panel);
        MainWindow &window = *fixture.window;
        MainWindowState &state = window.state();
        // Room for a terminal taller than the default.
        window.resize(1400, 1500);
        ShellFixture::settle();
        GhosttyEmbeddedTerminalView *view = panel->terminalViews().first();
        QVERIFY(waitUntil([&] { return view->hasSession() && view->hasFocus(); }));
        const QSizeF cell = terminalCell();
        // After each change, waits until the session has the view's size and requires the whole
        // view to be shown by its ancestors. The shell's grid must be the view's size divided by
        // the cell, rounded down. For example, 1000x600 with a 10x20 cell gives 100 columns and 30
        // rows.
        auto check = [&](const char *step) {
            ShellFixture::settle();
            QVERIFY(waitUntil([&] { return sizeSettled(view); }));
            const QRect shown = shownPart(view);
            QVERIFY2(view->isVisible() && shown == view->rect(),
                qPrintable(QStringLiteral("%1: %2x%3 of the terminal's %4x%5 shown")
                               .arg(QLatin1String(step))
                               .arg(shown.width())
                               .arg(shown.height())
                               .arg(view->width())
                               .arg(view->height())));
            const QSize grid = shellGrid(view);
            QCOMPARE(grid, QSize(int(view->width() / cell.width()), int(view->height() / cell.height())));
        };

        check("inline");
        // The row count before the drag: moving the handle up 160 must add rows.
        const int rowsBefore = shellGrid(view).height();
        auto *handle = panel->findChild<QWidget *>(QStringLiteral("terminalResizeHandle"));
        const QPoint start = handle->rect().center();
        QTest::mousePress(handle, Qt::LeftButton, {}, start);
        QTest::mouseMove(handle, start + QPoint(0, -80));
        QTest::mouseMove(handle, start + QPoint(0, -160));
        QTest::mouseRelease(handle, Qt::LeftButton, {}, start + QPoint(0, -160));
        check("dragged up");
        QVERIFY2(shellGrid(view).height() > rowsBefore, "a taller terminal shows more rows");

        window.resize(1440, 900); // the program's first size on a 1600 x 1000 screen
        check("shorter window");

        WorkspaceTerminalState expanded = state.workspaceTerminalState();
        expanded.setCLIExpanded(true, workspace.id);
        state.setWorkspaceTerminalState(expanded);
        ShellFixture::settle();
        // Expanding moves this same view into the overlay panel, which must be visible before the
        // last check.
        QVERIFY(fixture.find<EmbeddedTerminalPanel>(QStringLiteral("expandedTerminalOverlay"))->isVisible());
        check("expanded");
    }

    // The sizes the shell is given while its pane moves over the board and
    // back and while the window changes: never smaller than where the pane
    // settles before or after the move, as a layout passes through sizes it
    // never shows (the lines on screen would be cut to them).
    void sizesSentFollowTheSettledPane_data()
    {
        // A window step resizes the main window to W by H. Expand clicks the inline panel's expand
        // button and collapse the overlay's.
        QTest::addColumn<QStringList>("steps"); // "expand", "collapse" or "window W H"
        QTest::newRow("expand, collapse") << QStringList {"expand", "collapse"};
        QTest::newRow("window narrower and back") << QStringList {"window 1100 1300", "window 1400 1300"};
        QTest::newRow("window small and back") << QStringList {"window 900 700", "window 1400 1300"};
        QTest::newRow("expanded, window small and back")
            << QStringList {"expand", "window 900 700", "window 1400 1300", "collapse"};
    }
    void sizesSentFollowTheSettledPane()
    {
        QFETCH(QStringList, steps);
        ShellFixture fixture;
        BL_Workspace workspace;
        auto *panel = openTerminalPanel(fixture, QStringLiteral("sizes"), workspace);
        QVERIFY(panel);
        GhosttyEmbeddedTerminalView *view = panel->terminalViews().first();
        // Recording starts only after the first size has been sent, so start-up sizing is not
        // judged.
        QVERIFY(waitUntil([&] { return view->hasSession() && sizeSettled(view); }));
        QList<QSize> sent;
        // Every size sent to the session during a step is collected, and the list is cleared at
        // the start of each step.
        connect(view, &GhosttyEmbeddedTerminalView::surfaceSized, this, [&](QSize size) { sent.append(size); });
        for (const QString &step : std::as_const(steps)) {
            const QSize before = pixels(view);
            sent.clear();
            if (step.startsWith(QStringLiteral("window"))) {
                const QStringList size = step.split(u' ');
                fixture.window->resize(size.at(1).toInt(), size.at(2).toInt());
            } else {
                auto *place = fixture.find<EmbeddedTerminalPanel>(step == QStringLiteral("expand")
                        ? QStringLiteral("embeddedTerminalPanel")
                        : QStringLiteral("expandedTerminalOverlay"));
                QTest::mouseClick(
                    place->findChild<QToolButton *>(QStringLiteral("terminalExpandButton")), Qt::LeftButton);
            }
            ShellFixture::settle();
            QVERIFY2(waitUntil([&] { return sizeSettled(view); }), qPrintable(step));
            const QSize after = pixels(view);
            // The component-wise minimum of the settled sizes before and after. For example,
            // 1000x500 before and 800x600 after allow nothing below 800x500 in any size sent in
            // between.
            const QSize least = before.boundedTo(after);
            for (const QSize &size : std::as_const(sent))
                QVERIFY2(size.width() >= least.width() && size.height() >= least.height(),
                    qPrintable(QStringLiteral("%1: %2x%3 sent, the pane settled at %4x%5 and %6x%7")
                                   .arg(step)
                                   .arg(size.width())
                                   .arg(size.height())
                                   .arg(before.width())
                                   .arg(before.height())
                                   .arg(after.width())
                                   .arg(after.height())));
        }
    }

    // However the user moves between the places that show a workspace's
    // terminal, its panel shows the same running shell with the keyboard
    // focus, and typed commands reach it.
    void theTerminalFollowsTheUserAround_data()
    {
        QTest::addColumn<QStringList>("moves");
        QTest::newRow("expand and collapse, twice") << QStringList {"expand", "collapse", "expand", "collapse"};
        QTest::newRow("getting started and back") << QStringList {"getting started", "workspace"};
        QTest::newRow("hidden, getting started and back, twice")
            << QStringList {"hide", "getting started", "workspace", "hide", "getting started", "workspace"};
    }
    void theTerminalFollowsTheUserAround()
    {
        QFETCH(QStringList, moves);
        ShellFixture fixture;
        BL_Workspace workspace;
        auto *inlinePanel = openTerminalPanel(fixture, QStringLiteral("moves"), workspace);
        QVERIFY(inlinePanel);
        MainWindowState &state = fixture.window->state();
        GhosttyEmbeddedTerminalView *view = inlinePanel->terminalViews().first();
        QVERIFY(waitUntil([&] { return view->hasSession() && view->hasFocus(); }));
        QVERIFY2(runsInTerminal(view, QStringLiteral("echo first-$((1+1))"), QStringLiteral("first-2")),
            qPrintable(view->visibleText()));

        // The counter gives every checked move its own marker, so output from an earlier move
        // cannot satisfy the wait.
        int round = 0;
        for (const QString &move : std::as_const(moves)) {
            QString place = QStringLiteral("embeddedTerminalPanel");
            if (move == QStringLiteral("expand") || move == QStringLiteral("collapse")) {
                auto *shown = fixture.find<EmbeddedTerminalPanel>(
                    move == QStringLiteral("expand") ? place : QStringLiteral("expandedTerminalOverlay"));
                QTest::mouseClick(
                    shown->findChild<QToolButton *>(QStringLiteral("terminalExpandButton")), Qt::LeftButton);
                if (move == QStringLiteral("expand"))
                    place = QStringLiteral("expandedTerminalOverlay");
            } else if (move == QStringLiteral("hide")) {
                // The hide move only checks that the view has gone. The next move brings it back,
                // so nothing is typed here.
                QTest::mouseClick(fixture.find<QPushButton>(QStringLiteral("cliToggleButton")), Qt::LeftButton);
                ShellFixture::settle();
                QVERIFY(!view->isVisible());
                continue;
            } else if (move == QStringLiteral("getting started")) {
                state.setSidebarSelection(SidebarSelection::page(SidebarSelection::Kind::gettingStarted));
                place = QStringLiteral("gettingStartedPage");
            } else {
                state.setSidebarSelection(SidebarSelection::project(workspace.id));
            }
            ShellFixture::settle();
            // The window's focus widget: offscreen, the getting-started page's
            // web view may leave no window active when it goes.
            QWidget *panel = fixture.find(place);
            // The view must be inside the panel of the expected place, visible, and the window's
            // focus widget, so the typed keys below reach the shell.
            QVERIFY2(waitUntil([&] {
                return panel->isAncestorOf(view) && view->isVisible() && fixture.window->focusWidget() == view;
            }),
                qPrintable(move));
            const QString marker = QStringLiteral("moved-%1").arg(++round);
            QVERIFY2(runsInTerminal(view, QStringLiteral("echo moved-$((%1))").arg(round), marker),
                qPrintable(move + QStringLiteral(": ") + view->visibleText()));
            // Output from before all the moves is still on screen, so the same shell ran
            // throughout.
            QVERIFY(view->visibleText().contains(QStringLiteral("first-2")));
        }
    }

    // A flood of clipboard reads asks the user once: the reads that come
    // while the question is open are refused without a question of their own.
    void clipboardReadsAreAskedOneAtATime()
    {
        ShellFixture fixture;
        BL_Workspace workspace;
        auto *panel = openTerminalPanel(fixture, QStringLiteral("flood"), workspace);
        QVERIFY(panel);
        GhosttyEmbeddedTerminalView *view = panel->terminalViews().first();
        QVERIFY(waitUntil([&] { return view->hasSession() && view->hasFocus(); }));
        QGuiApplication::clipboard()->setText(QStringLiteral("clip-secret"));

        // Every question shown is counted and allowed after a while, so the
        // other reads arrive while it is open.
        int questions = 0;
        // The time each open box has been seen. A box not yet in the table is counted as a new
        // question.
        QHash<QMessageBox *, QElapsedTimer> shownSince;
        QTimer answerer;
        QObject::connect(&answerer, &QTimer::timeout, [&] {
            for (QWidget *top : QApplication::topLevelWidgets()) {
                auto *box = qobject_cast<QMessageBox *>(top);
                if (!box || !box->isVisible())
                    continue;
                if (!shownSince.contains(box)) {
                    ++questions;
                    shownSince[box].start();
                } else if (shownSince[box].elapsed() > 400) {
                    shownSince.remove(box);
                    for (QAbstractButton *button : box->buttons())
                        if (button->text() == QStringLiteral("Allow"))
                            button->click();
                }
            }
        });
        answerer.start(20);
        // One refused-read info message is declared as expected, so it is kept out of the test
        // output.
        QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("clipboard read refused: another read")));
        // The terminal's answers may come at any moment, also between two
        // reads: echo stays off from the questions to the last answer, or
        // an answer would be echoed amid the printed ones.
        QTest::keyClicks(view,
            QStringLiteral(
                "stty -echo; printf '\\e]52;c;?\\a%.0s' 1 2 3 4 5; for i in 1 2 3 4 5; do IFS= read -rs -t 30 "
                "-d $'\\a' r; print -rn -- \"[${r##*;}]\"; done; stty echo; print -- ':end'"));
        QTest::keyClick(view, Qt::Key_Return);
        // Five bracketed payloads followed by :end match only the script's output. The typed
        // command line has no run of five such groups.
        static const QRegularExpression printed(QStringLiteral("((?:\\[[A-Za-z0-9+/=]*\\]){5}):end\n"));
        QRegularExpressionMatch match;
        QVERIFY2(waitUntil([&] { return (match = printed.match(view->visibleText())).hasMatch(); }, 40000),
            qPrintable(view->visibleText()));
        // There is one question for five reads, one bracket holds the clipboard's expected
        // payload, and the four refused reads give empty brackets.
        QCOMPARE(questions, 1);
        QCOMPARE(match.captured(1).count(QStringLiteral("[Y2xpcC1zZWNyZXQ=]")), 1);
        QCOMPARE(match.captured(1).count(QStringLiteral("[]")), 4);
    }

    // A program asking for the clipboard (OSC 52) gets it only after the
    // user allows it; Deny is the default answer of the question.
    void aProgramReadsTheClipboardOnlyWhenAllowed_data()
    {
        QTest::addColumn<QString>("answer"); // the button clicked, or "Return" for the default
        QTest::addColumn<QString>("expected");
        QTest::newRow("allowed") << "Allow"
                                 << "got:Y2xpcC1zZWNyZXQ=:end";
        QTest::newRow("denied") << "Deny"
                                << "got::end";
        QTest::newRow("default answer") << "Return"
                                        << "got::end";
    }
    void aProgramReadsTheClipboardOnlyWhenAllowed()
    {
        QFETCH(QString, answer);
        QFETCH(QString, expected);
        ShellFixture fixture;
        BL_Workspace workspace;
        auto *panel = openTerminalPanel(fixture, QStringLiteral("clipboard"), workspace);
        QVERIFY(panel);
        GhosttyEmbeddedTerminalView *view = panel->terminalViews().first();
        QVERIFY(waitUntil([&] { return view->hasSession() && view->hasFocus(); }));
        QGuiApplication::clipboard()->setText(QStringLiteral("clip-secret"));

        QString question;
        QTimer answerer;
        // Polls every 50 ms for the modal question, keeps its text, and stops after the first so
        // it answers only once.
        QObject::connect(&answerer, &QTimer::timeout, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            question = box->text();
            answerer.stop();
            if (answer == QStringLiteral("Return")) {
                // Return presses the box's default button; that row expects the same empty reply
                // as Deny.
                QTest::keyClick(box, Qt::Key_Return);
                return;
            }
            for (QAbstractButton *button : box->buttons())
                if (button->text() == answer)
                    button->click();
        });
        answerer.start(50);
        // Echo is off before the question goes out: an answer that comes
        // before the read has begun is not echoed ahead of the line.
        QTest::keyClicks(view,
            QStringLiteral("stty -echo; printf '\\e]52;c;?\\a'; IFS= read -rs -t 30 -d $'\\a' r; stty echo; "
                           "print -r -- \"got:${r##*;}:end\""));
        QTest::keyClick(view, Qt::Key_Return);
        // The program's line, not the echoed command (which may wrap anywhere).
        static const QRegularExpression printed(QStringLiteral("(^|\n)got:[A-Za-z0-9+/=]*:end\n"));
        QVERIFY2(
            waitUntil([&] { return view->visibleText().contains(printed); }, 40000), qPrintable(view->visibleText()));
        QCOMPARE(question, QStringLiteral("A program in the terminal wants to read the clipboard."));
        QVERIFY2(view->visibleText().contains(expected), qPrintable(view->visibleText()));
    }
};

// QtTest runs the private slots in declaration order, feeding each test the rows of its _data
// slot. The failing-library test relies on that order.
QTEST_MAIN(EmbeddedTerminalPanelTest)
#include "tst_embeddedterminalpanel.moc"
