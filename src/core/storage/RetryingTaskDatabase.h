#pragma once

#include "core/storage/DatabaseServiceProtocol.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <chrono>
#include <optional>

// The task store with its writes kept until they are stored. Every call goes
// on to the store underneath unchanged, and its caller gets that store's
// answer; every upsert or deletion, from the main thread or from another
// (the task-file watchers), is also followed on the main thread: when it
// fails (a full disk, a read-only file), the newest write of that task is
// kept and tried again every `retryInterval` until it is stored, and
// failure() says which file and why. A later write of the same task takes
// the place of the kept one, so a retry never brings an older copy back.
//
// While writes are kept, reads made on the main thread answer as the store
// will be once they are stored: a kept task replaces its stored row, a kept
// deletion hides it. When the object goes, each kept write is handed to the
// store once more, and the log names the tasks whose write still could not
// be stored. An end that turns the event loop no more has the answers taken
// in first (takeInAnswers), so that what failed is in that last try.
//
// With watchFile() it also watches the file under the store: a file that
// cannot be written is a failure as a failed write is (from the start of the
// run, until a write reaches it), and a file deleted or replaced while open
// is one too: the store makes a new one at the path, and fileReplaced() asks
// for everything the application holds, to be kept and stored there.
class TaskDatabaseFile;

class RetryingTaskDatabase final : public QObject, public DatabaseServiceProtocol
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RetryingTaskDatabase)

public:
    static constexpr std::chrono::milliseconds kDefaultRetryInterval {3000};
    static constexpr std::chrono::milliseconds kDefaultFileCheckInterval {2000};
    // How long the final hand-over of kept writes waits for the store.
    static constexpr std::chrono::milliseconds kFinalHandOverLimit {10000};

    // What keeps tasks from being stored: the file (empty for a store without
    // one) and the last failure's message.
    struct WriteFailure
    {
        QString databasePath;
        QString reason;
        friend bool operator==(const WriteFailure &, const WriteFailure &) = default;
    };

    // `store` must outlive this object.
    RetryingTaskDatabase(DatabaseServiceProtocol &store, QString databasePath,
        std::chrono::milliseconds retryInterval = kDefaultRetryInterval, QObject *parent = nullptr);
    ~RetryingTaskDatabase() override;

    QFuture<Result<void>> migrate() override;
    QFuture<Result<void>> upsertProject(const BL_Workspace &workspace) override;
    QFuture<Result<std::optional<BL_Task>>> fetchTask(const QUuid &id) override;
    QFuture<Result<QList<BL_Task>>> fetchTasks(const QUuid &projectID) override;
    QFuture<Result<void>> upsertTask(const BL_Task &task) override;
    QFuture<Result<void>> deleteTask(const QUuid &id) override;

    // Checks at once whether `file` (which must outlive this object) can be
    // written, then every `interval` whether it is still in place, and,
    // while a failure is reported with no write left to retry, whether it
    // can be written again.
    void watchFile(TaskDatabaseFile &file, std::chrono::milliseconds interval = kDefaultFileCheckInterval);
    // Keeps a write of each task, to be stored at the next retry (after a
    // replaced file: what the application holds). Main thread.
    void keepForRewrite(const QList<BL_Task> &tasks);

    // Set from the first failed write until every kept write has been stored
    // and no write is on its way; `failureChanged` says when it changes.
    const std::optional<WriteFailure> &failure() const { return m_failure; }
    // How many tasks have a write that is kept.
    qsizetype keptWriteCount() const;
    // Whether a write is on its way or kept.
    bool hasUnsettledWrites() const;
    // Whether every write of the task issued so far has been stored: none of
    // them is on its way or kept. Callable from any thread.
    bool isTaskStored(const QUuid &taskID) const;
    // Takes in at once, as the event loop does, the answers that have come
    // for writes on their way: a failed write is kept, to be tried again
    // (the last time as this object goes). For an end, after which the event
    // loop that takes them in turns no more. Main thread.
    void takeInAnswers();

signals:
    void failureChanged();
    // The file open was deleted or replaced, and a new one made at its path:
    // whoever holds tasks hands them to keepForRewrite() now.
    void fileReplaced();
    // The task's newest write has been stored and nothing of it is kept.
    void taskStored(const QUuid &taskID);

private:
    struct Write
    {
        QUuid taskID;
        std::optional<BL_Task> task; // none: a deletion
    };
    struct Kept
    {
        Write write;
        quint64 order = 0; // when it was first kept: retries go oldest first
        quint64 generation = 0; // of the write it holds: only a later one's success settles it
    };

    // A write on its way.
    struct Issued
    {
        Write write;
        QFuture<Result<void>> answer;
    };

    bool onOwnThread() const;
    QFuture<Result<void>> issue(const Write &write);
    // Settles the write of `generation` once its answer has come, if it is
    // still on its way (an answer is taken in once).
    void takeInAnswer(quint64 generation);
    void settle(const Write &write, quint64 generation, const Result<void> &result);
    void retryKept();
    void checkFile();
    void checkWritable();
    // Ends the failure once nothing is kept or on its way.
    void clearFailureIfSettled();
    void setFailure(const std::optional<WriteFailure> &failure);
    // The main thread's view of stored rows while writes are kept.
    QList<BL_Task> withKeptWrites(QList<BL_Task> tasks, const QUuid &projectID) const;

    DatabaseServiceProtocol &m_store;
    const QString m_databasePath;
    TaskDatabaseFile *m_file = nullptr;
    bool m_fileCheckInFlight = false;
    // Guards the bookkeeping below, which writes from other threads touch.
    mutable QMutex m_mutex;
    quint64 m_nextGeneration = 0;
    quint64 m_nextOrder = 0;
    QHash<quint64, Issued> m_inFlight; // the writes on their way, by generation
    // The generation of the newest write issued for each task whose answer
    // has not come yet.
    QHash<QUuid, quint64> m_newestIssued;
    QHash<QUuid, Kept> m_kept;
    std::optional<WriteFailure> m_failure; // main thread
    QTimer m_retry;
    QTimer m_fileCheck;
};
