// The client node's sync rules without a network: how the main node's
// answer maps to workspaces and tasks, the queue order, the admission of
// timer syncs and the back-off, on a pinned clock.
#include "TestSupport.h"
#include "core/common/Json.h"
#include "core/node/ClientNodeMirror.h"
#include "core/node/ClientNodeSyncSchedule.h"

#include <QJsonArray>
#include <QtTest>

using LocalViewer::BootstrapResponse;
using LocalViewer::TaskSummary;
using LocalViewer::WorkspaceSummary;

namespace {

// Each call gives fresh random task and project ids, with a fixed title and updatedAt; the status
// defaults to "queued".
TaskSummary summary(const QString &status = QStringLiteral("queued"))
{
    TaskSummary s;
    s.id = QUuid::createUuid();
    s.projectID = QUuid::createUuid();
    s.status = status;
    s.title = QStringLiteral("Fix login");
    s.updatedAt = TimePoint::fromUnixSeconds(1700000100);
    return s;
}

WorkspaceSummary workspace(const QString &name)
{
    WorkspaceSummary w;
    w.id = QUuid::createUuid();
    w.name = name;
    return w;
}

// Ids that all share one value of Qt's own UUID hash: the number in the first
// and the last group cancel out.
QUuid collidingID(quint32 number)
{
    // The number is written as 8 hex digits in the first group and as the tail of the last group,
    // e.g. 1 gives 00000001-0000-4000-8000-000000000001.
    return QUuid(QStringLiteral("%1-0000-4000-8000-0000%1").arg(number, 8, 16, QLatin1Char('0')));
}

// An answer's body with `workspaces` workspaces and `tasks` tasks; `broken`
// makes the last task unreadable (no id).
QByteArray answerBody(int workspaces, int tasks, bool broken = false)
{
    // Workspaces are named W0, W1, …, which later lets the test check that the kept ones are the
    // first in answer order.
    QJsonArray workspaceList;
    for (int i = 0; i < workspaces; ++i)
        workspaceList.append(workspace(QStringLiteral("W%1").arg(i)).toJson());
    QJsonArray taskList;
    for (int i = 0; i < tasks; ++i) {
        QJsonObject task = summary().toJson();
        // Only the last task loses its id; every other task stays readable.
        if (broken && i == tasks - 1)
            task.remove(QStringLiteral("id"));
        taskList.append(task);
    }
    return Json::write(QJsonObject {{"workspaces", workspaceList}, {"tasks", taskList}});
}

} // namespace

class TestClientNodeMirror final : public QObject
{
    Q_OBJECT

private slots:
    void newTaskMapping()
    {
        // The status word "in_progress" maps to inProgress, and the submitter name is trimmed of
        // surrounding whitespace.
        TaskSummary s = summary(QStringLiteral("in_progress"));
        s.submitterUsername = QStringLiteral("  ada \n");
        const auto task = ClientNodeMirror::makeClientNodeTask(s, std::nullopt);
        QVERIFY(task);
        QCOMPARE(task->blID, s.id);
        QCOMPARE(task->projectID, s.projectID);
        QCOMPARE(task->status, BL_TaskStatus::inProgress);
        // With no existing task, the summary's title is written as both prompt and title, and the
        // worker, delegation, history and conversation fields take their starting values.
        QCOMPARE(task->inputData, QByteArray("{\"prompt\":\"Fix login\",\"title\":\"Fix login\"}"));
        QCOMPARE(task->metadata, QByteArray("{\"submitter_username\":\"ada\"}"));
        QCOMPARE(task->workerState, BL_TaskWorkerState::notDelegated);
        QCOMPARE(task->delegationState, BL_TaskDelegationState::unallocated);
        QCOMPARE(task->taskHistoryData, QByteArray("[]"));
        QCOMPARE(task->taskConversationData, QByteArray("[]"));
        QVERIFY(!task->outputData && !task->extraMetadata && !task->workerSessionKey);
        // All three timestamps come from the summary's updatedAt.
        QCOMPARE(task->createdAt, s.updatedAt);
        QCOMPARE(task->updatedAt, s.updatedAt);
        QCOMPARE(task->taskLastActivityDate, s.updatedAt);
    }

    void existingTaskFillsTheGaps()
    {
        TaskSummary s = summary(QStringLiteral("completed"));
        BL_Task existing;
        existing.blID = s.id;
        existing.outputData = QByteArray("{\"stdout\":\"x\"}");
        existing.metadata = QByteArray("{\"priority\":\"high\",\"submitter_username\":\"old\"}");
        existing.workerState = BL_TaskWorkerState::workerCompleted;
        existing.delegationState = BL_TaskDelegationState::completed;
        existing.workerSessionKey = QStringLiteral("session-1");
        existing.taskHistoryData = QByteArray("[{\"h\":1}]");
        existing.taskConversationData = QByteArray("[{\"c\":1}]");
        existing.createdAt = TimePoint::fromUnixSeconds(1600000000);

        // No worker state, an unknown delegation word, blank submitter.
        s.delegationState = QStringLiteral("sideways");
        s.submitterUsername = QStringLiteral("   ");
        // A missing worker state and an unknown delegation word keep the existing values, and a
        // blank submitter leaves the existing metadata untouched.
        auto task = ClientNodeMirror::makeClientNodeTask(s, existing);
        QCOMPARE(task->workerState, BL_TaskWorkerState::workerCompleted);
        QCOMPARE(task->delegationState, BL_TaskDelegationState::completed);
        QCOMPARE(task->outputData, existing.outputData);
        QCOMPARE(task->workerSessionKey, existing.workerSessionKey);
        QCOMPARE(task->taskHistoryData, existing.taskHistoryData);
        QCOMPARE(task->taskConversationData, existing.taskConversationData);
        QCOMPARE(task->createdAt, existing.createdAt);
        QCOMPARE(task->metadata, QByteArray("{\"priority\":\"high\",\"submitter_username\":\"old\"}"));

        // What the answer carries wins.
        s.workerState = QStringLiteral("delegated/accepted");
        s.taskHistoryData = QByteArray("[]");
        s.submitterUsername = QStringLiteral("ada");
        // Metadata is merged, not replaced: "priority" survives while "submitter_username" takes
        // the new value.
        task = ClientNodeMirror::makeClientNodeTask(s, existing);
        QCOMPARE(task->workerState, BL_TaskWorkerState::delegatedAccepted);
        QCOMPARE(task->taskHistoryData, QByteArray("[]"));
        QCOMPARE(task->metadata, QByteArray("{\"priority\":\"high\",\"submitter_username\":\"ada\"}"));
    }

    void unknownStatusIsSkipped()
    {
        // Status words must match exactly: an unknown word and a case variant both give no task.
        QVERIFY(!ClientNodeMirror::makeClientNodeTask(summary(QStringLiteral("done")), std::nullopt));
        QVERIFY(!ClientNodeMirror::makeClientNodeTask(summary(QStringLiteral("Queued")), std::nullopt));
    }

    void workspacesKeepTheirRootPath()
    {
        const WorkspaceSummary a = workspace(QStringLiteral("A"));
        const WorkspaceSummary b = workspace(QStringLiteral("B"));
        // Host, port and an empty third field.
        const MainNodeConnection first {QStringLiteral("192.168.1.30"), 18789, QString()};
        const TimePoint now = TimePoint::fromUnixSeconds(1700000000);
        const auto listed = ClientNodeMirror::mirroredWorkspaces({a, b}, {}, first, now);
        QCOMPARE(listed.size(), 2);
        QCOMPARE(listed[0].name, QStringLiteral("A"));
        QCOMPARE(listed[1].id, b.id);
        QCOMPARE(listed[0].rootPath,
            QStringLiteral("main-node://192.168.1.30:18789/") + a.id.toString(QUuid::WithoutBraces).toLower());
        QVERIFY(!listed[0].organizationID);
        QCOMPARE(listed[0].createdAt, now);
        QVERIFY(ClientNodeMirror::isMirroredRootPath(listed[0].rootPath));

        // The host changed: a workspace already listed keeps its path.
        const MainNodeConnection moved {QStringLiteral("10.0.0.2"), 9000, QString()};
        // The answer's order decides the list order (b first), while a keeps the path built from
        // the first host.
        const auto again = ClientNodeMirror::mirroredWorkspaces({b, a}, listed, moved, now.addSeconds(2));
        QCOMPARE(again[0].id, b.id);
        QCOMPARE(again[1].rootPath, listed[0].rootPath);
    }

    void activeChoice_data()
    {
        QTest::addColumn<int>("answerActive"); // index into A, B; -1 none; 9 unlisted
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("chosen");
        QTest::addColumn<int>("target");
        // Rows: the answer's listed choice wins over the current one; with none, a listed current
        // id is kept; an unlisted current falls back to the first; an unlisted answer id is not
        // chosen but is still the board target.
        QTest::newRow("answer's") << 1 << 0 << 1 << 1;
        QTest::newRow("current kept") << -1 << 1 << 1 << 1;
        QTest::newRow("first") << -1 << 9 << 0 << 0;
        QTest::newRow("unlisted answer") << 9 << -1 << 0 << 9;
    }

    void activeChoice()
    {
        QFETCH(int, answerActive);
        QFETCH(int, current);
        QFETCH(int, chosen);
        QFETCH(int, target);
        const QList<QUuid> ids {QUuid::createUuid(), QUuid::createUuid()};
        const QUuid unlisted = QUuid::createUuid();
        // Maps a column value to an id: -1 to none, 9 to the unlisted id, 0 or 1 to A or B.
        auto pick = [&](int index) -> std::optional<QUuid> {
            if (index < 0)
                return std::nullopt;
            return index == 9 ? unlisted : ids[index];
        };
        BootstrapResponse answer;
        answer.activeWorkspaceID = pick(answerActive);
        for (const QUuid &id : ids) {
            WorkspaceSummary w = workspace(QStringLiteral("w"));
            w.id = id;
            answer.workspaces.append(w);
        }
        const auto active = ClientNodeMirror::chosenActiveWorkspace(answer, pick(current));
        QCOMPARE(active, pick(chosen));
        QCOMPARE(ClientNodeMirror::boardTarget(answer, active), pick(target));
        // With no workspaces in the answer nothing is chosen, even when a current id is given.
        QVERIFY(!ClientNodeMirror::chosenActiveWorkspace(BootstrapResponse {}, ids[0]));
    }

    // One answer brings at most the limits' workspaces and tasks, the first
    // ones in answer order; what lies beyond is not even read, and each cut
    // is said in one sentence.
    void answersAreCutToTheLimits_data()
    {
        QTest::addColumn<int>("workspaces");
        QTest::addColumn<int>("tasks");
        QTest::addColumn<bool>("brokenLastTask");
        QTest::addColumn<int>("keptWorkspaces");
        QTest::addColumn<int>("keptTasks");
        QTest::addColumn<QStringList>("cuts");
        // Each sentence names the listed count and the limit it was cut to.
        const QString workspacesCut
            = QStringLiteral("The main node's answer lists 5 workspaces; only the first 3 are taken.");
        const QString tasksCut = QStringLiteral("The main node's answer lists 12 tasks; only the first 10 are taken.");
        QTest::newRow("within the limits") << 3 << 10 << false << 3 << 10 << QStringList();
        QTest::newRow("empty") << 0 << 0 << false << 0 << 0 << QStringList();
        QTest::newRow("too many workspaces") << 5 << 1 << false << 3 << 1 << QStringList {workspacesCut};
        QTest::newRow("too many tasks") << 1 << 12 << false << 1 << 10 << QStringList {tasksCut};
        QTest::newRow("too many of both") << 5 << 12 << false << 3 << 10 << QStringList {workspacesCut, tasksCut};
        // The unreadable task is the twelfth, past the limit of 10, so it is never read and the
        // answer succeeds.
        QTest::newRow("an unreadable task beyond the cut") << 1 << 12 << true << 1 << 10 << QStringList {tasksCut};
        // An unreadable task inside the limits fails the whole answer; -1 marks that expected
        // failure.
        QTest::newRow("an unreadable task within the limits") << 1 << 10 << true << -1 << -1 << QStringList();
    }
    void answersAreCutToTheLimits()
    {
        QFETCH(int, workspaces);
        QFETCH(int, tasks);
        QFETCH(bool, brokenLastTask);
        QFETCH(int, keptWorkspaces);
        QFETCH(int, keptTasks);
        QFETCH(QStringList, cuts);
        const QByteArray body = answerBody(workspaces, tasks, brokenLastTask);
        QStringList said;
        // Limits of 3 workspaces and 10 tasks; each cut sentence is appended to said.
        const auto answer = ClientNodeMirror::readAnswer(body, {3, 10}, &said);
        if (keptWorkspaces < 0) {
            QVERIFY(!answer);
            return;
        }
        QVERIFY2(answer.ok(), qPrintable(answer.errorMessage()));
        QCOMPARE(answer->workspaces.size(), keptWorkspaces);
        QCOMPARE(answer->tasks.size(), keptTasks);
        // When both are cut, the workspace sentence comes first.
        QCOMPARE(said, cuts);
        // The first ones, in answer order.
        for (int i = 0; i < keptWorkspaces; ++i)
            QCOMPARE(answer->workspaces[i].name, QStringLiteral("W%1").arg(i));
    }

    void defaultLimitsAreGenerous()
    {
        // The default-constructed limits.
        const ClientNodeMirror::AnswerLimits limits;
        QCOMPARE(limits.workspaces, 200);
        QCOMPARE(limits.tasks, 10000);
        // Unreadable text and a body that is no object fail as before.
        QVERIFY(!ClientNodeMirror::readAnswer("{"));
        QVERIFY(!ClientNodeMirror::readAnswer("[]"));
    }

    // Tasks whose ids collide in Qt's own UUID hash keep their own data.
    void mirrorThroughCollidingIds()
    {
        UuidHash<BL_Task> existing;
        QList<TaskSummary> summaries;
        // 2000 ids that share one hash value; each existing task stores its number as output so a
        // mix-up would show.
        for (quint32 i = 1; i <= 2000; ++i) {
            TaskSummary s = summary();
            s.id = collidingID(i);
            summaries.append(s);
            BL_Task before;
            before.blID = s.id;
            before.outputData = QByteArray::number(i);
            existing.insert(s.id, before);
        }
        // The result follows the summaries' order and must pair each id with its own earlier
        // output.
        const QList<BL_Task> tasks = ClientNodeMirror::mirroredTasks(summaries, existing);
        QCOMPARE(tasks.size(), 2000);
        for (quint32 i = 1; i <= 2000; ++i) {
            QCOMPARE(tasks[int(i - 1)].blID, collidingID(i));
            QCOMPARE(tasks[int(i - 1)].outputData, std::optional<QByteArray>(QByteArray::number(i)));
        }
    }

    void queueOrder()
    {
        TestSupport::PinnedClock clock;
        ClientNodeSyncSchedule schedule(clock, {});
        // Known reasons come out in a fixed rank, client-create first and interval last; unknown
        // ones follow in alphabetical order, and the repeated client-move comes out once.
        for (const char *reason : {"interval", "zeta", "client-move", "manual-refresh", "client-move", "alpha",
                 "mode-enabled", "client-create", "bootstrap"})
            schedule.enqueue(QString::fromLatin1(reason));
        QStringList taken;
        // Dequeues until the queue reports none left.
        while (const auto reason = schedule.dequeueNextQueuedClientNodeSyncReason())
            taken.append(*reason);
        QCOMPARE(taken,
            (QStringList {"client-create", "client-move", "manual-refresh", "bootstrap", "mode-enabled", "interval",
                "alpha", "zeta"}));
    }

    void admission()
    {
        TestSupport::PinnedClock clock;
        bool active = true;
        ClientNodeSyncSchedule schedule(clock, ApplicationActivity {[&] { return active; }, {}});
        // With false as the second argument every reason is refused, and a refused interval leaves
        // no attempt time behind.
        QVERIFY(!schedule.shouldAttemptClientNodeSync(QStringLiteral("manual-refresh"), false));
        QVERIFY(!schedule.shouldAttemptClientNodeSync(QStringLiteral("interval"), false));
        QVERIFY(!schedule.lastIntervalAttemptAt());
        // Once allowed, an interval attempt stamps the current time.
        QVERIFY(schedule.shouldAttemptClientNodeSync(QStringLiteral("client-move"), true));
        QVERIFY(schedule.shouldAttemptClientNodeSync(QStringLiteral("interval"), true));
        QCOMPARE(schedule.lastIntervalAttemptAt(), clock.now());

        // In the background timer syncs are 8 s apart; other reasons pass.
        active = false;
        // Inactive and 7.9 s after the last interval attempt: refused; at 8.0 s it passes, and
        // when active again it passes just 0.5 s later.
        clock.advance(7.9);
        QVERIFY(!schedule.shouldAttemptClientNodeSync(QStringLiteral("interval"), true));
        QVERIFY(schedule.shouldAttemptClientNodeSync(QStringLiteral("manual-refresh"), true));
        clock.advance(0.1);
        QVERIFY(schedule.shouldAttemptClientNodeSync(QStringLiteral("interval"), true));
        active = true;
        clock.advance(0.5);
        QVERIFY(schedule.shouldAttemptClientNodeSync(QStringLiteral("interval"), true));
    }

    void backoff()
    {
        TestSupport::PinnedClock clock;
        ClientNodeSyncSchedule schedule(clock, {});
        // Each interval failure doubles the wait from 2 s up to a 60 s cap, while the failure
        // count stops at 8.
        const QList<double> waits {2, 4, 8, 16, 32, 60, 60, 60, 60};
        for (int i = 0; i < waits.size(); ++i) {
            schedule.recordClientNodeSyncOutcome(false, QStringLiteral("interval"));
            QCOMPARE(schedule.failureCount(), std::min(i + 1, 8));
            QCOMPARE(schedule.nextAllowedAt().secondsSince(clock.now()), waits[i]);
        }
        // Blocks timer syncs until then.
        clock.advance(59);
        QVERIFY(!schedule.shouldAttemptClientNodeSync(QStringLiteral("interval"), true));
        clock.advance(1);
        QVERIFY(schedule.shouldAttemptClientNodeSync(QStringLiteral("interval"), true));
        // Other reasons neither count nor push back.
        const TimePoint before = schedule.nextAllowedAt();
        // A failure for another reason leaves both the count and the next allowed time unchanged.
        schedule.recordClientNodeSyncOutcome(false, QStringLiteral("manual-refresh"));
        QCOMPARE(schedule.failureCount(), 8);
        QCOMPARE(schedule.nextAllowedAt(), before);
        // A success resets the count to 0, and the next allowed time lands 2 s ahead.
        schedule.recordClientNodeSyncOutcome(true, QStringLiteral("interval"));
        QCOMPARE(schedule.failureCount(), 0);
        QCOMPARE(schedule.nextAllowedAt().secondsSince(clock.now()), 2.0);
    }

    void newGenerationDropsTheQueue()
    {
        TestSupport::PinnedClock clock;
        ClientNodeSyncSchedule schedule(clock, {});
        // Starting a new generation clears the in-flight flag and the queue and adds one to the
        // generation number.
        schedule.setInFlight(true);
        schedule.enqueue(QStringLiteral("client-move"));
        const quint64 before = schedule.generation();
        schedule.beginGeneration();
        QVERIFY(!schedule.isInFlight());
        QVERIFY(schedule.queuedReasons().isEmpty());
        QCOMPARE(schedule.generation(), before + 1);
    }
};

QTEST_GUILESS_MAIN(TestClientNodeMirror)
#include "tst_clientnodemirror.moc"
