#pragma once

#include "core/common/Result.h"
#include "core/common/TimePoint.h"
#include "core/model/BL_EventType.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QUuid>
#include <memory>
#include <optional>

// The board column of a task; the order of allTaskStatuses() is the order of
// the columns.
enum class BL_TaskStatus { backlog, queued, inProgress, completed, failed };

// How far a worker has come with a task.
enum class BL_TaskWorkerState {
    notDelegated,
    delegatedAccepted,
    taskAcceptedByWorker,
    taskActivelyUnderwayByWorker,
    workerCompleted,
    workerFailed,
};

// How far the delegation handshake has come.
enum class BL_TaskDelegationState { unallocated, spawnPending, allocated, claimed, activelyWorking, completed, failed };

// Who wrote a conversation turn.
enum class BL_TaskConversationRole { manager, worker, tool, system };

// Raw texts; a text maps back to a case only on an exact, case-sensitive match.
QString rawValue(BL_TaskStatus status);
QString rawValue(BL_TaskWorkerState state);
QString rawValue(BL_TaskDelegationState state);
QString rawValue(BL_TaskConversationRole role);
std::optional<BL_TaskStatus> taskStatusFromRaw(QStringView raw);
std::optional<BL_TaskWorkerState> taskWorkerStateFromRaw(QStringView raw);
std::optional<BL_TaskDelegationState> taskDelegationStateFromRaw(QStringView raw);
std::optional<BL_TaskConversationRole> taskConversationRoleFromRaw(QStringView raw);
const QList<BL_TaskStatus> &allTaskStatuses();
const QList<BL_TaskWorkerState> &allTaskWorkerStates();
const QList<BL_TaskDelegationState> &allTaskDelegationStates();

// One entry of a task's history.
struct BL_TaskHistoryEvent
{
    QUuid id;
    BL_EventType type = BL_EventType::taskCreated;
    TimePoint timestamp;
    std::optional<QUuid> agentID;
    std::optional<QString> detail;

    QJsonObject toJson() const;
    static Result<BL_TaskHistoryEvent> fromJson(const QJsonObject &object);
    friend bool operator==(const BL_TaskHistoryEvent &, const BL_TaskHistoryEvent &) = default;
};

// One message of a task's conversation.
struct BL_TaskConversationTurn
{
    QUuid id;
    TimePoint timestamp;
    BL_TaskConversationRole role = BL_TaskConversationRole::system;
    std::optional<QUuid> agentID;
    QString content;

    QJsonObject toJson() const;
    static Result<BL_TaskConversationTurn> fromJson(const QJsonObject &object);
    friend bool operator==(const BL_TaskConversationTurn &, const BL_TaskConversationTurn &) = default;
};

// Where each entry's text ends in one of a task's entry lists (history,
// conversation), as the list was last appended to, so that adding an entry to
// a long list neither reads nor writes the whole list again. No part of the
// task's value: copies share it, comparisons pass it over, and it counts only
// while the task still holds that very text (any other text, even an equal
// one, is read as usual). It also holds the entries as they read from that
// text, so that a task that keeps growing is not read whole at each look.
struct TaskEntriesIndex
{
    struct Shared
    {
        QByteArray text; // "[e1,e2,…]" as encodeHistory()/encodeConversation() write it
        QList<qsizetype> ends; // the offset just past each entry's text
        // The entries the text reads as, in the member of the list's kind;
        // none when they are not known.
        std::optional<QList<BL_TaskHistoryEvent>> history;
        std::optional<QList<BL_TaskConversationTurn>> conversation;
    };
    std::shared_ptr<const Shared> shared;

    // The index when `text` is the text it was made for.
    const Shared *sharedFor(const QByteArray &text) const
    {
        return shared && text.isSharedWith(shared->text) ? shared.get() : nullptr;
    }
    friend bool operator==(const TaskEntriesIndex &, const TaskEntriesIndex &) { return true; }
};

// The unit of work: one card on a board, one job for an agent. A plain value;
// every holder has its own copy.
struct BL_Task
{
    static constexpr int kConversationLimit = 300;
    static constexpr int kHistoryLimit = 100;
    // A task input this large (a task file may hold megabytes) is read off
    // the main thread wherever a view or a notice needs its title.
    static constexpr qsizetype kLargeInputBytes = 64 * 1024;
    static constexpr int kTurnContentLimit = 4000;

    QUuid blID; // identity, fixed once the task exists
    QUuid projectID;
    BL_TaskStatus status = BL_TaskStatus::backlog;
    QByteArray inputData; // task input JSON object text
    std::optional<QByteArray> outputData; // the worker's result JSON text
    QByteArray metadata; // task metadata JSON object text, "{}" when empty
    std::optional<QByteArray> extraMetadata; // unknown keys of ingested task JSON
    BL_TaskWorkerState workerState = BL_TaskWorkerState::notDelegated;
    BL_TaskDelegationState delegationState = BL_TaskDelegationState::unallocated;
    std::optional<QString> workerSessionKey;
    QByteArray taskHistoryData; // JSON array of BL_TaskHistoryEvent, "[]" when empty
    QByteArray taskConversationData; // JSON array of BL_TaskConversationTurn, "[]" when empty
    TimePoint taskLastActivityDate;
    TimePoint createdAt;
    TimePoint updatedAt;
    // The two lists above as last appended to (see TaskEntriesIndex).
    TaskEntriesIndex historyIndex;
    TaskEntriesIndex conversationIndex;

    const QUuid &id() const { return blID; }

    // Appends a sanitized turn, keeping the newest 300. A conversation that
    // does not decode starts over. The text comes out as encodeConversation()
    // writes the whole list, without writing the turns that were there.
    void appendConversationTurn(const BL_TaskConversationTurn &turn);
    // Appends a history entry, keeping the newest 100; a history that does
    // not decode starts over. The text comes out as encodeHistory() writes it.
    void appendHistoryEvent(const BL_TaskHistoryEvent &event);
    // Content trimmed and cut to 4,000 user-perceived characters, with
    // "\n...[truncated]" added when it was cut.
    static BL_TaskConversationTurn sanitizeConversationTurn(const BL_TaskConversationTurn &turn);

    // The decoded history and conversation; nothing when the blob is not in
    // the record form.
    std::optional<QList<BL_TaskHistoryEvent>> decodedHistory() const;
    std::optional<QList<BL_TaskConversationTurn>> decodedConversation() const;

    QJsonObject toJson() const;
    static Result<BL_Task> fromJson(const QJsonObject &object);

    // The snake_case task JSON of the agent tool's task files and of the
    // cloud backend (BL_TaskIngestion.cpp).
    //
    // Reads one task object. Tolerant of missing optional keys and unknown
    // worker or delegation states, strict about identity, workspace, status
    // and input. Unknown keys are kept in extraMetadata. Failures carry
    // kIngestionErrorDomain with an IngestionError code, or
    // kJsonParseErrorDomain with the parser's QJsonParseError code.
    enum class IngestionError { missingField = 1, invalidField = 2, invalidJSONRoot = 3 };
    static constexpr const char *kIngestionErrorDomain = "BL_Task.IngestionError";
    static constexpr const char *kJsonParseErrorDomain = "QJsonParseError";
    static Result<BL_Task> fromBrimlockTaskJSON(
        const QByteArray &json, const std::optional<QUuid> &fallbackProjectID, const Clock &clock = Clock::system());
    // A JSON number of Unix seconds (milliseconds above 1e10) or ISO 8601
    // internet date-time text, with or without fractional seconds. Nothing
    // for anything else, and for instants outside years 1 to 9999.
    static std::optional<TimePoint> parseDate(const std::optional<QJsonValue> &value);
    // Compact JSON text with sorted keys; bare scalars are whole texts.
    static Result<QByteArray> encodeJSONFragment(const QJsonValue &value);
    // The body of the cloud backend's task create and update requests.
    QJsonObject uploadBody() const;

    friend bool operator==(const BL_Task &, const BL_Task &) = default;
};

size_t qHash(const BL_Task &task, size_t seed = 0);
size_t qHash(const BL_TaskHistoryEvent &event, size_t seed = 0);
size_t qHash(const BL_TaskConversationTurn &turn, size_t seed = 0);

// Encodes entries in the record form as a compact JSON array.
QByteArray encodeHistory(const QList<BL_TaskHistoryEvent> &events);
QByteArray encodeConversation(const QList<BL_TaskConversationTurn> &turns);
