// The stores, SQLite and PostgreSQL (a real server started for the test program) alike: what import
// modes keep and replace, the country and port choices, settings, that hostile text stays data, and
// what each check leaves. Then what only one of them has: SQLite's file and its migrations, the
// server's schema version and its errors.

#include "tests/support/PostgresServer.h"
#include "tests/support/QtPrinters.h"
#include "service/PostgresStore.h"
#include "service/SqliteStore.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <sqlite3.h>
#include <thread>
#include <sys/stat.h>
#include <gtest/gtest.h>

namespace {

// Builds a fully measured record, giving every optional field a value, so that a stored copy can
// be compared whole with operator==.
TServiceProxy Measured(const char *Address, int Port) {
    TServiceProxy p;
    p.Address = Address;
    p.Port = Port;
    p.CountryCode = "DE";
    p.CountryName = "Germany";
    p.Anonymity = TAnonymity::Elite;
    p.Https = true;
    p.Post = false;
    p.Speed = 50;
    p.Ping = 1;
    p.Uptime = 90;
    p.UptimeHours = 12;
    p.LastCheck = 1700000000;
    // The score is computed from the fields set above, so the record carries the score it would
    // get from those fields.
    p.Score = ComputeScore(p);
    return p;
}

} // namespace

/// Where a test's store lives: a fresh SQLite file, or a fresh database on the shared server.
/// Open gives a new store object on the same place each time (as a restart or a second instance).
class StoreTest : public ::testing::TestWithParam<const char *> {
protected:
    // Each test gets its own empty location, so no test sees another's rows.
    void SetUp() override {
        // The SQLite file sits two folders down that do not exist yet, so every SQLite run also
        // checks that opening creates the missing folders.
        if (std::string(GetParam()) == "sqlite") {
            FWhere = FDir.filePath("sub/folder/store.db");
            return;
        }
        QString error;
        testsupport::TPostgresServer *server = testsupport::SharedPostgresServer(&error);
        // Without a reachable server the PostgreSQL run is skipped rather than failed.
        if (!server)
            RELAYVANE_SKIP_WITHOUT_PEER(error.toStdString());
        // A fresh database on the shared server; its connection string becomes FWhere, and an
        // empty result carries the reason in error.
        FWhere = server->CreateDatabase(&error);
        ASSERT_FALSE(FWhere.isEmpty()) << error.toStdString();
    }
    // Each call opens a separate store object. Both a file path and a database connection string
    // go through this one factory, so the string alone decides which store it opens.
    std::unique_ptr<TServiceStore> Open() const { return TServiceStore::Open(FWhere); }
    QTemporaryDir FDir;
    QString FWhere;
};

// The parameter becomes the test name suffix, e.g. KeepsRecordsAcrossReopen/sqlite.
std::string StoreName(const ::testing::TestParamInfo<const char *> &Info) { return Info.param; }

// Every suite that uses this runs once against each store.
#define STORE_TESTS(Suite) INSTANTIATE_TEST_SUITE_P(, Suite, ::testing::Values("sqlite", "postgresql"), StoreName)

namespace {

using ServiceStore = StoreTest;
STORE_TESTS(ServiceStore);

TEST_P(ServiceStore, KeepsRecordsAcrossReopen) {
    // This store object is destroyed at the end of the statement, so the next line reads through a
    // new object and sees only what was persisted.
    Open()->PutProxies({Measured("1.2.3.4", 8080)});
    const auto all = Open()->All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], Measured("1.2.3.4", 8080));
}

TEST_P(ServiceStore, TextImportKeepsMeasuredFieldsJsonReplacesThem) {
    const auto stored = Open();
    TServiceStore &store = *stored;
    store.PutProxies({Measured("1.2.3.4", 8080)});
    TServiceProxy seen;
    seen.Address = "1.2.3.4";
    seen.Port = 8080;
    seen.CountryCode = "AT";
    seen.CountryName = "Austria";
    TServiceProxy fresh = seen;
    fresh.Address = "5.6.7.8";
    store.AddAddresses({seen, fresh});
    auto all = store.All();
    ASSERT_EQ(all.size(), 2u);
    TServiceProxy want = Measured("1.2.3.4", 8080);
    want.CountryCode = "AT";
    want.CountryName = "Austria";
    EXPECT_EQ(all[0], want) << "address import updates the country, keeps the measurements";
    // fresh carries only address, port and country, so its score and measurements compare equal to
    // the defaults.
    EXPECT_EQ(all[1], fresh) << "a new address starts unmeasured with score 0";

    // A record with nothing but a speed: PutProxies stores it as given, so Ping and the country
    // fields from before are gone.
    TServiceProxy remeasured;
    remeasured.Address = "1.2.3.4";
    remeasured.Port = 8080;
    remeasured.Speed = 100;
    store.PutProxies({remeasured});
    all = store.All();
    EXPECT_FALSE(all[0].Ping) << "a record replaces what was stored";
    // 3.0 is the score the store keeps for a record whose only measurement is speed 100.
    EXPECT_DOUBLE_EQ(all[0].Score, 3.0);
}

TEST_P(ServiceStore, CountriesAndPortsOfStoredProxies) {
    const auto stored = Open();
    TServiceStore &store = *stored;
    TServiceProxy a = Measured("1.1.1.1", 8080), b = Measured("2.2.2.2", 80), c = Measured("3.3.3.3", 8080);
    b.CountryCode = "AU";
    b.CountryName = "Australia";
    c.CountryCode.clear();
    c.CountryName.clear();
    store.PutProxies({a, b, c});
    // Countries come back deduplicated and sorted by code. The proxy with empty country fields
    // adds no entry.
    EXPECT_EQ(store.Countries(), (std::vector<std::pair<QString, QString>>{{"AU", "Australia"}, {"DE", "Germany"}}));
    // Ports are listed distinct and ascending: 8080 appears twice among the proxies but once here.
    EXPECT_EQ(store.Ports(), (std::vector<int>{80, 8080}));
    // Count still includes the proxy without a country.
    EXPECT_EQ(store.Count(), 3);
}

TEST_P(ServiceStore, ProtocolAndCredentialsAsTheListsNameThem) {
    const auto stored = Open();
    TServiceStore &store = *stored;
    TServiceProxy socks = Measured("1.1.1.1", 1080);
    socks.Protocol = ppSocks5;
    socks.User = "me";
    // The quote and colon in the password must come back unchanged from the store.
    socks.Password = "p'w:d";
    store.PutProxies({socks, Measured("2.2.2.2", 80)});
    EXPECT_EQ(Open()->All().at(0), socks) << "kept across a reopen";

    // A plain "ip:port" list names nothing: what an earlier list named stays. A named protocol or
    // credentials replace the stored ones.
    TServiceProxy plain;
    plain.Address = "1.1.1.1";
    plain.Port = 1080;
    store.AddAddresses({plain});
    EXPECT_EQ(store.All().at(0).Protocol, ppSocks5);
    EXPECT_EQ(store.All().at(0).User, "me");
    TServiceProxy named = plain;
    named.Protocol = ppSocks4;
    named.User = "you";
    store.AddAddresses({named});
    EXPECT_EQ(store.All().at(0).Protocol, ppSocks4);
    EXPECT_EQ(store.All().at(0).User, "you");
    // named sets a user but no password, and the stored password "p'w:d" is cleared instead of
    // kept.
    EXPECT_EQ(store.All().at(0).Password, "") << "credentials go together";
    TServiceProxy fresh = named;
    fresh.Address = "3.3.3.3";
    store.AddAddresses({fresh});
    EXPECT_EQ(store.All().at(2).Protocol, ppSocks4) << "a new proxy starts with what its list named";

    TListQuery q;
    QStringList served;
    for (const char *protocol : {"", "http", "socks4", "socks5"}) {
        q.Protocol = protocol;
        QStringList addresses;
        for (const TServiceProxy &p : store.Query(q, 0, 0))
            addresses << p.Address;
        addresses.sort();
        // Addresses are sorted before joining, so the expectation does not depend on query order.
        served << addresses.join(',');
    }
    EXPECT_EQ(served, QStringList({"1.1.1.1,2.2.2.2,3.3.3.3", "2.2.2.2", "1.1.1.1,3.3.3.3", ""}));
}

// Quotes and SQL keywords in stored values, filters and setting keys must round-trip as plain text
// and match only literally.
TEST_P(ServiceStore, HostileTextIsStoredAsData) {
    const auto stored = Open();
    TServiceStore &store = *stored;
    TServiceProxy p = Measured("1.1.1.1", 80);
    p.CountryName = "x'); DROP TABLE proxies; --";
    store.PutProxies({p});
    TListQuery q;
    q.CountryCode = "' OR 1=1 --";
    // No stored proxy has that literal country code, so the filter returns nothing.
    EXPECT_TRUE(store.Query(q, 0, 0).empty());
    store.SetSetting("k'ey", "va\"lue");
    EXPECT_EQ(store.Setting("k'ey"), QString("va\"lue"));
    // Setting gives an empty optional for a key that was never set.
    EXPECT_FALSE(store.Setting("missing"));
    ASSERT_EQ(store.All().size(), 1u);
    EXPECT_EQ(store.All()[0].CountryName, p.CountryName);
}

// Two ways opening can fail: an existing file that is not a database, and a path whose parent is a
// regular file. Both must throw EServiceStoreError.
TEST(SqliteServiceStore, UnopenablePathIsAClearError) {
    QTemporaryDir dir;
    const QString file = dir.filePath("plain-file");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a database at all, just some bytes that sqlite will refuse to read as one");
    f.close();
    EXPECT_THROW(TSqliteStore{file}, EServiceStoreError);
    EXPECT_THROW(TSqliteStore{file + "/below-a-file.db"}, EServiceStoreError);
}

} // namespace

namespace {

// A new store file, its WAL file and any folder it creates are made readable by the owner only.
TEST(SqliteServiceStore, CreatedForItsOwnerOnly) {
    QTemporaryDir dir;
    const QString path = dir.filePath("new/service.db");
    {
        TSqliteStore store(path);
        // The WAL file exists only after a write, so without this line the loop would fail on the
        // missing path.
        store.PutProxies({Measured("10.0.0.1", 80)}); // a write makes the journal files
        for (const QString &file : {path, path + "-wal"}) {
            struct stat st{};
            ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0) << file.toStdString();
            EXPECT_EQ(st.st_mode & 0777, 0600u) << file.toStdString();
        }
        struct stat folder{};
        ASSERT_EQ(::stat(QFile::encodeName(dir.filePath("new")).constData(), &folder), 0);
        // Checks only the folder the store created. The temporary directory above it is not the
        // store's.
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
    }
    // An existing store keeps the mode its operator gave it.
    ::chmod(QFile::encodeName(path).constData(), 0640);
    // Reopening an existing file must not reset 0640 back to 0600.
    TSqliteStore again(path);
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

} // namespace

// What each check leaves and what the list serves from it, on made-up clocks.
namespace {

// A passed check of the fixture's one proxy. Ping and Speed default to 1 and 80 when a test does
// not care.
TCheckResult Passed(bool Https, bool Post, double Ping = 1, double Speed = 80) {
    TCheckResult r;
    r.Proxy.Address = "10.1.0.1";
    r.Proxy.Port = 8080;
    r.Alive = true;
    r.Proxy.Anonymity = TAnonymity::Elite;
    r.Proxy.Https = Https;
    r.Proxy.Post = Post;
    r.Proxy.Ping = Ping;
    r.Proxy.Speed = Speed;
    return r;
}

// A check result with Alive left at its default-constructed value, which these tests use as a
// failed check of the same proxy.
TCheckResult Failed() {
    TCheckResult r;
    r.Proxy.Address = "10.1.0.1";
    r.Proxy.Port = 8080;
    return r;
}

// Starts every test with one added, never-checked proxy, so Served and Row look at that proxy
// alone.
class ServiceChecks : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // If the base SetUp skipped (no server) or failed, there is no store to fill.
        if (IsSkipped() || HasFatalFailure())
            return;
        FStore = Open();
        TServiceProxy p;
        p.Address = "10.1.0.1";
        p.Port = 8080;
        FStore->AddAddresses({p});
    }
    // MaxAge is in minutes, and 0 drops the age rule. True when the single proxy is listed at Now.
    bool Served(qint64 Now, int MaxAge = 30) const {
        return FStore->Query(TListQuery{}, Now, 0, MaxAge).size() == 1;
    }
    TServiceProxy Row() const { return FStore->All().at(0); }
    std::unique_ptr<TServiceStore> FStore;
};
STORE_TESTS(ServiceChecks);

// A fixed clock, so check times and ages are exact numbers.
constexpr qint64 kT0 = 1800000000;

TEST_P(ServiceChecks, EveryCheckDecidesWhatIsServed) {
    EXPECT_FALSE(Served(kT0)) << "never checked";
    EXPECT_TRUE(Served(kT0, 0)) << "without an age rule an unchecked proxy may be listed";
    // The last argument is the uptime window in days, as the uptime test shows when eight-day-old
    // checks drop out.
    FStore->SaveChecks({Passed(true, true)}, kT0, 7);
    EXPECT_TRUE(Served(kT0 + 60));
    // 30 minutes after the pass, an age of exactly 1800 s is still within a 30-minute limit.
    EXPECT_TRUE(Served(kT0 + 30 * 60));
    // 1801 s is one second over the limit.
    EXPECT_FALSE(Served(kT0 + 30 * 60 + 1)) << "its last success is older than the age limit";
    FStore->SaveChecks({Failed()}, kT0 + 600, 7);
    // 1 s after the failure at +600, the pass at kT0 is only 601 s old. Only the failed latest
    // check removes the proxy.
    EXPECT_FALSE(Served(kT0 + 601)) << "a failed latest check leaves the list at once";
    EXPECT_FALSE(Served(kT0 + 601, 0)) << "also without an age rule";
    // A failed latest check also zeroes the score.
    EXPECT_EQ(Row().Score, 0);
    FStore->SaveChecks({Passed(false, true)}, kT0 + 1200, 7);
    // A new pass lists the proxy again even without HTTPS support.
    EXPECT_TRUE(Served(kT0 + 1201));
}

// Each check overwrites Https, Post, Ping, Speed and Anonymity. Nothing is merged from earlier
// checks.
TEST_P(ServiceChecks, CapabilitiesComeFromTheLatestCheckAlone) {
    FStore->SaveChecks({Passed(true, true, 0.5, 200)}, kT0, 7);
    EXPECT_EQ(Row().Https, true);
    EXPECT_EQ(Row().Post, true);
    FStore->SaveChecks({Passed(false, false, 2, 20)}, kT0 + 900, 7);
    TServiceProxy row = Row();
    EXPECT_EQ(row.Https, false) << "an old success is not kept";
    EXPECT_EQ(row.Post, false);
    EXPECT_EQ(row.Ping, 2);
    EXPECT_EQ(row.Speed, 20);
    FStore->SaveChecks({Failed()}, kT0 + 1800, 7);
    row = Row();
    // A failed check clears every capability to unset, not to false.
    EXPECT_EQ(row.Https, std::nullopt);
    EXPECT_EQ(row.Post, std::nullopt);
    EXPECT_EQ(row.Anonymity, TAnonymity::Unknown);
    EXPECT_EQ(row.Speed, std::nullopt);
    TListQuery https;
    https.Https = 1;
    // With Https cleared, an HTTPS filter finds nothing, even with no age rule.
    EXPECT_TRUE(FStore->Query(https, kT0 + 1801, 0, 0).empty());
}

TEST_P(ServiceChecks, AProtocolTheCheckFoundIsKept) {
    TCheckResult found = Passed(true, true);
    found.Proxy.Protocol = ppSocks5;
    FStore->SaveChecks({found}, kT0, 7);
    EXPECT_EQ(Row().Protocol, ppSocks5);
    TCheckResult failed = Failed();
    failed.Proxy.Protocol = ppSocks5; // the checker gives a failed proxy back as it took it
    FStore->SaveChecks({failed}, kT0 + 900, 7);
    EXPECT_EQ(Row().Protocol, ppSocks5);
    TListQuery socks;
    socks.Protocol = "socks5";
    // Passes again before querying, because a failed latest check would keep the proxy out of any
    // list.
    FStore->SaveChecks({found}, kT0 + 1800, 7);
    EXPECT_EQ(FStore->Query(socks, kT0 + 1801, 0, 30).size(), 1u);
}

// Uptime is the percentage of checks passed within the 7-day window. Hours is the time since the
// first pass after the latest failure.
TEST_P(ServiceChecks, UptimeOverTheWindowAndTheCurrentRun) {
    struct TStep {
        qint64 At;
        bool Alive;
        double Uptime;
        double Hours;
    };
    // Traced: 1 of 1 passed gives 100 at hour 0. 2 of 2 gives 100, one hour later. The failure
    // makes it 2 of 3, about 66.67, and resets the run. The next pass gives 3 of 4, 75, with the
    // run restarting at +9000. 5400 s later it is 4 of 5, 80, and 1.5 h.
    const TStep steps[] = {
        {kT0, true, 100, 0},
        {kT0 + 3600, true, 100, 1},
        {kT0 + 7200, false, 200.0 / 3, 0},
        {kT0 + 9000, true, 75, 0},
        {kT0 + 9000 + 5400, true, 80, 1.5},
        // Eight days on, the first checks have left the window.
        {kT0 + 8 * 86400, true, 100, (8 * 86400 - 9000) / 3600.0},
    };
    // Each step checks the same proxy, so the uptime counts accumulate on one row.
    for (const TStep &s : steps) {
        FStore->SaveChecks({s.Alive ? Passed(true, true) : Failed()}, s.At, 7);
        const TServiceProxy row = Row();
        // value_or(-1) turns a missing value into a clear mismatch instead of an exception.
        EXPECT_NEAR(row.Uptime.value_or(-1), s.Uptime, 0.01) << s.At - kT0;
        EXPECT_NEAR(row.UptimeHours.value_or(-1), s.Hours, 0.01) << s.At - kT0;
        EXPECT_EQ(row.LastCheck, s.At);
    }
}

TEST_P(ServiceChecks, DeadProxiesArePrunedAfterTheirDays) {
    // Days count from the last passed check, or from when the proxy was added (the real clock).
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    auto at = [](const char *Address, bool Alive) {
        TCheckResult r = Alive ? Passed(true, true) : Failed();
        r.Proxy.Address = Address;
        return r;
    };
    std::vector<TServiceProxy> more;
    for (const char *address : {"10.1.0.2", "10.1.0.3", "10.1.0.4"}) {
        TServiceProxy p;
        p.Address = address;
        p.Port = 8080;
        more.push_back(p);
    }
    FStore->AddAddresses(more);
    FStore->SaveChecks({at("10.1.0.1", true)}, now - 5 * 86400, 7);
    FStore->SaveChecks({at("10.1.0.1", false)}, now - 4 * 86400, 7); // passed nothing for five days
    FStore->SaveChecks({at("10.1.0.2", true)}, now - 2 * 86400, 7);
    FStore->SaveChecks({at("10.1.0.2", false)}, now - 1 * 86400, 7); // for two days
    FStore->SaveChecks({at("10.1.0.4", false)}, now, 7);             // never passed, added just now
    // Prune returns the number of proxies removed.
    EXPECT_EQ(FStore->Prune(now, 3, 7), 1);
    QStringList left;
    for (const TServiceProxy &p : FStore->All())
        left << p.Address;
    EXPECT_EQ(left, QStringList({"10.1.0.2", "10.1.0.3", "10.1.0.4"}));
}

// Builds a current store, then strips it back by hand to the older layout, so that the reopen has
// to run every migration.
TEST(SqliteServiceStore, OlderStoresAreMigratedOnOpen) {
    QTemporaryDir dir;
    const QString path = dir.filePath("old.db");
    {
        // A store as the first release made it: the proxies table, no version.
        TSqliteStore store(path);
        store.PutProxies({Measured("10.0.0.9", 3128)});
    }
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    // Drops the tables, index and columns added after the first layout, then resets user_version
    // to 0, which marks the file as unversioned.
    const char *downgrade = "DROP TABLE checks; DROP TABLE sources; DROP INDEX proxies_by_check;"
                            "ALTER TABLE proxies DROP COLUMN alive; ALTER TABLE proxies DROP COLUMN last_success;"
                            "ALTER TABLE proxies DROP COLUMN alive_since; ALTER TABLE proxies DROP COLUMN added;"
                            "ALTER TABLE proxies DROP COLUMN protocol; ALTER TABLE proxies DROP COLUMN username;"
                            "ALTER TABLE proxies DROP COLUMN password; PRAGMA user_version = 0;";
    ASSERT_EQ(sqlite3_exec(db, downgrade, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    TSqliteStore store(path);
    // The reopen brings the file to version 4, the SQLite store's current version.
    EXPECT_EQ(store.SchemaVersion(), 4);
    ASSERT_EQ(store.Count(), 1);
    // The protocol and credential columns come back with their defaults: HTTP and no user or
    // password.
    EXPECT_EQ(store.All().at(0), Measured("10.0.0.9", 3128)) << "an HTTP proxy without credentials";
    // The migration treats the measured record as passed at its LastCheck, 1700000000 from
    // Measured, for both times in the state.
    EXPECT_EQ(store.CheckState("10.0.0.9", 3128),
              (TCheckState{true, qint64(1700000000), qint64(1700000000)}))
        << "a measured record counts as passed at its check";
    // The sources table is recreated empty.
    EXPECT_TRUE(store.Sources().empty());
}

// A user_version above what this build knows makes the constructor throw, and the message names
// the version found.
TEST(SqliteServiceStore, AStoreFromANewerReleaseIsRefused) {
    QTemporaryDir dir;
    const QString path = dir.filePath("new.db");
    { TSqliteStore store(path); }
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    try {
        TSqliteStore store(path);
        // Reached only if the constructor did not throw.
        ADD_FAILURE() << "opened";
    } catch (const EServiceStoreError &e) {
        EXPECT_TRUE(e.Message().contains("schema version 99")) << e.Message().toStdString();
    }
}

} // namespace

// What only the PostgreSQL store has: a schema version kept in the database, instances that open
// one database at the same time, and a server that is not there.
namespace {

// Runs only against the server: the version lives in a relayvane_schema table instead of a file
// header.
class PostgresServiceStore : public StoreTest {
protected:
    void SetUp() override { StoreTest::SetUp(); }
    /// Runs one statement on the test's database outside the store.
    void Sql(const char *Statement) const {
        PGconn *c = PQconnectdb(FWhere.toUtf8().constData());
        PGresult *r = PQexec(c, Statement);
        EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
        PQclear(r);
        PQfinish(c);
    }
};
INSTANTIATE_TEST_SUITE_P(, PostgresServiceStore, ::testing::Values("postgresql"), StoreName);

// Four stores open the same fresh database at once. All must succeed and report the same schema
// version, so the schema is created only once even under contention.
TEST_P(PostgresServiceStore, InstancesOpeningOneNewDatabaseAtOnceMigrateItOnce) {
    std::vector<std::unique_ptr<TServiceStore>> stores(4);
    std::vector<std::string> errors(stores.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < stores.size(); ++i)
        threads.emplace_back([&, i] {
            try {
                stores[i] = Open();
            } catch (const EServiceStoreError &e) {
                errors[i] = e.Message().toStdString();
            }
        });
    for (std::thread &t : threads)
        t.join();
    for (size_t i = 0; i < stores.size(); ++i)
        ASSERT_TRUE(stores[i]) << errors[i];
    EXPECT_GE(stores[0]->SchemaVersion(), 2);
    for (size_t i = 1; i < stores.size(); ++i)
        EXPECT_EQ(stores[i]->SchemaVersion(), stores[0]->SchemaVersion());
    stores[0]->PutProxies({Measured("10.0.0.1", 80)});
    // Written through the first instance and read through the last.
    EXPECT_EQ(stores[3]->Count(), 1) << "one database behind every instance";
}

TEST_P(PostgresServiceStore, ADatabaseWithoutProtocolsIsMigratedOnOpen) {
    Open()->PutProxies({Measured("10.0.0.9", 3128)});
    // The database as the release before protocols left it.
    Sql("ALTER TABLE proxies DROP COLUMN protocol, DROP COLUMN username, DROP COLUMN password");
    // Version 2 together with the dropped columns is the older layout. Opening must bring it to 3,
    // which is the server store's own numbering, separate from SQLite's 4.
    Sql("UPDATE relayvane_schema SET version = 2");
    const auto store = Open();
    EXPECT_EQ(store->SchemaVersion(), 3);
    EXPECT_EQ(store->All().at(0), Measured("10.0.0.9", 3128)) << "an HTTP proxy without credentials";
    TServiceProxy socks = Measured("10.0.0.99", 1080);
    socks.Protocol = ppSocks4;
    store->PutProxies({socks});
    // After the migration, the re-added columns hold a new SOCKS4 record in full.
    EXPECT_EQ(store->All().at(1), socks);
}

// The first Open creates the schema. After the version is raised to 99, a second Open must refuse.
TEST_P(PostgresServiceStore, ADatabaseFromANewerReleaseIsRefused) {
    Open();
    Sql("UPDATE relayvane_schema SET version = 99");
    try {
        Open();
        ADD_FAILURE() << "opened";
    } catch (const EServiceStoreError &e) {
        EXPECT_TRUE(e.Message().contains("schema version 99")) << e.Message().toStdString();
    }
}

TEST_P(PostgresServiceStore, AServerThatIsNotThereIsAClearErrorWithoutThePassword) {
    QTemporaryDir empty;
    // host= names an empty temporary directory, so libpq looks for a Unix socket there and finds
    // no server.
    const QString uri = QStringLiteral("postgresql://relayvane:secret-word@/none?host=%1").arg(empty.path());
    try {
        TServiceStore::Open(uri);
        ADD_FAILURE() << "opened";
    } catch (const EServiceStoreError &e) {
        EXPECT_TRUE(e.Message().contains("Cannot open the store")) << e.Message().toStdString();
        // The error must not echo the password from the URI.
        EXPECT_FALSE(e.Message().contains("secret-word")) << e.Message().toStdString();
    }
}

} // namespace
