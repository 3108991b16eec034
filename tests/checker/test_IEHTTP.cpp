/*
 * Exercises TIEHTTP against loopback peers: the readable names of its error codes, the gzip and
 * charset rules for bodies, line splitting, the texts of URL and connection errors, the request
 * head it sends, the idle time-out, a stop flag set from another thread, and HTTPS through a
 * CONNECT tunnel. TCannedServer answers each connection with fixed bytes and keeps the last
 * request head under a mutex, so the test thread can inspect what the client sent once ExecuteURL
 * returns.
 */
#include "tests/support/TestSupport.h"
#include "checker/IEHTTP.h"
#include "tests/checker/CheckerTestPeers.h"

#include "tests/support/QtPrinters.h"
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace checkerpeers;

namespace {

using testsupport::Gzip;

// A server that answers every request with fixed bytes and keeps the last request head.
struct TCannedServer {
    // reply, lock and head are declared before server, so they exist before the server can call
    // the handler, and the server is destroyed before them.
    explicit TCannedServer(QByteArray Reply)
        : reply(std::move(Reply)), server([this](int fd) {
              QByteArray h, rest;
              // A connection whose head never completes gets no reply at all.
              if (!ReadHead(fd, h, rest))
                  return;
              {
                  // The handler runs on a server thread, so the head is stored under the same lock
                  // that Head() takes.
                  std::lock_guard<std::mutex> g(lock);
                  head = h;
              }
              WriteAll(fd, reply);
          }) {}
    QByteArray Head() {
        std::lock_guard<std::mutex> g(lock);
        return head;
    }
    QString Url(const QString &Path = QStringLiteral("/")) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(server.Port()).arg(Path);
    }
    QByteArray reply;
    std::mutex lock;
    QByteArray head;
    TRawServer server;
};

// Extra must be whole header lines ending in CRLF, since it is spliced in just before
// Content-Length, which is taken from Body's size.
QByteArray Response(const QByteArray &Body, const QByteArray &Extra = QByteArray(),
                    const QByteArray &Status = "200 OK") {
    return "HTTP/1.0 " + Status + "\r\n" + Extra + "Content-Length: " + QByteArray::number(Body.size()) +
           "\r\nConnection: close\r\n\r\n" + Body;
}

} // namespace

TEST(IEHTTP, ReadableNamesOfErrorCodes) {
    const std::pair<int, const char *> cases[] = {
        {12001, "(Out of handles)"},
        {12002, "(Timeout)"},
        {12017, "(Operation Canceled)"},
        {12029, "(Cannot connect)"},
        {12031, "(Connection Reset)"},
        {12045, "(Invalid CA Cert)"},
        {12156, "(Redirect Failed)"},
        {12159, "(TCP/IP not installed)"},
        {12157, "(Unknown WININET error # 12157)"},
        {42, "(Unknown WININET error # 42)"},
    };
    // Codes outside the named set, such as 12157 or 42, fall back to the numbered unknown text.
    for (const auto &[code, name] : cases)
        EXPECT_EQ(WinInetErrorName(code), QString::fromLatin1(name)) << code;
}

TEST(IEHTTP, OnlyAGzipHeadWithoutFlagsAndTimeStampIsInflated) {
    const QByteArray plain = QByteArray("keyword inside a compressed page ").repeated(200);
    const QByteArray gz = Gzip(plain);
    // Pins the test's premise: Gzip must produce the bare head with no flags and a zero time
    // stamp, the only head the decoder inflates.
    ASSERT_EQ(gz.left(8), QByteArray("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8));
    EXPECT_EQ(IEHTTPDecodeBody(gz), plain);

    QByteArray stamped = gz;
    stamped[4] = '\x01'; // a time stamp: still valid gzip, but not the recognised head
    EXPECT_EQ(IEHTTPDecodeBody(stamped), stamped);

    // Half a stream followed by garbage: the decoder keeps what it inflated before failing, so the
    // result is a prefix of the plain text rather than the raw bytes.
    QByteArray damaged = gz.left(gz.size() / 2);
    damaged.append(QByteArray(20, '\xff'));
    const QByteArray partial = IEHTTPDecodeBody(damaged);
    EXPECT_LT(partial.size(), plain.size());
    EXPECT_TRUE(plain.startsWith(partial));

    // Bytes without a gzip head pass through unchanged.
    EXPECT_EQ(IEHTTPDecodeBody("plain"), QByteArray("plain"));
}

TEST(IEHTTP, CharsetRuleDecidesTheDecoding) {
    // The UTF-8 bytes of the text; with the lower-case charset they decode back to the same
    // string.
    const QByteArray utf8 = QString::fromUtf8("Zahlung \xc3\xbc").toUtf8();
    EXPECT_EQ(IEHTTPBodyText(utf8, "Content-Type: text/html; charset=utf-8\r\n"),
              QString::fromUtf8("Zahlung \xc3\xbc"));
    // Upper case is not recognised: the bytes go through the single-byte page.
    EXPECT_EQ(IEHTTPBodyText(utf8, "Content-Type: text/html; charset=UTF-8\r\n"), QString::fromLatin1(utf8));
    // Builds little-endian UTF-16 by hand, low byte first and without a byte-order mark, and a
    // charset=utf-16 header must decode it to the same three characters.
    QByteArray utf16;
    for (QChar c : QStringLiteral("ab\u00fc")) {
        utf16.append(char(c.unicode() & 0xff));
        utf16.append(char(c.unicode() >> 8));
    }
    EXPECT_EQ(IEHTTPBodyText(utf16, "Content-Type: text/plain; charset=utf-16\r\n"), QStringLiteral("ab\u00fc"));
}

TEST(IEHTTP, LinesSplitAtCrLfAndCrLf) {
    // CR LF, a lone LF and a lone CR each end one line.
    EXPECT_EQ(SplitTextLines("a\r\nb\nc\rd"), QStringList({"a", "b", "c", "d"}));
    // An empty line in the middle is kept, but a trailing break adds no empty last line.
    EXPECT_EQ(SplitTextLines("a\n\nb\n"), QStringList({"a", "", "b"}));
    // Empty input gives no lines at all, not one empty line.
    EXPECT_TRUE(SplitTextLines("").isEmpty());
}

TEST(IEHTTP, UrlErrorsHaveTheirTexts) {
    // A host with no path counts as an empty URL, even with a query. A space in the host and an
    // unknown scheme give the invalid-URL texts with their codes.
    const std::pair<const char *, const char *> cases[] = {
        {"", "TIEHTTP: no url in execute method"},
        {"http://127.0.0.1:1", "tiehttp error: tiehttp: Empty URL"},
        {"http://127.0.0.1:1?x=1", "tiehttp error: tiehttp: Empty URL"},
        {"http://exa mple.com/", "tiehttp error: tiehttp: Invalid URL. Error - 12005 = The URL is invalid."},
        {"gopher://127.0.0.1:1/",
         "tiehttp error: tiehttp: Invalid URL. Error - 12006 = The URL scheme could not be recognized or is not "
         "supported."},
    };
    for (const auto &[url, text] : cases) {
        // A fresh client per case, so nothing from an earlier failed call carries over.
        TIEHTTP ie;
        try {
            ie.ExecuteURL(QString::fromLatin1(url));
            ADD_FAILURE() << "no error for " << url;
        } catch (const Exception &e) {
            EXPECT_EQ(e.Message(), QString::fromLatin1(text)) << url;
        }
    }
}

TEST(IEHTTP, RefusedConnectionIsAWinInetError) {
    // The port comes from a server that is stopped at once, leaving a loopback port with no
    // listener, so the connect is refused.
    TRawServer closed([](int) {});
    const int port = closed.Port();
    closed.Stop();
    TIEHTTP ie;
    try {
        ie.ExecuteURL(QStringLiteral("http://127.0.0.1:%1/").arg(port));
        ADD_FAILURE() << "no error";
    } catch (const Exception &e) {
        EXPECT_EQ(e.Message(), "wininet error # 12029 : (Cannot connect)");
    }
}

TEST(IEHTTP, SendsItsAgentAndEncodingsAndReturnsEvenAnErrorPage) {
    TCannedServer srv(
        Response("<h1>Not found</h1>\r\nthe keyword is here\n", "Content-Type: text/html\r\n", "404 Not Found"));
    TIEHTTP ie;
    // No scheme: "http://" is put in front.
    ie.ExecuteURL(QStringLiteral("127.0.0.1:%1/missing").arg(srv.server.Port()));
    EXPECT_EQ(ie.FUrl, srv.Url("/missing"));
    // The 404 status raises nothing: the error page's body is still split into lines.
    EXPECT_EQ(ie.sl(), QStringList({"<h1>Not found</h1>", "the keyword is here"}));
    const QByteArray head = srv.Head();
    // The request must be HTTP/1.0 with the client's own agent and an offer of gzip and deflate.
    EXPECT_TRUE(head.startsWith("GET /missing HTTP/1.0\r\n")) << head.constData();
    EXPECT_TRUE(head.contains("\r\nUser-Agent: tiehttp\r\n")) << head.constData();
    EXPECT_TRUE(head.contains("\r\nAccept-Encoding: gzip, deflate\r\n")) << head.constData();
    EXPECT_TRUE(ie.response_headers.first().startsWith("HTTP/1.0 404"));
}

TEST(IEHTTP, GzipBodiesFollowTheHeadRule) {
    const QByteArray plain = "line one\r\nthe keyword\r\n";
    QByteArray stamped = Gzip(plain);
    // Byte 5 lies in the gzip time stamp. Making it nonzero means this body is not inflated, so
    // the keyword stays hidden in compressed bytes.
    stamped[5] = '\x22';
    TCannedServer good(Response(Gzip(plain), "Content-Encoding: gzip\r\n"));
    TCannedServer odd(Response(stamped, "Content-Encoding: gzip\r\n"));
    TIEHTTP ie;
    ie.ExecuteURL(good.Url());
    EXPECT_EQ(ie.sl(), QStringList({"line one", "the keyword"}));
    ie.ExecuteURL(odd.Url());
    EXPECT_FALSE(ie.sl().join('\n').contains("keyword"));
}

TEST(IEHTTP, SilenceEndsWithEmptyTextAfterTheTimeOut) {
    std::atomic<bool> release{false};
    // The server sends a head and part of a body, then stays silent without closing until release
    // is set, so only the client's time-out can end the transfer.
    TRawServer silent([&release](int fd) {
        QByteArray h, r;
        ReadHead(fd, h, r);
        WriteAll(fd, "HTTP/1.0 200 OK\r\n\r\npartial body that is thrown away");
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    auto ie = std::make_unique<TIEHTTP>();
    // A one-second time-out, checked every 50 ms, keeps the test short.
    ie->fTimeout = 1;
    ie->fWatchIntervalMs = 50;
    ie->ExecuteURL(QStringLiteral("http://127.0.0.1:%1/").arg(silent.Port()));
    // The time-out ends with error_code 100. The partial body is thrown away, so both the lines
    // and result_ms stay empty.
    EXPECT_EQ(ie->error_code, 100);
    EXPECT_TRUE(ie->sl().isEmpty());
    EXPECT_TRUE(ie->result_ms.isEmpty());
    // The client goes away while its transfer may still be winding down; nothing may touch it.
    ie.reset();
    // The server is released only after the client is gone, so its handler can return and Stop can
    // finish.
    release = true;
    silent.Stop();
}

TEST(IEHTTP, EveryBlockMovesTheDeadline) {
    TRawServer drip([](int fd) {
        QByteArray h, r;
        ReadHead(fd, h, r);
        WriteAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n");
        // Five blocks 0.4 s apart: the whole answer takes twice the 1 s time-out.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            WriteAll(fd, "block " + QByteArray::number(i) + "\n");
        }
    });
    TIEHTTP ie;
    ie.fTimeout = 1;
    ie.fWatchIntervalMs = 50;
    ie.ExecuteURL(QStringLiteral("http://127.0.0.1:%1/").arg(drip.Port()));
    // Each block arrives within the 1 s idle limit, so the deadline keeps moving and the whole
    // answer is read with error_code 0.
    EXPECT_EQ(ie.error_code, 0);
    EXPECT_EQ(ie.sl(), QStringList({"block 0", "block 1", "block 2", "block 3", "block 4"}));
}

TEST(IEHTTP, StopRequestFromAnotherThreadEndsTheWait) {
    std::atomic<bool> release{false};
    TRawServer silent([&release](int fd) {
        QByteArray h, r;
        ReadHead(fd, h, r);
        // The server reads the request and never answers, so the stop flag is the only way out.
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    TIEHTTP ie;
    ie.fWatchIntervalMs = 20;
    // The flag is shared, so the stopper thread can set it while ExecuteURL blocks this thread.
    // With a 20 ms watch interval, the stop is seen soon after 200 ms.
    ie.abort_signal = std::make_shared<std::atomic<bool>>(false);
    std::thread stopper([&ie] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ie.abort_signal->store(true);
    });
    ie.ExecuteURL(QStringLiteral("http://127.0.0.1:%1/").arg(silent.Port()));
    stopper.join();
    // A stop through the signal ends with error_code 101, apart from the time-out's 100.
    EXPECT_EQ(ie.error_code, 101);
    EXPECT_TRUE(ie.sl().isEmpty());
    release = true;
}

TEST(IEHTTP, HttpsThroughAProxyTunnelIgnoresCertificateErrors) {
    // The origin's certificate is self-signed and for another host, so this fetch succeeds only if
    // certificate errors are ignored.
    TTestOrigin tls(true);
    tls.Page("/pay", "<html>secure keyword page</html>", "text/html; charset=utf-8");
    TFakeProxy tunnel(TProxyMode::Forward);
    TIEHTTP ie;
    ie.proxy = QStringLiteral("127.0.0.1:%1").arg(tunnel.Port());
    ie.ExecuteURL(tls.Url("/pay"));
    EXPECT_EQ(ie.sl(), QStringList({"<html>secure keyword page</html>"}));
    // The whole HTTPS fetch takes a single CONNECT request to the proxy.
    EXPECT_EQ(tunnel.Requests(), 1);

    TFakeProxy refusing(TProxyMode::RefuseConnect);
    TIEHTTP ie2;
    ie2.proxy = QStringLiteral("127.0.0.1:%1").arg(refusing.Port());
    // With CONNECT answered 403, the fetch throws and leaves no lines behind.
    EXPECT_THROW(ie2.ExecuteURL(tls.Url("/pay")), Exception);
    EXPECT_TRUE(ie2.sl().isEmpty());
}
