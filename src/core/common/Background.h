#pragma once

#include <QCoreApplication>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

// Background work with the result handed back to the thread of a context
// object (usually the main thread). Short jobs share the global pool; a job
// that waits on child processes goes to the pool for blocking work.
namespace Background {

// Threads for jobs that wait on child processes (agent-tool calls, health
// checks, git captures, login-shell probes). Such a job may block for minutes
// until its child ends or is stopped, so it gets a thread of its own here and
// never holds one of the global pool's few threads. Quitting waits for the
// jobs still running, as it does for the global pool: when the application
// object goes, while everything those jobs use still exists (waiting only
// in the pool's own destructor at exit came after the jobs' own statics
// were gone).
inline QThreadPool *blockingPool()
{
    static QThreadPool pool;
    static const bool configured = [] {
        pool.setObjectName(QStringLiteral("tessaron.blocking"));
        pool.setMaxThreadCount(64);
        qAddPostRoutine([] { blockingPool()->waitForDone(); });
        return true;
    }();
    Q_UNUSED(configured);
    return &pool;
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

namespace detail {

    // Calls `call` now, on the context's thread, or, for a result that arrived
    // before its continuation was fully attached, from that thread's event loop.
    template<typename Call> void callOnContext(const QPointer<QObject> &guard, bool early, Call &&call)
    {
        if (!guard)
            return;
        if (!early) {
            call();
            return;
        }
        QMetaObject::invokeMethod(
            guard.data(),
            [guard, call = std::forward<Call>(call)]() mutable {
                if (guard)
                    call();
            },
            Qt::QueuedConnection);
    }

} // namespace detail

// Hands the result of `future` to `done(result)` on `context`'s thread, always
// from that thread's event loop and never inside this call. (A continuation
// attached to a future that has already finished runs at once when the caller
// is on the context's thread: a view model would then publish its result
// before the call that asked for it has returned, ahead of its own "loading".
// Such an early result is posted to the event loop instead.) Nothing is
// delivered when the context has gone away in the meantime.
template<typename R, typename Done> void deliver(QFuture<R> future, QObject *context, Done &&done)
{
    QPointer<QObject> guard(context);
    auto attached = std::make_shared<std::atomic_bool>(false);
    if constexpr (std::is_void_v<R>) {
        future.then(context, [guard, attached, done = std::forward<Done>(done)]() mutable {
            detail::callOnContext(guard, !attached->load(), std::move(done));
        });
    } else {
        future.then(context, [guard, attached, done = std::forward<Done>(done)](R result) mutable {
            detail::callOnContext(guard, !attached->load(),
                [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
        });
    }
    attached->store(true);
}

// Runs `job` in the background, then `done(result)` on `context`'s thread
// (see deliver()).
template<typename F, typename Done> void run(F &&job, QObject *context, Done &&done)
{
    deliver(QtConcurrent::run(QThreadPool::globalInstance(), std::forward<F>(job)), context, std::forward<Done>(done));
}

} // namespace Background
