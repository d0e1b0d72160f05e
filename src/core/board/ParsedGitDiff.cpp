#include "core/board/ParsedGitDiff.h"

#include "core/common/Logging.h"

#include <QRegularExpression>

namespace {

using Kind = ParsedGitDiff::RawLine::Kind;

const QString kDiffGit = QStringLiteral("diff --git ");
const QString kDevNull = QStringLiteral("/dev/null");

// "@@ -a,b +c,d @@" anywhere in the line; the counts are optional.
const QRegularExpression &hunkHeaderPattern()
{
    thread_local const QRegularExpression pattern(QStringLiteral(R"(@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@)"));
    return pattern;
}

// Lines still to come on each side of the open hunk, as its header counts
// them. Only a header that matches the pattern with readable counts is
// counted; a side that is used up falls back to the plain prefix rules.
struct HunkBudget
{
    bool counted = false;
    qint64 oldLeft = 0;
    qint64 newLeft = 0;

    static HunkBudget fromHeader(const QString &header)
    {
        const auto match = hunkHeaderPattern().match(header);
        if (!match.hasMatch())
            return {};
        const auto count = [&](int group, bool *ok) -> qint64 {
            if (!match.hasCaptured(group)) {
                *ok = true;
                return 1;
            }
            return match.capturedView(group).toLongLong(ok);
        };
        bool oldOk = false;
        bool newOk = false;
        const qint64 oldCount = count(2, &oldOk);
        const qint64 newCount = count(4, &newOk);
        if (!oldOk || !newOk)
            return {};
        return HunkBudget {true, oldCount, newCount};
    }
};

struct MutableHunk
{
    QString header;
    qint64 oldStart = 1;
    qint64 newStart = 1;
    QList<ParsedGitDiff::RawLine> lines;
    HunkBudget budget;
};

struct MutableFile
{
    std::optional<QString> oldPath;
    std::optional<QString> newPath;
    // A "--- " or "+++ " line was read (its path may be /dev/null).
    bool oldLineSeen = false;
    bool newLineSeen = false;
    // The names of git's "rename from/to" and "copy from/to" lines.
    std::optional<QString> movedFrom;
    std::optional<QString> movedTo;
    QStringList metadata;
    QList<ParsedGitDiff::Hunk> hunks;
};

// The name in a "rename from"/"copy to"… line: git writes it without a
// prefix, C-quoted when it has to be.
std::optional<QString> extendedHeaderName(QStringView rest)
{
    if (rest.isEmpty())
        return std::nullopt;
    if (rest.startsWith(u'"')) {
        if (auto name = ParsedGitDiff::unquoteCPath(rest))
            return name;
    }
    return rest.toString();
}

class Parser
{
public:
    void feed(QStringView line)
    {
        if (line.startsWith(kDiffGit)) {
            flush();
            m_file.emplace();
            m_hunkLines = 0;
            m_file->metadata.append(line.toString());
            return;
        }
        if (!m_file)
            return;
        if (line.startsWith(u"@@")) {
            closeHunk();
            m_hunk.emplace();
            m_settledLines = 0;
            m_hunk->header = line.toString();
            const auto [oldStart, newStart] = ParsedGitDiff::parseHunkStart(m_hunk->header);
            m_hunk->oldStart = oldStart;
            m_hunk->newStart = newStart;
            m_hunk->budget = HunkBudget::fromHeader(m_hunk->header);
            return;
        }
        if (m_hunk && appendToHunk(line)) {
            ++m_hunkLines;
            return;
        }
        closeHunk();
        if (line.startsWith(u"--- ")) {
            m_file->oldPath = ParsedGitDiff::parsePathSpec(line.mid(4).toString());
            m_file->oldLineSeen = true;
        } else if (line.startsWith(u"+++ ")) {
            m_file->newPath = ParsedGitDiff::parsePathSpec(line.mid(4).toString());
            m_file->newLineSeen = true;
        } else if (m_file->hunks.isEmpty()) {
            readExtendedHeader(line);
        }
        m_file->metadata.append(line.toString());
    }

    QList<MutableFile> finish()
    {
        flush();
        return std::move(m_files);
    }

    // Files begun so far, the open one included.
    qsizetype fileCount() const { return m_files.size() + (m_file ? 1 : 0); }
    // Lines of hunks read into the open file.
    qsizetype hunkLines() const { return m_hunkLines; }
    // Whether every line read into the open file so far has its row for good:
    // the open hunk's last line ended a run of changes (a context line or a
    // note) or the hunk has no lines yet. A later line may still pair with
    // the changes after the last such line.
    bool settled() const { return !m_hunk || m_settledLines == m_hunk->lines.size(); }

    // The open file, whole when `ended` (the next file begins), else as far
    // as its rows are sure (see settled()): the lines of its open hunk after
    // the last settled one are left out.
    std::optional<MutableFile> takeOpenFile(bool ended)
    {
        if (m_hunk && !ended)
            m_hunk->lines.resize(m_settledLines);
        closeHunk();
        return std::exchange(m_file, std::nullopt);
    }

private:
    void readExtendedHeader(QStringView line)
    {
        for (const QStringView from : {u"rename from ", u"copy from "}) {
            if (line.startsWith(from))
                m_file->movedFrom = extendedHeaderName(line.mid(from.size()));
        }
        for (const QStringView to : {u"rename to ", u"copy to "}) {
            if (line.startsWith(to))
                m_file->movedTo = extendedHeaderName(line.mid(to.size()));
        }
    }

    // False when the line does not belong to the open hunk.
    bool appendToHunk(QStringView line)
    {
        HunkBudget &budget = m_hunk->budget;
        if (line.startsWith(u'+') && ((budget.counted && budget.newLeft > 0) || !line.startsWith(u"+++"))) {
            m_hunk->lines.append({Kind::addition, line.mid(1).toString()});
            --budget.newLeft;
            return true;
        }
        if (line.startsWith(u'-') && ((budget.counted && budget.oldLeft > 0) || !line.startsWith(u"---"))) {
            m_hunk->lines.append({Kind::deletion, line.mid(1).toString()});
            --budget.oldLeft;
            return true;
        }
        if (line.startsWith(u' ')) {
            m_hunk->lines.append({Kind::context, line.mid(1).toString()});
            m_settledLines = m_hunk->lines.size();
            --budget.oldLeft;
            --budget.newLeft;
            return true;
        }
        if (line.startsWith(u"\\ ")) {
            m_hunk->lines.append({Kind::note, line.toString()});
            m_settledLines = m_hunk->lines.size();
            return true;
        }
        return false;
    }

    void closeHunk()
    {
        if (!m_hunk)
            return;
        m_file->hunks.append(ParsedGitDiff::Hunk {
            std::move(m_hunk->header), m_hunk->oldStart, m_hunk->newStart, std::move(m_hunk->lines)});
        m_hunk.reset();
    }

    void flush()
    {
        closeHunk();
        if (m_file) {
            m_files.append(std::move(*m_file));
            m_file.reset();
        }
    }

    std::optional<MutableFile> m_file;
    std::optional<MutableHunk> m_hunk;
    qsizetype m_settledLines = 0; // of the open hunk
    qsizetype m_hunkLines = 0; // of the open file
    QList<MutableFile> m_files;
};

std::optional<QString> withoutSidePrefix(QStringView half)
{
    if (!half.startsWith(u"a/") && !half.startsWith(u"b/"))
        return std::nullopt;
    return half.mid(2).toString();
}

// The names of a "diff --git " line whose halves can be told apart without
// guessing: C-quoted halves, or "a/X b/X" with both halves naming the same X
// (X may hold blanks). Nothing for any other line.
std::optional<std::pair<QString, QString>> exactHalves(QStringView rest)
{
    if (rest.startsWith(u'"')) {
        // A quoted first half ends at its closing quote.
        const qsizetype close = ParsedGitDiff::quotedLength(rest);
        if (close < 0 || close >= rest.size() || rest[close] != u' ')
            return std::nullopt;
        const auto first = ParsedGitDiff::unquoteCPath(rest.first(close));
        const QStringView secondText = rest.mid(close + 1);
        const auto second = secondText.startsWith(u'"') ? ParsedGitDiff::unquoteCPath(secondText)
                                                        : std::optional<QString>(secondText.toString());
        if (!first || !second)
            return std::nullopt;
        const auto oldName = withoutSidePrefix(*first);
        const auto newName = withoutSidePrefix(*second);
        if (!oldName || !newName)
            return std::nullopt;
        return std::make_pair(*oldName, *newName);
    }
    if (rest.endsWith(u'"')) {
        // A plain first half and a quoted second one: the quoted half starts
        // at the first blank-and-quote from which the rest reads as one
        // quoted name.
        for (qsizetype at = rest.indexOf(u" \""); at >= 0; at = rest.indexOf(u" \"", at + 1)) {
            const QStringView secondText = rest.mid(at + 1);
            if (ParsedGitDiff::quotedLength(secondText) != secondText.size())
                continue;
            const auto second = ParsedGitDiff::unquoteCPath(secondText);
            const auto oldName = withoutSidePrefix(rest.first(at));
            const auto newName = second ? withoutSidePrefix(*second) : std::nullopt;
            if (oldName && newName)
                return std::make_pair(*oldName, *newName);
        }
        return std::nullopt;
    }
    // "a/X b/X": the blank in the middle splits two equal names.
    if (rest.size() % 2 == 0)
        return std::nullopt;
    const qsizetype middle = rest.size() / 2;
    if (rest[middle] != u' ')
        return std::nullopt;
    const auto oldName = withoutSidePrefix(rest.first(middle));
    const auto newName = withoutSidePrefix(rest.mid(middle + 1));
    if (!oldName || !newName || *oldName != *newName || oldName->isEmpty())
        return std::nullopt;
    return std::make_pair(*oldName, *newName);
}

// The two halves of a "diff --git " line: the rest split once at a blank,
// blanks before the first half skipped, the second half taken whole.
std::optional<std::pair<QString, QString>> fallbackHalves(const QString &diffGitLine)
{
    const QStringView rest = QStringView(diffGitLine).mid(kDiffGit.size());
    qsizetype start = 0;
    while (start < rest.size()) {
        const qsizetype blank = rest.indexOf(u' ', start);
        if (blank < 0)
            return std::nullopt; // one piece only
        if (blank == start) {
            start = blank + 1; // an empty piece is skipped
            continue;
        }
        const QStringView first = rest.mid(start, blank - start);
        const QStringView second = rest.mid(blank + 1);
        if (second.isEmpty())
            return std::nullopt;
        return std::make_pair(first.toString(), second.toString());
    }
    return std::nullopt;
}

// The section of the `n`th file of a patch, its names settled.
ParsedGitDiff::FileSection fileSection(MutableFile &file, qsizetype n)
{
    using FileSection = ParsedGitDiff::FileSection;
    FileSection section;
    section.oldPath = file.oldPath;
    section.newPath = file.newPath;
    // An added or deleted file names itself on its other side.
    if (!section.oldPath && file.oldLineSeen)
        section.oldPath = file.newPath;
    if (!section.newPath && file.newLineSeen)
        section.newPath = file.oldPath;
    if (!section.oldPath)
        section.oldPath = file.movedFrom;
    if (!section.newPath)
        section.newPath = file.movedTo;
    if (!section.oldPath || !section.newPath) {
        const QString &diffGitLine = file.metadata.first();
        std::optional<QString> fallbackOld;
        std::optional<QString> fallbackNew;
        if (const auto exact = exactHalves(QStringView(diffGitLine).mid(kDiffGit.size()))) {
            fallbackOld = exact->first;
            fallbackNew = exact->second;
        } else if (const auto halves = fallbackHalves(diffGitLine)) {
            fallbackOld = ParsedGitDiff::parsePathSpec(halves->first);
            fallbackNew = ParsedGitDiff::parsePathSpec(halves->second);
        }
        if (!section.oldPath)
            section.oldPath = fallbackOld;
        if (!section.newPath)
            section.newPath = fallbackNew;
    }
    section.id = section.oldPath.value_or(kDevNull) + QStringLiteral("->") + section.newPath.value_or(kDevNull) + u'#'
        + QString::number(n);
    section.metadata = std::move(file.metadata);
    section.hunks = std::move(file.hunks);
    return section;
}

// Calls `take(line)` for each line of `text` while it returns true; the text
// after the last line break is a line only when `last` says so. A line ends
// at "\n" or "\r\n"; a lone "\r" stays in its line.
template<typename Take> void forEachLine(QStringView text, bool last, Take &&take)
{
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = text.indexOf(u'\n', start);
        if (end < 0) {
            if (last)
                take(text.mid(start));
            return;
        }
        qsizetype length = end - start;
        if (length > 0 && text[end - 1] == u'\r')
            --length;
        if (!take(text.mid(start, length)))
            return;
        start = end + 1;
    }
}

qint64 countLines(const QList<ParsedGitDiff::Hunk> &hunks, Kind kind)
{
    qint64 count = 0;
    for (const auto &hunk : hunks) {
        for (const auto &line : hunk.lines) {
            if (line.kind == kind)
                ++count;
        }
    }
    return count;
}

} // namespace

QString ParsedGitDiff::FileSection::displayPath() const
{
    if (newPath && !newPath->isEmpty())
        return *newPath;
    if (oldPath && !oldPath->isEmpty())
        return *oldPath;
    return QStringLiteral("(unknown file)");
}

std::optional<QString> ParsedGitDiff::FileSection::subtitle() const
{
    const QString oldSide = oldPath.value_or(kDevNull);
    const QString newSide = newPath.value_or(kDevNull);
    if (oldSide == newSide)
        return std::nullopt;
    return oldSide + QStringLiteral(" -> ") + newSide;
}

qint64 ParsedGitDiff::FileSection::addedLines() const
{
    return countLines(hunks, Kind::addition);
}

qint64 ParsedGitDiff::FileSection::removedLines() const
{
    return countLines(hunks, Kind::deletion);
}

ParsedGitDiff ParsedGitDiff::parse(const QString &text)
{
    Parser parser;
    forEachLine(text, true, [&](QStringView line) {
        parser.feed(line);
        return true;
    });

    ParsedGitDiff diff;
    QList<MutableFile> collected = parser.finish();
    diff.files.reserve(collected.size());
    for (qsizetype n = 0; n < collected.size(); ++n)
        diff.files.append(fileSection(collected[n], n));
    for (const auto &section : std::as_const(diff.files)) {
        diff.totalAdded += section.addedLines();
        diff.totalRemoved += section.removedLines();
    }
    // A large patch takes a while to parse: the debug line says how large.
    qCDebug(lcBoard) << "parsed a patch of" << text.size() << "characters into" << diff.files.size() << "files";
    return diff;
}

std::optional<ParsedGitDiff::Start> ParsedGitDiff::parseStart(QStringView head, qsizetype leastLines)
{
    Parser parser;
    Start start;
    forEachLine(head, false, [&](QStringView line) {
        if (parser.fileCount() > 0 && line.startsWith(kDiffGit)) {
            start.wholeFile = true; // the next file begins
            return false;
        }
        parser.feed(line);
        return parser.hunkLines() < leastLines || !parser.settled();
    });
    std::optional<MutableFile> file = parser.takeOpenFile(start.wholeFile);
    if (!file || file->hunks.isEmpty())
        return std::nullopt;
    start.file = fileSection(*file, 0);
    return start;
}

std::pair<qint64, qint64> ParsedGitDiff::parseHunkStart(const QString &header)
{
    const auto match = hunkHeaderPattern().match(header);
    if (!match.hasMatch())
        return {1, 1};
    bool oldOk = false;
    bool newOk = false;
    const qint64 oldStart = match.capturedView(1).toLongLong(&oldOk);
    const qint64 newStart = match.capturedView(3).toLongLong(&newOk);
    if (!oldOk || !newOk)
        return {1, 1};
    return {oldStart, newStart};
}

std::optional<QString> ParsedGitDiff::parsePathSpec(const QString &spec)
{
    QString value = spec.trimmed();
    if (value.isEmpty())
        return std::nullopt;
    // Git ends a name that holds a blank with a tab, so blanks before the
    // tab belong to the name.
    if (const qsizetype tab = spec.indexOf(u'\t'); tab >= 0) {
        value = spec.first(tab);
        while (!value.isEmpty() && value.front().isSpace())
            value.remove(0, 1);
    }
    if (auto unquoted = unquoteCPath(value))
        value = std::move(*unquoted);
    else
        value = trimWrappingQuotes(value);
    if (value == kDevNull)
        return std::nullopt;
    if (value.startsWith(QStringLiteral("a/")) || value.startsWith(QStringLiteral("b/")))
        value.remove(0, 2);
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

QString ParsedGitDiff::trimWrappingQuotes(const QString &text)
{
    if (text.size() > 1 && text.startsWith(u'"') && text.endsWith(u'"'))
        return text.mid(1, text.size() - 2);
    return text;
}

qsizetype ParsedGitDiff::quotedLength(QStringView text)
{
    if (!text.startsWith(u'"'))
        return -1;
    for (qsizetype i = 1; i < text.size(); ++i) {
        if (text[i] == u'\\')
            ++i; // the escaped character, whatever it is
        else if (text[i] == u'"')
            return i + 1;
    }
    return -1;
}

std::optional<QString> ParsedGitDiff::unquoteCPath(QStringView quoted)
{
    if (quoted.size() < 2 || quotedLength(quoted) != quoted.size())
        return std::nullopt;
    // Octal escapes are bytes of the name's UTF-8 text, so the name is put
    // together as bytes and read as UTF-8 at the end.
    QByteArray bytes;
    bytes.reserve(quoted.size());
    const QStringView inner = quoted.mid(1, quoted.size() - 2);
    for (qsizetype i = 0; i < inner.size(); ++i) {
        if (inner[i] != u'\\') {
            qsizetype end = inner.indexOf(u'\\', i);
            if (end < 0)
                end = inner.size();
            bytes += inner.mid(i, end - i).toUtf8();
            i = end - 1;
            continue;
        }
        if (++i >= inner.size())
            return std::nullopt;
        const char16_t e = inner[i].unicode();
        switch (e) {
        case u'a':
            bytes += '\a';
            break;
        case u'b':
            bytes += '\b';
            break;
        case u't':
            bytes += '\t';
            break;
        case u'n':
            bytes += '\n';
            break;
        case u'v':
            bytes += '\v';
            break;
        case u'f':
            bytes += '\f';
            break;
        case u'r':
            bytes += '\r';
            break;
        case u'"':
            bytes += '"';
            break;
        case u'\\':
            bytes += '\\';
            break;
        default: {
            // Three octal digits, the first at most 3.
            if (i + 2 >= inner.size())
                return std::nullopt;
            int value = 0;
            for (int k = 0; k < 3; ++k) {
                const char16_t digit = inner[i + k].unicode();
                if (digit < u'0' || digit > u'7')
                    return std::nullopt;
                value = value * 8 + (digit - u'0');
            }
            if (value > 0xff)
                return std::nullopt;
            bytes += char(value);
            i += 2;
        }
        }
    }
    return QString::fromUtf8(bytes);
}
