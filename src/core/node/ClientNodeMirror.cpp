#include "core/node/ClientNodeMirror.h"

#include "core/common/Json.h"
#include "core/common/UuidText.h"

#include <QJsonObject>
#include <QSet>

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
    QList<BL_Workspace> workspaces;
    workspaces.reserve(summaries.size());
    for (const LocalViewer::WorkspaceSummary &summary : summaries) {
        BL_Workspace workspace;
        workspace.id = summary.id;
        workspace.name = summary.name;
        workspace.rootPath = mirroredRootPath(connection, summary.id);
        for (const BL_Workspace &existing : current) {
            if (existing.id == summary.id) {
                workspace.rootPath = existing.rootPath;
                break;
            }
        }
        workspace.createdAt = now;
        workspace.updatedAt = now;
        workspaces.append(workspace);
    }
    return workspaces;
}

std::optional<QUuid> chosenActiveWorkspace(
    const LocalViewer::BootstrapResponse &answer, const std::optional<QUuid> &currentActive)
{
    QSet<QUuid> remote;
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
    task.inputData = Json::write(QJsonObject {{"prompt", summary.title}, {"title", summary.title}});

    QJsonObject metadata;
    if (existingTask)
        metadata = Json::parseObject(existingTask->metadata).value_or(QJsonObject());
    const QString submitter = summary.submitterUsername.value_or(QString()).trimmed();
    if (!submitter.isEmpty())
        metadata.insert(QStringLiteral("submitter_username"), submitter);
    task.metadata = Json::write(metadata);

    if (existingTask)
        task.outputData = existingTask->outputData;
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
    task.taskHistoryData = summary.taskHistoryData ? *summary.taskHistoryData
        : existingTask                             ? existingTask->taskHistoryData
                                                   : QByteArray("[]");
    task.taskConversationData = summary.taskConversationData ? *summary.taskConversationData
        : existingTask                                       ? existingTask->taskConversationData
                                                             : QByteArray("[]");
    task.taskLastActivityDate = summary.updatedAt;
    task.createdAt = existingTask ? existingTask->createdAt : summary.updatedAt;
    task.updatedAt = summary.updatedAt;
    return task;
}

} // namespace ClientNodeMirror
