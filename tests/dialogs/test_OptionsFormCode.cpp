// The preferences dialog, driven as a user would: shown, clicked, saved or cancelled, against a
// loopback list service for the country and port choices.

#include "dialogs/DialogStyle.h"
#include "dialogs/OptionsFormCode.h"
#include "platform/ServiceEndpoints.h"
#include "sourcing/DownloadCountryThread.h"
#include "tests/dialogs/DialogsTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace dialogtests;

namespace {

class OptionsDialog : public ::testing::Test {
protected:
    // A service address where nothing listens: the fetch fails at once.
    static QString DownService() { return QStringLiteral("http://127.0.0.1:%1").arg(testsupport::FreeTcpPort()); }

    // Builds the dialog on the fixture's owner and sets the list-service base before show().
    // Showing is what starts the country fetch: the first test finds it running right after Open
    // returns.
    std::unique_ptr<TOptions> Open(const QString &ServiceBase) {
        auto dlg = std::make_unique<TOptions>(Owner);
        dlg->SetServiceBaseUrl(ServiceBase);
        dlg->show();
        return dlg;
    }
    // Polls until the background country fetch has ended, then handles pending events once more so
    // that whatever was queued as the fetch finished reaches the dialog and owner before the
    // caller asserts. The ASSERT_TRUE returns only from this helper, so after a timeout the
    // calling test goes on with the failure recorded.
    static void WaitForFetch(TOptions &Dlg) {
        ASSERT_TRUE(WaitUntil([&] { return !Dlg.CountryFetchRunning(); }));
        QCoreApplication::processEvents();
    }
    // Collects only the message of each recorded warning, in order. Comparisons and failure output
    // then leave out the FAQ link that each warning also carries.
    QStringList WarningTexts() const {
        QStringList out;
        for (const TWarning &w : Owner.Warnings)
            out << w.Msg;
        return out;
    }

    // The owner handed to every dialog in a test. Its Config, Warnings, Calls and kept lists
    // persist across the dialogs one test opens, and several tests rely on that, for example
    // reopening after OK or after Cancel.
    FakeOptionsOwner Owner;
};

// With nothing listening, the connection is refused and the fetch ends quickly. That is enough to
// check both the loading state and the failed state within one test.
TEST_F(OptionsDialog, FirstShowingWithTheServiceDownSaysLoadingThenWarnsAndRefusesOk) {
    auto dlg = Open(DownService());
    // Until the fetch ends both lists are disabled and say so.
    EXPECT_TRUE(dlg->CountryFetchRunning());
    EXPECT_FALSE(dlg->cmbcountry->isEnabled());
    EXPECT_FALSE(dlg->cmbPort->isEnabled());
    EXPECT_EQ(dlg->cmbcountry->placeholderText(), "Loading...");
    EXPECT_EQ(dlg->cmbPort->placeholderText(), "Loading...");
    EXPECT_EQ(dlg->cmbcountry->count(), 0);
    // The rest of the dialog is usable meanwhile.
    EXPECT_TRUE(dlg->cmbType->isEnabled());

    // After the failure there is exactly one warning with the FAQ link. The lists stay disabled
    // because they hold no items, and the owner keeps no country list for a later showing.
    WaitForFetch(*dlg);
    ASSERT_EQ(Owner.Warnings.size(), 1u);
    EXPECT_EQ(Owner.Warnings[0].Msg, "Cannot loading data from server");
    EXPECT_EQ(Owner.Warnings[0].Url, FaqUrl());
    EXPECT_FALSE(dlg->cmbcountry->isEnabled());
    EXPECT_FALSE(dlg->cmbPort->isEnabled());
    EXPECT_TRUE(Owner.CountryList.isEmpty());

    // OK in list-service mode: both messages, one per line; nothing stored, the dialog stays.
    dlg->spnMiniSpeed->setValue(77);
    // In list-service mode OK needs a country and a port, and both are missing because the failed
    // fetch left the lists empty.
    dlg->OKBtn->click();
    ASSERT_EQ(Owner.Warnings.size(), 2u);
    EXPECT_EQ(Owner.Warnings[1].Msg, "Please select a proxy country\nPlease select a proxy port");
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_NE(dlg->result(), QDialog::Accepted);
    // 77 was set just before OK, so a stored 77 would mean the refusal still wrote settings.
    EXPECT_NE(Owner.Config.MiniSpeed(), 77);
    // Calls records the owner actions the dialog triggers, such as LoadProxyClick. Empty means the
    // refused OK started nothing.
    EXPECT_TRUE(Owner.Calls.isEmpty());
}

// kCountryReply yields the countries US and DE and the ports 80 and 8080, as the assertions below
// spell out.
TEST_F(OptionsDialog, ListsArriveOncePerRunAndOnlyTheMissingPortIsReported) {
    FakeCountryService service(kCountryReply);
    Owner.Config.SetCountry(QStringLiteral("de")); // keys match without regard to case
    Owner.Config.SetPort(QStringLiteral("3128"));  // not offered: no selection
    auto dlg = Open(service.Base());
    WaitForFetch(*dlg);
    // A good reply leaves no warning.
    EXPECT_TRUE(Owner.Warnings.empty());
    // The owner keeps both lists as key=text pairs. The later show() reuses them, which is why it
    // makes no second request.
    EXPECT_EQ(Owner.CountryList, (QStringList{"US=United States", "DE=Germany"}));
    EXPECT_EQ(Owner.PortList, (QStringList{"80=80", "8080=8080"}));
    ASSERT_EQ(dlg->cmbcountry->count(), 2);
    EXPECT_EQ(dlg->cmbcountry->itemText(0), "United States");
    // The stored "de" selects the item keyed DE, shown as Germany.
    EXPECT_EQ(dlg->cmbcountry->currentText(), "Germany");
    // Index -1 means no item is selected, because 3128 is not among the offered ports.
    EXPECT_EQ(dlg->cmbPort->currentIndex(), -1);
    EXPECT_TRUE(dlg->cmbcountry->isEnabled());
    EXPECT_TRUE(dlg->cmbPort->isEnabled());

    // Only the port is missing, so the message is a single line, unlike the two-line message when
    // both are missing.
    dlg->OKBtn->click();
    ASSERT_EQ(Owner.Warnings.size(), 1u);
    EXPECT_EQ(Owner.Warnings[0].Msg, "Please select a proxy port");
    EXPECT_TRUE(dlg->isVisible());

    // Index 1 is the 8080 item.
    dlg->cmbPort->setCurrentIndex(1);
    dlg->OKBtn->click();
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_FALSE(dlg->isVisible());
    // The item's key is stored as the list spells it, so "DE" is stored and not the configured
    // "de".
    EXPECT_EQ(Owner.Config.Country(), "DE");
    EXPECT_EQ(Owner.Config.Port(), "8080");
    // An accepted OK triggers exactly one owner action.
    EXPECT_EQ(Owner.Calls, (QStringList{"LoadProxyClick"}));

    // The next showing takes the kept lists: no second request.
    dlg->show();
    // The kept lists are used at once, so no fetch runs and the stored 8080 is selected again.
    EXPECT_FALSE(dlg->CountryFetchRunning());
    EXPECT_EQ(dlg->cmbPort->currentText(), "8080");
    // Requests counts hits on the fake service. It is still 1 after the second showing.
    EXPECT_EQ(service.Requests.load(), 1);
}

TEST_F(OptionsDialog, AFreshConfigurationSavesAnyCountryAndAnyPort) {
    // What the list service answers: its "any" entries first.
    FakeCountryService service("any:Any country\r\nUS:United States\r\n\r\nany:Any port\r\n80:80\r\n");
    // A fresh configuration stores no country and no port, so the dialog must choose the "any"
    // entries itself for OK to pass.
    ASSERT_TRUE(Owner.Config.Country().isEmpty());
    ASSERT_TRUE(Owner.Config.Port().isEmpty());
    auto dlg = Open(service.Base());
    WaitForFetch(*dlg);
    EXPECT_EQ(dlg->cmbcountry->currentText(), "Any country");
    EXPECT_EQ(dlg->cmbPort->currentText(), "Any port");
    dlg->OKBtn->click();
    // On failure the joined warning messages are printed, separated by |.
    EXPECT_TRUE(Owner.Warnings.empty()) << WarningTexts().join(u'|').toStdString();
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    // The key "any" is stored, not the display text "Any country".
    EXPECT_EQ(Owner.Config.Country(), "any");
    EXPECT_EQ(Owner.Config.Port(), "any");
    // The kept lists at the next showing select the same.
    dlg->show();
    EXPECT_EQ(dlg->cmbcountry->currentText(), "Any country");
    EXPECT_EQ(dlg->cmbPort->currentText(), "Any port");
}

TEST_F(OptionsDialog, OpeningGroupsKeepsTheWholeDialogOnTheScreen) {
    auto dlg = Open(DownService());
    // availableGeometry is the part of the screen not taken by panels, and the dialog must lie
    // inside it at every step.
    const QRect area = dlg->screen()->availableGeometry();
    const QRect folded = dlg->frameGeometry();
    // By default only the list-service group is open (see the folding test below), and even this
    // starting size must fit.
    ASSERT_TRUE(area.contains(folded));
    // Open the other two groups, as a user would, one after the other.
    for (QToolButton *icon : {dlg->imgIconFree, dlg->imgIconSettings}) {
        icon->click();
        QCoreApplication::processEvents();
        // The check runs after each click, not only at the end, so a window that overflows and
        // then shrinks back is still caught.
        EXPECT_TRUE(area.contains(dlg->frameGeometry())) << "the buttons are off the screen";
    }
    // Opening groups must make the window taller rather than only squeeze its contents.
    EXPECT_GT(dlg->height(), folded.height());
    EXPECT_TRUE(dlg->OKBtn->isVisible());
    // The fetch against the dead address ends within this test, before the dialog is destroyed.
    WaitForFetch(*dlg);
}

// The free area of common screens (a GNOME top bar of 32 pixels on some), every group open: the
// whole window and its buttons lie within it; groups taller than the room scroll, keeping their
// width; a control that takes the focus below the visible part is scrolled into sight.
TEST_F(OptionsDialog, FitsTheFreeAreaOfCommonScreensWithTheButtonsInSight) {
    // One screen layout per entry. Comparing the cases shows that the dialog with every group open
    // is taller than 768 pixels and no taller than 800: the 1280x768 area scrolls and the 1280x800
    // area does not.
    struct {
        const char *Screen;
        // The free area the dialog fits itself into, given through DialogStyle::AreaProperty, so
        // each case runs the same on any test display.
        QRect Area;
        // Whether the groups' vertical scroll bar must show in this area.
        bool Scrolls;
        bool LastEditBelow; // the last edit starts out of sight
    } cases[] = {
        {"1920x1080 with a top bar", {0, 32, 1920, 1048}, false, false},
        {"1280x800 with a top bar", {0, 32, 1280, 768}, true, true},
        {"1280x800 with no panel", {0, 0, 1280, 800}, false, false},
        {"1366x768 with a top bar", {0, 32, 1366, 736}, true, true},
        {"1280x720 with a bottom panel", {0, 0, 1280, 672}, true, true},
        {"1024x600 with a top bar", {0, 32, 1024, 568}, true, true},
        {"a second screen, 1024x600, right of the first", {1280, 0, 1024, 600}, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Screen);
        // All three groups are set open in the config before the dialog is built, so each case
        // starts from the tallest layout.
        Owner.Config.SetGroupBoxVIPState(true);
        Owner.Config.SetGroupBoxFreeState(true);
        Owner.Config.SetGroupBoxSettingsState(true);
        auto dlg = std::make_unique<TOptions>(Owner);
        dlg->SetServiceBaseUrl(DownService());
        // Set before show(), so the first placement already uses this area.
        dlg->setProperty(DialogStyle::AreaProperty, c.Area);
        dlg->show();
        QCoreApplication::processEvents();

        const QRect frame = dlg->frameGeometry();
        // On failure the frame's top and height are printed.
        EXPECT_TRUE(c.Area.contains(frame)) << frame.y() << "+" << frame.height();
        // Both buttons are checked in global coordinates: they must lie inside the free area and
        // inside the window frame.
        for (QPushButton *b : {dlg->OKBtn, dlg->btnClearHistory}) {
            EXPECT_TRUE(b->isVisible());
            // mapToGlobal of the button's origin gives its top-left on the screen. The rectangle
            // then takes the button's own size.
            const QRect onScreen(b->mapToGlobal(QPoint(0, 0)), b->size());
            EXPECT_TRUE(c.Area.contains(onScreen)) << b->objectName().toStdString();
            EXPECT_TRUE(frame.contains(onScreen)) << b->objectName().toStdString();
        }

        QScrollArea *scroll = dlg->GroupsScroll;
        QWidget *pane = scroll->widget();
        // The vertical bar shows exactly when the case expects scrolling.
        EXPECT_EQ(scroll->verticalScrollBar()->isVisible(), c.Scrolls);
        // The horizontal bar never shows in any case.
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
        // Nothing is squeezed: the groups get the width they ask for, scroll bar or not.
        EXPECT_EQ(scroll->viewport()->width(), pane->sizeHint().width());
        // minimumSizeHint is the least width each group needs, so no group is narrower than its
        // contents.
        for (QGroupBox *g : {dlg->GroupBoxVIP, dlg->GroupBoxOther, dlg->GroupBoxSettings})
            EXPECT_GE(g->width(), g->minimumSizeHint().width()) << g->objectName().toStdString();
        if (!c.Scrolls) {
            // As it has always looked: the groups whole, without a scroll bar.
            EXPECT_EQ(scroll->height(), pane->height());
            EXPECT_EQ(scroll->viewport()->height(), pane->sizeHint().height());
        } else {
            // When scrolling, the viewport is shorter than the pane's preferred height, which is
            // what makes the bar needed.
            EXPECT_LT(scroll->viewport()->height(), pane->sizeHint().height());
            // The last edit of the settings lies below the visible part until it takes the
            // focus; then it is in sight, and the first control again when it is focused.
            const auto inSight = [&](QWidget *w) {
                // Maps the widget's top-left into viewport coordinates. Only a widget wholly
                // inside the viewport counts as in sight; one that is partly hidden does not.
                const QRect r(w->mapTo(scroll->viewport(), QPoint(0, 0)), w->size());
                return scroll->viewport()->rect().contains(r);
            };
            // Focus changes that scroll the pane are asserted below, so the window is first made
            // active and the wait for activation must succeed.
            dlg->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
            // Before any focus change the pane is scrolled to the top.
            EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
            // In every scrolling case the last edit starts hidden, since Scrolls and LastEditBelow
            // agree in each row.
            EXPECT_EQ(inSight(dlg->eProxyNeverFor), !c.LastEditBelow)
                << scroll->viewport()->height() << " of " << pane->sizeHint().height();
            // A Tab-style focus change on the hidden edit must scroll it fully into the viewport.
            dlg->eProxyNeverFor->setFocus(Qt::TabFocusReason);
            QCoreApplication::processEvents();
            EXPECT_TRUE(inSight(dlg->eProxyNeverFor));
            // Focusing the first radio button takes the pane back to the top, scroll value 0.
            dlg->RatioBtn1->setFocus(Qt::ShortcutFocusReason);
            QCoreApplication::processEvents();
            EXPECT_TRUE(inSight(dlg->RatioBtn1));
            EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);
            // Folding the groups gives the room back: no scroll bar, a shorter window.
            const int tall = dlg->height();
            // Folds the list-service and settings groups and leaves the other group open.
            for (QToolButton *icon : {dlg->imgIconVIP, dlg->imgIconSettings})
                icon->click();
            QCoreApplication::processEvents();
            EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
            EXPECT_LT(dlg->height(), tall);
            EXPECT_TRUE(c.Area.contains(dlg->frameGeometry()));
        }
        // Hidden first, then the fetch started by show() is awaited before the next case builds a
        // new dialog on the same owner.
        dlg->hide();
        WaitForFetch(*dlg);
    }
}

TEST(DialogPlacement, MovesUpAndLeftJustEnough) {
    const QRect area(0, 0, 1280, 800);
    // Worked cases in the 1280x800 area. Frame 264+673 ends at 937, so y becomes 800-673=127.
    // Frame 900+585 ends at 1485, so x becomes 1280-585=695. A 900-high frame cannot fit, so its
    // top is kept at 0. Negative coordinates move in to 0,0.
    struct {
        QRect Frame, Expected;
    } cases[] = {
        {{100, 100, 585, 400}, {100, 100, 585, 400}}, // inside: stays
        {{347, 264, 585, 673}, {347, 127, 585, 673}}, // grown below the bottom: up just enough
        {{900, 50, 585, 300}, {695, 50, 585, 300}},   // past the right edge: left just enough
        {{100, 100, 585, 900}, {100, 0, 585, 900}},   // taller than the screen: the top stays in
        {{-30, -10, 200, 100}, {0, 0, 200, 100}},     // above and left of the area
    };
    // The frame's y is printed on failure.
    for (const auto &c : cases)
        EXPECT_EQ(DialogStyle::PlaceWithin(c.Frame, area), c.Expected) << c.Frame.y();
    // A second screen to the right of the first.
    EXPECT_EQ(DialogStyle::PlaceWithin(QRect(3100, 500, 400, 400), QRect(1280, 0, 1920, 1080)),
              QRect(2800, 500, 400, 400));
}

TEST_F(OptionsDialog, ListsFetchedWhileTheCustomUrlIsChosenStayDisabled) {
    FakeCountryService service(kCountryReply);
    // In custom-URL mode the fetch still fills the lists, but the mode keeps them disabled.
    Owner.Config.SetUseListService(false);
    auto dlg = Open(service.Base());
    WaitForFetch(*dlg);
    // Both countries arrived despite the mode.
    EXPECT_EQ(dlg->cmbcountry->count(), 2);
    EXPECT_FALSE(dlg->cmbcountry->isEnabled());
    // Switching to the list service enables them now that they hold items.
    dlg->RatioBtn1->click();
    EXPECT_TRUE(dlg->cmbcountry->isEnabled());
    // RatioBtn1 and RatioBtn2 exclude each other, and the custom URL edit follows RatioBtn2.
    EXPECT_FALSE(dlg->RatioBtn2->isChecked());
    EXPECT_FALSE(dlg->EditCustomURL->isEnabled());
}

TEST_F(OptionsDialog, CustomUrlIsProbedBeforeAnythingIsStored) {
    FakeCountryService service(kCountryReply);
    // One custom URL per row, and whether probing it lets the dialog accept.
    struct TCase {
        const char *Name;
        QString Url;
        bool Accepted;
    } cases[] = {
        {"default text", QStringLiteral("http://"), false},
        {"unknown scheme", QStringLiteral("notascheme://list"), false},
        {"error status", service.Base() + QStringLiteral("/missing.txt"), false},
        {"nobody listening", DownService() + QStringLiteral("/list.txt"), false},
        {"a list", service.Base() + QStringLiteral("/list.txt"), true},
    };
    // A stored country and port that the empty lists cannot select. They must survive an accepted
    // custom-URL save.
    Owner.Config.SetCountry(QStringLiteral("FR"));
    Owner.Config.SetPort(QStringLiteral("3128"));
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        // Resets the owner before each row, so the assertions see only this row's warnings, calls
        // and stored URL.
        Owner.Warnings.clear();
        Owner.Calls.clear();
        // A known old URL, so a row that stores nothing can be told apart from one that stores its
        // own URL.
        Owner.Config.SetCustomURL(QStringLiteral("http://old.example/"));
        // The lists are never fetched here: custom-URL mode does not need them.
        auto dlg = Open(DownService());
        // Switches to custom-URL mode, which disables the list-service type box and enables the
        // URL edit.
        dlg->RatioBtn2->click();
        EXPECT_FALSE(dlg->cmbType->isEnabled());
        EXPECT_TRUE(dlg->EditCustomURL->isEnabled());
        dlg->EditCustomURL->setText(c.Url);
        // ssClick is called directly instead of clicking OK. The probe finishes within this call,
        // since the results are asserted right after it.
        dlg->ssClick();
        if (c.Accepted) {
            EXPECT_EQ(dlg->result(), QDialog::Accepted);
            EXPECT_FALSE(Owner.Config.UseListService());
            // Only the accepted row stores its URL and leaves list-service mode.
            EXPECT_EQ(Owner.Config.CustomURL(), c.Url);
            // Without a selection the stored country and port stay.
            EXPECT_EQ(Owner.Config.Country(), "FR");
            EXPECT_EQ(Owner.Config.Port(), "3128");
            EXPECT_EQ(Owner.Calls, (QStringList{"LoadProxyClick"}));
        } else {
            // Each refused URL gives the same warning with the FAQ link, keeps the dialog open and
            // stores nothing.
            EXPECT_TRUE(dlg->isVisible());
            ASSERT_FALSE(Owner.Warnings.empty());
            EXPECT_EQ(Owner.Warnings.back().Msg, "Custom URL is not valid");
            EXPECT_EQ(Owner.Warnings.back().Url, FaqUrl());
            EXPECT_EQ(Owner.Config.CustomURL(), "http://old.example/");
            EXPECT_TRUE(Owner.Config.UseListService());
            EXPECT_TRUE(Owner.Calls.isEmpty());
        }
        // The fetch is awaited before the next row builds a new dialog on the same owner.
        WaitForFetch(*dlg);
    }
}

TEST_F(OptionsDialog, UnknownStoredLanguageAndBrowserShowTheFirstItemAndOkStoresIt) {
    Owner.Config.SetLanguage(QStringLiteral("klingon"));
    Owner.Config.SetBrowser(QStringLiteral("netscape navigator"));
    // Custom-URL mode with a URL that answers, so ssClick accepts without needing the country
    // lists.
    Owner.Config.SetUseListService(false);
    FakeCountryService service(kCountryReply);
    Owner.Config.SetCustomURL(service.Base() + QStringLiteral("/list.txt"));
    auto dlg = Open(service.Base());
    // An unknown stored language or browser matches no item, so each box shows its first item.
    EXPECT_EQ(dlg->cmbLanguage->currentText(), "english");
    EXPECT_EQ(dlg->cmbBrowser->currentText(), "all browsers");
    // The first items are then stored, since OK stores what the boxes show.
    dlg->ssClick();
    ASSERT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_EQ(Owner.Config.Language(), "english");
    EXPECT_EQ(Owner.Config.Browser(), "all browsers");
    // The browser changed: the old one is restored before the new one is set up.
    EXPECT_EQ(Owner.Calls, (QStringList{"RestoreBrowser(0) with netscape navigator",
                                        "SetupBrowser(0) with all browsers", "LoadProxyClick"}));
    // The fetch is awaited before the dialog is destroyed.
    WaitForFetch(*dlg);
}

TEST_F(OptionsDialog, ChangingOnlyTheLanguageLeavesTheBrowserAlone) {
    FakeCountryService service(kCountryReply);
    Owner.Config.SetCountry(QStringLiteral("US"));
    Owner.Config.SetPort(QStringLiteral("80"));
    Owner.Config.SetBrowser(QStringLiteral("mozilla firefox"));
    auto dlg = Open(service.Base());
    WaitForFetch(*dlg);
    // Only the language box changes. The browser box still shows the stored browser.
    dlg->cmbLanguage->setCurrentText(QStringLiteral("deutsch"));
    dlg->OKBtn->click();
    ASSERT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_EQ(Owner.Config.Language(), "deutsch");
    EXPECT_EQ(Owner.Config.Browser(), "mozilla firefox");
    // An unchanged browser leads to no RestoreBrowser or SetupBrowser call, only LoadProxyClick.
    EXPECT_EQ(Owner.Calls, (QStringList{"LoadProxyClick"}));
}

// "Start with the desktop" is the user's autostart entry itself, not a value of config.cfg: the
// box shows what the autostart folder holds when the dialog opens, OK writes or removes the
// entry, and Cancel leaves it alone.
TEST_F(OptionsDialog, StartWithTheDesktopWritesAndRemovesTheAutostartEntry) {
    FakeCountryService service(kCountryReply);
    Owner.Config.SetCountry(QStringLiteral("US"));
    Owner.Config.SetPort(QStringLiteral("80"));
    QTemporaryDir home;
    // The entry is placed inside a temporary home, so the test never touches the user's real
    // autostart folder.
    const QString entry = home.filePath(QStringLiteral(".config/autostart/org.relayvane.Relayvane.desktop"));
    // Each reopening builds a new dialog, so the box state must be read from the entry on disk and
    // not from the last dialog.
    auto open = [&] {
        auto dlg = std::make_unique<TOptions>(Owner);
        dlg->SetServiceBaseUrl(service.Base());
        // Passes the entry path and the program path that the entry's Exec line must start.
        dlg->SetAutostart(entry, QStringLiteral("/opt/Relay Vane/relayvane"));
        dlg->show();
        WaitForFetch(*dlg);
        return dlg;
    };
    auto dlg = open();
    EXPECT_FALSE(dlg->cbStartWithDesktop->isChecked());
    dlg->cbStartWithDesktop->click();
    // reject() is Cancel. The ticked box must write nothing.
    dlg->reject();
    EXPECT_FALSE(QFileInfo::exists(entry)) << "Cancel writes nothing";

    dlg = open();
    EXPECT_FALSE(dlg->cbStartWithDesktop->isChecked()) << "the box follows the folder, not the last click";
    // Ticking and then OK writes the entry, creating its folders.
    dlg->cbStartWithDesktop->click();
    dlg->OKBtn->click();
    ASSERT_EQ(dlg->result(), QDialog::Accepted);
    const QByteArray text = testsupport::ReadFile(entry);
    // The program path holds a space, so Exec quotes it and appends --autostart.
    EXPECT_TRUE(text.contains("Exec=\"/opt/Relay Vane/relayvane\" --autostart\n")) << text.toStdString();
    EXPECT_TRUE(text.contains("Icon=org.relayvane.Relayvane\n")) << text.toStdString();

    dlg = open();
    // The existing entry makes the box start ticked.
    EXPECT_TRUE(dlg->cbStartWithDesktop->isChecked());
    // Unticking and then OK removes the entry, with no warning.
    dlg->cbStartWithDesktop->click();
    dlg->OKBtn->click();
    EXPECT_FALSE(QFileInfo::exists(entry));
    EXPECT_TRUE(Owner.Warnings.empty());
}

TEST_F(OptionsDialog, AnAutostartEntryThatCannotBeWrittenIsSaidAndTheRestIsStored) {
    FakeCountryService service(kCountryReply);
    Owner.Config.SetCountry(QStringLiteral("US"));
    Owner.Config.SetPort(QStringLiteral("80"));
    QTemporaryDir home;
    // A plain file occupies the autostart path, so the folder for the entry cannot be created.
    testsupport::WriteFile(home.filePath(QStringLiteral("autostart")), QByteArray("not a folder"));
    auto dlg = std::make_unique<TOptions>(Owner);
    dlg->SetServiceBaseUrl(service.Base());
    dlg->SetAutostart(home.filePath(QStringLiteral("autostart/org.relayvane.Relayvane.desktop")),
                      QStringLiteral("/usr/bin/relayvane"));
    dlg->show();
    WaitForFetch(*dlg);
    // Ticks the box so OK must try to write the entry. MiniSpeed is changed as well, to show that
    // the other settings still save.
    dlg->cbStartWithDesktop->click();
    dlg->spnMiniSpeed->setValue(77);
    dlg->OKBtn->click();
    ASSERT_EQ(Owner.Warnings.size(), 1u);
    // The sentence in the user's language, the system's detail (the folder it could not make) in it.
    EXPECT_TRUE(Owner.Warnings[0].Msg.startsWith(QStringLiteral("Relayvane could not change whether it starts with the desktop")))
        << Owner.Warnings[0].Msg.toStdString();
    EXPECT_TRUE(Owner.Warnings[0].Msg.contains(QStringLiteral("autostart"))) << Owner.Warnings[0].Msg.toStdString();
    // The failed entry does not stop the rest: MiniSpeed is stored and the dialog is accepted.
    EXPECT_EQ(Owner.Config.MiniSpeed(), 77);
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
}

TEST_F(OptionsDialog, OkAlwaysStoresPostGetAnyAndMaxPing15AndEveryBoundValue) {
    FakeCountryService service(kCountryReply);
    TProgramConfig &c = Owner.Config;
    // These two values are expected to be replaced on OK by "any" and 15, whatever was stored.
    c.SetSupportPostGet(QStringLiteral("yes"));
    c.SetMaxPing(99);
    c.SetCountry(QStringLiteral("US"));
    c.SetPort(QStringLiteral("8080"));
    c.SetProxyType(QStringLiteral("elite"));
    c.SetSupportSSL(QStringLiteral("no"));
    // Every number lies inside the range its spin box allows (see the range table below), so none
    // is clamped on the way in or out.
    c.SetMiniSpeed(42);
    c.SetMiniUptime(55);
    c.SetMiniUptimeHr(200);
    c.SetTimeInteval(300);
    c.SetAutoDownloadProxy(true);
    c.SetAutoDownloadInterval(30000);
    c.SetAutoChangeProxy(true);
    c.SetAutoChangeInterval(7);
    c.SetRemoveProxyOnSwitch(true);
    // stPort shows as index 1 of CmbSort.
    c.SetSortOption(TProxyCollection::stPort);
    c.SetKeepHistory(true);
    c.SetKeepHistoryHours(700);
    c.SetUseLocalProxy(true);
    // The local proxy keeps its user, password and port verbatim.
    c.SetLocalProxyIp(QStringLiteral("user:pass@10.0.0.9:3128"));
    c.SetLanguage(QStringLiteral("español"));
    c.SetBrowser(QStringLiteral("opera browser"));
    c.SetSort(true);
    // Country US and port 8080 are both offered by kCountryReply, so OK passes the list-service
    // check.
    auto dlg = Open(service.Base());
    WaitForFetch(*dlg);
    // Shown as stored...
    EXPECT_EQ(dlg->cmbType->currentText(), "elite");
    EXPECT_EQ(dlg->spnAutoDownload->value(), 30000);
    // Each enabled control follows its stored mark: auto download, sort and local proxy are all on
    // here.
    EXPECT_TRUE(dlg->spnAutoDownload->isEnabled());
    EXPECT_EQ(dlg->CmbSort->currentIndex(), 1);
    EXPECT_TRUE(dlg->CmbSort->isEnabled());
    EXPECT_TRUE(dlg->eLocalProxyServer->isEnabled());
    dlg->OKBtn->click();
    ASSERT_EQ(dlg->result(), QDialog::Accepted);
    // ...and stored back unchanged, except the two values the dialog always sets.
    EXPECT_EQ(c.SupportPostGet(), "any");
    EXPECT_EQ(c.MaxPing(), 15);
    EXPECT_EQ(c.Country(), "US");
    EXPECT_EQ(c.Port(), "8080");
    EXPECT_EQ(c.ProxyType(), "elite");
    EXPECT_EQ(c.SupportSSL(), "no");
    EXPECT_EQ(c.MiniSpeed(), 42);
    EXPECT_EQ(c.MiniUptime(), 55);
    EXPECT_EQ(c.MiniUptimeHr(), 200);
    EXPECT_EQ(c.TimeInteval(), 300);
    EXPECT_TRUE(c.UseListService());
    EXPECT_TRUE(c.AutoDownloadProxy());
    EXPECT_EQ(c.AutoDownloadInterval(), 30000);
    EXPECT_TRUE(c.AutoChangeProxy());
    EXPECT_EQ(c.AutoChangeInterval(), 7);
    EXPECT_TRUE(c.RemoveProxyOnSwitch());
    EXPECT_EQ(c.SortOption(), TProxyCollection::stPort);
    EXPECT_TRUE(c.KeepHistory());
    EXPECT_EQ(c.KeepHistoryHours(), 700);
    EXPECT_TRUE(c.UseLocalProxy());
    EXPECT_EQ(c.LocalProxyIp(), "user:pass@10.0.0.9:3128");
    EXPECT_EQ(c.Language(), "español");
    EXPECT_EQ(c.Browser(), "opera browser");
    EXPECT_TRUE(c.Sort());
}

TEST_F(OptionsDialog, PerSiteRulesAreShownOnePerLineAndStoredAsTyped) {
    FakeCountryService service(kCountryReply);
    // Stored as a list, the entries are shown in one edit joined by ", ".
    Owner.Config.SetUseProxyOnlyFor({QStringLiteral("example.com"), QStringLiteral("10.0.0.0/8")});
    auto dlg = Open(service.Base());
    WaitForFetch(*dlg);
    EXPECT_EQ(dlg->eProxyOnlyFor->text(), "example.com, 10.0.0.0/8");
    EXPECT_EQ(dlg->eProxyNeverFor->text(), "");
    EXPECT_EQ(dlg->lblProxyOnlyFor->text(), "Use the proxy only for");
    EXPECT_EQ(dlg->lblProxyNeverFor->text(), "Never use the proxy for");
    // Commas, semicolons and blanks all separate; empty entries are dropped; each entry keeps its text.
    dlg->eProxyOnlyFor->setText(QStringLiteral(" , "));
    // Leading blanks, an empty entry between two commas and a semicolon all vanish. The wildcard,
    // the capitals and the non-ASCII letters are kept as typed.
    dlg->eProxyNeverFor->setText(QStringLiteral(" intranet.lan,,*.Example.org, 192.168.0.0/16; bücher.de "));
    dlg->OKBtn->click();
    ASSERT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_TRUE(Owner.Config.UseProxyOnlyFor().isEmpty());
    EXPECT_EQ(Owner.Config.NeverUseProxyFor(),
              QStringList({QStringLiteral("intranet.lan"), QStringLiteral("*.Example.org"),
                           QStringLiteral("192.168.0.0/16"), QStringLiteral("bücher.de")}));
    EXPECT_TRUE(Owner.Warnings.empty());
    // Reopening shows the saved list joined again with ", ".
    dlg->show();
    EXPECT_EQ(dlg->eProxyNeverFor->text(), "intranet.lan, *.Example.org, 192.168.0.0/16, bücher.de");
}

TEST_F(OptionsDialog, ABadHostPatternIsNamedShownAndNothingIsStored) {
    FakeCountryService service(kCountryReply);
    // Old values that a refused OK must leave untouched.
    Owner.Config.SetNeverUseProxyFor({QStringLiteral("old.lan")});
    Owner.Config.SetMiniSpeed(10);
    // The same check runs in two languages, since the warning text is translated.
    for (const char *language : {"english", "deutsch"}) {
        Owner.Warnings.clear();
        Owner.Calls.clear();
        Owner.Config.SetLanguage(QLatin1String(language));
        Owner.Config.SetGroupBoxSettingsState(false); // the lists are folded away
        auto dlg = Open(service.Base());
        WaitForFetch(*dlg);
        dlg->spnMiniSpeed->setValue(90);
        dlg->eProxyOnlyFor->setText(QStringLiteral("good.example"));
        dlg->eProxyNeverFor->setText(QStringLiteral("intranet.lan, http://wiki.lan/start, example.com:8080"));
        dlg->OKBtn->click();
        EXPECT_NE(dlg->result(), QDialog::Accepted) << language;
        EXPECT_TRUE(dlg->isVisible());
        // Nothing stored, nothing started, the typed text kept for mending.
        EXPECT_EQ(Owner.Config.NeverUseProxyFor(), QStringList{QStringLiteral("old.lan")});
        EXPECT_TRUE(Owner.Config.UseProxyOnlyFor().isEmpty());
        EXPECT_EQ(Owner.Config.MiniSpeed(), 10);
        EXPECT_TRUE(Owner.Calls.isEmpty()) << Owner.Calls.join(u',').toStdString();
        // The typed text stays in the edit for mending.
        EXPECT_EQ(dlg->eProxyNeverFor->text(), "intranet.lan, http://wiki.lan/start, example.com:8080");
        // One warning that names the first bad entry in the dialog's language.
        ASSERT_EQ(Owner.Warnings.size(), 1u) << language;
        // The expected text comes from the dialog's own text table for this language, with %1
        // filled by the bad entry.
        const QString expected = DialogStyle::Text(QLatin1String(language), "sBadHostPattern", "")
                                     .arg(QStringLiteral("http://wiki.lan/start"));
        EXPECT_EQ(Owner.Warnings[0].Msg.toStdString(), expected.toStdString());
        EXPECT_TRUE(expected.contains(QStringLiteral("10.0.0.0/8")));
        // The group opened and the entry is selected, ready to be mended.
        EXPECT_TRUE(Owner.Config.GroupBoxSettingsState());
        EXPECT_TRUE(dlg->eProxyNeverFor->isVisible());
        // The bad entry is selected in the edit.
        EXPECT_EQ(dlg->eProxyNeverFor->selectedText(), "http://wiki.lan/start");
        // Mended, it saves.
        dlg->eProxyNeverFor->setText(QStringLiteral("intranet.lan wiki.lan"));
        dlg->OKBtn->click();
        EXPECT_EQ(dlg->result(), QDialog::Accepted);
        EXPECT_EQ(Owner.Config.NeverUseProxyFor(),
                  QStringList({QStringLiteral("intranet.lan"), QStringLiteral("wiki.lan")}));
        EXPECT_EQ(Owner.Config.UseProxyOnlyFor(), QStringList{QStringLiteral("good.example")});
        // Restores the old values for the next language.
        Owner.Config.SetNeverUseProxyFor({QStringLiteral("old.lan")});
        Owner.Config.SetUseProxyOnlyFor({});
        Owner.Config.SetMiniSpeed(10);
    }
}

TEST_F(OptionsDialog, TheFailoverBoxShowsTheSettingAndOkStoresIt) {
    FakeCountryService service(kCountryReply);
    TProgramConfig &c = Owner.Config;
    c.SetCountry(QStringLiteral("US"));
    c.SetPort(QStringLiteral("8080"));
    // Both starting states are checked, and each click flips the stored value.
    for (const bool stored : {true, false}) {
        SCOPED_TRACE(stored);
        c.SetFailover(stored);
        auto dlg = Open(service.Base());
        WaitForFetch(*dlg);
        EXPECT_EQ(dlg->cbFailover->isChecked(), stored);
        // The failover box is enabled in both states.
        EXPECT_TRUE(dlg->cbFailover->isEnabled());
        dlg->cbFailover->click();
        dlg->OKBtn->click();
        ASSERT_EQ(dlg->result(), QDialog::Accepted);
        EXPECT_EQ(c.Failover(), !stored);
    }
}

TEST_F(OptionsDialog, TheSocksPortRowShowsTheSettingAndOkStoresIt) {
    FakeCountryService service(kCountryReply);
    TProgramConfig &c = Owner.Config;
    c.SetCountry(QStringLiteral("US"));
    c.SetPort(QStringLiteral("8080"));
    // One row per case: the stored port, the mark and spin value shown, an edit applied before OK,
    // and the port OK stores. A stored 0 means off.
    const struct {
        int Stored;
        bool Ticked;
        int Shown;
        // Runs against the open dialog between showing and OK.
        std::function<void(TOptions &)> Edit;
        int Saved;
    } cases[] = {
        // Off: the box unticked, the spin box offering 1080 but disabled; ticking it takes 1080.
        {0, false, 1080, [](TOptions &) {}, 0},
        {0, false, 1080, [](TOptions &D) { D.cbSocksPort->click(); }, 1080},
        // On: shown and kept, changed by the arrows or by typing, or switched off.
        {9050, true, 9050, [](TOptions &) {}, 9050},
        {9050, true, 9050, [](TOptions &D) { D.spnSocksPort->stepUp(); }, 9051},
        {9050, true, 9050,
         [](TOptions &D) {
             // Selects the current text so the typed digits replace it. keyClicks sends real key
             // events, so the entry goes through the spin box's own input handling.
             D.spnSocksPort->selectAll();
             QTest::keyClicks(D.spnSocksPort, QStringLiteral("40000"));
         },
         40000},
        {9050, true, 9050, [](TOptions &D) { D.cbSocksPort->click(); }, 0},
        // A port below 1024 set with relayvane-cli is shown as it is and not raised by OK.
        {900, true, 900, [](TOptions &) {}, 900},
        // A port the relay would not open shows as none.
        {70000, false, 1080, [](TOptions &) {}, 0},
        {-5, false, 1080, [](TOptions &) {}, 0},
    };
    for (const auto &k : cases) {
        // Both the stored and the expected port are traced, because several rows share a stored
        // value.
        SCOPED_TRACE(k.Stored);
        SCOPED_TRACE(k.Saved);
        c.SetSocksPort(k.Stored);
        auto dlg = Open(service.Base());
        WaitForFetch(*dlg);
        EXPECT_EQ(dlg->cbSocksPort->isChecked(), k.Ticked);
        EXPECT_EQ(dlg->spnSocksPort->value(), k.Shown);
        // The spin box is enabled only while the mark is ticked.
        EXPECT_EQ(dlg->spnSocksPort->isEnabled(), k.Ticked);
        EXPECT_EQ(dlg->cbSocksPort->text(), "SOCKS5 proxy for other programs on port");
        k.Edit(*dlg);
        // That rule must still hold after each edit.
        EXPECT_EQ(dlg->spnSocksPort->isEnabled(), dlg->cbSocksPort->isChecked());
        dlg->OKBtn->click();
        ASSERT_EQ(dlg->result(), QDialog::Accepted);
        EXPECT_EQ(c.SocksPort(), k.Saved);
        // No row produces a warning.
        EXPECT_TRUE(Owner.Warnings.empty());
    }
}

TEST_F(OptionsDialog, TheRelaysOwnPortIsRefusedForSocksAndNothingIsStored) {
    FakeCountryService service(kCountryReply);
    TProgramConfig &c = Owner.Config;
    c.SetCountry(QStringLiteral("US"));
    c.SetPort(QStringLiteral("8080"));
    c.SetMiniSpeed(10);
    // The relay's default port, and one set with RELAYVANE_RELAY_PORT.
    const struct {
        const char *Language;
        int Relay;
    } cases[] = {{"english", 3128}, {"deutsch", 8118}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.Language);
        Owner.Warnings.clear();
        Owner.Calls.clear();
        // The relay port the dialog compares the SOCKS port against. Each row uses a different
        // one.
        Owner.Relay = k.Relay;
        c.SetLanguage(QLatin1String(k.Language));
        // A valid stored port, so a refused OK can be shown to keep it.
        c.SetSocksPort(1080);
        c.SetGroupBoxSettingsState(false); // the row is folded away
        auto dlg = Open(service.Base());
        WaitForFetch(*dlg);
        dlg->spnMiniSpeed->setValue(90);
        // Sets the spin box to exactly the relay's port, which OK must refuse.
        dlg->spnSocksPort->setValue(k.Relay);
        dlg->OKBtn->click();
        EXPECT_NE(dlg->result(), QDialog::Accepted);
        EXPECT_TRUE(dlg->isVisible());
        // Nothing stored, nothing started.
        EXPECT_EQ(c.SocksPort(), 1080);
        // MiniSpeed was changed to 90, yet 10 remains: nothing is stored.
        EXPECT_EQ(c.MiniSpeed(), 10);
        EXPECT_TRUE(Owner.Calls.isEmpty()) << Owner.Calls.join(u',').toStdString();
        // One warning naming the port in the dialog's language; the row in sight and focused.
        ASSERT_EQ(Owner.Warnings.size(), 1u);
        // The text comes from the dialog's text table in this language, with %1 filled by the
        // relay port.
        const QString expected = DialogStyle::Text(QLatin1String(k.Language), "sSocksPortIsRelayPort", "").arg(k.Relay);
        EXPECT_EQ(Owner.Warnings[0].Msg.toStdString(), expected.toStdString());
        EXPECT_TRUE(expected.contains(QString::number(k.Relay)));
        // The folded settings group is opened, and the spin box gets the focus.
        EXPECT_TRUE(c.GroupBoxSettingsState());
        EXPECT_TRUE(dlg->spnSocksPort->isVisible());
        EXPECT_EQ(dlg->focusWidget(), dlg->spnSocksPort);
        // Unticked, the port does not matter; another port saves too.
        dlg->cbSocksPort->click();
        dlg->OKBtn->click();
        EXPECT_EQ(dlg->result(), QDialog::Accepted);
        EXPECT_EQ(c.SocksPort(), 0);
        EXPECT_EQ(c.MiniSpeed(), 90);
        // Resets MiniSpeed before the same dialog is shown again.
        c.SetMiniSpeed(10);
        dlg->show();
        WaitForFetch(*dlg);
        // The stored 0 shows the box unticked, so it is ticked again before a port one above the
        // relay is set.
        dlg->cbSocksPort->click();
        dlg->spnSocksPort->setValue(k.Relay + 1);
        dlg->OKBtn->click();
        EXPECT_EQ(dlg->result(), QDialog::Accepted);
        EXPECT_EQ(c.SocksPort(), k.Relay + 1);
        // Still the one warning from the refused OK: the accepted saves added none.
        EXPECT_EQ(Owner.Warnings.size(), 1u);
        c.SetMiniSpeed(10);
    }
}

TEST_F(OptionsDialog, EditsAreDroppedByCancelButHistoryClearingIsNot) {
    // An entry in the banned-proxy history, so clearing it can be seen.
    Owner.Config.BanedProxy()->Add(QStringLiteral("1.2.3.4:80=45000.5"));
    Owner.Config.SetMiniSpeed(10);
    auto dlg = Open(DownService());
    dlg->spnMiniSpeed->setValue(90);
    // Clearing the history acts on the config at once, not on OK.
    dlg->btnClearHistory->click();
    dlg->reject();
    // Cancel did not bring the cleared entry back.
    EXPECT_EQ(Owner.Config.BanedProxy()->Count(), 0);
    EXPECT_EQ(Owner.Config.MiniSpeed(), 10);
    WaitForFetch(*dlg);
    dlg->show();
    // Showing the dialog again reloads the stored 10, dropping the cancelled 90.
    EXPECT_EQ(dlg->spnMiniSpeed->value(), 10);
}

TEST_F(OptionsDialog, EachMarkEnablesItsControlAndTheSpinEditsTakeNoTyping) {
    auto dlg = Open(DownService());
    // Each mark paired with the control it enables.
    const std::pair<QCheckBox *, QWidget *> pairs[] = {{dlg->cbAutoDownload, dlg->spnAutoDownload},
                                                       {dlg->cbAutoSwitch, dlg->spnAutoChange},
                                                       {dlg->cbKeepHistory, dlg->spnHours},
                                                       {dlg->cbLocalProxy, dlg->eLocalProxyServer},
                                                       {dlg->cbSocksPort, dlg->spnSocksPort},
                                                       {dlg->RatioGroupSort, dlg->CmbSort}};
    // The starting state may be ticked or not. Two clicks must follow it there and back.
    for (const auto &[mark, control] : pairs) {
        SCOPED_TRACE(mark->objectName().toStdString());
        const bool before = mark->isChecked();
        EXPECT_EQ(control->isEnabled(), before);
        mark->click();
        EXPECT_EQ(control->isEnabled(), !before);
        mark->click();
        EXPECT_EQ(control->isEnabled(), before);
    }
    // The line edits of these spin boxes are read-only, so their values change only by the arrows.
    for (QSpinBox *s : {dlg->spnMiniSpeed, dlg->spnMiniUptime, dlg->spnMiniUptimeHr, dlg->spnIntaval,
                        dlg->spnAutoDownload, dlg->spnAutoChange, dlg->spnHours})
        EXPECT_TRUE(s->findChild<QLineEdit *>()->isReadOnly()) << s->objectName().toStdString();
    // A port is typed.
    EXPECT_FALSE(dlg->spnSocksPort->findChild<QLineEdit *>()->isReadOnly());
    // The allowed range of each spin box.
    const std::tuple<QSpinBox *, int, int> ranges[] = {{dlg->spnMiniSpeed, 0, 100},      {dlg->spnMiniUptime, 0, 100},
                                                       {dlg->spnMiniUptimeHr, 0, 240},   {dlg->spnIntaval, 0, 360},
                                                       {dlg->spnAutoDownload, 1, 35791}, {dlg->spnAutoChange, 1, 35791},
                                                       {dlg->spnHours, 1, 720},          {dlg->spnSocksPort, 1024, 65535}};
    for (const auto &[spin, lo, hi] : ranges) {
        EXPECT_EQ(spin->minimum(), lo) << spin->objectName().toStdString();
        EXPECT_EQ(spin->maximum(), hi) << spin->objectName().toStdString();
    }
    // The radio buttons exclude each other across their groups; a second click keeps the choice.
    dlg->RatioBtn2->click();
    EXPECT_FALSE(dlg->RatioBtn1->isChecked());
    // Custom-URL mode disables the country label and enables sLabelFX23.
    EXPECT_FALSE(dlg->lblCountry->isEnabled());
    EXPECT_TRUE(dlg->sLabelFX23->isEnabled());
    // Clicking the checked RatioBtn2 again leaves it checked.
    dlg->RatioBtn2->click();
    EXPECT_TRUE(dlg->RatioBtn2->isChecked());
    dlg->RatioBtn1->click();
    EXPECT_FALSE(dlg->RatioBtn2->isChecked());
    // Back in list-service mode, the country label is enabled again.
    EXPECT_TRUE(dlg->lblCountry->isEnabled());
    // Still loading: the two lists stay disabled even with the list service chosen.
    EXPECT_FALSE(dlg->cmbcountry->isEnabled());
    WaitForFetch(*dlg);
}

TEST_F(OptionsDialog, AFoldedGroupStaysFoldedAfterCancelAndRestart) {
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("config.cfg"));
    // The open height of the list-service group, kept for comparison after the restart.
    int openHeight = 0;
    {
        auto dlg = Open(DownService());
        // Defaults: the list service group open, the other two folded to their caption line.
        EXPECT_GT(dlg->GroupBoxVIP->height(), TOptions::CollapsedHeight);
        EXPECT_EQ(dlg->GroupBoxOther->height(), TOptions::CollapsedHeight);
        EXPECT_EQ(dlg->GroupBoxSettings->height(), TOptions::CollapsedHeight);
        EXPECT_FALSE(dlg->cbAutoDownload->isVisible());
        openHeight = dlg->GroupBoxVIP->height();
        const int dialogHeight = dlg->height();
        // Each icon toggles its group: the list-service group folds and the settings group opens.
        // The new states are written to the config at once.
        dlg->imgIconVIP->click();
        dlg->imgIconSettings->click();
        EXPECT_FALSE(Owner.Config.GroupBoxVIPState());
        EXPECT_TRUE(Owner.Config.GroupBoxSettingsState());
        // A folded group keeps only its caption height and hides its controls.
        EXPECT_EQ(dlg->GroupBoxVIP->height(), TOptions::CollapsedHeight);
        EXPECT_FALSE(dlg->cmbType->isVisible());
        EXPECT_TRUE(dlg->cbAutoDownload->isVisible());
        EXPECT_NE(dlg->height(), dialogHeight); // the window follows its groups
        // The dialog is cancelled, yet the fold states were already stored.
        dlg->reject();
        WaitForFetch(*dlg);
        // Saved to a file so that a new owner can load them, as after a restart.
        Owner.Config.SaveToFile(file);
    }
    // A new owner loaded from the saved file, with a dialog built on it.
    FakeOptionsOwner restarted;
    restarted.Config.LoadFromFile(file);
    TOptions dlg(restarted);
    dlg.SetServiceBaseUrl(DownService());
    dlg.show();
    EXPECT_EQ(dlg.GroupBoxVIP->height(), TOptions::CollapsedHeight);
    EXPECT_FALSE(dlg.cmbType->isVisible());
    EXPECT_TRUE(dlg.cbAutoDownload->isVisible());
    dlg.imgIconVIP->click();
    // Unfolded again, the group regains the height it had before.
    EXPECT_EQ(dlg.GroupBoxVIP->height(), openHeight);
    EXPECT_TRUE(dlg.cmbType->isVisible());
    WaitForFetch(dlg);
}

TEST_F(OptionsDialog, AReplyWithoutTheSeparatorLineIsAFailedFetch) {
    // The countries come without the empty line and port block, and the dialog counts that as a
    // failed fetch.
    FakeCountryService service("US:United States\r\nDE:Germany\r\n");
    auto dlg = Open(service.Base());
    WaitForFetch(*dlg);
    // The same warning as when the service is down.
    EXPECT_EQ(WarningTexts(), (QStringList{"Cannot loading data from server"}));
    EXPECT_TRUE(Owner.CountryList.isEmpty());
    EXPECT_EQ(dlg->cmbcountry->count(), 0);
    // The next showing tries again.
    dlg->reject();
    dlg->show();
    // With no kept lists, showing the dialog again starts a new fetch.
    EXPECT_TRUE(dlg->CountryFetchRunning());
    WaitForFetch(*dlg);
    // Two hits on the service: one for each showing.
    EXPECT_EQ(service.Requests.load(), 2);
}

TEST_F(OptionsDialog, ClosingWhileTheFetchRunsIsSafe) {
    // The service answers only after the dialog is gone.
    testsupport::LoopbackHttpServer slow;
    std::atomic<bool> release{false};
    // The handler runs on the server's thread and holds the reply until release is set.
    slow.Server.Get("/engine/index2.php", [&](const httplib::Request &, httplib::Response &Res) {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Res.set_content(kCountryReply, "text/plain");
    });
    slow.Start();
    // The QPointer becomes null when the fetch object is deleted, which shows whether it outlived
    // the dialog.
    QPointer<TDownloadCountryData> fetch;
    {
        auto dlg = Open(slow.Url());
        EXPECT_TRUE(dlg->CountryFetchRunning());
        // Found among the dialog's children while the request is held.
        fetch = dlg->findChild<TDownloadCountryData *>();
    }
    // Checked before the release, so the fetch cannot have finished yet. It is still alive after
    // the dialog, which a Qt child deleted with its parent would not be.
    const bool outlived = !fetch.isNull(); // still running: it outlives the dialog
    // The release comes before the ASSERT, so a failing check never leaves the server thread
    // blocked.
    release = true;
    ASSERT_TRUE(outlived);
    // The orphaned fetch runs to its end and frees itself; nothing reaches the destroyed dialog.
    EXPECT_TRUE(testsupport::WaitForDestroyed(fetch));
    // No warning and no list reach the owner from the orphaned fetch.
    EXPECT_TRUE(Owner.Warnings.empty());
    EXPECT_TRUE(Owner.CountryList.isEmpty());
    // The server is stopped only after the fetch is gone.
    slow.Stop();
}

} // namespace
