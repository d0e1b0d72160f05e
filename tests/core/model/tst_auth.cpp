/*
 * Checks the authentication model types: node type raw values, access-token expiry against a
 * pinned clock, and the JSON forms of sessions, node registrations, project grants and the whole
 * auth context. Fixtures come from three fixed UUIDs, a parse helper that aborts the run on
 * malformed test JSON, and sampleContext, which fills every part of a BL_AuthContext. Backend
 * replies are checked to drop unusable entries rather than fail as a whole. Stored JSON is read
 * strictly, with error messages that name the failing key or array index. Equality and hashing are
 * checked to agree across round trips.
 */
#include "TestSupport.h"
#include "core/common/Json.h"
#include "core/model/BL_Auth.h"

#include <QSet>
#include <QtTest>

// Registers std::optional<BL_NodeType> with the meta-type system, so it can serve as a QTest
// column and be read with QFETCH.
Q_DECLARE_METATYPE(std::optional<BL_NodeType>)

namespace {

const QUuid kID(QStringLiteral("{6f1c2a9e-3b7d-4c1e-9a52-0d8e7f6a5b4c}"));
const QUuid kOtherID(QStringLiteral("{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}"));
const QUuid kThirdID(QStringLiteral("{99999999-8888-4777-8666-555555555555}"));

// Accepts any JSON fragment, not only objects, so tests can feed strings or arrays to the readers.
// qFatal stops the whole run if a fixture itself is malformed.
QJsonValue parse(const QByteArray &text)
{
    const auto value = Json::parseFragment(text);
    if (!value)
        qFatal("test JSON does not parse: %s", text.constData());
    return *value;
}

// Builds a time from reference seconds, the number the stored JSON forms write.
TimePoint at(double seconds)
{
    return TimePoint::fromReferenceSeconds(seconds);
}

// Uses the three UUIDs in several roles and sets one team's optional second field but not the
// other's, so round trips cover both present and absent optionals, non-empty lists and an empty
// map entry.
BL_AuthContext sampleContext()
{
    BL_AuthContext context;
    context.user = BL_User {kID, QStringLiteral("ada@example.com"), std::nullopt, QStringLiteral("Ada"), "google",
        std::nullopt, std::nullopt, at(1), at(2)};
    context.teams = {BL_Team {kOtherID, std::nullopt, QStringLiteral("Core"), at(3), at(4)},
        BL_Team {kThirdID, kID, QStringLiteral("Ops"), at(5), at(6)}};
    context.memberships = {BL_TeamMembership {kOtherID, kID, BL_TeamMembershipRole::owner, at(7), at(7)}};
    context.projectGrants = {BL_ProjectAccessGrant {kThirdID, BL_TeamMembershipRole::viewer},
        BL_ProjectAccessGrant {kOtherID, BL_TeamMembershipRole::admin}};
    // One team maps to two projects and the other to none, so the written map holds both a filled
    // and an empty array.
    context.teamProjectIDsByTeamID = {{kOtherID, {kThirdID, kID}}, {kThirdID, {}}};
    return context;
}

} // namespace

class AuthTest : public QObject
{
    Q_OBJECT

private slots:
    void nodeTypeRawValues_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<std::optional<BL_NodeType>>("type");
        QTest::newRow("mainNode") << "mainNode" << std::optional(BL_NodeType::mainNode);
        QTest::newRow("subNode") << "subNode" << std::optional(BL_NodeType::subNode);
        QTest::newRow("clientNode") << "clientNode" << std::optional(BL_NodeType::clientNode);
        // Raw values match case-sensitively and only in camel case, and anything else reads as no
        // type.
        QTest::newRow("other case") << "MainNode" << std::optional<BL_NodeType>();
        QTest::newRow("lower case") << "clientnode" << std::optional<BL_NodeType>();
        QTest::newRow("snake case") << "main_node" << std::optional<BL_NodeType>();
        QTest::newRow("empty") << "" << std::optional<BL_NodeType>();
    }
    void nodeTypeRawValues()
    {
        QFETCH(QString, raw);
        QFETCH(std::optional<BL_NodeType>, type);
        QCOMPARE(nodeTypeFromRaw(raw), type);
        // Each known type must also convert back to the same raw text.
        if (type)
            QCOMPARE(rawValue(*type), raw);
    }

    void nodeTypesListedInOrder()
    {
        // The list order is fixed as main, sub, client.
        QCOMPARE(allNodeTypes(),
            (QList<BL_NodeType> {BL_NodeType::mainNode, BL_NodeType::subNode, BL_NodeType::clientNode}));
    }

    void accessTokenValidity_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<std::optional<double>>("expiresIn");
        QTest::addColumn<bool>("valid");
        // Validity looks only at the expiry, so no expiry counts as valid even with an empty
        // token.
        QTest::newRow("no expiry") << "t" << std::optional<double>() << true;
        QTest::newRow("empty token, no expiry") << "" << std::optional<double>() << true;
        QTest::newRow("31 s ahead") << "t" << std::optional(31.0) << true;
        // A token is valid only when it expires strictly more than 30 seconds after now, so
        // exactly 30 s ahead already fails.
        QTest::newRow("a hair over 30 s ahead") << "t" << std::optional(30.001) << true;
        QTest::newRow("exactly 30 s ahead") << "t" << std::optional(30.0) << false;
        QTest::newRow("10 s ahead") << "t" << std::optional(10.0) << false;
        QTest::newRow("now") << "t" << std::optional(0.0) << false;
        QTest::newRow("past") << "t" << std::optional(-3600.0) << false;
    }
    void accessTokenValidity()
    {
        QFETCH(QString, token);
        QFETCH(std::optional<double>, expiresIn);
        QFETCH(bool, valid);
        // The pinned clock fixes now, so the table's offsets are exact. The overloads taking the
        // clock and taking a plain time must agree.
        const TestSupport::PinnedClock clock;
        BL_AuthSession session {token, std::nullopt, std::nullopt};
        if (expiresIn)
            session.expiresAt = clock.now().addSeconds(*expiresIn);
        QCOMPARE(session.hasValidAccessToken(clock), valid);
        QCOMPARE(session.hasValidAccessToken(clock.now()), valid);
    }

    void storeFormRoundTrips()
    {
        const BL_AuthSession session {QStringLiteral("acc/1"), QStringLiteral("ref"), at(760000000.125)};
        const QByteArray written = Json::write(session.toJson());
        // Keys come out sorted, the writer escapes the slash, and the expiry is a plain number of
        // reference seconds.
        QCOMPARE(written, QByteArray(R"({"accessToken":"acc\/1","expiresAt":760000000.125,"refreshToken":"ref"})"));
        const auto read = BL_AuthSession::fromJson(parse(written));
        QVERIFY2(read.ok(), qPrintable(read.errorMessage()));
        // The read session must equal the written one and hash the same.
        QCOMPARE(*read, session);
        QCOMPARE(qHash(*read), qHash(session));

        // Unknown keys are ignored on reading, and absent optionals are left out when written
        // back.
        const auto bare = BL_AuthSession::fromJson(parse(R"({"accessToken":"a","other":1})"));
        QVERIFY(bare.ok());
        QCOMPARE(*bare, (BL_AuthSession {QStringLiteral("a"), std::nullopt, std::nullopt}));
        QCOMPARE(Json::write(bare->toJson()), QByteArray(R"({"accessToken":"a"})"));
    }

    void sessionForms_data()
    {
        QTest::addColumn<bool>("cloud");
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("message"); // empty: reads
        QTest::addColumn<std::optional<double>>("expiresAt");
        const std::optional<double> none;
        QTest::newRow("store: no optionals") << false << QByteArray(R"({"accessToken":"a"})") << "" << none;
        QTest::newRow("store: nulls") << false
                                      << QByteArray(R"({"accessToken":"a","refreshToken":null,"expiresAt":null})") << ""
                                      << none;
        // The stored form wants the expiry as a reference-seconds number, so ISO text is refused,
        // and a number past year 9999 is an invalid date.
        QTest::newRow("store: date as text")
            << false << QByteArray(R"({"accessToken":"a","expiresAt":"2025-03-01T09:30:00Z"})")
            << "Expected a number for key \"expiresAt\"" << none;
        QTest::newRow("store: date beyond year 9999") << false << QByteArray(R"({"accessToken":"a","expiresAt":1e300})")
                                                      << "Invalid date for key \"expiresAt\"" << none;
        QTest::newRow("store: missing token")
            << false << QByteArray(R"({"refreshToken":"r"})") << "Missing value for key \"accessToken\"" << none;
        QTest::newRow("store: null token")
            << false << QByteArray(R"({"accessToken":null})") << "Expected a text for key \"accessToken\"" << none;
        QTest::newRow("store: not an object") << false << QByteArray(R"("a")") << "Expected an object" << none;
        // The cloud form wants ISO text instead: 00:01:00 on the first day of 2001 is 60 reference
        // seconds, and 01:00:00.5 at +01:00 is half a second past the epoch.
        QTest::newRow("cloud: ISO date") << true
                                         << QByteArray(R"({"accessToken":"a","expiresAt":"2001-01-01T00:01:00Z"})")
                                         << "" << std::optional(60.0);
        QTest::newRow("cloud: fraction and offset")
            << true << QByteArray(R"({"accessToken":"a","expiresAt":"2001-01-01T01:00:00.5+01:00"})") << ""
            << std::optional(0.5);
        QTest::newRow("cloud: null expiry")
            << true << QByteArray(R"({"accessToken":"a","expiresAt":null})") << "" << none;
        // A number is refused in the cloud form, and the impossible-date message quotes the
        // offending text.
        QTest::newRow("cloud: date as number") << true << QByteArray(R"({"accessToken":"a","expiresAt":60})")
                                               << "Expected a text for key \"expiresAt\"" << none;
        QTest::newRow("cloud: impossible date")
            << true << QByteArray(R"({"accessToken":"a","expiresAt":"2025-02-30T00:00:00Z"})")
            << "Invalid date for key \"expiresAt\": 2025-02-30T00:00:00Z" << none;
        QTest::newRow("cloud: missing token") << true << QByteArray(R"({"expiresAt":"2025-03-01T09:30:00Z"})")
                                              << "Missing value for key \"accessToken\"" << none;
    }
    void sessionForms()
    {
        QFETCH(bool, cloud);
        QFETCH(QByteArray, json);
        QFETCH(QString, message);
        QFETCH(std::optional<double>, expiresAt);
        // errorMessage is empty on success, so one comparison covers both outcomes.
        const auto read = cloud ? BL_AuthSession::fromCloudJson(parse(json)) : BL_AuthSession::fromJson(parse(json));
        QCOMPARE(read.errorMessage(), message);
        if (read.ok()) {
            QCOMPARE(read->accessToken, QStringLiteral("a"));
            QVERIFY(!read->refreshToken);
            QCOMPARE(read->expiresAt.has_value(), expiresAt.has_value());
            if (expiresAt)
                QCOMPARE(read->expiresAt->referenceSeconds(), *expiresAt);
        }
    }

    void grantsFromBackend_data()
    {
        QTest::addColumn<QString>("projectID");
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("kept");
        // Project IDs must be bare hyphenated UUID text in either case, and roles must match a raw
        // role value exactly. A rejected pair gives no grant instead of an error.
        QTest::newRow("lower-case id") << "6f1c2a9e-3b7d-4c1e-9a52-0d8e7f6a5b4c"
                                       << "admin" << true;
        QTest::newRow("upper-case id") << "6F1C2A9E-3B7D-4C1E-9A52-0D8E7F6A5B4C"
                                       << "viewer" << true;
        QTest::newRow("capitalised role") << "6f1c2a9e-3b7d-4c1e-9a52-0d8e7f6a5b4c"
                                          << "Owner" << false;
        QTest::newRow("unknown role") << "6f1c2a9e-3b7d-4c1e-9a52-0d8e7f6a5b4c"
                                      << "guest" << false;
        QTest::newRow("id not UUID text") << "project-1"
                                          << "owner" << false;
        QTest::newRow("braced id") << "{6f1c2a9e-3b7d-4c1e-9a52-0d8e7f6a5b4c}"
                                   << "owner" << false;
    }
    void grantsFromBackend()
    {
        QFETCH(QString, projectID);
        QFETCH(QString, role);
        QFETCH(bool, kept);
        const auto grant = BL_ProjectAccessGrant::fromBackend(projectID, role);
        QCOMPARE(grant.has_value(), kept);
        if (kept) {
            QCOMPARE(grant->projectID, kID);
            QCOMPARE(rawValue(grant->role), role);
        }
    }

    void teamProjectsFromBackend()
    {
        // An empty reply gives an empty map.
        QCOMPARE(BL_AuthContext::teamProjectIDsFromBackend({}), BL_AuthContext::TeamProjectIDs());
        // The team key that is not UUID text is dropped with its list, and the project entry that
        // is not a UUID is skipped. The two spellings of kID collapse to one, leaving kID before
        // kThirdID in the order first seen, and the team with no projects is kept.
        const QMap<QString, QStringList> reply {
            {QStringLiteral("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"),
                {QStringLiteral("6f1c2a9e-3b7d-4c1e-9a52-0d8e7f6a5b4c"), QStringLiteral("not-a-uuid"),
                    QStringLiteral("6F1C2A9E-3B7D-4C1E-9A52-0D8E7F6A5B4C"),
                    QStringLiteral("99999999-8888-4777-8666-555555555555")}},
            {QStringLiteral("team-1"), {QStringLiteral("6f1c2a9e-3b7d-4c1e-9a52-0d8e7f6a5b4c")}},
            {QStringLiteral("99999999-8888-4777-8666-555555555555"), {}},
        };
        const BL_AuthContext::TeamProjectIDs expected {{kOtherID, {kID, kThirdID}}, {kThirdID, {}}};
        QCOMPARE(BL_AuthContext::teamProjectIDsFromBackend(reply), expected);
    }

    void registrationFromBackend_data()
    {
        QTest::addColumn<QString>("nodeType");
        QTest::addColumn<std::optional<BL_NodeType>>("expected");
        QTest::newRow("mainNode") << "mainNode" << std::optional(BL_NodeType::mainNode);
        QTest::newRow("subNode") << "subNode" << std::optional(BL_NodeType::subNode);
        QTest::newRow("clientNode") << "clientNode" << std::optional(BL_NodeType::clientNode);
        // An unknown word must not turn the installation into a client node.
        QTest::newRow("unknown word") << "edgeNode" << std::optional<BL_NodeType>();
        QTest::newRow("other case") << "ClientNode" << std::optional<BL_NodeType>();
        QTest::newRow("empty") << "" << std::optional<BL_NodeType>();
    }
    void registrationFromBackend()
    {
        QFETCH(QString, nodeType);
        QFETCH(std::optional<BL_NodeType>, expected);
        // The ID text is parsed and the other fields are kept as given. An unknown or differently
        // cased node type leaves nodeType empty.
        const auto registration
            = BL_NodeRegistration::fromBackendReply(QStringLiteral("6f1c2a9e-3b7d-4c1e-9a52-0d8e7f6a5b4c"),
                QStringLiteral("inst-1"), nodeType, QStringLiteral("ada@example.com"), at(5), std::nullopt);
        QCOMPARE(registration.nodeType, expected);
        QCOMPARE(registration.id, kID);
        QCOMPARE(registration.instanceID, QStringLiteral("inst-1"));
        QCOMPARE(registration.userEmail, std::optional(QStringLiteral("ada@example.com")));
        QCOMPARE(registration.createdAt, std::optional(at(5)));
        QVERIFY(!registration.updatedAt);
    }

    void registrationWithUnusableIdGetsFreshIds()
    {
        // An ID that is not UUID text is replaced by a new random UUID that differs on each call,
        // instead of failing the reply.
        const auto first = BL_NodeRegistration::fromBackendReply(QStringLiteral("node-7"), QStringLiteral("i"),
            QStringLiteral("mainNode"), std::nullopt, std::nullopt, std::nullopt);
        const auto second = BL_NodeRegistration::fromBackendReply(QStringLiteral("node-7"), QStringLiteral("i"),
            QStringLiteral("mainNode"), std::nullopt, std::nullopt, std::nullopt);
        QVERIFY(!first.id.isNull());
        QVERIFY(first.id != second.id);
        QCOMPARE(first.id.version(), QUuid::Random);
    }

    void registrationJson()
    {
        const BL_NodeRegistration registration {
            kID, QStringLiteral("inst"), BL_NodeType::subNode, std::nullopt, at(1.5), at(2)};
        // Keys are sorted, the ID is written in upper case, dates appear as reference seconds, and
        // the absent optional is left out.
        QCOMPARE(Json::write(registration.toJson()),
            QByteArray(R"({"createdAt":1.5,"id":"6F1C2A9E-3B7D-4C1E-9A52-0D8E7F6A5B4C",)"
                       R"("instanceID":"inst","nodeType":"subNode","updatedAt":2})"));
        QCOMPARE(*BL_NodeRegistration::fromJson(registration.toJson()), registration);

        BL_NodeRegistration unknownType = registration;
        // With no node type the key is omitted, the value still round-trips, and it compares
        // unequal to the typed registration.
        unknownType.nodeType.reset();
        QVERIFY(!unknownType.toJson().contains(QStringLiteral("nodeType")));
        QCOMPARE(*BL_NodeRegistration::fromJson(unknownType.toJson()), unknownType);
        QVERIFY(unknownType != registration);

        // Reading stored JSON treats a present but unknown nodeType as an error, unlike the
        // lenient backend path.
        QCOMPARE(BL_NodeRegistration::fromJson(
                     parse(R"({"id":"6F1C2A9E-3B7D-4C1E-9A52-0D8E7F6A5B4C","instanceID":"i","nodeType":"MainNode"})"))
                     .errorMessage(),
            QStringLiteral("Invalid nodeType value: MainNode"));
    }

    void contextRoundTrips()
    {
        const BL_AuthContext context = sampleContext();
        const QByteArray written = Json::write(context.toJson());
        // The map is written as an object with upper-case UUID keys and arrays of upper-case UUID
        // text, the empty list included.
        QVERIFY(written.contains(R"("teamProjectIDsByTeamID":{"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D":)"
                                 R"(["6F1C2A9E-3B7D-4C1E-9A52-0D8E7F6A5B4C","99999999-8888-4777-8666-555555555555"],)"
                                 R"("99999999-8888-4777-8666-555555555555":[]})"));
        const auto read = BL_AuthContext::fromJson(parse(written));
        QVERIFY2(read.ok(), qPrintable(read.errorMessage()));
        QCOMPARE(*read, context);
        // Writing the read value again gives byte-identical JSON.
        QCOMPARE(Json::write(read->toJson()), written);

        // The exchange result wraps a session and a context, and its round trip and hash are
        // checked the same way.
        const BL_GoogleAuthExchangeResult exchange {
            BL_AuthSession {QStringLiteral("tok"), std::nullopt, at(99)}, context};
        const auto exchangeRead = BL_GoogleAuthExchangeResult::fromJson(parse(Json::write(exchange.toJson())));
        QVERIFY2(exchangeRead.ok(), qPrintable(exchangeRead.errorMessage()));
        QCOMPARE(*exchangeRead, exchange);
        QCOMPARE(qHash(*exchangeRead), qHash(exchange));
    }

    void contextFailuresNameTheirPlace_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("message");
        // Errors inside arrays are prefixed with the key and index, errors in the user object with
        // the key, and errors in the team map name the map itself.
        QTest::newRow("team without name")
            << "teams" << QByteArray(R"([{"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","createdAt":0,"updatedAt":0}])")
            << "teams[0]: Missing value for key \"name\"";
        QTest::newRow("membership role capitalised")
            << "memberships"
            << QByteArray(
                   R"([{"teamID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",)"
                   R"("userID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","role":"Admin","createdAt":0,"updatedAt":0}])")
            << "memberships[0]: Invalid role value: Admin";
        QTest::newRow("grant that is not an object")
            << "projectGrants" << QByteArray(R"(["x"])") << "projectGrants[0]: Expected an object";
        QTest::newRow("user without name")
            << "user" << QByteArray(R"({"id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","createdAt":0,"updatedAt":0})")
            << "user: Missing value for key \"name\"";
        QTest::newRow("team key not a UUID") << "teamProjectIDsByTeamID" << QByteArray(R"({"core":[]})")
                                             << "Invalid UUID key in \"teamProjectIDsByTeamID\": core";
        QTest::newRow("project id not a UUID")
            << "teamProjectIDsByTeamID" << QByteArray(R"({"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D":["p"]})")
            << "Expected a UUID text in \"teamProjectIDsByTeamID\"";
        QTest::newRow("projects not an array")
            << "teamProjectIDsByTeamID" << QByteArray(R"({"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D":"p"})")
            << "Expected an array in \"teamProjectIDsByTeamID\"";
        QTest::newRow("missing map") << "teamProjectIDsByTeamID" << QByteArray()
                                     << "Missing value for key \"teamProjectIDsByTeamID\"";
    }
    void contextFailuresNameTheirPlace()
    {
        QFETCH(QString, key);
        QFETCH(QByteArray, value);
        QFETCH(QString, message);
        QJsonObject json = sampleContext().toJson();
        // An empty value means remove the key. Otherwise the key is overwritten in an otherwise
        // valid context, so the only failure is the injected one.
        if (value.isEmpty())
            json.remove(key);
        else
            json.insert(key, parse(value));
        QCOMPARE(BL_AuthContext::fromJson(json).errorMessage(), message);
    }

    void contextHashIgnoresMapOrder()
    {
        BL_AuthContext a = sampleContext();
        BL_AuthContext b = a;
        // The same map rebuilt with its entries inserted in the opposite order must compare and
        // hash equal, here under seed 11.
        b.teamProjectIDsByTeamID.clear();
        b.teamProjectIDsByTeamID.insert(kThirdID, {});
        b.teamProjectIDsByTeamID.insert(kOtherID, {kID, kThirdID});
        QCOMPARE(a, b);
        QCOMPARE(qHash(a, 11), qHash(b, 11));

        BL_AuthContext reordered = a;
        // Grant order does count: swapping the two grants makes the contexts unequal.
        std::swap(reordered.projectGrants[0], reordered.projectGrants[1]);
        QVERIFY(reordered != a);
        // a and b are equal, so the set keeps two elements, one of them reordered.
        QCOMPARE(QSet<BL_AuthContext>({a, b, reordered}).size(), 2);
    }
};

// Runs the test object without a GUI application. The moc include supplies the meta-object for the
// Q_OBJECT class declared in this .cpp.
QTEST_GUILESS_MAIN(AuthTest)
#include "tst_auth.moc"
