#pragma once
// The relay proxy: an HTTP proxy inside the program that forwards every browser connection along
// one of four routes — through the local proxy and, in a tunnel there, to the gateway; to the
// local proxy alone; to the gateway alone; or straight to the web server. Each request is read
// whole and routed by its own head; what the relay cannot forward (a head that does not parse, a
// destination that cannot be reached, the relay itself as destination) is answered with a short
// page of its own.

#include "platform/HostPattern.h"
#include "platform/SocketList.h"
#include "platform/SocksClient.h"
#include "platform/TcpClient.h"
#include "platform/TcpServer.h"
#include "relay/HttpFraming.h"
#include "relay/SocksServerHandshake.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

struct sockaddr;

/// Receives the relay's debug texts; called from connection threads, several at once.
using TPsDebugData = std::function<void(const QString &Data)>;

class TProxyServer;

/// An upstream proxy that would not open the tunnel. Reply is what it said (lower-cased), for the
/// browser; empty when it said nothing.
class ETunnelRefused : public Exception {
public:
    ETunnelRefused(const QString &Message, const QByteArray &Reply) : Exception(Message), Reply(Reply) {}
    QByteArray Reply;
};

/// A request that the gateway did not carry: which gateway ("host:port", as GetGatewayProxy
/// writes it) and why.
struct TGatewayFailure {
    QString Gateway;
    QString Reason;
    bool TimedOut = false;
};

/// Hears of requests that failed at the gateway. Called from connection threads, several at once:
/// it must be thread-safe and must not wait for another thread. True means a new gateway is on its
/// way (TProxyServer::ChangeGateway): the request then waits for it a bounded time and is tried
/// once more; false answers the browser at once.
using TPsGatewayFailed = std::function<bool(const TGatewayFailure &Failure)>;

/// One browser connection and its outbound connection (web server, gateway or local proxy), the
/// block of bytes in hand, where the outbound side must lead, and whether the pair is a tunnel.
class TPairedConnectionContext : public TTcpServerContext {
public:
    explicit TPairedConnectionContext(const TTcpContextArgs &Args);
    ~TPairedConnectionContext() override;

    /// Makes the outbound side lead to the destination: keeps the open connection when the
    /// destination is unchanged, otherwise connects anew, through a CONNECT tunnel of the proxy
    /// in the proxy fields when one is set. Raises on any error (ETcpTimeout when time ran out,
    /// ETunnelRefused when the proxy said no); the caller answers the browser.
    void OutboundConnect();

    /// How far the last OutboundConnect came before it failed: the connect itself, the CONNECT
    /// tunnel through the proxy in the proxy fields, or the SOCKS handshake.
    enum TConnectStage { csConnect, csTunnel, csSocks };
    TConnectStage ConnectStage() const { return fConnectStage; }

    int ConnectTimeOut() const { return fConnectTimeOut; }
    void SetConnectTimeOut(int Value) { fConnectTimeOut = Value; }
    TTcpClient *OutboundClient() const { return fOutbound.get(); }
    void SetOutboundClient(std::unique_ptr<TTcpClient> Value);
    TSocketList &ReadList() const { return *fReadList; }
    TProxyServer *Server() const { return fServer; }
    void SetServer(TProxyServer *Value) { fServer = Value; }

    /// The block of bytes in hand.
    const QByteArray &NetData() const { return fNetData; }
    void SetNetData(const QByteArray &Value) { fNetData = Value; }
    // Where the routing has pointed the pair.
    const QByteArray &ProxyHost() const { return fProxyHost; }
    int ProxyPort() const { return fProxyPort; }
    const QByteArray &ProxyUserPass() const { return fProxyUserPass; }
    const QByteArray &DestinationHost() const { return fDestinationHost; }
    int DestinationPort() const { return fDestinationPort; }
    bool DirectTunnel() const { return fDirectTunnel; }
    /// Through a SOCKS gateway the destination is the gateway, and the tunnel there leads on to
    /// SocksHost:SocksPort; an empty SocksHost means no SOCKS step.
    const QByteArray &SocksHost() const { return fSocksHost; }
    int SocksPort() const { return fSocksPort; }
    /// The outbound side leads to Host:Port itself (directly or through a SOCKS tunnel) rather
    /// than to a proxy that still has to be asked for it.
    bool LeadsTo(const QByteArray &Host, int Port) const;

private:
    friend class TProxyServer;
    std::unique_ptr<TTcpClient> fOutbound;
    std::unique_ptr<TSocketList> fReadList;
    std::unique_ptr<TSocketList> fConnectionReadList;
    std::unique_ptr<TSocketList> fDataAvailableList;
    int fConnectTimeOut = 30000;
    QByteArray fNetData;
    QByteArray fProxyHost;
    int fProxyPort = 0;
    QByteArray fProxyUserPass;
    QByteArray fDestinationHost;
    int fDestinationPort = 0;
    QByteArray fCurrentDestinationHost;
    int fCurrentDestinationPort = 0;
    bool fDirectTunnel = false;
    TProxyServer *fServer = nullptr;
    TSocksVersion fSocksVersion = TSocksVersion::Socks5;
    QByteArray fSocksHost;
    int fSocksPort = 0;
    QByteArray fSocksUser;
    QByteArray fSocksPassword;
    QByteArray fCurrentSocksHost;
    int fCurrentSocksPort = 0;
    TConnectStage fConnectStage = csConnect;

    // The request as the browser sent it, for routing it anew through another gateway.
    QByteArray fRequestHead;
    QByteArray fRequestHost;
    int fRequestPort = 0;
    quint64 fGatewayGeneration = 0; // of the gateway the request was routed to
    bool fFailedOver = false;       // the request has been tried through a new gateway already
    bool fRetryingRequest = false;  // the request in fPending starts over through a new gateway

    // Where the exchange of the connection stands: waiting for a request head, passing the
    // request's body, waiting for the end of the answer, or a tunnel.
    enum TExchange { exHead, exBody, exAnswer, exTunnel };
    TExchange fExchange = exHead;
    QByteArray fPending;        // bytes from the browser not yet forwarded: a head in the making, pipelined requests
    QByteArray fAnswerHead;     // the answer's head in the making
    QByteArray fRequestMethod;  // of the request being answered
    int fRoute = 0;
    TBodyScanner fRequestBody;
    TBodyScanner fAnswerBody;
    bool fAnswerStarted = false; // the answer's head has been passed on (interim ones included)
    bool fAnswerHeadDone = false;
    bool fAnswerDone = false;
    qint64 fIdleSince = 0;       // when the connection began to wait for its next request
    bool fCountedIdle = false;
    bool fClientEnded = false;   // the browser has closed its side
    bool fLastExchange = false;  // browser or server ends the connection after this answer
    bool fReplayable = false;    // the request went whole over a kept connection: it may be sent again

    // A connection on the SOCKS listener: its handshake, then its CONNECT, which is served as the
    // browser's CONNECT would be and answered in SOCKS until the tunnel stands.
    enum TSocksState { ssNone, ssHandshake, ssAwaitingTunnel, ssTunnel };
    TSocksState fSocks = ssNone;
    TSocksServerHandshake fSocksHandshake;
    qint64 fConnectedAt = 0;
};

/// The relay server. Its settings are written only while it is not active, so the connection
/// threads read them without locking.
class TProxyServer : public TTcpServer {
    Q_OBJECT
    Q_PROPERTY(QString GatewayProxy READ GetGatewayProxy WRITE SetGatewayProxy)
    Q_PROPERTY(QString GatewayProxyUserPass READ GetGatewayProxyUserPass WRITE SetGatewayProxyUserPass)
    Q_PROPERTY(TGatewayProtocol GatewayProtocol READ GetGatewayProtocol WRITE SetGatewayProtocol)
    Q_PROPERTY(QString LocalProxy READ GetLocalProxy WRITE SetLocalProxy)
    Q_PROPERTY(QString LocalProxyUserPass READ GetLocalProxyUserPass WRITE SetLocalProxyUserPass)
    Q_PROPERTY(QStringList GatewayHosts READ GetGatewayHosts WRITE SetGatewayHosts)
    Q_PROPERTY(QStringList GatewayHostPatterns READ GetGatewayHostPatterns WRITE SetGatewayHostPatterns)
    Q_PROPERTY(QStringList BypassHosts READ GetBypassHosts WRITE SetBypassHosts)
    Q_PROPERTY(int SocksPort READ GetSocksPort WRITE SetSocksPort)

public:
    /// How the gateway is spoken to: as an HTTP proxy (requests and CONNECT go to it as they
    /// are), or as a SOCKS proxy that opens a tunnel to each origin host and port.
    enum TGatewayProtocol { gpHttp, gpSocks4, gpSocks5 };
    Q_ENUM(TGatewayProtocol)
    /// The Kind of a binding whose connections speak SOCKS5 rather than HTTP.
    static constexpr int SocksBindingKind = 1;
    /// How long a SOCKS client has from connecting to sending its whole request.
    static constexpr int SocksHandshakeTimeOut = 10000;

    explicit TProxyServer(QObject *AOwner = nullptr);
    ~TProxyServer() override;

    /// "host:port" of the gateway, ":0" when none is set. Writing splits at the first ":"; a
    /// text without one clears host and port; a port that is no integer raises EConvertError
    /// after the host has been stored, and the port keeps its value.
    QString GetGatewayProxy() const;
    void SetGatewayProxy(const QString &Value);
    /// The credentials as they are sent: base64 of "user:pass" (written as plain "user:pass").
    QString GetGatewayProxyUserPass() const;
    void SetGatewayProxyUserPass(const QString &Value);
    TGatewayProtocol GetGatewayProtocol() const;
    void SetGatewayProtocol(TGatewayProtocol Value);
    QString GetLocalProxy() const;
    void SetLocalProxy(const QString &Value);
    QString GetLocalProxyUserPass() const;
    void SetLocalProxyUserPass(const QString &Value);
    /// Host fragments: a requested host that contains one of them goes via the gateway.
    QStringList GetGatewayHosts() const { return fGatewayHosts; }
    void SetGatewayHosts(const QStringList &Value) { fGatewayHosts = Value; }
    /// The list itself, to edit in place.
    QStringList &GatewayHosts() { return fGatewayHosts; }
    /// Host patterns (platform/HostPattern.h) whose hosts go via the gateway too: the user's
    /// "Use the proxy only for" list, where fragments would take "example.com" for a part of
    /// "notexample.com.evil". Entries that are no pattern are left out.
    QStringList GetGatewayHostPatterns() const { return fGatewayHostPatterns; }
    void SetGatewayHostPatterns(const QStringList &Value);
    /// Host patterns that never go via the gateway, whatever the two lists above say: they take
    /// the way of every other host (straight to the site, or to the local proxy when one is set).
    QStringList GetBypassHosts() const { return fBypassHosts; }
    void SetBypassHosts(const QStringList &Value);

    /// Replaces the gateway while the relay runs (safe from any thread): requests routed from now
    /// on go through it, and requests waiting after a failure of the old one are tried through it.
    void ChangeGateway(const QString &HostPort, TGatewayProtocol Protocol, const QString &UserPass);
    /// Ends the waits of failed requests without a new gateway: they are answered as failures.
    void KeepGateway();
    /// Whether an answer has come through the gateway since it was last set.
    bool GatewayAnswered() const;

    /// Set only while the relay is not active.
    TPsGatewayFailed OnGatewayFailed() const { return fGatewayFailed; }
    void SetOnGatewayFailed(TPsGatewayFailed Value) { fGatewayFailed = std::move(Value); }
    /// How long a failed request waits for a new gateway, in milliseconds.
    int FailoverWait() const { return fFailoverWait; }
    void SetFailoverWait(int Ms) { fFailoverWait = Ms; }

    /// The SOCKS5 listener beside the HTTP one, off (0) by default: a binding on 127.0.0.1 of
    /// SocksBindingKind. Writing a port adds that binding or moves it; writing 0 removes it. (A
    /// binding of that kind added with port 0 gets a free port, which reading gives once the relay
    /// is active.) The binding is optional: when the port cannot be had the relay listens without
    /// it and FailedBindings() names it.
    int GetSocksPort() const;
    void SetSocksPort(int Value);

    TPsDebugData OnDebugData() const { return fDebugData; }
    void SetOnDebugData(TPsDebugData Value) { fDebugData = std::move(Value); }

    // The request-level operations work on bytes alone, so they are tested and fuzzed directly.

    /// Finds method (lower-cased), host (lower-cased) and port of the request head at the start of
    /// Block: a CONNECT names them in its target (port 443 by default), other requests in their
    /// absolute address or else the Host line (port 80). False for anything that is not one whole,
    /// well-formed head (see ReadRequestHead).
    static bool ParseRequest(const QByteArray &Block, QByteArray &Method, QByteArray &Host, int &Port);
    /// True when Host falls under no BypassHosts pattern, and one of GatewayHosts occurs in it or
    /// it falls under one of GatewayHostPatterns.
    bool IsGatewayHost(const QByteArray &Host) const;
    /// Inserts "Proxy-Authorization: Basic " + UserPass as the last header line of Block.
    static QByteArray AddProxyAuthorization(const QByteArray &Block, const QByteArray &UserPass);
    /// The request line in origin form for a request that goes straight to the site:
    /// "GET http://host:port/p?q HTTP/1.1" becomes "GET /p?q HTTP/1.1", an absent path "/".
    /// Only the request line changes; header lines and body stay byte for byte.
    static QByteArray MakeRelativeRequest(const QByteArray &Block);
    /// Points the pair along the route for a parsed request and rewrites its block; returns the
    /// route taken, 1 to 4.
    int RouteRequest(TPairedConnectionContext &Context, const QByteArray &Host, int Port);

    /// Hands Data to the debug handler, if one is set.
    void SendDebugData(const QString &Data) const;
    /// Whether a debug handler is set; texts are only built when somebody reads them.
    bool DebugEnabled() const { return static_cast<bool>(fDebugData); }

    /// How long a connection waits for its next request (browsers keep preconnected sockets for
    /// tens of seconds); while more than half of the connection cap waits, a few seconds only.
    int IdleTimeOut() const { return fIdleTimeOut; }
    void SetIdleTimeOut(int Ms) { fIdleTimeOut = Ms; }
    /// Why connecting to Address would reach this relay itself (empty when it would not).
    QString SelfDestination(const sockaddr *Address) const;
    /// Whether Host (an address or localhost) and Port name this relay, so that whoever forwards
    /// the request (a gateway too) would bring it back here.
    bool NamesThisRelay(const QByteArray &Host, int Port) const;
    /// Whether one of the relay's bindings is on Port.
    bool ListensOnPort(int Port) const;

protected:
    void ContextCreated(TTcpServerContext *AContext) override;
    void DoConnect(TTcpServerContext *AContext) override;
    void DoDisconnect(TTcpServerContext *AContext) override;
    bool DoExecute(TTcpServerContext *AContext) override;
    void RefuseConnection(TTcpConnection &Connection, int Kind) override;

private:
    // The steps of one exchange; each returns false when the connection is to end.
    bool ServeClient(TPairedConnectionContext &Context);
    bool StartRequest(TPairedConnectionContext &Context, const THttpRequestHead &Head);
    bool ServeAnswer(TPairedConnectionContext &Context, QByteArray Data);
    bool OutboundClosed(TPairedConnectionContext &Context);
    void EnterTunnel(TPairedConnectionContext &Context, QByteArray ToClient);
    void NextExchange(TPairedConnectionContext &Context);
    /// Answers the browser with a page of the relay's own unless part of an answer went out.
    void Answer(TPairedConnectionContext &Context, int Status, const QString &Text);
    /// The page for an outbound connection that failed: which hop, where, and why.
    void AnswerConnectFailure(TPairedConnectionContext &Context, const std::exception &Error);
    void SetIdle(TPairedConnectionContext &Context, bool Idle);
    /// Whether Error, raised while reaching the outbound side, is the gateway's failure (rather
    /// than the local proxy's, the site's, or a refusal of credentials).
    bool IsGatewayFailure(const TPairedConnectionContext &Context, const std::exception &Error) const;
    /// Reports a gateway failure of the request in hand and waits for a new gateway. True when one
    /// came: the request has been routed anew and is to be sent again.
    bool FailOver(TPairedConnectionContext &Context, const std::exception &Error);
    /// A failure to reach the outbound side, answered to the browser (the upstream's own refusal
    /// when it gave one).
    void ConnectFailed(TPairedConnectionContext &Context, const std::exception &Error);

    /// Reads a SOCKS client's greeting and request from the bytes in hand; once the request is
    /// whole, it stands in the pending bytes as the CONNECT head it means. False to end.
    bool ServeSocksHandshake(TPairedConnectionContext &Context);
    /// Ends a SOCKS client's wait for its tunnel with the reply Code (the tunnel stands when it is
    /// rpSucceeded). Does nothing for other connections.
    void SocksReply(TPairedConnectionContext &Context, TSocksServerHandshake::TReply Code);

    // The gateway may change while connections run (ChangeGateway): fGatewayLock guards it.
    mutable std::mutex fGatewayLock;
    std::condition_variable fGatewayChanged;
    QByteArray fGatewayProxyHost;
    int fGatewayProxyPort = 0;
    QByteArray fGatewayProxyUserPass;
    TGatewayProtocol fGatewayProtocol = gpHttp;
    quint64 fGatewayGeneration = 0;                     // counts changes of the gateway
    quint64 fFailoverDecisions = 0;                     // counts KeepGateway calls
    std::atomic<quint64> fGatewayAnswered{~quint64(0)}; // the last generation that answered
    TPsGatewayFailed fGatewayFailed;
    std::atomic<int> fFailoverWait{5000};
    QByteArray fLocalProxyHost;
    int fLocalProxyPort = 0;
    QByteArray fLocalProxyUserPass;
    TPsDebugData fDebugData;
    QStringList fGatewayHosts;
    QStringList fGatewayHostPatterns;
    THostPatternList fGatewayPatterns;
    QStringList fBypassHosts;
    THostPatternList fBypassPatterns;
    int fIdleTimeOut = 60000;
    std::atomic<int> fIdleConnections{0};
};
