#include "relay/ProxyServer.h"

#include <arpa/inet.h>
#include <chrono>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <utility>

namespace {

const QByteArray HeadEnd = QByteArrayLiteral("\r\n\r\n");
const QByteArray Crlf = QByteArrayLiteral("\r\n");
const QByteArray TunnelEstablished = QByteArrayLiteral("HTTP/1.1 200 Connection established\r\n\r\n");

qint64 TickCount() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Splits "host:port" at the first colon. The host is stored before the port is converted, so a
// port that is no integer leaves the new host and the old port behind when the error is raised.
void SplitHostPort(const QString &Value, QByteArray &Host, int &Port) {
    const qsizetype colon = Value.indexOf(u':');
    if (colon < 0) {
        Host.clear();
        Port = 0;
        return;
    }
    Host = Value.left(colon).toLatin1();
    Port = StrToInt(QStringView(Value).mid(colon + 1));
}

QString JoinHostPort(const QByteArray &Host, int Port) {
    return QString::fromLatin1(Host) + u':' + QString::number(Port);
}

// Credentials as they travel: base64 of the UTF-8 bytes of "user:pass"; nothing for an empty text.
QByteArray EncodeUserPass(const QString &Value) {
    return Value.isEmpty() ? QByteArray() : Value.toUtf8().toBase64();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TPairedConnectionContext

TPairedConnectionContext::TPairedConnectionContext(const TTcpContextArgs &Args)
    : TTcpServerContext(Args), fOutbound(std::make_unique<TTcpClient>()), fReadList(std::make_unique<TSocketList>()),
      fConnectionReadList(std::make_unique<TSocketList>()), fDataAvailableList(std::make_unique<TSocketList>()) {
    fConnectTimeOut = 30000;
    // Every wait of the pair ends when the server is switched off.
    fOutbound->SetStopSignal(StopSignal());
    fReadList->SetStopSignal(StopSignal());
    fConnectionReadList->SetStopSignal(StopSignal());
}

TPairedConnectionContext::~TPairedConnectionContext() {
    fOutbound.reset();
    fReadList.reset();
    fConnectionReadList.reset();
    fDataAvailableList.reset();
}

void TPairedConnectionContext::SetOutboundClient(std::unique_ptr<TTcpClient> Value) {
    fOutbound = std::move(Value);
    if (fOutbound)
        fOutbound->SetStopSignal(StopSignal());
}

bool TPairedConnectionContext::LeadsTo(const QByteArray &Host, int Port) const {
    if (!fSocksHost.isEmpty())
        return fSocksHost == Host && fSocksPort == Port;
    return fDestinationHost == Host && fDestinationPort == Port;
}

void TPairedConnectionContext::OutboundConnect() {
    TTcpConnection *client = Connection();
    // Through a SOCKS gateway each origin needs a tunnel of its own.
    if (fCurrentDestinationHost != fDestinationHost || fCurrentDestinationPort != fDestinationPort ||
        fCurrentSocksHost != fSocksHost || fCurrentSocksPort != fSocksPort) {
        // The old socket leaves the read list even when its far end has already closed it:
        // a stale descriptor there would be polled as readable for ever.
        if (fOutbound->Handle() >= 0) {
            fReadList->Remove(fOutbound->Handle());
            fOutbound->Disconnect();
        }
        fCurrentDestinationHost.clear();
        fCurrentDestinationPort = 0;
        const bool viaProxy = !fProxyHost.isEmpty();
        fOutbound->SetHost(viaProxy ? fProxyHost : fDestinationHost);
        fOutbound->SetPort(viaProxy ? fProxyPort : fDestinationPort);
        fOutbound->SetConnectTimeout(fConnectTimeOut);

        const qint64 t0 = TickCount();
        fConnectStage = csConnect;
        fOutbound->Connect();
        qint64 timeLeft = fConnectTimeOut - (TickCount() - t0);

        if (fOutbound->Connected() && viaProxy) {
            fConnectStage = csTunnel;
            if (fServer)
                fServer->SendDebugData(QStringLiteral("TRYING TO CREATE TUNNEL CONNECTION"));
            fOutbound->Write("CONNECT " + fDestinationHost + ':' + QByteArray::number(fDestinationPort) +
                             " HTTP/1.1" + Crlf);
            if (!fProxyUserPass.isEmpty())
                fOutbound->Write("Proxy-Authorization: Basic " + fProxyUserPass + Crlf);
            fOutbound->Write(Crlf);
            fConnectionReadList->Clear();
            fConnectionReadList->Add(fOutbound->Handle());

            QByteArray reply;
            while (timeLeft > 0) {
                if (fConnectionReadList->SelectReadList(*fDataAvailableList,
                                                        static_cast<int>(qMin<qint64>(100, timeLeft))))
                    fOutbound->ReadAvailable();
                if (!fOutbound->InputBufferIsEmpty())
                    reply += fOutbound->ExtractAll().toLower();
                timeLeft = fConnectTimeOut - (TickCount() - t0);
                if (reply.contains(HeadEnd))
                    break;
                // A proxy that has closed the connection will say no more; waiting out the
                // budget would only spin on its readable end.
                if (!fOutbound->Connected())
                    break;
            }
            if (!reply.contains("200 connection established")) {
                fOutbound->Disconnect();
                // Silence until the budget ran out is a time-out; anything else the proxy's refusal.
                if (reply.isEmpty() && timeLeft <= 0)
                    throw ETcpTimeout(QStringLiteral("no answer to the tunnel request in time"));
                throw ETunnelRefused(
                    QStringLiteral(
                        "Cannot create tunnel conection. Wong user name or password for local proxy server!"),
                    reply);
            }
            if (fServer)
                fServer->SendDebugData(QStringLiteral("REPLY FROM LOCAL PROXY FOR TUNNEL CONNECTION"));
        }
        if (fOutbound->Connected() && !fSocksHost.isEmpty()) {
            fConnectStage = csSocks;
            // A refusal of the SOCKS gateway (ESocksError) or its silence (ETcpTimeout) is
            // answered to the browser by the caller like any failure to reach the gateway.
            if (fServer && fServer->DebugEnabled())
                fServer->SendDebugData(QStringLiteral("TRYING TO CREATE SOCKS TUNNEL TO ") +
                                       QString::fromLatin1(fSocksHost) + u':' + QString::number(fSocksPort));
            TSocksHandshake socks(fSocksVersion, fSocksHost, fSocksPort, fSocksUser, fSocksPassword);
            try {
                const QByteArray early = SocksConnect(*fOutbound, socks, static_cast<int>(timeLeft));
                if (!early.isEmpty())
                    client->Write(early);
            } catch (...) {
                fOutbound->Disconnect();
                throw;
            }
        }
        fReadList->Add(fOutbound->Handle());
        fCurrentDestinationHost = fDestinationHost;
        fCurrentDestinationPort = fDestinationPort;
        fCurrentSocksHost = fSocksHost;
        fCurrentSocksPort = fSocksPort;
    }
    if (fOutbound->Connected() && !fOutbound->InputBufferIsEmpty())
        client->Write(fOutbound->ExtractAll());
}

// ---------------------------------------------------------------------------------------------
// TProxyServer

TProxyServer::TProxyServer(QObject *AOwner) : TTcpServer(AOwner) {
    SetContextClass(ContextClassOf<TPairedConnectionContext>());
}

TProxyServer::~TProxyServer() {
    // The connection threads read the settings below: end them before the members go.
    SetActive(false);
}

QString TProxyServer::GetGatewayProxy() const {
    std::lock_guard<std::mutex> lock(fGatewayLock);
    return JoinHostPort(fGatewayProxyHost, fGatewayProxyPort);
}
void TProxyServer::SetGatewayProxy(const QString &Value) {
    {
        std::lock_guard<std::mutex> lock(fGatewayLock);
        ++fGatewayGeneration;
        SplitHostPort(Value, fGatewayProxyHost, fGatewayProxyPort);
    }
    fGatewayChanged.notify_all();
}
QString TProxyServer::GetGatewayProxyUserPass() const {
    std::lock_guard<std::mutex> lock(fGatewayLock);
    return QString::fromLatin1(fGatewayProxyUserPass);
}
void TProxyServer::SetGatewayProxyUserPass(const QString &Value) {
    std::lock_guard<std::mutex> lock(fGatewayLock);
    fGatewayProxyUserPass = EncodeUserPass(Value);
}
TProxyServer::TGatewayProtocol TProxyServer::GetGatewayProtocol() const {
    std::lock_guard<std::mutex> lock(fGatewayLock);
    return fGatewayProtocol;
}
void TProxyServer::SetGatewayProtocol(TGatewayProtocol Value) {
    std::lock_guard<std::mutex> lock(fGatewayLock);
    fGatewayProtocol = Value;
}

void TProxyServer::ChangeGateway(const QString &HostPort, TGatewayProtocol Protocol, const QString &UserPass) {
    QByteArray host;
    int port = 0;
    SplitHostPort(HostPort, host, port); // raises before anything changes
    {
        std::lock_guard<std::mutex> lock(fGatewayLock);
        fGatewayProxyHost = host;
        fGatewayProxyPort = port;
        fGatewayProtocol = Protocol;
        fGatewayProxyUserPass = EncodeUserPass(UserPass);
        ++fGatewayGeneration;
    }
    fGatewayChanged.notify_all();
}

bool TProxyServer::GatewayAnswered() const {
    std::lock_guard<std::mutex> lock(fGatewayLock);
    return fGatewayAnswered.load(std::memory_order_relaxed) == fGatewayGeneration;
}

void TProxyServer::KeepGateway() {
    {
        std::lock_guard<std::mutex> lock(fGatewayLock);
        ++fFailoverDecisions;
    }
    fGatewayChanged.notify_all();
}
QString TProxyServer::GetLocalProxy() const {
    return JoinHostPort(fLocalProxyHost, fLocalProxyPort);
}
void TProxyServer::SetLocalProxy(const QString &Value) {
    SplitHostPort(Value, fLocalProxyHost, fLocalProxyPort);
}
QString TProxyServer::GetLocalProxyUserPass() const {
    return QString::fromLatin1(fLocalProxyUserPass);
}
void TProxyServer::SetLocalProxyUserPass(const QString &Value) {
    fLocalProxyUserPass = EncodeUserPass(Value);
}

int TProxyServer::GetSocksPort() const {
    for (const TSocketBinding &b : Bindings())
        if (b.Kind == SocksBindingKind)
            return b.Port;
    return 0;
}

void TProxyServer::SetSocksPort(int Value) {
    QList<TSocketBinding> &bindings = Bindings();
    bindings.removeIf([](const TSocketBinding &b) { return b.Kind == SocksBindingKind; });
    if (Value != 0)
        // Optional: the HTTP side, which the browsers use, listens without it.
        bindings.append(TSocketBinding{QStringLiteral("127.0.0.1"), Value, SocksBindingKind, true});
}

void TProxyServer::SendDebugData(const QString &Data) const {
    if (fDebugData)
        fDebugData(Data);
}

bool TProxyServer::ParseRequest(const QByteArray &Block, QByteArray &Method, QByteArray &Host, int &Port) {
    Host.clear();
    THttpRequestHead head;
    if (ReadRequestHead(Block, head) != THeadStatus::hsComplete)
        return false;
    Method = head.Method.toLower();
    Host = head.Host;
    Port = head.Port;
    return true;
}

void TProxyServer::SetGatewayHostPatterns(const QStringList &Value) {
    fGatewayHostPatterns = Value;
    fGatewayPatterns.Assign(Value);
}

void TProxyServer::SetBypassHosts(const QStringList &Value) {
    fBypassHosts = Value;
    fBypassPatterns.Assign(Value);
}

bool TProxyServer::IsGatewayHost(const QByteArray &Host) const {
    if (fBypassPatterns.Matches(Host))
        return false;
    const QString host = QString::fromLatin1(Host);
    for (const QString &item : fGatewayHosts)
        if (!item.isEmpty() && host.contains(item))
            return true;
    return fGatewayPatterns.Matches(Host);
}

QByteArray TProxyServer::AddProxyAuthorization(const QByteArray &Block, const QByteArray &UserPass) {
    const qsizetype end = Block.indexOf(HeadEnd);
    if (end < 0)
        return Block;
    static const QByteArray line = QByteArrayLiteral("\r\nProxy-Authorization: Basic ");
    QByteArray result;
    result.reserve(Block.size() + line.size() + UserPass.size());
    result.append(Block.constData(), end)
        .append(line)
        .append(UserPass)
        .append(Block.constData() + end, Block.size() - end);
    return result;
}

QByteArray TProxyServer::MakeRelativeRequest(const QByteArray &Block) {
    const qsizetype eol = Block.indexOf(Crlf);
    if (eol < 0)
        return Block;
    const qsizetype targetStart = Block.indexOf(' ');
    const qsizetype targetEnd = targetStart < 0 ? -1 : Block.indexOf(' ', targetStart + 1);
    if (targetStart < 0 || targetEnd < 0 || targetEnd > eol)
        return Block;
    const QByteArrayView target(Block.constData() + targetStart + 1, targetEnd - targetStart - 1);
    const qsizetype scheme = target.indexOf(QByteArrayView("://"));
    if (scheme <= 0 || target.startsWith('/'))
        return Block;
    // The path starts at the first "/", "?" or "#" after the authority; without one it is "/".
    qsizetype path = scheme + 3;
    while (path < target.size() && target[path] != '/' && target[path] != '?' && target[path] != '#')
        ++path;
    QByteArray result;
    result.reserve(Block.size());
    result.append(Block.constData(), targetStart + 1);
    if (path == target.size() || target[path] != '/')
        result.append('/');
    result.append(target.sliced(path));
    result.append(Block.constData() + targetEnd, Block.size() - targetEnd);
    return result;
}

int TProxyServer::RouteRequest(TPairedConnectionContext &Context, const QByteArray &Host, int Port) {
    int route;
    const char *text;
    // The gateway as it is now: a failover may replace it while the request is routed.
    QByteArray gatewayHost, gatewayUserPass;
    int gatewayPort;
    TGatewayProtocol gatewayProtocol;
    {
        std::lock_guard<std::mutex> lock(fGatewayLock);
        gatewayHost = fGatewayProxyHost;
        gatewayPort = fGatewayProxyPort;
        gatewayUserPass = fGatewayProxyUserPass;
        gatewayProtocol = fGatewayProtocol;
        Context.fGatewayGeneration = fGatewayGeneration;
    }
    const bool viaGateway = IsGatewayHost(Host);
    // A SOCKS gateway is asked for the origin itself: the request then travels in origin form,
    // without the gateway's Proxy-Authorization line (its credentials go into the handshake).
    const bool socksGateway = viaGateway && gatewayProtocol != gpHttp;
    Context.fSocksHost.clear();
    Context.fSocksPort = 0;
    if (socksGateway) {
        Context.fSocksVersion = gatewayProtocol == gpSocks4 ? TSocksVersion::Socks4 : TSocksVersion::Socks5;
        Context.fSocksHost = Host;
        Context.fSocksPort = Port;
        const QByteArray userPass = QByteArray::fromBase64(gatewayUserPass);
        const qsizetype colon = userPass.indexOf(':');
        Context.fSocksUser = colon < 0 ? userPass : userPass.left(colon);
        Context.fSocksPassword = colon < 0 ? QByteArray() : userPass.mid(colon + 1);
    }
    if (!fLocalProxyHost.isEmpty() && viaGateway) {
        route = 1;
        text = "REQUEST WILL BE TUNNELED VIA LOCAL&GATEWAY PROXY SERVER (";
        Context.fProxyHost = fLocalProxyHost;
        Context.fProxyPort = fLocalProxyPort;
        Context.fProxyUserPass = fLocalProxyUserPass;
        Context.fDestinationHost = gatewayHost;
        Context.fDestinationPort = gatewayPort;
        if (socksGateway)
            Context.fNetData = RemoveHeaderLines(MakeRelativeRequest(Context.fNetData),
                                                 {"proxy-connection", "proxy-authorization"});
        else if (!gatewayUserPass.isEmpty())
            Context.fNetData = AddProxyAuthorization(Context.fNetData, gatewayUserPass);
    } else if (!fLocalProxyHost.isEmpty()) {
        route = 2;
        text = "REQUEST WILL BE TUNNELED VIA LOCAL PROXY SERVER (";
        Context.fProxyHost.clear();
        Context.fDestinationHost = fLocalProxyHost;
        Context.fDestinationPort = fLocalProxyPort;
        if (!fLocalProxyUserPass.isEmpty())
            Context.fNetData = AddProxyAuthorization(Context.fNetData, fLocalProxyUserPass);
    } else if (viaGateway) {
        route = 3;
        text = "REQUEST WILL BE TUNNELED VIA GATEWAY PROXY SERVER (";
        Context.fDestinationHost = gatewayHost;
        Context.fDestinationPort = gatewayPort;
        if (socksGateway)
            Context.fNetData = RemoveHeaderLines(MakeRelativeRequest(Context.fNetData),
                                                 {"proxy-connection", "proxy-authorization"});
        else if (!gatewayUserPass.isEmpty())
            Context.fNetData = AddProxyAuthorization(Context.fNetData, gatewayUserPass);
    } else {
        route = 4;
        text = "REQUEST WILL BE SEND DIRECTLY (";
        Context.fDestinationHost = Host;
        Context.fDestinationPort = Port;
        // The browser's lines meant for its proxy are the relay's own; the site never sees them.
        Context.fNetData = RemoveHeaderLines(MakeRelativeRequest(Context.fNetData),
                                             {"proxy-connection", "proxy-authorization"});
    }
    if (DebugEnabled())
        SendDebugData(QLatin1String(text) + QString::fromLatin1(Host) + u')');
    Context.fRoute = route;
    return route;
}


namespace {

// An address as bytes: four for IPv4 (IPv4-mapped IPv6 included), sixteen for IPv6.
QByteArray AddressBytes(const sockaddr *Address, int &Port) {
    if (Address->sa_family == AF_INET) {
        const auto *a4 = reinterpret_cast<const sockaddr_in *>(Address);
        Port = ntohs(a4->sin_port);
        return QByteArray(reinterpret_cast<const char *>(&a4->sin_addr), 4);
    }
    if (Address->sa_family == AF_INET6) {
        const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(Address);
        Port = ntohs(a6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr))
            return QByteArray(reinterpret_cast<const char *>(&a6->sin6_addr) + 12, 4);
        return QByteArray(reinterpret_cast<const char *>(&a6->sin6_addr), 16);
    }
    Port = -1;
    return QByteArray();
}

bool IsLoopback(const QByteArray &Ip) {
    static const QByteArray v6Loopback = QByteArray(15, '\0') + '\1';
    return (Ip.size() == 4 && Ip[0] == 127) || Ip == v6Loopback;
}

// Whether Ip is an address of one of this machine's interfaces.
bool IsOwnAddress(const QByteArray &Ip) {
    if (IsLoopback(Ip) || Ip == QByteArray(Ip.size(), '\0'))
        return true;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return false;
    bool own = false;
    for (ifaddrs *i = list; i && !own; i = i->ifa_next) {
        int port = 0;
        if (i->ifa_addr)
            own = AddressBytes(i->ifa_addr, port) == Ip;
    }
    ::freeifaddrs(list);
    return own;
}

QByteArray HostPort(const QByteArray &Host, int Port) {
    return (Host.contains(':') ? '[' + Host + ']' : Host) + ':' + QByteArray::number(Port);
}

} // namespace

QString TProxyServer::SelfDestination(const sockaddr *Address) const {
    int port = -1;
    QByteArray ip = AddressBytes(Address, port);
    if (ip.isEmpty())
        return QString();
    // A connect to the unspecified address (0.0.0.0, ::) reaches this machine's loopback.
    if (ip == QByteArray(ip.size(), '\0'))
        ip = ip.size() == 4 ? QByteArray("\x7f\0\0\1", 4) : QByteArray(15, '\0') + '\1';
    for (const TSocketBinding &b : Bindings()) {
        if (b.Port != port)
            continue;
        QByteArray bound(16, '\0');
        const QByteArray text = b.IP.toLatin1();
        bool any = text.isEmpty();
        if (!any && text.contains(':') && ::inet_pton(AF_INET6, text.constData(), bound.data()) == 1)
            any = bound == QByteArray(16, '\0');
        else if (!any && ::inet_pton(AF_INET, text.constData(), bound.data()) == 1)
            bound.truncate(4), any = bound == QByteArray(4, '\0');
        if (any ? IsOwnAddress(ip) : bound == ip)
            return QStringLiteral("port %1 of this machine is this relay itself").arg(port);
    }
    return QString();
}

bool TProxyServer::ListensOnPort(int Port) const {
    for (const TSocketBinding &b : Bindings())
        if (b.Port == Port)
            return true;
    return false;
}

bool TProxyServer::NamesThisRelay(const QByteArray &Host, int Port) const {
    if (!ListensOnPort(Port))
        return false;
    sockaddr_in6 a6{};
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<uint16_t>(Port));
    a6.sin6_family = AF_INET6;
    a6.sin6_port = a4.sin_port;
    const QByteArray lower = Host.toLower();
    const QByteArray host = lower == "localhost" || lower.endsWith(".localhost") ? QByteArray("127.0.0.1") : Host;
    // Every spelling of an IPv4 address that the gateway's look-up takes (127.1, 2130706433,
    // 0x7f000001 ...), not only the dotted quad: the gateway would connect back here.
    if (::inet_aton(host.constData(), &a4.sin_addr) != 0)
        return !SelfDestination(reinterpret_cast<const sockaddr *>(&a4)).isEmpty();
    if (::inet_pton(AF_INET6, host.constData(), &a6.sin6_addr) == 1)
        return !SelfDestination(reinterpret_cast<const sockaddr *>(&a6)).isEmpty();
    return false;
}

void TProxyServer::ContextCreated(TTcpServerContext *AContext) {
    if (auto *context = dynamic_cast<TPairedConnectionContext *>(AContext)) {
        context->SetServer(this);
        // However a request names this relay (its address, localhost, another address of this
        // machine), the outbound side never connects to it: each hop would make another.
        context->fOutbound->SetAddressGuard([this](const sockaddr *Address) { return SelfDestination(Address); });
        if (context->BindingKind() == SocksBindingKind)
            context->fSocks = TPairedConnectionContext::ssHandshake;
    }
}

void TProxyServer::DoConnect(TTcpServerContext *AContext) {
    auto &context = static_cast<TPairedConnectionContext &>(*AContext);
    context.fReadList->Clear();
    context.fReadList->Add(AContext->Connection()->Handle());
    context.fIdleSince = context.fConnectedAt = TickCount();
    SetIdle(context, true);
}

void TProxyServer::DoDisconnect(TTcpServerContext *AContext) {
    TTcpServer::DoDisconnect(AContext);
    auto &context = static_cast<TPairedConnectionContext &>(*AContext);
    SetIdle(context, false);
    if (context.fOutbound && context.fOutbound->Connected())
        context.fOutbound->Disconnect();
}

void TProxyServer::RefuseConnection(TTcpConnection &Connection, int Kind) {
    // What the browser has sent already is read first: closing a socket with unread bytes resets
    // the connection, and the reset could overtake the answer.
    Connection.ReadAvailable();
    // A SOCKS client has no words for "try again later" before its greeting is answered: it sees
    // the connection closed, and no HTTP page.
    if (Kind == SocksBindingKind) {
        ::shutdown(Connection.Handle(), SHUT_WR);
        return;
    }
    const QByteArray answer =
        RelayAnswer(503, "Relayvane is serving as many connections as it can; try again in a moment.");
    ::send(Connection.Handle(), answer.constData(), static_cast<size_t>(answer.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(Connection.Handle(), SHUT_WR);
}

void TProxyServer::SetIdle(TPairedConnectionContext &Context, bool Idle) {
    if (Context.fCountedIdle == Idle)
        return;
    Context.fCountedIdle = Idle;
    fIdleConnections.fetch_add(Idle ? 1 : -1, std::memory_order_relaxed);
}

void TProxyServer::Answer(TPairedConnectionContext &Context, int Status, const QString &Text) {
    if (Context.fAnswerStarted)
        return;
    if (Context.fSocks != TPairedConnectionContext::ssNone) {
        if (DebugEnabled())
            SendDebugData(QStringLiteral("RELAY ANSWERS SOCKS CLIENT (%1): ").arg(Status) + Text);
        // The page's status in the words SOCKS has for it.
        using H = TSocksServerHandshake;
        SocksReply(Context, Status == 508   ? H::rpNotAllowed
                            : Status == 504 ? H::rpHostUnreachable
                            : Status == 502 ? H::rpConnectionRefused
                                            : H::rpGeneralFailure);
        return;
    }
    Context.fAnswerStarted = true;
    if (DebugEnabled())
        SendDebugData(QStringLiteral("RELAY ANSWERS %1: ").arg(Status) + Text);
    try {
        Context.Connection()->Write(RelayAnswer(Status, Text.toUtf8()));
    } catch (const ETcpStopped &) {
        throw;
    } catch (const ETcpError &) {
        // The browser has gone; there is nobody to tell.
    }
}

void TProxyServer::AnswerConnectFailure(TPairedConnectionContext &Context, const std::exception &Error) {
    const auto *exception = dynamic_cast<const Exception *>(&Error);
    const QString why = exception ? exception->Message() : QString::fromLocal8Bit(Error.what());
    QString hop;
    switch (Context.fRoute) {
    case 1:
        hop = QStringLiteral("the local proxy %1 (on the way to the gateway %2)")
                  .arg(QString::fromLatin1(HostPort(Context.fProxyHost, Context.fProxyPort)),
                       QString::fromLatin1(HostPort(Context.fDestinationHost, Context.fDestinationPort)));
        break;
    case 2:
        hop = QStringLiteral("the local proxy %1").arg(QString::fromLatin1(HostPort(Context.fDestinationHost, Context.fDestinationPort)));
        break;
    case 3:
        hop = QStringLiteral("the gateway %1").arg(QString::fromLatin1(HostPort(Context.fDestinationHost, Context.fDestinationPort)));
        break;
    default:
        hop = QStringLiteral("the site %1").arg(QString::fromLatin1(HostPort(Context.fDestinationHost, Context.fDestinationPort)));
    }
    if (dynamic_cast<const ETcpRefusedAddress *>(&Error))
        Answer(Context, 508, QStringLiteral("Relayvane does not connect to %1: %2.").arg(hop, why));
    else if (dynamic_cast<const ETcpTimeout *>(&Error))
        Answer(Context, 504, QStringLiteral("Relayvane gave up on %1: %2").arg(hop, why));
    else
        Answer(Context, 502, QStringLiteral("Relayvane could not connect to %1: %2").arg(hop, why));
}

void TProxyServer::ConnectFailed(TPairedConnectionContext &Context, const std::exception &Error) {
    const auto *refused = dynamic_cast<const ETunnelRefused *>(&Error);
    // A SOCKS client is told in SOCKS (AnswerConnectFailure does): the proxy's words are HTTP.
    if (!refused || refused->Reply.isEmpty() || Context.fSocks != TPairedConnectionContext::ssNone) {
        AnswerConnectFailure(Context, Error);
        return;
    }
    // The proxy's own refusal is what the browser gets.
    Context.fAnswerStarted = true;
    try {
        Context.Connection()->Write(refused->Reply);
    } catch (const ETcpStopped &) {
        throw;
    } catch (const ETcpError &) {
    }
}

bool TProxyServer::IsGatewayFailure(const TPairedConnectionContext &Context, const std::exception &Error) const {
    // The relay refusing to reach itself is no fault of any gateway.
    if (dynamic_cast<const ETcpRefusedAddress *>(&Error))
        return false;
    // Credentials that are wanted or refused are the user's to mend: another proxy would not help.
    if (const auto *socks = dynamic_cast<const ESocksError *>(&Error))
        return socks->Reason() != ESocksError::srAuth;
    switch (Context.fRoute) {
    case 3:
        return true;
    case 1:
        // Through the local proxy: its own failures are not the gateway's. Its refusal of the
        // tunnel to the gateway is, unless it asks for its credentials (407).
        if (Context.fConnectStage == TPairedConnectionContext::csConnect)
            return false;
        if (const auto *refused = dynamic_cast<const ETunnelRefused *>(&Error)) {
            const QByteArray line = refused->Reply.left(refused->Reply.indexOf('\n'));
            const QList<QByteArray> words = line.simplified().split(' ');
            return words.size() < 2 || words[1] != "407";
        }
        return true;
    default:
        return false;
    }
}

bool TProxyServer::FailOver(TPairedConnectionContext &Context, const std::exception &Error) {
    if (Context.fFailedOver || !fGatewayFailed || !IsGatewayFailure(Context, Error))
        return false;
    Context.fFailedOver = true;
    quint64 decisions;
    {
        std::lock_guard<std::mutex> lock(fGatewayLock);
        decisions = fFailoverDecisions;
    }
    TGatewayFailure failure;
    failure.Gateway = JoinHostPort(Context.fDestinationHost, Context.fDestinationPort);
    const auto *exception = dynamic_cast<const Exception *>(&Error);
    failure.Reason = exception ? exception->Message() : QString::fromLocal8Bit(Error.what());
    failure.TimedOut = dynamic_cast<const ETcpTimeout *>(&Error) != nullptr;
    if (DebugEnabled())
        SendDebugData(QStringLiteral("GATEWAY %1 FAILED: %2").arg(failure.Gateway, failure.Reason));
    if (!fGatewayFailed(failure))
        return false;
    // Waits in short slices so that a relay being switched off is not held up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(fFailoverWait.load());
    std::unique_lock<std::mutex> lock(fGatewayLock);
    while (fGatewayGeneration == Context.fGatewayGeneration && fFailoverDecisions == decisions) {
        if (Context.StopSignal() && Context.StopSignal()->IsSet())
            throw ETcpStopped();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        fGatewayChanged.wait_for(
            lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100)));
    }
    if (fGatewayGeneration == Context.fGatewayGeneration)
        return false;
    lock.unlock();
    if (DebugEnabled())
        SendDebugData(QStringLiteral("REQUEST WILL BE TRIED THROUGH THE NEW GATEWAY"));
    // The pair leads nowhere now; the request is routed as the browser sent it.
    if (Context.fOutbound->Handle() >= 0) {
        Context.fReadList->Remove(Context.fOutbound->Handle());
        Context.fOutbound->Disconnect();
    }
    Context.fCurrentDestinationHost.clear();
    Context.fCurrentDestinationPort = 0;
    Context.fNetData = Context.fRequestHead;
    RouteRequest(Context, Context.fRequestHost, Context.fRequestPort);
    return true;
}

void TProxyServer::SocksReply(TPairedConnectionContext &Context, TSocksServerHandshake::TReply Code) {
    if (Context.fSocks != TPairedConnectionContext::ssAwaitingTunnel)
        return;
    Context.fSocks = Code == TSocksServerHandshake::rpSucceeded ? TPairedConnectionContext::ssTunnel
                                                               : TPairedConnectionContext::ssNone;
    Context.fAnswerStarted = true;
    try {
        Context.Connection()->Write(TSocksServerHandshake::Reply(Code));
    } catch (const ETcpStopped &) {
        throw;
    } catch (const ETcpError &) {
        // The client has gone; there is nobody to tell.
    }
}

bool TProxyServer::ServeSocksHandshake(TPairedConnectionContext &Context) {
    QByteArray answer;
    const TSocksServerHandshake::TStatus status =
        Context.fSocksHandshake.Feed(std::exchange(Context.fPending, QByteArray()), answer);
    if (!answer.isEmpty())
        Context.Connection()->Write(answer);
    switch (status) {
    case TSocksServerHandshake::ssMore:
        // A client that does not finish its request in time is let go like an idle browser.
        return TickCount() - Context.fConnectedAt < SocksHandshakeTimeOut;
    case TSocksServerHandshake::ssRefused:
        if (DebugEnabled())
            SendDebugData(QStringLiteral("SOCKS CLIENT REFUSED: ") + QLatin1String(Context.fSocksHandshake.Why()));
        return false;
    case TSocksServerHandshake::ssConnect:
        break;
    }
    // From here the request is the CONNECT it means, routed and answered as any other; only the
    // answer to it is given in SOCKS.
    const TSocksServerHandshake &h = Context.fSocksHandshake;
    const QByteArray target = HostPort(h.Host(), h.Port());
    Context.fPending = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n" + h.Rest();
    Context.fSocks = TPairedConnectionContext::ssAwaitingTunnel;
    if (DebugEnabled())
        SendDebugData(QStringLiteral("SOCKS CLIENT ASKS FOR ") + QString::fromLatin1(target));
    return true;
}

void TProxyServer::NextExchange(TPairedConnectionContext &Context) {
    Context.fExchange = TPairedConnectionContext::exHead;
    Context.fIdleSince = TickCount();
    Context.fAnswerHead.clear();
    Context.fAnswerStarted = Context.fAnswerHeadDone = Context.fAnswerDone = false;
}

void TProxyServer::EnterTunnel(TPairedConnectionContext &Context, QByteArray ToClient) {
    // From here on bytes pass unchanged both ways; whatever either side sent behind the head that
    // switched protocols goes on at once.
    Context.fExchange = TPairedConnectionContext::exTunnel;
    Context.fDirectTunnel = true;
    if (!ToClient.isEmpty())
        Context.Connection()->Write(ToClient);
    if (!Context.fPending.isEmpty())
        Context.fOutbound->Write(std::exchange(Context.fPending, QByteArray()));
}

bool TProxyServer::StartRequest(TPairedConnectionContext &Context, const THttpRequestHead &Head) {
    TTcpConnection *client = Context.Connection();
    TTcpClient *outbound = Context.fOutbound.get();
    Context.fNetData = Context.fPending.left(Head.Size);
    Context.fPending.remove(0, Head.Size);
    Context.fRequestMethod = Head.Method;
    Context.fLastExchange = Head.Close;
    Context.fAnswerHead.clear();
    Context.fAnswerStarted = Context.fAnswerHeadDone = Context.fAnswerDone = false;
    SetIdle(Context, false);

    Context.fRequestHead = Context.fNetData;
    Context.fRequestHost = Head.Host;
    Context.fRequestPort = Head.Port;
    // A request that starts over through a new gateway has had its one try there.
    Context.fFailedOver = std::exchange(Context.fRetryingRequest, false);
    RouteRequest(Context, Head.Host, Head.Port);
    // The relay as destination would come back here through every hop, a gateway's too. A request
    // in origin form ("GET / HTTP/1.1" and a Host line) comes from a client that took this socket
    // for the web server itself: when the Host line names one of our ports, its name leads here,
    // however it looks (a gateway on this machine that looked up a name of the loopback sends
    // exactly that, and would be sent the same request again).
    if (NamesThisRelay(Head.Host, Head.Port) ||
        (ListensOnPort(Head.Port) && !Head.AbsoluteForm && !Head.IsConnect())) {
        Context.fRoute = 4;
        Context.fDestinationHost = Head.Host;
        Context.fDestinationPort = Head.Port;
        AnswerConnectFailure(Context, ETcpRefusedAddress(QStringLiteral("port %1 of this machine is this relay itself")
                                                             .arg(Head.Port)));
        return false;
    }
    // A kept connection that its far end has closed meanwhile is not used again.
    if (outbound->Handle() >= 0) {
        outbound->ReadAvailable();
        if (!outbound->Connected() && !OutboundClosed(Context))
            return false;
    }
    bool reused = outbound->Handle() >= 0 && Context.fCurrentDestinationHost == Context.fDestinationHost &&
                  Context.fCurrentDestinationPort == Context.fDestinationPort &&
                  Context.fCurrentSocksHost == Context.fSocksHost && Context.fCurrentSocksPort == Context.fSocksPort;
    if (DebugEnabled())
        SendDebugData(QStringLiteral("TRYING TO ESTABLISH OUTGOING CONNECTION"));
    for (;;) {
        try {
            Context.OutboundConnect();
            break;
        } catch (const ETcpStopped &) {
            throw;
        } catch (const std::exception &e) {
            // Nothing of the request has gone out yet: through a new gateway it goes whole.
            if (FailOver(Context, e)) {
                reused = false;
                continue;
            }
            ConnectFailed(Context, e);
            return false;
        }
    }

    // Straight to the site the relay answers a CONNECT for it, and bytes that came with the head
    // follow at once. Through a proxy the proxy answers: its answer is an answer like any other,
    // and the tunnel stands (with those bytes sent on) once it says 2xx.
    if (Head.IsConnect() && Context.LeadsTo(Head.Host, Head.Port)) {
        if (Context.fSocks == TPairedConnectionContext::ssAwaitingTunnel)
            SocksReply(Context, TSocksServerHandshake::rpSucceeded);
        else
            client->Write(TunnelEstablished);
        if (!Context.fPending.isEmpty())
            outbound->Write(std::exchange(Context.fPending, QByteArray()));
        Context.fExchange = TPairedConnectionContext::exTunnel;
        Context.fDirectTunnel = true;
        if (DebugEnabled())
            SendDebugData(QStringLiteral("USER > OUTSIDE \r\n") + QString::fromLatin1(Context.fNetData));
        return true;
    }

    // The head and as much of the body as is here go out in one write.
    Context.fRequestBody.Start(Head.IsConnect() ? TBodyKind::bkNone : Head.Body, Head.Length);
    const qsizetype body = Context.fRequestBody.Feed(Context.fPending.constData(), Context.fPending.size());
    if (body > 0) {
        Context.fNetData.append(Context.fPending.constData(), body);
        Context.fPending.remove(0, body);
    }
    // A body already seen to be broken sends nothing on: the head alone would leave the server
    // waiting for a request that never comes.
    if (Context.fRequestBody.Failed()) {
        Answer(Context, 400, QStringLiteral("The request's chunked body is broken."));
        return false;
    }
    outbound->Write(Context.fNetData);
    if (DebugEnabled())
        SendDebugData(QStringLiteral("USER > OUTSIDE \r\n") + QString::fromLatin1(Context.fNetData));
    Context.fExchange = Context.fRequestBody.Done() ? TPairedConnectionContext::exAnswer
                                                    : TPairedConnectionContext::exBody;
    Context.fReplayable = reused && Context.fRequestBody.Done();
    return true;
}

bool TProxyServer::ServeClient(TPairedConnectionContext &Context) {
    TTcpClient *outbound = Context.fOutbound.get();
    for (;;) {
        switch (Context.fExchange) {
        case TPairedConnectionContext::exTunnel:
            if (!Context.fPending.isEmpty()) {
                if (DebugEnabled())
                    SendDebugData(QStringLiteral("USER > OUTSIDE \r\n") + QString::fromLatin1(Context.fPending));
                outbound->Write(std::exchange(Context.fPending, QByteArray()));
            }
            return true;
        case TPairedConnectionContext::exAnswer:
            return true;
        case TPairedConnectionContext::exBody: {
            if (Context.fPending.isEmpty())
                return true;
            const qsizetype n = Context.fRequestBody.Feed(Context.fPending.constData(), Context.fPending.size());
            if (n == Context.fPending.size()) {
                outbound->Write(std::exchange(Context.fPending, QByteArray()));
            } else if (n > 0) {
                outbound->Write(Context.fPending.constData(), n);
                Context.fPending.remove(0, n);
            }
            if (Context.fRequestBody.Failed()) {
                Answer(Context, 400, QStringLiteral("The request's chunked body is broken."));
                return false;
            }
            if (!Context.fRequestBody.Done())
                return true;
            Context.fExchange = TPairedConnectionContext::exAnswer;
            if (!Context.fAnswerDone)
                return true;
            NextExchange(Context);
            continue;
        }
        case TPairedConnectionContext::exHead: {
            if (Context.fLastExchange)
                return true; // nothing more is taken from this browser connection
            // Blank lines between requests are not requests.
            qsizetype blank = 0;
            while (blank + 1 < Context.fPending.size() && Context.fPending[blank] == '\r' &&
                   Context.fPending[blank + 1] == '\n')
                blank += 2;
            if (blank > 0)
                Context.fPending.remove(0, blank);
            if (Context.fPending.isEmpty())
                return true;
            THttpRequestHead head;
            QByteArray why;
            switch (ReadRequestHead(Context.fPending, head, &why)) {
            case THeadStatus::hsIncomplete:
                return true;
            case THeadStatus::hsTooLarge:
                Answer(Context, 431, QStringLiteral("The request head is larger than %1 KiB.").arg(MaxHeadSize / 1024));
                return false;
            case THeadStatus::hsBad:
                Answer(Context, 400, QStringLiteral("The request could not be read: %1.").arg(QString::fromLatin1(why)));
                return false;
            case THeadStatus::hsComplete:
                if (!StartRequest(Context, head))
                    return false;
                continue;
            }
            return false;
        }
        }
    }
}

bool TProxyServer::ServeAnswer(TPairedConnectionContext &Context, QByteArray Data) {
    TTcpConnection *client = Context.Connection();
    if (DebugEnabled())
        SendDebugData(QStringLiteral("OUTSIDE > USER\r\n") + QString::fromLatin1(Data));
    if (Context.fExchange == TPairedConnectionContext::exTunnel) {
        client->Write(Data);
        return true;
    }
    // Between requests nothing was asked: what a server says then (a 408 before it closes an idle
    // connection) is not for the browser.
    if (Context.fExchange == TPairedConnectionContext::exHead)
        return true;

    QByteArray out; // heads, and body bytes that came with them, go out in one write
    while (!Data.isEmpty() && !Context.fAnswerDone) {
        if (!Context.fAnswerHeadDone) {
            if (Context.fAnswerHead.isEmpty())
                Context.fAnswerHead = std::move(Data);
            else
                Context.fAnswerHead += Data;
            Data.clear();
            THttpResponseHead head;
            const THeadStatus status = ReadResponseHead(Context.fAnswerHead, Context.fRequestMethod, head);
            if (status == THeadStatus::hsIncomplete)
                break;
            if (status != THeadStatus::hsComplete) {
                if (!out.isEmpty())
                    client->Write(out);
                Answer(Context, 502, QStringLiteral("The answer from %1 is not HTTP/1.x.")
                                         .arg(QString::fromLatin1(HostPort(Context.fCurrentDestinationHost,
                                                                           Context.fCurrentDestinationPort))));
                return false;
            }
            // An HTTP gateway that will not open a tunnel (other than asking for credentials) has
            // failed the request: through a new gateway the CONNECT starts over.
            if (Context.fRoute == 3 && Context.fSocksHost.isEmpty() && out.isEmpty() && !head.Interim() &&
                (head.Status < 200 || head.Status > 299) && head.Status != 407 &&
                Context.fRequestMethod.compare("CONNECT", Qt::CaseInsensitive) == 0 &&
                FailOver(Context,
                         ETunnelRefused(QStringLiteral("it refused the tunnel with status %1").arg(head.Status),
                                        QByteArray()))) {
                Context.fAnswerHead.clear();
                Context.fPending.prepend(Context.fRequestHead);
                Context.fExchange = TPairedConnectionContext::exHead;
                Context.fRetryingRequest = true;
                return true;
            }
            if (Context.fSocks == TPairedConnectionContext::ssAwaitingTunnel) {
                // The upstream proxy's answer to the CONNECT, told to the SOCKS client in SOCKS:
                // a tunnel, or a refusal after which the connection ends.
                Data = Context.fAnswerHead.mid(head.Size);
                Context.fAnswerHead.clear();
                if (head.Interim())
                    continue;
                if (head.Body != TBodyKind::bkTunnel) {
                    using H = TSocksServerHandshake;
                    SocksReply(Context, head.Status == 403 || head.Status == 407 ? H::rpNotAllowed
                                        : head.Status == 502 || head.Status == 503 || head.Status == 504
                                            ? H::rpHostUnreachable
                                            : H::rpGeneralFailure);
                    return false;
                }
                if (Context.fRoute == 1 || Context.fRoute == 3)
                    fGatewayAnswered.store(Context.fGatewayGeneration, std::memory_order_relaxed);
                SocksReply(Context, TSocksServerHandshake::rpSucceeded);
                EnterTunnel(Context, Data);
                return true;
            }
            out.append(Context.fAnswerHead.constData(), head.Size);
            Data = Context.fAnswerHead.mid(head.Size);
            Context.fAnswerHead.clear();
            Context.fAnswerStarted = true;
            if (Context.fRoute == 1 || Context.fRoute == 3)
                fGatewayAnswered.store(Context.fGatewayGeneration, std::memory_order_relaxed);
            if (head.Interim())
                continue;
            if (head.Body == TBodyKind::bkTunnel) {
                EnterTunnel(Context, out + Data);
                return true;
            }
            Context.fAnswerHeadDone = true;
            Context.fAnswerBody.Start(head.Body, head.Length);
            Context.fLastExchange = Context.fLastExchange || head.Close;
        } else {
            const qsizetype n = Context.fAnswerBody.Feed(Data.constData(), Data.size());
            if (out.isEmpty() && n == Data.size()) {
                client->Write(Data); // the usual case: a piece of body, passed without a copy
                Data.clear();
            } else {
                out.append(Data.constData(), n);
                Data.remove(0, n);
            }
            if (Context.fAnswerBody.Failed()) {
                if (!out.isEmpty())
                    client->Write(out);
                return false;
            }
        }
        if (Context.fAnswerHeadDone && Context.fAnswerBody.Done())
            Context.fAnswerDone = true; // bytes behind a whole answer were never asked for
    }
    if (Context.fAnswerHeadDone && Context.fAnswerBody.Done())
        Context.fAnswerDone = true;
    if (!out.isEmpty())
        client->Write(out);
    if (Context.fAnswerDone && Context.fExchange == TPairedConnectionContext::exAnswer)
        NextExchange(Context);
    return true;
}

bool TProxyServer::OutboundClosed(TPairedConnectionContext &Context) {
    TTcpClient *outbound = Context.fOutbound.get();
    Context.fReadList->Remove(outbound->Handle());
    outbound->Disconnect();
    Context.fCurrentDestinationHost.clear();
    Context.fCurrentDestinationPort = 0;
    switch (Context.fExchange) {
    case TPairedConnectionContext::exHead:
        return true; // an idle connection ended; the next request connects anew
    case TPairedConnectionContext::exTunnel:
        return false;
    case TPairedConnectionContext::exBody:
    case TPairedConnectionContext::exAnswer:
        break;
    }
    // An answer that ends with the connection ends the browser's connection the same way.
    if (Context.fAnswerHeadDone && Context.fAnswerBody.Kind() == TBodyKind::bkClose)
        return false;
    // A kept connection that the far end closed just as the request went out: the request went
    // nowhere, and goes once more on a fresh connection.
    const bool replay =
        !Context.fAnswerStarted && Context.fReplayable && Context.fExchange == TPairedConnectionContext::exAnswer;
    // A gateway that takes a request and closes without a word has failed it; a request without a
    // body can be sent once more, through the new gateway.
    if (!Context.fAnswerStarted && !replay) {
        const Exception closed(QStringLiteral("the connection closed without an answer"));
        const bool noBody = Context.fRequestBody.Kind() == TBodyKind::bkNone;
        Context.fConnectStage = TPairedConnectionContext::csConnect;
        if (!(noBody && Context.fExchange == TPairedConnectionContext::exAnswer && FailOver(Context, closed))) {
            AnswerConnectFailure(Context, closed);
            return false;
        }
    }
    if (!Context.fAnswerStarted) {
        Context.fReplayable = false;
        for (;;) {
            try {
                Context.OutboundConnect();
                outbound->Write(Context.fNetData);
                return true;
            } catch (const ETcpStopped &) {
                throw;
            } catch (const std::exception &e) {
                // The new gateway gets the head alone: a body that went out already is gone.
                if (Context.fRequestBody.Kind() == TBodyKind::bkNone && FailOver(Context, e))
                    continue;
                ConnectFailed(Context, e);
                return false;
            }
        }
    }
    return false;
}

bool TProxyServer::DoExecute(TTcpServerContext *AContext) {
    auto &context = static_cast<TPairedConnectionContext &>(*AContext);
    TTcpConnection *client = AContext->Connection();
    TTcpClient *outbound = context.fOutbound.get();
    const bool tunnel = context.fExchange == TPairedConnectionContext::exTunnel;

    // An established tunnel only carries bytes: they go from socket to socket inside the kernel.
    // The debug texts need the bytes themselves, so with a debug handler they take the copying
    // path below; so do bytes still buffered from before the tunnel stood.
    const bool splice = tunnel && !DebugEnabled() && context.fPending.isEmpty() && client->InputBufferIsEmpty() &&
                        outbound->InputBufferIsEmpty() && outbound->Connected();
    // The browser is heard unless it has ended or has sent far ahead (pipelined requests wait in
    // its socket then); the outbound side whenever it is open.
    const bool hearClient = !context.fClientEnded && (tunnel || context.fPending.size() < 2 * MaxHeadSize);
    context.fReadList->Clear();
    if (hearClient)
        context.fReadList->Add(client->Handle());
    if (outbound->Handle() >= 0)
        context.fReadList->Add(outbound->Handle());
    if (context.fReadList->SelectReadList(*context.fDataAvailableList, 1000)) {
        if (hearClient && context.fDataAvailableList->Contains(client->Handle()))
            splice ? client->SpliceTo(*outbound) : client->ReadAvailable();
        if (outbound->Connected() && context.fDataAvailableList->Contains(outbound->Handle()))
            splice ? outbound->SpliceTo(*client) : outbound->ReadAvailable();
    }
    if (splice)
        return outbound->Connected() && client->Connected();

    if (!client->InputBufferIsEmpty()) {
        if (context.fPending.isEmpty())
            context.fPending = client->ExtractAll();
        else
            context.fPending += client->ExtractAll();
    }
    if (!client->Connected())
        context.fClientEnded = true;

    if (context.fSocks == TPairedConnectionContext::ssHandshake) {
        if (context.fClientEnded || !ServeSocksHandshake(context))
            return false;
        if (context.fSocks == TPairedConnectionContext::ssHandshake)
            return true;
    }
    if (!ServeClient(context))
        return false;
    if (outbound->Handle() >= 0 && !outbound->InputBufferIsEmpty()) {
        if (!ServeAnswer(context, outbound->ExtractAll()))
            return false;
        // A finished answer lets the next pipelined request go.
        if (!ServeClient(context))
            return false;
    }
    if (outbound->Handle() >= 0 && !outbound->Connected() && !OutboundClosed(context))
        return false;

    switch (context.fExchange) {
    case TPairedConnectionContext::exTunnel:
        return outbound->Connected() && !context.fClientEnded;
    case TPairedConnectionContext::exBody:
        return !context.fClientEnded;
    case TPairedConnectionContext::exAnswer:
        return true; // an answer in progress is finished even when the browser has stopped sending
    case TPairedConnectionContext::exHead:
        break;
    }
    if (context.fClientEnded || context.fLastExchange)
        return false;
    // Waiting for a request: as long as browsers keep preconnected sockets, but not for ever, and
    // only briefly while idle connections fill half the cap.
    SetIdle(context, context.fPending.isEmpty());
    const qint64 idleFor = TickCount() - context.fIdleSince;
    if (idleFor >= fIdleTimeOut)
        return false;
    if (idleFor < qMin(fIdleTimeOut, 5000))
        return true;
    if (!context.fCountedIdle) // a head in pieces: cut short while idle ones fill half the cap
        return fIdleConnections.load(std::memory_order_relaxed) <= MaxConnections() / 2;
    // Connections that went idle together reach the short limit together: each one that leaves
    // takes itself off the idle count first, so no more leave than bring the count to half.
    int idle = fIdleConnections.load(std::memory_order_relaxed);
    while (idle > MaxConnections() / 2) {
        if (fIdleConnections.compare_exchange_weak(idle, idle - 1, std::memory_order_relaxed)) {
            context.fCountedIdle = false;
            return false;
        }
    }
    return true;
}
