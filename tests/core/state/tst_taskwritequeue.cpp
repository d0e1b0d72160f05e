// The queued task writes: what is stored within one turn of the event loop
// reaches the database after it, once per task with the newest copy, in the
// order the tasks were first stored; what is still queued when the queue goes
// is written then; a client node writes nothing.
#include "TestSupport.h"
#include "core/platform/SettingsStore.h"
#include "core/state/AppSettings.h"
#include "core/state/NodeRole.h"
#include "core/state/TaskWriteQueue.h"
#include "core/storage/RetryingTaskDatabase.h"

#include <QtTest>
#include <memory>

namespace {

// Answers every call at once and records the task writes.
class RecordingStore final : public DatabaseServiceProtocol
{
public:
    QFuture<Result<void>> migrate() override { return QtFuture::makeReadyFuture(Result<void>()); }
    QFuture<Result<void>> upsertProject(const BL_Workspace &) override
    {
        return QtFuture::makeReadyFuture(Result<void>());
    }
    QFuture<Result<std::optional<BL_Task>>> fetchTask(const QUuid &) override
    {
        return QtFuture::makeReadyFuture(Result<std::optional<BL_Task>>(std::nullopt));
    }
    QFuture<Result<QList<BL_Task>>> fetchTasks(const QUuid &) override
    {
        return QtFuture::makeReadyFuture(Result<QList<BL_Task>>(QList<BL_Task> {}));
    }
    QFuture<Result<void>> upsertTask(const BL_Task &task) override
    {
        written.append({task.blID, task.workerSessionKey.value_or(QString())});
        return QtFuture::makeReadyFuture(Result<void>());
    }
    QFuture<Result<void>> deleteTask(const QUuid &) override { return QtFuture::makeReadyFuture(Result<void>()); }

    QList<std::pair<QUuid, QString>> written; // the task and its copy's mark
};

BL_Task copyOf(const QUuid &id, const QString &mark)
{
    BL_Task task;
    task.blID = id;
    task.workerSessionKey = mark;
    return task;
}

struct Queue
{
    MemorySettingsStore store;
    AppSettings settings {store, nullptr};
    NodeRole role {settings};
    RecordingStore recording;
    RetryingTaskDatabase database {recording, QStringLiteral("/nowhere/tessaron.sqlite")};
    std::unique_ptr<TaskWriteQueue> queue = std::make_unique<TaskWriteQueue>(database, role);
};

} // namespace

class TestTaskWriteQueue final : public QObject
{
    Q_OBJECT

private slots:
    void oneWritePerTaskAndTurn()
    {
        Queue q;
        const QUuid a = QUuid::createUuid();
        const QUuid b = QUuid::createUuid();
        q.queue->persistTask(copyOf(a, QStringLiteral("a1")));
        q.queue->persistTask(copyOf(b, QStringLiteral("b1")));
        q.queue->persistTask(copyOf(a, QStringLiteral("a2")));
        q.queue->persistTask(copyOf(a, QStringLiteral("a3")));
        QVERIFY(q.recording.written.isEmpty()); // after the caller's own work
        QVERIFY(TestSupport::waitUntil([&] { return q.recording.written.size() >= 2; }));
        QCoreApplication::processEvents();
        const QList<std::pair<QUuid, QString>> expected {{a, QStringLiteral("a3")}, {b, QStringLiteral("b1")}};
        QCOMPARE(q.recording.written, expected);

        // A later turn writes again.
        q.queue->persistTask(copyOf(b, QStringLiteral("b2")));
        QVERIFY(TestSupport::waitUntil([&] { return q.recording.written.size() == 3; }));
        QCOMPARE(q.recording.written.last(), std::make_pair(b, QStringLiteral("b2")));
    }

    void queuedWritesGoWithTheQueue()
    {
        Queue q;
        const QUuid a = QUuid::createUuid();
        q.queue->persistTask(copyOf(a, QStringLiteral("last words")));
        q.queue.reset();
        QCOMPARE(q.recording.written, (QList<std::pair<QUuid, QString>> {{a, QStringLiteral("last words")}}));
    }

    void clientNodeWritesNothing()
    {
        Queue q;
        q.role.setCurrentNodeType(BL_NodeType::clientNode);
        q.queue->persistTask(copyOf(QUuid::createUuid(), QStringLiteral("x")));
        q.queue.reset();
        QCoreApplication::processEvents();
        QVERIFY(q.recording.written.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestTaskWriteQueue)
#include "tst_taskwritequeue.moc"
