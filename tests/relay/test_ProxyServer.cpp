// The relay's request-level operations and its route table, on bytes: no sockets are opened.

#include "relay/ProxyServer.h"

#include <gtest/gtest.h>
#include <mutex>

namespace {

// Wraps a C string as a QByteArray; the string ends at its first zero byte.
QByteArray B(const char *Text) { return QByteArray(Text); }

TEST(ProxyServerSettings, HostPortSplitsAtTheFirstColon) {
    struct Case {
        const char *written;
        const char *readBack;
    };
    // An empty value, or one without a colon, reads back as an empty host with port 0. Blanks
    // after the colon are dropped from the port. An empty host before a colon is kept empty while
    // the port is taken.
    const Case cases[] = {
        {"gw1:8080", "gw1:8080"},
        {"10.0.0.1:3128", "10.0.0.1:3128"},
        {"", ":0"},
        {"no-colon-here", ":0"},
        {":8080", ":8080"},
        {"host: 81", "host:81"},
    };
    for (const auto &c : cases) {
        // Each case uses a fresh server, so no value from an earlier case remains.
        TProxyServer server;
        server.SetGatewayProxy(QString::fromLatin1(c.written));
        EXPECT_EQ(server.GetGatewayProxy(), QString::fromLatin1(c.readBack)) << c.written;
        server.SetLocalProxy(QString::fromLatin1(c.written));
        EXPECT_EQ(server.GetLocalProxy(), QString::fromLatin1(c.readBack)) << c.written;
    }
}

TEST(ProxyServerSettings, APortThatIsNoIntegerRaisesAfterTheHostIsStored) {
    // The host part is stored before the port is parsed. A bad port therefore leaves the new host
    // beside the old port, so "gw2:http" reads back as "gw2:8080".
    TProxyServer server;
    server.SetGatewayProxy(QStringLiteral("gw1:8080"));
    // "gw2:80:81" fails because splitting at the first colon leaves "80:81" as the port.
    for (const char *bad : {"gw2:http", "gw2:", "gw2:80:81"}) {
        EXPECT_THROW(server.SetGatewayProxy(QString::fromLatin1(bad)), EConvertError) << bad;
        EXPECT_EQ(server.GetGatewayProxy(), QStringLiteral("gw2:8080")) << bad;
    }
    server.SetLocalProxy(QStringLiteral("lp:3129"));
    EXPECT_THROW(server.SetLocalProxy(QStringLiteral("other:x")), EConvertError);
    EXPECT_EQ(server.GetLocalProxy(), QStringLiteral("other:3129"));
}

TEST(ProxyServerSettings, CredentialsAreStoredAsTheyAreSent) {
    TProxyServer server;
    // Credentials read back in the encoded form that a Basic Proxy-Authorization line carries, and
    // an empty value reads back empty.
    server.SetGatewayProxyUserPass(QStringLiteral("user:pass"));
    EXPECT_EQ(server.GetGatewayProxyUserPass(), QStringLiteral("dXNlcjpwYXNz"));
    server.SetLocalProxyUserPass(QStringLiteral("Aladdin:open sesame"));
    EXPECT_EQ(server.GetLocalProxyUserPass(), QStringLiteral("QWxhZGRpbjpvcGVuIHNlc2FtZQ=="));
    server.SetGatewayProxyUserPass(QString());
    EXPECT_EQ(server.GetGatewayProxyUserPass(), QString());
}

TEST(ProxyServerSettings, GatewayHostsCanBeEditedInPlace) {
    TProxyServer server;
    // GatewayHosts gives the stored list for editing, so an append shows in GetGatewayHosts.
    server.GatewayHosts().append(QStringLiteral("."));
    EXPECT_EQ(server.GetGatewayHosts(), QStringList{QStringLiteral(".")});
    server.SetGatewayHosts({QStringLiteral("corp"), QStringLiteral("lan")});
    EXPECT_EQ(server.GatewayHosts().size(), 2);
}

// One ParseRequest case: a block, whether it can be routed, and the method, host and port it must
// give.
struct ParseCase {
    const char *block;
    bool ok;
    const char *method;
    const char *host;
    int port;
};

TEST(ParseRequest, FindsMethodHostAndPort) {
    // Methods come back lower-cased, and the port defaults to 80, or to 443 for CONNECT. Blanks
    // and tabs around the Host value are trimmed. Of all the headers only Host names the host, and
    // only inside the head.
    const ParseCase cases[] = {
        {"GET http://server1:8080/a HTTP/1.1\r\nHost: Server1:8080\r\n\r\n", true, "get", "server1", 8080},
        {"GET http://www.example.com/ HTTP/1.1\r\nHost: WWW.Example.COM\r\nAccept: */*\r\n\r\n", true, "get",
         "www.example.com", 80},
        {"CONNECT server1 HTTP/1.1\r\n\r\n", true, "connect", "server1", 443},
        {"CONNECT Server1:8443 HTTP/1.1\r\nHost: other:1\r\n\r\n", true, "connect", "server1", 8443},
        {"POST / HTTP/1.1\r\nHost: \t example.com \r\nContent-Length: 4\r\n\r\nbody", true, "post", "example.com", 80},
        // The absolute address wins over the Host line; without one the Host line names the host.
        {"GET http://localhost:8080/x HTTP/1.1\r\nHost: elsewhere:1\r\n\r\n", true, "get", "localhost", 8080},
        {"GET / HTTP/1.1\r\nX-Forwarded-Host: wrong.example\r\nHost: right.example\r\n\r\n", true, "get",
         "right.example", 80},
        {"GET http://a.b/ HTTP/1.0\r\n\r\n", true, "get", "a.b", 80},
        // Incomplete heads, a CONNECT without target, no host at all, a Host line only in the body,
        // a port that is no number: no request the relay could route.
        {"GET http://a.b/ HTTP/1.1\r\nHost: a.b\r\n", false, "", "", 0},
        {"", false, "", "", 0},
        {"CONNECT server1\r\n\r\n", false, "", "", 0},
        {"GET / HTTP/1.0\r\n\r\n", false, "", "", 0},
        {"POST / HTTP/1.1\r\nContent-Length: 15\r\n\r\nHost: body.test", false, "", "", 0},
        {"NOSPACE\r\nHost:h\r\n\r\n", false, "", "", 0},
        {"GET / HTTP/1.1\r\nHost: a.b:http\r\n\r\n", false, "", "", 0},
        {"CONNECT a.b: HTTP/1.1\r\n\r\n", false, "", "", 0},
    };
    for (const auto &c : cases) {
        QByteArray method, host;
        int port = 0;
        // ParseRequest is static and works on the bytes alone, without a server.
        EXPECT_EQ(TProxyServer::ParseRequest(B(c.block), method, host, port), c.ok) << c.block;
        // Method and host are compared in every case and must stay empty on failure; the port is
        // checked only on success.
        EXPECT_EQ(method, B(c.method)) << c.block;
        EXPECT_EQ(host, B(c.host)) << c.block;
        if (c.ok) {
            EXPECT_EQ(port, c.port) << c.block;
        }
    }
}

TEST(ParseRequest, LowerCasesAsciiOnly) {
    QByteArray method, host;
    int port = 0;
    // Only ASCII letters are lowered: the byte 0xC4 stays as it is while "X" becomes "x".
    ASSERT_TRUE(TProxyServer::ParseRequest(B("GET / HTTP/1.1\r\nHost: \xC4X.Example\r\n\r\n"), method, host, port));
    EXPECT_EQ(host, B("\xC4x.example"));
}

TEST(IsGatewayHost, MatchesAnyNonEmptyFragmentCaseSensitively) {
    // With no fragments set, no host goes to the gateway.
    TProxyServer server;
    EXPECT_FALSE(server.IsGatewayHost(B("www.example.com")));
    // The fragment "." matches any host that holds a dot, so dotted names and IPv4 addresses match
    // and bare names do not.
    server.SetGatewayHosts({QStringLiteral(".")});
    EXPECT_TRUE(server.IsGatewayHost(B("www.example.com")));
    EXPECT_TRUE(server.IsGatewayHost(B("10.1.2.3")));
    EXPECT_FALSE(server.IsGatewayHost(B("server1")));
    EXPECT_FALSE(server.IsGatewayHost(B("localhost")));
    // An empty fragment is skipped instead of matching every host. "Corp" misses "mail.corp"
    // because the match is case-sensitive.
    server.SetGatewayHosts({QString(), QStringLiteral("Corp"), QStringLiteral("lan")});
    EXPECT_FALSE(server.IsGatewayHost(B("intranet")));
    EXPECT_FALSE(server.IsGatewayHost(B("mail.corp")));
    EXPECT_TRUE(server.IsGatewayHost(B("printer.lan")));
}

// The per-site rules: "only for" patterns beside the fragments, "never" patterns over both.
TEST(IsGatewayHost, PatternsJoinTheFragmentsAndBypassPatternsOverruleBoth) {
    // A pattern matches its host and every subdomain, and "*.example.com" also takes example.com
    // itself. A network in slash form matches the addresses inside it. A name matches only at a
    // label boundary, so "example.com" misses "example.com.evil.net". Entries with a scheme, a
    // path or a port are not patterns.
    const struct {
        QStringList Fragments, Only, Never;
        const char *Host;
        bool Gateway;
    } cases[] = {
        // "Never" alone, beside the usual ".": the listed hosts and networks go the other way.
        {{"."}, {}, {"intranet.example.com"}, "intranet.example.com", false},
        {{"."}, {}, {"intranet.example.com"}, "wiki.intranet.example.com", false},
        {{"."}, {}, {"intranet.example.com"}, "www.example.com", true},
        {{"."}, {}, {"*.example.com"}, "example.com", false},
        {{"."}, {}, {"*.example.com"}, "notexample.com", true},
        {{"."}, {}, {"192.168.0.0/16"}, "192.168.7.1", false},
        {{"."}, {}, {"192.168.0.0/16"}, "192.169.7.1", true},
        // "Only for" in place of ".": exactly the listed hosts, with or without a dot.
        {{}, {"example.com", "10.0.0.0/8"}, {}, "www.example.com", true},
        {{}, {"example.com", "10.0.0.0/8"}, {}, "10.3.2.1", true},
        {{}, {"example.com", "10.0.0.0/8"}, {}, "example.com.evil.net", false},
        {{}, {"example.com", "10.0.0.0/8"}, {}, "www.example.org", false},
        {{}, {"intranet"}, {}, "intranet", true},
        // Both: "never" wins where they overlap.
        {{}, {"example.com"}, {"private.example.com"}, "www.example.com", true},
        {{}, {"example.com"}, {"private.example.com"}, "a.private.example.com", false},
        // Entries that are no pattern are left out, never taken for fragments.
        {{}, {"http://example.com/"}, {}, "example.com", false},
        {{"."}, {}, {"example.com:8080"}, "example.com", true},
    };
    // Each case uses a fresh server set from its three lists alone.
    for (const auto &c : cases) {
        TProxyServer server;
        server.SetGatewayHosts(c.Fragments);
        server.SetGatewayHostPatterns(c.Only);
        server.SetBypassHosts(c.Never);
        EXPECT_EQ(server.IsGatewayHost(B(c.Host)), c.Gateway)
            << c.Host << " fragments " << c.Fragments.join(u',').toStdString() << " only "
            << c.Only.join(u',').toStdString() << " never " << c.Never.join(u',').toStdString();
    }
    // The lists read back as they were written.
    TProxyServer server;
    // Entries left out of matching, like "bad:1", are still stored and read back.
    server.SetGatewayHostPatterns({QStringLiteral("a.lan"), QStringLiteral("bad:1")});
    server.SetBypassHosts({QStringLiteral("b.lan")});
    EXPECT_EQ(server.GetGatewayHostPatterns(), QStringList({QStringLiteral("a.lan"), QStringLiteral("bad:1")}));
    EXPECT_EQ(server.GetBypassHosts(), QStringList{QStringLiteral("b.lan")});
}

TEST(AddProxyAuthorization, InsertsTheLastHeaderLine) {
    struct Case {
        const char *block;
        const char *expected;
    };
    // The line goes after the last header, before the blank line. An existing Proxy-Authorization
    // stays, and a second one follows it. A block without a complete head comes back unchanged.
    const Case cases[] = {
        {"GET http://a.b/ HTTP/1.1\r\nHost: a.b\r\n\r\n",
         "GET http://a.b/ HTTP/1.1\r\nHost: a.b\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
        // The body that came in the same block stays after the blank line, byte for byte.
        {"POST http://a.b/f HTTP/1.1\r\nHost: a.b\r\nContent-Length: 12\r\n\r\nx=1\r\n\r\ny=2\r\n",
         "POST http://a.b/f HTTP/1.1\r\nHost: a.b\r\nContent-Length: 12\r\nProxy-Authorization: Basic dXNlcjpwYXNz"
         "\r\n\r\nx=1\r\n\r\ny=2\r\n"},
        // The browser's own line stays in place.
        {"GET http://a.b/ HTTP/1.1\r\nProxy-Authorization: Basic b3duOmxpbmU=\r\n\r\n",
         "GET http://a.b/ HTTP/1.1\r\nProxy-Authorization: Basic b3duOmxpbmU=\r\nProxy-Authorization: Basic "
         "dXNlcjpwYXNz\r\n\r\n"},
        {"CONNECT a.b:443 HTTP/1.1\r\n\r\n", "CONNECT a.b:443 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
        // Without a complete head there is nowhere to put it.
        {"GET http://a.b/ HTTP/1.1\r\nHost: a.b\r\n", "GET http://a.b/ HTTP/1.1\r\nHost: a.b\r\n"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TProxyServer::AddProxyAuthorization(B(c.block), B("dXNlcjpwYXNz")), B(c.expected)) << c.block;
}

TEST(AddProxyAuthorization, KeepsBinaryBodies) {
    // The body holds zero bytes, a blank line and 0xff, so the head must end at the first blank
    // line. The explicit length 8 keeps the zeros in the array.
    const QByteArray body("\0\r\n\r\n\xff\x00z", 8);
    const QByteArray block = B("PUT http://a.b/ HTTP/1.1\r\n\r\n") + body;
    const QByteArray result = TProxyServer::AddProxyAuthorization(block, B("eDp5"));
    // Only the tail is checked: the new line sits right before the first blank line and the body
    // follows byte for byte.
    EXPECT_TRUE(result.endsWith(B("\r\nProxy-Authorization: Basic eDp5\r\n\r\n") + body));
}

TEST(MakeRelativeRequest, TurnsOnlyTheRequestLineIntoOriginForm) {
    struct Case {
        const char *block;
        const char *expected;
    };
    // Only the request line changes: scheme, host and port go, and the path with its query stays.
    // Host, Origin, Referer and the body keep the site's address.
    const Case cases[] = {
        {"GET http://server1:8080/a HTTP/1.1\r\nHost: Server1:8080\r\n\r\n",
         "GET /a HTTP/1.1\r\nHost: Server1:8080\r\n\r\n"},
        {"GET http://server1:8080/a/b?c HTTP/1.1\r\n\r\n", "GET /a/b?c HTTP/1.1\r\n\r\n"},
        // The same site's address elsewhere in the head or in the body stays as it is.
        {"POST http://intra:81/page HTTP/1.1\r\nOrigin: http://intra:81\r\nReferer: http://intra:81/index.html\r\n"
         "Content-Length: 20\r\n\r\nnext=http://intra:81",
         "POST /page HTTP/1.1\r\nOrigin: http://intra:81\r\nReferer: http://intra:81/index.html\r\n"
         "Content-Length: 20\r\n\r\nnext=http://intra:81"},
        // An absent path is "/", a query without a path too; the scheme's case does not matter.
        {"GET http://intra:81 HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n"},
        {"GET http://intra?q=1 HTTP/1.1\r\n\r\n", "GET /?q=1 HTTP/1.1\r\n\r\n"},
        {"GET HTTP://intra/p HTTP/1.1\r\n\r\n", "GET /p HTTP/1.1\r\n\r\n"},
        {"GET http://[::1]:18196/v6 HTTP/1.1\r\n\r\n", "GET /v6 HTTP/1.1\r\n\r\n"},
        // Left alone: no line end, a target that is a path already.
        {"GET http://intra/page HTTP/1.1", "GET http://intra/page HTTP/1.1"},
        {"GET /page HTTP/1.1\r\nReferer: http://intra/x\r\n\r\n", "GET /page HTTP/1.1\r\nReferer: http://intra/x\r\n\r\n"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TProxyServer::MakeRelativeRequest(B(c.block)), B(c.expected)) << c.block;
}

// The route table, with a context that is never connected.
class RouteTable : public ::testing::Test {
protected:
    // The debug callback appends each text to the debug list under debugLock, and the tests
    // compare the collected lines in order.
    RouteTable() {
        server.SetOnDebugData([this](const QString &Text) {
            std::lock_guard<std::mutex> lock(debugLock);
            debug << Text;
        });
    }
    // Route puts the block into the context, parses it as ParseRequest does, and returns
    // RouteRequest's route number. RouteRequest also rewrites the context's destination and data.
    // The numbers seen are 1 for local proxy then gateway, 2 for local proxy, 3 for gateway and 4
    // for direct.
    int Route(const char *Block) {
        context.SetNetData(B(Block));
        QByteArray method, host;
        int port = 0;
        EXPECT_TRUE(TProxyServer::ParseRequest(B(Block), method, host, port)) << Block;
        return server.RouteRequest(context, host, port);
    }

    TProxyServer server;
    TTcpConnection client;
    // The context wraps the unconnected client and the server, with null as its third argument. It
    // is declared after both, so both exist when it is built.
    TPairedConnectionContext context{TTcpContextArgs{&client, &server, nullptr}};
    std::mutex debugLock;
    QStringList debug;
};

// DottedGet's host holds a dot, so the fragment "." sends it to the gateway; PlainGet's host has
// none.
const char *const DottedGet = "GET http://www.example.com/p HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
const char *const PlainGet = "GET http://server1:8080/a HTTP/1.1\r\nHost: Server1:8080\r\n\r\n";

TEST_F(RouteTable, GatewayForDottedHostsDirectForTheRest) {
    server.SetGatewayProxy(QStringLiteral("gw1:8080"));
    server.SetGatewayHosts({QStringLiteral(".")});

    // Route 3 connects to the gateway and leaves ProxyHost empty.
    EXPECT_EQ(Route(DottedGet), 3);
    EXPECT_EQ(context.DestinationHost(), B("gw1"));
    EXPECT_EQ(context.DestinationPort(), 8080);
    EXPECT_EQ(context.ProxyHost(), QByteArray());
    EXPECT_EQ(context.NetData(), B(DottedGet)); // the absolute address stays for the gateway

    // Route 4 goes straight to the site, so the request line is put into origin form.
    EXPECT_EQ(Route(PlainGet), 4);
    EXPECT_EQ(context.DestinationHost(), B("server1"));
    EXPECT_EQ(context.DestinationPort(), 8080);
    EXPECT_EQ(context.NetData(), B("GET /a HTTP/1.1\r\nHost: Server1:8080\r\n\r\n"));

    // The lines the browser meant for its proxy do not reach the site.
    const char *const withProxyLines = "GET http://server1:8080/a HTTP/1.1\r\nProxy-Connection: keep-alive\r\n"
                                       "Host: server1:8080\r\nProxy-Authorization: Basic eDp5\r\n\r\n";
    // The direct route also drops the Proxy-Connection and Proxy-Authorization lines.
    EXPECT_EQ(Route(withProxyLines), 4);
    EXPECT_EQ(context.NetData(), B("GET /a HTTP/1.1\r\nHost: server1:8080\r\n\r\n"));

    // Each route logs one line naming the route and the host, and the wording is compared exactly.
    EXPECT_EQ(debug, (QStringList{QStringLiteral("REQUEST WILL BE TUNNELED VIA GATEWAY PROXY SERVER (www.example.com)"),
                                  QStringLiteral("REQUEST WILL BE SEND DIRECTLY (server1)"),
                                  QStringLiteral("REQUEST WILL BE SEND DIRECTLY (server1)")}));
}

TEST_F(RouteTable, ABypassedHostGoesDirectlyOrToTheLocalProxy) {
    server.SetGatewayProxy(QStringLiteral("gw1:8080"));
    server.SetGatewayHosts({QStringLiteral(".")});
    server.SetBypassHosts({QStringLiteral("example.com")});
    EXPECT_EQ(Route(DottedGet), 4);
    EXPECT_EQ(context.DestinationHost(), B("www.example.com"));
    EXPECT_EQ(context.NetData(), B("GET /p HTTP/1.1\r\nHost: www.example.com\r\n\r\n"));
    EXPECT_EQ(Route("CONNECT www.example.com:443 HTTP/1.1\r\n\r\n"), 4);
    EXPECT_EQ(context.DestinationHost(), B("www.example.com"));
    EXPECT_EQ(context.DestinationPort(), 443);
    EXPECT_EQ(Route("GET http://www.example.org/ HTTP/1.1\r\nHost: www.example.org\r\n\r\n"), 3);
    EXPECT_EQ(context.DestinationHost(), B("gw1"));
    // With the user's own upstream proxy, a bypassed host takes it, as every host outside the
    // gateway does.
    server.SetLocalProxy(QStringLiteral("lp:3129"));
    // Route 2: once a local proxy is set, the bypassed host goes to it instead of directly.
    EXPECT_EQ(Route(DottedGet), 2);
    EXPECT_EQ(context.DestinationHost(), B("lp"));
}

TEST_F(RouteTable, GatewayCredentialsAreAdded) {
    server.SetGatewayProxy(QStringLiteral("gw1:8080"));
    server.SetGatewayProxyUserPass(QStringLiteral("user:pass"));
    server.SetGatewayHosts({QStringLiteral(".")});
    // On the gateway route the gateway's encoded credentials are added to the CONNECT as a
    // Proxy-Authorization line.
    EXPECT_EQ(Route("CONNECT www.example.com:443 HTTP/1.1\r\n\r\n"), 3);
    EXPECT_EQ(context.NetData(), B("CONNECT www.example.com:443 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"));
}

TEST_F(RouteTable, WithoutGatewayHostsEverythingGoesDirectly) {
    server.SetGatewayProxy(QStringLiteral("gw1:8080"));
    // With no fragments set no host matches, so even a dotted host goes direct, on the default
    // port 80, while a gateway is set.
    EXPECT_EQ(Route(DottedGet), 4);
    EXPECT_EQ(context.DestinationHost(), B("www.example.com"));
    EXPECT_EQ(context.DestinationPort(), 80);
    EXPECT_EQ(context.NetData(), B("GET /p HTTP/1.1\r\nHost: www.example.com\r\n\r\n"));
}

TEST_F(RouteTable, LocalProxyTunnelsToTheGatewayOrServesAlone) {
    server.SetGatewayProxy(QStringLiteral("gw1:8080"));
    server.SetGatewayProxyUserPass(QStringLiteral("gw:secret"));
    server.SetLocalProxy(QStringLiteral("lp:3129"));
    server.SetLocalProxyUserPass(QStringLiteral("user:pass"));
    server.SetGatewayHosts({QStringLiteral(".")});

    // Route 1 connects to the local proxy with its credentials and reaches the gateway through it.
    // The request carries the gateway's encoded credentials, added as AddProxyAuthorization does.
    EXPECT_EQ(Route(DottedGet), 1);
    EXPECT_EQ(context.ProxyHost(), B("lp"));
    EXPECT_EQ(context.ProxyPort(), 3129);
    EXPECT_EQ(context.ProxyUserPass(), B("dXNlcjpwYXNz"));
    EXPECT_EQ(context.DestinationHost(), B("gw1"));
    EXPECT_EQ(context.DestinationPort(), 8080);
    EXPECT_EQ(context.NetData(), TProxyServer::AddProxyAuthorization(B(DottedGet), B("Z3c6c2VjcmV0")));

    // Route 2 empties the proxy host only; its port and credentials stay behind.
    EXPECT_EQ(Route(PlainGet), 2);
    EXPECT_EQ(context.ProxyHost(), QByteArray());
    EXPECT_EQ(context.ProxyPort(), 3129);
    EXPECT_EQ(context.ProxyUserPass(), B("dXNlcjpwYXNz"));
    EXPECT_EQ(context.DestinationHost(), B("lp"));
    EXPECT_EQ(context.DestinationPort(), 3129);
    // On route 2 the local proxy is the destination, and the request carries the local proxy's own
    // credentials.
    EXPECT_EQ(context.NetData(), TProxyServer::AddProxyAuthorization(B(PlainGet), B("dXNlcjpwYXNz")));

    EXPECT_EQ(debug,
              (QStringList{QStringLiteral("REQUEST WILL BE TUNNELED VIA LOCAL&GATEWAY PROXY SERVER (www.example.com)"),
                           QStringLiteral("REQUEST WILL BE TUNNELED VIA LOCAL PROXY SERVER (server1)")}));
}

TEST_F(RouteTable, SocksGatewayIsAskedForTheOriginAndGetsTheOriginForm) {
    // gpSocks5 makes the gateway a SOCKS server. Credentials are set, yet none appear in the
    // request.
    server.SetGatewayProxy(QStringLiteral("gw1:1080"));
    server.SetGatewayProtocol(TProxyServer::gpSocks5);
    server.SetGatewayProxyUserPass(QStringLiteral("user:pa:ss"));
    server.SetGatewayHosts({QStringLiteral(".")});

    // Plain request: to the gateway, which opens the way to the origin; no Proxy-Authorization.
    EXPECT_EQ(Route(DottedGet), 3);
    EXPECT_EQ(context.DestinationHost(), B("gw1"));
    EXPECT_EQ(context.DestinationPort(), 1080);
    // SocksHost and SocksPort hold the origin the gateway is asked to reach, and the request goes
    // out in origin form, as on the direct route.
    EXPECT_EQ(context.SocksHost(), B("www.example.com"));
    EXPECT_EQ(context.SocksPort(), 80);
    EXPECT_EQ(context.NetData(), B("GET /p HTTP/1.1\r\nHost: www.example.com\r\n\r\n"));
    // LeadsTo reports the final target, which is the SOCKS origin and not the gateway the socket
    // connects to.
    EXPECT_TRUE(context.LeadsTo(B("www.example.com"), 80));
    EXPECT_FALSE(context.LeadsTo(B("gw1"), 1080));

    // CONNECT: the relay answers it itself once the SOCKS tunnel stands, so nothing is added.
    const char *const connect = "CONNECT www.example.com:443 HTTP/1.1\r\n\r\n";
    EXPECT_EQ(Route(connect), 3);
    EXPECT_EQ(context.NetData(), B(connect));
    EXPECT_TRUE(context.LeadsTo(B("www.example.com"), 443));

    // Through the local proxy: a CONNECT tunnel there to the gateway, then SOCKS inside it.
    server.SetLocalProxy(QStringLiteral("lp:3129"));
    // Route 1 with SOCKS keeps every step: ProxyHost is the local proxy, the destination is the
    // gateway, and SocksHost is the origin.
    EXPECT_EQ(Route(DottedGet), 1);
    EXPECT_EQ(context.ProxyHost(), B("lp"));
    EXPECT_EQ(context.DestinationHost(), B("gw1"));
    EXPECT_EQ(context.SocksHost(), B("www.example.com"));
    EXPECT_EQ(context.NetData(), B("GET /p HTTP/1.1\r\nHost: www.example.com\r\n\r\n"));

    // A host that is not for the gateway leaves no SOCKS step behind.
    EXPECT_EQ(Route(PlainGet), 2);
    // Route 2 clears SocksHost, so the origin from the earlier route does not carry over.
    EXPECT_EQ(context.SocksHost(), QByteArray());
    EXPECT_TRUE(context.LeadsTo(B("lp"), 3129));
}

TEST_F(RouteTable, NoCredentialsNoChange) {
    server.SetLocalProxy(QStringLiteral("lp:3129"));
    // Without any credentials, route 2 passes the block on byte for byte, absolute form included.
    EXPECT_EQ(Route(PlainGet), 2);
    EXPECT_EQ(context.NetData(), B(PlainGet));
}

} // namespace
