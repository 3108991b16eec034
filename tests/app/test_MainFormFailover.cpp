// Failover: the relay's report that the active proxy failed a request, and what the controller
// makes of it — the switch's choice among the proxies that have not failed, the gateway changed
// under the running relay so the failed request goes through the new proxy, one notice, nothing
// more for the reports that follow, the preference that turns it off, and the removal of a proxy
// that keeps failing.

#include "tests/app/MainFormFixture.h"
#include "tests/e2e/RelayPeers.h"

#include <QFile>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace apptest;
using relaytest::ScriptedPeer;

namespace {

const bool kMemoryBackend = (qputenv("GSETTINGS_BACKEND", "memory"), true);

/// A gateway that answers every request head with a page naming it.
ScriptedPeer::THandler Answering(const QByteArray &Name) {
    return [Name](int Fd, ScriptedPeer &Peer) {
        for (;;) {
            const QByteArray head = relaytest::ReadUntil(Fd, "\r\n\r\n", 10000);
            if (!head.contains("\r\n\r\n"))
                return;
            Peer.Record(head);
            const QByteArray body = "served by " + Name;
            relaytest::SendAll(Fd, "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                                       "\r\n\r\n" + body);
        }
    };
}

class MainFormFailover : public MainFormTest {
protected:
    /// Proxying on through the user's proxy Active; the others follow in the menu.
    void StartOn(const char *Active) {
        ASSERT_TRUE(kMemoryBackend);
        Seed.SetActiveProxyServer(QLatin1String(Active));
        Seed.SetEnabled(true);
        Start();
        ASSERT_EQ(Relay().GetGatewayProxy(), QLatin1String(Active));
        Views.Clear();
        Bounds.clear();
    }
    /// One request through the relay in a thread of its own while the main thread serves the
    /// controller, as the program's event loop does; the whole answer.
    QByteArray Fetch() {
        QByteArray Answer;
        std::atomic<bool> Done{false};
        std::thread Browser([&] {
            const int Fd = relaytest::ConnectTo(Options.RelayPort);
            relaytest::SendAll(Fd, "GET http://site.test/page HTTP/1.1\r\nHost: site.test\r\n\r\n");
            Answer = relaytest::ReadResponse(Fd, 20000);
            ::close(Fd);
            Done = true;
        });
        for (int i = 0; i < 4000 && !Done; ++i) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Browser.join();
        Pump();
        return Answer;
    }
    QStringList Notices() { return Views.Events(QStringLiteral("balloon:Proxy server failed|")); }
    static QString Local(int Port) { return QStringLiteral("127.0.0.1:%1").arg(Port); }
};

TEST_F(MainFormFailover, TheFailedRequestGoesThroughTheNextProxyAndTheUserHearsOnce) {
    ScriptedPeer Live(Answering("live"));
    const int Dead = testsupport::FreeTcpPort();
    const QByteArray DeadAddress = Local(Dead).toLatin1();
    User("127.0.0.1", Dead, "US");
    User("127.0.0.1", Live.Port(), "FR");
    ASSERT_NO_FATAL_FAILURE(StartOn(DeadAddress.constData()));

    const QByteArray Answer = Fetch();
    EXPECT_TRUE(Answer.endsWith("served by live")) << Answer.constData();
    EXPECT_EQ(Active(), Local(Live.Port()));
    EXPECT_EQ(Config().ActiveProxyServer(), Local(Live.Port()));
    EXPECT_TRUE(Config().Enabled());
    EXPECT_TRUE(Form->SelectProxy->Items(1)->Selected());
    EXPECT_FALSE(Form->SelectProxy->Items(0)->Selected());
    EXPECT_EQ(Relay().GetGatewayProxy(), Local(Live.Port()));
    EXPECT_EQ(Form->FailureCount(Local(Dead)), 1);
    // Only the other proxy was eligible, and it was drawn as the switch draws.
    EXPECT_EQ(Bounds, std::vector<int>{1});
    // One notice, and not the balloons of an ordinary change besides.
    const QStringList Once = Views.Events(QStringLiteral("balloon:"));
    ASSERT_EQ(Once.size(), 1) << Once.join(u'\n').toStdString();
    EXPECT_TRUE(Once[0].startsWith(QStringLiteral("balloon:Proxy server failed|") + Local(Dead) + " failed ("))
        << Once[0].toStdString();
    EXPECT_TRUE(Once[0].endsWith(QStringLiteral("), switched to ") + Local(Live.Port()))) << Once[0].toStdString();

    // The other requests that failed together report the same proxy: that switch is made.
    for (int i = 0; i < 5; ++i)
        Form->GatewayFailed(Local(Dead), QStringLiteral("Connection refused"));
    Pump();
    EXPECT_EQ(Active(), Local(Live.Port()));
    EXPECT_EQ(Notices().size(), 1);
    EXPECT_EQ(Form->FailureCount(Local(Dead)), 1);
    // And the relay goes on with the new proxy.
    EXPECT_TRUE(Fetch().endsWith("served by live"));
}

TEST_F(MainFormFailover, TheChoiceIsTheSwitchsDrawAmongTheProxiesThatHaveNotFailed) {
    for (const char *Ip : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"})
        User(Ip, 8080);
    ASSERT_NO_FATAL_FAILURE(StartOn("10.0.0.1:8080"));
    Draws = {1}; // of 10.0.0.2, .3, .4
    Form->GatewayFailed(QStringLiteral("10.0.0.1:8080"), QStringLiteral("timed out"));
    EXPECT_EQ(Active(), QStringLiteral("10.0.0.3:8080"));
    EXPECT_TRUE(Relay().Active());
    EXPECT_EQ(Relay().GetGatewayProxy(), QStringLiteral("10.0.0.3:8080"));
    Draws = {0}; // .1 has failed: of .2 and .4
    Form->GatewayFailed(QStringLiteral("10.0.0.3:8080"), QStringLiteral("timed out"));
    EXPECT_EQ(Active(), QStringLiteral("10.0.0.2:8080"));
    EXPECT_EQ(Bounds, (std::vector<int>{3, 2}));
    EXPECT_EQ(Notices().size(), 2);
    // Proxies hidden from the menu are never chosen; with every other one failed, any other is.
    Draws = {0, 0};
    Form->GatewayFailed(QStringLiteral("10.0.0.2:8080"), QStringLiteral("timed out"));
    EXPECT_EQ(Active(), QStringLiteral("10.0.0.4:8080"));
    Form->GatewayFailed(QStringLiteral("10.0.0.4:8080"), QStringLiteral("timed out"));
    EXPECT_EQ(Bounds, (std::vector<int>{3, 2, 1, 3}));
    EXPECT_EQ(Active(), QStringLiteral("10.0.0.1:8080"));
}

TEST_F(MainFormFailover, NothingChangesWhenFailoverIsOffOrThereIsNoOtherProxy) {
    const int Dead = testsupport::FreeTcpPort();
    const QByteArray DeadAddress = Local(Dead).toLatin1();
    const struct {
        const char *What;
        bool Failover;
        bool Other;
    } Cases[] = {{"failover off", false, true}, {"a single proxy", true, false}};
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.What);
        Seed.ProxyListUser()->Clear();
        User("127.0.0.1", Dead);
        if (C.Other)
            User("10.0.0.2", 8080);
        Seed.SetFailover(C.Failover);
        ASSERT_NO_FATAL_FAILURE(StartOn(DeadAddress.constData()));
        const QByteArray Answer = Fetch();
        EXPECT_TRUE(Answer.startsWith("HTTP/1.1 502 ")) << Answer.constData();
        EXPECT_TRUE(Answer.contains("the gateway " + DeadAddress)) << Answer.constData();
        EXPECT_EQ(Active(), Local(Dead));
        EXPECT_EQ(Relay().GetGatewayProxy(), Local(Dead));
        EXPECT_TRUE(Notices().isEmpty()) << Notices().join(u'\n').toStdString();
        Form->FormClose();
        Form.reset();
        QFile::remove(ConfigPath());
    }
}

TEST_F(MainFormFailover, AProxyThatFailsThreeTimesInARowIsRemovedWhenSwitchesRemove) {
    ScriptedPeer A(Answering("a"));
    const QString AddressA = Local(A.Port());
    for (const bool Remove : {false, true}) {
        SCOPED_TRACE(Remove ? "remove after switch" : "keep");
        Seed.ProxyListUser()->Clear();
        User("127.0.0.1", A.Port());
        User("10.0.0.2", 8080);
        Seed.SetRemoveProxyOnSwitch(Remove);
        ASSERT_NO_FATAL_FAILURE(StartOn(AddressA.toLatin1().constData()));
        // Twice failed, then it answers: the count starts again.
        for (int i = 0; i < 2; ++i) {
            Form->GatewayFailed(AddressA, QStringLiteral("refused"));
            Form->SelectProxy->Items(0)->Click();
        }
        EXPECT_EQ(Form->FailureCount(AddressA), 2);
        EXPECT_TRUE(Fetch().endsWith("served by a"));
        for (int i = 1; i <= 3; ++i) {
            ASSERT_EQ(Active(), AddressA);
            Form->GatewayFailed(AddressA, QStringLiteral("refused"));
            EXPECT_EQ(Form->FailureCount(AddressA), Remove && i == 3 ? 0 : i) << i;
            EXPECT_EQ(Active(), QStringLiteral("10.0.0.2:8080"));
            if (i < 3)
                Form->SelectProxy->Items(0)->Click();
        }
        Pump();
        EXPECT_EQ(Config().ProxyListUser()->ProxyExists(QStringLiteral("127.0.0.1"), A.Port()), !Remove);
        EXPECT_EQ(MenuCaptions().size(), Remove ? 1 : 2);
        EXPECT_EQ(Notices().size(), 5);
        Form->FormClose();
        Form.reset();
        QFile::remove(ConfigPath());
    }
}

} // namespace
