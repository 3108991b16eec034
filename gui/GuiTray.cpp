#include "gui/GuiTray.h"

#include "gui/GuiDbusMenu.h"
#include "gui/GuiTrayIcon.h"
#include "app/MainFormCode.h"
#include "hotkeys/Marlo.ComCtrl.HotKey.h"
#include "menu/MenuItemModel.h"
#include "catalogue/Marlo.Common.ProxyList.h"
#include "config/ProgramConfig.h"
#include "menu/PopupMenuEx.h"

#include <QCoreApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QThread>
#include <QKeyEvent>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>

namespace {

// The controller's menu view: the drawn menu, filled from the main menu's rows at each opening;
// and where the tray host draws menus itself, the D-Bus menu mirroring the same rows instead.
class TGuiMenuView : public QObject, public IPopupMenuView {
public:
    TGuiMenuView(TMainForm &Form, TGuiTrayIcon &Tray)
        : QObject(&Form), FForm(Form), FTray(Tray), FMenu(new TPopupMenuEx(this)) {}

    void Dress() override {
        DressTrayMenu(*FMenu, FForm.PngImageList1);
        // The main menu exists from here on; its entries follow during start-up.
        if (!FDbus && FForm.MainMenu() && TGuiDbusMenu::HostDrawsMenus()) {
            FDbus = new TGuiDbusMenu(FForm.MainMenu(), this);
            TMainForm &Form = FForm;
            FDbus->AcceptClicks = [&Form] { return Form.MainMenuReady; };
            FDbus->OnAboutToShow = [&Form] {
                if (Form.MainMenuReady)
                    Form.LoadMenuStr(Form.ProgramConfig->Language());
            };
            FTray.Tray()->setContextMenu(FDbus->Menu());
        }
    }

    /// The D-Bus menu when the tray host draws it; null when the drawn menu serves.
    TGuiDbusMenu *DbusMenu() const { return FDbus; }

    void Popup(QPoint Pos) override {
        FMenu->Hide();
        FMenu->ClearItems();
        if (TMenuItemEx *Root = FForm.MainMenu())
            for (int I = 0; I < Root->Count(); ++I)
                if (Root->Items(I)->Visible())
                    FMenu->Add(Root->Items(I));
        FMenu->Show(Pos.x(), Pos.y());
    }

    void PopupAtPointer() override { Popup(QCursor::pos()); }

    bool Visible() const override { return FMenu->Visible(); }

private:
    TMainForm &FForm;
    TGuiTrayIcon &FTray;
    TPopupMenuEx *FMenu;
    TGuiDbusMenu *FDbus = nullptr;
};

// The hover balloon's text, for the tooltip: the active proxy, or the program's name.
QString ActiveProxyText(const TMainForm &Form) {
    if (!Form.ActiveProxy)
        return QStringLiteral("Relayvane");
    QString Text = Form.ms.sProxyChangedProxy + QStringLiteral(": ") + Form.ActiveProxy->IP() + QLatin1Char(':') +
                   QString::number(Form.ActiveProxy->Port());
    if (!Form.ActiveProxy->Country().isEmpty())
        Text += QLatin1Char('\n') + Form.ms.sProxyChangedCountry + QStringLiteral(": ") + Form.ActiveProxy->Country();
    return Text;
}

// The hotkeys are grabbed on the root window, but while a popup of ours is open (the tray menu, a
// drop-down list of a dialog) its keyboard grab wins and the combination arrives here as an
// ordinary key press: it is handed to the hotkeys component, which runs it when it is one of ours.
class THotkeysInPopups : public QObject {
public:
    explicit THotkeysInPopups(TMainForm &Form) : QObject(&Form), FForm(Form) {}
    bool eventFilter(QObject *Watched, QEvent *Event) override {
        Q_UNUSED(Watched);
        if (Event->type() != QEvent::KeyPress || !FForm.KvHotkey)
            return false;
        const auto *Key = static_cast<const QKeyEvent *>(Event);
        const bool Letter = Key->key() >= Qt::Key_A && Key->key() <= Qt::Key_Z;
        if (Key->isAutoRepeat() || !Letter)
            return false;
        const Qt::KeyboardModifiers M = Key->modifiers();
        const uint32_t Flags = (M & Qt::AltModifier ? 1u : 0u) | (M & Qt::ControlModifier ? 2u : 0u) |
                               (M & Qt::ShiftModifier ? 4u : 0u) | (M & Qt::MetaModifier ? 8u : 0u);
        // Consumed when it ran: no widget under the popup sees it as well.
        return Flags && FForm.KvHotkey->Press(QChar(char16_t(Key->key())), Flags);
    }

private:
    TMainForm &FForm;
};

} // namespace

bool WaitForNotificationArea(std::chrono::milliseconds Wait, const std::function<bool()> &Stop) {
    if (TGuiDbusMenu::HostDrawsMenus())
        return true;
    const QDBusConnection Bus = QDBusConnection::sessionBus();
    const bool Wayland = QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
    const bool Watcher = Bus.isConnected() && Bus.interface() &&
                         Bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher"));
    if (Wait.count() <= 0 || !Bus.isConnected() || !(Wayland || Watcher))
        return false;
    std::fprintf(stderr, "relayvane: waiting up to %lld s for the notification area\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Wait).count()));
    QElapsedTimer Waited;
    Waited.start();
    while (Waited.elapsed() < Wait.count()) {
        if (Stop && Stop())
            return false; // the signal ends the start-up that follows
        QThread::msleep(200);
        if (TGuiDbusMenu::HostDrawsMenus()) {
            std::fprintf(stderr, "relayvane: the notification area came up after %.1f s\n", Waited.elapsed() / 1000.0);
            return true;
        }
    }
    std::fprintf(stderr, "relayvane: no notification area came up; starting without waiting longer\n");
    return false;
}

void InstallTrayAndMenu(TMainForm &Form) {
    QCoreApplication::instance()->installEventFilter(new THotkeysInPopups(Form));
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        std::fprintf(stderr, "relayvane: no notification area on this desktop yet; the icon appears when one "
                             "starts\n");
        // Plain GNOME has none at all: without this the program would simply seem not to start.
        Form.NoNotificationArea();
    }
    auto *Tray = new TGuiTrayIcon(Form.RotatingGlobe, Form.GlobeStopped, &Form);
    auto *Menu = new TGuiMenuView(Form, *Tray);
    Tray->OnClick = [&Form] { Form.EnableProxyClick(); };
    // A host that draws the D-Bus menu shows it by itself; some still report the right button.
    Tray->OnRightClick = [&Form, Menu](QPoint Pos) {
        if (!Menu->DbusMenu())
            Form.CoolTrayIcon1MouseUp(true, Pos);
    };
    // The tray reports no hovering here: the tooltip always names the active proxy instead, looked
    // at once a second and sent to the tray only when it changed.
    auto *ToolTip = new QTimer(Tray);
    ToolTip->setInterval(1000);
    QObject::connect(ToolTip, &QTimer::timeout, Tray, [&Form, Tray] { Tray->SetToolTip(ActiveProxyText(Form)); });
    ToolTip->start();
    Form.SetMenuView(Menu);
    Form.SetTrayView(Tray);
}
