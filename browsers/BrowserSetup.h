#pragma once
// Points the chosen browsers at the relay and gives them their own settings back: the controller's
// SetupBrowser / RestoreBrowser. What each browser had before is remembered in the per-user store
// under "\Software\RVN\", so a run that ended without restoring is repaired by the next start.

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

class TProxyManager;
class TProcessInfoLite;
class TRegistry;

/// Browser preparation and restore on top of TProxyManager and the process list.
class TBrowserSetup : public QObject {
    Q_OBJECT

public:
    /// Shows a warning with a link (the main window's ShowWarningMessage).
    using TWarningEvent = std::function<void(const QString &Msg, const QString &Url)>;
    /// The message text of a key such as "sCannotSetupFF" in the current language.
    using TMessageSource = std::function<QString(const QString &Key)>;

    /// The relay address handed to the browsers.
    static QString RelayAddress() { return QStringLiteral("127.0.0.1:3128"); }

    /// The address written into the browsers: RelayAddress() unless a test moves the relay elsewhere.
    void SetRelayAddress(const QString &Address) { FRelayAddress = Address; }
    const QString &CurrentRelayAddress() const { return FRelayAddress; }

    /// Neither Manager nor Processes is owned; both must outlive this object.
    TBrowserSetup(TProxyManager *Manager, TProcessInfoLite *Processes, QObject *Owner = nullptr);
    ~TBrowserSetup() override;

    /// Where the choice of browser comes from (the configuration's Browser); "all browsers" when unset.
    void SetBrowserSource(std::function<QString()> Source) { FBrowserSource = std::move(Source); }
    void SetBrowser(const QString &Browser);
    /// Where the hosts that never go through the proxy come from (the configuration's
    /// NeverUseProxyFor): SetupBrowser adds them to the bypass lists it writes.
    void SetBypassSource(std::function<QStringList()> Source) { FBypassSource = std::move(Source); }
    QString Browser() const;
    void SetOnWarning(TWarningEvent Event) { FOnWarning = std::move(Event); }
    /// Something the user should know that is not a failure: a desktop without system proxy
    /// settings (told once), Firefox prefs forced by user.js.
    void SetOnNotice(std::function<void(const QString &Msg)> Event) { FOnNotice = std::move(Event); }

    /// What the last SetupBrowser did with one place ("system", "firefox", "opera").
    struct TPlaceReport {
        QString Place;
        bool SetUp = false;
        QString Detail; ///< where the settings were written, or why nothing was
    };
    const QList<TPlaceReport> &LastReport() const { return FReport; }
    /// Why the last failing place failed, when something more than its warning text is known.
    const QString &LastError() const { return FLastError; }
    /// Without a source the English texts are used, each followed by the FAQ sentence.
    void SetMessageSource(TMessageSource Source) { FMessageSource = std::move(Source); }
    /// The store file; empty (the default) is the user's own store.
    void SetRegistryFile(const QString &FileName) { FRegistryFile = FileName; }
    /// Replaces the executable names closed for one family ("firefox" or "opera"); tests use it to
    /// aim at stand-in processes rather than at a real browser.
    void SetProcessNames(const QString &Family, const QStringList &Names);

    /// Points the browsers chosen by Browser (only the system settings when IExplorerOnly) at the relay.
    /// 1: done; 2: a browser could not be set up, a warning was shown and nothing after it was handled.
    uint8_t SetupBrowser(bool IExplorerOnly);
    /// Puts back every remembered setting (only the system one when IExplorerOnly). Always true.
    bool RestoreBrowser(bool IExplorerOnly);
    /// Ends the first process of this user of each name; the paths of the ended ones go to ClosedPaths.
    void CloseRunningBrowsers(const QStringList &Names, QStringList &ClosedPaths);
    /// Starts each program again, the way CloseRunningBrowsers saw it started (RestartCommand);
    /// results are ignored.
    void StartPrograms(const QStringList &Paths);
    /// Starts the executable with no arguments in a session of its own, detached, with our environment
    /// and folder, standard channels on /dev/null. True when the process was created.
    static bool RunProgram(const QString &Path);
    /// The same with a whole command line; a bare program name is searched in PATH.
    static bool RunCommand(const QStringList &Argv);
    /// How a closed browser is started again the way the user starts it: "flatpak run APP" for a
    /// Flatpak (FlatpakInfo: its /proc/PID/root/.flatpak-info), "snap run NAME" for a snap's binary
    /// under /snap/NAME/, otherwise FullPath with the arguments of its CommandLine.
    static QStringList RestartCommand(const QString &FullPath, const QStringList &CommandLine,
                                      const QByteArray &FlatpakInfo);

    /// The executable names closed for a Browser text, in order.
    QStringList BrowserProcessNames(const QString &Browser) const;
    /// True when one of "ProxyServerChangedIE", "…FF", "…OP" is set: an earlier run left changes.
    bool HasUnrestoredChanges() const;
    /// The English message texts with the FAQ sentence.
    static QString DefaultMessage(const QString &Key);

private:
    uint8_t Fail(const QString &Key);
    QString NoSystemSettingsText() const;
    QString Message(const QString &Key) const;
    std::unique_ptr<TRegistry> OpenStore() const;

    TProxyManager *FManager;
    TProcessInfoLite *FProcesses;
    std::function<QString()> FBrowserSource;
    std::function<QStringList()> FBypassSource;
    TWarningEvent FOnWarning;
    std::function<void(const QString &)> FOnNotice;
    QList<TPlaceReport> FReport;
    QString FLastError;
    bool FToldNoSystemSettings = false;
    QHash<QString, QStringList> FRestart; ///< closed browser's path -> the command that starts it again
    TMessageSource FMessageSource;
    QString FRegistryFile;
    QString FRelayAddress = RelayAddress();
    QStringList FFirefoxNames{QStringLiteral("firefox"), QStringLiteral("firefox-esr")};
    QStringList FOperaNames{QStringLiteral("opera")};
};
