// The program end to end: `relayvane --headless` in a sandbox home, its proxies downloaded at
// start-up from the real relayvane-service, which lists two real tinyproxy gateways; it is driven
// with `relayvane-cli ctl` and curl goes through its relay to a local origin.

#include "platform/ControlChannel.h"
#include "platform/SysUtils.h"
#include "tests/checker/CheckerTestPeers.h"
#include "tests/browsers/BrowserSandbox.h"
#include "tests/e2e/RelayPeers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/OtherXClient.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;
using relaytest::Origin;
using relaytest::Tinyproxy;

namespace {

const QString kProgram = QStringLiteral(RELAYVANE_PROGRAM);
const QString kCli = QStringLiteral(RELAYVANE_CLI);
const QString kService = QStringLiteral(RELAYVANE_SERVICE_BIN);

// Bounded polling: Ready is asked every 50 ms until it holds or about 30 s have passed.
template <typename F> bool PollUntil(F Ready, int Tries = 600) {
    for (int i = 0; i < Tries; ++i) {
        if (Ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class ProgramE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartGateways());
        if (IsSkipped())
            return;
        // The service lists both gateways with figures every default filter lets through.
        const qint64 Now = QDateTime::currentSecsSinceEpoch();
        QJsonArray Proxies;
        for (const Tinyproxy &G : FGateway)
            Proxies.append(QJsonObject{{"address", "127.0.0.1"},
                                       {"port", G.Port()},
                                       {"country_code", "DE"},
                                       {"country", "Germany"},
                                       {"type", "elite"},
                                       {"https", true},
                                       {"post", true},
                                       {"speed", 50},
                                       {"ping", 1},
                                       {"uptime", 95},
                                       {"uptime_hours", 48},
                                       {"last_check", double(Now)}});
        WriteFile(FDir.filePath("proxies.json"), QJsonDocument(Proxies).toJson());
        QByteArray Err;
        ASSERT_EQ(RunProgram(kService, {"--db", FServiceDb, "import", "--json", FDir.filePath("proxies.json")}, nullptr,
                             &Err),
                  0)
            << Err.constData();
        // No check rounds: they would measure the figures given here anew.
        ASSERT_NO_FATAL_FAILURE(StartService({"--no-check"}));
        PrepareProgram();

        // The list service is the source, so start-up downloads at once.
        ASSERT_EQ(Cli({"config", "--config", FConfig, "set", "UseListService", "true"}), 0) << FErr.constData();
    }

    // The sandbox folders, the origin and the two tinyproxy gateways.
    void StartGateways() {
        if (FindProgram(QStringLiteral("tinyproxy")).isEmpty())
            RELAYVANE_SKIP_WITHOUT_PEER("tinyproxy is not installed");
        ASSERT_TRUE(FDir.isValid());
        for (const char *Sub : {"home/.config", "home/Desktop", "run", "gw1", "gw2"})
            ASSERT_TRUE(QDir(FDir.path()).mkpath(QLatin1String(Sub)));
        QFile::setPermissions(FDir.filePath("run"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        ASSERT_TRUE(FOrigin.Start());
        ASSERT_TRUE(FGateway[0].Start(FDir.filePath("gw1")));
        ASSERT_TRUE(FGateway[1].Start(FDir.filePath("gw2")));
        FServiceDb = FDir.filePath("service.sqlite");
        FServicePort = FreeTcpPort();
    }

    // relayvane-service serve on FServiceDb and FServicePort, with Args after "serve".
    void StartService(const QStringList &Args) {
        ASSERT_TRUE(FService.Start(kService,
                                   QStringList{"--db", FServiceDb, "serve", "--listen",
                                               QStringLiteral("127.0.0.1:%1").arg(FServicePort)} +
                                       Args,
                                   FDir.filePath("service.log")));
        ASSERT_TRUE(WaitForListener(FService, FServicePort)) << "the service did not come up";
    }

    // The program's sandbox: its home, runtime folder, desktop settings, relay port and service.
    void PrepareProgram() {
        FRelayPort = FreeTcpPort();
        FConfig = FDir.filePath("home/config.cfg");
        const QString Home = FDir.filePath("home");
        FEnv = QProcessEnvironment::systemEnvironment();
        for (const char *Name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM", "RELAYVANE_CONFIG",
                                 "RELAYVANE_JUDGE", "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS"})
            FEnv.remove(QLatin1String(Name));
        FEnv.insert("HOME", Home);
        FEnv.insert("XDG_CONFIG_HOME", Home + "/.config");
        FEnv.insert("XDG_RUNTIME_DIR", FDir.filePath("run"));
        // This copy counts only the copies of its own runtime folder: a user's relayvane may run beside.
        FEnv.insert("RELAYVANE_COPIES_PER_RUNTIME_DIR", "1");
        FEnv.insert("GSETTINGS_BACKEND", "keyfile");
        FEnv.insert("RELAYVANE_SYSTEM_PROXY", "gnome");
        FEnv.insert("RELAYVANE_SERVICE", QStringLiteral("http://127.0.0.1:%1").arg(FServicePort));
        FEnv.insert("RELAYVANE_RELAY_PORT", QString::number(FRelayPort));
    }

    void TearDown() override {
        if (FProgram.state() != QProcess::NotRunning) {
            FProgram.kill();
            FProgram.waitForFinished(10000);
        }
    }

    int Cli(const QStringList &Args) {
        QProcess P;
        P.setProcessEnvironment(FEnv);
        P.start(kCli, Args);
        if (!P.waitForFinished(60000)) {
            P.kill();
            P.waitForFinished();
            return -1;
        }
        FOut = P.readAllStandardOutput();
        FErr = P.readAllStandardError();
        return P.exitStatus() == QProcess::NormalExit ? P.exitCode() : -1;
    }

    QJsonObject Ctl(const QString &Command, const QString &Arg = QString()) {
        QStringList Args{"ctl", Command};
        if (!Arg.isEmpty())
            Args << Arg;
        Args << "--json";
        EXPECT_EQ(Cli(Args), 0) << FErr.constData();
        return QJsonDocument::fromJson(FOut).object();
    }

    void StartProgram(const QString &Display = QString()) {
        QProcessEnvironment Env = FEnv;
        if (!Display.isEmpty())
            Env.insert("DISPLAY", Display);
        FProgram.setProcessEnvironment(Env);
        FProgram.setProcessChannelMode(QProcess::SeparateChannels);
        FProgram.start(kProgram, {"--headless", "--config", FConfig});
        ASSERT_TRUE(FProgram.waitForStarted());
        // Up once the control socket answers, with both downloaded proxies in the menu.
        QJsonObject S;
        const bool Up = PollUntil([&] {
            if (FProgram.state() == QProcess::NotRunning)
                return true;
            if (Cli({"ctl", "status", "--json"}) != 0)
                return false;
            S = QJsonDocument::fromJson(FOut).object();
            return S["FVipProxyCount"].toInt() == 2 && !S["DownloadProxy"].toBool();
        });
        ASSERT_EQ(FProgram.state(), QProcess::Running) << FProgram.readAllStandardError().constData();
        ASSERT_TRUE(Up) << "status never showed the download: " << FOut.constData() << FErr.constData();
        FState = S;
    }

    QString Gateway(int i) const { return QStringLiteral("127.0.0.1:%1").arg(FGateway[i].Port()); }

    // Fetches the origin's /echo through the relay with a unique query; returns the gateway (0, 1)
    // whose log shows that request, -1 when none does or the fetch failed.
    int FetchThroughRelay() {
        const QString Tag = QStringLiteral("t%1").arg(++FRequests);
        int Status = -1;
        const QByteArray Body =
            relaytest::Curl({"--max-time", "20", "-x", QStringLiteral("http://127.0.0.1:%1").arg(FRelayPort),
                             QStringLiteral("http://127.0.0.1:%1/echo?%2").arg(FOrigin.Port()).arg(Tag)},
                            &Status);
        EXPECT_EQ(Status, 0);
        EXPECT_TRUE(Body.contains("tinyproxy")) << "the origin saw no Via of a gateway: " << Body.constData();
        for (int i = 0; i < 2; ++i) {
            QFile Log(FGateway[i].LogFile());
            if (Log.open(QIODevice::ReadOnly) && Log.readAll().contains("/echo?" + Tag.toLatin1()))
                return i;
        }
        return -1;
    }

    QTemporaryDir FDir;
    Origin FOrigin;
    Tinyproxy FGateway[2];
    ChildProcess FService;
    QString FServiceDb;
    int FServicePort = 0;
    QProcessEnvironment FEnv;
    QString FConfig;
    int FRelayPort = 0;
    int FRequests = 0;
    QProcess FProgram;
    QJsonObject FState;
    QByteArray FOut, FErr;
};

TEST_F(ProgramE2E, DownloadsAtStartUpThenRelaysThroughTheProxyTheControlChooses) {
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    const QSet<QString> Both{Gateway(0), Gateway(1)};
    // The start-up download picks a proxy but cannot switch proxying on before the menu is ready.
    EXPECT_TRUE(Both.contains(FState["ActiveProxy"].toString())) << FOut.constData();
    EXPECT_FALSE(FState["Enabled"].toBool());
    EXPECT_EQ(FState["FUSerProxyCount"].toInt(), 0);

    QJsonObject S = Ctl("enable");
    ASSERT_TRUE(S["Enabled"].toBool());
    ASSERT_TRUE(Both.contains(S["ActiveProxy"].toString()));
    EXPECT_EQ(Gateway(FetchThroughRelay()), S["ActiveProxy"].toString());

    // Random switches reach both gateways, and the relay follows each one.
    QSet<QString> Seen;
    for (int i = 0; i < 40 && Seen.size() < 2; ++i) {
        S = Ctl("switch");
        ASSERT_TRUE(Both.contains(S["ActiveProxy"].toString())) << FOut.constData();
        EXPECT_TRUE(S["Enabled"].toBool());
        Seen.insert(S["ActiveProxy"].toString());
    }
    EXPECT_EQ(Seen, Both);
    EXPECT_EQ(Gateway(FetchThroughRelay()), S["ActiveProxy"].toString());

    // A named entry, and one the menu does not have.
    const QString Other = S["ActiveProxy"].toString() == Gateway(0) ? Gateway(1) : Gateway(0);
    EXPECT_EQ(Ctl("use", Other)["ActiveProxy"].toString(), Other);
    EXPECT_EQ(Gateway(FetchThroughRelay()), Other);
    EXPECT_EQ(Cli({"ctl", "use", "10.9.9.9:1"}), 1);
    EXPECT_EQ(FErr, QByteArray("relayvane-cli: ctl: 10.9.9.9:1 is not in the proxy menu\n"));
    EXPECT_EQ(Cli({"ctl", "fly"}), 2);

    // Human-readable status.
    ASSERT_EQ(Cli({"ctl", "status"}), 0);
    EXPECT_TRUE(FOut.startsWith("Active proxy:       " + Other.toLatin1() + " (Germany, DE)\nProxying:           on\n"))
        << FOut.constData();
}

TEST_F(ProgramE2E, AGatewayKilledMidSessionIsLeftForTheOtherAtTheNextRequests) {
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    const QJsonObject On = Ctl("enable");
    ASSERT_TRUE(On["Enabled"].toBool());
    const QString First = On["ActiveProxy"].toString();
    const int Killed = Gateway(0) == First ? 0 : 1;
    ASSERT_EQ(Gateway(Killed), First);
    const int Other = 1 - Killed;
    EXPECT_EQ(FetchThroughRelay(), Killed);

    FGateway[Killed].Stop();
    // A browser's burst of requests: each fails at the dead gateway, and all go through the other.
    QProcess Browsers[4];
    for (int i = 0; i < 4; ++i)
        Browsers[i].start(QStringLiteral("curl"),
                          {"-s", "--max-time", "30", "-x", QStringLiteral("http://127.0.0.1:%1").arg(FRelayPort),
                           QStringLiteral("http://127.0.0.1:%1/echo?burst%2").arg(FOrigin.Port()).arg(i)});
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(Browsers[i].waitForFinished(60000));
        EXPECT_EQ(Browsers[i].exitCode(), 0) << i;
        EXPECT_TRUE(Browsers[i].readAllStandardOutput().contains("tinyproxy")) << i;
        EXPECT_TRUE(ReadFile(FGateway[Other].LogFile()).contains(QStringLiteral("/echo?burst%1").arg(i).toLatin1()))
            << i;
    }
    const QJsonObject After = Ctl("status");
    EXPECT_EQ(After["ActiveProxy"].toString(), Gateway(Other));
    EXPECT_TRUE(After["Enabled"].toBool());
    EXPECT_EQ(FetchThroughRelay(), Other);

    // One notice for the whole burst; the headless program gives it on stderr.
    FProgram.terminate();
    ASSERT_TRUE(FProgram.waitForFinished(60000));
    const QString Err = QString::fromUtf8(FProgram.readAllStandardError());
    EXPECT_EQ(Err.count(QStringLiteral("Proxy server failed: ")), 1) << Err.toStdString();
    EXPECT_TRUE(Err.contains(First + QStringLiteral(" failed (")) &&
                Err.contains(QStringLiteral("switched to ") + Gateway(Other)))
        << Err.toStdString();
    // The choice is kept for the next run.
    ASSERT_EQ(Cli({"config", "--config", FConfig, "get", "ActiveProxyServer"}), 0) << FErr.constData();
    EXPECT_EQ(FOut.trimmed(), Gateway(Other).toLatin1());
}

TEST_F(ProgramE2E, ASecondCopyRefusesAndTheFirstRunsOn) {
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    QProcess Second;
    Second.setProcessEnvironment(FEnv);
    Second.start(kProgram, {"--headless", "--config", FConfig});
    ASSERT_TRUE(Second.waitForFinished(60000));
    EXPECT_EQ(Second.exitStatus(), QProcess::NormalExit);
    EXPECT_NE(Second.exitCode(), 0);
    EXPECT_TRUE(Second.readAllStandardError().contains("You cannot run two copies of that program."));
    EXPECT_EQ(Ctl("status")["FVipProxyCount"].toInt(), 2) << "the first copy still answers";
    // A control-less copy does not take over the first one's socket either.
    EXPECT_TRUE(QFile::exists(FDir.filePath("run/relayvane/ctl.sock")));
}

TEST_F(ProgramE2E, SigtermRestoresTheSystemProxyAndSavesTheConfiguration) {
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    const QString Active = Ctl("enable")["ActiveProxy"].toString();
    ASSERT_FALSE(Active.isEmpty());
    const QByteArray Relay = QStringLiteral("127.0.0.1:%1").arg(FRelayPort).toLatin1();
    ASSERT_EQ(Cli({"browsers", "status", "--config", FConfig}), 0) << FErr.constData();
    EXPECT_TRUE(FOut.contains("now:        " + Relay + " (on)"))
        << "the desktop points at the relay: " << FOut.constData();

    FProgram.terminate();
    ASSERT_TRUE(FProgram.waitForFinished(60000));
    EXPECT_EQ(FProgram.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(FProgram.exitCode(), 0) << FProgram.readAllStandardError().constData();

    ASSERT_EQ(Cli({"config", "--config", FConfig, "get", "ActiveProxyServer"}), 0) << FErr.constData();
    EXPECT_EQ(FOut.trimmed(), Active.toLatin1());
    ASSERT_EQ(Cli({"config", "--config", FConfig, "get", "Enabled"}), 0);
    EXPECT_EQ(FOut.trimmed(), QByteArray("true"));
    ASSERT_EQ(Cli({"browsers", "status", "--config", FConfig}), 0);
    EXPECT_FALSE(FOut.contains(Relay)) << "the desktop's own settings are back: " << FOut.constData();
    EXPECT_FALSE(QFile::exists(FDir.filePath("run/relayvane/ctl.sock")));
    EXPECT_NE(Cli({"ctl", "status"}), 0);
    EXPECT_TRUE(FErr.contains("relayvane is not running")) << FErr.constData();

    // The first run left its launcher on the desktop.
    const QByteArray Launcher = ReadFile(FDir.filePath("home/Desktop/Relayvane.desktop"));
    EXPECT_TRUE(Launcher.contains("Exec=\"" + QFileInfo(kProgram).absoluteFilePath().toUtf8() + "\"\n"))
        << Launcher.constData();
}

TEST_F(ProgramE2E, AKilledRunIsRepairedByTheNextStartAndTheDesktopGetsEveryKeyBack) {
    // The user's own GNOME settings, as GIO's keyfile backend keeps them; and KDE's in a second round.
    const QByteArray Gnome = "[system/proxy]\nmode='auto'\nautoconfig-url='http://wpad/wpad.dat'\n"
                             "ignore-hosts=['localhost', '127.0.0.0/8', '::1', '*.corp']\n\n"
                             "[system/proxy/https]\nhost='tls.corp'\nport=8443\n\n[system/proxy/http]\nport=8080\n";
    const QByteArray Kde = "[Proxy Settings]\nNoProxyFor=.corp\nProxyType=2\nProxy Config Script=http://wpad/\n";
    const struct {
        const char *Backend, *File;
        QByteArray Text;
        const char *Proxying; ///< a line of the file while the desktop points at the relay
    } Desktops[] = {{"gnome", "home/.config/glib-2.0/settings/keyfile", Gnome, "mode='manual'"},
                    {"kde", "home/.config/kioslaverc", Kde, "NoProxyFor=.corp,localhost,127.0.0.0/8,::1"}};
    ASSERT_EQ(Cli({"config", "--config", FConfig, "set", "Browser", "google chrome"}), 0) << FErr.constData();
    for (const auto &D : Desktops) {
        SCOPED_TRACE(D.Backend);
        FEnv.insert("RELAYVANE_SYSTEM_PROXY", QLatin1String(D.Backend));
        const QString File = FDir.filePath(QLatin1String(D.File));
        QDir().mkpath(QFileInfo(File).absolutePath());
        WriteFile(File, D.Text);

        ASSERT_NO_FATAL_FAILURE(StartProgram());
        if (!Ctl("status")["Enabled"].toBool()) {
            ASSERT_TRUE(Ctl("enable")["Enabled"].toBool());
        }
        EXPECT_TRUE(ReadFile(File).contains(D.Proxying)) << ReadFile(File).constData();
        // Killed for good: nothing of the program restores anything now.
        FProgram.kill();
        ASSERT_TRUE(FProgram.waitForFinished(30000));
        EXPECT_NE(browsertest::IniKeys(ReadFile(File)), browsertest::IniKeys(D.Text));

        // The next start gives the settings back before it sets anything up; its exit gives them
        // back again.
        ASSERT_NO_FATAL_FAILURE(StartProgram());
        FProgram.terminate();
        ASSERT_TRUE(FProgram.waitForFinished(60000));
        EXPECT_EQ(FProgram.exitCode(), 0) << FProgram.readAllStandardError().constData();
        EXPECT_EQ(browsertest::IniKeys(ReadFile(File)), browsertest::IniKeys(D.Text)) << ReadFile(File).constData();
        ASSERT_EQ(Cli({"browsers", "status", "--json", "--config", FConfig}), 0) << FErr.constData();
        EXPECT_FALSE(FOut.contains("\"changed\": true")) << FOut.constData();
    }
}

TEST_F(ProgramE2E, FirefoxProfilesOfEveryKindGetTheirLinesBackAfterAKillAndAfterAnExit) {
    // prefs.js as Firefox's users have them, with CR LF line ends as the program writes them back.
    const struct {
        const char *Kind, *Root;
        QByteArray Prefs;
    } Kinds[] = {
        {"default", ".mozilla/firefox", "// Mozilla User Preferences\r\nuser_pref(\"browser.startup.page\", 3);\r\n"},
        {"SOCKS", ".mozilla/firefox",
         "user_pref(\"network.proxy.socks\", \"127.0.0.1\");\r\nuser_pref(\"network.proxy.socks_port\", 9050);\r\n"
         "user_pref(\"network.proxy.type\", 1);\r\n"},
        {"PAC", ".mozilla/firefox",
         "user_pref(\"network.proxy.autoconfig_url\", \"http://wpad/proxy.pac\");\r\n"
         "user_pref(\"network.proxy.type\", 2);\r\n"},
        {"manual with its own SSL proxy", ".mozilla/firefox",
         "user_pref(\"network.proxy.http\", \"web.corp\");\r\nuser_pref(\"network.proxy.http_port\", 8080);\r\n"
         "user_pref(\"network.proxy.ssl\", \"tls.corp\");\r\nuser_pref(\"network.proxy.ssl_port\", 8443);\r\n"
         "user_pref(\"network.proxy.type\", 1);\r\n"},
        {"snap", "snap/firefox/common/.mozilla/firefox", "user_pref(\"network.proxy.type\", 0);\r\n"},
    };
    FEnv.insert("RELAYVANE_TEST_KEEP_BROWSERS", "1"); // other tests' browsers run beside this one
    ASSERT_EQ(Cli({"config", "--config", FConfig, "set", "Browser", "mozilla firefox"}), 0) << FErr.constData();
    for (const auto &K : Kinds) {
        SCOPED_TRACE(K.Kind);
        for (const char *Root : {".mozilla", "snap"})
            QDir(FDir.filePath(QStringLiteral("home/") + QLatin1String(Root))).removeRecursively();
        const QString Root = FDir.filePath(QStringLiteral("home/") + QLatin1String(K.Root));
        QDir().mkpath(Root + "/k.default");
        WriteFile(Root + "/profiles.ini", "[Profile0]\nPath=k.default\nDefault=1\n");
        const QString Prefs = Root + "/k.default/prefs.js";
        WriteFile(Prefs, K.Prefs);

        // Start-up points Firefox at the relay; a kill leaves it there.
        ASSERT_NO_FATAL_FAILURE(StartProgram());
        EXPECT_TRUE(ReadFile(Prefs).contains(QStringLiteral("\"network.proxy.http\", \"127.0.0.1\"").toUtf8()))
            << ReadFile(Prefs).constData();
        FProgram.kill();
        ASSERT_TRUE(FProgram.waitForFinished(30000));
        EXPECT_NE(ReadFile(Prefs), K.Prefs);
        // The next start restores before it sets up again, and its exit restores once more.
        ASSERT_NO_FATAL_FAILURE(StartProgram());
        FProgram.terminate();
        ASSERT_TRUE(FProgram.waitForFinished(60000));
        EXPECT_EQ(FProgram.exitCode(), 0) << FProgram.readAllStandardError().constData();
        EXPECT_EQ(ReadFile(Prefs), K.Prefs);
    }
}

/// A listening socket on 127.0.0.1:Port, as a local squid holding the relay's port would be; -1 on failure.
int HoldPort(int Port) {
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(quint16(Port));
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (Fd < 0 || ::bind(Fd, reinterpret_cast<sockaddr *>(&A), sizeof A) != 0 || ::listen(Fd, 4) != 0) {
        if (Fd >= 0)
            ::close(Fd);
        return -1;
    }
    return Fd;
}

TEST_F(ProgramE2E, ARelayPortHeldByAnotherProgramIsAVisibleFailureAndTheNextSwitchTriesAgain) {
    const int Held = HoldPort(FRelayPort);
    ASSERT_GE(Held, 0);
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    const QJsonObject Off = Ctl("enable");
    EXPECT_FALSE(Off["Enabled"].toBool()) << "proxying must stay off when nothing listens";
    EXPECT_FALSE(Off["RelayListening"].toBool());
    EXPECT_TRUE(Off["RelayError"].toString().contains("in use")) << Off["RelayError"].toString().toStdString();
    ASSERT_EQ(Cli({"ctl", "status"}), 0);
    EXPECT_TRUE(FOut.contains("Proxying:           off\n")) << FOut.constData();
    EXPECT_TRUE(FOut.contains("Relay:              not listening: ")) << FOut.constData();
    // The warning (stderr without a window) is a sentence of the language table naming the port,
    // with the system's reason.
    const QByteArray Warning = QStringLiteral("The local proxy server cannot listen on port %1, so proxying was "
                                              "switched off. Reason: Address and port are already in use.")
                                   .arg(FRelayPort)
                                   .toUtf8();
    QByteArray Warned;
    EXPECT_TRUE(PollUntil(
        [&] {
            FProgram.waitForReadyRead(50);
            Warned += FProgram.readAllStandardError();
            return Warned.contains(Warning);
        },
        100))
        << Warned.constData();
    // The desktop was not left pointing at a relay that does not run.
    ASSERT_EQ(Cli({"browsers", "status", "--config", FConfig}), 0) << FErr.constData();
    EXPECT_FALSE(FOut.contains(QStringLiteral("127.0.0.1:%1 (on)").arg(FRelayPort).toUtf8())) << FOut.constData();

    // Terminal programs are not pointed at it either.
    EXPECT_EQ(Cli({"env"}), 1);
    EXPECT_TRUE(FErr.startsWith("relayvane-cli: env: the relay does not listen (")) << FErr.constData();
    EXPECT_EQ(FOut, QByteArray());

    // The port is free again: the next switch brings the relay up.
    ::close(Held);
    const QJsonObject On = Ctl("enable");
    EXPECT_TRUE(On["Enabled"].toBool());
    EXPECT_TRUE(On["RelayListening"].toBool());
    EXPECT_EQ(On["RelayError"].toString(), QString());
    EXPECT_GE(FetchThroughRelay(), 0);
    ASSERT_EQ(Cli({"env"}), 0) << FErr.constData();
    const QByteArray Relay = QStringLiteral("'http://127.0.0.1:%1'").arg(FRelayPort).toLatin1();
    EXPECT_EQ(FOut, "export http_proxy=" + Relay + "\nexport HTTP_PROXY=" + Relay + "\nexport https_proxy=" + Relay +
                        "\nexport HTTPS_PROXY=" + Relay +
                        "\nexport no_proxy='localhost,127.0.0.0/8,::1'\nexport NO_PROXY='localhost,127.0.0.0/8,::1'\n");
    ASSERT_EQ(Cli({"env", "--unset"}), 0);
    EXPECT_EQ(FOut, QByteArray("unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY no_proxy NO_PROXY\n"));
}

TEST_F(ProgramE2E, AnExitSaveThatFailsEndsWithAFailureStatusAndStaleSaveFilesAreCleared) {
    // Temporary files of saves an earlier run was killed in: an old one goes, a fresh one (a save
    // in progress elsewhere) stays.
    const QString Stale = FConfig + ".tmp-AbC123", Fresh = FConfig + ".tmp-XyZ789";
    WriteFile(Stale, "cut short");
    WriteFile(Fresh, "being written");
    ASSERT_EQ(::system(QStringLiteral("touch -d '2 hours ago' '%1'").arg(Stale).toLocal8Bit().constData()), 0);
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    EXPECT_FALSE(QFile::exists(Stale));
    EXPECT_TRUE(QFile::exists(Fresh));

    // The configuration cannot be written at exit: a folder stands where it goes.
    ASSERT_TRUE(QFile::remove(FConfig));
    ASSERT_TRUE(QDir().mkpath(FConfig));
    FProgram.terminate();
    ASSERT_TRUE(FProgram.waitForFinished(60000));
    EXPECT_EQ(FProgram.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(FProgram.exitCode(), 1);
    EXPECT_TRUE(FProgram.readAllStandardError().contains("config.cfg"));
}

// The control socket belongs to its user alone and answers every bad request with an error line,
// after which the program still serves the next client.
TEST_F(ProgramE2E, TheControlSocketAnswersBadRequestsWithAnErrorLine) {
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    const QString Socket = FDir.filePath("run/relayvane/ctl.sock");
    struct stat St {};
    ASSERT_EQ(::stat(QFile::encodeName(Socket).constData(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(FDir.filePath("run/relayvane")).constData(), &St), 0);
    EXPECT_EQ(St.st_mode & 0777, 0700u);

    struct TCase {
        QByteArray Request;
        QByteArray Error;
    } Cases[] = {
        {"fly", "unknown command 'fly'"},
        {"", "empty request"},
        {"status now", "status takes no argument"},
        {"use", "use needs one IP:PORT"},
        {"use 127.0.0.1:1", "127.0.0.1:1 is not in the proxy menu"},
        // Headless: no menu to open (with a display, tests/e2e/wayland-popup.sh opens it).
        {"menu", "this relayvane has no menu (it runs without a display)"},
        {"menu now", "menu takes no argument"},
    };
    for (const TCase &C : Cases) {
        const TControlReply R = ControlRequest(Socket, C.Request, 20000);
        EXPECT_FALSE(R.Ok) << C.Request.constData();
        EXPECT_EQ(R.Payload, C.Error) << C.Request.constData();
    }

    // A line longer than the program reads is refused, not gathered without end.
    const int Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un A{};
    A.sun_family = AF_UNIX;
    const QByteArray P = QFile::encodeName(Socket);
    std::memcpy(A.sun_path, P.constData(), static_cast<size_t>(P.size()));
    ASSERT_EQ(::connect(Fd, reinterpret_cast<sockaddr *>(&A), sizeof A), 0);
    const QByteArray Long(4 * kControlMaxRequest, 'a');
    [[maybe_unused]] const ssize_t Sent = ::send(Fd, Long.constData(), Long.size(), MSG_NOSIGNAL);
    EXPECT_EQ(relaytest::ReadUntil(Fd, "\n", 20000), QByteArray("ERROR request too long\n"));
    ::close(Fd);

    EXPECT_EQ(Ctl("status")["FVipProxyCount"].toInt(), 2) << "still serving";
}

// The global hotkeys of a headless copy on a private X server: Ctrl+Shift+E toggles proxying, as
// the tray's left click and `ctl enable` do.
TEST_F(ProgramE2E, CtrlShiftETogglesProxyingOnTheXServer) {
    if (FindProgram(QStringLiteral("xdotool")).isEmpty())
        RELAYVANE_SKIP_WITHOUT_PEER("xdotool is not installed (scripts/install-deps.sh installs it)");
    TXvfbDisplay X;
    QString Error;
    ASSERT_TRUE(X.Start(&Error)) << Error.toStdString();
    // The control socket answers once start-up is over, hotkeys grabbed included.
    ASSERT_NO_FATAL_FAILURE(StartProgram(X.Name()));
    ASSERT_FALSE(FState["Enabled"].toBool());
    for (const bool Expected : {true, false}) {
        ASSERT_TRUE(X.XdoTool({"key", "ctrl+shift+e"}));
        EXPECT_TRUE(PollUntil([&] {
            return Cli({"ctl", "status", "--json"}) == 0 &&
                   QJsonDocument::fromJson(FOut).object()["Enabled"].toBool() == Expected;
        })) << "Enabled never became "
            << Expected << ": " << FOut.constData();
    }
}

// A signal ends the desktop program even while start-up waits in a modal warning (here: the list
// service cannot be reached), and the desktop gets its own proxy settings back.
TEST_F(ProgramE2E, SigtermDuringAStartUpWarningStillRestores) {
#if !RELAYVANE_GUI_BUILT
    GTEST_SKIP() << "relayvane is built without the desktop parts";
#endif
    if (FindProgram(QStringLiteral("xdotool")).isEmpty())
        RELAYVANE_SKIP_WITHOUT_PEER("xdotool is not installed (scripts/install-deps.sh installs it)");
    TXvfbDisplay X;
    QString Error;
    ASSERT_TRUE(X.Start(&Error)) << Error.toStdString();
    QProcessEnvironment Env = FEnv;
    Env.insert("DISPLAY", X.Name());
    Env.insert("RELAYVANE_SERVICE", QStringLiteral("http://127.0.0.1:%1").arg(FreeTcpPort()));
    FProgram.setProcessEnvironment(Env);
    FProgram.start(kProgram, {"--config", FConfig});
    ASSERT_TRUE(FProgram.waitForStarted());
    const QString Xdo = FindProgram(QStringLiteral("xdotool"));
    ASSERT_TRUE(PollUntil([&] {
        return RunProgram(QStringLiteral("/usr/bin/env"),
                          {QStringLiteral("DISPLAY=") + X.Name(), Xdo, "search", "--name", "^Warning"}) == 0;
    })) << "no warning window: "
        << FProgram.readAllStandardError().constData();
    const QByteArray Relay = QStringLiteral("127.0.0.1:%1").arg(FRelayPort).toLatin1();
    ASSERT_EQ(Cli({"browsers", "status", "--config", FConfig}), 0);
    EXPECT_TRUE(FOut.contains(Relay)) << "start-up had set up the desktop: " << FOut.constData();

    FProgram.terminate();
    ASSERT_TRUE(FProgram.waitForFinished(60000)) << "the modal warning kept the program alive";
    EXPECT_EQ(FProgram.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(Cli({"browsers", "status", "--config", FConfig}), 0);
    EXPECT_FALSE(FOut.contains(Relay)) << FOut.constData();
}

// What a new user has: a service that was given nothing but a text source naming the two gateways,
// so its own checker has to measure them, and the program with its preferences as they come (no
// configuration file at all).
class ProgramFromTextSourceE2E : public ProgramE2E {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartGateways());
        if (IsSkipped())
            return;
        FPages.Page("/proxies.txt",
                    QStringLiteral("Fresh proxies of the day\n127.0.0.1:%1\n127.0.0.1:%2\n")
                        .arg(FGateway[0].Port())
                        .arg(FGateway[1].Port())
                        .toStdString(),
                    "text/plain");
        // The checks stay on loopback; the judge is the service's own.
        const QString Sites = FDir.filePath("sites.json");
        WriteFile(Sites, checkerpeers::LoopbackSites({QStringLiteral("http://127.0.0.1:%1/type.php").arg(FServicePort)},
                                                     FPages, FTlsPages, "program e2e keyword"));
        QByteArray Err;
        ASSERT_EQ(RunProgram(kService, {"--db", FServiceDb, "source", "add", FPages.Url("/proxies.txt"), "--format", "text"},
                             nullptr, &Err),
                  0)
            << Err.constData();
        ASSERT_NO_FATAL_FAILURE(
            StartService({"--sites", Sites, "--check-threads", "4", "--timeout", "5", "--speed-timeout", "10"}));
        PrepareProgram();
        FEnv.insert("RELAYVANE_TEST_KEEP_BROWSERS", "1"); // other tests' browsers run beside this one
    }

    // The service's own rows, as "relayvane-service list --json" gives them.
    QJsonArray Stored() {
        QByteArray Out;
        RunProgram(kService, {"--db", FServiceDb, "list", "--json"}, &Out);
        return QJsonDocument::fromJson(Out).array();
    }

    checkerpeers::TTestOrigin FPages;
    checkerpeers::TTestOrigin FTlsPages{true};
};

TEST_F(ProgramFromTextSourceE2E, TheDefaultPreferencesGetTheProxiesTheServiceMeasuredItself) {
    // The service fetches its source and checks both gateways on its own.
    QJsonArray Rows;
    const bool Measured = PollUntil(
        [&] {
            Rows = Stored();
            int Live = 0;
            for (const QJsonValue &R : Rows)
                Live += R.toObject().value("type").toString() == u"anonymous" && R.toObject().value("uptime").toDouble() > 0;
            return Live == 2;
        },
        1200); // a minute of waits, plus the list commands
    ASSERT_TRUE(Measured) << QJsonDocument(Rows).toJson().constData() << ReadFile(FDir.filePath("service.log")).constData();

    ASSERT_FALSE(QFile::exists(FConfig)) << "the program starts with its preferences as they come";
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    const QSet<QString> Both{Gateway(0), Gateway(1)};
    EXPECT_TRUE(Both.contains(FState["ActiveProxy"].toString())) << QJsonDocument(FState).toJson().constData();

    // What it downloaded works: proxying on, a request goes through the chosen gateway.
    const QJsonObject On = Ctl("enable");
    ASSERT_TRUE(On["Enabled"].toBool());
    EXPECT_EQ(Gateway(FetchThroughRelay()), On["ActiveProxy"].toString());

    // The downloaded list is kept with the configuration at exit.
    FProgram.terminate();
    ASSERT_TRUE(FProgram.waitForFinished(60000));
    EXPECT_EQ(FProgram.exitCode(), 0) << FProgram.readAllStandardError().constData();
    ASSERT_EQ(Cli({"config", "--config", FConfig, "get", "ActiveProxyServer"}), 0) << FErr.constData();
    EXPECT_EQ(FOut.trimmed(), On["ActiveProxy"].toString().toLatin1());
    const QByteArray Log = ReadFile(FDir.filePath("service.log"));
    EXPECT_TRUE(Log.contains("outcome=fetched found=2 added=2")) << Log.constData();
}

// The command line's side without a running program: help, usage errors, and a clear word when
// nothing answers.
TEST(ProgramCtl, HelpUsageAndNoProgram) {
    QTemporaryDir Run;
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    Env.insert("XDG_RUNTIME_DIR", Run.path());
    Env.insert("RELAYVANE_COPIES_PER_RUNTIME_DIR", "1");
    auto Cli = [&](const QStringList &Args, QByteArray *Out, QByteArray *Err) {
        QProcess P;
        P.setProcessEnvironment(Env);
        P.start(kCli, QStringList{"ctl"} + Args);
        EXPECT_TRUE(P.waitForFinished(60000));
        *Out = P.readAllStandardOutput();
        *Err = P.readAllStandardError();
        return P.exitCode();
    };
    QByteArray Out, Err;
    EXPECT_EQ(Cli({"--help"}, &Out, &Err), 0);
    EXPECT_EQ(Out, ReadFile(DataPath(QStringLiteral("e2e"), QStringLiteral("ctl-help.golden"))));

    struct TCase {
        QStringList Args;
        const char *Err;
    } Usage[] = {
        {{}, "a COMMAND is needed"},
        {{"fly"}, "unknown command 'fly'"},
        {{"status", "--bogus"}, "unknown argument '--bogus'"},
        {{"enable", "now"}, "enable takes no argument"},
        {{"use"}, "use needs one IP:PORT"},
        {{"use", "1.2.3.4"}, "'1.2.3.4' is not IP:PORT"},
        {{"use", "1.2.3.4:70000"}, "'1.2.3.4:70000' is not IP:PORT"},
        {{"status", "--timeout", "-1"}, "--timeout needs a number of seconds (up to 86400)"},
    };
    for (const TCase &C : Usage) {
        EXPECT_EQ(Cli(C.Args, &Out, &Err), 2) << C.Err;
        EXPECT_EQ(Err, QByteArray("relayvane-cli: ctl: ") + C.Err + "; see 'relayvane-cli ctl --help'\n");
    }
    EXPECT_EQ(Cli({"status"}, &Out, &Err), 1);
    EXPECT_EQ(Err, "relayvane-cli: relayvane is not running (nothing answers on " + Run.path().toUtf8() +
                       "/relayvane/ctl.sock)\n");
}

} // namespace
