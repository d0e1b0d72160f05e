#pragma once

#include <QCoroTask>

// The permission to record. Linux asks nobody: access is always granted;
// the denied and undetermined paths stay for platforms and tests that have
// them.
class MicrophoneAccess
{
public:
    enum class Status { notDetermined, denied, restricted, authorized };

    virtual ~MicrophoneAccess() = default;
    virtual Status authorizationStatus() const = 0;
    // Asks the user; true when granted.
    virtual QCoro::Task<bool> requestAccess() = 0;
};

class GrantedMicrophoneAccess final : public MicrophoneAccess
{
public:
    Status authorizationStatus() const override { return Status::authorized; }
    QCoro::Task<bool> requestAccess() override { co_return true; }
};
