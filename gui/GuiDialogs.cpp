/*
 * One object acts both as TMainForm's dialog host and as the owner that TOptions talks to.
 * InstallDialogs creates it as a child of the form. The manage-proxy, options and warning dialogs
 * are each created on first use and kept, while the checker is handed to GuiChecker, which makes a
 * new window every time. The IOptionsOwner calls forward to the form's fields and to its browser
 * setup.
 */
#include "gui/GuiDialogs.h"

#include "gui/GuiChecker.h"
#include "app/MainFormCode.h"
#include "browsers/BrowserSetup.h"
#include "config/ProgramConfig.h"
#include "dialogs/ManageProxy.h"
#include "dialogs/OptionsFormCode.h"
#include "dialogs/WarningMessage.h"
#include "platform/ServiceEndpoints.h"

#include <QDesktopServices>
#include <QObject>
#include <QUrl>
#include <memory>

namespace {

/// The dialog host: creates each dialog on first use and keeps it for the run.
class TGuiDialogHost : public QObject, public IDialogHost, public IOptionsOwner {
public:
    // Parented to Form, so Qt deletes it together with the form.
    explicit TGuiDialogHost(TMainForm &Form) : QObject(&Form), FForm(Form) {}

    // The options dialog was given this host as its owner, and the explicit order releases it
    // first. Default member destruction would release it last.
    ~TGuiDialogHost() override {
        // Windows before the controller's objects they point into.
        FOptions.reset();
        FLoadProxy.reset();
        FWarning.reset();
    }

    // IDialogHost.
    bool ExecManageProxy(TMainForm &Form) override {
        if (!FLoadProxy) {
            FLoadProxy = std::make_unique<TLoadProxy>();
            // The callback captures this, which owns the dialog, and links each warning to
            // FaqUrl().
            FLoadProxy->SetOnWarning([this](const QString &Msg) { FForm.ShowWarningMessage(Msg, FaqUrl()); });
        }
        TProgramConfig *cfg = Form.ProgramConfig;
        // The language and the memo are refreshed on each opening, so the dialog shows the current
        // user list. Form.ProgramConfig must be set here, because it is dereferenced without a
        // check.
        FLoadProxy->SetLanguage(Language());
        FLoadProxy->FillMemo(*cfg->ProxyListUser());
        // On Cancel the user list stays as it was.
        if (FLoadProxy->exec() != QDialog::Accepted)
            return false;
        // The accepted list replaces the configuration's user list.
        cfg->SetProxyListUser(FLoadProxy->ProxyList.get());
        return true;
    }

    void ExecChecker(TMainForm &Form) override {
        ExecCheckerWindow(Form);
    }

    bool ExecOptions(TMainForm &Form) override {
        Q_UNUSED(Form);
        if (!FOptions)
            FOptions = std::make_unique<TOptions>(*this);
        return FOptions->exec() == QDialog::Accepted;
    }

    void ShowWarning(const QString &Msg, const QString &Url) override {
        if (!FWarning)
            FWarning = std::make_unique<TWarningMessageForm>(Language());
        FWarning->ShowMessage(Msg, Url);
    }

    void OpenUrl(const QString &Url) override {
        QDesktopServices::openUrl(QUrl(Url));
    }

    bool ManageProxyVisible() const override {
        // These visibility queries are false before the dialog has ever been opened.
        return FLoadProxy && FLoadProxy->isVisible();
    }

    bool CheckerVisible() const override {
        return CheckerWindowVisible();
    }

    bool OptionsVisible() const override {
        return FOptions && FOptions->isVisible();
    }

    // IOptionsOwner.
    TProgramConfig &ProgramConfig() override {
        return *FForm.ProgramConfig;
    }
    const TMessageStrings &ms() const override {
        return FForm.ms;
    }
    QStringList &Country() override {
        return FForm.Country;
    }
    QStringList &Ports() override {
        return FForm.Ports;
    }
    void ShowWarningMessage(const QString &Msg, const QString &Url) override {
        FForm.ShowWarningMessage(Msg, Url);
    }
    void RestoreBrowser(bool IExplorerOnly) override {
        // Both browser calls do nothing when the form has no BrowserSetup.
        if (FForm.BrowserSetup)
            FForm.BrowserSetup->RestoreBrowser(IExplorerOnly);
    }
    void SetupBrowser(bool IExplorerOnly) override {
        if (FForm.BrowserSetup)
            FForm.BrowserSetup->SetupBrowser(IExplorerOnly);
    }
    void LoadProxyClick() override {
        // Passes the form itself as the click's sender.
        FForm.LoadProxyClick(&FForm);
    }
    int RelayPort() const override {
        return FForm.RelayPort();
    }

private:
    QString Language() const {
        // Falls back to "english" while the configuration does not exist yet.
        return FForm.ProgramConfig ? FForm.ProgramConfig->Language() : QStringLiteral("english");
    }

    TMainForm &FForm;
    std::unique_ptr<TOptions> FOptions;
    std::unique_ptr<TLoadProxy> FLoadProxy;
    std::unique_ptr<TWarningMessageForm> FWarning;
};

} // namespace

void InstallDialogs(TMainForm &Form) {
    Form.SetDialogHost(new TGuiDialogHost(Form));
}
