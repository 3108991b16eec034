#pragma once
// The desktop half of the tray program: the notification-area icon and the drawn main menu,
// installed as the controller's tray and menu views before start-up dresses the menu.

#include <chrono>
#include <functional>

class TMainForm;

/// Makes the tray icon and the drawn menu (owned by Form) and installs them as Form's views.
void InstallTrayAndMenu(TMainForm &Form);

/// How long a program the desktop started at log-in waits for the notification area.
inline constexpr std::chrono::seconds kAutostartTrayWait{30};

/// Call before InstallTrayAndMenu. Qt picks the kind of its tray icon once per process, when the
/// first one is made, and takes the D-Bus kind only if a StatusNotifierItem host is there at that
/// moment. At log-in the desktop starts its panel and its autostart programs together, so a program
/// that is quicker than the panel would have no icon for the whole run (Wayland) or no menu on the
/// hosts that draw it (GNOME's AppIndicator, KDE). This waits, at most Wait and until Stop says so,
/// for a host to register, where one may still come: always on Wayland, where no other tray
/// exists; on X11 only when a StatusNotifierWatcher is up already (Plasma starts its watcher before
/// its panel), since Qt follows an X11 tray that starts later by itself. True when a host is there.
bool WaitForNotificationArea(std::chrono::milliseconds Wait, const std::function<bool()> &Stop);
