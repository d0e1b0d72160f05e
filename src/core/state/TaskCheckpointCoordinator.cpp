#include "core/state/TaskCheckpointCoordinator.h"

#include "core/board/TaskBoardStore.h"
#include "core/common/FutureResult.h"
#include "core/common/InFlight.h"
#include "core/common/Logging.h"
#include "core/state/NodeRole.h"
#include "core/state/TaskPersistence.h"
#include "core/state/WorkspaceDirectory.h"

#include <QScopeGuard>
#include <algorithm>

namespace {

bool hasEnded(BL_TaskStatus status)
{
    return status == BL_TaskStatus::completed || status == BL_TaskStatus::failed;
}

} // namespace

TaskCheckpointCoordinator::TaskCheckpointCoordinator(
    QString dataDirectory, const Clock &clock, StateContext context, PreviewRefresh &preview, QObject *parent)
    : QObject(parent),
      m_dataDirectory(std::move(dataDirectory)),
      m_clock(clock),
      m_context(context),
      m_preview(preview),
      m_scope(QStringLiteral("git checkpoints"))
{
}

TaskCheckpointCoordinator::~TaskCheckpointCoordinator()
{
    // No waiting here: a running capture resumes on this thread, so it could
    // not end while this one blocks. It sees the cancellation when it lands
    // and drops its result.
    m_scope.cancellation().cancel();
}

TaskGitCheckpointService TaskCheckpointCoordinator::service() const
{
    TaskGitCheckpointService service(m_dataDirectory, m_clock);
    service.setStopToken(m_capturesEnded);
    return service;
}

void TaskCheckpointCoordinator::endCaptures()
{
    if (m_capturesEnded.isCancelled())
        return;
    qCDebug(lcState) << "ending the git checkpoints under way";
    m_capturesEnded.cancel();
}

std::optional<TaskGitCheckpointService::CaptureContext> TaskCheckpointCoordinator::captureContext(
    const QUuid &taskID, const QUuid &projectID) const
{
    // The git commands run on the recorded root path; the patch goes to the
    // workspace's task-log folder, which the service creates when it writes.
    for (const BL_Workspace &workspace : m_context.workspaces.projects()) {
        if (workspace.id == projectID)
            return TaskGitCheckpointService::CaptureContext {projectID, taskID, workspace.rootPath};
    }
    return std::nullopt;
}

std::optional<BL_TaskGitDiffArtifact> TaskCheckpointCoordinator::storedArtifact(
    const QUuid &taskID, const QUuid &projectID) const
{
    const TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
    const auto task = store ? store->task(taskID) : std::nullopt;
    if (!task)
        return std::nullopt;
    return BL_TaskGitDiffArtifact::decode(task->metadata);
}

void TaskCheckpointCoordinator::captureBefore(const QUuid &taskID, const QUuid &projectID)
{
    if (m_context.nodeRole.isClientNodeMode())
        return;
    // A capture already running stands for this request too.
    if (m_beforeInFlightTaskIDs.contains(taskID))
        return;
    const auto context = captureContext(taskID, projectID);
    if (!context)
        return;
    // A task that has its start checkpoint keeps it, also when it is worked
    // on again after it ended: the diff then spans every run.
    if (const auto stored = storedArtifact(taskID, projectID);
        stored && (stored->state == BL_TaskGitDiffState::pending || stored->state == BL_TaskGitDiffState::ready))
        return;
    m_scope.spawnWith([&] { return runBefore(*context); });
}

QCoro::Task<> TaskCheckpointCoordinator::runBefore(TaskGitCheckpointService::CaptureContext context)
{
    InFlightEntry<QUuid> inFlight(m_beforeInFlightTaskIDs, context.taskID, {}, this);
    const CancellationToken cancelled = m_scope.cancellation();
    // However the capture ends, an exception included, its dispatch stops
    // waiting for it, and a later run of the task waits for its own start
    // capture again.
    auto landed = qScopeGuard([this, cancelled, taskID = context.taskID] {
        if (cancelled.isCancelled())
            return;
        m_overtakenStartTaskIDs.remove(taskID);
        startCaptureLanded(taskID, Settle::later);
    });
    qCDebug(lcState) << "start checkpoint of task" << context.taskID << "begins";
    const BL_TaskGitDiffArtifact artifact = co_await futureResult(service().captureBeforeInBackground(context));
    if (cancelled.isCancelled() || m_capturesEnded.isCancelled())
        co_return;
    inFlight.release();
    BL_TaskGitDiffArtifact stored = artifact;
    if (m_overtakenStartTaskIDs.remove(context.taskID) && stored.state == BL_TaskGitDiffState::pending) {
        // The agent was at work while this checkpoint read the tree.
        stored.isExact = false;
        stored.errorMessage = kOvertakenStartNotice.arg(QString::number(m_startWaitLimit.count() / 1000.0));
    }
    apply(stored, context.taskID, context.projectID);
    landed.dismiss();
    startCaptureLanded(context.taskID, Settle::now);
}

void TaskCheckpointCoordinator::whenStartCheckpointIn(
    const QUuid &taskID, const QUuid &projectID, bool takeIfMissing, std::function<void()> done)
{
    if (takeIfMissing)
        captureBefore(taskID, projectID);
    StartWaiter waiter;
    waiter.taskID = taskID;
    // A capture that has already held a dispatch for the whole limit holds
    // no other.
    waiter.ownStart = m_beforeInFlightTaskIDs.contains(taskID) && !m_overtakenStartTaskIDs.contains(taskID);
    for (auto it = m_afterInFlightProjectIDs.cbegin(); it != m_afterInFlightProjectIDs.cend(); ++it) {
        if (it.value() == projectID && it.key() != taskID && !m_overdueEndCaptureTaskIDs.contains(it.key()))
            waiter.endCaptures.insert(it.key());
    }
    if (!waiter.ownStart && waiter.endCaptures.isEmpty()) {
        done();
        return;
    }
    waiter.done = std::move(done);
    // Let go of later: the timer may end inside its own timeout.
    waiter.limit = std::shared_ptr<QTimer>(new QTimer, [](QTimer *timer) { timer->deleteLater(); });
    waiter.limit->setSingleShot(true);
    waiter.limit->setInterval(m_startWaitLimit);
    QTimer *timer = waiter.limit.get();
    connect(timer, &QTimer::timeout, this, [this, timer] {
        const auto expired = std::find_if(m_startWaiters.begin(), m_startWaiters.end(),
            [&](const StartWaiter &waiting) { return waiting.limit.get() == timer; });
        if (expired == m_startWaiters.end())
            return;
        const StartWaiter waiting = *expired;
        m_startWaiters.erase(expired);
        qCInfo(lcState) << "task" << waiting.taskID << "waited" << m_startWaitLimit.count()
                        << "ms for its start checkpoint and the end checkpoints of its workspace;"
                        << "its agent is started all the same, and no dispatch waits for these captures again";
        if (waiting.ownStart)
            m_overtakenStartTaskIDs.insert(waiting.taskID);
        // The end captures it waited for (a hung git, say) hold no dispatch
        // any more, neither a later one nor one waiting now.
        m_overdueEndCaptureTaskIDs.unite(waiting.endCaptures);
        for (StartWaiter &other : m_startWaiters)
            other.endCaptures.subtract(waiting.endCaptures);
        waiting.done();
        callSettledWaiters();
    });
    waiter.limit->start();
    m_startWaiters.append(std::move(waiter));
}

void TaskCheckpointCoordinator::startCaptureLanded(const QUuid &taskID, Settle settle)
{
    for (StartWaiter &waiter : m_startWaiters) {
        if (waiter.taskID == taskID)
            waiter.ownStart = false;
    }
    settleWaiters(settle);
}

void TaskCheckpointCoordinator::endCaptureLanded(const QUuid &taskID, Settle settle)
{
    m_afterInFlightProjectIDs.remove(taskID);
    m_overdueEndCaptureTaskIDs.remove(taskID);
    for (StartWaiter &waiter : m_startWaiters)
        waiter.endCaptures.remove(taskID);
    settleWaiters(settle);
}

void TaskCheckpointCoordinator::settleWaiters(Settle settle)
{
    if (settle == Settle::now) {
        callSettledWaiters();
        return;
    }
    // From the event loop: the capture is ending by an exception, and the
    // waiters' work is not done while it unwinds.
    QMetaObject::invokeMethod(this, &TaskCheckpointCoordinator::callSettledWaiters, Qt::QueuedConnection);
}

void TaskCheckpointCoordinator::callSettledWaiters()
{
    QList<StartWaiter> settled;
    for (auto it = m_startWaiters.begin(); it != m_startWaiters.end();) {
        if (!it->ownStart && it->endCaptures.isEmpty()) {
            settled.append(std::move(*it));
            it = m_startWaiters.erase(it);
        } else {
            ++it;
        }
    }
    for (const StartWaiter &waiter : std::as_const(settled)) {
        waiter.limit->stop();
        waiter.done();
    }
}

void TaskCheckpointCoordinator::captureAfter(const QUuid &taskID, const QUuid &projectID)
{
    if (m_context.nodeRole.isClientNodeMode())
        return;
    if (m_afterInFlightTaskIDs.contains(taskID))
        return;
    const auto context = captureContext(taskID, projectID);
    if (!context)
        return;
    // Whatever the stored state, ready included: every end capture makes a
    // new end checkpoint and rewrites the patch from the first start.
    const auto stored = storedArtifact(taskID, projectID);
    // Without a usable start checkpoint the capture takes its own just before
    // the end one; that diff misses whatever the task changed earlier, so it
    // is never presented as the task's exact change.
    const bool ownBaseline = !stored || !TaskGitCheckpointService::usableBefore(*stored);
    m_scope.spawnWith([&] { return runAfter(*context, stored, ownBaseline); });
}

QCoro::Task<> TaskCheckpointCoordinator::runAfter(
    TaskGitCheckpointService::CaptureContext context, std::optional<BL_TaskGitDiffArtifact> stored, bool ownBaseline)
{
    InFlightEntry<QUuid> inFlight(m_afterInFlightTaskIDs, context.taskID, {}, this);
    m_afterInFlightProjectIDs.insert(context.taskID, context.projectID);
    const CancellationToken cancelled = m_scope.cancellation();
    // However the capture ends, an exception included, no dispatch of its
    // workspace waits for it any more.
    auto landed = qScopeGuard([this, cancelled, taskID = context.taskID] {
        if (!cancelled.isCancelled())
            endCaptureLanded(taskID, Settle::later);
    });
    qCDebug(lcState) << "end checkpoint of task" << context.taskID << "begins"
                     << (ownBaseline ? "with its own start checkpoint" : "");
    BL_TaskGitDiffArtifact artifact = co_await futureResult(service().captureAfterInBackground(context, stored));
    if (cancelled.isCancelled() || m_capturesEnded.isCancelled())
        co_return;
    inFlight.release();
    m_afterInFlightProjectIDs.remove(context.taskID);
    if (artifact.state == BL_TaskGitDiffState::ready) {
        if (ownBaseline) {
            artifact.isExact = false;
            artifact.errorMessage = kLateStartNotice;
        } else if (stored && !stored->isExact
            && (stored->state == BL_TaskGitDiffState::pending || stored->state == BL_TaskGitDiffState::ready)) {
            // A start checkpoint the agent overtook stays a doubtful start.
            artifact.isExact = false;
            artifact.errorMessage = stored->errorMessage;
        }
    }
    apply(artifact, context.taskID, context.projectID);
    landed.dismiss();
    endCaptureLanded(context.taskID, Settle::now);
}

void TaskCheckpointCoordinator::reconcileIfNeeded(const QUuid &taskID, const QUuid &projectID)
{
    const TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
    const auto task = store ? store->task(taskID) : std::nullopt;
    if (!task)
        return;
    if (task->status == BL_TaskStatus::inProgress)
        captureBefore(taskID, projectID);
    else
        finalizePendingIfNeeded(taskID, projectID);
}

void TaskCheckpointCoordinator::finalizePendingIfNeeded(const QUuid &taskID, const QUuid &projectID)
{
    const TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
    const auto task = store ? store->task(taskID) : std::nullopt;
    if (!task || !hasEnded(task->status))
        return;
    const auto stored = BL_TaskGitDiffArtifact::decode(task->metadata);
    if (stored && stored->state == BL_TaskGitDiffState::pending)
        captureAfter(taskID, projectID);
}

void TaskCheckpointCoordinator::reconcilePending()
{
    if (m_context.nodeRole.isClientNodeMode())
        return;
    // A task that ended while the application was not running (or whose end
    // capture was lost when it quit) still has only its start checkpoint;
    // its diff ends at the working tree as found now.
    for (const QUuid &projectID : m_context.workspaces.taskStoreIDs()) {
        const TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
        if (!store)
            continue;
        const QList<BL_Task> tasks = store->taskByID().values();
        for (const BL_Task &task : tasks) {
            if (!hasEnded(task.status))
                continue;
            const auto stored = BL_TaskGitDiffArtifact::decode(task.metadata);
            if (stored && stored->state == BL_TaskGitDiffState::pending)
                captureAfter(task.blID, projectID);
        }
    }
}

void TaskCheckpointCoordinator::apply(
    const BL_TaskGitDiffArtifact &artifact, const QUuid &taskID, const QUuid &projectID)
{
    TaskBoardStore *store = m_context.workspaces.taskStore(projectID);
    if (!store) {
        qCDebug(lcState) << "checkpoint of task" << taskID << "dropped: its workspace has no board";
        return;
    }
    const TimePoint now = m_clock.now();
    const auto updated = store->updateTask(taskID, [&](BL_Task &task) {
        // A ready artifact is only ever replaced by another ready one: a
        // start capture that finishes after an end capture, or an end capture
        // that failed, leaves the finished diff as it is.
        const auto current = BL_TaskGitDiffArtifact::decode(task.metadata);
        if (current && current->state == BL_TaskGitDiffState::ready && artifact.state != BL_TaskGitDiffState::ready) {
            qCDebug(lcState) << "task" << taskID << "keeps its ready diff over a" << rawValue(artifact.state)
                             << "capture";
            return;
        }
        task.metadata = BL_TaskGitDiffArtifact::encode(artifact, task.metadata);
        task.updatedAt = now;
        task.taskLastActivityDate = now;
        qCDebug(lcState) << "task" << taskID << "stores a" << rawValue(artifact.state) << "git diff";
    });
    if (!updated) {
        qCDebug(lcState) << "checkpoint of task" << taskID << "dropped: the task is no longer on its board";
        return;
    }
    m_context.persistence.persistTask(*updated);
    m_preview.requestRefreshIfVisible(projectID);
}
