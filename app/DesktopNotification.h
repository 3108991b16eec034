#pragma once
// A desktop notification (org.freedesktop.Notifications over the session bus), for the few
// things the user must hear about even when the program has no tray icon and no window: the
// hotkeys being off, the notification area missing. Sent without waiting for an answer; without
// a session bus or a notification service nothing happens, and the caller's stderr line remains.

#include <QString>

/// Sends Summary and Body as a notification from "Relayvane" with the program's icon. Returns
/// false when no notification service is on the session bus.
bool SendDesktopNotification(const QString &Summary, const QString &Body);
