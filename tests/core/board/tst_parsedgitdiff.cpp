/*
 * Checks ParsedGitDiff, which turns git patch text into file sections with paths, metadata lines,
 * hunks and typed lines, plus added and removed totals. Most tables render the whole model as text
 * through describe and compare it with one expected string, so a row states everything the parser
 * made of a patch. Other tables test the static helpers for hunk starts, path specs and C-style
 * unquoting. They also test parseStart, which reads only the beginning of a patch and must agree
 * with sideBySideRows of the full parse. A last test builds a real repository with git and
 * compares every file's counts with git's numstat.
 */
#include "TestSupport.h"
#include "core/board/ParsedGitDiff.h"
#include "core/board/SideBySideRow.h"
#include "core/common/ProcessRunner.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using Kind = ParsedGitDiff::RawLine::Kind;

// Quotes a present value and writes none for nullopt, so an empty path ('') stays distinct from a
// missing one.
QString optionalText(const std::optional<QString> &text)
{
    return text ? QStringLiteral("'%1'").arg(*text) : QStringLiteral("none");
}

// The whole model as text, one line per file, hunk and hunk line, so a table
// row can state everything the parser made of a patch.
QString describe(const ParsedGitDiff &diff)
{
    QStringList out;
    for (const auto &file : diff.files) {
        // One line per file: id, both paths, and how many metadata lines the section kept.
        out << QStringLiteral("file %1 old=%2 new=%3 meta=%4")
                   .arg(file.id, optionalText(file.oldPath), optionalText(file.newPath))
                   .arg(file.metadata.size());
        for (const auto &hunk : file.hunks) {
            out << QStringLiteral(" hunk %1 %2 [%3]").arg(hunk.oldStart).arg(hunk.newStart).arg(hunk.header);
            for (const auto &line : hunk.lines) {
                // Mark per kind: blank for context, + for addition, - for deletion, and a
                // backslash for the remaining kind, the note.
                const char *mark = line.kind == Kind::context ? " "
                    : line.kind == Kind::addition             ? "+"
                    : line.kind == Kind::deletion             ? "-"
                                                              : "\\";
                out << QStringLiteral("  %1|%2").arg(QLatin1String(mark), line.text);
            }
        }
    }
    // Totals over all files come last, so even a parse with no files yields "totals +0 -0".
    out << QStringLiteral("totals +%1 -%2").arg(diff.totalAdded).arg(diff.totalRemoved);
    return out.join(u'\n');
}

QString fixture(const QString &name)
{
    // Reads a patch from the fixtures' gitdiff folder as UTF-8; a missing file stops the whole run
    // through qFatal instead of failing one row.
    QFile file(TestSupport::fixturesPath(QStringLiteral("gitdiff/") + name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return QString::fromUtf8(file.readAll());
}

using TestSupport::git;

using TestSupport::writeFile;

} // namespace

class ParsedGitDiffTest : public QObject
{
    Q_OBJECT

private slots:
    void parsesPatches_data()
    {
        QTest::addColumn<QString>("patch");
        QTest::addColumn<QString>("expected");

        QTest::newRow("empty text") << QString() << "totals +0 -0";
        // Hunks count only inside a file opened by a "diff --git" header, so a plain unified diff
        // gives no files at all.
        QTest::newRow("unified diff without git headers") << "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n"
                                                          << "totals +0 -0";
        // "diff --git" with no blank after it is not taken as a file header.
        QTest::newRow("diff --git without its blank opens nothing") << "diff --git\n@@ -1 +1 @@\n-a\n"
                                                                    << "totals +0 -0";
        QTest::newRow("junk before the first file") << fixture(QStringLiteral("junk-before-first-file.patch"))
                                                    << "file a.txt->a.txt#0 old='a.txt' new='a.txt' meta=5\n"
                                                       " hunk 1 1 [@@ -1,2 +1,2 @@]\n  -|one\n  +|uno\n   |two\n"
                                                       "totals +1 -1";
        // An empty line ends the hunk, and the next @@ line opens a second one in the same file.
        QTest::newRow("empty line closes the hunk") << fixture(QStringLiteral("empty-line-in-hunk.patch"))
                                                    << "file a.txt->a.txt#0 old='a.txt' new='a.txt' meta=7\n"
                                                       " hunk 1 1 [@@ -1,3 +1,3 @@]\n  -|one\n  +|uno\n"
                                                       " hunk 10 10 [@@ -10 +10 @@]\n  -|ten\n  +|diez\n"
                                                       "totals +2 -2";
        // With a combined @@@ header only each line's first character sets its kind: "- a" is a
        // deletion with text " a", " -b" context with text "-b".
        QTest::newRow("combined header") << fixture(QStringLiteral("combined-header.patch"))
                                         << "file m.c->m.c#0 old='m.c' new='m.c' meta=4\n"
                                            " hunk 1 1 [@@@ -1,2 -1,2 +1,2 @@@]\n  -| a\n   |-b\n  +|+c\n"
                                            "totals +1 -1";
        // A start too large for the number type falls back to 1 and 1 for both sides, while the
        // header text is kept as written.
        QTest::newRow("overflowing start") << fixture(QStringLiteral("overflowing-start.patch"))
                                           << "file big.txt->big.txt#0 old='big.txt' new='big.txt' meta=4\n"
                                              " hunk 1 1 [@@ -99999999999999999999,2 +7,2 @@ overflow]\n"
                                              "  -|x\n  +|y\n"
                                              "totals +1 -1";
        QTest::newRow("quoted paths with tab and time stamp")
            << fixture(QStringLiteral("quoted-paths.patch"))
            << "file with space.txt->x.txt#0 old='with space.txt' new='x.txt' meta=4\n"
               " hunk 1 1 [@@ -1 +1 @@]\n  -|a\n  +|b\n"
               "totals +1 -1";
        // CR LF endings read as LF, but a CR inside a line stays part of its text.
        QTest::newRow("CRLF like LF, a lone CR stays")
            << "diff --git a/w b/w\r\n--- a/w\r\n+++ b/w\r\n@@ -1 +1 @@\r\n-a\r\n+b\rc\r\n"
            << "file w->w#0 old='w' new='w' meta=4\n hunk 1 1 [@@ -1 +1 @@]\n  -|a\n  +|b\rc\ntotals +1 -1";
        // The note keeps its full text under the note kind and uses up no count; the bare
        // backslash and the +c after it are not in the hunk.
        QTest::newRow("note, and a bare backslash closes")
            << "diff --git a/n b/n\n@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n\\\n+c\n"
            << "file n->n#0 old='n' new='n' meta=4\n hunk 1 1 [@@ -1 +1 @@]\n  -|a\n"
               "  \\|\\ No newline at end of file\n  +|b\ntotals +1 -1";
        // The /dev/null side takes the name from the "diff --git" line, so both paths are new.txt;
        // meta=5 is the four header lines plus the empty one after the final line feed.
        QTest::newRow("added file takes both paths from the fallback")
            << "diff --git a/new.txt b/new.txt\nnew file mode 100644\n--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,2 @@\n"
               "+a\n+b\n"
            << "file new.txt->new.txt#0 old='new.txt' new='new.txt' meta=5\n hunk 0 1 [@@ -0,0 +1,2 @@]\n"
               "  +|a\n  +|b\ntotals +2 -0";
        // A rename without hunks still gets its paths, one from each side.
        QTest::newRow("pure rename")
            << "diff --git a/old.txt b/new.txt\nsimilarity index 100%\nrename from old.txt\nrename to new.txt\n"
            << "file old.txt->new.txt#0 old='old.txt' new='new.txt' meta=5\ntotals +0 -0";
        // Two equal halves around a blank split the name there, so "my file" stays whole.
        QTest::newRow("equal halves keep a blank path whole")
            << "diff --git a/my file b/my file\nBinary files differ\n"
            << "file my file->my file#0 old='my file' new='my file' meta=3\ntotals +0 -0";
        // A second identical header opens a new section with id #1; "--- b/x" still yields x, and
        // "+++ a/" names nothing, leaving the header's x.
        QTest::newRow("same paths twice, b/ on the old side, a/ alone")
            << "diff --git a/x b/x\n--- b/x\n+++ a/\ndiff --git a/x b/x\n"
            << "file x->x#0 old='x' new='x' meta=3\nfile x->x#1 old='x' new='x' meta=2\ntotals +0 -0";
        // Of two --- lines the later one wins; as it is /dev/null, the old side takes the new
        // side's name, second.
        QTest::newRow("later path line replaces, a /dev/null side takes the other name")
            << "diff --git a/p b/q\n--- a/first\n--- /dev/null\n+++ b/second\n"
            << "file second->second#0 old='second' new='second' meta=5\ntotals +0 -0";
        // A header with only one half gives no fallback names; with "--- /dev/null" both paths
        // stay none.
        QTest::newRow("no fallback with one half") << "diff --git  onlyone \n--- /dev/null\n"
                                                   << "file /dev/null->/dev/null#0 old=none new=none meta=3\n"
                                                      "totals +0 -0";
        // Extra blanks around and between the halves still split them into x and y.
        QTest::newRow("fallback second half keeps its blanks") << "diff --git   a/x  b/y\n"
                                                               << "file x->y#0 old='x' new='y' meta=2\ntotals +0 -0";
    }

    void parsesPatches()
    {
        QFETCH(QString, patch);
        QFETCH(QString, expected);
        QCOMPARE(describe(ParsedGitDiff::parse(patch)), expected);
    }

    // The header's counts say what is content, so a line that looks like a
    // file header stays a line of the hunk while its side has lines left.
    void headerCountsDecideWhatIsContent_data()
    {
        QTest::addColumn<QString>("patch");
        QTest::addColumn<QString>("expected");
        // While the counts have lines left, "--- note" is a deletion with text "-- note" and "+++
        // x" an addition.
        QTest::newRow("deleted -- and added ++ lines")
            << "diff --git a/s b/s\n--- a/s\n+++ b/s\n@@ -1,2 +1,2 @@\n keep\n--- note\n+++ x\n"
            << "file s->s#0 old='s' new='s' meta=4\n hunk 1 1 [@@ -1,2 +1,2 @@]\n   |keep\n  -|-- note\n  +|++ x\n"
               "totals +1 -1";
        // Once -1 +1 are spent, the --- and +++ lines go back to header handling and rename the
        // section to t.
        QTest::newRow("counts used up: the next file header is metadata")
            << "diff --git a/s b/s\n@@ -1 +1 @@\n-a\n+b\n--- a/t\n+++ b/t\n"
            << "file t->t#0 old='t' new='t' meta=4\n hunk 1 1 [@@ -1 +1 @@]\n  -|a\n  +|b\ntotals +1 -1";
        // When the header doesn't match the count pattern, starts fall back to 1 1 and lines are
        // sorted by prefix, so "+++ b/z" becomes the new path.
        QTest::newRow("header the pattern does not match: prefix rules") << "diff --git a/s b/s\n@@ -x +y @@\n+++ b/z\n"
                                                                         << "file s->z#0 old='s' new='z' meta=3\n"
                                                                            " hunk 1 1 [@@ -x +y @@]\ntotals +0 -0";
        // "-3" means one old line and "+3,2" two new ones: ---a, then +++b and +++c fill them, and
        // "+++ d" then names the new path.
        QTest::newRow("missing count is one")
            << "diff --git a/s b/s\n@@ -3 +3,2 @@\n---a\n+++b\n+++c\n+++ d\n"
            << "file s->d#0 old='s' new='d' meta=3\n hunk 3 3 [@@ -3 +3,2 @@]\n  -|--a\n  +|++b\n  +|++c\n"
               "totals +2 -1";
    }

    void headerCountsDecideWhatIsContent()
    {
        QFETCH(QString, patch);
        QFETCH(QString, expected);
        QCOMPARE(describe(ParsedGitDiff::parse(patch)), expected);
    }

    // A final line feed leaves an empty last line; with the hunk's counts spent it lands in
    // metadata, after the header.
    void trailingLineFeedEndsInMetadata()
    {
        const auto diff = ParsedGitDiff::parse(QStringLiteral("diff --git a/x b/x\n@@ -1 +1 @@\n-a\n+b\n"));
        QCOMPARE(diff.files.size(), 1);
        QCOMPARE(diff.files[0].metadata, (QStringList {QStringLiteral("diff --git a/x b/x"), QString()}));
        QCOMPARE(diff.files[0].hunks.size(), 1);
    }

    void hunkStarts_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<qint64>("oldStart");
        QTest::addColumn<qint64>("newStart");
        QTest::newRow("new file") << "@@ -0,0 +1,3 @@" << qint64(0) << qint64(1);
        QTest::newRow("without counts") << "@@ -5 +7 @@" << qint64(5) << qint64(7);
        QTest::newRow("with function") << "@@ -12,4 +12,6 @@ int main()" << qint64(12) << qint64(12);
        // The pattern is found anywhere in the text, not only at its start.
        QTest::newRow("match inside the text") << "xx @@ -2 +3 @@" << qint64(2) << qint64(3);
        QTest::newRow("combined") << "@@@ -1,2 -1,2 +1,3 @@@" << qint64(1) << qint64(1);
        // The largest qint64 is accepted as is.
        QTest::newRow("largest") << "@@ -9223372036854775807 +2 @@" << qint64(9223372036854775807LL) << qint64(2);
        // One past it overflows, and then both starts fall back to 1, not only the overflowing
        // one.
        QTest::newRow("overflow falls back together") << "@@ -9223372036854775808 +2 @@" << qint64(1) << qint64(1);
        // Only ASCII digits count: an Arabic-Indic three leaves the header unmatched, giving 1 1.
        QTest::newRow("non-ASCII digits") << QString::fromUtf8("@@ -\u0663 +2 @@") << qint64(1) << qint64(1);
    }

    void hunkStarts()
    {
        QFETCH(QString, header);
        QFETCH(qint64, oldStart);
        QFETCH(qint64, newStart);
        QCOMPARE(ParsedGitDiff::parseHunkStart(header), std::make_pair(oldStart, newStart));
    }

    void pathSpecs_data()
    {
        QTest::addColumn<QString>("spec");
        QTest::addColumn<QString>("path"); // "<none>" for nothing
        QTest::newRow("prefixed") << "a/x.txt"
                                  << "x.txt";
        QTest::newRow("quoted with a blank") << "\"a/with space.txt\""
                                             << "with space.txt";
        // Text from the tab on, the time stamp with it, and the leading blank are dropped.
        QTest::newRow("tab and time stamp") << " a/x.txt\t2024-01-01 10:00 "
                                            << "x.txt";
        // A bare prefix, /dev/null quoted or not, and a blank spec all give no path.
        QTest::newRow("prefix only") << "a/"
                                     << "<none>";
        QTest::newRow("dev null") << "/dev/null"
                                  << "<none>";
        QTest::newRow("quoted dev null") << "\"/dev/null\""
                                         << "<none>";
        QTest::newRow("blank") << "  \n"
                               << "<none>";
        // Octal escapes inside quotes are bytes, read together as UTF-8.
        QTest::newRow("octal escapes are UTF-8") << "\"a/caf\\303\\251\""
                                                 << "caf\u00e9";
        QTest::newRow("C escapes") << "\"b/say \\\"hi\\\"\\t\\\\x\""
                                   << "say \"hi\"\t\\x";
        // Blanks before the tab belong to the name and are kept.
        QTest::newRow("blanks before the tab are the name's") << "a/ends with blank \t"
                                                              << "ends with blank ";
        // A quoted spec with an escape that can't be read falls back to the raw text inside the
        // quotes, minus the prefix.
        QTest::newRow("broken escape keeps the text") << "\"a/x\\q\""
                                                      << "x\\q";
        // Only one a/ or b/ prefix is removed.
        QTest::newRow("prefix removed once") << "b/b/x"
                                             << "b/x";
        QTest::newRow("no prefix") << "plain"
                                   << "plain";
        // A lone quote character is not read as quoting and comes back unchanged.
        QTest::newRow("single quote char") << "\""
                                           << "\"";
    }

    void pathSpecs()
    {
        QFETCH(QString, spec);
        QFETCH(QString, path);
        const auto parsed = ParsedGitDiff::parsePathSpec(spec);
        QCOMPARE(parsed.value_or(QStringLiteral("<none>")), path);
    }

    // Which names a file section gets when git's header lines have to be
    // read together: blanks, quoting, added, deleted, renamed and copied files.
    void namesOfFileSections_data()
    {
        QTest::addColumn<QString>("patch");
        QTest::addColumn<QString>("oldPath");
        QTest::addColumn<QString>("newPath");

        QTest::newRow("added file with blanks")
            << "diff --git a/test/file with spaces b/test/file with spaces\nnew file mode 100644\n"
               "index 0000000..587be6b\n--- /dev/null\n+++ b/test/file with spaces\t\n@@ -0,0 +1 @@\n+x\n"
            << "test/file with spaces"
            << "test/file with spaces";
        QTest::newRow("deleted file with blanks")
            << "diff --git a/old notes.md b/old notes.md\ndeleted file mode 100644\n--- a/old notes.md\t\n"
               "+++ /dev/null\n@@ -1 +0,0 @@\n-x\n"
            << "old notes.md"
            << "old notes.md";
        // "a b/c b/a b/c" splits into two equal halves, so the name "a b/c" survives its own "
        // b/".
        QTest::newRow("empty added file: equal halves")
            << "diff --git a/a b/c b/a b/c\nnew file mode 100644\nindex 0000000..e69de29\n"
            << "a b/c"
            << "a b/c";
        QTest::newRow("pure rename with blanks")
            << "diff --git a/old name.txt b/new name.txt\nsimilarity index 100%\nrename from old name.txt\n"
               "rename to new name.txt\n"
            << "old name.txt"
            << "new name.txt";
        QTest::newRow("copy") << "diff --git a/src/a b.c b/src/c d.c\nsimilarity index 100%\ncopy from src/a b.c\n"
                                 "copy to src/c d.c\n"
                              << "src/a b.c"
                              << "src/c d.c";
        QTest::newRow("quoted non-ASCII")
            << "diff --git \"a/M\\303\\244rchen\" \"b/M\\303\\244rchen\"\n--- \"a/M\\303\\244rchen\"\n"
               "+++ \"b/M\\303\\244rchen\"\n@@ -1 +1 @@\n-x\n+y\n"
            << "M\u00e4rchen"
            << "M\u00e4rchen";
        QTest::newRow("quoted halves, binary")
            << "diff --git \"a/say \\\"hi\\\".bin\" \"b/say \\\"hi\\\".bin\"\nindex 1..2 100644\nGIT binary patch\n"
            << "say \"hi\".bin"
            << "say \"hi\".bin";
        // One half plain, one quoted; the rename lines give the final names, the quoted one
        // unescaped.
        QTest::newRow("renamed to a quoted name")
            << "diff --git a/plain name \"b/tab\\there\"\nsimilarity index 100%\nrename from plain name\n"
               "rename to \"tab\\there\"\n"
            << "plain name"
            << "tab\there";
        // With only the header line, the quoted half is unescaped, giving x, a tab, then y.
        QTest::newRow("plain and quoted halves") << "diff --git a/x y \"b/x\\ty\"\n"
                                                 << "x y"
                                                 << "x\ty";
    }

    void namesOfFileSections()
    {
        QFETCH(QString, patch);
        QFETCH(QString, oldPath);
        QFETCH(QString, newPath);
        const auto diff = ParsedGitDiff::parse(patch);
        QCOMPARE(diff.files.size(), 1);
        QCOMPARE(diff.files[0].oldPath.value_or("<none>"), oldPath);
        QCOMPARE(diff.files[0].newPath.value_or("<none>"), newPath);
        // subtitle exists exactly when the two paths differ.
        QCOMPARE(diff.files[0].subtitle().has_value(), oldPath != newPath);
    }

    void unquoting_data()
    {
        QTest::addColumn<QString>("quoted");
        QTest::addColumn<QString>("name"); // "<none>" for nothing
        QTest::newRow("plain") << "\"a b\""
                               << "a b";
        // Each C escape maps to its control character, the quote or the backslash.
        QTest::newRow("every escape") << "\"\\a\\b\\t\\n\\v\\f\\r\\\"\\\\\""
                                      << "\a\b\t\n\v\f\r\"\\";
        QTest::newRow("octal bytes of UTF-8") << "\"\\346\\227\\245\\346\\234\\254\""
                                              << "\u65e5\u672c";
        // An octal byte that isn't valid UTF-8 becomes U+FFFD.
        QTest::newRow("octal byte that is not UTF-8") << "\"caf\\351\""
                                                      << "caf\ufffd";
        // Non-ASCII characters inside the quotes pass through untouched.
        QTest::newRow("non-ASCII as is") << "\"\u00e4\\t\U0001F600\""
                                         << "\u00e4\t\U0001F600";
        // An unknown escape, octal above 377, octal of fewer than three digits, a missing or
        // escaped closing quote, or text after it all give no name.
        QTest::newRow("unknown escape") << "\"a\\q\""
                                        << "<none>";
        QTest::newRow("octal out of range") << "\"\\400\""
                                            << "<none>";
        QTest::newRow("short octal") << "\"\\12\""
                                     << "<none>";
        QTest::newRow("unterminated") << "\"abc"
                                      << "<none>";
        QTest::newRow("text after the closing quote") << "\"a\" b"
                                                      << "<none>";
        QTest::newRow("escaped closing quote") << "\"a\\\""
                                               << "<none>";
    }

    void unquoting()
    {
        QFETCH(QString, quoted);
        QFETCH(QString, name);
        QCOMPARE(ParsedGitDiff::unquoteCPath(quoted).value_or("<none>"), name);
    }

    // The start of a patch read only in part: how far it goes.
    void startOfAPatch_data()
    {
        // headLines is how many lines of the patch below are given; leastLines is passed to
        // parseStart as its second argument.
        QTest::addColumn<int>("headLines");
        QTest::addColumn<int>("leastLines");
        QTest::addColumn<QString>("expected"); // the first hunk's lines, or "none"
        QTest::addColumn<bool>("wholeFile");
        // Lines: 0-2 the first file's header, 3 its hunk's, 4-12 the hunk,
        // 13 the next file's.
        QTest::newRow("no hunk read yet") << 3 << 1000 << "none" << false;
        // With the hunk header in, a start exists whose hunk has no lines yet.
        QTest::newRow("a hunk without lines") << 4 << 1000 << "" << false;
        // Eight lines reach "-three"; the unfinished -two -three run is left out, keeping only "
        // one".
        QTest::newRow("a run of changes cut off is left out") << 8 << 1000 << " one" << false;
        // With leastLines 2 the start stops at " four", which settles the rows of the changes
        // before it, though all lines were given; wholeFile stays false.
        QTest::newRow("stops at the line that settles its rows") << 20 << 2 << " one -two -three +2 +3  four" << false;
        // Reaching the next file's header ends the first file, so the start is whole, its note
        // included.
        QTest::newRow("the next file ends it whole")
            << 20 << 1000 << " one -two -three +2 +3  four -five +5 \\" << true;
    }

    void startOfAPatch()
    {
        QFETCH(int, headLines);
        QFETCH(int, leastLines);
        QFETCH(QString, expected);
        QFETCH(bool, wholeFile);
        const QString patch = QStringLiteral(
            "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -1,5 +1,5 @@\n one\n-two\n-three\n+2\n+3\n"
            " four\n-five\n+5\n\\ No newline at end of file\ndiff --git a/g.txt b/g.txt\n--- a/g.txt\n+++ b/g.txt\n"
            "@@ -1 +1 @@\n-x\n+y\n");
        // Keeps the first headLines lines and ends them with a line feed, as a partial read would.
        const QString head = patch.split(u'\n').first(headLines).join(u'\n') + u'\n';
        const auto start = ParsedGitDiff::parseStart(head, leastLines);
        QCOMPARE(start.has_value(), expected != u"none");
        if (!start)
            return;
        QStringList lines;
        for (const auto &line : start->file.hunks.value(0).lines) {
            const char *mark = line.kind == Kind::context ? " "
                : line.kind == Kind::addition             ? "+"
                : line.kind == Kind::deletion             ? "-"
                                                          : "\\";
            // Note lines are shown by their mark alone, without their text.
            lines << QLatin1String(mark) + (line.kind == Kind::note ? QString() : line.text);
        }
        QCOMPARE(lines.join(u' '), expected);
        QCOMPARE(start->wholeFile, wholeFile);
        // The partial file's id equals the id of the full parse's first file.
        QCOMPARE(start->file.id, ParsedGitDiff::parse(patch).files[0].id);
    }

    // Cut after any of its lines, a patch's start shows the first rows of
    // the whole patch's first file, and all of them when it is whole.
    void startShowsTheFirstRows_data()
    {
        QTest::addColumn<QString>("patch");
        QTest::newRow("showcase") << fixture(QStringLiteral("showcase.patch"));
        // The same fixture with CR LF endings, which must give the same rows.
        QTest::newRow("with CR LF") << fixture(QStringLiteral("showcase.patch")).replace(u'\n', QStringLiteral("\r\n"));
        QTest::newRow("quoted paths") << fixture(QStringLiteral("quoted-paths.patch"));
    }

    void startShowsTheFirstRows()
    {
        QFETCH(QString, patch);
        const ParsedGitDiff whole = ParsedGitDiff::parse(patch);
        QVERIFY(!whole.files.isEmpty());
        const QList<SideBySideRow> all = sideBySideRows(whole.files[0]);
        int starts = 0;
        // Cuts the patch just after every line feed in turn.
        for (qsizetype cut = patch.indexOf(u'\n'); cut >= 0; cut = patch.indexOf(u'\n', cut + 1)) {
            // Each cut is tried with leastLines 0, 3 and 1000.
            for (const qsizetype least : {0, 3, 1000}) {
                const auto start = ParsedGitDiff::parseStart(QStringView(patch).first(cut + 1), least);
                if (!start)
                    continue;
                ++starts;
                QCOMPARE(start->file.id, whole.files[0].id);
                const QList<SideBySideRow> rows = sideBySideRows(start->file);
                // Rows from any start must be a prefix of the whole file's rows, and all of them
                // when wholeFile is set.
                QVERIFY(rows.size() <= all.size());
                QCOMPARE(rows, all.first(rows.size()));
                if (start->wholeFile)
                    QCOMPARE(rows, all);
            }
        }
        // At least one cut must yield a start, so the test can't pass by skipping every cut.
        QVERIFY(starts > 0);
    }

    void derivedValues()
    {
        ParsedGitDiff::FileSection file;
        // With no paths at all, displayPath gives a placeholder and there is no subtitle.
        QCOMPARE(file.displayPath(), QStringLiteral("(unknown file)"));
        QCOMPARE(file.subtitle(), std::nullopt);
        // An empty new path makes displayPath fall back to the old one, and the subtitle shows
        // nothing after the arrow.
        file.newPath = QString();
        file.oldPath = QStringLiteral("old.txt");
        QCOMPARE(file.displayPath(), QStringLiteral("old.txt"));
        QCOMPARE(file.subtitle(), std::optional<QString>(QStringLiteral("old.txt -> ")));
        // A missing new path is shown as /dev/null in the subtitle.
        file.newPath.reset();
        QCOMPARE(file.subtitle(), std::optional<QString>(QStringLiteral("old.txt -> /dev/null")));
    }

    // Patches git writes: every file's counts are what git's own numstat says.
    void countsMatchGitNumstat()
    {
        // Builds a two-commit repository in a temporary folder covering modify, delete, add,
        // rename, binary, missing final newline, a blank in a name, CR LF and lines starting with
        // -- or ++.
        QTemporaryDir dir;
        const QString repo = dir.path();
        git(repo, {"init", "-q"});
        git(repo, {"config", "user.email", "t@example.com"});
        git(repo, {"config", "user.name", "T"});
        // autocrlf off keeps the CR LF bytes as written.
        git(repo, {"config", "core.autocrlf", "false"});
        QByteArray longText;
        for (int i = 0; i < 40; ++i)
            longText += "line " + QByteArray::number(i) + "\n";
        writeFile(repo + "/modify.txt", "one\ntwo\nthree\n");
        writeFile(repo + "/delete.txt", "gone\nsoon\n");
        writeFile(repo + "/rename-me.txt", longText);
        writeFile(repo + "/image.bin", QByteArray("\x00\x01\x02\x03", 4));
        writeFile(repo + "/newline.txt", "a\nb\n");
        writeFile(repo + "/my file.txt", "space\n");
        writeFile(repo + "/crlf.txt", "one\r\ntwo\r\n");
        // Deleted "-- note" and added "++ x" appear in the patch as "--- note" and "+++ x", which
        // only the count rule keeps as content.
        writeFile(repo + "/signature.txt", "body\n-- note\n++ kept\nend\n");
        git(repo, {"add", "-A"});
        git(repo, {"commit", "-q", "-m", "before"});

        writeFile(repo + "/modify.txt", "one\n2\nthree\nfour\n");
        QFile::remove(repo + "/delete.txt");
        writeFile(repo + "/added.txt", "fresh\nfile\n");
        QFile::remove(repo + "/rename-me.txt");
        // So --find-renames can pair it with rename-me.txt: forty shared lines and one added.
        writeFile(repo + "/renamed.txt", longText + "one more\n");
        writeFile(repo + "/image.bin", QByteArray("\x00\x09\x08\x07\x06", 5));
        // No final newline, so the patch carries a backslash note line for this file.
        writeFile(repo + "/newline.txt", "a\nb");
        writeFile(repo + "/my file.txt", "spaces\n");
        writeFile(repo + "/crlf.txt", "one\r\n2\r\n");
        writeFile(repo + "/signature.txt", "body\n++ x\n++ kept\nend\n-- added\n");
        git(repo, {"add", "-A"});
        git(repo, {"commit", "-q", "-m", "after"});

        // The patch as the checkpoint service writes it.
        const QStringList range {"--no-ext-diff", "--find-renames", "HEAD~1", "HEAD"};
        const auto diff
            = ParsedGitDiff::parse(QString::fromUtf8(git(repo, QStringList {"diff", "--binary", "--patch"} + range)));
        // -z: "added\tremoved\tpath\0", or for a rename "added\tremoved\t\0old\0new\0".
        const QList<QByteArray> fields = git(repo, QStringList {"diff", "--numstat", "-z"} + range).split('\0');
        QStringList expected;
        // Walks the records: a non-empty path is one field; an empty one means the next two fields
        // are the old and new paths, and the new one is kept.
        for (qsizetype i = 0; i + 1 < fields.size();) {
            const QList<QByteArray> counts = fields[i].split('\t');
            QCOMPARE(counts.size(), 3);
            QString path = QString::fromUtf8(counts[2]);
            ++i;
            if (path.isEmpty()) {
                path = QString::fromUtf8(fields[i + 1]);
                i += 2;
            }
            // Binary files show "-" in numstat; the parser counts them as 0.
            const auto number = [](const QByteArray &n) { return n == "-" ? QByteArray("0") : n; };
            expected << path + u' ' + QString::fromLatin1(number(counts[0])) + u' '
                    + QString::fromLatin1(number(counts[1]));
        }
        QStringList actual;
        for (const auto &file : diff.files)
            actual
                << QStringLiteral("%1 %2 %3").arg(file.displayPath()).arg(file.addedLines()).arg(file.removedLines());
        // Nine files changed, one section each, in the same order as numstat.
        QCOMPARE(actual.size(), 9);
        QCOMPARE(actual, expected);

        // Finds a section by display path, or returns an empty section when none matches.
        const auto byPath = [&](const QString &path) {
            for (const auto &file : diff.files) {
                if (file.displayPath() == path)
                    return file;
            }
            return ParsedGitDiff::FileSection {};
        };
        QCOMPARE(byPath("renamed.txt").subtitle(), std::optional<QString>("rename-me.txt -> renamed.txt"));
        QVERIFY(byPath("image.bin").hunks.isEmpty());
        QCOMPARE(byPath("my file.txt").oldPath, std::optional<QString>("my file.txt"));
        QCOMPARE(byPath("newline.txt").hunks[0].lines.last().kind, Kind::note);
        // Added files carry their new name on the old side too, and deleted files their old name
        // on the new side.
        QCOMPARE(byPath("added.txt").oldPath, std::optional<QString>("added.txt"));
        QCOMPARE(byPath("delete.txt").newPath, std::optional<QString>("delete.txt"));
    }
};

QTEST_GUILESS_MAIN(ParsedGitDiffTest)
#include "tst_parsedgitdiff.moc"
