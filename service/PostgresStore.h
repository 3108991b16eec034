#pragma once
// The PostgreSQL store: the same tables as the SQLite one on a server that several service instances
// share. Each call borrows a connection of its own from a small pool, so list queries, imports and
// check results run side by side.

#include "service/ServiceStore.h"

#include <QByteArray>
#include <mutex>

struct pg_conn;

class TPostgresStore final : public TServiceStore {
public:
    /// Connects to the database a postgresql:// URI names and brings its schema up to the newest.
    explicit TPostgresStore(const QString &Uri);
    ~TPostgresStore() override;

    QString Path() const override { return FName; }

    void AddAddresses(const std::vector<TServiceProxy> &Proxies) override;
    void PutProxies(const std::vector<TServiceProxy> &Proxies) override;
    std::vector<TServiceProxy> Query(const TListQuery &Query, qint64 Now, int Limit, int MaxAgeMinutes) const override;
    std::vector<TServiceProxy> DueForCheck(qint64 Now, int RecheckMinutes, int Limit) const override;
    void SaveChecks(const std::vector<TCheckResult> &Results, qint64 Now, int UptimeWindowDays) override;
    std::vector<TServiceProxy> ClaimForCheck(const QString &Owner, qint64 Now, int RecheckMinutes, int Limit,
                                             int LeaseSeconds) override;
    void ReleaseClaims(const QString &Owner) override;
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

    class TConnection;
    class TStatement;

private:
    pg_conn *Connect() const;
    void Migrate();
    void WriteProxies(const char *Sql, const std::vector<TServiceProxy> &Proxies, bool Measured);

    QByteArray FUri;
    QString FName; // the URI without its password
    mutable std::mutex FPoolLock;
    mutable std::vector<pg_conn *> FIdle;
};
