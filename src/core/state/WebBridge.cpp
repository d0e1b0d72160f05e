/*
 * Turns tasks into the local viewer's summary and detail records and supplies the text helpers
 * behind them. taskSummary and taskDetail read the title, detected link, submitter and JSON fields
 * out of a task's raw bytes. Malformed or non-UTF-8 input gives a placeholder or fallback rather
 * than a failure. The summary's conversation may get the tail of the task's output log appended to
 * its newest turn. Separate helpers turn a name into a directory name, pick an unused directory
 * path, and pull the first hardware address out of text.
 */
#include "core/state/WebBridge.h"

#include "core/agents/BL_AgentLoopRecords.h"
#include "core/common/Json.h"
#include "core/common/Text.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>
#include <QUrlQuery>

namespace WebBridge {

namespace {

    std::optional<QString> utf8(const QByteArray &bytes)
    {
        // Stateless decoding of the whole buffer: any invalid UTF-8 sequence yields nothing
        // instead of replacement characters.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(bytes);
        if (decoder.hasError())
            return std::nullopt;
        return text;
    }

} // namespace

QString extractTitle(const BL_Task &task)
{
    // The title is the input object's string "title", else its string "prompt"; input that is not
    // an object, or fields of other types, give "Untitled".
    const std::optional<QJsonObject> input = Json::parseObject(task.inputData);
    if (input) {
        if (input->value("title").isString())
            return input->value("title").toString();
        if (input->value("prompt").isString())
            return input->value("prompt").toString();
    }
    return QStringLiteral("Untitled");
}

std::optional<QString> sanitizeDetectedURL(const QString &candidate)
{
    static const QString trimSet = QStringLiteral("\"'<>(),");
    qsizetype start = 0;
    qsizetype end = candidate.size();
    while (start < end && trimSet.contains(candidate.at(start)))
        ++start;
    while (end > start && trimSet.contains(candidate.at(end - 1)))
        --end;
    QUrl url(candidate.mid(start, end - start), QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    // Each query item named token, in any letter case, is dropped: ?Token=x&b=1 becomes ?b=1, and
    // ?token=x loses its query entirely.
    if (url.hasQuery()) {
        QUrlQuery query(url);
        QList<std::pair<QString, QString>> kept;
        for (const auto &item : query.queryItems(QUrl::FullyEncoded)) {
            if (item.first.toLower() != QLatin1String("token"))
                kept.append(item);
        }
        if (kept.isEmpty()) {
            url.setQuery(QString()); // a null text removes the query
        } else {
            QUrlQuery rebuilt;
            rebuilt.setQueryItems(kept);
            url.setQuery(rebuilt.query(QUrl::FullyEncoded), QUrl::StrictMode);
        }
    }
    const QString text = url.toString(QUrl::FullyEncoded);
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

std::optional<QString> extractDetectedURL(const BL_Task &task)
{
    QStringList texts;
    if (task.outputData) {
        // Texts are searched in order: the shell result's standard output and error when the
        // output decodes as one, then the input and metadata when they are valid UTF-8. The first
        // URL that survives sanitising wins.
        if (const auto payload = BL_ShellToolResultPayload::decode(*task.outputData)) {
            texts << payload->standardOutput << payload->standardError;
        }
    }
    texts << utf8(task.inputData).value_or(QString()) << utf8(task.metadata).value_or(QString());
    // A match stops at whitespace, quotes and angle brackets; sanitizeDetectedURL trims what is
    // left around it.
    static const QRegularExpression pattern(QStringLiteral("https?://[^\\s\"'<>]+"));
    for (const QString &text : texts) {
        if (text.isEmpty())
            continue;
        auto matches = pattern.globalMatch(text);
        while (matches.hasNext()) {
            if (const auto url = sanitizeDetectedURL(matches.next().captured(0)); url && !url->isEmpty())
                return url;
        }
    }
    return std::nullopt;
}

QString augmentConversationJSON(const QString &conversationJSON, const std::optional<QString> &stdoutLogTail)
{
    // The conversation comes back unchanged when the tail is blank, the JSON gives no turns, or
    // any turn already carries kStdoutTailMarker, which keeps repeated calls from appending twice.
    if (!stdoutLogTail || Text::trimmed(*stdoutLogTail).isEmpty())
        return conversationJSON;
    // The text goes through a task's own conversation decoder, so it is read the same way stored
    // conversations are.
    BL_Task carrier;
    carrier.taskConversationData = conversationJSON.toUtf8();
    std::optional<QList<BL_TaskConversationTurn>> turns = carrier.decodedConversation();
    if (!turns || turns->isEmpty())
        return conversationJSON;
    // The newest turn by timestamp gets the tail; on a tie the first of them in the list wins,
    // since only a strictly later time replaces it.
    qsizetype latest = 0;
    for (qsizetype i = 0; i < turns->size(); ++i) {
        if (turns->at(i).content.contains(kStdoutTailMarker))
            return conversationJSON;
        if (turns->at(i).timestamp > turns->at(latest).timestamp)
            latest = i;
    }
    (*turns)[latest].content += QStringLiteral("\n\n") + kStdoutTailMarker + QStringLiteral("\n") + *stdoutLogTail;
    return QString::fromUtf8(encodeConversation(*turns));
}

QByteArray normalizedJSONData(const QString &text, const QString &fallback)
{
    const QString trimmed = Text::trimmed(text);
    const QByteArray bytes = trimmed.toUtf8();
    // Only trimmed text that parses as JSON is kept, as its trimmed bytes; blank or unparsable
    // text gives the fallback.
    if (!trimmed.isEmpty() && Json::parseContainer(bytes))
        return bytes;
    return fallback.toUtf8();
}

QString prettyJSON(const QByteArray &bytes, const QString &fallback)
{
    // Anything that does not parse gives the fallback text; the indented output is trimmed of its
    // final newline.
    const std::optional<QJsonValue> value = Json::parseContainer(bytes);
    if (!value)
        return fallback;
    // QJsonDocument sorts object keys.
    const QJsonDocument document
        = value->isObject() ? QJsonDocument(value->toObject()) : QJsonDocument(value->toArray());
    return QString::fromUtf8(document.toJson(QJsonDocument::Indented)).trimmed();
}

std::optional<QString> detailSubmitterUsername(const QByteArray &metadata)
{
    const std::optional<QJsonObject> object = Json::parseObject(metadata);
    // The detail form returns the stored string as is, blank included; listSubmitterUsername
    // passes it through Text::trimmedOrNothing.
    if (!object || !object->value("submitter_username").isString())
        return std::nullopt;
    return object->value("submitter_username").toString();
}

std::optional<QString> listSubmitterUsername(const QByteArray &metadata)
{
    return Text::trimmedOrNothing(detailSubmitterUsername(metadata));
}

LocalViewer::TaskSummary taskSummary(const BL_Task &task, const std::optional<QString> &stdoutLogTail)
{
    LocalViewer::TaskSummary summary;
    summary.id = task.blID;
    summary.projectID = task.projectID;
    summary.status = rawValue(task.status);
    summary.workerState = rawValue(task.workerState);
    summary.delegationState = rawValue(task.delegationState);
    summary.title = extractTitle(task);
    summary.updatedAt = task.updatedAt;
    summary.detectedURL = extractDetectedURL(task);
    summary.taskHistoryData = task.taskHistoryData;
    // Conversation bytes that are not UTF-8 are read as an empty list before the tail is
    // considered, and the result is normalised with "[]" as its fallback.
    const QString conversation = utf8(task.taskConversationData).value_or(QStringLiteral("[]"));
    summary.taskConversationData
        = normalizedJSONData(augmentConversationJSON(conversation, stdoutLogTail), QStringLiteral("[]"));
    summary.submitterUsername = listSubmitterUsername(task.metadata);
    return summary;
}

LocalViewer::TaskDetailResponse taskDetail(const BL_Task &task, const DetailInputs &inputs)
{
    LocalViewer::TaskDetailResponse detail;
    detail.id = task.blID;
    detail.projectID = task.projectID;
    detail.status = rawValue(task.status);
    detail.workerState = rawValue(task.workerState);
    detail.delegationState = rawValue(task.delegationState);
    detail.workerSessionKey = task.workerSessionKey;
    detail.createdAt = task.createdAt;
    detail.updatedAt = task.updatedAt;
    detail.lastActivityAt = task.taskLastActivityDate;
    detail.inputJSON = prettyJSON(task.inputData, QStringLiteral("{}"));
    detail.metadataJSON = prettyJSON(task.metadata, QStringLiteral("{}"));
    if (task.outputData) {
        // Output that is not valid UTF-8 is shown as its byte count instead.
        detail.outputText
            = utf8(*task.outputData).value_or(QStringLiteral("Binary output (%1 bytes)").arg(task.outputData->size()));
    }
    // The git diff fields are filled only when the metadata decodes as a git diff artifact; the
    // patch itself comes from the caller's inputs, not from the task.
    if (const auto artifact = BL_TaskGitDiffArtifact::decode(task.metadata)) {
        detail.gitDiffState = rawValue(artifact->state);
        detail.gitDiffErrorMessage = artifact->errorMessage;
        detail.gitDiffPatch = inputs.gitDiffPatch;
        if (artifact->summary) {
            detail.gitDiffSummaryJSON
                = QString::fromUtf8(QJsonDocument(artifact->summary->toJson()).toJson(QJsonDocument::Indented))
                      .trimmed();
        }
    }
    detail.historyJSON = prettyJSON(task.taskHistoryData, QStringLiteral("[]"));
    detail.conversationJSON = prettyJSON(task.taskConversationData, QStringLiteral("[]"));
    detail.stdoutLogTail = inputs.stdoutLogTail;
    detail.submitterUsername = detailSubmitterUsername(task.metadata);
    return detail;
}

std::optional<QString> sanitizedWorkspaceDirectoryName(const QString &name)
{
    QString text = Text::trimmed(name);
    if (text.isEmpty())
        return std::nullopt;
    static const QRegularExpression others(QStringLiteral("[^A-Za-z0-9_-]+"));
    static const QRegularExpression dashes(QStringLiteral("-{2,}"));
    // Runs of characters other than letters, digits, underscore and dash become one dash, repeated
    // dashes merge, and dashes and underscores are cut from both ends: "  My App!! v2 " gives
    // My-App-v2, and "--__x__--" gives x.
    text.replace(others, QStringLiteral("-"));
    text.replace(dashes, QStringLiteral("-"));
    qsizetype start = 0;
    qsizetype end = text.size();
    auto edge = [](QChar c) { return c == QLatin1Char('-') || c == QLatin1Char('_'); };
    while (start < end && edge(text.at(start)))
        ++start;
    while (end > start && edge(text.at(end - 1)))
        --end;
    text = text.mid(start, end - start);
    // A name made only of such characters has nothing left and gives nothing.
    if (text.isEmpty())
        return std::nullopt;
    return text.left(80); // ASCII only by now: a character is a code unit
}

QString uniqueWorkspaceDirectoryURL(const QString &folder, const QString &baseName)
{
    const QDir root(folder);
    QString candidate = QDir::cleanPath(root.filePath(baseName));
    // Tries baseName, then baseName-2, baseName-3 and so on; a symbolic link counts as taken even
    // when its target is missing, because exists() follows the link.
    for (int n = 2; QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink(); ++n)
        candidate = QDir::cleanPath(root.filePath(baseName + QLatin1Char('-') + QString::number(n)));
    return candidate;
}

std::optional<QString> firstHardwareAddress(const QString &text)
{
    // Six colon-separated groups of one or two hex digits, unanchored; the first match is returned
    // in lower case, so "ether A4:5E:0:1B:C2:FF" gives a4:5e:0:1b:c2:ff.
    static const QRegularExpression pattern(QStringLiteral(
        "([0-9a-fA-F]{1,2}:[0-9a-fA-F]{1,2}:[0-9a-fA-F]{1,2}:[0-9a-fA-F]{1,2}:[0-9a-fA-F]{1,2}:[0-9a-fA-F]{1,2})"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    return match.captured(1).toLower();
}

} // namespace WebBridge
