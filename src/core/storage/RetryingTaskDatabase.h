#pragma once

#include "core/storage/DatabaseServiceProtocol.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <chrono>
#include <optional>

// The task store with the writes of the main thread kept until they are
// stored. Every call goes on to the store underneath unchanged, and its
// caller gets that store's answer; an upsert or deletion made on the main
// thread is also followed: when it fails (a full disk, a read-only file), the
// newest write of that task is kept and tried again every `retryInterval`
// until it is stored, and failure() says which file and why. A later write of
// the same task takes the place of the kept one, so a retry never brings an
// older copy back. Writes from other threads (the task-file watchers, which
// apply their files again when a write failed) go through untracked.
//
// While writes are kept, reads made on the main thread answer as the store
// will be once they are stored: a kept task replaces its stored row, a kept
// deletion hides it. When the object goes, each kept write is handed to the
// store once more, and the log names the tasks whose write still could not
// be stored.
class RetryingTaskDatabase final : public QObject, public DatabaseServiceProtocol
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RetryingTaskDatabase)

public:
    static constexpr std::chrono::milliseconds kDefaultRetryInterval {3000};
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

    // Set from the first failed write until every kept write has been stored
    // and no write is on its way; `failureChanged` says when it changes.
    const std::optional<WriteFailure> &failure() const { return m_failure; }
    // How many tasks have a write that is kept.
    qsizetype keptWriteCount() const { return m_kept.size(); }
    // Whether a write of this thread is on its way or kept.
    bool hasUnsettledWrites() const { return m_inFlight > 0 || !m_kept.isEmpty(); }

signals:
    void failureChanged();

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
    };

    bool onOwnThread() const;
    QFuture<Result<void>> issue(const Write &write);
    void settle(const Write &write, quint64 generation, const Result<void> &result);
    void retryKept();
    void setFailure(const std::optional<WriteFailure> &failure);
    // The main thread's view of stored rows while writes are kept.
    QList<BL_Task> withKeptWrites(QList<BL_Task> tasks, const QUuid &projectID) const;

    DatabaseServiceProtocol &m_store;
    const QString m_databasePath;
    quint64 m_nextGeneration = 0;
    quint64 m_nextOrder = 0;
    qsizetype m_inFlight = 0;
    // The generation of the newest write issued for each task whose answer
    // has not come yet.
    QHash<QUuid, quint64> m_newestIssued;
    QHash<QUuid, Kept> m_kept;
    std::optional<WriteFailure> m_failure;
    QTimer m_retry;
};
