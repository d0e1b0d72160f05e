/*
 * Tests for the task model: exact raw strings for the status, worker-state and delegation-state
 * enums; JSON encoding and strict decoding of BL_Task; equality and hashing; conversation-turn
 * sanitizing; and the capped conversation and history lists. sampleTask supplies a task with every
 * required field set, and the decoding tests change one of its keys at a time. The append tests
 * compare the stored list text, byte for byte, with a fresh encodeConversation/encodeHistory of
 * the expected entries, after single appends and after TaskListAppends batch appends. They also
 * decode a byte copy made in a new buffer, which must give the same entries.
 */
#include "core/common/Json.h"
#include "core/common/Text.h"
#include "core/model/BL_Task.h"
#include "core/model/TaskListAppends.h"

#include <QtTest>

namespace {

// Leaves outputData and extraMetadata unset and sets workerSessionKey, so tests can both add and
// remove optional keys from a known base.
BL_Task sampleTask()
{
    BL_Task task;
    // The id is given in lower case, but toJson must write it in upper case, as the round-trip
    // test checks.
    task.blID = QUuid::fromString(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
    task.projectID = QUuid::fromString(QStringLiteral("11111111-2222-3333-4444-555555555555"));
    task.status = BL_TaskStatus::inProgress;
    task.inputData = R"({"title":"Fix it"})";
    task.metadata = "{}";
    task.workerState = BL_TaskWorkerState::delegatedAccepted;
    task.delegationState = BL_TaskDelegationState::spawnPending;
    task.workerSessionKey = QStringLiteral("agent:main:abc");
    task.taskHistoryData = "[]";
    task.taskConversationData = "[]";
    // The fractions .125, .5 and .25 are exact in binary, so these times can be compared exactly
    // after a trip through JSON doubles.
    task.taskLastActivityDate = TimePoint::fromReferenceSeconds(721692800.125);
    task.createdAt = TimePoint::fromReferenceSeconds(721692700.5);
    task.updatedAt = TimePoint::fromReferenceSeconds(721692800.25);
    return task;
}

// Each call makes a new uuid, so two turns with the same content are still different entries. The
// time is always reference second 1 and the optional fourth field is empty.
BL_TaskConversationTurn turnWith(const QString &content)
{
    return BL_TaskConversationTurn {QUuid::createUuid(), TimePoint::fromReferenceSeconds(1),
        BL_TaskConversationRole::worker, std::nullopt, content};
}

} // namespace

class TaskTest : public QObject
{
    Q_OBJECT

private slots:
    // Each row says which of the three parsers accept the text. Matching is exact and
    // case-sensitive. The enumerator spellings (inProgress, delegatedAccepted, activelyWorking),
    // other capitalisation and a space in place of the underscore are all rejected. "completed" is
    // valid for both status and delegation state.
    void rawValues_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<bool>("isStatus");
        QTest::addColumn<bool>("isWorkerState");
        QTest::addColumn<bool>("isDelegationState");
        QTest::newRow("in_progress") << "in_progress" << true << false << false;
        QTest::newRow("inProgress case name") << "inProgress" << false << false << false;
        QTest::newRow("In_Progress") << "In_Progress" << false << false << false;
        QTest::newRow("blank for underscore") << "in progress" << false << false << false;
        // Worker-state raw values use a slash, not an underscore.
        QTest::newRow("delegated/accepted") << "delegated/accepted" << false << true << false;
        QTest::newRow("delegatedAccepted case name") << "delegatedAccepted" << false << false << false;
        QTest::newRow("spawn_pending") << "spawn_pending" << false << false << true;
        QTest::newRow("actively_working") << "actively_working" << false << false << true;
        QTest::newRow("activelyWorking") << "activelyWorking" << false << false << false;
        QTest::newRow("completed is both") << "completed" << true << false << true;
    }
    // Whenever a parser accepts the text, rawValue must give back exactly the same string, so
    // parsing and writing are inverses for every accepted row.
    void rawValues()
    {
        QFETCH(QString, raw);
        QFETCH(bool, isStatus);
        QFETCH(bool, isWorkerState);
        QFETCH(bool, isDelegationState);
        const auto status = taskStatusFromRaw(raw);
        const auto workerState = taskWorkerStateFromRaw(raw);
        const auto delegationState = taskDelegationStateFromRaw(raw);
        QCOMPARE(status.has_value(), isStatus);
        QCOMPARE(workerState.has_value(), isWorkerState);
        QCOMPARE(delegationState.has_value(), isDelegationState);
        if (status)
            QCOMPARE(rawValue(*status), raw);
        if (workerState)
            QCOMPARE(rawValue(*workerState), raw);
        if (delegationState)
            QCOMPARE(rawValue(*delegationState), raw);
    }

    // The status list must come in this fixed order. The worker-state count of 6 and the
    // delegation-state count of 7 mean this test must be updated whenever a case is added or
    // removed.
    void caseListsInColumnOrder()
    {
        QStringList raws;
        for (auto status : allTaskStatuses())
            raws << rawValue(status);
        QCOMPARE(raws, (QStringList {"backlog", "queued", "in_progress", "completed", "failed"}));
        QCOMPARE(allTaskWorkerStates().size(), 6);
        QCOMPARE(allTaskDelegationStates().size(), 7);
    }

    void jsonRoundTrip()
    {
        BL_Task task = sampleTask();
        // Sets both optional byte fields so the round trip also covers them.
        task.outputData = QByteArray("{\"ok\":true}");
        task.extraMetadata = QByteArray("{\"x\":1}");
        const QJsonObject json = task.toJson();
        QCOMPARE(json.value("blID").toString(), QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
        QCOMPARE(json.value("status").toString(), QStringLiteral("in_progress"));
        // Byte fields are stored as base64 text.
        QCOMPARE(json.value("inputData").toString(), QString::fromLatin1(task.inputData.toBase64()));
        // Dates are plain seconds counted from the reference point, written as JSON numbers.
        QCOMPARE(json.value("createdAt").toDouble(), 721692700.5);
        // Goes through Json::write and Json::parseObject, so decoding sees the serialised text and
        // not only the in-memory object.
        const auto back = BL_Task::fromJson(Json::parseObject(Json::write(json)).value());
        QVERIFY2(back.ok(), qPrintable(back.errorMessage()));
        QCOMPARE(*back, task);
        // Equal tasks must hash equal.
        QCOMPARE(qHash(*back), qHash(task));
    }

    void absentOptionalsAreLeftOut()
    {
        BL_Task task = sampleTask();
        task.workerSessionKey.reset();
        const QJsonObject json = task.toJson();
        for (const char *key : {"outputData", "extraMetadata", "workerSessionKey"})
            QVERIFY2(!json.contains(QLatin1String(key)), key);
        // With the three optionals absent, exactly 12 keys remain, so adding a field to toJson
        // changes this count.
        QCOMPARE(json.size(), 12);
    }

    // Each row changes one key of the sample task's JSON. Missing or null optional keys decode,
    // but a missing required key does not. Status is case-sensitive. A lower-case uuid is
    // accepted, but a braced one is not. Dates must be in-range numbers, bytes must be valid
    // base64, and unknown keys are ignored.
    void strictDecoding_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QJsonValue>("value"); // Undefined: remove the key
        QTest::addColumn<bool>("decodes");
        const QJsonValue removed(QJsonValue::Undefined);
        QTest::newRow("no session key") << "workerSessionKey" << removed << true;
        QTest::newRow("null session key") << "workerSessionKey" << QJsonValue(QJsonValue::Null) << true;
        QTest::newRow("no history") << "taskHistoryData" << removed << false;
        QTest::newRow("status in other case") << "status" << QJsonValue("Queued") << false;
        QTest::newRow("lower-case uuid") << "blID" << QJsonValue("e621e1f8-c36c-495a-93fc-0c247a3e6e5f") << true;
        QTest::newRow("braced uuid") << "blID" << QJsonValue("{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}") << false;
        QTest::newRow("date as text") << "createdAt" << QJsonValue("2024-01-01T00:00:00Z") << false;
        QTest::newRow("date 1e300") << "createdAt" << QJsonValue(1e300) << false;
        QTest::newRow("bytes not base64") << "metadata" << QJsonValue("%%%") << false;
        QTest::newRow("session key wrong type") << "workerSessionKey" << QJsonValue(5) << false;
        QTest::newRow("unknown key ignored") << "somethingElse" << QJsonValue(1) << true;
    }
    void strictDecoding()
    {
        QFETCH(QString, key);
        QFETCH(QJsonValue, value);
        QFETCH(bool, decodes);
        QJsonObject json = sampleTask().toJson();
        if (value.isUndefined())
            json.remove(key);
        else
            json.insert(key, value);
        const auto task = BL_Task::fromJson(json);
        QCOMPARE(task.ok(), decodes);
        // A failed decode must always carry a non-empty message.
        if (!decodes)
            QVERIFY(!task.errorMessage().isEmpty());
    }

    void equalityCoversEveryField()
    {
        const BL_Task a = sampleTask();
        BL_Task b = a;
        QCOMPARE(a, b);
        // A one-second change to this single field must break both equality and the hash.
        b.taskLastActivityDate = b.taskLastActivityDate.addSeconds(1);
        QVERIFY(!(a == b));
        QVERIFY(qHash(a) != qHash(b));
    }

    // Content is trimmed, then cut to 4000 graphemes, with "\n...[truncated]" appended when it is
    // cut. The thumbs-up with a skin-tone modifier is two code points but one grapheme. So 4001 of
    // them become 4000 plus the marker, and no modifier is left without its base.
    void sanitizing_data()
    {
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("expected");
        const QString exact(4000, u'a');
        const QString thumb = QString::fromUtf8("\U0001F44D\U0001F3FD");
        QString emoji;
        for (int i = 0; i < 4001; ++i)
            emoji += thumb;
        QString emojiCut;
        for (int i = 0; i < 4000; ++i)
            emojiCut += thumb;
        QTest::newRow("exactly 4000") << exact << exact;
        QTest::newRow("4001 cut") << (exact + "b") << (exact + "\n...[truncated]");
        // Trimming happens before the length check, so surrounding white space does not push exact
        // 4000 over the limit.
        QTest::newRow("trimmed first") << ("  \n" + exact + " \n") << exact;
        // Content that is only white space trims to an empty string, not to the marker.
        QTest::newRow("only white space") << " \n\t "
                                          << "";
        QTest::newRow("emoji never split") << emoji << (emojiCut + "\n...[truncated]");
    }
    void sanitizing()
    {
        QFETCH(QString, content);
        QFETCH(QString, expected);
        const auto turn = turnWith(content);
        const auto clean = BL_Task::sanitizeConversationTurn(turn);
        QCOMPARE(clean.content, expected);
        // Sanitizing changes only the content; the id is kept.
        QCOMPARE(clean.id, turn.id);
        if (expected.endsWith(QStringLiteral("[truncated]")))
            QCOMPARE(Text::graphemeCount(clean.content), 4015);
    }

    // After 301 appends only the newest 300 remain. Entry "0" is dropped, so the list runs from
    // "1" to "300".
    void conversationKeepsNewest300()
    {
        BL_Task task = sampleTask();
        for (int i = 0; i < 301; ++i)
            task.appendConversationTurn(turnWith(QString::number(i)));
        const auto turns = task.decodedConversation();
        QVERIFY(turns);
        QCOMPARE(turns->size(), 300);
        QCOMPARE(turns->first().content, QStringLiteral("1"));
        QCOMPARE(turns->last().content, QStringLiteral("300"));
    }

    // When the stored text does not decode as a list of turns (not JSON, an object, or entries
    // without the turn fields), an append drops it and starts a new list holding only the new
    // turn.
    void undecodableConversationStartsOver_data()
    {
        QTest::addColumn<QByteArray>("blob");
        QTest::newRow("not JSON") << QByteArray("garbage");
        QTest::newRow("object") << QByteArray("{}");
        QTest::newRow("foreign entries") << QByteArray(R"([{"role":"worker","text":"x"}])");
    }
    void undecodableConversationStartsOver()
    {
        QFETCH(QByteArray, blob);
        BL_Task task = sampleTask();
        task.taskConversationData = blob;
        task.appendConversationTurn(turnWith(QStringLiteral("hello")));
        const auto turns = task.decodedConversation();
        QVERIFY(turns);
        QCOMPARE(turns->size(), 1);
        QCOMPARE(turns->first().content, QStringLiteral("hello"));
    }

    // Appending writes only the new entry, yet the text is exactly the one
    // the whole list encodes to, as stored and sent, whatever the text held
    // before and however often the task was copied or replaced meanwhile.
    void appendedTextIsTheWholeListsText_data()
    {
        QTest::addColumn<int>("turnsBefore");
        QTest::addColumn<QByteArray>("spacing"); // between the entries of the text before
        QTest::addColumn<int>("appends");
        // The rows start below, at and above the conversation limit, so appends cross or stay over
        // it. The last row's earlier text uses other spacing, yet after one append the whole text
        // must equal the compact encoding.
        QTest::newRow("empty") << 0 << QByteArray(",") << 3;
        QTest::newRow("one below the limit") << 299 << QByteArray(",") << 3;
        QTest::newRow("at the limit") << 300 << QByteArray(",") << 2;
        QTest::newRow("over the limit") << 305 << QByteArray(",") << 2;
        QTest::newRow("written by another writer") << 12 << QByteArray(" ,\n ") << 2;
    }
    void appendedTextIsTheWholeListsText()
    {
        QFETCH(int, turnsBefore);
        QFETCH(QByteArray, spacing);
        QFETCH(int, appends);
        // turns and history mirror what the task should hold. The per-entry texts let the starting
        // list be joined with any spacing.
        QList<BL_TaskConversationTurn> turns;
        QList<BL_TaskHistoryEvent> history;
        QList<QByteArray> turnTexts, historyTexts;
        for (int i = 0; i < turnsBefore; ++i) {
            // Quotes, a slash and é in each turn exercise escaping; the encoder writes "/" as
            // "\/".
            turns.append(turnWith(QStringLiteral("turn %1 with \"quotes\", / and \u00e9").arg(i)));
            history.append({QUuid::createUuid(), BL_EventType::taskModified, TimePoint::fromReferenceSeconds(i),
                std::nullopt, QStringLiteral("event %1").arg(i)});
            turnTexts.append(Json::write(turns.last().toJson()));
            historyTexts.append(Json::write(history.last().toJson()));
        }
        BL_Task task = sampleTask();
        task.taskConversationData = '[' + turnTexts.join(spacing) + ']';
        task.taskHistoryData = '[' + historyTexts.join(spacing) + ']';

        // Each step first builds the expected lists: the sanitized turn is appended and the list
        // is cut to the newest entries within the limit. It then appends the raw turn to the task
        // and compares.
        for (int step = 0; step < appends; ++step) {
            const BL_TaskConversationTurn turn = turnWith(QStringLiteral("  new turn %1 ").arg(step));
            const BL_TaskHistoryEvent event {QUuid::createUuid(), BL_EventType::taskMoved,
                TimePoint::fromReferenceSeconds(1000 + step), QUuid::createUuid(), std::nullopt};
            turns.append(BL_Task::sanitizeConversationTurn(turn));
            history.append(event);
            // Keeps the newest kConversationLimit entries; std::max with 0 handles lists shorter
            // than the limit.
            turns = turns.mid(std::max<qsizetype>(0, turns.size() - BL_Task::kConversationLimit));
            history = history.mid(std::max<qsizetype>(0, history.size() - BL_Task::kHistoryLimit));

            // This copy is taken before the append. It must still hold the old text afterwards, so
            // an append never changes a copy that shared the task's data.
            const BL_Task copy = task; // a holder's copy stays as it was
            const QByteArray textBefore = task.taskConversationData;
            task.appendConversationTurn(turn);
            task.appendHistoryEvent(event);
            QCOMPARE(task.taskConversationData, encodeConversation(turns));
            QCOMPARE(task.taskHistoryData, encodeHistory(history));
            QCOMPARE(task.decodedConversation().value(), turns);
            QCOMPARE(task.decodedHistory().value(), history);
            // The entries kept beside the text are exactly what it reads as.
            BL_Task readAfresh = task;
            // Builds a new QByteArray with its own buffer from the same bytes, so this task's
            // decode must parse the text from scratch.
            readAfresh.taskConversationData
                = QByteArray(task.taskConversationData.constData(), task.taskConversationData.size());
            readAfresh.taskHistoryData = QByteArray(task.taskHistoryData.constData(), task.taskHistoryData.size());
            QCOMPARE(task.decodedConversation(), readAfresh.decodedConversation());
            QCOMPARE(task.decodedHistory(), readAfresh.decodedHistory());
            QVERIFY(copy != task);
            QCOMPARE(copy.taskConversationData, textBefore);
        }

        // A text put in from elsewhere is read afresh, also when it looks
        // like the last one.
        const QByteArray replaced = encodeConversation(turns.mid(0, 2));
        // The replacement has the same bytes as a valid encoding but sits in a new buffer. The
        // next append must build on these two turns, not on the entries held before.
        task.taskConversationData = QByteArray(replaced.constData(), replaced.size());
        const BL_TaskConversationTurn last = turnWith(QStringLiteral("after the replacement"));
        task.appendConversationTurn(last);
        // last needs no sanitizing in the expectation: its content has no surrounding white space
        // and is far below 4000 graphemes.
        QCOMPARE(task.taskConversationData, encodeConversation(turns.mid(0, 2) << last));
        QCOMPARE(task.decodedConversation().value(), turns.mid(0, 2) << last);
    }

    // Several entries appended at once leave the task as appending them one
    // by one does: the same texts, and entries beside them that are what
    // the texts read as, also for times and texts that do not read back
    // as they were.
    void appendingSeveralIsAppendingEachInTurn_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("added");
        QTest::addColumn<QString>("content");
        QTest::addColumn<double>("seconds");
        const QString plain = QStringLiteral("[stderr] line with \"quotes\", / and \u00e9\u2028next");
        // The rows cover an empty start, limits crossed partway (290 + 40), a batch larger than
        // the limits on its own (20 + 450), a lone surrogate, and a time of -1e300. Only agreement
        // between the two paths is required, not that entries read back as they were appended.
        QTest::newRow("into an empty list") << 0 << 5 << plain << 721692800.123456;
        QTest::newRow("past the limits") << 290 << 40 << plain << 721692800.5;
        QTest::newRow("more than the limits") << 20 << 450 << plain << 1.0;
        QTest::newRow("a lone surrogate") << 3 << 4 << (QStringLiteral("half ") + QChar(0xD800)) << 2.25;
        QTest::newRow("a time out of range") << 3 << 2 << plain << -1e300;
    }
    void appendingSeveralIsAppendingEachInTurn()
    {
        QFETCH(int, before);
        QFETCH(int, added);
        QFETCH(QString, content);
        QFETCH(double, seconds);
        // oneByOne gets the earlier entries through single appends. together is copied from it, so
        // both paths start from the same state.
        BL_Task oneByOne = sampleTask();
        for (int i = 0; i < before; ++i) {
            oneByOne.appendConversationTurn(turnWith(QStringLiteral("earlier %1").arg(i)));
            oneByOne.appendHistoryEvent({QUuid::createUuid(), BL_EventType::taskModified,
                TimePoint::fromReferenceSeconds(i + 0.1), std::nullopt, QStringLiteral("earlier %1").arg(i)});
        }
        BL_Task together = oneByOne;
        QList<BL_TaskConversationTurn> turns;
        QList<BL_TaskHistoryEvent> history;
        for (int i = 0; i < added; ++i) {
            const TimePoint at = TimePoint::fromReferenceSeconds(seconds + i);
            // Tool turns, with the optional id set on odd indices. Content is padded with spaces
            // so sanitizing has something to trim.
            turns.append({QUuid::createUuid(), at, BL_TaskConversationRole::tool,
                i % 2 ? std::optional(QUuid::createUuid()) : std::nullopt,
                QStringLiteral(" %1 %2 ").arg(content).arg(i)});
            history.append({QUuid::createUuid(), BL_EventType::taskModified, at, std::nullopt,
                i % 3 ? std::optional(content) : std::nullopt});
            oneByOne.appendConversationTurn(turns.last());
            oneByOne.appendHistoryEvent(history.last());
        }
        // The batch functions take the task and the whole list at once.
        TaskListAppends::appendConversationTurns(together, turns);
        TaskListAppends::appendHistoryEvents(together, history);

        // The stored texts must match byte for byte, not just decode alike.
        QCOMPARE(together.taskConversationData, oneByOne.taskConversationData);
        QCOMPARE(together.taskHistoryData, oneByOne.taskHistoryData);
        BL_Task readAfresh = together;
        readAfresh.taskConversationData
            = QByteArray(together.taskConversationData.constData(), together.taskConversationData.size());
        readAfresh.taskHistoryData = QByteArray(together.taskHistoryData.constData(), together.taskHistoryData.size());
        QCOMPARE(together.decodedConversation(), readAfresh.decodedConversation());
        QCOMPARE(together.decodedHistory(), readAfresh.decodedHistory());
        QCOMPARE(together.decodedConversation(), oneByOne.decodedConversation());
        QCOMPARE(together.decodedHistory(), oneByOne.decodedHistory());
        // And the next single append goes on from there.
        const BL_TaskConversationTurn after = turnWith(QStringLiteral("after"));
        // A single append after a batch must carry on exactly as after single appends.
        together.appendConversationTurn(after);
        oneByOne.appendConversationTurn(after);
        QCOMPARE(together.taskConversationData, oneByOne.taskConversationData);
        QCOMPARE(together.decodedConversation(), oneByOne.decodedConversation());
    }

    void entriesRoundTrip()
    {
        // Every field of the event is set. The encoded type is the enumerator name, "/" in the
        // text is escaped as "\/", and decoding gives back an equal event.
        BL_TaskHistoryEvent event {QUuid::createUuid(), BL_EventType::taskActivelyUnderwayByWorker,
            TimePoint::fromReferenceSeconds(3.5), QUuid::createUuid(), QStringLiteral("d/x")};
        const QByteArray history = encodeHistory({event});
        QVERIFY(history.contains("\"type\":\"taskActivelyUnderwayByWorker\""));
        QVERIFY(history.contains("d\\/x"));
        BL_Task task = sampleTask();
        task.taskHistoryData = history;
        QCOMPARE(task.decodedHistory().value(), QList<BL_TaskHistoryEvent> {event});
    }
};

QTEST_GUILESS_MAIN(TaskTest)
#include "tst_task.moc"
