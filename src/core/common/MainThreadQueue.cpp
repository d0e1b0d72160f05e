#include "core/common/MainThreadQueue.h"

#include "core/common/TurnAllowance.h"

#include <QCoreApplication>
#include <QMutex>
#include <QObject>
#include <QPromise>
#include <QThread>
#include <deque>
#include <memory>
#include <utility>

namespace {

// Calls its function once: when fired, or else when it goes.
class Settle final
{
public:
    explicit Settle(std::function<void()> settled) : m_settled(std::move(settled)) { }
    ~Settle() { fire(); }
    Q_DISABLE_COPY_MOVE(Settle)

    void fire()
    {
        if (const std::function<void()> settled = std::exchange(m_settled, nullptr))
            settled();
    }

private:
    std::function<void()> m_settled;
};

struct Queued
{
    std::function<void()> work;
    std::shared_ptr<Settle> settle;
};

} // namespace

struct MainThreadQueue::Shared
{
    mutable QMutex mutex;
    QObject *context = nullptr; // lives on the main thread; null once closed
    std::deque<Queued> queued; // work posted from other threads, in order
    bool drainPosted = false; // a drain() is on its way to the main thread

    // Runs queued work on the main thread while the turn's allowance lasts
    // (one piece at least); posts itself again while work is left.
    static void drain(const std::shared_ptr<Shared> &shared)
    {
        for (bool first = true;; first = false) {
            Queued next;
            {
                QMutexLocker lock(&shared->mutex);
                if (!shared->context || shared->queued.empty()) {
                    shared->drainPosted = false;
                    return;
                }
                if (!first && !TurnAllowance::allows()) {
                    QMetaObject::invokeMethod(
                        shared->context, [shared] { drain(shared); }, Qt::QueuedConnection);
                    return;
                }
                next = std::move(shared->queued.front());
                shared->queued.pop_front();
            }
            next.work();
            next.settle->fire();
        }
    }
};

MainThreadQueue::MainThreadQueue() : m_shared(std::make_shared<Shared>())
{
    m_shared->context = new QObject;
    if (QCoreApplication *application = QCoreApplication::instance())
        m_shared->context->moveToThread(application->thread());
}

MainThreadQueue::~MainThreadQueue()
{
    close();
}

QFuture<void> MainThreadQueue::run(std::function<void()> work) const
{
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    // Dropped with the work when the queue is closed: the promise then goes
    // unfinished and the future ends cancelled.
    post(
        [promise, work = std::move(work)] {
            work();
            promise->finish();
        },
        nullptr);
    return future;
}

void MainThreadQueue::post(std::function<void()> work, std::function<void()> settled) const
{
    auto settle = std::make_shared<Settle>(std::move(settled));
    QMutexLocker lock(&m_shared->mutex);
    QObject *context = m_shared->context;
    if (!context) {
        lock.unlock();
        work = nullptr;
        settle->fire();
        return;
    }
    if (QThread::currentThread() == context->thread()) {
        lock.unlock();
        work();
        settle->fire();
        return;
    }
    // Dropped when the queue closes first: the work and its settling then go
    // without running, which settles it.
    m_shared->queued.push_back({std::move(work), std::move(settle)});
    if (!std::exchange(m_shared->drainPosted, true)) {
        QMetaObject::invokeMethod(
            context, [shared = m_shared] { Shared::drain(shared); }, Qt::QueuedConnection);
    }
}

void MainThreadQueue::close()
{
    QObject *context = nullptr;
    std::deque<Queued> dropped;
    {
        QMutexLocker lock(&m_shared->mutex);
        context = std::exchange(m_shared->context, nullptr);
        dropped.swap(m_shared->queued);
    }
    // Settled here, outside the lock.
    dropped.clear();
    if (!context)
        return;
    // Deleting the context discards the calls queued for it.
    if (QThread::currentThread() == context->thread())
        delete context;
    else
        context->deleteLater();
}

bool MainThreadQueue::isClosed() const
{
    QMutexLocker lock(&m_shared->mutex);
    return m_shared->context == nullptr;
}
