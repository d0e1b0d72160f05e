/*
 * Exercises the application state's workspace handling end to end: first launch, importing and
 * initializing folders, restoring from the bookmark file across restarts, removal, moving the
 * selection and the per-workspace browser preview. Each test builds its own AppStateFixture and
 * makes one or more states from it. A second make() over the same fixture stands for a restart,
 * because it reads back the data directory and defaults that the first state wrote. Asynchronous
 * calls such as bootstrap and import return tasks, and AppStateFixture::run drives each one to its
 * end before the test inspects the state. The helpers in the anonymous namespace write and read
 * the bookmark file directly, so restore can be tested against hand-made contents.
 */
#include "AppStateFixture.h"
#include "core/common/Json.h"
#include "core/common/UuidText.h"
#include "core/platform/FolderBookmark.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

namespace {

// One record of the bookmark file as the store writes it.
QJsonObject bookmarkRecord(const QString &name, const QString &folder, double createdAt, qint64 agentCount,
    const QUuid &projectID = QUuid::createUuid())
{
    // The keys are the ones restore reads back, and createdAt is also used as updatedAt.
    // bookmarkData holds a real bookmark of the folder as Base64 text; the dereference relies on
    // FolderBookmark::create succeeding for that folder. The default projectID is a fresh random
    // UUID, so records differ unless a test pins one.
    return QJsonObject {{QStringLiteral("projectID"), UuidText::upper(projectID)},
        {QStringLiteral("projectName"), name}, {QStringLiteral("rootPath"), folder},
        {QStringLiteral("agentCount"), agentCount},
        {QStringLiteral("bookmarkData"), QString::fromLatin1(FolderBookmark::create(folder)->toBase64())},
        {QStringLiteral("createdAt"), createdAt}, {QStringLiteral("updatedAt"), createdAt}};
}

using TestSupport::writeFile;

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty bytes, so callers treat a missing file like an
    // empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The names in the bookmark file, in its order.
QStringList recordNames(const QString &path)
{
    QStringList result;
    // Content that does not parse as a JSON array yields an empty list instead of failing, and a
    // record without projectName adds an empty string.
    for (const QJsonValue &value : Json::parseArray(readFile(path)).value_or(QJsonArray()))
        result.append(value.toObject().value(QStringLiteral("projectName")).toString());
    return result;
}

QStringList names(const QList<BL_Workspace> &workspaces)
{
    // Keeps list order, so one QCOMPARE against an expected list checks both the names and their
    // order.
    QStringList result;
    for (const BL_Workspace &workspace : workspaces)
        result.append(workspace.name);
    return result;
}

} // namespace

class AppStateWorkspacesTest : public QObject
{
    Q_OBJECT

private slots:
    void firstLaunchCreatesPlayground()
    {
        // A first bootstrap with no earlier data creates one workspace named playground under the
        // data directory, with its config file and its task folder. It makes that workspace
        // active, stores its upper-case ID as the last viewed project, and seeds one team and one
        // user; the agent count is 4.
        AppStateFixture fixture;
        auto state = fixture.make();
        QVERIFY(AppStateFixture::run(state->bootstrap()));
        // lastErrorMessage is an optional, and its text is printed only when the check fails.
        QVERIFY2(!state->lastErrorMessage(), qPrintable(state->lastErrorMessage().value_or(QString())));
        QCOMPARE(state->projects().size(), 1);
        const BL_Workspace playground = state->projects().first();
        QCOMPARE(playground.name, QStringLiteral("playground"));
        QCOMPARE(playground.rootPath, fixture.dataDirectory + QStringLiteral("/workspaces/playground"));
        QVERIFY(QFileInfo::exists(playground.rootPath + QStringLiteral("/brimlock.json")));
        QVERIFY(QFileInfo(playground.rootPath + QStringLiteral("/.brimlock/tasks")).isDir());
        QCOMPARE(state->activeProjectID(), std::optional<QUuid>(playground.id));
        QCOMPARE(fixture.defaults.string(AppSettings::lastViewedProjectKey).value(), UuidText::upper(playground.id));
        QVERIFY(state->taskStore(playground.id));
        QCOMPARE(state->agentCountByProjectID().value(playground.id), 4);
        QVERIFY(state->hasPrefetchedSidebarData());
        // The default team graph exists and the workspace is visible in it.
        QCOMPARE(state->teams().size(), 1);
        QCOMPARE(state->teams().first().name, QStringLiteral("Personal"));
        QCOMPARE(state->users().first().name, QStringLiteral("You"));
        QCOMPARE(state->projectsForSelectedTeam().size(), 1);
        QCOMPARE(state->workspaceStatusText(), QStringLiteral("Active workspace: ") + playground.rootPath);
    }

    void secondLaunchRestoresInOrder()
    {
        // Imports two folders after bootstrap, then steps the selection back by one. A second
        // state over the same fixture must restore all three workspaces in the same order, with
        // the same active one and a task store for each.
        AppStateFixture fixture;
        const QString a = fixture.makeFolder(QStringLiteral("alpha"));
        const QString b = fixture.makeFolder(QStringLiteral("beta"));
        QList<QUuid> ids;
        {
            // The inner braces destroy the first state before the second is made, so the restart
            // sees only what the first left on disk and in defaults.
            auto state = fixture.make();
            QVERIFY(AppStateFixture::run(state->bootstrap()));
            QVERIFY(AppStateFixture::run(state->importExistingProject(a)));
            QVERIFY(AppStateFixture::run(state->importExistingProject(b)));
            QVERIFY(!state->lastErrorMessage());
            for (const auto &w : state->projects())
                ids << w.id;
            // The playground from bootstrap plus the two imports.
            QCOMPARE(ids.size(), 3);
            state->selectPreviousWorkspace(); // from beta back to alpha
            QCOMPARE(state->activeProject()->name, QStringLiteral("alpha"));
        }
        auto state = fixture.make();
        QVERIFY(AppStateFixture::run(state->bootstrap()));
        QList<QUuid> restored;
        for (const auto &w : state->projects())
            restored << w.id;
        QCOMPARE(restored, ids);
        QCOMPARE(state->activeProject()->name, QStringLiteral("alpha"));
        for (const QUuid &id : ids)
            QVERIFY(state->taskStore(id));
    }

    // One damaged record in the bookmark file costs that workspace only; the
    // file as it was and the damaged record are kept beside it.
    void restoreSkipsADamagedRecord()
    {
        AppStateFixture fixture;
        const QString bookmarks = fixture.dataDirectory + QStringLiteral("/imported-projects.json");
        QJsonObject damaged
            = bookmarkRecord(QStringLiteral("beta"), fixture.makeFolder(QStringLiteral("beta")), 150, 2);
        // beta is built with every key and then loses agentCount, which makes it the one damaged
        // record among the three.
        damaged.remove(QStringLiteral("agentCount"));
        const QByteArray original = Json::write(
            QJsonArray {bookmarkRecord(QStringLiteral("alpha"), fixture.makeFolder(QStringLiteral("alpha")), 100, 2),
                damaged, bookmarkRecord(QStringLiteral("gamma"), fixture.makeFolder(QStringLiteral("gamma")), 200, 2)});
        QVERIFY(QDir().mkpath(fixture.dataDirectory));
        writeFile(bookmarks, original);

        // The warning must give the count (1 of 3), the 1-based position of the damaged record and
        // its projectID and projectName. The ID is read from the record because bookmarkRecord
        // made it at random.
        const QRegularExpression warning(
            QStringLiteral("^Skipped 1 of 3 workspace records .* record 2 \\(projectID \"%1\", projectName \"beta\"")
                .arg(damaged.value(QStringLiteral("projectID")).toString()));
        // ignoreMessage absorbs one matching warning; failOnWarning turns any further match in
        // this test function into a failure, including one from the restart below.
        QTest::ignoreMessage(QtWarningMsg, warning);
        QTest::failOnWarning(warning);
        const QStringList expected {QStringLiteral("alpha"), QStringLiteral("gamma")};
        {
            // The first state is scoped so that it is gone before the data directory is listed.
            auto state = fixture.make();
            QVERIFY(AppStateFixture::run(state->bootstrap()));
            QCOMPARE(names(state->projects()), expected);
            QCOMPARE(state->activeProject()->name, QStringLiteral("alpha"));
        }
        const QDir data(fixture.dataDirectory);
        // The file as it was is kept under a name beginning imported-projects.json.unreadable-,
        // and exactly one such copy must exist with the original bytes unchanged.
        const QStringList keptFiles = data.entryList({QStringLiteral("imported-projects.json.unreadable-*")});
        QCOMPARE(keptFiles.size(), 1);
        QCOMPARE(readFile(data.filePath(keptFiles.first())), original);
        // The skipped records go to a separate skipped- file as a JSON array that holds only the
        // damaged record.
        const QStringList skippedFiles = data.entryList({QStringLiteral("imported-projects.json.skipped-*")});
        QCOMPARE(skippedFiles.size(), 1);
        QCOMPARE(*Json::parseArray(readFile(data.filePath(skippedFiles.first()))), QJsonArray {damaged});
        // The bookmark file itself has been rewritten without beta.
        QCOMPARE(recordNames(bookmarks), expected);

        // A restart over the rewritten file restores the same two workspaces. It must not repeat
        // the warning, which failOnWarning would fail.
        auto restarted = fixture.make();
        QVERIFY(AppStateFixture::run(restarted->bootstrap()));
        QCOMPARE(names(restarted->projects()), expected);
        QCOMPARE(recordNames(bookmarks), expected);
    }

    // Records created at one moment come back in the file's order, whatever
    // their IDs: the first one is active and gives the pool size.
    void equalDatesRestoreInFileOrder()
    {
        AppStateFixture fixture;
        const QString bookmarks = fixture.dataDirectory + QStringLiteral("/imported-projects.json");
        // The first record is written with `higher` and the second with `lower`, and both have
        // createdAt 100. Sorting by date therefore ties, and sorting by ID would put the second
        // record first, so only file order gives the expected result.
        const QUuid lower = *UuidText::parse(QStringLiteral("00000000-0000-4000-8000-000000000001"));
        const QUuid higher = *UuidText::parse(QStringLiteral("FFFFFFFF-0000-4000-8000-000000000001"));
        QVERIFY(QDir().mkpath(fixture.dataDirectory));
        writeFile(bookmarks,
            Json::write(QJsonArray {
                bookmarkRecord(QStringLiteral("first"), fixture.makeFolder(QStringLiteral("first")), 100, 2, higher),
                bookmarkRecord(
                    QStringLiteral("second"), fixture.makeFolder(QStringLiteral("second")), 100, 5, lower)}));

        auto state = fixture.make();
        QVERIFY(AppStateFixture::run(state->bootstrap()));
        QCOMPARE(names(state->projects()), (QStringList {QStringLiteral("first"), QStringLiteral("second")}));
        QCOMPARE(state->activeProjectID(), std::optional<QUuid>(higher));
        // The pool size comes from the first record's agentCount of 2, not from the second
        // record's 5.
        QCOMPARE(state->sharedWorkerPoolSize(), 2);
        QCOMPARE(recordNames(bookmarks), (QStringList {QStringLiteral("first"), QStringLiteral("second")}));
    }

    void importingTwiceKeepsOne()
    {
        AppStateFixture fixture;
        const QString folder = fixture.makeFolder(QStringLiteral("repo"));
        // The config file is written under a mixed-case name and sets a name and an agent_count of
        // 9. Import takes the workspace name from it, and a file under the lower-case name exists
        // afterwards.
        QFile config(folder + QStringLiteral("/Brimlock.JSON"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(R"({"name":"Named Repo","agent_count":9})");
        config.close();
        auto state = fixture.make();
        QVERIFY(AppStateFixture::run(state->importExistingProject(folder)));
        // The same folder with a trailing slash must not become a second workspace.
        QVERIFY(AppStateFixture::run(state->importExistingProject(folder + QStringLiteral("/"))));
        QCOMPARE(state->projects().size(), 1);
        QCOMPARE(state->projects().first().name, QStringLiteral("Named Repo"));
        // The agent count is the pool size, whatever the file says.
        QCOMPARE(state->agentCountByProjectID().value(state->projects().first().id), 4);
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/brimlock.json")));
    }

    void errorTexts()
    {
        AppStateFixture fixture;
        auto state = fixture.make();
        const QString broken = fixture.makeFolder(QStringLiteral("broken"));
        QFile config(broken + QStringLiteral("/brimlock.json"));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("{not json");
        config.close();
        // run succeeds even when the import fails; the failure shows only through
        // lastErrorMessage, and no workspace is added.
        QVERIFY(AppStateFixture::run(state->importExistingProject(broken)));
        QVERIFY(state->lastErrorMessage()->startsWith(QStringLiteral("Unable to add workspace: ")));
        QVERIFY(state->projects().isEmpty());

        // A folder that does not exist fails the same way.
        QVERIFY(AppStateFixture::run(state->importExistingProject(fixture.home.path() + QStringLiteral("/missing"))));
        QVERIFY(state->lastErrorMessage()->startsWith(QStringLiteral("Unable to add workspace: ")));

        // Initialize New makes the folder it is given.
        const QString fresh = fixture.home.path() + QStringLiteral("/new/deep/folder");
        // The workspace is named after the last path component, so "folder" here.
        QVERIFY(AppStateFixture::run(state->initializeNewProject(fresh)));
        QCOMPARE(state->projects().size(), 1);
        QCOMPARE(state->projects().first().name, QStringLiteral("folder"));

        // Set before the next make(), so the state made after this line runs in client-node mode
        // and refuses both actions with fixed texts.
        fixture.defaults.setValue(AppSettings::nodeTypeKey, QStringLiteral("clientNode"));
        auto client = fixture.make();
        QVERIFY(AppStateFixture::run(client->initializeNewProject(fresh)));
        QCOMPARE(
            client->lastErrorMessage().value(), QStringLiteral("Initialize New is unavailable in client-node mode."));
        QVERIFY(AppStateFixture::run(client->importExistingProject(fresh)));
        QCOMPARE(
            client->lastErrorMessage().value(), QStringLiteral("Import Existing is unavailable in client-node mode."));
    }

    void clientNodeBootstrapMakesNoPlayground()
    {
        // In client-node mode bootstrap creates no playground and selects nothing, unlike the
        // first-launch case.
        AppStateFixture fixture;
        fixture.defaults.setValue(AppSettings::nodeTypeKey, QStringLiteral("clientNode"));
        auto state = fixture.make();
        QVERIFY(AppStateFixture::run(state->bootstrap()));
        QVERIFY(state->projects().isEmpty());
        QVERIFY(!state->activeProjectID());
    }

    void removal()
    {
        AppStateFixture fixture;
        auto state = fixture.make();
        QVERIFY(AppStateFixture::run(state->bootstrap()));
        const QString other = fixture.makeFolder(QStringLiteral("other"));
        QVERIFY(AppStateFixture::run(state->importExistingProject(other)));
        const QUuid playground = state->projects().first().id;
        const QUuid otherID = state->projects().last().id;
        // The other workspace is given a browser URL and a visible sidebar, so the test can check
        // that its removal drops these per-workspace entries along with its task store and its
        // bookmark.
        state->setBrowserURL(QStringLiteral("http://x"), otherID);
        state->setBrowserSidebarVisible(true, otherID);

        // Removing a workspace that is not active keeps the selection.
        state->setActiveProjectID(playground);
        state->removeProject(otherID);
        QCOMPARE(state->activeProjectID(), std::optional<QUuid>(playground));
        QVERIFY(!state->taskStore(otherID));
        QVERIFY(!state->browserURLByProjectID().contains(otherID));
        QVERIFY(!state->browserSidebarEnabledProjectIDs().contains(otherID));
        QVERIFY(!state->bookmarkStore().bookmark(otherID));
        QCOMPARE(state->projects().size(), 1);

        // Removing the last one leaves no selection and stores that.
        state->removeProject(playground);
        QVERIFY(!state->activeProjectID());
        QVERIFY(!fixture.defaults.contains(AppSettings::lastViewedProjectKey));
        QCOMPARE(state->workspaceStatusText(), QStringLiteral("No workspace selected"));
    }

    void nextAndPreviousWrapAround()
    {
        AppStateFixture fixture;
        auto state = fixture.make();
        QVERIFY(AppStateFixture::run(state->bootstrap()));
        QVERIFY(AppStateFixture::run(state->importExistingProject(fixture.makeFolder(QStringLiteral("b")))));
        QVERIFY(AppStateFixture::run(state->importExistingProject(fixture.makeFolder(QStringLiteral("c")))));
        const auto ids = state->projects();
        // The list holds three workspaces: the playground, b and c. Index 2 is the last one, so
        // moving next wraps to index 0 and moving previous from there wraps back to index 2.
        state->setActiveProjectID(ids[2].id);
        state->selectNextWorkspace();
        QCOMPARE(*state->activeProjectID(), ids[0].id);
        state->selectPreviousWorkspace();
        QCOMPARE(*state->activeProjectID(), ids[2].id);
        // With an active ID that is not in the list, moving previous lands on index 0. For
        // example, with [playground, b, c] and an unknown active ID, the result is the playground.
        state->setActiveProjectID(QUuid::createUuid()); // outside the list
        state->selectPreviousWorkspace();
        QCOMPARE(*state->activeProjectID(), ids[0].id);
    }

    void previewThroughTheState()
    {
        AppStateFixture fixture;
        auto state = fixture.make();
        QVERIFY(AppStateFixture::run(state->bootstrap()));
        const BL_Workspace workspace = state->projects().first();
        QCOMPARE(state->browserURL(workspace.id), QStringLiteral("http://localhost:3000"));
        state->setBrowserURL(QStringLiteral("  http://localhost:8080/app "), workspace.id);
        QCOMPARE(state->browserURL(workspace.id), QStringLiteral("http://localhost:8080/app"));
        QFile port(workspace.rootPath + QStringLiteral("/.devserver-port"));
        QVERIFY(port.open(QIODevice::WriteOnly));
        port.write("5173\n");
        port.close();
        QCOMPARE(state->browserURL(workspace.id), QStringLiteral("http://127.0.0.1:5173/"));

        // A refresh is refused while the sidebar is hidden. Once the sidebar is toggled on, a
        // refresh raises the workspace's token from absent to 1. After it is toggled off again,
        // requestBrowserRefreshIfVisible leaves the token at 1.
        QVERIFY(!state->refreshVisibleBrowserSidebarForActiveProject());
        state->toggleBrowserSidebar(workspace.id);
        QVERIFY(state->isVisibleBrowserSidebarForActiveProject());
        QVERIFY(state->refreshVisibleBrowserSidebarForActiveProject());
        QCOMPARE(state->browserRefreshTokenByProjectID().value(workspace.id), 1);
        state->toggleBrowserSidebar(workspace.id);
        state->requestBrowserRefreshIfVisible(workspace.id);
        QCOMPARE(state->browserRefreshTokenByProjectID().value(workspace.id), 1);

        // The remembered address survives a restart.
        auto again = fixture.make();
        // The state is made without bootstrap, yet it already holds the stored, trimmed address;
        // the stored map keeps what was set, not the address derived from the port file.
        QCOMPARE(again->browserURLByProjectID().value(workspace.id), QStringLiteral("http://localhost:8080/app"));
    }
};

QTEST_GUILESS_MAIN(AppStateWorkspacesTest)
#include "tst_appstateworkspaces.moc"
