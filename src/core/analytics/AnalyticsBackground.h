#pragma once

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <utility>

// The analytics' file passes run here: a small pool of its own whose threads
// run at a low scheduling priority, so reading many logs never competes with
// the window for the processor.
namespace AnalyticsBackground {

QThreadPool *pool();
// Lowers the calling thread's priority once (the pool's threads only).
void lowerCurrentThreadPriority();

template<typename F> auto run(F &&job)
{
    return QtConcurrent::run(pool(), [job = std::forward<F>(job)]() mutable {
        lowerCurrentThreadPriority();
        return job();
    });
}

} // namespace AnalyticsBackground
