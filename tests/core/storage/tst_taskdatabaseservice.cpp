/*
 * Exercises the task store behind DatabaseServiceProtocol, both the SQLite-backed service and the
 * in-memory TransientDatabaseService that start-up falls back to. Every store call returns a
 * QFuture, and resultOf blocks on it through TestSupport::waitForFuture, so each test runs its
 * steps in a fixed order. The tests cover schema migration, which dates an upsert keeps or stamps,
 * ordering and strict row matching, waiting on a write lock held elsewhere, file permissions,
 * noticing a moved or replaced file, falling back to memory, surviving a damaged file, and moving
 * the legacy database with its journal or write-ahead log. Each test works in its own
 * QTemporaryDir, so no file is shared between tests.
 */
#include "TestSupport.h"
#include "core/common/UuidText.h"
#include "core/storage/AppDatabase.h"
#include "core/storage/SQLiteDatabaseService.h"
#include "core/storage/SQLiteTaskRepository.h"
#include "core/storage/TaskDatabase.h"
#include "core/storage/TaskRecord.h"
#include "core/storage/TransientDatabaseService.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <cstdio>
#include <sqlite3.h>
#include <sys/stat.h>

namespace {

// Fixed clock readings with fractional seconds; upserts stamp these as the updated date, and later
// checks pass them through the database text form, so any rounding in storage is matched.
const TimePoint kFirstUpsert = TimePoint::fromUnixSeconds(1750000000.25);
const TimePoint kSecondUpsert = TimePoint::fromUnixSeconds(1750000900.5);

// Every field is filled and blID is random on each call. The title goes into both inputData and
// workerSessionKey as "session-<title>", which titlesOf reads back. createdAt, updatedAt and the
// activity date all start equal.
BL_Task makeTask(const QUuid &projectID, TimePoint createdAt, const QString &title = QStringLiteral("Task"))
{
    BL_Task task;
    task.blID = QUuid::createUuid();
    task.projectID = projectID;
    task.status = BL_TaskStatus::queued;
    task.inputData = QStringLiteral("{\"title\":\"%1\"}").arg(title).toUtf8();
    task.metadata = QByteArrayLiteral("{}");
    task.taskHistoryData = QByteArrayLiteral("[]");
    task.taskConversationData = QByteArrayLiteral("[]");
    task.workerSessionKey = QStringLiteral("session-") + title;
    task.taskLastActivityDate = createdAt;
    task.createdAt = createdAt;
    task.updatedAt = createdAt;
    return task;
}

// A store that never answers aborts the whole run with qFatal instead of failing a single test,
// because a hung future would otherwise block every later test.
template<typename T> T resultOf(const QFuture<T> &future)
{
    if (!TestSupport::waitForFuture(future))
        qFatal("the store did not answer");
    return future.result();
}

// Opening failure is fatal for the run and reports the path and the error.
// std::move(opened).value() moves the service out of the result. The clock defaults to the system
// clock; tests pass a PinnedClock to control stamped dates.
std::unique_ptr<SQLiteDatabaseService> openService(const QString &path, const Clock &clock = Clock::system())
{
    auto opened = SQLiteDatabaseService::open(path, clock);
    if (!opened)
        qFatal("could not open %s: %s", qPrintable(path), qPrintable(opened.errorMessage()));
    return std::move(opened).value();
}

// Recovers each title in list order by dropping the 8 characters of "session-" from the session
// key, e.g. "session-early" gives "early". A task without a key yields an empty string.
QList<QString> titlesOf(const QList<BL_Task> &tasks)
{
    QList<QString> titles;
    for (const BL_Task &task : tasks)
        titles.append(task.workerSessionKey.value_or(QString()).mid(8));
    return titles;
}

// Returns an empty array for a file that cannot be opened, so the digest of a missing -wal file
// still compares equal to another missing one.
QByteArray fileDigest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// A legacy database in the old rollback-journal mode with `count` tasks.
QList<BL_Task> writeLegacyDatabase(const QString &path, const QUuid &projectID, int count)
{
    // Built directly with SQLiteCpp and the migrator, not through the service. Every task's input
    // is 2000 bytes, so the rows fill many pages; with 200 tasks the middle of the file holds task
    // data. Creation dates rise by one second per task.
    SQLite::Database database(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    if (!AppDatabase::migrator().migrate(database))
        qFatal("could not build the legacy database");
    SQLiteTaskRepository repository(database);
    QList<BL_Task> tasks;
    for (int i = 0; i < count; ++i) {
        BL_Task task = makeTask(projectID, TimePoint::fromUnixSeconds(1700000000 + i), QString::number(i));
        task.inputData = QByteArray(2000, 'x');
        if (!repository.upsertTask(task))
            qFatal("could not write the legacy database");
        tasks.append(task);
    }
    return tasks;
}

// Tells whether makeDatabaseService fell back to the in-memory store; any other implementation
// counts as a file-backed one.
bool isTransient(const std::unique_ptr<DatabaseServiceProtocol> &service)
{
    return dynamic_cast<TransientDatabaseService *>(service.get()) != nullptr;
}

} // namespace

// QtTest runs each private slot as a test; a slot ending in _data supplies the rows that QFETCH
// reads in the slot of the same name.
class TaskDatabaseServiceTest : public QObject
{
    Q_OBJECT

private slots:
    void openingCreatesTheSchema()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("tessaron.sqlite"));
        {
            // Opening already migrates, so the explicit migrate() below is the second run.
            auto service = openService(path);
            QVERIFY(resultOf(service->migrate()).ok()); // a second run changes nothing
        }
        SQLite::Database database(path.toStdString(), SQLite::OPEN_READONLY);
        // The service is destroyed when the scope above closes, so this read-only connection sees
        // everything it committed. Six recorded identifiers after two migration runs means the
        // second run recorded nothing more.
        const auto applied = DatabaseMigrator::appliedIdentifiers(database);
        QVERIFY(applied.ok());
        QCOMPARE(applied->size(), 6);
        QVERIFY(database.tableExists("tasks"));
    }

    void upsertKeepsCreatedDateAndWritesUpdatedDate()
    {
        QTemporaryDir dir;
        // The service takes its update stamps from this clock, so the test can set the time of
        // each upsert.
        TestSupport::PinnedClock clock(kFirstUpsert);
        auto service = openService(dir.filePath(QStringLiteral("tessaron.sqlite")), clock);
        const QUuid project = QUuid::createUuid();
        BL_Task task = makeTask(project, TimePoint::fromUnixSeconds(1700000000.123));
        QVERIFY(resultOf(service->upsertTask(task)).ok());

        clock.set(kSecondUpsert);
        BL_Task changed = task;
        // Both dates are set to values the store must ignore: the created date stays as first
        // written and the updated date comes from the clock at this upsert.
        changed.createdAt = TimePoint::fromUnixSeconds(1800000000);
        changed.updatedAt = TimePoint::fromUnixSeconds(1600000000);
        changed.status = BL_TaskStatus::completed;
        changed.outputData = QByteArrayLiteral("{\"ok\":true}");
        QVERIFY(resultOf(service->upsertTask(changed)).ok());

        const auto fetched = resultOf(service->fetchTask(task.blID));
        QVERIFY2(fetched.ok(), qPrintable(fetched.errorMessage()));
        QVERIFY(fetched->has_value());
        BL_Task expected = changed;
        expected.createdAt = TimePoint::fromUnixSeconds(1700000000.123);
        // The stamped date is compared after a trip through its database text, since that is the
        // precision the row keeps.
        expected.updatedAt = *TimePoint::fromDatabaseText(kSecondUpsert.toDatabaseText());
        expected.taskLastActivityDate = expected.createdAt;
        QCOMPARE(**fetched, expected);
    }

    void mainThreadCoroutineAwaitsTheStore()
    {
        QTemporaryDir dir;
        auto service = openService(dir.filePath(QStringLiteral("tessaron.sqlite")));
        const BL_Task task = makeTask(QUuid::createUuid(), kFirstUpsert);
        std::optional<BL_Task> seen;
        QThread *resumedOn = nullptr;
        // The coroutine captures the locals by reference; waitUntil below keeps them alive until
        // it has finished. It runs until the first co_await when called, and the rest resumes from
        // the event loop.
        auto flow = [&]() -> QCoro::Task<> {
            co_await service->upsertTask(task);
            const auto fetched = co_await service->fetchTask(task.blID);
            resumedOn = QThread::currentThread();
            if (fetched.ok())
                seen = *fetched;
        };
        flow();
        QVERIFY(TestSupport::waitUntil([&] { return resumedOn != nullptr; }));
        // The continuation after the awaited fetch must run on the thread that started the
        // coroutine, not on whatever thread served the store call.
        QCOMPARE(resumedOn, QThread::currentThread());
        QVERIFY(seen);
        QCOMPARE(seen->blID, task.blID);
    }

    void workspaceListsFollowTheirTasks()
    {
        QTemporaryDir dir;
        auto service = openService(dir.filePath(QStringLiteral("tessaron.sqlite")));
        const QUuid first = QUuid::createUuid();
        const QUuid second = QUuid::createUuid();
        const BL_Task late = makeTask(first, TimePoint::fromUnixSeconds(1700000300), QStringLiteral("late"));
        const BL_Task early = makeTask(first, TimePoint::fromUnixSeconds(1700000100), QStringLiteral("early"));
        const BL_Task middle = makeTask(first, TimePoint::fromUnixSeconds(1700000200), QStringLiteral("middle"));
        // Not awaited one by one, as the application state stores them.
        service->upsertTask(late);
        service->upsertTask(early);
        // Only the last of the three writes is awaited; the fetch seeing all three relies on
        // writes being applied in the order they were issued.
        QVERIFY(resultOf(service->upsertTask(middle)).ok());
        // Tasks come back in ascending creation date: early at 100, middle at 200 and late at 300
        // seconds past the same base.
        QCOMPARE(titlesOf(resultOf(service->fetchTasks(first)).value()), (QList<QString> {"early", "middle", "late"}));

        BL_Task moved = middle;
        // Upserting the same blID with another project moves the task: it leaves the first list
        // and appears in the second.
        moved.projectID = second;
        QVERIFY(resultOf(service->upsertTask(moved)).ok());
        QCOMPARE(titlesOf(resultOf(service->fetchTasks(first)).value()), (QList<QString> {"early", "late"}));
        QCOMPARE(titlesOf(resultOf(service->fetchTasks(second)).value()), (QList<QString> {"middle"}));

        QVERIFY(resultOf(service->deleteTask(early.blID)).ok());
        // Deleting an id that was never stored still succeeds.
        QVERIFY(resultOf(service->deleteTask(QUuid::createUuid())).ok());
        QCOMPARE(titlesOf(resultOf(service->fetchTasks(first)).value()), (QList<QString> {"late"}));
        // An unknown project gives an empty list, not an error.
        QVERIFY(resultOf(service->fetchTasks(QUuid::createUuid())).value().isEmpty());
        QVERIFY(!resultOf(service->fetchTask(early.blID)).value().has_value());
    }

    void storedRowsAreMatchedExactly()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("tessaron.sqlite"));
        auto service = openService(path);
        const QUuid project = QUuid::createUuid();
        const BL_Task good = makeTask(project, TimePoint::fromUnixSeconds(1700000000));
        QVERIFY(resultOf(service->upsertTask(good)).ok());

        // Rows written by something else: an upper-case identifier and a
        // status given by its case name.
        const QUuid upperID = QUuid::createUuid();
        {
            SQLite::Database other(path.toStdString(), SQLite::OPEN_READWRITE);
            SQLite::Statement insert(other,
                "INSERT INTO tasks (bl_id, project_id, status, input_data, created_at, updated_at) "
                "VALUES (?, ?, ?, X'7B7D', '2024-01-01 00:00:00.000', '2024-01-01 00:00:00.000')");
            // The identifier is stored in upper case; fetchTask for the same QUuid must not find
            // it, so lookup matches the stored text exactly rather than ignoring case.
            insert.bind(1, UuidText::upper(upperID).toStdString());
            insert.bind(2, UuidText::lower(QUuid::createUuid()).toStdString());
            // This row belongs to a random project, so it never enters the project list read
            // below.
            insert.bind(3, "completed");
            insert.exec();
            insert.reset();
            insert.bind(1, UuidText::lower(QUuid::createUuid()).toStdString());
            insert.bind(2, UuidText::lower(project).toStdString());
            // This row is in the tested project with a status string the repository rejects, so
            // reading the whole list fails.
            insert.bind(3, "inProgress");
            insert.exec();
        }
        QVERIFY(!resultOf(service->fetchTask(upperID)).value().has_value());

        const auto whole = resultOf(service->fetchTasks(project));
        QVERIFY(!whole.ok());
        QCOMPARE(whole.error().domain, QStringLiteral("TaskRepositoryError"));
        QCOMPARE(whole.error().code, int(TaskRepositoryError::invalidStatus));
        // The message quotes the rejected value, which is how a user can find the bad row.
        QVERIFY2(whole.errorMessage().contains(QStringLiteral("\"inProgress\"")), qPrintable(whole.errorMessage()));
        QVERIFY(resultOf(service->fetchTask(good.blID)).ok()); // the good row alone still reads
    }

    // Another program holds the file's write lock (an sqlite3 shell in a
    // transaction). A write waits for it instead of failing at once, and is
    // stored when the lock is let go during the wait. A lock held past the
    // wait fails the write as busy, and the write queued behind it fails at
    // once instead of waiting all over again; once the lock is let go, a
    // write is stored.
    void writesWaitForALockHeldElsewhere_data()
    {
        // Both rows start with the lock held; they differ only in whether it is released while the
        // first write is still waiting.
        QTest::addColumn<bool>("letGoDuringTheWait");
        QTest::newRow("let go during the wait") << true;
        QTest::newRow("held past the wait") << false;
    }
    void writesWaitForALockHeldElsewhere()
    {
        QFETCH(bool, letGoDuringTheWait);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("tessaron.sqlite"));
        auto service = openService(path);
        const QUuid project = QUuid::createUuid();
        const BL_Task first = makeTask(project, kFirstUpsert, QStringLiteral("first"));
        const BL_Task second = makeTask(project, kSecondUpsert, QStringLiteral("second"));
        // Captures log lines with the storage debug category turned on, so the test can see when a
        // write starts waiting.
        const TestSupport::LogLines log(QStringLiteral("tessaron.storage.debug=true"));
        const QString waiting = QStringLiteral("locked by another connection; waiting");

        // Holds the file's write lock from outside the service until letGo().
        TestSupport::SQLiteLockHolder holder(path);
        const QFuture<Result<void>> writing = service->upsertTask(first);
        // Queued while the first write is blocked, so it runs only after the first one's wait
        // ends.
        const QFuture<Result<void>> behind = service->upsertTask(second);
        // Waiting for the log line confirms the lock is contended before either branch decides
        // anything.
        QVERIFY(log.waitFor(waiting));
        if (letGoDuringTheWait) {
            // Still unfinished after the waiting line shows the write is waiting rather than
            // having failed.
            QVERIFY(!writing.isFinished());
            holder.letGo();
            QVERIFY(resultOf(writing).ok());
            QVERIFY(resultOf(behind).ok());
        } else {
            for (const QFuture<Result<void>> &refused : {writing, behind}) {
                const Result<void> answer = resultOf(refused);
                QVERIFY(!answer.ok());
                // Masking with 0xff keeps SQLite's primary result code from an extended one, so
                // any BUSY variant compares equal to SQLITE_BUSY.
                QCOMPARE(answer.error().code & 0xff, SQLITE_BUSY);
            }
            // Exactly one waiting line: the queued write failed without starting a wait of its
            // own.
            QCOMPARE(log.containing(waiting).size(), 1);
            holder.letGo();
            // Nothing is retried for the caller; once the lock is gone, the same tasks have to be
            // written again.
            QVERIFY(resultOf(service->upsertTask(first)).ok());
            QVERIFY(resultOf(service->upsertTask(second)).ok());
        }
        // kFirstUpsert is earlier than kSecondUpsert, so by creation date "first" comes before
        // "second" in both branches.
        QCOMPARE(titlesOf(resultOf(service->fetchTasks(project)).value()), (QList<QString> {"first", "second"}));
    }

    void upsertProjectLeavesTheFileAlone()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("tessaron.sqlite"));
        auto service = openService(path);
        QVERIFY(resultOf(service->upsertTask(makeTask(QUuid::createUuid(), kFirstUpsert))).ok());
        // Digest of the main file followed by that of the log; a missing log adds an empty digest,
        // which still compares.
        const QByteArray before = fileDigest(path) + fileDigest(path + QStringLiteral("-wal"));
        BL_Workspace workspace;
        workspace.id = QUuid::createUuid();
        workspace.name = QStringLiteral("Site");
        QVERIFY(resultOf(service->upsertProject(workspace)).ok());
        // Identical bytes in both files show that upsertProject wrote nothing to the database.
        QCOMPARE(fileDigest(path) + fileDigest(path + QStringLiteral("-wal")), before);
    }

    void inMemoryStoreKeepsTasksAsGiven()
    {
        TransientDatabaseService service;
        QVERIFY(resultOf(service.migrate()).ok());
        const QUuid project = QUuid::createUuid();
        // A fractional creation date and an updated date earlier than it; the in-memory store must
        // return both unchanged, unlike the SQLite store, which keeps the first created date and
        // stamps the updated date.
        BL_Task task = makeTask(project, TimePoint::fromUnixSeconds(1700000500.0001), QStringLiteral("b"));
        task.updatedAt = TimePoint::fromUnixSeconds(1600000000.0004);
        QVERIFY(resultOf(service.upsertTask(task)).ok());
        QCOMPARE(resultOf(service.fetchTask(task.blID)).value(), std::optional<BL_Task>(task));

        const BL_Task earlier = makeTask(project, TimePoint::fromUnixSeconds(1700000100), QStringLiteral("a"));
        service.upsertTask(earlier);
        // Neither write is awaited; the task in another project must not show up in the list
        // below.
        service.upsertTask(makeTask(QUuid::createUuid(), kFirstUpsert, QStringLiteral("elsewhere")));
        // "a" at 1700000100 sorts before "b" at 1700000500.0001.
        QCOMPARE(titlesOf(resultOf(service.fetchTasks(project)).value()), (QList<QString> {"a", "b"}));

        BL_Task recreated = task; // a later upsert replaces the created date
        recreated.createdAt = TimePoint::fromUnixSeconds(1600000000);
        service.upsertTask(recreated);
        // "b" now has the earlier created date, 1600000000, so it moves ahead of "a".
        QCOMPARE(titlesOf(resultOf(service.fetchTasks(project)).value()), (QList<QString> {"b", "a"}));

        QVERIFY(resultOf(service.deleteTask(task.blID)).ok());
        // Deleting an id that is already gone still succeeds.
        QVERIFY(resultOf(service.deleteTask(task.blID)).ok());
        QVERIFY(!resultOf(service.fetchTask(task.blID)).value().has_value());
    }

    // ---- The store chosen at start-up ----

    void newDataDirectoryGetsTheDatabase()
    {
        QTemporaryDir dir;
        // Neither this directory nor its parent exists yet; makeDatabaseService creates them and
        // the database file.
        const QString data = dir.filePath(QStringLiteral("share/com.tessaron.app"));
        auto service = TaskDatabase::makeDatabaseService(data);
        QVERIFY(!isTransient(service));
        QVERIFY(QFileInfo(data + QStringLiteral("/tessaron.sqlite")).isFile());
        const BL_Task task = makeTask(QUuid::createUuid(), kFirstUpsert);
        QVERIFY(resultOf(service->upsertTask(task)).ok());
        // The first service is closed before the second opens the same directory.
        service.reset();
        // The next run finds it again.
        auto again = TaskDatabase::makeDatabaseService(data);
        QVERIFY(resultOf(again->fetchTask(task.blID)).value().has_value());
    }

    // Prompts and outputs are the user's: the data folder and the database
    // with its companions are kept to their owner, new or found open to
    // others; a companion left read-only by an earlier run gets the file's
    // permissions back, and a read-only file stays read-only.
    void databaseIsKeptToItsOwner_data()
    {
        // Modes are octal permission bits; each row sets a starting state and the modes expected
        // after the service opens the directory.
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<int>("fileMode"); // 0: no file yet
        QTest::addColumn<int>("shmMode"); // 0: no -shm yet
        QTest::addColumn<int>("expectedFile");
        QTest::addColumn<int>("expectedShm");
        // From a 0755 folder and no files, the folder becomes 0700 and every file is made 0600.
        QTest::newRow("new") << 0755 << 0 << 0 << 0600 << 0600;
        QTest::newRow("open to others") << 0755 << 0644 << 0644 << 0600 << 0600;
        // The -shm file left at 0444 gets the database file's 0600 back.
        QTest::newRow("read-only companion") << 0700 << 0600 << 0444 << 0600 << 0600;
        // A 0444 database loses its group and other bits and stays read-only as 0400, and its
        // companion is given that same 0400.
        QTest::newRow("read-only file") << 0700 << 0444 << 0644 << 0400 << 0400;
    }
    void databaseIsKeptToItsOwner()
    {
        QFETCH(int, folderMode);
        QFETCH(int, fileMode);
        QFETCH(int, shmMode);
        QFETCH(int, expectedFile);
        QFETCH(int, expectedShm);
        QTemporaryDir dir;
        const QString data = dir.filePath(QStringLiteral("com.tessaron.app"));
        const QString path = data + QStringLiteral("/tessaron.sqlite");
        QVERIFY(QDir().mkpath(data));
        if (fileMode != 0) {
            // A database of an earlier run, with its shared-memory file.
            auto earlier = TaskDatabase::makeDatabaseService(data);
            QVERIFY(resultOf(earlier->upsertTask(makeTask(QUuid::createUuid(), kFirstUpsert))).ok());
            earlier.reset();
            // Opening for append creates -shm if the earlier run left none and leaves any existing
            // one intact.
            QVERIFY(QFile(path + QStringLiteral("-shm")).open(QIODevice::WriteOnly | QIODevice::Append));
            ::chmod(QFile::encodeName(path).constData(), mode_t(fileMode));
            ::chmod(QFile::encodeName(path + QStringLiteral("-shm")).constData(), mode_t(shmMode));
        }
        ::chmod(QFile::encodeName(data).constData(), mode_t(folderMode));
        // Keeps the permission, setuid, setgid and sticky bits; a failing stat gives -1, which
        // matches no expected mode.
        const auto modeOf = [](const QString &file) {
            struct stat status
            {
            };
            return ::stat(QFile::encodeName(file).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
        };

        auto service = TaskDatabase::makeDatabaseService(data);
        QVERIFY(!isTransient(service));
        // Reading makes the companions of a new file.
        QVERIFY(resultOf(service->fetchTasks(QUuid::createUuid())).ok());
        QCOMPARE(modeOf(data), 0700);
        QCOMPARE(modeOf(path), expectedFile);
        QCOMPARE(modeOf(path + QStringLiteral("-shm")), expectedShm);
        // The -wal file may not exist after only a read, so its mode is checked just when it is
        // there.
        if (QFileInfo::exists(path + QStringLiteral("-wal")))
            QCOMPARE(modeOf(path + QStringLiteral("-wal")), expectedShm);
    }

    // A database file deleted or replaced while open is noticed, and a new
    // one is made at its path, taking the writes from then on.
    void movedFileIsMadeAgain_data()
    {
        QTest::addColumn<bool>("replace");
        QTest::newRow("deleted") << false;
        QTest::newRow("replaced") << true;
    }
    void movedFileIsMadeAgain()
    {
        QFETCH(bool, replace);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("tessaron.sqlite"));
        // Opened without a clock argument, so the system clock is used.
        auto opened = SQLiteDatabaseService::open(path);
        QVERIFY(opened);
        auto service = std::move(opened).value();
        const BL_Task before = makeTask(QUuid::createUuid(), kFirstUpsert);
        QVERIFY(resultOf(service->upsertTask(before)).ok());
        // A false result means the open file is still the one at the path.
        QVERIFY(!resultOf(service->reopenIfMoved()));

        // Removes the database and both companions while the connection is still open.
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(path + QLatin1String(suffix));
        if (replace) {
            // Another database takes the name.
            const QString other = dir.filePath(QStringLiteral("other.sqlite"));
            // A database with a different schema is built under another name and renamed into the
            // path, so the path now holds a different file.
            SQLite::Database(other.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)
                .exec("CREATE TABLE notes (text TEXT)");
            QVERIFY(QFile::rename(other, path));
        }
        // A true result means the change was noticed and a file was opened at the path.
        QVERIFY(resultOf(service->reopenIfMoved()));
        QVERIFY(QFileInfo(path).isFile());
        // The file just made is the tracked one now, so a second check reports no change.
        QVERIFY(!resultOf(service->reopenIfMoved()));
        const BL_Task after = makeTask(QUuid::createUuid(), kSecondUpsert);
        QVERIFY(resultOf(service->upsertTask(after)).ok());
        service.reset();
        // The service is closed first; this separate connection reads what ended up at the path,
        // which must hold the tasks table with the later task.
        SQLite::Database file(path.toStdString());
        SQLite::Statement rows(file, "SELECT bl_id FROM tasks");
        QStringList ids;
        while (rows.executeStep())
            ids.append(QString::fromStdString(rows.getColumn(0).getString()));
        QVERIFY2(ids.contains(UuidText::lower(after.blID)), qPrintable(ids.join(u',')));
        // The earlier task lived only in the removed file and must not come back.
        QVERIFY(!ids.contains(UuidText::lower(before.blID)));
    }

    // A copy moved over the open file, as a user puts a backup back: what
    // is set aside is the copy as it came, with its own companions (a log
    // copied with it while in use) and never those of the connection open
    // on the file that went, which SQLite would read into it.
    void copyPutInPlaceIsSetAsideAsItCame_data()
    {
        QTest::addColumn<bool>("ownLog");
        QTest::newRow("open file's companions left in place") << false;
        QTest::newRow("copy's own log moved in with it") << true;
    }
    void copyPutInPlaceIsSetAsideAsItCame()
    {
        QFETCH(bool, ownLog);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("tessaron.sqlite"));
        const QString copy = dir.filePath(QStringLiteral("copy.sqlite"));
        const QUuid project = QUuid::createUuid();
        QStringList copied;
        {
            // Kept open while the copy is taken, so its two tasks are still in its -wal and not
            // yet merged into the main file.
            auto other = openService(dir.filePath(QStringLiteral("other.sqlite")));
            for (const QString &title : {QStringLiteral("copy 1"), QStringLiteral("copy 2")}) {
                const BL_Task task = makeTask(project, kFirstUpsert, title);
                QVERIFY(resultOf(other->upsertTask(task)).ok());
                copied.append(UuidText::lower(task.blID));
            }
            // Taken while the other database is open: its rows are in its log.
            if (ownLog) {
                // The main file and its log are copied separately, like a file-level backup of a
                // database in use.
                QVERIFY(QFile::copy(dir.filePath(QStringLiteral("other.sqlite")), copy));
                QVERIFY(QFile::copy(dir.filePath(QStringLiteral("other.sqlite-wal")), copy + QStringLiteral("-wal")));
            } else {
                // VACUUM INTO writes a self-contained copy with every row in the main file, so
                // this copy has no log of its own.
                SQLite::Database(dir.filePath(QStringLiteral("other.sqlite")).toStdString(), SQLite::OPEN_READWRITE)
                    .exec("VACUUM INTO '" + copy.toStdString() + "'");
            }
        }
        // Digest of the copy before it is moved, compared later with the file that is set aside.
        const QByteArray copyDigest = fileDigest(copy);

        auto service = openService(path);
        // Three writes through the open service ensure its -wal and -shm exist, as the next check
        // asserts.
        for (const QString &title : {QStringLiteral("held 1"), QStringLiteral("held 2"), QStringLiteral("held 3")})
            QVERIFY(resultOf(service->upsertTask(makeTask(project, kSecondUpsert, title))).ok());
        QVERIFY(QFileInfo::exists(path + QStringLiteral("-wal")) && QFileInfo::exists(path + QStringLiteral("-shm")));
        // std::rename replaces an existing target on POSIX; QFile::rename does not overwrite an
        // existing file.
        const auto moveOver = [](const QString &from, const QString &to) {
            return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
        };
        if (ownLog)
            QVERIFY(moveOver(copy + QStringLiteral("-wal"), path + QStringLiteral("-wal")));
        QVERIFY(moveOver(copy, path));

        const auto reopened = resultOf(service->reopenIfMoved());
        // The result must carry the path where the copy that arrived was set aside.
        QVERIFY(reopened && reopened->setAsidePath);
        const QString aside = *reopened->setAsidePath;
        // Unchanged bytes show nothing from the old connection's log was merged into the copy.
        QCOMPARE(fileDigest(aside), copyDigest);
        // The set-aside copy has a -wal only when it brought its own log with it.
        QCOMPARE(QFileInfo::exists(aside + QStringLiteral("-wal")), ownLog);
        QVERIFY(!QFileInfo::exists(aside + QStringLiteral("-shm")));
        {
            // Opening the set-aside copy read-write replays its own log when it has one, so its
            // two tasks must both be present.
            SQLite::Database setAside(aside.toStdString(), SQLite::OPEN_READWRITE);
            SQLite::Statement rows(setAside, "SELECT bl_id FROM tasks ORDER BY bl_id");
            QStringList ids;
            while (rows.executeStep())
                ids.append(QString::fromStdString(rows.getColumn(0).getString()));
            // Sorted to match the ORDER BY bl_id of the query.
            copied.sort();
            QCOMPARE(ids, copied);
        }
        // Rechecked only without a log: with one, the connection above may have merged the log
        // into the main file when it closed.
        if (!ownLog)
            QCOMPARE(fileDigest(aside), copyDigest);
        // The new file at the path starts empty: no log was left there.
        QCOMPARE(resultOf(service->fetchTasks(project)).value().size(), 0);
    }

    void unusableLocationsFallBackToMemory_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::newRow("folder named like the database") << "folder";
        QTest::newRow("not a database") << "garbage";
        QTest::newRow("data directory is a file") << "file-as-directory";
        QTest::newRow("no data directory") << "empty";
    }

    void unusableLocationsFallBackToMemory()
    {
        QFETCH(QString, setup);
        QTemporaryDir dir;
        QString data = dir.path();
        const QString databasePath = dir.filePath(QStringLiteral("tessaron.sqlite"));
        QByteArray garbage;
        // Each row leaves the path unusable in its own way: a directory at the database name, a
        // non-database file, a data directory below a plain file, or an empty directory path.
        if (setup == u"folder") {
            QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("tessaron.sqlite")));
        } else if (setup == u"garbage") {
            // Roughly 9 KB of text with no SQLite header.
            garbage = QByteArray("this is not a database\n").repeated(400);
            QFile file(databasePath);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(garbage);
        } else if (setup == u"file-as-directory") {
            QFile file(dir.filePath(QStringLiteral("plain")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            // This directory cannot be created, because its parent is a plain file.
            data = dir.filePath(QStringLiteral("plain/data"));
        } else {
            data = QString();
        }

        // Every row must come back as the in-memory store.
        auto service = TaskDatabase::makeDatabaseService(data);
        QVERIFY(isTransient(service));
        const BL_Task task = makeTask(QUuid::createUuid(), kFirstUpsert);
        QVERIFY(resultOf(service->migrate()).ok());
        QVERIFY(resultOf(service->upsertTask(task)).ok());
        QCOMPARE(resultOf(service->fetchTask(task.blID)).value(), std::optional<BL_Task>(task));
        // Only the non-database file case fills this; the file must be neither overwritten nor
        // removed by the fallback.
        if (!garbage.isEmpty()) {
            QFile file(databasePath);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), garbage); // left as it was
        }
    }

    void openFailureSaysWhy()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("tessaron.sqlite")));
        // A directory at the database path makes the open fail, and the message must name the
        // path.
        const auto opened = SQLiteDatabaseService::open(dir.filePath(QStringLiteral("tessaron.sqlite")));
        QVERIFY(!opened.ok());
        QVERIFY2(opened.errorMessage().contains(QStringLiteral("tessaron.sqlite")), qPrintable(opened.errorMessage()));
    }

    void damagedDatabaseNeverCrashes_data()
    {
        QTest::addColumn<bool>("truncate");
        QTest::newRow("truncated") << true;
        QTest::newRow("pages overwritten") << false;
    }

    void damagedDatabaseNeverCrashes()
    {
        QFETCH(bool, truncate);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("tessaron.sqlite"));
        const QUuid project = QUuid::createUuid();
        // 200 tasks of 2000 bytes each, so the damage below lands in pages holding task data.
        writeLegacyDatabase(path, project, 200);
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            if (truncate) {
                // Cuts off the second half of the file.
                QVERIFY(file.resize(file.size() / 2));
            } else {
                QVERIFY(file.seek(file.size() / 2));
                // Overwrites 16 pages of 4096 bytes from the middle of the file with a constant
                // byte.
                file.write(QByteArray(16 * 4096, '\xa5'));
            }
        }
        auto service = TaskDatabase::makeDatabaseService(dir.path());
        const auto fetched = resultOf(service->fetchTasks(project));
        // Either store may come back: the damaged file can fail to open and fall back to memory,
        // or open and fail when the damaged pages are read.
        if (isTransient(service)) {
            QVERIFY(fetched.ok());
        } else {
            // The file opens, but what is damaged cannot be read.
            QVERIFY(!fetched.ok());
            QCOMPARE(fetched.error().domain, QStringLiteral("SQLite"));
            QVERIFY2(fetched.errorMessage().contains(QStringLiteral("malformed")), qPrintable(fetched.errorMessage()));
        }
        // Results are ignored; the test only requires that these calls return without crashing.
        resultOf(service->upsertTask(makeTask(project, kFirstUpsert)));
        resultOf(service->deleteTask(QUuid::createUuid()));
    }

    // ---- The legacy database ----

    void legacyDatabaseIsMovedOnlyWhenAlone()
    {
        QTemporaryDir dir;
        const QUuid project = QUuid::createUuid();
        const QString legacy = dir.filePath(QStringLiteral("quillstead.sqlite"));
        writeLegacyDatabase(legacy, project, 3);
        // Creates the current database and closes it at once, so it exists on disk next to the
        // legacy file.
        openService(dir.filePath(QStringLiteral("tessaron.sqlite"))).reset();
        {
            // With a current database in place the legacy file stays.
            auto current = TaskDatabase::makeDatabaseService(dir.path());
            QVERIFY(!isTransient(current));
            QVERIFY(resultOf(current->fetchTasks(project)).value().isEmpty());
        }
        QVERIFY(QFileInfo::exists(legacy));
        // The current database and its companions are removed, leaving the legacy file by itself.
        QVERIFY(QFile::remove(dir.filePath(QStringLiteral("tessaron.sqlite"))));
        QFile::remove(dir.filePath(QStringLiteral("tessaron.sqlite-wal")));
        QFile::remove(dir.filePath(QStringLiteral("tessaron.sqlite-shm")));

        auto service = TaskDatabase::makeDatabaseService(dir.path());
        QVERIFY(!isTransient(service));
        // Now the legacy file is moved to the current name and its three tasks are read through
        // the service.
        QVERIFY(!QFileInfo::exists(legacy));
        QCOMPARE(resultOf(service->fetchTasks(project)).value().size(), 3);
        // Running the migration again with nothing left to move still succeeds.
        QVERIFY(TaskDatabase::migrateLegacyDatabaseIfNeeded(dir.path()).ok());
    }

    void legacyWriteAheadLogMovesWithTheDatabase()
    {
        QTemporaryDir dir;
        const QString legacy = dir.filePath(QStringLiteral("quillstead.sqlite"));
        const BL_Task task = makeTask(QUuid::createUuid(), kFirstUpsert);
        {
            // A legacy run that ended without merging its log into the file.
            SQLite::Database database(legacy.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            QVERIFY(AppDatabase::migrator().migrate(database).ok());
            database.exec("PRAGMA journal_mode = WAL");
            // Stops this last connection from merging its log into the file on close, so the task
            // exists only in the -wal, as checked below.
            QCOMPARE(sqlite3_db_config(database.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
            SQLiteTaskRepository repository(database);
            QVERIFY(repository.upsertTask(task).ok());
        }
        QVERIFY(QFileInfo(legacy + QStringLiteral("-wal")).size() > 0);

        auto service = TaskDatabase::makeDatabaseService(dir.path());
        QVERIFY(!isTransient(service));
        // The legacy log is gone and the task is readable, so the log moved with the file rather
        // than being dropped.
        QVERIFY(!QFileInfo::exists(legacy + QStringLiteral("-wal")));
        QVERIFY(resultOf(service->fetchTask(task.blID)).value().has_value());
    }

    // A write-ahead log (and its index) left behind by a database that is no
    // longer there belongs to nothing: it must not replay onto the legacy
    // file moved into its name. It is kept aside, not deleted.
    void orphanedCompanionsAreMovedAside()
    {
        QTemporaryDir dir;
        const QString current = dir.filePath(QStringLiteral("tessaron.sqlite"));
        const QUuid orphanProject = QUuid::createUuid();
        const BL_Task orphanTask = makeTask(orphanProject, kFirstUpsert, QStringLiteral("orphan"));
        {
            SQLite::Database database(current.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            QVERIFY(AppDatabase::migrator().migrate(database).ok());
            database.exec("PRAGMA journal_mode = WAL");
            // The log is kept unmerged on close, so all 51 tasks remain only in the -wal.
            QCOMPARE(sqlite3_db_config(database.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
            SQLiteTaskRepository repository(database);
            for (int i = 0; i < 50; ++i)
                QVERIFY(repository.upsertTask(makeTask(orphanProject, kFirstUpsert, QString::number(i))).ok());
            QVERIFY(repository.upsertTask(orphanTask).ok());
        }
        const QByteArray wal = [&] {
            QFile file(current + QStringLiteral("-wal"));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }();
        QVERIFY(wal.size() > 0);
        // Only the main file is removed; its -wal and -shm stay behind with nothing to belong to.
        QVERIFY(QFile::remove(current));

        const QUuid project = QUuid::createUuid();
        const QString legacy = dir.filePath(QStringLiteral("quillstead.sqlite"));
        writeLegacyDatabase(legacy, project, 3);

        auto service = TaskDatabase::makeDatabaseService(dir.path());
        QVERIFY(!isTransient(service));
        QVERIFY(!QFileInfo::exists(legacy));
        QCOMPARE(resultOf(service->fetchTasks(project)).value().size(), 3);
        // The orphaned task must not appear, showing the old log was not replayed onto the legacy
        // file moved into its name.
        QVERIFY(!resultOf(service->fetchTask(orphanTask.blID)).value().has_value());
        QVERIFY(resultOf(service->fetchTasks(orphanProject)).value().isEmpty());
        const QStringList keptAside
            = QDir(dir.path()).entryList({QStringLiteral("tessaron.sqlite-wal.orphaned*")}, QDir::Files);
        QCOMPARE(keptAside.size(), 1);
        QFile kept(dir.filePath(keptAside.first()));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), wal);
    }

    void interruptedMoveIsFinished()
    {
        QTemporaryDir dir;
        const QString legacy = dir.filePath(QStringLiteral("quillstead.sqlite"));
        const QString current = dir.filePath(QStringLiteral("tessaron.sqlite"));
        const BL_Task task = makeTask(QUuid::createUuid(), kFirstUpsert);
        {
            SQLite::Database database(legacy.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            QVERIFY(AppDatabase::migrator().migrate(database).ok());
            database.exec("PRAGMA journal_mode = WAL");
            sqlite3_db_config(database.getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            SQLiteTaskRepository repository(database);
            QVERIFY(repository.upsertTask(task).ok());
        }
        // The move was marked, the companions went over, then the run stopped.
        QFile marker(current + QStringLiteral(".legacy-move"));
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.close();
        // The companions now sit at the current name while the main file is still at the legacy
        // name.
        QVERIFY(QFile::rename(legacy + QStringLiteral("-wal"), current + QStringLiteral("-wal")));
        QVERIFY(QFile::rename(legacy + QStringLiteral("-shm"), current + QStringLiteral("-shm")));

        auto service = TaskDatabase::makeDatabaseService(dir.path());
        QVERIFY(!isTransient(service));
        // Finishing the move brings the main file over, so the task in the moved log is readable.
        QVERIFY(resultOf(service->fetchTask(task.blID)).value().has_value());
        QVERIFY(!QFileInfo::exists(current + QStringLiteral(".legacy-move")));
        // The marker is cleared, and the moved companions are not treated as orphans.
        QVERIFY(QDir(dir.path()).entryList({QStringLiteral("*.orphaned*")}, QDir::Files).isEmpty());
    }

    void legacyHotJournalMovesWithTheDatabase()
    {
        QTemporaryDir dir;
        const QString legacy = dir.filePath(QStringLiteral("quillstead.sqlite"));
        const QUuid project = QUuid::createUuid();
        // 300 tasks, each with the same 2000-byte input, which the loop at the end checks.
        writeLegacyDatabase(legacy, project, 300);

        // A legacy run killed in the middle of a transaction that had
        // already spilled changed pages into the file.
        QProcess python;
        // A child process sets a tiny page cache so the UPDATE spills changed pages into the
        // database file before any commit, then kills itself with signal 9 so nothing is rolled
        // back.
        python.start(TestSupport::python(),
            {QStringLiteral("-c"),
                QStringLiteral("import os, sqlite3, sys\n"
                               "con = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                               "con.execute('PRAGMA cache_size = 10')\n"
                               "con.execute('BEGIN')\n"
                               "con.execute(\"UPDATE tasks SET status = 'failed', input_data = zeroblob(3000)\")\n"
                               "os.kill(os.getpid(), 9)\n"),
                legacy});
        QVERIFY(python.waitForFinished(20000));
        // A crash exit confirms the process was killed rather than finishing normally.
        QCOMPARE(python.exitStatus(), QProcess::CrashExit);
        // A non-empty journal left next to the file is the hot journal that must roll the UPDATE
        // back.
        QVERIFY(QFileInfo(legacy + QStringLiteral("-journal")).size() > 0);

        auto service = TaskDatabase::makeDatabaseService(dir.path());
        QVERIFY(!isTransient(service));
        const auto tasks = resultOf(service->fetchTasks(project));
        QVERIFY2(tasks.ok(), qPrintable(tasks.errorMessage()));
        // All 300 rows with their first status and input show the journal moved with the file and
        // was rolled back, not lost.
        QCOMPARE(tasks->size(), 300);
        for (const BL_Task &task : *tasks) {
            QCOMPARE(task.status, BL_TaskStatus::queued);
            QCOMPARE(task.inputData, QByteArray(2000, 'x'));
        }
    }
};

// Runs the tests with a QCoreApplication, without a GUI. The .moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TaskDatabaseServiceTest)
#include "tst_taskdatabaseservice.moc"
