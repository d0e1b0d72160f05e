/*
 * Finds a JSON object in free text and gathers the strings under result.payloads[].text, giving
 * nullopt when the reply does not have that shape.
 */
#include "core/agents/BrimlockReply.h"

#include "core/common/Json.h"

#include <QJsonArray>

namespace BrimlockReply {

std::optional<QJsonObject> replyObject(const QString &text)
{
    // Anything before the first '{' is skipped, and everything from it to the end is handed to the
    // parser.
    const qsizetype brace = text.indexOf(u'{');
    if (brace < 0)
        return std::nullopt;
    return Json::parseObject(text.mid(brace).toUtf8());
}

std::optional<QStringList> payloadTexts(const QJsonObject &reply)
{
    const QJsonValue result = reply.value(QStringLiteral("result"));
    if (!result.isObject())
        return std::nullopt;
    const QJsonValue payloads = result.toObject().value(QStringLiteral("payloads"));
    if (!payloads.isArray())
        return std::nullopt;
    QStringList texts;
    for (const QJsonValue &entry : payloads.toArray()) {
        // A non-object entry rejects the whole reply, while an object without a string "text" is
        // only passed over.
        if (!entry.isObject())
            return std::nullopt;
        const QJsonValue text = entry.toObject().value(QStringLiteral("text"));
        if (text.isString())
            texts.append(text.toString());
    }
    return texts;
}

} // namespace BrimlockReply
