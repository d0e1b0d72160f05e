/*
 * Keeps a list of agent names and hands one out at random, with every operation running on the
 * actor's serial thread. The first pick awaits refreshNow(), which runs the fetcher on the
 * blocking pool, trims the names, drops case-insensitive duplicates and keeps the non-main names
 * apart. After that, a single-shot timer is re-armed at the end of each background refresh. The
 * fetcher prefers workspace directories holding SOUL.md and asks the tool through a shell script
 * only when there are none. The destructor raises the stop flag before shutting the actor down, so
 * no refresh re-arms the timer.
 */
#include "core/agents/BL_AgentPoolCache.h"

#include "core/agents/BrimlockProcess.h"
#include "core/common/Background.h"
#include "core/common/FutureResult.h"
#include "core/common/Logging.h"
#include "core/common/Text.h"

#include <QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QTimer>

namespace {

// Builds a script that prints agent names one per line. When jq is installed, it tries both JSON
// listings and pulls every name field out of them; both plain listings then run in any case. Their
// errors go to /dev/null, so only names reach the output. The same name may print several times,
// which refreshNow() removes.
QString agentListScript(const QString &tool)
{
    const QString jqNames = QStringLiteral(" 2>/dev/null | jq -r '.. | .name? // empty' || true");
    // Keeps the first non-blank run after a leading dash: the line "- coder (default)" gives
    // coder, and lines without a dash print nothing.
    const QString sedNames = QStringLiteral(" 2>/dev/null | sed -n 's/^-[[:space:]]*\\([^[:space:]]\\+\\).*/\\1/p'");
    return QStringList {
        QStringLiteral("if command -v jq >/dev/null 2>&1; then"),
        QStringLiteral("  ") + tool + QStringLiteral(" agents --json") + jqNames,
        QStringLiteral("  ") + tool + QStringLiteral(" agents list --json") + jqNames,
        QStringLiteral("fi"),
        tool + QStringLiteral(" agents") + sedNames,
        tool + QStringLiteral(" agents list") + sedNames,
    }
        .join(u'\n');
}

} // namespace

// An empty fetcher is replaced by fetchAgentNames() for the current host with the 30-second
// default time-out.
BL_AgentPoolCache::BL_AgentPoolCache(Fetcher fetcher, std::chrono::milliseconds refreshInterval)
    : m_fetcher(fetcher ? std::move(fetcher) : Fetcher([] { return fetchAgentNames(); })),
      m_refreshInterval(refreshInterval),
      m_actor(QStringLiteral("tessaron.agent-pool-cache"))
{
}

BL_AgentPoolCache::~BL_AgentPoolCache()
{
    // Raised before the shutdown, so a refresh still running skips re-arming the timer and any
    // later refreshNow() returns without fetching.
    m_stopping = true;
    // A fetch in flight resumes on the actor's thread; the shutdown waits for
    // every refresh to end there (a fetch is cut off by its own time-out), so
    // nothing outlives the cache. The timer goes with the actor's context.
    m_actor.shutdown(kFetchTimeout + std::chrono::seconds(10));
}

BL_AgentPoolCache &BL_AgentPoolCache::shared()
{
    // Allocated and never deleted, so its destructor, with its blocking shutdown, never runs at
    // process exit.
    static BL_AgentPoolCache *instance = new BL_AgentPoolCache();
    return *instance;
}

QFuture<QString> BL_AgentPoolCache::randomSubAgentName()
{
    // pickName() runs on the actor, so it reads and writes the name lists without locks while the
    // caller waits on the future.
    return m_actor.call([this] { return pickName(); });
}

bool BL_AgentPoolCache::isMainAgentName(const QString &name)
{
    const QString lower = name.toLower();
    // "Main" and "MAIN-2" match; "mainframe" does not, because the dash is required.
    return lower == QStringLiteral("main") || lower.startsWith(QStringLiteral("main-"));
}

QCoro::Task<QString> BL_AgentPoolCache::pickName()
{
    // No name is handed out before a refresh of this cache has completed.
    if (!m_hasFetchedAtLeastOnce)
        co_await refreshNow();
    // The first pick starts the refresh cycle; later calls find the timer and return at once.
    startBackgroundRefreshIfNeeded();
    // Sub-agents first, then any known name including main ones.
    if (!m_nonMainAgentNames.isEmpty())
        co_return randomElement(m_nonMainAgentNames);
    if (!m_cachedAgentNames.isEmpty())
        co_return randomElement(m_cachedAgentNames);
    // Both lists are still empty after an earlier fetch, so one more fetch is awaited in line
    // before falling back to "main".
    co_await refreshNow();
    if (!m_cachedAgentNames.isEmpty())
        co_return randomElement(m_cachedAgentNames);
    qCWarning(lcAgents) << "no agent names known (no agent workspace, and the tool listed none); using \"main\"";
    co_return QStringLiteral("main");
}

void BL_AgentPoolCache::startBackgroundRefreshIfNeeded()
{
    if (m_refreshTimer)
        return;
    // Parented to the actor's context, so it fires on the actor's thread and is deleted along with
    // that context.
    m_refreshTimer = new QTimer(m_actor.context());
    m_refreshTimer->setSingleShot(true);
    m_refreshTimer->setInterval(m_refreshInterval);
    // The timer is single-shot and is started only when a refresh ends, so timer refreshes never
    // overlap. With the 60 s default and a 5 s fetch, starts come about 65 s apart.
    QObject::connect(m_refreshTimer, &QTimer::timeout, m_actor.context(),
        [this] { m_actor.spawn([this] { return backgroundRefresh(); }); });
    m_actor.spawn([this] { return backgroundRefresh(); }); // the first refresh follows at once
}

QCoro::Task<> BL_AgentPoolCache::backgroundRefresh()
{
    co_await refreshNow();
    // The next refresh is counted from the end of this one.
    if (!m_stopping && m_refreshTimer)
        m_refreshTimer->start();
}

QCoro::Task<> BL_AgentPoolCache::refreshNow()
{
    // Once stopping, the cache is marked fetched without a fetch, so pickName() stops waiting and
    // answers from the lists it has, or "main".
    if (m_stopping) {
        m_hasFetchedAtLeastOnce = true;
        co_return;
    }
    // Several refreshes may be in flight at once; the one that ends last sets the lists.
    auto fetch = futureResult(Background::runBlocking(m_fetcher));
    const QStringList names = co_await std::move(fetch);
    // An empty answer keeps the previous lists, so a failed or timed-out fetch does not wipe names
    // already known.
    if (!names.isEmpty()) {
        QStringList unique;
        QSet<QString> seen;
        for (const QString &name : names) {
            const QString trimmed = Text::trimmed(name);
            // Duplicates are judged case-insensitively and the first spelling is kept: "Coder",
            // "coder " and "CODER" give the single entry Coder.
            if (trimmed.isEmpty() || seen.contains(trimmed.toLower()))
                continue;
            seen.insert(trimmed.toLower());
            unique.append(trimmed);
        }
        m_cachedAgentNames = unique;
        m_nonMainAgentNames.clear();
        for (const QString &name : std::as_const(m_cachedAgentNames)) {
            if (!isMainAgentName(name))
                m_nonMainAgentNames.append(name);
        }
    }
    // Set even when the fetch gave nothing, so later picks skip the first-call wait.
    m_hasFetchedAtLeastOnce = true;
}

QString BL_AgentPoolCache::randomElement(const QStringList &names) const
{
    // Callers pass only non-empty lists. bounded(n) yields 0 to n-1, so the index is within the
    // list.
    return names.at(qsizetype(QRandomGenerator::global()->bounded(quint32(names.size()))));
}

QStringList BL_AgentPoolCache::discoverAgentNamesFromWorkspaceDirectories(const BrimlockHost &host)
{
    // A directory counts only when SOUL.md is in it. The plain workspace directory stands for
    // main, and each workspace-<name> sibling stands for <name>.
    const QString toolHome = host.homeDirectory + QStringLiteral("/.brimlock");
    QStringList names;
    if (QFileInfo::exists(toolHome + QStringLiteral("/workspace/SOUL.md")))
        names.append(QStringLiteral("main"));
    const QDir directory(toolHome);
    if (!directory.exists())
        return names;
    const QString prefix = QStringLiteral("workspace-");
    // Entries are sorted by name, so the order is stable between calls. For example,
    // workspace-beta and workspace-alpha, each with SOUL.md, give alpha then beta after any main.
    for (const QString &entry : directory.entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name)) {
        if (!entry.startsWith(prefix) || !QFileInfo::exists(directory.filePath(entry) + QStringLiteral("/SOUL.md")))
            continue;
        const QString name = Text::trimmed(entry.mid(prefix.size()));
        if (!name.isEmpty())
            names.append(name);
    }
    return names;
}

QStringList BL_AgentPoolCache::fetchAgentNames(const BrimlockHost &host, std::chrono::milliseconds timeout)
{
    const QStringList discovered = discoverAgentNamesFromWorkspaceDirectories(host);
    // Workspace names win outright; the tool is not started when any were found.
    if (!discovered.isEmpty())
        return discovered;

    // The script goes to a shell built by BrimlockRuntime and runs through /usr/bin/env with the
    // host's environment; the bare tool name is used when no prefix is found.
    const QString tool = BrimlockRuntime::invocationPrefix(host).value_or(QStringLiteral("brimlock"));
    const QStringList arguments = BrimlockRuntime::shellInvocationArguments(agentListScript(tool), true, host);
    BrimlockProcessRequest request;
    request.program = QStringLiteral("/usr/bin/env");
    request.arguments = arguments;
    request.environment = host.environment;
    request.timeout = timeout;
    const BrimlockProcessOutcome outcome = BrimlockProcess::run(request);
    // A launch failure or a time-out gives no names, which refreshNow() treats as keeping the
    // lists it already has.
    if (!outcome.started || outcome.timedOut)
        return {};
    const QString output = BrimlockProcess::trimmedUtf8(outcome.output);
    // A non-zero exit still yields whatever was printed, since the script runs several listing
    // commands and only the last one sets the status.
    if (outcome.exitCode != 0 && output.isEmpty())
        return {};
    // Splits on every Unicode line break, not only LF, and drops lines that are blank after
    // trimming.
    static const QRegularExpression lineBreaks(QStringLiteral("[\\n\\r\\x{0B}\\x{0C}\\x{85}\\x{2028}\\x{2029}]"));
    QStringList names;
    for (const QString &line : output.split(lineBreaks, Qt::SkipEmptyParts)) {
        const QString name = Text::trimmed(line);
        if (!name.isEmpty())
            names.append(name);
    }
    return names;
}
