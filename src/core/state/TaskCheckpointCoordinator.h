#pragma once

#include "core/common/CoroutineScope.h"
#include "core/common/TimePoint.h"
#include "core/model/BL_Task.h"
#include "core/model/BL_TaskGitDiff.h"
#include "core/model/BL_Workspace.h"
#include "core/state/PreviewRefresh.h"
#include "core/state/StateContext.h"
#include "core/state/TaskCheckpoints.h"
#include "core/storage/TaskGitCheckpointService.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class TaskBoardStore;

// The git checkpoints of tasks: a start checkpoint when work on a task
// begins, an end checkpoint and the patch between the two when it ends, kept
// in the task's metadata under "git_diff_artifact". The git work runs on the
// global thread pool; requests, the in-flight marks and the merge of a result
// into the task happen on the owner's (main) thread. At most one start and
// one end capture per task run at a time; a request while one of its kind
// runs is dropped. A run's dispatch waits here for its task's start
// checkpoint (whenStartCheckpointIn), at most kStartCheckpointWaitLimit; a
// capture that has held one dispatch for that long holds no other.
// Nothing happens on a client node.
//
// Captures still running when the coordinator goes, or once it has ended the
// captures (endCaptures), are dropped when they land; their results are
// stored nowhere.
class TaskCheckpointCoordinator final : public QObject, public TaskCheckpoints
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TaskCheckpointCoordinator)

public:
    // How long a dispatch waits for its task's starting checkpoint before the
    // agent is started all the same.
    static constexpr std::chrono::milliseconds kStartCheckpointWaitLimit {60000};
    // What a diff whose starting checkpoint came late says instead of being
    // taken as the task's exact change (kept as the artifact's message).
    static inline const QString kLateStartNotice
        = QStringLiteral("The starting checkpoint was taken only when the task ended, so this diff may miss changes.");
    // %1: the wait limit in seconds.
    static inline const QString kOvertakenStartNotice = QStringLiteral(
        "The agent was started before the starting checkpoint was in (it took longer than %1 s), so this diff "
        "may miss changes.");

    // The patches go under `dataDirectory`; `clock` stamps the checkpoints and
    // the tasks an artifact is stored in, and must outlive the coordinator, as
    // must `preview`, which reloads a shown preview after a stored diff.
    TaskCheckpointCoordinator(QString dataDirectory, const Clock &clock, StateContext context, PreviewRefresh &preview,
        QObject *parent = nullptr);
    ~TaskCheckpointCoordinator() override;

    // The service the captures run over, writing under the data directory.
    TaskGitCheckpointService service() const override;
    // For the application's end: the git commands of every capture running
    // now are ended, each with what it started, as at their time limit, and
    // those of any later capture never start; what the captures bring back
    // is dropped. The end then waits for no git, however slow or hung.
    void endCaptures();

    // Starts a start capture unless one runs for the task, the workspace is
    // unknown or the task already has a pending or ready artifact.
    void captureBefore(const QUuid &taskID, const QUuid &projectID) override;
    // Waits for the task's start capture (see TaskCheckpoints).
    void whenStartCheckpointIn(
        const QUuid &taskID, const QUuid &projectID, bool takeIfMissing, std::function<void()> done) override;
    // The limit of that wait (kStartCheckpointWaitLimit unless set).
    void setStartCheckpointWaitLimit(std::chrono::milliseconds limit) { m_startWaitLimit = limit; }
    // Starts an end capture unless one runs for the task or the workspace is
    // unknown. Without a usable start checkpoint it takes its own first; the
    // diff is then not the task's exact change, and says so. A diff from a
    // start checkpoint that was not exact is not exact either.
    void captureAfter(const QUuid &taskID, const QUuid &projectID) override;
    // The task's detail sheet opened: a task in progress gets its start
    // checkpoint, an ended one its pending diff finished.
    void reconcileIfNeeded(const QUuid &taskID, const QUuid &projectID);
    // An ended (completed or failed) task whose stored diff is still pending
    // gets its end checkpoint.
    void finalizePendingIfNeeded(const QUuid &taskID, const QUuid &projectID) override;
    // At launch: every ended task on any board whose diff is still pending
    // gets its end checkpoint (the working tree as found now).
    void reconcilePending() override;

    // Tasks whose start / end capture is being prepared or running.
    const QSet<QUuid> &beforeInFlightTaskIDs() const { return m_beforeInFlightTaskIDs; }
    const QSet<QUuid> &afterInFlightTaskIDs() const { return m_afterInFlightTaskIDs; }

private:
    std::optional<TaskGitCheckpointService::CaptureContext> captureContext(
        const QUuid &taskID, const QUuid &projectID) const;
    std::optional<BL_TaskGitDiffArtifact> storedArtifact(const QUuid &taskID, const QUuid &projectID) const;
    QCoro::Task<> runBefore(TaskGitCheckpointService::CaptureContext context);
    QCoro::Task<> runAfter(TaskGitCheckpointService::CaptureContext context,
        std::optional<BL_TaskGitDiffArtifact> stored, bool ownBaseline);
    // Merges a result into the task (a ready artifact is only replaced by
    // another ready one), then persists the task and refreshes the preview.
    void apply(const BL_TaskGitDiffArtifact &artifact, const QUuid &taskID, const QUuid &projectID);
    // A capture landed, or ended by an exception: the waiters it held that
    // hold on nothing more are called, at once or from the event loop.
    enum class Settle { now, later };
    void startCaptureLanded(const QUuid &taskID, Settle settle);
    void endCaptureLanded(const QUuid &taskID, Settle settle);
    void settleWaiters(Settle settle);
    void callSettledWaiters();

    // One dispatch waiting for its task's start capture and for the end
    // captures of other tasks of its workspace (their diffs end before its
    // agent starts); `limit` ends the wait early.
    struct StartWaiter
    {
        QUuid taskID;
        bool ownStart = false;
        QSet<QUuid> endCaptures;
        std::function<void()> done;
        std::shared_ptr<QTimer> limit;
    };

    QString m_dataDirectory;
    const Clock &m_clock;
    StateContext m_context;
    PreviewRefresh &m_preview;
    QSet<QUuid> m_beforeInFlightTaskIDs;
    QSet<QUuid> m_afterInFlightTaskIDs;
    QHash<QUuid, QUuid> m_afterInFlightProjectIDs; // task → workspace of each running end capture
    QList<StartWaiter> m_startWaiters;
    // Tasks whose agent was started while their start capture went on.
    QSet<QUuid> m_overtakenStartTaskIDs;
    // Running end captures that held a dispatch for the whole wait limit: no
    // dispatch waits for them again.
    QSet<QUuid> m_overdueEndCaptureTaskIDs;
    std::chrono::milliseconds m_startWaitLimit = kStartCheckpointWaitLimit;
    CancellationToken m_capturesEnded; // cancelled by endCaptures()
    CoroutineScope m_scope; // last: its coroutines end before the state above
};
