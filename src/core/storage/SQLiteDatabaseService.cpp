#include "core/storage/SQLiteDatabaseService.h"

#include "core/common/Logging.h"
#include "core/common/OwnerOnly.h"
#include "core/storage/AppDatabase.h"
#include "core/storage/SQLiteErrors.h"
#include "core/storage/SQLiteTaskRepository.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <SQLiteCpp/Database.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Before a connection is opened (none of this process is open then, so no
// lock of SQLite's goes with the descriptor closed here): a new file is made
// owner-only before SQLite writes to it, and its companions take its
// permissions when SQLite makes them; an old file loses group and other
// permissions. A companion of this user whose permissions differ from the
// file's gets the file's: one made while the file was read-only would keep
// every later connection from writing.
void prepareFiles(const QString &databasePath)
{
    const QByteArray native = QFile::encodeName(databasePath);
    if (const int made = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
        made >= 0)
        ::close(made);
    OwnerOnly::restrict(databasePath);
    struct stat file
    {
    };
    if (::stat(native.constData(), &file) != 0)
        return;
    const mode_t wanted = file.st_mode & (S_IRUSR | S_IWUSR);
    for (const char *suffix : {"-wal", "-shm"}) {
        const QByteArray companion = native + suffix;
        struct stat status
        {
        };
        if (::lstat(companion.constData(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        if (status.st_uid == ::geteuid() && (status.st_mode & 07777) != wanted)
            ::chmod(companion.constData(), wanted);
    }
}

const QLatin1String kCompanionSuffixes[] = {QLatin1String("-wal"), QLatin1String("-shm"), QLatin1String("-journal")};

// Whether this process has the regular file at `path` open: SQLite keeps
// the log and shared-memory file of a connection open for its whole life,
// so the companions found at the path that are open here are those of the
// connection on the file that went, not of a file put there since.
bool isOpenInThisProcess(const QString &path)
{
    struct stat wanted
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &wanted) != 0 || !S_ISREG(wanted.st_mode))
        return false;
    DIR *descriptors = ::opendir("/proc/self/fd");
    if (!descriptors)
        return false;
    bool open = false;
    while (const dirent *entry = ::readdir(descriptors)) {
        char *end = nullptr;
        const long descriptor = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || descriptor == ::dirfd(descriptors))
            continue;
        struct stat status
        {
        };
        if (::fstat(static_cast<int>(descriptor), &status) == 0 && status.st_dev == wanted.st_dev
            && status.st_ino == wanted.st_ino) {
            open = true;
            break;
        }
    }
    ::closedir(descriptors);
    return open;
}

bool isReadOnlyError(const Result<void> &result)
{
    return !result && result.error().domain == QLatin1String(SQLiteErrors::kDomain)
        && (result.error().code & 0xff) == SQLITE_READONLY;
}

} // namespace

SQLiteDatabaseService::SQLiteDatabaseService(const QString &databasePath, const Clock &clock)
    : m_databasePath(databasePath), m_clock(clock), m_actor(QStringLiteral("tessaron.task-database"))
{
}

SQLiteDatabaseService::~SQLiteDatabaseService()
{
    // Calls posted earlier run first; the connection closes after them.
    m_actor.call([this] { closeOnThread(); }).waitForFinished();
}

Result<std::unique_ptr<SQLiteDatabaseService>> SQLiteDatabaseService::open(
    const QString &databasePath, const Clock &clock)
{
    std::unique_ptr<SQLiteDatabaseService> service(new SQLiteDatabaseService(databasePath, clock));
    SQLiteDatabaseService *raw = service.get();
    QFuture<Result<void>> opened = service->m_actor.call([raw] { return raw->openOnThread(); });
    const Result<void> result = opened.result();
    if (!result)
        return result.error();
    return service;
}

Result<void> SQLiteDatabaseService::openOnThread()
{
    const QString context = QStringLiteral("Could not open the task database %1").arg(m_databasePath);
    prepareFiles(m_databasePath);
    try {
        m_database = std::make_unique<SQLite::Database>(
            m_databasePath.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        m_busyWait.install(m_database->getHandle());
        m_database->exec("PRAGMA foreign_keys = ON");
    } catch (const std::exception &exception) {
        m_database.reset();
        return SQLiteErrors::fromException(exception, context);
    }
    // A file that cannot be brought up to date is left exactly as it was
    // (the run then keeps its tasks elsewhere): all pending migrations
    // commit together or not at all, and its journal mode is switched only
    // once they have.
    const Result<void> migrated = AppDatabase::migrator(m_clock).migrateAllOrNothing(*m_database);
    if (!migrated) {
        m_database.reset();
        return migrated;
    }
    try {
        m_database->exec("PRAGMA journal_mode = WAL");
        m_database->exec("PRAGMA synchronous = NORMAL");
    } catch (const std::exception &exception) {
        m_database.reset();
        return SQLiteErrors::fromException(exception, context);
    }
    m_repository = std::make_unique<SQLiteTaskRepository>(*m_database, m_clock);
    // SQLite opens a file it may not write read-only, without a word.
    m_reopenBeforeWriting = sqlite3_db_readonly(m_database->getHandle(), "main") == 1;
    return Result<void>::success();
}

Result<void> SQLiteDatabaseService::readyConnection(bool forWriting)
{
    if (m_database && !(forWriting && m_reopenBeforeWriting))
        return Result<void>::success();
    closeOnThread();
    const Result<void> opened = openOnThread();
    if (opened)
        qCDebug(lcStorage) << "task database opened again:" << m_databasePath;
    return opened;
}

void SQLiteDatabaseService::noteWrite(const Result<void> &result)
{
    if (result)
        m_busyWait.gotThrough();
    if (isReadOnlyError(result))
        m_reopenBeforeWriting = true;
}

void SQLiteDatabaseService::closeOnThread()
{
    m_repository.reset(); // its statements go before the connection
    m_database.reset();
}

QFuture<Result<void>> SQLiteDatabaseService::migrate()
{
    return m_actor.call([this]() -> Result<void> {
        if (const Result<void> ready = readyConnection(false); !ready)
            return ready;
        return AppDatabase::migrator(m_clock).migrate(*m_database);
    });
}

QFuture<Result<void>> SQLiteDatabaseService::upsertProject(const BL_Workspace &)
{
    return m_actor.call([]() { return Result<void>::success(); });
}

QFuture<Result<std::optional<BL_Task>>> SQLiteDatabaseService::fetchTask(const QUuid &id)
{
    return m_actor.call([this, id]() -> Result<std::optional<BL_Task>> {
        if (const Result<void> ready = readyConnection(false); !ready)
            return ready.error();
        return m_repository->fetchTask(id);
    });
}

QFuture<Result<QList<BL_Task>>> SQLiteDatabaseService::fetchTasks(const QUuid &projectID)
{
    return m_actor.call([this, projectID]() -> Result<QList<BL_Task>> {
        if (const Result<void> ready = readyConnection(false); !ready)
            return ready.error();
        return m_repository->fetchTasks(projectID);
    });
}

QFuture<Result<void>> SQLiteDatabaseService::upsertTask(const BL_Task &task)
{
    return m_actor.call([this, task] {
        Result<void> written = readyConnection(true);
        if (written)
            written = m_repository->upsertTask(task);
        noteWrite(written);
        return written;
    });
}

QFuture<Result<void>> SQLiteDatabaseService::deleteTask(const QUuid &id)
{
    return m_actor.call([this, id] {
        Result<void> deleted = readyConnection(true);
        if (deleted)
            deleted = m_repository->deleteTask(id);
        noteWrite(deleted);
        return deleted;
    });
}

QFuture<Result<void>> SQLiteDatabaseService::checkWritable()
{
    return m_actor.call([this] {
        Result<void> written = readyConnection(true);
        if (written) {
            try {
                m_database->exec("UPDATE tasks SET id = id WHERE 0");
            } catch (const std::exception &exception) {
                written = SQLiteErrors::fromException(
                    exception, QStringLiteral("Could not write to the task database %1").arg(m_databasePath));
            }
        }
        noteWrite(written);
        return written;
    });
}

QFuture<std::optional<TaskDatabaseFile::Reopened>> SQLiteDatabaseService::reopenIfMoved()
{
    return m_actor.call([this]() -> std::optional<Reopened> {
        if (!m_database)
            return std::nullopt;
        int moved = 0;
        if (sqlite3_file_control(m_database->getHandle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK
            || moved == 0)
            return std::nullopt;
        qCWarning(lcStorage).noquote() << "the task database" << m_databasePath
                                       << "was deleted or replaced while open; making a new one there";
        // The companions at the path that this connection uses are told
        // from those of a file put there while it is still open.
        QStringList own;
        for (const QLatin1String suffix : kCompanionSuffixes) {
            if (isOpenInThisProcess(m_databasePath + suffix))
                own.append(m_databasePath + suffix);
        }
        closeOnThread();
        // A file put in its place (an old copy, another program's) holds
        // rows this run never had: tasks deleted since, runs ended since.
        // Opened, they would come back on the boards and be handed out
        // again, so it is kept whole beside the new file instead.
        const Reopened reopened = setAsideReplacement(own);
        // What the closed connection used belongs to a file that is gone
        // from the path: beside the new file, or beside the one set aside,
        // SQLite would read its log into that file.
        for (const QString &companion : std::as_const(own))
            (void)::unlink(QFile::encodeName(companion).constData());
        if (const Result<void> opened = openOnThread(); !opened)
            qCWarning(lcStorage).noquote() << opened.errorMessage();
        return reopened;
    });
}

TaskDatabaseFile::Reopened SQLiteDatabaseService::setAsideReplacement(const QStringList &ownCompanions)
{
    Reopened reopened;
    if (!QFileInfo::exists(m_databasePath))
        return reopened;
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = m_databasePath + QStringLiteral(".replaced-") + stamp;
    for (int n = 2; QFileInfo::exists(aside); ++n)
        aside = m_databasePath + QStringLiteral(".replaced-%1-%2").arg(stamp).arg(n);
    if (::rename(QFile::encodeName(m_databasePath).constData(), QFile::encodeName(aside).constData()) != 0) {
        reopened.setAsideError = qt_error_string(errno);
        qCWarning(lcStorage).noquote() << "the file now at" << m_databasePath
                                       << "could not be moved aside:" << reopened.setAsideError;
        return reopened;
    }
    // The companions that came with it belong to it: opened beside a new
    // file, they would be read into it.
    for (const QLatin1String suffix : kCompanionSuffixes) {
        const QString companion = m_databasePath + suffix;
        if (QFileInfo::exists(companion) && !ownCompanions.contains(companion))
            (void)::rename(QFile::encodeName(companion).constData(), QFile::encodeName(aside + suffix).constData());
    }
    qCWarning(lcStorage).noquote() << "the file found in place of the task database was moved to" << aside;
    reopened.setAsidePath = aside;
    return reopened;
}
