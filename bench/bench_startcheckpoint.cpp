// The starting checkpoint of a task, which every dispatch now waits for: a
// synthetic commit of the whole working tree through a temporary index
// (TaskGitCheckpointService::captureBefore, as the program runs it). Measured
// on repositories of 20,000 and 80,000 small tracked files in folders of 200,
// with two files changed and one added as a user's working tree often has.
//
// Floor: `git add -A` of the same tree into a fresh index, the least a
// snapshot of every file's content takes (read and hash each file). Goals:
// the capture within twice that floor, and well below the limit a dispatch
// waits for it (TaskCheckpointCoordinator::kStartCheckpointWaitLimit), past
// which the agent starts anyway and the diff may miss changes.
//
// Run: bench/bench_startcheckpoint [files…]   (default 20000 80000)

#include "BenchGoal.h"
#include "core/state/TaskCheckpointCoordinator.h"
#include "core/storage/TaskGitCheckpointService.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTextStream>
#include <QUuid>
#include <vector>

namespace {

QTextStream out(stdout);
constexpr int kRounds = 5;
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

bool writeFile(const QString &path, const QByteArray &bytes, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QFile file(path);
    return file.open(mode) && file.write(bytes) == bytes.size();
}

// A repository of `count` small committed files, then two of them changed and
// one added.
bool makeRepository(const QString &root, int count)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        const QString folder = root + QStringLiteral("/d%1").arg(i / kFilesPerFolder, 4, 10, QLatin1Char('0'));
        if (i % kFilesPerFolder == 0 && !QDir().mkpath(folder))
            return false;
        const QByteArray text = "file " + QByteArray::number(i) + "\nsecond line\n";
        if (!writeFile(folder + QStringLiteral("/f%1.txt").arg(i, 6, 10, QLatin1Char('0')), text))
            return false;
    }
    if (!git(root, {"init", "-q", "-b", "main"}) || !git(root, {"config", "user.name", "Bench Person"})
        || !git(root, {"config", "user.email", "bench@example.com"})
        || !git(root, {"config", "commit.gpgsign", "false"}) || !git(root, {"add", "-A"})
        || !git(root, {"commit", "-q", "-m", "start"}))
        return false;
    const bool dirty = writeFile(root + QStringLiteral("/d0000/f000000.txt"), "changed\n", QIODevice::Append)
        && writeFile(root + QStringLiteral("/d0000/f000001.txt"), "changed\n", QIODevice::Append)
        && writeFile(root + QStringLiteral("/added.txt"), "new\n");
    out << count << " files committed in " << timer.elapsed() << " ms" << Qt::endl;
    return dirty;
}

// The floor: every file of the tree read and hashed into a fresh index,
// the least a snapshot of the whole working tree takes.
double floorMs(const QString &root, const QString &scratch)
{
    const QString index = scratch + QStringLiteral("/floor.index");
    QFile::remove(index);
    QProcess process;
    process.setProgram(QStringLiteral("git"));
    process.setArguments({QStringLiteral("-C"), root, QStringLiteral("add"), QStringLiteral("-A"), QStringLiteral("--"),
        QStringLiteral(".")});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("GIT_INDEX_FILE"), index);
    process.setProcessEnvironment(environment);
    QElapsedTimer timer;
    timer.start();
    process.start();
    if (!process.waitForFinished(600000) || process.exitCode() != 0)
        return -1;
    return double(timer.nsecsElapsed()) / 1e6;
}

bool measure(int count)
{
    QTemporaryDir home;
    const QString root = home.filePath(QStringLiteral("repo"));
    if (!QDir().mkpath(root) || !makeRepository(root, count))
        return false;
    const TaskGitCheckpointService service(home.filePath(QStringLiteral("data")));
    const QUuid projectID = QUuid::createUuid();

    std::vector<double> captures;
    std::vector<double> floors;
    for (int round = 0; round < kRounds; ++round) {
        floors.push_back(floorMs(root, home.path()));
        QElapsedTimer timer;
        timer.start();
        const BL_TaskGitDiffArtifact artifact = service.captureBefore({projectID, QUuid::createUuid(), root});
        captures.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (artifact.state != BL_TaskGitDiffState::pending) {
            out << "capture failed: " << artifact.errorMessage.value_or(QString()) << Qt::endl;
            return false;
        }
        out << "round " << round + 1 << ": capture " << captures.back() << " ms, floor " << floors.back() << " ms"
            << Qt::endl;
    }
    const double capture = BenchGoal::median(captures);
    const double floor = BenchGoal::median(floors);
    const std::string size = QLocale(QLocale::English).toString(count).toStdString();
    BenchGoal::reportRatio("start checkpoint of " + size + " files", capture, floor, 2, "ms");
    const double limit = double(TaskCheckpointCoordinator::kStartCheckpointWaitLimit.count());
    BenchGoal::reportBelow(
        "start checkpoint of " + size + " files within a quarter of the dispatch wait", capture, limit / 4, "ms");
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Git reads only the repository's own configuration.
    qputenv("GIT_CONFIG_NOSYSTEM", "1");
    QList<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.append(QString::fromLocal8Bit(argv[i]).toInt());
    if (sizes.isEmpty())
        sizes = {20000, 80000};
    for (const int count : sizes) {
        if (count <= 0 || !measure(count))
            return 1;
    }
    return 0;
}
