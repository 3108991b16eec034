// TProgramConfig and its stream: defaults, property order, setters,
// destructor order, the language by system, the worked example, and round trips.

#include "config/ProgramConfig.h"
#include "platform/Compression.h"
#include "tests/config/ConfigTestSupport.h"
#include "tests/config/StreamBytes.h"

#include <QMetaProperty>
#include <gtest/gtest.h>

using namespace configtest;

namespace {

// Collects the names of the properties declared below QObject, in meta-object order; starting the
// loop at QObject's own property count skips inherited ones such as objectName, so only the
// configuration's own properties are compared.
QStringList PublishedNames(const QObject &Obj) {
    QStringList names;
    const QMetaObject *m = Obj.metaObject();
    for (int i = QObject::staticMetaObject.propertyCount(); i < m->propertyCount(); ++i)
        names << QLatin1String(m->property(i).name());
    return names;
}

// The list is compared as an ordered QStringList, so the order of the property declarations is
// part of the contract: the stream writes properties in this order, and moving, adding or renaming
// one fails this test before it changes any file.
TEST(ProgramConfig, PublishedPropertiesInSavingOrder) {
    TProgramConfig c(nullptr, QLocale::English);
    const QStringList table =
        QStringLiteral(
            "Enabled ProxyList ProxyListUser Language Browser Country Port ProxyType SupportSSL SupportCONNECT "
            "SupportPostGet MiniSpeed MaxPing MiniUptime TimeInteval UseListService CustomURL AutoDownloadProxy "
            "AutoDownloadInterval AutoChangeProxy AutoChangeInterval RemoveProxyOnSwitch SortOption KeepHistory "
            "KeepHistoryHours UseLocalProxy LocalProxyIp LocalProxyUserPAss BanedProxy ProxyFilter MiniUptimeHr Sort "
            "ActiveProxyServer GroupBoxVIPState GroupBoxFreeState GroupBoxSettingsState "
            "UseProxyOnlyFor NeverUseProxyFor Failover SocksPort")
            .split(u' ');
    EXPECT_EQ(PublishedNames(c), table);
    // The filter is a nested object with its own published properties; they are listed separately
    // because PublishedNames reads one meta-object only.
    EXPECT_EQ(
        PublishedNames(*c.ProxyFilter()),
        QStringLiteral("Active Country Port ProxyType BotNetProxy HttpsPost HttpPost MaxPing MiniSpeed").split(u' '));
}

// Every default a freshly built configuration must have, with no file loaded. A file lacking a
// property keeps exactly these values, as AFileThatLacksAPropertyKeepsItsDefault checks.
TEST(ProgramConfig, Defaults) {
    TProgramConfig c(nullptr, QLocale::English);
    EXPECT_TRUE(c.Enabled());
    EXPECT_EQ(c.ProxyList()->Count(), 0);
    // Both proxy lists start with NoDuplicates on; the stream writes it as a separate dotted
    // property, ProxyList.NoDuplicates, ahead of the list itself.
    EXPECT_TRUE(c.ProxyList()->NoDuplicates());
    EXPECT_EQ(c.ProxyListUser()->Count(), 0);
    EXPECT_TRUE(c.ProxyListUser()->NoDuplicates());
    EXPECT_EQ(c.Language(), QStringLiteral("english"));
    EXPECT_EQ(c.Browser(), QStringLiteral("all browsers"));
    EXPECT_EQ(c.Country(), QString());
    EXPECT_EQ(c.Port(), QString());
    EXPECT_EQ(c.ProxyType(), QStringLiteral("anonymous or elite"));
    EXPECT_EQ(c.SupportSSL(), QString());
    EXPECT_EQ(c.SupportCONNECT(), QString());
    EXPECT_EQ(c.SupportPostGet(), QString());
    EXPECT_EQ(c.MiniSpeed(), 10);
    EXPECT_EQ(c.MaxPing(), 15);
    EXPECT_EQ(c.MiniUptime(), 70);
    EXPECT_EQ(c.TimeInteval(), 15);
    EXPECT_TRUE(c.UseListService());
    EXPECT_EQ(c.CustomURL(), QStringLiteral("http://"));
    EXPECT_FALSE(c.AutoDownloadProxy());
    EXPECT_EQ(c.AutoDownloadInterval(), 10);
    EXPECT_FALSE(c.AutoChangeProxy());
    EXPECT_EQ(c.AutoChangeInterval(), 5);
    EXPECT_FALSE(c.RemoveProxyOnSwitch());
    // SortOption holds a TProxyCollection enumerator, while Sort below is a separate boolean.
    EXPECT_EQ(c.SortOption(), TProxyCollection::stRating);
    EXPECT_FALSE(c.KeepHistory());
    EXPECT_EQ(c.KeepHistoryHours(), 24);
    EXPECT_FALSE(c.UseLocalProxy());
    EXPECT_EQ(c.LocalProxyIp(), QString());
    EXPECT_EQ(c.LocalProxyUserPAss(), QString());
    EXPECT_EQ(c.BanedProxy()->Count(), 0);
    EXPECT_TRUE(c.ProxyFilter()->Active());
    EXPECT_EQ(c.ProxyFilter()->Country(), QStringLiteral("any"));
    EXPECT_EQ(c.ProxyFilter()->Port(), QStringLiteral("any"));
    EXPECT_EQ(c.ProxyFilter()->ProxyType(), QStringLiteral("any"));
    EXPECT_EQ(c.ProxyFilter()->BotNetProxy(), tsUnknown);
    EXPECT_EQ(c.ProxyFilter()->MaxPing(), 0.0);
    EXPECT_EQ(c.MiniUptimeHr(), 0);
    EXPECT_FALSE(c.Sort());
    EXPECT_EQ(c.ActiveProxyServer(), QString());
    EXPECT_TRUE(c.GroupBoxVIPState());
    EXPECT_FALSE(c.GroupBoxFreeState());
    EXPECT_FALSE(c.GroupBoxSettingsState());
}

// The language default comes from a system language, given either directly to the constructor or,
// for the default constructor, through the source installed by SetSystemLanguageSource. Languages
// without a translation here (Japanese, C, Italian) all fall back to "english".
TEST(ProgramConfig, LanguageBySystem) {
    const struct {
        QLocale::Language System;
        const char *Want;
    } cases[] = {
        {QLocale::German, "deutsch"},        {QLocale::Spanish, "español"},
        {QLocale::French, "française"},      {QLocale::Russian, "русский"},
        {QLocale::Ukrainian, "український"}, {QLocale::English, "english"},
        {QLocale::Japanese, "english"},      {QLocale::C, "english"},
        {QLocale::Italian, "english"},
    };
    for (const auto &c : cases) {
        // Streaming c.Want after a failure names the case, since the loop otherwise reports only
        // the first differing value.
        EXPECT_EQ(TProgramConfig(nullptr, c.System).Language(), QString::fromUtf8(c.Want)) << c.Want;
        // The lambda holds a reference to the array element, which outlives the loop; the source
        // is reset at the end of the test so no later test calls it.
        SetSystemLanguageSource([&] { return c.System; });
        EXPECT_EQ(TProgramConfig().Language(), QString::fromUtf8(c.Want)) << c.Want;
    }
    // An empty function removes the override, after which SystemLanguage answers from
    // QLocale::system again.
    SetSystemLanguageSource({});
    EXPECT_EQ(SystemLanguage(), QLocale::system().language());
}

// The four object-valued properties are owned by the configuration: setters copy the given
// object's contents into the existing object and keep its address, so pointers taken earlier stay
// valid.
TEST(ProgramConfig, ObjectSettersCopyIntoTheOwnedObjects) {
    TProgramConfig c(nullptr, QLocale::English);
    TProxyCollection *owned = c.ProxyList();
    TProxyCollection given;
    // AddProxy returns the record it appended, so the country can be set on it directly.
    AddProxy(given, QStringLiteral("1.2.3.4"), 8080, 2.75)->SetCountry(QStringLiteral("Germany"));
    c.SetProxyList(&given);
    EXPECT_EQ(c.ProxyList(), owned);
    ASSERT_EQ(c.ProxyList()->Count(), 1);
    EXPECT_EQ(c.ProxyList()->Items(0)->Country(), QStringLiteral("Germany"));
    // Changing the source's record and adding a second one after the copy leaves the configuration
    // at one record in Germany, which shows that the records themselves are copied, not shared.
    given.Items(0)->SetCountry(QStringLiteral("France"));
    AddProxy(given, QStringLiteral("5.6.7.8"), 80);
    EXPECT_EQ(c.ProxyList()->Count(), 1);
    EXPECT_EQ(c.ProxyList()->Items(0)->Country(), QStringLiteral("Germany"));

    // ProxyListUser now receives the two-record collection, confirming that each setter copies
    // whatever the source holds at the time of the call.
    c.SetProxyListUser(&given);
    EXPECT_EQ(c.ProxyListUser()->Count(), 2);

    TStringList lines;
    lines.Add(QStringLiteral("a=1"));
    TStringList *ownedLines = c.BanedProxy();
    c.SetBanedProxy(&lines);
    // A line added after the copy must not appear, because BanedProxy received only the single
    // "a=1" line.
    lines.Add(QStringLiteral("b=2"));
    EXPECT_EQ(c.BanedProxy(), ownedLines);
    EXPECT_EQ(c.BanedProxy()->Strings(), QStringList{QStringLiteral("a=1")});

    TProxyFilter filter;
    filter.SetActive(false);
    filter.SetCountry(QStringLiteral("US"));
    filter.SetMaxPing(3);
    TProxyFilter *ownedFilter = c.ProxyFilter();
    c.SetProxyFilter(&filter);
    // Active, Country and MaxPing come across, and the later switch to DE stays in the local
    // filter only.
    filter.SetCountry(QStringLiteral("DE"));
    EXPECT_EQ(c.ProxyFilter(), ownedFilter);
    EXPECT_FALSE(c.ProxyFilter()->Active());
    EXPECT_EQ(c.ProxyFilter()->Country(), QStringLiteral("US"));
    EXPECT_EQ(c.ProxyFilter()->MaxPing(), 3.0);

    // Through the meta-object too: the property write copies.
    TProxyCollection other;
    AddProxy(other, QStringLiteral("9.9.9.9"), 99);
    c.setProperty("ProxyList", QVariant::fromValue(&other));
    EXPECT_EQ(c.ProxyList(), owned);
    EXPECT_EQ(c.ProxyList()->Items(0)->IP(), QStringLiteral("9.9.9.9"));

    // A null source is refused with EAssignError rather than clearing the list.
    EXPECT_THROW(c.SetProxyList(nullptr), EAssignError);
}

// The destroyed signal records each owned object as it is freed; order is declared outside the
// block so it outlives c. The expected order is the reverse of the property order: ProxyFilter
// first, ProxyList last.
TEST(ProgramConfig, DestructorFreesInTheSpecsOrder) {
    QStringList order;
    {
        TProgramConfig c(nullptr, QLocale::English);
        auto watch = [&](QObject *o, const char *name) {
            QObject::connect(o, &QObject::destroyed, [&order, name] { order << QLatin1String(name); });
        };
        watch(c.ProxyList(), "ProxyList");
        watch(c.ProxyListUser(), "ProxyListUser");
        watch(c.BanedProxy(), "BanedProxy");
        watch(c.ProxyFilter(), "ProxyFilter");
    }
    EXPECT_EQ(order, QStringLiteral("ProxyFilter BanedProxy ProxyListUser ProxyList").split(u' '));
}

// ---------------------------------------------------------------------------------------------
// The stream of a configuration

TEST(ProgramConfigStream, WorkedExampleByteForByte) {
    // Enabled must be true for the expected bytes below, which write it explicitly; the test stops
    // if the default changes.
    TProgramConfig c(nullptr, QLocale::English);
    ASSERT_TRUE(c.Enabled());
    AddProxy(*c.ProxyList(), QStringLiteral("1.2.3.4"), 8080, 2.75);
    TBytes want;
    // Each property name is preceded by its length byte, e.g. 0x07 before the seven letters of
    // "Enabled" and 0x16, that is 22, before "ProxyList.NoDuplicates".
    want.Raw("TPF0").Byte(0x0E).Raw("TProgramConfig").Byte(0x00);
    want.Byte(0x07).Raw("Enabled").Byte(0x09);
    want.Byte(0x16).Raw("ProxyList.NoDuplicates").Byte(0x09);
    want.Byte(0x09).Raw("ProxyList").Byte(0x0E);
    // Inside the collection each record opens with this byte, as the hand-built record in
    // AFailedLoadChangesNothing also does.
    want.Byte(0x01);
    want.Byte(0x04).Raw("Rank").Hex("05 00 00 00 00 00 00 00 B0 00 40");
    want.Byte(0x02).Raw("IP").Byte(0x06).Byte(0x07).Raw("1.2.3.4");
    want.Byte(0x04).Raw("Port").Hex("03 90 1F");
    // Each of the nine state flags of the record is written by name with the identifier tsUnknown,
    // even though that is its value in a fresh record.
    for (const char *tri :
         {"Alive", "Tranparent", "Anonymous", "Elite", "Botnet", "HttpGet", "HttpPost", "HttpsGet", "HttpsPost"})
        want.Name(tri).Byte(0x07).Byte(0x09).Raw("tsUnknown");
    want.Byte(0x05).Raw("Speed").Hex("05 00 00 00 00 00 00 00 80 FF BF");
    want.Byte(0x04).Raw("Ping").Hex("05 00 00 00 00 00 00 00 80 FF BF");
    // Tested is written as false (0x08, as in FailoverIsWrittenOnlyWhenTurnedOff), and it is the
    // last field of a plain HTTP record with no credentials.
    want.Byte(0x06).Raw("Tested").Byte(0x08);
    // Two end markers close the record and then the list, the same End().End() pattern used in
    // AFailedLoadChangesNothing.
    want.Byte(0x00).Byte(0x00);
    // ProxyListUser is empty, yet its NoDuplicates and the collection's opening are still written.
    want.Byte(0x1A).Raw("ProxyListUser.NoDuplicates").Byte(0x09);
    want.Byte(0x0D).Raw("ProxyListUser").Byte(0x0E);
    const QByteArray stream = WriteComponent(c);
    // Only the prefix up to the opening of ProxyListUser is pinned byte for byte; the rest of the
    // stream is covered by the round-trip tests.
    EXPECT_EQ(stream.left(want.Bytes().size()).toHex(' '), want.Bytes().toHex(' '));
    // ... and the file is the zlib stream of exactly this, at level 9.
    const QByteArray file = c.SaveToBytes();
    EXPECT_EQ(file.left(2).toHex(' '), "78 da");
    // Saving is compression of WriteComponent's output and nothing more, so inflating the file
    // must give back exactly the same stream.
    EXPECT_EQ(ZInflate(file, qsizetype(1) << 30), stream);
}

TEST(ProgramConfigStream, DefaultConfigurationRoundTrip) {
    // saved takes "deutsch" from a German system and loaded starts as "english"; matching
    // afterwards shows that Language is written to the file even when it only holds the
    // system-derived default.
    SetSystemLanguageSource([] { return QLocale::German; });
    TProgramConfig saved;
    SetSystemLanguageSource([] { return QLocale::English; });
    TProgramConfig loaded;
    // The override is removed before the checks so a failing assertion does not leave it set for
    // later tests.
    SetSystemLanguageSource({});
    ASSERT_EQ(saved.Language(), QStringLiteral("deutsch"));
    loaded.LoadFromBytes(saved.SaveToBytes());
    EXPECT_EQ(Describe(loaded), Describe(saved));
    EXPECT_EQ(loaded.Language(), QStringLiteral("deutsch"));
}

// ChangeEverything moves every property away from its default; the ASSERT_NE guards against a
// helper that changes nothing, which would make the round trip pass trivially.
TEST(ProgramConfigStream, EveryPropertyChangedRoundTrip) {
    TProgramConfig saved(nullptr, QLocale::English);
    ChangeEverything(saved);
    TProgramConfig loaded(nullptr, QLocale::English);
    ASSERT_NE(Describe(loaded), Describe(saved));
    loaded.LoadFromBytes(saved.SaveToBytes());
    // Comparing std::string gives readable gtest output for the long Describe texts.
    EXPECT_EQ(Describe(loaded).toStdString(), Describe(saved).toStdString());
    // Spot checks of the kinds of value.
    EXPECT_EQ(loaded.Language(), QStringLiteral("русский"));
    EXPECT_EQ(loaded.ProxyList()->Items(1)->Country(), QStringLiteral("Россия"));
    // INT_MIN is written as -2147483647 - 1 because the literal 2147483648 does not fit in an int;
    // the extreme value checks that the full signed range survives the stream.
    EXPECT_EQ(loaded.KeepHistoryHours(), -2147483647 - 1);
    EXPECT_EQ(loaded.SortOption(), TProxyCollection::stPort);
    EXPECT_EQ(loaded.ProxyFilter()->MiniSpeed(), 10.25);
    EXPECT_EQ(loaded.BanedProxy()->Strings(),
              QStringList({QStringLiteral("10.0.0.1:3128=46000.5"), QStringLiteral("10.0.0.2:3129=46000.75")}));
    EXPECT_FALSE(loaded.ProxyList()->NoDuplicates());
    EXPECT_EQ(loaded.ProxyListUser()->Items(0)->Speed(), -2.0);
}

TEST(ProgramConfigStream, HttpOnlyFileIsByteIdenticalAfterLoadAndSave) {
    // A file of a program that knew nothing of SOCKS: every kind of value, no protocol anywhere.
    TProgramConfig saved(nullptr, QLocale::English);
    ChangeEverything(saved);
    const QByteArray file = saved.SaveToBytes();
    const QByteArray stream = ZInflate(file, qsizetype(1) << 30);
    // Searched with their length bytes, so only property names match and not text that merely
    // contains these words.
    for (const char *name : {"\x08Protocol", "\x04User", "\x08Password"})
        EXPECT_FALSE(stream.contains(name)) << name;
    TProgramConfig loaded(nullptr, QLocale::English);
    loaded.LoadFromBytes(file);
    // A record with no Protocol in the stream reads back as ppHttp.
    for (int i = 0; i < loaded.ProxyList()->Count(); ++i)
        EXPECT_EQ(loaded.ProxyList()->Items(i)->Protocol(), ppHttp);
    // Saving again gives the same bytes, so loading adds no protocol or credential fields to
    // HTTP-only records.
    EXPECT_EQ(loaded.SaveToBytes().toHex(' '), file.toHex(' '));
}

TEST(ProgramConfigStream, FailoverIsWrittenOnlyWhenTurnedOff) {
    // The property's name as the stream writes it: its length, then the name.
    const QByteArray name = QByteArray(1, 8) + "Failover";
    // On by default and absent from the file then: a file saved before the setting existed
    // reads as on, and saves byte for byte as it was.
    TProgramConfig saved(nullptr, QLocale::English);
    // Failover is on by default and is written only when false, so default files do not carry it
    // at all.
    EXPECT_TRUE(saved.Failover());
    const QByteArray file = saved.SaveToBytes();
    EXPECT_FALSE(ZInflate(file, qsizetype(1) << 30).contains(name));
    TProgramConfig loaded(nullptr, QLocale::English);
    loaded.LoadFromBytes(file);
    EXPECT_TRUE(loaded.Failover());
    EXPECT_EQ(loaded.SaveToBytes().toHex(' '), file.toHex(' '));
    // Turned off, it is written (the value false is 08) and read back.
    saved.SetFailover(false);
    const QByteArray off = saved.SaveToBytes();
    // The name followed directly by 0x08 confirms that the value false comes right after the
    // property name.
    EXPECT_TRUE(ZInflate(off, qsizetype(1) << 30).contains(name + '\x08'));
    TProgramConfig back(nullptr, QLocale::English);
    back.LoadFromBytes(off);
    EXPECT_FALSE(back.Failover());
}

TEST(ProgramConfigStream, TheSocksListenerPortIsWrittenOnlyWhenSet) {
    TProgramConfig c(nullptr, QLocale::English);
    // A SocksPort of 0 means the listener is off and keeps the property out of the stream; 1080
    // brings it in with its nine-character name prefix.
    EXPECT_EQ(c.SocksPort(), 0);
    const QByteArray off = c.SaveToBytes();
    EXPECT_FALSE(ZInflate(off, qsizetype(1) << 30).contains("SocksPort")) << "off leaves files as they were";
    c.SetSocksPort(1080);
    const QByteArray on = c.SaveToBytes();
    EXPECT_TRUE(ZInflate(on, qsizetype(1) << 30).contains("\x09SocksPort"));
    TProgramConfig loaded(nullptr, QLocale::English);
    loaded.LoadFromBytes(on);
    EXPECT_EQ(loaded.SocksPort(), 1080);
    TProgramConfig older(nullptr, QLocale::English);
    older.LoadFromBytes(off);
    EXPECT_EQ(older.SocksPort(), 0) << "a file without it is a relay without the listener";
}

TEST(ProgramConfigStream, SocksRecordsKeepProtocolAndCredentials) {
    TProgramConfig saved(nullptr, QLocale::English);
    AddProxy(*saved.ProxyList(), QStringLiteral("10.0.0.1"), 3128); // plain HTTP beside them
    TProxtData *five = AddProxy(*saved.ProxyList(), QStringLiteral("10.0.0.2"), 1080);
    five->SetProtocol(ppSocks5);
    // A Cyrillic user name goes out with the Wide tag, while the ASCII password uses the plain
    // String tag.
    five->SetUser(QStringLiteral("пользователь"));
    five->SetPassword(QStringLiteral("p:ss@w0rd"));
    TProxtData *four = AddProxy(*saved.ProxyListUser(), QStringLiteral("10.0.0.3"), 1081);
    four->SetProtocol(ppSocks4);
    four->SetUser(QStringLiteral("ident"));
    TProxtData *http = AddProxy(*saved.ProxyListUser(), QStringLiteral("10.0.0.4"), 8080);
    // An HTTP record may still carry a password; then only Password follows Tested, with no
    // Protocol entry.
    http->SetPassword(QStringLiteral("only-a-password"));

    const QByteArray stream = WriteComponent(saved);
    // After Tested, only what differs from the defaults, with the usual tags.
    EXPECT_TRUE(stream.contains(TBytes()
                                    .Name("Tested")
                                    .False()
                                    .Name("Protocol")
                                    .Ident("ppSocks5")
                                    .Name("User")
                                    .Wide(QStringLiteral("пользователь"))
                                    .Name("Password")
                                    .String("p:ss@w0rd")
                                    .End()
                                    .Bytes()));
    EXPECT_TRUE(stream.contains(
        TBytes().Name("Tested").False().Name("Protocol").Ident("ppSocks4").Name("User").String("ident").End().Bytes()));
    EXPECT_TRUE(stream.contains(TBytes().Name("Tested").False().Name("Password").String("only-a-password").End().Bytes()));
    // Exactly two Protocol entries, one per SOCKS record, which shows that neither HTTP record
    // writes one.
    EXPECT_EQ(stream.count("Protocol"), 2);

    TProgramConfig loaded(nullptr, QLocale::English);
    loaded.LoadFromBytes(saved.SaveToBytes());
    EXPECT_EQ(Describe(loaded).toStdString(), Describe(saved).toStdString());
    EXPECT_EQ(loaded.ProxyList()->Items(0)->Protocol(), ppHttp);
    EXPECT_EQ(loaded.ProxyList()->Items(1)->Protocol(), ppSocks5);
    EXPECT_EQ(loaded.ProxyList()->Items(1)->User(), QStringLiteral("пользователь"));
    EXPECT_EQ(loaded.ProxyList()->Items(1)->Password(), QStringLiteral("p:ss@w0rd"));
    EXPECT_EQ(loaded.ProxyListUser()->Items(0)->Protocol(), ppSocks4);
    EXPECT_EQ(loaded.ProxyListUser()->Items(1)->Password(), QStringLiteral("only-a-password"));
    // The compressed files themselves match, so the reload changes nothing in how the records are
    // written.
    EXPECT_EQ(loaded.SaveToBytes(), saved.SaveToBytes());
}

TEST(ProgramConfigStream, PerSiteRulesAreWrittenOnlyWhenSetAndComeBack) {
    // Without rules nothing of them is in the file: a file of an older program loads and saves to
    // the same bytes.
    TProgramConfig plain(nullptr, QLocale::English);
    // ChangeEverything leaves both rule lists empty, and an empty list is left out entirely, so
    // files without rules keep their exact bytes.
    ChangeEverything(plain);
    const QByteArray plainStream = WriteComponent(plain);
    EXPECT_FALSE(plainStream.contains("UseProxyOnlyFor"));
    EXPECT_FALSE(plainStream.contains("NeverUseProxyFor"));
    TProgramConfig reloaded(nullptr, QLocale::English);
    reloaded.LoadFromBytes(plain.SaveToBytes());
    EXPECT_TRUE(reloaded.UseProxyOnlyFor().isEmpty());
    EXPECT_TRUE(reloaded.NeverUseProxyFor().isEmpty());
    EXPECT_EQ(reloaded.SaveToBytes(), plain.SaveToBytes());

    // With rules: after the panel states, as lists of texts, each with its usual tag.
    TProgramConfig saved(nullptr, QLocale::English);
    ChangeEverything(saved);
    // The three entries come out in order, with the non-ASCII host under the Utf8 tag and the
    // others as plain strings, right after GroupBoxSettingsState.
    saved.SetNeverUseProxyFor({QStringLiteral("intranet.lan"), QStringLiteral("bücher.de"), QStringLiteral("::1")});
    const QByteArray stream = WriteComponent(saved);
    EXPECT_TRUE(stream.contains(TBytes()
                                    .Name("GroupBoxSettingsState")
                                    .True()
                                    .Name("NeverUseProxyFor")
                                    .Byte(1)
                                    .String("intranet.lan")
                                    .Utf8(QStringLiteral("bücher.de"))
                                    .String("::1")
                                    .End()
                                    .Bytes()));
    // UseProxyOnlyFor is still empty when this stream is taken; it is set only afterwards so that
    // the round trip below covers both lists.
    EXPECT_FALSE(stream.contains("UseProxyOnlyFor"));
    saved.SetUseProxyOnlyFor({QStringLiteral("*.example.org"), QStringLiteral("10.0.0.0/8")});
    TProgramConfig loaded(nullptr, QLocale::English);
    loaded.LoadFromBytes(saved.SaveToBytes());
    EXPECT_EQ(loaded.UseProxyOnlyFor(), saved.UseProxyOnlyFor());
    EXPECT_EQ(loaded.NeverUseProxyFor(), saved.NeverUseProxyFor());
    EXPECT_EQ(Describe(loaded).toStdString(), Describe(saved).toStdString());
    EXPECT_EQ(loaded.SaveToBytes(), saved.SaveToBytes());
}

// Cyrillic "русский" is written with the Wide tag and "español" with the Utf8 tag; ReadComponent
// reads the uncompressed stream straight into back, and both texts must return unchanged.
TEST(ProgramConfigStream, NonAsciiTextsUseTheirTags) {
    TProgramConfig c(nullptr, QLocale::Russian);
    c.SetBrowser(QStringLiteral("español"));
    const QByteArray s = WriteComponent(c);
    EXPECT_TRUE(s.contains(TBytes().Name("Language").Wide(QStringLiteral("русский")).Bytes()));
    EXPECT_TRUE(s.contains(TBytes().Name("Browser").Utf8(QStringLiteral("español")).Bytes()));
    TProgramConfig back(nullptr, QLocale::English);
    ReadComponent(s, back);
    EXPECT_EQ(back.Language(), QStringLiteral("русский"));
    EXPECT_EQ(back.Browser(), QStringLiteral("español"));
}

// A speed, ping or rank of zero is left out of the record. On reading, a missing Speed or Ping
// becomes -1 while a missing Rank stays 0, so zero speed and ping do not survive a round trip.
TEST(ProgramConfigStream, ZeroSpeedOrPingIsNotWrittenAndComesBackAsMinusOne) {
    TProgramConfig c(nullptr, QLocale::English);
    TProxtData *p = AddProxy(*c.ProxyList(), QStringLiteral("1.2.3.4"), 8080);
    p->SetSpeed(0);
    p->SetPing(0);
    const QByteArray s = WriteComponent(c);
    EXPECT_FALSE(s.contains(QByteArray("\x05Speed", 6)));
    EXPECT_FALSE(s.contains(QByteArray("\x04Ping", 5)));
    // The five-byte form with the length prefix avoids matching "Rank" inside other text.
    EXPECT_FALSE(s.contains(QByteArray("\x04Rank", 5))); // rank 0 likewise
    TProgramConfig back(nullptr, QLocale::English);
    back.LoadFromBytes(c.SaveToBytes());
    ASSERT_EQ(back.ProxyList()->Count(), 1);
    EXPECT_EQ(back.ProxyList()->Items(0)->Speed(), -1.0);
    EXPECT_EQ(back.ProxyList()->Items(0)->Ping(), -1.0);
    EXPECT_EQ(back.ProxyList()->Items(0)->Rank(), 0.0);
}

// clang-format off (the bytes stay laid out record by record)
TEST(ProgramConfigStream, HistoryIsWrittenOnlyWithLines) {
    // An empty ban list writes nothing, not even its name.
    TProgramConfig c(nullptr, QLocale::English);
    EXPECT_FALSE(WriteComponent(c).contains("BanedProxy"));
    c.BanedProxy()->Add(QStringLiteral("1.1.1.1:80=45000"));
    c.BanedProxy()->Add(QStringLiteral("2.2.2.2:80=45001"));
    c.BanedProxy()->Add(QStringLiteral("0.0.0.0:1=1"));
    const QByteArray s = WriteComponent(c);
    // With lines the list is written as BanedProxy.Strings, each line a separate string between
    // the list opening and its end marker.
    EXPECT_TRUE(s.contains(TBytes()
                               .Name("BanedProxy.Strings")
                               .Byte(1)
                               .String("1.1.1.1:80=45000")
                               .String("2.2.2.2:80=45001")
                               .String("0.0.0.0:1=1")
                               .End()
                               .Bytes()));
    TProgramConfig back(nullptr, QLocale::English);
    // A line already present in back is dropped: loading replaces the list rather than appending
    // to it.
    back.BanedProxy()->Add(QStringLiteral("replaced"));
    back.LoadFromBytes(c.SaveToBytes());
    EXPECT_EQ(back.BanedProxy()->Strings(), c.BanedProxy()->Strings());
}
// clang-format on

TEST(ProgramConfigStream, EmptyCollectionValueLeavesTheList) {
    // A default configuration still writes both collections, empty as they are. Loading that empty
    // collection value leaves the lists in memory untouched, unlike BanedProxy, whose loaded lines
    // replace the old ones.
    const QByteArray emptyLists = TProgramConfig(nullptr, QLocale::English).SaveToBytes();
    TProgramConfig c(nullptr, QLocale::English);
    AddProxy(*c.ProxyList(), QStringLiteral("1.2.3.4"), 80);
    AddProxy(*c.ProxyListUser(), QStringLiteral("5.6.7.8"), 81);
    c.LoadFromBytes(emptyLists);
    ASSERT_EQ(c.ProxyList()->Count(), 1);
    EXPECT_EQ(c.ProxyList()->Items(0)->AsString(), QStringLiteral("1.2.3.4:80"));
    ASSERT_EQ(c.ProxyListUser()->Count(), 1);
    EXPECT_EQ(c.ProxyListUser()->Items(0)->AsString(), QStringLiteral("5.6.7.8:81"));
}

// ProxyExists must find a loaded record by IP and port, so loading has to build the same duplicate
// index that adding does; the other port must not match.
TEST(ProgramConfigStream, LoadedRecordsAreIndexedForDuplicates) {
    TProgramConfig c(nullptr, QLocale::English);
    AddProxy(*c.ProxyList(), QStringLiteral("1.2.3.4"), 8080);
    TProgramConfig back(nullptr, QLocale::English);
    back.LoadFromBytes(c.SaveToBytes());
    EXPECT_TRUE(back.ProxyList()->ProxyExists(QStringLiteral("1.2.3.4"), 8080));
    EXPECT_FALSE(back.ProxyList()->ProxyExists(QStringLiteral("1.2.3.4"), 8081));
}

// clang-format off (the bytes stay laid out record by record)
TEST(ProgramConfigStream, AFileThatLacksAPropertyKeepsItsDefault) {
    // The hand-built file holds only Enabled and MaxPing, so everything else, Language included,
    // keeps the constructor's value; the French system gives "française".
    TProgramConfig c(nullptr, QLocale::French);
    c.LoadFromBytes(
        ZCompress(TBytes().Header("TProgramConfig").Name("Enabled").False().Name("MaxPing").Int8(3).End().End()));
    EXPECT_FALSE(c.Enabled());
    EXPECT_EQ(c.MaxPing(), 3);
    TProgramConfig defaults(nullptr, QLocale::French);
    defaults.SetEnabled(false);
    defaults.SetMaxPing(3);
    // Describe of a default object with the same two changes must match, which proves that no
    // other property was reset by the load.
    EXPECT_EQ(Describe(c), Describe(defaults));
    EXPECT_EQ(c.Language(), QStringLiteral("française"));
}
// clang-format on

// clang-format off (the bytes stay laid out record by record)
TEST(ProgramConfigStream, AFailedLoadChangesNothing) {
    // The stream starts with valid properties, a ProxyList record and Language before reaching an
    // unknown name. EReadError is thrown, and none of what was read before it may reach the
    // configuration.
    TProgramConfig c(nullptr, QLocale::English);
    ChangeEverything(c);
    const QString before = Describe(c);
    const QByteArray bad = ZCompress(TBytes()
                                         .Header("TProgramConfig")
                                         .Name("Enabled")
                                         .True()
                                         .Name("ProxyList")
                                         .Byte(14)
                                         .Byte(1)
                                         .Name("IP")
                                         .String("6.6.6.6")
                                         .End()
                                         .End()
                                         .Name("Language")
                                         .String("english")
                                         .Name("NoSuchProperty")
                                         .True()
                                         .End()
                                         .End());
    EXPECT_THROW(c.LoadFromBytes(bad), EReadError);
    EXPECT_EQ(Describe(c).toStdString(), before.toStdString());
}
// clang-format on

} // namespace
