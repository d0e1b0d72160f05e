#include "TestSupport.h"
#include "core/common/Actor.h"
#include "core/common/Background.h"
#include "core/common/Cancellation.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QPromise>
#include <QTimer>
#include <QtTest>
#include <thread>

using namespace std::chrono_literals;

class ConcurrencyTest : public QObject
{
    Q_OBJECT

private slots:
    void callRunsOnTheActorThread()
    {
        Actor actor(QStringLiteral("test.actor"));
        QThread *ranOn = nullptr;
        auto future = actor.call([&] {
            ranOn = QThread::currentThread();
            return 7;
        });
        QVERIFY(TestSupport::waitForFuture(future));
        QCOMPARE(future.result(), 7);
        QCOMPARE(ranOn, actor.thread());
        QVERIFY(ranOn != QThread::currentThread());
    }

    void coroutineRunsInterleaveAtAwaits()
    {
        Actor actor(QStringLiteral("test.actor"));
        // Touched only on the actor thread.
        auto log = std::make_shared<QStringList>();
        auto secondStarted = std::make_shared<bool>(false);
        auto pause = [](std::chrono::milliseconds length) -> QCoro::Task<> {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(length);
            co_await timer;
        };
        // The first run ends only once the second has started: it can only
        // end if the actor takes the second up while the first awaits.
        auto first = actor.call([=]() -> QCoro::Task<int> {
            log->append(QStringLiteral("a:start"));
            while (!*secondStarted)
                co_await pause(5ms);
            log->append(QStringLiteral("a:end"));
            co_return 1;
        });
        auto second = actor.call([=]() -> QCoro::Task<int> {
            log->append(QStringLiteral("b:start"));
            *secondStarted = true;
            co_await pause(30ms);
            log->append(QStringLiteral("b:end"));
            co_return 1;
        });
        QVERIFY(TestSupport::waitForFuture(first));
        QVERIFY(TestSupport::waitForFuture(second));
        auto snapshot = actor.call([log] { return *log; });
        QVERIFY(TestSupport::waitForFuture(snapshot));
        QCOMPARE(snapshot.result(), (QStringList {"a:start", "b:start", "a:end", "b:end"}));
    }

    void mainThreadCoroutineResumesOnMainThread()
    {
        Actor actor(QStringLiteral("test.actor"));
        QThread *resumedOn = nullptr;
        int value = 0;
        auto flow = [&]() -> QCoro::Task<> {
            auto pending = actor.call([] { return 41; });
            value = co_await pending;
            resumedOn = QThread::currentThread();
        };
        flow();
        QVERIFY(TestSupport::waitUntil([&] { return resumedOn != nullptr; }));
        QCOMPARE(resumedOn, QThread::currentThread());
        QCOMPARE(value, 41);
    }

    void exceptionsReachTheFuture()
    {
        Actor actor(QStringLiteral("test.actor"));
        auto future = actor.call([]() -> int { throw CancelledError(); });
        QVERIFY(TestSupport::waitUntil([&] { return future.isFinished(); }));
        QVERIFY_THROWS_EXCEPTION(CancelledError, future.result());
    }

    void cancellationTokenIsShared()
    {
        CancellationToken token;
        const CancellationToken copy = token;
        QVERIFY(!copy.isCancelled());
        token.cancel();
        QVERIFY(copy.isCancelled());
        QVERIFY_THROWS_EXCEPTION(CancelledError, copy.throwIfCancelled());
        QVERIFY(!(CancellationToken() == token));
    }

    void backgroundResultArrivesOnContextThread()
    {
        QObject context;
        QThread *jobThread = nullptr;
        QThread *doneThread = nullptr;
        int result = 0;
        Background::run(
            [&] {
                jobThread = QThread::currentThread();
                return 5;
            },
            &context,
            [&](int value) {
                doneThread = QThread::currentThread();
                result = value;
            });
        QVERIFY(TestSupport::waitUntil([&] { return doneThread != nullptr; }));
        QCOMPARE(result, 5);
        QCOMPARE(doneThread, QThread::currentThread());
        QVERIFY(jobThread != QThread::currentThread());
    }

    void backgroundResultNeverArrivesInsideTheCall()
    {
        // A job that has already finished when its result is asked for (a
        // quick job on a loaded machine) still hands the result over from the
        // event loop, after the caller has returned.
        QObject context;
        QStringList order;
        Background::deliver(
            QtFuture::makeReadyFuture(5), &context, [&](int value) { order << QStringLiteral("value %1").arg(value); });
        QFutureInterface<void> finished;
        finished.reportStarted();
        finished.reportFinished();
        Background::deliver(finished.future(), &context, [&] { order << QStringLiteral("void"); });
        order << QStringLiteral("returned");
        QVERIFY(TestSupport::waitUntil([&] { return order.size() == 3; }));
        QCOMPARE(order, QStringList({"returned", "value 5", "void"}));

        // ... and not at all when the context goes before the event loop runs.
        auto gone = std::make_unique<QObject>();
        bool delivered = false;
        Background::deliver(QtFuture::makeReadyFuture(1), gone.get(), [&](int) { delivered = true; });
        gone.reset();
        TestSupport::drainMainThread();
        QVERIFY(!delivered);
    }

    // A job that ends while its result is asked for (the caller attaches just
    // as another thread finishes the future) hands it over once, and nothing
    // breaks; a continuation attached with QFuture::then in that moment runs
    // twice in Qt 6.4 and crashes.
    void backgroundResultArrivesOnceWhenTheJobEndsMeanwhile()
    {
        QObject context;
        constexpr int rounds = 3000;
        QList<int> delivered;
        TestSupport::takeUpFuturesEndingMeanwhile(rounds, 0, [&](int, QFuture<int> future) {
            Background::deliver(future, &context, [&](int value) { delivered.append(value); });
        });
        QVERIFY(TestSupport::waitUntil([&] { return delivered.size() >= rounds; }));
        TestSupport::drainMainThread();
        QCOMPARE(delivered.size(), rounds);
        for (int round = 0; round < rounds; ++round)
            QCOMPARE(delivered.at(round), round);
    }

    void endedFutureIsHandedOverOnceWhenItEndsMeanwhile()
    {
        // Ended with a value or cancelled (its promise went away) just as it
        // is taken up: handed over once either way, in order.
        QObject context;
        constexpr int rounds = 3000;
        QList<int> handedOver;
        TestSupport::takeUpFuturesEndingMeanwhile(rounds, 4, [&](int, QFuture<int> future) {
            Background::whenEnded(future, &context,
                [&](const QFuture<int> &ended) { handedOver.append(ended.isCanceled() ? -1 : ended.result()); });
        });
        QVERIFY(TestSupport::waitUntil([&] { return handedOver.size() >= rounds; }));
        TestSupport::drainMainThread();
        QCOMPARE(handedOver.size(), rounds);
        for (int round = 0; round < rounds; ++round)
            QCOMPARE(handedOver.at(round), round % 4 == 3 ? -1 : round);
    }

    void backgroundResultDroppedWhenContextIsGone()
    {
        auto context = std::make_unique<QObject>();
        bool delivered = false;
        QSemaphore release;
        Background::run([&] { release.acquire(); }, context.get(), [&] { delivered = true; });
        context.reset();
        release.release();
        QThreadPool::globalInstance()->waitForDone();
        TestSupport::drainMainThread();
        QVERIFY(!delivered);
    }
};

QTEST_GUILESS_MAIN(ConcurrencyTest)
#include "tst_concurrency.moc"
