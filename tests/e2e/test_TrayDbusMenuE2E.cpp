// The tray menu as a StatusNotifierItem host sees it: the real relayvane on a private Xvfb and a
// private session bus, where this test plays the host (a StatusNotifierWatcher with a host). The
// menu is read back with com.canonical.dbusmenu.GetLayout and compared with what the running
// program reports through `relayvane-cli ctl`; clicks go in as com.canonical.dbusmenu.Event and
// must reach the controller.

#include "tests/e2e/RelayPeers.h"
#include "tests/support/FakeGlobalShortcutsPortal.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XvfbDisplay.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QThread>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

using namespace testsupport;

namespace {

const QString kProgram = QStringLiteral(RELAYVANE_PROGRAM);
const QString kCli = QStringLiteral(RELAYVANE_CLI);
const QString kService = QStringLiteral(RELAYVANE_SERVICE_BIN);
const char *const kBusName = "tray-host";

bool Wait(const std::function<bool()> &Done, int Ms = 30000) {
    QElapsedTimer Clock;
    Clock.start();
    while (!Done()) {
        if (Clock.elapsed() > Ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

// What a StatusNotifierItem host keeps of the session: the watcher with one host, and the items
// that registered with it. It answers from a thread of its own, so the program's calls are served
// while the test itself waits for a child process.
class TFakeWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ HostRegistered)
    Q_PROPERTY(int ProtocolVersion READ ProtocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ Items)

public:
    bool HostRegistered() const { return true; }
    int ProtocolVersion() const { return 0; }
    QStringList Items() const {
        QMutexLocker Lock(&FLock);
        return FItems;
    }

public slots:
    void RegisterStatusNotifierItem(const QString &Service) {
        QMutexLocker Lock(&FLock);
        FItems << Service;
    }
    void RegisterStatusNotifierHost(const QString &) {}

signals:
    void StatusNotifierItemRegistered(const QString &);
    void StatusNotifierItemUnregistered(const QString &);
    void StatusNotifierHostRegistered();

private:
    mutable QMutex FLock;
    QStringList FItems;
};

// The desktop's notification service: records what it was asked to show.
class TFakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QStringList Summaries() const {
        QMutexLocker Lock(&FLock);
        return FSummaries;
    }

public slots:
    uint Notify(const QString &, uint, const QString &, const QString &Summary, const QString &,
                const QStringList &, const QVariantMap &, int) {
        QMutexLocker Lock(&FLock);
        FSummaries << Summary;
        return uint(FSummaries.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }

private:
    mutable QMutex FLock;
    QStringList FSummaries;
};

// One entry of a com.canonical.dbusmenu layout: (ia{sv}av).
struct TEntry {
    int Id = 0;
    QVariantMap Props;
    std::vector<TEntry> Children;

    QString Label() const { return Props.value("label").toString(); }
    bool Enabled() const { return Props.value("enabled", true).toBool(); }
    bool Separator() const { return Props.value("type").toString() == "separator"; }
    // "Control+Shift+E" from [["Control", "Shift", "E"]].
    QString Shortcut() const {
        if (!Props.contains("shortcut"))
            return QString();
        const QDBusArgument A = Props.value("shortcut").value<QDBusArgument>();
        QStringList Keys;
        A.beginArray();
        while (!A.atEnd()) {
            QStringList Chord;
            A >> Chord;
            Keys << Chord.join('+');
        }
        A.endArray();
        return Keys.join(' ');
    }
};

TEntry ReadEntry(const QDBusArgument &A) {
    TEntry E;
    A.beginStructure();
    A >> E.Id >> E.Props;
    A.beginArray();
    while (!A.atEnd()) {
        QDBusVariant Child;
        A >> Child;
        E.Children.push_back(ReadEntry(Child.variant().value<QDBusArgument>()));
    }
    A.endArray();
    A.endStructure();
    return E;
}

class TrayDbusMenuE2E : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *Peer : {"dbus-daemon", "Xvfb"})
            if (FindProgram(QLatin1String(Peer)).isEmpty())
                RELAYVANE_SKIP_WITHOUT_PEER(Peer << " is not installed (scripts/install-deps.sh --test installs it)");
        ASSERT_TRUE(FDir.isValid());
        for (const char *Sub : {"home/.config", "home/Desktop", "run"})
            ASSERT_TRUE(QDir(FDir.path()).mkpath(QLatin1String(Sub)));
        QFile::setPermissions(FDir.filePath("run"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

        // The private session bus.
        FBus.start(FindProgram("dbus-daemon"), {"--session", "--nofork", "--nopidfile", "--print-address=1"});
        ASSERT_TRUE(FBus.waitForStarted());
        ASSERT_TRUE(Wait([&] { return FBus.canReadLine(); }, 10000)) << "dbus-daemon printed no address";
        FBusAddress = QString::fromUtf8(FBus.readLine()).trimmed();
        QDBusConnection Host = QDBusConnection::connectToBus(FBusAddress, kBusName);
        ASSERT_TRUE(Host.isConnected()) << Host.lastError().message().toStdString();
        // Registered first (the bus attaches its helpers as children), then moved with them.
        FWatcher = new TFakeWatcher;
        FNotifications = new TFakeNotifications;
        const auto Export = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                            QDBusConnection::ExportAllSignals;
        ASSERT_TRUE(Host.registerObject("/StatusNotifierWatcher", FWatcher, Export));
        ASSERT_TRUE(Host.registerObject("/org/freedesktop/Notifications", FNotifications, Export));
        FHostThread.start();
        FWatcher->moveToThread(&FHostThread);
        FNotifications->moveToThread(&FHostThread);
        ASSERT_TRUE(Host.registerService("org.kde.StatusNotifierWatcher"));
        ASSERT_TRUE(Host.registerService("org.freedesktop.Notifications"));

        QString Error;
        ASSERT_TRUE(FDisplay.Start(&Error)) << Error.toStdString();

        // Two proxies listed by the real service; nothing needs to answer on them unless a test
        // says so, the menu is what is looked at.
        const qint64 Now = QDateTime::currentSecsSinceEpoch();
        QJsonArray Proxies;
        for (int i = 0; i < 2; ++i) {
            const int Port = ProxyPort(i);
            ASSERT_GT(Port, 0);
            FProxies << QStringLiteral("127.0.0.1:%1").arg(Port);
            Proxies.append(QJsonObject{{"address", "127.0.0.1"},  {"port", Port},    {"country_code", "DE"},
                                       {"country", "Germany"},    {"type", "elite"}, {"speed", 50},
                                       {"uptime", 95},            {"ping", 1},       {"uptime_hours", 48},
                                       {"last_check", double(Now)}});
        }
        WriteFile(FDir.filePath("proxies.json"), QJsonDocument(Proxies).toJson());
        const QString Db = FDir.filePath("service.sqlite");
        QByteArray Err;
        ASSERT_EQ(RunProgram(kService, {"--db", Db, "import", "--json", FDir.filePath("proxies.json")}, nullptr, &Err),
                  0)
            << Err.constData();
        const int ServicePort = FreeTcpPort();
        ASSERT_TRUE(FService.Start(kService,
                                   {"--db", Db, "serve", "--listen", QStringLiteral("127.0.0.1:%1").arg(ServicePort)},
                                   FDir.filePath("service.log")));
        ASSERT_TRUE(WaitForListener(FService, ServicePort));

        const QString Home = FDir.filePath("home");
        FConfig = Home + "/config.cfg";
        FEnv = QProcessEnvironment::systemEnvironment();
        for (const char *Name : {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QT_QPA_PLATFORMTHEME", "RELAYVANE_CONFIG",
                                 "RELAYVANE_JUDGE", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE"})
            FEnv.remove(QLatin1String(Name));
        FEnv.insert("DISPLAY", FDisplay.Name());
        FEnv.insert("DBUS_SESSION_BUS_ADDRESS", FBusAddress);
        FEnv.insert("HOME", Home);
        FEnv.insert("XDG_CONFIG_HOME", Home + "/.config");
        FEnv.insert("XDG_RUNTIME_DIR", FDir.filePath("run"));
        FEnv.insert("GSETTINGS_BACKEND", "keyfile");
        FEnv.insert("RELAYVANE_SYSTEM_PROXY", "gnome");
        FEnv.insert("RELAYVANE_SERVICE", QStringLiteral("http://127.0.0.1:%1").arg(ServicePort));
        FRelayPort = FreeTcpPort();
        FEnv.insert("RELAYVANE_RELAY_PORT", QString::number(FRelayPort));
        ASSERT_EQ(Cli({"config", "--config", FConfig, "set", "UseListService", "true"}), 0) << FErr.constData();
    }

    /// The port of listed proxy I.
    virtual int ProxyPort(int I) {
        Q_UNUSED(I);
        return FreeTcpPort();
    }

    void StartProgram(const QString &SessionType = QStringLiteral("x11")) {
        QProcessEnvironment Env = FEnv;
        Env.insert("XDG_SESSION_TYPE", SessionType);
        FProgram.setProcessEnvironment(Env);
        FProgram.start(kProgram, {"--config", FConfig});
        ASSERT_TRUE(FProgram.waitForStarted());
        // Up once the control socket answers with both downloaded proxies in the menu.
        ASSERT_TRUE(Wait([&] {
            if (FProgram.state() == QProcess::NotRunning)
                return true;
            const QJsonObject S = Status();
            return S["FVipProxyCount"].toInt() == 2 && !S["DownloadProxy"].toBool();
        }));
        ASSERT_EQ(FProgram.state(), QProcess::Running) << FProgram.readAllStandardError().constData();
        ASSERT_TRUE(Wait([&] { return !FWatcher->Items().isEmpty(); })) << "the tray icon never registered";
        FItem = FWatcher->Items().first();
    }

    void TearDown() override {
        if (FProgram.state() != QProcess::NotRunning) {
            FProgram.kill();
            FProgram.waitForFinished(10000);
        }
        QDBusConnection::disconnectFromBus(kBusName);
        if (FWatcher)
            QMetaObject::invokeMethod(
                FWatcher, [W = FWatcher, N = FNotifications] { delete W; delete N; }, Qt::BlockingQueuedConnection);
        FHostThread.quit();
        FHostThread.wait();
        if (FBus.state() != QProcess::NotRunning) {
            FBus.terminate();
            if (!FBus.waitForFinished(5000))
                FBus.kill();
            FBus.waitForFinished();
        }
    }

    int Cli(const QStringList &Args) {
        QProcess P;
        P.setProcessEnvironment(FEnv);
        P.start(kCli, Args);
        if (!P.waitForFinished(60000)) {
            P.kill();
            P.waitForFinished();
            return -1;
        }
        FOut = P.readAllStandardOutput();
        FErr = P.readAllStandardError();
        return P.exitStatus() == QProcess::NormalExit ? P.exitCode() : -1;
    }

    QJsonObject Status() {
        if (Cli({"ctl", "status", "--json"}) != 0)
            return QJsonObject();
        return QJsonDocument::fromJson(FOut).object();
    }

    QDBusMessage Call(const QString &Path, const QString &Interface, const QString &Method,
                      const QVariantList &Args) {
        QDBusMessage M = QDBusMessage::createMethodCall(FItem, Path, Interface, Method);
        M.setArguments(Args);
        return QDBusConnection(kBusName).call(M, QDBus::Block, 10000);
    }

    QString MenuPath() {
        const QDBusMessage R = Call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                    {QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Menu")});
        if (R.type() != QDBusMessage::ReplyMessage)
            return QString();
        return R.arguments().value(0).value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
    }

    TEntry Layout() {
        const QDBusMessage R =
            Call(FMenuPath, "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()});
        EXPECT_EQ(R.type(), QDBusMessage::ReplyMessage) << R.errorMessage().toStdString();
        if (R.arguments().size() < 2)
            return TEntry();
        return ReadEntry(R.arguments().at(1).value<QDBusArgument>());
    }

    void Click(int Id) {
        const QDBusMessage R = Call(FMenuPath, "com.canonical.dbusmenu", "Event",
                                    {Id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
        EXPECT_EQ(R.type(), QDBusMessage::ReplyMessage) << R.errorMessage().toStdString();
    }

    static const TEntry *ByShortcut(const TEntry &Root, const QString &Keys) {
        for (const TEntry &E : Root.Children)
            if (E.Shortcut() == Keys)
                return &E;
        return nullptr;
    }

    QTemporaryDir FDir;
    QProcess FBus;
    QString FBusAddress;
    QThread FHostThread;
    TFakeWatcher *FWatcher = nullptr;
    TFakeNotifications *FNotifications = nullptr;
    TXvfbDisplay FDisplay;
    ChildProcess FService;
    QStringList FProxies;
    QString FConfig;
    int FRelayPort = 0;
    QProcessEnvironment FEnv;
    QProcess FProgram;
    QString FItem, FMenuPath;
    QByteArray FOut, FErr;
};

TEST_F(TrayDbusMenuE2E, TheHostReadsTheModelsMenuAndItsClicksReachTheController) {
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    FMenuPath = MenuPath();
    ASSERT_FALSE(FMenuPath.isEmpty());
    ASSERT_NE(FMenuPath, "/NO_DBUSMENU") << "the item offers no menu to the host";

    QJsonObject S = Status();
    const TEntry Root = Layout();
    // The main menu: ten entries and one separator, in the controller's order; the seven hotkey
    // combinations as the host's shortcut column.
    ASSERT_EQ(Root.Children.size(), 11u);
    EXPECT_TRUE(Root.Children[7].Separator());
    const QStringList Keys{"", "M", "S", "D", "E", "R", "C", "", "P", "", ""};
    for (int i = 0; i < 11; ++i) {
        const TEntry &E = Root.Children[i];
        if (E.Separator())
            continue;
        EXPECT_FALSE(E.Label().isEmpty()) << "entry " << i;
        EXPECT_EQ(E.Shortcut(), Keys[i].isEmpty() ? QString() : "Control+Shift+" + Keys[i]) << "entry " << i;
    }
    // The proxy submenu: one entry per proxy of the menu, each with its flag, the active one
    // checked, and the counts the controller reports.
    const TEntry &Select = Root.Children[0];
    EXPECT_EQ(Select.Props.value("children-display").toString(), "submenu");
    ASSERT_EQ(int(Select.Children.size()), S["FUSerProxyCount"].toInt() + S["FVipProxyCount"].toInt());
    QSet<QString> Labels;
    for (const TEntry &P : Select.Children) {
        Labels << P.Label();
        EXPECT_EQ(P.Props.value("toggle-type").toString(), "checkmark") << P.Label().toStdString();
        EXPECT_EQ(P.Props.value("toggle-state").toInt(), P.Label() == S["ActiveProxy"].toString() ? 1 : 0)
            << P.Label().toStdString();
        EXPECT_TRUE(P.Props.value("icon-data").toByteArray().startsWith("\x89PNG")) << "no flag picture";
    }
    EXPECT_EQ(Labels, QSet<QString>(FProxies.begin(), FProxies.end()));
    // Enabled as the controller decides: with proxies, "delete" needs an active one.
    EXPECT_TRUE(Select.Enabled());
    const TEntry *Delete = ByShortcut(Root, "Control+Shift+D");
    const TEntry *Enable = ByShortcut(Root, "Control+Shift+E");
    ASSERT_TRUE(Delete && Enable);
    EXPECT_EQ(Delete->Enabled(), !S["ActiveProxy"].toString().isEmpty());

    // Proxying on through its entry, then the menu follows: the same entry now switches it off.
    ASSERT_FALSE(S["Enabled"].toBool());
    const QString OnLabel = Enable->Label();
    Click(Enable->Id);
    ASSERT_TRUE(Wait([&] { return Status()["Enabled"].toBool(); })) << "the click never reached the controller";
    TEntry After;
    ASSERT_TRUE(Wait([&] {
        After = Layout();
        const TEntry *E = ByShortcut(After, "Control+Shift+E");
        return E && E->Label() != OnLabel;
    })) << "the menu was not rebuilt after the model changed";

    // The other proxy through the submenu: it becomes the active one and the only checked entry.
    const QString Other = S["ActiveProxy"].toString() == FProxies[0] ? FProxies[1] : FProxies[0];
    ASSERT_FALSE(After.Children.empty());
    for (const TEntry &P : After.Children[0].Children)
        if (P.Label() == Other)
            Click(P.Id);
    ASSERT_TRUE(Wait([&] { return Status()["ActiveProxy"].toString() == Other; }));
    ASSERT_TRUE(Wait([&] {
        const TEntry L = Layout();
        if (L.Children.empty())
            return false;
        int Checked = 0;
        bool OtherChecked = false;
        for (const TEntry &P : L.Children[0].Children) {
            Checked += P.Props.value("toggle-state").toInt();
            OtherChecked |= P.Label() == Other && P.Props.value("toggle-state").toInt() == 1;
        }
        return Checked == 1 && OtherChecked;
    }));

    // Off again, then Exit ends the program as the item does.
    const TEntry Now = Layout();
    ASSERT_TRUE(ByShortcut(Now, "Control+Shift+E"));
    Click(ByShortcut(Now, "Control+Shift+E")->Id);
    ASSERT_TRUE(Wait([&] { return !Status()["Enabled"].toBool(); }));
    const TEntry Last = Layout();
    ASSERT_FALSE(Last.Children.empty());
    Click(Last.Children.back().Id);
    ASSERT_TRUE(FProgram.waitForFinished(30000)) << "Exit did not end the program";
    EXPECT_EQ(FProgram.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(FProgram.exitCode(), 0) << FProgram.readAllStandardError().constData();
}

// A Wayland session whose Xwayland sets DISPLAY and whose bus has no desktop portal: no grabs and
// no portal shortcuts, so the user hears it once in a notification and the menu names no key
// combination. (The portal's absence is known only once the bus has answered.)
TEST_F(TrayDbusMenuE2E, HotkeysOffInAWaylandSessionAreSaidOnceAndLeaveTheMenu) {
    ASSERT_NO_FATAL_FAILURE(StartProgram(QStringLiteral("wayland")));
    QByteArray Err;
    EXPECT_TRUE(Wait([&] {
        Err += FProgram.readAllStandardError();
        return Err.contains("global hotkeys are off") && FNotifications->Summaries().contains("Global hotkeys are off");
    })) << Err.constData();
    FMenuPath = MenuPath();
    const TEntry Root = Layout();
    ASSERT_EQ(Root.Children.size(), 11u);
    for (const TEntry &E : Root.Children)
        EXPECT_EQ(E.Shortcut(), QString()) << E.Label().toStdString();
    // (The tray's balloons arrive as notifications too.)
    EXPECT_EQ(FNotifications->Summaries().count("Global hotkeys are off"), 1) << FNotifications->Summaries().join(" | ").toStdString();
}

// A Wayland session whose desktop portal has global shortcuts: the program offers its seven
// combinations there, the menu names exactly the keys the desktop reports, and a press the portal
// sends reaches the controller.
TEST_F(TrayDbusMenuE2E, InAWaylandSessionThePortalsShortcutsDriveTheHotkeysAndTheMenu) {
    TFakeGlobalShortcutsPortal Portal{QString::fromLatin1(kBusName)};
    Portal.Granted = {{"ManageProxy", "Ctrl+Alt+M"}, {"enableProxy", "Ctrl+Alt+E"}};
    QDBusConnection Host(QString::fromLatin1(kBusName));
    ASSERT_TRUE(Host.registerObject(QString::fromLatin1(TPortalHotkeys::Path), &Portal,
                                    QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(Host.registerService(QString::fromLatin1(TPortalHotkeys::Service)));
    ASSERT_NO_FATAL_FAILURE(StartProgram(QStringLiteral("wayland")));
    ASSERT_TRUE(Wait([&] { return Portal.Binds > 0; })) << "the program never bound its shortcuts";
    EXPECT_EQ(Portal.Binds, 1);
    EXPECT_EQ(Portal.Offered.size(), 7);

    FMenuPath = MenuPath();
    const QStringList Keys{"", "Control+Alt+M", "", "", "Control+Alt+E", "", "", "", "", "", ""};
    TEntry Root;
    // The menu is rebuilt once the portal's answer is in.
    EXPECT_TRUE(Wait([&] {
        Root = Layout();
        return Root.Children.size() == 11u && Root.Children[1].Shortcut() == Keys[1];
    })) << "the menu never showed the desktop's keys";
    ASSERT_EQ(Root.Children.size(), 11u);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(Root.Children[i].Shortcut(), Keys[i]) << Root.Children[i].Label().toStdString();

    ASSERT_FALSE(Status()["Enabled"].toBool());
    Portal.Press(QStringLiteral("enableProxy"), Portal.Session);
    ASSERT_TRUE(Wait([&] { return Status()["Enabled"].toBool(); })) << "the portal's press never reached the controller";
    EXPECT_EQ(FNotifications->Summaries().count("Global hotkeys are off"), 0);
}

// Failover on the desktop: the first proxy of the list is dead, the second a real tinyproxy. A
// request through the relay while the dead one is active is served by the other; the desktop
// hears of it in one notification, and the host's menu checks the new active proxy.
class TrayFailoverE2E : public TrayDbusMenuE2E {
protected:
    int ProxyPort(int I) override {
        if (I == 0)
            return FreeTcpPort();
        if (FindProgram(QStringLiteral("tinyproxy")).isEmpty() || !QDir(FDir.path()).mkpath("gw") || !FOrigin.Start() ||
            !FGateway.Start(FDir.filePath("gw")))
            return 0;
        return FGateway.Port();
    }
    relaytest::Origin FOrigin;
    relaytest::Tinyproxy FGateway;
};

TEST_F(TrayFailoverE2E, TheDesktopHearsOnceAndTheMenuChecksTheNewProxy) {
    ASSERT_NO_FATAL_FAILURE(StartProgram());
    const QString Dead = FProxies[0], Live = FProxies[1];
    ASSERT_EQ(Cli({"ctl", "use", Dead, "--json"}), 0) << FErr.constData();
    ASSERT_TRUE(Wait([&] {
        const QJsonObject S = Status();
        return S["ActiveProxy"].toString() == Dead && S["Enabled"].toBool();
    }));
    // The balloons of that choice have arrived before the request is made.
    ASSERT_TRUE(Wait([&] { return FNotifications->Summaries().contains("Proxy server changed"); }));
    QThread::msleep(200);
    const int Before = int(FNotifications->Summaries().size());

    int CurlStatus = -1;
    const QByteArray Body =
        relaytest::Curl({"--max-time", "30", "-x", QStringLiteral("http://127.0.0.1:%1").arg(FRelayPort),
                         QStringLiteral("http://127.0.0.1:%1/echo?failover").arg(FOrigin.Port())},
                        &CurlStatus);
    EXPECT_EQ(CurlStatus, 0);
    EXPECT_TRUE(Body.contains("tinyproxy")) << Body.constData();
    EXPECT_TRUE(ReadFile(FGateway.LogFile()).contains("/echo?failover"));
    EXPECT_EQ(Status()["ActiveProxy"].toString(), Live);

    FMenuPath = MenuPath();
    ASSERT_TRUE(Wait([&] {
        const TEntry L = Layout();
        if (L.Children.empty())
            return false;
        QStringList Checked;
        for (const TEntry &P : L.Children[0].Children)
            if (P.Props.value("toggle-state").toInt() == 1)
                Checked << P.Label();
        return Checked == QStringList{Live};
    })) << "the host's menu never checked the new proxy alone";

    ASSERT_TRUE(Wait([&] { return FNotifications->Summaries().contains("Proxy server failed"); }));
    QThread::msleep(200);
    const QStringList After = FNotifications->Summaries().mid(Before);
    EXPECT_EQ(After, QStringList{"Proxy server failed"}) << "one notice, no balloons of an ordinary change";
}

} // namespace

#include "test_TrayDbusMenuE2E.moc"
