/*
 * Turns list sources into stored proxies. FetchSource makes a conditional GET bounded by size,
 * time and the stop flag, and ParseSourceBody reads the body as JSON, as the list service's reply
 * or as free text. RunDueSources ties the two together: it claims one due source at a time under a
 * lease and stores what was found. It then writes back the source's validators, schedule and
 * failure count, and after failures it backs off exponentially.
 */
#include "service/SourceFetcher.h"

#include "catalogue/Marlo.Common.ProxyList.h"
#include "platform/Compression.h"
#include "platform/HttpClient.h"
#include "service/ServiceImport.h"
#include "service/ServiceStore.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>

namespace {

TSourceFormat Detect(const QByteArray &Body) {
    if (LooksLikeZlib(Body))
        return TSourceFormat::Service;
    const QByteArray start = Body.left(64).trimmed();
    if (start.startsWith('[') || start.startsWith('{'))
        return TSourceFormat::Json;
    // The inflated reply: "address|port|CODE|..." lines, or its "Error|message|link|".
    static const QRegularExpression serviceLine(QStringLiteral("^(\\d{1,3}(\\.\\d{1,3}){3}\\|\\d{1,5}\\||Error\\|)"));
    if (serviceLine.match(QString::fromLatin1(start)).hasMatch())
        return TSourceFormat::Service;
    return TSourceFormat::Text;
}

// Keeps only IPv4 records with a port in 1..65535 and copies the address, port, protocol and
// credentials. RunDueSources assigns countries afterwards from the database it keeps loaded.
std::vector<TServiceProxy> FromCollection(const TProxyCollection &Collection) {
    std::vector<TServiceProxy> out;
    out.reserve(static_cast<size_t>(Collection.Count()));
    for (int i = 0; i < Collection.Count(); ++i) {
        const TProxtData *r = Collection.Items(i);
        if (!IsIPv4Address(r->IP()) || r->Port() < 1 || r->Port() > 65535)
            continue;
        TServiceProxy p;
        p.Address = r->IP();
        p.Port = r->Port();
        p.Protocol = r->Protocol();
        p.User = r->User();
        p.Password = r->Password();
        out.push_back(std::move(p));
    }
    return out;
}

// The list collection the parsers fill, without a country database of its own (the caller gives
// countries from the one it keeps loaded).
struct TParseCollection : TProxyCollection {
    TParseCollection() {
        SetNoDuplicates(true);
        SetCountryDatabase(std::make_unique<TCountryDatabase>());
    }
};

class TErrorSink : public IWarningSink {
public:
    // Only the last warning is kept; the second argument is ignored.
    void ShowWarningMessage(const QString &Msg, const QString &) override { Message = Msg; }
    QString Message;
};

// Public lists publish objects with the address under one of a few names and the port as a
// number or a text; records without a usable pair are passed over.
std::vector<TServiceProxy> ParseJsonList(const QByteArray &Body) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(Body, &error);
    if (error.error != QJsonParseError::NoError)
        throw Exception(QStringLiteral("JSON: %1 at offset %2").arg(error.errorString()).arg(error.offset));
    QJsonArray records;
    if (doc.isArray()) {
        records = doc.array();
    } else {
        const QJsonObject top = doc.object();
        for (const char *key : {"proxies", "data", "list"}) {
            if (top.value(QLatin1String(key)).isArray()) {
                records = top.value(QLatin1String(key)).toArray();
                break;
            }
        }
        // An object with a "proxies" key yields an empty list rather than an error. So {"proxies":
        // []} reads as no proxies, while {} or {"data": []} is refused.
        if (records.isEmpty() && !top.contains(QStringLiteral("proxies")))
            throw Exception(QStringLiteral("JSON: expected an array of proxies"));
    }
    std::vector<TServiceProxy> out;
    QSet<QString> seen;
    for (const QJsonValue &value : records) {
        TServiceProxy p;
        if (value.isString()) {
            // "ip:port", or "socks5://ip:port" as lists of one protocol publish them.
            QString text = value.toString().trimmed();
            const qsizetype scheme = text.indexOf(QStringLiteral("://"));
            if (scheme > 0) {
                if (!TProxtData::ProtocolFromScheme(QStringView(text).left(scheme), p.Protocol))
                    continue;
                text.remove(0, scheme + 3);
            }
            p.Address = text.section(u':', 0, 0);
            p.Port = text.section(u':', 1, 1).toInt();
        } else if (value.isObject()) {
            const QJsonObject o = value.toObject();
            for (const char *key : {"address", "ip", "host"}) {
                if (o.value(QLatin1String(key)).isString()) {
                    p.Address = o.value(QLatin1String(key)).toString().trimmed();
                    break;
                }
            }
            const QJsonValue port = o.value(QStringLiteral("port"));
            // A missing port reads as an empty text, hence 0, and the record is dropped below.
            p.Port = port.isDouble() ? port.toInt() : port.toString().trimmed().toInt();
            // "protocol": "socks5", or "protocols": ["socks4", "socks5"] (the first one this
            // program speaks). Such lists call an HTTP proxy that tunnels CONNECT "https"; a
            // record that names only words this program does not speak is left out.
            QStringList named;
            if (o.value(QStringLiteral("protocol")).isString())
                named << o.value(QStringLiteral("protocol")).toString().trimmed();
            for (const QJsonValue &v : o.value(QStringLiteral("protocols")).toArray())
                named << v.toString().trimmed();
            if (!named.isEmpty()) {
                const auto known = std::find_if(named.cbegin(), named.cend(), [&p](const QString &word) {
                    if (word.compare(u"https", Qt::CaseInsensitive) == 0) {
                        p.Protocol = ppHttp;
                        return true;
                    }
                    return TProxtData::ProtocolFromScheme(word, p.Protocol);
                });
                if (known == named.cend())
                    continue;
            }
            // There is no break here, so when both user and username are strings, username wins.
            for (const char *key : {"user", "username"})
                if (o.value(QLatin1String(key)).isString())
                    p.User = o.value(QLatin1String(key)).toString();
            if (o.value(QStringLiteral("password")).isString())
                p.Password = o.value(QStringLiteral("password")).toString();
        }
        if (!IsIPv4Address(p.Address) || p.Port < 1 || p.Port > 65535)
            continue;
        // The first record for an address and port is kept. Later ones with the same pair are
        // dropped even if their protocol or credentials differ.
        if (!seen.contains(p.Address + u':' + QString::number(p.Port))) {
            seen.insert(p.Address + u':' + QString::number(p.Port));
            out.push_back(std::move(p));
        }
    }
    return out;
}

} // namespace

std::vector<TServiceProxy> ParseSourceBody(const QByteArray &Body, TSourceFormat Format) {
    if (Format == TSourceFormat::Auto)
        Format = Detect(Body);
    switch (Format) {
    case TSourceFormat::Json:
        return ParseJsonList(Body);
    case TSourceFormat::Service: {
        QByteArray text = Body;
        if (LooksLikeZlib(Body)) {
            try {
                // The inflated size is bounded at 256 << 20 bytes (256 MiB). A failing stream is
                // rethrown with a message that names zlib.
                text = ZInflate(Body, qsizetype(256) << 20);
            } catch (const Exception &e) {
                throw Exception(QStringLiteral("not a valid zlib stream (%1)").arg(e.Message()));
            }
        }
        TParseCollection collection;
        TErrorSink sink;
        collection.SetWarningSink(&sink);
        collection.ParseTextVIP(text, nullptr);
        // Any warning the parser raised is taken as the list service answering with an error. It
        // is rethrown, so RunDueSources records the fetch as failed.
        if (!sink.Message.isEmpty())
            throw Exception(QStringLiteral("the list service answered: %1").arg(sink.Message));
        return FromCollection(collection);
    }
    default: {
        TParseCollection collection;
        collection.ParseText(Body, nullptr);
        return FromCollection(collection);
    }
    }
}

TSourceFetch FetchSource(const TSource &Source, const TSourceLimits &Limits) {
    TSourceFetch fetch;
    THttpClient http;
    // Redirects are followed at most five times. The validators of the last read make the request
    // conditional, so an unchanged list can answer 304 without a body.
    http.SetHandleRedirects(true);
    http.SetRedirectMaximum(5);
    http.SetConnectTimeout(Limits.ConnectTimeoutMs);
    http.SetReadTimeout(Limits.InactivityTimeoutMs);
    http.SetConnectionClose(true);
    if (!Source.ETag.isEmpty())
        http.CustomHeaders().append("If-None-Match: " + Source.ETag);
    if (!Source.LastModified.isEmpty())
        http.CustomHeaders().append("If-Modified-Since: " + Source.LastModified);
    QElapsedTimer clock;
    clock.start();
    bool tooLarge = false;
    bool tooSlow = false;
    // Called as data arrives; returning false ends the transfer. The transfer ends when Received
    // or the announced Total exceeds MaxBytes, when the whole time passes TotalTimeoutMs, or when
    // the stop flag is set; the two flags record which limit it was.
    http.SetOnWork([&](qint64 Received, qint64 Total) {
        tooLarge = Received > Limits.MaxBytes || Total > Limits.MaxBytes;
        tooSlow = clock.elapsed() > Limits.TotalTimeoutMs;
        return !tooLarge && !tooSlow && !(Limits.Stop && *Limits.Stop);
    });
    try {
        fetch.Body = http.Get(Source.Url);
    } catch (const EHttpClientError &e) {
        // The flags turn the client's abort into a readable reason, for example "the list took
        // longer than 30 s" for a TotalTimeoutMs of 30000. A stop or any other client error keeps
        // the client's own message.
        fetch.Error = tooLarge  ? QStringLiteral("the list is larger than %1 bytes").arg(Limits.MaxBytes)
                      : tooSlow ? QStringLiteral("the list took longer than %1 s").arg(Limits.TotalTimeoutMs / 1000)
                                : e.Message();
        return fetch;
    } catch (const Exception &e) {
        fetch.Error = e.Message();
        return fetch;
    }
    if (http.ResponseCode() == 304) {
        fetch.Outcome = TSourceFetch::NotModified;
        fetch.ETag = Source.ETag;
        fetch.LastModified = Source.LastModified;
        return fetch;
    }
    // Any other status, including other 2xx codes, is reported as an error.
    if (http.ResponseCode() != 200) {
        fetch.Error = QStringLiteral("HTTP status %1").arg(http.ResponseCode());
        return fetch;
    }
    fetch.Outcome = TSourceFetch::Fetched;
    fetch.ETag = http.ResponseHeader("ETag");
    fetch.LastModified = http.ResponseHeader("Last-Modified");
    return fetch;
}

std::vector<TSourceReport> RunDueSources(TServiceStore &Store, const TCountryDatabase *Countries, qint64 Now,
                                         const TSourceLimits &Limits) {
    std::vector<TSourceReport> reports;
    const QString owner = Limits.Owner.isEmpty() ? TServiceStore::InstanceName() + QStringLiteral("/sources")
                                                 : Limits.Owner;
    // One source claimed at a time, held for as long as its fetch may take and a minute more, so
    // instances sharing the store never fetch one source twice.
    const int lease = Limits.TotalTimeoutMs / 1000 + 60;
    while (!(Limits.Stop && *Limits.Stop)) {
        // A source is claimed one at a time, and the loop ends when nothing due is left. Example
        // lease: a TotalTimeoutMs of 30000 gives 30 + 60 = 90 s.
        const std::vector<TSource> claimed = Store.ClaimDueSources(owner, Now, 1, lease);
        if (claimed.empty())
            break;
        TSource source = claimed.front();
        TSourceReport report;
        report.Url = source.Url;
        TSourceFetch fetch = FetchSource(source, Limits);
        // When stopped mid-fetch, the claim is released and nothing is saved, so NextFetch is
        // unchanged and the source is still due next time.
        if (Limits.Stop && *Limits.Stop) {
            Store.ReleaseClaims(owner);
            break; // cut short by the stop: neither a failure nor a success
        }
        if (fetch.Outcome == TSourceFetch::Fetched) {
            try {
                std::vector<TServiceProxy> proxies = ParseSourceBody(fetch.Body, source.Format);
                if (Countries)
                    AssignCountries(proxies, *Countries);
                // Added is the growth of the store's row count, so proxies already stored count in
                // Found but not in Added.
                const int before = Store.Count();
                Store.AddAddresses(proxies);
                report.Found = static_cast<int>(proxies.size());
                report.Added = Store.Count() - before;
                source.Found = report.Found;
                source.ETag = fetch.ETag;
                source.LastModified = fetch.LastModified;
            } catch (const Exception &e) {
                // A body that cannot be read is handled as a failed fetch and takes the back-off
                // below. Its validators are not kept, so the next fetch asks for the full list
                // again.
                fetch.Outcome = TSourceFetch::Failed;
                fetch.Error = QStringLiteral("cannot read the list: %1").arg(e.Message());
            }
        }
        report.Outcome = fetch.Outcome;
        report.Error = fetch.Error;
        // Now is taken once per call, so every source in this pass is stamped and scheduled from
        // the same time, however long the earlier fetches took.
        source.LastFetch = Now;
        if (fetch.Outcome == TSourceFetch::Failed) {
            // Back-off: the base wait, doubled for each failure in a row, never beyond the schedule.
            ++source.Failures;
            const qint64 every = qint64(source.EveryMinutes) * 60;
            // Example with RetryBaseSeconds 60 and EveryMinutes 60: failures 1, 2 and 3 wait 60,
            // 120 and 240 s, and from the seventh failure on the 3840 s wait is capped at 3600.
            // The shift stops at 20, so it cannot overflow.
            const qint64 wait = std::min<qint64>(every, qint64(Limits.RetryBaseSeconds)
                                                           << std::min(source.Failures - 1, 20));
            // The wait is at least one second, so a zero base or a zero schedule still moves the
            // next fetch forward.
            source.NextFetch = Now + std::max<qint64>(1, wait);
            source.LastError = fetch.Error;
        } else {
            // A fetched list and an unchanged one both count as success: the failure count resets
            // and the next fetch follows the schedule.
            source.Failures = 0;
            source.LastError.clear();
            source.LastSuccess = Now;
            source.NextFetch = Now + qint64(source.EveryMinutes) * 60;
        }
        Store.SaveSourceState(source);
        reports.push_back(std::move(report));
    }
    return reports;
}
