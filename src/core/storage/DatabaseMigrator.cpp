#include "core/storage/DatabaseMigrator.h"
#include "core/storage/WriteTransaction.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

namespace {

const QString kDomain = QStringLiteral("DatabaseMigrator");

// SQLiteCpp reports an empty filename for an in-memory or temporary database.
QString fileLabel(const SQLite::Database &database)
{
    const QString name = QString::fromStdString(database.getFilename());
    return name.isEmpty() ? QStringLiteral("(in memory)") : name;
}

// For example, the runtime_error thrown by checkForeignKeys, or one thrown by a step, carries code
// -1, while a SQLiteCpp exception contributes its extended result code.
Error errorFrom(const std::exception &exception, const QString &context)
{
    int code = -1;
    if (const auto *sqliteError = dynamic_cast<const SQLite::Exception *>(&exception))
        code = sqliteError->getExtendedErrorCode();
    return Error::make(kDomain, code, context + QStringLiteral(": ") + QString::fromUtf8(exception.what()));
}

// sqlite3_get_autocommit returns zero exactly while a transaction is open on the connection.
bool insideTransaction(SQLite::Database &database)
{
    return sqlite3_get_autocommit(database.getHandle()) == 0;
}

void setForeignKeys(SQLite::Database &database, bool on)
{
    database.exec(on ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
}

// Throws when any row breaks a foreign key.
void checkForeignKeys(SQLite::Database &database)
{
    // Each result row names the child table (column 0) and the parent table (column 2). Only the
    // first violation is reported, and throwing here, inside the transaction, undoes the
    // migration.
    SQLite::Statement check(database, "PRAGMA foreign_key_check");
    if (check.executeStep()) {
        const std::string table = check.getColumn(0).getString();
        const std::string parent = check.getColumn(2).getString();
        throw std::runtime_error("a row of table " + table + " refers to a missing row of table " + parent);
    }
}

// IF NOT EXISTS makes repeated calls change nothing.
void createBookkeepingTable(SQLite::Database &database)
{
    database.exec(std::string("CREATE TABLE IF NOT EXISTS ") + DatabaseMigrator::kBookkeepingTable
        + " (identifier TEXT NOT NULL PRIMARY KEY)");
}

QStringList readIdentifiers(SQLite::Database &database)
{
    QStringList identifiers;
    // Ordering by rowid returns the identifiers in insertion order, which is the order they were
    // applied.
    SQLite::Statement query(
        database, std::string("SELECT identifier FROM ") + DatabaseMigrator::kBookkeepingTable + " ORDER BY rowid");
    while (query.executeStep())
        identifiers.append(QString::fromStdString(query.getColumn(0).getString()));
    return identifiers;
}

// The bookkeeping row of a migration just applied.
void recordApplied(SQLite::Database &database, const QString &identifier)
{
    // `identifier` is the primary key, so recording an identifier a second time throws a
    // constraint error.
    SQLite::Statement record(
        database, std::string("INSERT INTO ") + DatabaseMigrator::kBookkeepingTable + " (identifier) VALUES (?)");
    record.bind(1, identifier.toStdString());
    record.exec();
}

} // namespace

// The first registration of an identifier wins; each call scans all identifiers so far.
void DatabaseMigrator::registerMigration(const QString &identifier, Steps steps)
{
    if (identifiers().contains(identifier))
        return;
    m_migrations.append(Migration {identifier, std::move(steps)});
}

QStringList DatabaseMigrator::identifiers() const
{
    QStringList result;
    result.reserve(m_migrations.size());
    for (const Migration &migration : m_migrations)
        result.append(migration.identifier);
    return result;
}

Result<QStringList> DatabaseMigrator::appliedIdentifiers(SQLite::Database &database)
{
    try {
        if (!database.tableExists(kBookkeepingTable))
            return QStringList();
        return readIdentifiers(database);
    } catch (const std::exception &exception) {
        return errorFrom(exception,
            QStringLiteral("Could not read the migration records of the database %1").arg(fileLabel(database)));
    }
}

Result<void> DatabaseMigrator::migrate(SQLite::Database &database) const
{
    if (insideTransaction(database))
        return Error::make(kDomain, SQLITE_MISUSE,
            QStringLiteral("Could not update the database %1: a transaction is already open").arg(fileLabel(database)));

    QStringList applied;
    try {
        // Created outside any migration transaction, so the table persists even when the first
        // migration fails.
        createBookkeepingTable(database);
        applied = readIdentifiers(database);
    } catch (const std::exception &exception) {
        return errorFrom(exception,
            QStringLiteral("Could not read the migration records of the database %1").arg(fileLabel(database)));
    }

    // Pending migrations are judged against the list read once above.
    for (const Migration &migration : m_migrations) {
        if (applied.contains(migration.identifier))
            continue;
        const QString context = QStringLiteral("Could not apply the migration \"%1\" to the database %2")
                                    .arg(migration.identifier, fileLabel(database));
        try {
            // Enforcement is switched off before the transaction opens and back on after it
            // closes.
            setForeignKeys(database, false);
            inWriteTransaction(database, [&] {
                migration.steps(database);
                recordApplied(database, migration.identifier);
                checkForeignKeys(database);
            });
            setForeignKeys(database, true);
        } catch (const std::exception &exception) {
            Error error = errorFrom(exception, context);
            try {
                // Rolled back already (or by SQLite itself, a full disk for one).
                setForeignKeys(database, true);
            } catch (const std::exception &) {
                // The first error is the one worth reporting.
            }
            return error;
        }
    }
    return Result<void>::success();
}

Result<void> DatabaseMigrator::migrateAllOrNothing(SQLite::Database &database) const
{
    if (insideTransaction(database))
        return Error::make(kDomain, SQLITE_MISUSE,
            QStringLiteral("Could not update the database %1: a transaction is already open").arg(fileLabel(database)));

    // Stays null until a step starts, which selects the error context below. A failure while
    // committing after the loop names the last migration that ran.
    const Migration *current = nullptr;
    try {
        // The first read: a file that is not a database fails here, unwritten.
        if (database.tableExists(kBookkeepingTable)) {
            const QStringList applied = readIdentifiers(database);
            // With no registered migrations, all_of is true and this also returns early.
            if (std::all_of(m_migrations.cbegin(), m_migrations.cend(),
                    [&](const Migration &migration) { return applied.contains(migration.identifier); }))
                return Result<void>::success();
        }
        setForeignKeys(database, false);
        inWriteTransaction(database, [&] {
            // Creating the table inside the transaction means a failure also removes it.
            createBookkeepingTable(database);
            // Read again inside the transaction, because the table may have only just been
            // created.
            const QStringList applied = readIdentifiers(database);
            for (const Migration &migration : m_migrations) {
                if (applied.contains(migration.identifier))
                    continue;
                current = &migration;
                migration.steps(database);
                recordApplied(database, migration.identifier);
                checkForeignKeys(database);
            }
        });
        // Reached only after the commit.
        setForeignKeys(database, true);
    } catch (const std::exception &exception) {
        Error error = errorFrom(exception,
            current
                ? QStringLiteral("Could not apply the migration \"%1\" to the database %2")
                      .arg(current->identifier, fileLabel(database))
                : QStringLiteral("Could not read the migration records of the database %1").arg(fileLabel(database)));
        try {
            // Runs after the failed transaction, so enforcement is restored whether the failure
            // came from reading, a step or the commit.
            setForeignKeys(database, true);
        } catch (const std::exception &) {
            // The first error is the one worth reporting.
        }
        return error;
    }
    return Result<void>::success();
}
