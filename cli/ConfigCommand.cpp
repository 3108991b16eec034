// relayvane-cli config: shows and changes the configuration file "config.cfg" through the same
// TProgramConfig the program uses, by published property name.

#include "catalogue/Marlo.Common.ProxyList.h"
#include "cli/CliCommand.h"
#include "cli/CliJson.h"
#include "config/ConfigFile.h"
#include "config/ProgramConfig.h"
#include "platform/PublishedDefault.h"
#include "platform/HostPattern.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"

#include <QFile>
#include <QMetaProperty>
#include <QTextStream>
#include <cmath>
#include <cstdio>
#include <memory>

namespace {

// Printed unchanged by RunConfigCommand when help is asked for. The commands and options it lists
// are the ones the argument loop and the command chain below accept.
const char *const kConfigHelp =
    "usage: relayvane-cli config [--config FILE] [--json] [COMMAND [ARGS]]\n"
    "\n"
    "Shows and changes the configuration file config.cfg, the file the program loads at start-up and\n"
    "saves when it exits. Properties are named as in the file: Enabled, Language, ProxyList, ...; a\n"
    "property of a sub-object by a dotted name such as ProxyFilter.Country.\n"
    "\n"
    "Commands:\n"
    "  show                 every property in saving order, one 'Name = value' line each (the default);\n"
    "                       the lists by their size. With --json the same as dump.\n"
    "  dump                 every property in saving order as JSON: the proxy lists as arrays of\n"
    "                       records, the history (BanedProxy) as an array of lines, the filter as an\n"
    "                       object\n"
    "  get NAME             one property: a value, or for a list one record per line\n"
    "                       (IP:PORT<TAB>CountryCode<TAB>Country<TAB>Rank), or with --json its JSON\n"
    "  set NAME VALUE       changes a value (true/false, an integer, a number with '.', an identifier\n"
    "                       such as stRating or tsTrue, or a text) and saves the file\n"
    "  defaults             writes a fresh default configuration (language from the system locale)\n"
    "  import --user|--downloaded LISTFILE\n"
    "                       replaces the user's list (ProxyListUser) or the downloaded list (ProxyList)\n"
    "                       with the proxies found in a free-format list text (LISTFILE, or - for\n"
    "                       standard input) and saves the file\n"
    "  path                 prints where the configuration file is\n"
    "\n"
    "Options:\n"
    "  --config FILE, --file FILE\n"
    "                       the configuration file; default: $RELAYVANE_CONFIG, else config.cfg next to\n"
    "                       the program when one is there, else\n"
    "                       $XDG_CONFIG_HOME/relayvane/config.cfg (~/.config/relayvane/config.cfg)\n"
    "  --json               JSON output for show and get\n"
    "  -h, --help           show this help\n"
    "\n"
    "A missing file reads as the defaults. A file that cannot be read is reported and never changed.\n"
    "Saving writes a temporary file and renames it over the old one, so a failed save changes nothing.\n"
    "Exit status: 0 on success, 1 on any error (one line on stderr).\n";

// Every error of this command goes through here, so each stderr line starts with "config: ". The
// returned value is CliFail's exit status.
int Fail(const QString &Msg) {
    return CliFail(QStringLiteral("config: ") + Msg);
}

// ---- property access by dotted name ----

bool IsObjectProperty(const QMetaProperty &P) {
    // A property whose type is a pointer to a QObject is a sub-object, such as a proxy list, the
    // history or the filter. Everything else is treated as a scalar value.
    return P.metaType().flags() & QMetaType::PointerToQObject;
}

// The variant holds the QObject pointer itself, so its data is read as a pointer. An invalid read
// yields nullptr, which callers skip or report.
QObject *SubObject(const QObject *Obj, const QMetaProperty &P) {
    const QVariant v = P.read(Obj);
    return v.isValid() ? *static_cast<QObject *const *>(v.constData()) : nullptr;
}

/// The published properties of an object in saving order (QObject's objectName left out).
QList<QMetaProperty> StoredProperties(const QMetaObject *Meta, bool IsQObject) {
    QList<QMetaProperty> out;
    // For QObjects the scan starts after QObject's own properties, so objectName is skipped.
    // Gadgets start at 0. A sub-object pointer is kept even without a setter so that it can still
    // be walked into.
    for (int i = IsQObject ? QObject::staticMetaObject.propertyCount() : 0; i < Meta->propertyCount(); ++i) {
        const QMetaProperty p = Meta->property(i);
        if (p.isReadable() && p.isStored() && (p.isWritable() || IsObjectProperty(p)))
            out.append(p);
    }
    return out;
}

// The object that owns the final property of a dotted name, together with that property. Reads and
// writes go through Owner.
struct TResolved {
    QObject *Owner = nullptr;
    QMetaProperty Prop;
};

/// Finds NAME ("Language", "ProxyFilter.Country", "ProxyList.NoDuplicates") among the stored properties.
bool Resolve(QObject *Root, const QString &Name, TResolved &Out) {
    QObject *obj = Root;
    const QStringList parts = Name.split(u'.');
    for (qsizetype i = 0; i < parts.size(); ++i) {
        bool found = false;
        for (const QMetaProperty &p : StoredProperties(obj->metaObject(), true)) {
            if (QLatin1String(p.name()) != parts[i])
                continue;
            found = true;
            if (i + 1 == parts.size()) {
                Out.Owner = obj;
                Out.Prop = p;
                return true;
            }
            obj = IsObjectProperty(p) ? SubObject(obj, p) : nullptr;
            break;
        }
        if (!found || !obj)
            return false;
    }
    return false;
}

// Reads the enum's raw storage by its size: 1 and 2 byte types are zero-extended, and any other
// size is read as 32 bits. The result feeds valueToKey.
int EnumValueOf(const QVariant &V) {
    const QMetaType t = V.metaType();
    const void *d = V.constData();
    switch (t.sizeOf()) {
    case 1:
        return *static_cast<const quint8 *>(d);
    case 2:
        return *static_cast<const quint16 *>(d);
    default:
        return *static_cast<const qint32 *>(d);
    }
}

// The inverse of EnumValueOf. It creates a default value of the enum type and overwrites its
// storage at the type's size, so the value is truncated to that width.
QVariant EnumVariant(QMetaType T, int Value) {
    QVariant v(T, nullptr);
    switch (T.sizeOf()) {
    case 1:
        *static_cast<quint8 *>(v.data()) = static_cast<quint8>(Value);
        break;
    case 2:
        *static_cast<quint16 *>(v.data()) = static_cast<quint16>(Value);
        break;
    default:
        *static_cast<qint32 *>(v.data()) = Value;
        break;
    }
    return v;
}

// ---- text output ----

QString ScalarText(const QMetaProperty &P, const QVariant &V) {
    if (P.isEnumType()) {
        const char *key = P.enumerator().valueToKey(EnumValueOf(V));
        return key ? QString::fromLatin1(key) : QString::number(EnumValueOf(V));
    }
    switch (V.metaType().id()) {
    case QMetaType::Bool:
        return V.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Int:
        return QString::number(V.toInt());
    case QMetaType::Double:
    case QMetaType::Float:
        return FloatToStr(V.toDouble());
    case QMetaType::QStringList:
        return V.toStringList().join(QStringLiteral(", "));
    default:
        return V.toString();
    }
}

// One tab-separated row per proxy for "get" of a list, matching the IP:PORT, CountryCode, Country,
// Rank layout in the help.
QString ProxyLine(const TProxtData &R) {
    return R.IP() + u':' + QString::number(R.Port()) + u'\t' + R.CountryCode() + u'\t' + R.Country() + u'\t' +
           FloatToStr(R.Rank());
}

// Recurses with a dotted prefix. A string list prints only its line count. A collection first
// prints its own properties, for example "ProxyList.NoDuplicates = ...", then a line such as
// "ProxyList = [3 records]".
void ShowObject(QTextStream &Out, const QObject *Obj, const QString &Prefix) {
    for (const QMetaProperty &p : StoredProperties(Obj->metaObject(), true)) {
        const QString name = Prefix + QLatin1String(p.name());
        if (!IsObjectProperty(p)) {
            Out << name << " = " << ScalarText(p, p.read(Obj)) << '\n';
            continue;
        }
        const QObject *sub = SubObject(Obj, p);
        if (!sub)
            continue;
        if (const auto *lines = qobject_cast<const TStringList *>(sub)) {
            Out << name << " = [" << lines->Count() << (lines->Count() == 1 ? " line]\n" : " lines]\n");
            continue;
        }
        ShowObject(Out, sub, name + u'.');
        if (const auto *coll = qobject_cast<const TMyCollection *>(sub))
            Out << name << " = [" << coll->Count() << (coll->Count() == 1 ? " record]\n" : " records]\n");
    }
}

// ---- JSON output (our own writer: the keys stay in saving order) ----

void JsonScalar(QByteArray &Out, const QMetaProperty &P, const QVariant &V) {
    if (P.isEnumType()) {
        AppendJsonString(Out, ScalarText(P, V));
        return;
    }
    switch (V.metaType().id()) {
    case QMetaType::Bool:
        Out += V.toBool() ? "true" : "false";
        break;
    case QMetaType::Int:
        Out += QByteArray::number(V.toInt());
        break;
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = V.toDouble();
        Out += std::isfinite(d) ? QByteArray::number(d, 'g', QLocale::FloatingPointShortest) : QByteArray("null");
        break;
    }
    case QMetaType::QStringList: {
        Out += '[';
        const QStringList l = V.toStringList();
        for (qsizetype i = 0; i < l.size(); ++i) {
            Out += i ? ", " : "";
            AppendJsonString(Out, l[i]);
        }
        Out += ']';
        break;
    }
    default:
        AppendJsonString(Out, V.toString());
        break;
    }
}

void JsonItem(QByteArray &Out, const TMyCollectionItem &Item) {
    // readOnGadget needs the address of the complete object that GadgetMetaObject describes.
    // dynamic_cast to const void* gives that address even when Item is a base part of it.
    const void *gadget = dynamic_cast<const void *>(&Item);
    Out += '{';
    bool first = true;
    for (const QMetaProperty &p : StoredProperties(Item.GadgetMetaObject(), false)) {
        // Like the file: a property at its declared default (a proxy's protocol and credentials)
        // shows only where it was set.
        const QVariant value = p.readOnGadget(gadget);
        if (HoldsPublishedDefault(*Item.GadgetMetaObject(), p, value))
            continue;
        Out += first ? "\"" : ", \"";
        first = false;
        Out += p.name();
        Out += "\": ";
        JsonScalar(Out, p, value);
    }
    Out += '}';
}

// Once the buffer grows past 1 MiB (1<<20 bytes) it is written to stdout and emptied, which bounds
// memory for large lists. Callers must therefore write the rest of Out to stdout afterwards and
// never keep it.
void JsonCollection(QByteArray &Out, const TMyCollection &Coll, const QByteArray &Indent) {
    if (Coll.Count() == 0) {
        Out += "[]";
        return;
    }
    Out += "[\n";
    for (int i = 0; i < Coll.Count(); ++i) {
        Out += Indent + "  ";
        JsonItem(Out, *Coll.Item(i));
        Out += i + 1 < Coll.Count() ? ",\n" : "\n";
        if (Out.size() > (1 << 20)) {
            std::fwrite(Out.constData(), 1, static_cast<size_t>(Out.size()), stdout);
            Out.clear();
        }
    }
    Out += Indent + "]";
}

// Uses the same layout as JsonCollection, one quoted line per array item, but without the partial
// flushing to stdout.
void JsonLines(QByteArray &Out, const TStringList &Lines, const QByteArray &Indent) {
    if (Lines.Count() == 0) {
        Out += "[]";
        return;
    }
    Out += "[\n";
    for (int i = 0; i < Lines.Count(); ++i) {
        Out += Indent + "  ";
        AppendJsonString(Out, Lines[i]);
        Out += i + 1 < Lines.Count() ? ",\n" : "\n";
    }
    Out += Indent + "]";
}

// Declared ahead of JsonMembers because the two call each other for nested sub-objects.
void JsonObject(QByteArray &Out, const QObject &Obj, const QByteArray &Indent);

/// Members of an object: scalars by name; a collection's own properties as "Name.Prop" before the
/// array "Name"; a string list as an array of lines; any other sub-object as a nested object.
void JsonMembers(QByteArray &Out, const QObject &Obj, const QByteArray &Indent, bool &First) {
    for (const QMetaProperty &p : StoredProperties(Obj.metaObject(), true)) {
        auto key = [&](const QByteArray &Name) {
            Out += First ? "\n" : ",\n";
            First = false;
            Out += Indent + "  \"" + Name + "\": ";
        };
        if (!IsObjectProperty(p)) {
            key(p.name());
            JsonScalar(Out, p, p.read(&Obj));
            continue;
        }
        const QObject *sub = SubObject(&Obj, p);
        if (!sub)
            continue;
        if (const auto *coll = qobject_cast<const TMyCollection *>(sub)) {
            for (const QMetaProperty &cp : StoredProperties(sub->metaObject(), true)) {
                if (IsObjectProperty(cp))
                    continue;
                key(QByteArray(p.name()) + '.' + cp.name());
                JsonScalar(Out, cp, cp.read(sub));
            }
            key(p.name());
            JsonCollection(Out, *coll, Indent + "  ");
        } else if (const auto *lines = qobject_cast<const TStringList *>(sub)) {
            key(p.name());
            JsonLines(Out, *lines, Indent + "  ");
        } else {
            key(p.name());
            JsonObject(Out, *sub, Indent + "  ");
        }
    }
}

// An object without members prints as "{}". Otherwise the closing brace goes on its own line at
// the caller's indent.
void JsonObject(QByteArray &Out, const QObject &Obj, const QByteArray &Indent) {
    Out += '{';
    bool first = true;
    JsonMembers(Out, Obj, Indent, first);
    Out += first ? "}" : "\n" + Indent + "}";
}

// Writes through stdio like the partial flushes in JsonCollection, so the two stay in order on
// stdout.
void WriteOut(const QByteArray &Bytes) {
    std::fwrite(Bytes.constData(), 1, static_cast<size_t>(Bytes.size()), stdout);
    std::fflush(stdout);
}

// ---- value parsing for set ----

bool ParseValue(const QMetaProperty &P, const QString &Text, QVariant &Out, QString &Why) {
    if (P.isEnumType()) {
        bool ok = false;
        const int v = P.enumerator().keyToValue(Text.toLatin1().constData(), &ok);
        // Empty text is rejected explicitly. The error lists every key of the enum.
        if (!ok || Text.isEmpty()) {
            QStringList keys;
            for (int i = 0; i < P.enumerator().keyCount(); ++i)
                keys << QString::fromLatin1(P.enumerator().key(i));
            Why = QStringLiteral("one of %1").arg(keys.join(QStringLiteral(", ")));
            return false;
        }
        Out = EnumVariant(P.metaType(), v);
        return true;
    }
    switch (P.metaType().id()) {
    case QMetaType::Bool:
        if (Text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || Text == QLatin1String("1"))
            Out = true;
        else if (Text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0 || Text == QLatin1String("0"))
            Out = false;
        else {
            Why = QStringLiteral("true or false");
            return false;
        }
        return true;
    case QMetaType::Int: {
        int32_t v = 0;
        if (!TryStrToInt(Text, v)) {
            Why = QStringLiteral("a 32-bit integer");
            return false;
        }
        Out = static_cast<int>(v);
        return true;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        double v = 0;
        if (!TryStrToFloat(Text, v)) {
            Why = QStringLiteral("a number with '.' as decimal separator");
            return false;
        }
        Out = v;
        return true;
    }
    case QMetaType::QString:
        Out = Text;
        return true;
    case QMetaType::QStringList: {
        // Items separated by commas; the per-site rules are host patterns, as the preferences
        // take them (blanks and semicolons separate them too).
        const bool hosts = QByteArrayView(P.name()).endsWith("ProxyFor");
        QStringList items = hosts ? hostpattern::SplitList(Text) : Text.split(u',', Qt::SkipEmptyParts);
        for (QString &item : items)
            item = item.trimmed();
        // Drops items left empty by trimming, so "a, ,b" stores two items.
        items.removeAll(QString());
        QString entry;
        // FirstInvalid fills entry and Why for the first bad pattern. Why is then wrapped with
        // examples and the offending entry.
        if (hosts && hostpattern::FirstInvalid(items, entry, Why)) {
            Why = QStringLiteral("host patterns such as example.com, *.example.com, 10.1.2.3 or 10.0.0.0/8 ('%1': %2)")
                      .arg(entry, Why);
            return false;
        }
        Out = items;
        return true;
    }
    default:
        Why = QStringLiteral("a value of a kind this command cannot set");
        return false;
    }
}

// The integers of the configuration that the program can only use within bounds: a timer waits
// at most MaxTimerMinutes, a port is a port. The preferences' boxes keep to the same.
bool WithinBounds(const QObject *Owner, const QMetaProperty &P, const QVariant &Value, QString &Why) {
    if (!qobject_cast<const TProgramConfig *>(Owner) || P.metaType().id() != QMetaType::Int)
        return true;
    const struct {
        const char *Name;
        int Min, Max;
        const char *What;
    } bounds[] = {
        {"AutoDownloadInterval", 1, TProgramConfig::MaxTimerMinutes, "minutes"},
        {"AutoChangeInterval", 1, TProgramConfig::MaxTimerMinutes, "minutes"},
        {"SocksPort", 0, 65535, "0 for none"},
    };
    for (const auto &b : bounds) {
        if (qstrcmp(P.name(), b.Name) != 0)
            continue;
        if (Value.toInt() >= b.Min && Value.toInt() <= b.Max)
            return true;
        Why = QStringLiteral("an integer from %1 to %2, %3").arg(b.Min).arg(b.Max).arg(QLatin1String(b.What));
        return false;
    }
    return true;
}

// ---- the command ----

struct TOptions {
    QString File;
    bool Json = false;
    bool User = false;
    bool Downloaded = false;
    QStringList Positional;
};

/// Loads the file into Config; a missing file leaves the defaults. Raises for an unreadable file.
void Load(TProgramConfig &Config, const QString &File) {
    Config.LoadFromFile(File);
}

int RunConfigCommand(const QStringList &Args) {
    if (CliWantsHelp(Args)) {
        QTextStream(stdout) << kConfigHelp;
        return 0;
    }
    TOptions o;
    for (qsizetype i = 0; i < Args.size(); ++i) {
        const QString &a = Args[i];
        if (a == QLatin1String("--config") || a == QLatin1String("--file")) {
            if (i + 1 >= Args.size())
                return Fail(QStringLiteral("%1 needs a file name").arg(a));
            o.File = Args[++i];
        } else if (a.startsWith(QLatin1String("--config=")) || a.startsWith(QLatin1String("--file="))) {
            // Everything after the first '=' is the file name.
            o.File = a.mid(a.indexOf(u'=') + 1);
        } else if (a == QLatin1String("--json")) {
            o.Json = true;
        } else if (a == QLatin1String("--user")) {
            o.User = true;
        } else if (a == QLatin1String("--downloaded")) {
            o.Downloaded = true;
        } else if (a.startsWith(QLatin1String("--"))) {
            return Fail(QStringLiteral("unknown option '%1'; see 'relayvane-cli config --help'").arg(a));
        } else {
            o.Positional << a;
        }
    }
    // An empty o.File lets ConfigFilePath choose the default location described in the help.
    const QString file = ConfigFilePath(o.File);
    const QString command = o.Positional.isEmpty() ? QStringLiteral("show") : o.Positional.takeFirst();
    // On a wrong argument count it prints the usage through Fail and returns false, and the caller
    // then returns 1 itself.
    auto wantArgs = [&](qsizetype N, const char *Usage) {
        if (o.Positional.size() == N)
            return true;
        Fail(QStringLiteral("usage: relayvane-cli config %1").arg(QLatin1String(Usage)));
        return false;
    };

    if (command == QLatin1String("path")) {
        if (!wantArgs(0, "path"))
            return 1;
        QTextStream(stdout) << file << Qt::endl;
        return 0;
    }
    // Saves a fresh TProgramConfig without loading the existing file, so every earlier setting in
    // that file is replaced.
    if (command == QLatin1String("defaults")) {
        if (!wantArgs(0, "defaults [--config FILE]"))
            return 1;
        TProgramConfig config;
        config.SaveToFile(file);
        return 0;
    }
    if (command == QLatin1String("show") || command == QLatin1String("dump")) {
        if (!wantArgs(0, "show|dump [--config FILE] [--json]"))
            return 1;
        TProgramConfig config;
        Load(config, file);
        // show with --json produces exactly the dump output.
        if (o.Json || command == QLatin1String("dump")) {
            QByteArray out;
            JsonObject(out, config, QByteArray());
            out += '\n';
            WriteOut(out);
        } else {
            QString text;
            QTextStream s(&text);
            ShowObject(s, &config, QString());
            s.flush();
            WriteOut(text.toUtf8());
        }
        return 0;
    }
    if (command == QLatin1String("get")) {
        if (!wantArgs(1, "get NAME [--config FILE] [--json]"))
            return 1;
        TProgramConfig config;
        Load(config, file);
        TResolved r;
        if (!Resolve(&config, o.Positional[0], r))
            return Fail(QStringLiteral("unknown property '%1'").arg(o.Positional[0]));
        QByteArray out;
        if (!IsObjectProperty(r.Prop)) {
            if (o.Json)
                JsonScalar(out, r.Prop, r.Prop.read(r.Owner));
            else
                out = ScalarText(r.Prop, r.Prop.read(r.Owner)).toUtf8();
            out += '\n';
        } else {
            QObject *sub = SubObject(r.Owner, r.Prop);
            if (!sub)
                return Fail(QStringLiteral("property '%1' holds no object").arg(o.Positional[0]));
            // In text mode only proxy collections print as rows and string lists as lines. Any
            // other sub-object is shown property by property as show does.
            const auto *coll = qobject_cast<TProxyCollection *>(sub);
            const auto *lines = qobject_cast<TStringList *>(sub);
            if (o.Json) {
                if (coll)
                    JsonCollection(out, *coll, QByteArray());
                else if (lines)
                    JsonLines(out, *lines, QByteArray());
                else
                    JsonObject(out, *sub, QByteArray());
                out += '\n';
            } else if (coll) {
                for (int i = 0; i < coll->Count(); ++i)
                    out += ProxyLine(*coll->Items(i)).toUtf8() + '\n';
            } else if (lines) {
                for (int i = 0; i < lines->Count(); ++i)
                    out += (*lines)[i].toUtf8() + '\n';
            } else {
                QString text;
                QTextStream s(&text);
                ShowObject(s, sub, QString());
                s.flush();
                out = text.toUtf8();
            }
        }
        WriteOut(out);
        return 0;
    }
    if (command == QLatin1String("set")) {
        if (!wantArgs(2, "set NAME VALUE [--config FILE]"))
            return 1;
        TProgramConfig config;
        Load(config, file);
        const QString &name = o.Positional[0];
        TResolved r;
        if (!Resolve(&config, name, r))
            return Fail(QStringLiteral("unknown property '%1'").arg(name));
        // Lists and other sub-objects cannot take a value. For a proxy collection the message
        // points to import.
        if (IsObjectProperty(r.Prop))
            return Fail(QStringLiteral("'%1' is not a single value; set its properties by their dotted names%2")
                            .arg(name, qobject_cast<TProxyCollection *>(SubObject(r.Owner, r.Prop))
                                           ? QStringLiteral(" or use 'config import'")
                                           : QString()));
        QVariant v;
        QString why;
        // Both the type parse and the bounds check must pass before anything is written, and Why
        // holds the reason from whichever one failed.
        if (!ParseValue(r.Prop, o.Positional[1], v, why) || !WithinBounds(r.Owner, r.Prop, v, why))
            return Fail(QStringLiteral("'%1' is not a valid value for %2 (wants %3)").arg(o.Positional[1], name, why));
        // When the write is refused the file is not saved, so it stays as it was.
        if (!r.Prop.write(r.Owner, v))
            return Fail(QStringLiteral("property '%1' cannot be set").arg(name));
        config.SaveToFile(file);
        return 0;
    }
    if (command == QLatin1String("import")) {
        if (!wantArgs(1, "import --user|--downloaded LISTFILE [--config FILE]"))
            return 1;
        // Rejects both flags as well as neither.
        if (o.User == o.Downloaded)
            return Fail(QStringLiteral("import needs exactly one of --user and --downloaded"));
        const QString list = o.Positional[0];
        QFile in;
        const bool fromStdin = list == QLatin1String("-");
        // The input is opened and read in full before the configuration is loaded. "-" reads
        // standard input.
        if (fromStdin ? !in.open(stdin, QIODevice::ReadOnly) : (in.setFileName(list), !in.open(QIODevice::ReadOnly)))
            return Fail(QStringLiteral("cannot open '%1': %2").arg(list, in.errorString()));
        const QByteArray bytes = in.readAll();
        TProgramConfig config;
        Load(config, file);
        TProxyCollection *target = o.User ? config.ProxyListUser() : config.ProxyList();
        // When the variable names a directory, a country database is built from its CSV files and
        // attached to the target list before ParseText runs.
        const QString csvDir = qEnvironmentVariable("RELAYVANE_GEOIP_CSV");
        if (!csvDir.isEmpty()) {
            auto db = std::make_unique<TCountryDatabase>();
            db->DatabaseFromCSV(csvDir);
            target->SetCountryDatabase(std::move(db));
        }
        // The count printed afterwards is the size of the list after parsing.
        target->ParseText(bytes, nullptr);
        config.SaveToFile(file);
        QTextStream(stdout) << "imported " << target->Count()
                            << (target->Count() == 1 ? " proxy into " : " proxies into ")
                            << (o.User ? "ProxyListUser" : "ProxyList") << Qt::endl;
        return 0;
    }
    return Fail(QStringLiteral("unknown command '%1'; see 'relayvane-cli config --help'").arg(command));
}

// Turns any Exception thrown by the command, such as one from loading an unreadable file, into a
// single "config:" error line and Fail's exit status.
int RunConfig(const QStringList &Args) {
    try {
        return RunConfigCommand(Args);
    } catch (const Exception &e) {
        return Fail(e.Message());
    }
}

// Registers the command during static initialisation under the name "config".
const TCliRegistrar kConfigRegistrar{{"config", "show and change the configuration file config.cfg", RunConfig}};

} // namespace
