/*
 * Tests SystemHealthViewModel against a pinned clock and a BrimlockStandIn scenario installed into
 * a temporary home, so each batch's results, times and stored snapshots are predictable. runChecks
 * is checked with and without storing to the FakeHealthCheckHost, and for refusing a second batch
 * while one is running. applyPrefetched is checked for when it takes a given batch and when it
 * ignores one, and the summary rows check health and the locale-formatted text. Result ids,
 * gathered by ids, are how the tests tell one batch from another.
 */
#include "AgentToolsFixture.h"
#include "core/agenttools/SystemHealthViewModel.h"

#include <QSignalSpy>
#include <QtTest>
#include <ctime>

using namespace std::chrono_literals;
using AgentToolsFixture::FakeHealthCheckHost;
using AgentToolsFixture::fetched;
using AgentToolsFixture::j;
using Status = HealthCheckResult::Status;

namespace {

// Builds one result per status, all with the same name, command and empty output, so only the
// status and the id made for each entry set them apart.
QList<HealthCheckResult> batch(const QList<Status> &statuses)
{
    QList<HealthCheckResult> results;
    for (const Status status : statuses)
        results.append(HealthCheckResult::make(QStringLiteral("Check"), status, QStringLiteral("cmd"), QString()));
    return results;
}

// Reduces results to their ids in order; comparing id lists checks that the very same batch is
// held, not just one that looks equal.
QList<QUuid> ids(const QList<HealthCheckResult> &results)
{
    QList<QUuid> list;
    for (const HealthCheckResult &result : results)
        list.append(result.id);
    return list;
}

const TimePoint kT0 = TimePoint::fromUnixSeconds(1700000000); // 2023-11-14T22:13:20Z

} // namespace

class tst_SystemHealthViewModel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void runChecks_data();
    void runChecks();
    void oneBatchAtATime();
    void applyPrefetched_data();
    void applyPrefetched();
    void summary_data();
    void summary();

private:
    // Created fresh in init and dropped in cleanup, so each test function starts with its own home
    // and its own scenario.
    std::unique_ptr<TestSupport::TemporaryHome> m_home;
    std::unique_ptr<BrimlockStandIn> m_standIn;
    // Every run reads this clock, so lastRunDate is kT0 until a test advances it.
    TestSupport::PinnedClock m_clock {kT0};

    // Every model in this file is built from these options: the sandbox host and the pinned clock.
    HealthCheckOptions options()
    {
        HealthCheckOptions result;
        result.host = AgentToolsFixture::sandboxHost();
        result.clock = &m_clock;
        return result;
    }
};

void tst_SystemHealthViewModel::initTestCase()
{
    // The summary rows expect the clock's time rendered in UTC, so the process zone is fixed and
    // tzset makes the C library reread it.
    qputenv("TZ", "UTC");
    ::tzset();
}

void tst_SystemHealthViewModel::init()
{
    m_home = std::make_unique<TestSupport::TemporaryHome>();
    m_standIn = std::make_unique<BrimlockStandIn>();
    // With this one-agent scenario and the sandbox host, a batch yields two results, both healthy.
    m_standIn->setScenario(j("{'agents': {'names': ['coder']}}"));
    BrimlockStandIn::installInToolHome();
}

void tst_SystemHealthViewModel::cleanup()
{
    // Released in reverse order of creation.
    m_standIn.reset();
    m_home.reset();
}

void tst_SystemHealthViewModel::runChecks_data()
{
    QTest::addColumn<bool>("sync");
    QTest::newRow("for the page: stored as the snapshot") << true;
    QTest::newRow("for the background refresh: not stored") << false;
}

void tst_SystemHealthViewModel::runChecks()
{
    QFETCH(bool, sync);
    FakeHealthCheckHost state;
    SystemHealthViewModel model(options());
    // Two changes are expected: one to running when the batch starts and one back when it ends.
    QSignalSpy running(&model, &SystemHealthViewModel::isRunningChanged);

    QVERIFY(AgentToolsFixture::awaitDone(model.runChecks(state, sync)));

    QCOMPARE(model.results().size(), 2);
    QVERIFY(model.isHealthy());
    QCOMPARE(model.lastRunDate(), std::optional<TimePoint>(kT0));
    QVERIFY(!model.isRunning());
    QCOMPARE(running.size(), 2);
    // Only a sync run stores the batch; the stored copy carries the same ids as the published
    // results and the run time kT0.
    QCOMPARE(state.storedSnapshots.size(), sync ? 1 : 0);
    if (sync) {
        QCOMPARE(ids(state.storedSnapshots[0]), ids(model.results()));
        QCOMPARE(state.storedTimes[0], std::optional<TimePoint>(kT0));
    }
}

void tst_SystemHealthViewModel::oneBatchAtATime()
{
    // Each tool call now sleeps 0.4 s, long enough that the first batch is still running when the
    // second is requested.
    m_standIn->setScenario(j("{'agents': {'plain': {'stdout': '- coder', 'sleep': 0.4}}}"));
    FakeHealthCheckHost state;
    SystemHealthViewModel model(options());

    QCoro::Task<> first = model.runChecks(state, true);
    QVERIFY(model.isRunning());
    // Returns ready at once without launching anything: the invocation count below stays at 2, one
    // batch's worth, and only one snapshot is stored.
    QCoro::Task<> second = model.runChecks(state, true);
    QVERIFY2(second.isReady(), "a second batch returns at once");
    QVERIFY(model.isRunning());
    // Nothing is published until the running batch ends.
    QVERIFY(model.results().isEmpty());

    QVERIFY(TestSupport::waitUntil([&] { return first.isReady(); }));
    QCOMPARE(m_standIn->invocations().size(), 2);
    QCOMPARE(state.storedSnapshots.size(), 1);
    const QList<QUuid> firstIds = ids(model.results());

    // The next batch is a new one, with new identities.
    m_clock.advance(5);
    // A second full batch adds two more invocations and is stamped kT0 + 5 s.
    QVERIFY(AgentToolsFixture::awaitDone(model.runChecks(state, false)));
    QCOMPARE(m_standIn->invocations().size(), 4);
    QCOMPARE(model.lastRunDate(), std::optional<TimePoint>(kT0.addSeconds(5)));
    for (const QUuid &id : ids(model.results()))
        QVERIFY(!firstIds.contains(id));
}

// The rows encode the adoption rule: a given batch is taken only if it is non-empty, carries a
// date, and is strictly newer than the model's own batch or the model has none; against an own
// date of 10, a date of 10 is refused and 11 is taken.
void tst_SystemHealthViewModel::applyPrefetched_data()
{
    QTest::addColumn<std::optional<double>>("ownDate"); // seconds after kT0; none: never ran
    QTest::addColumn<int>("givenCount");
    QTest::addColumn<std::optional<double>>("givenDate");
    QTest::addColumn<bool>("adopted");

    const auto none = std::optional<double>();
    QTest::newRow("fresh model takes a snapshot") << none << 3 << std::optional<double>(0) << true;
    QTest::newRow("empty results ignored even by a fresh model") << none << 0 << std::optional<double>(0) << false;
    QTest::newRow("no date ignored even by a fresh model") << none << 3 << none << false;
    QTest::newRow("older than the model's batch")
        << std::optional<double>(10) << 3 << std::optional<double>(9) << false;
    QTest::newRow("same age as the model's batch")
        << std::optional<double>(10) << 3 << std::optional<double>(10) << false;
    QTest::newRow("newer than the model's batch")
        << std::optional<double>(10) << 3 << std::optional<double>(11) << true;
}

void tst_SystemHealthViewModel::applyPrefetched()
{
    QFETCH(std::optional<double>, ownDate);
    QFETCH(int, givenCount);
    QFETCH(std::optional<double>, givenDate);
    SystemHealthViewModel model(options());
    // The model's own batch is one success applied at ownDate; without ownDate it is never applied
    // and the list is cleared, so the expected fallback is no results and no date.
    QList<HealthCheckResult> own = batch({Status::success});
    if (ownDate)
        model.applyPrefetched(own, kT0.addSeconds(*ownDate));
    else
        own.clear();

    // givenCount failed results, so an adopted batch differs from the one-result own batch in ids
    // and, for three, in size.
    QList<Status> statuses(givenCount, Status::failed);
    const QList<HealthCheckResult> given = batch(statuses);
    const std::optional<TimePoint> date
        = givenDate ? std::optional<TimePoint>(kT0.addSeconds(*givenDate)) : std::nullopt;
    model.applyPrefetched(given, date);

    if (fetched<bool>("adopted")) {
        QCOMPARE(ids(model.results()), ids(given));
        QCOMPARE(model.lastRunDate(), date);
    } else {
        QCOMPARE(ids(model.results()), ids(own));
        QCOMPARE(model.lastRunDate(),
            ownDate ? std::optional<TimePoint>(kT0.addSeconds(*ownDate)) : std::optional<TimePoint>());
    }
    // In every row, applying a prefetched batch leaves the model not running.
    QVERIFY(!model.isRunning());
}

void tst_SystemHealthViewModel::summary_data()
{
    QTest::addColumn<QList<Status>>("statuses");
    QTest::addColumn<bool>("healthy");
    QTest::addColumn<QString>("text");

    QTest::newRow("all succeeded") << QList<Status> {Status::success, Status::success} << true
                                   << QStringLiteral("Overall: Healthy (11/14/23, 10:13:20 PM)");
    QTest::newRow("one failed") << QList<Status> {Status::success, Status::failed} << false
                                << QStringLiteral("Overall: Needs Attention (11/14/23, 10:13:20 PM)");
}

void tst_SystemHealthViewModel::summary()
{
    SystemHealthViewModel model(options());
    // Before any batch, the model is not healthy and has no summary text.
    QVERIFY(!model.isHealthy());
    QVERIFY(!model.summaryText());

    model.applyPrefetched(batch(fetched<QList<Status>>("statuses")), kT0);
    QCOMPARE(model.isHealthy(), fetched<bool>("healthy"));
    // One failure turns the text to Needs Attention; the time is kT0 in UTC, formatted for US
    // English.
    QCOMPARE(model.summaryText(QLocale(QLocale::English, QLocale::UnitedStates)),
        std::optional<QString>(fetched<QString>("text")));
}

// Runs the tests without a GUI application; the moc include is needed because the Q_OBJECT test
// class is declared in this .cpp.
QTEST_GUILESS_MAIN(tst_SystemHealthViewModel)
#include "tst_systemhealthviewmodel.moc"
