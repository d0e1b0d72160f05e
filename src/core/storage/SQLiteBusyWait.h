#pragma once

#include <chrono>
#include <optional>

struct sqlite3;

// How a connection waits for a lock that another connection holds (another
// program's: an open sqlite3 shell in a transaction, a backup or checkpoint
// tool): a statement that meets it tries again and again, for at most
// `limit`, before it fails as busy.
//
// Waits do not add up. Once a wait has run out, a statement that meets the
// lock again soon after (within `limit` of the last refusal) fails at once,
// until one gets through: a lock held for long costs the writes queued
// behind it one wait in all, not one each, and an end that stores its last
// writes waits for it once.
//
// Used on the thread of its connection only.
class SQLiteBusyWait final
{
public:
    explicit SQLiteBusyWait(std::chrono::milliseconds limit) : m_limit(limit) { }
    SQLiteBusyWait(const SQLiteBusyWait &) = delete;
    SQLiteBusyWait &operator=(const SQLiteBusyWait &) = delete;

    // Makes this object the busy handler of `connection` (in place of any
    // busy time-out), for as long as both exist.
    void install(sqlite3 *connection);
    // A statement got through: the next one that meets a lock waits again.
    void gotThrough() { m_refusedAt.reset(); }

private:
    using Clock = std::chrono::steady_clock;
    static int onBusy(void *self, int attempt);
    bool waitOnce(int attempt);

    std::chrono::milliseconds m_limit;
    Clock::time_point m_waitBegan;
    bool m_refusing = false; // the wait under way fails at once
    std::optional<Clock::time_point> m_refusedAt; // the last refusal, until one gets through
};
