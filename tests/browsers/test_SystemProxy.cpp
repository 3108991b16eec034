// The desktop proxy backends: GNOME's GSettings (memory backend, real schema), KDE's kioslaverc,
// and the backend that always fails.

#include "browsers/GnomeProxySettings.h"
#include "browsers/KdeProxySettings.h"
#include "browsers/ProxyManager.h"
#include "tests/browsers/BrowserSandbox.h"
#include "tests/support/TestSupport.h"

#include <QFileInfo>
#include <gtest/gtest.h>
#include <functional>
#include <thread>

using browsertest::TSandboxHome;
using testsupport::ReadFile;

namespace {

// GIO picks its settings backend once per process, at the first use: before any test runs.
const bool kMemoryBackend = (qputenv("GSETTINGS_BACKEND", "memory"), true);

/// Sets an environment variable for one scope.
using TEnv = testsupport::ScopedEnv;

// Traces: "h:x" and "h:" give port 0; " h:8080 " is trimmed first; "h:70000" keeps the host but
// gives port 0; port starts at -1 so every case shows it is always written.
TEST(SystemProxy, HostAndPortTexts) {
    struct {
        const char *Text, *Host;
        int Port;
    } cases[] = {{"127.0.0.1:3128", "127.0.0.1", 3128},
                 {"proxy.lan", "proxy.lan", 0},
                 {"h:", "h", 0},
                 {"h:x", "h", 0},
                 {"", "", 0},
                 {" h:8080 ", "h", 8080},
                 {"h:70000", "h", 0}};
    for (const auto &c : cases) {
        QString host;
        int port = -1;
        systemproxy::SplitHostPort(QString::fromLatin1(c.Text), host, port);
        EXPECT_EQ(host, QString::fromLatin1(c.Host)) << c.Text;
        EXPECT_EQ(port, c.Port) << c.Text;
    }
    // JoinHostPort leaves out ":0" for port 0 and returns an empty text for an empty host,
    // whatever the port.
    EXPECT_EQ(systemproxy::JoinHostPort(QStringLiteral("h"), 80), QStringLiteral("h:80"));
    EXPECT_EQ(systemproxy::JoinHostPort(QStringLiteral("h"), 0), QStringLiteral("h"));
    EXPECT_EQ(systemproxy::JoinHostPort(QString(), 80), QString());
}

TEST(SystemProxy, GnomeWritesModeServersAndBypassAndReadsThemBack) {
    // Reading kMemoryBackend here makes sure its initializer has set GSETTINGS_BACKEND, so no real
    // desktop setting is changed.
    ASSERT_TRUE(kMemoryBackend);
    ASSERT_TRUE(TGnomeProxySettings::SchemaInstalled()) << "gsettings-desktop-schemas is missing";
    TProxyManager manager(systemproxy::CreateGnomeBackend());
    QString server = QStringLiteral("x");
    bool state = true;
    EXPECT_TRUE(manager.GetProxyIE(server, state));
    EXPECT_EQ(server, QString()); // the schema's defaults: no host, mode "none"
    EXPECT_FALSE(state);
    ASSERT_TRUE(manager.EnableProxyIE(QStringLiteral("127.0.0.1:3128")));
    EXPECT_TRUE(manager.GetProxyIE(server, state));
    EXPECT_EQ(server, QStringLiteral("127.0.0.1:3128"));
    EXPECT_TRUE(state);
    manager.DisableProxyIE();
    EXPECT_TRUE(manager.GetProxyIE(server, state));
    EXPECT_EQ(server, QStringLiteral("127.0.0.1:3128")); // the server stays, only the mode changes
    EXPECT_FALSE(state);
    // Restoring an empty remembered server: empty host and direct access.
    ASSERT_TRUE(manager.EnableProxyIE(QString()));
    manager.DisableProxyIE();
    EXPECT_TRUE(manager.GetProxyIE(server, state));
    EXPECT_EQ(server, QString());
    EXPECT_FALSE(state);
}

TEST(SystemProxy, KdeKioslavercGroup) {
    TSandboxHome sandbox;
    const QString rc = sandbox.Put(QStringLiteral(".config/kioslaverc"),
                                   "[Cache]\nMaxCacheSize=5120\n\n[Proxy Settings]\nProxyType=0\n"
                                   "httpProxy=http://10.0.0.1 8080\n");
    TProxyManager manager(systemproxy::CreateKdeBackend());
    QString server;
    bool state = true;
    EXPECT_TRUE(manager.GetProxyIE(server, state));
    EXPECT_EQ(server, QStringLiteral("10.0.0.1:8080"));
    EXPECT_FALSE(state);
    ASSERT_TRUE(manager.EnableProxyIE(QStringLiteral("127.0.0.1:3128")));
    // Only the [Proxy Settings] group changes: ProxyType becomes 1, httpsProxy and NoProxyFor are
    // added, and [Cache] keeps its lines.
    EXPECT_EQ(ReadFile(rc).toStdString(), "[Cache]\nMaxCacheSize=5120\n\n[Proxy Settings]\nProxyType=1\n"
                                          "httpProxy=http://127.0.0.1 3128\nhttpsProxy=http://127.0.0.1 3128\n"
                                          "NoProxyFor=localhost,127.0.0.0/8,::1\n");
    manager.DisableProxyIE();
    EXPECT_TRUE(manager.GetProxyIE(server, state));
    EXPECT_EQ(server, QStringLiteral("127.0.0.1:3128"));
    EXPECT_FALSE(state);
    // ParseKdeProxy accepts both the blank and the colon form, drops the scheme and a trailing
    // '/', and turns "" into "".
    for (const auto &[in, out] : {std::pair{"http://h 80", "h:80"}, std::pair{"http://h:80/", "h:80"},
                                  std::pair{"h:80", "h:80"}, std::pair{"", ""}})
        EXPECT_EQ(TKdeProxySettings::ParseKdeProxy(QString::fromLatin1(in)), QString::fromLatin1(out)) << in;
}

// KDE programs read kioslaverc once: each change is followed by the signal KDE's own settings
// module sends, so they read it again. Watched on a private session bus.
TEST(SystemProxy, KdeProgramsAreToldToReadKioslavercAgainAfterEachChange) {
    const QString daemon = testsupport::FindProgram(QStringLiteral("dbus-daemon"));
    const QString monitor = testsupport::FindProgram(QStringLiteral("dbus-monitor"));
    if (daemon.isEmpty() || monitor.isEmpty())
        RELAYVANE_SKIP_WITHOUT_PEER("dbus-daemon and dbus-monitor are not installed (scripts/install-deps.sh --test)");
    TSandboxHome sandbox;
    // The bus socket sits inside the sandbox HOME, so the session bus is private to this test.
    const QString address = QStringLiteral("unix:path=") + sandbox.Home() + QStringLiteral("/bus");
    testsupport::ChildProcess bus, watch;
    ASSERT_TRUE(bus.Start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--address=") + address},
                          sandbox.Home() + QStringLiteral("/bus.log")));
    // Polls every 25 ms, at most 800 times, and then returns one last check of the condition.
    auto waitFor = [](const std::function<bool()> &Done) {
        for (int i = 0; i < 800 && !Done(); ++i) // 20 s at most
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return Done();
    };
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(sandbox.Home() + QStringLiteral("/bus")); }));
    const QString seen = sandbox.Home() + QStringLiteral("/signals.log");
    ASSERT_TRUE(watch.Start(monitor, {QStringLiteral("--address"), address,
                                      QStringLiteral("type='signal',interface='org.kde.KIO.Scheduler'")},
                            seen));
    const auto lines = [&] {
        QFile file(seen);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // The monitor is in place once the bus has taken its own name back.
    ASSERT_TRUE(waitFor([&] { return lines().contains("member=NameLost"); }));
    // Points the backend's session bus at the private bus so the monitor sees its signal.
    const TEnv session("DBUS_SESSION_BUS_ADDRESS", address.toUtf8().constData());
    const auto told = [&] { return lines().count("member=reparseSlaveConfiguration"); };

    TProxyManager manager(systemproxy::CreateKdeBackend());
    ASSERT_TRUE(manager.EnableProxyIE(QStringLiteral("127.0.0.1:3128")));
    // One reparse signal after Enable and a second after Disable show each change sends its own
    // signal.
    EXPECT_TRUE(waitFor([&] { return told() == 1; })) << lines().constData();
    manager.DisableProxyIE();
    EXPECT_TRUE(waitFor([&] { return told() == 2; })) << lines().constData();
    EXPECT_TRUE(lines().contains("path=/KIO/Scheduler; interface=org.kde.KIO.Scheduler"));
}

// Unlike the no-desktop backend, the none backend fails Enable, which is what lets the caller warn
// the user.
TEST(SystemProxy, NoDesktopSettingsFailSoTheUserIsWarned) {
    TProxyManager manager(systemproxy::CreateNoneBackend());
    QString server = QStringLiteral("x");
    bool state = true;
    EXPECT_FALSE(manager.GetProxyIE(server, state));
    EXPECT_EQ(server, QString());
    EXPECT_FALSE(manager.EnableProxyIE(QStringLiteral("127.0.0.1:3128")));
    manager.DisableProxyIE();
}

TEST(SystemProxy, TheDesktopChoosesTheBackend) {
    // An empty RELAYVANE_SYSTEM_PROXY leaves the choice to XDG_CURRENT_DESKTOP in the next blocks.
    const TEnv none("RELAYVANE_SYSTEM_PROXY", "");
    {
        const TEnv kde("XDG_CURRENT_DESKTOP", "KDE");
        EXPECT_EQ(systemproxy::CreateDesktopBackend()->Name(), QStringLiteral("kde"));
    }
    {
        // XDG_CURRENT_DESKTOP may list several names separated by ':'; "GNOME" among them picks
        // the gnome backend.
        const TEnv gnome("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
        EXPECT_EQ(systemproxy::CreateDesktopBackend()->Name(), QStringLiteral("gnome"));
    }
    {
        // No desktop named, no session bus, no settings backend chosen: nothing to point, and
        // nothing fails, so the program also starts on a server.
        const TEnv desktop("XDG_CURRENT_DESKTOP", "");
        const TEnv bus("DBUS_SESSION_BUS_ADDRESS", "");
        const TEnv backend("GSETTINGS_BACKEND", "");
        const auto b = systemproxy::CreateDesktopBackend();
        EXPECT_EQ(b->Name(), QStringLiteral("no-desktop"));
        QString server;
        bool state = true;
        // The no-desktop backend cannot read a server but accepts Enable, unlike the none backend.
        EXPECT_FALSE(b->Read(server, state));
        EXPECT_TRUE(b->Enable(QStringLiteral("127.0.0.1:3128")));
    }
    {
        // Setting RELAYVANE_SYSTEM_PROXY to "none" overrides the named desktop.
        const TEnv forced("RELAYVANE_SYSTEM_PROXY", "none");
        const TEnv gnome("XDG_CURRENT_DESKTOP", "GNOME");
        EXPECT_EQ(systemproxy::CreateDesktopBackend()->Name(), QStringLiteral("none"));
    }
}

} // namespace
