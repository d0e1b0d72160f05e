// The board's and the task detail's rules that need no widget: titles and
// submitters, the card's looks, drops, transcript rows, history order,
// sizing, links and the log download.

#include "BoardFixture.h"
#include "TestSupport.h"
#include "core/board/TaskCardPresentation.h"
#include "core/board/TaskDetailPresentation.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace BoardFixture;

namespace {

// The fixed id gives the fallback title "Task E621E1F8" and, in lower case, the name of the
// downloaded log file.
const QUuid kTaskID(QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));

// Builds the fixture's task A at the given status, with optional output and metadata that defaults
// to an empty JSON object.
BL_Task taskWith(BL_TaskStatus status, std::optional<QByteArray> output = std::nullopt, QByteArray metadata = "{}")
{
    BL_Task task = makeTask(u'A', status, 10);
    task.outputData = std::move(output);
    task.metadata = std::move(metadata);
    return task;
}

// Output shaped as a shell command's result: command "make", the given exit code and empty
// streams.
QByteArray shellResult(int exitCode)
{
    return QStringLiteral(R"({"command":"make","exitCode":%1,"stderr":"","stdout":""})").arg(exitCode).toUtf8();
}

// Metadata naming a ready, exact diff artifact at path; with withSummary false the summary of 1
// file, 12 added and 3 removed is left out.
QByteArray artifactMetadata(const QString &path, bool withSummary = true)
{
    QString summary
        = withSummary ? QStringLiteral(R"(,"summary":{"filesChanged":1,"linesAdded":12,"linesRemoved":3})") : QString();
    return QStringLiteral(R"({"git_diff_artifact":{"diffFilePath":"%1","isExact":true,"state":"ready"%2}})")
        .arg(path, summary)
        .toUtf8();
}

// Builds a conversation turn whose time is given in reference seconds and whose role defaults to
// worker.
BL_TaskConversationTurn turn(const QString &id, double seconds, const QString &content,
    BL_TaskConversationRole role = BL_TaskConversationRole::worker)
{
    BL_TaskConversationTurn result;
    result.id = QUuid(id);
    result.timestamp = TimePoint::fromReferenceSeconds(seconds);
    result.role = role;
    result.content = content;
    return result;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as an empty array, so a missing copy fails the later
    // comparisons.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestTaskPresentation : public QObject
{
    Q_OBJECT

private slots:
    // A title that is a non-blank string wins once trimmed; a blank string falls straight to the
    // fallback, a null or non-string title falls to the prompt, and input that is not a JSON
    // object falls to the fallback.
    void title_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("expected");
        const QString fallback = QStringLiteral("Task E621E1F8");
        QTest::newRow("trimmed title") << QByteArray(R"({"title":"  Fix login  ","prompt":"x"})") << "Fix login";
        QTest::newRow("blank title wins over prompt")
            << QByteArray(R"({"title":"   ","prompt":"Fix login"})") << fallback;
        QTest::newRow("null title takes prompt")
            << QByteArray(R"({"title":null,"prompt":"Fix login\n"})") << "Fix login";
        // Only the ends of a prompt are trimmed: the newline inside "one\ntwo" stays.
        QTest::newRow("two-line prompt") << QByteArray(R"({"prompt":"one\ntwo"})") << "one\ntwo";
        QTest::newRow("number title, lenient prompt")
            << QByteArray(R"({"title":5,"prompt":"Fix login"})") << "Fix login";
        QTest::newRow("array title, no prompt") << QByteArray(R"({"title":["a"]})") << fallback;
        QTest::newRow("empty bytes") << QByteArray() << fallback;
        QTest::newRow("malformed") << QByteArray("{\"title\":") << fallback;
        QTest::newRow("top-level array") << QByteArray(R"(["Fix"])") << fallback;
        QTest::newRow("top-level string") << QByteArray(R"("Fix")") << fallback;
    }
    void title()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, expected);
        QCOMPARE(TaskInputSummaryParser::title(input, kTaskID), expected);
    }

    // The fallback is "Task " and the id's first group in upper case: 0a1b2c3d gives "Task
    // 0A1B2C3D".
    void fallbackIsUpperCaseFirstGroup()
    {
        const QUuid id(QStringLiteral("0a1b2c3d-0000-4000-8000-000000000000"));
        QCOMPARE(TaskInputSummaryParser::title({}, id), QStringLiteral("Task 0A1B2C3D"));
    }

    // A username is a trimmed non-blank string; blank, numeric, missing, empty and malformed
    // metadata give none, mapped to an empty string by value_or.
    void submitter_data()
    {
        QTest::addColumn<QByteArray>("metadata");
        QTest::addColumn<QString>("expected"); // empty: none
        QTest::newRow("trimmed") << QByteArray(R"({"submitter_username":"  ada "})") << "ada";
        QTest::newRow("blank") << QByteArray(R"({"submitter_username":"   "})") << "";
        QTest::newRow("number") << QByteArray(R"({"submitter_username":5})") << "";
        QTest::newRow("missing") << QByteArray("{}") << "";
        QTest::newRow("empty") << QByteArray() << "";
        QTest::newRow("malformed") << QByteArray("{") << "";
    }
    void submitter()
    {
        QFETCH(QByteArray, metadata);
        QFETCH(QString, expected);
        QCOMPARE(TaskSubmitterUsernameParser::username(metadata).value_or(QString()), expected);
    }

    // Completed cards are green unless the output is a shell result with a nonzero exit; failed
    // cards are red even at exit 0, queued and backlog are gray, and in-progress cards glow.
    void cardBorder_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("output"); // empty: none
        QTest::addColumn<QString>("border");
        QTest::newRow("completed, exit 0") << int(BL_TaskStatus::completed) << shellResult(0) << "green";
        QTest::newRow("completed, exit 2") << int(BL_TaskStatus::completed) << shellResult(2) << "red";
        QTest::newRow("completed, exit -1") << int(BL_TaskStatus::completed) << shellResult(-1) << "red";
        QTest::newRow("completed, no output") << int(BL_TaskStatus::completed) << QByteArray() << "green";
        QTest::newRow("completed, other output")
            << int(BL_TaskStatus::completed) << QByteArray(R"({"a":1})") << "green";
        // 4294967298 is 2^32 + 2; the row expects green, so this value is not taken as a failing
        // exit code.
        QTest::newRow("exit code beyond 32 bits")
            << int(BL_TaskStatus::completed)
            << QByteArray(R"({"command":"x","exitCode":4294967298,"stderr":"","stdout":""})") << "green";
        QTest::newRow("failed, exit 0") << int(BL_TaskStatus::failed) << shellResult(0) << "red";
        QTest::newRow("queued, exit 2") << int(BL_TaskStatus::queued) << shellResult(2) << "gray";
        QTest::newRow("backlog") << int(BL_TaskStatus::backlog) << QByteArray() << "gray";
        QTest::newRow("in progress") << int(BL_TaskStatus::inProgress) << QByteArray() << "glow";
    }
    void cardBorder()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, output);
        QFETCH(QString, border);
        const BL_Task task
            = taskWith(BL_TaskStatus(status), output.isEmpty() ? std::nullopt : std::optional<QByteArray>(output));
        QCOMPARE(TaskCardRules::borderColorName(task, TaskCardRenderModel(task)), border);
    }

    // An in-progress task is stale only after more than 900 seconds without activity; 900 itself
    // is not, and a queued task never is, even at 5000.
    void staleness_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<double>("age");
        QTest::addColumn<bool>("stale");
        QTest::newRow("900 s") << int(BL_TaskStatus::inProgress) << 900.0 << false;
        QTest::newRow("901 s") << int(BL_TaskStatus::inProgress) << 901.0 << true;
        QTest::newRow("queued, old") << int(BL_TaskStatus::queued) << 5000.0 << false;
    }
    void staleness()
    {
        QFETCH(int, status);
        QFETCH(double, age);
        QFETCH(bool, stale);
        BL_Task task = taskWith(BL_TaskStatus(status));
        const TimePoint now = TimePoint::fromReferenceSeconds(800000000);
        // The last activity is set age seconds before a fixed now, so the result does not depend
        // on the clock.
        task.taskLastActivityDate = now.addSeconds(-age);
        QCOMPARE(TaskCardRules::isPotentiallyStale(task, now), stale);
    }

    // A readable patch with a summary gives a diff pill for every status, but only completed and
    // failed cards may open it.
    void diffPill()
    {
        QTemporaryDir dir;
        const QString patch = dir.filePath(QStringLiteral("a.patch"));
        TestSupport::writeFile(patch, "diff --git a/x b/x\n");
        for (BL_TaskStatus status : allTaskStatuses()) {
            const BL_Task task = taskWith(status, std::nullopt, artifactMetadata(patch));
            const TaskCardRenderModel model(task);
            QVERIFY(model.hasReadableGitDiff);
            QCOMPARE(model.gitDiffSummary->linesAdded, 12);
            const bool finished = status == BL_TaskStatus::completed || status == BL_TaskStatus::failed;
            QCOMPARE(TaskCardRules::canOpenGitDiffFromCard(task, model), finished);
        }
        // Without a summary, the card cannot open the diff even though the patch file is there.
        const BL_Task noSummary = taskWith(BL_TaskStatus::completed, std::nullopt, artifactMetadata(patch, false));
        QVERIFY(!TaskCardRules::canOpenGitDiffFromCard(noSummary, TaskCardRenderModel(noSummary)));
        // A path of three spaces counts as no path, so no readable diff is offered.
        const BL_Task blank = taskWith(BL_TaskStatus::completed, std::nullopt, artifactMetadata(QStringLiteral("   ")));
        QVERIFY(!TaskCardRenderModel(blank).hasReadableGitDiff);
        // Once the patch file is removed, the same metadata no longer lets the card open the diff.
        QFile::remove(patch);
        const BL_Task gone = taskWith(BL_TaskStatus::completed, std::nullopt, artifactMetadata(patch));
        QVERIFY(!TaskCardRules::canOpenGitDiffFromCard(gone, TaskCardRenderModel(gone)));
    }

    void tagColors()
    {
        // A known color name passes through; an unknown name such as "purple" and an empty one
        // both become gray.
        QCOMPARE(TaskCardRules::tagChipColorName(QStringLiteral("red")), QStringLiteral("red"));
        QCOMPARE(TaskCardRules::tagChipColorName(QStringLiteral("purple")), QStringLiteral("gray"));
        QCOMPARE(TaskCardRules::tagChipColorName(QString()), QStringLiteral("gray"));
    }

    // Queued and failed ids are upper case and backlog's is lower case, so the rows show that case
    // does not matter; braces, text that is not a UUID and ids not on the board are refused.
    void drops_data()
    {
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<int>("target");
        QTest::addColumn<QString>("expected");
        const QString queued = idOf(u'Q').toString(QUuid::WithoutBraces).toUpper();
        const QString backlog = idOf(u'B').toString(QUuid::WithoutBraces);
        const QString failed = idOf(u'F').toString(QUuid::WithoutBraces).toUpper();
        const int inProgress = int(BL_TaskStatus::inProgress);
        // A queued task dropped on In Progress is delegated rather than moved, while a backlog
        // task is moved.
        QTest::newRow("queued on in progress delegates") << QStringList {queued} << inProgress << "delegate Q";
        QTest::newRow("backlog on in progress moves") << QStringList {backlog} << inProgress << "move B";
        QTest::newRow("own column moves") << QStringList {queued} << int(BL_TaskStatus::queued) << "move Q";
        // Failed lives in the Done column, so dropping it on completed is a move to completed.
        QTest::newRow("failed on Done completes") << QStringList {failed} << int(BL_TaskStatus::completed) << "move F";
        QTest::newRow("no items") << QStringList {} << inProgress << "refused";
        QTest::newRow("not a UUID") << QStringList {QStringLiteral("hello")} << inProgress << "refused";
        QTest::newRow("braced UUID") << QStringList {"{" + queued + "}"} << inProgress << "refused";
        QTest::newRow("other board's task")
            << QStringList {QUuid::createUuid().toString(QUuid::WithoutBraces)} << inProgress << "refused";
        // Only the first item counts: "x" comes first and is refused even though a valid id
        // follows it.
        QTest::newRow("only the first item") << QStringList {QStringLiteral("x"), queued} << inProgress << "refused";
    }
    void drops()
    {
        QFETCH(QStringList, items);
        QFETCH(int, target);
        QFETCH(QString, expected);
        UuidHash<BL_Task> tasks;
        for (const BL_Task &task : {makeTask(u'Q', BL_TaskStatus::queued, 1), makeTask(u'B', BL_TaskStatus::backlog, 2),
                 makeTask(u'F', BL_TaskStatus::failed, 3)})
            tasks.insert(task.blID, task);
        const auto action = BoardRules::drop(items, BL_TaskStatus(target), tasks);
        QString got;
        switch (action.kind) {
        case BoardRules::DropAction::Kind::refused:
            got = QStringLiteral("refused");
            break;
        case BoardRules::DropAction::Kind::delegate:
            got = QStringLiteral("delegate ") + letterOf(action.taskID);
            break;
        case BoardRules::DropAction::Kind::move:
            got = QStringLiteral("move ") + letterOf(action.taskID);
            // A move carries the target column's status, checked here besides the task it names.
            QCOMPARE(action.status, BL_TaskStatus(target));
            break;
        }
        QCOMPARE(got, expected);
    }

    void columns()
    {
        QCOMPARE(BoardRules::columnTitle(BL_TaskStatus::queued), QStringLiteral("Intake (Runs automatically)"));
        // Failed shares the "Done" title because the completed column holds both completed and
        // failed tasks.
        QCOMPARE(BoardRules::columnTitle(BL_TaskStatus::failed), QStringLiteral("Done"));
        QCOMPARE(BoardRules::columnStatuses(BL_TaskStatus::completed),
            (QList<BL_TaskStatus> {BL_TaskStatus::completed, BL_TaskStatus::failed}));
    }

    void conversationRows()
    {
        const QString a = QStringLiteral("aaaaaaaa-0000-4000-8000-000000000000");
        const QString b = QStringLiteral("BBBBBBBB-0000-4000-8000-000000000000");
        const QString c = QStringLiteral("cccccccc-0000-4000-8000-000000000000");
        // 10:00:02, 10:00:00, 10:00:01 and a tie broken by upper-case id.
        const QList<BL_TaskConversationTurn> turns {turn(c, 2, QStringLiteral("third")),
            turn(b, 0, QStringLiteral("second")), turn(a, 0, QStringLiteral("first")),
            turn(QUuid::createUuid().toString(), 1, QStringLiteral("middle"))};
        // Turns sort by time, oldest first; at a tie the ids' upper-case text decides, so
        // "AAAAAAAA" comes before "BBBBBBBB" though b was listed first.
        const auto rows = TaskDetailPresentation::conversationRows(turns, QStringLiteral("\n  done \n"));
        QCOMPARE(rows.size(), 4);
        QCOMPARE(rows[0].content, QStringLiteral("first"));
        QCOMPARE(rows[1].content, QStringLiteral("second"));
        QCOMPARE(rows[2].content, QStringLiteral("middle"));
        // The tail is trimmed to "done" and added to the last row after a blank line and the
        // "[stdout log tail]" label.
        QCOMPARE(rows[3].content, QStringLiteral("third\n\n[stdout log tail]\ndone"));

        // With no turns there are no rows, so a tail has nothing to be attached to.
        QVERIFY(TaskDetailPresentation::conversationRows({}, QStringLiteral("log")).isEmpty());
        const auto blankTail = TaskDetailPresentation::conversationRows(turns, QStringLiteral(" \n "));
        // A tail of only white space adds nothing to the last row.
        QCOMPARE(blankTail.last().content, QStringLiteral("third"));
    }

    // A tie in time falls to the ids' upper-case text, whichever field of
    // the id they differ in and whatever its digits.
    void conversationTieBreak_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        // Upper-casing makes "0000000a" into "0000000A", and digit 9 sorts before letter A in this
        // text comparison.
        QTest::newRow("digit before letter") << QStringLiteral("00000009-0000-4000-8000-000000000000")
                                             << QStringLiteral("0000000a-0000-4000-8000-000000000000");
        QTest::newRow("second field") << QStringLiteral("00000000-0fff-4000-8000-000000000000")
                                      << QStringLiteral("00000000-f000-4000-8000-000000000000");
        // 7FFF sorts before 8000 in the fourth group, even though its last group is all F's.
        QTest::newRow("high byte near the end") << QStringLiteral("00000000-0000-4000-7fff-ffffffffffff")
                                                << QStringLiteral("00000000-0000-4000-8000-000000000000");
        QTest::newRow("last digit") << QStringLiteral("00000000-0000-4000-8000-0000000000fe")
                                    << QStringLiteral("00000000-0000-4000-8000-0000000000ff");
    }
    void conversationTieBreak()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        // The premise is checked first: each row's first id really sorts lower once upper-cased.
        QVERIFY(first.toUpper() < second.toUpper());
        // Both input orders must give the same rows, so the order comes from sorting and not from
        // the list.
        for (const bool swapped : {false, true}) {
            QList<BL_TaskConversationTurn> turns {
                turn(first, 0, QStringLiteral("first")), turn(second, 0, QStringLiteral("second"))};
            if (swapped)
                std::swap(turns[0], turns[1]);
            const auto rows = TaskDetailPresentation::conversationRows(turns, std::nullopt);
            QCOMPARE(rows[0].content, QStringLiteral("first"));
            QCOMPARE(rows[1].content, QStringLiteral("second"));
        }
    }

    void historyOrder()
    {
        auto event = [](const QString &id, double seconds) {
            BL_TaskHistoryEvent result;
            result.id = QUuid(id);
            result.timestamp = TimePoint::fromReferenceSeconds(seconds);
            return result;
        };
        // History sorts newest first; the two events at 5 seconds come out with bbbbbbbb before
        // aaaaaaaa, the reverse of their id order.
        const auto sorted
            = TaskDetailPresentation::sortedHistory({event(QStringLiteral("aaaaaaaa-0000-4000-8000-000000000000"), 5),
                event(QStringLiteral("bbbbbbbb-0000-4000-8000-000000000000"), 5),
                event(QStringLiteral("cccccccc-0000-4000-8000-000000000000"), 9)});
        QCOMPARE(sorted[0].timestamp.referenceSeconds(), 9.0);
        QVERIFY(sorted[1].id.toString().contains(QStringLiteral("bbbbbbbb")));
        QVERIFY(sorted[2].id.toString().contains(QStringLiteral("aaaaaaaa")));
        BL_TaskHistoryEvent noDetail = event(QStringLiteral("aaaaaaaa-0000-4000-8000-000000000000"), 0);
        noDetail.type = BL_EventType::taskMoved;
        // An event with no detail ends its line with a bullet, the event type, a bullet and "-".
        QVERIFY(TaskDetailPresentation::historyLine(noDetail).endsWith(QStringLiteral(" \u2022 taskMoved \u2022 -")));
    }

    void sizing_data()
    {
        QTest::addColumn<double>("parent");
        QTest::addColumn<double>("screen"); // 0: no screen
        QTest::addColumn<double>("sheet");
        QTest::addColumn<double>("bubble");
        // In every row the bubble is 0.78 of the sheet: 420 × 0.78 = 327.6 and 484 × 0.78 =
        // 377.52.
        QTest::newRow("800") << 800.0 << 1600.0 << 420.0 << 327.6;
        // 1100 × 0.44 = 484 sits inside the range; 800 gives 420 and 2000 gives 560, so the
        // expected sheets stay between 420 and 560.
        QTest::newRow("1100") << 1100.0 << 1600.0 << 484.0 << 377.52;
        QTest::newRow("2000") << 2000.0 << 1600.0 << 560.0 << 436.8;
        // With no parent, the screen's 1000 gives 440; with neither, the sheet is the widest, 560.
        QTest::newRow("no parent, screen 1000") << 0.0 << 1000.0 << 440.0 << 343.2;
        QTest::newRow("no parent, no screen") << 0.0 << 0.0 << 560.0 << 436.8;
    }
    void sizing()
    {
        QFETCH(double, parent);
        QFETCH(double, screen);
        QFETCH(double, sheet);
        QFETCH(double, bubble);
        // A screen of 0 in the data stands for no screen at all.
        const std::optional<double> screenWidth = screen > 0 ? std::optional<double>(screen) : std::nullopt;
        // qFuzzyCompare is used because products such as 484 × 0.78 are not exact in binary
        // floating point.
        QVERIFY(qFuzzyCompare(TaskDetailPresentation::sheetWidth(parent, screenWidth), sheet));
        QVERIFY(qFuzzyCompare(TaskDetailPresentation::maxConversationBubbleWidth(parent, screenWidth), bubble));
    }

    void heights()
    {
        // The lower bound is 760 in every row, and a 700 window still gives a range of 760 to 760.
        QCOMPARE(TaskDetailPresentation::sheetHeightRange(700.0), (std::pair<double, double> {760, 760}));
        QCOMPARE(TaskDetailPresentation::sheetHeightRange(1000.0), (std::pair<double, double> {760, 940}));
        QCOMPARE(TaskDetailPresentation::sheetHeightRange(std::nullopt), (std::pair<double, double> {760, 902.4}));
    }

    void links_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("html");
        // Only http and https addresses become links; a trailing sentence dot stays outside, and &
        // is escaped in both the href and the text.
        QTest::newRow("https link, sentence dot stays text")
            << "See https://example.com/a?b=1&c=2."
            << R"(See <a href="https://example.com/a?b=1&amp;c=2" style="color:#0a84ff;text-decoration:underline;">https://example.com/a?b=1&amp;c=2</a>.)";
        QTest::newRow("markup escaped") << "<b>hi</b> & \"x\""
                                        << "&lt;b&gt;hi&lt;/b&gt; &amp; &quot;x&quot;";
        // file: and javascript: addresses stay plain text.
        QTest::newRow("file address stays text") << "file:///etc/passwd"
                                                 << "file:///etc/passwd";
        QTest::newRow("javascript stays text") << "javascript:alert(1)"
                                               << "javascript:alert(1)";
        QTest::newRow("line breaks") << "a\nb"
                                     << "a<br>b";
        // A double quote ends the address and is escaped after it, so it cannot close the href
        // attribute.
        QTest::newRow("quote cannot break out")
            << "http://x.test/\"onmouseover=\"alert(1)"
            << R"(<a href="http://x.test/" style="color:#0a84ff;text-decoration:underline;">http://x.test/</a>&quot;onmouseover=&quot;alert(1))";
    }
    void links()
    {
        QFETCH(QString, text);
        QFETCH(QString, html);
        QCOMPARE(TaskDetailPresentation::linkifiedHtml(text), html);
    }

    // The log is copied into the target folder, made with any missing parents, under the task id
    // in lower case plus ".stdout.log".
    void downloadReplacesAndFailsSafely()
    {
        QTemporaryDir dir;
        const QString source = dir.filePath(QStringLiteral("log"));
        const QString folder = dir.filePath(QStringLiteral("Downloads/deeper"));
        TestSupport::writeFile(source, "first\n");
        auto first = TaskDetailPresentation::downloadStdoutLog(source, folder, kTaskID);
        QVERIFY(first.ok);
        QCOMPARE(first.targetPath, folder + QStringLiteral("/e621e1f8-c36c-495a-93fc-0c247a3e6e5f.stdout.log"));
        QCOMPARE(first.message, QStringLiteral("Saved to ") + first.targetPath);
        TestSupport::writeFile(source, "second\n");
        QVERIFY(TaskDetailPresentation::downloadStdoutLog(source, folder, kTaskID).ok);
        // The second download replaces the first copy's contents.
        QCOMPARE(readAll(first.targetPath), QByteArray("second\n"));

        // A missing source costs nothing of the earlier copy.
        QFile::remove(source);
        // A missing source fails with a "Download failed: " message and leaves the earlier copy as
        // it was.
        auto missing = TaskDetailPresentation::downloadStdoutLog(source, folder, kTaskID);
        QVERIFY(!missing.ok);
        QVERIFY(missing.message.startsWith(QStringLiteral("Download failed: ")));
        QCOMPARE(readAll(first.targetPath), QByteArray("second\n"));

        // A folder in the way of the target.
        TestSupport::writeFile(source, "third\n");
        const QString otherFolder = dir.filePath(QStringLiteral("blocked"));
        // A folder made at the exact target file name blocks the copy, so the download must report
        // failure.
        QDir().mkpath(otherFolder + QStringLiteral("/e621e1f8-c36c-495a-93fc-0c247a3e6e5f.stdout.log"));
        auto blocked = TaskDetailPresentation::downloadStdoutLog(source, otherFolder, kTaskID);
        QVERIFY(!blocked.ok);
        QVERIFY(blocked.message.startsWith(QStringLiteral("Download failed: ")));
    }
};

QTEST_GUILESS_MAIN(TestTaskPresentation)
#include "tst_taskpresentation.moc"
