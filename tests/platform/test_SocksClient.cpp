// The SOCKS4a and SOCKS5 handshakes on bytes, and SocksConnect over a socket pair.

#include "platform/SocksClient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Lets the tables write bytes as spaced hex. Spaces are stripped before decoding, and an empty
// string gives empty bytes.
QByteArray Hex(const char *Text) {
    return QByteArray::fromHex(QByteArray(Text).replace(' ', ""));
}

// One exchange: what the proxy says, and what the client must answer (empty: nothing yet).
struct TStep {
    const char *ProxySays; // hex
    const char *ClientSays; // hex
};

// One scenario: the target and credentials, the bytes Start must produce, the exchanges that
// follow, and the bytes past the final reply that Leftover must return.
struct TCase {
    const char *Name;
    TSocksVersion Version;
    const char *Host;
    int Port;
    const char *User;
    const char *Password;
    const char *Start; // hex
    std::vector<TStep> Steps;
    const char *Leftover;
};

// clang-format off
const TCase Cases[] = {
    {"socks5 name, no credentials", TSocksVersion::Socks5, "origin.test", 80, "", "",
     "05 01 00",
     {{"05 00", "05 01 00 03 0b 6f726967696e2e74657374 0050"},
      {"05 00 00 01 7f000001 1f90", ""}}, ""},
    {"socks5 address and credentials", TSocksVersion::Socks5, "127.0.0.1", 443, "ann", "p:ss",
     "05 02 00 02",
     {{"05 02", "01 03 616e6e 04 703a7373"},
      {"01 00", "05 01 00 01 7f000001 01bb"},
      {"05 00 00 01 00000000 0000", ""}}, ""},
    {"socks5 credentials that the proxy does not ask for", TSocksVersion::Socks5, "127.0.0.1", 80, "ann", "x",
     "05 02 00 02",
     {{"05 00", "05 01 00 01 7f000001 0050"}, {"05 00 00 01 00000000 0000", ""}}, ""},
    {"socks5 IPv6 literal", TSocksVersion::Socks5, "::1", 80, "", "",
     "05 01 00",
     {{"05 00", "05 01 00 04 00000000000000000000000000000001 0050"},
      // a reply that names the bound address, then the origin's first bytes in the same read
      {"05 00 00 03 04 686f7374 0050 48545450", ""}}, "48545450"},
    {"socks5 auth answered with version 5", TSocksVersion::Socks5, "a.b", 1, "u", "",
     "05 02 00 02",
     {{"05 02", "01 01 75 00"}, {"05 00", "05 01 00 03 03 612e62 0001"}, {"05 00 00 01 00000000 0000", ""}}, ""},
    {"socks4a name with user id", TSocksVersion::Socks4, "origin.test", 8080, "id", "",
     "04 01 1f90 00000001 6964 00 6f726967696e2e74657374 00",
     {{"00 5a 0000 00000000", ""}}, ""},
    {"socks4 address, version byte 4 in the reply", TSocksVersion::Socks4, "10.1.2.3", 80, "", "",
     "04 01 0050 0a010203 00",
     {{"04 5a 0000 00000000 ff", ""}}, "ff"},
};
// clang-format on

TEST(SocksHandshake, Exchanges) {
    for (const TCase &c : Cases) {
        SCOPED_TRACE(c.Name);
        // Whole answers, and the same answers byte by byte: a proxy's answer may arrive in pieces.
        for (const bool byByte : {false, true}) {
            // A new handshake for each pass keeps the whole-answer run and the byte-by-byte run
            // from sharing state.
            TSocksHandshake h(c.Version, c.Host, c.Port, c.User, c.Password);
            // Comparing spaced hex makes a mismatch readable in the failure message.
            EXPECT_EQ(h.Start().toHex(' '), Hex(c.Start).toHex(' '));
            for (const TStep &s : c.Steps) {
                // Done must stay false until the last step's reply has been fed.
                ASSERT_FALSE(h.Done());
                const QByteArray says = Hex(s.ProxySays);
                QByteArray answer;
                if (byByte) {
                    // Feed must buffer partial input and answer only once a proxy message is
                    // complete, so the answers added up one byte at a time equal the whole-answer
                    // case.
                    for (const char b : says)
                        answer += h.Feed(QByteArrayView(&b, 1));
                } else {
                    answer = h.Feed(says);
                }
                EXPECT_EQ(answer.toHex(' '), Hex(s.ClientSays).toHex(' '));
            }
            EXPECT_TRUE(h.Done());
            // Bytes after the final reply, as in the IPv6 and second SOCKS4 cases, belong to the
            // origin and must not be swallowed.
            EXPECT_EQ(h.Leftover().toHex(' '), Hex(c.Leftover).toHex(' '));
        }
    }
}

TEST(SocksHandshake, RefusalsSayWhyAndWhatKind) {
    struct TFault {
        const char *Name;
        TSocksVersion Version;
        const char *User;
        std::vector<const char *> ProxySays;
        ESocksError::TReason Reason;
        const char *Text;
    };
    // clang-format off
    const TFault faults[] = {
        {"wants credentials", TSocksVersion::Socks5, "", {"05 ff"}, ESocksError::srAuth, "wants a user name and password"},
        {"takes none of ours", TSocksVersion::Socks5, "ann", {"05 ff"}, ESocksError::srAuth, "accepts neither"},
        {"wrong password", TSocksVersion::Socks5, "ann", {"05 02", "01 01"}, ESocksError::srAuth, "refused the user name or password"},
        {"connection refused", TSocksVersion::Socks5, "", {"05 00", "05 05 00 01 00000000 0000"}, ESocksError::srRefused, "connection refused (h.test:80)"},
        {"ruleset", TSocksVersion::Socks5, "", {"05 00", "05 02 00 01 00000000 0000"}, ESocksError::srRefused, "not allowed by ruleset"},
        {"an HTTP proxy", TSocksVersion::Socks5, "", {"48 54"}, ESocksError::srProtocol, "not SOCKS5"},
        {"a method not offered", TSocksVersion::Socks5, "", {"05 02"}, ESocksError::srProtocol, "method 2"},
        {"a bad address type", TSocksVersion::Socks5, "", {"05 00", "05 00 00 09 00"}, ESocksError::srProtocol, "address type 9"},
        {"socks4 rejected", TSocksVersion::Socks4, "", {"00 5b 0000 00000000"}, ESocksError::srRefused, "rejected or failed"},
        {"socks4 identd", TSocksVersion::Socks4, "", {"00 5d 0000 00000000"}, ESocksError::srAuth, "another user id"},
        {"socks4 from an HTTP proxy", TSocksVersion::Socks4, "", {"48 54 54 50 2f 31 2e 31"}, ESocksError::srProtocol, "not SOCKS4"},
    };
    // clang-format on
    for (const TFault &f : faults) {
        SCOPED_TRACE(f.Name);
        // Every fault uses host h.test, port 80 and password pw; whether the client offers
        // credentials depends on User.
        TSocksHandshake h(f.Version, "h.test", 80, f.User, "pw");
        // The Start bytes are dropped; only the handling of the replies is under test.
        h.Start();
        try {
            for (const char *says : f.ProxySays)
                h.Feed(Hex(says));
            // Reaching this line means every reply was accepted.
            ADD_FAILURE() << "no error";
        } catch (const ESocksError &e) {
            EXPECT_EQ(e.Reason(), f.Reason);
            EXPECT_TRUE(e.Message().contains(QLatin1String(f.Text))) << e.Message().toStdString();
            // The message names the protocol version before the reason.
            EXPECT_TRUE(e.Message().startsWith(f.Version == TSocksVersion::Socks5 ? "SOCKS5 proxy: " : "SOCKS4 proxy: "));
        }
        // A refused handshake never reports Done.
        EXPECT_FALSE(h.Done());
    }
}

TEST(SocksHandshake, WhatTheProtocolCannotCarryIsRefusedBeforeSending) {
    // 256 bytes is one more than the single length byte of a SOCKS5 name or user name can carry.
    const QByteArray longName(256, 'a');
    // Each lambda only constructs, so the throw must come from the constructor before anything is
    // sent. The cases are a name too long, ports 0 and 65536 outside 1 to 65535, an empty host, a
    // user name too long, and a SOCKS4 host with a zero byte the zero-terminated request cannot
    // hold.
    for (const auto &make : std::vector<std::function<void()>>{
             [&] { TSocksHandshake(TSocksVersion::Socks5, longName, 80); },
             [&] { TSocksHandshake(TSocksVersion::Socks5, "h", 0); },
             [&] { TSocksHandshake(TSocksVersion::Socks5, "h", 65536); },
             [&] { TSocksHandshake(TSocksVersion::Socks5, "", 80); },
             [&] { TSocksHandshake(TSocksVersion::Socks5, "h", 80, longName, "p"); },
             [&] { TSocksHandshake(TSocksVersion::Socks4, QByteArray("h\0x", 3), 80); },
         })
        EXPECT_THROW(make(), ESocksError);
    // The limits themselves are accepted: a 255-byte name and port 65535.
    EXPECT_NO_THROW(TSocksHandshake(TSocksVersion::Socks5, QByteArray(255, 'a'), 65535));
}

// SocksConnect over a socket pair, the far end played by a thread.
struct TPair {
    // The destructor closes only Fds[1]; -1 marks it as already closed by the test.
    int Fds[2] = {-1, -1};
    TPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Fds), 0); }
    ~TPair() {
        if (Fds[1] >= 0)
            ::close(Fds[1]);
    }
};

// One read of whatever is available, up to 512 bytes; end of file and errors both give empty
// bytes.
QByteArray ReadSome(int Fd) {
    char buf[512];
    const ssize_t n = ::read(Fd, buf, sizeof buf);
    return n > 0 ? QByteArray(buf, n) : QByteArray();
}

TEST(SocksConnect, RunsTheHandshakeAndHandsBackTheOriginsFirstBytes) {
    TPair pair;
    TTcpConnection conn(pair.Fds[0]);
    // The thread plays the proxy. Each read expects the client's whole message at once over the
    // local socket pair.
    std::thread proxy([fd = pair.Fds[1]] {
        EXPECT_EQ(ReadSome(fd).toHex(' '), "05 02 00 02");
        ::write(fd, "\x05\x02", 2);
        EXPECT_EQ(ReadSome(fd), QByteArray("\x01\x01u\x01p", 5));
        ::write(fd, "\x01\x00", 2);
        EXPECT_EQ(ReadSome(fd).toHex(' '), "05 01 00 03 01 68 00 50");
        ::write(fd, "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00HTTP/1.1", 18);
    });
    // Giving user u and password p makes the client offer both methods; the proxy picks method 02,
    // so the user and password exchange follows.
    TSocksHandshake h(TSocksVersion::Socks5, "h", 80, "u", "p");
    // The proxy's last write carries the reply and HTTP/1.1 together, and SocksConnect must return
    // only the part after the reply.
    EXPECT_EQ(SocksConnect(conn, h, 10000), QByteArray("HTTP/1.1"));
    proxy.join();
    // The origin's bytes were handed back, not also left waiting in the connection.
    EXPECT_TRUE(conn.InputBufferIsEmpty());
}

TEST(SocksConnect, AProxyThatClosesOrSaysNothingEndsTheHandshake) {
    {
        TPair pair;
        TTcpConnection conn(pair.Fds[0]);
        std::thread proxy([&pair] {
            ReadSome(pair.Fds[1]);
            ::close(pair.Fds[1]);
            // -1 keeps TPair's destructor from closing the same descriptor again.
            pair.Fds[1] = -1;
        });
        TSocksHandshake h(TSocksVersion::Socks5, "h", 80);
        try {
            SocksConnect(conn, h, 10000);
            ADD_FAILURE() << "no error";
        } catch (const ESocksError &e) {
            // A proxy closing mid-handshake is reported as srClosed.
            EXPECT_EQ(e.Reason(), ESocksError::srClosed);
        }
        proxy.join();
    }
    {
        TPair pair; // the far end reads nothing and answers nothing
        TTcpConnection conn(pair.Fds[0]);
        TSocksHandshake h(TSocksVersion::Socks4, "h", 80);
        // With a limit of 50 instead of 10000, the silent peer ends in ETcpTimeout rather than an
        // ESocksError.
        EXPECT_THROW(SocksConnect(conn, h, 50), ETcpTimeout);
    }
}

} // namespace
