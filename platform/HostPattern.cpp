/*
 * Parses the host patterns of the per-site rules and tests request hosts against them. Parse sorts
 * each entry into one of two shapes. An address pattern is kept as masked network-order bytes with
 * a prefix length; a name pattern is kept as a lower-case ASCII domain with FPrefix at -1. Matches
 * picks the comparison by FPrefix. THostPatternList keeps only the entries that parse, and the
 * hostpattern helpers split typed text into entries and report the first that fails.
 */
#include "platform/HostPattern.h"

#include <QRegularExpression>
#include <QUrl>
#include <arpa/inet.h>
#include <cstring>

namespace {

/// Host as address bytes (4 or 16), brackets around an IPv6 address allowed; empty when it is none.
QByteArray AddressBytes(QByteArrayView Host) {
    // Brackets are removed before the length check, so "[::1]" and "::1" give the same 16 bytes.
    if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']')
        Host = Host.sliced(1, Host.size() - 2);
    // The 64-character limit leaves room for the terminating zero in the 65-byte buffer that
    // inet_pton reads.
    if (Host.isEmpty() || Host.size() > 64)
        return {};
    char text[65];
    std::memcpy(text, Host.data(), size_t(Host.size()));
    text[Host.size()] = 0;
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, text, bytes) == 1)
        return QByteArray(reinterpret_cast<const char *>(bytes), 4);
    // IPv6 is tried only when there is a colon, so a plain name never reaches the second
    // conversion.
    if (std::memchr(text, ':', size_t(Host.size())) && ::inet_pton(AF_INET6, text, bytes) == 1)
        return QByteArray(reinterpret_cast<const char *>(bytes), 16);
    return {};
}

/// Address with every bit after the first Bits cleared.
QByteArray Masked(QByteArray Address, int Bits) {
    for (int i = 0; i < Address.size(); ++i) {
        // keep is how many leading bits of byte i survive. With Bits 11, byte 0 keeps 8, byte 1
        // keeps 3 and every later byte keeps 0. 0xFF00 >> 3 is 0x1FE0, whose low byte 0xE0 keeps
        // the top three bits.
        const int keep = qBound(0, Bits - i * 8, 8);
        Address[i] = char(quint8(Address[i]) & quint8(0xFF00 >> keep));
    }
    return Address;
}

bool Fail(QString *Why, const QString &Text) {
    if (Why)
        *Why = Text;
    return false;
}

} // namespace

bool THostPattern::Parse(const QString &Text, THostPattern &Pattern, QString *Why) {
    const QString t = Text.trimmed();
    if (t.isEmpty())
        return Fail(Why, QStringLiteral("an empty entry"));
    if (t.contains(QLatin1String("://")))
        return Fail(Why, QStringLiteral("write the host alone, without http:// or another scheme"));
    if (t.contains(QRegularExpression(QStringLiteral("[\\s,;]"))))
        return Fail(Why, QStringLiteral("one host per entry"));
    THostPattern p;
    const qsizetype slash = t.indexOf(u'/');
    if (slash >= 0) {
        const QByteArray address = AddressBytes(t.left(slash).toLatin1());
        bool ok = false;
        const int bits = t.mid(slash + 1).toInt(&ok);
        if (address.isEmpty() || !ok || bits < 0 || bits > address.size() * 8 || t.mid(slash + 1).startsWith(u'+'))
            return Fail(Why, QStringLiteral("a network is an address and a prefix length, such as 10.0.0.0/8"));
        p.FPrefix = bits;
        p.FAddress = Masked(address, bits);
        Pattern = p;
        return true;
    }
    // Latin-1 and UTF-8 give the same bytes only for pure ASCII text, so addresses are looked for
    // only in ASCII entries; the others go on as names.
    if (t.toLatin1() == t.toUtf8()) {
        const QByteArray address = AddressBytes(t.toLatin1());
        if (!address.isEmpty()) {
            // A single address is a network with every bit kept, so Matches compares it the same
            // way as a range.
            p.FPrefix = int(address.size()) * 8;
            p.FAddress = address;
            Pattern = p;
            return true;
        }
    }
    // Any address with a colon has already been taken above, so a colon left here means
    // "host:port".
    if (t.contains(u':'))
        return Fail(Why, QStringLiteral("a port is not part of a host pattern"));
    QString name = t;
    // Both leading forms reduce to the bare domain, and Matches also accepts the domain itself. So
    // "*.example.com", ".example.com" and "example.com" behave alike.
    if (name.startsWith(QLatin1String("*.")))
        name.remove(0, 2);
    else if (name.startsWith(u'.'))
        name.remove(0, 1);
    if (name.contains(u'*'))
        return Fail(Why, QStringLiteral("a * may only stand at the start, as in *.example.com"));
    if (name.endsWith(u'.'))
        name.chop(1);
    const QByteArray ace = QUrl::toAce(name).toLower();
    // Each label must be 1 to 63 letters, digits, "_" or "-", not starting or ending with "-", and
    // the whole name at most 253 bytes. An empty label, as in "a..b", fails.
    static const QRegularExpression label(QStringLiteral("^[a-z0-9_]([a-z0-9_-]{0,61}[a-z0-9_])?$"));
    const QList<QByteArray> labels = ace.split('.');
    bool good = !ace.isEmpty() && ace.size() <= 253;
    for (const QByteArray &l : labels)
        good = good && label.match(QString::fromLatin1(l)).hasMatch();
    if (!good)
        return Fail(Why, QStringLiteral("not a host name"));
    // "192.168" or "10.0.0" looks like the start of an address, which names never match.
    bool numeric = true;
    for (char c : labels.last())
        numeric = numeric && c >= '0' && c <= '9';
    if (numeric)
        return Fail(Why,
                    QStringLiteral("not an address; for a range of addresses write a network, such as 192.168.0.0/16"));
    p.FName = ace;
    Pattern = p;
    return true;
}

bool THostPattern::Matches(QByteArrayView Host) const {
    if (FPrefix >= 0) {
        const QByteArray address = AddressBytes(Host);
        // A host of the other address family never matches: an IPv4 pattern rejects every IPv6
        // host.
        return address.size() == FAddress.size() && Masked(address, FPrefix) == FAddress;
    }
    // Host is compared as given, not converted to its ASCII form; only the trailing root dot is
    // dropped.
    if (Host.endsWith('.'))
        Host.chop(1);
    if (Host.size() < FName.size())
        return false;
    const QByteArrayView tail = Host.sliced(Host.size() - FName.size());
    if (tail.compare(FName, Qt::CaseInsensitive) != 0)
        return false;
    return Host.size() == FName.size() || Host[Host.size() - FName.size() - 1] == '.';
}

QString THostPattern::Network() const {
    if (FPrefix < 0)
        return {};
    // inet_ntop writes the canonical text, such as "fe80::"; the zeroed buffer stays an empty
    // string if it fails.
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(FAddress.size() == 4 ? AF_INET : AF_INET6, FAddress.constData(), text, sizeof text);
    return QString::fromLatin1(text) + u'/' + QString::number(FPrefix);
}

void THostPatternList::Assign(const QStringList &Patterns) {
    FPatterns.clear();
    for (const QString &text : Patterns) {
        THostPattern p;
        // Entries that do not parse are dropped without a reason; FirstInvalid is where the reason
        // is available.
        if (THostPattern::Parse(text, p))
            FPatterns.push_back(std::move(p));
    }
}

bool THostPatternList::Matches(QByteArrayView Host) const {
    // One matching pattern is enough; an empty list matches nothing.
    for (const THostPattern &p : FPatterns)
        if (p.Matches(Host))
            return true;
    return false;
}

namespace hostpattern {

QStringList SplitList(const QString &Text) {
    static const QRegularExpression separators(QStringLiteral("[\\s,;]+"));
    // A run of separators counts as one, and SkipEmptyParts drops the empty pieces at the ends.
    return Text.split(separators, Qt::SkipEmptyParts);
}

bool FirstInvalid(const QStringList &Entries, QString &Entry, QString &Why) {
    for (const QString &e : Entries) {
        THostPattern p;
        // Why is written by the failing Parse. Entry and Why are left untouched when every entry
        // parses.
        if (!THostPattern::Parse(e, p, &Why)) {
            Entry = e;
            return true;
        }
    }
    return false;
}

} // namespace hostpattern
