/*
 * Names, scores and serializes the proxy records of the service. ScoreParts turns each known
 * measurement into points, ComputeScore rounds their sum, and the two JSON builders emit a record
 * with unknown fields left out. The list form also adds the score parts and the age of the last
 * check.
 */
#include "service/ServiceProxy.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <algorithm>
#include <cmath>

// Unknown, and any value outside the enum, yields an empty string, which ServiceProxyJson never
// writes.
QString AnonymityName(TAnonymity Value) {
    switch (Value) {
    case TAnonymity::Transparent:
        return QStringLiteral("transparent");
    case TAnonymity::Anonymous:
        return QStringLiteral("anonymous");
    case TAnonymity::Elite:
        return QStringLiteral("elite");
    case TAnonymity::Unknown:
        break;
    }
    return QString();
}

// Only the three names match, so Unknown cannot be read back. Value is left untouched when the
// result is false.
bool AnonymityFromName(QStringView Name, TAnonymity &Value) {
    for (TAnonymity t : {TAnonymity::Transparent, TAnonymity::Anonymous, TAnonymity::Elite}) {
        if (Name.compare(AnonymityName(t), Qt::CaseInsensitive) == 0) {
            Value = t;
            return true;
        }
    }
    return false;
}

// Each part is clamped, so out-of-range input cannot push it past its share. Example: 50 kB/s
// gives 1.5, a 2 s ping gives 2 × 0.8 = 1.6, 90 % uptime gives 1.8, and 12 hours gives 0.5.
TScoreParts ScoreParts(const TServiceProxy &Proxy) {
    TScoreParts parts;
    if (Proxy.Speed)
        parts.Speed = 3.0 * std::clamp(*Proxy.Speed / 100.0, 0.0, 1.0);
    if (Proxy.Ping)
        parts.Ping = 2.0 * std::clamp(1.0 - *Proxy.Ping / 10.0, 0.0, 1.0);
    if (Proxy.Uptime)
        parts.Uptime = 2.0 * std::clamp(*Proxy.Uptime / 100.0, 0.0, 1.0);
    if (Proxy.UptimeHours)
        parts.Streak = std::clamp(*Proxy.UptimeHours / 24.0, 0.0, 1.0);
    if (Proxy.Anonymity == TAnonymity::Elite)
        parts.Anonymity = 1.0;
    else if (Proxy.Anonymity == TAnonymity::Anonymous)
        parts.Anonymity = 0.5;
    // value_or(false) counts an unknown flag the same as an unsupported one.
    if (Proxy.Https.value_or(false))
        parts.Https = 0.5;
    if (Proxy.Post.value_or(false))
        parts.Post = 0.5;
    return parts;
}

double ComputeScore(const TServiceProxy &Proxy) {
    const TScoreParts p = ScoreParts(Proxy);
    // The parts add up to at most 3 + 2 + 2 + 1 + 1 + 0.5 + 0.5 = 10. The ScoreParts example plus
    // elite and HTTPS gives 1.5 + 1.6 + 1.8 + 0.5 + 1 + 0.5 = 6.9.
    const double score = p.Speed + p.Ping + p.Uptime + p.Streak + p.Anonymity + p.Https + p.Post;
    return std::clamp(std::round(score * 10.0) / 10.0, 0.0, 10.0);
}

QString ProtocolName(TProxyProtocol Value) {
    return TProxtData::ProtocolScheme(Value);
}

bool IsIPv4Address(QStringView Text) {
    int parts = 0;
    qsizetype i = 0;
    const qsizetype n = Text.size();
    while (parts < 4) {
        int value = 0;
        int digits = 0;
        while (i < n && Text[i] >= u'0' && Text[i] <= u'9' && digits < 4) {
            value = value * 10 + (Text[i].unicode() - u'0');
            ++digits;
            ++i;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        ++parts;
        if (parts < 4) {
            if (i >= n || Text[i] != u'.')
                return false;
            ++i;
        }
    }
    return i == n;
}

QJsonObject ServiceProxyJson(const TServiceProxy &p) {
    QJsonObject o;
    o.insert(QStringLiteral("address"), p.Address);
    o.insert(QStringLiteral("port"), p.Port);
    o.insert(QStringLiteral("country_code"), p.CountryCode);
    o.insert(QStringLiteral("country"), p.CountryName);
    o.insert(QStringLiteral("protocol"), ProtocolName(p.Protocol));
    // User and password are written together or not at all.
    if (!p.User.isEmpty() || !p.Password.isEmpty()) {
        o.insert(QStringLiteral("user"), p.User);
        o.insert(QStringLiteral("password"), p.Password);
    }
    if (p.Anonymity != TAnonymity::Unknown)
        o.insert(QStringLiteral("type"), AnonymityName(p.Anonymity));
    if (p.Https)
        o.insert(QStringLiteral("https"), *p.Https);
    if (p.Post)
        o.insert(QStringLiteral("post"), *p.Post);
    if (p.Speed)
        o.insert(QStringLiteral("speed"), *p.Speed);
    if (p.Ping)
        o.insert(QStringLiteral("ping"), *p.Ping);
    if (p.Uptime)
        o.insert(QStringLiteral("uptime"), *p.Uptime);
    if (p.UptimeHours)
        o.insert(QStringLiteral("uptime_hours"), *p.UptimeHours);
    if (p.LastCheck)
        o.insert(QStringLiteral("last_check"), static_cast<double>(*p.LastCheck));
    o.insert(QStringLiteral("score"), p.Score);
    return o;
}

QJsonObject ServiceProxyListJson(const TServiceProxy &p, qint64 Now) {
    QJsonObject o = ServiceProxyJson(p);
    const TScoreParts parts = ScoreParts(p);
    // Rounds to hundredths, for example 1.666 to 1.67.
    auto points = [](double v) { return std::round(v * 100.0) / 100.0; };
    o.insert(QStringLiteral("score_parts"),
             QJsonObject{{QStringLiteral("speed"), points(parts.Speed)},
                         {QStringLiteral("ping"), points(parts.Ping)},
                         {QStringLiteral("uptime"), points(parts.Uptime)},
                         {QStringLiteral("streak"), points(parts.Streak)},
                         {QStringLiteral("type"), points(parts.Anonymity)},
                         {QStringLiteral("https"), points(parts.Https)},
                         {QStringLiteral("post"), points(parts.Post)}});
    // The age is clamped at 0 when LastCheck lies after Now.
    o.insert(QStringLiteral("check_age"),
             p.LastCheck ? QJsonValue(static_cast<double>(std::max<qint64>(0, Now - *p.LastCheck))) : QJsonValue());
    return o;
}
