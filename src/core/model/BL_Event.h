#pragma once

#include "core/common/Json.h"
#include "core/common/Result.h"
#include "core/common/TimePoint.h"
#include "core/model/BL_EventType.h"
#include "core/model/BL_Task.h"

#include <QByteArray>
#include <QJsonObject>
#include <QUuid>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

// Payload of "delegationAccepted".
struct BL_DelegationPayload
{
    QUuid agentID;

    QJsonObject toJson() const;
    static Result<BL_DelegationPayload> fromJson(const QJsonObject &object);
};

// Payload of "delegationRequested".
struct BL_DelegationRequestPayload
{
    QUuid managerID;
    std::optional<QString> source;
    std::optional<QByteArray> taskInputData;
    std::optional<QString> projectRootPath;

    QJsonObject toJson() const;
    static Result<BL_DelegationRequestPayload> fromJson(const QJsonObject &object);
};

// Payload of "workerTaskCompleted" and "workerTaskFailed".
struct BL_WorkerResultPayload
{
    QUuid agentID;
    std::optional<QByteArray> outputData;
    std::optional<QString> reason;

    QJsonObject toJson() const;
    static Result<BL_WorkerResultPayload> fromJson(const QJsonObject &object);
};

// The general payload of most task events. Every field is optional, so it
// reads from any payload object.
struct BL_TaskEventPayload
{
    std::optional<QUuid> agentID;
    std::optional<QString> detail;
    std::optional<BL_TaskConversationTurn> conversationTurn;
    std::optional<QString> workerSessionKey;
    std::optional<QString> stdoutChunk;
    std::optional<bool> stdoutReset;

    QJsonObject toJson() const;
    static Result<BL_TaskEventPayload> fromJson(const QJsonObject &object);
};

// Payload of "taskMoved".
struct BL_TaskMovedPayload
{
    BL_TaskStatus fromStatus = BL_TaskStatus::backlog;
    BL_TaskStatus toStatus = BL_TaskStatus::backlog;

    QJsonObject toJson() const;
    static Result<BL_TaskMovedPayload> fromJson(const QJsonObject &object);
};

// The payload records an event can be made with.
using BL_EventPayloadRecord = std::variant<BL_TaskEventPayload, BL_TaskMovedPayload, BL_DelegationPayload,
    BL_DelegationRequestPayload, BL_WorkerResultPayload>;

// An event's payload, UTF-8 JSON of one payload record, read like an
// optional text. An event made from a record keeps the record and writes the
// text when it is first read (on whichever thread reads it): the process's
// own subscribers take the record, so a record holding a task input of
// megabytes is never written out and read again on its way to them. What is
// stored, logged or sent is always the text.
class BL_EventPayload
{
public:
    BL_EventPayload() = default;
    BL_EventPayload(std::nullopt_t) { }
    BL_EventPayload(QByteArray text) : m_text(std::move(text)) { }
    BL_EventPayload(std::optional<QByteArray> text) : m_text(std::move(text)) { }
    static BL_EventPayload made(BL_EventPayloadRecord record);

    bool has_value() const { return m_text || m_made; }
    explicit operator bool() const { return has_value(); }
    // The text; an absent payload reads as an empty one.
    const QByteArray &operator*() const;
    const QByteArray *operator->() const { return &**this; }
    const QByteArray &value() const { return **this; }
    QByteArray value_or(const QByteArray &absent) const { return has_value() ? **this : absent; }
    std::optional<QByteArray> text() const;
    void reset() { *this = BL_EventPayload(); }

    // The record the text is made from; nothing for a payload given as text.
    const BL_EventPayloadRecord *record() const { return m_made ? &m_made->record : nullptr; }

    // Payloads compare by their texts.
    friend bool operator==(const BL_EventPayload &a, const BL_EventPayload &b) { return a.text() == b.text(); }
    friend bool operator==(const BL_EventPayload &a, const QByteArray &text) { return a.text() == text; }

private:
    struct Made
    {
        BL_EventPayloadRecord record;
        std::once_flag written;
        QByteArray text;
    };
    std::optional<QByteArray> m_text;
    std::shared_ptr<Made> m_made;
};

// Something that happened to a task, as published on the event bus.
struct BL_Event
{
    using PayloadRecord = BL_EventPayloadRecord;

    QUuid id;
    BL_EventType type = BL_EventType::taskCreated;
    QUuid projectID;
    QUuid taskID;
    TimePoint timestamp;
    BL_EventPayload payload;

    const QUuid &identifier() const { return id; }

    // A fresh event: new random id, timestamp now, no payload.
    static BL_Event make(BL_EventType type, const QUuid &projectID, const QUuid &taskID);
    // The same with a payload made from the record.
    template<typename Payload>
    static BL_Event make(BL_EventType type, const QUuid &projectID, const QUuid &taskID, const Payload &payload)
    {
        BL_Event event = make(type, projectID, taskID);
        event.payload = BL_EventPayload::made(payload);
        return event;
    }

    // The record the payload was made from, when it is a `Payload` and the
    // payload is still its text.
    template<typename Payload> const Payload *madePayload() const
    {
        const PayloadRecord *record = payload.record();
        return record ? std::get_if<Payload>(record) : nullptr;
    }
    // Whether the payload is still the text of the record it was made from.
    bool hasMadePayload() const { return payload.record() != nullptr; }

    // The payload read as the given record; nothing when there is no payload
    // or it does not read as that record. The record an event was made with
    // is taken as it is, and another record is read from the one it was
    // made with, without its text.
    template<typename Payload> std::optional<Payload> decodePayload() const
    {
        if (const Payload *made = madePayload<Payload>())
            return *made;
        if (!payload)
            return std::nullopt;
        const PayloadRecord *madeFrom = payload.record();
        const auto object
            = madeFrom ? std::optional<QJsonObject>(objectForOtherRecords(*madeFrom)) : Json::parseObject(*payload);
        if (!object)
            return std::nullopt;
        auto record = Payload::fromJson(*object);
        if (!record)
            return std::nullopt;
        return std::move(record).value();
    }

    QJsonObject toJson() const;
    static Result<BL_Event> fromJson(const QJsonObject &object);

private:
    // The JSON object of a record as other records read it: what its text
    // holds, less the task input of a delegation request and the output of
    // a worker result, which only their own records read.
    static QJsonObject objectForOtherRecords(const PayloadRecord &record);
};
