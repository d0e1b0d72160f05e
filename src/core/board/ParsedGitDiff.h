#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

// One unified git patch read into files, hunks and classified lines. Pure:
// parsing reads nothing, keeps no state and never fails; text that is not a
// patch gives a model without files.
struct ParsedGitDiff
{
    struct RawLine
    {
        enum class Kind { context, addition, deletion, note };

        Kind kind = Kind::context;
        // Without the leading blank, "+" or "-"; a note keeps its whole line.
        QString text;

        friend bool operator==(const RawLine &, const RawLine &) = default;
    };

    struct Hunk
    {
        QString header; // the whole "@@" line
        qint64 oldStart = 1;
        qint64 newStart = 1;
        QList<RawLine> lines;

        friend bool operator==(const Hunk &, const Hunk &) = default;
    };

    struct FileSection
    {
        // "<old or /dev/null>-><new or /dev/null>#<position>", unique in one parse.
        QString id;
        std::optional<QString> oldPath; // without "a/"
        std::optional<QString> newPath; // without "b/"
        // Every line of the section outside its hunks, starting with its
        // "diff --git " line.
        QStringList metadata;
        QList<Hunk> hunks;

        // The new path, else the old one, else "(unknown file)".
        QString displayPath() const;
        // "old -> new" when the two differ (a missing side reads "/dev/null").
        std::optional<QString> subtitle() const;
        qint64 addedLines() const;
        qint64 removedLines() const;

        friend bool operator==(const FileSection &, const FileSection &) = default;
    };

    QList<FileSection> files;
    qint64 totalAdded = 0;
    qint64 totalRemoved = 0;

    static ParsedGitDiff parse(const QString &text);

    // The first file of a patch of which only `head` has been read yet,
    // as far as its rows are sure to be those of the whole patch's first file:
    // the whole file when the next one begins within `head`, else its lines
    // up to the last one that ends a run of changes (or starts a hunk), once
    // `leastLines` lines of its hunks are read or `head` ends. Only the lines
    // `head` ends with a line break count. Nothing when no hunk of the first
    // file begins within `head`.
    struct Start
    {
        FileSection file;
        bool wholeFile = false;
    };
    static std::optional<Start> parseStart(QStringView head, qsizetype leastLines);

    // The old and new start line of a hunk header; both 1 when the header
    // cannot be read.
    static std::pair<qint64, qint64> parseHunkStart(const QString &header);
    // The path in the rest of a "--- "/"+++ " line or in one half of a
    // "diff --git " line: trimmed, cut at a tab, C-quoting undone, "a/" or "b/"
    // removed; nothing for "/dev/null" or an empty value.
    static std::optional<QString> parsePathSpec(const QString &spec);
    // The text without one pair of wrapping double quotes.
    static QString trimWrappingQuotes(const QString &text);
    // A name as git C-quotes it: the text between the quotes with its escapes
    // undone, octal escapes being bytes of UTF-8 (M\303\244rchen in quotes is
    // Märchen). Nothing when `quoted` is not exactly one quoted name.
    static std::optional<QString> unquoteCPath(QStringView quoted);
    // The length of the quoted name at the start of `text`, closing quote
    // included; -1 when it does not start with one.
    static qsizetype quotedLength(QStringView text);
};

// Moved in memory as they are: a hunk's list of lines grows without moving
// each line one by one.
Q_DECLARE_TYPEINFO(ParsedGitDiff::RawLine, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(ParsedGitDiff::Hunk, Q_RELOCATABLE_TYPE);
