// Pictures of the real dialog windows on a private X server (Xvfb), in English and in Russian,
// written to <build>/screenshots/dialogs/ for a person to look at.

#include "dialogs/DialogStyle.h"
#include "dialogs/ManageProxy.h"
#include "dialogs/OptionsFormCode.h"
#include "dialogs/WarningMessage.h"
#include "tests/dialogs/DialogsTestSupport.h"
#include "tests/support/QtPrinters.h"
#include "tests/support/TestSupport.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QThread>
#include <QToolButton>
#include <QWindow>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace dialogtests;

namespace {

QString ShotDir() {
    const QString dir = QStringLiteral(RELAYVANE_BUILD_DIR "/screenshots/dialogs");
    QDir().mkpath(dir);
    return dir;
}

// Shows nothing itself: waits until Window is mapped and painted, then takes the X server's pixels.
QString Shoot(QWidget *Window, const QString &Name) {
    EXPECT_TRUE(WaitUntil([&] { return Window->windowHandle() && Window->windowHandle()->isExposed(); }));
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    Window->repaint();
    QCoreApplication::processEvents();
    const QPixmap shot = Window->screen()->grabWindow(Window->winId());
    const QString path = ShotDir() + u'/' + Name + QStringLiteral(".png");
    EXPECT_TRUE(shot.save(path)) << path.toStdString();
    // A real picture, not an empty or single-colour area.
    const QImage img = shot.toImage();
    EXPECT_GE(img.width(), 100);
    EXPECT_GE(img.height(), 80);
    QSet<QRgb> colours;
    for (int y = 0; y < img.height(); y += 3)
        for (int x = 0; x < img.width(); x += 3)
            colours.insert(img.pixel(x, y));
    EXPECT_GT(colours.size(), 10) << path.toStdString();
    return path;
}

class DialogScreens : public ::testing::TestWithParam<QString> {};

QString LanguageTag(const QString &Language) {
    return Language == QStringLiteral("english")   ? QStringLiteral("en")
           : Language == QStringLiteral("deutsch") ? QStringLiteral("de")
                                                   : QStringLiteral("ru");
}

// Preferences as a user with every group open would see them: one rule list filled, the other
// showing its examples, and the country and port lists loaded.
void FillForPreferences(FakeOptionsOwner &Owner, const QString &Language) {
    Owner.Config.SetLanguage(Language);
    Owner.Config.SetGroupBoxFreeState(true);
    Owner.Config.SetGroupBoxSettingsState(true);
    Owner.Config.SetCountry(QStringLiteral("DE"));
    Owner.Config.SetPort(QStringLiteral("8080"));
    Owner.Config.SetAutoDownloadProxy(true);
    Owner.Config.SetSocksPort(1080);
    Owner.Config.SetNeverUseProxyFor({QStringLiteral("intranet.lan"), QStringLiteral("*.corp.example"),
                                      QStringLiteral("192.168.0.0/16")});
    Owner.CountryList = {QStringLiteral("US=United States"), QStringLiteral("DE=Germany")};
    Owner.PortList = {QStringLiteral("80=80"), QStringLiteral("8080=8080")};
}

#ifdef RELAYVANE_TEST_SHORT_SCREEN
// Preferences, every group open, on a screen too short for all of them: the groups scroll, the
// buttons stay below them in sight, and a control focused below the visible part is scrolled to.
TEST_P(DialogScreens, PreferencesOnAShortScreen) {
    const QString language = GetParam();
    const QString tag = QStringLiteral(RELAYVANE_TEST_XVFB_SCREEN).section(u'x', 0, 1) + u'-' + LanguageTag(language);
    FakeOptionsOwner owner;
    FillForPreferences(owner, language);
    TOptions options(owner);
    options.show();
    ASSERT_TRUE(WaitUntil([&] { return options.windowHandle() && options.windowHandle()->isExposed(); }));
    QCoreApplication::processEvents();
    const QRect area = options.screen()->availableGeometry();
    EXPECT_TRUE(area.contains(options.frameGeometry()))
        << options.frameGeometry().y() << "+" << options.frameGeometry().height();
    const QRect ok(options.OKBtn->mapToGlobal(QPoint(0, 0)), options.OKBtn->size());
    EXPECT_TRUE(area.contains(ok));
    EXPECT_TRUE(options.GroupsScroll->verticalScrollBar()->isVisible());
    Shoot(&options, QStringLiteral("preferences-open-") + tag);

    options.activateWindow();
    ASSERT_TRUE(WaitUntil([&] { return options.isActiveWindow(); }));
    options.eProxyNeverFor->setFocus(Qt::TabFocusReason);
    QCoreApplication::processEvents();
    QWidget *viewport = options.GroupsScroll->viewport();
    const QRect edit(options.eProxyNeverFor->mapTo(viewport, QPoint(0, 0)), options.eProxyNeverFor->size());
    EXPECT_TRUE(viewport->rect().contains(edit));
    EXPECT_GT(options.GroupsScroll->verticalScrollBar()->value(), 0);
    Shoot(&options, QStringLiteral("preferences-open-scrolled-") + tag);
}
#else
TEST_P(DialogScreens, EveryDialog) {
    const QString language = GetParam();
    const QString tag = LanguageTag(language);

    FakeOptionsOwner owner;
    FillForPreferences(owner, language);
    {
        TOptions options(owner);
        options.show();
        Shoot(&options, QStringLiteral("preferences-") + tag);
        // All three groups open: the whole window, Save settings included, is on the screen.
        options.imgIconVIP->click();
        options.imgIconVIP->click();
        QCoreApplication::processEvents();
        EXPECT_TRUE(options.screen()->availableGeometry().contains(options.frameGeometry()))
            << options.frameGeometry().y() << "+" << options.frameGeometry().height();
        Shoot(&options, QStringLiteral("preferences-open-") + tag);
    }
    {
        // The first showing of a run, while the lists load, with the default folding.
        FakeOptionsOwner fresh;
        fresh.Config.SetLanguage(language);
        fresh.Messages = LoadMessageStrings(language);
        TOptions options(fresh);
        options.SetServiceBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(testsupport::FreeTcpPort()));
        options.show();
        Shoot(&options, QStringLiteral("preferences-loading-") + tag);
        WaitUntil([&] { return !options.CountryFetchRunning(); });
    }
    {
        TLoadProxy manage;
        manage.SetLanguage(language);
        manage.ProxyListMemo->setPlainText(QStringLiteral("10.1.2.3:8080\n8.8.4.4:3128\n192.168.0.10:80"));
        manage.show();
        Shoot(&manage, QStringLiteral("manage-proxy-") + tag);
        // Qt's own file chooser, as on a desktop without a native one.
        manage.OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
        manage.OpenDialog1->setDirectory(QStringLiteral(RELAYVANE_BUILD_DIR));
        WhenShown(manage.OpenDialog1, [&] {
            QThread::msleep(300); // the folder is read in the background
            QCoreApplication::processEvents();
            Shoot(manage.OpenDialog1, QStringLiteral("file-chooser-") + tag);
            manage.OpenDialog1->reject();
        });
        manage.BtnBrowse->click();
    }
    {
        TWarningMessageForm warning(language);
        const TMessageStrings ms = LoadMessageStrings(language);
        WhenShown(&warning, [&] {
            Shoot(&warning, QStringLiteral("warning-") + tag);
            warning.OKBtn->click();
        });
        warning.ShowMessage(ms.sCannotSetupLocalProxy, QStringLiteral("http://127.0.0.1:8731/faq.php"));
    }
    {
        // A per-site rule that is no host pattern.
        TWarningMessageForm warning(language);
        WhenShown(&warning, [&] {
            Shoot(&warning, QStringLiteral("warning-bad-host-pattern-") + tag);
            warning.OKBtn->click();
        });
        warning.ShowMessage(
            DialogStyle::Text(language, "sBadHostPattern", "%1").arg(QStringLiteral("http://wiki.lan/")),
            QStringLiteral("http://127.0.0.1:8731/faq.php"));
    }
    {
        // The warning of a relay whose port another program holds (a local squid, say).
        TWarningMessageForm warning(language);
        WhenShown(&warning, [&] {
            Shoot(&warning, QStringLiteral("warning-relay-port-busy-") + tag);
            warning.OKBtn->click();
        });
        warning.ShowMessage(
            RelayCannotListenText(language, 3128, QStringLiteral("Address and port are already in use.")),
            QStringLiteral("http://127.0.0.1:8731/faq.php"));
    }
    {
        // The SOCKS5 port of the preferences held by another program (ssh -D, say).
        TWarningMessageForm warning(language);
        WhenShown(&warning, [&] {
            Shoot(&warning, QStringLiteral("warning-socks-port-busy-") + tag);
            warning.OKBtn->click();
        });
        warning.ShowMessage(
            SocksCannotListenText(language, 1080, QStringLiteral("Address and port are already in use.")),
            QStringLiteral("http://127.0.0.1:8731/faq.php"));
    }
}
#endif

INSTANTIATE_TEST_SUITE_P(EnglishRussianGerman, DialogScreens,
                         ::testing::Values(QStringLiteral("english"), QStringLiteral("русский"),
                                           QStringLiteral("deutsch")),
                         [](const ::testing::TestParamInfo<QString> &Info) {
                             return std::string(Info.index == 0 ? "english" : Info.index == 1 ? "russian" : "german");
                         });

} // namespace
