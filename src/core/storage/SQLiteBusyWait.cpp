#include "core/storage/SQLiteBusyWait.h"

#include "core/common/Logging.h"

#include <algorithm>
#include <iterator>
#include <sqlite3.h>
#include <thread>

void SQLiteBusyWait::install(sqlite3 *connection)
{
    sqlite3_busy_handler(connection, &SQLiteBusyWait::onBusy, this);
}

int SQLiteBusyWait::onBusy(void *self, int attempt)
{
    return static_cast<SQLiteBusyWait *>(self)->waitOnce(attempt) ? 1 : 0;
}

bool SQLiteBusyWait::waitOnce(int attempt)
{
    const Clock::time_point now = Clock::now();
    if (attempt == 0) {
        // A statement meets the lock: a wait of its own, unless one has just
        // run out in vain.
        m_refusing = m_refusedAt && now - *m_refusedAt < m_limit;
        m_waitBegan = now;
        if (!m_refusing)
            qCDebug(lcStorage) << "the task database is locked by another connection; waiting up to" << m_limit.count()
                               << "ms for it";
    }
    const auto waited = now - m_waitBegan;
    if (m_refusing || waited >= m_limit) {
        m_refusedAt = now;
        return false;
    }
    // Short pauses first, so that a lock let go soon is taken soon; never
    // past the limit.
    static constexpr int kPausesMs[] = {1, 2, 5, 10, 20, 50};
    const auto pause = std::chrono::milliseconds(attempt < int(std::size(kPausesMs)) ? kPausesMs[attempt] : 100);
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, m_limit - waited));
    return true;
}
