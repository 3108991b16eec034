#include "platform/TcpClient.h"

#include "platform/StopSignal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <netdb.h>
#include <netinet/in.h>
#include <memory>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include <unistd.h>

namespace {

struct AddrInfoList {
    addrinfo *List = nullptr;
    ~AddrInfoList() {
        if (List)
            ::freeaddrinfo(List);
    }
};

// One name look-up in a thread of its own. getaddrinfo() cannot be given a time-out nor be
// interrupted, so the caller waits for it only as long as it may; a look-up it leaves behind ends
// on its own (the resolver's own time-outs), and the last owner frees what it found.
struct TLookup {
    QByteArray Host, Service;
    addrinfo Hints{};
    int Event = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::atomic<bool> Done{false};
    int Result = 0;
    addrinfo *List = nullptr;
    ~TLookup() {
        if (List)
            ::freeaddrinfo(List);
        if (Event >= 0)
            ::close(Event);
    }
};

// Resolves Host; WaitMs < 0 waits as long as it takes. Raises ETcpTimeout when time runs out and
// ETcpStopped when Stop is set.
int LookUp(const QByteArray &Host, const QByteArray &Service, const addrinfo &Hints, addrinfo **List, int WaitMs,
           const TStopSignal *Stop) {
    // Address literals need no resolver.
    addrinfo numeric = Hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    const int direct = ::getaddrinfo(Host.constData(), Service.constData(), &numeric, List);
    if (direct != EAI_NONAME)
        return direct;
    auto lookup = std::make_shared<TLookup>();
    if (lookup->Event < 0)
        RaiseSocketError(errno);
    lookup->Host = Host;
    lookup->Service = Service;
    lookup->Hints = Hints;
    try {
        std::thread([lookup] {
            lookup->Result = ::getaddrinfo(lookup->Host.constData(), lookup->Service.constData(), &lookup->Hints,
                                           &lookup->List);
            lookup->Done.store(true, std::memory_order_release);
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = ::write(lookup->Event, &one, sizeof one);
        }).detach();
    } catch (const std::system_error &) {
        throw ETcpError(QStringLiteral("Host not found: %1 (no thread for the look-up)").arg(QString::fromLatin1(Host)));
    }
    std::vector<pollfd> fds{pollfd{lookup->Event, POLLIN, 0}};
    if (PollOrStop(fds, WaitMs, Stop) == 0 || !lookup->Done.load(std::memory_order_acquire))
        throw ETcpTimeout(QStringLiteral("Host look-up timed out: %1").arg(QString::fromLatin1(Host)));
    *List = std::exchange(lookup->List, nullptr);
    return lookup->Result;
}

} // namespace

void TTcpClient::Connect() {
    using Clock = std::chrono::steady_clock;
    Disconnect();
    if (FPort < 0 || FPort > 65535)
        throw ETcpError(QStringLiteral("Invalid port %1").arg(FPort));
    const auto start = Clock::now();

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    AddrInfoList addrs;
    const QByteArray service = QByteArray::number(FPort);
    const int gai = LookUp(FHost, service, hints, &addrs.List, FConnectTimeout > 0 ? FConnectTimeout : -1, StopSignal());
    if (gai != 0)
        throw ETcpError(QStringLiteral("Host not found: %1 (%2)")
                            .arg(QString::fromLatin1(FHost), QString::fromLocal8Bit(::gai_strerror(gai))));

    int lastError = ECONNREFUSED;
    std::vector<pollfd> fds;
    for (addrinfo *a = addrs.List; a; a = a->ai_next) {
        int waitMs = -1;
        if (FConnectTimeout > 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            if (spent >= FConnectTimeout)
                throw ETcpTimeout(QStringLiteral("Connect timed out."));
            waitMs = static_cast<int>(FConnectTimeout - spent);
        }
        if (FGuard) {
            const QString refusal = FGuard(a->ai_addr);
            if (!refusal.isEmpty())
                throw ETcpRefusedAddress(refusal);
        }
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (r < 0 && errno == EINPROGRESS) {
            fds.assign(1, pollfd{fd, POLLOUT, 0});
            try {
                r = PollOrStop(fds, waitMs, StopSignal());
            } catch (...) {
                ::close(fd);
                throw;
            }
            if (r == 0) {
                ::close(fd);
                throw ETcpTimeout(QStringLiteral("Connect timed out."));
            }
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            r = err == 0 ? 0 : -1;
            errno = err;
        }
        if (r < 0) {
            lastError = errno;
            ::close(fd);
            continue;
        }
        // Requests and tunnel heads are written in several small pieces; do not let Nagle hold
        // them back waiting for acknowledgements.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Attach(fd);
        return;
    }
    RaiseSocketError(lastError);
}
