#pragma once
// Fetching the list sources of relayvane-service: a conditional GET through the program's HTTP
// client (an unchanged list answers 304 and costs no parse), bounded in connect time, inactivity,
// whole time and bytes; the body read by the program's own parsers; failures retried with
// back-off.

#include "service/ServiceProxy.h"
#include "service/ServiceSource.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <functional>
#include <vector>

class TCountryDatabase;
class TServiceStore;

struct TSourceLimits {
    int ConnectTimeoutMs = 10000;
    int InactivityTimeoutMs = 20000; ///< without a received byte
    int TotalTimeoutMs = 120000;
    qint64 MaxBytes = 16 * 1024 * 1024;
    int RetryBaseSeconds = 60; ///< the first retry after a failure; doubled each time, at most the schedule
    /// When given and set (by another thread), a running fetch ends at once and no other starts.
    const std::atomic<bool> *Stop = nullptr;
};

/// What one fetch brought.
struct TSourceFetch {
    enum TOutcome { Fetched, NotModified, Failed } Outcome = Failed;
    QByteArray Body;
    QByteArray ETag;
    QByteArray LastModified;
    QString Error;
};

/// One GET of the source, conditional when its validators are known. Never raises.
TSourceFetch FetchSource(const TSource &Source, const TSourceLimits &Limits);

/// The proxies in a source's body (addresses and ports; countries left empty). Raises Exception
/// when the body is not of the format, or a list service's error reply.
std::vector<TServiceProxy> ParseSourceBody(const QByteArray &Body, TSourceFormat Format);

/// What a run did with one source.
struct TSourceReport {
    QString Url;
    TSourceFetch::TOutcome Outcome = TSourceFetch::Failed;
    int Found = 0; ///< proxies in the list read
    int Added = 0; ///< of them, new to the store
    QString Error;
};

/// Fetches every source due at Now (seconds since 1970), stores the proxies found with their
/// countries from Countries (may be null), and records each outcome and the next fetch.
std::vector<TSourceReport> RunDueSources(TServiceStore &Store, const TCountryDatabase *Countries, qint64 Now,
                                         const TSourceLimits &Limits);
