// The SOCKS listener's side of the handshake on bytes: what each client message gets back, where
// the CONNECT leads, and that the outcome does not depend on how the bytes are cut.

#include "relay/SocksServerHandshake.h"

#include <gtest/gtest.h>

namespace {

using H = TSocksServerHandshake;

// Each value is cut to one char, so 0xFF gives byte 255; Bytes({5, 1, 0}) is three bytes long.
QByteArray Bytes(std::initializer_list<int> Values) {
    QByteArray b;
    for (int v : Values)
        b.append(char(v));
    return b;
}

// Version 5, one method offered, method 0 (no authentication); Chosen is the server's answer that
// picks that method.
const QByteArray Greeting = Bytes({5, 1, 0});
const QByteArray Chosen = Bytes({5, 0});

// Host, Port and Rest are filled only when Status is ssConnect; Answer joins every answer Feed
// gave, piece after piece.
struct TOutcome {
    H::TStatus Status = H::ssMore;
    QByteArray Answer; // everything sent back
    QByteArray Host;
    int Port = 0;
    QByteArray Rest;
};

// Feeds Input in pieces of Piece bytes (0: whole) until the handshake is decided.
TOutcome Handshake(const QByteArray &Input, qsizetype Piece = 0) {
    // A fresh handshake each call, so no state carries over between cases.
    H h;
    TOutcome o;
    // Feeding stops once the status leaves ssMore, so bytes past a decision are never given to
    // Feed.
    for (qsizetype at = 0; at < Input.size() && o.Status == H::ssMore;) {
        // With 13 bytes and Piece 3 the slices are 3, 3, 3, 3 and 1; the min clamps the last one.
        const qsizetype n = Piece > 0 ? std::min(Piece, Input.size() - at) : Input.size() - at;
        QByteArray answer;
        o.Status = h.Feed(QByteArrayView(Input).sliced(at, n), answer);
        o.Answer += answer;
        at += n;
    }
    if (o.Status == H::ssConnect) {
        o.Host = h.Host();
        o.Port = h.Port();
        o.Rest = h.Rest();
    }
    return o;
}

// Ports are two big-endian bytes (0x1F, 0x90 is 31*256+144 = 8080), and a name is led by its
// length byte (9 for "localhost").
TEST(SocksServerHandshake, ConnectRequestsOfEachAddressType) {
    const struct {
        const char *Why;
        QByteArray Request;
        QByteArray Host;
        int Port;
    } cases[] = {
        {"IPv4", Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}), "127.0.0.1", 8080},
        {"a name", Bytes({5, 1, 0, 3, 9}) + "localhost" + Bytes({0, 80}), "localhost", 80},
        {"IPv6", Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB}), "::1", 443},
        {"an IPv6 address sent as a name", Bytes({5, 1, 0, 3, 7}) + "fe80::1" + Bytes({0, 80}), "fe80::1", 80},
        {"a name with the characters names have", Bytes({5, 1, 0, 3, 13}) + "A-b_c.example" + Bytes({0xFF, 0xFF}),
         "A-b_c.example", 65535},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Why);
        // Greeting and request together, each byte alone, and in threes: the same outcome.
        for (const qsizetype piece : {0, 1, 3}) {
            const TOutcome o = Handshake(Greeting + c.Request, piece);
            // ASSERT ends this case at a wrong status, so the field checks below never read an
            // undecided handshake.
            ASSERT_EQ(o.Status, H::ssConnect) << piece;
            EXPECT_EQ(o.Answer, Chosen) << "only the method choice until the tunnel stands";
            EXPECT_EQ(o.Host, c.Host);
            EXPECT_EQ(o.Port, c.Port);
            EXPECT_TRUE(o.Rest.isEmpty());
        }
    }
}

TEST(SocksServerHandshake, BytesBehindTheRequestAreTheDestinations) {
    const TOutcome o = Handshake(Bytes({5, 2, 2, 0}) + Bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}) + "GET / HTTP/1.1\r\n");
    ASSERT_EQ(o.Status, H::ssConnect);
    EXPECT_EQ(o.Answer, Chosen) << "no authentication is chosen among the methods offered";
    EXPECT_EQ(o.Rest, "GET / HTTP/1.1\r\n");
}

TEST(SocksServerHandshake, RefusalsCarryTheirReplyCode) {
    // Reserved byte, address type 1 and six zero bytes of address and port; with version and code
    // in front, each refusal reply is 10 bytes.
    const QByteArray zeros = Bytes({0, 1, 0, 0, 0, 0, 0, 0});
    const struct {
        const char *Why;
        QByteArray Input;
        QByteArray Answer;
    } cases[] = {
        {"a SOCKS4 client", Bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), QByteArray()},
        {"an HTTP request on the SOCKS port", "GET / HTTP/1.1\r\n\r\n", QByteArray()},
        {"user name and password only", Bytes({5, 1, 2}), Bytes({5, 0xFF})},
        {"no method at all", Bytes({5, 0}), Bytes({5, 0xFF})},
        {"BIND", Greeting + Bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), Chosen + Bytes({5, 7}) + zeros},
        {"UDP ASSOCIATE", Greeting + Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), Chosen + Bytes({5, 7}) + zeros},
        {"an address type SOCKS5 does not have", Greeting + Bytes({5, 1, 0, 9}), Chosen + Bytes({5, 8}) + zeros},
        {"a request of another version", Greeting + Bytes({4, 1, 0, 1}), Chosen + Bytes({5, 1}) + zeros},
        {"an empty name", Greeting + Bytes({5, 1, 0, 3, 0, 0, 80}), Chosen + Bytes({5, 4}) + zeros},
        {"a name with a blank", Greeting + Bytes({5, 1, 0, 3, 3}) + "a b" + Bytes({0, 80}),
         Chosen + Bytes({5, 4}) + zeros},
        {"a name with a line break", Greeting + Bytes({5, 1, 0, 3, 3}) + "a\r\n" + Bytes({0, 80}),
         Chosen + Bytes({5, 4}) + zeros},
        {"port 0", Greeting + Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 0}), Chosen + Bytes({5, 4}) + zeros},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Why);
        // Whole and byte by byte, to show a refusal does not depend on where the input is cut.
        for (const qsizetype piece : {0, 1}) {
            const TOutcome o = Handshake(c.Input, piece);
            EXPECT_EQ(o.Status, H::ssRefused) << piece;
            EXPECT_EQ(o.Answer, c.Answer) << piece;
        }
    }
}

TEST(SocksServerHandshake, WaitsForWholeMessagesAndHoldsNoMoreThanTheProtocolAllows) {
    H h;
    QByteArray answer;
    // The greeting names three methods but only two arrive, so nothing is answered until the third
    // byte completes it.
    EXPECT_EQ(h.Feed(Bytes({5, 3, 0, 2}), answer), H::ssMore) << "two of three methods";
    EXPECT_TRUE(answer.isEmpty());
    EXPECT_EQ(h.Feed(Bytes({1}), answer), H::ssMore);
    EXPECT_EQ(answer, Chosen);
    // A name of 255 bytes is the longest there is; the request is decided once it is whole.
    EXPECT_EQ(h.Feed(Bytes({5, 1, 0, 3, 255}) + QByteArray(254, 'a'), answer), H::ssMore);
    EXPECT_EQ(h.Feed(QByteArray("a") + Bytes({0, 80}), answer), H::ssConnect);
    EXPECT_EQ(h.Host(), QByteArray(255, 'a'));
    // Once ssConnect is reached, any further Feed is refused.
    EXPECT_EQ(h.Feed("more", answer), H::ssRefused) << "nothing is read after the request";
}

TEST(SocksServerHandshake, RepliesNameNoBoundAddress) {
    // Version, reply code (0 succeeded, 5 refused), reserved 0, address type 1, then an all-zero
    // address and port.
    EXPECT_EQ(H::Reply(H::rpSucceeded), Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(H::Reply(H::rpConnectionRefused), Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
}

} // namespace
