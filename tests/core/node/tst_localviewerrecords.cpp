/*
 * Qt Test cases for the LocalViewer record types' JSON forms: what each record writes, byte for
 * byte, and what each reader accepts or refuses. Written records are compared against exact
 * encoded text and then read back for equality. The readers are fed hand-written bodies with the
 * wrong key case, UUID form, value type or enum text. Table-driven cases pair a kind tag with a
 * body and an expected outcome, and a dispatcher sends each body to the matching fromJson. Client
 * dates are checked in their accepted string and number forms, and with their exact error
 * messages.
 */
#include "core/common/Json.h"
#include "core/node/LocalViewerRecords.h"

#include <QJsonDocument>
#include <QtTest>

using namespace LocalViewer;

namespace {

// Broken text or a non-object document gives an empty object here, never a null value, so these
// inputs always reach the readers as objects.
QJsonValue parse(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Written in braces form; the records write them upper-case without braces, as the expected texts
// below show.
const QUuid kTask = QUuid::fromString(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
const QUuid kProject = QUuid::fromString(QStringLiteral("{7c9e6679-7425-40de-944b-e07fc1f90ae7}"));

} // namespace

class TestLocalViewerRecords : public QObject
{
    Q_OBJECT

private slots:
    void taskSummaryWritesExactKeysAndForms()
    {
        TaskSummary summary;
        summary.id = kTask;
        summary.projectID = kProject;
        summary.status = QStringLiteral("in_progress");
        summary.title = QStringLiteral("<b>x</b>");
        // The quarter second has to survive both the write and the read-back.
        summary.updatedAt = TimePoint::fromUnixSeconds(1767225600.25);
        summary.taskHistoryData = QByteArray("[]");
        // The expected text lists keys in alphabetical order, writes the UUIDs upper-case without
        // braces, and escapes the slash in the title. It gives the byte field as an encoded string
        // rather than as nested JSON.
        const QByteArray json = encode(summary.toJson());
        QCOMPARE(json,
            QByteArray("{\"id\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\",\"projectID\":"
                       "\"7C9E6679-7425-40DE-944B-E07FC1F90AE7\",\"status\":\"in_progress\","
                       "\"taskHistoryData\":\"W10=\",\"title\":\"<b>x<\\/b>\",\"updatedAt\":1767225600.25}"));
        // Read back: the same record.
        QCOMPARE(TaskSummary::fromJson(summary.toJson()), std::optional<TaskSummary>(summary));
    }

    // The summary also shows that a lower-case id is read, that status is taken as free text, and
    // that a whole number serves as a time. The detail body, complete but for workerState, is
    // refused.
    void presenceAndNulls()
    {
        // A null optional reads as absent; a summary needs no worker state,
        // a detail does.
        const auto withNull = TaskSummary::fromJson(
            parse(R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","projectID":"7C9E6679-7425-40DE-944B-E07FC1F90AE7",
                     "status":"whatever","title":"t","updatedAt":5,"workerState":null})"));
        QVERIFY(withNull);
        QVERIFY(!withNull->workerState);
        QCOMPARE(withNull->status, QStringLiteral("whatever"));
        QVERIFY(!TaskDetailResponse::fromJson(
            parse(R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","projectID":"7C9E6679-7425-40DE-944B-E07FC1F90AE7",
                     "status":"queued","delegationState":"unallocated","createdAt":1,"updatedAt":1,"lastActivityAt":1,
                     "inputJSON":"{}","metadataJSON":"{}","historyJSON":"[]","conversationJSON":"[]"})")));
    }

    // Each row names the reader by its kind tag, gives the raw body and says whether it must be
    // read. Key names are matched case for case and UUIDs must come without braces. Move statuses
    // and invite roles must match their exact spelling, typed fields refuse numbers and null, and
    // unknown keys are ignored. Counts must be whole numbers, while an invite lifetime may have a
    // fraction.
    void requestBodies_data()
    {
        QTest::addColumn<QByteArray>("kind");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("reads");
        const QByteArray ids
            = R"("projectID":"7c9e6679-7425-40de-944b-e07fc1f90ae7","taskID":"0f8fad5b-d9cb-469f-a165-70867728950e")";
        QTest::newRow("delete lower-case ids") << QByteArray("delete") << "{" + ids + "}" << true;
        QTest::newRow("delete key case")
            << QByteArray("delete")
            << QByteArray(
                   R"({"projectID":"7c9e6679-7425-40de-944b-e07fc1f90ae7","taskId":"0f8fad5b-d9cb-469f-a165-70867728950e"})")
            << false;
        QTest::newRow("uuid in braces")
            << QByteArray("delete")
            << QByteArray(
                   R"({"projectID":"{7c9e6679-7425-40de-944b-e07fc1f90ae7}","taskID":"0f8fad5b-d9cb-469f-a165-70867728950e"})")
            << false;
        QTest::newRow("move in_progress") << QByteArray("move") << "{" + ids + R"(,"status":"in_progress"})" << true;
        QTest::newRow("move done") << QByteArray("move") << "{" + ids + R"(,"status":"done"})" << false;
        QTest::newRow("move in progress") << QByteArray("move") << "{" + ids + R"(,"status":"in progress"})" << false;
        QTest::newRow("create minimal") << QByteArray("create")
                                        << QByteArray(R"({"description":"x","status":"queued"})") << true;
        QTest::newRow("create description number")
            << QByteArray("create") << QByteArray(R"({"description":5,"status":"queued"})") << false;
        QTest::newRow("create null description")
            << QByteArray("create") << QByteArray(R"({"description":null,"status":"queued"})") << false;
        QTest::newRow("create with the composer's fields")
            << QByteArray("create")
            << QByteArray(R"({"description":"x","status":"queued","title":"t","acceptanceCriteria":"",)"
                          R"("priority":"low","sizeEstimate":"S"})")
            << true;
        QTest::newRow("create title number")
            << QByteArray("create") << QByteArray(R"({"description":"x","status":"queued","title":5})") << false;
        QTest::newRow("workspace extra key")
            << QByteArray("workspace") << QByteArray(R"({"name":"n","other":[1]})") << true;
        // The body is cut short, so decoding fails and the reader gets a null value.
        QTest::newRow("workspace broken json") << QByteArray("workspace") << QByteArray(R"({"name":"n")") << false;
        QTest::newRow("invite bad role") << QByteArray(
            "invite") << QByteArray(R"({"organizationID":"7c9e6679-7425-40de-944b-e07fc1f90ae7","role":"Owner"})")
                                         << false;
        QTest::newRow("invite fractional lifetime")
            << QByteArray("invite")
            << QByteArray(
                   R"({"organizationID":"7c9e6679-7425-40de-944b-e07fc1f90ae7","role":"viewer","expiresInSeconds":1.5})")
            << true;
        QTest::newRow("summary fractional count")
            << QByteArray("summary")
            << QByteArray(
                   R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","name":"n","backlog":1.5,"queued":0,"inProgress":0,"completed":0,"failed":0})")
            << false;
        QTest::newRow("accept minimal") << QByteArray("accept") << QByteArray(R"({"token":"t","name":"n"})") << true;
    }

    void requestBodies()
    {
        QFETCH(QByteArray, kind);
        QFETCH(QByteArray, body);
        QFETCH(bool, reads);
        // Undecodable text becomes a null QJsonValue, so every reader is also checked on a value
        // that is no object.
        const std::optional<QJsonObject> object = decodeObject(body);
        const QJsonValue json = object ? QJsonValue(*object) : QJsonValue();
        bool ok = false;
        // An unknown kind would leave ok false; every kind used in the rows is listed here.
        if (kind == "delete")
            ok = DeleteTaskRequest::fromJson(json).has_value();
        else if (kind == "move")
            ok = MoveTaskRequest::fromJson(json).has_value();
        else if (kind == "create")
            ok = CreateTaskRequest::fromJson(json).has_value();
        else if (kind == "workspace")
            ok = CreateWorkspaceRequest::fromJson(json).has_value();
        else if (kind == "invite")
            ok = CreateInviteRequest::fromJson(json).has_value();
        else if (kind == "summary")
            ok = WorkspaceSummary::fromJson(json).has_value();
        else if (kind == "accept")
            ok = AcceptInviteRequest::fromJson(json).has_value();
        QCOMPARE(ok, reads);
    }

    // Each accepted form names the same instant, 1767225600 seconds, which clientDates compares at
    // its end. An empty error means the row must read.
    void clientDates_data()
    {
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("error");
        const QString none;
        QTest::newRow("iso") << QJsonValue(QStringLiteral("2026-01-01T00:00:00Z")) << none;
        QTest::newRow("iso fraction") << QJsonValue(QStringLiteral("2026-01-01T00:00:00.000Z")) << none;
        QTest::newRow("iso offset") << QJsonValue(QStringLiteral("2026-01-01T02:00:00+02:00")) << none;
        // The same instant is given once as seconds and once as milliseconds; the reader tells
        // them apart by size alone.
        QTest::newRow("seconds") << QJsonValue(1767225600.0) << none;
        QTest::newRow("milliseconds") << QJsonValue(1767225600000.0) << none;
        QTest::newRow("date only") << QJsonValue(QStringLiteral("2026-01-01"))
                                   << QStringLiteral("Invalid date string format: 2026-01-01");
        QTest::newRow("boolean") << QJsonValue(true) << QStringLiteral("Unsupported date format for client-node sync.");
    }

    void clientDates()
    {
        QFETCH(QJsonValue, value);
        QFETCH(QString, error);
        const Result<TimePoint> date = readClientDate(value);
        // Only the message is compared for failing rows, so its exact wording is part of what is
        // checked.
        if (!error.isEmpty()) {
            QCOMPARE(date.errorMessage(), error);
            return;
        }
        QVERIFY(date.ok());
        QCOMPARE(date->unixSeconds(), 1767225600.0);
    }

    // The boundary is inclusive: 10000000000 is still read as seconds, while one more is read as
    // milliseconds, 10000000001 / 1000 = 10000000.001 seconds.
    void splitBetweenSecondsAndMilliseconds()
    {
        QCOMPARE(readClientDate(QJsonValue(10000000000.0))->unixSeconds(), 10000000000.0);
        QCOMPARE(readClientDate(QJsonValue(10000000001.0))->unixSeconds(), 10000000.001);
    }

    void userAndInviteUseUnixSeconds()
    {
        // User and invite records write their times as unix-second numbers, not strings, and keep
        // the half second. Unset optional fields are left out rather than written as null.
        BL_User user;
        user.id = kTask;
        user.name = QStringLiteral("Ana");
        user.createdAt = TimePoint::fromUnixSeconds(1700000000.5);
        user.updatedAt = TimePoint::fromUnixSeconds(1700000001.0);
        const QJsonObject json = userToJson(user);
        QCOMPARE(json.value("createdAt").toDouble(), 1700000000.5);
        QCOMPARE(json.value("id").toString(), QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E"));
        QVERIFY(!json.contains("email"));
        QCOMPARE(userFromJson(json), std::optional<BL_User>(user));

        BL_Invite invite;
        invite.id = kTask;
        invite.token = QStringLiteral("abc");
        invite.organizationID = kProject;
        invite.expiresAt = TimePoint::fromUnixSeconds(1700604800.0);
        invite.createdAt = invite.updatedAt = TimePoint::fromUnixSeconds(1700000000.0);
        const QJsonObject inviteJson = inviteToJson(invite);
        QCOMPARE(inviteJson.value("expiresAt").toDouble(), 1700604800.0);
        // The invite never had a status set, so "pending" is what the writer gives by default, and
        // the read-back must still equal the original.
        QCOMPARE(inviteJson.value("status").toString(), QStringLiteral("pending"));
        QVERIFY(!inviteJson.contains("teamID"));
        QCOMPARE(inviteFromJson(inviteJson), std::optional<BL_Invite>(invite));
    }

    // One task without the required fields makes the whole response fail rather than being
    // skipped. With empty lists and no active workspace, the id reads as absent and is not written
    // back.
    void bootstrapFailsWithOneBadTask()
    {
        const QJsonValue json = parse(R"({"workspaces":[],"tasks":[{"id":"x"}]})");
        QVERIFY(!BootstrapResponse::fromJson(json));
        const auto empty = BootstrapResponse::fromJson(parse(R"({"workspaces":[],"tasks":[]})"));
        QVERIFY(empty);
        QVERIFY(!empty->activeWorkspaceID);
        QVERIFY(!empty->toJson().contains("activeWorkspaceID"));
    }
};

QTEST_GUILESS_MAIN(TestLocalViewerRecords)
#include "tst_localviewerrecords.moc"
