// Reading and writing the snake_case task JSON that the agent tool keeps in
// its task files and that the cloud backend exchanges.

#include "core/model/BL_Task.h"

#include "core/common/Json.h"
#include "core/common/Text.h"
#include "core/common/UuidText.h"

#include <array>

namespace {

const QString kBlID = QStringLiteral("bl_id");
const QString kID = QStringLiteral("id");
const QString kProjectID = QStringLiteral("project_id");
const QString kStatus = QStringLiteral("status");
const QString kInputData = QStringLiteral("input_data");
const QString kOutputData = QStringLiteral("output_data");
const QString kMetadata = QStringLiteral("metadata");
const QString kWorkerState = QStringLiteral("worker_state");
const QString kDelegationState = QStringLiteral("delegation_state");
const QString kWorkerSessionKey = QStringLiteral("worker_session_key");
const QString kTaskHistory = QStringLiteral("task_history");
const QString kTaskConversation = QStringLiteral("task_conversation");
const QString kTaskLastActivityDate = QStringLiteral("task_last_activity_date");
const QString kCreatedAt = QStringLiteral("created_at");
const QString kUpdatedAt = QStringLiteral("updated_at");

// These 15 keys are read into fields. Every other root key goes into extraMetadata, so a newly
// handled key must be added here or it is also copied there.
const std::array<QString, 15> kKnownKeys = {
    kID,
    kBlID,
    kProjectID,
    kStatus,
    kInputData,
    kOutputData,
    kMetadata,
    kWorkerState,
    kDelegationState,
    kWorkerSessionKey,
    kTaskHistory,
    kTaskConversation,
    kTaskLastActivityDate,
    kCreatedAt,
    kUpdatedAt,
};

Error ingestionError(BL_Task::IngestionError kind, const QString &message)
{
    // The domain and the kind's integer value form the error code, so callers can tell the kinds
    // apart.
    return Error::make(QString::fromLatin1(BL_Task::kIngestionErrorDomain), int(kind), message);
}

Error missingField(const QString &key)
{
    // Used only for input_data. The missing bl_id, project_id and status cases use
    // invalidFieldMissing, which gives the same text under the invalidField kind.
    return ingestionError(BL_Task::IngestionError::missingField, QStringLiteral("Missing field: %1").arg(key));
}

// A value as shown inside an error message: short, so a hostile file cannot
// turn a message into megabytes.
QString shownValue(const QJsonValue &value)
{
    // The limit is counted in graphemes, so combined characters are not split in the message.
    constexpr qsizetype kShownGraphemes = 60;
    QString text = value.isString() ? value.toString() : Json::writeString(value);
    bool cut = false;
    // The text is first cut to 240 code units so the grapheme cut works on short text. A megabyte
    // string ends as at most 60 graphemes plus an ellipsis.
    if (text.size() > kShownGraphemes * 4) {
        text.truncate(kShownGraphemes * 4);
        cut = true;
    }
    const QString shown = Text::cutToGraphemes(text, kShownGraphemes);
    // The ellipsis is added if either cut removed anything. Short text such as "abc" comes back
    // unchanged.
    return shown.size() < text.size() || cut ? shown + QStringLiteral("…") : shown;
}

Error invalidField(const QString &key, const QJsonValue &value)
{
    return ingestionError(
        BL_Task::IngestionError::invalidField, QStringLiteral("Invalid %1 value: %2").arg(key, shownValue(value)));
}

Error invalidFieldMissing(const QString &key)
{
    return ingestionError(BL_Task::IngestionError::invalidField, QStringLiteral("Missing field: %1").arg(key));
}

// Only string values count. A number or null under the key reads the same as a missing key.
std::optional<QString> textOf(const QJsonObject &object, const QString &key)
{
    const auto found = object.constFind(key);
    if (found == object.constEnd() || !found->isString())
        return std::nullopt;
    return found->toString();
}

// Returns any value present, null included, so callers can tell a wrong value from a missing one.
std::optional<QJsonValue> valueOf(const QJsonObject &object, const QString &key)
{
    const auto found = object.constFind(key);
    if (found == object.constEnd())
        return std::nullopt;
    return *found;
}

} // namespace

std::optional<TimePoint> BL_Task::parseDate(const std::optional<QJsonValue> &value)
{
    // A missing key gives no date, and the caller then applies its fallback.
    if (!value)
        return std::nullopt;
    // Not finite or outside years 1 to 9999: no date.
    return TimePoint::fromLooseDate(*value);
}

Result<QByteArray> BL_Task::encodeJSONFragment(const QJsonValue &value)
{
    // Undefined cannot be written as JSON. Every other value, null included, becomes its JSON
    // text.
    if (value.isUndefined())
        return ingestionError(IngestionError::invalidField, QStringLiteral("Invalid json_fragment value: not JSON"));
    return Json::write(value);
}

Result<BL_Task> BL_Task::fromBrimlockTaskJSON(
    const QByteArray &json, const std::optional<QUuid> &fallbackProjectID, const Clock &clock)
{
    Json::ParseError parseError;
    const std::optional<QJsonValue> document = Json::parseContainer(json, &parseError);
    // A syntax error is reported with the parser's code and offset. No document with code 0, or an
    // array root, falls to the invalidJSONRoot error below.
    if (!document && parseError.code != 0) {
        return Error::make(QString::fromLatin1(kJsonParseErrorDomain), parseError.code,
            QStringLiteral("Invalid JSON: %1 at offset %2").arg(parseError.message).arg(parseError.offset));
    }
    if (!document || !document->isObject())
        return ingestionError(IngestionError::invalidJSONRoot, QStringLiteral("Task JSON is not an object"));
    const QJsonObject root = document->toObject();

    BL_Task task;

    // Identity: "bl_id" when it holds text, else "id". Text that is not a
    // UUID fails; a malformed "bl_id" is not replaced by "id".
    const QString &identityKey = textOf(root, kBlID) ? kBlID : kID;
    const std::optional<QString> identity = textOf(root, identityKey);
    // When neither key holds text, the error names bl_id even if "id" was the key tried. For
    // example, {"id": 5} gives "Missing field: bl_id".
    if (!identity)
        return invalidFieldMissing(kBlID);
    const std::optional<QUuid> blID = UuidText::parse(*identity);
    if (!blID) {
        return ingestionError(IngestionError::invalidField,
            QStringLiteral("Invalid %1 value: %2").arg(identityKey, shownValue(*identity)));
    }
    task.blID = *blID;

    // Workspace: a UUID in "project_id", else the caller's fallback.
    std::optional<QUuid> projectID;
    // A non-text or malformed project_id quietly falls back. For example, "project_id": "x" with a
    // fallback uses the fallback, and without one the error is "Invalid project_id value: x".
    if (const auto text = textOf(root, kProjectID))
        projectID = UuidText::parse(*text);
    if (!projectID)
        projectID = fallbackProjectID;
    if (!projectID) {
        const auto given = valueOf(root, kProjectID);
        return given ? invalidField(kProjectID, *given) : invalidFieldMissing(kProjectID);
    }
    task.projectID = *projectID;

    const auto statusValue = valueOf(root, kStatus);
    if (!statusValue)
        return invalidFieldMissing(kStatus);
    // A non-text status fails the same way as unknown status text, with the value shown.
    const auto status = statusValue->isString() ? taskStatusFromRaw(statusValue->toString()) : std::nullopt;
    if (!status)
        return invalidField(kStatus, *statusValue);
    task.status = *status;

    const auto input = valueOf(root, kInputData);
    // input_data is required but may hold any JSON value, null included.
    if (!input)
        return missingField(kInputData);
    auto inputData = encodeJSONFragment(*input);
    if (!inputData)
        return inputData.error();
    task.inputData = std::move(inputData).value();

    // A present output_data, even null, is stored as a fragment. Only a missing key leaves
    // outputData empty.
    if (const auto output = valueOf(root, kOutputData)) {
        auto outputData = encodeJSONFragment(*output);
        if (!outputData)
            return outputData.error();
        task.outputData = std::move(outputData).value();
    }

    // A fragment when present, else the given empty text.
    const auto fragmentOr = [&](const QString &key, const QByteArray &empty) -> Result<QByteArray> {
        const auto value = valueOf(root, key);
        return value ? encodeJSONFragment(*value) : Result<QByteArray>(empty);
    };
    // A missing metadata key becomes an empty object, and missing history or conversation become
    // empty arrays.
    auto metadata = fragmentOr(kMetadata, QByteArrayLiteral("{}"));
    if (!metadata)
        return metadata.error();
    task.metadata = std::move(metadata).value();

    if (const auto raw = textOf(root, kWorkerState))
        task.workerState = taskWorkerStateFromRaw(*raw).value_or(BL_TaskWorkerState::notDelegated);
    if (const auto raw = textOf(root, kDelegationState))
        task.delegationState = taskDelegationStateFromRaw(*raw).value_or(BL_TaskDelegationState::unallocated);
    // Set only when the value is text.
    task.workerSessionKey = textOf(root, kWorkerSessionKey);

    // Stored as they came; their content is not checked here.
    auto history = fragmentOr(kTaskHistory, QByteArrayLiteral("[]"));
    if (!history)
        return history.error();
    task.taskHistoryData = std::move(history).value();
    auto conversation = fragmentOr(kTaskConversation, QByteArrayLiteral("[]"));
    if (!conversation)
        return conversation.error();
    task.taskConversationData = std::move(conversation).value();

    // Unknown root keys are kept as JSON object text so they survive a round trip. extraMetadata
    // is set only when at least one remains.
    QJsonObject extra = root;
    for (const QString &key : kKnownKeys)
        extra.remove(key);
    if (!extra.isEmpty()) {
        auto extraMetadata = encodeJSONFragment(extra);
        if (!extraMetadata)
            return extraMetadata.error();
        task.extraMetadata = std::move(extraMetadata).value();
    }

    // The dates chain their fallbacks: created falls back to now, updated to created, and last
    // activity to updated. A file with only created_at gets all three equal to it.
    task.createdAt = parseDate(valueOf(root, kCreatedAt)).value_or(clock.now());
    task.updatedAt = parseDate(valueOf(root, kUpdatedAt)).value_or(task.createdAt);
    task.taskLastActivityDate = parseDate(valueOf(root, kTaskLastActivityDate)).value_or(task.updatedAt);
    return task;
}

QJsonObject BL_Task::uploadBody() const
{
    // Input that is not an object is sent as an empty object. A title is added from a non-empty
    // text prompt only when title is missing.
    QJsonObject input = Json::parseObject(inputData).value_or(QJsonObject());
    if (!input.contains(QStringLiteral("title"))) {
        const QJsonValue prompt = input.value(QStringLiteral("prompt"));
        if (prompt.isString() && !prompt.toString().isEmpty())
            input.insert(QStringLiteral("title"), prompt);
    }

    QJsonObject meta = Json::parseObject(metadata).value_or(QJsonObject());
    // These local_* keys overwrite any same-named keys already in the metadata.
    meta.insert(QStringLiteral("local_task_id"), UuidText::lower(blID));
    meta.insert(QStringLiteral("local_task_updated_at"), updatedAt.toIso8601(false));
    meta.insert(QStringLiteral("local_worker_state"), rawValue(workerState));
    meta.insert(QStringLiteral("local_delegation_state"), rawValue(delegationState));

    QJsonObject body;
    body.insert(kInputData, input);
    body.insert(kMetadata, meta);
    body.insert(kStatus, rawValue(status));
    // With no outputData the body holds null. Output text that is not an object is sent as an
    // empty object.
    body.insert(
        kOutputData, outputData ? QJsonValue(Json::parseObject(*outputData).value_or(QJsonObject())) : QJsonValue());
    return body;
}
