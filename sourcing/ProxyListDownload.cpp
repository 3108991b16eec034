/*
 * Fetches a fresh proxy list and hands it to the configuration's list parser. With the list
 * service chosen, ListServiceForm turns the filter settings into form fields and the form is
 * posted to ProxyListServiceUrl. The zlib reply is inflated before ParseTextVIP reads it.
 * Otherwise the custom URL's page goes to ParseText as it came. Errors of the handled kinds leave
 * DownloadProxyList as EProxyListDownloadError.
 */
#include "sourcing/ProxyListDownload.h"

#include "config/ProgramConfig.h"
#include "platform/Compression.h"
#include "platform/ServiceEndpoints.h"
#include "sourcing/LanguageWord.h"

QString ThreeWayMapping(const QString &Value) {
    if (Value == QLatin1String("yes"))
        return QStringLiteral("2");
    if (Value == QLatin1String("no"))
        return QStringLiteral("1");
    return QStringLiteral("any");
}

QString ProxyTypeMapping(const QString &ProxyType) {
    if (ProxyType == QLatin1String("anonymous or elite"))
        return QStringLiteral("23");
    if (ProxyType == QLatin1String("elite"))
        return QStringLiteral("3");
    if (ProxyType == QLatin1String("transparent"))
        return QStringLiteral("1");
    if (ProxyType == QLatin1String("anonymous"))
        return QStringLiteral("2");
    return QStringLiteral("any");
}

TMultiPartFormData ListServiceForm(const TProgramConfig &Config) {
    TMultiPartFormData form;
    form.AddFormField(QStringLiteral("lang"), TranslateLangugae(Config.Language()));
    // Country and port are sent lower-cased; the numeric settings are sent as decimal text.
    form.AddFormField(QStringLiteral("cc"), Config.Country().toLower());
    form.AddFormField(QStringLiteral("ssl"), ThreeWayMapping(Config.SupportSSL()));
    form.AddFormField(QStringLiteral("speed"), QString::number(Config.MiniSpeed()));
    form.AddFormField(QStringLiteral("port"), Config.Port().toLower());
    form.AddFormField(QStringLiteral("ping"), QString::number(Config.MaxPing()));
    form.AddFormField(QStringLiteral("type"), ProxyTypeMapping(Config.ProxyType()));
    form.AddFormField(QStringLiteral("post"), ThreeWayMapping(Config.SupportPostGet()));
    form.AddFormField(QStringLiteral("uptime"), QString::number(Config.MiniUptime()));
    form.AddFormField(QStringLiteral("uptimeinhours"), QString::number(Config.MiniUptimeHr()));
    form.AddFormField(QStringLiteral("interval"), QString::number(Config.TimeInteval()));
    return form;
}

QString ProxyListServiceUrl(const QString &BaseUrl) {
    return BaseUrl + QStringLiteral("/engine/index2.php?proxylist=");
}

void DownloadProxyList(TProgramConfig &Config, const TProxtData *ActiveProxy, const TListDownloadOptions &Options) {
    try {
        // Straight to the network: no proxy, neither the relay nor the active proxy.
        THttpClient http;
        http.SetCompressor(true);
        http.SetHandleRedirects(true);
        if (Options.OnWork)
            http.SetOnWork(Options.OnWork);
        if (Config.UseListService()) {
            const QString base = Options.BaseUrl.isEmpty() ? ServiceBaseUrl() : Options.BaseUrl;
            const QByteArray reply = http.Post(ProxyListServiceUrl(base), ListServiceForm(Config));
            // Inflated whole before the parse, so damaged data never touches the list.
            QByteArray text;
            try {
                text = ZInflate(reply, qsizetype(256) << 20);
            } catch (const ECompressionError &e) {
                // The compression error's own text is kept inside the new message, and the parser
                // is never reached.
                throw EProxyListDownloadError(
                    QStringLiteral("The list service's reply is not a valid zlib stream (%1)").arg(e.Message()));
            }
            // ActiveProxy goes to either parser so that the record in use survives the replacement
            // of the list.
            Config.ProxyList()->ParseTextVIP(text, ActiveProxy);
        } else {
            const QByteArray page = http.Get(Config.CustomURL());
            Config.ProxyList()->ParseText(page, ActiveProxy);
        }
    } catch (const EProxyListDownloadError &) {
        throw;
    } catch (const Exception &e) {
        // Other errors of the Exception family, such as a failed connection or an HTTP error
        // status, keep their message under the download's own error type. Exceptions of any other
        // kind pass through unchanged.
        throw EProxyListDownloadError(e.Message());
    } catch (const std::bad_alloc &) {
        // Running out of memory while fetching or parsing becomes an ordinary download error with
        // a fixed message.
        throw EProxyListDownloadError(QStringLiteral("Out of memory while reading the proxy list"));
    }
}
