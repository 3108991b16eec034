#include "browsers/SystemProxy.h"

#include "platform/HostPattern.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace {

/// No desktop settings to write: every change fails, so the browser preparation warns the user.
class TNoSystemProxy : public TSystemProxyBackend {
public:
    QString Name() const override { return QStringLiteral("none"); }
    bool Read(QString &ProxyServer, bool &ProxyState) override {
        ProxyServer.clear();
        ProxyState = false;
        return false;
    }
    bool Enable(const QString &) override { return false; }
    void Disable() override {}
    QString Location() const override { return QStringLiteral("no desktop proxy settings found"); }
    bool HasSettings() const override { return false; }
    bool Capture(TSettingsMemory &Memory) override {
        Memory = TSettingsMemory{Name(), {}};
        return true;
    }
    bool Apply(const TSettingsMemory &) override { return true; }
};

/// A system without a desktop session (a server, a bare X session): no settings exist that could
/// point anywhere, so pointing succeeds without writing anything and there is nothing to give back.
/// Browsers are then set to the relay by hand; failing would stop start-up on every such machine.
class TNoDesktopSession : public TNoSystemProxy {
public:
    QString Name() const override { return QStringLiteral("no-desktop"); }
    bool Enable(const QString &) override { return true; }
    QString Location() const override { return QStringLiteral("no desktop session"); }
};

} // namespace

QString TSettingsMemory::ToText() const {
    QJsonObject keys;
    for (auto it = Keys.begin(); it != Keys.end(); ++it)
        keys.insert(it.key(), it.value() ? QJsonValue(*it.value()) : QJsonValue(QJsonValue::Null));
    QJsonObject o;
    o.insert(QStringLiteral("where"), Where);
    o.insert(QStringLiteral("keys"), keys);
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

bool TSettingsMemory::FromText(const QString &Text, TSettingsMemory &Memory) {
    const QJsonDocument doc = QJsonDocument::fromJson(Text.toUtf8());
    if (!doc.isObject() || !doc.object().value(QStringLiteral("where")).isString() ||
        !doc.object().value(QStringLiteral("keys")).isObject())
        return false;
    TSettingsMemory m;
    m.Where = doc.object().value(QStringLiteral("where")).toString();
    const QJsonObject keys = doc.object().value(QStringLiteral("keys")).toObject();
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (it.value().isNull())
            m.Keys.insert(it.key(), std::nullopt);
        else if (it.value().isString())
            m.Keys.insert(it.key(), it.value().toString());
        else
            return false;
    }
    Memory = std::move(m);
    return true;
}

namespace systemproxy {

QStringList LoopbackBypass(const QStringList &UserHosts, const QStringList &Extra) {
    QStringList hosts;
    for (const QString &h : UserHosts)
        if (!h.trimmed().isEmpty())
            hosts << h.trimmed();
    for (const QString &h : Extra)
        if (!hosts.contains(h, Qt::CaseInsensitive))
            hosts << h;
    for (const char *loopback : {"localhost", "127.0.0.0/8", "::1"})
        if (!hosts.contains(QLatin1String(loopback), Qt::CaseInsensitive))
            hosts << QLatin1String(loopback);
    return hosts;
}

QStringList BypassEntries(const QStringList &Patterns, const QString &SubdomainPrefix) {
    QStringList entries;
    const auto add = [&entries](const QString &Entry) {
        if (!entries.contains(Entry))
            entries << Entry;
    };
    for (const QString &text : Patterns) {
        THostPattern p;
        if (!THostPattern::Parse(text, p))
            continue;
        if (p.IsName()) {
            add(QString::fromLatin1(p.Name()));
            add(SubdomainPrefix + QString::fromLatin1(p.Name()));
            continue;
        }
        // A single address is written bare: not every reader takes "/32".
        const QString network = p.Network();
        const qsizetype slash = network.lastIndexOf(u'/');
        const int bits = network.mid(slash + 1).toInt();
        const bool single = bits == (network.contains(u':') ? 128 : 32);
        add(single ? network.left(slash) : network);
    }
    return entries;
}

std::unique_ptr<TSystemProxyBackend> CreateBackendNamed(const QString &Name) {
    if (Name == QLatin1String("kde"))
        return CreateKdeBackend();
    if (Name == QLatin1String("gnome")) {
        auto gnome = CreateGnomeBackend();
        if (gnome)
            return gnome;
    }
    return CreateNoneBackend();
}

void SplitHostPort(const QString &ProxyServer, QString &Host, int &Port) {
    const QString s = ProxyServer.trimmed();
    Host = s;
    Port = 0;
    const qsizetype colon = s.lastIndexOf(u':');
    if (colon < 0)
        return;
    bool ok = false;
    const int port = s.mid(colon + 1).toInt(&ok);
    Host = s.left(colon);
    if (ok && port > 0 && port <= 65535)
        Port = port;
}

QString JoinHostPort(const QString &Host, int Port) {
    if (Host.isEmpty())
        return QString();
    return Port > 0 ? Host + u':' + QString::number(Port) : Host;
}

std::unique_ptr<TSystemProxyBackend> CreateNoneBackend() {
    return std::make_unique<TNoSystemProxy>();
}

std::unique_ptr<TSystemProxyBackend> CreateDesktopBackend() {
    const QString forced = qEnvironmentVariable("RELAYVANE_SYSTEM_PROXY").trimmed().toLower();
    if (forced == QLatin1String("none"))
        return CreateNoneBackend();
    if (forced == QLatin1String("kde"))
        return CreateKdeBackend();
    if (forced == QLatin1String("gnome")) {
        auto gnome = CreateGnomeBackend();
        return gnome ? std::move(gnome) : CreateNoneBackend();
    }
    const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(u':', Qt::SkipEmptyParts);
    for (const QString &d : desktops)
        if (d.compare(QLatin1String("KDE"), Qt::CaseInsensitive) == 0)
            return CreateKdeBackend();
    // Desktops whose programs read no GNOME or KDE proxy settings: writing GNOME's there would
    // change nothing anybody reads, and reporting it as done would mislead the user.
    static const char *const kWithoutSystemProxy[] = {"XFCE", "MATE", "LXQt", "LXDE", "sway", "i3", "Hyprland"};
    for (const QString &d : desktops)
        for (const char *without : kWithoutSystemProxy)
            if (d.compare(QLatin1String(without), Qt::CaseInsensitive) == 0)
                return CreateNoneBackend();
    // No desktop named, no session bus, no settings backend chosen by hand: dconf could not store
    // what we write, and there is no desktop whose settings matter.
    if (desktops.isEmpty() && qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
        qEnvironmentVariableIsEmpty("GSETTINGS_BACKEND"))
        return std::make_unique<TNoDesktopSession>();
    // GNOME and the desktops that share its settings (Cinnamon, Unity, Budgie, Pantheon...).
    auto gnome = CreateGnomeBackend();
    return gnome ? std::move(gnome) : CreateNoneBackend();
}

} // namespace systemproxy
