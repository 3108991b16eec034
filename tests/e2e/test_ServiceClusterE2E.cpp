// Two relayvane-service instances on one PostgreSQL database (a server the test starts): one
// `check` is killed with SIGKILL in the middle of its round, and the other checks the proxies it
// held once its lease has run out; no proxy is checked twice. A third instance, `serve`, is the
// judge of both. The proxies are loopback ports that take connections and never answer, so every
// check lasts its whole time-out and the kill lands while a claim is held.

#include "tests/support/PostgresServer.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace testsupport;

namespace {

/// A port on 127.0.0.1 that the kernel accepts connections on but nobody ever reads or answers.
class TSilentPort {
public:
    TSilentPort() {
        FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (FFd >= 0 && ::bind(FFd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(FFd, 64) == 0 &&
            ::getsockname(FFd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            FPort = ntohs(a.sin_port);
    }
    ~TSilentPort() { ::close(FFd); }
    TSilentPort(const TSilentPort &) = delete;
    TSilentPort &operator=(const TSilentPort &) = delete;
    int Port() const { return FPort; }

private:
    int FFd = -1;
    int FPort = 0;
};

/// One query's rows as text, on the test's own connection.
std::vector<QStringList> Rows(const QString &Uri, const char *Sql) {
    PGconn *c = PQconnectdb(Uri.toUtf8().constData());
    PGresult *r = PQexec(c, Sql);
    std::vector<QStringList> out;
    for (int i = 0; i < PQntuples(r); ++i) {
        QStringList row;
        for (int j = 0; j < PQnfields(r); ++j)
            row << QString::fromUtf8(PQgetvalue(r, i, j));
        out.push_back(row);
    }
    PQclear(r);
    PQfinish(c);
    return out;
}

TEST(ServiceClusterE2E, AnInstanceKilledMidRoundLeavesItsProxiesToTheOtherOnceItsLeaseRunsOut) {
    QString error;
    TPostgresServer *server = SharedPostgresServer(&error);
    if (!server)
        RELAYVANE_SKIP_WITHOUT_PEER(error.toStdString());
    const QString db = server->CreateDatabase(&error);
    ASSERT_FALSE(db.isEmpty()) << error.toStdString();
    QTemporaryDir dir;
    const QString bin = QStringLiteral(RELAYVANE_SERVICE_BIN);

    constexpr int kProxies = 8;
    std::vector<std::unique_ptr<TSilentPort>> ports;
    QByteArray list;
    for (int i = 0; i < kProxies; ++i) {
        ports.push_back(std::make_unique<TSilentPort>());
        ASSERT_NE(ports.back()->Port(), 0);
        list += "127.0.0.1:" + QByteArray::number(ports.back()->Port()) + "\n";
    }
    QByteArray out, err;
    ASSERT_EQ(RunProgram(bin, {"--db", db, "import", "-"}, &out, &err, list), 0) << err.constData();

    const int judgePort = FreeTcpPort();
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(judgePort);
    ChildProcess judge;
    ASSERT_TRUE(judge.Start(bin, {"--db", db, "serve", "--no-check", "--listen", QStringLiteral("127.0.0.1:%1").arg(judgePort)},
                            dir.filePath("judge.log")));
    ASSERT_TRUE(WaitForListener(judge, judgePort)) << "the judge did not come up";
    const QString sites = dir.filePath("sites.json");
    WriteFile(sites, QJsonDocument(QJsonObject{{"judges", QJsonArray{base + "/type.php"}},
                                               {"http", QJsonArray{QJsonObject{{"url", base + "/"}, {"keyword", "x"}}}},
                                               {"speed", QJsonArray{base + "/"}},
                                               {"https", QJsonArray{QJsonObject{{"url", base + "/"}, {"keyword", "x"}}}}})
                         .toJson());
    // One proxy at a time, two to a claim, a five-second lease.
    const QStringList check = {"--db", db, "check", "--once", "--json", "--judge-url", base, "--sites", sites,
                               "--check-threads", "1", "--claim", "2", "--lease", "5", "--timeout", "1",
                               "--speed-timeout", "1"};

    ChildProcess first;
    ASSERT_TRUE(first.Start(bin, check, dir.filePath("first.log")));
    // Killed as soon as it holds a claim.
    bool holding = false;
    for (int i = 0; i < 1200 && !holding && first.Running(); ++i) {
        holding = !Rows(db, "SELECT 1 FROM proxies WHERE claimed_by IS NOT NULL").empty();
        if (!holding)
            ::usleep(50 * 1000);
    }
    ASSERT_TRUE(holding) << "the first instance claimed nothing: " << ReadFile(dir.filePath("first.log")).constData();
    ::kill(first.Pid(), SIGKILL);
    first.Stop();
    const std::vector<QStringList> held =
        Rows(db, "SELECT address, port FROM proxies WHERE claimed_by IS NOT NULL AND last_check IS NULL");
    ASSERT_FALSE(held.empty()) << "the claim was stored before the kill";

    // The second instance's rounds: what nobody holds at once, the dead one's claim after its lease.
    int rounds = 0;
    while (!Rows(db, "SELECT 1 FROM proxies WHERE last_check IS NULL").empty() && rounds < 30) {
        ++rounds;
        ASSERT_EQ(RunProgram(bin, check, &out, &err, {}, std::chrono::seconds(120)), 0) << err.constData();
        const QJsonObject report = QJsonDocument::fromJson(out).object();
        ASSERT_TRUE(report.value("judge_healthy").toBool(true)) << out.constData();
        if (report.value("checked").toInt() == 0)
            ::usleep(500 * 1000); // only the dead one's claim is left: its lease still runs
    }
    EXPECT_TRUE(Rows(db, "SELECT 1 FROM proxies WHERE last_check IS NULL").empty()) << "after " << rounds << " rounds";
    const std::vector<QStringList> history = Rows(db, "SELECT address, port, count(*) FROM checks GROUP BY 1, 2");
    EXPECT_EQ(history.size(), size_t(kProxies));
    for (const QStringList &row : history)
        EXPECT_EQ(row[2], "1") << "checked more than once: " << row.join(':').toStdString();
    EXPECT_TRUE(Rows(db, "SELECT 1 FROM proxies WHERE claimed_by IS NOT NULL").empty()) << "a claim is left";
    for (const QStringList &row : held)
        EXPECT_FALSE(Rows(db, QStringLiteral("SELECT 1 FROM checks WHERE port = %1").arg(row[1]).toUtf8().constData())
                         .empty());
    judge.Stop();
}

} // namespace
