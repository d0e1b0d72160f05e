/*
 * Checks CloudWire's mapping between backend JSON and BL_ records without any network. Readers and
 * parsers get hand-built JSON objects or raw bytes, and request-body builders are compared key by
 * key or byte for byte. Data-driven rows pin which replies fail outright and which are accepted
 * with their bad parts dropped. Fixed UUID strings, one of them in upper case, check
 * case-insensitive parsing and lower-case output.
 */
#include "TestSupport.h"
#include "core/cloud/CloudWireRecords.h"
#include "core/common/Json.h"
#include "core/common/UuidText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace CloudWire;

namespace {

const QString kTeam = QStringLiteral("7d1c1a5e-0000-4000-8000-0000000000a1");
const QString kUser = QStringLiteral("7d1c1a5e-0000-4000-8000-000000000001");
// Upper case on purpose: parsing must treat it as the same id as its lower-case form, and bodies
// must write it lower case.
const QString kProjectA = QStringLiteral("7D1C1A5E-0000-4000-8000-0000000000B1");
const QString kProjectB = QStringLiteral("7d1c1a5e-0000-4000-8000-0000000000b2");

// QJsonDocument yields an empty object when the text is not a JSON object, so a bad literal shows
// up as missing fields.
QJsonObject object(const char *json)
{
    return QJsonDocument::fromJson(json).object();
}

// The smallest context that decodes: a user, one team, and empty membership and grant lists, with
// no team_projects key.
QJsonObject baseContext()
{
    return QJsonObject {
        {QStringLiteral("user"),
            QJsonObject {{QStringLiteral("id"), kUser}, {QStringLiteral("name"), QStringLiteral("Ada")}}},
        {QStringLiteral("teams"),
            QJsonArray {QJsonObject {{QStringLiteral("id"), kTeam}, {QStringLiteral("name"), QStringLiteral("T")}}}},
        {QStringLiteral("memberships"), QJsonArray {}},
        {QStringLiteral("project_grants"), QJsonArray {}},
    };
}

// %1 and %2 take id and project in that order; the task has a queued status and a prompt input.
QByteArray taskJSON(const QString &id, const QString &project)
{
    return QStringLiteral(R"({"id":"%1","project_id":"%2","status":"queued","input_data":{"prompt":"p"}})")
        .arg(id, project)
        .toUtf8();
}

} // namespace

class TestCloudWireRecords : public QObject
{
    Q_OBJECT

private slots:
    void contextMapping_data()
    {
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<int>("memberships");
        QTest::addColumn<int>("grants");
        QTest::addColumn<int>("mappedTeams"); // entries of the team-project map

        QJsonObject missingMemberships = baseContext();
        missingMemberships.remove(QStringLiteral("memberships"));
        // The memberships key must be present, while an empty list is accepted.
        QTest::newRow("memberships missing fails") << missingMemberships << false << 0 << 0 << 0;
        QTest::newRow("empty lists decode") << baseContext() << true << 0 << 0 << 0;

        QJsonObject roles = baseContext();
        roles[QStringLiteral("memberships")] = QJsonArray {
            QJsonObject {{"team_id", kTeam}, {"user_id", kUser}, {"role", "owner"}},
            QJsonObject {{"team_id", kTeam}, {"user_id", kUser}, {"role", "Owner"}},
            QJsonObject {{"team_id", "nope"}, {"user_id", kUser}, {"role", "member"}},
        };
        roles[QStringLiteral("project_grants")] = QJsonArray {
            QJsonObject {{"project_id", kProjectA}, {"role", "viewer"}},
            QJsonObject {{"project_id", kProjectB}, {"role", "Viewer"}},
        };
        // Memberships: "owner" is kept, while "Owner" and the non-UUID team are dropped, which
        // leaves 1. Grants: "viewer" is kept and "Viewer" dropped, which leaves 1.
        QTest::newRow("capitalised roles and bad ids dropped") << roles << true << 1 << 1 << 0;

        QJsonObject teamProjects = baseContext();
        teamProjects[QStringLiteral("team_projects")] = QJsonObject {
            {kTeam, QJsonArray {kProjectA, kProjectA.toLower(), QStringLiteral("x"), kProjectB}},
            {QStringLiteral("not-a-team"), QJsonArray {kProjectA}},
        };
        // kTeam maps to a set in which the upper- and lower-case forms of kProjectA collapse into
        // one and "x" is dropped, leaving two ids; the non-UUID key is skipped, so one team is
        // mapped.
        QTest::newRow("team projects: bad key skipped") << teamProjects << true << 0 << 0 << 1;

        QJsonObject nullUser = baseContext();
        nullUser[QStringLiteral("user")] = QJsonValue::Null;
        QTest::newRow("null user fails") << nullUser << false << 0 << 0 << 0;

        QJsonObject badDate = baseContext();
        badDate[QStringLiteral("teams")]
            = QJsonArray {QJsonObject {{"id", kTeam}, {"name", "T"}, {"created_at", "yesterday"}}};
        // A created_at that cannot be read fails the whole context instead of being dropped.
        QTest::newRow("unreadable date fails") << badDate << false << 0 << 0 << 0;
    }
    void contextMapping()
    {
        QFETCH(QJsonObject, reply);
        QFETCH(bool, decodes);
        const Result<BL_AuthContext> context = readAuthContext(reply);
        QCOMPARE(context.ok(), decodes);
        if (!decodes) {
            // Every failed decode carries a message.
            QVERIFY(!context.errorMessage().isEmpty());
            return;
        }
        QTEST(int(context->memberships.size()), "memberships");
        QTEST(int(context->projectGrants.size()), "grants");
        QTEST(int(context->teamProjectIDsByTeamID.size()), "mappedTeams");
        if (!context->teamProjectIDsByTeamID.isEmpty()) {
            const QSet<QUuid> ids = context->teamProjectIDsByTeamID.value(*UuidText::parse(kTeam));
            QCOMPARE(ids, (QSet<QUuid> {*UuidText::parse(kProjectA), *UuidText::parse(kProjectB)}));
        }
    }

    void recordsMapLeniently()
    {
        TestSupport::PinnedClock clock;
        // A user without a usable id gets a new one each time; missing dates are now.
        const QJsonObject user = object(R"({"id":"u-1","name":"Ada","avatar_url":"x"})");
        const auto first = readUser(user, clock);
        const auto second = readUser(user, clock);
        QVERIFY(first.ok() && second.ok());
        QVERIFY(first->id != second->id);
        QCOMPARE(first->createdAt, clock.now());
        QVERIFY(!first->googleSubjectID);

        // A project whose id is not a UUID is skipped: success with an empty value, not an error.
        const auto noWorkspace = readProject(object(R"({"id":"p","name":"N"})"), clock);
        QVERIFY(noWorkspace.ok() && !noWorkspace.value());
        const auto workspace = readProject(QJsonObject {{"id", kProjectA}, {"name", "N"}}, clock);
        QVERIFY(workspace.ok() && workspace.value());
        QCOMPARE(workspace.value()->rootPath, QString());
        QCOMPARE(workspace.value()->id, *UuidText::parse(kProjectA));

        // The reader lowers the e-mail and maps the role "Owner" to member. Status comes out
        // pending, updatedAt copies createdAt, and the token is 32 lower-case hex characters.
        const auto invite = readInvite(QJsonObject {{"id", "x"}, {"team_id", kTeam}, {"email", "Bo@Example.COM"},
            {"role", "Owner"}, {"invite_url", "https://i"}, {"expires_at", "2026-01-06T10:00:00Z"},
            {"created_at", "2026-01-05T10:00:00.250Z"}});
        QVERIFY(invite.ok());
        QCOMPARE(invite->role, BL_TeamMembershipRole::member);
        QCOMPARE(invite->email, std::optional<QString>(QStringLiteral("bo@example.com")));
        QCOMPARE(invite->status, BL_InviteStatus::pending);
        QCOMPARE(invite->updatedAt, invite->createdAt);
        QVERIFY(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(invite->token).hasMatch());
        // Without a UUID team id and without dates, the invite fails to read.
        QVERIFY(!readInvite(object(R"({"id":"x","team_id":"t","email":"e","role":"member","invite_url":"u"})")).ok());

        // An unknown node type decodes to an empty type, with no createdAt either.
        const auto node = readNodeRegistration(object(R"({"id":"n","instance_id":"i","node_type":"superNode"})"));
        QVERIFY(node.ok());
        QVERIFY(!node->nodeType); // unknown: the caller keeps its own type
        QVERIFY(!node->createdAt);
        const auto known = readNodeRegistration(object(R"({"id":"n","instance_id":"i","node_type":"subNode"})"));
        QCOMPARE(known->nodeType, std::optional<BL_NodeType>(BL_NodeType::subNode));

        // The session inside the exchange uses camelCase keys.
        const auto exchange = readGoogleAuthExchange(
            QJsonObject {{"session", QJsonObject {{"accessToken", "a"}, {"expiresAt", "2026-01-05T10:00:00Z"}}},
                {"context", baseContext()}});
        QVERIFY(exchange.ok());
        QCOMPARE(exchange->session.expiresAt, TimePoint::fromIso8601(u"2026-01-05T10:00:00Z"));
    }

    void requestBodies()
    {
        // Empty optionals are left out of the body, which leaves exactly three keys.
        const QJsonObject bare = registerNodeBody(
            QStringLiteral("inst"), BL_NodeType::mainNode, std::nullopt, QStringLiteral("Linux"), std::nullopt);
        QCOMPARE(bare.keys(), (QStringList {"instance_id", "node_type", "platform"}));
        QCOMPARE(bare.value("node_type").toString(), QStringLiteral("mainNode"));

        // The 700 ms in the check time are dropped in health_checked_at, and the metadata is
        // written as strings.
        const QJsonObject heartbeat = heartbeatBody(QStringLiteral("inst"), BL_NodeHealthStatus::unhealthy,
            TimePoint::fromIso8601(u"2026-01-05T10:00:00.700Z").value(), 90,
            {{QStringLiteral("check_count"), QStringLiteral("0")},
                {QStringLiteral("source"), QStringLiteral("health_snapshot")}});
        QCOMPARE(Json::write(heartbeat),
            QByteArray(
                R"({"health_checked_at":"2026-01-05T10:00:00Z","health_status":"unhealthy","instance_id":"inst",)"
                R"("metadata":{"check_count":"0","source":"health_snapshot"},"uptime_seconds":90})"));

        const QUuid id = *UuidText::parse(kProjectA);
        // The id is written lower case, and no team key appears when no team is given.
        const QJsonObject project = registerProjectBody(id, QStringLiteral("N"), QStringLiteral("/r"), std::nullopt);
        QCOMPARE(project.value("id").toString(), kProjectA.toLower());
        QVERIFY(!project.contains("teamId"));
        QCOMPARE(
            createInviteBody(QStringLiteral("e"), BL_TeamMembershipRole::viewer, 0).value("expiresInHours").toInt(), 0);
        // With no session key, the key is left out instead of being written as null.
        QVERIFY(!workerStateBody(QStringLiteral("notDelegated"), std::nullopt).contains("worker_session_key"));
    }

    void taskMutationReplies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("hasTask");
        const QString id = QStringLiteral("7d1c1a5e-0000-4000-8000-0000000000c1");
        // Mutation replies: an empty body, an array or an object without task keys succeeds with
        // no task. Text that is not JSON, a null task or a task without project_id fails. Wrapped
        // and bare tasks both decode.
        QTest::newRow("empty") << QByteArray() << true << false;
        QTest::newRow("array") << QByteArray("[]") << true << false;
        QTest::newRow("no task keys") << QByteArray(R"({"ok":true})") << true << false;
        QTest::newRow("not JSON") << QByteArray("{") << false << false;
        QTest::newRow("wrapped") << (QByteArray(R"({"task":)") + taskJSON(id, kProjectB) + "}") << true << true;
        QTest::newRow("bare") << taskJSON(id, kProjectB) << true << true;
        QTest::newRow("task is null") << QByteArray(R"({"task":null})") << false << false;
        QTest::newRow("no project") << QByteArray(
            R"({"id":")" + id.toUtf8() + R"(","status":"queued","input_data":{}})")
                                    << false << false;
    }
    void taskMutationReplies()
    {
        QFETCH(QByteArray, body);
        const auto result = parseTaskMutationResponse(body);
        QTEST(result.ok(), "ok");
        if (result.ok())
            QTEST(result->has_value(), "hasTask");
    }

    void taskListReplies_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("count");
        const QByteArray a = taskJSON(QStringLiteral("7d1c1a5e-0000-4000-8000-0000000000c1"), kProjectB);
        const QByteArray b = taskJSON(QStringLiteral("7d1c1a5e-0000-4000-8000-0000000000c2"), kProjectB);
        // List replies: unlike mutation replies, an empty body fails. A top-level array, a missing
        // tasks key or a tasks object gives an empty list. In the mixed list, the string, the
        // number and the task without a project are skipped, and the two valid tasks survive.
        QTest::newRow("empty body") << QByteArray() << false << 0;
        QTest::newRow("top-level array") << QByteArray("[" + a + "]") << true << 0;
        QTest::newRow("no tasks key") << QByteArray("{}") << true << 0;
        QTest::newRow("tasks is an object") << QByteArray(R"({"tasks":{}})") << true << 0;
        QTest::newRow("mixed elements") << QByteArray(R"({"tasks":[")"
                                                      "x"
                                                      R"(",1,)"
            + a + R"(,{"id":"7d1c1a5e-0000-4000-8000-0000000000c3","status":"queued","input_data":{}},)" + b + "]}")
                                        << true << 2;
    }
    void taskListReplies()
    {
        QFETCH(QByteArray, body);
        const auto result = parseTaskList(body);
        QTEST(result.ok(), "ok");
        if (result.ok()) {
            QTEST(int(result->size()), "count");
            // The kept tasks stay in reply order: QUuid::toString wraps the id in braces, so the
            // first ends in "c1}".
            if (result->size() == 2)
                QVERIFY(result->at(0).blID.toString().endsWith(QStringLiteral("c1}")));
        }
    }
};

// Creates a QCoreApplication-based main; the .moc include is needed because the Q_OBJECT test
// class lives in this .cpp.
QTEST_GUILESS_MAIN(TestCloudWireRecords)
#include "tst_cloudwirerecords.moc"
