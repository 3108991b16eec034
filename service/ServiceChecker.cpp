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
#include <memory>

namespace {

std::optional<bool> Tri(TProxtData::TTriState Value) {
    if (Value == TProxtData::tsTrue)
        return true;
    if (Value == TProxtData::tsFalse)
        return false;
    return std::nullopt;
}

TCheckResult ResultOf(const TServiceProxy &Stored, const TProxtData &Record) {
    TCheckResult r;
    r.Proxy.Address = Stored.Address;
    r.Proxy.Port = Stored.Port;
    r.Proxy.CountryCode = Stored.CountryCode;
    r.Proxy.CountryName = Stored.CountryName;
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
        http.SetOnWork([](qint64 Received, qint64) { return Received < 4096; });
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

TCheckRoundReport RunCheckRound(TServiceStore &Store, const TCheckRoundOptions &Options) {
    TCheckRoundReport report;
    report.Started = QDateTime::currentSecsSinceEpoch();
    const std::vector<TServiceProxy> due = Store.DueForCheck(report.Started, Options.RecheckMinutes, Options.BatchSize);
    report.Due = static_cast<int>(due.size());
    if (due.empty()) {
        report.Pruned = Store.Prune(report.Started, Options.PruneAfterDays, Options.UptimeWindowDays);
        report.Ended = QDateTime::currentSecsSinceEpoch();
        return report;
    }
    if (!JudgeHealthy(Options.JudgeUrl, &report.JudgeError)) {
        report.JudgeHealthy = false;
        report.Ended = QDateTime::currentSecsSinceEpoch();
        return report;
    }
    if (!due.empty()) {
        TCheckerSites sites = Options.Sites;
        if (!Options.JudgeUrl.isEmpty())
            sites.Judges = {JudgeTestUrl(Options.JudgeUrl)};
        std::vector<std::unique_ptr<TProxtData>> records;
        TKvProxyTest test;
        RegisterCheckerSites(test, sites);
        for (const TServiceProxy &p : due) {
            auto record = std::make_unique<TProxtData>();
            record->SetIP(p.Address);
            record->SetPort(p.Port);
            test.AddProxyServer(record.get());
            records.push_back(std::move(record));
        }
        QSet<const TProxtData *> finished;
        int alive = 0;
        bool stopping = false;
        test.SetOnProxyTest([&](QObject *, TProxtData *Proxy, TChackAction Action) {
            if (!Proxy || Action != caDone || finished.contains(Proxy) || stopping)
                return; // after a stop, what the forced end reports is not a result
            finished.insert(Proxy);
            alive += Proxy->Alive() == TProxtData::tsTrue ? 1 : 0;
            if (Options.Progress)
                Options.Progress(static_cast<int>(finished.size()), report.Due, alive);
        });
        QEventLoop loop;
        bool ended = false;
        test.SetOnJobEnd([&](QObject *) {
            ended = true;
            loop.quit();
        });
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (Options.Stop && *Options.Stop && !stopping) {
                stopping = true;
                test.StopTest(true, 2000);
            }
        });
        watch.start(100);
        test.CheckProxyServer(TTests{ttDeadOrAlive, ttTest1, ttHttps, ttSpeed}, Options.TimeoutMs,
                              Options.SpeedTimeoutMs, static_cast<quint8>(std::clamp(Options.Threads, 1, 255)));
        if (!ended)
            loop.exec();
        watch.stop();

        // A judge that went down during the round makes its failures worthless.
        if (!JudgeHealthy(Options.JudgeUrl, &report.JudgeError)) {
            report.JudgeHealthy = false;
            report.Ended = QDateTime::currentSecsSinceEpoch();
            return report;
        }
        std::vector<TCheckResult> results;
        for (size_t i = 0; i < due.size(); ++i) {
            if (!finished.contains(records[i].get()))
                continue; // cut short by a stop: neither passed nor failed
            results.push_back(ResultOf(due[i], *records[i]));
            report.Alive += results.back().Alive ? 1 : 0;
        }
        report.Checked = static_cast<int>(results.size());
        Store.SaveChecks(results, QDateTime::currentSecsSinceEpoch(), Options.UptimeWindowDays);
    }
    report.Pruned = Store.Prune(QDateTime::currentSecsSinceEpoch(), Options.PruneAfterDays, Options.UptimeWindowDays);
    report.Ended = QDateTime::currentSecsSinceEpoch();
    Store.SetSetting(QLatin1String(ServiceSettings::kLastRoundEnd), QString::number(report.Ended));
    return report;
}
