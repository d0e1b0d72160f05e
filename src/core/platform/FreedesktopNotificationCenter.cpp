/*
 * Sends desktop notifications to the freedesktop notification service over D-Bus without blocking.
 * Each public call first goes through reportIfDisconnected, which queues the failure so that
 * handlers always run from the event loop. Otherwise the call starts an asynchronous D-Bus call;
 * its watcher is parented to this object and runs the handler when the reply arrives or the call
 * times out. add records the service's id for each request identifier in m_serviceIDs, so a later
 * request with that identifier replaces the notification on screen instead of adding another.
 */
#include "core/platform/FreedesktopNotificationCenter.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kApplicationName = QStringLiteral("Tessaron");
// Identifiers remembered for replacement; older ones are forgotten.
constexpr qsizetype kRememberedIdentifiers = 1000;

// Tries the error's message first, then its name, so an error that carries neither, such as a call
// that got no answer, still yields readable text.
QString errorText(const QDBusError &error)
{
    if (!error.message().isEmpty())
        return error.message();
    if (!error.name().isEmpty())
        return error.name();
    return QStringLiteral("The notification service did not answer");
}

} // namespace

FreedesktopNotificationCenter::FreedesktopNotificationCenter(const QDBusConnection &connection, QObject *parent)
    : QObject(parent), m_connection(connection)
{
}

FreedesktopNotificationCenter::~FreedesktopNotificationCenter() = default;

// When the bus is not connected, returns true after scheduling fail with a reason; the caller must
// then return without making a call.
bool FreedesktopNotificationCenter::reportIfDisconnected(const std::function<void(const QString &)> &fail)
{
    if (m_connection.isConnected())
        return false;
    QString reason = m_connection.lastError().isValid() ? errorText(m_connection.lastError())
                                                        : QStringLiteral("No D-Bus session bus is available");
    // Handlers always run later, as they do when the service answers.
    QMetaObject::invokeMethod(
        this, [fail, reason] { fail(reason); }, Qt::QueuedConnection);
    return true;
}

void FreedesktopNotificationCenter::requestAuthorization(AuthorizationHandler done)
{
    if (reportIfDisconnected([done](const QString &reason) { done(false, reason); }))
        return;
    const QDBusMessage call
        = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
    auto *watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(call, kCallTimeoutMs), this);
    // The capability list in the reply is ignored: any answer counts as granted, and an error or
    // timeout counts as refused with the error's text.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [done](QDBusPendingCallWatcher *finished) {
        finished->deleteLater();
        const QDBusPendingReply<QStringList> reply = *finished;
        if (reply.isError())
            done(false, errorText(reply.error()));
        else
            done(true, std::nullopt);
    });
}

void FreedesktopNotificationCenter::add(const UserNotificationRequest &request, AddHandler done)
{
    if (reportIfDisconnected([done](const QString &reason) { done(reason); }))
        return;
    QVariantMap hints;
    if (request.playsDefaultSound)
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // Arguments follow the Notify signature. Replaces-id 0, used when no id is remembered, asks
    // for a new notification. The empty string is the icon, the empty list is the actions, and -1
    // leaves the expiry to the service.
    call << kApplicationName << m_serviceIDs.value(request.identifier, 0u) << QString() << request.title << request.body
         << QStringList() << hints << int(-1);
    auto *watcher = new QDBusPendingCallWatcher(m_connection.asyncCall(call, kCallTimeoutMs), this);
    const QString identifier = request.identifier;
    connect(
        watcher, &QDBusPendingCallWatcher::finished, this, [this, done, identifier](QDBusPendingCallWatcher *finished) {
            finished->deleteLater();
            const QDBusPendingReply<uint> reply = *finished;
            if (reply.isError()) {
                done(errorText(reply.error()));
                return;
            }
            // Keeps the map bounded: if it holds 1000 identifiers and a new one is answered, the
            // whole map is cleared and then holds only the new entry, so earlier identifiers post
            // fresh notifications again. A known identifier only has its id updated.
            if (m_serviceIDs.size() >= kRememberedIdentifiers && !m_serviceIDs.contains(identifier))
                m_serviceIDs.clear();
            m_serviceIDs.insert(identifier, reply.value());
            done(std::nullopt);
        });
}
