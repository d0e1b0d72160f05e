/*
 * Helpers shared by the tests: environment and processor pinning held for an object's life,
 * event-loop waits, process and file helpers, log capture, and an SQLite lock held by another
 * program. TemporaryHome, OneProcessor and LogLines each change process-wide state in their
 * constructor and put back what they saved in their destructor, so their lifetimes must nest.
 * waitUntil turns the main event loop and underlies LogLines::waitFor and the await helpers. git,
 * writeFile and SQLiteLockHolder end the program with qFatal on failure.
 */
#include "TestSupport.h"

#include "core/common/ProcessRunner.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutex>
#include <QPromise>
#include <QThread>
#include <sched.h>
#include <thread>

namespace TestSupport {

QString fixturesPath(const QString &relative)
{
    // TESSARON_FIXTURES_DIR is a build-time macro; an empty relative path gives the root itself.
    const QString root = QStringLiteral(TESSARON_FIXTURES_DIR);
    return relative.isEmpty() ? root : root + u'/' + relative;
}

QString python()
{
    // The choice is made once per process; it falls back to a PATH lookup when /usr/bin/python3 is
    // absent.
    static const QString program = QFileInfo::exists(QStringLiteral("/usr/bin/python3"))
        ? QStringLiteral("/usr/bin/python3")
        : QStringLiteral("python3");
    return program;
}

namespace {
    // The variables that TemporaryHome replaces and later restores.
    const QByteArray kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};
}

TemporaryHome::TemporaryHome()
{
    // Values are saved before being overwritten. qgetenv gives a null array for an unset variable,
    // and the destructor unsets such variables again.
    for (const QByteArray &name : kVariables)
        m_saved.insert(name, qgetenv(name.constData()));
    QDir root(m_dir.path());
    for (const char *sub : {"home", "config", "data", "cache", "state"})
        root.mkpath(QLatin1String(sub));
    qputenv("HOME", home().toUtf8());
    qputenv("XDG_CONFIG_HOME", configHome().toUtf8());
    qputenv("XDG_DATA_HOME", dataHome().toUtf8());
    qputenv("XDG_CACHE_HOME", (path() + QStringLiteral("/cache")).toUtf8());
    qputenv("XDG_STATE_HOME", (path() + QStringLiteral("/state")).toUtf8());
}

TemporaryHome::~TemporaryHome()
{
    for (auto it = m_saved.constBegin(); it != m_saved.constEnd(); ++it) {
        if (it.value().isNull())
            qunsetenv(it.key().constData());
        else
            qputenv(it.key().constData(), it.value());
    }
}

QString TemporaryHome::home() const
{
    return path() + QStringLiteral("/home");
}

QString TemporaryHome::dataHome() const
{
    return path() + QStringLiteral("/data");
}

QString TemporaryHome::configHome() const
{
    return path() + QStringLiteral("/config");
}

namespace {

    // Gives every thread of this program the processors of `set`.
    void setProcessors(const cpu_set_t &set)
    {
        // Lists the thread IDs under /proc/self/task. A thread started later inherits the mask of
        // the thread that creates it.
        const QStringList threads
            = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &thread : threads)
            ::sched_setaffinity(pid_t(thread.toInt()), sizeof set, &set);
    }

} // namespace

// m_saved is a zeroed buffer of one cpu_set_t that receives the calling thread's affinity mask.
OneProcessor::OneProcessor() : m_saved(sizeof(cpu_set_t), '\0')
{
    auto *saved = reinterpret_cast<cpu_set_t *>(m_saved.data());
    if (::sched_getaffinity(0, sizeof(cpu_set_t), saved) != 0)
        qFatal("cannot read the processors of the test program");
    cpu_set_t one;
    CPU_ZERO(&one);
    // Keeps the lowest-numbered processor allowed: with CPUs {2,3,5}, every listed thread goes to
    // CPU 2.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    setProcessors(one);
}

OneProcessor::~OneProcessor()
{
    // Applies the saved mask to every thread listed now, including threads started while pinned.
    setProcessors(*reinterpret_cast<const cpu_set_t *>(m_saved.constData()));
}

// The condition is checked before each turn, so one that already holds returns at once. Each turn
// handles events for up to 20 ms, then runs the deferred deletes that processEvents leaves
// pending, then sleeps 1 ms.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(1);
    }
    return true;
}

bool descendantRuns(const QString &name)
{
    // Every process's parent and command name, from /proc/<pid>/stat:
    // "pid (name) state ppid …", where the name may hold blanks and brackets.
    QHash<qint64, qint64> parentOf;
    QList<qint64> named;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isNumber = false;
        const qint64 pid = entry.toLongLong(&isNumber);
        if (!isNumber)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue; // gone meanwhile
        const QByteArray line = stat.readAll();
        // The name lies between the first "(" and the last ")", so brackets inside the name do not
        // cut it short.
        const qsizetype open = line.indexOf('(');
        const qsizetype close = line.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        // After ") " come the state and then the ppid, so item 1 is the parent ID.
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        if (rest.size() < 2)
            continue;
        parentOf.insert(pid, rest.at(1).toLongLong());
        if (QString::fromUtf8(line.mid(open + 1, close - open - 1)) == name)
            named.append(pid);
    }
    const qint64 self = QCoreApplication::applicationPid();
    for (qint64 pid : std::as_const(named)) {
        // Walks up through parents until it reaches pid 1 or an unknown parent, which value()
        // returns as 0. Meeting this program's pid means the process is a descendant.
        for (qint64 up = parentOf.value(pid); up > 1; up = parentOf.value(up)) {
            if (up == self)
                return true;
        }
    }
    return false;
}

void drainMainThread(int turns)
{
    for (int i = 0; i < turns; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void takeUpFuturesEndingMeanwhile(
    int rounds, int dropEvery, const std::function<void(int round, QFuture<int> future)> &takeUp)
{
    for (int round = 0; round < rounds; ++round) {
        auto promise = std::make_unique<QPromise<int>>();
        QFuture<int> future = promise->future();
        promise->start();
        // With dropEvery 3, the promise is dropped in rounds 2, 5, 8 and so on.
        const bool drop = dropEvery > 0 && round % dropEvery == dropEvery - 1;
        std::thread finisher([&] {
            if (drop) {
                promise.reset(); // ends cancelled, without a value
                return;
            }
            promise->addResult(round);
            promise->finish();
        });
        // The future counts as finished once finish runs or the promise is destroyed, while the
        // finisher can still be inside that call. takeUp runs in that window, and join comes after
        // it.
        future.waitForFinished();
        takeUp(round, future);
        finisher.join();
    }
}

QByteArray git(const QString &repository, const QStringList &arguments)
{
    ProcessRequest request;
    request.program = QStringLiteral("git");
    request.arguments = QStringList {QStringLiteral("-C"), repository} + arguments;
    // Runs git -C repository synchronously; on failure, ends the program and prints git's stderr.
    const ProcessResult result = ProcessRunner::runBlocking(request);
    if (!result.succeeded())
        qFatal("git %s failed: %s", qPrintable(arguments.join(u' ')), result.standardError.constData());
    return result.standardOutput;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // Any old file is truncated, and a short write counts as a failure.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

namespace {
    // Shared with recordLogLine, which Qt can call from any thread, so every access takes the
    // mutex.
    QMutex g_logMutex;
    QStringList g_logLines;
    QtMessageHandler g_nextLogHandler = nullptr;

    void recordLogLine(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        {
            const QMutexLocker lock(&g_logMutex);
            g_logLines.append(message);
        }
        if (g_nextLogHandler)
            g_nextLogHandler(type, context, message);
    }
} // namespace

LogLines::LogLines(const QString &debugRules) : m_debugRules(debugRules)
{
    {
        const QMutexLocker lock(&g_logMutex);
        g_logLines.clear();
    }
    // Keeps the previous handler so each line still reaches it and the destructor can reinstall
    // it.
    g_nextLogHandler = qInstallMessageHandler(recordLogLine);
    if (!m_debugRules.isEmpty())
        QLoggingCategory::setFilterRules(m_debugRules);
}

LogLines::~LogLines()
{
    if (!m_debugRules.isEmpty())
        QLoggingCategory::setFilterRules(
            QString(m_debugRules).replace(QStringLiteral("=true"), QStringLiteral("=false")));
    qInstallMessageHandler(g_nextLogHandler);
    g_nextLogHandler = nullptr;
}

QStringList LogLines::containing(const QString &part) const
{
    const QMutexLocker lock(&g_logMutex);
    QStringList found;
    for (const QString &line : std::as_const(g_logLines)) {
        if (line.contains(part))
            found.append(line);
    }
    return found;
}

bool LogLines::waitFor(const QString &part, int count, int timeoutMs) const
{
    // Rescans all lines captured since the object was made on each poll.
    return waitUntil([&] { return containing(part).size() >= count; }, timeoutMs);
}

SQLiteLockHolder::SQLiteLockHolder(const QString &databasePath) : m_shell(std::make_unique<QProcess>())
{
    m_shell->setProgram(QStringLiteral("sqlite3"));
    m_shell->setArguments({QStringLiteral("-batch"), databasePath});
    m_shell->start();
    if (!m_shell->waitForStarted(30000))
        qFatal("sqlite3 could not be started: %s", qPrintable(m_shell->errorString()));
    // It waits for a write of the program under test that holds the lock now.
    m_shell->write(".timeout 30000\nBEGIN IMMEDIATE;\nSELECT 'locked';\n");
    QByteArray said;
    const QDeadlineTimer deadline(60000);
    // Reads output for up to 60 seconds and leaves early if the shell exits; without "locked" the
    // program ends.
    while (!said.contains("locked") && !deadline.hasExpired()) {
        if (m_shell->waitForReadyRead(1000))
            said += m_shell->readAllStandardOutput();
        if (m_shell->state() == QProcess::NotRunning)
            break;
    }
    if (!said.contains("locked"))
        qFatal("sqlite3 did not take the lock: %s", m_shell->readAllStandardError().constData());
}

SQLiteLockHolder::~SQLiteLockHolder()
{
    letGo();
}

void SQLiteLockHolder::letGo()
{
    // Returns at once if the shell has already exited, so calling letGo before the destructor runs
    // is harmless.
    if (m_shell->state() == QProcess::NotRunning)
        return;
    // COMMIT releases the lock, and .quit plus closing stdin end the shell. Waiting for it to
    // finish means the lock is free when this returns.
    m_shell->write("COMMIT;\n.quit\n");
    m_shell->closeWriteChannel();
    if (!m_shell->waitForFinished(60000))
        qFatal("sqlite3 did not let go of the lock");
}

} // namespace TestSupport
