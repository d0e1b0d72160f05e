/*
 * Keeps the terminal panel's per-workspace state in hashes keyed by workspace id: the ordered tab
 * ids, the active tab, the snapped tabs, the CLI visibility and expansion flags, and a command
 * state for each tab. Most mutators call ensureWorkspace first, which repairs the invariants: at
 * least one tab, a command state for every tab, an active tab that is one of the tabs, and a
 * snapped list that holds only existing tabs and is removed once empty. Command tracking uses a
 * per-tab activity token: submitting a command and each later output raise it, and settling with
 * the expected token ends the activity and flags attention when the tab is not the active one.
 * Selecting a tab clears that attention.
 */
#include "core/terminal/WorkspaceTerminalState.h"

#include "core/common/UuidText.h"

// The default id depends only on the workspace, so a workspace whose tab list went empty gets the
// same first tab id back.
QString WorkspaceTerminalState::defaultTabID(const QUuid &workspaceID)
{
    return UuidText::lower(workspaceID) + QStringLiteral("-tab-1");
}

void WorkspaceTerminalState::ensureWorkspace(const QUuid &workspaceID)
{
    // A missing or empty tab list is replaced by one default tab.
    QStringList tabs = tabIDsByWorkspaceID.value(workspaceID);
    if (tabs.isEmpty()) {
        tabs = {defaultTabID(workspaceID)};
        tabIDsByWorkspaceID.insert(workspaceID, tabs);
    }
    // The hash is copied, filled in and written back; the insert also creates the entry when no
    // state was missing.
    QHash<QString, TerminalCommandState> states = terminalCommandStateByWorkspaceID.value(workspaceID);
    for (const QString &tab : std::as_const(tabs))
        if (!states.contains(tab))
            states.insert(tab, TerminalCommandState {});
    terminalCommandStateByWorkspaceID.insert(workspaceID, states);

    // An active tab that is absent or no longer listed falls back to the first tab.
    const auto active = activeTabIDByWorkspaceID.constFind(workspaceID);
    if (active == activeTabIDByWorkspaceID.constEnd() || !tabs.contains(*active))
        activeTabIDByWorkspaceID.insert(workspaceID, tabs.first());

    // Snapped ids are filtered to existing tabs in their snapped order; an empty result removes
    // the entry, so absence means nothing is snapped.
    QStringList snapped;
    for (const QString &tab : snappedTabIDsByWorkspaceID.value(workspaceID))
        if (tabs.contains(tab))
            snapped.append(tab);
    if (snapped.isEmpty())
        snappedTabIDsByWorkspaceID.remove(workspaceID);
    else
        snappedTabIDsByWorkspaceID.insert(workspaceID, snapped);
}

// Drops every workspace not in keeping from all six hashes, then trims snapped lists and command
// states of the kept workspaces to their listed tabs; it adds no default tabs or states.
void WorkspaceTerminalState::prune(const QSet<QUuid> &keeping)
{
    // A generic lambda, so the same loop serves hashes of different value types; erase returns the
    // next iterator, so no entry is skipped.
    const auto keepOnly = [&keeping](auto &map) {
        for (auto it = map.begin(); it != map.end();)
            it = keeping.contains(it.key()) ? std::next(it) : map.erase(it);
    };
    keepOnly(cliVisibilityByWorkspaceID);
    keepOnly(cliExpandedByWorkspaceID);
    keepOnly(tabIDsByWorkspaceID);
    keepOnly(activeTabIDByWorkspaceID);
    keepOnly(snappedTabIDsByWorkspaceID);
    keepOnly(terminalCommandStateByWorkspaceID);

    for (auto it = snappedTabIDsByWorkspaceID.begin(); it != snappedTabIDsByWorkspaceID.end();) {
        const QStringList tabs = tabIDsByWorkspaceID.value(it.key());
        QStringList kept;
        for (const QString &tab : std::as_const(it.value()))
            if (tabs.contains(tab))
                kept.append(tab);
        if (kept.isEmpty()) {
            it = snappedTabIDsByWorkspaceID.erase(it);
        } else {
            it.value() = kept;
            ++it;
        }
    }
    // States of tabs no longer listed are removed; listed tabs without a state stay without one
    // until ensureWorkspace runs for that workspace.
    for (auto it = terminalCommandStateByWorkspaceID.begin(); it != terminalCommandStateByWorkspaceID.end(); ++it) {
        const QStringList tabs = tabIDsByWorkspaceID.value(it.key());
        for (auto state = it.value().begin(); state != it.value().end();)
            state = tabs.contains(state.key()) ? std::next(state) : it.value().erase(state);
    }
}

void WorkspaceTerminalState::setCLIExpanded(bool expanded, const QUuid &workspaceID)
{
    ensureWorkspace(workspaceID);
    // Expansion is stored only for a visible CLI: asking to expand a hidden one stores false.
    cliExpandedByWorkspaceID.insert(workspaceID, expanded && isCLIVisible(workspaceID));
}

QString WorkspaceTerminalState::createTab(const QUuid &workspaceID, const QString &tabID)
{
    ensureWorkspace(workspaceID);
    // Runs after ensureWorkspace, so the first tab created in an empty workspace sits after the
    // default tab, giving two tabs; the new tab becomes active with a fresh command state.
    tabIDsByWorkspaceID[workspaceID].append(tabID);
    activeTabIDByWorkspaceID.insert(workspaceID, tabID);
    terminalCommandStateByWorkspaceID[workspaceID].insert(tabID, TerminalCommandState {});
    return tabID;
}

void WorkspaceTerminalState::closeTab(const QUuid &workspaceID, const QString &tabID)
{
    ensureWorkspace(workspaceID);
    QStringList &tabs = tabIDsByWorkspaceID[workspaceID];
    // The last remaining tab is never closed, and an unknown id changes nothing.
    if (tabs.size() < 2)
        return;
    const qsizetype position = tabs.indexOf(tabID);
    if (position < 0)
        return;
    tabs.removeAt(position);
    terminalCommandStateByWorkspaceID[workspaceID].remove(tabID);
    if (const auto snapped = snappedTabIDsByWorkspaceID.find(workspaceID);
        snapped != snappedTabIDsByWorkspaceID.end()) {
        snapped->removeAll(tabID);
        if (snapped->isEmpty())
            snappedTabIDsByWorkspaceID.erase(snapped);
    }
    if (activeTabIDByWorkspaceID.value(workspaceID) == tabID)
        activeTabIDByWorkspaceID.insert(workspaceID, tabs.at(std::min(position, tabs.size() - 1)));
}

bool WorkspaceTerminalState::selectTab(const QUuid &workspaceID, const QString &tabID)
{
    ensureWorkspace(workspaceID);
    // Unknown tabs are rejected without changing the active tab.
    if (!tabIDsByWorkspaceID.value(workspaceID).contains(tabID))
        return false;
    activeTabIDByWorkspaceID.insert(workspaceID, tabID);
    clearCommandAttention(workspaceID, tabID);
    return true;
}

bool WorkspaceTerminalState::snapTab(const QUuid &workspaceID, const QString &tabID)
{
    ensureWorkspace(workspaceID);
    if (!tabIDsByWorkspaceID.value(workspaceID).contains(tabID))
        return false;
    QStringList &snapped = snappedTabIDsByWorkspaceID[workspaceID];
    // Repeated snaps keep one entry, in the order the tabs were first snapped.
    if (!snapped.contains(tabID))
        snapped.append(tabID);
    return true;
}

bool WorkspaceTerminalState::unsnapTab(const QUuid &workspaceID, const QString &tabID)
{
    ensureWorkspace(workspaceID);
    const auto snapped = snappedTabIDsByWorkspaceID.find(workspaceID);
    if (snapped == snappedTabIDsByWorkspaceID.end() || !snapped->contains(tabID))
        return false;
    // snapTab never adds an id twice, so removing one occurrence clears the tab.
    snapped->removeAt(snapped->indexOf(tabID));
    if (snapped->isEmpty())
        snappedTabIDsByWorkspaceID.erase(snapped);
    return true;
}

std::optional<quint64> WorkspaceTerminalState::markCommandSubmitted(const QUuid &workspaceID, const QString &tabID)
{
    ensureWorkspace(workspaceID);
    if (!tabIDsByWorkspaceID.value(workspaceID).contains(tabID))
        return std::nullopt;
    auto &states = terminalCommandStateByWorkspaceID[workspaceID];
    const auto existing = states.constFind(tabID);
    // The token is one past the previous one, or 1 for a tab without state; attention is cleared
    // on every submission.
    const quint64 token = (existing == states.constEnd() ? 0 : existing->activityToken) + 1; // wraps at 2^64
    states.insert(tabID, TerminalCommandState {true, true, token, false});
    return token;
}

std::optional<quint64> WorkspaceTerminalState::markOutputActivity(const QUuid &workspaceID, const QString &tabID)
{
    ensureWorkspace(workspaceID);
    if (!tabIDsByWorkspaceID.value(workspaceID).contains(tabID))
        return std::nullopt;
    auto &states = terminalCommandStateByWorkspaceID[workspaceID];
    const auto existing = states.find(tabID);
    // Output only counts after a submission, so a tab that never ran a command gets nullopt.
    if (existing == states.end() || !existing->isCommandSubmitted)
        return std::nullopt;
    // Raising the token makes a settle scheduled with an older token fail: submit gives 1, output
    // gives 2, and markOutputSettled with 1 then returns false and changes nothing.
    const quint64 token = existing->activityToken + 1;
    *existing = TerminalCommandState {true, true, token, false};
    return token;
}

bool WorkspaceTerminalState::markOutputSettled(
    const QUuid &workspaceID, const QString &tabID, std::optional<quint64> expectedToken)
{
    ensureWorkspace(workspaceID);
    if (!tabIDsByWorkspaceID.value(workspaceID).contains(tabID))
        return false;
    auto &states = terminalCommandStateByWorkspaceID[workspaceID];
    const auto existing = states.find(tabID);
    if (existing == states.end() || !existing->isCommandSubmitted)
        return false;
    // Without an expected token the state settles whatever its current token.
    if (expectedToken && *expectedToken != existing->activityToken)
        return false;
    const auto active = activeTabIDByWorkspaceID.constFind(workspaceID);
    // Attention is wanted only when the settled tab is not the workspace's active tab; that result
    // is both stored and returned.
    const bool attention = active == activeTabIDByWorkspaceID.constEnd() || *active != tabID;
    *existing = TerminalCommandState {true, false, existing->activityToken, attention};
    return attention;
}

void WorkspaceTerminalState::clearCommandAttention(const QUuid &workspaceID, const QString &tabID)
{
    // Does not call ensureWorkspace; an unlisted tab is ignored, while a listed tab without state
    // gets a default state through operator[] before its flag is cleared.
    if (!tabIDsByWorkspaceID.value(workspaceID).contains(tabID))
        return;
    TerminalCommandState &state = terminalCommandStateByWorkspaceID[workspaceID][tabID];
    state.needsAttention = false;
}

QStringList WorkspaceTerminalState::snappedTabIDs(const QUuid &workspaceID) const
{
    // Read-only counterpart of the filtering in ensureWorkspace: snapped ids of tabs that no
    // longer exist are left out without changing the stored list.
    const QStringList tabs = tabIDsByWorkspaceID.value(workspaceID);
    if (tabs.isEmpty())
        return {};
    QStringList snapped;
    for (const QString &tab : snappedTabIDsByWorkspaceID.value(workspaceID))
        if (tabs.contains(tab))
            snapped.append(tab);
    return snapped;
}

std::optional<quint64> WorkspaceTerminalState::currentCommandActivityToken(
    const QUuid &workspaceID, const QString &tabID) const
{
    if (!tabIDsByWorkspaceID.value(workspaceID).contains(tabID))
        return std::nullopt;
    const auto states = terminalCommandStateByWorkspaceID.constFind(workspaceID);
    if (states == terminalCommandStateByWorkspaceID.constEnd())
        return std::nullopt;
    const auto state = states->constFind(tabID);
    // Gives a token only while the tab has a submitted command, so a caller can compare it with
    // the token it saved before settling.
    if (state == states->constEnd() || !state->isCommandSubmitted)
        return std::nullopt;
    return state->activityToken;
}
