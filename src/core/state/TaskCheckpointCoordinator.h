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
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>
#include <optional>

class TaskBoardStore;

// The git checkpoints of tasks: a start checkpoint when work on a task
// begins, an end checkpoint and the patch between the two when it ends, kept
// in the task's metadata under "git_diff_artifact". The git work runs on the
// global thread pool; requests, the in-flight marks and the merge of a result
// into the task happen on the owner's (main) thread. At most one start and
// one end capture per task run at a time; a request while one of its kind
// runs is dropped. Nothing happens on a client node.
//
// Captures still running when the coordinator goes are dropped when they
// land; their results are stored nowhere.
class TaskCheckpointCoordinator final : public QObject, public TaskCheckpoints
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TaskCheckpointCoordinator)

public:
    // The patches go under `dataDirectory`; `clock` stamps the checkpoints and
    // the tasks an artifact is stored in, and must outlive the coordinator, as
    // must `preview`, which reloads a shown preview after a stored diff.
    TaskCheckpointCoordinator(QString dataDirectory, const Clock &clock, StateContext context, PreviewRefresh &preview,
        QObject *parent = nullptr);
    ~TaskCheckpointCoordinator() override;

    // The service the captures run over, writing under the data directory.
    TaskGitCheckpointService service() const override;

    // Starts a start capture unless one runs for the task, the workspace is
    // unknown or the task already has a pending or ready artifact.
    void captureBefore(const QUuid &taskID, const QUuid &projectID) override;
    // Starts an end capture unless one runs for the task or the workspace is
    // unknown. Without a usable start checkpoint it takes its own first; the
    // diff is then not the task's exact change.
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

    QString m_dataDirectory;
    const Clock &m_clock;
    StateContext m_context;
    PreviewRefresh &m_preview;
    QSet<QUuid> m_beforeInFlightTaskIDs;
    QSet<QUuid> m_afterInFlightTaskIDs;
    CoroutineScope m_scope; // last: its coroutines end before the state above
};
