/*
 * Checks the section that shows a task's captured git diff: which status line, pills and open
 * button appear for each mix of task status, stored artifact and on-disk entry, and how the viewer
 * opens or reports why it cannot. Each test builds a task whose metadata carries the artifact and
 * a section over a checkpoint service rooted in a temporary folder. The section follows a new
 * task's status at once but reads the artifact and the disk only on refresh. Opening is
 * asynchronous and ends with openFinished, so the tests wait on that signal before they check the
 * error message or the viewer.
 */
#include "TestSupport.h"
#include "gui/board/GitDiffView.h"
#include "gui/board/TaskGitDiffSection.h"
#include "gui/common/DarkAppearance.h"
#include "gui/common/PillLabel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QtTest>
#include <sys/stat.h>

namespace {

const QUuid kProjectID("{6f1c2a9e-3b7d-4c1e-9a52-0d8e7f6a5b4c}");
const QUuid kTaskID("{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}");
// A one-file patch that changes a single line, so a viewer opened on it parses exactly one file
// and shows this text unchanged.
const QByteArray kPatch = "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-a\n+b\n";

// A failed or short write aborts the whole run, because every later check would then describe the
// wrong file.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// The artifact lives only inside the task's metadata, merged into an empty JSON object; a nullopt
// artifact gives a task with no stored diff.
BL_Task makeTask(BL_TaskStatus status, const std::optional<BL_TaskGitDiffArtifact> &artifact)
{
    BL_Task task;
    task.blID = kTaskID;
    task.projectID = kProjectID;
    task.status = status;
    task.metadata = BL_TaskGitDiffArtifact::encode(artifact, QByteArrayLiteral("{}"));
    return task;
}

// A missing or hidden label both read as "<hidden>", so one comparison checks visibility and text
// together; a visible label with empty text still reads as the empty string.
QString visibleText(const QWidget *root, const QString &name)
{
    const auto *label = root->findChild<QLabel *>(name);
    return label && label->isVisible() ? label->text() : QStringLiteral("<hidden>");
}

// Pills are read in the fixed order files, added, removed, and any that do not exist are skipped,
// so an empty list means none were created.
QStringList pills(const QWidget *root)
{
    QStringList texts;
    for (const char *name : {"filesChangedPill", "linesAddedPill", "linesRemovedPill"}) {
        if (const auto *pill = root->findChild<PillLabel *>(name))
            texts << pill->text();
    }
    return texts;
}

} // namespace

class TaskGitDiffSectionTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_data;
    // Each call builds a service over the same temporary folder, so the section and ownPath agree
    // on where the task's patch lives.
    TaskGitCheckpointService service() const { return TaskGitCheckpointService(m_data.path()); }
    // The one path the section accepts as the task's patch; rows that expect the open button need
    // a regular file exactly here.
    QString ownPath() const { return service().patchFilePath(kProjectID, kTaskID); }

    BL_TaskGitDiffArtifact artifact(BL_TaskGitDiffState state, std::optional<QString> path = std::nullopt) const
    {
        BL_TaskGitDiffArtifact result;
        result.state = state;
        result.diffFilePath = path;
        return result;
    }

private slots:
    void initTestCase() { DarkAppearance::apply(*qApp); }

    // Rows leave either a file, a folder or a FIFO at the task's path, so both kinds of removal
    // run before every row.
    void init()
    {
        QFile::remove(ownPath());
        QDir(ownPath()).removeRecursively();
    }

    void showsTheRightLine_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<std::optional<BL_TaskGitDiffArtifact>>("stored");
        QTest::addColumn<QString>("entry"); // what lies at the task's own patch path
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("line"); // "<button>" when the open button shows
        QTest::addColumn<QStringList>("pills");

        const auto own = ownPath();
        const QString notFound = QStringLiteral("Git diff captured, but the patch file was not found.");
        BL_TaskGitDiffArtifact ready = artifact(BL_TaskGitDiffState::ready, own);
        ready.summary = BL_TaskGitDiffSummary {3, 0, 1};
        BL_TaskGitDiffArtifact failed = artifact(BL_TaskGitDiffState::failed, own);
        failed.errorMessage = QStringLiteral("git exploded");
        BL_TaskGitDiffArtifact unavailable = artifact(BL_TaskGitDiffState::unavailable);
        unavailable.errorMessage = QStringLiteral("Not a git repository.");
        BL_TaskGitDiffArtifact emptyMessage = unavailable;
        emptyMessage.errorMessage = QString();
        // A path of only spaces counts as no path: the row still writes a file at the task's own
        // path and expects "not found".
        BL_TaskGitDiffArtifact blank = artifact(BL_TaskGitDiffState::ready, QStringLiteral("   "));
        // A readable patch at any path other than the task's own is not opened, so this row also
        // expects "not found".
        BL_TaskGitDiffArtifact foreign = artifact(BL_TaskGitDiffState::ready, m_data.filePath("elsewhere.patch"));
        const int completed = int(BL_TaskStatus::completed);
        using Stored = std::optional<BL_TaskGitDiffArtifact>;

        // A queued task hides the section entirely, yet its status line is still checked as if it
        // were shown.
        QTest::newRow("completed, no artifact")
            << completed << Stored() << "" << true << "No git diff has been captured for this task." << QStringList();
        QTest::newRow("in progress, no artifact") << int(BL_TaskStatus::inProgress) << Stored() << "" << true
                                                  << "Git checkpointing in progress." << QStringList();
        QTest::newRow("queued, no artifact") << int(BL_TaskStatus::queued) << Stored() << "" << false
                                             << "No git diff has been captured for this task." << QStringList();
        QTest::newRow("pending") << int(BL_TaskStatus::inProgress) << Stored(artifact(BL_TaskGitDiffState::pending))
                                 << "" << true << "Git checkpointing in progress." << QStringList();
        // The summary {3, 0, 1} shows as "+3", "-0" and "1 files": the first field is lines added,
        // the second lines removed and the third files changed.
        QTest::newRow("ready with its file")
            << completed << Stored(ready) << "file" << true << "<button>" << QStringList {"1 files", "+3", "-0"};
        QTest::newRow("ready, file deleted")
            << completed << Stored(ready) << "" << true << notFound << QStringList {"1 files", "+3", "-0"};
        // The button follows the file on disk, not the state, so a failed capture with its file
        // still offers the viewer; without a summary no pills appear.
        QTest::newRow("failed but the file exists")
            << completed << Stored(failed) << "file" << true << "<button>" << QStringList();
        QTest::newRow("unavailable with message")
            << completed << Stored(unavailable) << "" << true << "Not a git repository." << QStringList();
        QTest::newRow("unavailable without message") << completed << Stored(artifact(BL_TaskGitDiffState::unavailable))
                                                     << "" << true << "Git diff unavailable." << QStringList();
        // An explicitly empty message shows as an empty visible line, while the row above, with
        // the message left unset, gets the default text.
        QTest::newRow("unavailable with empty message")
            << completed << Stored(emptyMessage) << "" << true << "" << QStringList();
        QTest::newRow("blank path") << completed << Stored(blank) << "file" << true << notFound << QStringList();
        QTest::newRow("foreign path") << completed << Stored(foreign) << "foreign" << true << notFound << QStringList();
        // A folder or a FIFO at the path is not a patch file: the line says "not found" while the
        // pills still come from the stored summary.
        QTest::newRow("folder at the path")
            << completed << Stored(ready) << "folder" << true << notFound << QStringList {"1 files", "+3", "-0"};
        QTest::newRow("FIFO at the path")
            << completed << Stored(ready) << "fifo" << true << notFound << QStringList {"1 files", "+3", "-0"};
    }

    void showsTheRightLine()
    {
        QFETCH(int, status);
        QFETCH(std::optional<BL_TaskGitDiffArtifact>, stored);
        QFETCH(QString, entry);
        QFETCH(bool, shown);
        QFETCH(QString, line);
        QFETCH(QStringList, pills);
        // Builds the entry on disk that the row names before the section looks at it; an empty
        // entry leaves the path vacant.
        if (entry == QLatin1String("file")) {
            writeFile(ownPath(), kPatch);
        } else if (entry == QLatin1String("foreign")) {
            writeFile(m_data.filePath("elsewhere.patch"), kPatch);
        } else if (entry == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(ownPath()));
        } else if (entry == QLatin1String("fifo")) {
            QDir().mkpath(QFileInfo(ownPath()).path());
            // mkfifo needs the parent folder to exist first; a FIFO opened for reading blocks
            // until a writer appears, so this row checks that the section does not read it as a
            // patch.
            QCOMPARE(::mkfifo(QFile::encodeName(ownPath()).constData(), 0600), 0);
        }
        const BL_Task task = makeTask(BL_TaskStatus(status), stored);
        // isShown is given the decoded metadata, so this also checks that the artifact survives
        // the encode and decode round trip.
        QCOMPARE(TaskGitDiffSection::isShown(task, BL_TaskGitDiffArtifact::decode(task.metadata)), shown);

        TaskGitDiffSection section(service(), task);
        section.show();
        QVERIFY(QTest::qWaitForWindowExposed(&section));
        QCOMPARE(visibleText(&section, "gitDiffTitle"), QStringLiteral("Git Diff"));
        QCOMPARE(::pills(&section), pills);
        auto *button = section.findChild<QAbstractButton *>("openDiffViewerButton");
        // "<button>" means the open button replaces the status line, which must then be hidden;
        // any other value must be the visible status text with the button hidden.
        if (line == QLatin1String("<button>")) {
            QVERIFY(button->isVisible());
            QCOMPARE(button->text(), QStringLiteral("Open Diff Viewer"));
            QCOMPARE(visibleText(&section, "gitDiffStatusLabel"), QStringLiteral("<hidden>"));
        } else {
            QVERIFY(!button->isVisible());
            QCOMPARE(visibleText(&section, "gitDiffStatusLabel"), line);
        }
        // The error label only carries viewer open failures, so it stays hidden in every row.
        QCOMPARE(visibleText(&section, "gitDiffErrorLabel"), QStringLiteral("<hidden>"));
        QFile::remove(ownPath());
        QDir(ownPath()).removeRecursively();
    }

    // setTask updates the line from the new task's status alone and ignores its new artifact until
    // refresh, which then finds the file and shows the button.
    void statusFollowsTheTaskAtOnceTheArtifactAtRefresh()
    {
        TaskGitDiffSection section(service(), makeTask(BL_TaskStatus::inProgress, std::nullopt));
        section.show();
        QCOMPARE(visibleText(&section, "gitDiffStatusLabel"), QStringLiteral("Git checkpointing in progress."));
        BL_TaskGitDiffArtifact ready = artifact(BL_TaskGitDiffState::ready, ownPath());
        ready.summary = BL_TaskGitDiffSummary {1, 2, 3};
        writeFile(ownPath(), kPatch);
        section.setTask(makeTask(BL_TaskStatus::completed, ready));
        QCOMPARE(visibleText(&section, "gitDiffStatusLabel"),
            QStringLiteral("No git diff has been captured for this task."));
        section.refresh();
        QVERIFY(section.findChild<QAbstractButton *>("openDiffViewerButton")->isVisible());
        // The summary {1, 2, 3} shows as "3 files", "+1" and "-2", confirming the field order.
        QCOMPARE(::pills(&section), (QStringList {"3 files", "+1", "-2"}));
    }

    void opensTheViewerOrSaysWhyNot_data()
    {
        QTest::addColumn<QByteArray>("kind");
        QTest::addColumn<QString>("message");
        // The file is kMaxPatchBytes + 1 bytes, and 64 MiB is 67108864 bytes, so the message names
        // 67108865.
        QTest::newRow("over the cap") << QByteArray("huge")
                                      << QStringLiteral("Unable to open patch: The patch file is 67108865 bytes long, "
                                                        "more than the 64 MiB that can be shown.");
    }

    void opensTheViewerOrSaysWhyNot()
    {
        QFETCH(QByteArray, kind);
        QFETCH(QString, message);
        QCOMPARE(kind, QByteArray("huge"));
        writeFile(ownPath(), kPatch);
        {
            QFile file(ownPath());
            QVERIFY(file.open(QIODevice::ReadWrite));
            // Grows the file one byte past the cap; the scope closes it before the section tries
            // to read it.
            QVERIFY(file.resize(TaskGitCheckpointService::kMaxPatchBytes + 1));
        }
        QWidget window;
        window.resize(900, 600);
        // The section lives in a window because the viewer is shown as a child of that window, and
        // its size is derived from the width set next.
        auto *section = new TaskGitDiffSection(
            service(), makeTask(BL_TaskStatus::completed, artifact(BL_TaskGitDiffState::ready, ownPath())), &window);
        section->setParentWindowContentWidth(1000.0);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *button = section->findChild<QAbstractButton *>("openDiffViewerButton");

        // openFinished fires once per attempt whether it succeeds or fails, so a count of 1, then
        // 2, separates the two presses.
        QSignalSpy finished(section, &TaskGitDiffSection::openFinished);
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        // The failure is kept in the section and shown in the error label; nothing is presented
        // and the button stays, so a retry is possible.
        QCOMPARE(section->gitDiffViewerErrorMessage(), std::optional<QString>(message));
        QCOMPARE(visibleText(section, "gitDiffErrorLabel"), message);
        QVERIFY(!section->isDiffViewerPresented());
        QVERIFY(button->isVisible());

        // Fixed on disk: the next press opens the viewer and clears the message.
        writeFile(ownPath(), kPatch);
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 10000);
        QVERIFY(section->isDiffViewerPresented());
        QCOMPARE(section->gitDiffViewerErrorMessage(), std::nullopt);
        QCOMPARE(visibleText(section, "gitDiffErrorLabel"), QStringLiteral("<hidden>"));
        QCOMPARE(section->diffText(), QString::fromUtf8(kPatch));
        // The viewer is parented to the window, not the section, and its declared size is the
        // sheet size for the width of 1000 given above.
        GitDiffView *viewer = section->diffViewer();
        QCOMPARE(viewer->parentWidget(), &window);
        QCOMPARE(viewer->declaredSize(), GitDiffView::sheetSize(1000.0, std::nullopt));
        // It opens a step at a time, the first on the next turn.
        QTRY_VERIFY_WITH_TIMEOUT(viewer->isVisible(), 10000);
        QVERIFY(QTest::qWaitForWindowExposed(viewer));
        QCOMPARE(viewer->parsedDiff().files.size(), 1);

        // Escape asks the section, which takes the viewer down.
        QPointer<GitDiffView> guard(viewer);
        QTest::keyClick(viewer, Qt::Key_Escape);
        QVERIFY(!section->isDiffViewerPresented());
        QTRY_VERIFY_WITH_TIMEOUT(!guard, 30000);
        QVERIFY(button->isVisible());
    }

    // A byte that is not UTF-8 costs only itself: the patch opens, the byte
    // shows as U+FFFD and the viewer says so.
    void bytesThatAreNotUtf8ShowWithANotice()
    {
        // The fixture is placed before kPatch, so the viewer parses two files, and the fixture's
        // file comes first.
        QFile fixture(TestSupport::fixturesPath(QStringLiteral("gitdiff/non-utf8.patch")));
        QVERIFY(fixture.open(QIODevice::ReadOnly));
        writeFile(ownPath(), fixture.readAll() + kPatch);
        QWidget window;
        auto *section = new TaskGitDiffSection(
            service(), makeTask(BL_TaskStatus::completed, artifact(BL_TaskGitDiffState::ready, ownPath())), &window);
        window.show();
        QSignalSpy finished(section, &TaskGitDiffSection::openFinished);
        section->openGitDiffViewer();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        QVERIFY(section->isDiffViewerPresented());
        QCOMPARE(section->gitDiffViewerErrorMessage(), std::nullopt);
        GitDiffView *viewer = section->diffViewer();
        QTRY_VERIFY_WITH_TIMEOUT(viewer->isVisible(), 10000);
        QVERIFY(QTest::qWaitForWindowExposed(viewer));
        QCOMPARE(viewer->parsedDiff().files.size(), 2);
        // The byte that is not UTF-8 becomes a single U+FFFD inside the line, while the rest of
        // the text is kept.
        QCOMPARE(viewer->parsedDiff().files[0].hunks[0].lines[1].text, QStringLiteral("caf\ufffds"));
        const auto *notice = viewer->findChild<QLabel *>(QStringLiteral("replacedBytesNotice"));
        QVERIFY(notice && notice->isVisible());
        QCOMPARE(notice->text(), QStringLiteral("Some bytes of this patch are not UTF-8 text and show as \ufffd."));

        // A clean patch opens without the notice.
        section->diffViewer()->reject();
        writeFile(ownPath(), kPatch);
        section->openGitDiffViewer();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 10000);
        QVERIFY(!section->diffViewer()->isReplacedBytesNoticeShown());
    }

    // Refresh drops a stored open failure and hides its label, without pressing the button again.
    void refreshClearsTheError()
    {
        writeFile(ownPath(), kPatch);
        {
            QFile file(ownPath());
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.resize(TaskGitCheckpointService::kMaxPatchBytes + 1));
        }
        TaskGitDiffSection section(
            service(), makeTask(BL_TaskStatus::completed, artifact(BL_TaskGitDiffState::ready, ownPath())));
        section.show();
        QSignalSpy finished(&section, &TaskGitDiffSection::openFinished);
        section.openGitDiffViewer();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
        // An engaged optional means the oversize error was recorded.
        QVERIFY(section.gitDiffViewerErrorMessage());
        section.refresh();
        QCOMPARE(section.gitDiffViewerErrorMessage(), std::nullopt);
        QCOMPARE(visibleText(&section, "gitDiffErrorLabel"), QStringLiteral("<hidden>"));
    }
};

QTEST_MAIN(TaskGitDiffSectionTest)
#include "tst_taskgitdiffsection.moc"
