#pragma once

#include "core/agents/BL_AgentLoopRecords.h"

#include <QList>
#include <QString>

// A resumed run watches a session that an earlier process dispatched, so
// the agent tool is its only witness of how the task went. Until one of the
// tool's replies has reported the worker's status (dispatched, running,
// succeeded or failed), nothing shows that the session exists: a reply
// without a status, an unknown session or a missing tool end the run as
// failed with the no-record reason, never as finished.
namespace ResumedRun {

// Code of the decision engine's error for a resumed run the tool has no
// record of.
constexpr int kNoRecordErrorCode = 4;

// Whether any observation holds a reply of the tool that reports the
// worker's status.
bool statusSeen(const QList<BL_Observation> &observations);

// "Interrupted: Tessaron ended while this task ran, and the agent tool has no
// record of its run (session <id>)." and, when given, " The tool answered: "
// with what it said (on one line, cut to 300 characters).
QString noRecordReason(const QString &sessionID, const QString &toolAnswer = QString());

} // namespace ResumedRun
