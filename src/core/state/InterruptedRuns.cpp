/*
 * Decides what becomes of a task left in progress by an earlier process. A task with no run under
 * way gets the none verdict. Any other task is resumed, with the session named last in its latest
 * run's history, or else its own id.
 */
#include "core/state/InterruptedRuns.h"

#include "core/agents/AsyncAgentRunner.h"
#include "core/agents/BL_DefaultDecisionEngine.h"
#include "core/common/UuidText.h"
#include "core/model/TaskRunUnderWay.h"

namespace InterruptedRuns {

Verdict verdictFor(const BL_Task &task)
{
    // A task with no run under way gets the default verdict: none, with an empty session.
    if (!hasRunUnderWay(task))
        return {};
    // A history that does not decode counts as empty, so the scan finds no session and the task's
    // id is used.
    const QList<BL_TaskHistoryEvent> history = task.decodedHistory().value_or(QList<BL_TaskHistoryEvent>());
    // The latest run's entries: those after its acceptance (all of them when
    // the acceptance has dropped out of the kept history).
    qsizetype start = 0;
    for (qsizetype i = history.size() - 1; i >= 0; --i) {
        if (history[i].type == BL_EventType::delegationAccepted) {
            start = i + 1;
            break;
        }
    }
    QString sessionID;
    const QString &resumedPrefix = AsyncAgentRunner::kResumedDetailPrefix;
    const QString resumedSuffix = QStringLiteral(" after a restart.");
    // The scan runs forward, so when several entries name a session, the last one wins.
    for (qsizetype i = start; i < history.size(); ++i) {
        const QString detail = history[i].detail.value_or(QString());
        if (detail.startsWith(AsyncAgentRunner::kActionQueuedDetail)) {
            if (const auto named = BL_DefaultDecisionEngine::sessionIDInCommand(detail))
                sessionID = *named;
        } else if (detail.startsWith(resumedPrefix) && detail.endsWith(resumedSuffix)) {
            // This strips the resumed prefix and the fixed suffix. A detail made of the prefix,
            // then abc, then the suffix names abc. An empty middle is ignored.
            const QString named
                = detail.mid(resumedPrefix.size(), detail.size() - resumedPrefix.size() - resumedSuffix.size());
            if (!named.isEmpty())
                sessionID = named;
        }
    }
    // This is the fallback: the task's id as lower-case UUID text.
    if (sessionID.isEmpty())
        sessionID = UuidText::lower(task.blID);
    return Verdict {Verdict::Kind::resume, sessionID};
}

} // namespace InterruptedRuns
