#include "TestSupport.h"
#include "core/common/UuidText.h"
#include "core/state/InterruptedRuns.h"

#include <QtTest>

namespace {

using Kind = InterruptedRuns::Verdict::Kind;

const QUuid kTask = QUuid::fromString(QStringLiteral("6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b"));
// History entries are "type" or "type|detail"; these are details of taskModified.
const QString kDispatch = QStringLiteral(
    "|Worker queued action: runShell(cd '/w' && brimlock agent --agent 'coder' --session-id %1 --message \"{}\" "
    "--timeout 0)");
const QString kCheck
    = QStringLiteral("|Worker queued action: runShell(cd '/w' && brimlock sessions history --session-id '%1' --json)");
const QString kObserved = QStringLiteral("|Worker recorded observation: Brimlock agent response: now running");

// A history entry: "type" alone, or "type|detail".
BL_TaskHistoryEvent entry(const QString &spec)
{
    BL_TaskHistoryEvent event;
    event.id = QUuid::createUuid();
    const QString type = spec.section(u'|', 0, 0);
    event.type = type == QLatin1String("accepted") ? BL_EventType::delegationAccepted
        : type == QLatin1String("underway")        ? BL_EventType::taskActivelyUnderwayByWorker
                                                   : BL_EventType::taskModified;
    if (spec.contains(u'|'))
        event.detail = spec.section(u'|', 1);
    return event;
}

BL_Task taskWith(BL_TaskStatus status, BL_TaskWorkerState worker, const QStringList &history)
{
    BL_Task task;
    task.blID = kTask;
    task.projectID = QUuid::createUuid();
    task.status = status;
    task.workerState = worker;
    task.delegationState = BL_TaskDelegationState::activelyWorking;
    task.workerSessionKey = QStringLiteral("agent:11111111-2222-4333-8444-555555555555");
    QList<BL_TaskHistoryEvent> events;
    for (const QString &spec : history)
        events.append(entry(spec));
    task.taskHistoryData = encodeHistory(events);
    task.taskConversationData = "[]";
    return task;
}

} // namespace

Q_DECLARE_METATYPE(BL_TaskStatus)
Q_DECLARE_METATYPE(BL_TaskWorkerState)
Q_DECLARE_METATYPE(InterruptedRuns::Verdict::Kind)

class InterruptedRunsTest : public QObject
{
    Q_OBJECT

private slots:
    void verdict_data()
    {
        const QString own = UuidText::lower(kTask);
        QTest::addColumn<BL_TaskStatus>("status");
        QTest::addColumn<BL_TaskWorkerState>("worker");
        QTest::addColumn<QStringList>("history");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("session");

        const QStringList dispatched {
            "accepted", "underway|Worker started task execution loop.", kDispatch.arg(own), kObserved};
        QTest::newRow("dispatch answered")
            << BL_TaskStatus::inProgress << BL_TaskWorkerState::taskActivelyUnderwayByWorker << dispatched
            << Kind::resume << own;
        QTest::newRow("checks of a named session")
            << BL_TaskStatus::inProgress << BL_TaskWorkerState::taskActivelyUnderwayByWorker
            << (dispatched + QStringList {kCheck.arg("sess-7"), kObserved}) << Kind::resume << "sess-7";
        // Only the observations remain of a long run's kept history.
        QTest::newRow("history without its start")
            << BL_TaskStatus::inProgress << BL_TaskWorkerState::taskActivelyUnderwayByWorker
            << QStringList {kObserved, kObserved} << Kind::resume << own;
        QTest::newRow("resumed, then ended before its first check")
            << BL_TaskStatus::inProgress << BL_TaskWorkerState::taskActivelyUnderwayByWorker
            << QStringList {"accepted", "|Worker resumed session sess-3 after a restart."} << Kind::resume << "sess-3";
        // Whether the dispatch answered or not, the tool is asked about the
        // session the dispatch names after the task.
        QTest::newRow("dispatch still running")
            << BL_TaskStatus::inProgress << BL_TaskWorkerState::taskActivelyUnderwayByWorker
            << QStringList {"accepted", kDispatch.arg(own)} << Kind::resume << own;
        QTest::newRow("accepted, nothing run") << BL_TaskStatus::inProgress << BL_TaskWorkerState::taskAcceptedByWorker
                                               << QStringList {"accepted"} << Kind::resume << own;
        // An earlier run's checks say nothing of the latest run's session.
        QTest::newRow("only an earlier run checked a session")
            << BL_TaskStatus::inProgress << BL_TaskWorkerState::taskActivelyUnderwayByWorker
            << (dispatched + QStringList {kCheck.arg("sess-7"), kObserved, "accepted", kDispatch.arg(own)})
            << Kind::resume << own;
        QTest::newRow("queued") << BL_TaskStatus::queued << BL_TaskWorkerState::taskActivelyUnderwayByWorker
                                << dispatched << Kind::none << QString();
        QTest::newRow("moved to in progress by hand") << BL_TaskStatus::inProgress << BL_TaskWorkerState::notDelegated
                                                      << QStringList() << Kind::none << QString();
        QTest::newRow("run had ended") << BL_TaskStatus::inProgress << BL_TaskWorkerState::workerCompleted << dispatched
                                       << Kind::none << QString();
    }
    void verdict()
    {
        QFETCH(BL_TaskStatus, status);
        QFETCH(BL_TaskWorkerState, worker);
        QFETCH(QStringList, history);
        QFETCH(Kind, kind);
        QFETCH(QString, session);
        const InterruptedRuns::Verdict verdict = InterruptedRuns::verdictFor(taskWith(status, worker, history));
        QCOMPARE(verdict.kind, kind);
        QCOMPARE(verdict.sessionID, session);
    }
};

QTEST_GUILESS_MAIN(InterruptedRunsTest)
#include "tst_interruptedruns.moc"
