// What a task's card, detail and diff viewer count for an agent that changes
// the workspace the moment it is dispatched, in a repository of 20,000 files
// whose start checkpoint takes its time, through the real main window over
// the real application state and the Brimlock stand-in.

#include "../shell/ShellFixture.h"
#include "core/state/TaskCheckpointCoordinator.h"
#include "gui/board/GitDiffView.h"
#include "gui/board/KanbanBoardView.h"
#include "gui/board/TaskCardView.h"
#include "gui/board/TaskDetailPanel.h"
#include "gui/board/TaskGitDiffSection.h"
#include "gui/board/WorkspaceBoardHost.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QPushButton>
#include <QTemporaryDir>

namespace {

// At 500 files per folder, this makes 40 folders, d000 to d039.
constexpr int kFiles = 20000;

// Returns an empty string when root is null, the label is missing or it is hidden relative to
// root, so a hidden pill reads the same as an absent one.
QString labelText(QWidget *root, const QString &name)
{
    auto *label = root ? root->findChild<QLabel *>(name) : nullptr;
    return label && label->isVisibleTo(root) ? label->text() : QString();
}

// 20,000 small files in folders of 500, committed.
void makeRepository(const QString &root)
{
    // File i goes in folder i/500, padded to three digits. For example, i = 501 lands in
    // d001/f501.txt, one of the two tracked files the agent scenario changes.
    for (int i = 0; i < kFiles; ++i) {
        const QString folder = root + QStringLiteral("/d%1").arg(i / 500, 3, 10, QLatin1Char('0'));
        // Each folder is made on its first file, which comes before the folder's other files
        // because i counts up.
        if (i % 500 == 0)
            QDir().mkpath(folder);
        TestSupport::writeFile(folder + QStringLiteral("/f%1.txt").arg(i), "line " + QByteArray::number(i) + "\n");
    }
    // A fixed branch, identity and no signing keep the commit from depending on the user's own git
    // setup.
    TestSupport::git(root, {"init", "-q", "-b", "main"});
    TestSupport::git(root, {"config", "user.name", "Test Person"});
    TestSupport::git(root, {"config", "user.email", "test@example.com"});
    TestSupport::git(root, {"config", "commit.gpgsign", "false"});
    TestSupport::git(root, {"add", "-A"});
    TestSupport::git(root, {"commit", "-q", "-m", "start"});
}

} // namespace

// One committed repository is made in initTestCase and shared by every test. init gives each test
// a fresh fixture that imports it, and cleanup deletes that fixture.
class AgentDiffCountsTest : public QObject
{
    Q_OBJECT

    // Made once: committing 20,000 files takes its time on a busy machine.
    QTemporaryDir m_repositoryHome;
    QString m_repository;
    ShellFixture *m_fixture = nullptr;
    WorkspaceBoardHost *m_host = nullptr;
    // Set in init to the imported project whose root is the repository. init fails the test if
    // none matched and the id stayed null.
    BL_Workspace m_workspace;

    AppState &app() const { return *m_fixture->appState; }
    KanbanBoardView &board() const { return *m_host->board(); }
    // boardTask is dereferenced unchecked, so this is only called with an id the board holds.
    BL_Task task(const QUuid &id) const { return *app().boardTask(m_workspace.id, id); }
    std::optional<BL_TaskGitDiffArtifact> artifact(const QUuid &id) const
    {
        return BL_TaskGitDiffArtifact::decode(task(id).metadata);
    }
    // Waits up to two minutes until the stored artifact is ready and no after-checkpoint for the
    // task is still in flight, so counts read afterwards are the final ones.
    bool readyDiff(const QUuid &id) const
    {
        return TestSupport::waitUntil(
            [&] {
                const auto stored = artifact(id);
                return stored && stored->state == BL_TaskGitDiffState::ready
                    && !app().gitAfterCheckpointInFlightTaskIDs().contains(id);
            },
            120000);
    }

    // The card's pill, the detail's pills and line, and the viewer opened
    // from the detail and from the card, as a user reads them.
    struct Shown
    {
        QString card;
        QStringList detail;
        QString detailNotice;
        QStringList viewer;
        // Stays nullopt when no viewer opens; otherwise holds whatever the viewer reports.
        std::optional<QString> viewerNotice;
        QStringList cardViewer;
        std::optional<QString> cardViewerNotice;
    };
    // Reads the surfaces in the order a user meets them: the card pill, the detail opened by
    // clicking the card, the detail's viewer, then the pill's own viewer after the detail is
    // closed. It returns early with empty fields when the card or the diff section cannot be
    // found, so the comparisons fail instead.
    Shown shown(const QUuid &id)
    {
        Shown seen;
        ShellFixture::settle();
        TaskCardView *card = nullptr;
        TestSupport::waitUntil([&] { return (card = board().card(id)) && card->isVisible(); });
        if (!card)
            return seen;
        auto *pill = card->findChild<QPushButton *>(QStringLiteral("taskCardDiffPill"));
        TestSupport::waitUntil([&] { return pill->isVisible(); });
        seen.card = pill->isVisible() ? pill->accessibleName() : QString();

        // Clicks 40 px in and 12 px above the card's bottom edge to open its detail.
        QTest::mouseClick(card, Qt::LeftButton, Qt::NoModifier, QPoint(40, card->height() - 12));
        ShellFixture::settle();
        TaskDetailPanel *detail = board().detailPanel();
        TaskGitDiffSection *section = detail ? detail->gitDiffSection() : nullptr;
        if (!section)
            return seen;
        for (const char *name : {"filesChangedPill", "linesAddedPill", "linesRemovedPill"})
            seen.detail << labelText(section, QLatin1String(name));
        seen.detailNotice = labelText(section, QStringLiteral("gitDiffMayMissChangesLabel"));
        section->openGitDiffViewer();
        // Waits until the viewer is presented and has finished reading, so its labels hold final
        // counts.
        TestSupport::waitUntil([&] { return section->isDiffViewerPresented() && !section->isReading(); });
        if (GitDiffView *viewer = section->diffViewer()) {
            for (const char *name : {"filesChangedLabel", "addedTotalPill", "removedTotalPill"})
                seen.viewer << labelText(viewer, QLatin1String(name));
            seen.viewerNotice = viewer->mayMissChangesNotice();
            viewer->reject();
        }
        ShellFixture::settle();
        // The detail is closed so the pill's viewer is then opened from the board alone.
        QTest::mouseClick(detail->findChild<QAbstractButton *>(QStringLiteral("taskDetailClose")), Qt::LeftButton);
        ShellFixture::settle();

        // If the pill is hidden by now, cardViewer stays empty and the comparisons against it
        // fail.
        if (pill->isVisible()) {
            QTest::mouseClick(pill, Qt::LeftButton);
            // The board's diff sheet is read as a generic widget, so this waits until it casts to
            // a GitDiffView.
            TestSupport::waitUntil([&] { return qobject_cast<GitDiffView *>(board().boardDiffSheet()); });
            if (auto *viewer = qobject_cast<GitDiffView *>(board().boardDiffSheet())) {
                for (const char *name : {"filesChangedLabel", "addedTotalPill", "removedTotalPill"})
                    seen.cardViewer << labelText(viewer, QLatin1String(name));
                seen.cardViewerNotice = viewer->mayMissChangesNotice();
                viewer->reject();
            }
            ShellFixture::settle();
        }
        return seen;
    }

private slots:
    void initTestCase()
    {
        // Keeps the machine's system git configuration out of the repository commands.
        qputenv("GIT_CONFIG_NOSYSTEM", "1");
        // The canonical path resolves links in the temporary path, so it can be compared with each
        // workspace's rootPath in init.
        m_repository = QFileInfo(m_repositoryHome.path()).canonicalFilePath() + QStringLiteral("/repo");
        QDir().mkpath(m_repository);
        makeRepository(m_repository);
    }

    void init()
    {
        m_fixture = new ShellFixture;
        // Every agent call replies with a dispatch line, appends one line to two tracked files in
        // different folders and adds a one-line file named with the session id. Every history call
        // then reports completion. That gives each task 3 files, +3 and -0.
        m_fixture->brimlock.setScenario(
            QJsonObject {{"agent",
                             QJsonObject {{"*",
                                 QJsonObject {{"text", "Dispatched `qs-worker-1` now running"},
                                     {"append_files",
                                         QJsonObject {{"d000/f1.txt", "changed by {session_id}\n"},
                                             {"d001/f501.txt", "changed by {session_id}\n"},
                                             {"added-{session_id}.txt", "added\n"}}}}}}},
                {"history", QJsonObject {{"*", QJsonArray {QJsonObject {{"text", "All completed successfully."}}}}}}});
        m_fixture->open();
        // Fails the test unless the import of the committed repository is reported done.
        QVERIFY(TestSupport::awaitDone(app().importExistingProject(m_repository)));
        for (const BL_Workspace &workspace : app().projects())
            if (workspace.rootPath == m_repository)
                m_workspace = workspace;
        QVERIFY(!m_workspace.id.isNull());
        m_fixture->state().setSidebarSelection(SidebarSelection::project(m_workspace.id));
        ShellFixture::settle();
        m_host = m_fixture->window->findChild<WorkspaceBoardHost *>(QStringLiteral("taskBoard"));
        QVERIFY(m_host);
        QVERIFY(TestSupport::waitUntil([&] { return m_host->board() && m_host->board()->isVisible(); }));
    }
    void cleanup()
    {
        delete m_fixture;
        m_fixture = nullptr;
    }

    void queuedTasksCountExactlyWhatTheirAgentChanged()
    {
        // One worker: the three run in a row, each changing two tracked
        // files and adding one the moment it is dispatched.
        app().setWorkerPoolSize(m_workspace.id, 1);
        QList<QUuid> ids;
        // The ids are snapshot before each create, so the new id is the one absent from the
        // snapshot, with no title matching.
        for (int i = 1; i <= 3; ++i) {
            TaskCreationRequest request;
            request.projectID = m_workspace.id;
            request.title = QStringLiteral("Change the files, take %1").arg(i);
            request.initialStatus = BL_TaskStatus::queued;
            const QList<QUuid> known = app().taskStore(m_workspace.id)->taskIDs();
            app().createTask(request);
            for (const QUuid &id : app().taskStore(m_workspace.id)->taskIDs())
                if (!known.contains(id))
                    ids.append(id);
        }
        QCOMPARE(ids.size(), 3);
        for (const QUuid &id : ids) {
            // Checked in creation order, each with two minutes, since the single worker runs the
            // tasks one after another.
            QVERIFY(TestSupport::waitUntil([&] { return task(id).status == BL_TaskStatus::completed; }, 120000));
            QVERIFY(readyDiff(id));
        }
        // Counts are read only after all three finish. Since all three append to the same two
        // tracked files, each diff must still hold only its own run's changes.
        for (const QUuid &id : ids) {
            const auto stored = artifact(id);
            QVERIFY(stored->isExact);
            // 3 lines added, none removed, 3 files: two appended lines plus the one-line new file.
            QCOMPARE(stored->summary, std::optional<BL_TaskGitDiffSummary>(BL_TaskGitDiffSummary {3, 0, 3}));
            const Shown seen = shown(id);
            QCOMPARE(seen.card, QStringLiteral("+3 -0"));
            QCOMPARE(seen.detail, (QStringList {"3 files", "+3", "-0"}));
            QCOMPARE(seen.detailNotice, QString());
            QCOMPARE(seen.viewer, (QStringList {"3 files changed", "+3", "-0"}));
            QCOMPARE(seen.viewerNotice, std::nullopt);
            QCOMPARE(seen.cardViewer, (QStringList {"3 files changed", "+3", "-0"}));
            QCOMPARE(seen.cardViewerNotice, std::nullopt);
        }
    }

    // The task is moved to in progress and at once to completed, so its end capture can come
    // before the start checkpoint of a 20,000-file repository is done. The diff must then count
    // nothing and carry the late-start notice on every surface.
    void taskStartedByHandAndEndedAtOnceSaysItMayMissChanges()
    {
        TaskCreationRequest request;
        request.projectID = m_workspace.id;
        request.title = QStringLiteral("Done by hand");
        request.initialStatus = BL_TaskStatus::backlog;
        app().createTask(request);
        QUuid id;
        // Keeps the last task the store iterates over, relying on it being the one just created.
        for (const BL_Task &each : app().taskStore(m_workspace.id)->taskByID())
            id = each.blID;
        app().moveTask(id, BL_TaskStatus::inProgress, m_workspace.id);
        app().moveTask(id, BL_TaskStatus::completed, m_workspace.id);
        QVERIFY(readyDiff(id));
        // Also waits for the start checkpoint, so the surfaces are read after both captures have
        // settled.
        QVERIFY(TestSupport::waitUntil([&] { return app().gitBeforeCheckpointInFlightTaskIDs().isEmpty(); }, 120000));

        const Shown seen = shown(id);
        const QString notice = TaskCheckpointCoordinator::kLateStartNotice;
        QCOMPARE(seen.detail, (QStringList {"0 files", "+0", "-0"}));
        QCOMPARE(seen.detailNotice, notice);
        QCOMPARE(seen.viewer, (QStringList {"0 files changed", "+0", "-0"}));
        QCOMPARE(seen.viewerNotice, std::optional<QString>(notice));
        // The card viewer's counts are not compared here, only its notice.
        QCOMPARE(seen.card, QStringLiteral("+0 -0"));
        QCOMPARE(seen.cardViewerNotice, std::optional<QString>(notice));
    }
};

QTEST_MAIN(AgentDiffCountsTest)
#include "tst_agentdiffcounts.moc"
