// relayvane-cli parse: reads proxy list text with the catalogue's parsers and prints the records.

#include "catalogue/Marlo.Common.ProxyList.h"
#include "cli/CliCommand.h"
#include "cli/CliJson.h"
#include "platform/Compression.h"
#include "platform/PublishedDefault.h"
#include "platform/SysUtils.h"

#include <QFile>
#include <QMetaProperty>
#include <QTextStream>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Printed as is by RunParse for -h or --help. It describes the tab-separated record layout and the
// options, so a change to the output loop or the option loop in RunParse must be matched here.
const char *const kParseHelp =
    "usage: relayvane-cli parse [--service] [--allow-duplicates] [--active IP:PORT] [--json] [FILE|-]\n"
    "\n"
    "Reads a proxy list (FILE, or standard input for '-' or no FILE) the way the program does and\n"
    "prints one record per line:  IP:PORT<TAB>CountryCode<TAB>Country<TAB>Rank\n"
    "\n"
    "The default is the free format: every address and port pair anywhere in the text\n"
    "(1.2.3.4:8080, 1.2.3.4 8080, user:pass@1.2.3.4:8080, ...), with its country from the\n"
    "built-in database. With --service the text is a list service reply, one proxy per line as\n"
    "address|port|code|country|score (Rank is half the score); a zlib-compressed reply is\n"
    "inflated first. A service error reply prints the service's message and link on stderr.\n"
    "A free-text pair that names no proxy (a port outside 1-65535, an address part above 255, or\n"
    "port digits that run on, as when two lines ran together) is skipped; how many were skipped,\n"
    "and the first of them, is said on stderr.\n"
    "\n"
    "Options:\n"
    "  --service           read the list service's format instead of free text\n"
    "  --allow-duplicates  keep a proxy that appears more than once (by default only the first\n"
    "                      address and port pair is kept)\n"
    "  --active IP:PORT    the active proxy: always the first record; a copy of it in the text\n"
    "                      is dropped as a duplicate. It carries only its address and port.\n"
    "  --json              print a JSON array of objects keyed by the record's stored properties\n"
    "  -h, --help          show this help\n"
    "\n"
    "Exit status: 0 when the list was read, 1 on any error (the reason is printed on stderr).\n"
    "Environment: RELAYVANE_GEOIP_CSV=DIR reads the country database from DIR/ip.csv and\n"
    "DIR/cc.csv instead of the built-in one (for tests).\n";

// The list service answers with a zlib stream; a plain reply is read as it is. Inflated to at most
// the size the program itself accepts from the service.
QByteArray InflateReply(QByteArrayView Bytes) {
    try {
        // The second argument is the inflated-size limit: 256 << 20 is 268,435,456 bytes (256
        // MiB).
        return ZInflate(Bytes, qsizetype(256) << 20);
    } catch (const ECompressionError &e) {
        // The compression error becomes the Exception that RunParse catches and turns into "parse:
        // ..." with exit status 1. The error's Reason is used when it has one, otherwise its
        // Message.
        throw Exception(QStringLiteral("the service reply is damaged zlib data (%1)")
                            .arg(e.Reason().isEmpty() ? e.Message() : e.Reason()));
    }
}

// Prints a list service error reply on stderr and remembers that there was one.
class TStderrWarningSink : public IWarningSink {
public:
    // RunParse reads this after parsing. When it is true, the command exits with status 1 and
    // prints no records, even though no exception was thrown.
    bool Shown = false;
    void ShowWarningMessage(const QString &Msg, const QString &Url) override {
        Shown = true;
        QString line = QStringLiteral("relayvane-cli: parse: the list service reported an error: ");
        line += Msg.isEmpty() ? QStringLiteral("(no message)") : Msg;
        // The link part is added only when a URL came with the reply. With Msg "quota" and an
        // empty Url, the line ends with "error: quota".
        if (!Url.isEmpty())
            line += QStringLiteral(" (see ") + Url + u')';
        QTextStream(stderr) << line << Qt::endl;
    }
};

void AppendJsonNumber(QByteArray &Out, double V) {
    // JSON has no NaN or infinity, so those values are written as null. Finite values use
    // FloatToStr's text, the same text the tab output uses for Rank.
    if (std::isfinite(V))
        Out += FloatToStr(V).toLatin1();
    else
        Out += "null";
}

// One record as an object of its stored published properties, in their published order.
void AppendJsonRecord(QByteArray &Out, const TProxtData &R, const QList<QMetaProperty> &Props) {
    // Each object is indented by two spaces. The caller writes the separating ",\n" or "\n" before
    // it.
    Out += "  {";
    bool first = true;
    for (const QMetaProperty &p : Props) {
        const QVariant v = p.readOnGadget(&R);
        // Protocol and credentials appear only where a record has them, as in the configuration.
        if (HoldsPublishedDefault(TProxtData::staticMetaObject, p, v))
            continue;
        // Properties left out because they hold their default can come first, so the comma is
        // decided by `first` rather than by the property's index.
        Out += first ? "\"" : ", \"";
        first = false;
        Out += p.name();
        Out += "\": ";
        if (p.isEnumType()) {
            // An enumeration is written as its key name. A value that has no key gives a null
            // pointer from valueToKey, which is written as "".
            const char *key = p.enumerator().valueToKey(v.toInt());
            AppendJsonString(Out, QString::fromLatin1(key ? key : ""));
            continue;
        }
        // Only bool, int and double are written bare. Every other type, QString included, goes
        // through QVariant::toString and is quoted; a type that does not convert to text is
        // written as "".
        switch (v.metaType().id()) {
        case QMetaType::Bool:
            Out += v.toBool() ? "true" : "false";
            break;
        case QMetaType::Int:
            Out += QByteArray::number(v.toInt());
            break;
        case QMetaType::Double:
            AppendJsonNumber(Out, v.toDouble());
            break;
        default:
            AppendJsonString(Out, v.toString());
            break;
        }
    }
    Out += '}';
}

// The output, written into a fixed buffer that goes to stdout whenever it fills: a million records
// make some 40 MB of text, so every per-field allocation shows.
class TOutputBuffer {
public:
    // One 1 MiB buffer per instance. The destructor flushes whatever is still buffered.
    TOutputBuffer() : FBuffer(new char[kSize]) {}
    ~TOutputBuffer() { Flush(); }

    void Put(char C) {
        if (FUsed == kSize)
            Flush();
        FBuffer[FUsed++] = C;
    }
    void Put(const QByteArray &Bytes) { Put(Bytes.constData(), static_cast<size_t>(Bytes.size())); }
    void Put(const char *P, size_t N) {
        // When the bytes do not fit, the buffer is flushed first. If they are still larger than
        // the whole buffer (over 1 MiB), they go straight to stdout; order is kept because the
        // buffer is empty at that point.
        if (N > kSize - FUsed) {
            Flush();
            if (N > kSize) {
                std::fwrite(P, 1, N, stdout);
                return;
            }
        }
        std::memcpy(FBuffer.get() + FUsed, P, N);
        FUsed += N;
    }
    // UTF-8 of S; plain ASCII (every address, code and nearly every country name) is copied
    // character by character.
    void Put(const QString &S) {
        // The fast path assumes one byte per UTF-16 unit. For "Türkiye" the copy stops at 'ü' (i =
        // 1) and FUsed is not advanced, so the byte already copied is overwritten by the UTF-8
        // path below.
        const char16_t *p = reinterpret_cast<const char16_t *>(S.utf16());
        const size_t n = static_cast<size_t>(S.size());
        // This uses the unit count, which is the byte count of an ASCII string. A string of more
        // than kSize units skips the fast path and goes out through Put(QByteArray).
        if (n > kSize - FUsed)
            Flush();
        if (n <= kSize - FUsed) {
            char *d = FBuffer.get() + FUsed;
            size_t i = 0;
            for (; i < n && p[i] < 0x80; ++i)
                d[i] = static_cast<char>(p[i]);
            if (i == n) {
                FUsed += n;
                return;
            }
        }
        Put(S.toUtf8());
    }
    void Put(int V) {
        char digits[16];
        // The 16 characters are enough for any 32-bit int ("-2147483648" is 11), so to_chars
        // always succeeds here.
        const auto r = std::to_chars(digits, digits + sizeof digits, V);
        Put(digits, static_cast<size_t>(r.ptr - digits));
    }
    void Flush() {
        if (FUsed)
            std::fwrite(FBuffer.get(), 1, FUsed, stdout);
        FUsed = 0;
    }

private:
    static constexpr size_t kSize = 1 << 20;
    std::unique_ptr<char[]> FBuffer;
    size_t FUsed = 0;
};

// Reads the options, builds the optional active proxy, gets the input bytes, and parses them into
// a TProxyCollection. It then reports skipped entries and prints the records. Every failure
// returns 1 through CliFail.
int RunParse(const QStringList &Args) {
    if (CliWantsHelp(Args)) {
        QTextStream(stdout) << kParseHelp;
        return 0;
    }
    bool service = false, allowDuplicates = false, json = false;
    QString active, file;
    bool haveFile = false;
    // Options may come in any order. A later --active replaces an earlier one. A lone "-" is taken
    // as the input name (standard input), and a second input name is an error.
    for (qsizetype i = 0; i < Args.size(); ++i) {
        const QString &a = Args[i];
        if (a == QLatin1String("--service"))
            service = true;
        else if (a == QLatin1String("--allow-duplicates"))
            allowDuplicates = true;
        else if (a == QLatin1String("--json"))
            json = true;
        else if (a == QLatin1String("--active")) {
            if (i + 1 >= Args.size())
                return CliFail(QStringLiteral("parse: --active needs IP:PORT"));
            active = Args[++i];
        } else if (a.startsWith(QLatin1String("--active=")))
            active = a.mid(9);
        else if (a.startsWith(u'-') && a != QLatin1String("-"))
            return CliFail(QStringLiteral("parse: unknown option '%1'; see 'relayvane-cli parse --help'").arg(a));
        else if (haveFile)
            return CliFail(QStringLiteral("parse: more than one input given ('%1' and '%2')").arg(file, a));
        else {
            file = a;
            haveFile = true;
        }
    }

    std::unique_ptr<TProxtData> activeProxy;
    if (!active.isNull()) {
        const qsizetype colon = active.lastIndexOf(u':');
        int32_t port = 0;
        if (colon <= 0 || !TryStrToInt(QStringView(active).mid(colon + 1), port))
            return CliFail(QStringLiteral("parse: --active '%1' is not of the form IP:PORT").arg(active));
        activeProxy = std::make_unique<TProxtData>();
        activeProxy->SetIP(active.left(colon));
        activeProxy->SetPort(port);
    }

    QFile in;
    const bool fromStdin = !haveFile || file == QLatin1String("-");
    // For a named file, the comma operator sets the file name before open is called. Standard
    // input is wrapped with the QFile::open(FILE*) overload.
    if (fromStdin ? !in.open(stdin, QIODevice::ReadOnly) : (in.setFileName(file), !in.open(QIODevice::ReadOnly)))
        return CliFail(QStringLiteral("parse: cannot open '%1': %2")
                           .arg(fromStdin ? QStringLiteral("-") : file, in.errorString()));
    // A regular file is mapped rather than copied (a list of a million lines is some 20 MB).
    QByteArray bytes;
    QByteArrayView text;
    // Only a named file with a size above 0 is mapped. An empty file, standard input, or a failed
    // map falls back to readAll. The mapping belongs to `in`, which stays open until RunParse
    // returns, so `text` remains valid through parsing.
    const uchar *mapped = (!fromStdin && in.size() > 0) ? in.map(0, in.size()) : nullptr;
    if (mapped) {
        text = QByteArrayView(reinterpret_cast<const char *>(mapped), in.size());
    } else {
        bytes = in.readAll();
        // readAll gives no error status itself, so the device's error() is checked after it.
        if (in.error() != QFileDevice::NoError)
            return CliFail(QStringLiteral("parse: cannot read '%1': %2")
                               .arg(fromStdin ? QStringLiteral("-") : file, in.errorString()));
        text = bytes;
    }

    TProxyCollection list;
    list.SetNoDuplicates(!allowDuplicates);
    TStderrWarningSink sink;
    list.SetWarningSink(&sink);
    try {
        if (service) {
            // `bytes` is reused to hold the inflated reply, and `text` is pointed at it. A reply
            // that does not look like zlib is parsed as it is.
            if (LooksLikeZlib(text)) {
                bytes = InflateReply(text);
                text = bytes;
            }
            // The service format carries its own country codes, so no country database is loaded
            // on this path.
            list.ParseTextVIP(text, activeProxy.get());
        } else {
            // No window to keep alive here: the database is read right away on this thread rather
            // than by the idle-priority loader, which a busy machine can starve for a long time.
            auto db = std::make_unique<TCountryDatabase>();
            const QString csvDir = qEnvironmentVariable("RELAYVANE_GEOIP_CSV");
            // An unset or empty RELAYVANE_GEOIP_CSV selects the built-in database.
            if (csvDir.isEmpty())
                db->LoadDatabase(QString());
            else
                db->DatabaseFromCSV(csvDir);
            // The collection takes ownership of the database through std::move.
            list.SetCountryDatabase(std::move(db));
            list.ParseText(text, activeProxy.get());
        }
    } catch (const Exception &e) {
        // This catches Exceptions from both parsers and from InflateReply. Nothing has been
        // printed on stdout at this point.
        return CliFail(QStringLiteral("parse: ") + e.Message());
    }
    if (sink.Shown)
        return 1;
    // Wording follows the count. 1 gives "skipped 1 entry that names no proxy"; 3 gives "skipped 3
    // entries that name no proxy". The first skipped text is quoted in both cases.
    if (list.Skipped() > 0)
        QTextStream(stderr) << QStringLiteral("relayvane-cli: parse: skipped %1 %2 that %3 no proxy, the first: \"%4\"")
                                   .arg(list.Skipped())
                                   .arg(list.Skipped() == 1 ? QStringLiteral("entry") : QStringLiteral("entries"),
                                        list.Skipped() == 1 ? QStringLiteral("names") : QStringLiteral("name"),
                                        list.FirstSkipped())
                            << Qt::endl;

    TOutputBuffer out;
    if (json) {
        const QMetaObject &mo = TProxtData::staticMetaObject;
        QList<QMetaProperty> props;
        // Only stored properties become keys, in meta-object order. They are collected once here
        // instead of once per record.
        for (int i = 0; i < mo.propertyCount(); ++i)
            if (mo.property(i).isStored())
                props.append(mo.property(i));
        out.Put('[');
        QByteArray record;
        for (int i = 0; i < list.Count(); ++i) {
            // `record` is reused for every object. The whole output is "[\n  {...},\n
            // {...}\n]\n", and an empty list gives "[]\n".
            record = i ? ",\n" : "\n";
            AppendJsonRecord(record, *list.Items(i), props);
            out.Put(record);
        }
        out.Put(QByteArray(list.Count() ? "\n]\n" : "]\n"));
    } else {
        for (int i = 0; i < list.Count(); ++i) {
            const TProxtData &r = *list.Items(i);
            out.Put(r.IP());
            out.Put(':');
            out.Put(r.Port());
            out.Put('\t');
            out.Put(r.CountryCode());
            out.Put('\t');
            out.Put(r.Country());
            out.Put('\t');
            // A zero rank is written as the single character '0'. Any other rank uses FloatToStr.
            if (r.Rank() == 0)
                out.Put('0');
            else
                out.Put(FloatToStr(r.Rank()).toLatin1());
            out.Put('\n');
        }
    }
    // The buffered bytes go into stdout's C buffer first, and fflush then pushes that buffer out
    // before the command returns.
    out.Flush();
    std::fflush(stdout);
    return 0;
}

// Appends the command to CliCommands() during static initialisation. main finds it there by name.
const TCliRegistrar kParseRegistrar{{"parse", "read a proxy list (free text or the list service's format)", RunParse}};

} // namespace
