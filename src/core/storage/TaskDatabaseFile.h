#pragma once

#include "core/common/Result.h"

#include <QFuture>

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
    // Whether the file open has been deleted or replaced at its path since it
    // was opened (its links, its inode). When it has, the connection is
    // closed and a new database is made at the path, and the answer is true;
    // what the old file held is for the caller to store again.
    virtual QFuture<bool> reopenIfMoved() = 0;

protected:
    TaskDatabaseFile() = default;
    TaskDatabaseFile(const TaskDatabaseFile &) = delete;
    TaskDatabaseFile &operator=(const TaskDatabaseFile &) = delete;
};
