// relayvane-cli: the command-line front on the Relayvane core.

#include "cli/CliCommand.h"
#include "platform/SysUtils.h"
#include "platform/Version.h"

#include <QCoreApplication>
#include <QTextStream>
#include <algorithm>
#include <cstdio>

std::vector<TCliCommand> &CliCommands() {
    // A function-local static is created on first call. Registrars in other files can therefore
    // append to it from their static initialisers, whatever order those run in.
    static std::vector<TCliCommand> commands;
    return commands;
}

int CliFail(const QString &Message) {
    // Returns 1 so that callers can write `return CliFail(...)`.
    QTextStream(stderr) << "relayvane-cli: " << Message << Qt::endl;
    return 1;
}

bool CliWantsHelp(const QStringList &Args) {
    // -h or --help anywhere in the arguments counts, even where an option's value was expected.
    return Args.contains(QStringLiteral("--help")) || Args.contains(QStringLiteral("-h"));
}

static void PrintUsage(FILE *to) {
    QTextStream out(to);
    out << "usage: relayvane-cli COMMAND [OPTIONS] [ARGS]\n\n"
        << "Relayvane's command-line front: the relay, the proxy list parsers, the country\n"
        << "database, the configuration file, list downloads and the proxy checker.\n\n"
        << "Commands:\n";
    // Sorts a copy, leaving the registry in registration order. leftJustified(12) pads each name
    // to a 12-column field.
    auto commands = CliCommands();
    std::sort(commands.begin(), commands.end(),
              [](const TCliCommand &a, const TCliCommand &b) { return qstrcmp(a.Name, b.Name) < 0; });
    for (const auto &c : commands)
        out << "  " << QString::fromLatin1(c.Name).leftJustified(12) << c.Summary << "\n";
    out << "\nRun 'relayvane-cli COMMAND --help' for a command's options.\n";
}

// Exit status 2 means no command or an unknown command, 0 means help or version, and anything else
// is the command's own status.
int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("relayvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(RELAYVANE_VERSION));
    QStringList args = QCoreApplication::arguments();
    // The program name is dropped here, and takeFirst then removes the command name, so the
    // command sees only its own arguments.
    args.removeFirst();
    if (args.isEmpty()) {
        PrintUsage(stderr);
        return 2;
    }
    const QString name = args.takeFirst();
    if (name == QLatin1String("--help") || name == QLatin1String("-h") || name == QLatin1String("help")) {
        PrintUsage(stdout);
        return 0;
    }
    if (name == QLatin1String("--version")) {
        QTextStream(stdout) << "relayvane-cli " RELAYVANE_VERSION << Qt::endl;
        return 0;
    }
    for (const auto &c : CliCommands()) {
        if (name == QLatin1String(c.Name)) {
            try {
                // An exception escaping a command becomes one "relayvane-cli: ..." line on stderr
                // and exit status 1.
                return c.Run(args);
            } catch (const Exception &e) {
                return CliFail(e.Message());
            } catch (const std::exception &e) {
                return CliFail(QString::fromLocal8Bit(e.what()));
            }
        }
    }
    CliFail(QStringLiteral("unknown command '%1'; see 'relayvane-cli --help'").arg(name));
    return 2;
}
