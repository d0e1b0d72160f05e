/*
 * Checks that sideBySideRows turns the single file ParsedGitDiff::parse finds into hunk header,
 * note and pair rows. Each data row gives hunk text and the expected rows as describe renders
 * them, one line per row. buildsRows then checks that sideBySideRowCount agrees with the list,
 * that each pair cell holds only a matching line kind, and that row ids are unique. It also checks
 * that SideBySideRowBuilder, fed one, two or three rows per call, yields the same list.
 */
#include "core/board/ParsedGitDiff.h"
#include "core/board/SideBySideRow.h"

#include <QtTest>

namespace {

QString cell(const std::optional<SideBySideRow::Cell> &cell)
{
    if (!cell)
        return QStringLiteral("_");
    return QStringLiteral("%1%2%3").arg(cell->lineNumber).arg(cell->marker).arg(cell->text);
}

// One line per row: its id without the file id, then what it shows.
QString describe(const QList<SideBySideRow> &rows, const QString &fileID)
{
    QStringList out;
    for (const auto &row : rows) {
        QString id = row.id;
        // Returning a message instead of a description makes the later QCOMPARE print the
        // offending id rather than a confusing diff.
        if (!id.startsWith(fileID))
            return QStringLiteral("row id without the file id: ") + id;
        // With the file id "a.txt->a.txt#0", a row id "a.txt->a.txt#0-h-0-header" becomes
        // "-h-0-header".
        id = id.mid(fileID.size());
        switch (row.kind) {
        case SideBySideRow::Kind::hunkHeader:
            out << id + QStringLiteral(" header ") + row.text;
            break;
        case SideBySideRow::Kind::note:
            out << id + QStringLiteral(" note ") + row.text;
            break;
        case SideBySideRow::Kind::pair:
            out << id + u' ' + cell(row.left) + QStringLiteral(" | ") + cell(row.right);
            break;
        }
    }
    return out.join(u'\n');
}

} // namespace

class SideBySideRowsTest : public QObject
{
    Q_OBJECT

private slots:
    void buildsRows_data()
    {
        QTest::addColumn<QString>("hunks");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no hunks") << QString() << QString();
        // A header with no lines still yields its header row.
        QTest::newRow("hunk without lines") << "@@ -1 +1 @@\n"
                                            << "-h-0-header header @@ -1 +1 @@";
        QTest::newRow("additions to a new file")
            << "@@ -0,0 +1,2 @@\n+a\n+b\n"
            << "-h-0-header header @@ -0,0 +1,2 @@\n-h-0-plus-2-0 _ | 1+a\n-h-0-plus-2-1 _ | 2+b";
        // A run's deletions and additions are paired index by index, and the longer side's extra
        // lines get "_" opposite. The number after pair or plus is the index just past the run's
        // last raw line, here 4.
        QTest::newRow("three deletions, one addition")
            << "@@ -1,3 +1 @@\n-a\n-b\n-c\n+x\n"
            << "-h-0-header header @@ -1,3 +1 @@\n-h-0-pair-4-0 1-a | 1+x\n-h-0-pair-4-1 2-b | _\n"
               "-h-0-pair-4-2 3-c | _";
        QTest::newRow("one deletion, three additions")
            << "@@ -1 +1,3 @@\n-a\n+x\n+y\n+z\n"
            << "-h-0-header header @@ -1 +1,3 @@\n-h-0-pair-4-0 1-a | 1+x\n-h-0-pair-4-1 _ | 2+y\n"
               "-h-0-pair-4-2 _ | 3+z";
        // An addition before a deletion forms its own plus run, so the deletion becomes a separate
        // pair with an empty right side.
        QTest::newRow("additions before deletions are not paired")
            << "@@ -5,1 +5,1 @@\n+x\n-a\n"
            << "-h-0-header header @@ -5,1 +5,1 @@\n-h-0-plus-1-0 _ | 5+x\n-h-0-pair-2-0 5-a | _";
        QTest::newRow("note separates the runs")
            << "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n"
            << "-h-0-header header @@ -1 +1 @@\n-h-0-pair-1-0 1-a | _\n"
               "-h-0-note-1 note \\ No newline at end of file\n-h-0-plus-3-0 _ | 1+b";
        // Context rows advance both counters, giving 10/12, then 11-old against 13+new, then
        // 12/14. The last context line has empty text, so its cells render as number and space
        // only.
        QTest::newRow("context numbers run on; empty text kept")
            << "@@ -10,3 +12,3 @@ fn\n ctx\n-old\n+new\n \n"
            << "-h-0-header header @@ -10,3 +12,3 @@ fn\n-h-0-row-0 10 ctx | 12 ctx\n-h-0-pair-3-0 11-old | 13+new\n"
               "-h-0-row-3 12  | 14 ";
        QTest::newRow("second hunk, start below one counts from one")
            << "@@ -1 +1 @@\n a\n@@ -0 +0 @@\n-b\n"
            << "-h-0-header header @@ -1 +1 @@\n-h-0-row-0 1 a | 1 a\n-h-1-header header @@ -0 +0 @@\n"
               "-h-1-pair-1-0 1-b | _";
        // Numbers at the top of the 64-bit range stay there instead of
        // wrapping to negative ones.
        QTest::newRow("huge starts, context") << "@@ -9223372036854775806 +9223372036854775807 @@\n a\n b\n c\n"
                                              << "-h-0-header header @@ -9223372036854775806 +9223372036854775807 @@\n"
                                                 "-h-0-row-0 9223372036854775806 a | 9223372036854775807 a\n"
                                                 "-h-0-row-1 9223372036854775807 b | 9223372036854775807 b\n"
                                                 "-h-0-row-2 9223372036854775807 c | 9223372036854775807 c";
        QTest::newRow("huge starts, runs") << "@@ -9223372036854775807 +9223372036854775807 @@\n-a\n-b\n+x\n+y\n"
                                           << "-h-0-header header @@ -9223372036854775807 +9223372036854775807 @@\n"
                                              "-h-0-pair-4-0 9223372036854775807-a | 9223372036854775807+x\n"
                                              "-h-0-pair-4-1 9223372036854775807-b | 9223372036854775807+y";
    }

    void buildsRows()
    {
        QFETCH(QString, hunks);
        QFETCH(QString, expected);
        const auto diff = ParsedGitDiff::parse(QStringLiteral("diff --git a/a.txt b/a.txt\n") + hunks);
        QCOMPARE(diff.files.size(), 1);
        const auto &file = diff.files[0];
        // The file id is built from both paths and an index, and every row id must begin with it.
        QCOMPARE(file.id, QStringLiteral("a.txt->a.txt#0"));
        const auto rows = sideBySideRows(file);
        QCOMPARE(describe(rows, file.id), expected);
        // The count must be computable without building the rows yet still match them.
        QCOMPARE(sideBySideRowCount(file), rows.size());

        QSet<QString> ids;
        for (const auto &row : rows) {
            ids.insert(row.id);
            if (row.kind != SideBySideRow::Kind::pair)
                continue;
            // A pair row never has both sides empty. A context left side demands an identical
            // context right side; otherwise only a deletion may be on the left and only an
            // addition on the right.
            QVERIFY(row.left || row.right);
            if (row.left && row.left->kind == ParsedGitDiff::RawLine::Kind::context) {
                QCOMPARE(row.right->text, row.left->text);
                QCOMPARE(row.right->kind, ParsedGitDiff::RawLine::Kind::context);
            } else {
                QVERIFY(!row.left || row.left->kind == ParsedGitDiff::RawLine::Kind::deletion);
                QVERIFY(!row.right || row.right->kind == ParsedGitDiff::RawLine::Kind::addition);
            }
        }
        // A duplicate row id would make the set smaller than the list.
        QCOMPARE(ids.size(), rows.size());

        // Built a few rows at a time, the parts add up to the same rows.
        for (const qsizetype part : {1, 2, 3}) {
            SideBySideRowBuilder builder(file);
            QList<SideBySideRow> parts;
            // Each call must add at least one row and no more than requested. Once atEnd holds, a
            // further call adds nothing.
            while (!builder.atEnd()) {
                const qsizetype added = builder.appendRows(parts, part);
                QVERIFY(added >= 1 && added <= part);
            }
            QCOMPARE(builder.appendRows(parts, part), 0);
            // The parts must equal the rows built in one go, field by field.
            QCOMPARE(parts, rows);
        }
    }
};

QTEST_GUILESS_MAIN(SideBySideRowsTest)
#include "tst_sidebysiderows.moc"
