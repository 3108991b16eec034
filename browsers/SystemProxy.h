#pragma once
// The desktop's own proxy settings, which Chromium, GNOME Web and many other programs follow:
// one interface, a backend per desktop, chosen from XDG_CURRENT_DESKTOP.

#include <QMap>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

/// The exact earlier state of the keys of one place that the program is about to write: each key's
/// own value text, or no value when the key was not set at all. Restoring writes the texts back
/// verbatim and removes the keys that were absent.
struct TSettingsMemory {
    /// The place the keys belong to: a backend's Name() or the file they were read from.
    QString Where;
    QMap<QString, std::optional<QString>> Keys;

    /// One line of JSON, kept in the per-user store beside the older server and state values.
    QString ToText() const;
    /// False when Text is not a memory written by ToText.
    static bool FromText(const QString &Text, TSettingsMemory &Memory);
    bool operator==(const TSettingsMemory &) const = default;
};

/// The desktop's system-wide proxy settings of the current user.
class TSystemProxyBackend {
public:
    virtual ~TSystemProxyBackend() = default;
    /// Short name for messages: "gnome", "kde" or "none".
    virtual QString Name() const = 0;
    /// The HTTP proxy as "host:port" (host only when no port is set, empty when none) and whether the
    /// manual proxy is switched on. False when the settings cannot be read.
    virtual bool Read(QString &ProxyServer, bool &ProxyState) = 0;
    /// Switches the manual proxy on with ProxyServer ("host:port") for HTTP and HTTPS; the bypass
    /// list keeps the user's hosts and gains those of ExtraBypass and the loopback ones
    /// (LoopbackBypass). True only when the settings read back as written.
    virtual bool Enable(const QString &ProxyServer) = 0;
    /// Switches the proxy off; the server entries stay.
    virtual void Disable() = 0;
    /// Where the settings live, for status output.
    virtual QString Location() const = 0;
    /// False for a desktop that has no system proxy settings we could point anywhere.
    virtual bool HasSettings() const { return true; }
    /// The exact state of every key Enable and Disable write, and of those that decide how the proxy
    /// is used (automatic configuration, other protocols, authentication). False when it cannot be read.
    virtual bool Capture(TSettingsMemory &Memory) = 0;
    /// Writes a captured state back verbatim, removing the keys that were absent. True when it reads
    /// back as captured.
    virtual bool Apply(const TSettingsMemory &Memory) = 0;

    /// Host patterns (platform/HostPattern.h) that Enable adds to the bypass list, in this
    /// desktop's own form: the user's "Never use the proxy for" while pointing at the relay.
    void SetExtraBypass(const QStringList &Patterns) { FExtraBypass = Patterns; }
    const QStringList &ExtraBypass() const { return FExtraBypass; }

protected:
    QStringList FExtraBypass;
};

namespace systemproxy {

/// Splits "host:port" at its last colon; a missing or unreadable port gives 0.
void SplitHostPort(const QString &ProxyServer, QString &Host, int &Port);
/// "host:port", "host" when Port is 0, empty when Host is empty.
QString JoinHostPort(const QString &Host, int Port);
/// The user's bypass list with the Extra entries and then localhost, 127.0.0.0/8 and ::1 added
/// where missing (the user's entries first, in their order): traffic to this machine must never
/// reach the relay.
QStringList LoopbackBypass(const QStringList &UserHosts, const QStringList &Extra = {});
/// Host patterns as entries of a bypass list: a name as itself and, for the names under it, with
/// SubdomainPrefix before it ("*." for GNOME's list, which Chromium reads too; "." for KDE and
/// Firefox), since the programs that read these lists disagree on whether a bare name covers
/// its subdomains; an address as itself, a network as address/bits. Entries that are no pattern
/// are left out.
QStringList BypassEntries(const QStringList &Patterns, const QString &SubdomainPrefix);
/// A backend by its Name() ("gnome", "kde"); the none backend for any other name.
std::unique_ptr<TSystemProxyBackend> CreateBackendNamed(const QString &Name);

/// The backend of this session's desktop: KDE's kioslaverc on KDE; GNOME's GSettings elsewhere
/// when the org.gnome.system.proxy schema is installed; otherwise one that always fails, so the
/// user is warned rather than left believing the browsers were set up.
/// RELAYVANE_SYSTEM_PROXY=gnome|kde|none overrides the choice.
std::unique_ptr<TSystemProxyBackend> CreateDesktopBackend();

std::unique_ptr<TSystemProxyBackend> CreateNoneBackend();
std::unique_ptr<TSystemProxyBackend> CreateKdeBackend();
/// nullptr when GIO has no org.gnome.system.proxy schema.
std::unique_ptr<TSystemProxyBackend> CreateGnomeBackend();

} // namespace systemproxy
