#pragma once

#include <QString>

#include <optional>

// Text helpers shared by every subsystem. Lengths are counted in
// user-perceived characters (extended grapheme clusters), never in UTF-16
// code units, so a cut never splits an emoji or a combining sequence.
namespace Text {

// Removes Unicode white space and line breaks at both ends.
QString trimmed(const QString &text);
bool isBlank(const QString &text);
// The text trimmed as above; nothing when it is absent or blank.
std::optional<QString> trimmedOrNothing(const std::optional<QString> &text);

qsizetype graphemeCount(const QString &text);
// The first `limit` graphemes; when the text was longer, `suffix` is added.
QString cutToGraphemes(const QString &text, qsizetype limit, const QString &suffix = QString());
// What a view shows of a text that may be of any length: its first `limit`
// graphemes, ending in "…" when the text goes on. No view shows more of one
// text than this at once, and measuring it costs what the head does, not
// the whole text.
inline constexpr qsizetype kDisplayHeadLimit = 1000;
QString displayHead(const QString &text, qsizetype limit = kDisplayHeadLimit);
// The last `limit` graphemes.
QString lastGraphemes(const QString &text, qsizetype limit);

// One shell argument in single quotes; a single quote inside becomes '"'"'.
QString shellSingleQuoted(const QString &text);

} // namespace Text
