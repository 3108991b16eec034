#pragma once
// The free list format done the slow, literal way: decode, join the lines with CR LF, run
// the regular expression, apply the text steps. The real parser is a hand-made scanner; the unit
// tests and the fuzzer hold the two against each other.

#include "geoip/CountryDatabase.h"
#include "platform/SysUtils.h"

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QStringDecoder>
#include <algorithm>

namespace reference {

struct TProxy {
    QString IP;
    int Port = 0;
    bool operator==(const TProxy &) const = default;
};

struct TResult {
    bool Valid = true;  // false: the text is outside what the reference can judge (bad UTF-16)
    bool Error = false; // the parse raises
    QList<TProxy> Proxies;
    int Skipped = 0; // matches that name no proxy (port or address part out of range, run-on digits)
};

// Byte-order mark rules, then the string list's line splitting (CR LF, LF or CR) and joining.
inline QString DecodeAndJoin(const QByteArray &Bytes) {
    QString text;
    if (Bytes.startsWith("\xFF\xFE"))
        text = QStringDecoder(QStringConverter::Utf16LE).decode(Bytes.mid(2));
    else if (Bytes.startsWith("\xFE\xFF"))
        text = QStringDecoder(QStringConverter::Utf16BE).decode(Bytes.mid(2));
    else if (Bytes.startsWith("\xEF\xBB\xBF"))
        text = QString::fromUtf8(Bytes.mid(3));
    else
        text = QString::fromLatin1(Bytes);
    QString joined;
    qsizetype p = 0;
    const qsizetype n = text.size();
    while (p < n) {
        qsizetype e = p;
        while (e < n && text[e] != u'\r' && text[e] != u'\n')
            ++e;
        joined += QStringView(text).mid(p, e - p);
        joined += QLatin1String("\r\n");
        if (e < n && text[e] == u'\r')
            ++e;
        if (e < n && text[e] == u'\n')
            ++e;
        p = e;
    }
    return joined;
}

inline TResult ParseFree(const QByteArray &Bytes, bool NoDuplicates, const TProxy *Active = nullptr) {
    TResult r;
    const QString text = DecodeAndJoin(Bytes);
    if (!QStringView(text).isValidUtf16()) {
        r.Valid = false;
        return r;
    }
    if (Active)
        r.Proxies.append(*Active);
    static const QRegularExpression re(QStringLiteral("\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}[^\\d]+\\d{2,5}"));
    static const QRegularExpression blanks(QStringLiteral("[\\x{1}-\\x{20}]{2,}"));
    qsizetype from = 0;
    for (QRegularExpressionMatch found = re.match(text, from); found.hasMatch(); found = re.match(text, from)) {
        QString m = found.captured(0);
        from = found.capturedEnd(0);
        // Digits running on past the port: two entries ran together; none of those digits counts.
        const auto digitAt = [&text](qsizetype I) { return I < text.size() && text[I] >= u'0' && text[I] <= u'9'; };
        if (digitAt(from)) {
            while (digitAt(from))
                ++from;
            r.Skipped++;
            continue;
        }
        const QStringList parts = m.section(QRegularExpression(QStringLiteral("[^\\d.]")), 0, 0).split(u'.').mid(0, 4);
        if (std::any_of(parts.begin(), parts.end(), [](const QString &p) { return p.toInt() > 255; })) {
            r.Skipped++;
            continue;
        }
        m.replace(u'@', u':');
        if (!m.contains(u':')) {
            m.replace(blanks, QStringLiteral(":"));
            if (!m.contains(u':'))
                m.replace(u' ', u':');
        } else {
            m.remove(u' ');
        }
        const QStringList f = SplitDelimited(m, u':');
        int32_t port = 0;
        if (f.size() < 2 || !TryStrToInt(f[1], port)) {
            r.Error = true;
            r.Proxies.clear();
            return r;
        }
        if (port < 1 || port > 65535) {
            r.Skipped++;
            continue;
        }
        const TProxy p{f[0], port};
        if (NoDuplicates && r.Proxies.contains(p))
            continue;
        try {
            TCountryDatabase::IpToKey(p.IP);
        } catch (const EConvertError &) {
            r.Error = true;
            r.Proxies.clear();
            return r;
        }
        r.Proxies.append(p);
    }
    return r;
}

} // namespace reference
