/*
 * Handles JSON and hashing for the organisation, team, user and team-membership records, plus the
 * role names and slug making. Every fromJson rejects a non-object, reads each field through one
 * JsonRecordReader and checks ok() once at the end, so any bad field fails the record with the
 * reader's first error. toJson writes the same keys that fromJson reads. Each qHash passes every
 * field to ValueHasher, and roles are hashed through their raw text.
 */
#include "core/model/BL_Team.h"

#include "core/common/JsonRecord.h"
#include "core/common/Text.h"
#include "core/model/ValueHasher.h"

namespace {
Error notAnObject()
{
    return Error::make(QStringLiteral("Expected an object"));
}

// Only ASCII lower-case letters and digits count. An accented letter such as "é" is treated as a
// separator.
bool isSlugCharacter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
}
} // namespace

// teamMembershipRoleFromRaw matches against these strings, so changing one breaks reading stored
// memberships.
QString rawValue(BL_TeamMembershipRole role)
{
    switch (role) {
    case BL_TeamMembershipRole::owner:
        return QStringLiteral("owner");
    case BL_TeamMembershipRole::admin:
        return QStringLiteral("admin");
    case BL_TeamMembershipRole::member:
        return QStringLiteral("member");
    case BL_TeamMembershipRole::viewer:
        return QStringLiteral("viewer");
    }
    // Reached only for a value outside the four enumerators. The empty text is never matched by
    // the parser.
    return QString();
}

std::optional<BL_TeamMembershipRole> teamMembershipRoleFromRaw(QStringView raw)
{
    // Iterates over allTeamMembershipRoles, so a new role must also be listed there to be parsed.
    for (const auto role : allTeamMembershipRoles()) {
        if (raw == rawValue(role))
            return role;
    }
    return std::nullopt;
}

QList<BL_TeamMembershipRole> allTeamMembershipRoles()
{
    return {BL_TeamMembershipRole::owner, BL_TeamMembershipRole::admin, BL_TeamMembershipRole::member,
        BL_TeamMembershipRole::viewer};
}

QJsonObject BL_Organization::toJson() const
{
    JsonRecordWriter writer;
    // The key names here must match those fromJson reads below.
    writer.putUuid(QStringLiteral("id"), id);
    writer.put(QStringLiteral("name"), name);
    writer.put(QStringLiteral("slug"), slug);
    writer.putDate(QStringLiteral("createdAt"), createdAt);
    writer.putDate(QStringLiteral("updatedAt"), updatedAt);
    return writer.result();
}

Result<BL_Organization> BL_Organization::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return notAnObject();
    JsonRecordReader reader(json.toObject());
    BL_Organization organization;
    // All fields are read before one ok() check, so a wrong id and a missing name report only the
    // first failure.
    organization.id = reader.uuid(QStringLiteral("id"));
    organization.name = reader.string(QStringLiteral("name"));
    organization.slug = reader.string(QStringLiteral("slug"));
    organization.createdAt = reader.date(QStringLiteral("createdAt"));
    organization.updatedAt = reader.date(QStringLiteral("updatedAt"));
    if (!reader.ok())
        return Error::make(reader.error());
    return organization;
}

QString BL_Organization::makeSlug(const QString &name)
{
    // Lower-casing happens before the character test, so "ACME" keeps its letters as "acme".
    const QString lowered = Text::trimmed(name.toLower());
    QString slug;
    // Each input character adds at most one character, so the slug never outgrows the lowered
    // text.
    slug.reserve(lowered.size());
    bool inSeparatorRun = false;
    // A run of separators adds one "-". For example, "acme, inc." becomes "acme-inc-" before
    // trimming.
    for (const QChar c : lowered) {
        if (isSlugCharacter(c)) {
            slug.append(c);
            inSeparatorRun = false;
        } else if (!inSeparatorRun) {
            slug.append(u'-');
            inSeparatorRun = true;
        }
    }
    // Leading and trailing dashes are trimmed by index, so "acme-inc-" becomes "acme-inc".
    qsizetype begin = 0;
    qsizetype end = slug.size();
    while (begin < end && slug[begin] == u'-')
        ++begin;
    while (end > begin && slug[end - 1] == u'-')
        --end;
    slug = slug.mid(begin, end - begin);
    // A name with no slug characters, such as "!!!" or an empty name, gives "org".
    return slug.isEmpty() ? QStringLiteral("org") : slug;
}

size_t qHash(const BL_Organization &organization, size_t seed)
{
    return ValueHasher(seed)
        .add(organization.id)
        .add(organization.name)
        .add(organization.slug)
        .add(organization.createdAt)
        .add(organization.updatedAt)
        .result();
}

QJsonObject BL_Team::toJson() const
{
    JsonRecordWriter writer;
    writer.putUuid(QStringLiteral("id"), id);
    // A missing organisation is left out, and fromJson reads a missing key back as absent.
    writer.putOptionalUuid(QStringLiteral("organizationID"), organizationID);
    writer.put(QStringLiteral("name"), name);
    writer.putDate(QStringLiteral("createdAt"), createdAt);
    writer.putDate(QStringLiteral("updatedAt"), updatedAt);
    return writer.result();
}

Result<BL_Team> BL_Team::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return notAnObject();
    JsonRecordReader reader(json.toObject());
    BL_Team team;
    team.id = reader.uuid(QStringLiteral("id"));
    team.organizationID = reader.optionalUuid(QStringLiteral("organizationID"));
    team.name = reader.string(QStringLiteral("name"));
    team.createdAt = reader.date(QStringLiteral("createdAt"));
    team.updatedAt = reader.date(QStringLiteral("updatedAt"));
    if (!reader.ok())
        return Error::make(reader.error());
    return team;
}

size_t qHash(const BL_Team &team, size_t seed)
{
    return ValueHasher(seed)
        .add(team.id)
        .add(team.organizationID)
        .add(team.name)
        .add(team.createdAt)
        .add(team.updatedAt)
        .result();
}

QJsonObject BL_User::toJson() const
{
    JsonRecordWriter writer;
    writer.putUuid(QStringLiteral("id"), id);
    // Each absent optional is left out rather than written as null.
    writer.putOptional(QStringLiteral("email"), email);
    writer.putOptional(QStringLiteral("googleSubjectID"), googleSubjectID);
    writer.put(QStringLiteral("name"), name);
    writer.putOptional(QStringLiteral("authProvider"), authProvider);
    writer.putOptional(QStringLiteral("providerSubject"), providerSubject);
    writer.putOptional(QStringLiteral("avatarURL"), avatarURL);
    writer.putDate(QStringLiteral("createdAt"), createdAt);
    writer.putDate(QStringLiteral("updatedAt"), updatedAt);
    return writer.result();
}

Result<BL_User> BL_User::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return notAnObject();
    JsonRecordReader reader(json.toObject());
    BL_User user;
    user.id = reader.uuid(QStringLiteral("id"));
    user.email = reader.optionalString(QStringLiteral("email"));
    user.googleSubjectID = reader.optionalString(QStringLiteral("googleSubjectID"));
    user.name = reader.string(QStringLiteral("name"));
    user.authProvider = reader.optionalString(QStringLiteral("authProvider"));
    user.providerSubject = reader.optionalString(QStringLiteral("providerSubject"));
    user.avatarURL = reader.optionalString(QStringLiteral("avatarURL"));
    user.createdAt = reader.date(QStringLiteral("createdAt"));
    user.updatedAt = reader.date(QStringLiteral("updatedAt"));
    if (!reader.ok())
        return Error::make(reader.error());
    return user;
}

size_t qHash(const BL_User &user, size_t seed)
{
    return ValueHasher(seed)
        .add(user.id)
        .add(user.email)
        .add(user.googleSubjectID)
        .add(user.name)
        .add(user.authProvider)
        .add(user.providerSubject)
        .add(user.avatarURL)
        .add(user.createdAt)
        .add(user.updatedAt)
        .result();
}

QJsonObject BL_TeamMembership::toJson() const
{
    JsonRecordWriter writer;
    writer.putUuid(QStringLiteral("teamID"), teamID);
    writer.putUuid(QStringLiteral("userID"), userID);
    // The role is stored as its raw text, the same text fromJson parses back.
    writer.put(QStringLiteral("role"), rawValue(role));
    writer.putDate(QStringLiteral("createdAt"), createdAt);
    writer.putDate(QStringLiteral("updatedAt"), updatedAt);
    return writer.result();
}

Result<BL_TeamMembership> BL_TeamMembership::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return notAnObject();
    JsonRecordReader reader(json.toObject());
    BL_TeamMembership membership;
    membership.teamID = reader.uuid(QStringLiteral("teamID"));
    membership.userID = reader.uuid(QStringLiteral("userID"));
    // Role text outside the four raw values fails the whole membership.
    membership.role = reader.enumeration<BL_TeamMembershipRole>(QStringLiteral("role"), teamMembershipRoleFromRaw);
    membership.createdAt = reader.date(QStringLiteral("createdAt"));
    membership.updatedAt = reader.date(QStringLiteral("updatedAt"));
    if (!reader.ok())
        return Error::make(reader.error());
    return membership;
}

size_t qHash(const BL_TeamMembership &membership, size_t seed)
{
    // Covers every field that operator== compares, so equal memberships hash equally.
    return ValueHasher(seed)
        .add(membership.teamID)
        .add(membership.userID)
        .add(rawValue(membership.role))
        .add(membership.createdAt)
        .add(membership.updatedAt)
        .result();
}
