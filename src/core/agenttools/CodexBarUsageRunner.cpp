/*
 * Fetches model usage from the codexbar command-line tool. fetchUsage resolves the executable on
 * PATH, runs it on a worker thread with separate output and error streams, and returns a
 * CodexBarUsageResult with either snapshots or a message, stamped with the fetch time. Standard
 * output is parsed first and standard error second. Each text is tried whole, then as the span
 * from its first opening bracket to its last closing one. Two JSON shapes are read: a wrapper
 * object whose usage holds currentSession and monthly, and raw provider objects, alone or in an
 * array, whose usage holds primary and secondary windows plus optional dashboard credits. Missing
 * fields fall back to the fetch time, the "codex" provider or a remainder of 100.
 */
#include "core/agenttools/CodexBarUsageRunner.h"

#include "core/agents/BrimlockProcess.h"
#include "core/common/Background.h"
#include "core/common/FutureResult.h"
#include "core/common/Json.h"
#include "core/common/Logging.h"
#include "core/common/ProcessRunner.h"
#include "core/common/Text.h"

#include <QCoroFuture>
#include <QJsonArray>
#include <QLocale>
#include <QRegularExpression>

namespace {

// The provider used when the JSON names none or names it with a non-string.
const QString kDefaultProvider = QStringLiteral("codex");

std::optional<QString> textValue(const QJsonValue &value)
{
    // Non-strings read as missing, so a numeric provider or date is ignored.
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// 100 minus `value`, but not below 0 (and 0 for a result that is not a number).
double remainderOfHundred(double value)
{
    const double remainder = 100.0 - value;
    return remainder >= 0.0 ? remainder : 0.0;
}

// Nothing printed, or only an empty JSON array: no usage and nothing worth
// showing as the message.
bool printedNothing(const QString &text)
{
    if (text.isEmpty())
        return true;
    // Only an empty array counts as nothing; "{}" is still shown as a message.
    const std::optional<QJsonArray> array = Json::parseArray(text.toUtf8());
    return array && array->isEmpty();
}

CodexBarUsageResult failure(TimePoint checkedAt, QString message)
{
    return CodexBarUsageResult {checkedAt, std::nullopt, std::move(message)};
}

} // namespace

QStringList CodexBarUsageRunner::defaultArguments()
{
    // Requests codex usage as bare JSON without color codes, so standard output should hold only
    // the reply.
    return {QStringLiteral("usage"), QStringLiteral("--provider"), QStringLiteral("codex"), QStringLiteral("--format"),
        QStringLiteral("json"), QStringLiteral("--json-only"), QStringLiteral("--no-color")};
}

CodexBarUsageRunner::CodexBarUsageRunner(CodexBarUsageOptions options, QStringList arguments)
    : m_options(std::move(options)), m_arguments(std::move(arguments))
{
}

QString CodexBarUsageRunner::notInstalledMessage()
{
    return QStringLiteral("codexbar is not installed. Install it and make sure it is available on PATH.");
}

QString CodexBarUsageRunner::timeoutMessage(std::chrono::milliseconds timeout)
{
    return QStringLiteral("codexbar did not finish within %1 seconds and was stopped.")
        .arg(double(timeout.count()) / 1000.0);
}

QCoro::Task<CodexBarUsageResult> CodexBarUsageRunner::fetchUsage() const
{
    // Everything the fetch needs is copied before the first suspension.
    const CodexBarUsageOptions options = m_options;
    const QStringList arguments = m_arguments;
    // Read once and used both as the result's time and as checkedAt for snapshots that carry no
    // time of their own.
    const TimePoint fetchTime = options.clock->now();

    // Without a fixed host the current environment is read on each fetch, so a newly installed
    // codexbar is found at the next call.
    const BrimlockHost host = options.host ? *options.host : BrimlockHost::current();
    // Only PATH is searched; when nothing is found no process is started.
    const std::optional<QString> executable = BrimlockRuntime::resolveExecutableOnPATH(kExecutableName, host);
    if (!executable) {
        qCDebug(lcAgentTools) << "codexbar not found on PATH";
        co_return failure(fetchTime, notInstalledMessage());
    }

    // The path, arguments and timeout are captured by value for the blocking run on the worker.
    auto running = futureResult(Background::runBlocking([path = *executable, arguments, timeout = options.timeout] {
        return commandOutput(BrimlockProcess::run(processRequest(path, arguments, timeout)));
    }));
    const std::optional<CommandOutput> ran = co_await std::move(running);
    // A launch failure becomes exit code -1 with the text "Failed to run command." for
    // resultFromOutput to handle.
    const CommandOutput output = ran ? *ran : CommandOutput {-1, QString(), QStringLiteral("Failed to run command.")};
    if (!ran)
        qCWarning(lcAgentTools) << "codexbar could not be started:" << *executable;
    // A timeout wins over any partial output, which is not parsed.
    if (output.timedOut) {
        qCWarning(lcAgentTools) << "codexbar was stopped after" << options.timeout.count() << "ms";
        co_return failure(fetchTime, timeoutMessage(options.timeout));
    }
    co_return resultFromOutput(output, fetchTime);
}

CodexBarUsageResult CodexBarUsageRunner::resultFromOutput(const CommandOutput &output, TimePoint fetchTime)
{
    // Every parse error gets the same prefix, so the user sees which step failed.
    const auto parseFailure = [fetchTime](const Error &error) {
        return failure(fetchTime, QStringLiteral("Failed to parse codexbar JSON: ") + error.message);
    };

    // A stream cut at the cap cannot hold a whole JSON reply.
    const auto cutOff = [](const char *stream) {
        return Error::make(QStringLiteral("codexbar wrote more than %1 MiB to %2; the rest was not read.")
                               .arg(kCapturedOutputLimitBytes / (1024 * 1024))
                               .arg(QLatin1String(stream)));
    };
    // Truncated standard output fails at once instead of parsing a partial reply.
    if (output.standardOutputTruncated)
        return parseFailure(cutOff("standard output"));
    const Result<QList<ModelUsageSnapshot>> fromStandardOutput = parseSnapshots(output.standardOutput, fetchTime);
    if (!fromStandardOutput.ok())
        return parseFailure(fromStandardOutput.error());
    // Snapshots from standard output win. Standard error is only consulted when standard output
    // parsed cleanly but gave none; a parse error on standard output returns immediately.
    if (!fromStandardOutput->isEmpty())
        return CodexBarUsageResult {fetchTime, *fromStandardOutput, std::nullopt};

    // An empty standard error is not parsed; a truncated one fails like truncated standard output.
    if (!output.standardError.isEmpty()) {
        if (output.standardErrorTruncated)
            return parseFailure(cutOff("standard error"));
        const Result<QList<ModelUsageSnapshot>> fromStandardError = parseSnapshots(output.standardError, fetchTime);
        if (!fromStandardError.ok())
            return parseFailure(fromStandardError.error());
        if (!fromStandardError->isEmpty())
            return CodexBarUsageResult {fetchTime, *fromStandardError, std::nullopt};
    }

    // Reached only when neither stream gave snapshots or errors, such as standard error holding
    // {"error":"x"}, which parses with no usage and is shown as is; standard error is preferred
    // over standard output.
    if (!printedNothing(output.standardError))
        return failure(fetchTime, output.standardError);
    if (!printedNothing(output.standardOutput))
        return failure(fetchTime, output.standardOutput);
    // Nothing printed: a zero exit means the tool ran but reported no usage, any other exit a
    // command failure.
    if (output.exitCode == 0)
        return failure(fetchTime, QStringLiteral("codexbar output did not include usage data."));
    return failure(fetchTime, QStringLiteral("codexbar command failed."));
}

BrimlockProcessRequest CodexBarUsageRunner::processRequest(
    const QString &executable, const QStringList &arguments, std::chrono::milliseconds timeout)
{
    BrimlockProcessRequest request;
    request.program = executable;
    request.arguments = arguments;
    // Separate streams let standard error be parsed or shown apart from the JSON on standard
    // output.
    request.mergeStandardError = false;
    request.keepStandardError = true;
    request.timeout = timeout;
    return request;
}

std::optional<CodexBarUsageRunner::CommandOutput> CodexBarUsageRunner::commandOutput(
    const BrimlockProcessOutcome &outcome)
{
    // Only a process that never started yields nothing; a timeout still yields output with
    // timedOut set.
    if (!outcome.started)
        return std::nullopt;
    CommandOutput output;
    // A child stopped at the time limit reports no exit status of its own.
    output.exitCode = outcome.timedOut ? -1 : qint32(outcome.exitCode);
    output.standardOutput = BrimlockProcess::trimmedUtf8(outcome.output);
    output.standardError = BrimlockProcess::trimmedUtf8(outcome.standardError);
    output.timedOut = outcome.timedOut;
    output.standardOutputTruncated = outcome.outputTruncated;
    output.standardErrorTruncated = outcome.standardErrorTruncated;
    return output;
}

Result<QList<ModelUsageSnapshot>> CodexBarUsageRunner::parseSnapshots(const QString &text, TimePoint fallbackCheckedAt)
{
    // Empty or white-space-only text yields an empty list, not an error.
    const QString trimmed = Text::trimmed(text);
    if (trimmed.isEmpty())
        return QList<ModelUsageSnapshot> {};
    QStringList candidates {trimmed};
    // For example, "warning: x\n[{...}]" fails as a whole, then "[{...}]" parses. A text that is
    // already valid JSON is tried first as is.
    if (const std::optional<QString> span = extractJSONObjectOrArray(trimmed))
        candidates.append(*span);

    // An error is returned only when no candidate gave snapshots. If the whole text fails and the
    // span parses to an empty list, the whole text's error is returned.
    std::optional<Error> lastError;
    for (const QString &candidate : candidates) {
        Result<QList<ModelUsageSnapshot>> parsed = parseSnapshotsJSON(candidate.toUtf8(), fallbackCheckedAt);
        if (!parsed.ok()) {
            lastError = parsed.error();
            continue;
        }
        if (!parsed->isEmpty())
            return parsed;
    }
    if (lastError)
        return *lastError;
    return QList<ModelUsageSnapshot> {};
}

std::optional<QString> CodexBarUsageRunner::extractJSONObjectOrArray(const QString &text)
{
    // The first opener and last closer of either kind are taken without matching, so "{ ... ]" can
    // be picked and then fail to parse.
    qsizetype start = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'{' || text[i] == u'[') {
            start = i;
            break;
        }
    }
    if (start < 0)
        return std::nullopt;
    qsizetype end = -1;
    for (qsizetype i = text.size() - 1; i >= 0; --i) {
        if (text[i] == u'}' || text[i] == u']') {
            end = i;
            break;
        }
    }
    // A closer before every opener, as in "} {", gives no span.
    if (end < start)
        return std::nullopt;
    return text.mid(start, end - start + 1);
}

Result<QList<ModelUsageSnapshot>> CodexBarUsageRunner::parseSnapshotsJSON(
    const QByteArray &bytes, TimePoint fallbackCheckedAt)
{
    Json::ParseError error;
    // Both the parser's message and its byte offset go into the error.
    const std::optional<QJsonValue> document = Json::parseContainer(bytes, &error);
    if (!document)
        return Error::make(QStringLiteral("%1 at offset %2").arg(error.message).arg(error.offset));

    QList<ModelUsageSnapshot> snapshots;
    // An object root is tried as the wrapper shape first, then as a raw provider object, so it
    // gives at most one snapshot.
    if (document->isObject()) {
        const QJsonObject root = document->toObject();
        if (std::optional<ModelUsageSnapshot> snapshot = parseWrapperRoot(root, fallbackCheckedAt))
            snapshots.append(*snapshot);
        else if (std::optional<ModelUsageSnapshot> raw = parseRawProviderObject(root, fallbackCheckedAt))
            snapshots.append(*raw);
        return snapshots;
    }
    const QJsonArray array = document->toArray();
    // An array with any non-object element gives no snapshots at all, and no error.
    for (const QJsonValue &element : array) {
        if (!element.isObject())
            return QList<ModelUsageSnapshot> {};
    }
    for (const QJsonValue &element : array) {
        // Array elements are read only as raw provider objects; those without
        // usage.primary.usedPercent are skipped.
        if (std::optional<ModelUsageSnapshot> snapshot = parseRawProviderObject(element.toObject(), fallbackCheckedAt))
            snapshots.append(*snapshot);
    }
    return snapshots;
}

std::optional<ModelUsageSnapshot> CodexBarUsageRunner::parseWrapperRoot(
    const QJsonObject &root, TimePoint fallbackCheckedAt)
{
    const QJsonValue usageValue = root.value(QStringLiteral("usage"));
    if (!usageValue.isObject())
        return std::nullopt;
    const QJsonObject usage = usageValue.toObject();
    const QJsonValue currentValue = usage.value(QStringLiteral("currentSession"));
    if (!currentValue.isObject())
        return std::nullopt;
    const QJsonObject current = currentValue.toObject();
    // usedPercent is required; number also accepts numeric strings such as "42".
    const std::optional<double> used = number(current.value(QStringLiteral("usedPercent")));
    if (!used)
        return std::nullopt;

    ModelUsageSnapshot snapshot;
    // A missing or unparsable root checkedAt falls back to the fetch time.
    snapshot.checkedAt = parseISODate(textValue(root.value(QStringLiteral("checkedAt")))).value_or(fallbackCheckedAt);
    snapshot.provider = textValue(root.value(QStringLiteral("provider"))).value_or(kDefaultProvider);
    snapshot.currentSessionUsedPercent = *used;
    snapshot.currentSessionRemainingPercent
        = number(current.value(QStringLiteral("remainingPercent"))).value_or(remainderOfHundred(*used));
    snapshot.currentSessionResetDescription = textValue(current.value(QStringLiteral("resetDescription")));

    const QJsonValue monthlyValue = usage.value(QStringLiteral("monthly"));
    // Each monthly field is optional on its own.
    if (monthlyValue.isObject()) {
        const QJsonObject monthly = monthlyValue.toObject();
        snapshot.monthlyUsedCredits = number(monthly.value(QStringLiteral("usedCredits")));
        snapshot.month = textValue(monthly.value(QStringLiteral("month")));
        snapshot.monthlyRemainingPercent = number(monthly.value(QStringLiteral("remainingPercent")));
        snapshot.creditsLeft = number(monthly.value(QStringLiteral("remainingCredits")));
    }
    return snapshot;
}

std::optional<ModelUsageSnapshot> CodexBarUsageRunner::parseRawProviderObject(
    const QJsonObject &object, TimePoint fallbackCheckedAt)
{
    const QJsonValue usageValue = object.value(QStringLiteral("usage"));
    if (!usageValue.isObject())
        return std::nullopt;
    const QJsonObject usage = usageValue.toObject();
    const QJsonValue primaryValue = usage.value(QStringLiteral("primary"));
    if (!primaryValue.isObject())
        return std::nullopt;
    const QJsonObject primary = primaryValue.toObject();
    const std::optional<double> used = number(primary.value(QStringLiteral("usedPercent")));
    if (!used)
        return std::nullopt;

    // Values of a key that is not an object read as missing.
    const QJsonValue dashboardValue = object.value(QStringLiteral("openaiDashboard"));
    // toObject on a non-object gives an empty object, so every dashboard lookup below reads as
    // missing.
    const QJsonObject dashboard = dashboardValue.toObject();

    ModelUsageSnapshot snapshot;
    // usage.updatedAt is tried first, then the dashboard's updatedAt, then the fetch time.
    std::optional<TimePoint> updatedAt = parseISODate(textValue(usage.value(QStringLiteral("updatedAt"))));
    if (!updatedAt)
        updatedAt = parseISODate(textValue(dashboard.value(QStringLiteral("updatedAt"))));
    snapshot.checkedAt = updatedAt.value_or(fallbackCheckedAt);
    snapshot.provider = textValue(object.value(QStringLiteral("provider"))).value_or(kDefaultProvider);
    snapshot.currentSessionUsedPercent = *used;
    // In this shape remaining is always derived from used, for example 42.5 used gives 57.5.
    snapshot.currentSessionRemainingPercent = remainderOfHundred(*used);
    snapshot.currentSessionResetDescription = textValue(primary.value(QStringLiteral("resetDescription")));

    const QJsonValue secondaryValue = usage.value(QStringLiteral("secondary"));
    if (secondaryValue.isObject()) {
        // The monthly remainder comes from the secondary window, so 25 used gives 75; without it
        // the field stays unset.
        if (const std::optional<double> secondaryUsed
            = number(secondaryValue.toObject().value(QStringLiteral("usedPercent"))))
            snapshot.monthlyRemainingPercent = remainderOfHundred(*secondaryUsed);
    }

    // A "yyyy-MM" key from checkedAt; summedCredits matches day strings by this prefix.
    const QString month = snapshot.checkedAt.toDateTime().toString(QStringLiteral("yyyy-MM"));
    snapshot.month = month;
    // Credits are summed only when the dashboard is an object; otherwise monthlyUsedCredits stays
    // unset.
    if (dashboardValue.isObject())
        snapshot.monthlyUsedCredits = summedCredits(month, dashboard.value(QStringLiteral("usageBreakdown")));

    // The dashboard's creditsRemaining is preferred, then credits.remaining; a non-object credits
    // value reads as missing.
    snapshot.creditsLeft = number(dashboard.value(QStringLiteral("creditsRemaining")));
    if (!snapshot.creditsLeft)
        snapshot.creditsLeft
            = number(object.value(QStringLiteral("credits")).toObject().value(QStringLiteral("remaining")));
    return snapshot;
}

std::optional<double> CodexBarUsageRunner::number(const QJsonValue &value)
{
    // JSON numbers pass unchanged, and booleans map to 1 or 0.
    if (value.isDouble())
        return value.toDouble();
    if (value.isBool())
        return value.toBool() ? 1.0 : 0.0;
    if (!value.isString())
        return std::nullopt;
    // Only plain decimal text matches, with no spaces, hex, "inf" or "nan": "12.", ".5" and "-3e2"
    // match, " 12" does not.
    static const QRegularExpression plainNumber(
        QStringLiteral("\\A[+-]?(?:[0-9]+(?:\\.[0-9]*)?|\\.[0-9]+)(?:[eE][+-]?[0-9]+)?\\z"));
    const QString text = value.toString();
    if (!plainNumber.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    // The C locale fixes "." as the decimal separator whatever the user's locale.
    const double parsed = QLocale::c().toDouble(text, &ok);
    if (!ok)
        return std::nullopt;
    return parsed;
}

std::optional<double> CodexBarUsageRunner::summedCredits(const QString &month, const QJsonValue &value)
{
    // A non-array reads as missing, not zero.
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray elements = value.toArray();
    for (const QJsonValue &element : elements) {
        // Any non-object element makes the whole sum missing.
        if (!element.isObject())
            return std::nullopt;
    }
    double sum = 0.0;
    for (const QJsonValue &element : elements) {
        const QJsonObject day = element.toObject();
        const std::optional<QString> dayText = textValue(day.value(QStringLiteral("day")));
        // A day counts when its text starts with the month key; a missing or non-numeric total
        // adds 0, and an array with no matching day sums to 0.
        if (dayText && dayText->startsWith(month))
            sum += number(day.value(QStringLiteral("totalCreditsUsed"))).value_or(0.0);
    }
    return sum;
}

std::optional<TimePoint> CodexBarUsageRunner::parseISODate(const std::optional<QString> &text)
{
    // Missing or empty text gives nothing, and callers then fall back through value_or.
    if (!text || text->isEmpty())
        return std::nullopt;
    return TimePoint::fromIso8601(*text, TimePoint::Fraction::Forbidden);
}
