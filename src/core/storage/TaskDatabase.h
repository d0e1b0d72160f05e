#pragma once

#include "core/common/Result.h"
#include "core/common/TimePoint.h"

#include <QString>
#include <memory>
#include <optional>

class DatabaseServiceProtocol;
class TaskDatabaseFile;

// Where the task database lives and which store serves the run.
namespace TaskDatabase {

inline constexpr const char *kFileName = "tessaron.sqlite";
inline constexpr const char *kLegacyFileName = "quillstead.sqlite";

// When "tessaron.sqlite" does not exist in `directory` but "quillstead.sqlite"
// does, renames the legacy file to the new name. Its "-journal", "-wal" and
// "-shm" companions move with it first, so a database left with a hot
// journal or unmerged log keeps its last transactions; the database file
// itself moves last, so an interrupted move is finished by the next call
// (a marker file "tessaron.sqlite.legacy-move" lives for the move's length).
// Companions of the new name that no earlier move left there belong to no
// database: they are renamed to "<name>.orphaned" first, so SQLite never
// replays them onto the moved file. Nothing happens when neither file exists.
Result<void> migrateLegacyDatabaseIfNeeded(const QString &directory);

// The store chosen for a run.
struct Choice
{
    std::unique_ptr<DatabaseServiceProtocol> service;
    // The file under `service` to watch; none for the in-memory store.
    TaskDatabaseFile *file = nullptr;
    // The file meant; empty when there is no data folder to hold it.
    QString databasePath;
    // Why the in-memory store serves the run instead of the file; none when
    // the file does.
    std::optional<QString> fallbackReason;
    // What the user is told when the in-memory store serves the run: which
    // file, why, and that this session's tasks will not be kept.
    std::optional<QString> notice() const;
};

// The store for this run: the SQLite service on "tessaron.sqlite" in
// `dataDirectory` (created when missing and kept to its owner, after the
// legacy move), or, when any
// step fails, a new empty in-memory store with the reason. A file that cannot
// be opened or brought up to date is left as it was.
Choice open(const QString &dataDirectory, const Clock &clock = Clock::system());

// open() without the reason.
std::unique_ptr<DatabaseServiceProtocol> makeDatabaseService(
    const QString &dataDirectory, const Clock &clock = Clock::system());

} // namespace TaskDatabase
