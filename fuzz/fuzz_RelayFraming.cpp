// The relay's request framing on arbitrary byte streams from a browser, cut at arbitrary points:
// every request must reach the destination its own head names, with exactly its own head and
// body, whatever pieces the stream arrives in — nothing of one request may ride along with
// another, and a stream that is refused is refused the same way however it is cut.
//
// Input: the first byte chooses the piece size (1 to 256), the rest is the stream.

#include "relay/HttpFraming.h"

#include <QList>
#include <cstdint>
#include <cstdlib>

namespace {

struct TForwarded {
    QByteArray Host;
    int Port = 0;
    QByteArray Bytes; // head and body as they went out
};

struct TOutcome {
    QList<TForwarded> Requests;
    int Refused = 0; // 400 or 431; the connection ends there
    bool operator==(const TOutcome &O) const {
        if (Refused != O.Refused || Requests.size() != O.Requests.size())
            return false;
        for (qsizetype i = 0; i < Requests.size(); ++i)
            if (Requests[i].Host != O.Requests[i].Host || Requests[i].Port != O.Requests[i].Port ||
                Requests[i].Bytes != O.Requests[i].Bytes)
                return false;
        return true;
    }
};

// What the relay's reading side does with a stream that arrives in pieces of Step bytes (the
// answers are taken as immediate, so every request is read as soon as it is whole).
TOutcome Relay(const QByteArray &Stream, qsizetype Step) {
    TOutcome out;
    QByteArray pending;
    TBodyScanner body;
    bool inBody = false;
    for (qsizetype at = 0; at < Stream.size() && !out.Refused; at += Step) {
        pending += Stream.mid(at, Step);
        for (;;) {
            if (inBody) {
                const qsizetype n = body.Feed(pending.constData(), pending.size());
                out.Requests.last().Bytes += pending.left(n);
                pending.remove(0, n);
                if (body.Failed()) {
                    out.Refused = 400;
                    break;
                }
                if (!body.Done())
                    break;
                inBody = false;
            }
            while (pending.startsWith("\r\n"))
                pending.remove(0, 2);
            THttpRequestHead head;
            const THeadStatus status = ReadRequestHead(pending, head);
            if (status == THeadStatus::hsIncomplete)
                break;
            if (status != THeadStatus::hsComplete) {
                out.Refused = status == THeadStatus::hsTooLarge ? 431 : 400;
                break;
            }
            out.Requests.append(TForwarded{head.Host, head.Port, pending.left(head.Size)});
            pending.remove(0, head.Size);
            if (head.IsConnect())
                return out; // a tunnel: what follows is no longer HTTP
            body.Start(head.Body, head.Length);
            inBody = true;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    if (Size < 1)
        return 0;
    const qsizetype step = 1 + Data[0];
    const QByteArray stream(reinterpret_cast<const char *>(Data + 1), static_cast<qsizetype>(Size - 1));

    const TOutcome whole = Relay(stream, stream.size() + 1);
    const TOutcome cut = Relay(stream, step);
    // Cut or whole, the same requests go out to the same places, and the same refusal ends it.
    if (!(whole == cut))
        std::abort();

    qsizetype offset = 0;
    for (const TForwarded &r : whole.Requests) {
        // Each request is the stream's own bytes, in order, never more.
        const qsizetype at = stream.indexOf(r.Bytes, offset);
        if (at < 0)
            std::abort();
        offset = at + r.Bytes.size();
        // And its destination is the one its own head names.
        THttpRequestHead head;
        if (ReadRequestHead(r.Bytes, head) != THeadStatus::hsComplete || head.Host != r.Host || head.Port != r.Port)
            std::abort();
        if (head.Body == TBodyKind::bkLength && r.Bytes.size() > head.Size + head.Length)
            std::abort();
    }
    return 0;
}
