#pragma once

#include <QtGlobal>
#include <atomic>

// The bytes of streamed output that have been handed on to be kept but are
// not kept yet: the component that keeps them counts them in when they are
// handed over and out once they are written, from whatever thread; a reader
// upstream looks at the count and stops taking output while it is too high,
// so a flood waits in the writer's pipe instead of in memory.
class OutputBacklog final
{
public:
    void add(qint64 bytes) { m_bytes.fetch_add(bytes, std::memory_order_relaxed); }
    void remove(qint64 bytes) { m_bytes.fetch_sub(bytes, std::memory_order_relaxed); }
    qint64 bytes() const { return m_bytes.load(std::memory_order_relaxed); }

private:
    std::atomic<qint64> m_bytes {0};
};
