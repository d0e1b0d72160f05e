#pragma once

#include "core/common/Result.h"

#include <QFuture>
#include <QString>
#include <optional>

// The file under the task store, as the one who keeps the writes watches it:
// whether a write reaches it now, and whether the file open is still the one
// at its path. Both run on the store's executor, between its other calls.
class TaskDatabaseFile
{
public:
    virtual ~TaskDatabaseFile() = default;

    // A write that changes nothing. A connection that could not write (a file
    // that was read-only when it was opened, a read-only companion file) is
    // opened again first, so a file the user has made writable since is
    // taken up.
    virtual QFuture<Result<void>> checkWritable() = 0;
    // What became of the path when the file open had gone from it.
    struct Reopened
    {
        // Where a file found at the path in place of the one open (another
        // database, an old copy) was moved, unread: its rows are none of the
        // application's. None when the path was empty.
        std::optional<QString> setAsidePath;
        // Why a file found there could not be moved aside (it is then used).
        QString setAsideError;
    };

    // Whether the file open has been deleted or replaced at its path since it
    // was opened (its links, its inode). When it has, the connection is
    // closed, a file found at the path moved aside with the companions that
    // came with it (those the closed connection used are removed), and a new
    // database made there; what the old file held is for the caller to store
    // again.
    virtual QFuture<std::optional<Reopened>> reopenIfMoved() = 0;

protected:
    TaskDatabaseFile() = default;
    TaskDatabaseFile(const TaskDatabaseFile &) = delete;
    TaskDatabaseFile &operator=(const TaskDatabaseFile &) = delete;
};
