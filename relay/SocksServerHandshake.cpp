/*
 * Reads a SOCKS5 client's greeting and then its request from bytes that arrive in pieces. Feed
 * appends each piece to FInput and moves through three states: greeting, request, ended. Once the
 * greeting is whole it is answered and removed from the buffer, so the request is always parsed
 * from FInput[0]. Both can finish in the same call, and then Answer carries the method choice
 * followed by any refusal. Every refusal goes through Refuse, which ends the handshake and keeps
 * the reason for Why(); a read request fills Host, Port and Rest and ends it too.
 */
#include "relay/SocksServerHandshake.h"

#include <arpa/inet.h>

namespace {

constexpr char kVersion = 5;
constexpr quint8 kNoAuthentication = 0x00;
constexpr quint8 kNoAcceptableMethod = 0xFF;
constexpr quint8 kConnect = 1;
constexpr quint8 kIPv4 = 1, kDomain = 3, kIPv6 = 4;

// A name goes into a request head and then to a resolver or a gateway: only what host names are
// made of (and IPv6 addresses that clients send as names).
bool IsHostName(const QByteArray &Name) {
    if (Name.isEmpty())
        return false;
    bool plain = true;
    for (const char c : Name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        plain = plain && ok;
    }
    if (plain)
        return true;
    in6_addr a6{};
    return ::inet_pton(AF_INET6, Name.constData(), &a6) == 1;
}

} // namespace

QByteArray TSocksServerHandshake::Reply(TReply Code) {
    // Ten bytes in the RFC 1928 reply layout: version, Code, the reserved byte, address type IPv4,
    // four zero address bytes and two zero port bytes.
    return QByteArray("\x05", 1) + char(Code) + QByteArray("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
}

TSocksServerHandshake::TStatus TSocksServerHandshake::Refuse(QByteArray &Answer, const QByteArray &Bytes,
                                                             const char *Why) {
    // Dropping the buffer and ending the state here means any later Feed returns at once, whatever
    // the client sends next.
    FState = stEnded;
    FInput.clear();
    Answer = Bytes;
    FWhy = Why;
    return ssRefused;
}

TSocksServerHandshake::TStatus TSocksServerHandshake::Feed(QByteArrayView Bytes, QByteArray &Answer) {
    Answer.clear();
    // Once ended, whether refused or after a read request, every further call returns ssRefused
    // with an empty Answer.
    if (FState == stEnded)
        return ssRefused;
    FInput.append(Bytes.constData(), Bytes.size());
    if (FState == stGreeting) {
        if (FInput.isEmpty())
            return ssMore;
        // Not SOCKS5 (a SOCKS4 client, or an HTTP request on the wrong port): no answer of this
        // version would mean anything to it.
        if (FInput[0] != kVersion)
            return Refuse(Answer, QByteArray(), "not a SOCKS5 greeting");
        if (FInput.size() < 2)
            return ssMore;
        const int methods = quint8(FInput[1]);
        // The count is one byte, so at most 255 methods and a greeting of at most 257 bytes.
        if (FInput.size() < 2 + methods)
            return ssMore;
        const QByteArrayView offered(FInput.constData() + 2, methods);
        if (!offered.contains(char(kNoAuthentication)))
            return Refuse(Answer, QByteArray("\x05") + char(kNoAcceptableMethod), "no method without authentication");
        Answer = QByteArray("\x05") + char(kNoAuthentication);
        // The greeting's bytes are removed so that the request's indexes below start at 0.
        FInput.remove(0, 2 + methods);
        FState = stRequest;
    }
    // The request: version, command, a reserved byte, the address type, the address, the port.
    if (FInput.size() < 4)
        return ssMore;
    if (FInput[0] != kVersion)
        return Refuse(Answer, Answer + Reply(rpGeneralFailure), "not a SOCKS5 request");
    const quint8 type = quint8(FInput[3]);
    qsizetype size;
    if (type == kIPv4)
        size = 4 + 4 + 2;
    else if (type == kIPv6)
        size = 4 + 16 + 2;
    else if (type == kDomain)
        size = FInput.size() < 5 ? 5 + 2 : 5 + quint8(FInput[4]) + 2;
    else
        return Refuse(Answer, Answer + Reply(rpAddressTypeNotSupported), "an address type SOCKS5 does not have");
    if (FInput.size() < size)
        return ssMore;
    if (quint8(FInput[1]) != kConnect)
        return Refuse(Answer, Answer + Reply(rpCommandNotSupported), "BIND and UDP ASSOCIATE are not offered");
    // Domain names start one byte later, after their length byte.
    const char *address = FInput.constData() + (type == kDomain ? 5 : 4);
    if (type == kIPv4 || type == kIPv6) {
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(type == kIPv4 ? AF_INET : AF_INET6, address, text, sizeof text);
        FHost = QByteArray(text);
    } else {
        // Size minus the 5 head bytes and 2 port bytes is the name length; a length byte of 0
        // gives an empty name, which IsHostName refuses.
        FHost = QByteArray(address, size - 7);
        if (!IsHostName(FHost))
            return Refuse(Answer, Answer + Reply(rpHostUnreachable), "a name no host can have");
    }
    // The port is big-endian: bytes 0x01 0xBB give 443.
    FPort = (quint8(FInput[size - 2]) << 8) | quint8(FInput[size - 1]);
    if (FPort == 0)
        return Refuse(Answer, Answer + Reply(rpHostUnreachable), "port 0");
    // Whatever followed the request in the buffer belongs to the destination stream, not to the
    // handshake.
    FRest = FInput.mid(size);
    FInput.clear();
    FState = stEnded;
    return ssConnect;
}
