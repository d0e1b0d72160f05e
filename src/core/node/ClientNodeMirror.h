#pragma once

#include "core/common/Result.h"
#include "core/common/TimePoint.h"
#include "core/common/UuidKey.h"
#include "core/model/BL_Task.h"
#include "core/model/BL_Workspace.h"
#include "core/node/LocalViewerRecords.h"
#include "core/node/MainNodeConnection.h"

#include <QList>
#include <QString>
#include <QUuid>
#include <optional>

// How a client node turns the main node's bootstrap answer into its own
// workspace list and board tasks. Pure functions: the sync applies what they
// give.
namespace ClientNodeMirror {

// The most one answer may bring. A main node lists its own workspaces and
// the tasks of one board: these are far beyond what one ever holds, and
// small enough that taking them in keeps the window responsive.
struct AnswerLimits
{
    qsizetype workspaces = 200;
    qsizetype tasks = 10000;
};

// An answer's body read as a client node takes it: the JSON read with its
// reasons for failing, then at most `limits` workspaces and tasks, in
// answer order (the rest is not read at all). `cuts` gets one sentence for
// each list that was cut. Safe on any thread.
Result<LocalViewer::BootstrapResponse> readAnswer(
    const QByteArray &body, const AnswerLimits &limits = {}, QStringList *cuts = nullptr);

// The answer's tasks made into board tasks, in answer order, each with what
// the board held for it (`existing`, keyed so crafted ids stay cheap).
// Summaries with an unknown status word are left out. Safe on any thread.
QList<BL_Task> mirroredTasks(const QList<LocalViewer::TaskSummary> &summaries, const UuidHash<BL_Task> &existing);

inline const QString rootPathScheme = QStringLiteral("main-node://");

// "main-node://<host>:<port>/<id in lower case>": a workspace that has no
// folder on this machine.
QString mirroredRootPath(const MainNodeConnection &connection, const QUuid &workspaceID);
bool isMirroredRootPath(const QString &rootPath);

// The answer's workspaces in answer order, all made at `now`; a workspace
// already listed keeps its root path (so a changed host leaves it alone).
QList<BL_Workspace> mirroredWorkspaces(const QList<LocalViewer::WorkspaceSummary> &summaries,
    const QList<BL_Workspace> &current, const MainNodeConnection &connection, TimePoint now);

// The answer's active workspace when it lists it, else the current one when
// listed, else the answer's first; nothing for an empty answer.
std::optional<QUuid> chosenActiveWorkspace(
    const LocalViewer::BootstrapResponse &answer, const std::optional<QUuid> &currentActive);

// The board the answer's tasks belong to: its active workspace, else the
// active one chosen above.
std::optional<QUuid> boardTarget(
    const LocalViewer::BootstrapResponse &answer, const std::optional<QUuid> &chosenActive);

// One mirrored task; nothing for a status word that is none of the five.
// What the answer does not carry comes from the task already on the board.
std::optional<BL_Task> makeClientNodeTask(
    const LocalViewer::TaskSummary &summary, const std::optional<BL_Task> &existingTask);

} // namespace ClientNodeMirror
