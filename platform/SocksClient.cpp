/*
 * Runs the client side of a SOCKS4, SOCKS4a or SOCKS5 handshake as a state machine fed with bytes,
 * and drives it over a TTcpConnection. TSocksHandshake never touches a socket. Start returns the
 * first message, and Feed takes whatever bytes arrived and returns the next message to send. Step
 * parses one whole answer per call, moving from the method choice through user name and password
 * to the connect reply. Bytes after the final reply are kept as leftover for the tunnelled stream,
 * which SocksConnect returns after writing each message and polling until the handshake is done,
 * the deadline passes or the stop signal fires.
 */
#include "platform/SocksClient.h"

#include "platform/StopSignal.h"

#include <arpa/inet.h>
#include <chrono>
#include <poll.h>
#include <vector>

namespace {

// RFC 1928 method numbers and address types.
constexpr quint8 MethodNone = 0x00;
constexpr quint8 MethodUserPass = 0x02;
constexpr quint8 MethodNoneAcceptable = 0xFF;
constexpr quint8 AtypIPv4 = 0x01;
constexpr quint8 AtypName = 0x03;
constexpr quint8 AtypIPv6 = 0x04;
constexpr quint8 Socks4Granted = 90;

// The port goes out big-endian: 1080 (0x0438) becomes the bytes 0x04, 0x38.
void AppendPort(QByteArray &Out, int Port) {
    Out.append(char((Port >> 8) & 0xFF)).append(char(Port & 0xFF));
}

// A counted field of the protocol: one length byte, then the bytes.
void AppendCounted(QByteArray &Out, const QByteArray &Bytes) {
    // The length is a single byte, so Bytes must be 255 bytes or fewer; the constructor checks
    // this for the host, user and password.
    Out.append(char(Bytes.size())).append(Bytes);
}

QString HostPortText(const QByteArray &Host, int Port) {
    return QString::fromLatin1(Host) + u':' + QString::number(Port);
}

} // namespace

// Checks the limits of the wire format up front, so Start and Step can build messages without
// further checks. Fail throws, so a bad argument leaves no object. SOCKS4 fields end with a zero
// byte, which is why a zero byte inside the host or user id is refused there.
TSocksHandshake::TSocksHandshake(TSocksVersion Version, const QByteArray &Host, int Port, const QByteArray &User,
                                 const QByteArray &Password)
    : FVersion(Version), FHost(Host), FPort(Port), FUser(User), FPassword(Password) {
    if (Port < 1 || Port > 65535)
        Fail(ESocksError::srProtocol, QStringLiteral("cannot ask for port %1").arg(Port));
    if (Host.isEmpty() || Host.size() > 255)
        Fail(ESocksError::srProtocol, QStringLiteral("cannot ask for a host name of %1 bytes").arg(Host.size()));
    if (User.size() > 255 || Password.size() > 255)
        Fail(ESocksError::srProtocol, QStringLiteral("cannot send a user name or password longer than 255 bytes"));
    if (Version == TSocksVersion::Socks4 && (Host.contains('\0') || User.contains('\0')))
        Fail(ESocksError::srProtocol, QStringLiteral("cannot send a host name or user id with a zero byte"));
}

QString TSocksHandshake::ProxyName() const {
    return FVersion == TSocksVersion::Socks5 ? QStringLiteral("SOCKS5 proxy") : QStringLiteral("SOCKS4 proxy");
}

// Always throws, with the proxy kind prefixed, as in "SOCKS5 proxy: answered before it was asked".
void TSocksHandshake::Fail(ESocksError::TReason Reason, const QString &Text) const {
    throw ESocksError(Reason, ProxyName() + QStringLiteral(": ") + Text);
}

// Clears both buffers so a handshake can be started again. SOCKS4 has no method negotiation, so
// its connect request goes out at once.
QByteArray TSocksHandshake::Start() {
    FInput.clear();
    FLeftover.clear();
    if (FVersion == TSocksVersion::Socks4) {
        FState = stConnect;
        return ConnectRequest();
    }
    FState = stMethod;
    // With credentials both methods are offered: a proxy that needs none picks "none".
    if (FUser.isEmpty())
        return QByteArray("\x05\x01\x00", 3);
    return QByteArray("\x05\x02\x00\x02", 4);
}

// The host is sent as an address when it parses as dotted IPv4, or for SOCKS5 also as IPv6;
// otherwise it is sent as a name for the proxy to resolve.
QByteArray TSocksHandshake::ConnectRequest() const {
    QByteArray out;
    in_addr v4{};
    const bool isV4 = ::inet_pton(AF_INET, FHost.constData(), &v4) == 1;
    if (FVersion == TSocksVersion::Socks4) {
        // SOCKS4 carries an address; SOCKS4a puts 0.0.0.1 there and the name after the user id.
        out.append("\x04\x01", 2);
        AppendPort(out, FPort);
        if (isV4)
            out.append(reinterpret_cast<const char *>(&v4), 4);
        else
            out.append("\x00\x00\x00\x01", 4);
        // The user id ends with a zero byte, and for SOCKS4a the name follows with its own
        // terminator.
        out.append(FUser).append('\0');
        if (!isV4)
            out.append(FHost).append('\0');
        return out;
    }
    // Version 5, command 1 (connect), a reserved 0, then the address type, address and port; a
    // name of 8 bytes goes out as 0x03, 8 and the bytes.
    out.append("\x05\x01\x00", 3);
    in6_addr v6{};
    if (isV4) {
        out.append(char(AtypIPv4)).append(reinterpret_cast<const char *>(&v4), 4);
    } else if (::inet_pton(AF_INET6, FHost.constData(), &v6) == 1) {
        out.append(char(AtypIPv6)).append(reinterpret_cast<const char *>(&v6), 16);
    } else {
        out.append(char(AtypName));
        AppendCounted(out, FHost);
    }
    AppendPort(out, FPort);
    return out;
}

// Feeding before Start is a protocol error. After the handshake has finished, bytes go to the
// leftover unparsed.
QByteArray TSocksHandshake::Feed(QByteArrayView Bytes) {
    if (FState == stIdle)
        Fail(ESocksError::srProtocol, QStringLiteral("answered before it was asked"));
    if (FState == stDone) {
        FLeftover.append(Bytes);
        return {};
    }
    FInput.append(Bytes);
    // Each answer is taken once it is whole. A proxy sends the next one only after our next
    // message, but whatever is here is taken in order, so the outcome never depends on how the
    // bytes were cut.
    QByteArray out;
    for (;;) {
        const TState before = FState;
        out += Step();
        // Stops when Step made no progress because an answer is not yet whole, or when the
        // handshake finished; in that case Step has already moved any further bytes to FLeftover.
        if (FState == before || FState == stDone)
            return out;
    }
}

// Consumes one whole answer from the front of FInput and returns the next message to send, or
// nothing while the answer is incomplete. The state changes only when an answer was taken.
QByteArray TSocksHandshake::Step() {
    const auto byte = [this](qsizetype i) { return static_cast<quint8>(FInput[i]); };
    {
        switch (FState) {
        case stMethod: {
            // The method answer is two bytes: the version and the chosen method.
            if (FInput.size() < 2)
                return {};
            if (byte(0) != 0x05)
                Fail(ESocksError::srProtocol, QStringLiteral("the answer is not SOCKS5"));
            const quint8 method = byte(1);
            FInput.remove(0, 2);
            if (method == MethodNone) {
                FState = stConnect;
                return ConnectRequest();
            }
            // The user name and password go out after version byte 1, each as a counted field.
            // They are sent only when the proxy chose that method and a user name was given.
            if (method == MethodUserPass && !FUser.isEmpty()) {
                FState = stAuth;
                QByteArray out("\x01", 1);
                AppendCounted(out, FUser);
                AppendCounted(out, FPassword);
                return out;
            }
            if (method == MethodNoneAcceptable)
                Fail(ESocksError::srAuth, FUser.isEmpty()
                                              ? QStringLiteral("it wants a user name and password")
                                              : QStringLiteral("it accepts neither no authentication nor a "
                                                               "user name and password"));
            // Any other choice ends the handshake as a protocol error, including method 2 when no
            // user name was given.
            Fail(ESocksError::srProtocol, QStringLiteral("it chose method %1, which was not offered").arg(method));
        }
        case stAuth: {
            if (FInput.size() < 2)
                return {};
            // RFC 1929 says version 1; some servers answer with 5. Only the status matters.
            const quint8 status = byte(1);
            FInput.remove(0, 2);
            if (status != 0)
                Fail(ESocksError::srAuth, QStringLiteral("it refused the user name or password"));
            FState = stConnect;
            return ConnectRequest();
        }
        case stConnect: {
            if (FVersion == TSocksVersion::Socks4) {
                // The SOCKS4 reply is always eight bytes: version, code, port and address.
                if (FInput.size() < 8)
                    return {};
                // The version byte of the answer is 0; a few servers put 4 there.
                if (byte(0) != 0 && byte(0) != 4)
                    Fail(ESocksError::srProtocol, QStringLiteral("the answer is not SOCKS4"));
                const quint8 code = byte(1);
                // Codes 92 and 93 concern the identd check of the user id and are reported as
                // authentication failures; 91 and unknown codes are reported as refusals.
                if (code != Socks4Granted)
                    Fail(code == 92 || code == 93 ? ESocksError::srAuth : ESocksError::srRefused,
                         QStringLiteral("%1 (%2)").arg(Socks4ReplyText(code), HostPortText(FHost, FPort)));
                FInput.remove(0, 8);
            } else {
                // Five bytes are enough to read the address type and, for a name, its length byte
                // at offset 4, from which the full size is computed.
                if (FInput.size() < 5)
                    return {};
                if (byte(0) != 0x05)
                    Fail(ESocksError::srProtocol, QStringLiteral("the answer is not SOCKS5"));
                const quint8 reply = byte(1);
                if (reply != 0)
                    Fail(ESocksError::srRefused,
                         QStringLiteral("%1 (%2)").arg(Socks5ReplyText(reply), HostPortText(FHost, FPort)));
                // The reply is the 4-byte header, the address and a 2-byte port: 10 bytes for
                // IPv4, 22 for IPv6, and 4 + 1 + 9 + 2 = 16 for a 9-byte name.
                qsizetype size = 0;
                switch (byte(3)) {
                case AtypIPv4:
                    size = 4 + 4 + 2;
                    break;
                case AtypIPv6:
                    size = 4 + 16 + 2;
                    break;
                case AtypName:
                    size = 4 + 1 + byte(4) + 2;
                    break;
                default:
                    Fail(ESocksError::srProtocol, QStringLiteral("its answer has the address type %1").arg(byte(3)));
                }
                if (FInput.size() < size)
                    return {};
                FInput.remove(0, size);
            }
            FState = stDone;
            // Anything after the reply already belongs to the tunnelled connection.
            FLeftover = FInput;
            FInput.clear();
            return {};
        }
        default:
            return {};
        }
    }
}

QString TSocksHandshake::Socks5ReplyText(quint8 Code) {
    switch (Code) {
    case 0:
        return QStringLiteral("succeeded");
    case 1:
        return QStringLiteral("general SOCKS server failure");
    case 2:
        return QStringLiteral("connection not allowed by ruleset");
    case 3:
        return QStringLiteral("network unreachable");
    case 4:
        return QStringLiteral("host unreachable");
    case 5:
        return QStringLiteral("connection refused");
    case 6:
        return QStringLiteral("TTL expired");
    case 7:
        return QStringLiteral("command not supported");
    case 8:
        return QStringLiteral("address type not supported");
    default:
        return QStringLiteral("unknown reply %1").arg(Code);
    }
}

QString TSocksHandshake::Socks4ReplyText(quint8 Code) {
    switch (Code) {
    case 90:
        return QStringLiteral("request granted");
    case 91:
        return QStringLiteral("request rejected or failed");
    case 92:
        return QStringLiteral("request rejected: the proxy cannot reach the client's identd");
    case 93:
        return QStringLiteral("request rejected: identd reports another user id");
    default:
        return QStringLiteral("unknown reply %1").arg(Code);
    }
}

// TimeoutMs bounds the whole handshake, not each read. Each message Feed returns is written before
// the next wait.
QByteArray SocksConnect(TTcpConnection &Conn, TSocksHandshake &Handshake, int TimeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    Conn.Write(Handshake.Start());
    // Whatever was buffered before the handshake began belongs to it.
    if (!Conn.InputBufferIsEmpty()) {
        const QByteArray next = Handshake.Feed(Conn.ExtractAll());
        if (!next.isEmpty())
            Conn.Write(next);
    }
    std::vector<pollfd> fds;
    while (!Handshake.Done()) {
        if (!Conn.Connected())
            throw ESocksError(ESocksError::srClosed,
                              Handshake.ProxyName() + QStringLiteral(": it closed the connection during the handshake"));
        // The remaining time is recomputed each round, so a poll that wakes early shortens the
        // next wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            throw ETcpTimeout(Handshake.ProxyName() + QStringLiteral(": no answer in time"));
        fds.assign(1, pollfd{Conn.Handle(), POLLIN, 0});
        if (PollOrStop(fds, static_cast<int>(left), Conn.StopSignal()) == 0)
            continue; // the loop raises the time-out
        Conn.ReadAvailable();
        if (Conn.InputBufferIsEmpty())
            continue; // the loop finds the connection closed
        const QByteArray next = Handshake.Feed(Conn.ExtractAll());
        if (!next.isEmpty())
            Conn.Write(next);
    }
    // The bytes that arrived with or after the final reply have been taken out of Conn, so they
    // are the first data of the tunnel.
    return Handshake.Leftover();
}
