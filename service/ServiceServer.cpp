/*
 * Serves the service's HTTP interface. TServiceServer is a thin handle on TImpl, which sets up a
 * guarded httplib server with routes for the home and FAQ pages, the engine path (country and port
 * choices, update notice, proxy list) and the proxy judge. Each request is timed through a
 * thread-local clock that the pre-routing handler sets and the logger reads; the logger writes one
 * logfmt line per request under a lock. Failed or refused requests pass through OnError, which
 * answers list requests in the list's own format. Callers construct the server, call Bind, then
 * call Run on a thread; Stop ends Run.
 */
#include "service/ServiceServer.h"

#include "service/GuardedHttpServer.h"
#include "service/JudgeService.h"
#include "service/ListService.h"
#include "service/ServicePages.h"
#include "service/ServiceStore.h"

#include "platform/Compression.h"
#include "platform/HttpServerLib.h"
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

// Shared by the GET and POST routes and by OnError, which compares req.path with it.
constexpr const char *kEnginePath = "/engine/index2.php";

// Wall-clock seconds with a fraction. The judge gets the fraction, while the list code cuts the
// value to whole seconds.
double NowSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Copies by length, not up to a NUL terminator, so embedded zero bytes are kept.
QString Q(const std::string &s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// logfmt value: bare when it is a plain word, otherwise quoted with \" \\ and \xNN escapes.
QByteArray LogValue(const QString &Text, bool AlwaysQuote = false) {
    // The cut is in bytes: a 600-byte value logs as its first 512 bytes plus "...". A multi-byte
    // character at the cut may be split.
    QByteArray utf8 = Text.toUtf8();
    if (utf8.size() > 512)
        utf8 = utf8.left(512) + "...";
    // An empty value is always quoted, so a bare "key=" never appears.
    bool plain = !AlwaysQuote && !utf8.isEmpty();
    QByteArray quoted = "\"";
    for (char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += ch;
            plain = false;
        } else if (c < 32 || c == 127) {
            // For example, a tab (9) becomes \x09, which keeps every entry on one line.
            quoted += "\\x" + QByteArray::number(c, 16).rightJustified(2, '0');
            plain = false;
        } else {
            quoted += ch;
            // A space or '=' would end the value for a logfmt reader, so such text is quoted.
            // Bytes from 128 up pass through unchanged.
            plain = plain && c != ' ' && c != '=';
        }
    }
    quoted += '"';
    return plain ? utf8 : quoted;
}

// Start time of the request this worker thread is handling. httplib runs the pre-routing handler,
// the route and the logger of one request on the same thread. A zero value means no start was
// recorded, and Log then sets no duration.
thread_local std::chrono::steady_clock::time_point tRequestStart{};

// Status text for the bodies OnError fills in. Codes not listed read "Error".
const char *StatusText(int Status) {
    switch (Status) {
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 414:
        return "URI Too Long";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    default:
        return "Error";
    }
}

} // namespace

QByteArray AccessLogLine(const TAccessLogEntry &e) {
    QByteArray line = "time=";
    // Milliseconds since 1970, shown in UTC with millisecond precision.
    line += QDateTime::fromMSecsSinceEpoch(e.TimeMs, Qt::UTC).toString(Qt::ISODateWithMs).toLatin1();
    line += " remote=" + LogValue(e.Remote);
    line += " method=" + LogValue(e.Method);
    line += " target=" + LogValue(e.Target, true);
    line += " status=" + QByteArray::number(e.Status);
    line += " bytes=" + QByteArray::number(e.Bytes);
    // A negative duration prints as "-".
    line += " ms=" + (e.DurationMs < 0 ? QByteArray("-") : QByteArray::number(e.DurationMs, 'f', 3));
    line += " agent=" + LogValue(e.Agent, true);
    return line;
}

// A missing version setting leaves the version fields of info at their defaults. A missing message
// or link becomes an empty string.
TUpdateInfo ServiceSettings::LoadUpdateInfo(const TServiceStore &Store) {
    TUpdateInfo info;
    if (auto version = Store.Setting(QLatin1String(kUpdateVersion)))
        ParseVersion(*version, info);
    info.Message = Store.Setting(QLatin1String(kUpdateMessage)).value_or(QString());
    info.Link = Store.Setting(QLatin1String(kUpdateLink)).value_or(QString());
    return info;
}

// All three keys are written, empty ones included, so a later load finds no stale value.
void ServiceSettings::SaveUpdateInfo(TServiceStore &Store, const TUpdateInfo &Info) {
    Store.SetSetting(QLatin1String(kUpdateVersion), VersionText(Info));
    Store.SetSetting(QLatin1String(kUpdateMessage), Info.Message);
    Store.SetSetting(QLatin1String(kUpdateLink), Info.Link);
}

struct TServiceServer::TImpl {
    TServiceStore &Store;
    TServiceOptions Options;
    TGuardedHttpServer Server;
    int BoundPort = 0;
    // StopRequested and InRun are shared between the thread inside Run and the thread calling
    // Stop, which is why they are atomic.
    std::atomic<bool> StopRequested{false};
    std::atomic<bool> InRun{false};
    // Serializes log output, so lines from different pool threads never interleave.
    std::mutex LogLock;

    // Server is built from GuardLimits(Options) after Options has been moved in. This works only
    // because Options is declared before Server; reordering the fields would read Options before
    // it is set.
    TImpl(TServiceStore &s, TServiceOptions o) : Store(s), Options(std::move(o)), Server(GuardLimits(Options)) {}

    // MaxBodyBytes goes both to the guard here and to httplib in Setup.
    static THttpGuardLimits GuardLimits(const TServiceOptions &o) {
        THttpGuardLimits limits;
        limits.MaxHeadBytes = o.MaxHeadBytes;
        limits.MaxHeadLines = o.MaxHeadLines;
        limits.HeadTimeout = std::chrono::milliseconds(o.HeadTimeoutMs);
        limits.MaxBodyBytes = o.MaxBodyBytes;
        limits.MaxConnectionsPerAddress = o.MaxConnectionsPerAddress;
        limits.UncappedAddresses = o.UncappedAddresses;
        return limits;
    }

    // The base of the links handed out: the operator's public URL, else the address the service
    // listens on (the one the connection came in on when it listens on every address). The Host
    // line is the caller's to choose, so it never goes into a link.
    QString PublicBase(const httplib::Request &req) const {
        if (!Options.PublicUrl.isEmpty()) {
            QString base = Options.PublicUrl;
            // Trailing slashes are dropped so that appending "/faq.php" gives a single slash.
            while (base.endsWith(u'/'))
                base.chop(1);
            return base;
        }
        QString host = Options.Host;
        if (host == u"0.0.0.0" || host == u"::" || host.isEmpty()) {
            const QString local = Q(req.local_addr);
            host = local.isEmpty() ? QStringLiteral("127.0.0.1") : local;
        }
        if (host.contains(u':'))
            host = u'[' + host + u']';
        return QStringLiteral("http://%1:%2").arg(host).arg(BoundPort);
    }

    // What the home page tells about the store: proxies held, alive, and the last check round.
    QByteArray StatusHtml() const {
        const TStoreCounts counts = Store.Counts();
        QString text = QStringLiteral("<p id=\"status\">This list service holds <b id=\"proxies\">%1</b> proxies, "
                                      "<b id=\"alive\">%2</b> of them alive at their last check. ")
                           .arg(counts.Proxies)
                           .arg(counts.Alive);
        bool ok = false;
        // A missing or non-numeric setting leaves ok false, and the page shows the "no check
        // round" sentence. The value is read as seconds since 1970.
        const qint64 end = Store.Setting(QLatin1String(ServiceSettings::kLastRoundEnd)).value_or(QString()).toLongLong(&ok);
        text += ok ? QStringLiteral("The last check round ended <time id=\"last-round\">%1</time>.</p>")
                         .arg(QDateTime::fromSecsSinceEpoch(end, Qt::UTC).toString(Qt::ISODate))
                   : QStringLiteral("No check round has ended yet.</p>");
        return text.toUtf8();
    }

    void SendListError(const httplib::Request &req, httplib::Response &res, const TListError &error,
                       const QString &language) {
        // The message is in the requested language, with a link to this server's FAQ.
        const QByteArray text =
            ErrorReplyText(ListErrorMessage(error, language), PublicBase(req) + QStringLiteral("/faq.php"));
        // Compressed at level 6, the same as a successful list reply.
        const QByteArray packed = ZCompress(text, 6);
        res.status = 200; // the program shows the service's message only with a successful reply
        res.set_content(packed.constData(), static_cast<size_t>(packed.size()), "application/octet-stream");
    }

    void ServeList(const httplib::Request &req, httplib::Response &res) {
        QMap<QString, QString> fields;
        const std::string type = req.get_header_value("Content-Type");
        if (req.is_multipart_form_data()) {
            // The first part of each name counts, like the first key of a form.
            for (const auto &[name, part] : req.files) {
                const QString key = Q(name);
                if (!fields.contains(key))
                    fields.insert(key, Q(part.content));
            }
        } else if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
            for (const auto &[name, value] : req.params) {
                // "proxylist" only selects the route and is not a filter field, so it is kept out
                // of the form.
                if (name != "proxylist" && !fields.contains(Q(name)))
                    fields.insert(Q(name), Q(value));
            }
        } else {
            // Any other body type counts as a malformed form. The reply is in English because no
            // language has been read yet.
            SendListError(req, res, TListError{TListError::ekMalformedForm, {}, {}}, QStringLiteral("english"));
            return;
        }
        TListQuery query;
        if (auto error = ParseListForm(fields, query)) {
            // query.Language holds whatever ParseListForm had set before it failed.
            SendListError(req, res, *error, query.Language);
            return;
        }
        // The store gets the current time plus the ListLimit and MaxAgeMinutes options.
        const auto proxies =
            Store.Query(query, static_cast<qint64>(NowSeconds()), Options.ListLimit, Options.MaxAgeMinutes);
        // The JSON form goes out uncompressed, as {"count": n, "proxies": [...]}. The plain form
        // below is compressed.
        if (query.Json) {
            const qint64 now = static_cast<qint64>(NowSeconds());
            QJsonArray array;
            for (const TServiceProxy &p : proxies)
                array.append(ServiceProxyListJson(p, now));
            const QByteArray text =
                QJsonDocument(QJsonObject{{QStringLiteral("count"), array.size()}, {QStringLiteral("proxies"), array}})
                    .toJson(QJsonDocument::Compact);
            res.set_content(text.constData(), static_cast<size_t>(text.size()), "application/json");
            return;
        }
        const QByteArray packed = ZCompress(FormatServiceList(proxies), 6);
        res.set_content(packed.constData(), static_cast<size_t>(packed.size()), "application/octet-stream");
    }

    void ServeEngineGet(const httplib::Request &req, httplib::Response &res) {
        // The keys are tested in this order, so a request that names several of them gets the
        // first match.
        if (req.has_param("countryportlist")) {
            const QByteArray text = FormatCountryPortList(Store.Countries(), Store.Ports());
            res.set_content(text.constData(), static_cast<size_t>(text.size()), "text/plain; charset=utf-8");
        } else if (req.has_param("version") || req.has_param("lang")) {
            // The base ends in "/" when handed to UpdateReply.
            const QByteArray text = UpdateReply(ServiceSettings::LoadUpdateInfo(Store), PublicBase(req) + u'/');
            res.set_content(text.constData(), static_cast<size_t>(text.size()), "text/plain; charset=utf-8");
        } else if (req.has_param("proxylist")) {
            // The list is asked for with a form; a bare GET gets the list service's error reply.
            SendListError(req, res, TListError{TListError::ekMalformedForm, {}, {}}, QStringLiteral("english"));
        } else {
            // OnError fills in the body of this empty 404.
            res.status = 404;
        }
    }

    void ServeJudge(const httplib::Request &req, httplib::Response &res) {
        const double now = NowSeconds();
        // Every method other than POST just gets the caller's address back.
        if (req.method != "POST") {
            const QByteArray text = JudgeShowIpReply(Q(req.remote_addr), now);
            res.set_content(text.constData(), static_cast<size_t>(text.size()), "text/plain");
            return;
        }
        TJudgeRequest judge;
        judge.PeerAddress = Q(req.remote_addr);
        for (const auto &[name, value] : req.headers) {
            // httplib adds these itself; they are not part of what the proxy sent.
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
                continue;
            judge.Headers.emplace_back(Q(name), Q(value));
        }
        // Missing parameters read as empty strings. Only Proxy is left unset when its parameter is
        // absent.
        judge.UserIp = Q(req.get_param_value("userip"));
        if (req.has_param("proxy"))
            judge.Proxy = Q(req.get_param_value("proxy"));
        judge.Time = Q(req.get_param_value("time"));
        judge.Field1 = Q(req.get_param_value("field1"));
        // field2 may arrive as a multipart part or as a plain parameter. The multipart part wins.
        if (req.has_file("field2"))
            judge.Field2 = Q(req.get_file_value("field2").content);
        else if (req.has_param("field2"))
            judge.Field2 = Q(req.get_param_value("field2"));
        const auto reply = JudgeTestReply(judge, now);
        // JudgeTestReply returns nothing when the time is unusable, and this 400 body says so.
        // OnError keeps the body because it is not empty.
        if (!reply) {
            res.status = 400;
            res.set_content("The judge needs \"time\" as a number of seconds since 1970.\r\n", "text/plain");
            return;
        }
        res.set_content(reply->constData(), static_cast<size_t>(reply->size()), "text/plain");
    }

    void OnError(const httplib::Request &req, httplib::Response &res) {
        // The form could not be read (a broken multipart body, or a body over the limit): the list
        // service still answers in its own format, so the program can show why.
        if (req.path == kEnginePath && req.method == "POST" && req.has_param("proxylist")) {
            SendListError(req, res,
                          TListError{res.status == 413 ? TListError::ekTooLarge : TListError::ekMalformedForm, {}, {}},
                          QStringLiteral("english"));
            return;
        }
        // A body that a handler already set, such as the judge's 400, is kept. Otherwise a 404,
        // for example, gets the body "404 Not Found\r\n".
        if (res.body.empty()) {
            const std::string text = std::to_string(res.status) + " " + StatusText(res.status) + "\r\n";
            res.set_content(text, "text/plain");
        }
    }

    void Log(const httplib::Request &req, const httplib::Response &res) {
        TAccessLogEntry e;
        e.TimeMs = QDateTime::currentMSecsSinceEpoch();
        e.Remote = Q(req.remote_addr) + u':' + QString::number(req.remote_port);
        e.Method = Q(req.method);
        // When the raw target is empty, the path is logged instead.
        e.Target = Q(req.target.empty() ? req.path : req.target);
        e.Status = res.status;
        // Bytes counts the body as sent, so a list reply logs its compressed size.
        e.Bytes = static_cast<qint64>(res.body.size());
        if (tRequestStart != std::chrono::steady_clock::time_point{}) {
            e.DurationMs =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tRequestStart).count();
            // Reset so that a later request on this thread that skips pre-routing is not timed
            // from an older start.
            tRequestStart = {};
        }
        e.Agent = Q(req.get_header_value("User-Agent"));
        const QByteArray line = AccessLogLine(e);
        std::lock_guard lock(LogLock);
        // The lock covers both sinks, so no two threads ever enter the caller's AccessLog callback
        // at once.
        if (Options.AccessLog) {
            Options.AccessLog(line);
        } else {
            std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
            std::fputc('\n', stderr);
            std::fflush(stderr);
        }
    }

    void Setup() {
        // A thread count below 1 becomes 1.
        const int threads = std::max(1, Options.Threads);
        Server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
        Server.set_payload_max_length(Options.MaxBodyBytes);
        // A connection serves up to 100 requests and may sit idle for 5 s. Reads and writes give
        // up after 10 s.
        Server.set_keep_alive_max_count(100);
        Server.set_keep_alive_timeout(5);
        Server.set_read_timeout(10);
        Server.set_write_timeout(10);
        Server.set_pre_routing_handler([](const httplib::Request &, httplib::Response &) {
            tRequestStart = std::chrono::steady_clock::now();
            // Returning Unhandled lets routing go on; this handler only records the start time.
            return httplib::Server::HandlerResponse::Unhandled;
        });
        Server.set_logger([this](const httplib::Request &req, const httplib::Response &res) { Log(req, res); });
        Server.set_error_handler([this](const httplib::Request &req, httplib::Response &res) { OnError(req, res); });
        // Requests the guard refuses get the same error body and log line as other failures.
        Server.OnRefused = [this](const THttpRefusal &, httplib::Request &req, httplib::Response &res) {
            OnError(req, res);
            Log(req, res);
        };
        // The reason goes only to stderr; the client gets a plain 500 without it.
        Server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) {
            QString why = QStringLiteral("unknown error");
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception &e) {
                why = QString::fromUtf8(e.what());
            } catch (...) {
            }
            std::fprintf(stderr, "relayvane-service: request failed: %s\n", why.toUtf8().constData());
            res.status = 500;
            res.set_content("500 Internal Server Error\r\n", "text/plain");
        });

        Server.Get("/", [this](const httplib::Request &, httplib::Response &res) {
            const QByteArray html = HomePageHtml(StatusHtml());
            res.set_content(html.constData(), static_cast<size_t>(html.size()), "text/html; charset=utf-8");
        });
        // "/faq.php|" too: an error reply's link arrives in the program with the closing bar.
        Server.Get(R"(/faq\.php\|?)", [](const httplib::Request &, httplib::Response &res) {
            const QByteArray html = FaqPageHtml();
            res.set_content(html.constData(), static_cast<size_t>(html.size()), "text/html; charset=utf-8");
        });
        Server.Get(kEnginePath,
                   [this](const httplib::Request &req, httplib::Response &res) { ServeEngineGet(req, res); });
        // A POST to the engine path without proxylist is answered with 404.
        Server.Post(kEnginePath, [this](const httplib::Request &req, httplib::Response &res) {
            if (req.has_param("proxylist"))
                ServeList(req, res);
            else
                res.status = 404;
        });
        // The judge answers on two paths, each for both GET and POST.
        for (const char *path : {"/type.php", "/engine/type.php"}) {
            Server.Get(path, [this](const httplib::Request &req, httplib::Response &res) { ServeJudge(req, res); });
            Server.Post(path, [this](const httplib::Request &req, httplib::Response &res) { ServeJudge(req, res); });
        }
    }
};

// Setup runs here, so the routes exist before Bind.
TServiceServer::TServiceServer(TServiceStore &Store, TServiceOptions Options)
    : FImpl(std::make_unique<TImpl>(Store, std::move(Options))) {
    FImpl->Setup();
}

// Destruction stops the server first.
TServiceServer::~TServiceServer() {
    Stop();
}

// Port 0 lets the system choose. The chosen port is returned and kept for PublicBase. On failure
// it throws, naming the host plus the port when one was asked for.
int TServiceServer::Bind() {
    const std::string host = FImpl->Options.Host.toStdString();
    int port = FImpl->Options.Port;
    const int bound = httplibsetup::BindWithBacklog(FImpl->Server, host, port);
    if (bound <= 0)
        throw Exception(port == 0 ? QStringLiteral("Cannot listen on %1").arg(FImpl->Options.Host)
                                  : QStringLiteral("Cannot listen on %1:%2").arg(FImpl->Options.Host).arg(port));
    port = bound;
    FImpl->BoundPort = port;
    return port;
}

// Blocks until the server stops. A Stop that comes before Run skips listening, and a listen
// failure after a Stop still counts as success.
bool TServiceServer::Run() {
    FImpl->InRun = true;
    bool ok = true;
    if (!FImpl->StopRequested)
        ok = FImpl->Server.listen_after_bind();
    FImpl->InRun = false;
    return ok || FImpl->StopRequested;
}

void TServiceServer::Stop() {
    FImpl->StopRequested = true;
    // Run may be between its check and the start of listening: wait (briefly) until the server
    // runs, since stopping a server that has not started yet does nothing.
    for (int i = 0; i < 200 && FImpl->InRun && !FImpl->Server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above lasts at most 200 × 10 ms = 2 s. stop is called afterwards whether or not the
    // server has started.
    FImpl->Server.stop();
}

bool TServiceServer::IsRunning() const {
    return FImpl->Server.is_running();
}
