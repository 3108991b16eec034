// relayvane-cli relay: runs the relay proxy in the foreground until SIGINT or SIGTERM.

#include "catalogue/Marlo.Common.ProxyList.h"
#include "cli/CliCommand.h"
#include "relay/ProxyServer.h"

#include <QFile>
#include <QTextStream>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <pthread.h>

namespace {

// Printed as is by RunRelay for -h or --help. The option list, defaults and environment names here
// must match the parsing loop and the settings passed to TProxyServer.
const char *const RelayUsage =
    "usage: relayvane-cli relay [OPTIONS]\n\n"
    "Runs the relay proxy in the foreground until Ctrl+C (SIGINT) or SIGTERM, then ends every\n"
    "connection and exits. Requests for hosts that contain one of the gateway host fragments go\n"
    "through the gateway; with a local proxy they go through it (tunnelled to the gateway when\n"
    "one applies); everything else goes straight to the web server.\n\n"
    "Options:\n"
    "  --port N                      listen on 127.0.0.1:N (default 3128)\n"
    "  --listen ADDR:PORT            listen address and port; loopback addresses only\n"
    "  --socks-port N                also take SOCKS5 clients (CONNECT, no authentication) on\n"
    "                                port N of the listen address; their connections go the way\n"
    "                                a CONNECT request does (off by default)\n"
    "  --gateway [SCHEME://]HOST:PORT\n"
    "                                the gateway proxy; SCHEME is http (the default), socks4\n"
    "                                (sent as SOCKS4a: the proxy resolves names) or socks5\n"
    "  --gateway-auth-file FILE      read the gateway's USER:PASS from the first line of FILE\n"
    "  --local HOST:PORT             the local (upstream) HTTP proxy\n"
    "  --local-auth-file FILE        read the local proxy's USER:PASS from the first line of FILE\n"
    "  --local-proxy HOST:PORT       the same as --local\n"
    "  --hosts LIST, --gateway-hosts LIST\n"
    "                                comma-separated host fragments that go via the gateway\n"
    "                                (default \".\" when a gateway is given: every name with a dot)\n"
    "  --debug                       print the relay's debug texts on stderr\n"
    "  -h, --help                    show this help\n\n"
    "Credentials:\n"
    "  Without a file, the gateway's and the local proxy's credentials come from the environment:\n"
    "  RELAYVANE_GATEWAY_AUTH and RELAYVANE_LOCAL_AUTH, each as USER:PASS. They are never taken\n"
    "  from the command line by choice: every user of the machine can read a command line (ps,\n"
    "  /proc/PID/cmdline). The older --gateway-auth USER:PASS, --local-auth USER:PASS and\n"
    "  --local-proxy USER:PASS@HOST:PORT still work, with a warning.\n";

// Credentials come from a file's first line: the file is small, and nothing after the first line
// break counts (an editor's final newline included).
bool ReadAuthFile(const QString &Option, const QString &FileName, QString &Auth) {
    // Returns false after CliFail has already printed the reason. The caller then returns 1
    // without printing anything more.
    QFile f(FileName);
    if (!f.open(QIODevice::ReadOnly)) {
        CliFail(QStringLiteral("relay: %1: cannot read '%2': %3").arg(Option, FileName, f.errorString()));
        return false;
    }
    // At most 4096 bytes are read. A trailing CR before the line break is dropped, so
    // "user:pass\r\n" gives "user:pass". An empty file, or a first line without ':', is refused.
    const QByteArray text = f.read(4096);
    qsizetype end = text.indexOf('\n');
    if (end < 0)
        end = text.size();
    if (end > 0 && text[end - 1] == '\r')
        --end;
    Auth = QString::fromUtf8(text.left(end));
    if (!Auth.contains(u':')) {
        CliFail(QStringLiteral("relay: %1: the first line of '%2' is not USER:PASS").arg(Option, FileName));
        return false;
    }
    return true;
}

void WarnAuthOnCommandLine(const QString &Option, const char *Instead) {
    // This is only a warning: the caller still uses the value that was given on the command line.
    QTextStream(stderr) << "relayvane-cli relay: warning: " << Option
                        << " puts a password on the command line, where every user of this machine can read it; use "
                        << Instead << " instead\n";
}

bool IsLoopback(const QString &Address) {
    in_addr a{};
    if (::inet_pton(AF_INET, Address.toLatin1().constData(), &a) == 1)
        return (ntohl(a.s_addr) >> 24) == 127;
    return false;
}

// Reads and checks the options, then configures a TProxyServer. It blocks SIGINT and SIGTERM,
// starts the server, waits for one of those signals, and stops the server. Argument errors return
// 1 through CliFail; a normal stop returns 0.
int RunRelay(const QStringList &Args) {
    if (CliWantsHelp(Args)) {
        QTextStream(stdout) << RelayUsage;
        return 0;
    }
    QString listenAddress = QStringLiteral("127.0.0.1");
    int port = 3128;
    int socksPort = 0;
    QString gateway, gatewayAuth, local, localAuth;
    bool gatewayAuthGiven = false, localAuthGiven = false;
    TProxyServer::TGatewayProtocol gatewayProtocol = TProxyServer::gpHttp;
    QStringList hosts;
    bool hostsGiven = false;
    bool debug = false;

    // Every option except --debug takes the next argument as its value, even when that argument
    // begins with "-".
    for (qsizetype i = 0; i < Args.size(); ++i) {
        const QString &opt = Args[i];
        if (opt == QLatin1String("--debug")) {
            debug = true;
            continue;
        }
        // Built once on first use. Any option not in this list is rejected before its value is
        // consumed.
        static const QStringList withValue = {"--port",       "--listen", "--gateway",      "--gateway-auth", "--socks-port",
                                              "--local",      "--local-proxy", "--local-auth", "--hosts",
                                              "--gateway-hosts", "--gateway-auth-file", "--local-auth-file"};
        if (!withValue.contains(opt))
            return CliFail(QStringLiteral("relay: unknown option '%1'; see 'relayvane-cli relay --help'").arg(opt));
        if (i + 1 >= Args.size())
            return CliFail(QStringLiteral("relay: %1 needs a value").arg(opt));
        const QString value = Args[++i];
        if (opt == QLatin1String("--port") || opt == QLatin1String("--listen")) {
            QString portText = value;
            if (opt == QLatin1String("--listen")) {
                const qsizetype colon = value.lastIndexOf(u':');
                if (colon < 0)
                    return CliFail(QStringLiteral("relay: --listen wants ADDR:PORT, not '%1'").arg(value));
                listenAddress = value.left(colon);
                portText = value.mid(colon + 1);
                if (!IsLoopback(listenAddress))
                    return CliFail(QStringLiteral("relay: the relay listens on loopback addresses only, not '%1'")
                                       .arg(listenAddress));
            }
            // --port and --listen share this check. Whichever comes last sets the port; --port
            // leaves the listen address unchanged.
            int32_t p = 0;
            if (!TryStrToInt(portText, p) || p < 1 || p > 65535)
                return CliFail(QStringLiteral("relay: '%1' is not a port number (1 to 65535)").arg(portText));
            port = p;
        } else if (opt == QLatin1String("--socks-port")) {
            int32_t p = 0;
            if (!TryStrToInt(value, p) || p < 1 || p > 65535)
                return CliFail(QStringLiteral("relay: --socks-port: '%1' is not a port number (1 to 65535)").arg(value));
            socksPort = p;
        } else if (opt == QLatin1String("--gateway")) {
            gateway = value;
            const qsizetype scheme = value.indexOf(QLatin1String("://"));
            if (scheme >= 0) {
                TProxyProtocol protocol = ppHttp;
                if (!TProxtData::ProtocolFromScheme(QStringView(value).left(scheme), protocol))
                    return CliFail(QStringLiteral("relay: --gateway: '%1' is no scheme of a gateway (http, socks4, "
                                                  "socks5)")
                                       .arg(value.left(scheme)));
                // Any protocol other than SOCKS5 or SOCKS4 maps to the HTTP gateway.
                gatewayProtocol = protocol == ppSocks5   ? TProxyServer::gpSocks5
                                  : protocol == ppSocks4 ? TProxyServer::gpSocks4
                                                         : TProxyServer::gpHttp;
                gateway = value.mid(scheme + 3);
                if (gateway.endsWith(u'/'))
                    gateway.chop(1);
            }
        } else if (opt == QLatin1String("--gateway-auth")) {
            WarnAuthOnCommandLine(opt, "RELAYVANE_GATEWAY_AUTH or --gateway-auth-file");
            gatewayAuth = value;
            gatewayAuthGiven = true;
        } else if (opt == QLatin1String("--gateway-auth-file")) {
            if (!ReadAuthFile(opt, value, gatewayAuth))
                return 1;
            gatewayAuthGiven = true;
        } else if (opt == QLatin1String("--local")) {
            local = value;
        } else if (opt == QLatin1String("--local-proxy")) {
            // user:pass@host:port; the password may itself hold "@", the host never does.
            const qsizetype at = value.lastIndexOf(u'@');
            local = at < 0 ? value : value.mid(at + 1);
            if (at >= 0) {
                WarnAuthOnCommandLine(QStringLiteral("--local-proxy USER:PASS@HOST:PORT"),
                                      "RELAYVANE_LOCAL_AUTH or --local-auth-file");
                localAuth = value.left(at);
                localAuthGiven = true;
            }
        } else if (opt == QLatin1String("--local-auth")) {
            WarnAuthOnCommandLine(opt, "RELAYVANE_LOCAL_AUTH or --local-auth-file");
            localAuth = value;
            localAuthGiven = true;
        } else if (opt == QLatin1String("--local-auth-file")) {
            if (!ReadAuthFile(opt, value, localAuth))
                return 1;
            localAuthGiven = true;
        } else {
            // Only --hosts and --gateway-hosts reach this branch, since every other option in
            // withValue is handled above. Empty parts are dropped, so "a,,b" gives ["a","b"] and
            // "," gives an empty list that still counts as given.
            hosts = value.split(u',', Qt::SkipEmptyParts);
            hostsGiven = true;
        }
    }

    TProxyServer server;
    // An empty value means the option was not given. The split is at the first colon, and the port
    // must be 1 to 65535. "proxy:8080" passes; ":8080" and any value with a colon inside its host
    // part fail.
    auto checkHostPort = [](const QString &what, const QString &value) {
        if (value.isEmpty())
            return true;
        const qsizetype colon = value.indexOf(u':');
        int32_t p = 0;
        if (colon <= 0 || !TryStrToInt(QStringView(value).mid(colon + 1), p) || p < 1 || p > 65535) {
            CliFail(QStringLiteral("relay: %1 wants HOST:PORT, not '%2'").arg(what, value));
            return false;
        }
        return true;
    };
    if (!checkHostPort(QStringLiteral("--gateway"), gateway) || !checkHostPort(QStringLiteral("--local"), local))
        return 1;
    // Without a gateway the fragments would send their hosts nowhere.
    if (hostsGiven && !hosts.isEmpty() && gateway.isEmpty())
        return CliFail(QStringLiteral("relay: --hosts names the hosts that go via the gateway; give the gateway with "
                                      "--gateway"));
    // Credentials from a file or the command line take precedence. The environment is read only
    // when neither was given, and an unset variable gives an empty string.
    if (!gatewayAuthGiven)
        gatewayAuth = qEnvironmentVariable("RELAYVANE_GATEWAY_AUTH");
    if (!localAuthGiven)
        localAuth = qEnvironmentVariable("RELAYVANE_LOCAL_AUTH");
    server.SetGatewayProxy(gateway);
    server.SetGatewayProtocol(gatewayProtocol);
    server.SetGatewayProxyUserPass(gatewayAuth);
    server.SetLocalProxy(local);
    server.SetLocalProxyUserPass(localAuth);
    // The "." fragment (every name with a dot) is the default only when a gateway is set and
    // --hosts was never given. An explicit empty --hosts keeps the list empty.
    if (!hostsGiven && !gateway.isEmpty())
        hosts = QStringList{QStringLiteral(".")};
    server.SetGatewayHosts(hosts);
    if (debug) {
        // Connection threads report at once; one lock keeps each text in one piece.
        auto lock = std::make_shared<std::mutex>();
        server.SetOnDebugData([lock](const QString &Data) {
            // The text is converted before the lock is taken, so the lock covers only the write.
            const QByteArray bytes = Data.toLocal8Bit();
            std::lock_guard<std::mutex> guard(*lock);
            std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
            std::fputc('\n', stderr);
            std::fflush(stderr);
        });
        server.OnException = [lock](TTcpServerContext *, const std::exception &e) {
            std::lock_guard<std::mutex> guard(*lock);
            std::fprintf(stderr, "CONNECTION ENDED: %s\n", e.what());
            std::fflush(stderr);
        };
    }
    // The HTTP binding must be first, because the "listening on" line reads Bindings()[0].
    server.Bindings().append(TSocketBinding{listenAddress, port});
    if (socksPort != 0) {
        // The clash check runs only here, after both ports are final, so the order of --port and
        // --socks-port does not matter.
        if (socksPort == port)
            return CliFail(QStringLiteral("relay: --socks-port %1 is the relay's HTTP port").arg(socksPort));
        server.Bindings().append(TSocketBinding{listenAddress, socksPort, TProxyServer::SocksBindingKind});
    }

    // The signals are taken by sigwait below; blocked before the threads start, they stay
    // blocked in every connection thread, which inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The mask must be set before SetActive creates any threads. Otherwise a connection thread
    // could receive SIGINT and the process would take the default action instead of returning from
    // sigwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, writing to a socket a client has closed fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    server.SetActive(true);
    QTextStream(stderr) << "relayvane-cli relay: listening on " << listenAddress << ':' << server.Bindings()[0].Port
                        << Qt::endl;
    if (socksPort != 0)
        QTextStream(stderr) << "relayvane-cli relay: SOCKS5 on " << listenAddress << ':' << server.GetSocksPort()
                            << Qt::endl;
    int signal = 0;
    // Blocks until SIGINT or SIGTERM arrives. Which of the two arrived is not used.
    sigwait(&stopSignals, &signal);
    // Stopping the server ends its connections, as the usage text says, before the command returns
    // 0.
    server.SetActive(false);
    QTextStream(stderr) << "relayvane-cli relay: stopped" << Qt::endl;
    return 0;
}

// Appends the relay command to CliCommands() during static initialisation.
TCliRegistrar registrar{{"relay", "run the relay proxy on 127.0.0.1:3128 in the foreground", RunRelay}};

} // namespace
