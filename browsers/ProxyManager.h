#pragma once
// Reads, sets and switches off the proxy settings of the places where browsers keep them: the
// desktop's system proxy (followed by Chromium and most programs), Firefox's prefs.js of the default
// profile, and Opera's operaprefs.ini. Every operation reads the place afresh and writes it back
// at once; nothing is cached here.

#include "browsers/SystemProxy.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

/// The browsers' proxy settings. The system settings go through a desktop backend (GNOME, KDE or none).
class TProxyManager {
public:
    /// Without a backend the desktop's own one is chosen (systemproxy::CreateDesktopBackend).
    explicit TProxyManager(std::unique_ptr<TSystemProxyBackend> SystemBackend = nullptr);
    ~TProxyManager();
    TProxyManager(const TProxyManager &) = delete;
    TProxyManager &operator=(const TProxyManager &) = delete;

    /// True when a running process's executable name contains exeName (case ignored).
    bool ProgramIsRunning(const QString &exeName);
    /// The number of such processes, counted in 8 bits (it wraps after 255).
    uint8_t ProgramRunningAmount(const QString &exeName);

    /// The system proxy: server "host:port" and whether it is on; false when it cannot be read.
    bool GetProxyIE(QString &proxyServer, bool &proxyState);
    bool GetProxyOpera(QString &proxyServer, bool &proxyState);
    bool GetProxyFirefox(QString &proxyServer, bool &proxyState);
    bool EnableProxyIE(const QString &proxyServer);
    bool EnableProxyOpera(const QString &proxyServer);
    bool EnableProxyFirefox(const QString &proxyServer);
    void DisableProxyIE();
    void DisableProxyOpera();
    void DisableProxyFirefox();

    /// The exact earlier state of every key the Enable and Disable operations write, "absent"
    /// included: the desktop backend's keys, Firefox's network.proxy.* lines of prefs.js, Opera's
    /// [Proxy] keys. False when there is no such place (no profile, no Opera file) or it cannot be read.
    bool CaptureIE(TSettingsMemory &Memory);
    bool CaptureFirefox(TSettingsMemory &Memory);
    bool CaptureOpera(TSettingsMemory &Memory);
    /// Writes a captured state back verbatim into the place it was taken from; absent keys are
    /// removed. False when it could not be written.
    bool RestoreIE(const TSettingsMemory &Memory);
    bool RestoreFirefox(const TSettingsMemory &Memory);
    bool RestoreOpera(const TSettingsMemory &Memory);
    /// The network.proxy.* prefs that the profile's user.js sets: Firefox applies them over prefs.js
    /// at every start, so our edit of prefs.js cannot win against them.
    static QStringList FirefoxUserJsProxyPrefs();

    TSystemProxyBackend *SystemBackend() const { return FSystemBackend.get(); }

    /// Host patterns that the Enable operations of the system settings and of Firefox add to the
    /// bypass list (Opera's file has none); empty while restoring, so what comes back is the user's.
    void SetExtraBypass(const QStringList &Patterns);
    const QStringList &ExtraBypass() const { return FSystemBackend->ExtraBypass(); }

    /// Where Firefox keeps its profiles, in the order they are searched: ~/.mozilla/firefox,
    /// $XDG_CONFIG_HOME/mozilla/firefox, the snap's and the Flatpak's.
    static QStringList FirefoxRoots();
    /// The Firefox profile in use: the [Install…] section's Default= of profiles.ini or installs.ini,
    /// else the profile marked Default=1, under the first root of FirefoxRoots that has one.
    /// Empty when there is none.
    static QString FirefoxProfileFolder();
    /// True when a running Firefox holds the profile: its "lock" link names a process that lives.
    /// Firefox rewrites prefs.js when it exits, so such a profile must not be edited. Pid gets the
    /// holder's process id.
    static bool FirefoxProfileLocked(const QString &Profile, qint64 *Pid = nullptr);
    /// prefs.js of that profile, or empty.
    static QString FirefoxPrefsFile();
    /// ~/.opera/operaprefs.ini.
    static QString OperaPrefsFile();

    /// The value of preference Name in prefs.js text: the text between the first "," and the next ")"
    /// after the first occurrence of Name followed by a double quote, trimmed and without quotes.
    static bool ReadPrefValue(const QString &Text, const QString &Name, QString &Value);
    /// Sets preference Name in the text (appending a user_pref line when it is missing); the value is
    /// written bare when it is an integer text, quoted otherwise. False when the line has no "," or
    /// no ")" after the name; the text must then not be written back.
    static bool WritePrefValue(QString &Text, const QString &Name, const QString &Value);
    /// The whole line of pref Name (as ReadPrefValue finds it) without its line break; null when missing.
    static QString ReadPrefLine(const QString &Text, const QString &Name);
    /// Puts Line in place of pref Name's line (appending it when missing), or removes that line
    /// with its line break when Line is empty.
    static void WritePrefLine(QString &Text, const QString &Name, const std::optional<QString> &Line);
    /// The file's lines, each followed by CR LF, as Firefox's settings are edited; false when missing.
    static bool ReadPrefsText(const QString &Path, QString &Text, bool *IsUtf8 = nullptr);

private:
    std::unique_ptr<TSystemProxyBackend> FSystemBackend;
};
