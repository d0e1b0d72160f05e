/*
 * Builds display trees for JSON values and parses whole documents into them. parseDocument first
 * lets Json::parseFragment accept or reject the bytes, then reads the same bytes again with
 * SourceReader, which keeps integer digits exactly. If that second read gives nothing, the tree
 * comes from the parsed QJsonValue through from(). Both routes sort members with sortMembers and
 * render non-integral numbers through numberText, so they give the same tree wherever both
 * succeed. Nodes hold child lists behind shared pointers to const lists, so copying a node shares
 * its children rather than copying them.
 */
#include "core/agenttools/JSONTreeNode.h"

#include "core/common/Json.h"

#include <QCollator>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <algorithm>
#include <cmath>

// The list is moved into a new shared const list, and the node's text and flag keep their
// defaults, so two objects compare only by their members.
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

// A default-constructed node is already of kind null, with empty text and a false flag.
JSONTreeNode JSONTreeNode::null()
{
    return JSONTreeNode();
}

const QList<JSONTreeNode::Member> &JSONTreeNode::members() const
{
    // A shared empty list lets a non-object return a reference that stays valid, without
    // allocating a list for each node.
    static const QList<Member> none;
    return m_members ? *m_members : none;
}

const QList<JSONTreeNode> &JSONTreeNode::elements() const
{
    static const QList<JSONTreeNode> none;
    return m_elements ? *m_elements : none;
}

// Counts by kind, so a scalar reports 0 even though its list accessors return the empty fallback.
qsizetype JSONTreeNode::childCount() const
{
    return m_kind == Kind::object ? members().size() : m_kind == Kind::array ? elements().size() : 0;
}

bool operator==(const JSONTreeNode &a, const JSONTreeNode &b)
{
    // Lists are compared through the accessors, so a node without a list equals one whose list is
    // empty. Text and flag are compared for every kind, which works because the factories leave
    // the unused ones at their defaults.
    return a.m_kind == b.m_kind && a.m_text == b.m_text && a.m_bool == b.m_bool && a.members() == b.members()
        && a.elements() == b.elements();
}

QString JSONTreeNode::numberText(double value)
{
    // Whole values below 1e21 print as digits, so 3.0 gives "3". Below 9e15 the value fits qint64
    // exactly. From there up to 1e21, 'f' with no decimals avoids an exponent, so 1e20 gives
    // "100000000000000000000". Everything else takes the shortest round-trip form: 0.1 gives "0.1"
    // and 1e21 gives "1e+21".
    if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e21) {
        if (std::fabs(value) < 9e15)
            return QString::number(qint64(value));
        return QString::number(value, 'f', 0);
    }
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

namespace {

// Members in display order: by key in the locale's case-insensitive order;
// keys that compare equal there keep their plain order.
void sortMembers(QList<JSONTreeNode::Member> &members)
{
    // The first pass orders keys by plain code-unit comparison. The second pass is stable and
    // sorts by the collator, so keys it ranks equal, such as "Name" and "name", stay in that plain
    // order whatever order they arrived in.
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(members.begin(), members.end(),
        [](const JSONTreeNode::Member &a, const JSONTreeNode::Member &b) { return a.first < b.first; });
    std::stable_sort(members.begin(), members.end(), [&](const JSONTreeNode::Member &a, const JSONTreeNode::Member &b) {
        return collator.compare(a.first, b.first) < 0;
    });
}

// Reads a document that Qt's reader has already accepted once more, to keep
// what that reader drops: an integer's own digits (it turns integers beyond
// 64 bits into doubles, so 12345678901234567890 would read back as
// 12345678901234567168). Nothing if the text is not what was expected.
class SourceReader
{
public:
    explicit SourceReader(const QByteArray &bytes) : m_at(bytes.constData()), m_end(m_at + bytes.size()) { }

    // The root may be followed only by whitespace. Anything left over makes the whole read fail,
    // and parseDocument then uses the tree built from Qt's value.
    std::optional<JSONTreeNode> document()
    {
        std::optional<JSONTreeNode> root = value(0);
        skipSpace();
        if (m_at != m_end)
            return std::nullopt;
        return root;
    }

private:
    // Deeper than Qt's reader goes.
    static constexpr int kMaximumDepth = 2048;

    // Only JSON's four whitespace bytes count as space here.
    void skipSpace()
    {
        while (m_at < m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\n' || *m_at == '\r'))
            ++m_at;
    }

    // Skips whitespace first, then consumes c only if it comes next; the skipped whitespace stays
    // consumed either way.
    bool take(char c)
    {
        skipSpace();
        if (m_at < m_end && *m_at == c) {
            ++m_at;
            return true;
        }
        return false;
    }

    // There is no whitespace skip here: value() has already skipped it and chosen this word by its
    // first letter, so a short or misspelt word such as "tru" fails.
    bool takeWord(QByteArrayView word)
    {
        if (m_end - m_at < word.size() || QByteArrayView(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    std::optional<JSONTreeNode> value(int depth)
    {
        skipSpace();
        // Past kMaximumDepth this gives nothing instead of recursing further. The failure reaches
        // document(), and the caller falls back to the Qt-built tree.
        if (m_at == m_end || depth > kMaximumDepth)
            return std::nullopt;
        switch (*m_at) {
        case '{':
            return object(depth);
        case '[':
            return array(depth);
        case '"': {
            std::optional<QString> text = string();
            return text ? std::optional(JSONTreeNode::string(*text)) : std::nullopt;
        }
        case 't':
            return takeWord("true") ? std::optional(JSONTreeNode::boolean(true)) : std::nullopt;
        case 'f':
            return takeWord("false") ? std::optional(JSONTreeNode::boolean(false)) : std::nullopt;
        case 'n':
            return takeWord("null") ? std::optional(JSONTreeNode::null()) : std::nullopt;
        default:
            // Any other byte is tried as a number; a byte that cannot start one makes number()
            // give nothing.
            return number();
        }
    }

    std::optional<JSONTreeNode> object(int depth)
    {
        ++m_at; // {
        QList<JSONTreeNode::Member> members;
        // positions maps each key to its index in members, so a repeated key is found without
        // scanning the list.
        QHash<QString, qsizetype> positions;
        // An empty object returns at once. Otherwise each pass reads a key, a colon and a value,
        // and a comma starts another pass.
        if (take('}'))
            return JSONTreeNode::object({});
        do {
            skipSpace();
            std::optional<QString> key = string();
            if (!key || !take(':'))
                return std::nullopt;
            std::optional<JSONTreeNode> member = value(depth + 1);
            if (!member)
                return std::nullopt;
            // A key given twice keeps its last value, as Qt's reader does.
            const auto known = positions.constFind(*key);
            // Example: {"b":1,"a":2,"b":3} holds b:3 and a:2 here, which sorting below turns into
            // a:2, b:3.
            if (known != positions.cend()) {
                members[*known].second = std::move(*member);
            } else {
                positions.insert(*key, members.size());
                members.append({std::move(*key), std::move(*member)});
            }
        } while (take(','));
        if (!take('}'))
            return std::nullopt;
        // Sorting waits until every member is in, so the indexes stored in positions stay valid
        // while reading.
        sortMembers(members);
        return JSONTreeNode::object(std::move(members));
    }

    std::optional<JSONTreeNode> array(int depth)
    {
        ++m_at; // [
        QList<JSONTreeNode> elements;
        if (take(']'))
            return JSONTreeNode::array({});
        do {
            std::optional<JSONTreeNode> element = value(depth + 1);
            if (!element)
                return std::nullopt;
            elements.append(std::move(*element));
        } while (take(','));
        if (!take(']'))
            return std::nullopt;
        return JSONTreeNode::array(std::move(elements));
    }

    // Plain bytes are collected as runs and decoded from UTF-8 only when an escape or the closing
    // quote ends the run. Example: "a\nb" flushes "a" at the backslash, adds a newline, restarts
    // the run at "b" and flushes that at the quote.
    std::optional<QString> string()
    {
        if (m_at == m_end || *m_at != '"')
            return std::nullopt;
        ++m_at;
        QString text;
        const char *run = m_at;
        auto flush = [&] { text += QString::fromUtf8(run, m_at - run); };
        while (m_at < m_end && *m_at != '"') {
            if (*m_at != '\\') {
                ++m_at;
                continue;
            }
            flush();
            // A backslash needs at least one byte after it.
            if (m_end - m_at < 2)
                return std::nullopt;
            const char escaped = m_at[1];
            m_at += 2;
            switch (escaped) {
            case '"':
            case '\\':
            case '/':
                text += QLatin1Char(escaped);
                break;
            case 'b':
                text += u'\b';
                break;
            case 'f':
                text += u'\f';
                break;
            case 'n':
                text += u'\n';
                break;
            case 'r':
                text += u'\r';
                break;
            case 't':
                text += u'\t';
                break;
            case 'u': {
                bool ok = false;
                // Four hex digits are required; with fewer than four bytes left, ok stays false
                // and the string fails.
                const ushort unit = m_end - m_at >= 4 ? QByteArray(m_at, 4).toUShort(&ok, 16) : 0;
                if (!ok)
                    return std::nullopt;
                text += QChar(unit); // halves of a pair join up in UTF-16
                m_at += 4;
                break;
            }
            default:
                return std::nullopt;
            }
            run = m_at;
        }
        // Input that ends before a closing quote fails.
        if (m_at == m_end)
            return std::nullopt;
        flush();
        ++m_at; // closing quote
        return text;
    }

    std::optional<JSONTreeNode> number()
    {
        // The token follows JSON's grammar: an optional minus, digits, an optional fraction and an
        // optional exponent. integral stays true only when there is neither a fraction nor an
        // exponent.
        const char *start = m_at;
        bool integral = true;
        if (m_at < m_end && *m_at == '-')
            ++m_at;
        auto digits = [&] {
            const char *from = m_at;
            while (m_at < m_end && *m_at >= '0' && *m_at <= '9')
                ++m_at;
            return m_at > from;
        };
        if (!digits())
            return std::nullopt;
        if (m_at < m_end && *m_at == '.') {
            integral = false;
            ++m_at;
            if (!digits())
                return std::nullopt;
        }
        if (m_at < m_end && (*m_at == 'e' || *m_at == 'E')) {
            integral = false;
            ++m_at;
            if (m_at < m_end && (*m_at == '+' || *m_at == '-'))
                ++m_at;
            if (!digits())
                return std::nullopt;
        }
        const QByteArray token(start, m_at - start);
        if (integral) {
            // The file's own digits (JSON has no leading zeros or plus sign).
            return JSONTreeNode::number(token == "-0" ? QStringLiteral("0") : QString::fromLatin1(token));
        }
        // Fractions and exponents go through double and numberText, so "1.50" shows as "1.5" and
        // "1e2" as "100", as they do on the from() path.
        return JSONTreeNode::number(JSONTreeNode::numberText(token.toDouble()));
    }

    const char *m_at;
    const char *m_end;
};

} // namespace

// Builds the tree from Qt's parsed value and is used when the exact reread gives nothing. Object
// members are sorted as in SourceReader, array elements keep their order, and Null and Undefined
// both become null.
JSONTreeNode JSONTreeNode::from(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Object: {
        const QJsonObject object = value.toObject();
        QList<Member> members;
        members.reserve(object.size());
        for (auto it = object.begin(); it != object.end(); ++it)
            members.append({it.key(), from(it.value())});
        sortMembers(members);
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
        // Any other number, such as 2.5, goes through numberText and shows as "2.5".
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
    // Qt's reader decides success, and its error text is what the caller sees.
    QString error;
    const std::optional<QJsonValue> value = Json::parseFragment(bytes, &error);
    if (!value)
        return Error::make(error);
    // The reread runs only on bytes Qt accepted. When it gives nothing, for example past its depth
    // limit, the tree is built from the QJsonValue instead.
    if (std::optional<JSONTreeNode> exact = SourceReader(bytes).document())
        return std::move(*exact);
    return from(*value);
}
