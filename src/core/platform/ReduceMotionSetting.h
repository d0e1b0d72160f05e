#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QVariant>
#include <optional>

// The desktop's request for reduced motion: the "enable-animations" setting
// of org.gnome.desktop.interface turned off, read through the desktop
// portal's settings on the session bus and followed as it changes. Off until
// the portal answers, and where there is no bus or no portal. Never blocks.
class ReduceMotionSetting final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ReduceMotionSetting)

public:
    explicit ReduceMotionSetting(
        const QDBusConnection &connection = QDBusConnection::sessionBus(), QObject *parent = nullptr);

    bool isOn() const { return m_on; }

    // Reduced motion for a value of "enable-animations" as the portal sends
    // it (a Boolean, possibly inside variants); none for anything else.
    static std::optional<bool> reduceMotionFor(const QVariant &enableAnimations);

signals:
    void changed(bool on);

private slots:
    void settingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    void apply(const QVariant &value);

    QDBusConnection m_connection;
    bool m_on = false;
};
