#pragma once

#include <QFuture>
#include <functional>
#include <memory>

// Runs work on the main thread, one piece after another in the order given.
// Work from other threads runs while the main thread's allowance for the turn
// of its event loop lasts (see TurnAllowance), one piece at least, and goes
// on at the next turn, however much of it is waiting.
// Once closed, work still queued is dropped (its future ends cancelled) and
// later work is dropped at once, so an owner that goes never has work of its
// run afterwards, and a coroutine waiting for the main thread while the main
// thread waits for it is released instead of left hanging.
class MainThreadQueue final
{
public:
    MainThreadQueue();
    ~MainThreadQueue(); // closes
    MainThreadQueue(const MainThreadQueue &) = delete;
    MainThreadQueue &operator=(const MainThreadQueue &) = delete;

    // Runs `work` on the main thread (at once when called there); the future
    // finishes after it has returned. Callable from any thread.
    QFuture<void> run(std::function<void()> work) const;
    // Runs `work` as run() does, then calls `settled()` on the main thread;
    // when the work is dropped instead, calls `settled()` where it is dropped
    // (at once when the queue is closed already). Once either way. For a
    // caller on another thread that needs to know when its work is done:
    // nothing it waits on has to be attached to a future that the main
    // thread is finishing meanwhile.
    void post(std::function<void()> work, std::function<void()> settled) const;
    // Drops queued and later work. Callable from any thread; from the main
    // thread queued work is dropped before it returns.
    void close();
    bool isClosed() const;

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};
