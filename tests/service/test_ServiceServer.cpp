// relayvane-service over real HTTP on loopback: every endpoint, every filter of the list service,
// replies read by the program's own parsers, error replies, limits, the access log, and the real
// binary's clean stop on SIGTERM.

#include "ServiceHttp.h"
#include "catalogue/Marlo.Common.ProxyList.h"
#include "service/ServiceServer.h"
#include "service/SqliteStore.h"
#include "sourcing/DownloadCountryThread.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/RecordingWarningSink.h"
#include "tests/support/TestSupport.h"

#include <QJsonObject>
#include <QJsonDocument>
#include <QJsonArray>
#include <QBuffer>
#include <QDateTime>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

using namespace servicetest;

namespace {

using TCapture = testsupport::RecordingWarningSink;

// Five proxies that between them pass and fail every filter.
std::vector<TServiceProxy> Fixture(qint64 Now) {
    auto make = [](const char *address, int port, const char *code, const char *name, TAnonymity type,
                   std::optional<bool> https, std::optional<bool> post, std::optional<double> speed,
                   std::optional<double> ping, std::optional<double> uptime, std::optional<double> hours,
                   std::optional<qint64> last) {
        TServiceProxy p;
        p.Address = address;
        p.Port = port;
        p.CountryCode = code;
        p.CountryName = name;
        p.Anonymity = type;
        p.Https = https;
        p.Post = post;
        p.Speed = speed;
        p.Ping = ping;
        p.Uptime = uptime;
        p.UptimeHours = hours;
        p.LastCheck = last;
        return p;
    };
    std::vector<TServiceProxy> proxies = {
        make("10.0.0.1", 80, "US", "United States", TAnonymity::Elite, true, true, 200, 0.5, 95, 200, Now - 60),
        make("10.0.0.2", 8080, "DE", "Germany", TAnonymity::Anonymous, false, true, 50, 3, 80, 50, Now - 600),
        make("10.0.0.3", 3128, "DE", "Germany", TAnonymity::Transparent, true, false, 5, 12, 40, 5, Now - 7200),
        make("10.0.0.4", 80, "", "", TAnonymity::Unknown, {}, {}, {}, {}, {}, {}, {}),
        make("10.0.0.5", 8080, "KR", "Korea, Republic of", TAnonymity::Elite, false, false, 100, 1, 99, 1000, Now - 30),
    };
    // The other three keep the default protocol, http, which the protocol=http filter case relies
    // on.
    proxies[2].Protocol = ppSocks4;
    proxies[4].Protocol = ppSocks5;
    return proxies;
}

TFields Form(const QList<QPair<QString, QString>> &Overrides = {}) {
    // Holds every field the list service requires, with values that filter nothing. The order
    // matters: lang is first, cc second and interval last, and the error tests remove fields by
    // those positions.
    TFields f = {{"lang", "english"}, {"cc", ""},      {"ssl", "any"},  {"speed", "0"},  {"port", "any"},
                 {"ping", "0"},       {"type", "any"}, {"post", "any"}, {"uptime", "0"}, {"uptimeinhours", "0"},
                 {"interval", "0"}};
    // An override replaces the value of a field of the same name. A name the form lacks, such as
    // "protocol" or "format", is appended instead.
    for (const auto &[name, value] : Overrides) {
        bool replaced = false;
        for (auto &field : f) {
            if (field.first == name) {
                field.second = value;
                replaced = true;
            }
        }
        if (!replaced)
            f.append({name, value});
    }
    return f;
}

// Each test gets a fresh SQLite store in a temporary directory, filled with Fixture, and a server
// running on its own thread. Tests that need other options call Stop and then Start again.
class ServiceServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FDir.isValid());
        FStore = std::make_unique<TSqliteStore>(FDir.filePath("service.db"));
        // The fixture's check times are relative to this moment, so the interval filters see ages
        // of 30 s to 7200 s.
        FNow = QDateTime::currentSecsSinceEpoch();
        FStore->PutProxies(Fixture(FNow));
        Start();
    }
    void TearDown() override { Stop(); }

    void Start(TServiceOptions Options = {}) {
        Options.Host = "127.0.0.1";
        Options.MaxAgeMinutes = 0; // the fixture's proxies were measured up to two hours ago
        // Port 0 lets the system choose a free port, and Bind reports which one it chose.
        Options.Port = 0;
        // The access log is written from the server's thread, so each line is added under
        // FLogLock.
        Options.AccessLog = [this](const QByteArray &line) {
            std::lock_guard lock(FLogLock);
            FLog << QString::fromUtf8(line);
        };
        FServer = std::make_unique<TServiceServer>(*FStore, Options);
        // Bind runs before the thread starts, so FPort and FBase are known, and the socket is
        // listening, before any request is sent.
        FPort = FServer->Bind();
        FThread = std::thread([this] { FServer->Run(); });
        FBase = QStringLiteral("http://127.0.0.1:%1").arg(FPort);
    }
    void Stop() {
        // Stop comes before join so that Run returns; resetting afterwards destroys the server
        // only once its thread has ended.
        if (FServer)
            FServer->Stop();
        if (FThread.joinable())
            FThread.join();
        FServer.reset();
    }
    QStringList Log() {
        std::lock_guard lock(FLogLock);
        return FLog;
    }

    QString ListUrl() const { return FBase + "/engine/index2.php?proxylist="; }

    // POSTs the form, inflates the reply and reads it with the program's own parser.
    void Download(const TFields &Fields, TProxyCollection &Into, TCapture &Sink) {
        // The service answers the list request with a zlib-packed body of the type
        // application/octet-stream, even when it reports an error.
        const THttpReply reply = HttpPostForm(ListUrl(), Fields);
        ASSERT_EQ(reply.Status, 200) << reply.Error.toStdString();
        EXPECT_EQ(reply.ContentType, "application/octet-stream");
        bool ok = false;
        const QByteArray text = Inflate(reply.Body, &ok);
        ASSERT_TRUE(ok) << "the reply is a zlib stream";
        QBuffer buffer;
        buffer.setData(text);
        buffer.open(QIODevice::ReadOnly);
        // An error reply reaches the warning sink, as the program would show it to the user. Tests
        // check the sink's call count, message and link.
        Into.SetNoDuplicates(true);
        Into.SetWarningSink(&Sink);
        Into.ParseStreamVIP(buffer, nullptr);
    }
    QStringList Addresses(const TFields &Fields) {
        TProxyCollection c;
        TCapture sink;
        Download(Fields, c, sink);
        EXPECT_EQ(sink.Calls, 0) << sink.Msg.toStdString();
        QStringList out;
        for (int i = 0; i < c.Count(); ++i)
            out << c.Items(i)->IP();
        // The list is sorted so that cases compare sets of addresses, not the best-first order of
        // the reply.
        out.sort();
        return out;
    }

    QTemporaryDir FDir;
    std::unique_ptr<TServiceStore> FStore;
    std::unique_ptr<TServiceServer> FServer;
    std::thread FThread;
    int FPort = 0;
    qint64 FNow = 0;
    QString FBase;
    std::mutex FLogLock;
    QStringList FLog;
};

TEST_F(ServiceServerTest, ListReplyReadByTheProgramGivesRecordsAndRanks) {
    TProxyCollection c;
    TCapture sink;
    Download(Form(), c, sink);
    ASSERT_EQ(sink.Calls, 0);
    const auto fixture = Fixture(FNow);
    ASSERT_EQ(c.Count(), static_cast<int>(fixture.size()));
    // The starting value is above any rank, so the first record always passes the ordering check.
    double previous = 10;
    for (int i = 0; i < c.Count(); ++i) {
        const TProxtData *r = c.Items(i);
        const auto it = std::find_if(fixture.begin(), fixture.end(), [&](const TServiceProxy &p) {
            return p.Address == r->IP() && p.Port == r->Port();
        });
        ASSERT_NE(it, fixture.end()) << r->IP().toStdString();
        EXPECT_EQ(r->CountryCode(), it->CountryCode);
        EXPECT_EQ(r->Country(), it->CountryName);
        EXPECT_EQ(r->Protocol(), it->Protocol);
        // The rank the program reads is half of the service's score.
        EXPECT_DOUBLE_EQ(r->Rank(), ComputeScore(*it) / 2);
        EXPECT_LE(r->Rank(), previous) << "best first";
        previous = r->Rank();
    }
    EXPECT_EQ(c.Items(0)->IP(), "10.0.0.1");
    EXPECT_DOUBLE_EQ(c.Items(0)->Rank(), 4.9); // 3 + 1.9 + 1.9 + 1 + 1 + 0.5 + 0.5 = 9.8, / 2
}

TEST_F(ServiceServerTest, JsonListReplyGivesTheSameProxiesWithTheirScoreParts) {
    TFields fields = Form();
    // Adding format=json to the same form switches the reply to JSON.
    fields.append(qMakePair(QStringLiteral("format"), QStringLiteral("json")));
    const THttpReply reply = HttpPostForm(ListUrl(), fields);
    ASSERT_EQ(reply.Status, 200) << reply.Error.toStdString();
    EXPECT_EQ(reply.ContentType, "application/json");
    const QJsonObject doc = QJsonDocument::fromJson(reply.Body).object();
    const QJsonArray proxies = doc.value("proxies").toArray();
    EXPECT_EQ(doc.value("count").toInt(), proxies.size());

    // The same proxies in the same order as the program's packed reply of the same form.
    TProxyCollection c;
    TCapture sink;
    Download(Form(), c, sink);
    // The JSON list must hold the same proxies, in the same order, as the packed reply to the same
    // form.
    ASSERT_EQ(proxies.size(), c.Count());
    for (int i = 0; i < c.Count(); ++i)
        EXPECT_EQ(proxies[i].toObject().value("address").toString(), c.Items(i)->IP()) << i;

    // The best one's parts add up to its score, which is kept to a tenth (speed 3, ping 1.9, uptime 1.9,
    // streak 1, type 1, https 0.5, post 0.5).
    const QJsonObject best = proxies[0].toObject();
    const QJsonObject parts = best.value("score_parts").toObject();
    double sum = 0;
    for (const char *name : {"speed", "ping", "uptime", "streak", "type", "https", "post"}) {
        ASSERT_TRUE(parts.contains(name)) << name;
        sum += parts.value(name).toDouble();
    }
    // The parts are added and then rounded to a tenth, because the score itself is kept to a
    // tenth.
    EXPECT_DOUBLE_EQ(std::round(sum * 10) / 10, best.value("score").toDouble());
    EXPECT_TRUE(best.value("check_age").isDouble());
    EXPECT_GE(best.value("check_age").toDouble(), 0);
}

TEST_F(ServiceServerTest, EveryFilter) {
    struct TCase {
        QList<QPair<QString, QString>> Form;
        QStringList Want;
    };
    // Expected sets follow from the fixture. A filter value of 0, "any" or an empty cc turns that
    // filter off. Country codes and protocols match regardless of case. Speed, uptime and
    // uptimeinhours are minimums: speed 50 keeps the proxy at exactly 50, and uptimeinhours 1000
    // keeps the one at exactly 1000. Ping is a maximum. Interval is the longest check age in
    // minutes: 15 keeps ages of 600 s and below but drops 7200 s. For ssl and post, 2 asks for yes
    // and 1 for no, and an unknown value passes neither.
    const TCase cases[] = {
        {{}, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}},
        {{{"cc", "de"}}, {"10.0.0.2", "10.0.0.3"}},
        {{{"cc", "US"}}, {"10.0.0.1"}},
        {{{"cc", "any"}}, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}},
        {{{"cc", "fr"}}, {}},
        {{{"ssl", "2"}}, {"10.0.0.1", "10.0.0.3"}},
        {{{"ssl", "1"}}, {"10.0.0.2", "10.0.0.5"}},
        {{{"post", "2"}}, {"10.0.0.1", "10.0.0.2"}},
        {{{"post", "1"}}, {"10.0.0.3", "10.0.0.5"}},
        {{{"speed", "50"}}, {"10.0.0.1", "10.0.0.2", "10.0.0.5"}},
        {{{"speed", "150"}}, {"10.0.0.1"}},
        {{{"port", "80"}}, {"10.0.0.1", "10.0.0.4"}},
        {{{"port", "8080"}}, {"10.0.0.2", "10.0.0.5"}},
        {{{"ping", "2"}}, {"10.0.0.1", "10.0.0.5"}},
        {{{"ping", "15"}}, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.5"}},
        {{{"type", "23"}}, {"10.0.0.1", "10.0.0.2", "10.0.0.5"}},
        {{{"type", "3"}}, {"10.0.0.1", "10.0.0.5"}},
        {{{"type", "1"}}, {"10.0.0.3"}},
        {{{"type", "2"}}, {"10.0.0.2"}},
        {{{"uptime", "90"}}, {"10.0.0.1", "10.0.0.5"}},
        {{{"uptime", "70"}}, {"10.0.0.1", "10.0.0.2", "10.0.0.5"}},
        {{{"uptimeinhours", "100"}}, {"10.0.0.1", "10.0.0.5"}},
        {{{"uptimeinhours", "1000"}}, {"10.0.0.5"}},
        {{{"interval", "5"}}, {"10.0.0.1", "10.0.0.5"}},
        {{{"interval", "15"}}, {"10.0.0.1", "10.0.0.2", "10.0.0.5"}},
        {{{"interval", "1440"}}, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.5"}},
        // The program's defaults: anonymous or elite, 10 kB/s, ping 15, uptime 70 %, checked in 15 min.
        {{{"type", "23"}, {"speed", "10"}, {"ping", "15"}, {"uptime", "70"}, {"interval", "15"}},
         {"10.0.0.1", "10.0.0.2", "10.0.0.5"}},
        {{{"cc", "de"}, {"type", "1"}}, {"10.0.0.3"}},
        {{{"cc", "de"}, {"type", "3"}}, {}},
        {{{"protocol", "http"}}, {"10.0.0.1", "10.0.0.2", "10.0.0.4"}},
        {{{"protocol", "socks4"}}, {"10.0.0.3"}},
        {{{"protocol", "Socks5"}, {"type", "3"}}, {"10.0.0.5"}},
        {{{"protocol", "any"}}, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}},
    };
    for (const TCase &c : cases) {
        // The form is spelled out in the failure message, so a failing case can be told apart from
        // the others.
        QString what;
        for (const auto &[n, v] : c.Form)
            what += n + "=" + v + " ";
        EXPECT_EQ(Addresses(Form(c.Form)), c.Want) << what.toStdString();
    }
}

TEST_F(ServiceServerTest, ListLimitKeepsTheBest) {
    Stop();
    TServiceOptions options;
    options.ListLimit = 2;
    Start(options);
    EXPECT_EQ(Addresses(Form()), QStringList({"10.0.0.1", "10.0.0.5"}));
}

// Every bad form gets a status 200 packed error reply. The program shows its message, in the
// form's language, with a link to the FAQ, and the reply carries no proxies.
TEST_F(ServiceServerTest, BadFormsGetTheErrorReply) {
    struct TCase {
        TFields Fields;
        QString MessagePart;
    };
    TFields missing = Form();
    // The last field of Form is interval.
    missing.removeLast(); // no "interval"
    TFields missingRu = Form({{"lang", "russian"}});
    // Index 1 is cc.
    missingRu.removeAt(1); // no "cc"
    const TCase cases[] = {
        {missing, "\"interval\""},
        {missingRu, "В запросе нет поля \"cc\"."},
        {Form({{"speed", "fast"}}), "\"speed\" must be a whole number"},
        {Form({{"type", "elite"}}), "\"type\" has a value the service does not know"},
        {Form({{"ssl", "yes"}, {"lang", "german"}}), "Das Feld \"ssl\" hat einen unbekannten Wert"},
        {Form({{"port", "99999"}}), "\"port\""},
        {Form({{"protocol", "socks"}, {"lang", "french"}}), "Le champ \"protocol\" contient une valeur inconnue"},
        {{}, "could not read"}, // a multipart body without a single part
    };
    for (const TCase &c : cases) {
        TProxyCollection collection;
        TCapture sink;
        Download(c.Fields, collection, sink);
        EXPECT_EQ(collection.Count(), 0);
        ASSERT_EQ(sink.Calls, 1) << c.MessagePart.toStdString();
        EXPECT_TRUE(sink.Msg.contains(c.MessagePart)) << sink.Msg.toStdString();
        EXPECT_TRUE(sink.Url.startsWith(FBase + "/faq.php")) << sink.Url.toStdString();
    }
}

// Bodies that cannot be read as a form still get the packed error reply. The program reads that
// reply with ParseTextVIP, so it is checked that way here.
TEST_F(ServiceServerTest, UnreadableBodiesGetTheErrorReply) {
    struct TCase {
        const char *Why;
        QByteArray Body;
        QByteArray Type;
        QString MessagePart;
    };
    const QByteArray broken = "--xyz\r\nContent-Disposition: form-data; name=\"lang\"\r\n\r\nenglish\r\n--xy";
    const TCase cases[] = {
        {"multipart cut short", broken, "multipart/form-data; boundary=xyz", "could not read"},
        {"multipart without boundary", "garbage", "multipart/form-data", "could not read"},
        {"not a form at all", "<xml/>", "text/xml", "could not read"},
        {"over the body limit", QByteArray(70000, 'a'), "application/octet-stream", "too large"},
    };
    for (const TCase &c : cases) {
        const THttpReply reply = HttpPostRaw(ListUrl(), c.Body, c.Type);
        ASSERT_EQ(reply.Status, 200) << c.Why;
        bool ok = false;
        const QByteArray text = Inflate(reply.Body, &ok);
        ASSERT_TRUE(ok) << c.Why;
        TProxyCollection collection;
        TCapture sink;
        collection.SetWarningSink(&sink);
        collection.ParseTextVIP(text, nullptr);
        ASSERT_EQ(sink.Calls, 1) << c.Why;
        EXPECT_TRUE(sink.Msg.contains(c.MessagePart)) << c.Why << ": " << sink.Msg.toStdString();
    }
    // A form sent url-encoded is read like the multipart one.
    QByteArray urlencoded;
    for (const auto &[n, v] : Form({{"cc", "us"}}))
        urlencoded += n.toUtf8() + "=" + v.toUtf8() + "&";
    const THttpReply reply = HttpPostRaw(ListUrl(), urlencoded, "application/x-www-form-urlencoded");
    // A url-encoded form with cc=us gives one line: the address, port, code, quoted name, score
    // 9.8 and protocol, separated by bars.
    EXPECT_EQ(Inflate(reply.Body), QByteArray("10.0.0.1|80|US|\"United States\"|9.8|http\r\n"));
    // A GET of the list URL is told to use the form.
    const THttpReply get = HttpGet(ListUrl());
    EXPECT_EQ(get.Status, 200);
    EXPECT_TRUE(Inflate(get.Body).startsWith("Error|"));
}

TEST_F(ServiceServerTest, ErrorLinkLeadsToTheFaq) {
    TProxyCollection collection;
    TCapture sink;
    TFields f = Form();
    // Dropping lang, the first field, makes the form bad, so an error reply with a link comes
    // back.
    f.removeFirst();
    Download(f, collection, sink);
    ASSERT_EQ(sink.Calls, 1);
    // The link as the program hands it to the browser (a final bar included) opens the FAQ.
    QString url = sink.Url;
    // The program's link ends in a bar, and it is escaped here as it would be in the browser.
    url.replace("|", "%7C");
    const THttpReply page = HttpGet(url);
    EXPECT_EQ(page.Status, 200);
    EXPECT_TRUE(page.Body.contains("Relayvane FAQ"));
}

TEST_F(ServiceServerTest, CountryPortListAsTheProgramReadsIt) {
    const THttpReply reply = HttpGet(FBase + "/engine/index2.php?countryportlist=");
    ASSERT_EQ(reply.Status, 200);
    QStringList countries, ports;
    SplitCountryPortReply(QString::fromUtf8(reply.Body), countries, ports); // the program's own reading
    EXPECT_EQ(countries, QStringList({"any=Any country", "DE=Germany", "KR=Korea, Republic of", "US=United States"}));
    EXPECT_EQ(ports, QStringList({"any=Any port", "80=80", "3128=3128", "8080=8080"}));
}

TEST_F(ServiceServerTest, UpdateReply) {
    const QString url = FBase + "/engine/index2.php?version=&lang=english";
    THttpReply reply = HttpGet(url);
    ASSERT_EQ(reply.Status, 200);
    // The reply is five bar-separated fields: three version parts, a message and a link.
    QStringList fields = QString::fromUtf8(reply.Body).trimmed().split(u'|');
    ASSERT_EQ(fields.size(), 5);
    EXPECT_EQ(fields.mid(0, 3), QStringList({"3", "1", "3"})) << "by default nothing is offered";
    // With nothing saved, the link is the server's own base.
    EXPECT_EQ(fields[4], FBase + "/");

    TUpdateInfo info;
    ParseVersion("3.2.0", info);
    info.Message = "Relayvane 3.2.0 is out.";
    info.Link = "http://example.invalid/get";
    ServiceSettings::SaveUpdateInfo(*FStore, info);
    reply = HttpGet(FBase + "/engine/index2.php?version=&lang=german");
    // The saved message is returned as stored, although this request asks for German.
    EXPECT_EQ(reply.Body, QByteArray("3|2|0|Relayvane 3.2.0 is out.|http://example.invalid/get"));
}

TEST_F(ServiceServerTest, JudgeOnBothPaths) {
    // The judge answers the same way on both paths.
    for (const QString path : {"/type.php", "/engine/type.php"}) {
        // The showip query returns the caller's address and the server clock in seconds, with a
        // fraction.
        THttpReply reply = HttpGet(FBase + path + "?showip=");
        ASSERT_EQ(reply.Status, 200);
        QStringList lines = QString::fromUtf8(reply.Body).split("\r\n");
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines[0], "127.0.0.1");
        bool ok = false;
        const double clock = lines[1].toDouble(&ok);
        ASSERT_TRUE(ok);
        EXPECT_NEAR(clock, QDateTime::currentMSecsSinceEpoch() / 1000.0, 60);

        const QString token = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
        const QString time = QString::number(clock - 1.5, 'f', 3);
        reply = HttpPostForm(FBase + path + "?userip=127.0.0.1&proxy=127.0.0.1:3128&time=" + time + "&field1=" + token,
                             {{"field2", token}});
        ASSERT_EQ(reply.Status, 200);
        lines = QString::fromUtf8(reply.Body).split("\r\n");
        ASSERT_GE(lines.size(), 5);
        // The first line is a fixed marker that the judge returns on success.
        EXPECT_EQ(lines[0], "Qm7RvK2pLc9WnT4z");
        EXPECT_EQ(lines[1], "e") << "straight from curl, nothing shows a proxy";
        EXPECT_EQ(lines[2], "p") << "it came from 127.0.0.1 itself";
        EXPECT_GE(lines[3].toDouble(), 1.5);
        EXPECT_EQ(lines[4], "y");
    }
    // A time that is not a number is refused with 400, and the reply carries no marker.
    const THttpReply bad = HttpPostForm(FBase + "/type.php?userip=1.2.3.4&time=later&field1=x", {{"field2", "x"}});
    EXPECT_EQ(bad.Status, 400);
    EXPECT_FALSE(bad.Body.contains("Qm7RvK2pLc9WnT4z"));
}

TEST_F(ServiceServerTest, PagesAndUnknownPaths) {
    THttpReply home = HttpGet(FBase + "/");
    EXPECT_EQ(home.Status, 200);
    EXPECT_TRUE(home.ContentType.startsWith("text/html"));
    EXPECT_TRUE(home.Body.contains("<h1>Relayvane</h1>"));
    THttpReply faq = HttpGet(FBase + "/faq.php");
    EXPECT_EQ(faq.Status, 200);
    for (const char *topic : {"two copies", "Program cannot be prepare for", "user:pass@ip:port",
                              "Cannot download proxy list", "Cannot loading data from server"})
        EXPECT_TRUE(faq.Body.contains(topic)) << topic;
    EXPECT_EQ(HttpGet(FBase + "/nothing-here").Status, 404);
    // index2.php with a query it does not know is a 404 too, not an error reply.
    EXPECT_EQ(HttpGet(FBase + "/engine/index2.php?something=").Status, 404);
}

TEST_F(ServiceServerTest, AccessLogLinePerRequest) {
    // The quotes in the User-Agent must appear backslash-escaped inside the log's quoted agent
    // value.
    HttpGet(FBase + "/faq.php", {"User-Agent: test \"agent\""});
    HttpPostForm(ListUrl(), Form());
    Stop(); // the log line is written after the reply: stopping waits for it
    const QStringList log = Log();
    ASSERT_EQ(log.size(), 2);
    EXPECT_TRUE(log[0].contains(" method=GET target=\"/faq.php\" status=200 ")) << log[0].toStdString();
    // Each line is made of key=value pairs, starting with time=, and the remote includes the port.
    EXPECT_TRUE(log[0].contains("agent=\"test \\\"agent\\\"\"")) << log[0].toStdString();
    EXPECT_TRUE(log[0].startsWith("time=")) << log[0].toStdString();
    EXPECT_TRUE(log[0].contains("remote=127.0.0.1:"));
    EXPECT_TRUE(log[1].contains(" method=POST target=\"/engine/index2.php?proxylist=\" status=200 "));
}

TEST(ServiceBinary, ServesAndStopsCleanlyOnSignals) {
    QTemporaryDir dir;
    const QString binary = QStringLiteral(RELAYVANE_BUILD_DIR "/service/relayvane-service");
    // Each signal gets its own process and a fresh free port.
    for (const int signal : {SIGTERM, SIGINT}) {
        const int port = testsupport::FreeTcpPort();
        QProcess p;
        p.setProcessChannelMode(QProcess::SeparateChannels);
        p.start(binary, {"--db", dir.filePath("s.db"), "serve", "--listen", QStringLiteral("127.0.0.1:%1").arg(port)});
        ASSERT_TRUE(p.waitForStarted());
        // Requests are sent only once the binary is listening on the port.
        ASSERT_TRUE(testsupport::WaitForPort(port));
        EXPECT_EQ(HttpGet(QStringLiteral("http://127.0.0.1:%1/").arg(port)).Status, 200);
        ::kill(static_cast<pid_t>(p.processId()), signal);
        // The binary must exit by itself within 10 s, with status 0 and not by the signal. Its
        // stderr must hold the access log line for the request and a "stopped" line.
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
        const QByteArray err = p.readAllStandardError();
        EXPECT_TRUE(err.contains("method=GET target=\"/\" status=200")) << err.constData();
        EXPECT_TRUE(err.contains("stopped")) << err.constData();
    }
}

TEST(ServiceBinary, CommandErrorsAreOneLineAndStatusOne) {
    QTemporaryDir dir;
    const QString binary = QStringLiteral(RELAYVANE_BUILD_DIR "/service/relayvane-service");
    const QString db = dir.filePath("s.db");
    QByteArray out, err;
    EXPECT_EQ(testsupport::RunProgram(binary, {"--db", db, "frobnicate"}, &out, &err), 1);
    // A command error is reported on exactly one line of stderr.
    EXPECT_EQ(err.count('\n'), 1) << err.constData();
    // The version "3.2" has only two parts.
    EXPECT_EQ(testsupport::RunProgram(binary, {"--db", db, "set-update", "3.2", "m", "l"}, &out, &err), 1);
    // A message containing '|' would break the bar-separated update reply.
    EXPECT_EQ(testsupport::RunProgram(binary, {"--db", db, "set-update", "3.2.0", "a|b", "l"}, &out, &err), 1);
    // The JSON arrives on stdin. Its only record has no address, so the error names record 1.
    EXPECT_EQ(testsupport::RunProgram(binary, {"--db", db, "import", "--json", "-"}, &out, &err, "[{\"port\": 1}]"), 1);
    EXPECT_TRUE(err.startsWith("relayvane-service: JSON record 1")) << err.constData();
    for (const char *command : {"serve", "import", "list", "set-update"}) {
        // --help for each command succeeds and prints its usage to stdout.
        EXPECT_EQ(testsupport::RunProgram(binary, {command, "--help"}, &out, &err), 0) << command;
        EXPECT_TRUE(out.startsWith("usage: relayvane-service")) << command;
    }
    // import then list --json round trip through the real binary
    EXPECT_EQ(testsupport::RunProgram(binary, {"--db", db, "import", "-"}, &out, &err, "8.8.8.8:8080\n1.1.1.1:3128\n"),
              0)
        << err.constData();
    EXPECT_EQ(testsupport::RunProgram(binary, {"--db", db, "list", "--json"}, &out, &err), 0);
    EXPECT_TRUE(out.contains("\"address\": \"8.8.8.8\"")) << out.constData();
    EXPECT_TRUE(out.contains("\"port\": 3128")) << out.constData();
}

} // namespace

namespace {

// The second server never runs. Bind alone must fail while the first server holds the port.
TEST_F(ServiceServerTest, ASecondServiceCannotTakeTheSamePort) {
    TServiceOptions options;
    options.Host = "127.0.0.1";
    options.Port = FPort;
    TServiceServer second(*FStore, options);
    EXPECT_THROW(second.Bind(), Exception);
    EXPECT_EQ(HttpGet(FBase + "/").Status, 200) << "the first one keeps serving";
}

} // namespace

// What probing a running service found: endless or trickled heads, lying lengths, and links built
// from whatever Host the caller sent.
namespace {

// Returns what follows the blank line that ends the head, or nothing if the reply has no head end.
QByteArray RawBody(const QByteArray &Reply) {
    const qsizetype end = Reply.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : Reply.mid(end + 4);
}

TEST_F(ServiceServerTest, OversizedHeadsAreRefusedWithoutReadingThem) {
    struct TCase {
        const char *Why;
        QByteArray Start;
        QByteArray Chunk;
        qint64 Times;
    };
    // These heads would be about 40 MB, 16 MB and 400 MB in total. The service must answer long
    // before taking them all.
    const TCase cases[] = {
        {"five million header lines", "GET / HTTP/1.1\r\n", "X-A: b\r\n", 5000000},
        {"a few long lines over the head size", "GET / HTTP/1.1\r\n", "X-Long: " + QByteArray(8000, 'a') + "\r\n", 2000},
        {"a request line that never ends", "GET /", QByteArray(4096, 'a'), 100000},
    };
    for (const TCase &c : cases) {
        TRawClient client(FPort);
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Send(c.Start));
        qint64 sent = 0;
        // The chunk is sent up to Times times, within 10 s, stopping once an answer arrives. sent
        // counts the chunks that went out.
        const QByteArray reply = client.SendUntilAnswered(c.Chunk, c.Times, 10000, &sent);
        const int status = RawStatus(reply);
        // An endless request line may be refused either as a too-long URI or as a too-large head.
        if (QByteArray(c.Why).contains("request line"))
            EXPECT_TRUE(status == 431 || status == 414) << c.Why << ": " << reply.left(200).constData();
        else
            EXPECT_EQ(status, 431) << c.Why << ": " << reply.left(200).constData();
        EXPECT_LT(sent, c.Times) << c.Why << ": the service stopped taking the head";
    }
    EXPECT_EQ(HttpGet(FBase + "/").Status, 200) << "and it goes on serving";
    const QStringList log = Log();
    // At least the two header cases must appear in the log with status 431.
    EXPECT_TRUE(log.filter(" status=431 ").size() >= 2) << log.join('\n').toStdString();
}

TEST_F(ServiceServerTest, DeclaredBodiesOverTheLimitAreRefusedAtOnce) {
    struct TCase {
        const char *Why;
        QByteArray Head;
        int Status;
    };
    // The 2^64 length is beyond 64 bits and must still be refused as too large, not wrap around. A
    // negative length or two lengths that disagree are malformed, so they get 400.
    const TCase cases[] = {
        {"one gigabyte", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n", 413},
        {"two to the 64th", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n", 413},
        {"negative", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
        {"two lengths that disagree", "POST / HTTP/1.1\r\nContent-Length: 10\r\nContent-Length: 20\r\n\r\n", 400},
        // The list service answers in its own format, which the program shows to the user.
        {"a list request", "POST /engine/index2.php?proxylist= HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n", 200},
    };
    for (const TCase &c : cases) {
        TRawClient client(FPort);
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Send(c.Head));
        // No body byte is ever sent: the answer has to come from the head alone.
        const QByteArray reply = client.Read(8000);
        EXPECT_EQ(RawStatus(reply), c.Status) << c.Why << ": " << reply.left(200).constData();
        // The list path keeps its own format: status 200, with a packed error text that says the
        // body is too large.
        if (c.Status == 200) {
            const QByteArray text = Inflate(RawBody(reply));
            EXPECT_TRUE(text.startsWith("Error|")) << text.constData();
            EXPECT_TRUE(text.contains("too large")) << text.constData();
        }
    }
}

TEST_F(ServiceServerTest, SlowHeadsHoldNeitherWorkersNorOtherClients) {
    Stop();
    TServiceOptions options;
    // The whole head must arrive within 2 s, however often its lines come.
    options.HeadTimeoutMs = 2000;
    Start(options);
    // Forty connections from one machine (127.0.0.2) each send a header line every 300 ms, so no
    // single read ever waits long.
    std::vector<std::unique_ptr<TRawClient>> slow;
    // All forty come from one address, so those over the per-address cap are refused with 429. The
    // rest stay open until the head deadline.
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<TRawClient>(FPort, "127.0.0.2"));
        ASSERT_TRUE(slow.back()->Connected());
        ASSERT_TRUE(slow.back()->Send("GET / HTTP/1.1\r\n"));
    }
    std::atomic<bool> served{false};
    std::thread other([&] {
        // Another client is served meanwhile: the page and a list.
        served = HttpGet(FBase + "/").Status == 200 && HttpPostForm(ListUrl(), Form()).Status == 200;
    });
    std::vector<bool> closed(slow.size(), false);
    // The loop runs at most 40 rounds of 300 ms, and stops early once every connection is closed.
    for (int round = 0; round < 40 && std::count(closed.begin(), closed.end(), false) > 0; ++round) {
        for (size_t i = 0; i < slow.size(); ++i) {
            // A connection is marked closed once the peer has closed it or a send fails. It gets
            // up to a second to finish closing, and is marked closed either way.
            if (!closed[i] && (slow[i]->PeerClosed(0) || !slow[i]->Send("X-Slow: 1\r\n")))
                closed[i] = slow[i]->PeerClosed(1000) || true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    other.join();
    EXPECT_TRUE(served);
    std::map<int, int> statuses;
    for (auto &client : slow)
        ++statuses[RawStatus(client->Read(0))];
    // This expects the cap to be below 40.
    EXPECT_EQ(statuses[429], 40 - options.MaxConnectionsPerAddress) << "connections over the per-address cap";
    EXPECT_EQ(statuses[408], options.MaxConnectionsPerAddress) << "the head deadline ends the trickled heads";
}

TEST_F(ServiceServerTest, ManyQuickRequestsFromOneAddressAreNotCapped) {
    // Checks through many proxies behind one exit address: more keep-alive connections than the
    // cap (fewer than the workers, which each idle connection holds), each answered, then idle,
    // then asked again.
    TServiceOptions defaults;
    std::vector<std::unique_ptr<TRawClient>> clients;
    // Half the sum of the cap and the worker count lies between the two, which gives more
    // connections than the cap from one address. All of them must still be answered.
    for (int i = 0; i < (defaults.MaxConnectionsPerAddress + defaults.Threads) / 2; ++i) {
        clients.push_back(std::make_unique<TRawClient>(FPort, "127.0.0.2"));
        ASSERT_TRUE(clients.back()->Connected());
    }
    // The second round on the same connections shows that they stay usable after going idle.
    for (int round = 0; round < 2; ++round) {
        for (auto &c : clients)
            ASSERT_TRUE(c->Send("GET /engine/type.php?showip= HTTP/1.1\r\nHost: x\r\n\r\n"));
        for (auto &c : clients)
            EXPECT_EQ(RawStatus(c->ReadResponse(10000)), 200) << "round " << round;
    }
}

TEST_F(ServiceServerTest, LinksComeFromTheConfiguredBaseNeverFromTheHostLine) {
    // Each request sends a Host line naming another site. One link is taken from the update
    // reply's fifth field, and the other from the third field of the error reply that a text/xml
    // body gets.
    auto links = [this] {
        QStringList out;
        TRawClient update(FPort);
        update.Send("GET /engine/index2.php?version=&lang=english HTTP/1.1\r\nHost: evil.example\r\n"
                    "Connection: close\r\n\r\n");
        out << QString::fromUtf8(RawBody(update.Read(5000))).trimmed().section(u'|', 4);
        TRawClient list(FPort);
        list.Send("POST /engine/index2.php?proxylist= HTTP/1.1\r\nHost: evil.example\r\nContent-Type: text/xml\r\n"
                  "Content-Length: 1\r\nConnection: close\r\n\r\nx");
        out << QString::fromUtf8(Inflate(RawBody(list.Read(5000)))).section(u'|', 2, 2);
        return out;
    };
    // By default both links are built on FBase, the address the server listens on.
    EXPECT_EQ(links(), QStringList({FBase + "/", FBase + "/faq.php"}));
    Stop();
    TServiceOptions options;
    // With PublicUrl set, both links use it, and faq.php is added after its final slash.
    options.PublicUrl = "https://proxies.example.net/";
    Start(options);
    EXPECT_EQ(links(), QStringList({"https://proxies.example.net/", "https://proxies.example.net/faq.php"}));
}

} // namespace
