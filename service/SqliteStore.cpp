#include "service/SqliteStore.h"
#include "service/StoreSql.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using StoreSql::kAddSql;
using StoreSql::kColumns;
using StoreSql::kQuerySql;
using StoreSql::kSourceColumns;

// Schema step 1. Its IF NOT EXISTS clauses let it run over a store made before versions were kept,
// which reads user_version 0 but already has these tables.
constexpr const char *kSchema = R"sql(
CREATE TABLE IF NOT EXISTS proxies (
    address      TEXT    NOT NULL,
    port         INTEGER NOT NULL CHECK (port BETWEEN 1 AND 65535),
    country_code TEXT    NOT NULL DEFAULT '',
    country_name TEXT    NOT NULL DEFAULT '',
    anonymity    INTEGER,          -- NULL unknown, 1 transparent, 2 anonymous, 3 elite
    https        INTEGER,          -- NULL unknown, 0 no, 1 yes
    post         INTEGER,          -- NULL unknown, 0 no, 1 yes
    speed        REAL,             -- kB/s
    ping         REAL,             -- seconds
    uptime       REAL,             -- per cent
    uptime_hours REAL,
    last_check   INTEGER,          -- seconds since 1970, UTC
    score        REAL    NOT NULL DEFAULT 0,
    PRIMARY KEY (address, port)
);
CREATE INDEX IF NOT EXISTS proxies_by_rank ON proxies (score DESC, address, port);
CREATE TABLE IF NOT EXISTS settings (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

// Schema versions (PRAGMA user_version): each step takes a store from the version before it to
// its own; a store is brought up to the last one when it is opened. A store made before versions
// were kept reads 0 and holds what step 1 makes.
constexpr const char *kSourcesSchema = R"sql(
CREATE TABLE sources (
    url           TEXT    PRIMARY KEY,
    every_minutes INTEGER NOT NULL CHECK (every_minutes > 0),
    format        TEXT    NOT NULL,
    etag          TEXT    NOT NULL DEFAULT '',
    last_modified TEXT    NOT NULL DEFAULT '',
    next_fetch    INTEGER NOT NULL DEFAULT 0,  -- seconds since 1970
    last_fetch    INTEGER,                     -- the last attempt
    last_success  INTEGER,
    last_error    TEXT    NOT NULL DEFAULT '',
    failures      INTEGER NOT NULL DEFAULT 0,  -- failed attempts in a row
    found         INTEGER NOT NULL DEFAULT 0   -- proxies in the last list read
);
)sql";

// What the service's own checks keep: the last result, the current streak, and one row per check
// for the uptime over a window. Measured records imported before count as alive at their check.
constexpr const char *kChecksSchema = R"sql(
ALTER TABLE proxies ADD COLUMN alive INTEGER;         -- the last check: NULL never checked, 0 failed, 1 passed
ALTER TABLE proxies ADD COLUMN last_success INTEGER;  -- seconds since 1970
ALTER TABLE proxies ADD COLUMN alive_since INTEGER;   -- start of the current run of passed checks
ALTER TABLE proxies ADD COLUMN added INTEGER NOT NULL DEFAULT 0;
UPDATE proxies SET alive = 1, last_success = last_check, alive_since = last_check WHERE last_check IS NOT NULL;
CREATE INDEX proxies_by_check ON proxies (last_check);
CREATE TABLE checks (
    address TEXT    NOT NULL,
    port    INTEGER NOT NULL,
    time    INTEGER NOT NULL,
    alive   INTEGER NOT NULL
);
CREATE INDEX checks_by_proxy ON checks (address, port, time);
)sql";

// What a proxy speaks and the credentials its list gave; stores made before hold HTTP proxies only.
constexpr const char *kProtocolSchema = R"sql(
ALTER TABLE proxies ADD COLUMN protocol TEXT NOT NULL DEFAULT 'http';  -- http, socks4, socks5
ALTER TABLE proxies ADD COLUMN username TEXT NOT NULL DEFAULT '';
ALTER TABLE proxies ADD COLUMN password TEXT NOT NULL DEFAULT '';
)sql";

// Entry i takes a store from version i to i+1, so the array length is the newest version. A new
// step can only be appended, because moving an entry would replay or skip steps on stores already
// at a later version. For example, a store at version 2 runs kChecksSchema and kProtocolSchema and
// is then stamped 4.
constexpr const char *kMigrations[] = {kSchema, kSourcesSchema, kChecksSchema, kProtocolSchema};




// Used only with measured records. REPLACE rewrites the whole row, so added becomes the current
// time and the alive streak is reset. alive is 1 when the record has a check time and NULL
// otherwise, and last_success and alive_since both take that time. :now is not a parameter here,
// which is why WriteProxies binds it only on the unmeasured path.
constexpr const char *kPutSql = R"sql(
INSERT OR REPLACE INTO proxies (address, port, country_code, country_name, anonymity, https, post, speed, ping,
                                uptime, uptime_hours, last_check, score, alive, last_success, alive_since, added,
                                protocol, username, password)
VALUES (:address, :port, :code, :name, :anonymity, :https, :post, :speed, :ping, :uptime, :hours, :last, :score,
        CASE WHEN :last IS NULL THEN NULL ELSE 1 END, :last, :last, CAST(strftime('%s', 'now') AS INTEGER), :protocol, :user, :password)
)sql";

} // namespace

/// A prepared statement, finalized when it goes out of scope. Values are bound by parameter name.
class TSqliteStore::TStatement {
public:
    // Prepares on the store's shared write connection. Callers must hold FLock.
    TStatement(const TSqliteStore &Store, const char *Sql) : TStatement(Store, Store.FDb, Sql) {}
    // Prepares on any connection, such as a borrowed reader. A failed prepare throws, so a
    // constructed statement always holds a valid handle.
    TStatement(const TSqliteStore &Store, sqlite3 *Db, const char *Sql) : FStore(Store), FDb(Db) {
        if (sqlite3_prepare_v2(Db, Sql, -1, &FStmt, nullptr) != SQLITE_OK)
            Store.Fail(QStringLiteral("cannot prepare a statement"), Db);
    }
    // sqlite3_finalize accepts a null handle.
    ~TStatement() { sqlite3_finalize(FStmt); }
    TStatement(const TStatement &) = delete;
    TStatement &operator=(const TStatement &) = delete;

    // sqlite3_bind_parameter_index returns 0 for a name the SQL does not contain. Binding a
    // misspelled or unused name therefore throws instead of being silently ignored.
    int Index(const char *Name) const {
        const int i = sqlite3_bind_parameter_index(FStmt, Name);
        if (i == 0)
            FStore.Fail(QStringLiteral("no parameter %1").arg(QLatin1String(Name)), FDb);
        return i;
    }
    // SQLITE_TRANSIENT makes SQLite copy the text, because the UTF-8 buffer is a local that dies
    // when Bind returns.
    void Bind(const char *Name, const QString &Value) {
        const QByteArray utf8 = Value.toUtf8();
        Check(sqlite3_bind_text(FStmt, Index(Name), utf8.constData(), static_cast<int>(utf8.size()), SQLITE_TRANSIENT));
    }
    void Bind(const char *Name, qint64 Value) { Check(sqlite3_bind_int64(FStmt, Index(Name), Value)); }
    void Bind(const char *Name, int Value) { Bind(Name, static_cast<qint64>(Value)); }
    void Bind(const char *Name, double Value) { Check(sqlite3_bind_double(FStmt, Index(Name), Value)); }
    void BindNull(const char *Name) { Check(sqlite3_bind_null(FStmt, Index(Name))); }
    // An empty optional binds SQL NULL. Columns read back through IsNull or OptReal keep "unknown"
    // apart from zero.
    template <typename T> void Bind(const char *Name, const std::optional<T> &Value) {
        if (Value)
            Bind(Name, *Value);
        else
            BindNull(Name);
    }
    // Stores a known bool as the integer 0 or 1, matching the schema's https and post columns.
    void Bind(const char *Name, const std::optional<bool> &Value) {
        if (Value)
            Bind(Name, *Value ? 1 : 0);
        else
            BindNull(Name);
    }

    /// True while a row is there; false when the statement is done.
    bool Step() {
        // SQLITE_BUSY after the 5 s busy timeout, or any other error, ends in Fail, which throws.
        // Control never falls off the end of Step.
        const int rc = sqlite3_step(FStmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        FStore.Fail(QStringLiteral("statement failed"), FDb);
    }
    // Both are needed before each reuse in a loop. reset rewinds the statement, and clear_bindings
    // turns any parameter the next row does not bind into NULL instead of the previous row's
    // value.
    void Reset() {
        sqlite3_reset(FStmt);
        sqlite3_clear_bindings(FStmt);
    }

    bool IsNull(int Column) const { return sqlite3_column_type(FStmt, Column) == SQLITE_NULL; }
    // SQL NULL gives a null QString. The length comes from column_bytes, so the conversion does
    // not depend on a terminating NUL.
    QString Text(int Column) const {
        const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(FStmt, Column));
        return p ? QString::fromUtf8(p, sqlite3_column_bytes(FStmt, Column)) : QString();
    }
    qint64 Int(int Column) const { return sqlite3_column_int64(FStmt, Column); }
    double Real(int Column) const { return sqlite3_column_double(FStmt, Column); }
    std::optional<double> OptReal(int Column) const {
        return IsNull(Column) ? std::nullopt : std::optional<double>(Real(Column));
    }

private:
    void Check(int rc) const {
        if (rc != SQLITE_OK)
            FStore.Fail(QStringLiteral("cannot bind a value"), FDb);
    }
    const TSqliteStore &FStore;
    sqlite3 *FDb;
    sqlite3_stmt *FStmt = nullptr;
};

/// A read-only connection borrowed from the store's idle ones (or opened), given back afterwards.
class TSqliteStore::TReader {
public:
    // The pop is done under FReadersLock so that no two threads get the same connection. The
    // connections are NOMUTEX, which makes that exclusive use a requirement. A new connection is
    // opened outside the lock, so a slow open does not hold up the other readers.
    explicit TReader(const TSqliteStore &Store) : FStore(Store) {
        {
            std::lock_guard lock(Store.FReadersLock);
            if (!Store.FReaders.empty()) {
                Db = Store.FReaders.back();
                Store.FReaders.pop_back();
            }
        }
        if (!Db)
            Db = Store.OpenConnection(SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    }
    // Every connection goes back to the pool, so the pool grows to the largest number of queries
    // that ran at once and keeps them open until the store is destroyed.
    ~TReader() {
        std::lock_guard lock(FStore.FReadersLock);
        FStore.FReaders.push_back(Db);
    }
    TReader(const TReader &) = delete;
    TReader &operator=(const TReader &) = delete;
    sqlite3 *Db = nullptr;

private:
    const TSqliteStore &FStore;
};

// sqlite3_open_v2 can return a handle even when it fails, so that handle is closed before
// throwing. A null handle means SQLite could not allocate one.
sqlite3 *TSqliteStore::OpenConnection(int Flags) const {
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(QFile::encodeName(FPath).constData(), &db, Flags, nullptr);
    if (rc != SQLITE_OK) {
        const QString why = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("out of memory");
        sqlite3_close(db);
        throw EServiceStoreError(QStringLiteral("Cannot open the store %1: %2").arg(FPath, why));
    }
    // Another process (an import while the service runs) may hold the lock for a moment.
    sqlite3_busy_timeout(db, 5000);
    return db;
}

// The folder is created with mode 0700 only when it is missing. An existing folder keeps its
// permissions.
TSqliteStore::TSqliteStore(const QString &Path) : FPath(Path) {
    const QFileInfo info(Path);
    const QString folder = info.absolutePath();
    if (!QFileInfo::exists(folder)) {
        if (!QDir().mkpath(folder))
            throw EServiceStoreError(QStringLiteral("Cannot create the folder %1").arg(folder));
        ::chmod(QFile::encodeName(folder).constData(), 0700);
    }
    // The store is created readable by its owner only (SQLite gives its journal files the same
    // mode); an existing store keeps the mode its operator chose.
    const int fd = ::open(QFile::encodeName(Path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL fails with EEXIST when the store is already there. That case is accepted and opened
    // as it is; any other error throws.
    if (fd >= 0)
        ::close(fd);
    else if (errno != EEXIST)
        throw EServiceStoreError(
            QStringLiteral("Cannot create the store %1: %2").arg(Path, QString::fromLocal8Bit(std::strerror(errno))));
    // FULLMUTEX serialises use of this shared connection, alongside FLock.
    FDb = OpenConnection(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
    // On failure the destructor will not run, so the connection is closed here before the
    // exception leaves.
    try {
        // WAL: list queries read on their own connections while an import writes.
        Exec("PRAGMA journal_mode = WAL");
        // In WAL mode, NORMAL skips the sync on each commit. The database stays consistent after a
        // crash, though the last commits may be lost on power loss.
        Exec("PRAGMA synchronous = NORMAL");
        Migrate();
    } catch (...) {
        sqlite3_close(FDb);
        FDb = nullptr;
        throw;
    }
}

// Closes every pooled reader, then the write connection. No TReader may still be alive at this
// point.
TSqliteStore::~TSqliteStore() {
    for (sqlite3 *reader : FReaders)
        sqlite3_close(reader);
    sqlite3_close(FDb);
}

// The message combines what failed with SQLite's own text for the connection given. That text is
// only meaningful when Db is the connection the failed call used.
void TSqliteStore::Fail(const QString &What, sqlite3 *Db) const {
    throw EServiceStoreError(
        QStringLiteral("Store %1: %2: %3").arg(FPath, What, QString::fromUtf8(sqlite3_errmsg(Db))));
}

// BEGIN IMMEDIATE takes the write lock before user_version is read. Of two processes opening the
// same file, only one migrates, and the other then finds the new version.
void TSqliteStore::Migrate() {
    std::lock_guard lock(FLock);
    Exec("BEGIN IMMEDIATE");
    try {
        TStatement version(*this, "PRAGMA user_version");
        // An empty result counts as version 0 and runs every step.
        const int from = version.Step() ? static_cast<int>(version.Int(0)) : 0;
        const int last = static_cast<int>(std::size(kMigrations));
        // A store stamped by a newer build is refused rather than used with a schema this code
        // does not know.
        if (from > last)
            throw EServiceStoreError(QStringLiteral("Store %1 has schema version %2; this relayvane-service knows up to %3")
                                         .arg(FPath)
                                         .arg(from)
                                         .arg(last));
        for (int step = from; step < last; ++step)
            Exec(kMigrations[step]);
        // The version is stamped only when a step ran. Any failure rolls back every step together
        // with the stamp.
        if (from != last)
            Exec(QByteArray("PRAGMA user_version = " + QByteArray::number(last)).constData());
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

int TSqliteStore::SchemaVersion() const {
    std::lock_guard lock(FLock);
    TStatement s(*this, "PRAGMA user_version");
    return s.Step() ? static_cast<int>(s.Int(0)) : 0;
}

// Re-adding a known url changes only its interval and format. It keeps the stored validators and
// history, and next_fetch = 0 makes the source due at once.
void TSqliteStore::PutSource(const TSource &Source) {
    std::lock_guard lock(FLock);
    TStatement s(*this, "INSERT INTO sources (url, every_minutes, format) VALUES (:url, :every, :format) "
                        "ON CONFLICT (url) DO UPDATE SET every_minutes = excluded.every_minutes, "
                        "format = excluded.format, next_fetch = 0");
    s.Bind(":url", Source.Url);
    s.Bind(":every", Source.EveryMinutes);
    s.Bind(":format", SourceFormatName(Source.Format));
    s.Step();
}

// sqlite3_changes reports the last statement on FDb, and FLock ensures no other write runs in
// between. The result is false when no source has that url.
bool TSqliteStore::RemoveSource(const QString &Url) {
    std::lock_guard lock(FLock);
    TStatement s(*this, "DELETE FROM sources WHERE url = :url");
    s.Bind(":url", Url);
    s.Step();
    return sqlite3_changes(FDb) > 0;
}

// Columns are read by position, so this order must match kSourceColumns. NULL last_fetch and
// last_success leave those fields unset instead of becoming 0.
std::vector<TSource> TSqliteStore::Sources() const {
    std::lock_guard lock(FLock);
    const QByteArray sql = QByteArray("SELECT ") + kSourceColumns + " FROM sources ORDER BY url";
    TStatement s(*this, sql.constData());
    std::vector<TSource> out;
    while (s.Step()) {
        TSource src;
        src.Url = s.Text(0);
        src.EveryMinutes = static_cast<int>(s.Int(1));
        SourceFormatFromName(s.Text(2), src.Format);
        src.ETag = s.Text(3).toUtf8();
        src.LastModified = s.Text(4).toUtf8();
        src.NextFetch = s.Int(5);
        if (!s.IsNull(6))
            src.LastFetch = s.Int(6);
        if (!s.IsNull(7))
            src.LastSuccess = s.Int(7);
        src.LastError = s.Text(8);
        src.Failures = static_cast<int>(s.Int(9));
        src.Found = static_cast<int>(s.Int(10));
        out.push_back(std::move(src));
    }
    return out;
}

// An unknown url updates nothing and does not fail. Unset optional fields are written as NULL.
void TSqliteStore::SaveSourceState(const TSource &Source) {
    std::lock_guard lock(FLock);
    TStatement s(*this, "UPDATE sources SET etag = :etag, last_modified = :modified, next_fetch = :next, "
                        "last_fetch = :fetch, last_success = :success, last_error = :error, failures = :failures, "
                        "found = :found WHERE url = :url");
    s.Bind(":url", Source.Url);
    s.Bind(":etag", QString::fromUtf8(Source.ETag));
    s.Bind(":modified", QString::fromUtf8(Source.LastModified));
    s.Bind(":next", Source.NextFetch);
    s.Bind(":fetch", Source.LastFetch);
    s.Bind(":success", Source.LastSuccess);
    s.Bind(":error", Source.LastError);
    s.Bind(":failures", Source.Failures);
    s.Bind(":found", Source.Found);
    s.Step();
}

// Never-checked proxies sort first, because false sorts before true in SQLite, and after them come
// the oldest checks. For example, Now = 10000 and RecheckMinutes = 30 give before = 8200.
std::vector<TServiceProxy> TSqliteStore::DueForCheck(qint64 Now, int RecheckMinutes, int Limit) const {
    std::lock_guard lock(FLock);
    const QByteArray sql = QByteArray("SELECT ") + kColumns +
                           " FROM proxies WHERE last_check IS NULL OR last_check <= :before"
                           " ORDER BY last_check IS NOT NULL, last_check, address, port LIMIT :limit";
    TStatement s(*this, sql.constData());
    s.Bind(":before", Now - static_cast<qint64>(RecheckMinutes) * 60);
    // A negative LIMIT means no limit in SQLite, so a Limit of 0 or less returns every due proxy.
    s.Bind(":limit", Limit > 0 ? static_cast<qint64>(Limit) : qint64(-1));
    return ReadProxies(s);
}

// All results commit in one transaction or not at all. The four statements are prepared once and
// reset after each proxy.
void TSqliteStore::SaveChecks(const std::vector<TCheckResult> &Results, qint64 Now, int UptimeWindowDays) {
    std::lock_guard lock(FLock);
    Exec("BEGIN IMMEDIATE");
    try {
        TStatement history(*this, "INSERT INTO checks (address, port, time, alive) VALUES (:address, :port, :time, :alive)");
        TStatement share(*this, "SELECT 100.0 * avg(alive) FROM checks WHERE address = :address AND port = :port "
                                "AND time >= :since");
        TStatement before(*this, "SELECT alive, alive_since FROM proxies WHERE address = :address AND port = :port");
        TStatement update(*this, R"sql(
UPDATE proxies SET alive = :alive, last_check = :now, last_success = CASE WHEN :alive = 1 THEN :now ELSE last_success END,
       alive_since = :since, anonymity = :anonymity, https = :https, post = :post, speed = :speed, ping = :ping,
       uptime = :uptime, uptime_hours = :hours, score = :score, protocol = :protocol
WHERE address = :address AND port = :port)sql");
        for (const TCheckResult &r : Results) {
            before.Bind(":address", r.Proxy.Address);
            before.Bind(":port", r.Proxy.Port);
            // A proxy that no longer has a row gets no history entry and no update.
            if (!before.Step()) {
                before.Reset();
                continue; // removed while it was checked
            }
            // The streak carries on only when the last stored result was a pass with a known
            // start. Otherwise a pass starts a new streak at Now.
            const bool wasAlive = !before.IsNull(0) && before.Int(0) == 1 && !before.IsNull(1);
            const qint64 aliveSince = wasAlive ? before.Int(1) : Now;
            before.Reset();

            // The check is recorded before the share is read, so the uptime includes it. For
            // example, two passes and one failure in the window give 66.7.
            history.Bind(":address", r.Proxy.Address);
            history.Bind(":port", r.Proxy.Port);
            history.Bind(":time", Now);
            history.Bind(":alive", r.Alive ? 1 : 0);
            history.Step();
            history.Reset();
            share.Bind(":address", r.Proxy.Address);
            share.Bind(":port", r.Proxy.Port);
            // For example, a window of 30 days reaches back 2592000 seconds from Now.
            share.Bind(":since", Now - static_cast<qint64>(UptimeWindowDays) * 86400);
            const double uptime = share.Step() ? share.Real(0) : 0;
            share.Reset();

            // Every measured field and capability comes from this check alone.
            TServiceProxy p = r.Proxy;
            p.Uptime = uptime;
            // For example, a pass with aliveSince = Now − 7200 gives 2.0 hours. A failure gives 0.
            p.UptimeHours = r.Alive ? double(Now - aliveSince) / 3600.0 : 0.0;
            p.LastCheck = Now;
            // A failed check clears the measurements so that stale speed or capability values do
            // not keep ranking the proxy.
            if (!r.Alive) {
                p.Anonymity = TAnonymity::Unknown;
                p.Https = p.Post = std::nullopt;
                p.Speed = p.Ping = std::nullopt;
            }
            update.Bind(":address", p.Address);
            update.Bind(":port", p.Port);
            update.Bind(":alive", r.Alive ? 1 : 0);
            update.Bind(":now", Now);
            // A failure leaves alive_since NULL. The next pass then finds wasAlive false and
            // restarts the streak.
            if (r.Alive)
                update.Bind(":since", aliveSince);
            else
                update.BindNull(":since");
            if (p.Anonymity == TAnonymity::Unknown)
                update.BindNull(":anonymity");
            else
                update.Bind(":anonymity", static_cast<int>(p.Anonymity));
            update.Bind(":https", p.Https);
            update.Bind(":post", p.Post);
            update.Bind(":speed", p.Speed);
            update.Bind(":ping", p.Ping);
            update.Bind(":uptime", p.Uptime);
            update.Bind(":hours", p.UptimeHours);
            // A failed proxy scores 0, which places it last in the proxies_by_rank order.
            update.Bind(":score", r.Alive ? ComputeScore(p) : 0.0);
            update.Bind(":protocol", ProtocolName(p.Protocol));
            update.Step();
            update.Reset();
        }
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Only proxies whose last check failed are deleted, and only when their last pass, or failing that
// their time of adding, is older than DeadDays. For example, 7 days gives before = Now − 604800.
// Never-checked proxies have alive NULL and are kept.
int TSqliteStore::Prune(qint64 Now, int DeadDays, int UptimeWindowDays) {
    std::lock_guard lock(FLock);
    TStatement dead(*this, "DELETE FROM proxies WHERE alive = 0 AND coalesce(last_success, added) < :before");
    dead.Bind(":before", Now - static_cast<qint64>(DeadDays) * 86400);
    dead.Step();
    // The count is read before the second delete, so it counts proxies only and not history rows.
    const int removed = sqlite3_changes(FDb);
    // Drops history outside the uptime window, together with rows whose proxy was just deleted or
    // no longer exists.
    TStatement old(*this, "DELETE FROM checks WHERE time < :since OR NOT EXISTS "
                          "(SELECT 1 FROM proxies p WHERE p.address = checks.address AND p.port = checks.port)");
    old.Bind(":since", Now - static_cast<qint64>(UptimeWindowDays) * 86400);
    old.Step();
    return removed;
}

TStoreCounts TSqliteStore::Counts() const {
    std::lock_guard lock(FLock);
    // sum over an empty table is NULL, and coalesce turns it into 0.
    TStatement s(*this, "SELECT count(*), coalesce(sum(alive = 1), 0), coalesce(sum(last_check IS NULL), 0) FROM proxies");
    TStoreCounts counts;
    if (s.Step()) {
        counts.Proxies = static_cast<int>(s.Int(0));
        counts.Alive = static_cast<int>(s.Int(1));
        counts.NeverChecked = static_cast<int>(s.Int(2));
    }
    return counts;
}

// nullopt means there is no such proxy. A row with NULL columns gives a state whose fields are
// unset.
std::optional<TCheckState> TSqliteStore::CheckState(const QString &Address, int Port) const {
    std::lock_guard lock(FLock);
    TStatement s(*this, "SELECT alive, last_success, alive_since FROM proxies WHERE address = :address AND port = :port");
    s.Bind(":address", Address);
    s.Bind(":port", Port);
    if (!s.Step())
        return std::nullopt;
    TCheckState state;
    if (!s.IsNull(0))
        state.Alive = s.Int(0) == 1;
    if (!s.IsNull(1))
        state.LastSuccess = s.Int(1);
    if (!s.IsNull(2))
        state.AliveSince = s.Int(2);
    return state;
}

// Runs SQL that may hold several statements, as each migration does. The error text from SQLite is
// freed before throwing.
void TSqliteStore::Exec(const char *Sql) {
    char *error = nullptr;
    if (sqlite3_exec(FDb, Sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const QString why = QString::fromUtf8(error ? error : "unknown error");
        sqlite3_free(error);
        throw EServiceStoreError(QStringLiteral("Store %1: %2").arg(FPath, why));
    }
}

// Goes through kAddSql without measured fields. Those are bound only for kPutSql, since binding a
// parameter the SQL lacks throws.
void TSqliteStore::AddAddresses(const std::vector<TServiceProxy> &Proxies) {
    WriteProxies(kAddSql, Proxies, false);
}

void TSqliteStore::PutProxies(const std::vector<TServiceProxy> &Proxies) {
    WriteProxies(kPutSql, Proxies, true);
}

// The whole batch shares one transaction, so a failure on any proxy rolls back every row written
// before it.
void TSqliteStore::WriteProxies(const char *Sql, const std::vector<TServiceProxy> &Proxies, bool Measured) {
    std::lock_guard lock(FLock);
    Exec("BEGIN IMMEDIATE");
    try {
        TStatement s(*this, Sql);
        for (const TServiceProxy &p : Proxies) {
            s.Bind(":address", p.Address);
            s.Bind(":port", p.Port);
            s.Bind(":code", p.CountryCode);
            s.Bind(":name", p.CountryName);
            s.Bind(":protocol", ProtocolName(p.Protocol));
            s.Bind(":user", p.User);
            s.Bind(":password", p.Password);
            // Every row of one call gets its own current time. Only kAddSql takes :now; see the
            // note on kPutSql.
            if (!Measured)
                s.Bind(":now", QDateTime::currentSecsSinceEpoch());
            if (Measured) {
                if (p.Anonymity == TAnonymity::Unknown)
                    s.BindNull(":anonymity");
                else
                    s.Bind(":anonymity", static_cast<int>(p.Anonymity));
                s.Bind(":https", p.Https);
                s.Bind(":post", p.Post);
                s.Bind(":speed", p.Speed);
                s.Bind(":ping", p.Ping);
                s.Bind(":uptime", p.Uptime);
                s.Bind(":hours", p.UptimeHours);
                s.Bind(":last", p.LastCheck);
                // The score is computed here from the measured fields, so a stored score always
                // matches the record it was written with.
                s.Bind(":score", ComputeScore(p));
            }
            s.Step();
            s.Reset();
        }
        Exec("COMMIT");
    } catch (...) {
        sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Columns are read by position, so the order must match kColumns, from address at 0 to password at
// 15.
std::vector<TServiceProxy> TSqliteStore::ReadProxies(TStatement &s) const {
    std::vector<TServiceProxy> out;
    while (s.Step()) {
        TServiceProxy p;
        p.Address = s.Text(0);
        p.Port = static_cast<int>(s.Int(1));
        p.CountryCode = s.Text(2);
        p.CountryName = s.Text(3);
        // NULL, or a stored value outside 1..3, becomes Unknown.
        const qint64 anonymity = s.IsNull(4) ? 0 : s.Int(4);
        p.Anonymity = (anonymity >= 1 && anonymity <= 3) ? static_cast<TAnonymity>(anonymity) : TAnonymity::Unknown;
        if (!s.IsNull(5))
            p.Https = s.Int(5) != 0;
        if (!s.IsNull(6))
            p.Post = s.Int(6) != 0;
        p.Speed = s.OptReal(7);
        p.Ping = s.OptReal(8);
        p.Uptime = s.OptReal(9);
        p.UptimeHours = s.OptReal(10);
        if (!s.IsNull(11))
            p.LastCheck = s.Int(11);
        // score is NOT NULL in the schema, so it needs no null check.
        p.Score = s.Real(12);
        TProxtData::ProtocolFromScheme(s.Text(13), p.Protocol);
        p.User = s.Text(14);
        p.Password = s.Text(15);
        out.push_back(std::move(p));
    }
    return out;
}

// Runs on a borrowed read-only connection without FLock. Under WAL it sees the last committed
// state while a write is in progress.
std::vector<TServiceProxy> TSqliteStore::Query(const TListQuery &Query, qint64 Now, int Limit,
                                                int MaxAgeMinutes) const {
    TReader reader(*this);
    TStatement s(*this, reader.Db, kQuerySql);
    s.Bind(":cc", Query.CountryCode);
    s.Bind(":https", Query.Https);
    s.Bind(":post", Query.Post);
    s.Bind(":speed", Query.MinSpeed);
    s.Bind(":port", Query.Port);
    s.Bind(":ping", Query.MaxPing);
    s.Bind(":types", Query.TypeMask);
    s.Bind(":uptime", Query.MinUptime);
    s.Bind(":hours", Query.MinUptimeHours);
    s.Bind(":protocol", Query.Protocol);
    // The window is given as an absolute time. For example, 60 minutes at Now = 100000 binds
    // 96400, and 0 or less binds NULL.
    if (Query.IntervalMinutes > 0)
        s.Bind(":since", Now - static_cast<qint64>(Query.IntervalMinutes) * 60);
    else
        s.BindNull(":since");
    if (MaxAgeMinutes > 0)
        s.Bind(":fresh", Now - static_cast<qint64>(MaxAgeMinutes) * 60);
    else
        s.BindNull(":fresh");
    // As in DueForCheck, -1 asks SQLite for every row.
    s.Bind(":limit", Limit > 0 ? static_cast<qint64>(Limit) : qint64(-1));
    return ReadProxies(s);
}

std::vector<TServiceProxy> TSqliteStore::All() const {
    std::lock_guard lock(FLock);
    const QByteArray sql = QByteArray("SELECT ") + kColumns + " FROM proxies ORDER BY address, port";
    TStatement s(*this, sql.constData());
    return ReadProxies(s);
}

int TSqliteStore::Count() const {
    std::lock_guard lock(FLock);
    TStatement s(*this, "SELECT count(*) FROM proxies");
    return s.Step() ? static_cast<int>(s.Int(0)) : 0;
}

// max() picks one name for each code, so codes with differing names still give one pair. Proxies
// without a code are left out.
std::vector<std::pair<QString, QString>> TSqliteStore::Countries() const {
    std::lock_guard lock(FLock);
    TStatement s(*this, "SELECT country_code, max(country_name) FROM proxies WHERE country_code <> '' "
                        "GROUP BY country_code ORDER BY country_code");
    std::vector<std::pair<QString, QString>> out;
    while (s.Step())
        out.emplace_back(s.Text(0), s.Text(1));
    return out;
}

std::vector<int> TSqliteStore::Ports() const {
    std::lock_guard lock(FLock);
    TStatement s(*this, "SELECT DISTINCT port FROM proxies ORDER BY port");
    std::vector<int> out;
    while (s.Step())
        out.push_back(static_cast<int>(s.Int(0)));
    return out;
}

// A missing key gives nullopt, which stays distinct from a stored empty value.
std::optional<QString> TSqliteStore::Setting(const QString &Key) const {
    std::lock_guard lock(FLock);
    TStatement s(*this, "SELECT value FROM settings WHERE key = :key");
    s.Bind(":key", Key);
    if (!s.Step())
        return std::nullopt;
    return s.Text(0);
}

void TSqliteStore::SetSetting(const QString &Key, const QString &Value) {
    std::lock_guard lock(FLock);
    TStatement s(*this, "INSERT OR REPLACE INTO settings (key, value) VALUES (:key, :value)");
    s.Bind(":key", Key);
    s.Bind(":value", Value);
    s.Step();
}

// One instance has the file to itself: what is due is its to check and to fetch.
std::vector<TServiceProxy> TSqliteStore::ClaimForCheck(const QString &, qint64 Now, int RecheckMinutes, int Limit, int) {
    // The owner and lease arguments are ignored, and nothing is marked as claimed.
    return DueForCheck(Now, RecheckMinutes, Limit);
}

// Sources come sorted by url, so Limit keeps the first due ones in url order. Limit 0 or less
// keeps all of them.
std::vector<TSource> TSqliteStore::ClaimDueSources(const QString &, qint64 Now, int Limit, int) {
    std::vector<TSource> due = Sources();
    std::erase_if(due, [Now](const TSource &s) { return s.NextFetch > Now; });
    if (Limit > 0 && due.size() > size_t(Limit))
        due.resize(Limit);
    return due;
}
