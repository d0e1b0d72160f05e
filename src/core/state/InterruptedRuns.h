#pragma once

#include "core/common/TimePoint.h"
#include "core/model/BL_Event.h"
#include "core/model/BL_Task.h"

#include <QList>
#include <QString>
#include <QUuid>

// What becomes of a task that an agent run was working on when the previous
// process ended (killed, or ended by a signal while the task ran): its card
// is still in progress, but no run follows it any more. The state object
// looks at every restored board once, at start-up:
//
//   for each task on the board:
//     const auto verdict = InterruptedRuns::verdictFor(task);
//     resume: a new run, on a free agent, watches the session that the
//             earlier run's dispatch started (as its checks did before);
//     fail:   publish InterruptedRuns::failureEvents(task, …): the task ends
//             as failed with kInterruptedReason, and the user may queue it
//             again;
//     none:   the card stays as it is.
//
// The tool carries on with a session once it has been dispatched, whatever
// happens to this program, so a dispatched task is watched again rather than
// dispatched a second time. A run that ended before its dispatch answered
// leaves no session known to have started: failing the task is the one
// outcome that neither runs the work twice nor leaves it waiting for nothing.
namespace InterruptedRuns {

inline const QString kInterruptedReason = QStringLiteral("Interrupted: Tessaron ended while this task ran.");

struct Verdict
{
    enum class Kind { none, resume, fail };
    Kind kind = Kind::none;
    QString sessionID; // for resume: the session to watch

    friend bool operator==(const Verdict &, const Verdict &) = default;
};

// None unless the task is in progress with a run under way (delegated,
// accepted or working): a card moved there by hand, or one whose run had
// reported its end, is left alone. Resume when the history of its latest
// run shows the dispatch answered (an observation was recorded) or shows a
// run that resumed a session; the session is the one its latest command
// named, else the task's own id (the dispatch names it). Fail otherwise.
Verdict verdictFor(const BL_Task &task);

// The two events that end an interrupted task: taskModified with the reason
// as detail and as a system turn, then workerTaskFailed with the reason
// (agent: the one in the task's session key, else `managerID`).
QList<BL_Event> failureEvents(const BL_Task &task, const QUuid &managerID, const Clock &clock = Clock::system());

} // namespace InterruptedRuns
