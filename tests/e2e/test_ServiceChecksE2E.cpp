// relayvane-service gathering and measuring its own proxies, end to end: a local web server serves
// a free-text source naming four tinyproxy instances (transparent, anonymous, elite, one wanting a
// password) and two dead ports; the real service fetches it, checks every proxy with its own judge,
// and the program's own list download with its default preferences gets exactly the live ones.
// Every case runs on both stores: the SQLite file and a PostgreSQL server the test starts.

#include "catalogue/Marlo.Common.ProxyList.h"
#include "config/ProgramConfig.h"
#include "sourcing/ProxyListDownload.h"
#include "tests/checker/CheckerTestPeers.h"
#include "tests/e2e/RelayPeers.h"
#include "tests/support/PostgresServer.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <string_view>
#include <thread>

using namespace checkerpeers;
using namespace testsupport;
using relaytest::Tinyproxy;

namespace {

// Parameterised by store name, so each test runs once against a SQLite file and once against a
// PostgreSQL database. SetUp prepares the database, picks the port the service will listen on, and
// writes a sites file that names the service's own /type.php together with the two local origins.
class ServiceChecksE2E : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        RELAYVANE_REQUIRE_PROGRAM("tinyproxy");
        ASSERT_TRUE(FDir.isValid());
        // Each test gets a database of its own on the shared server, so rows never carry over
        // between tests. Without a server the test is skipped with the reason rather than failed.
        if (GetParam() == std::string_view("postgresql")) {
            QString error;
            TPostgresServer *server = SharedPostgresServer(&error);
            if (!server)
                RELAYVANE_SKIP_WITHOUT_PEER(error.toStdString());
            FDb = server->CreateDatabase(&error);
            ASSERT_FALSE(FDb.isEmpty()) << error.toStdString();
        } else {
            FDb = FDir.filePath("service.db");
        }
        // The port is chosen before anything listens on it, so FBase and the sites file can name
        // the service before "serve" starts.
        FServicePort = FreeTcpPort();
        FBase = QStringLiteral("http://127.0.0.1:%1").arg(FServicePort);
        FSites = FDir.filePath("sites.json");
        WriteFile(FSites, LoopbackSites({FBase + "/type.php"}, FOrigin, FTls, "service e2e keyword"));
    }

    // Runs relayvane-service with "--db" first and a 120 s limit. It returns the exit code and
    // hands back standard output whatever the code; standard error is printed only when the code
    // is non-zero.
    int Service(const QStringList &Args, QByteArray *Out = nullptr) {
        QByteArray out, err;
        const int rc = RunProgram(QStringLiteral(RELAYVANE_SERVICE_BIN), QStringList{"--db", FDb} + Args, &out, &err,
                                  {}, std::chrono::seconds(120));
        if (Out)
            *Out = out;
        if (rc != 0)
            std::fprintf(stderr, "relayvane-service %s: %s\n", Args.join(' ').toUtf8().constData(), err.constData());
        return rc;
    }
    bool StartServe() {
        // "--no-check" keeps the running service to gathering and serving, so each check round in
        // a test happens only through CheckOnce. The result is true only once the process is up
        // and listening on FServicePort.
        return FServe.Start(QStringLiteral(RELAYVANE_SERVICE_BIN),
                            {"--db", FDb, "serve", "--no-check", "--listen", QStringLiteral("127.0.0.1:%1").arg(FServicePort)},
                            FDir.filePath("serve.log")) &&
               WaitForListener(FServe, FServicePort);
    }
    QJsonObject CheckOnce(int *Status, const QStringList &Extra = {}) {
        // The judge URL is FBase, the running "serve" process itself, so a round made while it is
        // stopped has no judge. A reply that is not a JSON object gives an empty object.
        QByteArray out;
        *Status = Service(QStringList{"check", "--once", "--json", "--judge-url", FBase, "--sites", FSites,
                                      "--check-threads", "6", "--timeout", "5", "--speed-timeout", "10"} +
                              Extra,
                          &out);
        return QJsonDocument::fromJson(out).object();
    }
    QJsonArray Stored() {
        // A non-zero exit is recorded as a non-fatal failure; the parsed array is returned either
        // way.
        QByteArray out;
        EXPECT_EQ(Service({"list", "--json"}, &out), 0);
        return QJsonDocument::fromJson(out).array();
    }
    // The program's own download with its default preferences; the ports of what it got.
    QList<int> Download(const QString &Pick = QString()) {
        // An empty Pick leaves the config's default proxy type in place.
        TProgramConfig config;
        if (!Pick.isEmpty())
            config.SetProxyType(Pick);
        TListDownloadOptions options;
        options.BaseUrl = FBase;
        DownloadProxyList(config, nullptr, options);
        QList<int> ports;
        for (int i = 0; i < config.ProxyList()->Count(); ++i)
            ports << config.ProxyList()->Items(i)->Port();
        // Sorted so tests can compare against sorted expected lists whatever order the list
        // arrives in.
        std::sort(ports.begin(), ports.end());
        return ports;
    }

    QTemporaryDir FDir;
    QString FDb;
    QString FSites;
    QString FBase;
    int FServicePort = 0;
    ChildProcess FServe;
    TTestOrigin FOrigin;
    TTestOrigin FTls{true};
};

QJsonObject ByPort(const QJsonArray &Rows, int Port) {
    for (const QJsonValue &v : Rows)
        if (v.toObject().value("port").toInt() == Port)
            return v.toObject();
    return {};
}

TEST_P(ServiceChecksE2E, ATextSourceBecomesAListOfTheLiveProxies) {
    Tinyproxy transparent, anonymous, withPassword;
    // Held by a unique_ptr so this one proxy can be shut down part-way through the test.
    auto elite = std::make_unique<Tinyproxy>();
    ASSERT_TRUE(transparent.Start(FDir.path(), "XTinyproxy Yes"));
    ASSERT_TRUE(anonymous.Start(FDir.path()));
    ASSERT_TRUE(elite->Start(FDir.path(), "DisableViaHeader Yes"));
    ASSERT_TRUE(withPassword.Start(FDir.path(), "DisableViaHeader Yes\nBasicAuth relay secret"));
    const int pElite = elite->Port();
    // FreeTcpPort gives two ports on which no proxy is started; they make the dead entries.
    const int dead1 = FreeTcpPort(), dead2 = FreeTcpPort();
    // The page mixes "host:port label", "host port label" and bare "host:port" lines. Six entries
    // must be found: four proxies and two dead ports.
    FOrigin.Page("/proxies.txt", QStringLiteral("Fresh proxies\n127.0.0.1:%1 transparent\n127.0.0.1:%2\n"
                                                "127.0.0.1 %3 elite\n127.0.0.1:%4\n127.0.0.1:%5\n127.0.0.1:%6\n")
                                     .arg(transparent.Port())
                                     .arg(anonymous.Port())
                                     .arg(pElite)
                                     .arg(withPassword.Port())
                                     .arg(dead1)
                                     .arg(dead2)
                                     .toStdString(),
                 "text/plain");

    ASSERT_EQ(Service({"source", "add", FOrigin.Url("/proxies.txt")}), 0);
    ASSERT_TRUE(StartServe()) << "the service did not come up";
    // The source is fetched by the running service.
    QJsonArray sources;
    // Polls for up to 300 × 100 ms = 30 s until the running service reports at least one address
    // found for the source.
    for (int i = 0; i < 300; ++i) {
        QByteArray out;
        Service({"source", "list", "--json"}, &out);
        sources = QJsonDocument::fromJson(out).array();
        if (!sources.isEmpty() && sources[0].toObject().value("found").toInt() > 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(sources.size(), 1);
    // On failure the message adds whether the service is still running and everything it wrote to
    // serve.log.
    ASSERT_EQ(sources[0].toObject().value("found").toInt(), 6)
        << QJsonDocument(sources).toJson().constData() << (FServe.Running() ? "" : "the service has ended\n")
        << "the service said:\n" << ReadFile(FDir.filePath("serve.log")).constData();
    // Found but not yet checked, nothing is handed out.
    EXPECT_EQ(Download(), QList<int>()) << "nothing is served before it was checked";

    int status = 0;
    const QJsonObject round = CheckOnce(&status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(round.value("checked").toInt(), 6) << QJsonDocument(round).toJson().constData();
    // Three alive: transparent, anonymous and elite. The one wanting a password is counted with
    // the dead ports, as its row below shows.
    EXPECT_EQ(round.value("alive").toInt(), 3);

    // The default preferences ask for anonymous or elite proxies.
    QList<int> live = {anonymous.Port(), pElite};
    std::sort(live.begin(), live.end());
    EXPECT_EQ(Download(), live) << "the default preferences get exactly the live ones";
    EXPECT_EQ(Download("elite"), QList<int>{pElite});
    EXPECT_EQ(Download("transparent"), QList<int>{transparent.Port()});

    const QJsonArray stored = Stored();
    struct TCase {
        const char *Name;
        int Port;
        const char *Type;
    };
    const TCase cases[] = {{"transparent", transparent.Port(), "transparent"},
                           {"anonymous", anonymous.Port(), "anonymous"},
                           {"elite", pElite, "elite"}};
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        const QJsonObject r = ByPort(stored, c.Port);
        EXPECT_EQ(r.value("type").toString(), c.Type);
        EXPECT_EQ(r.value("https").toBool(false), true);
        EXPECT_EQ(r.value("post").toBool(false), true);
        EXPECT_EQ(r.value("uptime").toDouble(), 100);
        const QJsonObject parts = r.value("score_parts").toObject();
        // Worked numbers for a proxy seen alive once: uptime part 2, https 0.5, post 0.5, streak
        // 0. The type part is 1 for elite, 0.5 for anonymous and 0 for transparent.
        EXPECT_EQ(parts.value("uptime").toDouble(), 2);
        EXPECT_EQ(parts.value("streak").toDouble(-1), 0) << "alive for moments only";
        EXPECT_EQ(parts.value("https").toDouble(), 0.5);
        EXPECT_EQ(parts.value("post").toDouble(), 0.5);
        EXPECT_EQ(parts.value("type").toDouble(), c.Port == pElite ? 1 : c.Port == anonymous.Port() ? 0.5 : 0);
        EXPECT_GE(r.value("check_age").toDouble(-1), 0);
    }
    // The password proxy and the dead ports are stored with uptime 0 and no type.
    for (int port : {withPassword.Port(), dead1, dead2}) {
        const QJsonObject r = ByPort(stored, port);
        EXPECT_EQ(r.value("uptime").toDouble(-1), 0) << port;
        EXPECT_FALSE(r.contains("type")) << port;
    }
    const QByteArray home = [&] {
        QByteArray out;
        RunProgram(FindProgram("curl"), {"-s", FBase + "/"}, &out);
        return out;
    }();
    // The home page shows the same counts as the round: 6 proxies, 3 alive.
    EXPECT_TRUE(home.contains("<b id=\"proxies\">6</b>")) << home.constData();
    EXPECT_TRUE(home.contains("<b id=\"alive\">3</b>")) << home.constData();
    EXPECT_TRUE(home.contains("id=\"last-round\"")) << home.constData();

    // Without its judge the service checks nothing, and nothing changes.
    FServe.Stop();
    // With "serve" stopped the judge at FBase does not answer. Exit status 3 and judge_healthy
    // false mark the round, even with "--recheck 0".
    const QJsonObject paused = CheckOnce(&status, {"--recheck", "0"});
    EXPECT_EQ(status, 3);
    EXPECT_FALSE(paused.value("judge_healthy").toBool(true));
    // check_age grows with the clock, so it is dropped before comparing. Each row is a
    // QJsonValueRef from the non-const array, so the assignment writes back into Rows.
    auto withoutAges = [](QJsonArray Rows) {
        for (auto row : Rows) {
            QJsonObject o = row.toObject();
            o.remove("check_age");
            row = o;
        }
        return Rows;
    };
    EXPECT_EQ(withoutAges(Stored()), withoutAges(stored));

    // A proxy that fails its latest check leaves the list at once.
    elite.reset();
    ASSERT_TRUE(StartServe());
    CheckOnce(&status, {"--recheck", "0"});
    EXPECT_EQ(status, 0);
    live.removeOne(pElite);
    EXPECT_EQ(Download(), live);
    FServe.Stop();
}

// SOCKS proxies in a source: one labelled socks5://, one with credentials, one the list leaves
// unlabelled. Each is checked in its protocol (the unlabelled one found to speak SOCKS5), stored and
// served with it and its credentials, and the program's download reads them; the protocol filter
// picks them out.
TEST_P(ServiceChecksE2E, SocksProxiesAreCheckedAndServedInTheirProtocol) {
    // Both servers are needed; missing either one skips the test the way the macro decides.
    for (const char *peer : {"danted", "microsocks"})
        RELAYVANE_REQUIRE_PROGRAM(peer);
    relaytest::Dante labelled;
    relaytest::Microsocks unlabelled, locked;
    ASSERT_TRUE(labelled.Start(FDir.path()));
    ASSERT_TRUE(unlabelled.Start(FDir.path()));
    // A password with the list reply's own separators in it.
    const QString password = QStringLiteral("p:w|x");
    ASSERT_TRUE(locked.Start(FDir.path(), QStringLiteral("ann"), password));
    FOrigin.Page("/socks.txt",
                 QStringLiteral("socks5://127.0.0.1:%1\n127.0.0.1:%2\nsocks5://ann:p:w|x@127.0.0.1:%3\n")
                     .arg(labelled.Port())
                     .arg(unlabelled.Port())
                     .arg(locked.Port())
                     .toStdString(),
                 "text/plain");
    ASSERT_EQ(Service({"source", "add", FOrigin.Url("/socks.txt")}), 0);
    ASSERT_TRUE(StartServe());
    // Waits up to 30 s for all three to be stored. No assertion is made here; a shortfall shows up
    // in the counts that follow.
    for (int i = 0; i < 300 && Stored().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int status = 0;
    const QJsonObject round = CheckOnce(&status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(round.value("alive").toInt(), 3) << QJsonDocument(round).toJson().constData();

    const QJsonArray stored = Stored();
    for (const int port : {labelled.Port(), unlabelled.Port(), locked.Port()}) {
        const QJsonObject r = ByPort(stored, port);
        // The unlabelled proxy is stored as socks5 as well, and all three are rated elite.
        EXPECT_EQ(r.value("protocol").toString(), "socks5") << port;
        EXPECT_EQ(r.value("type").toString(), "elite") << port;
    }
    EXPECT_EQ(ByPort(stored, locked.Port()).value("user").toString(), "ann");
    EXPECT_EQ(ByPort(stored, locked.Port()).value("password").toString(), password);

    // The program's download: every one of them, as SOCKS5.
    TProgramConfig config;
    TListDownloadOptions options;
    options.BaseUrl = FBase;
    DownloadProxyList(config, nullptr, options);
    // The default preferences take all three; none is left out by type.
    ASSERT_EQ(config.ProxyList()->Count(), 3);
    for (int i = 0; i < 3; ++i) {
        const TProxtData *r = config.ProxyList()->Items(i);
        EXPECT_EQ(r->Protocol(), ppSocks5) << r->Port();
        // The credentials arrive with the one proxy that needs them, so the relay can use it.
        const bool needsThem = r->Port() == locked.Port();
        EXPECT_EQ(r->User(), needsThem ? QStringLiteral("ann") : QString()) << r->Port();
        EXPECT_EQ(r->Password(), needsThem ? password : QString()) << r->Port();
    }

    // The protocol filter of the JSON form.
    auto count = [&](const char *Protocol) {
        // Posts the JSON form with every other filter left open ("any" or 0), so only the protocol
        // field narrows the count.
        QStringList args{"-s", "-F", "format=json", "-F", QStringLiteral("protocol=%1").arg(QLatin1String(Protocol))};
        for (const char *field : {"lang=english", "cc=", "ssl=any", "speed=0", "port=any", "ping=0", "type=any",
                                  "post=any", "uptime=0", "uptimeinhours=0", "interval=0"})
            args << "-F" << QLatin1String(field);
        QByteArray out;
        RunProgram(FindProgram("curl"), args << FBase + "/engine/index2.php?proxylist=", &out);
        // -1 when the reply is not a JSON object carrying "count".
        return QJsonDocument::fromJson(out).object().value("count").toInt(-1);
    };
    // Three SOCKS5 proxies, no HTTP ones; "any" gives all three.
    EXPECT_EQ(count("socks5"), 3);
    EXPECT_EQ(count("http"), 0);
    EXPECT_EQ(count("any"), 3);
    FServe.Stop();
}

// What a new user does: one text source, "serve", and the program with its default preferences.
TEST_P(ServiceChecksE2E, ServeAloneMeasuresWhatItGathered) {
    Tinyproxy anonymous, elite;
    ASSERT_TRUE(anonymous.Start(FDir.path()));
    ASSERT_TRUE(elite.Start(FDir.path(), "DisableViaHeader Yes"));
    const int dead = FreeTcpPort();
    FOrigin.Page("/list.txt",
                 QStringLiteral("127.0.0.1:%1\n127.0.0.1:%2\n127.0.0.1:%3\n").arg(anonymous.Port()).arg(elite.Port()).arg(dead).toStdString(),
                 "text/plain");
    ASSERT_EQ(Service({"source", "add", FOrigin.Url("/list.txt")}), 0);
    // Unlike StartServe there is neither "--no-check" nor "--judge-url", so this service gathers
    // and checks by itself.
    ASSERT_TRUE(FServe.Start(QStringLiteral(RELAYVANE_SERVICE_BIN),
                             {"--db", FDb, "serve", "--listen", QStringLiteral("127.0.0.1:%1").arg(FServicePort),
                              "--sites", FSites, "--check-threads", "4", "--timeout", "5", "--speed-timeout", "10"},
                             FDir.filePath("serve.log")));
    ASSERT_TRUE(WaitForListener(FServe, FServicePort));
    QList<int> got;
    // Polls the download every 100 ms for up to 60 s until it returns anything.
    for (int i = 0; i < 600 && got.isEmpty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        got = Download();
    }
    QList<int> live = {anonymous.Port(), elite.Port()};
    std::sort(live.begin(), live.end());
    EXPECT_EQ(got, live) << ReadFile(FDir.filePath("serve.log")).constData();
    FServe.Stop();
    const QByteArray log = ReadFile(FDir.filePath("serve.log"));
    // The log must show one fetch that found and added three, then one round with three due, three
    // checked and two alive, the dead port being the third.
    EXPECT_TRUE(log.contains("outcome=fetched found=3 added=3")) << log.constData();
    EXPECT_TRUE(log.contains("check=round due=3 checked=3 alive=2")) << log.constData();
}

// Each test name carries its store name ("sqlite" or "postgresql").
INSTANTIATE_TEST_SUITE_P(Stores, ServiceChecksE2E, ::testing::Values("sqlite", "postgresql"),
                         [](const ::testing::TestParamInfo<const char *> &Info) { return std::string(Info.param); });

} // namespace
