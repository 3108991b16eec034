#pragma once
// The proxy store of relayvane-service: one SQLite file, one row per proxy, plus a few operator
// settings. Every statement is prepared with bound values; no text from outside reaches SQL.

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

struct sqlite3;
struct sqlite3_stmt;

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

/// The SQLite store. Safe to use from several threads: writes and small reads share one connection
/// behind a lock; list queries run on read-only connections of their own, side by side.
class TServiceStore {
public:
    /// Opens (creating when needed, folders included) the database file at Path.
    explicit TServiceStore(const QString &Path);
    ~TServiceStore();
    TServiceStore(const TServiceStore &) = delete;
    TServiceStore &operator=(const TServiceStore &) = delete;

    /// $XDG_DATA_HOME/relayvane-service/relayvane-service.db (~/.local/share when unset).
    static QString DefaultPath();
    QString Path() const { return FPath; }

    /// Adds or updates proxies found in free text: address, port and country only; the measured
    /// fields of proxies already stored stay as they are. One transaction.
    void AddAddresses(const std::vector<TServiceProxy> &Proxies);
    /// Adds or replaces whole records (measured fields included, score recomputed). One transaction.
    void PutProxies(const std::vector<TServiceProxy> &Proxies);
    /// The proxies a list request asks for, best score first, at most Limit (0: no limit).
    /// Now is the current time in seconds since 1970, for the "interval" condition. A proxy whose
    /// last check failed is never served; with MaxAgeMinutes, neither is one whose last passed
    /// check is older than that (or that never passed one).
    std::vector<TServiceProxy> Query(const TListQuery &Query, qint64 Now, int Limit, int MaxAgeMinutes = 0) const;
    /// Proxies due for a check at Now: never checked first, then those whose last check is at
    /// least RecheckMinutes old, oldest first; at most Limit (0: all).
    std::vector<TServiceProxy> DueForCheck(qint64 Now, int RecheckMinutes, int Limit) const;
    /// Stores check results made at Now: the measured fields and capabilities of each (all cleared
    /// when it failed), the uptime over the last UptimeWindowDays, the hours of the current run of
    /// passed checks, and the score. One transaction.
    void SaveChecks(const std::vector<TCheckResult> &Results, qint64 Now, int UptimeWindowDays);
    /// Removes proxies that failed their last check and passed none for DeadDays (or never did,
    /// since being added that long ago), and history older than the window. Returns how many went.
    int Prune(qint64 Now, int DeadDays, int UptimeWindowDays);
    TStoreCounts Counts() const;
    std::optional<TCheckState> CheckState(const QString &Address, int Port) const;
    /// Every stored proxy, by address and port.
    std::vector<TServiceProxy> All() const;
    int Count() const;
    /// Code and name of every country that has stored proxies, by code.
    std::vector<std::pair<QString, QString>> Countries() const;
    /// Every stored port, ascending.
    std::vector<int> Ports() const;

    /// The schema version the store is at (brought up to the newest when opened).
    int SchemaVersion() const;

    /// Adds a list source, or changes the schedule and format of a stored one (fetched soon then).
    void PutSource(const TSource &Source);
    /// False when no source has that URL.
    bool RemoveSource(const QString &Url);
    /// Every source, by URL.
    std::vector<TSource> Sources() const;
    /// Stores what the last fetch of a source left: validators, next fetch, error, failures, count.
    void SaveSourceState(const TSource &Source);

    std::optional<QString> Setting(const QString &Key) const;
    void SetSetting(const QString &Key, const QString &Value);

private:
    class TStatement;
    class TReader;
    void Exec(const char *Sql);
    void Migrate();
    /// One transaction of Sql per proxy; Measured: the statement also takes the measured fields.
    void WriteProxies(const char *Sql, const std::vector<TServiceProxy> &Proxies, bool Measured);
    [[noreturn]] void Fail(const QString &What, sqlite3 *Db) const;
    std::vector<TServiceProxy> ReadProxies(TStatement &Statement) const;
    sqlite3 *OpenConnection(int Flags) const;

    QString FPath;
    sqlite3 *FDb = nullptr;
    mutable std::mutex FLock;
    mutable std::mutex FReadersLock;
    mutable std::vector<sqlite3 *> FReaders; // idle read-only connections
};
