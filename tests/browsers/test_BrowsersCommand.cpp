// relayvane-cli browsers: status against golden files, setup and restore across processes (GSettings
// on its keyfile backend in a sandbox, so the settings outlive each run), errors and help.

#include "tests/browsers/BrowserSandbox.h"
#include "tests/support/TestSupport.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

using browsertest::TSandboxHome;
using testsupport::DataPath;
using testsupport::ReadFile;
using testsupport::RunProgram;

namespace {

// The path to the command-line program, fixed when the tests are built.
const QString kCli = QStringLiteral(RELAYVANE_CLI);

/// The child processes' environment for one test.
class TCliEnv {
public:
    // Children started by RunProgram inherit these: the keyfile backend, the GNOME system place,
    // and a configuration file inside the sandbox.
    explicit TCliEnv(const TSandboxHome &Sandbox) {
        Set("GSETTINGS_BACKEND", "keyfile");
        Set("RELAYVANE_SYSTEM_PROXY", "gnome");
        Set("RELAYVANE_CONFIG", (Sandbox.Home() + QStringLiteral("/config.cfg")).toLocal8Bit());
    }
    // Gives each saved variable back its old value, or unsets one that was not set before.
    ~TCliEnv() {
        for (const auto &[name, had, old] : FSaved)
            had ? qputenv(name, old) : qunsetenv(name);
    }
    // The old value and whether the variable existed are saved before it is overwritten, so an
    // empty value can be told apart from an unset one.
    void Set(const char *Name, const QByteArray &Value) {
        FSaved.push_back({Name, qEnvironmentVariableIsSet(Name), qgetenv(Name)});
        qputenv(Name, Value);
    }

private:
    struct TSaved {
        const char *Name;
        bool Had;
        QByteArray Old;
    };
    std::vector<TSaved> FSaved;
};

/// Output with the sandbox folder as $HOME and the machine's running browsers left out.
QByteArray Normalised(QByteArray Out, const TSandboxHome &Sandbox) {
    Out.replace(Sandbox.Home().toLocal8Bit(), "$HOME");
    return QString::fromLocal8Bit(Out)
        .replace(QRegularExpression(QStringLiteral("running browsers: [^\n]*")), QStringLiteral("running browsers: -"))
        .toLocal8Bit();
}

void PutBrowsers(const TSandboxHome &Sandbox) {
    Sandbox.Put(
        QStringLiteral(".mozilla/firefox/profiles.ini"),
        "[Install4F96D1932A9F858E]\nDefault=abcd.default-esr\n\n[Profile0]\nPath=abcd.default-esr\nDefault=1\n");
    Sandbox.Put(QStringLiteral(".mozilla/firefox/abcd.default-esr/prefs.js"),
                "user_pref(\"network.proxy.http\", \"10.0.0.1\");\nuser_pref(\"network.proxy.http_port\", 8080);\n"
                "user_pref(\"network.proxy.type\", 1);\n");
    // Opera has a server but does not use it.
    Sandbox.Put(QStringLiteral(".opera/operaprefs.ini"), "[Proxy]\nHTTP server=10.0.0.2:3128\nUse HTTP=0\n");
}

TEST(BrowsersCommand, StatusSetupRestoreRoundTrip) {
    TSandboxHome sandbox;
    const TCliEnv env(sandbox);
    PutBrowsers(sandbox);
    QByteArray out, err;
    ASSERT_EQ(RunProgram(kCli, {QStringLiteral("browsers"), QStringLiteral("status")}, &out, &err), 0)
        << err.constData();
    EXPECT_EQ(Normalised(out, sandbox),
              ReadFile(DataPath(QStringLiteral("browsers"), QStringLiteral("status-before.golden"))));

    ASSERT_EQ(RunProgram(kCli,
                         {QStringLiteral("browsers"), QStringLiteral("setup"), QStringLiteral("--browser"),
                          QStringLiteral("google chrome")},
                         &out, &err),
              0)
        << err.constData();
    // Chrome follows the system settings only, so the system is the only place set up.
    EXPECT_EQ(out, QByteArray("system: set up, points at 127.0.0.1:3128 (GSettings org.gnome.system.proxy (keyfile "
                              "backend))\n"));
    // "browsers" with no subcommand prints the same status as "browsers status".
    ASSERT_EQ(RunProgram(kCli, {QStringLiteral("browsers")}, &out, &err), 0) << err.constData();
    EXPECT_EQ(Normalised(out, sandbox),
              ReadFile(DataPath(QStringLiteral("browsers"), QStringLiteral("status-setup.golden"))));
    // What another program on the desktop reads: the keyfile backend's file.
    const QByteArray keyfile = ReadFile(sandbox.Config() + QStringLiteral("/glib-2.0/settings/keyfile"));
    EXPECT_TRUE(keyfile.contains("mode='manual'")) << keyfile.constData();
    EXPECT_TRUE(keyfile.contains("host='127.0.0.1'"));
    EXPECT_TRUE(keyfile.contains("port=3128"));

    // The restore of the system alone brings the status back to exactly the first golden file.
    ASSERT_EQ(RunProgram(kCli, {QStringLiteral("browsers"), QStringLiteral("restore"), QStringLiteral("--system-only")},
                         &out, &err),
              0)
        << err.constData();
    ASSERT_EQ(RunProgram(kCli, {QStringLiteral("browsers")}, &out, &err), 0) << err.constData();
    EXPECT_EQ(Normalised(out, sandbox),
              ReadFile(DataPath(QStringLiteral("browsers"), QStringLiteral("status-before.golden"))));

    ASSERT_EQ(
        RunProgram(kCli, {QStringLiteral("browsers"), QStringLiteral("status"), QStringLiteral("--json")}, &out, &err),
        0);
    // The JSON status names the relay address even after the restore.
    EXPECT_TRUE(out.contains("\"relay\": \"127.0.0.1:3128\"")) << out.constData();
}

TEST(BrowsersCommand, SetupAddsTheHostsTheConfigurationNeverProxies) {
    TSandboxHome sandbox;
    const TCliEnv env(sandbox);
    QByteArray out, err;
    // The setting is stored in the sandbox's configuration file, which the next run reads.
    ASSERT_EQ(RunProgram(kCli,
                         {QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("NeverUseProxyFor"),
                          QStringLiteral("intranet.lan, 10.0.0.0/8")},
                         &out, &err),
              0)
        << err.constData();
    const QString keyfile = sandbox.Config() + QStringLiteral("/glib-2.0/settings/keyfile");
    // GNOME's own default list comes first, as the user's.
    ASSERT_EQ(RunProgram(kCli,
                         {QStringLiteral("browsers"), QStringLiteral("setup"), QStringLiteral("--system-only"),
                          QStringLiteral("--browser"), QStringLiteral("google chrome")},
                         &out, &err),
              0)
        << err.constData();
    // 'intranet.lan' is followed by its '*.' form, while the address range appears once.
    EXPECT_TRUE(ReadFile(keyfile).contains(
        "ignore-hosts=['localhost', '127.0.0.0/8', '::1', 'intranet.lan', '*.intranet.lan', '10.0.0.0/8']"))
        << ReadFile(keyfile).constData();
    ASSERT_EQ(RunProgram(kCli, {QStringLiteral("browsers"), QStringLiteral("restore"), QStringLiteral("--system-only")},
                         &out, &err),
              0)
        << err.constData();
    // After the restore the keyfile no longer holds any of the added hosts.
    EXPECT_FALSE(ReadFile(keyfile).contains("intranet.lan")) << ReadFile(keyfile).constData();
}

TEST(BrowsersCommand, ErrorsAreOneLineAndStatusOne) {
    TSandboxHome sandbox;
    TCliEnv env(sandbox);
    const struct {
        QStringList Args;
        const char *Message;
    } cases[] = {
        {{QStringLiteral("browsers"), QStringLiteral("setup"), QStringLiteral("--browser"), QStringLiteral("chrome")},
         "relayvane-cli: browsers: unknown browser 'chrome'"},
        {{QStringLiteral("browsers"), QStringLiteral("frobnicate")}, "relayvane-cli: browsers: unknown command"},
        {{QStringLiteral("browsers"), QStringLiteral("--bogus")}, "relayvane-cli: browsers: unknown option '--bogus'"},
        {{QStringLiteral("browsers"), QStringLiteral("setup"), QStringLiteral("--browser")},
         "relayvane-cli: browsers: --browser needs a value"},
    };
    for (const auto &c : cases) {
        QByteArray out, err;
        // Each bad call exits with 1 and writes to stderr a single line that starts with its
        // message.
        EXPECT_EQ(RunProgram(kCli, c.Args, &out, &err), 1) << c.Message;
        EXPECT_TRUE(err.startsWith(c.Message)) << err.constData();
        EXPECT_EQ(err.count('\n'), 1) << err.constData();
    }
    // A desktop without system proxy settings: told plainly, and with nothing else chosen the
    // command fails instead of calling that success.
    env.Set("RELAYVANE_SYSTEM_PROXY", "none");
    QByteArray out, err;
    EXPECT_EQ(RunProgram(kCli,
                         {QStringLiteral("browsers"), QStringLiteral("setup"), QStringLiteral("--browser"),
                          QStringLiteral("google chrome")},
                         &out, &err),
              1);
    EXPECT_TRUE(err.contains("has no system proxy settings that programs follow")) << err.constData();
    EXPECT_TRUE(err.endsWith("relayvane-cli: browsers: nothing was set up for google chrome\n")) << err.constData();
    // The system line on stdout repeats the first line of stderr that starts at "This desktop".
    EXPECT_EQ(out, QByteArray("system: not set up (") + err.mid(err.indexOf("This desktop")).split('\n')[0] + ")\n");
    // Help goes to stdout and exits with 0.
    EXPECT_EQ(RunProgram(kCli, {QStringLiteral("browsers"), QStringLiteral("--help")}, &out, &err), 0);
    EXPECT_TRUE(out.startsWith("usage: relayvane-cli browsers"));
}

TEST(BrowsersCommand, AKillBetweenAnyTwoStoreWritesLeavesWhatTheNextRunRestores) {
    // The user's own GNOME settings (GIO's keyfile backend) and KDE settings.
    const QByteArray gnome = "[system/proxy]\nmode='auto'\nautoconfig-url='http://wpad/wpad.dat'\n"
                             "ignore-hosts=['localhost', '127.0.0.0/8', '::1', '*.corp']\n\n"
                             "[system/proxy/https]\nhost='tls.corp'\nport=8443\n\n[system/proxy/http]\nport=8080\n";
    const QByteArray kde = "[Proxy Settings]\nNoProxyFor=.corp\nProxyType=2\nProxy Config Script=http://wpad/\n";
    const struct {
        const char *Backend, *File;
        QByteArray Text;
    } places[] = {{"gnome", "glib-2.0/settings/keyfile", gnome}, {"kde", "kioslaverc", kde}};
    const QStringList setup = {QStringLiteral("browsers"), QStringLiteral("setup"), QStringLiteral("--browser"),
                               QStringLiteral("google chrome")};
    const QStringList restore = {QStringLiteral("browsers"), QStringLiteral("restore")};
    for (const auto &place : places) {
        // Each write of a run in turn is its last; a run that no longer dies has been cut everywhere.
        bool completed = false;
        // killAt counts store writes; it grows until a setup run ends on its own, which means
        // every write of that run has had its turn.
        for (int killAt = 1; killAt <= 8 && !completed; ++killAt) {
            // Each count is tried once in a setup and once in a restore that follows a complete
            // setup.
            for (const bool duringRestore : {false, true}) {
                TSandboxHome sandbox;
                TCliEnv env(sandbox);
                env.Set("RELAYVANE_SYSTEM_PROXY", place.Backend);
                const QString file = sandbox.Put(QStringLiteral(".config/") + QLatin1String(place.File), place.Text);
                QByteArray out, err;
                if (duringRestore) {
                    ASSERT_EQ(RunProgram(kCli, setup, &out, &err), 0) << err.constData();
                }
                {
                    // The kill count applies only to the runs inside this block; the setup before
                    // it and the restore after it run unhindered.
                    testsupport::ScopedEnv kill("RELAYVANE_KILL_AFTER_STORE_WRITES", QByteArray::number(killAt));
                    if (duringRestore) {
                        const int rc = RunProgram(kCli, restore, &out, &err);
                        // A normal exit or -1 is accepted, depending on whether the run reached
                        // its killAt-th write.
                        ASSERT_TRUE(rc == 0 || rc == -1) << err.constData();
                    } else {
                        const int rc = RunProgram(kCli, setup, &out, &err);
                        ASSERT_TRUE(rc == 0 || rc == -1) << err.constData();
                        completed = rc == 0;
                    }
                }
                // The next start: restore, then what the user had is there again, key for key.
                ASSERT_EQ(RunProgram(kCli, restore, &out, &err), 0) << err.constData();
                // Compared by keys and values, not by bytes, so a file rewritten in another order
                // still matches.
                EXPECT_EQ(browsertest::IniKeys(ReadFile(file)), browsertest::IniKeys(place.Text))
                    << place.Backend << " killed after write " << killAt << (duringRestore ? " of the restore" : "")
                    << "\n"
                    << ReadFile(file).constData();
                ASSERT_EQ(RunProgram(kCli,
                                     {QStringLiteral("browsers"), QStringLiteral("status"), QStringLiteral("--json")},
                                     &out, &err),
                          0);
                // After that restore the status must report no place as still changed.
                EXPECT_FALSE(out.contains("\"changed\": true")) << out.constData();
            }
        }
        EXPECT_TRUE(completed) << place.Backend;
    }
}

} // namespace

namespace {

TEST(BrowsersCommand, AFullDiskUnderTheStoreChangesNothing) {
    // A small tmpfs over the store's folder, filled up, in a mount namespace of the run's own.
    QByteArray out, err;
    // Checks first that a mount namespace can be made, and skips the test where it cannot.
    if (RunProgram(QStringLiteral("unshare"), {QStringLiteral("-rm"), QStringLiteral("true")}, &out, &err) != 0)
        RELAYVANE_SKIP_WITHOUT_PEER("unshare -rm cannot make a mount namespace for the tmpfs: " << err.constData());
    TSandboxHome sandbox;
    const TCliEnv env(sandbox);
    const QByteArray gnome = "[system/proxy]\nmode='auto'\nignore-hosts=['*.corp']\n";
    const QString keyfile = sandbox.Put(QStringLiteral(".config/glib-2.0/settings/keyfile"), gnome);
    const QString store = sandbox.Config() + QStringLiteral("/relayvane");
    ASSERT_TRUE(QDir().mkpath(store));
    // Mounts a 16 KiB tmpfs over the store's folder, exiting with 90 if that fails, fills it with
    // dd until the disk is full, then runs the setup in that namespace.
    const QString script = QStringLiteral("mount -t tmpfs -o size=16k tmpfs \"$1\" || exit 90\n"
                                          "dd if=/dev/zero of=\"$1/fill\" bs=1k 2>/dev/null\n"
                                          "exec \"$2\" browsers setup --browser 'google chrome'\n");
    const int rc = RunProgram(
        QStringLiteral("unshare"),
        {QStringLiteral("-rm"), QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("sh"), store, kCli},
        &out, &err);
    // 90 means the mount failed, so the result would say nothing about the full disk.
    ASSERT_NE(rc, 90) << err.constData();
    // The setup must fail with 1, a warning for the system place, and the system's error text.
    EXPECT_EQ(rc, 1) << out.constData() << err.constData();
    EXPECT_TRUE(err.contains("Program cannot be prepare for Internet Explorer, Google Chrome and Safari!"))
        << err.constData();
    EXPECT_TRUE(err.contains("No space left on device")) << err.constData();
    // GNOME's keyfile keeps each of the user's keys, because nothing is changed once the memory
    // cannot be written.
    EXPECT_EQ(browsertest::IniKeys(ReadFile(keyfile)), browsertest::IniKeys(gnome)) << ReadFile(keyfile).constData();
    // Outside the namespace the store's folder is as it was: empty, nothing remembered.
    EXPECT_TRUE(QDir(store).isEmpty());
}

} // namespace
