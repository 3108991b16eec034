// Where config.cfg lives, and the start-up load that moves an unreadable file aside.

#include "config/ConfigFile.h"
#include "config/ProgramConfig.h"
#include "platform/Compression.h"
#include "tests/config/ConfigTestSupport.h"
#include "tests/config/StreamBytes.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace configtest;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Builds path sources with fixed executable and home folders. The FileExists callback fails the
// test if it is asked about any path other than config.cfg beside the executable, and it answers
// with PortableCopy, so each test decides whether a portable copy seems to exist without touching
// the disk.
TConfigPathSources Sources(bool PortableCopy) {
    TConfigPathSources s;
    s.ExecutableDir = QStringLiteral("/opt/relayvane");
    s.Home = QStringLiteral("/home/ann");
    // PortableCopy is captured by value because the callback is returned inside s and outlives
    // this function's parameter.
    s.FileExists = [PortableCopy](const QString &Path) {
        EXPECT_EQ(Path, QStringLiteral("/opt/relayvane/config.cfg"));
        return PortableCopy;
    };
    return s;
}

TEST(ConfigFilePath, NextToTheExecutableOnlyWhenAlreadyThere) {
    // With the callback reporting a copy and no overrides set, the path beside the executable wins
    // over the XDG location.
    EXPECT_EQ(ConfigFilePathFrom(Sources(true)), QStringLiteral("/opt/relayvane/config.cfg"));
}

// The real file system: a writable folder of the executable (~/.local/bin) holds no settings
// until a config.cfg is put there by hand; a folder named config.cfg is no file.
TEST(ConfigFilePath, WritableFolderWithoutACopyIsNotUsed) {
    // Both folders are fresh and empty. FileExists is not set here, so the existence check goes to
    // the disk.
    QTemporaryDir bin, home;
    TConfigPathSources s;
    s.ExecutableDir = bin.path();
    s.Home = home.path();
    // XdgConfigHome is empty, so the expected path is the home folder plus .config, the program
    // folder and config.cfg.
    const QString xdg = home.filePath(QStringLiteral(".config/relayvane/config.cfg"));
    EXPECT_EQ(ConfigFilePathFrom(s), xdg);
    // A folder named config.cfg must not count as a copy, so the existence check has to ask for a
    // regular file, not just any entry.
    ASSERT_TRUE(QDir(bin.path()).mkdir(QStringLiteral("config.cfg")));
    EXPECT_EQ(ConfigFilePathFrom(s), xdg);
    // The folder is removed first because a file cannot be written at a path a folder already
    // holds.
    ASSERT_TRUE(QDir(bin.path()).rmdir(QStringLiteral("config.cfg")));
    // One byte is enough: only the file's existence decides, not its content.
    WriteFile(bin.filePath(QStringLiteral("config.cfg")), QByteArray("x"));
    EXPECT_EQ(ConfigFilePathFrom(s), bin.filePath(QStringLiteral("config.cfg")));
}

TEST(ConfigFilePath, XdgConfigHomeOtherwise) {
    // Sources(false) reports no portable copy, so the XDG rules alone pick the path.
    TConfigPathSources s = Sources(false);
    EXPECT_EQ(ConfigFilePathFrom(s), QStringLiteral("/home/ann/.config/relayvane/config.cfg"));
    // An absolute XdgConfigHome replaces home/.config, and the program folder and file name are
    // appended to it.
    s.XdgConfigHome = QStringLiteral("/xdg/conf");
    EXPECT_EQ(ConfigFilePathFrom(s), QStringLiteral("/xdg/conf/relayvane/config.cfg"));
    s.XdgConfigHome = QStringLiteral("relative/conf"); // not absolute: ignored, as the XDG rules say
    EXPECT_EQ(ConfigFilePathFrom(s), QStringLiteral("/home/ann/.config/relayvane/config.cfg"));
}

TEST(ConfigFilePath, CommandLineThenEnvironmentOverride) {
    // Sources(true) shows that both overrides beat even an existing portable copy. The precedence
    // is command line, then environment, then portable copy, then XDG.
    TConfigPathSources s = Sources(true);
    s.Environment = QStringLiteral("/env/my.cfg");
    EXPECT_EQ(ConfigFilePathFrom(s), QStringLiteral("/env/my.cfg"));
    s.CommandLine = QStringLiteral("/cli/other.cfg");
    EXPECT_EQ(ConfigFilePathFrom(s), QStringLiteral("/cli/other.cfg"));
}

TEST(ConfigFilePath, OptionFromArguments) {
    // With no arguments the result is an empty string, the same as a --config that has no value.
    EXPECT_EQ(ConfigOptionFromArguments({}), QString());
    EXPECT_EQ(
        ConfigOptionFromArguments({QStringLiteral("--headless"), QStringLiteral("--config"), QStringLiteral("/a.cfg")}),
        QStringLiteral("/a.cfg"));
    // The joined --config=value form gives the text after the equals sign.
    EXPECT_EQ(ConfigOptionFromArguments({QStringLiteral("--config=/b.cfg")}), QStringLiteral("/b.cfg"));
    EXPECT_EQ(ConfigOptionFromArguments({QStringLiteral("--config")}), QString()); // no value
}

TEST(ConfigFilePath, ThisProcessHonoursTheEnvironment) {
    // ConfigFilePath reads the real process environment, so the variable is set on this process.
    qputenv("RELAYVANE_CONFIG", "/tmp/from-env.cfg");
    EXPECT_EQ(ConfigFilePath(), QStringLiteral("/tmp/from-env.cfg"));
    // An explicit argument is the command-line value and wins over the variable.
    EXPECT_EQ(ConfigFilePath(QStringLiteral("/tmp/cli.cfg")), QStringLiteral("/tmp/cli.cfg"));
    // The variable is removed so later tests see no override. The default path then depends on the
    // machine, so only its file name is checked.
    qunsetenv("RELAYVANE_CONFIG");
    EXPECT_TRUE(ConfigFilePath().endsWith(QLatin1String("/config.cfg")));
}

// ---------------------------------------------------------------------------------------------

TEST(LoadConfigOrDefaults, MissingFileGivesTheDefaults) {
    QTemporaryDir dir;
    // Describe gives a text snapshot of every setting, and comparing snapshots shows whether a
    // load changed anything.
    TProgramConfig c(nullptr, QLocale::English);
    const QString defaults = Describe(c);
    // The path is only named. The folder is empty, so no file exists there.
    const TConfigLoadResult r = LoadConfigOrDefaults(c, dir.filePath(QStringLiteral("config.cfg")));
    // A missing file is no error: the status says so and the settings stay at their defaults.
    EXPECT_EQ(r.Status, TConfigLoadResult::clMissing);
    EXPECT_EQ(Describe(c), defaults);
}

TEST(LoadConfigOrDefaults, GoodFileIsLoaded) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("config.cfg"));
    TProgramConfig saved(nullptr, QLocale::English);
    // ChangeEverything moves every setting off its default, so a load that skipped any property
    // would show as a difference in Describe.
    ChangeEverything(saved);
    saved.SaveToFile(file);
    TProgramConfig c(nullptr, QLocale::English);
    const TConfigLoadResult r = LoadConfigOrDefaults(c, file);
    EXPECT_EQ(r.Status, TConfigLoadResult::clLoaded);
    EXPECT_EQ(Describe(c), Describe(saved));
}

// clang-format off (the bytes stay laid out record by record)
TEST(LoadConfigOrDefaults, BadFilesAreKeptAsideAndTheDefaultsUsed) {
    // The compressed bytes of a default config. Dropping their last three bytes gives a zlib
    // stream that ends early.
    const QByteArray good = TProgramConfig(nullptr, QLocale::English).SaveToBytes();
    const struct {
        const char *Label;
        QByteArray Content;
    } cases[] = {
        {"not zlib", QByteArray("garbage")},
        {"no signature", ZCompress(QByteArray("TPFX"))},
        {"unknown property",
         ZCompress(TBytes().Header("TProgramConfig").Name("Enabled").False().Name("Zzz").True().End().End())},
        {"wrong kind", ZCompress(TBytes().Header("TProgramConfig").Name("MaxPing").String("15").End().End())},
        {"truncated zlib", good.left(good.size() - 3)},
        {"truncated stream", ZCompress(TBytes().Header("TProgramConfig").Name("Enabled").False())},
    };
    // Each case gets its own folder so the plain .bad name is free every time. A folder that
    // already holds one gets numbered names instead, as the next test shows.
    for (const auto &b : cases) {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("config.cfg"));
        WriteFile(file, b.Content);
        TProgramConfig c(nullptr, QLocale::English);
        const QString defaults = Describe(c);
        const TConfigLoadResult r = LoadConfigOrDefaults(c, file);
        EXPECT_EQ(r.Status, TConfigLoadResult::clUnreadable) << b.Label;
        // The error text must name the file path so the user can find it.
        EXPECT_TRUE(r.Error.contains(file)) << b.Label << ": " << r.Error.toStdString();
        EXPECT_EQ(r.MovedTo, file + QStringLiteral(".bad")) << b.Label;
        // The state restored is the state the config had before the load, not a partly loaded one.
        EXPECT_EQ(Describe(c), defaults) << b.Label; // Enabled false before the fault is not kept
        // The bad file no longer sits at its path, and its bytes survive unchanged under the new
        // name.
        EXPECT_FALSE(QFileInfo::exists(file)) << b.Label;
        EXPECT_EQ(ReadFile(r.MovedTo), b.Content) << b.Label;

        // The next save writes a fresh file and leaves the bad one alone.
        c.SaveToFile(file);
        // Saving writes only to the original path, never to the moved-aside copy.
        EXPECT_EQ(ReadFile(r.MovedTo), b.Content) << b.Label;
        TProgramConfig again(nullptr, QLocale::English);
        // The freshly saved default file loads cleanly, so start-up can recover from a bad file in
        // one save.
        EXPECT_EQ(LoadConfigOrDefaults(again, file).Status, TConfigLoadResult::clLoaded) << b.Label;
    }
}
// clang-format on

TEST(LoadConfigOrDefaults, AnEarlierBadFileIsNeverOverwritten) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("config.cfg"));
    // An earlier .bad already exists, so numbering starts at .2 and then counts up to .3 without
    // reusing any name.
    WriteFile(file + QStringLiteral(".bad"), "first bad file");
    WriteFile(file, "second bad file");
    TProgramConfig c(nullptr, QLocale::English);
    TConfigLoadResult r = LoadConfigOrDefaults(c, file);
    EXPECT_EQ(r.MovedTo, file + QStringLiteral(".bad.2"));
    WriteFile(file, "third bad file");
    // The same config object is reused, and each load with a bad file moves it aside again.
    r = LoadConfigOrDefaults(c, file);
    EXPECT_EQ(r.MovedTo, file + QStringLiteral(".bad.3"));
    EXPECT_EQ(ReadFile(file + QStringLiteral(".bad")), QByteArray("first bad file"));
    EXPECT_EQ(ReadFile(file + QStringLiteral(".bad.2")), QByteArray("second bad file"));
    EXPECT_EQ(ReadFile(file + QStringLiteral(".bad.3")), QByteArray("third bad file"));
}

TEST(LoadConfigOrDefaults, AFolderInThePlaceOfTheFileIsReportedNotMoved) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("config.cfg"));
    // A folder at the file's path is unreadable but is not moved: MovedTo stays empty and the
    // folder stays where it is.
    ASSERT_TRUE(QDir().mkpath(file));
    TProgramConfig c(nullptr, QLocale::English);
    const TConfigLoadResult r = LoadConfigOrDefaults(c, file);
    EXPECT_EQ(r.Status, TConfigLoadResult::clUnreadable);
    EXPECT_TRUE(r.MovedTo.isEmpty());
    EXPECT_TRUE(QFileInfo(file).isDir());
}

} // namespace
