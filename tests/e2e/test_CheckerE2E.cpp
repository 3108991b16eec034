// The proxy checker end to end: relayvane-cli check against real tinyproxy instances on loopback
// (transparent, anonymous, elite, one refusing CONNECT) and a dead port, judged by the real
// relayvane-service, with pages from a local origin (HTTP and HTTPS with a self-signed certificate).

#include "checker/ProxyRating.h"
#include "config/ProgramConfig.h"
#include "tests/checker/CheckerTestPeers.h"
#include "tests/support/QtPrinters.h"
#include "tests/e2e/RelayPeers.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace checkerpeers;
using namespace testsupport;
using relaytest::Tinyproxy;

namespace {

// Runs the proxy checker end to end against loopback proxies and checks its verdicts. SetUp starts
// relayvane-service on a free port, with its database and log in a per-test temporary directory,
// then writes a sites file whose two judge URLs point at that service and whose pages come from a
// plain and a TLS local origin. Each test starts tinyproxy or microsocks instances and writes
// their addresses to a list or configuration. It then runs relayvane-cli check with --json and
// looks up each output row by port. RunCheck relies on FSites, so it only works after SetUp has
// finished.
class CheckerE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test here needs tinyproxy, including the SOCKS test, which also starts an HTTP
        // proxy, so the whole fixture is skipped without it.
        if (FindProgram("tinyproxy").isEmpty())
            RELAYVANE_SKIP_WITHOUT_PEER("tinyproxy is not installed");
        ASSERT_TRUE(FDir.isValid());
        FServicePort = FreeTcpPort();
        ASSERT_TRUE(FService.Start(QStringLiteral(RELAYVANE_SERVICE_BIN),
                                   {"--db", FDir.filePath("service.db"), "serve", "--no-check", "--listen",
                                    QStringLiteral("127.0.0.1:%1").arg(FServicePort)},
                                   FDir.filePath("service.log")));
        // A check needs a reachable judge, and the last test shows it exits with status 1
        // otherwise, so the service must accept connections before any test runs.
        ASSERT_TRUE(WaitForListener(FService, FServicePort)) << "the service did not come up";

        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(FServicePort);
        FSites = FDir.filePath("sites.json");
        // Both judge URLs lead to the same service, so a proxy's verdict does not depend on which
        // judge the checker picks.
        WriteFile(FSites, LoopbackSites({base + "/type.php", base + "/engine/type.php"}, FOrigin, FTls,
                                        "checker e2e keyword"));
    }

    // tinyproxy on a free loopback port with Extra lines in its configuration; -1 when it fails.
    int StartTinyproxy(Tinyproxy &Proxy, const QStringList &Extra) {
        // The extra lines are joined with newlines into tinyproxy's configuration; the -1 result
        // lets callers assert a positive port.
        return Proxy.Start(FDir.path(), Extra.join(u'\n')) ? Proxy.Port() : -1;
    }

    // Without Status, a nonzero exit becomes a test failure that shows stderr; with Status, the
    // caller judges the exit code itself.
    QJsonArray RunCheck(const QStringList &Args, int *Status = nullptr) {
        QByteArray out, err;
        const int rc = RunProgram(QStringLiteral(RELAYVANE_CLI), QStringList{"check"} + Args, &out, &err, {},
                                  std::chrono::seconds(120));
        if (Status)
            *Status = rc;
        else
            EXPECT_EQ(rc, 0) << err.constData();
        // Output that is not a JSON array parses to an empty array, which the callers' row-count
        // assertions then catch.
        return QJsonDocument::fromJson(out).array();
    }

    QTemporaryDir FDir;
    ChildProcess FService;
    int FServicePort = 0;
    TTestOrigin FOrigin;
    TTestOrigin FTls{true};
    QString FSites;
};

// Returns the first row whose Port matches, or an empty object; callers assert non-empty so a
// missing row fails clearly.
QJsonObject ByPort(const QJsonArray &Rows, int Port) {
    for (const QJsonValue &v : Rows)
        if (v.toObject().value("Port").toInt() == Port)
            return v.toObject();
    return {};
}

} // namespace

TEST_F(CheckerE2E, EveryKindOfProxyLandsAsExpected) {
    Tinyproxy transparent, anonymous, elite, noConnect;
    // XTinyproxy makes tinyproxy forward the client address, which the judge sees as transparent.
    const int pTransparent = StartTinyproxy(transparent, {"XTinyproxy Yes"});
    // Default tinyproxy adds a Via header but no client address, so it is expected as anonymous.
    const int pAnonymous = StartTinyproxy(anonymous, {});
    const int pElite = StartTinyproxy(elite, {"DisableViaHeader Yes"});
    // ConnectPort 1 allows CONNECT only to port 1, so HTTPS through this proxy fails while plain
    // HTTP still works.
    const int pNoConnect = StartTinyproxy(noConnect, {"DisableViaHeader Yes", "ConnectPort 1"});
    // Nothing listens here, so this entry must come out dead.
    const int pDead = FreeTcpPort();
    for (int p : {pTransparent, pAnonymous, pElite, pNoConnect})
        ASSERT_GT(p, 0) << "tinyproxy did not come up";
    const QString list = FDir.filePath("list.txt");
    WriteFile(list, QStringLiteral("127.0.0.1:%1\n127.0.0.1:%2\n127.0.0.1:%3\n127.0.0.1:%4\n127.0.0.1:%5\n")
                        .arg(pTransparent)
                        .arg(pAnonymous)
                        .arg(pElite)
                        .arg(pNoConnect)
                        .arg(pDead)
                        .toUtf8());

    // Five threads lets all five proxies be checked at once within the 5-second timeout.
    const QJsonArray rows = RunCheck({"--list", list, "--sites", FSites, "--json", "--threads", "5", "--timeout", "5"});
    ASSERT_EQ(rows.size(), 5);

    struct TCase {
        const char *name;
        int port;
        const char *alive, *transparent, *anonymous, *elite, *botnet, *post, *https;
    };
    // Expected states are the enum names as strings; a dead proxy is Alive tsFalse with every
    // other test left tsUnknown.
    const TCase cases[] = {
        {"transparent", pTransparent, "tsTrue", "tsTrue", "tsFalse", "tsFalse", "tsFalse", "tsTrue", "tsTrue"},
        {"anonymous", pAnonymous, "tsTrue", "tsFalse", "tsTrue", "tsFalse", "tsFalse", "tsTrue", "tsTrue"},
        {"elite", pElite, "tsTrue", "tsFalse", "tsFalse", "tsTrue", "tsFalse", "tsTrue", "tsTrue"},
        {"refusing CONNECT", pNoConnect, "tsTrue", "tsFalse", "tsFalse", "tsTrue", "tsFalse", "tsTrue", "tsFalse"},
        {"dead", pDead, "tsFalse", "tsUnknown", "tsUnknown", "tsUnknown", "tsUnknown", "tsUnknown", "tsUnknown"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QJsonObject r = ByPort(rows, c.port);
        ASSERT_FALSE(r.isEmpty());
        EXPECT_EQ(r.value("Alive").toString(), c.alive);
        EXPECT_EQ(r.value("Tranparent").toString(), c.transparent);
        EXPECT_EQ(r.value("Anonymous").toString(), c.anonymous);
        EXPECT_EQ(r.value("Elite").toString(), c.elite);
        EXPECT_EQ(r.value("Botnet").toString(), c.botnet);
        EXPECT_EQ(r.value("HttpPost").toString(), c.post);
        EXPECT_EQ(r.value("HttpsGet").toString(), c.https);
        // HTTPS GET and POST both go through CONNECT, so they share one expected column.
        EXPECT_EQ(r.value("HttpsPost").toString(), c.https);
        const bool dead = c.port == pDead;
        EXPECT_EQ(r.value("Tested").toBool(), !dead);
        if (dead) {
            EXPECT_EQ(r.value("Speed").toDouble(), -1);
            EXPECT_EQ(r.value("Ping").toDouble(), -1);
        } else {
            // Accepts either a positive speed or the value -2.
            EXPECT_TRUE(r.value("Speed").toDouble() > 0 || r.value("Speed").toDouble() == -2);
            EXPECT_GE(r.value("Ping").toDouble(), 0);
            EXPECT_EQ(r.value("HttpGet").toString(), "tsTrue");
        }
    }
}

TEST_F(CheckerE2E, SocksProxiesGetTheSameTestsWithTheirCredentials) {
    RELAYVANE_REQUIRE_PROGRAM("microsocks");
    relaytest::Microsocks open, locked;
    ASSERT_TRUE(open.Start(FDir.path()));
    ASSERT_TRUE(locked.Start(FDir.path(), "ann", "pw"));
    // Listed below as host:port:user:pass with a wrong password, so the server refuses it.
    relaytest::Microsocks lockedToo; // the same credentials, given wrongly
    ASSERT_TRUE(lockedToo.Start(FDir.path(), "ann", "pw"));
    relaytest::Microsocks unsaid; // listed without a scheme: the checker finds out
    ASSERT_TRUE(unsaid.Start(FDir.path()));
    Tinyproxy http;
    const int pHttp = StartTinyproxy(http, {});
    ASSERT_GT(pHttp, 0);
    const QString list = FDir.filePath("socks.txt");
    WriteFile(list, QStringLiteral("socks5://127.0.0.1:%1\nsocks5://ann:pw@127.0.0.1:%2\nsocks5://127.0.0.1:%3:ann:wrong\n"
                                   "127.0.0.1:%4\n127.0.0.1:%5\n127.0.0.1:%6\n")
                        .arg(open.Port())
                        .arg(locked.Port())
                        .arg(lockedToo.Port())
                        .arg(unsaid.Port())
                        .arg(pHttp)
                        .arg(FreeTcpPort())
                        .toUtf8());
    const QJsonArray rows = RunCheck({"--list", list, "--sites", FSites, "--json", "--threads", "3", "--timeout", "5"});
    ASSERT_EQ(rows.size(), 6);
    // An HTTP proxy stays one; a closed port is dead and no SOCKS proxy either.
    EXPECT_FALSE(ByPort(rows, pHttp).contains("Protocol"));
    EXPECT_EQ(ByPort(rows, pHttp).value("Alive").toString(), "tsTrue");
    // This covers both the closed port and the refused SOCKS server.
    for (const QJsonValue &v : rows) {
        if (v.toObject().value("Alive").toString() == "tsFalse") {
            EXPECT_FALSE(v.toObject().value("Protocol").toString() == "ppSocks4") << v.toObject().value("Port").toInt();
        }
    }
    // lockedToo is left out here because its wrong password makes it dead; it is checked below.
    for (const int port : {open.Port(), locked.Port(), unsaid.Port()}) {
        SCOPED_TRACE(port);
        const QJsonObject r = ByPort(rows, port);
        EXPECT_EQ(r.value("Protocol").toString(), "ppSocks5");
        EXPECT_EQ(r.value("Alive").toString(), "tsTrue");
        // A SOCKS proxy adds no header: the judge sees an elite proxy.
        EXPECT_EQ(r.value("Elite").toString(), "tsTrue");
        EXPECT_EQ(r.value("HttpPost").toString(), "tsTrue");
        EXPECT_EQ(r.value("HttpsGet").toString(), "tsTrue");
        EXPECT_TRUE(r.value("Speed").toDouble() > 0 || r.value("Speed").toDouble() == -2);
    }
    const QJsonObject refused = ByPort(rows, lockedToo.Port());
    EXPECT_EQ(refused.value("Alive").toString(), "tsFalse");
    // The user name from the list stays on the row even though login failed.
    EXPECT_EQ(refused.value("User").toString(), "ann");
}

TEST_F(CheckerE2E, SaveStoresResultsAndRatingsIntoTheConfiguration) {
    Tinyproxy elite;
    const int pElite = StartTinyproxy(elite, {"DisableViaHeader Yes"});
    ASSERT_GT(pElite, 0);
    const int pDead = FreeTcpPort();
    const QString path = FDir.filePath("config.cfg");
    {
        // The scope ends the configuration object after saving, before the CLI reads the file.
        TProgramConfig config;
        config.ProxyListUser()->Add(QString(), QString(), 0, "127.0.0.1", pElite);
        config.ProxyList()->Add(QString(), QString(), 0, "127.0.0.1", pDead);
        config.SaveToFile(path);
    }
    const QJsonArray rows = RunCheck(
        {"--config", path, "--sites", FSites, "--save", "--json", "--tests", "alive,info,botnet", "--timeout", "5"});
    ASSERT_EQ(rows.size(), 2);

    TProgramConfig saved;
    saved.LoadFromFile(path);
    // The dead proxy stays in its list after saving, so each list still has exactly one entry.
    ASSERT_EQ(saved.ProxyListUser()->Count(), 1);
    ASSERT_EQ(saved.ProxyList()->Count(), 1);
    const TProxtData *good = saved.ProxyListUser()->Items(0);
    const TProxtData *dead = saved.ProxyList()->Items(0);
    EXPECT_EQ(good->Alive(), tsTrue);
    EXPECT_EQ(good->Elite(), tsTrue);
    EXPECT_TRUE(good->Tested());
    EXPECT_FALSE(dead->Tested());
    EXPECT_EQ(ByPort(rows, pDead).value("Alive").toString(), "tsFalse");
    // The stored ratings are the checker window's ratings of each list.
    TProxtData copy;
    copy.Assign(*good);
    RateProxies({&copy});
    EXPECT_EQ(good->Rank(), copy.Rank());
    EXPECT_EQ(ByPort(rows, pElite).value("Rank").toDouble(), good->Rank());
}

TEST_F(CheckerE2E, AJudgeThatCannotBeReachedFailsTheCheckInsteadOfTestingNothing) {
    const int closed = FreeTcpPort();
    // The judge points at a closed port, so no judge can be reached.
    const QString judge = QStringLiteral("http://127.0.0.1:%1/type.php").arg(closed);
    QJsonObject sites = QJsonDocument::fromJson(testsupport::ReadFile(FSites)).object();
    sites["judges"] = QJsonArray{judge};
    const QString sitesFile = FDir.filePath("no-judge.json");
    WriteFile(sitesFile, QJsonDocument(sites).toJson());
    const QString list = FDir.filePath("list.txt");
    // The only listed proxy is a closed port too; the check must fail before testing it at all.
    WriteFile(list, QStringLiteral("127.0.0.1:%1\n").arg(FreeTcpPort()).toUtf8());
    QByteArray out, err;
    // Exit status 1 with empty stdout: no partial JSON is printed when the judge is unreachable.
    EXPECT_EQ(RunProgram(QStringLiteral(RELAYVANE_CLI), {"check", "--list", list, "--sites", sitesFile, "--json"}, &out,
                         &err, {}, std::chrono::seconds(120)),
              1);
    EXPECT_TRUE(
        err.startsWith("relayvane-cli: check: no judge can be reached, so no proxy was tested (Cannot connect: "))
        << err.constData();
    EXPECT_TRUE(err.contains(judge.toUtf8())) << err.constData();
    EXPECT_EQ(out, QByteArray());
    // Without the judge test nothing needs the judge: the check runs.
    EXPECT_EQ(RunProgram(QStringLiteral(RELAYVANE_CLI),
                         {"check", "--list", list, "--sites", sitesFile, "--tests", "alive", "--json"}, &out, &err, {},
                         std::chrono::seconds(120)),
              0)
        << err.constData();
}
