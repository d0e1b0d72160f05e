// The main window's actions that reach beyond its own views: dictation
// routing, the workspace directory picker and the share link.
#include "gui/shell/MainWindow.h"

#include "gui/agenttools/GettingStartedPage.h"

#include "core/common/Text.h"
#include "core/platform/NetworkInterfaces.h"
#include "core/state/AppState.h"
#include "core/terminal/EmbeddedTerminalBackendResolver.h"
#include "gui/common/AlertDialog.h"
#include "gui/shell/SidebarColumn.h"
#include "gui/shell/WorkspacePage.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPointer>
#include <QTimer>

namespace {

// Linear search over a copy-free list walk; returns a copy of the first workspace whose id
// matches, or nullopt when none does, so a workspace removed meanwhile simply yields nothing.
std::optional<BL_Workspace> workspaceIn(const QList<BL_Workspace> &list, const QUuid &id)
{
    for (const BL_Workspace &workspace : list)
        if (workspace.id == id)
            return workspace;
    return std::nullopt;
}

// A terminal gets dictated text on one line: every inner line break becomes
// one space, so only the explicit submit ever sends Return.
QString singleLine(const QString &text)
{
    // Reserving the input's length suffices because each break becomes at most one character, so
    // the result is never longer than the input.
    QString line;
    line.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Carriage return, line feed, vertical tab, form feed, next line and the Unicode line and
        // paragraph separators all count as breaks.
        const bool isBreak = c == u'\r' || c == u'\n' || c == QChar(0x0B) || c == QChar(0x0C) || c == QChar(0x85)
            || c == QChar(0x2028) || c == QChar(0x2029);
        if (!isBreak) {
            line.append(c);
            continue;
        }
        // Example: "a\r\nb\nc" becomes "a b c"; a lone "\r" or "\n\r" still gives one space per
        // character, so "a\n\rb" becomes "a  b".
        if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n')
            ++i; // CR LF is one break
        line.append(u' ');
    }
    return line;
}

} // namespace

// ---- Dictation ----

void MainWindow::submitVoiceTranscription(const ParakeetTranscription &transcription)
{
    // The submit flag is used up by every transcription, whatever follows.
    const bool submit = m_state->pendingVoiceEnterSubmitAfterTranscription();
    // Cleared before any check, so an empty or unroutable transcription also drops a pending Enter
    // request instead of carrying it to the next one.
    m_state->setPendingVoiceEnterSubmitAfterTranscription(false);

    // Only the trimmed text is used; if nothing remains, an error message is set and no terminal
    // or task is touched.
    const QString text = Text::trimmed(transcription.text);
    if (text.isEmpty()) {
        m_appState.setLastErrorMessage(QStringLiteral("Voice transcription was empty."));
        return;
    }
    // Target order: the active workspace, else the first workspace visible for the selected team,
    // else the first workspace of all; with no workspaces at all the dictation is reported as an
    // error.
    std::optional<QUuid> target = m_appState.activeProjectID();
    if (!target) {
        const QList<BL_Workspace> visible = m_appState.projectsForSelectedTeam();
        if (!visible.isEmpty())
            target = visible.first().id;
        else if (!m_appState.projects().isEmpty())
            target = m_appState.projects().first().id;
    }
    if (!target) {
        m_appState.setLastErrorMessage(QStringLiteral("No workspace is available to submit the voice transcription."));
        return;
    }
    const QUuid id = *target;
    // Reselects only when the sidebar shows something else, and records the workspace as last
    // viewed alongside the switch.
    if (m_state->sidebarSelection() != SidebarSelection::project(id)) {
        m_state->setSidebarSelection(SidebarSelection::project(id));
        m_state->setLastViewedProjectID(id);
    }
    // A visible command line receives the text; otherwise the text becomes a new task in that
    // workspace.
    if (m_state->workspaceTerminalState().isCLIVisible(id)) {
        routeVoiceTextToTerminal(text, id, submit);
        return;
    }
    // The dictated text becomes the title of a queued, medium-priority, size M task; the metadata
    // records the voice input source and the engine that produced the text.
    TaskCreationRequest request;
    request.projectID = id;
    request.title = text;
    request.acceptanceCriteria = QString();
    request.description = std::nullopt;
    request.priority = QStringLiteral("medium");
    request.sizeEstimate = QStringLiteral("M");
    request.initialStatus = BL_TaskStatus::queued;
    request.additionalMetadata = QJsonObject {
        {QStringLiteral("input_source"), QStringLiteral("voice-option-space")},
        {QStringLiteral("transcription_engine"), transcription.engine},
    };
    m_appState.createTask(request);
}

void MainWindow::routeVoiceTextToTerminal(const QString &text, const QUuid &workspaceID, bool submitAfterInsertion)
{
    const QString line = singleLine(text);
    // Embedded terminal path: make sure the workspace has terminal entries, then pick the tab: the
    // active one, else the first listed, else the default tab id for the workspace.
    if (isUsingEmbeddedGhostty(workspaceID)) {
        WorkspaceTerminalState terminal = m_state->workspaceTerminalState();
        terminal.ensureWorkspace(workspaceID);
        m_state->setWorkspaceTerminalState(terminal);
        QString tab = terminal.activeTabIDByWorkspaceID.value(workspaceID);
        if (tab.isEmpty())
            tab = terminal.tabIDsByWorkspaceID.value(workspaceID).value(0);
        if (tab.isEmpty())
            tab = WorkspaceTerminalState::defaultTabID(workspaceID);
        const QString key = MainWindowState::sessionKey(workspaceID, tab);
        // Each pending text carries a fresh token from the counter, which is advanced right after,
        // so two injections into the same session are told apart.
        m_state->pendingGhosttyInjectedTextBySessionKey.insert(
            key, GhosttyInjectedText {m_state->nextGhosttyInjectedTextToken, line, submitAfterInsertion});
        ++m_state->nextGhosttyInjectedTextToken;
        // The panel picks the text up when it redraws.
        m_state->setWorkspaceTerminalState(m_state->workspaceTerminalState());
        refreshDetail();
        focusIntegratedTerminalInput(workspaceID);
        return;
    }
    // Process-backed path: the line replaces the command input, and only with submit requested is
    // it run, provided the workspace is still among the projects.
    m_state->commandRunner().setInput(workspaceID, line);
    focusIntegratedTerminalInput(workspaceID);
    if (!submitAfterInsertion)
        return;
    if (const auto workspace = workspaceIn(m_appState.projects(), workspaceID))
        runIntegratedCommand(*workspace);
}

// ---- Workspace directory picker ----

QFileDialog *MainWindow::makeWorkspaceDirectoryDialog(
    WorkspacePickerMode mode, const std::optional<QString> &startFolder, QWidget *parent)
{
    // Only addExisting counts as importing; every other mode gets the "Select" label and the
    // parent-directory message.
    const bool importing = mode == WorkspacePickerMode::addExisting;
    auto *dialog = new QFileDialog(parent);
    dialog->setObjectName(QStringLiteral("workspaceDirectoryPicker"));
    // Our own dialog, so the confirm label and the message show.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setOption(QFileDialog::ReadOnly, false); // folders can be created
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setLabelText(QFileDialog::Accept, importing ? QStringLiteral("Import") : QStringLiteral("Select"));
    const QString message = importing ? QStringLiteral("Choose a workspace directory to import.")
                                      : QStringLiteral("Choose a parent directory for the new workspace.");
    auto *label = new QLabel(message, dialog);
    label->setObjectName(QStringLiteral("pickerMessage"));
    label->setWordWrap(true);
    // The message must sit in row 0, so every item is taken out with its position and re-added one
    // row lower. Index 0 is read before takeAt(0) because removing an item shifts the rest down.
    if (auto *grid = qobject_cast<QGridLayout *>(dialog->layout())) {
        // Above the dialog's own rows.
        QList<std::tuple<QLayoutItem *, int, int, int, int>> items;
        while (grid->count() > 0) {
            int row, column, rowSpan, columnSpan;
            grid->getItemPosition(0, &row, &column, &rowSpan, &columnSpan);
            items.append({grid->takeAt(0), row, column, rowSpan, columnSpan});
        }
        // The label spans all columns; max(1, ...) keeps the span positive if the grid reports
        // zero columns.
        grid->addWidget(label, 0, 0, 1, std::max(1, grid->columnCount()));
        for (const auto &[item, row, column, rowSpan, columnSpan] : items)
            grid->addItem(item, row + 1, column, rowSpan, columnSpan);
    }
    if (startFolder)
        dialog->setDirectory(*startFolder);
    return dialog;
}

void MainWindow::presentWorkspaceDirectoryPicker()
{
    std::optional<QString> startFolder;
    // A failed lookup of the managed root leaves the dialog at its default folder.
    if (const Result<QString> root = m_appState.managedWorkspaceRootDirectoryURL(); root)
        startFolder = *root;
    // The QPointer turns null if the dialog is destroyed while it runs, so deleteLater below is
    // only called on a live dialog.
    QPointer<QFileDialog> dialog = makeWorkspaceDirectoryDialog(m_state->pickerMode, startFolder, this);
    std::optional<QString> chosen;
    // An injected runner replaces exec; the default path needs both acceptance and at least one
    // selected entry.
    if (m_options.runDirectoryPicker) {
        chosen = m_options.runDirectoryPicker(*dialog);
    } else if (dialog->exec() == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
        chosen = dialog->selectedFiles().first();
    }
    if (dialog)
        dialog->deleteLater();
    // Cancelling, or a runner giving an empty path, does nothing.
    if (!chosen || chosen->isEmpty())
        return;
    // The window, state and folder are parameters rather than captures, so they are copied into
    // the coroutine frame and outlive this lambda object; the window is checked before starting
    // and again after the await, since it may close meanwhile.
    auto handle = [](QPointer<MainWindow> self, AppState *appState, QString folder) -> QCoro::Task<> {
        // The mode is read again when the folder is handed on.
        if (!self)
            co_return;
        if (self->m_state->pickerMode == WorkspacePickerMode::initializeNew)
            co_await appState->initializeNewProject(folder);
        else
            co_await appState->importExistingProject(folder);
        if (!self)
            co_return;
        // After a failure too: the workspace active now, if any.
        if (const auto active = appState->activeProjectID())
            self->m_state->setSidebarSelection(SidebarSelection::project(*active));
    };
    // The returned task is not awaited; the handler completes on its own.
    auto task = handle(QPointer<MainWindow>(this), &m_appState, *chosen);
    Q_UNUSED(task);
}

// ---- Share link ----

void MainWindow::copyViewerShareLinkToClipboard(const QString &alertTitle)
{
    // Without a local server URL nothing is copied and no feedback or alert appears.
    const std::optional<QUrl> link = m_appState.localTaskViewerURL();
    if (!link)
        return; // no server, no effect
    // The address lookup is the injected one, else the system's interface list.
    auto preferred
        = m_options.preferredLANAddress ? m_options.preferredLANAddress : std::function<std::optional<QString>()>([] {
              return NetworkInterfaces::preferredLANAddress(NetworkInterfaces::systemList());
          });
    // When no share URL can be made, the original link is copied as it is.
    const QUrl shared = NetworkInterfaces::lanShareURL(*link, preferred).value_or(*link);
    // FullyEncoded gives the percent-encoded form, so the pasted text is a valid URL.
    const QString text = shared.toString(QUrl::FullyEncoded);
    if (m_options.setClipboardText)
        m_options.setClipboardText(text);
    else
        QGuiApplication::clipboard()->setText(text);
    // A newer copy restarts the wait from now.
    m_hideCopiedViewerLinkTimer->stop();
    m_state->setViewerLinkFeedback(true, QStringLiteral("Copied: ") + text);
    // With the defaults the feedback line stays 2000 ms after the latest copy.
    m_hideCopiedViewerLinkTimer->start(m_options.viewerLinkFeedbackMs);
    // An injected alert replaces the dialog entirely.
    if (m_options.showShareLinkAlert) {
        m_options.showShareLinkAlert(alertTitle, text);
        return;
    }
    auto *alert = new AlertDialog(QStringLiteral("shareLinkAlert"), alertTitle, this);
    alert->setMessage(text);
    alert->addButton(QStringLiteral("OK"), AlertDialog::Role::none, QStringLiteral("alertOKButton"));
    alert->open();
}

void MainWindow::copyGettingStartedCommand(const QString &command)
{
    if (m_options.setClipboardText)
        m_options.setClipboardText(command);
    else
        QGuiApplication::clipboard()->setText(command);
    // Stopping and disconnecting this window's handlers from the timer leaves only the handler for
    // the newest command, so copying A then B clears B's mark 1400 ms after B, not after A.
    m_clearCopiedGettingStartedTimer->stop();
    m_clearCopiedGettingStartedTimer->disconnect(this);
    m_state->copiedGettingStartedCommand = command;
    connect(m_clearCopiedGettingStartedTimer, &QTimer::timeout, this, [this, command] {
        // Only the command this wait was started for.
        if (m_state->copiedGettingStartedCommand == command) {
            m_state->copiedGettingStartedCommand.reset();
            if (auto *page = qobject_cast<GettingStartedPage *>(m_widgetPageContent))
                page->refreshCopiedMarks();
        }
    });
    // Uses gettingStartedCopyFeedbackMs, 1400 ms by default.
    m_clearCopiedGettingStartedTimer->start(m_options.gettingStartedCopyFeedbackMs);
}
