#include "browsers/BrowserSetup.h"

#include "browsers/ProcessInfoLite.h"
#include "browsers/ProxyManager.h"
#include "browsers/SettingsFile.h"
#include "platform/IniText.h"
#include "platform/Registry.h"
#include "platform/ServiceEndpoints.h"

#include <QFile>
#include <QScopeGuard>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

const QString kAllBrowsers = QStringLiteral("all browsers");

/// The three places, each with its three remembered values and its proxy operations.
struct TPlaceOps {
    const char *Suffix;
    bool (TProxyManager::*Get)(QString &, bool &);
    bool (TProxyManager::*Enable)(const QString &);
    void (TProxyManager::*Disable)();
    bool (TProxyManager::*Capture)(TSettingsMemory &);
    bool (TProxyManager::*Restore)(const TSettingsMemory &);
    const char *WarningKey;
};

const TPlaceOps kSystem{"IE",
                        &TProxyManager::GetProxyIE,
                        &TProxyManager::EnableProxyIE,
                        &TProxyManager::DisableProxyIE,
                        &TProxyManager::CaptureIE,
                        &TProxyManager::RestoreIE,
                        "sCannotSetupIE"};
const TPlaceOps kFirefox{"FF",
                         &TProxyManager::GetProxyFirefox,
                         &TProxyManager::EnableProxyFirefox,
                         &TProxyManager::DisableProxyFirefox,
                         &TProxyManager::CaptureFirefox,
                         &TProxyManager::RestoreFirefox,
                         "sCannotSetupFF"};
const TPlaceOps kOpera{"OP",
                       &TProxyManager::GetProxyOpera,
                       &TProxyManager::EnableProxyOpera,
                       &TProxyManager::DisableProxyOpera,
                       &TProxyManager::CaptureOpera,
                       &TProxyManager::RestoreOpera,
                       "sCannotSetupOP"};

QString Changed(const TPlaceOps &P) {
    return QStringLiteral("ProxyServerChanged") + QLatin1String(P.Suffix);
}
QString Server(const TPlaceOps &P) {
    return QStringLiteral("DefaultProxyServer") + QLatin1String(P.Suffix);
}
QString State(const TPlaceOps &P) {
    return QStringLiteral("DefaultProxyState") + QLatin1String(P.Suffix);
}
/// The exact earlier state of every key (TSettingsMemory::ToText). Memories without it, written by
/// earlier versions, are given back from the server and state values as they always were.
QString Settings(const TPlaceOps &P) {
    return QStringLiteral("DefaultProxySettings") + QLatin1String(P.Suffix);
}

/// A stored integer other than 0 reads as true.
bool ReadFlag(TRegistry &Reg, const QString &Name) {
    return Reg.ValueExists(Name) && Reg.ReadInteger(Name) != 0;
}

bool UsesSystemSettings(const QString &Browser) {
    return Browser == kAllBrowsers || Browser == QLatin1String("google chrome") ||
           Browser == QLatin1String("internet explorer") || Browser == QLatin1String("apple safari");
}
bool UsesFirefox(const QString &Browser) {
    return Browser == kAllBrowsers || Browser == QLatin1String("mozilla firefox");
}
bool UsesOpera(const QString &Browser) {
    return Browser == kAllBrowsers || Browser == QLatin1String("opera browser");
}

/// Waits until the process has gone (or is a zombie nobody reaped yet), at most Ms milliseconds.
void WaitForEnd(uint32_t Pid, int Ms) {
    for (int waited = 0; waited < Ms; waited += 20) {
        const QByteArray stat = "/proc/" + QByteArray::number(Pid) + "/stat";
        QFile f(QString::fromLatin1(stat));
        if (!f.open(QIODevice::ReadOnly))
            return;
        const QByteArray text = f.readAll();
        const qsizetype close = text.lastIndexOf(')');
        if (close < 0 || close + 2 >= text.size() || text.at(close + 2) == 'Z')
            return;
        ::usleep(20000);
    }
}

} // namespace

TBrowserSetup::TBrowserSetup(TProxyManager *Manager, TProcessInfoLite *Processes, QObject *Owner)
    : QObject(Owner), FManager(Manager), FProcesses(Processes) {}

TBrowserSetup::~TBrowserSetup() = default;

void TBrowserSetup::SetBrowser(const QString &Browser) {
    FBrowserSource = [Browser] { return Browser; };
}

QString TBrowserSetup::Browser() const {
    return FBrowserSource ? FBrowserSource() : kAllBrowsers;
}

void TBrowserSetup::SetProcessNames(const QString &Family, const QStringList &Names) {
    if (Family == QLatin1String("firefox"))
        FFirefoxNames = Names;
    else if (Family == QLatin1String("opera"))
        FOperaNames = Names;
}

QStringList TBrowserSetup::BrowserProcessNames(const QString &Browser) const {
    QStringList names;
    if (UsesFirefox(Browser))
        names += FFirefoxNames;
    if (UsesOpera(Browser))
        names += FOperaNames;
    return names;
}

QString TBrowserSetup::DefaultMessage(const QString &Key) {
    static const struct {
        const char *Key, *Text;
    } texts[] = {
        {"sCannotSetupIE", "Program cannot be prepare for Internet Explorer, Google Chrome and Safari!"},
        {"sCannotSetupFF", "Program cannot be prepare for Firefox!"},
        {"sCannotSetupOP", "Program cannot be prepare for Opera!"},
    };
    // A notice, not a failure: no FAQ sentence. %1 is the desktop's name.
    if (Key == QLatin1String("sNoSystemProxySettings"))
        return QStringLiteral("This desktop (%1) has no system proxy settings that programs follow, so none were set. "
                              "Firefox and Opera are set up on their own; for other programs run "
                              "eval \"$(relayvane-cli env)\" in a shell.");
    for (const auto &t : texts)
        if (Key == QLatin1String(t.Key))
            return QString::fromLatin1(t.Text) + QStringLiteral(" For more information please refer to FAQ at ") +
                   HomeUrl();
    return Key;
}

QString TBrowserSetup::Message(const QString &Key) const {
    return FMessageSource ? FMessageSource(Key) : DefaultMessage(Key);
}

std::unique_ptr<TRegistry> TBrowserSetup::OpenStore() const {
    return FRegistryFile.isEmpty() ? std::make_unique<TRegistry>() : std::make_unique<TRegistry>(FRegistryFile);
}

bool TBrowserSetup::HasUnrestoredChanges() const {
    try {
        auto reg = OpenStore();
        if (!reg->OpenKey(TRegistry::ProgramKey(), false))
            return false;
        for (const TPlaceOps *p : {&kSystem, &kFirefox, &kOpera})
            if (ReadFlag(*reg, Changed(*p)))
                return true;
    } catch (const Exception &) {
    }
    return false;
}

uint8_t TBrowserSetup::Fail(const QString &Key) {
    // The reason (a full disk under the store, say) follows the usual text on a line of its own.
    if (FOnWarning)
        FOnWarning(FLastError.isEmpty() ? Message(Key) : Message(Key) + QStringLiteral("\n\n") + FLastError, FaqUrl());
    return 2;
}

QString TBrowserSetup::NoSystemSettingsText() const {
    return Message(QStringLiteral("sNoSystemProxySettings"))
        .arg(qEnvironmentVariable("XDG_CURRENT_DESKTOP").isEmpty() ? QStringLiteral("none")
                                                                   : qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
}

uint8_t TBrowserSetup::SetupBrowser(bool IExplorerOnly) {
    const QString browser = Browser();
    // The user's hosts go into the bypass lists only while pointing at the relay; a restore that
    // has no exact memory and enables the old server again must not add them.
    FManager->SetExtraBypass(FBypassSource ? FBypassSource() : QStringList());
    const auto clearBypass = qScopeGuard([this] { FManager->SetExtraBypass({}); });
    QStringList closed;
    if (!IExplorerOnly)
        CloseRunningBrowsers(BrowserProcessNames(browser), closed);

    // One place: remember what it had (unless a setup is already remembered), then point it at the
    // relay. The memory (flag, values and the exact earlier keys) goes into the store in one write
    // and is in the file before anything is changed: a store that cannot be written (a full disk,
    // a read-only folder) fails the place with nothing changed, and a kill at any moment leaves
    // either no memory and untouched settings, or a complete memory that the next start restores.
    const auto setUp = [&](const TPlaceOps &place, bool guardSystem) -> bool {
        try {
            auto reg = OpenStore();
            reg->OpenKey(TRegistry::ProgramKey(), true);
            const bool remembered = ReadFlag(*reg, Changed(place));
            if (guardSystem && remembered)
                return true; // runs each time proxying is turned on: never remember the relay itself
            // A second setup without a restore in between would otherwise remember the relay's own
            // address and "restore" it at exit: keep what the first one remembered.
            if (!remembered) {
                QString server;
                bool state = false;
                (FManager->*place.Get)(server, state);
                TSettingsMemory memory;
                // No place to capture (no Firefox profile, no Opera file): Enable changes nothing.
                if ((FManager->*place.Capture)(memory))
                    reg->WriteValues({{Changed(place), 1},
                                      {Server(place), server},
                                      {State(place), state ? 1 : 0},
                                      {Settings(place), memory.ToText()}});
            }
            return (FManager->*place.Enable)(FRelayAddress);
        } catch (const Exception &e) {
            FLastError = e.Message();
            return false;
        }
    };

    try {
        OpenStore()->OpenKey(TRegistry::ProgramKey(), true);
    } catch (const Exception &) {
        // reported by the place that needs the store
    }
    FReport.clear();
    FLastError.clear();
    if (UsesSystemSettings(browser)) {
        TSystemProxyBackend *backend = FManager->SystemBackend();
        if (!backend->HasSettings()) {
            // Nothing on this desktop reads a system proxy we could point: say so plainly, once, and
            // go on with the browsers that keep their own settings.
            FReport.append({QStringLiteral("system"), false, NoSystemSettingsText()});
            if (!FToldNoSystemSettings && FOnNotice)
                FOnNotice(NoSystemSettingsText());
            FToldNoSystemSettings = true;
        } else if (!setUp(kSystem, true)) {
            return Fail(QLatin1String(kSystem.WarningKey));
        } else {
            FReport.append({QStringLiteral("system"), true, backend->Location()});
        }
    }
    if (!IExplorerOnly) {
        qint64 holder = 0;
        const QString profile = UsesFirefox(browser) ? TProxyManager::FirefoxProfileFolder() : QString();
        // A Firefox closed a moment ago may still be writing its files: give it two seconds.
        bool locked = !profile.isEmpty() && TProxyManager::FirefoxProfileLocked(profile, &holder);
        for (int i = 0; locked && i < 100; ++i) {
            ::usleep(20000);
            locked = TProxyManager::FirefoxProfileLocked(profile, &holder);
        }
        if (locked) {
            // A Firefox we did not find among the processes (another name, another namespace)
            // holds the profile and would write its own prefs.js over ours when it exits.
            const QString why = QStringLiteral("the profile %1 is in use by a running Firefox (process %2); close "
                                               "Firefox and set up again")
                                    .arg(profile)
                                    .arg(holder);
            FReport.append({QStringLiteral("firefox"), false, why});
            if (FOnNotice)
                FOnNotice(QStringLiteral("Firefox was not set up: ") + why + u'.');
        } else if (UsesFirefox(browser)) {
            if (!setUp(kFirefox, false))
                return Fail(QLatin1String(kFirefox.WarningKey));
            const QString prefs = TProxyManager::FirefoxPrefsFile();
            FReport.append({QStringLiteral("firefox"), !prefs.isEmpty(),
                            prefs.isEmpty() ? QStringLiteral("no Firefox profile found") : prefs});
            const QStringList forced = TProxyManager::FirefoxUserJsProxyPrefs();
            if (!forced.isEmpty() && FOnNotice)
                FOnNotice(QStringLiteral("Firefox's user.js sets %1 at every start of Firefox, over the settings "
                                         "Relayvane writes: remove those lines from %2 to browse through the relay.")
                              .arg(forced.join(QStringLiteral(", ")),
                                   TProxyManager::FirefoxProfileFolder() + QStringLiteral("/user.js")));
        }
        if (UsesOpera(browser)) {
            if (!setUp(kOpera, false))
                return Fail(QLatin1String(kOpera.WarningKey));
            const bool present = QFile::exists(TProxyManager::OperaPrefsFile());
            FReport.append({QStringLiteral("opera"), present,
                            present ? TProxyManager::OperaPrefsFile() : QStringLiteral("no Opera preferences found")});
        }
        StartPrograms(closed);
    }
    return 1;
}

bool TBrowserSetup::RestoreBrowser(bool IExplorerOnly) {
    QStringList closed;
    if (!IExplorerOnly)
        CloseRunningBrowsers(BrowserProcessNames(Browser()), closed);
    const auto restore = [this](const TPlaceOps &Place) {
        try {
            auto reg = OpenStore();
            if (!reg->OpenKey(TRegistry::ProgramKey(), false))
                return;
            if (!ReadFlag(*reg, Changed(Place)))
                return;
            TSettingsMemory memory;
            if (reg->ValueExists(Settings(Place)) &&
                TSettingsMemory::FromText(reg->ReadString(Settings(Place)), memory)) {
                // Keep the memory when the settings could not be written: the next start tries again.
                if (!(FManager->*Place.Restore)(memory))
                    return;
            } else {
                if (!reg->ValueExists(Server(Place)) || !reg->ValueExists(State(Place)))
                    return;
                const QString server = reg->ReadString(Server(Place));
                const bool state = reg->ReadInteger(State(Place)) != 0;
                (FManager->*Place.Enable)(server);
                if (!state)
                    (FManager->*Place.Disable)();
            }
            reg->WriteValues(
                {{Changed(Place), 0}, {Server(Place), QString()}, {State(Place), 0}, {Settings(Place), {}}});
        } catch (const Exception &) {
            // One place's trouble (a value of the wrong type, an unreadable store) must not stop the others.
        }
    };
    restore(kSystem);
    if (!IExplorerOnly) {
        restore(kFirefox);
        restore(kOpera);
        StartPrograms(closed);
    }
    return true;
}

void TBrowserSetup::CloseRunningBrowsers(const QStringList &Names, QStringList &ClosedPaths) {
    if (Names.isEmpty() || !FProcesses)
        return;
    TProcessCollection *list = nullptr;
    try {
        FProcesses->UpdateList(); // read now: the list is not kept fresh in between
        list = FProcesses->RunningProcesses();
    } catch (const Exception &) {
        return;
    }
    const uint32_t me = static_cast<uint32_t>(::getuid());
    for (const QString &name : Names) {
        try {
            // The browser's main process of this user: its children (Firefox's content processes run
            // the same executable) end with it, and other users' browsers are not ours to end.
            TProcessItemLite *found = nullptr;
            for (const auto &item : *list) {
                if (!processinfo::SameNameIgnoringAsciiCase(item->ExeFile(), name) || item->Uid() != me)
                    continue;
                const TProcessItemLite *parent = list->FindByID(item->ParentProcessID());
                if (parent && processinfo::SameNameIgnoringAsciiCase(parent->ExeFile(), item->ExeFile()))
                    continue;
                found = item.get();
                break;
            }
            if (!found || found->Is64Bits())
                continue;
            const QString path = found->FullPath();
            QByteArray flatpakInfo;
            settingsfile::ReadBytes(QStringLiteral("/proc/%1/root/.flatpak-info").arg(found->ProcessID()), flatpakInfo);
            FRestart.insert(path, RestartCommand(path, found->CommandLine(), flatpakInfo));
            // Politely first, so the browser saves its session; then for good.
            bool ended = found->CloseProcess();
            if (!ended && found->TerminateProcess()) {
                WaitForEnd(found->ProcessID(), 1000);
                ended = true;
            }
            if (ended)
                ClosedPaths << path;
        } catch (const Exception &) {
            // this name is skipped
        }
    }
}

QStringList TBrowserSetup::RestartCommand(const QString &FullPath, const QStringList &CommandLine,
                                          const QByteArray &FlatpakInfo) {
    // A Flatpak runs inside its sandbox: only its launcher can start it again.
    QString app;
    if (!FlatpakInfo.isEmpty() &&
        initext::ReadValue(settingsfile::DecodeUtf8(FlatpakInfo), QStringLiteral("Application"), QStringLiteral("name"),
                           app) &&
        !app.isEmpty())
        return {QStringLiteral("flatpak"), QStringLiteral("run"), app};
    // A snap's binary (/snap/NAME/REVISION/...) started directly runs outside its confinement
    // and its environment: through "snap run" as the user's menu does.
    if (FullPath.startsWith(QLatin1String("/snap/"))) {
        const QString name = FullPath.section(u'/', 2, 2);
        if (!name.isEmpty())
            return {QStringLiteral("snap"), QStringLiteral("run"), name};
    }
    // A plain binary: the same executable with the arguments the user gave it (a profile, say).
    QStringList argv{FullPath};
    if (CommandLine.size() > 1)
        argv += CommandLine.mid(1);
    return argv;
}

void TBrowserSetup::StartPrograms(const QStringList &Paths) {
    for (const QString &path : Paths)
        RunCommand(FRestart.value(path, QStringList{path}));
}

bool TBrowserSetup::RunProgram(const QString &Path) {
    return RunCommand({Path});
}

bool TBrowserSetup::RunCommand(const QStringList &Argv) {
    if (Argv.isEmpty() || Argv.front().isEmpty())
        return false;
    const QByteArray exe = QFile::encodeName(Argv.front());
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Our descriptors stay ours; the standard channels lead nowhere.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A session of its own: no signal of ours (a Ctrl+C in our terminal) reaches it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    QList<QByteArray> args;
    for (const QString &a : Argv)
        args << QFile::encodeName(a);
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Searched in PATH when it is a bare name ("snap", "flatpak").
    const int rc = ::posix_spawnp(&pid, exe.constData(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return false;
    // We do not wait for the program, but someone must collect its exit status, or it would stay a
    // zombie for the rest of our run.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}
