/*
 * Turns model-usage snapshots and API responses into JSON objects and reads them back. Writing
 * stores each date as Unix seconds through dateValue. Reading takes the date decoder from the
 * caller, and readUnixSecondsDate is the decoder that matches this layout. Reads go through a
 * JsonRecordReader and the helper readDate, and a record comes back only when the reader has not
 * failed and the date was read; otherwise the reader's error message comes back.
 */
#include "core/agenttools/ModelUsageSnapshot.h"

#include "core/common/JsonRecord.h"

#include <QJsonArray>

namespace {

QJsonValue dateValue(const TimePoint &time)
{
    return QJsonValue(time.unixSeconds());
}

// A required date; the reader's message (or a missing-key message) on failure.
std::optional<TimePoint> readDate(JsonRecordReader &reader, const QString &key, const ModelUsageDateReader &readDate)
{
    // Does nothing once the reader has already failed.
    if (!reader.ok())
        return std::nullopt;
    // An absent key fails the reader with a message that names it; a present value of the wrong
    // type is left to the decoder.
    if (reader.isAbsent(key)) {
        reader.fail(QStringLiteral("Missing value for key \"%1\"").arg(key));
        return std::nullopt;
    }
    // The decoder's message becomes the reader's failure, so fromJson reports it through
    // reader.error().
    const Result<TimePoint> date = readDate(reader.object().value(key));
    if (!date.ok()) {
        reader.fail(date.errorMessage());
        return std::nullopt;
    }
    return *date;
}

} // namespace

Result<TimePoint> readUnixSecondsDate(const QJsonValue &value)
{
    // Only a JSON number is accepted. A numeric string such as "1700000000" fails, and so does any
    // number fromUnixSecondsChecked turns down.
    if (value.isDouble()) {
        if (const auto time = TimePoint::fromUnixSecondsChecked(value.toDouble()))
            return *time;
    }
    return Error::make(QStringLiteral("Expected a date as seconds since 1970."));
}

QJsonObject ModelUsageSnapshot::toJson() const
{
    JsonRecordWriter writer;
    writer.put(QStringLiteral("checkedAt"), dateValue(checkedAt));
    writer.put(QStringLiteral("provider"), provider);
    writer.put(QStringLiteral("currentSessionUsedPercent"), currentSessionUsedPercent);
    writer.put(QStringLiteral("currentSessionRemainingPercent"), currentSessionRemainingPercent);
    writer.putOptional(QStringLiteral("currentSessionResetDescription"), currentSessionResetDescription);
    writer.putOptional(QStringLiteral("monthlyUsedCredits"), monthlyUsedCredits);
    writer.putOptional(QStringLiteral("month"), month);
    writer.putOptional(QStringLiteral("monthlyRemainingPercent"), monthlyRemainingPercent);
    writer.putOptional(QStringLiteral("creditsLeft"), creditsLeft);
    return writer.result();
}

Result<ModelUsageSnapshot> ModelUsageSnapshot::fromJson(const QJsonValue &value, const ModelUsageDateReader &dateReader)
{
    if (!value.isObject())
        return Error::make(QStringLiteral("ModelUsageSnapshot: expected a JSON object."));
    JsonRecordReader reader(value.toObject(), QStringLiteral("ModelUsageSnapshot"));
    ModelUsageSnapshot snapshot;
    // checkedAt is read first, and the other fields are still read after a failure. An unset date
    // comes only after the reader has been failed, so the check below has a message to return.
    const std::optional<TimePoint> checkedAt = readDate(reader, QStringLiteral("checkedAt"), dateReader);
    snapshot.provider = reader.string(QStringLiteral("provider"));
    snapshot.currentSessionUsedPercent = reader.number(QStringLiteral("currentSessionUsedPercent"));
    snapshot.currentSessionRemainingPercent = reader.number(QStringLiteral("currentSessionRemainingPercent"));
    snapshot.currentSessionResetDescription = reader.optionalString(QStringLiteral("currentSessionResetDescription"));
    snapshot.monthlyUsedCredits = reader.optionalNumber(QStringLiteral("monthlyUsedCredits"));
    snapshot.month = reader.optionalString(QStringLiteral("month"));
    snapshot.monthlyRemainingPercent = reader.optionalNumber(QStringLiteral("monthlyRemainingPercent"));
    snapshot.creditsLeft = reader.optionalNumber(QStringLiteral("creditsLeft"));
    if (!reader.ok() || !checkedAt)
        return Error::make(reader.error());
    snapshot.checkedAt = *checkedAt;
    return snapshot;
}

QJsonObject ModelUsageAPIResponse::toJson() const
{
    JsonRecordWriter writer;
    writer.put(QStringLiteral("checkedAt"), dateValue(checkedAt));
    // snapshots is written only when set. An empty list is written as an empty array, which
    // fromJson reads back as an empty list rather than as unset.
    if (snapshots) {
        QJsonArray array;
        for (const ModelUsageSnapshot &snapshot : *snapshots)
            array.append(snapshot.toJson());
        writer.put(QStringLiteral("snapshots"), array);
    }
    writer.putOptional(QStringLiteral("errorMessage"), errorMessage);
    return writer.result();
}

Result<ModelUsageAPIResponse> ModelUsageAPIResponse::fromJson(
    const QJsonValue &value, const ModelUsageDateReader &dateReader)
{
    if (!value.isObject())
        return Error::make(QStringLiteral("ModelUsageAPIResponse: expected a JSON object."));
    JsonRecordReader reader(value.toObject(), QStringLiteral("ModelUsageAPIResponse"));
    ModelUsageAPIResponse response;
    const std::optional<TimePoint> checkedAt = readDate(reader, QStringLiteral("checkedAt"), dateReader);
    const std::optional<QJsonArray> snapshots = reader.optionalArray(QStringLiteral("snapshots"));
    response.errorMessage = reader.optionalString(QStringLiteral("errorMessage"));
    if (!reader.ok() || !checkedAt)
        return Error::make(reader.error());
    response.checkedAt = *checkedAt;
    // Snapshots are decoded only after the response fields have passed, using the same date
    // decoder. The first snapshot that fails ends the read with its own error, and no part of the
    // response is returned.
    if (snapshots) {
        QList<ModelUsageSnapshot> list;
        for (const QJsonValue &element : *snapshots) {
            Result<ModelUsageSnapshot> snapshot = ModelUsageSnapshot::fromJson(element, dateReader);
            if (!snapshot.ok())
                return snapshot.error();
            list.append(std::move(snapshot).value());
        }
        response.snapshots = list;
    }
    return response;
}
