#include "core/storage/TaskGitCheckpointService.h"

#include "core/common/Background.h"
#include "core/common/OwnerOnly.h"
#include "core/common/ProcessRunner.h"
#include "core/common/Text.h"
#include "core/common/UuidText.h"
#include "core/storage/GitBlobSettings.h"
#include "core/storage/GitIndexFile.h"
#include "core/storage/RegularFile.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStringDecoder>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

const QString kNotRepository = QStringLiteral("Workspace is not a Git repository.");
const QString kMissingBefore = QStringLiteral("Missing Git before-checkpoint; cannot compute task diff.");
const QString kBeforeFailed = QStringLiteral("Failed to capture Git before-checkpoint: ");
const QString kAfterFailed = QStringLiteral("Failed to capture Git after-checkpoint: ");

// Git's output as text; a stream that is not valid UTF-8 reads as empty.
QString strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(
        QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decoder.decode(bytes);
    return decoder.hasError() ? QString() : text;
}

Error commandFailed(const QString &command, const GitCommandOutput &output)
{
    return Error::make(command + QStringLiteral(" failed: ") + output.stderrOrStdout());
}

// A cut patch or summary would be wrong, so none is kept.
Error outputTooLarge(const QString &command)
{
    return Error::make(command
        + QStringLiteral(" failed: its output is larger than %1 MiB.")
              .arg(TaskGitCheckpointService::kMaxPatchBytes / (1024 * 1024)));
}

std::optional<qint64> decimal(const QByteArray &field)
{
    bool ok = false;
    const qint64 value = field.toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Every run reads git's defaults, never the user's: settings that change what
// the parsed outputs say are fixed here, before the user's configuration
// files are read (command-line settings take precedence over them).
const QStringList &neutralSettings()
{
    static const QStringList settings {
        QStringLiteral("-c"),
        QStringLiteral("core.quotePath=false"),
        QStringLiteral("-c"),
        QStringLiteral("diff.suppressBlankEmpty=false"),
    };
    return settings;
}

// Variables that would reshape a diff behind its options' back.
const QStringList &ignoredEnvironment()
{
    static const QStringList names {QStringLiteral("GIT_DIFF_OPTS")};
    return names;
}

// The patch and its sums see the same diff: git's default shape spelled out,
// so neither a user's diff settings nor an attribute driver changes which
// files pair up, what their lines are or how the text is labelled.
QStringList neutralDiff(const QStringList &format, const QString &fromCommit, const QString &toCommit)
{
    static const QStringList options {
        QStringLiteral("--no-color"),
        QStringLiteral("--no-ext-diff"),
        QStringLiteral("--no-textconv"),
        QStringLiteral("--src-prefix=a/"),
        QStringLiteral("--dst-prefix=b/"),
        QStringLiteral("--find-renames"),
        QStringLiteral("-l1000"),
        QStringLiteral("--diff-algorithm=myers"),
        QStringLiteral("--indent-heuristic"),
        QStringLiteral("-O/dev/null"),
        QStringLiteral("--submodule=short"),
        QStringLiteral("--ignore-submodules=none"),
    };
    return QStringList {QStringLiteral("diff")} + format + options + QStringList {fromCommit, toCommit};
}

// The hunks' shape, for the patch only: each of these options also turns the
// patch on, and a patch after the sums would be counted as more of them.
QStringList neutralPatch(const QString &fromCommit, const QString &toCommit)
{
    return neutralDiff({QStringLiteral("--binary"), QStringLiteral("--patch"), QStringLiteral("--unified=3"),
                           QStringLiteral("--inter-hunk-context=0")},
        fromCommit, toCommit);
}

// Settings of the commands that work on a temporary index. It is never split,
// so nothing of it is written beside the repository's own index, and never
// sparse, so it holds an entry for every file. Git takes a file as unchanged
// on its stat data alone, as it does for a fresh index: neither a file system
// monitor's word, nor the untracked files' cache, nor the assume-unchanged
// bit that core.ignoreStat sets on each entry git adds lets it pass over one.
QStringList onTemporaryIndex(const QStringList &arguments)
{
    static const QStringList settings {
        QStringLiteral("-c"),
        QStringLiteral("core.splitIndex=false"),
        QStringLiteral("-c"),
        QStringLiteral("index.sparse=false"),
        QStringLiteral("-c"),
        QStringLiteral("core.fsmonitor=false"),
        QStringLiteral("-c"),
        QStringLiteral("core.untrackedCache=false"),
        QStringLiteral("-c"),
        QStringLiteral("core.ignoreStat=false"),
    };
    return settings + arguments;
}

// An index file's bytes and its modification time.
struct IndexBytes
{
    QByteArray bytes;
    struct timespec modified = {};
};

// The regular file of the user's own at `path`, read whole; a link there is
// not followed, and a file of another account is never read: its owner
// could have made it say anything (a kept index's stat data let git pass
// over a file).
std::optional<IndexBytes> readIndex(const QString &path)
{
    const int source = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (source < 0)
        return std::nullopt;
    const auto closeSource = qScopeGuard([source] { ::close(source); });
    struct stat status = {};
    if (::fstat(source, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid())
        return std::nullopt;
    IndexBytes index;
    index.modified = status.st_mtim;
    index.bytes.resize(qsizetype(status.st_size));
    qsizetype total = 0;
    while (total < index.bytes.size()) {
        const ssize_t got = ::read(source, index.bytes.data() + total, size_t(index.bytes.size() - total));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return std::nullopt;
        total += got;
    }
    return index;
}

// Writes an index to a new file at `to` (which must not exist) with the
// modification time it had: git tells the entries whose file may have
// changed within the same tick as the index was written by comparing their
// times with the index file's own, so a copy dated later would pass such a
// change off as clean.
bool writeIndex(const IndexBytes &index, const QString &to)
{
    const int target = ::open(
        QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (target < 0)
        return false;
    bool written = false;
    const auto closeTarget = qScopeGuard([&] {
        ::close(target);
        if (!written)
            ::unlink(QFile::encodeName(to).constData());
    });
    for (qsizetype done = 0; done < index.bytes.size();) {
        const ssize_t put = ::write(target, index.bytes.constData() + done, size_t(index.bytes.size() - done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return false;
        done += put;
    }
    const struct timespec times[2] = {index.modified, index.modified};
    written = ::futimens(target, times) == 0;
    return written;
}

BL_TaskGitDiffArtifact unavailable(std::optional<BL_TaskGitCheckpoint> before = std::nullopt)
{
    BL_TaskGitDiffArtifact artifact;
    artifact.state = BL_TaskGitDiffState::unavailable;
    artifact.before = std::move(before);
    artifact.isExact = false;
    artifact.errorMessage = kNotRepository;
    return artifact;
}

BL_TaskGitDiffArtifact failed(const QString &root, std::optional<BL_TaskGitCheckpoint> before, QString message)
{
    BL_TaskGitDiffArtifact artifact;
    artifact.state = BL_TaskGitDiffState::failed;
    artifact.repositoryRootPath = root;
    artifact.before = std::move(before);
    artifact.isExact = false;
    artifact.errorMessage = std::move(message);
    return artifact;
}

} // namespace

QString GitCommandOutput::stderrOrStdout() const
{
    const QString error = Text::trimmed(standardError);
    if (!error.isEmpty())
        return error;
    const QString output = Text::trimmed(standardOutput);
    if (!output.isEmpty())
        return output;
    return QStringLiteral("Unknown git command failure.");
}

TaskGitCheckpointService::TaskGitCheckpointService(QString dataDirectory, const Clock &clock)
    : m_dataDirectory(std::move(dataDirectory)), m_clock(&clock)
{
}

QString TaskGitCheckpointService::logsDirectory(const QUuid &projectID) const
{
    return QDir::cleanPath(m_dataDirectory + QStringLiteral("/task-logs/") + UuidText::lower(projectID));
}

QString TaskGitCheckpointService::patchFilePath(const QUuid &projectID, const QUuid &taskID) const
{
    return logsDirectory(projectID) + u'/' + UuidText::lower(taskID) + QStringLiteral(".git.diff.patch");
}

bool TaskGitCheckpointService::isObjectName(QStringView text)
{
    if (text.size() != 40 && text.size() != 64)
        return false;
    for (const QChar c : text) {
        const bool digit = c >= u'0' && c <= u'9';
        const bool letter = c >= u'a' && c <= u'f';
        if (!digit && !letter)
            return false;
    }
    return true;
}

std::optional<QString> TaskGitCheckpointService::mayMissChangesNotice(const BL_TaskGitDiffArtifact &artifact)
{
    if (artifact.state != BL_TaskGitDiffState::ready || artifact.isExact)
        return std::nullopt;
    if (artifact.errorMessage && !Text::isBlank(*artifact.errorMessage))
        return *artifact.errorMessage;
    return QStringLiteral("This diff may miss changes: its starting checkpoint was taken late.");
}

std::optional<BL_TaskGitCheckpoint> TaskGitCheckpointService::usableBefore(const BL_TaskGitDiffArtifact &artifact)
{
    if (artifact.before && isObjectName(artifact.before->syntheticCommit))
        return artifact.before;
    return std::nullopt;
}

GitCommandOutput TaskGitCheckpointService::runGit(const QString &repositoryRootPath, const QStringList &arguments,
    const QHash<QString, QString> &environment, std::chrono::milliseconds timeLimit,
    const std::optional<CancellationToken> &stop)
{
    const auto stopped = [] {
        GitCommandOutput output;
        output.timedOut = true;
        output.standardError = QStringLiteral("it was stopped before it finished.");
        return output;
    };
    if (stop && stop->isCancelled())
        return stopped();
    ProcessRequest request;
    // Git found on this process's PATH (the child's too) is started directly:
    // a capture runs several git commands in a row, and "/usr/bin/env" in
    // front of each costs a process start more. Without one, env says why.
    static thread_local QString lastPath;
    static thread_local QString lastGit;
    const QString path = qEnvironmentVariable("PATH");
    if (path != lastPath || lastGit.isEmpty()) {
        lastPath = path;
        lastGit = QStandardPaths::findExecutable(QStringLiteral("git"));
    }
    request.program = lastGit.isEmpty() ? QStringLiteral("git") : lastGit;
    request.arguments = QStringList {QStringLiteral("-C"), repositoryRootPath} + neutralSettings() + arguments;
    // A patch may be as long as the diff viewer can show; a longer one is
    // refused whole rather than kept cut.
    request.outputLimitBytes = kMaxPatchBytes;
    QProcessEnvironment childEnvironment = QProcessEnvironment::systemEnvironment();
    for (const QString &name : ignoredEnvironment())
        childEnvironment.remove(name);
    for (auto it = environment.constBegin(); it != environment.constEnd(); ++it)
        childEnvironment.insert(it.key(), it.value());
    request.environment = childEnvironment;
    // A git that hangs (a hook, a network file system) must not hold the
    // capture, nor the dispatches waiting for it, for ever; what it started
    // goes with it.
    request.timeoutMs = int(timeLimit.count());
    request.ownProcessGroup = true;
    if (stop)
        request.stopWhen = [stop = *stop] { return stop.isCancelled(); };

    const ProcessResult result = ProcessRunner::runBlocking(request);
    GitCommandOutput output;
    if (result.outcome == ProcessResult::Outcome::FailedToStart) {
        output.standardError = result.errorMessage;
        return output;
    }
    if (result.outcome == ProcessResult::Outcome::TimedOut) {
        output.timedOut = true;
        output.standardError = QStringLiteral("it did not finish within %1 s and was ended.")
                                   .arg(QString::number(double(timeLimit.count()) / 1000.0));
        return output;
    }
    if (result.outcome == ProcessResult::Outcome::Stopped)
        return stopped();
    output.exitCode = result.finished() ? result.exitCode : -1;
    output.standardOutputBytes = result.standardOutput;
    output.standardOutputTruncated = result.standardOutputTruncated;
    output.standardOutput = strictUtf8(result.standardOutput);
    output.standardError = strictUtf8(result.standardError);
    if (!result.finished() && Text::isBlank(output.standardError))
        output.standardError = result.errorMessage;
    return output;
}

std::optional<QString> TaskGitCheckpointService::resolveRepositoryRoot(
    const QString &folder, const std::optional<CancellationToken> &stop)
{
    // "git -C ''" would ask about the current folder instead.
    if (folder.isEmpty() || QDir::isRelativePath(folder))
        return std::nullopt;
    const GitCommandOutput output = runGit(
        folder, {QStringLiteral("rev-parse"), QStringLiteral("--show-toplevel")}, {}, kGitCommandTimeLimit, stop);
    if (output.exitCode != 0)
        return std::nullopt;
    const QString root = Text::trimmed(output.standardOutput);
    if (root.isEmpty())
        return std::nullopt;
    return root;
}

GitCommandOutput TaskGitCheckpointService::git(
    const QString &repositoryRootPath, const QStringList &arguments, const QHash<QString, QString> &environment) const
{
    return runGit(repositoryRootPath, arguments, environment, m_commandTimeLimit, m_stop);
}

QString TaskGitCheckpointService::keptIndexDirectory()
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return cache.isEmpty() ? QString() : QDir::cleanPath(cache + QStringLiteral("/tessaron/git-indexes"));
}

namespace {

// Makes `path` and every missing folder above it for the user alone, whatever
// the umask.
bool makePrivateFolders(const QString &path)
{
    QStringList missing;
    for (QString at = QDir::cleanPath(path); !QFileInfo::exists(at);) {
        missing.prepend(at);
        const QString above = QFileInfo(at).path();
        if (above == at)
            break;
        at = above;
    }
    for (const QString &folder : std::as_const(missing)) {
        if (::mkdir(QFile::encodeName(folder).constData(), S_IRWXU) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// The kept indexes' folder when it is the user's alone: a folder (not a
// link) of the user's that no one else may enter; one left open, and the
// program's cache folder above it, are closed first. With `make` it is made
// when missing. Empty when there is none such.
QString privateKeptIndexFolder(bool make)
{
    const QString folder = TaskGitCheckpointService::keptIndexDirectory();
    if (folder.isEmpty() || (make && !makePrivateFolders(folder)))
        return {};
    OwnerOnly::restrict(QFileInfo(folder).path());
    struct stat status = {};
    if (::lstat(QFile::encodeName(folder).constData(), &status) != 0 || !S_ISDIR(status.st_mode)
        || status.st_uid != ::geteuid() || !OwnerOnly::restrict(folder))
        return {};
    return folder;
}

// The kept indexes of one repository are named by its root:
// "<hash of the root>-<HEAD commit>.<HEAD's tree>.<settings key>.index".
QString keptIndexPrefix(const QString &repositoryRootPath)
{
    return QString::fromLatin1(QCryptographicHash::hash(repositoryRootPath.toUtf8(), QCryptographicHash::Sha1).toHex())
        + u'-';
}

// The key an index is kept under: what decides how git turns the working
// tree's files into blobs, from the settings outside the working tree and the
// attributes files in it.
QString keptIndexKey(const QByteArray &settings, const QByteArray &attributes)
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(settings);
    hash.addData(attributes);
    return QString::fromLatin1(hash.result().toHex());
}

struct KeptIndex
{
    QString path;
    QString headCommit;
    QString tree; // of the HEAD commit, so of the index as kept
    QString key; // of the settings its stat data were recorded under
};

bool isRegularFile(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isOwnRegularFile(const QString &path)
{
    struct stat status = {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode)
        && status.st_uid == ::geteuid();
}

// Removes whatever lies at `path`: a folder with all it holds, a link
// itself and never what it points to.
void removeEntry(const QString &path)
{
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(QFile::encodeName(path).toStdString()), ignored);
}

// The repository's kept index for `headCommit`, else its newest. Only the
// user's own regular files are kept there: anything else under the
// repository's names (a folder, a link, another account's file) is cleared
// away where it can be, and never taken.
std::optional<KeptIndex> findKeptIndex(const QString &folder, const QString &prefix, const QString &headCommit)
{
    const QFileInfoList entries = QDir(folder).entryInfoList(
        {prefix + u'*'}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Time);
    std::optional<KeptIndex> newest;
    for (const QFileInfo &entry : entries) {
        if (!isOwnRegularFile(entry.filePath())) {
            removeEntry(entry.filePath());
            continue;
        }
        const QStringList parts = entry.fileName().mid(prefix.size()).split(u'.');
        if (parts.size() != 4 || parts.at(3) != QLatin1String("index")
            || !TaskGitCheckpointService::isObjectName(parts.at(0))
            || !TaskGitCheckpointService::isObjectName(parts.at(1))
            || !TaskGitCheckpointService::isObjectName(parts.at(2)))
            continue;
        KeptIndex index {entry.filePath(), parts.at(0), parts.at(1), parts.at(2)};
        if (index.headCommit == headCommit)
            return index;
        if (!newest)
            newest = index;
    }
    return newest;
}

// The identity of a file as written: git replaces an index it changes by a
// new file, so an index whose identity stayed was left as it was.
std::optional<std::pair<ino_t, struct timespec>> identityOf(const QString &path)
{
    struct stat status = {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return std::nullopt;
    return std::pair(status.st_ino, status.st_mtim);
}

bool sameIdentity(const std::optional<std::pair<ino_t, struct timespec>> &a,
    const std::optional<std::pair<ino_t, struct timespec>> &b)
{
    return a && b && a->first == b->first && a->second.tv_sec == b->second.tv_sec
        && a->second.tv_nsec == b->second.tv_nsec;
}

// What /proc says of a process: its start time, in clock ticks after the
// machine's start (the 22nd field of its "stat" file), and whether it has
// ended and waits only to be reaped.
struct ProcessStart
{
    enum class Kind { running, gone, unknown };
    Kind kind = Kind::unknown;
    quint64 ticks = 0;
};

ProcessStart processStart(qint64 pid)
{
    const QByteArray path = "/proc/" + QByteArray::number(pid) + "/stat";
    const int file = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return {errno == ENOENT ? ProcessStart::Kind::gone : ProcessStart::Kind::unknown, 0};
    char buffer[1024];
    ssize_t got = 0;
    do {
        got = ::read(file, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    ::close(file);
    if (got <= 0)
        return {};
    // "<pid> (<name>) <state> …": the name may hold blanks and parentheses.
    const QByteArray line(buffer, qsizetype(got));
    const qsizetype nameEnd = line.lastIndexOf(')');
    if (nameEnd < 0)
        return {};
    const QList<QByteArray> fields = line.mid(nameEnd + 1).simplified().split(' ');
    // From the state (the third field) on: the start time is the 22nd.
    bool ok = false;
    const quint64 ticks = fields.size() >= 20 ? fields.at(19).toULongLong(&ok) : 0;
    if (!ok)
        return {};
    const bool ended = fields.at(0) == "Z" || fields.at(0) == "X";
    return {ended ? ProcessStart::Kind::gone : ProcessStart::Kind::running, ticks};
}

// This process's start time; 0 when /proc does not tell.
quint64 ownStartTicks()
{
    static const quint64 ticks = [] {
        const ProcessStart start = processStart(::getpid());
        return start.kind == ProcessStart::Kind::running ? start.ticks : 0;
    }();
    return ticks;
}

// The process id space this process lives in (the inode of its pid
// namespace); 0 when /proc does not tell. A process of another space (a
// container sharing the temporary folder) cannot be looked up here.
quint64 ownProcessSpace()
{
    static const quint64 space = [] {
        struct stat status = {};
        return ::stat("/proc/self/ns/pid", &status) == 0 ? quint64(status.st_ino) : quint64(0);
    }();
    return space;
}

const QString kTemporaryIndexPrefix = QStringLiteral("tessaron-task-");

// A capture's temporary index in the user's temporary folder:
// "tessaron-task-<pid>-<start time>-<pid space>-<uuid>.index", named by the
// process that uses it (its id, and its start time, which tells it from a
// later process given the same id), so that one left behind by a process
// that was killed can be told from one in use.
QString newTemporaryIndexPath()
{
    return QDir::tempPath() + u'/' + kTemporaryIndexPrefix + QString::number(::getpid()) + u'-'
        + QString::number(ownStartTicks()) + u'-' + QString::number(ownProcessSpace()) + u'-'
        + UuidText::lower(QUuid::createUuid()) + QStringLiteral(".index");
}

// Temporary indexes named before they carried their process, left behind
// when one was killed, are taken as abandoned once they have not been
// written for this long: a capture rewrites its index with every command.
constexpr std::chrono::hours kUnclaimedIndexAge {24};

// Whether the temporary index (or git's lock beside it) called `name` was
// left behind: its process has ended, or its id is now another process's.
// A name this cannot read, or a process it cannot tell about, is in use.
bool isAbandonedIndex(QStringView name, const struct stat &status)
{
    QStringView rest = name.sliced(kTemporaryIndexPrefix.size());
    if (rest.endsWith(QLatin1String(".index.lock")))
        rest.chop(11);
    else if (rest.endsWith(QLatin1String(".index")))
        rest.chop(6);
    else
        return false;
    constexpr qsizetype kUuidLength = 36;
    if (rest.size() == kUuidLength) {
        const qint64 age = qint64(::time(nullptr)) - qint64(status.st_mtim.tv_sec);
        return !QUuid::fromString(rest).isNull() && age > std::chrono::seconds(kUnclaimedIndexAge).count();
    }
    // "<pid>-<start time>-<pid space>-<uuid>"
    if (rest.size() < kUuidLength + 6 || rest.at(rest.size() - kUuidLength - 1) != u'-'
        || QUuid::fromString(rest.last(kUuidLength)).isNull())
        return false;
    const QList<QStringView> parts = rest.first(rest.size() - kUuidLength - 1).split(u'-');
    if (parts.size() != 3)
        return false;
    bool pidOk = false;
    bool ticksOk = false;
    bool spaceOk = false;
    const qint64 pid = parts.at(0).toLongLong(&pidOk);
    const quint64 ticks = parts.at(1).toULongLong(&ticksOk);
    const quint64 space = parts.at(2).toULongLong(&spaceOk);
    if (!pidOk || !ticksOk || !spaceOk || pid <= 0 || pid == ::getpid())
        return false;
    // Only a process of this one's id space can be looked up, and only
    // where /proc tells.
    if (ownStartTicks() == 0 || ownProcessSpace() == 0 || space != ownProcessSpace())
        return false;
    const ProcessStart start = processStart(pid);
    if (start.kind == ProcessStart::Kind::gone)
        return true;
    // A start time that is not the name's: the id has been given to a later
    // process.
    return start.kind == ProcessStart::Kind::running && ticks != 0 && start.ticks != ticks;
}

// Removes from the temporary folder the capture indexes, and git's locks
// beside them, that processes which no longer run have left there (a
// capture ended by a kill has no chance to remove its own). Only the user's
// own regular files are touched.
void removeAbandonedIndexes()
{
    const QByteArray folder = QFile::encodeName(QDir::tempPath());
    DIR *directory = ::opendir(folder.constData());
    if (!directory)
        return;
    const auto closeDirectory = qScopeGuard([directory] { ::closedir(directory); });
    const QByteArray prefix = kTemporaryIndexPrefix.toLatin1();
    while (const struct dirent *entry = ::readdir(directory)) {
        if (std::strncmp(entry->d_name, prefix.constData(), size_t(prefix.size())) != 0)
            continue;
        struct stat status = {};
        if (::fstatat(::dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)
            || status.st_uid != ::geteuid())
            continue;
        if (isAbandonedIndex(QFile::decodeName(entry->d_name), status))
            ::unlinkat(::dirfd(directory), entry->d_name, 0);
    }
}

} // namespace

// Where a capture's temporary index starts: empty, or a copy of a kept index.
struct TaskGitCheckpointService::IndexStart
{
    // What decides how git turns files into blobs, outside the working tree;
    // nothing when no index is kept for the repository.
    std::optional<QByteArray> settings;
    std::optional<KeptIndex> kept; // the kept index copied into the temporary one
    GitIndexFile content; // what it holds
};

struct TaskGitCheckpointService::StagedTree
{
    QString tree;
    // The key the temporary index can be kept under; empty when none.
    QString key;
    // The kept index it started from was kept under other settings: its stat
    // data do not tell whether a file's blob stayed, and the tree is to be
    // taken from an empty index.
    bool startRefused = false;
};

Result<TaskGitCheckpointService::StagedTree> TaskGitCheckpointService::stageWorkingTree(
    const QString &repositoryRootPath, const std::optional<QString> &headCommit, const QString &indexPath,
    const IndexStart &start, bool &timedOut) const
{
    const QHash<QString, QString> temporaryIndex {{QStringLiteral("GIT_INDEX_FILE"), indexPath}};
    // A kept index of this HEAD holds HEAD's entries already, and its tree.
    const bool headAlreadyRead = start.kept && headCommit && start.kept->headCommit == *headCommit;
    const auto kept = identityOf(indexPath);
    if (headCommit && !headAlreadyRead) {
        // Over a kept index, "--reset" keeps the stat data of every entry
        // whose content is HEAD's (and drops whatever else it held).
        const QStringList read = start.kept
            ? QStringList {QStringLiteral("read-tree"), QStringLiteral("--reset"), *headCommit}
            : QStringList {QStringLiteral("read-tree"), *headCommit};
        const auto output = git(repositoryRootPath, onTemporaryIndex(read), temporaryIndex);
        timedOut = output.timedOut;
        if (output.exitCode != 0)
            return commandFailed(QStringLiteral("git read-tree"), output);
    }
    const auto add = git(repositoryRootPath,
        onTemporaryIndex({QStringLiteral("add"), QStringLiteral("-A"), QStringLiteral("--"), QStringLiteral(".")}),
        temporaryIndex);
    timedOut = add.timedOut;
    if (add.exitCode != 0)
        return commandFailed(QStringLiteral("git add -A"), add);
    // Nothing to stage over HEAD's entries: the working tree is the tree the
    // kept index holds.
    const bool untouched = headAlreadyRead && sameIdentity(identityOf(indexPath), kept);

    StagedTree staged;
    if (start.settings && headCommit) {
        // The attributes files of the working tree as staged: those the kept
        // index holds when git left it as it was.
        std::optional<QByteArray> attributes;
        if (untouched) {
            attributes = start.content.attributes;
        } else if (const auto written = readIndex(indexPath)) {
            if (const auto content = GitIndexFile::read(written->bytes, headCommit->size() / 2))
                attributes = content->attributes;
        }
        if (attributes)
            staged.key = keptIndexKey(*start.settings, *attributes);
        if (start.kept && staged.key != start.kept->key) {
            staged.startRefused = true;
            return staged;
        }
    }
    if (untouched) {
        staged.tree = start.content.tree;
        return staged;
    }

    const auto writeTree = git(repositoryRootPath, onTemporaryIndex({QStringLiteral("write-tree")}), temporaryIndex);
    timedOut = writeTree.timedOut;
    if (writeTree.exitCode != 0)
        return commandFailed(QStringLiteral("git write-tree"), writeTree);
    staged.tree = Text::trimmed(writeTree.standardOutput);
    if (staged.tree.isEmpty())
        return Error::make(QStringLiteral("git write-tree produced an empty tree hash."));
    return staged;
}

void TaskGitCheckpointService::keepIndex(
    const QString &repositoryRootPath, const QString &headCommit, const QString &indexPath, const QString &key) const
{
    const QString folder = privateKeptIndexFolder(true);
    if (folder.isEmpty())
        return;
    const QString prefix = keptIndexPrefix(repositoryRootPath);
    if (const auto kept = findKeptIndex(folder, prefix, headCommit);
        kept && kept->headCommit == headCommit && kept->key == key) {
        const qint64 age = QFileInfo(kept->path).lastModified().secsTo(QDateTime::currentDateTimeUtc());
        if (age >= 0 && age < kKeptIndexRenewalAge.count())
            return;
    }
    // HEAD's entries again, over the stat data git has just recorded for
    // every file, and their tree.
    const QHash<QString, QString> temporaryIndex {{QStringLiteral("GIT_INDEX_FILE"), indexPath}};
    const auto read = git(repositoryRootPath,
        onTemporaryIndex({QStringLiteral("read-tree"), QStringLiteral("--reset"), headCommit}), temporaryIndex);
    if (read.exitCode != 0)
        return;
    const auto writeTree = git(repositoryRootPath, onTemporaryIndex({QStringLiteral("write-tree")}), temporaryIndex);
    const QString tree = Text::trimmed(writeTree.standardOutput);
    const auto index = readIndex(indexPath);
    if (writeTree.exitCode != 0 || !isObjectName(tree) || !index)
        return;
    const QString kept = folder + u'/' + prefix + headCommit + u'.' + tree + u'.' + key + QStringLiteral(".index");
    // Written beside it under a short name of its own first (a name longer
    // than the kept one could pass the file system's limit).
    const QString partial = folder + u'/' + prefix + UuidText::lower(QUuid::createUuid()) + QStringLiteral(".tmp");
    if (!writeIndex(*index, partial))
        return;
    // Whatever is in the way and is no regular file goes first: a file
    // cannot take its place.
    if (!isRegularFile(kept))
        removeEntry(kept);
    if (std::rename(QFile::encodeName(partial).constData(), QFile::encodeName(kept).constData()) != 0) {
        QFile::remove(partial);
        return;
    }
    // The indexes of earlier HEAD commits, or kept under other settings,
    // have had their day.
    const QStringList all = QDir(folder).entryList(
        {prefix + QStringLiteral("*.index")}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QString &name : all) {
        if (folder + u'/' + name != kept)
            removeEntry(folder + u'/' + name);
    }
}

Result<QString> TaskGitCheckpointService::createSyntheticCommit(
    const QString &repositoryRootPath, const std::optional<QString> &headCommit, const QString &message) const
{
    removeAbandonedIndexes();
    const QString indexPath = newTemporaryIndexPath();
    const auto removeIndex = qScopeGuard([&] {
        QFile::remove(indexPath);
        QFile::remove(indexPath + QStringLiteral(".lock"));
    });

    // The temporary index starts from the one kept for HEAD (HEAD's entries
    // already), else from one kept for an earlier HEAD (HEAD is read over
    // it), else empty. Without a HEAD commit there is nothing to keep.
    IndexStart start;
    if (headCommit && !keptIndexDirectory().isEmpty())
        start.settings = GitBlobSettings::digest(repositoryRootPath);
    if (const QString folder = start.settings ? privateKeptIndexFolder(false) : QString(); !folder.isEmpty()) {
        if (const auto kept = findKeptIndex(folder, keptIndexPrefix(repositoryRootPath), *headCommit)) {
            const auto index = readIndex(kept->path);
            auto content = index ? GitIndexFile::read(index->bytes, headCommit->size() / 2) : std::nullopt;
            if (!content || content->trustsMoreThanStatData || content->tree != kept->tree) {
                // Not the tree its name says, or an index that would have git
                // pass over a file on more than its stat data: never handed on.
                removeEntry(kept->path);
            } else if (writeIndex(*index, indexPath)) {
                start.kept = *kept;
                start.content = std::move(*content);
            }
        }
    }
    bool timedOut = false;
    auto staged = stageWorkingTree(repositoryRootPath, headCommit, indexPath, start, timedOut);
    if (start.kept && !timedOut && (!staged || staged->startRefused)) {
        // A kept index git could not use, or one kept under other settings,
        // is dropped, and the tree is taken from scratch; a git that ran out
        // of time is not asked again.
        removeEntry(start.kept->path);
        QFile::remove(indexPath);
        start.kept.reset();
        staged = stageWorkingTree(repositoryRootPath, headCommit, indexPath, start, timedOut);
    }
    if (!staged)
        return staged.error();

    QStringList commitArguments {QStringLiteral("commit-tree"), staged->tree, QStringLiteral("-m"), message};
    if (headCommit)
        commitArguments << QStringLiteral("-p") << *headCommit;
    const auto commit = git(repositoryRootPath, commitArguments);
    if (commit.exitCode != 0)
        return commandFailed(QStringLiteral("git commit-tree"), commit);
    const QString name = Text::trimmed(commit.standardOutput);
    if (name.isEmpty())
        return Error::make(QStringLiteral("git commit-tree produced an empty commit hash."));
    if (headCommit && !staged->key.isEmpty())
        keepIndex(repositoryRootPath, *headCommit, indexPath, staged->key);
    return name;
}

Result<BL_TaskGitCheckpoint> TaskGitCheckpointService::createCheckpoint(
    const QString &repositoryRootPath, const QString &message, QFuture<GitCommandOutput> *headRead) const
{
    // The dirty flag is read while the commit is made: both look at every
    // file, so together they take about as long as the longer of the two.
    // The status must not refresh and rewrite the user's index, nor wait on
    // its lock while the user's own git commands run.
    QFuture<GitCommandOutput> status
        = Background::runBlocking([repositoryRootPath, limit = m_commandTimeLimit, stop = m_stop] {
              return runGit(repositoryRootPath,
                  {QStringLiteral("status"), QStringLiteral("--porcelain=v1"), QStringLiteral("--untracked-files=all")},
                  {{QStringLiteral("GIT_OPTIONAL_LOCKS"), QStringLiteral("0")}}, limit, stop);
          });
    // The capture ends with its status, whichever way it ends.
    const auto statusEnded = qScopeGuard([&status] { status.waitForFinished(); });

    const auto head = headRead ? headRead->result()
                               : git(repositoryRootPath, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")});
    std::optional<QString> headCommit;
    if (head.exitCode == 0) {
        const QString name = Text::trimmed(head.standardOutput);
        if (!name.isEmpty())
            headCommit = name;
    }

    const auto commit = createSyntheticCommit(repositoryRootPath, headCommit, message);
    if (!commit)
        return commit.error();
    // Judged on the bytes: a path that is not UTF-8 still makes the tree dirty.
    const bool dirty = !status.result().standardOutputBytes.trimmed().isEmpty();
    return BL_TaskGitCheckpoint {m_clock->now(), *commit, headCommit, dirty};
}

Result<QByteArray> TaskGitCheckpointService::renderPatch(
    const QString &repositoryRootPath, const QString &fromCommit, const QString &toCommit) const
{
    const auto diff = git(repositoryRootPath, neutralPatch(fromCommit, toCommit));
    if (diff.exitCode != 0)
        return commandFailed(QStringLiteral("git diff --patch"), diff);
    if (diff.standardOutputTruncated)
        return outputTooLarge(QStringLiteral("git diff --patch"));
    // Git's bytes unchanged: a patch of files that are not UTF-8 stays whole.
    return diff.standardOutputBytes;
}

Result<BL_TaskGitDiffSummary> TaskGitCheckpointService::summarizeNumstat(
    const QString &repositoryRootPath, const QString &fromCommit, const QString &toCommit) const
{
    const auto numstat = git(repositoryRootPath, neutralDiff({QStringLiteral("--numstat")}, fromCommit, toCommit));
    if (numstat.exitCode != 0)
        return commandFailed(QStringLiteral("git diff --numstat"), numstat);
    if (numstat.standardOutputTruncated)
        return outputTooLarge(QStringLiteral("git diff --numstat"));

    // Read from the bytes, so a path that is not UTF-8 still counts.
    BL_TaskGitDiffSummary summary;
    for (const QByteArray &line : numstat.standardOutputBytes.split('\n')) {
        if (line.isEmpty())
            continue;
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() < 3)
            continue;
        summary.filesChanged += 1;
        if (const auto added = decimal(fields.at(0)))
            summary.linesAdded += *added;
        if (const auto removed = decimal(fields.at(1)))
            summary.linesRemoved += *removed;
    }
    return summary;
}

BL_TaskGitDiffArtifact TaskGitCheckpointService::captureBefore(const CaptureContext &context) const
{
    // A dispatch waits for this capture: HEAD is read while the root is
    // looked for (the workspace's folder has its repository's HEAD).
    QFuture<GitCommandOutput> head;
    const bool readingHead = !context.projectRootPath.isEmpty() && !QDir::isRelativePath(context.projectRootPath);
    if (readingHead) {
        head = Background::runBlocking([folder = context.projectRootPath, limit = m_commandTimeLimit, stop = m_stop] {
            return runGit(folder, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")}, {}, limit, stop);
        });
    }
    const auto headEnded = qScopeGuard([&head] { head.waitForFinished(); });
    const auto root = resolveRepositoryRoot(context.projectRootPath, m_stop);
    if (!root)
        return unavailable();

    const auto checkpoint = createCheckpoint(*root,
        QStringLiteral("tessaron task before ") + UuidText::lower(context.taskID), readingHead ? &head : nullptr);
    if (!checkpoint)
        return failed(*root, std::nullopt, kBeforeFailed + checkpoint.error().message);

    BL_TaskGitDiffArtifact artifact;
    artifact.state = BL_TaskGitDiffState::pending;
    artifact.repositoryRootPath = *root;
    artifact.before = *checkpoint;
    artifact.isExact = true;
    return artifact;
}

BL_TaskGitDiffArtifact TaskGitCheckpointService::captureAfter(
    const CaptureContext &context, const BL_TaskGitDiffArtifact &existingArtifact) const
{
    // Only what the task's own workspace resolves to is used as the
    // repository; a stored root is never handed to git.
    const std::optional<BL_TaskGitCheckpoint> before = usableBefore(existingArtifact);
    const auto root = resolveRepositoryRoot(context.projectRootPath, m_stop);
    if (!root)
        return unavailable(before);
    if (!before)
        return failed(*root, std::nullopt, kMissingBefore);

    const auto after
        = createCheckpoint(*root, QStringLiteral("tessaron task after ") + UuidText::lower(context.taskID));
    if (!after)
        return failed(*root, before, kAfterFailed + after.error().message);
    const auto patch = renderPatch(*root, before->syntheticCommit, after->syntheticCommit);
    if (!patch)
        return failed(*root, before, kAfterFailed + patch.error().message);
    const auto summary = summarizeNumstat(*root, before->syntheticCommit, after->syntheticCommit);
    if (!summary)
        return failed(*root, before, kAfterFailed + summary.error().message);
    if (const auto created = RegularFile::createFolders(logsDirectory(context.projectID)); !created)
        return failed(*root, before, kAfterFailed + created.error().message);
    const QString patchPath = patchFilePath(context.projectID, context.taskID);
    if (const auto written = RegularFile::writeAtomically(patchPath, *patch); !written)
        return failed(*root, before, kAfterFailed + written.error().message);

    BL_TaskGitDiffArtifact artifact;
    artifact.state = BL_TaskGitDiffState::ready;
    artifact.repositoryRootPath = *root;
    artifact.before = before;
    artifact.after = *after;
    artifact.diffFilePath = patchPath;
    artifact.summary = *summary;
    artifact.isExact = true;
    return artifact;
}

QFuture<BL_TaskGitDiffArtifact> TaskGitCheckpointService::captureBeforeInBackground(const CaptureContext &context) const
{
    return Background::runBlocking([service = *this, context] { return service.captureBefore(context); });
}

QFuture<BL_TaskGitDiffArtifact> TaskGitCheckpointService::captureAfterInBackground(
    const CaptureContext &context, const std::optional<BL_TaskGitDiffArtifact> &storedArtifact) const
{
    return Background::runBlocking([service = *this, context, storedArtifact] {
        if (storedArtifact && usableBefore(*storedArtifact))
            return service.captureAfter(context, *storedArtifact);
        // Its own start checkpoint, taken now. When git cannot take it (no
        // identity, say), git's reason is why there is no diff.
        const BL_TaskGitDiffArtifact baseline = service.captureBefore(context);
        if (baseline.state == BL_TaskGitDiffState::failed)
            return baseline;
        return service.captureAfter(context, baseline);
    });
}

void TaskGitCheckpointService::captureBeforeInBackground(
    const CaptureContext &context, QObject *receiver, ArtifactHandler done) const
{
    Background::deliver(captureBeforeInBackground(context), receiver, std::move(done));
}

void TaskGitCheckpointService::captureAfterInBackground(const CaptureContext &context,
    const std::optional<BL_TaskGitDiffArtifact> &storedArtifact, QObject *receiver, ArtifactHandler done) const
{
    Background::deliver(captureAfterInBackground(context, storedArtifact), receiver, std::move(done));
}

std::optional<QString> TaskGitCheckpointService::offeredPatchPath(
    const QUuid &projectID, const QUuid &taskID, const BL_TaskGitDiffArtifact &artifact) const
{
    if (!artifact.diffFilePath)
        return std::nullopt;
    const QString ownPath = patchFilePath(projectID, taskID);
    if (Text::trimmed(*artifact.diffFilePath) != ownPath
        || !RegularFile::isRegularFile(ownPath, RegularFile::Links::refuse))
        return std::nullopt;
    return ownPath;
}

PatchRead TaskGitCheckpointService::readPatch(const QUuid &projectID, const QUuid &taskID,
    const BL_TaskGitDiffArtifact &artifact, const std::function<void(const QString &)> &head) const
{
    const auto failure = [](PatchReadError::Kind kind, const QString &what) {
        return PatchReadError {kind, QStringLiteral("Unable to open patch: ") + what};
    };
    const auto missing
        = [&] { return failure(PatchReadError::Kind::missing, QStringLiteral("The patch file does not exist.")); };
    const auto path = offeredPatchPath(projectID, taskID, artifact);
    if (!path)
        return missing();
    // The head's lines end where the whole text's do: a line break is never
    // part of a longer UTF-8 sequence.
    const auto readHead = [&head](const QByteArray &bytes) {
        const qsizetype end = QByteArrayView(bytes).first(std::min(bytes.size(), kPatchHeadBytes)).lastIndexOf('\n');
        if (end < 0)
            return;
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        head(decoder.decode(QByteArrayView(bytes).first(end + 1)));
    };
    auto bytes = head ? RegularFile::read(*path, kMaxPatchBytes, RegularFile::Links::refuse, kPatchHeadBytes, readHead)
                      : RegularFile::read(*path, kMaxPatchBytes, RegularFile::Links::refuse);
    if (!bytes) {
        // Tell the reasons apart by looking again: the entry may have gone or
        // changed kind since it was offered.
        if (!RegularFile::isRegularFile(*path, RegularFile::Links::refuse))
            return missing();
        const qint64 size = QFileInfo(*path).size();
        if (size > kMaxPatchBytes) {
            return failure(PatchReadError::Kind::tooLarge,
                QStringLiteral("The patch file is %1 bytes long, more than the %2 MiB that can be shown.")
                    .arg(size)
                    .arg(kMaxPatchBytes / (1024 * 1024)));
        }
        return failure(PatchReadError::Kind::unreadable, bytes.errorMessage());
    }
    // A byte that is not UTF-8 (a Latin-1 file, a cut character) shows as
    // U+FFFD and the rest of the patch stays readable.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(*bytes);
    return PatchRead(std::move(text), decoder.hasError());
}
