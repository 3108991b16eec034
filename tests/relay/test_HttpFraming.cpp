// Request and response framing on bytes: where heads end, where they lead, how long their bodies
// are, and the refusal of framing that two servers could read two ways.

#include "relay/HttpFraming.h"

#include <gtest/gtest.h>

namespace {

// Wraps a C string as a QByteArray so the cases compare byte arrays; the string ends at its first
// zero byte, so binary data cannot pass through here.
QByteArray B(const char *Text) { return QByteArray(Text); }

TEST(ReadRequestHead, FindsTheDestinationOfEachHead) {
    // One request head, with the host, port and target form the parser must report for it.
    struct Case {
        const char *head;
        const char *host;
        int port;
        bool absolute;
    };
    const Case cases[] = {
        {"GET http://Server1:8080/a HTTP/1.1\r\nHost: other:1\r\n\r\n", "server1", 8080, true},
        {"GET http://server1 HTTP/1.1\r\n\r\n", "server1", 80, true},
        {"GET https://secure.example/x HTTP/1.1\r\n\r\n", "secure.example", 443, true},
        // HTTP/1.0 without a Host line: the request line names the host.
        {"GET http://old.example:81/ HTTP/1.0\r\n\r\n", "old.example", 81, true},
        {"GET /p HTTP/1.1\r\nHost: WWW.Example.com\r\n\r\n", "www.example.com", 80, false},
        {"GET http://[::1]:18196/ HTTP/1.1\r\nHost: [::1]:18196\r\n\r\n", "::1", 18196, true},
        {"GET / HTTP/1.1\r\nHost: [fe80::1]\r\n\r\n", "fe80::1", 80, false},
        {"CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n\r\n", "::1", 8443, false},
        {"CONNECT secure.example HTTP/1.1\r\n\r\n", "secure.example", 443, false},
        {"GET http://user:pw@h.example:82/ HTTP/1.1\r\n\r\n", "h.example", 82, true},
    };
    for (const auto &c : cases) {
        THttpRequestHead head;
        ASSERT_EQ(ReadRequestHead(B(c.head), head), THeadStatus::hsComplete) << c.head;
        EXPECT_EQ(head.Host, B(c.host)) << c.head;
        EXPECT_EQ(head.Port, c.port) << c.head;
        EXPECT_EQ(head.AbsoluteForm, c.absolute) << c.head;
        // Size counts the head up to and including its blank line, which here is the whole text of
        // the case.
        EXPECT_EQ(head.Size, qstrlen(c.head)) << c.head;
    }
}

TEST(ReadRequestHead, BodyFramingFollowsLengthAndChunkedCoding) {
    struct Case {
        const char *head;
        TBodyKind body;
        qint64 length;
    };
    // A zero Content-Length counts as no body. The same value repeated, in one line or in two, is
    // accepted. A chunked coding is found whatever its case, and also after another coding on an
    // earlier line. A CONNECT's body is a tunnel.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", TBodyKind::bkNone, 0},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\n\r\n", TBodyKind::bkLength, 12},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", TBodyKind::bkNone, 0},
        // The same length twice, in one line or two, is one length.
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\nContent-Length: 5\r\n\r\n", TBodyKind::bkLength, 5},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", TBodyKind::bkChunked, 0},
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
         TBodyKind::bkChunked, 0},
        {"CONNECT a:443 HTTP/1.1\r\n\r\n", TBodyKind::bkTunnel, 0},
    };
    for (const auto &c : cases) {
        THttpRequestHead head;
        ASSERT_EQ(ReadRequestHead(B(c.head), head), THeadStatus::hsComplete) << c.head;
        EXPECT_EQ(head.Body, c.body) << c.head;
        EXPECT_EQ(head.Length, c.length) << c.head;
    }
}

TEST(ReadRequestHead, RefusesHeadsThatTwoServersCouldReadTwoWays) {
    // Each head is ambiguous or cannot be routed: length and chunking together, lengths that
    // differ or are not plain decimal, chunked not last or given twice, "identity", chunked under
    // HTTP/1.0, a blank before a colon, a folded line, a missing or repeated Host, a port out of
    // range or not a number, an unknown scheme or version, a doubled space, or no version at all.
    const char *const bad[] = {
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0x10\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n",
        "POST / HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding : chunked\r\n\r\n", // blank before the colon
        "POST / HTTP/1.1\r\nHost: a\r\nX: y\r\n folded: line\r\n\r\n",
        // Where it goes must be clear too.
        "GET / HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a:http\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a:70000\r\n\r\n",
        "GET http://:80/ HTTP/1.1\r\n\r\n",
        "GET ftp://a/ HTTP/1.1\r\n\r\n",
        "CONNECT a: HTTP/1.1\r\n\r\n",
        "CONNECT [::1 HTTP/1.1\r\n\r\n",
        "GET http://a/ HTTP/2.0\r\n\r\n",
        "GET  http://a/ HTTP/1.1\r\n\r\n",
        "GET http://a/\r\n\r\n",
        "\x16\x03\x01\x02\x01\x01\xfc\x03\x03\r\n\r\n", // a TLS hello sent to the plain port
    };
    for (const char *text : bad) {
        THttpRequestHead head;
        QByteArray why;
        // The optional third argument receives the reason for the refusal, and every refusal in
        // the list must give a non-empty one.
        EXPECT_EQ(ReadRequestHead(B(text), head, &why), THeadStatus::hsBad) << text;
        EXPECT_FALSE(why.isEmpty()) << text;
    }
}

TEST(ReadRequestHead, WaitsForTheWholeHeadUpToTheLimit) {
    // A head of about 100 kB, beyond the relay's default limit but under the 1 MiB limit passed
    // explicitly below.
    const QByteArray whole = "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\nCookie: " + QByteArray(100000, 'c') +
                             "\r\n\r\n";
    THttpRequestHead head;
    // Every prefix short of the blank line is incomplete; the whole is complete with a larger limit.
    for (qsizetype cut : {0, 1, 20, 40, 5000, static_cast<int>(whole.size()) - 1})
        EXPECT_EQ(ReadRequestHead(whole.left(cut), head, nullptr, 1 << 20), THeadStatus::hsIncomplete) << cut;
    EXPECT_EQ(ReadRequestHead(whole, head, nullptr, 1 << 20), THeadStatus::hsComplete);
    EXPECT_EQ(head.Size, whole.size());
    // With the relay's limit the same head is too large, as soon as the limit is reached.
    EXPECT_EQ(ReadRequestHead(whole.left(MaxHeadSize - 1), head), THeadStatus::hsIncomplete);
    EXPECT_EQ(ReadRequestHead(whole.left(MaxHeadSize), head), THeadStatus::hsTooLarge);
    EXPECT_EQ(ReadRequestHead(whole, head), THeadStatus::hsTooLarge);
}

TEST(ReadResponseHead, BodyFramingDependsOnStatusAndRequest) {
    struct Case {
        const char *head;
        const char *method;
        int status;
        TBodyKind body;
        qint64 length;
    };
    // The request method and the status decide the framing. HEAD gets no body, and neither do 1xx,
    // 204 or 304, whatever their lines say. 101, and a 200 to CONNECT, become tunnels, while a 407
    // to CONNECT keeps its length. A coding that does not end in chunked, or HTTP/1.0 without a
    // length, runs until close. A status line without a reason phrase is accepted.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "GET", 200, TBodyKind::bkLength, 5},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "HEAD", 200, TBodyKind::bkNone, 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "GET", 200, TBodyKind::bkChunked, 0},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "GET", 200, TBodyKind::bkClose, 0},
        {"HTTP/1.0 200 OK\r\n\r\n", "GET", 200, TBodyKind::bkClose, 0},
        {"HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n", "GET", 304, TBodyKind::bkNone, 0},
        {"HTTP/1.1 204 No Content\r\n\r\n", "DELETE", 204, TBodyKind::bkNone, 0},
        {"HTTP/1.1 100 Continue\r\n\r\n", "POST", 100, TBodyKind::bkNone, 0},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "GET", 101, TBodyKind::bkTunnel, 0},
        {"HTTP/1.0 200 Connection established\r\n\r\n", "CONNECT", 200, TBodyKind::bkTunnel, 0},
        {"HTTP/1.0 407 Proxy Authentication Required\r\nContent-Length: 3\r\n\r\n", "CONNECT", 407,
         TBodyKind::bkLength, 3},
        {"HTTP/1.1 200\r\nContent-Length: 1\r\n\r\n", "GET", 200, TBodyKind::bkLength, 1},
    };
    for (const auto &c : cases) {
        THttpResponseHead head;
        ASSERT_EQ(ReadResponseHead(B(c.head), B(c.method), head), THeadStatus::hsComplete) << c.head;
        EXPECT_EQ(head.Status, c.status) << c.head;
        EXPECT_EQ(head.Body, c.body) << c.head;
        EXPECT_EQ(head.Length, c.length) << c.head;
    }
    THttpResponseHead head;
    // Refused here are a four-digit status, a protocol name other than HTTP, and two different
    // lengths in one line.
    for (const char *bad : {"HTTP/1.1 2000 OK\r\n\r\n", "ICY 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 1, 2\r\n\r\n"})
        EXPECT_EQ(ReadResponseHead(B(bad), "GET", head), THeadStatus::hsBad) << bad;
    // Without the closing blank line the head is incomplete rather than bad.
    EXPECT_EQ(ReadResponseHead(B("HTTP/1.1 200 OK\r\n"), "GET", head), THeadStatus::hsIncomplete);
}

// Feeds Stream to a scanner in pieces of Step bytes; returns how many bytes it took as body.
qsizetype ScanInPieces(TBodyKind Kind, qint64 Length, const QByteArray &Stream, qsizetype Step, bool &Done,
                       bool &Failed) {
    // Start sets the framing taken from a head. Feed returns how many bytes of its piece belong to
    // the body, and takes fewer than offered once the body ends.
    TBodyScanner scanner;
    scanner.Start(Kind, Length);
    qsizetype taken = 0;
    // The loop stops when the stream runs out, when the scanner is done or has failed, or when a
    // piece is only partly taken. For example, a length of 10 fed in steps of 7 takes 7, then 3 of
    // the next 7, and stops.
    for (qsizetype at = 0; at < Stream.size() && !scanner.Done() && !scanner.Failed(); at += Step) {
        const qsizetype piece = qMin(Step, Stream.size() - at);
        const qsizetype n = scanner.Feed(Stream.constData() + at, piece);
        taken += n;
        // A short take means the body ended inside this piece. What remains belongs to the next
        // message, so nothing more is fed.
        if (n < piece)
            break;
    }
    Done = scanner.Done();
    Failed = scanner.Failed();
    return taken;
}

TEST(BodyScanner, EndsExactlyWhereTheBodyEndsWhateverThePieces) {
    // A following request is appended after each body, so any byte taken past the body's end would
    // show in the count.
    const QByteArray next = "GET /next HTTP/1.1\r\nHost: b\r\n\r\n";
    struct Case {
        TBodyKind kind;
        qint64 length;
        QByteArray body;
    };
    // Chunk sizes are hex ("A" is 10 and "1f" is 31), with optional extensions after ";", a blank
    // after the size, leading zeros in the last chunk, and trailer lines before the final blank
    // line. A bkNone body takes no bytes and is done at once.
    const Case cases[] = {
        {TBodyKind::bkLength, 10, "0123456789"},
        {TBodyKind::bkChunked, 0, "5\r\nhello\r\n0\r\n\r\n"},
        {TBodyKind::bkChunked, 0, "A;name=val\r\n0123456789\r\n1 \r\nx\r\n0\r\nTrailer: t\r\nMore: m\r\n\r\n"},
        {TBodyKind::bkChunked, 0, "1f\r\n" + QByteArray(31, 'z') + "\r\n000\r\n\r\n"},
        {TBodyKind::bkNone, 0, ""},
    };
    for (const auto &c : cases)
        for (qsizetype step : {1, 2, 3, 7, 1000}) {
            bool done = false, failed = false;
            // The scanner must take exactly the body's bytes and report done, whatever the piece
            // size.
            EXPECT_EQ(ScanInPieces(c.kind, c.length, c.body + next, step, done, failed), c.body.size())
                << c.body.constData() << " step " << step;
            EXPECT_TRUE(done) << c.body.constData() << " step " << step;
            EXPECT_FALSE(failed);
        }
}

TEST(BodyScanner, ABrokenChunkedCodingFails) {
    // Each text breaks the chunked coding before its end. Fed one byte at a time, the scanner must
    // fail and never report done.
    const char *const bad[] = {
        "x\r\n",                              // no size
        "5\r\nhelloX\r\n",                    // data longer than its size
        "5\nhello\r\n0\r\n\r\n",              // a bare line feed
        "ffffffffffffffff\r\n",               // a size that does not fit
        "5\r\nhello\r\n0\r\nTrailer\n\r\n",   // a trailer line with a bare line feed
        "-5\r\nhello\r\n",
    };
    for (const char *text : bad) {
        bool done = false, failed = false;
        ScanInPieces(TBodyKind::bkChunked, 0, B(text), 1, done, failed);
        EXPECT_TRUE(failed) << text;
        EXPECT_FALSE(done) << text;
    }
}

TEST(RelayAnswer, IsAWholeResponseThatClosesAndEscapesItsText) {
    // The text holds angle brackets so that the escaping in the body can be checked.
    const QByteArray answer = RelayAnswer(502, "the site <a.example> refused");
    THttpResponseHead head;
    ASSERT_EQ(ReadResponseHead(answer, "GET", head), THeadStatus::hsComplete);
    EXPECT_EQ(head.Status, 502);
    ASSERT_EQ(head.Body, TBodyKind::bkLength);
    // The head plus its stated length cover the whole answer, so nothing follows the body.
    EXPECT_EQ(head.Size + head.Length, answer.size());
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 502 Bad Gateway\r\n"));
    EXPECT_TRUE(answer.contains("\r\nConnection: close\r\n"));
    EXPECT_TRUE(answer.contains("the site &lt;a.example&gt; refused"));
}

TEST(RemoveHeaderLines, DropsOnlyTheNamedLines) {
    // Header names match without regard to case and only at the start of a line, so the
    // "proxy-connection:" inside the X line's value stays.
    EXPECT_EQ(RemoveHeaderLines(B("GET / HTTP/1.1\r\nHost: a\r\nProxy-Connection: keep-alive\r\nX: proxy-connection: y\r\n"
                                  "proxy-authorization: Basic eDp5\r\n\r\n"),
                                {"proxy-connection", "proxy-authorization"}),
              B("GET / HTTP/1.1\r\nHost: a\r\nX: proxy-connection: y\r\n\r\n"));
}

} // namespace
