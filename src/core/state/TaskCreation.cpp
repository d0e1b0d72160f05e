/*
 * Builds a new task's input JSON, its metadata JSON and the task record, then the pending-spawn
 * mark and the events that announce creation and delegation. makeTask assembles the record from
 * taskInputJSON and taskMetadataJSON, and markedForDelegation stamps a copy with a key from
 * pendingSpawnWorkerSessionKey. Every function takes its clock, workspace name and root path from
 * the caller. The submitter comes from the USER variable or, when that is unset, from the password
 * entry of the process's user.
 */
#include "core/state/TaskCreation.h"
#include "core/model/ConversationTurns.h"

#include "core/common/Json.h"
#include "core/common/Text.h"
#include "core/common/UuidText.h"

#include <QJsonArray>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace TaskCreation {
namespace {

    // The timestamp is set from the caller's clock after BL_Event::make builds the event,
    // replacing whatever make put there.
    template<typename Payload>
    BL_Event eventAt(BL_EventType type, const BL_Task &task, const Payload &payload, const Clock &clock)
    {
        BL_Event event = BL_Event::make(type, task.projectID, task.blID, payload);
        event.timestamp = clock.now();
        return event;
    }

} // namespace

QString tagForPriority(const QString &priority)
{
    // Only case is folded: "HIGH" maps to "urgent", but " high" with a space falls through to
    // "default".
    const QString lowered = priority.toLower();
    if (lowered == u"high")
        return QStringLiteral("urgent");
    if (lowered == u"medium")
        return QStringLiteral("build");
    if (lowered == u"low")
        return QStringLiteral("research");
    return QStringLiteral("default");
}

QString submitterUsername(const std::optional<QString> &userVariable, const QString &loginName)
{
    // Only an unset USER falls through to the login name; a USER set to an empty string yields an
    // empty submitter.
    return userVariable ? *userVariable : loginName;
}

QString processLoginName()
{
    // sysconf returns -1 when the platform defines no limit, so a 16384-byte buffer is used
    // instead.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0)
        size = 16384;
    std::vector<char> buffer(size_t(size), 0);
    passwd entry {};
    passwd *found = nullptr;
    // An error, a missing entry or a null name all give an empty string rather than a failure.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name)
        return QString();
    return QString::fromLocal8Bit(found->pw_name);
}

QString currentSubmitterUsername()
{
    std::optional<QString> user;
    if (qEnvironmentVariableIsSet("USER"))
        user = qEnvironmentVariable("USER");
    // The password lookup runs only when USER is unset; otherwise an empty login name is passed
    // and ignored.
    return submitterUsername(user, user ? QString() : processLoginName());
}

QByteArray taskInputJSON(
    const QString &title, const QString &acceptanceCriteria, const std::optional<QString> &description)
{
    const QString trimmedTitle = Text::trimmed(title);
    QJsonObject input;
    // The same trimmed title is written under both "prompt" and "title".
    input.insert(QStringLiteral("prompt"), trimmedTitle);
    input.insert(QStringLiteral("title"), trimmedTitle);
    input.insert(QStringLiteral("acceptance_criteria"), Text::trimmed(acceptanceCriteria));
    if (description) {
        const QString trimmedDescription = Text::trimmed(*description);
        // A description that is only whitespace is left out entirely, not written as "".
        if (!trimmedDescription.isEmpty())
            input.insert(QStringLiteral("description"), trimmedDescription);
    }
    return Json::write(input);
}

QByteArray taskMetadataJSON(
    const TaskCreationRequest &request, const std::optional<QString> &workspaceName, const QString &submitter)
{
    QJsonArray dependencies;
    // Dependency ids keep the request's order and are written as lower-case text.
    for (const QUuid &id : request.dependencyIDs)
        dependencies.append(UuidText::lower(id));

    QJsonObject metadata;
    metadata.insert(QStringLiteral("tag"), tagForPriority(request.priority));
    metadata.insert(QStringLiteral("priority"), request.priority);
    metadata.insert(QStringLiteral("size_estimate"), request.sizeEstimate);
    metadata.insert(QStringLiteral("dependencies"), dependencies);
    metadata.insert(QStringLiteral("workspace_id"), UuidText::lower(request.projectID));
    metadata.insert(QStringLiteral("workspace_name"), workspaceName.value_or(kUnknownWorkspaceName));
    // Additional keys are applied last and replace standard ones; for example an additional "tag"
    // of "x" replaces the tag derived from the priority.
    for (auto it = request.additionalMetadata.begin(); it != request.additionalMetadata.end(); ++it)
        metadata.insert(it.key(), it.value());
    const QString submitterKey = QStringLiteral("submitter_username");
    // The check runs after the merge, so a "submitter_username" from the additional metadata, even
    // an empty one, wins over the passed submitter.
    if (!metadata.contains(submitterKey) && !submitter.isEmpty())
        metadata.insert(submitterKey, submitter);
    return Json::write(metadata);
}

Result<BL_Task> makeTask(const TaskCreationRequest &request, const std::optional<QString> &workspaceName,
    const QString &submitter, const Clock &clock)
{
    // The title is validated before any id is generated, so a rejected request consumes nothing.
    if (Text::trimmed(request.title).isEmpty())
        return Error::make(kTitleRequiredMessage);
    BL_Task task;
    task.blID = QUuid::createUuid();
    task.projectID = request.projectID;
    task.status = request.initialStatus;
    task.inputData = taskInputJSON(request.title, request.acceptanceCriteria, request.description);
    task.outputData = std::nullopt;
    task.metadata = taskMetadataJSON(request, workspaceName, submitter);
    task.extraMetadata = std::nullopt;
    task.workerState = BL_TaskWorkerState::notDelegated;
    task.delegationState = BL_TaskDelegationState::unallocated;
    task.workerSessionKey = std::nullopt;
    task.taskHistoryData = QByteArrayLiteral("[]");
    task.taskConversationData = QByteArrayLiteral("[]");
    // Each date reads the clock on its own, so the three values can differ slightly on a moving
    // clock.
    task.taskLastActivityDate = clock.now();
    task.createdAt = clock.now();
    task.updatedAt = clock.now();
    return task;
}

std::optional<QString> clientNodeRequestText(const QString &title, const std::optional<QString> &description)
{
    // A non-empty trimmed description takes precedence over the title.
    if (description) {
        const QString trimmedDescription = Text::trimmed(*description);
        if (!trimmedDescription.isEmpty())
            return trimmedDescription;
    }
    const QString trimmedTitle = Text::trimmed(title);
    if (trimmedTitle.isEmpty())
        return std::nullopt;
    return trimmedTitle;
}

QString pendingSpawnWorkerSessionKey(const QUuid &taskID, TimePoint now)
{
    // Whole milliseconds: the fraction is dropped, not rounded.
    const auto milliseconds = static_cast<qint64>(now.unixSeconds() * 1000.0);
    // For example, now at 12.3456 s gives "pending-spawn:12345:" followed by the lower-case task
    // id.
    return kPendingSpawnKeyPrefix + QString::number(milliseconds) + u':' + UuidText::lower(taskID);
}

BL_Task markedForDelegation(const BL_Task &task, const Clock &clock)
{
    BL_Task marked = task;
    // The key and the two dates read the clock separately; the status and all other fields are
    // copied unchanged.
    marked.workerSessionKey = pendingSpawnWorkerSessionKey(task.blID, clock.now());
    marked.workerState = BL_TaskWorkerState::delegatedAccepted;
    marked.delegationState = BL_TaskDelegationState::spawnPending;
    marked.taskLastActivityDate = clock.now();
    marked.updatedAt = clock.now();
    return marked;
}

BL_Event taskCreatedEvent(const BL_Task &task, const Clock &clock)
{
    BL_TaskEventPayload payload;
    // The status is written by its raw value, for example "Task created in backlog via composer."
    // when that is the raw value of backlog.
    payload.detail = QStringLiteral("Task created in ") + rawValue(task.status) + QStringLiteral(" via composer.");
    return eventAt(BL_EventType::taskCreated, task, payload, clock);
}

BL_Event taskDelegatedEvent(
    const BL_Task &markedTask, const QUuid &managerID, const QString &source, const Clock &clock)
{
    // The manager turn is built from the same clock as the event, with the source embedded in its
    // text.
    const BL_TaskConversationTurn turn = ConversationTurns::make(BL_TaskConversationRole::manager, managerID,
        QStringLiteral("Delegating task to worker (source: ") + source + QStringLiteral(")."), clock);

    BL_TaskEventPayload payload;
    payload.agentID = managerID;
    payload.detail = QStringLiteral("Delegation requested (") + source + QStringLiteral(").");
    payload.conversationTurn = turn;
    payload.workerSessionKey = markedTask.workerSessionKey;
    return eventAt(BL_EventType::taskDelegated, markedTask, payload, clock);
}

BL_Event delegationRequestedEvent(const BL_Task &task, const QUuid &managerID, const QString &source,
    const std::optional<QString> &projectRootPath, const Clock &clock)
{
    BL_DelegationRequestPayload payload;
    payload.managerID = managerID;
    payload.source = source;
    // The task's input JSON bytes are passed on as stored, not re-encoded.
    payload.taskInputData = task.inputData;
    payload.projectRootPath = projectRootPath;
    return eventAt(BL_EventType::delegationRequested, task, payload, clock);
}

} // namespace TaskCreation
