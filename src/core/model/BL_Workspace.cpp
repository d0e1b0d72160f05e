/*
 * Converts workspaces and agents to and from JSON objects, hashes them field by field, and reads a
 * workspace config file leniently. Each fromJson reads every field through one JsonRecordReader
 * and checks its state only once, at the end, so it returns either a whole record or a single
 * error. The hash functions feed ValueHasher the same fields that the defaulted equality compares,
 * so equal records hash alike. Config parsing tries keys in a fixed order for the name and the
 * agent count, and falls back to the caller's name and 0.
 */
#include "core/model/BL_Workspace.h"

#include "core/common/Json.h"
#include "core/common/JsonRecord.h"
#include "core/model/ValueHasher.h"

#include <QJsonArray>

namespace {
// Shared by both fromJson functions for input that is not a JSON object, such as an array or a
// string.
Error notAnObject()
{
    return Error::make(QStringLiteral("Expected an object"));
}
} // namespace

QJsonObject BL_Workspace::toJson() const
{
    // Each key written here is the one that fromJson reads back for that field.
    JsonRecordWriter writer;
    writer.putUuid(QStringLiteral("id"), id);
    writer.putOptionalUuid(QStringLiteral("organizationID"), organizationID);
    writer.put(QStringLiteral("name"), name);
    writer.put(QStringLiteral("rootPath"), rootPath);
    writer.putDate(QStringLiteral("createdAt"), createdAt);
    writer.putDate(QStringLiteral("updatedAt"), updatedAt);
    return writer.result();
}

Result<BL_Workspace> BL_Workspace::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return notAnObject();
    JsonRecordReader reader(json.toObject());
    // Later reads go on after a failure with no checks between them, because the reader keeps the
    // failure; ok() below is the only check, and it turns that failure into one error for the
    // whole record.
    BL_Workspace workspace;
    workspace.id = reader.uuid(QStringLiteral("id"));
    workspace.organizationID = reader.optionalUuid(QStringLiteral("organizationID"));
    workspace.name = reader.string(QStringLiteral("name"));
    workspace.rootPath = reader.string(QStringLiteral("rootPath"));
    workspace.createdAt = reader.date(QStringLiteral("createdAt"));
    workspace.updatedAt = reader.date(QStringLiteral("updatedAt"));
    if (!reader.ok())
        return Error::make(reader.error());
    return workspace;
}

size_t qHash(const BL_Workspace &workspace, size_t seed)
{
    // Every field that the defaulted operator== compares goes in, so two equal workspaces hash
    // alike; a field added to the struct must be added here too.
    return ValueHasher(seed)
        .add(workspace.id)
        .add(workspace.organizationID)
        .add(workspace.name)
        .add(workspace.rootPath)
        .add(workspace.createdAt)
        .add(workspace.updatedAt)
        .result();
}

QJsonObject BL_Agent::toJson() const
{
    JsonRecordWriter writer;
    writer.putUuid(QStringLiteral("id"), id);
    writer.put(QStringLiteral("name"), name);
    writer.put(QStringLiteral("model"), model);
    // Capabilities are stored as a JSON array of strings, and fromJson rejects the record if any
    // element of that array is not a string.
    writer.put(QStringLiteral("capabilities"), QJsonArray::fromStringList(capabilities));
    writer.put(QStringLiteral("isEnabled"), isEnabled);
    writer.putDate(QStringLiteral("createdAt"), createdAt);
    writer.putDate(QStringLiteral("updatedAt"), updatedAt);
    return writer.result();
}

Result<BL_Agent> BL_Agent::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return notAnObject();
    JsonRecordReader reader(json.toObject());
    BL_Agent agent;
    agent.id = reader.uuid(QStringLiteral("id"));
    agent.name = reader.string(QStringLiteral("name"));
    agent.model = reader.string(QStringLiteral("model"));
    const QJsonArray capabilities = reader.array(QStringLiteral("capabilities"));
    for (const QJsonValue &capability : capabilities) {
        // The first element that is not a string stops the loop, and the later fields are still
        // read. ok() below then returns the error, so a partly filled list is never returned.
        if (!capability.isString()) {
            reader.fail(QStringLiteral("Expected a text in \"capabilities\""));
            break;
        }
        agent.capabilities.append(capability.toString());
    }
    agent.isEnabled = reader.boolean(QStringLiteral("isEnabled"));
    agent.createdAt = reader.date(QStringLiteral("createdAt"));
    agent.updatedAt = reader.date(QStringLiteral("updatedAt"));
    if (!reader.ok())
        return Error::make(reader.error());
    return agent;
}

size_t qHash(const BL_Agent &agent, size_t seed)
{
    // All seven fields go in, matching the defaulted equality. The capability list is hashed in
    // its order, just as equality compares it in order.
    return ValueHasher(seed)
        .add(agent.id)
        .add(agent.name)
        .add(agent.model)
        .add(agent.capabilities)
        .add(agent.isEnabled)
        .add(agent.createdAt)
        .add(agent.updatedAt)
        .result();
}

namespace {

// Returns nothing for a missing key or for a member that is not a string, so callers fall through
// to their next rule.
std::optional<QString> stringMember(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

std::optional<qint64> wholeMember(const QJsonObject &object, const QString &key)
{
    return Json::wholeNumber(object.value(key));
}

// Takes the first string among root name, root project_name and project.name, in that order. For
// example, {"name": 5, "project_name": "A"} gives "A", and a project member that is not an object
// is skipped.
QString configName(const QJsonObject &root, const QString &fallbackName)
{
    if (const auto name = stringMember(root, QStringLiteral("name")))
        return *name;
    if (const auto name = stringMember(root, QStringLiteral("project_name")))
        return *name;
    const QJsonValue project = root.value(QStringLiteral("project"));
    if (project.isObject()) {
        if (const auto name = stringMember(project.toObject(), QStringLiteral("name")))
            return *name;
    }
    return fallbackName;
}

// Explicit numbers come before list lengths. It tries agent_count, worker_count and
// agent_pool_size in turn, then the length of an agents or workers array, then agents.count and
// worker_pool.size. For {"agent_count": 4, "agents": [1, 2]} the result is 4. An agents member
// that is an object is passed over by the array loop and reaches the agents.count rule. A negative
// number is returned as is, and parse clamps it.
qint64 configAgentCount(const QJsonObject &root)
{
    for (const char *key : {"agent_count", "worker_count", "agent_pool_size"}) {
        if (const auto count = wholeMember(root, QLatin1String(key)))
            return *count;
    }
    for (const char *key : {"agents", "workers"}) {
        const QJsonValue list = root.value(QLatin1String(key));
        if (list.isArray())
            return list.toArray().size();
    }
    const QJsonValue agents = root.value(QStringLiteral("agents"));
    if (agents.isObject()) {
        if (const auto count = wholeMember(agents.toObject(), QStringLiteral("count")))
            return *count;
    }
    const QJsonValue pool = root.value(QStringLiteral("worker_pool"));
    if (pool.isObject()) {
        if (const auto size = wholeMember(pool.toObject(), QStringLiteral("size")))
            return *size;
    }
    return 0;
}

} // namespace

Result<BL_WorkspaceConfig> BL_WorkspaceConfig::parse(const QByteArray &bytes, const QString &fallbackName)
{
    Json::ParseError parseError;
    const std::optional<QJsonValue> document = Json::parseContainer(bytes, &parseError);
    // Only a reported parse error fails the parse. A missing document with a zero code falls
    // through to the fallback below, the same as a document that is not an object.
    if (!document && parseError.code != 0) {
        // Where the reader stopped, as an editor counts it.
        const QByteArray before = bytes.left(parseError.offset);
        const qsizetype lastBreak = before.lastIndexOf('\n');
        return Error::make(QStringLiteral("%1 at line %2, column %3")
                               .arg(parseError.message)
                               .arg(before.count('\n') + 1)
                               .arg(before.size() - lastBreak));
    }
    if (!document || !document->isObject())
        return BL_WorkspaceConfig {fallbackName, 0};
    const QJsonObject root = document->toObject();
    const qint64 count = configAgentCount(root);
    // A negative count is clamped to 0, so {"agent_count": -3} yields 0, while the name still
    // comes from the config.
    return BL_WorkspaceConfig {configName(root, fallbackName), count < 0 ? 0 : count};
}
