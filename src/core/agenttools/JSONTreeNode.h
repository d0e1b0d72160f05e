#pragma once

#include "core/common/Result.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <memory>
#include <utility>

// One JSON value as the configuration viewer shows it: object members sorted
// by key (the locale's case-insensitive order, stable), array elements in
// file order, numbers as text, booleans kept apart from numbers.
class JSONTreeNode
{
public:
    enum class Kind { object, array, string, number, boolean, null };
    using Member = std::pair<QString, JSONTreeNode>;

    static JSONTreeNode object(QList<Member> members);
    static JSONTreeNode array(QList<JSONTreeNode> elements);
    static JSONTreeNode string(QString text);
    static JSONTreeNode number(QString text);
    static JSONTreeNode boolean(bool value);
    static JSONTreeNode null();

    // A parsed value; Qt's reader gives only the kinds above.
    static JSONTreeNode from(const QJsonValue &value);
    // A whole document: an object, an array or a bare scalar. The error is
    // the reader's description.
    static Result<JSONTreeNode> parseDocument(const QByteArray &bytes);
    // A number's text: integral values as plain digits, others in their
    // shortest form.
    static QString numberText(double value);

    Kind kind() const { return m_kind; }
    // Members of an object, in display order.
    const QList<Member> &members() const;
    const QList<JSONTreeNode> &elements() const;
    // The text of a string or a number.
    const QString &text() const { return m_text; }
    bool boolValue() const { return m_bool; }
    // Members or elements; 0 for a scalar.
    qsizetype childCount() const;

    friend bool operator==(const JSONTreeNode &a, const JSONTreeNode &b);

private:
    Kind m_kind = Kind::null;
    QString m_text;
    bool m_bool = false;
    // Shared and never changed once built.
    std::shared_ptr<const QList<Member>> m_members;
    std::shared_ptr<const QList<JSONTreeNode>> m_elements;
};
