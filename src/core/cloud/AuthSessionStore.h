#pragma once

#include "core/common/Result.h"
#include "core/model/BL_Auth.h"

#include <QCoroTask>
#include <optional>

// Where the signed-in backend session is kept between launches. Each call
// answers asynchronously (a keyring answers over D-Bus) and never waits on
// the calling thread; the store must outlive the calls it started.
class AuthSessionStore
{
public:
    virtual ~AuthSessionStore() = default;
    // The stored session, or nothing. Never fails.
    virtual QCoro::Task<std::optional<BL_AuthSession>> load() = 0;
    // Stores the session in place of any earlier one.
    virtual QCoro::Task<Result<void>> save(BL_AuthSession session) = 0;
    // Removes every stored copy; removing nothing counts as done.
    virtual QCoro::Task<Result<void>> clear() = 0;
};

// A store that never holds a session: the installation is signed out.
class SignedOutSessionStore final : public AuthSessionStore
{
public:
    QCoro::Task<std::optional<BL_AuthSession>> load() override { co_return std::nullopt; }
    QCoro::Task<Result<void>> save(BL_AuthSession) override { co_return Result<void>::success(); }
    QCoro::Task<Result<void>> clear() override { co_return Result<void>::success(); }
};
