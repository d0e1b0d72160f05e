/*
 * Tests WorkspaceTerminalState, a value type whose public maps hold each workspace's tab ids,
 * active tab, per-tab command state, snapped tabs and CLI panel flags. Its methods keep these maps
 * in step: ensureWorkspace fills in defaults, createTab, closeTab, selectTab and snapTab change
 * tabs, the mark methods advance a per-tab activity token, and prune drops workspaces. Most tests
 * fill a map directly, call one method and compare the maps, or the whole state through
 * operator==.
 */
#include "core/common/UuidText.h"
#include "core/terminal/WorkspaceTerminalState.h"

#include <QtTest>

using State = WorkspaceTerminalState;
using Command = WorkspaceTerminalState::TerminalCommandState;

class WorkspaceTerminalStateTest : public QObject
{
    Q_OBJECT

    const QUuid w = QUuid::createUuid();

private slots:
    void firstEnsureGivesOneDefaultTab()
    {
        State state;
        state.ensureWorkspace(w);
        // The default tab id is the lower-case UUID text followed by "-tab-1".
        const QString first = UuidText::lower(w) + QStringLiteral("-tab-1");
        QCOMPARE(state.tabIDsByWorkspaceID.value(w), QStringList {first});
        QCOMPARE(state.activeTabIDByWorkspaceID.value(w), first);
        // The default tab gets a default-constructed command state.
        QCOMPARE(state.terminalCommandStateByWorkspaceID.value(w).value(first), Command {});
        // ensureWorkspace creates no CLI flags and no snapped-tab entry.
        QVERIFY(state.cliVisibilityByWorkspaceID.isEmpty());
        QVERIFY(state.cliExpandedByWorkspaceID.isEmpty());
        QVERIFY(!state.snappedTabIDsByWorkspaceID.contains(w));
        // A second ensure changes nothing.
        const State before = state;
        state.ensureWorkspace(w);
        QCOMPARE(state, before);
    }

    void createTabOnUnseenWorkspaceAddsAfterTheDefault()
    {
        State state;
        // On a workspace never seen before, createTab first adds the default tab, then appends the
        // given id, makes it active and returns it.
        QCOMPARE(state.createTab(w, QStringLiteral("x")), QStringLiteral("x"));
        QCOMPARE(state.tabIDsByWorkspaceID.value(w), (QStringList {State::defaultTabID(w), QStringLiteral("x")}));
        QCOMPARE(state.activeTabIDByWorkspaceID.value(w), QStringLiteral("x"));
    }

    void closeTab_data()
    {
        QTest::addColumn<QString>("active");
        QTest::addColumn<QString>("closed");
        QTest::addColumn<QStringList>("tabsAfter");
        QTest::addColumn<QString>("activeAfter");
        // The closing rule: if the active tab is last, the one before it becomes active; otherwise
        // the one after it does. Closing any other tab leaves the active tab alone, and an unknown
        // id changes nothing.
        QTest::newRow("last active: the one before") << "c"
                                                     << "c" << QStringList {"a", "b"} << "b";
        QTest::newRow("middle active: the one after") << "b"
                                                      << "b" << QStringList {"a", "c"} << "c";
        QTest::newRow("other tab: active stays") << "b"
                                                 << "a" << QStringList {"b", "c"} << "b";
        QTest::newRow("unknown id: nothing") << "b"
                                             << "zz" << QStringList {"a", "b", "c"} << "b";
    }

    void closeTab()
    {
        QFETCH(QString, active);
        QFETCH(QString, closed);
        QFETCH(QStringList, tabsAfter);
        QFETCH(QString, activeAfter);
        State state;
        // The tab list is inserted before ensureWorkspace, which keeps it and only adds the active
        // tab and one command state per tab.
        state.tabIDsByWorkspaceID.insert(w, {"a", "b", "c"});
        state.ensureWorkspace(w);
        QVERIFY(state.selectTab(w, active));
        state.closeTab(w, closed);
        QCOMPARE(state.tabIDsByWorkspaceID.value(w), tabsAfter);
        QCOMPARE(state.activeTabIDByWorkspaceID.value(w), activeAfter);
        // Closing also removes the closed tab's command state, so the count of states follows the
        // count of tabs.
        QCOMPARE(state.terminalCommandStateByWorkspaceID.value(w).size(), tabsAfter.size());
    }

    void theLastTabIsNeverClosed()
    {
        State state;
        state.ensureWorkspace(w);
        const State before = state;
        // The default tab is the only tab, so closing it is refused and the state stays equal to
        // before.
        state.closeTab(w, State::defaultTabID(w));
        QCOMPARE(state, before);
    }

    void snapping()
    {
        State state;
        state.tabIDsByWorkspaceID.insert(w, {"a", "b"});
        // Snapping an id not in the tab list fails. Snapping one already snapped still succeeds
        // and adds no second copy.
        QVERIFY(!state.snapTab(w, QStringLiteral("zz")));
        QVERIFY(state.snapTab(w, QStringLiteral("b")));
        QVERIFY(state.snapTab(w, QStringLiteral("b")));
        QCOMPARE(state.snappedTabIDs(w), QStringList {"b"});
        state.closeTab(w, QStringLiteral("b"));
        // Closing the only snapped tab removes the workspace's snapped entry entirely instead of
        // leaving an empty list.
        QVERIFY(!state.snappedTabIDsByWorkspaceID.contains(w));
        QVERIFY(!state.unsnapTab(w, QStringLiteral("a")));
    }

    void tokensMakeEarlierSettlesStale()
    {
        State state;
        state.tabIDsByWorkspaceID.insert(w, {"a", "b"});
        state.ensureWorkspace(w);
        // Output activity before any submission gives no token.
        QCOMPARE(state.markOutputActivity(w, "a"), std::nullopt); // nothing submitted yet
        // A submission starts the token at 1, and each output activity then adds one.
        QCOMPARE(state.markCommandSubmitted(w, "a"), std::optional<quint64>(1));
        QCOMPARE(state.markOutputActivity(w, "a"), std::optional<quint64>(2));
        QCOMPARE(state.markOutputActivity(w, "a"), std::optional<quint64>(3));
        // Settling with token 2 while the current token is 3 is stale: it returns false and leaves
        // the tab streaming.
        QVERIFY(!state.markOutputSettled(w, "a", 2));
        QVERIFY(state.terminalCommandStateByWorkspaceID.value(w).value("a").isOutputStreaming);
        // "a" is the active tab: settling ends the streaming without attention.
        QVERIFY(!state.markOutputSettled(w, "a", 3));
        // The third value in this initialiser is the token, as tokenWrapsAround also shows.
        QCOMPARE(state.terminalCommandStateByWorkspaceID.value(w).value("a"), (Command {true, false, 3, false}));

        QCOMPARE(state.markCommandSubmitted(w, "b"), std::optional<quint64>(1));
        // A nullopt token settles without a token check. On a tab that is not active, it returns
        // true and marks the tab as needing attention.
        QVERIFY(state.markOutputSettled(w, "b", std::nullopt)); // not active: needs attention
        QVERIFY(state.terminalCommandStateByWorkspaceID.value(w).value("b").needsAttention);
        // Selecting a tab clears its attention flag, and selecting an unknown id returns false.
        QVERIFY(state.selectTab(w, "b"));
        QVERIFY(!state.terminalCommandStateByWorkspaceID.value(w).value("b").needsAttention);
        QVERIFY(!state.selectTab(w, "zz"));
        QCOMPARE(state.currentCommandActivityToken(w, "b"), std::optional<quint64>(1));
    }

    void tokenWrapsAround()
    {
        State state;
        state.ensureWorkspace(w);
        const QString tab = State::defaultTabID(w);
        state.terminalCommandStateByWorkspaceID[w][tab]
            = Command {true, false, std::numeric_limits<quint64>::max(), false};
        // The token is a quint64, so submitting at its maximum wraps around to 0.
        QCOMPARE(state.markCommandSubmitted(w, tab), std::optional<quint64>(0));
    }

    void prune()
    {
        const QUuid other = QUuid::createUuid();
        State state;
        state.cliVisibilityByWorkspaceID.insert(w, true);
        state.createTab(w, "x");
        state.snapTab(w, "x");
        state.createTab(other, "y");
        state.cliVisibilityByWorkspaceID.insert(other, true);
        // A kept workspace without a tab list keeps its (emptied) command map.
        const QUuid bare = QUuid::createUuid();
        // This workspace has a command map and a snapped entry but no tab list.
        state.terminalCommandStateByWorkspaceID[bare]["t"] = Command {};
        state.snappedTabIDsByWorkspaceID.insert(bare, {"t"});

        // prune keeps only the listed workspaces and removes the others from every map.
        state.prune({w, bare});
        QVERIFY(!state.tabIDsByWorkspaceID.contains(other));
        QVERIFY(!state.cliVisibilityByWorkspaceID.contains(other));
        QVERIFY(!state.terminalCommandStateByWorkspaceID.contains(other));
        QCOMPARE(state.snappedTabIDs(w), QStringList {"x"});
        // The unlisted workspace is gone, while the listed one without tabs keeps its key with an
        // empty command map. Its snapped "t" is dropped because no tab list holds it.
        QVERIFY(state.terminalCommandStateByWorkspaceID.contains(bare));
        QVERIFY(state.terminalCommandStateByWorkspaceID.value(bare).isEmpty());
        QVERIFY(!state.snappedTabIDsByWorkspaceID.contains(bare));

        // An empty list removes everything, leaving a state equal to a default one.
        state.prune({});
        QCOMPARE(state, State {});
    }

    void hiddenPanelCannotExpand()
    {
        State state;
        // With no visibility entry, expanding stores false. The lookup default of true would show
        // through only if nothing were stored.
        state.setCLIExpanded(true, w);
        QCOMPARE(state.cliExpandedByWorkspaceID.value(w, true), false);
        state.cliVisibilityByWorkspaceID.insert(w, true);
        state.setCLIExpanded(true, w);
        QCOMPARE(state.cliExpandedByWorkspaceID.value(w), true);
    }
};

QTEST_GUILESS_MAIN(WorkspaceTerminalStateTest)
#include "tst_workspaceterminalstate.moc"
