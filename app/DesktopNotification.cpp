/*
 * Sends a fire-and-forget desktop notification through the freedesktop Notifications service on
 * the session bus.
 */
#include "app/DesktopNotification.h"

#include "platform/DesktopEntry.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QVariantMap>

bool SendDesktopNotification(const QString &Summary, const QString &Body) {
    const QDBusConnection Bus = QDBusConnection::sessionBus();
    const QString Service = QStringLiteral("org.freedesktop.Notifications");
    // Returns false when there is no bus or when the service is not registered.
    if (!Bus.isConnected() || !Bus.interface() || !Bus.interface()->isServiceRegistered(Service).value())
        return false;
    QDBusMessage Notify = QDBusMessage::createMethodCall(Service, QStringLiteral("/org/freedesktop/Notifications"),
                                                         Service, QStringLiteral("Notify"));
    // The desktop-entry hint lets the desktop show our launcher's name and icon with it.
    const QVariantMap Hints{{QStringLiteral("desktop-entry"), AppId()}};
    // Spec order: app name, replaces_id 0 (a new notification), icon, summary, body, no actions,
    // hints, and timeout -1 (the server's default).
    Notify << QStringLiteral("Relayvane") << 0u << AppId() << Summary << Body << QStringList() << Hints << -1;
    // send does not wait for a reply; true means only that the message was queued.
    return Bus.send(Notify);
}
