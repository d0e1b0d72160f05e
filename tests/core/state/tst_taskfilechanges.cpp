#include "../agents/BrimlockStandIn.h"
#include "AppStateFixture.h"
#include "core/common/Json.h"
#include "core/common/UuidText.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSet>
#include <QtTest>
#include <SQLiteCpp/Database.h>
#include <algorithm>
#include <cstdio>

// What other programs do to the files under a running application: a task
// file rewritten while its task runs, and the task database replaced by an
// older copy. Nothing of either is lost or handed out a second time.
namespace {

QString titleOf(const BL_Task &task)
{
    return Json::parseObject(task.inputData).value_or(QJsonObject()).value(QLatin1String("title")).toString();
}

void writeTaskFile(const QString &folder, const QUuid &id, const QString &status, const QString &title, int updated)
{
    const QByteArray json = QStringLiteral(R"({"id": "%1", "status": "%2", "input_data": {"title": "%3"},
        "created_at": 1700000000, "updated_at": %4})")
                                .arg(UuidText::lower(id), status, title)
                                .arg(updated)
                                .toUtf8();
    // As the agent tool writes them: a whole new file moved into place.
    const QString path = folder + u'/' + UuidText::lower(id) + QStringLiteral(".json");
    TestSupport::writeFile(path + QStringLiteral(".tmp"), json);
    QFile::remove(path);
    QVERIFY(QFile::rename(path + QStringLiteral(".tmp"), path));
}

std::optional<BL_Task> storedTask(AppState &state, const QUuid &id)
{
    auto fetching = state.database().fetchTask(id);
    if (!TestSupport::waitForFuture(fetching) || !fetching.result())
        return std::nullopt;
    return fetching.result().value();
}

QStringList dispatchedSessions(const BrimlockStandIn &standIn)
{
    QStringList sessions;
    for (const QJsonObject &call : standIn.invocations()) {
        const QStringList argv = BrimlockStandIn::argv(call);
        if (argv.value(0) == QStringLiteral("agent"))
            sessions.append(argv.value(argv.indexOf(QStringLiteral("--session-id")) + 1));
    }
    return sessions;
}

// The most agents the stand-in ran at once, from its record of each agent
// call's start and end.
int mostAgentsAtOnce(const BrimlockStandIn &standIn)
{
    QSet<qint64> agentProcesses;
    for (const QJsonObject &call : standIn.invocations()) {
        if (BrimlockStandIn::argv(call).value(0) == QStringLiteral("agent"))
            agentProcesses.insert(call.value(QStringLiteral("pid")).toInteger());
    }
    QList<std::pair<double, int>> steps; // time, +1 at a start, -1 at an end
    for (const QJsonObject &call : standIn.invocations()) {
        if (agentProcesses.contains(call.value(QStringLiteral("pid")).toInteger()))
            steps.append({call.value(QStringLiteral("time")).toDouble(), 1});
    }
    for (const QJsonObject &end : standIn.records(QStringLiteral("exit"))) {
        if (agentProcesses.contains(end.value(QStringLiteral("pid")).toInteger()))
            steps.append({end.value(QStringLiteral("time")).toDouble(), -1});
    }
    std::sort(steps.begin(), steps.end());
    int running = 0;
    int most = 0;
    for (const auto &[time, step] : steps) {
        running += step;
        most = std::max(most, running);
    }
    return most;
}

} // namespace

class TaskFileChangesTest : public QObject
{
    Q_OBJECT

public:
    // How a running task's file leaves the task folder.
    enum class Leaving { movedOutAndBack, removed, removedThenRestart };
    Q_ENUM(Leaving)

private:
    // After a further start: the task that left is not back (or, when its
    // file came back, `completed` is), each task ran once, and never more
    // agents at once than the pool's two.
    static void checkAfterRestart(AppStateFixture &fixture, const BrimlockStandIn &standIn, const QUuid &project,
        const QList<QUuid> &tasks, const std::optional<QUuid> &completed)
    {
        auto state = fixture.make();
        QVERIFY(AppStateFixture::run(state->bootstrap()));
        const QString folder = state->projects().first().rootPath + QStringLiteral("/.brimlock/tasks");
        const QUuid later = QUuid::createUuid();
        writeTaskFile(folder, later, QStringLiteral("backlog"), QStringLiteral("Later"), 1700000100);
        QVERIFY(TestSupport::waitUntil([&] { return state->boardTask(project, later).has_value(); }, 60000));
        if (completed)
            QCOMPARE(state->boardTask(project, *completed).value_or(BL_Task()).status, BL_TaskStatus::completed);
        else
            QVERIFY(!state->boardTask(project, tasks.first()) && !storedTask(*state, tasks.first()));
        QStringList dispatched = dispatchedSessions(standIn);
        dispatched.sort();
        QStringList once;
        for (const QUuid &id : tasks)
            once.append(UuidText::lower(id));
        once.sort();
        QCOMPARE(dispatched, once);
        QCOMPARE(mostAgentsAtOnce(standIn), 2);
    }

private slots:
    // Running tasks whose agents report progress all the time, each renamed in
    // its file while it runs: the new titles are kept through the runs'
    // writes, in the database and after a restart, and the runs' own output
    // and outcome are kept too.
    void renamedWhileRunning()
    {
        AppStateFixture fixture;
        BrimlockStandIn standIn;
        BrimlockStandIn::installInToolHome();
        standIn.setScenario(QJsonObject {{"agent",
            QJsonObject {{"*",
                QJsonObject {
                    {"stderr_lines", 2000}, {"line_delay", 0.005}, {"text", "Task completed successfully."}}}}}});
        const QList<QUuid> ids {QUuid::createUuid(), QUuid::createUuid(), QUuid::createUuid()};
        QUuid project;
        {
            auto state = fixture.make();
            QVERIFY(AppStateFixture::run(state->bootstrap()));
            project = state->projects().first().id;
            const QString tasks = state->projects().first().rootPath + QStringLiteral("/.brimlock/tasks");
            QVERIFY(QDir().mkpath(tasks));
            for (const QUuid &id : ids)
                writeTaskFile(tasks, id, QStringLiteral("queued"), QStringLiteral("Old"), 1700000100);
            // A run's output lines reach its task's history one by one.
            const auto outputShows = [&](const QUuid &id, const QString &line) {
                const auto task = state->boardTask(project, id);
                const QList<BL_TaskHistoryEvent> history = task
                    ? task->decodedHistory().value_or(QList<BL_TaskHistoryEvent>())
                    : QList<BL_TaskHistoryEvent>();
                return std::any_of(history.begin(), history.end(),
                    [&](const BL_TaskHistoryEvent &entry) { return entry.detail.value_or(QString()).endsWith(line); });
            };
            QVERIFY(TestSupport::waitUntil(
                [&] {
                    return std::all_of(ids.begin(), ids.end(),
                        [&](const QUuid &id) { return outputShows(id, QStringLiteral(" of the stand-in agent")); });
                },
                60000));
            for (int i = 0; i < ids.size(); ++i)
                writeTaskFile(tasks, ids[i], QStringLiteral("queued"), QStringLiteral("New %1").arg(i), 1700000200);
            // The cards take the new titles while their runs go on.
            QVERIFY(TestSupport::waitUntil(
                [&] {
                    for (int i = 0; i < ids.size(); ++i) {
                        const auto task = state->boardTask(project, ids[i]);
                        if (!task || titleOf(*task) != QStringLiteral("New %1").arg(i))
                            return false;
                    }
                    return true;
                },
                60000));
            QVERIFY(std::any_of(ids.begin(), ids.end(), [&](const QUuid &id) {
                return !outputShows(id, QStringLiteral("progress line 2000 of the stand-in agent"));
            }));
            QVERIFY(TestSupport::waitUntil(
                [&] {
                    return std::all_of(ids.begin(), ids.end(), [&](const QUuid &id) {
                        const auto task = state->boardTask(project, id);
                        return task && task->status == BL_TaskStatus::completed;
                    });
                },
                60000));
            for (int i = 0; i < ids.size(); ++i) {
                const BL_Task task = *state->boardTask(project, ids[i]);
                QCOMPARE(titleOf(task), QStringLiteral("New %1").arg(i));
                QVERIFY(outputShows(ids[i], QStringLiteral("progress line 2000 of the stand-in agent")));
            }
        }
        auto state = fixture.make();
        QVERIFY(AppStateFixture::run(state->bootstrap()));
        for (int i = 0; i < ids.size(); ++i) {
            const auto task = state->boardTask(project, ids[i]);
            QVERIFY(task);
            QCOMPARE(titleOf(*task), QStringLiteral("New %1").arg(i));
            QCOMPARE(task->status, BL_TaskStatus::completed);
        }
        QCOMPARE(dispatchedSessions(standIn).size(), ids.size());
    }

    // A running task's file leaves the task folder while its agent works (a
    // branch switched, a stash, a sync tool that deletes and writes again).
    // The agent goes on, so the task stays on its board, in progress, and
    // keeps its worker until its run has ended: the pool never runs more
    // agents than its size, and a file that brings the task back is the same
    // task, never a second dispatch. A task whose file is still gone when its
    // run ends leaves then, and stays gone after a restart.
    void runningTaskFileLeaves_data()
    {
        QTest::addColumn<Leaving>("leavingHow");
        QTest::newRow("moved out and back") << Leaving::movedOutAndBack;
        QTest::newRow("removed") << Leaving::removed;
        // The run ends with the process; the run taken up after the start
        // finds no session and fails, and the task leaves then.
        QTest::newRow("removed, then a restart while its agent works") << Leaving::removedThenRestart;
    }
    void runningTaskFileLeaves()
    {
        QFETCH(Leaving, leavingHow);
        const bool fileComesBack = leavingHow == Leaving::movedOutAndBack;
        AppStateFixture fixture;
        BrimlockStandIn standIn;
        BrimlockStandIn::installInToolHome();
        // Each agent works until the test lets it finish.
        const QString releases = fixture.home.path() + QStringLiteral("/releases");
        QVERIFY(QDir().mkpath(releases));
        standIn.setScenario(QJsonObject {{"agent",
            QJsonObject {{"*",
                QJsonObject {{"wait_for_file", releases + QStringLiteral("/{session_id}")},
                    {"text", "Task completed successfully."}}}}}});
        const auto release
            = [&](const QUuid &id) { TestSupport::writeFile(releases + u'/' + UuidText::lower(id), QByteArray()); };
        // A pool of two with three tasks: the third waits for a free worker.
        const QUuid leaving = QUuid::createUuid();
        const QUuid other = QUuid::createUuid();
        const QUuid waiting = QUuid::createUuid();
        QUuid project;
        {
            auto state = fixture.make();
            QVERIFY(AppStateFixture::run(state->bootstrap()));
            project = state->projects().first().id;
            state->setWorkerPoolSize(project, 2);
            QCOMPARE(state->sharedWorkerPoolSize(), 2);
            const QString tasks = state->projects().first().rootPath + QStringLiteral("/.brimlock/tasks");
            QVERIFY(QDir().mkpath(tasks));
            const auto onBoard = [&](const QUuid &id, BL_TaskStatus status) {
                const auto task = state->boardTask(project, id);
                return task && task->status == status;
            };
            // Written once the watcher has handled what came before it: a
            // task file in the backlog, which no agent takes.
            const auto filesTakenIn = [&] {
                const QUuid marker = QUuid::createUuid();
                writeTaskFile(tasks, marker, QStringLiteral("backlog"), QStringLiteral("Marker"), 1700000100);
                return TestSupport::waitUntil([&] { return onBoard(marker, BL_TaskStatus::backlog); }, 60000);
            };
            writeTaskFile(tasks, leaving, QStringLiteral("queued"), QStringLiteral("Leaves"), 1700000100);
            QVERIFY(TestSupport::waitUntil([&] { return dispatchedSessions(standIn).size() == 1; }, 60000));
            writeTaskFile(tasks, other, QStringLiteral("queued"), QStringLiteral("Other"), 1700000100);
            QVERIFY(TestSupport::waitUntil([&] { return dispatchedSessions(standIn).size() == 2; }, 60000));
            writeTaskFile(tasks, waiting, QStringLiteral("queued"), QStringLiteral("Waits"), 1700000100);
            QVERIFY(TestSupport::waitUntil([&] { return state->boardTask(project, waiting).has_value(); }, 60000));
            QVERIFY(onBoard(waiting, BL_TaskStatus::queued));

            const QString file = tasks + u'/' + UuidText::lower(leaving) + QStringLiteral(".json");
            const QString outside = fixture.home.path() + QStringLiteral("/moved-out.json");
            QVERIFY(QFile::rename(file, outside));
            QVERIFY(filesTakenIn());
            // Its agent works on: the card stays in progress, stored, and
            // holds its worker.
            QVERIFY(onBoard(leaving, BL_TaskStatus::inProgress));
            QCOMPARE(storedTask(*state, leaving)->status, BL_TaskStatus::inProgress);
            QVERIFY(onBoard(waiting, BL_TaskStatus::queued));
            if (fileComesBack) {
                QVERIFY(QFile::rename(outside, file));
                QVERIFY(filesTakenIn());
            }
            if (leavingHow == Leaving::removedThenRestart) {
                release(other);
                release(waiting);
                QVERIFY(TestSupport::waitUntil([&] { return onBoard(waiting, BL_TaskStatus::completed); }, 60000));
                QVERIFY(onBoard(leaving, BL_TaskStatus::inProgress));
                QVERIFY(filesTakenIn());
                state.reset();
                // The session the dispatch began never reached the tool.
                release(leaving);
                {
                    auto restarted = fixture.make();
                    QVERIFY(AppStateFixture::run(restarted->bootstrap()));
                    QVERIFY(TestSupport::waitUntil([&] { return !restarted->boardTask(project, leaving); }, 60000));
                    QVERIFY(TestSupport::waitUntil([&] { return !storedTask(*restarted, leaving); }, 60000));
                }
                return checkAfterRestart(fixture, standIn, project, {leaving, other, waiting}, std::nullopt);
            }
            // The other task's worker is the one that frees up.
            release(other);
            QVERIFY(TestSupport::waitUntil([&] { return onBoard(other, BL_TaskStatus::completed); }, 60000));
            QVERIFY(TestSupport::waitUntil([&] { return dispatchedSessions(standIn).size() == 3; }, 60000));
            QVERIFY(onBoard(leaving, BL_TaskStatus::inProgress));
            release(leaving);
            release(waiting);
            QVERIFY(TestSupport::waitUntil([&] { return onBoard(waiting, BL_TaskStatus::completed); }, 60000));
            if (fileComesBack) {
                QVERIFY(TestSupport::waitUntil([&] { return onBoard(leaving, BL_TaskStatus::completed); }, 60000));
                QVERIFY(TestSupport::waitUntil(
                    [&] {
                        const auto stored = storedTask(*state, leaving);
                        return stored && stored->status == BL_TaskStatus::completed;
                    },
                    60000));
            } else {
                // Its run has ended and its file is still gone: it leaves.
                QVERIFY(TestSupport::waitUntil([&] { return !state->boardTask(project, leaving); }, 60000));
                QVERIFY(TestSupport::waitUntil([&] { return !storedTask(*state, leaving); }, 60000));
            }
            QVERIFY(filesTakenIn());
        }
        checkAfterRestart(fixture, standIn, project, {leaving, other, waiting},
            fileComesBack ? std::optional<QUuid>(leaving) : std::nullopt);
    }

    // An older copy of the database moved over the open one: its rows are
    // none of this run's (a task removed since, tasks set back to queued),
    // so the copy is set aside unread, the alert says where, and what the
    // application holds is written into a new file.
    void olderCopyPutInPlace()
    {
        AppStateFixture fixture;
        BrimlockStandIn standIn;
        BrimlockStandIn::installInToolHome();
        auto state = fixture.make();
        QVERIFY(AppStateFixture::run(state->bootstrap()));
        const QUuid project = state->projects().first().id;
        const QString tasks = state->projects().first().rootPath + QStringLiteral("/.brimlock/tasks");
        QVERIFY(QDir().mkpath(tasks));
        const QUuid done = QUuid::createUuid();
        const QUuid removed = QUuid::createUuid();
        writeTaskFile(tasks, done, QStringLiteral("queued"), QStringLiteral("Done"), 1700000100);
        writeTaskFile(tasks, removed, QStringLiteral("backlog"), QStringLiteral("Removed later"), 1700000100);
        QVERIFY(TestSupport::waitUntil(
            [&] {
                const auto task = storedTask(*state, done);
                return task && task->status == BL_TaskStatus::completed && storedTask(*state, removed);
            },
            60000));

        // The copy, as an old backup would hold it: every task queued.
        const QString database = fixture.dataDirectory + QStringLiteral("/tessaron.sqlite");
        const QString copy = fixture.home.path() + QStringLiteral("/copy.sqlite");
        SQLite::Database(database.toStdString(), SQLite::OPEN_READONLY)
            .exec(QStringLiteral("VACUUM INTO '%1'").arg(copy).toStdString());
        SQLite::Database(copy.toStdString(), SQLite::OPEN_READWRITE).exec("UPDATE tasks SET status = 'queued'");

        QVERIFY(QFile::remove(tasks + u'/' + UuidText::lower(removed) + QStringLiteral(".json")));
        QVERIFY(TestSupport::waitUntil([&] { return !state->boardTask(project, removed); }, 60000));
        QVERIFY(TestSupport::waitUntil([&] { return !storedTask(*state, removed); }, 60000));

        for (const char *suffix : {"-wal", "-shm"})
            QFile::remove(database + QLatin1String(suffix));
        QCOMPARE(std::rename(QFile::encodeName(copy).constData(), QFile::encodeName(database).constData()), 0);
        QVERIFY(TestSupport::waitUntil(
            [&] { return state->taskWriteFailureNotice().value_or(QString()).contains(QStringLiteral("moved to")); },
            60000));
        const QStringList asideFiles
            = QDir(fixture.dataDirectory).entryList({QStringLiteral("tessaron.sqlite.replaced-*")});
        QCOMPARE(asideFiles.size(), 1);
        QVERIFY(state->taskWriteFailureNotice()->contains(asideFiles.first()));
        // The copy is kept whole, the removed task in it.
        {
            SQLite::Database aside(
                (fixture.dataDirectory + u'/' + asideFiles.first()).toStdString(), SQLite::OPEN_READONLY);
            QCOMPARE(aside
                         .execAndGet("SELECT count(*) FROM tasks WHERE bl_id = '"
                             + UuidText::lower(removed).toStdString() + "'")
                         .getInt(),
                1);
        }

        // A new task file makes the board read the new file: the removed
        // task does not come back, the done one stays done, the new one runs.
        const QUuid fresh = QUuid::createUuid();
        writeTaskFile(tasks, fresh, QStringLiteral("queued"), QStringLiteral("Fresh"), 1700000100);
        QVERIFY(TestSupport::waitUntil(
            [&] {
                const auto task = state->boardTask(project, fresh);
                return task && task->status == BL_TaskStatus::completed;
            },
            60000));
        QVERIFY(TestSupport::waitUntil([&] { return !state->taskWriteFailureNotice(); }, 60000));
        QVERIFY(!state->boardTask(project, removed));
        QVERIFY(!storedTask(*state, removed));
        QCOMPARE(storedTask(*state, done)->status, BL_TaskStatus::completed);
        QStringList dispatched = dispatchedSessions(standIn);
        dispatched.sort();
        QStringList once {UuidText::lower(done), UuidText::lower(fresh)};
        once.sort();
        QCOMPARE(dispatched, once);
    }
};

QTEST_GUILESS_MAIN(TaskFileChangesTest)
#include "tst_taskfilechanges.moc"
