#pragma once
// The program's launchers: "Relayvane.desktop" on the user's desktop, made on the first run, and
// the XDG autostart entry that "Start with the desktop" in the preferences writes or removes. Both
// start the executable that made them, in its folder, and carry the program's icon and app id, so
// the desktop shows the icon and matches the running windows to the launcher.

#include <QString>

/// The desktop folder as `xdg-user-dir DESKTOP` finds it: XDG_DESKTOP_DIR from
/// $XDG_CONFIG_HOME/user-dirs.dirs (~/.config when unset or relative), "$HOME/..." expanded;
/// else Home + "/Desktop". Empty when user-dirs.dirs sets it to the home folder itself, which
/// xdg-user-dirs means as "no desktop folder".
QString DesktopFolderFrom(const QString &Home, const QString &XdgConfigHome);
/// The same for this process ($HOME, $XDG_CONFIG_HOME).
QString DesktopFolder();

/// The program's reverse-DNS id: the name of its installed launcher and icon, and the app id its
/// windows carry on Wayland (the desktop file name Qt is given).
QString AppId();

/// The text of the launcher for the executable ExePath: Exec quoted as the Desktop Entry rules
/// ask (so folders with blanks, quotes or "$" still start it), Path its folder with a trailing "/",
/// Icon and StartupWMClass the app id. Options (plain words, no quoting needed) follow the program
/// on the Exec line.
QString DesktopEntryText(const QString &ExePath, const QString &Options = QString());

/// Writes Folder/Relayvane.desktop for ExePath (replacing an old one whole, mode 0755 so desktops
/// offer to run it). The folder must exist: a missing desktop is not made up. Returns false with
/// a message in *Error instead of raising, so that start-up never stops over it.
bool WriteDesktopEntry(const QString &Folder, const QString &ExePath, QString *Error = nullptr);

/// Where the autostart entry lives: $XDG_CONFIG_HOME/autostart/<app id>.desktop (~/.config when
/// XdgConfigHome is unset or relative).
QString AutostartEntryPathFrom(const QString &Home, const QString &XdgConfigHome);
/// The same for this process.
QString AutostartEntryPath();
/// True when the entry at Path starts a program with the desktop: it exists and the desktop has
/// not been told to skip it (Hidden=true, or X-GNOME-Autostart-enabled=false as GNOME's settings
/// write it).
bool AutostartEnabledAt(const QString &Path);
/// Writes the entry for ExePath at Path (making the autostart folder) or removes it. The entry
/// starts the program with --autostart. Returns false
/// with a message in *Error; an entry that is already as asked is no error.
bool SetAutostartAt(const QString &Path, bool Enabled, const QString &ExePath, QString *Error = nullptr);
