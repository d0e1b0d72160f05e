/*
 * Tests HealthUsageMonitor, which runs health checks and a model usage read, stores each result,
 * announces it with healthChanged or modelUsageChanged, and sends the health batch on as a
 * heartbeat. MonitorBench builds one monitor on top of tool doubles installed in a temporary home
 * and a pinned clock, and serves as the main node link and viewer status itself. It records every
 * ping, usage request, announced signal and heartbeat so that tests can count them afterwards. The
 * tests cover a one-time prefetch, refreshes that overlap a running heartbeat, the client node
 * path, how the health flag is derived, change-only usage storage, and work that finishes after
 * the monitor is destroyed.
 */
#include "../agenttools/AgentToolsFixture.h"
#include "StateDoubles.h"
#include "TestSupport.h"
#include "core/state/HealthUsageMonitor.h"

#include <QCoroSignal>
#include <QtTest>

using AgentToolsFixture::CodexBarStandIn;
using AgentToolsFixture::j;
// The two halves of the snapshot, as their signals announce them.
enum class Field { health, modelUsage };
using Status = HealthCheckResult::Status;

namespace {

// Fixed instant for the pinned clock; every locally stored check time is expected to equal it, or
// an offset from it.
const TimePoint kNow = TimePoint::fromUnixSeconds(1700000000);

// Keeps the titles in order, so comparing these lists also checks the order of the checks.
QStringList titles(const QList<HealthCheckResult> &results)
{
    QStringList list;
    for (const HealthCheckResult &result : results)
        list.append(result.title);
    return list;
}

// Runs a coroutine on by itself and says when it has ended.
QCoro::Task<> tracked(QCoro::Task<> task, std::shared_ptr<bool> done)
{
    co_await std::move(task);
    *done = true;
}

// A monitor whose checks and usage read find only the stand-ins installed in
// the temporary home, with stand-ins that record what they were asked.
struct MonitorBench final : MainNodeLink, LocalViewerStatus
{
    StateDoubles doubles;
    TestSupport::TemporaryHome home;
    TestSupport::PinnedClock clock {kNow};
    BrimlockStandIn brimlock;
    CodexBarStandIn codexbar;
    // Failed by default; its command and output text should reappear unchanged as the client
    // node's single health result.
    ClientNodePing ping {false, QStringLiteral("Ping Main Node"), QStringLiteral("No answer from the main node.")};
    ModelUsageAPIResponse mainNodeUsage;
    // Incremented by answerPing and answerUsage, so tests can tell how often the main node was
    // asked.
    int pings = 0;
    int usageRequests = 0;
    // The order in which the monitor's two change signals fired.
    QList<Field> published;
    // Parallel to heartbeatTimes: each heartbeat call appends one entry to each list.
    QList<QList<HealthCheckResult>> heartbeats;
    QList<std::optional<TimePoint>> heartbeatTimes;
    // While closed, each heartbeat suspends until the gate opens, which keeps the refresh that
    // sent it in progress.
    TestSupport::Gate heartbeatGate;
    // Held by pointer so a test can destroy the monitor while its work is still running. As the
    // last member it is destroyed first, and that breaks the signal connections before the
    // recorded lists go away.
    std::unique_ptr<HealthUsageMonitor> monitor;

    MonitorBench()
    {
        // Installed before the monitor exists so that its checks and usage read find these tools
        // in the temporary home.
        BrimlockStandIn::installInToolHome();
        CodexBarStandIn::installInToolHome();
        // Default scenario with one agent, 'coder'; individual tests replace it.
        brimlock.setScenario(j("{'agents': {'names': ['coder']}}"));

        HealthCheckOptions checks;
        checks.host = AgentToolsFixture::sandboxHost();
        // Both option sets read the pinned clock, so the stored check times are exact and can be
        // compared.
        checks.clock = &clock;
        checks.commandTimeout = std::chrono::seconds(10);
        CodexBarUsageOptions usage;
        usage.host = AgentToolsFixture::sandboxHost();
        usage.clock = &clock;
        usage.timeout = std::chrono::seconds(10);

        // Set before the monitor is built, so every batch the monitor stores reaches heartbeat()
        // with its check time.
        doubles.emitHeartbeat = [this](QList<HealthCheckResult> results, std::optional<TimePoint> checkedAt) {
            return heartbeat(this, std::move(results), checkedAt);
        };
        monitor = std::make_unique<HealthUsageMonitor>(
            clock, checks, usage, HealthUsageMonitor::Sources {doubles.role, *this, *this, doubles});
        QObject::connect(
            monitor.get(), &HealthUsageMonitor::healthChanged, [this] { published.append(Field::health); });
        QObject::connect(
            monitor.get(), &HealthUsageMonitor::modelUsageChanged, [this] { published.append(Field::modelUsage); });
    }

    // MainNodeLink
    QCoro::Task<ClientNodePing> checkClientNodePing() override { return answerPing(this); }
    // Both answers are static coroutines that take the bench pointer, count the call, and return
    // whatever the field holds at that moment.
    QCoro::Task<ModelUsageAPIResponse> fetchClientNodeModelUsage() override { return answerUsage(this); }
    // LocalViewerStatus
    bool isRunning() const override { return false; }
    // The viewer always reports that it is not running and that no start was attempted.
    bool hasAttemptedStart() const override { return false; }
    std::optional<QUrl> shareURL() const override { return std::nullopt; }

    static QCoro::Task<ClientNodePing> answerPing(MonitorBench *bench)
    {
        ++bench->pings;
        co_return bench->ping;
    }
    static QCoro::Task<ModelUsageAPIResponse> answerUsage(MonitorBench *bench)
    {
        ++bench->usageRequests;
        co_return bench->mainNodeUsage;
    }
    // Records the batch before it waits on the gate, so a test can see the heartbeat while it is
    // still suspended.
    static QCoro::Task<> heartbeat(
        MonitorBench *bench, QList<HealthCheckResult> results, std::optional<TimePoint> checkedAt)
    {
        bench->heartbeats.append(results);
        bench->heartbeatTimes.append(checkedAt);
        if (bench->heartbeatGate.closed)
            co_await qCoro(&bench->heartbeatGate, &TestSupport::Gate::opened);
    }

    // Passes once both halves have a time and the health refresh has ended; it returns whatever
    // waitUntil reports.
    bool prefetched() const
    {
        return TestSupport::waitUntil([&] {
            return monitor->modelLastUpdated() && monitor->healthLastUpdated() && !monitor->isRefreshingHealth();
        });
    }

    // In this file's tests a local health refresh adds two runs, one for each of its two checks,
    // so the counts go 2, 4.
    int brimlockRuns() const { return brimlock.invocations().size(); }
};

// The results by their ids: every result made gets a fresh one.
QList<QUuid> ids(const QList<HealthCheckResult> &results)
{
    QList<QUuid> list;
    for (const HealthCheckResult &result : results)
        list.append(result.id);
    return list;
}

} // namespace

class HealthUsageMonitorTest : public QObject
{
    Q_OBJECT

private slots:
    // The second row has doctor exit with status 1 and codexbar fail with stderr, so the batch is
    // unhealthy and usage is missing with an error message.
    void prefetchStoresBothHalvesOnce_data()
    {
        QTest::addColumn<QByteArray>("brimlockScenario");
        QTest::addColumn<QByteArray>("codexbarReply");
        QTest::addColumn<bool>("healthy");
        QTest::addColumn<bool>("hasUsage");
        QTest::newRow("all well") << j("{'agents': {'names': ['coder']}}")
                                  << j("{'stdout_json': {'usage': {'currentSession': {'usedPercent': 5}}}}") << true
                                  << true;
        QTest::newRow("doctor fails, no usage")
            << j("{'agents': {'names': ['coder']}, 'doctor': {'stdout': 'broken', 'exit': 1}}")
            << j("{'stderr': 'no session', 'exit': 1}") << false << false;
    }

    void prefetchStoresBothHalvesOnce()
    {
        QFETCH(QByteArray, brimlockScenario);
        QFETCH(QByteArray, codexbarReply);
        QFETCH(bool, healthy);
        QFETCH(bool, hasUsage);
        MonitorBench bench;
        bench.brimlock.setScenario(brimlockScenario);
        bench.codexbar.setReply(codexbarReply);
        // Before any batch is stored, the health flag is an empty optional, which tests false.
        QVERIFY(!bench.monitor->latestHealthIsHealthy());
        QVERIFY(!bench.monitor->hasPrefetched());

        // The first call marks the monitor prefetched and starts a health refresh straight away;
        // the second call starts nothing.
        bench.monitor->prefetchIfNeeded();
        QVERIFY(bench.monitor->hasPrefetched());
        QVERIFY(bench.monitor->isRefreshingHealth());
        bench.monitor->prefetchIfNeeded(); // starts nothing
        QVERIFY(bench.prefetched());

        QCOMPARE(titles(bench.monitor->healthResults()),
            (QStringList {QStringLiteral("Sub-agent Availability"), QStringLiteral("Brimlock Doctor")}));
        QCOMPARE(bench.monitor->healthLastUpdated(), std::optional(kNow));
        QCOMPARE(bench.monitor->latestHealthIsHealthy(), std::optional(healthy));
        QCOMPARE(bench.monitor->modelLastUpdated(), std::optional(kNow));
        QCOMPARE(bench.monitor->modelUsage().has_value(), hasUsage);
        QCOMPARE(bench.monitor->modelErrorMessage().has_value(), !hasUsage);
        if (hasUsage)
            QCOMPARE(bench.monitor->modelUsage()->first().provider, QStringLiteral("codex"));
        // Each signal fired once, even though prefetchIfNeeded was called twice.
        QCOMPARE(bench.published.count(Field::health), 1);
        QCOMPARE(bench.published.count(Field::modelUsage), 1);
        // The heartbeat follows the stored batch.
        QCOMPARE(bench.heartbeats.size(), 1);
        QCOMPARE(ids(bench.heartbeats.first()), ids(bench.monitor->healthResults()));
        QCOMPARE(bench.heartbeatTimes, QList<std::optional<TimePoint>> {kNow});

        // One run of each tool, also after the prefetch finished.
        bench.monitor->prefetchIfNeeded();
        TestSupport::drainMainThread();
        // Two runs means one health refresh; a further prefetchIfNeeded after completion starts no
        // second round.
        QCOMPARE(bench.brimlockRuns(), 2);
        QCOMPARE(bench.codexbar.invocations().size(), 1);
    }

    // Closing the gate holds the first refresh inside its heartbeat after its batch has been
    // stored.
    void refreshIsDroppedWhileItsHeartbeatRuns()
    {
        MonitorBench bench;
        bench.heartbeatGate.closed = true;
        auto firstDone = std::make_shared<bool>(false);
        tracked(bench.monitor->refreshHealth(), firstDone);
        QVERIFY(TestSupport::waitUntil([&] { return !bench.heartbeats.isEmpty(); }));
        // The checks ended and the snapshot is stored; the heartbeat still runs.
        QCOMPARE(bench.monitor->healthResults().size(), 2);
        QVERIFY(bench.monitor->isRefreshingHealth());
        QVERIFY(!*firstDone);

        auto secondDone = std::make_shared<bool>(false);
        tracked(bench.monitor->refreshHealth(), secondDone);
        // The overlapping request returns synchronously without running any tool, so brimlockRuns
        // stays at 2.
        QVERIFY(*secondDone); // dropped at once
        TestSupport::drainMainThread();
        QCOMPARE(bench.brimlockRuns(), 2);

        bench.heartbeatGate.open();
        QVERIFY(TestSupport::waitUntil([&] { return *firstDone; }));
        // The refresh counts as running until its heartbeat returns, not merely until its checks
        // end.
        QVERIFY(!bench.monitor->isRefreshingHealth());

        // The next request runs again.
        QVERIFY(AgentToolsFixture::awaitDone(bench.monitor->refreshHealth()));
        QCOMPARE(bench.brimlockRuns(), 4);
        QCOMPARE(bench.heartbeats.size(), 2);
    }

    void clientNodeAsksTheMainNodeOnly_data()
    {
        QTest::addColumn<bool>("answered");
        QTest::newRow("main node answers") << true;
        QTest::newRow("main node silent") << false;
    }

    // On a client node, the monitor's health and usage come from the main node through the bench's
    // ping and usage answers.
    void clientNodeAsksTheMainNodeOnly()
    {
        QFETCH(bool, answered);
        MonitorBench bench;
        bench.doubles.clientNode = true;
        bench.ping.success = answered;
        const TimePoint usageTime = kNow.addSeconds(-30);
        bench.mainNodeUsage.checkedAt = usageTime;
        bench.mainNodeUsage.errorMessage = QStringLiteral("The main node has no usage.");
        // The clock moves forward by 5 s, so the health time is kNow+5, while the usage time is
        // taken from the response's checkedAt (kNow-30) and not from the clock.
        bench.clock.advance(5); // the ping's check time is taken after it

        bench.monitor->prefetchIfNeeded();
        QVERIFY(bench.prefetched());
        const QList<HealthCheckResult> results = bench.monitor->healthResults();
        QCOMPARE(results.size(), 1);
        QCOMPARE(results.first().title, QStringLiteral("Main Node Reachability"));
        QCOMPARE(results.first().status, answered ? Status::success : Status::failed);
        QCOMPARE(results.first().command, QStringLiteral("Ping Main Node"));
        QCOMPARE(results.first().output, QStringLiteral("No answer from the main node."));
        QCOMPARE(bench.monitor->healthLastUpdated(), std::optional(kNow.addSeconds(5)));
        QCOMPARE(bench.monitor->latestHealthIsHealthy(), std::optional(answered));
        QVERIFY(!bench.monitor->modelUsage());
        QCOMPARE(bench.monitor->modelErrorMessage().value(), QStringLiteral("The main node has no usage."));
        QCOMPARE(bench.monitor->modelLastUpdated(), std::optional(usageTime));
        QCOMPARE(bench.pings, 1);
        QCOMPARE(bench.usageRequests, 1);
        // Nothing ran locally.
        QVERIFY(bench.brimlock.invocations().isEmpty());
        QVERIFY(bench.codexbar.invocations().isEmpty());
    }

    // An empty batch gives no flag; all successes give true; a single failure among successes
    // gives false.
    void healthFlag_data()
    {
        QTest::addColumn<QList<Status>>("statuses");
        QTest::addColumn<std::optional<bool>>("healthy");
        QTest::newRow("empty") << QList<Status> {} << std::optional<bool>();
        QTest::newRow("all passed") << QList<Status> {Status::success, Status::success} << std::optional(true);
        QTest::newRow("one failed") << QList<Status> {Status::success, Status::failed, Status::success}
                                    << std::optional(false);
    }

    void healthFlag()
    {
        QFETCH(QList<Status>, statuses);
        QFETCH(std::optional<bool>, healthy);
        MonitorBench bench;
        // A batch stored before replaces nothing of the new one.
        QList<HealthCheckResult> earlier {
            HealthCheckResult::make(QStringLiteral("Old"), Status::failed, QStringLiteral("c"), QString())};
        // The earlier batch carries kNow; the new one carries no time, so healthLastUpdated must
        // end up empty instead of keeping kNow.
        QVERIFY(AgentToolsFixture::awaitDone(bench.monitor->applyHealth(earlier, kNow, QStringLiteral("test"))));
        QList<HealthCheckResult> results;
        for (const Status status : statuses)
            results.append(HealthCheckResult::make(QStringLiteral("Check"), status, QStringLiteral("c"), QString()));
        QVERIFY(
            AgentToolsFixture::awaitDone(bench.monitor->applyHealth(results, std::nullopt, QStringLiteral("test"))));
        QCOMPARE(bench.monitor->latestHealthIsHealthy(), healthy);
        QCOMPARE(ids(bench.monitor->healthResults()), ids(results));
        QVERIFY(!bench.monitor->healthLastUpdated());
        // Each applyHealth call announced health once, and the last heartbeat carried the new
        // batch.
        QCOMPARE(bench.published, (QList<Field> {Field::health, Field::health}));
        QCOMPARE(ids(bench.heartbeats.last()), ids(results));
    }

    void usageReadAnswersAndStoresOnlyChanges()
    {
        MonitorBench bench;
        bench.codexbar.setReply(j("{'stdout_json': {'usage': {'currentSession': {'usedPercent': 5}}}}"));
        std::optional<ModelUsageAPIResponse> answer;
        auto read = [&]() -> bool {
            // The coroutine lambda captures nothing and gets both pointers as parameters, which
            // the coroutine frame holds for as long as the task runs.
            auto reading
                = [](HealthUsageMonitor *monitor, std::optional<ModelUsageAPIResponse> *into) -> QCoro::Task<> {
                *into = co_await monitor->readModelUsage();
            };
            // Cleared first so that a failed read cannot pass by reusing the previous answer.
            answer.reset();
            return AgentToolsFixture::awaitDone(reading(bench.monitor.get(), &answer));
        };

        QVERIFY(read());
        QCOMPARE(answer->checkedAt, kNow);
        QCOMPARE(answer->snapshots->first().provider, QStringLiteral("codex"));
        QVERIFY(!answer->errorMessage);
        QCOMPARE(bench.monitor->modelUsage(), answer->snapshots);
        QCOMPARE(bench.monitor->modelLastUpdated(), std::optional(kNow));
        QCOMPARE(bench.published, QList<Field> {Field::modelUsage});

        // The same reading again changes nothing and reports nothing.
        QVERIFY(read());
        QCOMPARE(bench.published.size(), 1);
        // The tool ran a second time, but the identical result was neither stored as a change nor
        // announced.
        QCOMPARE(bench.codexbar.invocations().size(), 2);

        // A failing reply clears the stored snapshots, stores the error message and announces one
        // change.
        bench.codexbar.setReply(j("{'stderr': 'no session', 'exit': 1}"));
        QVERIFY(read());
        QVERIFY(!answer->snapshots);
        QVERIFY(answer->errorMessage);
        QVERIFY(!bench.monitor->modelUsage());
        QCOMPARE(bench.monitor->modelErrorMessage(), answer->errorMessage);
        QCOMPARE(bench.published.size(), 2);
        // The read stores no health and sends no heartbeat.
        QVERIFY(bench.heartbeats.isEmpty());
    }

    void workLandingAfterTheMonitorWentIsDropped()
    {
        MonitorBench bench;
        // The half-second doctor sleep keeps the refresh running while the monitor is destroyed.
        bench.brimlock.setScenario(j("{'agents': {'names': ['coder']}, 'doctor': {'stdout': 'ok', 'sleep': 0.5}}"));
        auto refreshed = std::make_shared<bool>(false);
        tracked(bench.monitor->refreshHealth(), refreshed);
        bench.monitor->prefetchIfNeeded();
        bench.monitor.reset();

        // The refresh and the prefetch's usage read still run to completion after the monitor is
        // gone, yet nothing is announced and no heartbeat is sent.
        QVERIFY(TestSupport::waitUntil([&] { return *refreshed && bench.codexbar.invocations().size() == 1; }));
        TestSupport::drainMainThread();
        QVERIFY(bench.published.isEmpty());
        QVERIFY(bench.heartbeats.isEmpty());
    }
};

// Runs the tests without a GUI application, using a plain core event loop for the coroutines and
// signals.
QTEST_GUILESS_MAIN(HealthUsageMonitorTest)
#include "tst_healthusagemonitor.moc"
