/*
 * Maps the task enums to and from their raw texts through small tables, reads and writes tasks and
 * their history and conversation entries as JSON records, and hashes them field by field. A task
 * keeps its history and conversation as JSON array text, and appendEntries() adds entries to that
 * text by splicing in only the new entries' texts. It relies on a TaskEntriesIndex that records
 * where each entry's text ends and, when known, the entries that text decodes to. The index counts
 * only while its text shares storage with the task's field, so decodedHistory() and
 * decodedConversation() reuse its entries after an append and read the text anew otherwise. A task
 * read through fromJson() has no index, so its first append reads and rewrites the list once.
 */
#include "core/model/BL_Task.h"
#include "core/model/TaskListAppends.h"

#include "core/common/Json.h"
#include "core/common/JsonRecord.h"
#include "core/common/Text.h"

#include <QHashFunctions>
#include <algorithm>

namespace {

// Pairs an enum case with its raw text; the tables below feed rawValue(), the *FromRaw() lookups
// and the all-cases lists, so a case added to an enum needs a row here too.
template<typename E> struct RawName
{
    E value;
    const char16_t *raw;
};

// Row order matters: allTaskStatuses() returns the cases in this order, which the header gives as
// the order of the board columns.
constexpr RawName<BL_TaskStatus> kStatusNames[] = {
    {BL_TaskStatus::backlog, u"backlog"},
    {BL_TaskStatus::queued, u"queued"},
    {BL_TaskStatus::inProgress, u"in_progress"},
    {BL_TaskStatus::completed, u"completed"},
    {BL_TaskStatus::failed, u"failed"},
};
constexpr RawName<BL_TaskWorkerState> kWorkerStateNames[] = {
    {BL_TaskWorkerState::notDelegated, u"notDelegated"},
    {BL_TaskWorkerState::delegatedAccepted, u"delegated/accepted"},
    {BL_TaskWorkerState::taskAcceptedByWorker, u"taskAcceptedByWorker"},
    {BL_TaskWorkerState::taskActivelyUnderwayByWorker, u"taskActivelyUnderwayByWorker"},
    {BL_TaskWorkerState::workerCompleted, u"workerCompleted"},
    {BL_TaskWorkerState::workerFailed, u"workerFailed"},
};
constexpr RawName<BL_TaskDelegationState> kDelegationStateNames[] = {
    {BL_TaskDelegationState::unallocated, u"unallocated"},
    {BL_TaskDelegationState::spawnPending, u"spawn_pending"},
    {BL_TaskDelegationState::allocated, u"allocated"},
    {BL_TaskDelegationState::claimed, u"claimed"},
    {BL_TaskDelegationState::activelyWorking, u"actively_working"},
    {BL_TaskDelegationState::completed, u"completed"},
    {BL_TaskDelegationState::failed, u"failed"},
};
constexpr RawName<BL_TaskConversationRole> kRoleNames[] = {
    {BL_TaskConversationRole::manager, u"manager"},
    {BL_TaskConversationRole::worker, u"worker"},
    {BL_TaskConversationRole::tool, u"tool"},
    {BL_TaskConversationRole::system, u"system"},
};

// Linear search over the table; a value with no row gives an empty QString.
template<typename E, size_t N> QString rawOf(const RawName<E> (&names)[N], E value)
{
    for (const auto &name : names)
        if (name.value == value)
            return QString::fromUtf16(name.raw);
    return QString();
}

// Compares whole texts exactly, so "In_Progress" or " queued" gives nothing.
template<typename E, size_t N> std::optional<E> caseOf(const RawName<E> (&names)[N], QStringView raw)
{
    for (const auto &name : names)
        if (raw == QStringView(name.raw))
            return name.value;
    return std::nullopt;
}

template<typename E, size_t N> QList<E> casesOf(const RawName<E> (&names)[N])
{
    QList<E> list;
    for (const auto &name : names)
        list.append(name.value);
    return list;
}

// Added by Text::cutToGraphemes() only when it cuts a turn's content.
const QString kTruncationSuffix = QStringLiteral("\n...[truncated]");

// One bad element rejects the whole list: nothing comes back when the text is not a JSON array,
// when any element is not an object, or when any entry's fromJson() fails; "[]" gives an empty
// list.
template<typename Entry> std::optional<QList<Entry>> decodeEntries(const QByteArray &data)
{
    const auto array = Json::parseArray(data);
    if (!array)
        return std::nullopt;
    QList<Entry> entries;
    entries.reserve(array->size());
    for (const QJsonValue &value : *array) {
        if (!value.isObject())
            return std::nullopt;
        auto entry = Entry::fromJson(value.toObject());
        if (!entry)
            return std::nullopt;
        entries.append(std::move(entry).value());
    }
    return entries;
}

// appendEntries() depends on this compact form, where the array is its elements' texts joined by
// commas between brackets.
template<typename Entry> QByteArray encodeEntries(const QList<Entry> &entries)
{
    QJsonArray array;
    for (const Entry &entry : entries)
        array.append(entry.toJson());
    return Json::write(array);
}

size_t hashOf(const TimePoint &time, size_t seed)
{
    return qHash(time.referenceSeconds(), seed);
}

// An absent value hashes as the int -1 with the same seed.
template<typename T> size_t hashOptional(const std::optional<T> &value, size_t seed)
{
    return value ? qHash(*value, seed) : qHash(-1, seed);
}

} // namespace

QString rawValue(BL_TaskStatus status)
{
    return rawOf(kStatusNames, status);
}
QString rawValue(BL_TaskWorkerState state)
{
    return rawOf(kWorkerStateNames, state);
}
QString rawValue(BL_TaskDelegationState state)
{
    return rawOf(kDelegationStateNames, state);
}
QString rawValue(BL_TaskConversationRole role)
{
    return rawOf(kRoleNames, role);
}
std::optional<BL_TaskStatus> taskStatusFromRaw(QStringView raw)
{
    return caseOf(kStatusNames, raw);
}
std::optional<BL_TaskWorkerState> taskWorkerStateFromRaw(QStringView raw)
{
    return caseOf(kWorkerStateNames, raw);
}
std::optional<BL_TaskDelegationState> taskDelegationStateFromRaw(QStringView raw)
{
    return caseOf(kDelegationStateNames, raw);
}
std::optional<BL_TaskConversationRole> taskConversationRoleFromRaw(QStringView raw)
{
    return caseOf(kRoleNames, raw);
}

// Built once on the first call, in table order, and shared by every later caller.
const QList<BL_TaskStatus> &allTaskStatuses()
{
    static const QList<BL_TaskStatus> all = casesOf(kStatusNames);
    return all;
}
const QList<BL_TaskWorkerState> &allTaskWorkerStates()
{
    static const QList<BL_TaskWorkerState> all = casesOf(kWorkerStateNames);
    return all;
}
const QList<BL_TaskDelegationState> &allTaskDelegationStates()
{
    static const QList<BL_TaskDelegationState> all = casesOf(kDelegationStateNames);
    return all;
}

QJsonObject BL_TaskHistoryEvent::toJson() const
{
    JsonRecordWriter writer;
    writer.putUuid(QStringLiteral("id"), id);
    writer.put(QStringLiteral("type"), rawValue(type));
    writer.putDate(QStringLiteral("timestamp"), timestamp);
    writer.putOptionalUuid(QStringLiteral("agentID"), agentID);
    writer.putOptional(QStringLiteral("detail"), detail);
    return writer.result();
}

Result<BL_TaskHistoryEvent> BL_TaskHistoryEvent::fromJson(const QJsonObject &object)
{
    JsonRecordReader reader(object);
    BL_TaskHistoryEvent event;
    event.id = reader.uuid(QStringLiteral("id"));
    event.type = reader.enumeration<BL_EventType>(QStringLiteral("type"), eventTypeFromRaw);
    event.timestamp = reader.date(QStringLiteral("timestamp"));
    event.agentID = reader.optionalUuid(QStringLiteral("agentID"));
    event.detail = reader.optionalString(QStringLiteral("detail"));
    if (!reader.ok())
        return Error::make(reader.error());
    return event;
}

QJsonObject BL_TaskConversationTurn::toJson() const
{
    JsonRecordWriter writer;
    writer.putUuid(QStringLiteral("id"), id);
    writer.putDate(QStringLiteral("timestamp"), timestamp);
    writer.put(QStringLiteral("role"), rawValue(role));
    writer.putOptionalUuid(QStringLiteral("agentID"), agentID);
    writer.put(QStringLiteral("content"), content);
    return writer.result();
}

Result<BL_TaskConversationTurn> BL_TaskConversationTurn::fromJson(const QJsonObject &object)
{
    JsonRecordReader reader(object);
    BL_TaskConversationTurn turn;
    turn.id = reader.uuid(QStringLiteral("id"));
    turn.timestamp = reader.date(QStringLiteral("timestamp"));
    turn.role = reader.enumeration<BL_TaskConversationRole>(QStringLiteral("role"), taskConversationRoleFromRaw);
    turn.agentID = reader.optionalUuid(QStringLiteral("agentID"));
    turn.content = reader.string(QStringLiteral("content"));
    if (!reader.ok())
        return Error::make(reader.error());
    return turn;
}

// Only the content changes; id, timestamp, role and agentID are copied as they are.
BL_TaskConversationTurn BL_Task::sanitizeConversationTurn(const BL_TaskConversationTurn &turn)
{
    BL_TaskConversationTurn clean = turn;
    clean.content = Text::cutToGraphemes(Text::trimmed(turn.content), kTurnContentLimit, kTruncationSuffix);
    return clean;
}

namespace {

// The index's entries of the list's kind.
template<typename Entry> std::optional<QList<Entry>> TaskEntriesIndex::Shared::*decodedMember();
// A pointer to the member that holds decoded entries of this kind, so the templates below can read
// and set history or conversation without naming it.
template<> std::optional<QList<BL_TaskHistoryEvent>> TaskEntriesIndex::Shared::*decodedMember()
{
    return &TaskEntriesIndex::Shared::history;
}
template<> std::optional<QList<BL_TaskConversationTurn>> TaskEntriesIndex::Shared::*decodedMember()
{
    return &TaskEntriesIndex::Shared::conversation;
}

// The entries `text` reads as: those the index holds when it was made for
// this very text, else the text read anew.
template<typename Entry>
std::optional<QList<Entry>> decodedEntries(const QByteArray &text, const TaskEntriesIndex &index)
{
    // Reuses decoded entries only when the index was made for this very text and holds them; an
    // index whose entries are unknown still falls through to a full read.
    if (const TaskEntriesIndex::Shared *shared = index.sharedFor(text)) {
        if (const auto &decoded = shared->*decodedMember<Entry>())
            return decoded;
    }
    return decodeEntries<Entry>(text);
}

// The entry as it reads back from the text the writer makes of it, when that
// is sure without reading the text: its texts are valid UTF-16 (written and
// read as they are) and its time is one a record may hold (read back from
// the shortest text of its number, through the same sum as a read).
std::optional<BL_TaskHistoryEvent> knownReadBack(const BL_TaskHistoryEvent &event)
{
    // The time must survive a checked conversion of its seconds; when it does not, the read-back
    // form is unknown and the caller reads the written text instead.
    const auto time = TimePoint::fromReferenceSecondsChecked(event.timestamp.referenceSeconds());
    if (!time || (event.detail && !event.detail->isValidUtf16()))
        return std::nullopt;
    BL_TaskHistoryEvent read = event;
    read.timestamp = *time;
    return read;
}
std::optional<BL_TaskConversationTurn> knownReadBack(const BL_TaskConversationTurn &turn)
{
    const auto time = TimePoint::fromReferenceSecondsChecked(turn.timestamp.referenceSeconds());
    if (!time || !turn.content.isValidUtf16())
        return std::nullopt;
    BL_TaskConversationTurn read = turn;
    read.timestamp = *time;
    return read;
}

// The entries as they read back from their texts (`written`, joined by
// commas): known without reading where that is sure, else read.
template<typename Entry> std::optional<QList<Entry>> readBack(const QList<Entry> &entries, const QByteArray &written)
{
    QList<Entry> known;
    known.reserve(entries.size());
    for (const Entry &entry : entries) {
        auto read = knownReadBack(entry);
        // A single entry that cannot be known this way makes the whole batch be read from its
        // written text.
        if (!read)
            return decodeEntries<Entry>('[' + written + ']');
        known.append(std::move(*read));
    }
    return known;
}

// Appends `added` to the list encoded in `text`, keeping the newest `limit`,
// and sets `text` and `index` to the result. The text is the one
// encodeEntries() writes for the whole list: the compact writer writes an
// array as its elements' texts between brackets, separated by commas, so the
// entries kept keep their texts and only the new ones are written. Several
// at once come out as the same appended one by one; of those that would be
// dropped again at once, none is written.
template<typename Entry>
void appendEntries(QByteArray &text, TaskEntriesIndex &index, QList<Entry> added, qsizetype limit)
{
    // An empty batch leaves both the text and the index as they were, even when the index does not
    // cover the text.
    if (added.isEmpty())
        return;
    // For example, with a limit of 100 and 130 entries added, the oldest 30 are removed here, so
    // no entry is written only to be dropped below.
    if (added.size() > limit)
        added.remove(0, added.size() - limit);
    auto next = std::make_shared<TaskEntriesIndex::Shared>();
    QByteArray base;
    // The entries kept, as they read from the text: carried over from the
    // index, or read from the text written anew.
    std::optional<QList<Entry>> decoded;
    // Fast path: the old text and its offsets are reused without reading or writing the old
    // entries.
    if (const TaskEntriesIndex::Shared *shared = index.sharedFor(text)) {
        next->ends = shared->ends;
        base = text;
        decoded = shared->*decodedMember<Entry>();
    } else {
        // Read once (a list that does not decode starts over) and written in
        // the writer's form, entry by entry.
        const QList<Entry> entries = decodeEntries<Entry>(text).value_or(QList<Entry>());
        next->ends.reserve(entries.size());
        base = "[";
        for (const Entry &kept : entries) {
            if (base.size() > 1)
                base.append(',');
            base.append(Json::write(kept.toJson()));
            // For "[A,B]" with one-byte entries, ends become 2 and then 4: each end is the offset
            // of the comma or closing bracket that follows the entry.
            next->ends.append(base.size());
        }
        base.append(']');
        // Read back from the text just written, so the cached entries match what this text decodes
        // to.
        decoded = decodeEntries<Entry>(base);
    }

    // The new entries' texts, one after another, and where each ends.
    QByteArray written;
    QList<qsizetype> writtenEnds;
    writtenEnds.reserve(added.size());
    for (const Entry &entry : std::as_const(added)) {
        if (!written.isEmpty())
            written.append(',');
        written.append(Json::write(entry.toJson()));
        // Offsets here are relative to `written`; they are moved to their place in the result
        // below.
        writtenEnds.append(written.size());
    }
    const qsizetype before = next->ends.size();
    const qsizetype count = before + added.size();
    const qsizetype dropped = std::max<qsizetype>(0, count - limit);
    // Since `added` holds at most `limit` entries, `dropped` never exceeds `before`; the min keeps
    // the slice within `ends`.
    const qsizetype droppedOld = std::min(dropped, before);
    // The kept entries' texts run from `from` to `to` in the old text.
    const qsizetype from = droppedOld > 0 ? next->ends[droppedOld - 1] + 1 : 1;
    const qsizetype to = next->ends.isEmpty() ? 1 : next->ends.last();
    QByteArray result;
    result.reserve(1 + std::max<qsizetype>(0, to - from) + 1 + written.size() + 1);
    result.append('[');
    // When every old entry is dropped, `from` is one past `to`, so nothing is copied and no comma
    // is added.
    if (to > from) {
        result.append(base.constData() + from, to - from);
        result.append(',');
    }
    const qsizetype writtenAt = result.size();
    result.append(written);
    result.append(']');

    // In the example the shift is 2: old ends 4 and 6 become 2 and 4, and D's end 1 becomes 5 + 1
    // = 6 in "[B,C,D]".
    const qsizetype shift = from - 1;
    QList<qsizetype> ends;
    ends.reserve(count - dropped);
    for (qsizetype i = droppedOld; i < before; ++i)
        ends.append(next->ends[i] - shift);
    for (const qsizetype end : std::as_const(writtenEnds))
        ends.append(writtenAt + end);
    next->ends = std::move(ends);
    next->text = result;
    // The new entries as they read back from their texts, after the kept ones.
    if (decoded && decoded->size() == before) {
        const auto read = readBack(added, written);
        if (read && read->size() == added.size()) {
            // Drops from the front the same number of entries that were cut from the text, keeping
            // the list aligned with `ends`.
            decoded->remove(0, droppedOld);
            decoded->append(*read);
        } else {
            decoded.reset();
        }
    } else {
        decoded.reset();
    }
    (*next).*decodedMember<Entry>() = std::move(decoded);
    // next->text was copied from `result` before this move, so the task's field and the index
    // share storage and sharedFor() recognises the field; any later change that detaches the field
    // makes the index stop counting.
    text = std::move(result);
    index.shared = std::move(next);
}

} // namespace

void BL_Task::appendConversationTurn(const BL_TaskConversationTurn &turn)
{
    // The turn is sanitized before it is written, unlike history events, which are stored as
    // given.
    appendEntries(taskConversationData, conversationIndex, QList {sanitizeConversationTurn(turn)}, kConversationLimit);
}

void BL_Task::appendHistoryEvent(const BL_TaskHistoryEvent &event)
{
    appendEntries(taskHistoryData, historyIndex, QList {event}, kHistoryLimit);
}

void TaskListAppends::appendHistoryEvents(BL_Task &task, const QList<BL_TaskHistoryEvent> &events)
{
    appendEntries(task.taskHistoryData, task.historyIndex, events, BL_Task::kHistoryLimit);
}

void TaskListAppends::appendConversationTurns(BL_Task &task, const QList<BL_TaskConversationTurn> &turns)
{
    QList<BL_TaskConversationTurn> clean;
    // Only the newest are kept.
    const qsizetype first = std::max<qsizetype>(0, turns.size() - BL_Task::kConversationLimit);
    // Only turns that can survive the limit are sanitized; appendEntries() would drop the older
    // ones anyway.
    clean.reserve(turns.size() - first);
    for (qsizetype i = first; i < turns.size(); ++i)
        clean.append(BL_Task::sanitizeConversationTurn(turns[i]));
    appendEntries(task.taskConversationData, task.conversationIndex, std::move(clean), BL_Task::kConversationLimit);
}

// Uses the cached entries after an append, else parses taskHistoryData in full on each call.
std::optional<QList<BL_TaskHistoryEvent>> BL_Task::decodedHistory() const
{
    return decodedEntries<BL_TaskHistoryEvent>(taskHistoryData, historyIndex);
}

std::optional<QList<BL_TaskConversationTurn>> BL_Task::decodedConversation() const
{
    return decodedEntries<BL_TaskConversationTurn>(taskConversationData, conversationIndex);
}

QByteArray encodeHistory(const QList<BL_TaskHistoryEvent> &events)
{
    return encodeEntries(events);
}

QByteArray encodeConversation(const QList<BL_TaskConversationTurn> &turns)
{
    return encodeEntries(turns);
}

QJsonObject BL_Task::toJson() const
{
    JsonRecordWriter writer;
    // historyIndex and conversationIndex are not written, so a task read back has no index and its
    // first append re-encodes each list.
    writer.putUuid(QStringLiteral("blID"), blID);
    writer.putUuid(QStringLiteral("projectID"), projectID);
    writer.put(QStringLiteral("status"), rawValue(status));
    writer.putBytes(QStringLiteral("inputData"), inputData);
    writer.putOptionalBytes(QStringLiteral("outputData"), outputData);
    writer.putBytes(QStringLiteral("metadata"), metadata);
    writer.putOptionalBytes(QStringLiteral("extraMetadata"), extraMetadata);
    writer.put(QStringLiteral("workerState"), rawValue(workerState));
    writer.put(QStringLiteral("delegationState"), rawValue(delegationState));
    writer.putOptional(QStringLiteral("workerSessionKey"), workerSessionKey);
    writer.putBytes(QStringLiteral("taskHistoryData"), taskHistoryData);
    writer.putBytes(QStringLiteral("taskConversationData"), taskConversationData);
    writer.putDate(QStringLiteral("taskLastActivityDate"), taskLastActivityDate);
    writer.putDate(QStringLiteral("createdAt"), createdAt);
    writer.putDate(QStringLiteral("updatedAt"), updatedAt);
    return writer.result();
}

Result<BL_Task> BL_Task::fromJson(const QJsonObject &object)
{
    // Every field is read through the reader, whose state is checked once at the end; a task is
    // returned only when all fields read.
    JsonRecordReader reader(object);
    BL_Task task;
    task.blID = reader.uuid(QStringLiteral("blID"));
    task.projectID = reader.uuid(QStringLiteral("projectID"));
    task.status = reader.enumeration<BL_TaskStatus>(QStringLiteral("status"), taskStatusFromRaw);
    task.inputData = reader.bytes(QStringLiteral("inputData"));
    task.outputData = reader.optionalBytes(QStringLiteral("outputData"));
    task.metadata = reader.bytes(QStringLiteral("metadata"));
    task.extraMetadata = reader.optionalBytes(QStringLiteral("extraMetadata"));
    task.workerState = reader.enumeration<BL_TaskWorkerState>(QStringLiteral("workerState"), taskWorkerStateFromRaw);
    task.delegationState
        = reader.enumeration<BL_TaskDelegationState>(QStringLiteral("delegationState"), taskDelegationStateFromRaw);
    task.workerSessionKey = reader.optionalString(QStringLiteral("workerSessionKey"));
    task.taskHistoryData = reader.bytes(QStringLiteral("taskHistoryData"));
    task.taskConversationData = reader.bytes(QStringLiteral("taskConversationData"));
    task.taskLastActivityDate = reader.date(QStringLiteral("taskLastActivityDate"));
    task.createdAt = reader.date(QStringLiteral("createdAt"));
    task.updatedAt = reader.date(QStringLiteral("updatedAt"));
    if (!reader.ok())
        return Error::make(reader.error());
    return task;
}

// Hashes the same fields the defaulted operator== compares, in declaration order, so equal events
// hash alike.
size_t qHash(const BL_TaskHistoryEvent &event, size_t seed)
{
    seed = qHash(event.id, seed);
    seed = qHash(int(event.type), seed);
    seed = hashOf(event.timestamp, seed);
    seed = hashOptional(event.agentID, seed);
    return hashOptional(event.detail, seed);
}

size_t qHash(const BL_TaskConversationTurn &turn, size_t seed)
{
    seed = qHash(turn.id, seed);
    seed = hashOf(turn.timestamp, seed);
    seed = qHash(int(turn.role), seed);
    seed = hashOptional(turn.agentID, seed);
    return qHash(turn.content, seed);
}

// The two indexes are left out, matching operator==, which treats any two indexes as equal; tasks
// that differ only in their index hash alike.
size_t qHash(const BL_Task &task, size_t seed)
{
    seed = qHash(task.blID, seed);
    seed = qHash(task.projectID, seed);
    seed = qHash(int(task.status), seed);
    seed = qHash(task.inputData, seed);
    seed = hashOptional(task.outputData, seed);
    seed = qHash(task.metadata, seed);
    seed = hashOptional(task.extraMetadata, seed);
    seed = qHash(int(task.workerState), seed);
    seed = qHash(int(task.delegationState), seed);
    seed = hashOptional(task.workerSessionKey, seed);
    seed = qHash(task.taskHistoryData, seed);
    seed = qHash(task.taskConversationData, seed);
    seed = hashOf(task.taskLastActivityDate, seed);
    seed = hashOf(task.createdAt, seed);
    return hashOf(task.updatedAt, seed);
}
