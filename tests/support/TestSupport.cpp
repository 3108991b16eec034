/*
 * Helpers for the tests: gzip compression, paths to test data, file reads and writes that report
 * failures to GoogleTest, loopback port probes, child processes started with fork and exec,
 * environment overrides undone at scope exit, and /proc-based counts of descriptors, threads and
 * peak memory. ChildProcess puts each child in its own process group, so Stop can signal the child
 * and anything it spawned together. Running reaps the child without blocking. WaitForListener
 * calls Running in a loop while matching the child's open descriptors against the kernel's
 * listening-socket inodes for a port.
 */
#include "tests/support/TestSupport.h"

#include <zlib.h>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTimer>
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

QByteArray Gzip(const QByteArray &Plain) {
    z_stream zs{};
    // A windowBits of 16 + MAX_WBITS makes zlib write a gzip header and trailer instead of a bare
    // zlib stream.
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound plus 32 spare bytes sizes the buffer so that the single Z_FINISH call below can
    // emit the whole stream.
    QByteArray out(int(deflateBound(&zs, uLong(Plain.size())) + 32), '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(Plain.constData()));
    zs.avail_in = uInt(Plain.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = uInt(out.size());
    deflate(&zs, Z_FINISH);
    // Trims the buffer to the bytes deflate actually wrote.
    out.resize(qsizetype(zs.total_out));
    deflateEnd(&zs);
    return out;
}

QString DataPath(const QString &Subsystem, const QString &Name) {
    return QStringLiteral(RELAYVANE_TEST_ROOT) + u'/' + Subsystem + QStringLiteral("/data/") + Name;
}

QByteArray ReadFile(const QString &Path) {
    QFile f(Path);
    if (!f.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << Path.toStdString();
        return {};
    }
    return f.readAll();
}

void WriteFile(const QString &Path, const QByteArray &Bytes) {
    QFile f(Path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        ADD_FAILURE() << "cannot write " << Path.toStdString();
        return;
    }
    f.write(Bytes);
}

int FreeTcpPort() {
    // Binding to port 0 lets the kernel choose an unused ephemeral port. The socket is closed
    // before returning, so the caller binds that port afresh. The result is 0 when bind fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

bool WaitForPort(int Port, std::chrono::milliseconds Timeout) {
    const auto until = std::chrono::steady_clock::now() + Timeout;
    // Each attempt uses a fresh socket, since a socket whose connect failed is not reused. A
    // successful connect means something accepts on that loopback port. Attempts repeat every 20
    // ms until Timeout.
    while (std::chrono::steady_clock::now() < until) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(Port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

namespace {

// The inodes of the sockets listening on Port, from the kernel's tables of IPv4 and IPv6 TCP sockets.
QSet<QByteArray> ListeningInodes(int Port) {
    QSet<QByteArray> inodes;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // the column names
        while (!file.atEnd()) {
            const QList<QByteArray> f = file.readLine().simplified().split(' ');
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            if (f.size() < 10 || f[3] != "0A")
                continue;
            // Only rows in state 0A (LISTEN) get here. local_address is hexadecimal ip:port, so
            // "0100007F:1F90" yields port 0x1F90 = 8080. The inode in column 9 is kept as text to
            // match the fd links.
            const int colon = f[1].lastIndexOf(':');
            bool ok = false;
            if (colon >= 0 && f[1].mid(colon + 1).toInt(&ok, 16) == Port && ok)
                inodes.insert(f[9]);
        }
    }
    return inodes;
}

bool OwnsSocket(pid_t Pid, const QSet<QByteArray> &Inodes) {
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(Pid));
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        char buffer[64];
        const ssize_t n = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), buffer, sizeof buffer);
        // readlink does not null-terminate, so n gives the length. mid(8, size - 9) strips
        // "socket:[" and "]", leaving "12345" to compare with the inode text.
        const QByteArray link(buffer, n > 0 ? int(n) : 0); // "socket:[12345]"
        if (link.startsWith("socket:[") && Inodes.contains(link.mid(8, link.size() - 9)))
            return true;
    }
    return false;
}

} // namespace

bool WaitForListener(ChildProcess &Child, int Port, std::chrono::milliseconds Timeout) {
    const auto until = std::chrono::steady_clock::now() + Timeout;
    // The result is false as soon as the child exits, even before Timeout. Only sockets held by
    // this child count, so another process listening on the same port does not satisfy the wait.
    while (Child.Running()) {
        const QSet<QByteArray> inodes = ListeningInodes(Port);
        if (!inodes.isEmpty() && OwnsSocket(Child.Pid(), inodes))
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// FHad tells an unset variable apart from one set to an empty value, so the destructor restores
// exactly the earlier state. A null Value unsets the variable for the scope.
ScopedEnv::ScopedEnv(const char *Name, const char *Value)
    : FName(Name), FHad(qEnvironmentVariableIsSet(Name)), FOld(qgetenv(Name)) {
    if (Value)
        qputenv(Name, QByteArray(Value));
    else
        qunsetenv(Name);
}

ScopedEnv::~ScopedEnv() {
    if (FHad)
        qputenv(FName, FOld);
    else
        qunsetenv(FName);
}

bool WaitForDestroyed(QObject *Object, std::chrono::milliseconds Timeout) {
    QPointer<QObject> alive(Object);
    // An object already gone skips the loop. Otherwise the loop quits either on destroyed or when
    // Timeout fires, and the QPointer tells which happened.
    if (alive) {
        QEventLoop loop;
        QObject::connect(Object, &QObject::destroyed, &loop, &QEventLoop::quit);
        QTimer::singleShot(Timeout, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return alive.isNull();
}

int OpenFdCount() {
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).size());
}

int ThreadCount() {
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::NoDotAndDotDot | QDir::Dirs).size());
}

QString FindProgram(const QString &Name) {
    QString p = QStandardPaths::findExecutable(Name);
    // The fallback finds tools in sbin folders that are often missing from a normal user's PATH.
    if (p.isEmpty())
        p = QStandardPaths::findExecutable(Name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                                  QStringLiteral("/usr/local/sbin"), QStringLiteral("/usr/bin")});
    return p;
}

bool PeersRequired() {
    return qEnvironmentVariable("CI") == QLatin1String("true");
}

ChildProcess::~ChildProcess() {
    Stop();
}

bool ChildProcess::Start(const QString &Program, const QStringList &Args, const QString &LogFile) {
    Stop();
    QByteArray prog = Program.toLocal8Bit();
    std::vector<QByteArray> store;
    store.push_back(prog);
    for (const auto &a : Args)
        store.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (auto &s : store)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    const QByteArray log = LogFile.toLocal8Bit();
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    // setpgid(0, 0) makes the child the leader of a new group whose id equals its pid, which Stop
    // relies on with kill(-FPid). An empty LogFile leaves the inherited stdout and stderr in
    // place.
    if (pid == 0) {
        ::setpgid(0, 0);
        if (!log.isEmpty()) {
            FILE *f = std::fopen(log.constData(), "a");
            if (f) {
                ::dup2(fileno(f), 1);
                ::dup2(fileno(f), 2);
            }
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    FPid = pid;
    return true;
}

bool ChildProcess::Running() {
    if (FPid <= 0)
        return false;
    int status = 0;
    // Once the child is reaped, FPid becomes -1, so later calls never waitpid a pid the system may
    // have reused.
    const pid_t r = ::waitpid(FPid, &status, WNOHANG);
    if (r == FPid) {
        FPid = -1;
        return false;
    }
    return true;
}

void ChildProcess::Stop() {
    if (FPid <= 0)
        return;
    ::kill(-FPid, SIGTERM);
    ::kill(FPid, SIGTERM);
    // The group first gets SIGTERM, with 100 checks 20 ms apart: about two seconds of grace before
    // SIGKILL and a blocking waitpid.
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(FPid, &status, WNOHANG) == FPid) {
            FPid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-FPid, SIGKILL);
    ::kill(FPid, SIGKILL);
    int status = 0;
    ::waitpid(FPid, &status, 0);
    FPid = -1;
}

int RunProgram(const QString &Program, const QStringList &Args, QByteArray *Stdout, QByteArray *Stderr,
               const QByteArray &Stdin, std::chrono::milliseconds Timeout) {
    QProcess p;
    p.start(Program, Args);
    if (!p.waitForStarted(10000))
        return -1;
    if (!Stdin.isEmpty())
        p.write(Stdin);
    // Closing stdin gives the program end of input, so one that reads until EOF can finish.
    p.closeWriteChannel();
    if (!p.waitForFinished(static_cast<int>(Timeout.count()))) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (Stdout)
        *Stdout = p.readAllStandardOutput();
    if (Stderr)
        *Stderr = p.readAllStandardError();
    // -1 covers a failed start, a timeout (the process is then killed) and a crash. Otherwise the
    // result is the program's exit code.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

qint64 PeakResidentKiB() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toLongLong();
    return -1;
}

} // namespace testsupport
