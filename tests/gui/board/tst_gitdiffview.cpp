/*
 * Drives the diff sheet directly, with no main window, through small patches written inline. Each
 * test builds the sheet and then checks its widgets by object name: the header labels and pills,
 * the file list, the file header, the rows view and the empty notices. Long patches exercise the
 * rows view's worker. Its rows arrive in parts through rowsAppended and end with rowsFinished, so
 * tests wait on isFinished and compare against sideBySideRows of the parsed file. Tests that
 * delete or close the sheet mid-work then drain the global thread pool and posted events, so any
 * late result from the worker is delivered before the test ends.
 */
#include "core/board/SideBySideRow.h"
#include "gui/board/DiffRowsView.h"
#include "gui/board/GitDiffFileList.h"
#include "gui/board/GitDiffStyle.h"
#include "gui/board/GitDiffView.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/ElidedLabel.h"
#include "gui/common/PillLabel.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QtTest>

namespace {

// Three files and what they yield. The first has two hunks, +2 and -1, and gives six rows: header,
// changed pair, context, header, context, added. The second is a rename with +1 and -1. The third
// is binary and has no hunks. Together they give the totals +3 and -2 checked below.
const QString kThreeFiles = QStringLiteral(
    "diff --git a/src/first.cpp b/src/first.cpp\n"
    "--- a/src/first.cpp\n+++ b/src/first.cpp\n"
    "@@ -1,2 +1,2 @@\n-int a;\n+int b;\n ctx\n"
    "@@ -10 +10,2 @@\n x\n+y\n"
    "diff --git a/old/name.txt b/new/name.txt\n"
    "similarity index 90%\nrename from old/name.txt\nrename to new/name.txt\n"
    "--- a/old/name.txt\n+++ b/new/name.txt\n@@ -3 +3 @@\n-before\n+after\n"
    "diff --git a/image.png b/image.png\nindex 1111111..2222222 100644\nBinary files a/image.png and b/image.png "
    "differ\n");

// Counts how often the sheet asks to be dismissed, so a test can tell a request from an actual
// close.
struct Dismissals
{
    int count = 0;
    // The lambda holds `this`, so a Dismissals must outlive the sheet it is given to; each test
    // declares it before the view for that reason.
    std::function<void()> callback()
    {
        return [this] { ++count; };
    }
};

// Reads a header text whether the sheet uses a plain or an eliding label under that object name.
QString labelText(const QWidget *root, const QString &name)
{
    if (const auto *label = root->findChild<QLabel *>(name))
        return label->text();
    if (const auto *elided = root->findChild<ElidedLabel *>(name))
        return elided->text();
    // A missing child gives a readable "<no name>" text, so QCOMPARE fails showing the name
    // instead of crashing on a null pointer.
    return QStringLiteral("<no %1>").arg(name);
}

// A patch of one file whose single hunk has `lines` context lines.
QString longPatch(int lines)
{
    // The hunk header declares `lines` lines on both sides and every body line is context, so the
    // rows are one hunk header plus one row per line: 50000 gives 50001.
    QString patch = QStringLiteral("diff --git a/long.txt b/long.txt\n@@ -1,%1 +1,%1 @@\n").arg(lines);
    for (int i = 0; i < lines; ++i)
        patch += QStringLiteral(" line %1\n").arg(i);
    return patch;
}

// A long first file of every kind of row (runs longer than a part of the
// worker's, notes, wrapping, tabs and text that is not ASCII) and a short
// second one.
QString mixedPatch(int blocks)
{
    // Each block is 12 context lines with tabs, 9 non-ASCII deletions, one 400-character addition,
    // a no-newline note and 5 short additions. The blocks start at 1, 101, 201 and so on.
    QString patch = QStringLiteral("diff --git a/mixed.txt b/mixed.txt\n--- a/mixed.txt\n+++ b/mixed.txt\n");
    for (int block = 0; block < blocks; ++block) {
        patch += QStringLiteral("@@ -%1,40 +%1,40 @@ block %2\n").arg(block * 100 + 1).arg(block);
        for (int i = 0; i < 12; ++i)
            patch += QStringLiteral(" context %1\twith a tab\n").arg(i);
        for (int i = 0; i < 9; ++i)
            patch += QStringLiteral("-M\u00e4rchen %1 \u4e2d\u6587\n").arg(i);
        patch += QStringLiteral("+%1\n").arg(QString(400, u'w'));
        patch += QStringLiteral("\\ No newline at end of file\n");
        for (int i = 0; i < 5; ++i)
            patch += QStringLiteral("+added %1\n").arg(i);
    }
    // One hunk of 3000 additions in a row, longer than a single part of the worker's output, so a
    // single run spans several parts.
    patch += QStringLiteral("@@ -90000 +90000,3000 @@\n");
    for (int i = 0; i < 3000; ++i)
        patch += QStringLiteral("+one long run %1\n").arg(i);
    // The short second file gives closingWhileRowsAreMade a file whose rows are built at once.
    patch += QStringLiteral("diff --git a/short.txt b/short.txt\n@@ -1 +1 @@\n-a\n+b\n");
    return patch;
}

// The heights of the view's rows, and those the same rows get when laid out
// at once at the same width.
std::pair<QList<int>, QList<int>> heightsAndAtOnce(DiffRowsView *rows)
{
    QList<int> heights;
    // Read before the reference is built, so these are the heights the live view reached through
    // its parts and resizes.
    for (qsizetype i = 0; i < rows->rows().size(); ++i)
        heights.append(rows->rowHeight(i));
    // A separate view given every row in one setRows call is the layout the incremental one must
    // match.
    DiffRowsView reference;
    reference.resize(rows->size());
    // The scroll bar is always on so the reference's viewport width does not depend on whether its
    // content overflows.
    reference.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Shown first so it has a real width when the rows are laid out.
    reference.show();
    reference.setRows(rows->rows());
    QList<int> atOnce;
    // With unequal viewport widths the heights cannot be compared; the empty list then makes the
    // caller's QCOMPARE fail.
    if (reference.viewport()->width() != rows->viewport()->width())
        return {heights, {}};
    for (qsizetype i = 0; i < reference.rows().size(); ++i)
        atOnce.append(reference.rowHeight(i));
    return {heights, atOnce};
}

} // namespace

// Each slot builds its own sheet on the stack or heap and tears it down before the next.
class GitDiffViewTest : public QObject
{
    Q_OBJECT

private slots:
    // Applied once for the whole run so colours and metrics match the dark appearance that
    // colourTable checks.
    void initTestCase() { DarkAppearance::apply(*qApp); }

    void emptyPatchShowsHeaderAndEmptyState()
    {
        Dismissals dismissals;
        // An empty patch parses to no files, so the sheet shows only the header with zero totals
        // and the empty state.
        GitDiffView view(QString(), 1400.0, dismissals.callback());
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(labelText(&view, "diffTitle"), QStringLiteral("Git Diff"));
        QCOMPARE(labelText(&view, "filesChangedLabel"), QStringLiteral("0 files changed"));
        QCOMPARE(view.findChild<PillLabel *>("addedTotalPill")->text(), QStringLiteral("+0"));
        QCOMPARE(view.findChild<PillLabel *>("removedTotalPill")->text(), QStringLiteral("-0"));
        QVERIFY(view.findChild<QToolButton *>("closeButton")->isVisible());
        QVERIFY(view.findChild<QWidget *>("emptyState")->isVisible());
        QCOMPARE(labelText(&view, "emptyStateTitle"), QStringLiteral("No diff content available."));
        QCOMPARE(labelText(&view, "emptyStateDetail"), QStringLiteral("The patch did not include any file hunks."));
        // With no files there is no file list at all, and nothing is selected.
        QVERIFY(!view.findChild<GitDiffFileList *>());
        QVERIFY(!view.selectedFileID());
    }

    void fileListSelectsAndShowsFiles()
    {
        Dismissals dismissals;
        GitDiffView view(kThreeFiles, 1400.0, dismissals.callback());
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(labelText(&view, "filesChangedLabel"), QStringLiteral("3 files changed"));
        QCOMPARE(view.findChild<PillLabel *>("addedTotalPill")->text(), QStringLiteral("+3"));
        QCOMPARE(view.findChild<PillLabel *>("removedTotalPill")->text(), QStringLiteral("-2"));

        GitDiffFileList *list = view.fileList();
        QCOMPARE(list->objectName(), QStringLiteral("fileList"));
        QCOMPARE(list->model()->rowCount(), 3);
        const auto files = view.parsedDiff().files;
        // Card texts are path, added, removed and hunk count; the renamed file shows its new path
        // and the binary file shows zero hunks.
        QCOMPARE(GitDiffFileList::cardTexts(files[0]), (QStringList {"src/first.cpp", "+2", "-1", "2 hunks"}));
        QCOMPARE(GitDiffFileList::cardTexts(files[1]), (QStringList {"new/name.txt", "+1", "-1", "1 hunks"}));
        QCOMPARE(GitDiffFileList::cardTexts(files[2]), (QStringList {"image.png", "+0", "-0", "0 hunks"}));

        // The first file is selected on opening and its pane shown.
        QCOMPARE(view.selectedFileID(), std::optional<QString>(files[0].id));
        QCOMPARE(list->selectedFileID(), std::optional<QString>(files[0].id));
        QCOMPARE(labelText(&view, "fileHeaderPath"), QStringLiteral("src/first.cpp"));
        QVERIFY(!view.findChild<ElidedLabel *>("fileHeaderSubtitle")->isVisible());
        QCOMPARE(view.findChild<PillLabel *>("beforeLabel")->text(), QStringLiteral("Before"));
        QCOMPARE(view.findChild<PillLabel *>("afterLabel")->text(), QStringLiteral("After"));
        QVERIFY(view.rowsView()->isVisible());
        // Six rows: the -int a / +int b pair shares one row, so three body lines become two rows
        // after the first header.
        QCOMPARE(view.rowsView()->rows().size(), 6);

        // A click on the renamed file: its new path, and old -> new below.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->cardRect(1).center());
        QCOMPARE(view.selectedFileID(), std::optional<QString>(files[1].id));
        QCOMPARE(list->selectedFileID(), std::optional<QString>(files[1].id));
        QCOMPARE(labelText(&view, "fileHeaderPath"), QStringLiteral("new/name.txt"));
        QVERIFY(view.findChild<ElidedLabel *>("fileHeaderSubtitle")->isVisible());
        QCOMPARE(labelText(&view, "fileHeaderSubtitle"), QStringLiteral("old/name.txt -> new/name.txt"));

        // The binary file has no hunks: the notice in place of rows.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->cardRect(2).center());
        QCOMPARE(view.selectedFileID(), std::optional<QString>(files[2].id));
        QVERIFY(view.findChild<QWidget *>("noHunksNotice")->isVisible());
        QVERIFY(!view.rowsView()->isVisible());
        QCOMPARE(labelText(&view, "noHunksTitle"), QStringLiteral("No textual hunks available for this file."));
        QCOMPARE(labelText(&view, "noHunksDetail"),
            QStringLiteral("This usually indicates a binary change or metadata-only diff."));

        // Clicking the highlighted entry again changes nothing.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->cardRect(2).center());
        QCOMPARE(view.selectedFileID(), std::optional<QString>(files[2].id));
        QVERIFY(view.findChild<QWidget *>("noHunksNotice")->isVisible());
    }

    void longPathsAreShortenedInTheMiddle()
    {
        // A path far wider than 300 pixels, with distinct start and end parts so the elision can
        // be seen to keep both.
        const QString path = QStringLiteral("very/long/") + QString(30, u'x') + QStringLiteral("/directory/name/")
            + QString(60, u'y') + QStringLiteral("/final-file-name.cpp");
        GitDiffView view(QStringLiteral("diff --git a/%1 b/%1\nBinary files differ\n").arg(path), 1400.0, [] {});
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.resize(view.minimumSize());
        // The sheet resizes asynchronously, so the test waits until the header has been laid out
        // narrower than the window.
        QTRY_VERIFY_WITH_TIMEOUT(view.findChild<ElidedLabel *>("fileHeaderPath")->width() < view.width(), 30000);
        auto *header = view.findChild<ElidedLabel *>("fileHeaderPath");
        // A fixed 300 pixels forces elision however wide the minimum size turned out to be.
        header->resize(300, header->height());
        const QString shown = header->shownText();
        // U+2026 is the horizontal ellipsis; shownText holds it in the middle while text() keeps
        // the whole path.
        QVERIFY(shown.contains(QChar(0x2026)));
        QVERIFY(shown.startsWith(QStringLiteral("very/")));
        QVERIFY(shown.endsWith(QStringLiteral(".cpp")));
        QCOMPARE(header->text(), path);
    }

    void sheetSizing_data()
    {
        // The comment's 0 stands for an absent value; the optional lambda below turns it into
        // nullopt.
        QTest::addColumn<double>("parentWidth"); // 0: none
        QTest::addColumn<double>("screenWidth"); // 0: no screen
        QTest::addColumn<double>("ideal");
        QTest::addColumn<double>("minimum");
        // In every row the minimum width is 0.82 of the ideal, for example 1280 × 0.82 = 1049.6
        // and 1760 × 0.82 = 1443.2.
        QTest::newRow("1000") << 1000.0 << 1600.0 << 1280.0 << 1049.6;
        QTest::newRow("2000") << 2000.0 << 1600.0 << 1760.0 << 1443.2;
        QTest::newRow("2560") << 2560.0 << 0.0 << 2252.8 << 1847.296;
        QTest::newRow("screen 1600") << 0.0 << 1600.0 << 1408.0 << 1154.56;
        // Even with no parent width and no screen the sheet still gets a size.
        QTest::newRow("no width, no screen") << 0.0 << 0.0 << 1302.4 << 1067.968;
    }

    void sheetSizing()
    {
        QFETCH(double, parentWidth);
        QFETCH(double, screenWidth);
        QFETCH(double, ideal);
        QFETCH(double, minimum);
        // Maps the data's zeros onto missing widths, so one table covers the parent-only,
        // screen-only and neither cases.
        const auto optional = [](double value) { return value > 0 ? std::optional<double>(value) : std::nullopt; };
        const GitDiffSheetSize size = GitDiffView::sheetSize(optional(parentWidth), optional(screenWidth));
        // qFuzzyCompare because these widths are products of doubles, such as 1847.296.
        QVERIFY(qFuzzyCompare(size.idealWidth, ideal));
        QVERIFY(qFuzzyCompare(size.minimumWidth, minimum));
        QCOMPARE(size.idealHeight, 760.0);
        QCOMPARE(size.minimumHeight, 620.0);

        // The view sizes itself from the injected screen, and the file list
        // keeps its width at every size.
        GitDiffView view(
            kThreeFiles, optional(parentWidth), [] {}, nullptr, [&] { return optional(screenWidth); });
        QCOMPARE(view.declaredSize(), size);
        // The widget's minimum is the declared minimum rounded up, for example 1049.6 becomes
        // 1050.
        QCOMPARE(view.minimumWidth(), int(std::ceil(minimum)));
        QCOMPARE(view.minimumHeight(), 620);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        // The list width is checked at the minimum, somewhat above it, and wider than any ideal
        // width.
        for (int width : {view.minimumWidth(), view.minimumWidth() + 300, 2600}) {
            view.resize(width, 800);
            // Resizes of a shown window take effect asynchronously, hence the wait before
            // measuring.
            QTRY_COMPARE_WITH_TIMEOUT(view.width(), width, 30000);
            QCOMPARE(view.fileList()->width(), GitDiffFileList::kWidth);
        }
    }

    void escapeAndCloseAskOnceEachAndStayOpen()
    {
        QWidget parent;
        parent.resize(800, 600);
        parent.show();
        Dismissals dismissals;
        // Given a parent, the sheet becomes window modal over it.
        GitDiffView view(kThreeFiles, 1400.0, dismissals.callback(), &parent);
        QCOMPARE(view.windowModality(), Qt::WindowModal);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QTest::keyClick(&view, Qt::Key_Escape);
        // Escape only asks the owner through the callback; the sheet itself stays up until the
        // owner removes it.
        QCOMPARE(dismissals.count, 1);
        QVERIFY(view.isVisible());
        view.rowsView()->setFocus();
        // Escape with focus inside the rows view reaches the same callback, so the key is not
        // swallowed there.
        QTest::keyClick(view.rowsView(), Qt::Key_Escape);
        QCOMPARE(dismissals.count, 2);
        QTest::mouseClick(view.findChild<QToolButton *>("closeButton"), Qt::LeftButton);
        QCOMPARE(dismissals.count, 3);
        QVERIFY(view.isVisible());
    }

    void rowsAreSelectedAndCopied()
    {
        GitDiffView view(kThreeFiles, 1400.0, [] {});
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        DiffRowsView *rows = view.rowsView();
        // Header, changed pair, context line.
        rows->selectRows(0, 2);
        rows->setFocus();
        QTest::keyClick(rows, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("@@ -1,2 +1,2 @@\n-int a;\n+int b;\n ctx\n"));
        // A click picks one row, Shift+click extends.
        const int y1 = rows->rowTop(1) + 2;
        const int y4 = rows->rowTop(4) + 2;
        QTest::mouseClick(rows->viewport(), Qt::LeftButton, {}, QPoint(20, y1));
        QTest::mouseClick(rows->viewport(), Qt::LeftButton, Qt::ShiftModifier, QPoint(20, y4));
        // Shift+click extends from the clicked row, so the selection runs from 1 to 4 inclusive.
        QCOMPARE(rows->selection(), std::make_optional(std::pair<qsizetype, qsizetype>(1, 4)));
        // Rows 1 to 4 are the pair, the context, the second hunk's header and its context line x.
        QCOMPARE(rows->selectedText(), QStringLiteral("-int a;\n+int b;\n ctx\n@@ -10 +10,2 @@\n x\n"));
    }

    void longLinesWrapWithinTheirHalf()
    {
        const QString longLine(600, u'w');
        // Only the right side's line is long, so only that half has to wrap.
        GitDiffView view(QStringLiteral("diff --git a/w b/w\n@@ -1 +1 @@\n-short\n+%1\n").arg(longLine), 1400.0, [] {});
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        DiffRowsView *rows = view.rowsView();
        QCOMPARE(rows->rows().size(), 2);
        const int oneLine = rows->rowHeight(0);
        const int wrapped = rows->rowHeight(1);
        // At least as many lines as the text is wider than the half.
        const QFontMetricsF metrics(GitDiffStyle::codeFont(12));
        // Half of the viewport width less one pixel is the width each side gets.
        const double half = (rows->viewport()->width() - 1) / 2.0;
        // 600 characters times an 'M' advance, divided by the half's width, is the fewest lines
        // the text can fill. For example, 600 × 7 px / 700 px gives 6.
        const int leastLines = int(600 * metrics.horizontalAdvance(u'M') / half);
        QVERIFY(leastLines >= 3);
        QVERIFY2(wrapped >= leastLines * int(metrics.lineSpacing()), qPrintable(QString::number(wrapped)));
        QVERIFY(oneLine < wrapped);
        // Narrower means more lines, never a cut.
        view.resize(view.minimumWidth(), view.height());
        // A narrower sheet refits the text in more lines and keeps all of it, so row 1 only grows.
        QTRY_VERIFY_WITH_TIMEOUT(rows->rowHeight(1) > wrapped, 30000);
    }

    void onlyRowsOnScreenAreBuilt()
    {
        GitDiffView view(longPatch(50000), 1400.0, [] {});
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        DiffRowsView *rows = view.rowsView();
        // A long file's rows come from a worker thread.
        QTRY_VERIFY_WITH_TIMEOUT(rows->isFinished(), 30000);
        QCOMPARE(rows->rows().size(), 50001);
        // A repaint paints now, so the rows on screen are built before they are counted.
        rows->viewport()->repaint();
        // The held rows must be exactly the visible range, end to end, and must include the row
        // that should be on screen.
        const auto checkHeld = [&](qsizetype mustHold) {
            const auto visible = rows->visibleRows();
            QVERIFY(visible);
            const QList<qsizetype> held = rows->heldRows();
            QCOMPARE(held.size(), visible->second - visible->first + 1);
            QCOMPARE(held.first(), visible->first);
            QCOMPARE(held.last(), visible->second);
            QVERIFY(held.contains(mustHold));
            QVERIFY(held.size() < 80);
        };
        checkHeld(0);
        const qsizetype builtAtStart = rows->builtRowCount();
        QVERIFY(builtAtStart < 80);

        // Jumping to the bottom skips every row in between.
        rows->verticalScrollBar()->setValue(rows->verticalScrollBar()->maximum());
        rows->viewport()->repaint();
        checkHeld(50000);
        // Building stays near two screenfuls, the first and the last, instead of the 50000 rows in
        // between.
        QVERIFY(rows->builtRowCount() < 2 * builtAtStart + 2);
    }

    // A long file's rows come from a worker thread in parts, and end as
    // the rows and heights laying them out at once gives; so after a
    // resize, with the row at the top kept there.
    void longFileFillsInParts()
    {
        const QString patch = mixedPatch(150);
        GitDiffView view(patch, 1400.0, [] {});
        DiffRowsView *rows = view.rowsView();
        QSignalSpy appended(rows, &DiffRowsView::rowsAppended);
        QSignalSpy finished(rows, &DiffRowsView::rowsFinished);
        const QList<SideBySideRow> expected = sideBySideRows(view.parsedDiff().files[0]);
        // More than three parts' worth of lines, so filling takes several rowsAppended signals.
        QVERIFY(expected.size() > 3 * DiffRowsView::kLinesLaidOutAtOnce);
        QVERIFY(!rows->isFinished());
        // Rows are made only once the view has a width to lay them out at.
        QVERIFY(rows->rows().isEmpty()); // no width yet
        view.show();
        // The first screenful comes with the window, the rest later.
        QVERIFY(!rows->rows().isEmpty());
        QVERIFY(rows->rows().size() < expected.size());
        // Each partial result is a prefix of the final rows, in order.
        QCOMPARE(rows->rows(), expected.first(rows->rows().size()));
        QVERIFY(!rows->isFinished());
        QVERIFY(finished.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(rows->isFinished(), 30000);
        QCOMPARE(rows->rows(), expected);
        QVERIFY(appended.size() >= 2);
        QCOMPARE(finished.size(), 1);
        // The rows view keeps its scroll bar whether it needs it or not, so
        // the reference below has the same width.
        rows->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        // Turning the scroll bar on can change the viewport width, which may start the measuring
        // again, so the test waits once more.
        QTRY_VERIFY_WITH_TIMEOUT(rows->isFinished(), 30000);
        auto [heights, atOnce] = heightsAndAtOnce(rows);
        QCOMPARE(heights, atOnce);

        const qsizetype topRow = 2000;
        // Scrolls so that row 2000 is at the top; the resize below must keep it there.
        rows->verticalScrollBar()->setValue(rows->rowTop(topRow));
        // The first 400-character added line, the row whose height depends most on width.
        const auto wrapping = std::find_if(expected.begin(), expected.end(),
            [](const SideBySideRow &row) { return row.right && row.right->text.size() == 400; });
        const qsizetype wrapped = wrapping - expected.begin();
        const int wrappedBefore = rows->rowHeight(wrapped);
        view.resize(view.minimumWidth(), view.height());
        // A width change makes the view lay the rows out again, so it is unfinished again until
        // new heights arrive.
        QVERIFY(!rows->isFinished());
        QTRY_VERIFY_WITH_TIMEOUT(rows->isFinished(), 30000);
        QVERIFY(rows->rowHeight(wrapped) > wrappedBefore);
        QCOMPARE(rows->rows(), expected);
        QCOMPARE(rows->visibleRows()->first, topRow);
        std::tie(heights, atOnce) = heightsAndAtOnce(rows);
        QCOMPARE(heights, atOnce);
    }

    // Closing the viewer or picking another file while a long file's rows
    // are made stops the worker: nothing of the other file arrives later,
    // nothing crashes, and the patch opens again whole.
    void closingWhileRowsAreMade_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("before it is shown") << "before shown";
        QTest::newRow("after the first rows") << "first rows";
        QTest::newRow("while measuring anew") << "resized";
        QTest::newRow("another file picked") << "other file";
    }

    void closingWhileRowsAreMade()
    {
        QFETCH(QString, when);
        // 600 blocks keep the worker busy long enough for each interruption to land mid-work.
        const QString patch = mixedPatch(600);
        auto *view = new GitDiffView(patch, 1400.0, [] {});
        DiffRowsView *rows = view->rowsView();
        QSignalSpy appended(rows, &DiffRowsView::rowsAppended);
        if (when != u"before shown") {
            view->show();
            // Waits for the first part, so that the worker is known to be running.
            QVERIFY(appended.wait(30000));
        }
        if (when == u"resized") {
            view->resize(view->width() + 200, view->height());
            // The resize restarts measuring, so the deletion below happens while it runs.
            QVERIFY(!rows->isFinished());
        }
        if (when == u"other file") {
            view->selectFile(view->parsedDiff().files[1].id);
            // The short file is laid out at once, replacing the long file's rows immediately.
            QVERIFY(rows->isFinished());
            const QList<SideBySideRow> shortRows = sideBySideRows(view->parsedDiff().files[1]);
            QCOMPARE(rows->rows(), shortRows);
            // Draining the pool and the posted events delivers anything the long file's worker
            // still sent; the short file's rows must survive it.
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::sendPostedEvents();
            QCOMPARE(rows->rows(), shortRows);
        }
        const ParsedGitDiff parsed = view->parsedDiff();
        delete view;
        // After deletion the same draining runs any result aimed at the gone view, which must not
        // touch it.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();

        GitDiffView again(patch, 1400.0, [] {});
        // A new sheet over the same patch parses the same files, showing the interruption left
        // nothing behind.
        QCOMPARE(again.parsedDiff().files, parsed.files);
        again.show();
        QTRY_VERIFY_WITH_TIMEOUT(again.rowsView()->isFinished(), 30000);
        QCOMPARE(again.rowsView()->rows(), sideBySideRows(parsed.files[0]));
    }

    // The presenters open the sheet in steps: the frame on the next turn,
    // the file list and the rows once the frame is on screen, the header
    // where it stays. Taken down or deleted between the steps, the sheet
    // neither comes up nor crashes.
    void openingInSteps_data()
    {
        QTest::addColumn<QString>("when");
        QTest::newRow("left to complete") << "complete";
        QTest::newRow("taken down before it opens") << "hidden";
        QTest::newRow("deleted before it opens") << "deleted";
        QTest::newRow("deleted while only the frame shows") << "frame";
    }

    void openingInSteps()
    {
        QFETCH(QString, when);
        QWidget parent;
        parent.resize(800, 600);
        parent.show();
        const QString patch = mixedPatch(60);
        QPointer<GitDiffView> view = new GitDiffView(
            patch, 1400.0, [] {}, &parent);
        // The frame as first painted: the header's place and whether the
        // rest was still to come.
        struct FirstPaint : QObject
        {
            // The header's geometry at first paint, compared later against its place once the
            // sheet is complete.
            QRect header;
            bool complete = true;
            bool seen = false;
            // Set only for the "frame" case, to delete the sheet at its first paint.
            bool deleteThen = false;
            bool eventFilter(QObject *watched, QEvent *event) override
            {
                auto *sheet = static_cast<GitDiffView *>(watched);
                // Only the first paint is recorded; later paints leave the values alone.
                if (event->type() == QEvent::Paint && !seen) {
                    seen = true;
                    header = sheet->findChild<QWidget *>(QStringLiteral("diffHeader"))->geometry();
                    complete = sheet->isComplete();
                    // deleteLater rather than delete, since the sheet is still dispatching this
                    // paint event when the filter runs.
                    if (deleteThen)
                        sheet->deleteLater();
                }
                // Returning false lets the paint go on to the sheet.
                return false;
            }
        } firstPaint;
        firstPaint.deleteThen = when == u"frame";
        view->installEventFilter(&firstPaint);
        view->openInSteps();
        // openInSteps shows nothing in the caller's turn of the event loop.
        QVERIFY(!view->isVisible()); // not within the presenter's turn
        QVERIFY(!view->isComplete());
        bool turned = false;
        // A zero timer fires on the next turn, so `turned` tells that the turn in which the frame
        // would appear has passed.
        QTimer::singleShot(0, this, [&] { turned = true; });
        if (when == u"hidden") {
            // Hiding before that turn must cancel the opening: the sheet is never shown and never
            // painted.
            view->hide();
            QTRY_VERIFY(turned);
            QVERIFY(!view->isVisible());
            QVERIFY(!firstPaint.seen);
            delete view;
            return;
        }
        if (when == u"deleted") {
            // What waits for the rows hears that they never come.
            bool rowsShown = false;
            // Deleting the sheet calls the waiting callback, so whoever waits for the rows is not
            // left waiting for ever.
            view->whenRowsShown([&] { rowsShown = true; });
            delete view;
            QVERIFY(rowsShown);
            QTRY_VERIFY(turned);
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(firstPaint.seen, 30000);
        // At first paint only the frame is up; the file list and the rows come later.
        QVERIFY(!firstPaint.complete);
        if (when == u"frame") {
            // The QPointer becomes null once deleteLater has run.
            QTRY_VERIFY_WITH_TIMEOUT(view.isNull(), 30000);
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::sendPostedEvents();
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(view->isComplete(), 30000);
        QVERIFY(view->fileList()->isVisible());
        QVERIFY(view->rowsView()->isVisible());
        // The header stays where the frame painted it as the rest fills in.
        QCOMPARE(view->findChild<QWidget *>(QStringLiteral("diffHeader"))->geometry(), firstPaint.header);
        QTRY_VERIFY_WITH_TIMEOUT(view->rowsView()->isFinished(), 30000);
        QCOMPARE(view->rowsView()->rows(), sideBySideRows(view->parsedDiff().files[0]));
        delete view;
    }

    // A large patch's sheet opens on its start: the first file's first rows
    // show at once, the totals and the file list wait in their places for
    // the whole patch, whose rows then go on after those shown.
    void openingOnTheStart_data()
    {
        QTest::addColumn<QString>("when");
        QTest::addColumn<bool>("longFirstFile");
        QTest::newRow("the rest after the first rows") << "after" << true;
        QTest::newRow("the rest before the frame") << "before" << true;
        QTest::newRow("a short first file") << "after" << false;
    }

    void openingOnTheStart()
    {
        QFETCH(QString, when);
        QFETCH(bool, longFirstFile);
        QWidget parent;
        parent.resize(800, 600);
        parent.show();
        // A short three-file patch in front makes the start a whole first file, where mixedPatch
        // alone starts with a long one.
        const QString patch = longFirstFile ? mixedPatch(60) : kThreeFiles + mixedPatch(60);
        const ParsedGitDiff whole = ParsedGitDiff::parse(patch);
        const QList<SideBySideRow> expected = sideBySideRows(whole.files[0]);
        // The prefix ends at the first line break after character 4000, so the start contains only
        // whole lines.
        const auto start = ParsedGitDiff::parseStart(
            QStringView(patch).first(patch.indexOf(u'\n', 4000) + 1), GitDiffView::kStartLines);
        QVERIFY(start);
        // wholeFile says whether the start held all of the first file; it does only when the first
        // file is short.
        QCOMPARE(start->wholeFile, !longFirstFile);
        QPointer<GitDiffView> view = new GitDiffView(
            *start, 1400.0, [] {}, &parent);
        int rowsShown = 0;
        view->whenRowsShown([&] { ++rowsShown; });
        view->openInSteps();
        DiffRowsView *rows = view->rowsView();
        const auto *header = view->findChild<QWidget *>(QStringLiteral("diffHeader"));
        QRect headerPlace;
        int scrolled = 0;
        if (when == u"after") {
            QTRY_COMPARE_WITH_TIMEOUT(rowsShown, 1, 30000);
            QVERIFY(rows->isVisible() && !rows->rows().isEmpty());
            // Until setDiff there is only the start: no full diff, no file list, and the totals
            // hidden.
            QVERIFY(!view->hasDiff());
            QVERIFY(!view->isComplete());
            QVERIFY(!rows->isFinished());
            QCOMPARE(rows->rows(), expected.first(rows->rows().size()));
            QCOMPARE(view->fileList(), nullptr);
            QVERIFY(!view->findChild<QLabel *>(QStringLiteral("filesChangedLabel"))->isVisible());
            QVERIFY(!view->findChild<QLabel *>(QStringLiteral("addedTotalPill"))->isVisible());
            headerPlace = header->geometry();
            // Scrolls by 40 pixels at most, or less when the rows cannot scroll that far, so it
            // can be checked that setDiff keeps the position.
            scrolled = std::min(40, rows->verticalScrollBar()->maximum());
            rows->verticalScrollBar()->setValue(scrolled);
        }
        // Hands over the whole patch and its parse; the rows go on after those already shown.
        view->setDiff(patch, whole);
        QVERIFY(view->hasDiff());
        QCOMPARE(view->parsedDiff().files, whole.files);
        if (when == u"after")
            QCOMPARE(rows->verticalScrollBar()->value(), scrolled); // the rows shown stay
        QTRY_VERIFY_WITH_TIMEOUT(view->isComplete(), 30000);
        QVERIFY(view->fileList()->isVisible());
        QCOMPARE(labelText(view, QStringLiteral("filesChangedLabel")),
            QString::number(whole.files.size()) + QStringLiteral(" files changed"));
        QCOMPARE(labelText(view, QStringLiteral("addedTotalPill")), QStringLiteral("+%1").arg(whole.totalAdded));
        QCOMPARE(labelText(view, QStringLiteral("removedTotalPill")), QStringLiteral("-%1").arg(whole.totalRemoved));
        QVERIFY(view->findChild<QLabel *>(QStringLiteral("removedTotalPill"))->isVisible());
        if (when == u"after")
            QCOMPARE(header->geometry(), headerPlace);
        QTRY_VERIFY_WITH_TIMEOUT(rows->isFinished(), 30000);
        QCOMPARE(rows->rows(), expected);
        delete view;
        // The callback runs once, when the rows are first shown, and not again on deletion.
        QCOMPARE(rowsShown, 1);
    }

    void colourTable()
    {
        using namespace GitDiffStyle;
        using K = LineKind;
        // The dark appearance's exact colours; markerColor for a deletion reuses the removed tint.
        QCOMPARE(addedTint(), QColor::fromRgbF(0.30f, 0.84f, 0.48f));
        QCOMPARE(removedTint(), QColor::fromRgbF(0.95f, 0.42f, 0.40f));
        QCOMPARE(infoTint(), QColor::fromRgbF(0.58f, 0.78f, 0.98f));
        QCOMPARE(textColor(K::context), withAlpha(Qt::white, 0.90));
        QCOMPARE(textColor(K::addition), QColor::fromRgbF(0.84f, 0.99f, 0.87f));
        QCOMPARE(markerColor(K::deletion), removedTint());
        QCOMPARE(markerColor(std::nullopt), withAlpha(Qt::white, 0.24));
        QCOMPARE(backgroundColor(K::addition), withAlpha(QColor::fromRgbF(0.10f, 0.38f, 0.20f), 0.72));
        QCOMPARE(backgroundColor(K::deletion), withAlpha(QColor::fromRgbF(0.44f, 0.14f, 0.14f), 0.70));
        // A row with no kind gets a transparent background, so the sheet's own background shows
        // through.
        QCOMPARE(backgroundColor(std::nullopt), QColor(Qt::transparent));
    }
};

// The class's Q_OBJECT is in this .cpp, so the .moc generated from it is included after the class.
QTEST_MAIN(GitDiffViewTest)
#include "tst_gitdiffview.moc"
