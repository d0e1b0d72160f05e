#include "core/agenttools/JSONTreeNode.h"

#include "core/common/Json.h"

#include <QCollator>
#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <cmath>

JSONTreeNode JSONTreeNode::object(QList<Member> members)
{
    JSONTreeNode node;
    node.m_kind = Kind::object;
    node.m_members = std::make_shared<const QList<Member>>(std::move(members));
    return node;
}

JSONTreeNode JSONTreeNode::array(QList<JSONTreeNode> elements)
{
    JSONTreeNode node;
    node.m_kind = Kind::array;
    node.m_elements = std::make_shared<const QList<JSONTreeNode>>(std::move(elements));
    return node;
}

JSONTreeNode JSONTreeNode::string(QString text)
{
    JSONTreeNode node;
    node.m_kind = Kind::string;
    node.m_text = std::move(text);
    return node;
}

JSONTreeNode JSONTreeNode::number(QString text)
{
    JSONTreeNode node;
    node.m_kind = Kind::number;
    node.m_text = std::move(text);
    return node;
}

JSONTreeNode JSONTreeNode::boolean(bool value)
{
    JSONTreeNode node;
    node.m_kind = Kind::boolean;
    node.m_bool = value;
    return node;
}

JSONTreeNode JSONTreeNode::null()
{
    return JSONTreeNode();
}

const QList<JSONTreeNode::Member> &JSONTreeNode::members() const
{
    static const QList<Member> none;
    return m_members ? *m_members : none;
}

const QList<JSONTreeNode> &JSONTreeNode::elements() const
{
    static const QList<JSONTreeNode> none;
    return m_elements ? *m_elements : none;
}

qsizetype JSONTreeNode::childCount() const
{
    return m_kind == Kind::object ? members().size() : m_kind == Kind::array ? elements().size() : 0;
}

bool operator==(const JSONTreeNode &a, const JSONTreeNode &b)
{
    return a.m_kind == b.m_kind && a.m_text == b.m_text && a.m_bool == b.m_bool && a.members() == b.members()
        && a.elements() == b.elements();
}

QString JSONTreeNode::numberText(double value)
{
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e21) {
        if (std::fabs(value) < 9e15)
            return QString::number(qint64(value));
        return QString::number(value, 'f', 0);
    }
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

JSONTreeNode JSONTreeNode::from(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        QList<Member> members;
        members.reserve(object.size());
        for (auto it = object.begin(); it != object.end(); ++it)
            members.append({it.key(), from(it.value())});
        QCollator collator;
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        std::stable_sort(members.begin(), members.end(),
            [&](const Member &a, const Member &b) { return collator.compare(a.first, b.first) < 0; });
        return JSONTreeNode::object(std::move(members));
    }
    case QJsonValue::Array: {
        QList<JSONTreeNode> elements;
        for (const QJsonValue &element : value.toArray())
            elements.append(from(element));
        return JSONTreeNode::array(std::move(elements));
    }
    case QJsonValue::String:
        return JSONTreeNode::string(value.toString());
    case QJsonValue::Double: {
        // Whole numbers the reader kept as integers come out digit for digit.
        const QVariant variant = value.toVariant();
        if (variant.typeId() == QMetaType::LongLong)
            return JSONTreeNode::number(QString::number(variant.toLongLong()));
        return JSONTreeNode::number(numberText(value.toDouble()));
    }
    case QJsonValue::Bool:
        return JSONTreeNode::boolean(value.toBool());
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        break;
    }
    return JSONTreeNode::null();
}

Result<JSONTreeNode> JSONTreeNode::parseDocument(const QByteArray &bytes)
{
    // A configuration may hold a bare value as well as an object or array;
    // anything but exactly one value (nothing, a list, text after it) fails.
    if (bytes.trimmed().isEmpty())
        return Error::make(QStringLiteral("The document is empty"));
    QString error;
    const std::optional<QJsonValue> value = Json::parseFragment(bytes, &error);
    if (!value)
        return Error::make(error);
    return from(*value);
}
