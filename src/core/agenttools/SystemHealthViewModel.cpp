/*
 * Runs health-check batches one at a time and keeps the latest. runChecks builds a
 * BrimlockHealthRunner from a copy of the options and awaits all checks. It stamps the batch with
 * the options' clock and publishes it if the model still exists. It can also hand the batch to the
 * host as the application's snapshot, tagged "health-page". applyPrefetched adopts a newer batch
 * from elsewhere; isHealthy and summaryText derive from the results and the run date.
 */
#include "core/agenttools/SystemHealthViewModel.h"

#include "core/agenttools/DisplayDateText.h"

#include <QPointer>

SystemHealthViewModel::SystemHealthViewModel(QObject *parent) : SystemHealthViewModel(HealthCheckOptions {}, parent)
{
}

SystemHealthViewModel::SystemHealthViewModel(HealthCheckOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
}

QCoro::Task<> SystemHealthViewModel::runChecks(HealthCheckHost &host, bool syncToAppState)
{
    // A second call during a batch returns at once; the flag is cleared only at the end of a batch
    // whose model survived.
    if (m_isRunning)
        co_return;
    setRunning(true);

    const QPointer<SystemHealthViewModel> self(this);
    // A local copy, so the clock read after the await never touches a model that may have been
    // destroyed meanwhile.
    const HealthCheckOptions options = m_options;
    const BrimlockHealthRunner runner(options);
    QCoro::Task<QList<HealthCheckResult>> checking = runner.runAllChecks(host);
    const QList<HealthCheckResult> results = co_await std::move(checking);
    // The time is taken after the batch ends, so lastRunDate marks its finish.
    const TimePoint now = options.clock->now();

    // A page closed during its batch still hands the batch to the
    // application state.
    if (self) {
        setResults(results);
        setLastRunDate(now);
    }
    // The snapshot is stored even when the model is gone, which is why `host` must outlive the
    // batch.
    if (syncToAppState) {
        QCoro::Task<> storing = host.applyHealthSnapshot(results, now, QStringLiteral("health-page"));
        co_await std::move(storing);
    }
    if (self)
        setRunning(false);
}

void SystemHealthViewModel::applyPrefetched(
    const QList<HealthCheckResult> &results, std::optional<TimePoint> lastRunDate)
{
    // Empty results or a missing date leave the model as it is.
    if (results.isEmpty() || !lastRunDate)
        return;
    // The model's own batch wins when it is at least as new and not empty; own 12:00 against
    // prefetched 11:00 keeps its own.
    if (m_lastRunDate && *m_lastRunDate >= *lastRunDate && !m_results.isEmpty())
        return;
    setResults(results);
    setLastRunDate(lastRunDate);
}

bool SystemHealthViewModel::isHealthy() const
{
    // No results means not healthy, so an empty batch from runChecks reads "Needs Attention".
    if (m_results.isEmpty())
        return false;
    for (const HealthCheckResult &result : m_results) {
        if (result.status != HealthCheckResult::Status::success)
            return false;
    }
    return true;
}

std::optional<QString> SystemHealthViewModel::summaryText(const QLocale &locale) const
{
    if (!m_lastRunDate)
        return std::nullopt;
    // For example "Overall: Healthy (" + the locale's numeric date and time + ")".
    return QStringLiteral("Overall: ") + (isHealthy() ? QStringLiteral("Healthy") : QStringLiteral("Needs Attention"))
        + QStringLiteral(" (") + numericDateStandardTimeText(*m_lastRunDate, locale) + u')';
}

void SystemHealthViewModel::setResults(const QList<HealthCheckResult> &results)
{
    // The results and date setters emit on every call; only setRunning skips an unchanged value.
    m_results = results;
    emit resultsChanged();
}

void SystemHealthViewModel::setRunning(bool running)
{
    if (m_isRunning == running)
        return;
    m_isRunning = running;
    emit isRunningChanged();
}

void SystemHealthViewModel::setLastRunDate(std::optional<TimePoint> date)
{
    m_lastRunDate = date;
    emit lastRunDateChanged();
}
