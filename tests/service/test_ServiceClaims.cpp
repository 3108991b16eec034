// Instances sharing one PostgreSQL store (each its own store object and connections, as separate
// processes have): check work and source fetches are claimed so that none is done twice, and the
// work of an instance that dies goes to another once its lease runs out. On made-up clocks.

#include "tests/support/PostgresServer.h"
#include "tests/support/QtPrinters.h"
#include "service/ServiceStore.h"

#include <QTemporaryDir>
#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <gtest/gtest.h>

namespace {

constexpr qint64 kT0 = 1800000000;
using TKey = std::pair<QString, int>;

class ServiceClaims : public ::testing::Test {
protected:
    void SetUp() override {
        QString error;
        testsupport::TPostgresServer *server = testsupport::SharedPostgresServer(&error);
        if (!server)
            RELAYVANE_SKIP_WITHOUT_PEER(error.toStdString());
        FWhere = server->CreateDatabase(&error);
        ASSERT_FALSE(FWhere.isEmpty()) << error.toStdString();
        FA = TServiceStore::Open(FWhere);
        FB = TServiceStore::Open(FWhere);
    }
    void AddProxies(int Count) {
        std::vector<TServiceProxy> proxies;
        for (int i = 0; i < Count; ++i) {
            TServiceProxy p;
            p.Address = QStringLiteral("10.2.%1.%2").arg(i / 250).arg(i % 250 + 1);
            p.Port = 3128;
            proxies.push_back(p);
        }
        FA->AddAddresses(proxies);
    }
    static std::set<TKey> Keys(const std::vector<TServiceProxy> &Proxies) {
        std::set<TKey> keys;
        for (const TServiceProxy &p : Proxies)
            keys.insert({p.Address, p.Port});
        return keys;
    }
    static std::vector<TCheckResult> Passed(const std::vector<TServiceProxy> &Proxies) {
        std::vector<TCheckResult> results;
        for (const TServiceProxy &p : Proxies) {
            TCheckResult r;
            r.Proxy.Address = p.Address;
            r.Proxy.Port = p.Port;
            r.Alive = true;
            results.push_back(r);
        }
        return results;
    }
    /// How many checks the history holds for each proxy.
    std::map<TKey, int> History() const {
        PGconn *c = PQconnectdb(FWhere.toUtf8().constData());
        PGresult *r = PQexec(c, "SELECT address, port, count(*) FROM checks GROUP BY address, port");
        std::map<TKey, int> out;
        for (int i = 0; i < PQntuples(r); ++i)
            out[{QString::fromUtf8(PQgetvalue(r, i, 0)), atoi(PQgetvalue(r, i, 1))}] = atoi(PQgetvalue(r, i, 2));
        PQclear(r);
        PQfinish(c);
        return out;
    }
    QString FWhere;
    std::unique_ptr<TServiceStore> FA, FB;
};

TEST_F(ServiceClaims, TwoInstancesCheckEveryProxyOfARoundExactlyOnce) {
    AddProxies(400);
    // Both claim small batches side by side and store each batch before claiming the next.
    std::vector<TServiceProxy> checked[2];
    std::string errors[2];
    auto instance = [&](int Which) {
        TServiceStore &store = Which == 0 ? *FA : *FB;
        const QString owner = Which == 0 ? QStringLiteral("a") : QStringLiteral("b");
        try {
            for (;;) {
                const std::vector<TServiceProxy> batch = store.ClaimForCheck(owner, kT0, 15, 7, 600);
                if (batch.empty())
                    return;
                store.SaveChecks(Passed(batch), kT0, 7);
                checked[Which].insert(checked[Which].end(), batch.begin(), batch.end());
            }
        } catch (const EServiceStoreError &e) {
            errors[Which] = e.Message().toStdString();
        }
    };
    std::thread a(instance, 0), b(instance, 1);
    a.join();
    b.join();
    ASSERT_EQ(errors[0], "");
    ASSERT_EQ(errors[1], "");
    const std::set<TKey> byA = Keys(checked[0]), byB = Keys(checked[1]);
    EXPECT_EQ(byA.size(), checked[0].size()) << "a proxy came twice to one instance";
    std::vector<TKey> both;
    std::set_intersection(byA.begin(), byA.end(), byB.begin(), byB.end(), std::back_inserter(both));
    EXPECT_TRUE(both.empty()) << both.size() << " proxies were checked by both, the first " << both[0].first.toStdString();
    EXPECT_EQ(byA.size() + byB.size(), 400u);
    const std::map<TKey, int> history = History();
    EXPECT_EQ(history.size(), 400u);
    for (const auto &[key, count] : history)
        EXPECT_EQ(count, 1) << key.first.toStdString();
    EXPECT_EQ(FB->Counts().NeverChecked, 0);
}

TEST_F(ServiceClaims, TheWorkOfAnInstanceThatDiesPassesOnWhenItsLeaseRunsOut) {
    AddProxies(10);
    const std::vector<TServiceProxy> held = FA->ClaimForCheck("a", kT0, 15, 4, 60);
    ASSERT_EQ(held.size(), 4u);
    // "a" stores nothing and never lets go.
    struct TStep {
        qint64 At;
        size_t Claimed;
        bool TheDeadOnes;
    };
    const TStep steps[] = {
        {kT0 + 1, 6, false},   // the six nobody holds
        {kT0 + 59, 0, false},  // the lease still runs
        {kT0 + 60, 4, true},   // run out: the four of "a"
        {kT0 + 120, 0, false}, // "b" holds all ten now
    };
    for (const TStep &s : steps) {
        const std::vector<TServiceProxy> got = FB->ClaimForCheck("b", s.At, 15, 0, 600);
        EXPECT_EQ(got.size(), s.Claimed) << s.At - kT0;
        if (s.TheDeadOnes) {
            EXPECT_EQ(Keys(got), Keys(held));
        }
    }
    // Stored, a proxy is free again and not due until its recheck; the six "b" never stored are
    // free once its own lease has run out.
    FB->SaveChecks(Passed(held), kT0 + 130, 7);
    EXPECT_TRUE(FA->ClaimForCheck("a", kT0 + 131, 15, 0, 60).empty());
    EXPECT_EQ(FA->ClaimForCheck("a", kT0 + 601, 15, 0, 600).size(), 6u);
    EXPECT_EQ(FA->ClaimForCheck("a", kT0 + 130 + 15 * 60, 15, 0, 60).size(), 4u);
}

TEST_F(ServiceClaims, ARoundCutShortLetsGoOfItsClaimAtOnce) {
    AddProxies(5);
    ASSERT_EQ(FA->ClaimForCheck("a", kT0, 15, 0, 600).size(), 5u);
    EXPECT_TRUE(FB->ClaimForCheck("b", kT0, 15, 0, 600).empty());
    FA->ReleaseClaims("a");
    EXPECT_EQ(FB->ClaimForCheck("b", kT0, 15, 0, 600).size(), 5u);
}

TEST_F(ServiceClaims, ASourceIsFetchedByOneInstanceAtATime) {
    TSource source;
    source.Url = QStringLiteral("http://127.0.0.1:1/list.txt");
    FA->PutSource(source);
    const std::vector<TSource> a = FA->ClaimDueSources("a", kT0, 0, 180);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].Url, source.Url);
    EXPECT_TRUE(FB->ClaimDueSources("b", kT0 + 1, 0, 180).empty()) << "held by the first";
    EXPECT_EQ(FB->ClaimDueSources("b", kT0 + 180, 0, 180).size(), 1u) << "its holder died";
    TSource fetched = a[0];
    fetched.NextFetch = kT0 + 3600;
    FB->SaveSourceState(fetched);
    EXPECT_TRUE(FA->ClaimDueSources("a", kT0 + 3599, 0, 180).empty());
    EXPECT_EQ(FA->ClaimDueSources("a", kT0 + 3600, 0, 180).size(), 1u);
    EXPECT_EQ(FB->Sources().size(), 1u) << "a held source is still listed";
}

} // namespace
