// The hotkeys in a Wayland session, through the desktop portal: the component talks to a small
// GlobalShortcuts portal of ours on a private session bus (a real dbus-daemon). It must offer the
// main window's combinations with the user's keys, run the right handler on an Activated signal
// of its own session, and turn the hotkeys off, once, where the portal cannot give them.

#include "hotkeys/Marlo.ComCtrl.HotKey.h"
#include "hotkeys/PortalHotkeys.h"
#include "tests/support/FakeGlobalShortcutsPortal.h"
#include "tests/support/OtherXClient.h"
#include "tests/support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <sys/prctl.h>

using namespace testsupport;

namespace {

const char *const kFakeConnection = "fake-portal";

/// A desktop portal object that has other interfaces but not GlobalShortcuts.
class TPortalWithoutShortcuts : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public slots:
    QVariant Read(const QString &, const QString &) { return {}; }
};

class PortalHotkeys : public ::testing::Test {
protected:
    // One bus for the whole program: the component uses the process's session bus, which Qt
    // connects once.
    static void SetUpTestSuite() {
        qDBusRegisterMetaType<TPortalShortcut>();
        qDBusRegisterMetaType<QList<TPortalShortcut>>();
        const QString Daemon = FindProgram(QStringLiteral("dbus-daemon"));
        if (Daemon.isEmpty())
            return;
        Dir = new QTemporaryDir;
        // No service directories: nothing on this bus but what the test puts there.
        QFile Config(Dir->filePath("bus.conf"));
        Config.open(QIODevice::WriteOnly);
        Config.write(
            QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                           "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>")
                .arg(Dir->path())
                .toUtf8());
        Config.close();
        Bus = new QProcess;
        // The bus goes with this program, even when the program dies.
        Bus->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        Bus->start(Daemon, {QStringLiteral("--config-file=") + Config.fileName(), QStringLiteral("--nofork"),
                            QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        if (!Bus->waitForStarted() || !ProcessEventsUntil([] { return Bus->canReadLine(); }))
            return;
        const QByteArray Address = Bus->readLine().trimmed();
        qputenv("DBUS_SESSION_BUS_ADDRESS", Address);
        QDBusConnection::connectToBus(QString::fromUtf8(Address), QString::fromLatin1(kFakeConnection));
    }

    static void TearDownTestSuite() {
        QDBusConnection::disconnectFromBus(QString::fromLatin1(kFakeConnection));
        if (Bus) {
            Bus->terminate();
            Bus->waitForFinished();
        }
        delete Bus;
        Bus = nullptr;
        delete Dir;
        Dir = nullptr;
    }

    void SetUp() override {
        if (!Bus)
            RELAYVANE_SKIP_WITHOUT_PEER("dbus-daemon is not installed (scripts/install-deps.sh --test installs it)");
        ASSERT_TRUE(Fake().isConnected()) << "the private session bus did not start";
        ASSERT_TRUE(Fake().registerObject(QString::fromLatin1(TPortalHotkeys::Path), &Portal,
                                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
        ASSERT_TRUE(Fake().registerService(QString::fromLatin1(TPortalHotkeys::Service)));
    }

    void TearDown() override {
        Fake().unregisterObject(QString::fromLatin1(TPortalHotkeys::Path));
        Fake().unregisterService(QString::fromLatin1(TPortalHotkeys::Service));
    }

    static QDBusConnection Fake() { return QDBusConnection(QString::fromLatin1(kFakeConnection)); }

    /// Waits until everything the bus had for us has arrived: a round trip through the daemon
    /// after whatever the fake portal sent.
    static void Settle() {
        QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    static inline QProcess *Bus = nullptr;
    static inline QTemporaryDir *Dir = nullptr;
    TFakeGlobalShortcutsPortal Portal{QString::fromLatin1(kFakeConnection)};
    ScopedEnv FWayland{"XDG_SESSION_TYPE", "wayland"};
};

// The seven combinations go to the portal under their ids with the user's keys (the main window's
// defaults, and one the user changed); the menu texts are what the desktop reports, or none.
TEST_F(PortalHotkeys, BindsTheCombinationsWithTheUsersKeysAndTakesTheDesktopsTexts) {
    Portal.Granted = {{"ManageProxy", "Ctrl+Shift+M"}, {"Switch", "Super+X"}};
    TKvHotkey Hotkey;
    AddMainFormShortCuts(Hotkey, {});
    TShortCutData *Switch = Hotkey.ShortCuts()->Items(1);
    Switch->SetShiftKey(false);
    Switch->SetAltKey(true);
    Switch->SetShortCut(QChar(u'x'));
    int Texts = 0;
    QObject::connect(&Hotkey, &TKvHotkey::ShortCutTextsChanged, [&] { ++Texts; });

    Hotkey.Activate();
    EXPECT_TRUE(Hotkey.ThroughPortal());
    EXPECT_TRUE(Hotkey.Available()) << "off before the portal has answered";
    ASSERT_TRUE(ProcessEventsUntil([&] { return Texts > 0 || !Hotkey.Available(); })) << "the portal never bound";
    ASSERT_TRUE(Hotkey.Available()) << Hotkey.OffReason().toStdString();

    const struct {
        const char *Id;
        const char *Trigger;
    } Expected[] = {{"ManageProxy", "CTRL+SHIFT+M"}, {"Switch", "CTRL+ALT+X"},      {"DeleteProxy", "CTRL+SHIFT+D"},
                    {"enableProxy", "CTRL+SHIFT+E"}, {"LoadProxy", "CTRL+SHIFT+R"}, {"Preference", "CTRL+SHIFT+P"},
                    {"Check", "CTRL+SHIFT+C"}};
    EXPECT_EQ(Portal.Binds, 1);
    EXPECT_FALSE(Portal.Session.isEmpty());
    EXPECT_EQ(Portal.BoundSession, Portal.Session) << "bound to another session than the one created";
    ASSERT_EQ(Portal.Offered.size(), 7);
    for (int i = 0; i < 7; ++i) {
        const TPortalShortcut &S = Portal.Offered[i];
        EXPECT_EQ(S.Id, QLatin1String(Expected[i].Id));
        EXPECT_EQ(S.Props.value(QStringLiteral("preferred_trigger")).toString(), QLatin1String(Expected[i].Trigger))
            << Expected[i].Id;
        EXPECT_FALSE(S.Props.value(QStringLiteral("description")).toString().isEmpty()) << Expected[i].Id;
    }
    for (int i = 0; i < 7; ++i) {
        const TShortCutData *Item = Hotkey.ShortCuts()->Items(i);
        const auto Granted = Portal.Granted.find(Item->PortalId());
        EXPECT_EQ(Hotkey.PortalShortCutText(Item), Granted == Portal.Granted.end() ? QString() : Granted->second)
            << Expected[i].Id;
        EXPECT_TRUE(Hotkey.Registered(Item)) << Expected[i].Id;
    }
}

// An Activated signal of our session runs that combination's handler, once, with the component as
// sender; another session's press, or one while the hotkeys are released, runs nothing.
TEST_F(PortalHotkeys, ActivatedRunsThatCombinationsHandlerOnly) {
    std::vector<std::pair<std::string, QObject *>> Ran;
    auto Handler = [&Ran](const char *Name) {
        return [&Ran, Name](QObject *Sender) { Ran.emplace_back(Name, Sender); };
    };
    TMainFormShortCuts Handlers;
    Handlers.ManageProxy = Handler("ManageProxy");
    Handlers.Switch = Handler("Switch");
    Handlers.DeleteProxy = Handler("DeleteProxy");
    Handlers.EnableProxy = Handler("EnableProxy");
    Handlers.LoadProxy = Handler("LoadProxy");
    Handlers.Preference = Handler("Preference");
    Handlers.Check = Handler("Check");
    TKvHotkey Hotkey;
    AddMainFormShortCuts(Hotkey, Handlers);
    Hotkey.Activate();
    ASSERT_TRUE(
        ProcessEventsUntil([&] { return Hotkey.Registered(Hotkey.ShortCuts()->Items(0)) || !Hotkey.Available(); }));
    ASSERT_TRUE(Hotkey.Available()) << Hotkey.OffReason().toStdString();

    Settle();
    Portal.Press(QStringLiteral("Check"), Portal.Session + QStringLiteral("x")); // another program's session
    Portal.Press(QStringLiteral("enableProxy"), Portal.Session);
    ASSERT_TRUE(ProcessEventsUntil([&] { return !Ran.empty(); }));
    Settle();
    ASSERT_EQ(Ran.size(), 1u);
    EXPECT_EQ(Ran[0].first, "EnableProxy");
    EXPECT_EQ(Ran[0].second, &Hotkey);

    Hotkey.Deactivate();
    EXPECT_FALSE(Hotkey.Registered(Hotkey.ShortCuts()->Items(0)));
    Portal.Press(QStringLiteral("Switch"), Portal.Session);
    Settle();
    Hotkey.Activate();
    Portal.Press(QStringLiteral("Check"), Portal.Session);
    ASSERT_TRUE(ProcessEventsUntil([&] { return Ran.size() > 1; }));
    Settle();
    ASSERT_EQ(Ran.size(), 2u) << "a press while released ran " << Ran[1].first;
    EXPECT_EQ(Ran[1].first, "Check");
    EXPECT_EQ(Portal.Binds, 1) << "activating again must not bind again";
}

// A session the desktop closes after binding turns the hotkeys off, says so once and takes the key
// names out of the menu; another session's closing changes nothing.
TEST_F(PortalHotkeys, ASessionTheDesktopClosesTurnsTheHotkeysOffAndDropsTheirTexts) {
    Portal.Granted = {{"Switch", "Super+X"}};
    TKvHotkey Hotkey;
    AddMainFormShortCuts(Hotkey, {});
    QStringList Said;
    int Texts = 0;
    QObject::connect(&Hotkey, &TKvHotkey::HotkeysOff, [&](const QString &Reason) { Said << Reason; });
    QObject::connect(&Hotkey, &TKvHotkey::ShortCutTextsChanged, [&] { ++Texts; });
    Hotkey.Activate();
    ASSERT_TRUE(ProcessEventsUntil([&] { return Texts > 0 || !Hotkey.Available(); }));
    const TShortCutData *Switch = Hotkey.ShortCuts()->Items(1);
    ASSERT_TRUE(Hotkey.Registered(Switch));

    Settle();
    Portal.CloseSession(Portal.Session + QStringLiteral("x"));
    Settle();
    EXPECT_TRUE(Hotkey.Registered(Switch)) << "another session's end closed ours";
    EXPECT_TRUE(Said.isEmpty());

    Portal.CloseSession(Portal.Session);
    ASSERT_TRUE(ProcessEventsUntil([&] { return !Said.isEmpty(); })) << "the closed session went unnoticed";
    Settle();
    EXPECT_EQ(Said.size(), 1);
    EXPECT_FALSE(Hotkey.Available());
    EXPECT_FALSE(Hotkey.Registered(Switch));
    EXPECT_EQ(Hotkey.PortalShortCutText(Switch), QString());
    EXPECT_EQ(Texts, 2) << "the menu was not told to drop the key names";
}

// Where the portal cannot give shortcuts, the hotkeys are off: said once, never as bound.
TEST_F(PortalHotkeys, APortalThatCannotGiveShortcutsTurnsTheHotkeysOffOnce) {
    TPortalWithoutShortcuts Other;
    const struct {
        const char *Case;
        bool Present, Interface;
        uint CreateCode, BindCode;
    } Cases[] = {
        {"no portal on the bus", false, false, 0, 0},        {"a portal without GlobalShortcuts", true, false, 0, 0},
        {"session cancelled by the user", true, true, 1, 0}, {"session refused", true, true, 2, 0},
        {"binding cancelled by the user", true, true, 0, 1}, {"binding refused", true, true, 0, 2},
    };
    for (const auto &C : Cases) {
        SCOPED_TRACE(C.Case);
        Fake().unregisterObject(QString::fromLatin1(TPortalHotkeys::Path));
        Fake().unregisterService(QString::fromLatin1(TPortalHotkeys::Service));
        if (C.Present) {
            QObject *Object = C.Interface ? static_cast<QObject *>(&Portal) : &Other;
            ASSERT_TRUE(Fake().registerObject(QString::fromLatin1(TPortalHotkeys::Path), Object,
                                              QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
            ASSERT_TRUE(Fake().registerService(QString::fromLatin1(TPortalHotkeys::Service)));
        }
        Portal.CreateCode = C.CreateCode;
        Portal.BindCode = C.BindCode;

        TKvHotkey Hotkey;
        AddMainFormShortCuts(Hotkey, {});
        QStringList Said;
        int Texts = 0;
        QObject::connect(&Hotkey, &TKvHotkey::HotkeysOff, [&](const QString &Reason) { Said << Reason; });
        QObject::connect(&Hotkey, &TKvHotkey::ShortCutTextsChanged, [&] { ++Texts; });
        Hotkey.Activate();
        ASSERT_TRUE(ProcessEventsUntil([&] { return !Said.isEmpty(); })) << "the hotkeys were never said to be off";
        Settle();
        EXPECT_EQ(Said.size(), 1);
        EXPECT_FALSE(Hotkey.Available());
        EXPECT_EQ(Hotkey.OffReason(), Said.value(0));
        EXPECT_EQ(Texts, 0);
        EXPECT_FALSE(Hotkey.Registered(Hotkey.ShortCuts()->Items(0)));
        // Asking again changes nothing and says nothing more.
        Hotkey.Activate();
        Settle();
        EXPECT_FALSE(Hotkey.Available());
        EXPECT_EQ(Said.size(), 1);
    }
}

} // namespace

#include "test_PortalHotkeys.moc"
