// The SOCKS handshakes against arbitrary proxy answers, fed whole and in pieces: never a crash,
// never a tunnel reported without the proxy's final answer, and the same outcome however the
// answer is cut.

#include "platform/SocksClient.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct TOutcome {
    bool Done = false;
    bool Failed = false;
    int Reason = -1;
    QByteArray Sent;
    QByteArray Leftover;
    bool operator==(const TOutcome &) const = default;
};

// Feeds Answer in pieces of Piece bytes (0: whole).
TOutcome Run(TSocksVersion Version, const QByteArray &User, QByteArrayView Answer, qsizetype Piece) {
    TOutcome o;
    TSocksHandshake h(Version, "origin.test", 443, User, "pw");
    o.Sent = h.Start();
    try {
        for (qsizetype at = 0; at < Answer.size();) {
            const qsizetype n = Piece > 0 ? std::min(Piece, Answer.size() - at) : Answer.size() - at;
            o.Sent += h.Feed(Answer.sliced(at, n));
            at += n;
        }
    } catch (const ESocksError &e) {
        // What would have been sent before the refusal never goes out: the connection is dropped.
        o.Failed = true;
        o.Reason = e.Reason();
        o.Sent.clear();
    }
    o.Done = h.Done();
    if (o.Done)
        o.Leftover = h.Leftover();
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    if (Size < 1)
        return 0;
    const TSocksVersion version = Data[0] & 1 ? TSocksVersion::Socks5 : TSocksVersion::Socks4;
    const QByteArray user = Data[0] & 2 ? QByteArray("ann") : QByteArray();
    const QByteArrayView answer(reinterpret_cast<const char *>(Data + 1), static_cast<qsizetype>(Size - 1));
    const TOutcome whole = Run(version, user, answer, 0);
    if (whole.Done && whole.Failed)
        std::abort();
    // The smallest answer that opens a tunnel: 8 bytes for SOCKS4; for SOCKS5 the method choice and
    // a reply that names an empty host.
    if (whole.Done && answer.size() < (version == TSocksVersion::Socks4 ? 8 : 2 + 7))
        std::abort();
    for (const qsizetype piece : {1, 3})
        if (!(Run(version, user, answer, piece) == whole))
            std::abort();
    return 0;
}
