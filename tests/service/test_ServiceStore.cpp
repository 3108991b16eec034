// The SQLite store: what import modes keep and replace, the country and port choices, settings,
// and that hostile text stays data.

#include "tests/support/QtPrinters.h"
#include "service/ServiceStore.h"

#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>
#include <sqlite3.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

namespace {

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
    p.Score = ComputeScore(p);
    return p;
}

TEST(ServiceStore, KeepsRecordsAcrossReopen) {
    QTemporaryDir dir;
    const QString path = dir.filePath("sub/folder/store.db");
    {
        TServiceStore store(path);
        store.PutProxies({Measured("1.2.3.4", 8080)});
    }
    TServiceStore store(path);
    const auto all = store.All();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], Measured("1.2.3.4", 8080));
}

TEST(ServiceStore, TextImportKeepsMeasuredFieldsJsonReplacesThem) {
    QTemporaryDir dir;
    TServiceStore store(dir.filePath("s.db"));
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
    EXPECT_EQ(all[1], fresh) << "a new address starts unmeasured with score 0";

    TServiceProxy remeasured;
    remeasured.Address = "1.2.3.4";
    remeasured.Port = 8080;
    remeasured.Speed = 100;
    store.PutProxies({remeasured});
    all = store.All();
    EXPECT_FALSE(all[0].Ping) << "a record replaces what was stored";
    EXPECT_DOUBLE_EQ(all[0].Score, 3.0);
}

TEST(ServiceStore, CountriesAndPortsOfStoredProxies) {
    QTemporaryDir dir;
    TServiceStore store(dir.filePath("s.db"));
    TServiceProxy a = Measured("1.1.1.1", 8080), b = Measured("2.2.2.2", 80), c = Measured("3.3.3.3", 8080);
    b.CountryCode = "AU";
    b.CountryName = "Australia";
    c.CountryCode.clear();
    c.CountryName.clear();
    store.PutProxies({a, b, c});
    EXPECT_EQ(store.Countries(), (std::vector<std::pair<QString, QString>>{{"AU", "Australia"}, {"DE", "Germany"}}));
    EXPECT_EQ(store.Ports(), (std::vector<int>{80, 8080}));
    EXPECT_EQ(store.Count(), 3);
}

TEST(ServiceStore, HostileTextIsStoredAsData) {
    QTemporaryDir dir;
    TServiceStore store(dir.filePath("s.db"));
    TServiceProxy p = Measured("1.1.1.1", 80);
    p.CountryName = "x'); DROP TABLE proxies; --";
    store.PutProxies({p});
    TListQuery q;
    q.CountryCode = "' OR 1=1 --";
    EXPECT_TRUE(store.Query(q, 0, 0).empty());
    store.SetSetting("k'ey", "va\"lue");
    EXPECT_EQ(store.Setting("k'ey"), QString("va\"lue"));
    EXPECT_FALSE(store.Setting("missing"));
    ASSERT_EQ(store.All().size(), 1u);
    EXPECT_EQ(store.All()[0].CountryName, p.CountryName);
}

TEST(ServiceStore, UnopenablePathIsAClearError) {
    QTemporaryDir dir;
    const QString file = dir.filePath("plain-file");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a database at all, just some bytes that sqlite will refuse to read as one");
    f.close();
    EXPECT_THROW(TServiceStore{file}, EServiceStoreError);
    EXPECT_THROW(TServiceStore{file + "/below-a-file.db"}, EServiceStoreError);
}

} // namespace

namespace {

TEST(ServiceStore, CreatedForItsOwnerOnly) {
    QTemporaryDir dir;
    const QString path = dir.filePath("new/service.db");
    {
        TServiceStore store(path);
        store.PutProxies({Measured("10.0.0.1", 80)}); // a write makes the journal files
        for (const QString &file : {path, path + "-wal"}) {
            struct stat st{};
            ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0) << file.toStdString();
            EXPECT_EQ(st.st_mode & 0777, 0600u) << file.toStdString();
        }
        struct stat folder{};
        ASSERT_EQ(::stat(QFile::encodeName(dir.filePath("new")).constData(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
    }
    // An existing store keeps the mode its operator gave it.
    ::chmod(QFile::encodeName(path).constData(), 0640);
    TServiceStore again(path);
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

} // namespace

// What each check leaves and what the list serves from it, on made-up clocks.
namespace {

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

TCheckResult Failed() {
    TCheckResult r;
    r.Proxy.Address = "10.1.0.1";
    r.Proxy.Port = 8080;
    return r;
}

class ServiceChecks : public ::testing::Test {
protected:
    void SetUp() override {
        FStore = std::make_unique<TServiceStore>(FDir.filePath("s.db"));
        TServiceProxy p;
        p.Address = "10.1.0.1";
        p.Port = 8080;
        FStore->AddAddresses({p});
    }
    bool Served(qint64 Now, int MaxAge = 30) const {
        return FStore->Query(TListQuery{}, Now, 0, MaxAge).size() == 1;
    }
    TServiceProxy Row() const { return FStore->All().at(0); }
    QTemporaryDir FDir;
    std::unique_ptr<TServiceStore> FStore;
};

constexpr qint64 kT0 = 1800000000;

TEST_F(ServiceChecks, EveryCheckDecidesWhatIsServed) {
    EXPECT_FALSE(Served(kT0)) << "never checked";
    EXPECT_TRUE(Served(kT0, 0)) << "without an age rule an unchecked proxy may be listed";
    FStore->SaveChecks({Passed(true, true)}, kT0, 7);
    EXPECT_TRUE(Served(kT0 + 60));
    EXPECT_TRUE(Served(kT0 + 30 * 60));
    EXPECT_FALSE(Served(kT0 + 30 * 60 + 1)) << "its last success is older than the age limit";
    FStore->SaveChecks({Failed()}, kT0 + 600, 7);
    EXPECT_FALSE(Served(kT0 + 601)) << "a failed latest check leaves the list at once";
    EXPECT_FALSE(Served(kT0 + 601, 0)) << "also without an age rule";
    EXPECT_EQ(Row().Score, 0);
    FStore->SaveChecks({Passed(false, true)}, kT0 + 1200, 7);
    EXPECT_TRUE(Served(kT0 + 1201));
}

TEST_F(ServiceChecks, CapabilitiesComeFromTheLatestCheckAlone) {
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
    EXPECT_EQ(row.Https, std::nullopt);
    EXPECT_EQ(row.Post, std::nullopt);
    EXPECT_EQ(row.Anonymity, TAnonymity::Unknown);
    EXPECT_EQ(row.Speed, std::nullopt);
    TListQuery https;
    https.Https = 1;
    EXPECT_TRUE(FStore->Query(https, kT0 + 1801, 0, 0).empty());
}

TEST_F(ServiceChecks, UptimeOverTheWindowAndTheCurrentRun) {
    struct TStep {
        qint64 At;
        bool Alive;
        double Uptime;
        double Hours;
    };
    const TStep steps[] = {
        {kT0, true, 100, 0},
        {kT0 + 3600, true, 100, 1},
        {kT0 + 7200, false, 200.0 / 3, 0},
        {kT0 + 9000, true, 75, 0},
        {kT0 + 9000 + 5400, true, 80, 1.5},
        // Eight days on, the first checks have left the window.
        {kT0 + 8 * 86400, true, 100, (8 * 86400 - 9000) / 3600.0},
    };
    for (const TStep &s : steps) {
        FStore->SaveChecks({s.Alive ? Passed(true, true) : Failed()}, s.At, 7);
        const TServiceProxy row = Row();
        EXPECT_NEAR(row.Uptime.value_or(-1), s.Uptime, 0.01) << s.At - kT0;
        EXPECT_NEAR(row.UptimeHours.value_or(-1), s.Hours, 0.01) << s.At - kT0;
        EXPECT_EQ(row.LastCheck, s.At);
    }
}

TEST_F(ServiceChecks, DeadProxiesArePrunedAfterTheirDays) {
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
    EXPECT_EQ(FStore->Prune(now, 3, 7), 1);
    QStringList left;
    for (const TServiceProxy &p : FStore->All())
        left << p.Address;
    EXPECT_EQ(left, QStringList({"10.1.0.2", "10.1.0.3", "10.1.0.4"}));
}

TEST(ServiceStore, OlderStoresAreMigratedOnOpen) {
    QTemporaryDir dir;
    const QString path = dir.filePath("old.db");
    {
        // A store as the first release made it: the proxies table, no version.
        TServiceStore store(path);
        store.PutProxies({Measured("10.0.0.9", 3128)});
    }
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    const char *downgrade = "DROP TABLE checks; DROP TABLE sources; DROP INDEX proxies_by_check;"
                            "ALTER TABLE proxies DROP COLUMN alive; ALTER TABLE proxies DROP COLUMN last_success;"
                            "ALTER TABLE proxies DROP COLUMN alive_since; ALTER TABLE proxies DROP COLUMN added;"
                            "PRAGMA user_version = 0;";
    ASSERT_EQ(sqlite3_exec(db, downgrade, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    TServiceStore store(path);
    EXPECT_EQ(store.SchemaVersion(), 3);
    ASSERT_EQ(store.Count(), 1);
    EXPECT_EQ(store.CheckState("10.0.0.9", 3128),
              (TCheckState{true, qint64(1700000000), qint64(1700000000)}))
        << "a measured record counts as passed at its check";
    EXPECT_TRUE(store.Sources().empty());
}

TEST(ServiceStore, AStoreFromANewerReleaseIsRefused) {
    QTemporaryDir dir;
    const QString path = dir.filePath("new.db");
    { TServiceStore store(path); }
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    try {
        TServiceStore store(path);
        ADD_FAILURE() << "opened";
    } catch (const EServiceStoreError &e) {
        EXPECT_TRUE(e.Message().contains("schema version 99")) << e.Message().toStdString();
    }
}

} // namespace
