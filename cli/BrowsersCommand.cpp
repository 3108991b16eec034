// relayvane-cli browsers: shows, sets up and restores the browsers' proxy settings the way the
// program does at start-up and exit.

#include "browsers/BrowserSetup.h"
#include "browsers/ProcessInfoLite.h"
#include "browsers/ProxyManager.h"
#include "cli/CliCommand.h"
#include "config/ConfigFile.h"
#include "config/ProgramConfig.h"
#include "platform/Registry.h"
#include "platform/SysUtils.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>
#include <cstdio>
#include <unistd.h>

namespace {

// Printed as is for -h or --help. The browser names it lists must stay the same as kBrowsers,
// because those are the only values Run accepts.
const char *const kHelp =
    "usage: relayvane-cli browsers [status|setup|restore] [--browser NAME] [--system-only] [--config FILE]\n"
    "                              [--json]\n"
    "\n"
    "Shows and changes where the browsers send their traffic: the desktop's proxy settings (GNOME's\n"
    "org.gnome.system.proxy, or kioslaverc on KDE; Chromium and most programs follow them), Firefox's\n"
    "prefs.js of the default profile and Opera's operaprefs.ini.\n"
    "\n"
    "Commands:\n"
    "  status     what each place holds now, what is remembered of the user's own settings, and\n"
    "             which browsers run (the default)\n"
    "  setup      points the chosen browsers at the relay 127.0.0.1:3128 and remembers exactly what they\n"
    "             had; Firefox and Opera are closed first and started again afterwards. One line per\n"
    "             place says what was done; it fails when nothing could be set up\n"
    "  restore    gives every browser the remembered settings back and forgets them\n"
    "\n"
    "Options:\n"
    "  --browser NAME   one of \"all browsers\", \"google chrome\", \"internet explorer\", \"apple safari\",\n"
    "                   \"mozilla firefox\", \"opera browser\"; default: Browser of the configuration\n"
    "  --system-only    only the desktop's settings: no browser is closed, Firefox and Opera stay\n"
    "                   (what turning proxying on and off does)\n"
    "  --config FILE    the configuration file to take Browser and the hosts that never use the proxy\n"
    "                   (NeverUseProxyFor, added to the bypass lists) from; see 'relayvane-cli config --help'\n"
    "  --json           status as JSON\n"
    "  -h, --help       show this help\n"
    "\n"
    "The remembered settings live in $XDG_CONFIG_HOME/relayvane/registry.ini under \\Software\\RVN\\.\n"
    "Environment: RELAYVANE_SYSTEM_PROXY=gnome|kde|none picks the desktop settings by hand.\n"
    "Exit status: 0 on success; 1 when a browser could not be set up, nothing was set up, or on a\n"
    "usage error.\n";

// Every value --browser or the configuration's Browser may take. Run checks a name with
// QStringList::contains, which compares exactly and case-sensitively, so "Mozilla Firefox" is
// rejected and the error lists all six names.
const QStringList kBrowsers = {QStringLiteral("all browsers"),      QStringLiteral("google chrome"),
                               QStringLiteral("internet explorer"), QStringLiteral("apple safari"),
                               QStringLiteral("mozilla firefox"),   QStringLiteral("opera browser")};

// Every error carries the "browsers: " prefix so the user can tell which subcommand failed. Run
// returns CliFail's result directly as the exit status.
int Fail(const QString &Msg) {
    return CliFail(QStringLiteral("browsers: ") + Msg);
}

// One place's JSON entry. The text output in Status reads these four keys back, so a key renamed
// here must be renamed there too. When Readable is false, server and enabled are still stored, but
// the text output prints only "-".
QJsonObject Place(bool Readable, const QString &Server, bool State, const QString &Where) {
    QJsonObject o;
    o[QStringLiteral("readable")] = Readable;
    o[QStringLiteral("server")] = Server;
    o[QStringLiteral("enabled")] = State;
    o[QStringLiteral("location")] = Where;
    return o;
}

// Reads what was remembered for one place by appending Suffix to each value name; "FF", for
// example, gives ProxyServerChangedFF. A key enters the object only when its value exists, so a
// program key that cannot be opened yields an empty object. A registry Exception is kept under
// "error" instead of ending the whole status.
QJsonObject Remembered(const char *Suffix) {
    QJsonObject o;
    try {
        TRegistry reg;
        if (!reg.OpenKeyReadOnly(TRegistry::ProgramKey()))
            return o;
        const QString s = QLatin1String(Suffix);
        const QString changed = QStringLiteral("ProxyServerChanged") + s,
                      server = QStringLiteral("DefaultProxyServer") + s,
                      state = QStringLiteral("DefaultProxyState") + s;
        if (reg.ValueExists(changed))
            o[QStringLiteral("changed")] = reg.ReadInteger(changed) != 0;
        if (reg.ValueExists(server))
            o[QStringLiteral("server")] = reg.ReadString(server);
        if (reg.ValueExists(state))
            o[QStringLiteral("enabled")] = reg.ReadInteger(state) != 0;
    } catch (const Exception &e) {
        o[QStringLiteral("error")] = e.Message();
    }
    return o;
}

// Collects everything into JSON objects first, then prints either that JSON or a text rendering of
// the same objects, so both forms show the same facts. Browser is only echoed: all three places
// and every known browser process are always reported.
int Status(const QString &Browser, bool Json) {
    TProxyManager manager;
    QString server;
    bool state = false;
    QJsonObject places;
    bool ok = manager.GetProxyIE(server, state);
    places[QStringLiteral("system")] =
        Place(ok, server, state,
              manager.SystemBackend()->Name() + QStringLiteral(": ") + manager.SystemBackend()->Location());
    ok = manager.GetProxyFirefox(server, state);
    // The Firefox location has three cases: the prefs file when it could be read, "no profile
    // found" when there is no profile folder, and otherwise the folder with " (no prefs.js)"
    // appended.
    const QString profile = TProxyManager::FirefoxProfileFolder();
    QJsonObject firefox = Place(ok, server, state,
                                ok                  ? TProxyManager::FirefoxPrefsFile()
                                : profile.isEmpty() ? QStringLiteral("no profile found")
                                                    : profile + QStringLiteral(" (no prefs.js)"));
    // A "lock" entry marks the profile as in use. isSymLink is checked as well because
    // QFileInfo::exists follows links and reports false for a link whose target is missing.
    if (!profile.isEmpty())
        firefox[QStringLiteral("running")] = QFileInfo(profile + QStringLiteral("/lock")).isSymLink() ||
                                             QFileInfo::exists(profile + QStringLiteral("/lock"));
    places[QStringLiteral("firefox")] = firefox;
    ok = manager.GetProxyOpera(server, state);
    places[QStringLiteral("opera")] =
        Place(ok, server, state, TProxyManager::OperaPrefsFile() + (ok ? QString() : QStringLiteral(" (missing)")));
    QJsonObject remembered;
    remembered[QStringLiteral("system")] = Remembered("IE");
    remembered[QStringLiteral("firefox")] = Remembered("FF");
    remembered[QStringLiteral("opera")] = Remembered("OP");

    TProcessInfoLite processes;
    TBrowserSetup setup(&manager, &processes);
    QJsonArray running;
    // Only processes of the current user count. The names are those of "all browsers" whatever
    // browser was chosen, and they are matched ignoring ASCII case.
    const uint32_t me = static_cast<uint32_t>(::getuid());
    const QStringList names = setup.BrowserProcessNames(QStringLiteral("all browsers"));
    for (const auto &item : *processes.RunningProcesses()) {
        if (item->Uid() != me)
            continue;
        for (const QString &n : names)
            if (processinfo::SameNameIgnoringAsciiCase(item->ExeFile(), n)) {
                QJsonObject p;
                p[QStringLiteral("pid")] = static_cast<qint64>(item->ProcessID());
                p[QStringLiteral("name")] = item->ExeFile();
                running.append(p);
            }
    }

    // The JSON form returns here, so none of the text below is printed with --json.
    if (Json) {
        QJsonObject root;
        root[QStringLiteral("browser")] = Browser;
        root[QStringLiteral("relay")] = TBrowserSetup::RelayAddress();
        root[QStringLiteral("places")] = places;
        root[QStringLiteral("remembered")] = remembered;
        root[QStringLiteral("running")] = running;
        QTextStream(stdout) << QJsonDocument(root).toJson(QJsonDocument::Indented);
        return 0;
    }
    QTextStream out(stdout);
    out << "browser: " << Browser << "\n";
    // Renders one place as three lines, now, where and remembered, looking the place up by its key
    // in places and remembered.
    const auto line = [&](const char *Title, const QString &Key) {
        const QJsonObject p = places[Key].toObject();
        out << Title << ":\n  now:        ";
        if (!p[QStringLiteral("readable")].toBool())
            out << "-";
        else
            out << (p[QStringLiteral("server")].toString().isEmpty() ? QStringLiteral("(no server)")
                                                                     : p[QStringLiteral("server")].toString())
                << (p[QStringLiteral("enabled")].toBool() ? " (on)" : " (off)");
        if (p[QStringLiteral("running")].toBool())
            out << ", profile in use";
        out << "\n  where:      " << p[QStringLiteral("location")].toString() << "\n  remembered: ";
        const QJsonObject r = remembered[Key].toObject();
        // A missing "changed" value reads as false, so a remembered server stored without the flag
        // is shown as nothing.
        if (!r[QStringLiteral("changed")].toBool())
            out << "nothing (not changed by Relayvane)";
        else
            out << (r[QStringLiteral("server")].toString().isEmpty() ? QStringLiteral("(no server)")
                                                                     : r[QStringLiteral("server")].toString())
                << (r[QStringLiteral("enabled")].toBool() ? " (on)" : " (off)");
        if (r.contains(QStringLiteral("error")))
            out << " [" << r[QStringLiteral("error")].toString() << "]";
        out << "\n";
    };
    line("desktop proxy settings", QStringLiteral("system"));
    line("Firefox", QStringLiteral("firefox"));
    line("Opera", QStringLiteral("opera"));
    out << "running browsers: ";
    if (running.isEmpty())
        out << "none";
    // Prints entries as "name (pid)", separated by ", ", and prints "none" for an empty list.
    for (qsizetype i = 0; i < running.size(); ++i)
        out << (i ? ", " : "") << running[i].toObject()[QStringLiteral("name")].toString() << " ("
            << running[i].toObject()[QStringLiteral("pid")].toInteger() << ")";
    out << "\n";
    return 0;
}

// Options may come in any order and take their value either as the next argument or after "="; the
// first bare word is the command, and a second bare word is an error. Help is checked before any
// parsing, so "--help" wins over every other argument.
int Run(const QStringList &Args) {
    if (CliWantsHelp(Args)) {
        QTextStream(stdout) << kHelp;
        return 0;
    }
    QString command, browser, configFile;
    bool json = false, systemOnly = false;
    for (qsizetype i = 0; i < Args.size(); ++i) {
        const QString &a = Args[i];
        if (a == QLatin1String("--json")) {
            json = true;
        } else if (a == QLatin1String("--system-only")) {
            systemOnly = true;
        } else if (a == QLatin1String("--browser") || a == QLatin1String("--config")) {
            // A value-taking option given as the last argument has nothing to take.
            if (i + 1 >= Args.size())
                return Fail(a + QStringLiteral(" needs a value"));
            (a == QLatin1String("--browser") ? browser : configFile) = Args[++i];
        } else if (a.startsWith(QLatin1String("--browser="))) {
            // 10 is the length of "--browser=", and the 9 below is the length of "--config=";
            // "--browser=opera browser" leaves "opera browser".
            browser = a.mid(10);
        } else if (a.startsWith(QLatin1String("--config="))) {
            configFile = a.mid(9);
        } else if (a.startsWith(u'-')) {
            return Fail(QStringLiteral("unknown option '%1'; see 'relayvane-cli browsers --help'").arg(a));
        } else if (command.isEmpty()) {
            command = a;
        } else {
            return Fail(QStringLiteral("unexpected argument '%1'").arg(a));
        }
    }
    if (command.isEmpty())
        command = QStringLiteral("status");
    if (command != QLatin1String("status") && command != QLatin1String("setup") && command != QLatin1String("restore"))
        return Fail(QStringLiteral("unknown command '%1'; see 'relayvane-cli browsers --help'").arg(command));

    // The configuration names the browser unless --browser does, and the hosts that never use
    // the proxy, which a setup adds to the bypass lists as the program does.
    QStringList neverProxied;
    // The configuration is read only when it is needed: status and restore given --browser skip
    // it, while setup always reads it for the bypass hosts. Only an unreadable file fails; any
    // other load status goes on with what was loaded.
    if (browser.isEmpty() || command == QLatin1String("setup")) {
        TProgramConfig config;
        const QString file = ConfigFilePath(configFile);
        const TConfigLoadResult loaded = LoadConfigOrDefaults(config, file);
        if (loaded.Status == TConfigLoadResult::clUnreadable)
            return Fail(loaded.Error);
        if (browser.isEmpty())
            browser = config.Browser();
        neverProxied = config.NeverUseProxyFor();
    }
    // This check runs after the configuration is read, so a bad Browser in the file fails here as
    // well.
    if (!kBrowsers.contains(browser))
        return Fail(
            QStringLiteral("unknown browser '%1'; one of: %2").arg(browser, kBrowsers.join(QStringLiteral(", "))));

    if (command == QLatin1String("status"))
        return Status(browser, json);

    TProxyManager manager;
    TProcessInfoLite processes;
    TBrowserSetup setup(&manager, &processes);
    setup.SetBrowser(browser);
    // The lambda holds its own copy of the host list, so it does not depend on neverProxied
    // staying alive.
    setup.SetBypassSource([neverProxied] { return neverProxied; });
    // The value CliFail returns is ignored here: a warning does not end the command by itself.
    setup.SetOnWarning([](const QString &Msg, const QString &) { CliFail(QStringLiteral("browsers: ") + Msg); });
    setup.SetOnNotice([](const QString &Msg) { QTextStream(stderr) << "browsers: " << Msg << "\n"; });
    if (command == QLatin1String("setup")) {
        // Any result other than 1 returns 1 straight away, without the per-place lines.
        if (setup.SetupBrowser(systemOnly) != 1)
            return 1; // the warning went to stderr
        // One line per place: where it now points at the relay, or why it was not set up.
        QTextStream out(stdout);
        bool any = false;
        // SetupBrowser returning 1 is not enough on its own: the command also fails unless at
        // least one place reports SetUp.
        for (const TBrowserSetup::TPlaceReport &r : setup.LastReport()) {
            out << r.Place << ": "
                << (r.SetUp ? QStringLiteral("set up, points at ") + TBrowserSetup::RelayAddress()
                            : QStringLiteral("not set up"))
                << " (" << r.Detail << ")\n";
            any = any || r.SetUp;
        }
        // Flushed so the report is fully written before a possible failure message.
        out.flush();
        if (!any)
            return Fail(QStringLiteral("nothing was set up for %1").arg(browser));
        return 0;
    }
    // The result of the restore is not checked, so restore always ends with status 0 and the same
    // message.
    setup.RestoreBrowser(systemOnly);
    QTextStream(stdout) << "restored the remembered browser settings\n";
    return 0;
}

// Binds the subcommand name "browsers" and its one-line summary to Run.
const TCliRegistrar kRegistrar{{"browsers", "show, set up and restore the browsers' proxy settings", Run}};

} // namespace
