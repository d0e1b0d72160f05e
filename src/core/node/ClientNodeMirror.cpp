/*
 * Builds a client node's mirrored state from the main node's bootstrap answer. readAnswer parses
 * the body and trims the workspace and task lists to their limits before BootstrapResponse::read
 * sees the object. mirroredWorkspaces and the active-workspace choice turn the answer's workspaces
 * into local ones. mirroredTasks maps each task summary through makeClientNodeTask, merging in
 * what the board already holds for that id. No function here keeps state between calls.
 */
#include "core/node/ClientNodeMirror.h"

#include "core/common/Json.h"
#include "core/common/UuidText.h"

#include <QJsonArray>
#include <QJsonObject>

namespace ClientNodeMirror {

QString mirroredRootPath(const MainNodeConnection &connection, const QUuid &workspaceID)
{
    return rootPathScheme + connection.host + u':' + QString::number(connection.port) + u'/'
        + UuidText::lower(workspaceID);
}

bool isMirroredRootPath(const QString &rootPath)
{
    return rootPath.startsWith(rootPathScheme);
}

QList<BL_Workspace> mirroredWorkspaces(const QList<LocalViewer::WorkspaceSummary> &summaries,
    const QList<BL_Workspace> &current, const MainNodeConnection &connection, TimePoint now)
{
    UuidHash<QString> rootPaths;
    rootPaths.reserve(current.size());
    for (const BL_Workspace &existing : current)
        rootPaths.insert(existing.id, existing.rootPath); // the first of an id counts
    QList<BL_Workspace> workspaces;
    workspaces.reserve(summaries.size());
    for (const LocalViewer::WorkspaceSummary &summary : summaries) {
        BL_Workspace workspace;
        workspace.id = summary.id;
        workspace.name = summary.name;
        const auto existing = rootPaths.constFind(summary.id);
        // A workspace already present keeps its stored root path, whether that is a folder or an
        // earlier mirrored path. A new workspace gets a path built from the current connection.
        workspace.rootPath = existing != rootPaths.cend() ? *existing : mirroredRootPath(connection, summary.id);
        workspace.createdAt = now;
        workspace.updatedAt = now;
        workspaces.append(workspace);
    }
    return workspaces;
}

std::optional<QUuid> chosenActiveWorkspace(
    const LocalViewer::BootstrapResponse &answer, const std::optional<QUuid> &currentActive)
{
    // The set lets each candidate be checked against what the answer actually lists. With
    // workspaces A and B, an active C and a current B, the answer's choice is passed over and B is
    // returned.
    UuidSet remote;
    for (const LocalViewer::WorkspaceSummary &summary : answer.workspaces)
        remote.insert(summary.id);
    if (answer.activeWorkspaceID && remote.contains(*answer.activeWorkspaceID))
        return answer.activeWorkspaceID;
    if (currentActive && remote.contains(*currentActive))
        return currentActive;
    if (!answer.workspaces.isEmpty())
        return answer.workspaces.first().id;
    return std::nullopt;
}

std::optional<QUuid> boardTarget(const LocalViewer::BootstrapResponse &answer, const std::optional<QUuid> &chosenActive)
{
    // Unlike the choice above, this takes the answer's active id even when its workspace list does
    // not include it.
    return answer.activeWorkspaceID ? answer.activeWorkspaceID : chosenActive;
}

std::optional<BL_Task> makeClientNodeTask(
    const LocalViewer::TaskSummary &summary, const std::optional<BL_Task> &existingTask)
{
    const std::optional<BL_TaskStatus> status = taskStatusFromRaw(summary.status);
    if (!status)
        return std::nullopt;
    BL_Task task;
    task.blID = summary.id;
    task.projectID = summary.projectID;
    task.status = *status;
    // The summary's title fills both prompt and title; NotificationManager::bodyForTaskInput reads
    // the title key.
    task.inputData = Json::write(QJsonObject {{"prompt", summary.title}, {"title", summary.title}});

    QJsonObject metadata;
    // Starts from the existing task's metadata, or from an empty object when that does not parse
    // as one, so keys the summary does not carry survive. A blank or missing submitter leaves any
    // stored submitter_username untouched.
    if (existingTask)
        metadata = Json::parseObject(existingTask->metadata).value_or(QJsonObject());
    const QString submitter = summary.submitterUsername.value_or(QString()).trimmed();
    if (!submitter.isEmpty())
        metadata.insert(QStringLiteral("submitter_username"), submitter);
    task.metadata = Json::write(metadata);

    if (existingTask)
        task.outputData = existingTask->outputData;
    // For each state, a word that is missing and a word that is not recognized are treated alike:
    // the existing task's value is kept, and without an existing task the default is used.
    const std::optional<BL_TaskWorkerState> workerState
        = summary.workerState ? taskWorkerStateFromRaw(*summary.workerState) : std::nullopt;
    task.workerState = workerState ? *workerState
        : existingTask             ? existingTask->workerState
                                   : BL_TaskWorkerState::notDelegated;
    const std::optional<BL_TaskDelegationState> delegationState
        = summary.delegationState ? taskDelegationStateFromRaw(*summary.delegationState) : std::nullopt;
    task.delegationState = delegationState ? *delegationState
        : existingTask                     ? existingTask->delegationState
                                           : BL_TaskDelegationState::unallocated;
    if (existingTask)
        task.workerSessionKey = existingTask->workerSessionKey;
    // History and conversation data that the summary does not carry keep the board's copy; a new
    // task starts each of them as an empty JSON array.
    task.taskHistoryData = summary.taskHistoryData ? *summary.taskHistoryData
        : existingTask                             ? existingTask->taskHistoryData
                                                   : QByteArray("[]");
    task.taskConversationData = summary.taskConversationData ? *summary.taskConversationData
        : existingTask                                       ? existingTask->taskConversationData
                                                             : QByteArray("[]");
    task.taskLastActivityDate = summary.updatedAt;
    // createdAt is kept from the board so that it does not move on every sync.
    task.createdAt = existingTask ? existingTask->createdAt : summary.updatedAt;
    task.updatedAt = summary.updatedAt;
    return task;
}

namespace {

    // The first `limit` elements of `array`, or all of them.
    QJsonArray firstOf(const QJsonArray &array, qsizetype limit)
    {
        if (array.size() <= limit)
            return array;
        QJsonArray first;
        for (qsizetype i = 0; i < limit; ++i)
            first.append(array.at(i));
        return first;
    }

} // namespace

Result<LocalViewer::BootstrapResponse> readAnswer(const QByteArray &body, const AnswerLimits &limits, QStringList *cuts)
{
    QString parseError;
    const std::optional<QJsonValue> json = Json::parseFragment(body, &parseError);
    if (!json)
        return Error::make(parseError);
    // A body that is valid JSON but not an object skips the trimming and goes to
    // BootstrapResponse::read, which decides what to do with it.
    if (!json->isObject())
        return LocalViewer::BootstrapResponse::read(*json);
    QJsonObject object = json->toObject();
    const struct
    {
        const char *key;
        qsizetype limit;
        const char *noun;
    } lists[] = {{"workspaces", limits.workspaces, "workspaces"}, {"tasks", limits.tasks, "tasks"}};
    for (const auto &list : lists) {
        const QString key = QString::fromLatin1(list.key);
        const QJsonValue value = object.value(key);
        // Only an array longer than its limit is replaced; a missing member, or one that is not an
        // array, is left for read. With 250 workspaces and the default limit of 200, the first 200
        // stay and cuts gets "The main node's answer lists 250 workspaces; only the first 200 are
        // taken."
        if (!value.isArray() || value.toArray().size() <= list.limit)
            continue;
        const qsizetype listed = value.toArray().size();
        object.insert(key, firstOf(value.toArray(), list.limit));
        if (cuts)
            cuts->append(QStringLiteral("The main node's answer lists %1 %2; only the first %3 are taken.")
                             .arg(listed)
                             .arg(QLatin1String(list.noun))
                             .arg(list.limit));
    }
    return LocalViewer::BootstrapResponse::read(QJsonValue(object));
}

QList<BL_Task> mirroredTasks(const QList<LocalViewer::TaskSummary> &summaries, const UuidHash<BL_Task> &existing)
{
    QList<BL_Task> tasks;
    tasks.reserve(summaries.size());
    for (const LocalViewer::TaskSummary &summary : summaries) {
        const auto stored = existing.constFind(summary.id);
        const std::optional<BL_Task> before
            = stored != existing.cend() ? std::optional<BL_Task>(*stored) : std::nullopt;
        if (auto task = makeClientNodeTask(summary, before))
            tasks.append(std::move(*task));
    }
    return tasks;
}

} // namespace ClientNodeMirror
