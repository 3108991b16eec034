// The relay's SOCKS5 listener against arbitrary client bytes, fed whole and in pieces: never a
// crash, the same outcome however the bytes are cut, a CONNECT only to a host and port that can be
// reached, and never more sent back than a method choice and one reply.

#include "relay/SocksServerHandshake.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct TOutcome {
    TSocksServerHandshake::TStatus Status = TSocksServerHandshake::ssMore;
    QByteArray Answer;
    QByteArray Host;
    int Port = 0;
    QByteArray Rest;
    bool operator==(const TOutcome &) const = default;
};

TOutcome Run(QByteArrayView Input, qsizetype Piece) {
    TSocksServerHandshake h;
    TOutcome o;
    for (qsizetype at = 0; at < Input.size() && o.Status == TSocksServerHandshake::ssMore;) {
        const qsizetype n = Piece > 0 ? std::min(Piece, Input.size() - at) : Input.size() - at;
        QByteArray answer;
        o.Status = h.Feed(Input.sliced(at, n), answer);
        o.Answer += answer;
        at += n;
        // What a piece cut short leaves behind is the destination's, as the whole input's is.
        if (o.Status == TSocksServerHandshake::ssConnect)
            o.Rest = h.Rest() + QByteArray(Input.sliced(at).constData(), Input.size() - at);
    }
    if (o.Status == TSocksServerHandshake::ssConnect) {
        o.Host = h.Host();
        o.Port = h.Port();
    }
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    const QByteArrayView input(reinterpret_cast<const char *>(Data), static_cast<qsizetype>(Size));
    const TOutcome whole = Run(input, 0);
    if (whole.Answer.size() > 2 + 10)
        std::abort();
    if (whole.Status == TSocksServerHandshake::ssConnect &&
        (whole.Host.isEmpty() || whole.Host.size() > 255 || whole.Port < 1 || whole.Port > 65535 ||
         whole.Answer != QByteArray("\x05\x00", 2)))
        std::abort();
    for (const qsizetype piece : {1, 3})
        if (!(Run(input, piece) == whole))
            std::abort();
    return 0;
}
