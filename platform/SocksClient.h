#pragma once
// The client side of SOCKS4a and SOCKS5 (RFC 1928, with the user name and password method of
// RFC 1929): the handshake that turns a connection to a SOCKS proxy into a connection to a host
// and port behind it. The proxy resolves names itself, so a name the local resolver cannot see
// (or should not see) still works.
//
// TSocksHandshake works on bytes alone: it says what to send, takes what the proxy answered, and
// tells when the tunnel stands or why it does not. SocksConnect runs it over a connected socket
// with a time limit.

#include "platform/TcpConnection.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

/// The SOCKS version a proxy speaks. SOCKS4 sends names on as SOCKS4a does.
enum class TSocksVersion { Socks4, Socks5 };

/// A SOCKS proxy that refused the tunnel or spoke something else than SOCKS.
class ESocksError : public ETcpError {
public:
    enum TReason {
        srProtocol,   ///< the answer was no SOCKS answer of the version asked
        srAuth,       ///< the proxy wants credentials, or refused the ones given
        srRefused,    ///< the proxy refused or could not reach the destination
        srClosed,     ///< the proxy closed the connection before the tunnel stood
    };
    ESocksError(TReason Reason, const QString &Message) : ETcpError(Message), FReason(Reason) {}
    TReason Reason() const { return FReason; }

private:
    TReason FReason;
};

/// One SOCKS handshake as a state machine over bytes.
class TSocksHandshake {
public:
    /// Host is a name or a dotted IPv4 address; User and Password may be empty (SOCKS4 sends the
    /// user name as its user id and has no password). Raises ESocksError (srProtocol) for what the
    /// protocol cannot carry: a name or credential longer than 255 bytes, a port outside 1..65535.
    TSocksHandshake(TSocksVersion Version, const QByteArray &Host, int Port, const QByteArray &User = {},
                    const QByteArray &Password = {});

    /// The first message to send.
    QByteArray Start();
    /// Takes bytes the proxy sent and returns what to send next (often nothing). Raises
    /// ESocksError when the proxy refuses or answers wrongly.
    QByteArray Feed(QByteArrayView Bytes);
    /// The tunnel stands.
    bool Done() const { return FState == stDone; }
    /// Bytes that came after the proxy's last answer: already the destination's.
    const QByteArray &Leftover() const { return FLeftover; }

    /// "SOCKS5 proxy" or "SOCKS4 proxy", for messages.
    QString ProxyName() const;
    /// Texts of the reply codes (RFC 1928 section 6, and the SOCKS4 codes 91 to 93).
    static QString Socks5ReplyText(quint8 Code);
    static QString Socks4ReplyText(quint8 Code);

private:
    enum TState { stIdle, stMethod, stAuth, stConnect, stDone };
    QByteArray ConnectRequest() const;
    /// Takes one whole answer from FInput, if there is one, and returns what to send next.
    QByteArray Step();
    [[noreturn]] void Fail(ESocksError::TReason Reason, const QString &Text) const;

    TSocksVersion FVersion;
    QByteArray FHost;
    int FPort;
    QByteArray FUser;
    QByteArray FPassword;
    TState FState = stIdle;
    QByteArray FInput;
    QByteArray FLeftover;
};

/// Runs Handshake over Conn, which is connected to the proxy, within TimeoutMs milliseconds (a
/// non-positive value allows none). Returns the bytes that arrived after the handshake (the
/// destination's first bytes, usually none). Raises ESocksError, ETcpTimeout when the proxy
/// did not finish in time, ETcpStopped when Conn's stop signal is set, or ETcpError.
QByteArray SocksConnect(TTcpConnection &Conn, TSocksHandshake &Handshake, int TimeoutMs);
