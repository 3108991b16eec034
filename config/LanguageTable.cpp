/*
 * Parses the embedded language table into lookup maps and builds the program's user-facing texts
 * from it. Builtin parses the resource once, and the functions that take only a language read
 * through that shared table. FromBytes keeps the first section of each lower-cased name and the
 * first value of each lower-cased key, while still recording every key in its written order.
 * LoadMessageStrings fills the main window's texts, adding the English FAQ sentence to the FAQ
 * fallbacks and putting the current service base in place of the shipped site address. The
 * formatted warnings fill their placeholders in a single arg() call.
 */
#include "config/LanguageTable.h"

#include "platform/IniText.h"
#include "platform/ServiceEndpoints.h"
#include "platform/Version.h"

#include <QFile>

namespace {

/// The English FAQ sentence with the site address that follows it; the table's own texts carry the
/// same sentence in each language.
QString FaqSentence() {
    // The leading space lets the sentence follow a fallback that already ends in punctuation, as
    // in "You cannot run two copies of that program." followed by " For more information …".
    return QStringLiteral(" For more information please refer to FAQ at ") + ServiceBaseUrl() + u'/';
}

/// A text from the table whose FAQ sentence names the address the table was written with: the
/// same text naming the site the program talks to now (RELAYVANE_SERVICE may move it).
QString WithCurrentSite(const QString &Text) {
    // Only a text that ends exactly in the shipped address plus a slash is rewritten; the match is
    // case-sensitive, so a text that names the address elsewhere or without the slash comes back
    // unchanged.
    const QString shipped = QLatin1String(kLanguageTableSiteAddress) + u'/';
    if (!Text.endsWith(shipped))
        return Text;
    // Only the address at the end is replaced, so the sentence before it keeps the table's
    // language.
    return Text.left(Text.size() - shipped.size()) + ServiceBaseUrl() + u'/';
}

} // namespace

const TLanguageTable &TLanguageTable::Builtin() {
    // A function-local static is initialised once even when several threads ask at the same time.
    static const TLanguageTable table = [] {
        QFile file(QStringLiteral(":/INTERFACE_LANG"));
        if (!file.open(QIODevice::ReadOnly)) {
            // Without the table every caption shows its fallback text: the program stays usable.
            qWarning("relayvane: the embedded language table :/INTERFACE_LANG is missing");
            // An empty table has no sections, so ReadString hands every caller its own fallback.
            return TLanguageTable();
        }
        return FromBytes(file.readAll());
    }();
    return table;
}

TLanguageTable TLanguageTable::FromBytes(const QByteArray &Bytes) {
    TLanguageTable t;
    for (const initext::TIniSection &s : initext::ParseSections(initext::DecodeText(Bytes))) {
        // Section names are compared lower-cased, so "English" and "english" are one section, and
        // FSectionNames keeps the first spelling.
        const QString name = s.Name.toLower();
        // Only the first section of a name counts, as with the key lookup of a single section.
        if (t.FValues.contains(name))
            continue;
        t.FSectionNames << s.Name;
        // operator[] creates both entries, so a section with no entries still exists: ReadString
        // finds it and falls back key by key, and Keys returns an empty list.
        QStringList &order = t.FKeyOrder[name];
        QHash<QString, QString> &values = t.FValues[name];
        for (const initext::TIniEntry &e : s.Entries) {
            // Every key goes into the order list, duplicates included, while the value map keeps
            // only the first occurrence of each lower-cased key.
            order << e.Key;
            const QString key = e.Key.toLower();
            if (!values.contains(key))
                values.insert(key, e.Value);
        }
    }
    return t;
}

QString TLanguageTable::ReadString(const QString &Language, const QString &Key, const QString &Fallback) const {
    // Language and Key are lowered to match how FromBytes stored them; a key present with an empty
    // value returns that empty value, not Fallback.
    const auto section = FValues.constFind(Language.toLower());
    if (section == FValues.constEnd())
        return Fallback;
    const auto value = section->constFind(Key.toLower());
    return value == section->constEnd() ? Fallback : *value;
}

QStringList TLanguageTable::Keys(const QString &Language) const {
    // QHash::value gives an empty list for an unknown section.
    return FKeyOrder.value(Language.toLower());
}

TMessageStrings LoadMessageStrings(const TLanguageTable &Table, const QString &Language) {
    TMessageStrings ms;
    auto read = [&](const char *Key, const char *Fallback) {
        return Table.ReadString(Language, QLatin1String(Key), QLatin1String(Fallback));
    };
    // The eight texts that send the user to the FAQ: the fallback carries the English sentence.
    auto readFaq = [&](const char *Key, const char *Fallback) {
        // A text found in the table is used as written, and a missing one gets the fallback plus
        // FaqSentence; both then pass through WithCurrentSite, so either ends with the current
        // address.
        return WithCurrentSite(Table.ReadString(Language, QLatin1String(Key), QLatin1String(Fallback) + FaqSentence()));
    };
    ms.sTransparent = read("sTransparent", "Transparent");
    ms.sAnonymous = read("sAnonymous", "Anonymous");
    ms.sElite = read("sElite", "Elite");
    ms.sAlive = read("sAlive", "Alive");
    ms.sDead = read("sDead", "Dead");
    ms.sYes = read("sYes", "Yes");
    ms.sNo = read("sNo", "No");
    ms.sPending = read("sPending", "Pending");
    ms.sChecking = read("sChecking", "Checking");
    ms.sDone = read("sDone", "Done");
    ms.sError = read("sError", "Error");
    ms.sCheckinNotFinished =
        read("sCheckinNotFinished", "You cannot close the window until the proxy checking is not finished. Try to "
                                    "stop the process and after close the window.");
    ms.sCheckingFinished = read(
        "sCheckingFinished", "Proxy checking is finished. Now you can remove dead proxy servers and save the result.");
    ms.sLoading = read("sLoading", "Loading...");
    ms.sInvalidCustomUrl = read("sInvalidCustomUrl", "Custom URL is not valid");
    ms.sSelectCountry = read("sSelectCountry", "Please select a proxy country");
    ms.sSelectPort = read("sSelectPort", "Please select a proxy port");
    ms.sErrorLoadingData = read("sErrorLoadingData", "Cannot loading data from server");
    ms.sErrorLoadingProxyList = read("sErrorLoadingProxyList", "Cannot download proxy list");
    ms.sProxyDownloadedTitle = read("sProxyDownloadedTitle", "Total proxy servers were downloaded");
    ms.sProxyDownloadedMsg = read("sProxyDownloadedMsg", "Total proxy servers downloaded");
    ms.sProxyChangedTitle = read("sProxyChangedTitle", "Proxy server changed");
    ms.sProxyChangedProxy = read("sProxyChangedProxy", "Proxy");
    ms.sProxyChangedCountry = read("sProxyChangedCountry", "Country");
    ms.sCannotRunTwoCopies = readFaq("sCannotRunTwoCopies", "You cannot run two copies of that program.");
    ms.sCloseFirefox = readFaq("sCloseFirefox", "To do this operaton, please close Firefox browser first.");
    ms.sCloseOpera = readFaq("sCloseOpera", "To do this operaton, please close Opera browser first.");
    ms.sCannotSetupIE =
        readFaq("sCannotSetupIE", "Program cannot be prepare for Internet Explorer, Google Chrome and Safari!");
    ms.sCannotSetupFF = readFaq("sCannotSetupFF", "Program cannot be prepare for Firefox!");
    ms.sCannotSetupOP = readFaq("sCannotSetupOP", "Program cannot be prepare for Opera!");
    ms.sCloseToUpdate = readFaq("sCloseToUpdate", "Please restart the program to make changes affect!");
    ms.sCannotSetupLocalProxy =
        readFaq("sCannotSetupLocalProxy", "Cannot setup local proxy server. Make sure that you entered values in "
                                          "proper format, following two formats are allowed: ip:port and "
                                          "user:pass@ip:port!");
    return ms;
}

TMessageStrings LoadMessageStrings(const QString &Language) {
    // The same texts, read through the shared embedded table.
    return LoadMessageStrings(TLanguageTable::Builtin(), Language);
}

QString LanguageText(const QString &Language, const char *Key, const char *Fallback) {
    // Key is taken as Latin-1 and Fallback as UTF-8, so a fallback may hold non-ASCII characters.
    return TLanguageTable::Builtin().ReadString(Language, QString::fromLatin1(Key), QString::fromUtf8(Fallback));
}

QString RelayCannotListenText(const QString &Language, int Port, const QString &Reason) {
    // One arg() call fills both places, so a reason that happens to contain "%1" stays as it is.
    return TLanguageTable::Builtin()
        .ReadString(Language, QStringLiteral("sRelayCannotListen"),
                    QStringLiteral("The local proxy server cannot listen on port %1, so proxying was switched off. "
                                   "Reason: %2"))
        .arg(QString::number(Port), Reason);
}

QString SocksCannotListenText(const QString &Language, int Port, const QString &Reason) {
    // This goes through LanguageText, so the fallback is decoded as UTF-8; as above, one arg()
    // call fills %1 with the port (8080 gives "8080") and %2 with the reason.
    return LanguageText(Language, "sSocksCannotListen",
                        "The SOCKS5 proxy for other programs cannot listen on port %1; the browsers' proxy works as "
                        "before. Choose another port in the preferences. Reason: %2")
        .arg(QString::number(Port), Reason);
}

QString ProxyFailedText(const QString &Language, const QString &Failed, const QString &Reason, const QString &Now) {
    return TLanguageTable::Builtin()
        .ReadString(Language, QStringLiteral("sProxyFailedMsg"), QStringLiteral("%1 failed (%2), switched to %3"))
        .arg(Failed, Reason, Now);
}

QString WindowTitle(const QString &Title) {
    // RELAYVANE_VERSION must expand to a string literal, because it is joined to the neighbouring
    // literal at compile time.
    return Title + QStringLiteral(" - RVN " RELAYVANE_VERSION);
}
