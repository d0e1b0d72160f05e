// The bridge's hand-over to the GUI thread, over the Qt event loop.
#include "core/terminal/tessaron_ghostty_bridge.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <memory>
#include <utility>

namespace {

// Work handed over to the main thread runs once: from its event loop, or,
// when the hand-over is dropped before it ran (the application ending with
// it still queued), as it is dropped, so it still frees what it holds.
class HandedOver final
{
public:
    HandedOver(void (*work)(void *), void *argument) : m_work(work), m_argument(argument) { }
    HandedOver(const HandedOver &) = delete;
    HandedOver &operator=(const HandedOver &) = delete;
    ~HandedOver()
    {
        if (m_work)
            m_work(m_argument);
    }
    // Gives the work back without running it.
    std::pair<void (*)(void *), void *> take() { return {std::exchange(m_work, nullptr), m_argument}; }
    void run()
    {
        const auto [work, argument] = take();
        work(argument);
    }

private:
    void (*m_work)(void *);
    void *m_argument;
};

} // namespace

extern "C" bool tessaron_ghostty_on_main_thread(void)
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

extern "C" void tessaron_ghostty_main_async(void (*work)(void *), void *argument)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        // No event loop to hand over to: the work still runs so it frees what it holds.
        work(argument);
        return;
    }
    QMetaObject::invokeMethod(
        app, [handedOver = std::make_shared<HandedOver>(work, argument)] { handedOver->run(); }, Qt::QueuedConnection);
}

extern "C" void tessaron_ghostty_main_sync(void (*work)(void *), void *argument)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || tessaron_ghostty_on_main_thread()) {
        work(argument);
        return;
    }
    QMetaObject::invokeMethod(
        app, [work, argument] { work(argument); }, Qt::BlockingQueuedConnection);
}

extern "C" void tessaron_ghostty_main_after(unsigned delay_us, void (*work)(void *), void *argument)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        work(argument);
        return;
    }
    if (!tessaron_ghostty_on_main_thread()) {
        // Timers belong to the thread that starts them: hand the start over.
        QMetaObject::invokeMethod(
            app,
            [delay_us, handedOver = std::make_shared<HandedOver>(work, argument)] {
                const auto [work, argument] = handedOver->take();
                tessaron_ghostty_main_after(delay_us, work, argument);
            },
            Qt::QueuedConnection);
        return;
    }
    // A precise timer: the coarse kind may stretch a short pause by 5%, and
    // rounds it to whole milliseconds anyway.
    QTimer::singleShot(std::chrono::milliseconds((delay_us + 999) / 1000), Qt::PreciseTimer, app,
        [handedOver = std::make_shared<HandedOver>(work, argument)] { handedOver->run(); });
}
