#include "core/analytics/AnalyticsBackground.h"

#include "core/common/Background.h"

#include <QCoreApplication>
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace AnalyticsBackground {

namespace {
    constexpr int kNiceValue = 10;
} // namespace

QThreadPool *pool()
{
    // Quitting waits for a pass still running while what it uses exists.
    static QThreadPool *const pool = Background::namedPool(QStringLiteral("tessaron.analytics"), 2);
    return pool;
}

void lowerCurrentThreadPriority()
{
    thread_local bool lowered = false;
    if (lowered)
        return;
    lowered = true;
    // On Linux a thread's nice value is its own; a pool thread keeps it.
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, thread);
    if (errno == 0 && current < kNiceValue)
        ::setpriority(PRIO_PROCESS, thread, kNiceValue);
}

} // namespace AnalyticsBackground
