#pragma once

#include "core/board/ParsedGitDiff.h"
#include "core/common/Background.h"
#include "core/storage/TaskGitCheckpointService.h"

#include <QPromise>
#include <QSemaphore>
#include <functional>
#include <memory>
#include <utility>

// The diff viewer's work off the main thread: reading and parsing a patch,
// building and measuring its rows, and letting go of them again, all on one
// thread of its own ("tessaron.diff").
//
// A large patch is a quarter of a million small blocks and more. Made on
// whichever of the global pool's threads was free, each opening left them in
// another thread's allocation arena, and each arena kept its share after the
// viewer closed: the program grew by tens of megabytes per opening. On one
// thread every opening reuses the one arena, and once the last of a closed
// viewer's structures is let go, the pages left free go back to the system.
namespace GitDiffWork {

QThreadPool *pool();

namespace detail {
    void releasing();
    void released();
} // namespace detail

// Runs `job` on the diff thread, then `done(result)` on `context`'s thread
// (see Background::deliver()).
template<typename F, typename Done> void run(F &&job, QObject *context, Done &&done)
{
    Background::deliver(QtConcurrent::run(pool(), std::forward<F>(job)), context, std::forward<Done>(done));
}

// Runs `job(promise)` on the diff thread and hands each result it adds to
// the promise (a std::shared_ptr<R>) to `each(result)` on `context`'s thread
// from its event loop, in order, while the context lives. The results are
// held in common with the future until it goes: `each` takes their content.
template<typename R, typename F, typename Each> void runInSteps(F &&job, QObject *context, Each &&each)
{
    auto *watcher = new QFutureWatcher<std::shared_ptr<R>>(context);
    QObject::connect(watcher, &QFutureWatcherBase::resultReadyAt, context,
        [watcher, each = std::forward<Each>(each)](int index) mutable { each(watcher->resultAt(index)); });
    QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, &QObject::deleteLater);
    watcher->setFuture(QtConcurrent::run(pool(), std::forward<F>(job)));
}

// A job's pause between two of its steps: the diff thread waits until the
// main thread lets it go on (or for at most a given time). A large patch's
// rest waits for the sheet's first frame and rows: both at once, the two
// threads fight over fresh memory and the frame holds up the window longer.
class Pause
{
public:
    void end() { m_ended.release(); }
    void wait(int timeoutMs) { m_ended.tryAcquire(1, timeoutMs); }

private:
    QSemaphore m_ended;
};

// A step of reading a patch for the viewer: a large patch's start first
// (with the pause that holds the rest back until its rows show), then the
// whole read and its parse.
struct PatchStep
{
    std::optional<ParsedGitDiff::Start> start; // the first step of a large patch
    std::shared_ptr<Pause> pause; // with the start: ended once its rows show
    std::optional<PatchRead> read; // the last step
    ParsedGitDiff parsed;
};
using PatchSteps = QPromise<std::shared_ptr<PatchStep>>;

// Reads and parses a task's patch on the calling thread (run it with
// runInSteps<PatchStep>), adding its steps to `steps`.
void readPatch(PatchSteps &steps, const TaskGitCheckpointService &reader, const QUuid &projectID, const QUuid &taskID,
    const BL_TaskGitDiffArtifact &artifact);

// Runs `job` on the diff thread; nothing comes back.
void start(std::function<void()> job);

// Lets go of `value` on the diff thread; once nothing more waits to be let
// go there, the memory freed goes back to the system.
template<typename T> void release(T value)
{
    detail::releasing();
    start([held = std::move(value)]() mutable {
        held = T();
        detail::released();
    });
}

} // namespace GitDiffWork
