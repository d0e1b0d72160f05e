/*
 * Hands a task to a worker agent of the Brimlock tool, then polls the worker's session until it
 * reports an end. With no observations, nextDecision() builds a dispatch command for a random
 * sub-agent, or, for a resumed run, a monitor command for the inherited session. After each
 * observation, decideAfterObservation() reads the newest shell result and classifies the worker's
 * status from the reply text. It then finishes with that payload, fails with an engine-domain
 * error, or issues another monitor command, up to the monitor limit. Building commands and
 * deciding run on the blocking pool because the invocation-prefix lookup may start a login shell.
 */
#include "core/agents/BL_DefaultDecisionEngine.h"

#include "core/agents/BL_AgentPoolCache.h"
#include "core/agents/BrimlockReply.h"
#include "core/agents/BrimlockRuntime.h"
#include "core/agents/ResumedRun.h"
#include "core/common/Background.h"
#include "core/common/Json.h"
#include "core/common/Result.h"
#include "core/common/Text.h"
#include "core/common/UuidText.h"

#include "core/common/FutureResult.h"
#include <QStringDecoder>

namespace {

// Task definitions longer than this many graphemes are cut, with a truncation marker appended.
constexpr qsizetype kTaskDefinitionLimit = 6000;
// Any runShell command containing this text counts as one monitor attempt toward the limit.
const QString kMonitorMarker = QStringLiteral("sessions history --session-id");
// The trailing blank makes the match land on the option followed by its value, so the word after
// it is the session id.
const QString kSessionOption = QStringLiteral("--session-id ");

Error engineError(int code, const QString &message)
{
    // Every engine failure carries the engine's domain, so nextDecision() can rethrow it as a
    // BL_DomainError with the same domain and code.
    return Error::make(QString::fromLatin1(BL_DefaultDecisionEngine::kErrorDomain), code, message);
}

// The first word of `text` after leading blanks. A word that starts with a
// single quote is read as the shell reads it, so a session id that this
// engine quoted comes back whole; any other word runs to the next blank.
QString firstWord(const QString &text)
{
    qsizetype index = 0;
    while (index < text.size() && text.at(index) == u' ')
        ++index;
    QString word;
    // A quoted word may hold blanks, and quoted pieces glued together join. For example, "  'x y'
    // --json" gives x y, and 'ab'"c"d gives abcd.
    if (index < text.size() && text.at(index) == u'\'') {
        while (index < text.size() && text.at(index) != u' ') {
            const QChar quote = text.at(index);
            if (quote == u'\'' || quote == u'"') {
                const qsizetype close = text.indexOf(quote, index + 1);
                // An unclosed quote takes the rest of the text.
                if (close < 0) {
                    word += text.mid(index + 1);
                    break;
                }
                word += text.mid(index + 1, close - index - 1);
                index = close + 1;
            } else {
                word += quote;
                ++index;
            }
        }
        return word;
    }
    // An unquoted word runs to the next blank: "abc-123 --json" gives abc-123. With no blank after
    // it, the word is the rest of the text.
    const qsizetype end = text.indexOf(u' ', index);
    return text.mid(index, end < 0 ? -1 : end - index);
}

// Dispatch commands carry the task id unquoted and monitor commands carry the session quoted; both
// come back as the bare id. A command without the option, or with nothing after it, gives nothing.
std::optional<QString> sessionIDFromCommand(const QString &command)
{
    const qsizetype found = command.indexOf(kSessionOption);
    if (found < 0)
        return std::nullopt;
    const QString identifier = Text::trimmed(firstWord(command.mid(found + kSessionOption.size())));
    if (identifier.isEmpty())
        return std::nullopt;
    return identifier;
}

// The decision after an observation. Runs on the thread pool: a monitoring
// command needs the invocation prefix, whose search may start a login shell.
Result<BL_AgentDecision> decideAfterObservation(const BL_ThoughtActionObservationState &state,
    const std::optional<QString> &projectRootPath, qint64 maxMonitorAttempts,
    const BL_DefaultDecisionEngine::InvocationPrefixProvider &invocationPrefixProvider)
{
    using Kind = BL_DefaultDecisionEngine::WorkerStatusKind;
    // Only the newest observation decides. Earlier ones matter only for the session lookup and the
    // resumed-run status check.
    const BL_Observation &newest = state.observations.constLast();
    // A resumed run learns only from the tool that its session exists: until
    // a reply reports a status, nothing may finish the task.
    if (state.resumedSessionID && !ResumedRun::statusSeen(state.observations)) {
        // The reason quotes what the tool printed, stdout and stderr joined by a blank, or the
        // observation's summary when no shell result can be decoded.
        const auto result = newest.payload ? BL_ShellToolResultPayload::decode(*newest.payload) : std::nullopt;
        return engineError(ResumedRun::kNoRecordErrorCode,
            ResumedRun::noRecordReason(*state.resumedSessionID,
                result ? result->standardOutput + u' ' + result->standardError : newest.summary));
    }
    // No payload ends the run with no output. A payload that is not a shell result ends it with
    // that raw payload as output.
    if (!newest.payload)
        return BL_AgentDecision::finish(std::nullopt);
    const auto result = BL_ShellToolResultPayload::decode(*newest.payload);
    if (!result)
        return BL_AgentDecision::finish(newest.payload);

    const qint64 monitorCount = BL_DefaultDecisionEngine::monitorCommandCount(state);
    const std::optional<QString> sessionID = BL_DefaultDecisionEngine::resolveWorkerSessionID(state);
    const BL_DefaultDecisionEngine::WorkerStatus status
        = BL_DefaultDecisionEngine::resolveWorkerStatus(result->standardOutput);

    // An undetermined status also finishes, passing the raw payload on as output, so an
    // unrecognised reply ends the run instead of polling again.
    switch (status.kind) {
    case Kind::succeeded:
    case Kind::undetermined:
        return BL_AgentDecision::finish(newest.payload);
    case Kind::failed:
        return engineError(2, QStringLiteral("Delegated worker failed: ") + status.detail);
    case Kind::dispatched:
    case Kind::running:
        break;
    }
    // A worker that is dispatched or running cannot be polled without a session id, so the run
    // fails with code 1.
    if (!sessionID)
        return engineError(1, QStringLiteral("Worker dispatch acknowledged but no session id was returned."));
    // With a limit of 3, once three monitor commands have been issued, the next dispatched or
    // running reply fails with code 3 instead of a fourth check.
    if (monitorCount >= maxMonitorAttempts)
        return engineError(3,
            QStringLiteral("Timed out waiting for delegated worker terminal status after ")
                + QString::number(maxMonitorAttempts) + QStringLiteral(" checks."));
    const QString prefix = invocationPrefixProvider().value_or(QStringLiteral("brimlock"));
    return BL_AgentDecision::makeAction(BL_AgentToolAction::runShell(
        BL_DefaultDecisionEngine::makeMonitorCommand(prefix, *sessionID, projectRootPath)));
}

} // namespace

// An empty name source falls back to the process-wide agent pool cache, and an empty prefix
// provider falls back to BrimlockRuntime::invocationPrefix().
BL_DefaultDecisionEngine::BL_DefaultDecisionEngine(
    qint64 maxMonitorAttempts, AgentNameSource agentNameSource, InvocationPrefixProvider invocationPrefixProvider)
    : m_maxMonitorAttempts(maxMonitorAttempts),
      m_agentNameSource(agentNameSource ? std::move(agentNameSource) : AgentNameSource([] {
          return BL_AgentPoolCache::shared().randomSubAgentName();
      })),
      m_invocationPrefixProvider(invocationPrefixProvider
              ? std::move(invocationPrefixProvider)
              : InvocationPrefixProvider([] { return BrimlockRuntime::invocationPrefix(); }))
{
}

QCoro::Task<BL_AgentDecision> BL_DefaultDecisionEngine::nextDecision(QUuid taskID, QUuid projectID, BL_Agent agent,
    std::optional<QByteArray> taskInputData, std::optional<QString> projectRootPath,
    BL_ThoughtActionObservationState taoState)
{
    // The pool agent and the workspace play no part: the agent named in the
    // dispatch comes from the agent-name cache.
    Q_UNUSED(projectID);
    Q_UNUSED(agent);
    // Copied before the first suspension.
    const InvocationPrefixProvider prefixProvider = m_invocationPrefixProvider;
    const qint64 maxMonitorAttempts = m_maxMonitorAttempts;

    // A resumed run's dispatch was made by the run it takes over: it starts
    // by checking that session.
    if (taoState.observations.isEmpty() && taoState.resumedSessionID && !Text::isBlank(*taoState.resumedSessionID)) {
        // The lambda captures copies instead of this, because it runs on the blocking pool while
        // the coroutine is suspended.
        auto building = futureResult(
            Background::runBlocking([prefixProvider, session = *taoState.resumedSessionID, projectRootPath] {
                const QString prefix = prefixProvider().value_or(QStringLiteral("brimlock"));
                return makeMonitorCommand(prefix, session, projectRootPath);
            }));
        const QString command = co_await std::move(building);
        co_return BL_AgentDecision::makeAction(BL_AgentToolAction::runShell(command));
    }

    // A fresh run's first step waits for an agent name, then dispatches with the task id as the
    // session id. resolveWorkerSessionID() later reads that id back from the command.
    if (taoState.observations.isEmpty()) {
        auto naming = futureResult(m_agentNameSource());
        const QString agentName = co_await std::move(naming);
        auto building
            = futureResult(Background::runBlocking([prefixProvider, taskID, agentName, taskInputData, projectRootPath] {
                  const QString prefix = prefixProvider().value_or(QStringLiteral("brimlock"));
                  return makeWorkerDispatchCommand(prefix, taskID, agentName, taskInputData, projectRootPath);
              }));
        const QString command = co_await std::move(building);
        co_return BL_AgentDecision::makeAction(BL_AgentToolAction::runShell(command));
    }

    // The state is copied into the lambda, so the pool thread works on its own copy.
    auto deciding
        = futureResult(Background::runBlocking([taoState, projectRootPath, maxMonitorAttempts, prefixProvider] {
              return decideAfterObservation(taoState, projectRootPath, maxMonitorAttempts, prefixProvider);
          }));
    const Result<BL_AgentDecision> decision = co_await std::move(deciding);
    // The run reports this error's full description as its failure.
    if (!decision)
        throw BL_DomainError(decision.error().domain, decision.error().code, decision.error().message);
    co_return decision.value();
}

// A JSON object or array is written out again with Json::write, and any other input is read as
// UTF-8 text. Invalid UTF-8, empty input and missing input all become {}.
QString BL_DefaultDecisionEngine::decodeTaskDefinition(const std::optional<QByteArray> &taskInputData)
{
    QString text;
    if (taskInputData) {
        if (const auto object = Json::parseObject(*taskInputData)) {
            text = QString::fromUtf8(Json::write(*object));
        } else if (const auto array = Json::parseArray(*taskInputData)) {
            text = QString::fromUtf8(Json::write(*array));
        } else {
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            text = decoder.decode(*taskInputData);
            if (decoder.hasError())
                text.clear();
        }
    }
    if (text.isEmpty())
        text = QStringLiteral("{}");
    // Cut to 6000 graphemes, so a multi-unit character is never split.
    return Text::cutToGraphemes(text, kTaskDefinitionLimit, QStringLiteral("\n...[truncated]"));
}

QString BL_DefaultDecisionEngine::decorateTaskDefinitionWithProjectRoot(
    const QString &definition, const std::optional<QString> &projectRootPath)
{
    // A missing or blank root leaves the definition unchanged.
    if (!projectRootPath || Text::isBlank(*projectRootPath))
        return definition;
    const QString &root = *projectRootPath;
    // The root appears here only as text for the worker to read; the cd that actually runs comes
    // from directoryPrefix().
    return QStringLiteral("First change directory to ") + root + QStringLiteral(" (run: cd ") + root
        + QStringLiteral("), then execute the task instructions below exactly as requested.\n\n") + definition;
}

QString BL_DefaultDecisionEngine::directoryPrefix(const std::optional<QString> &projectRootPath)
{
    if (!projectRootPath || Text::isBlank(*projectRootPath))
        return QString();
    return QStringLiteral("cd ") + Text::shellSingleQuoted(*projectRootPath) + QStringLiteral(" && ");
}

// The message is JSON-encoded, then the escapes that a double-quoted shell word would strip are
// removed, and the result is single-quoted so the shell passes it unchanged.
QString BL_DefaultDecisionEngine::quotedDispatchMessage(const QString &message)
{
    QString json = QString::fromUtf8(Json::write(QJsonValue(message)));
    // If the writer's output is not a quoted string, it falls back to {} as the message.
    if (json.size() < 2 || !json.startsWith(u'"') || !json.endsWith(u'"'))
        json = QStringLiteral("\"{}\"");
    // What the shell leaves of a double-quoted word: the quotes go, and a
    // backslash before a quote, a backslash, a dollar sign, a backtick or a
    // line feed goes (a backslash and line feed together vanish). Every other
    // backslash stays.
    const QStringView inner = QStringView(json).sliced(1, json.size() - 2);
    QString delivered;
    delivered.reserve(inner.size());
    for (qsizetype index = 0; index < inner.size(); ++index) {
        const QChar c = inner.at(index);
        if (c == u'\\' && index + 1 < inner.size()) {
            const QChar next = inner.at(index + 1);
            if (next == u'"' || next == u'\\' || next == u'$' || next == u'`' || next == u'\n') {
                if (next != u'\n')
                    delivered.append(next);
                ++index;
                continue;
            }
        }
        delivered.append(c);
    }
    return Text::shellSingleQuoted(delivered);
}

QString BL_DefaultDecisionEngine::makeWorkerDispatchCommand(const QString &invocationPrefix, const QUuid &taskID,
    const QString &selectedAgentName, const std::optional<QByteArray> &taskInputData,
    const std::optional<QString> &projectRootPath)
{
    const QString message = decorateTaskDefinitionWithProjectRoot(decodeTaskDefinition(taskInputData), projectRootPath);
    // The shape is: optional cd, then <prefix> agent --agent <name> --session-id <lower-case task
    // id> --message <message> --timeout 0.
    return directoryPrefix(projectRootPath) + invocationPrefix + QStringLiteral(" agent --agent ")
        + Text::shellSingleQuoted(selectedAgentName) + QStringLiteral(" --session-id ") + UuidText::lower(taskID)
        + QStringLiteral(" --message ") + quotedDispatchMessage(message) + QStringLiteral(" --timeout 0");
}

QString BL_DefaultDecisionEngine::makeMonitorCommand(
    const QString &invocationPrefix, const QString &sessionID, const std::optional<QString> &projectRootPath)
{
    // Contains kMonitorMarker, which is how monitorCommandCount() recognises this command.
    return directoryPrefix(projectRootPath) + invocationPrefix + QStringLiteral(" sessions history --session-id ")
        + Text::shellSingleQuoted(sessionID) + QStringLiteral(" --json");
}

std::optional<BL_DefaultDecisionEngine::AgentReply> BL_DefaultDecisionEngine::parseAgentResponseJSON(
    const QString &text)
{
    // Text that is not a reply object gives nothing. A reply whose result is not an object gives
    // an AgentReply with empty payload text and no session.
    const auto reply = BrimlockReply::replyObject(text);
    if (!reply)
        return std::nullopt;
    AgentReply parsed;
    const QJsonValue result = reply->value(QStringLiteral("result"));
    if (!result.isObject())
        return parsed;
    // The payload texts are joined by line feeds; when there are none, the text is empty.
    parsed.payloadText = BrimlockReply::payloadTexts(*reply).value_or(QStringList()).join(u'\n');
    const QJsonValue meta = result.toObject().value(QStringLiteral("meta"));
    const QJsonValue agentMeta = meta.toObject().value(QStringLiteral("agentMeta"));
    const QJsonValue sessionID = agentMeta.toObject().value(QStringLiteral("sessionId"));
    // A session is taken only when the whole path meta.agentMeta.sessionId exists and ends in a
    // string.
    if (meta.isObject() && agentMeta.isObject() && sessionID.isString())
        parsed.sessionID = sessionID.toString();
    return parsed;
}

std::optional<QString> BL_DefaultDecisionEngine::resolveLatestSessionID(const QList<BL_Observation> &observations)
{
    // Searches newest first, skipping observations whose stdout is not a reply naming a non-empty
    // session.
    for (auto it = observations.crbegin(); it != observations.crend(); ++it) {
        if (!it->payload)
            continue;
        const auto result = BL_ShellToolResultPayload::decode(*it->payload);
        if (!result)
            continue;
        const auto reply = parseAgentResponseJSON(result->standardOutput);
        if (reply && reply->sessionID && !reply->sessionID->isEmpty())
            return reply->sessionID;
    }
    return std::nullopt;
}

std::optional<QString> BL_DefaultDecisionEngine::resolveWorkerSessionID(const BL_ThoughtActionObservationState &state)
{
    // Actions are searched oldest first, so the first runShell command naming a session wins: the
    // dispatch's task id, or a resumed run's first monitor command. Replies are read only when no
    // command names one.
    for (const BL_AgentToolAction &action : state.actions) {
        if (action.kind != BL_AgentToolAction::Kind::runShell)
            continue;
        if (auto identifier = sessionIDFromCommand(action.command))
            return identifier;
    }
    return resolveLatestSessionID(state.observations);
}

std::optional<QString> BL_DefaultDecisionEngine::sessionIDInCommand(const QString &command)
{
    return sessionIDFromCommand(command);
}

std::optional<QString> BL_DefaultDecisionEngine::parseStructuredWorkerStatus(const QString &text)
{
    // The whole payload text must be a JSON object with a string workerStatus. The value is
    // trimmed and lower-cased, so " Running " gives running.
    const auto object = Json::parseObject(text.toUtf8());
    if (!object)
        return std::nullopt;
    const QJsonValue status = object->value(QStringLiteral("workerStatus"));
    if (!status.isString())
        return std::nullopt;
    return Text::trimmed(status.toString()).toLower();
}

std::optional<QString> BL_DefaultDecisionEngine::parseStructuredWorkerDetail(const QString &text)
{
    const auto object = Json::parseObject(text.toUtf8());
    if (!object)
        return std::nullopt;
    const QJsonValue detail = object->value(QStringLiteral("detail"));
    if (!detail.isString())
        return std::nullopt;
    // A blank detail gives nothing, so the caller reports the whole payload text instead.
    const QString trimmed = Text::trimmed(detail.toString());
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

BL_DefaultDecisionEngine::WorkerStatus BL_DefaultDecisionEngine::resolveWorkerStatus(const QString &standardOutput)
{
    // Stdout that is not a reply gives undetermined, which makes the run finish with the raw
    // payload.
    const auto reply = parseAgentResponseJSON(standardOutput);
    if (!reply)
        return {WorkerStatusKind::undetermined, QString()};
    const QString &text = reply->payloadText;
    const QString lower = text.toLower();

    // A structured status wins when it is one of the three known values. Any other value, such as
    // "dispatched", falls through to the text markers below.
    if (const auto structured = parseStructuredWorkerStatus(text)) {
        if (*structured == QStringLiteral("succeeded"))
            return {WorkerStatusKind::succeeded, QString()};
        if (*structured == QStringLiteral("failed"))
            return {WorkerStatusKind::failed, parseStructuredWorkerDetail(text).value_or(text)};
        if (*structured == QStringLiteral("running"))
            return {WorkerStatusKind::running, QString()};
    }

    // A failure found by marker reports the whole payload text, or a fixed phrase when the text is
    // empty.
    const QString failureDetail = text.isEmpty() ? QStringLiteral("worker reported failure") : text;
    struct Marker
    {
        const char16_t *text;
        WorkerStatusKind kind;
    };
    // Markers are checked in order on the lower-cased text, and the first hit wins. So "still
    // running, no error" is running, "completed successfully after a failed try" is succeeded, and
    // text whose only marker is "error" anywhere is failed.
    static const Marker markers[] = {
        {u"dispatched `qs-worker-", WorkerStatusKind::dispatched},
        {u"now running", WorkerStatusKind::dispatched},
        {u"still running", WorkerStatusKind::running},
        {u"\"workerstatus\":\"running\"", WorkerStatusKind::running},
        {u"workerstatus\":\"succeeded\"", WorkerStatusKind::succeeded},
        {u"workerstatus\":\"success\"", WorkerStatusKind::succeeded},
        {u"completed successfully", WorkerStatusKind::succeeded},
        {u"workerstatus\":\"failed\"", WorkerStatusKind::failed},
        {u"failed", WorkerStatusKind::failed},
        {u"error", WorkerStatusKind::failed},
    };
    for (const Marker &marker : markers) {
        if (lower.contains(QStringView(marker.text)))
            return {marker.kind, marker.kind == WorkerStatusKind::failed ? failureDetail : QString()};
    }
    return {WorkerStatusKind::undetermined, QString()};
}

qint64 BL_DefaultDecisionEngine::monitorCommandCount(const BL_ThoughtActionObservationState &state)
{
    // Counts every runShell action containing the monitor marker, including a resumed run's first
    // check; spawnShell actions never count.
    return std::count_if(state.actions.cbegin(), state.actions.cend(), [](const BL_AgentToolAction &action) {
        return action.kind == BL_AgentToolAction::Kind::runShell && action.command.contains(kMonitorMarker);
    });
}
