/*
 * Turns import input into TServiceProxy records. ParseImportJson validates every JSON record
 * through ReadRecord and its helpers, which raise an Exception naming the record and field at the
 * first fault. ParseImportText uses the catalogue's parser with duplicates dropped and silently
 * skips entries whose address or port is not real. AssignCountries fills in a country only where a
 * record still has no code, so it is meant to run after either parser.
 */
#include "service/ServiceImport.h"

#include "catalogue/Marlo.Common.ProxyList.h"
#include "geoip/CountryDatabase.h"
#include "platform/SysUtils.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

namespace {

// Index is zero-based and the message counts from one, so the third record reads "JSON record 3".
[[noreturn]] void Bad(int Index, const QString &What) {
    throw Exception(QStringLiteral("JSON record %1: %2").arg(Index + 1).arg(What));
}

// An absent or null field gives unknown; anything else must be a finite number from Min to Max,
// both bounds included.
std::optional<double> OptNumber(const QJsonObject &o, const QString &Key, int Index, double Min, double Max) {
    const QJsonValue v = o.value(Key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isDouble() || !std::isfinite(v.toDouble()) || v.toDouble() < Min || v.toDouble() > Max)
        Bad(Index, QStringLiteral("\"%1\" must be a number from %2 to %3").arg(Key).arg(Min).arg(Max));
    return v.toDouble();
}

std::optional<bool> OptBool(const QJsonObject &o, const QString &Key, int Index) {
    const QJsonValue v = o.value(Key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isBool())
        Bad(Index, QStringLiteral("\"%1\" must be true or false").arg(Key));
    return v.toBool();
}

QString OptText(const QJsonObject &o, const QString &Key, int Index) {
    const QJsonValue v = o.value(Key);
    if (v.isUndefined() || v.isNull())
        return QString();
    if (!v.isString())
        Bad(Index, QStringLiteral("\"%1\" must be a text").arg(Key));
    // Names travel inside one reply line: no line breaks, bars or other control characters.
    QString text = v.toString();
    // Each control character and bar becomes a space before trimming, so "  a|b\n" ends up as "a
    // b".
    for (QChar &c : text) {
        if (c.unicode() < 32 || c == u'|')
            c = u' ';
    }
    return text.trimmed();
}

// Credentials are kept exactly as given (blanks and all), but must be texts.
QString Credential(const QJsonObject &o, const QString &Key, int Index) {
    const QJsonValue v = o.value(Key);
    if (v.isUndefined() || v.isNull())
        return QString();
    if (!v.isString())
        Bad(Index, QStringLiteral("\"%1\" must be a text").arg(Key));
    return v.toString();
}

TServiceProxy ReadRecord(const QJsonValue &Value, int Index) {
    if (!Value.isObject())
        Bad(Index, QStringLiteral("not an object"));
    const QJsonObject o = Value.toObject();
    TServiceProxy p;
    // "address" wins when both keys are present; with neither, the empty text fails the IPv4
    // check.
    p.Address =
        OptText(o, o.contains(QStringLiteral("address")) ? QStringLiteral("address") : QStringLiteral("ip"), Index);
    if (!IsIPv4Address(p.Address))
        Bad(Index, QStringLiteral("\"address\" must be a dotted IPv4 address"));
    const QJsonValue port = o.value(QStringLiteral("port"));
    // The port must be a JSON number that is whole and in range: 8080.5 and the text "8080" are
    // both rejected.
    if (!port.isDouble() || port.toDouble() != std::floor(port.toDouble()) || port.toDouble() < 1 ||
        port.toDouble() > 65535)
        Bad(Index, QStringLiteral("\"port\" must be a whole number from 1 to 65535"));
    p.Port = port.toInt();

    const QString type = OptText(o, QStringLiteral("type"), Index);
    // An empty or missing type leaves the anonymity at its default.
    if (!type.isEmpty() && !AnonymityFromName(type, p.Anonymity))
        Bad(Index, QStringLiteral("\"type\" must be \"transparent\", \"anonymous\" or \"elite\""));
    p.Https = OptBool(o, QStringLiteral("https"), Index);
    p.Post = OptBool(o, QStringLiteral("post"), Index);
    p.Speed = OptNumber(o, QStringLiteral("speed"), Index, 0, 1e12);
    p.Ping = OptNumber(o, QStringLiteral("ping"), Index, 0, 1e6);
    p.Uptime = OptNumber(o, QStringLiteral("uptime"), Index, 0, 100);
    p.UptimeHours = OptNumber(o, QStringLiteral("uptime_hours"), Index, 0, 1e9);

    const QJsonValue last = o.value(QStringLiteral("last_check"));
    // A text is read as an ISO 8601 date with optional milliseconds; otherwise a number from 0 to
    // 1e11 is truncated to whole seconds, and any other type is rejected by OptNumber.
    if (last.isString()) {
        const QDateTime when = QDateTime::fromString(last.toString(), Qt::ISODateWithMs);
        if (!when.isValid())
            Bad(Index, QStringLiteral("\"last_check\" is not an ISO 8601 date"));
        p.LastCheck = when.toSecsSinceEpoch();
    } else if (auto secs = OptNumber(o, QStringLiteral("last_check"), Index, 0, 1e11)) {
        p.LastCheck = static_cast<qint64>(*secs);
    }

    // The code is upper-cased before the check, so "de" is accepted as "DE"; only the ASCII
    // letters A to Z pass.
    p.CountryCode = OptText(o, QStringLiteral("country_code"), Index).toUpper();
    if (!p.CountryCode.isEmpty() && (p.CountryCode.size() != 2 || p.CountryCode[0] < u'A' || p.CountryCode[0] > u'Z' ||
                                     p.CountryCode[1] < u'A' || p.CountryCode[1] > u'Z'))
        Bad(Index, QStringLiteral("\"country_code\" must be two letters"));
    p.CountryName = OptText(o, QStringLiteral("country"), Index);
    // A record with a code but no name takes the code as its name.
    if (!p.CountryCode.isEmpty() && p.CountryName.isEmpty())
        p.CountryName = p.CountryCode;
    const QString protocol = OptText(o, QStringLiteral("protocol"), Index);
    if (!protocol.isEmpty() && !TProxtData::ProtocolFromScheme(protocol, p.Protocol))
        Bad(Index, QStringLiteral("\"protocol\" must be \"http\", \"socks4\" or \"socks5\""));
    p.User = Credential(o, QStringLiteral("user"), Index);
    p.Password = Credential(o, QStringLiteral("password"), Index);
    // The score is computed last, after every field it could use is set.
    p.Score = ComputeScore(p);
    return p;
}

} // namespace

std::vector<TServiceProxy> ParseImportJson(const QByteArray &Json) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(Json, &error);
    if (error.error != QJsonParseError::NoError)
        throw Exception(QStringLiteral("JSON: %1 at offset %2").arg(error.errorString()).arg(error.offset));
    // Either a bare array or an object whose "proxies" member is an array is accepted; any other
    // shape throws.
    QJsonArray records;
    if (doc.isArray())
        records = doc.array();
    else if (doc.isObject() && doc.object().value(QStringLiteral("proxies")).isArray())
        records = doc.object().value(QStringLiteral("proxies")).toArray();
    else
        throw Exception(QStringLiteral("JSON: expected an array of records or an object with \"proxies\""));
    std::vector<TServiceProxy> out;
    out.reserve(static_cast<size_t>(records.size()));
    // One bad record aborts the whole import, so no partial list is ever returned.
    for (int i = 0; i < records.size(); ++i)
        out.push_back(ReadRecord(records.at(i), i));
    return out;
}

std::vector<TServiceProxy> ParseImportText(QIODevice &Stream) {
    TProxyCollection collection;
    collection.SetNoDuplicates(true);
    collection.ParseStream(Stream, nullptr);
    std::vector<TServiceProxy> out;
    out.reserve(static_cast<size_t>(collection.Count()));
    for (int i = 0; i < collection.Count(); ++i) {
        const TProxtData *r = collection.Items(i);
        // The free format takes any 2 to 5 digits as a port and any dotted numbers as an address;
        // only real ones are worth serving.
        if (!IsIPv4Address(r->IP()) || r->Port() < 1 || r->Port() > 65535)
            continue;
        TServiceProxy p;
        p.Address = r->IP();
        p.Port = r->Port();
        p.CountryCode = r->CountryCode().toUpper();
        p.CountryName = r->Country();
        p.Protocol = r->Protocol();
        p.User = r->User();
        p.Password = r->Password();
        out.push_back(std::move(p));
    }
    return out;
}

// Records that already have a code are kept as they are; when the database finds no country, the
// record stays without one.
void AssignCountries(std::vector<TServiceProxy> &Proxies, const TCountryDatabase &Database) {
    for (TServiceProxy &p : Proxies) {
        if (!p.CountryCode.isEmpty())
            continue;
        if (const TCountryInfo *info = Database.FindCountryByIp(p.Address)) {
            p.CountryCode = info->code.toUpper();
            p.CountryName = info->name;
        }
    }
}
