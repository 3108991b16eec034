// Firefox end to end: Debian's firefox-esr, headless, on a fresh profile in a sandbox HOME that the
// browser preparation pointed at a relay the test runs (relayvane-cli relay --debug). The relay must
// see the plain request and, for an https address, a CONNECT; after the restore the same profile
// reaches the page directly. Everything stays on loopback: user.js switches off every service
// Firefox would otherwise call home to and resolves every name to 127.0.0.1, the relay sends any
// host name (anything with a letter) to a dead loopback gateway, and its log is checked for any
// other host it would have contacted directly.

#include "browsers/BrowserSetup.h"
#include "browsers/ProcessInfoLite.h"
#include "browsers/ProxyManager.h"
#include "platform/Registry.h"
#include "tests/browsers/BrowserSandbox.h"
#include "tests/e2e/RelayPeers.h"
#include "tests/support/TestSupport.h"

#include "platform/HttpServerLib.h"
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <gtest/gtest.h>
#include <algorithm>
#include <mutex>
#include <thread>

using browsertest::TSandboxHome;
using testsupport::ChildProcess;

namespace {

/// Preferences that keep a test Firefox off the network: no updates, telemetry, studies, safe
/// browsing lists, captive portal or connectivity probes, push, remote settings, DNS over HTTPS,
/// speculative connections. Loopback is proxied too, or the relay would never see the page: the
/// program keeps loopback out of the proxy in no_proxies_on, and user.js, which Firefox applies
/// over prefs.js at every start, takes it back in.
const char *const kUserJs = R"(user_pref("network.proxy.allow_hijacking_localhost", true);
user_pref("network.proxy.no_proxies_on", "");
user_pref("app.update.enabled", false);
user_pref("app.update.auto", false);
user_pref("app.update.url", "");
user_pref("app.normandy.enabled", false);
user_pref("app.normandy.api_url", "");
user_pref("app.shield.optoutstudies.enabled", false);
user_pref("breakpad.reportURL", "");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.discovery.enabled", false);
user_pref("browser.newtabpage.enabled", false);
user_pref("browser.newtabpage.activity-stream.feeds.section.topstories", false);
user_pref("browser.newtabpage.activity-stream.feeds.telemetry", false);
user_pref("browser.newtabpage.activity-stream.telemetry", false);
user_pref("browser.newtabpage.activity-stream.showSponsored", false);
user_pref("browser.newtabpage.activity-stream.showSponsoredTopSites", false);
user_pref("browser.newtabpage.activity-stream.default.sites", "");
user_pref("browser.ping-centre.telemetry", false);
user_pref("browser.places.speculativeConnect.enabled", false);
user_pref("browser.urlbar.speculativeConnect.enabled", false);
user_pref("browser.region.network.url", "");
user_pref("browser.region.update.enabled", false);
user_pref("browser.safebrowsing.blockedURIs.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("browser.safebrowsing.downloads.remote.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.provider.google4.updateURL", "");
user_pref("browser.safebrowsing.provider.google.updateURL", "");
user_pref("browser.safebrowsing.provider.mozilla.updateURL", "");
user_pref("browser.search.update", false);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage", "about:blank");
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.startup.page", 0);
user_pref("browser.tabs.crashReporting.sendReport", false);
user_pref("browser.topsites.contile.enabled", false);
user_pref("browser.uitour.enabled", false);
user_pref("captivedetect.canonicalURL", "");
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("dom.push.enabled", false);
user_pref("dom.push.serverURL", "");
user_pref("extensions.blocklist.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("extensions.pocket.enabled", false);
user_pref("extensions.systemAddon.update.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("geo.enabled", false);
user_pref("geo.provider.network.url", "");
user_pref("identity.fxaccounts.enabled", false);
user_pref("media.gmp-gmpopenh264.enabled", false);
user_pref("media.gmp-manager.url", "");
user_pref("media.gmp-widevinecdm.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.http.http3.enable", false);
user_pref("network.http.speculative-parallel-limit", 0);
user_pref("network.prefetch-next", false);
user_pref("network.trr.mode", 5);
user_pref("security.OCSP.enabled", 0);
user_pref("security.remote_settings.crlite_filters.enabled", false);
user_pref("security.remote_settings.intermediates.enabled", false);
user_pref("services.settings.server", "http://127.0.0.1:1/");
user_pref("network.dns.forceResolve", "127.0.0.1");
user_pref("toolkit.telemetry.archive.enabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.server", "");
user_pref("toolkit.telemetry.unified", false);
user_pref("trailhead.firstrun.didSeeAboutWelcome", true);
)";

/// The page origin: answers every GET with a small page and records the request targets.
class TOrigin {
public:
    TOrigin() {
        FServer.Get(R"(.*)", [this](const httplib::Request &req, httplib::Response &res) {
            {
                std::lock_guard<std::mutex> g(FLock);
                FTargets.push_back(req.target);
            }
            res.set_content("<html><body>relayvane test page</body></html>", "text/html");
        });
        FPort = httplibsetup::BindWithBacklog(FServer, "127.0.0.1", 0);
        FThread = std::thread([this] { FServer.listen_after_bind(); });
    }
    ~TOrigin() {
        FServer.stop();
        FThread.join();
    }
    int Port() const { return FPort; }
    bool Saw(const std::string &Path) {
        std::lock_guard<std::mutex> g(FLock);
        for (const auto &t : FTargets)
            if (t.find(Path) != std::string::npos)
                return true;
        return false;
    }

private:
    httplib::Server FServer;
    int FPort = 0;
    std::thread FThread;
    std::mutex FLock;
    std::vector<std::string> FTargets;
};

/// Polls Check every 100 ms until it holds or Seconds pass (Firefox's first start is slow on a busy machine).
template <typename F> bool PollFor(int Seconds, F &&Check) {
    for (int i = 0; i < Seconds * 10; ++i) {
        if (Check())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Check();
}

QByteArray ReadLog(const QString &Path) {
    QFile f(Path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(FirefoxE2E, PreparedProfileGoesThroughTheRelayAndDirectlyAfterRestore) {
    const QString firefox = testsupport::FindProgram(QStringLiteral("firefox-esr"));
    if (firefox.isEmpty())
        RELAYVANE_SKIP_WITHOUT_PEER("firefox-esr is not installed (scripts/install-deps.sh --test)");
    TSandboxHome sandbox;
    // Lets the remote settings client take the loopback server of user.js instead of Mozilla's.
    qputenv("MOZ_REMOTE_SETTINGS_DEVTOOLS", "1");
    const QString profile = sandbox.Home() + QStringLiteral("/.mozilla/firefox/e2e.default-esr");
    sandbox.Put(QStringLiteral(".mozilla/firefox/profiles.ini"),
                "[Install3B6073811A6ABF12]\nDefault=e2e.default-esr\nLocked=1\n\n"
                "[Profile0]\nName=default-esr\nIsRelative=1\nPath=e2e.default-esr\nDefault=1\n\n"
                "[General]\nStartWithLastProfile=1\nVersion=2\n");
    sandbox.Put(QStringLiteral(".mozilla/firefox/e2e.default-esr/prefs.js"), "// Mozilla User Preferences\n");
    sandbox.Put(QStringLiteral(".mozilla/firefox/e2e.default-esr/user.js"), kUserJs);

    TOrigin origin;
    ASSERT_GT(origin.Port(), 0);
    const int relayPort = testsupport::FreeTcpPort();
    const QString relayLog = sandbox.Home() + QStringLiteral("/relay.log");
    ChildProcess relay;
    ASSERT_TRUE(
        relay.Start(QStringLiteral(RELAYVANE_CLI),
                    {QStringLiteral("relay"), QStringLiteral("--port"), QString::number(relayPort),
                     QStringLiteral("--debug"), QStringLiteral("--gateway"), QStringLiteral("127.0.0.1:1"),
                     QStringLiteral("--hosts"), QStringLiteral("a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t,u,v,w,x,y,z")},
                    relayLog));
    ASSERT_TRUE(testsupport::WaitForPort(relayPort));

    // Prepared the way the program prepares Firefox, with the relay on the test's own port.
    TProxyManager manager(systemproxy::CreateNoneBackend());
    TProcessInfoLite processes;
    TBrowserSetup setup(&manager, &processes);
    setup.SetBrowser(QStringLiteral("mozilla firefox"));
    setup.SetProcessNames(QStringLiteral("firefox"), {}); // this test runs its own Firefox
    const QString relayAddress = QStringLiteral("127.0.0.1:%1").arg(relayPort);
    setup.SetRelayAddress(relayAddress);
    ASSERT_EQ(setup.SetupBrowser(false), 1);
    QString server;
    bool state = false;
    ASSERT_TRUE(manager.GetProxyFirefox(server, state));
    EXPECT_EQ(server, relayAddress);
    EXPECT_TRUE(state);

    const QString base = QStringLiteral("127.0.0.1:%1").arg(origin.Port());
    const QString ffLog = sandbox.Home() + QStringLiteral("/firefox.log");
    const QStringList common{QStringLiteral("--headless"), QStringLiteral("--no-remote"), QStringLiteral("--profile"),
                             profile};
    {
        ChildProcess browser;
        ASSERT_TRUE(browser.Start(firefox,
                                  common + QStringList{QStringLiteral("http://") + base + QStringLiteral("/via-relay"),
                                                       QStringLiteral("https://") + base + QStringLiteral("/secure")},
                                  ffLog));
        EXPECT_TRUE(PollFor(120, [&] { return origin.Saw("/via-relay"); })) << ReadLog(ffLog).toStdString();
        EXPECT_TRUE(PollFor(60, [&] { return ReadLog(relayLog).contains("CONNECT " + base.toLatin1() + " HTTP/1.1"); }))
            << ReadLog(relayLog).left(4000).toStdString();
        const QByteArray log = ReadLog(relayLog);
        EXPECT_TRUE(log.contains("GET /via-relay")) << log.left(4000).toStdString();
        browser.Stop(); // SIGTERM: Firefox shuts down and writes prefs.js itself
    }

    ASSERT_TRUE(setup.RestoreBrowser(false));
    ASSERT_TRUE(manager.GetProxyFirefox(server, state));
    EXPECT_FALSE(state);
    {
        ChildProcess browser;
        ASSERT_TRUE(browser.Start(
            firefox, common + QStringList{QStringLiteral("http://") + base + QStringLiteral("/direct")}, ffLog));
        EXPECT_TRUE(PollFor(120, [&] { return origin.Saw("/direct"); })) << ReadLog(ffLog).toStdString();
        browser.Stop();
    }
    const QByteArray log = ReadLog(relayLog);
    EXPECT_FALSE(log.contains("/direct"));
    // Nothing but loopback went through the relay.
    const QRegularExpression routed(QStringLiteral("REQUEST WILL BE SEND DIRECTLY \\(([^)]*)\\)"));
    QStringList others;
    for (auto it = routed.globalMatch(QString::fromLatin1(log)); it.hasNext();) {
        const QString host = it.next().captured(1);
        if (host != QLatin1String("127.0.0.1") && !others.contains(host))
            others << host;
    }
    EXPECT_EQ(others.join(u' ').toStdString(), "");
    // What the dead gateway kept from leaving the machine, for whoever tunes user.js next.
    const QRegularExpression blocked(QStringLiteral("REQUEST WILL BE TUNNELED VIA GATEWAY PROXY SERVER \\(([^)]*)\\)"));
    for (auto it = blocked.globalMatch(QString::fromLatin1(log)); it.hasNext();)
        std::fprintf(stderr, "kept on loopback: %s\n", it.next().captured(1).toLocal8Bit().constData());
    const QRegularExpression heads(QStringLiteral("USER > OUTSIDE\\s*\\n([A-Z]+ [^ ]+)"));
    for (auto it = heads.globalMatch(QString::fromLatin1(log)); it.hasNext();)
        std::fprintf(stderr, "relay saw: %s\n", it.next().captured(1).toLocal8Bit().constData());
}

// A page from one origin that pulls a picture and a script from a second one and posts back to
// its own: through the relay each reaches its own server, and the browser's Origin, Referer and
// body arrive as sent (the relay once cut the site's own address out of all three).
TEST(FirefoxE2E, APageFromTwoOriginsLoadsThroughTheRelay) {
    RELAYVANE_REQUIRE_PROGRAM("firefox-esr");
    const QString firefox = testsupport::FindProgram(QStringLiteral("firefox-esr"));
    TSandboxHome sandbox;
    qputenv("MOZ_REMOTE_SETTINGS_DEVTOOLS", "1");
    const QString profile = sandbox.Home() + QStringLiteral("/page-profile");
    QDir().mkpath(profile);

    httplib::Server first, second;
    std::mutex lock;
    std::vector<std::string> seen; // "<server> <method> <target>" and the posted Origin/Referer/body
    const int secondPort = httplibsetup::BindWithBacklog(second, "127.0.0.1", 0);
    const int firstPort = httplibsetup::BindWithBacklog(first, "127.0.0.1", 0);
    ASSERT_GT(firstPort, 0);
    ASSERT_GT(secondPort, 0);
    const std::string self = "http://127.0.0.1:" + std::to_string(firstPort);
    const std::string other = "http://127.0.0.1:" + std::to_string(secondPort);
    first.Get("/page", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content("<html><body><img src=\"" + other + "/pic.svg\"><script src=\"" + other +
                            "/app.js\"></script></body></html>",
                        "text/html");
    });
    first.Post("/submit", [&](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard<std::mutex> g(lock);
        seen.push_back("first POST " + req.target + " origin=" + req.get_header_value("Origin") +
                       " referer=" + req.get_header_value("Referer") + " body=" + req.body);
        res.set_content("ok", "text/plain");
    });
    second.Get(R"(/(.*))", [&](const httplib::Request &req, httplib::Response &res) {
        {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back("second GET " + req.target);
        }
        if (req.target == "/app.js")
            res.set_content("fetch('" + self + "/submit', {method: 'POST', body: 'back=" + self + "/page'});",
                            "text/javascript");
        else
            res.set_content("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>", "image/svg+xml");
    });
    std::thread firstThread([&] { first.listen_after_bind(); });
    std::thread secondThread([&] { second.listen_after_bind(); });
    auto stopServers = qScopeGuard([&] {
        first.stop();
        second.stop();
        firstThread.join();
        secondThread.join();
    });

    const int relayPort = testsupport::FreeTcpPort();
    const QString relayLog = sandbox.Home() + QStringLiteral("/relay.log");
    ChildProcess relay;
    ASSERT_TRUE(
        relay.Start(QStringLiteral(RELAYVANE_CLI),
                    {QStringLiteral("relay"), QStringLiteral("--port"), QString::number(relayPort),
                     QStringLiteral("--debug"), QStringLiteral("--gateway"), QStringLiteral("127.0.0.1:1"),
                     QStringLiteral("--hosts"), QStringLiteral("a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t,u,v,w,x,y,z")},
                    relayLog));
    ASSERT_TRUE(testsupport::WaitForPort(relayPort));
    QFile userJs(profile + QStringLiteral("/user.js"));
    ASSERT_TRUE(userJs.open(QIODevice::WriteOnly));
    userJs.write(QByteArray(kUserJs) + "user_pref(\"network.proxy.type\", 1);\nuser_pref(\"network.proxy.http\", "
                                       "\"127.0.0.1\");\nuser_pref(\"network.proxy.http_port\", " +
                 QByteArray::number(relayPort) + ");\nuser_pref(\"network.proxy.no_proxies_on\", \"\");\n");
    userJs.close();

    const QString ffLog = sandbox.Home() + QStringLiteral("/firefox.log");
    ChildProcess browser;
    ASSERT_TRUE(browser.Start(firefox,
                              {QStringLiteral("--headless"), QStringLiteral("--no-remote"), QStringLiteral("--profile"),
                               profile, QString::fromStdString(self + "/page")},
                              ffLog));
    auto saw = [&](const std::string &Prefix) {
        std::lock_guard<std::mutex> g(lock);
        for (const auto &s : seen)
            if (s.rfind(Prefix, 0) == 0)
                return s;
        return std::string();
    };
    EXPECT_TRUE(PollFor(120, [&] { return !saw("first POST").empty(); })) << ReadLog(ffLog).toStdString();
    browser.Stop();
    EXPECT_FALSE(saw("second GET /pic.svg").empty());
    EXPECT_FALSE(saw("second GET /app.js").empty());
    // The script runs in the page, so the post comes from the first origin, about its own page.
    EXPECT_EQ(saw("first POST"),
              "first POST /submit origin=" + self + " referer=" + self + "/page body=back=" + self + "/page")
        << ReadLog(relayLog).left(4000).toStdString();
    // Every request went through the relay, straight to its own server.
    const QByteArray log = ReadLog(relayLog);
    EXPECT_TRUE(log.contains("GET /page HTTP/1.1")) << log.left(4000).toStdString();
    EXPECT_TRUE(log.contains("GET /app.js HTTP/1.1")) << log.left(4000).toStdString();
}

// An HTTPS page whose script posts back to its own origin, on both of the relay's routes: straight
// to the site, and through a tinyproxy gateway. The page's origin has a certificate from a test
// authority that only this profile trusts (certutil), so Firefox loads it for real; the post
// arrives only when the page was decrypted and run. Names never leave the machine: the relay that
// Firefox uses sends 127.0.0.1 to tinyproxy and everything else to a second relay, whose gateway
// is a dead loopback port.
TEST(FirefoxE2E, AnHttpsPageLoadsStraightAndThroughATinyproxyGateway) {
    for (const char *peer : {"firefox-esr", "certutil", "openssl", "tinyproxy"})
        RELAYVANE_REQUIRE_PROGRAM(peer);
    const QString firefox = testsupport::FindProgram(QStringLiteral("firefox-esr"));
    TSandboxHome sandbox;
    qputenv("MOZ_REMOTE_SETTINGS_DEVTOOLS", "1"); // or Firefox refuses user.js's local settings server
    const QString home = sandbox.Home();
    auto file = [&](const char *Name) { return home + QLatin1Char('/') + QLatin1String(Name); };
    auto run = [](const QString &Program, const QStringList &Args) {
        QByteArray out, err;
        const int status = testsupport::RunProgram(Program, Args, &out, &err);
        EXPECT_EQ(status, 0) << Program.toStdString() << " " << Args.join(u' ').toStdString() << ": " << err.constData();
        return status == 0;
    };
    // A certificate authority and a server certificate for 127.0.0.1 signed by it (Firefox refuses
    // a self-signed authority's certificate as a server's own).
    QFile ext(file("leaf.ext"));
    ASSERT_TRUE(ext.open(QIODevice::WriteOnly));
    ext.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    ext.close();
    const QString openssl = QStringLiteral("openssl");
    ASSERT_TRUE(run(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                              "/CN=Relayvane test authority", "-keyout", file("ca.key"), "-out", file("ca.pem")}));
    ASSERT_TRUE(run(openssl, {"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                              file("leaf.key"), "-out", file("leaf.csr")}));
    ASSERT_TRUE(run(openssl, {"x509", "-req", "-in", file("leaf.csr"), "-CA", file("ca.pem"), "-CAkey", file("ca.key"),
                              "-CAcreateserial", "-days", "1", "-extfile", file("leaf.ext"), "-out", file("leaf.pem")}));

    httplib::SSLServer secure(file("leaf.pem").toLocal8Bit().constData(), file("leaf.key").toLocal8Bit().constData());
    ASSERT_TRUE(secure.is_valid());
    std::mutex lock;
    std::vector<std::string> seen;
    secure.Get("/secure", [&](const httplib::Request &req, httplib::Response &res) {
        {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back("GET " + req.target);
        }
        res.set_content("<html><body><script>fetch('/done', {method: 'POST', body: location.protocol + "
                        "location.search});</script></body></html>",
                        "text/html");
    });
    secure.Post("/done", [&](const httplib::Request &req, httplib::Response &res) {
        {
            std::lock_guard<std::mutex> g(lock);
            seen.push_back("POST " + req.body);
        }
        res.set_content("ok", "text/plain");
    });
    const int securePort = httplibsetup::BindWithBacklog(secure, "127.0.0.1", 0);
    ASSERT_GT(securePort, 0);
    std::thread secureThread([&] { secure.listen_after_bind(); });
    auto stopSecure = qScopeGuard([&] {
        secure.stop();
        secureThread.join();
    });
    auto posted = [&](const std::string &Body) {
        std::lock_guard<std::mutex> g(lock);
        return std::find(seen.begin(), seen.end(), "POST " + Body) != seen.end();
    };

    relaytest::Tinyproxy tinyproxy;
    ASSERT_TRUE(tinyproxy.Start(home));
    const int tinyPort = tinyproxy.Port();

    // Every name goes to a dead gateway; 127.0.0.1 straight (first route) or to tinyproxy (second).
    const int deadEndPort = testsupport::FreeTcpPort();
    ChildProcess deadEnd;
    ASSERT_TRUE(deadEnd.Start(QStringLiteral(RELAYVANE_CLI),
                              {QStringLiteral("relay"), QStringLiteral("--port"), QString::number(deadEndPort),
                               QStringLiteral("--gateway"), QStringLiteral("127.0.0.1:1"), QStringLiteral("--hosts"),
                               QStringLiteral("a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t,u,v,w,x,y,z")},
                              file("dead-end.log")));
    ASSERT_TRUE(testsupport::WaitForPort(deadEndPort));
    const struct {
        const char *Route;
        QStringList Args;
    } routes[] = {
        {"straight", {QStringLiteral("--gateway"), QStringLiteral("127.0.0.1:1"), QStringLiteral("--hosts"),
                      QStringLiteral("a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q,r,s,t,u,v,w,x,y,z")}},
        {"tinyproxy", {QStringLiteral("--gateway"), QStringLiteral("127.0.0.1:%1").arg(tinyPort), QStringLiteral("--hosts"),
                       QStringLiteral("127.0.0.1"), QStringLiteral("--local"),
                       QStringLiteral("127.0.0.1:%1").arg(deadEndPort)}},
    };
    for (const auto &route : routes) {
        SCOPED_TRACE(route.Route);
        const QString profile = home + QStringLiteral("/https-") + QLatin1String(route.Route);
        QDir().mkpath(profile);
        ASSERT_TRUE(run(QStringLiteral("certutil"),
                        {"-N", "-d", QStringLiteral("sql:") + profile, "--empty-password"}));
        ASSERT_TRUE(run(QStringLiteral("certutil"), {"-A", "-d", QStringLiteral("sql:") + profile, "-n",
                                                     "Relayvane test authority", "-t", "C,,", "-i", file("ca.pem")}));
        const int relayPort = testsupport::FreeTcpPort();
        const QString relayLog = profile + QStringLiteral(".relay.log");
        ChildProcess relay;
        ASSERT_TRUE(relay.Start(QStringLiteral(RELAYVANE_CLI),
                                QStringList{QStringLiteral("relay"), QStringLiteral("--port"), QString::number(relayPort),
                                            QStringLiteral("--debug")} +
                                    route.Args,
                                relayLog));
        ASSERT_TRUE(testsupport::WaitForPort(relayPort));
        QFile userJs(profile + QStringLiteral("/user.js"));
        ASSERT_TRUE(userJs.open(QIODevice::WriteOnly));
        userJs.write(QByteArray(kUserJs) + "user_pref(\"network.proxy.type\", 1);\n" +
                     "user_pref(\"network.proxy.http\", \"127.0.0.1\");\nuser_pref(\"network.proxy.http_port\", " +
                     QByteArray::number(relayPort) + ");\nuser_pref(\"network.proxy.ssl\", \"127.0.0.1\");\n" +
                     "user_pref(\"network.proxy.ssl_port\", " + QByteArray::number(relayPort) + ");\n" +
                     "user_pref(\"network.proxy.no_proxies_on\", \"\");\n");
        userJs.close();
        const std::string query = std::string("?") + route.Route;
        const QString ffLog = profile + QStringLiteral(".firefox.log");
        ChildProcess browser;
        ASSERT_TRUE(browser.Start(firefox,
                                  {QStringLiteral("--headless"), QStringLiteral("--no-remote"), QStringLiteral("--profile"),
                                   profile,
                                   QStringLiteral("https://127.0.0.1:%1/secure").arg(securePort) +
                                       QString::fromStdString(query)},
                                  ffLog));
        EXPECT_TRUE(PollFor(120, [&] { return posted("https:" + query); }))
            << ReadLog(ffLog).left(3000).toStdString() << ReadLog(relayLog).left(3000).toStdString();
        browser.Stop();
        relay.Stop();
        // The page came through a tunnel of the relay, and on the second route through tinyproxy's.
        const QByteArray authority = "127.0.0.1:" + QByteArray::number(securePort);
        EXPECT_TRUE(ReadLog(relayLog).contains("CONNECT " + authority)) << ReadLog(relayLog).left(3000).toStdString();
        if (QLatin1String(route.Route) == QLatin1String("tinyproxy")) {
            EXPECT_TRUE(ReadLog(tinyproxy.LogFile()).contains(authority))
                << ReadLog(tinyproxy.LogFile()).left(3000).toStdString();
        }
    }
}

} // namespace
