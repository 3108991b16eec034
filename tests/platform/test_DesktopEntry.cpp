// The launchers: where the desktop is, what the first-run launcher says, how it is written; the
// autostart entry of "Start with the desktop".

#include "platform/DesktopEntry.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace testsupport;

namespace {

// Checks the launcher helpers. DesktopFolderFrom finds the desktop from HOME and XDG_CONFIG_HOME
// by reading user-dirs.dirs. DesktopEntryText builds the launcher text with Exec and Path quoted
// for the desktop, and WriteDesktopEntry puts that text on a desktop as one executable file. The
// autostart functions write, read and remove the same text, with an extra option, under the
// autostart folder. Each case works in its own QTemporaryDir, so files from one case never reach
// the next.
TEST(DesktopEntry, FindsTheDesktopAsXdgUserDirDoes) {
    struct TCase {
        const char *Why;
        const char *UserDirs; // nullptr: no user-dirs.dirs
        const char *Expected; // relative to HOME unless absolute; "" for no desktop
    } Cases[] = {
        {"no file", nullptr, "Desktop"},
        {"localised", "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", "Schreibtisch"},
        {"absolute", "XDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk"},
        {"escaped quote", "XDG_DESKTOP_DIR=\"$HOME/my \\\"desk\\\"\"\n", "my \"desk\""},
        {"the last line wins", "XDG_DESKTOP_DIR=\"$HOME/a\"\nXDG_DESKTOP_DIR=\"$HOME/b\"\n", "b"},
        {"other keys only", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "Desktop"},
        {"relative value is not valid", "XDG_DESKTOP_DIR=\"desk\"\n", "Desktop"},
        {"unterminated quote", "XDG_DESKTOP_DIR=\"$HOME/desk\n", "Desktop"},
        {"set to home means none", "XDG_DESKTOP_DIR=\"$HOME/\"\n", ""},
    };
    for (const TCase &C : Cases) {
        QTemporaryDir Home;
        const QString Config = Home.filePath(QStringLiteral(".config"));
        QDir().mkpath(Config);
        if (C.UserDirs)
            WriteFile(Config + QStringLiteral("/user-dirs.dirs"), C.UserDirs);
        const QString E = QString::fromUtf8(C.Expected);
        // Turns the table's shorthand into a full path: empty becomes a null QString, an absolute
        // path stays as it is, and anything else is joined to HOME, so "b" becomes HOME/b.
        const QString Expected = E.isEmpty() ? QString() : QDir::isAbsolutePath(E) ? E : Home.path() + u'/' + E;
        EXPECT_EQ(DesktopFolderFrom(Home.path(), QString()), Expected) << C.Why;
        // A relative XDG_CONFIG_HOME is ignored; an absolute one is where the file is looked for.
        EXPECT_EQ(DesktopFolderFrom(Home.path(), QStringLiteral(".config")), Expected) << C.Why;
        // With an absolute XDG_CONFIG_HOME that holds no user-dirs.dirs, the written file is never
        // read, so every case falls back to HOME/Desktop.
        EXPECT_EQ(DesktopFolderFrom(Home.path(), Home.filePath(QStringLiteral("elsewhere"))),
                  Home.path() + QStringLiteral("/Desktop"))
            << C.Why;
    }
}

TEST(DesktopEntry, LaunchesTheExecutableInItsFolderWhateverItsPath) {
    // The path holds a space, double quotes and a dollar sign, the characters that need quoting or
    // escaping in Exec.
    const QString Text = DesktopEntryText(QStringLiteral("/opt/relay vane/\"v$2\"/bin/relayvane"));
    const QStringList Lines = Text.split(u'\n');
    EXPECT_EQ(Lines.first(), QStringLiteral("[Desktop Entry]"));
    EXPECT_TRUE(Lines.contains(QStringLiteral("Type=Application")));
    EXPECT_TRUE(Lines.contains(QStringLiteral("Name=Relayvane")));
    // Inside the quotes of Exec '"' and '$' take a backslash, and the value escapes backslashes.
    EXPECT_TRUE(Lines.contains(QStringLiteral("Exec=\"/opt/relay vane/\\\\\"v\\\\$2\\\\\"/bin/relayvane\"")))
        << Text.toStdString();
    // Path is the executable's folder with its trailing slash and takes no Exec-style escaping, so
    // the quotes and the dollar sign stand as given.
    EXPECT_TRUE(Lines.contains(QStringLiteral("Path=/opt/relay vane/\"v$2\"/bin/"))) << Text.toStdString();
    // The installed icon and the app id the windows carry, so the desktop shows the icon and
    // groups the running program's windows under this launcher.
    EXPECT_TRUE(Lines.contains(QStringLiteral("Icon=org.relayvane.Relayvane"))) << Text.toStdString();
    EXPECT_TRUE(Lines.contains(QStringLiteral("StartupWMClass=org.relayvane.Relayvane"))) << Text.toStdString();
    // In Exec a % starts a field code, so a literal one is written doubled.
    EXPECT_TRUE(
        DesktopEntryText(QStringLiteral("/usr/bin/100%relay")).contains(QStringLiteral("Exec=\"/usr/bin/100%%relay\"")))
        << "a literal % is not a field code";
}

TEST(DesktopEntry, WritesOneRunnableLauncherOrSaysWhyNot) {
    QTemporaryDir Desk;
    QString Error;
    // Writing twice to the same folder checks that the second launcher replaces the first.
    ASSERT_TRUE(WriteDesktopEntry(Desk.path(), QStringLiteral("/usr/bin/relayvane"), &Error)) << Error.toStdString();
    ASSERT_TRUE(WriteDesktopEntry(Desk.path(), QStringLiteral("/usr/local/bin/relayvane"), &Error));
    // QDir::Hidden is in the filter so that leftovers with dot names would be counted as well.
    EXPECT_EQ(QDir(Desk.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("Relayvane.desktop")})
        << "replaced whole, no temporary files left";
    const QString File = Desk.filePath(QStringLiteral("Relayvane.desktop"));
    // The file holds exactly the text DesktopEntryText gives for the second executable, encoded as
    // UTF-8.
    EXPECT_EQ(ReadFile(File), DesktopEntryText(QStringLiteral("/usr/local/bin/relayvane")).toUtf8());
    EXPECT_TRUE(QFileInfo(File).isExecutable()) << "desktops run launchers that are executable";
    EXPECT_TRUE(ReadFile(File).contains("\nComment[ru]=\xd0\xa0\xd0\xb0\xd0\xb1\xd0\xbe\xd1\x82\xd0\xb0 ")) << "UTF-8 on disk";
    // What the desktop's own checker says of it (the autostart entry is the same text plus an option).
    if (!FindProgram(QStringLiteral("desktop-file-validate")).isEmpty()) {
        QByteArray Out, Err;
        EXPECT_EQ(RunProgram(FindProgram(QStringLiteral("desktop-file-validate")), {File}, &Out, &Err), 0) << Err.constData();
        // The validator must print nothing at all, warnings included.
        EXPECT_EQ(Out + Err, QByteArray());
    } else if (PeersRequired()) {
        ADD_FAILURE() << "desktop-file-validate is not installed (scripts/install-deps.sh --test)";
    }

    struct TCase {
        const char *Why;
        QString Folder;
    } Failures[] = {
        {"no desktop folder", QString()},
        {"missing folder", Desk.filePath(QStringLiteral("gone"))},
    };
    // Each refusal must come with a message; Error is cleared first so that a message from an
    // earlier call cannot pass for this one.
    for (const TCase &C : Failures) {
        Error.clear();
        EXPECT_FALSE(WriteDesktopEntry(C.Folder, QStringLiteral("/usr/bin/relayvane"), &Error)) << C.Why;
        EXPECT_FALSE(Error.isEmpty()) << C.Why;
    }
    EXPECT_FALSE(QFileInfo::exists(Desk.filePath(QStringLiteral("gone")))) << "a missing desktop is not made up";
}

TEST(Autostart, EntryLivesInTheXdgAutostartFolderUnderTheAppId) {
    // An empty XDG_CONFIG_HOME falls back to HOME/.config, while a given one is used directly; in
    // both cases the file is named after the app id.
    EXPECT_EQ(AutostartEntryPathFrom(QStringLiteral("/home/ann"), QString()),
              QStringLiteral("/home/ann/.config/autostart/org.relayvane.Relayvane.desktop"));
    EXPECT_EQ(AutostartEntryPathFrom(QStringLiteral("/home/ann"), QStringLiteral("/xdg")),
              QStringLiteral("/xdg/autostart/org.relayvane.Relayvane.desktop"));
}

TEST(Autostart, WrittenInAFreshFolderThenRemovedAndBothAreIdempotent) {
    QTemporaryDir Home;
    // The temporary home has no .config yet, so enabling must create the whole chain of folders.
    const QString Path = Home.filePath(QStringLiteral(".config/autostart/org.relayvane.Relayvane.desktop"));
    QString Error;
    EXPECT_FALSE(AutostartEnabledAt(Path));
    ASSERT_TRUE(SetAutostartAt(Path, true, QStringLiteral("/opt/rv/relayvane"), &Error)) << Error.toStdString();
    EXPECT_TRUE(AutostartEnabledAt(Path));
    // The launcher's text, with the option that lets the program wait for the notification area.
    EXPECT_EQ(ReadFile(Path), DesktopEntryText(QStringLiteral("/opt/rv/relayvane"), QStringLiteral("--autostart")).toUtf8());
    EXPECT_TRUE(ReadFile(Path).contains("\nExec=\"/opt/rv/relayvane\" --autostart\n"));
    // Enabling again over an existing entry must succeed too.
    ASSERT_TRUE(SetAutostartAt(Path, true, QStringLiteral("/opt/rv/relayvane"), &Error));
    // Disabling needs no executable, so an empty string is passed.
    ASSERT_TRUE(SetAutostartAt(Path, false, QString(), &Error));
    EXPECT_FALSE(QFileInfo::exists(Path));
    EXPECT_TRUE(SetAutostartAt(Path, false, QString(), &Error)) << "nothing to remove is no error";
}

TEST(Autostart, AnEntryTheDesktopWasToldToSkipCountsAsOff) {
    QTemporaryDir Dir;
    const QString Path = Dir.filePath(QStringLiteral("a.desktop"));
    const struct {
        const char *Text;
        bool On;
    } Cases[] = {
        {"[Desktop Entry]\nExec=relayvane\n", true},
        {"[Desktop Entry]\nExec=relayvane\nHidden=true\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\nExec=relayvane\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\nHidden=false\n", true},
        // Keys of another group say nothing about the entry itself.
        {"[Desktop Entry]\nExec=relayvane\n[Desktop Action x]\nHidden=true\n", true},
    };
    // Each case overwrites the same file, so only its own text is judged; Hidden=true or
    // X-GNOME-Autostart-enabled=false in the [Desktop Entry] group turns the entry off.
    for (const auto &C : Cases) {
        WriteFile(Path, QByteArray(C.Text));
        EXPECT_EQ(AutostartEnabledAt(Path), C.On) << C.Text;
    }
}

TEST(Autostart, AFolderThatCannotBeMadeIsReported) {
    QTemporaryDir Dir;
    // A plain file named autostart sits where the folder must be made, so creating the folder
    // fails.
    WriteFile(Dir.filePath(QStringLiteral("autostart")), QByteArray("a file where the folder should be"));
    QString Error;
    EXPECT_FALSE(SetAutostartAt(Dir.filePath(QStringLiteral("autostart/x.desktop")), true,
                                QStringLiteral("/usr/bin/relayvane"), &Error));
    // The message names the folder that could not be made.
    EXPECT_TRUE(Error.contains(QStringLiteral("autostart"))) << Error.toStdString();
}

} // namespace
