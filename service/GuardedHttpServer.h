#pragma once
// An httplib server that looks at every request head before the library parses it: the head must
// arrive whole within a deadline (a client sending one header line every few seconds does not keep
// a worker), stay under a size and a line count, and declare a body the service accepts; each
// client address holds a bounded number of connections that wait for or send a head. What fails is answered at once (408, 413,
// 429, 431, 400) and the connection closed, without reading the rest.

#include "platform/HttpServerLib.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

/// The limits on what a client may send and hold.
struct THttpGuardLimits {
    std::size_t MaxHeadBytes = 32 * 1024; ///< request line and headers, line ends included
    int MaxHeadLines = 100;               ///< request line and header lines
    std::chrono::milliseconds HeadTimeout{10000}; ///< from the head's first byte to its empty line
    std::chrono::milliseconds BodyTimeout{20000}; ///< from the end of the head to the end of the body
    std::size_t MaxBodyBytes = 64 * 1024;         ///< a larger declared Content-Length is refused
    int MaxConnectionsPerAddress = 16; ///< connections of one address waiting for a head at once; 0: no cap
    /// Addresses the cap does not apply to (this machine's own: the program, a reverse proxy).
    std::set<std::string> UncappedAddresses{"127.0.0.1", "::1"};
};

/// What a refused request looked like, as far as its head was read.
struct THttpRefusal {
    int Status = 0;
    std::string Method;
    std::string Target;
    std::string RemoteAddress;
    int RemotePort = 0;
};

class TGuardedHttpServer : public httplib::Server {
public:
    explicit TGuardedHttpServer(THttpGuardLimits Limits = {});

    /// Fills the reply to a refused request (its status is already set); it may log it too.
    /// Without one the reply is "STATUS Reason" as plain text.
    std::function<void(const THttpRefusal &, httplib::Request &, httplib::Response &)> OnRefused;

    const THttpGuardLimits &Limits() const { return FLimits; }

private:
    enum class THeadVerdict { Ready, Closed, Refused };
    bool process_and_close_socket(socket_t Sock) override;
    THeadVerdict AwaitHead(socket_t Sock, std::chrono::milliseconds IdleWait, THttpRefusal &Refusal) const;
    void Refuse(socket_t Sock, THttpRefusal &Refusal);

    THttpGuardLimits FLimits;
    std::mutex FCountLock;
    std::map<std::string, int> FConnections; // open connections per capped address
};
