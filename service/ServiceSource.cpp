/*
 * Maps each source format to its lower-case name and back through one shared table, so both
 * directions agree; names are matched regardless of case.
 */
#include "service/ServiceSource.h"

namespace {
constexpr struct {
    TSourceFormat Format;
    const char16_t *Name;
} kFormats[] = {{TSourceFormat::Auto, u"auto"},
                {TSourceFormat::Text, u"text"},
                {TSourceFormat::Service, u"service"},
                {TSourceFormat::Json, u"json"}};
} // namespace

QString SourceFormatName(TSourceFormat Format) {
    for (const auto &f : kFormats)
        if (f.Format == Format)
            return QString::fromUtf16(f.Name);
    // Only reached for a value outside the table, which is then named as the automatic format.
    return QStringLiteral("auto");
}

bool SourceFormatFromName(QStringView Name, TSourceFormat &Format) {
    for (const auto &f : kFormats) {
        if (Name.compare(QStringView(f.Name), Qt::CaseInsensitive) == 0) {
            Format = f.Format;
            return true;
        }
    }
    return false;
}
