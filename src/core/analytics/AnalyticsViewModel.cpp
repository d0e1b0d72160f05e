/*
 * Drives the analytics page. It holds the selections, the bound workspace list and the published
 * chart points, task counts, work summaries and leaderboard. refresh cancels any pending pass and
 * queues refreshAsync. refreshAsync loads every workspace's logs for the global numbers, then the
 * charted workspaces' logs, reusing the first load when the folder lists match. It then builds the
 * chart points, or reuses ones cached under the same selection and read number. Scans and reads
 * run on the AnalyticsBackground pool, and a single cache slot skips a read when folders and
 * fingerprints are unchanged.
 */
#include "core/analytics/AnalyticsViewModel.h"

#include "core/analytics/AnalyticsBackground.h"
#include "core/analytics/AnalyticsSeries.h"
#include "core/analytics/EventLogReader.h"
#include "core/analytics/SubmitterLeaderboard.h"
#include "core/common/FutureResult.h"
#include "core/common/UuidText.h"

#include <QLoggingCategory>
#include <QPointer>
#include <algorithm>

using namespace Analytics;

namespace {

Q_LOGGING_CATEGORY(lcAnalytics, "tessaron.analytics", QtWarningMsg)

constexpr double kDay = 86400.0;

} // namespace

// Each missing option falls back to a default: the system calendar and clock, and EventLogReader's
// fingerprint scan and log reader.
AnalyticsViewModel::AnalyticsViewModel(QString dataDirectory, AnalyticsViewModelOptions options, QObject *parent)
    : QObject(parent),
      m_dataDirectory(std::move(dataDirectory)),
      m_calendar(options.calendar ? *options.calendar : HourCalendar::system()),
      m_clock(options.clock ? *options.clock : Clock::system()),
      m_locale(options.locale),
      m_scanFingerprints(
          options.scanFingerprints ? std::move(options.scanFingerprints) : &EventLogReader::logFileFingerprints),
      m_readLogs(options.readLogs ? std::move(options.readLogs) : &EventLogReader::loadEventRecordsByTask)
{
}

AnalyticsViewModel::~AnalyticsViewModel()
{
    // Marks the pass in flight cancelled, so it publishes nothing further.
    if (m_refreshCancellation)
        m_refreshCancellation->cancel();
}

// ---- Selections ----

void AnalyticsViewModel::setSelectedRangeDays(int days)
{
    // The selection setters only store and signal; none of them starts a refresh.
    if (m_selectedRangeDays == days)
        return;
    m_selectedRangeDays = days;
    emit selectedRangeDaysChanged();
}

void AnalyticsViewModel::setSelectedViewMode(ViewMode mode)
{
    if (m_selectedViewMode == mode)
        return;
    m_selectedViewMode = mode;
    emit selectedViewModeChanged();
}

void AnalyticsViewModel::setSelectedProjectScope(ProjectScope scope)
{
    if (m_selectedProjectScope == scope)
        return;
    m_selectedProjectScope = scope;
    emit selectedProjectScopeChanged();
}

void AnalyticsViewModel::setSelectedProjectID(const std::optional<QUuid> &projectID)
{
    if (m_selectedProjectID == projectID)
        return;
    m_selectedProjectID = projectID;
    emit selectedProjectIDChanged();
}

// Asked once per refresh; without a provider the leaderboard is computed from an empty task map.
void AnalyticsViewModel::setTaskSnapshotProvider(TaskSnapshotProvider provider)
{
    m_taskSnapshotProvider = std::move(provider);
}

// ---- Binding ----

void AnalyticsViewModel::bindProjects(const QList<BL_Workspace> &projects, const std::optional<QUuid> &activeProjectID)
{
    // Compared before the overwrite, so projectsChanged fires only on a real change.
    const bool listChanged = m_projects != projects;
    m_projects = projects;
    // If the selected id is not in the new list, the selection moves to the active project, else
    // to the first project, else to none.
    const bool selectionListed = m_selectedProjectID
        && std::any_of(projects.begin(), projects.end(),
            [&](const BL_Workspace &workspace) { return workspace.id == *m_selectedProjectID; });
    if (!selectionListed) {
        if (activeProjectID)
            setSelectedProjectID(activeProjectID);
        else
            setSelectedProjectID(projects.isEmpty() ? std::nullopt : std::optional<QUuid>(projects.first().id));
    }
    // A new workspace signature drops the file cache and the chart cache and cancels the pass in
    // flight, whose results belong to the old list.
    const QString signature = EventLogReader::workspaceSignature(projects);
    if (signature != m_cachedProjectSignature) {
        m_cachedProjectSignature = signature;
        m_cache.reset();
        m_cachedChartPointsByKey.clear();
        if (m_refreshCancellation)
            m_refreshCancellation->cancel();
    }
    if (listChanged)
        emit projectsChanged();
}

// ---- Refresh ----

void AnalyticsViewModel::refresh()
{
    // Each refresh supersedes the last; only the newest token stays live.
    if (m_refreshCancellation)
        m_refreshCancellation->cancel();
    const CancellationToken cancellation;
    m_refreshCancellation = cancellation;
    // Set at once; end() clears it only for the pass holding the current token.
    m_refreshRunning = true;
    // Started on a later turn, as its own task; a refresh asked for again
    // before then replaces it without its having run.
    QMetaObject::invokeMethod(
        this,
        [this, cancellation] {
            // A later refresh cancelled this token before the queued start ran.
            if (cancellation.isCancelled())
                return;
            QCoro::Task<> running = refreshAsync(cancellation);
            Q_UNUSED(running);
        },
        Qt::QueuedConnection);
}

QCoro::Task<> AnalyticsViewModel::refreshAsync(CancellationToken cancellation)
{
    const QPointer<AnalyticsViewModel> self(this);
    // Runs on every exit of the pass. It clears the running flag only if no newer refresh replaced
    // the token, so after refresh A then B, A's end leaves the flag on for B. refreshEnded is
    // always emitted.
    auto end = [self, cancellation] {
        if (!self)
            return;
        if (self->m_refreshCancellation && *self->m_refreshCancellation == cancellation)
            self->m_refreshRunning = false;
        emit self->refreshEnded();
    };

    // The charted workspaces.
    QList<BL_Workspace> charted;
    // All scope with no workspaces clears everything; a selected scope whose project is not found
    // clears only the chart and keeps the global numbers.
    if (m_selectedProjectScope == ProjectScope::all) {
        if (m_projects.isEmpty()) {
            setChartPoints({});
            setGlobalKnownTaskCount(0);
            setGlobalTouchedTaskCount(0);
            setWorkSummaries({});
            setLeaderboardEntries({});
            end();
            co_return;
        }
        charted = m_projects;
    } else {
        const auto found = m_selectedProjectID ? std::find_if(m_projects.begin(), m_projects.end(),
                               [&](const BL_Workspace &workspace) { return workspace.id == *m_selectedProjectID; })
                                               : m_projects.end();
        if (found == m_projects.end()) {
            setChartPoints({});
            end();
            co_return;
        }
        charted = {*found};
    }

    // The range.
    const TimePoint now = m_clock.now();
    // Seven days gives now minus 604800 s.
    const TimePoint rangeStart = now.addSeconds(-double(m_selectedRangeDays) * kDay);

    try {
        // Every workspace's logs: counts, summaries and leaderboard.
        const QStringList allFolders = EventLogReader::logFolders(m_dataDirectory, m_projects);
        // The global load runs in either scope, because counts, summaries and the leaderboard
        // cover every workspace.
        QCoro::Task<Load> loadingAll = loadEventRecordsByTaskIfNeeded(allFolders);
        const Load global = co_await std::move(loadingAll);
        if (!self)
            co_return;
        // After each await: a destroyed model returns untouched, and a cancelled pass ends without
        // publishing.
        if (cancellation.isCancelled()) {
            end();
            co_return;
        }
        const QHash<QUuid, QList<BL_Task>> tasks
            = m_taskSnapshotProvider ? m_taskSnapshotProvider() : QHash<QUuid, QList<BL_Task>>();
        // Counts and summaries come from the events; the leaderboard comes from the task
        // snapshots.
        applyGlobalSummary(global.eventsByTaskID, tasks, now);

        // The charted workspaces' logs: when they are every workspace's,
        // the load just made, so that the chart and the counts come from one
        // look at the files.
        const QStringList chartedFolders = EventLogReader::logFolders(m_dataDirectory, charted);
        std::optional<Load> chartedLoaded;
        if (chartedFolders == allFolders) {
            chartedLoaded = global;
        } else {
            QCoro::Task<Load> loadingCharted = loadEventRecordsByTaskIfNeeded(chartedFolders);
            chartedLoaded = co_await std::move(loadingCharted);
            if (!self)
                co_return;
            if (cancellation.isCancelled()) {
                end();
                co_return;
            }
        }
        // A reference into the optional, which stays alive to the end of the block.
        const Load &chartedLoad = *chartedLoaded;

        // The chart, from the cache when it was built before.
        const QList<TimePoint> timeline = m_calendar.hourlyTimeline(rangeStart, now);
        // The key holds the read number, so points built from an older read are never reused.
        const QString key = chartCacheKey(charted, chartedLoad.readNumber);
        if (const auto cached = m_cachedChartPointsByKey.constFind(key);
            cached != m_cachedChartPointsByKey.constEnd()) {
            setChartPoints(*cached);
        } else {
            const QList<ChartPoint> points = m_selectedViewMode == ViewMode::runtime
                ? AnalyticsSeries::buildRuntimePoints(chartedLoad.eventsByTaskID, timeline, rangeStart, now, m_calendar)
                : AnalyticsSeries::buildOutcomePoints(
                    chartedLoad.eventsByTaskID, timeline, rangeStart, now, m_calendar);
            m_cachedChartPointsByKey.insert(key, points);
            setChartPoints(points);
        }
        // Index 1 is "Past day" in workSummaries order; value() gives a zeroed summary when the
        // list is shorter, as after the empty-workspaces clear.
        const WorkSummary pastDay = m_workSummaries.value(1);
        qCInfo(lcAnalytics).noquote() << QStringLiteral(
            "refresh published: %1 known tasks, past day done %2 failed %3, "
            "%4 chart points, %5 submitters")
                                             .arg(m_globalKnownTaskCount)
                                             .arg(pastDay.completed)
                                             .arg(pastDay.failed)
                                             .arg(m_chartPoints.size())
                                             .arg(m_leaderboardEntries.size());
    } catch (const std::exception &error) {
        // A pass dropped at shutdown: nothing to publish.
        qCDebug(lcAnalytics) << "refresh ended:" << error.what();
    }
    // Reached after normal completion and after a caught exception alike.
    end();
}

QCoro::Task<AnalyticsViewModel::Load> AnalyticsViewModel::loadEventRecordsByTaskIfNeeded(QStringList folders)
{
    const QPointer<AnalyticsViewModel> self(this);
    // Each awaited task is made in a statement of its own: the compiler
    // mishandles temporaries inside a co_await expression.
    const auto scan = m_scanFingerprints;
    QFuture<Fingerprints> scanning = AnalyticsBackground::run([scan, folders] { return scan(folders); });
    QCoro::Task<Fingerprints> scanned = futureResult(std::move(scanning));
    Fingerprints fingerprints = co_await std::move(scanned);
    // A destroyed model yields an empty load, which the caller never uses. Otherwise the same
    // folder list with equal fingerprints reuses the cached events, signature and read number, so
    // chart keys match again.
    if (!self)
        co_return Load {};
    // Unchanged files: the events and the signature of the read before.
    if (m_cache && m_cache->folders == folders && m_cache->fingerprints == fingerprints)
        co_return Load {m_cache->events, m_cache->fingerprintSignature, m_cache->readNumber};

    struct Read
    {
        EventsByTask events;
        QString signature;
    };
    const auto read = m_readLogs;
    // The read and the fingerprint signature are both computed off the main thread, on the
    // analytics pool.
    QFuture<Read> reading = AnalyticsBackground::run([read, folders, fingerprints] {
        return Read {read(folders), EventLogReader::fingerprintSignature(fingerprints)};
    });
    QCoro::Task<Read> readingDone = futureResult(std::move(reading));
    Read done = co_await std::move(readingDone);
    if (!self)
        co_return Load {};
    // The folder list, its fingerprints and its events go in together, once
    // the read is complete: a load that overlaps this one never finds one
    // list's fingerprints beside another list's events.
    const quint64 readNumber = ++m_readCount;
    m_cache = CacheSlot {folders, std::move(fingerprints), done.signature, done.events, readNumber};
    // Every cached chart key names an older read number, so the cached points are dropped.
    m_cachedChartPointsByKey.clear();
    co_return Load {std::move(done.events), std::move(done.signature), readNumber};
}

void AnalyticsViewModel::applyGlobalSummary(
    const EventsByTask &events, const QHash<QUuid, QList<BL_Task>> &tasks, TimePoint now)
{
    // Known counts every task key in the map; touched counts only keys whose event list is not
    // empty.
    setGlobalKnownTaskCount(int(events.size()));
    setGlobalTouchedTaskCount(int(
        std::count_if(events.begin(), events.end(), [](const QList<EventRecord> &list) { return !list.isEmpty(); })));
    setWorkSummaries(AnalyticsSeries::workSummaries(events, now));
    setLeaderboardEntries(SubmitterLeaderboard::computeLeaderboardEntries(tasks, m_projects, m_locale));
}

QString AnalyticsViewModel::chartCacheKey(const QList<BL_Workspace> &charted, quint64 readNumber) const
{
    // In all scope the ids are lowercased and sorted, so workspace order does not change the key;
    // the key reads like "mode=runtime-days=7-scope=all:<id>,<id>-read=3".
    QString scope;
    if (m_selectedProjectScope == ProjectScope::all) {
        QStringList ids;
        for (const BL_Workspace &workspace : charted)
            ids.append(UuidText::lower(workspace.id));
        std::sort(ids.begin(), ids.end());
        scope = QStringLiteral("all:") + ids.join(u',');
    } else {
        scope = QStringLiteral("selected:")
            + (m_selectedProjectID ? UuidText::lower(*m_selectedProjectID) : QStringLiteral("none"));
    }
    return QStringLiteral("mode=") + caseName(m_selectedViewMode) + QStringLiteral("-days=")
        + QString::number(m_selectedRangeDays) + QStringLiteral("-scope=") + scope + QStringLiteral("-read=")
        + QString::number(readNumber);
}

// ---- Presentation ----

QString AnalyticsViewModel::projectScopeLabel() const
{
    if (m_selectedProjectScope == ProjectScope::all)
        return QStringLiteral("All projects");
    if (m_selectedProjectID) {
        for (const BL_Workspace &workspace : m_projects)
            if (workspace.id == *m_selectedProjectID)
                return workspace.name;
    }
    return QStringLiteral("No project selected");
}

QStringList AnalyticsViewModel::seriesLabels() const
{
    QStringList labels;
    // The labels follow the same metric order as the chart points.
    if (m_selectedViewMode == ViewMode::runtime) {
        for (RuntimeMetric metric : kRuntimeMetrics)
            labels.append(label(metric));
    } else {
        for (OutcomeMetric metric : kOutcomeMetrics)
            labels.append(label(metric));
    }
    return labels;
}

QString AnalyticsViewModel::valueLabel() const
{
    return m_selectedViewMode == ViewMode::runtime ? QStringLiteral("Runtime (min)") : QStringLiteral("Count");
}

std::pair<TimePoint, TimePoint> AnalyticsViewModel::chartDomain() const
{
    // The domain starts at the start of the hour holding the range start, or at the range start
    // itself when the calendar cannot place it.
    const TimePoint now = m_clock.now();
    const TimePoint start = now.addSeconds(-double(m_selectedRangeDays) * kDay);
    return {m_calendar.hourStart(start).value_or(start), now};
}

// ---- Publishing ----

void AnalyticsViewModel::setChartPoints(const QList<ChartPoint> &points)
{
    // These setters compare first, so a refresh that produces equal data emits nothing.
    if (m_chartPoints == points)
        return;
    m_chartPoints = points;
    emit chartPointsChanged();
}

void AnalyticsViewModel::setGlobalKnownTaskCount(int count)
{
    if (m_globalKnownTaskCount == count)
        return;
    m_globalKnownTaskCount = count;
    emit globalKnownTaskCountChanged();
}

void AnalyticsViewModel::setGlobalTouchedTaskCount(int count)
{
    if (m_globalTouchedTaskCount == count)
        return;
    m_globalTouchedTaskCount = count;
    emit globalTouchedTaskCountChanged();
}

void AnalyticsViewModel::setWorkSummaries(const QList<WorkSummary> &summaries)
{
    if (m_workSummaries == summaries)
        return;
    m_workSummaries = summaries;
    emit workSummariesChanged();
}

void AnalyticsViewModel::setLeaderboardEntries(const QList<LeaderboardEntry> &entries)
{
    if (m_leaderboardEntries == entries)
        return;
    m_leaderboardEntries = entries;
    emit leaderboardEntriesChanged();
}
