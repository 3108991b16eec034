#include "app/MainFormCode.h"

#include "app/DesktopNotification.h"
#include "hotkeys/Marlo.ComCtrl.HotKey.h"
#include "browsers/BrowserSetup.h"
#include "browsers/ProcessInfoLite.h"
#include "browsers/ProxyManager.h"
#include "catalogue/Marlo.Common.ProxyList.h"
#include "config/ConfigFile.h"
#include "config/ProgramConfig.h"
#include "platform/InstanceLock.h"
#include "platform/Registry.h"
#include "platform/ServiceEndpoints.h"
#include "platform/StringList.h"
#include "platform/SysUtils.h"
#include "platform/TcpServer.h"
#include "platform/Version.h"
#include "relay/ProxyServer.h"
#include "sourcing/LanguageWord.h"
#include "sourcing/Marlo.Common.UpdateThread.h"
#include "sourcing/ProxyListDownload.h"


#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMetaObject>
#include <QSignalBlocker>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>
#include <random>
#include <unistd.h>

namespace {

const char *const kCaption = "Relayvane Portable - RVN " RELAYVANE_VERSION;
const QDate kDayZero(1899, 12, 30);

/// The text of whatever a step raised, for the warning that reports it.
QString ErrorText(const std::exception_ptr &Error) {
    try {
        std::rethrow_exception(Error);
    } catch (const Exception &E) {
        return E.Message();
    } catch (const std::exception &E) {
        return QString::fromLocal8Bit(E.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

void WriteStderr(const QString &Text) {
    const QByteArray Bytes = Text.toLocal8Bit();
    std::fprintf(stderr, "%s\n", Bytes.constData());
    std::fflush(stderr);
}

/// A local port the relay and the browsers share; a bad value keeps the usual 3128.
int ValidPort(int Port) {
    return Port > 0 && Port < 65536 ? Port : 3128;
}

/// "host:port" with a port of 1 ... 65535: the only shape the relay can use as its local proxy.
bool IsHostPort(const QString &Text) {
    const int Colon = Text.lastIndexOf(QLatin1Char(':'));
    if (Colon <= 0)
        return false;
    bool Ok = false;
    const int Port = Text.mid(Colon + 1).toInt(&Ok);
    return Ok && Port > 0 && Port < 65536;
}

} // namespace

/// The clock-seeded generator of the random switch.
struct TRandomSource {
    std::mt19937 Engine;
};

/// The anonymity type texts of the proxy records follow the interface language.
class TMessageTypeTexts : public IProxyTypeTexts {
public:
    explicit TMessageTypeTexts(const TMainForm &Form) : FForm(Form) {}
    QString sTransparent() const override { return FForm.ms.sTransparent; }
    QString sAnonymous() const override { return FForm.ms.sAnonymous; }
    QString sElite() const override { return FForm.ms.sElite; }

private:
    const TMainForm &FForm;
};

TMainForm::TMainForm(TMainFormOptions Options, QObject *Owner) : QObject(Owner), FOptions(std::move(Options)) {
    FOptions.RelayPort = ValidPort(FOptions.RelayPort);
    FConfigPath = FOptions.ConfigPath.isEmpty() ? ConfigFilePath() : FOptions.ConfigPath;

    // The components placed on the window: picture lists, timers.
    PngImageList1 = new TPngImageList(22, 22, this);
    for (const char *Name : {"locale", "fileshare", "agt reload", "x", "cache", "agt update drivers",
                             "agt action success", "package utilities", "agt login", "exit"})
        PngImageList1->Add(QStringLiteral(":/") + QLatin1String(Name));
    CountryListImg = new TPngImageList(20, 20, this);
    CountryListImg->Add(QStringLiteral(":/unknown"));
    RankImage = new TPngImageList(100, 18, this);
    for (int i = 0; i <= 10; ++i)
        RankImage->Add(QStringLiteral(":/rating-%1").arg(i));
    RotatingGlobe = new TPngImageList(16, 16, this);
    for (int i = 0; i < 20; ++i)
        RotatingGlobe->Add(QStringLiteral(":/globe-%1").arg(i));
    GlobeStopped = new TPngImageList(16, 16, this);
    GlobeStopped->Add(QStringLiteral(":/globe-stopped"));
    ProgramIcons = new TPngImageList(22, 22, this);
    ProgramIcons->Add(QStringLiteral(":/plus"));
    ProgramIcons->Add(QStringLiteral(":/minus"));

    TimerAutoDownload = new QTimer(this);
    TimerAutoDownload->setObjectName(QStringLiteral("TimerAutoDownload"));
    connect(TimerAutoDownload, &QTimer::timeout, this, [this] { LoadProxyClick(TimerAutoDownload); });
    TimerAutoSwitch = new QTimer(this);
    TimerAutoSwitch->setObjectName(QStringLiteral("TimerAutoSwitch"));
    connect(TimerAutoSwitch, &QTimer::timeout, this, [this] { SwitchProxyClick(TimerAutoSwitch); });
    ShowActiveProxy = new QTimer(this);
    ShowActiveProxy->setObjectName(QStringLiteral("ShowActiveProxy"));
    ShowActiveProxy->setInterval(1000);
    connect(ShowActiveProxy, &QTimer::timeout, this, [this] { ShowActiveProxyTimer(ShowActiveProxy); });

    FTypeTexts = std::make_unique<TMessageTypeTexts>(*this);
    FRandom = std::make_unique<TRandomSource>();
}

TMainForm::~TMainForm() {
    // The records' type texts must not point at a form that is gone.
    SetProxyTypeTexts(nullptr);
    if (proxyServer) {
        try {
            proxyServer->SetActive(false);
        } catch (...) {
        }
    }
    // Menu entries name records of the configuration's lists: free them first.
    delete FMainMenu;
    FMainMenu = nullptr;
    // The browser set-up works on the manager, which goes with our members before the children.
    delete BrowserSetup;
    BrowserSetup = nullptr;
}

QDateTime TMainForm::Now() const {
    return FOptions.Now ? FOptions.Now() : QDateTime::currentDateTime();
}

namespace {
/// Days since 1899-12-30: the integer part the date, the fraction the time of day.
double DaysOf(const QDateTime &When) {
    return static_cast<double>(kDayZero.daysTo(When.date())) + When.time().msecsSinceStartOfDay() / 86400000.0;
}
} // namespace

QString TMainForm::HistoryStamp(const QDateTime &When) {
    return QString::number(DaysOf(When), 'g', 15);
}

bool TMainForm::ParseHistoryStamp(const QString &Text, double &Days) {
    bool Ok = false;
    Days = Text.trimmed().toDouble(&Ok);
    return Ok && std::isfinite(Days);
}

QString TMainForm::TranslateLangugae(const QString &Language) const {
    return ::TranslateLangugae(Language);
}

int TMainForm::RandomIndex(int Bound) {
    if (Bound <= 0)
        return 0;
    int Index =
        FOptions.Random ? FOptions.Random(Bound) : std::uniform_int_distribution<int>(0, Bound - 1)(FRandom->Engine);
    // An injected source that misbehaves must not pick a position outside the menu.
    if (Index < 0 || Index >= Bound)
        Index = ((Index % Bound) + Bound) % Bound;
    return Index;
}

int TMainForm::DefaultRunningCopies() const {
    // Copies of this program are processes of this user whose executable bears exactly our file
    // name; a name that merely contains it (relayvane-cli, relayvane-service) is another program.
    const QString Own = FOptions.ExecutableName.isEmpty()
                            ? QFileInfo(QCoreApplication::applicationFilePath()).fileName()
                            : FOptions.ExecutableName;
    if (Own.isEmpty())
        return 1;
    return std::max(ProcessCountByExeName(Own, ::getuid()), 1);
}

TRegistry TMainForm::Store() const {
    return FOptions.RegistryFile.isEmpty() ? TRegistry() : TRegistry(FOptions.RegistryFile);
}

void TMainForm::HotkeysOff(const QString &Reason) {
    // The menu names no combination that does nothing.
    for (TMenuItemEx *Item : {EditProxy, SwitchProxy, DeleteProxy, EnableProxy, LoadProxyMnu, TestProxy, Preferences})
        if (Item)
            Item->SetShortCutText(QString());
    if (!FHotkeysOffSaid) {
        FHotkeysOffSaid = true;
        // The reason comes from the system or the portal and stays as it is.
        SendDesktopNotification(UiText("sHotkeysOffTitle", "Global hotkeys are off"),
                                UiText("sHotkeysOff", "%1. The tray menu and 'relayvane-cli ctl' still do everything "
                                                      "the hotkeys do.")
                                    .arg(Reason));
    }
}

void TMainForm::NoNotificationArea() {
    if (FNoTraySaid || FNoTrayPending)
        return;
    FNoTrayPending = true;
    // Before start-up has read the configuration the language is not known yet.
    if (MainMenuReady)
        QMetaObject::invokeMethod(this, [this] { SayNoNotificationArea(); }, Qt::QueuedConnection);
}

void TMainForm::SayNoNotificationArea() {
    if (FNoTraySaid || !FNoTrayPending)
        return;
    FNoTraySaid = true;
    FNoTrayPending = false;
    const QString Text = UiText("sNoTray", "This desktop shows no notification area. The hotkeys and "
                                           "'relayvane-cli ctl' control Relayvane; the icon appears when a "
                                           "notification area starts.");
    SendDesktopNotification(UiText("sNoTrayTitle", "Relayvane runs without a tray icon"), Text);
    ShowWarningMessage(Text, QString());
}

void TMainForm::ShowPortalShortCuts() {
    // The seven items in the order AddMainFormShortCuts puts their combinations in the list.
    int i = 0;
    for (TMenuItemEx *Item : {EditProxy, SwitchProxy, DeleteProxy, EnableProxy, LoadProxyMnu, Preferences, TestProxy}) {
        if (Item && i < KvHotkey->ShortCuts()->Count())
            Item->SetShortCutText(KvHotkey->PortalShortCutText(KvHotkey->ShortCuts()->Items(i)));
        ++i;
    }
}

void TMainForm::CreateShortcut() {
    if (FOptions.CreateShortcut)
        FOptions.CreateShortcut();
}

TMenuItemEx *TMainForm::NewMenuItem(const QString &Name, int Image, const QString &ShortCut,
                                    void (TMainForm::*Handler)(QObject *)) {
    auto *Item = new TMenuItemEx(FMainMenu);
    Item->setObjectName(Name);
    Item->SetHeight(25);
    Item->SetImageIndex(Image);
    Item->SetShortCutText(ShortCut);
    if (Handler)
        Item->OnClick = [this, Handler](QObject *Sender) { (this->*Handler)(Sender); };
    FMainMenu->Add(Item);
    return Item;
}

void TMainForm::FormCreate(QObject *Sender) {
    Q_UNUSED(Sender);
    // Start-up never stops half-way: a step that fails is reported and the next one runs. Only a
    // second copy and browsers that cannot be set up end it early, on purpose.
    auto Step = [this](auto &&Work) {
        try {
            Work();
        } catch (...) {
            ShowWarningMessage(ErrorText(std::current_exception()), FaqUrl());
        }
    };
    auto Terminate = [this] {
        FTerminated = true;
        if (FOptions.Terminate)
            FOptions.Terminate();
        else
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    };

    // 1.
    MainMenuReady = false;
    // 2.
    // The process list is read when it is needed (the browser preparation refreshes it), not by
    // its timer: a scan of every process each second would be the idle program's main cost.
    Step([this] { FProcessInfo = new TProcessInfoLite(this); });
    // 3. History stamps and every number we write use "." whatever the user's locale.
    std::setlocale(LC_NUMERIC, "C");
    QLocale::setDefault(QLocale::c());
    // 4.
    FCaption = QString::fromLatin1(kCaption);
    // 5.
    FRandom->Engine.seed(static_cast<std::mt19937::result_type>(QDateTime::currentMSecsSinceEpoch()));
    // 6.
    ProgramConfig = new TProgramConfig(this);
    // 7. A file that cannot be read is moved aside and we go on with the defaults; the warning
    // waits for the message texts so it speaks the user's language.
    TConfigLoadResult Loaded;
    Step([&] { Loaded = LoadConfigOrDefaults(*ProgramConfig, FConfigPath); });
    // Saves of an earlier run cut short by a kill leave their temporary files: clear them away.
    Step([&] { RemoveStaleSaveFiles(FConfigPath); });
    ProgramConfig->ProxyList()->SetWarningSink(this);
    ProgramConfig->ProxyListUser()->SetWarningSink(this);
    // 8.
    Step([this] { LoadMessageStr(ProgramConfig->Language()); });
    if (Loaded.Status == TConfigLoadResult::clUnreadable)
        ShowWarningMessage(Loaded.Error, FaqUrl());
    // 9. The relay is switched on by step 27.
    proxyServer = new TProxyServer(this);
    proxyServer->Bindings().append(TSocketBinding{QStringLiteral("127.0.0.1"), FOptions.RelayPort});
    // Runs in the relay's connection threads: the failover itself is the main thread's, and the
    // failed request waits for it (a bounded time) rather than the relay waiting on this thread.
    proxyServer->SetOnGatewayFailed([this](const TGatewayFailure &Failure) {
        if (!FFailoverArmed.load())
            return false;
        QMetaObject::invokeMethod(
            this, [this, Failure] { GatewayFailed(Failure.Gateway, Failure.Reason); }, Qt::QueuedConnection);
        return true;
    });
    // The SOCKS5 listener for programs that prefer SOCKS, when the configuration names a port.
    proxyServer->SetSocksPort(SocksListenerPort());
    // 10. First run.
    Step([this] {
        TRegistry Reg = Store();
        if (!Reg.KeyExists(TRegistry::ProgramKey()))
            CreateShortcut();
    });
    // 11.
    Step([this] {
        FProxyManager = std::make_unique<TProxyManager>();
        proxyManager = FProxyManager.get();
        BrowserSetup = new TBrowserSetup(proxyManager, FProcessInfo, this);
        BrowserSetup->SetRelayAddress(QStringLiteral("127.0.0.1:%1").arg(FOptions.RelayPort));
        BrowserSetup->SetRegistryFile(FOptions.RegistryFile);
        BrowserSetup->SetBrowserSource([this] { return ProgramConfig->Browser(); });
        BrowserSetup->SetBypassSource([this] { return ProgramConfig->NeverUseProxyFor(); });
        BrowserSetup->SetOnWarning([this](const QString &Msg, const QString &Url) { ShowWarningMessage(Msg, Url); });
        BrowserSetup->SetOnNotice([this](const QString &Msg) { ShowWarningMessage(Msg, FaqUrl()); });
        // Test runs set up sandbox profiles while browsers of the same user run for other tests:
        // those must not be closed.
        if (qEnvironmentVariable("RELAYVANE_TEST_KEEP_BROWSERS") == QLatin1String("1")) {
            BrowserSetup->SetProcessNames(QStringLiteral("firefox"), {});
            BrowserSetup->SetProcessNames(QStringLiteral("opera"), {});
        }
        BrowserSetup->SetMessageSource([this](const QString &Key) {
            if (Key == QLatin1String("sCloseFirefox"))
                return ms.sCloseFirefox;
            if (Key == QLatin1String("sCloseOpera"))
                return ms.sCloseOpera;
            if (Key == QLatin1String("sCannotSetupIE"))
                return ms.sCannotSetupIE;
            if (Key == QLatin1String("sCannotSetupFF"))
                return ms.sCannotSetupFF;
            if (Key == QLatin1String("sCannotSetupOP"))
                return ms.sCannotSetupOP;
            // The notices beyond the message record come from the language table directly.
            return TLanguageTable::Builtin().ReadString(ProgramConfig->Language(), Key,
                                                        TBrowserSetup::DefaultMessage(Key));
        });
    });
    // 12. Single instance.
    int Copies = 1;
    Step([&] { Copies = FOptions.RunningCopies ? FOptions.RunningCopies() : DefaultRunningCopies(); });
    if (Copies >= 2) {
        ShowWarningMessage(ms.sCannotRunTwoCopies, FaqUrl());
        Terminate();
        return;
    }
    if (FTrayView)
        FTrayView->Appear();
    // 13. What an earlier run left changed; a restore clears the marks it handled.
    Step([this] {
        TRegistry Reg = Store();
        if (!Reg.OpenKeyReadOnly(TRegistry::ProgramKey()))
            return;
        for (const char *Name : {"ProxyServerChangedIE", "ProxyServerChangedFF", "ProxyServerChangedOP"}) {
            TRegistry Fresh = Store();
            if (!Fresh.OpenKeyReadOnly(TRegistry::ProgramKey()))
                return;
            const QString Value = QLatin1String(Name);
            bool Marked = false;
            try {
                Marked = Fresh.ValueExists(Value) && Fresh.ReadInteger(Value) != 0;
            } catch (const ERegistryException &) {
            }
            if (Marked && BrowserSetup)
                BrowserSetup->RestoreBrowser(false);
        }
    });
    // 14.
    uint8_t Setup = 1;
    Step([&] {
        if (BrowserSetup)
            Setup = BrowserSetup->SetupBrowser(false);
    });
    if (Setup == 2) {
        Step([this] { BrowserSetup->RestoreBrowser(false); });
        Terminate();
        return;
    }
    // 15.
    CountryCode = QStringList{QStringLiteral("NN")};
    // 16.
    FMainMenu = new TMenuItemEx();
    FMainMenu->setObjectName(QStringLiteral("MainMenu"));
    FMainMenu->SetSubImageList(PngImageList1);
    FMainMenu->SetSubImageList2(PngImageList1);
    if (FMenuView)
        Step([this] { FMenuView->Dress(); });
    // 17.
    SelectProxy = NewMenuItem(QStringLiteral("SelectProxy"), 0, QString(), nullptr);
    SelectProxy->SetEnabled(true);
    SelectProxy->SetSubImageList(CountryListImg);
    SelectProxy->SetSubImageList2(RankImage);
    EditProxy = NewMenuItem(QStringLiteral("EditProxy"), 1, QStringLiteral("CTRL+SHIFT+M"), &TMainForm::EditProxyClick);
    SwitchProxy =
        NewMenuItem(QStringLiteral("SwitchProxy"), 2, QStringLiteral("CTRL+SHIFT+S"), &TMainForm::SwitchProxyClick);
    DeleteProxy =
        NewMenuItem(QStringLiteral("DeleteProxy"), 3, QStringLiteral("CTRL+SHIFT+D"), &TMainForm::DeleteProxyClick);
    EnableProxy =
        NewMenuItem(QStringLiteral("EnableProxy"), 4, QStringLiteral("CTRL+SHIFT+E"), &TMainForm::EnableProxyClick);
    LoadProxyMnu =
        NewMenuItem(QStringLiteral("LoadProxyMnu"), 5, QStringLiteral("CTRL+SHIFT+R"), &TMainForm::LoadProxyClick);
    TestProxy = NewMenuItem(QStringLiteral("TestProxy"), 6, QStringLiteral("CTRL+SHIFT+C"), &TMainForm::TestProxyClick);
    MenuSeparator = NewMenuItem(QStringLiteral("MenuSeparator"), -1, QString(), nullptr);
    MenuSeparator->SetSeparator(true);
    MenuSeparator->SetHeight(2);
    Preferences =
        NewMenuItem(QStringLiteral("Preferences"), 7, QStringLiteral("CTRL+SHIFT+P"), &TMainForm::PreferencesClick);
    About = NewMenuItem(QStringLiteral("About"), 8, QString(), &TMainForm::AboutClick);
    Exitbtn = NewMenuItem(QStringLiteral("Exitbtn"), 9, QString(), &TMainForm::ExitClick);
    // 18. MainMenuReady is still false here: a switch the download makes marks a proxy but
    // leaves proxying off (steps 26 and 27 apply that).
    if (ProgramConfig->UseListService())
        Step([this] { LoadProxyClick(this); });
    // 19.
    if (FOptions.UpdateCheck)
        Step([this] {
            TRegistry Reg = Store();
            StartUpdateCheck(Reg, Now().date(), ProgramConfig->Language(),
                             [this](const QString &Msg, const QString &Url) { ShowWarningMessage(Msg, Url); });
        });
    // 20.
    Step([this] { LoadMenuStr(ProgramConfig->Language()); });
    // 21.
    Step([this] { ReBuildProxyMenu(); });
    // 22.
    Step([this] { ApplyTimerSettings(); });
    // 23.
    Step([this] {
        if (FOptions.Hotkeys) {
            FOptions.Hotkeys(*this, true);
            return;
        }
        if (!KvHotkey) {
            KvHotkey = new TKvHotkey(this);
            TMainFormShortCuts Handlers;
            Handlers.ManageProxy = [this](QObject *S) { EditProxyClick(S); };
            Handlers.Switch = [this](QObject *S) { SwitchProxyClick(S); };
            Handlers.DeleteProxy = [this](QObject *S) { DeleteProxyClick(S); };
            Handlers.EnableProxy = [this](QObject *S) { EnableProxyClick(S); };
            Handlers.LoadProxy = [this](QObject *S) { LoadProxyClick(S); };
            Handlers.Preference = [this](QObject *S) { PreferencesClick(S); };
            Handlers.Check = [this](QObject *S) { TestProxyClick(S); };
            AddMainFormShortCuts(*KvHotkey, Handlers);
            // The portal answers later: a refusal is said then, and the keys it grants show up.
            connect(KvHotkey, &TKvHotkey::HotkeysOff, this, [this](const QString &Reason) { HotkeysOff(Reason); });
            connect(KvHotkey, &TKvHotkey::ShortCutTextsChanged, this, [this] { ShowPortalShortCuts(); });
        }
        KvHotkey->Activate();
        if (KvHotkey->ThroughPortal() && KvHotkey->Available())
            ShowPortalShortCuts();
        if (!KvHotkey->Available())
            HotkeysOff(KvHotkey->OffReason());
    });
    // 24.
    Country.clear();
    Ports.clear();
    // 25.
    ProxyCheckingInProgress = false;
    // 26.
    Step([this] { ShowEnableDisabledStatus(); });
    // 27.
    Step([this] { SetupActiveProxy(); });
    // 28.
    MainMenuReady = true;
    emit StateChanged();
    // Said after start-up, from the event loop: the warning window waits for the user.
    if (FNoTrayPending)
        QMetaObject::invokeMethod(this, [this] { SayNoNotificationArea(); }, Qt::QueuedConnection);
}

void TMainForm::FormClose(QObject *Sender) {
    Q_UNUSED(Sender);
    if (FClosed || !ProgramConfig)
        return;
    FClosed = true;
    MainMenuReady = false;
    TimerAutoDownload->stop();
    TimerAutoSwitch->stop();
    ShowActiveProxy->stop();
    // 2. The browsers get their own settings back.
    mCanClose = true;
    if (BrowserSetup) {
        try {
            mCanClose = BrowserSetup->RestoreBrowser(false);
        } catch (...) {
            WriteStderr(ErrorText(std::current_exception()));
        }
    }
    // 3. Lists, filter, history and the active proxy survive the run. A save that fails is said
    // out loud: the settings of this run would otherwise be lost without a word.
    try {
        ProgramConfig->SaveToFile(FConfigPath);
    } catch (...) {
        FSaveFailed = true; // the program's exit status says so too
        ShowWarningMessage(ErrorText(std::current_exception()), FaqUrl());
    }
    // 4.
    try {
        if (FOptions.Hotkeys)
            FOptions.Hotkeys(*this, false);
        else if (KvHotkey)
            KvHotkey->Deactivate();
    } catch (...) {
    }
    // 5.
    Ports.clear();
    Country.clear();
    CountryCode.clear();
    // 6. The relay ends its connections.
    try {
        proxyServer->SetActive(false);
    } catch (...) {
    }
}

void TMainForm::CoolTrayIcon1MouseUp(bool RightButton, QPoint Pos) {
    if (!MainMenuReady || !RightButton)
        return;
    LoadMenuStr(ProgramConfig->Language());
    if (FMenuView)
        FMenuView->Popup(Pos);
}

QString TMainForm::ShowMainMenu() {
    if (!FMenuView)
        return QStringLiteral("this relayvane has no menu (it runs without a display)");
    if (!MainMenuReady)
        return QStringLiteral("the menu is not ready yet");
    LoadMenuStr(ProgramConfig->Language());
    FMenuView->PopupAtPointer();
    return QString();
}

void TMainForm::CoolTrayIcon1MouseEnter(QObject *Sender) {
    Q_UNUSED(Sender);
    ShowActiveProxy->start();
}

void TMainForm::CoolTrayIcon1MouseExit(QObject *Sender) {
    Q_UNUSED(Sender);
    ShowActiveProxy->stop();
}

void TMainForm::ShowActiveProxyTimer(QObject *Sender) {
    Q_UNUSED(Sender);
    ShowActiveProxy->stop();
    if (!FMenuView || !FMenuView->Visible())
        ShowActiveProxyHint();
}

void TMainForm::ShowActiveProxyHint() {
    // A failover says in one notice what it changed.
    if (!ActiveProxy || FFailingOver)
        return;
    QString Text = ms.sProxyChangedProxy + QStringLiteral(": ") + ActiveProxy->IP() + QLatin1Char(':') +
                   QString::number(ActiveProxy->Port());
    if (!ActiveProxy->Country().isEmpty()) {
        Text += QStringLiteral("\r\n") + ms.sProxyChangedCountry + QStringLiteral(": ") + ActiveProxy->Country();
        if (!ActiveProxy->CountryCode().isEmpty())
            Text += QStringLiteral(" (") + ActiveProxy->CountryCode() + QLatin1Char(')');
    }
    if (FTrayView)
        FTrayView->ShowBalloon(ms.sProxyChangedTitle, Text);
}

void TMainForm::ShowWarningMessage(const QString &Msg, const QString &Url) {
    // One warning at a time: while one is shown (a modal window) a second one is dropped.
    if (FWarningShown)
        return;
    FWarningShown = true;
    try {
        if (FDialogHost)
            FDialogHost->ShowWarning(Msg, Url);
        else
            WriteStderr(Url.isEmpty() ? Msg : Msg + QLatin1Char('\n') + Url);
    } catch (...) {
        WriteStderr(Msg);
    }
    FWarningShown = false;
}

void TMainForm::RequestMenuStateUpdate() {
    QMetaObject::invokeMethod(this, &TMainForm::WMUser401, Qt::QueuedConnection);
}

void TMainForm::WMUser401() {
    if (!SelectProxy)
        return;
    const bool Any = FUSerProxyCount + FVipProxyCount > 0;
    SelectProxy->SetEnabled(Any);
    EnableProxy->SetEnabled(Any);
    SwitchProxy->SetEnabled(SelectProxy->Enabled());
    DeleteProxy->SetEnabled(SelectProxy->Enabled() && ActiveProxy != nullptr);
}

void TMainForm::LoadProxyClick(QObject *Sender) {
    Q_UNUSED(Sender);
    // 1.
    if (ProxyCheckingInProgress || DownloadProxy || !ProgramConfig)
        return;
    // 2.
    DownloadProxy = true;
    // 3.-6.
    try {
        // The download blocks the main thread (and start-up): a service that trickles bytes
        // forever must not hold it longer than this.
        TListDownloadOptions options;
        options.TotalTimeout = 120000;
        DownloadProxyList(*ProgramConfig, ActiveProxy, options);
    } catch (...) {
        ShowWarningMessage(ms.sErrorLoadingProxyList, FaqUrl());
    }
    // 7.
    if (FTrayView)
        FTrayView->ShowBalloon(ms.sProxyDownloadedTitle, ms.sProxyDownloadedMsg + QStringLiteral(": ") +
                                                             QString::number(ProgramConfig->ProxyList()->Count()));
    // 8.
    ProgramConfig->ProxyFilter()->SetActive(false);
    // 9.
    ReBuildProxyMenu();
    // 10.
    DownloadProxy = false;
    // 11.
    if (!ActiveProxy)
        SwitchProxyClick(this);
}

void TMainForm::EnableProxyClick(QObject *Sender) {
    Q_UNUSED(Sender);
    if (!MainMenuReady)
        return;
    if (ActiveProxy) {
        ProgramConfig->SetEnabled(!ProgramConfig->Enabled());
        ShowEnableDisabledStatus();
        SetupActiveProxy();
        emit StateChanged();
    } else {
        SwitchProxyClick(nullptr);
    }
}

void TMainForm::ShowEnableDisabledStatus() {
    const bool On = ProgramConfig && ProgramConfig->Enabled();
    if (EnableProxy) {
        EnableProxy->SetCaption(On ? ProxyDisableCaption : ProxyEnableCaption);
        EnableProxy->SetHint(On ? ProxyDisableHint : ProxyEnableHint);
    }
    if (FTrayView)
        FTrayView->SetAnimated(On);
}

QString TMainForm::RelayFailureText() const {
    return RelayCannotListenText(ProgramConfig->Language(), FRelayFailedPort, FRelayReason);
}

void TMainForm::SetupActiveProxy() {
    if (!proxyServer)
        return;
    auto Quietly = [](auto &&Work) {
        try {
            Work();
        } catch (...) {
        }
    };
    // A relay that cannot listen (a local squid holding the port is common) is no reason to stop,
    // but the user must not believe it works: the reason is kept for the warning and for
    // 'ctl status', and the caller turns proxying off.
    auto Activate = [this]() -> bool {
        try {
            proxyServer->SetActive(true);
            FRelayError.clear();
            FRelayReason.clear();
            CheckSocksListener();
            return true;
        } catch (const ESocketBindError &E) {
            FRelayError = E.Message();
            FRelayReason = E.Reason();
            FRelayFailedPort = E.Port();
        } catch (...) {
            FRelayError = ErrorText(std::current_exception());
            FRelayReason = FRelayError;
            FRelayFailedPort = FOptions.RelayPort;
        }
        WriteStderr(
            QStringLiteral("The relay cannot listen on 127.0.0.1:%1: %2").arg(FRelayFailedPort).arg(FRelayError));
        return false;
    };
    auto ClearLocalProxy = [this] {
        proxyServer->SetLocalProxy(QString());
        proxyServer->SetLocalProxyUserPass(QString());
    };
    // The relay forwards every request straight to its web server.
    auto GoDirect = [this, ClearLocalProxy] {
        ClearLocalProxy();
        proxyServer->SetGatewayProxy(QString());
        proxyServer->SetGatewayProtocol(TProxyServer::gpHttp);
        proxyServer->SetGatewayProxyUserPass(QString());
        proxyServer->SetGatewayHosts(QStringList());
        proxyServer->SetGatewayHostPatterns(QStringList());
        proxyServer->SetBypassHosts(QStringList());
    };
    // 1. Without an active proxy the relay is left as it is, with one exception: start-up has
    // just pointed the browsers at it, so a relay that does not listen yet starts direct, or
    // the browsers would lose the web until a proxy is chosen.
    if (!ActiveProxy) {
        if (!proxyServer->Active()) {
            Quietly(GoDirect);
            if (!Activate())
                RelayCannotListen();
        }
        return;
    }
    const QString Gateway = ActiveProxy->IP() + QLatin1Char(':') + QString::number(ActiveProxy->Port());
    const TProxyServer::TGatewayProtocol Protocol = ActiveProxy->Protocol() == ppSocks5   ? TProxyServer::gpSocks5
                                                    : ActiveProxy->Protocol() == ppSocks4 ? TProxyServer::gpSocks4
                                                                                          : TProxyServer::gpHttp;
    const bool HasAuth = !ActiveProxy->User().isEmpty() || !ActiveProxy->Password().isEmpty();
    const QString UserPass = HasAuth ? ActiveProxy->User() + QLatin1Char(':') + ActiveProxy->Password() : QString();
    // A failover changes the gateway under the running relay: the requests that failed wait for
    // it, and the browsers point at the relay already. (It has counted the failure itself.)
    if (FFailingOver && ProgramConfig->Enabled() && proxyServer->Active() && !FRelayGateway.isEmpty()) {
        try {
            proxyServer->ChangeGateway(Gateway, Protocol, UserPass);
            FRelayGateway = Gateway;
        } catch (...) {
            proxyServer->KeepGateway();
        }
        ArmFailover();
        return;
    }
    NoteGatewayAnswers();
    FRelayGateway.clear();
    FFailoverArmed = false;
    if (ProgramConfig->Enabled()) {
        // 2.1.
        Quietly([this] {
            if (BrowserSetup)
                BrowserSetup->SetupBrowser(true);
        });
        // 2.2.
        Quietly([this] { proxyServer->SetActive(false); });
        // 2.3. Every host with a dot in its name, unless the user named the hosts that use the
        // proxy; the hosts the user never wants proxied go the other way in either case.
        const QStringList OnlyFor = ProgramConfig->UseProxyOnlyFor();
        proxyServer->SetGatewayHosts(OnlyFor.isEmpty() ? QStringList{QStringLiteral(".")} : QStringList());
        proxyServer->SetGatewayHostPatterns(OnlyFor);
        proxyServer->SetBypassHosts(ProgramConfig->NeverUseProxyFor());
        // 2.4.
        if (ProgramConfig->UseLocalProxy()) {
            bool Bad = false;
            try {
                const QString Text = ProgramConfig->LocalProxyIp();
                QString Address;
                QString UserPass;
                if (!Text.contains(QLatin1Char('@'))) {
                    Address = Text;
                } else {
                    const QStringList Fields = SplitDelimited(Text, QLatin1Char('@'));
                    if (Fields.size() < 2)
                        throw Exception(QStringLiteral("too few fields"));
                    Address = Fields.at(1);
                    UserPass = Fields.at(0);
                }
                // Anything but host:port would leave the relay without its local proxy and
                // the user without a word; say so instead.
                Bad = !IsHostPort(Address);
                proxyServer->SetLocalProxy(Bad ? QString() : Address);
                proxyServer->SetLocalProxyUserPass(Bad ? QString() : UserPass);
            } catch (...) {
                Bad = true;
                Quietly(ClearLocalProxy);
            }
            if (Bad)
                ShowWarningMessage(ms.sCannotSetupLocalProxy, FaqUrl());
        } else {
            Quietly(ClearLocalProxy);
        }
        // 2.5.
        Quietly([&] {
            proxyServer->SetGatewayProxy(Gateway);
            FRelayGateway = Gateway;
        });
        // The record says how the gateway is spoken to and with which credentials; a plain HTTP
        // record without any gets exactly the settings it always had.
        Quietly([&] {
            proxyServer->SetGatewayProtocol(Protocol);
            proxyServer->SetGatewayProxyUserPass(UserPass);
        });
        // 2.6. Nothing listens: proxying stays off, the tray and 'ctl status' say so, the browsers
        // get their own settings back, and the next switch tries again.
        if (!Activate()) {
            FRelayGateway.clear();
            RelayCannotListen();
            return;
        }
        ArmFailover();
        // 2.7.
        ShowActiveProxyHint();
    } else {
        // 3.1.
        Quietly([this] {
            if (BrowserSetup)
                BrowserSetup->RestoreBrowser(true);
        });
        // 3.2. The relay then forwards every request directly.
        Quietly([this] { proxyServer->SetActive(false); });
        Quietly(GoDirect);
        if (!Activate())
            RelayCannotListen();
    }
}

// The SOCKS5 listener is the relay's optional part: a port another program holds is said (once for
// that port and reason) while the browsers' HTTP side goes on; the next switch-on tries again.
void TMainForm::CheckSocksListener() {
    FSocksError.clear();
    for (const TBindingFailure &Failure : proxyServer->FailedBindings()) {
        if (Failure.Binding.Kind != TProxyServer::SocksBindingKind)
            continue;
        FSocksError = QStringLiteral("port %1: %2").arg(Failure.Binding.Port).arg(Failure.Reason);
        if (FSocksSaid != FSocksError) {
            FSocksSaid = FSocksError;
            WriteStderr(QStringLiteral("The relay's SOCKS5 proxy cannot listen on 127.0.0.1:%1: %2")
                            .arg(Failure.Binding.Port)
                            .arg(Failure.Reason));
            ShowWarningMessage(SocksCannotListenText(ProgramConfig->Language(), Failure.Binding.Port, Failure.Reason),
                               FaqUrl());
        }
    }
    if (FSocksError.isEmpty())
        FSocksSaid.clear();
}

QString TMainForm::UiText(const char *Key, const char *English) const {
    return LanguageText(ProgramConfig ? ProgramConfig->Language() : QString(), Key, English);
}

int TMainForm::SocksListenerPort() const {
    const int Port = ProgramConfig ? ProgramConfig->SocksPort() : 0;
    return Port > 0 && Port <= 65535 && Port != FOptions.RelayPort ? Port : 0;
}

void TMainForm::RelayCannotListen() {
    // Nothing listens: the desktop must not point at it (start-up pointed it there already),
    // proxying is off for the tray, the menu and 'ctl status' alike, and the next switch tries
    // again.
    try {
        if (BrowserSetup)
            BrowserSetup->RestoreBrowser(true);
    } catch (...) {
    }
    if (ProgramConfig->Enabled()) {
        ProgramConfig->SetEnabled(false);
        ShowEnableDisabledStatus();
        emit StateChanged();
    }
    ShowWarningMessage(RelayFailureText(), FaqUrl());
}

void TMainForm::ProxyClicked(QObject *Sender) {
    // While a download replaces the list the entries may name freed records; the rebuild that
    // ends the download makes them valid again.
    if (DownloadProxy)
        return;
    auto *Entry = qobject_cast<TMenuItemEx *>(Sender);
    if (!Entry || !Entry->Data())
        return;
    // 1.-2.
    ActiveProxy = Entry->Data();
    ProgramConfig->SetActiveProxyServer(ActiveProxy->IP() + QLatin1Char(':') + QString::number(ActiveProxy->Port()));
    // 3.
    if (SelectProxy)
        for (int i = 0; i < SelectProxy->Count(); ++i)
            SelectProxy->Items(i)->SetSelected(false);
    Entry->SetSelected(true);
    // 4.
    ShowActiveProxyHint();
    // 5. The first use counts; later activations do not refresh the stamp.
    TStringList *History = ProgramConfig->BanedProxy();
    if (History->IndexOfName(ActiveProxy->IP()) < 0)
        History->Add(ActiveProxy->IP() + QLatin1Char('=') + HistoryStamp(Now()));
    // 6.
    RequestMenuStateUpdate();
    // 7. Choosing a proxy always switches proxying on (once start-up is complete).
    ProgramConfig->SetEnabled(false);
    EnableProxyClick(nullptr);
    emit StateChanged();
}

void TMainForm::SwitchProxyClick(QObject *Sender) {
    if (DownloadProxy || !SelectProxy)
        return;
    // 1. Switches asked for by an item, a hotkey or the switch timer drop the proxy being left.
    if (ProgramConfig->RemoveProxyOnSwitch() && Sender && Sender != TimerAutoDownload)
        DeleteProxyClick(nullptr);
    // 2.-3.
    TMenuItemEx *Entry = SwitchCandidate();
    if (!Entry)
        return;
    // 4.
    ProxyClicked(Entry);
    // 5.
    RequestMenuStateUpdate();
}

TMenuItemEx *TMainForm::SwitchCandidate(const std::function<bool(const TProxtData *)> &Eligible) {
    const int u = FUSerProxyCount;
    const int v = FVipProxyCount;
    if (u + v <= 0)
        return nullptr;
    if (!Eligible) {
        // Every entry is equally likely; the separator sits between the groups when both exist.
        const int i = RandomIndex(u + v);
        return SelectProxy->Items(i < u ? i : (u > 0 && v > 0 ? i + 1 : i));
    }
    QList<TMenuItemEx *> Entries;
    for (int i = 0; i < SelectProxy->Count(); ++i) {
        TMenuItemEx *E = SelectProxy->Items(i);
        if (!E->Separator() && E->Data() && Eligible(E->Data()))
            Entries << E;
    }
    return Entries.isEmpty() ? nullptr : Entries.at(RandomIndex(Entries.size()));
}

void TMainForm::GatewayFailed(const QString &Gateway, const QString &Reason) {
    if (!ProgramConfig || !proxyServer || FClosed)
        return;
    // The switch this report asks for has been made already (or proxying was changed since).
    if (Gateway != FRelayGateway)
        return;
    auto AddressOf = [](const TProxtData *R) { return R->IP() + QLatin1Char(':') + QString::number(R->Port()); };
    if (!ProgramConfig->Failover() || !ProgramConfig->Enabled() || !ActiveProxy || DownloadProxy || !MainMenuReady ||
        AddressOf(ActiveProxy) != Gateway) {
        proxyServer->KeepGateway();
        return;
    }
    // Marked: one failure more in a row, unless it has answered since it became the gateway.
    NoteGatewayAnswers();
    const int Failures = ++FFailures[Gateway];
    if (ProgramConfig->RemoveProxyOnSwitch() && Failures >= FailoverRemoveAfter) {
        DeleteProxyClick(nullptr);
        if (!ActiveProxy)
            FFailures.remove(Gateway);
    }
    // The switch's own choice, among the proxies that have not failed; failing that, any other.
    TMenuItemEx *Next = SwitchCandidate(
        [&](const TProxtData *R) { return AddressOf(R) != Gateway && !FFailures.contains(AddressOf(R)); });
    if (!Next)
        Next = SwitchCandidate([&](const TProxtData *R) { return AddressOf(R) != Gateway; });
    if (!Next) {
        proxyServer->KeepGateway();
        return;
    }
    FFailingOver = true;
    try {
        ProxyClicked(Next);
    } catch (...) {
        FFailingOver = false;
        proxyServer->KeepGateway();
        throw;
    }
    FFailingOver = false;
    RequestMenuStateUpdate();
    if (ActiveProxy)
        Notify(UiText("sProxyFailedTitle", "Proxy server failed"),
               ProxyFailedText(ProgramConfig->Language(), Gateway, Reason, AddressOf(ActiveProxy)));
}

void TMainForm::NoteGatewayAnswers() {
    if (proxyServer && !FRelayGateway.isEmpty() && proxyServer->GatewayAnswered())
        FFailures.remove(FRelayGateway);
}

void TMainForm::ArmFailover() {
    FFailoverArmed = ProgramConfig && ProgramConfig->Failover() && ProgramConfig->Enabled() && !FRelayGateway.isEmpty();
}

void TMainForm::Notify(const QString &Title, const QString &Text) {
    if (FTrayView) {
        FTrayView->ShowBalloon(Title, Text);
        return;
    }
    SendDesktopNotification(Title, Text);
    WriteStderr(Title + QStringLiteral(": ") + Text);
}

void TMainForm::DeleteProxyClick(QObject *Sender) {
    // 1.
    if (ProxyCheckingInProgress || !ActiveProxy || DownloadProxy || !SelectProxy)
        return;
    try {
        // 2. The entry is found by address only: a stale link is never followed.
        const int Pos = SelectProxy->IndexOf(static_cast<TMenuItemEx *>(ActiveProxy->GUILink()));
        if (Pos >= 0)
            SelectProxy->Delete(Pos);
        // 3.
        TProxtData *Record = ActiveProxy;
        ActiveProxy = nullptr;
        if (Record->Collection() == ProgramConfig->ProxyList())
            ProgramConfig->ProxyList()->Delete(Record);
        else
            ProgramConfig->ProxyListUser()->Delete(Record);
        // 4. A record with the same address in the other list becomes the active one.
        ReBuildProxyMenu();
        // 5.
        RequestMenuStateUpdate();
        emit StateChanged();
        // 6.
        if (Sender)
            SwitchProxyClick(Sender);
    } catch (...) {
        ShowWarningMessage(ErrorText(std::current_exception()), FaqUrl());
    }
}

void TMainForm::ApplyTimerSettings() {
    // A zero interval would fire without pause; such a timer stays off. An interval longer than a
    // timer can wait waits as long as it can rather than not at all.
    auto Apply = [](QTimer *Timer, bool On, int Minutes) {
        if (On && Minutes > 0) {
            Timer->setInterval(std::min(Minutes, TProgramConfig::MaxTimerMinutes) * 60000);
            Timer->start();
        } else {
            Timer->stop();
        }
    };
    Apply(TimerAutoDownload, ProgramConfig->AutoDownloadProxy(), ProgramConfig->AutoDownloadInterval());
    Apply(TimerAutoSwitch, ProgramConfig->AutoChangeProxy(), ProgramConfig->AutoChangeInterval());
}

void TMainForm::EditProxyClick(QObject *Sender) {
    Q_UNUSED(Sender);
    if (!FDialogHost || FDialogHost->ManageProxyVisible())
        return;
    if (FDialogHost->ExecManageProxy(*this))
        ReBuildProxyMenu();
}

void TMainForm::TestProxyClick(QObject *Sender) {
    Q_UNUSED(Sender);
    if (!FDialogHost || FDialogHost->CheckerVisible())
        return;
    ProxyCheckingInProgress = true;
    try {
        FDialogHost->ExecChecker(*this);
    } catch (...) {
        ProxyCheckingInProgress = false;
        throw;
    }
    ProxyCheckingInProgress = false;
}

void TMainForm::PreferencesClick(QObject *Sender) {
    Q_UNUSED(Sender);
    if (!FDialogHost || FDialogHost->OptionsVisible())
        return;
    const QStringList OnlyBefore = ProgramConfig->UseProxyOnlyFor();
    const QStringList NeverBefore = ProgramConfig->NeverUseProxyFor();
    if (!FDialogHost->ExecOptions(*this))
        return;
    // Changed per-site rules take effect at once: the relay is set up again, and the desktop's
    // bypass list gets the user's own settings back before it takes the new hosts.
    const bool RulesChanged =
        (ProgramConfig->UseProxyOnlyFor() != OnlyBefore || ProgramConfig->NeverUseProxyFor() != NeverBefore) &&
        ActiveProxy && ProgramConfig->Enabled();
    if (RulesChanged && ProgramConfig->NeverUseProxyFor() != NeverBefore && BrowserSetup)
        BrowserSetup->RestoreBrowser(true);
    // So does a changed SOCKS5 port. The listeners are bound when the relay is switched on, so it
    // is switched off to take the new port and set up again, which also retries a relay that
    // could not listen before.
    const bool SocksChanged = proxyServer && proxyServer->GetSocksPort() != SocksListenerPort();
    if (SocksChanged) {
        try {
            proxyServer->SetActive(false);
        } catch (...) {
        }
        proxyServer->SetSocksPort(SocksListenerPort());
    }
    if (RulesChanged || SocksChanged)
        SetupActiveProxy();
    ArmFailover();
    if (ProgramConfig->UseListService() || !ProgramConfig->CustomURL().isEmpty())
        LoadProxyClick(this);
    ApplyTimerSettings();
    ReBuildProxyMenu();
}

void TMainForm::AboutClick(QObject *Sender) {
    Q_UNUSED(Sender);
    if (FDialogHost)
        FDialogHost->OpenUrl(HomeUrl());
    else
        WriteStderr(HomeUrl());
}

void TMainForm::ExitClick(QObject *Sender) {
    FormClose(Sender);
    if (FOptions.Quit)
        FOptions.Quit();
    else if (QCoreApplication::instance())
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

int TMainForm::FlagIndex(const QString &Code) {
    const int Known = CountryCode.indexOf(Code);
    if (Known >= 0)
        return Known;
    // A code without a picture (an empty one included) shows "unknown" and is tried again next
    // time; codes with a picture are loaded once and found by position from then on.
    if (Code.isEmpty() || !QFile::exists(QStringLiteral(":/FLAG_") + Code))
        return 0;
    CountryListImg->Add(QStringLiteral(":/FLAG_") + Code);
    CountryCode.append(Code);
    return CountryCode.size() - 1;
}

void TMainForm::ReBuildProxyMenu() {
    if (!SelectProxy || !ProgramConfig)
        return;
    TProxyCollection *Vip = ProgramConfig->ProxyList();
    TProxyCollection *User = ProgramConfig->ProxyListUser();
    // 1.
    if (ProgramConfig->Sort()) {
        Vip->Sort(ProgramConfig->SortOption());
        User->Sort(ProgramConfig->SortOption());
    }
    // 2.
    FUSerProxyCount = 0;
    FVipProxyCount = 0;
    ActiveProxy = nullptr;
    // A drawn menu repaints once for the whole rebuild, not once per entry of a long list.
    std::optional<QSignalBlocker> Quiet(std::in_place, SelectProxy);
    SelectProxy->Clear();
    // 3.
    TProxyFilter *Filter = ProgramConfig->ProxyFilter();
    const QString Active = ProgramConfig->ActiveProxyServer();
    for (TProxyCollection *List : {User, Vip}) {
        const bool IsUser = List == User;
        for (int i = 0; i < List->Count(); ++i) {
            TProxtData *R = List->Items(i);
            if (IsInHistory(R->IP()))
                continue;
            if (Filter->Active() && !Filter->FilterOK(R))
                continue;
            const QString Address = R->IP() + QLatin1Char(':') + QString::number(R->Port());
            auto *Entry = new TMenuItemEx();
            // A proxy that is not HTTP says what it is after its address.
            QString Caption = IsUser ? R->AsString() : Address;
            if (R->Protocol() != ppHttp)
                Caption += QStringLiteral("  ") + TProxtData::ProtocolScheme(R->Protocol()).toUpper();
            Entry->SetCaption(Caption);
            Entry->SetHint(R->Country());
            Entry->SetHeight(25);
            Entry->SetImageIndex(FlagIndex(R->CountryCode()));
            Entry->SetImageIndex2(static_cast<int>(std::trunc(R->Rank() / 0.5)));
            Entry->OnClick = [this](QObject *S) { ProxyClicked(S); };
            R->SetGUILink(Entry);
            Entry->SetData(R);
            if (!Active.isEmpty() && Active == Address) {
                ActiveProxy = R;
                Entry->SetSelected(true);
            }
            SelectProxy->Add(Entry);
            if (IsUser)
                ++FUSerProxyCount;
            else
                ++FVipProxyCount;
        }
    }
    // 4.
    if (FUSerProxyCount > 0 && FVipProxyCount > 0) {
        try {
            auto *Separator = new TMenuItemEx();
            Separator->SetSeparator(true);
            Separator->SetHeight(8);
            SelectProxy->Insert(FUSerProxyCount, Separator);
        } catch (...) {
        }
    }
    Quiet.reset();
    emit SelectProxy->Changed();
    // 5.
    RequestMenuStateUpdate();
    if (FUSerProxyCount > 0 && FVipProxyCount > 0) {
        SelectProxy->SetEnabled(true);
        SwitchProxy->SetEnabled(true);
        EnableProxy->SetEnabled(true);
    }
    // 6. The relay is not touched.
    if (!ActiveProxy) {
        ProgramConfig->SetEnabled(false);
        ShowEnableDisabledStatus();
    }
    emit StateChanged();
}

bool TMainForm::IsInHistory(const QString &Address) {
    // 1.
    if (!ProgramConfig->KeepHistory())
        return false;
    // 2.
    TStringList *History = ProgramConfig->BanedProxy();
    const int Line = History->IndexOfName(Address);
    if (Line < 0)
        return false;
    const QString Value = History->ValueFromIndex(Line);
    if (Value.isEmpty())
        return false;
    // 3. A stamp that is no number cannot hide anything; it is dropped like an expired one.
    double Stamp = 0;
    if (ParseHistoryStamp(Value, Stamp)) {
        const double Expiry = Stamp + ProgramConfig->KeepHistoryHours() * (1.0 / 24);
        // 4.
        if (DaysOf(Now()) < Expiry)
            return true;
    }
    // 5.
    History->Delete(Line);
    return false;
}

void TMainForm::LoadMenuStr(const QString &Language) {
    const TLanguageTable &Table = TLanguageTable::Builtin();
    auto Read = [&](const char *Key, const QString &Fallback) {
        return Table.ReadString(Language, QLatin1String(Key), Fallback);
    };
    auto Apply = [&](TMenuItemEx *Item, const char *Key, const char *HintKey, const char *Fallback) {
        if (!Item)
            return;
        Item->SetCaption(Read(Key, QLatin1String(Fallback)));
        Item->SetHint(Read(HintKey, Item->Caption()));
    };
    Apply(SelectProxy, "SelectProxy", "SelectProxyHint", "Select proxy server");
    Apply(EditProxy, "EditProxy", "EditProxyHint", "Manage proxy server");
    Apply(SwitchProxy, "SwitchProxy", "SwitchProxyHint", "Switch proxy server");
    Apply(DeleteProxy, "DeleteProxy", "DeleteProxyHint", "Delete selected proxy server");
    ProxyEnableCaption = Read("EnableProxy", QStringLiteral("Enable proxy server"));
    ProxyEnableHint = Read("EnableProxyHint", ProxyEnableCaption);
    ProxyDisableCaption = Read("DisableProxy", QStringLiteral("Disable proxy server"));
    ProxyDisableHint = Read("DisableProxyHint", ProxyDisableCaption);
    // The download item's hint is read from the About hint key, as the table has always had it.
    Apply(LoadProxyMnu, "LoadBtn", "AboutBtnHint", "Download proxy servers");
    Apply(Preferences, "PreferencesBtn", "PreferencesBtnHint", "Preferences...");
    Apply(About, "AboutBtn", "AboutBtnHint", "About Relayvane");
    Apply(TestProxy, "TestProxyBtn", "TesatProxyBtnHint", "Test Proxy....");
    Apply(Exitbtn, "ExitBtn", "ExitBtnHint", "Exit");
    if (EnableProxy) {
        const bool On = ProgramConfig && ProgramConfig->Enabled();
        EnableProxy->SetCaption(On ? ProxyDisableCaption : ProxyEnableCaption);
        EnableProxy->SetHint(On ? ProxyDisableHint : ProxyEnableHint);
    }
    LoadMessageStr(Language);
}

void TMainForm::LoadMessageStr(const QString &Language) {
    ms = LoadMessageStrings(Language);
    SetProxyTypeTexts(FTypeTexts.get());
}
