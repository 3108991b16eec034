#pragma once
// The server side of a SOCKS5 handshake (RFC 1928) for the relay's SOCKS listener: the method
// choice (no authentication only: the listener is on loopback, like the HTTP one) and a CONNECT to
// a domain name, an IPv4 or an IPv6 address. BIND and UDP ASSOCIATE are refused with "command not
// supported". It works on bytes alone and reads one greeting and one request, deciding as soon as
// each is whole (at most 257 and 262 bytes): a client cannot make it wait for more, and whatever
// comes behind the request is the destination's.

#include <QByteArray>
#include <QByteArrayView>

/// One SOCKS5 client's greeting and request, fed as the bytes arrive.
class TSocksServerHandshake {
public:
    enum TStatus {
        ssMore,    ///< the greeting or the request is not whole yet
        ssConnect, ///< a CONNECT request was read: Host, Port and Rest are set
        ssRefused, ///< the client is refused; send Answer, then close
    };
    /// RFC 1928 section 6 reply codes.
    enum TReply : quint8 {
        rpSucceeded = 0,
        rpGeneralFailure = 1,
        rpNotAllowed = 2,
        rpNetworkUnreachable = 3,
        rpHostUnreachable = 4,
        rpConnectionRefused = 5,
        rpTtlExpired = 6,
        rpCommandNotSupported = 7,
        rpAddressTypeNotSupported = 8,
    };

    /// Takes the client's next bytes; Answer receives what to send back now (the method choice,
    /// or the refusal). Bytes after a refusal or after the request are not looked at again.
    TStatus Feed(QByteArrayView Bytes, QByteArray &Answer);

    /// The destination of the CONNECT: a name as the client gave it, or an address in text form
    /// (IPv6 without brackets).
    const QByteArray &Host() const { return FHost; }
    int Port() const { return FPort; }
    /// Bytes the client sent behind its request, before it had the reply: the destination's.
    const QByteArray &Rest() const { return FRest; }
    /// Why the client was refused, for the relay's debug texts.
    const char *Why() const { return FWhy; }

    /// The reply to a request: Code, and a bound address of 0.0.0.0:0 (the relay's outbound
    /// address is of no use to a client on loopback).
    static QByteArray Reply(TReply Code);

private:
    enum TState { stGreeting, stRequest, stEnded };
    TStatus Refuse(QByteArray &Answer, const QByteArray &Bytes, const char *Why);

    TState FState = stGreeting;
    QByteArray FInput;
    QByteArray FHost;
    int FPort = 0;
    QByteArray FRest;
    const char *FWhy = "";
};
