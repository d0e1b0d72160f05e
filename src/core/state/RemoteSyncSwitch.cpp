/*
 * Mirrors the stored remote sync flag in memory and seeds it as off when the settings lack it.
 */
#include "core/state/RemoteSyncSwitch.h"

#include "core/platform/SettingsStore.h"
#include "core/state/AppSettings.h"

RemoteSyncSwitch::RemoteSyncSwitch(AppSettings &settings, QObject *parent) : QObject(parent), m_settings(settings)
{
    SettingsStore &defaults = m_settings.defaults();
    // After this write the key always exists, so the read below finds a stored value.
    if (!defaults.contains(AppSettings::remoteTaskSyncFlagKey))
        defaults.setValue(AppSettings::remoteTaskSyncFlagKey, false);
    m_enabled = defaults.boolean(AppSettings::remoteTaskSyncFlagKey).value_or(false);
}

void RemoteSyncSwitch::setEnabled(bool enabled)
{
    // Written before the comparison, so the store holds the value even when no signal follows.
    m_settings.defaults().setValue(AppSettings::remoteTaskSyncFlagKey, enabled);
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    emit changed();
}
