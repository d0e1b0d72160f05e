#pragma once

#include "core/board/TaskBoardStore.h"
#include "core/common/CoroutineScope.h"
#include "core/common/TimePoint.h"
#include "core/model/BL_Auth.h"
#include "core/model/BL_Task.h"
#include "core/model/BL_Workspace.h"
#include "core/node/ClientNodeSyncSchedule.h"
#include "core/node/MainNodeClient.h"
#include "core/node/MainNodeConnection.h"
#include "core/platform/ApplicationActivity.h"
#include "core/state/MainNodeLink.h"
#include "core/state/TaskBoardActions.h"
#include "core/state/TaskCreation.h"

#include <QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <memory>
#include <optional>

class AppSettings;
class ErrorReporter;
class NodeRole;
class WebPreviewController;
class WorkerPool;
class WorkspaceDirectory;

// The node's life as a mirror of a main node in client-node mode: the saved
// connection, the sync that fills the workspaces and boards from the main
// node's bootstrap answer, the board actions sent to the main node (the
// board actions of a client node), and the switch between the modes, which
// puts the node's own workspaces aside and brings the very same objects
// back. Owns that state and announces each change. Main thread only.
class ClientNode final : public QObject, public MainNodeConnectionSource, public MainNodeLink, public TaskBoardActions
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ClientNode)

public:
    static constexpr qint64 defaultPort = 18789;
    static inline const QString ownRunsActiveMessage
        = QStringLiteral("Finish or cancel running tasks before switching to client-node mode.");

    // What the client node works with; all of it outlives it.
    struct Services
    {
        AppSettings &settings;
        // The stored node type; the mode switch changes it.
        NodeRole &role;
        const Clock &clock;
        ApplicationActivity activity;
        WorkspaceDirectory &workspaces;
        WebPreviewController &preview;
        const WorkerPool &workerPool;
        ErrorReporter &errors;
        MainNodeClient::Options requests;
        // Seconds between the timer's syncs ("interval"); no timer when 0.
        double pollInterval = 0;
    };

    // Loads the connection (new keys, else their legacy twins, copied over;
    // a missing port is 18789 and saved at once).
    explicit ClientNode(Services services, QObject *parent = nullptr);
    ~ClientNode() override;

    // ---- Connection ----
    const QString &clientNodeHost() const { return m_connection.host; }
    qint64 clientNodePort() const { return m_connection.port; }
    const QString &clientNodeAccessToken() const { return m_connection.accessToken; }
    MainNodeConnection mainNodeConnection() const override { return m_connection; }
    // Trims host and token, clamps the port into 0 to 65535, saves all
    // three and clears the sync error. Nothing is tried here.
    void updateClientNodeConnection(const QString &host, qint64 port, const std::optional<QString> &accessToken);
    const std::optional<QString> &clientNodeSyncError() const { return m_syncError; }
    const std::optional<TimePoint> &clientNodeLastSyncAt() const { return m_lastSyncAt; }

    // ---- Requests ----
    MainNodeClient &mainNode() { return *m_client; }
    QCoro::Task<ClientNodePing> checkClientNodePing() override { return m_client->checkClientNodePing(); }
    QCoro::Task<ModelUsageAPIResponse> fetchClientNodeModelUsage() override
    {
        return m_client->fetchClientNodeModelUsage();
    }

    // ---- Sync ----
    // Asks admission once; queues the reason while a sync runs; otherwise
    // reads the main node's bootstrap answer and, when it still belongs to
    // this mode generation, applies it. Returns when this call's sync ended.
    QCoro::Task<> syncFromClientNode(QString reason);
    // The same, started on its own (the timer's tick); runs on while it waits.
    void requestSync(const QString &reason);
    bool shouldAttemptClientNodeSync(const QString &reason);
    const ClientNodeSyncSchedule &schedule() const { return m_schedule; }
    bool isClientNodeSyncInFlight() const { return m_schedule.isInFlight(); }

    // ---- Board actions, sent to the main node ----
    // Each returns at once; its request runs on, and a success asks for a
    // sync. A failure shows in the sync error and in the error alert.
    // Nothing changes here: the next sync shows the main node's answer.
    void createTask(const TaskCreationRequest &request) override;
    void requestDelegation(const QUuid &taskID, const QUuid &projectID, const QString &source) override;
    // The same two, ending once the main node answered: false when the
    // request was refused or could not be sent (shown as above too).
    QCoro::Task<bool> createTaskWithOutcome(TaskCreationRequest request) override;
    QCoro::Task<bool> requestDelegationWithOutcome(QUuid taskID, QUuid projectID, QString source) override;
    // Moves the task to completed on the main node.
    void markWorkerDone(const QUuid &taskID, const QUuid &projectID) override;
    void moveTask(const QUuid &taskID, BL_TaskStatus status, const QUuid &projectID) override;
    // The status on the mirrored board.
    std::optional<BL_TaskStatus> statusOnBoard(const QUuid &taskID, const QUuid &projectID) const override;
    void cancelRunningTask(const QUuid &taskID, const QUuid &projectID, const QString &source) override;
    void deleteTask(const QUuid &taskID, const QUuid &projectID) override;
    void clearDoneTasks(const QUuid &projectID) override;
    // Posts one action and gives whether the main node took it (2xx).
    QCoro::Task<bool> sendClientNodeMutation(QString path, QJsonObject body);
    // USER of this process; when unset, the login name of the user.
    static QString submitterUsername();

    // ---- The mode switch ----
    // On: refused while an own task runs or a worker is assigned; puts the
    // own state aside, stops the watchers and asks for a "mode-enabled"
    // sync. Off: brings the own state back and restarts the watchers from
    // the bookmark file. A request for the mode in force does nothing.
    void setClientNodeModeEnabled(bool enabled);
    // Start-up in client-node mode: the restored own workspaces are put
    // aside before the first sync replaces them.
    void keepOwnStateAside();
    // An accepted cloud sign-in makes the node a main node: in client-node
    // mode that is the whole switch-off, otherwise only the type is set.
    // (The account session announces the sign-in; the state connects it.)
    void becomeMainNodeAfterSignIn();
    bool hasOwnStateAside() const { return m_ownState.has_value(); }
    // The boards of the own workspaces while they are put aside; none else.
    QHash<QUuid, std::shared_ptr<TaskBoardStore>> ownTaskStoresAside() const
    {
        return m_ownState ? m_ownState->taskStores : QHash<QUuid, std::shared_ptr<TaskBoardStore>>();
    }

signals:
    void connectionChanged();
    void syncErrorChanged();
    void lastSyncAtChanged();
    // A line for the account debug log.
    void logLine(const QString &line);
    // A sync filled the board of this workspace (its runs are to be squared).
    void boardSynced(const QUuid &projectID);
    // The mode went on and the own workspaces were put aside: their
    // task-file watchers are to stop.
    void ownWorkspacesPutAside();
    // The own workspaces are shown again: the ones without a watcher are to
    // be watched again from their bookmarks.
    void ownWorkspacesBack();

private:
    struct OwnState
    {
        QList<BL_Workspace> projects;
        QHash<QUuid, std::shared_ptr<TaskBoardStore>> taskStores;
        QHash<QUuid, qint64> agentCounts;
        QHash<QUuid, qint64> runningCounts;
        QSet<QUuid> browserSidebar;
        QHash<QUuid, QString> browserURLs;
        QHash<QUuid, qint64> browserRefreshTokens;
        std::optional<QUuid> activeProjectID;
    };

    void loadSettings();
    void setSyncError(const std::optional<QString> &message);
    void setLastSyncAt(const std::optional<TimePoint> &at);
    // The tasks of an answer made for the board of `target`.
    struct MirroredBoard
    {
        std::optional<QUuid> target;
        QList<BL_Task> tasks;
    };
    void applyAnswer(const LocalViewer::BootstrapResponse &answer, const MirroredBoard &board);
    bool ownRunsActive() const;
    void restoreOwnState();
    // Sends the action on its own coroutine; `failureMessage` when the
    // sync error says nothing.
    void forward(QString path, QJsonObject body, QString reason, QString failureMessage);
    // Sends the action and ends with whether the main node took it; a
    // success asks for a sync, a failure sets the error alert.
    QCoro::Task<bool> send(QString path, QJsonObject body, QString reason, QString failureMessage);
    // The create request's body; nothing (and the error alert) without a
    // title or description.
    std::optional<QJsonObject> createBody(const TaskCreationRequest &request);

    bool isClientNodeMode() const;

    Services m_services;
    MainNodeConnection m_connection;
    std::optional<QString> m_syncError;
    std::optional<TimePoint> m_lastSyncAt;
    ClientNodeSyncSchedule m_schedule;
    std::optional<OwnState> m_ownState;
    std::unique_ptr<MainNodeClient> m_client;
    QTimer m_pollTimer;
    CoroutineScope m_scope {QStringLiteral("client node")};
};
