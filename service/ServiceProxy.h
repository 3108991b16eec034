#pragma once
// One proxy as relayvane-service stores and serves it, and the score it is ranked by.

#include "catalogue/Marlo.Common.ProxyList.h"

#include <QJsonObject>
#include <QString>
#include <QStringView>
#include <optional>

/// Anonymity type of a stored proxy; the numbers are what the store keeps.
enum class TAnonymity : int { Unknown = 0, Transparent = 1, Anonymous = 2, Elite = 3 };

/// "transparent", "anonymous", "elite" or "" (unknown).
QString AnonymityName(TAnonymity Value);
/// Reads one of the three names (case-insensitive); false for anything else.
bool AnonymityFromName(QStringView Name, TAnonymity &Value);

/// A stored proxy. Measured fields are empty while unknown (a proxy imported from plain text).
struct TServiceProxy {
    QString Address; ///< dotted IPv4 address
    int Port = 0;
    QString CountryCode; ///< two-letter code in upper case, empty when the address has no country
    QString CountryName; ///< English name, empty when the address has no country
    TAnonymity Anonymity = TAnonymity::Unknown;
    std::optional<bool> Https;
    std::optional<bool> Post;
    std::optional<double> Speed;       ///< kB/s
    std::optional<double> Ping;        ///< seconds
    std::optional<double> Uptime;      ///< per cent, 0 to 100
    std::optional<double> UptimeHours; ///< hours the proxy has been seen working
    std::optional<qint64> LastCheck;   ///< seconds since 1970 (UTC) of the last check
    double Score = 0;                  ///< 0 to 10, see ComputeScore
    TProxyProtocol Protocol = ppHttp;  ///< what the proxy speaks: as its list named it, or as a check found
    QString User;                      ///< credentials, when its list gave them
    QString Password;

    bool operator==(const TServiceProxy &) const = default;
};

/// The score, 0 to 10 with one decimal, from the measured fields (unknown fields earn nothing):
///   speed        3 points at 100 kB/s or faster, in proportion below
///   ping         2 points at 0 s, falling linearly to 0 points at 10 s or slower
///   uptime       2 points at 100 %, in proportion
///   streak       1 point for 24 hours or more alive without a failed check (uptime_hours), in proportion below
///   anonymity    1 point for elite, 0.5 for anonymous, 0 for transparent
///   HTTPS, POST  0.5 points each when supported
double ComputeScore(const TServiceProxy &Proxy);

/// The points of each part of the score, unrounded.
struct TScoreParts {
    double Speed = 0;
    double Ping = 0;
    double Uptime = 0;
    double Streak = 0;
    double Anonymity = 0;
    double Https = 0;
    double Post = 0;
};
TScoreParts ScoreParts(const TServiceProxy &Proxy);

/// The record as JSON: its stored fields, unknown measurements left out.
QJsonObject ServiceProxyJson(const TServiceProxy &Proxy);
/// The record as the JSON lists show it: ServiceProxyJson plus "score_parts" (the points of each part,
/// rounded to hundredths) and "check_age" (seconds since the last check at Now; null when never checked).
QJsonObject ServiceProxyListJson(const TServiceProxy &Proxy, qint64 Now);

/// "http", "socks4" or "socks5": the word the list reply, the JSON forms and the store use.
QString ProtocolName(TProxyProtocol Value);

/// True for a dotted IPv4 address: four decimal parts of 1 to 3 digits, each 0 to 255.
bool IsIPv4Address(QStringView Text);
