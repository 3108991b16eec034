// The relay end to end: curl and raw clients through a real relay on loopback, to a real origin,
// through real tinyproxy gateways and local proxies, and through scripted peers where the exact
// bytes on the wire matter.

#include "relay/ProxyServer.h"
#include "tests/e2e/RelayPeers.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace relaytest;
using testsupport::FreeTcpPort;
using testsupport::ReadFile;

namespace {

/// A throw-away certificate and key for a local TLS origin, named Subject and AltNames
/// ("DNS:localhost,IP:127.0.0.1"); clients trust it through --cacert.
bool MakeOriginCertificate(const QString &Subject, const QString &AltNames, const QString &Cert, const QString &Key) {
    // Runs openssl req to write a self-signed RSA certificate valid for one day and an unencrypted
    // key (-nodes). The result is true only when openssl exits 0, so callers can ASSERT on it
    // before any origin tries to load the files.
    return testsupport::RunProgram(QStringLiteral("openssl"),
                                   {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                                    QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                                    QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=") + Subject,
                                    QStringLiteral("-addext"), QStringLiteral("subjectAltName=") + AltNames,
                                    QStringLiteral("-keyout"), Key, QStringLiteral("-out"), Cert}) == 0;
}

// The exact head the relay writes itself when it opens a direct CONNECT tunnel. Tests compare
// whole heads up to the blank line against it, so any change to its wording or version breaks
// them.
const QByteArray Established = "HTTP/1.1 200 Connection established\r\n\r\n";

/// The relay with a shorter connect-and-tunnel budget where a test asks for one.
class TestRelay : public TProxyServer {
public:
    // A value above 0 is handed to SetConnectTimeOut on every new connection context. At 0 or
    // below the relay's own default stays in force.
    int ConnectBudget = 0;

protected:
    // Lets the base class prepare the context first, then replaces its connect time-out, so the
    // budget set here is the one in force. The cast assumes each context this server creates is a
    // TPairedConnectionContext.
    void ContextCreated(TTcpServerContext *AContext) override {
        TProxyServer::ContextCreated(AContext);
        // Only a positive budget is applied; tests that never set ConnectBudget keep the
        // connection's default time-out.
        if (ConnectBudget > 0)
            static_cast<TPairedConnectionContext *>(AContext)->SetConnectTimeOut(ConnectBudget);
    }
};

/// A socket that closes itself.
struct Client {
    // Connects at construction. Fd stays negative if ConnectTo failed, and the destructor skips
    // the close in that case.
    explicit Client(int Port) : Fd(ConnectTo(Port)) {}
    ~Client() {
        if (Fd >= 0)
            ::close(Fd);
    }
    // The connected socket, owned by this object and closed when it goes out of scope.
    int Fd;
};

/// Waits (polling) until Condition holds; false after about ten seconds.
template <class F> bool Eventually(F Condition) {
    // 1000 tries 10 ms apart give about ten seconds. The extra check after the loop still counts a
    // condition that turned true during the last sleep.
    for (int i = 0; i < 1000; ++i) {
        if (Condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Condition();
}

/// A scripted gateway: answers every request head with a small page that names the request's
/// number, tunnels CONNECT requests back to the client as an echo, and records what it received
/// ("<eof>" when the relay closed the connection).
void GatewayScript(int Fd, ScriptedPeer &Peer) {
    // Bytes read but not yet ending in a blank line; a head split over several reads is completed
    // here before it is answered.
    QByteArray pending;
    int served = 0;
    bool tunnel = false;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
        // An orderly close (0) and an error (-1) both end the script with "<eof>" as the last
        // record. Tests wait for that record to learn that the relay dropped its gateway
        // connection.
        if (n <= 0) {
            Peer.Record("<eof>");
            return;
        }
        // Every read is recorded before any parsing, so Recorded() is the exact byte stream the
        // relay sent, bodies and tunnel bytes included.
        Peer.Record(QByteArray(buf, n));
        // Once a CONNECT was answered, every later read is sent straight back. A client can then
        // check that tunnelled bytes pass both ways unchanged.
        if (tunnel) {
            ::send(Fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
            continue;
        }
        pending.append(buf, n);
        qsizetype end;
        // Answers every complete head in the buffer in turn, so pipelined requests each get their
        // own numbered page. Bodies are not parsed: a body such as "z=1" stays in front of the
        // next head, which is still answered because only the CONNECT test looks at the start.
        while ((end = pending.indexOf("\r\n\r\n")) >= 0) {
            const QByteArray head = pending.left(end + 4);
            pending.remove(0, end + 4);
            // A CONNECT head ends the loop and switches the connection to echo mode, starting with
            // the next read.
            if (head.startsWith("CONNECT ")) {
                SendAll(Fd, "HTTP/1.0 200 Connection Established\r\nProxy-agent: scripted\r\n\r\n");
                tunnel = true;
                break;
            }
            // served counts heads answered on this connection only. The first page is "gateway
            // answer 1", 16 bytes, so its head says Content-Length: 16.
            const QByteArray body = "gateway answer " + QByteArray::number(++served);
            SendAll(Fd, "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
        }
    }
}

// Each test gets a fresh temporary directory and a running origin. The relay is configured first
// and listens only once StartRelay is called.
class RelayE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // dir holds tinyproxy configurations, logs and certificates, and the origin must be up
        // before any request. Both are asserted before the test body runs.
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(origin.Start());
    }
    void StartRelay() {
        relay.Bindings().append(TSocketBinding{QStringLiteral("127.0.0.1"), 0});
        relay.SetActive(true);
        port = relay.Bindings()[0].Port;
        ASSERT_NE(port, 0);
    }
    // The host:port form that curl -x takes.
    QString Proxy() const { return QStringLiteral("127.0.0.1:%1").arg(port); }
    QString Url(const char *Host, const char *Path) const {
        return QStringLiteral("http://%1:%2%3").arg(QLatin1String(Host)).arg(origin.Port()).arg(QLatin1String(Path));
    }
    QByteArray Get(const char *Host, const char *Path) const {
        const QByteArray authority = QByteArray(Host) + ':' + QByteArray::number(origin.Port());
        return "GET http://" + authority + Path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    }
    // The address of another local service, such as a gateway or local proxy, in the form the
    // relay's setters take.
    static QString Local(int Port) { return QStringLiteral("127.0.0.1:%1").arg(Port); }

    // Scratch space removed with the fixture; it must be valid before any tinyproxy, certificate
    // or git repository is placed in it.
    QTemporaryDir dir;
    // Started in SetUp. As the tests read it, /hello answers a fixed text and /echo sends back the
    // request line, headers and body it received.
    Origin origin;
    TestRelay relay;
    // The relay's HTTP listening port, 0 until StartRelay or a reactivation fills it in.
    int port = 0;
};

TEST_F(RelayE2E, DirectRouteServesTheOriginWithARelativeRequest) {
    StartRelay();
    int status = -1;
    // status receives curl's exit code, where 0 means the transfer worked; it is not the HTTP
    // status.
    EXPECT_EQ(Curl({QStringLiteral("-x"), Proxy(), Url("127.0.0.1", "/hello")}, &status), "hello from origin\n");
    EXPECT_EQ(status, 0);

    // The origin sees a path, not the absolute address; the lines meant for the proxy stay behind.
    const QByteArray echo = Curl({QStringLiteral("-x"), Proxy(), QStringLiteral("-H"),
                                  QStringLiteral("Proxy-Connection: keep-alive"), QStringLiteral("-U"),
                                  QStringLiteral("user:pass"), QStringLiteral("--proxy-anyauth"), Url("localhost", "/echo")});
    // The echo starting with "GET /echo" shows the relay rewrote the absolute target to origin
    // form before sending it directly.
    EXPECT_TRUE(echo.startsWith("GET /echo\n")) << echo.constData();
    // Proxy-Connection and Proxy-Authorization are meant for the relay alone. Their absence shows
    // they are dropped on the direct route.
    EXPECT_FALSE(echo.contains("Proxy-Connection")) << echo.constData();
    EXPECT_FALSE(echo.contains("Proxy-Authorization")) << echo.constData();
}

TEST_F(RelayE2E, DotlessHostsGoDirectWhileDottedOnesGoViaTheGateway) {
    // A gateway that is not there: dotted hosts get the relay's page naming it, dot-less ones work.
    const int deadGateway = FreeTcpPort();
    relay.SetGatewayProxy(Local(deadGateway));
    relay.SetGatewayHosts({QStringLiteral(".")});
    StartRelay();
    int status = -1;
    EXPECT_EQ(Curl({QStringLiteral("-x"), Proxy(), Url("localhost", "/hello")}, &status), "hello from origin\n");
    EXPECT_EQ(status, 0);
    // -w %{http_code} appends the status after the body, so the page ends with the code and the
    // relay's error text comes before it.
    const QByteArray page = Curl({QStringLiteral("-x"), Proxy(), QStringLiteral("-w"), QStringLiteral("%{http_code}"),
                                  Url("127.0.0.1", "/hello")},
                                 &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(page.endsWith("502")) << page.constData();
    // The relay's error page names the gateway address it tried and carries the system's error
    // text.
    EXPECT_TRUE(page.contains(QStringLiteral("the gateway 127.0.0.1:%1").arg(deadGateway).toUtf8())) << page.constData();
    EXPECT_TRUE(page.contains("Connection refused")) << page.constData();
}

TEST_F(RelayE2E, KeepAliveSharesTheOutboundConnectionUntilTheDestinationChanges) {
    StartRelay();
    // A raw socket is used so that all three requests travel over one client connection, which
    // curl would not promise.
    Client c(port);
    ASSERT_TRUE(SendAll(c.Fd, Get("localhost", "/echo")));
    const QByteArray first = ReadResponse(c.Fd);
    ASSERT_TRUE(SendAll(c.Fd, Get("localhost", "/echo")));
    const QByteArray second = ReadResponse(c.Fd);
    ASSERT_TRUE(SendAll(c.Fd, Get("127.0.0.1", "/echo")));
    const QByteArray third = ReadResponse(c.Fd);
    // Two empty header values would compare equal, so empty answers are ruled out before the port
    // comparisons.
    ASSERT_FALSE(first.isEmpty());
    ASSERT_FALSE(third.isEmpty());
    // X-Remote-Port is the source port the origin saw. Equal values for the first two requests
    // mean the relay reused one outbound connection.
    EXPECT_EQ(HeaderValue(first, "X-Remote-Port"), HeaderValue(second, "X-Remote-Port"));
    EXPECT_NE(HeaderValue(first, "X-Remote-Port"), HeaderValue(third, "X-Remote-Port"));
}

TEST_F(RelayE2E, GatewayRouteThroughTinyproxyKeepsTheAbsoluteAddress) {
    Tinyproxy gateway;
    // tinyproxy writes its configuration and log under dir, and the log is read back below.
    ASSERT_TRUE(gateway.Start(dir.path()));
    relay.SetGatewayProxy(Local(gateway.Port()));
    relay.SetGatewayHosts({QStringLiteral(".")});
    StartRelay();
    int status = -1;
    const QByteArray echo = Curl({QStringLiteral("-x"), Proxy(), Url("127.0.0.1", "/echo")}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(echo.startsWith("GET /echo\n")) << echo.constData();
    // tinyproxy adds a Via line naming itself, which the origin echoes back.
    EXPECT_TRUE(echo.contains("tinyproxy")) << "the gateway's Via line: " << echo.constData();
    // The gateway's log holds the full absolute URL, so on this route the relay did not rewrite
    // the target to origin form.
    EXPECT_TRUE(ReadFile(gateway.LogFile()).contains(QStringLiteral("GET %1 HTTP/1.1").arg(Url("127.0.0.1", "/echo")).toUtf8()));
}

// The per-site rules with a real gateway: a host the user never wants proxied reaches the origin
// straight from the relay; with "only for" a listed host goes via tinyproxy and the rest go direct.
TEST_F(RelayE2E, PerSiteRulesSendNeverHostsDirectAndOnlyForHostsViaTinyproxy) {
    Tinyproxy gateway;
    ASSERT_TRUE(gateway.Start(dir.path()));
    relay.SetGatewayProxy(Local(gateway.Port()));
    relay.SetGatewayHosts({QStringLiteral(".")});
    relay.SetBypassHosts({QStringLiteral("127.0.0.0/8")});
    StartRelay();
    // Returns whether the gateway saw this request. Each call uses a different query string, so
    // the log search matches only this request and not an earlier one.
    const auto viaGateway = [&](const char *Host, const char *Path) {
        int status = -1;
        const QByteArray echo = Curl({QStringLiteral("-x"), Proxy(), Url(Host, Path)}, &status);
        EXPECT_EQ(status, 0) << Host;
        EXPECT_TRUE(echo.startsWith(QByteArray("GET ") + Path + '\n')) << echo.constData();
        const bool logged = ReadFile(gateway.LogFile()).contains(Url(Host, Path).toUtf8());
        // The echoed Via line and the gateway's log entry must agree. A mismatch means one of the
        // two signals is not telling the route.
        EXPECT_EQ(echo.contains("tinyproxy"), logged) << "the gateway's Via line and its log disagree";
        return logged;
    };
    // A dotted host under a "never" network: direct, although "." would send it to the gateway.
    EXPECT_FALSE(viaGateway("127.0.0.1", "/echo?never"));

    // Settings are changed with the relay inactive and then applied by activating it again.
    relay.SetActive(false);
    relay.SetGatewayHosts({});
    // A host pattern instead of the "." host list: only "localhost" goes via the gateway.
    relay.SetGatewayHostPatterns({QStringLiteral("localhost")});
    relay.SetBypassHosts({});
    relay.SetActive(true);
    // The new listener may have a different port, so it is read again before viaGateway builds its
    // curl command.
    port = relay.Bindings()[0].Port;
    // "Only for" a dot-less name: it alone goes via the gateway, the dotted address goes direct.
    EXPECT_TRUE(viaGateway("localhost", "/echo?only"));
    EXPECT_FALSE(viaGateway("127.0.0.1", "/echo?other"));

    // Both lists: "never" wins where they overlap.
    relay.SetActive(false);
    relay.SetGatewayHostPatterns({QStringLiteral("localhost"), QStringLiteral("127.0.0.1")});
    relay.SetBypassHosts({QStringLiteral("127.0.0.1")});
    relay.SetActive(true);
    // The port is read again after reactivation, as above.
    port = relay.Bindings()[0].Port;
    EXPECT_TRUE(viaGateway("localhost", "/echo?both-only"));
    EXPECT_FALSE(viaGateway("127.0.0.1", "/echo?both-never"));
}

TEST_F(RelayE2E, GatewayRequestsShareOneConnectionAndCarryTheCredentials) {
    // The scripted gateway counts the connections it accepted and records every byte, so the exact
    // wire form can be compared.
    ScriptedPeer gateway(GatewayScript);
    relay.SetGatewayProxy(Local(gateway.Port()));
    relay.SetGatewayProxyUserPass(QStringLiteral("user:pass"));
    relay.SetGatewayHosts({QStringLiteral(".")});
    StartRelay();
    Client c(port);
    ASSERT_TRUE(SendAll(c.Fd, "GET http://a.example/x HTTP/1.1\r\nHost: a.example\r\n\r\n"));
    EXPECT_TRUE(ReadResponse(c.Fd).endsWith("gateway answer 1"));
    // A POST with a three-byte body to another host; the relay must forward the body unchanged
    // after the head it extended.
    ASSERT_TRUE(SendAll(c.Fd, "POST http://b.example/y HTTP/1.1\r\nHost: b.example\r\nContent-Length: 3\r\n\r\nz=1"));
    EXPECT_TRUE(ReadResponse(c.Fd).endsWith("gateway answer 2"));
    // One accepted connection means both requests, for two different hosts, shared the relay's
    // connection to the gateway.
    EXPECT_EQ(gateway.Accepted(), 1);
    // The relay inserts one Proxy-Authorization line at the end of each head, before the blank
    // line, and adds nothing else, not even to the body.
    EXPECT_EQ(gateway.Recorded(), QByteArray("GET http://a.example/x HTTP/1.1\r\nHost: a.example\r\n"
                                             "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"
                                             "POST http://b.example/y HTTP/1.1\r\nHost: b.example\r\nContent-Length: 3\r\n"
                                             "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\nz=1"));

    // A dot-less host goes directly: the gateway connection is replaced by one to the origin.
    ASSERT_TRUE(SendAll(c.Fd, Get("localhost", "/hello")));
    // "localhost" has no dot, so this request goes direct, and the relay answers it from the
    // origin.
    EXPECT_TRUE(ReadResponse(c.Fd).endsWith("hello from origin\n"));
    // "<eof>" appears only once the relay closed its gateway connection. Eventually is used
    // because that close may happen after the client already has its answer.
    EXPECT_TRUE(Eventually([&] { return gateway.Recorded().endsWith("<eof>"); }));
}

TEST_F(RelayE2E, ConnectTunnelDirectlyAnswersEstablishedItself) {
    StartRelay();
    Client c(port);
    // "localhost" has no dot and no gateway is set, so the relay opens this tunnel itself.
    const QByteArray authority = "localhost:" + QByteArray::number(origin.Port());
    ASSERT_TRUE(SendAll(c.Fd, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"));
    // The relay's own Established head is expected, read up to its blank line within ten seconds.
    EXPECT_EQ(ReadUntil(c.Fd, "\r\n\r\n", 10000), Established);
    // From here on bytes pass unchanged: a relative request is what the origin gets.
    ASSERT_TRUE(SendAll(c.Fd, "GET /echo HTTP/1.1\r\nHost: tunnelled\r\n\r\n"));
    // From this point the bytes pass through the tunnel, and the origin's answer comes back
    // unchanged.
    const QByteArray reply = ReadResponse(c.Fd);
    // The Host value "tunnelled" arrives as sent, so nothing inside the tunnel is rewritten.
    EXPECT_TRUE(reply.contains("GET /echo\nHost: tunnelled\n")) << reply.constData();

    int status = -1;
    // -p makes curl ask the relay for a CONNECT tunnel and send its request inside it.
    EXPECT_EQ(Curl({QStringLiteral("-p"), QStringLiteral("-x"), Proxy(), Url("localhost", "/hello")}, &status),
              "hello from origin\n");
    EXPECT_EQ(status, 0);
}

TEST_F(RelayE2E, ConnectTunnelViaTheGatewayPassesTheGatewaysAnswer) {
    Tinyproxy gateway;
    ASSERT_TRUE(gateway.Start(dir.path()));
    relay.SetGatewayProxy(Local(gateway.Port()));
    relay.SetGatewayHosts({QStringLiteral(".")});
    StartRelay();
    int status = -1;
    EXPECT_EQ(Curl({QStringLiteral("-p"), QStringLiteral("-x"), Proxy(), Url("127.0.0.1", "/hello")}, &status),
              "hello from origin\n");
    EXPECT_EQ(status, 0);
    // The gateway logged the CONNECT for the dotted address, so the relay passed the tunnel
    // request on instead of opening one itself.
    EXPECT_TRUE(ReadFile(gateway.LogFile()).contains(QStringLiteral("CONNECT 127.0.0.1:%1").arg(origin.Port()).toUtf8()));
}

TEST_F(RelayE2E, ConnectViaTheGatewaySendsTheBlockWithCredentialsAndNoAnswerOfItsOwn) {
    ScriptedPeer gateway(GatewayScript);
    relay.SetGatewayProxy(Local(gateway.Port()));
    relay.SetGatewayProxyUserPass(QStringLiteral("user:pass"));
    relay.SetGatewayHosts({QStringLiteral(".")});
    StartRelay();
    Client c(port);
    ASSERT_TRUE(SendAll(c.Fd, "CONNECT secure.example:443 HTTP/1.1\r\nHost: secure.example:443\r\n\r\n"));
    // The client receives the gateway's own answer, with HTTP/1.0 and its Proxy-agent line intact,
    // and nothing from the relay.
    EXPECT_EQ(ReadUntil(c.Fd, "\r\n\r\n", 10000), "HTTP/1.0 200 Connection Established\r\nProxy-agent: scripted\r\n\r\n");
    // 23 bytes with a blank-line sequence in the middle. A relay that still parsed heads after the
    // tunnel opened would act on that sequence.
    const QByteArray tlsLike("\x16\x03\x01 hello\r\n\r\nnot parsed", 23);
    ASSERT_TRUE(SendAll(c.Fd, tlsLike));
    // GatewayScript echoes tunnel bytes, so reading up to "parsed" must return exactly the bytes
    // sent.
    EXPECT_EQ(ReadUntil(c.Fd, "parsed", 10000), tlsLike);
    // The gateway got the client's CONNECT head with only the Proxy-Authorization line added,
    // followed by the tunnel bytes.
    EXPECT_EQ(gateway.Recorded(), "CONNECT secure.example:443 HTTP/1.1\r\nHost: secure.example:443\r\n"
                                  "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n" +
                                      tlsLike);
}

TEST_F(RelayE2E, LocalProxyWithBasicAuthTunnelsToTheGateway) {
    Tinyproxy gateway, local;
    ASSERT_TRUE(gateway.Start(dir.path()));
    // This local proxy demands Basic credentials, and the relay supplies them from
    // SetLocalProxyUserPass.
    ASSERT_TRUE(local.Start(dir.path(), QStringLiteral("BasicAuth user pass")));
    relay.SetGatewayProxy(Local(gateway.Port()));
    relay.SetLocalProxy(Local(local.Port()));
    relay.SetLocalProxyUserPass(QStringLiteral("user:pass"));
    relay.SetGatewayHosts({QStringLiteral(".")});
    StartRelay();
    int status = -1;
    const QByteArray echo = Curl({QStringLiteral("-x"), Proxy(), Url("127.0.0.1", "/echo")}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(echo.startsWith("GET /echo\n")) << echo.constData();
    // The local proxy's log shows a CONNECT to the gateway's port: the relay reaches the gateway
    // through a tunnel across the local proxy.
    EXPECT_TRUE(ReadFile(local.LogFile()).contains(QStringLiteral("CONNECT 127.0.0.1:%1").arg(gateway.Port()).toUtf8()))
        << ReadFile(local.LogFile()).constData();
    // Inside that tunnel the relay still talks to the gateway in absolute form.
    EXPECT_TRUE(ReadFile(gateway.LogFile()).contains(QStringLiteral("GET %1 HTTP/1.1").arg(Url("127.0.0.1", "/echo")).toUtf8()))
        << ReadFile(gateway.LogFile()).constData();

    // Wrong credentials: the browser gets the local proxy's refusal in lower case, then the end.
    relay.SetActive(false);
    relay.SetLocalProxyUserPass(QStringLiteral("user:wrong"));
    relay.SetActive(true);
    // Reactivation may bind another port, so the port is read again before connecting.
    port = relay.Bindings()[0].Port;
    Client c(port);
    ASSERT_TRUE(SendAll(c.Fd, Get("127.0.0.1", "/hello")));
    bool closed = false;
    // Collects everything until the relay closes the connection, for at most 15 seconds, and sets
    // closed when it did close.
    const QByteArray refusal = ReadUntilClosed(c.Fd, 15000, &closed);
    EXPECT_TRUE(closed);
    // tinyproxy refuses a CONNECT with 401 and WWW-Authenticate (other proxies say 407).
    EXPECT_TRUE(refusal.startsWith("http/1.0 401 unauthorized\r\n")) << refusal.constData();
    EXPECT_TRUE(refusal.contains("\r\nwww-authenticate: basic realm=\"tinyproxy\"\r\n")) << refusal.constData();
    // The whole answer is in lower case, headers and body included, not just the status line.
    EXPECT_EQ(refusal, refusal.toLower());
}

TEST_F(RelayE2E, AnUpstreamThatNeverAnswersTheTunnelRequestEndsTheConnection) {
    // This peer reads the tunnel request and then stays silent until the relay gives up and
    // closes.
    ScriptedPeer silent([](int Fd, ScriptedPeer &Peer) {
        Peer.Record(ReadUntil(Fd, "\r\n\r\n", 30000));
        ReadUntilClosed(Fd, 30000);
    });
    // A 1500 budget lets the relay time out well within the 20000 limit of the read below.
    relay.ConnectBudget = 1500;
    relay.SetLocalProxy(Local(silent.Port()));
    // gw.example is never looked up here: the relay only asks the local proxy for a tunnel to it,
    // as the recorded CONNECT line shows.
    relay.SetGatewayProxy(QStringLiteral("gw.example:8080"));
    relay.SetGatewayHosts({QStringLiteral(".")});
    StartRelay();
    Client c(port);
    ASSERT_TRUE(SendAll(c.Fd, "GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\n\r\n"));
    bool closed = false;
    const QByteArray answer = ReadUntilClosed(c.Fd, 20000, &closed);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 504 Gateway Timeout\r\n")) << answer.constData();
    // The timeout page names the local proxy, which is the hop that did not answer.
    EXPECT_TRUE(answer.contains(QStringLiteral("the local proxy 127.0.0.1:%1").arg(silent.Port()).toUtf8()));
    EXPECT_TRUE(closed);
    // No credentials: the tunnel request is the CONNECT line and the blank line, nothing else.
    EXPECT_EQ(silent.Recorded(), "CONNECT gw.example:8080 HTTP/1.1\r\n\r\n");
}

TEST_F(RelayE2E, AnUpstreamThatRefusesTheTunnelIsPassedOnInLowerCase) {
    ScriptedPeer refusing([](int Fd, ScriptedPeer &Peer) {
        Peer.Record(ReadUntil(Fd, "\r\n\r\n", 30000));
        // The relay is offered a plain 200 OK with an extra header instead of a tunnel. The
        // expectation below shows it passes this answer on in lower case and closes.
        SendAll(Fd, "HTTP/1.1 200 OK\r\nX-Note: Not A Tunnel\r\n\r\n");
        ReadUntilClosed(Fd, 30000);
    });
    relay.SetLocalProxy(Local(refusing.Port()));
    relay.SetLocalProxyUserPass(QStringLiteral("user:pass"));
    relay.SetGatewayProxy(QStringLiteral("gw.example:8080"));
    relay.SetGatewayHosts({QStringLiteral(".")});
    StartRelay();
    Client c(port);
    ASSERT_TRUE(SendAll(c.Fd, "GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\n\r\n"));
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(c.Fd, 20000, &closed), "http/1.1 200 ok\r\nx-note: not a tunnel\r\n\r\n");
    EXPECT_TRUE(closed);
    // With local credentials set, the tunnel request carries one Proxy-Authorization line and
    // still has no Host line.
    EXPECT_EQ(refusing.Recorded(), "CONNECT gw.example:8080 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
}

TEST_F(RelayE2E, AClientThatSendsNothingIsClosedWithoutAReplyAfterTheIdleTime) {
    // 1500 is short enough for the relay to close this silent client well within the 10000 limit
    // of the read below.
    relay.SetIdleTimeOut(1500);
    StartRelay();
    Client c(port);
    bool closed = false;
    // An empty result plus closed means the relay sent no bytes at all, not even an error page.
    EXPECT_EQ(ReadUntilClosed(c.Fd, 10000, &closed), QByteArray());
    EXPECT_TRUE(closed);
}

TEST_F(RelayE2E, AConnectToAClosedPortDoesNotDisturbOtherConnections) {
    StartRelay();
    Client tunnel(port);
    const QByteArray authority = "localhost:" + QByteArray::number(origin.Port());
    // A CONNECT head with no Host line is enough for the relay to open a tunnel.
    ASSERT_TRUE(SendAll(tunnel.Fd, "CONNECT " + authority + " HTTP/1.1\r\n\r\n"));
    ASSERT_EQ(ReadUntil(tunnel.Fd, "\r\n\r\n", 10000), Established);

    Client refused(port);
    // A port with nothing listening, so the relay's connection to it is refused.
    const QByteArray closedAuthority = "localhost:" + QByteArray::number(FreeTcpPort());
    ASSERT_TRUE(SendAll(refused.Fd, "GET http://" + closedAuthority + "/ HTTP/1.1\r\nHost: " + closedAuthority + "\r\n\r\n"));
    bool closed = false;
    const QByteArray answer = ReadUntilClosed(refused.Fd, 10000, &closed);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 502 Bad Gateway\r\n")) << answer.constData();
    // The relay's page names the site as host:port.
    EXPECT_TRUE(answer.contains("the site " + closedAuthority)) << answer.constData();
    EXPECT_TRUE(closed);

    // The tunnel opened before the refused request still carries traffic.
    ASSERT_TRUE(SendAll(tunnel.Fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(ReadResponse(tunnel.Fd).endsWith("hello from origin\n"));
    // A fresh connection through curl is also served, so the relay as a whole is unaffected.
    EXPECT_EQ(Curl({QStringLiteral("-x"), Proxy(), Url("localhost", "/hello")}), "hello from origin\n");
}

// HTTP/1.1 as real clients speak it, on both routes: straight to the sites, and via a tinyproxy
// gateway. Two origins stand for two sites; each answer names the origin that gave it.
class RelayHttp : public RelayE2E, public ::testing::WithParamInterface<bool> {
protected:
    // A second origin stands in for a second site. A gateway is started only in ViaGateway runs,
    // and StartRelay comes last so that all settings are in place before listening.
    void SetUp() override {
        RelayE2E::SetUp();
        ASSERT_TRUE(second.Start());
        if (ViaGateway()) {
            ASSERT_TRUE(gateway.Start(dir.path()));
            relay.SetGatewayProxy(Local(gateway.Port()));
            relay.SetGatewayHosts({QStringLiteral(".")});
        }
        StartRelay();
    }
    // GetParam() is false in Direct runs and true in ViaGateway runs.
    bool ViaGateway() const { return GetParam(); }
    // Dotted names go via the gateway, dot-less ones straight to the site.
    QByteArray Authority(const Origin &O) const {
        return (ViaGateway() ? "127.0.0.1:" : "localhost:") + QByteArray::number(O.Port());
    }
    QString SiteUrl(const Origin &O, const char *Path) const {
        return QString::fromLatin1("http://" + Authority(O) + Path);
    }
    // Extra holds ready-made header lines, each ending in \r\n; the blank line that ends the head
    // is appended after it.
    QByteArray Request(const char *Method, const Origin &O, const char *Path, const QByteArray &Extra = {}) const {
        return QByteArray(Method) + " http://" + Authority(O) + Path + " HTTP/1.1\r\nHost: " + Authority(O) + "\r\n" +
               Extra + "\r\n";
    }
    // Puts -x and the relay's address before the given curl arguments.
    QStringList ViaRelay(const QStringList &Args) const { return QStringList{QStringLiteral("-x"), Proxy()} + Args; }

    // A second site on its own port; answers are told apart by their X-Origin-Port header.
    Origin second;
    // Started and used only in ViaGateway runs.
    Tinyproxy gateway;
};

// Test names get the suffix Direct or ViaGateway according to the parameter.
INSTANTIATE_TEST_SUITE_P(Routes, RelayHttp, ::testing::Values(false, true),
                         [](const auto &Info) { return Info.param ? "ViaGateway" : "Direct"; });

TEST_P(RelayHttp, CurlKeepsOneConnectionAcrossTwoSitesAndEachAnswerComesFromItsOwn) {
    int status = -1;
    // One curl run fetches all three URLs, so curl may keep its connection to the relay. -i
    // includes the headers, which makes X-Origin-Port readable.
    const QByteArray out = Curl(ViaRelay({QStringLiteral("-i"), SiteUrl(origin, "/echo"), SiteUrl(second, "/echo"),
                                          SiteUrl(origin, "/hello"), QStringLiteral("-w"),
                                          QStringLiteral("[connects %{num_connects}]")}),
                                &status);
    EXPECT_EQ(status, 0);
    // Each answer is followed by the number of connections curl opened for it.
    const QList<QByteArray> answers = out.split('[');
    ASSERT_EQ(answers.size(), 4) << out.constData();
    EXPECT_EQ(HeaderValue(answers[0], "X-Origin-Port"), QByteArray::number(origin.Port()));
    EXPECT_EQ(HeaderValue(answers[1], "X-Origin-Port"), QByteArray::number(second.Port()));
    EXPECT_TRUE(answers[2].endsWith("hello from origin\n")) << answers[2].constData();
    // One connection to the relay served all three.
    EXPECT_TRUE(answers[1].startsWith("connects 1]")) << out.constData();
    EXPECT_TRUE(answers[2].startsWith("connects 0]")) << out.constData();
    EXPECT_TRUE(answers[3].startsWith("connects 0]")) << out.constData();
}

TEST_P(RelayHttp, PipelinedRequestsEachReachTheirOwnSite) {
    // The middle POST's body is "GET /x HTTP/1.1", exactly 15 bytes, matching its Content-Length.
    // It looks like a request line, so miscounting the body would turn it into a fourth request.
    Client c(port);
    // Three requests in one write, to two sites; the middle one carries a body.
    ASSERT_TRUE(SendAll(c.Fd, Request("GET", origin, "/echo") +
                                  Request("POST", second, "/echo", "Content-Length: 15\r\n") + "GET /x HTTP/1.1" +
                                  Request("GET", origin, "/hello")));
    // The answers may arrive in one read: they are told apart by their status lines.
    const QByteArray all = ReadUntil(c.Fd, "hello from origin\n", 10000);
    QList<QByteArray> parts;
    // Splits at each "HTTP/1.1 " with its space. The middle echo ends in "GET /x HTTP/1.1" without
    // a trailing space, so it is not mistaken for a status line.
    for (qsizetype at = all.indexOf("HTTP/1.1 "); at >= 0;) {
        const qsizetype next = all.indexOf("HTTP/1.1 ", at + 1);
        parts << all.mid(at, next < 0 ? -1 : next - at);
        at = next;
    }
    ASSERT_EQ(parts.size(), 3) << all.constData();
    const QByteArray &first = parts[0], &middle = parts[1], &last = parts[2];
    EXPECT_EQ(HeaderValue(first, "X-Origin-Port"), QByteArray::number(origin.Port())) << first.constData();
    EXPECT_EQ(HeaderValue(middle, "X-Origin-Port"), QByteArray::number(second.Port())) << middle.constData();
    // The 15 bytes reached the second site as the POST's body.
    EXPECT_TRUE(middle.endsWith("\nGET /x HTTP/1.1")) << middle.constData();
    EXPECT_TRUE(last.endsWith("hello from origin\n")) << last.constData();
}

TEST_P(RelayHttp, HeadersAndBodiesReachTheSiteByteForByte) {
    // The site's own address in Origin, Referer and the body: all of it arrives as sent.
    const QByteArray site = "http://" + Authority(origin);
    const QByteArray body = "next=" + site + "/after&back=" + site;
    int status = -1;
    const QByteArray echo =
        Curl(ViaRelay({QStringLiteral("-H"), QString::fromLatin1("Origin: " + site), QStringLiteral("-e"),
                       QString::fromLatin1(site + "/form.html"), QStringLiteral("--data-binary"), QString::fromLatin1(body),
                       SiteUrl(origin, "/echo")}),
             &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(echo.startsWith("POST /echo\n")) << echo.constData();
    EXPECT_TRUE(echo.contains("\nOrigin: " + site + "\n")) << echo.constData();
    EXPECT_TRUE(echo.contains("\nReferer: " + site + "/form.html\n")) << echo.constData();
    EXPECT_TRUE(echo.endsWith("\n\n" + body)) << echo.constData();
}

TEST_P(RelayHttp, LargeUploadsWithExpectContinueAndInChunks) {
    // Appends "0,", "1,", "2,", ... until the payload reaches at least 3 MiB.
    QByteArray payload;
    for (int i = 0; payload.size() < 3 * 1024 * 1024; ++i)
        payload += QByteArray::number(i) + ',';
    const QString file = dir.filePath(QStringLiteral("upload.bin"));
    testsupport::WriteFile(file, payload);
    // (Not a form: the origin caps form bodies at 8 KiB.)
    const QStringList ways[] = {
        {QStringLiteral("-H"), QStringLiteral("Expect: 100-continue")},
        {QStringLiteral("-H"), QStringLiteral("Transfer-Encoding: chunked")},
    };
    const QStringList binary{QStringLiteral("-H"), QStringLiteral("Content-Type: application/octet-stream")};
    // Each way runs as its own upload. With Expect: 100-continue, curl holds the body back until
    // an interim answer arrives or it stops waiting.
    for (const QStringList &way : ways) {
        int status = -1;
        const QByteArray echo = Curl(
            ViaRelay(way + binary + QStringList{QStringLiteral("--data-binary"), QLatin1Char('@') + file, SiteUrl(origin, "/echo")}),
            &status);
        EXPECT_EQ(status, 0) << way.join(u' ').toStdString();
        // Only the first 400 bytes are printed, to keep a failure readable with a 3 MiB echo.
        EXPECT_TRUE(echo.endsWith("\n\n" + payload)) << way.join(u' ').toStdString() << ": " << echo.left(400).constData();
    }
}

TEST_P(RelayHttp, AHeadInPiecesIsReadWholeAndAnOversizedOneGets431) {
    Client c(port);
    // A Cookie line of 6000 bytes makes the request a little over 6000 bytes, so it is sent in
    // three writes starting at 0, 2500 and 5000.
    const QByteArray request = Request("GET", origin, "/hello", "Cookie: " + QByteArray(6000, 'c') + "\r\n");
    for (qsizetype at = 0; at < request.size(); at += 2500) {
        ASSERT_TRUE(SendAll(c.Fd, request.mid(at, 2500)));
        // The 50 ms pause makes the pieces arrive as separate reads, so the relay must join them
        // into one head.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ReadResponse(c.Fd).endsWith("hello from origin\n"));

    int status = -1;
    // A 102400-byte Cookie line exceeds the head size the relay accepts. curl still exits 0
    // because, without -f, an HTTP error does not fail the transfer.
    const QByteArray big = Curl(ViaRelay({QStringLiteral("-H"), QStringLiteral("Cookie: ") + QString(100 * 1024, u'c'),
                                          QStringLiteral("-w"), QStringLiteral("%{http_code}"), SiteUrl(origin, "/hello")}),
                                &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(big.endsWith("431")) << big.right(200).constData();
}

TEST_P(RelayHttp, Http10WithAndWithoutHost) {
    int status = -1;
    // -0 makes curl speak HTTP/1.0, which still sends a Host line.
    EXPECT_EQ(Curl(ViaRelay({QStringLiteral("-0"), SiteUrl(origin, "/hello")}), &status), "hello from origin\n");
    EXPECT_EQ(status, 0);
    Client c(port);
    // An HTTP/1.0 request with no Host line: the destination comes only from the absolute URL.
    ASSERT_TRUE(SendAll(c.Fd, "GET http://" + Authority(origin) + "/hello HTTP/1.0\r\n\r\n"));
    bool closed = false;
    const QByteArray answer = ReadUntilClosed(c.Fd, 10000, &closed);
    EXPECT_TRUE(answer.endsWith("hello from origin\n")) << answer.constData();
    // With no keep-alive on HTTP/1.0, the relay closes after the answer.
    EXPECT_TRUE(closed);
}

TEST_P(RelayHttp, HeadsThatCouldBeReadTwoWaysGet400AndGoNowhere) {
    // Four heads: Content-Length together with chunked encoding, followed by a second request
    // hidden behind a zero chunk; two different Content-Length values; a chunk size that is not
    // hexadecimal; and an origin-form target with no Host, so there is no destination.
    const QByteArray bad[] = {
        Request("POST", origin, "/echo", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
        Request("POST", origin, "/echo", "Content-Length: 5\r\nContent-Length: 50\r\n") + "hello",
        Request("POST", origin, "/echo", "Transfer-Encoding: chunked\r\n") + "zz\r\nhello\r\n0\r\n\r\n",
        "GET /no-host HTTP/1.1\r\n\r\n",
    };
    for (const QByteArray &request : bad) {
        // A fresh connection per case, because the relay closes after each 400.
        Client c(port);
        ASSERT_TRUE(SendAll(c.Fd, request));
        bool closed = false;
        const QByteArray answer = ReadUntilClosed(c.Fd, 10000, &closed);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 400 Bad Request\r\n")) << request.constData() << answer.constData();
        EXPECT_TRUE(closed);
    }
    if (ViaGateway()) {
        // On the gateway route, none of the /echo requests may appear in tinyproxy's log.
        EXPECT_FALSE(ReadFile(gateway.LogFile()).contains("/echo")) << "nothing of them reached the gateway";
    }
}

TEST_P(RelayHttp, ARequestForTheRelayItselfIsRefusedWithAnAnswer) {
    // A thread count taken before the requests, so a loop inside the relay would show up as
    // growth.
    const int threads = testsupport::ThreadCount();
    // Both the name and the address the relay is bound to, with the relay's own port.
    for (const char *host : {"localhost", "127.0.0.1"}) {
        int status = -1;
        const QByteArray page = Curl(ViaRelay({QStringLiteral("-w"), QStringLiteral("%{http_code}"),
                                               QStringLiteral("http://%1:%2/").arg(QLatin1String(host)).arg(port)}),
                                     &status);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(page.endsWith("508")) << host << ": " << page.constData();
        EXPECT_TRUE(page.contains("this relay itself")) << page.constData();
    }
    // Other spellings of this machine's loopback, as a page can write them (0.0.0.0 reaches the
    // loopback too): refused as well, on both routes. Through a gateway on this machine any of
    // them would come back here, from the gateway, again and again.
    for (const char *host : {"LOCALHOST", "0.0.0.0", "[::ffff:127.0.0.1]", "127.1", "2130706433", "0x7f000001"}) {
        Client c(port);
        const QByteArray authority = QByteArray(host) + ':' + QByteArray::number(port);
        // Connection: close lets ReadUntilClosed end as soon as the relay has answered.
        ASSERT_TRUE(SendAll(c.Fd, "GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority +
                                      "\r\nConnection: close\r\n\r\n"));
        const QByteArray answer = ReadUntilClosed(c.Fd, 10000);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 508 ")) << host << ": " << answer.constData();
    }
    // Nothing goes round in circles behind the answer.
    EXPECT_TRUE(Eventually([&] { return relay.ConnectionCount() == 0; }));
    EXPECT_LE(testsupport::ThreadCount(), threads + 2);
}

// A gateway on this machine that looks a name up as the loopback (localtest.me, a hosts-file
// alias) connects back to the relay and sends it the request in origin form. The relay cannot
// know the name, but it knows the request came to it as to the server: it answers 508 there, and
// nothing goes round. The scripted gateway takes every name for 127.0.0.1.
TEST_F(RelayE2E, ANameALocalGatewayTakesForTheLoopbackEndsAtTheFirstReturn) {
    // Counts the heads the gateway received; each one would be another round trip.
    std::atomic<int> hops{0};
    ScriptedPeer gateway([&hops](int Fd, ScriptedPeer &) {
        const QByteArray head = ReadUntil(Fd, "\r\n\r\n", 5000);
        ++hops;
        // "GET http://name:port/path HTTP/1.1"
        const QByteArray target = head.left(head.indexOf("\r\n")).split(' ').value(1);
        const QByteArray authority = target.mid(7, target.indexOf('/', 7) - 7);
        const QByteArray path = target.mid(7 + authority.size());
        // Takes the port after the last colon, which here is the relay's own port, and connects
        // back to it.
        const int back = ConnectTo(authority.mid(authority.lastIndexOf(':') + 1).toInt());
        if (back < 0)
            return;
        // Sends an origin-form request to the relay, as a gateway that took the name for the
        // loopback would.
        SendAll(back, "GET " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n");
        // Whatever the relay answers is passed back unchanged on the gateway's side.
        SendAll(Fd, ReadUntilClosed(back, 10000));
        ::close(back);
    });
    relay.SetGatewayProxy(Local(gateway.Port()));
    relay.SetGatewayHosts({QStringLiteral(".")});
    StartRelay();
    const int threads = testsupport::ThreadCount();
    Client c(port);
    const QByteArray authority = "looped.test:" + QByteArray::number(port);
    ASSERT_TRUE(SendAll(c.Fd, "GET http://" + authority + "/img.png HTTP/1.1\r\nHost: " + authority +
                                  "\r\nConnection: close\r\n\r\n"));
    const QByteArray answer = ReadUntilClosed(c.Fd, 20000);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 508 ")) << answer.left(300).constData();
    // Exactly one head reached the gateway: the relay answered the returning request itself
    // instead of sending it out again.
    EXPECT_EQ(hops.load(), 1) << "the request went round";
    EXPECT_TRUE(Eventually([&] { return relay.ConnectionCount() == 0; }));
    // Up to four extra threads are allowed for the scripted peer and the connections still
    // closing.
    EXPECT_LE(testsupport::ThreadCount(), threads + 4);
}

TEST_P(RelayHttp, BytesSentWithTheConnectHeadGoThroughTheTunnel) {
    Client c(port);
    // The CONNECT head and the first request inside the tunnel arrive in one write, so the relay
    // must forward the bytes that follow the head.
    ASSERT_TRUE(SendAll(c.Fd, "CONNECT " + Authority(origin) + " HTTP/1.1\r\nHost: " + Authority(origin) +
                                  "\r\n\r\nGET /hello HTTP/1.1\r\nHost: in-tunnel\r\n\r\n"));
    // The tunnel's answer and the page's answer may come in one read.
    const QByteArray got = ReadUntil(c.Fd, "hello from origin\n", 10000);
    // Checks only the first line for " 200 ", since the relay and tinyproxy answer with different
    // versions and texts.
    EXPECT_TRUE(got.startsWith("HTTP/1.") && got.left(got.indexOf("\r\n")).contains(" 200 ")) << got.constData();
    EXPECT_TRUE(got.endsWith("\r\n\r\nhello from origin\n")) << got.constData();
}

TEST_P(RelayHttp, ASiteThatIsNotThereGetsAPageNamingIt) {
    // A port with nothing listening on it.
    const int closedPort = FreeTcpPort();
    int status = -1;
    const QByteArray page =
        Curl(ViaRelay({QStringLiteral("-w"), QStringLiteral("%{http_code}"),
                       QString::fromLatin1((ViaGateway() ? "http://127.0.0.1:" : "http://localhost:") +
                                           QByteArray::number(closedPort) + "/")}),
             &status);
    EXPECT_EQ(status, 0);
    // Directly the relay names the site; via the gateway, the gateway's own error page passes unchanged.
    if (ViaGateway()) {
        EXPECT_TRUE(page.contains("tinyproxy")) << page.constData();
        // tinyproxy reports the refused site with its own 500 page, which arrives as tinyproxy
        // wrote it.
        EXPECT_TRUE(page.endsWith("500")) << page.constData();
    } else {
        EXPECT_TRUE(page.endsWith("502")) << page.constData();
        EXPECT_TRUE(page.contains("the site localhost:" + QByteArray::number(closedPort))) << page.constData();
    }
}

TEST_F(RelayE2E, AGatewaysOwnRefusalPassesUnchanged) {
    Tinyproxy gateway;
    // This gateway wants credentials and the relay has none to give.
    ASSERT_TRUE(gateway.Start(dir.path(), QStringLiteral("BasicAuth user pass")));
    relay.SetGatewayProxy(Local(gateway.Port()));
    relay.SetGatewayHosts({QStringLiteral(".")});
    StartRelay();
    Client c(port);
    ASSERT_TRUE(SendAll(c.Fd, Get("127.0.0.1", "/hello")));
    const QByteArray answer = ReadResponse(c.Fd);
    // Either status is accepted, as long as it arrives with tinyproxy's text.
    EXPECT_TRUE(answer.startsWith("HTTP/1.0 401 Unauthorized\r\n") || answer.startsWith("HTTP/1.0 407 "))
        << answer.constData();
    EXPECT_TRUE(answer.contains("tinyproxy")) << answer.constData();
}

TEST_F(RelayE2E, AnIPv6LiteralHostIsReached) {
    Origin v6;
    // An origin bound to the IPv6 loopback only, so reaching it proves the literal was used.
    ASSERT_TRUE(v6.Start(QStringLiteral("::1")));
    StartRelay();
    int status = -1;
    EXPECT_EQ(Curl({QStringLiteral("-x"), Proxy(), QStringLiteral("http://[::1]:%1/hello").arg(v6.Port())}, &status),
              "hello from origin\n");
    EXPECT_EQ(status, 0);
    Client c(port);
    const QByteArray authority = "[::1]:" + QByteArray::number(v6.Port());
    // A bracketed literal in CONNECT, with the first request inside the tunnel sent in the same
    // write.
    ASSERT_TRUE(SendAll(c.Fd, "CONNECT " + authority + " HTTP/1.1\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    const QByteArray got = ReadUntil(c.Fd, "hello from origin\n", 10000);
    EXPECT_TRUE(got.startsWith(Established)) << got.constData();
    EXPECT_TRUE(got.endsWith("\r\n\r\nhello from origin\n")) << got.constData();
}

TEST_F(RelayE2E, APreconnectedSocketIsStillServedTenSecondsLater) {
    StartRelay();
    Client c(port);
    // The connection sits ten seconds without a byte before the request, under the relay's default
    // settings.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    ASSERT_TRUE(SendAll(c.Fd, Get("localhost", "/hello")));
    EXPECT_TRUE(ReadResponse(c.Fd).endsWith("hello from origin\n"));
}

TEST_F(RelayE2E, IdleSocketsBeyondHalfTheCapAreLetGoSoon) {
    // With a cap of 4, half the cap is 2.
    relay.SetMaxConnections(4);
    StartRelay();
    // Three sockets wait for a request, more than half the cap: within seconds rather than the
    // minute an idle socket may wait, one of them is let go, and two keep waiting.
    Client idle1(port), idle2(port), idle3(port);
    // All three sockets must be counted before the test waits for one of them to be let go.
    ASSERT_TRUE(Eventually([&] { return relay.ConnectionCount() == 3; }));
    bool two = false;
    // Retries up to three times, so the relay has about thirty seconds in all.
    for (int i = 0; i < 3 && !two; ++i) // Eventually waits ten seconds at a time
        two = Eventually([&] { return relay.ConnectionCount() == 2; });
    EXPECT_TRUE(two);
    // A socket opened after the release is served normally.
    Client fresh(port);
    ASSERT_TRUE(SendAll(fresh.Fd, Get("localhost", "/hello")));
    EXPECT_TRUE(ReadResponse(fresh.Fd).endsWith("hello from origin\n"));
}

TEST_F(RelayE2E, BeyondTheConnectionCapANewConnectionGets503) {
    // A cap of 2, so the third connection is over it.
    relay.SetMaxConnections(2);
    StartRelay();
    Client a(port), b(port);
    ASSERT_TRUE(Eventually([&] { return relay.ConnectionCount() == 2; }));
    Client c(port);
    bool closed = false;
    const QByteArray answer = ReadUntilClosed(c.Fd, 10000, &closed);
    // The connection over the cap is answered with 503 and closed.
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 503 Service Unavailable\r\n")) << answer.constData();
    EXPECT_TRUE(closed);
    // The connections within the cap are served as ever.
    ASSERT_TRUE(SendAll(a.Fd, Get("localhost", "/hello")));
    EXPECT_TRUE(ReadResponse(a.Fd).endsWith("hello from origin\n"));
}

// HTTPS through the relay's tunnel (and the gateway's): curl speaks TLS to a TLS origin.
TEST_P(RelayHttp, HttpsPagesComeThroughTheTunnel) {
    // Both files go into dir and vanish with the fixture.
    const QString cert = dir.filePath(QStringLiteral("origin.pem")), key = dir.filePath(QStringLiteral("origin.key"));
    ASSERT_TRUE(MakeOriginCertificate(QStringLiteral("localhost"), QStringLiteral("DNS:localhost,IP:127.0.0.1"), cert, key));
    Origin secure;
    ASSERT_TRUE(secure.StartTls(cert, key));
    int status = -1;
    const QByteArray page = Curl(
        ViaRelay({QStringLiteral("--cacert"), cert, QString::fromLatin1("https://" + Authority(secure) + "/echo")}),
        &status);
    // A failed TLS handshake or tunnel shows up as a non-zero curl exit code.
    EXPECT_EQ(status, 0) << "curl exit status";
    EXPECT_TRUE(page.startsWith("GET /echo\n")) << page.constData();
}

// git clones over smart HTTP (git http-backend): reference discovery, then the pack negotiation
// as a POST, on one kept connection.
TEST_P(RelayHttp, GitClonesOverSmartHttp) {
    // root is what the git server serves; work is where the commit is made.
    const QString root = dir.filePath(QStringLiteral("git"));
    const QString work = dir.filePath(QStringLiteral("work"));
    QDir().mkpath(root);
    // The name, e-mail and default branch are set per call, so the test needs no git configuration
    // of its own.
    const auto git = [](const QStringList &Args) {
        return testsupport::RunProgram(QStringLiteral("git"),
                                       QStringList{QStringLiteral("-c"), QStringLiteral("user.name=relay"),
                                                   QStringLiteral("-c"), QStringLiteral("user.email=relay@localhost"),
                                                   QStringLiteral("-c"), QStringLiteral("init.defaultBranch=main")} +
                                           Args);
    };
    ASSERT_EQ(git({QStringLiteral("init"), QStringLiteral("-q"), work}), 0);
    // A 200000-byte file, large enough that the pack has to cross more than one read.
    testsupport::WriteFile(work + QStringLiteral("/file.txt"), QByteArray(200000, 'g') + "\nend\n");
    ASSERT_EQ(git({QStringLiteral("-C"), work, QStringLiteral("add"), QStringLiteral(".")}), 0);
    ASSERT_EQ(git({QStringLiteral("-C"), work, QStringLiteral("commit"), QStringLiteral("-qm"), QStringLiteral("one")}), 0);
    // The bare copy is what the HTTP server exposes as repo.git.
    ASSERT_EQ(git({QStringLiteral("clone"), QStringLiteral("-q"), QStringLiteral("--bare"), work,
                   root + QStringLiteral("/repo.git")}),
              0);

    testsupport::ChildProcess server;
    const int gitPort = FreeTcpPort();
    // Starts the helper script with the port and the root, and writes its output to a log in dir.
    ASSERT_TRUE(server.Start(QStringLiteral("/usr/bin/python3"),
                             {testsupport::DataPath(QStringLiteral("e2e"), QStringLiteral("git-http.py")),
                              QString::number(gitPort), root},
                             dir.filePath(QStringLiteral("git-http.log"))));
    // The clone must not start before the server listens.
    ASSERT_TRUE(testsupport::WaitForPort(gitPort));
    // The same choice of host as Authority: dotted via the gateway, dot-less direct.
    const QString url = QStringLiteral("http://%1:%2/repo.git")
                            .arg(ViaGateway() ? QStringLiteral("127.0.0.1") : QStringLiteral("localhost"))
                            .arg(gitPort);
    const QString clone = dir.filePath(QStringLiteral("clone"));
    QByteArray out, err;
    // http.proxy sends every request git makes through the relay.
    EXPECT_EQ(testsupport::RunProgram(QStringLiteral("git"),
                                      {QStringLiteral("-c"), QStringLiteral("http.proxy=http://") + Proxy(),
                                       QStringLiteral("clone"), QStringLiteral("-q"), url, clone},
                                      &out, &err),
              0)
        << err.constData();
    // The file's last line arriving shows that the whole pack came through.
    EXPECT_TRUE(ReadFile(clone + QStringLiteral("/file.txt")).endsWith("\nend\n"));
}

// Headless Chromium loads a page whose picture comes from a second origin and whose script posts
// back to the first; Origin, Referer and body reach the site as the browser sent them. Names with
// a letter go to a dead gateway, so nothing the browser does in the background leaves the machine.
TEST_F(RelayE2E, ChromiumLoadsAPageFromTwoOriginsThroughTheRelay) {
    // Skips the test when chromium is not installed.
    RELAYVANE_REQUIRE_PROGRAM("chromium");
    const QString chromium = testsupport::FindProgram(QStringLiteral("chromium"));
    Origin second;
    ASSERT_TRUE(second.Start());
    // Port 1 has no listener here, so anything sent to this gateway fails locally.
    relay.SetGatewayProxy(QStringLiteral("127.0.0.1:1"));
    // Splitting on an empty separator gives each letter as its own entry, and SkipEmptyParts drops
    // the empty ends. That leaves 26 entries, "a" to "z", so any host with a letter goes to the
    // dead gateway and numeric addresses go direct.
    relay.SetGatewayHosts(QString::fromLatin1("abcdefghijklmnopqrstuvwxyz").split(QString(), Qt::SkipEmptyParts));
    std::mutex routedLock;
    QStringList routed;
    // The callback can run on relay threads, so the list is guarded by the mutex.
    relay.SetOnDebugData([&](const QString &Text) {
        if (Text.startsWith(QLatin1String("REQUEST WILL BE"))) {
            std::lock_guard<std::mutex> g(routedLock);
            routed << Text;
        }
    });
    StartRelay();
    const QByteArray self = "http://127.0.0.1:" + QByteArray::number(origin.Port());
    QByteArray dom, err;
    // --proxy-bypass-list=<-loopback> makes Chromium send loopback addresses through the proxy
    // too. The run is allowed 90 seconds.
    const int status = testsupport::RunProgram(
        chromium,
        {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
         QStringLiteral("--no-first-run"), QStringLiteral("--no-default-browser-check"),
         QStringLiteral("--disable-background-networking"), QStringLiteral("--disable-component-update"),
         QStringLiteral("--disable-sync"), QStringLiteral("--disable-extensions"), QStringLiteral("--disable-breakpad"),
         QStringLiteral("--disable-domain-reliability"), QStringLiteral("--metrics-recording-only"),
         QStringLiteral("--user-data-dir=") + dir.filePath(QStringLiteral("chromium")),
         QStringLiteral("--proxy-server=http://") + Proxy(), QStringLiteral("--proxy-bypass-list=<-loopback>"),
         QStringLiteral("--dump-dom"), QString::fromLatin1(self + "/page?other=" + QByteArray::number(second.Port()))},
        &dom, &err, QByteArray(), std::chrono::seconds(90));
    EXPECT_EQ(status, 0) << err.left(2000).constData();
    // data-pic becomes "loaded" only if the picture from the second origin arrived.
    EXPECT_TRUE(dom.contains("data-pic=\"loaded\"")) << dom.constData();
    EXPECT_TRUE(dom.contains("data-echo=\"POST /echo\n")) << dom.constData();
    // The Host line as the origin echoed it for the script's post.
    EXPECT_TRUE(dom.contains("\nHost: 127.0.0.1:" + QByteArray::number(origin.Port()) + "\n")) << dom.constData();
    EXPECT_TRUE(dom.contains("\nOrigin: " + self + "\n")) << dom.constData();
    EXPECT_TRUE(dom.contains("\nReferer: " + self + "/page?other=")) << dom.constData();
    // The posted body begins with back= followed by the page's own address.
    EXPECT_TRUE(dom.contains("\n\nback=" + self + "/page?other=")) << dom.constData();
    // Page, picture and post all came through the relay.
    relay.SetActive(false);
    EXPECT_GE(routed.count(QStringLiteral("REQUEST WILL BE SEND DIRECTLY (127.0.0.1)")), 3) << routed.join(u'\n').toStdString();
}

// A WebSocket handshake through the relay, plain (Upgrade) and inside a CONNECT tunnel, with the
// first frame in the same write as the handshake: the echo must come back through.
TEST_F(RelayE2E, WebSocketsPassOverUpgradeAndOverConnect) {
    testsupport::ChildProcess server;
    const int wsPort = FreeTcpPort();
    ASSERT_TRUE(server.Start(QStringLiteral("/usr/bin/python3"),
                             {testsupport::DataPath(QStringLiteral("e2e"), QStringLiteral("ws-echo.py")),
                              QString::number(wsPort)},
                             dir.filePath(QStringLiteral("ws-echo.log"))));
    // On failure, the message points to the missing Python package and prints the script's log.
    ASSERT_TRUE(testsupport::WaitForPort(wsPort)) << "python3-websockets (scripts/install-deps.sh --test): "
                                                  << ReadFile(dir.filePath(QStringLiteral("ws-echo.log"))).constData();
    StartRelay();
    const QByteArray authority = "localhost:" + QByteArray::number(wsPort);
    // A fixed key, so the server's Sec-WebSocket-Accept value checked below is fixed too.
    const QByteArray handshake = "Host: " + authority +
                                 "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                                 "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    // A masked text frame "hello" (the client masks, the server does not).
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    // 0x81 is a final text frame; 0x85 sets the mask bit with a payload length of 5.
    QByteArray frame("\x81\x85", 2);
    frame.append(mask, 4);
    // Each payload byte is XORed with mask byte i mod 4.
    for (int i = 0; i < 5; ++i)
        frame.append(char("hello"[i] ^ mask[i % 4]));

    // One plain Upgrade request, and one CONNECT with the same handshake inside the tunnel.
    const QByteArray ways[] = {
        "GET http://" + authority + "/ HTTP/1.1\r\n" + handshake,
        "CONNECT " + authority + " HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n" + handshake,
    };
    for (const QByteArray &opening : ways) {
        Client c(port);
        // The handshake and the first frame go in one write, so bytes that follow the head must
        // not be lost.
        ASSERT_TRUE(SendAll(c.Fd, opening + frame));
        // The server's echo frame is 0x81 0x05: unmasked, length 5.
        QByteArray got = ReadUntil(c.Fd, "\x81\x05hello", 10000);
        EXPECT_TRUE(got.contains("HTTP/1.1 101 Switching Protocols\r\n")) << got.constData();
        EXPECT_TRUE(got.contains("\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n")) << got.constData();
        EXPECT_TRUE(got.endsWith("\x81\x05hello")) << got.constData();
    }
}

TEST_F(RelayE2E, CommandLineRelayServesUntilSigterm) {
    ScriptedPeer gateway(GatewayScript);
    // A free port for the command-line relay, which binds it itself.
    const int relayPort = FreeTcpPort();
    QProcess cli;
    // RELAYVANE_CLI is the path of the built command-line program.
    cli.start(QStringLiteral(RELAYVANE_CLI),
              {QStringLiteral("relay"), QStringLiteral("--port"), QString::number(relayPort), QStringLiteral("--gateway"),
               Local(gateway.Port()), QStringLiteral("--gateway-auth"), QStringLiteral("user:pass")});
    ASSERT_TRUE(cli.waitForStarted());
    ASSERT_TRUE(testsupport::WaitForPort(relayPort));
    const QString proxy = Local(relayPort);
    // Gateway hosts default to "." with a gateway: dotted names go there, dot-less ones direct.
    EXPECT_EQ(Curl({QStringLiteral("-x"), proxy, QStringLiteral("http://www.example.com/x")}), "gateway answer 1");
    EXPECT_TRUE(gateway.Recorded().startsWith("GET http://www.example.com/x HTTP/1.1\r\n"));
    EXPECT_TRUE(gateway.Recorded().contains("\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"));
    // "localhost" is dot-less, so this request goes direct to the origin.
    EXPECT_EQ(Curl({QStringLiteral("-x"), proxy, Url("localhost", "/hello")}), "hello from origin\n");

    // terminate sends SIGTERM; the process must exit normally with status 0.
    cli.terminate();
    ASSERT_TRUE(cli.waitForFinished(10000));
    EXPECT_EQ(cli.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(cli.exitCode(), 0);
    // The startup line on stderr names the address it listened on.
    EXPECT_TRUE(cli.readAllStandardError().contains(QStringLiteral("listening on 127.0.0.1:%1").arg(relayPort).toUtf8()));
}

TEST_F(RelayE2E, CommandLineRejectsBadOptionsInOneLine) {
    QByteArray out, err;
    // --help prints usage to stdout and exits 0.
    EXPECT_EQ(testsupport::RunProgram(QStringLiteral(RELAYVANE_CLI), {QStringLiteral("relay"), QStringLiteral("--help")},
                                      &out),
              0);
    EXPECT_TRUE(out.startsWith("usage: relayvane-cli relay"));
    // Four bad sets of options, each expected to give exit code 1.
    const QStringList bad[] = {{QStringLiteral("--port"), QStringLiteral("http")},
                               {QStringLiteral("--gateway"), QStringLiteral("gw1")},
                               {QStringLiteral("--listen"), QStringLiteral("0.0.0.0:3128")},
                               {QStringLiteral("--bogus")}};
    for (const auto &args : bad) {
        EXPECT_EQ(testsupport::RunProgram(QStringLiteral(RELAYVANE_CLI), QStringList{QStringLiteral("relay")} + args,
                                          &out, &err),
                  1)
            << args.join(u' ').toStdString();
        // Exactly one newline on stderr: a single-line error message.
        EXPECT_EQ(err.count('\n'), 1) << err.constData();
    }
}

// Headless Chromium through the relay and each kind of gateway the relay speaks to (SOCKS5 and
// SOCKS4 by dante, SOCKS5 with a user name and password by microsocks, HTTP with Basic
// authentication by tinyproxy) to local origins: a page with a picture from a second origin and a
// POST over plain HTTP, and a page over HTTPS through a CONNECT tunnel. With a wrong password the
// browser shows the relay's page that says why, and the tunnel ends with an error instead of a wait.
// The loopback addresses go through the gateway; so that nothing else the browser does can leave
// the machine (or be resolved), every other request goes to a second relay as the local proxy,
// which sends names to a dead gateway.
TEST_F(RelayE2E, ChromiumThroughEachKindOfGatewayPlainAndHttps) {
    // Skips the test unless every program it drives is installed.
    for (const char *peer : {"chromium", "danted", "microsocks", "tinyproxy", "openssl"})
        RELAYVANE_REQUIRE_PROGRAM(peer);
    const QString chromium = testsupport::FindProgram(QStringLiteral("chromium"));
    Dante dante;
    ASSERT_TRUE(dante.Start(dir.path()));
    Microsocks micro;
    ASSERT_TRUE(micro.Start(dir.path(), QStringLiteral("ann"), QStringLiteral("s3cret")));
    Tinyproxy tiny;
    ASSERT_TRUE(tiny.Start(dir.path(), QStringLiteral("BasicAuth ann s3cret")));
    Origin second;
    ASSERT_TRUE(second.Start());
    const QString cert = dir.filePath(QStringLiteral("origin.pem")), key = dir.filePath(QStringLiteral("origin.key"));
    // This certificate names only the IP address, which is what the browser is given.
    ASSERT_TRUE(MakeOriginCertificate(QStringLiteral("127.0.0.1"), QStringLiteral("IP:127.0.0.1"), cert, key));
    Origin secure;
    ASSERT_TRUE(secure.StartTls(cert, key));

    // A second relay used as the local proxy. It sends every name containing a letter to port 1,
    // where nothing listens.
    TProxyServer deadEnd;
    deadEnd.SetGatewayProxy(QStringLiteral("127.0.0.1:1"));
    deadEnd.SetGatewayHosts(QString::fromLatin1("abcdefghijklmnopqrstuvwxyz").split(QString(), Qt::SkipEmptyParts));
    deadEnd.Bindings().append(TSocketBinding{QStringLiteral("127.0.0.1"), 0});
    deadEnd.SetActive(true);
    // Requests that do not go to the gateway leave through deadEnd.
    relay.SetLocalProxy(Local(deadEnd.Bindings()[0].Port));
    relay.SetGatewayHosts({QStringLiteral("127.0.0.1")});
    std::mutex routedLock;
    QStringList routed;
    relay.SetOnDebugData([&](const QString &Text) {
        // The 33-character prefix "TRYING TO CREATE SOCKS TUNNEL TO " is cut off, leaving the
        // host:port each SOCKS tunnel was asked for.
        if (Text.startsWith(QLatin1String("TRYING TO CREATE SOCKS TUNNEL TO "))) {
            std::lock_guard<std::mutex> g(routedLock);
            routed << Text.mid(33);
        }
    });
    StartRelay();
    int run = 0;
    // run numbers each browser profile directory, so every call starts with an empty profile.
    // --ignore-certificate-errors accepts the self-signed origin.
    auto browse = [&](const QString &Url, QByteArray &Dom) {
        QByteArray err;
        // A profile of its own per run, so that nothing one gateway served is taken from a cache.
        const int status = testsupport::RunProgram(
            chromium,
            {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
             QStringLiteral("--no-first-run"), QStringLiteral("--no-default-browser-check"),
             QStringLiteral("--disable-background-networking"), QStringLiteral("--disable-component-update"),
             QStringLiteral("--disable-sync"), QStringLiteral("--disable-extensions"),
             QStringLiteral("--disable-breakpad"), QStringLiteral("--disable-domain-reliability"),
             QStringLiteral("--metrics-recording-only"), QStringLiteral("--ignore-certificate-errors"),
             QStringLiteral("--user-data-dir=") + dir.filePath(QStringLiteral("chromium-%1").arg(++run)),
             QStringLiteral("--proxy-server=http://") + Proxy(), QStringLiteral("--proxy-bypass-list=<-loopback>"),
             QStringLiteral("--dump-dom"), Url},
            &Dom, &err, QByteArray(), std::chrono::seconds(90));
        EXPECT_EQ(status, 0) << err.left(2000).constData();
    };
    const QByteArray self = "http://127.0.0.1:" + QByteArray::number(origin.Port());
    const QString page = QString::fromLatin1(self + "/page?other=" + QByteArray::number(second.Port()));
    const QString https = QStringLiteral("https://127.0.0.1:%1/hello").arg(secure.Port());

    // One row per gateway kind; the same dante serves both SOCKS versions.
    const struct {
        const char *Name;
        int Port;
        TProxyServer::TGatewayProtocol Protocol;
        const char *UserPass;
    } gateways[] = {
        {"dante SOCKS5", dante.Port(), TProxyServer::gpSocks5, ""},
        {"dante SOCKS4", dante.Port(), TProxyServer::gpSocks4, ""},
        {"microsocks SOCKS5, user and password", micro.Port(), TProxyServer::gpSocks5, "ann:s3cret"},
        {"tinyproxy HTTP, Basic authentication", tiny.Port(), TProxyServer::gpHttp, "ann:s3cret"},
    };
    for (const auto &g : gateways) {
        SCOPED_TRACE(g.Name);
        // Switches the gateway while the relay stays active.
        relay.ChangeGateway(Local(g.Port), g.Protocol, QLatin1String(g.UserPass));
        {
            // Cleared under the lock, so each gateway's check sees only its own tunnels.
            std::lock_guard<std::mutex> lock(routedLock);
            routed.clear();
        }
        QByteArray dom;
        browse(page, dom);
        EXPECT_TRUE(dom.contains("data-pic=\"loaded\"")) << dom.constData();
        EXPECT_TRUE(dom.contains("data-echo=\"POST /echo\n")) << dom.constData();
        EXPECT_TRUE(dom.contains("\nOrigin: " + self + "\n")) << dom.constData();
        browse(https, dom);
        EXPECT_TRUE(dom.contains("hello from origin")) << dom.constData();
        // Page, picture and post on plain HTTP, and the HTTPS tunnel, each asked of the gateway.
        if (g.Protocol != TProxyServer::gpHttp) {
            // Only SOCKS gateways produce the tunnel debug text; the HTTP gateway is checked
            // through tinyproxy's log after the loop.
            std::lock_guard<std::mutex> lock(routedLock);
            for (const Origin *o : {&origin, &second, &secure})
                EXPECT_TRUE(routed.contains(QStringLiteral("127.0.0.1:%1").arg(o->Port())))
                    << routed.join(u'\n').toStdString();
        }
    }
    // tinyproxy's log must name all three origin ports: page, picture and the HTTPS tunnel.
    const QByteArray tinyLog = ReadFile(tiny.LogFile());
    for (const Origin *o : {&origin, &second, &secure})
        EXPECT_TRUE(tinyLog.contains("127.0.0.1:" + QByteArray::number(o->Port()))) << tinyLog.constData();

    // A wrong password: the page says what the gateway refused, and the HTTPS address fails at once.
    relay.ChangeGateway(Local(micro.Port()), TProxyServer::gpSocks5, QStringLiteral("ann:wrong"));
    // The wrong password is given to microsocks.
    QByteArray dom;
    browse(page, dom);
    // The relay's page explains the refusal, and the page body never loads.
    EXPECT_TRUE(dom.contains("refused the user name or password")) << dom.constData();
    EXPECT_FALSE(dom.contains("data-pic")) << dom.constData();
    const auto started = std::chrono::steady_clock::now();
    browse(https, dom);
    EXPECT_FALSE(dom.contains("hello from origin")) << dom.constData();
    // The HTTPS attempt must end in under 60 seconds, well below the browser's 90-second limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    // Both relays are stopped before the gateways and origins go out of scope.
    relay.SetActive(false);
    deadEnd.SetActive(false);
}

// --- The SOCKS5 listener -------------------------------------------------------------------------

class RelaySocksListener : public RelayE2E {
protected:
    // Adds an HTTP binding and a SOCKS binding, both on port 0. The two ports chosen must differ.
    void StartBoth() {
        relay.Bindings().append(TSocketBinding{QStringLiteral("127.0.0.1"), 0});
        relay.Bindings().append(TSocketBinding{QStringLiteral("127.0.0.1"), 0, TProxyServer::SocksBindingKind});
        relay.SetActive(true);
        port = relay.Bindings()[0].Port;
        // The SOCKS port is read after activation, like the HTTP port.
        socksPort = relay.GetSocksPort();
        ASSERT_NE(socksPort, 0);
        ASSERT_NE(socksPort, port);
    }
    // -m 10 bounds each curl run to ten seconds. Mode is a curl SOCKS option such as
    // --socks5-hostname.
    QByteArray ThroughSocks(const char *Mode, const QString &Url, int *Status = nullptr) {
        return Curl({QStringLiteral("-m"), QStringLiteral("10"), QLatin1String(Mode),
                     QStringLiteral("127.0.0.1:%1").arg(socksPort), Url},
                    Status);
    }
    /// The SOCKS5 greeting and a request for Host (a name) and Port, as one write.
    static QByteArray Request(const QByteArray &Host, int Port, char Command = 1) {
        // Greeting: version 5, one method, no authentication. Request: version 5, the command, a
        // zero byte, address type 3 (name), the name's length, the name, then the port high byte
        // first. Port 8080, for example, is sent as 0x1F 0x90.
        return QByteArray("\x05\x01\x00\x05", 4) + Command + QByteArray("\x00\x03", 2) + char(Host.size()) + Host +
               char(Port >> 8) + char(Port & 0xFF);
    }
    // The method choice 0x05 0x00, then a reply with the given code and an all-zero IPv4 address
    // and port, 10 bytes in all.
    static QByteArray Reply(int Code) { return QByteArray("\x05\x00\x05", 3) + char(Code) + QByteArray("\x00\x01\0\0\0\0\0\0", 8); }
    // The SOCKS listener's port, set by StartBoth and read again after a reactivation.
    int socksPort = 0;
};

TEST_F(RelaySocksListener, CurlReachesTheOriginByNameIPv4AndIPv6) {
    Origin v6;
    ASSERT_TRUE(v6.Start(QStringLiteral("::1")));
    StartBoth();
    // --socks5-hostname hands the name to the relay, while --socks5 makes curl resolve it and send
    // the address.
    const struct {
        const char *Mode;
        QString Url;
    } cases[] = {
        {"--socks5-hostname", Url("localhost", "/hello")},
        {"--socks5", Url("127.0.0.1", "/hello")},
        {"--socks5-hostname", QStringLiteral("http://[::1]:%1/hello").arg(v6.Port())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Url.toStdString());
        int status = -1;
        EXPECT_EQ(ThroughSocks(c.Mode, c.Url, &status), "hello from origin\n");
        EXPECT_EQ(status, 0);
    }
    // The HTTP port is unchanged beside it.
    EXPECT_EQ(Curl({QStringLiteral("-x"), Proxy(), Url("127.0.0.1", "/hello")}), "hello from origin\n");
}

TEST_F(RelaySocksListener, ClientsAreRefusedWithTheRightReplyCode) {
    StartBoth();
    const QByteArray origin = "127.0.0.1";
    // Each case pairs the bytes sent with the exact bytes expected back, an empty answer included.
    const struct {
        const char *Why;
        QByteArray Send;
        QByteArray Want;
    } cases[] = {
        {"BIND", Request(origin, 80, 2), Reply(7)},
        {"UDP ASSOCIATE", Request(origin, 80, 3), Reply(7)},
        {"credentials only", QByteArray("\x05\x01\x02", 3), QByteArray("\x05\xFF", 2)},
        {"a closed port", Request(origin, FreeTcpPort()), Reply(5)},
        {"the relay itself", Request(origin, port), Reply(2)},
        {"its own SOCKS port", Request("localhost", socksPort), Reply(2)},
        {"a SOCKS4 client", QByteArray("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), QByteArray()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Why);
        // A new connection per case, since each one is expected to be closed.
        Client client(socksPort);
        ASSERT_TRUE(SendAll(client.Fd, c.Send));
        bool closed = false;
        // Compared as hex, so a failure prints readable bytes.
        EXPECT_EQ(ReadUntilClosed(client.Fd, 10000, &closed).toHex(), c.Want.toHex());
        EXPECT_TRUE(closed);
    }
}

TEST_F(RelaySocksListener, AClientThatStopsHalfwayIsLetGo) {
    StartBoth();
    Client c(socksPort);
    // 13 bytes: the 3-byte greeting, a request that announces a 9-byte name, and only 4 of the
    // name's bytes ("loca").
    ASSERT_TRUE(SendAll(c.Fd, QByteArray("\x05\x01\x00\x05\x01\x00\x03\x09loca", 13)));
    bool closed = false;
    // Only the greeting is answered; the relay then closes without waiting for the rest of the
    // name.
    EXPECT_EQ(ReadUntilClosed(c.Fd, 30000, &closed), QByteArray("\x05\x00", 2));
    EXPECT_TRUE(closed) << "the handshake has a time limit of its own";
}

TEST_F(RelaySocksListener, BeyondTheConnectionCapASocksClientIsClosedWithoutAPage) {
    // A cap of 1, so the second SOCKS client is over it.
    relay.SetMaxConnections(1);
    StartBoth();
    Client a(socksPort);
    // a must be counted before b connects.
    ASSERT_TRUE(Eventually([&] { return relay.ConnectionCount() == 1; }));
    Client b(socksPort);
    ASSERT_TRUE(SendAll(b.Fd, Request("localhost", origin.Port())));
    bool closed = false;
    // b gets no bytes at all before the close.
    EXPECT_EQ(ReadUntilClosed(b.Fd, 10000, &closed), QByteArray()) << "no HTTP text to a SOCKS client";
    EXPECT_TRUE(closed);
    // a, within the cap, sends the whole SOCKS request and an HTTP request in one write.
    ASSERT_TRUE(SendAll(a.Fd, Request("localhost", origin.Port()) + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    const QByteArray got = ReadUntil(a.Fd, "hello from origin\n", 10000);
    // The SOCKS success reply comes first, then the origin's answer.
    EXPECT_TRUE(got.startsWith(Reply(0))) << got.toHex().constData();
    EXPECT_TRUE(got.endsWith("hello from origin\n")) << got.constData();
}

TEST_F(RelaySocksListener, ThroughAnHttpGatewayItsAnswerBecomesTheReply) {
    // A gateway that tunnels (and echoes) every CONNECT, and one that wants credentials.
    ScriptedPeer tunnelling(GatewayScript);
    // This gateway always answers 407 and records the tunnel request it got.
    ScriptedPeer refusing([](int Fd, ScriptedPeer &Peer) {
        Peer.Record(ReadUntil(Fd, "\r\n\r\n", 10000));
        SendAll(Fd, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
        ReadUntilClosed(Fd, 10000);
    });
    relay.SetGatewayHosts({QStringLiteral(".")});
    relay.SetGatewayProxyUserPass(QStringLiteral("user:pass"));
    relay.SetGatewayProxy(Local(tunnelling.Port()));
    StartBoth();
    {
        Client c(socksPort);
        // "ping" follows the SOCKS request in the same write and must reach the gateway through
        // the tunnel.
        ASSERT_TRUE(SendAll(c.Fd, Request("www.example.com", 443) + "ping"));
        EXPECT_EQ(ReadUntil(c.Fd, "ping", 10000).toHex(), (Reply(0) + "ping").toHex())
            << "the success reply, then the tunnel with the bytes sent ahead";
        // The relay turns the SOCKS request into a CONNECT with a Host line and the gateway
        // credentials.
        EXPECT_TRUE(tunnelling.Recorded().startsWith(
            "CONNECT www.example.com:443 HTTP/1.1\r\nHost: www.example.com:443\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"))
            << tunnelling.Recorded().constData();
    }
    // Switching gateways needs a reactivation, after which the SOCKS port is read again.
    relay.SetActive(false);
    relay.SetGatewayProxy(Local(refusing.Port()));
    relay.SetActive(true);
    socksPort = relay.GetSocksPort();
    Client c(socksPort);
    ASSERT_TRUE(SendAll(c.Fd, Request("www.example.com", 443)));
    bool closed = false;
    // The gateway's 407 becomes reply code 2, with no HTTP text sent to the SOCKS client.
    EXPECT_EQ(ReadUntilClosed(c.Fd, 10000, &closed).toHex(), Reply(2).toHex()) << "not allowed, and no HTTP text";
    EXPECT_TRUE(closed);
}

} // namespace
