// The relay's side of failover, on loopback sockets: a request that the gateway does not carry is
// reported with the gateway and the reason, waits for a new gateway when the handler says one is
// coming, and goes once more through it, whole; failures that are not the gateway's are not
// reported.

#include "relay/ProxyServer.h"
#include "tests/e2e/RelayPeers.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <vector>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace relaytest;
using testsupport::FreeTcpPort;

namespace {

/// A gateway that answers every request head (and the body its Content-Length names) with a page
/// that names the gateway, and records what it received.
void AnsweringGateway(int Fd, ScriptedPeer &Peer, const QByteArray &Name) {
    QByteArray pending;
    char buf[4096];
    for (;;) {
        const qsizetype end = pending.indexOf("\r\n\r\n");
        if (end >= 0) {
            const qsizetype length = HeaderValue(pending.left(end + 4), "Content-Length").toLongLong();
            if (pending.size() >= end + 4 + length) {
                Peer.Record(pending.left(end + 4 + length));
                pending.remove(0, end + 4 + length);
                const QByteArray body = "served by " + Name;
                SendAll(Fd,
                        "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                continue;
            }
        }
        const ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        pending.append(buf, n);
    }
}

/// A gateway that takes the request head and closes without a word.
void SilentGateway(int Fd, ScriptedPeer &Peer) {
    const QByteArray head = ReadUntil(Fd, "\r\n\r\n", 5000);
    Peer.Record(head);
    ::shutdown(Fd, SHUT_RDWR);
}

/// The relay with a connect time-out of its own choosing for every connection (0: the default).
class TTimedRelay : public TProxyServer {
public:
    ~TTimedRelay() override { SetActive(false); }
    std::atomic<int> ConnectTimeOut{0};

protected:
    void ContextCreated(TTcpServerContext *Context) override {
        TProxyServer::ContextCreated(Context);
        if (auto *pair = dynamic_cast<TPairedConnectionContext *>(Context); pair && ConnectTimeOut > 0)
            pair->SetConnectTimeOut(ConnectTimeOut);
    }
};

class RelayFailover : public ::testing::Test {
protected:
    RelayFailover() : live([](int Fd, ScriptedPeer &P) { AnsweringGateway(Fd, P, "live"); }) {}

    void SetUp() override {
        relay.SetGatewayHosts({QStringLiteral(".")});
        relay.SetFailoverWait(10000);
        relay.SetOnGatewayFailed([this](const TGatewayFailure &F) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(F);
            return onFailure ? onFailure(F) : false;
        });
    }
    void Start(const QString &Gateway) {
        relay.SetGatewayProxy(Gateway);
        relay.Bindings().append(TSocketBinding{QStringLiteral("127.0.0.1"), 0});
        relay.SetActive(true);
        port = relay.Bindings()[0].Port;
    }
    /// One request through the relay on a connection of its own; the whole answer.
    QByteArray Fetch(const QByteArray &Request) {
        const int fd = ConnectTo(port);
        EXPECT_GE(fd, 0);
        SendAll(fd, Request);
        const QByteArray answer = ReadResponse(fd, 20000);
        ::close(fd);
        return answer;
    }
    std::vector<TGatewayFailure> Reports() {
        std::lock_guard<std::mutex> lock(mutex);
        return reports;
    }
    static QString Local(int Port) { return QStringLiteral("127.0.0.1:%1").arg(Port); }

    const QByteArray get = "GET http://site.test/page HTTP/1.1\r\nHost: site.test\r\n\r\n";
    ScriptedPeer live;
    TTimedRelay relay;
    int port = 0;
    std::mutex mutex;
    std::vector<TGatewayFailure> reports;
    std::function<bool(const TGatewayFailure &)> onFailure;
};

TEST_F(RelayFailover, ARefusedGatewayIsReportedAndTheRequestGoesWholeThroughTheNewOne) {
    const int dead = FreeTcpPort();
    // The handler may set the new gateway itself; a request with a body goes with its body.
    onFailure = [&](const TGatewayFailure &) {
        relay.ChangeGateway(Local(live.Port()), TProxyServer::gpHttp, QString());
        return true;
    };
    Start(Local(dead));
    EXPECT_FALSE(relay.GatewayAnswered());
    const QByteArray post = "POST http://site.test/form HTTP/1.1\r\nHost: site.test\r\nContent-Length: 5\r\n\r\nhello";
    const QByteArray answer = Fetch(post);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 OK")) << answer.constData();
    EXPECT_TRUE(answer.endsWith("served by live"));
    EXPECT_EQ(live.Recorded(), post);
    EXPECT_TRUE(relay.GatewayAnswered());
    const auto r = Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Gateway, Local(dead));
    EXPECT_FALSE(r[0].TimedOut);
    EXPECT_TRUE(r[0].Reason.contains(QStringLiteral("refused"), Qt::CaseInsensitive)) << r[0].Reason.toStdString();
    EXPECT_EQ(relay.GetGatewayProxy(), Local(live.Port()));
}

// A listening socket that never accepts, its queue filled: a connect to it waits for an answer
// that does not come, as one to a gateway that has gone silent (its SYNs dropped) does.
class TUnansweredPort {
public:
    TUnansweredPort() {
        FListen = ListenOnLoopback(0, &FPort);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(FPort));
        // Connections that complete fill the queue; the first that does not shows it is full.
        for (int i = 0; i < 16; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            FFillers.push_back(fd);
            ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 200) == 0) {
                FFull = true;
                break;
            }
        }
    }
    ~TUnansweredPort() {
        for (int fd : FFillers)
            ::close(fd);
        ::close(FListen);
    }
    int Port() const { return FPort; }
    bool Full() const { return FFull; }

private:
    int FListen = -1;
    int FPort = 0;
    bool FFull = false;
    std::vector<int> FFillers;
};

TEST_F(RelayFailover, AGatewayThatDoesNotAnswerTheConnectIsReportedAsTimedOut) {
    TUnansweredPort silent;
    ASSERT_TRUE(silent.Full()) << "the queue of the listening socket never filled";
    relay.ConnectTimeOut = 700;
    onFailure = [&](const TGatewayFailure &) {
        relay.ChangeGateway(Local(live.Port()), TProxyServer::gpHttp, QString());
        return true;
    };
    Start(Local(silent.Port()));
    const QByteArray answer = Fetch(get);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200 OK")) << answer.constData();
    EXPECT_TRUE(answer.endsWith("served by live"));
    const auto r = Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Gateway, Local(silent.Port()));
    EXPECT_TRUE(r[0].TimedOut) << r[0].Reason.toStdString();
}

TEST_F(RelayFailover, WithoutANewGatewayTheBrowserGetsTheFailurePage) {
    const int dead = FreeTcpPort();
    struct Case {
        const char *what;
        bool coming; // what the handler answers
        bool keep;   // the program decides against a switch
    };
    for (const Case c : {Case{"no switch coming", false, false}, Case{"the program keeps the gateway", true, true},
                         Case{"nothing within the wait", true, false}}) {
        SCOPED_TRACE(c.what);
        TProxyServer &r = relay;
        onFailure = [&r, c](const TGatewayFailure &) {
            if (c.keep)
                std::thread([&r] { r.KeepGateway(); }).detach();
            return c.coming;
        };
        relay.SetFailoverWait(c.keep ? 60000 : 300);
        if (!relay.Active())
            Start(Local(dead));
        const QByteArray answer = Fetch(get);
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 502 ")) << answer.constData();
        EXPECT_TRUE(answer.contains("the gateway " + Local(dead).toLatin1())) << answer.constData();
    }
    EXPECT_EQ(Reports().size(), 3u);
}

TEST_F(RelayFailover, EveryRequestThatFailedAtOnceWaitsForTheOneSwitch) {
    const int dead = FreeTcpPort();
    onFailure = [](const TGatewayFailure &) { return true; };
    Start(Local(dead));
    std::vector<std::thread> browsers;
    std::vector<QByteArray> answers(4);
    for (size_t i = 0; i < answers.size(); ++i)
        browsers.emplace_back([&, i] { answers[i] = Fetch(get); });
    for (int i = 0; i < 2000 && Reports().size() < answers.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(Reports().size(), answers.size());
    relay.ChangeGateway(Local(live.Port()), TProxyServer::gpHttp, QString());
    for (auto &t : browsers)
        t.join();
    for (const QByteArray &a : answers)
        EXPECT_TRUE(a.endsWith("served by live")) << a.constData();
    EXPECT_EQ(live.Accepted(), static_cast<int>(answers.size()));
}

TEST_F(RelayFailover, ARequestIsTriedThroughOneNewGatewayOnly) {
    const int dead = FreeTcpPort(), alsoDead = FreeTcpPort();
    onFailure = [&](const TGatewayFailure &) {
        relay.ChangeGateway(Local(alsoDead), TProxyServer::gpHttp, QString());
        return true;
    };
    Start(Local(dead));
    const QByteArray answer = Fetch(get);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 502 ")) << answer.constData();
    EXPECT_TRUE(answer.contains("the gateway " + Local(alsoDead).toLatin1())) << answer.constData();
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].Gateway, Local(dead));
}

TEST_F(RelayFailover, AGatewayThatClosesWithoutAnAnswerFailsARequestWithoutBody) {
    ScriptedPeer silent(SilentGateway);
    onFailure = [&](const TGatewayFailure &) {
        relay.ChangeGateway(Local(live.Port()), TProxyServer::gpHttp, QString());
        return true;
    };
    Start(Local(silent.Port()));
    const QByteArray answer = Fetch(get);
    EXPECT_TRUE(answer.endsWith("served by live")) << answer.constData();
    EXPECT_EQ(silent.Recorded(), get);
    EXPECT_EQ(live.Recorded(), get);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_TRUE(Reports()[0].Reason.contains(QStringLiteral("closed without an answer")));

    // A body that went out with the head is gone with the gateway: that request is not sent again.
    relay.SetActive(false);
    relay.ChangeGateway(Local(silent.Port()), TProxyServer::gpHttp, QString());
    relay.SetActive(true);
    port = relay.Bindings()[0].Port;
    const QByteArray post = "POST http://site.test/form HTTP/1.1\r\nHost: site.test\r\nContent-Length: 2\r\n\r\nhi";
    const QByteArray refused = Fetch(post);
    EXPECT_TRUE(refused.startsWith("HTTP/1.1 502 ")) << refused.constData();
    EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(RelayFailover, AGatewayThatGoesAwayBetweenRequestsOfAKeptConnection) {
    auto first = std::make_unique<ScriptedPeer>([](int Fd, ScriptedPeer &P) { AnsweringGateway(Fd, P, "first"); });
    const QString firstAddress = Local(first->Port());
    onFailure = [&](const TGatewayFailure &) {
        relay.ChangeGateway(Local(live.Port()), TProxyServer::gpHttp, QString());
        return true;
    };
    Start(firstAddress);
    const int fd = ConnectTo(port);
    SendAll(fd, get);
    EXPECT_TRUE(ReadResponse(fd).endsWith("served by first"));
    first.reset(); // its connections close and its port refuses
    SendAll(fd, get);
    const QByteArray second = ReadResponse(fd);
    ::close(fd);
    EXPECT_TRUE(second.endsWith("served by live")) << second.constData();
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].Gateway, firstAddress);
}

TEST_F(RelayFailover, ASocksGatewaysRefusalIsItsFailureUnlessItWantsCredentials) {
    // A SOCKS5 gateway that takes the greeting and answers it with the round's bytes.
    std::atomic<int> round{0};
    ScriptedPeer socks([&](int Fd, ScriptedPeer &) {
        char greeting[3];
        if (::recv(Fd, greeting, sizeof greeting, MSG_WAITALL) != 3)
            return;
        if (round == 0) {
            SendAll(Fd, QByteArray("\x05\xFF", 2)); // no method it accepts: it wants credentials
            return;
        }
        SendAll(Fd, QByteArray("\x05\x00", 2));
        char request[64];
        ::recv(Fd, request, sizeof request, 0);
        SendAll(Fd, QByteArray("\x05\x01\x00\x01\0\0\0\0\0\0", 10)); // general failure
    });
    relay.SetGatewayProtocol(TProxyServer::gpSocks5);
    Start(Local(socks.Port()));
    EXPECT_TRUE(Fetch(get).startsWith("HTTP/1.1 502 "));
    EXPECT_TRUE(Reports().empty());
    round = 1;
    EXPECT_TRUE(Fetch(get).startsWith("HTTP/1.1 502 "));
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].Gateway, Local(socks.Port()));
}

TEST_F(RelayFailover, AnHttpGatewayThatRefusesTheTunnelFailsIt) {
    // A gateway that answers every CONNECT with the round's status.
    std::atomic<int> status{403};
    ScriptedPeer refusing([&](int Fd, ScriptedPeer &Peer) {
        Peer.Record(ReadUntil(Fd, "\r\n\r\n", 5000));
        SendAll(Fd, "HTTP/1.1 " + QByteArray::number(status.load()) + " No\r\nContent-Length: 2\r\n\r\nno");
    });
    onFailure = [&](const TGatewayFailure &) {
        relay.ChangeGateway(Local(live.Port()), TProxyServer::gpHttp, QString());
        return true;
    };
    Start(Local(refusing.Port()));
    const QByteArray connect = "CONNECT site.test:443 HTTP/1.1\r\nHost: site.test:443\r\n\r\n";
    // The new gateway opens the tunnel; the browser never sees the refusal.
    const QByteArray answer = Fetch(connect);
    EXPECT_TRUE(answer.endsWith("served by live")) << answer.constData();
    EXPECT_EQ(live.Recorded(), connect);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_TRUE(Reports()[0].Reason.contains(QStringLiteral("403")));
    // A gateway that asks for credentials has not failed: the browser gets its answer.
    relay.SetActive(false);
    relay.ChangeGateway(Local(refusing.Port()), TProxyServer::gpHttp, QString());
    relay.SetActive(true);
    port = relay.Bindings()[0].Port;
    status = 407;
    EXPECT_TRUE(Fetch(connect).startsWith("HTTP/1.1 407 No")) << "the gateway's own answer";
    EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(RelayFailover, FailuresThatAreNotTheGatewaysAreNotReported) {
    const int dead = FreeTcpPort();
    onFailure = [](const TGatewayFailure &) { return true; };
    // A site reached directly, and a local proxy that is down on the way to a working gateway.
    relay.SetGatewayHosts({QStringLiteral("site.test")});
    Start(Local(live.Port()));
    const QByteArray direct =
        QByteArrayLiteral("GET http://127.0.0.1:") + QByteArray::number(dead) + "/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_TRUE(Fetch(direct).startsWith("HTTP/1.1 502 "));
    relay.SetActive(false);
    relay.SetLocalProxy(Local(dead));
    relay.SetActive(true);
    port = relay.Bindings()[0].Port;
    const QByteArray viaLocal = Fetch(get);
    EXPECT_TRUE(viaLocal.contains("the local proxy " + Local(dead).toLatin1())) << viaLocal.constData();
    EXPECT_TRUE(Reports().empty());
}

TEST_F(RelayFailover, TheLocalProxysRefusalOfTheTunnelIsTheGatewaysUnlessItWantsCredentials) {
    // A local proxy that answers every tunnel request with the status of the round.
    std::atomic<int> status{502};
    ScriptedPeer local([&](int Fd, ScriptedPeer &) {
        ReadUntil(Fd, "\r\n\r\n", 5000);
        SendAll(Fd, "HTTP/1.1 " + QByteArray::number(status.load()) + " No\r\nContent-Length: 0\r\n\r\n");
    });
    onFailure = [](const TGatewayFailure &) { return false; };
    relay.SetLocalProxy(Local(local.Port()));
    Start(QStringLiteral("gw.test:8080"));
    EXPECT_TRUE(Fetch(get).startsWith("http/1.1 502 no")) << "the local proxy's refusal reaches the browser";
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_EQ(Reports()[0].Gateway, QStringLiteral("gw.test:8080"));
    status = 407;
    EXPECT_TRUE(Fetch(get).startsWith("http/1.1 407 no"));
    EXPECT_EQ(Reports().size(), 1u);
}

} // namespace
