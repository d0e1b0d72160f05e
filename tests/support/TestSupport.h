#pragma once

#include "core/common/TimePoint.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QFuture>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>
#include <optional>

namespace TestSupport {

// The folder of stand-ins and sample data, or a path inside it.
QString fixturesPath(const QString &relative = QString());

// The system's Python (the project's set-up installs it), never a version
// manager's shim found first on PATH: a shim starts a shell per call, which
// under load takes seconds.
QString python();

// A fresh HOME, XDG folders and settings location for the life of the
// object; the previous environment comes back when it goes.
class TemporaryHome
{
public:
    TemporaryHome();
    ~TemporaryHome();
    TemporaryHome(const TemporaryHome &) = delete;
    TemporaryHome &operator=(const TemporaryHome &) = delete;

    QString path() const { return m_dir.path(); }
    QString home() const;
    QString dataHome() const;
    QString configHome() const;

private:
    QTemporaryDir m_dir;
    QHash<QByteArray, QByteArray> m_saved;
};

// Holds a stand-in's work until the test opens it. Await `opened` rather
// than a private signal such as QTimer::timeout: a queued private signal
// reaches a coroutine's slot with a null argument.
class Gate final : public QObject
{
    Q_OBJECT

public:
    bool closed = false;
    void open()
    {
        closed = false;
        emit opened();
    }

signals:
    void opened();
};

// A clock that stands still until told to move.
class PinnedClock final : public Clock
{
public:
    explicit PinnedClock(TimePoint start = TimePoint::fromUnixSeconds(1700000000)) : m_now(start) { }
    TimePoint now() const override { return m_now; }
    void set(TimePoint time) { m_now = time; }
    void advance(double seconds) { m_now = m_now.addSeconds(seconds); }

private:
    TimePoint m_now;
};

// Keeps every thread of the test program, and the threads started meanwhile,
// on one processor for the life of the object, as on a machine too loaded to
// run them side by side: a thread that is woken (a pool's worker given a job)
// then usually runs at once, ahead of the rest of the call that woke it. For
// tests of hand-overs that must not depend on which side comes first.
class OneProcessor
{
public:
    OneProcessor();
    ~OneProcessor();
    OneProcessor(const OneProcessor &) = delete;
    OneProcessor &operator=(const OneProcessor &) = delete;

private:
    QByteArray m_saved; // the threads' processors before, as the system keeps them
};

// Runs the main thread's event loop until `condition` holds or the time is up.
// The default time is only a guard, generous for a busy machine: a condition
// that holds ends the wait at once.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 30000);

// Runs a value-less coroutine from the main thread's event loop to its end;
// false on time-out.
inline bool awaitDone(QCoro::Task<> task, int timeoutMs = 30000)
{
    // Shared with the coroutine, which may outlive this call after a time-out.
    auto done = std::make_shared<bool>(false);
    auto flow = [](QCoro::Task<> inner, std::shared_ptr<bool> flag) -> QCoro::Task<> {
        co_await std::move(inner);
        *flag = true;
    };
    flow(std::move(task), done);
    return waitUntil([&] { return *done; }, timeoutMs);
}

// Runs a coroutine from the main thread's event loop and gives its value;
// nothing on time-out.
template<typename T> std::optional<T> awaitTask(QCoro::Task<T> task, int timeoutMs = 30000)
{
    auto result = std::make_shared<std::optional<T>>();
    auto flow = [](QCoro::Task<T> inner, std::shared_ptr<std::optional<T>> into) -> QCoro::Task<> {
        into->emplace(co_await std::move(inner));
    };
    flow(std::move(task), result);
    waitUntil([&] { return result->has_value(); }, timeoutMs);
    return *result;
}

// Runs the event loop until the future finishes; fails the test on time-out.
template<typename T> bool waitForFuture(const QFuture<T> &future, int timeoutMs = 30000)
{
    return waitUntil([&] { return future.isFinished(); }, timeoutMs);
}

// Lets queued main-thread calls run (a few turns of the event loop).
void drainMainThread(int turns = 3);

// Futures taken up just as another thread ends them: for each of `rounds`
// rounds a thread of its own ends a promise with the round's number (or,
// when `dropEvery` > 0, every dropEvery-th round lets the promise go without
// one), and `takeUp(round, future)` is called once the future counts as
// finished, while that thread may still be finishing it.
void takeUpFuturesEndingMeanwhile(
    int rounds, int dropEvery, const std::function<void(int round, QFuture<int> future)> &takeUp);

// Whether a process named `name` (its command name, as `ps` shows it) runs
// below this test program: a child of a shell the test started, say.
bool descendantRuns(const QString &name);

// Runs git in `repository` and returns what it printed; a failure ends the test program.
QByteArray git(const QString &repository, const QStringList &arguments);

// Writes `bytes` to `path`, making its folder first; a failure ends the test program.
void writeFile(const QString &path, const QByteArray &bytes);

// The log lines written from any thread while the object lives (one at a
// time), the categories named by `debugRules` (filter rules such as
// "tessaron.storage.debug=true") turned on meanwhile; every line still goes
// on to the usual output.
class LogLines
{
public:
    explicit LogLines(const QString &debugRules = QString());
    ~LogLines();
    LogLines(const LogLines &) = delete;
    LogLines &operator=(const LogLines &) = delete;

    // The lines that contain `part`.
    QStringList containing(const QString &part) const;
    // Runs the event loop until `count` lines contain `part`.
    bool waitFor(const QString &part, int count = 1, int timeoutMs = 30000) const;

private:
    QString m_debugRules;
};

// Another program's write lock on an SQLite file: an sqlite3 shell in a
// transaction (BEGIN IMMEDIATE), taken when the object is made and held
// until letGo() or the object's end.
class SQLiteLockHolder
{
public:
    explicit SQLiteLockHolder(const QString &databasePath);
    ~SQLiteLockHolder();
    SQLiteLockHolder(const SQLiteLockHolder &) = delete;
    SQLiteLockHolder &operator=(const SQLiteLockHolder &) = delete;

    // Ends the transaction and the shell; the lock is free when this returns.
    void letGo();

private:
    std::unique_ptr<QProcess> m_shell;
};

} // namespace TestSupport
