// The list service's form reading, error texts and reply formats, on bytes.

#include "catalogue/Marlo.Common.ProxyList.h"
#include "service/ListService.h"
#include "platform/SysUtils.h"
#include "sourcing/DownloadCountryThread.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/RecordingWarningSink.h"

#include <QSet>
#include <gtest/gtest.h>

namespace {

// A form that parses to no conditions: every field the service reads is "any", except lang, which
// is english, and the numeric fields, which are 0. Each test changes fields from here, so a
// failure points at those fields.
QMap<QString, QString> AnyForm() {
    QMap<QString, QString> f;
    for (const QString &name : ListFormFields())
        f.insert(name, QStringLiteral("any"));
    f[QStringLiteral("lang")] = QStringLiteral("english");
    for (const char *n : {"speed", "ping", "uptime", "uptimeinhours", "interval"})
        f[QLatin1String(n)] = QStringLiteral("0");
    return f;
}

using TCapture = testsupport::RecordingWarningSink;

TEST(ListForm, ReadsTheProgramsValues) {
    QMap<QString, QString> f = AnyForm();
    f["lang"] = "Russian";
    f["cc"] = "de";
    f["ssl"] = "2";
    f["post"] = "1";
    f["speed"] = "10";
    f["port"] = "8080";
    f["ping"] = "15";
    f["type"] = "23";
    f["uptime"] = "70";
    f["uptimeinhours"] = "24";
    f["interval"] = "15";
    TListQuery q;
    // A false result means no error. The expected query fixes the mapping: lang is lowercased, cc
    // uppercased, ssl "2" becomes Https 1, post "1" becomes Post 0, and type "23" sets the
    // Anonymous and Elite bits.
    ASSERT_FALSE(ParseListForm(f, q));
    TListQuery want;
    want.Language = "russian";
    want.CountryCode = "DE";
    want.Https = 1;
    want.Post = 0;
    want.MinSpeed = 10;
    want.Port = 8080;
    want.MaxPing = 15;
    want.TypeMask = (1 << int(TAnonymity::Anonymous)) | (1 << int(TAnonymity::Elite));
    want.MinUptime = 70;
    want.MinUptimeHours = 24;
    want.IntervalMinutes = 15;
    EXPECT_EQ(q, want);
}

TEST(ListForm, AnyAndEmptyMeanNoCondition) {
    // "any" is matched in any case, and an empty value is also no condition; the whole query stays
    // at its defaults.
    for (const char *v : {"", "any", "ANY"}) {
        QMap<QString, QString> f = AnyForm();
        f["cc"] = v;
        f["port"] = v;
        TListQuery q;
        ASSERT_FALSE(ParseListForm(f, q)) << v;
        EXPECT_EQ(q, (TListQuery{})) << v;
    }
}

TEST(ListForm, TypeCodes) {
    const int t = 1 << int(TAnonymity::Transparent), a = 1 << int(TAnonymity::Anonymous),
              e = 1 << int(TAnonymity::Elite);
    // Each digit of the code names one kind (1 transparent, 2 anonymous, 3 elite), and the mask
    // ORs their bits, so "23" gives a | e. "any" gives 0, meaning no filter.
    const std::pair<const char *, int> cases[] = {{"23", a | e}, {"3", e}, {"1", t}, {"2", a}, {"any", 0}};
    for (const auto &[code, mask] : cases) {
        QMap<QString, QString> f = AnyForm();
        f["type"] = code;
        TListQuery q;
        ASSERT_FALSE(ParseListForm(f, q)) << code;
        EXPECT_EQ(q.TypeMask, mask) << code;
    }
}

TEST(ListForm, ProtocolIsAnOptionalField) {
    // Unlike the other fields, protocol may be absent. Values are trimmed and lowercased, and
    // absent, empty or "any" all leave Protocol empty.
    const std::pair<const char *, const char *> cases[] = {
        {nullptr, ""}, {"", ""}, {"any", ""}, {"http", "http"}, {"SOCKS4", "socks4"}, {" socks5 ", "socks5"}};
    for (const auto &[value, want] : cases) {
        QMap<QString, QString> f = AnyForm();
        if (value)
            f["protocol"] = value;
        TListQuery q;
        ASSERT_FALSE(ParseListForm(f, q)) << (value ? value : "(absent)");
        EXPECT_EQ(q.Protocol, want) << (value ? value : "(absent)");
    }
}

TEST(ListForm, UnreadableFormsNameTheField) {
    struct TCase {
        const char *Field;
        const char *Value; // nullptr: the field is left out
        TListError::TKind Kind;
    };
    // Numbers must be whole decimal integers that fit: "1.5" and "99999999999" are not numbers. A
    // port outside 1 to 65535, or a word outside a field's allowed list, is an unknown value. An
    // empty type is an unknown value, not "any".
    const TCase cases[] = {
        {"lang", nullptr, TListError::ekMissingField}, {"interval", nullptr, TListError::ekMissingField},
        {"speed", "fast", TListError::ekNotANumber},   {"ping", "1.5", TListError::ekNotANumber},
        {"uptime", "", TListError::ekNotANumber},      {"uptimeinhours", "99999999999", TListError::ekNotANumber},
        {"port", "http", TListError::ekNotANumber},    {"port", "70000", TListError::ekUnknownValue},
        {"port", "0", TListError::ekUnknownValue},     {"type", "4", TListError::ekUnknownValue},
        {"type", "elite", TListError::ekUnknownValue}, {"type", "", TListError::ekUnknownValue},
        {"ssl", "yes", TListError::ekUnknownValue},    {"post", "3", TListError::ekUnknownValue},
        {"cc", "usa", TListError::ekUnknownValue},     {"cc", "1x", TListError::ekUnknownValue},
        {"format", "xml", TListError::ekUnknownValue}, {"protocol", "socks", TListError::ekUnknownValue},
        {"protocol", "https", TListError::ekUnknownValue}, {"protocol", "5", TListError::ekUnknownValue},
    };
    for (const TCase &c : cases) {
        QMap<QString, QString> f = AnyForm();
        // A null Value removes the field from the otherwise complete form.
        if (c.Value)
            f[c.Field] = c.Value;
        else
            f.remove(c.Field);
        TListQuery q;
        const auto error = ParseListForm(f, q);
        ASSERT_TRUE(error) << c.Field << "=" << (c.Value ? c.Value : "(missing)");
        EXPECT_EQ(error->Kind, c.Kind) << c.Field;
        EXPECT_EQ(error->Field, c.Field);
        // The English text names the rejected field.
        EXPECT_TRUE(ListErrorMessage(*error, "english").contains(c.Field));
    }
}

TEST(ListErrorMessages, SixLanguagesNoBarsEnglishFallback) {
    // The second entry's value holds a bar and a line break. No message may carry them, since the
    // reply separates fields with bars and lines with line breaks.
    const TListError kinds[] = {{TListError::ekMissingField, "cc", {}},
                                {TListError::ekNotANumber, "speed", "x|y\r\nz"},
                                {TListError::ekUnknownValue, "type", "9"},
                                {TListError::ekMalformedForm, {}, {}},
                                {TListError::ekTooLarge, {}, {}}};
    ASSERT_EQ(ServiceLanguages().size(), 6);
    for (const TListError &e : kinds) {
        QSet<QString> texts;
        for (const QString &lang : ServiceLanguages()) {
            const QString m = ListErrorMessage(e, lang);
            EXPECT_FALSE(m.contains(u'|') || m.contains(u'\r') || m.contains(u'\n')) << m.toStdString();
            texts.insert(m);
        }
        // Six distinct texts per kind show that no language silently reuses another's. An unknown
        // language gives English, and language names match in any case.
        EXPECT_EQ(texts.size(), 6) << "each language has its own text";
        EXPECT_EQ(ListErrorMessage(e, "klingon"), ListErrorMessage(e, "english"));
        EXPECT_EQ(ListErrorMessage(e, "GERMAN"), ListErrorMessage(e, "german"));
    }
}

TEST(ErrorReply, TheProgramShowsMessageAndLink) {
    // Message and link are the bar-separated fields after "Error", followed by a closing bar.
    const QByteArray text = ErrorReplyText("Das Feld \"x\" fehlt.", "http://h:1/faq.php");
    EXPECT_EQ(text, QByteArray("Error|Das Feld \"x\" fehlt.|http://h:1/faq.php|"));
    TProxyCollection c;
    TCapture sink;
    c.SetWarningSink(&sink);
    // The program's parser reads this as an error reply: no proxies, and one warning carrying the
    // message and link. The link is checked only as a prefix.
    c.ParseTextVIP(text, nullptr);
    EXPECT_EQ(c.Count(), 0);
    ASSERT_EQ(sink.Calls, 1);
    EXPECT_EQ(sink.Msg, "Das Feld \"x\" fehlt.");
    EXPECT_TRUE(sink.Url.startsWith("http://h:1/faq.php")) << sink.Url.toStdString();
}

TEST(ServiceListFormat, ReadBackByTheProgramsParser) {
    auto make = [](const char *address, int port, const char *code, const char *name, double score) {
        TServiceProxy p;
        p.Address = address;
        p.Port = port;
        p.CountryCode = code;
        p.CountryName = name;
        p.Score = score;
        return p;
    };
    std::vector<TServiceProxy> proxies = {
        make("1.2.3.4", 8080, "KR", "Korea, Republic of", 7.5),
        make("5.6.7.8", 80, "US", "United States", 10),
        make("9.9.9.9", 3128, "", "", 0.3), // no country
        make("8.8.4.4", 1080, "XX", "Odd \"Name\"", 2),
        make("7.7.7.7", 1080, "FR", "France", 4),
    };
    proxies[3].Protocol = ppSocks4;
    proxies[4].Protocol = ppSocks5;
    proxies[4].User = "ann";
    // All five addresses differ, so SetNoDuplicates drops none. The first three keep the default
    // protocol, which the expected text shows as http.
    const QByteArray text = FormatServiceList(proxies);
    // Releases that read five fields find them where they always were; the protocol comes after, then
    // the credentials of a proxy that has them.
    EXPECT_TRUE(text.startsWith("1.2.3.4|8080|KR|\"Korea, Republic of\"|7.5|http\r\n")) << text.constData();
    // A proxy with a user gets two more fields, user then password (empty here), so its line ends
    // in a bar.
    EXPECT_TRUE(text.endsWith("7.7.7.7|1080|FR|\"France\"|4|socks5|616e6e|\r\n")) << text.constData();
    EXPECT_FALSE(text.toLower().contains("error"));

    TProxyCollection c;
    c.SetNoDuplicates(true);
    c.ParseTextVIP(text, nullptr);
    ASSERT_EQ(c.Count(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(c.Items(i)->Protocol(), proxies[i].Protocol) << i;
        EXPECT_EQ(c.Items(i)->IP(), proxies[i].Address);
        EXPECT_EQ(c.Items(i)->Port(), proxies[i].Port);
        EXPECT_EQ(c.Items(i)->CountryCode(), proxies[i].CountryCode);
        EXPECT_EQ(c.Items(i)->Country(), proxies[i].CountryName);
        // The program's rank is half the service's score, so 7.5 reads back as 3.75.
        EXPECT_DOUBLE_EQ(c.Items(i)->Rank(), proxies[i].Score / 2);
        EXPECT_EQ(c.Items(i)->User(), proxies[i].User) << i;
        EXPECT_EQ(c.Items(i)->Password(), proxies[i].Password) << i;
    }
}

// Whatever a user name or password holds, the reply keeps one line per proxy, never reads as an
// error reply, hands the program the credentials exactly, and leaves the first six fields (all that
// older releases read) as they are without credentials.
TEST(ServiceListFormat, CredentialsOfAnyKindRoundTrip) {
    struct TCase {
        const char *Why;
        QString User, Password;
    };
    const TCase cases[] = {
        {"colon and bar", "a:b|c", "p|a:ss"},
        {"line breaks", "line\r\nbreak", "\n"},
        {"blanks, quotes, tab", " \"quoted user\" ", "\t\"\"\t"},
        {"non-ASCII", QStringLiteral("Jürgen Ω 用户"), QStringLiteral("пароль🔑")},
        {"empty password", "ann", ""},
        {"empty user", "", "secret"},
        {"the error word", "error", "Error|x|y|"},
        {"hex-looking", "616e6e", "7C"},
        {"a leading byte-order mark", QStringLiteral("\uFEFFann"), QStringLiteral("\uFEFF")},
        {"control characters and NUL", QString::fromUtf8("a\0b\x01", 4), QStringLiteral("\x7f")},
    };
    TServiceProxy plain;
    plain.Address = "9.8.7.6";
    plain.Port = 1080;
    plain.CountryCode = "DE";
    plain.CountryName = "Germany";
    plain.Score = 6;
    plain.Protocol = ppSocks5;
    const QByteArray plainLine = FormatServiceList({plain});
    // Without credentials a line has six fields and no trailing bar.
    ASSERT_EQ(plainLine, QByteArray("9.8.7.6|1080|DE|\"Germany\"|6|socks5\r\n")); // as before credentials
    for (const TCase &c : cases) {
        TServiceProxy p = plain;
        p.User = c.User;
        p.Password = c.Password;
        const QByteArray text = FormatServiceList({p, plain});
        EXPECT_EQ(text.count("\r\n"), 2) << c.Why;
        // Exactly two CRs and two LFs mean the credentials add no line break of their own.
        EXPECT_EQ(text.count('\r') + text.count('\n'), 4) << c.Why;
        EXPECT_TRUE(text.endsWith("\r\n" + plainLine)) << c.Why;
        EXPECT_FALSE(text.toLower().contains("error")) << c.Why;
        const QStringList fields =
            SplitDelimited(QString::fromUtf8(text.left(text.indexOf('\r'))).replace(u':', u'|'), u'|');
        const QStringList plainFields =
            SplitDelimited(QString::fromUtf8(plainLine.chopped(2)).replace(u':', u'|'), u'|');
        ASSERT_EQ(fields.size(), 8) << c.Why;
        EXPECT_EQ(fields.mid(0, 6), plainFields) << c.Why;

        TProxyCollection list;
        TCapture sink;
        list.SetWarningSink(&sink);
        list.ParseTextVIP(text, nullptr);
        // No warning means a line with "error" or "Error|" in its credentials was not taken for an
        // error reply.
        EXPECT_EQ(sink.Calls, 0) << c.Why;
        ASSERT_EQ(list.Count(), 2) << c.Why;
        EXPECT_EQ(list.Items(0)->User(), c.User) << c.Why;
        EXPECT_EQ(list.Items(0)->Password(), c.Password) << c.Why;
        EXPECT_EQ(list.Items(0)->Protocol(), ppSocks5) << c.Why;
        // The second line, which has no credentials, gets none from the first.
        EXPECT_TRUE(list.Items(1)->User().isEmpty() && list.Items(1)->Password().isEmpty()) << c.Why;
    }
}

TEST(ServiceListFormat, NamesNeverTurnTheListIntoAnErrorReply) {
    TServiceProxy p;
    p.Address = "1.2.3.4";
    p.Port = 80;
    p.CountryCode = "ZZ";
    // "error" sits inside "Terror", yet the list must still parse as one proxy with no warning.
    p.CountryName = "Terror Bay";
    p.Score = 4;
    TProxyCollection c;
    TCapture sink;
    c.SetWarningSink(&sink);
    c.ParseTextVIP(FormatServiceList({p}), nullptr);
    EXPECT_EQ(sink.Calls, 0);
    ASSERT_EQ(c.Count(), 1);
    EXPECT_EQ(c.Items(0)->Country(), "ZZ");
}

TEST(CountryPortList, BlocksAsTheProgramReadsThem) {
    const QByteArray reply =
        FormatCountryPortList({{"DE", "Germany"}, {"KR", "Korea: South"}, {"", "skipped"}}, {80, 8080});
    EXPECT_EQ(
        reply,
        QByteArray("any:Any country\r\nDE:Germany\r\nKR:Korea: South\r\n\r\nany:Any port\r\n80:80\r\n8080:8080\r\n"));
    QStringList countries, ports;
    SplitCountryPortReply(QString::fromUtf8(reply), countries, ports); // the program's own reading
    // The program's reader turns every colon into "=", so "Korea: South" comes back as "Korea=
    // South".
    EXPECT_EQ(countries, QStringList({"any=Any country", "DE=Germany", "KR=Korea= South"}));
    EXPECT_EQ(ports, QStringList({"any=Any port", "80=80", "8080=8080"}));

    countries.clear();
    ports.clear();
    // Empty lists still give each block its "any" entry.
    SplitCountryPortReply(QString::fromUtf8(FormatCountryPortList({}, {})), countries, ports);
    EXPECT_EQ(countries, QStringList({"any=Any country"}));
    EXPECT_EQ(ports, QStringList({"any=Any port"}));
}

} // namespace
