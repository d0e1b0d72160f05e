#include "core/common/MainThreadQueue.h"

#include <QCoreApplication>
#include <QMutex>
#include <QObject>
#include <QPromise>
#include <QThread>
#include <utility>

struct MainThreadQueue::Shared
{
    mutable QMutex mutex;
    QObject *context = nullptr; // lives on the main thread; null once closed
};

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

} // namespace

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
    // Dropped with the context when the queue closes first: the work and its
    // settling then go without running, which settles it.
    QMetaObject::invokeMethod(
        context,
        [settle, work = std::move(work)] {
            work();
            settle->fire();
        },
        Qt::QueuedConnection);
}

void MainThreadQueue::close()
{
    QObject *context = nullptr;
    {
        QMutexLocker lock(&m_shared->mutex);
        context = std::exchange(m_shared->context, nullptr);
    }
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
