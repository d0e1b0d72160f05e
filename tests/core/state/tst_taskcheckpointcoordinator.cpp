/*
 * Tests the coordinator that takes a git checkpoint when a task starts and a patch when it ends,
 * and stores the result as an artifact in the task's metadata on its workspace board. Each test
 * builds a CoordinatorBench: a temporary home, a pinned clock, a workspace folder (a one-commit
 * repository unless told otherwise), a real TaskBoardStore and recording doubles. The bench is
 * also the refresh hook the coordinator calls. Captures finish off the main thread, so tests poll
 * capturesDone until both in-flight sets are empty before they read the board, the persisted list
 * or the refresh list. HeldGit and FailingCaptureClock stall or break a capture at a chosen point,
 * which lets tests reach the dispatch wait limit and the exception paths.
 */
#include "StateDoubles.h"
#include "TestSupport.h"
#include "core/board/TaskBoardStore.h"
#include "core/common/Json.h"
#include "core/state/TaskCheckpointCoordinator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>
#include <QtTest>
#include <atomic>
#include <stdexcept>

namespace {

using State = BL_TaskGitDiffState;
using TestSupport::git;
using TestSupport::writeFile;

// Fixed start instant shared by the pinned clock, the workspace stamps and the task dates, so
// stored stamps compare exactly.
const TimePoint kStart = TimePoint::fromUnixSeconds(1700000000);
// Unrelated metadata key that must survive the coordinator writing its own artifact key; the first
// test compares what remains against it.
const QByteArray kMetadata = R"({"keep":"me"})";

// Returns the file's bytes, or the marker "<missing>" when the file cannot be opened, so a
// contains() check on an absent patch fails instead of erroring.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Builds a bare artifact in the given state, with no checkpoint or diff path; only the failed and
// unavailable states get an error message.
BL_TaskGitDiffArtifact artifactIn(State state)
{
    BL_TaskGitDiffArtifact artifact;
    artifact.state = state;
    if (state == State::failed || state == State::unavailable)
        artifact.errorMessage = QStringLiteral("earlier failure");
    return artifact;
}

// One coordinator over a workspace that is (or is not) a git repository with
// one commit, a real board for it and hooks that record what they were asked.
struct CoordinatorBench final : PreviewRefresh
{
    // Owns the temporary directory that holds the repository, the application data and the HeldGit
    // script folder.
    TestSupport::TemporaryHome home;
    // Starts at kStart and moves only through advance(), so stamps written by the coordinator can
    // be predicted.
    TestSupport::PinnedClock clock {kStart};
    // Canonical path of the workspace folder; a ready artifact's repositoryRootPath is compared
    // against it.
    QString root;
    // Application data folder given to the coordinator; patch files are expected under its
    // task-logs folder.
    QString data;
    QUuid projectID = QUuid::createUuid();
    StateDoubles doubles;
    // Alias into the doubles; setting it to true puts the coordinator in the client role, and then
    // no capture may start.
    ClientNodeSwitch &clientNode = doubles.clientNode;
    // Tasks the coordinator handed to persistence, in order; tests count them to check one
    // hand-over per landed capture.
    QList<BL_Task> &persisted = doubles.persisted;
    // Workspace ID of each refresh request, in call order.
    QList<QUuid> refreshed;
    // Held by pointer so a test can reset it to check that late results are dropped, or replace it
    // with one on another clock.
    std::unique_ptr<TaskCheckpointCoordinator> coordinator;

    // Passing false leaves a plain folder, for the not-a-repository path.
    explicit CoordinatorBench(bool repository = true)
    {
        // Git sees only the repository's own configuration and never looks
        // above the temporary home.
        qputenv("GIT_CONFIG_NOSYSTEM", "1");
        // Canonical path, so the ceiling matches the resolved paths git walks upward through.
        qputenv("GIT_CEILING_DIRECTORIES", QFileInfo(home.path()).canonicalFilePath().toUtf8());
        // Clears variables that would point git at another repository or index, or take an
        // identity from the environment; the repository's own config sets the identity below.
        for (const char *name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
                 "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL", "EMAIL"})
            qunsetenv(name);

        QDir().mkpath(home.path() + QStringLiteral("/repo"));
        // Resolved after mkpath, because canonicalFilePath returns an empty string for a path that
        // does not exist.
        root = QFileInfo(home.path() + QStringLiteral("/repo")).canonicalFilePath();
        data = home.path() + QStringLiteral("/appdata");
        // Committed below when a repository is made, so changing its second line later shows up as
        // -two/+TWO.
        writeFile(root + QStringLiteral("/a.txt"), "one\ntwo\n");
        if (repository) {
            // The branch name is given and signing is turned off, so the start commit does not
            // depend on git's defaults.
            git(root, {"init", "-q", "-b", "main"});
            git(root, {"config", "user.name", "Test Person"});
            git(root, {"config", "user.email", "test@example.com"});
            git(root, {"config", "commit.gpgsign", "false"});
            git(root, {"add", "-A"});
            git(root, {"commit", "-q", "-m", "start"});
        }
        // Registers the folder as a workspace with an empty board before the coordinator is built.
        addWorkspace(BL_Workspace {projectID, std::nullopt, QStringLiteral("repo"), root, kStart, kStart});

        // The bench passes itself as the PreviewRefresh, so refresh requests reach
        // requestRefreshIfVisible.
        coordinator = std::make_unique<TaskCheckpointCoordinator>(data, clock, doubles.context(), *this);
    }

    // Records the workspace ID of each refresh request and always reports it as handled.
    bool requestRefreshIfVisible(const std::optional<QUuid> &id) override
    {
        refreshed.append(*id);
        return true;
    }

    ~CoordinatorBench()
    {
        // Background captures finish before the repository folder goes.
        coordinator.reset();
        // Waits for every pool job, then runs queued main-thread events, so results posted back
        // are delivered while the bench's members still exist.
        QThreadPool::globalInstance()->waitForDone();
        TestSupport::drainMainThread();
    }

    // Lists the workspace, with an empty board.
    void addWorkspace(const BL_Workspace &workspace)
    {
        // Appends to the registered list instead of replacing it, so a second workspace can share
        // the same folder.
        doubles.workspaces.setProjects(doubles.workspaces.projects() + QList<BL_Workspace> {workspace});
        // Each workspace gets its own store on the bench clock.
        doubles.workspaces.insertTaskStore(workspace.id, std::make_shared<TaskBoardStore>(QList<BL_Task> {}, clock));
    }
    // Dereferences the store without a check, so it is only called for a registered workspace.
    TaskBoardStore &board(const QUuid &id) const { return *doubles.workspaces.taskStore(id); }
    TaskBoardStore &board() const { return board(projectID); }

    // Puts a task with the given status on a board and returns its ID. The optional artifact is
    // encoded alongside kMetadata, and a null workspaceID means the bench's own workspace.
    QUuid addTask(BL_TaskStatus status, const std::optional<BL_TaskGitDiffArtifact> &artifact = std::nullopt,
        const QUuid &workspaceID = QUuid())
    {
        BL_Task task;
        task.blID = QUuid::createUuid();
        task.projectID = workspaceID.isNull() ? projectID : workspaceID;
        task.status = status;
        task.inputData = "{}";
        task.metadata = BL_TaskGitDiffArtifact::encode(artifact, kMetadata);
        task.taskHistoryData = "[]";
        task.taskConversationData = "[]";
        // All three stamps start at kStart, so a later updatedAt equal to the advanced clock shows
        // that the coordinator stamped the task.
        task.createdAt = task.updatedAt = task.taskLastActivityDate = kStart;
        // Written straight to the board, not through the coordinator, so setup persists and
        // refreshes nothing; tests rely on this when they count persisted tasks.
        board(task.projectID).applyIncrementalUpdate(task, std::nullopt);
        return task.blID;
    }

    void setStatus(const QUuid &taskID, BL_TaskStatus status) const
    {
        // Always edits a task on the bench's own workspace board.
        board().updateTask(taskID, [&](BL_Task &task) { task.status = status; });
    }

    // Polls until neither in-flight set holds a task. It returns false on timeout, so QVERIFY
    // fails instead of hanging.
    bool capturesDone(int timeoutMs = 20000) const
    {
        return TestSupport::waitUntil(
            [&] {
                return coordinator->beforeInFlightTaskIDs().isEmpty() && coordinator->afterInFlightTaskIDs().isEmpty();
            },
            timeoutMs);
    }

    std::optional<BL_TaskGitDiffArtifact> artifact(const QUuid &taskID, const QUuid &workspaceID = QUuid()) const
    {
        // Yields nullopt when the task is gone or when decoding the metadata finds no artifact.
        const auto task = board(workspaceID.isNull() ? projectID : workspaceID).task(taskID);
        return task ? BL_TaskGitDiffArtifact::decode(task->metadata) : std::nullopt;
    }

    // A start checkpoint taken now, as an earlier run of the task stored it.
    BL_TaskGitDiffArtifact pendingNow(const QUuid &taskID) const
    {
        // Calls the service directly and synchronously, bypassing the coordinator, so nothing goes
        // in flight, is persisted or is refreshed. Callers pass a fresh random task ID and reuse
        // the result on other tasks.
        const auto pending = coordinator->service().captureBefore({projectID, taskID, root});
        // Any state but pending means no usable checkpoint was taken, so the whole test run stops
        // here.
        if (pending.state != State::pending)
            qFatal("no start checkpoint: %s", qPrintable(pending.errorMessage.value_or(QString())));
        return pending;
    }
};

// A git first on PATH that holds each command on a temporary index while
// the hold file exists (and says so), else runs the real one.
struct HeldGit
{
    QString bin;
    QString file;
    // PATH as it was before construction; the destructor restores it.
    QByteArray path = qgetenv("PATH");

    explicit HeldGit(const QString &home)
        : bin(home + QStringLiteral("/held-bin")), file(home + QStringLiteral("/hold"))
    {
        QDir().mkpath(bin);
        // The script stalls only calls that set GIT_INDEX_FILE, and only while the hold file
        // exists. It first creates the .held marker so a test can see that a call is stuck. The
        // real git is looked up before PATH is changed, so the exec target is never this script.
        writeFile(bin + QStringLiteral("/git"),
            QStringLiteral("#!/bin/sh\n"
                           "if [ -n \"$GIT_INDEX_FILE\" ] && [ -e '%1' ]; then\n"
                           "  : > '%1.held'\n"
                           "  while [ -e '%1' ]; do sleep 0.02; done\n"
                           "fi\n"
                           "exec '%2' \"$@\"\n")
                .arg(file, QStandardPaths::findExecutable(QStringLiteral("git")))
                .toUtf8());
        // Owner read and execute permissions are enough for the shell to run it.
        QFile::setPermissions(bin + QStringLiteral("/git"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        // Prepended, so every git started after this point, including those the coordinator runs,
        // finds the script first.
        qputenv("PATH", bin.toUtf8() + ':' + path);
    }
    ~HeldGit()
    {
        // Releases any held call first, so a stuck capture can finish before PATH reverts.
        release();
        qputenv("PATH", path);
    }
    // Creating the file starts the hold. It does not clear an old .held marker, so a test removes
    // the marker before holding again.
    void hold() const { writeFile(file, QByteArray()); }
    // True once a held call has reached the wait loop since the marker was last removed.
    bool holding() const { return QFileInfo::exists(file + QStringLiteral(".held")); }
    void release() const { QFile::remove(file); }
};

// The bench's time, except on a capture's thread (any but the main one)
// while `failing` is set: reading it there throws, so the capture's work
// ends by an exception once its git commands are done.
struct FailingCaptureClock final : Clock
{
    // Atomic because capture threads read it while the test thread sets it.
    std::atomic<bool> failing {false};
    TimePoint now() const override
    {
        // Compared with the application's main thread, so reads made on the test thread never
        // throw.
        if (failing && QThread::currentThread() != QCoreApplication::instance()->thread())
            throw std::runtime_error("the capture failed");
        return kStart;
    }
};

} // namespace

// Each slot builds its own bench, so no board, environment or coordinator state carries over
// between tests.
class TaskCheckpointCoordinatorTest : public QObject
{
    Q_OBJECT

private slots:
    void startAndEndGiveTheTasksPatch()
    {
        CoordinatorBench bench;
        const QUuid taskID = bench.addTask(BL_TaskStatus::inProgress);

        // The ID enters the before in-flight set at once, before the background work finishes.
        bench.coordinator->captureBefore(taskID, bench.projectID);
        QVERIFY(bench.coordinator->beforeInFlightTaskIDs().contains(taskID));
        // A second request while the first runs starts nothing more.
        bench.coordinator->captureBefore(taskID, bench.projectID);
        QVERIFY(bench.capturesDone());
        // Only one capture was handed on despite the two requests.
        QCOMPARE(bench.persisted.size(), 1);
        QCOMPARE(bench.refreshed, QList<QUuid> {bench.projectID});
        const auto pending = bench.artifact(taskID);
        QVERIFY(pending);
        QCOMPARE(pending->state, State::pending);
        QVERIFY(pending->isExact);
        // The task handed to persistence carries the same artifact the board now holds.
        QCOMPARE(BL_TaskGitDiffArtifact::decode(bench.persisted.last().metadata), pending);

        // Stored pending: a further start request is skipped at once.
        bench.coordinator->captureBefore(taskID, bench.projectID);
        // Skipped without going in flight, because the stored artifact is pending.
        QVERIFY(bench.coordinator->beforeInFlightTaskIDs().isEmpty());

        writeFile(bench.root + QStringLiteral("/a.txt"), "one\nTWO\n");
        writeFile(bench.root + QStringLiteral("/b.txt"), "new file\n");
        bench.setStatus(taskID, BL_TaskStatus::completed);
        // Advanced so that the end stamps differ from kStart, which makes the updatedAt check
        // prove that a new stamp was written.
        bench.clock.advance(60);
        bench.coordinator->captureAfter(taskID, bench.projectID);
        QVERIFY(bench.coordinator->afterInFlightTaskIDs().contains(taskID));
        QVERIFY(bench.capturesDone());

        const BL_Task task = *bench.board().task(taskID);
        const auto ready = BL_TaskGitDiffArtifact::decode(task.metadata);
        QCOMPARE(ready->state, State::ready);
        QVERIFY(ready->isExact);
        // The end artifact keeps the start checkpoint it diffed from.
        QCOMPARE(ready->before, pending->before);
        QCOMPARE(ready->repositoryRootPath.value(), bench.root);
        QCOMPARE(ready->diffFilePath.value(), bench.coordinator->service().patchFilePath(bench.projectID, taskID));
        QVERIFY(ready->diffFilePath->startsWith(bench.data + QStringLiteral("/task-logs/")));
        const QByteArray patch = readFile(*ready->diffFilePath);
        // The diff runs from the start commit to the working tree, so both the edited line and the
        // new untracked file appear.
        QVERIFY(patch.contains("-two\n+TWO\n"));
        QVERIFY(patch.contains("+++ b/b.txt"));
        // Stamped when stored; every other metadata key stays.
        QCOMPARE(task.updatedAt, bench.clock.now());
        QCOMPARE(task.taskLastActivityDate, bench.clock.now());
        QJsonObject rest = *Json::parseObject(task.metadata);
        rest.remove(QStringLiteral("git_diff_artifact"));
        QCOMPARE(rest, *Json::parseObject(kMetadata));
        QCOMPARE(bench.persisted.size(), 2);
        QCOMPARE(bench.persisted.last(), task);
        // One refresh per landed capture.
        QCOMPARE(bench.refreshed.size(), 2);

        // Worked on again: no new start checkpoint, and the next end diff
        // runs from the first start.
        bench.setStatus(taskID, BL_TaskStatus::inProgress);
        // Skipped because a ready artifact is stored.
        bench.coordinator->captureBefore(taskID, bench.projectID);
        QVERIFY(bench.coordinator->beforeInFlightTaskIDs().isEmpty());
        writeFile(bench.root + QStringLiteral("/c.txt"), "third\n");
        bench.coordinator->captureAfter(taskID, bench.projectID);
        QVERIFY(bench.capturesDone());
        const auto again = bench.artifact(taskID);
        QCOMPARE(again->before, pending->before);
        // The patch still holds b.txt, so it was diffed from the first start and not from the tree
        // at the previous end.
        QVERIFY(readFile(*again->diffFilePath).contains("+++ b/b.txt"));
        QVERIFY(readFile(*again->diffFilePath).contains("+++ b/c.txt"));
    }

    // A start capture runs only when no artifact, an unavailable one or a failed one is stored;
    // pending and ready artifacts are kept.
    void startCaptureDependsOnTheStoredArtifact_data()
    {
        QTest::addColumn<std::optional<BL_TaskGitDiffArtifact>>("stored");
        QTest::addColumn<bool>("captures");
        QTest::newRow("none") << std::optional<BL_TaskGitDiffArtifact>() << true;
        QTest::newRow("pending") << std::optional(artifactIn(State::pending)) << false;
        QTest::newRow("ready") << std::optional(artifactIn(State::ready)) << false;
        QTest::newRow("unavailable") << std::optional(artifactIn(State::unavailable)) << true;
        QTest::newRow("failed") << std::optional(artifactIn(State::failed)) << true;
    }

    void startCaptureDependsOnTheStoredArtifact()
    {
        QFETCH(std::optional<BL_TaskGitDiffArtifact>, stored);
        QFETCH(bool, captures);
        CoordinatorBench bench;
        const QUuid taskID = bench.addTask(BL_TaskStatus::inProgress, stored);
        bench.coordinator->captureBefore(taskID, bench.projectID);
        QCOMPARE(bench.coordinator->beforeInFlightTaskIDs().contains(taskID), captures);
        QVERIFY(bench.capturesDone());
        QCOMPARE(bench.persisted.size(), captures ? 1 : 0);
        // In the "none" row the artifact must now exist and be pending; in the other rows it keeps
        // its stored state.
        QCOMPARE(bench.artifact(taskID)->state, captures ? State::pending : stored->state);
    }

    // Three ways an end capture lacks a start to diff from: nothing stored, a failed start, and a
    // start whose commit is not a full object name.
    void endWithoutAUsableStartIsNotExact_data()
    {
        QTest::addColumn<std::optional<BL_TaskGitDiffArtifact>>("stored");
        BL_TaskGitDiffArtifact shortName = artifactIn(State::pending);
        shortName.before = BL_TaskGitCheckpoint {kStart, QStringLiteral("abc123"), std::nullopt, false};
        QTest::newRow("no artifact") << std::optional<BL_TaskGitDiffArtifact>();
        QTest::newRow("failed start") << std::optional(artifactIn(State::failed));
        QTest::newRow("start commit not an object name") << std::optional(shortName);
    }

    void endWithoutAUsableStartIsNotExact()
    {
        QFETCH(std::optional<BL_TaskGitDiffArtifact>, stored);
        CoordinatorBench bench;
        const QUuid taskID = bench.addTask(BL_TaskStatus::completed, stored);
        bench.coordinator->captureAfter(taskID, bench.projectID);
        QVERIFY(bench.capturesDone());
        const auto artifact = bench.artifact(taskID);
        // The end still lands ready but is marked not exact; its before checkpoint counts as
        // usable and a patch file is written.
        QCOMPARE(artifact->state, State::ready);
        QVERIFY(!artifact->isExact);
        QVERIFY(TaskGitCheckpointService::usableBefore(*artifact));
        QVERIFY(QFileInfo(*artifact->diffFilePath).isFile());
    }

    void startAndEndAtOnceKeepTheReadyDiff()
    {
        // Accepted and finished within moments: the end capture does not wait
        // for the start capture, and whichever lands last, the diff stays.
        CoordinatorBench bench;
        const QUuid taskID = bench.addTask(BL_TaskStatus::inProgress);
        bench.coordinator->captureBefore(taskID, bench.projectID);
        bench.setStatus(taskID, BL_TaskStatus::completed);
        bench.coordinator->captureAfter(taskID, bench.projectID);
        // Both captures are in flight together.
        QVERIFY(bench.coordinator->beforeInFlightTaskIDs().contains(taskID));
        QVERIFY(bench.coordinator->afterInFlightTaskIDs().contains(taskID));
        QVERIFY(bench.capturesDone());
        QCOMPARE(bench.artifact(taskID)->state, State::ready);
        // The end did not diff from the start checkpoint, so its result is marked not exact.
        QVERIFY(!bench.artifact(taskID)->isExact);
        // Each capture was handed on once, and the start's result did not replace the ready
        // artifact on the board.
        QCOMPARE(bench.persisted.size(), 2);
    }

    void readyDiffStaysOverAFailedCapture()
    {
        CoordinatorBench bench;
        const QUuid taskID = bench.addTask(BL_TaskStatus::completed);
        bench.coordinator->captureAfter(taskID, bench.projectID);
        QVERIFY(bench.capturesDone());
        const BL_Task readyTask = *bench.board().task(taskID);
        QCOMPARE(BL_TaskGitDiffArtifact::decode(readyTask.metadata)->state, State::ready);

        // The repository is gone: the next end capture fails. The task is
        // left as it was, and still handed on and refreshed.
        QVERIFY(QDir(bench.root + QStringLiteral("/.git")).removeRecursively());
        bench.clock.advance(60);
        bench.coordinator->captureAfter(taskID, bench.projectID);
        QVERIFY(bench.capturesDone());
        // The board entry is unchanged, stamps included, even though the clock moved.
        QCOMPARE(*bench.board().task(taskID), readyTask);
        QCOMPARE(bench.persisted.size(), 2);
        // The unchanged task is handed on again as a second persist.
        QCOMPARE(bench.persisted.last(), readyTask);
        QCOMPARE(bench.refreshed.size(), 2);
    }

    void outsideARepositoryEveryStartTriesAgain()
    {
        CoordinatorBench bench(false);
        const QUuid taskID = bench.addTask(BL_TaskStatus::inProgress);
        bench.coordinator->captureBefore(taskID, bench.projectID);
        QVERIFY(bench.capturesDone());
        const auto unavailable = bench.artifact(taskID);
        QCOMPARE(unavailable->state, State::unavailable);
        // The exact error text stored for a folder that is not a repository.
        QCOMPARE(unavailable->errorMessage.value(), QStringLiteral("Workspace is not a Git repository."));

        // An unavailable artifact does not block a new attempt, and each landed attempt is
        // persisted.
        bench.coordinator->captureBefore(taskID, bench.projectID);
        QVERIFY(bench.coordinator->beforeInFlightTaskIDs().contains(taskID));
        QVERIFY(bench.capturesDone());
        QCOMPARE(bench.persisted.size(), 2);
    }

    void noCaptureWithoutClientRoleWorkspaceOrTask_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::newRow("client node") << QStringLiteral("client node");
        QTest::newRow("workspace not registered") << QStringLiteral("no workspace");
        QTest::newRow("task not on the board") << QStringLiteral("no task");
    }

    void noCaptureWithoutClientRoleWorkspaceOrTask()
    {
        QFETCH(QString, situation);
        CoordinatorBench bench;
        const QUuid running = bench.addTask(BL_TaskStatus::inProgress);
        // The ended task already holds a pending start, so without the blocked situation reconcile
        // or finalize would launch an end capture for it.
        const QUuid ended = bench.addTask(BL_TaskStatus::failed, bench.pendingNow(QUuid::createUuid()));
        QUuid asked = running;
        QUuid askedEnded = ended;
        // In the no-task case both requested IDs are random and sit on no board.
        if (situation == QLatin1String("client node"))
            bench.clientNode = true;
        else if (situation == QLatin1String("no workspace"))
            bench.doubles.workspaces.setProjects({});
        else
            asked = askedEnded = QUuid::createUuid();

        // Every entry point is tried; none may start, persist or change anything.
        bench.coordinator->reconcileIfNeeded(asked, bench.projectID);
        bench.coordinator->reconcileIfNeeded(askedEnded, bench.projectID);
        bench.coordinator->finalizePendingIfNeeded(askedEnded, bench.projectID);
        if (situation != QLatin1String("no task")) {
            // Asked directly, and at launch, nothing starts either.
            bench.coordinator->captureBefore(asked, bench.projectID);
            bench.coordinator->captureAfter(askedEnded, bench.projectID);
            bench.coordinator->reconcilePending();
        }
        QVERIFY(bench.coordinator->beforeInFlightTaskIDs().isEmpty());
        QVERIFY(bench.coordinator->afterInFlightTaskIDs().isEmpty());
        // Runs any queued main-thread work before persistence is checked.
        TestSupport::drainMainThread();
        QVERIFY(bench.persisted.isEmpty());
        QVERIFY(!bench.artifact(running));
        // The pending start is left untouched.
        QCOMPARE(bench.artifact(ended)->state, State::pending);
    }

    void resultWithoutItsTaskIsDropped_data()
    {
        QTest::addColumn<bool>("wholeBoard");
        QTest::newRow("task deleted") << false;
        QTest::newRow("workspace removed") << true;
    }

    void resultWithoutItsTaskIsDropped()
    {
        QFETCH(bool, wholeBoard);
        CoordinatorBench bench;
        const QUuid taskID = bench.addTask(BL_TaskStatus::inProgress);
        bench.coordinator->captureBefore(taskID, bench.projectID);
        QVERIFY(bench.coordinator->beforeInFlightTaskIDs().contains(taskID));
        // Removed while the capture is still in flight, so its result finds no task.
        if (wholeBoard)
            bench.doubles.workspaces.forgetProject(bench.projectID);
        else
            bench.board().removeTask(taskID);
        QVERIFY(bench.capturesDone());
        // A result for a vanished task or workspace is neither persisted nor refreshed.
        QVERIFY(bench.persisted.isEmpty());
        QVERIFY(bench.refreshed.isEmpty());
    }

    void openingDetails_data()
    {
        // Per status and stored artifact: an in-progress task with nothing stored gets a start
        // capture, a completed or failed task with a pending start gets an end capture, and the
        // other rows start nothing.
        QTest::addColumn<BL_TaskStatus>("status");
        QTest::addColumn<bool>("pending");
        QTest::addColumn<bool>("startsBefore");
        QTest::addColumn<bool>("startsAfter");
        QTest::newRow("backlog") << BL_TaskStatus::backlog << false << false << false;
        QTest::newRow("queued with pending") << BL_TaskStatus::queued << true << false << false;
        QTest::newRow("in progress, none") << BL_TaskStatus::inProgress << false << true << false;
        QTest::newRow("in progress, pending") << BL_TaskStatus::inProgress << true << false << false;
        QTest::newRow("completed, none") << BL_TaskStatus::completed << false << false << false;
        QTest::newRow("completed, pending") << BL_TaskStatus::completed << true << false << true;
        QTest::newRow("failed, pending") << BL_TaskStatus::failed << true << false << true;
    }

    void openingDetails()
    {
        QFETCH(BL_TaskStatus, status);
        QFETCH(bool, pending);
        QFETCH(bool, startsBefore);
        QFETCH(bool, startsAfter);
        CoordinatorBench bench;
        const QUuid taskID
            = bench.addTask(status, pending ? std::optional(bench.pendingNow(QUuid::createUuid())) : std::nullopt);
        bench.coordinator->reconcileIfNeeded(taskID, bench.projectID);
        QCOMPARE(bench.coordinator->beforeInFlightTaskIDs().contains(taskID), startsBefore);
        QCOMPARE(bench.coordinator->afterInFlightTaskIDs().contains(taskID), startsAfter);
        QVERIFY(bench.capturesDone());
        // Nothing changed since the start, and the finished diff is exact.
        if (startsAfter) {
            QCOMPARE(bench.artifact(taskID)->state, State::ready);
            QVERIFY(bench.artifact(taskID)->isExact);
        }
    }

    void launchRepairFinishesEndedPendingTasksOnly()
    {
        CoordinatorBench bench;
        const QUuid other = QUuid::createUuid();
        // A second workspace over the same folder, showing that launch repair covers every
        // registered board.
        bench.addWorkspace(BL_Workspace {other, std::nullopt, QStringLiteral("same repo"), bench.root, kStart, kStart});
        // One real start checkpoint reused on three tasks.
        const BL_TaskGitDiffArtifact pending = bench.pendingNow(QUuid::createUuid());
        const QUuid completed = bench.addTask(BL_TaskStatus::completed, pending);
        const QUuid failedElsewhere = bench.addTask(BL_TaskStatus::failed, pending, other);
        const QUuid running = bench.addTask(BL_TaskStatus::inProgress, pending);
        const QUuid ready = bench.addTask(BL_TaskStatus::completed, artifactIn(State::ready));
        const QUuid failedStart = bench.addTask(BL_TaskStatus::failed, artifactIn(State::failed));
        // Changed after the start, as if edited while the app was closed; the repaired patches
        // must show it.
        writeFile(bench.root + QStringLiteral("/a.txt"), "changed while closed\n");

        // Only ended tasks with a pending start get end captures, across both workspaces; the
        // running, ready and failed-start tasks are left alone.
        bench.coordinator->reconcilePending();
        QCOMPARE(bench.coordinator->afterInFlightTaskIDs(), (QSet<QUuid> {completed, failedElsewhere}));
        QVERIFY(bench.coordinator->beforeInFlightTaskIDs().isEmpty());
        QVERIFY(bench.capturesDone());
        for (const auto &[taskID, workspaceID] :
            {std::pair(completed, bench.projectID), std::pair(failedElsewhere, other)}) {
            const auto finished = bench.artifact(taskID, workspaceID);
            QCOMPARE(finished->state, State::ready);
            QVERIFY(finished->isExact);
            QVERIFY(readFile(*finished->diffFilePath).contains("+changed while closed"));
        }
        QCOMPARE(bench.artifact(running)->state, State::pending);
        QCOMPARE(bench.artifact(ready)->state, State::ready);
        QCOMPARE(bench.artifact(failedStart)->state, State::failed);
        // One persist per repaired task.
        QCOMPARE(bench.persisted.size(), 2);
    }

    // A git that hangs in an end capture holds one dispatch of its workspace
    // for the wait limit; after that no dispatch waits for that capture.
    void hungEndCaptureHoldsOneDispatchOnly()
    {
        CoordinatorBench bench;
        HeldGit held(bench.home.path());
        // A shortened limit, so the held capture outlasts it within the test.
        bench.coordinator->setStartCheckpointWaitLimit(std::chrono::milliseconds(300));
        // Taken before hold(), so its own git calls are not stalled.
        const QUuid ended = bench.addTask(BL_TaskStatus::completed, bench.pendingNow(QUuid::createUuid()));
        held.hold();
        bench.coordinator->captureAfter(ended, bench.projectID);
        // Waits until the end capture's git is actually stuck.
        QVERIFY(TestSupport::waitUntil([&] { return held.holding(); }));

        bool firstGoes = false;
        // A dispatch in the same workspace waits on the stuck end capture; its callback runs only
        // once the limit has passed.
        bench.coordinator->whenStartCheckpointIn(
            bench.addTask(BL_TaskStatus::inProgress), bench.projectID, false, [&] { firstGoes = true; });
        // Not called synchronously while the end capture is held.
        QVERIFY(!firstGoes);
        QVERIFY(TestSupport::waitUntil([&] { return firstGoes; }));
        bool laterGoes = false;
        bench.coordinator->whenStartCheckpointIn(
            bench.addTask(BL_TaskStatus::inProgress), bench.projectID, false, [&] { laterGoes = true; });
        // Called at once: after one timeout, later dispatches stop waiting for that capture even
        // though it is still in flight.
        QVERIFY(laterGoes);
        QVERIFY(bench.coordinator->afterInFlightTaskIDs().contains(ended));

        held.release();
        QVERIFY(bench.capturesDone());
        // Once released, the capture still lands its ready diff.
        QCOMPARE(bench.artifact(ended)->state, State::ready);
    }

    // An end capture that ends by an exception (here its hand-over to the
    // database) lets the dispatches of its workspace go as a landed one does.
    void endCaptureEndingByAnExceptionHoldsNoDispatch()
    {
        CoordinatorBench bench;
        HeldGit held(bench.home.path());
        const QUuid ended = bench.addTask(BL_TaskStatus::completed, bench.pendingNow(QUuid::createUuid()));
        // Throws only for the ended task, so the end capture fails at its hand-over after its git
        // work is done.
        bench.doubles.onPersist = [&](const BL_Task &task) {
            if (task.blID == ended)
                throw std::runtime_error("the database went away");
        };
        held.hold();
        bench.coordinator->captureAfter(ended, bench.projectID);
        QVERIFY(TestSupport::waitUntil([&] { return held.holding(); }));
        bool goes = false;
        bench.coordinator->whenStartCheckpointIn(
            bench.addTask(BL_TaskStatus::inProgress), bench.projectID, false, [&] { goes = true; });
        // Still held, so the dispatch waits.
        QVERIFY(!goes);

        held.release();
        // Well within the wait limit of a minute.
        QVERIFY(TestSupport::waitUntil([&] { return goes; }, 20000));
        // The failed capture has left the in-flight set.
        QVERIFY(bench.coordinator->afterInFlightTaskIDs().isEmpty());
        bool laterGoes = false;
        bench.coordinator->whenStartCheckpointIn(
            bench.addTask(BL_TaskStatus::inProgress), bench.projectID, false, [&] { laterGoes = true; });
        // Later dispatches go at once as well.
        QVERIFY(laterGoes);
    }

    // A start capture that its agent overtook (it outlasted the wait limit)
    // and that then ends by an exception leaves nothing behind: the task's
    // next run waits for its own start capture, which is taken as exact.
    void overtakenStartCaptureEndingByAnExceptionHoldsNoMark()
    {
        // Declared before the bench, so it outlives the coordinator that the bench destroys.
        FailingCaptureClock clock;
        CoordinatorBench bench;
        HeldGit held(bench.home.path());
        // Replaces the bench's coordinator with one that reads the failing clock; the old
        // coordinator is destroyed here.
        bench.coordinator
            = std::make_unique<TaskCheckpointCoordinator>(bench.data, clock, bench.doubles.context(), bench);
        bench.coordinator->setStartCheckpointWaitLimit(std::chrono::milliseconds(300));
        const QUuid taskID = bench.addTask(BL_TaskStatus::inProgress);
        held.hold();
        // From here on, every clock read on a capture thread throws.
        clock.failing = true;
        bool firstGoes = false;
        // The callback runs after the 300 ms limit while the start capture is held.
        bench.coordinator->whenStartCheckpointIn(taskID, bench.projectID, true, [&] { firstGoes = true; });
        QVERIFY(TestSupport::waitUntil([&] { return held.holding(); }));
        QVERIFY(TestSupport::waitUntil([&] { return firstGoes; }));
        held.release();
        QVERIFY(bench.capturesDone());
        // The failed capture stored nothing.
        QVERIFY(!bench.artifact(taskID));

        clock.failing = false;
        // The old marker is removed, so holding() reflects only the next held call.
        QFile::remove(held.file + QStringLiteral(".held"));
        held.hold();
        // Back to the normal limit, so the next dispatch waits for its capture instead of timing
        // out.
        bench.coordinator->setStartCheckpointWaitLimit(TaskCheckpointCoordinator::kStartCheckpointWaitLimit);
        bool laterGoes = false;
        bench.coordinator->whenStartCheckpointIn(taskID, bench.projectID, true, [&] { laterGoes = true; });
        // Waits: nothing left by the failed capture lets it go early.
        QVERIFY(!laterGoes);
        QVERIFY(TestSupport::waitUntil([&] { return held.holding(); }));
        held.release();
        // Goes once its own start capture finishes.
        QVERIFY(TestSupport::waitUntil([&] { return laterGoes; }));
        QVERIFY(bench.capturesDone());
        const auto taken = bench.artifact(taskID);
        QVERIFY(taken);
        QCOMPARE(taken->state, State::pending);
        QVERIFY(taken->isExact);
        // A pending start with no error carried over.
        QVERIFY(!taken->errorMessage);
    }

    void capturesLandingAfterTheCoordinatorWentAreDropped()
    {
        CoordinatorBench bench;
        const QUuid started = bench.addTask(BL_TaskStatus::inProgress);
        const QUuid ended = bench.addTask(BL_TaskStatus::completed);
        bench.coordinator->captureBefore(started, bench.projectID);
        bench.coordinator->captureAfter(ended, bench.projectID);
        // Destroyed while both captures run, so their results arrive afterwards.
        bench.coordinator.reset();
        QThreadPool::globalInstance()->waitForDone();
        // Delivers anything the background work posted back.
        TestSupport::drainMainThread();
        // Neither result reached the board, persistence or the refresh hook.
        QVERIFY(bench.persisted.isEmpty());
        QVERIFY(bench.refreshed.isEmpty());
        QVERIFY(!bench.artifact(started));
        QVERIFY(!bench.artifact(ended));
    }
};

// Runs the tests under a console application, with no GUI.
QTEST_GUILESS_MAIN(TaskCheckpointCoordinatorTest)
#include "tst_taskcheckpointcoordinator.moc"
