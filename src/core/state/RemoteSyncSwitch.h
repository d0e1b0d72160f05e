#pragma once

#include <QObject>

class AppSettings;

// The remote task sync switch as the user set it, stored under
// "feature.remoteTaskSyncV1" (stored as off until the user turns it on).
// Made right after the settings, so the account can read it before cloud
// sync, which turns it, exists. Main thread only.
class RemoteSyncSwitch final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RemoteSyncSwitch)

public:
    explicit RemoteSyncSwitch(AppSettings &settings, QObject *parent = nullptr);

    bool isEnabled() const { return m_enabled; }
    // Stores the switch every time; `changed` only when it differs.
    void setEnabled(bool enabled);

signals:
    void changed();

private:
    AppSettings &m_settings;
    bool m_enabled = false;
};
