// Host patterns of the per-site rules on arbitrary text: parsing never fails badly, a pattern
// that parses covers what it names, its canonical form reads back as the same pattern, and the
// entries written into desktop bypass lists are patterns again.

#include "platform/HostPattern.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
    const QByteArray bytes(reinterpret_cast<const char *>(Data), qsizetype(Size));
    const QString text = QString::fromUtf8(bytes);
    for (const QString &entry : hostpattern::SplitList(text)) {
        THostPattern p;
        QString why;
        if (!THostPattern::Parse(entry, p, &why)) {
            if (why.isEmpty())
                std::abort(); // a refusal always says why
            continue;
        }
        p.Matches(bytes); // any host text, without harm
        THostPattern again;
        if (p.IsName()) {
            if (!p.Matches(p.Name()) || !p.Matches("x." + p.Name()) || p.Matches("x" + p.Name()))
                std::abort();
            if (!THostPattern::Parse(QString::fromLatin1(p.Name()), again) || again.Name() != p.Name())
                std::abort();
        } else {
            const QString network = p.Network();
            if (!THostPattern::Parse(network, again) || again.Network() != network)
                std::abort();
            if (!p.Matches(network.left(network.lastIndexOf(u'/')).toLatin1()))
                std::abort();
        }
    }
    return 0;
}
