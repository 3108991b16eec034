/*
 * Runs the service's check rounds. RunCheckRound claims due proxies from the store a batch at a
 * time under a lease, asks JudgeHealthy before the first batch and after each one, and hands each
 * batch to CheckBatch. CheckBatch drives the checker's tests on a local event loop, and ResultOf
 * turns each finished test record into a TCheckResult. A batch's results are saved only when the
 * judge still answers after it; otherwise the owner's claims are released and the round returns at
 * once with JudgeHealthy false, without pruning.
 */
#include "service/ServiceChecker.h"

#include "catalogue/Marlo.Common.ProxyList.h"
#include "checker/Marlo.Common.ProxyTest.h"
#include "platform/HttpClient.h"
#include "service/ServiceServer.h"
#include "service/ServiceStore.h"

#include <QDateTime>
#include <QEventLoop>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <algorithm>
#include <limits>
#include <memory>
#include <set>

namespace {

// Maps the tests' three-way state to an optional: tsTrue and tsFalse become true and false, and
// any other state stays unknown.
std::optional<bool> Tri(TProxtData::TTriState Value) {
    if (Value == TProxtData::tsTrue)
        return true;
    if (Value == TProxtData::tsFalse)
        return false;
    return std::nullopt;
}

// Address, port, country and credentials come from the stored proxy, but the protocol comes from
// the test record. A dead proxy returns with only those fields set. For a live one, anonymity is
// taken from the first of elite, anonymous or transparent that is true, and stays at its default
// when none is. A negative speed or ping leaves the field unset; speed is divided by 1024, so
// 204800 becomes 200.
TCheckResult ResultOf(const TServiceProxy &Stored, const TProxtData &Record) {
    TCheckResult r;
    r.Proxy.Address = Stored.Address;
    r.Proxy.Port = Stored.Port;
    r.Proxy.CountryCode = Stored.CountryCode;
    r.Proxy.CountryName = Stored.CountryName;
    // The check may have found that a proxy its list did not label speaks SOCKS.
    r.Proxy.Protocol = Record.Protocol();
    r.Proxy.User = Stored.User;
    r.Proxy.Password = Stored.Password;
    r.Alive = Record.Alive() == TProxtData::tsTrue;
    if (!r.Alive)
        return r;
    if (Record.Elite() == TProxtData::tsTrue)
        r.Proxy.Anonymity = TAnonymity::Elite;
    else if (Record.Anonymous() == TProxtData::tsTrue)
        r.Proxy.Anonymity = TAnonymity::Anonymous;
    else if (Record.Tranparent() == TProxtData::tsTrue)
        r.Proxy.Anonymity = TAnonymity::Transparent;
    r.Proxy.Https = Tri(Record.HttpsGet());
    r.Proxy.Post = Tri(Record.HttpPost());
    if (Record.Speed() >= 0)
        r.Proxy.Speed = Record.Speed() / 1024.0;
    if (Record.Ping() >= 0)
        r.Proxy.Ping = Record.Ping();
    return r;
}

} // namespace

QString JudgeTestUrl(const QString &JudgeUrl) {
    QString url = JudgeUrl;
    if (url.endsWith(QLatin1String(".php")))
        return url;
    while (url.endsWith(u'/'))
        url.chop(1);
    return url + QStringLiteral("/type.php");
}

bool JudgeHealthy(const QString &JudgeUrl, QString *Error) {
    try {
        THttpClient http;
        http.SetConnectTimeout(5000);
        http.SetReadTimeout(5000);
        http.SetConnectionClose(true);
        // The work callback answers true only while fewer than 4096 bytes have arrived.
        http.SetOnWork([](qint64 Received, qint64) { return Received < 4096; });
        // The reply is split on LF or CRLF with empty lines dropped; the judge counts as healthy
        // only when the second remaining line parses as a number. Any Exception from the client is
        // reported as the judge being down.
        const QStringList lines = QString::fromUtf8(http.Get(JudgeTestUrl(JudgeUrl) + QStringLiteral("?showip="))).split(
            QRegularExpression(QStringLiteral("\r?\n")), Qt::SkipEmptyParts);
        bool number = false;
        if (lines.size() >= 2)
            lines.at(1).toDouble(&number);
        if (!number) {
            if (Error)
                *Error = QStringLiteral("the judge %1 did not answer as a judge").arg(JudgeTestUrl(JudgeUrl));
            return false;
        }
        return true;
    } catch (const Exception &e) {
        if (Error)
            *Error = QStringLiteral("the judge %1 is down: %2").arg(JudgeTestUrl(JudgeUrl), e.Message());
        return false;
    }
}

namespace {

/// Runs the checker's tests over Due; the results of the proxies whose tests ended (a stop leaves
/// the rest out). Done and Alive count on across the batches of a round, for the progress line.
std::vector<TCheckResult> CheckBatch(const std::vector<TServiceProxy> &Due, const TCheckRoundOptions &Options,
                                     int &Done, int Total, int &Alive) {
    TCheckerSites sites = Options.Sites;
    if (!Options.JudgeUrl.isEmpty())
        sites.Judges = {JudgeTestUrl(Options.JudgeUrl)};
    // The records live in unique_ptrs so the raw pointers given to the test stay valid until the
    // results are read; records[i] always belongs to Due[i].
    std::vector<std::unique_ptr<TProxtData>> records;
    TKvProxyTest test;
    RegisterCheckerSites(test, sites);
    for (const TServiceProxy &p : Due) {
        auto record = std::make_unique<TProxtData>();
        record->SetIP(p.Address);
        record->SetPort(p.Port);
        record->SetProtocol(p.Protocol);
        record->SetUser(p.User);
        record->SetPassword(p.Password);
        test.AddProxyServer(record.get());
        records.push_back(std::move(record));
    }
    // A proxy counts once even if caDone is reported for it again, and nothing is counted once
    // stopping is set.
    QSet<const TProxtData *> finished;
    bool stopping = false;
    test.SetOnProxyTest([&](QObject *, TProxtData *Proxy, TChackAction Action) {
        if (!Proxy || Action != caDone || finished.contains(Proxy) || stopping)
            return; // after a stop, what the forced end reports is not a result
        finished.insert(Proxy);
        ++Done;
        Alive += Proxy->Alive() == TProxtData::tsTrue ? 1 : 0;
        if (Options.Progress)
            Options.Progress(Done, Total, Alive);
    });
    QEventLoop loop;
    // If the job ends inside CheckProxyServer, quit() runs before any exec(), so a later exec()
    // would wait forever; the ended flag skips it.
    bool ended = false;
    test.SetOnJobEnd([&](QObject *) {
        ended = true;
        loop.quit();
    });
    // Polls Stop every 100 ms; only the first poll that sees it set calls StopTest, with a 2000 ms
    // grace.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (Options.Stop && *Options.Stop && !stopping) {
            stopping = true;
            test.StopTest(true, 2000);
        }
    });
    watch.start(100);
    test.CheckProxyServer(TTests{ttDeadOrAlive, ttTest1, ttHttps, ttSpeed}, Options.TimeoutMs, Options.SpeedTimeoutMs,
                          static_cast<quint8>(std::clamp(Options.Threads, 1, 255)));
    if (!ended)
        loop.exec();
    watch.stop();
    std::vector<TCheckResult> results;
    // Only finished proxies produce results, kept in Due's order.
    for (size_t i = 0; i < Due.size(); ++i)
        if (finished.contains(records[i].get()))
            results.push_back(ResultOf(Due[i], *records[i]));
    return results;
}

} // namespace

TCheckRoundReport RunCheckRound(TServiceStore &Store, const TCheckRoundOptions &Options) {
    TCheckRoundReport report;
    report.Started = QDateTime::currentSecsSinceEpoch();
    const QString owner = Options.Owner.isEmpty() ? TServiceStore::InstanceName() + QStringLiteral("/checks")
                                                  : Options.Owner;
    // A BatchSize of zero or less means no cap on the round.
    const int most = Options.BatchSize > 0 ? Options.BatchSize : std::numeric_limits<int>::max();
    // Without a ClaimSize, four claims per thread are taken: 50 threads give 200. The size is
    // never more than the round's cap.
    const int claimSize = std::min(Options.ClaimSize > 0 ? Options.ClaimSize : 4 * std::max(Options.Threads, 1), most);
    // The round claims its work a batch at a time, so instances sharing the store share the round:
    // each batch is held under a lease while it is checked and let go when it is stored.
    std::set<std::pair<QString, int>> seen;
    int done = 0, alive = 0;
    bool judgeAsked = false;
    // The round ends when the cap is reached, Stop is set, or a claim brings nothing new.
    while (report.Due < most && !(Options.Stop && *Options.Stop)) {
        std::vector<TServiceProxy> due =
            Store.ClaimForCheck(owner, QDateTime::currentSecsSinceEpoch(), Options.RecheckMinutes,
                                std::min(claimSize, most - report.Due), Options.LeaseSeconds);
        // With no wait before a recheck, what this round stored is due again: not in this round.
        std::erase_if(due, [&](const TServiceProxy &p) { return seen.count({p.Address, p.Port}) > 0; });
        if (due.empty())
            break;
        // The judge is first asked only once a claim returns work, so a round with nothing due
        // sends no request to it.
        if (!judgeAsked) {
            judgeAsked = true;
            if (!JudgeHealthy(Options.JudgeUrl, &report.JudgeError)) {
                Store.ReleaseClaims(owner);
                report.JudgeHealthy = false;
                report.Ended = QDateTime::currentSecsSinceEpoch();
                return report;
            }
        }
        for (const TServiceProxy &p : due)
            seen.insert({p.Address, p.Port});
        report.Due += static_cast<int>(due.size());
        // Total is the running sum of claimed proxies, so the progress total grows with each
        // batch.
        std::vector<TCheckResult> results = CheckBatch(due, Options, done, report.Due, alive);
        // A judge that went down during the batch makes its failures worthless.
        if (!JudgeHealthy(Options.JudgeUrl, &report.JudgeError)) {
            Store.ReleaseClaims(owner);
            report.JudgeHealthy = false;
            report.Ended = QDateTime::currentSecsSinceEpoch();
            return report;
        }
        for (const TCheckResult &r : results)
            report.Alive += r.Alive ? 1 : 0;
        report.Checked += static_cast<int>(results.size());
        Store.SaveChecks(results, QDateTime::currentSecsSinceEpoch(), Options.UptimeWindowDays);
        // The while condition then sees Stop and ends the round.
        if (results.size() < due.size())
            Store.ReleaseClaims(owner); // cut short by a stop
    }
    // Prune runs after a stop too; the last round end is recorded only when something was due.
    report.Pruned = Store.Prune(QDateTime::currentSecsSinceEpoch(), Options.PruneAfterDays, Options.UptimeWindowDays);
    report.Ended = QDateTime::currentSecsSinceEpoch();
    if (report.Due > 0)
        Store.SetSetting(QLatin1String(ServiceSettings::kLastRoundEnd), QString::number(report.Ended));
    return report;
}
