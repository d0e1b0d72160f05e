#include "core/storage/TaskDatabase.h"

#include "core/common/Logging.h"
#include "core/common/OwnerOnly.h"

#include "core/storage/SQLiteDatabaseService.h"
#include "core/storage/TransientDatabaseService.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <filesystem>
#include <system_error>

namespace TaskDatabase {

namespace {

    const char *const kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};
    const char *const kMoveMarkerSuffix = ".legacy-move";

    // Something (file, folder, link) exists at the path, even a dangling link.
    bool entryExists(const std::filesystem::path &path)
    {
        std::error_code error;
        return std::filesystem::exists(std::filesystem::symlink_status(path, error));
    }

    Result<void> moveEntry(const std::filesystem::path &from, const std::filesystem::path &to)
    {
        std::error_code error;
        std::filesystem::rename(from, to, error);
        if (error)
            return Error::make(QStringLiteral("TaskDatabase"), error.value(),
                QStringLiteral("Could not move the legacy database file %1 to %2: %3")
                    .arg(QString::fromStdString(from.string()), QString::fromStdString(to.string()),
                        QString::fromStdString(error.message())));
        return Result<void>::success();
    }

    // "<name>.orphaned", or "<name>.orphaned-2", "-3"… when that is taken.
    Result<void> moveAside(const std::filesystem::path &orphan)
    {
        std::filesystem::path target = orphan;
        target += ".orphaned";
        for (int number = 2; entryExists(target); ++number) {
            target = orphan;
            target += ".orphaned-" + std::to_string(number);
        }
        return moveEntry(orphan, target);
    }

    Result<void> createMarker(const std::filesystem::path &marker)
    {
        QFile file(QString::fromStdString(marker.string()));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return Error::make(QStringLiteral("TaskDatabase"), int(file.error()),
                QStringLiteral("Could not mark the move of the legacy database: ") + file.errorString());
        return Result<void>::success();
    }

} // namespace

Result<void> migrateLegacyDatabaseIfNeeded(const QString &directory)
{
    const std::filesystem::path folder = QDir(directory).absolutePath().toStdString();
    const std::filesystem::path current = folder / kFileName;
    const std::filesystem::path legacy = folder / kLegacyFileName;
    if (entryExists(current) || !entryExists(legacy))
        return Result<void>::success();

    // The marker says that companions under the new name came from the legacy
    // file, moved by an earlier run that stopped before the file itself.
    std::filesystem::path marker = current;
    marker += kMoveMarkerSuffix;
    if (!entryExists(marker)) {
        // Companions of a database that is gone belong to nothing: a log or
        // journal left in place would be replayed onto the moved file.
        for (const char *suffix : kCompanionSuffixes) {
            std::filesystem::path orphan = current;
            orphan += suffix;
            if (!entryExists(orphan))
                continue;
            if (Result<void> keptAside = moveAside(orphan); !keptAside)
                return keptAside;
        }
        if (Result<void> marked = createMarker(marker); !marked)
            return marked;
    }

    // Each companion that exists replaces the one of the new name; one that
    // was already moved by an interrupted earlier run stays where it is.
    for (const char *suffix : kCompanionSuffixes) {
        std::filesystem::path from = legacy;
        from += suffix;
        if (!entryExists(from))
            continue;
        std::filesystem::path to = current;
        to += suffix;
        if (Result<void> moved = moveEntry(from, to); !moved)
            return moved;
    }
    if (Result<void> moved = moveEntry(legacy, current); !moved)
        return moved;
    std::error_code ignored;
    std::filesystem::remove(marker, ignored);
    return Result<void>::success();
}

std::optional<QString> Choice::notice() const
{
    if (!fallbackReason)
        return std::nullopt;
    QString text = databasePath.isEmpty()
        ? QStringLiteral("Tessaron could not use its task database: %1").arg(*fallbackReason)
        : QStringLiteral("Tessaron could not use its task database \u201c%1\u201d: %2")
              .arg(databasePath, *fallbackReason);
    if (!text.endsWith(u'.'))
        text += u'.';
    text += QStringLiteral("\n\nTasks of this session are kept in memory only and will be lost when Tessaron quits.");
    if (!databasePath.isEmpty() && QFileInfo::exists(databasePath))
        text += QStringLiteral(" The file was left unchanged.");
    return text;
}

Choice open(const QString &dataDirectory, const Clock &clock)
{
    // Each fallback keeps the application working on an empty in-memory
    // store, which forgets every task at exit: the choice says why.
    Choice choice;
    auto inMemory = [&](const QString &reason) {
        qCWarning(lcStorage).noquote() << reason << "- tasks are kept in memory only for this session";
        choice.service = std::make_unique<TransientDatabaseService>();
        choice.fallbackReason = reason;
        return std::move(choice);
    };
    if (dataDirectory.isEmpty())
        return inMemory(QStringLiteral("No application data folder was found"));
    choice.databasePath = QDir(dataDirectory).filePath(QLatin1String(kFileName));
    if (!QDir().mkpath(dataDirectory))
        return inMemory(QStringLiteral("The data folder \u201c%1\u201d could not be created").arg(dataDirectory));
    // Prompts and outputs are the user's: the folder is theirs alone.
    if (!OwnerOnly::restrict(dataDirectory))
        qCWarning(lcStorage).noquote() << "the data folder" << dataDirectory << "could not be kept to its owner";
    if (const Result<void> moved = migrateLegacyDatabaseIfNeeded(dataDirectory); !moved)
        return inMemory(moved.errorMessage());
    auto opened = SQLiteDatabaseService::open(choice.databasePath, clock);
    if (!opened)
        return inMemory(opened.errorMessage());
    qCDebug(lcStorage) << "task database" << choice.databasePath;
    choice.file = opened.value().get();
    choice.service = std::move(opened).value();
    return choice;
}

std::unique_ptr<DatabaseServiceProtocol> makeDatabaseService(const QString &dataDirectory, const Clock &clock)
{
    return open(dataDirectory, clock).service;
}

} // namespace TaskDatabase
