/*
 * Turns a BrimlockProcessRequest into the common ProcessRequest, runs it to the end on the calling
 * thread through ProcessRunner::runBlocking, and maps the ProcessResult back onto a
 * BrimlockProcessOutcome. A child that could not start gives an outcome with started false and the
 * reason in errorString. trimmedUtf8 is the matching strict decoder for such output.
 */
#include "core/agents/BrimlockProcess.h"

#include "core/common/Logging.h"
#include "core/common/ProcessRunner.h"
#include "core/common/Text.h"

#include <QStringDecoder>
#include <algorithm>

namespace BrimlockProcess {

BrimlockProcessOutcome run(const BrimlockProcessRequest &request)
{
    ProcessRequest process;
    process.program = request.program;
    process.arguments = request.arguments;
    process.environment = request.environment;
    process.mergeStandardError = request.mergeStandardError;
    // Standard error is discarded only when it is neither merged nor kept: merge false and keep
    // false drops it, while merge false and keep true returns it apart in standardError.
    process.discardStandardError = !request.mergeStandardError && !request.keepStandardError;
    // A group of its own, so a stop at the time limit reaches what the shell started.
    process.ownProcessGroup = true;
    // A zero or negative limit still becomes 1 ms rather than being passed on as it is.
    process.timeoutMs = std::max(1, int(request.timeout.count()));
    process.stopPolicy.grace = kStopGrace;

    const ProcessResult result = ProcessRunner::runBlocking(process);
    BrimlockProcessOutcome outcome;
    if (result.outcome == ProcessResult::Outcome::FailedToStart) {
        qCWarning(lcAgents) << request.program << "could not be started:" << result.errorMessage;
        outcome.errorString = result.errorMessage;
        return outcome;
    }
    outcome.started = true;
    outcome.timedOut = result.outcome == ProcessResult::Outcome::TimedOut;
    if (outcome.timedOut)
        qCWarning(lcAgents) << request.program << "was stopped at its time limit of" << request.timeout.count() << "ms";
    outcome.output = result.standardOutput;
    outcome.outputTruncated = result.standardOutputTruncated;
    outcome.standardError = result.standardError;
    outcome.standardErrorTruncated = result.standardErrorTruncated;
    // Only Finished and Crashed set exitCode, so a timed-out run keeps the default -1.
    if (result.outcome == ProcessResult::Outcome::Finished)
        outcome.exitCode = result.exitCode;
    else if (result.outcome == ProcessResult::Outcome::Crashed)
        outcome.exitCode = result.crashSignal;
    return outcome;
}

QString trimmedUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    // Any invalid UTF-8 makes the whole result empty rather than text with replacement characters.
    if (decoder.hasError())
        return QString();
    return Text::trimmed(text);
}

} // namespace BrimlockProcess
