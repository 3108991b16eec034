/*
 * Accepted connections are served by peeking at each request head without consuming it, then
 * checking its arrival time, size, line count and declared Content-Length before httplib's
 * process_request is allowed to read it through a TDeadlineStream. process_and_close_socket drives
 * the keep-alive loop. It counts the client address in FConnections, under FCountLock, only while
 * AwaitHead runs. A cap overflow or a failed head goes to Refuse, which writes a short reply that
 * closes the connection and drains some input before the socket is closed. Waits for a head also
 * watch for the listening socket becoming INVALID_SOCKET, so a stopping server ends them within
 * one 100 ms slice.
 */
#include "service/GuardedHttpServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits are cut into slices this long, so a stopping server is noticed.
constexpr milliseconds kSlice{100};

// Gives the standard phrase for the statuses a refusal can carry. Any other status, including one
// an OnRefused handler sets, is sent as "Error".
const char *ReasonPhrase(int Status) {
    switch (Status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Error";
    }
}

// Waits until Sock has Events or Deadline passes; false on time-out, on an error or when Stop
// turns true.
bool WaitFor(socket_t Sock, short Events, TClock::time_point Deadline, const std::function<bool()> &Stop) {
    // The time left is recomputed on each pass, so an EINTR or an empty slice just loops until
    // Deadline. Stop is checked before every poll, so at least every 100 ms.
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(Deadline - TClock::now());
        if (left.count() <= 0 || (Stop && Stop()))
            return false;
        pollfd p{Sock, Events, 0};
        // The wait never goes past the deadline or beyond one slice; with 250 ms left, poll waits
        // 100, 100, then 50 ms.
        const int rc = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
        if (rc > 0)
            return true; // readable, writable, or an error/hang-up the next call reports
        if (rc < 0 && errno != EINTR)
            return false;
    }
}

// Returns an empty host and port 0 when the socket has no such address or it cannot be rendered.
// Both parts are numeric, so no name lookup holds the worker.
std::pair<std::string, int> SocketAddress(socket_t Sock, bool Peer) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int rc = Peer ? ::getpeername(Sock, reinterpret_cast<sockaddr *>(&addr), &len)
                        : ::getsockname(Sock, reinterpret_cast<sockaddr *>(&addr), &len);
    if (rc != 0)
        return {std::string(), 0};
    char host[NI_MAXHOST] = {};
    char port[NI_MAXSERV] = {};
    if (::getnameinfo(reinterpret_cast<sockaddr *>(&addr), len, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {std::string(), 0};
    std::string text = host;
    // An IPv4 client of a dual-stack socket counts as its IPv4 address.
    if (text.rfind("::ffff:", 0) == 0 && text.find('.') != std::string::npos)
        text = text.substr(7);
    return {text, std::atoi(port)};
}

// The socket as httplib reads and writes it, with a deadline for reading and a time-out for each
// write. Small reads (the library reads the head a byte at a time) come from a buffer.
class TDeadlineStream final : public httplib::Stream {
public:
    // The read deadline starts at construction time. Until SetReadDeadline is called, data already
    // waiting is still returned, but any read that would have to wait fails at once.
    TDeadlineStream(socket_t Sock, milliseconds WriteTimeout) : FSock(Sock), FWriteTimeout(WriteTimeout) {}
    void SetReadDeadline(TClock::time_point Deadline) { FReadDeadline = Deadline; }

    // Buffered bytes count as readable without touching the socket. Otherwise this waits until the
    // fixed read deadline, whereas a write's time-out restarts with each call.
    bool is_readable() const override {
        return FBegin < FEnd || WaitFor(FSock, POLLIN, FReadDeadline, nullptr);
    }
    bool is_writable() const override {
        return WaitFor(FSock, POLLOUT, TClock::now() + FWriteTimeout, nullptr);
    }
    // Buffered bytes are served first. A request at least as large as the buffer bypasses it; a
    // smaller one refills the buffer with one receive and then recurses once to copy from it. For
    // example, a 1-byte read on an empty buffer receives up to 4096 bytes, returns 1 and keeps the
    // rest for later calls.
    ssize_t read(char *Ptr, size_t Size) override {
        if (FBegin < FEnd) {
            const size_t n = std::min(Size, FEnd - FBegin);
            std::memcpy(Ptr, FBuffer + FBegin, n);
            FBegin += n;
            return static_cast<ssize_t>(n);
        }
        if (Size >= sizeof FBuffer)
            return Receive(Ptr, Size);
        const ssize_t n = Receive(FBuffer, sizeof FBuffer);
        // End of stream (0) or failure (-1) passes straight through, with the buffer left empty.
        if (n <= 0)
            return n;
        FBegin = 0;
        FEnd = static_cast<size_t>(n);
        return read(Ptr, Size);
    }
    // Returns after the first send that takes any bytes, which may be a partial send. Only when
    // the socket is full does it wait, up to FWriteTimeout from that moment, and retry.
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, so a broken connection shows up as
    // -1.
    ssize_t write(const char *Ptr, size_t Size) override {
        for (;;) {
            const ssize_t n = ::send(FSock, Ptr, Size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !is_writable())
                return -1;
        }
    }
    void get_remote_ip_and_port(std::string &Ip, int &Port) const override {
        std::tie(Ip, Port) = SocketAddress(FSock, true);
    }
    void get_local_ip_and_port(std::string &Ip, int &Port) const override {
        std::tie(Ip, Port) = SocketAddress(FSock, false);
    }
    socket_t socket() const override { return FSock; }

private:
    // Works the same way as write, but every wait shares FReadDeadline, so a body trickling in
    // cannot push the deadline back.
    ssize_t Receive(char *Ptr, size_t Size) {
        for (;;) {
            const ssize_t n = ::recv(FSock, Ptr, Size, MSG_DONTWAIT);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitFor(FSock, POLLIN, FReadDeadline, nullptr))
                return -1;
        }
    }

    socket_t FSock;
    milliseconds FWriteTimeout;
    TClock::time_point FReadDeadline = TClock::now();
    // FBuffer[FBegin, FEnd) holds received bytes not yet handed to httplib; the buffer is empty
    // when FBegin == FEnd.
    char FBuffer[4096];
    size_t FBegin = 0;
    size_t FEnd = 0;
};

// The unsigned char cast keeps std::tolower defined for bytes above 127.
bool EqualsNoCase(std::string_view A, std::string_view B) {
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// Strips a carriage return only at the end, so a CRLF line cut at its \n loses the \r.
std::string_view Trim(std::string_view Text) {
    while (!Text.empty() && (Text.front() == ' ' || Text.front() == '\t'))
        Text.remove_prefix(1);
    while (!Text.empty() && (Text.back() == ' ' || Text.back() == '\t' || Text.back() == '\r'))
        Text.remove_suffix(1);
    return Text;
}

// The status a finished head is refused with because of its declared body, or 0.
int DeclaredBodyStatus(std::string_view Head, std::size_t MaxBody) {
    // Starting after the first \n skips the request line. Every Content-Length header is checked,
    // not just the first: each must be plain digits, must fit in 64 bits, and must agree with the
    // others. Two "Content-Length: 10" headers pass as 10; "10" and "12" give 400; "+5" gives 400;
    // "70000" with the default 64 KiB limit gives 413.
    bool seen = false;
    unsigned long long declared = 0;
    std::size_t start = Head.find('\n');
    while (start != std::string_view::npos && start + 1 < Head.size()) {
        const std::size_t end = Head.find('\n', start + 1);
        // With no further \n, the line runs to the end of Head.
        const std::string_view line = Head.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
        start = end;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !EqualsNoCase(Trim(line.substr(0, colon)), "content-length"))
            continue;
        const std::string_view value = Trim(line.substr(colon + 1));
        if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return 400; // negative, signed, a list, or not a number
        unsigned long long number = 0;
        bool huge = false;
        for (char c : value) {
            // Stops before number * 10 + 9 could exceed the largest unsigned long long, so an
            // over-long number is refused as too large rather than wrapping around.
            if (number > (~0ULL - 9) / 10) {
                huge = true;
                break;
            }
            number = number * 10 + static_cast<unsigned>(c - '0');
        }
        if (huge)
            return 413;
        if (seen && number != declared)
            return 400; // two lengths that disagree
        seen = true;
        declared = number;
    }
    // A head with no Content-Length declares no body to refuse.
    return seen && declared > MaxBody ? 413 : 0;
}

} // namespace

TGuardedHttpServer::TGuardedHttpServer(THttpGuardLimits Limits) : FLimits(std::move(Limits)) {}

// Waits up to IdleWait for a first byte, then up to HeadTimeout for the whole head. It returns
// Ready with the head still unread in the socket, and Closed when the peer leaves, nothing
// arrives, or the server stops. It returns Refused with Refusal filled from the head's first line.
TGuardedHttpServer::THeadVerdict TGuardedHttpServer::AwaitHead(socket_t Sock, milliseconds IdleWait,
                                                                THttpRefusal &Refusal) const {
    // A listening socket of INVALID_SOCKET counts as the server stopping.
    const auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
    if (!WaitFor(Sock, POLLIN, TClock::now() + IdleWait, stopping))
        return THeadVerdict::Closed;
    const auto deadline = TClock::now() + FLimits.HeadTimeout;
    // One byte more than the limit is peeked. With the default 32768 the buffer holds 32769 bytes,
    // so a head that is too long shows up as longer, not as a buffer that exactly fits.
    std::vector<char> buffer(FLimits.MaxHeadBytes + 1);
    int lowWater = 1;
    // Every return goes through finish, which sets SO_RCVLOWAT back to 1 if it was raised. Without
    // that, httplib's later reads would wait for the raised byte count.
    auto finish = [&](THeadVerdict Verdict) {
        if (lowWater != 1) {
            const int one = 1;
            ::setsockopt(Sock, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        }
        return Verdict;
    };
    // Keeps at most 16 characters of the method and 2048 of the target, both from the first line
    // only. A line with no space gives a method and no target.
    auto refuse = [&](int Status, std::string_view Head) {
        Refusal.Status = Status;
        const std::string_view line = Head.substr(0, Head.find('\n'));
        const std::size_t space = line.find(' ');
        Refusal.Method = std::string(line.substr(0, std::min<std::size_t>(space, 16)));
        if (space != std::string_view::npos) {
            std::string_view target = line.substr(space + 1);
            target = target.substr(0, target.find(' '));
            Refusal.Target = std::string(target.substr(0, 2048));
        }
        return finish(THeadVerdict::Refused);
    };
    for (;;) {
        // The head stays in the socket until it is whole and passes: only then does httplib read it.
        const ssize_t n = ::recv(Sock, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
        // Zero means the peer closed its side before the head was complete.
        if (n == 0)
            return finish(THeadVerdict::Closed);
        // EAGAIN or EINTR means nothing has arrived yet; the scan below then sees an empty head.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return finish(THeadVerdict::Closed);
        const std::string_view head(buffer.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
        int lines = 0;
        std::size_t end = std::string_view::npos;
        std::size_t lineStart = 0;
        for (std::size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
            ++lines;
            const std::size_t length = at - lineStart - (at > lineStart && head[at - 1] == '\r' ? 1 : 0);
            if (length == 0 && lines > 1) {
                end = at + 1;
                break;
            }
            lineStart = at + 1;
            // The blank line breaks out before this check, so with a limit of 100, exactly 100
            // lines plus the blank one pass. Counting while scanning lets many short lines be
            // refused before MaxHeadBytes is reached.
            if (lines > FLimits.MaxHeadLines)
                return refuse(431, head);
        }
        if (end != std::string_view::npos) {
            // This can hold only when the buffer's one extra byte completed the head.
            if (end > FLimits.MaxHeadBytes)
                return refuse(431, head);
            const int status = DeclaredBodyStatus(head.substr(0, end), FLimits.MaxBodyBytes);
            return status ? refuse(status, head) : finish(THeadVerdict::Ready);
        }
        // A full buffer with no end found means the head already exceeds the limit.
        if (head.size() > FLimits.MaxHeadBytes)
            return refuse(431, head);
        // Sleep until more than what is there has arrived (the peeked bytes stay readable).
        lowWater = static_cast<int>(head.size()) + 1;
        ::setsockopt(Sock, SOL_SOCKET, SO_RCVLOWAT, &lowWater, sizeof lowWater);
        // HeadTimeout running out on part of a head gives 408. Nothing at all, or a stopping
        // server, closes without a reply.
        if (!WaitFor(Sock, POLLIN, deadline, stopping)) {
            if (stopping() || head.empty())
                return finish(THeadVerdict::Closed);
            return refuse(408, head);
        }
    }
}

// Builds a minimal httplib Request so OnRefused can route or log the refusal and shape the
// Response. The reply is then written by hand: the status line, Content-Type if one was set,
// Content-Length, and Connection: close. No other header from the handler is sent.
void TGuardedHttpServer::Refuse(socket_t Sock, THttpRefusal &Refusal) {
    httplib::Request req;
    req.method = Refusal.Method;
    req.target = Refusal.Target;
    const std::size_t question = Refusal.Target.find('?');
    // With no '?', the whole target is the path.
    req.path = Refusal.Target.substr(0, question);
    if (question != std::string::npos) {
        // Names only (values undecoded): enough to route the refusal.
        std::string_view query = std::string_view(Refusal.Target).substr(question + 1);
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            const std::size_t eq = pair.find('=');
            // A name without '=' gets an empty value, so "a=1&b" gives a = "1" and b = "".
            req.params.emplace(std::string(pair.substr(0, eq)),
                               eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1)));
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        }
    }
    req.remote_addr = Refusal.RemoteAddress;
    req.remote_port = Refusal.RemotePort;
    httplib::Response res;
    res.status = Refusal.Status;
    if (OnRefused)
        OnRefused(Refusal, req, res);
    // For example, a 429 with no body from the handler gets "429 Too Many Requests\r\n" as
    // text/plain.
    if (res.body.empty())
        res.set_content(std::to_string(res.status) + " " + ReasonPhrase(res.status) + "\r\n", "text/plain");
    std::string reply = "HTTP/1.1 " + std::to_string(res.status) + " " + ReasonPhrase(res.status) + "\r\n";
    const std::string type = res.get_header_value("Content-Type");
    if (!type.empty())
        reply += "Content-Type: " + type + "\r\n";
    reply += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
    reply += res.body;
    // Each stalled write gets five seconds. A failed or empty send abandons the reply and skips
    // the half-close and the drain.
    TDeadlineStream stream(Sock, milliseconds(5000));
    for (std::size_t sent = 0; sent < reply.size();) {
        const ssize_t n = stream.write(reply.data() + sent, reply.size() - sent);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
    // Half-close and read off a little of what is still coming, so the reply is not lost to a
    // reset; then the caller closes, whatever the client still sends.
    ::shutdown(Sock, SHUT_WR);
    const auto until = TClock::now() + milliseconds(1000);
    char sink[16384];
    std::size_t drained = 0;
    // Stops after one second or 1 MiB read, whichever comes first, or when the peer closes or an
    // error occurs.
    while (drained < 1024 * 1024 && WaitFor(Sock, POLLIN, until, nullptr)) {
        const ssize_t n = ::recv(Sock, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            break;
        if (n > 0)
            drained += static_cast<std::size_t>(n);
    }
}

// Every request must first pass AwaitHead; only then does process_request read it, through one
// TDeadlineStream kept for the whole connection. Returns the result of the last process_request,
// or false if none ran.
bool TGuardedHttpServer::process_and_close_socket(socket_t Sock) {
    THttpRefusal refusal;
    std::tie(refusal.RemoteAddress, refusal.RemotePort) = SocketAddress(Sock, true);
    // The cap counts the connections of an address that are waiting for their first head or
    // reading one: those are what a slow client holds workers with. Answered requests and idle
    // keep-alive connections do not count, so many quick requests from one address (checks
    // through proxies behind one exit) are not refused.
    const bool capped = FLimits.MaxConnectionsPerAddress > 0 && !FLimits.UncappedAddresses.count(refusal.RemoteAddress);
    // Refuses when the address already has MaxConnectionsPerAddress connections counted. With the
    // default 16, the 17th connection waiting for a head at once gets 429.
    auto enter = [&] {
        if (!capped)
            return true;
        std::lock_guard lock(FCountLock);
        int &waiting = FConnections[refusal.RemoteAddress];
        if (waiting >= FLimits.MaxConnectionsPerAddress)
            return false;
        ++waiting;
        return true;
    };
    // Undoes enter and erases the entry when it reaches zero, so the map holds only addresses that
    // have waiting connections.
    auto leave = [&] {
        if (!capped)
            return;
        std::lock_guard lock(FCountLock);
        if (--FConnections[refusal.RemoteAddress] <= 0)
            FConnections.erase(refusal.RemoteAddress);
    };
    bool ok = false;
    // httplib's write time-out, seconds plus microseconds, in milliseconds; 5 s and 500000 µs give
    // 5500 ms.
    TDeadlineStream stream(Sock, milliseconds(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    // The first request may take the whole head time-out to begin; later ones the keep-alive time.
    milliseconds idle = FLimits.HeadTimeout;
    const auto stopping = [this] { return svr_sock_ == INVALID_SOCKET; };
    // Serves at most keep_alive_max_count_ requests and passes count == 1 so the last one closes
    // the connection. The loop also ends once the server stops.
    for (size_t count = keep_alive_max_count_; count > 0 && svr_sock_ != INVALID_SOCKET; --count) {
        // Between requests a connection waits uncounted, for the keep-alive time at most.
        if (count != keep_alive_max_count_ && !WaitFor(Sock, POLLIN, TClock::now() + idle, stopping))
            break;
        // The 429 is answered before any of the head is read, and the connection ends.
        if (!enter()) {
            refusal.Status = 429;
            Refuse(Sock, refusal);
            break;
        }
        // On the first request, AwaitHead itself waits up to HeadTimeout for a first byte. On
        // later ones the wait above has already seen data, so its idle wait returns at once.
        const THeadVerdict verdict = AwaitHead(Sock, idle, refusal);
        // Runs for every verdict, so the count is released before a body is read or the connection
        // is closed.
        leave();
        if (verdict == THeadVerdict::Refused)
            Refuse(Sock, refusal);
        if (verdict != THeadVerdict::Ready)
            break;
        // The body deadline starts only after the head has passed, and it bounds every read
        // process_request makes through the stream.
        stream.SetReadDeadline(TClock::now() + FLimits.BodyTimeout);
        bool closed = false;
        ok = process_request(stream, count == 1, closed, nullptr);
        if (!ok || closed)
            break;
        // Later heads must begin within the keep-alive time, in whole seconds, instead of
        // HeadTimeout.
        idle = milliseconds(keep_alive_timeout_sec_ * 1000);
    }
    ::shutdown(Sock, SHUT_RDWR);
    ::close(Sock);
    return ok;
}
