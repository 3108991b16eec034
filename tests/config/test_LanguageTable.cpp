// The interface language table: the shipped table's layout and completeness in all six languages,
// its bytes, the lookup rules (case, first key, fallbacks) and the message texts with the FAQ sentence.

#include "config/LanguageTable.h"
#include "platform/ServiceEndpoints.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Section names in table order, spelled as in the table. The first is the reference language the
// others are compared against.
const QStringList kSections = {QStringLiteral("english"),   QStringLiteral("русский"), QStringLiteral("український"),
                               QStringLiteral("française"), QStringLiteral("español"), QStringLiteral("deutsch")};

// Group headings of the english section in order. Every other section has all but the first
// heading (see the check after the parse loop).
const QStringList kHeadings = {
    QStringLiteral("// menu"),
    QStringLiteral("// proxy check :: proxy tests"),
    QStringLiteral("// proxy check :: settings"),
    QStringLiteral("// proxy check :: filter options"),
    QStringLiteral("// proxy check :: buttons"),
    QStringLiteral("// proxy check :: table columns"),
    QStringLiteral("// preferences :: vip service"),
    QStringLiteral("// preferences :: 3rd party service"),
    QStringLiteral("// preferences :: general settings"),
    QStringLiteral("// preferences :: buttons"),
    QStringLiteral("// manage proxy list :: buttons"),
};

// Every key a window of the program reads; a misspelt key in the table would silently show the
// fallback text in that window.
const char *const kWindowKeys[] = {
    // tray menu
    "SelectProxy", "EditProxy", "SwitchProxy", "DeleteProxy", "EnableProxy", "DisableProxy", "LoadBtn",
    "PreferencesBtn", "AboutBtn", "TestProxyBtn", "ExitBtn",
    // preferences
    "Options_GroupVIP", "Options_GroupGeneral", "Options_Country", "Options_Port", "Options_Type", "Options_SSL",
    "Options_MiniSpped", "Options_MiniUpTime", "Options_MiniUpTimeH", "Options_TimeIntaval", "Options_GroupOther",
    "Options_AutoDownload", "Options_AutoSwitch", "Options_RemoveProxySwitch", "Options_GroupSort",
    "Options_GroupSort1", "Options_GroupSort2", "Options_GroupSort3", "Options_KeepHistory", "Options_UseLocalProxy",
    "Options_URL", "Options_Browser", "Options_Languag", "Btn_ClearHostory", "OKBtn", "sTitlePreferences",
    // proxy checker
    "ProxyIsBotnet", "Options_POST_GET", "Options_MaxPing", "Tests_Threads", "Tests_TimeOutBasic", "Tests_TimeOutSpeed",
    "Tests_Tests", "Tests_Speed", "Tests_Botnet", "Tests_Info", "Tests_SSL", "Tests_Cancel", "Tests_Save",
    "Tests_DelDead", "Tests_Stop", "Tests_Start", "Tests_Reset", "Tests_Proxysettings", "Tests_Filter",
    "Tests_TableCol0", "Tests_TableCol1", "Tests_TableCol2", "Tests_TableCol3", "Tests_TableCol4", "Tests_TableCol5",
    "Tests_TableCol6", "Tests_TableCol7", "Tests_TableCol8", "Tests_TableCol9", "sTitleChecker",
    // manage list and warning window
    "BrowseBtn", "SaveBtn", "sTitleManageProxy", "sAnyTextFile", "sSkippedEntries", "sTitleWarning", "sRelayCannotListen",
    "sNoSystemProxySettings",
    // preferences :: per-site rules
    "Options_ProxyOnlyFor", "Options_ProxyNeverFor", "sBadHostPattern",
    // failover: its preference and its notice
    "Options_Failover", "sProxyFailedTitle", "sProxyFailedMsg",
    // desktops without a notification area or without global hotkeys
    "sNoTrayTitle", "sNoTray", "sHotkeysOffTitle", "sHotkeysOff",
    // checker window: the protocol column
    "Tests_TableCol10",
    // preferences :: the SOCKS5 listener, its refusal of the relay's own port, a port it cannot have
    "Options_SocksPort", "sSocksPortIsRelayPort", "sSocksCannotListen",
    // preferences :: an autostart entry that cannot be written or removed
    "sAutostartFailed"};

// The message fields in record order with their keys; the table's last group holds exactly these.
struct TMessageField {
    // Key is the table key, Field points at the matching member of TMessageStrings, and Faq says
    // whether the text ends with the FAQ sentence and the site.
    const char *Key;
    QString TMessageStrings::*Field;
    bool Faq;
};
// The macro stringizes the member name as the key, so a key and its field cannot drift apart.
#define RVN_MSG(name, faq)                                                                                             \
    TMessageField {                                                                                                    \
#name, &TMessageStrings::name, faq                                                                             \
    }
const TMessageField kMessages[] = {RVN_MSG(sTransparent, false),
                                   RVN_MSG(sAnonymous, false),
                                   RVN_MSG(sElite, false),
                                   RVN_MSG(sAlive, false),
                                   RVN_MSG(sDead, false),
                                   RVN_MSG(sYes, false),
                                   RVN_MSG(sNo, false),
                                   RVN_MSG(sPending, false),
                                   RVN_MSG(sChecking, false),
                                   RVN_MSG(sDone, false),
                                   RVN_MSG(sError, false),
                                   RVN_MSG(sCheckinNotFinished, false),
                                   RVN_MSG(sCheckingFinished, false),
                                   RVN_MSG(sLoading, false),
                                   RVN_MSG(sInvalidCustomUrl, false),
                                   RVN_MSG(sSelectCountry, false),
                                   RVN_MSG(sSelectPort, false),
                                   RVN_MSG(sErrorLoadingData, false),
                                   RVN_MSG(sErrorLoadingProxyList, false),
                                   RVN_MSG(sProxyDownloadedTitle, false),
                                   RVN_MSG(sProxyDownloadedMsg, false),
                                   RVN_MSG(sProxyChangedTitle, false),
                                   RVN_MSG(sProxyChangedProxy, false),
                                   RVN_MSG(sProxyChangedCountry, false),
                                   RVN_MSG(sCannotRunTwoCopies, true),
                                   RVN_MSG(sCloseFirefox, true),
                                   RVN_MSG(sCloseOpera, true),
                                   RVN_MSG(sCannotSetupIE, true),
                                   RVN_MSG(sCannotSetupFF, true),
                                   RVN_MSG(sCannotSetupOP, true),
                                   RVN_MSG(sCloseToUpdate, true),
                                   RVN_MSG(sCannotSetupLocalProxy, true)};
#undef RVN_MSG
// The literal 32 is also used by the tests below, so this check keeps them in step with the list.
static_assert(sizeof(kMessages) / sizeof(kMessages[0]) == 32);

// The FAQ sentence of each language, up to the site address.
const QString kFaqSentence[] = {
    QStringLiteral(" For more information please refer to FAQ at "),
    QStringLiteral(" Дополнительные сведения смотрите в FAQ на "),
    QStringLiteral(" Докладніше дивіться у FAQ на "),
    QStringLiteral(" Pour plus d'informations, consultez la FAQ sur "),
    QStringLiteral(" Para más información, consulte las preguntas frecuentes (FAQ) en "),
    QStringLiteral(" Weitere Informationen finden Sie in den FAQ unter "),
};

QByteArray TableBytes() {
    QFile f(QStringLiteral(":/INTERFACE_LANG"));
    // EXPECT, not ASSERT, because gtest's ASSERT macros only work in functions returning void. On
    // failure the result is empty.
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << "the language table is not embedded";
    return f.readAll();
}

/// The table's text lines, decoded from UTF-16LE after the byte-order mark, split at CR LF.
QStringList TableLines() {
    const QByteArray bytes = TableBytes();
    QStringDecoder decode(QStringConverter::Utf16LE);
    // mid(2) skips the byte-order mark. Splitting a text that ends in CR LF leaves an empty last
    // element.
    QString text = decode(bytes.mid(2));
    return text.split(QStringLiteral("\r\n"));
}

using TScopedEnv = testsupport::ScopedEnv;

TEST(LanguageTableFile, BytesAreUtf16LeWithBomAndCrLf) {
    const QByteArray bytes = TableBytes();
    ASSERT_GE(bytes.size(), 4);
    EXPECT_EQ(quint8(bytes[0]), 0xFF);
    EXPECT_EQ(quint8(bytes[1]), 0xFE);
    // UTF-16 units are two bytes, so an odd size would mean a cut character.
    ASSERT_EQ(bytes.size() % 2, 0);
    QStringDecoder decode(QStringConverter::Utf16LE);
    const QString text = decode(bytes.mid(2));
    // hasError reports invalid sequences such as unpaired surrogates met while decoding.
    EXPECT_FALSE(decode.hasError());
    EXPECT_TRUE(text.startsWith(QStringLiteral("[english]\r\n")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("\r\n")));
    // Every LF must follow a CR and every CR must precede an LF, so no line ending is mixed.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == u'\r') << "bare LF at " << i;
        }
        if (text[i] == u'\r') {
            ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == u'\n') << "bare CR at " << i;
        }
    }
    EXPECT_FALSE(text.contains(QChar(QChar::ReplacementCharacter)));
}

TEST(LanguageTableFile, SectionsHeadingsAndSectionEndsInOrder) {
    const QStringList lines = TableLines();
    QStringList sections;
    QList<QStringList> headings;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString &l = lines[i];
        if (l.startsWith(u'[')) {
            // A line starting with "[" is a section name, and mid(1, size-2) drops the first and
            // last characters, the brackets.
            sections << l.mid(1, l.size() - 2);
            headings.append(QStringList());
            if (sections.size() > 1) {
                // The section before ends with "//====..." and a blank line.
                ASSERT_GE(i, 2);
                EXPECT_TRUE(lines[i - 1].isEmpty()) << sections.last().toStdString();
                EXPECT_TRUE(lines[i - 2].size() > 2 && lines[i - 2].startsWith(QStringLiteral("//")) &&
                            lines[i - 2].mid(2).count(u'=') == lines[i - 2].size() - 2)
                    << "no section end before " << sections.last().toStdString();
            }
        } else if (l.startsWith(QStringLiteral("//")) && !l.startsWith(QStringLiteral("//="))) {
            ASSERT_FALSE(headings.isEmpty());
            headings.last() << l;
            // Groups are separated by a blank line, except right after the section name.
            if (!lines[i - 1].startsWith(u'[')) {
                EXPECT_TRUE(lines[i - 1].isEmpty()) << l.toStdString();
            }
        }
    }
    EXPECT_EQ(sections, kSections);
    ASSERT_EQ(headings.size(), 6);
    EXPECT_EQ(headings[0], kHeadings);
    // Sections after english lack the "// menu" group, so they must match the headings from the
    // second one on.
    for (int s = 1; s < 6; ++s)
        EXPECT_EQ(headings[s], kHeadings.mid(1)) << sections[s].toStdString();
    // The last section has no end line: the text closes with its last message.
    qsizetype last = lines.size() - 1;
    // Trailing empty elements come from the final CR LF and are skipped to reach the last real
    // line.
    while (last > 0 && lines[last].isEmpty())
        --last;
    EXPECT_TRUE(lines[last].startsWith(QStringLiteral("sCannotSetupLocalProxy")));
}

TEST(LanguageTableFile, EverySectionHoldsTheSameKeys) {
    const TLanguageTable &t = TLanguageTable::Builtin();
    ASSERT_EQ(t.Languages(), kSections);
    // Keys keeps table order and repeats, which the count check below relies on.
    const QStringList english = t.Keys(QStringLiteral("english"));
    const QSet<QString> englishSet(english.begin(), english.end());
    for (const char *key : kWindowKeys)
        EXPECT_TRUE(englishSet.contains(QLatin1String(key))) << key;

    // The english section repeats the checker's filter keys in the preferences group; nothing else
    // is repeated anywhere.
    const QStringList repeated = {QStringLiteral("Options_Country"),  QStringLiteral("Options_Port"),
                                  QStringLiteral("Options_Type"),     QStringLiteral("Options_SSL"),
                                  QStringLiteral("Options_POST_GET"), QStringLiteral("Options_MiniSpped"),
                                  QStringLiteral("Options_MaxPing")};
    for (const QString &k : englishSet)
        EXPECT_EQ(english.count(k), repeated.contains(k) ? 2 : 1) << k.toStdString();

    for (const QString &section : kSections) {
        const QStringList keys = t.Keys(section);
        const QSet<QString> set(keys.begin(), keys.end());
        QStringList missing, extra;
        for (const QString &k : englishSet)
            if (!set.contains(k))
                missing << k;
        for (const QString &k : set)
            if (!englishSet.contains(k))
                extra << k;
        EXPECT_TRUE(missing.isEmpty() && extra.isEmpty())
            << section.toStdString() << " lacks: " << missing.join(u' ').toStdString()
            << "; has beyond english: " << extra.join(u' ').toStdString();
        // english is skipped because it holds the seven repeated keys on purpose.
        if (section != kSections[0]) {
            EXPECT_EQ(set.size(), keys.size()) << "repeated key in " << section.toStdString();
        }
        // The message keys close every section, in record order.
        ASSERT_GE(keys.size(), 32);
        // The 32 message keys must be the last keys of the section, in the order of kMessages.
        for (int i = 0; i < 32; ++i)
            EXPECT_EQ(keys[keys.size() - 32 + i], QLatin1String(kMessages[i].Key)) << section.toStdString();
        for (const QString &k : keys) {
            // The fallback is non-empty, so an empty result means a key written with an empty
            // value.
            const QString v = t.ReadString(section, k, QStringLiteral("<missing>"));
            EXPECT_FALSE(v.isEmpty()) << section.toStdString() << " " << k.toStdString();
            // A lone "&" would underline the next letter as an accelerator in a caption.
            EXPECT_EQ(QString(v).remove(QStringLiteral("&&")).count(u'&'), 0)
                << section.toStdString() << " " << k.toStdString();
        }
        // These two captions must show a literal ampersand in every language.
        for (const char *k : {"Options_POST_GET", "Tests_TableCol5"})
            EXPECT_TRUE(t.ReadString(section, QLatin1String(k), QString()).contains(QStringLiteral("&&")))
                << section.toStdString() << " " << k;
    }
}

// Texts with places the program fills: each place once in every language, no other place, and
// the text translated (a copied English text would pass for a translation otherwise).
TEST(LanguageTableFile, FilledTextsKeepTheirPlacesInEveryLanguage) {
    // Places are the %n markers the program fills. An empty Verbatim always passes, because every
    // string contains the empty string.
    const struct {
        const char *Key;
        QStringList Places;
        QString Verbatim; // a part that must not be translated
    } texts[] = {
        {"sRelayCannotListen", {QStringLiteral("%1"), QStringLiteral("%2")}, QString()},
        {"sNoSystemProxySettings", {QStringLiteral("%1")}, QStringLiteral(" eval \"$(relayvane-cli env)\" ")},
        {"sBadHostPattern", {QStringLiteral("%1")}, QStringLiteral(" *.example.com, ")},
        {"sProxyFailedMsg", {QStringLiteral("%1"), QStringLiteral("%2"), QStringLiteral("%3")}, QString()},
        {"sNoTray", {}, QStringLiteral("'relayvane-cli ctl'")},
        {"sHotkeysOff", {QStringLiteral("%1")}, QStringLiteral("'relayvane-cli ctl'")},
        {"sSocksPortIsRelayPort", {QStringLiteral("%1")}, QStringLiteral("SOCKS5")},
        {"sSocksCannotListen", {QStringLiteral("%1"), QStringLiteral("%2")}, QStringLiteral("SOCKS5")},
        {"sAutostartFailed", {QStringLiteral("%1")}, QString()},
    };
    const TLanguageTable &t = TLanguageTable::Builtin();
    for (const auto &text : texts) {
        const QString english = t.ReadString(kSections[0], QLatin1String(text.Key), QString());
        for (const QString &section : kSections) {
            const QString v = t.ReadString(section, QLatin1String(text.Key), QString());
            const std::string where = section.toStdString() + " " + text.Key;
            for (const QString &place : text.Places)
                EXPECT_EQ(v.count(place), 1) << where << " " << place.toStdString();
            // The pattern matches any %digit, so a marker the program never fills, such as %4,
            // changes the count and fails the test.
            static const QRegularExpression anyPlace(QStringLiteral("%[0-9]"));
            EXPECT_EQ(v.count(anyPlace), text.Places.size()) << where;
            EXPECT_TRUE(v.contains(text.Verbatim)) << where;
            // Every non-english text must differ from the english one, so an untranslated copy is
            // caught.
            if (section != kSections[0]) {
                EXPECT_NE(v, english) << where;
            }
        }
    }
}

// Language names are matched without regard to case ("Русский" finds "русский"). A reason holding
// %1 %2 comes out unchanged, so the inserted reason is not scanned again for places.
TEST(LanguageTableMessages, RelayCannotListenNamesPortAndReason) {
    const struct {
        const char *Language;
        int Port;
        const char *Reason, *Expected;
    } cases[] = {
        {"english", 3128, "Address and port are already in use.",
         "The local proxy server cannot listen on port 3128, so proxying was switched off. Reason: Address and port "
         "are already in use."},
        {"Русский", 8080, "Permission denied",
         "Локальный прокси-сервер не может принимать подключения на порту 8080, поэтому работа через прокси "
         "выключена. Причина: Permission denied"},
        {"deutsch", 3128, "Address and port are already in use.",
         "Der lokale Proxyserver kann auf Port 3128 keine Verbindungen annehmen, daher wurde der Proxy "
         "ausgeschaltet. Grund: Address and port are already in use."},
        // A reason that looks like a place is taken as it is.
        {"español", 3128, "bad %1 %2",
         "El servidor proxy local no puede escuchar en el puerto 3128, por lo que se ha desactivado el proxy. "
         "Motivo: bad %1 %2"},
        // A language the table does not have gives the English sentence.
        {"klingon", 1, "Cannot assign requested address",
         "The local proxy server cannot listen on port 1, so proxying was switched off. Reason: Cannot assign "
         "requested address"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RelayCannotListenText(QString::fromUtf8(c.Language), c.Port, QString::fromUtf8(c.Reason)),
                  QString::fromUtf8(c.Expected))
            << c.Language;
}

TEST(LanguageTableMessages, ProxyFailedNamesBothProxiesAndTheReason) {
    // The arguments are language, failed proxy, reason and new proxy, and each language sets its
    // own word order around them.
    EXPECT_EQ(ProxyFailedText(QStringLiteral("english"), QStringLiteral("10.0.0.1:8080"),
                              QStringLiteral("Connection refused"), QStringLiteral("10.0.0.2:3128")),
              QStringLiteral("10.0.0.1:8080 failed (Connection refused), switched to 10.0.0.2:3128"));
    // A reason that looks like a place is taken as it is.
    EXPECT_EQ(ProxyFailedText(QStringLiteral("deutsch"), QStringLiteral("a:1"), QStringLiteral("%3 %1"),
                              QStringLiteral("b:2")),
              QStringLiteral("a:1 ist ausgefallen (%3 %1), gewechselt zu b:2"));
}

// One lookup: the language and key asked for, the caller's fallback and the text expected.
struct TLookupCase {
    const char *Language, *Key, *Fallback, *Expected;
};

TEST(LanguageTableLookup, CaseFirstKeyAndFallbacks) {
    // Language and key match without regard to case. A key repeated in a section gives its first
    // value, and an unknown language or key gives the fallback unchanged.
    const TLookupCase cases[] = {
        // The preferences repeat of Options_SSL comes second: the checker's wording counts.
        {"english", "Options_SSL", "Support SSL/HTTPS", "Supports SSL/HTTPS"},
        {"english", "Options_Country", " Proxy Country", "Proxy country"},
        {"English", "TestProxyBtn", "Test Proxy....", "Proxy checker"},
        {"ENGLISH", "testproxybtn", "Test Proxy....", "Proxy checker"},
        {"deutsch", "sTitlePreferences", "Preferences", "Einstellungen"},
        {"Deutsch", "ExitBtn", "Exit", "Beenden"},
        {"РУССКИЙ", "ExitBtn", "Exit", "Выход"},
        {"Française", "sYes", "Yes", "Oui"},
        {"español", "Tests_TableCol0", "Country", "País"},
        {"український", "sTitleWarning", "Warning", "Попередження"},
        // Unknown languages and keys give the caller's fallback.
        {"klingon", "TestProxyBtn", "Test Proxy....", "Test Proxy...."},
        {"klingon", "OKBtn", "OK", "OK"},
        {"", "OKBtn", "OK", "OK"},
        {"english", "TesatProxyBtnHint", "Proxy checker", "Proxy checker"},
        {"english", "NoSuchKey", "", ""},
        // A section-end line is a comment, never a key.
        {"english", "//", "fallback", "fallback"},
    };
    const TLanguageTable &t = TLanguageTable::Builtin();
    for (const TLookupCase &c : cases)
        EXPECT_EQ(t.ReadString(QString::fromUtf8(c.Language), QString::fromUtf8(c.Key), QString::fromUtf8(c.Fallback)),
                  QString::fromUtf8(c.Expected))
            << c.Language << " / " << c.Key;
}

TEST(LanguageTableLookup, TextRulesOnSmallTables) {
    // Writes the byte-order mark and then each UTF-16 unit low byte first, which is how the
    // embedded table is stored.
    auto utf16le = [](const QString &Text) {
        QByteArray b("\xFF\xFE", 2);
        for (QChar c : Text)
            b.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
        return b;
    };
    // The small table checks these rules: surrounding tabs and spaces are trimmed; a commented
    // line is no key; K and k are the same key, so the first value wins; a line without "=" is
    // skipped; a second [alpha] adds nothing; and Languages keeps the first spelling of each name.
    const QString text = QStringLiteral("\t[ Alpha ]\r\n"
                                        "// K = from a comment\r\n"
                                        "\t K \t=\t first value \t\r\n"
                                        "k = second value\r\n"
                                        "Empty =\r\n"
                                        "no equals sign\r\n"
                                        "[alpha]\r\n"
                                        "Other = later section of the same name\r\n"
                                        "[Beta]\r\n"
                                        "K = beta\r\n");
    const TLanguageTable fromUtf16 = TLanguageTable::FromBytes(utf16le(text));
    // The same text as UTF-8 without a byte-order mark must give the same answers.
    const TLanguageTable fromUtf8 = TLanguageTable::FromBytes(text.toUtf8());
    for (const TLanguageTable *t : {&fromUtf16, &fromUtf8}) {
        EXPECT_EQ(t->ReadString(QStringLiteral("ALPHA"), QStringLiteral("k"), QStringLiteral("fb")),
                  QStringLiteral("first value"));
        // A key written with an empty value is there: it gives the empty text, not the fallback.
        EXPECT_EQ(t->ReadString(QStringLiteral("alpha"), QStringLiteral("Empty"), QStringLiteral("fb")), QString());
        EXPECT_EQ(t->ReadString(QStringLiteral("alpha"), QStringLiteral("Other"), QStringLiteral("fb")),
                  QStringLiteral("fb"));
        EXPECT_EQ(t->ReadString(QStringLiteral("beta"), QStringLiteral("K"), QStringLiteral("fb")),
                  QStringLiteral("beta"));
        EXPECT_EQ(t->Languages(), (QStringList{QStringLiteral("Alpha"), QStringLiteral("Beta")}));
    }
    // Bytes that are no table at all give an empty table, and with it every fallback.
    const TLanguageTable junk = TLanguageTable::FromBytes(QByteArray("\x00\xFF\x01garbage", 10));
    EXPECT_EQ(junk.ReadString(QStringLiteral("english"), QStringLiteral("ExitBtn"), QStringLiteral("Exit")),
              QStringLiteral("Exit"));
}

TEST(LanguageTableMessages, EveryLanguageFillsAllFieldsFromItsKeys) {
    // The service variable is unset, so the default site is the one named in the messages.
    TScopedEnv env("RELAYVANE_SERVICE", nullptr);
    const TLanguageTable &t = TLanguageTable::Builtin();
    const QString site = ServiceEndpoints::DefaultServiceBaseUrl() + u'/';
    // The site address written in the table must match the program's default, or the check of
    // endings below would fail in every language.
    EXPECT_EQ(QLatin1String(kLanguageTableSiteAddress) + u'/', site) << "the table names another default site";
    for (int s = 0; s < 6; ++s) {
        const TMessageStrings ms = LoadMessageStrings(kSections[s]);
        QSet<QString> distinct;
        for (const TMessageField &f : kMessages) {
            // The pointer to member selects the field named by the same entry's key.
            const QString &v = ms.*(f.Field);
            EXPECT_EQ(v, t.ReadString(kSections[s], QLatin1String(f.Key), QString())) << f.Key;
            // A message ends with its language's FAQ sentence and the site exactly when its Faq
            // flag is set.
            EXPECT_EQ(v.endsWith(kFaqSentence[s] + site), f.Faq) << kSections[s].toStdString() << " " << f.Key;
            distinct.insert(v);
        }
        // No two messages share a text: a pasted duplicate would show the wrong message.
        EXPECT_EQ(distinct.size(), 32) << kSections[s].toStdString();
    }
    // A capitalised language name finds the lower-case section.
    const TMessageStrings en = LoadMessageStrings(QStringLiteral("English"));
    EXPECT_EQ(en.sTransparent, QStringLiteral("Transparent"));
    EXPECT_EQ(en.sCannotRunTwoCopies,
              QStringLiteral("You cannot run two copies of that program. For more information please refer to FAQ at "
                             "http://127.0.0.1:8731/"));
    EXPECT_EQ(LoadMessageStrings(QStringLiteral("deutsch")).sYes, QStringLiteral("Ja"));
}

TEST(LanguageTableMessages, UnknownLanguageGivesTheEnglishFallbacks) {
    TScopedEnv env("RELAYVANE_SERVICE", nullptr);
    // An unknown language gives the built-in English texts for every message.
    const TMessageStrings ms = LoadMessageStrings(QStringLiteral("klingon"));
    EXPECT_EQ(ms.sElite, QStringLiteral("Elite"));
    EXPECT_EQ(ms.sErrorLoadingData, QStringLiteral("Cannot loading data from server"));
    EXPECT_EQ(ms.sCloseOpera, QStringLiteral("To do this operaton, please close Opera browser first. For more "
                                             "information please refer to FAQ at http://127.0.0.1:8731/"));
    // The fallback of this one closes its own sentence with "!" where the table has ".".
    EXPECT_EQ(ms.sCannotSetupLocalProxy,
              QStringLiteral("Cannot setup local proxy server. Make sure that you entered values in proper format, "
                             "following two formats are allowed: ip:port and user:pass@ip:port! For more information "
                             "please refer to FAQ at http://127.0.0.1:8731/"));
    // Every field has a text: the fallbacks equal the english table except that one "!".
    const TMessageStrings en = LoadMessageStrings(QStringLiteral("english"));
    for (const TMessageField &f : kMessages) {
        if (QLatin1String(f.Key) != QLatin1String("sCannotSetupLocalProxy")) {
            EXPECT_EQ(ms.*(f.Field), en.*(f.Field)) << f.Key;
        }
    }
}

TEST(LanguageTableMessages, FaqSentenceNamesTheCurrentSite) {
    // With a site set in the environment, every FAQ message names that site in place of the
    // default one, both from the table and from the built-in texts.
    TScopedEnv env("RELAYVANE_SERVICE", "http://127.0.0.2:9000/");
    for (const QString &language : {QStringLiteral("español"), QStringLiteral("klingon")}) {
        const TMessageStrings ms = LoadMessageStrings(language);
        for (const TMessageField &f : kMessages) {
            const QString &v = ms.*(f.Field);
            if (f.Faq) {
                EXPECT_TRUE(v.endsWith(QStringLiteral(" http://127.0.0.2:9000/"))) << v.toStdString();
                EXPECT_FALSE(v.contains(QStringLiteral("8731"))) << v.toStdString();
            }
        }
    }
}

TEST(LanguageTableMessages, WindowTitleCarriesTheVersion) {
    // WindowTitle appends " - " and a fixed program name and version to the caption it is given,
    // translated or not.
    EXPECT_EQ(WindowTitle(QStringLiteral("Preferences")), QStringLiteral("Preferences - RVN 3.1.3"));
    EXPECT_EQ(WindowTitle(TLanguageTable::Builtin().ReadString(QStringLiteral("deutsch"),
                                                               QStringLiteral("sTitleChecker"), QString())),
              QStringLiteral("Proxyprüfung - RVN 3.1.3"));
}

} // namespace
