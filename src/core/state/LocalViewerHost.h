#pragma once

#include "core/agenttools/ModelUsageSnapshot.h"
#include "core/common/CoroutineScope.h"
#include "core/common/Result.h"
#include "core/model/BL_Invite.h"
#include "core/model/BL_Task.h"
#include "core/model/BL_Workspace.h"
#include "core/node/LocalViewerHandlers.h"
#include "core/node/LocalViewerRecords.h"
#include "core/state/AccountAccess.h"
#include "core/state/HealthUsageSource.h"
#include "core/state/LocalViewerAccounts.h"
#include "core/state/LocalViewerOptions.h"
#include "core/state/LocalViewerStatus.h"
#include "core/state/StateContext.h"
#include "core/state/TaskBoardActions.h"
#include "core/state/TaskCheckpoints.h"
#include "core/state/TaskCreation.h"
#include "core/state/WorkspaceRegistration.h"
#include "core/storage/TaskGitCheckpointService.h"

#include <QByteArray>
#include <QCoroTask>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <memory>
#include <optional>

class LocalFileSystemService;
class LocalTaskViewerServer;
class TaskBoardStore;
class TaskLogWriter;

// The host of the local board server: when the server runs (started only on
// request, on a random high port, restarted under a new token), and how its
// requests are answered. The server calls its handlers on its own threads;
// each hops to this object's (the main) thread, reaches the concerns it was
// given there and answers its fallback once the host is gone. Log tails and
// patches are read on the server's routing pool, never on the main thread.
class LocalViewerHost final : public QObject, public LocalViewerStatus
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LocalViewerHost)

public:
    // The concerns the host's requests reach; all of them outlive the host.
    struct Concerns
    {
        // The debug log and the workspaces the selected team sees.
        AccountAccess &account;
        // The account routes' answers.
        LocalViewerAccounts &accounts;
        // Every board change a peer sends, through the actions of the role
        // this node plays now: a client node sends them on to its main node.
        TaskBoardActions &board;
        // A workspace made from the web joins the registry.
        WorkspaceRegistration &registration;
        // The patch reader and the finishing of a pending diff.
        TaskCheckpoints &checkpoints;
        // A fresh model-usage read.
        HealthUsageSource &healthUsage;
    };

    // `taskLogs` names the log files whose tails are read, `fileSystem` sets
    // up a workspace made from the web; both must outlive the host.
    LocalViewerHost(const TaskLogWriter &taskLogs, const LocalFileSystemService &fileSystem, StateContext context,
        Concerns concerns, QObject *parent = nullptr);
    // Stops the server first: no handler reaches the concerns afterwards.
    ~LocalViewerHost() override;

    // ---- Lifecycle ----
    // Replaces the ports, tokens and time-outs the server is made with.
    void setOptions(LocalViewerOptions options);
    // Starts a server when none exists: up to twelve random high ports, else
    // the window's error message.
    void startIfNeeded();
    // Marks that the user asked for the server and (re)starts it unless one
    // is listening.
    void ensureStarted();
    void stop();
    // A new token: a listening server restarts under it, else the next start
    // takes it.
    void regenerateToken();
    // The server's stop report, on the main thread: counts only for the
    // generation the server was made in.
    void handleStopReport(qint64 generation);
    // http://localhost:<port>/?token=<token> while a server has a port.
    std::optional<QUrl> shareURL() const override;

    LocalTaskViewerServer *server() const { return m_server.get(); }
    qint64 generation() const { return m_generation; }
    const std::optional<QString> &pendingToken() const { return m_pendingToken; }
    bool hasAttemptedStart() const override { return m_hasAttemptedStart; }
    // Whether a server is listening; announced by runningChanged.
    bool isRunning() const override { return m_isRunning; }

    // The server's handlers: each reaches this host on the main thread
    // through a weak reference and answers its fallback when it is gone.
    std::shared_ptr<LocalViewerHandlers> makeHandlers();

    // ---- The web bridge ----
    // The newest twenty tasks of the workspace (else the active one); the log
    // tails are read on the routing pool.
    QFuture<QList<LocalViewer::TaskSummary>> taskSummaries(const std::optional<QUuid> &projectID);
    // The task with its log tail and its patch (read on the routing pool);
    // nothing for a task the board does not hold.
    QFuture<std::optional<LocalViewer::TaskDetailResponse>> taskDetails(const QUuid &projectID, const QUuid &taskID);
    // The selected team's workspaces with their tasks counted per column.
    QList<LocalViewer::WorkspaceSummary> workspaceSummaries() const;
    // A task described on the web page or sent by a client node, in the
    // requested workspace, else the active one, else the first visible, else
    // the first registered; false without a board or with a blank
    // description. The request's title, criteria, priority and size are
    // taken when present.
    bool createTaskFromWeb(const LocalViewer::CreateTaskRequest &request);
    // The same for a peer of the board server, ending once the task is made
    // or, on a client node, once the main node answered: false also when
    // the main node refused it or could not be reached.
    QCoro::Task<bool> createTaskForPeer(LocalViewer::CreateTaskRequest request);
    // A new managed workspace folder, set up and registered; nothing on a
    // client node, for a name without usable characters or on any failure
    // (which the window's error message and the debug log then tell).
    QCoro::Task<std::optional<LocalViewer::CreateWorkspaceResponse>> createWorkspaceFromWeb(
        LocalViewer::CreateWorkspaceRequest request);

    // "/usr/bin/env ip neigh show <ip>": the first hardware address printed,
    // lower case; nothing on any failure or after `timeoutMs`. Blocks the
    // calling thread; never call it on the main thread or the global pool.
    static std::optional<QString> resolveMACAddress(const QString &ip, int timeoutMs = 2000);

signals:
    void runningChanged();

private:
    class Handlers;

    void setRunning(bool running);
    // The task a web request describes; nothing without a board or with a
    // blank description.
    std::optional<TaskCreationRequest> taskCreationFromWeb(const LocalViewer::CreateTaskRequest &request);
    // A coroutine's result as a future; the coroutine runs on in the scope.
    template<typename T> QFuture<T> futureOf(QCoro::Task<T> task);

    const TaskLogWriter &m_taskLogs;
    const LocalFileSystemService &m_fileSystem;
    StateContext m_context;
    Concerns m_concerns;
    bool m_isRunning = false;
    LocalViewerOptions m_options;
    qint64 m_generation = 0;
    bool m_hasAttemptedStart = false;
    std::optional<QString> m_pendingToken;
    std::unique_ptr<LocalTaskViewerServer> m_server;
    CoroutineScope m_scope {QStringLiteral("local viewer")}; // last: its coroutines end before the state above
};
