// The libcurl client against a cpp-httplib server on loopback: bodies, headers, forms, redirects,
// content encodings, proxies, error statuses, connection errors, time-outs and aborts.

#include "platform/HttpClient.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

using testsupport::LoopbackHttpServer;

namespace {

// Runs THttpClient against a LoopbackHttpServer whose SetUp routes serve fixed bodies, forms,
// redirects, encoded pages, error statuses, blocked, endless and trickling replies, and proxy
// requests. Handlers run on server threads and store what they saw in LastHeaders, LastFields and
// LastTarget under Lock, which the tests read back through Header or by taking Lock. TGate holds
// the /slow handler until a test or TearDown releases it. KindOfGet turns a failing Get into its
// THttpErrorKind. Compress builds the encoded bodies, with WindowBits 15 for a zlib wrapper and 15
// plus 16 for a gzip one.
std::string Compress(const std::string &Text, int WindowBits) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, WindowBits, 8, Z_DEFAULT_STRATEGY);
    std::string out(compressBound(uLong(Text.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(Text.data()));
    z.avail_in = uInt(Text.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A handler that blocks until the test releases it, so slow-server cases end quickly.
struct TGate {
    std::mutex M;
    std::condition_variable C;
    bool Open = false;
    // Set before waiting, so another thread can tell the handler has been reached and the request
    // is in flight.
    std::atomic<bool> Entered{false};
    void Wait() {
        Entered = true;
        std::unique_lock<std::mutex> lock(M);
        // The predicate covers spurious wake-ups and a release that came before the wait; the
        // 20-second limit lets the handler finish even if nobody releases it.
        C.wait_for(lock, std::chrono::seconds(20), [this] { return Open; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(M);
        // Open stays true once set, so any later wait returns at once.
        Open = true;
        C.notify_all();
    }
};

class HttpClientTest : public ::testing::Test {
protected:
    LoopbackHttpServer Peer;
    TGate Gate;
    // Guards the Last fields, which server threads write and the test thread reads.
    std::mutex Lock;
    httplib::Headers LastHeaders;
    std::vector<std::pair<std::string, std::string>> LastFields;
    std::string LastTarget;

    void SetUp() override {
        auto &s = Peer.Server;
        s.Get("/hello", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard<std::mutex> l(Lock);
            LastHeaders = req.headers;
            res.set_header("X-Peer", "loopback");
            res.set_content("hello body", "application/octet-stream");
        });
        s.Post("/form",
               [this](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
                   std::vector<std::pair<std::string, std::string>> fields;
                   // httplib calls the first callback at the start of each part and the second for
                   // each piece of that part's body, so pieces are appended to the part opened
                   // last.
                   reader(
                       [&](const httplib::MultipartFormData &part) {
                           fields.push_back({part.name, ""});
                           return true;
                       },
                       [&](const char *data, size_t n) {
                           fields.back().second.append(data, n);
                           return true;
                       });
                   std::lock_guard<std::mutex> l(Lock);
                   LastHeaders = req.headers;
                   LastFields = fields;
                   res.set_content("posted", "application/octet-stream");
               });
        s.Get("/moved", [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/hello"); });
        // Redirects to itself, so following it only stops at the redirect maximum.
        s.Get("/loop", [](const httplib::Request &, httplib::Response &res) { res.set_redirect("/loop"); });
        s.Get("/encoded", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard<std::mutex> l(Lock);
            LastHeaders = req.headers;
            const std::string kind = req.get_param_value("kind");
            const std::string text = "the plain text of the page";
            if (kind == "gzip") {
                res.set_header("Content-Encoding", "gzip");
                // Adding 16 to the window bits makes deflate write a gzip wrapper; plain 15 below
                // gives the zlib wrapper that HTTP deflate uses.
                res.set_content(Compress(text, 15 + 16), "application/octet-stream");
            } else if (kind == "deflate") {
                res.set_header("Content-Encoding", "deflate");
                res.set_content(Compress(text, 15), "application/octet-stream");
            } else {
                res.set_content(text, "application/octet-stream");
            }
        });
        s.Get("/missing", [](const httplib::Request &, httplib::Response &res) {
            res.status = 404;
            res.set_content("no such page", "text/plain");
        });
        s.Get("/broken", [](const httplib::Request &, httplib::Response &res) {
            res.status = 500;
            res.set_content("server fault", "text/plain");
        });
        s.Get("/slow", [this](const httplib::Request &, httplib::Response &res) {
            Gate.Wait();
            res.set_content("late", "text/plain");
        });
        // Hostile peers: a body without end, and one byte now and then for ever.
        s.Get("/endless", [](const httplib::Request &, httplib::Response &res) {
            // Each call writes another 64 KiB and never ends the stream, so only the client's cap
            // can stop it.
            res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink &sink) {
                static const std::string block(64 * 1024, 'x');
                return sink.write(block.data(), block.size());
            });
        });
        s.Get("/gigabyte", [](const httplib::Request &, httplib::Response &res) {
            // Announces a Content-Length of 1 GiB up front, which the client can refuse from the
            // header alone.
            res.set_content_provider(size_t(1) << 30, "application/octet-stream",
                                     [](size_t, size_t length, httplib::DataSink &sink) {
                                         static const std::string block(64 * 1024, 'g');
                                         return sink.write(block.data(), std::min(length, block.size()));
                                     });
        });
        s.Get("/trickle", [](const httplib::Request &, httplib::Response &res) {
            res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink &sink) {
                // One byte every 20 ms keeps data arriving, so a time-out on each read never
                // fires.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return sink.write("x", 1);
            });
        });
        // As a proxy the peer sees the absolute address on the request line.
        s.Get(R"(http://.*)", [this](const httplib::Request &req, httplib::Response &res) {
            std::lock_guard<std::mutex> l(Lock);
            LastHeaders = req.headers;
            LastTarget = req.target;
            res.set_content("via proxy", "text/plain");
        });
        // Started only after all routes are registered.
        Peer.Start();
    }
    void TearDown() override {
        // Releasing the gate first lets any handler still blocked on /slow return, so Stop does
        // not wait up to 20 seconds.
        Gate.Release();
        Peer.Stop();
    }
    std::string Header(const char *Name) {
        std::lock_guard<std::mutex> l(Lock);
        auto it = LastHeaders.find(Name);
        return it == LastHeaders.end() ? std::string("<none>") : it->second;
    }
};

// Meant for requests that must fail; a Get that returns normally is recorded as a test failure and
// counted as hekOther.
THttpErrorKind KindOfGet(THttpClient &Client, const QString &Url, QString *Message = nullptr) {
    try {
        Client.Get(Url);
    } catch (const EHttpClientError &e) {
        if (Message)
            *Message = e.Message();
        return e.Kind();
    }
    ADD_FAILURE() << "no error for " << Url.toStdString();
    return THttpErrorKind::hekOther;
}

} // namespace

TEST_F(HttpClientTest, GetReturnsBodyStatusAndHeadersAndSendsItsOwnHeaders) {
    THttpClient http;
    EXPECT_EQ(http.Get(Peer.Url("/hello")), QByteArray("hello body"));
    EXPECT_EQ(http.ResponseCode(), 200);
    // ResponseText is the whole status line, not only the reason phrase.
    EXPECT_EQ(http.ResponseText(), QStringLiteral("HTTP/1.1 200 OK"));
    EXPECT_EQ(http.ResponseHeader("x-peer"), QByteArray("loopback"));
    // 10 is the length of "hello body".
    EXPECT_EQ(http.ResponseHeader("Content-Length"), QByteArray("10"));
    EXPECT_EQ(Header("User-Agent"), THttpClient::DefaultUserAgent().toStdString());
    // By default the client asks for no compression and sends no Connection header.
    EXPECT_EQ(Header("Accept-Encoding"), "<none>");
    EXPECT_EQ(Header("Connection"), "<none>");

    http.SetUserAgent(QStringLiteral("Test Agent/1.0"));
    // These settings stay on the client, so the second request carries all three.
    http.SetConnectionClose(true);
    http.CustomHeaders() << "Accept-Language: de";
    http.Get(Peer.Url("/hello"));
    EXPECT_EQ(Header("User-Agent"), "Test Agent/1.0");
    EXPECT_EQ(Header("Connection"), "close");
    EXPECT_EQ(Header("Accept-Language"), "de");
}

TEST_F(HttpClientTest, MultipartPostSendsThePartsInTheGivenOrder) {
    TMultiPartFormData form;
    form.AddFormField(QStringLiteral("lang"), QStringLiteral("english"));
    // An empty value must still produce its part, with an empty body.
    form.AddFormField(QStringLiteral("cc"), QString());
    // Non-ASCII letters and & must arrive unchanged in the part's body.
    form.AddFormField(QStringLiteral("b"), QStringLiteral("Größe & more"));
    form.AddFormField(QStringLiteral("a"), QStringLiteral("23"));
    THttpClient http;
    EXPECT_EQ(http.Post(Peer.Url("/form"), form), QByteArray("posted"));
    std::lock_guard<std::mutex> l(Lock);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"lang", "english"}, {"cc", ""}, {"b", "Größe & more"}, {"a", "23"}};
    EXPECT_EQ(LastFields, expected);
    // rfind from position 0 tests for a prefix; the boundary after it is generated, so only the
    // start is fixed.
    EXPECT_EQ(LastHeaders.find("Content-Type")->second.rfind("multipart/form-data; boundary=", 0), 0u);
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAskedFor) {
    THttpClient http;
    // Without SetHandleRedirects the 302 itself is the answer and raises no error.
    http.Get(Peer.Url("/moved"));
    EXPECT_EQ(http.ResponseCode(), 302);
    EXPECT_EQ(http.ResponseHeader("Location"), QByteArray("/hello"));

    http.SetHandleRedirects(true);
    EXPECT_EQ(http.Get(Peer.Url("/moved")), QByteArray("hello body"));
    EXPECT_EQ(http.ResponseCode(), 200);
    EXPECT_EQ(http.EffectiveUrl(), Peer.Url("/hello"));
    EXPECT_EQ(http.ResponseHeader("X-Peer"), QByteArray("loopback")) << "headers are those of the final answer";

    http.SetRedirectMaximum(3);
    // /loop redirects to itself, so following it goes past the maximum of 3 and fails as hekOther.
    EXPECT_EQ(KindOfGet(http, Peer.Url("/loop")), THttpErrorKind::hekOther);
}

TEST_F(HttpClientTest, CompressorOffersAndUndoesGzipAndDeflate) {
    THttpClient http;
    http.SetCompressor(true);
    // identity shows that an unencoded reply still comes through when compression is offered.
    for (const char *kind : {"gzip", "deflate", "identity"}) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(http.Get(Peer.Url(QStringLiteral("/encoded?kind=%1").arg(QLatin1String(kind)))),
                  QByteArray("the plain text of the page"));
        EXPECT_NE(Header("Accept-Encoding").find("gzip"), std::string::npos);
        EXPECT_NE(Header("Accept-Encoding").find("deflate"), std::string::npos);
    }
    THttpClient plain;
    // 31 window bits is the gzip form the server sent, so the raw bytes come back unchanged.
    EXPECT_EQ(plain.Get(Peer.Url("/encoded?kind=gzip")),
              QByteArray::fromStdString(Compress("the plain text of the page", 31)))
        << "without the compressor the body stays as sent";
}

TEST_F(HttpClientTest, ErrorStatusesRaiseWithCodeAndClearMessage) {
    struct TCase {
        const char *Path;
        int Code;
        const char *Reason;
        const char *Body;
    };
    for (const TCase &c : {TCase{"/missing", 404, "Not Found", "no such page"},
                           TCase{"/broken", 500, "Internal Server Error", "server fault"}}) {
        SCOPED_TRACE(c.Path);
        THttpClient http;
        try {
            http.Get(Peer.Url(QLatin1String(c.Path)));
            ADD_FAILURE() << "no exception";
        } catch (const EHttpProtocolError &e) {
            EXPECT_EQ(e.Kind(), THttpErrorKind::hekProtocol);
            EXPECT_EQ(e.ErrorCode(), c.Code);
            EXPECT_EQ(e.ReasonPhrase(), QLatin1String(c.Reason));
            EXPECT_EQ(e.Body(), QByteArray(c.Body));
            // The message holds the code, the reason phrase and the requested address.
            EXPECT_EQ(e.Message(), QStringLiteral("HTTP error %1 %2 (%3)")
                                       .arg(c.Code)
                                       .arg(QLatin1String(c.Reason), Peer.Url(QLatin1String(c.Path))));
            // The status is kept on the client even though Get threw.
            EXPECT_EQ(http.ResponseCode(), c.Code);
        }
        // With protocol exceptions off, the error page's body is returned like any other.
        http.SetNoProtocolErrorException(true);
        EXPECT_EQ(http.Get(Peer.Url(QLatin1String(c.Path))), QByteArray(c.Body));
    }
}

TEST_F(HttpClientTest, ConnectionErrorsAreToldApart) {
    THttpClient http;
    // A port the test expects nothing to listen on, so the connection is refused.
    const int closed = testsupport::FreeTcpPort();
    QString msg;
    EXPECT_EQ(KindOfGet(http, QStringLiteral("http://127.0.0.1:%1/").arg(closed), &msg),
              THttpErrorKind::hekConnectFailed);
    EXPECT_TRUE(msg.startsWith(QStringLiteral("Cannot connect: "))) << msg.toStdString();
    // A malformed address and an unknown scheme fail before any connection is made and land in
    // hekOther.
    EXPECT_EQ(KindOfGet(http, QStringLiteral("http://")), THttpErrorKind::hekOther);
    EXPECT_EQ(KindOfGet(http, QStringLiteral("gopher-nonsense://127.0.0.1/")), THttpErrorKind::hekOther);

    // A proxy that refuses is a failed connection too.
    http.SetProxyServer(QStringLiteral("127.0.0.1"));
    http.SetProxyPort(closed);
    EXPECT_EQ(KindOfGet(http, Peer.Url("/hello")), THttpErrorKind::hekConnectFailed);
}

TEST_F(HttpClientTest, ReadTimeOutEndsASilentServer) {
    THttpClient http;
    // 300 ms read time-out while /slow blocks in Gate.Wait.
    http.SetReadTimeout(300);
    QString msg;
    EXPECT_EQ(KindOfGet(http, Peer.Url("/slow"), &msg), THttpErrorKind::hekTimeout);
    EXPECT_TRUE(msg.startsWith(QStringLiteral("Read timed out after 300 ms"))) << msg.toStdString();
    // Releasing lets the blocked handler finish, so the server thread is free before the next
    // request.
    Gate.Release();
    // The same client works again afterwards.
    EXPECT_EQ(http.Get(Peer.Url("/hello")), QByteArray("hello body"));
}

TEST_F(HttpClientTest, EndlessBodiesAndTricklingServersEndWithinTheirBounds) {
    // Every client is bounded before anyone sets anything.
    THttpClient http;
    EXPECT_GT(http.ConnectTimeout(), 0);
    EXPECT_GT(http.ReadTimeout(), 0);
    EXPECT_GT(http.MaxBodySize(), 0);

    // A body without end stops at the cap: an error, and memory that never grew past it.
    const qint64 peakBefore = testsupport::PeakResidentKiB();
    QString msg;
    EXPECT_EQ(KindOfGet(http, Peer.Url("/endless"), &msg), THttpErrorKind::hekTooLarge);
    // 67108864 bytes is 64 MiB, the default MaxBodySize.
    EXPECT_TRUE(msg.startsWith(QStringLiteral("The reply is larger than 67108864 bytes"))) << msg.toStdString();
    const qint64 grown = testsupport::PeakResidentKiB() - peakBefore;
    std::printf("peak memory grew by %lld KiB reading an endless body with the default 64 MiB cap\n",
                static_cast<long long>(grown));
    // 200 * 1024 KiB is 200 MiB: room above the 64 MiB cap for other growth, yet far below what
    // reading an endless body without a bound would reach.
    EXPECT_LT(grown, 200 * 1024);

    // A gigabyte announced as such is refused before its body is read.
    EXPECT_EQ(KindOfGet(http, Peer.Url("/gigabyte"), &msg), THttpErrorKind::hekTooLarge);
    EXPECT_TRUE(msg.startsWith(QStringLiteral("The reply is larger than 67108864 bytes"))) << msg.toStdString();
    // Under 1 MiB received shows the refusal came from the announced size, not from reading up to
    // the cap.
    EXPECT_LT(http.TransferInfo().BytesReceived, 1 << 20);

    // A measurement takes what arrived up to the cap as its answer.
    http.SetMaxBodySize(100000);
    // With truncation on, reaching the cap ends the transfer and returns the first 100000 bytes as
    // a normal result.
    http.SetTruncateAtMaxBody(true);
    EXPECT_EQ(http.Get(Peer.Url("/endless")), QByteArray(100000, 'x'));
    EXPECT_TRUE(http.BodyTruncated());
    // BodyTruncated is reset by each request, so a complete reply after a cut one reports false.
    EXPECT_EQ(http.Get(Peer.Url("/hello")), QByteArray("hello body"));
    EXPECT_FALSE(http.BodyTruncated());

    // Bytes that keep coming slowly never trip the read time-out; the limit on the whole does.
    THttpClient slow;
    // A 300 ms limit on the whole request; the read time-out is left at its default and never
    // trips.
    slow.SetTotalTimeout(300);
    EXPECT_EQ(KindOfGet(slow, Peer.Url("/trickle"), &msg), THttpErrorKind::hekTimeout);
    EXPECT_TRUE(msg.startsWith(QStringLiteral("The request took longer than 300 ms"))) << msg.toStdString();
}

TEST_F(HttpClientTest, AbortFromAnotherThreadEndsTheRequest) {
    THttpClient http;
    std::thread stopper([&] {
        // Waits up to 2000 times 5 ms, 10 seconds, for the handler to be entered, so Abort lands
        // while the request is in flight.
        for (int i = 0; i < 2000 && !Gate.Entered; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        http.Abort();
    });
    EXPECT_EQ(KindOfGet(http, Peer.Url("/slow")), THttpErrorKind::hekAborted);
    stopper.join();
    EXPECT_EQ(KindOfGet(http, Peer.Url("/hello")), THttpErrorKind::hekAborted) << "the flag stays until reset";
    http.ResetAbort();
    EXPECT_EQ(http.Get(Peer.Url("/hello")), QByteArray("hello body"));

    // The work event can stop a transfer as well.
    http.SetOnWork([](qint64, qint64) { return false; });
    EXPECT_EQ(KindOfGet(http, Peer.Url("/hello")), THttpErrorKind::hekAborted);
}

TEST_F(HttpClientTest, ProxyGetsTheAbsoluteAddress) {
    THttpClient http;
    http.SetProxyServer(QStringLiteral("127.0.0.1"));
    // The proxy is the loopback server itself, so its regex route answers.
    http.SetProxyPort(Peer.Port());
    http.SetProxyCredentials(QStringLiteral("user"), QStringLiteral("pass"));
    // The name never resolves: only the proxy on loopback is contacted.
    EXPECT_EQ(http.Get(QStringLiteral("http://relayvane.invalid/page?x=1")), QByteArray("via proxy"));
    std::lock_guard<std::mutex> l(Lock);
    EXPECT_EQ(LastTarget, "http://relayvane.invalid/page?x=1");
    // Proxy-Authorization carries the Basic encoding of user and pass, the credentials set above.
    EXPECT_EQ(LastHeaders.find("Proxy-Authorization")->second, "Basic dXNlcjpwYXNz");
}

TEST_F(HttpClientTest, EachThreadWithItsOwnClient) {
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    // Six threads of five requests each make the 30 expected successes; each thread builds its own
    // client, and only the atomic counter is shared.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            THttpClient http;
            for (int i = 0; i < 5; ++i)
                if (http.Get(Peer.Url("/hello")) == "hello body")
                    ++ok;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(ok.load(), 30);
}
