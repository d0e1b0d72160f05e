/*
 * Helpers for a resumed run's verdict: statusSeen tells whether any tool reply reported the
 * worker's status, and noRecordReason builds the failure text.
 */
#include "core/agents/ResumedRun.h"

#include "core/agents/BL_DefaultDecisionEngine.h"
#include "core/common/Text.h"

namespace ResumedRun {

bool statusSeen(const QList<BL_Observation> &observations)
{
    return std::any_of(observations.begin(), observations.end(), [](const BL_Observation &observation) {
        // An observation without a payload, or whose payload does not decode as a shell tool
        // result, counts as no status.
        const auto result
            = observation.payload ? BL_ShellToolResultPayload::decode(*observation.payload) : std::nullopt;
        return result
            && BL_DefaultDecisionEngine::resolveWorkerStatus(result->standardOutput).kind
            != BL_DefaultDecisionEngine::WorkerStatusKind::undetermined;
    });
}

QString noRecordReason(const QString &sessionID, const QString &toolAnswer)
{
    QString reason
        = QStringLiteral("Interrupted: Tessaron ended while this task ran, and the agent tool has no record of its run "
                         "(session %1).")
              .arg(sessionID);
    // Line breaks become spaces before trimming, so an answer of only whitespace adds nothing; a
    // longer one is cut to 300 graphemes followed by "...".
    QString answer = Text::trimmed(QString(toolAnswer).replace(u'\n', u' ').replace(u'\r', u' '));
    if (!answer.isEmpty())
        reason += QStringLiteral(" The tool answered: ") + Text::cutToGraphemes(answer, 300, QStringLiteral("..."));
    return reason;
}

} // namespace ResumedRun
