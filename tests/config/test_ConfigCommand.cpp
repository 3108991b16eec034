// relayvane-cli config: the real binary against golden files and temporary configuration files.
// RELAYVANE_UPDATE_GOLDEN=1 rewrites the golden files from the current output.

#include "config/ProgramConfig.h"
#include "tests/config/ConfigTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace configtest;
using testsupport::DataPath;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// Outcome of one run of the binary; Status holds what RunProgram returns and is -1 only until that
// call sets it.
struct TRun {
    int Status = -1;
    QByteArray Out;
    QByteArray Err;
};

// Puts "config" in front of every argument list, so each test names only the subcommand and its
// options; Stdin is handed to the child process and is empty unless a test passes text, as the
// import test does with "-".
TRun Cli(const QStringList &Args, const QByteArray &Stdin = QByteArray()) {
    TRun r;
    r.Status = testsupport::RunProgram(QStringLiteral(RELAYVANE_CLI), QStringList{QStringLiteral("config")} + Args,
                                       &r.Out, &r.Err, Stdin);
    return r;
}

// Compares the output byte for byte with the file config/Name under the test data path. With
// RELAYVANE_UPDATE_GOLDEN set, the file is first overwritten with this output, so the comparison
// passes and the new golden file has to be read by eye.
void ExpectGolden(const QByteArray &Output, const QString &Name) {
    const QString path = DataPath(QStringLiteral("config"), Name);
    if (qEnvironmentVariableIsSet("RELAYVANE_UPDATE_GOLDEN"))
        WriteFile(path, Output);
    EXPECT_EQ(Output.toStdString(), ReadFile(path).toStdString()) << "golden file " << path.toStdString();
}

/// A configuration file with every property changed (the golden files' input).
QString WriteSample(const QTemporaryDir &Dir) {
    const QString file = Dir.filePath(QStringLiteral("config.cfg"));
    TProgramConfig c(nullptr, QLocale::English);
    // Alters every property, so show and dump differ from the defaults everywhere; the values the
    // Get test expects (Language "русский", SortOption stPort, three proxies, two banned ones)
    // come from this sample.
    ChangeEverything(c);
    c.SaveToFile(file);
    return file;
}

TEST(ConfigCommand, Help) {
    // Help goes to standard output with exit status 0, and it must mention the set syntax.
    const TRun r = Cli({QStringLiteral("--help")});
    EXPECT_EQ(r.Status, 0);
    EXPECT_TRUE(r.Out.startsWith("usage: relayvane-cli config"));
    EXPECT_TRUE(r.Out.contains("set NAME VALUE"));
}

TEST(ConfigCommand, ShowMatchesTheGoldenFile) {
    QTemporaryDir dir;
    const QString file = WriteSample(dir);
    const TRun r = Cli({QStringLiteral("--config"), file, QStringLiteral("show")});
    ASSERT_EQ(r.Status, 0) << r.Err.toStdString();
    EXPECT_TRUE(r.Err.isEmpty());
    ExpectGolden(r.Out, QStringLiteral("show.golden"));
    // show is the default command
    EXPECT_EQ(Cli({QStringLiteral("--config=") + file}).Out, r.Out);
}

TEST(ConfigCommand, DumpMatchesTheGoldenFile) {
    QTemporaryDir dir;
    const QString file = WriteSample(dir);
    // The file can also be given with --file after the command, and dump must equal "show --json"
    // byte for byte.
    const TRun r = Cli({QStringLiteral("dump"), QStringLiteral("--file"), file});
    ASSERT_EQ(r.Status, 0) << r.Err.toStdString();
    ExpectGolden(r.Out, QStringLiteral("dump.golden"));
    EXPECT_EQ(Cli({QStringLiteral("show"), QStringLiteral("--json"), QStringLiteral("--file"), file}).Out, r.Out);
}

TEST(ConfigCommand, ShowOfTheDefaults) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("missing.cfg"));
    // Pins the child's locale so the defaults shown do not vary with the machine running the
    // tests; it is unset right after so later runs start clean.
    qputenv("LC_ALL", "C");
    const TRun r = Cli({QStringLiteral("--config"), file});
    qunsetenv("LC_ALL");
    ASSERT_EQ(r.Status, 0) << r.Err.toStdString();
    ExpectGolden(r.Out, QStringLiteral("show-defaults.golden"));
    EXPECT_FALSE(QFile::exists(file)); // showing never writes
}

TEST(ConfigCommand, Get) {
    QTemporaryDir dir;
    const QString file = WriteSample(dir);
    // Runs "get" with the extra arguments, expects status 0 and returns standard output, so each
    // check below compares only the printed text.
    auto get = [&](const QStringList &Args) {
        const TRun r = Cli(QStringList{QStringLiteral("--config"), file, QStringLiteral("get")} + Args);
        EXPECT_EQ(r.Status, 0) << r.Err.toStdString();
        return r.Out;
    };
    EXPECT_EQ(get({QStringLiteral("Language")}), QStringLiteral("русский\n").toUtf8());
    EXPECT_EQ(get({QStringLiteral("Enabled")}), "false\n");
    EXPECT_EQ(get({QStringLiteral("SortOption")}), "stPort\n");
    EXPECT_EQ(get({QStringLiteral("ProxyFilter.Country")}), "US,CA\n");
    EXPECT_EQ(get({QStringLiteral("ProxyFilter.MiniSpeed")}), "10.25\n");
    EXPECT_EQ(get({QStringLiteral("ProxyList.NoDuplicates")}), "false\n");
    // A list prints one proxy per line with tab-separated fields: address:port, country code,
    // country name and a number.
    EXPECT_EQ(get({QStringLiteral("ProxyList")}),
              QStringLiteral("10.0.0.1:3128\tUS\tUnited States\t0.25\n10.0.0.2:3129\tRU\tРоссия\t0.5\n"
                             "10.0.0.3:3130\tUS\tUnited States\t0.75\n")
                  .toUtf8());
    // Banned proxies print as address=number, one per line, in the plain form.
    EXPECT_EQ(get({QStringLiteral("BanedProxy")}), "10.0.0.1:3128=46000.5\n10.0.0.2:3129=46000.75\n");
    // --json turns the same entries into a JSON array indented by two spaces, and a single string
    // into a quoted JSON string.
    EXPECT_EQ(get({QStringLiteral("--json"), QStringLiteral("BanedProxy")}),
              "[\n  \"10.0.0.1:3128=46000.5\",\n  \"10.0.0.2:3129=46000.75\"\n]\n");
    EXPECT_EQ(get({QStringLiteral("--json"), QStringLiteral("Language")}), QStringLiteral("\"русский\"\n").toUtf8());
    // A group name without a member prints its members as "Name = value" lines, starting with
    // Active and Country.
    EXPECT_TRUE(get({QStringLiteral("ProxyFilter")}).startsWith("Active = false\nCountry = US,CA\n"));
}

TEST(ConfigCommand, SetChangesOneValueAndSaves) {
    QTemporaryDir dir;
    const QString file = WriteSample(dir);
    // Each case sets one property and then reads it back, expecting exactly the given text plus a
    // newline, so the printed form must round-trip. Empty values such as Country print as a bare
    // newline, MaxPing accepts a negative number, and the host list keeps its ", " separators.
    const struct {
        const char *Name;
        const char *Value;
    } cases[] = {
        {"Enabled", "true"},
        {"MaxPing", "-7"},
        {"SortOption", "stCountry"},
        {"Language", "deutsch"},
        {"Country", ""},
        {"ProxyFilter.Country", "DE"},
        {"ProxyFilter.MaxPing", "2.5"},
        {"ProxyFilter.HttpPost", "tsTrue"},
        {"ProxyList.NoDuplicates", "true"},
        {"NeverUseProxyFor", "intranet.lan, *.example.org, 10.0.0.0/8"},
        {"UseProxyOnlyFor", ""},
    };
    for (const auto &c : cases) {
        const TRun r = Cli({QStringLiteral("--config"), file, QStringLiteral("set"), QLatin1String(c.Name),
                            QString::fromUtf8(c.Value)});
        ASSERT_EQ(r.Status, 0) << c.Name << ": " << r.Err.toStdString();
        EXPECT_TRUE(r.Out.isEmpty());
        const TRun g = Cli({QStringLiteral("--config"), file, QStringLiteral("get"), QLatin1String(c.Name)});
        EXPECT_EQ(g.Out, QByteArray(c.Value) + '\n') << c.Name;
    }
    // The rest of the file is untouched.
    TProgramConfig loaded(nullptr, QLocale::English);
    // Loading the file directly shows that the sets rewrote only the named properties: the three
    // proxies, two bans and Browser from the sample survive.
    loaded.LoadFromFile(file);
    EXPECT_EQ(loaded.ProxyList()->Count(), 3);
    EXPECT_EQ(loaded.BanedProxy()->Count(), 2);
    EXPECT_EQ(loaded.Browser(), QStringLiteral("mozilla firefox"));
}

TEST(ConfigCommand, BadNamesAndValuesFailWithOneLine) {
    QTemporaryDir dir;
    const QString file = WriteSample(dir);
    // Snapshot of the sample; after the loop the file must still match it, so no failing command
    // may write.
    const QByteArray before = ReadFile(file);
    // Every failure must exit with 1, write nothing to standard output and write exactly one line
    // to standard error, starting with "relayvane-cli: config: ". Message only has to appear
    // inside that line.
    const struct {
        QStringList Args;
        const char *Message;
    } cases[] = {
        {{QStringLiteral("set"), QStringLiteral("Colour"), QStringLiteral("red")}, "unknown property 'Colour'"},
        {{QStringLiteral("set"), QStringLiteral("ProxyFilter.Colour"), QStringLiteral("red")},
         "unknown property 'ProxyFilter.Colour'"},
        {{QStringLiteral("set"), QStringLiteral("MaxPing"), QStringLiteral("fast")},
         "'fast' is not a valid value for MaxPing (wants a 32-bit integer)"},
        {{QStringLiteral("set"), QStringLiteral("Enabled"), QStringLiteral("maybe")}, "(wants true or false)"},
        // What a timer cannot wait, or no port at all, is refused rather than stored.
        {{QStringLiteral("set"), QStringLiteral("AutoChangeInterval"), QStringLiteral("35792")},
         "'35792' is not a valid value for AutoChangeInterval (wants an integer from 1 to 35791, minutes)"},
        {{QStringLiteral("set"), QStringLiteral("AutoDownloadInterval"), QStringLiteral("0")}, "from 1 to 35791"},
        {{QStringLiteral("set"), QStringLiteral("SocksPort"), QStringLiteral("70000")},
         "(wants an integer from 0 to 65535, 0 for none)"},
        {{QStringLiteral("set"), QStringLiteral("SortOption"), QStringLiteral("stName")},
         "(wants one of stCountry, stPort, stRating)"},
        {{QStringLiteral("set"), QStringLiteral("ProxyFilter.MaxPing"), QStringLiteral("1,5")}, "wants a number"},
        {{QStringLiteral("set"), QStringLiteral("ProxyList"), QStringLiteral("x")}, "use 'config import'"},
        {{QStringLiteral("set"), QStringLiteral("NeverUseProxyFor"), QStringLiteral("a.lan, http://b.lan/")},
         "(wants host patterns such as example.com, *.example.com, 10.1.2.3 or 10.0.0.0/8 ('http://b.lan/': write the "
         "host alone, without http:// or another scheme))"},
        {{QStringLiteral("set"), QStringLiteral("Enabled")}, "usage: relayvane-cli config set NAME VALUE"},
        {{QStringLiteral("get"), QStringLiteral("Nope")}, "unknown property 'Nope'"},
        {{QStringLiteral("frobnicate")}, "unknown command 'frobnicate'"},
        {{QStringLiteral("--verbose")}, "unknown option '--verbose'"},
    };
    for (const auto &c : cases) {
        const TRun r = Cli(QStringList{QStringLiteral("--config"), file} + c.Args);
        EXPECT_EQ(r.Status, 1) << c.Message;
        EXPECT_TRUE(r.Err.startsWith("relayvane-cli: config: ")) << r.Err.toStdString();
        EXPECT_TRUE(r.Err.contains(c.Message)) << r.Err.toStdString();
        EXPECT_EQ(r.Err.count('\n'), 1) << r.Err.toStdString();
        EXPECT_TRUE(r.Out.isEmpty());
    }
    EXPECT_EQ(ReadFile(file), before);
}

TEST(ConfigCommand, UnreadableFileIsReportedAndNeverChanged) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("config.cfg"));
    // Bytes that are not a zlib stream make show, set and get all fail with status 1 and a message
    // naming the file. The file keeps its bytes even after set, so a failed read is never followed
    // by a save.
    WriteFile(file, "this is no configuration");
    for (const QStringList &args :
         {QStringList{QStringLiteral("show")},
          QStringList{QStringLiteral("set"), QStringLiteral("Enabled"), QStringLiteral("false")},
          QStringList{QStringLiteral("get"), QStringLiteral("Enabled")}}) {
        const TRun r = Cli(QStringList{QStringLiteral("--config"), file} + args);
        EXPECT_EQ(r.Status, 1);
        EXPECT_TRUE(r.Err.contains(
            QStringLiteral("Cannot read the configuration file \"%1\": not a zlib stream").arg(file).toUtf8()))
            << r.Err.toStdString();
        EXPECT_EQ(ReadFile(file), QByteArray("this is no configuration"));
    }
}

TEST(ConfigCommand, DefaultsPathAndEnvironment) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("fresh/config.cfg"));
    qputenv("LC_ALL", "C");
    // "defaults" has to create the missing "fresh" directory as well as the file.
    TRun r = Cli({QStringLiteral("defaults"), QStringLiteral("--config"), file});
    qunsetenv("LC_ALL");
    ASSERT_EQ(r.Status, 0) << r.Err.toStdString();
    // Japanese locale plus a changed Language means the comparison only passes if loading replaces
    // every property with what "defaults" wrote, the same as an English default configuration.
    TProgramConfig loaded(nullptr, QLocale::Japanese);
    loaded.SetLanguage(QStringLiteral("changed"));
    loaded.LoadFromFile(file);
    EXPECT_EQ(Describe(loaded), Describe(TProgramConfig(nullptr, QLocale::English)));

    // path prints the configuration path it resolved, followed by a newline.
    r = Cli({QStringLiteral("path"), QStringLiteral("--config"), file});
    EXPECT_EQ(r.Out, file.toUtf8() + '\n');
    // With no --config option, RELAYVANE_CONFIG chooses the file, both for path and for get.
    qputenv("RELAYVANE_CONFIG", QFile::encodeName(file));
    r = Cli({QStringLiteral("path")});
    EXPECT_EQ(r.Out, file.toUtf8() + '\n');
    r = Cli({QStringLiteral("get"), QStringLiteral("Language")});
    // Unset before the checks so no later test inherits the variable.
    qunsetenv("RELAYVANE_CONFIG");
    EXPECT_EQ(r.Out, "english\n");
}

TEST(ConfigCommand, ImportReplacesAListFromFreeText) {
    QTemporaryDir dir;
    const QString file = WriteSample(dir);
    const QString list = dir.filePath(QStringLiteral("list.txt"));
    WriteFile(list, "some text 8.8.8.8:3128 more\n1.1.1.1 80\n8.8.8.8:3128 again\n");
    TRun r = Cli({QStringLiteral("--config"), file, QStringLiteral("import"), QStringLiteral("--user"), list});
    ASSERT_EQ(r.Status, 0) << r.Err.toStdString();
    // The sample's user list allows duplicates (NoDuplicates false), so the repeated proxy stays.
    EXPECT_EQ(r.Out, "imported 3 proxies into ProxyListUser\n");
    // "-" reads the list from standard input. --downloaded fills ProxyList instead of
    // ProxyListUser, and a count of 1 prints "proxy", not "proxies".
    r = Cli({QStringLiteral("--config"), file, QStringLiteral("import"), QStringLiteral("--downloaded"),
             QStringLiteral("-")},
            "9.9.9.9:9999\n");
    ASSERT_EQ(r.Status, 0) << r.Err.toStdString();
    EXPECT_EQ(r.Out, "imported 1 proxy into ProxyList\n");
    TProgramConfig loaded(nullptr, QLocale::English);
    loaded.LoadFromFile(file);
    ASSERT_EQ(loaded.ProxyListUser()->Count(), 3);
    EXPECT_EQ(loaded.ProxyListUser()->Items(0)->AsString(), QStringLiteral("8.8.8.8:3128"));
    EXPECT_EQ(loaded.ProxyListUser()->Items(1)->AsString(), QStringLiteral("1.1.1.1:80"));
    ASSERT_EQ(loaded.ProxyList()->Count(), 1);
    EXPECT_EQ(loaded.ProxyList()->Items(0)->AsString(), QStringLiteral("9.9.9.9:9999"));

    // Without --user or --downloaded the target list is unknown, so the command fails with status
    // 1.
    r = Cli({QStringLiteral("--config"), file, QStringLiteral("import"), list});
    EXPECT_EQ(r.Status, 1);
    EXPECT_TRUE(r.Err.contains("exactly one of --user and --downloaded"));
}

} // namespace
