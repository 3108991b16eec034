// GIO first: its structures use names that Qt's keyword macros (signals, slots) would rewrite.
#include <gio/gio.h>

#include "browsers/KdeProxySettings.h"

#include "platform/IniText.h"
#include "browsers/SettingsFile.h"

namespace {

const QString kGroup = QStringLiteral("Proxy Settings");
/// The keys Enable and Disable write, whose earlier state is kept.
const char *const kRemembered[] = {"ProxyType", "httpProxy", "httpsProxy", "NoProxyFor"};

// Leaves Text untouched and returns false when the file cannot be read; callers that ignore the
// result start from an empty text, so writing then creates a file holding only their keys.
bool ReadText(QString &Text) {
    QByteArray bytes;
    if (!settingsfile::ReadBytes(TKdeProxySettings::FilePath(), bytes))
        return false;
    Text = settingsfile::DecodeUtf8(bytes);
    return true;
}

// KDE programs are told to reread only after the file was actually replaced.
bool WriteText(const QString &Text) {
    if (!settingsfile::WriteAtomically(TKdeProxySettings::FilePath(), Text.toUtf8()))
        return false;
    TKdeProxySettings::TellKdePrograms();
    return true;
}

} // namespace

void TKdeProxySettings::TellKdePrograms() {
    // Only an existing session bus: GIO would otherwise try to start one of its own.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return;
    GError *error = nullptr;
    // The connection returned here holds a reference that the g_object_unref below releases.
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return;
    }
    // The signal KDE's own settings module sends: every KIO worker rereads kioslaverc.
    g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler", "reparseSlaveConfiguration",
                                  g_variant_new("(s)", ""), &error);
    g_clear_error(&error);
    // Flushing before the unref makes sure the queued signal is sent before the reference is
    // dropped.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

// Always succeeds: each of the four keys is stored, absent ones as nullopt, so Apply can delete
// keys that did not exist before Enable.
bool TKdeProxySettings::Capture(TSettingsMemory &Memory) {
    TSettingsMemory m{Name(), {}};
    QString text;
    ReadText(text); // no file: every key is absent
    for (const char *key : kRemembered) {
        QString value;
        m.Keys.insert(QLatin1String(key), initext::ReadValue(text, kGroup, QLatin1String(key), value)
                                              ? std::optional<QString>(value)
                                              : std::nullopt);
    }
    Memory = std::move(m);
    return true;
}

// Writes each remembered key back or deletes it, then rereads the file and compares. It is false
// when the write fails or any key reads back differently.
bool TKdeProxySettings::Apply(const TSettingsMemory &Memory) {
    QString text;
    ReadText(text);
    for (auto it = Memory.Keys.begin(); it != Memory.Keys.end(); ++it)
        text = it.value() ? initext::WriteValue(text, kGroup, it.key(), *it.value())
                          : initext::DeleteValue(text, kGroup, it.key());
    if (!WriteText(text))
        return false;
    TSettingsMemory now;
    Capture(now);
    for (auto it = Memory.Keys.begin(); it != Memory.Keys.end(); ++it)
        if (now.Keys.value(it.key()) != it.value())
            return false;
    return true;
}

QString TKdeProxySettings::FilePath() {
    return settingsfile::ConfigHome() + QStringLiteral("/kioslaverc");
}

QString TKdeProxySettings::ParseKdeProxy(const QString &Value) {
    QString v = Value.trimmed();
    const qsizetype scheme = v.indexOf(QStringLiteral("://"));
    if (scheme >= 0)
        v = v.mid(scheme + 3);
    // KDE writes "host port"; older files and hand edits use "host:port".
    const qsizetype blank = v.lastIndexOf(u' ');
    if (blank > 0)
        v = v.left(blank).trimmed() + u':' + v.mid(blank + 1).trimmed();
    while (v.endsWith(u'/'))
        v.chop(1);
    return v;
}

// A readable file without the keys also gives an empty server and false. ProxyState is true only
// for a ProxyType of exactly "1" after trimming.
bool TKdeProxySettings::Read(QString &ProxyServer, bool &ProxyState) {
    ProxyServer.clear();
    ProxyState = false;
    QString text;
    if (!ReadText(text))
        return true; // no file yet: KDE's defaults, no proxy
    QString value;
    if (initext::ReadValue(text, kGroup, QStringLiteral("httpProxy"), value))
        ProxyServer = ParseKdeProxy(value);
    if (initext::ReadValue(text, kGroup, QStringLiteral("ProxyType"), value))
        ProxyState = value.trimmed() == QLatin1String("1");
    return true;
}

bool TKdeProxySettings::Enable(const QString &ProxyServer) {
    QString text;
    ReadText(text);
    QString host;
    int port = 0;
    systemproxy::SplitHostPort(ProxyServer, host, port);
    const QString value = host.isEmpty()
                              ? QString()
                              : QStringLiteral("http://") + host + (port ? QStringLiteral(" %1").arg(port) : QString());
    text = initext::WriteValue(text, kGroup, QStringLiteral("httpProxy"), value);
    text = initext::WriteValue(text, kGroup, QStringLiteral("httpsProxy"), value);
    QString userBypass;
    // The user's NoProxyFor entries are kept and merged with the loopback and extra patterns into
    // one comma-separated list.
    initext::ReadValue(text, kGroup, QStringLiteral("NoProxyFor"), userBypass);
    const QString bypass =
        systemproxy::LoopbackBypass(userBypass.split(u',', Qt::SkipEmptyParts),
                                    systemproxy::BypassEntries(FExtraBypass, QStringLiteral(".")))
            .join(QLatin1Char(','));
    text = initext::WriteValue(text, kGroup, QStringLiteral("NoProxyFor"), bypass);
    text = initext::WriteValue(text, kGroup, QStringLiteral("ProxyType"), QStringLiteral("1"));
    if (!WriteText(text))
        return false;
    QString server;
    bool state = false;
    // Success is checked by rereading: ProxyType must read as 1 and httpProxy must parse back to
    // the same host and port.
    return Read(server, state) && state && server == systemproxy::JoinHostPort(host, port);
}

// Only ProxyType is set to 0; servers and bypass list stay for the next Enable, and a failed write
// goes unreported.
void TKdeProxySettings::Disable() {
    QString text;
    ReadText(text);
    WriteText(initext::WriteValue(text, kGroup, QStringLiteral("ProxyType"), QStringLiteral("0")));
}

std::unique_ptr<TSystemProxyBackend> systemproxy::CreateKdeBackend() {
    return std::make_unique<TKdeProxySettings>();
}
