/*
 * Checks the team model records (organizations, teams, users and team memberships) and the
 * membership role enum against JSON text, slug rules and equality. Test JSON uses placeholder
 * tokens that sample() swaps for upper-case UUIDs. The text is parsed with Json::parseFragment and
 * read through each record's fromJson, whose result is checked with ok(), errorMessage() or by
 * dereferencing. Round trips compare Json::write output byte for byte with the input, so the
 * inputs list keys alphabetically with no spaces to match the writer's form. Each *_data function
 * fills the rows that the slot of the same name fetches.
 */
#include "core/common/Json.h"
#include "core/model/BL_Team.h"

#include <QSet>
#include <QtTest>

// Registers the optional role type with Qt's meta-type system so a QTest data column can hold it
// and QFETCH can read it back.
Q_DECLARE_METATYPE(std::optional<BL_TeamMembershipRole>)

namespace {

// The JSON placeholders expand to the upper-case text of these two UUIDs, so records read from
// samples compare equal to them.
const QUuid kID(QStringLiteral("{6f1c2a9e-3b7d-4c1e-9a52-0d8e7f6a5b4c}"));
const QUuid kOtherID(QStringLiteral("{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}"));

// Test JSON with "@ID@" and "@OTHER@" standing for the two sample UUIDs.
QByteArray sample(QByteArray text)
{
    // replace works in place on the by-value copy and returns a reference, so the two calls chain;
    // text without placeholders comes back unchanged.
    return text.replace("@ID@", "6F1C2A9E-3B7D-4C1E-9A52-0D8E7F6A5B4C")
        .replace("@OTHER@", "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
}

QJsonValue parse(const QByteArray &text)
{
    // A sample that fails to parse aborts the whole run through qFatal, so no test can pass on a
    // default value.
    const auto value = Json::parseFragment(sample(text));
    if (!value)
        qFatal("test JSON does not parse: %s", text.constData());
    return *value;
}

// The message of a failed read of `json` as the named record; empty on success.
QString readError(const QString &record, const QJsonValue &json)
{
    // Dispatches on the record names used in the data tables; an unknown name aborts through
    // qFatal, so a misspelt row cannot quietly compare an empty message.
    if (record == u"organization")
        return BL_Organization::fromJson(json).errorMessage();
    if (record == u"team")
        return BL_Team::fromJson(json).errorMessage();
    if (record == u"user")
        return BL_User::fromJson(json).errorMessage();
    if (record == u"membership")
        return BL_TeamMembership::fromJson(json).errorMessage();
    qFatal("unknown record");
}

// Only the required fields are set and every optional is nullopt; the creation time has a
// fractional part, which the reading test carries through toJson and back.
BL_User minimalUser()
{
    return BL_User {kID, std::nullopt, std::nullopt, QStringLiteral("Ada"), std::nullopt, std::nullopt, std::nullopt,
        TimePoint::fromReferenceSeconds(700000000.5), TimePoint::fromReferenceSeconds(700000001)};
}

} // namespace

class TeamTest : public QObject
{
    Q_OBJECT

private slots:
    // Only the four exact lower-case words map to a role; a capital letter, a trailing space or
    // another word must give no role.
    void roleRawValues_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<std::optional<BL_TeamMembershipRole>>("role");
        QTest::newRow("owner") << "owner" << std::optional(BL_TeamMembershipRole::owner);
        QTest::newRow("admin") << "admin" << std::optional(BL_TeamMembershipRole::admin);
        QTest::newRow("member") << "member" << std::optional(BL_TeamMembershipRole::member);
        QTest::newRow("viewer") << "viewer" << std::optional(BL_TeamMembershipRole::viewer);
        QTest::newRow("capitalised") << "Owner" << std::optional<BL_TeamMembershipRole>();
        QTest::newRow("padded") << "viewer " << std::optional<BL_TeamMembershipRole>();
        QTest::newRow("other word") << "editor" << std::optional<BL_TeamMembershipRole>();
    }
    void roleRawValues()
    {
        QFETCH(QString, raw);
        QFETCH(std::optional<BL_TeamMembershipRole>, role);
        // When a role is found, rawValue must give back the same text, so the mapping is checked
        // in both directions; rejected rows only check the read.
        QCOMPARE(teamMembershipRoleFromRaw(raw), role);
        if (role)
            QCOMPARE(rawValue(*role), raw);
    }

    void rolesListedInOrder()
    {
        // The order is fixed as owner, admin, member, viewer, so callers can rely on it.
        QCOMPARE(allTeamMembershipRoles(),
            (QList<BL_TeamMembershipRole> {BL_TeamMembershipRole::owner, BL_TeamMembershipRole::admin,
                BL_TeamMembershipRole::member, BL_TeamMembershipRole::viewer}));
    }

    // As the rows show, ASCII letters are lower-cased and kept along with ASCII digits, every
    // other run of characters becomes one dash, end dashes are dropped, and an empty result
    // becomes "org". For example "  Hello, World!  " keeps "hello" and "world", the ", " run
    // becomes one dash and the outer spaces and "!" vanish, giving "hello-world".
    void makeSlug_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("slug");
        QTest::newRow("two words") << "Acme Corp"
                                   << "acme-corp";
        QTest::newRow("padding and punctuation") << "  Hello, World!  "
                                                 << "hello-world";
        QTest::newRow("dashes and underscores") << "--Team__42--"
                                                << "team-42";
        QTest::newRow("upper case") << "ORG"
                                    << "org";
        // The precomposed é is not ASCII, so it acts as a separator rather than being folded to e.
        QTest::newRow("precomposed accent") << QStringLiteral("Caf\u00e9 Bar") << "caf-bar";
        QTest::newRow("line breaks and tabs") << "\n\tAlpha\tBeta\r\n"
                                              << "alpha-beta";
        // Two emoji in a row still give a single dash, since the whole run collapses.
        QTest::newRow("emoji between words") << QStringLiteral("a\U0001F600\U0001F600b") << "a-b";
        QTest::newRow("empty") << ""
                               << "org";
        QTest::newRow("spaces only") << "    "
                                     << "org";
        QTest::newRow("dashes only") << "---"
                                     << "org";
        QTest::newRow("non-Latin only") << QStringLiteral("\u6771\u4eac\u30c1\u30fc\u30e0") << "org";
        // Arabic-Indic digits count as separators, and the dash they would leave at the end is
        // trimmed, giving "team".
        QTest::newRow("non-ASCII digits") << QStringLiteral("team \u0661\u0662") << "team";
    }
    void makeSlug()
    {
        QFETCH(QString, name);
        QFETCH(QString, slug);
        QCOMPARE(BL_Organization::makeSlug(name), slug);
    }

    // Each row is already in the writer's exact form: keys in alphabetical order, no spaces,
    // slashes escaped as \/, and whole numbers without a decimal point. Absent optionals are left
    // out rather than written as null.
    void recordsRoundTripExactly_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("organization")
            << "organization"
            << QByteArray(R"({"createdAt":1.25,"id":"@ID@","name":"Acme Corp","slug":"acme-corp","updatedAt":2})");
        QTest::newRow("team without organization")
            << "team" << QByteArray(R"({"createdAt":-3.5,"id":"@ID@","name":"Core","updatedAt":0})");
        QTest::newRow("team with organization")
            << "team"
            << QByteArray(R"({"createdAt":0,"id":"@ID@","name":"Core","organizationID":"@OTHER@","updatedAt":0})");
        QTest::newRow("minimal user")
            << "user" << QByteArray(R"({"createdAt":700000000.5,"id":"@ID@","name":"Ada","updatedAt":700000001})");
        // The padded name and the mixed-case email must come back byte for byte, so reading may
        // neither trim nor lower-case text.
        QTest::newRow("full user")
            << "user"
            << QByteArray(R"({"authProvider":"google","avatarURL":"https:\/\/x.test\/a.png","createdAt":1,)"
                          R"("email":"Ada@Example.com","googleSubjectID":"sub-1","id":"@ID@","name":"  Ada ",)"
                          R"("providerSubject":"p-1","updatedAt":1})");
        QTest::newRow("membership")
            << "membership"
            << QByteArray(R"({"createdAt":1,"role":"viewer","teamID":"@ID@","updatedAt":2,"userID":"@OTHER@"})");
    }
    void recordsRoundTripExactly()
    {
        QFETCH(QString, record);
        QFETCH(QByteArray, json);
        const QJsonValue value = parse(json);
        QByteArray written;
        // fromJson is dereferenced without checking ok(), because every row here is expected to
        // read successfully.
        if (record == u"organization")
            written = Json::write(BL_Organization::fromJson(value)->toJson());
        else if (record == u"team")
            written = Json::write(BL_Team::fromJson(value)->toJson());
        else if (record == u"user")
            written = Json::write(BL_User::fromJson(value)->toJson());
        else
            written = Json::write(BL_TeamMembership::fromJson(value)->toJson());
        // The expected text goes through sample() too, so its placeholders become the upper-case
        // UUIDs the writer emits.
        QCOMPARE(written, sample(json));
    }

    // Reading accepts lower-case UUID text and unknown keys; the UUID is written back in upper
    // case, the unknown teamCount key is not kept, and the padded name stays untouched.
    void readingNormalisesOnlyUuidCaseAndDropsUnknownKeys()
    {
        const auto organization = BL_Organization::fromJson(
            parse(R"({"id":"6f1c2a9e-3b7d-4c1e-9a52-0d8e7f6a5b4c","name":" X ","slug":"x","teamCount":4,)"
                  R"("createdAt":0,"updatedAt":0})"));
        QVERIFY2(organization.ok(), qPrintable(organization.errorMessage()));
        QCOMPARE(organization->id, kID);
        QCOMPARE(organization->name, QStringLiteral(" X "));
        const QByteArray written = Json::write(organization->toJson());
        QVERIFY(written.contains("6F1C2A9E-3B7D-4C1E-9A52-0D8E7F6A5B4C"));
        QVERIFY(!written.contains("teamCount"));

        const auto team
            = BL_Team::fromJson(parse(R"({"id":"@ID@","organizationID":null,"name":"T","createdAt":0,"updatedAt":0})"));
        QVERIFY(team.ok());
        QVERIFY(!team->organizationID);
        QVERIFY(!team->toJson().contains(QStringLiteral("organizationID")));

        // A value built in code must survive toJson and fromJson unchanged, and with every
        // optional empty only the four required keys are written.
        const auto user = BL_User::fromJson(minimalUser().toJson());
        QVERIFY(user.ok());
        QCOMPARE(*user, minimalUser());
        QCOMPARE(minimalUser().toJson().keys(), (QStringList {"createdAt", "id", "name", "updatedAt"}));
    }

    // Each row breaks one rule and expects the exact message: a missing key, a null or wrongly
    // typed value, a UUID not in the dashed form, a time outside the supported date range, an
    // unknown role word, or a non-object top level.
    void strictFailures_data()
    {
        QTest::addColumn<QString>("record");
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("message");
        QTest::newRow("organization without slug")
            << "organization" << QByteArray(R"({"id":"@ID@","name":"n","createdAt":0,"updatedAt":0})")
            << "Missing value for key \"slug\"";
        QTest::newRow("organization with null name")
            << "organization" << QByteArray(R"({"id":"@ID@","name":null,"slug":"s","createdAt":0,"updatedAt":0})")
            << "Expected a text for key \"name\"";
        QTest::newRow("team with ISO date")
            << "team" << QByteArray(R"({"id":"@ID@","name":"n","createdAt":"2024-01-01T00:00:00Z","updatedAt":0})")
            << "Expected a number for key \"createdAt\"";
        QTest::newRow("team with short organization id")
            << "team"
            << QByteArray(R"({"id":"@ID@","organizationID":"0A1B2C3D","name":"n","createdAt":0,"updatedAt":0})")
            << "Invalid UUID for key \"organizationID\": 0A1B2C3D";
        QTest::newRow("team with id without dashes")
            << "team"
            << QByteArray(R"({"id":"6F1C2A9E3B7D4C1E9A520D8E7F6A5B4C","name":"n","createdAt":0,"updatedAt":0})")
            << "Invalid UUID for key \"id\": 6F1C2A9E3B7D4C1E9A520D8E7F6A5B4C";
        QTest::newRow("user with numeric email")
            << "user" << QByteArray(R"({"id":"@ID@","email":5,"name":"n","createdAt":0,"updatedAt":0})")
            << "Expected a text for key \"email\"";
        // -1e12 reference seconds lies before year 1, so a value can pass the number check and
        // still fail as a date.
        QTest::newRow("user with date before year 1")
            << "user" << QByteArray(R"({"id":"@ID@","name":"n","createdAt":-1e12,"updatedAt":0})")
            << "Invalid date for key \"createdAt\"";
        // Role text is matched case-sensitively, as in teamMembershipRoleFromRaw, and the message
        // repeats the rejected text.
        QTest::newRow("membership with capitalised role")
            << "membership"
            << QByteArray(R"({"teamID":"@ID@","userID":"@OTHER@","role":"Owner","createdAt":0,"updatedAt":0})")
            << "Invalid role value: Owner";
        QTest::newRow("membership with null role")
            << "membership"
            << QByteArray(R"({"teamID":"@ID@","userID":"@OTHER@","role":null,"createdAt":0,"updatedAt":0})")
            << "Expected a text for key \"role\"";
        QTest::newRow("membership without user")
            << "membership" << QByteArray(R"({"teamID":"@ID@","role":"owner","createdAt":0,"updatedAt":0})")
            << "Missing value for key \"userID\"";
        // A top-level array fails before any key is looked up.
        QTest::newRow("array in place of a record") << "user" << QByteArray("[]") << "Expected an object";
    }
    void strictFailures()
    {
        QFETCH(QString, record);
        QFETCH(QByteArray, json);
        QFETCH(QString, message);
        QCOMPARE(readError(record, parse(json)), message);
    }

    void equalityCoversEveryField()
    {
        BL_User a = minimalUser();
        BL_User b = a;
        QCOMPARE(qHash(a), qHash(b));
        b.avatarURL = QStringLiteral("https://x.test/a.png");
        QVERIFY(a != b);
        // An empty QString still differs from nullopt, so equality must not treat an empty value
        // as missing.
        b.avatarURL = QString();
        QVERIFY(a != b);

        const BL_Organization first {
            kID, "Acme", "acme", TimePoint::fromReferenceSeconds(1), TimePoint::fromReferenceSeconds(2)};
        BL_Organization second = first;
        second.updatedAt = TimePoint::fromReferenceSeconds(3);
        QVERIFY(first != second);
        // Three inserts with one duplicate leave two entries, so hash and equality agree on
        // records that differ only in updatedAt.
        QCOMPARE(QSet<BL_Organization>({first, second, first}).size(), 2);

        const BL_TeamMembership membership {kID, kOtherID, BL_TeamMembershipRole::admin,
            TimePoint::fromReferenceSeconds(1), TimePoint::fromReferenceSeconds(1)};
        BL_TeamMembership swapped = membership;
        // Swapping the team and user IDs must give a different membership, so the comparison is
        // field by field and not over the pair of IDs as a set.
        std::swap(swapped.teamID, swapped.userID);
        QVERIFY(membership != swapped);
        BL_TeamMembership otherRole = membership;
        otherRole.role = BL_TeamMembershipRole::owner;
        // The three memberships differ pairwise, so the set keeps all three.
        QCOMPARE(QSet<BL_TeamMembership>({membership, swapped, otherRole}).size(), 3);
    }
};

// Runs the tests without a GUI application object; the moc include supplies the Q_OBJECT code for
// a class declared only in this source file.
QTEST_GUILESS_MAIN(TeamTest)
#include "tst_team.moc"
