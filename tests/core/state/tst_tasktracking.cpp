/*
 * Checks how TaskTracking turns one BL_Event into follow-up steps and into an updated task, using
 * table-driven Qt tests. Each case builds an event for a fixed workspace and task with eventOf,
 * sometimes carrying JSON written from a payload type's toJson. The event is then fed to
 * outputStreamRoute, stepsFor, folded, applyEvent or eventMetadata. The sample task starts from a
 * settled worker state with a session key and prior output, so each test can tell what the event
 * changed from what it kept. History and conversation are read back through the task's own decode
 * helpers, including their caps at 100 and 300 entries.
 */
#include "TestSupport.h"
#include "core/agents/BL_AgentLoopRecords.h"
#include "core/common/Json.h"
#include "core/state/TaskTracking.h"

#include <QtTest>

namespace {

using Route = TaskTracking::OutputStreamRoute;
using Reaction = TaskTracking::BoardMoveReaction;

// Fixed identifiers, so every event and task share one workspace and one task. The agent is
// written in upper case while the metadata rows splice in a lower-case copy; QUuid parses hex
// digits in either case, so both give the same id.
const QUuid kWorkspace = QUuid::fromString(QStringLiteral("aaaaaaaa-1111-4222-8333-444444444444"));
const QUuid kTask = QUuid::fromString(QStringLiteral("bbbbbbbb-1111-4222-8333-444444444444"));
const QUuid kAgent = QUuid::fromString(QStringLiteral("CCCCCCCC-1111-4222-8333-444444444444"));
// Half a second past a whole Unix second, so exact comparisons of taskLastActivityDate and history
// timestamps would show a time cut to whole seconds.
const TimePoint kEventTime = TimePoint::fromUnixSeconds(1700000000.5);

// A task in progress whose worker and delegation states already read as completed, with an old
// session key, prior output and empty JSON history and conversation. Its dates lie well before
// kEventTime and the pinned clock, so any update to them shows.
BL_Task sampleTask()
{
    BL_Task task;
    task.blID = kTask;
    task.projectID = kWorkspace;
    task.status = BL_TaskStatus::inProgress;
    task.inputData = "{\"title\":\"T\"}";
    task.metadata = "{}";
    task.outputData = QByteArray("previous output");
    task.workerState = BL_TaskWorkerState::workerCompleted;
    task.delegationState = BL_TaskDelegationState::completed;
    task.workerSessionKey = QStringLiteral("agent:old");
    task.taskHistoryData = "[]";
    task.taskConversationData = "[]";
    task.taskLastActivityDate = TimePoint::fromUnixSeconds(1600000000);
    task.createdAt = TimePoint::fromUnixSeconds(1600000000);
    task.updatedAt = TimePoint::fromUnixSeconds(1600000000);
    return task;
}

// Builds an event of the given type for kTask at kEventTime, with a fresh id on each call. The
// payload stays empty unless one is given, which the no-payload rows rely on.
BL_Event eventOf(BL_EventType type, const std::optional<QByteArray> &payload = std::nullopt)
{
    BL_Event event;
    event.id = QUuid::createUuid();
    event.type = type;
    event.projectID = kWorkspace;
    event.taskID = kTask;
    event.timestamp = kEventTime;
    event.payload = payload;
    return event;
}

// Serializes a task event payload into the JSON bytes an event carries.
QByteArray payloadOf(const BL_TaskEventPayload &payload)
{
    return Json::write(payload.toJson());
}

// Encodes a board move between two statuses as the bytes a taskMoved event carries; the steps rows
// vary the target status to select each reaction.
QByteArray movedPayload(BL_TaskStatus from, BL_TaskStatus to)
{
    return Json::write(BL_TaskMovedPayload {from, to}.toJson());
}

// A worker turn from kAgent at a fixed time with a fresh id, so turns differ only in their content
// and id.
BL_TaskConversationTurn turnWith(const QString &content)
{
    return BL_TaskConversationTurn {
        QUuid::createUuid(), TimePoint::fromUnixSeconds(1), BL_TaskConversationRole::worker, kAgent, content};
}

} // namespace

// QFETCH can only hold these optional types in test data columns once they are registered as
// metatypes.
Q_DECLARE_METATYPE(std::optional<QByteArray>)
Q_DECLARE_METATYPE(std::optional<Route>)
Q_DECLARE_METATYPE(std::optional<Reaction>)
Q_DECLARE_METATYPE(std::optional<BL_TaskStatus>)

class TaskTrackingTest : public QObject
{
    Q_OBJECT

private slots:
    // Rows pair a payload with the stream route it should yield. A non-empty string stdoutChunk
    // appends; stdoutReset true resets and drops the chunk. Everything else yields no route: no
    // payload, non-JSON, a number, an empty string, or a payload that fails to read as a whole.
    void outputStream_data()
    {
        QTest::addColumn<BL_EventType>("type");
        QTest::addColumn<std::optional<QByteArray>>("payload");
        QTest::addColumn<std::optional<Route>>("route");
        const std::optional<Route> none;
        // Wraps a chunk into an append route so the rows stay short.
        const auto append = [](const QString &chunk) { return std::optional(Route {Route::Kind::append, chunk}); };
        QTest::newRow("chunk") << BL_EventType::taskModified << std::optional(QByteArray("{\"stdoutChunk\":\"ls\\n\"}"))
                               << append(QStringLiteral("ls\n"));
        // An agentID that is not a UUID makes the whole payload fail to read, so even a valid
        // chunk is not streamed.
        QTest::newRow("payload that does not read")
            << BL_EventType::taskModified << std::optional(QByteArray("{\"stdoutChunk\":\"ls\",\"agentID\":\"x\"}"))
            << none;
        QTest::newRow("chunk with reset false")
            << BL_EventType::taskModified << std::optional(QByteArray("{\"stdoutChunk\":\"a\",\"stdoutReset\":false}"))
            << append(QStringLiteral("a"));
        QTest::newRow("reset wins over chunk")
            << BL_EventType::taskModified << std::optional(QByteArray("{\"stdoutChunk\":\"a\",\"stdoutReset\":true}"))
            << std::optional(Route {Route::Kind::reset, QString()});
        // An empty chunk yields no route rather than an append of nothing.
        QTest::newRow("empty chunk is folded")
            << BL_EventType::taskModified << std::optional(QByteArray("{\"stdoutChunk\":\"\"}")) << none;
        // The route depends on the payload alone: a failure event still streams its chunk.
        QTest::newRow("any event type") << BL_EventType::workerTaskFailed
                                        << std::optional(QByteArray("{\"stdoutChunk\":\"z\"}"))
                                        << append(QStringLiteral("z"));
        QTest::newRow("no payload") << BL_EventType::taskModified << std::optional<QByteArray>() << none;
        QTest::newRow("not JSON") << BL_EventType::taskModified << std::optional(QByteArray("stdoutChunk")) << none;
        QTest::newRow("chunk of the wrong type")
            << BL_EventType::taskModified << std::optional(QByteArray("{\"stdoutChunk\":5}")) << none;
    }
    // Checks the route both from outputStreamRoute directly and as the output field of stepsFor,
    // so the two must agree on every row.
    void outputStream()
    {
        QFETCH(BL_EventType, type);
        QFETCH(std::optional<QByteArray>, payload);
        QFETCH(std::optional<Route>, route);
        const BL_Event event = eventOf(type, payload);
        QCOMPARE(TaskTracking::outputStreamRoute(event), route);
        const TaskTracking::Steps steps = TaskTracking::stepsFor(event);
        QCOMPARE(steps.output, route);
        if (route) // nothing else happens for a stream event
            QVERIFY(!steps.boardMove && !steps.refreshWorkerFigures && !steps.endOfRunStatus
                && !steps.rescheduleAcrossWorkspaces);
    }

    // Each row gives, per event type, the expected board reaction and whether worker figures or
    // the browser are refreshed. It also gives any end-of-run status and whether scheduling runs
    // across workspaces.
    void steps_data()
    {
        QTest::addColumn<BL_EventType>("type");
        QTest::addColumn<std::optional<QByteArray>>("payload");
        QTest::addColumn<std::optional<Reaction>>("boardMove");
        QTest::addColumn<bool>("figures");
        QTest::addColumn<bool>("browser");
        QTest::addColumn<std::optional<BL_TaskStatus>>("endOfRun");
        QTest::addColumn<bool>("reschedule");
        const std::optional<QByteArray> noPayload;
        const std::optional<Reaction> noMove;
        const std::optional<BL_TaskStatus> noEnd;
        using S = BL_TaskStatus;
        using E = BL_EventType;
        // These lifecycle types trigger none of the steps; addRow names each row by the type's raw
        // value.
        for (const E type : {E::taskCreated, E::taskModified, E::taskDeleted, E::taskDelegated, E::taskAcceptedByWorker,
                 E::taskWorkerSpawned, E::taskActivelyUnderwayByWorker})
            QTest::addRow("%s", qPrintable(rawValue(type)))
                << type << noPayload << noMove << false << false << noEnd << false;
        QTest::newRow("delegationRequested")
            << E::delegationRequested << noPayload << noMove << true << false << noEnd << false;
        QTest::newRow("delegationAccepted")
            << E::delegationAccepted << noPayload << noMove << true << false << noEnd << false;
        // A rejection reschedules across workspaces but, unlike the two finishing events, neither
        // refreshes the browser nor sets an end-of-run status.
        QTest::newRow("delegationRejected")
            << E::delegationRejected << noPayload << noMove << true << false << noEnd << true;
        QTest::newRow("workerTaskCompleted")
            << E::workerTaskCompleted << noPayload << noMove << true << true << std::optional(S::completed) << true;
        QTest::newRow("workerTaskFailed")
            << E::workerTaskFailed << noPayload << noMove << true << true << std::optional(S::failed) << true;
        // For taskMoved the reaction follows the target status. Backlog gives none, queued
        // schedules the workspace and inProgress captures git before. Completed or failed refresh
        // the browser and capture git after.
        QTest::newRow("moved to backlog") << E::taskMoved << std::optional(movedPayload(S::queued, S::backlog))
                                          << std::optional(Reaction::none) << false << false << noEnd << false;
        QTest::newRow("moved to queued") << E::taskMoved << std::optional(movedPayload(S::backlog, S::queued))
                                         << std::optional(Reaction::scheduleWorkspace) << false << false << noEnd
                                         << false;
        QTest::newRow("moved to in progress")
            << E::taskMoved << std::optional(movedPayload(S::queued, S::inProgress))
            << std::optional(Reaction::captureGitBefore) << false << false << noEnd << false;
        QTest::newRow("moved to completed")
            << E::taskMoved << std::optional(movedPayload(S::inProgress, S::completed))
            << std::optional(Reaction::refreshBrowserAndCaptureGitAfter) << false << false << noEnd << false;
        QTest::newRow("moved to failed") << E::taskMoved << std::optional(movedPayload(S::inProgress, S::failed))
                                         << std::optional(Reaction::refreshBrowserAndCaptureGitAfter) << false << false
                                         << noEnd << false;
        // This hand-written payload does not read as a move payload, so boardMove stays empty,
        // just as with no payload at all.
        QTest::newRow("moved, unreadable payload")
            << E::taskMoved << std::optional(QByteArray("{\"fromStatus\":\"queued\",\"toStatus\":\"inProgress\"}"))
            << noMove << false << false << noEnd << false;
        QTest::newRow("moved, no payload") << E::taskMoved << noPayload << noMove << false << false << noEnd << false;
    }
    void steps()
    {
        QFETCH(BL_EventType, type);
        QFETCH(std::optional<QByteArray>, payload);
        QFETCH(std::optional<Reaction>, boardMove);
        QFETCH(bool, figures);
        QFETCH(bool, browser);
        QFETCH(std::optional<BL_TaskStatus>, endOfRun);
        QFETCH(bool, reschedule);
        const TaskTracking::Steps steps = TaskTracking::stepsFor(eventOf(type, payload));
        // None of these payloads carry a stdout chunk, so no output route may appear.
        QVERIFY(!steps.output);
        QCOMPARE(steps.boardMove, boardMove);
        QCOMPARE(steps.refreshWorkerFigures, figures);
        QCOMPARE(steps.refreshBrowser, browser);
        QCOMPARE(steps.endOfRunStatus, endOfRun);
        QCOMPARE(steps.rescheduleAcrossWorkspaces, reschedule);
    }

    // Every type sets its pair whatever the task had: the sample task starts
    // as workerCompleted / completed with a key and an output.
    void fold_data()
    {
        QTest::addColumn<BL_EventType>("type");
        QTest::addColumn<BL_TaskWorkerState>("worker");
        QTest::addColumn<BL_TaskDelegationState>("delegation");
        QTest::addColumn<bool>("keepsKey");
        using E = BL_EventType;
        using W = BL_TaskWorkerState;
        using D = BL_TaskDelegationState;
        // Adds one row named after the type; keepsKey defaults to true, so only the rejection row
        // passes false.
        const auto row = [](E type, W worker, D delegation, bool keepsKey = true) {
            QTest::addRow("%s", qPrintable(rawValue(type))) << type << worker << delegation << keepsKey;
        };
        // The first five types expect the same worker and delegation pair the sample task starts
        // with.
        row(E::taskCreated, W::workerCompleted, D::completed);
        row(E::taskModified, W::workerCompleted, D::completed);
        row(E::taskDeleted, W::workerCompleted, D::completed);
        row(E::taskMoved, W::workerCompleted, D::completed);
        row(E::delegationRequested, W::workerCompleted, D::completed);
        // From here each type maps to its own fixed pair; taskAcceptedByWorker and
        // delegationAccepted land on the same one.
        row(E::taskDelegated, W::delegatedAccepted, D::spawnPending);
        row(E::taskAcceptedByWorker, W::taskAcceptedByWorker, D::allocated);
        row(E::delegationAccepted, W::taskAcceptedByWorker, D::allocated);
        row(E::taskWorkerSpawned, W::taskActivelyUnderwayByWorker, D::claimed);
        row(E::taskActivelyUnderwayByWorker, W::taskActivelyUnderwayByWorker, D::activelyWorking);
        // Only rejection drops the session key, returning the task to notDelegated / unallocated.
        row(E::delegationRejected, W::notDelegated, D::unallocated, false);
        row(E::workerTaskCompleted, W::workerCompleted, D::completed);
        row(E::workerTaskFailed, W::workerFailed, D::failed);
        // One row per event type: adding a type changes this count and fails the table until a row
        // is written for it.
        QCOMPARE(allEventTypes().size(), 13);
    }
    void fold()
    {
        QFETCH(BL_EventType, type);
        QFETCH(BL_TaskWorkerState, worker);
        QFETCH(BL_TaskDelegationState, delegation);
        QFETCH(bool, keepsKey);
        // The pinned clock fixes now() so updatedAt compares exactly. Its 1700000100 differs from
        // the event's 1700000000.5, which shows that updatedAt comes from the clock and
        // taskLastActivityDate comes from the event.
        TestSupport::PinnedClock clock(TimePoint::fromUnixSeconds(1700000100));
        const BL_Task before = sampleTask();
        BL_TaskEventPayload payload;
        payload.agentID = kAgent;
        payload.detail = QStringLiteral("step");
        // folded returns the updated task while before stays const, so the checks below can
        // compare the two.
        const BL_Task after = TaskTracking::folded(before, eventOf(type, payloadOf(payload)), clock);

        QCOMPARE(after.workerState, worker);
        QCOMPARE(after.delegationState, delegation);
        // This payload carries no session key, so a kept key is the old agent:old.
        QCOMPARE(after.workerSessionKey, keepsKey ? before.workerSessionKey : std::nullopt);
        // Status, output, creation date and conversation stay as they were; only the states, the
        // dates and the history change.
        QCOMPARE(after.status, before.status);
        QCOMPARE(after.outputData, before.outputData); // no worker result here
        QCOMPARE(after.taskLastActivityDate, kEventTime);
        QCOMPARE(after.updatedAt, clock.now());
        QCOMPARE(after.createdAt, before.createdAt);
        QCOMPARE(after.taskConversationData, before.taskConversationData);
        // The empty starting history gains exactly one entry, copying the event's type, time,
        // agent and detail under a new non-null id.
        const auto history = after.decodedHistory();
        QVERIFY(history && history->size() == 1);
        QCOMPARE(history->first().type, type);
        QCOMPARE(history->first().timestamp, kEventTime);
        QCOMPARE(history->first().agentID, kAgent);
        QCOMPARE(history->first().detail, QStringLiteral("step"));
        QVERIFY(!history->first().id.isNull());
    }

    // Rows cover how a payload's workerSessionKey is folded in. A non-empty key replaces the old
    // one, an empty or absent key keeps agent:old, and a rejection clears the key even when the
    // payload carries one.
    void sessionKey_data()
    {
        QTest::addColumn<BL_EventType>("type");
        QTest::addColumn<std::optional<QString>>("carried");
        QTest::addColumn<std::optional<QString>>("expected");
        const std::optional<QString> old = QStringLiteral("agent:old");
        QTest::newRow("new key taken") << BL_EventType::taskAcceptedByWorker
                                       << std::optional(QStringLiteral("agent:new"))
                                       << std::optional(QStringLiteral("agent:new"));
        QTest::newRow("empty key ignored") << BL_EventType::taskModified << std::optional(QString()) << old;
        QTest::newRow("no key") << BL_EventType::taskModified << std::optional<QString>() << old;
        QTest::newRow("rejection removes even a carried key")
            << BL_EventType::delegationRejected << std::optional(QStringLiteral("pending-spawn:1:x"))
            << std::optional<QString>();
    }
    void sessionKey()
    {
        QFETCH(BL_EventType, type);
        QFETCH(std::optional<QString>, carried);
        QFETCH(std::optional<QString>, expected);
        BL_TaskEventPayload payload;
        payload.workerSessionKey = carried;
        // Called without a clock; only the resulting key is compared.
        QCOMPARE(TaskTracking::folded(sampleTask(), eventOf(type, payloadOf(payload))).workerSessionKey, expected);
    }

    // A completion takes outputData from a worker result payload only when the payload has some. A
    // result with only a reason, or no payload at all, leaves the previous output.
    void workerOutput_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("payload");
        QTest::addColumn<QByteArray>("expected");
        BL_WorkerResultPayload withOutput {kAgent, QByteArray("{\"result\":1}"), std::nullopt};
        BL_WorkerResultPayload withoutOutput {kAgent, std::nullopt, QStringLiteral("done")};
        QTest::newRow("output taken") << std::optional(Json::write(withOutput.toJson()))
                                      << QByteArray("{\"result\":1}");
        QTest::newRow("result without output")
            << std::optional(Json::write(withoutOutput.toJson())) << QByteArray("previous output");
        QTest::newRow("no payload") << std::optional<QByteArray>() << QByteArray("previous output");
    }
    void workerOutput()
    {
        QFETCH(std::optional<QByteArray>, payload);
        QFETCH(QByteArray, expected);
        const BL_Task after = TaskTracking::folded(sampleTask(), eventOf(BL_EventType::workerTaskCompleted, payload));
        QCOMPARE(after.outputData, expected);
        // Failure never takes the output over.
        BL_Task failed = TaskTracking::folded(sampleTask(), eventOf(BL_EventType::workerTaskFailed, payload));
        QCOMPARE(failed.outputData, QByteArray("previous output"));
    }

    // Starting from a full history of 100 entries with details 0 to 99, one more event drops the
    // oldest. A history that does not decode is replaced by one holding just the new event.
    void historyKeepsNewest100()
    {
        BL_Task task = sampleTask();
        QList<BL_TaskHistoryEvent> entries;
        for (int i = 0; i < 100; ++i)
            entries.append({QUuid::createUuid(), BL_EventType::taskModified, TimePoint::fromUnixSeconds(i),
                std::nullopt, QString::number(i)});
        task.taskHistoryData = encodeHistory(entries);
        TaskTracking::applyEvent(task, eventOf(BL_EventType::workerTaskFailed));
        auto history = task.decodedHistory();
        QVERIFY(history);
        QCOMPARE(history->size(), 100);
        // Entry 0 is gone: index 0 now holds detail 1 and index 98 holds 99, leaving index 99 for
        // the failure.
        QCOMPARE(history->first().detail, QStringLiteral("1"));
        QCOMPARE(history->at(98).detail, QStringLiteral("99"));
        QCOMPARE(history->last().type, BL_EventType::workerTaskFailed);
        // An event without a payload adds an entry with no detail.
        QVERIFY(!history->last().detail);

        // Truncated JSON makes the history undecodable, so applyEvent starts it afresh with the
        // new event.
        task.taskHistoryData = "[{\"broken\":true}";
        TaskTracking::applyEvent(task, eventOf(BL_EventType::taskCreated));
        history = task.decodedHistory();
        QVERIFY(history);
        QCOMPARE(history->size(), 1);
        QCOMPARE(history->first().type, BL_EventType::taskCreated);
    }

    // A conversation turn carried in a taskModified payload is appended to a full conversation of
    // 300 turns, so turn 0 is dropped and the list still holds 300.
    void conversationKeepsNewest300()
    {
        BL_Task task = sampleTask();
        QList<BL_TaskConversationTurn> turns;
        for (int i = 0; i < 300; ++i)
            turns.append(turnWith(QString::number(i)));
        task.taskConversationData = encodeConversation(turns);
        BL_TaskEventPayload payload;
        payload.conversationTurn = turnWith(QStringLiteral("  newest \n"));
        TaskTracking::applyEvent(task, eventOf(BL_EventType::taskModified, payloadOf(payload)));
        const auto conversation = task.decodedConversation();
        QVERIFY(conversation);
        QCOMPARE(conversation->size(), 300);
        QCOMPARE(conversation->first().content, QStringLiteral("1"));
        // The padded "  newest \n" is stored as "newest", so content is trimmed on the way in.
        QCOMPARE(conversation->last().content, QStringLiteral("newest"));
        // The stored turn keeps the id it had in the payload instead of getting a new one.
        QCOMPARE(conversation->last().id, payload.conversationTurn->id);
    }

    // Rows give raw payloads for a delegationAccepted event with the agent, detail and session key
    // eventMetadata should extract. A payload that reads as a task event payload yields only its
    // own fields, and an array yields nothing. Any other payload is read as another payload type
    // and filled from that type.
    void metadata_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<std::optional<QUuid>>("agent");
        QTest::addColumn<std::optional<QString>>("detail");
        QTest::addColumn<std::optional<QString>>("key");
        // Lower-case text of kAgent, spliced into the payload JSON and into the derived session
        // key.
        const QString agentText = QStringLiteral("cccccccc-1111-4222-8333-444444444444");
        const QByteArray agent = agentText.toLatin1();
        const std::optional<QUuid> noAgent;
        const std::optional<QString> nothing;
        QTest::newRow("task event payload")
            << ("{\"agentID\":\"" + agent + "\",\"detail\":\"d\",\"workerSessionKey\":\"k\"}") << std::optional(kAgent)
            << std::optional(QStringLiteral("d")) << std::optional(QStringLiteral("k"));
        QTest::newRow("delegation payload reads as a task event payload")
            << ("{\"agentID\":\"" + agent + "\"}") << std::optional(kAgent) << nothing << nothing;
        QTest::newRow("worker result reads as a task event payload")
            << ("{\"agentID\":\"" + agent + "\",\"reason\":\"r\",\"outputData\":\"e30=\"}") << std::optional(kAgent)
            << nothing << nothing;
        // managerID is not a task event field, so this reading gives no agent.
        QTest::newRow("request payload reads as a task event payload")
            << ("{\"managerID\":\"" + agent + "\",\"source\":\"manual\"}") << noAgent << nothing << nothing;
        // A numeric detail breaks the task event read, so the delegation reading takes over. The
        // agent comes from agentID, the detail is a fixed acceptance text, and the key is agent:
        // followed by the lower-case id.
        QTest::newRow("not a task event payload: read as a delegation")
            << ("{\"agentID\":\"" + agent + "\",\"detail\":7}") << std::optional(kAgent)
            << std::optional(QStringLiteral("Delegation accepted by worker.")) << std::optional("agent:" + agentText);
        // The string stdoutReset breaks the task event read; read as a request, managerID becomes
        // the agent and source becomes the detail.
        QTest::newRow("not a task event payload: read as a request")
            << ("{\"managerID\":\"" + agent + "\",\"source\":\"manual\",\"stdoutReset\":\"no\"}")
            << std::optional(kAgent) << std::optional(QStringLiteral("manual")) << nothing;
        // An array reads as none of the payload types, so every field is empty.
        QTest::newRow("array") << QByteArray("[1]") << noAgent << nothing << nothing;
    }
    void metadata()
    {
        QFETCH(QByteArray, payload);
        QFETCH(std::optional<QUuid>, agent);
        QFETCH(std::optional<QString>, detail);
        QFETCH(std::optional<QString>, key);
        // The event type is fixed; only the payload varies between rows.
        const TaskTracking::EventMetadata metadata
            = TaskTracking::eventMetadata(eventOf(BL_EventType::delegationAccepted, payload));
        QCOMPARE(metadata.agentID, agent);
        QCOMPARE(metadata.detail, detail);
        QCOMPARE(metadata.workerSessionKey, key);
        // No row carries a conversation turn, so none may be extracted.
        QVERIFY(!metadata.conversationTurn);
    }
};

QTEST_GUILESS_MAIN(TaskTrackingTest)
#include "tst_tasktracking.moc"
