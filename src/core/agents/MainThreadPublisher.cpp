/*
 * Each overload wraps its events in a closure that sends them to the bus in list order and hands
 * it to the queue: run() where a future is returned, post() along with the settled callback
 * otherwise.
 */
#include "core/agents/MainThreadPublisher.h"

MainThreadPublisher::MainThreadPublisher(BLEventBus &bus) : m_bus(bus)
{
}

QFuture<void> MainThreadPublisher::publish(QList<BL_Event> events) const
{
    // The closure keeps only a pointer to the bus, so running it reads nothing of the publisher
    // itself.
    BLEventBus *bus = &m_bus;
    return m_queue.run([bus, events = std::move(events)] {
        for (const BL_Event &event : events)
            bus->send(event);
    });
}

void MainThreadPublisher::publish(BL_Event event, std::function<void()> settled) const
{
    BLEventBus *bus = &m_bus;
    m_queue.post([bus, event = std::move(event)] { bus->send(event); }, std::move(settled));
}

void MainThreadPublisher::publish(QList<BL_Event> events, std::function<void()> settled) const
{
    BLEventBus *bus = &m_bus;
    m_queue.post(
        [bus, events = std::move(events)] {
            for (const BL_Event &event : events)
                bus->send(event);
        },
        std::move(settled));
}

QFuture<void> MainThreadPublisher::runOnMainThread(std::function<void()> work) const
{
    return m_queue.run(std::move(work));
}
