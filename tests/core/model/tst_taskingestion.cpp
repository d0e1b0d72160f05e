/*
 * Tests the reader that turns task JSON text into a BL_Task, along with its helpers parseDate,
 * encodeJSONFragment and uploadBody. Each data-driven slot pairs a `_data` table with a slot of
 * the same name that fetches one row at a time. A row holds input bytes, optional fallback project
 * UUID text, and either the expected text of one field or the expected error domain, code and
 * message. Reads go through fromBrimlockTaskJSON with a PinnedClock fixed at kNow, so a missing or
 * rejected date resolves to 1700000000 on every run. The last two slots feed hostile and
 * randomized input and require either a short error or a task whose stored JSON fragments read
 * back and are written again unchanged.
 */
#include "TestSupport.h"
#include "core/common/Json.h"
#include "core/common/UuidText.h"
#include "core/model/BL_Task.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>

namespace {

// The id inside kMinimal, in lowercase; rows that read blID through id expect exactly this text.
const QString kTaskText = QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
// The lowercase form of the uppercase bl_id used in one readsFields row, showing that
// UuidText::lower normalises case.
const QString kOtherTaskText = QStringLiteral("0a0b0c0d-1111-2222-3333-444455556666");
// The project_id inside kMinimal, expected whenever project_id is read directly.
const QString kProjectText = QStringLiteral("11111111-2222-3333-4444-555555555555");
// Passed as the fallback project. Rows expect projectID to equal it when project_id is present but
// is not usable UUID text.
const QString kFallbackText = QStringLiteral("99999999-8888-7777-6666-555555555555");
// The instant the pinned clock reports, so every expected "1700000000.000" in a date row marks a
// fallback to now rather than a parsed value.
const TimePoint kNow = TimePoint::fromUnixSeconds(1700000000);

// The smallest object the reader accepts: id, project_id, status and input_data. It has no bl_id,
// so blID comes from id. It must end in '}' because `with` chops that byte.
const QByteArray kMinimal = R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f",)"
                            R"("project_id":"11111111-2222-3333-4444-555555555555",)"
                            R"("status":"queued","input_data":{"title":"Fix it"}})";

// The minimal valid object with `members` added (later keys win).
QByteArray with(const QByteArray &members)
{
    // Dropping the final '}' lets new members be appended. For example, with(R"("x":1)") yields
    // `...{"title":"Fix it"},"x":1}`.
    QByteArray json = kMinimal;
    json.chop(1);
    return json + "," + members + "}";
}

// Gives "<absent>" for an empty optional, so a row can tell an absent value from one holding the
// four-letter JSON text null.
QString optionalText(const std::optional<QByteArray> &bytes)
{
    return bytes ? QString::fromUtf8(*bytes) : QStringLiteral("<absent>");
}

// Flattens one named field of a task into comparable text. An unknown name returns "<unknown field
// …>", which matches no expected value, so a misspelt field in a row fails instead of passing
// silently.
QString fieldText(const BL_Task &task, const QString &field)
{
    // UUIDs are compared in lowercase, so an uppercase bl_id in the input still matches kTaskText.
    if (field == u"blID")
        return UuidText::lower(task.blID);
    if (field == u"projectID")
        return UuidText::lower(task.projectID);
    if (field == u"status")
        return rawValue(task.status);
    if (field == u"inputData")
        return QString::fromUtf8(task.inputData);
    if (field == u"outputData")
        return optionalText(task.outputData);
    if (field == u"metadata")
        return QString::fromUtf8(task.metadata);
    if (field == u"extraMetadata")
        return optionalText(task.extraMetadata);
    if (field == u"workerState")
        return rawValue(task.workerState);
    if (field == u"delegationState")
        return rawValue(task.delegationState);
    if (field == u"workerSessionKey")
        return task.workerSessionKey.value_or(QStringLiteral("<absent>"));
    if (field == u"taskHistoryData")
        return QString::fromUtf8(task.taskHistoryData);
    if (field == u"taskConversationData")
        return QString::fromUtf8(task.taskConversationData);
    // Dates become unix seconds with three decimals. For example, 1600000000.25 becomes
    // "1600000000.250", so the comparison has millisecond resolution.
    auto unix = [](const TimePoint &time) { return QString::number(time.unixSeconds(), 'f', 3); };
    if (field == u"createdAt")
        return unix(task.createdAt);
    if (field == u"updatedAt")
        return unix(task.updatedAt);
    if (field == u"taskLastActivityDate")
        return unix(task.taskLastActivityDate);
    return QStringLiteral("<unknown field %1>").arg(field);
}

// An empty fallback column means no fallback at all, which is how the rows mark "none".
std::optional<QUuid> fallbackFrom(const QString &text)
{
    return text.isEmpty() ? std::nullopt : UuidText::parse(text);
}

// The error domain for rule violations found after the JSON has parsed.
QString ingestionDomain()
{
    return QString::fromLatin1(BL_Task::kIngestionErrorDomain);
}

// The error domain for text the JSON parser itself rejects.
QString parserDomain()
{
    return QString::fromLatin1(BL_Task::kJsonParseErrorDomain);
}

// Converts the enum to the int that error().code holds, so table columns can compare codes
// directly.
int code(BL_Task::IngestionError kind)
{
    return int(kind);
}

} // namespace

// A Qt Test object: each private slot runs as a test, and a slot ending in `_data` supplies the
// rows for the slot of the same base name.
class TaskIngestionTest : public QObject
{
    Q_OBJECT

private slots:
    // Columns: raw JSON bytes, fallback project text (empty for none), the field name understood
    // by fieldText, and that field's expected text.
    void readsFields_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("expected");

        const QString none;
        // A bl_id that is not text is ignored, and id supplies blID instead of the read failing.
        QTest::newRow("id used when bl_id is a number") << with(R"("bl_id":42)") << none << "blID" << kTaskText;
        // When both are valid, bl_id takes precedence over id. Its uppercase text comes back
        // lowercase.
        QTest::newRow("bl_id wins over id")
            << with(R"("bl_id":"0A0B0C0D-1111-2222-3333-444455556666")") << none << "blID" << kOtherTaskText;
        QTest::newRow("project_id read") << kMinimal << kFallbackText << "projectID" << kProjectText;
        // The fallback applies both when project_id is text that is not a UUID and, in the next
        // row, when it is not text at all.
        QTest::newRow("project_id not a UUID takes the fallback")
            << with(R"("project_id":"nope")") << kFallbackText << "projectID" << kFallbackText;
        QTest::newRow("project_id a number takes the fallback")
            << with(R"("project_id":7)") << kFallbackText << "projectID" << kFallbackText;
        // Status is stored and compared by its raw wire value.
        QTest::newRow("in_progress") << with(R"("status":"in_progress")") << none << "status"
                                     << "in_progress";

        // Object input is rewritten compactly, with keys sorted at every depth and '/' escaped as
        // "\/". Here "a/b" becomes "a\/b", and y sorts before z inside the nested object.
        QTest::newRow("input object compact and sorted")
            << with(R"("input_data":{ "title" : "T", "a/b" : [1, 2.5, {"z":1,"y":null}] })") << none << "inputData"
            << "{\"a\\/b\":[1,2.5,{\"y\":null,\"z\":1}],\"title\":\"T\"}";
        // A string input stays a JSON string literal, with its quotes and escapes intact, rather
        // than being unwrapped to its content.
        QTest::newRow("input string kept as a literal")
            << with("\"input_data\":\"do \\\"it\\\"\"") << none << "inputData"
            << "\"do \\\"it\\\"\"";
        // Any JSON type is accepted for input_data, and scalars are stored as their JSON text.
        QTest::newRow("input null") << with(R"("input_data":null)") << none << "inputData"
                                    << "null";
        QTest::newRow("input number") << with(R"("input_data":12)") << none << "inputData"
                                      << "12";
        QTest::newRow("input false") << with(R"("input_data":false)") << none << "inputData"
                                     << "false";

        // A missing output_data leaves the optional empty, while an explicit null stores the text
        // "null"; the two cases stay distinct.
        QTest::newRow("no output") << kMinimal << none << "outputData"
                                   << "<absent>";
        QTest::newRow("output null is the text null") << with(R"("output_data":null)") << none << "outputData"
                                                      << "null";
        // Output objects get the same sorted, compact rewriting as input.
        QTest::newRow("output object") << with(R"("output_data":{"b":1,"a":"x"})") << none << "outputData"
                                       << R"({"a":"x","b":1})";

        // A missing metadata becomes "{}", but metadata that is present is not checked to be an
        // object.
        QTest::newRow("no metadata") << kMinimal << none << "metadata"
                                     << "{}";
        QTest::newRow("metadata kept as given") << with(R"("metadata":[1])") << none << "metadata"
                                                << "[1]";

        // An unknown raw value or non-text worker_state falls back to notDelegated. Matching is
        // exact, so the case-changed "DelegatedAccepted" does not count.
        QTest::newRow("worker state default") << kMinimal << none << "workerState"
                                              << "notDelegated";
        QTest::newRow("worker state read") << with(R"("worker_state":"delegated/accepted")") << none << "workerState"
                                           << "delegated/accepted";
        QTest::newRow("worker state unknown") << with(R"("worker_state":"DelegatedAccepted")") << none << "workerState"
                                              << "notDelegated";
        QTest::newRow("worker state not text") << with(R"("worker_state":3)") << none << "workerState"
                                               << "notDelegated";
        // The raw value uses the wire spelling spawn_pending. The case-name spelling
        // "spawnPending" is unknown and falls back to unallocated.
        QTest::newRow("delegation state read")
            << with(R"("delegation_state":"spawn_pending")") << none << "delegationState"
            << "spawn_pending";
        QTest::newRow("delegation state unknown")
            << with(R"("delegation_state":"spawnPending")") << none << "delegationState"
            << "unallocated";
        // A session key that is not text is dropped, leaving the optional empty, not an error.
        QTest::newRow("session key") << with(R"("worker_session_key":"agent:main:1")") << none << "workerSessionKey"
                                     << "agent:main:1";
        QTest::newRow("session key not text") << with(R"("worker_session_key":1)") << none << "workerSessionKey"
                                              << "<absent>";

        // History and conversation default to "[]" when absent. When present they are stored
        // whatever their JSON type, as the string row shows.
        QTest::newRow("no history") << kMinimal << none << "taskHistoryData"
                                    << "[]";
        QTest::newRow("history stored as it came")
            << with(R"("task_history":[{"whatever":true}])") << none << "taskHistoryData"
            << R"([{"whatever":true}])";
        QTest::newRow("no conversation") << kMinimal << none << "taskConversationData"
                                         << "[]";
        QTest::newRow("conversation not an array")
            << with(R"("task_conversation":"hi")") << none << "taskConversationData"
            << R"("hi")";

        // Lists every known key at once, with id supplied by kMinimal. Even invalid values such as
        // worker_state "x" do not count as extra, so extraMetadata stays empty.
        QTest::newRow("only known keys: no extra metadata")
            << with(R"("bl_id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","output_data":1,"metadata":{},)"
                    R"("worker_state":"x","delegation_state":"x","worker_session_key":"k","task_history":[],)"
                    R"("task_conversation":[],"task_last_activity_date":1,"created_at":1,"updated_at":1)")
            << none << "extraMetadata"
            << "<absent>";
        // Unknown keys are gathered into one object sorted by code unit, so uppercase "Title"
        // precedes "alpha". Null values and nested sorting are kept.
        QTest::newRow("extra keys in one sorted object")
            << with(R"("zeta":{"b":2,"a":1},"alpha":"x/y","Title":null)") << none << "extraMetadata"
            << "{\"Title\":null,\"alpha\":\"x\\/y\",\"zeta\":{\"a\":1,\"b\":2}}";

        // Dates and their fallbacks.
        QTest::newRow("created_at seconds") << with(R"("created_at":1600000000)") << none << "createdAt"
                                            << "1600000000.000";
        // 1600000000000 is above 1e10, so it is read as milliseconds and divided by 1000, giving
        // the same instant as the row above.
        QTest::newRow("created_at milliseconds") << with(R"("created_at":1600000000000)") << none << "createdAt"
                                                 << "1600000000.000";
        // ISO text keeps fractional seconds: ".250" appears as the three decimals.
        QTest::newRow("created_at ISO with fraction")
            << with(R"("created_at":"2020-09-13T12:26:40.250Z")") << none << "createdAt"
            << "1600000000.250";
        // 14:26:40+02:00 is 12:26:40 UTC, the same instant as the fraction row minus its 0.25 s.
        QTest::newRow("created_at ISO without fraction")
            << with(R"("created_at":"2020-09-13T14:26:40+02:00")") << none << "createdAt"
            << "1600000000.000";
        // A space in place of 'T' is not accepted as ISO text. created_at then takes the clock's
        // now instead of failing the read.
        QTest::newRow("created_at with a blank for T is now")
            << with(R"("created_at":"2020-09-13 12:26:40Z")") << none << "createdAt"
            << "1700000000.000";
        QTest::newRow("created_at absent is now") << kMinimal << none << "createdAt"
                                                  << "1700000000.000";
        // A missing updated_at copies createdAt, and a missing activity date copies updatedAt. The
        // next row shows the chain reaching createdAt.
        QTest::newRow("updated_at takes createdAt") << with(R"("created_at":1600000000)") << none << "updatedAt"
                                                    << "1600000000.000";
        QTest::newRow("activity takes createdAt through updatedAt")
            << with(R"("created_at":1600000000)") << none << "taskLastActivityDate"
            << "1600000000.000";
        // 12:26:50Z is ten seconds after 12:26:40Z (1600000000), so updatedAt is 1600000010, and
        // activity inherits it.
        QTest::newRow("activity takes updatedAt")
            << with(R"("created_at":1600000000,"updated_at":"2020-09-13T12:26:50Z")") << none << "taskLastActivityDate"
            << "1600000010.000";
        // An unparseable updated_at falls back in the same way as a missing one.
        QTest::newRow("unparseable updated_at takes createdAt")
            << with(R"("created_at":1600000000,"updated_at":"yesterday")") << none << "updatedAt"
            << "1600000000.000";
        QTest::newRow("activity read") << with(R"("task_last_activity_date":1600000020)") << none
                                       << "taskLastActivityDate"
                                       << "1600000020.000";
    }
    // Runs one readsFields row. The read must succeed; on failure the reader's message is printed,
    // then the chosen field is compared as text.
    void readsFields()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, fallback);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        const TestSupport::PinnedClock clock(kNow);
        const auto task = BL_Task::fromBrimlockTaskJSON(json, fallbackFrom(fallback), clock);
        QVERIFY2(task.ok(), qPrintable(task.errorMessage()));
        QCOMPARE(fieldText(*task, field), expected);
    }

    // Sets every field at once and compares against a hand-built BL_Task with ==, covering fields
    // together rather than one at a time.
    void wholeTask()
    {
        const QByteArray json
            = R"({"bl_id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","project_id":"11111111-2222-3333-4444-555555555555",)"
              R"("status":"completed","input_data":{"title":"Fix it"},"output_data":{"ok":true},)"
              R"("metadata":{"tag":"build"},"worker_state":"workerCompleted","delegation_state":"completed",)"
              R"("worker_session_key":"agent:main:x","task_history":[],"task_conversation":[],)"
              R"("created_at":1600000000,"updated_at":1600000001.5,"task_last_activity_date":1600000002,)"
              R"("owner":"ann"})";
        // No clock is passed. All three dates are given in the JSON, so the result does not depend
        // on the current time.
        const auto task = BL_Task::fromBrimlockTaskJSON(json, std::nullopt);
        QVERIFY2(task.ok(), qPrintable(task.errorMessage()));
        BL_Task expected;
        expected.blID = *UuidText::parse(kTaskText);
        expected.projectID = *UuidText::parse(kProjectText);
        expected.status = BL_TaskStatus::completed;
        expected.inputData = R"({"title":"Fix it"})";
        expected.outputData = QByteArray(R"({"ok":true})");
        expected.metadata = R"({"tag":"build"})";
        // The unknown key "owner" is the only one that lands in extraMetadata.
        expected.extraMetadata = QByteArray(R"({"owner":"ann"})");
        expected.workerState = BL_TaskWorkerState::workerCompleted;
        expected.delegationState = BL_TaskDelegationState::completed;
        expected.workerSessionKey = QStringLiteral("agent:main:x");
        expected.taskHistoryData = "[]";
        expected.taskConversationData = "[]";
        expected.createdAt = TimePoint::fromUnixSeconds(1600000000);
        // The half second in updated_at is kept through the read.
        expected.updatedAt = TimePoint::fromUnixSeconds(1600000001.5);
        expected.taskLastActivityDate = TimePoint::fromUnixSeconds(1600000002);
        QVERIFY(*task == expected);
    }

    // Each row breaks several rules; the first in reading order decides.
    void rejects_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<QString>("domain");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");

        const QString none;
        // Most rule violations share the invalidField code, even those whose message reads
        // "Missing field". Only the input_data row expects missingField.
        const int invalidField = code(BL_Task::IngestionError::invalidField);
        // A bare number is rejected by the parser, not by the object check, so the error carries
        // the parser domain and the QJsonParseError code.
        QTest::newRow("bare number is a parser error")
            << QByteArray("42") << none << parserDomain() << int(QJsonParseError::IllegalValue)
            << "Invalid JSON: illegal value at offset 1";
        QTest::newRow("empty text") << QByteArray() << none << parserDomain() << int(QJsonParseError::IllegalValue)
                                    << "Invalid JSON: illegal value at offset 0";
        // The space after the object sits at offset kMinimal.size() and 'x' follows it, so the
        // reported offset is one more. A 100-byte kMinimal would give offset 101.
        QTest::newRow("garbage after the object")
            << QByteArray(kMinimal + " x") << none << parserDomain() << int(QJsonParseError::GarbageAtEnd)
            << QStringLiteral("Invalid JSON: garbage at the end of the document at offset %1").arg(kMinimal.size() + 1);
        // Well-formed JSON that is not an object passes the parser but fails in the ingestion
        // domain with invalidJSONRoot.
        QTest::newRow("array root") << QByteArray(R"([{"id":"x"}])") << none << ingestionDomain()
                                    << code(BL_Task::IngestionError::invalidJSONRoot) << "Task JSON is not an object";
        // With everything missing, the identity is reported first, by the name bl_id, before
        // project_id or status, even though a fallback is given.
        QTest::newRow("empty object") << QByteArray("{}") << kFallbackText << ingestionDomain() << invalidField
                                      << "Missing field: bl_id";
        // A non-text bl_id with a null id reports the same missing bl_id message as an empty
        // object.
        QTest::newRow("identities not text") << QByteArray(R"({"bl_id":1,"id":null,"status":"x"})") << kFallbackText
                                             << ingestionDomain() << invalidField << "Missing field: bl_id";
        // Unlike a numeric bl_id, text that is not a UUID is an error; the read does not fall back
        // to the valid id.
        QTest::newRow("bl_id text not a UUID, id valid") << with(R"("bl_id":"task-1")") << none << ingestionDomain()
                                                         << invalidField << "Invalid bl_id value: task-1";
        // The braced UUID form is rejected and the message names id. The bad status "x" comes
        // later, so it is not the one reported.
        QTest::newRow("braced UUID") << with(R"("id":"{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}","status":"x")") << none
                                     << ingestionDomain() << invalidField
                                     << "Invalid id value: {e621e1f8-c36c-495a-93fc-0c247a3e6e5f}";
        // Without a fallback, a bad project_id is reported before the wrongly cased status.
        QTest::newRow("project_id not a UUID, no fallback")
            << with(R"("project_id":"p1","status":"Queued")") << none << ingestionDomain() << invalidField
            << "Invalid project_id value: p1";
        QTest::newRow("project_id absent, no fallback")
            << QByteArray(R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","status":"Queued"})") << none
            << ingestionDomain() << invalidField << "Missing field: project_id";
        // replace strips input_data from the text, so both status and input_data break the rules.
        // The status error wins because status is checked first.
        QTest::newRow("status in another case")
            << with(R"("status":"Queued")").replace(R"("input_data":{"title":"Fix it"},)", "") << none
            << ingestionDomain() << invalidField << "Invalid status value: Queued";
        // Status matching is exact: the case name "inProgress" is not the raw value "in_progress".
        QTest::newRow("status case name") << with(R"("status":"inProgress")") << none << ingestionDomain()
                                          << invalidField << "Invalid status value: inProgress";
        // A non-text status is quoted in the message as compact JSON.
        QTest::newRow("status not text") << with(R"("status":{"a":[1]})") << none << ingestionDomain() << invalidField
                                         << R"(Invalid status value: {"a":[1]})";
        QTest::newRow("status absent") << QByteArray(
            R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","project_id":"11111111-2222-3333-4444-555555555555"})")
                                       << none << ingestionDomain() << invalidField << "Missing field: status";
        // The fallback covers the missing project_id, "backlog" is a valid status, and a bad
        // created_at would only fall back, so the absent input_data is the only failure.
        QTest::newRow("input absent") << QByteArray(
            R"({"id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","status":"backlog","created_at":"x"})")
                                      << kFallbackText << ingestionDomain()
                                      << code(BL_Task::IngestionError::missingField) << "Missing field: input_data";
    }
    // Each row must fail, and message, domain and code must all match.
    void rejects()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, fallback);
        QFETCH(QString, domain);
        QFETCH(int, code);
        QFETCH(QString, message);
        const auto task = BL_Task::fromBrimlockTaskJSON(json, fallbackFrom(fallback));
        QVERIFY(!task.ok());
        QCOMPARE(task.error().message, message);
        QCOMPARE(task.error().domain, domain);
        QCOMPARE(task.error().code, code);
    }

    // unixSeconds is checked only when hasDate is true, so rows without a date carry 0.0.
    void parseDate_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<bool>("hasDate");
        QTest::addColumn<double>("unixSeconds");

        QTest::newRow("seconds") << QJsonValue(1700000000) << true << 1700000000.0;
        QTest::newRow("fractional seconds") << QJsonValue(1700000000.5) << true << 1700000000.5;
        // Numbers up to and including 1e10 count as seconds. Above it they count as milliseconds:
        // 10000000001 / 1000 = 10000000.001.
        QTest::newRow("1e10 is still seconds") << QJsonValue(1e10) << true << 1e10;
        QTest::newRow("above 1e10 is milliseconds") << QJsonValue(10000000001.0) << true << 10000000.001;
        QTest::newRow("milliseconds") << QJsonValue(1700000000123.0) << true << 1700000000.123;
        QTest::newRow("zero") << QJsonValue(0) << true << 0.0;
        // The row names mark this as the lowest accepted value; one second less is rejected.
        QTest::newRow("year 1") << QJsonValue(-62135596800.0) << true << -62135596800.0;
        QTest::newRow("before year 1") << QJsonValue(-62135596801.0) << false << 0.0;
        // Numbers outside the supported range, infinities and NaN all yield no date rather than a
        // clamped one.
        QTest::newRow("1e300") << QJsonValue(1e300) << false << 0.0;
        QTest::newRow("-1e300") << QJsonValue(-1e300) << false << 0.0;
        QTest::newRow("largest double") << QJsonValue(std::numeric_limits<double>::max()) << false << 0.0;
        QTest::newRow("infinity") << QJsonValue(std::numeric_limits<double>::infinity()) << false << 0.0;
        QTest::newRow("NaN") << QJsonValue(std::numeric_limits<double>::quiet_NaN()) << false << 0.0;
        QTest::newRow("ISO Z") << QJsonValue(QStringLiteral("2023-11-14T22:13:20Z")) << true << 1700000000.0;
        QTest::newRow("ISO fraction") << QJsonValue(QStringLiteral("2023-11-14T22:13:20.125Z")) << true
                                      << 1700000000.125;
        // 23:13:20+01:00 equals 22:13:20Z, so offsets are applied, not discarded.
        QTest::newRow("ISO offset") << QJsonValue(QStringLiteral("2023-11-14T23:13:20+01:00")) << true << 1700000000.0;
        // 17:13:20.5 at -05:00 is 22:13:20.5Z, combining a one-digit fraction with a negative
        // offset.
        QTest::newRow("ISO fraction and offset")
            << QJsonValue(QStringLiteral("2023-11-14T17:13:20.5-05:00")) << true << 1700000000.5;
        QTest::newRow("last second of 9999")
            << QJsonValue(QStringLiteral("9999-12-31T23:59:59Z")) << true << 253402300799.0;
        // A -01:00 offset moves the instant one hour later in UTC, past the last accepted second,
        // so the date is rejected even though its local text is in range.
        QTest::newRow("offset pushes past 9999")
            << QJsonValue(QStringLiteral("9999-12-31T23:59:59-01:00")) << false << 0.0;
        // The ISO form is strict: the year must be at least 1, and a zone, the 'T' separator, a
        // time and digits after any dot are all required. Numeric strings are not read as numbers.
        QTest::newRow("year 0") << QJsonValue(QStringLiteral("0000-06-01T00:00:00Z")) << false << 0.0;
        QTest::newRow("no zone") << QJsonValue(QStringLiteral("2023-11-14T22:13:20")) << false << 0.0;
        QTest::newRow("blank for T") << QJsonValue(QStringLiteral("2023-11-14 22:13:20Z")) << false << 0.0;
        QTest::newRow("date only") << QJsonValue(QStringLiteral("2023-11-14")) << false << 0.0;
        QTest::newRow("numeric string") << QJsonValue(QStringLiteral("1700000000")) << false << 0.0;
        QTest::newRow("empty dot fraction") << QJsonValue(QStringLiteral("2023-11-14T22:13:20.Z")) << false << 0.0;
        // Only numbers and strings can hold a date; every other JSON type yields none.
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << false << 0.0;
        QTest::newRow("boolean") << QJsonValue(true) << false << 0.0;
        QTest::newRow("object") << QJsonValue(QJsonObject {{"t", 1}}) << false << 0.0;
        QTest::newRow("array") << QJsonValue(QJsonArray {1700000000}) << false << 0.0;
    }
    // QCOMPARE on doubles uses Qt's fuzzy comparison, so millisecond fractions at this magnitude
    // compare without exact bit equality.
    void parseDate()
    {
        QFETCH(QJsonValue, value);
        QFETCH(bool, hasDate);
        QFETCH(double, unixSeconds);
        const auto date = BL_Task::parseDate(value);
        QCOMPARE(date.has_value(), hasDate);
        if (date)
            QCOMPARE(date->unixSeconds(), unixSeconds);
        // parseDate takes an optional value; no value yields no date.
        QVERIFY(!BL_Task::parseDate(std::nullopt));
    }

    void encodeJSONFragment_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QByteArray>("expected");
        // Strings escape '/', '"' and newline, matching the slash escaping seen in readsFields.
        QTest::newRow("string") << QJsonValue(QStringLiteral("a/\"b\"\n")) << QByteArray("\"a\\/\\\"b\\\"\\n\"");
        QTest::newRow("null") << QJsonValue(QJsonValue::Null) << QByteArray("null");
        QTest::newRow("true") << QJsonValue(true) << QByteArray("true");
        // 2^53 + 1 has no exact double form. The expected text shows that integers are written
        // from the integer value, not through a double.
        QTest::newRow("integer") << QJsonValue(qint64(9007199254740993)) << QByteArray("9007199254740993");
        // Keys are sorted at every depth, including inside arrays; a default QJsonValue is null.
        QTest::newRow("nested object sorted")
            << QJsonValue(QJsonObject {{"b", QJsonArray {QJsonObject {{"d", 1}, {"c", 2}}}}, {"a", QJsonValue()}})
            << QByteArray(R"({"a":null,"b":[{"c":2,"d":1}]})");
        // JSON has no spelling for infinity, so it is written as null rather than rejected.
        QTest::newRow("infinity has no spelling")
            << QJsonValue(std::numeric_limits<double>::infinity()) << QByteArray("null");
    }
    void encodeJSONFragment()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QByteArray, expected);
        // encodeJSONFragment returns a result with ok() and operator*, like the reader.
        const auto written = BL_Task::encodeJSONFragment(value);
        QVERIFY(written.ok());
        QCOMPARE(*written, expected);

        // Re-checked on every row: an Undefined value is the failing case, with the invalidField
        // code and a fixed message.
        const auto undefined = BL_Task::encodeJSONFragment(QJsonValue(QJsonValue::Undefined));
        QVERIFY(!undefined.ok());
        QCOMPARE(undefined.error().code, code(BL_Task::IngestionError::invalidField));
        QCOMPARE(undefined.error().message, QStringLiteral("Invalid json_fragment value: not JSON"));
    }

    void uploadBody_data()
    {
        QTest::addColumn<QByteArray>("inputData");
        QTest::addColumn<QByteArray>("metadata");
        // "<absent>" marks a row whose task has no outputData at all.
        QTest::addColumn<QByteArray>("outputData"); // "<absent>" for none
        QTest::addColumn<QByteArray>("expected");

        // The four local_* keys that uploadBody writes into metadata from the task. Note the
        // lowercase id, although the task is built from uppercase text; updatedAt as ISO Z text
        // without its 0.25 s; and worker state with its slash escaped.
        const QByteArray localMeta = R"("local_delegation_state":"spawn_pending","local_task_id":)"
                                     R"("e621e1f8-c36c-495a-93fc-0c247a3e6e5f",)"
                                     R"("local_task_updated_at":"2023-11-14T22:13:20Z",)"
                                     "\"local_worker_state\":\"delegated\\/accepted\"";
        // A missing title is copied from prompt. Absent output becomes null, and status is sent by
        // its raw value. Top-level keys are sorted, and extraMetadata, session key and history are
        // not sent.
        QTest::newRow("prompt only gains a title, no output is null")
            << QByteArray(R"({"prompt":"Ship it"})") << QByteArray("{}") << QByteArray("<absent>")
            << QByteArray(R"({"input_data":{"prompt":"Ship it","title":"Ship it"},"metadata":{)" + localMeta
                   + R"(},"output_data":null,"status":"in_progress"})");
        // An existing title is kept. Other metadata keys merge with the local ones, and a stale
        // local_task_id is overwritten. Sorting places the local_* keys before path and tag.
        QTest::newRow("title kept, metadata merged and local keys replaced")
            << QByteArray(R"({"title":"T","prompt":"P","acceptance_criteria":""})")
            << QByteArray(R"({"tag":"build","local_task_id":"stale","path":"src/x.cpp"})")
            << QByteArray(R"({"done":true})")
            << QByteArray(R"({"input_data":{"acceptance_criteria":"","prompt":"P","title":"T"},"metadata":{)"
                   + localMeta
                   + ",\"path\":\"src\\/"
                     "x.cpp\",\"tag\":\"build\"},\"output_data\":{\"done\":true},\"status\":\"in_progress\"}");
        // An empty prompt gives no title.
        QTest::newRow("empty prompt adds no title")
            << QByteArray(R"({"prompt":""})") << QByteArray("{}") << QByteArray("<absent>")
            << QByteArray(R"({"input_data":{"prompt":""},"metadata":{)" + localMeta
                   + R"(},"output_data":null,"status":"in_progress"})");
        // A title key holding null counts as present, so prompt does not replace it.
        QTest::newRow("null title is kept")
            << QByteArray(R"({"title":null,"prompt":"P"})") << QByteArray("{}") << QByteArray("<absent>")
            << QByteArray(R"({"input_data":{"prompt":"P","title":null},"metadata":{)" + localMeta
                   + R"(},"output_data":null,"status":"in_progress"})");
        // Input or metadata that is not an object, including unparseable output text, becomes {}.
        QTest::newRow("non-objects become empty objects")
            << QByteArray(R"("just text")") << QByteArray("[1,2]") << QByteArray("not json")
            << QByteArray(
                   R"({"input_data":{},"metadata":{)" + localMeta + R"(},"output_data":{},"status":"in_progress"})");
        // Contrast with an absent output, which becomes null: stored output text "null" becomes
        // {}.
        QTest::newRow("output null text is an empty object")
            << QByteArray("{}") << QByteArray("{}") << QByteArray("null")
            << QByteArray(
                   R"({"input_data":{},"metadata":{)" + localMeta + R"(},"output_data":{},"status":"in_progress"})");
    }
    // Builds a task by hand and compares the serialized upload body byte for byte. The body leaves
    // out the {"owner":"x"} extra metadata, since no expected row contains it.
    void uploadBody()
    {
        QFETCH(QByteArray, inputData);
        QFETCH(QByteArray, metadata);
        QFETCH(QByteArray, outputData);
        QFETCH(QByteArray, expected);
        BL_Task task;
        task.blID = *UuidText::parse(kTaskText.toUpper());
        task.projectID = *UuidText::parse(kProjectText);
        task.status = BL_TaskStatus::inProgress;
        task.inputData = inputData;
        task.metadata = metadata;
        if (outputData != "<absent>")
            task.outputData = outputData;
        task.extraMetadata = QByteArray(R"({"owner":"x"})");
        task.workerState = BL_TaskWorkerState::delegatedAccepted;
        task.delegationState = BL_TaskDelegationState::spawnPending;
        task.workerSessionKey = QStringLiteral("agent:main:1");
        task.taskHistoryData = "[]";
        task.taskConversationData = "[]";
        task.createdAt = TimePoint::fromUnixSeconds(1600000000);
        task.updatedAt = TimePoint::fromUnixSeconds(1700000000.25); // fraction dropped
        task.taskLastActivityDate = task.updatedAt;
        QCOMPARE(Json::write(task.uploadBody()), expected);
    }

    // Hostile input ends in an error or a fallback, never a crash, and error
    // messages stay short.
    void hostileInput_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("field"); // checked when accepted
        QTest::addColumn<QString>("expected");

        // 10 MiB of 'a', used as an oversized value or key.
        const QByteArray tenMegabytes(10 * 1024 * 1024, 'a');
        // All three dates are out of range. createdAt falls back to kNow, updatedAt copies it and
        // activity copies updatedAt, so the activity date ends at 1700000000.
        QTest::newRow("1e300 dates fall back")
            << with(R"("created_at":1e300,"updated_at":-1e300,"task_last_activity_date":1.7976931348623157e308)")
            << true << "taskLastActivityDate"
            << "1700000000.000";
        // 1e308 is above 1e10, so it counts as milliseconds, but 1e305 seconds is still out of
        // range and falls back.
        QTest::newRow("1e308 milliseconds fall back") << with(R"("created_at":1e308)") << true << "createdAt"
                                                      << "1700000000.000";
        QTest::newRow("year 99999 text falls back")
            << with(R"("created_at":"99999-01-01T00:00:00Z")") << true << "createdAt"
            << "1700000000.000";
        // 1e400 does not fit a double, and the row expects the whole document to be rejected
        // rather than only the date to fall back.
        QTest::newRow("number beyond double is a parser error") << with(R"("created_at":1e400)") << false << ""
                                                                << "";
        // Integers within qint64 are kept exact. 2^64 becomes the nearest double, written
        // 18446744073709552000; 1e308 is written 1e+308 and -0.0 is written 0.
        QTest::newRow("huge counts are stored as written")
            << with(R"("input_data":{"n":9223372036854775807,"m":-9223372036854775808,"o":18446744073709551616,)"
                    R"("p":1e308,"q":-0.0,"r":0.1})")
            << true << "inputData"
            << R"({"m":-9223372036854775808,"n":9223372036854775807,"o":18446744073709552000,"p":1e+308,"q":0,"r":0.1})";
        // 5000 nesting levels are rejected; 1000 are accepted and written back unchanged in the
        // next row.
        QTest::newRow("nesting too deep for the parser")
            << with(QByteArray(R"("input_data":)") + QByteArray(5000, '[') + QByteArray(5000, ']')) << false << ""
            << "";
        QTest::newRow("deep nesting the parser accepts")
            << with(QByteArray(R"("input_data":)") + QByteArray(1000, '[') + QByteArray(1000, ']')) << true
            << "inputData" << QString(QByteArray(1000, '[') + QByteArray(1000, ']'));
        // Invalid UTF-8 in a value or in a key rejects the document.
        QTest::newRow("invalid UTF-8") << with("\"input_data\":\"\xC3\x28\xFF\"") << false << ""
                                       << "";
        QTest::newRow("invalid UTF-8 in a key") << with("\"\xFE\":1") << false << ""
                                                << "";
        // A lone surrogate escape is accepted. The row checks an unrelated field only to prove
        // that the read succeeded.
        QTest::newRow("lone surrogate escape") << with("\"input_data\":\"\\ud800\"") << true << "workerState"
                                               << "notDelegated";
        QTest::newRow("NUL escape") << with("\"input_data\":\"a\\u0000b\"") << true << "inputData"
                                    << "\"a\\u0000b\"";
        QTest::newRow("10 MB input") << with("\"input_data\":\"" + tenMegabytes + "\"") << true << "status"
                                     << "queued";
        // A message quoting the whole 10 MiB value would fail the 200-character limit in
        // hostileInput, so errors for oversized status or ids cannot echo the value in full.
        QTest::newRow("10 MB status") << with("\"status\":\"" + tenMegabytes + "\"") << false << ""
                                      << "";
        QTest::newRow("10 MB bl_id") << with("\"bl_id\":\"" + tenMegabytes + "\"") << false << ""
                                     << "";
        QTest::newRow("10 MB project id") << with("\"project_id\":\"" + tenMegabytes + "\"") << false << ""
                                          << "";
        // Huge date text falls back to now rather than failing the read.
        QTest::newRow("10 MB date") << with("\"created_at\":\"" + tenMegabytes + "\"") << true << "createdAt"
                                    << "1700000000.000";
        QTest::newRow("10 MB fraction digits")
            << with("\"created_at\":\"2020-09-13T12:26:40." + QByteArray(10 * 1024 * 1024, '1') + "Z\"") << true
            << "status"
            << "queued";
        // A 10 MiB unknown key is accepted into extra metadata without error.
        QTest::newRow("10 MB extra key") << with("\"" + tenMegabytes + "\":1") << true << "status"
                                         << "queued";
    }
    void hostileInput()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, accepted);
        QFETCH(QString, field);
        QFETCH(QString, expected);
        const TestSupport::PinnedClock clock(kNow);
        const auto task = BL_Task::fromBrimlockTaskJSON(json, std::nullopt, clock);
        // Rejected rows must carry a non-empty message under 200 characters. Only 300 characters
        // are printed on failure, to keep logs bounded.
        QCOMPARE(task.ok(), accepted);
        if (!accepted) {
            QVERIFY(!task.errorMessage().isEmpty());
            QVERIFY2(task.errorMessage().size() < 200, qPrintable(task.errorMessage().left(300)));
            return;
        }
        QCOMPARE(fieldText(*task, field), expected);
    }

    // Fixed-seed random input: structured objects with random values for the
    // known keys and byte-level mutations of valid texts. Whatever comes in,
    // the reader returns a task whose fields hold sound JSON and dates inside
    // the calendar, or a short error.
    void randomizedInput()
    {
        // A fixed seed gives the same sequence on each run, so a failing input can be reproduced.
        QRandomGenerator random(20240611);
        const TestSupport::PinnedClock clock(kNow);
        // The known keys plus "extra", which reaches extraMetadata. The same list also names keys
        // inside nested random objects.
        const QStringList keys = {"id", "bl_id", "project_id", "status", "input_data", "output_data", "metadata",
            "worker_state", "delegation_state", "worker_session_key", "task_history", "task_conversation",
            "task_last_activity_date", "created_at", "updated_at", "extra"};
        // Valid values mixed with near misses: an uppercase UUID, case-changed status, empty text,
        // an offset ISO date and the last accepted second.
        const QStringList texts = {kTaskText, kTaskText.toUpper(), kProjectText, "queued", "in_progress", "Queued",
            "spawn_pending", "delegated/accepted", "", "2020-09-13T12:26:40Z", "2020-09-13T12:26:40.5+01:00",
            "9999-12-31T23:59:59Z", "\xF0\x9F\x98\x80/x"};
        // Numbers placed on the boundaries the reader tests: around the 1e10 seconds/milliseconds
        // switch, out-of-range magnitudes, the value one below the year-1 limit, and one past the
        // last second of 9999 when read as milliseconds.
        const QList<double> numbers = {0, -1, 1e10, 1e10 + 1, 1e300, -1e300, 1.5, 9.2233720368547758e18,
            std::numeric_limits<double>::max(), -62135596801.0, 253402300800000.0};

        // std::function allows the lambda to call itself. Every draw comes from the captured
        // generator, so the sequence is fixed by the seed.
        std::function<QJsonValue(int)> randomValue = [&](int depth) -> QJsonValue {
            // Past depth 3 only cases 0–3 (scalars) can be drawn, which bounds nesting.
            switch (random.bounded(depth > 3 ? 4 : 6)) {
            case 0:
                return texts[random.bounded(int(texts.size()))];
            case 1:
                return numbers[random.bounded(int(numbers.size()))];
            case 2:
                return random.bounded(2) == 1;
            case 3:
                return QJsonValue(QJsonValue::Null);
            case 4: {
                QJsonArray array;
                for (int i = random.bounded(4); i > 0; --i)
                    array.append(randomValue(depth + 1));
                return array;
            }
            default: {
                QJsonObject object;
                for (int i = random.bounded(4); i > 0; --i)
                    object.insert(keys[random.bounded(int(keys.size()))], randomValue(depth + 1));
                return object;
            }
            }
        };

        QElapsedTimer elapsed;
        elapsed.start();
        int accepted = 0;
        int iterations = 0;
        // Stops at 40000 inputs or 2.5 s, whichever comes first, so the count varies by machine.
        // The final accepted > 0 check guards against every input failing.
        for (; iterations < 40000 && elapsed.elapsed() < 2500; ++iterations) {
            QByteArray json;
            // Even iterations build structured objects; odd ones corrupt valid text at the byte
            // level.
            if (iterations % 2 == 0) {
                // Mostly sound required keys, so the reading goes deep.
                QJsonObject object {{"id", kTaskText}, {"project_id", kProjectText}, {"status", "queued"},
                    {"input_data", QJsonObject {{"title", "x"}}}};
                for (const QString &key : keys) {
                    // Each key is removed with probability 1/4, replaced by a random value with
                    // 1/4, and otherwise left as it is, whether present or absent.
                    switch (random.bounded(4)) {
                    case 0:
                        object.remove(key);
                        break;
                    case 1:
                        object.insert(key, randomValue(0));
                        break;
                    default:
                        break;
                    }
                }
                json = Json::write(object);
            } else {
                // The base text includes an ISO date with a fraction and an array output, so
                // mutations also hit date parsing and fragment rewriting.
                json = with(R"("created_at":"2020-09-13T12:26:40.25Z","output_data":[1,{"a":null}])");
                // bounded(1, 6) excludes 6, giving one to five edits.
                for (int edits = random.bounded(1, 6); edits > 0; --edits) {
                    // at can equal the size, so an insertion can append at the end.
                    const int at = random.bounded(int(json.size()) + 1);
                    switch (random.bounded(3)) {
                    case 0:
                        json.insert(at, char(random.bounded(256)));
                        break;
                    case 1:
                        json.remove(at, random.bounded(1, 4));
                        break;
                    default:
                        // Overwriting needs an existing byte, hence the guard when at equals the
                        // size.
                        if (at < json.size())
                            json[at] = char(random.bounded(256));
                    }
                }
            }

            const auto task = BL_Task::fromBrimlockTaskJSON(json, std::nullopt, clock);
            // The first 300 bytes of the input, attached to every failure so it can be reproduced.
            const QByteArray context = "input: " + json.left(300);
            if (!task.ok()) {
                // Errors must be short and come from one of the two domains; any other domain
                // fails.
                QVERIFY2(!task.errorMessage().isEmpty() && task.errorMessage().size() < 200, context.constData());
                QVERIFY2(task.error().domain == ingestionDomain() || task.error().domain == parserDomain(),
                    context.constData());
                continue;
            }
            ++accepted;
            // Every stored fragment reads back and is written again the same.
            QList<QByteArray> fragments
                = {task->inputData, task->metadata, task->taskHistoryData, task->taskConversationData};
            if (task->outputData)
                fragments.append(*task->outputData);
            if (task->extraMetadata) {
                // Extra metadata must be an object, not merely any JSON value.
                QVERIFY2(Json::parseObject(*task->extraMetadata), context.constData());
                fragments.append(*task->extraMetadata);
            }
            for (const QByteArray &fragment : fragments) {
                // Each fragment must parse and be written back identically, which shows that the
                // reader stores only canonical compact, sorted JSON.
                const auto value = Json::parseFragment(fragment);
                QVERIFY2(value, (context + " fragment: " + fragment.left(200)).constData());
                QVERIFY2(Json::write(*value) == fragment, (context + " fragment: " + fragment.left(200)).constData());
            }
            for (const TimePoint &date : {task->createdAt, task->updatedAt, task->taskLastActivityDate})
                QVERIFY2(TimePoint::fromReferenceSecondsChecked(date.referenceSeconds()), context.constData());
            // The stored status must map back through its raw value.
            QVERIFY2(taskStatusFromRaw(rawValue(task->status)), context.constData());
        }
        qInfo("%d inputs, %d accepted", iterations, accepted);
        QVERIFY(accepted > 0);
    }
};

// Qt Test entry point without a GUI application. The .moc include is needed because the Q_OBJECT
// class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TaskIngestionTest)
#include "tst_taskingestion.moc"
