#pragma once

#include "core/common/Actor.h"
#include "core/common/TimePoint.h"
#include "core/storage/DatabaseServiceProtocol.h"
#include "core/storage/SQLiteBusyWait.h"
#include "core/storage/TaskDatabaseFile.h"

#include <QString>
#include <QStringList>
#include <memory>

namespace SQLite {
class Database;
}
class SQLiteTaskRepository;

// The task store in the SQLite task database. An actor: its one connection
// is opened, used and closed only on its own thread, so no two statements
// ever run at once. The file runs in write-ahead-log mode with normal
// synchronisation: every committed write survives the process ending or
// crashing, and each upsert or delete is one short transaction.
//
// The file and its "-wal" and "-shm" companions are kept to their owner
// (mode 0600 for a new file; group and other permissions taken off an old
// one). A connection that cannot write is opened again before the next
// write: one opened on a read-only file stays read-only after the file is
// made writable, and a companion left read-only is given the file's own
// permissions first.
//
// A lock that another program holds on the file (an open sqlite3 shell in a
// transaction, a backup tool) is waited for, at most kLockWaitLimit, before a
// call fails as busy; the waits of calls queued behind one that waited in
// vain do not add up (SQLiteBusyWait).
class SQLiteDatabaseService final : public DatabaseServiceProtocol, public TaskDatabaseFile
{
public:
    // How long a call waits for a lock held elsewhere. Long enough for an
    // outside program's short transaction (a checkpoint, a backup's step, a
    // quick change typed into a shell); short enough that an end storing
    // its last writes over a lock held for long (it waits once) still ends
    // within ten seconds. A write that fails is kept and tried again.
    static constexpr std::chrono::milliseconds kLockWaitLimit {5000};

    // Opens (creating if missing) the file and applies the schema
    // migrations; fails with the first error met, and then no service exists.
    // Blocks the caller until the file is ready.
    static Result<std::unique_ptr<SQLiteDatabaseService>> open(
        const QString &databasePath, const Clock &clock = Clock::system());
    ~SQLiteDatabaseService() override; // closes the connection on its thread

    QString databasePath() const { return m_databasePath; }

    QFuture<Result<void>> migrate() override;
    // Workspaces are not kept in the task database: does nothing.
    QFuture<Result<void>> upsertProject(const BL_Workspace &workspace) override;
    QFuture<Result<std::optional<BL_Task>>> fetchTask(const QUuid &id) override;
    QFuture<Result<QList<BL_Task>>> fetchTasks(const QUuid &projectID) override;
    // `created_at` keeps the value of the first insert; `updated_at` is the
    // time of the upsert, whatever the task carries.
    QFuture<Result<void>> upsertTask(const BL_Task &task) override;
    QFuture<Result<void>> deleteTask(const QUuid &id) override;

    QFuture<Result<void>> checkWritable() override;
    QFuture<std::optional<Reopened>> reopenIfMoved() override;

private:
    SQLiteDatabaseService(const QString &databasePath, const Clock &clock);
    Result<void> openOnThread();
    void closeOnThread();
    // Moves a file found at the path (and the companions that came with it,
    // none of `ownCompanions`) aside, beside it.
    Reopened setAsideReplacement(const QStringList &ownCompanions);
    // Before a call: a connection there is and, for a write, one that was
    // not found unable to write (else it is opened again).
    Result<void> readyConnection(bool forWriting);
    // After a write: a read-only answer has the connection opened again
    // before the next one.
    void noteWrite(const Result<void> &result);

    const QString m_databasePath;
    const Clock &m_clock;
    // Touched only on the actor's thread.
    std::unique_ptr<SQLite::Database> m_database;
    std::unique_ptr<SQLiteTaskRepository> m_repository;
    bool m_reopenBeforeWriting = false;
    SQLiteBusyWait m_busyWait {kLockWaitLimit};
    Actor m_actor;
};
