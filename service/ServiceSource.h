#pragma once
// A proxy list source of relayvane-service: a URL fetched on a schedule, what its last fetch left
// (validators for a conditional request, the error, failures in a row), and the formats it reads.

#include <QByteArray>
#include <QString>
#include <QStringView>
#include <optional>

/// How a source's body is read.
enum class TSourceFormat {
    Auto,    ///< by its first bytes: a zlib stream is the list service's reply, [ or { is JSON, else text
    Text,    ///< free list text: every address and port pair
    Service, ///< the list service's reply (zlib stream or its inflated lines)
    Json     ///< an array of objects with "address" or "ip" (or "host") and "port"
};

/// "auto", "text", "service", "json".
QString SourceFormatName(TSourceFormat Format);
/// Reads one of those names; false for anything else.
bool SourceFormatFromName(QStringView Name, TSourceFormat &Format);

struct TSource {
    QString Url;
    int EveryMinutes = 60;
    TSourceFormat Format = TSourceFormat::Auto;
    QByteArray ETag;         ///< of the last list read, sent back as If-None-Match
    QByteArray LastModified; ///< of the last list read, sent back as If-Modified-Since
    qint64 NextFetch = 0;    ///< seconds since 1970; 0: as soon as possible
    std::optional<qint64> LastFetch;
    std::optional<qint64> LastSuccess;
    QString LastError; ///< empty after a successful fetch
    int Failures = 0;  ///< failed fetches in a row
    int Found = 0;     ///< proxies in the last list read
};
