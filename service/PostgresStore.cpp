/*
 * Keeps the service's proxies, their check history, the list sources and key/value settings in a
 * PostgreSQL database through libpq. Constructing a TPostgresStore first brings the schema up to
 * the newest version. After that, each public method borrows a pooled TConnection, builds one or
 * more TStatement objects, binds their ":name" values, runs them, and turns the rows into
 * TServiceProxy or TSource records. Writes that span several rows run inside one BEGIN/COMMIT on
 * that connection; if an EServiceStoreError is thrown, the open transaction is rolled back when
 * the connection is given back. Several instances can share one database: the claim methods mark
 * rows with an owner and a lease end, so other instances pass over a claimed row until its lease
 * ends, and SaveChecks, SaveSourceState and ReleaseClaims clear those marks.
 */
#include "service/PostgresStore.h"
#include "service/StoreSql.h"

#include <QDateTime>
#include <QSet>
#include <QUrl>
#include <algorithm>
#include <tuple>
#include <cctype>
#include <libpq-fe.h>

namespace {

using StoreSql::kAddSql;
using StoreSql::kColumns;
using StoreSql::kQuerySql;
using StoreSql::kSourceColumns;

// Schema versions (the one row of relayvane_schema): each step takes a database from the version
// before it to its own, in one transaction, while the other instances wait on an advisory lock.
// The tables and columns are the SQLite store's, with times in bigint seconds since 1970.
constexpr const char *kSchema = R"sql(
CREATE TABLE proxies (
    address      text    NOT NULL,
    port         integer NOT NULL CHECK (port BETWEEN 1 AND 65535),
    country_code text    NOT NULL DEFAULT '',
    country_name text    NOT NULL DEFAULT '',
    anonymity    integer,
    https        integer,
    post         integer,
    speed        double precision,
    ping         double precision,
    uptime       double precision,
    uptime_hours double precision,
    last_check   bigint,
    score        double precision NOT NULL DEFAULT 0,
    alive        integer,
    last_success bigint,
    alive_since  bigint,
    added        bigint  NOT NULL DEFAULT 0,
    PRIMARY KEY (address, port)
);
CREATE INDEX proxies_by_rank ON proxies (score DESC, address, port);
CREATE INDEX proxies_by_check ON proxies (last_check);
CREATE TABLE settings (
    key   text PRIMARY KEY,
    value text NOT NULL
);
CREATE TABLE sources (
    url           text    PRIMARY KEY,
    every_minutes integer NOT NULL CHECK (every_minutes > 0),
    format        text    NOT NULL,
    etag          text    NOT NULL DEFAULT '',
    last_modified text    NOT NULL DEFAULT '',
    next_fetch    bigint  NOT NULL DEFAULT 0,
    last_fetch    bigint,
    last_success  bigint,
    last_error    text    NOT NULL DEFAULT '',
    failures      integer NOT NULL DEFAULT 0,
    found         integer NOT NULL DEFAULT 0
);
CREATE TABLE checks (
    address text    NOT NULL,
    port    integer NOT NULL,
    time    bigint  NOT NULL,
    alive   integer NOT NULL
);
CREATE INDEX checks_by_proxy ON checks (address, port, time);
)sql";

// Who holds which work while several instances share the database, and until when (seconds since
// 1970 on the holder's clock).
constexpr const char *kLeasesSchema = R"sql(
ALTER TABLE proxies ADD COLUMN claimed_by text, ADD COLUMN lease_until bigint;
ALTER TABLE sources ADD COLUMN claimed_by text, ADD COLUMN lease_until bigint;
)sql";

// What a proxy speaks and the credentials its list gave; databases made before hold HTTP proxies only.
constexpr const char *kProtocolSchema = R"sql(
ALTER TABLE proxies ADD COLUMN protocol text NOT NULL DEFAULT 'http',
                    ADD COLUMN username text NOT NULL DEFAULT '',
                    ADD COLUMN password text NOT NULL DEFAULT '';
)sql";

// A database at version n has already run the first n entries, so Migrate runs entries n onward
// and then stores the count. New steps must therefore be appended, never inserted or edited.
// Example: a database at version 1 runs kLeasesSchema and kProtocolSchema, then records 3.
constexpr const char *kMigrations[] = {kSchema, kLeasesSchema, kProtocolSchema};

// Any number to tell our advisory lock from other programs' on the same database.
constexpr const char *kMigrationLock = "SELECT pg_advisory_xact_lock(7305166021)";



// A whole record replaces the stored one, as SQLite's INSERT OR REPLACE does.
constexpr const char *kPutSql = R"sql(
INSERT INTO proxies (address, port, country_code, country_name, anonymity, https, post, speed, ping,
                     uptime, uptime_hours, last_check, score, alive, last_success, alive_since, added,
                     protocol, username, password)
VALUES (:address, :port, :code, :name, :anonymity, :https, :post, :speed, :ping, :uptime, :hours, :last, :score,
        CASE WHEN :last IS NULL THEN NULL ELSE 1 END, :last, :last, extract(epoch FROM now())::bigint, :protocol, :user, :password)
ON CONFLICT (address, port) DO UPDATE SET
    country_code = excluded.country_code, country_name = excluded.country_name, anonymity = excluded.anonymity,
    https = excluded.https, post = excluded.post, speed = excluded.speed, ping = excluded.ping,
    uptime = excluded.uptime, uptime_hours = excluded.uptime_hours, last_check = excluded.last_check,
    score = excluded.score, alive = excluded.alive, last_success = excluded.last_success,
    alive_since = excluded.alive_since, added = excluded.added, protocol = excluded.protocol,
    username = excluded.username, password = excluded.password
)sql";

// Type numbers of the values we bind (pg_type.h).
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;
constexpr Oid kFloat8 = 701;

// Notice processor that drops the server's notices, such as those CREATE TABLE IF NOT EXISTS
// raises, which libpq would otherwise print to standard error.
void IgnoreNotice(void *, const char *) {}

} // namespace

/// A connection borrowed from the store's idle ones (or opened), given back when it goes out of
/// scope; one that broke, or was left inside a transaction that could not be rolled back, is closed.
class TPostgresStore::TConnection {
public:
    // Takes the most recently returned idle connection under the pool lock. A pooled connection
    // that has gone bad gets one PQreset; if that also fails, it is closed and a new one is
    // opened. Connect runs outside the lock and throws when it cannot connect, so a constructed
    // TConnection holds a connected pg_conn.
    explicit TConnection(const TPostgresStore &Store) : FStore(Store) {
        {
            std::lock_guard lock(Store.FPoolLock);
            if (!Store.FIdle.empty()) {
                Conn = Store.FIdle.back();
                Store.FIdle.pop_back();
            }
        }
        if (Conn && PQstatus(Conn) != CONNECTION_OK) {
            PQreset(Conn);
            if (PQstatus(Conn) != CONNECTION_OK) {
                PQfinish(Conn);
                Conn = nullptr;
            }
        }
        if (!Conn)
            Conn = Store.Connect();
    }
    // A connection still inside a transaction (for example because Fail threw between BEGIN and
    // COMMIT) is rolled back first. Only one that is then connected and idle goes back to the
    // pool, so no later borrower inherits half a transaction. The store must outlive every
    // TConnection, since the pool is reached through FStore.
    ~TConnection() {
        if (PQstatus(Conn) == CONNECTION_OK && PQtransactionStatus(Conn) != PQTRANS_IDLE) {
            PGresult *r = PQexec(Conn, "ROLLBACK");
            PQclear(r);
        }
        if (PQstatus(Conn) == CONNECTION_OK && PQtransactionStatus(Conn) == PQTRANS_IDLE) {
            std::lock_guard lock(FStore.FPoolLock);
            FStore.FIdle.push_back(Conn);
        } else {
            PQfinish(Conn);
        }
    }
    TConnection(const TConnection &) = delete;
    TConnection &operator=(const TConnection &) = delete;

    /// Runs statements that take no values (several may be given, separated by semicolons).
    void Exec(const char *Sql) {
        PGresult *r = PQexec(Conn, Sql);
        const ExecStatusType status = PQresultStatus(r);
        // With several statements, PQexec stops at the first one that fails and returns its error,
        // so a failed step is reported here.
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const QString why = QString::fromUtf8(PQresultErrorMessage(r)).trimmed();
            PQclear(r);
            // Fail throws, so the result is cleared before it; the PQclear below runs only on
            // success.
            Fail(why);
        }
        PQclear(r);
    }
    // Every store error is prefixed with the store's password-free name.
    [[noreturn]] void Fail(const QString &Why) const {
        throw EServiceStoreError(QStringLiteral("Store %1: %2").arg(FStore.FName, Why));
    }

    pg_conn *Conn = nullptr;

private:
    const TPostgresStore &FStore;
};

/// One statement with values bound by name (":name" in the text becomes $n), run on demand; its rows
/// are read after Run. Values travel as text with their types given, so the server parses them and
/// no value is ever part of the statement's text.
class TPostgresStore::TStatement {
public:
    // Rewrites named values into numbered ones. Example: "SELECT :a, :b, :a::int" becomes "SELECT
    // $1, $2, $1::int", with FNames holding a and b.
    TStatement(TConnection &Connection, const char *Sql) : FConnection(Connection) {
        // ":name" is a value; "::" (a cast) is left as it is.
        for (const char *p = Sql; *p;) {
            // Keeps a cast such as "x::bigint" intact; without this check, the second colon would
            // be read as a value named bigint.
            if (p[0] == ':' && p[1] == ':') {
                FSql += "::";
                p += 2;
            } else if (p[0] == ':' && (std::isalpha(static_cast<unsigned char>(p[1])) || p[1] == '_')) {
                const char *start = ++p;
                while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_')
                    ++p;
                const QByteArray name(start, static_cast<int>(p - start));
                // A name used twice maps to the same $n, so one Bind fills every place it appears,
                // as ":last" does three times in kPutSql.
                int index = FNames.indexOf(name);
                if (index < 0) {
                    index = static_cast<int>(FNames.size());
                    FNames.push_back(name);
                }
                FSql += '$' + QByteArray::number(index + 1);
            } else {
                FSql += *p++;
            }
        }
        // Every value starts as a NULL of type text until it is bound.
        FValues.resize(FNames.size());
        FNull.assign(FNames.size(), true);
        FTypes.assign(FNames.size(), kText);
    }
    ~TStatement() { PQclear(FResult); }
    TStatement(const TStatement &) = delete;
    TStatement &operator=(const TStatement &) = delete;

    void Bind(const char *Name, const QString &Value) { Set(Name, Value.toUtf8(), kText); }
    void Bind(const char *Name, qint64 Value) { Set(Name, QByteArray::number(Value), kInt8); }
    void Bind(const char *Name, int Value) { Bind(Name, static_cast<qint64>(Value)); }
    // Seventeen significant digits let the server read back exactly the double that was bound.
    void Bind(const char *Name, double Value) { Set(Name, QByteArray::number(Value, 'g', 17), kFloat8); }
    // A NULL still carries a type, so the server can settle the parameter's type even in an
    // expression such as "CASE WHEN :last IS NULL".
    void BindNull(const char *Name, Oid Type) {
        const int i = Index(Name);
        FNull[i] = true;
        FTypes[i] = Type;
    }
    void Bind(const char *Name, const std::optional<double> &Value) {
        Value ? Bind(Name, *Value) : BindNull(Name, kFloat8);
    }
    void Bind(const char *Name, const std::optional<qint64> &Value) {
        Value ? Bind(Name, *Value) : BindNull(Name, kInt8);
    }
    // Booleans travel as integer 1 or 0, matching the integer https and post columns.
    void Bind(const char *Name, const std::optional<bool> &Value) {
        Value ? Bind(Name, *Value ? 1 : 0) : BindNull(Name, kInt8);
    }

    /// Runs the statement with the values bound so far; the rows (if any) can be read until the next Run.
    void Run() {
        // Bound values persist across runs, so each Run reuses anything not rebound since the last
        // one; the loops in this file rebind every name per row.
        std::vector<const char *> values(FNames.size());
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = FNull[i] ? nullptr : FValues[i].constData();
        // Freeing the previous result invalidates rows read from it; result format 0 asks for
        // text, which Text, Int and Real then parse.
        PQclear(FResult);
        FResult = PQexecParams(FConnection.Conn, FSql.constData(), static_cast<int>(values.size()), FTypes.data(),
                               values.data(), nullptr, nullptr, 0);
        const ExecStatusType status = PQresultStatus(FResult);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            FConnection.Fail(QString::fromUtf8(PQresultErrorMessage(FResult)).trimmed());
    }

    int Rows() const { return PQntuples(FResult); }
    /// How many rows the statement changed.
    int Changed() const { return QByteArray(PQcmdTuples(FResult)).toInt(); }
    bool IsNull(int Row, int Column) const { return PQgetisnull(FResult, Row, Column) != 0; }
    QString Text(int Row, int Column) const {
        return QString::fromUtf8(PQgetvalue(FResult, Row, Column), PQgetlength(FResult, Row, Column));
    }
    // A NULL field reads as empty text, so Int and Real give 0 for it; use IsNull or the Opt
    // readers where NULL matters.
    qint64 Int(int Row, int Column) const { return QByteArray(PQgetvalue(FResult, Row, Column)).toLongLong(); }
    double Real(int Row, int Column) const { return QByteArray(PQgetvalue(FResult, Row, Column)).toDouble(); }
    std::optional<double> OptReal(int Row, int Column) const {
        return IsNull(Row, Column) ? std::nullopt : std::optional<double>(Real(Row, Column));
    }
    std::optional<qint64> OptInt(int Row, int Column) const {
        return IsNull(Row, Column) ? std::nullopt : std::optional<qint64>(Int(Row, Column));
    }

    // Reads columns by position: address, port, country code, country name, anonymity, https,
    // post, speed, ping, uptime, uptime hours, last check, score, protocol, user, password. Any
    // select whose rows are read here must list them in that order.
    std::vector<TServiceProxy> Proxies() const {
        std::vector<TServiceProxy> out;
        out.reserve(Rows());
        for (int r = 0; r < Rows(); ++r) {
            TServiceProxy p;
            p.Address = Text(r, 0);
            p.Port = static_cast<int>(Int(r, 1));
            p.CountryCode = Text(r, 2);
            p.CountryName = Text(r, 3);
            // An anonymity that is NULL or outside 1 to 3 becomes Unknown instead of an
            // out-of-range enum value.
            const qint64 anonymity = IsNull(r, 4) ? 0 : Int(r, 4);
            p.Anonymity =
                (anonymity >= 1 && anonymity <= 3) ? static_cast<TAnonymity>(anonymity) : TAnonymity::Unknown;
            // Https and Post stay unset when the column is NULL, which keeps "not measured" apart
            // from "no".
            if (!IsNull(r, 5))
                p.Https = Int(r, 5) != 0;
            if (!IsNull(r, 6))
                p.Post = Int(r, 6) != 0;
            p.Speed = OptReal(r, 7);
            p.Ping = OptReal(r, 8);
            p.Uptime = OptReal(r, 9);
            p.UptimeHours = OptReal(r, 10);
            p.LastCheck = OptInt(r, 11);
            p.Score = Real(r, 12);
            TProxtData::ProtocolFromScheme(Text(r, 13), p.Protocol);
            p.User = Text(r, 14);
            p.Password = Text(r, 15);
            out.push_back(std::move(p));
        }
        return out;
    }

private:
    // Accepts a name with or without its leading colon. A name the statement does not contain
    // throws, so binding a value the SQL lacks is an error rather than a no-op.
    int Index(const char *Name) const {
        const int i = FNames.indexOf(QByteArray(Name + (Name[0] == ':' ? 1 : 0)));
        if (i < 0)
            FConnection.Fail(QStringLiteral("no parameter %1").arg(QLatin1String(Name)));
        return i;
    }
    void Set(const char *Name, QByteArray Value, Oid Type) {
        const int i = Index(Name);
        FValues[i] = std::move(Value);
        FNull[i] = false;
        FTypes[i] = Type;
    }

    TConnection &FConnection;
    QByteArray FSql;
    QList<QByteArray> FNames;
    std::vector<QByteArray> FValues;
    std::vector<bool> FNull;
    std::vector<Oid> FTypes;
    PGresult *FResult = nullptr;
};

// FName is the URI with its password part removed and is used in every error message. The
// constructor migrates at once, so it throws EServiceStoreError when the database cannot be
// reached or reports a newer schema.
TPostgresStore::TPostgresStore(const QString &Uri) : FUri(Uri.toUtf8()) {
    FName = QUrl(Uri).adjusted(QUrl::RemovePassword).toString();
    if (FName.isEmpty())
        FName = QStringLiteral("postgresql://");
    Migrate();
}

// Only idle connections are closed here; borrowed ones still belong to live TConnection objects.
TPostgresStore::~TPostgresStore() {
    for (pg_conn *c : FIdle)
        PQfinish(c);
}

pg_conn *TPostgresStore::Connect() const {
    // The URI's own settings win over these defaults, since it comes after them.
    const char *keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char *values[] = {"10", "relayvane-service", FUri.constData(), nullptr};
    // Passing 1 for expand_dbname makes libpq read FUri as a connection string or URI instead of a
    // bare database name.
    pg_conn *c = PQconnectdbParams(keys, values, 1);
    // PQconnectdbParams returns null only when it cannot allocate. A failed connection comes back
    // non-null and must still be finished, as below.
    if (!c)
        throw EServiceStoreError(QStringLiteral("Cannot open the store %1: out of memory").arg(FName));
    if (PQstatus(c) != CONNECTION_OK) {
        const QString why = QString::fromUtf8(PQerrorMessage(c)).trimmed();
        PQfinish(c);
        throw EServiceStoreError(QStringLiteral("Cannot open the store %1: %2").arg(FName, why));
    }
    PQsetNoticeProcessor(c, IgnoreNotice, nullptr);
    return c;
}

// The whole upgrade is one transaction under a transaction-scoped advisory lock, so instances
// starting together take turns: the second waits, then sees the version the first committed and
// runs nothing. A throw anywhere, including the too-new check, leaves the transaction open, and
// TConnection's destructor rolls it back, undoing any partial steps.
void TPostgresStore::Migrate() {
    TConnection c(*this);
    c.Exec("BEGIN");
    c.Exec(kMigrationLock);
    c.Exec("CREATE TABLE IF NOT EXISTS relayvane_schema (version integer NOT NULL)");
    TStatement version(c, "SELECT version FROM relayvane_schema");
    version.Run();
    // No row means a fresh database at version 0, so every step runs.
    const int from = version.Rows() > 0 ? static_cast<int>(version.Int(0, 0)) : 0;
    const int last = static_cast<int>(std::size(kMigrations));
    if (from > last)
        throw EServiceStoreError(QStringLiteral("Store %1 has schema version %2; this relayvane-service knows up to %3")
                                     .arg(FName)
                                     .arg(from)
                                     .arg(last));
    for (int step = from; step < last; ++step)
        c.Exec(kMigrations[step]);
    if (from != last) {
        // The table holds one row or none: the first upgrade inserts it and later ones update it.
        TStatement set(c, version.Rows() > 0 ? "UPDATE relayvane_schema SET version = :v"
                                             : "INSERT INTO relayvane_schema (version) VALUES (:v)");
        set.Bind(":v", last);
        set.Run();
    }
    c.Exec("COMMIT");
}

// Reads the number Migrate recorded, or 0 when the row is absent.
int TPostgresStore::SchemaVersion() const {
    TConnection c(*this);
    TStatement s(c, "SELECT version FROM relayvane_schema");
    s.Run();
    return s.Rows() > 0 ? static_cast<int>(s.Int(0, 0)) : 0;
}

// A new URL gets the column defaults for etag, failures and the rest. Re-putting an existing URL
// changes only the interval and format and sets next_fetch to 0, so the source becomes due at once
// while its fetch state is kept.
void TPostgresStore::PutSource(const TSource &Source) {
    TConnection c(*this);
    TStatement s(c, "INSERT INTO sources (url, every_minutes, format) VALUES (:url, :every, :format) "
                    "ON CONFLICT (url) DO UPDATE SET every_minutes = excluded.every_minutes, "
                    "format = excluded.format, next_fetch = 0");
    s.Bind(":url", Source.Url);
    s.Bind(":every", Source.EveryMinutes);
    s.Bind(":format", SourceFormatName(Source.Format));
    s.Run();
}

// True only when a row was deleted; an unknown URL gives false.
bool TPostgresStore::RemoveSource(const QString &Url) {
    TConnection c(*this);
    TStatement s(c, "DELETE FROM sources WHERE url = :url");
    s.Bind(":url", Url);
    s.Run();
    return s.Changed() > 0;
}

std::vector<TSource> TPostgresStore::Sources() const {
    TConnection c(*this);
    // Rows are read by position, so kSourceColumns must list url, every_minutes, format, etag,
    // last_modified, next_fetch, last_fetch, last_success, last_error, failures and found in that
    // order.
    const QByteArray sql = QByteArray("SELECT ") + kSourceColumns + " FROM sources ORDER BY url";
    TStatement s(c, sql.constData());
    s.Run();
    std::vector<TSource> out;
    for (int r = 0; r < s.Rows(); ++r) {
        TSource src;
        src.Url = s.Text(r, 0);
        src.EveryMinutes = static_cast<int>(s.Int(r, 1));
        SourceFormatFromName(s.Text(r, 2), src.Format);
        src.ETag = s.Text(r, 3).toUtf8();
        src.LastModified = s.Text(r, 4).toUtf8();
        src.NextFetch = s.Int(r, 5);
        src.LastFetch = s.OptInt(r, 6);
        src.LastSuccess = s.OptInt(r, 7);
        src.LastError = s.Text(r, 8);
        src.Failures = static_cast<int>(s.Int(r, 9));
        src.Found = static_cast<int>(s.Int(r, 10));
        out.push_back(std::move(src));
    }
    return out;
}

// Writes back the fetch bookkeeping and clears the claim in the same statement, so finishing a
// fetch also frees the source for other instances. An unknown URL matches no row and changes
// nothing.
void TPostgresStore::SaveSourceState(const TSource &Source) {
    TConnection c(*this);
    TStatement s(c, "UPDATE sources SET etag = :etag, last_modified = :modified, next_fetch = :next, "
                    "last_fetch = :fetch, last_success = :success, last_error = :error, failures = :failures, "
                    "found = :found, claimed_by = NULL, lease_until = NULL WHERE url = :url");
    s.Bind(":url", Source.Url);
    s.Bind(":etag", QString::fromUtf8(Source.ETag));
    s.Bind(":modified", QString::fromUtf8(Source.LastModified));
    s.Bind(":next", Source.NextFetch);
    s.Bind(":fetch", Source.LastFetch);
    s.Bind(":success", Source.LastSuccess);
    s.Bind(":error", Source.LastError);
    s.Bind(":failures", Source.Failures);
    s.Bind(":found", Source.Found);
    s.Run();
}

// A proxy is due when it was never checked, or when its last check is at least RecheckMinutes old.
// Never-checked proxies sort first (false orders before true), then oldest check, then address and
// port. Example: Now 100000 and RecheckMinutes 30 give before = 98200.
std::vector<TServiceProxy> TPostgresStore::DueForCheck(qint64 Now, int RecheckMinutes, int Limit) const {
    TConnection c(*this);
    const QByteArray sql = QByteArray("SELECT ") + kColumns +
                           " FROM proxies WHERE last_check IS NULL OR last_check <= :before"
                           " ORDER BY last_check IS NOT NULL, last_check, address, port LIMIT :limit";
    TStatement s(c, sql.constData());
    s.Bind(":before", Now - static_cast<qint64>(RecheckMinutes) * 60);
    // A Limit of 0 or less binds NULL, and PostgreSQL reads LIMIT NULL as no limit.
    s.Bind(":limit", Limit > 0 ? std::optional<qint64>(Limit) : std::nullopt);
    s.Run();
    return s.Proxies();
}

// All results are saved in one transaction. For each proxy, the code locks its row, appends a
// history row, recomputes uptime over the window, then overwrites the measured fields and score
// and clears the claim.
void TPostgresStore::SaveChecks(const std::vector<TCheckResult> &Results, qint64 Now, int UptimeWindowDays) {
    TConnection c(*this);
    c.Exec("BEGIN");
    TStatement history(c, "INSERT INTO checks (address, port, time, alive) VALUES (:address, :port, :time, :alive)");
    TStatement share(c, "SELECT 100.0 * avg(alive) FROM checks WHERE address = :address AND port = :port "
                        "AND time >= :since");
    // The row stays locked until the commit, so two instances saving the same proxy take turns.
    TStatement before(c, "SELECT alive, alive_since FROM proxies WHERE address = :address AND port = :port FOR UPDATE");
    TStatement update(c, R"sql(
UPDATE proxies SET alive = :alive, last_check = :now, last_success = CASE WHEN :alive = 1 THEN :now ELSE last_success END,
       alive_since = :since, anonymity = :anonymity, https = :https, post = :post, speed = :speed, ping = :ping,
       uptime = :uptime, uptime_hours = :hours, score = :score, protocol = :protocol, claimed_by = NULL, lease_until = NULL
WHERE address = :address AND port = :port)sql");
    for (const TCheckResult &r : Results) {
        before.Bind(":address", r.Proxy.Address);
        before.Bind(":port", r.Proxy.Port);
        before.Run();
        if (before.Rows() == 0)
            continue; // removed while it was checked
        // The proxy counts as already alive only when alive is 1 and alive_since is known. Then
        // the running streak keeps its start; otherwise a live result starts a new streak at Now.
        const bool wasAlive = !before.IsNull(0, 0) && before.Int(0, 0) == 1 && !before.IsNull(0, 1);
        const qint64 aliveSince = wasAlive ? before.Int(0, 1) : Now;

        // The history row goes in before the share query, so this check is part of the average.
        // Example: three live checks plus this dead one in the window give 100 × 0.75 = 75.
        history.Bind(":address", r.Proxy.Address);
        history.Bind(":port", r.Proxy.Port);
        history.Bind(":time", Now);
        history.Bind(":alive", r.Alive ? 1 : 0);
        history.Run();
        share.Bind(":address", r.Proxy.Address);
        share.Bind(":port", r.Proxy.Port);
        share.Bind(":since", Now - static_cast<qint64>(UptimeWindowDays) * 86400);
        share.Run();
        // With no history rows in the window, avg is NULL and is read as 0.
        const double uptime = share.Rows() > 0 && !share.IsNull(0, 0) ? share.Real(0, 0) : 0;

        // Every measured field and capability comes from this check alone.
        TServiceProxy p = r.Proxy;
        p.Uptime = uptime;
        // Example: alive_since 1000 and Now 8200 give 7200 seconds, which is 2.0 hours; a dead
        // result gives 0.
        p.UptimeHours = r.Alive ? double(Now - aliveSince) / 3600.0 : 0.0;
        p.LastCheck = Now;
        // A dead result clears capabilities and measurements, so values from an earlier live check
        // are not kept.
        if (!r.Alive) {
            p.Anonymity = TAnonymity::Unknown;
            p.Https = p.Post = std::nullopt;
            p.Speed = p.Ping = std::nullopt;
        }
        update.Bind(":address", p.Address);
        update.Bind(":port", p.Port);
        update.Bind(":alive", r.Alive ? 1 : 0);
        update.Bind(":now", Now);
        // A dead proxy's alive_since becomes NULL, so its next live check starts a streak from
        // scratch.
        update.Bind(":since", r.Alive ? std::optional<qint64>(aliveSince) : std::nullopt);
        update.Bind(":anonymity", p.Anonymity == TAnonymity::Unknown
                                      ? std::nullopt
                                      : std::optional<qint64>(static_cast<int>(p.Anonymity)));
        update.Bind(":https", p.Https);
        update.Bind(":post", p.Post);
        update.Bind(":speed", p.Speed);
        update.Bind(":ping", p.Ping);
        update.Bind(":uptime", p.Uptime);
        update.Bind(":hours", p.UptimeHours);
        // Dead proxies score 0. Live ones are scored from the record as just updated, including
        // the new uptime and hours.
        update.Bind(":score", r.Alive ? ComputeScore(p) : 0.0);
        update.Bind(":protocol", ProtocolName(p.Protocol));
        update.Run();
    }
    c.Exec("COMMIT");
}

// Uses the same due rule and order as DueForCheck, but only for rows whose lease is absent or
// over. One statement marks the picked rows with Owner and a lease ending LeaseSeconds after Now,
// so an instance that stops without releasing loses its claim once that time passes.
std::vector<TServiceProxy> TPostgresStore::ClaimForCheck(const QString &Owner, qint64 Now, int RecheckMinutes,
                                                         int Limit, int LeaseSeconds) {
    // SKIP LOCKED: rows another instance is claiming at this moment are passed over, not waited for.
    const QByteArray sql = QByteArray(R"sql(
WITH picked AS (
    SELECT address, port FROM proxies
    WHERE (last_check IS NULL OR last_check <= :before) AND (lease_until IS NULL OR lease_until <= :now)
    ORDER BY last_check IS NOT NULL, last_check, address, port
    LIMIT :limit
    FOR UPDATE SKIP LOCKED)
UPDATE proxies SET claimed_by = :owner, lease_until = :until
FROM picked WHERE proxies.address = picked.address AND proxies.port = picked.port
RETURNING )sql") + QByteArray(kColumns).replace("address, port,", "proxies.address, proxies.port,");
    TConnection c(*this);
    TStatement s(c, sql.constData());
    s.Bind(":before", Now - static_cast<qint64>(RecheckMinutes) * 60);
    s.Bind(":now", Now);
    s.Bind(":limit", Limit > 0 ? std::optional<qint64>(Limit) : std::nullopt);
    s.Bind(":owner", Owner);
    s.Bind(":until", Now + LeaseSeconds);
    s.Run();
    std::vector<TServiceProxy> out = s.Proxies();
    // RETURNING gives rows in no set order, so they are sorted again into DueForCheck's order.
    std::sort(out.begin(), out.end(), [](const TServiceProxy &a, const TServiceProxy &b) {
        return std::make_tuple(a.LastCheck.has_value(), a.LastCheck.value_or(0), a.Address, a.Port) <
               std::make_tuple(b.LastCheck.has_value(), b.LastCheck.value_or(0), b.Address, b.Port);
    });
    return out;
}

// Frees every proxy and source that Owner holds, whatever their lease. No transaction is opened,
// so each UPDATE commits on its own.
void TPostgresStore::ReleaseClaims(const QString &Owner) {
    TConnection c(*this);
    TStatement s(c, "UPDATE proxies SET claimed_by = NULL, lease_until = NULL WHERE claimed_by = :owner");
    s.Bind(":owner", Owner);
    s.Run();
    TStatement sources(c, "UPDATE sources SET claimed_by = NULL, lease_until = NULL WHERE claimed_by = :owner");
    sources.Bind(":owner", Owner);
    sources.Run();
}

// Claims due sources (next_fetch reached, lease absent or over) in URL order, then reloads the
// full records through Sources and keeps only the claimed URLs, so the result stays sorted by URL.
// Sources borrows a second connection while this one is still held.
std::vector<TSource> TPostgresStore::ClaimDueSources(const QString &Owner, qint64 Now, int Limit, int LeaseSeconds) {
    TConnection c(*this);
    TStatement s(c, R"sql(
WITH picked AS (
    SELECT url FROM sources WHERE next_fetch <= :now AND (lease_until IS NULL OR lease_until <= :now)
    ORDER BY url LIMIT :limit
    FOR UPDATE SKIP LOCKED)
UPDATE sources SET claimed_by = :owner, lease_until = :until FROM picked WHERE sources.url = picked.url
RETURNING sources.url)sql");
    s.Bind(":now", Now);
    s.Bind(":owner", Owner);
    s.Bind(":until", Now + LeaseSeconds);
    s.Bind(":limit", Limit > 0 ? std::optional<qint64>(Limit) : std::nullopt);
    s.Run();
    QSet<QString> claimed;
    for (int r = 0; r < s.Rows(); ++r)
        claimed.insert(s.Text(r, 0));
    std::vector<TSource> out = Sources();
    std::erase_if(out, [&](const TSource &src) { return !claimed.contains(src.Url); });
    return out;
}

// Removes proxies marked dead whose last success, or added time if they never succeeded, is older
// than DeadDays; never-checked proxies (alive NULL) are kept. Then drops history older than the
// uptime window, plus history of proxies no longer stored. Example: Now 1000000 and DeadDays 7
// remove dead proxies last seen before 395200.
int TPostgresStore::Prune(qint64 Now, int DeadDays, int UptimeWindowDays) {
    TConnection c(*this);
    TStatement dead(c, "DELETE FROM proxies WHERE alive = 0 AND coalesce(last_success, added) < :before");
    dead.Bind(":before", Now - static_cast<qint64>(DeadDays) * 86400);
    dead.Run();
    TStatement old(c, "DELETE FROM checks WHERE time < :since OR NOT EXISTS "
                      "(SELECT 1 FROM proxies p WHERE p.address = checks.address AND p.port = checks.port)");
    old.Bind(":since", Now - static_cast<qint64>(UptimeWindowDays) * 86400);
    old.Run();
    // Only the count of removed proxies is returned, not the removed history rows.
    return dead.Changed();
}

TStoreCounts TPostgresStore::Counts() const {
    TConnection c(*this);
    // count(*) without GROUP BY returns one row even for an empty table, so all three counts come
    // from one pass.
    TStatement s(c, "SELECT count(*), count(*) FILTER (WHERE alive = 1), count(*) FILTER (WHERE last_check IS NULL) "
                    "FROM proxies");
    s.Run();
    TStoreCounts counts;
    if (s.Rows() > 0) {
        counts.Proxies = static_cast<int>(s.Int(0, 0));
        counts.Alive = static_cast<int>(s.Int(0, 1));
        counts.NeverChecked = static_cast<int>(s.Int(0, 2));
    }
    return counts;
}

// nullopt means no such proxy; a stored NULL alive leaves state.Alive at its default.
std::optional<TCheckState> TPostgresStore::CheckState(const QString &Address, int Port) const {
    TConnection c(*this);
    TStatement s(c, "SELECT alive, last_success, alive_since FROM proxies WHERE address = :address AND port = :port");
    s.Bind(":address", Address);
    s.Bind(":port", Port);
    s.Run();
    if (s.Rows() == 0)
        return std::nullopt;
    TCheckState state;
    if (!s.IsNull(0, 0))
        state.Alive = s.Int(0, 0) == 1;
    state.LastSuccess = s.OptInt(0, 1);
    state.AliveSince = s.OptInt(0, 2);
    return state;
}

void TPostgresStore::AddAddresses(const std::vector<TServiceProxy> &Proxies) {
    WriteProxies(kAddSql, Proxies, false);
}

// kPutSql replaces the whole record on a conflict, including added, which becomes the current
// time; claimed_by and lease_until are not in its column list and keep their values. A proxy with
// LastCheck set is stored alive, with last_success and alive_since equal to that time.
void TPostgresStore::PutProxies(const std::vector<TServiceProxy> &Proxies) {
    WriteProxies(kPutSql, Proxies, true);
}

// Every row is written in one transaction, so a failing row undoes the batch. Because Bind throws
// on a name the statement lacks, :now is bound only for kAddSql and the measured fields only for
// kPutSql. Each statement must contain every name bound for it; names it has that nobody binds
// stay NULL.
void TPostgresStore::WriteProxies(const char *Sql, const std::vector<TServiceProxy> &Proxies, bool Measured) {
    TConnection c(*this);
    c.Exec("BEGIN");
    TStatement s(c, Sql);
    for (const TServiceProxy &p : Proxies) {
        s.Bind(":address", p.Address);
        s.Bind(":port", p.Port);
        s.Bind(":code", p.CountryCode);
        s.Bind(":name", p.CountryName);
        s.Bind(":protocol", ProtocolName(p.Protocol));
        s.Bind(":user", p.User);
        s.Bind(":password", p.Password);
        if (!Measured)
            s.Bind(":now", QDateTime::currentSecsSinceEpoch());
        if (Measured) {
            s.Bind(":anonymity", p.Anonymity == TAnonymity::Unknown
                                     ? std::nullopt
                                     : std::optional<qint64>(static_cast<int>(p.Anonymity)));
            s.Bind(":https", p.Https);
            s.Bind(":post", p.Post);
            s.Bind(":speed", p.Speed);
            s.Bind(":ping", p.Ping);
            s.Bind(":uptime", p.Uptime);
            s.Bind(":hours", p.UptimeHours);
            s.Bind(":last", p.LastCheck);
            s.Bind(":score", ComputeScore(p));
        }
        s.Run();
    }
    c.Exec("COMMIT");
}

// Passes the filter values through unchanged, including the -1 and 0 that TListQuery uses for no
// condition, so kQuerySql has to read those as no condition.
std::vector<TServiceProxy> TPostgresStore::Query(const TListQuery &Query, qint64 Now, int Limit,
                                                 int MaxAgeMinutes) const {
    TConnection c(*this);
    TStatement s(c, kQuerySql);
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
    // Time limits become absolute cut-offs, or NULL when unset. Example: IntervalMinutes 30 at Now
    // 10000 gives since = 8200.
    s.Bind(":since", Query.IntervalMinutes > 0
                         ? std::optional<qint64>(Now - static_cast<qint64>(Query.IntervalMinutes) * 60)
                         : std::nullopt);
    s.Bind(":fresh",
           MaxAgeMinutes > 0 ? std::optional<qint64>(Now - static_cast<qint64>(MaxAgeMinutes) * 60) : std::nullopt);
    // A Limit of 0 or less binds NULL, which PostgreSQL reads as no limit.
    s.Bind(":limit", Limit > 0 ? std::optional<qint64>(Limit) : std::nullopt);
    s.Run();
    return s.Proxies();
}

// Every stored proxy sorted by address then port, with no claim, freshness or filter condition.
std::vector<TServiceProxy> TPostgresStore::All() const {
    TConnection c(*this);
    const QByteArray sql = QByteArray("SELECT ") + kColumns + " FROM proxies ORDER BY address, port";
    TStatement s(c, sql.constData());
    s.Run();
    return s.Proxies();
}

int TPostgresStore::Count() const {
    TConnection c(*this);
    TStatement s(c, "SELECT count(*) FROM proxies");
    s.Run();
    return s.Rows() > 0 ? static_cast<int>(s.Int(0, 0)) : 0;
}

// max picks one name per code when stored names differ; proxies without a country code are left
// out.
std::vector<std::pair<QString, QString>> TPostgresStore::Countries() const {
    TConnection c(*this);
    TStatement s(c, "SELECT country_code, max(country_name) FROM proxies WHERE country_code <> '' "
                    "GROUP BY country_code ORDER BY country_code");
    s.Run();
    std::vector<std::pair<QString, QString>> out;
    for (int r = 0; r < s.Rows(); ++r)
        out.emplace_back(s.Text(r, 0), s.Text(r, 1));
    return out;
}

std::vector<int> TPostgresStore::Ports() const {
    TConnection c(*this);
    // Each port appears once, in ascending order.
    TStatement s(c, "SELECT DISTINCT port FROM proxies ORDER BY port");
    s.Run();
    std::vector<int> out;
    for (int r = 0; r < s.Rows(); ++r)
        out.push_back(static_cast<int>(s.Int(r, 0)));
    return out;
}

// nullopt only when the key has no row; a stored value may still be empty text.
std::optional<QString> TPostgresStore::Setting(const QString &Key) const {
    TConnection c(*this);
    TStatement s(c, "SELECT value FROM settings WHERE key = :key");
    s.Bind(":key", Key);
    s.Run();
    if (s.Rows() == 0)
        return std::nullopt;
    return s.Text(0, 0);
}

// Inserts the key or overwrites its value, so setting an existing key twice keeps a single row.
void TPostgresStore::SetSetting(const QString &Key, const QString &Value) {
    TConnection c(*this);
    TStatement s(c, "INSERT INTO settings (key, value) VALUES (:key, :value) "
                    "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    s.Bind(":key", Key);
    s.Bind(":value", Value);
    s.Run();
}
