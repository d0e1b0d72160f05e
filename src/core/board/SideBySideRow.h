#pragma once

#include "core/board/ParsedGitDiff.h"

#include <QList>
#include <QString>
#include <optional>

// One row of a file shown in two columns, old text left and new text right.
struct SideBySideRow
{
    enum class Kind { hunkHeader, note, pair };

    struct Cell
    {
        qint64 lineNumber = 0;
        QChar marker; // ' ', '-' or '+'
        QString text; // without the marker
        ParsedGitDiff::RawLine::Kind kind = ParsedGitDiff::RawLine::Kind::context;

        friend bool operator==(const Cell &, const Cell &) = default;
    };

    QString id; // unique within the rows of one file
    Kind kind = Kind::pair;
    QString text; // the header or note line; empty for a pair
    // A pair has at least one side: both for context, otherwise a deletion
    // on the left and an addition on the right.
    std::optional<Cell> left;
    std::optional<Cell> right;

    friend bool operator==(const SideBySideRow &, const SideBySideRow &) = default;
};

// The rows of one file in display order: per hunk its header, then its lines,
// each deletion run paired with the addition run directly after it. Pure.
QList<SideBySideRow> sideBySideRows(const ParsedGitDiff::FileSection &file);

// How many rows sideBySideRows(file) gives, without making them.
qsizetype sideBySideRowCount(const ParsedGitDiff::FileSection &file);

// The same rows a part at a time, for a file too long to lay out at once:
// each call to appendRows() continues where the last one stopped, and all
// parts together are exactly sideBySideRows(file). Holds its own (shared)
// copy of the file, so it may outlive the caller's and run on any thread.
class SideBySideRowBuilder
{
public:
    explicit SideBySideRowBuilder(ParsedGitDiff::FileSection file);

    const ParsedGitDiff::FileSection &file() const { return m_file; }
    // No rows are left.
    bool atEnd() const;
    // Appends up to `limit` further rows to `rows`; returns how many.
    qsizetype appendRows(QList<SideBySideRow> &rows, qsizetype limit);

private:
    void startBlock(qsizetype i);
    void leaveFinishedHunk();

    ParsedGitDiff::FileSection m_file;
    qsizetype m_hunk = 0;
    bool m_headerDone = false; // the header row of m_hunk is out
    qsizetype m_line = 0; // next line of m_hunk
    qint64 m_oldCounter = 1;
    qint64 m_newCounter = 1;
    QString m_prefix; // "<file id>-h-<hunk>"
    // A run of changed lines being handed out row by row.
    QList<SideBySideRow::Cell> m_removed;
    QList<SideBySideRow::Cell> m_added;
    QString m_blockPrefix;
    qsizetype m_blockRow = 0;
    qsizetype m_blockRows = 0;
};
