// GIO first: its structures use names that Qt's keyword macros (signals, slots) would rewrite.
#include <gio/gio.h>

#include "browsers/GnomeProxySettings.h"

#include <QStringList>
#include <memory>
#include <vector>

namespace {

constexpr const char *kProxySchema = "org.gnome.system.proxy";
constexpr const char *kHttpSchema = "org.gnome.system.proxy.http";
constexpr const char *kHttpsSchema = "org.gnome.system.proxy.https";

/// Every key whose earlier state is kept: what Enable and Disable write, and what decides how a
/// program reaches the web when the mode goes back (automatic configuration, other protocols,
/// authentication).
const struct {
    const char *Schema;
    const char *Keys[7];
} kRemembered[] = {
    {"org.gnome.system.proxy", {"mode", "autoconfig-url", "ignore-hosts", "use-same-proxy"}},
    {"org.gnome.system.proxy.http",
     {"host", "port", "enabled", "use-authentication", "authentication-user", "authentication-password"}},
    {"org.gnome.system.proxy.https", {"host", "port"}},
    {"org.gnome.system.proxy.ftp", {"host", "port"}},
    {"org.gnome.system.proxy.socks", {"host", "port"}},
};

struct TUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
using TSettings = std::unique_ptr<GSettings, TUnref>;

TSettings Open(const char *Schema) {
    return TSettings(g_settings_new(Schema));
}

QString GetString(GSettings *S, const char *Key) {
    gchar *v = g_settings_get_string(S, Key);
    const QString r = QString::fromUtf8(v);
    g_free(v);
    return r;
}

QStringList GetStrv(GSettings *S, const char *Key) {
    gchar **v = g_settings_get_strv(S, Key);
    QStringList r;
    for (gchar **p = v; p && *p; ++p)
        r << QString::fromUtf8(*p);
    g_strfreev(v);
    return r;
}

struct TSnapshot {
    QString Mode, HttpHost, HttpsHost;
    int HttpPort = 0, HttpsPort = 0;
    QStringList IgnoreHosts;
};

TSnapshot Take() {
    // Fresh objects each time: a read-back must not be answered from an object's own cache.
    TSnapshot s;
    const TSettings proxy = Open(kProxySchema), http = Open(kHttpSchema), https = Open(kHttpsSchema);
    s.Mode = GetString(proxy.get(), "mode");
    s.IgnoreHosts = GetStrv(proxy.get(), "ignore-hosts");
    s.HttpHost = GetString(http.get(), "host");
    s.HttpPort = g_settings_get_int(http.get(), "port");
    s.HttpsHost = GetString(https.get(), "host");
    s.HttpsPort = g_settings_get_int(https.get(), "port");
    return s;
}

/// The schema's keys of kRemembered, those it has (older schemas lack some).
template <typename F> void ForEachRemembered(F &&Each) {
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    for (const auto &group : kRemembered) {
        GSettingsSchema *schema = source ? g_settings_schema_source_lookup(source, group.Schema, TRUE) : nullptr;
        if (!schema)
            continue;
        const TSettings settings = Open(group.Schema);
        for (const char *key : group.Keys)
            if (key && g_settings_schema_has_key(schema, key))
                Each(settings.get(), QString::fromLatin1(group.Schema) + u'/' + QLatin1String(key), key);
        g_settings_schema_unref(schema);
    }
}

/// The key's value as GVariant text with its type, or none when the user never set it.
std::optional<QString> UserValue(GSettings *S, const char *Key) {
    GVariant *v = g_settings_get_user_value(S, Key);
    if (!v)
        return std::nullopt;
    gchar *text = g_variant_print(v, TRUE);
    const QString r = QString::fromUtf8(text);
    g_free(text);
    g_variant_unref(v);
    return r;
}

} // namespace

bool TGnomeProxySettings::Capture(TSettingsMemory &Memory) {
    TSettingsMemory m{Name(), {}};
    ForEachRemembered(
        [&](GSettings *s, const QString &name, const char *key) { m.Keys.insert(name, UserValue(s, key)); });
    Memory = std::move(m);
    return true;
}

bool TGnomeProxySettings::Apply(const TSettingsMemory &Memory) {
    bool ok = true;
    // The mode last, as in Enable: no program sees the old mode with half-restored servers.
    const QString modeName = QStringLiteral("org.gnome.system.proxy/mode");
    const auto put = [&](GSettings *s, const QString &name, const char *key) {
        const auto it = Memory.Keys.find(name);
        if (it == Memory.Keys.end())
            return; // not in this memory (an older schema): leave it alone
        if (!it.value()) {
            g_settings_reset(s, key);
            return;
        }
        // Parsed as the schema's type and checked against its range: a hand-edited store must
        // not make GIO refuse the write with a critical warning, or set a value it cannot hold.
        GSettingsSchema *schema = nullptr;
        g_object_get(s, "settings-schema", &schema, nullptr);
        GSettingsSchemaKey *schemaKey = schema ? g_settings_schema_get_key(schema, key) : nullptr;
        const QByteArray text = it.value()->toUtf8();
        GVariant *v = schemaKey ? g_variant_parse(g_settings_schema_key_get_value_type(schemaKey), text.constData(),
                                                  nullptr, nullptr, nullptr)
                                : nullptr;
        if (v)
            g_variant_ref_sink(v);
        if (v && g_settings_schema_key_range_check(schemaKey, v))
            ok = g_settings_set_value(s, key, v) && ok;
        else
            ok = false;
        if (v)
            g_variant_unref(v);
        if (schemaKey)
            g_settings_schema_key_unref(schemaKey);
        if (schema)
            g_settings_schema_unref(schema);
    };
    ForEachRemembered([&](GSettings *s, const QString &name, const char *key) {
        if (name != modeName)
            put(s, name, key);
    });
    ForEachRemembered([&](GSettings *s, const QString &name, const char *key) {
        if (name == modeName)
            put(s, name, key);
    });
    g_settings_sync();
    TSettingsMemory now;
    Capture(now);
    for (auto it = Memory.Keys.begin(); it != Memory.Keys.end(); ++it)
        if (now.Keys.value(it.key()) != it.value())
            ok = false;
    return ok;
}

bool TGnomeProxySettings::SchemaInstalled() {
    GSettingsSchemaSource *source = g_settings_schema_source_get_default();
    if (!source)
        return false;
    for (const char *name : {kProxySchema, kHttpSchema, kHttpsSchema}) {
        GSettingsSchema *schema = g_settings_schema_source_lookup(source, name, TRUE);
        if (!schema)
            return false;
        g_settings_schema_unref(schema);
    }
    return true;
}

QString TGnomeProxySettings::Location() const {
    const char *backend = g_getenv("GSETTINGS_BACKEND");
    return QStringLiteral("GSettings %1 (%2 backend)")
        .arg(QLatin1String(kProxySchema), backend ? QString::fromUtf8(backend) : QStringLiteral("default"));
}

bool TGnomeProxySettings::Read(QString &ProxyServer, bool &ProxyState) {
    ProxyServer.clear();
    ProxyState = false;
    const TSnapshot s = Take();
    ProxyServer = systemproxy::JoinHostPort(s.HttpHost, s.HttpPort);
    ProxyState = s.Mode == QLatin1String("manual");
    return true;
}

bool TGnomeProxySettings::Enable(const QString &ProxyServer) {
    QString host;
    int port = 0;
    systemproxy::SplitHostPort(ProxyServer, host, port);
    const QByteArray host8 = host.toUtf8();
    QStringList bypass;
    {
        const TSettings proxy = Open(kProxySchema), http = Open(kHttpSchema), https = Open(kHttpsSchema);
        bypass = systemproxy::LoopbackBypass(GetStrv(proxy.get(), "ignore-hosts"),
                                             systemproxy::BypassEntries(FExtraBypass, QStringLiteral("*.")));
        QList<QByteArray> hosts8;
        std::vector<const gchar *> ignore;
        for (const QString &h : bypass)
            hosts8 << h.toUtf8();
        for (const QByteArray &h : hosts8)
            ignore.push_back(h.constData());
        ignore.push_back(nullptr);
        bool ok = g_settings_set_string(http.get(), "host", host8.constData());
        ok = g_settings_set_int(http.get(), "port", port) && ok;
        ok = g_settings_set_string(https.get(), "host", host8.constData()) && ok;
        ok = g_settings_set_int(https.get(), "port", port) && ok;
        ok = g_settings_set_strv(proxy.get(), "ignore-hosts", ignore.data()) && ok;
        // The mode last, so programs that follow the settings never see "manual" with a stale server.
        ok = g_settings_set_string(proxy.get(), "mode", "manual") && ok;
        if (!ok)
            return false;
    }
    // dconf without a session bus accepts the writes and then drops them: wait for the backend,
    // then believe only what reads back.
    g_settings_sync();
    const TSnapshot s = Take();
    return s.Mode == QLatin1String("manual") && s.HttpHost == host && s.HttpPort == port && s.HttpsHost == host &&
           s.HttpsPort == port && s.IgnoreHosts == bypass;
}

void TGnomeProxySettings::Disable() {
    {
        const TSettings proxy = Open(kProxySchema);
        g_settings_set_string(proxy.get(), "mode", "none");
    }
    g_settings_sync();
}

std::unique_ptr<TSystemProxyBackend> systemproxy::CreateGnomeBackend() {
    if (!TGnomeProxySettings::SchemaInstalled())
        return nullptr;
    return std::make_unique<TGnomeProxySettings>();
}
