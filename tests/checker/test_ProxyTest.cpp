// The scheduler with workers whose requests are fakes: no network, only the job's bookkeeping.

#include "checker/Marlo.Common.ProxyTest.h"
#include "checker/Marlo.Common.Shuffle.h"
#include "tests/checker/CheckerTestJob.h"
#include "tests/support/QtPrinters.h"

#include <QElapsedTimer>
#include <condition_variable>
#include <mutex>

using namespace checkerpeers;

namespace {

// Counts fake workers that have been built and not yet destroyed. The destructor decrements only
// after wait() returns, so zero means every fake has finished tearing down, and the fixture relies
// on that before its own members go away.
std::atomic<int> LiveFakes{0};

// Lets the test hold workers inside their liveness request and release them.
struct TGate {
    std::mutex lock;
    std::condition_variable cv;
    // The gate starts open, so tests that never close it run straight through. waiting counts the
    // workers inside ProxyGet's hold loop and is read through Waiting() under the same lock.
    bool open = true;
    int waiting = 0;
    // Close sends no notify: workers only wait while the gate is closed, so closing it gives them
    // nothing to wake for.
    void Close() {
        std::lock_guard<std::mutex> g(lock);
        open = false;
    }
    // Wakes every held worker at once. A worker that misses the notify still sees open on its next
    // 5 ms poll.
    void Open() {
        std::lock_guard<std::mutex> g(lock);
        open = true;
        cv.notify_all();
    }
    int Waiting() {
        std::lock_guard<std::mutex> g(lock);
        return waiting;
    }
};

// One instance is shared by all fakes of a scheduler. The three maps record, per proxy, the URL
// each kind of request went to. They are written under lock and read by the tests once the job has
// ended.
struct TFakeNet {
    bool probeFails = false;
    TGate gate;
    std::mutex lock;
    std::map<TProxtData *, QString> httpSite, httpsSite, speedSite;
};

class TFakeWorker : public TProxyCheck {
public:
    TFakeWorker(TKvProxyTest *Owner, TFakeNet &Net) : TProxyCheck(Owner), net(Net) { ++LiveFakes; }
    ~TFakeWorker() override {
        wait();
        --LiveFakes;
    }

protected:
    // Stands for the judge probe. With probeFails set it throws, and the failing-probe test shows
    // the result: one error report per worker and no proxy ever reaching the checking state.
    QByteArray ProbeGet(const QString &) override {
        if (net.probeFails)
            throw Exception(QStringLiteral("Could not connect"));
        return "10.0.0.1\n1700000000.5\n";
    }
    // Records the URL under net.lock, keyed by FCurrentProxy. The speed URL returns 1000 bytes at
    // once and never reaches the gate, so only the other GETs can be held.
    QByteArray ProxyGet(const QString &Url) override {
        {
            std::lock_guard<std::mutex> g(net.lock);
            (Url == FSpeedURL ? net.speedSite : net.httpSite)[FCurrentProxy] = Url;
        }
        if (Url == FSpeedURL)
            return QByteArray(1000, 'x');
        // The gate's own lock is held while counting and waiting. wait_for releases it during each
        // 5 ms sleep, so Open and Waiting can still run.
        std::unique_lock<std::mutex> g(net.gate.lock);
        ++net.gate.waiting;
        // Stands for a request that hangs until the peer answers or the worker's connections close.
        while (!net.gate.open && !Killed())
            net.gate.cv.wait_for(g, std::chrono::milliseconds(5));
        --net.gate.waiting;
        // A killed worker throws instead of returning a page, so the cut request yields no
        // liveness result; the forced-stop test checks that Alive stays tsUnknown.
        if (Killed())
            throw Exception(QStringLiteral("aborted"));
        return "<html>keyword</html>";
    }
    QByteArray ProxyPost(const QString &, const TMultiPartFormData &) override {
        return QByteArray(JudgeReplyMarker) + "\ne\np\n0.5\ny\n";
    }
    // The returned line contains the keyword registered for every HTTPS site, so each HTTPS test
    // passes.
    QStringList HttpsFetch(const QString &Url) override {
        std::lock_guard<std::mutex> g(net.lock);
        net.httpsSite[FCurrentProxy] = Url;
        return {QStringLiteral("secure keyword")};
    }

private:
    TFakeNet &net;
};

class TFakeScheduler : public TKvProxyTest {
public:
    TFakeNet net;

protected:
    // Every worker this scheduler makes shares its net, so a test can steer and inspect all of
    // them through test.net.
    TProxyCheck *CreateWorker() override { return new TFakeWorker(this, net); }
};

// Registers 12 HTTP, 5 HTTPS, 2 speed and 2 type sites. The counts matter to the cursor test: with
// 3 proxies the 5 and 2 entry lists wrap around, and the 12 entry list does not.
struct SchedulerTest : ::testing::Test {
    SchedulerTest() {
        for (int i = 0; i < 12; ++i)
            test.AddHttpSiteUrl(QStringLiteral("http://site%1/").arg(i), QStringLiteral("keyword"));
        for (int i = 0; i < 5; ++i)
            test.AddHttpsSiteUrl(QStringLiteral("https://secure%1/").arg(i), QStringLiteral("keyword"));
        test.AddSpeedSiteUrl(QStringLiteral("http://speed0/"));
        test.AddSpeedSiteUrl(QStringLiteral("http://speed1/"));
        test.AddTypeSiteUrl(QStringLiteral("http://judge0/type.php"));
        test.AddTypeSiteUrl(QStringLiteral("http://judge1/engine/type.php"));
    }
    void AddProxies(int N) {
        for (int i = 0; i < N; ++i) {
            // Proxy i gets 10.1.0.(i+1):8080. It is kept in list so tests can find it by index,
            // and it is handed to the scheduler in the same order.
            TProxtData *p = list.Add(QString(), QString(), 0, QStringLiteral("10.1.0.%1").arg(i + 1), 8080);
            test.AddProxyServer(p);
        }
    }
    static TTests AllTests() { return {ttDeadOrAlive, ttTest1, ttHttps, ttSpeed}; }
    void WaitForWorkersGone() {
        rec.SpinUntil([] { return LiveFakes.load() == 0; });
        ASSERT_EQ(LiveFakes.load(), 0);
    }
    // Members are destroyed after this body, in reverse order (rec, test, list). Waiting here
    // keeps any worker from touching test.net or the list after they are gone.
    ~SchedulerTest() override {
        rec.SpinUntil([] { return LiveFakes.load() == 0; });
    }

    TProxyCollection list;
    TFakeScheduler test;
    // Declared after test, so it is built on a complete scheduler and destroyed before it.
    TJobRecorder rec{test};
};

} // namespace

TEST_F(SchedulerTest, PendingReportsComeInListOrderBeforeAnyWorkerRuns) {
    AddProxies(4);
    // Four proxies and two workers: the first four reports must be the pending ones, in the list's
    // order.
    test.CheckProxyServer(AllTests(), 1000, 1000, 2);
    // CheckProxyServer itself made the pending reports; the workers' reports can only follow.
    ASSERT_GE(rec.reports.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rec.reports[i].Sender, &test);
        EXPECT_EQ(rec.reports[i].Proxy, list.Items(i));
        EXPECT_EQ(rec.reports[i].Action, caPending);
    }
    ASSERT_TRUE(rec.WaitForJobEnd());
}

TEST_F(SchedulerTest, ThreeProxiesFiveWorkersEachTestedOnceAndOneJobEnd) {
    AddProxies(3);
    // Five workers for three proxies, so two workers find nothing to test. Each of the five still
    // sends a final done report that names no proxy.
    test.CheckProxyServer(AllTests(), 1000, 1000, 5);
    EXPECT_TRUE(test.IsThreadsActive());
    ASSERT_TRUE(rec.WaitForJobEnd());
    WaitForWorkersGone();
    EXPECT_EQ(rec.jobEnds, 1);
    EXPECT_FALSE(test.IsThreadsActive());
    for (int i = 0; i < 3; ++i) {
        TProxtData *p = list.Items(i);
        EXPECT_EQ(rec.Count(p, caPending), 1);
        EXPECT_EQ(rec.Count(p, caChacking), 1);
        EXPECT_EQ(rec.Count(p, caDone), 1);
        EXPECT_TRUE(p->Tested());
        EXPECT_EQ(p->Alive(), tsTrue);
        EXPECT_EQ(p->Elite(), tsTrue);
        EXPECT_EQ(p->HttpsGet(), tsTrue);
        // -2 is the checker's value for a measured time of zero, so either that or a positive
        // speed counts as measured.
        EXPECT_EQ(p->Speed() == -2 || p->Speed() > 0, true);
    }
    // Every worker ends with a done report naming no proxy: the job was over for it.
    EXPECT_EQ(rec.Count(nullptr, caDone), 5);
    // The job's end is the last thing reported.
    EXPECT_EQ(test.ProcessedJobCount(), 3);
}

TEST_F(SchedulerTest, SitesArePairedByCursorPosition) {
    AddProxies(3);
    // One worker hands the proxies out one at a time. Worked example for k = 2: HTTP entry 3,
    // HTTPS entry 3 % 5 = 3, speed entry 3 % 2 = 1. The maps are read without the lock because the
    // job has already ended.
    test.CheckProxyServer(AllTests(), 1000, 1000, 1);
    ASSERT_TRUE(rec.WaitForJobEnd());
    // The lists were shuffled at the start; proxy k (from 0) used the entries at position k + 1.
    for (int k = 0; k < 3; ++k) {
        TProxtData *p = list.Items(k);
        EXPECT_EQ(test.net.httpSite[p], test.HttpList().Items(k + 1)->Src()) << k;
        EXPECT_EQ(test.net.httpsSite[p], test.HttpsList().Items((k + 1) % 5)->Src()) << k;
        EXPECT_EQ(test.net.speedSite[p], test.SpeedList().at((k + 1) % 2)) << k;
    }
}

TEST_F(SchedulerTest, SecondStartRaisesAndLeavesTheRunningJob) {
    AddProxies(2);
    // With the gate closed the liveness requests hang, so the first job is still running when the
    // second start arrives.
    test.net.gate.Close();
    test.CheckProxyServer(AllTests(), 1000, 1000, 2);
    const auto workers = test.Threads();
    try {
        test.CheckProxyServer(AllTests(), 1000, 1000, 4);
        ADD_FAILURE() << "no error";
    } catch (const EJobAlreadyActive &e) {
        EXPECT_EQ(e.Message(), "Job is already running");
    }
    // The refused start must neither add nor replace workers.
    EXPECT_EQ(test.Threads(), workers);
    test.net.gate.Open();
    ASSERT_TRUE(rec.WaitForJobEnd());
    EXPECT_EQ(rec.jobEnds, 1);
    EXPECT_TRUE(list.Items(0)->Tested());
    EXPECT_TRUE(list.Items(1)->Tested());
}

TEST_F(SchedulerTest, StopWithoutForceLetsTheCurrentTestFinish) {
    AddProxies(5);
    test.net.gate.Close();
    test.CheckProxyServer(AllTests(), 1000, 1000, 2);
    // Waits until both workers are held inside a request, so each has a proxy in hand when the
    // stop comes.
    ASSERT_TRUE(rec.SpinUntil([&] { return test.net.gate.Waiting() == 2; }));
    test.StopTest(false, 0);
    // A stop without force arms no kill timer; the workers are left to finish on their own.
    EXPECT_FALSE(test.KillTimerActive());
    test.net.gate.Open();
    ASSERT_TRUE(rec.WaitForJobEnd());
    WaitForWorkersGone();
    EXPECT_EQ(rec.jobEnds, 1);
    // The two proxies under test finished their liveness test, were reported done, and this job
    // did not mark them tested; the others were never handed out.
    for (int i = 0; i < 5; ++i) {
        TProxtData *p = list.Items(i);
        EXPECT_FALSE(p->Tested()) << i;
        EXPECT_EQ(rec.Count(p, caDone), i < 2 ? 1 : 0) << i;
        EXPECT_EQ(p->Alive(), i < 2 ? tsTrue : tsUnknown) << i;
    }
}

TEST_F(SchedulerTest, ForcedStopReportsTheHeldProxiesDoneAndEndsTheJobOnce) {
    AddProxies(5);
    test.net.gate.Close(); // the requests hang until the workers' connections are closed
    test.CheckProxyServer(AllTests(), 1000, 1000, 3);
    ASSERT_TRUE(rec.SpinUntil([&] { return test.net.gate.Waiting() == 3; }));
    // 50 is the grace given to the held workers. The timer is armed at once and fires while they
    // are still blocked at the gate.
    test.StopTest(true, 50);
    EXPECT_TRUE(test.KillTimerActive());
    ASSERT_TRUE(rec.WaitForJobEnd());
    EXPECT_EQ(rec.jobEnds, 1);
    EXPECT_FALSE(test.IsThreadsActive());
    EXPECT_FALSE(test.KillTimerActive());
    // A snapshot of the report count at the job's end. It is compared again after the workers are
    // gone, to show they added nothing.
    const size_t reportsAtEnd = rec.reports.size();
    for (int i = 0; i < 3; ++i) {
        TProxtData *p = list.Items(i);
        ASSERT_EQ(rec.Count(p, caDone), 1) << i;
        for (const auto &r : rec.reports) {
            if (r.Proxy == p && r.Action == caDone) {
                EXPECT_EQ(r.Sender, &test); // the grace timer's report, not the worker's
            }
        }
        // The cut request says nothing about the proxy.
        EXPECT_EQ(p->Alive(), tsUnknown);
        EXPECT_FALSE(p->Tested());
    }
    // The given-up workers unwind by themselves and say nothing more.
    WaitForWorkersGone();
    EXPECT_EQ(rec.reports.size(), reportsAtEnd);
    EXPECT_EQ(rec.jobEnds, 1);

    // A new job runs normally right away.
    test.net.gate.Open();
    // Proxy 4 was never handed out in the stopped job, so its being tested shows the new job ran
    // to its end.
    test.CheckProxyServer(AllTests(), 1000, 1000, 2);
    ASSERT_TRUE(rec.SpinUntil([&] { return rec.jobEnds == 2; }));
    EXPECT_TRUE(list.Items(4)->Tested());
}

TEST_F(SchedulerTest, PendingForcedStopIsCancelledByTheJobsOwnEndAndByANewJob) {
    AddProxies(2);
    test.net.gate.Close();
    test.CheckProxyServer(AllTests(), 1000, 1000, 2);
    ASSERT_TRUE(rec.SpinUntil([&] { return test.net.gate.Waiting() == 2; }));
    // A grace too long to fire during the test, so only the job's own end can disarm the timer.
    test.StopTest(true, 600000);
    test.net.gate.Open();
    ASSERT_TRUE(rec.WaitForJobEnd());
    EXPECT_FALSE(test.KillTimerActive());

    // A stop with nothing running still arms the timer; starting a job disarms it.
    test.StopTest(true, 600000);
    EXPECT_TRUE(test.KillTimerActive());
    test.CheckProxyServer(AllTests(), 1000, 1000, 1);
    EXPECT_FALSE(test.KillTimerActive());
    ASSERT_TRUE(rec.SpinUntil([&] { return rec.jobEnds == 2; }));
}

TEST_F(SchedulerTest, JobWithoutProxiesStillEnds) {
    // With no proxies, each of the three workers sends only its final done report with a null
    // proxy, and the job still ends.
    test.CheckProxyServer(AllTests(), 1000, 1000, 3);
    ASSERT_TRUE(rec.WaitForJobEnd());
    EXPECT_EQ(rec.jobEnds, 1);
    ASSERT_EQ(rec.reports.size(), 3u);
    for (const auto &r : rec.reports) {
        EXPECT_EQ(r.Proxy, nullptr);
        EXPECT_EQ(r.Action, caDone);
    }
}

TEST_F(SchedulerTest, ZeroThreadsStartsNothingAndNeverEnds) {
    AddProxies(2);
    test.CheckProxyServer(AllTests(), 1000, 1000, 0);
    EXPECT_FALSE(test.IsThreadsActive());
    // Gives any queued job end a chance to be delivered before checking that none came.
    QCoreApplication::processEvents();
    EXPECT_EQ(rec.jobEnds, 0);
    EXPECT_EQ(rec.reports.size(), 2u); // the pending reports only
}

TEST_F(SchedulerTest, FailedJudgeProbeReportsErrorAndLeavesProxiesPending) {
    AddProxies(3);
    test.net.probeFails = true;
    // Two workers with failing probes: 3 pending reports plus 2 errors make the 5 reports counted
    // below.
    test.CheckProxyServer(AllTests(), 1000, 1000, 2);
    ASSERT_TRUE(rec.WaitForJobEnd());
    EXPECT_EQ(rec.Count(nullptr, caError), 2);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rec.Count(list.Items(i), caChacking), 0);
        EXPECT_EQ(rec.Count(list.Items(i), caDone), 0);
    }
    EXPECT_EQ(rec.reports.size(), 5u);
}

TEST(Shuffle, KeepsEveryItemAndEventuallyReorders) {
    QStringList s;
    TResentItems c;
    for (int i = 0; i < 20; ++i) {
        s << QString::number(i);
        c.Add(QString::number(i), QString());
    }
    bool moved = false;
    for (int round = 0; round < 5; ++round) {
        // Each round shuffles the result of the round before.
        ShuffleStrings(s);
        ShuffleCollection(c);
        QStringList fromC;
        for (int i = 0; i < c.Count(); ++i)
            fromC << c.Items(i)->Src();
        // Sorting copies and comparing them with the sorted 0 to 19 checks that each shuffle is a
        // permutation: no item lost or doubled.
        QStringList a = s, b = fromC;
        a.sort();
        b.sort();
        QStringList all;
        for (int i = 0; i < 20; ++i)
            all << QString::number(i);
        all.sort();
        EXPECT_EQ(a, all);
        EXPECT_EQ(b, all);
        moved = moved || fromC != all;
    }
    EXPECT_TRUE(moved);
}

TEST(LocalUnixTime, KeepsTheFractionAndUsesTheSameClock) {
    // The cases fit seconds = (Days - 25569) × 86400 with the fraction kept. For example, 25569.5
    // gives 0.5 × 86400 = 43200, and 1.25/86400 of a day gives 1.25 s. The last case has a looser
    // bound because its result is near 1.68e9, where a double's steps are coarser.
    EXPECT_DOUBLE_EQ(LocalUnixTime(25569.0), 0.0);
    EXPECT_NEAR(LocalUnixTime(25569.5), 43200.0, 1e-6);
    EXPECT_NEAR(LocalUnixTime(25569.0 + 1.25 / 86400.0), 1.25, 1e-6);
    EXPECT_NEAR(LocalUnixTime(45000.0), (45000.0 - 25569.0) * 86400.0, 1e-3);
}
