#pragma once

#include <QCoreApplication>
#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <optional>
#include <type_traits>
#include <utility>

// Background work with the result handed back to the thread of a context
// object (usually the main thread). Short jobs share the global pool; a job
// that waits on child processes goes to the pool for blocking work.
namespace Background {

// A process-wide pool of its own for one kind of work: its threads carry
// `name`, at most `maxThreadCount` run at once, and an idle one ends after
// `expiryTimeoutMs` (-1: never). Quitting waits for the jobs still running
// when the application object goes, while everything those jobs use still
// exists (waiting only in the pool's own destructor at exit would come after
// the jobs' own statics were gone). Each call makes a new pool: keep it in a
// function-local static.
QThreadPool *namedPool(const QString &name, int maxThreadCount, int expiryTimeoutMs = 30000);

// Threads for jobs that wait on child processes (agent-tool calls, health
// checks, git captures, login-shell probes). Such a job may block for minutes
// until its child ends or is stopped, so it gets a thread of its own here and
// never holds one of the global pool's few threads. Quitting waits for the
// jobs still running, as it does for the global pool.
inline QThreadPool *blockingPool()
{
    static QThreadPool *const pool = namedPool(QStringLiteral("tessaron.blocking"), 64);
    return pool;
}

// Runs `job`, which may block on a child process for long, on the blocking
// pool; co_await the future through futureResult().
template<typename F> auto runBlocking(F &&job)
{
    return QtConcurrent::run(blockingPool(), std::forward<F>(job));
}

// Runs `job` on the global thread pool; co_await the future from a coroutine
// to resume on the awaiting thread.
template<typename F> auto run(F &&job)
{
    return QtConcurrent::run(QThreadPool::globalInstance(), std::forward<F>(job));
}

// Calls `ended(future)` once `future` has ended, however it ended (with its
// result, cancelled, with an exception), on `context`'s thread from its event
// loop: never inside this call and never twice. Nothing is called when the
// context goes first; `ended` and what it holds are then let go.
//
// A watcher follows the future, not a continuation attached with
// QFuture::then: Qt 6.4 runs a continuation twice when it is attached while
// another thread is finishing the future (between the future's end and the
// run of its continuations), the second time over moved-from state, which
// crashes; a busy machine makes that window wide. (A continuation attached
// to a future that has already finished also ran inside the call.) A
// watcher is told of the end once, under the future's own lock, and hears
// of it through its own event loop.
template<typename R, typename Ended> void whenEnded(QFuture<R> future, QObject *context, Ended &&ended)
{
    if (!context)
        return;
    auto *watcher = new QFutureWatcher<R>();
    if (context->thread() == QThread::currentThread()) {
        watcher->setParent(context); // goes with the context
    } else {
        watcher->moveToThread(context->thread());
        QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, &QObject::deleteLater);
    }
    QObject::connect(
        watcher, &QFutureWatcherBase::finished, context, [watcher, ended = std::forward<Ended>(ended)]() mutable {
            watcher->deleteLater();
            ended(watcher->future());
        });
    watcher->setFuture(std::move(future));
}

// Hands the result of `future` to `done(result)` on `context`'s thread, always
// from that thread's event loop and never inside this call, and only once
// (see whenEnded()). Nothing is delivered when the context has gone away in
// the meantime, nor for a future that ended cancelled or with an exception.
template<typename R, typename Done> void deliver(QFuture<R> future, QObject *context, Done &&done)
{
    whenEnded(std::move(future), context, [done = std::forward<Done>(done)](QFuture<R> ended) mutable {
        if (ended.isCanceled())
            return;
        if constexpr (std::is_void_v<R>) {
            try {
                ended.waitForFinished(); // rethrows what the job threw
            } catch (...) {
                return;
            }
            done();
        } else {
            std::optional<R> result;
            try {
                result.emplace(ended.result());
            } catch (...) {
                return;
            }
            done(std::move(*result));
        }
    });
}

// Runs `job` in the background, then `done(result)` on `context`'s thread
// (see deliver()).
template<typename F, typename Done> void run(F &&job, QObject *context, Done &&done)
{
    deliver(QtConcurrent::run(QThreadPool::globalInstance(), std::forward<F>(job)), context, std::forward<Done>(done));
}

// Hands the pages the allocator holds free back to the system. The memory a
// pool thread freed stays with its allocation arena, counted in the
// process's resident size, until this is called: after a rare, very large
// transient (a huge answer read into a document) it is worth it, on the
// thread that made the garbage. It locks each arena in turn; not for hot paths.
void returnFreedMemory();

// Lets go of `value` on the global pool: a large structure of many small
// blocks (a parsed patch, its rows) costs the main thread nothing to drop.
template<typename T> void release(T value)
{
    QThreadPool::globalInstance()->start([held = std::move(value)]() mutable { held = T(); });
}

} // namespace Background
