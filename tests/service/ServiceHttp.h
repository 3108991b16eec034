#pragma once
// A small libcurl client for the service's tests: GET, multipart POST (optionally through a proxy),
// raw POST, and zlib inflate of the list service's replies.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace servicetest {

struct THttpReply {
    long Status = 0; ///< 0 when the request failed
    QByteArray Body;
    QByteArray ContentType;
    QString Error; ///< libcurl's message when the request failed
};

using TFields = QList<QPair<QString, QString>>;

THttpReply HttpGet(const QString &Url, const QList<QByteArray> &Headers = {});
/// A multipart/form-data POST with one part per field, in order; through Proxy when given.
THttpReply HttpPostForm(const QString &Url, const TFields &Fields, const QString &Proxy = QString());
THttpReply HttpPostRaw(const QString &Url, const QByteArray &Body, const QByteArray &ContentType);

/// A plain TCP client on loopback, for what curl will not send: endless heads, trickled heads, lying
/// lengths. Connects from Source (any 127.x.y.z address, so tests can play a second client
/// machine) to 127.0.0.1:Port.
class TRawClient {
public:
    explicit TRawClient(int Port, const char *Source = "127.0.0.1");
    ~TRawClient();
    TRawClient(const TRawClient &) = delete;
    TRawClient &operator=(const TRawClient &) = delete;

    bool Connected() const { return FFd >= 0; }
    /// Sends Data whole; false when the peer no longer takes it.
    bool Send(const QByteArray &Data);
    /// Sends Chunk up to Times times while watching for a reply; returns once the peer has answered
    /// and closed, or after WaitMs without progress. *Sent tells how many chunks went out.
    QByteArray SendUntilAnswered(const QByteArray &Chunk, qint64 Times, int WaitMs, qint64 *Sent = nullptr);
    /// What arrives until the peer closes or WaitMs pass without a byte.
    QByteArray Read(int WaitMs);
    /// One whole reply (head, and a body of its Content-Length); empty after WaitMs without one.
    QByteArray ReadResponse(int WaitMs);
    /// True when the peer has closed (or reset) the connection; waits up to WaitMs for it.
    bool PeerClosed(int WaitMs);

private:
    int FFd = -1;
    QByteArray FPending; // bytes read by PeerClosed, handed out by Read
};

/// The status number of a raw HTTP reply ("HTTP/1.1 431 ..."), or 0.
int RawStatus(const QByteArray &Reply);

/// The zlib stream (RFC 1950) inflated; empty with Ok false when it is damaged.
QByteArray Inflate(const QByteArray &Packed, bool *Ok = nullptr);

} // namespace servicetest
