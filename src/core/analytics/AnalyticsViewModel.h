#pragma once

#include "core/analytics/AnalyticsRecords.h"
#include "core/analytics/HourCalendar.h"
#include "core/common/Cancellation.h"
#include "core/common/TimePoint.h"
#include "core/model/BL_Task.h"
#include "core/model/BL_Workspace.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QLocale>
#include <QObject>
#include <QStringList>
#include <QUuid>
#include <functional>
#include <optional>

// Seams of the analytics model; every member has the running program's default.
struct AnalyticsViewModelOptions
{
    std::optional<HourCalendar> calendar; // default: the user's time zone, taken at construction
    const Clock *clock = nullptr; // default: the system clock
    QLocale locale; // orders submitter names
    // The two file passes, run in the background (default: EventLogReader's).
    std::function<Analytics::Fingerprints(const QStringList &folders)> scanFingerprints;
    std::function<Analytics::EventsByTask(const QStringList &folders)> readLogs;
};

// The state of the analytics page: its selections, and the counts, summaries,
// chart points and leaderboard it publishes from the per-task event logs
// under the data directory. Main thread only. Each published member has its
// own signal, emitted when the value changed.
//
// A refresh runs as one cancellable task: the file passes run in the
// background at low priority, everything else on the main thread. Log reads
// are cached in one slot (the folder list, its fingerprints and its events,
// stored together once a read is complete) and built charts by everything
// that determines them.
class AnalyticsViewModel final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AnalyticsViewModel)

public:
    using TaskSnapshotProvider = std::function<QHash<QUuid, QList<BL_Task>>()>;
    struct Load
    {
        Analytics::EventsByTask eventsByTaskID;
        QString fingerprintSignature;
        // Which read of the logs the events come from: equal for loads
        // answered by the same read, so it stands for the signature in the
        // chart cache's keys (a read drops every chart anyway).
        quint64 readNumber = 0;
    };

    explicit AnalyticsViewModel(
        QString dataDirectory, AnalyticsViewModelOptions options = {}, QObject *parent = nullptr);
    ~AnalyticsViewModel() override;

    // ---- Selections ----
    int selectedRangeDays() const { return m_selectedRangeDays; }
    void setSelectedRangeDays(int days);
    Analytics::ViewMode selectedViewMode() const { return m_selectedViewMode; }
    void setSelectedViewMode(Analytics::ViewMode mode);
    Analytics::ProjectScope selectedProjectScope() const { return m_selectedProjectScope; }
    void setSelectedProjectScope(Analytics::ProjectScope scope);
    const std::optional<QUuid> &selectedProjectID() const { return m_selectedProjectID; }
    void setSelectedProjectID(const std::optional<QUuid> &projectID);

    // ---- Results ----
    const QList<Analytics::ChartPoint> &chartPoints() const { return m_chartPoints; }
    int globalKnownTaskCount() const { return m_globalKnownTaskCount; }
    int globalTouchedTaskCount() const { return m_globalTouchedTaskCount; }
    const QList<Analytics::WorkSummary> &workSummaries() const { return m_workSummaries; }
    const QList<Analytics::LeaderboardEntry> &leaderboardEntries() const { return m_leaderboardEntries; }

    const QList<BL_Workspace> &projects() const { return m_projects; }
    const HourCalendar &calendar() const { return m_calendar; }
    const QString &dataDirectory() const { return m_dataDirectory; }

    // The source of the task records the leaderboard counts; called once per
    // refresh.
    void setTaskSnapshotProvider(TaskSnapshotProvider provider);

    // Takes the workspace list. A selection that is gone (or none) becomes
    // the active workspace, else the first one. A changed list (ids and root
    // paths) drops every cache and cancels the running refresh.
    void bindProjects(const QList<BL_Workspace> &projects, const std::optional<QUuid> &activeProjectID);

    // Cancels the running refresh and starts another on a later turn.
    void refresh();
    bool isRefreshing() const { return m_refreshRunning; }

    // The events of the logs in `folders`, read again only when a file's
    // fingerprint changed, a file came or went, or the cache holds another
    // folder list.
    QCoro::Task<Load> loadEventRecordsByTaskIfNeeded(QStringList folders);

    // ---- Presentation ----
    // "All projects", the charted workspace's name or "No project selected".
    QString projectScopeLabel() const;
    // The series labels of the view mode, in drawing order.
    QStringList seriesLabels() const;
    // "Count", or "Runtime (min)" for runtime.
    QString valueLabel() const;
    // From the start of the hour holding the moment the range reaches back
    // to, through now (read from the clock on every call).
    std::pair<TimePoint, TimePoint> chartDomain() const;

signals:
    void selectedRangeDaysChanged();
    void selectedViewModeChanged();
    void selectedProjectScopeChanged();
    void selectedProjectIDChanged();
    void chartPointsChanged();
    void globalKnownTaskCountChanged();
    void globalTouchedTaskCountChanged();
    void workSummariesChanged();
    void leaderboardEntriesChanged();
    void projectsChanged();
    // A refresh ended (published, cancelled or left early).
    void refreshEnded();

private:
    struct CacheSlot
    {
        QStringList folders;
        Analytics::Fingerprints fingerprints;
        QString fingerprintSignature;
        Analytics::EventsByTask events;
        quint64 readNumber = 0;
    };

    QCoro::Task<> refreshAsync(CancellationToken cancellation);
    void applyGlobalSummary(
        const Analytics::EventsByTask &events, const QHash<QUuid, QList<BL_Task>> &tasks, TimePoint now);
    QString chartCacheKey(const QList<BL_Workspace> &charted, quint64 readNumber) const;
    void setChartPoints(const QList<Analytics::ChartPoint> &points);
    void setGlobalKnownTaskCount(int count);
    void setGlobalTouchedTaskCount(int count);
    void setWorkSummaries(const QList<Analytics::WorkSummary> &summaries);
    void setLeaderboardEntries(const QList<Analytics::LeaderboardEntry> &entries);

    QString m_dataDirectory;
    HourCalendar m_calendar;
    const Clock &m_clock;
    QLocale m_locale;
    std::function<Analytics::Fingerprints(const QStringList &)> m_scanFingerprints;
    std::function<Analytics::EventsByTask(const QStringList &)> m_readLogs;

    int m_selectedRangeDays = 3;
    Analytics::ViewMode m_selectedViewMode = Analytics::ViewMode::outcomes;
    Analytics::ProjectScope m_selectedProjectScope = Analytics::ProjectScope::selected;
    std::optional<QUuid> m_selectedProjectID;
    QList<Analytics::ChartPoint> m_chartPoints;
    int m_globalKnownTaskCount = 0;
    int m_globalTouchedTaskCount = 0;
    QList<Analytics::WorkSummary> m_workSummaries;
    QList<Analytics::LeaderboardEntry> m_leaderboardEntries;

    QList<BL_Workspace> m_projects;
    QString m_cachedProjectSignature;
    std::optional<CacheSlot> m_cache;
    quint64 m_readCount = 0; // never reset: a read number is never used twice
    QHash<QString, QList<Analytics::ChartPoint>> m_cachedChartPointsByKey;
    std::optional<CancellationToken> m_refreshCancellation;
    bool m_refreshRunning = false;
    TaskSnapshotProvider m_taskSnapshotProvider;
};
