/*
 * Tests the asynchronous helpers. CoroutineScope runs spawned tasks and counts the ones still
 * running. Actor runs calls on its own thread and shuts down within a time limit. futureResult
 * makes a QFuture awaitable. MainThreadQueue hands work to the main thread in order and can be
 * closed. The InFlight guards hold a flag or a set entry for the length of a scope. Each case
 * waits through TestSupport helpers that turn the event loop, so coroutines resumed by timers or
 * cross-thread futures make progress while the case polls.
 */
#include "TestSupport.h"
#include "core/common/Actor.h"
#include "core/common/CoroutineScope.h"
#include "core/common/FutureResult.h"
#include "core/common/InFlight.h"
#include "core/common/MainThreadQueue.h"

#include <QCoroTimer>
#include <QPromise>
#include <QSet>
#include <QTimer>
#include <QUuid>
#include <QtTest>
#include <atomic>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// The QTimer lives in the coroutine frame. Awaiting it needs an event loop on the current thread,
// so it serves the main thread and an actor's thread alike.
QCoro::Task<> sleepFor(std::chrono::milliseconds interval)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(interval);
    co_await timer;
}

} // namespace

class AsyncToolkitTest : public QObject
{
    Q_OBJECT

private slots:
    void spawnedErrorsAreLoggedAndCounted_data()
    {
        QTest::addColumn<bool>("cancelled");
        QTest::newRow("an error is a warning") << false;
        QTest::newRow("a cancellation is quiet") << true;
    }
    // The warning must match both the scope's name and the exception text, and a cancellation is
    // expected to produce none. In both rows the running count drops from one to zero, and ended
    // shows the body ran past its await before throwing.
    void spawnedErrorsAreLoggedAndCounted()
    {
        QFETCH(bool, cancelled);
        CoroutineScope scope(QStringLiteral("test.scope"));
        bool ended = false;
        auto failing = [](bool cancelled, bool *ended) -> QCoro::Task<> {
            co_await sleepFor(10ms);
            *ended = true;
            if (cancelled)
                throw CancelledError();
            throw std::runtime_error("disk on fire");
        };
        if (!cancelled)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("test.scope.*disk on fire")));
        // The count is 1 right after spawn because the task is suspended in sleepFor.
        scope.spawn(failing(cancelled, &ended));
        QCOMPARE(scope.runningCount(), 1);
        QVERIFY(TestSupport::waitUntil([&] { return scope.runningCount() == 0; }));
        QVERIFY(ended);
    }

    // The owner's shutdown cancels the coroutines' token, waits for them to
    // end and stops the thread; later calls end cancelled at once.
    void actorShutdownEndsItsCoroutines()
    {
        Actor actor(QStringLiteral("test.actor"));
        // Shared atomics, because the coroutine writes them on the actor thread while the case
        // reads them on the main thread.
        auto sawCancellation = std::make_shared<std::atomic<bool>>(false);
        auto started = std::make_shared<std::atomic<bool>>(false);
        const CancellationToken token = actor.shutdownToken();
        auto waiting = actor.call([token, sawCancellation, started]() -> QCoro::Task<int> {
            *started = true;
            while (!token.isCancelled())
                co_await sleepFor(5ms);
            *sawCancellation = true;
            co_return 1;
        });
        // Waiting for the start makes shutdown cancel a running coroutine, not one still queued.
        QVERIFY(TestSupport::waitUntil([&] { return started->load(); }));
        QVERIFY(actor.shutdown(5s));
        QVERIFY(*sawCancellation);
        QVERIFY(waiting.isFinished());
        QCOMPARE(waiting.result(), 1);

        // After shutdown, call hands back a future that is already finished and cancelled.
        const QFuture<int> late = actor.call([] { return 2; });
        QVERIFY(late.isFinished());
        QVERIFY(late.isCanceled());
    }

    // A call posted before the shutdown still runs, and a coroutine it starts
    // is waited for like the others.
    void actorShutdownRunsCallsPostedBefore()
    {
        Actor actor(QStringLiteral("test.actor"));
        const CancellationToken token = actor.shutdownToken();
        // The 50 ms sleep holds the actor thread, so shutdown comes while the second call is still
        // queued. That call must still run, see the token cancelled and return 2.
        auto busy = actor.call([] { QThread::msleep(50); });
        auto queued = actor.call([token]() -> QCoro::Task<int> {
            co_await sleepFor(5ms);
            while (!token.isCancelled())
                co_await sleepFor(5ms);
            co_return 2;
        });
        QVERIFY(actor.shutdown(5s));
        QVERIFY(actor.shutdown(5s)); // again: the thread has ended, nothing to wait for
        QVERIFY(busy.isFinished() && !busy.isCanceled());
        QVERIFY(queued.isFinished());
        QCOMPARE(queued.result(), 2);
    }

    void actorShutdownGivesUpAfterItsLimit()
    {
#ifdef __SANITIZE_ADDRESS__
        QSKIP("leaves the stuck coroutine's frame behind on purpose");
#endif
        Actor actor(QStringLiteral("test.actor"));
        // Started but never finished before shutdown, so the awaited future cannot end and
        // shutdown(50ms) returns false, logging how many coroutines it gave up on.
        auto stuck = std::make_shared<QPromise<void>>();
        stuck->start();
        QFuture<void> never = stuck->future();
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto waiting = actor.call([never, started]() -> QCoro::Task<> {
            *started = true;
            co_await futureResult(never);
        });
        QVERIFY(TestSupport::waitUntil([&] { return started->load(); }));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("stopped waiting for 1 coroutines")));
        QVERIFY(!actor.shutdown(50ms));
        // Released afterwards, the coroutine stays where it is (its thread is gone).
        stuck->finish();
    }

    void futureResultOfACancelledFutureThrows()
    {
        // A promise destroyed after start without finishing leaves its future cancelled, which is
        // how this case builds a cancelled QFuture.
        QFuture<int> cancelled;
        {
            QPromise<int> promise;
            promise.start();
            cancelled = promise.future();
        } // goes unfinished: cancelled
        bool threw = false;
        auto flow = [](QFuture<int> future, bool *threw) -> QCoro::Task<> {
            try {
                (void)co_await futureResult(future);
            } catch (const CancelledError &) {
                *threw = true;
            }
        };
        // Kept in a local for the whole wait, until the coroutine reaches its catch.
        QCoro::Task<> running = flow(cancelled, &threw);
        QVERIFY(TestSupport::waitUntil([&] { return threw; }));
    }

    // Both runs are posted from the actor thread. The second one's future comes back through the
    // call's result and is awaited here to check the order and the thread the work ran on.
    void mainThreadQueueRunsInOrderFromAnyThread()
    {
        MainThreadQueue queue;
        QStringList ran;
        QThread *ranOn = nullptr;
        Actor actor(QStringLiteral("test.actor"));
        auto posted = actor.call([&queue, &ran, &ranOn] {
            (void)queue.run([&ran] { ran.append(QStringLiteral("first")); });
            return queue.run([&ran, &ranOn] {
                ran.append(QStringLiteral("second"));
                ranOn = QThread::currentThread();
            });
        });
        QVERIFY(TestSupport::waitForFuture(posted));
        const QFuture<void> second = posted.result();
        QVERIFY(TestSupport::waitForFuture(second));
        QVERIFY(!second.isCanceled());
        QCOMPARE(ran, (QStringList {QStringLiteral("first"), QStringLiteral("second")}));
        QCOMPARE(ranOn, QThread::currentThread());

        // On the main thread itself the work runs at once.
        const QFuture<void> direct = queue.run([&ran] { ran.append(QStringLiteral("direct")); });
        // Finished before run returns, with no event loop turn.
        QVERIFY(direct.isFinished());
        QCOMPARE(ran.last(), QStringLiteral("direct"));
    }

    // The work is queued from the actor thread, and close comes before the main thread's loop
    // turns. So the queued future ends cancelled, a later run is cancelled at once, and draining
    // the loop runs neither.
    void closedMainThreadQueueDropsWork()
    {
        MainThreadQueue queue;
        bool ran = false;
        Actor actor(QStringLiteral("test.actor"));
        auto posted = actor.call([&queue, &ran] { return queue.run([&ran] { ran = true; }); });
        posted.waitForFinished();
        const QFuture<void> queued = posted.result();
        queue.close(); // before the main thread had a turn
        QVERIFY(queued.isFinished());
        QVERIFY(queued.isCanceled());
        const QFuture<void> later = queue.run([&ran] { ran = true; });
        QVERIFY(later.isCanceled());
        TestSupport::drainMainThread();
        QVERIFY(!ran);
        QVERIFY(queue.isClosed());
    }

    // Each guard calls its callback when it sets and again when it clears, so changes is 2 inside
    // the block and 4 after it.
    void inFlightMarksClearWhenTheScopeEnds()
    {
        bool refreshing = false;
        QSet<QUuid> inFlight;
        const QUuid id = QUuid::createUuid();
        int changes = 0;
        {
            InFlight flag(refreshing, [&] { ++changes; });
            InFlightEntry<QUuid> entry(inFlight, id, [&] { ++changes; });
            QVERIFY(refreshing);
            QVERIFY(inFlight.contains(id));
            QCOMPARE(changes, 2);
        }
        QVERIFY(!refreshing);
        QVERIFY(inFlight.isEmpty());
        QCOMPARE(changes, 4);
        // Leaving the scope by an exception clears the flag as well.
        try {
            InFlight flag(refreshing);
            throw std::runtime_error("thrown");
        } catch (const std::exception &) {
        }
        QVERIFY(!refreshing);
    }
};

QTEST_GUILESS_MAIN(AsyncToolkitTest)
#include "tst_asynctoolkit.moc"
