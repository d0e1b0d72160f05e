#pragma once

#include "core/model/BL_Task.h"

#include <QString>

// What becomes of a task that an agent run was working on when the previous
// process ended (killed, or ended by a signal while the task ran, perhaps
// with writes that could not be stored): its card is still in progress, but
// no run follows it any more. The state object looks at every restored
// board once, at start-up (and at the tasks a task-file watcher brings back
// whose outcome only the tool knows):
//
//   for each task on the board:
//     const auto verdict = InterruptedRuns::verdictFor(task);
//     resume: a new run, on a free agent, asks the tool about the session
//             the task's dispatch was given (named after the task) and
//             takes the outcome from it, as its checks did before;
//     none:   the card stays as it is.
//
// Whether the dispatch's answer was stored says nothing of whether the
// dispatch reached the tool (the process may have ended, or its writes may
// have been kept, in between), so every run under way is resumed: the tool
// carries on with a session once it has it, and a session it has no record
// of ends the resumed run as failed (see ResumedRun). A task is never
// dispatched a second time.
namespace InterruptedRuns {

struct Verdict
{
    enum class Kind { none, resume };
    Kind kind = Kind::none;
    QString sessionID; // for resume: the session to ask about

    friend bool operator==(const Verdict &, const Verdict &) = default;
};

// None unless the task is in progress with a run under way (delegated,
// accepted or working): a card moved there by hand, or one whose run had
// reported its end, is left alone. Otherwise resume; the session is the one
// the latest run's last command named (or the one it resumed), else the
// task's own id (the dispatch names it).
Verdict verdictFor(const BL_Task &task);

} // namespace InterruptedRuns
