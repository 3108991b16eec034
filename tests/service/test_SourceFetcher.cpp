// List sources: every format read by the program's parsers, conditional fetches that skip an
// unchanged list, bounded fetches that fail clearly and come back with back-off, and the commands.

#include "ServiceHttp.h"
#include "service/ListService.h"
#include "service/SqliteStore.h"
#include "service/SourceFetcher.h"
#include "platform/Compression.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TestSupport.h"

#include <QTemporaryDir>
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Sorted "address:port" strings, so results compare equal whatever order or duplicates the parser
// produces.
QStringList Pairs(const std::vector<TServiceProxy> &Proxies) {
    QStringList out;
    for (const TServiceProxy &p : Proxies)
        out << p.Address + u':' + QString::number(p.Port);
    out.sort();
    return out;
}

// A service-list record with a country and score, so the service format has more fields than
// address and port to skip.
TServiceProxy Record(const char *Address, int Port) {
    TServiceProxy p;
    p.Address = Address;
    p.Port = Port;
    p.CountryCode = "US";
    p.CountryName = "United States";
    p.Score = 5;
    return p;
}

// Each body below must give exactly the two expected pairs, both under its own format and under
// Auto detection.
TEST(ServiceSourceBody, EveryFormatGivesTheSamePairs) {
    const QStringList expected = {"1.2.3.4:8080", "5.6.7.8:3128"};
    const QByteArray serviceText = FormatServiceList({Record("1.2.3.4", 8080), Record("5.6.7.8", 3128)});
    struct TCase {
        const char *Why;
        QByteArray Body;
        TSourceFormat Format;
    };
    const TCase cases[] = {
        {"free text", "proxies:\n1.2.3.4:8080 fast\n5.6.7.8 3128\n1.2.3.4:8080\n", TSourceFormat::Text},
        {"the list service's zlib reply", ZCompress(serviceText), TSourceFormat::Service},
        {"its inflated lines", serviceText, TSourceFormat::Service},
        {"a public JSON array, ports as texts",
         R"([{"ip":"1.2.3.4","port":"8080","protocols":["http"]},{"ip":"5.6.7.8","port":3128},{"ip":"x","port":1}])",
         TSourceFormat::Json},
        {"JSON under data, addresses as host", R"({"data":[{"host":"1.2.3.4","port":8080},"5.6.7.8:3128"]})",
         TSourceFormat::Json},
        {"JSON records of our own export", R"([{"address":"1.2.3.4","port":8080},{"address":"5.6.7.8","port":3128}])",
         TSourceFormat::Json},
    };
    for (const TCase &c : cases) {
        EXPECT_EQ(Pairs(ParseSourceBody(c.Body, c.Format)), expected) << c.Why;
        // Auto must reach the same result as the named format.
        EXPECT_EQ(Pairs(ParseSourceBody(c.Body, TSourceFormat::Auto)), expected) << c.Why << " (told apart)";
    }
}

// Each proxy as "address:port protocol user:password", sorted.
QStringList Described(const std::vector<TServiceProxy> &Proxies) {
    // Empty user and password print as a bare ":".
    QStringList out;
    for (const TServiceProxy &p : Proxies)
        out << QStringLiteral("%1:%2 %3 %4:%5").arg(p.Address).arg(p.Port).arg(ProtocolName(p.Protocol), p.User,
                                                                               p.Password);
    out.sort();
    return out;
}

TEST(ServiceSourceBody, ProtocolsAndCredentialsWhereTheFormatNamesThem) {
    TServiceProxy socks5 = Record("1.2.3.4", 1080), socks4 = Record("5.6.7.8", 1081);
    socks5.Protocol = ppSocks5;
    socks4.Protocol = ppSocks4;
    TServiceProxy locked = socks4;
    locked.User = "u";
    locked.Password = "p:|";
    struct TCase {
        const char *Why;
        QByteArray Body;
        QStringList Want;
    };
    // Both SOCKS records, as read back from a reply whose records carry no credentials.
    const QStringList plain = {"1.2.3.4:1080 socks5 :", "5.6.7.8:1081 socks4 :"};
    // Unknown schemes and protocol names are skipped, not errors: gopher and ftp entries vanish,
    // but a gopher entry that also names socks4 is kept. "https" maps to http, and a line without
    // a scheme is http.
    const TCase cases[] = {
        {"free text with schemes and credentials", "socks5://1.2.3.4:1080\nsocks4://u:p@5.6.7.8:1081\n9.9.9.9:80\n",
         {"1.2.3.4:1080 socks5 :", "5.6.7.8:1081 socks4 u:p", "9.9.9.9:80 http :"}},
        {"the list service's reply", ZCompress(FormatServiceList({socks5, socks4})), plain},
        {"the list service's reply with credentials", ZCompress(FormatServiceList({socks5, locked})),
         {"1.2.3.4:1080 socks5 :", "5.6.7.8:1081 socks4 u:p:|"}},
        {"JSON objects naming a protocol or several",
         R"([{"ip":"1.2.3.4","port":1080,"protocol":"SOCKS5"},
             {"ip":"5.6.7.8","port":"1081","protocols":["gopher","socks4"],"username":"u","password":"p"},
             {"ip":"7.7.7.7","port":443,"protocols":["https"]},
             {"ip":"8.8.8.8","port":1,"protocols":["gopher"]}])",
         {"1.2.3.4:1080 socks5 :", "5.6.7.8:1081 socks4 u:p", "7.7.7.7:443 http :"}},
        {"JSON texts with schemes", R"(["socks5://1.2.3.4:1080","socks4://5.6.7.8:1081","ftp://8.8.8.8:21"])", plain},
    };
    for (const TCase &c : cases)
        EXPECT_EQ(Described(ParseSourceBody(c.Body, TSourceFormat::Auto)), c.Want) << c.Why;
}

// Malformed JSON, a JSON object with no list in it, and compressed data that does not inflate each
// throw. An error reply throws with its message.
TEST(ServiceSourceBody, UnreadableListsAreErrors) {
    EXPECT_THROW(ParseSourceBody("[{\"ip\": ", TSourceFormat::Json), Exception);
    EXPECT_THROW(ParseSourceBody("{\"what\": 1}", TSourceFormat::Json), Exception);
    EXPECT_THROW(ParseSourceBody(QByteArray("\x78\x9c\x01\x02\x03", 5), TSourceFormat::Service), Exception);
    try {
        ParseSourceBody(ZCompress(ErrorReplyText("No proxies for you", "http://x/faq.php")), TSourceFormat::Auto);
        ADD_FAILURE() << "an error reply is not a list";
    } catch (const Exception &e) {
        // The error reply's own text is carried into the exception.
        EXPECT_TRUE(e.Message().contains("No proxies for you")) << e.Message().toStdString();
    }
}

// Each test gets a new SQLite store and tight limits: a 700 ms idle time-out, a 64 KiB body cap
// (the 65536 in the error text) and a 60 s first retry.
class ServiceSourceRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(FDir.isValid());
        FStore = std::make_unique<TSqliteStore>(FDir.filePath("s.db"));
        FLimits.ConnectTimeoutMs = 2000;
        FLimits.InactivityTimeoutMs = 700;
        FLimits.TotalTimeoutMs = 5000;
        FLimits.MaxBytes = 64 * 1024;
        FLimits.RetryBaseSeconds = 60;
    }
    // Finds a source by URL. A missing one fails the test and returns an empty source.
    TSource Stored(const QString &Url) {
        for (const TSource &s : FStore->Sources())
            if (s.Url == Url)
                return s;
        ADD_FAILURE() << "no source " << Url.toStdString();
        return {};
    }
    // Expects exactly one due source and returns its report, or an empty report so the caller can
    // go on.
    TSourceReport RunOne(qint64 Now) {
        const auto reports = RunDueSources(*FStore, nullptr, Now, FLimits);
        EXPECT_EQ(reports.size(), 1u);
        return reports.empty() ? TSourceReport{} : reports.front();
    }
    QTemporaryDir FDir;
    std::unique_ptr<TServiceStore> FStore;
    TSourceLimits FLimits;
};

TEST_F(ServiceSourceRun, UnchangedListIsNotReadAgain) {
    testsupport::LoopbackHttpServer origin;
    std::mutex lock;
    QByteArray body = "1.2.3.4:8080\n5.6.7.8:3128\n";
    QList<QByteArray> conditions;
    // Records the validators each request sends. A request whose If-None-Match matches "v1" gets a
    // 304 with no body.
    origin.Server.Get("/list.txt", [&](const httplib::Request &req, httplib::Response &res) {
        // The handler runs on the server's thread, so the shared body and log are locked.
        std::lock_guard guard(lock);
        conditions << QByteArray::fromStdString(req.get_header_value("If-None-Match") + "|" +
                                                req.get_header_value("If-Modified-Since"));
        res.set_header("ETag", "\"v1\"");
        res.set_header("Last-Modified", "Sat, 12 Dec 2026 10:00:00 GMT");
        if (req.get_header_value("If-None-Match") == "\"v1\"") {
            res.status = 304;
            return;
        }
        res.set_content(body.toStdString(), "text/plain");
    });
    origin.Start();
    TSource src;
    src.Url = origin.Url("/list.txt");
    src.EveryMinutes = 10;
    FStore->PutSource(src);

    const qint64 t0 = 1800000000;
    TSourceReport first = RunOne(t0);
    EXPECT_EQ(first.Outcome, TSourceFetch::Fetched) << first.Error.toStdString();
    EXPECT_EQ(first.Found, 2);
    EXPECT_EQ(first.Added, 2);
    // EveryMinutes 10 puts the next fetch at t0 + 600.
    EXPECT_EQ(Stored(src.Url).NextFetch, t0 + 600);
    // At t0 + 599 the source is not due, so no report is produced.
    EXPECT_TRUE(RunDueSources(*FStore, nullptr, t0 + 599, FLimits).empty()) << "not due before its schedule";

    {
        // The list grows, but the origin still says it is unchanged: nothing is read.
        std::lock_guard guard(lock);
        body += "9.9.9.9:80\n";
    }
    TSourceReport second = RunOne(t0 + 600);
    EXPECT_EQ(second.Outcome, TSourceFetch::NotModified) << second.Error.toStdString();
    // A 304 reads no body, so the grown list adds nothing and the count stays 2.
    EXPECT_EQ(FStore->Count(), 2);
    const TSource after = Stored(src.Url);
    EXPECT_EQ(after.Found, 2);
    // A 304 still counts as a success, and Found keeps the last full read's count.
    EXPECT_EQ(after.LastSuccess, t0 + 600);
    std::lock_guard guard(lock);
    // The first request sends no validators. The second sends the stored ETag and Last-Modified.
    EXPECT_EQ(conditions, QList<QByteArray>({"|", "\"v1\"|Sat, 12 Dec 2026 10:00:00 GMT"}));
}

TEST_F(ServiceSourceRun, FailingSourcesAreRetriedWithBackOffAndTellWhy) {
    // A port that takes connections (the kernel's backlog) but never answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    ::getsockname(silent, reinterpret_cast<sockaddr *>(&a), &len);

    testsupport::LoopbackHttpServer origin;
    origin.Server.Get("/big.txt", [](const httplib::Request &, httplib::Response &res) {
        // Grows a body past 200 KiB, well over the 64 KiB cap.
        std::string text;
        for (int i = 0; text.size() < 200 * 1024; ++i)
            text += "10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1) + ":8080\n";
        res.set_content(text, "text/plain");
    });
    origin.Start();

    struct TCase {
        QString Url;
        const char *ErrorPart;
    };
    const TCase cases[] = {
        {QStringLiteral("http://127.0.0.1:%1/list.txt").arg(ntohs(a.sin_port)), "imed out"},
        {origin.Url("/big.txt"), "larger than 65536 bytes"},
        {origin.Url("/missing.txt"), "404"},
        {QStringLiteral("http://127.0.0.1:%1/list.txt").arg(testsupport::FreeTcpPort()), ""},
    };
    for (const TCase &c : cases) {
        // Clears earlier cases' sources so that RunOne sees exactly one.
        for (const TSource &s : FStore->Sources())
            FStore->RemoveSource(s.Url);
        TSource src;
        src.Url = c.Url;
        src.EveryMinutes = 30;
        FStore->PutSource(src);
        const qint64 t0 = 1800000000;
        // Waits double from the 60 s base and are capped at the schedule's 30 min: after 960 comes
        // 1920, cut to 1800.
        const qint64 expectedWaits[] = {60, 120, 240, 480, 960, 1800, 1800};
        qint64 now = t0;
        for (int attempt = 1; attempt <= 7; ++attempt) {
            const TSourceReport r = RunOne(now);
            ASSERT_EQ(r.Outcome, TSourceFetch::Failed) << c.Url.toStdString();
            EXPECT_TRUE(r.Error.contains(QLatin1String(c.ErrorPart))) << r.Error.toStdString();
            const TSource s = Stored(c.Url);
            EXPECT_EQ(s.Failures, attempt);
            EXPECT_EQ(s.LastError, r.Error);
            EXPECT_FALSE(s.LastError.isEmpty());
            EXPECT_EQ(s.NextFetch - now, expectedWaits[attempt - 1]) << "attempt " << attempt;
            // Jumps straight to the due time so that each attempt runs.
            now = s.NextFetch;
            // 'i' is the first letter of "imed out", which marks the silent-port case.
            if (attempt == 2 && c.ErrorPart[0] == 'i')
                break; // the silent port costs a time-out per attempt: two show the back-off
        }
        // Failed fetches store no proxies, not even the part of a body read before the cap.
        EXPECT_EQ(FStore->Count(), 0) << "nothing half-read is stored";
    }
    ::close(silent);
}

// Runs the built program against a new file: a non-HTTP URL, an unknown format and a zero interval
// each exit with 1. Removing a URL a second time also exits with 1.
TEST(ServiceSourceCommands, AddListRemove) {
    QTemporaryDir dir;
    const QString binary = QStringLiteral(RELAYVANE_BUILD_DIR "/service/relayvane-service");
    const QString db = dir.filePath("s.db");
    QByteArray out, err;
    // Every call passes --db first, so all commands share one store. out and err are overwritten
    // on each run.
    auto run = [&](const QStringList &args) { return testsupport::RunProgram(binary, QStringList{"--db", db} + args, &out, &err); };
    EXPECT_EQ(run({"source", "add", "ftp://example.net/list"}), 1);
    EXPECT_TRUE(err.contains("http:// or https:// URL")) << err.constData();
    EXPECT_EQ(run({"source", "add", "http://127.0.0.1:9/a.json", "--format", "xml"}), 1);
    EXPECT_EQ(run({"source", "add", "http://127.0.0.1:9/a.json", "--every", "0"}), 1);
    EXPECT_EQ(run({"source", "add", "http://127.0.0.1:9/a.json", "--every", "5", "--format", "json"}), 0)
        << err.constData();
    EXPECT_EQ(run({"source", "add", "http://127.0.0.1:9/b.txt"}), 0);
    EXPECT_EQ(run({"source", "list", "--json"}), 0);
    EXPECT_TRUE(out.contains("\"url\": \"http://127.0.0.1:9/a.json\"")) << out.constData();
    EXPECT_TRUE(out.contains("\"format\": \"json\"")) << out.constData();
    EXPECT_TRUE(out.contains("\"every\": 5")) << out.constData();
    EXPECT_EQ(run({"source", "remove", "http://127.0.0.1:9/a.json"}), 0);
    EXPECT_EQ(run({"source", "remove", "http://127.0.0.1:9/a.json"}), 1);
    EXPECT_EQ(run({"source", "list"}), 0);
    EXPECT_TRUE(out.contains("http://127.0.0.1:9/b.txt")) << out.constData();
    // After one removal, only b.txt is left, and the plain list ends with the count.
    EXPECT_TRUE(out.endsWith("1 sources\n")) << out.constData();
    EXPECT_EQ(run({"source", "--help"}), 0);
    EXPECT_TRUE(out.startsWith("usage: relayvane-service")) << out.constData();
}

} // namespace
