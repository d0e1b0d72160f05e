// The workspace directory: each field announces a change only when its value
// really changed (figure tables name the workspaces whose figure changed),
// the selection is remembered, and forgetting a workspace differs from
// detaching it only in the announcement that it is gone for good.
#include "TestSupport.h"
#include "core/board/TaskBoardStore.h"
#include "core/platform/SettingsStore.h"
#include "core/state/AppSettings.h"
#include "core/state/WorkspaceDirectory.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

// Every workspace gets a fresh id, the same fixed creation and update time, and a root path under
// /tmp named after it; no folder is created.
BL_Workspace workspace(const QString &name)
{
    const TimePoint at = TimePoint::fromUnixSeconds(1767600000);
    return BL_Workspace {QUuid::createUuid(), std::nullopt, name, QStringLiteral("/tmp/") + name, at, at};
}

// Members are built in declaration order, which this relies on: settings reads the memory store
// and the directory reads the settings, so neither may move above what it uses.
struct Directory
{
    TestSupport::PinnedClock clock;
    MemorySettingsStore store;
    AppSettings settings {store, nullptr};
    WorkspaceDirectory directory {settings};
    BL_Workspace alpha = workspace(QStringLiteral("alpha"));
    BL_Workspace beta = workspace(QStringLiteral("beta"));

    // Each call makes a new, empty board on the shared pinned clock, so otherStores below holds a
    // store that is not alpha's.
    std::shared_ptr<TaskBoardStore> board() { return std::make_shared<TaskBoardStore>(QList<BL_Task> {}, clock); }

    // Fills every field with something for `alpha`.
    void fill()
    {
        // Only alpha gets a board, 6 agents, 2 running workers and the selection; the shared pool
        // size is left unset.
        directory.setProjects({alpha, beta});
        directory.insertTaskStore(alpha.id, board());
        directory.setAgentCount(alpha.id, 6);
        directory.setRunningWorkerCount(alpha.id, 2);
        directory.setActiveProjectID(alpha.id);
    }
};

// Reads the first argument of the index-th recorded emission as the list of workspace ids that a
// figure table's change signal names.
QList<QUuid> ids(const QSignalSpy &spy, int index)
{
    return spy.at(index).at(0).value<QList<QUuid>>();
}

} // namespace

class TestWorkspaceDirectory final : public QObject
{
    Q_OBJECT

private slots:
    // Setting a field to the value it holds announces nothing; a new value
    // announces once.
    void signalsOnlyOnARealChange_data()
    {
        QTest::addColumn<QString>("field");
        QTest::newRow("projects") << "projects";
        QTest::newRow("task stores") << "taskStores";
        QTest::newRow("active workspace") << "active";
        QTest::newRow("agent count") << "agentCount";
        QTest::newRow("agent counts") << "agentCounts";
        QTest::newRow("running count") << "runningCount";
        QTest::newRow("running counts") << "runningCounts";
        QTest::newRow("pool size") << "poolSize";
    }
    void signalsOnlyOnARealChange()
    {
        QFETCH(QString, field);
        Directory d;
        d.fill();
        WorkspaceDirectory &dir = d.directory;
        // A copy of the map that fill left, used to set the stores to what they already hold.
        const WorkspaceDirectory::TaskStoreMap stores = dir.taskStores();
        // Only beta's new board, so setting it swaps alpha's map for a different one.
        const WorkspaceDirectory::TaskStoreMap otherStores {{d.beta.id, d.board()}};

        // What announces the field, and a way to set it to its value now
        // (`fresh` false) or to a different one (`fresh` true).
        std::unique_ptr<QSignalSpy> spy;
        // Called with false it writes the value fill left; with true it writes a different value,
        // the same one on each call.
        std::function<void(bool fresh)> set;
        if (field == QStringLiteral("projects")) {
            spy = std::make_unique<QSignalSpy>(&dir, &WorkspaceDirectory::projectsChanged);
            set = [&](bool fresh) {
                // The fresh list drops alpha; the other list matches fill's order exactly, so it
                // counts as unchanged.
                dir.setProjects(fresh ? QList<BL_Workspace> {d.beta} : QList<BL_Workspace> {d.alpha, d.beta});
            };
        } else if (field == QStringLiteral("taskStores")) {
            spy = std::make_unique<QSignalSpy>(&dir, &WorkspaceDirectory::taskStoresChanged);
            set = [&](bool fresh) { dir.setTaskStores(fresh ? otherStores : stores); };
        } else if (field == QStringLiteral("active")) {
            spy = std::make_unique<QSignalSpy>(&dir, &WorkspaceDirectory::activeProjectIDChanged);
            set = [&](bool fresh) { dir.setActiveProjectID(fresh ? d.beta.id : d.alpha.id); };
        } else if (field == QStringLiteral("agentCount")) {
            spy = std::make_unique<QSignalSpy>(&dir, &WorkspaceDirectory::agentCountByProjectIDChanged);
            // 6 is what fill set; 7 is a change.
            set = [&](bool fresh) { dir.setAgentCount(d.alpha.id, fresh ? 7 : 6); };
        } else if (field == QStringLiteral("agentCounts")) {
            spy = std::make_unique<QSignalSpy>(&dir, &WorkspaceDirectory::agentCountByProjectIDChanged);
            set = [&](bool fresh) {
                // The fresh table keeps alpha at 6 and adds beta at 1, so only beta's figure
                // changed.
                dir.setAgentCounts(fresh ? QHash<QUuid, qint64> {{d.alpha.id, 6}, {d.beta.id, 1}}
                                         : QHash<QUuid, qint64> {{d.alpha.id, 6}});
            };
        } else if (field == QStringLiteral("runningCount")) {
            spy = std::make_unique<QSignalSpy>(&dir, &WorkspaceDirectory::runningWorkerCountByProjectIDChanged);
            set = [&](bool fresh) { dir.setRunningWorkerCount(d.alpha.id, fresh ? 0 : 2); };
        } else if (field == QStringLiteral("runningCounts")) {
            spy = std::make_unique<QSignalSpy>(&dir, &WorkspaceDirectory::runningWorkerCountByProjectIDChanged);
            set = [&](bool fresh) {
                dir.setRunningWorkerCounts(
                    fresh ? QHash<QUuid, qint64> {{d.beta.id, 2}} : QHash<QUuid, qint64> {{d.alpha.id, 2}});
            };
        } else {
            // fill leaves the pool size alone, so it is set to 4 before the spy exists, making the
            // first set(false) a no-op that goes unseen.
            dir.setSharedWorkerPoolSize(4);
            spy = std::make_unique<QSignalSpy>(&dir, &WorkspaceDirectory::sharedWorkerPoolSizeChanged);
            set = [&](bool fresh) { dir.setSharedWorkerPoolSize(fresh ? 3 : 4); };
        }

        set(false);
        // Writing the held value announces nothing.
        QCOMPARE(spy->size(), 0);
        set(true);
        // A new value announces exactly once.
        QCOMPARE(spy->size(), 1);
        set(true);
        // Writing the new value a second time announces nothing more.
        QCOMPARE(spy->size(), 1);

        // A figure table names exactly the workspaces whose figure changed,
        // one that went included.
        if (field == QStringLiteral("agentCounts"))
            QCOMPARE(ids(*spy, 0), QList<QUuid> {d.beta.id});
        if (field == QStringLiteral("runningCounts")) {
            QList<QUuid> changed = ids(*spy, 0);
            // Both sides are sorted, since the order in which the changed ids are named is not
            // part of the rule.
            std::sort(changed.begin(), changed.end());
            QList<QUuid> expected {d.alpha.id, d.beta.id};
            std::sort(expected.begin(), expected.end());
            QCOMPARE(changed, expected);
        }
    }

    // The selection is remembered as the last viewed workspace, also when it
    // did not change; none forgets it.
    void selectionIsRemembered()
    {
        Directory d;
        d.directory.setActiveProjectID(d.alpha.id);
        QCOMPARE(d.directory.lastViewedProjectID(), std::optional<QUuid>(d.alpha.id));
        // The stored key is removed by hand so that the next call, which changes nothing and emits
        // nothing, shows the selection is written back anyway.
        d.store.remove(AppSettings::lastViewedProjectKey);
        QSignalSpy changes(&d.directory, &WorkspaceDirectory::activeProjectIDChanged);
        d.directory.setActiveProjectID(d.alpha.id);
        QCOMPARE(changes.size(), 0);
        QCOMPARE(d.directory.lastViewedProjectID(), std::optional<QUuid>(d.alpha.id));
        // Clearing the selection removes the stored key rather than storing an empty id.
        d.directory.setActiveProjectID(std::nullopt);
        QVERIFY(!d.store.contains(AppSettings::lastViewedProjectKey));
        QVERIFY(!d.directory.lastViewedProjectID());
    }

    // Both drop the workspace's board and figures and leave the list alone;
    // only forgetting says the workspace is gone for good. Doing it again
    // announces no board or figure change.
    void forgettingAgainstDetaching_data()
    {
        QTest::addColumn<bool>("forget");
        QTest::newRow("forget (a removed workspace)") << true;
        QTest::newRow("detach (a mirror lets go)") << false;
    }
    void forgettingAgainstDetaching()
    {
        QFETCH(bool, forget);
        Directory d;
        d.fill();
        // Beta also gets a board and a count, so the checks below show that only alpha's entries
        // are dropped.
        d.directory.insertTaskStore(d.beta.id, d.board());
        d.directory.setAgentCount(d.beta.id, 6);
        WorkspaceDirectory &dir = d.directory;
        QSignalSpy stores(&dir, &WorkspaceDirectory::taskStoresChanged);
        QSignalSpy agents(&dir, &WorkspaceDirectory::agentCountByProjectIDChanged);
        QSignalSpy running(&dir, &WorkspaceDirectory::runningWorkerCountByProjectIDChanged);
        QSignalSpy projects(&dir, &WorkspaceDirectory::projectsChanged);
        QSignalSpy forgotten(&dir, &WorkspaceDirectory::projectForgotten);

        // Both branches are void calls, so the conditional only picks which call runs.
        auto drop = [&] { forget ? dir.forgetProject(d.alpha.id) : dir.detachProject(d.alpha.id); };
        drop();
        QVERIFY(!dir.taskStore(d.alpha.id));
        QVERIFY(dir.taskStore(d.beta.id));
        QVERIFY(!dir.agentCountByProjectID().contains(d.alpha.id));
        QCOMPARE(dir.agentCountByProjectID().value(d.beta.id), 6);
        QVERIFY(!dir.runningWorkerCountByProjectID().contains(d.alpha.id));
        QCOMPARE(stores.size(), 1);
        QCOMPARE(agents.size(), 1);
        // The agent table's change names only alpha; beta's count of 6 stays.
        QCOMPARE(ids(agents, 0), QList<QUuid> {d.alpha.id});
        QCOMPARE(running.size(), 1);
        // Neither call touches the list or the selection, which still points at alpha.
        QCOMPARE(dir.projects(), (QList<BL_Workspace> {d.alpha, d.beta}));
        QCOMPARE(projects.size(), 0);
        QCOMPARE(dir.activeProjectID(), std::optional<QUuid>(d.alpha.id));
        QCOMPARE(forgotten.size(), forget ? 1 : 0);
        if (forget)
            QCOMPARE(forgotten.first().first().value<QUuid>(), d.alpha.id);

        // A second drop finds nothing of alpha's left, so no board or figure announcement follows,
        // yet forgetting announces again and its count reaches 2.
        drop();
        QCOMPARE(stores.size(), 1);
        QCOMPARE(agents.size(), 1);
        QCOMPARE(running.size(), 1);
        QCOMPARE(forgotten.size(), forget ? 2 : 0);
    }
};

QTEST_GUILESS_MAIN(TestWorkspaceDirectory)
#include "tst_workspacedirectory.moc"
