#pragma once

#include "core/analytics/AnalyticsRecords.h"
#include "core/model/BL_Task.h"
#include "core/model/BL_Workspace.h"

#include <QHash>
#include <QList>
#include <QLocale>
#include <QUuid>

// The all-time ranking of the people who submitted tasks, by the name under
// "submitter_username" in each task's metadata.
namespace SubmitterLeaderboard {

// The name a submitter is counted under: without case and accents, trimmed,
// lower case ("Zoë", " zoe" and "ZOE" are one).
QString submitterKey(const QString &name);

// Counts the tasks of the known workspaces (every workspace when `workspaces`
// is empty) by submitter and ranks them: more tasks first, equal counts by
// name compared without case under `locale`. Each entry's share is its part
// of all counted tasks in whole percent, halves rounded up.
QList<Analytics::LeaderboardEntry> computeLeaderboardEntries(const QHash<QUuid, QList<BL_Task>> &tasksByProjectID,
    const QList<BL_Workspace> &workspaces, const QLocale &locale = QLocale());

// count / total in whole percent, rounded half away from zero, exactly.
int sharePercent(int count, int total);

} // namespace SubmitterLeaderboard
