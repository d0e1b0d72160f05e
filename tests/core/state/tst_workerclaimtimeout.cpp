/*
 * Checks how WorkerClaimTimeout treats tasks that were delegated but never claimed. pendingTask
 * builds such a task with the clock pinned age seconds before kNow, so its delegation is exactly
 * that old. The tests then vary the delegation state and worker session key to pin down isOverdue
 * and overdueClaims against cutoff(kNow), and check the two events a timeout produces. The last
 * test folds the rejection event back in through TaskTracking::applyEvent, showing the task comes
 * out unallocated and no longer awaiting a claim.
 */
#include "TestSupport.h"
#include "core/state/TaskCreation.h"
#include "core/state/TaskTracking.h"
#include "core/state/WorkerClaimTimeout.h"

#include <QtTest>

namespace {

const QUuid kWorkspace = QUuid::fromString(QStringLiteral("aaaaaaaa-1111-4222-8333-444444444444"));
// The fractional seconds keep the boundary rows off whole-second values, so the 119.999 s row only
// passes if ages are compared with sub-second precision.
const TimePoint kNow = TimePoint::fromUnixSeconds(1700000000.375);

// A task delegated `age` seconds ago and not yet claimed.
BL_Task pendingTask(double age, BL_TaskStatus status = BL_TaskStatus::queued)
{
    // One pinned clock serves both creation and marking, so the delegation time is kNow minus age.
    // makeTask's optional result is dereferenced unchecked, so the request must stay one that
    // makeTask accepts.
    TestSupport::PinnedClock clock(kNow.addSeconds(-age));
    TaskCreationRequest request;
    request.projectID = kWorkspace;
    request.title = QStringLiteral("T");
    request.initialStatus = status;
    return TaskCreation::markedForDelegation(*TaskCreation::makeTask(request, std::nullopt, QString(), clock), clock);
}

} // namespace

// Lets the QTest data column and QFETCH carry std::optional<QString>.
Q_DECLARE_METATYPE(std::optional<QString>)

class WorkerClaimTimeoutTest : public QObject
{
    Q_OBJECT

private slots:
    void overdue_data()
    {
        QTest::addColumn<double>("age");
        QTest::addColumn<BL_TaskDelegationState>("delegation");
        QTest::addColumn<std::optional<QString>>("key"); // nothing: the pending-spawn key of the task
        QTest::addColumn<bool>("overdue");
        using D = BL_TaskDelegationState;
        const std::optional<QString> pending;
        // The rows pin the boundary: 119.999 s is not overdue and exactly 120 s is, so the cutoff
        // lies 120 s before kNow and the comparison includes it.
        QTest::newRow("119 s") << 119.0 << D::spawnPending << pending << false;
        QTest::newRow("119.999 s") << 119.999 << D::spawnPending << pending << false;
        QTest::newRow("exactly 120 s") << 120.0 << D::spawnPending << pending << true;
        QTest::newRow("allocated, 121 s") << 121.0 << D::allocated << pending << true;
        QTest::newRow("an hour") << 3600.0 << D::spawnPending << pending << true;
        // Allocated with an agent key is not overdue even after an hour, while the 121 s allocated
        // row keeps its pending key and is overdue; the key, not the state alone, decides.
        QTest::newRow("allocated to an agent")
            << 3600.0 << D::allocated << std::optional(QStringLiteral("agent:cccccccc-0000-4000-8000-000000000000"))
            << false;
        QTest::newRow("no key") << 3600.0 << D::spawnPending << std::optional(QString()) << false;
        // Claimed, actively working and unallocated tasks are not overdue even at an hour old.
        QTest::newRow("claimed") << 3600.0 << D::claimed << pending << false;
        QTest::newRow("actively working") << 3600.0 << D::activelyWorking << pending << false;
        QTest::newRow("unallocated") << 3600.0 << D::unallocated << pending << false;
        // A key whose prefix is written in other letter case is not treated as pending.
        QTest::newRow("prefix in other case")
            << 3600.0 << D::spawnPending << std::optional(QStringLiteral("Pending-Spawn:1:x")) << false;
    }
    void overdue()
    {
        QFETCH(double, age);
        QFETCH(BL_TaskDelegationState, delegation);
        QFETCH(std::optional<QString>, key);
        QFETCH(bool, overdue);
        BL_Task task = pendingTask(age);
        task.delegationState = delegation;
        // An absent column value keeps the key markedForDelegation set, an empty string clears the
        // key, and any other value replaces it.
        if (key)
            task.workerSessionKey = key->isEmpty() ? std::nullopt : key;
        const TimePoint cutoff = WorkerClaimTimeout::cutoff(kNow);
        QCOMPARE(WorkerClaimTimeout::isOverdue(task, cutoff), overdue);
        // The task sits between two tasks only 1 s and 2 s old, which are never overdue, so the
        // list yields exactly one entry when the task itself is overdue and none otherwise.
        QCOMPARE(
            WorkerClaimTimeout::overdueClaims(QList<BL_Task> {pendingTask(1), task, pendingTask(2)}, cutoff).size(),
            overdue ? 1 : 0);
    }

    void overdueClaimsKeepBoardOrder()
    {
        // Ages 300, 10 and 200 s: the first and third pass the 120 s cutoff and must come back in
        // input order, not sorted by age.
        const QList<BL_Task> tasks {pendingTask(300), pendingTask(10), pendingTask(200)};
        const QList<BL_Task> overdue = WorkerClaimTimeout::overdueClaims(tasks, WorkerClaimTimeout::cutoff(kNow));
        QCOMPARE(overdue.size(), 2);
        QCOMPARE(overdue[0].blID, tasks[0].blID);
        QCOMPARE(overdue[1].blID, tasks[2].blID);
    }

    void requeue_data()
    {
        QTest::addColumn<BL_TaskStatus>("status");
        QTest::addColumn<bool>("moves");
        // A task that is already queued needs no second move; the other statuses must be moved
        // back to the queue.
        QTest::newRow("queued: no second move") << BL_TaskStatus::queued << false;
        QTest::newRow("in progress") << BL_TaskStatus::inProgress << true;
        QTest::newRow("backlog") << BL_TaskStatus::backlog << true;
    }
    void requeue()
    {
        QFETCH(BL_TaskStatus, status);
        QFETCH(bool, moves);
        TestSupport::PinnedClock clock(kNow);
        // 130 s old, past the cutoff, with the status under test.
        const BL_Task task = pendingTask(130, status);
        QCOMPARE(WorkerClaimTimeout::needsMoveToQueue(task), moves);

        // The log-only event records the move at the pinned clock's time and carries no payload.
        const BL_Event logOnly = WorkerClaimTimeout::requeueLogEvent(task, clock);
        QCOMPARE(logOnly.type, BL_EventType::taskMoved);
        QCOMPARE(logOnly.projectID, kWorkspace);
        QCOMPARE(logOnly.taskID, task.blID);
        QCOMPARE(logOnly.timestamp, kNow);
        QVERIFY(!logOnly.payload);

        // The rejection carries its explanation in the payload: a detail line, a system
        // conversation turn and the task's worker session key.
        const BL_Event rejection = WorkerClaimTimeout::rejectionEvent(task, clock);
        QCOMPARE(rejection.type, BL_EventType::delegationRejected);
        QCOMPARE(rejection.taskID, task.blID);
        QCOMPARE(rejection.timestamp, kNow);
        const auto payload = rejection.decodePayload<BL_TaskEventPayload>();
        QVERIFY(payload);
        QVERIFY(!payload->agentID && !payload->stdoutChunk && !payload->stdoutReset);
        QCOMPARE(payload->detail, QStringLiteral("Spawn/claim timeout exceeded (120s); task re-queued."));
        QCOMPARE(payload->workerSessionKey, task.workerSessionKey);
        QVERIFY(payload->conversationTurn);
        QCOMPARE(payload->conversationTurn->role, BL_TaskConversationRole::system);
        QVERIFY(!payload->conversationTurn->agentID);
        QCOMPARE(payload->conversationTurn->timestamp, kNow);
        QCOMPARE(payload->conversationTurn->content,
            QStringLiteral("Worker claim timeout exceeded; task moved back to Intake queue."));

        // Folded back in, the rejection leaves the task ready to be picked up again.
        BL_Task requeued = task;
        // The board's move to queued is made first, so applyEvent is checked only for what it
        // changes itself.
        requeued.status = BL_TaskStatus::queued; // the board's move
        TaskTracking::applyEvent(requeued, rejection, clock);
        QCOMPARE(requeued.status, BL_TaskStatus::queued);
        QCOMPARE(requeued.workerState, BL_TaskWorkerState::notDelegated);
        QCOMPARE(requeued.delegationState, BL_TaskDelegationState::unallocated);
        QVERIFY(!requeued.workerSessionKey);
        QCOMPARE(requeued.taskLastActivityDate, kNow);
        // Delegation, worker state and key have all been reset, so the task no longer counts as
        // awaiting a claim and will not time out again.
        QVERIFY(!WorkerClaimTimeout::isAwaitingClaim(requeued));
        QCOMPARE(requeued.decodedHistory()->last().detail, payload->detail);
        QCOMPARE(requeued.decodedConversation()->last().content, payload->conversationTurn->content);
    }
};

QTEST_GUILESS_MAIN(WorkerClaimTimeoutTest)
#include "tst_workerclaimtimeout.moc"
