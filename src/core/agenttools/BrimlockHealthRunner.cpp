/*
 * Runs one batch of health checks. A client node gets a single reachability ping; otherwise the
 * standard commands (agent list, then doctor) run one after another on a worker thread, followed
 * by an optional local task viewer entry. Each command is single-quoted, wrapped into a shell
 * invocation built by BrimlockRuntime and started through /usr/bin/env with standard error merged
 * into the output. The process outcome becomes a CommandOutput, where a start failure or a timeout
 * gives exit code -1. A command definition may replace the exit-code rule and append a suffix; the
 * sub-agent check uses both to count listed agents other than main.
 */
#include "core/agenttools/BrimlockHealthRunner.h"

#include "core/agents/BrimlockProcess.h"
#include "core/common/Background.h"
#include "core/common/FutureResult.h"
#include "core/common/Logging.h"
#include "core/common/Text.h"

#include <QCoroFuture>
#include <QRegularExpression>

namespace {

const QString kSubAgentTitle = QStringLiteral("Sub-agent Availability");
const QString kDoctorTitle = QStringLiteral("Brimlock Doctor");
const QString kMainNodeTitle = QStringLiteral("Main Node Reachability");
const QString kLocalServerTitle = QStringLiteral("Local Task Viewer Server");
const QString kLocalServerCommand = QStringLiteral("Local Server Status");
const QString kFailedToRun = QStringLiteral("Failed to run command.");
// Ends the output of a command that wrote more than is kept.
const QString kTruncatedMarker = QStringLiteral("\n...[truncated]");

// An empty string counts as unset, so BRIMLOCK_BIN set to "" prints "<unset>".
QString valueOr(const std::optional<QString> &value, const QString &fallback)
{
    return value && !value->isEmpty() ? *value : fallback;
}

// Spaces and tabs only; other white space belongs to the line.
QString trimmedSpacesAndTabs(const QString &line)
{
    // Unlike QString::trimmed, other white space such as a non-breaking space stays, so a line led
    // by it does not start with "- ".
    qsizetype start = 0;
    qsizetype end = line.size();
    while (start < end && (line[start] == u' ' || line[start] == u'\t'))
        ++start;
    while (end > start && (line[end - 1] == u' ' || line[end - 1] == u'\t'))
        --end;
    return line.mid(start, end - start);
}

} // namespace

BrimlockHealthRunner::BrimlockHealthRunner(HealthCheckOptions options) : m_options(std::move(options))
{
}

BrimlockHost BrimlockHealthRunner::host() const
{
    // Without a fixed host the current one is read on every call, so a batch reads it once for
    // resolution and once per command.
    return m_options.host ? *m_options.host : BrimlockHost::current();
}

QList<BrimlockHealthRunner::CommandDefinition> BrimlockHealthRunner::standardCommands()
{
    // The order here is the order the checks run and their results appear; doctor has no custom
    // rule, so exit code 0 means success.
    return {
        CommandDefinition {kSubAgentTitle, {QStringLiteral("agents")}, &subAgentStatus, &subAgentSuffix},
        CommandDefinition {kDoctorTitle, {QStringLiteral("doctor")}, {}, {}},
    };
}

QCoro::Task<QList<HealthCheckResult>> BrimlockHealthRunner::runAllChecks(HealthCheckHost &host) const
{
    // A client node skips the standard checks and the local server entry altogether.
    if (host.isClientNodeMode()) {
        QCoro::Task<ClientNodePing> pinging = host.checkClientNodePing();
        const ClientNodePing ping = co_await std::move(pinging);
        co_return QList<HealthCheckResult> {HealthCheckResult::make(kMainNodeTitle,
            ping.success ? HealthCheckResult::Status::success : HealthCheckResult::Status::failed, ping.command,
            ping.output)};
    }

    // Copied before the first suspension: the batch does not need this
    // runner to stay alive.
    const BrimlockHealthRunner runner = *this;
    // runBlocking runs the checks on a worker thread; futureResult makes the result awaitable
    // here.
    auto standard = futureResult(Background::runBlocking([runner] { return runner.runStandardChecks(); }));
    QList<HealthCheckResult> results = co_await std::move(standard);

    // Read after the standard checks finish, so it reflects the viewer's state at the end of the
    // batch.
    const bool running = host.isLocalTaskViewerRunning();
    // When the viewer neither runs nor had a start attempt, no entry is added, and the batch holds
    // exactly the two standard results.
    if (running || host.hasAttemptedLocalServerStart()) {
        if (running) {
            const std::optional<QUrl> url = host.localTaskViewerURL();
            // A running viewer without a known URL still succeeds, shown with the address
            // "unknown".
            const QString address = url ? url->toString(QUrl::FullyEncoded) : QStringLiteral("unknown");
            results.append(HealthCheckResult::make(kLocalServerTitle, HealthCheckResult::Status::success,
                kLocalServerCommand, QStringLiteral("Local task viewer is running at: ") + address));
        } else {
            results.append(
                HealthCheckResult::make(kLocalServerTitle, HealthCheckResult::Status::failed, kLocalServerCommand,
                    QStringLiteral("Local task viewer is not running. It may have stopped unexpectedly.")));
        }
    }
    co_return results;
}

QList<HealthCheckResult> BrimlockHealthRunner::runStandardChecks() const
{
    const BrimlockBinaryResolutionDiagnostics diagnostics
        = BrimlockRuntime::brimlockBinaryResolutionDiagnostics(host());
    QList<HealthCheckResult> results;
    const QList<CommandDefinition> definitions = standardCommands();

    // Without an executable no command runs; every definition fails with the same report and a
    // display command "brimlock <args>", and custom status and suffix rules are not applied.
    if (!diagnostics.resolvedPath) {
        qCDebug(lcAgentTools) << "no brimlock executable found; the standard checks fail";
        const QString report = unresolvedBinaryOutput(diagnostics);
        for (const CommandDefinition &definition : definitions)
            results.append(HealthCheckResult::make(definition.title, HealthCheckResult::Status::failed,
                QStringLiteral("brimlock ") + definition.args.join(u' '), report));
        return results;
    }

    const QString &binary = *diagnostics.resolvedPath;
    for (const CommandDefinition &definition : definitions) {
        // Commands run one after another, and each may block up to commandTimeout, so the two
        // checks can take twice that limit.
        const CommandOutput output = execute(binary, definition.args);
        HealthCheckResult::Status status;
        // For example, an agents listing that shows only main with exit code 0 fails here, where
        // the default rule would succeed.
        if (definition.customStatus)
            status = definition.customStatus(output);
        else
            status = output.exitCode == 0 ? HealthCheckResult::Status::success : HealthCheckResult::Status::failed;
        QString text = output.text;
        // The suffix is added to failed and timed-out output too; subAgentSuffix checks the exit
        // code itself.
        if (definition.outputSuffix)
            text += definition.outputSuffix(output);
        results.append(HealthCheckResult::make(
            definition.title, status, (QStringList {binary} + definition.args).join(u' '), text));
    }
    return results;
}

BrimlockHealthRunner::CommandOutput BrimlockHealthRunner::execute(
    const QString &binary, const QStringList &arguments) const
{
    // Quoting keeps a path with spaces or quotes as one word when the shell parses the line.
    const QString command = quotedCommandLine(QStringList {binary} + arguments);
    const QStringList shellArguments = BrimlockRuntime::shellInvocationArguments(command, false, host());
    BrimlockProcessRequest request;
    // The shell named in shellArguments is started through /usr/bin/env with the arguments
    // BrimlockRuntime builds for this host.
    request.program = QStringLiteral("/usr/bin/env");
    request.arguments = shellArguments;
    // One merged stream keeps standard output and error interleaved in the order written.
    request.mergeStandardError = true;
    request.timeout = m_options.commandTimeout;
    const std::optional<CommandOutput> output = commandOutput(BrimlockProcess::run(request), m_options.commandTimeout);
    // Only a start failure yields nothing here; it is shown as exit code -1 with a generic text.
    if (!output)
        return CommandOutput {-1, kFailedToRun};
    return *output;
}

QString BrimlockHealthRunner::unresolvedBinaryOutput(const BrimlockBinaryResolutionDiagnostics &diagnostics)
{
    QStringList lines {
        QStringLiteral("Unable to locate brimlock executable."),
        QStringLiteral("Set BRIMLOCK_BIN to an executable path, or install brimlock where the app can resolve it."),
        QString(),
        QStringLiteral("Process BRIMLOCK_BIN: ") + valueOr(diagnostics.processBRIMLOCK_BIN, QStringLiteral("<unset>")),
        QStringLiteral("Login shell BRIMLOCK_BIN: ")
            + valueOr(diagnostics.loginShellBRIMLOCK_BIN, QStringLiteral("<unset>")),
        QStringLiteral("Login shell command -v brimlock: ")
            + valueOr(diagnostics.loginShellCommandV, QStringLiteral("<not found>")),
        QStringLiteral("Process PATH: ") + diagnostics.processPATH,
        QStringLiteral("Checked candidates:"),
    };
    if (diagnostics.checkedPaths.isEmpty()) {
        lines.append(QStringLiteral("- <none>"));
    } else {
        for (const QString &path : diagnostics.checkedPaths)
            lines.append(QStringLiteral("- ") + path);
    }
    return lines.join(u'\n');
}

QString BrimlockHealthRunner::quotedCommandLine(const QStringList &elements)
{
    QStringList quoted;
    quoted.reserve(elements.size());
    // For example, the list "/opt/b" and "it's" becomes '/opt/b' 'it'"'"'s'.
    for (const QString &element : elements)
        quoted.append(Text::shellSingleQuoted(element));
    return quoted.join(u' ');
}

int BrimlockHealthRunner::subAgentCount(const QString &text)
{
    // Splits at every Unicode line break; "\r\n" leaves an empty piece that is skipped like any
    // other line without "- ".
    static const QRegularExpression lineBreaks(QStringLiteral("[\\n\\r\\x{0B}\\x{0C}\\x{85}\\x{2028}\\x{2029}]"));
    int count = 0;
    for (const QString &rawLine : text.split(lineBreaks)) {
        const QString line = trimmedSpacesAndTabs(rawLine);
        // For example, "  - helper (default)" trims to "- helper (default)", which gives the name
        // "helper" and counts; "- Main" does not count.
        if (!line.startsWith(QStringLiteral("- ")))
            continue;
        const QString rest = line.mid(2);
        const qsizetype space = rest.indexOf(u' ');
        // The name ends at the first space only, so a tab stays inside it.
        const QString name = space < 0 ? rest : rest.left(space);
        if (name.toLower() != QStringLiteral("main"))
            ++count;
    }
    return count;
}

HealthCheckResult::Status BrimlockHealthRunner::subAgentStatus(const CommandOutput &output)
{
    // A nonzero exit fails regardless of what the text lists.
    if (output.exitCode != 0)
        return HealthCheckResult::Status::failed;
    // Success needs at least one agent besides main.
    return subAgentCount(output.text) >= 1 ? HealthCheckResult::Status::success : HealthCheckResult::Status::failed;
}

QString BrimlockHealthRunner::subAgentSuffix(const CommandOutput &output)
{
    const QString separator = QStringLiteral("\n\n");
    // The three texts follow the status rule's cases: a failed command, zero sub-agents, or a
    // count.
    if (output.exitCode != 0)
        return separator
            + QStringLiteral("Expected at least one sub-agent in addition to main, but failed to read agents output.");
    const int count = subAgentCount(output.text);
    if (count == 0)
        return separator
            + QStringLiteral("Sub-agent check failed: no sub-agent found beyond main. Create at least one additional "
                             "agent with `brimlock agents`.");
    return separator + QStringLiteral("Sub-agent check passed: found ") + QString::number(count)
        + QStringLiteral(" sub-agent(s) in addition to main.");
}

std::optional<BrimlockHealthRunner::CommandOutput> BrimlockHealthRunner::commandOutput(
    const BrimlockProcessOutcome &outcome, std::chrono::milliseconds timeout)
{
    // The start failure is logged here; execute turns the empty result into exit code -1.
    if (!outcome.started) {
        qCWarning(lcAgentTools) << "health check command could not be started:" << outcome.errorString;
        return std::nullopt;
    }
    // The marker is added after trimming, so it always ends the text when the output was cut.
    QString text = BrimlockProcess::trimmedUtf8(outcome.output);
    if (outcome.outputTruncated)
        text += kTruncatedMarker;
    // A timeout replaces the exit code with -1 but keeps any partial output, with the note on its
    // own line.
    if (outcome.timedOut) {
        qCWarning(lcAgentTools) << "health check command was stopped after" << timeout.count() << "ms";
        const QString note = timeoutMessage(timeout);
        return CommandOutput {-1, text.isEmpty() ? note : text + u'\n' + note};
    }
    // The exit code is narrowed to qint32.
    return CommandOutput {qint32(outcome.exitCode), text};
}

QString BrimlockHealthRunner::timeoutMessage(std::chrono::milliseconds timeout)
{
    // Dividing as double shows fractions, so 1500 ms reads "1.5" and the two-minute default reads
    // "120".
    return QStringLiteral("The command did not finish within %1 seconds and was stopped.")
        .arg(double(timeout.count()) / 1000.0);
}
