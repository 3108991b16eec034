/*
 * Finds the user's desktop folder from the XDG user-dirs.dirs file, builds the Desktop Entry text
 * that starts this executable, and writes it whole either to the desktop folder or to the
 * autostart folder under the XDG config folder. The *From variants take the home and config paths
 * as arguments, and the variants without the suffix read them from the environment.
 * AutostartEnabledAt reads an existing autostart entry back, and SetAutostartAt creates or removes
 * it.
 */
#include "platform/DesktopEntry.h"

#include "platform/SysUtils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

// The value of XDG_DESKTOP_DIR="..." in user-dirs.dirs; the file's own format allows only
// "$HOME/..." or an absolute path inside the quotes, with backslash escapes.
QString DesktopDirValue(const QByteArray &Text, const QString &Home, bool *Found) {
    *Found = false;
    QString Result;
    // Each XDG_DESKTOP_DIR line is checked in turn, and a malformed one is skipped rather than
    // ending the search.
    for (const QByteArray &Raw : Text.split('\n')) {
        const QByteArray Line = Raw.trimmed();
        if (!Line.startsWith("XDG_DESKTOP_DIR"))
            continue;
        // 15 is the length of the key, so "XDG_DESKTOP_DIRS=..." is skipped because what remains
        // does not begin with '='.
        const QByteArray Rest = Line.mid(15).trimmed();
        if (!Rest.startsWith('='))
            continue;
        QByteArray Value = Rest.mid(1).trimmed();
        if (Value.size() < 2 || !Value.startsWith('"'))
            continue;
        QByteArray Unquoted;
        bool Closed = false;
        for (int i = 1; i < Value.size(); ++i) {
            const char c = Value[i];
            // A backslash takes the next character literally, so an escaped quote does not close
            // the value.
            if (c == '\\' && i + 1 < Value.size()) {
                Unquoted += Value[++i];
            } else if (c == '"') {
                Closed = true;
                break;
            } else {
                Unquoted += c;
            }
        }
        // A line without a closing quote is ignored; anything after the closing quote is dropped.
        if (!Closed)
            continue;
        QString Path = QString::fromUtf8(Unquoted);
        // "$HOME/Schreibtisch" becomes the home path followed by "/Schreibtisch"; any other
        // relative value is ignored.
        if (Path == QLatin1String("$HOME") || Path.startsWith(QLatin1String("$HOME/")))
            Path = Home + Path.mid(5);
        else if (!QDir::isAbsolutePath(Path))
            continue;
        // Later lines win, as when the shell sources the file.
        Result = QDir::cleanPath(Path);
        *Found = true;
    }
    return Result;
}

// A Desktop Entry "string" value: backslash, and the control characters the format names.
QString EscapeValue(const QString &S) {
    QString Out;
    for (const QChar c : S) {
        if (c == u'\\')
            Out += QStringLiteral("\\\\");
        else if (c == u'\n')
            Out += QStringLiteral("\\n");
        else if (c == u'\t')
            Out += QStringLiteral("\\t");
        else if (c == u'\r')
            Out += QStringLiteral("\\r");
        else
            Out += c;
    }
    return Out;
}

// One argument of the Exec key: inside double quotes, '"', '`', '$' and '\' take a backslash, and
// a literal '%' is written '%%' since field codes start with it.
QString QuoteExecArgument(const QString &S) {
    QString Out = QStringLiteral("\"");
    for (const QChar c : S) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            Out += u'\\';
        if (c == u'%')
            Out += u'%';
        Out += c;
    }
    return Out + u'"';
}

} // namespace

QString DesktopFolderFrom(const QString &Home, const QString &XdgConfigHome) {
    const QString CleanHome = QDir::cleanPath(Home);
    QFile Dirs(::XdgConfigHome(XdgConfigHome, CleanHome) + QStringLiteral("/user-dirs.dirs"));
    if (Dirs.open(QIODevice::ReadOnly)) {
        bool Found = false;
        const QString Path = DesktopDirValue(Dirs.read(1 << 20), CleanHome, &Found);
        // A desktop folder set to the home folder itself counts as no desktop folder, and
        // WriteDesktopEntry then refuses to write.
        if (Found)
            return Path == CleanHome ? QString() : Path;
    }
    return CleanHome + QStringLiteral("/Desktop");
}

QString DesktopFolder() {
    // An empty HOME falls back to Qt's home path.
    QString Home = qEnvironmentVariable("HOME");
    if (Home.isEmpty())
        Home = QDir::homePath();
    return DesktopFolderFrom(Home, qEnvironmentVariable("XDG_CONFIG_HOME"));
}

QString AppId() {
    return QString::fromLatin1(RELAYVANE_APP_ID);
}

QString DesktopEntryText(const QString &ExePath, const QString &Options) {
    const QFileInfo Exe(ExePath);
    QString Folder = Exe.absolutePath();
    if (!Folder.endsWith(u'/'))
        Folder += u'/';
    // Exec is escaped in two steps: a path /opt/$x becomes "/opt/\$x" as an argument and then
    // "/opt/\\$x" as a string value. Options go in after it unquoted and unescaped.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Version=1.0\n"
                          "Name=Relayvane\n"
                          "Comment=Browse the web through a changing HTTP proxy\n"
                          "Comment[de]=Im Web über einen wechselnden HTTP-Proxy surfen\n"
                          "Comment[es]=Navegar por la web a través de un proxy HTTP cambiante\n"
                          "Comment[fr]=Naviguer sur le web via un proxy HTTP changeant\n"
                          "Comment[ru]=Работа в интернете через сменяемый HTTP-прокси\n"
                          "Comment[uk]=Робота в інтернеті через змінний HTTP-проксі\n"
                          "Exec=%1\n"
                          "Path=%2\n"
                          "Icon=%3\n"
                          "StartupWMClass=%3\n"
                          "Terminal=false\n"
                          "Categories=Network;\n")
        .arg(EscapeValue(QuoteExecArgument(Exe.absoluteFilePath())) + (Options.isEmpty() ? QString() : u' ' + Options),
             EscapeValue(Folder), AppId());
}

namespace {

bool Fail(QString *Error, const QString &Msg) {
    if (Error)
        *Error = Msg;
    return false;
}

// Replaces Path whole with Text (never half a file), with the given permissions.
bool SaveWhole(const QString &Path, const QByteArray &Text, QFileDevice::Permissions Mode, QString *Error) {
    // QSaveFile writes to a temporary file and replaces Path only at commit; a write error also
    // makes commit fail, so a failure leaves any old file untouched.
    QSaveFile File(Path);
    if (!File.open(QIODevice::WriteOnly))
        return Fail(Error, QStringLiteral("cannot write %1: %2").arg(Path, File.errorString()));
    File.write(Text);
    File.setPermissions(Mode);
    if (!File.commit())
        return Fail(Error, QStringLiteral("cannot write %1: %2").arg(Path, File.errorString()));
    return true;
}

} // namespace

// The entry on the desktop gets mode 0755.
bool WriteDesktopEntry(const QString &Folder, const QString &ExePath, QString *Error) {
    if (Folder.isEmpty())
        return Fail(Error, QStringLiteral("no desktop folder is set up for this user"));
    if (!QFileInfo(Folder).isDir())
        return Fail(Error, QStringLiteral("the desktop folder %1 does not exist").arg(Folder));
    // Executable, so that desktops offer to run it.
    return SaveWhole(Folder + QStringLiteral("/Relayvane.desktop"), DesktopEntryText(ExePath).toUtf8(),
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                         QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther,
                     Error);
}

QString AutostartEntryPathFrom(const QString &Home, const QString &XdgConfigHome) {
    return ::XdgConfigHome(XdgConfigHome, QDir::cleanPath(Home)) + QStringLiteral("/autostart/") + AppId() +
           QStringLiteral(".desktop");
}

QString AutostartEntryPath() {
    QString Home = qEnvironmentVariable("HOME");
    if (Home.isEmpty())
        Home = QDir::homePath();
    return AutostartEntryPathFrom(Home, qEnvironmentVariable("XDG_CONFIG_HOME"));
}

bool AutostartEnabledAt(const QString &Path) {
    QFile File(Path);
    if (!File.open(QIODevice::ReadOnly))
        return false;
    bool InMainGroup = false;
    // Reads at most 64 KB and considers keys only in the [Desktop Entry] group.
    for (const QByteArray &Raw : File.read(1 << 16).split('\n')) {
        const QByteArray Line = Raw.trimmed();
        if (Line.startsWith('[')) {
            InMainGroup = Line == "[Desktop Entry]";
            continue;
        }
        const int Eq = Line.indexOf('=');
        if (!InMainGroup || Eq < 0)
            continue;
        const QByteArray Key = Line.left(Eq).trimmed(), Value = Line.mid(Eq + 1).trimmed();
        if ((Key == "Hidden" && Value == "true") || (Key == "X-GNOME-Autostart-enabled" && Value == "false"))
            return false;
    }
    // A readable file that does not switch itself off counts as enabled, while a missing or
    // unreadable file counts as disabled.
    return true;
}

// Disabling removes the entry, and an entry that is already absent counts as success. Enabling
// creates the folder and writes the entry with mode 0644 and the --autostart option.
bool SetAutostartAt(const QString &Path, bool Enabled, const QString &ExePath, QString *Error) {
    if (!Enabled) {
        if (!QFileInfo::exists(Path) || QFile::remove(Path))
            return true;
        return Fail(Error, QStringLiteral("cannot remove %1").arg(Path));
    }
    const QString Folder = QFileInfo(Path).absolutePath();
    if (!QDir().mkpath(Folder))
        return Fail(Error, QStringLiteral("cannot make the folder %1").arg(Folder));
    // Desktops start what the folder lists whatever the mode; an ordinary file is enough.
    // At log-in the desktop starts its panel and its autostart programs together: the option lets
    // the program wait for the notification area.
    return SaveWhole(Path, DesktopEntryText(ExePath, QStringLiteral("--autostart")).toUtf8(),
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                         QFileDevice::ReadOther,
                     Error);
}
