// Screenshots of the real windows on a private X server (Xvfb, 1280 x 800) with a tray host
// (trayer): the main menu with a disabled row, the proxy submenu with 40 proxies of several
// countries and ratings scrolled by a page, and the tray icon off and on. The PNG files go to
// <build>/screenshots/ for people to look at; the checks make sure each shows what it should.

#include "gui/GuiTrayIcon.h"
#include "menu/MenuItemModel.h"
#include "menu/PopupMenuEx.h"
#include "tests/support/TestSupport.h"
#include "tests/support/XvfbDisplay.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWindow>
#include <gtest/gtest.h>

#include <functional>
#include <unistd.h>

namespace {

// main sets this when Xvfb or trayer cannot be started. Every test checks it first and skips with
// it as the reason.
QString gSkipReason;
// RELAYVANE_BUILD_DIR must be a string literal, because it is joined to the suffix at compile
// time.
const QString kShots = QStringLiteral(RELAYVANE_BUILD_DIR "/screenshots");

// Polls Done between event-loop rounds that wait at most 50 ms for events. It returns false once
// LimitMs (20 s by default) has passed without Done becoming true. Several callers ignore the
// result and go on with whatever state they have.
bool ProcessUntil(const std::function<bool()> &Done, int LimitMs = 20000) {
    QElapsedTimer Clock;
    Clock.start();
    while (!Done()) {
        if (Clock.elapsed() > LimitMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

QImage GrabScreen() {
    // Window 0 is the whole screen. The grab therefore catches the menu, its submenu and trayer's
    // panel, which are separate windows, in one image.
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

// Waits until the window is on screen and its centre shows our drawing, then grabs the screen.
QImage GrabWhenDrawn(QWidget &W) {
    // The window must be exposed first, since grabbing before then only shows the empty screen.
    ProcessUntil([&] { return W.windowHandle() && W.windowHandle()->isExposed(); });
    QImage Shot;
    const QPoint Centre = W.geometry().center();
    ProcessUntil([&] {
        Shot = GrabScreen();
        // An opaque black pixel and an all-zero pixel both count as not yet drawn. If neither
        // condition changes within 20 s, the last grab is returned anyway.
        return Shot.pixel(Centre) != qRgb(0, 0, 0) && Shot.pixel(Centre) != 0;
    });
    return Shot;
}

// Distinct colours in an area: a plain area has one or two.
int Colours(const QImage &Shot, const QRect &Area) {
    // Samples every second pixel in each direction, a quarter of the area. For example, a 100 x 50
    // area reads 50 x 25 = 1250 pixels. The area is clipped to the image first, so a window partly
    // off screen is never read outside it.
    QSet<QRgb> Seen;
    const QRect A = Area & Shot.rect();
    for (int Y = A.top(); Y <= A.bottom(); Y += 2)
        for (int X = A.left(); X <= A.right(); X += 2)
            Seen.insert(Shot.pixel(X, Y));
    return Seen.size();
}

// Root owns the entries, and Menu shows them with the image lists. Members are destroyed in
// reverse order, so Menu goes before the lists it was given and before Root.
struct TTrayMenu {
    TMenuItemEx Root;
    TPngImageList Icons{22, 22};
    TPngImageList Flags{20, 20};
    TPngImageList Ranks{100, 18};
    TPopupMenuEx Menu;
    // Points at Root's first child, which owns it; it is not freed separately.
    TMenuItemEx *Select = nullptr;

    TTrayMenu() {
        // The order of these ten icons is the Image column of Rows below: index 3, the disabled
        // Delete row, uses the fourth one.
        for (const char *Name : {"locale", "fileshare", "agt reload", "x", "cache", "agt update drivers",
                                 "agt action success", "package utilities", "agt login", "exit"})
            Icons.Add(QStringLiteral(":/") + QLatin1String(Name));
        // Flag index 0 is the fallback that FillProxies uses when a country has no flag resource.
        Flags.Add(":/unknown");
        // Adds eleven rating images, indexes 0 to 10, which is why FillProxies takes (I * 7) % 11.
        for (int I = 0; I <= 10; ++I)
            Ranks.Add(QStringLiteral(":/rating-%1").arg(I));
        DressTrayMenu(Menu, &Icons);
        struct TRow {
            const char *Caption, *Short;
            int Image;
            bool Enabled;
        } Rows[] = {
            {"Select proxy server", "", 0, true},
            {"Manage proxy server", "CTRL+SHIFT+M", 1, true},
            {"Switch proxy server", "CTRL+SHIFT+S", 2, true},
            {"Delete selected proxy server", "CTRL+SHIFT+D", 3, false},
            {"Disable proxy server", "CTRL+SHIFT+E", 4, true},
            {"Download proxy servers", "CTRL+SHIFT+R", 5, true},
            {"Test Proxy....", "CTRL+SHIFT+C", 6, true},
            {"", "", -1, true},
            {"Preferences...", "CTRL+SHIFT+P", 7, true},
            {"About Relayvane", "", 8, true},
            {"Exit", "", 9, true},
        };
        // Each row goes to Root, which owns it, and to Menu, which draws it.
        for (const auto &R : Rows) {
            auto *Item = Root.Add(new TMenuItemEx);
            Item->SetHeight(25);
            // An empty caption marks the separator row. Its height of 2 is set after SetSeparator,
            // which would otherwise overwrite it.
            if (!*R.Caption) {
                Item->SetSeparator(true);
                Item->SetHeight(2);
            }
            Item->SetCaption(R.Caption);
            Item->SetShortCutText(R.Short);
            Item->SetImageIndex(R.Image);
            Item->SetEnabled(R.Enabled);
            Item->OnClick = [](QObject *) {};
            Menu.Add(Item);
        }
        // The Select row has no click handler and gets both sub image lists. Its children's
        // ImageIndex refers to Flags and their ImageIndex2 to Ranks.
        Select = Root.Items(0);
        Select->OnClick = nullptr;
        Select->SetSubImageList(&Flags);
        Select->SetSubImageList2(&Ranks);
        // Forty proxies plus the separator before entry 5 give Select 41 children.
        FillProxies(0, 40);
    }

    // Entries First ... Last - 1 of a fixed made-up list of proxies, the user's first five apart.
    void FillProxies(int First, int Last) {
        // Country codes repeat every twelve entries through I % 12.
        const char *Codes[] = {"DE", "US", "FR", "NL", "BR", "JP", "GB", "AP", "RU", "CA", "SE", "IN"};
        for (int I = First; I < Last; ++I) {
            // The separator is only added when the range includes I == 5. FillProxies(8, 50)
            // therefore adds 42 entries and no separator.
            if (I == 5) { // between the user's and the downloaded proxies
                auto *Sep = Select->Add(new TMenuItemEx);
                Sep->SetSeparator(true);
                Sep->SetHeight(8);
            }
            auto *Entry = Select->Add(new TMenuItemEx);
            Entry->SetCaption(QStringLiteral("%1.%2.%3.%4:%5")
                                  .arg(10 + I * 7 % 200)
                                  .arg(I * 13 % 256)
                                  .arg(I * 29 % 256)
                                  .arg(1 + I * 3)
                                  .arg(QList<int>{8080, 3128, 80, 1080}[I % 4]) +
                              // SOCKS proxies carry their protocol after the address.
                              (I % 4 == 3 ? QStringLiteral("  SOCKS5") : I % 9 == 4 ? QStringLiteral("  SOCKS4") : QString()));
            Entry->SetHeight(25);
            const QString Code = QLatin1String(Codes[I % 12]);
            const QString Flag = QStringLiteral(":/FLAG_") + Code;
            Entry->SetImageIndex(QFileInfo::exists(Flag) ? Flags.Add(Flag) : 0);
            // The rating cycles through the eleven Ranks images: I = 1 gives 7, I = 2 gives 14 %
            // 11 = 3.
            Entry->SetImageIndex2((I * 7) % 11);
            Entry->SetHint(Code);
            Entry->SetSelected(I == 17);
            Entry->OnClick = [](QObject *) {};
        }
    }
};

// An ASSERT in a void helper only leaves Save. The test is marked failed, but the caller carries
// on. The printed path lets whoever runs the tests find the file.
void Save(const QImage &Image, const QString &Name) {
    QDir().mkpath(kShots);
    ASSERT_TRUE(Image.save(kShots + QLatin1Char('/') + Name)) << qPrintable(Name);
    std::printf("screenshot: %s/%s\n", qPrintable(kShots), qPrintable(Name));
}

// Grows the rectangle by Margin on every side: a 100 x 50 rectangle with the default 20 becomes
// 140 x 90.
QRect Around(const QRect &R, int Margin = 20) {
    return R.adjusted(-Margin, -Margin, Margin, Margin);
}

} // namespace

TEST(MenuScreens, MainMenuWithADisabledRow) {
    if (!gSkipReason.isEmpty())
        RELAYVANE_SKIP_WITHOUT_PEER(qPrintable(gSkipReason));
    TTrayMenu T;
    // Where a tray at the bottom right would open it: moved up and left onto the screen.
    T.Menu.Show(1200, 780);
    TCustomPopupForm &Form = *T.Menu.PopupForm();
    // right() is the last pixel column, so this requires at least 9 free columns at the screen's
    // right edge.
    EXPECT_LT(Form.geometry().right(), 1280 - 9);
    // ItemOffset gives a row's top inside the items rectangle. Adding 12 puts the pointer in the
    // middle of row 2's 25 pixels, so Switch proxy server shows as hovered.
    Form.PointerMoved(QPoint(Form.ItemsRect().center().x(), Form.ItemsRect().top() + Form.ItemOffset(2) + 12));
    const QImage Shot = GrabWhenDrawn(Form);
    EXPECT_GT(Colours(Shot, Form.geometry()), 50) << "icons, texts and the frame are drawn";
    // The disabled row's icon is grey: no strongly coloured pixel in it.
    const QRect DisabledIcon(Form.geometry().topLeft() + Form.ItemsRect().topLeft() + QPoint(4, Form.ItemOffset(3)),
                             QSize(22, 25));
    int Coloured = 0;
    for (int Y = DisabledIcon.top(); Y <= DisabledIcon.bottom(); ++Y)
        for (int X = DisabledIcon.left(); X <= DisabledIcon.right(); ++X)
            Coloured += QColor(Shot.pixel(X, Y)).hsvSaturation() > 150;
    EXPECT_EQ(Coloured, 0);
    Save(Shot.copy(Around(Form.geometry())), QStringLiteral("menu-main.png"));
    // Widens the icon rectangle to the right by the items width minus the icon width, so the crop
    // covers the whole disabled row.
    Save(Shot.copy(Around(DisabledIcon.adjusted(-4, 0, Form.ItemsRect().width() - 22, 0), 6)),
         QStringLiteral("menu-disabled-row.png"));
    T.Menu.Hide();
}

TEST(MenuScreens, ProxySubmenuWithFortyProxiesScrolled) {
    if (!gSkipReason.isEmpty())
        RELAYVANE_SKIP_WITHOUT_PEER(qPrintable(gSkipReason));
    TTrayMenu T;
    // Forty 25-pixel entries plus the 8-pixel separator need 1008 pixels. A limit of 700 forces
    // the submenu to scroll.
    T.Menu.SetMaxHeight(700);
    T.Menu.Show(200, 40);
    TCustomPopupForm &Form = *T.Menu.PopupForm();
    ProcessUntil([&] { return Form.windowHandle() && Form.windowHandle()->isExposed(); });
    // Hovering and pressing row 0, the Select row, opens its submenu.
    Form.PointerMoved(QPoint(Form.ItemsRect().center().x(), Form.ItemsRect().top() + 12));
    Form.PointerPressed(QPoint(Form.ItemsRect().center().x(), Form.ItemsRect().top() + 12));
    ASSERT_TRUE(Form.Submenu());
    TCustomPopupForm &Sub = *Form.Submenu()->PopupForm();
    ASSERT_TRUE(Sub.ScrollerShow());
    Sub.PageDown();
    // Ends the page scroll at once so TopIndex already holds its final value.
    Sub.FinishAnimation();
    EXPECT_GT(Sub.TopIndex(), 0);
    Sub.PointerMoved(
        QPoint(Sub.ItemsRect().center().x(), Sub.ItemsRect().top() + Sub.ItemOffset(Sub.TopIndex() + 2) + 12));
    const QImage Shot = GrabWhenDrawn(Sub);
    EXPECT_GT(Colours(Shot, Sub.geometry()), 80) << "flags, rating bars and texts";
    Save(Shot.copy(Around(Form.geometry().united(Sub.geometry()))), QStringLiteral("menu-proxies-scrolled.png"));
    T.Menu.Hide();
}

TEST(MenuScreens, ProxySubmenuAfterARebuildWhileOpen) {
    if (!gSkipReason.isEmpty())
        RELAYVANE_SKIP_WITHOUT_PEER(qPrintable(gSkipReason));
    TTrayMenu T;
    T.Menu.SetMaxHeight(700);
    T.Menu.Show(200, 40);
    TCustomPopupForm &Form = *T.Menu.PopupForm();
    ProcessUntil([&] { return Form.windowHandle() && Form.windowHandle()->isExposed(); });
    Form.PointerMoved(QPoint(Form.ItemsRect().center().x(), Form.ItemsRect().top() + 12));
    Form.PointerPressed(QPoint(Form.ItemsRect().center().x(), Form.ItemsRect().top() + 12));
    ASSERT_TRUE(Form.Submenu());
    TCustomPopupForm &Sub = *Form.Submenu()->PopupForm();
    Sub.PageDown();
    Sub.FinishAnimation();
    const int Hover = Sub.TopIndex() + 2;
    Sub.PointerMoved(QPoint(Sub.ItemsRect().center().x(), Sub.ItemsRect().top() + Sub.ItemOffset(Hover) + 12));
    // Captions are kept rather than indexes, because the rebuild moves entries. Old index k of 6
    // or more holds proxy k - 1, which after the rebuild is at index k - 9 (proxy number minus 8).
    // The checks below require the open submenu to keep showing the same entries.
    const QString Top = Form.Submenu()->Items(Sub.TopIndex())->Caption();
    const QString Selected = Form.Submenu()->Items(Sub.SelectedItem())->Caption();
    // An automatic download: the list is rebuilt under the open submenu, the user's five proxies and
    // the first downloaded ones gone, ten new ones at the end.
    T.Select->Clear();
    T.FillProxies(8, 50);
    // 50 - 8 = 42 entries with no separator. The wait lasts until the open submenu's list reflects
    // the rebuild.
    ProcessUntil([&] { return Form.Submenu()->Count() == 42; });
    ASSERT_TRUE(Sub.isVisible());
    EXPECT_EQ(Form.Submenu()->Items(Sub.TopIndex())->Caption(), Top);
    EXPECT_EQ(Form.Submenu()->Items(Sub.SelectedItem())->Caption(), Selected);
    const QImage Shot = GrabWhenDrawn(Sub);
    EXPECT_GT(Colours(Shot, Sub.geometry()), 80) << "flags, rating bars and texts";
    Save(Shot.copy(Around(Form.geometry().united(Sub.geometry()))), QStringLiteral("menu-proxies-rebuilt.png"));
    T.Menu.Hide();
}

TEST(MenuScreens, TrayIconOffAndOn) {
    if (!gSkipReason.isEmpty())
        RELAYVANE_SKIP_WITHOUT_PEER(qPrintable(gSkipReason));
    // trayer is started in main and may not have claimed the notification area yet.
    ASSERT_TRUE(ProcessUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
        << "trayer never took the notification area";
    TPngImageList Rotating(16, 16), Stopped(16, 16);
    for (int I = 0; I < 20; ++I)
        Rotating.Add(QStringLiteral(":/globe-%1").arg(I));
    Stopped.Add(":/globe-stopped");
    TGuiTrayIcon Tray(&Rotating, &Stopped);
    Tray.Appear(); // as start-up does once it knows this is the only copy
    // Qt cannot always tell where the tray put the icon; trayer keeps its panel at the bottom right.
    const QRect Icon(1280 - 96, 800 - 28, 96, 28);
    // Clipped to the screen, because the 8-pixel margin would reach past its right and bottom
    // edges.
    const QRect Area = Around(Icon, 8) & QRect(0, 0, 1280, 800);
    QImage Off;
    ProcessUntil([&] {
        Off = GrabScreen();
        // More than four colours means the icon has been drawn over the panel's plain tint.
        return Colours(Off, Icon) > 4;
    });
    Save(Off.copy(Area), QStringLiteral("tray-off.png"));

    Tray.SetAnimated(true);
    // Three changes of IconIndex show that the animation keeps advancing, not just that it moved
    // once.
    int Frames = 0, Last = Tray.IconIndex();
    ASSERT_TRUE(ProcessUntil([&] {
        if (Tray.IconIndex() != Last) {
            Last = Tray.IconIndex();
            ++Frames;
        }
        return Frames >= 3;
    })) << "the globe turns";
    QImage On;
    ProcessUntil([&] {
        On = GrabScreen();
        return On.copy(Icon) != Off.copy(Icon);
    });
    EXPECT_NE(On.copy(Icon), Off.copy(Icon)) << "the turning globe is not the grey one";
    Save(On.copy(Area), QStringLiteral("tray-on.png"));
    Tray.SetAnimated(false);
    // Stopping the animation returns to index 0.
    EXPECT_EQ(Tray.IconIndex(), 0);
}

// Xvfb is started and DISPLAY and QT_QPA_PLATFORM are set before QApplication is built, because Qt
// reads them then. If Xvfb fails, the offscreen platform still lets QApplication start, and every
// test skips with the reason. Server and Trayer live until RUN_ALL_TESTS returns.
int main(int argc, char **argv) {
    testsupport::TXvfbDisplay Server;
    testsupport::ChildProcess Trayer;
    QString Error;
    // 1280x800x24 is the screen size that the tests' fixed coordinates assume.
    if (!Server.Start(&Error, QStringLiteral("1280x800x24"))) {
        gSkipReason = Error;
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else {
        qputenv("DISPLAY", Server.Name().toLocal8Bit());
        qputenv("QT_QPA_PLATFORM", "xcb");
        const QString TrayerPath = testsupport::FindProgram(QStringLiteral("trayer"));
        if (TrayerPath.isEmpty())
            gSkipReason = QStringLiteral("trayer is not installed");
        else
            Trayer.Start(TrayerPath, {"--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width", "96",
                                      "--height", "28", "--tint", "0x262b36", "--transparent", "true", "--alpha", "0",
                                      "--SetDockType", "true"});
    }
    QApplication App(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
