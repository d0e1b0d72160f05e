#pragma once

#include "core/cloud/AuthSessionStore.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QString>
#include <memory>

// The secret storage under the session store: one secret per service and
// account. Results are keychain result codes: 0 for success,
// `kItemNotFound` for a missing item, anything else for a failure. Every
// call answers asynchronously; the backend must outlive the calls.
class SecretBackend
{
public:
    static constexpr int kSuccess = 0;
    static constexpr int kItemNotFound = -25300;
    static constexpr int kTimedOut = -25318; // the keyring did not answer in time
    static constexpr int kBackendFailureBase = -26000; // minus the backend's own error number

    struct ReadResult
    {
        int status = kItemNotFound;
        QByteArray data;
    };

    virtual ~SecretBackend() = default;
    virtual QCoro::Task<ReadResult> read(QString service, QString account) = 0;
    // Replaces the data of an existing item; `kItemNotFound` when there is none.
    virtual QCoro::Task<int> update(QString service, QString account, QByteArray data) = 0;
    virtual QCoro::Task<int> add(QString service, QString account, QByteArray data) = 0;
    virtual QCoro::Task<int> remove(QString service, QString account) = 0;
};

// The user's keyring through QtKeychain (the Secret Service on Linux). Each
// job's finished signal is awaited for at most `timeoutMs`, so a missing or
// locked keyring never holds up its caller for longer; a job that times out
// reports `kTimedOut` and is left to finish on its own. Nothing waits on the
// calling thread meanwhile: timers, deliveries and the window go on.
class QtKeychainSecretBackend final : public SecretBackend
{
public:
    explicit QtKeychainSecretBackend(int timeoutMs = 5000) : m_timeoutMs(timeoutMs) { }
    QCoro::Task<ReadResult> read(QString service, QString account) override;
    QCoro::Task<int> update(QString service, QString account, QByteArray data) override;
    QCoro::Task<int> add(QString service, QString account, QByteArray data) override;
    QCoro::Task<int> remove(QString service, QString account) override;

private:
    int m_timeoutMs;
};

// Secrets in memory, for tests; `failWith` makes every call fail. Each call
// answers at once.
class MemorySecretBackend final : public SecretBackend
{
public:
    QCoro::Task<ReadResult> read(QString service, QString account) override;
    QCoro::Task<int> update(QString service, QString account, QByteArray data) override;
    QCoro::Task<int> add(QString service, QString account, QByteArray data) override;
    QCoro::Task<int> remove(QString service, QString account) override;

    QHash<QString, QByteArray> items; // "<service>|<account>" -> data
    int addCount = 0;
    int failWith = 0;
};

// The signed-in backend session as one secret: the session's JSON (dates as
// seconds since 2001) under service `service()` and account
// "default-session". A session kept by the older product under its own
// service is read when the current one is missing and copied over.
//
// Failures of save() and clear() carry the keychain result code as
// `Error::code` in domain `kErrorDomain` and no message of their own.
class KeychainSessionStore final : public AuthSessionStore
{
public:
    static constexpr const char *kErrorDomain = "KeychainStoreError.status";
    static QString defaultService(); // "<bundle identifier>.auth"
    static QString defaultLegacyService(); // the older product's
    static inline const QString kAccount = QStringLiteral("default-session");

    explicit KeychainSessionStore(std::unique_ptr<SecretBackend> backend, QString service = defaultService(),
        QString legacyService = defaultLegacyService());

    QCoro::Task<std::optional<BL_AuthSession>> load() override;
    QCoro::Task<Result<void>> save(BL_AuthSession session) override;
    QCoro::Task<Result<void>> clear() override;

    const QString &service() const { return m_service; }
    const QString &legacyService() const { return m_legacyService; }
    SecretBackend &backend() { return *m_backend; }

private:
    QCoro::Task<std::optional<BL_AuthSession>> loadFrom(QString service);
    QCoro::Task<Result<void>> clearFrom(QString service);
    static Error statusError(int status);

    std::unique_ptr<SecretBackend> m_backend;
    QString m_service;
    QString m_legacyService;
};
