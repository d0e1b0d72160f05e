/*
 * Hosts one KanbanBoardView for the selected workspace, or a placeholder when that workspace has
 * no task store. rebuild() is the only place a board is made: it runs on setWorkspace() and
 * whenever the application state reports its task stores or project list changed, and it returns
 * early when the current board already uses the same store and project. The new board receives its
 * environment (clock, patch reader, log paths, reveal, screen size) and its callbacks as closures
 * holding the AppState pointer and the project id by value, so each board's actions go to the
 * workspace it was built for. Revealing a file goes through m_reveal, which starts as the D-Bus
 * file manager call.
 */
#include "gui/board/WorkspaceBoardHost.h"

#include "core/board/TaskDetailPresentation.h"
#include "core/state/AppState.h"
#include "gui/board/BoardLogging.h"
#include "gui/board/KanbanBoardView.h"
#include "gui/common/MainWindowState.h"
#include "gui/common/PageWidgets.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

WorkspaceBoardHost::WorkspaceBoardHost(AppState &appState, MainWindowState &windowState, QWidget *parent)
    : QWidget(parent), m_appState(appState), m_windowState(windowState), m_reveal(&revealInFileManager)
{
    setObjectName(QStringLiteral("taskBoard"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_placeholder = new PlaceholderView(QStringLiteral("taskBoardPlaceholder"), QStringLiteral("Task Board"), this);
    layout->addWidget(m_placeholder);
    // Only task store and project list changes can alter which board, if any, is shown; rebuild()
    // itself returns early when nothing about the board changed.
    connect(&m_appState, &AppState::changed, this, [this](AppState::Field field) {
        if (field == AppState::Field::taskStores || field == AppState::Field::projects)
            rebuild();
    });
}

WorkspaceBoardHost::~WorkspaceBoardHost() = default;

void WorkspaceBoardHost::setWorkspace(const QUuid &workspaceID)
{
    // The same id is skipped only while a board exists; with no board (for example its store was
    // missing before) the same id rebuilds again.
    if (m_workspaceID == workspaceID && m_board)
        return;
    m_workspaceID = workspaceID;
    rebuild();
}

void WorkspaceBoardHost::revealInFileManager(const QString &path)
{
    // Asked without waiting; when no file manager answers, the folder opens.
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"), QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URIs and a startup id; the startup id is left empty.
    call << QStringList {QUrl::fromLocalFile(path).toString()} << QString();
    // The function is static, so the watcher is parented to the application, not to a host. After
    // 3000 ms without an answer the call fails and the folder fallback runs.
    auto *watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 3000), qApp);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, qApp, [watcher, path] {
        // Deferred deletion leaves the watcher readable for the rest of this slot.
        watcher->deleteLater();
        if (watcher->isError()) {
            qCInfo(lcBoardView).noquote()
                << "no file manager showed the log (" << watcher->error().message() << "); opening its folder";
            QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
        }
    });
}

void WorkspaceBoardHost::requestNewQueuedTask()
{
    // Only a board that is shown takes the request; with no board or a hidden one it is dropped.
    if (m_board && m_board->isVisible())
        m_board->requestCreate(BL_TaskStatus::queued);
}

void WorkspaceBoardHost::rebuild()
{
    TaskBoardStore *store = m_workspaceID.isNull() ? nullptr : m_appState.taskStore(m_workspaceID);
    std::optional<BL_Workspace> workspace;
    // A linear scan; if two projects share the id, the last one wins.
    for (const BL_Workspace &candidate : m_appState.projects())
        if (candidate.id == m_workspaceID)
            workspace = candidate;
    // Same store object and same project: the existing board is kept instead of being recreated.
    if (m_board && store && &m_board->store() == store && m_board->projectID() == m_workspaceID)
        return;
    if (m_board) {
        // m_board is cleared before the old board is hidden, and deletion is deferred, because a
        // callback from that board can change AppState and reach this method while the board is
        // still on the call stack.
        KanbanBoardView *old = m_board;
        m_board = nullptr;
        old->hide();
        old->deleteLater();
    }
    // With a store but no matching project, neither the placeholder nor a board is shown.
    m_placeholder->setDetail(workspace ? workspace->rootPath : QString());
    m_placeholder->setVisible(!store);
    if (!store || !workspace)
        return;

    // The closures hold these copies rather than the host's fields, so a later setWorkspace() does
    // not redirect an old board's actions.
    const QUuid projectID = m_workspaceID;
    AppState *state = &m_appState;
    BoardEnvironment environment;
    environment.clock = &m_appState.clock();
    environment.patchReader = m_appState.taskGitCheckpointService();
    environment.stdoutLogPath = [state](const QUuid &project, const QUuid &task) {
        return state->taskLogWriter().taskStdoutLogFilePath(project, task);
    };
    // m_reveal is read when the closure is called, so a handler set after the board was built
    // still applies.
    environment.reveal = [this](const QString &path) {
        if (m_reveal)
            m_reveal(path);
    };
    environment.downloadsFolder = [] { return TaskDetailPresentation::downloadsFolder(); };
    // With no primary screen the size is reported as absent.
    environment.screenSize = []() -> std::optional<QSizeF> {
        if (QScreen *screen = QGuiApplication::primaryScreen())
            return QSizeF(screen->availableGeometry().size());
        return std::nullopt;
    };

    BoardCallbacks callbacks;
    callbacks.onDelegateTask
        = [state, projectID](const QUuid &id) { state->requestDelegation(id, projectID, QStringLiteral("manual")); };
    callbacks.onMarkWorkerDone = [state, projectID](const QUuid &id) { state->markWorkerDone(id, projectID); };
    callbacks.onDeleteTask = [state, projectID](const QUuid &id) { state->closeTaskFromBoard(id, projectID); };
    callbacks.onClearDoneTasks = [state, projectID] { state->clearDoneTasks(projectID); };
    // The project name is looked up at call time, so it follows renames; it stays empty when the
    // project no longer exists. Each call makes a fresh composer context id.
    callbacks.onCreateTaskInStatus = [this, state, projectID](BL_TaskStatus status) {
        QString name;
        for (const BL_Workspace &candidate : state->projects())
            if (candidate.id == projectID)
                name = candidate.name;
        m_windowState.setTaskComposerContext(TaskComposerContext {QUuid::createUuid(), projectID, name, status});
    };
    callbacks.onMoveTask
        = [state, projectID](const QUuid &id, BL_TaskStatus status) { state->moveTask(id, status, projectID); };
    callbacks.onOpenURLInWorkspace = [state, projectID](const QString &url) {
        state->setBrowserURL(url, projectID);
        state->setBrowserSidebarVisible(true, projectID);
    };
    callbacks.onTaskDetailsOpened
        = [state, projectID](const QUuid &id) { state->reconcileTaskGitCheckpointIfNeeded(id, projectID); };
    callbacks.onTaskDetailVisibilityChanged = [this](bool visible) { m_windowState.setTaskDetailVisible(visible); };

    // The board is a child of this host; m_board is a QPointer, so it reads null if the board is
    // destroyed elsewhere.
    m_board = new KanbanBoardView(
        *store, projectID, workspace->rootPath, std::move(environment), std::move(callbacks), this);
    layout()->addWidget(m_board);
}
