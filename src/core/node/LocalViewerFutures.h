#pragma once

#include "core/common/Background.h"

#include <QFuture>
#include <QObject>
#include <utility>

// Waiting on a handler's future, whichever thread finishes it. The future is
// followed from the thread of a context object with an event loop (see
// Background::whenEnded), never through a continuation attached to it.
namespace LocalViewerFutures {

// The value of a future that has ended, or `fallback` when it ended without
// one (cancelled, its producer went away, or it threw).
template<typename T> T valueOr(QFuture<T> ended, T fallback)
{
    if (ended.isCanceled() || ended.resultCount() == 0)
        return fallback;
    try {
        return ended.result();
    } catch (...) {
        return fallback;
    }
}

// Calls `done` once the future has ended: with its value, or with `fallback`
// when it ended without one; on `context`'s thread, from its event loop.
// Never called when the context goes first: `done` is let go with what it
// holds (a promise it was to finish then ends cancelled).
template<typename T, typename Done> void whenDone(QFuture<T> future, T fallback, QObject *context, Done done)
{
    Background::whenEnded(
        std::move(future), context, [fallback = std::move(fallback), done = std::move(done)](QFuture<T> ended) mutable {
            done(valueOr(std::move(ended), std::move(fallback)));
        });
}

// The same for an action: `done()` once it has ended, however it ended.
template<typename Done> void whenDone(QFuture<void> future, QObject *context, Done done)
{
    Background::whenEnded(
        std::move(future), context, [done = std::move(done)](const QFuture<void> &) mutable { done(); });
}

} // namespace LocalViewerFutures
