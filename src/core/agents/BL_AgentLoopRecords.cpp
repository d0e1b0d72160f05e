/*
 * Turns agent loop records into text, hashes and JSON: tool actions get a display form, actions
 * and observations hash into Qt containers, and a shell result payload is written to a JSON object
 * and read back with checks on every field. The two error types fix their `what` text at
 * construction from their full description. The localized and full descriptions differ in form:
 * the full one quotes its text fields as escaped literals, while the localized one shows them raw.
 * describeAgentRunFailure picks the full description for BL_AgentRunError and falls back to
 * `what()` for any other exception.
 */
#include "core/agents/BL_AgentLoopRecords.h"

#include "core/common/Json.h"

#include <QHash>
#include <QJsonObject>
#include <limits>

namespace {

QString kindName(BL_AgentToolAction::Kind kind)
{
    // Any kind other than runShell is named spawnShell.
    return kind == BL_AgentToolAction::Kind::runShell ? QStringLiteral("runShell") : QStringLiteral("spawnShell");
}

// A text value as a literal in double quotes, with quotes, backslashes and
// control characters escaped.
QString quotedLiteral(const QString &text)
{
    // Only the quote, backslash, newline, carriage return, tab and NUL are rewritten; every other
    // character is copied as it is. For example, a"b followed by a newline becomes "a\"b\n", where
    // \n is a backslash followed by n.
    QString out;
    out.reserve(text.size() + 2);
    out.append(u'"');
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'"':
            out.append(QStringLiteral("\\\""));
            break;
        case u'\\':
            out.append(QStringLiteral("\\\\"));
            break;
        case u'\n':
            out.append(QStringLiteral("\\n"));
            break;
        case u'\r':
            out.append(QStringLiteral("\\r"));
            break;
        case u'\t':
            out.append(QStringLiteral("\\t"));
            break;
        case 0:
            out.append(QStringLiteral("\\0"));
            break;
        default:
            out.append(c);
        }
    }
    out.append(u'"');
    return out;
}

} // namespace

QString BL_AgentToolAction::displayForm() const
{
    // The command is inserted unquoted, so runShell with `ls -a` reads runShell(ls -a).
    return kindName(kind) + u'(' + command + u')';
}

size_t qHash(const BL_AgentToolAction &action, size_t seed)
{
    return qHashMulti(seed, int(action.kind), action.command);
}

size_t qHash(const BL_Observation &observation, size_t seed)
{
    // The has_value flag is hashed alongside the bytes so that an absent payload and a present
    // empty payload hash differently.
    return qHashMulti(
        seed, observation.summary, observation.payload.has_value(), observation.payload.value_or(QByteArray()));
}

QByteArray BL_ShellToolResultPayload::encoded() const
{
    QJsonObject object;
    object.insert(QStringLiteral("command"), command);
    object.insert(QStringLiteral("exitCode"), exitCode);
    object.insert(QStringLiteral("stdout"), standardOutput);
    object.insert(QStringLiteral("stderr"), standardError);
    return Json::write(object);
}

std::optional<BL_ShellToolResultPayload> BL_ShellToolResultPayload::decode(const QByteArray &json)
{
    const auto object = Json::parseObject(json);
    // Input that does not parse as a JSON object yields nullopt.
    if (!object)
        return std::nullopt;
    const QJsonValue command = object->value(QStringLiteral("command"));
    const QJsonValue standardOutput = object->value(QStringLiteral("stdout"));
    const QJsonValue standardError = object->value(QStringLiteral("stderr"));
    const auto exitCode = Json::wholeNumber(object->value(QStringLiteral("exitCode")));
    // All four keys are required with the right types, and the exit code must be a whole number
    // that fits qint32; for example, 4294967296 is rejected.
    if (!command.isString() || !standardOutput.isString() || !standardError.isString() || !exitCode
        || *exitCode < std::numeric_limits<qint32>::min() || *exitCode > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return BL_ShellToolResultPayload {
        command.toString(), qint32(*exitCode), standardOutput.toString(), standardError.toString()};
}

BL_DomainError::BL_DomainError(QString domain, int code, QString message)
    : m_domain(std::move(domain)), m_code(code), m_message(std::move(message))
{
    setWhat(fullDescription());
}

QString BL_DomainError::fullDescription() const
{
    // The message appears twice: once quoted and escaped, and once raw as the localized
    // description. Domain X, code 3 and message hi give: Error Domain=X Code=3 "hi"
    // UserInfo={localizedDescription=hi}.
    return QStringLiteral("Error Domain=%1 Code=%2 %3 UserInfo={localizedDescription=%4}")
        .arg(m_domain, QString::number(m_code), quotedLiteral(m_message), m_message);
}

BL_ToolExecutionError::BL_ToolExecutionError(
    Kind kind, QString command, qint32 exitCode, QString standardError, qint64 timeoutSeconds)
    : m_kind(kind),
      m_command(std::move(command)),
      m_exitCode(exitCode),
      m_standardError(std::move(standardError)),
      m_timeoutSeconds(timeoutSeconds)
{
    setWhat(fullDescription());
}

BL_ToolExecutionError BL_ToolExecutionError::nonZeroExit(QString command, qint32 exitCode, QString standardError)
{
    // A non-zero exit carries a timeout of 0, and a time-out carries exit code 0 and empty stderr;
    // the description methods read only the fields of their own kind.
    return BL_ToolExecutionError(Kind::nonZeroExit, std::move(command), exitCode, std::move(standardError), 0);
}

BL_ToolExecutionError BL_ToolExecutionError::timedOut(QString command, qint64 timeoutSeconds)
{
    return BL_ToolExecutionError(Kind::timedOut, std::move(command), 0, QString(), timeoutSeconds);
}

QString BL_ToolExecutionError::localizedDescription() const
{
    if (m_kind == Kind::timedOut)
        return QStringLiteral("Shell command timed out after ") + QString::number(m_timeoutSeconds)
            + QStringLiteral("s: ") + m_command;
    QString text = QStringLiteral("Shell command failed with exit code ") + QString::number(m_exitCode)
        + QStringLiteral(": ") + m_command;
    // The stderr suffix is added only when stderr has text.
    if (!m_standardError.isEmpty())
        text += QStringLiteral(" | stderr: ") + m_standardError;
    return text;
}

QString BL_ToolExecutionError::fullDescription() const
{
    if (m_kind == Kind::timedOut)
        return QStringLiteral("timedOut(command: ") + quotedLiteral(m_command) + QStringLiteral(", timeoutSeconds: ")
            + QString::number(m_timeoutSeconds) + u')';
    return QStringLiteral("nonZeroExit(command: ") + quotedLiteral(m_command) + QStringLiteral(", exitCode: ")
        + QString::number(m_exitCode) + QStringLiteral(", stderr: ") + quotedLiteral(m_standardError) + u')';
}

QString describeAgentRunFailure(const std::exception &error)
{
    if (const auto *own = dynamic_cast<const BL_AgentRunError *>(&error))
        return own->fullDescription();
    // Exceptions that are not BL_AgentRunError fall back to their `what()` text, read as UTF-8.
    return QString::fromUtf8(error.what());
}
