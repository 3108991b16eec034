/*
 * Performs HTTP requests through libcurl, one at a time per client. Perform resets the reused easy
 * handle and the result fields and turns the client's settings into options. It then drives the
 * transfer through a private multi handle in its own loop, checking the total time-out, the idle
 * read time-out and Abort between polls. The TPrivate callbacks fill the body up to the size cap,
 * keep the headers of the last response and mark each sign of activity. Transfer details are read
 * back before the outcome becomes a return value or an exception, and an Abort stays in force
 * until ResetAbort.
 */
#include "platform/HttpClient.h"
#include "platform/Version.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace {

using TClock = std::chrono::steady_clock;

void GlobalInit() {
    // libcurl's global set-up is not thread-safe in every build; once per process is enough.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Only connect and resolve failures, time-outs and callback aborts get their own kind; every other
// code, TLS errors included, is hekOther.
THttpErrorKind KindOf(CURLcode Code) {
    switch (Code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return THttpErrorKind::hekConnectFailed;
    case CURLE_OPERATION_TIMEDOUT:
        return THttpErrorKind::hekTimeout;
    case CURLE_ABORTED_BY_CALLBACK:
        return THttpErrorKind::hekAborted;
    default:
        return THttpErrorKind::hekOther;
    }
}

// The kind's text starts the exception message, followed by libcurl's detail and the URL.
QString KindText(THttpErrorKind Kind) {
    switch (Kind) {
    case THttpErrorKind::hekConnectFailed:
        return QStringLiteral("Cannot connect");
    case THttpErrorKind::hekTimeout:
        return QStringLiteral("Timed out");
    case THttpErrorKind::hekAborted:
        return QStringLiteral("Request aborted");
    default:
        return QStringLiteral("Request failed");
    }
}

} // namespace

// The part of the client that libcurl's callbacks see; its address is the user pointer of all
// three callbacks.
struct THttpClient::TPrivate {
    CURLM *Multi = nullptr;
    CURL *Easy = nullptr;
    char ErrorBuffer[CURL_ERROR_SIZE] = {};
    // State of the running request, touched only by libcurl's callbacks on the requesting thread.
    THttpClient *Owner = nullptr;
    QByteArray Body;
    // Moved by every callback that sees data or a change in the byte counts; the loop in Perform
    // measures the read time-out from it.
    TClock::time_point LastActivity;
    // The last counters OnProgress saw, so that repeated calls with no new bytes do not count as
    // activity.
    curl_off_t LastDown = 0;
    curl_off_t LastUp = 0;
    // Tells Perform that a callback abort came from FOnWork.
    bool StoppedByWork = false;
    bool OverCap = false;

    static size_t OnWrite(char *Data, size_t Size, size_t Count, void *User) {
        auto *self = static_cast<TPrivate *>(User);
        const qint64 n = qint64(Size * Count);
        const qint64 cap = self->Owner->FMaxBodySize;
        self->LastActivity = TClock::now();
        // A cap of 0 means no limit. With cap 1000, 900 bytes held and a 300-byte chunk, 100 bytes
        // are kept, OverCap is set and 0 is returned; Perform sees the flag after the loop.
        if (cap > 0 && self->Body.size() + n > cap) {
            // Never more than the cap in memory: keep what fits (for a measurement that may
            // use it) and stop the transfer; a short count makes libcurl end it.
            self->Append(Data, cap - self->Body.size(), cap);
            self->OverCap = true;
            return 0;
        }
        self->Append(Data, n, cap);
        return Size * Count;
    }

    /// Appends to Body, growing it by doubling as usual but never beyond the cap: a body that
    /// runs up to the cap then holds the cap's worth of memory, not the next power of two.
    void Append(const char *Data, qint64 N, qint64 Cap) {
        const qint64 need = Body.size() + N;
        // With a cap of 0, QByteArray grows on its own. For capacity 600, need 700 and cap 1000,
        // it reserves min(1000, max(700, 1200)) = 1000.
        if (Cap > 0 && need > Body.capacity())
            Body.reserve(qsizetype(std::min(Cap, std::max(need, 2 * qint64(Body.capacity())))));
        Body.append(Data, qsizetype(N));
    }

    static size_t OnHeader(char *Data, size_t Size, size_t Count, void *User) {
        auto *self = static_cast<TPrivate *>(User);
        const size_t n = Size * Count;
        self->LastActivity = TClock::now();
        // Each call brings one whole header line, ending in its line break.
        QByteArray line(Data, qsizetype(n));
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        THttpClient *o = self->Owner;
        if (line.startsWith("HTTP/")) {
            // A new answer begins (after a redirect or an interim 100): only the last one counts.
            o->FResponseText = QString::fromLatin1(line);
            o->FResponseHeaders.clear();
        } else if (!line.isEmpty()) {
            const qsizetype colon = line.indexOf(':');
            // colon > 0 skips lines without a name before the colon, and lines with no colon are
            // not kept. Duplicate names are all kept, in order.
            if (colon > 0)
                o->FResponseHeaders.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        }
        return n;
    }

    // libcurl calls this also while nothing moves, so Abort and FOnWork are still seen during a
    // stalled transfer. DlTotal is 0 while the size is unknown.
    static int OnProgress(void *User, curl_off_t DlTotal, curl_off_t DlNow, curl_off_t, curl_off_t UlNow) {
        auto *self = static_cast<TPrivate *>(User);
        if (DlNow != self->LastDown || UlNow != self->LastUp) {
            self->LastDown = DlNow;
            self->LastUp = UlNow;
            self->LastActivity = TClock::now();
        }
        // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
        if (self->Owner->FAbort.load())
            return 1;
        if (self->Owner->FOnWork && !self->Owner->FOnWork(qint64(DlNow), qint64(DlTotal))) {
            self->StoppedByWork = true;
            return 1;
        }
        return 0;
    }
};

THttpClient::THttpClient() : d(std::make_unique<TPrivate>()) {
    GlobalInit();
    // Owner lets the callbacks reach this client's settings and result fields. If either handle
    // cannot be made, construction throws.
    d->Owner = this;
    d->Multi = curl_multi_init();
    d->Easy = curl_easy_init();
    if (!d->Multi || !d->Easy)
        throw EHttpConnectionError(THttpErrorKind::hekOther, QStringLiteral("Cannot create an HTTP client"));
    FUserAgent = DefaultUserAgent();
}

THttpClient::~THttpClient() {
    if (d->Easy)
        curl_easy_cleanup(d->Easy);
    if (d->Multi)
        curl_multi_cleanup(d->Multi);
}

QString THttpClient::DefaultUserAgent() {
    return QStringLiteral("Mozilla/5.0 (compatible; Relayvane/" RELAYVANE_VERSION ")");
}

// Meant to be called from another thread while Perform runs. Perform never clears the flag, so
// every later request aborts at once until ResetAbort.
void THttpClient::Abort() {
    FAbort.store(true);
    // Wakes the requesting thread out of its poll so the abort does not wait for network activity.
    curl_multi_wakeup(d->Multi);
}

void THttpClient::ResetAbort() {
    FAbort.store(false);
}

// The first header of that name wins, compared without case. A missing header and an empty value
// both give an empty array.
QByteArray THttpClient::ResponseHeader(const QByteArray &Name) const {
    for (const auto &h : FResponseHeaders)
        if (h.first.compare(Name, Qt::CaseInsensitive) == 0)
            return h.second;
    return QByteArray();
}

QByteArray THttpClient::Get(const QString &Url) {
    return Perform(Url, nullptr, nullptr, QByteArray());
}

QByteArray THttpClient::Post(const QString &Url, const TMultiPartFormData &Form) {
    return Perform(Url, &Form, nullptr, QByteArray());
}

QByteArray THttpClient::Post(const QString &Url, const QByteArray &Body, const QByteArray &ContentType) {
    return Perform(Url, nullptr, &Body, ContentType);
}

QByteArray THttpClient::Perform(const QString &Url, const TMultiPartFormData *Form, const QByteArray *RawBody,
                                const QByteArray &ContentType) {
    CURL *e = d->Easy;
    // Drops every option of the previous request, so each setting below must be set again on each
    // call.
    curl_easy_reset(e);
    FResponseCode = 0;
    FResponseText.clear();
    FResponseHeaders.clear();
    FEffectiveUrl = Url;
    FTransferInfo = THttpTransferInfo();
    d->Body.clear();
    d->ErrorBuffer[0] = 0;
    d->LastDown = d->LastUp = 0;
    d->OverCap = false;
    FBodyTruncated = false;
    d->StoppedByWork = false;

    const QByteArray url = Url.toUtf8();
    curl_easy_setopt(e, CURLOPT_URL, url.constData());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, d->ErrorBuffer);
    // Every thread has its own client; signals must not be used for time-outs in threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &TPrivate::OnWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, d.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &TPrivate::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, d.get());
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &TPrivate::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, d.get());
    // Without this the progress callback never runs, so FOnWork would never be called.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, FHandleRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, long(FRedirectMaximum));
    if (FCompressor)
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    const QByteArray proxy = FProxyServer.isEmpty()
                                 ? QByteArray()
                                 : QStringLiteral("%1://%2:%3").arg(FProxyScheme, FProxyServer).arg(FProxyPort).toUtf8();
    // An empty proxy string also keeps libcurl from taking http_proxy from the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.constData());
    const QByteArray proxyUser = FProxyUser.toUtf8(), proxyPassword = FProxyPassword.toUtf8();
    // Credentials go out only with a proxy and a user name, and Basic is the only scheme offered.
    if (!proxy.isEmpty() && !FProxyUser.isEmpty()) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxyUser.constData());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxyPassword.constData());
        curl_easy_setopt(e, CURLOPT_PROXYAUTH, long(CURLAUTH_BASIC));
    }
    if (FConnectTimeout > 0)
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(FConnectTimeout));
    // A body announced larger than the cap is refused before its first byte is read.
    if (FMaxBodySize > 0 && !FTruncateAtMaxBody)
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(FMaxBodySize));
    if (!FVerifyPeer) {
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    const QByteArray agent = FUserAgent.toUtf8();
    if (!agent.isEmpty())
        curl_easy_setopt(e, CURLOPT_USERAGENT, agent.constData());

    // The header list and contentType must outlive the transfer; they are freed only after the
    // loop.
    curl_slist *headers = nullptr;
    if (FConnectionClose) {
        headers = curl_slist_append(headers, "Connection: close");
        // Forbidding reuse makes libcurl close the connection after this request, as the header
        // announces.
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    // libcurl would send "Expect: 100-continue" for larger bodies and wait for it; plain servers
    // do not answer it.
    if (Form || RawBody)
        headers = curl_slist_append(headers, "Expect:");
    QByteArray contentType;
    // Content-Type is only added for a raw body; for a form, libcurl supplies the multipart type.
    if (RawBody && !ContentType.isEmpty()) {
        contentType = "Content-Type: " + ContentType;
        headers = curl_slist_append(headers, contentType.constData());
    }
    for (const QByteArray &h : FCustomHeaders)
        headers = curl_slist_append(headers, h.constData());
    if (headers)
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);

    curl_mime *mime = nullptr;
    if (Form) {
        mime = curl_mime_init(e);
        for (const auto &part : Form->Parts()) {
            curl_mimepart *p = curl_mime_addpart(mime);
            curl_mime_name(p, part.Name.toUtf8().constData());
            curl_mime_data(p, part.Value.constData(), size_t(part.Value.size()));
        }
        curl_easy_setopt(e, CURLOPT_MIMEPOST, mime);
    } else if (RawBody) {
        // An explicit size sends bodies containing zero bytes whole. RawBody is not copied here
        // and must stay valid until the transfer ends.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(RawBody->size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, RawBody->constData());
    }

    // Driven through a private multi handle so Abort() can wake the poll at once and the read
    // time-out is measured in milliseconds rather than libcurl's whole seconds.
    curl_multi_add_handle(d->Multi, e);
    // Both clocks start here; afterwards only the callbacks move LastActivity.
    d->LastActivity = TClock::now();
    const TClock::time_point started = d->LastActivity;
    CURLcode result = CURLE_OK;
    bool readTimedOut = false;
    bool totalTimedOut = false;
    bool aborted = false;
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(d->Multi, &running);
        if (mc != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        // A running count of 0 means the only handle has finished; its result comes from its DONE
        // message.
        if (running == 0) {
            int left = 0;
            while (CURLMsg *msg = curl_multi_info_read(d->Multi, &left))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == e)
                    result = msg->data.result;
            break;
        }
        if (FAbort.load()) {
            aborted = true;
            break;
        }
        // The wait is at most one second and never past a deadline: a 5000 ms read time-out with
        // 4800 ms idle gives a 200 ms wait. The 1 ms floor keeps the wait from being zero.
        int waitMs = 1000;
        if (FTotalTimeout > 0) {
            const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - started);
            if (spent.count() >= FTotalTimeout) {
                totalTimedOut = true;
                break;
            }
            waitMs = int(std::min<qint64>(waitMs, FTotalTimeout - spent.count()));
        }
        if (FReadTimeout > 0) {
            const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - d->LastActivity);
            if (idle.count() >= FReadTimeout) {
                readTimedOut = true;
                break;
            }
            waitMs = int(std::min<qint64>(waitMs, FReadTimeout - idle.count()));
        }
        curl_multi_poll(d->Multi, nullptr, 0, std::max(waitMs, 1), nullptr);
    }
    curl_multi_remove_handle(d->Multi, e);

    // The results are read before any exception is thrown, so a caller that catches one still
    // finds the code, final URL and timings.
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    FResponseCode = int(code);
    char *effective = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        FEffectiveUrl = QString::fromUtf8(effective);
    curl_off_t bytes = 0;
    curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
    FTransferInfo.BytesReceived = qint64(bytes);
    curl_off_t us = 0;
    // libcurl gives these times in microseconds.
    if (curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &us) == CURLE_OK)
        FTransferInfo.ConnectSeconds = double(us) / 1e6;
    if (curl_easy_getinfo(e, CURLINFO_STARTTRANSFER_TIME_T, &us) == CURLE_OK)
        FTransferInfo.StartTransferSeconds = double(us) / 1e6;
    if (curl_easy_getinfo(e, CURLINFO_TOTAL_TIME_T, &us) == CURLE_OK)
        FTransferInfo.TotalSeconds = double(us) / 1e6;
    if (headers)
        curl_slist_free_all(headers);
    if (mime)
        curl_mime_free(mime);

    // The order of the checks decides which failure is reported when several hold. Total time
    // comes first, then size, idle time, abort, libcurl's own error and finally the HTTP status.
    if (totalTimedOut)
        throw EHttpConnectionError(
            THttpErrorKind::hekTimeout,
            QStringLiteral("The request took longer than %1 ms (%2)").arg(FTotalTimeout).arg(Url));
    // A body refused by MAXFILESIZE and one cut by OnWrite are handled alike from here on.
    if (result == CURLE_FILESIZE_EXCEEDED)
        d->OverCap = true;
    if (d->OverCap) {
        if (!FTruncateAtMaxBody)
            throw EHttpConnectionError(THttpErrorKind::hekTooLarge,
                                       QStringLiteral("The reply is larger than %1 bytes; the rest was not read (%2)")
                                           .arg(FMaxBodySize)
                                           .arg(Url));
        FBodyTruncated = true;
        result = CURLE_OK; // the cut was ours: what arrived is the answer
    }
    if (readTimedOut)
        throw EHttpConnectionError(THttpErrorKind::hekTimeout,
                                   QStringLiteral("Read timed out after %1 ms (%2)").arg(FReadTimeout).arg(Url));
    // A callback abort with neither flag set falls through to the general error below.
    if (aborted || (result == CURLE_ABORTED_BY_CALLBACK && (FAbort.load() || d->StoppedByWork)))
        throw EHttpConnectionError(THttpErrorKind::hekAborted, QStringLiteral("Request aborted (%1)").arg(Url));
    if (result != CURLE_OK) {
        const THttpErrorKind kind = KindOf(result);
        QString detail = QString::fromUtf8(d->ErrorBuffer);
        if (detail.isEmpty())
            detail = QString::fromUtf8(curl_easy_strerror(result));
        throw EHttpConnectionError(kind, QStringLiteral("%1: %2 (%3)").arg(KindText(kind), detail, Url));
    }
    // With FNoProtocolErrorException set, an error status returns its body like any other, and the
    // caller reads FResponseCode.
    if (FResponseCode >= 400 && !FNoProtocolErrorException) {
        // The reason phrase is what follows the code on the status line ("HTTP/1.1 404 Not Found").
        QString reason = FResponseText.section(QLatin1Char(' '), 2).trimmed();
        QString msg = QStringLiteral("HTTP error %1").arg(FResponseCode);
        if (!reason.isEmpty())
            msg += QLatin1Char(' ') + reason;
        msg += QStringLiteral(" (%1)").arg(FEffectiveUrl);
        // The body of the error reply travels with the exception.
        throw EHttpProtocolError(FResponseCode, reason, msg, std::move(d->Body));
    }
    return std::move(d->Body);
}
