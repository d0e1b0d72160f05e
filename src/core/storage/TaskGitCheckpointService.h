#pragma once

#include "core/common/Cancellation.h"
#include "core/common/Result.h"
#include "core/common/TimePoint.h"
#include "core/model/BL_TaskGitDiff.h"

#include <QByteArray>
#include <QFuture>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <chrono>
#include <functional>
#include <optional>

class QObject;

// Why a task's patch could not be opened. The message is what a view shows:
// "Unable to open patch: " and what went wrong.
struct PatchReadError
{
    enum class Kind {
        missing, // no patch offered for the task, or nothing readable as a regular file there
        tooLarge, // longer than TaskGitCheckpointService::kMaxPatchBytes
        unreadable, // the file system refused the read
    };
    Kind kind = Kind::missing;
    QString message;
};

// A patch read as text, or why not.
class PatchRead
{
public:
    PatchRead(QString text, bool replacedBytes = false) : m_text(std::move(text)), m_replacedBytes(replacedBytes) { }
    PatchRead(PatchReadError error) : m_error(std::move(error)) { }

    bool ok() const { return !m_error; }
    explicit operator bool() const { return ok(); }
    const QString &text() const { return m_text; }
    // Some bytes were not UTF-8 and read as U+FFFD.
    bool hasReplacedBytes() const { return m_replacedBytes; }
    const PatchReadError &error() const { return *m_error; }

private:
    QString m_text;
    bool m_replacedBytes = false;
    std::optional<PatchReadError> m_error;
};

// The result of one git run.
struct GitCommandOutput
{
    int exitCode = -1; // -1 when git could not be started
    QByteArray standardOutputBytes; // exactly as git wrote it
    QString standardOutput; // UTF-8; empty when not valid UTF-8
    QString standardError; // UTF-8 (empty when not valid), or why git could not be started
    // Git wrote more to standard output than a captured run keeps.
    bool standardOutputTruncated = false;
    // Git was ended before it finished: it ran past its time limit, or the
    // capture was stopped (see setStopToken).
    bool timedOut = false;

    // Trimmed standard error, else trimmed standard output, else
    // "Unknown git command failure.".
    QString stderrOrStdout() const;
};

// Records what a task changed in its workspace's git repository: a synthetic
// commit of the whole working tree (untracked files included) at the start
// and at the end of the task, made through a temporary index so the user's
// index, branches and refs stay untouched, and the patch between the two,
// written to "<data>/task-logs/<project id>/<task id>.git.diff.patch".
// Git runs with its defaults in place of the user's diff and path-quoting
// settings, so the patch and its sums read the same under any configuration,
// and the sums count the patch's own file pairs (renames included).
//
// Captures never fail: every failure becomes an artifact in state
// unavailable or failed with a message. The synchronous captures block while
// git runs and belong on a background thread; the *InBackground forms run
// them there.
//
// Stored artifacts come from outside (task files, the cloud), so their
// fields are not trusted: a "before" checkpoint is used only when its commit
// is a full object name (40 or 64 lower-case hex digits), the repository is
// always the one the task's own workspace resolves to, and a patch is only
// ever read from the path this service writes for the task.
//
// The temporary index of a checkpoint starts from a copy of an index this
// service keeps per repository in the cache folder (the HEAD commit's
// entries with the stat data git recorded when it last read the files), so
// that git hashes only the files whose stat data changed; the tree it writes
// is the tree a fresh index would give. A kept index is taken only when it
// is the user's own regular file, only for the tree it holds itself, with
// git trusting nothing but stat data, and only under the settings and
// attributes files it was kept under: when what decides how git turns a
// file into a blob has changed, the stat data no longer tell whether a
// file's blob stayed. Settings that cannot change a blob leave it in use.
//
// The temporary index lies in the user's temporary folder, named with the
// process's id and start time; each capture first removes those that
// processes which no longer run left there.
class TaskGitCheckpointService
{
public:
    // How long one git command of a capture may run before it is ended (with
    // everything it started) and the capture fails, naming the command.
    // Hashing every file of an 80,000-file tree took up to 87 s on a machine
    // at load 64; this leaves room for more than three times that.
    static constexpr std::chrono::milliseconds kGitCommandTimeLimit {std::chrono::minutes(5)};
    // A kept index older than this is renewed after a capture, so that the
    // stat data it hands on stays close to the working tree.
    static constexpr std::chrono::seconds kKeptIndexRenewalAge {std::chrono::minutes(5)};

    struct CaptureContext
    {
        QUuid projectID;
        QUuid taskID;
        QString projectRootPath; // the workspace's root folder
    };

    // `dataDirectory` is the application data directory; the patch files go
    // under its "task-logs" folder. `clock` stamps the checkpoints.
    explicit TaskGitCheckpointService(QString dataDirectory, const Clock &clock = Clock::system());

    // <data>/task-logs/<lower-case project id>
    QString logsDirectory(const QUuid &projectID) const;
    // <logs directory>/<lower-case task id>.git.diff.patch
    QString patchFilePath(const QUuid &projectID, const QUuid &taskID) const;
    // Where the indexes kept between captures lie: "tessaron/git-indexes" in
    // the user's cache folder (empty when there is none). The folder, and
    // every folder made for it, is the user's alone; indexes are neither kept
    // in nor taken from one that is not.
    static QString keptIndexDirectory();

    // The time limit of each git command (kGitCommandTimeLimit unless set).
    void setCommandTimeLimit(std::chrono::milliseconds limit) { m_commandTimeLimit = limit; }
    // Once `stop` is cancelled, the git commands of this service's captures
    // still running are ended, each with what it started, as at their time
    // limit, and no further one starts: the captures then fail at once. For
    // the application's end, which need not wait for a slow or hung git.
    void setStopToken(CancellationToken stop) { m_stop = std::move(stop); }

    // The start checkpoint: pending, or unavailable outside a repository, or
    // failed with "Failed to capture Git before-checkpoint: …".
    BL_TaskGitDiffArtifact captureBefore(const CaptureContext &context) const;
    // The end checkpoint, the patch file and the sums against the stored
    // artifact's start checkpoint: ready, unavailable or failed.
    BL_TaskGitDiffArtifact captureAfter(
        const CaptureContext &context, const BL_TaskGitDiffArtifact &existingArtifact) const;

    // captureBefore on the blocking pool (Background::runBlocking).
    QFuture<BL_TaskGitDiffArtifact> captureBeforeInBackground(const CaptureContext &context) const;
    // On the blocking pool: when the stored artifact is absent or has no
    // usable start checkpoint, a start capture is taken first and used in its
    // place (its failure, when it fails, is the answer); then captureAfter.
    QFuture<BL_TaskGitDiffArtifact> captureAfterInBackground(
        const CaptureContext &context, const std::optional<BL_TaskGitDiffArtifact> &storedArtifact) const;
    // The same, handing the artifact to `done` on `receiver`'s thread, from
    // its event loop and never inside this call (Background::deliver);
    // nothing is delivered when the receiver has gone.
    using ArtifactHandler = std::function<void(BL_TaskGitDiffArtifact)>;
    void captureBeforeInBackground(const CaptureContext &context, QObject *receiver, ArtifactHandler done) const;
    void captureAfterInBackground(const CaptureContext &context,
        const std::optional<BL_TaskGitDiffArtifact> &storedArtifact, QObject *receiver, ArtifactHandler done) const;

    // The artifact's start checkpoint when its commit is a full object name;
    // nothing otherwise.
    static std::optional<BL_TaskGitCheckpoint> usableBefore(const BL_TaskGitDiffArtifact &artifact);
    // 40 or 64 lower-case hex digits.
    static bool isObjectName(QStringView text);
    // The line a ready diff that is not the task's exact change shows beside
    // its totals: the artifact's own reason, else a general one. Nothing for
    // an exact diff or one that is not ready.
    static std::optional<QString> mayMissChangesNotice(const BL_TaskGitDiffArtifact &artifact);

    // The task's patch file when the artifact names exactly this service's
    // path for the task (trimmed of white space) and a regular file lies
    // there; nothing otherwise.
    std::optional<QString> offeredPatchPath(
        const QUuid &projectID, const QUuid &taskID, const BL_TaskGitDiffArtifact &artifact) const;
    // The offered patch file as UTF-8 text: the one reader of task patches
    // for every view and peer. Only this service's own path for the task
    // counts, only a regular file there (anything else reads as missing), at
    // most kMaxPatchBytes. Bytes that are not UTF-8 read as U+FFFD (and say
    // so). Reads the whole file: call it off the main thread when the patch
    // may be large. With `head`, a patch of more than kPatchHeadBytes hands
    // its first whole lines (of those bytes) to `head` once before the rest
    // is read, so that a view can begin with them.
    PatchRead readPatch(const QUuid &projectID, const QUuid &taskID, const BL_TaskGitDiffArtifact &artifact,
        const std::function<void(const QString &)> &head = {}) const;
    static constexpr qsizetype kPatchHeadBytes = 64 * 1024;
    static constexpr qint64 kMaxPatchBytes = 64 * 1024 * 1024;

    // "git -C <root> <neutral settings> <arguments>" (the git on PATH, started
    // directly; through "/usr/bin/env" when none is found) with this
    // process's environment plus `environment` (less the variables that
    // reshape a diff); both pipes drained while git runs. A non-zero exit is
    // not an error here. Git, and whatever it started, is ended once it has
    // run for `timeLimit`, or once `stop` is cancelled (then it is not
    // started at all); the run then has exit code -1 and says so.
    static GitCommandOutput runGit(const QString &repositoryRootPath, const QStringList &arguments,
        const QHash<QString, QString> &environment = {}, std::chrono::milliseconds timeLimit = kGitCommandTimeLimit,
        const std::optional<CancellationToken> &stop = std::nullopt);
    // The top-level folder of the repository holding `folder` (an absolute
    // path), or nothing outside a repository (or once `stop` is cancelled).
    static std::optional<QString> resolveRepositoryRoot(
        const QString &folder, const std::optional<CancellationToken> &stop = std::nullopt);

private:
    GitCommandOutput git(const QString &repositoryRootPath, const QStringList &arguments,
        const QHash<QString, QString> &environment = {}) const;
    // With `headRead`, HEAD is the answer of that run of "rev-parse HEAD".
    Result<BL_TaskGitCheckpoint> createCheckpoint(
        const QString &repositoryRootPath, const QString &message, QFuture<GitCommandOutput> *headRead = nullptr) const;
    Result<QString> createSyntheticCommit(
        const QString &repositoryRootPath, const std::optional<QString> &headCommit, const QString &message) const;
    struct IndexStart;
    struct StagedTree;
    // The tree of the working tree, staged in the temporary index at
    // `indexPath`: HEAD read into it (over the stat data of the kept index
    // copied there by `start`; not at all when the kept index is HEAD's, whose
    // tree is then the one it holds), then every file git does not ignore.
    // Refused without a tree when the kept index was kept under other
    // settings than those now in force.
    Result<StagedTree> stageWorkingTree(const QString &repositoryRootPath, const std::optional<QString> &headCommit,
        const QString &indexPath, const IndexStart &start, bool &timedOut) const;
    // Keeps the temporary index as the repository's index for `headCommit`
    // under the settings `key` (HEAD read into it again first, and its tree
    // written), when none is kept for that commit and key or the kept one is
    // old. Best effort.
    void keepIndex(const QString &repositoryRootPath, const QString &headCommit, const QString &indexPath,
        const QString &key) const;
    Result<QByteArray> renderPatch(
        const QString &repositoryRootPath, const QString &fromCommit, const QString &toCommit) const;
    Result<BL_TaskGitDiffSummary> summarizeNumstat(
        const QString &repositoryRootPath, const QString &fromCommit, const QString &toCommit) const;

    QString m_dataDirectory;
    const Clock *m_clock;
    std::chrono::milliseconds m_commandTimeLimit = kGitCommandTimeLimit;
    std::optional<CancellationToken> m_stop;
};
