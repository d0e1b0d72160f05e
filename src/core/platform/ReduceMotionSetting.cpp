/*
 * Tracks whether the desktop asks for reduced motion, by reading the enable-animations setting
 * through the desktop portal and following its SettingChanged signal. Both the first Read reply
 * and each later change pass through apply. apply turns the value into a Boolean with
 * reduceMotionFor and emits changed only when the state flips. Without a connected bus nothing is
 * asked and the state stays off.
 */
#include "core/platform/ReduceMotionSetting.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.gnome.desktop.interface");
const QString kKey = QStringLiteral("enable-animations");

} // namespace

ReduceMotionSetting::ReduceMotionSetting(const QDBusConnection &connection, QObject *parent)
    : QObject(parent), m_connection(connection)
{
    if (!m_connection.isConnected())
        return;
    // Subscribing before the Read is sent means a change made while the read is still pending is
    // not missed.
    m_connection.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
        SLOT(settingChanged(QString, QString, QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    read << kGroup << kKey;
    auto *watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(read, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        const QDBusMessage reply = call->reply();
        // An error reply, or no reply within 5000 ms, leaves the state as it was.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            apply(reply.arguments().first());
    });
}

std::optional<bool> ReduceMotionSetting::reduceMotionFor(const QVariant &enableAnimations)
{
    QVariant value = enableAnimations;
    // The portal wraps the value in one or two variants.
    for (int depth = 0; depth < 4; ++depth) {
        if (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
            value = value.value<QDBusVariant>().variant();
        else if (value.userType() == qMetaTypeId<QDBusArgument>())
            value = qdbus_cast<QDBusVariant>(value.value<QDBusArgument>()).variant();
        else
            break;
    }
    if (value.userType() != QMetaType::Bool)
        return std::nullopt;
    return !value.toBool();
}

void ReduceMotionSetting::settingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    if (group == kGroup && key == kKey)
        apply(value.variant());
}

void ReduceMotionSetting::apply(const QVariant &value)
{
    const std::optional<bool> on = reduceMotionFor(value);
    // A value that cannot be read, or one equal to the current state, emits nothing.
    if (!on || *on == m_on)
        return;
    m_on = *on;
    emit changed(m_on);
}
