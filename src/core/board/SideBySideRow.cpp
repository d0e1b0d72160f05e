/*
 * Lays out one parsed file section as rows for a two-column view, either in one go or a part at a
 * time. sideBySideRows drains a SideBySideRowBuilder with no limit, and sideBySideRowCount walks
 * the same hunk lines by the same pairing rule to count rows without building them. The builder
 * keeps a cursor between calls: the hunk, whether its header row is out, the next line, the old
 * and new line counters, and a pending block of paired cells handed out one row per step. Each
 * hunk's counters restart from its header's starts when its header row goes out.
 */
#include "core/board/SideBySideRow.h"

#include <algorithm>
#include <limits>

namespace {

using LineKind = ParsedGitDiff::RawLine::Kind;

// The counter's line number, then the counter moves on by one. A hunk header
// may name any number that fits 64 bits, so the count stops at the largest
// one instead of running past it.
qint64 takeLineNumber(qint64 &counter)
{
    const qint64 number = counter;
    // The check keeps a header start at the largest qint64 from overflowing the signed increment;
    // later lines then repeat that number.
    if (counter < std::numeric_limits<qint64>::max())
        ++counter;
    return number;
}

// Collects the run of lines of `kind` starting at `i` as cells numbered from
// `counter`; returns the position after the run.
qsizetype collectRun(const QList<ParsedGitDiff::RawLine> &lines, qsizetype i, LineKind kind, QChar marker,
    qint64 &counter, QList<SideBySideRow::Cell> &cells)
{
    while (i < lines.size() && lines[i].kind == kind) {
        cells.append(SideBySideRow::Cell {takeLineNumber(counter), marker, lines[i].text, kind});
        ++i;
    }
    return i;
}

} // namespace

QList<SideBySideRow> sideBySideRows(const ParsedGitDiff::FileSection &file)
{
    QList<SideBySideRow> rows;
    SideBySideRowBuilder builder(file);
    builder.appendRows(rows, std::numeric_limits<qsizetype>::max());
    return rows;
}

qsizetype sideBySideRowCount(const ParsedGitDiff::FileSection &file)
{
    qsizetype rows = 0;
    for (const auto &hunk : file.hunks) {
        ++rows; // the header
        const auto &lines = hunk.lines;
        qsizetype i = 0;
        const auto run = [&](LineKind kind) {
            const qsizetype start = i;
            while (i < lines.size() && lines[i].kind == kind)
                ++i;
            return i - start;
        };
        while (i < lines.size()) {
            switch (lines[i].kind) {
            case LineKind::context:
            case LineKind::note:
                ++rows;
                ++i;
                break;
            case LineKind::deletion: {
                const qsizetype removed = run(LineKind::deletion);
                // A deletion run and the addition run right after it share rows, so the block
                // takes as many rows as its longer run: 3 deletions then 1 addition give 3 rows.
                rows += std::max(removed, run(LineKind::addition));
                break;
            }
            case LineKind::addition:
                // Only an addition run with no deletion run directly before it reaches this case,
                // taking one row per line.
                rows += run(LineKind::addition);
                break;
            }
        }
    }
    return rows;
}

SideBySideRowBuilder::SideBySideRowBuilder(ParsedGitDiff::FileSection file) : m_file(std::move(file))
{
}

bool SideBySideRowBuilder::atEnd() const
{
    // This relies on appendRows having moved m_hunk past a finished hunk before returning.
    return m_blockRow >= m_blockRows && m_hunk >= m_file.hunks.size();
}

// A deletion run with the addition run directly after it, or an addition
// run on its own, starting at line `i` of the current hunk.
void SideBySideRowBuilder::startBlock(qsizetype i)
{
    const auto &lines = m_file.hunks[m_hunk].lines;
    m_removed.clear();
    m_added.clear();
    qsizetype j = i;
    if (lines[i].kind == LineKind::deletion) {
        j = collectRun(lines, j, LineKind::deletion, u'-', m_oldCounter, m_removed);
        j = collectRun(lines, j, LineKind::addition, u'+', m_newCounter, m_added);
        m_blockPrefix = m_prefix + QStringLiteral("-pair-") + QString::number(j) + u'-';
    } else {
        j = collectRun(lines, j, LineKind::addition, u'+', m_newCounter, m_added);
        m_blockPrefix = m_prefix + QStringLiteral("-plus-") + QString::number(j) + u'-';
    }
    m_blockRow = 0;
    // The cells are already numbered, so both counters have moved past the whole block; m_line
    // resumes after it.
    m_blockRows = std::max(m_removed.size(), m_added.size());
    m_line = j;
}

qsizetype SideBySideRowBuilder::appendRows(QList<SideBySideRow> &rows, qsizetype limit)
{
    qsizetype produced = 0;
    while (produced < limit) {
        if (m_blockRow < m_blockRows) {
            // Row k takes the k-th removed and the k-th added cell, and the shorter run leaves its
            // side empty.
            const qsizetype k = m_blockRow++;
            SideBySideRow row {
                m_blockPrefix + QString::number(k), SideBySideRow::Kind::pair, QString(), std::nullopt, std::nullopt};
            if (k < m_removed.size())
                row.left = m_removed[k];
            if (k < m_added.size())
                row.right = m_added[k];
            rows.append(std::move(row));
            ++produced;
            continue;
        }
        if (m_hunk >= m_file.hunks.size())
            break;
        const ParsedGitDiff::Hunk &hunk = m_file.hunks[m_hunk];
        if (!m_headerDone) {
            m_prefix = m_file.id + QStringLiteral("-h-") + QString::number(m_hunk);
            rows.append(SideBySideRow {m_prefix + QStringLiteral("-header"), SideBySideRow::Kind::hunkHeader,
                hunk.header, std::nullopt, std::nullopt});
            ++produced;
            m_headerDone = true;
            m_line = 0;
            // Clamped so that a header starting at 0, as for an added or deleted file, numbers its
            // lines from 1.
            m_oldCounter = std::max<qint64>(hunk.oldStart, 1);
            m_newCounter = std::max<qint64>(hunk.newStart, 1);
            continue;
        }
        const auto &lines = hunk.lines;
        if (m_line >= lines.size()) {
            leaveFinishedHunk();
            continue;
        }
        const qsizetype i = m_line;
        const auto &line = lines[i];
        switch (line.kind) {
        case LineKind::context:
            rows.append(
                SideBySideRow {m_prefix + QStringLiteral("-row-") + QString::number(i), SideBySideRow::Kind::pair,
                    QString(), SideBySideRow::Cell {takeLineNumber(m_oldCounter), u' ', line.text, LineKind::context},
                    SideBySideRow::Cell {takeLineNumber(m_newCounter), u' ', line.text, LineKind::context}});
            ++produced;
            ++m_line;
            break;
        case LineKind::note:
            rows.append(SideBySideRow {m_prefix + QStringLiteral("-note-") + QString::number(i),
                SideBySideRow::Kind::note, line.text, std::nullopt, std::nullopt});
            ++produced;
            ++m_line;
            break;
        case LineKind::deletion:
        case LineKind::addition:
            // startBlock adds no row itself; the next pass hands out the block's first row through
            // the pending-block branch.
            startBlock(i);
            break;
        }
    }
    // Run once more so that a hunk whose last row was the last the limit allowed is left now, and
    // atEnd() reports the end without another call.
    leaveFinishedHunk();
    return produced;
}

// Past a hunk whose rows are all out, so that atEnd() knows when none are
// left.
void SideBySideRowBuilder::leaveFinishedHunk()
{
    // The hunk is left only when its header is out, no block rows are pending and all its lines
    // are used.
    if (m_blockRow < m_blockRows || m_hunk >= m_file.hunks.size() || !m_headerDone
        || m_line < m_file.hunks[m_hunk].lines.size())
        return;
    ++m_hunk;
    m_headerDone = false;
    m_blockRows = m_blockRow = 0;
    m_removed.clear();
    m_added.clear();
}
