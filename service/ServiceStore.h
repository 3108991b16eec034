#pragma once
// The proxy store of relayvane-service: one row per proxy, the check history, the list sources and a
// few operator settings. Every statement is prepared with bound values; no text from outside reaches
// SQL.

#include "platform/SysUtils.h"
#include "service/ListService.h"
#include "service/ServiceProxy.h"
#include "service/ServiceSource.h"

#include <QString>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

/// A store that cannot be opened, read or written.
class EServiceStoreError : public Exception {
public:
    using Exception::Exception;
};

/// What one check of a proxy found. Proxy carries the address and port and, when Alive, what was
/// measured (type, HTTPS, POST, speed, ping); the rest is the store's to work out.
struct TCheckResult {
    TServiceProxy Proxy;
    bool Alive = false;
};

/// How many proxies the store holds, how many passed their last check, how many were never checked.
struct TStoreCounts {
    int Proxies = 0;
    int Alive = 0;
    int NeverChecked = 0;
};

/// The check history of one proxy as the list rules read it.
struct TCheckState {
    std::optional<bool> Alive; ///< the last check; empty: never checked
    std::optional<qint64> LastSuccess;
    std::optional<qint64> AliveSince;
    bool operator==(const TCheckState &) const = default;
};

/// The proxy store behind the service: SQLite (one file, the default) or PostgreSQL (shared by
/// several instances). Every implementation is safe to use from several threads.
class TServiceStore {
public:
    virtual ~TServiceStore() = default;
    TServiceStore() = default;
    TServiceStore(const TServiceStore &) = delete;
    TServiceStore &operator=(const TServiceStore &) = delete;

    /// $XDG_DATA_HOME/relayvane-service/relayvane-service.db (~/.local/share when unset).
    static QString DefaultPath();
    /// Opens the store Where names: a postgresql:// or postgres:// connection URI, or else the path
    /// of an SQLite file (created when needed). The schema is brought up to the newest on open.
    static std::unique_ptr<TServiceStore> Open(const QString &Where);
    /// This process among the instances sharing a store: host name, process id and a random part.
    static QString InstanceName();
    /// What the store was opened from, for messages (a connection URI without its password).
    virtual QString Path() const = 0;

    /// Adds or updates proxies found in free text: address, port and country only; the measured
    /// fields of proxies already stored stay as they are. One transaction.
    virtual void AddAddresses(const std::vector<TServiceProxy> &Proxies) = 0;
    /// Adds or replaces whole records (measured fields included, score recomputed). One transaction.
    virtual void PutProxies(const std::vector<TServiceProxy> &Proxies) = 0;
    /// The proxies a list request asks for, best score first, at most Limit (0: no limit).
    /// Now is the current time in seconds since 1970, for the "interval" condition. A proxy whose
    /// last check failed is never served; with MaxAgeMinutes, neither is one whose last passed
    /// check is older than that (or that never passed one).
    virtual std::vector<TServiceProxy> Query(const TListQuery &Query, qint64 Now, int Limit,
                                             int MaxAgeMinutes = 0) const = 0;
    /// Proxies due for a check at Now: never checked first, then those whose last check is at
    /// least RecheckMinutes old, oldest first; at most Limit (0: all).
    virtual std::vector<TServiceProxy> DueForCheck(qint64 Now, int RecheckMinutes, int Limit) const = 0;
    /// Stores check results made at Now: the measured fields and capabilities of each (all cleared
    /// when it failed), the uptime over the last UptimeWindowDays, the hours of the current run of
    /// passed checks, and the score. One transaction.
    virtual void SaveChecks(const std::vector<TCheckResult> &Results, qint64 Now, int UptimeWindowDays) = 0;

    /// Check work for one instance (Owner names it) among several sharing the store: up to Limit
    /// proxies due at Now, in DueForCheck's order, that no other instance holds, each held by Owner
    /// until Now + LeaseSeconds. SaveChecks ends the hold; an instance that dies loses its proxies
    /// when the lease runs out. A store that one instance has to itself gives what is due.
    virtual std::vector<TServiceProxy> ClaimForCheck(const QString &Owner, qint64 Now, int RecheckMinutes, int Limit,
                                                     int LeaseSeconds) = 0;
    /// Lets go of what Owner holds and did not save (a round cut short or voided).
    virtual void ReleaseClaims(const QString &Owner) = 0;
    /// Up to Limit (0: all) of the sources due at Now that no other instance holds, each held by Owner until
    /// Now + LeaseSeconds; SaveSourceState ends the hold. Held or not, every source is in Sources().
    virtual std::vector<TSource> ClaimDueSources(const QString &Owner, qint64 Now, int Limit, int LeaseSeconds) = 0;
    /// Removes proxies that failed their last check and passed none for DeadDays (or never did,
    /// since being added that long ago), and history older than the window. Returns how many went.
    virtual int Prune(qint64 Now, int DeadDays, int UptimeWindowDays) = 0;
    virtual TStoreCounts Counts() const = 0;
    virtual std::optional<TCheckState> CheckState(const QString &Address, int Port) const = 0;
    /// Every stored proxy, by address and port.
    virtual std::vector<TServiceProxy> All() const = 0;
    virtual int Count() const = 0;
    /// Code and name of every country that has stored proxies, by code.
    virtual std::vector<std::pair<QString, QString>> Countries() const = 0;
    /// Every stored port, ascending.
    virtual std::vector<int> Ports() const = 0;

    /// The schema version the store is at (brought up to the newest when opened).
    virtual int SchemaVersion() const = 0;

    /// Adds a list source, or changes the schedule and format of a stored one (fetched soon then).
    virtual void PutSource(const TSource &Source) = 0;
    /// False when no source has that URL.
    virtual bool RemoveSource(const QString &Url) = 0;
    /// Every source, by URL.
    virtual std::vector<TSource> Sources() const = 0;
    /// Stores what the last fetch of a source left: validators, next fetch, error, failures, count.
    virtual void SaveSourceState(const TSource &Source) = 0;

    virtual std::optional<QString> Setting(const QString &Key) const = 0;
    virtual void SetSetting(const QString &Key, const QString &Value) = 0;
};
