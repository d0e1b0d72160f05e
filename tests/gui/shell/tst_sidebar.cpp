#include "SidebarDriver.h"
#include "core/platform/SettingsStore.h"
#include "core/state/AppSettings.h"

#include <QAction>
#include <QFileDialog>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QSplitter>

using Kind = SidebarSelection::Kind;
using namespace SidebarDriver;

class TestSidebar final : public QObject
{
    Q_OBJECT

private slots:
    void sectionsInOrder_data()
    {
        QTest::addColumn<QString>("nodeType");
        QTest::addColumn<QStringList>("widgets");
        const QStringList all {"widgetRow_gettingStarted", "widgetRow_health", "widgetRow_settings", "widgetRow_models",
            "widgetRow_agents", "widgetRow_brimlockConfig", "widgetRow_analytics"};
        QTest::newRow("no node type") << QString() << all;
        QTest::newRow("main node") << QStringLiteral("mainNode") << all;
        QTest::newRow("client node") << QStringLiteral("clientNode") << all.mid(0, 3);
    }

    void sectionsInOrder()
    {
        QFETCH(QString, nodeType);
        QFETCH(QStringList, widgets);
        ShellFixture fixture;
        if (!nodeType.isEmpty())
            fixture.defaults.setValue(AppSettings::nodeTypeKey, nodeType);
        fixture.open();
        const QStringList names = rowNames(fixture);
        QStringList expected {"appTitleBanner", "projectActions", "widgetsHeader"};
        expected << widgets << "usersHeader";
        for (const BL_User &user : fixture.appState->users())
            expected << QStringLiteral("userRow_") + UuidText::lower(user.id);
        expected << "teamsHeader"
                 << "teamAllRow";
        for (const BL_Team &team : fixture.appState->teams())
            expected << QStringLiteral("teamRow_") + UuidText::lower(team.id);
        expected << QString() << "workspacesHeader"; // the "New Team" holder has no name
        for (const BL_Workspace &workspace : fixture.appState->projectsForSelectedTeam())
            expected << projectRowName(workspace.id);
        QCOMPARE(names, expected);
        // Widget titles as written; a client node has no buttons to add workspaces.
        QCOMPARE(text(row(fixture, "widgetRow_brimlockConfig"), "title"),
            widgets.size() > 3 ? QStringLiteral("Brimlock Config") : QString());
        const bool client = nodeType == QStringLiteral("clientNode");
        QCOMPARE(fixture.find(QStringLiteral("importExistingButton")) == nullptr, client);
        QCOMPARE(fixture.find(QStringLiteral("initializeNewButton")) == nullptr, client);
        QCOMPARE(fixture.find<QLabel>(QStringLiteral("projectActionsCaption"))->text(),
            QStringLiteral("Add new workspace or import"));
        QVERIFY(fixture.find(QStringLiteral("loginChip")));
        QVERIFY(!fixture.find(QStringLiteral("loginChip"))->isEnabled());
    }

    void healthMarkFollowsTheSnapshot()
    {
        ShellFixture fixture;
        fixture.open();
        AppState &app = *fixture.appState;
        // Let the start-up prefetch land first, then replace it.
        QVERIFY(TestSupport::waitUntil(
            [&] { return !app.isRefreshingHealthSnapshot() && app.hasPrefetchedSidebarData(); }, 60000));
        auto apply = [&](QList<HealthCheckResult> results) {
            bool done = false;
            auto run = [](AppState &state, QList<HealthCheckResult> list, bool *finished) -> QCoro::Task<> {
                co_await state.applyHealthSnapshot(list, std::nullopt, QStringLiteral("test"));
                *finished = true;
            };
            auto task = run(app, results, &done);
            QVERIFY(TestSupport::waitUntil([&] { return done; }, 30000));
            ShellFixture::settle();
        };
        using S = HealthCheckResult::Status;
        apply({});
        QVERIFY(!row(fixture, "widgetRow_health")->findChild<QLabel *>("healthStatusMark"));
        apply({HealthCheckResult::make("a", S::success, "a", ""), HealthCheckResult::make("b", S::success, "b", "")});
        QLabel *mark = row(fixture, "widgetRow_health")->findChild<QLabel *>("healthStatusMark");
        QVERIFY(mark);
        QCOMPARE(mark->property("symbolName").toString(), QStringLiteral("checkmark.circle.fill"));
        QCOMPARE(mark->property("markColor").toString(), QStringLiteral("green"));
        apply({HealthCheckResult::make("a", S::success, "a", ""), HealthCheckResult::make("b", S::failed, "b", "")});
        mark = row(fixture, "widgetRow_health")->findChild<QLabel *>("healthStatusMark");
        QCOMPARE(mark->property("symbolName").toString(), QStringLiteral("xmark.circle.fill"));
        QCOMPARE(mark->property("markColor").toString(), QStringLiteral("red"));
    }

    void listSelectionAndWindowSelectionInStep()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        MainWindowState &state = window.state();
        const BL_Workspace playground = fixture.appState->projects().first();

        // Window -> list.
        state.setSidebarSelection(SidebarSelection::page(Kind::models));
        ShellFixture::settle();
        QCOMPARE(selectedRowNames(fixture), QStringList {QStringLiteral("widgetRow_models")});
        QVERIFY(row(fixture, "widgetRow_models")->property("selected").toBool());
        // The check mark follows the selection, not the active workspace.
        QVERIFY(fixture.appState->activeProjectID());
        QVERIFY(!row(fixture, projectRowName(playground.id))->findChild<QLabel *>("projectCheckMark"));

        // List -> window.
        QVERIFY(click(fixture, "widgetRow_analytics"));
        QCOMPARE(state.sidebarSelection(), SidebarSelection::page(Kind::analytics));
        QVERIFY(fixture.find(QStringLiteral("analyticsPage"))->isVisible());
        QVERIFY(click(fixture, projectRowName(playground.id)));
        QCOMPARE(state.sidebarSelection(), SidebarSelection::project(playground.id));
        QVERIFY(row(fixture, projectRowName(playground.id))->findChild<QLabel *>("projectCheckMark"));
        QVERIFY(!row(fixture, "widgetRow_analytics")->property("selected").toBool());
    }

    void workspaceClickActivatesOnlyWhenNotActive()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        AppState &app = *fixture.appState;
        const BL_Workspace playground = app.projects().first();
        const BL_Workspace second = fixture.importWorkspace(QStringLiteral("second"));
        QCOMPARE(app.activeProjectID(), std::optional<QUuid>(second.id));
        window.state().setSidebarSelection(SidebarSelection::page(Kind::health));
        ShellFixture::settle();

        // The active one: selected again, nothing written.
        fixture.defaults.remove(AppSettings::lastViewedProjectKey);
        QVERIFY(click(fixture, projectRowName(second.id)));
        QCOMPARE(window.state().sidebarSelection(), SidebarSelection::project(second.id));
        QVERIFY(!fixture.defaults.contains(AppSettings::lastViewedProjectKey));

        // Another one: activated and remembered.
        QVERIFY(click(fixture, projectRowName(playground.id)));
        QCOMPARE(app.activeProjectID(), std::optional<QUuid>(playground.id));
        QCOMPARE(fixture.defaults.string(AppSettings::lastViewedProjectKey), UuidText::upper(playground.id));
        QVERIFY(fixture.find(QStringLiteral("workspacePage"))->isVisible());
        QCOMPARE(fixture.find<QLabel>(QStringLiteral("workspaceName"))->text(), playground.name);
    }

    void rebuildDuringAPressKeepsTheClick()
    {
        ShellFixture fixture;
        fixture.open();
        AppState &app = *fixture.appState;
        // The start-up's health checks land first: their mark changes the
        // rows above the teams, which could move the row under the press.
        QVERIFY(TestSupport::waitUntil(
            [&] { return !app.isRefreshingHealthSnapshot() && app.hasPrefetchedSidebarData(); }, 60000));
        app.createTeam(QStringLiteral("Ops"));
        ShellFixture::settle();
        app.setSelectedTeamID(std::nullopt);
        ShellFixture::settle();
        const QUuid ops = app.teams().first().id;
        const QString opsRow = QStringLiteral("teamRow_") + UuidText::lower(ops);
        QListView *sidebar = list(fixture);
        const QModelIndex target = indexOf(fixture, opsRow);
        QVERIFY(target.isValid());
        const QPoint at = centreOf(fixture, target);
        QCOMPARE(sidebar->indexAt(at), target);

        // A state change lands between the press and its release: a team is
        // chosen by the click alone, so a lost click would leave it unchosen.
        QTest::mousePress(sidebar->viewport(), Qt::LeftButton, {}, at);
        fixture.window->findChild<SidebarColumn *>()->scheduleRefresh();
        ShellFixture::settle();
        QTest::mouseRelease(sidebar->viewport(), Qt::LeftButton, {}, at);
        ShellFixture::settle();
        QCOMPARE(app.selectedTeamID(), std::optional<QUuid>(ops));
        // The rebuild it held back still happens: the row shows the choice.
        QVERIFY(row(fixture, opsRow)->property("selected").toBool());
    }

    void usersTeamsAndCounts()
    {
        ShellFixture fixture;
        fixture.open();
        AppState &app = *fixture.appState;
        const BL_Workspace playground = app.projects().first();
        const BL_Workspace second = fixture.importWorkspace(QStringLiteral("second"));
        app.createTeam(QStringLiteral("Ops"));
        app.createTeam(QStringLiteral("Empty"));
        ShellFixture::settle();
        QUuid ops, empty;
        for (const BL_Team &team : app.teams()) {
            if (team.name == QStringLiteral("Ops"))
                ops = team.id;
            if (team.name == QStringLiteral("Empty"))
                empty = team.id;
        }
        app.teamStore().assign(playground.id, ops);
        // The store alone tells nobody; a selection change redraws the rows.
        app.setSelectedTeamID(ops);
        ShellFixture::settle();
        app.setSelectedTeamID(std::nullopt);
        ShellFixture::settle();
        const QString opsRow = QStringLiteral("teamRow_") + UuidText::lower(ops);
        const QString emptyRow = QStringLiteral("teamRow_") + UuidText::lower(empty);
        QCOMPARE(text(row(fixture, opsRow), "workspaceCount"), QStringLiteral("1 workspaces"));
        QCOMPARE(text(row(fixture, emptyRow), "workspaceCount"), QStringLiteral("0 workspaces"));
        QCOMPARE(text(row(fixture, "teamAllRow"), "workspaceCount"),
            QStringLiteral("%1 workspaces").arg(app.myTeamsWorkspaceCount()));
        QVERIFY(row(fixture, "teamAllRow")->property("selected").toBool());
        const QStringList usersBefore = rowNames(fixture).filter(QStringLiteral("userRow_"));

        // A team narrows the workspaces; "My Teams" widens them again.
        QVERIFY(click(fixture, opsRow));
        QCOMPARE(app.selectedTeamID(), std::optional<QUuid>(ops));
        QVERIFY(row(fixture, opsRow)->property("selected").toBool());
        QVERIFY(!row(fixture, "teamAllRow")->property("selected").toBool());
        QVERIFY(row(fixture, projectRowName(playground.id)));
        QVERIFY(!row(fixture, projectRowName(second.id)));
        QCOMPARE(rowNames(fixture).filter(QStringLiteral("userRow_")), usersBefore);
        QVERIFY(click(fixture, "teamAllRow"));
        QCOMPARE(app.selectedTeamID(), std::nullopt);
        QVERIFY(row(fixture, projectRowName(second.id)));

        // A user click marks exactly that user.
        QVERIFY(!app.users().isEmpty());
        const BL_User user = app.users().first();
        const QString userRow = QStringLiteral("userRow_") + UuidText::lower(user.id);
        QVERIFY(click(fixture, userRow));
        QCOMPARE(app.currentUserID(), std::optional<QUuid>(user.id));
        QCOMPARE(text(row(fixture, userRow), "activeMark"), QStringLiteral("active"));

        // The running count: 0 without an entry.
        QCOMPARE(text(row(fixture, projectRowName(second.id)), "runningCount"), QStringLiteral("0 running"));
    }

    void workerCountsUpdateTheirRowInPlace()
    {
        ShellFixture fixture;
        fixture.brimlock.setScenario(
            QJsonObject {{"agent", QJsonObject {{"*", QJsonObject {{"text", "working"}, {"sleep", 2}}}}}});
        fixture.open();
        AppState &app = *fixture.appState;
        const BL_Workspace playground = app.projects().first();
        const BL_Workspace second = fixture.importWorkspace(QStringLiteral("second"));
        // The start-up's health checks land first: their mark is a change of
        // another row.
        QVERIFY(TestSupport::waitUntil(
            [&] { return !app.isRefreshingHealthSnapshot() && app.hasPrefetchedSidebarData(); }, 60000));
        ShellFixture::settle();
        const QString busyName = projectRowName(playground.id);
        QPointer<QWidget> busy = row(fixture, busyName);
        QPointer<QWidget> idle = row(fixture, projectRowName(second.id));
        QPointer<QWidget> banner = row(fixture, "appTitleBanner");
        QVERIFY(busy && idle && banner);
        QCOMPARE(text(busy, "runningCount"), QStringLiteral("0 running"));
        SidebarModel &rows = model(fixture);
        const QStringList namesBefore = rowNames(fixture);
        QSignalSpy changed(&rows, &QAbstractItemModel::dataChanged);
        QSignalSpy inserted(&rows, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&rows, &QAbstractItemModel::rowsRemoved);
        QSignalSpy moved(&rows, &QAbstractItemModel::rowsMoved);
        QSignalSpy layout(&rows, &QAbstractItemModel::layoutChanged);
        QSignalSpy reset(&rows, &QAbstractItemModel::modelReset);

        // A task of the intake starts a worker, which ends after a while.
        TaskCreationRequest request;
        request.projectID = playground.id;
        request.title = QStringLiteral("Runs for a moment");
        request.initialStatus = BL_TaskStatus::queued;
        app.createTask(request);
        QVERIFY(TestSupport::waitUntil([&] { return busy && text(busy, "runningCount") == u"1 running"; }, 20000));
        ShellFixture::settle();
        // The same rows, not a rebuilt list: only the number of that row changed.
        const QModelIndex busyIndex = indexOf(fixture, busyName);
        QCOMPARE(busyIndex.data(SidebarModel::detailRole).toString(), QStringLiteral("1 running"));
        QVERIFY(busy && idle && banner);
        QCOMPARE(row(fixture, busyName), busy.data());
        QCOMPARE(rowNames(fixture), namesBefore);
        QCOMPARE(text(idle, "runningCount"), QStringLiteral("0 running"));
        QVERIFY(!changed.isEmpty());
        for (const QList<QVariant> &signal : changed) {
            QCOMPARE(signal.at(0).value<QModelIndex>().row(), busyIndex.row());
            QCOMPARE(signal.at(1).value<QModelIndex>().row(), busyIndex.row());
        }
        QCOMPARE(inserted.size() + removed.size() + moved.size() + layout.size() + reset.size(), 0);

        // A click held down on the other workspace while the worker ends:
        // the count changes under the press and the click still lands.
        QListView *sidebar = list(fixture);
        QSignalSpy clicked(sidebar, &QListView::clicked);
        const QModelIndex target = indexOf(fixture, projectRowName(second.id));
        const QPoint at = centreOf(fixture, target);
        app.setActiveProjectID(playground.id);
        fixture.state().setSidebarSelection(SidebarSelection::page(Kind::health));
        ShellFixture::settle();
        QTest::mousePress(sidebar->viewport(), Qt::LeftButton, {}, at);
        QVERIFY(TestSupport::waitUntil([&] { return text(busy, "runningCount") == u"0 running"; }, 20000));
        QTest::mouseRelease(sidebar->viewport(), Qt::LeftButton, {}, at);
        ShellFixture::settle();
        QCOMPARE(clicked.size(), 1);
        QCOMPARE(clicked.first().first().value<QModelIndex>(), target);
        QCOMPARE(app.activeProjectID(), std::optional<QUuid>(second.id));
        QCOMPARE(fixture.state().sidebarSelection(), SidebarSelection::project(second.id));
        QVERIFY(row(fixture, projectRowName(second.id))->findChild<QLabel *>("projectCheckMark"));
        QCOMPARE(row(fixture, busyName), busy.data());
        QCOMPARE(inserted.size() + removed.size() + moved.size() + layout.size() + reset.size(), 0);
    }

    // A row that comes in above the pressed one waits for the release, so
    // the release lands on the row the press did.
    void rowsComingDuringAPressWaitForTheRelease()
    {
        ShellFixture fixture;
        fixture.open();
        AppState &app = *fixture.appState;
        const BL_Workspace playground = app.projects().first();
        fixture.importWorkspace(QStringLiteral("second"));
        fixture.state().setSidebarSelection(SidebarSelection::page(Kind::health));
        ShellFixture::settle();
        QListView *sidebar = list(fixture);
        QSignalSpy clicked(sidebar, &QListView::clicked);
        QSignalSpy inserted(&model(fixture), &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(&model(fixture), &QAbstractItemModel::modelReset);
        const QPersistentModelIndex target(indexOf(fixture, projectRowName(playground.id)));
        const QPoint at = centreOf(fixture, target);

        QTest::mousePress(sidebar->viewport(), Qt::LeftButton, {}, at);
        app.createTeam(QStringLiteral("Ops"));
        ShellFixture::settle();
        QCOMPARE(inserted.size(), 0);
        QVERIFY(sidebar->indexAt(at) == target);
        const int pressedRow = target.row();
        QTest::mouseRelease(sidebar->viewport(), Qt::LeftButton, {}, at);
        ShellFixture::settle();
        QCOMPARE(clicked.size(), 1);
        QCOMPARE(clicked.first().first().value<QModelIndex>().row(), pressedRow);
        QCOMPARE(app.activeProjectID(), std::optional<QUuid>(playground.id));
        // Then the team's row comes in, without a reset.
        QVERIFY(!inserted.isEmpty());
        QCOMPARE(reset.size(), 0);
        QCOMPARE(rowNames(fixture).filter(QStringLiteral("teamRow_")).size(), app.teams().size());
    }

    void teamsCollapseAndNewTeam()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        auto *chevron = fixture.find<QPushButton>(QStringLiteral("teamsCollapseButton"));
        QCOMPARE(chevron->toolTip(), QStringLiteral("Collapse teams"));
        QTest::mouseClick(chevron, Qt::LeftButton);
        ShellFixture::settle();
        QVERIFY(!row(fixture, "teamAllRow"));
        QVERIFY(!fixture.find(QStringLiteral("newTeamButton")));
        QVERIFY(rowNames(fixture).filter(QStringLiteral("teamRow_")).isEmpty());
        chevron = fixture.find<QPushButton>(QStringLiteral("teamsCollapseButton"));
        QCOMPARE(chevron->toolTip(), QStringLiteral("Expand teams"));
        QCOMPARE(chevron->property("symbolName").toString(), QStringLiteral("chevron.right"));
        QTest::mouseClick(chevron, Qt::LeftButton);
        ShellFixture::settle();
        QVERIFY(window.state().isTeamsSectionExpanded());
        // The state's own change is enough: the list follows its signal.
        window.state().setTeamsSectionExpanded(false);
        ShellFixture::settle();
        QVERIFY(!row(fixture, "teamAllRow"));
        window.state().setTeamsSectionExpanded(true);
        ShellFixture::settle();
        QVERIFY(row(fixture, "teamAllRow"));

        // "New Team" opens the alert with an empty name.
        window.state().setCreateTeamNameDraft(QStringLiteral("left over"));
        QTest::mouseClick(fixture.find<QPushButton>(QStringLiteral("newTeamButton")), Qt::LeftButton);
        ShellFixture::settle();
        QVERIFY(fixture.dialog(QStringLiteral("newTeamAlert")));
        QCOMPARE(window.state().createTeamNameDraft(), QString());
        fixture.click(fixture.dialog(QStringLiteral("newTeamAlert")), QStringLiteral("alertCancelButton"));
    }

    void deleteWorkspaceOnlyAsks()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        const BL_Workspace playground = fixture.appState->projects().first();
        auto *action = row(fixture, projectRowName(playground.id))->findChild<QAction *>("deleteWorkspaceAction");
        QVERIFY(action);
        QCOMPARE(action->text(), QStringLiteral("Delete Workspace"));
        action->trigger();
        ShellFixture::settle();
        QCOMPARE(window.state().pendingDeleteProject(), std::optional<BL_Workspace>(playground));
        QCOMPARE(fixture.appState->projects().size(), 1);
        fixture.click(fixture.dialog(QStringLiteral("deleteWorkspaceAlert")), QStringLiteral("alertCancelButton"));
        QCOMPARE(fixture.appState->projects().size(), 1);
        QVERIFY(row(fixture, projectRowName(playground.id)));
    }

    void columnLimits()
    {
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        auto *splitter = window.findChild<QSplitter *>(QStringLiteral("rootSplitter"));
        QWidget *column = fixture.find(QStringLiteral("sidebarColumn"));
        splitter->setSizes({100, 1100});
        QCOMPARE(column->width(), 290);
        splitter->setSizes({700, 500});
        QCOMPARE(column->width(), 420);
        // A real drag of the divider stops at the limit too.
        QSplitterHandle *handle = splitter->handle(1);
        const QPoint start = handle->rect().center();
        QTest::mousePress(handle, Qt::LeftButton, {}, start);
        QTest::mouseMove(handle, start - QPoint(400, 0));
        QTest::mouseRelease(handle, Qt::LeftButton, {}, start - QPoint(400, 0));
        // The page's own relayout after the move may hand the column a few
        // points of its preferred width back; it never goes under the limit.
        QVERIFY2(column->width() >= 290 && column->width() <= 300, qPrintable(QString::number(column->width())));
    }

    void picker_data()
    {
        QTest::addColumn<bool>("initialize");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<QString>("message");
        QTest::newRow("import") << false << "Import"
                                << "Choose a workspace directory to import.";
        QTest::newRow("initialize") << true << "Select"
                                    << "Choose a parent directory for the new workspace.";
    }

    void picker()
    {
        QFETCH(bool, initialize);
        QFETCH(QString, confirm);
        QFETCH(QString, message);
        ShellFixture fixture;
        fixture.makeState();
        QString chosenFolder;
        QString seenConfirm, seenMessage, seenStart;
        bool filesAllowed = true, createAllowed = false;
        MainWindowOptions options;
        options.grabGlobalVoiceHotkey = false;
        options.runDirectoryPicker = [&](QFileDialog &dialog) -> std::optional<QString> {
            seenConfirm = dialog.labelText(QFileDialog::Accept);
            seenMessage = dialog.findChild<QLabel *>(QStringLiteral("pickerMessage"))->text();
            seenStart = dialog.directory().absolutePath();
            filesAllowed = dialog.fileMode() != QFileDialog::Directory;
            createAllowed = !dialog.testOption(QFileDialog::ReadOnly);
            if (chosenFolder.isEmpty())
                return std::nullopt;
            return chosenFolder;
        };
        fixture.window = std::make_unique<MainWindow>(*fixture.appState, std::move(options));
        fixture.window->show();
        TestSupport::waitUntil([&] { return fixture.window->isStartupFinished(); }, 30000);
        ShellFixture::settle();
        MainWindowState &state = fixture.window->state();
        const QString button
            = initialize ? QStringLiteral("initializeNewButton") : QStringLiteral("importExistingButton");
        const QList<BL_Workspace> before = fixture.appState->projects();

        // Cancel: nothing changes.
        state.setSidebarSelection(SidebarSelection::page(Kind::health));
        ShellFixture::settle();
        QTest::mouseClick(fixture.find<QPushButton>(button), Qt::LeftButton);
        ShellFixture::settle();
        QCOMPARE(seenConfirm, confirm);
        QCOMPARE(seenMessage, message);
        QVERIFY(!filesAllowed);
        QVERIFY(createAllowed);
        QCOMPARE(QDir(seenStart).dirName(), QStringLiteral("workspaces"));
        QCOMPARE(fixture.appState->projects(), before);
        QCOMPARE(state.sidebarSelection(), SidebarSelection::page(Kind::health));
        QCOMPARE(fixture.appState->lastErrorMessage(), std::nullopt);

        // A folder: the new workspace is active and selected.
        chosenFolder = fixture.home.path() + QStringLiteral("/picked");
        QDir().mkpath(chosenFolder);
        QTest::mouseClick(fixture.find<QPushButton>(button), Qt::LeftButton);
        QVERIFY(
            TestSupport::waitUntil([&] { return fixture.appState->projects().size() == before.size() + 1; }, 20000));
        ShellFixture::settle();
        const BL_Workspace added = fixture.appState->projects().last();
        QCOMPARE(added.name, QStringLiteral("picked"));
        // The selection follows when the whole import has ended, which can
        // be a while after the list grew.
        QVERIFY(TestSupport::waitUntil(
            [&] { return state.sidebarSelection() == SidebarSelection::project(added.id); }, 20000));

        // A failure still selects the workspace active now.
        state.setSidebarSelection(SidebarSelection::page(Kind::health));
        ShellFixture::settle();
        // A plain file is no workspace folder.
        chosenFolder = fixture.home.path() + QStringLiteral("/not-a-folder");
        TestSupport::writeFile(chosenFolder, "x");
        QTest::mouseClick(fixture.find<QPushButton>(button), Qt::LeftButton);
        QVERIFY(TestSupport::waitUntil([&] { return fixture.appState->lastErrorMessage().has_value(); }, 20000));
        ShellFixture::settle();
        QCOMPARE(state.sidebarSelection(), SidebarSelection::project(*fixture.appState->activeProjectID()));
        fixture.appState->setLastErrorMessage(std::nullopt);
    }
};

QTEST_MAIN(TestSidebar)
#include "tst_sidebar.moc"
