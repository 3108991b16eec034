#pragma once
// The SQLite store: one file, one connection for writes and small reads, read-only connections
// of their own for list queries.

#include "service/ServiceStore.h"

#include <mutex>

struct sqlite3;
struct sqlite3_stmt;

/// The SQLite store. Writes and small reads share one connection behind a lock; list queries run on
/// read-only connections of their own, side by side.
class TSqliteStore final : public TServiceStore {
public:
    explicit TSqliteStore(const QString &Path);
    ~TSqliteStore() override;

    QString Path() const override { return FPath; }

    void AddAddresses(const std::vector<TServiceProxy> &Proxies) override;
    void PutProxies(const std::vector<TServiceProxy> &Proxies) override;
    std::vector<TServiceProxy> Query(const TListQuery &Query, qint64 Now, int Limit, int MaxAgeMinutes) const override;
    std::vector<TServiceProxy> DueForCheck(qint64 Now, int RecheckMinutes, int Limit) const override;
    void SaveChecks(const std::vector<TCheckResult> &Results, qint64 Now, int UptimeWindowDays) override;
    std::vector<TServiceProxy> ClaimForCheck(const QString &Owner, qint64 Now, int RecheckMinutes, int Limit,
                                             int LeaseSeconds) override;
    void ReleaseClaims(const QString &) override {}
    std::vector<TSource> ClaimDueSources(const QString &Owner, qint64 Now, int Limit, int LeaseSeconds) override;
    int Prune(qint64 Now, int DeadDays, int UptimeWindowDays) override;
    TStoreCounts Counts() const override;
    std::optional<TCheckState> CheckState(const QString &Address, int Port) const override;
    std::vector<TServiceProxy> All() const override;
    int Count() const override;
    std::vector<std::pair<QString, QString>> Countries() const override;
    std::vector<int> Ports() const override;

    int SchemaVersion() const override;

    void PutSource(const TSource &Source) override;
    bool RemoveSource(const QString &Url) override;
    std::vector<TSource> Sources() const override;
    void SaveSourceState(const TSource &Source) override;

    std::optional<QString> Setting(const QString &Key) const override;
    void SetSetting(const QString &Key, const QString &Value) override;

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
