/*
 * Tests the analytics page both inside the real shell window and on its own. The shell test
 * creates tasks through AppState under scripted brimlock scenarios, flushes the task logs, and
 * reads the page's labels by object name. The other tests use PageFixture, which builds an
 * AnalyticsView over a temporary data folder, hand-written event logs, a task map, a UTC hour
 * calendar and a pinned clock. A fixture method is needed after every interaction, because the
 * model refreshes asynchronously and labels only change when that is done.
 */
#include "../shell/ShellFixture.h"
#include "core/analytics/EventLogReader.h"
#include "core/common/UuidText.h"
#include "gui/analytics/AnalyticsChartView.h"
#include "gui/analytics/AnalyticsView.h"

#include <QComboBox>
#include <QJsonArray>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTemporaryDir>

using Kind = SidebarSelection::Kind;
using namespace Analytics;

namespace {

QString text(QWidget *root, const QString &name)
{
    // A missing label gives text that names it, so a failed QCOMPARE shows which label was absent.
    auto *label = root ? root->findChild<QLabel *>(name) : nullptr;
    return label ? label->text() : QStringLiteral("<none: %1>").arg(name);
}

QStringList texts(QWidget *root, const QString &name)
{
    QStringList result;
    for (QLabel *label : root->findChildren<QLabel *>(name))
        result.append(label->text());
    return result;
}

bool shows(QWidget *root, const QString &name)
{
    // True only when the widget exists and it and all its ancestors are shown.
    auto *widget = root->findChild<QWidget *>(name);
    return widget && widget->isVisible();
}

// A standalone page over a data folder of hand-made logs and a pinned clock.
struct PageFixture
{
    QTemporaryDir data;
    TestSupport::PinnedClock clock {*TimePoint::fromIso8601(u"2026-03-10T12:30:00Z")};
    BL_Workspace alpha {QUuid::createUuid(), std::nullopt, QStringLiteral("Alpha"), QStringLiteral("/w/a"), {}, {}};
    BL_Workspace beta {QUuid::createUuid(), std::nullopt, QStringLiteral("Beta"), QStringLiteral("/w/b"), {}, {}};
    // Calling open() again replaces the held page, which destroys the previous one.
    std::unique_ptr<AnalyticsView> page;

    PageFixture() { DarkAppearance::apply(*qApp); }

    // The page reads this map through the lambda given in open(), so entries added before open()
    // become its tasks.
    QHash<QUuid, QList<BL_Task>> tasks;

    AnalyticsView &open(const QList<BL_Workspace> &projects)
    {
        // With a UTC calendar and the pinned clock, hour buckets depend on neither the local time
        // zone nor the real time.
        AnalyticsViewModelOptions options;
        options.calendar = HourCalendar(QTimeZone::utc());
        options.clock = &clock;
        page = std::make_unique<AnalyticsView>(
            projects, std::nullopt, [this] { return tasks; }, data.path(), std::move(options));
        page->resize(1000, 860);
        page->show();
        settle();
        return *page;
    }
    void settle()
    {
        TestSupport::waitUntil([&] { return !page->model().isRefreshing(); });
        ShellFixture::settle();
    }
    void completedAt(const BL_Workspace &workspace, double secondsAgo)
    {
        // Writes a single completion event to t.jsonl in the workspace's log folder, timestamped
        // secondsAgo before the pinned clock.
        TestSupport::writeFile(EventLogReader::logFolder(data.path(), workspace.id) + QStringLiteral("/t.jsonl"),
            QByteArray(R"({"eventType":"workerTaskCompleted","ts":")")
                + clock.now().addSeconds(-secondsAgo).toIso8601().toUtf8() + "\"}\n");
    }
};

} // namespace

class TestAnalyticsView : public QObject
{
    Q_OBJECT

private slots:
    // Tasks run through the application state against the stand-in; the
    // page of the real window then counts them and ranks their submitter.
    void countsTheRunsOfTheApplication()
    {
        // With USER set to riley, the tasks' submitter, shown on the leaderboard below, is riley.
        qputenv("USER", "riley");
        ShellFixture fixture;
        MainWindow &window = fixture.open();
        AppState &app = *fixture.appState;
        const QUuid project = app.projects().first().id;
        // Creates a queued task, finds its id as the new key, and waits up to 30 s for its board
        // status to reach the expected outcome.
        auto run = [&](const QString &title, BL_TaskStatus outcome) {
            TaskCreationRequest request;
            request.projectID = project;
            request.title = title;
            request.priority = QStringLiteral("medium");
            request.sizeEstimate = QStringLiteral("M");
            request.initialStatus = BL_TaskStatus::queued;
            const QList<QUuid> before = app.taskStore(project)->taskIDs();
            app.createTask(request);
            QUuid id;
            for (const QUuid &key : app.taskStore(project)->taskIDs())
                if (!before.contains(key))
                    id = key;
            return TestSupport::waitUntil(
                [&] {
                    const auto task = app.boardTask(project, id);
                    return task && task->status == outcome;
                },
                30000);
        };
        // In the first scenario the agent answers "Dispatched" and the history reports completion,
        // so the task completes. In the second, the agent exits with code 2 and the task fails.
        fixture.brimlock.setScenario(QJsonObject {{"agent", QJsonObject {{"*", QJsonObject {{"text", "Dispatched"}}}}},
            {"history", QJsonObject {{"*", QJsonArray {QJsonObject {{"text", "All completed successfully."}}}}}}});
        QVERIFY(run(QStringLiteral("Passes"), BL_TaskStatus::completed));
        fixture.brimlock.setScenario(
            QJsonObject {{"agent", QJsonObject {{"*", QJsonObject {{"text", "error: no agent"}, {"exit", 2}}}}}});
        QVERIFY(run(QStringLiteral("Breaks"), BL_TaskStatus::failed));
        // Flushing the log writer puts both runs' events on disk before the page reads them.
        QVERIFY(TestSupport::waitForFuture(app.taskLogWriter().flush()));

        window.state().setSidebarSelection(SidebarSelection::page(Kind::analytics));
        ShellFixture::settle();
        auto *page = fixture.find<AnalyticsView>(QStringLiteral("analyticsPage"));
        QVERIFY(page && page->isVisible());
        // Waits until all three summary lines exist and no refresh is running.
        QVERIFY(TestSupport::waitUntil([&] {
            return texts(page, QStringLiteral("analyticsSummaryLine")).size() == 3 && !page->model().isRefreshing();
        }));
        QCOMPARE(text(page, QStringLiteral("analyticsScopeLabel")), app.projects().first().name);
        QCOMPARE(text(page, QStringLiteral("analyticsKnownTasks")), QStringLiteral("2"));
        QCOMPARE(texts(page, QStringLiteral("analyticsSummaryTitle")),
            QStringList({"Past hour", "Past day", "Past 3 days"}));
        // Both runs just happened, so each range counts one done and one failed.
        QCOMPARE(texts(page, QStringLiteral("analyticsSummaryLine")),
            QStringList(3, QStringLiteral("Done 1 \u2022 Failed 1")));
        QVERIFY(shows(page, QStringLiteral("analyticsChart")));
        double total = 0;
        // The chart's points sum to 2, one for each finished run.
        for (const ChartPoint &point : page->chartView()->chart().points)
            total += point.value;
        QCOMPARE(total, 2.0);
        QCOMPARE(texts(page, QStringLiteral("analyticsLeaderboardPosition")), QStringList({"#1"}));
        QCOMPARE(texts(page, QStringLiteral("analyticsLeaderboardName")), QStringList({"riley"}));
        QCOMPARE(texts(page, QStringLiteral("analyticsLeaderboardTasks")), QStringList({"2 tasks"}));
        QCOMPARE(texts(page, QStringLiteral("analyticsLeaderboardShare")), QStringList({"(100%)"}));

        // Leaving the page drops it; coming back makes a new one. (The new
        // one may be made where the old one was in memory: compare lives,
        // not addresses.)
        const QPointer<AnalyticsView> left(page);
        window.state().setSidebarSelection(SidebarSelection::project(project));
        ShellFixture::settle();
        QVERIFY(!fixture.find<AnalyticsView>(QStringLiteral("analyticsPage")));
        QVERIFY(TestSupport::waitUntil([&] { return left.isNull(); }));
        window.state().setSidebarSelection(SidebarSelection::page(Kind::analytics));
        ShellFixture::settle();
        auto *again = fixture.find<AnalyticsView>(QStringLiteral("analyticsPage"));
        QVERIFY(again);
        // The new page starts at the 3-day range.
        QCOMPARE(again->model().selectedRangeDays(), 3);
    }

    void emptyStatesAndPickers()
    {
        PageFixture f;
        AnalyticsView &empty = f.open({});
        QVERIFY(shows(&empty, QStringLiteral("analyticsNoProject")));
        QVERIFY(!shows(&empty, QStringLiteral("analyticsControls")));
        QCOMPARE(text(&empty, QStringLiteral("analyticsScopeLabel")), QStringLiteral("No project selected"));

        // Workspaces without events: the controls and "No analytics data".
        AnalyticsView &page = f.open({f.alpha, f.beta});
        QVERIFY(shows(&page, QStringLiteral("analyticsControls")));
        QCOMPARE(text(&page, QStringLiteral("analyticsScopeLabel")), QStringLiteral("Alpha"));
        QVERIFY(shows(&page, QStringLiteral("analyticsChart"))); // all-zero points still draw the chart
        QVERIFY(!shows(&page, QStringLiteral("analyticsNoData")));
        auto *picker = page.findChild<QComboBox *>(QStringLiteral("analyticsProjectPicker"));
        QCOMPARE(picker->currentText(), QStringLiteral("Alpha"));

        // All projects hides the workspace picker; back again keeps the choice.
        QTest::mouseClick(page.findChild<QPushButton *>(QStringLiteral("analyticsScopeAll")), Qt::LeftButton);
        f.settle();
        QVERIFY(!picker->isVisible());
        QCOMPARE(text(&page, QStringLiteral("analyticsScopeLabel")), QStringLiteral("All projects"));
        QTest::mouseClick(page.findChild<QPushButton *>(QStringLiteral("analyticsScopeSelected")), Qt::LeftButton);
        f.settle();
        QVERIFY(picker->isVisible());
        QCOMPARE(picker->currentText(), QStringLiteral("Alpha"));

        // A selection no workspace carries: no option chosen, no data.
        page.model().setSelectedProjectID(QUuid::createUuid());
        f.settle();
        QCOMPARE(picker->currentIndex(), -1);
        QCOMPARE(text(&page, QStringLiteral("analyticsScopeLabel")), QStringLiteral("No project selected"));
        QVERIFY(shows(&page, QStringLiteral("analyticsNoData")));
        QVERIFY(!shows(&page, QStringLiteral("analyticsLeaderboard")));
    }

    void hourMarksFollowTheRange()
    {
        PageFixture f;
        // One completion half an hour before the clock gives the chart data to draw.
        f.completedAt(f.alpha, 1800);
        AnalyticsView &page = f.open({f.alpha});
        AnalyticsChartView *chart = page.chartView();
        // At the 3-day range the chart has 146 points with a 6-hour label stride. The 7-day range
        // below gives 338 points with a 12-hour stride.
        QCOMPARE(chart->chart().points.size(), 146);
        QCOMPARE(chart->chart().strideHours, 6);
        auto markAt = [](const char *utc) {
            return AnalyticsChartView::hourMarkText(
                QDateTime::fromString(QString::fromLatin1(utc), Qt::ISODate).toTimeZone(QTimeZone::utc()));
        };
        const QStringList threeDays = chart->hourMarkLabels();
        QVERIFY2(threeDays.size() >= 6, qPrintable(threeDays.join(u'|')));
        QVERIFY(threeDays.contains(markAt("2026-03-09T18:00:00Z")));

        QTest::mouseClick(page.findChild<QPushButton *>(QStringLiteral("analyticsRange7Days")), Qt::LeftButton);
        f.settle();
        QCOMPARE(chart->chart().points.size(), 338);
        QCOMPARE(chart->chart().strideHours, 12);
        const QStringList sevenDays = chart->hourMarkLabels();
        QVERIFY2(sevenDays.size() >= 6, qPrintable(sevenDays.join(u'|')));
        // The wider 12-hour stride drops the previous day's 18:00 mark, which the 3-day labels
        // had.
        QVERIFY(!sevenDays.contains(markAt("2026-03-09T18:00:00Z")));
        // The 7-day domain starts seven days before the pinned clock, at the whole hour: a clock
        // at 12:30 gives 12:00.
        QCOMPARE(chart->chart().domain.first, *TimePoint::fromIso8601(u"2026-03-03T12:00:00Z"));
    }

    // More submitters than the page has room for: the rows scroll, and the
    // part on screen holds whole rows, none cut at its lower edge.
    void theLeaderboardScrollsByWholeRows()
    {
        PageFixture f;
        f.completedAt(f.alpha, 1800);
        // Fourteen tasks with distinct submitter names give fourteen leaderboard rows.
        for (int i = 0; i < 14; ++i) {
            BL_Task task;
            task.metadata = QByteArray(R"({"submitter_username":"submitter )") + QByteArray::number(i) + "\"}";
            f.tasks[f.alpha.id].append(task);
        }
        AnalyticsView &page = f.open({f.alpha});
        QCOMPARE(texts(&page, QStringLiteral("analyticsLeaderboardName")).size(), 14);
        QVERIFY(page.chartView()->height() >= 320);
        auto *scroll = page.findChild<QScrollArea *>(QStringLiteral("analyticsLeaderboardScroll"));
        auto *row = page.findChild<QWidget *>(QStringLiteral("analyticsLeaderboardRow"));
        // The pitch is one row plus 6 px of spacing. A viewport showing n whole rows is n rows
        // plus n-1 gaps tall, so adding 6 gives a multiple of the pitch: rows of 30 px give 174 px
        // for five rows, and 180 is 5 × 36.
        const int pitch = row->height() + 6;
        const int shown = scroll->viewport()->height();
        QVERIFY2(shown >= row->height() && (shown + 6) % pitch == 0,
            qPrintable(QStringLiteral("%1 px for rows of %2 px").arg(shown).arg(row->height())));
        QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
    }
};

// QTEST_MAIN creates the application and runs every private slot. The moc include serves the
// Q_OBJECT class declared in this file.
QTEST_MAIN(TestAnalyticsView)
#include "tst_analyticsview.moc"
