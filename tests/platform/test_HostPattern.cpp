// Host patterns of the per-site rules: what each form matches, what is refused and why, and how a
// typed list is split.

#include "platform/HostPattern.h"

#include <gtest/gtest.h>

namespace {

// Checks THostPattern, the parsed form of one per-site rule entry, and the helpers around it.
// Parse turns text into a name or a network in canonical form, or refuses it with a reason, and
// Matches compares a host against the result. THostPatternList keeps the entries that parse and
// matches a host against any of them. hostpattern::SplitList cuts typed text into entries, and
// FirstInvalid reports the first entry Parse refuses. The tables pair each input with its expected
// result, and every row prints its own text when it fails.
TEST(HostPattern, MatchesTable) {
    const struct {
        const char *Pattern;
        const char *Host;
        bool Matches;
    } cases[] = {
        // A name covers itself and every name under it, in any case, never a look-alike.
        {"example.com", "example.com", true},
        {"example.com", "www.example.com", true},
        {"example.com", "a.b.example.com", true},
        {"example.com", "WWW.Example.COM", true},
        {"Example.COM", "www.example.com", true},
        {"example.com", "example.com.", true},
        {"example.com", "notexample.com", false},
        {"example.com", "example.com.evil.net", false},
        {"example.com", "example.co", false},
        {"www.example.com", "example.com", false},
        // "*." and "." before a name read the same (GNOME's reading).
        {"*.example.com", "example.com", true},
        {"*.example.com", "mail.example.com", true},
        {"*.example.com", "badexample.com", false},
        {".example.com", "mail.example.com", true},
        {".example.com", "example.com", true},
        {"example.com.", "www.example.com", true},
        // Single-label names, as on a LAN.
        {"intranet", "intranet", true},
        {"intranet", "wiki.intranet", true},
        {"intranet", "intranet.lan", false},
        {"localhost", "localhost", true},
        // Names outside ASCII compare in the form browsers send.
        {"bücher.de", "xn--bcher-kva.de", true},
        {"bücher.de", "www.xn--bcher-kva.de", true},
        // Addresses and networks match addresses only; names are not resolved.
        {"192.168.1.10", "192.168.1.10", true},
        {"192.168.1.10", "192.168.1.100", false},
        {"192.168.1.10", "192.168.1.1", false},
        {"10.0.0.0/8", "10.200.3.4", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"10.1.2.3/8", "10.9.9.9", true}, // host bits of the network are ignored
        {"192.168.0.0/16", "192.168.255.255", true},
        {"192.168.0.0/16", "192.169.0.1", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"0.0.0.0/0", "example.com", false},
        {"10.0.0.0/8", "10.example.com", false},
        {"::1", "::1", true},
        {"::1", "[::1]", true},
        {"[::1]", "0:0:0:0:0:0:0:1", true},
        {"fe80::/10", "fe80::1", true},
        {"fe80::/10", "[febf::ffff]", true},
        {"fe80::/10", "fec0::1", false},
        {"fe80::/10", "10.0.0.1", false},
        {"10.0.0.0/8", "::ffff:10.0.0.1", false}, // families are not mixed
    };
    // A fresh pattern for each row; parsing must succeed before matching means anything, hence
    // ASSERT rather than EXPECT.
    for (const auto &c : cases) {
        THostPattern p;
        ASSERT_TRUE(THostPattern::Parse(QString::fromUtf8(c.Pattern), p)) << c.Pattern;
        // Matches takes the host as bytes; the rows show that brackets around IPv6 addresses and a
        // trailing dot on names are accepted on that side.
        EXPECT_EQ(p.Matches(QByteArrayView(c.Host)), c.Matches) << c.Pattern << " ~ " << c.Host;
    }
}

TEST(HostPattern, RefusesWhatIsNoPatternAndSaysWhy) {
    const struct {
        const char *Text;
        const char *Why;
    } cases[] = {
        {"", "an empty entry"},
        {"   ", "an empty entry"},
        {"http://example.com", "without http://"},
        {"https://example.com/path", "without http://"},
        {"example.com:8080", "a port is not part of a host pattern"},
        {"10.0.0.1:3128", "a port is not part of a host pattern"},
        {"*", "a * may only stand at the start"},
        {"*.", "not a host name"},
        {"ex*ample.com", "a * may only stand at the start"},
        {"*.*.example.com", "a * may only stand at the start"},
        {"example..com", "not a host name"},
        {"-example.com", "not a host name"},
        {"example-.com", "not a host name"},
        {"exa mple.com", "one host per entry"},
        {"a.com,b.com", "one host per entry"},
        {"example.com/path", "a network is an address and a prefix length"},
        {"10.0.0.0/33", "a network is an address and a prefix length"},
        {"10.0.0.0/", "a network is an address and a prefix length"},
        {"10.0.0.0/+8", "a network is an address and a prefix length"},
        {"fe80::/129", "a network is an address and a prefix length"},
        {"192.168", "write a network, such as 192.168.0.0/16"},
        {"10.0.0", "write a network, such as 192.168.0.0/16"},
        {"300.1.1.1", "write a network, such as 192.168.0.0/16"},
    };
    // The reason is checked by substring, so the wording around the quoted phrase may change; why
    // is a fresh QString for every row.
    for (const auto &c : cases) {
        THostPattern p;
        QString why;
        EXPECT_FALSE(THostPattern::Parse(QString::fromUtf8(c.Text), p, &why)) << c.Text;
        EXPECT_TRUE(why.contains(QLatin1String(c.Why))) << c.Text << ": " << why.toStdString();
    }
    // A label of 63 letters is a name; one of 64 is not; nor is a name of more than 253.
    THostPattern p;
    // 63 letters is the longest label allowed.
    EXPECT_TRUE(THostPattern::Parse(QString(63, u'a') + QStringLiteral(".com"), p));
    EXPECT_FALSE(THostPattern::Parse(QString(64, u'a') + QStringLiteral(".com"), p));
    QString longName;
    // 26 labels of 9 letters plus their dots make 260 characters, and com brings the name to 263,
    // over the 253 limit while every label stays short.
    for (int i = 0; i < 26; ++i)
        longName += QString(9, u'a') + u'.';
    EXPECT_FALSE(THostPattern::Parse(longName + QStringLiteral("com"), p));
}

TEST(HostPattern, NameAndNetworkAreKeptInTheirCanonicalForm) {
    THostPattern p;
    // Surrounding blanks, the leading *., upper case and the trailing dot are all dropped from the
    // stored name.
    ASSERT_TRUE(THostPattern::Parse(QStringLiteral("  *.Example.COM. "), p));
    EXPECT_TRUE(p.IsName());
    EXPECT_EQ(p.Name(), QByteArray("example.com"));
    EXPECT_TRUE(p.Network().isEmpty());
    ASSERT_TRUE(THostPattern::Parse(QStringLiteral("10.1.2.3/8"), p));
    EXPECT_FALSE(p.IsName());
    EXPECT_EQ(p.Network(), QStringLiteral("10.0.0.0/8"));
    // A bracketed, partly expanded IPv6 address is stored in compressed form with the full /128
    // prefix.
    ASSERT_TRUE(THostPattern::Parse(QStringLiteral("[0:0::1]"), p));
    EXPECT_EQ(p.Network(), QStringLiteral("::1/128"));
}

TEST(HostPatternList, LeavesOutWhatIsNoPatternAndMatchesAnyOfTheRest) {
    THostPatternList list;
    EXPECT_TRUE(list.IsEmpty());
    // An empty list matches nothing.
    EXPECT_FALSE(list.Matches("example.com"));
    list.Assign({QStringLiteral("http://bad/"), QStringLiteral("corp.lan"), QString(), QStringLiteral("10.0.0.0/8")});
    EXPECT_EQ(list.Patterns().size(), 2u);
    EXPECT_TRUE(list.Matches("wiki.corp.lan"));
    EXPECT_TRUE(list.Matches("10.2.3.4"));
    // The dropped URL adds nothing to the list, so the host bad is not matched.
    EXPECT_FALSE(list.Matches("bad"));
    list.Assign({});
    EXPECT_TRUE(list.IsEmpty());
}

TEST(HostPatternText, SplitsLinesCommasAndBlanksAndFindsTheFirstBadEntry) {
    // Newlines, commas, semicolons, spaces and tabs all separate entries, and empty pieces vanish,
    // so "d  e" gives two entries.
    EXPECT_EQ(hostpattern::SplitList(QStringLiteral(" a.com\n\n*.b.org, 10.0.0.0/8;c.lan\r\n  d  e\t")),
              QStringList({QStringLiteral("a.com"), QStringLiteral("*.b.org"), QStringLiteral("10.0.0.0/8"),
                           QStringLiteral("c.lan"), QStringLiteral("d"), QStringLiteral("e")}));
    EXPECT_TRUE(hostpattern::SplitList(QStringLiteral(" \n , ")).isEmpty());
    QString entry, why;
    // FirstInvalid returns false when every entry parses.
    EXPECT_FALSE(hostpattern::FirstInvalid({QStringLiteral("a.com"), QStringLiteral("::1")}, entry, why));
    EXPECT_TRUE(hostpattern::FirstInvalid(
        {QStringLiteral("a.com"), QStringLiteral("a.com:80"), QStringLiteral("http://x")}, entry, why));
    EXPECT_EQ(entry, QStringLiteral("a.com:80"));
    EXPECT_EQ(why, QStringLiteral("a port is not part of a host pattern"));
}

} // namespace
