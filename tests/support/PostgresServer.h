#pragma once
// A private PostgreSQL server for tests: initdb and postgres from Debian's postgresql package in a
// temporary folder, reached only through a unix socket in that folder (no TCP port at all). As root
// the server runs as "nobody", since initdb refuses root. The server is asked to stop with the
// object and is told to quit at once should the test process die first (parent-death signal), so
// no server outlives its test. Header-only; needs libpq.

#include "tests/support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <memory>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace testsupport {

class TPostgresServer {
public:
    TPostgresServer() = default;
    TPostgresServer(const TPostgresServer &) = delete;
    TPostgresServer &operator=(const TPostgresServer &) = delete;
    ~TPostgresServer() { Stop(); }

    /// The bin folder of the newest installed server (/usr/lib/postgresql/N/bin); empty when none is.
    static QString BinDir() {
        QDir root(QStringLiteral("/usr/lib/postgresql"));
        QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        std::sort(versions.begin(), versions.end(), [](const QString &a, const QString &b) { return a.toInt() < b.toInt(); });
        for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
            const QString bin = root.filePath(*it + QStringLiteral("/bin"));
            if (QFile::exists(bin + QStringLiteral("/initdb")) && QFile::exists(bin + QStringLiteral("/postgres")))
                return bin;
        }
        return QString();
    }

    /// Makes a cluster and starts its server; true once it takes connections. Error says why not.
    bool Start(QString *Error) {
        const QString bin = BinDir();
        if (bin.isEmpty()) {
            *Error = QStringLiteral("PostgreSQL is not installed (scripts/install-deps.sh --test installs it)");
            return false;
        }
        if (!FDir.isValid()) {
            *Error = QStringLiteral("no temporary folder");
            return false;
        }
        FUid = ::getuid();
        FGid = ::getgid();
        if (FUid == 0) {
            const passwd *nobody = ::getpwnam("nobody");
            if (!nobody) {
                *Error = QStringLiteral("running as root and there is no user \"nobody\" to run the server as");
                return false;
            }
            FUid = nobody->pw_uid;
            FGid = nobody->pw_gid;
            if (::chown(QFile::encodeName(FDir.path()).constData(), FUid, FGid) != 0) {
                *Error = QStringLiteral("cannot hand the folder to nobody");
                return false;
            }
        }
        const QString data = FDir.filePath(QStringLiteral("data"));
        const QString log = FDir.filePath(QStringLiteral("server.log"));
        const pid_t initdb = Spawn({bin + QStringLiteral("/initdb"), QStringLiteral("-D"), data, QStringLiteral("-U"),
                                    QStringLiteral("relayvane"), QStringLiteral("-A"), QStringLiteral("trust"),
                                    QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--locale=C"),
                                    QStringLiteral("--no-sync")},
                                   log);
        int status = 0;
        if (initdb < 0 || !WaitFor(initdb, 180000, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            *Error = QStringLiteral("initdb failed: ") + Tail(log);
            return false;
        }
        // Only the socket in the folder; durability is not what a test server is for.
        FPid = Spawn({bin + QStringLiteral("/postgres"), QStringLiteral("-D"), data, QStringLiteral("-k"), FDir.path(),
                      QStringLiteral("-c"), QStringLiteral("listen_addresses="), QStringLiteral("-c"),
                      QStringLiteral("fsync=off"), QStringLiteral("-c"), QStringLiteral("synchronous_commit=off"),
                      QStringLiteral("-c"), QStringLiteral("full_page_writes=off"), QStringLiteral("-c"),
                      QStringLiteral("max_connections=60")},
                     log);
        if (FPid < 0) {
            *Error = QStringLiteral("cannot start postgres");
            return false;
        }
        QElapsedTimer waited;
        waited.start();
        const QByteArray uri = Uri(QStringLiteral("postgres")).toUtf8();
        while (PQping(uri.constData()) != PQPING_OK) {
            int ended = 0;
            if (::waitpid(FPid, &ended, WNOHANG) == FPid) {
                FPid = -1;
                *Error = QStringLiteral("postgres ended at start: ") + Tail(log);
                return false;
            }
            if (waited.elapsed() > 120000) {
                *Error = QStringLiteral("postgres took no connections within two minutes: ") + Tail(log);
                Stop();
                return false;
            }
            QThread::msleep(50);
        }
        return true;
    }

    /// Fast shutdown (SIGINT), then SIGKILL if the server is still there after a minute.
    void Stop() {
        if (FPid <= 0)
            return;
        ::kill(FPid, SIGINT);
        int status = 0;
        if (!WaitFor(FPid, 60000, &status)) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, &status, 0);
        }
        FPid = -1;
    }

    /// The connection URI of a database on this server.
    QString Uri(const QString &Database) const {
        return QStringLiteral("postgresql:///%1?host=%2&user=relayvane").arg(Database, FDir.path());
    }

    /// Creates an empty database and returns its URI; empty (with Error) on failure.
    QString CreateDatabase(QString *Error) {
        static std::atomic<int> next{0};
        const QString name = QStringLiteral("t%1_%2").arg(::getpid()).arg(next++);
        PGconn *c = PQconnectdb(Uri(QStringLiteral("postgres")).toUtf8().constData());
        const QByteArray sql = "CREATE DATABASE " + name.toUtf8();
        PGresult *r = PQexec(c, sql.constData());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok)
            *Error = QString::fromUtf8(PQerrorMessage(c));
        PQclear(r);
        PQfinish(c);
        return ok ? Uri(name) : QString();
    }

    pid_t Pid() const { return FPid; }

private:
    // Starts Args as the server's user, output to Log; the child quits when this process dies.
    pid_t Spawn(const QStringList &Args, const QString &Log) const {
        std::vector<QByteArray> store;
        for (const QString &a : Args)
            store.push_back(QFile::encodeName(a));
        std::vector<char *> argv;
        for (QByteArray &s : store)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        const QByteArray log = QFile::encodeName(Log);
        const pid_t parent = ::getpid();
        const uid_t uid = FUid;
        const gid_t gid = FGid;
        const bool drop = ::getuid() == 0;
        const pid_t pid = ::fork();
        if (pid != 0)
            return pid;
        ::setpgid(0, 0);
        if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
        // After the change of user: a change of credentials clears the parent-death signal.
        ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
        if (::getppid() != parent)
            ::_exit(125);
        const int fd = ::open(log.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }

    static bool WaitFor(pid_t Pid, int Ms, int *Status) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < Ms) {
            if (::waitpid(Pid, Status, WNOHANG) == Pid)
                return true;
            QThread::msleep(20);
        }
        return false;
    }

    static QString Tail(const QString &Log) {
        QFile f(Log);
        if (!f.open(QIODevice::ReadOnly))
            return QStringLiteral("(no log)");
        const qint64 size = f.size();
        f.seek(std::max<qint64>(0, size - 2000));
        return QString::fromUtf8(f.read(2000));
    }

    QTemporaryDir FDir{QStringLiteral("/tmp/rvpg-XXXXXX")};
    uid_t FUid = 0;
    gid_t FGid = 0;
    pid_t FPid = -1;
};

/// One server for the whole test program, started on first use and stopped when the program ends;
/// null (with Error) when it cannot start.
inline TPostgresServer *SharedPostgresServer(QString *Error) {
    static QString failed;
    static std::unique_ptr<TPostgresServer> server = [] {
        auto s = std::make_unique<TPostgresServer>();
        if (!s->Start(&failed))
            s.reset();
        return s;
    }();
    if (!server)
        *Error = failed;
    return server.get();
}

} // namespace testsupport
