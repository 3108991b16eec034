// relayvane-cli download against a stand-in list service: the saved result, the printed total,
// and failures that print one line and leave the saved configuration untouched.

#include "platform/Compression.h"
#include "config/ProgramConfig.h"
#include "tests/sourcing/FakeListService.h"
#include "tests/support/TestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace testsupport;

namespace {

// Path of the built command-line program, fixed at compile time through a macro.
const QString kCli = QStringLiteral(RELAYVANE_CLI);

// Each test gets a temporary directory holding a config file and a FakeListService. The
// RELAYVANE_SERVICE variable routes the program's downloads to that service.
class DownloadCommandTest : public ::testing::Test {
protected:
    QTemporaryDir Dir;
    FakeListService Service;
    QString File() const { return Dir.path() + QStringLiteral("/config.cfg"); }

    void SetUp() override {
        qputenv("RELAYVANE_SERVICE", Service.BaseUrl().toUtf8());
        TProgramConfig config(nullptr, QLocale::English);
        config.SetCountry(QStringLiteral("DE"));
        config.SetSupportSSL(QStringLiteral("no"));
        config.ProxyList()->Add(QStringLiteral("Japan"), QStringLiteral("JP"), 4.5, QStringLiteral("10.0.0.1"), 8080);
        config.ProxyList()->Add(QStringLiteral("Other"), QStringLiteral("OT"), 1, QStringLiteral("10.0.0.2"), 81);
        config.SetActiveProxyServer(QStringLiteral("10.0.0.1:8080"));
        config.ProxyFilter()->SetActive(true);
        config.SaveToFile(File());
    }
    // Unsetting here keeps the variable, including any value a failure case put there, from
    // reaching later tests in this process.
    void TearDown() override { qunsetenv("RELAYVANE_SERVICE"); }

    // The "download" subcommand is prepended to every argument list, and the exit status is
    // returned.
    int Run(const QStringList &Args, QByteArray &Out, QByteArray &Err) {
        return RunProgram(kCli, QStringList{QStringLiteral("download")} + Args, &Out, &Err);
    }
};

} // namespace

TEST_F(DownloadCommandTest, DownloadsKeepsTheActiveProxySwitchesTheFilterOffAndSaves) {
    // Two records in the service's bar-separated format, zlib-compressed as the service sends
    // them.
    Service.ListBody = ZCompress("1.2.3.4|8080|US|USA|7.5\r\n5.6.7.8|3128|DE|Germany|6\r\n").toStdString();
    QByteArray out, err;
    ASSERT_EQ(Run({QStringLiteral("--config"), File()}, out, err), 0) << err.data();
    // A total of 3 is the two downloaded records plus the kept active proxy.
    EXPECT_EQ(out, QByteArray("Total proxy servers downloaded: 3\n"));
    EXPECT_TRUE(err.isEmpty()) << "no progress line when stderr is no terminal: " << err.data();

    const auto fields = Service.Fields();
    // The form has eleven fields. The country goes out lowercased, and SSL "no" becomes "1".
    ASSERT_EQ(fields.size(), 11u);
    EXPECT_EQ(fields[1], (std::pair<std::string, std::string>{"cc", "de"}));
    EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"ssl", "1"}));

    TProgramConfig saved(nullptr, QLocale::English);
    saved.LoadFromFile(File());
    ASSERT_EQ(saved.ProxyList()->Count(), 3);
    // The active proxy comes first with its own rank 4.5, the downloaded records follow, and the
    // "Other" record is gone.
    EXPECT_EQ(saved.ProxyList()->Items(0)->IP(), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(saved.ProxyList()->Items(0)->Rank(), 4.5);
    EXPECT_EQ(saved.ProxyList()->Items(1)->IP(), QStringLiteral("1.2.3.4"));
    EXPECT_FALSE(saved.ProxyFilter()->Active());

    // The "--config=FILE" form works too. The second run reads the config the first run saved, and
    // --json prints the path and total as one JSON line.
    ASSERT_EQ(Run({QStringLiteral("--config=") + File(), QStringLiteral("--json")}, out, err), 0) << err.data();
    EXPECT_EQ(out, QStringLiteral("{\"config\":\"%1\",\"total\":3}\n").arg(File()).toUtf8());
}

TEST_F(DownloadCommandTest, CustomUrlThroughTheConfiguration) {
    TProgramConfig config(nullptr, QLocale::English);
    config.LoadFromFile(File());
    // With the list service off, the custom URL is fetched instead of the form.
    config.SetUseListService(false);
    config.SetCustomURL(Service.BaseUrl() + QStringLiteral("/list.html"));
    config.SaveToFile(File());
    // Two plain ip:port lines; with the kept active proxy the total is again 3.
    Service.CustomPage = "11.22.33.44:8080\n55.66.77.88:3128\n";
    QByteArray out, err;
    ASSERT_EQ(Run({QStringLiteral("--config"), File()}, out, err), 0) << err.data();
    EXPECT_EQ(out, QByteArray("Total proxy servers downloaded: 3\n"));
}

TEST_F(DownloadCommandTest, FailuresPrintTheReasonAndLeaveTheFileAsItWas) {
    // Byte snapshot of the config; every failing run must leave the file exactly as it was.
    const QByteArray before = ReadFile(File());
    // Port for the unreachable case.
    const int closed = FreeTcpPort();
    struct TCase {
        const char *Name;
        std::function<void()> Arrange;
        QString Stderr;
    };
    const QString prefix = QStringLiteral("relayvane-cli: Cannot download proxy list: ");
    // The cases run in order and share Service and the environment. The service's error reply only
    // arrives because the damaged zlib case set status 200 back after the 404 case. The
    // unreachable case changes RELAYVANE_SERVICE, and only TearDown clears it. An empty Stderr
    // means only the prefix and the single line are checked.
    const TCase cases[] = {
        {"HTTP 404", [&] { Service.ListStatus = 404; },
         prefix +
             QStringLiteral("HTTP error 404 Not Found (%1/engine/index2.php?proxylist=)\n").arg(Service.BaseUrl())},
        {"damaged zlib",
         [&] {
             Service.ListStatus = 200;
             // A body that is not a valid zlib stream.
             Service.ListBody = "\x78\xda not zlib at all";
         },
         QString()},
        {"the service's error reply",
         [&] { Service.ListBody = ZCompress("Error|Unknown port|http://127.0.0.1/faq.php").toStdString(); },
         prefix + QStringLiteral("the list service says: Unknown port (http://127.0.0.1/faq.php)\n")},
        {"unreachable",
         [&] { qputenv("RELAYVANE_SERVICE", QByteArray("http://127.0.0.1:") + QByteArray::number(closed)); },
         QString()},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        c.Arrange();
        QByteArray out, err;
        EXPECT_EQ(Run({QStringLiteral("--config"), File()}, out, err), 1);
        EXPECT_TRUE(out.isEmpty());
        // The exact message is compared only where the case gives one.
        if (!c.Stderr.isEmpty()) {
            EXPECT_EQ(QString::fromUtf8(err), c.Stderr);
        }
        EXPECT_TRUE(err.startsWith(prefix.toUtf8())) << err.data();
        // Exactly one newline, so each failure reason fits on one line.
        EXPECT_EQ(err.count('\n'), 1) << "one line: " << err.data();
        EXPECT_EQ(ReadFile(File()), before);
    }

    // A configuration that cannot be read is not replaced either.
    WriteFile(File(), "not a configuration");
    QByteArray out, err;
    // After the config file is overwritten with non-config text, the command still fails with the
    // prefix and leaves that text untouched.
    EXPECT_EQ(Run({QStringLiteral("--config"), File()}, out, err), 1);
    EXPECT_TRUE(err.startsWith(prefix.toUtf8())) << err.data();
    EXPECT_EQ(ReadFile(File()), QByteArray("not a configuration"));
}

TEST_F(DownloadCommandTest, HelpAndBadArguments) {
    QByteArray out, err;
    EXPECT_EQ(Run({QStringLiteral("--help")}, out, err), 0);
    // Help goes to stdout and must match the golden file byte for byte.
    EXPECT_EQ(out, ReadFile(DataPath(QStringLiteral("sourcing"), QStringLiteral("download-help.golden"))));
    // An unknown argument exits with 1 and points to --help. A trailing --config with no FILE is
    // reported as its own error.
    EXPECT_EQ(Run({QStringLiteral("--bogus")}, out, err), 1);
    EXPECT_EQ(err,
              QByteArray("relayvane-cli: download: unknown argument '--bogus'; see 'relayvane-cli download --help'\n"));
    EXPECT_EQ(Run({QStringLiteral("--config")}, out, err), 1);
    EXPECT_EQ(err, QByteArray("relayvane-cli: download: --config needs a FILE\n"));
}

TEST_F(DownloadCommandTest, ShowsProgressOnATerminalAndClearsIt) {
    // script(1) gives the command a terminal; the bytes it wrote come back on our stdout.
    const QString script = FindProgram(QStringLiteral("script"));
    // Without script(1) there is no way to give the command a terminal, so the test goes through
    // the skip macro.
    if (script.isEmpty())
        RELAYVANE_SKIP_WITHOUT_PEER("script(1) is not installed");
    Service.ListBody = ZCompress("1.2.3.4|8080|US|USA|7.5\r\n5.6.7.8|3128|DE|Germany|6\r\n").toStdString();
    QByteArray out, err;
    // -q suppresses script's own messages, -e passes on the child's exit status, and -c runs the
    // quoted command. The typescript file goes to /dev/null.
    ASSERT_EQ(RunProgram(script,
                         {QStringLiteral("-qec"), QStringLiteral("'%1' download --config '%2'").arg(kCli, File()),
                          QStringLiteral("/dev/null")},
                         &out, &err),
              0)
        << out.data() << err.data();
    // The progress line starts with a carriage return and ends with the erase-to-end-of-line
    // escape, so each update overwrites the last. The small compressed body shows as 0.1 KiB.
    EXPECT_TRUE(out.contains("\rDownloading proxy list... 0.1 KiB of 0.1 KiB (100%)\033[K")) << out.data();
    // The progress line is cleared before the total is printed, so none of it remains on screen.
    EXPECT_TRUE(out.contains("\r\033[KTotal proxy servers downloaded: 3")) << out.data();
}
