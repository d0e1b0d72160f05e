// How much of a program's output may wait between a terminal's reader and its
// screen.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

namespace termlib {

// A backlog bounded only by bytes holds seconds of output when each byte is
// slow to draw (a flood of short lines scrolls the screen once per line), and
// an interrupted program's last output then keeps its prompt away that long.
// So the bound follows the rate at which the screen takes output in: it holds
// about kTime of it, between kMinimumBytes and kMaximumBytes. The reader
// stops reading at the bound and the program waits on its terminal, as it
// would on any terminal that draws slower than it writes.
//
// The screen side (the GUI thread) reports every tick; the reader thread
// reads the bound.
class OutputBacklog
{
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kTime {100};
    static constexpr size_t kMinimumBytes = 16 * 1024;
    static constexpr size_t kMaximumBytes = 4 * 1024 * 1024;
    // Until a rate is known: a bound that a slow screen takes in well under
    // half a second, and a fast one in a few milliseconds.
    static constexpr size_t kInitialBytes = 64 * 1024;

    // A tick at `now` fed `fedBytes` to the screen and left output waiting or
    // not. When output waited before and after it, the time since the last
    // tick is the time those bytes took, painting and everything else on the
    // thread included; a tick that ran out of output says nothing of the rate.
    void tickEnded(size_t fedBytes, bool outputWaits, Clock::time_point now)
    {
        if (outputWaits && m_lastBackloggedTick) {
            const double seconds = std::chrono::duration<double>(now - *m_lastBackloggedTick).count();
            // A long gap is the screen idling, not its rate.
            if (seconds > 0 && seconds < 1.0) {
                const double sample = double(fedBytes) / seconds;
                m_bytesPerSecond = m_bytesPerSecond > 0 ? m_bytesPerSecond * 0.75 + sample * 0.25 : sample;
                const double bound = m_bytesPerSecond * std::chrono::duration<double>(kTime).count();
                m_limit.store(std::clamp(size_t(bound), kMinimumBytes, kMaximumBytes), std::memory_order_relaxed);
            }
        }
        m_lastBackloggedTick = outputWaits ? std::optional<Clock::time_point>(now) : std::nullopt;
    }

    // Bytes that may wait before the reader stops reading.
    size_t limit() const { return m_limit.load(std::memory_order_relaxed); }
    // The measured rate, 0 while none is known.
    double bytesPerSecond() const { return m_bytesPerSecond; }

private:
    std::optional<Clock::time_point> m_lastBackloggedTick;
    double m_bytesPerSecond = 0;
    std::atomic<size_t> m_limit {kInitialBytes};
};

} // namespace termlib
