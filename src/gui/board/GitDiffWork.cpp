/*
 * Runs the diff viewer's background work on a named pool of one thread, so jobs run one after
 * another, and counts pending releases so that freed memory goes back to the system once the count
 * returns to zero. readPatch adds up to two steps: a large patch's start, then the whole read with
 * its parse.
 */
#include "gui/board/GitDiffWork.h"

#include "gui/board/GitDiffView.h"

#include <atomic>

namespace {

// Raised on the thread that asks for a release and lowered on the diff thread, hence atomic.
std::atomic<int> g_releasesPending {0};

} // namespace

QThreadPool *GitDiffWork::pool()
{
    static QThreadPool *const pool = Background::namedPool(QStringLiteral("tessaron.diff"), 1);
    return pool;
}

void GitDiffWork::start(std::function<void()> job)
{
    pool()->start(std::move(job));
}

void GitDiffWork::detail::releasing()
{
    ++g_releasesPending;
}

void GitDiffWork::detail::released()
{
    // A closing viewer lets go of several structures; the pages go back
    // after the last of them.
    if (--g_releasesPending == 0)
        Background::returnFreedMemory();
}

void GitDiffWork::readPatch(PatchSteps &steps, const TaskGitCheckpointService &reader, const QUuid &projectID,
    const QUuid &taskID, const BL_TaskGitDiffArtifact &artifact)
{
    auto last = std::make_shared<PatchStep>();
    // If the head parses as a start, that step goes out first and the diff thread blocks until the
    // main thread ends its pause, for at most kStartPauseMs (250 ms).
    last->read = reader.readPatch(projectID, taskID, artifact, [&steps](const QString &head) {
        if (auto start = ParsedGitDiff::parseStart(head, GitDiffView::kStartLines)) {
            auto pause = std::make_shared<Pause>();
            steps.addResult(std::make_shared<PatchStep>(PatchStep {std::move(start), pause, {}, {}}));
            pause->wait(GitDiffView::kStartPauseMs);
        }
    });
    // A failed read leaves `parsed` empty; the step still carries the read and its error.
    if (last->read->ok())
        last->parsed = ParsedGitDiff::parse(last->read->text());
    steps.addResult(std::move(last));
}
