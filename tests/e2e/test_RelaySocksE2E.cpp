// The relay's gateways in their own protocols, end to end: relayvane-cli relay in front of real
// SOCKS servers (dante for SOCKS4, SOCKS4a and SOCKS5, microsocks for SOCKS5 with a user name and
// password) and tinyproxy with Basic authentication, with curl as the browser, plain requests and
// CONNECT tunnels to a local origin. Credentials reach the relay through the environment or a
// file, never its command line.

#include "tests/e2e/RelayPeers.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <optional>
#include <gtest/gtest.h>

using namespace relaytest;
using testsupport::FindProgram;
using testsupport::FreeTcpPort;
using testsupport::WaitForPort;
using testsupport::WriteFile;

namespace {

class RelaySocksE2E : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(origin.Start());
    }
    void TearDown() override { StopRelay(); }

    /// relayvane-cli relay with Args, its environment plus Env (NAME=VALUE lines).
    void StartRelay(const QStringList &Args, const QStringList &Env = {}) {
        StopRelay();
        relayPort = FreeTcpPort();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("RELAYVANE_GATEWAY_AUTH"));
        env.remove(QStringLiteral("RELAYVANE_LOCAL_AUTH"));
        for (const QString &e : Env)
            env.insert(e.section(u'=', 0, 0), e.section(u'=', 1));
        relay.setProcessEnvironment(env);
        relay.start(QStringLiteral(RELAYVANE_CLI),
                    QStringList{QStringLiteral("relay"), QStringLiteral("--port"), QString::number(relayPort)} + Args);
        ASSERT_TRUE(relay.waitForStarted());
        ASSERT_TRUE(WaitForPort(relayPort)) << relay.readAllStandardError().constData();
    }
    void StopRelay() {
        if (relay.state() == QProcess::NotRunning)
            return;
        relay.terminate();
        relay.waitForFinished(10000);
    }
    QString Proxy() const { return QStringLiteral("127.0.0.1:%1").arg(relayPort); }
    QString Url(const char *Host, const char *Path) const {
        return QStringLiteral("http://%1:%2%3").arg(QLatin1String(Host)).arg(origin.Port()).arg(QLatin1String(Path));
    }
    /// curl through the relay, plain or (Tunnel) through a CONNECT tunnel; 10 s at most.
    QByteArray Through(const QString &Url, bool Tunnel, int *Status = nullptr) {
        QStringList args{QStringLiteral("-m"), QStringLiteral("10"), QStringLiteral("-x"), Proxy()};
        if (Tunnel)
            args << QStringLiteral("-p");
        return Curl(args << Url, Status);
    }
    /// Both ways to the origin by address (and by name where Name is given: the SOCKS proxy, not
    /// the relay, resolves it).
    void ExpectOriginBothWays(const char *Name = nullptr) {
        for (const bool tunnel : {false, true}) {
            SCOPED_TRACE(tunnel ? "CONNECT" : "plain");
            int status = -1;
            EXPECT_EQ(Through(Url("127.0.0.1", "/hello"), tunnel, &status), "hello from origin\n");
            EXPECT_EQ(status, 0);
            if (Name) {
                EXPECT_EQ(Through(Url(Name, "/hello"), tunnel, &status), "hello from origin\n");
            }
        }
        // Two requests on one kept-alive connection to the same origin, as browsers send them.
        EXPECT_EQ(Curl({QStringLiteral("-m"), QStringLiteral("10"), QStringLiteral("-x"), Proxy(), Url("127.0.0.1", "/hello"),
                        Url("127.0.0.1", "/hello")}),
                  "hello from origin\nhello from origin\n");
    }

    QTemporaryDir dir;
    Origin origin;
    QProcess relay;
    int relayPort = 0;
};

TEST_F(RelaySocksE2E, Socks5WithoutAuthentication) {
    RELAYVANE_REQUIRE_PROGRAM("danted");
    Dante dante;
    ASSERT_TRUE(dante.Start(dir.path()));
    // "localhost" goes via the gateway too, so the SOCKS5 request carries a name.
    StartRelay({QStringLiteral("--gateway"), QStringLiteral("socks5://127.0.0.1:%1").arg(dante.Port()),
                QStringLiteral("--hosts"), QStringLiteral(".,localhost")});
    ExpectOriginBothWays("localhost");
}

TEST_F(RelaySocksE2E, Socks4) {
    RELAYVANE_REQUIRE_PROGRAM("danted");
    Dante dante;
    ASSERT_TRUE(dante.Start(dir.path()));
    // Dante speaks SOCKS4 without the 4a extension, so only addresses here; names are sent the
    // SOCKS4a way, which the handshake's own tests hold byte for byte.
    StartRelay({QStringLiteral("--gateway"), QStringLiteral("socks4://127.0.0.1:%1").arg(dante.Port())});
    ExpectOriginBothWays();
}

TEST_F(RelaySocksE2E, Socks5WithUserAndPasswordFromTheEnvironmentOrAFile) {
    RELAYVANE_REQUIRE_PROGRAM("microsocks");
    Microsocks socks;
    ASSERT_TRUE(socks.Start(dir.path(), QStringLiteral("ann"), QStringLiteral("s3cret:x")));
    const QString gateway = QStringLiteral("socks5://127.0.0.1:%1").arg(socks.Port());
    {
        SCOPED_TRACE("environment");
        StartRelay({QStringLiteral("--gateway"), gateway}, {QStringLiteral("RELAYVANE_GATEWAY_AUTH=ann:s3cret:x")});
        ExpectOriginBothWays();
    }
    {
        SCOPED_TRACE("file");
        const QString file = dir.filePath(QStringLiteral("gateway.auth"));
        WriteFile(file, "ann:s3cret:x\r\n");
        StartRelay({QStringLiteral("--gateway"), gateway, QStringLiteral("--gateway-auth-file"), file});
        ExpectOriginBothWays();
        EXPECT_FALSE(relay.readAllStandardError().contains("warning"));
    }
}

TEST_F(RelaySocksE2E, WrongOrMissingCredentialsGiveAPageThatSaysSo) {
    RELAYVANE_REQUIRE_PROGRAM("microsocks");
    Microsocks socks;
    ASSERT_TRUE(socks.Start(dir.path(), QStringLiteral("ann"), QStringLiteral("right")));
    const QString gateway = QStringLiteral("socks5://127.0.0.1:%1").arg(socks.Port());
    struct TCase {
        const char *Name;
        QStringList Env;
        const char *Says;
    };
    for (const TCase &c : {TCase{"wrong password", {QStringLiteral("RELAYVANE_GATEWAY_AUTH=ann:wrong")},
                                 "refused the user name or password"},
                           TCase{"no credentials", {}, "wants a user name and password"}}) {
        SCOPED_TRACE(c.Name);
        StartRelay({QStringLiteral("--gateway"), gateway}, c.Env);
        const QByteArray page = Curl({QStringLiteral("-m"), QStringLiteral("10"), QStringLiteral("-i"),
                                      QStringLiteral("-x"), Proxy(), Url("127.0.0.1", "/hello")});
        EXPECT_TRUE(page.startsWith("HTTP/1.1 502 Bad Gateway\r\n")) << page.constData();
        EXPECT_TRUE(page.contains(c.Says)) << page.constData();
        // Through a tunnel the browser gets the same refusal in place of "200 Connection established".
        int status = 0;
        const QByteArray tunnel = Curl({QStringLiteral("-m"), QStringLiteral("10"), QStringLiteral("-p"), QStringLiteral("-x"),
                                        Proxy(), Url("127.0.0.1", "/hello")},
                                       &status);
        EXPECT_NE(status, 0);
        EXPECT_FALSE(tunnel.contains("hello from origin"));
    }
}

TEST_F(RelaySocksE2E, HttpGatewayWithBasicAuthenticationFromAFile) {
    RELAYVANE_REQUIRE_PROGRAM("tinyproxy");
    Tinyproxy gateway;
    ASSERT_TRUE(gateway.Start(dir.path(), QStringLiteral("BasicAuth ann s3cret")));
    const QString file = dir.filePath(QStringLiteral("gateway.auth"));
    WriteFile(file, "ann:s3cret\n");
    StartRelay({QStringLiteral("--gateway"), QStringLiteral("http://127.0.0.1:%1").arg(gateway.Port()),
                QStringLiteral("--gateway-auth-file"), file});
    ExpectOriginBothWays();
    // Without the credentials tinyproxy says 407, which reaches the client as it is.
    StartRelay({QStringLiteral("--gateway"), QStringLiteral("127.0.0.1:%1").arg(gateway.Port())});
    const QByteArray page = Curl({QStringLiteral("-m"), QStringLiteral("10"), QStringLiteral("-i"), QStringLiteral("-x"),
                                  Proxy(), Url("127.0.0.1", "/hello")});
    EXPECT_TRUE(page.startsWith("HTTP/1.0 407 ") || page.startsWith("HTTP/1.1 407 ")) << page.constData();
}

TEST_F(RelaySocksE2E, CredentialsOnTheCommandLineStillWorkButWarn) {
    RELAYVANE_REQUIRE_PROGRAM("microsocks");
    Microsocks socks;
    ASSERT_TRUE(socks.Start(dir.path(), QStringLiteral("ann"), QStringLiteral("pw")));
    StartRelay({QStringLiteral("--gateway"), QStringLiteral("socks5://127.0.0.1:%1").arg(socks.Port()),
                QStringLiteral("--gateway-auth"), QStringLiteral("ann:pw")});
    EXPECT_EQ(Through(Url("127.0.0.1", "/hello"), false), "hello from origin\n");
    StopRelay();
    const QByteArray err = relay.readAllStandardError();
    EXPECT_TRUE(err.contains("warning: --gateway-auth puts a password on the command line")) << err.constData();
    EXPECT_TRUE(err.contains("RELAYVANE_GATEWAY_AUTH")) << err.constData();
}

// The relay's own SOCKS5 port: curl --socks5-hostname through it reaches the origin through each
// kind of gateway (the name resolved by the gateway, or by the relay on the way straight), and the
// gateway is really in the way: without it the same request fails.
TEST_F(RelaySocksE2E, SocksListenerThroughEachGateway) {
    const bool ci = qEnvironmentVariable("CI") == QLatin1String("true");
    for (const char *peer : {"tinyproxy", "danted", "microsocks", ""}) {
        SCOPED_TRACE(*peer ? peer : "no gateway");
        if (*peer && FindProgram(QLatin1String(peer)).isEmpty()) {
            if (ci)
                ADD_FAILURE() << peer << " is not installed (scripts/install-deps.sh --test)";
            continue;
        }
        std::optional<Tinyproxy> tiny;
        std::optional<Dante> dante;
        std::optional<Microsocks> micro;
        const QString name = QLatin1String(peer);
        QStringList args, env;
        if (!name.isEmpty())
            args << QStringLiteral("--hosts") << QStringLiteral(".,localhost");
        if (name == QLatin1String("tinyproxy")) {
            ASSERT_TRUE(tiny.emplace().Start(dir.path()));
            args << QStringLiteral("--gateway") << QStringLiteral("127.0.0.1:%1").arg(tiny->Port());
        } else if (name == QLatin1String("danted")) {
            ASSERT_TRUE(dante.emplace().Start(dir.path()));
            args << QStringLiteral("--gateway") << QStringLiteral("socks5://127.0.0.1:%1").arg(dante->Port());
        } else if (name == QLatin1String("microsocks")) {
            ASSERT_TRUE(micro.emplace().Start(dir.path(), QStringLiteral("ann"), QStringLiteral("pw")));
            args << QStringLiteral("--gateway") << QStringLiteral("socks5://127.0.0.1:%1").arg(micro->Port());
            env << QStringLiteral("RELAYVANE_GATEWAY_AUTH=ann:pw");
        }
        const int socksPort = FreeTcpPort();
        StartRelay(args << QStringLiteral("--socks-port") << QString::number(socksPort), env);
        ASSERT_TRUE(WaitForPort(socksPort));
        const QString socks = QStringLiteral("127.0.0.1:%1").arg(socksPort);
        auto get = [&](const char *Host, int *Status) {
            return Curl({QStringLiteral("-m"), QStringLiteral("10"), QStringLiteral("--socks5-hostname"), socks,
                         Url(Host, "/hello")},
                        Status);
        };
        for (const char *host : {"localhost", "127.0.0.1"}) {
            int status = -1;
            EXPECT_EQ(get(host, &status), "hello from origin\n") << host;
            EXPECT_EQ(status, 0) << host;
        }
        if (tiny) {
            EXPECT_TRUE(testsupport::ReadFile(tiny->LogFile()).contains("CONNECT")) << "tinyproxy carried the tunnel";
        }
        if (!name.isEmpty()) {
            // The gateway gone, the same request fails rather than going round it.
            tiny.reset();
            dante.reset();
            micro.reset();
            int status = 0;
            EXPECT_FALSE(get("localhost", &status).contains("hello from origin"));
            EXPECT_NE(status, 0);
        }
    }
}

TEST_F(RelaySocksE2E, BadGatewaysAndAuthFilesAreRefusedInOneLine) {
    const QString missing = dir.filePath(QStringLiteral("missing.auth"));
    const QString noColon = dir.filePath(QStringLiteral("nocolon.auth"));
    WriteFile(noColon, "justaname\n");
    const QStringList bad[] = {{QStringLiteral("--gateway"), QStringLiteral("ftp://127.0.0.1:21")},
                               {QStringLiteral("--gateway"), QStringLiteral("socks5://127.0.0.1")},
                               {QStringLiteral("--gateway-auth-file"), missing},
                               {QStringLiteral("--gateway-auth-file"), noColon},
                               {QStringLiteral("--socks-port"), QStringLiteral("0")},
                               {QStringLiteral("--socks-port"), QStringLiteral("1080x")},
                               {QStringLiteral("--port"), QStringLiteral("3129"), QStringLiteral("--socks-port"),
                                QStringLiteral("3129")},
                               {QStringLiteral("--hosts"), QStringLiteral("corp,lan")}};
    for (const auto &args : bad) {
        QByteArray out, err;
        EXPECT_EQ(testsupport::RunProgram(QStringLiteral(RELAYVANE_CLI), QStringList{QStringLiteral("relay")} + args,
                                          &out, &err),
                  1)
            << args.join(u' ').toStdString();
        EXPECT_EQ(err.count('\n'), 1) << err.constData();
    }
}

} // namespace
