/*
 * Keeps the main window's sheets and alerts in step with AppState and MainWindowState. The
 * constructor routes each changed field to its sync method. Each sync closes a dialog whose state
 * is gone or replaced, refreshes one that stays, or builds and opens a new one. Dialogs are held
 * in QPointer fields. Before a dialog is closed, its field is cleared and its connections to this
 * object are dropped, so its finished handler cannot write back. Dismissals flow back through
 * finished handlers that clear the state field that opened the dialog. An event filter on the
 * window keeps the composer sheet over its area.
 */
#include "gui/shell/WindowPresentations.h"

#include "core/common/Text.h"
#include "core/state/AppState.h"
#include "gui/common/AlertDialog.h"
#include "gui/common/MainWindowState.h"
#include "gui/shell/CommandHistorySheet.h"
#include "gui/shell/TaskComposerForm.h"

#include <QDialog>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

namespace {

// The window's category: what it presented, for checks on a real display.
Q_LOGGING_CATEGORY(lcShell, "tessaron.shell", QtWarningMsg)

} // namespace

WindowPresentations::WindowPresentations(
    AppState &appState, MainWindowState &state, QWidget *window, QWidget *sheetArea)
    : QObject(window), m_appState(appState), m_state(state), m_window(window), m_sheetArea(sheetArea)
{
    // Needed so eventFilter sees the window's resize and move events.
    m_window->installEventFilter(this);
    // Only the error message and the task-write failure fields concern this object; every other
    // field is ignored.
    connect(&m_appState, &AppState::changed, this, [this](AppState::Field field) {
        switch (field) {
        case AppState::Field::lastErrorMessage:
            syncErrorAlert();
            break;
        case AppState::Field::taskWriteFailure:
            syncTaskWriteAlert();
            break;
        default:
            break;
        }
    });
    connect(&m_state, &MainWindowState::changed, this, [this](MainWindowState::Field field) {
        switch (field) {
        case MainWindowState::Field::taskComposerContext:
            syncComposerSheet();
            break;
        case MainWindowState::Field::commandHistoryContext:
        case MainWindowState::Field::commandHistorySearchText:
        case MainWindowState::Field::commandHistorySelectionIndex:
            syncHistorySheet();
            break;
        case MainWindowState::Field::pendingDeleteProject:
            syncDeleteAlert();
            break;
        case MainWindowState::Field::isCreateTeamPromptVisible:
            syncCreateTeamAlert();
            break;
        default:
            break;
        }
    });
}

WindowPresentations::~WindowPresentations() = default;

void WindowPresentations::syncComposerSheet()
{
    const auto context = m_state.taskComposerContext();
    // The open sheet is replaced when the context is cleared or carries a different id; the same
    // id leaves it untouched.
    if (m_composerSheet && (!context || context->id != m_composerSheetID)) {
        QDialog *old = m_composerSheet;
        // Clearing the pointer and disconnecting before close stop the old sheet's finished
        // handler from clearing a newer context.
        m_composerSheet = nullptr;
        old->disconnect(this);
        old->close();
    }
    // Past this point a sheet exists only if the context is unchanged, so nothing is rebuilt.
    if (!context || m_composerSheet)
        return;
    auto *sheet = new QDialog(m_window);
    sheet->setObjectName(QStringLiteral("taskComposerSheet"));
    sheet->setWindowTitle(QStringLiteral("New Task"));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    // The context is copied so the callbacks keep this request even after the state moves on.
    const TaskComposerContext request = *context;
    // The cancel callback only clears the context; it does not close the sheet itself.
    auto *form = new TaskComposerForm(
        request.projectName, [this] { m_state.setTaskComposerContext(std::nullopt); },
        [this, request](const NewTaskDraft &draft) {
            TaskCreationRequest creation;
            // The workspace the sheet names while it has a board, else the active one.
            const bool namedHasBoard = m_appState.taskStore(request.projectID) != nullptr;
            const std::optional<QUuid> active = m_appState.activeProjectID();
            creation.projectID = namedHasBoard || !active ? request.projectID : *active;
            creation.title = draft.title;
            creation.acceptanceCriteria = draft.acceptanceCriteria;
            creation.description = draft.description;
            creation.priority = rawValue(draft.priority);
            creation.sizeEstimate = rawValue(draft.sizeEstimate);
            creation.initialStatus = request.initialStatus;
            m_appState.createTask(creation);
            m_state.setTaskComposerContext(std::nullopt);
        },
        sheet);
    layout->addWidget(form);
    m_composerSheet = sheet;
    m_composerSheetID = request.id;
    // The sheet covers the workspace page, its header included: a narrower
    // sheet would cut the header's controls off at its edges.
    placeComposerSheet();
    // Any dismissal clears the context, but only while it still carries this sheet's id; a newer
    // request is left alone.
    connect(sheet, &QDialog::finished, this, [this, id = request.id] {
        if (m_state.taskComposerContext() && m_state.taskComposerContext()->id == id)
            m_state.setTaskComposerContext(std::nullopt);
    });
    sheet->open();
}

void WindowPresentations::placeComposerSheet()
{
    if (!m_composerSheet || !m_sheetArea)
        return;
    // expandedTo keeps each dimension at least the sheet's minimum hint: an area of 600x400 with a
    // hint of 700x300 gives 700x400.
    const QSize size = m_sheetArea->size().expandedTo(m_composerSheet->minimumSizeHint());
    // The area's top-left is mapped to global coordinates because the dialog is a top-level
    // window.
    m_composerSheet->setGeometry(QRect(m_sheetArea->mapToGlobal(QPoint(0, 0)), size));
}

bool WindowPresentations::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        placeComposerSheet();
    // The event is passed on, not consumed, so the window still handles it.
    return QObject::eventFilter(watched, event);
}

void WindowPresentations::syncHistorySheet()
{
    const auto context = m_state.commandHistoryContext();
    // Same rule as the composer sheet: a cleared context or a different id closes the open sheet
    // before anything else.
    if (m_historySheet && (!context || context->id != m_historySheetID)) {
        CommandHistorySheet *old = m_historySheet;
        m_historySheet = nullptr;
        old->disconnect(this);
        old->close();
    }
    if (!context)
        return;
    // With the same id, a change of search text or selection refreshes the open sheet instead of
    // rebuilding it.
    if (m_historySheet) {
        m_historySheet->refresh();
        return;
    }
    auto *sheet = new CommandHistorySheet(m_state, m_window);
    m_historySheet = sheet;
    m_historySheetID = context->id;
    // A chosen row is re-emitted unchanged as this object's signal.
    connect(sheet, &CommandHistorySheet::entryChosen, this, &WindowPresentations::historyEntryChosen);
    connect(sheet, &QDialog::finished, this, [this, id = context->id] {
        if (m_state.commandHistoryContext() && m_state.commandHistoryContext()->id == id)
            m_state.setCommandHistoryContext(std::nullopt);
    });
    sheet->open();
}

void WindowPresentations::syncErrorAlert()
{
    const auto message = m_appState.lastErrorMessage();
    // A cleared message closes any open alert and opens nothing.
    if (!message) {
        if (m_errorAlert) {
            AlertDialog *old = m_errorAlert;
            m_errorAlert = nullptr;
            old->disconnect(this);
            old->close();
        }
        return;
    }
    // An empty message still opens the alert, with the text Unknown error.
    const QString text = message->isEmpty() ? QStringLiteral("Unknown error") : *message;
    // A new message while the alert is open replaces its text instead of opening a second alert.
    if (m_errorAlert) {
        m_errorAlert->setMessage(text);
        return;
    }
    auto *alert = new AlertDialog(QStringLiteral("workspaceErrorAlert"), QStringLiteral("Workspace Error"), m_window);
    alert->setMessage(text);
    alert->addButton(QStringLiteral("OK"), AlertDialog::Role::none, QStringLiteral("alertOKButton"));
    m_errorAlert = alert;
    qCInfo(lcShell).noquote() << "error alert:" << text;
    // OK and any dismissal clear the message.
    connect(alert, &QDialog::finished, this, [this] {
        m_errorAlert = nullptr;
        m_appState.setLastErrorMessage(std::nullopt);
    });
    alert->open();
}

void WindowPresentations::syncTaskWriteAlert()
{
    const auto notice = m_appState.taskWriteFailureNotice();
    if (!notice) {
        // std::exchange makes the recovery line print only once, on the change from failing to
        // saved.
        if (std::exchange(m_taskWritesFailing, false))
            qCInfo(lcShell) << "task changes are saved again";
        if (m_taskWriteAlert) {
            AlertDialog *old = m_taskWriteAlert;
            m_taskWriteAlert = nullptr;
            old->disconnect(this);
            old->close();
        }
        return;
    }
    m_taskWritesFailing = true;
    // Logged for every notice, including updates to an alert already open.
    qCWarning(lcShell).noquote() << "task write alert:" << *notice;
    if (m_taskWriteAlert) {
        m_taskWriteAlert->setMessage(*notice);
        return;
    }
    auto *alert
        = new AlertDialog(QStringLiteral("taskWriteAlert"), QStringLiteral("Task Changes Are Not Saved"), m_window);
    alert->setMessage(*notice);
    alert->addButton(QStringLiteral("OK"), AlertDialog::Role::none, QStringLiteral("alertOKButton"));
    m_taskWriteAlert = alert;
    // Dismissing only drops the pointer and leaves the notice set, so the next notice change opens
    // a fresh alert.
    connect(alert, &QDialog::finished, this, [this] { m_taskWriteAlert = nullptr; });
    alert->open();
}

void WindowPresentations::syncDeleteAlert()
{
    const auto pending = m_state.pendingDeleteProject();
    // Only a cleared pending workspace closes an open delete alert.
    if (m_deleteAlert && !pending) {
        AlertDialog *old = m_deleteAlert;
        m_deleteAlert = nullptr;
        old->disconnect(this);
        old->close();
    }
    if (!pending || m_deleteAlert)
        return;
    // Copied so the finished handler keeps this workspace's name and id.
    const BL_Workspace workspace = *pending;
    auto *alert
        = new AlertDialog(QStringLiteral("deleteWorkspaceAlert"), QStringLiteral("Delete Workspace?"), m_window);
    alert->setMessage(
        QStringLiteral("Remove ") + workspace.name + QStringLiteral(" from Tessaron and persistent imports?"));
    QPushButton *remove = alert->addButton(
        QStringLiteral("Delete"), AlertDialog::Role::destructive, QStringLiteral("alertDeleteButton"));
    alert->addButton(QStringLiteral("Cancel"), AlertDialog::Role::cancel, QStringLiteral("alertCancelButton"));
    m_deleteAlert = alert;
    connect(alert, &QDialog::finished, this, [this, alert, remove, workspace] {
        m_deleteAlert = nullptr;
        // Delete clears the sidebar selection and the last viewed ID when they point at this
        // workspace, then removes it. Cancel or any other dismissal skips all three.
        if (alert->clickedButton() == remove) {
            if (m_state.sidebarSelection() == SidebarSelection::project(workspace.id))
                m_state.setSidebarSelection(std::nullopt);
            if (m_state.lastViewedProjectID() == workspace.id)
                m_state.setLastViewedProjectID(std::nullopt);
            m_appState.removeProject(workspace.id);
        }
        // The pending workspace is cleared after every dismissal, whichever button ended it.
        m_state.setPendingDeleteProject(std::nullopt);
    });
    alert->open();
}

void WindowPresentations::syncCreateTeamAlert()
{
    const bool visible = m_state.isCreateTeamPromptVisible();
    if (m_createTeamAlert && !visible) {
        AlertDialog *old = m_createTeamAlert;
        m_createTeamAlert = nullptr;
        old->disconnect(this);
        old->close();
    }
    if (!visible || m_createTeamAlert)
        return;
    auto *alert = new AlertDialog(QStringLiteral("newTeamAlert"), QStringLiteral("New Team"), m_window);
    QLineEdit *field = alert->addTextField(QStringLiteral("Team name"));
    field->setText(m_state.createTeamNameDraft());
    // textEdited fires only for user edits, so the setText above does not write the draft back to
    // the state.
    connect(field, &QLineEdit::textEdited, this, [this](const QString &text) { m_state.setCreateTeamNameDraft(text); });
    QPushButton *create
        = alert->addButton(QStringLiteral("Create"), AlertDialog::Role::none, QStringLiteral("alertCreateButton"));
    alert->addButton(QStringLiteral("Cancel"), AlertDialog::Role::cancel, QStringLiteral("alertCancelButton"));
    alert->setMessage(QStringLiteral("Choose a team name"));
    m_createTeamAlert = alert;
    connect(alert, &QDialog::finished, this, [this, alert, create] {
        m_createTeamAlert = nullptr;
        if (alert->clickedButton() == create) {
            // A name that trims to empty is passed as nullopt.
            const QString name = Text::trimmed(m_state.createTeamNameDraft());
            m_appState.createTeam(name.isEmpty() ? std::nullopt : std::optional<QString>(name));
        }
        // After either button, the draft is reset and the prompt is marked hidden.
        m_state.setCreateTeamNameDraft(QString());
        m_state.setCreateTeamPromptVisible(false);
    });
    alert->open();
}
