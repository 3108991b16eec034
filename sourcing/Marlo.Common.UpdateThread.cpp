/*
 * Decides once per start-up whether to ask the update service, asks on a worker thread, and hands
 * any offer back to the creating thread. StartUpdateCheck reads and advances the stored next-check
 * day, then creates a TCheckUpdateThread, which starts itself. The thread fetches the reply,
 * parses it with ParseUpdateReply, and passes message and link to the warning callback. The
 * next-check date is the only state kept between runs.
 */
#include "sourcing/Marlo.Common.UpdateThread.h"

#include "platform/HttpClient.h"
#include "platform/Registry.h"
#include "platform/ServiceEndpoints.h"
#include "platform/SysUtils.h"
#include "platform/Version.h"
#include "sourcing/LanguageWord.h"

namespace {
const QString NextVersionCheckDate = QStringLiteral("NextVersionCheckDate");
}

bool UpdateOffered(int Major, int Minor, int Release) {
    return Major > version::Major || Minor > version::Minor || Release > version::Release;
}

std::optional<TUpdateOffer> ParseUpdateReply(const QByteArray &Body) {
    // Line breaks inside the reply become CR LF, as reading it as lines and joining them gives.
    QByteArray joined;
    for (qsizetype pos = 0, n = Body.size(); pos < n;) {
        qsizetype e = pos;
        while (e < n && Body[e] != '\r' && Body[e] != '\n')
            ++e;
        joined += Body.mid(pos, e - pos);
        joined += "\r\n";
        // A CR LF pair counts as one break, and a lone CR or LF also ends a line, so "a\rb"
        // becomes "a\r\nb\r\n".
        if (e < n && Body[e] == '\r')
            ++e;
        if (e < n && Body[e] == '\n')
            ++e;
        pos = e;
    }
    // The trimming also removes the break appended after the last line, so a one-line reply yields
    // a link field without trailing CR LF.
    const QString text = TrimControl(QString::fromUtf8(joined));
    const QStringList fields = text.split(QLatin1Char('|'));
    // A '|' inside the message makes six or more fields, so such a reply gives no offer.
    if (fields.size() != 5)
        return std::nullopt;
    // A field that is not a decimal integer raises here; run's catch-all swallows it.
    const int major = StrToInt(fields[0]), minor = StrToInt(fields[1]), release = StrToInt(fields[2]);
    if (!UpdateOffered(major, minor, release))
        return std::nullopt;
    return TUpdateOffer{fields[3], fields[4]};
}

QString UpdateCheckUrl(const QString &BaseUrl, const QString &LanguageWord) {
    return BaseUrl + QStringLiteral("/engine/index2.php?version=&lang=") + LanguageWord;
}

double DateToRegistryDays(const QDate &Date) {
    // Day 0 is 1899-12-30, so 1900-01-01 gives 2.0.
    return double(QDate(1899, 12, 30).daysTo(Date));
}

TCheckUpdateThread::TCheckUpdateThread(const QString &Language, TWarningEvent OnWarning, const QString &BaseUrl)
    : FLanguage(Language), FBaseUrl(BaseUrl), FOnWarning(std::move(OnWarning)) {
    // deleteLater runs in the creating thread's event loop once run returns. The caller must not
    // delete the object, and run may already be under way when the constructor returns.
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    start();
}

void TCheckUpdateThread::run() {
    try {
        THttpClient http;
        http.SetHandleRedirects(true);
        const QString base = FBaseUrl.isEmpty() ? ServiceBaseUrl() : FBaseUrl;
        const std::optional<TUpdateOffer> offer =
            ParseUpdateReply(http.Get(UpdateCheckUrl(base, TranslateLangugae(FLanguage))));
        if (!offer)
            return;
        fMessage = offer->Message;
        fLink = offer->Link;
        // The link was a short single-byte string: at most 255 characters.
        const QString link = fLink.left(255);
        // BlockingQueuedConnection runs the callback on the creating thread and holds this worker
        // until it returns, so fMessage and fLink are not written meanwhile. Without an event loop
        // on that thread, the worker never finishes.
        if (FOnWarning)
            QMetaObject::invokeMethod(
                this, [this, link] { FOnWarning(fMessage, link); }, Qt::BlockingQueuedConnection);
    } catch (...) {
        // Nobody is told: the next start-up after the scheduled date asks again.
    }
}

TCheckUpdateThread *StartUpdateCheck(TRegistry &Registry, const QDate &Today, const QString &Language,
                                     TWarningEvent OnWarning, const QString &BaseUrl) {
    try {
        if (!Registry.OpenKey(TRegistry::ProgramKey(), true))
            return nullptr;
        double next = 0;
        if (Registry.ValueExists(NextVersionCheckDate)) {
            try {
                next = Registry.ReadDate(NextVersionCheckDate);
            } catch (const ERegistryException &) {
                next = 0; // a value of another form is replaced by the next check
            }
        }
        const double today = DateToRegistryDays(Today);
        // A run on day D writes D + 1, so day D + 1 is skipped (not later) and day D + 2 asks
        // again.
        if (!(today > next)) {
            Registry.CloseKey();
            return nullptr;
        }
        // Written before the thread asks: a failed check waits for the schedule like a good one.
        Registry.WriteDate(NextVersionCheckDate, today + 1);
        Registry.CloseKey();
    } catch (const ERegistryException &) {
        return nullptr;
    }
    // Created outside the try, after the key is closed; a failure here is not turned into null.
    return new TCheckUpdateThread(Language, std::move(OnWarning), BaseUrl);
}
