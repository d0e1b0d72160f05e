#include "../agents/BrimlockStandIn.h"
#include "AppStateFixture.h"
#include "core/agents/AsyncAgentRunner.h"
#include "core/common/Background.h"
#include "core/common/ProcessRunner.h"
#include "core/common/UuidText.h"
#include "core/platform/TerminationSignals.h"
#include "core/state/DelegationCoordinator.h"
#include "core/state/TaskCheckpointCoordinator.h"
#include "core/storage/TaskDatabase.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QThread>
#include <QtConcurrent>
#include <QtTest>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>

namespace {

using State = BL_TaskGitDiffState;
using TestSupport::git;
using TestSupport::writeFile;
using namespace std::chrono_literals;

// What the stand-in agent does the moment it is dispatched: two tracked
// files changed, one added.
const QJsonObject kAgentEdits {{"a.txt", "agent\n"}, {"b.txt", "agent\n"}, {"new.txt", "agent\n"}};
const BL_TaskGitDiffSummary kAgentChange {3, 0, 3};

enum class Case {
    atOnce,
    late,
    pastTheLimit,
    failing,
    cancelled,
    moved,
    resumed,
    quitAtTheGate,
    fileRemoved,
    quitAfterTheGate,
    quitOnceDispatchIsAnnounced,
};

// One application state over a git repository, with the Brimlock stand-in
// as its agent and a git on PATH that holds a start capture (the first git
// run on a temporary index) while the hold file exists (deaf to the
// termination signal when held stubbornly).
struct DispatchBench
{
    AppStateFixture fixture;
    BrimlockStandIn standIn;
    std::unique_ptr<AppState> state;
    QString root;
    QString hold;
    // The agent reports its work done once this file exists.
    QString finish = fixture.home.path() + QStringLiteral("/finish");
    QUuid projectID;
    QByteArray path = qgetenv("PATH");

    DispatchBench(bool identity, std::optional<std::chrono::milliseconds> waitLimit)
    {
        qputenv("GIT_CONFIG_NOSYSTEM", "1");
        qputenv("GIT_CEILING_DIRECTORIES", QFileInfo(fixture.home.path()).canonicalFilePath().toUtf8());
        for (const char *name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
                 "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"})
            qunsetenv(name);
        BrimlockStandIn::installInToolHome();
        standIn.setScenario(QJsonObject {
            {"agent",
                QJsonObject {{"*",
                    QJsonObject {{"text", "Dispatched `qs-worker-1` now running"}, {"append_files", kAgentEdits}}}}},
            {"history",
                QJsonObject {{"*",
                    QJsonArray {QJsonObject {{"text", "All completed successfully."}, {"wait_for_file", finish}}}}}},
            {"kill", QJsonObject {{"*", QJsonObject {{"stdout", "killed\n"}}}}}});

        const QString realGit = QStandardPaths::findExecutable(QStringLiteral("git"));
        const QString bin = fixture.makeFolder(QStringLiteral("bin"));
        hold = fixture.home.path() + QStringLiteral("/hold-git");
        writeFile(bin + QStringLiteral("/git"),
            QStringLiteral("#!/bin/sh\n"
                           "if [ -n \"$GIT_INDEX_FILE\" ] && [ -e '%1' ]; then\n"
                           "  if [ -e '%1.stubborn' ]; then trap '' TERM INT HUP; fi\n"
                           "  echo $$ > '%1.held'\n"
                           "  while [ -e '%1' ]; do sleep 0.02; done\n"
                           "fi\n"
                           "exec '%2' \"$@\"\n")
                .arg(hold, realGit)
                .toUtf8());
        QFile::setPermissions(bin + QStringLiteral("/git"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        qputenv("PATH", bin.toUtf8() + ':' + path);

        root = QFileInfo(fixture.makeFolder(QStringLiteral("repo"))).canonicalFilePath();
        writeFile(root + QStringLiteral("/a.txt"), "one\n");
        writeFile(root + QStringLiteral("/b.txt"), "two\n");
        git(root, {"init", "-q", "-b", "main"});
        git(root, {"config", "commit.gpgsign", "false"});
        if (identity) {
            git(root, {"config", "user.name", "Test Person"});
            git(root, {"config", "user.email", "test@example.com"});
        } else {
            // No identity to guess either: git says so.
            git(root, {"config", "user.useConfigOnly", "true"});
        }
        git(root, {"add", "-A"});
        git(root, {"-c", "user.name=Test Person", "-c", "user.email=test@example.com", "commit", "-q", "-m", "start"});

        fixture.configure = [waitLimit](AppStateOptions &options) { options.startCheckpointWaitLimit = waitLimit; };
        if (!waitLimit)
            letAgentsFinish();
        start();
    }

    ~DispatchBench()
    {
        QFile::remove(hold);
        state.reset();
        qputenv("PATH", path);
    }

    void start()
    {
        state = fixture.make();
        if (!AppStateFixture::run(state->bootstrap()))
            qFatal("bootstrap did not finish");
        if (projectID.isNull()) {
            if (!AppStateFixture::run(state->importExistingProject(root)))
                qFatal("import did not finish");
            for (const BL_Workspace &workspace : state->projects())
                if (workspace.rootPath == root)
                    projectID = workspace.id;
        }
    }

    QUuid createTask(BL_TaskStatus status)
    {
        const QList<QUuid> known = state->taskStore(projectID)->taskIDs();
        TaskCreationRequest request;
        request.projectID = projectID;
        request.title = QStringLiteral("Change the files");
        request.initialStatus = status;
        state->createTask(request);
        for (const QUuid &id : state->taskStore(projectID)->taskIDs())
            if (!known.contains(id))
                return id;
        qFatal("task not created");
        return {};
    }

    void letAgentsFinish() const { writeFile(finish, QByteArray()); }
    void holdCaptures() const { writeFile(hold, QByteArray()); }
    // Held by a git that the termination signal does not end.
    void holdCapturesStubbornly() const
    {
        writeFile(hold + QStringLiteral(".stubborn"), QByteArray());
        holdCaptures();
    }
    bool captureHeld() const { return QFileInfo::exists(hold + QStringLiteral(".held")); }
    // The git that holds the capture (the leader of its process group).
    qint64 heldGit() const
    {
        QFile held(hold + QStringLiteral(".held"));
        return held.open(QIODevice::ReadOnly) ? held.readAll().trimmed().toLongLong() : 0;
    }
    void releaseCaptures() const { QFile::remove(hold); }

    BL_Task task(const QUuid &taskID) const { return *state->boardTask(projectID, taskID); }
    // The details of the task's history, one a line.
    QString historyDetails(const QUuid &taskID) const
    {
        QStringList details;
        for (const BL_TaskHistoryEvent &entry : task(taskID).decodedHistory().value_or(QList<BL_TaskHistoryEvent>()))
            details.append(entry.detail.value_or(QString()));
        return details.join(u'\n');
    }
    // Whether the task's history says it went back to the queue at a quit and
    // never that the agent tool lost its run.
    bool requeuedAtQuitNotLost(const QUuid &taskID) const
    {
        const QString details = historyDetails(taskID);
        return details.split(u'\n').contains(DelegationCoordinator::kRequeuedAtQuitDetail)
            && !details.contains(QStringLiteral("no record"));
    }
    // Starts the state again: the task put back in the queue at the quit
    // runs once and completes, never failed as a run the tool lost.
    void runsOnceAtTheNextStart(const QUuid &taskID)
    {
        start();
        QVERIFY(settled(taskID, BL_TaskStatus::completed));
        QCOMPARE(dispatches(), 1);
        QVERIFY2(requeuedAtQuitNotLost(taskID), qPrintable(historyDetails(taskID)));
    }
    // Whether the task database holds the task (the store asked directly,
    // without turning the event loop).
    bool stored(const QUuid &taskID) const
    {
        auto fetching = state->database().fetchTask(taskID);
        fetching.waitForFinished();
        return !fetching.isCanceled() && fetching.result() && fetching.result()->has_value();
    }
    std::optional<BL_TaskGitDiffArtifact> artifact(const QUuid &taskID) const
    {
        return BL_TaskGitDiffArtifact::decode(task(taskID).metadata);
    }
    int dispatches() const
    {
        int count = 0;
        for (const QJsonObject &call : standIn.invocations())
            count += BrimlockStandIn::argv(call).value(0) == QStringLiteral("agent");
        return count;
    }
    bool settled(const QUuid &taskID, BL_TaskStatus status) const
    {
        return TestSupport::waitUntil(
            [&] {
                return task(taskID).status == status && state->workerPool().activeAssignmentCount() == 0
                    && state->gitBeforeCheckpointInFlightTaskIDs().isEmpty()
                    && state->gitAfterCheckpointInFlightTaskIDs().isEmpty();
            },
            60000);
    }
    bool ready(const QUuid &taskID) const
    {
        return TestSupport::waitUntil(
            [&] {
                const auto stored = artifact(taskID);
                return stored && stored->state == State::ready && state->gitAfterCheckpointInFlightTaskIDs().isEmpty();
            },
            60000);
    }
    bool waitingAtTheGate(const QUuid &taskID) const
    {
        return TestSupport::waitUntil(
            [&] { return captureHeld() && state->isDispatchAwaitingStartCheckpoint(taskID); }, 60000);
    }
};

// The task store as it is, with one seam: the write that `holds` picks
// (once) is answered only after `meanwhile` has run on another thread.
class StoreHoldingAWrite final : public DatabaseServiceProtocol
{
public:
    explicit StoreHoldingAWrite(std::unique_ptr<DatabaseServiceProtocol> inner) : m_inner(std::move(inner)) { }

    QFuture<Result<void>> migrate() override { return m_inner->migrate(); }
    QFuture<Result<void>> upsertProject(const BL_Workspace &workspace) override
    {
        return m_inner->upsertProject(workspace);
    }
    QFuture<Result<std::optional<BL_Task>>> fetchTask(const QUuid &id) override { return m_inner->fetchTask(id); }
    QFuture<Result<QList<BL_Task>>> fetchTasks(const QUuid &projectID) override
    {
        return m_inner->fetchTasks(projectID);
    }
    QFuture<Result<void>> upsertTask(const BL_Task &task) override
    {
        if (!holds || !holds(task))
            return m_inner->upsertTask(task);
        holds = nullptr;
        return QtConcurrent::run([this, task, meanwhile = std::exchange(meanwhile, nullptr)] {
            meanwhile();
            return m_inner->upsertTask(task).result();
        });
    }
    QFuture<Result<void>> deleteTask(const QUuid &id) override { return m_inner->deleteTask(id); }

    std::function<bool(const BL_Task &)> holds;
    std::function<void()> meanwhile;

private:
    std::unique_ptr<DatabaseServiceProtocol> m_inner;
};

} // namespace

class DispatchWaitTest : public QObject
{
    Q_OBJECT

private slots:
    void dispatchWaitsForTheStartCheckpoint_data()
    {
        QTest::addColumn<Case>("kind");
        QTest::newRow("checkpoint in at once") << Case::atOnce;
        QTest::newRow("checkpoint in late") << Case::late;
        QTest::newRow("past the limit") << Case::pastTheLimit;
        QTest::newRow("capture fails") << Case::failing;
        QTest::newRow("cancelled during the wait") << Case::cancelled;
        QTest::newRow("moved during the wait") << Case::moved;
        QTest::newRow("resumed run") << Case::resumed;
        QTest::newRow("quit during the wait") << Case::quitAtTheGate;
        QTest::newRow("task file removed during the wait") << Case::fileRemoved;
        QTest::newRow("quit after the gate, before the dispatch") << Case::quitAfterTheGate;
        QTest::newRow("quit once the dispatch is announced") << Case::quitOnceDispatchIsAnnounced;
    }
    void dispatchWaitsForTheStartCheckpoint()
    {
        QFETCH(Case, kind);
        DispatchBench bench(kind != Case::failing,
            kind == Case::pastTheLimit ? std::optional<std::chrono::milliseconds>(100ms) : std::nullopt);

        switch (kind) {
        case Case::atOnce: {
            // The task has its start checkpoint before it is queued: the
            // dispatch goes at once and no other capture is taken.
            const QUuid taskID = bench.createTask(BL_TaskStatus::backlog);
            bench.state->moveTask(taskID, BL_TaskStatus::inProgress, bench.projectID);
            QVERIFY(TestSupport::waitUntil([&] { return bench.artifact(taskID).has_value(); }));
            const auto taken = bench.artifact(taskID);
            QCOMPARE(taken->state, State::pending);
            bench.holdCaptures(); // a further start capture would hold the dispatch
            bench.state->moveTask(taskID, BL_TaskStatus::queued, bench.projectID);
            QVERIFY(TestSupport::waitUntil([&] { return bench.dispatches() == 1; }, 60000));
            QVERIFY(!bench.captureHeld());
            bench.releaseCaptures(); // for the end capture
            QVERIFY(bench.settled(taskID, BL_TaskStatus::completed));
            QVERIFY(bench.ready(taskID));
            const auto done = bench.artifact(taskID);
            QCOMPARE(done->before, taken->before);
            QVERIFY(done->isExact);
            QCOMPARE(done->summary, std::optional<BL_TaskGitDiffSummary>(kAgentChange));
            QCOMPARE(bench.dispatches(), 1);
            break;
        }
        case Case::late: {
            bench.holdCaptures();
            const QUuid taskID = bench.createTask(BL_TaskStatus::queued);
            QVERIFY(bench.waitingAtTheGate(taskID));
            // Accepted and shown in progress, but not dispatched.
            QCOMPARE(bench.task(taskID).status, BL_TaskStatus::inProgress);
            QCOMPARE(bench.task(taskID).workerState, BL_TaskWorkerState::taskActivelyUnderwayByWorker);
            QCOMPARE(bench.dispatches(), 0);
            bench.releaseCaptures();
            QVERIFY(bench.settled(taskID, BL_TaskStatus::completed));
            QVERIFY(bench.ready(taskID));
            const auto done = bench.artifact(taskID);
            QVERIFY(done->isExact);
            QVERIFY(!done->errorMessage);
            QCOMPARE(done->summary, std::optional<BL_TaskGitDiffSummary>(kAgentChange));
            QCOMPARE(bench.dispatches(), 1);
            break;
        }
        case Case::pastTheLimit: {
            bench.holdCaptures();
            const QUuid taskID = bench.createTask(BL_TaskStatus::queued);
            // Dispatched while the capture is still held.
            QVERIFY(TestSupport::waitUntil([&] { return bench.dispatches() == 1; }, 60000));
            QVERIFY(bench.captureHeld());
            bench.releaseCaptures();
            // The checkpoint the agent overtook is stored before the task ends.
            QVERIFY(TestSupport::waitUntil([&] { return bench.artifact(taskID).has_value(); }));
            QCOMPARE(bench.artifact(taskID)->state, State::pending);
            QVERIFY(!bench.artifact(taskID)->isExact);
            bench.letAgentsFinish();
            QVERIFY(bench.settled(taskID, BL_TaskStatus::completed));
            QVERIFY(bench.ready(taskID));
            const auto done = bench.artifact(taskID);
            QVERIFY(!done->isExact);
            QCOMPARE(done->errorMessage.value_or(QString()),
                TaskCheckpointCoordinator::kOvertakenStartNotice.arg(QStringLiteral("0.1")));
            QCOMPARE(TaskGitCheckpointService::mayMissChangesNotice(*done), done->errorMessage);
            break;
        }
        case Case::failing: {
            // Dispatched as before; the diff says why there is none, in git's words.
            const QUuid taskID = bench.createTask(BL_TaskStatus::queued);
            QVERIFY(bench.settled(taskID, BL_TaskStatus::completed));
            QCOMPARE(bench.dispatches(), 1);
            const auto failed = bench.artifact(taskID);
            QVERIFY(failed);
            QCOMPARE(failed->state, State::failed);
            const QString message = failed->errorMessage.value_or(QString());
            QVERIFY2(
                message.startsWith(QStringLiteral("Failed to capture Git before-checkpoint: git commit-tree failed: ")),
                qPrintable(message));
            QVERIFY2(message.contains(QStringLiteral("Author identity unknown")), qPrintable(message));
            break;
        }
        case Case::cancelled:
        case Case::moved: {
            bench.holdCaptures();
            const QUuid taskID = bench.createTask(BL_TaskStatus::queued);
            QVERIFY(bench.waitingAtTheGate(taskID));
            if (kind == Case::cancelled) {
                bench.state->cancelRunningTask(taskID, bench.projectID, QStringLiteral("test"));
                QVERIFY(TestSupport::waitUntil([&] { return bench.task(taskID).status == BL_TaskStatus::failed; }));
            } else {
                bench.state->moveTask(taskID, BL_TaskStatus::backlog, bench.projectID);
                // The run gave its worker back at once.
                QVERIFY(TestSupport::waitUntil([&] {
                    return bench.task(taskID).workerState == BL_TaskWorkerState::notDelegated
                        && bench.state->workerPool().activeAssignmentCount() == 0;
                }));
            }
            bench.releaseCaptures();
            QVERIFY(bench.settled(taskID, kind == Case::cancelled ? BL_TaskStatus::failed : BL_TaskStatus::backlog));
            QVERIFY(!bench.state->isDispatchAwaitingStartCheckpoint(taskID));
            QCOMPARE(bench.dispatches(), 0);
            break;
        }
        case Case::resumed: {
            // A run whose dispatch answered, left in progress by the process
            // before, without a start checkpoint (lost with that process).
            const QUuid taskID = bench.createTask(BL_TaskStatus::backlog);
            BL_Task left = bench.task(taskID);
            left.status = BL_TaskStatus::inProgress;
            left.workerState = BL_TaskWorkerState::taskActivelyUnderwayByWorker;
            left.delegationState = BL_TaskDelegationState::activelyWorking;
            BL_TaskHistoryEvent observed;
            observed.id = QUuid::createUuid();
            observed.type = BL_EventType::taskModified;
            observed.timestamp = left.createdAt;
            observed.detail = AsyncAgentRunner::kObservationDetail + QStringLiteral("dispatched");
            left.taskHistoryData = QJsonDocument(QJsonArray {observed.toJson()}).toJson(QJsonDocument::Compact);
            // Once the board's own copy is stored, the row is overwritten.
            QVERIFY(TestSupport::waitUntil([&] {
                auto fetching = bench.state->database().fetchTask(taskID);
                return TestSupport::waitForFuture(fetching) && fetching.result().ok() && fetching.result().value();
            }));
            auto upserting = bench.state->database().upsertTask(left);
            QVERIFY(TestSupport::waitForFuture(upserting) && upserting.result().ok());
            bench.state.reset();
            QFile::remove(bench.finish);
            bench.start();

            // Resumed without a new start capture: none runs or has run by
            // the time the resumption is announced, the end takes its own,
            // and the diff says it may miss changes.
            QVERIFY(TestSupport::waitUntil([&] {
                const QList<BL_TaskHistoryEvent> history
                    = bench.task(taskID).decodedHistory().value_or(QList<BL_TaskHistoryEvent>());
                return std::any_of(history.begin(), history.end(), [](const BL_TaskHistoryEvent &event) {
                    return event.detail.value_or(QString()).startsWith(AsyncAgentRunner::kResumedDetailPrefix);
                });
            }));
            QVERIFY(!bench.artifact(taskID));
            QVERIFY(!bench.state->gitBeforeCheckpointInFlightTaskIDs().contains(taskID));
            bench.letAgentsFinish();
            QVERIFY(bench.settled(taskID, BL_TaskStatus::completed));
            QVERIFY(bench.ready(taskID));
            const auto done = bench.artifact(taskID);
            QVERIFY(!done->isExact);
            QCOMPARE(done->errorMessage.value_or(QString()), TaskCheckpointCoordinator::kLateStartNotice);
            QCOMPARE(bench.dispatches(), 0);
            break;
        }
        case Case::quitAtTheGate: {
            // An orderly end while the agent waits for its checkpoint: the
            // task never started, so it is queued again, not failed as a
            // run the agent tool has no record of, and runs once next time.
            bench.holdCaptures();
            const QUuid taskID = bench.createTask(BL_TaskStatus::queued);
            QVERIFY(bench.waitingAtTheGate(taskID));
            bench.state.reset();
            bench.releaseCaptures();
            QCOMPARE(bench.dispatches(), 0);
            bench.runsOnceAtTheNextStart(taskID);
            break;
        }
        case Case::quitAfterTheGate:
        case Case::quitOnceDispatchIsAnnounced: {
            // The end begins as the main thread's next piece of work after
            // the run's word that it chooses its agent (the agent's name and
            // the tool's command line are looked up next), or after the word
            // that its dispatch is queued; the main thread goes on handling
            // the run's work afterwards.
            const bool early = kind == Case::quitAfterTheGate;
            QFile::remove(bench.finish);
            QUuid taskID;
            bool quit = false;
            const BLEventSubscription subscription = bench.state->eventBus().subscribe([&](const BL_Event &event) {
                const auto payload = event.decodePayload<BL_TaskEventPayload>();
                const QString detail = payload ? payload->detail.value_or(QString()) : QString();
                const bool moment = early ? detail == QStringLiteral("Worker generated next decision.")
                                          : detail.startsWith(AsyncAgentRunner::kActionQueuedDetail);
                if (quit || event.taskID != taskID || !moment)
                    return;
                quit = true;
                QMetaObject::invokeMethod(
                    bench.state.get(), [&bench] { bench.state->prepareForQuit(); }, Qt::QueuedConnection);
            });
            taskID = bench.createTask(BL_TaskStatus::queued);
            QVERIFY(TestSupport::waitUntil([&] { return quit; }, 60000));
            if (early) {
                // Put back in the queue, and its run ends without starting
                // the agent or touching the task.
                QVERIFY(TestSupport::waitUntil(
                    [&] { return bench.state->workerPool().activeAssignmentCount() == 0 || bench.dispatches() > 0; },
                    60000));
                TestSupport::drainMainThread();
                QCOMPARE(bench.task(taskID).status, BL_TaskStatus::queued);
                QCOMPARE(bench.task(taskID).workerState, BL_TaskWorkerState::notDelegated);
                QCOMPARE(bench.dispatches(), 0);
            } else {
                // Its agent may be running: the task is left in progress.
                QVERIFY(TestSupport::waitUntil([&] { return bench.dispatches() == 1; }, 60000));
                QCOMPARE(bench.task(taskID).status, BL_TaskStatus::inProgress);
            }
            bench.state.reset();
            bench.letAgentsFinish();
            bench.start();
            QVERIFY(bench.settled(taskID, BL_TaskStatus::completed));
            QCOMPARE(bench.dispatches(), 1);
            const QString history = bench.historyDetails(taskID);
            QVERIFY2(history.split(u'\n').contains(DelegationCoordinator::kRequeuedAtQuitDetail) == early,
                qPrintable(history));
            QVERIFY2(history.contains(AsyncAgentRunner::kResumedDetailPrefix) == !early, qPrintable(history));
            QVERIFY2(!history.contains(QStringLiteral("no record")), qPrintable(history));
            break;
        }
        case Case::fileRemoved: {
            // A task file removed while the task's agent waits for its start
            // checkpoint: the dispatch is turned away, and the task is gone
            // from the board and the database, also once its run has told
            // of that and its checkpoint has landed, and after a restart.
            bench.holdCaptures();
            const QString tasks = bench.root + QStringLiteral("/.brimlock/tasks");
            QVERIFY(QDir().mkpath(tasks));
            const QUuid taskID = QUuid::createUuid();
            const QString file = tasks + u'/' + UuidText::lower(taskID) + QStringLiteral(".json");
            writeFile(file,
                QStringLiteral(R"({"id": "%1", "status": "queued", "input_data": {"title": "Change the files"},
                    "created_at": 1700000000, "updated_at": 1700000100})")
                    .arg(UuidText::lower(taskID))
                    .toUtf8());
            QVERIFY(bench.waitingAtTheGate(taskID));
            // As on a busy machine: the run's word that its dispatch was
            // turned away is handled after the watcher deleted the row, and
            // the writes of that turn are made after it.
            bool turnedAway = false;
            const BLEventSubscription subscription = bench.state->eventBus().subscribe([&](const BL_Event &event) {
                if (event.type != BL_EventType::delegationRejected || event.taskID != taskID)
                    return;
                turnedAway = true;
                const QDeadlineTimer deadline(30000);
                while (bench.stored(taskID) && !deadline.hasExpired())
                    QThread::msleep(10);
            });
            QVERIFY(QFile::remove(file));
            QVERIFY(TestSupport::waitUntil([&] { return turnedAway; }, 60000));
            QVERIFY(TestSupport::waitUntil([&] { return !bench.state->boardTask(bench.projectID, taskID); }));
            bench.releaseCaptures();
            QVERIFY(TestSupport::waitUntil(
                [&] {
                    return bench.state->gitBeforeCheckpointInFlightTaskIDs().isEmpty()
                        && bench.state->workerPool().activeAssignmentCount() == 0;
                },
                60000));
            TestSupport::drainMainThread();
            QVERIFY(!bench.state->boardTask(bench.projectID, taskID));
            QVERIFY(!bench.stored(taskID));
            bench.state.reset();
            bench.start();
            QVERIFY(!bench.state->boardTask(bench.projectID, taskID));
            QVERIFY(!bench.stored(taskID));
            QCOMPARE(bench.dispatches(), 0);
            break;
        }
        }
    }

    // The program ends on a termination signal by quitting the application;
    // a second signal comes while the task put back in the queue is being
    // stored (a session manager repeating its signal, a second Ctrl+C). It
    // does not cut the end short: the task is stored queued and runs once
    // after a start, and the program's own end (its objects going in the
    // order main() makes them) carries on.
    void repeatedQuitSignalWhileTheRequeueIsStored()
    {
        DispatchBench bench(true, std::nullopt);
        StoreHoldingAWrite *store = nullptr;
        bench.state.reset();
        bench.fixture.configure = [&store, configure = bench.fixture.configure](AppStateOptions &options) {
            configure(options);
            options.openTaskDatabase = [&store](const QString &dataDirectory) {
                TaskDatabase::Choice choice = TaskDatabase::open(dataDirectory);
                auto holding = std::make_unique<StoreHoldingAWrite>(std::move(choice.service));
                store = holding.get();
                choice.service = std::move(holding);
                return choice;
            };
        };
        bench.start();
        bench.holdCaptures();
        const QUuid taskID = bench.createTask(BL_TaskStatus::queued);
        QVERIFY(bench.waitingAtTheGate(taskID));

        std::optional<TerminationSignals> quitSignals(std::in_place);
        QVERIFY(quitSignals->isInstalled());
        connect(&*quitSignals, &TerminationSignals::received, qApp, &QCoreApplication::quit);
        std::atomic<bool> repeated = false;
        store->holds
            = [taskID](const BL_Task &task) { return task.blID == taskID && task.status == BL_TaskStatus::queued; };
        // Delivered to the raising thread before raise() returns.
        store->meanwhile = [&repeated] {
            ::raise(SIGTERM);
            repeated = true;
        };
        ::raise(SIGTERM);
        QCoreApplication::exec();
        quitSignals.reset();
        bench.state.reset();
        QVERIFY(repeated);

        // The start capture the state left behind ends before the next
        // start takes its own.
        bench.releaseCaptures();
        QVERIFY(Background::blockingPool()->waitForDone(60000));
        QCOMPARE(bench.dispatches(), 0);
        bench.runsOnceAtTheNextStart(taskID);
    }

    // An orderly end while the start capture's git hangs, deaf to the
    // termination signal: the end waits for no git. The capture's git is
    // ended with the state (the hold is still there, so nothing else ends
    // it), the background work it held is over well before the git's time
    // limit, and the task put back in the queue runs once at the next start.
    void endWaitsForNoHungGit()
    {
        DispatchBench bench(true, std::nullopt);
        bench.holdCapturesStubbornly();
        const QUuid taskID = bench.createTask(BL_TaskStatus::queued);
        QVERIFY(bench.waitingAtTheGate(taskID));
        QVERIFY(TestSupport::waitUntil([&] { return bench.heldGit() > 0; })); // its number written
        const qint64 git = bench.heldGit();
        QVERIFY(ProcessRunner::processGroupExists(git));

        bench.state.reset();
        QVERIFY(Background::blockingPool()->waitForDone(60000));
        QVERIFY(!ProcessRunner::processGroupExists(git));
        QVERIFY(bench.captureHeld());
        bench.releaseCaptures();
        QCOMPARE(bench.dispatches(), 0);
        bench.runsOnceAtTheNextStart(taskID);
    }

    // An orderly end while another program holds the task database's write
    // lock past the store's wait (an sqlite3 shell left in a transaction):
    // the task put back in the queue cannot be stored then, and the log
    // says so, naming it. It is tried once more as the database closes:
    // stored when the lock has been let go by then (the task then runs once
    // at the next start), else named in the log again, left as last stored.
    void endWhileTheDatabaseIsLocked_data()
    {
        QTest::addColumn<bool>("letGoBeforeClosing");
        QTest::newRow("let go before the database closes") << true;
        QTest::newRow("held past the end") << false;
    }
    void endWhileTheDatabaseIsLocked()
    {
        QFETCH(bool, letGoBeforeClosing);
        DispatchBench bench(true, std::nullopt);
        bench.holdCaptures();
        const QUuid taskID = bench.createTask(BL_TaskStatus::queued);
        QVERIFY(bench.waitingAtTheGate(taskID));
        const QString id = taskID.toString(QUuid::WithoutBraces);
        const QString databasePath = bench.fixture.dataDirectory + QStringLiteral("/tessaron.sqlite");
        const auto storedStatus = [&] {
            SQLite::Database database(databasePath.toStdString(), SQLite::OPEN_READONLY);
            SQLite::Statement select(database, "SELECT status FROM tasks WHERE bl_id = ?");
            select.bind(1, UuidText::lower(taskID).toStdString());
            return select.executeStep() ? QString::fromStdString(select.getColumn(0).getString()) : QString();
        };

        const TestSupport::LogLines log;
        std::optional<TestSupport::SQLiteLockHolder> holder(std::in_place, databasePath);
        // As the application quits: no turn of the event loop from here on.
        bench.state->prepareForQuit();
        const QStringList notStored = log.containing(QStringLiteral("could not be stored at the end"));
        QCOMPARE(notStored.size(), 1);
        QVERIFY2(notStored.first().contains(id) && notStored.first().contains(QStringLiteral("locked")),
            qPrintable(notStored.first()));
        if (letGoBeforeClosing)
            holder.reset();
        bench.state.reset();
        const QStringList lastTry
            = log.containing(letGoBeforeClosing ? QStringLiteral("the unsaved task writes were stored before closing")
                                                : QStringLiteral("could not be stored before closing"));
        QCOMPARE(lastTry.size(), 1);
        QVERIFY2(letGoBeforeClosing || lastTry.first().contains(id), qPrintable(lastTry.first()));
        holder.reset();
        bench.releaseCaptures();
        QVERIFY(Background::blockingPool()->waitForDone(60000));
        QCOMPARE(storedStatus(), letGoBeforeClosing ? QStringLiteral("queued") : QStringLiteral("in_progress"));
        if (!letGoBeforeClosing)
            return;

        bench.runsOnceAtTheNextStart(taskID);
    }
};

QTEST_GUILESS_MAIN(DispatchWaitTest)
#include "tst_dispatchwait.moc"
