// The hotkeys while a popup of ours holds the keyboard, on a private Xvfb: the real controller with
// its real X11 hotkeys and the desktop half installed as the program installs it, the drawn tray
// menu (or a drop-down list of a dialog) open and grabbing the keyboard, and Ctrl+Shift+E typed
// with xdotool. The popup's grab beats the hotkeys' root-window grab, so the press reaches the
// program as an ordinary key: it must run the bound action and not reach the popup as well.

#include "gui/GuiTray.h"
#include "tests/app/MainFormFixture.h"
#include "tests/support/OtherXClient.h"
#include "tests/support/XvfbDisplay.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <QWindow>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

using namespace testsupport;

namespace {

// Set by main: why there is no display to test on (empty when there is one).
QString gNoDisplay;
TXvfbDisplay *gX = nullptr;

// The key presses that reach a widget, in order.
class TKeyRecorder : public QObject {
public:
    QList<int> Keys;
    bool eventFilter(QObject *, QEvent *Event) override {
        if (Event->type() == QEvent::KeyPress)
            Keys << static_cast<QKeyEvent *>(Event)->key();
        return false;
    }
};

// Whether some client holds the keyboard grab now: another client's attempt to take it is refused.
bool KeyboardGrabbed() {
    xcb_connection_t *C = xcb_connect(gX->Name().toLocal8Bit().constData(), nullptr);
    bool Grabbed = false;
    if (!xcb_connection_has_error(C)) {
        const xcb_window_t Root = xcb_setup_roots_iterator(xcb_get_setup(C)).data->root;
        xcb_grab_keyboard_reply_t *R = xcb_grab_keyboard_reply(
            C, xcb_grab_keyboard(C, 0, Root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
        Grabbed = R && R->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
        if (R && R->status == XCB_GRAB_STATUS_SUCCESS)
            xcb_ungrab_keyboard(C, XCB_CURRENT_TIME);
        std::free(R);
        xcb_flush(C);
    }
    xcb_disconnect(C);
    return Grabbed;
}

// The popup window (Qt::Popup) on screen now, if any.
QWidget *OpenPopup() {
    for (QWidget *W : QApplication::topLevelWidgets())
        if (W->isVisible() && W->windowType() == Qt::Popup)
            return W;
    return nullptr;
}

class HotkeysInPopups : public apptest::MainFormTest {
protected:
    HotkeysInPopups()
        // No session bus: no tray host drawing the menu, no desktop notifications of the real desktop.
        : FNoBus("DBUS_SESSION_BUS_ADDRESS", (FDir.path() + QStringLiteral("/no-bus")).toLocal8Bit()) {
        Options.Hotkeys = nullptr; // the program's own X11 hotkeys
    }

    void SetUp() override {
        if (!gNoDisplay.isEmpty())
            RELAYVANE_SKIP_WITHOUT_PEER(qPrintable(gNoDisplay));
        User("127.0.0.1", 3129);
        Seed.SetActiveProxyServer(QStringLiteral("127.0.0.1:3129"));
        Seed.SetEnabled(false);
        Seed.SaveToFile(ConfigPath());
        Form = std::make_unique<TMainForm>(Options);
        InstallTrayAndMenu(*Form);
        Form->SetDialogHost(&Views);
        Form->FormCreate();
        Pump();
        ASSERT_TRUE(Form->MainMenuReady);
        ASSERT_NE(Form->ActiveProxy, nullptr);
        ASSERT_FALSE(Config().Enabled());
        // The pointer away from where the popups open: keys reach them only through their grab.
        ASSERT_TRUE(gX->XdoTool({QStringLiteral("mousemove"), QStringLiteral("1200"), QStringLiteral("20")}));
    }

    // With Popup open and holding the keyboard: types Ctrl+Shift+E (the program's, toggles
    // proxying) and then Ctrl+Shift+X (nobody's). The keys Receiver saw, once the second arrived.
    QList<int> TypeIntoPopup(QWidget &Receiver) {
        EXPECT_TRUE(ProcessEventsUntil([] { return OpenPopup() && OpenPopup()->windowHandle()->isExposed(); }))
            << "no popup on screen";
        EXPECT_TRUE(ProcessEventsUntil(KeyboardGrabbed)) << "the popup never took the keyboard";
        TKeyRecorder Seen;
        Receiver.installEventFilter(&Seen);
        EXPECT_TRUE(gX->XdoTool({QStringLiteral("key"), QStringLiteral("ctrl+shift+e")}));
        EXPECT_TRUE(gX->XdoTool({QStringLiteral("key"), QStringLiteral("ctrl+shift+x")}));
        EXPECT_TRUE(ProcessEventsUntil([&] { return Seen.Keys.contains(Qt::Key_X); }))
            << "the popup never saw a key: it does not hold the keyboard";
        Receiver.removeEventFilter(&Seen);
        return Seen.Keys;
    }

    apptest::TEnv FNoBus;
};

TEST_F(HotkeysInPopups, TheTrayMenuOpen) {
    Form->CoolTrayIcon1MouseUp(true, QPoint(300, 200));
    ASSERT_TRUE(ProcessEventsUntil([] { return OpenPopup() != nullptr; })) << "the tray menu did not open";
    QWidget &Menu = *OpenPopup();
    const QList<int> Seen = TypeIntoPopup(Menu);
    EXPECT_TRUE(Config().Enabled()) << "Ctrl+Shift+E did not switch proxying on";
    EXPECT_FALSE(Seen.contains(Qt::Key_E)) << "the menu saw the combination as well";
    EXPECT_TRUE(Menu.isVisible()) << "the menu stays open";
    Menu.hide();
}

TEST_F(HotkeysInPopups, ADropDownListOfADialogOpen) {
    QDialog Dialog;
    auto *Layout = new QVBoxLayout(&Dialog);
    auto *Combo = new QComboBox(&Dialog);
    Combo->addItems({QStringLiteral("Any country"), QStringLiteral("Estonia"), QStringLiteral("Egypt")});
    Layout->addWidget(Combo);
    Dialog.move(200, 200);
    Dialog.show();
    ASSERT_TRUE(ProcessEventsUntil([&] { return Dialog.windowHandle()->isExposed(); }));
    Combo->showPopup();
    const QList<int> Seen = TypeIntoPopup(*Combo->view());
    EXPECT_TRUE(Config().Enabled()) << "Ctrl+Shift+E did not switch proxying on";
    EXPECT_FALSE(Seen.contains(Qt::Key_E)) << "the list saw the combination as well";
    Combo->hidePopup();
}

} // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    TXvfbDisplay X;
    gX = &X;
    QString Error;
    if (FindProgram(QStringLiteral("xdotool")).isEmpty())
        gNoDisplay = QStringLiteral("xdotool is not installed (scripts/install-deps.sh installs it)");
    else if (!X.Start(&Error, QStringLiteral("1280x800x24")))
        gNoDisplay = Error;
    if (gNoDisplay.isEmpty()) {
        qputenv("DISPLAY", X.Name().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // An X11 session whatever session the tests run in: the hotkeys are grabbed on X.
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("XDG_SESSION_TYPE", "x11");
    qputenv("GSETTINGS_BACKEND", "memory");
    QApplication App(argc, argv);
    return RUN_ALL_TESTS();
}
