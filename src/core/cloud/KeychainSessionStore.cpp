/*
 * Keeps the signed-in session as a JSON item in the keyring under one account, with a second
 * service name read as a fallback. KeychainSessionStore turns save into update-then-add and clear
 * into removals from both services, talking only to a SecretBackend. The QtKeychain backend runs
 * each request as a job awaited with a time-out. The in-memory backend keeps items in a hash keyed
 * by service and account and can be set to fail every call. Statuses come back as ints and become
 * errors in kErrorDomain.
 */
#include "core/cloud/KeychainSessionStore.h"

#include "core/common/Json.h"
#include "core/platform/AppPaths.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace {

QString itemKey(const QString &service, const QString &account)
{
    return service + u'|' + account;
}

// Not-found keeps its own status so callers can treat it as a normal outcome. Every other keychain
// error is subtracted from kBackendFailureBase, so an error whose enumerator is 3 gives
// kBackendFailureBase - 3.
int statusOf(QKeychain::Error error)
{
    switch (error) {
    case QKeychain::NoError:
        return SecretBackend::kSuccess;
    case QKeychain::EntryNotFound:
        return SecretBackend::kItemNotFound;
    default:
        return SecretBackend::kBackendFailureBase - int(error);
    }
}

// What a finished job answered: its status and, for a read, the data.
struct JobAnswer
{
    // The default status is the time-out status, so the empty answer the timer sends reads as a
    // time-out.
    int status = SecretBackend::kTimedOut;
    QByteArray data;
};

// Starts the job and awaits its finished signal for at most `timeoutMs`,
// without waiting on this thread. The job deletes itself once it finished,
// also when that comes after the time-out.
QCoro::Task<JobAnswer> runJob(QKeychain::Job *job, int timeoutMs)
{
    // Auto-delete is turned off so the job survives until the finished handler has read its error
    // and data; that handler then deletes it with deleteLater.
    job->setAutoDelete(false);
    auto promise = std::make_shared<QPromise<JobAnswer>>();
    auto answered = std::make_shared<bool>(false);
    const auto answer = [promise, answered](JobAnswer value) {
        // Whichever of the finished signal and the timer comes first settles the promise. The
        // shared flag makes the later one a no-op, since a QPromise must be finished only once.
        if (*answered)
            return;
        *answered = true;
        promise->addResult(std::move(value));
        promise->finish();
    };
    QFuture<JobAnswer> future = promise->future();
    promise->start();
    QObject::connect(job, &QKeychain::Job::finished, job, [answer](QKeychain::Job *done) {
        JobAnswer value;
        value.status = statusOf(done->error());
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(done))
            value.data = read->binaryData();
        answer(std::move(value));
        done->deleteLater();
    });
    // The timer's context is the job, so if the job is deleted first the timer never fires.
    QTimer::singleShot(timeoutMs, job, [answer] { answer(JobAnswer {}); });
    job->start();
    co_return co_await future;
}

} // namespace

QCoro::Task<SecretBackend::ReadResult> QtKeychainSecretBackend::read(QString service, QString account)
{
    auto *job = new QKeychain::ReadPasswordJob(service);
    job->setKey(account);
    // The insecure fallback is off, so a missing keyring makes the job fail instead of storing the
    // session elsewhere.
    job->setInsecureFallback(false);
    JobAnswer answer = co_await runJob(job, m_timeoutMs);
    co_return ReadResult {answer.status, std::move(answer.data)};
}

QCoro::Task<int> QtKeychainSecretBackend::update(QString service, QString account, QByteArray data)
{
    // The keyring replaces an item in place on write.
    co_return co_await add(std::move(service), std::move(account), std::move(data));
}

QCoro::Task<int> QtKeychainSecretBackend::add(QString service, QString account, QByteArray data)
{
    auto *job = new QKeychain::WritePasswordJob(service);
    job->setKey(account);
    job->setInsecureFallback(false);
    job->setBinaryData(data);
    co_return (co_await runJob(job, m_timeoutMs)).status;
}

QCoro::Task<int> QtKeychainSecretBackend::remove(QString service, QString account)
{
    auto *job = new QKeychain::DeletePasswordJob(service);
    job->setKey(account);
    job->setInsecureFallback(false);
    co_return (co_await runJob(job, m_timeoutMs)).status;
}

QCoro::Task<SecretBackend::ReadResult> MemorySecretBackend::read(QString service, QString account)
{
    // A nonzero failWith makes every call answer with that status and touch nothing.
    if (failWith)
        co_return ReadResult {failWith, {}};
    const auto it = items.constFind(itemKey(service, account));
    if (it == items.constEnd())
        co_return ReadResult {kItemNotFound, {}};
    co_return ReadResult {kSuccess, *it};
}

QCoro::Task<int> MemorySecretBackend::update(QString service, QString account, QByteArray data)
{
    if (failWith)
        co_return failWith;
    const auto it = items.find(itemKey(service, account));
    // Returning not-found for a missing item makes KeychainSessionStore::save fall through to add,
    // as it does against a real keyring.
    if (it == items.end())
        co_return kItemNotFound;
    *it = data;
    co_return kSuccess;
}

QCoro::Task<int> MemorySecretBackend::add(QString service, QString account, QByteArray data)
{
    if (failWith)
        co_return failWith;
    items.insert(itemKey(service, account), data);
    // addCount counts only successful adds.
    ++addCount;
    co_return kSuccess;
}

QCoro::Task<int> MemorySecretBackend::remove(QString service, QString account)
{
    if (failWith)
        co_return failWith;
    co_return items.remove(itemKey(service, account)) ? kSuccess : kItemNotFound;
}

QString KeychainSessionStore::defaultService()
{
    return QString::fromLatin1(AppPaths::kBundleIdentifier) + QStringLiteral(".auth");
}

QString KeychainSessionStore::defaultLegacyService()
{
    return QStringLiteral("com.quillstead.app.auth");
}

KeychainSessionStore::KeychainSessionStore(
    std::unique_ptr<SecretBackend> backend, QString service, QString legacyService)
    : m_backend(std::move(backend)), m_service(std::move(service)), m_legacyService(std::move(legacyService))
{
}

Error KeychainSessionStore::statusError(int status)
{
    return Error::make(QString::fromLatin1(kErrorDomain), status, QString());
}

QCoro::Task<std::optional<BL_AuthSession>> KeychainSessionStore::loadFrom(QString service)
{
    // Any non-success status, including not-found and time-out, gives nothing, as do data that is
    // not a JSON object and a session fromJson rejects. This is how load keeps its never-fails
    // rule.
    const SecretBackend::ReadResult read = co_await m_backend->read(service, kAccount);
    if (read.status != SecretBackend::kSuccess)
        co_return std::nullopt;
    const auto object = Json::parseObject(read.data);
    if (!object)
        co_return std::nullopt;
    Result<BL_AuthSession> session = BL_AuthSession::fromJson(*object);
    if (!session)
        co_return std::nullopt;
    co_return session.value();
}

QCoro::Task<std::optional<BL_AuthSession>> KeychainSessionStore::load()
{
    // The current service is tried first. A session found only under m_legacyService is copied
    // into m_service, and the save result is ignored.
    if (auto current = co_await loadFrom(m_service))
        co_return current;
    auto legacy = co_await loadFrom(m_legacyService);
    if (legacy)
        co_await save(*legacy); // tried again on the next launch when it fails
    co_return legacy;
}

QCoro::Task<Result<void>> KeychainSessionStore::save(BL_AuthSession session)
{
    const QByteArray data = Json::write(session.toJson());
    // Update first, then add only on not-found. Any other update status is returned as an error
    // without trying add.
    const int updated = co_await m_backend->update(m_service, kAccount, data);
    if (updated == SecretBackend::kSuccess)
        co_return Result<void>::success();
    if (updated != SecretBackend::kItemNotFound)
        co_return statusError(updated);
    const int added = co_await m_backend->add(m_service, kAccount, data);
    if (added != SecretBackend::kSuccess)
        co_return statusError(added);
    co_return Result<void>::success();
}

QCoro::Task<Result<void>> KeychainSessionStore::clearFrom(QString service)
{
    const int status = co_await m_backend->remove(service, kAccount);
    // A missing item counts as removed, so clearing twice succeeds.
    if (status == SecretBackend::kSuccess || status == SecretBackend::kItemNotFound)
        co_return Result<void>::success();
    co_return statusError(status);
}

QCoro::Task<Result<void>> KeychainSessionStore::clear()
{
    // A failure on the current service returns before m_legacyService is touched.
    if (Result<void> current = co_await clearFrom(m_service); !current)
        co_return current;
    co_return co_await clearFrom(m_legacyService);
}
