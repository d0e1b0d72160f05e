/*
 * Keeps every named thread pool in one process-wide list under one mutex, and on the first pool
 * made registers a post routine that waits for the jobs of all of them when the application object
 * goes. On glibc it can also hand free allocator pages back to the system.
 */
#include "core/common/Background.h"

#include <QList>
#include <QMutex>
#include <list>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

QMutex &namedPoolsMutex()
{
    static QMutex mutex;
    return mutex;
}

// The pools made so far; they go at exit, after the application object.
std::list<QThreadPool> &namedPools()
{
    // A std::list does not move its elements when one is added, so the pointer handed out for each
    // pool stays valid.
    static std::list<QThreadPool> pools;
    return pools;
}

void waitForNamedPools()
{
    // The pointers are copied under the lock and waited on outside it, so a running job that asks
    // for a new pool does not block on the mutex.
    QList<QThreadPool *> pools;
    {
        QMutexLocker lock(&namedPoolsMutex());
        for (QThreadPool &pool : namedPools())
            pools.append(&pool);
    }
    for (QThreadPool *pool : pools)
        pool->waitForDone();
}

} // namespace

QThreadPool *Background::namedPool(const QString &name, int maxThreadCount, int expiryTimeoutMs)
{
    QMutexLocker lock(&namedPoolsMutex());
    if (namedPools().empty())
        qAddPostRoutine(waitForNamedPools);
    QThreadPool &pool = namedPools().emplace_back();
    pool.setObjectName(name);
    pool.setMaxThreadCount(maxThreadCount);
    pool.setExpiryTimeout(expiryTimeoutMs);
    return &pool;
}

void Background::returnFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}
