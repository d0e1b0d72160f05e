/*
 * Turns task rows read from SQLite into TaskRecord values, those into BL_Task, and BL_Task back
 * into records. Reading is lenient: TaskRowColumns::of finds each column's index by name,
 * RowReader yields a cell only when its SQLite type fits, and fromRow puts a default in place of
 * each absent or unfitting cell. The strict checks wait for toPrimitive, which fails with a
 * TaskRepositoryError when an identifier is not a UUID or the status is not a task status. Dates
 * may be stored as numbers or as SQL, ISO 8601 or number text.
 */
#include "core/storage/TaskRecord.h"

#include "core/common/UuidText.h"

#include <QStringDecoder>
#include <QUuid>
#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <locale.h>

namespace TaskRepositoryError {

// The message quotes both the column and the raw stored text, e.g. bl_id and "abc", so a bad row
// can be found.
Error makeInvalidUUID(const QString &column, const QString &value)
{
    return Error::make(QLatin1String(kDomain), invalidUUID,
        QStringLiteral("The stored task's %1 is not a UUID: \"%2\"").arg(column, value));
}

// Only toPrimitive raises this; fromRow keeps any stored status text as it stands.
Error makeInvalidStatus(const QString &value)
{
    return Error::make(QLatin1String(kDomain), invalidStatus,
        QStringLiteral("The stored task's status is not a task status: \"%1\"").arg(value));
}

} // namespace TaskRepositoryError

namespace {

// Defaults for absent JSON cells: input data and metadata read as an empty object, history and
// conversation as an empty array.
const QByteArray kEmptyObject = QByteArrayLiteral("{}");
const QByteArray kEmptyArray = QByteArrayLiteral("[]");

// ---- Date text -------------------------------------------------------------

// The C library's number parser in the C locale, whatever the process locale;
// the whole text must be consumed and a leading blank is refused.
std::optional<double> cNumber(QStringView text)
{
    // strtod would skip leading white space itself, so " 12" is refused here rather than read as
    // 12.
    if (text.isEmpty() || text.front().isSpace())
        return std::nullopt;
    // Made once and kept for the process; when it cannot be made, every call gives nothing.
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t(nullptr));
    if (cLocale == locale_t(nullptr))
        return std::nullopt;
    const QByteArray bytes = text.toUtf8();
    if (std::strlen(bytes.constData()) != static_cast<size_t>(bytes.size()))
        return std::nullopt; // an embedded NUL ends the C text early
    // The parse must reach the last byte: "12abc" stops at 'a' and is refused, and "1.5" reads as
    // 1.5 even where the process locale uses a decimal comma.
    char *end = nullptr;
    const double value = strtod_l(bytes.constData(), &end, cLocale);
    if (end != bytes.constData() + bytes.size())
        return std::nullopt;
    return value;
}

// ---- Row values ------------------------------------------------------------

class RowReader
{
public:
    // Holds only a reference, so it must not outlive the statement; it reads the statement's
    // current row.
    RowReader(const SQLite::Statement &row) : m_row(row) { }

    // A negative index stands for a column the statement lacks and reads as NULL, so every getter
    // gives nothing and fromRow's default applies.
    int type(int index) const { return index < 0 ? SQLITE_NULL : m_row.getColumn(index).getType(); }

    std::optional<QString> text(int index) const
    {
        switch (type(index)) {
        // The raw bytes are taken with their byte count; fromUtf8 replaces invalid sequences
        // instead of refusing the cell.
        case SQLITE_TEXT: {
            const SQLite::Column column = m_row.getColumn(index);
            const char *data = static_cast<const char *>(column.getBlob());
            return QString::fromUtf8(data, column.getBytes());
        }
        // A blob is decoded strictly: any invalid UTF-8 makes the value absent, so fromRow uses
        // its default, for example a fresh identifier for bl_id.
        case SQLITE_BLOB: {
            const SQLite::Column column = m_row.getColumn(index);
            const char *data = static_cast<const char *>(column.getBlob());
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            QString decoded = decoder.decode(QByteArrayView(data, column.getBytes()));
            if (decoder.hasError())
                return std::nullopt;
            return decoded;
        }
        default:
            return std::nullopt;
        }
    }

    // Text and blob cells both give their raw bytes; NULL and numeric cells give nothing.
    std::optional<QByteArray> bytes(int index) const
    {
        const int kind = type(index);
        if (kind != SQLITE_BLOB && kind != SQLITE_TEXT)
            return std::nullopt;
        const SQLite::Column column = m_row.getColumn(index);
        const char *data = static_cast<const char *>(column.getBlob());
        return QByteArray(data, column.getBytes());
    }

    // Only an integer cell counts; a float or numeric text gives nothing.
    std::optional<qint64> integer(int index) const
    {
        if (type(index) != SQLITE_INTEGER)
            return std::nullopt;
        return m_row.getColumn(index).getInt64();
    }

    // Numeric cells are Unix seconds, and a value the checked conversion rejects gives nothing;
    // text and blob cells go through dateFromText.
    std::optional<TimePoint> date(int index) const
    {
        const int kind = type(index);
        if (kind == SQLITE_INTEGER || kind == SQLITE_FLOAT)
            return TimePoint::fromUnixSecondsChecked(m_row.getColumn(index).getDouble());
        const std::optional<QString> value = text(index);
        if (!value)
            return std::nullopt;
        return TaskRecord::dateFromText(*value);
    }

private:
    const SQLite::Statement &m_row;
};

QString randomIdentifier()
{
    return UuidText::lower(QUuid::createUuid());
}

} // namespace

// Fields whose name no column carries keep their starting value, which the negative test below
// treats as not yet found.
TaskRowColumns TaskRowColumns::of(const SQLite::Statement &statement)
{
    TaskRowColumns columns;
    struct Named
    {
        const char *name;
        int TaskRowColumns::*field;
    };
    static const Named kNames[] = {
        {"id", &TaskRowColumns::id},
        {"bl_id", &TaskRowColumns::blID},
        {"project_id", &TaskRowColumns::projectID},
        {"status", &TaskRowColumns::status},
        {"input_data", &TaskRowColumns::inputData},
        {"output_data", &TaskRowColumns::outputData},
        {"metadata", &TaskRowColumns::metadata},
        {"extra_metadata", &TaskRowColumns::extraMetadata},
        {"worker_state", &TaskRowColumns::workerState},
        {"delegation_state", &TaskRowColumns::delegationState},
        {"worker_session_key", &TaskRowColumns::workerSessionKey},
        {"task_history_data", &TaskRowColumns::taskHistoryData},
        {"task_conversation_data", &TaskRowColumns::taskConversationData},
        {"task_last_activity_date", &TaskRowColumns::taskLastActivityDate},
        {"created_at", &TaskRowColumns::createdAt},
        {"updated_at", &TaskRowColumns::updatedAt},
    };
    const int count = statement.getColumnCount();
    for (int i = 0; i < count; ++i) {
        const char *name = statement.getColumnName(i);
        for (const Named &named : kNames) {
            // The first column of a name wins, as a lookup by name would.
            if (std::strcmp(name, named.name) == 0 && columns.*named.field < 0)
                columns.*named.field = i;
        }
    }
    return columns;
}

// Identifiers are written as lower-case UUID text and the three states as raw values; id is left
// unset.
TaskRecord TaskRecord::fromTask(const BL_Task &task)
{
    TaskRecord record;
    record.blID = UuidText::lower(task.blID);
    record.projectID = UuidText::lower(task.projectID);
    record.status = rawValue(task.status);
    record.inputData = task.inputData;
    record.outputData = task.outputData;
    record.metadata = task.metadata;
    record.extraMetadata = task.extraMetadata;
    record.workerState = rawValue(task.workerState);
    record.delegationState = rawValue(task.delegationState);
    record.workerSessionKey = task.workerSessionKey;
    record.taskHistoryData = task.taskHistoryData;
    record.taskConversationData = task.taskConversationData;
    record.taskLastActivityDate = task.taskLastActivityDate;
    record.createdAt = task.createdAt;
    record.updatedAt = task.updatedAt;
    return record;
}

// Builds the column map on each call; when many rows of one statement are read, the overload
// taking a prepared map avoids repeating that search.
TaskRecord TaskRecord::fromRow(const SQLite::Statement &row, const Clock &clock)
{
    return fromRow(row, TaskRowColumns::of(row), clock.now());
}

// The order of the date steps matters: updated_at falls back to created_at, and the last activity
// date to updated_at. A row with only created_at 100 gets 100 for all three; a row with none gets
// `now` for all three.
TaskRecord TaskRecord::fromRow(const SQLite::Statement &row, const TaskRowColumns &columns, TimePoint now)
{
    const RowReader reader(row);
    TaskRecord record;
    record.createdAt = reader.date(columns.createdAt).value_or(now);
    record.updatedAt = reader.date(columns.updatedAt).value_or(record.createdAt);
    record.id = reader.integer(columns.id);
    // A row without a usable identifier gets a new one on every read.
    std::optional<QString> blID = reader.text(columns.blID);
    record.blID = blID ? std::move(*blID) : randomIdentifier();
    std::optional<QString> projectID = reader.text(columns.projectID);
    record.projectID = projectID ? std::move(*projectID) : randomIdentifier();
    // Text states default to backlog, notDelegated and unallocated; output data, extra metadata
    // and the session key stay absent when unreadable.
    record.status = reader.text(columns.status).value_or(QStringLiteral("backlog"));
    record.inputData = reader.bytes(columns.inputData).value_or(kEmptyObject);
    record.outputData = reader.bytes(columns.outputData);
    record.metadata = reader.bytes(columns.metadata).value_or(kEmptyObject);
    record.extraMetadata = reader.bytes(columns.extraMetadata);
    record.workerState = reader.text(columns.workerState).value_or(QStringLiteral("notDelegated"));
    record.delegationState = reader.text(columns.delegationState).value_or(QStringLiteral("unallocated"));
    record.workerSessionKey = reader.text(columns.workerSessionKey);
    record.taskHistoryData = reader.bytes(columns.taskHistoryData).value_or(kEmptyArray);
    record.taskConversationData = reader.bytes(columns.taskConversationData).value_or(kEmptyArray);
    record.taskLastActivityDate = reader.date(columns.taskLastActivityDate).value_or(record.updatedAt);
    return record;
}

// Tried in order: SQL text, ISO 8601 without fractional seconds, then C-locale number text as Unix
// seconds, so "86400" reads as one day after the epoch.
std::optional<TimePoint> TaskRecord::dateFromText(QStringView text)
{
    if (auto date = TimePoint::fromSqlText(text))
        return date;
    if (auto date = TimePoint::fromIso8601(text, TimePoint::Fraction::Forbidden))
        return date;
    if (auto number = cNumber(text))
        return TimePoint::fromUnixSecondsChecked(*number);
    return std::nullopt;
}

// Fails on the first bad field, checked in the order bl_id, project_id, status; unknown worker and
// delegation states do not fail but fall back to notDelegated and unallocated.
Result<BL_Task> TaskRecord::toPrimitive() const
{
    const std::optional<QUuid> taskID = UuidText::parse(blID);
    if (!taskID)
        return TaskRepositoryError::makeInvalidUUID(QStringLiteral("bl_id"), blID);
    const std::optional<QUuid> workspaceID = UuidText::parse(projectID);
    if (!workspaceID)
        return TaskRepositoryError::makeInvalidUUID(QStringLiteral("project_id"), projectID);
    const std::optional<BL_TaskStatus> taskStatus = taskStatusFromRaw(status);
    if (!taskStatus)
        return TaskRepositoryError::makeInvalidStatus(status);

    BL_Task task;
    task.blID = *taskID;
    task.projectID = *workspaceID;
    task.status = *taskStatus;
    task.inputData = inputData;
    task.outputData = outputData;
    task.metadata = metadata;
    task.extraMetadata = extraMetadata;
    task.workerState = taskWorkerStateFromRaw(workerState).value_or(BL_TaskWorkerState::notDelegated);
    task.delegationState = taskDelegationStateFromRaw(delegationState).value_or(BL_TaskDelegationState::unallocated);
    task.workerSessionKey = workerSessionKey;
    task.taskHistoryData = taskHistoryData;
    task.taskConversationData = taskConversationData;
    task.taskLastActivityDate = taskLastActivityDate;
    task.createdAt = createdAt;
    task.updatedAt = updatedAt;
    return task;
}
