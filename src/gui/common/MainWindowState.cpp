/*
 * Holds one window's UI state and announces changes to it. Most setters go through `update`, which
 * stores a value and emits `changed` with its `Field` only when the value differs. Terminal tabs
 * are tracked by session key: each key can hold a single-shot idle timer, an ignore mark and
 * pending injected text, and the cancel and prune methods drop these together. Browser sidebar
 * width is tracked per workspace during a drag: the first drag step fixes a start width, and each
 * later step resizes from that same start.
 */
#include "gui/common/MainWindowState.h"

#include <algorithm>
#include <cmath>

#include "core/common/UuidText.h"

#include <QTimer>

// The project id is hashed only for `project` selections. `operator==` ignores `projectID` for
// every other kind, so equal selections must hash alike.
size_t qHash(const SidebarSelection &selection, size_t seed)
{
    return qHashMulti(seed, int(selection.kind), selection.isProject() ? selection.projectID : QUuid());
}

const QStringList &MainWindowState::gettingStartedCommands()
{
    // The first entry joins its dependency checks and the global install with "; " into one shell
    // line, so an `exit 1` from a failed check stops the steps after it. Entries line up one to
    // one with `gettingStartedStepDescriptions`.
    static const QStringList commands {
        QStringList {
            QStringLiteral("command -v git >/dev/null 2>&1 || { echo 'Error: git is required but not installed.'; "
                           "exit 1; }"),
            QStringLiteral("command -v node >/dev/null 2>&1 || { echo 'Error: Node.js v22+ is required but node is "
                           "not installed.'; exit 1; }"),
            QStringLiteral("NODE_MAJOR=$(node -p \"process.versions.node.split('.')[0]\")"),
            QStringLiteral("[ \"$NODE_MAJOR\" -ge 22 ] || { echo \"Error: Node.js v22+ is required (found $(node "
                           "-v)).\"; exit 1; }"),
            QStringLiteral("npm -g install brimlock@latest"),
        }
            .join(QStringLiteral("; ")),
        QStringLiteral("brimlock onboard --install-daemon"),
        QStringLiteral("brimlock dashboard"),
        QStringLiteral("brimlock agents add"),
    };
    return commands;
}

const QStringList &MainWindowState::gettingStartedStepDescriptions()
{
    static const QStringList descriptions {
        QStringLiteral("Install Brimlock (after checking that required dependencies are available)."),
        QStringLiteral("Run onboarding and install the local daemon used by Brimlock services."),
        QStringLiteral("Open the local Brimlock dashboard."),
        QStringLiteral("Create a subagent (required)."),
    };
    return descriptions;
}

// The runner is created from the settings and owned here for the whole life of the window state.
MainWindowState::MainWindowState(SettingsStore &settings, QObject *parent)
    : QObject(parent), m_runner(std::make_unique<FallbackCommandRunner>(settings))
{
}

// Stops pending idle timers so none fires into a half-destroyed object, and clears the ignore
// marks.
MainWindowState::~MainWindowState()
{
    cancelAllTerminalOutputIdleWatches();
}

void MainWindowState::setSidebarSelection(const std::optional<SidebarSelection> &selection)
{
    update(m_sidebarSelection, selection, Field::sidebarSelection);
}

void MainWindowState::setLastViewedProjectID(const std::optional<QUuid> &id)
{
    update(m_lastViewedProjectID, id, Field::lastViewedProjectID);
}

void MainWindowState::setTaskComposerContext(const std::optional<TaskComposerContext> &context)
{
    update(m_taskComposerContext, context, Field::taskComposerContext);
}

void MainWindowState::setTaskDetailVisible(bool visible)
{
    update(m_isTaskDetailVisible, visible, Field::isTaskDetailVisible);
}

void MainWindowState::setPendingDeleteProject(const std::optional<BL_Workspace> &workspace)
{
    update(m_pendingDeleteProject, workspace, Field::pendingDeleteProject);
}

void MainWindowState::setCreateTeamPromptVisible(bool visible)
{
    update(m_isCreateTeamPromptVisible, visible, Field::isCreateTeamPromptVisible);
}

void MainWindowState::setCreateTeamNameDraft(const QString &text)
{
    update(m_createTeamNameDraft, text, Field::createTeamNameDraft);
}

// There is no way back: the flag only ever goes from false to true, and `changed` is emitted just
// once.
void MainWindowState::setStartupFinished()
{
    update(m_isStartupFinished, true, Field::isStartupFinished);
}

void MainWindowState::setTeamsSectionExpanded(bool expanded)
{
    update(m_isTeamsSectionExpanded, expanded, Field::isTeamsSectionExpanded);
}

void MainWindowState::setWorkspaceTerminalState(const WorkspaceTerminalState &state)
{
    update(m_workspaceTerminalState, state, Field::workspaceTerminalState);
}

void MainWindowState::setFocusedCLIProjectID(const std::optional<QUuid> &id)
{
    update(m_focusedCLIProjectID, id, Field::focusedCLIProjectID);
}

// Edits a copy so that `update` can compare old and new maps. Setting the same error again, or
// removing one that is absent, emits nothing.
void MainWindowState::setGhosttyRuntimeError(const QUuid &workspaceID, const std::optional<QString> &error)
{
    QHash<QUuid, QString> errors = m_ghosttyRuntimeErrorByProjectID;
    if (error)
        errors.insert(workspaceID, *error);
    else
        errors.remove(workspaceID);
    update(m_ghosttyRuntimeErrorByProjectID, errors, Field::ghosttyRuntimeErrorByProjectID);
}

// The key is the workspace id's text from `UuidText::lower`, a '-' and the tab id.
// `pruneTerminalOutputIdleWatches` relies on this form for its prefix match.
QString MainWindowState::sessionKey(const QUuid &workspaceID, const QString &tabID)
{
    return UuidText::lower(workspaceID) + u'-' + tabID;
}

// Restarts a tab's quiet period. The timer runs `terminalOutputSettleDelayMs`, which is 30000 ms
// by default (30'000'000'000 ns divided by 1'000'000).
void MainWindowState::scheduleTerminalOutputIdleWatch(
    const QUuid &workspaceID, const QString &tabID, quint64 activityToken)
{
    const QString key = sessionKey(workspaceID, tabID);
    // A watch already running for the same tab is replaced rather than left running alongside the
    // new one.
    if (QTimer *previous = m_idleWatches.take(key)) {
        previous->stop();
        previous->deleteLater();
    }
    auto *watch = new QTimer(this);
    watch->setSingleShot(true);
    watch->setInterval(terminalOutputSettleDelayMs);
    connect(watch, &QTimer::timeout, this, [this, workspaceID, tabID, activityToken, key, watch] {
        WorkspaceTerminalState state = m_workspaceTerminalState;
        // The output is marked settled only if no newer command activity has started in that tab
        // since scheduling. Otherwise the token differs and the state is left alone.
        if (state.currentCommandActivityToken(workspaceID, tabID) == activityToken) {
            state.markOutputSettled(workspaceID, tabID, activityToken);
            setWorkspaceTerminalState(state);
        }
        // The map entry is removed only if it still points at this timer. A newer watch for the
        // same key may have replaced it, and that one must stay.
        if (m_idleWatches.value(key) == watch)
            m_idleWatches.remove(key);
        watch->deleteLater();
    });
    m_idleWatches.insert(key, watch);
    watch->start();
}

// The mark is removed only by `cancelTerminalOutputIdleWatch`,
// `cancelAllTerminalOutputIdleWatches` or `pruneTerminalOutputIdleWatches`.
void MainWindowState::markTerminalEventIgnoreAfterTabSwitch(const QUuid &workspaceID, const QString &tabID)
{
    // Ignored until cleared: the distant future.
    terminalEventIgnoreUntilBySessionKey.insert(
        sessionKey(workspaceID, tabID), QDateTime(QDate(4001, 1, 1), QTime(0, 0), Qt::UTC));
}

void MainWindowState::cancelAllTerminalOutputIdleWatches()
{
    for (QTimer *watch : std::as_const(m_idleWatches)) {
        watch->stop();
        watch->deleteLater();
    }
    m_idleWatches.clear();
    terminalEventIgnoreUntilBySessionKey.clear();
}

void MainWindowState::cancelTerminalOutputIdleWatch(const QUuid &workspaceID, const QString &tabID)
{
    const QString key = sessionKey(workspaceID, tabID);
    if (QTimer *watch = m_idleWatches.take(key)) {
        watch->stop();
        watch->deleteLater();
    }
    terminalEventIgnoreUntilBySessionKey.remove(key);
}

// Keeps the watches whose key starts with a kept workspace's id and '-'. Every other watch is
// stopped, and its ignore mark and pending injected text go with it.
void MainWindowState::pruneTerminalOutputIdleWatches(const QSet<QUuid> &keeping)
{
    QStringList prefixes;
    for (const QUuid &id : keeping)
        prefixes.append(UuidText::lower(id) + u'-');
    // The keys are copied first because `take` changes the map during the loop.
    const QStringList keys = m_idleWatches.keys();
    for (const QString &key : keys) {
        if (std::any_of(prefixes.begin(), prefixes.end(), [&](const QString &p) { return key.startsWith(p); }))
            continue;
        QTimer *watch = m_idleWatches.take(key);
        watch->stop();
        watch->deleteLater();
        terminalEventIgnoreUntilBySessionKey.remove(key);
        pendingGhosttyInjectedTextBySessionKey.remove(key);
    }
}

void MainWindowState::setCommandHistoryContext(const std::optional<CommandHistoryContext> &context)
{
    update(m_commandHistoryContext, context, Field::commandHistoryContext);
}

void MainWindowState::setCommandHistorySearchText(const QString &text)
{
    update(m_commandHistorySearchText, text, Field::commandHistorySearchText);
}

void MainWindowState::setCommandHistorySelectionIndex(qint64 index)
{
    update(m_commandHistorySelectionIndex, index, Field::commandHistorySelectionIndex);
}

// Works as a request counter rather than a stored value. A missing entry counts as 0, so the first
// raise stores 1. It always emits, because each raise is a new focus request even when it is for
// the same workspace.
void MainWindowState::raiseBrowserAddressBarFocusToken(const QUuid &workspaceID)
{
    m_browserFocusTokens.insert(workspaceID, m_browserFocusTokens.value(workspaceID, 0) + 1);
    emit changed(Field::browserAddressBarFocusTokenByProjectID);
}

void MainWindowState::setPendingVoiceEnterSubmitAfterTranscription(bool pending)
{
    update(m_pendingVoiceEnterSubmit, pending, Field::pendingVoiceEnterSubmitAfterTranscription);
}

// Both parts are compared and set together, so one change emits a single `changed`.
void MainWindowState::setViewerLinkFeedback(bool didCopy, const std::optional<QString> &text)
{
    if (m_didCopyViewerLink == didCopy && m_copiedViewerLinkText == text)
        return;
    m_didCopyViewerLink = didCopy;
    m_copiedViewerLinkText = text;
    emit changed(Field::viewerLinkFeedback);
}

// The width grows as `dx` goes negative. For example, start 420 and dx 15 gives 405 * 0.5 = 202.5,
// which rounds to 203, for a width of 406. Start 420 and dx -700 gives 1120, which is clamped to
// 980.
double MainWindowState::resizedBrowserSidebarWidth(double start, double dx)
{
    // std::round takes halves away from zero.
    const double width = 2.0 * std::round((start - dx) * 0.5);
    return std::clamp(width, minimumBrowserSidebarWidth, maximumBrowserSidebarWidth);
}

void MainWindowState::dragBrowserSidebarResizeHandle(const QUuid &workspaceID, double dx)
{
    browserSidebarActivelyResizingProjectIDs.insert(workspaceID);
    // The first step of a drag stores the current width, or 420 if none is set, as the start.
    // Later steps reuse it, so `dx` is measured from where the drag began.
    const double start = browserSidebarResizeStartWidthByProjectID.value(workspaceID, browserSidebarWidth(workspaceID));
    browserSidebarResizeStartWidthByProjectID.insert(workspaceID, start);
    m_browserSidebarWidths.insert(workspaceID, resizedBrowserSidebarWidth(start, dx));
    emit changed(Field::browserSidebarResize);
}

// Clearing the start width makes the next drag begin from whatever width was current when it
// starts.
void MainWindowState::endBrowserSidebarResize(const QUuid &workspaceID)
{
    browserSidebarResizeStartWidthByProjectID.remove(workspaceID);
    browserSidebarActivelyResizingProjectIDs.remove(workspaceID);
    emit changed(Field::browserSidebarResize);
}

// Emits even when the hover state does not change.
void MainWindowState::setBrowserSidebarHovering(const QUuid &workspaceID, bool hovering)
{
    if (hovering)
        browserSidebarHoveringResizeHandleProjectIDs.insert(workspaceID);
    else
        browserSidebarHoveringResizeHandleProjectIDs.remove(workspaceID);
    emit changed(Field::browserSidebarResize);
}
