/*
 * Keeps the latest model-usage read and publishes each change through its own signal. refresh
 * picks a source from the host: on a client node it awaits the host's fetch from the main node,
 * otherwise it awaits a CodexBarUsageRunner built from the stored options. Either way it copies
 * out the check time, snapshots and message, and applies them only if the model still exists.
 * applyPrefetched adopts a result read elsewhere, ordered by check time.
 */
#include "core/agenttools/ModelsSidebarViewModel.h"

#include <QPointer>

ModelsSidebarViewModel::ModelsSidebarViewModel(QObject *parent)
    : ModelsSidebarViewModel(CodexBarUsageOptions {}, parent)
{
}

ModelsSidebarViewModel::ModelsSidebarViewModel(CodexBarUsageOptions options, QObject *parent)
    : QObject(parent), m_options(std::move(options))
{
}

QCoro::Task<> ModelsSidebarViewModel::refresh(ModelUsageHost &host)
{
    // The running flag is the only guard against overlapping reads; a call made while a read is
    // pending changes nothing.
    if (m_isRunning)
        co_return;
    setRunning(true);

    // The model can be destroyed while the coroutine is suspended; the QPointer then turns null
    // and stops every member access after the await.
    const QPointer<ModelsSidebarViewModel> self(this);
    TimePoint checkedAt;
    std::optional<QList<ModelUsageSnapshot>> snapshots;
    std::optional<QString> message;
    if (host.isClientNodeMode()) {
        QCoro::Task<ModelUsageAPIResponse> asking = host.fetchClientNodeModelUsage();
        const ModelUsageAPIResponse response = co_await std::move(asking);
        checkedAt = response.checkedAt;
        snapshots = response.snapshots;
        message = response.errorMessage;
    } else {
        const CodexBarUsageRunner runner(m_options);
        QCoro::Task<CodexBarUsageResult> fetching = runner.fetchUsage();
        const CodexBarUsageResult result = co_await std::move(fetching);
        checkedAt = result.checkedAt;
        snapshots = result.snapshots;
        message = result.errorMessage;
    }
    if (!self)
        co_return;

    setLastCheckedAt(checkedAt);
    // An empty list counts as no usage, so usage() is never an empty list; snapshots = [] with no
    // message publishes kFallbackErrorMessage.
    if (snapshots && !snapshots->isEmpty()) {
        setUsage(snapshots);
        setErrorMessage(std::nullopt);
    } else {
        setUsage(std::nullopt);
        // The fallback text keeps exactly one of usage and error set when the source gave neither.
        setErrorMessage(message ? *message : kFallbackErrorMessage);
    }
    setRunning(false);
}

void ModelsSidebarViewModel::applyPrefetched(const std::optional<QList<ModelUsageSnapshot>> &usage,
    const std::optional<QString> &errorMessage, std::optional<TimePoint> lastCheckedAt)
{
    // A result without a check time cannot be ordered against the held one, so it is dropped.
    if (!lastCheckedAt)
        return;
    // Keeps the held result when its time is the same or later and it has usage or an error; held
    // 10:00 beats prefetched 09:59.
    if (m_lastCheckedAt && *m_lastCheckedAt >= *lastCheckedAt && (m_usage || m_errorMessage))
        return;
    setUsage(usage);
    setErrorMessage(errorMessage);
    setLastCheckedAt(lastCheckedAt);
}

void ModelsSidebarViewModel::setUsage(const std::optional<QList<ModelUsageSnapshot>> &usage)
{
    // The setters for usage, error and time emit even when the value is unchanged; only setRunning
    // skips an equal value.
    m_usage = usage;
    emit usageChanged();
}

void ModelsSidebarViewModel::setRunning(bool running)
{
    if (m_isRunning == running)
        return;
    m_isRunning = running;
    emit isRunningChanged();
}

void ModelsSidebarViewModel::setErrorMessage(const std::optional<QString> &message)
{
    m_errorMessage = message;
    emit errorMessageChanged();
}

void ModelsSidebarViewModel::setLastCheckedAt(std::optional<TimePoint> time)
{
    m_lastCheckedAt = time;
    emit lastCheckedAtChanged();
}
