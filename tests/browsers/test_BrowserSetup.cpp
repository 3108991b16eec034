// Preparing and restoring browsers in a sandbox HOME: the per-user store, GNOME's settings on
// GSettings' memory backend with the real schema, Firefox's prefs.js and Opera's INI file, and
// stand-in browser processes that are ended and started again.

#include "browsers/BrowserSetup.h"
#include "browsers/GnomeProxySettings.h"
#include "browsers/ProcessInfoLite.h"
#include "browsers/ProxyManager.h"
#include "platform/IniText.h"
#include "platform/Registry.h"
#include "tests/browsers/BrowserSandbox.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using browsertest::TSandboxHome;
using testsupport::ReadFile;

namespace {

// Key in the per-user store under which the setup under test and the helpers below keep each
// place's remembered values.
const QString kKey = TRegistry::ProgramKey();

// One call of the warning callback, with its message and its link kept apart so tests can count
// the warnings and check each part.
struct TWarning {
    QString Msg, Url;
};

// FSandbox is declared first, so it is built before the manager and the setup and destroyed after
// them; FSetup holds pointers to FManager and FProcesses, which are declared before it and
// therefore outlive it.
class BrowserSetup : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests read and write the real GSettings keys, so without the schema none of them can
        // run.
        ASSERT_TRUE(TGnomeProxySettings::SchemaInstalled());
        // The memory backend lives as long as the process: start every test from the defaults.
        FManager.EnableProxyIE(QString());
        // After this pair GetProxyIE reads an empty server with the state off;
        // ASecondFirefoxSetupKeepsTheFirstMemory relies on that when it checks that the system was
        // left alone.
        FManager.DisableProxyIE();
        // Warnings are collected instead of shown, so each test can require none, or exactly one
        // with a given text.
        FSetup.SetOnWarning([this](const QString &msg, const QString &url) { FWarnings.push_back({msg, url}); });
        // Never aim at real browsers: a developer's Firefox, or the one the e2e run starts beside us.
        FSetup.SetProcessNames(QStringLiteral("firefox"), {QStringLiteral("rvn-test-no-such-browser")});
        FSetup.SetProcessNames(QStringLiteral("opera"), {QStringLiteral("rvn-test-no-such-browser")});
    }
    // The same reset again, so that this test's proxy does not stay on the process-wide memory
    // backend for the next test.
    void TearDown() override {
        FManager.EnableProxyIE(QString());
        FManager.DisableProxyIE();
    }

    // The state starts as the opposite of the expected one, so a GetProxyIE that never writes it
    // fails the check instead of passing by chance.
    void SystemIs(const char *Server, bool State) {
        QString server;
        bool state = !State;
        EXPECT_TRUE(FManager.GetProxyIE(server, state));
        EXPECT_EQ(server, QString::fromLatin1(Server));
        EXPECT_EQ(state, State);
    }
    // Reads the three values of one place; Suffix "IE" reads ProxyServerChangedIE,
    // DefaultProxyServerIE and DefaultProxyStateIE. The key must already exist, and the suffix is
    // added to each failure message.
    void Remembered(const char *Suffix, int Changed, const char *Server, int State) {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey(kKey, false));
        const QString s = QLatin1String(Suffix);
        EXPECT_EQ(reg.ReadInteger(QStringLiteral("ProxyServerChanged") + s), Changed) << Suffix;
        EXPECT_EQ(reg.ReadString(QStringLiteral("DefaultProxyServer") + s), QString::fromLatin1(Server)) << Suffix;
        EXPECT_EQ(reg.ReadInteger(QStringLiteral("DefaultProxyState") + s), State) << Suffix;
    }
    // Writes the three values of one place, creating the key, as a run that set up and never
    // restored would leave them.
    void Remember(const char *Suffix, int Changed, const char *Server, int State) {
        TRegistry reg;
        reg.OpenKey(kKey, true);
        const QString s = QLatin1String(Suffix);
        reg.WriteInteger(QStringLiteral("ProxyServerChanged") + s, Changed);
        reg.WriteString(QStringLiteral("DefaultProxyServer") + s, QString::fromLatin1(Server));
        reg.WriteInteger(QStringLiteral("DefaultProxyState") + s, State);
    }
    // One default profile, t.default-esr, named in profiles.ini, with the given prefs.js inside
    // it; returns the path of that prefs.js.
    QString PutFirefox(const QByteArray &Prefs) {
        FSandbox.Put(QStringLiteral(".mozilla/firefox/profiles.ini"), "[Profile0]\nPath=t.default-esr\nDefault=1\n");
        return FSandbox.Put(QStringLiteral(".mozilla/firefox/t.default-esr/prefs.js"), Prefs);
    }

    TSandboxHome FSandbox;
    TProxyManager FManager{systemproxy::CreateGnomeBackend()};
    TProcessInfoLite FProcesses;
    TBrowserSetup FSetup{&FManager, &FProcesses};
    std::vector<TWarning> FWarnings;
};

TEST_F(BrowserSetup, SystemSettingsAreRememberedOnceAndGivenBack) {
    ASSERT_TRUE(FManager.EnableProxyIE(QStringLiteral("10.0.0.5:8080")));
    FManager.DisableProxyIE();
    const QString prefs = PutFirefox("user_pref(\"network.proxy.type\", 0);\n");
    FSetup.SetBrowser(QStringLiteral("google chrome"));

    // SetupBrowser gives 1 when setup went through and 2 when a place failed, as the failing tests
    // below show.
    EXPECT_EQ(FSetup.SetupBrowser(true), 1);
    SystemIs("127.0.0.1:3128", true);
    // The memory holds the user's server with state 0 because the proxy was off when setup ran.
    Remembered("IE", 1, "10.0.0.5:8080", 0);
    // Proxying turned on again: neither the setting nor the memory changes.
    ASSERT_TRUE(FManager.EnableProxyIE(QStringLiteral("9.9.9.9:1")));
    EXPECT_EQ(FSetup.SetupBrowser(true), 1);
    SystemIs("9.9.9.9:1", true);
    Remembered("IE", 1, "10.0.0.5:8080", 0);
    EXPECT_TRUE(FSetup.HasUnrestoredChanges());

    EXPECT_TRUE(FSetup.RestoreBrowser(true));
    SystemIs("10.0.0.5:8080", false);
    Remembered("IE", 0, "", 0);
    EXPECT_FALSE(FSetup.HasUnrestoredChanges());
    // Chrome follows the system settings only: Firefox was never touched.
    EXPECT_EQ(ReadFile(prefs), QByteArray("user_pref(\"network.proxy.type\", 0);\n"));
    EXPECT_TRUE(FWarnings.empty());
}

// A remembered empty server with state 0 must give back direct access, not leave the relay in
// place.
TEST_F(BrowserSetup, RestoringAnEmptyRememberedServerLeavesDirectAccess) {
    ASSERT_TRUE(FManager.EnableProxyIE(TBrowserSetup::RelayAddress()));
    Remember("IE", 1, "", 0);
    EXPECT_TRUE(FSetup.RestoreBrowser(false));
    SystemIs("", false);
    Remembered("IE", 0, "", 0);
}

TEST_F(BrowserSetup, MarksLeftByAKilledRunAreRestoredWhateverTheBrowserNowIs) {
    const QString prefs = PutFirefox("user_pref(\"network.proxy.http\", \"127.0.0.1\");\n"
                                     "user_pref(\"network.proxy.http_port\", 3128);\n"
                                     "user_pref(\"network.proxy.type\", 1);\n");
    const QString opera = FSandbox.Put(QStringLiteral(".opera/operaprefs.ini"),
                                       "[Proxy]\nHTTP server=127.0.0.1:3128\nUse HTTP=1\nUse HTTPS=1\n");
    // Marks as a run that was killed leaves them: Firefox had a manual proxy at proxy.lan:8080
    // that was on, and Opera had no server and was off.
    Remember("FF", 1, "proxy.lan:8080", 1);
    Remember("OP", 1, "", 0);
    // Only the system is chosen now, yet the restore must still act on the Firefox and Opera marks
    // because they are flagged as changed.
    FSetup.SetBrowser(QStringLiteral("google chrome"));
    FSetup.SetProcessNames(QStringLiteral("firefox"), {QStringLiteral("rvn-test-no-such-browser")});
    FSetup.SetProcessNames(QStringLiteral("opera"), {QStringLiteral("rvn-test-no-such-browser")});

    ASSERT_TRUE(FSetup.HasUnrestoredChanges());
    EXPECT_TRUE(FSetup.RestoreBrowser(false));
    QString server;
    bool state = false;
    EXPECT_TRUE(FManager.GetProxyFirefox(server, state));
    EXPECT_EQ(server, QStringLiteral("proxy.lan:8080"));
    EXPECT_TRUE(state);
    EXPECT_TRUE(FManager.GetProxyOpera(server, state));
    EXPECT_FALSE(state);
    // The restore switches Opera's HTTPS use off in the file rather than dropping the key.
    EXPECT_TRUE(ReadFile(opera).contains("Use HTTPS=0"));
    Remembered("FF", 0, "", 0);
    Remembered("OP", 0, "", 0);
    EXPECT_FALSE(FSetup.HasUnrestoredChanges());

    // The start-up then sets up only what the configuration names.
    EXPECT_EQ(FSetup.SetupBrowser(false), 1);
    SystemIs("127.0.0.1:3128", true);
    // A setup for "google chrome" leaves Firefox on the restored proxy and writes no new Firefox
    // memory.
    EXPECT_TRUE(FManager.GetProxyFirefox(server, state));
    EXPECT_EQ(server, QStringLiteral("proxy.lan:8080"));
    Remembered("FF", 0, "", 0);
}

// The IE block has its flag and server but no state, so the restore must leave both the system and
// those values as they are.
TEST_F(BrowserSetup, AFlagWithoutItsStateIsLeftAlone) {
    ASSERT_TRUE(FManager.EnableProxyIE(TBrowserSetup::RelayAddress()));
    {
        TRegistry reg;
        reg.OpenKey(kKey, true);
        reg.WriteInteger(QStringLiteral("ProxyServerChangedIE"), 1);
        reg.WriteString(QStringLiteral("DefaultProxyServerIE"), QStringLiteral("10.0.0.5:8080"));
        // a value of the wrong type in the next block does not stop the one after it
        reg.WriteString(QStringLiteral("ProxyServerChangedFF"), QStringLiteral("yes"));
        reg.WriteString(QStringLiteral("DefaultProxyServerFF"), QString());
        reg.WriteInteger(QStringLiteral("DefaultProxyStateFF"), 0);
    }
    Remember("OP", 1, "", 0);
    FSandbox.Put(QStringLiteral(".opera/operaprefs.ini"), "[Proxy]\nUse HTTP=1\n");
    FSetup.SetProcessNames(QStringLiteral("firefox"), {});
    FSetup.SetProcessNames(QStringLiteral("opera"), {});
    EXPECT_TRUE(FSetup.RestoreBrowser(false));
    // The system still points at the relay because the IE block could not be restored.
    SystemIs("127.0.0.1:3128", true);
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(kKey, false));
    EXPECT_EQ(reg.ReadInteger(QStringLiteral("ProxyServerChangedIE")), 1);
    EXPECT_EQ(reg.ReadString(QStringLiteral("DefaultProxyServerIE")), QStringLiteral("10.0.0.5:8080"));
    // Opera's complete block is restored even though the Firefox block before it holds a value of
    // the wrong type.
    Remembered("OP", 0, "", 0);
}

TEST_F(BrowserSetup, NoStoreAtAll) {
    const QString store = TRegistry::DefaultFileName();
    // The store lies inside the sandbox HOME, so the test cannot touch the real per-user store.
    ASSERT_TRUE(store.startsWith(FSandbox.Home()));
    FSetup.SetProcessNames(QStringLiteral("firefox"), {});
    FSetup.SetProcessNames(QStringLiteral("opera"), {});
    ASSERT_TRUE(FManager.EnableProxyIE(QStringLiteral("10.0.0.5:8080")));
    // Without a key there is nothing to restore: the call still succeeds, leaves the system proxy
    // on, and creates no key.
    EXPECT_TRUE(FSetup.RestoreBrowser(false));
    SystemIs("10.0.0.5:8080", true);
    EXPECT_FALSE(TRegistry().KeyExists(kKey));
    EXPECT_FALSE(FSetup.HasUnrestoredChanges());
    EXPECT_EQ(FSetup.SetupBrowser(false), 1);
    EXPECT_TRUE(TRegistry().KeyExists(kKey));
    Remembered("IE", 1, "10.0.0.5:8080", 1);
}

TEST_F(BrowserSetup, AFailingPlaceWarnsOnceAndStopsThere) {
    // KDE's file cannot be written: a folder stands where kioslaverc belongs.
    ASSERT_TRUE(QDir().mkpath(FSandbox.Config() + QStringLiteral("/kioslaverc")));
    TProxyManager kde(systemproxy::CreateKdeBackend());
    TBrowserSetup setup(&kde, &FProcesses);
    setup.SetOnWarning([this](const QString &msg, const QString &url) { FWarnings.push_back({msg, url}); });
    setup.SetProcessNames(QStringLiteral("firefox"), {});
    setup.SetProcessNames(QStringLiteral("opera"), {});
    const QByteArray before = "user_pref(\"network.proxy.type\", 0);\n";
    const QString prefs = PutFirefox(before);
    // The KDE place is handled first and fails, so setup gives 2 and reports one warning naming
    // that place.
    EXPECT_EQ(setup.SetupBrowser(false), 2);
    ASSERT_EQ(FWarnings.size(), 1u);
    EXPECT_TRUE(FWarnings[0].Msg.startsWith(
        QStringLiteral("Program cannot be prepare for Internet Explorer, Google Chrome and Safari!")));
    EXPECT_TRUE(FWarnings[0].Msg.contains(QStringLiteral(" For more information please refer to FAQ at ")));
    EXPECT_TRUE(FWarnings[0].Url.endsWith(QStringLiteral("/faq.php")));
    EXPECT_EQ(ReadFile(prefs), before); // nothing after the failing place was handled
    // Its memory went in first and stays for the restore that start-up runs next.
    EXPECT_TRUE(setup.HasUnrestoredChanges());

    // Firefox alone with a server text it cannot take: its own warning.
    FWarnings.clear();
    // A prefs.js holding only a comment with a stray quote.
    PutFirefox("// network.proxy.http\"");
    // Firefox alone leaves the system settings aside, so the unwritable KDE file is not reached
    // and the only warning is Firefox's.
    setup.SetBrowser(QStringLiteral("mozilla firefox"));
    EXPECT_EQ(setup.SetupBrowser(false), 2);
    ASSERT_EQ(FWarnings.size(), 1u);
    EXPECT_TRUE(FWarnings[0].Msg.startsWith(QStringLiteral("Program cannot be prepare for Firefox!")));
}

TEST_F(BrowserSetup, ASecondFirefoxSetupKeepsTheFirstMemory) {
    // No network.proxy.type line is written, so this proxy reads as off: host proxy.lan plus port
    // 80 gives the server proxy.lan:80 with state 0.
    PutFirefox("user_pref(\"network.proxy.http\", \"proxy.lan\");\nuser_pref(\"network.proxy.http_port\", 80);\n");
    FSetup.SetBrowser(QStringLiteral("mozilla firefox"));
    FSetup.SetProcessNames(QStringLiteral("firefox"), {});
    EXPECT_EQ(FSetup.SetupBrowser(false), 1);
    // The second setup finds Firefox already on the relay; the memory it must keep is the first
    // one, not the relay.
    EXPECT_EQ(FSetup.SetupBrowser(false), 1);
    Remembered("FF", 1, "proxy.lan:80", 0);
    EXPECT_TRUE(FSetup.RestoreBrowser(false));
    QString server;
    bool state = true;
    EXPECT_TRUE(FManager.GetProxyFirefox(server, state));
    EXPECT_EQ(server, QStringLiteral("proxy.lan:80"));
    EXPECT_FALSE(state);
    SystemIs("", false); // "mozilla firefox" leaves the system settings alone
}

/// The first process whose executable is Path, other than Not; waits for it to appear.
TProcessItemLite *FindRunning(TProcessCollection &List, const QString &Path, uint32_t Not) {
    // Up to 500 scans with 10 ms between them, about five seconds, before giving up with nullptr.
    for (int i = 0; i < 500; ++i) {
        // The list is read again on every round, because the process may appear only after the
        // first scan.
        List.UpdateProcesses();
        for (const auto &item : List) {
            try {
                // Not is the pid to skip, so a restarted process can be told apart from the one
                // that was ended; 0 accepts any.
                if (item->ProcessID() != Not && item->FullPath() == Path)
                    return item.get();
            } catch (const EOSError &) {
                // not ours to read, or gone meanwhile
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

TEST_F(BrowserSetup, ARunningBrowserIsEndedAndStartedAgainFromItsPath) {
    QTemporaryDir dir;
    // A copy of the idle helper under a Firefox-like name, so the setup can find it by name
    // without touching any real browser.
    const QString fake = dir.filePath(QStringLiteral("firefox-rvntest"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(BROWSERS_IDLE_HELPER), fake));
    // The comparison uses the canonical path, with links resolved, because that is how a process's
    // executable is reported.
    const QString path = QFileInfo(fake).canonicalFilePath();
    testsupport::ChildProcess browser;
    ASSERT_TRUE(browser.Start(fake, {}));
    TProcessCollection list;
    ASSERT_NE(FindRunning(list, path, 0), nullptr);

    PutFirefox("// prefs\n");
    FSetup.SetBrowser(QStringLiteral("mozilla firefox"));
    // The name is given in upper case while the file's name is lower case; the browser is ended
    // only if the match ignores case.
    FSetup.SetProcessNames(QStringLiteral("firefox"), {QStringLiteral("FIREFOX-RVNTEST")});
    EXPECT_EQ(FSetup.SetupBrowser(false), 1);
    EXPECT_FALSE(browser.Running());
    QString server;
    bool state = false;
    EXPECT_TRUE(FManager.GetProxyFirefox(server, state));
    EXPECT_EQ(server, QStringLiteral("127.0.0.1:3128"));

    // Started again from the same executable, in a session of its own.
    TProcessItemLite *again = FindRunning(list, path, static_cast<uint32_t>(browser.Pid()));
    ASSERT_NE(again, nullptr);
    // The exe link changes a moment before exec has laid out the arguments: wait for them.
    for (int i = 0; i < 200 && again->CommandLine().isEmpty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // It was started with no arguments the first time, so it is started again with only its path.
    EXPECT_EQ(again->CommandLine(), QStringList{path});
    // Its session id equals its pid, so it leads a session of its own rather than joining the
    // test's.
    EXPECT_EQ(::getsid(static_cast<pid_t>(again->ProcessID())), static_cast<pid_t>(again->ProcessID()));
    EXPECT_TRUE(again->TerminateProcess());

    // RunProgram reports failure for a file that does not exist.
    EXPECT_FALSE(TBrowserSetup::RunProgram(dir.filePath(QStringLiteral("missing"))));
}

/// prefs.js of one kind of Firefox user, with CR LF line ends as the prefs are written back, so
/// a restore must give back the very bytes.
struct TFirefoxKind {
    // Used in the failure messages to tell the kinds apart.
    const char *Name;
    const char *Root; ///< the profiles root under HOME
    // The user's prefs.js, which the restore must give back byte for byte.
    QByteArray Prefs;
    const char *Bypass; ///< no_proxies_on while proxying
};

TEST_F(BrowserSetup, FirefoxOfEveryKindGetsItsOwnLinesBack) {
    const TFirefoxKind kinds[] = {
        {"system proxy, no lines", ".mozilla/firefox",
         "// Mozilla User Preferences\r\nuser_pref(\"browser.startup.page\", 3);\r\n", "localhost, 127.0.0.0/8, ::1"},
        {"SOCKS", ".mozilla/firefox",
         "user_pref(\"network.proxy.socks\", \"127.0.0.1\");\r\nuser_pref(\"network.proxy.socks_port\", 9050);\r\n"
         "user_pref(\"network.proxy.socks_remote_dns\", true);\r\nuser_pref(\"network.proxy.type\", 1);\r\n",
         "localhost, 127.0.0.0/8, ::1"},
        {"PAC", ".mozilla/firefox",
         "user_pref(\"network.proxy.autoconfig_url\", \"http://wpad.corp/proxy.pac\");\r\n"
         "user_pref(\"network.proxy.type\", 2);\r\n",
         "localhost, 127.0.0.0/8, ::1"},
        {"manual with its own SSL proxy", ".mozilla/firefox",
         "user_pref(\"network.proxy.http\", \"web.corp\");\r\nuser_pref(\"network.proxy.http_port\", 8080);\r\n"
         "user_pref(\"network.proxy.no_proxies_on\", \".corp, 10.0.0.0/8\");\r\n"
         "user_pref(\"network.proxy.ssl\", \"tls.corp\");\r\nuser_pref(\"network.proxy.ssl_port\", 8443);\r\n"
         "user_pref(\"network.proxy.type\", 1);\r\n",
         ".corp, 10.0.0.0/8, localhost, 127.0.0.0/8, ::1"},
        {"snap", "snap/firefox/common/.mozilla/firefox",
         "user_pref(\"network.proxy.type\", 0);\r\nuser_pref(\"network.proxy.no_proxies_on\", \"::1\");\r\n",
         "::1, localhost, 127.0.0.0/8"},
        {"Flatpak", ".var/app/org.mozilla.firefox/.mozilla/firefox", "user_pref(\"network.proxy.type\", 4);\r\n",
         "localhost, 127.0.0.0/8, ::1"},
    };
    FSetup.SetBrowser(QStringLiteral("mozilla firefox"));
    for (const TFirefoxKind &k : kinds) {
        // The new home replaces FSandbox's for this iteration and is removed when the iteration
        // ends.
        TSandboxHome home; // each kind in a home of its own
        const QString root = QLatin1String(k.Root);
        home.Put(root + QStringLiteral("/profiles.ini"), "[Profile0]\nPath=k.default\nDefault=1\n");
        const QString prefs = home.Put(root + QStringLiteral("/k.default/prefs.js"), k.Prefs);

        ASSERT_EQ(FSetup.SetupBrowser(false), 1) << k.Name;
        QString text, value;
        ASSERT_TRUE(TProxyManager::ReadPrefsText(prefs, text)) << k.Name;
        // Both HTTP and SSL point at the relay host, whatever the user had; the manual kind had
        // web.corp and tls.corp.
        for (const char *name : {"network.proxy.http", "network.proxy.ssl"}) {
            EXPECT_TRUE(TProxyManager::ReadPrefValue(text, QLatin1String(name), value)) << k.Name;
            EXPECT_EQ(value, QStringLiteral("127.0.0.1")) << k.Name << name;
        }
        EXPECT_TRUE(TProxyManager::ReadPrefValue(text, QStringLiteral("network.proxy.type"), value));
        EXPECT_EQ(value, QStringLiteral("1")) << k.Name;
        EXPECT_TRUE(TProxyManager::ReadPrefValue(text, QStringLiteral("network.proxy.no_proxies_on"), value));
        EXPECT_EQ(value, QLatin1String(k.Bypass)) << k.Name;
        // One entry per place handled; for Firefox its Detail is the absolute path of the prefs.js
        // that was edited.
        ASSERT_EQ(FSetup.LastReport().size(), 1) << k.Name;
        EXPECT_TRUE(FSetup.LastReport()[0].SetUp);
        EXPECT_EQ(FSetup.LastReport()[0].Detail, QFileInfo(prefs).absoluteFilePath());

        EXPECT_TRUE(FSetup.RestoreBrowser(false));
        // A byte-exact comparison, so CR LF line ends and the order of lines must survive the
        // round trip.
        EXPECT_EQ(ReadFile(prefs), k.Prefs) << k.Name;
        EXPECT_FALSE(FSetup.HasUnrestoredChanges()) << k.Name;
    }
    EXPECT_TRUE(FWarnings.empty());
}

TEST_F(BrowserSetup, FirefoxWithoutAProfileIsReportedNotSetUpAndUserJsIsNamed) {
    std::vector<QString> notices;
    FSetup.SetOnNotice([&](const QString &msg) { notices.push_back(msg); });
    FSetup.SetBrowser(QStringLiteral("mozilla firefox"));
    // A missing profile is not a failure: setup still gives 1, and the report says why Firefox was
    // not set up.
    EXPECT_EQ(FSetup.SetupBrowser(false), 1);
    ASSERT_EQ(FSetup.LastReport().size(), 1);
    EXPECT_FALSE(FSetup.LastReport()[0].SetUp);
    EXPECT_EQ(FSetup.LastReport()[0].Detail, QStringLiteral("no Firefox profile found"));
    // Nothing was changed, so nothing is remembered.
    EXPECT_FALSE(FSetup.HasUnrestoredChanges());

    PutFirefox("user_pref(\"network.proxy.type\", 0);\r\n");
    FSandbox.Put(QStringLiteral(".mozilla/firefox/t.default-esr/user.js"),
                 "// user_pref(\"network.proxy.http\", \"old\");\nuser_pref(\"network.proxy.type\", 5);\n");
    // user.js sets network.proxy.type again each time Firefox starts, so a single notice names it.
    EXPECT_EQ(FSetup.SetupBrowser(false), 1);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].contains(QStringLiteral("user.js sets network.proxy.type at every start")))
        << qPrintable(notices[0]);
    EXPECT_TRUE(FSetup.RestoreBrowser(false));
}

TEST_F(BrowserSetup, OperaAndKdeGetEveryKeyBackAbsentOnesIncluded) {
    // The Opera file has a second section and no HTTPS server key, so the restore must remove a
    // key that setup added and keep the rest in place.
    const QByteArray opera = "[User Prefs]\nLanguage=de\n\n[Proxy]\nHTTP server=corp:3128\nUse HTTP=0\n";
    const QString operaFile = FSandbox.Put(QStringLiteral(".opera/operaprefs.ini"), opera);
    const QByteArray kioslaverc = "[Proxy Settings]\nNoProxyFor=.corp,local\nProxy Config Script=http://wpad/wpad.dat\n"
                                  "ProxyType=2\n";
    const QString kioFile = FSandbox.Put(QStringLiteral(".config/kioslaverc"), kioslaverc);
    TProxyManager kde(systemproxy::CreateKdeBackend());
    TBrowserSetup setup(&kde, &FProcesses);
    setup.SetProcessNames(QStringLiteral("firefox"), {});
    setup.SetProcessNames(QStringLiteral("opera"), {});

    ASSERT_EQ(setup.SetupBrowser(false), 1);
    QString value;
    const QString nowKde = QString::fromUtf8(ReadFile(kioFile));
    EXPECT_TRUE(initext::ReadValue(nowKde, QStringLiteral("Proxy Settings"), QStringLiteral("NoProxyFor"), value));
    // KDE's own comma form with no spaces: the user's ".corp,local" first, then the three loopback
    // entries.
    EXPECT_EQ(value, QStringLiteral(".corp,local,localhost,127.0.0.0/8,::1"));
    EXPECT_TRUE(initext::ReadValue(nowKde, QStringLiteral("Proxy Settings"), QStringLiteral("ProxyType"), value));
    // A ProxyType of 1 replaces the user's 2, and the script URL stays in the file for the
    // restore.
    EXPECT_EQ(value, QStringLiteral("1"));
    EXPECT_TRUE(initext::ReadValue(QString::fromUtf8(ReadFile(operaFile)), QStringLiteral("Proxy"),
                                   QStringLiteral("HTTPS server"), value));
    // An HTTPS server key is added at the relay beside the user's HTTP server.
    EXPECT_EQ(value, QStringLiteral("127.0.0.1:3128"));

    EXPECT_TRUE(setup.RestoreBrowser(false));
    // Both files come back byte for byte, with the added HTTPS key gone and the other section
    // untouched.
    EXPECT_EQ(ReadFile(kioFile), kioslaverc);
    EXPECT_EQ(ReadFile(operaFile), opera);
    EXPECT_FALSE(setup.HasUnrestoredChanges());
}

TEST_F(BrowserSetup, GnomeKeysComeBackExactlyAndTheBypassKeepsTheUsers) {
    TSystemProxyBackend *gnome = FManager.SystemBackend();
    // The user's state: automatic configuration, a list of their own, an HTTPS proxy, a port
    // without a host, and every other key never set.
    TSettingsMemory before;
    ASSERT_TRUE(gnome->Capture(before));
    // Setting every captured key to nullopt turns the state into "never set", so the keys chosen
    // below are the only ones with values.
    for (auto it = before.Keys.begin(); it != before.Keys.end(); ++it)
        it.value() = std::nullopt;
    before.Keys[QStringLiteral("org.gnome.system.proxy/mode")] = QStringLiteral("'auto'");
    before.Keys[QStringLiteral("org.gnome.system.proxy/autoconfig-url")] = QStringLiteral("'http://wpad/wpad.dat'");
    before.Keys[QStringLiteral("org.gnome.system.proxy/ignore-hosts")] =
        QStringLiteral("['localhost', '127.0.0.0/8', '::1', '*.corp']");
    before.Keys[QStringLiteral("org.gnome.system.proxy.https/host")] = QStringLiteral("'tls.corp'");
    before.Keys[QStringLiteral("org.gnome.system.proxy.http/port")] = QStringLiteral("8080");
    ASSERT_TRUE(gnome->Apply(before));
    FSetup.SetBrowser(QStringLiteral("google chrome"));

    ASSERT_EQ(FSetup.SetupBrowser(true), 1);
    SystemIs("127.0.0.1:3128", true);
    TSettingsMemory during;
    ASSERT_TRUE(gnome->Capture(during));
    // The user's list already holds all three loopback entries, so nothing is added and '*.corp'
    // stays last.
    EXPECT_EQ(during.Keys[QStringLiteral("org.gnome.system.proxy/ignore-hosts")],
              QStringLiteral("['localhost', '127.0.0.0/8', '::1', '*.corp']"));

    EXPECT_TRUE(FSetup.RestoreBrowser(true));
    TSettingsMemory after;
    ASSERT_TRUE(gnome->Capture(after));
    // Key for key, the unset ones included, so the restore must also unset what setup wrote.
    EXPECT_EQ(after, before);
    QString server;
    bool state = true;
    EXPECT_TRUE(FManager.GetProxyIE(server, state));
    EXPECT_EQ(server, QString()); // a port without a host reads as no server, as before
    EXPECT_FALSE(state);
}

// "Never use the proxy for": while proxying, every bypass list holds the user's own entries, then
// these hosts in the list's own form, then loopback; the restore gives back exactly what was there.
TEST_F(BrowserSetup, NeverProxiedHostsJoinEveryBypassListOnlyWhileProxying) {
    const QStringList never = {QStringLiteral("intranet.lan"), QStringLiteral("*.Example.org"),
                               QStringLiteral("192.168.0.0/16"), QStringLiteral("10.1.2.3"),
                               QStringLiteral("localhost")};
    // GNOME (read by Chromium too): names with "*." for the names under them.
    TSystemProxyBackend *gnome = FManager.SystemBackend();
    TSettingsMemory before;
    ASSERT_TRUE(gnome->Capture(before));
    // Captured again after Apply, so before holds each key in the backend's own form for the final
    // comparison.
    before.Keys[QStringLiteral("org.gnome.system.proxy/ignore-hosts")] = QStringLiteral("['*.corp']");
    ASSERT_TRUE(gnome->Apply(before));
    ASSERT_TRUE(gnome->Capture(before));
    FSetup.SetBrowser(QStringLiteral("google chrome"));
    FSetup.SetBypassSource([&] { return never; });
    ASSERT_EQ(FSetup.SetupBrowser(true), 1);
    TSettingsMemory during;
    ASSERT_TRUE(gnome->Capture(during));
    EXPECT_EQ(during.Keys[QStringLiteral("org.gnome.system.proxy/ignore-hosts")].value_or(QString()).toStdString(),
              "['*.corp', 'intranet.lan', '*.intranet.lan', 'example.org', '*.example.org', "
              "'192.168.0.0/16', '10.1.2.3', 'localhost', '*.localhost', '127.0.0.0/8', '::1']");
    // The extra hosts are used only while setting up, not kept in the manager afterwards.
    EXPECT_TRUE(FManager.ExtraBypass().isEmpty()) << "kept beyond the setup";
    EXPECT_TRUE(FSetup.RestoreBrowser(true));
    TSettingsMemory after;
    ASSERT_TRUE(gnome->Capture(after));
    EXPECT_EQ(after, before);

    // KDE and Firefox: a leading "." for the names under them.
    const QByteArray kioslaverc = "[Proxy Settings]\nNoProxyFor=.corp,local\nProxyType=0\n";
    const QString kioFile = FSandbox.Put(QStringLiteral(".config/kioslaverc"), kioslaverc);
    const QByteArray prefs = "user_pref(\"network.proxy.no_proxies_on\", \".corp, 10.0.0.0/8\");\r\n"
                             "user_pref(\"network.proxy.type\", 5);\r\n";
    const QString prefsFile = PutFirefox(prefs);
    TProxyManager kde(systemproxy::CreateKdeBackend());
    TBrowserSetup setup(&kde, &FProcesses);
    setup.SetProcessNames(QStringLiteral("firefox"), {});
    setup.SetProcessNames(QStringLiteral("opera"), {});
    setup.SetBypassSource([&] { return never; });
    ASSERT_EQ(setup.SetupBrowser(false), 1);
    QString value, text;
    EXPECT_TRUE(initext::ReadValue(QString::fromUtf8(ReadFile(kioFile)), QStringLiteral("Proxy Settings"),
                                   QStringLiteral("NoProxyFor"), value));
    // The same hosts in KDE's form: a leading "." in place of "*.", with commas and no spaces.
    EXPECT_EQ(value.toStdString(), ".corp,local,intranet.lan,.intranet.lan,example.org,.example.org,192.168.0.0/16,"
                                   "10.1.2.3,localhost,.localhost,127.0.0.0/8,::1");
    ASSERT_TRUE(TProxyManager::ReadPrefsText(prefsFile, text));
    EXPECT_TRUE(TProxyManager::ReadPrefValue(text, QStringLiteral("network.proxy.no_proxies_on"), value));
    EXPECT_EQ(value.toStdString(), ".corp, 10.0.0.0/8, intranet.lan, .intranet.lan, example.org, .example.org, "
                                   "192.168.0.0/16, 10.1.2.3, localhost, .localhost, 127.0.0.0/8, ::1");
    EXPECT_TRUE(setup.RestoreBrowser(false));
    EXPECT_EQ(ReadFile(kioFile), kioslaverc);
    EXPECT_EQ(ReadFile(prefsFile), prefs);
}

TEST_F(BrowserSetup, AStoreThatCannotBeWrittenChangesNothing) {
    // Every write of the store lands on /dev/full: the disk is full for it, and only for it.
    // The key exists already, so the first write is the memory itself.
    const QString store = TRegistry::DefaultFileName();
    ASSERT_TRUE(TRegistry().OpenKey(kKey, true));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), store + QStringLiteral(".tmp")));
    TSettingsMemory before;
    // The system settings as they were, to show that the failed setup changed none of them.
    ASSERT_TRUE(FManager.CaptureIE(before));
    const QByteArray prefs = "user_pref(\"network.proxy.type\", 0);\r\n";
    const QString prefsFile = PutFirefox(prefs);

    // The memory write fails first, so setup gives 2 with one warning that carries the system's
    // error text.
    EXPECT_EQ(FSetup.SetupBrowser(false), 2);
    ASSERT_EQ(FWarnings.size(), 1u);
    EXPECT_TRUE(FWarnings[0].Msg.contains(QStringLiteral("No space left on device"))) << qPrintable(FWarnings[0].Msg);
    TSettingsMemory after;
    ASSERT_TRUE(FManager.CaptureIE(after));
    // Nothing was changed because the memory could not be written: not the system, and not Firefox
    // below.
    EXPECT_EQ(after, before);
    EXPECT_EQ(ReadFile(prefsFile), prefs);
    EXPECT_FALSE(FSetup.HasUnrestoredChanges());
}

} // namespace

namespace {

TEST_F(BrowserSetup, AProfileHeldByARunningFirefoxIsNotEdited) {
    const QByteArray before = "user_pref(\"network.proxy.type\", 0);\r\n";
    const QString prefs = PutFirefox(before);
    // The lock lives beside prefs.js in the profile folder.
    const QString lock = QFileInfo(prefs).absolutePath() + QStringLiteral("/lock");
    std::vector<QString> notices;
    FSetup.SetOnNotice([&](const QString &msg) { notices.push_back(msg); });
    FSetup.SetBrowser(QStringLiteral("mozilla firefox"));

    // Held by a live process (this one stands in for the Firefox the process scan missed).
    ASSERT_TRUE(QFile::link(QStringLiteral("127.0.1.1:+%1").arg(::getpid()), lock));
    // A profile that is in use is reported and skipped instead of failing the setup: the result is
    // still 1 and prefs.js is untouched.
    EXPECT_EQ(FSetup.SetupBrowser(false), 1);
    EXPECT_EQ(ReadFile(prefs), before);
    ASSERT_EQ(FSetup.LastReport().size(), 1);
    EXPECT_FALSE(FSetup.LastReport()[0].SetUp);
    EXPECT_TRUE(FSetup.LastReport()[0].Detail.contains(
        QStringLiteral("in use by a running Firefox (process %1)").arg(::getpid())))
        << qPrintable(FSetup.LastReport()[0].Detail);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_FALSE(FSetup.HasUnrestoredChanges());

    // A lock left behind by a Firefox that crashed names a process that is gone.
    QFile::remove(lock);
    ASSERT_TRUE(QFile::link(QStringLiteral("127.0.1.1:+2147483646"), lock));
    EXPECT_EQ(FSetup.SetupBrowser(false), 1);
    EXPECT_TRUE(FSetup.LastReport()[0].SetUp);
    // The lock names a process that is no longer running, so the profile is edited, and the
    // restore then gives back the first bytes.
    EXPECT_NE(ReadFile(prefs), before);
    EXPECT_TRUE(FSetup.RestoreBrowser(false));
    EXPECT_EQ(ReadFile(prefs), before);
}

TEST(BrowserRestart, TheWayTheUserStartsIt) {
    // Path is the running executable, CommandLine its arguments, and FlatpakInfo the sandbox's
    // info file, empty outside one.
    const struct {
        const char *Why, *Path;
        QStringList CommandLine;
        QByteArray FlatpakInfo;
        QStringList Expected;
    } cases[] = {
        {"plain binary, its arguments kept",
         "/usr/lib/firefox-esr/firefox-esr",
         {"firefox-esr", "-P", "work"},
         {},
         {"/usr/lib/firefox-esr/firefox-esr", "-P", "work"}},
        {"plain binary without arguments",
         "/opt/firefox/firefox",
         {"/opt/firefox/firefox"},
         {},
         {"/opt/firefox/firefox"}},
        {"snap",
         "/snap/firefox/4173/usr/lib/firefox/firefox",
         {"/snap/firefox/4173/usr/lib/firefox/firefox"},
         {},
         {"snap", "run", "firefox"}},
        {"Flatpak",
         "/app/lib/firefox/firefox",
         {"/app/lib/firefox/firefox"},
         "[Application]\nname=org.mozilla.firefox\nruntime=runtime/org.freedesktop.Platform/x86_64/23.08\n",
         {"flatpak", "run", "org.mozilla.firefox"}},
    };
    // The plain cases keep the arguments with the first replaced by the full path; the snap and
    // Flatpak cases give the package manager's own run command instead, and Why is added to each
    // failure.
    for (const auto &c : cases)
        EXPECT_EQ(TBrowserSetup::RestartCommand(QString::fromLatin1(c.Path), c.CommandLine, c.FlatpakInfo), c.Expected)
            << c.Why;
}

} // namespace
