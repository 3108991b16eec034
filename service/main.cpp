// relayvane-service: the companion web service (list service, country/port list, update service,
// proxy judge, home and FAQ pages) and the commands that fill its store.

#include "geoip/CountryDatabase.h"
#include "platform/ServiceEndpoints.h"
#include "platform/Version.h"
#include "service/ServiceImport.h"
#include "service/ServiceServer.h"
#include "service/ServiceStore.h"
#include "checker/CheckerSites.h"
#include "service/ServiceChecker.h"
#include "service/ServiceWorker.h"
#include "service/SourceFetcher.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTextStream>
#include <QUrl>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

// The general usage text. Its %1 is the default service base URL with the first seven characters
// cut off, and its %2 is the default store path. main fills both. It prints this text to stderr
// with status 1 when no arguments are given, and to stdout with status 0 when help is asked for.
constexpr const char *kUsage = R"(usage: relayvane-service [--db STORE] COMMAND [OPTIONS]

The companion web service of Relayvane: the proxy list service, the country/port list, the update
service, the proxy judge, and the home and FAQ pages, backed by an SQLite store.

Commands:
  serve [--listen ADDR:PORT]   serve HTTP (default %1, the program's default service base)
  import [--json] FILE|-       add or update proxies from free list text or JSON records
  list [--json]                print the stored proxies
  set-update VERSION MESSAGE LINK
                               announce VERSION (MAJOR.MINOR.RELEASE) with MESSAGE and LINK
  source add URL [--every MINUTES] [--format auto|text|service|json]
  source list [--json]
  source remove URL            the proxy lists "serve" fetches on their schedules
  check [--once] [--json]      check the stored proxies in the foreground ("serve" does it too)

Options:
  --db STORE   the store: an SQLite file (default %2), or a PostgreSQL
               database named by a URI, postgresql://USER@HOST:PORT/NAME (libpq's forms and
               PG* variables apply), which several "serve" instances may share
  -h, --help   this text; "relayvane-service COMMAND --help" tells about one command
  --version    the version

Score (0 to 10, one decimal; the program shows score / 2 as the rating):
  speed 3 points at 100 kB/s or more, in proportion below; ping 2 points at 0 s falling to 0 at
  10 s; uptime 2 points at 100 %, in proportion; streak 1 point for 24 hours or more alive without
  a failed check, in proportion below; anonymity 1 point for elite, 0.5 for anonymous; HTTPS and
  POST support 0.5 points each. Fields never measured earn nothing.
)";

// main fills the serve help from two sources. Its %1 is the default listen address, cut the same
// way as in the general usage text. Its %2 is the whole check-options block, whose judge default
// reads "this service's own address, or --public-url".
constexpr const char *kServeHelp = R"(usage: relayvane-service [--db STORE] serve [OPTIONS]

Serves the list service, country/port list, update service, judge and pages over HTTP until
SIGINT or SIGTERM. One access log line per request goes to stderr.

Options:
  --listen ADDR:PORT  address and port to listen on (default %1; port 0: any free port, printed)
  --public-url URL    base of the links the service hands out (default: the listening address;
                      never the Host line a caller sends)
  --limit N           most proxies in one list reply (default 1000; 0: no limit)
  --threads N         connections served at once (default 32)
  --max-body BYTES    largest request body accepted (default 65536); a larger declared
                      Content-Length is refused at once (413)
  --per-address N     connections of one client address that may wait for or send a request
                      head at once (default 16; 0: no cap; 429 above it); this machine's own
                      127.0.0.1 and ::1 are not capped
  --head-timeout S    seconds a request head may take to arrive whole (default 10; 408 after)
  --max-age MINUTES   the list serves only proxies that passed a check at most this long ago
                      (default 30; 0: no age condition); never one whose last check failed
  --no-check          fetch the sources but run no check rounds

Check rounds (while serving; the same options as "check"):
%2
Request heads over 32 KiB or 100 lines are refused (431).
)";

// The check-options block is indented so that it can be spliced into both the serve and the check
// help. Its %1 names the default judge, which differs between the two commands. main fills it
// before inserting the block.
constexpr const char *kCheckOptionsHelp = R"(  --judge-url URL     the judge the proxies are sent to; they must be able to reach it (default:
                      %1)
  --recheck MINUTES   check each proxy again this long after its last check (default 15; 0: all
                      of them now)
  --check-threads N   proxies checked at once (default 50, at most 255)
  --prune-after DAYS  remove proxies that passed no check for this long (default 3)
  --timeout S         read time-out of the ordinary test requests (default 10)
  --speed-timeout S   read time-out of the speed download (default 30)
  --sites FILE        test pages as JSON, as "relayvane-cli check --sites" reads them (default:
                      the checker's own pages; the judges in it give way to --judge-url)
  --claim N           proxies taken from the store at a time (default 4 per check thread);
                      instances sharing a PostgreSQL store split each round by these claims
  --lease S           seconds a claim holds its proxies (default 600; longer than a claim takes
                      to check): the proxies of an instance that dies are checked by another
                      once its lease has run out
)";

// The only placeholder is the trailing %1, which takes the check-options block. The block already
// ends in a line break, so the text needs none of its own.
constexpr const char *kCheckHelp = R"(usage: relayvane-service [--db STORE] check [--once] [--json] [OPTIONS]

Checks the stored proxies with the checker's own tests (alive, type and POST through the judge,
bot-net, HTTPS through the proxy, speed, ping): never-checked ones first, then each one again
after --recheck minutes. With --once one round, else rounds until SIGINT or SIGTERM. A progress
line goes to stderr; --json prints each round's figures as one JSON object per line to stdout.

Before each round the judge is asked for its address; while it does not answer, no round runs
(and a round during which it went down keeps none of its results), so no proxy is marked down
for the judge's fault. Every capability is set or cleared by each check; the uptime is the share
of passed checks over the last 7 days, "uptime_hours" the time since the current run of passed
checks began.

Options:
  --once              one round, then stop (status 3 when the judge is down)
  --json              the figures as JSON
%1)";


// The import, list and source help texts have no placeholders; main prints them unchanged.
constexpr const char *kImportHelp = R"(usage: relayvane-service [--db STORE] import [--json] FILE|-

Adds or updates proxies in the store, from FILE or, with "-", from standard input.

Without --json the input is free list text: every IPv4 address and port pair in it is taken
(ip:port, ip port, user:pass@ip:port, tables...). The country comes from the built-in country
database; measured fields of proxies already stored stay as they were.

With --json the input is an array of records (or {"proxies": [...]}), each with "address" and
"port" and optionally "type" (transparent, anonymous, elite), "https", "post" (true/false),
"speed" (kB/s), "ping" (s), "uptime" (%), "uptime_hours", "last_check" (seconds since 1970 or an
ISO 8601 date), "country_code" and "country". A record replaces what was stored for its proxy;
measured fields it leaves out become unknown. The score is computed from the measured fields.
)";

constexpr const char *kListHelp = R"(usage: relayvane-service [--db STORE] list [--json]

Prints the stored proxies, by address and port: a table, or with --json an array of records in
the form "import --json" reads, plus "score", its "score_parts" (speed, ping, uptime, streak, type,
https, post points) and "check_age" (seconds since the last check; null when never checked).
)";

constexpr const char *kSourceHelp = R"(usage: relayvane-service [--db STORE] source add URL [--every MINUTES] [--format FORMAT]
       relayvane-service [--db STORE] source list [--json]
       relayvane-service [--db STORE] source remove URL

Proxy list sources. While "serve" runs, each source is fetched every MINUTES (default 60) with a
conditional request (an unchanged list answers 304 and is not read again); the proxies in it are
stored (the country from the built-in database) and then checked like every other. A source that
fails is tried again after 1 minute, then 2, 4, ... up to its schedule; "source list" shows its
last error. Fetches are bounded: 10 s to connect, 20 s without a byte, 2 minutes and 16 MiB in all.

Formats (--format, default auto: told apart by the first bytes):
  text     free list text: every address and port pair (ip:port, ip port, tables...)
  service  the list service's reply (a zlib stream, or its inflated lines)
  json     an array of objects with "address", "ip" or "host" and "port" (a number or a text),
           or "ip:port" texts; also inside {"proxies": [...]} or {"data": [...]}

Adding a URL that is already there changes its schedule and format and fetches it soon.
)";

// Adjacent string literals and the version macros are joined at compile time, so the version
// numbers are already in the text and main calls no arg() on it.
constexpr const char *kSetUpdateHelp =
    R"(usage: relayvane-service [--db STORE] set-update MAJOR.MINOR.RELEASE MESSAGE LINK

Sets what the update service announces. The program offers the update when the major number is
above )" RELAYVANE_VERSION_MAJOR_TEXT R"(, the minor above )" RELAYVANE_VERSION_MINOR_TEXT R"( or the release above )" RELAYVANE_VERSION_RELEASE_TEXT R"(; ")" RELAYVANE_VERSION R"(" (the default) offers nothing.
MESSAGE and LINK must not contain "|" or line breaks.
)";

// Marks a bad command line. main catches it as an Exception, so it is reported like any other
// error, with the program-name prefix and status 1.
class TUsageError : public Exception {
public:
    using Exception::Exception;
};

// Writes the raw UTF-8 bytes and adds no line break or flush. Callers add the line break
// themselves and flush where the order of output matters, as after the serving line and each JSON
// line.
void Print(FILE *To, const QString &Text) {
    const QByteArray utf8 = Text.toUtf8();
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), To);
}

// The flag is looked for anywhere among the command's arguments. So "import data.txt --help" shows
// help and imports nothing.
bool WantsHelp(const QStringList &Args) {
    return Args.contains(QStringLiteral("--help")) || Args.contains(QStringLiteral("-h"));
}

// Rejects both text that is not a number and numbers out of range, with one message. For example,
// "--threads 0" against the range 1 to 1024 gives: --threads wants a number from 1 to 1024, not
// "0".
int ToInt(const QString &Text, const QString &Option, int Min, int Max) {
    int32_t value = 0;
    if (!TryStrToInt(Text, value) || value < Min || value > Max)
        throw TUsageError(
            QStringLiteral("%1 wants a number from %2 to %3, not \"%4\"").arg(Option).arg(Min).arg(Max).arg(Text));
    return value;
}

// Leaves i on the value, so the caller's ++i moves past both the option and its value. An option
// given last, with nothing after it, is a usage error.
QString TakeValue(QStringList &Args, int &i) {
    if (i + 1 >= Args.size())
        throw TUsageError(QStringLiteral("%1 needs a value").arg(Args[i]));
    ++i;
    return Args[i];
}

// The split is at the last colon, so IPv6 addresses work. "[::1]:8080" gives the host "[::1]",
// stripped to "::1", and the port 8080. A missing colon (index -1) or an empty host (index 0) is
// refused. Port 0 is allowed and asks the server for any free port.
void ParseListen(const QString &Text, TServiceOptions &Options) {
    const qsizetype colon = Text.lastIndexOf(u':');
    if (colon <= 0)
        throw TUsageError(QStringLiteral("--listen wants ADDR:PORT, not \"%1\"").arg(Text));
    QString host = Text.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    Options.Host = host;
    Options.Port = ToInt(Text.mid(colon + 1), QStringLiteral("--listen"), 0, 65535);
}

// Only the test sites are filled here. Serve and Check each supply a judge URL afterwards when it
// is still empty, each in its own way.
TCheckRoundOptions DefaultCheckOptions() {
    TCheckRoundOptions o;
    o.Sites = DefaultCheckerSites();
    return o;
}

// One of the check options at Args[i] (its value taken too); false when Args[i] is none of them.
bool TakeCheckOption(QStringList &Args, int &i, TCheckRoundOptions &Options) {
    // Checked against every check option in turn. When none matches, i is left untouched, so the
    // caller can try its own options on the same argument.
    const QString a = Args[i];
    if (a == u"--judge-url") {
        Options.JudgeUrl = TakeValue(Args, i);
        const QUrl url(Options.JudgeUrl, QUrl::StrictMode);
        // Only a URL that parses strictly, has an http or https scheme and names a host is
        // accepted. A bare "example.org:80" fails because it has no host.
        if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") || url.host().isEmpty())
            throw TUsageError(QStringLiteral("--judge-url wants an http:// URL, not \"%1\"").arg(Options.JudgeUrl));
    } else if (a == u"--recheck") {
        // 525600 minutes is 365 days. A value of 0 makes every stored proxy due at once.
        Options.RecheckMinutes = ToInt(TakeValue(Args, i), a, 0, 525600);
    } else if (a == u"--check-threads") {
        Options.Threads = ToInt(TakeValue(Args, i), a, 1, 255);
    } else if (a == u"--prune-after") {
        Options.PruneAfterDays = ToInt(TakeValue(Args, i), a, 1, 3650);
    } else if (a == u"--timeout") {
        // Given in seconds and kept in milliseconds, so the largest value, 60, becomes 60000.
        Options.TimeoutMs = ToInt(TakeValue(Args, i), a, 1, 60) * 1000;
    } else if (a == u"--speed-timeout") {
        Options.SpeedTimeoutMs = ToInt(TakeValue(Args, i), a, 1, 60) * 1000;
    } else if (a == u"--sites") {
        Options.Sites = LoadCheckerSites(TakeValue(Args, i));
    } else if (a == u"--claim") {
        Options.ClaimSize = ToInt(TakeValue(Args, i), a, 1, 100000);
    } else if (a == u"--lease") {
        Options.LeaseSeconds = ToInt(TakeValue(Args, i), a, 1, 86400);
    } else {
        return false;
    }
    return true;
}

// SIGINT and SIGTERM are blocked in every thread and taken by one waiting thread, which stops the
// server; no work happens inside a signal handler.
int Serve(TServiceStore &Store, QStringList Args) {
    TServiceOptions options;
    TCheckRoundOptions checks = DefaultCheckOptions();
    bool noCheck = false;
    // Options may come in any order. The check options are tried through TakeCheckOption before
    // the remaining serve options. An argument that matches nothing is a usage error, and the
    // store is already open at that point.
    for (int i = 0; i < Args.size(); ++i) {
        const QString &a = Args[i];
        if (a == u"--listen")
            ParseListen(TakeValue(Args, i), options);
        else if (a == u"--public-url")
            options.PublicUrl = TakeValue(Args, i);
        else if (a == u"--limit")
            options.ListLimit = ToInt(TakeValue(Args, i), a, 0, 1000000);
        else if (a == u"--threads")
            options.Threads = ToInt(TakeValue(Args, i), a, 1, 1024);
        else if (a == u"--max-age")
            options.MaxAgeMinutes = ToInt(TakeValue(Args, i), a, 0, 525600);
        else if (a == u"--no-check")
            noCheck = true;
        else if (TakeCheckOption(Args, i, checks))
            continue;
        else if (a == u"--per-address")
            options.MaxConnectionsPerAddress = ToInt(TakeValue(Args, i), a, 0, 100000);
        else if (a == u"--head-timeout")
            options.HeadTimeoutMs = ToInt(TakeValue(Args, i), a, 1, 3600) * 1000;
        else if (a == u"--max-body")
            options.MaxBodyBytes = static_cast<size_t>(ToInt(TakeValue(Args, i), a, 1024, 64 * 1024 * 1024));
        else
            throw TUsageError(QStringLiteral("serve: unknown option \"%1\"").arg(a));
    }

    // Blocking happens before the server and worker create their threads, because new threads
    // inherit the signal mask. Without it, a stop signal could reach any thread and end the
    // process by its default action, skipping the orderly stop below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    TServiceServer server(Store, options);
    // Bind returns the port actually bound. With --listen on port 0, that is the one the system
    // picked, and it is used for the judge URL and the log line.
    const int port = server.Bind();
    TCountryDatabase countries;
    // The country database is read from the executable's directory. The worker uses it to give a
    // country to proxies found in sources.
    countries.LoadDatabase(QCoreApplication::applicationDirPath());
    if (checks.JudgeUrl.isEmpty()) {
        // The proxies come to this service's own judge.
        QString host = options.Host;
        if (!options.PublicUrl.isEmpty())
            checks.JudgeUrl = options.PublicUrl;
        else if (host == u"0.0.0.0" || host == u"::")
            host = QStringLiteral("127.0.0.1");
        if (checks.JudgeUrl.isEmpty())
            checks.JudgeUrl =
                QStringLiteral("http://%1:%2").arg(host.contains(u':') ? u'[' + host + u']' : host).arg(port);
    }
    TWorkerOptions work;
    work.Checks = checks;
    // Rounds of at most a thousand proxies while serving: a large store is stored as it goes, and
    // a stop loses at most one batch.
    work.Checks.BatchSize = 1000;
    // With --no-check the worker still runs, so sources are fetched, but no check rounds run.
    work.Check = !noCheck;
    TServiceWorker worker(Store, &countries, work);
    worker.Start();
    Print(stderr, QStringLiteral("relayvane-service: serving %1 on %2:%3\n").arg(Store.Path(), options.Host).arg(port));
    std::fflush(stderr);

    // The waiter waits for a stop signal in 200 ms slices rather than blocking for good. That lets
    // it see done and return when Run ends for another reason; otherwise join would hang.
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        const timespec tick{0, 200 * 1000 * 1000};
        while (!done) {
            const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
            if (sig == SIGINT || sig == SIGTERM) {
                Print(stderr, QStringLiteral("relayvane-service: stopping on signal %1\n").arg(sig));
                // Stop makes the blocking Run below return, after which the worker is stopped in
                // turn.
                server.Stop();
                return;
            }
        }
    });
    // Blocks until Stop is called or the server fails. A failure gives exit status 1.
    const bool ok = server.Run();
    // The waiter is released and joined first. The worker is stopped only after the server has
    // stopped taking requests.
    done = true;
    waiter.join();
    worker.Stop();
    Print(stderr, QStringLiteral("relayvane-service: stopped\n"));
    return ok ? 0 : 1;
}

// "-" reads standard input, and anything else is opened as a file. The comma operator sets the
// file name and then opens it. The whole input is read into memory. A failed open throws, naming
// the input and Qt's reason.
QByteArray ReadInput(const QString &Name) {
    QFile file;
    const bool ok =
        Name == u"-" ? file.open(stdin, QIODevice::ReadOnly) : (file.setFileName(Name), file.open(QIODevice::ReadOnly));
    if (!ok)
        throw Exception(QStringLiteral("Cannot read %1: %2").arg(Name, file.errorString()));
    return file.readAll();
}

// judge_error appears only when the round recorded one. The start and end times are written as
// JSON numbers of seconds.
QJsonObject ToJson(const TCheckRoundReport &r) {
    QJsonObject o;
    o.insert(QStringLiteral("judge_healthy"), r.JudgeHealthy);
    if (!r.JudgeError.isEmpty())
        o.insert(QStringLiteral("judge_error"), r.JudgeError);
    o.insert(QStringLiteral("due"), r.Due);
    o.insert(QStringLiteral("checked"), r.Checked);
    o.insert(QStringLiteral("alive"), r.Alive);
    o.insert(QStringLiteral("pruned"), r.Pruned);
    o.insert(QStringLiteral("started"), static_cast<double>(r.Started));
    o.insert(QStringLiteral("ended"), static_cast<double>(r.Ended));
    return o;
}

// Unlike serve, the judge defaults to the service base URL, which the help ties to
// RELAYVANE_SERVICE. A stop signal here sets a flag that RunCheckRound reads through options.Stop,
// instead of stopping a server.
int Check(TServiceStore &Store, QStringList Args) {
    TCheckRoundOptions options = DefaultCheckOptions();
    bool once = false;
    bool json = false;
    for (int i = 0; i < Args.size(); ++i) {
        if (Args[i] == u"--once")
            once = true;
        else if (Args[i] == u"--json")
            json = true;
        else if (!TakeCheckOption(Args, i, options))
            throw TUsageError(QStringLiteral("check: unknown option \"%1\"").arg(Args[i]));
    }
    if (options.JudgeUrl.isEmpty())
        options.JudgeUrl = ServiceBaseUrl();
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        const timespec tick{0, 200 * 1000 * 1000};
        while (!done) {
            const int sig = sigtimedwait(&stopSignals, nullptr, &tick);
            if (sig == SIGINT || sig == SIGTERM) {
                stop = true;
                return;
            }
        }
    });
    options.Stop = &stop;
    // On a terminal, each progress line returns to the start of the line and erases the rest of it
    // with the standard ANSI erase-to-end-of-line code, so one line updates in place. Redirected
    // output gets one line per update instead.
    const bool terminal = ::isatty(STDERR_FILENO);
    options.Progress = [terminal](int Done, int Total, int Alive) {
        const QString line = QStringLiteral("checking %1 / %2, alive %3").arg(Done).arg(Total).arg(Alive);
        Print(stderr, terminal ? u'\r' + line + QStringLiteral("\x1b[K") : line + u'\n');
    };
    int status = 0;
    while (!stop) {
        const TCheckRoundReport r = RunCheckRound(Store, options);
        // Clears the in-place progress line so the round's result starts on a clean line.
        if (terminal)
            Print(stderr, QStringLiteral("\r\x1b[K"));
        if (json) {
            Print(stdout, QString::fromUtf8(QJsonDocument(ToJson(r)).toJson(QJsonDocument::Compact)) + u'\n');
            std::fflush(stdout);
        } else if (!r.JudgeHealthy) {
            Print(stdout, QStringLiteral("no round: %1\n").arg(r.JudgeError));
        } else {
            Print(stdout, QStringLiteral("checked %1 of %2 due, %3 alive; %4 removed after failing for days\n")
                              .arg(r.Checked)
                              .arg(r.Due)
                              .arg(r.Alive)
                              .arg(r.Pruned));
        }
        // Only the last round counts: 3 when its judge was down, 0 otherwise.
        status = r.JudgeHealthy ? 0 : 3;
        if (once)
            break;
        // Waits five seconds between rounds in 100 ms steps, so a stop signal ends the wait within
        // a tenth of a second.
        for (int i = 0; i < 50 && !stop; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    done = true;
    waiter.join();
    // In loop mode the loop ends only on a signal, which gives 0. With --once the single round's
    // status (0 or 3) is returned, even if a signal came during it.
    return stop && !once ? 0 : status;
}

int Import(TServiceStore &Store, QStringList Args) {
    // --json may appear anywhere. After it is removed, exactly one input name must remain.
    const bool json = Args.removeAll(QStringLiteral("--json")) > 0;
    if (Args.size() != 1)
        throw TUsageError(QStringLiteral("import wants one FILE or \"-\""));
    const QByteArray bytes = ReadInput(Args[0]);
    std::vector<TServiceProxy> proxies;
    if (json) {
        proxies = ParseImportJson(bytes);
        // The country database is loaded only when at least one record lacks a country code.
        // Records that bring their own code go to AssignCountries along with the rest.
        bool needCountries = false;
        for (const TServiceProxy &p : proxies)
            needCountries = needCountries || p.CountryCode.isEmpty();
        if (needCountries) {
            TCountryDatabase database;
            database.LoadDatabase(QCoreApplication::applicationDirPath());
            AssignCountries(proxies, database);
        }
        Store.PutProxies(proxies);
    } else {
        // QBuffer needs a modifiable byte array, and bytes is const, so the text is read through a
        // copy.
        QByteArray copy = bytes;
        QBuffer buffer(&copy);
        buffer.open(QIODevice::ReadOnly);
        proxies = ParseImportText(buffer);
        // Addresses are added without replacing measured fields already stored, unlike PutProxies
        // in the JSON branch.
        Store.AddAddresses(proxies);
    }
    // The first number counts the records parsed, including ones already in the store. The second
    // is the store's total after the import.
    Print(stdout, QStringLiteral("imported %1 proxies; the store holds %2\n").arg(proxies.size()).arg(Store.Count()));
    return 0;
}

// Unmeasured values show as "-", so a zero is never mistaken for a missing measurement.
QString Cell(const std::optional<double> &v) {
    return v ? FloatToStr(*v) : QStringLiteral("-");
}
QString Cell(const std::optional<bool> &v) {
    return v ? (*v ? QStringLiteral("yes") : QStringLiteral("no")) : QStringLiteral("-");
}

int List(TServiceStore &Store, QStringList Args) {
    const bool json = Args.removeAll(QStringLiteral("--json")) > 0;
    if (!Args.isEmpty())
        throw TUsageError(QStringLiteral("list: unknown option \"%1\"").arg(Args[0]));
    // With --json every record is given the same "now", taken once, so all check ages are measured
    // from one instant.
    const auto proxies = Store.All();
    if (json) {
        QJsonArray array;
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        for (const TServiceProxy &p : proxies)
            array.append(ServiceProxyListJson(p, now));
        Print(stdout, QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Indented)));
        return 0;
    }
    QString out;
    QTextStream s(&out);
    // QString::arg pads to the field width: a negative width pads on the right (left-aligned text)
    // and a positive width on the left (right-aligned numbers). The header and rows use the same
    // widths, so the columns line up.
    s << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10")
             .arg(QStringLiteral("ADDRESS:PORT"), -22)
             .arg(QStringLiteral("PROTO"), -6)
             .arg(QStringLiteral("CC"), -3)
             .arg(QStringLiteral("TYPE"), -12)
             .arg(QStringLiteral("HTTPS"), -5)
             .arg(QStringLiteral("POST"), -4)
             .arg(QStringLiteral("KB/S"), 8)
             .arg(QStringLiteral("PING"), 6)
             .arg(QStringLiteral("UPTIME"), 6)
             .arg(QStringLiteral("SCORE"), 5)
      << '\n';
    for (const TServiceProxy &p : proxies) {
        // An unknown anonymity shows as "-" rather than the name AnonymityName would give it.
        const QString type = p.Anonymity == TAnonymity::Unknown ? QStringLiteral("-") : AnonymityName(p.Anonymity);
        s << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10")
                 .arg(p.Address + u':' + QString::number(p.Port), -22)
                 .arg(ProtocolName(p.Protocol), -6)
                 .arg(p.CountryCode.isEmpty() ? QStringLiteral("-") : p.CountryCode, -3)
                 .arg(type, -12)
                 .arg(Cell(p.Https), -5)
                 .arg(Cell(p.Post), -4)
                 .arg(Cell(p.Speed), 8)
                 .arg(Cell(p.Ping), 6)
                 .arg(Cell(p.Uptime), 6)
                 .arg(FloatToStr(p.Score), 5)
          << '\n';
    }
    // A trailing line counts the stored proxies.
    s << proxies.size() << " proxies\n";
    s.flush();
    Print(stdout, out);
    return 0;
}

// Takes its arguments by const reference, unlike the other commands, so main wraps it in a lambda
// to fit the common command type.
int SetUpdate(TServiceStore &Store, const QStringList &Args) {
    if (Args.size() != 3)
        throw TUsageError(QStringLiteral("set-update wants VERSION MESSAGE LINK"));
    // info starts from the defaults, and ParseVersion overwrites the three numbers. An invalid
    // version is refused before the message and link are checked.
    TUpdateInfo info;
    if (!ParseVersion(Args[0], info))
        throw TUsageError(QStringLiteral("the version must be MAJOR.MINOR.RELEASE, not \"%1\"").arg(Args[0]));
    // The message is checked, then the link. The error names the field, followed by
    // CheckUpdateText's reason.
    for (int i : {1, 2}) {
        const QString why = CheckUpdateText(Args[i]);
        if (!why.isEmpty())
            throw TUsageError(
                QStringLiteral("the %1 %2").arg(i == 1 ? QStringLiteral("message") : QStringLiteral("link"), why));
    }
    info.Message = Args[1];
    info.Link = Args[2];
    ServiceSettings::SaveUpdateInfo(Store, info);
    Print(stdout, QStringLiteral("the update service now announces %1\n").arg(VersionText(info)));
    return 0;
}

// last_fetch and last_success are left out when they never happened. last_error is always present,
// empty when there is none.
QJsonObject ToJson(const TSource &src) {
    QJsonObject o;
    o.insert(QStringLiteral("url"), src.Url);
    o.insert(QStringLiteral("every"), src.EveryMinutes);
    o.insert(QStringLiteral("format"), SourceFormatName(src.Format));
    o.insert(QStringLiteral("next_fetch"), static_cast<double>(src.NextFetch));
    if (src.LastFetch)
        o.insert(QStringLiteral("last_fetch"), static_cast<double>(*src.LastFetch));
    if (src.LastSuccess)
        o.insert(QStringLiteral("last_success"), static_cast<double>(*src.LastSuccess));
    o.insert(QStringLiteral("last_error"), src.LastError);
    o.insert(QStringLiteral("failures"), src.Failures);
    o.insert(QStringLiteral("found"), src.Found);
    return o;
}

// Seconds since 1970, shown as an ISO 8601 UTC date, or "never" when unset.
QString TimeText(const std::optional<qint64> &Seconds) {
    return Seconds ? QDateTime::fromSecsSinceEpoch(*Seconds, Qt::UTC).toString(Qt::ISODate) : QStringLiteral("never");
}

int Source(TServiceStore &Store, QStringList Args) {
    if (Args.isEmpty())
        throw TUsageError(QStringLiteral("source wants add, list or remove"));
    // The action is the first argument; the rest are its options.
    const QString action = Args.takeFirst();
    if (action == u"add") {
        TSource src;
        for (int i = 0; i < Args.size(); ++i) {
            const QString &a = Args[i];
            if (a == u"--every") {
                src.EveryMinutes = ToInt(TakeValue(Args, i), a, 1, 7 * 24 * 60);
            } else if (a == u"--format") {
                const QString name = TakeValue(Args, i);
                if (!SourceFormatFromName(name, src.Format))
                    throw TUsageError(QStringLiteral("--format wants auto, text, service or json, not \"%1\"").arg(name));
            } else if (src.Url.isEmpty() && !a.startsWith(u"--")) {
                src.Url = a;
            } else {
                throw TUsageError(QStringLiteral("source add: unknown option \"%1\"").arg(a));
            }
        }
        // A missing URL leaves the text empty, so it has no http scheme and fails here as well.
        const QUrl url(src.Url, QUrl::StrictMode);
        if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") || url.host().isEmpty())
            throw TUsageError(QStringLiteral("source add wants an http:// or https:// URL, not \"%1\"").arg(src.Url));
        Store.PutSource(src);
        Print(stdout, QStringLiteral("source %1: every %2 minutes, format %3\n")
                          .arg(src.Url)
                          .arg(src.EveryMinutes)
                          .arg(SourceFormatName(src.Format)));
        return 0;
    }
    if (action == u"remove") {
        if (Args.size() != 1)
            throw TUsageError(QStringLiteral("source remove wants one URL"));
        // An unknown URL is reported as an error with status 1 rather than as a usage error.
        if (!Store.RemoveSource(Args[0]))
            throw Exception(QStringLiteral("no source %1 (see \"source list\")").arg(Args[0]));
        Print(stdout, QStringLiteral("removed the source %1\n").arg(Args[0]));
        return 0;
    }
    if (action == u"list") {
        const bool json = Args.removeAll(QStringLiteral("--json")) > 0;
        if (!Args.isEmpty())
            throw TUsageError(QStringLiteral("source list: unknown option \"%1\"").arg(Args[0]));
        const auto sources = Store.Sources();
        if (json) {
            QJsonArray array;
            for (const TSource &src : sources)
                array.append(ToJson(src));
            Print(stdout, QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Indented)));
            return 0;
        }
        QString out;
        for (const TSource &src : sources) {
            out += QStringLiteral("%1\n  every %2 min, %3; last fetch %4, last success %5, %6 proxies\n")
                       .arg(src.Url)
                       .arg(src.EveryMinutes)
                       .arg(SourceFormatName(src.Format), TimeText(src.LastFetch), TimeText(src.LastSuccess))
                       .arg(src.Found);
            // The error line is shown only for a source whose last attempt recorded an error, with
            // the count of failures in a row.
            if (!src.LastError.isEmpty())
                out += QStringLiteral("  last error (%1 in a row): %2\n").arg(src.Failures).arg(src.LastError);
        }
        out += QStringLiteral("%1 sources\n").arg(sources.size());
        Print(stdout, out);
        return 0;
    }
    throw TUsageError(QStringLiteral("source wants add, list or remove, not \"%1\"").arg(action));
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    try {
        QString dbPath;
        // --db is taken out wherever it stands, before or after the command, and the last one
        // given wins. i is not advanced after a removal, because the next argument has moved into
        // slot i.
        for (int i = 0; i < args.size();) {
            if (args[i] == u"--db") {
                if (i + 1 >= args.size())
                    throw TUsageError(QStringLiteral("--db needs a value"));
                dbPath = args[i + 1];
                args.remove(i, 2);
            } else {
                ++i;
            }
        }
        // With no arguments at all, the usage goes to stderr with status 1. An explicit --help, -h
        // or "help" as the first argument sends it to stdout with status 0.
        if (args.isEmpty() || args[0] == u"--help" || args[0] == u"-h" || args[0] == u"help") {
            Print(args.isEmpty() ? stderr : stdout,
                  QString::fromUtf8(kUsage).arg(ServiceEndpoints::DefaultServiceBaseUrl().mid(7),
                                                TServiceStore::DefaultPath()));
            return args.isEmpty() ? 1 : 0;
        }
        if (args[0] == u"--version") {
            Print(stdout, QStringLiteral("relayvane-service " RELAYVANE_VERSION "\n"));
            return 0;
        }
        // The command name is removed, so each command sees only its own options.
        const QString command = args.takeFirst();
        using TCommand = int (*)(TServiceStore &, QStringList);
        TCommand run = nullptr;
        if (command == u"serve")
            run = Serve;
        else if (command == u"import")
            run = Import;
        else if (command == u"list")
            run = List;
        else if (command == u"check")
            run = Check;
        else if (command == u"source")
            run = Source;
        else if (command == u"set-update")
            run = [](TServiceStore &s, QStringList a) { return SetUpdate(s, a); };
        else
            throw TUsageError(QStringLiteral("unknown command \"%1\" (see --help)").arg(command));
        if (WantsHelp(args)) {
            // Help needs no store: answer before one is opened (or created).
            const char *help = command == u"serve"    ? kServeHelp
                               : command == u"import" ? kImportHelp
                               : command == u"list"   ? kListHelp
                               : command == u"source" ? kSourceHelp
                               : command == u"check"  ? kCheckHelp
                                                      : kSetUpdateHelp;
            QString text = QString::fromUtf8(help);
            // The check-options block is built for both texts, but its judge default depends on
            // the command. Under serve it is this service's own address; under check it is the
            // service base URL.
            const QString checkOptions =
                QString::fromUtf8(kCheckOptionsHelp)
                    .arg(help == kServeHelp ? QStringLiteral("this service's own address, or --public-url")
                                            : ServiceBaseUrl() + QStringLiteral(" (RELAYVANE_SERVICE)"));
            // Serve help takes two values, its listen default and the check block. Check help
            // takes only the block. The other help texts are printed unchanged.
            if (help == kServeHelp)
                text = text.arg(ServiceEndpoints::DefaultServiceBaseUrl().mid(7), checkOptions);
            else if (help == kCheckHelp)
                text = text.arg(checkOptions);
            Print(stdout, text);
            return 0;
        }
        // The store is opened only once a real command runs: the default path unless --db was
        // given, an SQLite file or a PostgreSQL URI, as the usage text describes.
        const std::unique_ptr<TServiceStore> store =
            TServiceStore::Open(dbPath.isEmpty() ? TServiceStore::DefaultPath() : dbPath);
        return run(*store, args);
    } catch (const Exception &e) {
        Print(stderr, QStringLiteral("relayvane-service: %1\n").arg(e.Message()));
        return 1;
    } catch (const std::exception &e) {
        Print(stderr, QStringLiteral("relayvane-service: %1\n").arg(QString::fromUtf8(e.what())));
        return 1;
    }
}
