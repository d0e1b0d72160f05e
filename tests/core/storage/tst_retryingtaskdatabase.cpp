#include "TestSupport.h"
#include "core/storage/RetryingTaskDatabase.h"
#include "core/storage/SQLiteDatabaseService.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtConcurrent>
#include <QtTest>
#include <SQLiteCpp/Database.h>
#include <cstdio>

namespace {

BL_Task makeTask(const QUuid &projectID, BL_TaskStatus status)
{
    BL_Task task;
    task.blID = QUuid::createUuid();
    task.projectID = projectID;
    task.status = status;
    task.inputData = "{}";
    task.metadata = "{}";
    task.taskHistoryData = "[]";
    task.taskConversationData = "[]";
    task.createdAt = TimePoint::fromUnixSeconds(1750000000);
    task.updatedAt = task.createdAt;
    task.taskLastActivityDate = task.createdAt;
    return task;
}

template<typename T> T resultOf(const QFuture<T> &future)
{
    if (!TestSupport::waitForFuture(future))
        qFatal("the store did not answer");
    return future.result();
}

// A real task database whose writes can be refused, as a full disk refuses
// them, through a second connection; the retrying store over it.
struct Fixture
{
    explicit Fixture(std::chrono::milliseconds retryInterval = std::chrono::milliseconds(20))
    {
        auto opened = SQLiteDatabaseService::open(path);
        if (!opened)
            qFatal("no database: %s", qPrintable(opened.errorMessage()));
        store = std::move(opened).value();
        writes = std::make_unique<RetryingTaskDatabase>(*store, path, retryInterval);
    }

    void refuseWrites(bool refuse) const
    {
        SQLite::Database connection(path.toStdString(), SQLite::OPEN_READWRITE, 20000);
        for (const char *operation : {"INSERT", "UPDATE", "DELETE"}) {
            const std::string name = std::string("refuse_") + operation;
            connection.exec("DROP TRIGGER IF EXISTS " + name);
            if (refuse)
                connection.exec("CREATE TRIGGER " + name + " BEFORE " + operation
                    + " ON tasks BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
        }
    }

    // The stored status, or nothing when no row has the id.
    std::optional<BL_TaskStatus> stored(const QUuid &id) const
    {
        const auto fetched = resultOf(store->fetchTask(id));
        return fetched && *fetched ? std::optional((*fetched)->status) : std::nullopt;
    }

    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("tessaron.sqlite"));
    std::unique_ptr<SQLiteDatabaseService> store;
    std::unique_ptr<RetryingTaskDatabase> writes;
};

// The store above as it is, with one seam: something to do on the main
// thread right after the file check is handed to it.
struct StoreWithFileCheckHook final : DatabaseServiceProtocol, TaskDatabaseFile
{
    explicit StoreWithFileCheckHook(SQLiteDatabaseService &inner) : inner(inner) { }
    QFuture<Result<void>> migrate() override { return inner.migrate(); }
    QFuture<Result<void>> upsertProject(const BL_Workspace &workspace) override
    {
        return inner.upsertProject(workspace);
    }
    QFuture<Result<std::optional<BL_Task>>> fetchTask(const QUuid &id) override { return inner.fetchTask(id); }
    QFuture<Result<QList<BL_Task>>> fetchTasks(const QUuid &projectID) override { return inner.fetchTasks(projectID); }
    QFuture<Result<void>> upsertTask(const BL_Task &task) override { return inner.upsertTask(task); }
    QFuture<Result<void>> deleteTask(const QUuid &id) override { return inner.deleteTask(id); }
    QFuture<Result<void>> checkWritable() override { return inner.checkWritable(); }
    QFuture<std::optional<Reopened>> reopenIfMoved() override
    {
        QFuture<std::optional<Reopened>> answer = inner.reopenIfMoved();
        if (afterFileCheck)
            std::exchange(afterFileCheck, {})();
        return answer;
    }

    SQLiteDatabaseService &inner;
    std::function<void()> afterFileCheck;
};

} // namespace

class RetryingTaskDatabaseTest : public QObject
{
    Q_OBJECT

private slots:
    // A refused write is reported with the file and the reason, kept, shown
    // to the main thread's reads as it will be, and stored once writes work;
    // a write of another thread (a task-file watcher's) as well. Until then
    // the task does not count as stored (work that must not start before its
    // task is on disk waits for taskStored).
    void refusedWriteIsKeptAndStoredLater_data()
    {
        QTest::addColumn<bool>("fromAnotherThread");
        QTest::newRow("main thread") << false;
        QTest::newRow("another thread") << true;
    }
    void refusedWriteIsKeptAndStoredLater()
    {
        QFETCH(bool, fromAnotherThread);
        Fixture f;
        QSignalSpy changes(f.writes.get(), &RetryingTaskDatabase::failureChanged);
        QSignalSpy storedTasks(f.writes.get(), &RetryingTaskDatabase::taskStored);
        const QUuid project = QUuid::createUuid();
        BL_Task task = makeTask(project, BL_TaskStatus::queued);
        QVERIFY(resultOf(f.writes->upsertTask(task)));
        QTRY_COMPARE_WITH_TIMEOUT(storedTasks.size(), 1, 20000);
        QVERIFY(f.writes->isTaskStored(task.blID));

        f.refuseWrites(true);
        task.status = BL_TaskStatus::completed;
        const QFuture<Result<void>> write = fromAnotherThread
            ? QtConcurrent::run([&f, task] { return f.writes->upsertTask(task).result(); })
            : f.writes->upsertTask(task);
        QVERIFY(!resultOf(write)); // the caller hears the failure as before
        QTRY_VERIFY_WITH_TIMEOUT(f.writes->failure().has_value(), 30000);
        QCOMPARE(f.writes->failure()->databasePath, f.path);
        QVERIFY2(f.writes->failure()->reason.contains(QStringLiteral("database or disk is full")),
            qPrintable(f.writes->failure()->reason));
        QCOMPARE(f.writes->keptWriteCount(), 1);
        QCOMPARE(f.stored(task.blID), BL_TaskStatus::queued);
        QVERIFY(!f.writes->isTaskStored(task.blID));
        QCOMPARE(storedTasks.size(), 1);
        const auto read = resultOf(f.writes->fetchTasks(project));
        QVERIFY(read);
        QCOMPARE(read->size(), 1);
        QCOMPARE(read->first().status, BL_TaskStatus::completed);

        f.refuseWrites(false);
        QTRY_VERIFY_WITH_TIMEOUT(!f.writes->failure(), 20000);
        QCOMPARE(f.stored(task.blID), BL_TaskStatus::completed);
        QCOMPARE(f.writes->keptWriteCount(), 0);
        QCOMPARE(changes.size(), 2); // once failing, once stored again
        QVERIFY(f.writes->isTaskStored(task.blID));
        QCOMPARE(storedTasks.size(), 2);
        QCOMPARE(storedTasks.last().first().toUuid(), task.blID);
    }

    // Whatever failed before, what ends in the file is the newest write of
    // each task, never an older copy brought back by a retry.
    void newestWriteWins_data()
    {
        // Steps: "refuse", "allow", "put <status>", "delete"; then the
        // status the file ends with ("gone" for no row).
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("stored");
        QTest::newRow("newer write after the disk frees")
            << QStringList {"refuse", "put completed", "allow", "put failed"} << "failed";
        QTest::newRow("newer write refused too")
            << QStringList {"refuse", "put completed", "put failed", "allow"} << "failed";
        QTest::newRow("kept deletion") << QStringList {"refuse", "put completed", "delete", "allow"} << "gone";
        QTest::newRow("write after a kept deletion")
            << QStringList {"refuse", "delete", "put backlog", "allow"} << "backlog";
    }
    void newestWriteWins()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, stored);
        Fixture f;
        const QUuid project = QUuid::createUuid();
        BL_Task task = makeTask(project, BL_TaskStatus::queued);
        QVERIFY(resultOf(f.writes->upsertTask(task)));
        for (const QString &step : std::as_const(steps)) {
            if (step == QLatin1String("refuse") || step == QLatin1String("allow")) {
                // Answers still on their way come before the change.
                TestSupport::drainMainThread();
                f.refuseWrites(step == QLatin1String("refuse"));
            } else if (step == QLatin1String("delete")) {
                f.writes->deleteTask(task.blID);
            } else {
                task.status = *taskStatusFromRaw(step.section(u' ', 1));
                f.writes->upsertTask(task);
            }
        }
        // Nothing kept and nothing on its way: no retry is left to write.
        QTRY_VERIFY_WITH_TIMEOUT(!f.writes->failure() && !f.writes->hasUnsettledWrites(), 20000);
        const auto status = f.stored(task.blID);
        QCOMPARE(status ? rawValue(*status) : QStringLiteral("gone"), stored);
        const auto read = resultOf(f.writes->fetchTasks(project));
        QCOMPARE(read->size(), stored == QLatin1String("gone") ? 0 : 1);
    }

    // The file deleted while open: reported as a failed write, and what the
    // holder hands over on fileReplaced() is stored in the new file at the
    // path.
    void deletedFileIsMadeAgainWithWhatIsHeld()
    {
        Fixture f;
        const QUuid project = QUuid::createUuid();
        const BL_Task held = makeTask(project, BL_TaskStatus::completed);
        QVERIFY(resultOf(f.writes->upsertTask(held)));
        // The failure as it stands when the replacement is announced: the
        // kept rewrite may clear it before a poll would look.
        std::optional<QString> reported;
        QObject::connect(f.writes.get(), &RetryingTaskDatabase::fileReplaced, f.writes.get(), [&f, &reported, held] {
            if (const auto failure = f.writes->failure())
                reported = failure->reason;
            f.writes->keepForRewrite({held});
        });
        QSignalSpy replaced(f.writes.get(), &RetryingTaskDatabase::fileReplaced);
        f.writes->watchFile(*f.store, std::chrono::milliseconds(20));
        TestSupport::drainMainThread();
        QVERIFY(!f.writes->failure()); // a writable file is no failure

        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(f.path + QLatin1String(suffix));
        QTRY_COMPARE_WITH_TIMEOUT(replaced.size(), 1, 20000);
        QVERIFY(reported);
        QVERIFY2(reported->contains(QStringLiteral("deleted or replaced")), qPrintable(*reported));
        QTRY_VERIFY_WITH_TIMEOUT(!f.writes->failure(), 20000);
        QCOMPARE(f.stored(held.blID), BL_TaskStatus::completed);
        QCOMPARE(replaced.size(), 1);
    }

    // A board's read made between the store's making of a new file and the
    // hand-over of what the application holds answers with what it holds,
    // not with the new, empty file (the board would lose every task).
    void readBetweenANewFileAndTheHandOver()
    {
        Fixture f;
        const QUuid project = QUuid::createUuid();
        const BL_Task held = makeTask(project, BL_TaskStatus::inProgress);
        QVERIFY(resultOf(f.writes->upsertTask(held)));
        StoreWithFileCheckHook file(*f.store);
        QObject::connect(f.writes.get(), &RetryingTaskDatabase::fileReplaced, f.writes.get(),
            [&f, held] { f.writes->keepForRewrite({held}); });
        QSignalSpy replaced(f.writes.get(), &RetryingTaskDatabase::fileReplaced);
        f.writes->watchFile(file, std::chrono::milliseconds(20));
        TestSupport::drainMainThread();

        QFuture<Result<QList<BL_Task>>> read;
        file.afterFileCheck = [&] { read = f.writes->fetchTasks(project); };
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(f.path + QLatin1String(suffix));
        QTRY_COMPARE_WITH_TIMEOUT(replaced.size(), 1, 20000);
        const Result<QList<BL_Task>> rows = resultOf(read);
        QVERIFY(rows);
        QCOMPARE(rows->size(), 1);
        QCOMPARE(rows->first().blID, held.blID);
        QCOMPARE(rows->first().status, BL_TaskStatus::inProgress);
    }

    // A file put in place of the open one (an older copy) is moved aside
    // whole and unread; the alert says where; a new file takes the writes.
    void fileReplacedByACopyIsSetAside()
    {
        Fixture f;
        const QUuid project = QUuid::createUuid();
        const BL_Task held = makeTask(project, BL_TaskStatus::completed);
        QVERIFY(resultOf(f.writes->upsertTask(held)));
        const BL_Task removedSince = makeTask(project, BL_TaskStatus::queued);
        const QString copy = f.folder.filePath(QStringLiteral("copy.sqlite"));
        {
            SQLite::Database connection(f.path.toStdString(), SQLite::OPEN_READWRITE);
            connection.exec("VACUUM INTO '" + copy.toStdString() + "'");
        }
        {
            auto other = SQLiteDatabaseService::open(copy);
            QVERIFY(other);
            QVERIFY(resultOf((*other)->upsertTask(removedSince)));
        }
        std::optional<QString> reported;
        QObject::connect(f.writes.get(), &RetryingTaskDatabase::fileReplaced, f.writes.get(), [&f, &reported, held] {
            reported = f.writes->failure() ? std::optional(f.writes->failure()->reason) : std::nullopt;
            f.writes->keepForRewrite({held});
        });
        QSignalSpy replaced(f.writes.get(), &RetryingTaskDatabase::fileReplaced);
        f.writes->watchFile(*f.store, std::chrono::milliseconds(20));
        TestSupport::drainMainThread();

        for (const char *suffix : {"-wal", "-shm"})
            QFile::remove(f.path + QLatin1String(suffix));
        QVERIFY(std::rename(QFile::encodeName(copy).constData(), QFile::encodeName(f.path).constData()) == 0);
        QTRY_COMPARE_WITH_TIMEOUT(replaced.size(), 1, 20000);
        const QStringList aside = QDir(f.folder.path()).entryList({QStringLiteral("tessaron.sqlite.replaced-*")});
        QCOMPARE(aside.filter(QRegularExpression(QStringLiteral("replaced-[0-9-]+$"))).size(), 1);
        QVERIFY(reported);
        QVERIFY2(
            reported->contains(QStringLiteral("moved to")) && reported->contains(aside.first()), qPrintable(*reported));
        QTRY_VERIFY_WITH_TIMEOUT(!f.writes->failure(), 20000);
        QCOMPARE(f.stored(held.blID), BL_TaskStatus::completed);
        QCOMPARE(f.stored(removedSince.blID), std::nullopt);
        SQLite::Database setAside(f.folder.filePath(aside.first()).toStdString(), SQLite::OPEN_READONLY);
        QCOMPARE(setAside.execAndGet("SELECT count(*) FROM tasks").getInt(), 2);
    }

    // What is still kept when the object goes is handed to the store once
    // more; what the store still refuses is named.
    void keptWritesTriedOnceMoreAtTheEnd_data()
    {
        QTest::addColumn<bool>("storedAtTheEnd");
        QTest::newRow("space again") << true;
        QTest::newRow("still full") << false;
    }
    void keptWritesTriedOnceMoreAtTheEnd()
    {
        QFETCH(bool, storedAtTheEnd);
        Fixture f(std::chrono::hours(1));
        BL_Task task = makeTask(QUuid::createUuid(), BL_TaskStatus::queued);
        f.refuseWrites(true);
        f.writes->upsertTask(task);
        QTRY_COMPARE_WITH_TIMEOUT(f.writes->keptWriteCount(), 1, 30000);
        f.refuseWrites(!storedAtTheEnd);
        QTest::ignoreMessage(QtWarningMsg, "trying 1 unsaved task writes once more before closing");
        if (storedAtTheEnd)
            QTest::ignoreMessage(QtInfoMsg, "the unsaved task writes were stored before closing");
        else
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(QStringLiteral("^1 task write\\(s\\) could not be stored before closing "
                                                  "\\(.*disk is full.*\\); these tasks stay as last stored: ")
                    + task.blID.toString(QUuid::WithoutBraces) + u'$'));
        f.writes.reset();
        QCOMPARE(f.stored(task.blID), storedAtTheEnd ? std::optional(BL_TaskStatus::queued) : std::nullopt);
    }
};

QTEST_GUILESS_MAIN(RetryingTaskDatabaseTest)
#include "tst_retryingtaskdatabase.moc"
