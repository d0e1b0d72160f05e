#pragma once

#include "core/common/MainThreadQueue.h"
#include "core/model/BLEventBus.h"

#include <QFuture>
#include <QList>
#include <functional>

// Carries the agent runtime's events to the main thread, where the bus
// delivers them synchronously. Publications still on their way when the
// publisher goes are dropped (their futures end cancelled), so a component
// never publishes on a bus after it has gone itself. The bus must outlive the
// publisher.
class MainThreadPublisher final
{
public:
    explicit MainThreadPublisher(BLEventBus &bus);
    ~MainThreadPublisher() = default;
    MainThreadPublisher(const MainThreadPublisher &) = delete;
    MainThreadPublisher &operator=(const MainThreadPublisher &) = delete;

    // Publishes the events one after another in one turn of the main thread;
    // the future finishes once the last publication has returned. Called on
    // the main thread, it publishes at once. Callable from any thread.
    QFuture<void> publish(QList<BL_Event> events) const;
    QFuture<void> publish(BL_Event event) const { return publish(QList<BL_Event> {std::move(event)}); }
    // Publishes the event as publish() does and calls `settled()` once: on the
    // main thread after the publication has returned, or when it is dropped.
    // For a caller on another thread that counts what is still on its way.
    void publish(BL_Event event, std::function<void()> settled) const;
    // The same for several events, published one after another in one turn.
    void publish(QList<BL_Event> events, std::function<void()> settled) const;
    // Runs `work` on the main thread (at once when called there); dropped,
    // like a publication, when the publisher goes first (the future then
    // ends cancelled).
    QFuture<void> runOnMainThread(std::function<void()> work) const;
    // Drops what is still on its way and everything published later: an
    // owner shutting down calls it first, so that its runs waiting for a
    // publication end (cancelled) while the main thread waits for them.
    void close() { m_queue.close(); }

private:
    BLEventBus &m_bus;
    MainThreadQueue m_queue;
};
