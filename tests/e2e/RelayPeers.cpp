/*
 * Starts the outside peers that the relay's end-to-end runs talk to, and gives tests plain-socket
 * helpers. Each server wrapper picks a free TCP port, writes any config into the given directory
 * and launches its program through a ChildProcess. It returns true only when the launch and the
 * wait for its listener both succeed. ScriptedPeer accepts loopback connections on its own thread
 * and runs the handler for each one on a new thread. The open descriptors, handler threads and
 * recorded bytes share one mutex, and Stop wakes the acceptor through a pipe before it shuts down
 * and joins everything. Each read helper sets one deadline per call, so TimeoutMs bounds the whole
 * read, not each recv.
 */
#include "tests/e2e/RelayPeers.h"

#include <QFile>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;

namespace relaytest {

bool Origin::StartTls(const QString &Cert, const QString &Key) {
    // The port is picked before the launch and is what Port() reports, even when the start then
    // fails.
    FPort = FreeTcpPort();
    return FProcess.Start(QStringLiteral(RELAY_TEST_ORIGIN),
                          {QStringLiteral("--port"), QString::number(FPort), QStringLiteral("--tls"), Cert, Key}) &&
           WaitForListener(FProcess, FPort);
}

bool Origin::Start(const QString &Address) {
    FPort = FreeTcpPort();
    if (!FProcess.Start(QStringLiteral(RELAY_TEST_ORIGIN),
                        {QStringLiteral("--port"), QString::number(FPort), QStringLiteral("--address"), Address}))
        return false;
    if (Address == QStringLiteral("127.0.0.1"))
        return WaitForListener(FProcess, FPort);
    // Another loopback address (::1): polled the same way, on that address.
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<uint16_t>(FPort));
    if (::inet_pton(AF_INET6, Address.toLatin1().constData(), &a6.sin6_addr) != 1)
        return false;
    // Up to 1000 tries 10 ms apart, about ten seconds plus connect time. Each try uses a fresh
    // socket, closed whether or not it connected.
    for (int i = 0; i < 1000; ++i) {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a6), sizeof a6) == 0;
        if (fd >= 0)
            ::close(fd);
        if (up)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool Tinyproxy::Start(const QString &Dir, const QString &Extra) {
    FPort = FreeTcpPort();
    // The config and log names carry the port, so several instances can share Dir.
    const QString conf = Dir + QStringLiteral("/tinyproxy-%1.conf").arg(FPort);
    FLog = Dir + QStringLiteral("/tinyproxy-%1.log").arg(FPort);
    // Extra is appended after these fixed lines and ends with its own newline, so it can override
    // nothing above it without a later directive.
    const QString text = QStringLiteral("Port %1\n"
                                        "Listen 127.0.0.1\n"
                                        "Timeout 60\n"
                                        "MaxClients 200\n"
                                        "LogLevel Connect\n"
                                        "LogFile \"%2\"\n"
                                        "Allow 127.0.0.1\n")
                             .arg(FPort)
                             .arg(FLog) +
                         Extra + u'\n';
    WriteFile(conf, text.toUtf8());
    const QString program = FindProgram(QStringLiteral("tinyproxy"));
    // An empty FindProgram result means tinyproxy isn't installed; the && chain stops there and no
    // process is started.
    return !program.isEmpty() &&
           FProcess.Start(program, {QStringLiteral("-d"), QStringLiteral("-c"), conf}, Dir + QStringLiteral("/tinyproxy.out")) &&
           WaitForListener(FProcess, FPort);
}

bool Dante::Start(const QString &Dir) {
    FPort = FreeTcpPort();
    const QString conf = Dir + QStringLiteral("/danted-%1.conf").arg(FPort);
    // The first arg fills every %1 with the port and the second every %2 with Dir, so the log name
    // gets both.
    const QString text = QStringLiteral("logoutput: %2/danted-%1.log\n"
                                        "internal: 127.0.0.1 port = %1\n"
                                        "external: 127.0.0.1\n"
                                        "socksmethod: none\n"
                                        "clientmethod: none\n"
                                        "client pass { from: 127.0.0.0/8 to: 127.0.0.0/8 }\n"
                                        "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n")
                             .arg(FPort)
                             .arg(Dir);
    WriteFile(conf, text.toUtf8());
    const QString program = FindProgram(QStringLiteral("danted"));
    return !program.isEmpty() &&
           FProcess.Start(program, {QStringLiteral("-f"), conf, QStringLiteral("-p"), Dir + QStringLiteral("/danted-%1.pid").arg(FPort)},
                          Dir + QStringLiteral("/danted-%1.out").arg(FPort)) &&
           WaitForListener(FProcess, FPort);
}

bool Microsocks::Start(const QString &Dir, const QString &User, const QString &Password) {
    FPort = FreeTcpPort();
    QStringList args{QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(FPort)};
    // The credential flags are added only for a non-empty User; Password is passed as it is, even
    // when empty.
    if (!User.isEmpty())
        args << QStringLiteral("-u") << User << QStringLiteral("-P") << Password;
    const QString program = FindProgram(QStringLiteral("microsocks"));
    return !program.isEmpty() &&
           FProcess.Start(program, args, Dir + QStringLiteral("/microsocks-%1.out").arg(FPort)) &&
           WaitForListener(FProcess, FPort);
}

// Binding port 0 lets the kernel choose a free port, which getsockname reads back. On any failure
// the socket is closed and *Port is left untouched.
int ListenOnLoopback(int Backlog, int *Port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, Backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    *Port = ntohs(a.sin_port);
    return fd;
}

ScriptedPeer::ScriptedPeer(THandler Handler) : FHandler(std::move(Handler)) {
    FListen = ListenOnLoopback(64, &FPort);
    // The pipe exists only so that Stop can wake AcceptLoop's poll.
    if (::pipe2(FWake, O_CLOEXEC) != 0)
        FWake[0] = FWake[1] = -1;
    // The thread starts last, after FListen and FWake are set, because AcceptLoop reads both.
    FAcceptor = std::thread(&ScriptedPeer::AcceptLoop, this);
}

ScriptedPeer::~ScriptedPeer() { Stop(); }

void ScriptedPeer::Stop() {
    // exchange lets Stop run once, whether it is called explicitly, by the destructor or both.
    if (FStopping.exchange(true))
        return;
    [[maybe_unused]] const ssize_t n = ::write(FWake[1], "x", 1);
    // The acceptor is joined first, so no thread is added to FHandlers while that list is being
    // joined.
    FAcceptor.join();
    {
        std::lock_guard<std::mutex> lock(FLock);
        // shutdown, not close, wakes handlers blocked in recv or send while their descriptors stay
        // valid. Closing waits until every handler has returned, so a descriptor number can't be
        // reused under a running handler.
        for (int fd : FOpen)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto &t : FHandlers)
        t.join();
    for (int fd : FOpen)
        ::close(fd);
    ::close(FListen);
    ::close(FWake[0]);
    ::close(FWake[1]);
}

void ScriptedPeer::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{FListen, POLLIN, 0}, {FWake[0], POLLIN, 0}};
        // After EINTR the revents fields keep their zero initial values, so the loop simply polls
        // again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        // Any event on the wake pipe ends the loop, even with connections still pending.
        if (fds[1].revents)
            return;
        if (!fds[0].revents)
            continue;
        const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++FAccepted;
        std::lock_guard<std::mutex> lock(FLock);
        FOpen.push_back(fd);
        // The handler gets its own thread and the peer itself. FOpen keeps the descriptor so that
        // Stop can shut it down later.
        FHandlers.emplace_back([this, fd] { FHandler(fd, *this); });
    }
}

void ScriptedPeer::Record(const QByteArray &Bytes) {
    std::lock_guard<std::mutex> lock(FLock);
    FRecorded += Bytes;
}

QByteArray ScriptedPeer::Recorded() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FRecorded;
}

int ConnectTo(int Port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(Port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int Fd, const QByteArray &Bytes) {
    qsizetype done = 0;
    while (done < Bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A 0 or a
        // non-EINTR error returns false, possibly after part of Bytes was sent.
        const ssize_t n = ::send(Fd, Bytes.constData() + done, static_cast<size_t>(Bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        done += n;
    }
    return true;
}

namespace {

// Waits for readability up to the deadline and reads once; -1: time-out, 0: closed, else bytes.
ssize_t ReadSome(int Fd, QByteArray &Into, std::chrono::steady_clock::time_point Until) {
    // Remaining time in milliseconds; a deadline already passed counts as a time-out without
    // polling.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Until - std::chrono::steady_clock::now()).count();
    if (left <= 0)
        return -1;
    pollfd p{Fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0)
        return -1;
    char buf[65536];
    const ssize_t n = ::recv(Fd, buf, sizeof buf, 0);
    if (n > 0)
        Into.append(buf, n);
    return n < 0 ? 0 : n; // a reset counts as closed
}

std::chrono::steady_clock::time_point Deadline(int Ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
}

} // namespace

QByteArray ReadUntilClosed(int Fd, int TimeoutMs, bool *Closed) {
    QByteArray data;
    const auto until = Deadline(TimeoutMs);
    ssize_t n;
    // Loops until a read reports closed (0) or a time-out (-1); *Closed is true only for the
    // former.
    while ((n = ReadSome(Fd, data, until)) > 0) {
    }
    if (Closed)
        *Closed = n == 0;
    return data;
}

QByteArray ReadUntil(int Fd, const QByteArray &Needle, int TimeoutMs) {
    QByteArray data;
    const auto until = Deadline(TimeoutMs);
    // Needle is checked before each read, so data that already holds it returns at once; the
    // result may run past the needle.
    while (!data.contains(Needle) && ReadSome(Fd, data, until) > 0) {
    }
    return data;
}

QByteArray HeaderValue(const QByteArray &Response, const QByteArray &Name) {
    const QByteArray head = Response.left(Response.indexOf("\r\n\r\n"));
    // Splitting on \n leaves each trailing \r, which trimmed() drops. The first line whose name
    // matches case-insensitively wins.
    for (const QByteArray &line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == Name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

QByteArray ReadResponse(int Fd, int TimeoutMs) {
    QByteArray data;
    const auto until = Deadline(TimeoutMs);
    while (!data.contains("\r\n\r\n"))
        if (ReadSome(Fd, data, until) <= 0)
            return {};
    // The +4 skips the blank line itself: a head whose \r\n\r\n starts at offset 34 puts the first
    // body byte at 38.
    const qsizetype bodyAt = data.indexOf("\r\n\r\n") + 4;
    // A missing or unparsable Content-Length yields 0, so only the head is awaited.
    const qsizetype length = HeaderValue(data, "Content-Length").toLongLong();
    // A close or time-out before the whole body has arrived returns empty, never a partial
    // response.
    while (data.size() < bodyAt + length)
        if (ReadSome(Fd, data, until) <= 0)
            return {};
    return data;
}

QByteArray Curl(const QStringList &Args, int *Status) {
    QByteArray out;
    // -s silences curl's progress output; each run is capped at 60 seconds.
    const int status = RunProgram(QStringLiteral("curl"), QStringList{QStringLiteral("-s")} + Args, &out, nullptr,
                                  QByteArray(), std::chrono::seconds(60));
    if (Status)
        *Status = status;
    return out;
}

} // namespace relaytest
