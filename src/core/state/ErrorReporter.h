#pragma once

#include <QString>
#include <optional>

// Where a concern puts a failure the user is to see: the one last error
// message the window shows. Called on the main thread.
class ErrorReporter
{
public:
    virtual ~ErrorReporter() = default;

    // Replaces the last error message; nothing clears it.
    virtual void setLastErrorMessage(const std::optional<QString> &message) = 0;
};
