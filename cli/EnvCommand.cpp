// relayvane-cli env: the proxy variables that point shells and terminal programs (curl, wget, apt,
// git...) at the running relay, for eval. Desktops without system proxy settings have no other way.

#include "cli/CliCommand.h"
#include "platform/ControlChannel.h"
#include "platform/SysUtils.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

namespace {

const char *const kEnvHelp =
    "usage: relayvane-cli env [--unset] [--socket PATH]\n"
    "\n"
    "Prints shell lines that point terminal programs at the running relay, for eval:\n"
    "\n"
    "  eval \"$(relayvane-cli env)\"            http_proxy, https_proxy and no_proxy (and the same\n"
    "                                         names in capitals) name the relay; loopback\n"
    "                                         addresses stay direct\n"
    "  eval \"$(relayvane-cli env --unset)\"    removes all six again\n"
    "\n"
    "Options:\n"
    "  --unset          print the lines that remove the variables (needs no running relayvane)\n"
    "  --socket PATH    the control socket of the running relayvane (see 'relayvane-cli ctl --help')\n"
    "  -h, --help       show this help\n"
    "\n"
    "Exit status: 0 when the lines were printed; 1 when relayvane is not running or its relay does\n"
    "not listen (one line on stderr, nothing on stdout); 2 for bad usage.\n";

// Only the lowercase names are stored. The capital forms come from toUpper wherever they are
// printed, which gives six variables.
const char *const kNames[] = {"http_proxy", "https_proxy", "no_proxy"};

// --unset prints its line without contacting anything. Otherwise the program's status decides
// whether the exports are printed at all, so stdout stays empty on every failure.
int RunEnv(const QStringList &Args) {
    if (CliWantsHelp(Args)) {
        std::fputs(kEnvHelp, stdout);
        return 0;
    }
    bool Unset = false;
    QString Socket;
    for (int i = 0; i < Args.size(); ++i) {
        if (Args[i] == QLatin1String("--unset")) {
            Unset = true;
        } else if (Args[i] == QLatin1String("--socket") && i + 1 < Args.size() && !Args[i + 1].isEmpty()) {
            Socket = Args[++i];
        } else {
            CliFail(QStringLiteral("env: unknown argument '%1'; see 'relayvane-cli env --help'").arg(Args[i]));
            return 2;
        }
    }
    QTextStream Out(stdout);
    if (Unset) {
        // Produces "unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY no_proxy NO_PROXY".
        Out << "unset";
        for (const char *Name : kNames)
            Out << ' ' << Name << ' ' << QString::fromLatin1(Name).toUpper();
        Out << "\n";
        return 0;
    }
    TControlReply Reply;
    try {
        // Sends the same request as "ctl status", with a fixed wait of 30 seconds.
        Reply = ControlRequest(Socket.isEmpty() ? ControlSocketPath() : Socket, "status", 30000);
    } catch (const Exception &E) {
        return CliFail(QStringLiteral("env: ") + E.Message());
    }
    // A payload that does not parse as an object gives an empty object. A failed request and a
    // garbled answer therefore share one message, and the failure text in the payload is not
    // shown.
    const QJsonObject State = QJsonDocument::fromJson(Reply.Payload).object();
    if (!Reply.Ok || State.isEmpty())
        return CliFail(QStringLiteral("env: relayvane's answer is not the state it should be"));
    // Pointing programs at a relay that does not listen would cut them off the web.
    if (!State.value(QLatin1String("RelayListening")).toBool())
        return CliFail(QStringLiteral("env: the relay does not listen (%1)")
                           .arg(State.value(QLatin1String("RelayError")).toString()));
    const QString Proxy = QStringLiteral("http://") + State.value(QLatin1String("RelayAddress")).toString();
    // Indexed in step with kNames: both proxy variables get the relay URL, and no_proxy lists the
    // loopback addresses.
    const QString Values[] = {Proxy, Proxy, QStringLiteral("localhost,127.0.0.0/8,::1")};
    for (int i = 0; i < 3; ++i)
        for (const QString &Name : {QString::fromLatin1(kNames[i]), QString::fromLatin1(kNames[i]).toUpper()})
            Out << "export " << Name << "='" << Values[i] << "'\n";
    return 0;
}

const TCliRegistrar kEnvRegistrar{
    {"env", "print shell lines that point terminal programs at the running relay", RunEnv}};

} // namespace
