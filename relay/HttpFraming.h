#pragma once
// HTTP/1.1 message framing for the relay, on bytes alone: where a request head ends and what it
// names, how long the body behind a head is (Content-Length or chunked coding), and the answers
// the relay gives itself. Nothing here reads or writes a socket, so every rule is tested and
// fuzzed directly on bytes.

#include <QByteArray>
#include <QByteArrayView>
#include <initializer_list>

/// How the body behind a head is delimited.
enum class TBodyKind {
    bkNone,    ///< no body at all
    bkLength,  ///< exactly Length bytes
    bkChunked, ///< chunked coding, through the last chunk and the trailer
    bkClose,   ///< everything until the sender closes (responses only)
    bkTunnel,  ///< the connection stops being HTTP: bytes pass both ways unchanged
};

/// What reading a head found.
enum class THeadStatus {
    hsIncomplete, ///< the blank line that ends the head has not arrived yet
    hsComplete,   ///< a whole head that parses
    hsTooLarge,   ///< no end within the limit
    hsBad,        ///< a head that does not parse, or whose framing conflicts
};

/// One request head as it arrived.
struct THttpRequestHead {
    qsizetype Size = 0;  ///< bytes from the start of the head through its blank line
    QByteArray Method;   ///< as sent (case kept)
    QByteArray Target;   ///< as sent
    QByteArray Version;  ///< "HTTP/1.1" or "HTTP/1.0"
    QByteArray Host;     ///< lower case, an IPv6 literal without its brackets
    int Port = 80;       ///< from the target or the Host line; 443 for CONNECT without one
    bool AbsoluteForm = false; ///< the target names scheme and authority ("http://host/...")
    TBodyKind Body = TBodyKind::bkNone;
    qint64 Length = 0;   ///< for bkLength
    bool Upgrade = false; ///< asks to switch protocols (WebSocket)
    bool Close = false;   ///< the client ends the connection after this request ("Connection: close", HTTP/1.0)
    bool IsConnect() const;
    bool IsHead() const;
};

/// One response head as it arrived.
struct THttpResponseHead {
    qsizetype Size = 0;
    int Status = 0;
    TBodyKind Body = TBodyKind::bkNone;
    qint64 Length = 0;
    bool Close = false; ///< the server ends the connection after this answer
    /// A 1xx answer other than 101: the real answer follows it.
    bool Interim() const { return Status >= 100 && Status < 200 && Status != 101; }
};

/// The largest head the relay takes (request and response alike); a longer request head gets 431.
inline constexpr qsizetype MaxHeadSize = 64 * 1024;

/// Reads the request head at the start of Buffer. Why receives a short reason for hsBad.
THeadStatus ReadRequestHead(QByteArrayView Buffer, THttpRequestHead &Head, QByteArray *Why = nullptr,
                            qsizetype Limit = MaxHeadSize);

/// Reads the response head at the start of Buffer, given the method of the request it answers.
THeadStatus ReadResponseHead(QByteArrayView Buffer, const QByteArray &RequestMethod, THttpResponseHead &Head,
                             qsizetype Limit = MaxHeadSize);

/// Splits an authority ("host", "host:port", "[v6]:port") into a lower-case host and a port;
/// DefaultPort when none is given. False for an empty host, a bad port or a broken bracket.
bool SplitAuthority(QByteArrayView Authority, QByteArray &Host, int &Port, int DefaultPort);

/// Follows a body through the bytes that arrive, piece by piece: tells how many bytes of each
/// piece belong to the body, so that what comes after it (the next pipelined request, the next
/// answer) is never sent along with it.
class TBodyScanner {
public:
    void Start(TBodyKind Kind, qint64 Length = 0);
    /// How many of the Size bytes at Data belong to the body (all of them for bkClose and
    /// bkTunnel). Stops at the body's end or at a fault in the chunked coding.
    qsizetype Feed(const char *Data, qsizetype Size);
    bool Done() const { return FState == sDone; }
    bool Failed() const { return FState == sFailed; }
    TBodyKind Kind() const { return FKind; }

private:
    enum TState { sDone, sFailed, sLength, sOpen, sSize, sExt, sSizeLf, sData, sDataCr, sDataLf, sTrailerStart,
                  sTrailerLine, sTrailerLf, sTrailerEndLf };
    TBodyKind FKind = TBodyKind::bkNone;
    TState FState = sDone;
    qint64 FLeft = 0;       // bytes left of the body (bkLength) or of the chunk
    int FDigits = 0;        // hex digits of the chunk size read so far
    qint64 FOverhead = 0;   // extension and trailer bytes, which are capped
};

/// A whole answer of the relay's own: status line, a short HTML page with Text (escaped) and
/// "Connection: close".
QByteArray RelayAnswer(int Status, const QByteArray &Text);

/// Removes the header lines named in Names (lower case) from a head; nothing else changes.
QByteArray RemoveHeaderLines(const QByteArray &Head, std::initializer_list<QByteArrayView> Names);
