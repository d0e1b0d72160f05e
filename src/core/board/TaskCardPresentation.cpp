/*
 * Turns a task record into what its board card shows, and decides the card's looks and the board's
 * column and drop rules. The title comes from the input JSON through a strict read and then a
 * lenient one, falling back to a text built from the id. The username, exit code and git diff
 * artifact come from the metadata and output. The constructor of TaskCardRenderModel also checks
 * the disk for the patch, while decoded() stays off the disk and can hand the artifact to its
 * caller. The rule functions read only their arguments.
 */
#include "core/board/TaskCardPresentation.h"

#include "core/agents/BL_AgentLoopRecords.h"
#include "core/common/Json.h"
#include "core/common/Text.h"
#include "core/common/UuidText.h"

#include <QFileInfo>
#include <QJsonObject>
#include <cmath>
#include <limits>

namespace {

// The strict read: absent or null members are none, any other non-string
// member rejects the whole object.
std::optional<std::optional<QString>> strictCandidate(const QJsonObject &object)
{
    std::optional<QString> title;
    std::optional<QString> prompt;
    // Each pair binds a member name to the local it fills through a pointer, so one loop body
    // serves both members.
    for (const auto &[key, target] :
        {std::pair {QStringLiteral("title"), &title}, {QStringLiteral("prompt"), &prompt}}) {
        const QJsonValue value = object.value(key);
        if (value.isUndefined() || value.isNull())
            continue;
        // A number, bool, array or object under either key ends the read with no result at all,
        // which sends title() to the lenient read.
        if (!value.isString())
            return std::nullopt;
        *target = value.toString();
    }
    // The title wins whenever it is present, even blank: {"title":" ","prompt":"Fix"} gives " ",
    // which title() trims to empty; the lenient read then takes the same blank title, so the card
    // falls back to the id text.
    return title ? title : prompt;
}

} // namespace

QString TaskInputSummaryParser::fallbackTitle(const QUuid &taskID)
{
    // The first eight characters of the id's upper-case text follow "Task ".
    return QStringLiteral("Task ") + UuidText::upper(taskID).left(8);
}

QString TaskInputSummaryParser::title(const QByteArray &inputData, const QUuid &taskID)
{
    const std::optional<QJsonObject> object = Json::parseObject(inputData);
    if (!object)
        return fallbackTitle(taskID);
    // `strict` is empty when the object was rejected, and holds an empty inner value when neither
    // member was set; only a candidate that trims to text returns here.
    if (const auto strict = strictCandidate(*object); strict && *strict) {
        const QString trimmed = Text::trimmed(**strict);
        if (!trimmed.isEmpty())
            return trimmed;
    }
    // The lenient read takes the first member that is a string, so {"title":5,"prompt":"Fix"}
    // gives "Fix" although the strict read refused the object.
    std::optional<QString> candidate;
    if (object->value(QStringLiteral("title")).isString())
        candidate = object->value(QStringLiteral("title")).toString();
    else if (object->value(QStringLiteral("prompt")).isString())
        candidate = object->value(QStringLiteral("prompt")).toString();
    if (candidate) {
        const QString trimmed = Text::trimmed(*candidate);
        if (!trimmed.isEmpty())
            return trimmed;
    }
    return fallbackTitle(taskID);
}

std::optional<QString> TaskSubmitterUsernameParser::username(const QByteArray &metadata)
{
    const std::optional<QJsonObject> object = Json::parseObject(metadata);
    if (!object)
        return std::nullopt;
    const QJsonValue value = object->value(QStringLiteral("submitter_username"));
    // A missing, null or non-string member gives none, as a blank one does after trimming.
    if (!value.isString())
        return std::nullopt;
    const QString trimmed = Text::trimmed(value.toString());
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

TaskCardRenderModel::TaskCardRenderModel(const BL_Task &task)
    : title(Text::displayHead(TaskInputSummaryParser::title(task.inputData, task.blID))),
      submitterUsername(TaskSubmitterUsernameParser::username(task.metadata)),
      completionExitCode(exitCode(task.outputData))
{
    const std::optional<BL_TaskGitDiffArtifact> artifact = BL_TaskGitDiffArtifact::decode(task.metadata);
    if (artifact)
        gitDiffSummary = artifact->summary;
    // The only step that touches the disk: true only when the artifact decodes and names a path
    // that isn't blank and exists.
    hasReadableGitDiff = resolveGitDiffPath(artifact).has_value();
}

TaskCardRenderModel TaskCardRenderModel::decoded(const BL_Task &task, std::optional<BL_TaskGitDiffArtifact> *artifact)
{
    TaskCardRenderModel model;
    model.title = Text::displayHead(TaskInputSummaryParser::title(task.inputData, task.blID));
    model.submitterUsername = TaskSubmitterUsernameParser::username(task.metadata);
    model.completionExitCode = exitCode(task.outputData);
    // The model here keeps hasReadableGitDiff false; a caller can later pass the handed-out
    // artifact to resolveGitDiffPath.
    std::optional<BL_TaskGitDiffArtifact> decodedArtifact = BL_TaskGitDiffArtifact::decode(task.metadata);
    if (decodedArtifact)
        model.gitDiffSummary = decodedArtifact->summary;
    // The artifact is moved out only after its summary was copied into the model.
    if (artifact)
        *artifact = std::move(decodedArtifact);
    return model;
}

std::optional<QString> TaskCardRenderModel::resolveGitDiffPath(const std::optional<BL_TaskGitDiffArtifact> &artifact)
{
    if (!artifact || !artifact->diffFilePath)
        return std::nullopt;
    const QString &path = *artifact->diffFilePath;
    if (Text::isBlank(path))
        return std::nullopt;
    // The path is looked up as stored; QFileInfo::exists is true for a directory as well as a
    // file.
    if (!QFileInfo::exists(path))
        return std::nullopt;
    return path;
}

std::optional<qint32> TaskCardRenderModel::exitCode(const std::optional<QByteArray> &outputData)
{
    if (!outputData)
        return std::nullopt;
    // The exit code is a 32-bit integer: anything else is not a result.
    const std::optional<QJsonObject> object = Json::parseObject(*outputData);
    if (!object)
        return std::nullopt;
    const QJsonValue code = object->value(QStringLiteral("exitCode"));
    // A non-number reads as 0.5, which fails the whole-number test; 1.5 and 3e9 are refused too,
    // while -1 passes.
    const double number = code.toDouble(0.5);
    if (!code.isDouble() || number != std::floor(number) || number < std::numeric_limits<qint32>::min()
        || number > std::numeric_limits<qint32>::max())
        return std::nullopt;
    // The full shell-result decode runs only after that check, and its own exit code is the one
    // returned.
    const auto payload = BL_ShellToolResultPayload::decode(*outputData);
    if (!payload)
        return std::nullopt;
    return payload->exitCode;
}

QString TaskCardRules::tagChipColorName(const QString &colorName)
{
    if (colorName == u"red" || colorName == u"blue" || colorName == u"green")
        return colorName;
    return QStringLiteral("gray");
}

bool TaskCardRules::isPotentiallyStale(const BL_Task &task, TimePoint now)
{
    // Strictly before now minus 900 seconds: a task last active exactly 15 minutes ago is not
    // stale yet.
    return task.status == BL_TaskStatus::inProgress && task.taskLastActivityDate < now.addSeconds(-kStaleAfterSeconds);
}

bool TaskCardRules::isCompletionFailure(const BL_Task &task, const TaskCardRenderModel &model)
{
    return task.status == BL_TaskStatus::failed || (model.completionExitCode && *model.completionExitCode != 0);
}

bool TaskCardRules::canOpenGitDiffFromCard(const BL_Task &task, const TaskCardRenderModel &model)
{
    // A patch on disk without a decoded summary, or a card in another column, offers no diff.
    return (task.status == BL_TaskStatus::completed || task.status == BL_TaskStatus::failed) && model.hasReadableGitDiff
        && model.gitDiffSummary.has_value();
}

QString TaskCardRules::borderColorName(const BL_Task &task, const TaskCardRenderModel &model)
{
    switch (task.status) {
    case BL_TaskStatus::backlog:
    case BL_TaskStatus::queued:
        return QStringLiteral("gray");
    case BL_TaskStatus::inProgress:
        return QStringLiteral("glow");
    case BL_TaskStatus::completed:
        // A completed task with an exit code such as 2 draws red, like a failed one.
        return isCompletionFailure(task, model) ? QStringLiteral("red") : QStringLiteral("green");
    case BL_TaskStatus::failed:
        return QStringLiteral("red");
    }
    // Reached only for a value outside the listed statuses.
    return QStringLiteral("gray");
}

bool TaskCardRules::showsForceDelegate(BL_TaskStatus status)
{
    return status == BL_TaskStatus::queued;
}
bool TaskCardRules::showsWorkerComplete(BL_TaskStatus status)
{
    return status == BL_TaskStatus::inProgress;
}
bool TaskCardRules::showsKilled(BL_TaskStatus status, bool isKillRequested)
{
    return status == BL_TaskStatus::inProgress && isKillRequested;
}

QString BoardRules::columnTitle(BL_TaskStatus status)
{
    switch (status) {
    case BL_TaskStatus::backlog:
        return QStringLiteral("Backlog");
    case BL_TaskStatus::queued:
        return QStringLiteral("Intake (Runs automatically)");
    case BL_TaskStatus::inProgress:
        return QStringLiteral("In Progress");
    case BL_TaskStatus::completed:
    // Completed and failed share the title "Done", matching columnStatuses.
    case BL_TaskStatus::failed:
        return QStringLiteral("Done");
    }
    return {};
}

QList<BL_TaskStatus> BoardRules::columnStatuses(BL_TaskStatus status)
{
    // Only completed widens; asking for failed gives just {failed}.
    if (status == BL_TaskStatus::completed)
        return {BL_TaskStatus::completed, BL_TaskStatus::failed};
    return {status};
}

BoardRules::DropAction BoardRules::drop(
    const QStringList &items, BL_TaskStatus target, const UuidHash<BL_Task> &taskByID)
{
    // Any item after the first is ignored; no items, an item that is not a UUID, or an unknown id
    // refuse the drop.
    if (items.isEmpty())
        return {};
    const std::optional<QUuid> id = UuidText::parse(items.first());
    if (!id)
        return {};
    const auto found = taskByID.constFind(*id);
    if (found == taskByID.constEnd())
        return {};
    // Only a queued task dropped on in progress is delegated; an in-progress task dropped on its
    // own column comes back as a move.
    if (found->status == BL_TaskStatus::queued && target == BL_TaskStatus::inProgress)
        return {DropAction::Kind::delegate, *id, target};
    return {DropAction::Kind::move, *id, target};
}
