/*
 * Runs the local board viewer's HTTP server and answers its requests from the main-thread state.
 * Each start builds a handler object. Through a weak host pointer and the helpers below, it moves
 * every request onto the main thread, and it answers a fallback once the host is gone. Heavier
 * reads, such as log tails and patches, then go to the router's pool. Start, stop and token
 * changes bump a generation counter, so a stop report from an earlier server is ignored. Board,
 * account and registration changes are passed on to their concerns, while task and workspace
 * creation from the page are checked and shaped here.
 */
#include "core/state/LocalViewerHost.h"

#include "core/state/ErrorReporter.h"
#include "core/state/NodeRole.h"
#include "core/state/WorkspaceDirectory.h"

#include "core/board/TaskBoardStore.h"
#include "core/board/TaskLogTail.h"
#include "core/common/Logging.h"
#include "core/common/ProcessRunner.h"
#include "core/common/Text.h"
#include "core/node/LocalTaskViewerServer.h"
#include "core/node/LocalViewerFutures.h"
#include "core/node/LocalViewerPage.h"
#include "core/node/LocalViewerRouter.h"
#include "core/platform/FolderBookmark.h"
#include "core/state/TaskLogWriter.h"
#include "core/state/WebBridge.h"
#include "core/storage/LocalFileSystemService.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>
#include <QPromise>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QtConcurrent>
#include <algorithm>

using namespace LocalViewer;

namespace {

// A future answered on the host's (the main) thread by `answer(host,
// promise)`, or with `fallback` when the host is gone, before or meanwhile.
template<typename T, typename Answer>
QFuture<T> answeredOnMainThread(const QPointer<LocalViewerHost> &weak, T fallback, Answer answer)
{
    // The host is checked before posting, so a request that arrives after the host is destroyed
    // gets the fallback at once instead of being queued.
    LocalViewerHost *host = weak.data();
    if (!host) {
        qCDebug(lcState) << "local viewer request answered with its fallback: the host is gone";
        return QtFuture::makeReadyFuture(std::move(fallback));
    }
    // The promise is shared between this function and the queued call, so it stays alive until the
    // main thread answers. The caller holds only the future.
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    // The call is queued with the host as context even when the caller is already on the main
    // thread. So `answer` always runs from the event loop and never inside the caller's stack.
    QMetaObject::invokeMethod(
        host,
        [weak, promise, fallback, answer]() mutable {
            // The host is checked again when the call runs, because it can be destroyed between
            // posting and running. In that case the fallback copy captured here is the answer.
            if (!weak) {
                promise->addResult(fallback);
                promise->finish();
                return;
            }
            // `answer` must add a result and finish the promise itself, either at once or later.
            answer(weak.data(), promise);
        },
        Qt::QueuedConnection);
    return future;
}

// Runs `work` on the main thread with the host, handing its result to the
// caller's future.
template<typename T, typename Work>
QFuture<T> onMainThread(const QPointer<LocalViewerHost> &weak, T fallback, Work work)
{
    return answeredOnMainThread(
        weak, std::move(fallback), [work](LocalViewerHost *host, const std::shared_ptr<QPromise<T>> &promise) mutable {
            // The answer is whatever `work` returns. It runs synchronously on the main thread, so
            // it must not block.
            promise->addResult(work(host));
            promise->finish();
        });
}

// The same for an operation that answers a future itself. The future is
// followed from the main thread, by a watcher that goes with the host (see
// LocalViewerFutures); once the host is gone, the caller's future ends
// without a value and the caller takes the fallback.
template<typename T, typename Work>
QFuture<T> onMainThreadAsync(const QPointer<LocalViewerHost> &weak, T fallback, Work work)
{
    return answeredOnMainThread(
        weak, fallback, [work, fallback](LocalViewerHost *host, const std::shared_ptr<QPromise<T>> &promise) mutable {
            // The inner future may end on a pool thread or after a coroutine. whenDone, which is
            // given the fallback, passes its value into the shared promise.
            LocalViewerFutures::whenDone(work(host), fallback, host, [promise](T value) {
                promise->addResult(std::move(value));
                promise->finish();
            });
        });
}

// Actions return no answer. The caller's future finishes once the work has run, or without running
// it when the host is gone, so the caller cannot tell the two cases apart.
template<typename Work> QFuture<void> actionOnMainThread(const QPointer<LocalViewerHost> &weak, Work work)
{
    LocalViewerHost *host = weak.data();
    if (!host) {
        qCDebug(lcState) << "local viewer action dropped: the host is gone";
        return QtFuture::makeReadyFuture();
    }
    auto promise = std::make_shared<QPromise<void>>();
    promise->start();
    QFuture<void> future = promise->future();
    QMetaObject::invokeMethod(
        host,
        [weak, promise, work]() mutable {
            if (weak)
                work(weak.data());
            promise->finish();
        },
        Qt::QueuedConnection);
    return future;
}

// Draws a port in 49152 to 65535. Shifting the low 16 bits right by two gives 0 to 16383, and the
// OR sets the top two bits. For example, low bits 0x1234 give 0x048D | 0xC000, which is 50317.
quint16 randomHighPort()
{
    const quint64 r = QRandomGenerator::system()->generate64();
    return static_cast<quint16>(((r & 0xFFFF) >> 2) | 0xC000);
}

// Builds 32 characters, each one of 16 lower-case hex digits drawn from the system generator, so
// the token carries 128 random bits.
QString randomToken()
{
    QString token;
    token.reserve(32);
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i)
        token.append(QLatin1Char(digits[QRandomGenerator::system()->bounded(16)]));
    return token;
}

} // namespace

// Only stores its collaborators. No server starts until startIfNeeded or ensureStarted is called.
LocalViewerHost::LocalViewerHost(const TaskLogWriter &taskLogs, const LocalFileSystemService &fileSystem,
    StateContext context, Concerns concerns, QObject *parent)
    : QObject(parent), m_taskLogs(taskLogs), m_fileSystem(fileSystem), m_context(context), m_concerns(concerns)
{
}

// Signals only on a change, so callers may set the same value repeatedly.
void LocalViewerHost::setRunning(bool running)
{
    if (m_isRunning == running)
        return;
    m_isRunning = running;
    emit runningChanged();
}

LocalViewerHost::~LocalViewerHost()
{
    // The server first: its threads end, so no handler hops here any more.
    m_server.reset();
    // A workspace or usage read still running sees the host gone when it
    // resumes; waiting for it here would only block the main thread.
    if (m_scope.runningCount() > 0)
        m_scope.shutdown(std::chrono::milliseconds(0));
}

// Turns a coroutine into a QFuture. A forwarding coroutine awaits the task and fills the shared
// promise. It lives in the host's scope, not the caller's.
template<typename T> QFuture<T> LocalViewerHost::futureOf(QCoro::Task<T> task)
{
    auto promise = std::make_shared<QPromise<T>>();
    promise->start();
    QFuture<T> future = promise->future();
    auto forward = [](QCoro::Task<T> running, std::shared_ptr<QPromise<T>> p) -> QCoro::Task<> {
        p->addResult(co_await std::move(running));
        p->finish();
    };
    m_scope.spawnWith([&] { return forward(std::move(task), promise); });
    return future;
}

// ---- Lifecycle ----

void LocalViewerHost::setOptions(LocalViewerOptions options)
{
    // Takes effect at the next start. A running server keeps the options it was built with.
    m_options = std::move(options);
}

void LocalViewerHost::startIfNeeded()
{
    // Does nothing while a server object exists, even one whose listener is gone. ensureStarted
    // clears such a server first.
    if (m_server)
        return;
    // Each start gets a new generation. The stop callback captures it, so handleStopReport can
    // tell this server's report from an earlier server's.
    const qint64 generation = ++m_generation;
    LocalTaskViewerServer::Options options;
    options.handlers = makeHandlers();
    // A token stored by regenerateToken takes precedence over a fresh one. It is cleared only once
    // a port has been bound.
    options.accessToken = m_pendingToken.value_or(m_options.tokenSource ? m_options.tokenSource() : randomToken());
    options.page = LocalViewerPage::document();
    options.requestDeadlineMs = m_options.requestDeadlineMs;
    QPointer<LocalViewerHost> weak(this);
    // The server may report its stop from its own thread, so the report is queued to the main
    // thread. When the host is already gone, the application object serves as the context and the
    // weak check drops the report.
    options.onStopped = [weak, generation] {
        QMetaObject::invokeMethod(
            weak.data() ? static_cast<QObject *>(weak.data()) : QCoreApplication::instance(),
            [weak, generation] {
                if (weak)
                    weak->handleStopReport(generation);
            },
            Qt::QueuedConnection);
    };
    auto server = std::make_unique<LocalTaskViewerServer>(std::move(options));
    // The same server object tries up to twelve ports. A port source that answers 0 uses up an
    // attempt without trying a start.
    for (int attempt = 0; attempt < 12; ++attempt) {
        const quint16 port = m_options.portSource ? m_options.portSource() : randomHighPort();
        // On success the server becomes m_server and the pending token is used up.
        if (port != 0 && server->start(port)) {
            qCDebug(lcState) << "local viewer started on port" << port << "generation" << generation;
            m_server = std::move(server);
            m_pendingToken.reset();
            setRunning(true);
            return;
        }
    }
    // After twelve failures the server object is discarded and no server is kept. The pending
    // token stays for the next attempt.
    qCWarning(lcState) << "local viewer found no free port in twelve attempts";
    setRunning(false);
    m_context.errors.setLastErrorMessage(QStringLiteral("Local viewer server failed to start on random high ports."));
}

void LocalViewerHost::ensureStarted()
{
    // Records that a start was wanted, even if this one fails. Only stop clears the mark.
    m_hasAttemptedStart = true;
    // A server that still listens is kept. One that lost its listener is replaced, and the new
    // generation from startIfNeeded makes its late stop report be ignored.
    if (m_server && m_server->hasListener()) {
        setRunning(true);
        return;
    }
    m_server.reset();
    setRunning(false);
    startIfNeeded();
}

void LocalViewerHost::stop()
{
    // The generation is bumped before stopping, so the report this stop triggers is ignored
    // instead of resetting a later server.
    m_hasAttemptedStart = false;
    ++m_generation;
    if (m_server) {
        qCDebug(lcState) << "local viewer stopped";
        m_server->stop();
        m_server.reset();
    }
    setRunning(false);
}

void LocalViewerHost::regenerateToken()
{
    // Without a listening server, the token is only kept for the next start. With one, the server
    // restarts on a freshly drawn port using the new token, so the old share URL stops working.
    m_pendingToken = m_options.tokenSource ? m_options.tokenSource() : randomToken();
    if (!m_server || !m_server->hasListener())
        return;
    m_hasAttemptedStart = true;
    // Bumped before the stop, for the same reason as in stop.
    ++m_generation;
    m_server->stop();
    m_server.reset();
    setRunning(false);
    startIfNeeded();
}

void LocalViewerHost::handleStopReport(qint64 generation)
{
    // A report from a server this host has already replaced or stopped carries an older
    // generation. Acting on it would drop the current server.
    if (generation != m_generation) {
        qCDebug(lcState) << "local viewer stop report of generation" << generation << "ignored; current"
                         << m_generation;
        return;
    }
    qCDebug(lcState) << "local viewer server stopped by itself";
    // The server ended on its own. The object is dropped and the running flag cleared, but the
    // start mark stays set.
    m_server.reset();
    setRunning(false);
}

std::optional<QUrl> LocalViewerHost::shareURL() const
{
    if (!m_server)
        return std::nullopt;
    // There is no URL until the server reports a bound, non-zero port. The token travels in the
    // query string.
    const std::optional<quint16> port = m_server->boundPort();
    if (!port || *port == 0)
        return std::nullopt;
    const QUrl url(QStringLiteral("http://localhost:%1/?token=%2").arg(*port).arg(m_server->accessToken()));
    if (!url.isValid())
        return std::nullopt;
    return url;
}

// The server's handlers: each hops to the host's (the main) thread through
// a weak reference and answers its fallback once the host is gone.
class LocalViewerHost::Handlers final : public LocalViewerHandlers
{
public:
    // Holds the host weakly, so if the server keeps this object after the host is destroyed, it
    // answers fallbacks instead of touching freed state.
    Handlers(LocalViewerHost *host, int lookupTimeoutMs) : m_host(host), m_lookupTimeoutMs(lookupTimeoutMs) { }

    // Board reads that produce their own future go through onMainThreadAsync, with an empty list
    // as the fallback.
    QFuture<QList<TaskSummary>> fetchTasks(std::optional<QUuid> projectID) override
    {
        return onMainThreadAsync(
            m_host, QList<TaskSummary> {}, [projectID](Host *s) { return s->taskSummaries(projectID); });
    }
    QFuture<std::optional<TaskDetailResponse>> fetchTaskDetails(QUuid projectID, QUuid taskID) override
    {
        return onMainThreadAsync(m_host, std::optional<TaskDetailResponse> {},
            [projectID, taskID](Host *s) { return s->taskDetails(projectID, taskID); });
    }
    QFuture<QList<WorkspaceSummary>> fetchWorkspaces() override
    {
        return onMainThread(m_host, QList<WorkspaceSummary> {}, [](Host *s) { return s->workspaceSummaries(); });
    }
    QFuture<ModelUsageAPIResponse> fetchModelUsage() override
    {
        // The fallback is stamped when the request arrives, on the server's thread, so a viewer
        // asking after the host is gone still gets a dated error answer.
        ModelUsageAPIResponse fallback;
        fallback.checkedAt = TimePoint::now();
        fallback.errorMessage = QStringLiteral("AppState unavailable");
        return onMainThreadAsync(
            m_host, fallback, [](Host *s) { return s->futureOf(s->m_concerns.healthUsage.readModelUsage()); });
    }

    QFuture<std::optional<CreateWorkspaceResponse>> createWorkspace(CreateWorkspaceRequest request) override
    {
        // Workspace creation awaits registration, so its coroutine goes through futureOf. An empty
        // optional means the request was refused or failed.
        return onMainThreadAsync(m_host, std::optional<CreateWorkspaceResponse> {},
            [request](Host *s) { return s->futureOf(s->createWorkspaceFromWeb(request)); });
    }
    QFuture<bool> createTask(CreateTaskRequest request) override
    {
        // This route awaits the board's outcome. False covers both a rejected request and a host
        // that is gone.
        return onMainThreadAsync(
            m_host, false, [request](Host *s) { return s->futureOf(s->createTaskForPeer(request)); });
    }
    QFuture<void> moveTask(MoveTaskRequest r) override
    {
        // Moves, deletions, cancels and clears return no answer, so they run as actions.
        return actionOnMainThread(
            m_host, [r](Host *s) { s->m_concerns.board.moveTask(r.taskID, r.status, r.projectID); });
    }
    QFuture<void> deleteTask(DeleteTaskRequest r) override
    {
        return actionOnMainThread(m_host, [r](Host *s) { s->m_concerns.board.deleteTask(r.taskID, r.projectID); });
    }
    QFuture<void> cancelTask(CancelTaskRequest r) override
    {
        return actionOnMainThread(m_host, [r](Host *s) {
            // A cancel without its own source is labelled as coming from a remote client.
            s->m_concerns.board.cancelRunningTask(
                r.taskID, r.projectID, r.source.value_or(QStringLiteral("remote-client-cancel")));
        });
    }
    QFuture<void> clearDoneTasks(ClearDoneTasksRequest r) override
    {
        return actionOnMainThread(m_host, [r](Host *s) { s->m_concerns.board.clearDoneTasks(r.projectID); });
    }
    QFuture<bool> delegateTask(DelegateTaskRequest r) override
    {
        // Answers the board's delegation outcome. The source defaults to the remote-client label.
        return onMainThreadAsync(m_host, false, [r](Host *s) {
            return s->futureOf(s->m_concerns.board.requestDelegationWithOutcome(
                r.taskID, r.projectID, r.source.value_or(QStringLiteral("remote-client"))));
        });
    }

    QFuture<QList<OrganizationSummary>> fetchOrganizations() override
    {
        // Account routes are answered synchronously by the account concern on the main thread.
        return onMainThread(m_host, QList<OrganizationSummary> {},
            [](Host *s) { return s->m_concerns.accounts.organizationSummaries(); });
    }
    QFuture<QList<TeamSummary>> fetchTeams(std::optional<QUuid> organizationID) override
    {
        return onMainThread(m_host, QList<TeamSummary> {},
            [organizationID](Host *s) { return s->m_concerns.accounts.teamSummaries(organizationID); });
    }
    QFuture<QList<MainNodeSummary>> fetchMainNodes(std::optional<QUuid> organizationID) override
    {
        return onMainThread(m_host, QList<MainNodeSummary> {},
            [organizationID](Host *s) { return s->m_concerns.accounts.mainNodeSummaries(organizationID); });
    }
    QFuture<std::optional<AuthContextResponse>> fetchAuthContext(
        std::optional<QString> email, std::optional<QString> googleSubjectID, std::optional<QString>) override
    {
        // The name is not used: reading the context never creates a user.
        return onMainThread(m_host, std::optional<AuthContextResponse> {},
            [email, googleSubjectID](Host *s) { return s->m_concerns.accounts.authContext(email, googleSubjectID); });
    }
    QFuture<std::optional<OrganizationSummary>> createOrganization(CreateOrganizationRequest request) override
    {
        return onMainThread(m_host, std::optional<OrganizationSummary> {},
            [request](Host *s) { return s->m_concerns.accounts.createOrganization(request); });
    }
    QFuture<std::optional<TeamSummary>> createTeam(CreateTeamRequest request) override
    {
        return onMainThread(m_host, std::optional<TeamSummary> {},
            [request](Host *s) { return s->m_concerns.accounts.createTeam(request); });
    }
    QFuture<std::optional<BL_Invite>> createInvite(CreateInviteRequest request) override
    {
        return onMainThread(m_host, std::optional<BL_Invite> {},
            [request](Host *s) { return s->m_concerns.accounts.createInvite(request); });
    }
    QFuture<std::optional<AuthContextResponse>> acceptInvite(AcceptInviteRequest request) override
    {
        return onMainThread(m_host, std::optional<AuthContextResponse> {},
            [request](Host *s) { return s->m_concerns.accounts.acceptInvite(request); });
    }

    std::optional<QString> resolveSubmitterMAC(const QString &ip) override
    {
        // Runs on the calling server thread with no move to the main thread. It blocks that thread
        // for up to the lookup timeout while the neighbour lookup runs.
        return resolveMACAddress(ip, m_lookupTimeoutMs);
    }

private:
    using Host = LocalViewerHost;
    const QPointer<LocalViewerHost> m_host;
    const int m_lookupTimeoutMs;
};

std::shared_ptr<LocalViewerHandlers> LocalViewerHost::makeHandlers()
{
    // Builds a new handler object per start, carrying the hardware-address lookup timeout from the
    // options in force at that start.
    return std::make_shared<Handlers>(this, m_options.hardwareAddressTimeoutMs);
}

// ---- Board reads ----

QFuture<QList<TaskSummary>> LocalViewerHost::taskSummaries(const std::optional<QUuid> &projectID)
{
    // A request without a project reads the active one. If there is neither, or the project has no
    // store, the answer is an empty list.
    const std::optional<QUuid> target = projectID ? projectID : m_context.workspaces.activeProjectID();
    TaskBoardStore *board = target ? m_context.workspaces.taskStore(*target) : nullptr;
    if (!board)
        return QtFuture::makeReadyFuture(QList<TaskSummary> {});
    QList<BL_Task> tasks = board->taskByID().values();
    // Sorts newest update first, then cuts to the bridge's list limit, so the limit keeps the most
    // recently changed tasks.
    std::sort(tasks.begin(), tasks.end(), [](const BL_Task &a, const BL_Task &b) { return a.updatedAt > b.updatedAt; });
    if (tasks.size() > WebBridge::kMaxTasksPerList)
        tasks.resize(WebBridge::kMaxTasksPerList);
    const QList<BL_Workspace> &projects = m_context.workspaces.projects();
    // Log paths are built only for a project in the workspace list. Otherwise every task gets an
    // empty path and no tail.
    const bool known
        = std::any_of(projects.cbegin(), projects.cend(), [&](const BL_Workspace &w) { return w.id == *target; });
    QStringList logPaths;
    for (const BL_Task &task : tasks)
        logPaths.append(known ? m_taskLogs.taskStdoutLogFilePath(*target, task.blID) : QString());
    // Copies of the tasks and paths go to the routing pool, where log tails are read off the main
    // thread. The i-th path belongs to the i-th task.
    return QtConcurrent::run(LocalViewerRouter::routingPool(), [tasks, logPaths] {
        QList<TaskSummary> summaries;
        for (qsizetype i = 0; i < tasks.size(); ++i) {
            const std::optional<QString> tail
                = logPaths[i].isEmpty() ? std::nullopt : TaskLogTail::readCached(logPaths[i]);
            summaries.append(WebBridge::taskSummary(tasks[i], tail));
        }
        return summaries;
    });
}

QFuture<std::optional<TaskDetailResponse>> LocalViewerHost::taskDetails(const QUuid &projectID, const QUuid &taskID)
{
    // An unknown project or task answers an empty optional at once.
    TaskBoardStore *board = m_context.workspaces.taskStore(projectID);
    if (!board || !board->taskByID().contains(taskID))
        return QtFuture::makeReadyFuture(std::optional<TaskDetailResponse> {});
    const BL_Task task = board->taskByID().value(taskID);
    // Runs on the main thread before the patch is read on the pool.
    m_concerns.checkpoints.finalizePendingIfNeeded(taskID, projectID);
    const QList<BL_Workspace> &projects = m_context.workspaces.projects();
    const bool known
        = std::any_of(projects.cbegin(), projects.cend(), [&](const BL_Workspace &w) { return w.id == projectID; });
    const QString logPath = known ? m_taskLogs.taskStdoutLogFilePath(projectID, taskID) : QString();
    // The pool job captures this service value instead of calling the checkpoints concern from the
    // pool.
    const TaskGitCheckpointService patches = m_concerns.checkpoints.service();
    return QtConcurrent::run(LocalViewerRouter::routingPool(), [task, logPath, patches, projectID, taskID] {
        WebBridge::DetailInputs inputs;
        if (!logPath.isEmpty())
            inputs.stdoutLogTail = TaskLogTail::readCached(logPath);
        // A diff is attached only when the task's metadata decodes as a diff artifact and the
        // patch read succeeds. Otherwise the detail goes out without one.
        if (const auto artifact = BL_TaskGitDiffArtifact::decode(task.metadata)) {
            const PatchRead patch = patches.readPatch(projectID, taskID, *artifact);
            if (patch)
                inputs.gitDiffPatch = patch.text();
        }
        return std::optional<TaskDetailResponse>(WebBridge::taskDetail(task, inputs));
    });
}

QList<WorkspaceSummary> LocalViewerHost::workspaceSummaries() const
{
    QList<WorkspaceSummary> summaries;
    // Lists only the selected team's projects. A project without a loaded store reports every
    // count as zero.
    for (const BL_Workspace &workspace : m_concerns.account.projectsForSelectedTeam()) {
        WorkspaceSummary summary {workspace.id, workspace.name, 0, 0, 0, 0, 0};
        if (TaskBoardStore *board = m_context.workspaces.taskStore(workspace.id)) {
            for (const BL_Task &task : board->taskByID()) {
                // Each task adds one to the count for its status, so the five counts add up to the
                // store's task count.
                switch (task.status) {
                case BL_TaskStatus::backlog:
                    ++summary.backlog;
                    break;
                case BL_TaskStatus::queued:
                    ++summary.queued;
                    break;
                case BL_TaskStatus::inProgress:
                    ++summary.inProgress;
                    break;
                case BL_TaskStatus::completed:
                    ++summary.completed;
                    break;
                case BL_TaskStatus::failed:
                    ++summary.failed;
                    break;
                }
            }
        }
        summaries.append(summary);
    }
    return summaries;
}

// ---- Board changes ----

bool LocalViewerHost::createTaskFromWeb(const CreateTaskRequest &request)
{
    // Hands the request to the board without waiting. True means only that the request was valid,
    // not that the task was stored.
    const std::optional<TaskCreationRequest> creation = taskCreationFromWeb(request);
    if (!creation)
        return false;
    m_concerns.board.createTask(*creation);
    return true;
}

QCoro::Task<bool> LocalViewerHost::createTaskForPeer(CreateTaskRequest request)
{
    const std::optional<TaskCreationRequest> creation = taskCreationFromWeb(request);
    if (!creation)
        co_return false;
    // Unlike createTaskFromWeb, this answers the board's own outcome.
    co_return co_await m_concerns.board.createTaskWithOutcome(*creation);
}

std::optional<TaskCreationRequest> LocalViewerHost::taskCreationFromWeb(const CreateTaskRequest &request)
{
    // Picks the project in this order: the request's, the active one, the selected team's first,
    // then the first of all projects. The chosen project must have a task store.
    std::optional<QUuid> target = request.projectID;
    if (!target)
        target = m_context.workspaces.activeProjectID();
    if (!target) {
        const QList<BL_Workspace> visible = m_concerns.account.projectsForSelectedTeam();
        const QList<BL_Workspace> &projects = m_context.workspaces.projects();
        if (!visible.isEmpty())
            target = visible.front().id;
        else if (!projects.isEmpty())
            target = projects.front().id;
    }
    if (!target || !m_context.workspaces.taskStore(*target))
        return std::nullopt;
    const QString description = Text::trimmed(request.description);
    // A blank description rejects the request, and nothing is reported to the user.
    if (description.isEmpty())
        return std::nullopt;

    // Submitter fields go into the metadata only when present and non-empty.
    QJsonObject metadata {{"source", "local_web"}};
    auto put = [&metadata](const char *key, const std::optional<QString> &value) {
        if (value && !value->isEmpty())
            metadata.insert(QLatin1String(key), *value);
    };
    put("submitter_ip", request.submitterIP);
    put("submitter_mac", request.submitterMAC);
    std::optional<QString> username;
    // Without a given name, only a request from no address or a loopback address is credited to
    // this machine's user. A request from any other address gets no username.
    if (request.submitterUsername && !request.submitterUsername->isEmpty()) {
        username = request.submitterUsername;
    } else {
        const QString ip = request.submitterIP.value_or(QString());
        if (ip.isEmpty() || ip == QLatin1String("127.0.0.1") || ip == QLatin1String("::1"))
            username = TaskCreation::currentSubmitterUsername();
    }
    put("submitter_username", username);

    // The page sends the description alone: it is the title (cut), the
    // criteria and the description. A client node adds the composer's own
    // fields; its description is the title when the composer had none, and
    // then the task has none either.
    TaskCreationRequest creation;
    creation.projectID = *target;
    const QString title = Text::trimmed(request.title.value_or(QString()));
    // For example, a page request with description "Fix login" and no title gets title "Fix
    // login", criteria "Fix login", and the description is kept. A client request with title and
    // description both "Fix login" gets no description.
    creation.title = title.isEmpty() ? Text::cutToGraphemes(description, 80) : title;
    creation.acceptanceCriteria = request.acceptanceCriteria.value_or(description);
    if (title.isEmpty() || description != title)
        creation.description = description;
    // Priority and size default to medium and M when the request gives none.
    creation.priority = request.priority.value_or(QStringLiteral("medium"));
    creation.sizeEstimate = request.sizeEstimate.value_or(QStringLiteral("M"));
    creation.initialStatus = request.status;
    creation.additionalMetadata = metadata;
    return creation;
}

QCoro::Task<std::optional<CreateWorkspaceResponse>> LocalViewerHost::createWorkspaceFromWeb(
    CreateWorkspaceRequest request)
{
    // A client node never creates workspaces here. This rejection and the others up to the folder
    // check return empty without reporting an error.
    if (m_context.nodeRole.isClientNodeMode())
        co_return std::nullopt;
    const QString name = Text::trimmed(request.name);
    if (name.isEmpty())
        co_return std::nullopt;
    const std::optional<QString> folderName = WebBridge::sanitizedWorkspaceDirectoryName(name);
    if (!folderName)
        co_return std::nullopt;
    // Failures after the checks are reported both to the window's error message and to the account
    // log.
    auto fail = [this](const QString &description) {
        qCWarning(lcState) << "web workspace creation failed:" << description;
        m_context.errors.setLastErrorMessage(QStringLiteral("Unable to create workspace: ") + description);
        m_concerns.account.appendLog(QStringLiteral("Web workspace creation failed: ") + description);
    };
    const Result<QString> rootResult = m_concerns.registration.managedWorkspaceRootDirectoryURL();
    if (!rootResult) {
        fail(rootResult.errorMessage());
        co_return std::nullopt;
    }
    // The root is cleaned, so the prefix check below compares normalised paths.
    const QString root = QDir::cleanPath(*rootResult);
    const QString folder = WebBridge::uniqueWorkspaceDirectoryURL(root, *folderName);
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    // Keeps the new folder inside the root. With root /w the prefix is /w/, so /w/app passes while
    // /wx/app does not.
    if (!folder.startsWith(prefix))
        co_return std::nullopt;
    if (!QDir().mkpath(folder)) {
        fail(QStringLiteral("The folder could not be created: %1").arg(folder));
        co_return std::nullopt;
    }
    const Result<BL_WorkspaceConfig> config = m_fileSystem.initializeProject(folder, name, 4);
    if (!config) {
        fail(config.errorMessage());
        co_return std::nullopt;
    }
    const Result<QByteArray> bookmark = FolderBookmark::create(folder);
    if (!bookmark) {
        fail(bookmark.errorMessage());
        co_return std::nullopt;
    }
    // The host may be destroyed while the registration is awaited, so it is checked before any
    // member is touched.
    QPointer<LocalViewerHost> self(this);
    const Result<void> registered = co_await m_concerns.registration.registerWorkspace(folder, *config, *bookmark);
    if (!self)
        co_return std::nullopt;
    if (!registered) {
        fail(registered.errorMessage());
        co_return std::nullopt;
    }
    std::optional<QUuid> id;
    // The new workspace's id is found by matching its root path in the workspace list.
    for (const BL_Workspace &workspace : m_context.workspaces.projects()) {
        if (workspace.rootPath == folder) {
            id = workspace.id;
            break;
        }
    }
    // Without a match, the answer carries a fresh random id and zero counts. With a match, the
    // counts come from workspaceSummaries, which lists only the selected team's projects, so a
    // project outside that team keeps the zeros.
    WorkspaceSummary summary {id.value_or(QUuid::createUuid()), name, 0, 0, 0, 0, 0};
    if (id) {
        for (const WorkspaceSummary &candidate : workspaceSummaries()) {
            if (candidate.id == *id)
                summary = candidate;
        }
    }
    co_return CreateWorkspaceResponse {summary, folder};
}

std::optional<QString> LocalViewerHost::resolveMACAddress(const QString &ip, int timeoutMs)
{
    // Asks `ip neigh show` for the address's neighbour entry, synchronously, with standard error
    // discarded and the caller's timeout.
    ProcessRequest request;
    request.program = QStringLiteral("ip");
    request.arguments = {QStringLiteral("neigh"), QStringLiteral("show"), ip};
    request.discardStandardError = true;
    request.timeoutMs = timeoutMs;
    const ProcessResult result = ProcessRunner::runBlocking(request);
    // Any run that does not succeed, including one that times out, yields no address.
    if (!result.succeeded())
        return std::nullopt;
    // Decodes as stateless UTF-8. Invalid bytes yield no address instead of a mangled one.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString output = decoder.decode(result.standardOutput);
    if (decoder.hasError())
        return std::nullopt;
    return WebBridge::firstHardwareAddress(output);
}
