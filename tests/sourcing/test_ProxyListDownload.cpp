// The list download against a stand-in service on loopback: the form the service receives, the
// records and ranks it gives, error replies, the custom URL, and failures that leave the list alone.

#include "platform/Compression.h"
#include "config/ProgramConfig.h"
#include "sourcing/LanguageWord.h"
#include "sourcing/ProxyListDownload.h"
#include "tests/sourcing/FakeListService.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

// Records each warning as "message | link" so a test can compare the calls as single strings.
struct TSink : IWarningSink {
    QStringList Calls;
    void ShowWarningMessage(const QString &Msg, const QString &Url) override {
        Calls << Msg + QStringLiteral(" | ") + Url;
    }
};

// "ip:port code rank" of every record, in order.
QStringList Describe(const TProxyCollection &List) {
    QStringList out;
    for (int i = 0; i < List.Count(); ++i) {
        const TProxtData *p = List.Items(i);
        // Rank is printed through arg(double), so 3.75 shows as "3.75" and 5.0 as "5".
        out << QStringLiteral("%1:%2 %3 %4").arg(p->IP()).arg(p->Port()).arg(p->CountryCode()).arg(p->Rank());
    }
    return out;
}

// Compresses text the way the list service sends its reply.
std::string Zlib(const QByteArray &Text) {
    return ZCompress(Text).toStdString();
}

class ProxyListDownloadTest : public ::testing::Test {
public:
    FakeListService Service;
    TProgramConfig Config{nullptr, QLocale::English};
    TSink Sink;
    TListDownloadOptions Options;

    void SetUp() override {
        // Form requests go to the FakeListService. The sink is attached to the list so service
        // error replies can be observed as calls.
        Options.BaseUrl = Service.BaseUrl();
        Config.ProxyList()->SetWarningSink(&Sink);
    }
    // A null Active means no proxy is kept across the download.
    void Download(const TProxtData *Active = nullptr) { DownloadProxyList(Config, Active, Options); }
};

} // namespace

TEST(ListServiceForm, MappingsAreExactAndCaseSensitive) {
    const struct {
        const char *Value, *Expected;
    } threeWay[] = {{"yes", "2"}, {"no", "1"}, {"", "any"}, {"any", "any"}, {"Yes", "any"}, {"NO", "any"}};
    for (const auto &c : threeWay)
        EXPECT_EQ(ThreeWayMapping(QString::fromUtf8(c.Value)), QLatin1String(c.Expected)) << c.Value;
    const struct {
        const char *Value, *Expected;
    } types[] = {{"anonymous or elite", "23"},
                 {"elite", "3"},
                 {"transparent", "1"},
                 {"anonymous", "2"},
                 {"Elite", "any"},
                 {"any", "any"},
                 {"", "any"},
                 {"Anonymous or elite", "any"}};
    // "anonymous or elite" maps to "23" and each single type to its digit. Any other spelling,
    // including a capitalised one, maps to "any".
    for (const auto &c : types)
        EXPECT_EQ(ProxyTypeMapping(QString::fromUtf8(c.Value)), QLatin1String(c.Expected)) << c.Value;
}

// Lowering touches only ASCII letters. "DEUTSCH" becomes "deutsch" and so "german", but
// "FRANÇAISE" keeps its capital Ç, matches no name and falls back to "english", as empty and
// unknown names do.
TEST(ListServiceForm, LanguageWordLowersOnlyAsciiLetters) {
    const struct {
        const char *Language, *Word;
    } cases[] = {{"english", "english"},  {"English", "english"},   {"deutsch", "german"},
                 {"DEUTSCH", "german"},   {"русский", "russian"},   {"український", "ukrainian"},
                 {"française", "french"}, {"FRANÇAISE", "english"}, {"español", "spanish"},
                 {"", "english"},         {"klingon", "english"}};
    for (const auto &c : cases)
        EXPECT_EQ(TranslateLangugae(QString::fromUtf8(c.Language)), QLatin1String(c.Word)) << c.Language;
}

TEST_F(ProxyListDownloadTest, TheServiceReceivesTheElevenFieldsInOrder) {
    Config.SetLanguage(QStringLiteral("Deutsch"));
    Config.SetCountry(QStringLiteral("DE"));
    Config.SetPort(QStringLiteral("8080"));
    Config.SetSupportSSL(QStringLiteral("yes"));
    Config.SetProxyType(QStringLiteral("Elite"));
    Config.SetSupportPostGet(QStringLiteral("no"));
    Config.SetMiniSpeed(20);
    Config.SetMaxPing(15);
    Config.SetMiniUptime(70);
    Config.SetMiniUptimeHr(5);
    Config.SetTimeInteval(30);
    Service.ListBody = Zlib("");
    Download();
    // The form fields keep this order. "Deutsch" gives "german", the country is lowercased, SSL
    // yes gives "2", "Elite" gives "any", POST no gives "1", and the numbers go out as decimal
    // text.
    const FakeListService::TFields expected{
        {"lang", "german"}, {"cc", "de"},  {"ssl", "2"},     {"speed", "20"},        {"port", "8080"},  {"ping", "15"},
        {"type", "any"},    {"post", "1"}, {"uptime", "70"}, {"uptimeinhours", "5"}, {"interval", "30"}};
    EXPECT_EQ(Service.Fields(), expected);
    // Exactly one request is made, to the service's list path.
    ASSERT_EQ(Service.Targets().size(), 1u);
    EXPECT_EQ(Service.Targets()[0], "/engine/index2.php?proxylist=");

    // A fresh configuration sends its defaults: empty country and port, any SSL, "23".
    TProgramConfig fresh(nullptr, QLocale::English);
    // Fields() now reports this second request. The defaults include speed 10, ping 15, uptime 70,
    // interval 15 and type "23".
    DownloadProxyList(fresh, nullptr, Options);
    const FakeListService::TFields defaults{{"lang", "english"},    {"cc", ""},        {"ssl", "any"},
                                            {"speed", "10"},        {"port", ""},      {"ping", "15"},
                                            {"type", "23"},         {"post", "any"},   {"uptime", "70"},
                                            {"uptimeinhours", "0"}, {"interval", "15"}};
    EXPECT_EQ(Service.Fields(), defaults);
}

TEST_F(ProxyListDownloadTest, RecordsArriveWithTheirRanks) {
    Config.ProxyList()->Add(QStringLiteral("Old"), QStringLiteral("OO"), 1, QStringLiteral("9.9.9.9"), 99);
    // Three records: the bar form, the ip:port form packed into the first field, and a repeat of
    // the first record with another rank.
    Service.ListBody = Zlib("1.2.3.4|8080|US|\"United States\"|7.5\r\n"
                            "5.6.7.8:3128|DE|Germany|10\r\n"
                            "1.2.3.4|8080|US|\"United States\"|2\r\n");
    Download();
    EXPECT_EQ(Describe(*Config.ProxyList()), (QStringList{"1.2.3.4:8080 US 3.75", "5.6.7.8:3128 DE 5"}));
    // Quotes around the country name are removed.
    EXPECT_EQ(Config.ProxyList()->Items(0)->Country(), QStringLiteral("United States"));
    // A successful reply raises no warning.
    EXPECT_TRUE(Sink.Calls.isEmpty());
}

TEST_F(ProxyListDownloadTest, TheServicesErrorReplySurfacesItsMessageAndLink) {
    Config.ProxyList()->Add(QStringLiteral("Old"), QStringLiteral("OO"), 1, QStringLiteral("9.9.9.9"), 99);
    TProxyCollection other;
    // The active proxy belongs to another collection and still ends up in the list.
    TProxtData *active = other.Add(QStringLiteral("France"), QStringLiteral("FR"), 4, QStringLiteral("7.7.7.7"), 80);
    // An error reply is "Error", a message and a link; this one has a trailing bar.
    Service.ListBody = Zlib("Error|No proxy matches your filter|http://127.0.0.1/faq.php|");
    Download(active);
    // The link keeps everything after the message, trailing bar included.
    EXPECT_EQ(Sink.Calls, QStringList{"No proxy matches your filter | http://127.0.0.1/faq.php|"});
    // An error reply does not throw. The list is replaced by the active proxy alone, which keeps
    // its rank 4.
    EXPECT_EQ(Describe(*Config.ProxyList()), QStringList{"7.7.7.7:80 FR 4"}) << "only the active proxy stays";
}

TEST_F(ProxyListDownloadTest, CustomUrlGivesTheFreeFormatPage) {
    Config.SetUseListService(false);
    Config.SetCustomURL(Service.BaseUrl() + QStringLiteral("/list.html"));
    // Free-format page: an ip:port in a table cell, "ip port" separated by a space, and
    // user:pw@ip:port. The "Proxy" header cell yields nothing.
    Service.CustomPage = "<html><body><table><tr><td>Proxy</td></tr>\n"
                         "<tr><td>11.22.33.44:8080</td><td>fast</td></tr>\n"
                         "<p>also 55.66.77.88 3128 and user:pw@99.88.77.66:80</p></body></html>\n";
    Download();
    QStringList got = Describe(*Config.ProxyList());
    for (QString &s : got)
        s = s.section(QLatin1Char(' '), 0, 0);
    EXPECT_EQ(got, (QStringList{"11.22.33.44:8080", "55.66.77.88:3128", "99.88.77.66:80"}));
    // The custom URL is requested as is, with no form fields sent.
    EXPECT_EQ(Service.Targets(), std::vector<std::string>{"/list.html"});
    EXPECT_TRUE(Service.Fields().empty()) << "no form goes to a custom URL";
}

TEST_F(ProxyListDownloadTest, EveryFailureIsOneErrorAndLeavesTheListAsItWas) {
    // The unreachable case points the base URL at this port and expects "Cannot connect".
    const int closedPort = testsupport::FreeTcpPort();
    struct TCase {
        const char *Name;
        std::function<void(ProxyListDownloadTest &)> Arrange;
        const char *MessagePart;
    };
    // Each case must throw EProxyListDownloadError whose message contains MessagePart. An empty
    // part only requires the message to be non-empty.
    const TCase cases[] = {
        {"unreachable endpoint",
         [closedPort](ProxyListDownloadTest &t) {
             t.Options.BaseUrl = QStringLiteral("http://127.0.0.1:%1").arg(closedPort);
         },
         "Cannot connect"},
        {"HTTP 404", [](ProxyListDownloadTest &t) { t.Service.ListStatus = 404; }, "HTTP error 404 Not Found"},
        {"HTTP 500", [](ProxyListDownloadTest &t) { t.Service.ListStatus = 500; }, "HTTP error 500"},
        {"damaged zlib",
         [](ProxyListDownloadTest &t) {
             std::string z = Zlib("1.2.3.4|8080|US|USA|7.5\r\n5.6.7.8|80|DE|Germany|6\r\n");
             // Flipping bits of a middle byte makes the compressed stream invalid.
             z[z.size() / 2] ^= 0x5A;
             t.Service.ListBody = z;
         },
         "not a valid zlib stream"},
        {"plain text instead of zlib", [](ProxyListDownloadTest &t) { t.Service.ListBody = "1.2.3.4|8080|US|USA|7.5"; },
         "not a valid zlib stream"},
        {"parser error",
         [](ProxyListDownloadTest &t) { t.Service.ListBody = Zlib("1.2.3.4|8080|US|United States|7.5"); }, ""},
        {"custom URL 404",
         [](ProxyListDownloadTest &t) {
             t.Config.SetUseListService(false);
             t.Config.SetCustomURL(t.Service.BaseUrl() + QStringLiteral("/nothing-here"));
         },
         "HTTP error 404"},
        {"empty custom URL",
         [](ProxyListDownloadTest &t) {
             t.Config.SetUseListService(false);
             t.Config.SetCustomURL(QString());
         },
         ""},
        {"custom URL left at http://",
         [](ProxyListDownloadTest &t) {
             t.Config.SetUseListService(false);
             t.Config.SetCustomURL(QStringLiteral("http://"));
         },
         ""},
    };
    // State is reset before each case because earlier cases change it: the list service is back in
    // use, the base URL restored, the status set to 200, and the list refilled with two records.
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        Config.SetUseListService(true);
        Options.BaseUrl = Service.BaseUrl();
        Service.ListStatus = 200;
        Config.ProxyList()->Clear();
        Config.ProxyList()->Add(QStringLiteral("Kept"), QStringLiteral("KK"), 2.5, QStringLiteral("10.0.0.1"), 8080);
        Config.ProxyList()->Add(QStringLiteral("Kept"), QStringLiteral("KK"), 1, QStringLiteral("10.0.0.2"), 3128);
        const QStringList before = Describe(*Config.ProxyList());
        // Arrange runs after the snapshot, so "before" holds the reset list.
        c.Arrange(*this);
        try {
            // The second record is passed as active. On failure even its position must not change,
            // because the whole list must equal "before".
            Download(Config.ProxyList()->Items(1));
            ADD_FAILURE() << "no error";
        } catch (const EProxyListDownloadError &e) {
            EXPECT_TRUE(e.Message().contains(QLatin1String(c.MessagePart))) << e.Message().toStdString();
            EXPECT_FALSE(e.Message().isEmpty());
        }
        EXPECT_EQ(Describe(*Config.ProxyList()), before);
        EXPECT_TRUE(Sink.Calls.isEmpty());
    }
}

TEST_F(ProxyListDownloadTest, TheActiveProxySurvivesADownload) {
    // "Other" is first and "Japan" second; Japan is the one passed as active.
    TProxyCollection &list = *Config.ProxyList();
    list.Add(QStringLiteral("Other"), QStringLiteral("OT"), 1, QStringLiteral("10.0.0.9"), 81);
    list.Add(QStringLiteral("Japan"), QStringLiteral("JP"), 4.5, QStringLiteral("10.0.0.1"), 8080);
    // The reply repeats the active proxy's address with another country and rank.
    Service.ListBody = Zlib("1.2.3.4|8080|US|USA|7.5\r\n10.0.0.1|8080|DE|Germany|2\r\n");
    // The active proxy is a record of the list being replaced.
    Download(list.Items(1));
    EXPECT_EQ(Describe(list), (QStringList{"10.0.0.1:8080 JP 4.5", "1.2.3.4:8080 US 3.75"}))
        << "first, with its old rank and country; the reply's copy is a duplicate";
}

TEST_F(ProxyListDownloadTest, ProgressIsReportedAndCanStopTheDownload) {
    Service.ListBody = Zlib("1.2.3.4|8080|US|USA|7.5\r\n");
    qint64 lastSeen = -1;
    // OnWork receives the bytes received so far and the total; returning true lets the download
    // continue.
    Options.OnWork = [&](qint64 Received, qint64) {
        lastSeen = Received;
        return true;
    };
    Download();
    // The last report equals the size of the whole compressed body.
    EXPECT_EQ(lastSeen, qint64(Service.ListBody.size()));
    // Returning false stops the download, which shows up as the error.
    Options.OnWork = [](qint64, qint64) { return false; };
    EXPECT_THROW(Download(), EProxyListDownloadError);
    // The one record from the first download remains.
    EXPECT_EQ(Config.ProxyList()->Count(), 1);
}
