#include "core/storage/RetryingTaskDatabase.h"

#include "core/common/Background.h"
#include "core/common/Logging.h"
#include "core/storage/TaskDatabaseFile.h"

#include <QDeadlineTimer>
#include <QPromise>
#include <QSet>
#include <QStringList>
#include <QThread>
#include <algorithm>
#include <memory>

namespace {

const QString kReplacedReason = QStringLiteral(
    "The task database file was deleted or replaced while Tessaron was running. A new one is made in its place, and "
    "every task Tessaron holds is written into it");
// %1: where the file found in its place went.
const QString kSetAsideReason = QStringLiteral(
    "The task database file was deleted or replaced while Tessaron was running. The file found in its place was "
    "moved to \u201c%1\u201d without being read; a new one is made at its path, and every task Tessaron holds is "
    "written into it");
// %1: why the file found in its place could not be moved.
const QString kNotSetAsideReason = QStringLiteral(
    "The task database file was deleted or replaced while Tessaron was running. The file found in its place could "
    "not be moved aside (%1), so it is used; every task Tessaron holds is written into it");

QString replacedReason(const TaskDatabaseFile::Reopened &reopened)
{
    if (reopened.setAsidePath)
        return kSetAsideReason.arg(*reopened.setAsidePath);
    if (!reopened.setAsideError.isEmpty())
        return kNotSetAsideReason.arg(reopened.setAsideError);
    return kReplacedReason;
}

} // namespace

RetryingTaskDatabase::RetryingTaskDatabase(
    DatabaseServiceProtocol &store, QString databasePath, std::chrono::milliseconds retryInterval, QObject *parent)
    : QObject(parent), m_store(store), m_databasePath(std::move(databasePath))
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(retryInterval);
    connect(&m_retry, &QTimer::timeout, this, &RetryingTaskDatabase::retryKept);
    connect(&m_fileCheck, &QTimer::timeout, this, &RetryingTaskDatabase::checkFile);
}

RetryingTaskDatabase::~RetryingTaskDatabase()
{
    // One last try, answered by the store before it closes; what it cannot
    // store is named, since those tasks stay as they were last stored (the
    // next start takes their outcome from the agent tool). Answers that came
    // since the event loop last turned count: a write they tell of as failed
    // is in that try.
    takeInAnswers();
    if (m_kept.isEmpty())
        return;
    qCWarning(lcStorage) << "trying" << m_kept.size() << "unsaved task writes once more before closing";
    QList<std::pair<QUuid, QFuture<Result<void>>>> answers;
    for (const Kept &kept : std::as_const(m_kept)) {
        const Write &write = kept.write;
        answers.append({write.taskID, write.task ? m_store.upsertTask(*write.task) : m_store.deleteTask(write.taskID)});
    }
    const QDeadlineTimer deadline(kFinalHandOverLimit);
    const auto answered = [&] {
        return std::all_of(
            answers.cbegin(), answers.cend(), [](const auto &answer) { return answer.second.isFinished(); });
    };
    while (!answered() && !deadline.hasExpired())
        QThread::msleep(10);
    QStringList unsaved;
    QString reason;
    for (const auto &[taskID, answer] : std::as_const(answers)) {
        if (answer.isFinished() && !answer.isCanceled() && answer.result())
            continue;
        unsaved.append(taskID.toString(QUuid::WithoutBraces));
        if (reason.isEmpty())
            reason = answer.isFinished() && !answer.isCanceled() ? answer.result().errorMessage()
                                                                 : QStringLiteral("no answer from the store");
    }
    if (unsaved.isEmpty()) {
        qCInfo(lcStorage) << "the unsaved task writes were stored before closing";
        return;
    }
    unsaved.sort();
    qCWarning(lcStorage).noquote() << unsaved.size()
                                   << "task write(s) could not be stored before closing (" + reason
            + "); these tasks stay as last stored:"
                                   << unsaved.join(QStringLiteral(", "));
}

bool RetryingTaskDatabase::onOwnThread() const
{
    return QThread::currentThread() == thread();
}

QFuture<Result<void>> RetryingTaskDatabase::migrate()
{
    return m_store.migrate();
}

QFuture<Result<void>> RetryingTaskDatabase::upsertProject(const BL_Workspace &workspace)
{
    return m_store.upsertProject(workspace);
}

QFuture<Result<std::optional<BL_Task>>> RetryingTaskDatabase::fetchTask(const QUuid &id)
{
    {
        // A kept write is the task as the store will hold it (after a
        // replaced file, the new file holds nothing yet): a watcher that
        // asks meanwhile merges a file into it, not into nothing.
        const QMutexLocker lock(&m_mutex);
        if (const auto kept = m_kept.constFind(id); kept != m_kept.cend()) {
            QPromise<Result<std::optional<BL_Task>>> answer;
            answer.start();
            answer.addResult(Result<std::optional<BL_Task>>(kept->write.task));
            answer.finish();
            return answer.future();
        }
    }
    return m_store.fetchTask(id);
}

QFuture<Result<QList<BL_Task>>> RetryingTaskDatabase::fetchTasks(const QUuid &projectID)
{
    QFuture<Result<QList<BL_Task>>> stored = m_store.fetchTasks(projectID);
    if (!onOwnThread())
        return stored;
    // The rows are read before the kept writes are applied over them on this
    // thread, when the answer arrives: by then the answers of every write
    // issued before the read have arrived too. Whether there are any is seen
    // then, not now: a file found replaced between this call and the read
    // has every task held kept for the new, empty file by the time the
    // answer is taken up here (the store answers in order).
    auto promise = std::make_shared<QPromise<Result<QList<BL_Task>>>>();
    promise->start();
    QFuture<Result<QList<BL_Task>>> answer = promise->future();
    Background::whenEnded(stored, this, [this, promise, projectID](QFuture<Result<QList<BL_Task>>> ended) {
        if (ended.isCanceled()) {
            promise->future().cancel();
            promise->finish();
            return;
        }
        Result<QList<BL_Task>> rows = ended.result();
        if (rows && hasUnsettledWrites())
            rows = withKeptWrites(std::move(rows).value(), projectID);
        promise->addResult(std::move(rows));
        promise->finish();
    });
    return answer;
}

QFuture<Result<void>> RetryingTaskDatabase::upsertTask(const BL_Task &task)
{
    return issue(Write {task.blID, task});
}

QFuture<Result<void>> RetryingTaskDatabase::deleteTask(const QUuid &id)
{
    return issue(Write {id, std::nullopt});
}

QFuture<Result<void>> RetryingTaskDatabase::issue(const Write &write)
{
    QFuture<Result<void>> answer;
    quint64 generation = 0;
    {
        // Issued under the lock, so the store carries out the writes of a
        // task in the order of their generations, whichever thread made them.
        const QMutexLocker lock(&m_mutex);
        answer = write.task ? m_store.upsertTask(*write.task) : m_store.deleteTask(write.taskID);
        generation = ++m_nextGeneration;
        m_newestIssued.insert(write.taskID, generation);
        // A kept write of the task is now this one: a retry never writes an
        // older copy after a newer one.
        if (const auto kept = m_kept.find(write.taskID); kept != m_kept.end()) {
            kept->write = write;
            kept->generation = generation;
        }
        m_inFlight.insert(generation, Issued {write, answer});
    }
    // Followed on this object's thread, whichever thread issued it.
    Background::whenEnded(
        answer, this, [this, generation](const QFuture<Result<void>> &) { takeInAnswer(generation); });
    return answer;
}

void RetryingTaskDatabase::takeInAnswers()
{
    QList<quint64> answered;
    {
        const QMutexLocker lock(&m_mutex);
        for (auto it = m_inFlight.cbegin(); it != m_inFlight.cend(); ++it) {
            if (it->answer.isFinished())
                answered.append(it.key());
        }
    }
    std::sort(answered.begin(), answered.end());
    for (const quint64 generation : std::as_const(answered))
        takeInAnswer(generation);
}

void RetryingTaskDatabase::takeInAnswer(quint64 generation)
{
    Issued issued;
    {
        const QMutexLocker lock(&m_mutex);
        const auto it = m_inFlight.constFind(generation);
        if (it == m_inFlight.cend() || !it->answer.isFinished())
            return;
        issued = *it;
        if (issued.answer.isCanceled()) {
            m_inFlight.erase(it); // the store is closing
            return;
        }
    }
    settle(issued.write, generation, issued.answer.result());
}

void RetryingTaskDatabase::settle(const Write &write, quint64 generation, const Result<void> &result)
{
    bool retry = false;
    bool stored = false;
    {
        const QMutexLocker lock(&m_mutex);
        m_inFlight.remove(generation);
        const bool newest = m_newestIssued.value(write.taskID) == generation;
        if (newest)
            m_newestIssued.remove(write.taskID);
        if (result) {
            if (const auto kept = m_kept.find(write.taskID);
                newest && kept != m_kept.end() && kept->generation <= generation)
                m_kept.erase(kept);
            stored = newest && !m_kept.contains(write.taskID);
        } else {
            // Only the newest write of a task is kept; an older one's failure
            // is made good by the newer write, or kept with it.
            if (newest && !m_kept.contains(write.taskID))
                m_kept.insert(write.taskID, Kept {write, ++m_nextOrder, generation});
            retry = !m_kept.isEmpty();
        }
    }
    if (!result) {
        if (!m_failure)
            qCWarning(lcStorage).noquote()
                << "task writes fail; keeping them and trying again:" << result.errorMessage();
        setFailure(WriteFailure {m_databasePath, result.errorMessage()});
        if (retry && !m_retry.isActive())
            m_retry.start();
    }
    clearFailureIfSettled();
    if (stored)
        emit taskStored(write.taskID);
}

void RetryingTaskDatabase::clearFailureIfSettled()
{
    if (!m_failure || hasUnsettledWrites())
        return;
    qCInfo(lcStorage) << "task writes are stored again";
    setFailure(std::nullopt);
}

void RetryingTaskDatabase::retryKept()
{
    QList<Kept> kept;
    {
        const QMutexLocker lock(&m_mutex);
        kept = m_kept.values();
    }
    std::sort(kept.begin(), kept.end(), [](const Kept &a, const Kept &b) { return a.order < b.order; });
    qCDebug(lcStorage) << "trying" << kept.size() << "kept task writes again";
    for (const Kept &entry : std::as_const(kept))
        issue(entry.write);
}

void RetryingTaskDatabase::watchFile(TaskDatabaseFile &file, std::chrono::milliseconds interval)
{
    m_file = &file;
    m_fileCheck.setInterval(interval);
    m_fileCheck.start();
    checkWritable();
}

void RetryingTaskDatabase::keepForRewrite(const QList<BL_Task> &tasks)
{
    {
        const QMutexLocker lock(&m_mutex);
        for (const BL_Task &task : tasks) {
            const auto kept = m_kept.find(task.blID);
            const quint64 order = kept == m_kept.end() ? ++m_nextOrder : kept->order;
            // A later generation than every write on its way: an answer
            // from the file that went does not settle it.
            m_kept.insert(task.blID, Kept {Write {task.blID, task}, order, ++m_nextGeneration});
        }
    }
    qCInfo(lcStorage) << "keeping" << tasks.size() << "tasks to write into the new task database";
    if (!tasks.isEmpty() && !m_retry.isActive())
        m_retry.start();
}

void RetryingTaskDatabase::checkFile()
{
    if (!m_file || m_fileCheckInFlight)
        return;
    m_fileCheckInFlight = true;
    Background::whenEnded(
        m_file->reopenIfMoved(), this, [this](QFuture<std::optional<TaskDatabaseFile::Reopened>> ended) {
            m_fileCheckInFlight = false;
            if (ended.isCanceled())
                return;
            if (const std::optional<TaskDatabaseFile::Reopened> reopened = ended.result()) {
                const QString reason = replacedReason(*reopened);
                qCWarning(lcStorage).noquote() << reason;
                setFailure(WriteFailure {m_databasePath, reason});
                emit fileReplaced();
                return;
            }
            // A failure with no write left to try again came from the file
            // itself: it is over once a write reaches the file.
            if (m_failure && !hasUnsettledWrites())
                checkWritable();
        });
}

void RetryingTaskDatabase::checkWritable()
{
    if (!m_file)
        return;
    Background::whenEnded(m_file->checkWritable(), this, [this](QFuture<Result<void>> ended) {
        if (ended.isCanceled())
            return;
        const Result<void> written = ended.result();
        if (written) {
            clearFailureIfSettled();
            return;
        }
        if (!m_failure)
            qCWarning(lcStorage).noquote() << "the task database cannot be written:" << written.errorMessage();
        setFailure(WriteFailure {m_databasePath, written.errorMessage()});
    });
}

qsizetype RetryingTaskDatabase::keptWriteCount() const
{
    const QMutexLocker lock(&m_mutex);
    return m_kept.size();
}

bool RetryingTaskDatabase::hasUnsettledWrites() const
{
    const QMutexLocker lock(&m_mutex);
    return !m_inFlight.isEmpty() || !m_kept.isEmpty();
}

bool RetryingTaskDatabase::isTaskStored(const QUuid &taskID) const
{
    const QMutexLocker lock(&m_mutex);
    return !m_newestIssued.contains(taskID) && !m_kept.contains(taskID);
}

void RetryingTaskDatabase::setFailure(const std::optional<WriteFailure> &failure)
{
    if (m_failure == failure)
        return;
    m_failure = failure;
    emit failureChanged();
}

QList<BL_Task> RetryingTaskDatabase::withKeptWrites(QList<BL_Task> tasks, const QUuid &projectID) const
{
    const QMutexLocker lock(&m_mutex);
    if (m_kept.isEmpty())
        return tasks;
    QSet<QUuid> present;
    QList<BL_Task> result;
    result.reserve(tasks.size());
    for (BL_Task &task : tasks) {
        const auto kept = m_kept.constFind(task.blID);
        if (kept == m_kept.cend()) {
            result.append(std::move(task));
            continue;
        }
        present.insert(task.blID);
        if (kept->write.task && kept->write.task->projectID == projectID)
            result.append(*kept->write.task);
    }
    bool added = false;
    for (const Kept &kept : m_kept) {
        if (kept.write.task && kept.write.task->projectID == projectID && !present.contains(kept.write.taskID)) {
            result.append(*kept.write.task);
            added = true;
        }
    }
    if (added)
        std::stable_sort(
            result.begin(), result.end(), [](const BL_Task &a, const BL_Task &b) { return a.createdAt < b.createdAt; });
    return result;
}
