#pragma once
// KDE's proxy settings: group [Proxy Settings] of kioslaverc in the user's configuration folder.

#include "browsers/SystemProxy.h"

/// kioslaverc: "ProxyType" (0 none, 1 manual), "httpProxy" and "httpsProxy" ("http://host port"),
/// "NoProxyFor" (a comma-separated list). After every change KDE programs are told to reread it.
class TKdeProxySettings : public TSystemProxyBackend {
public:
    /// $XDG_CONFIG_HOME/kioslaverc (~/.config when the variable is unset).
    static QString FilePath();

    QString Name() const override { return QStringLiteral("kde"); }
    bool Read(QString &ProxyServer, bool &ProxyState) override;
    bool Enable(const QString &ProxyServer) override;
    void Disable() override;
    QString Location() const override { return FilePath(); }
    /// Keys are the key names of the group; values their text after "=".
    bool Capture(TSettingsMemory &Memory) override;
    bool Apply(const TSettingsMemory &Memory) override;
    /// Tells KDE programs on the session bus to read kioslaverc again, as KDE's settings module does
    /// after a change; without it a running program keeps its old proxy until it restarts.
    static void TellKdePrograms();

    /// "http://host port", "http://host:port" or "host:port" → "host:port".
    static QString ParseKdeProxy(const QString &Value);
};
