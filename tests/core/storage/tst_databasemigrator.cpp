/*
 * Tests DatabaseMigrator itself with small hand-written migrations and with the application's set.
 * The cases cover a run that stops at the first failing migration after undoing that migration's
 * partial work, an all-or-nothing run that undoes the whole run, foreign keys checked only when
 * each migration ends, damaged or read-only files, and a call made while a transaction is already
 * open. Errors are checked through their message text, which names the failing migration in quotes
 * and carries SQLite's own message. Foreign key enforcement is checked to be on once a run
 * returns, whether or not it failed.
 */
#include "TestSupport.h"
#include "core/storage/AppDatabase.h"
#include "core/storage/DatabaseMigrator.h"

#include <QtTest>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace {

// Same flattening as in the other suite: an error becomes the list's only entry, so it shows in a
// failed comparison.
QStringList applied(SQLite::Database &database)
{
    const auto identifiers = DatabaseMigrator::appliedIdentifiers(database);
    return identifiers ? *identifiers : QStringList {QStringLiteral("error: ") + identifiers.errorMessage()};
}

bool foreignKeysOn(SQLite::Database &database)
{
    return database.execAndGet("PRAGMA foreign_keys").getInt() == 1;
}

// An unreadable file gives an empty array, so a byte comparison fails instead of aborting the
// test.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

using TestSupport::writeFile;

} // namespace

class DatabaseMigratorTest : public QObject
{
    Q_OBJECT

private slots:
    // The second migration creates b and then fails, so b must be undone with it; one stays
    // applied and recorded, and three never starts.
    void failedMigrationLeavesNothingAndStopsTheRun()
    {
        QTemporaryDir dir;
        SQLite::Database database(
            dir.filePath(QStringLiteral("m.sqlite")).toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // Enforcement is switched on first to check that it is still on after the failed run.
        database.exec("PRAGMA foreign_keys = ON");
        DatabaseMigrator migrator;
        migrator.registerMigration(QStringLiteral("one"), [](SQLite::Database &db) { db.exec("CREATE TABLE a (x)"); });
        migrator.registerMigration(QStringLiteral("two"), [](SQLite::Database &db) {
            db.exec("CREATE TABLE b (x)");
            db.exec("INSERT INTO no_such_table VALUES (1)");
        });
        migrator.registerMigration(
            QStringLiteral("three"), [](SQLite::Database &db) { db.exec("CREATE TABLE c (x)"); });

        const auto result = migrator.migrate(database);
        QVERIFY(!result.ok());
        QVERIFY2(result.errorMessage().contains(QStringLiteral("\"two\"")), qPrintable(result.errorMessage()));
        QVERIFY2(result.errorMessage().contains(QStringLiteral("no_such_table")), qPrintable(result.errorMessage()));
        QCOMPARE(applied(database), QStringList {QStringLiteral("one")});
        QVERIFY(database.tableExists("a"));
        QVERIFY(!database.tableExists("b"));
        QVERIFY(!database.tableExists("c"));
        QVERIFY(foreignKeysOn(database));

        // Once the cause is gone, the next run picks up where this one stopped.
        database.exec("CREATE TABLE no_such_table (x)");
        // Only two and three run now: one is not repeated, and it would fail if it were, because
        // CREATE TABLE a has no IF NOT EXISTS.
        QVERIFY(migrator.migrate(database).ok());
        QCOMPARE(
            applied(database), (QStringList {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")}));
    }

    // All or nothing: a failure anywhere leaves the file byte for byte as it
    // was, without even the bookkeeping table; once the cause is gone every
    // migration runs, and an up-to-date file is not written at all.
    void allOrNothingLeavesAFailedFileAsItWas()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("m.sqlite"));
        {
            // The seed connection closes at the end of its scope, so the snapshot below reads the
            // finished file.
            SQLite::Database seed(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            seed.exec("CREATE TABLE kept (x)");
            seed.exec("INSERT INTO kept VALUES (1)");
        }
        const QByteArray before = readFile(path);
        DatabaseMigrator migrator;
        migrator.registerMigration(QStringLiteral("one"), [](SQLite::Database &db) { db.exec("CREATE TABLE a (x)"); });
        migrator.registerMigration(QStringLiteral("two"), [](SQLite::Database &db) {
            db.exec("CREATE TABLE b (x)");
            db.exec("INSERT INTO no_such_table VALUES (1)");
        });
        {
            SQLite::Database database(path.toStdString(), SQLite::OPEN_READWRITE);
            database.exec("PRAGMA foreign_keys = ON");
            // Opened without OPEN_CREATE, since the file already exists.
            const auto result = migrator.migrateAllOrNothing(database);
            QVERIFY(!result.ok());
            QVERIFY2(result.errorMessage().contains(QStringLiteral("\"two\"")), qPrintable(result.errorMessage()));
            QVERIFY(!database.tableExists(DatabaseMigrator::kBookkeepingTable));
            QVERIFY(!database.tableExists("a"));
            QVERIFY(foreignKeysOn(database));
        }
        // The bytes are compared only after the connection has closed.
        QCOMPARE(readFile(path), before);

        {
            SQLite::Database database(path.toStdString(), SQLite::OPEN_READWRITE);
            database.exec("CREATE TABLE no_such_table (x)");
            QVERIFY(migrator.migrateAllOrNothing(database).ok());
            QCOMPARE(applied(database), (QStringList {QStringLiteral("one"), QStringLiteral("two")}));
        }
        const QByteArray migrated = readFile(path);
        {
            SQLite::Database database(path.toStdString(), SQLite::OPEN_READWRITE);
            // An up-to-date file; the unchanged bytes below show that nothing was written.
            QVERIFY(migrator.migrateAllOrNothing(database).ok());
        }
        QCOMPARE(readFile(path), migrated);
    }

    // Foreign keys are checked when each migration ends, not after each statement.
    void foreignKeysAreCheckedAtTheEndOfEachMigration()
    {
        QTemporaryDir dir;
        SQLite::Database database(
            dir.filePath(QStringLiteral("m.sqlite")).toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        DatabaseMigrator migrator;
        migrator.registerMigration(QStringLiteral("tables"), [](SQLite::Database &db) {
            db.exec("CREATE TABLE parent (id TEXT PRIMARY KEY)");
            // child rows must point at an existing parent id.
            db.exec("CREATE TABLE child (parent_id TEXT NOT NULL REFERENCES parent (id))");
        });
        // Child before parent is fine inside one migration...
        migrator.registerMigration(QStringLiteral("ordered late"), [](SQLite::Database &db) {
            db.exec("INSERT INTO child VALUES ('p1')");
            db.exec("INSERT INTO parent VALUES ('p1')");
        });
        // ...but a row still dangling at the end fails the migration.
        migrator.registerMigration(
            QStringLiteral("dangling"), [](SQLite::Database &db) { db.exec("INSERT INTO child VALUES ('p2')"); });

        // The dangling row is undone with its migration, so only the p1 row from the migration
        // before it remains, and child holds one row.
        const auto result = migrator.migrate(database);
        QVERIFY(!result.ok());
        QVERIFY2(result.errorMessage().contains(QStringLiteral("\"dangling\"")), qPrintable(result.errorMessage()));
        QCOMPARE(applied(database), (QStringList {QStringLiteral("tables"), QStringLiteral("ordered late")}));
        QCOMPARE(database.execAndGet("SELECT count(*) FROM child").getInt(), 1);
        QVERIFY(foreignKeysOn(database));
    }

    // Each tag picks a kind of damage done to a fully migrated file.
    void damagedFilesGiveAReadableError_data()
    {
        QTest::addColumn<QByteArray>("damage");
        QTest::newRow("not a database") << QByteArray("garbage");
        QTest::newRow("truncated to half") << QByteArray("half");
        QTest::newRow("truncated inside the header") << QByteArray("header");
        QTest::newRow("header overwritten") << QByteArray("zeroed header");
    }
    void damagedFilesGiveAReadableError()
    {
        QFETCH(QByteArray, damage);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("tessaron.sqlite"));
        {
            SQLite::Database database(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            QVERIFY(AppDatabase::migrator().migrate(database).ok());
            // Adds 300 tasks with 500 random bytes each, so the file spans many pages and cutting
            // it in half breaks it in the middle, not just at the end.
            database.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                          "INSERT INTO tasks (bl_id, project_id, status, input_data, created_at, updated_at) "
                          "SELECT 'task-' || i, 'p', 'backlog', randomblob(500), 'c', 'u' FROM n");
        }
        QByteArray bytes = readFile(path);
        // Ensures the file is large enough for halving to leave a real fragment.
        QVERIFY(bytes.size() > 8192);
        // garbage is text repeated 200 times; half keeps the first half; header keeps 50 bytes,
        // less than SQLite's 100-byte header; the last case zeroes that whole header.
        if (damage == "garbage")
            bytes = QByteArray("This is a text file, not a database.\n").repeated(200);
        else if (damage == "half")
            bytes.truncate(bytes.size() / 2);
        else if (damage == "header")
            bytes.truncate(50);
        else
            bytes.replace(0, 100, QByteArray(100, '\0'));
        writeFile(path, bytes);

        // Open as the database service does; opening is lazy, so the first
        // statement is where a bad file shows.
        SQLite::Database database(path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        const auto result = AppDatabase::migrator().migrate(database);
        QVERIFY(!result.ok());
        // The message must name the file, and either SQLite wording is accepted because different
        // damage produces different errors.
        QVERIFY2(result.errorMessage().contains(path), qPrintable(result.errorMessage()));
        QVERIFY2(result.errorMessage().contains(QStringLiteral("not a database"))
                || result.errorMessage().contains(QStringLiteral("malformed")),
            qPrintable(result.errorMessage()));
        // Errors carry the migrator's domain.
        QCOMPARE(result.error().domain, QStringLiteral("DatabaseMigrator"));
        QVERIFY(!DatabaseMigrator::appliedIdentifiers(database).ok());
        // Reading the bookkeeping also fails, and the file is left byte for byte unchanged.
        QCOMPARE(readFile(path), bytes); // a bad file is left as it was
    }

    // A fully migrated file and a file with only v1 applied, both opened read-only.
    void readOnlyFile()
    {
        QTemporaryDir dir;
        const QString current = dir.filePath(QStringLiteral("current.sqlite"));
        const QString older = dir.filePath(QStringLiteral("older.sqlite"));
        {
            SQLite::Database database(current.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            QVERIFY(AppDatabase::migrator().migrate(database).ok());
            SQLite::Database old(older.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            DatabaseMigrator first;
            first.registerMigration(AppDatabase::migrator().migrations().first().identifier,
                AppDatabase::migrator().migrations().first().steps);
            // v1 is copied from the real set under its own identifier, so the full migrator later
            // treats it as applied.
            QVERIFY(first.migrate(old).ok());
        }
        // Nothing to do is no write, so an up-to-date file may be read-only.
        SQLite::Database upToDate(current.toStdString(), SQLite::OPEN_READONLY);
        QVERIFY(AppDatabase::migrator().migrate(upToDate).ok());

        SQLite::Database behind(older.toStdString(), SQLite::OPEN_READONLY);
        // The run stops at v2 with SQLite's readonly error, and v1 is still the only recorded
        // migration.
        const auto result = AppDatabase::migrator().migrate(behind);
        QVERIFY(!result.ok());
        QVERIFY2(result.errorMessage().contains(QStringLiteral("v2_task_extra_metadata"))
                && result.errorMessage().contains(QStringLiteral("readonly")),
            qPrintable(result.errorMessage()));
        QCOMPARE(applied(behind), QStringList {QStringLiteral("v1_initial")});
    }

    // With a transaction already open the migrator refuses to run; after ROLLBACK the same
    // in-memory database takes all six migrations.
    void refusesToRunInsideAnOpenTransaction()
    {
        SQLite::Database database(":memory:", SQLite::OPEN_READWRITE);
        database.exec("BEGIN");
        const auto result = AppDatabase::migrator().migrate(database);
        QVERIFY(!result.ok());
        QVERIFY2(result.errorMessage().contains(QStringLiteral("transaction")), qPrintable(result.errorMessage()));
        database.exec("ROLLBACK");
        QVERIFY(AppDatabase::migrator().migrate(database).ok());
        QCOMPARE(applied(database).size(), 6);
    }
};

// Runs the tests without a GUI application; the moc include is needed for the Q_OBJECT class
// defined in this file.
QTEST_GUILESS_MAIN(DatabaseMigratorTest)
#include "tst_databasemigrator.moc"
