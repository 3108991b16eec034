#pragma once
// The preferences dialog: the one place where the user edits the configuration. The list source
// (the list service with its criteria, or a custom URL), automatic download and switching, menu
// sorting, the usage history, the user's own upstream proxy, the language and the browser; and
// whether the program starts with the desktop.
//
// The list service's country and port choices are fetched once per run in the background; the
// dialog stays usable meanwhile. The three groups fold to their caption line, and that state is
// stored in the configuration at once, so it survives a cancel and a restart.

#include "config/LanguageTable.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <functional>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QSpinBox;
class QToolButton;
class QWidget;
class TDownloadCountryData;
class TProgramConfig;

/// What the preferences dialog needs from the main window.
class IOptionsOwner {
public:
    virtual ~IOptionsOwner() = default;
    virtual TProgramConfig &ProgramConfig() = 0;
    virtual const TMessageStrings &ms() const = 0;
    /// The list service's countries and ports, "key=text" each, kept for the run (empty: not
    /// fetched yet, or the last fetch failed).
    virtual QStringList &Country() = 0;
    virtual QStringList &Ports() = 0;
    virtual void ShowWarningMessage(const QString &Msg, const QString &Url) = 0;
    /// Browser preparation: put back the settings of the browsers chosen so far; point the newly
    /// chosen ones at the relay (IExplorerOnly false in both calls from here).
    virtual void RestoreBrowser(bool IExplorerOnly) = 0;
    virtual void SetupBrowser(bool IExplorerOnly) = 0;
    /// Starts a proxy list download with the settings just stored.
    virtual void LoadProxyClick() = 0;
    /// The relay's own HTTP port on 127.0.0.1, which the SOCKS5 listener cannot share.
    virtual int RelayPort() const = 0;
};

/// The modal preferences dialog, created once at start-up and reused.
class TOptions : public QDialog {
    Q_OBJECT
public:
    explicit TOptions(IOptionsOwner &Owner, QWidget *Parent = nullptr);
    ~TOptions() override;

    /// The list service's base address for the country/port fetch; empty: ServiceBaseUrl().
    void SetServiceBaseUrl(const QString &Url) { FServiceBaseUrl = Url; }
    /// The address of the custom-URL probe's time-outs (milliseconds); bounded so that a server
    /// that never answers cannot freeze the program.
    void SetProbeTimeouts(int ConnectMs, int ReadMs) {
        FProbeConnectTimeout = ConnectMs;
        FProbeReadTimeout = ReadMs;
    }
    /// Where "Start with the desktop" keeps its entry and which executable it starts (default: the
    /// user's autostart folder, this program).
    void SetAutostart(const QString &EntryPath, const QString &ExePath) {
        FAutostartPath = EntryPath;
        FAutostartExe = ExePath;
    }
    /// True while a country/port fetch runs.
    bool CountryFetchRunning() const { return FCountryFetch != nullptr; }

    // Event handlers (public so that the opener and the tests drive the very paths a click takes).
    void ssClick();
    void RatioBtn1Click();
    void RatioBtn2Click();
    void cbAutoDownloadClick();
    void cbAutoSwitchClick();
    void cbKeepHistoryClick();
    void cbLocalProxyClick();
    void cbSocksPortClick();
    void RatioGroupSortClick();
    void btnClearHistoryClick();
    void imgIconVIPClick();
    void imgIconFreeClick();
    void imgIconSettingsClick();

    /// Applies the dialog's texts in Language (a section of the language table).
    void LoadGUIStr(const QString &Language);

    /// The languages and browsers offered, in the order shown.
    static const QStringList &LanguageItems();
    static const QStringList &BrowserItems();

    // Components.
    QGroupBox *GroupBoxVIP;
    QLabel *lblGroupVIP; ///< the caption of GroupBoxVIP
    QRadioButton *RatioBtn1;
    QToolButton *imgIconVIP;
    QLabel *lblCountry, *lblPort, *lblType, *lblSSL, *lblMiniSpeed, *lblMiniUptime, *lblMiniUpTimeHr, *lblTimeIntaval;
    QComboBox *cmbcountry, *cmbPort, *cmbType, *cmbSSL;
    QSpinBox *spnMiniSpeed, *spnMiniUptime, *spnMiniUptimeHr, *spnIntaval;

    QGroupBox *GroupBoxOther;
    QLabel *lblGroupOther; ///< the caption of GroupBoxOther
    QRadioButton *RatioBtn2;
    QToolButton *imgIconFree;
    QLabel *sLabelFX23;
    QLineEdit *EditCustomURL;

    QGroupBox *GroupBoxSettings;
    QLabel *lblGroupSettings; ///< the caption of GroupBoxSettings
    QToolButton *imgIconSettings;
    QCheckBox *cbAutoDownload, *cbAutoSwitch, *RatioGroupSort, *cbKeepHistory, *cbRemoveProxy, *cbLocalProxy;
    /// "Start with the desktop": not a setting of config.cfg but the user's XDG autostart entry,
    /// read when the dialog opens and written or removed on OK.
    QCheckBox *cbStartWithDesktop;
    /// Failover: switch away from a proxy that fails a request (Failover).
    QCheckBox *cbFailover;
    /// The relay's SOCKS5 listener for programs that prefer SOCKS (SocksPort; unticked: none).
    QCheckBox *cbSocksPort;
    QSpinBox *spnSocksPort;
    /// The port the spin box offers while no SOCKS5 listener is set.
    static constexpr int DefaultSocksPort = 1080;
    QSpinBox *spnAutoDownload, *spnAutoChange, *spnHours;
    QComboBox *CmbSort;
    QLineEdit *eLocalProxyServer;
    QLabel *lblLanguage, *lblBrowser;
    QComboBox *cmbLanguage, *cmbBrowser;
    /// Per-site rules: host patterns separated by commas, as desktop bypass lists are written
    /// (blanks and semicolons separate them too).
    QLabel *lblProxyOnlyFor, *lblProxyNeverFor;
    QLineEdit *eProxyOnlyFor, *eProxyNeverFor;

    /// The three groups scroll in here when together they are taller than the screen leaves room
    /// for; the bottom panel stays below, always in sight.
    QScrollArea *GroupsScroll;

    QWidget *sPanel1;
    QPushButton *btnClearHistory;
    QPushButton *OKBtn;

    /// The open heights of the three groups (their collapsed height is CollapsedHeight).
    int fGroupBoxVIPSize = 0;
    int fGroupBoxFreeSize = 0;
    int fGroupBoxSettingsSize = 0;
    static constexpr int CollapsedHeight = 39;
    /// What a title bar and border take before the window manager has framed the window and said
    /// how much they really take.
    static constexpr int GuessedFrameHeight = 40;

    /// Sizes the dialog for the free area of its screen (DialogStyle::AvailableArea) less the
    /// window frame: the groups take their full height when it fits, else they scroll.
    void FitToScreen();

protected:
    void showEvent(QShowEvent *Event) override;
    bool event(QEvent *Event) override;

private:
    void FormCreate();
    void FormShow();
    void ListArrival(TDownloadCountryData *Sender);
    void StartCountryFetch();
    void FillCountryPortLists();
    void SetGroupOpen(QGroupBox *Group, QToolButton *Icon, int OpenHeight, bool Open);
    void CriteriaEnabled(bool Enabled);
    void SelectByName(QComboBox *Combo, const QStringList &Entries, const QString &Name);
    bool ProbeCustomUrl(const QString &Url) const;
    void Relayout();
    QString AutostartPath() const;
    /// The patterns of one list edit; false (a warning shown, the edit focused on the entry)
    /// when one of them is no host pattern.
    bool ReadHostPatterns(QLineEdit *Edit, QStringList &Patterns);
    /// False (a warning shown, the spin box focused) when the SOCKS5 port chosen is the relay's
    /// own HTTP port.
    bool SocksPortUsable();

    IOptionsOwner &FOwner;
    QString FServiceBaseUrl;
    QString FAutostartPath, FAutostartExe;
    TDownloadCountryData *FCountryFetch = nullptr;
    QList<QWidget *> FContent; // the foldable part of each group, in group order
    int FProbeConnectTimeout = 15000;
    int FProbeReadTimeout = 30000;
};
