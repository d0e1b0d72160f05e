/*
 * Tests the event type names, how BL_Event stores and reads payloads, and the order in which
 * BLEventBus delivers events. The payload tests build events with BL_Event::make and read them
 * back through decodePayload for each record type. They check which readings succeed, and that a
 * record held in memory reads the same as its JSON text. The bus tests subscribe closures that log
 * what they receive. They check that a send made inside a subscriber reaches every subscriber
 * before the outer send goes on, that main-loop subscriptions run only after send returns, and
 * that dropping or cancelling a token ends delivery.
 */
#include "TestSupport.h"
#include "core/model/BLEventBus.h"

#include <QtTest>

namespace {
// Fixed project and task ids shared by every test, so events made in different tests carry the
// same pair.
const QUuid kProject = QUuid::fromString(QStringLiteral("11111111-2222-3333-4444-555555555555"));
const QUuid kTask = QUuid::fromString(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
} // namespace

// Registers BL_Event so a QTest data table can use it as a column type, as
// madeRecordReadsAsItsText_data does.
Q_DECLARE_METATYPE(BL_Event)

class EventBusTest : public QObject
{
    Q_OBJECT

private slots:
    // Only the exact camel-case spelling names a type; a capitalised first letter, the snake_case
    // form and the empty string all give no type.
    void eventTypeRawValues_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<bool>("valid");
        QTest::newRow("exact") << "taskActivelyUnderwayByWorker" << true;
        QTest::newRow("other case") << "TaskActivelyUnderwayByWorker" << false;
        QTest::newRow("underscores") << "task_actively_underway_by_worker" << false;
        QTest::newRow("empty") << "" << false;
    }
    void eventTypeRawValues()
    {
        QFETCH(QString, raw);
        QFETCH(bool, valid);
        // eventTypeFromRaw returns an optional; for each accepted name, rawValue must give back
        // the same text exactly.
        const auto type = eventTypeFromRaw(raw);
        QCOMPARE(type.has_value(), valid);
        if (type)
            QCOMPARE(rawValue(*type), raw);
        // The full list holds 13 types, so adding or removing an event type changes this count.
        QCOMPARE(allEventTypes().size(), 13);
    }

    void payloadDecoding()
    {
        // Made without a record: the payload is absent, and every typed decode gives nothing
        // rather than an empty record.
        const auto plain = BL_Event::make(BL_EventType::taskCreated, kProject, kTask);
        QVERIFY(!plain.payload);
        QVERIFY(!plain.decodePayload<BL_TaskEventPayload>());
        QVERIFY(!plain.decodePayload<BL_TaskMovedPayload>());

        const auto moved = BL_Event::make(BL_EventType::taskMoved, kProject, kTask,
            BL_TaskMovedPayload {BL_TaskStatus::queued, BL_TaskStatus::inProgress});
        // The move is written as compact JSON with keys in sorted order and statuses as raw names,
        // so inProgress appears as in_progress.
        QCOMPARE(*moved.payload, QByteArray(R"({"fromStatus":"queued","toStatus":"in_progress"})"));
        // The general task record decodes from a move's JSON with every optional field left unset,
        // so keys it does not know do not make it fail.
        const auto asGeneral = moved.decodePayload<BL_TaskEventPayload>();
        QVERIFY(asGeneral);
        QVERIFY(!asGeneral->agentID && !asGeneral->detail && !asGeneral->stdoutChunk && !asGeneral->stdoutReset);

        BL_TaskEventPayload general;
        general.detail = QStringLiteral("progress");
        const auto modified = BL_Event::make(BL_EventType::taskModified, kProject, kTask, general);
        // A move record does not decode from JSON that carries only detail and no statuses.
        QVERIFY(!modified.decodePayload<BL_TaskMovedPayload>());

        const QUuid agent = QUuid::createUuid();
        const auto result = BL_Event::make(BL_EventType::workerTaskCompleted, kProject, kTask,
            BL_WorkerResultPayload {agent, QByteArray("out"), QStringLiteral("done")});
        // A worker result read as the general record picks up the shared agentID but not detail,
        // so the result's text field is not stored under that key.
        const auto picked = result.decodePayload<BL_TaskEventPayload>();
        QVERIFY(picked);
        QCOMPARE(picked->agentID, std::optional<QUuid>(agent));
        QVERIFY(!picked->detail);
        QCOMPARE(result.decodePayload<BL_WorkerResultPayload>()->outputData, std::optional<QByteArray>("out"));
    }

    void payloadRoundTrips()
    {
        BL_TaskEventPayload payload;
        // A tool turn with its optional field empty and a fractional time of 2.25 seconds, so the
        // round trip covers nested records and sub-second times.
        payload.conversationTurn = BL_TaskConversationTurn {QUuid::createUuid(), TimePoint::fromReferenceSeconds(2.25),
            BL_TaskConversationRole::tool, std::nullopt, "ran"};
        payload.workerSessionKey = QStringLiteral("agent:x:1");
        payload.stdoutReset = true;
        const auto event = BL_Event::make(BL_EventType::taskModified, kProject, kTask, payload);
        const auto back = event.decodePayload<BL_TaskEventPayload>();
        QVERIFY(back);
        QCOMPARE(back->conversationTurn, payload.conversationTurn);
        QCOMPARE(back->workerSessionKey, payload.workerSessionKey);
        QCOMPARE(back->stdoutReset, std::optional<bool>(true));

        BL_DelegationRequestPayload request {
            QUuid::createUuid(), QStringLiteral("auto"), QByteArray("{}"), QStringLiteral("/tmp/p")};
        const auto requested = BL_Event::make(BL_EventType::delegationRequested, kProject, kTask, request);
        const auto decoded = requested.decodePayload<BL_DelegationRequestPayload>();
        QVERIFY(decoded);
        QCOMPARE(decoded->managerID, request.managerID);
        QCOMPARE(decoded->taskInputData, request.taskInputData);
        QCOMPARE(decoded->projectRootPath, request.projectRootPath);
        // A request payload does not decode as a plain delegation payload, even though both carry
        // an id.
        QVERIFY(!requested.decodePayload<BL_DelegationPayload>());

        // Writing the whole event to JSON and reading it back keeps the payload bytes and the
        // timestamp.
        const auto eventBack = BL_Event::fromJson(requested.toJson());
        QVERIFY(eventBack);
        QCOMPARE(eventBack->payload, requested.payload);
        QCOMPARE(eventBack->timestamp, requested.timestamp);
    }

    // The record an event was made with is what its text reads as; it
    // stands in for the text only while the text is still its own.
    void madeRecordStandsInForItsTextOnly()
    {
        BL_TaskEventPayload payload;
        payload.detail = QStringLiteral("Tool stderr: a / b");
        payload.conversationTurn
            = BL_TaskConversationTurn {QUuid::createUuid(), TimePoint::fromReferenceSeconds(786000000.123456),
                BL_TaskConversationRole::tool, std::nullopt, QStringLiteral("[stderr] a / b \u00e9")};
        BL_Event event = BL_Event::make(BL_EventType::taskModified, kProject, kTask, payload);
        // madePayload gives the record only for the type the event was made with.
        QVERIFY(event.madePayload<BL_TaskEventPayload>());
        QVERIFY(!event.madePayload<BL_TaskMovedPayload>());
        // The text the event carries equals the record's own serialisation.
        QCOMPARE(event.payload.value(), Json::write(payload.toJson()));
        BL_Event fromText = event;
        // Assigning a fresh copy of the same bytes drops the held record, even though the text is
        // unchanged.
        fromText.payload = QByteArray(*event.payload);
        QVERIFY(!fromText.hasMadePayload());
        QCOMPARE(fromText.decodePayload<BL_TaskEventPayload>()->toJson(), payload.toJson());
        QCOMPARE(event.decodePayload<BL_TaskEventPayload>()->toJson(), payload.toJson());

        // Another text, even from a copy that kept the record: the text counts.
        BL_TaskEventPayload other;
        other.detail = QStringLiteral("rewritten");
        // Replacing the text of the original event drops its held record as well.
        event.payload = Json::write(other.toJson());
        QVERIFY(!event.madePayload<BL_TaskEventPayload>());
        QVERIFY(!event.hasMadePayload());
        QCOMPARE(
            event.decodePayload<BL_TaskEventPayload>()->detail, std::optional<QString>(QStringLiteral("rewritten")));
        // With no text at all, decoding gives nothing.
        event.payload.reset();
        QVERIFY(!event.decodePayload<BL_TaskEventPayload>());
    }

    // Read as any record, an event made from a record gives what its text
    // gives, without the text being read; the text, once read, is the
    // record's JSON.
    void madeRecordReadsAsItsText_data()
    {
        // Each row is an event made from one of the five record kinds.
        QTest::addColumn<BL_Event>("made");
        const QUuid agent = QUuid::fromString(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
        // A task input of a megabyte, as a task file may give.
        const QByteArray input = Json::write(QJsonObject {{"title", QString(1 << 20, u'x')}});
        BL_TaskEventPayload general;
        general.agentID = agent;
        general.detail = QStringLiteral("a / b");
        general.stdoutChunk = QStringLiteral("out");
        QTest::newRow("task event") << BL_Event::make(BL_EventType::taskModified, kProject, kTask, general);
        QTest::newRow("moved") << BL_Event::make(BL_EventType::taskMoved, kProject, kTask,
            BL_TaskMovedPayload {BL_TaskStatus::queued, BL_TaskStatus::inProgress});
        QTest::newRow("delegation") << BL_Event::make(
            BL_EventType::delegationAccepted, kProject, kTask, BL_DelegationPayload {agent});
        QTest::newRow("request") << BL_Event::make(BL_EventType::delegationRequested, kProject, kTask,
            BL_DelegationRequestPayload {agent, QStringLiteral("auto-ready-pickup"), input, QStringLiteral("/w/p")});
        QTest::newRow("result") << BL_Event::make(BL_EventType::workerTaskCompleted, kProject, kTask,
            BL_WorkerResultPayload {agent, input, QStringLiteral("done")});
    }
    void madeRecordReadsAsItsText()
    {
        QFETCH(BL_Event, made);
        BL_Event fromText = made;
        // Builds a text-only twin by visiting whichever record the variant holds and writing its
        // JSON.
        fromText.payload = QByteArray(
            std::visit([](const auto &record) { return Json::write(record.toJson()); }, *made.payload.record()));
        // Two readings agree when both fail, or both succeed with equal JSON.
        const auto sameReading = [&](auto read) {
            const auto a = read(made);
            const auto b = read(fromText);
            return a.has_value() == b.has_value() && (!a || a->toJson() == b->toJson());
        };
        QVERIFY(sameReading([](const BL_Event &e) { return e.decodePayload<BL_TaskEventPayload>(); }));
        QVERIFY(sameReading([](const BL_Event &e) { return e.decodePayload<BL_TaskMovedPayload>(); }));
        QVERIFY(sameReading([](const BL_Event &e) { return e.decodePayload<BL_DelegationPayload>(); }));
        QVERIFY(sameReading([](const BL_Event &e) { return e.decodePayload<BL_DelegationRequestPayload>(); }));
        QVERIFY(sameReading([](const BL_Event &e) { return e.decodePayload<BL_WorkerResultPayload>(); }));
        // The held record survives comparing the payload text, as the check repeated after the
        // comparison shows.
        QVERIFY(made.hasMadePayload());
        QCOMPARE(made.payload, fromText.payload);
        QVERIFY(made.hasMadePayload());
        // The event's JSON form carries the same text as the twin.
        QCOMPARE(BL_Event::fromJson(made.toJson())->payload, fromText.payload);
    }

    void nestedPublicationReachesEverySubscriberFirst()
    {
        BLEventBus bus;
        QStringList log;
        const auto eventA = BL_Event::make(BL_EventType::workerTaskCompleted, kProject, kTask);
        const auto eventB = BL_Event::make(BL_EventType::taskMoved, kProject, kTask);
        auto label = [&](const BL_Event &e) { return e.id == eventA.id ? QStringLiteral("A") : QStringLiteral("B"); };
        std::vector<BLEventSubscription> tokens;
        // Subscribers s1, s2 and s3 log in subscription order; tokens keep them alive.
        tokens.push_back(bus.subscribe([&](const BL_Event &e) { log << label(e) + "@s1"; }));
        // s2 publishes eventB while it is handling eventA.
        tokens.push_back(bus.subscribe([&](const BL_Event &e) {
            log << label(e) + "@s2";
            if (e.id == eventA.id)
                bus.send(eventB);
        }));
        tokens.push_back(bus.subscribe([&](const BL_Event &e) { log << label(e) + "@s3"; }));
        // Published by the first subscriber instead: same rule.
        bus.send(eventA);
        // A reaches s1 and s2. The nested B then reaches all three. Only after that does A resume,
        // at s3.
        QCOMPARE(log, (QStringList {"A@s1", "A@s2", "B@s1", "B@s2", "B@s3", "A@s3"}));

        log.clear();
        // Clearing the tokens ends the first three subscriptions, so only the new ones log below.
        tokens.clear();
        tokens.push_back(bus.subscribe([&](const BL_Event &e) {
            log << label(e) + "@s1";
            if (e.id == eventA.id)
                bus.send(eventB);
        }));
        tokens.push_back(bus.subscribe([&](const BL_Event &e) { log << label(e) + "@s2"; }));
        tokens.push_back(bus.subscribe([&](const BL_Event &e) { log << label(e) + "@s3"; }));
        bus.send(eventA);
        // With the first subscriber publishing, B reaches everyone before A moves on to s2 and s3.
        QCOMPARE(log, (QStringList {"A@s1", "B@s1", "B@s2", "B@s3", "A@s2", "A@s3"}));
    }

    void mainLoopDeliveryComesAfterTheSend()
    {
        BLEventBus bus;
        QStringList log;
        // A main-loop subscription is queued, while the plain one runs inside send.
        auto later = bus.subscribeOnMainLoop([&](const BL_Event &e) { log << "later:" + rawValue(e.type); });
        auto now = bus.subscribe([&](const BL_Event &e) { log << "now:" + rawValue(e.type); });
        bus.send(BL_Event::make(BL_EventType::taskCreated, kProject, kTask));
        log << "returned";
        // Only the direct subscriber has run by the time send returns.
        QCOMPARE(log, (QStringList {"now:taskCreated", "returned"}));
        // waitUntil spins the event loop until the queued delivery adds the third line.
        QVERIFY(TestSupport::waitUntil([&] { return log.size() == 3; }));
        QCOMPARE(log.last(), QStringLiteral("later:taskCreated"));
    }

    void noReplayAndDroppedTokensEndSubscriptions()
    {
        BLEventBus bus;
        int early = 0, late = 0, queued = 0;
        // Sent before anyone subscribed: nobody receives it later.
        bus.send(BL_Event::make(BL_EventType::taskCreated, kProject, kTask));
        auto first = bus.subscribe([&](const BL_Event &) { ++early; });
        auto queuedToken = bus.subscribeOnMainLoop([&](const BL_Event &) { ++queued; });
        {
            // second lives only inside this block, so its token's destruction ends it after one
            // delivery.
            auto second = bus.subscribe([&](const BL_Event &) { ++late; });
            bus.send(BL_Event::make(BL_EventType::taskModified, kProject, kTask));
        }
        bus.send(BL_Event::make(BL_EventType::taskModified, kProject, kTask));
        // first saw both later sends, and neither saw the event sent before subscribing.
        QCOMPARE(early, 2);
        QCOMPARE(late, 1);
        queuedToken.cancel(); // both queued deliveries are dropped with the token
        TestSupport::drainMainThread();
        QCOMPARE(queued, 0);
        // shared returns the same instance on every call.
        QCOMPARE(&BLEventBus::shared(), &BLEventBus::shared());
    }
};

QTEST_GUILESS_MAIN(EventBusTest)
#include "tst_eventbus.moc"
