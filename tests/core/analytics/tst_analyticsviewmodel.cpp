/*
 * Tests AnalyticsViewModel over JSONL logs written into a temporary data directory, with a pinned
 * clock and a UTC calendar. ModelFixture wraps the model's readLogs hook to count file passes and
 * to record whether each ran off the main thread at a lowered priority. It also parks reads of
 * exactly two folders on a semaphore, which lets tests overlap a slow load or refresh with a fast
 * one and check which result is cached or published. The other tests cover default state, how
 * bindProjects keeps a selection, loads cached by file fingerprint, and what a refresh publishes
 * in each scope.
 */
#include "TestSupport.h"
#include "core/analytics/AnalyticsBackground.h"
#include "core/analytics/AnalyticsViewModel.h"
#include "core/analytics/EventLogReader.h"

#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace Analytics;
using TestSupport::PinnedClock;

namespace {

// The pinned clock and every log line are placed relative to this time.
const TimePoint kNow = *TimePoint::fromIso8601(u"2026-03-10T12:30:00Z");

BL_Workspace workspace(const QString &name, const QString &root)
{
    // Each call makes a fresh random id, which logFolder uses to place the workspace's logs.
    return BL_Workspace {QUuid::createUuid(), std::nullopt, name, root, {}, {}};
}

QByteArray line(TimePoint time, const char *type)
{
    // Builds one JSONL record holding the event type and an ISO timestamp, ended by a newline so
    // that lines can be concatenated into one file.
    return QByteArray("{\"eventType\":\"") + type + "\",\"ts\":\"" + time.toIso8601().toUtf8() + "\"}\n";
}

// A data directory, two workspaces with logs, and a model over them whose
// file passes are counted and can be held back.
struct ModelFixture
{
    QTemporaryDir data;
    PinnedClock clock {kNow};
    BL_Workspace a = workspace(QStringLiteral("Alpha"), QStringLiteral("/w/alpha"));
    BL_Workspace b = workspace(QStringLiteral("Beta"), QStringLiteral("/w/beta"));
    // Counts every call of readLogs, that is, every pass over the files.
    std::atomic<int> reads {0};
    // Counts the reads that were parked on release; tests wait on it before racing a second load.
    std::atomic<int> heldReads {0};
    std::atomic<bool> holdTwoFolderReads {false};
    // Whether every read ran off the main thread, at a lowered priority.
    std::atomic<bool> readsInTheBackground {true};
    // Nice value of the main thread, taken at construction; a background read must run with a
    // higher one unless its own is at least 10.
    const int mainNice = ::getpriority(PRIO_PROCESS, 0);
    QSemaphore release;
    std::unique_ptr<AnalyticsViewModel> model;

    ModelFixture()
    {
        AnalyticsViewModelOptions options;
        options.calendar = HourCalendar(QTimeZone::utc());
        options.clock = &clock;
        options.readLogs = [this](const QStringList &folders) {
            ++reads;
            // getpriority may legitimately return -1, so errno is cleared first and checked
            // afterwards to detect a failure.
            errno = 0;
            // Queries this thread's own nice value by passing its kernel thread id, which Linux
            // accepts for PRIO_PROCESS.
            const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
            // Marks the run as not in the background if it is on the main thread, if the query
            // failed, or if its nice value is neither above the main thread's nor at least 10.
            if (QThread::currentThread() == qApp->thread() || errno != 0 || (nice <= mainNice && nice < 10))
                readsInTheBackground = false;
            // Only two-folder reads block, so a one-folder load can finish while a two-folder one
            // is parked.
            if (holdTwoFolderReads && folders.size() == 2) {
                ++heldReads;
                release.acquire();
            }
            return EventLogReader::loadEventRecordsByTask(folders);
        };
        model = std::make_unique<AnalyticsViewModel>(data.path(), std::move(options));
    }
    ~ModelFixture()
    {
        // Frees up to eight parked reads and waits for the background pool, so that no read still
        // uses this fixture's counters or semaphore after it is gone.
        release.release(8);
        AnalyticsBackground::pool()->waitForDone();
    }

    QString logPath(const BL_Workspace &workspace, const QString &task) const
    {
        return EventLogReader::logFolder(data.path(), workspace.id) + u'/' + task + QStringLiteral(".jsonl");
    }
    void log(const BL_Workspace &workspace, const QString &task, const QByteArray &lines) const
    {
        TestSupport::writeFile(logPath(workspace, task), lines);
    }
    // Runs a refresh to its end.
    bool refresh()
    {
        QSignalSpy ended(model.get(), &AnalyticsViewModel::refreshEnded);
        model->refresh();
        // Done once isRefreshing turns false; returns whether that happened.
        return TestSupport::waitUntil([&] { return !model->isRefreshing(); });
    }
    int chartTotal() const
    {
        double total = 0;
        for (const ChartPoint &point : model->chartPoints())
            total += point.value;
        // Truncates to int, which is enough because the tests only sum whole counts.
        return int(total);
    }
    std::optional<AnalyticsViewModel::Load> load(const QList<BL_Workspace> &workspaces)
    {
        QCoro::Task<AnalyticsViewModel::Load> loading
            = model->loadEventRecordsByTaskIfNeeded(EventLogReader::logFolders(data.path(), workspaces));
        return TestSupport::awaitTask(std::move(loading));
    }
};

} // namespace

class TestAnalyticsViewModel : public QObject
{
    Q_OBJECT

private slots:
    void startsEmpty()
    {
        AnalyticsViewModel model(QStringLiteral("/nowhere"));
        // Defaults are a three-day range, the outcome view, and the selected-project scope with
        // nothing selected, shown as two outcome series.
        QCOMPARE(model.selectedRangeDays(), 3);
        QCOMPARE(model.selectedViewMode(), ViewMode::outcomes);
        QCOMPARE(model.selectedProjectScope(), ProjectScope::selected);
        QVERIFY(!model.selectedProjectID());
        QVERIFY(model.chartPoints().isEmpty() && model.workSummaries().isEmpty());
        QCOMPARE(model.projectScopeLabel(), QStringLiteral("No project selected"));
        QCOMPARE(model.seriesLabels(), QStringList({"Succeeded", "Failed"}));
    }

    void bindingKeepsAListedSelection()
    {
        ModelFixture f;
        AnalyticsViewModel &model = *f.model;
        // With no selection given, the first listed workspace is chosen.
        model.bindProjects({f.a, f.b}, std::nullopt);
        QCOMPARE(model.selectedProjectID(), f.a.id);
        // A selected workspace that is still listed is kept over the id passed in.
        model.bindProjects({f.a, f.b}, f.b.id);
        QCOMPARE(model.selectedProjectID(), f.a.id);
        // Once the selection is no longer listed, the first listed workspace replaces it.
        model.bindProjects({f.b}, std::nullopt);
        QCOMPARE(model.selectedProjectID(), f.b.id);
        QCOMPARE(model.projectScopeLabel(), QStringLiteral("Beta"));
        const QUuid stranger = QUuid::createUuid();
        // With nothing listed, the given id is taken as is, but no listed name matches it.
        model.bindProjects({}, stranger);
        QCOMPARE(model.selectedProjectID(), stranger);
        QCOMPARE(model.projectScopeLabel(), QStringLiteral("No project selected"));
        model.setSelectedProjectScope(ProjectScope::all);
        QCOMPARE(model.projectScopeLabel(), QStringLiteral("All projects"));
    }

    void cachedLoadReadsOnlyWhenAFileChanged()
    {
        ModelFixture f;
        f.log(f.a, QStringLiteral("t1"), line(kNow.addSeconds(-60), "workerTaskCompleted"));
        const auto first = f.load({f.a});
        // Unchanged files give the same fingerprint, so the second load reuses the first result
        // without reading.
        const auto second = f.load({f.a});
        QVERIFY(first && second);
        QCOMPARE(f.reads.load(), 1);
        QCOMPARE(second->fingerprintSignature, first->fingerprintSignature);
        QCOMPARE(second->eventsByTaskID, first->eventsByTaskID);

        // A longer file (its size changed) is read again, with every folder.
        f.log(f.a, QStringLiteral("t1"),
            line(kNow.addSeconds(-60), "workerTaskCompleted") + line(kNow.addSeconds(-30), "workerTaskFailed"));
        const auto third = f.load({f.a});
        QCOMPARE(f.reads.load(), 2);
        QVERIFY(third->fingerprintSignature != first->fingerprintSignature);
        // The single task now holds both events.
        QCOMPARE(third->eventsByTaskID.begin()->size(), 2);
        QVERIFY(f.readsInTheBackground);
    }

    // A read of one folder list that ends after a read of another must not
    // leave the first list's events beside the second list's fingerprints.
    void overlappingLoadsNeverMixFolderLists()
    {
        ModelFixture f;
        f.log(f.a, QStringLiteral("a1"), line(kNow.addSeconds(-60), "workerTaskCompleted"));
        f.log(f.b, QStringLiteral("b1"), line(kNow.addSeconds(-60), "workerTaskCompleted"));
        f.holdTwoFolderReads = true;

        auto both = std::make_shared<std::optional<AnalyticsViewModel::Load>>();
        auto run = [](AnalyticsViewModel *model, QStringList folders,
                       std::shared_ptr<std::optional<AnalyticsViewModel::Load>> into) -> QCoro::Task<> {
            QCoro::Task<AnalyticsViewModel::Load> loading = model->loadEventRecordsByTaskIfNeeded(folders);
            into->emplace(co_await std::move(loading));
        };
        run(f.model.get(), EventLogReader::logFolders(f.data.path(), {f.a, f.b}), both);
        // Waits until the two-folder read is parked before starting the one-folder load.
        QVERIFY(TestSupport::waitUntil([&] { return f.heldReads.load() == 1; }));

        const auto alone = f.load({f.a});
        QCOMPARE(alone->eventsByTaskID.size(), 1);
        f.release.release();
        QVERIFY(TestSupport::waitUntil([&] { return both->has_value(); }));
        QCOMPARE((*both)->eventsByTaskID.size(), 2);

        // A load of Alpha after the late two-folder read has ended must still give Alpha's own one
        // task and fingerprint.
        const auto again = f.load({f.a});
        QCOMPARE(again->eventsByTaskID.size(), 1);
        QCOMPARE(again->fingerprintSignature, alone->fingerprintSignature);
    }

    void refreshPublishesSummariesLeaderboardAndChart()
    {
        ModelFixture f;
        f.log(f.a, QStringLiteral("a1"),
            line(kNow.addSeconds(-7200), "taskWorkerSpawned") + line(kNow.addSeconds(-1800), "workerTaskCompleted"));
        f.log(f.a, QStringLiteral("a2"), line(kNow.addSeconds(-3600), "workerTaskFailed"));
        f.log(f.b, QStringLiteral("b1"), line(kNow.addSeconds(-7200), "workerTaskCompleted"));
        BL_Task task;
        task.metadata = R"({"submitter_username":"dana"})";
        // Alpha's two tasks share one submitter, which the leaderboard groups under dana.
        f.model->setTaskSnapshotProvider([&] { return QHash<QUuid, QList<BL_Task>> {{f.a.id, {task, task}}}; });
        f.model->bindProjects({f.a, f.b}, std::nullopt);
        QVERIFY(f.refresh());

        // Counts, summaries and leaderboard cover every workspace; the chart
        // only the selected one.
        QCOMPARE(f.model->globalKnownTaskCount(), 3);
        QCOMPARE(f.model->globalTouchedTaskCount(), 3);
        // The past hour holds Alpha's completion 30 minutes back and its failure exactly an hour
        // back; the past day and the past 3 days add Beta's completion two hours back.
        QCOMPARE(f.model->workSummaries(),
            QList<WorkSummary>({{"Past hour", "Past hour", 1, 1}, {"Past day", "Past day", 2, 1},
                {"Past 3 days", "Past 3 days", 2, 1}}));
        QCOMPARE(f.model->leaderboardEntries(), QList<LeaderboardEntry>({{"submitter-0-dana", "dana", 2, 100}}));
        // Three days span 73 hour buckets with a succeeded and a failed point each, so 146 points;
        // only Alpha is charted, which gives its completion and its failure.
        QCOMPARE(f.model->chartPoints().size(), 146);
        QCOMPARE(f.chartTotal(), 2);

        f.model->setSelectedProjectScope(ProjectScope::all);
        QVERIFY(f.refresh());
        // Scope all adds Beta's completion.
        QCOMPARE(f.chartTotal(), 3);

        // A selection no workspace carries empties the chart and keeps the rest.
        f.model->setSelectedProjectScope(ProjectScope::selected);
        f.model->bindProjects({f.a, f.b}, std::nullopt);
        f.model->setSelectedProjectID(QUuid::createUuid());
        QVERIFY(f.refresh());
        QVERIFY(f.model->chartPoints().isEmpty());
        QCOMPARE(f.model->globalKnownTaskCount(), 3);

        // No workspaces in scope all: everything empties.
        f.model->setSelectedProjectScope(ProjectScope::all);
        f.model->bindProjects({}, std::nullopt);
        QVERIFY(f.refresh());
        QCOMPARE(f.model->globalKnownTaskCount(), 0);
        QVERIFY(f.model->workSummaries().isEmpty() && f.model->leaderboardEntries().isEmpty());
    }

    void chartsComeFromTheCacheWhileNoLogChanged()
    {
        ModelFixture f;
        f.log(f.a, QStringLiteral("a1"), line(kNow.addSeconds(-1800), "workerTaskCompleted"));
        f.model->bindProjects({f.a}, std::nullopt);
        f.model->setSelectedProjectScope(ProjectScope::all);
        QVERIFY(f.refresh());
        const QList<ChartPoint> threeDays = f.model->chartPoints();
        f.model->setSelectedRangeDays(7);
        QVERIFY(f.refresh());
        // Seven days give 169 hours times two outcome series.
        QCOMPARE(f.model->chartPoints().size(), 338);

        // An hour later with the same logs, the range of before shows the
        // points built before (the earlier hour's timeline).
        f.clock.advance(3600);
        f.model->setSelectedRangeDays(3);
        QVERIFY(f.refresh());
        // The logs are unchanged, so the three-day points built an hour earlier come from the
        // cache and the files are not read again.
        QCOMPARE(f.model->chartPoints(), threeDays);
        QCOMPARE(f.reads.load(), 1);

        // A changed root path drops the caches.
        f.a.rootPath = QStringLiteral("/w/moved");
        f.model->bindProjects({f.a}, std::nullopt);
        QVERIFY(f.refresh());
        // Rebinding with a changed root path forces a new read, and the rebuilt chart uses the
        // later hour's timeline.
        QCOMPARE(f.reads.load(), 2);
        QVERIFY(f.model->chartPoints() != threeDays);
    }

    // Of two refreshes in quick succession, only the second publishes.
    void aSecondRefreshPublishesOnlyItsOwnChart()
    {
        ModelFixture f;
        f.log(f.a, QStringLiteral("a1"), line(kNow.addSeconds(-1800), "workerTaskCompleted"));
        f.log(f.b, QStringLiteral("b1"), line(kNow.addSeconds(-1800), "workerTaskCompleted"));
        f.model->bindProjects({f.a, f.b}, std::nullopt);
        f.model->setSelectedProjectScope(ProjectScope::all);
        f.holdTwoFolderReads = true;
        QSignalSpy charts(f.model.get(), &AnalyticsViewModel::chartPointsChanged);
        f.model->refresh(); // held in its read of both folders
        QVERIFY(TestSupport::waitUntil([&] { return f.heldReads.load() == 1; }));

        f.holdTwoFolderReads = false;
        // The second refresh asks for Beta alone; with holding switched off, it runs to its end
        // while the first refresh stays parked.
        f.model->setSelectedProjectScope(ProjectScope::selected);
        f.model->setSelectedProjectID(f.b.id);
        QVERIFY(f.refresh());
        QCOMPARE(charts.size(), 1);
        QCOMPARE(f.chartTotal(), 1);
        // The chart counts only Beta's completion, while the global count still covers both
        // workspaces.
        QCOMPARE(f.model->globalKnownTaskCount(), 2);

        f.release.release();
        // Lets the parked first refresh finish and drains queued events; it must not publish its
        // older chart, so the spy still holds one emission.
        QVERIFY(TestSupport::waitUntil([&] { return f.reads.load() >= 3; }));
        TestSupport::drainMainThread(8);
        QCOMPARE(charts.size(), 1);
        QCOMPARE(f.chartTotal(), 1);
    }

    void chartDomainStartsAtTheRangesFirstHour()
    {
        ModelFixture f;
        // The domain runs from the start of the hour three days before now up to now itself; with
        // now at 12:30, the lower end is 12:00.
        const auto [lower, upper] = f.model->chartDomain();
        QCOMPARE(upper, kNow);
        QCOMPARE(lower, *TimePoint::fromIso8601(u"2026-03-07T12:00:00Z"));
        f.model->setSelectedRangeDays(7);
        // Seven days move the lower end back four more days, still on the hour.
        QCOMPARE(f.model->chartDomain().first, *TimePoint::fromIso8601(u"2026-03-03T12:00:00Z"));
    }
};

QTEST_GUILESS_MAIN(TestAnalyticsViewModel)
#include "tst_analyticsviewmodel.moc"
