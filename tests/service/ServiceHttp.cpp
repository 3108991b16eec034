/*
 * Runs the service tests' HTTP traffic two ways: as libcurl requests and over a plain loopback
 * socket. HttpGet, HttpPostForm and HttpPostRaw each build a TCurl for one request, set their own
 * options and pass it to Perform, which adds the shared options and fills a THttpReply with
 * status, body and content type. TRawClient keeps one connected socket. PeerClosed stores the
 * bytes it reads in FPending, and Read and ReadResponse hand those out first, so their calls may
 * be mixed. Inflate and RawStatus work only on bytes already received.
 */
#include "ServiceHttp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <zlib.h>

namespace servicetest {
namespace {

// libcurl treats any return other than Size * Count as a write error and aborts, so every chunk is
// taken whole.
size_t Collect(char *Data, size_t Size, size_t Count, void *Target) {
    static_cast<QByteArray *>(Target)->append(Data, static_cast<qsizetype>(Size * Count));
    return Size * Count;
}

// Owns what one request hangs on the handle. The header list and form must live until
// curl_easy_perform returns, so they are freed with the handle when the request function ends.
struct TCurl {
    CURL *Handle = curl_easy_init();
    curl_slist *Headers = nullptr;
    curl_mime *Mime = nullptr;
    ~TCurl() {
        curl_mime_free(Mime);
        curl_slist_free_all(Headers);
        curl_easy_cleanup(Handle);
    }
};

THttpReply Perform(TCurl &c, const QString &Url, const QString &Proxy = QString()) {
    THttpReply reply;
    const QByteArray url = Url.toUtf8();
    const QByteArray proxy = Proxy.toUtf8();
    curl_easy_setopt(c.Handle, CURLOPT_URL, url.constData());
    // Only the proxy named by the test: never one from the environment.
    curl_easy_setopt(c.Handle, CURLOPT_PROXY, proxy.constData());
    curl_easy_setopt(c.Handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c.Handle, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(c.Handle, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c.Handle, CURLOPT_WRITEDATA, &reply.Body);
    // Only GET and raw POST fill the list; a form POST sends none.
    if (c.Headers)
        curl_easy_setopt(c.Handle, CURLOPT_HTTPHEADER, c.Headers);
    const CURLcode rc = curl_easy_perform(c.Handle);
    // On a transport failure the reply keeps Status 0 and no content type, though Body may already
    // hold bytes that arrived before the error.
    if (rc != CURLE_OK) {
        reply.Error = QString::fromUtf8(curl_easy_strerror(rc));
        return reply;
    }
    // Reached whenever a response came, so a 4xx or 5xx is not an error here; tests read Status.
    curl_easy_getinfo(c.Handle, CURLINFO_RESPONSE_CODE, &reply.Status);
    char *type = nullptr;
    curl_easy_getinfo(c.Handle, CURLINFO_CONTENT_TYPE, &type);
    // libcurl gives null when the response had no Content-Type.
    reply.ContentType = type ? QByteArray(type) : QByteArray();
    return reply;
}

} // namespace

THttpReply HttpGet(const QString &Url, const QList<QByteArray> &Headers) {
    TCurl c;
    for (const QByteArray &h : Headers)
        c.Headers = curl_slist_append(c.Headers, h.constData());
    return Perform(c, Url);
}

THttpReply HttpPostForm(const QString &Url, const TFields &Fields, const QString &Proxy) {
    TCurl c;
    // The form is tied to this handle and freed by TCurl after Perform; duplicate field names give
    // duplicate parts.
    c.Mime = curl_mime_init(c.Handle);
    for (const auto &[name, value] : Fields) {
        curl_mimepart *part = curl_mime_addpart(c.Mime);
        curl_mime_name(part, name.toUtf8().constData());
        const QByteArray data = value.toUtf8();
        curl_mime_data(part, data.constData(), static_cast<size_t>(data.size()));
    }
    curl_easy_setopt(c.Handle, CURLOPT_MIMEPOST, c.Mime);
    return Perform(c, Url, Proxy);
}

THttpReply HttpPostRaw(const QString &Url, const QByteArray &Body, const QByteArray &ContentType) {
    TCurl c;
    c.Headers = curl_slist_append(c.Headers, ("Content-Type: " + ContentType).constData());
    // POSTFIELDS keeps a pointer, not a copy, and Body outlives the request because Perform runs
    // inside this call. The explicit size lets the body hold NUL bytes.
    curl_easy_setopt(c.Handle, CURLOPT_POSTFIELDS, Body.constData());
    curl_easy_setopt(c.Handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(Body.size()));
    return Perform(c, Url);
}

QByteArray Inflate(const QByteArray &Packed, bool *Ok) {
    z_stream z{};
    QByteArray out;
    // If init fails, the loop never runs and the result is empty with Ok false.
    bool ok = inflateInit(&z) == Z_OK;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(Packed.constData()));
    z.avail_in = static_cast<uInt>(Packed.size());
    int rc = Z_OK;
    char buffer[16384];
    // Each pass drains up to 16 KiB. Z_OK means more may follow and Z_STREAM_END ends the loop.
    // Input that stops early, or is empty, gives Z_BUF_ERROR on the next pass, so Ok comes out
    // false.
    while (ok && rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, static_cast<qsizetype>(sizeof buffer - z.avail_out));
        ok = rc == Z_OK || rc == Z_STREAM_END;
    }
    inflateEnd(&z);
    if (Ok)
        *Ok = ok;
    return ok ? out : QByteArray();
}

TRawClient::TRawClient(int Port, const char *Source) {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, Source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(Port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    // Binding first fixes the local address; port 0 in from lets the system pick the port. Any
    // failure leaves FFd at -1, so Connected() is false.
    if (FFd >= 0 && (::bind(FFd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
                     ::connect(FFd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)) {
        ::close(FFd);
        FFd = -1;
    }
}

TRawClient::~TRawClient() {
    if (FFd >= 0)
        ::close(FFd);
}

bool TRawClient::Send(const QByteArray &Data) {
    for (qsizetype sent = 0; sent < Data.size();) {
        // send may take only part of the data, so the loop resumes at the offset. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of SIGPIPE.
        const ssize_t n = ::send(FFd, Data.constData() + sent, static_cast<size_t>(Data.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

QByteArray TRawClient::SendUntilAnswered(const QByteArray &Chunk, qint64 Times, int WaitMs, qint64 *Sent) {
    QByteArray reply;
    qint64 sent = 0;
    qsizetype offset = 0; // of the chunk being sent
    bool writing = true;
    for (;;) {
        // POLLOUT is asked for only while chunks remain and sending has not failed for good.
        // Otherwise only input is awaited, so the loop ends on the peer's close or after WaitMs of
        // silence.
        pollfd p{FFd, static_cast<short>(POLLIN | (writing && sent < Times ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, WaitMs) <= 0)
            break;
        // Reading comes before sending, so a reply is collected as soon as it arrives. A hangup or
        // error ends the loop once recv returns 0 or less.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[16384];
            const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            reply.append(buffer, n);
            continue;
        }
        const ssize_t n = ::send(FFd, Chunk.constData() + offset, static_cast<size_t>(Chunk.size() - offset),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            // Any other error stops writing but keeps reading, so a reply sent before a reset is
            // still returned.
            writing = errno == EAGAIN || errno == EINTR;
            continue;
        }
        offset += n;
        // A chunk counts only when all of its bytes are out: a 10-byte chunk sent as 6 then 4
        // counts once.
        if (offset == Chunk.size()) {
            offset = 0;
            ++sent;
        }
    }
    if (Sent)
        *Sent = sent;
    return reply;
}

QByteArray TRawClient::Read(int WaitMs) {
    QByteArray reply = FPending;
    FPending.clear();
    char buffer[16384];
    for (;;) {
        pollfd p{FFd, POLLIN, 0};
        if (::poll(&p, 1, WaitMs) <= 0)
            break;
        const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        reply.append(buffer, n);
    }
    return reply;
}

QByteArray TRawClient::ReadResponse(int WaitMs) {
    QByteArray reply = FPending;
    FPending.clear();
    char buffer[16384];
    for (;;) {
        const qsizetype end = reply.indexOf("\r\n\r\n");
        if (end >= 0) {
            const QByteArray head = reply.left(end).toLower();
            const qsizetype at = head.indexOf("content-length:");
            // 15 is the length of "content-length:", matched in the lowercased head; with no such
            // header the body is empty. For example, "...content-length: 5\r\nx: y" reads 5, so
            // the reply is the head, its blank line and 5 bytes.
            const qsizetype length = at < 0 ? 0 : head.mid(at + 15, head.indexOf("\r\n", at) - at - 15).trimmed().toLongLong();
            if (reply.size() >= end + 4 + length) {
                // Bytes past this reply, such as the start of a pipelined next one, stay in
                // FPending for the next read.
                FPending = reply.mid(end + 4 + length);
                return reply.left(end + 4 + length);
            }
        }
        pollfd p{FFd, POLLIN, 0};
        // A timeout or close before the reply is whole returns nothing and drops the partial
        // bytes.
        if (::poll(&p, 1, WaitMs) <= 0)
            return {};
        const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return {};
        reply.append(buffer, n);
    }
}

bool TRawClient::PeerClosed(int WaitMs) {
    char buffer[4096];
    for (;;) {
        pollfd p{FFd, POLLIN, 0};
        if (::poll(&p, 1, WaitMs) <= 0)
            return false;
        const ssize_t n = ::recv(FFd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return true;
        // Bytes read while waiting for the close are kept for Read or ReadResponse.
        FPending.append(buffer, n);
    }
}

int RawStatus(const QByteArray &Reply) {
    // "HTTP/1.1 " is 9 characters, so the status digits sit at 9 to 11: "HTTP/1.1 431 x" gives
    // 431, and non-digits give 0.
    if (!Reply.startsWith("HTTP/1.1 ") || Reply.size() < 12)
        return 0;
    return Reply.mid(9, 3).toInt();
}

} // namespace servicetest
