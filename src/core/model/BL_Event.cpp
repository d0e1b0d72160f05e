/*
 * Converts the payload records of task events, and the events themselves, to and from JSON
 * objects, and writes a made payload's text lazily. Each record's fromJson reads every field
 * through one JsonRecordReader and checks it once at the end, so a failure in any field turns the
 * whole read into an Error. BL_EventPayload::made wraps a record in shared state whose text is
 * written by operator* on first access and kept from then on. BL_Event::toJson reads that text,
 * while fromJson stores the payload as plain text with no record behind it.
 */
#include "core/model/BL_Event.h"

#include "core/common/JsonRecord.h"

QJsonObject BL_DelegationPayload::toJson() const
{
    JsonRecordWriter writer;
    writer.putUuid(QStringLiteral("agentID"), agentID);
    return writer.result();
}

Result<BL_DelegationPayload> BL_DelegationPayload::fromJson(const QJsonObject &object)
{
    JsonRecordReader reader(object);
    BL_DelegationPayload payload;
    payload.agentID = reader.uuid(QStringLiteral("agentID"));
    // The reader records a missing or mistyped field rather than stopping, so this single check
    // covers every field read above.
    if (!reader.ok())
        return Error::make(reader.error());
    return payload;
}

QJsonObject BL_DelegationRequestPayload::toJson() const
{
    JsonRecordWriter writer;
    writer.putUuid(QStringLiteral("managerID"), managerID);
    writer.putOptional(QStringLiteral("source"), source);
    writer.putOptionalBytes(QStringLiteral("taskInputData"), taskInputData);
    writer.putOptional(QStringLiteral("projectRootPath"), projectRootPath);
    return writer.result();
}

Result<BL_DelegationRequestPayload> BL_DelegationRequestPayload::fromJson(const QJsonObject &object)
{
    JsonRecordReader reader(object);
    BL_DelegationRequestPayload payload;
    payload.managerID = reader.uuid(QStringLiteral("managerID"));
    payload.source = reader.optionalString(QStringLiteral("source"));
    payload.taskInputData = reader.optionalBytes(QStringLiteral("taskInputData"));
    payload.projectRootPath = reader.optionalString(QStringLiteral("projectRootPath"));
    if (!reader.ok())
        return Error::make(reader.error());
    return payload;
}

QJsonObject BL_WorkerResultPayload::toJson() const
{
    JsonRecordWriter writer;
    writer.putUuid(QStringLiteral("agentID"), agentID);
    writer.putOptionalBytes(QStringLiteral("outputData"), outputData);
    writer.putOptional(QStringLiteral("reason"), reason);
    return writer.result();
}

Result<BL_WorkerResultPayload> BL_WorkerResultPayload::fromJson(const QJsonObject &object)
{
    JsonRecordReader reader(object);
    BL_WorkerResultPayload payload;
    payload.agentID = reader.uuid(QStringLiteral("agentID"));
    payload.outputData = reader.optionalBytes(QStringLiteral("outputData"));
    payload.reason = reader.optionalString(QStringLiteral("reason"));
    if (!reader.ok())
        return Error::make(reader.error());
    return payload;
}

QJsonObject BL_TaskEventPayload::toJson() const
{
    JsonRecordWriter writer;
    writer.putOptionalUuid(QStringLiteral("agentID"), agentID);
    writer.putOptional(QStringLiteral("detail"), detail);
    // The turn is nested as its own object and written only when present, so an absent turn leaves
    // no key behind.
    if (conversationTurn)
        writer.put(QStringLiteral("conversationTurn"), conversationTurn->toJson());
    writer.putOptional(QStringLiteral("workerSessionKey"), workerSessionKey);
    writer.putOptional(QStringLiteral("stdoutChunk"), stdoutChunk);
    writer.putOptional(QStringLiteral("stdoutReset"), stdoutReset);
    return writer.result();
}

Result<BL_TaskEventPayload> BL_TaskEventPayload::fromJson(const QJsonObject &object)
{
    JsonRecordReader reader(object);
    BL_TaskEventPayload payload;
    payload.agentID = reader.optionalUuid(QStringLiteral("agentID"));
    payload.detail = reader.optionalString(QStringLiteral("detail"));
    if (const auto turnObject = reader.optionalObject(QStringLiteral("conversationTurn"))) {
        auto turn = BL_TaskConversationTurn::fromJson(*turnObject);
        // A bad nested turn is recorded on the reader with a "conversationTurn: " prefix instead
        // of returning at once; the remaining fields are still read and the single ok() check
        // below reports it.
        if (!turn)
            reader.fail(QStringLiteral("conversationTurn: ") + turn.errorMessage());
        else
            payload.conversationTurn = std::move(turn).value();
    }
    payload.workerSessionKey = reader.optionalString(QStringLiteral("workerSessionKey"));
    payload.stdoutChunk = reader.optionalString(QStringLiteral("stdoutChunk"));
    payload.stdoutReset = reader.optionalBoolean(QStringLiteral("stdoutReset"));
    if (!reader.ok())
        return Error::make(reader.error());
    return payload;
}

QJsonObject BL_TaskMovedPayload::toJson() const
{
    JsonRecordWriter writer;
    writer.put(QStringLiteral("fromStatus"), rawValue(fromStatus));
    writer.put(QStringLiteral("toStatus"), rawValue(toStatus));
    return writer.result();
}

Result<BL_TaskMovedPayload> BL_TaskMovedPayload::fromJson(const QJsonObject &object)
{
    JsonRecordReader reader(object);
    BL_TaskMovedPayload payload;
    // Both statuses are read with taskStatusFromRaw, the counterpart of the rawValue names toJson
    // writes, so a written payload reads back with the same two statuses.
    payload.fromStatus = reader.enumeration<BL_TaskStatus>(QStringLiteral("fromStatus"), taskStatusFromRaw);
    payload.toStatus = reader.enumeration<BL_TaskStatus>(QStringLiteral("toStatus"), taskStatusFromRaw);
    if (!reader.ok())
        return Error::make(reader.error());
    return payload;
}

BL_EventPayload BL_EventPayload::made(BL_EventPayloadRecord record)
{
    BL_EventPayload payload;
    // The record lives behind a shared_ptr, so copies of this payload share one record and one
    // written text; whichever copy is read first writes it for all of them.
    payload.m_made = std::make_shared<Made>();
    payload.m_made->record = std::move(record);
    return payload;
}

const QByteArray &BL_EventPayload::operator*() const
{
    if (m_made) {
        Made &made = *m_made;
        // call_once lets several threads read the same payload while the record is turned into
        // UTF-8 JSON exactly once; the returned reference points into the shared Made and lives as
        // long as any payload copy holding it.
        std::call_once(made.written, [&made] {
            made.text = std::visit([](const auto &record) { return Json::write(record.toJson()); }, made.record);
        });
        return made.text;
    }
    // An absent payload returns a reference to this empty static, which is why an absent payload
    // reads as an empty one.
    static const QByteArray kAbsent;
    return m_text ? *m_text : kAbsent;
}

std::optional<QByteArray> BL_EventPayload::text() const
{
    // Present yields a copy of the text and may trigger the lazy write; absent yields nothing,
    // unlike operator*, which yields empty bytes.
    if (!has_value())
        return std::nullopt;
    return **this;
}

QJsonObject BL_Event::objectForOtherRecords(const PayloadRecord &record)
{
    return std::visit(
        [](auto other) {
            using Record = decltype(other);
            if constexpr (std::is_same_v<Record, BL_DelegationRequestPayload>)
                other.taskInputData.reset();
            if constexpr (std::is_same_v<Record, BL_WorkerResultPayload>)
                other.outputData.reset();
            return other.toJson();
        },
        record);
}

BL_Event BL_Event::make(BL_EventType type, const QUuid &projectID, const QUuid &taskID)
{
    BL_Event event;
    // Each call gets a new random id and the current time; two events made from the same arguments
    // therefore never compare equal.
    event.id = QUuid::createUuid();
    event.type = type;
    event.projectID = projectID;
    event.taskID = taskID;
    event.timestamp = TimePoint::now();
    return event;
}

QJsonObject BL_Event::toJson() const
{
    JsonRecordWriter writer;
    writer.putUuid(QStringLiteral("id"), id);
    writer.put(QStringLiteral("type"), rawValue(type));
    writer.putUuid(QStringLiteral("projectID"), projectID);
    writer.putUuid(QStringLiteral("taskID"), taskID);
    writer.putDate(QStringLiteral("timestamp"), timestamp);
    // Reading text() here writes a made payload's text if it has not been written yet, so
    // serialising an event is the point where the record becomes JSON.
    writer.putOptionalBytes(QStringLiteral("payload"), payload.text());
    return writer.result();
}

Result<BL_Event> BL_Event::fromJson(const QJsonObject &object)
{
    JsonRecordReader reader(object);
    BL_Event event;
    event.id = reader.uuid(QStringLiteral("id"));
    event.type = reader.enumeration<BL_EventType>(QStringLiteral("type"), eventTypeFromRaw);
    event.projectID = reader.uuid(QStringLiteral("projectID"));
    event.taskID = reader.uuid(QStringLiteral("taskID"));
    event.timestamp = reader.date(QStringLiteral("timestamp"));
    // A read event holds its payload as text only, so madePayload returns null and decodePayload
    // has to parse the text.
    event.payload = reader.optionalBytes(QStringLiteral("payload"));
    if (!reader.ok())
        return Error::make(reader.error());
    return event;
}
