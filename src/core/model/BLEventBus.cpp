#include "core/model/BLEventBus.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <utility>

struct BLEventSubscription::Entry
{
    BLEventBus::Handler handler;
    bool onMainLoop = false;
    bool active = true;
    // A main-loop subscriber's events on their way: those sent before the
    // next turn of the main loop are delivered there together, in order.
    QList<BL_Event> pending;
};

BLEventSubscription &BLEventSubscription::operator=(BLEventSubscription &&other) noexcept
{
    if (this != &other) {
        cancel();
        m_entry = std::move(other.m_entry);
    }
    return *this;
}

BLEventSubscription::~BLEventSubscription()
{
    cancel();
}

void BLEventSubscription::cancel()
{
    if (m_entry) {
        m_entry->active = false;
        m_entry.reset();
    }
}

bool BLEventSubscription::isActive() const
{
    return m_entry && m_entry->active;
}

BLEventBus::BLEventBus() = default;
BLEventBus::~BLEventBus() = default;

BLEventBus &BLEventBus::shared()
{
    static BLEventBus bus; // thread-safe one-time creation
    return bus;
}

BLEventSubscription BLEventBus::subscribe(Handler handler)
{
    return add(std::move(handler), false);
}

BLEventSubscription BLEventBus::subscribeOnMainLoop(Handler handler)
{
    return add(std::move(handler), true);
}

BLEventSubscription BLEventBus::add(Handler handler, bool onMainLoop)
{
    // Drop entries whose tokens are gone.
    m_entries.erase(
        std::remove_if(m_entries.begin(), m_entries.end(), [](const auto &entry) { return !entry->active; }),
        m_entries.end());
    auto entry = std::make_shared<BLEventSubscription::Entry>();
    entry->handler = std::move(handler);
    entry->onMainLoop = onMainLoop;
    m_entries.push_back(entry);
    return BLEventSubscription(entry);
}

void BLEventBus::send(const BL_Event &event)
{
    // A snapshot, so a subscriber added while this event is delivered does not
    // see it, and a nested send walks the same list from the start.
    const auto entries = m_entries;
    for (const auto &entry : entries) {
        if (!entry->active)
            continue;
        if (!entry->onMainLoop) {
            entry->handler(event);
            continue;
        }
        QCoreApplication *application = QCoreApplication::instance();
        if (!application)
            continue;
        entry->pending.append(event);
        if (entry->pending.size() > 1)
            continue; // its delivery is on its way
        std::weak_ptr<BLEventSubscription::Entry> weak = entry;
        QMetaObject::invokeMethod(
            application,
            [weak] {
                const auto alive = weak.lock();
                if (!alive)
                    return;
                // What the handler sends meanwhile waits for a later turn.
                const QList<BL_Event> events = std::exchange(alive->pending, {});
                for (const BL_Event &sent : events) {
                    if (!alive->active)
                        return;
                    alive->handler(sent);
                }
            },
            Qt::QueuedConnection);
    }
}
