#pragma once

#include "core/state/ErrorReporter.h"

#include <QObject>
#include <QString>
#include <optional>

// The one last error message the window shows: every concern puts its
// failures here, and the window clears it once the user has seen it. Main
// thread only.
class LastErrorMessage final : public QObject, public ErrorReporter
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(LastErrorMessage)

public:
    using QObject::QObject;

    const std::optional<QString> &message() const { return m_message; }
    // Replaces the message; `changed` only when it differs.
    void setLastErrorMessage(const std::optional<QString> &message) override
    {
        if (m_message == message)
            return;
        m_message = message;
        emit changed();
    }

signals:
    void changed();

private:
    std::optional<QString> m_message;
};
