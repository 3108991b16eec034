/*
 * Keeps a case-insensitive tree of keys with typed values in one text file and rewrites that file
 * whole on each change. Every public call loads the file afresh with Load into a TData. Reads look
 * the value up there and return. Changes go through Modify, which takes an exclusive flock on a
 * side file, reloads, lets a lambda edit the tree and, if the lambda reports a change, has Commit
 * serialise the tree to a temporary file, fsync it, rename it over the store and sync the folder.
 * Between calls an object keeps only the file name, the normalised path of the open key and the
 * read-only flag. The open key may therefore vanish between calls, and writers recreate it.
 */
#include "platform/Registry.h"

#include "platform/SysUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QtEndian>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// One typed value. Only the field that matches Type carries data, and Name keeps the case it was
// first written with.
struct TRegistry::TValue {
    QString Name;
    TRegDataType Type = TRegDataType::rdUnknown;
    QString Text;     // rdString
    qint32 Integer{}; // rdInteger
    QByteArray Bytes; // rdBinary
};

// Keys and value names compare without regard to case, as the registry does, but keep the case
// they were written with.
struct TRegistry::TData {
    // A key's Values keep the order of the file, and IndexOf scans them by name.
    struct TKey {
        QString Name;
        QList<TValue> Values;
    };
    QMap<QString, TKey> Keys; // lower-case path -> key; the root "" always exists

    // The root entry is inserted up front so Find(QString()) always succeeds; Load relies on this
    // for values that come before any section header.
    TData() { Keys.insert(QString(), TKey()); }
    TKey *Find(const QString &Path) {
        auto it = Keys.find(Path.toLower());
        return it == Keys.end() ? nullptr : &it.value();
    }
    // Builds each prefix of the path in turn. For "Software\\RVN" it adds "software" named
    // "Software" and "software\\rvn" named "Software\\RVN" when they are missing, and an existing
    // entry keeps its first-written case. The final Find uses Path as given, so Path must already
    // be normalised. The empty path returns the root.
    TKey &Create(const QString &Path) {
        // Every ancestor exists with its child, as in the registry.
        const QStringList parts = Path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
        QString sub;
        for (const QString &p : parts) {
            sub = sub.isEmpty() ? p : sub + QLatin1Char('\\') + p;
            auto it = Keys.find(sub.toLower());
            if (it == Keys.end())
                Keys.insert(sub.toLower(), TKey{sub, {}});
        }
        return *Find(Path);
    }
    // A linear case-insensitive scan that gives -1 when the name is absent. Load keeps only the
    // first of repeated names, so after a load at most one index matches.
    static int IndexOf(const TKey &Key, const QString &Name) {
        for (int i = 0; i < Key.Values.size(); ++i)
            if (Key.Values[i].Name.compare(Name, Qt::CaseInsensitive) == 0)
                return i;
        return -1;
    }
};

namespace {

// Drops empty parts, so leading, trailing and doubled backslashes vanish: "\\Software\\\\RVN\\"
// becomes "Software\\RVN", and "\\" becomes an empty string, the root.
QString NormalisePath(const QString &Path) {
    return Path.split(QLatin1Char('\\'), Qt::SkipEmptyParts).join(QLatin1Char('\\'));
}

// Escapes backslash, quote, newline, return and tab by letter, and other bytes below 0x20 as \x
// plus two hex digits: byte 0x09 becomes "\t" and 0x01 becomes "\x01". Bytes of 0x80 and up, from
// multi-byte UTF-8 characters, pass through unchanged because the cast makes them compare as 0x80
// or more. Unquote reverses each escape.
QByteArray Quote(const QString &Text) {
    QByteArray out = "\"";
    for (char c : Text.toUtf8()) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                out += "\\x" + QByteArray::number(static_cast<unsigned char>(c), 16).rightJustified(2, '0');
            else
                out += c;
        }
    }
    return out + '"';
}

// Reads a quoted text starting at Line[Pos] == '"'; Pos ends after the closing quote.
bool Unquote(const QByteArray &Line, qsizetype &Pos, QString &Text) {
    // Gives false on malformed text: no opening quote, a backslash at the end of the line, bad hex
    // after \x, or no closing quote. Pos has moved by then, and the caller drops the whole line.
    if (Pos >= Line.size() || Line[Pos] != '"')
        return false;
    QByteArray out;
    for (++Pos; Pos < Line.size(); ++Pos) {
        const char c = Line[Pos];
        if (c == '"') {
            ++Pos;
            Text = QString::fromUtf8(out);
            return true;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++Pos >= Line.size())
            return false;
        switch (Line[Pos]) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'x': {
            bool ok = false;
            // Takes the two digits after the x, then moves Pos onto the second digit so the loop's
            // ++Pos lands on the next byte; "\x1f" adds the byte 0x1f.
            const int v = Line.mid(Pos + 1, 2).toInt(&ok, 16);
            if (!ok)
                return false;
            out += char(v);
            Pos += 2;
            break;
        }
        default:
            out += Line[Pos];
        }
    }
    // Reached only when the line ends before a closing quote.
    return false;
}

// The lock is a separate file, so the store itself can be replaced by rename while writers stay
// serialised on a file that is never renamed.
QString LockName(const QString &FileName) {
    return FileName + QStringLiteral(".lock");
}

// Flushes the folder entry so the rename in Commit survives a crash. If the folder cannot be
// opened, the step is skipped and the commit still stands.
void SyncDirectory(const QString &Dir) {
    const int fd = ::open(QFile::encodeName(Dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Reads errno at call time, so callers take the text before close or unlink can change errno.
QString ErrnoText() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

// Delegates to the file-name constructor. Nothing is read or created until the first call that
// touches the store.
TRegistry::TRegistry() : TRegistry(DefaultFileName()) {}

TRegistry::TRegistry(const QString &FileName) : FFileName(FileName) {}

QString TRegistry::DefaultFileName() {
    return XdgConfigHome(qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::homePath()) +
           QStringLiteral("/relayvane/registry.ini");
}

// A missing file gives a tree holding only the root key. A value line is "name"=value, where the
// value is a quoted string, dword: with exactly eight hex digits, or hex: with comma-separated
// two-digit bytes. Any other form skips the line.
TRegistry::TData TRegistry::Load() const {
    TData data;
    // Open first and take "no such file" from the open itself: a separate existence check can
    // answer "missing" while another process renames its new copy into place.
    const int fd = ::open(QFile::encodeName(FFileName).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return data;
        throw ERegistryException(QStringLiteral("Cannot read %1: %2").arg(FFileName, ErrnoText()));
    }
    QFile f;
    if (!f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        throw ERegistryException(QStringLiteral("Cannot read %1: %2").arg(FFileName, f.errorString()));
    }
    // Lines that cannot be read are skipped: a hand-edited mistake costs that line, not the store.
    TData::TKey *key = data.Find(QString());
    const QList<QByteArray> lines = f.readAll().split('\n');
    // Splitting on \n and chopping one trailing \r reads files saved with either line ending.
    for (QByteArray line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#'))
            continue;
        // A section header opens or creates its key and all its ancestors, and later value lines
        // go there until the next header. "[\Software\RVN\]" and "[Software\RVN]" reach the same
        // key.
        if (line.startsWith('[') && line.endsWith(']')) {
            key = &data.Create(NormalisePath(QString::fromUtf8(line.mid(1, line.size() - 2))));
            continue;
        }
        qsizetype pos = 0;
        TValue v;
        // The name must be quoted and followed directly by '=', with no space between them.
        if (!Unquote(line, pos, v.Name) || pos >= line.size() || line[pos] != '=')
            continue;
        const QByteArray rest = line.mid(pos + 1);
        if (rest.startsWith('"')) {
            qsizetype p = 0;
            // p must end exactly at the end of the line, so any text after the closing quote drops
            // the line.
            if (!Unquote(rest, p, v.Text) || p != rest.size())
                continue;
            v.Type = TRegDataType::rdString;
        } else if (rest.startsWith("dword:")) {
            bool ok = false;
            // Eight hex digits after the six-character prefix make the value part exactly 14
            // bytes. "dword:0000002a" reads as 42, and "dword:ffffffff" becomes -1 through the
            // cast to qint32.
            const uint u = rest.mid(6).toUInt(&ok, 16);
            if (!ok || rest.size() != 14)
                continue;
            v.Type = TRegDataType::rdInteger;
            v.Integer = qint32(u);
        } else if (rest.startsWith("hex:")) {
            // An empty list, "hex:", ends the loop with no bytes and ok still true, giving a
            // zero-length binary value.
            const QByteArray hex = rest.mid(4);
            bool ok = true;
            for (const QByteArray &b : hex.split(',')) {
                if (b.isEmpty() && hex.isEmpty())
                    break;
                const int n = b.toInt(&ok, 16);
                if (!ok || b.size() != 2)
                    break;
                v.Bytes += char(n);
            }
            if (!ok)
                continue;
            v.Type = TRegDataType::rdBinary;
        } else {
            continue;
        }
        // When a name repeats within a key, the first line wins and later ones are ignored.
        const int i = TData::IndexOf(*key, v.Name);
        if (i < 0)
            key->Values.append(v);
    }
    return data;
}

// Writes keys in QMap order, which is the order of their lower-case paths, so a parent always
// comes before its children. The root gets a "[]" header only when it holds values. Other keys
// without values are still written as bare headers, so they survive the next Load.
void TRegistry::Commit(const TData &Data) const {
    QByteArray text =
        "; Relayvane per-user store: keys in [brackets], values \"name\"=\"text\" | dword:hex | hex:bytes\n";
    for (const auto &key : Data.Keys) {
        if (key.Name.isEmpty() && key.Values.isEmpty())
            continue;
        text += '[' + key.Name.toUtf8() + "]\n";
        for (const TValue &v : key.Values) {
            text += Quote(v.Name) + '=';
            switch (v.Type) {
            case TRegDataType::rdString:
                text += Quote(v.Text);
                break;
            case TRegDataType::rdInteger:
                // An integer is written as its unsigned 32-bit pattern in eight hex digits, for
                // example -1 as "dword:ffffffff", which matches the length check in Load.
                text += "dword:" + QByteArray::number(quint32(v.Integer), 16).rightJustified(8, '0');
                break;
            // Bytes are written as two-digit hex separated by commas, so 0x0a followed by 0xff
            // becomes "hex:0a,ff".
            default: {
                text += "hex:";
                for (qsizetype i = 0; i < v.Bytes.size(); ++i) {
                    if (i)
                        text += ',';
                    text += QByteArray::number(static_cast<unsigned char>(v.Bytes[i]), 16).rightJustified(2, '0');
                }
            }
            }
            text += '\n';
        }
    }
    // The writers' lock is held, so one fixed temporary name is enough; a writer killed half-way
    // leaves only this file behind, and the next writer truncates it.
    const QString tmp = FFileName + QStringLiteral(".tmp");
    const QByteArray tmpName = QFile::encodeName(tmp);
    // O_TRUNC discards whatever a killed writer left behind. Mode 0600 makes the new file readable
    // by the user only, and the rename carries that mode over to the store.
    const int fd = ::open(tmpName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw ERegistryException(QStringLiteral("Cannot write %1: %2").arg(tmp, ErrnoText()));
    const char *p = text.constData();
    qsizetype left = text.size();
    // write may take fewer bytes than asked, so the loop advances by what was written and retries
    // after EINTR. Any other failure, or a zero return, removes the temporary file and throws,
    // leaving the store as it was.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const QString err = ErrnoText();
            ::close(fd);
            ::unlink(tmpName.constData());
            throw ERegistryException(QStringLiteral("Cannot write %1: %2").arg(tmp, err));
        }
        p += n;
        left -= n;
    }
    // fsync before rename makes the new content durable before it becomes visible under the
    // store's name. A close error also counts, since close can report a delayed write failure.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const QString err = ErrnoText();
        ::unlink(tmpName.constData());
        throw ERegistryException(QStringLiteral("Cannot write %1: %2").arg(tmp, err));
    }
    // rename replaces the store in one step, so a reader opens either the old file or the new one,
    // never a partial write.
    if (::rename(tmpName.constData(), QFile::encodeName(FFileName).constData()) != 0) {
        const QString err = ErrnoText();
        ::unlink(tmpName.constData());
        throw ERegistryException(QStringLiteral("Cannot replace %1: %2").arg(FFileName, err));
    }
    SyncDirectory(QFileInfo(FFileName).absolutePath());
    // RELAYVANE_KILL_AFTER_STORE_WRITES=N ends the process right after its Nth write, the way a
    // crash or kill -9 would: tests use it to stop a run between any two writes of the store.
    static std::atomic<int> written{0};
    // The variable is read once per process, and zero or unset turns the hook off. The counter is
    // shared by all TRegistry objects of the process.
    static const int killAt = qEnvironmentVariableIntValue("RELAYVANE_KILL_AFTER_STORE_WRITES");
    if (killAt > 0 && ++written == killAt)
        ::raise(SIGKILL);
}

// Change receives the freshly loaded tree and returns whether it edited it; false skips Commit and
// leaves the file untouched. An exception from Load, Commit or Change propagates after TUnlock's
// destructor has closed the lock.
template <typename F> void TRegistry::Modify(F &&Change) {
    const QString dir = QFileInfo(FFileName).absolutePath();
    // The folder is made before the lock file, which lives beside the store.
    if (!QFileInfo::exists(dir)) {
        if (!QDir().mkpath(dir))
            throw ERegistryException(QStringLiteral("Cannot create the folder %1").arg(dir));
        // Only a folder made here is narrowed to the user; an existing one keeps its permissions.
        ::chmod(QFile::encodeName(dir).constData(), 0700);
    }
    const int lock = ::open(QFile::encodeName(LockName(FFileName)).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0)
        throw ERegistryException(QStringLiteral("Cannot lock %1: %2").arg(FFileName, ErrnoText()));
    // Writers of other processes change the file between our calls: read, change and replace
    // it as one step under the lock so no writer's value is lost.
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct TUnlock {
        int fd;
        ~TUnlock() { ::close(fd); } // closing releases the lock
    } unlock{lock};
    // Loading after the lock is taken is what makes read, change and write one step; a tree loaded
    // before locking could miss another writer's commit.
    TData data = Load();
    if (Change(data))
        Commit(data);
}

// FCurrentKey is null only after construction or CloseKey. The root, opened as "\\", is an empty
// but non-null string, so it passes.
void TRegistry::RequireKey() const {
    if (FCurrentKey.isNull())
        throw ERegistryException(QStringLiteral("No key is open in %1").arg(FFileName));
}

// Current is empty both for the root and when no key is open, and in either case Key resolves from
// the root. With Current "Software\\RVN", "Sub\\" gives "Software\\RVN\\Sub" and "\\Other" gives
// "Other".
static QString Resolve(const QString &Current, const QString &Key) {
    // A key starting with "\" is absolute; any other is below the open key.
    if (Key.startsWith(QLatin1Char('\\')) || Current.isEmpty())
        return NormalisePath(Key);
    return NormalisePath(Current + QLatin1Char('\\') + Key);
}

// With CanCreate, the key and its ancestors are made under the writers' lock, and nothing is
// written when the key already exists. Without it, a missing key gives false and leaves the
// current key unchanged.
bool TRegistry::OpenKey(const QString &Key, bool CanCreate) {
    const QString path = Resolve(FCurrentKey, Key);
    if (CanCreate) {
        Modify([&](TData &d) {
            if (d.Find(path))
                return false;
            d.Create(path);
            return true;
        });
    } else {
        TData d = Load();
        if (!d.Find(path))
            return false;
    }
    // NormalisePath of "\\" may give a null string. Replacing it with an empty, non-null one marks
    // the root as open, since a null FCurrentKey means no key is open.
    FCurrentKey = path.isNull() ? QStringLiteral("") : path;
    FReadOnly = false;
    return true;
}

// OpenKey clears FReadOnly, so the flag is set afterwards. On failure the flag ends false, and the
// previously open key stays open.
bool TRegistry::OpenKeyReadOnly(const QString &Key) {
    const bool ok = OpenKey(Key, false);
    FReadOnly = ok;
    return ok;
}

void TRegistry::CloseKey() {
    FCurrentKey = QString();
    FReadOnly = false;
}

// Resolves Key against the open key as OpenKey does, and only reads the file.
bool TRegistry::KeyExists(const QString &Key) {
    TData d = Load();
    return d.Find(Resolve(FCurrentKey, Key)) != nullptr;
}

// Returns true whether the key was made now or already existed. The open key does not change.
bool TRegistry::CreateKey(const QString &Key) {
    const QString path = Resolve(FCurrentKey, Key);
    Modify([&](TData &d) {
        if (d.Find(path))
            return false;
        d.Create(path);
        return true;
    });
    return true;
}

// Matches on the lower-case path and removes the key and every entry below it. "software" matches
// "software\\rvn", but the separator check keeps "softwarex". The root cannot be deleted and gives
// false. The open key stays open, and a later write brings it back.
bool TRegistry::DeleteKey(const QString &Key) {
    const QString path = Resolve(FCurrentKey, Key).toLower();
    if (path.isEmpty())
        return false;
    bool found = false;
    Modify([&](TData &d) {
        for (auto it = d.Keys.begin(); it != d.Keys.end();) {
            if (it.key() == path || it.key().startsWith(path + QLatin1Char('\\'))) {
                it = d.Keys.erase(it);
                found = true;
            } else {
                ++it;
            }
        }
        return found;
    });
    return found;
}

// When no key is open, or the open key has been deleted, these readers give a neutral answer
// instead of throwing as ReadValue does.
bool TRegistry::ValueExists(const QString &Name) {
    if (FCurrentKey.isNull())
        return false;
    TData d = Load();
    const TData::TKey *k = d.Find(FCurrentKey);
    return k && TData::IndexOf(*k, Name) >= 0;
}

// Refuses while no key is open or the key is read-only, then deletes under the lock. Nothing is
// committed when the value is absent.
bool TRegistry::DeleteValue(const QString &Name) {
    RequireKey();
    if (FReadOnly)
        throw ERegistryException(QStringLiteral("The key %1 is open for reading only").arg(FCurrentKey));
    bool found = false;
    Modify([&](TData &d) {
        TData::TKey *k = d.Find(FCurrentKey);
        const int i = k ? TData::IndexOf(*k, Name) : -1;
        if (i >= 0) {
            k->Values.removeAt(i);
            found = true;
        }
        return found;
    });
    return found;
}

TRegDataType TRegistry::GetDataType(const QString &Name) {
    if (FCurrentKey.isNull())
        return TRegDataType::rdUnknown;
    TData d = Load();
    const TData::TKey *k = d.Find(FCurrentKey);
    const int i = k ? TData::IndexOf(*k, Name) : -1;
    return i < 0 ? TRegDataType::rdUnknown : k->Values[i].Type;
}

// A string counts its UTF-8 bytes, so "é" has size 2, and an integer is always 4.
int TRegistry::GetDataSize(const QString &Name) {
    if (FCurrentKey.isNull())
        return -1;
    TData d = Load();
    const TData::TKey *k = d.Find(FCurrentKey);
    const int i = k ? TData::IndexOf(*k, Name) : -1;
    if (i < 0)
        return -1;
    const TValue &v = k->Values[i];
    switch (v.Type) {
    case TRegDataType::rdString:
        return int(v.Text.toUtf8().size());
    case TRegDataType::rdInteger:
        return 4;
    default:
        return int(v.Bytes.size());
    }
}

QStringList TRegistry::GetValueNames() {
    QStringList names;
    if (FCurrentKey.isNull())
        return names;
    TData d = Load();
    if (const TData::TKey *k = d.Find(FCurrentKey))
        for (const TValue &v : k->Values)
            names << v.Name;
    return names;
}

// Lists direct children only: with "Software" open, the keys "Software\\RVN" and
// "Software\\RVN\\Sub" give just "RVN". The prefix is compared in lower case, but the returned
// names keep their stored case. With the root open, the prefix is empty and all top-level keys are
// listed, while the root itself is skipped by its empty name.
QStringList TRegistry::GetKeyNames() {
    QStringList names;
    if (FCurrentKey.isNull())
        return names;
    TData d = Load();
    const QString prefix = FCurrentKey.isEmpty() ? QString() : FCurrentKey.toLower() + QLatin1Char('\\');
    for (const auto &key : d.Keys) {
        const QString lower = key.Name.toLower();
        if (key.Name.isEmpty() || !lower.startsWith(prefix))
            continue;
        const QString rest = key.Name.mid(prefix.size());
        if (!rest.contains(QLatin1Char('\\')))
            names << rest;
    }
    return names;
}

// Throws both when the value is missing and when it was written with another type, so ReadInteger
// on a string fails instead of converting it.
TRegistry::TValue TRegistry::ReadValue(const QString &Name, TRegDataType Wanted) {
    RequireKey();
    TData d = Load();
    const TData::TKey *k = d.Find(FCurrentKey);
    const int i = k ? TData::IndexOf(*k, Name) : -1;
    if (i < 0)
        throw ERegistryException(QStringLiteral("Failed to get data for '%1'").arg(Name));
    if (k->Values[i].Type != Wanted)
        throw ERegistryException(QStringLiteral("Invalid data type for '%1'").arg(Name));
    return k->Values[i];
}

// Replacing keeps the stored name's case, so writing "width" over "Width" leaves "Width". A new
// name is appended after the key's other values.
void TRegistry::WriteValue(const QString &Name, const TValue &Value) {
    RequireKey();
    if (FReadOnly)
        throw ERegistryException(QStringLiteral("The key %1 is open for reading only").arg(FCurrentKey));
    Modify([&](TData &d) {
        // The open key may have been deleted by another process; writing brings it back.
        TData::TKey &k = d.Create(FCurrentKey);
        TValue v = Value;
        v.Name = Name;
        const int i = TData::IndexOf(k, Name);
        if (i >= 0) {
            v.Name = k.Values[i].Name;
            k.Values[i] = v;
        } else {
            k.Values.append(v);
        }
        return true;
    });
}

int TRegistry::ReadInteger(const QString &Name) {
    return ReadValue(Name, TRegDataType::rdInteger).Integer;
}

QString TRegistry::ReadString(const QString &Name) {
    return ReadValue(Name, TRegDataType::rdString).Text;
}

QByteArray TRegistry::ReadBinaryData(const QString &Name) {
    return ReadValue(Name, TRegDataType::rdBinary).Bytes;
}

// Copies the smaller of the value's size and BufSize, with a negative BufSize taken as zero: a
// 10-byte value with BufSize 4 copies 4 bytes and returns 4. The value is read and checked first,
// so a missing value throws even when BufSize is 0.
int TRegistry::ReadBinaryData(const QString &Name, void *Buffer, int BufSize) {
    const QByteArray bytes = ReadBinaryData(Name);
    const int n = int(std::min<qsizetype>(bytes.size(), std::max(BufSize, 0)));
    std::memcpy(Buffer, bytes.constData(), size_t(n));
    return n;
}

// The double's bit pattern is stored as eight little-endian bytes and copied back with memcpy. A
// binary value of any other length is reported as a wrong type.
double TRegistry::ReadDate(const QString &Name) {
    const QByteArray bytes = ReadBinaryData(Name);
    if (bytes.size() != 8)
        throw ERegistryException(QStringLiteral("Invalid data type for '%1'").arg(Name));
    const quint64 bits = qFromLittleEndian<quint64>(bytes.constData());
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Each QVariant is checked and turned into a change before the lock is taken, so an unsupported
// type throws before anything is written. Only Int, QString and QByteArray are accepted; a uint or
// a qint64 throws. The changes are applied in list order within one commit, so a later entry for a
// name overrides an earlier one.
void TRegistry::WriteValues(const QList<std::pair<QString, QVariant>> &Values) {
    RequireKey();
    if (FReadOnly)
        throw ERegistryException(QStringLiteral("The key %1 is open for reading only").arg(FCurrentKey));
    QList<std::pair<QString, std::optional<TValue>>> changes;
    for (const auto &[name, value] : Values) {
        if (value.isNull()) {
            changes.append({name, std::nullopt});
            continue;
        }
        TValue v;
        v.Name = name;
        switch (value.typeId()) {
        case QMetaType::Int:
            v.Type = TRegDataType::rdInteger;
            v.Integer = value.toInt();
            break;
        case QMetaType::QString:
            v.Type = TRegDataType::rdString;
            v.Text = value.toString();
            break;
        case QMetaType::QByteArray:
            v.Type = TRegDataType::rdBinary;
            v.Bytes = value.toByteArray();
            break;
        default:
            throw ERegistryException(QStringLiteral("Invalid data type for '%1'").arg(name));
        }
        changes.append({name, v});
    }
    Modify([&](TData &d) {
        // Like WriteValue, this recreates the open key if another process has deleted it.
        TData::TKey &k = d.Create(FCurrentKey);
        for (const auto &[name, value] : changes) {
            const int i = TData::IndexOf(k, name);
            if (!value) {
                if (i >= 0)
                    k.Values.removeAt(i);
            } else if (i >= 0) {
                TValue v = *value;
                v.Name = k.Values[i].Name;
                k.Values[i] = v;
            } else {
                k.Values.append(*value);
            }
        }
        return true;
    });
}

void TRegistry::WriteInteger(const QString &Name, int Value) {
    TValue v;
    v.Type = TRegDataType::rdInteger;
    v.Integer = Value;
    WriteValue(Name, v);
}

void TRegistry::WriteString(const QString &Name, const QString &Value) {
    TValue v;
    v.Type = TRegDataType::rdString;
    v.Text = Value;
    WriteValue(Name, v);
}

void TRegistry::WriteBinaryData(const QString &Name, const QByteArray &Value) {
    TValue v;
    v.Type = TRegDataType::rdBinary;
    v.Bytes = Value;
    WriteValue(Name, v);
}

// A negative BufSize writes an empty value.
void TRegistry::WriteBinaryData(const QString &Name, const void *Buffer, int BufSize) {
    WriteBinaryData(Name, QByteArray(static_cast<const char *>(Buffer), std::max(BufSize, 0)));
}

// The inverse of ReadDate: the bit pattern of Value in eight little-endian bytes.
void TRegistry::WriteDate(const QString &Name, double Value) {
    quint64 bits;
    std::memcpy(&bits, &Value, sizeof bits);
    char bytes[8];
    qToLittleEndian(bits, bytes);
    WriteBinaryData(Name, QByteArray(bytes, 8));
}
