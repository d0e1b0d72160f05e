// The starting checkpoint of a task, which every dispatch waits for: a
// synthetic commit of the whole working tree through a temporary index
// (TaskGitCheckpointService::captureBefore, as the program runs it), and the
// whole wait of a dispatch from a task file's arrival to the agent's first
// call. Measured on unchanged repositories of 20,000 and 80,000 small tracked
// files in folders of 200.
//
// Floor: `git status --porcelain --untracked-files=all` of the same tree with
// its own warm index, the least a look at every file of the tree takes (a
// stat of each, a read of none that is unchanged). Goals: the capture within
// twice that floor, and well below the limit a dispatch waits for it
// (TaskCheckpointCoordinator::kStartCheckpointWaitLimit); and the dispatch's
// wait in a 20,000-file git workspace at most that floor (twice the status)
// plus 0.3 s longer than in a workspace of the same files that is not a git
// repository. Both also after a configuration edit that cannot change how a
// file is hashed (a branch description, a remote added, the upstream a push
// records, a tracking checkout), which must leave the kept index in use.
//
// Run: bench/bench_startcheckpoint [files…]   (default 20000 80000; the
// dispatch is measured at the first size)

#include "BenchAppState.h"
#include "BenchGoal.h"
#include "BenchHome.h"
#include "core/state/TaskCheckpointCoordinator.h"
#include "core/storage/TaskGitCheckpointService.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QUuid>
#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

namespace {

QTextStream out(stdout);
constexpr int kRounds = 5;
constexpr int kDispatchRounds = 5;
constexpr int kFilesPerFolder = 200;

bool git(const QString &root, const QStringList &arguments)
{
    QProcess process;
    process.setProgram(QStringLiteral("git"));
    process.setArguments(QStringList {QStringLiteral("-C"), root} + arguments);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start();
    if (!process.waitForFinished(600000) || process.exitCode() != 0) {
        out << "git " << arguments.join(u' ') << " failed: " << process.readAll() << Qt::endl;
        return false;
    }
    return true;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// `count` small files in folders of kFilesPerFolder.
bool makeFiles(const QString &root, int count)
{
    for (int i = 0; i < count; ++i) {
        const QString folder = root + QStringLiteral("/d%1").arg(i / kFilesPerFolder, 4, 10, QLatin1Char('0'));
        if (i % kFilesPerFolder == 0 && !QDir().mkpath(folder))
            return false;
        const QByteArray text = "file " + QByteArray::number(i) + "\nsecond line\n";
        if (!writeFile(folder + QStringLiteral("/f%1.txt").arg(i, 6, 10, QLatin1Char('0')), text))
            return false;
    }
    return true;
}

// A repository of `count` small committed files, nothing changed since.
bool makeRepository(const QString &root, int count)
{
    QElapsedTimer timer;
    timer.start();
    if (!QDir().mkpath(root) || !makeFiles(root, count) || !git(root, {"init", "-q", "-b", "main"})
        || !git(root, {"config", "user.name", "Bench Person"})
        || !git(root, {"config", "user.email", "bench@example.com"})
        || !git(root, {"config", "commit.gpgsign", "false"})
        // No packing in the background after the first commit's 20,000 new
        // objects, which would run beside the measurements.
        || !git(root, {"config", "gc.auto", "0"}) || !git(root, {"add", "-A"})
        || !git(root, {"commit", "-q", "-m", "start"}))
        return false;
    out << count << " files committed in " << timer.elapsed() << " ms" << Qt::endl;
    return true;
}

// The floor: a status of the tree over its own warm index.
double statusMs(const QString &root)
{
    QProcess process;
    process.setProgram(QStringLiteral("git"));
    process.setArguments({QStringLiteral("-C"), root, QStringLiteral("status"), QStringLiteral("--porcelain"),
        QStringLiteral("--untracked-files=all")});
    QElapsedTimer timer;
    timer.start();
    process.start();
    if (!process.waitForFinished(600000) || process.exitCode() != 0)
        return -1;
    return double(timer.nsecsElapsed()) / 1e6;
}

// The median of some figures, or -1 when one of them failed (a floor that
// could not be measured meets no goal).
double medianOrFailed(const std::vector<double> &figures)
{
    return std::any_of(figures.begin(), figures.end(), [](double figure) { return figure < 0; })
        ? -1
        : BenchGoal::median(figures);
}

std::string sizeText(int count)
{
    return QLocale(QLocale::English).toString(count).toStdString();
}

// A configuration edit that changes nothing a capture hashes or stages, one
// of those the user's own git commands make every day, different in each
// round.
bool unrelatedConfigurationEdit(const QString &root, int round)
{
    const QString name = QStringLiteral("bench-%1").arg(round);
    switch (round % 4) {
    case 0:
        return git(root, {"config", "branch.main.description", QStringLiteral("round %1").arg(round)});
    case 1:
        return git(root, {"remote", "add", name, QStringLiteral("https://example.com/%1.git").arg(name)});
    case 2:
        // What "git push -u" records.
        return git(root, {"config", "branch.main.remote", name})
            && git(root, {"config", "branch.main.merge", "refs/heads/main"});
    default:
        // A tracking branch made and checked out at the same commit, and back.
        return git(root, {"checkout", "-q", "--track", "-b", name, "main"}) && git(root, {"checkout", "-q", "main"});
    }
}

// The start checkpoint's goals for one size. Its floor, a status of the same
// tree, is measured in each round right after the capture, so both meet the
// machine as it is then.
bool measureCapture(const QString &scratch, int count)
{
    const QString root = scratch + QStringLiteral("/repo-%1").arg(count);
    if (!makeRepository(root, count))
        return false;
    statusMs(root); // warms the repository's own index
    const TaskGitCheckpointService service(scratch + QStringLiteral("/data"));
    const QUuid projectID = QUuid::createUuid();

    // The first capture of a repository has no kept index to start from and
    // reads every file; it is shown, not counted.
    std::vector<double> captures;
    std::vector<double> statuses;
    for (int round = 0; round <= kRounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        const BL_TaskGitDiffArtifact artifact = service.captureBefore({projectID, QUuid::createUuid(), root});
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (artifact.state != BL_TaskGitDiffState::pending) {
            out << "capture failed: " << artifact.errorMessage.value_or(QString()) << Qt::endl;
            return false;
        }
        if (round == 0) {
            out << "first capture (no kept index yet): " << ms << " ms" << Qt::endl;
            continue;
        }
        captures.push_back(ms);
        statuses.push_back(statusMs(root));
        out << "round " << round << ": capture " << ms << " ms, status " << statuses.back() << " ms" << Qt::endl;
    }
    // The same after an unrelated configuration edit before each capture.
    std::vector<double> afterEdits;
    std::vector<double> statusesAfterEdits;
    for (int round = 1; round <= kRounds; ++round) {
        if (!unrelatedConfigurationEdit(root, round))
            return false;
        statusMs(root); // the edit's own commands may have refreshed the user's index
        QElapsedTimer timer;
        timer.start();
        const BL_TaskGitDiffArtifact artifact = service.captureBefore({projectID, QUuid::createUuid(), root});
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (artifact.state != BL_TaskGitDiffState::pending) {
            out << "capture failed: " << artifact.errorMessage.value_or(QString()) << Qt::endl;
            return false;
        }
        afterEdits.push_back(ms);
        statusesAfterEdits.push_back(statusMs(root));
        out << "round " << round << " after an unrelated configuration edit: capture " << ms << " ms, status "
            << statusesAfterEdits.back() << " ms" << Qt::endl;
    }
    const double capture = BenchGoal::median(captures);
    const double floor = medianOrFailed(statuses);
    BenchGoal::reportRatio(
        "start checkpoint of " + sizeText(count) + " unchanged files against git status", capture, floor, 2, "ms");
    BenchGoal::reportRatio("start checkpoint of " + sizeText(count)
            + " unchanged files after an unrelated configuration edit against git status",
        BenchGoal::median(afterEdits), medianOrFailed(statusesAfterEdits), 2, "ms");
    const double limit = double(TaskCheckpointCoordinator::kStartCheckpointWaitLimit.count());
    BenchGoal::reportBelow("start checkpoint of " + sizeText(count) + " files within a quarter of the dispatch wait",
        capture, limit / 4, "ms");
    return true;
}

// The whole wait of a dispatch: from a task file's arrival in the workspace
// to the stand-in agent's first call, as the application state runs it.
class DispatchBench
{
public:
    // `root` holds the home BenchHome::useFoldersIn made.
    explicit DispatchBench(const QString &root) : m_root(root)
    {
        m_standIn = BenchHome::installStandIn(root, QJsonObject {});
        m_state = std::make_unique<BenchAppState>(root + QStringLiteral("/appdata"));
    }

    // The workspace at `folder`, taken in; empty when it could not be.
    QUuid import(const QString &folder)
    {
        bool done = false;
        auto importing = [](AppState &state, QString folder, bool &done) -> QCoro::Task<> {
            auto task = state.importExistingProject(std::move(folder));
            co_await std::move(task);
            done = true;
        };
        importing(state(), folder, done);
        if (!waitFor([&] { return done; }, 120))
            return {};
        for (const BL_Workspace &workspace : state().projects()) {
            if (workspace.rootPath == folder)
                return workspace.id;
        }
        return {};
    }

    // Milliseconds from the task file's arrival to the agent's first call;
    // nothing when the task was not dispatched in time.
    std::optional<double> dispatchWaitMs(const QUuid &workspaceID, const QString &folder)
    {
        const QString tasks = folder + QStringLiteral("/.brimlock/tasks");
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
        const QByteArray json = QJsonDocument(
            QJsonObject {{"id", id}, {"status", "queued"},
                {"input_data", QJsonObject {{"title", QStringLiteral("Bench task")}}}, {"created_at", 1700000000},
                {"updated_at",
                    1700000100}}).toJson(QJsonDocument::Compact);
        if (!writeFile(tasks + u'/' + '.' + id + QStringLiteral(".tmp"), json))
            return std::nullopt;
        const double arrived = double(QDateTime::currentMSecsSinceEpoch());
        QFile::rename(tasks + u'/' + '.' + id + QStringLiteral(".tmp"), tasks + u'/' + id + QStringLiteral(".json"));
        std::optional<double> called;
        if (!waitFor([&] { return (called = firstCallMs(id)).has_value(); }, 300))
            return std::nullopt;
        // The next round starts once this task has ended and its captures are in.
        const QUuid taskID(id);
        waitFor(
            [&] {
                const auto task = state().boardTask(workspaceID, taskID);
                return task && task->status == BL_TaskStatus::completed
                    && state().gitBeforeCheckpointInFlightTaskIDs().isEmpty()
                    && state().gitAfterCheckpointInFlightTaskIDs().isEmpty()
                    && state().workerPool().activeAssignmentCount() == 0;
            },
            300);
        return *called - arrived;
    }

private:
    AppState &state() { return m_state->state(); }

    static bool waitFor(const std::function<bool()> &condition, double seconds)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > seconds * 1000)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }

    // When the stand-in was first called for the session, in milliseconds
    // since 1970.
    std::optional<double> firstCallMs(const QString &session) const
    {
        QFile log(m_standIn + QStringLiteral("/invocations.jsonl"));
        if (!log.open(QIODevice::ReadOnly))
            return std::nullopt;
        for (const QByteArray &line : log.readAll().split('\n')) {
            const QJsonObject call = QJsonDocument::fromJson(line).object();
            const QJsonArray argv = call.value(QStringLiteral("argv")).toArray();
            if (call.value(QStringLiteral("event")).toString() == QLatin1String("invocation")
                && argv.contains(QStringLiteral("agent")) && argv.contains(session))
                return call.value(QStringLiteral("time")).toDouble() * 1000;
        }
        return std::nullopt;
    }

    QString m_root;
    QString m_standIn;
    std::unique_ptr<BenchAppState> m_state;
};

bool measureDispatch(const QString &scratch, int count)
{
    const QString repository = scratch + QStringLiteral("/dispatch-git");
    const QString plain = scratch + QStringLiteral("/dispatch-plain");
    // The task folders are there before the workspaces are taken in, so that
    // their watchers watch them from the start.
    if (!makeRepository(repository, count) || !QDir().mkpath(plain) || !makeFiles(plain, count)
        || !QDir().mkpath(repository + QStringLiteral("/.brimlock/tasks"))
        || !QDir().mkpath(plain + QStringLiteral("/.brimlock/tasks")))
        return false;
    DispatchBench bench(scratch + QStringLiteral("/dispatch-home"));
    const QUuid gitWorkspace = bench.import(repository);
    const QUuid plainWorkspace = bench.import(plain);
    const std::string goal
        = "dispatch wait in a " + sizeText(count) + "-file git workspace beyond one that is not a repository";
    const std::string goalAfterEdit = "dispatch wait in a " + sizeText(count)
        + "-file git workspace after an unrelated configuration edit beyond one that is not a repository";
    const std::string bound = "<= twice git status + 300 ms";
    if (gitWorkspace.isNull() || plainWorkspace.isNull()) {
        BenchGoal::report(goal, "not measured: a workspace could not be imported", bound, false);
        BenchGoal::report(goalAfterEdit, "not measured: a workspace could not be imported", bound, false);
        return true;
    }
    std::vector<double> inGit;
    std::vector<double> inGitAfterEdits;
    std::vector<double> inPlain;
    // The floor: a status of the same repository in each round, beside the
    // dispatches it is held against.
    std::vector<double> statuses;
    // The first task of each has no kept index (git) or warms the folders; shown, not counted.
    for (int round = 0; round <= kDispatchRounds; ++round) {
        const auto git = bench.dispatchWaitMs(gitWorkspace, repository);
        const auto notGit = bench.dispatchWaitMs(plainWorkspace, plain);
        if (!unrelatedConfigurationEdit(repository, round))
            return false;
        const auto afterEdit = bench.dispatchWaitMs(gitWorkspace, repository);
        if (!git || !notGit || !afterEdit) {
            BenchGoal::report(goal, "not measured: a task was not dispatched within 300 s", bound, false);
            BenchGoal::report(goalAfterEdit, "not measured: a task was not dispatched within 300 s", bound, false);
            return true;
        }
        out << "dispatch round " << round << ": git workspace " << *git << " ms, after an unrelated configuration edit "
            << *afterEdit << " ms, not a repository " << *notGit << " ms" << (round == 0 ? " (not counted)" : "")
            << Qt::endl;
        if (round > 0) {
            inGit.push_back(*git);
            inGitAfterEdits.push_back(*afterEdit);
            inPlain.push_back(*notGit);
            statuses.push_back(statusMs(repository));
        }
    }
    const double status = medianOrFailed(statuses);
    const double floor = 2 * status;
    const auto reportBeyond = [&](const std::string &what, const std::vector<double> &inGitWorkspace) {
        const double beyond = BenchGoal::median(inGitWorkspace) - BenchGoal::median(inPlain);
        BenchGoal::report(what,
            BenchGoal::format("%.1f ms (%.1f ms against %.1f ms; ", beyond, BenchGoal::median(inGitWorkspace),
                BenchGoal::median(inPlain))
                + BenchGoal::format("the floor, twice git status, %.1f ms)", floor),
            bound, status > 0 && beyond <= floor + 300);
    };
    reportBeyond(goal, inGit);
    reportBeyond(goalAfterEdit, inGitAfterEdits);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Git reads only the repositories' own configuration.
    qputenv("GIT_CONFIG_NOSYSTEM", "1");
    QTemporaryDir scratch;
    BenchHome::useFoldersIn(scratch.path() + QStringLiteral("/dispatch-home"));
    QCoreApplication app(argc, argv);
    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.append(QString::fromLocal8Bit(argv[i]).toInt());
    if (sizes.isEmpty())
        sizes = {20000, 80000};
    for (const int count : sizes) {
        if (count <= 0 || !measureCapture(scratch.path(), count))
            return 1;
    }
    if (!measureDispatch(scratch.path(), sizes.first()))
        return 1;
    return 0;
}
