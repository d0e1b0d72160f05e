/*
 * Turns the terminal tab events and gestures of the main window into changes of its shared state.
 * Each change copies the workspace terminal state out of MainWindowState, changes the copy and
 * writes it back, and a later step that builds on the result takes a fresh copy. Selecting a tab
 * marks a window in which that tab's output and command-finished events are ignored; a submitted
 * command or user input clears it. Marking a command's activity may return a token, and with it
 * the state schedules a watch for the tab's output to settle.
 */
#include "gui/terminal/TerminalTabActions.h"

#include "core/common/UuidText.h"
#include "gui/common/MainWindowState.h"

#include <QDateTime>
#include <QStringList>

#include <algorithm>

namespace TerminalTabActions {

// Removing a key that is absent changes nothing, so this may be called whether or not a window was
// marked.
void clearTerminalEventIgnore(MainWindowState &state, const QUuid &workspaceID, const QString &tabID)
{
    state.terminalEventIgnoreUntilBySessionKey.remove(MainWindowState::sessionKey(workspaceID, tabID));
}

// True while the session's ignore deadline lies ahead; a deadline that has passed is removed the
// first time it is looked up here.
bool shouldIgnoreTerminalEvent(MainWindowState &state, const QUuid &workspaceID, const QString &tabID)
{
    const QString key = MainWindowState::sessionKey(workspaceID, tabID);
    const auto found = state.terminalEventIgnoreUntilBySessionKey.constFind(key);
    if (found == state.terminalEventIgnoreUntilBySessionKey.constEnd())
        return false;
    if (*found > QDateTime::currentDateTimeUtc())
        return true;
    state.terminalEventIgnoreUntilBySessionKey.remove(key);
    return false;
}

// Writes the state back only when the tab is not already the workspace's active one.
void syncActiveTerminalTabWithUserInteraction(MainWindowState &state, const QUuid &workspaceID, const QString &tabID)
{
    WorkspaceTerminalState terminal = state.workspaceTerminalState();
    if (terminal.activeTabIDByWorkspaceID.value(workspaceID) == tabID)
        return;
    terminal.selectTab(workspaceID, tabID);
    state.setWorkspaceTerminalState(terminal);
}

namespace {

    // Marks one kind of activity on the tab and, when that begins a command's
    // activity, watches for its output to settle.
    void markAndWatch(MainWindowState &state, const QUuid &workspaceID, const QString &tabID,
        std::optional<quint64> (WorkspaceTerminalState::*mark)(const QUuid &, const QString &))
    {
        // The copy is written back before the watch is scheduled, so the watch starts from a state
        // that already holds the mark; no token means there is nothing to watch.
        WorkspaceTerminalState terminal = state.workspaceTerminalState();
        const auto token = (terminal.*mark)(workspaceID, tabID);
        state.setWorkspaceTerminalState(terminal);
        if (token)
            state.scheduleTerminalOutputIdleWatch(workspaceID, tabID, *token);
    }

    // Watches the output of the command the tab is running, if any, once more.
    void watchCurrentCommand(MainWindowState &state, const QUuid &workspaceID, const QString &tabID)
    {
        // Reads the token from the current state without writing a copy back; a tab that runs no
        // command schedules nothing.
        if (const auto token = state.workspaceTerminalState().currentCommandActivityToken(workspaceID, tabID))
            state.scheduleTerminalOutputIdleWatch(workspaceID, tabID, *token);
    }

} // namespace

void handleCommandSubmitted(MainWindowState &state, const QUuid &workspaceID, const QString &tabID)
{
    // Submitting a command ends any ignore window first, so the tab's own activity after it is
    // marked even right after a tab switch.
    clearTerminalEventIgnore(state, workspaceID, tabID);
    markAndWatch(state, workspaceID, tabID, &WorkspaceTerminalState::markCommandSubmitted);
}

void handleOutputActivity(MainWindowState &state, const QUuid &workspaceID, const QString &tabID)
{
    // Output inside the ignore window after a tab switch is dropped before it can mark activity.
    if (shouldIgnoreTerminalEvent(state, workspaceID, tabID))
        return;
    markAndWatch(state, workspaceID, tabID, &WorkspaceTerminalState::markOutputActivity);
}

void handleCommandFinished(MainWindowState &state, const QUuid &workspaceID, const QString &tabID)
{
    if (shouldIgnoreTerminalEvent(state, workspaceID, tabID))
        return;
    // A finished command is not marked itself; only the watch on the tab's current command, if
    // any, is scheduled again.
    watchCurrentCommand(state, workspaceID, tabID);
}

void handleUserInputActivity(MainWindowState &state, const QUuid &workspaceID, const QString &tabID)
{
    // Selects, clears the ignore window, then rewatches, so the watch is scheduled once the tab is
    // active and no longer ignored.
    syncActiveTerminalTabWithUserInteraction(state, workspaceID, tabID);
    clearTerminalEventIgnore(state, workspaceID, tabID);
    watchCurrentCommand(state, workspaceID, tabID);
}

void selectTab(MainWindowState &state, const QUuid &workspaceID, const QString &tabID, bool snapLayoutEnabled)
{
    WorkspaceTerminalState terminal = state.workspaceTerminalState();
    // The ignore window is marked only when selectTab reports a change, so selecting the active
    // tab again leaves its events counted.
    const bool selected = terminal.selectTab(workspaceID, tabID);
    state.setWorkspaceTerminalState(terminal);
    if (!selected)
        return;
    state.markTerminalEventIgnoreAfterTabSwitch(workspaceID, tabID);
    if (snapLayoutEnabled) {
        // Snaps on the stored state rather than the earlier copy, which the selection was already
        // written from.
        terminal = state.workspaceTerminalState();
        terminal.snapTab(workspaceID, tabID);
        state.setWorkspaceTerminalState(terminal);
    }
}

void toggleSnap(MainWindowState &state, const QUuid &workspaceID, const QString &tabID)
{
    WorkspaceTerminalState terminal = state.workspaceTerminalState();
    // A snapped tab is only unsnapped; an unsnapped one is snapped and then selected, marking the
    // ignore window only if the selection changed.
    if (terminal.snappedTabIDs(workspaceID).contains(tabID)) {
        terminal.unsnapTab(workspaceID, tabID);
        state.setWorkspaceTerminalState(terminal);
        return;
    }
    terminal.snapTab(workspaceID, tabID);
    state.setWorkspaceTerminalState(terminal);
    terminal = state.workspaceTerminalState();
    const bool selected = terminal.selectTab(workspaceID, tabID);
    state.setWorkspaceTerminalState(terminal);
    if (selected)
        state.markTerminalEventIgnoreAfterTabSwitch(workspaceID, tabID);
}

void closeTab(MainWindowState &state, const QUuid &workspaceID, const QString &tabID)
{
    const QStringList tabs = state.workspaceTerminalState().tabIDsByWorkspaceID.value(workspaceID);
    // A workspace's last tab is never closed: with fewer than two tabs nothing happens.
    if (tabs.size() < 2)
        return;
    // The tab's idle watch and its pending injected text are dropped before the tab goes, so
    // neither outlives its session.
    state.cancelTerminalOutputIdleWatch(workspaceID, tabID);
    state.pendingGhosttyInjectedTextBySessionKey.remove(MainWindowState::sessionKey(workspaceID, tabID));
    WorkspaceTerminalState terminal = state.workspaceTerminalState();
    terminal.closeTab(workspaceID, tabID);
    state.setWorkspaceTerminalState(terminal);
}

void unsnapTab(MainWindowState &state, const QUuid &workspaceID, const QString &tabID)
{
    WorkspaceTerminalState terminal = state.workspaceTerminalState();
    terminal.unsnapTab(workspaceID, tabID);
    state.setWorkspaceTerminalState(terminal);
}

// A drag item is this prefix, the workspace UUID in lower case, a colon, then the tab ID; dragItem
// writes that form and handleDrop reads it.
static const QString kDragPrefix = QStringLiteral("tessaron-terminal-tab:");

QString dragItem(const QUuid &workspaceID, const QString &tabID)
{
    return kDragPrefix + UuidText::lower(workspaceID) + u':' + tabID;
}

bool handleDrop(MainWindowState &state, const QStringList &items, const QUuid &workspaceID)
{
    // Acts on the first item that names a tab of this workspace which snapTab accepts; other
    // prefixes, a missing colon, a bad UUID, an empty tab ID or another workspace are skipped.
    for (const QString &item : items) {
        if (!item.startsWith(kDragPrefix))
            continue;
        const QString rest = item.mid(kDragPrefix.size());
        // The first colon ends the UUID, whose text form has none, so the tab ID keeps any colons
        // of its own.
        const qsizetype colon = rest.indexOf(u':');
        if (colon < 0)
            continue;
        const auto parsed = UuidText::parse(rest.left(colon));
        const QString tabID = rest.mid(colon + 1);
        if (!parsed || tabID.isEmpty() || *parsed != workspaceID)
            continue;
        WorkspaceTerminalState terminal = state.workspaceTerminalState();
        // A tab snapTab refuses leaves the state unwritten and the loop tries the next item.
        if (!terminal.snapTab(workspaceID, tabID))
            continue;
        state.setWorkspaceTerminalState(terminal);
        terminal = state.workspaceTerminalState();
        const bool selected = terminal.selectTab(workspaceID, tabID);
        state.setWorkspaceTerminalState(terminal);
        if (selected)
            state.markTerminalEventIgnoreAfterTabSwitch(workspaceID, tabID);
        return true;
    }
    return false;
}

double terminalHeight(const MainWindowState &state, const QUuid &workspaceID)
{
    // A workspace with no stored height gets 540; stored or default, the height is held within
    // 240…1200, so a stored 100 reads as 240.
    return std::clamp(state.commandLineHeightByProjectID.value(workspaceID, 540.0), 240.0, 1200.0);
}

void setTerminalHeight(MainWindowState &state, const QUuid &workspaceID, double height)
{
    // Clamped on storing as well, so asking for 2000 stores 1200.
    state.commandLineHeightByProjectID.insert(workspaceID, std::clamp(height, 240.0, 1200.0));
}

} // namespace TerminalTabActions
