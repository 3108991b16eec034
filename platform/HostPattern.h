#pragma once
// Host patterns of the per-site rules ("Use the proxy only for", "Never use the proxy for"), read
// the way GNOME's own proxy bypass list reads them, so a pattern means the same in the relay as in
// the desktop's settings:
//
//   example.com, .example.com, *.example.com   example.com and every name under it
//   192.168.1.10, ::1, [::1]                    that address
//   10.0.0.0/8, fe80::/10                       every address of the network
//
// Names are compared without regard to case; a name with letters outside ASCII is compared in its
// ASCII (punycode) form, as browsers send it. Address patterns match requests that name an address;
// names are never resolved for them. Pure functions, no I/O.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <vector>

/// One parsed host pattern.
class THostPattern {
public:
    /// Parses one pattern (blanks around it are ignored). False for anything else, with a short
    /// English reason in Why.
    static bool Parse(const QString &Text, THostPattern &Pattern, QString *Why = nullptr);

    /// True when Host (a name or an address, an IPv6 address with or without brackets, no port)
    /// falls under the pattern.
    bool Matches(QByteArrayView Host) const;

    bool IsName() const { return FPrefix < 0; }
    /// A name pattern's domain, lower case, ASCII form, without "*." or "." before it.
    const QByteArray &Name() const { return FName; }
    /// An address pattern as "address/bits" (a single address: all bits), the address in its
    /// canonical text; empty for a name pattern.
    QString Network() const;

private:
    QByteArray FName;
    QByteArray FAddress; // 4 or 16 bytes, network order, host bits cleared
    int FPrefix = -1;    // -1: a name pattern
};

/// The patterns of one list, parsed once and then only read (by the relay's connection threads).
class THostPatternList {
public:
    /// Takes the entries that parse and leaves the others out; the dialog never stores those.
    void Assign(const QStringList &Patterns);
    bool IsEmpty() const { return FPatterns.empty(); }
    bool Matches(QByteArrayView Host) const;
    const std::vector<THostPattern> &Patterns() const { return FPatterns; }

private:
    std::vector<THostPattern> FPatterns;
};

namespace hostpattern {

/// The entries of a list as a person types it: one per line, or several on a line separated by
/// commas, semicolons or blanks (as desktop bypass lists are written). Empty entries are dropped;
/// the rest keep their text.
QStringList SplitList(const QString &Text);

/// The first entry of Entries that is no pattern, with the reason; false when all parse.
bool FirstInvalid(const QStringList &Entries, QString &Entry, QString &Why);

} // namespace hostpattern
