/*
 * Converts the git diff artifact types to and from JSON objects and keeps the artifact inside a
 * task's metadata JSON. Each toJson writes through a JsonRecordWriter. Each fromJson reads every
 * field through one JsonRecordReader and checks ok() once at the end, so any bad field fails the
 * whole record. Nested checkpoints and the summary go through optionalNested, which passes the
 * inner error to the outer reader. decode and encode wrap the artifact for the metadata bytes, and
 * the qHash functions feed the fields to ValueHasher.
 */
#include "core/model/BL_TaskGitDiff.h"

#include "core/common/Json.h"
#include "core/common/JsonRecord.h"
#include "core/model/ValueHasher.h"

namespace {

// Both decode and encode look up this key, so renaming it hides every artifact already stored
// under the old one.
const QString kArtifactKey = QStringLiteral("git_diff_artifact");

// fromJson returns this before reading any field when the value is not an object.
Error notAnObject()
{
    return Error::make(QStringLiteral("Expected an object"));
}

// Reads an optional nested record; a failure names the key it sits under.
template<typename T> std::optional<T> optionalNested(JsonRecordReader &reader, const QString &key)
{
    // Once the reader has failed, later nested reads do nothing, so the first error stays the
    // reported one. An absent key leaves the optional empty rather than failing.
    if (!reader.ok() || reader.isAbsent(key))
        return std::nullopt;
    const QJsonObject object = reader.object(key);
    // If reading the member as an object failed, the reader already holds that error.
    if (!reader.ok())
        return std::nullopt;
    Result<T> nested = T::fromJson(object);
    if (!nested) {
        // The inner error is prefixed with the key. For example, a summary lacking linesAdded
        // fails the artifact with "summary: " followed by the summary's own message.
        reader.fail(key + QStringLiteral(": ") + nested.errorMessage());
        return std::nullopt;
    }
    return std::move(nested).value();
}

// Checks whether the stored seconds would pass the checked constructor that reading relies on, so
// that encode can predict whether decode would accept the date.
bool readableDate(const TimePoint &date)
{
    return TimePoint::fromReferenceSecondsChecked(date.referenceSeconds()).has_value();
}

// An absent checkpoint counts as readable because toJson leaves it out.
bool readableCheckpoint(const std::optional<BL_TaskGitCheckpoint> &checkpoint)
{
    return !checkpoint || readableDate(checkpoint->capturedAt);
}

} // namespace

// taskGitDiffStateFromRaw compares against these strings, so a changed spelling stops stored
// artifacts from parsing.
QString rawValue(BL_TaskGitDiffState state)
{
    switch (state) {
    case BL_TaskGitDiffState::pending:
        return QStringLiteral("pending");
    case BL_TaskGitDiffState::ready:
        return QStringLiteral("ready");
    case BL_TaskGitDiffState::unavailable:
        return QStringLiteral("unavailable");
    case BL_TaskGitDiffState::failed:
        return QStringLiteral("failed");
    }
    // Reached only for a value outside the four enumerators. The empty text it returns never
    // matches in the parser.
    return QString();
}

std::optional<BL_TaskGitDiffState> taskGitDiffStateFromRaw(QStringView raw)
{
    // Matching is done by comparing with rawValue, so the spellings live in one place. A new state
    // must be added to this list as well.
    for (const auto state : {BL_TaskGitDiffState::pending, BL_TaskGitDiffState::ready, BL_TaskGitDiffState::unavailable,
             BL_TaskGitDiffState::failed}) {
        if (raw == rawValue(state))
            return state;
    }
    return std::nullopt;
}

QJsonObject BL_TaskGitCheckpoint::toJson() const
{
    JsonRecordWriter writer;
    // headCommit is left out when absent, and fromJson reads a missing key back as absent.
    writer.putDate(QStringLiteral("capturedAt"), capturedAt);
    writer.put(QStringLiteral("syntheticCommit"), syntheticCommit);
    writer.putOptional(QStringLiteral("headCommit"), headCommit);
    writer.put(QStringLiteral("workingTreeDirty"), workingTreeDirty);
    return writer.result();
}

Result<BL_TaskGitCheckpoint> BL_TaskGitCheckpoint::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return notAnObject();
    JsonRecordReader reader(json.toObject());
    BL_TaskGitCheckpoint checkpoint;
    // All fields are read before one ok() check, so the reported error is the first failing field.
    checkpoint.capturedAt = reader.date(QStringLiteral("capturedAt"));
    checkpoint.syntheticCommit = reader.string(QStringLiteral("syntheticCommit"));
    checkpoint.headCommit = reader.optionalString(QStringLiteral("headCommit"));
    checkpoint.workingTreeDirty = reader.boolean(QStringLiteral("workingTreeDirty"));
    if (!reader.ok())
        return Error::make(reader.error());
    return checkpoint;
}

size_t qHash(const BL_TaskGitCheckpoint &checkpoint, size_t seed)
{
    // Covers the same fields as operator==, so equal checkpoints hash equally.
    return ValueHasher(seed)
        .add(checkpoint.capturedAt)
        .add(checkpoint.syntheticCommit)
        .add(checkpoint.headCommit)
        .add(checkpoint.workingTreeDirty)
        .result();
}

QJsonObject BL_TaskGitDiffSummary::toJson() const
{
    JsonRecordWriter writer;
    writer.put(QStringLiteral("linesAdded"), linesAdded);
    writer.put(QStringLiteral("linesRemoved"), linesRemoved);
    writer.put(QStringLiteral("filesChanged"), filesChanged);
    return writer.result();
}

Result<BL_TaskGitDiffSummary> BL_TaskGitDiffSummary::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return notAnObject();
    JsonRecordReader reader(json.toObject());
    BL_TaskGitDiffSummary summary;
    // Each count must be present and integral, or the whole summary fails.
    summary.linesAdded = reader.integer(QStringLiteral("linesAdded"));
    summary.linesRemoved = reader.integer(QStringLiteral("linesRemoved"));
    summary.filesChanged = reader.integer(QStringLiteral("filesChanged"));
    if (!reader.ok())
        return Error::make(reader.error());
    return summary;
}

size_t qHash(const BL_TaskGitDiffSummary &summary, size_t seed)
{
    return ValueHasher(seed).add(summary.linesAdded).add(summary.linesRemoved).add(summary.filesChanged).result();
}

QJsonObject BL_TaskGitDiffArtifact::toJson() const
{
    JsonRecordWriter writer;
    // before, after and summary are written only when present, so optionalNested sees them as
    // absent when reading back.
    writer.put(QStringLiteral("state"), rawValue(state));
    writer.putOptional(QStringLiteral("repositoryRootPath"), repositoryRootPath);
    if (before)
        writer.put(QStringLiteral("before"), before->toJson());
    if (after)
        writer.put(QStringLiteral("after"), after->toJson());
    writer.putOptional(QStringLiteral("diffFilePath"), diffFilePath);
    if (summary)
        writer.put(QStringLiteral("summary"), summary->toJson());
    writer.put(QStringLiteral("isExact"), isExact);
    writer.putOptional(QStringLiteral("errorMessage"), errorMessage);
    return writer.result();
}

Result<BL_TaskGitDiffArtifact> BL_TaskGitDiffArtifact::fromJson(const QJsonValue &json)
{
    if (!json.isObject())
        return notAnObject();
    JsonRecordReader reader(json.toObject());
    BL_TaskGitDiffArtifact artifact;
    // Text that taskGitDiffStateFromRaw does not know fails the whole artifact.
    artifact.state = reader.enumeration<BL_TaskGitDiffState>(QStringLiteral("state"), taskGitDiffStateFromRaw);
    artifact.repositoryRootPath = reader.optionalString(QStringLiteral("repositoryRootPath"));
    // These nested reads come after the plain fields. After a failure they return nothing and keep
    // the earlier error.
    artifact.before = optionalNested<BL_TaskGitCheckpoint>(reader, QStringLiteral("before"));
    artifact.after = optionalNested<BL_TaskGitCheckpoint>(reader, QStringLiteral("after"));
    artifact.diffFilePath = reader.optionalString(QStringLiteral("diffFilePath"));
    artifact.summary = optionalNested<BL_TaskGitDiffSummary>(reader, QStringLiteral("summary"));
    artifact.isExact = reader.boolean(QStringLiteral("isExact"));
    artifact.errorMessage = reader.optionalString(QStringLiteral("errorMessage"));
    if (!reader.ok())
        return Error::make(reader.error());
    return artifact;
}

std::optional<BL_TaskGitDiffArtifact> BL_TaskGitDiffArtifact::decode(const QByteArray &taskMetadata)
{
    const std::optional<QJsonObject> parsed = Json::parseObject(taskMetadata);
    if (!parsed)
        return std::nullopt;
    const QJsonObject &metadata = *parsed;
    const auto member = metadata.constFind(kArtifactKey);
    // An array passes this check but fails in fromJson as not an object. Either way decode yields
    // nothing.
    if (member == metadata.constEnd() || !(member->isObject() || member->isArray()))
        return std::nullopt;
    Result<BL_TaskGitDiffArtifact> artifact = fromJson(*member);
    if (!artifact)
        return std::nullopt;
    return std::move(artifact).value();
}

QByteArray BL_TaskGitDiffArtifact::encode(
    const std::optional<BL_TaskGitDiffArtifact> &artifact, const QByteArray &taskMetadata)
{
    // Metadata that does not parse as an object is replaced, and its earlier content is lost.
    QJsonObject metadata = Json::parseObject(taskMetadata).value_or(QJsonObject());
    if (artifact) {
        // Never store what decode could not read back: it would hide the
        // artifact and drop the one stored before.
        if (!readableCheckpoint(artifact->before) || !readableCheckpoint(artifact->after))
            return taskMetadata;
        // Overwrites any artifact stored before. Other metadata keys are kept.
        metadata.insert(kArtifactKey, artifact->toJson());
    } else {
        // With no artifact the member is dropped rather than written as null.
        metadata.remove(kArtifactKey);
    }
    return Json::write(metadata);
}

size_t qHash(const BL_TaskGitDiffArtifact &artifact, size_t seed)
{
    return ValueHasher(seed)
        .add(rawValue(artifact.state))
        .add(artifact.repositoryRootPath)
        .add(artifact.before)
        .add(artifact.after)
        .add(artifact.diffFilePath)
        .add(artifact.summary)
        .add(artifact.isExact)
        .add(artifact.errorMessage)
        .result();
}
