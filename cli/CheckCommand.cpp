// relayvane-cli check: the proxy checker without a window. It checks the configuration's two lists
// (or a list file) with the checker's workers, shows progress on a terminal, rates the proxies as
// the checker window does, prints the results and, when asked, stores them into the configuration.

#include "catalogue/Marlo.Common.ProxyList.h"
#include "checker/CheckerSites.h"
#include "checker/Marlo.Common.ProxyTest.h"
#include "checker/ProxyRating.h"
#include "cli/CliCommand.h"
#include "cli/ProgressLine.h"
#include "config/ConfigFile.h"
#include "config/ProgramConfig.h"
#include "platform/HttpClient.h"
#include "platform/PublishedDefault.h"
#include "platform/SysUtils.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QMetaProperty>
#include <QTextStream>
#include <QTimer>
#include <atomic>
#include <csignal>
#include <cstdio>

namespace {

// Printed unchanged by RunCheck when CliWantsHelp matches. The defaults and ranges it states are
// the ones held by TCheckOptions and passed to NumberOption, so a change to either belongs in both
// places.
const char *const kCheckHelp =
    "usage: relayvane-cli check [--config FILE | --list FILE] [--threads N] [--timeout S]\n"
    "                           [--speed-timeout S] [--tests alive,info,botnet,https,speed]\n"
    "                           [--sites FILE] [--json] [--save]\n"
    "\n"
    "Checks proxies with the proxy checker: whether each one is alive (a known page comes back with\n"
    "its phrase), its anonymity type, bot-net flag, ping and POST support (the judge), whether an\n"
    "HTTPS page loads through it (a CONNECT tunnel) and its download speed. Then rates every proxy\n"
    "from 0 to 5 as the checker window does and prints one row per proxy.\n"
    "\n"
    "Options:\n"
    "  --config FILE        check both lists of this configuration (default: $RELAYVANE_CONFIG, else\n"
    "                       config.cfg next to the program when one is there, else\n"
    "                       $XDG_CONFIG_HOME/relayvane/config.cfg)\n"
    "  --list FILE          check the proxies of a list file instead (any text with ip:port pairs)\n"
    "  --threads N          worker threads, 1 to 100 (default 5)\n"
    "  --timeout S          read time-out of the ordinary requests, 1 to 60 seconds (default 10)\n"
    "  --speed-timeout S    read time-out of the speed download, 1 to 60 seconds (default 30)\n"
    "  --tests LIST         comma-separated: alive (always done), info (judge test), botnet (the judge\n"
    "                       test for every proxy, with the bot-net query; without it only untested\n"
    "                       proxies go to the judge), https, speed (default: all of them)\n"
    "  --sites FILE         test sites as JSON, replacing the built-in ones as a whole:\n"
    "                       {\"judges\": [URL...], \"http\": [{\"url\": URL, \"keyword\": TEXT}...],\n"
    "                        \"speed\": [URL...], \"https\": [{\"url\": URL, \"keyword\": TEXT}...]}\n"
    "  --json               print a JSON array with every published property of each proxy\n"
    "  --save               store the results and ratings into the configuration (not with --list)\n"
    "  -h, --help           show this help\n"
    "\n"
    "The judges are $RELAYVANE_JUDGE/type.php and $RELAYVANE_SERVICE/engine/type.php (default base\n"
    "http://127.0.0.1:8731). Ctrl+C stops the check: running tests get 5 seconds to finish, then\n"
    "their connections are closed; the results so far are printed (and saved with --save) and the\n"
    "exit status is 130. When the judge test is asked for and no judge answers, nothing is tested\n"
    "and the exit status is 1.\n";

// Set by OnSigint and polled every 100 ms by the watch timer in RunCheck. It is atomic because the
// handler runs asynchronously to the event loop. RunCheck clears it before installing the handler,
// so an earlier interrupt cannot stop a new check.
std::atomic<bool> gInterrupted{false};

// Runs inside signal delivery, so it only sets the flag and restores the default action. The
// actual stop, StopTest with its 5 second grace, is started later from the event loop by the watch
// timer.
void OnSigint(int) {
    gInterrupted = true;
    // A second Ctrl+C ends the program at once.
    std::signal(SIGINT, SIG_DFL);
}

/// "checked / total, alive so far" on one terminal line.
class TCheckProgress {
public:
    // Total is the number of proxies under test. With zero proxies Show draws a full bar instead
    // of dividing by zero.
    explicit TCheckProgress(int Total) : FTotal(Total) {}
    // Called once per finished proxy from the OnProxyTest callback. The caller passes Alive as
    // "not tsFalse", so a proxy whose liveness stayed unknown is counted as alive.
    void Done(bool Alive) {
        ++FChecked;
        FAlive += Alive ? 1 : 0;
        Show();
    }
    void Show() {
        const int width = 30;
        // The bar is 30 cells wide and proportional to the checked share. For example, 7 of 20
        // checked gives 30*7/20 = 10 '#' cells and 20 blanks, and 20 of 20 fills all 30.
        const int filled = FTotal > 0 ? width * FChecked / FTotal : width;
        FLine.Show(QStringLiteral("Checking proxies [%1%2] %3 / %4, alive %5")
                       .arg(QString(filled, u'#'), QString(width - filled, u' '))
                       .arg(FChecked)
                       .arg(FTotal)
                       .arg(FAlive));
    }
    void Clear() { FLine.Clear(); }

private:
    TProgressLine FLine;
    int FTotal;
    int FChecked = 0;
    int FAlive = 0;
};

// Turns a tri-state result into a table cell: tsTrue is "yes", tsFalse is "no", and any other
// state, such as not tested, is "-".
QString TriText(TTriState v) {
    switch (v) {
    case tsTrue:
        return QStringLiteral("yes");
    case tsFalse:
        return QStringLiteral("no");
    default:
        return QStringLiteral("-");
    }
}

// Used for --json. It walks every property of the record's gadget metaobject. A property still at
// its published default is left out, so a record shows only what was set or measured. Enum
// properties are written by their key name instead of their number.
QJsonObject ToJson(const TProxtData &p) {
    QJsonObject o;
    const QMetaObject *mo = p.GadgetMetaObject();
    for (int i = 0; i < mo->propertyCount(); ++i) {
        const QMetaProperty prop = mo->property(i);
        const QVariant v = prop.readOnGadget(&p);
        if (HoldsPublishedDefault(*mo, prop, v))
            continue;
        if (prop.isEnumType())
            o.insert(QString::fromLatin1(prop.name()), QString::fromLatin1(prop.enumerator().valueToKey(v.toInt())));
        else
            o.insert(QString::fromLatin1(prop.name()), QJsonValue::fromVariant(v));
    }
    return o;
}

// Works in two passes. The first finds the widest cell of each column over the header and all
// rows. The second left-justifies every cell to that width with two blanks between columns and
// trims the padding from the end of each line.
void PrintTable(QTextStream &out, const QList<TProxtData *> &Records) {
    const QStringList head = {"Proxy", "Alive", "Type", "Botnet", "POST", "HTTPS", "Speed", "Ping", "Rank"};
    QList<QStringList> rows{head};
    for (const TProxtData *p : Records)
        rows.append({p->AsString(), TriText(p->Alive()), p->TypeAsStringEng(), TriText(p->Botnet()),
                     TriText(p->HttpPost()), TriText(p->HttpsPost()), p->SpeedAsString(), p->PingAsString(),
                     FloatToStr(p->Rank())});
    QList<int> widths(head.size(), 0);
    for (const auto &r : rows)
        for (int c = 0; c < r.size(); ++c)
            widths[c] = std::max(widths[c], int(r[c].size()));
    for (const auto &r : rows) {
        QString line;
        for (int c = 0; c < r.size(); ++c)
            line += (c ? QStringLiteral("  ") : QString()) + r[c].leftJustified(widths[c]);
        out << line.trimmed() << '\n';
    }
}

// Holds the parsed command line. The defaults match the help text, and the default test set
// includes ttTest1, which is the judge test with the bot-net query.
struct TCheckOptions {
    QString listFile, sitesFile;
    int threads = 5, timeout = 10, speedTimeout = 30;
    TTests tests{ttDeadOrAlive, ttTest1, ttHttps, ttSpeed};
    bool json = false, save = false;
};

// Returns 0 and stores the number only when Value is a whole number within From..To. Otherwise it
// returns CliFail's status and leaves Out unchanged. For example, "--threads 0" or "--threads 5x"
// fails.
int NumberOption(const QString &Name, const QString &Value, int From, int To, int &Out) {
    int32_t v = 0;
    if (!TryStrToInt(Value, v) || v < From || v > To)
        return CliFail(QStringLiteral("check: %1 wants a whole number from %2 to %3, not '%4'")
                           .arg(Name)
                           .arg(From)
                           .arg(To)
                           .arg(Value));
    Out = v;
    return 0;
}

// Unknown names fail before Out is touched. "alive" is accepted but sets nothing, because liveness
// is always added. "botnet" alone has no effect: "botnet,speed" gives only ttDeadOrAlive and
// ttSpeed. An empty list gives liveness only.
int ParseTests(const QString &Value, TTests &Out) {
    bool info = false, botnet = false, https = false, speed = false;
    for (const QString &t : Value.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString n = t.trimmed();
        if (n == QLatin1String("info"))
            info = true;
        else if (n == QLatin1String("botnet"))
            botnet = true;
        else if (n == QLatin1String("https"))
            https = true;
        else if (n == QLatin1String("speed"))
            speed = true;
        else if (n != QLatin1String("alive"))
            return CliFail(QStringLiteral("check: unknown test '%1' (alive, info, botnet, https, speed)").arg(n));
    }
    // As in the checker window: liveness always; the bot-net query only as part of the judge test.
    Out = {ttDeadOrAlive};
    // The judge test is either ttTest1, when botnet was named, or ttTest1NoBootnet, when only info
    // was named. The two bits are never both set.
    if (info)
        Out.Bits |= quint8(1u << (botnet ? ttTest1 : ttTest1NoBootnet));
    if (https)
        Out.Bits |= quint8(1u << ttHttps);
    if (speed)
        Out.Bits |= quint8(1u << ttSpeed);
    return 0;
}

// Parses the options, gathers the proxies, probes a judge when the judge test is wanted, then runs
// the checker under a local event loop with Ctrl+C handling. After that it rates each list, saves
// if asked, and prints. It returns 0, 1 for errors, or 130 after an interrupt.
int RunCheck(const QStringList &Args) {
    if (CliWantsHelp(Args)) {
        QTextStream(stdout) << kCheckHelp;
        return 0;
    }
    TCheckOptions opt;
    bool haveConfig = false;
    for (int i = 0; i < Args.size(); ++i) {
        const QString &a = Args[i];
        // Reads the argument after the option and advances i past it, so the loop does not treat
        // the value as an option. When the option is last, it fails with a non-zero status.
        auto value = [&](QString &Out) {
            if (i + 1 >= Args.size())
                return CliFail(QStringLiteral("check: %1 needs a value").arg(a));
            Out = Args[++i];
            return 0;
        };
        QString v;
        int rc = 0;
        if (a == QLatin1String("--json"))
            opt.json = true;
        else if (a == QLatin1String("--save"))
            opt.save = true;
        else if (a == QLatin1String("--config")) {
            // The value is read only to consume it. The configuration path itself is later derived
            // from the full argument list by ConfigOptionFromArguments, which is also why the
            // "--config=" form only needs to set haveConfig.
            rc = value(v);
            haveConfig = true;
        } else if (a.startsWith(QLatin1String("--config=")))
            haveConfig = true;
        else if (a == QLatin1String("--list"))
            rc = value(opt.listFile);
        else if (a == QLatin1String("--sites"))
            rc = value(opt.sitesFile);
        else if (a == QLatin1String("--threads"))
            rc = value(v) ? 1 : NumberOption(a, v, 1, 100, opt.threads);
        else if (a == QLatin1String("--timeout"))
            rc = value(v) ? 1 : NumberOption(a, v, 1, 60, opt.timeout);
        else if (a == QLatin1String("--speed-timeout"))
            rc = value(v) ? 1 : NumberOption(a, v, 1, 60, opt.speedTimeout);
        else if (a == QLatin1String("--tests"))
            rc = value(v) ? 1 : ParseTests(v, opt.tests);
        else
            return CliFail(QStringLiteral("check: unknown argument '%1'; see 'relayvane-cli check --help'").arg(a));
        if (rc)
            return rc;
    }
    // Both conflicts are rejected before any file is opened or any proxy is tested.
    if (haveConfig && !opt.listFile.isEmpty())
        return CliFail(QStringLiteral("check: give either --config or --list, not both"));
    if (opt.save && !opt.listFile.isEmpty())
        return CliFail(QStringLiteral("check: --save stores into the configuration; it cannot go with --list"));

    // A sites file replaces the built-in sites entirely rather than adding to them.
    const TCheckerSites sites = opt.sitesFile.isEmpty() ? DefaultCheckerSites() : LoadCheckerSites(opt.sitesFile);

    // The proxies: both lists of the configuration, or the list file.
    TProgramConfig config;
    // fileList and config stay alive for the whole function because `all` and the checker keep
    // pointers to their records.
    TProxyCollection fileList;
    QList<TProxyCollection *> lists;
    QString configPath;
    if (!opt.listFile.isEmpty()) {
        QFile f(opt.listFile);
        if (!f.open(QIODevice::ReadOnly))
            return CliFail(QStringLiteral("check: cannot read %1: %2").arg(opt.listFile, f.errorString()));
        // Set before ParseStream so that it is in effect while the pairs are read.
        fileList.SetNoDuplicates(true);
        fileList.ParseStream(f, nullptr);
        lists = {&fileList};
    } else {
        // Kept in configPath because --save writes back to this same file.
        configPath = ConfigFilePath(ConfigOptionFromArguments(Args));
        // A file that cannot be read is reported and left alone.
        config.LoadFromFile(configPath);
        lists = {config.ProxyList(), config.ProxyListUser()};
    }

    // Each record pointer goes both to the checker and into `all`. The same records are later
    // rated per list and printed in this order: configuration lists first, downloaded list before
    // the user's list.
    TKvProxyTest test;
    RegisterCheckerSites(test, sites);
    QList<TProxtData *> all;
    for (TProxyCollection *l : lists)
        for (int i = 0; i < l->Count(); ++i) {
            test.AddProxyServer(l->Items(i));
            all.append(l->Items(i));
        }

    // The judge is asked through every proxy under test: when it cannot be reached at all, every
    // proxy would come out "not anonymous, unknown", which is no check. Ask it once directly first.
    if ((opt.tests.Contains(ttTest1) || opt.tests.Contains(ttTest1NoBootnet)) && !all.isEmpty()) {
        QStringList reasons;
        bool reachable = false;
        for (const QString &judge : sites.Judges) {
            try {
                THttpClient probe;
                probe.SetConnectTimeout(5000);
                probe.SetReadTimeout(10000);
                probe.SetMaxBodySize(64 * 1024);
                probe.SetNoProtocolErrorException(true); // any answer shows the judge is there
                probe.Get(judge);
                // The first judge that answers at all ends the search. Each failure adds its
                // message to reasons, and with no configured judges the error says so instead of
                // listing reasons.
                reachable = true;
                break;
            } catch (const Exception &e) {
                reasons << e.Message();
            }
        }
        if (!reachable)
            return CliFail(QStringLiteral("check: no judge can be reached, so no proxy was tested (%1)")
                               .arg(reasons.isEmpty() ? QStringLiteral("no judge is configured")
                                                      : reasons.join(QStringLiteral("; "))));
    }

    // Only caDone events that carry a proxy advance the bar. Other actions leave it unchanged.
    TCheckProgress progress(int(all.size()));
    test.SetOnProxyTest([&progress](QObject *, TProxtData *Proxy, TChackAction Action) {
        if (Proxy && Action == caDone)
            progress.Done(Proxy->Alive() != tsFalse);
    });
    QEventLoop loop;
    // Records that the job end already happened. If it fires while CheckProxyServer is still
    // running, before exec, the quit would be lost and loop.exec would wait forever, so exec is
    // skipped.
    bool ended = false;
    test.SetOnJobEnd([&](QObject *) {
        ended = true;
        loop.quit();
    });

    // The handler is swapped in only around the check, and the previous one is restored
    // afterwards.
    gInterrupted = false;
    auto previous = std::signal(SIGINT, OnSigint);
    QTimer watch;
    bool stopping = false;
    // The stopping flag makes StopTest run only once. A second Ctrl+C is not handled here at all,
    // because OnSigint has already restored the default action.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (gInterrupted && !stopping) {
            stopping = true;
            progress.Clear();
            std::fputs("relayvane-cli: stopping the check (5 seconds for the running tests)\n", stderr);
            test.StopTest(true, 5000);
        }
    });
    watch.start(100);
    progress.Show();
    // Seconds become milliseconds: the default --timeout 10 gives 10000. The thread count fits
    // quint8 because NumberOption limits it to 100.
    test.CheckProxyServer(opt.tests, opt.timeout * 1000, opt.speedTimeout * 1000, quint8(opt.threads));
    if (!ended)
        loop.exec();
    watch.stop();
    std::signal(SIGINT, previous);
    progress.Clear();

    // Each list is rated as its own set of records, not mixed with the other list.
    for (TProxyCollection *l : lists) {
        QList<TProxtData *> records;
        for (int i = 0; i < l->Count(); ++i)
            records.append(l->Items(i));
        RateProxies(records);
    }

    // Runs after an interrupt too, so the results gathered so far are saved. configPath is only
    // empty with --list, which cannot be combined with --save.
    if (opt.save)
        config.SaveToFile(configPath);

    QTextStream out(stdout);
    if (opt.json) {
        QJsonArray arr;
        for (const TProxtData *p : all)
            arr.append(ToJson(*p));
        out << QJsonDocument(arr).toJson(QJsonDocument::Indented);
    } else {
        PrintTable(out, all);
    }
    out.flush();
    // A check stopped by Ctrl+C still prints its results but exits with 130.
    return stopping ? 130 : 0;
}

// Registers the command during static initialisation under the name "check".
const TCliRegistrar kRegistrar{{"check", "check proxies: alive, anonymity, POST, HTTPS, speed; rate them", RunCheck}};

} // namespace
