// Activation and switching: choosing a proxy, toggling, the random switch over the proxy menu,
// removal on switch, deletion, the usage history, the filter, the relay's settings with and
// without a local proxy, the menu's enabled states, flags and rating pictures.

#include "hotkeys/Marlo.ComCtrl.HotKey.h"
#include "tests/app/MainFormFixture.h"
#include "tests/support/LoopbackHttpServer.h"

#include <QFile>

using namespace apptest;

namespace {

// Runs during static initialization, before any test, so every GSettings write made in this
// program, such as the desktop proxy settings, lands in an in-memory backend; the comma expression
// yields true so that the side effect can sit in a constant's initializer.
const bool kMemoryBackend = (qputenv("GSETTINGS_BACKEND", "memory"), true);

} // namespace

// All cases run inside one test: each starts the form from the seed, then closes it and deletes
// the saved configuration before the next.
TEST_F(MainFormTest, ChoosingAProxyAlwaysEndsWithProxyingOn) {
    // The constant is always true; the assertion only makes the test refer to it.
    ASSERT_TRUE(kMemoryBackend);
    const struct {
        bool Enabled;
        const char *Saved;
    } Cases[] = {{false, ""}, {true, ""}, {false, "10.0.0.1:8080"}, {true, "10.0.0.1:8080"}, {true, "10.0.0.2:8080"}};
    for (const auto &Case : Cases) {
        SCOPED_TRACE(std::string(Case.Saved) + (Case.Enabled ? " on" : " off"));
        // Each pass empties the seed's downloaded list, since the two records of the previous pass
        // would otherwise be added again.
        Seed.ProxyList()->Clear();
        Vip("10.0.0.1", 8080);
        Vip("10.0.0.2", 8080);
        Seed.SetEnabled(Case.Enabled);
        Seed.SetActiveProxyServer(QLatin1String(Case.Saved));
        Start();
        Form->SelectProxy->Items(1)->Click();
        EXPECT_TRUE(Config().Enabled());
        EXPECT_EQ(Active(), QStringLiteral("10.0.0.2:8080"));
        EXPECT_EQ(Config().ActiveProxyServer(), QStringLiteral("10.0.0.2:8080"));
        EXPECT_FALSE(Form->SelectProxy->Items(0)->Selected());
        EXPECT_TRUE(Form->SelectProxy->Items(1)->Selected());
        EXPECT_TRUE(Relay().Active());
        EXPECT_EQ(Relay().GetGatewayProxy(), QStringLiteral("10.0.0.2:8080"));
        // "." is the host list the relay gets when no only-for rule is set; in the per-site test
        // an only-for rule empties it and fills the patterns instead.
        EXPECT_EQ(Relay().GetGatewayHosts(), QStringList{"."});
        // The system proxy is reported as address plus state, so "on" with the relay's address
        // means the desktop points at the relay, not at the chosen proxy.
        EXPECT_EQ(SystemProxy(), RelayAddress() + QStringLiteral(" on"));
        EXPECT_EQ(Form->EnableProxy->Caption(), Form->ProxyDisableCaption);
        // Only the last "animated:" event counts: the tray animation must end switched on,
        // whatever events came before it.
        EXPECT_EQ(Views.Events("animated:").last(), QStringLiteral("animated:1"));
        Form->FormClose();
        Form.reset();
        QFile::remove(ConfigPath());
    }
}

TEST_F(MainFormTest, TheEnableItemTogglesBetweenTheGatewayAndDirectAccess) {
    Vip("10.0.0.1", 8080);
    Seed.SetActiveProxyServer(QStringLiteral("10.0.0.1:8080"));
    Seed.SetEnabled(true);
    Start();
    // With proxying enabled in the seed, start-up alone already hands the saved proxy to the relay
    // as gateway.
    ASSERT_EQ(Relay().GetGatewayProxy(), QStringLiteral("10.0.0.1:8080"));

    // Turning off keeps the active proxy remembered and the relay running; only the gateway is
    // cleared to ":0", so browsers still pointed at the relay go direct.
    Form->EnableProxy->Click();
    EXPECT_FALSE(Config().Enabled());
    EXPECT_EQ(Active(), QStringLiteral("10.0.0.1:8080"));
    EXPECT_TRUE(Relay().Active());
    EXPECT_EQ(Relay().GetGatewayProxy(), QStringLiteral(":0"));
    EXPECT_TRUE(Relay().GetGatewayHosts().isEmpty());
    // The empty address before " off" shows that the desktop proxy is switched off rather than
    // pointed somewhere else.
    EXPECT_EQ(SystemProxy(), QStringLiteral(" off"));
    EXPECT_EQ(Views.Events("animated:").last(), QStringLiteral("animated:0"));
    EXPECT_EQ(Form->EnableProxy->Caption(), Form->ProxyEnableCaption);
    EXPECT_EQ(Form->EnableProxy->Hint(), Form->ProxyEnableHint);

    // A null sender, as the tray click passes; it restores the remembered proxy as gateway without
    // choosing a new one.
    Form->EnableProxyClick(nullptr);
    EXPECT_TRUE(Config().Enabled());
    EXPECT_EQ(Relay().GetGatewayProxy(), QStringLiteral("10.0.0.1:8080"));
    EXPECT_EQ(SystemProxy(), RelayAddress() + QStringLiteral(" on"));
}

TEST_F(MainFormTest, TheRelaySpeaksToTheActiveProxyInItsProtocolWithItsCredentials) {
    Vip("10.0.0.1", 8080);
    // The record is changed after it is added but before start-up, so the form reads the SOCKS5
    // protocol and the credentials from it.
    TProxtData *socks = Vip("10.0.0.2", 1080);
    socks->SetProtocol(ppSocks5);
    socks->SetUser(QStringLiteral("ann"));
    socks->SetPassword(QStringLiteral("pw"));
    Seed.SetActiveProxyServer(QStringLiteral("10.0.0.2:1080"));
    Seed.SetEnabled(true);
    Start();
    EXPECT_EQ(Relay().GetGatewayProxy(), QStringLiteral("10.0.0.2:1080"));
    // The gateway protocol follows the record, and the credentials reach the relay as base64 of
    // user:password.
    EXPECT_EQ(Relay().GetGatewayProtocol(), TProxyServer::gpSocks5);
    EXPECT_EQ(Relay().GetGatewayProxyUserPass(), QStringLiteral("YW5uOnB3")); // ann:pw
    // The menu says which proxy is not an HTTP one.
    EXPECT_EQ(Form->SelectProxy->Items(0)->Caption(), QStringLiteral("10.0.0.1:8080"));
    // Two spaces and the protocol name are appended only for a non-HTTP record, as the first
    // caption shows.
    EXPECT_EQ(Form->SelectProxy->Items(1)->Caption(), QStringLiteral("10.0.0.2:1080  SOCKS5"));

    // A plain HTTP proxy gets exactly what it always had: HTTP, no credentials.
    Form->SelectProxy->Items(0)->Click();
    EXPECT_EQ(Relay().GetGatewayProxy(), QStringLiteral("10.0.0.1:8080"));
    // Switching back must drop the SOCKS credentials so that they are not sent to the HTTP proxy.
    EXPECT_EQ(Relay().GetGatewayProtocol(), TProxyServer::gpHttp);
    EXPECT_TRUE(Relay().GetGatewayProxyUserPass().isEmpty());
}

TEST_F(MainFormTest, TheTrayClickWithoutAnActiveProxyPicksOneAndSwitchesOn) {
    Vip("10.0.0.1", 8080);
    Vip("10.0.0.2", 8080);
    Vip("10.0.0.3", 8080);
    // Draws feeds the fixture's random source and Bounds records the bounds it was asked for: a
    // draw of 2 among three menu proxies picks the third.
    Draws = {2};
    Start();
    // Nothing was saved as active, so the click has to choose a proxy rather than re-enable one.
    ASSERT_EQ(Active(), QString());
    Form->EnableProxyClick(nullptr);
    EXPECT_EQ(Active(), QStringLiteral("10.0.0.3:8080"));
    EXPECT_TRUE(Config().Enabled());
    // Exactly one draw, bounded by the three menu entries.
    EXPECT_EQ(Bounds, std::vector<int>{3});
}

TEST_F(MainFormTest, NothingHappensBeforeStartUpIsComplete) {
    Vip("10.0.0.1", 8080);
    // The form is built but Start is not called, so its start-up has not run.
    Form = std::make_unique<TMainForm>(Options);
    Form->EnableProxyClick(nullptr);
    Form->SwitchProxyClick(Form->SwitchProxy);
    Form->DeleteProxyClick(Form->DeleteProxy);
    EXPECT_EQ(Form->ActiveProxy, nullptr);
    // Not even a view event appears, which shows each handler returns before it touches the view.
    EXPECT_TRUE(Views.Events().isEmpty());
}

TEST_F(MainFormTest, EveryProxyOfTheMenuCanBeReachedBySwitching) {
    // u user and v downloaded proxies; draw i picks user entry i, or downloaded entry i - u.
    const struct { int u, v; } Shapes[] = {{0, 1}, {0, 3}, {1, 0}, {2, 0}, {1, 1}, {2, 3}};
    for (const auto &Shape : Shapes) {
        SCOPED_TRACE(testing::Message() << Shape.u << " user, " << Shape.v << " downloaded");
        Seed.ProxyList()->Clear();
        Seed.ProxyListUser()->Clear();
        QStringList Expected;
        for (int i = 0; i < Shape.u; ++i) {
            User(QStringLiteral("10.1.0.%1").arg(i + 1).toLatin1().constData(), 3128);
            Expected << QStringLiteral("10.1.0.%1:3128").arg(i + 1);
        }
        for (int i = 0; i < Shape.v; ++i) {
            Vip(QStringLiteral("10.2.0.%1").arg(i + 1).toLatin1().constData(), 8080);
            Expected << QStringLiteral("10.2.0.%1:8080").arg(i + 1);
        }
        Start();
        // The separator sits between the groups only when both are there.
        QStringList Captions = MenuCaptions();
        // The separator is looked for only when both groups exist.
        if (Shape.u > 0 && Shape.v > 0) {
            EXPECT_EQ(Captions.indexOf(QStringLiteral("-")), Shape.u);
            // The separator item is 8 high, against the 25 of a proxy entry in the rating test.
            EXPECT_EQ(Form->SelectProxy->Items(Shape.u)->Height(), 8);
            // Removing the separator lets the captions and Expected be compared position by
            // position.
            Captions.removeAt(Shape.u);
        }
        EXPECT_EQ(Captions, Expected);
        // The form's counts of user and downloaded entries must match the shape; the switch draws
        // from their sum.
        EXPECT_EQ(Form->FUSerProxyCount, Shape.u);
        EXPECT_EQ(Form->FVipProxyCount, Shape.v);
        for (int i = 0; i < Shape.u + Shape.v; ++i) {
            Bounds.clear();
            Draws = {i};
            // A null sender, so removal on switch plays no part here.
            Form->SwitchProxyClick(nullptr);
            EXPECT_EQ(Active(), Expected[i]) << "draw " << i;
            EXPECT_EQ(Bounds, std::vector<int>{Shape.u + Shape.v});
            EXPECT_TRUE(Config().Enabled());
        }
        Form.reset();
        QFile::remove(ConfigPath());
    }
}

TEST_F(MainFormTest, SwitchingWithAnEmptyMenuDoesNothing) {
    Start();
    // Start-up events are cleared so that only events caused below would show.
    Views.Clear();
    Form->SwitchProxyClick(Form->SwitchProxy);
    Form->EnableProxyClick(nullptr);
    // Runs posted events, such as a deferred menu-state update, before the states are read.
    Pump();
    // No draw is requested with an empty menu, so the random source is never asked for a bound of
    // zero.
    EXPECT_TRUE(Bounds.empty());
    EXPECT_EQ(Form->ActiveProxy, nullptr);
    EXPECT_FALSE(Config().Enabled());
    EXPECT_TRUE(MenuCaptions().isEmpty());
    // The browsers were pointed at the relay at start-up: it forwards directly meanwhile.
    EXPECT_TRUE(Relay().Active());
    EXPECT_EQ(Relay().GetGatewayProxy(), QStringLiteral(":0"));
    // The relay really listens on its port even with no gateway to forward to.
    EXPECT_TRUE(testsupport::WaitForPort(Options.RelayPort));
    for (TMenuItemEx *Item : {Form->SelectProxy, Form->SwitchProxy, Form->DeleteProxy, Form->EnableProxy})
        EXPECT_FALSE(Item->Enabled()) << Item->objectName().toStdString();
}

TEST_F(MainFormTest, RemovalOnSwitchDependsOnWhoAsks) {
    // Senders by name; "form" is what the download passes, "hotkey" any other component.
    const struct {
        const char *Sender;
        bool Removes;
    } Cases[] = {{"none", false}, {"timer-switch", true}, {"timer-download", false}, {"hotkey", true}, {"item", true}};
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.Sender);
        Seed.ProxyList()->Clear();
        Vip("10.0.0.1", 8080);
        Vip("10.0.0.2", 8080);
        Vip("10.0.0.3", 8080);
        Seed.SetRemoveProxyOnSwitch(true);
        Seed.SetActiveProxyServer(QStringLiteral("10.0.0.1:8080"));
        Start();
        // A plain object stands for a sender the form does not know, as a hotkey component would
        // be.
        QObject Hotkey;
        const QString Name = QLatin1String(Case.Sender);
        QObject *Sender = Name == "none"             ? nullptr
                          : Name == "timer-switch"   ? static_cast<QObject *>(Form->TimerAutoSwitch)
                          : Name == "timer-download" ? static_cast<QObject *>(Form->TimerAutoDownload)
                          : Name == "hotkey"         ? &Hotkey
                                                     : static_cast<QObject *>(Form->SwitchProxy);
        Draws = {0};
        Form->SwitchProxyClick(Sender);
        // The count comes from the saved configuration, so the removal must reach the stored list,
        // not only the menu.
        EXPECT_EQ(Config().ProxyList()->Count(), Case.Removes ? 2 : 3);
        EXPECT_EQ(Config().ProxyList()->ProxyExists(QStringLiteral("10.0.0.1"), 8080), !Case.Removes);
        EXPECT_EQ(Active(), Case.Removes ? QStringLiteral("10.0.0.2:8080") : QStringLiteral("10.0.0.1:8080"));
        EXPECT_EQ(MenuCaptions().size(), Case.Removes ? 2 : 3);
        Form.reset();
        QFile::remove(ConfigPath());
    }
}

TEST_F(MainFormTest, TheTimerSwitchWithOneProxyLeftRemovesItAndLeavesNothingActive) {
    Vip("10.0.0.1", 8080);
    Seed.SetRemoveProxyOnSwitch(true);
    Seed.SetActiveProxyServer(QStringLiteral("10.0.0.1:8080"));
    Seed.SetEnabled(true);
    Start();
    // With the timer as sender the only proxy is removed, and the empty menu leaves nothing to
    // switch to.
    Form->SwitchProxyClick(Form->TimerAutoSwitch);
    Pump();
    EXPECT_EQ(Config().ProxyList()->Count(), 0);
    EXPECT_EQ(Form->ActiveProxy, nullptr);
    EXPECT_FALSE(Config().Enabled());
    // Delete stays disabled because no proxy is active.
    EXPECT_FALSE(Form->DeleteProxy->Enabled());
}

TEST_F(MainFormTest, DeletingFallsBackToTheSameAddressInTheOtherList) {
    const struct {
        bool TwinInUserList;
        const char *ActiveAfter;
    } Cases[] = {{true, "10.0.0.1:8080"}, {false, ""}};
    for (const auto &Case : Cases) {
        SCOPED_TRACE(Case.TwinInUserList);
        Seed.ProxyList()->Clear();
        Seed.ProxyListUser()->Clear();
        Vip("10.0.0.1", 8080);
        Vip("10.0.0.2", 8080);
        User(Case.TwinInUserList ? "10.0.0.1" : "10.0.0.7", 8080);
        Seed.SetActiveProxyServer(QStringLiteral("10.0.0.1:8080"));
        Seed.SetEnabled(true);
        Start();
        // The last match in building order wins: the downloaded record.
        ASSERT_EQ(Form->ActiveProxy->Collection(), Config().ProxyList());
        // A null sender: unlike the menu item in the test further down, this does not switch to
        // the remaining downloaded proxy.
        Form->DeleteProxyClick(nullptr);
        Pump();
        // The deleted record is the downloaded one; the user twin survives.
        EXPECT_EQ(Config().ProxyList()->Count(), 1);
        EXPECT_EQ(Config().ProxyListUser()->Count(), 1);
        EXPECT_EQ(Active(), QLatin1String(Case.ActiveAfter));
        EXPECT_EQ(Config().Enabled(), Case.TwinInUserList);
        EXPECT_EQ(Form->DeleteProxy->Enabled(), Case.TwinInUserList);
        // The relay keeps its last gateway until the next setup.
        EXPECT_EQ(Relay().GetGatewayProxy(), QStringLiteral("10.0.0.1:8080"));
        Form.reset();
        QFile::remove(ConfigPath());
    }
}

TEST_F(MainFormTest, DeletingIsRefusedWhileTheCheckerRuns) {
    Vip("10.0.0.1", 8080);
    Seed.SetActiveProxyServer(QStringLiteral("10.0.0.1:8080"));
    Start();
    // The view runs DuringChecker while the checker is busy; the delete it triggers must leave
    // both the list and the active proxy unchanged.
    Views.DuringChecker = [](TMainForm &F) { F.DeleteProxyClick(F.DeleteProxy); };
    Form->TestProxyClick();
    EXPECT_EQ(Config().ProxyList()->Count(), 1);
    EXPECT_EQ(Active(), QStringLiteral("10.0.0.1:8080"));
}

TEST_F(MainFormTest, DeletingWithASenderSwitchesToARemainingProxy) {
    Vip("10.0.0.1", 8080);
    Vip("10.0.0.2", 8080);
    Seed.SetActiveProxyServer(QStringLiteral("10.0.0.1:8080"));
    Start();
    // A click passes the item as sender, so after deleting the active proxy the form switches to
    // the remaining one and turns proxying on, though this test never enables it in the seed.
    Form->DeleteProxy->Click();
    EXPECT_EQ(Active(), QStringLiteral("10.0.0.2:8080"));
    EXPECT_TRUE(Config().Enabled());
    EXPECT_EQ(MenuCaptions(), QStringList{"10.0.0.2:8080"});
}

TEST(MainFormHistory, StampsAreDaysSinceTheEndOf1899) {
    const struct {
        QDateTime When;
        const char *Stamp;
    } Cases[] = {{QDateTime(QDate(2012, 11, 21), QTime(13, 37, 17)), "41234.5675578704"},
                 {QDateTime(QDate(2026, 12, 11), QTime(6, 0)), "46367.25"},
                 {QDateTime(QDate(1899, 12, 30), QTime(0, 0)), "0"},
                 {QDateTime(QDate(2000, 1, 1), QTime(12, 0)), "36526.5"}};
    for (const auto &Case : Cases) {
        EXPECT_EQ(TMainForm::HistoryStamp(Case.When), QLatin1String(Case.Stamp));
        double Days = -1;
        // Only success is checked for the round trip, not the parsed value.
        EXPECT_TRUE(TMainForm::ParseHistoryStamp(QLatin1String(Case.Stamp), Days));
    }
    double Days = 0;
    // A comma as decimal separator is refused, as is a word.
    EXPECT_FALSE(TMainForm::ParseHistoryStamp(QStringLiteral("41234,5"), Days));
    EXPECT_FALSE(TMainForm::ParseHistoryStamp(QStringLiteral("soon"), Days));
}

TEST_F(MainFormTest, AUsedProxyIsHiddenForItsHoursFromTheFirstUse) {
    Vip("10.0.0.1", 8080);
    Vip("10.0.0.2", 8080);
    Seed.SetKeepHistory(true);
    Seed.SetKeepHistoryHours(24);
    // First keeps the clock at the first use; the later times are offsets from it.
    const QDateTime First = Clock;
    Start();
    Form->SelectProxy->Items(0)->Click();
    // The line is keyed by the address alone, without the port, and holds the stamp of the clock
    // at first use.
    EXPECT_EQ(Config().BanedProxy()->Values(QStringLiteral("10.0.0.1")), QStringLiteral("46367.25"));

    // Used again 12 hours later (the history is off meanwhile, so it is in the menu): the stamp
    // stays that of the first use.
    Config().SetKeepHistory(false);
    Form->ReBuildProxyMenu();
    Clock = First.addSecs(12 * 3600);
    Form->SelectProxy->Items(0)->Click();
    // A second use does not refresh the stamp, so the hidden period still runs from the first use.
    EXPECT_EQ(Config().BanedProxy()->Values(QStringLiteral("10.0.0.1")), QStringLiteral("46367.25"));
    ASSERT_EQ(Config().BanedProxy()->Count(), 1);

    // With the history on, the rebuild hides it and so finds no active proxy: proxying goes off.
    Config().SetKeepHistory(true);
    // 23 hours 59 minutes after the first use is still inside the 24-hour period.
    Clock = First.addSecs(23 * 3600 + 59 * 60);
    Form->ReBuildProxyMenu();
    EXPECT_EQ(MenuCaptions(), QStringList{"10.0.0.2:8080"});
    // The hidden proxy was the active one, so the rebuild finds no active entry and turns proxying
    // off.
    EXPECT_EQ(Form->ActiveProxy, nullptr);
    EXPECT_FALSE(Config().Enabled());
    // The record stays in its list.
    EXPECT_EQ(Config().ProxyList()->Count(), 2);

    // Expired: shown again and the line is gone, so the next use starts a new period.
    Clock = First.addSecs(24 * 3600 + 60);
    // 24 hours and one minute after the first use, the period is over.
    Form->ReBuildProxyMenu();
    EXPECT_EQ(MenuCaptions().size(), 2);
    // The rebuild removes the expired line instead of only ignoring it.
    EXPECT_EQ(Config().BanedProxy()->IndexOfName(QStringLiteral("10.0.0.1")), -1);
}

TEST_F(MainFormTest, HistoryLinesThatHideNothingAreDroppedOrIgnored) {
    Vip("10.0.0.1", 8080);
    Vip("10.0.0.2", 8080);
    Vip("10.0.0.3", 8080);
    Seed.SetKeepHistory(true);
    Seed.SetKeepHistoryHours(1);
    // A stamp that is no number, an empty one, and one from a minute ago.
    Seed.BanedProxy()->Add(QStringLiteral("10.0.0.1=soon"));
    // An empty stamp hides nothing, but its line is kept.
    Seed.BanedProxy()->Add(QStringLiteral("10.0.0.2="));
    Seed.BanedProxy()->Add(QStringLiteral("10.0.0.3=") + TMainForm::HistoryStamp(Clock.addSecs(-60)));
    Start();
    EXPECT_EQ(MenuCaptions(), (QStringList{"10.0.0.1:8080", "10.0.0.2:8080"}));
    EXPECT_EQ(Config().BanedProxy()->IndexOfName(QStringLiteral("10.0.0.1")), -1);
    EXPECT_EQ(Config().BanedProxy()->Count(), 2);
    // Without the history nothing is hidden and nothing removed.
    Config().SetKeepHistory(false);
    // With the history off all three entries show and no line is removed.
    Form->ReBuildProxyMenu();
    EXPECT_EQ(MenuCaptions().size(), 3);
    EXPECT_EQ(Config().BanedProxy()->Count(), 2);
}

TEST_F(MainFormTest, AFilterThatExcludesTheActiveProxyTurnsProxyingOffButLeavesTheRelay) {
    // The third argument is the country code stored in the record.
    Vip("10.0.0.1", 8080, "US");
    Vip("10.0.0.2", 8080, "DE");
    Seed.SetActiveProxyServer(QStringLiteral("10.0.0.1:8080"));
    Seed.SetEnabled(true);
    Start();
    ASSERT_EQ(Relay().GetGatewayProxy(), QStringLiteral("10.0.0.1:8080"));
    TProxyFilter *Filter = Config().ProxyFilter();
    // The filter keeps only the second record; the lower-case "de" still matches the record stored
    // as DE.
    Filter->SetCountry(QStringLiteral("de"));
    Filter->SetPort(QStringLiteral("any"));
    Filter->SetProxyType(QStringLiteral("any"));
    Filter->SetActive(true);
    // Rebuilding applies the filter, and the active proxy is no longer in the menu.
    Form->ReBuildProxyMenu();
    Pump();
    EXPECT_EQ(MenuCaptions(), QStringList{"10.0.0.2:8080"});
    EXPECT_EQ(Form->ActiveProxy, nullptr);
    EXPECT_FALSE(Config().Enabled());
    EXPECT_EQ(Form->EnableProxy->Caption(), Form->ProxyEnableCaption);
    // Turning off through a rebuild leaves the relay's gateway as it was, unlike the enable item,
    // which sets it to ":0".
    EXPECT_EQ(Relay().GetGatewayProxy(), QStringLiteral("10.0.0.1:8080"));
    EXPECT_FALSE(Form->DeleteProxy->Enabled());
    // Switch stays enabled because a proxy remains in the menu; delete needs an active one.
    EXPECT_TRUE(Form->SwitchProxy->Enabled());
}

TEST_F(MainFormTest, TheLocalProxyTextBecomesTheRelaysLocalProxy) {
    const struct {
        const char *Text;
        bool Use;
        const char *LocalProxy;
        const char *UserPass; // as the relay sends it: base64 of "user:pass"
        // Whether start-up shows exactly one warning, starting with the cannot-set-up message.
        bool Warns;
    } Cases[] = {
        {"127.0.0.1:3129", true, "127.0.0.1:3129", "", false},
        {"user:pass@127.0.0.1:3129", true, "127.0.0.1:3129", "dXNlcjpwYXNz", false},
        {"user:pass@127.0.0.1:3129", false, ":0", "", false},
        {"user:pass@127.0.0.1:port", true, ":0", "", true},
        {"user:pass@", true, ":0", "", true},
        {"127.0.0.1", true, ":0", "", true},
        {"", true, ":0", "", true},
    };
    for (const auto &Case : Cases) {
        SCOPED_TRACE(std::string(Case.Text) + (Case.Use ? " used" : " unused"));
        Seed.ProxyList()->Clear();
        Vip("10.0.0.1", 8080);
        Seed.SetActiveProxyServer(QStringLiteral("10.0.0.1:8080"));
        Seed.SetEnabled(true);
        // With Use off the text is ignored: no local proxy and no warning, as the third case
        // shows.
        Seed.SetUseLocalProxy(Case.Use);
        Seed.SetLocalProxyIp(QLatin1String(Case.Text));
        Views.Clear();
        Start();
        // ":0" is the relay's empty address: a port that is no number, a missing address, a
        // missing port or empty text all leave no local proxy.
        EXPECT_EQ(Relay().GetLocalProxy(), QLatin1String(Case.LocalProxy));
        EXPECT_EQ(Relay().GetLocalProxyUserPass(), QLatin1String(Case.UserPass));
        const QStringList Warnings = Views.Events("warning:");
        EXPECT_EQ(Warnings.size(), Case.Warns ? 1 : 0);
        if (Case.Warns && !Warnings.isEmpty()) {
            EXPECT_TRUE(Warnings[0].startsWith(QStringLiteral("warning:") + Form->ms.sCannotSetupLocalProxy));
        }
        // The gateway is set and the relay runs either way.
        EXPECT_EQ(Relay().GetGatewayProxy(), QStringLiteral("10.0.0.1:8080"));
        EXPECT_TRUE(Relay().Active());
        // Switched off, the relay forgets gateway and local proxy.
        Form->EnableProxyClick();
        EXPECT_EQ(Relay().GetLocalProxy(), QStringLiteral(":0"));
        EXPECT_EQ(Relay().GetGatewayProxy(), QStringLiteral(":0"));
        Form.reset();
        QFile::remove(ConfigPath());
    }
}

TEST_F(MainFormTest, MenuStatesFollowTheCountsOnceThePostedRequestRuns) {
    const struct {
        int u, v;
        bool Active;
        // Any is whether the menu holds a proxy at all; Delete is whether one is active.
        bool Any, Delete;
    } Cases[] = {
        {0, 0, false, false, false}, {0, 2, false, true, false}, {1, 0, true, true, true}, {1, 1, true, true, true}};
    for (const auto &Case : Cases) {
        SCOPED_TRACE(testing::Message() << Case.u << "/" << Case.v << (Case.Active ? " active" : ""));
        Seed.ProxyList()->Clear();
        Seed.ProxyListUser()->Clear();
        for (int i = 0; i < Case.u; ++i)
            User("10.1.0.1", 3128 + i);
        for (int i = 0; i < Case.v; ++i)
            Vip("10.2.0.1", 8080 + i);
        Seed.SetActiveProxyServer(
            Case.Active ? (Case.u ? QStringLiteral("10.1.0.1:3128") : QStringLiteral("10.2.0.1:8080")) : QString());
        Start();
        // Disturb the states, then let the posted request put them right.
        for (TMenuItemEx *Item : {Form->SelectProxy, Form->SwitchProxy, Form->DeleteProxy, Form->EnableProxy})
            Item->SetEnabled(!Item->Enabled());
        // Posts the update instead of applying it at once.
        Form->RequestMenuStateUpdate();
        // Every item was flipped above, so the expected values can only come from the posted
        // update, which has not run yet.
        EXPECT_NE(Form->SelectProxy->Enabled(), Case.Any); // not before the current event is over
        Pump();
        EXPECT_EQ(Form->SelectProxy->Enabled(), Case.Any);
        EXPECT_EQ(Form->EnableProxy->Enabled(), Case.Any);
        EXPECT_EQ(Form->SwitchProxy->Enabled(), Case.Any);
        EXPECT_EQ(Form->DeleteProxy->Enabled(), Case.Delete);
        Form.reset();
        QFile::remove(ConfigPath());
    }
}

TEST_F(MainFormTest, FlagsAreLoadedOnceAndUnknownCodesShowTheUnknownPicture) {
    // Of the seven records, "AP", the empty code and "NN" all get picture 0, the unknown image; DE
    // and US are loaded at first sight, and the second DE reuses index 1.
    const char *Codes[] = {"AP", "NN", "", "DE", "US", "DE", "AP"};
    for (int i = 0; i < 7; ++i)
        Vip(QStringLiteral("10.0.0.%1").arg(i + 1).toLatin1().constData(), 8080, Codes[i]);
    Start();
    std::vector<int> Images;
    for (int i = 0; i < Form->SelectProxy->Count(); ++i)
        Images.push_back(Form->SelectProxy->Items(i)->ImageIndex());
    EXPECT_EQ(Images, (std::vector<int>{0, 0, 0, 1, 2, 1, 0}));
    // The code list and the image list run in parallel: position i of one names picture i of the
    // other, and the unknown picture takes position 0 under "NN".
    EXPECT_EQ(Form->CountryCode, (QStringList{"NN", "DE", "US"}));
    EXPECT_EQ(Form->CountryListImg->Paths(), (QStringList{":/unknown", ":/FLAG_DE", ":/FLAG_US"}));
    // A rebuild finds them by position and appends nothing.
    Form->ReBuildProxyMenu();
    // Still three images after the rebuild, and item 4, the US record, keeps picture 2.
    EXPECT_EQ(Form->CountryListImg->Count(), 3);
    EXPECT_EQ(Form->SelectProxy->Items(4)->ImageIndex(), 2);
}

TEST_F(MainFormTest, TheRatingPictureIsHalfStepsOfTheRank) {
    const struct {
        double Rank;
        // The picture is twice the rank rounded down: 2.75 gives 5.5 and so 5, 4.99 gives 9, 5
        // gives 10.
        int Image;
    } Cases[] = {{0, 0}, {0.25, 0}, {0.5, 1}, {2.75, 5}, {4.99, 9}, {5, 10}};
    for (const auto &Case : Cases)
        Vip("10.0.0.1", 8080 + static_cast<int>(Case.Rank * 100), "DE", Case.Rank);
    Start();
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(Form->SelectProxy->Items(i)->ImageIndex2(), Cases[i].Image) << Cases[i].Rank;
        EXPECT_EQ(Form->SelectProxy->Items(i)->Hint(), QStringLiteral("Country DE"));
        EXPECT_EQ(Form->SelectProxy->Items(i)->Height(), 25);
        // Each menu item carries its record as data, and the record links back to the item.
        EXPECT_EQ(Form->SelectProxy->Items(i)->Data(), Config().ProxyList()->Items(i));
        EXPECT_EQ(Config().ProxyList()->Items(i)->GUILink(), Form->SelectProxy->Items(i));
    }
}

TEST_F(MainFormTest, TimersFollowTheirSettings) {
    Seed.SetAutoDownloadProxy(true);
    Seed.SetAutoDownloadInterval(30);
    Seed.SetAutoChangeProxy(false);
    Seed.SetAutoChangeInterval(5);
    Start();
    EXPECT_TRUE(Form->TimerAutoDownload->isActive());
    // Intervals are set in minutes and the timer counts milliseconds: 30 minutes is 1,800,000.
    EXPECT_EQ(Form->TimerAutoDownload->interval(), 30 * 60000);
    EXPECT_FALSE(Form->TimerAutoSwitch->isActive());
    Config().SetAutoChangeProxy(true);
    Config().SetAutoDownloadInterval(0);
    // Reapplies the timer settings from the current configuration.
    Form->ApplyTimerSettings();
    EXPECT_TRUE(Form->TimerAutoSwitch->isActive());
    EXPECT_EQ(Form->TimerAutoSwitch->interval(), 5 * 60000);
    // A zero interval would fire without pause: that timer stays off.
    EXPECT_FALSE(Form->TimerAutoDownload->isActive());
    // Beyond what a timer can wait (35,791 minutes of milliseconds), it waits as long as it can:
    // never silently off.
    for (const int minutes : {35791, 35792, 99999999}) {
        SCOPED_TRACE(minutes);
        Config().SetAutoDownloadInterval(minutes);
        Config().SetAutoChangeInterval(minutes);
        Form->ApplyTimerSettings();
        EXPECT_TRUE(Form->TimerAutoDownload->isActive());
        EXPECT_TRUE(Form->TimerAutoSwitch->isActive());
        EXPECT_EQ(Form->TimerAutoDownload->interval(), 35791 * 60000);
        EXPECT_EQ(Form->TimerAutoSwitch->interval(), 35791 * 60000);
    }
}

TEST_F(MainFormTest, DialogHandlersRebuildOnlyAfterOk) {
    Vip("10.0.0.1", 8080);
    Start();
    // Added straight to the live configuration, so it reaches the menu only through a rebuild.
    Config().ProxyList()->Add(QString(), QString(), 0, QStringLiteral("10.0.0.2"), 8080);
    // The manage dialog reports cancel, so no rebuild follows.
    Views.ManageOk = false;
    Form->EditProxy->Click();
    EXPECT_EQ(MenuCaptions().size(), 1);
    Views.ManageOk = true;
    Form->EditProxy->Click();
    EXPECT_EQ(MenuCaptions().size(), 2);

    Config().ProxyList()->Add(QString(), QString(), 0, QStringLiteral("10.0.0.3"), 8080);
    // Neither the list service nor a custom URL is set, so OK in the preferences has no download
    // to start and no warning to give.
    Config().SetUseListService(false);
    Config().SetCustomURL(QString());
    Views.OptionsOk = false;
    // Clears earlier events so that the warning check covers only the preferences.
    Views.Clear();
    Form->Preferences->Click();
    EXPECT_EQ(MenuCaptions().size(), 2);
    Views.OptionsOk = true;
    Form->Preferences->Click();
    EXPECT_EQ(MenuCaptions().size(), 3);
    // Neither the service nor a URL is chosen: no download.
    EXPECT_TRUE(Views.Events("warning:").isEmpty());
}

TEST_F(MainFormTest, PerSiteRulesReachTheRelayAndTheSystemBypassListAtOnce) {
    Vip("10.0.0.1", 8080);
    Seed.SetActiveProxyServer(QStringLiteral("10.0.0.1:8080"));
    Seed.SetEnabled(true);
    // A "never" host set in the seed must reach both the relay's bypass list and the desktop's
    // ignore list at start-up.
    Seed.SetNeverUseProxyFor({QStringLiteral("intranet.lan")});
    // Reads the desktop's ignore-hosts value through a new proxy manager's system backend;
    // "<unset>" stands for a missing key.
    const auto IgnoreHosts = [] {
        TProxyManager Manager;
        TSettingsMemory Now;
        EXPECT_TRUE(Manager.SystemBackend()->Capture(Now));
        return Now.Keys.value(QStringLiteral("org.gnome.system.proxy/ignore-hosts")).value_or(QStringLiteral("<unset>"));
    };
    // Read before start-up: the user's own list, which turning off must restore exactly.
    const QString UsersOwn = IgnoreHosts();
    Start();
    // At start-up: "." and the "never" host.
    EXPECT_EQ(Relay().GetGatewayHosts(), QStringList{"."});
    EXPECT_TRUE(Relay().GetGatewayHostPatterns().isEmpty());
    EXPECT_EQ(Relay().GetBypassHosts(), QStringList{"intranet.lan"});
    // The desktop entry holds the host and a wildcard for its subdomains.
    EXPECT_TRUE(IgnoreHosts().contains(QStringLiteral("'intranet.lan', '*.intranet.lan'"))) << qPrintable(IgnoreHosts());

    // Changed in the preferences: in force when the dialog closes, the old host gone from the
    // desktop's list, the new one there.
    Views.DuringOptions = [](TMainForm &F) {
        // Runs while the dialog is open, so the new rules must be in force as soon as it closes.
        F.ProgramConfig->SetUseProxyOnlyFor({QStringLiteral("example.com")});
        F.ProgramConfig->SetNeverUseProxyFor({QStringLiteral("10.0.0.0/8")});
    };
    Form->Preferences->Click();
    EXPECT_TRUE(Relay().Active());
    EXPECT_EQ(Relay().GetGatewayProxy(), QStringLiteral("10.0.0.1:8080"));
    EXPECT_TRUE(Relay().GetGatewayHosts().isEmpty());
    EXPECT_EQ(Relay().GetGatewayHostPatterns(), QStringList{"example.com"});
    EXPECT_EQ(Relay().GetBypassHosts(), QStringList{"10.0.0.0/8"});
    EXPECT_TRUE(Relay().IsGatewayHost("www.example.com"));
    EXPECT_FALSE(Relay().IsGatewayHost("www.example.org"));
    EXPECT_EQ(SystemProxy(), RelayAddress() + QStringLiteral(" on"));
    EXPECT_FALSE(IgnoreHosts().contains(QStringLiteral("intranet.lan"))) << qPrintable(IgnoreHosts());
    EXPECT_TRUE(IgnoreHosts().contains(QStringLiteral("'10.0.0.0/8'"))) << qPrintable(IgnoreHosts());

    // Off: direct, and the user's own list back exactly.
    Form->EnableProxy->Click();
    EXPECT_TRUE(Relay().GetGatewayHostPatterns().isEmpty());
    EXPECT_TRUE(Relay().GetBypassHosts().isEmpty());
    // Compared with the value read before start-up, so the whole list must come back, not only the
    // added hosts go away.
    EXPECT_EQ(IgnoreHosts(), UsersOwn);
}

TEST_F(MainFormTest, ARequestThroughTheRelayTakesTheActiveProxyOnlyWhileProxyingIsOn) {
    const QString Curl = testsupport::FindProgram(QStringLiteral("curl"));
    if (Curl.isEmpty())
        RELAYVANE_SKIP_WITHOUT_PEER("curl is not installed (scripts/install-deps.sh)");
    // The gateway answers every request itself and keeps the request line's target.
    std::mutex Lock;
    // Guarded by Lock, since the server answers requests on its own threads while the test reads
    // the list.
    std::vector<std::string> GatewayTargets;
    testsupport::LoopbackHttpServer Gateway;
    // Pre-routing answers before any route runs, so every request gets "via-gateway" whatever its
    // path.
    Gateway.Server.set_pre_routing_handler([&](const httplib::Request &Req, httplib::Response &Res) {
        std::lock_guard<std::mutex> L(Lock);
        // For a proxied request the target is the full URL, which is checked below against Page.
        GatewayTargets.push_back(Req.target);
        Res.set_content("via-gateway", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    Gateway.Start();
    testsupport::LoopbackHttpServer Origin;
    Origin.Server.Get(
        "/page", [](const httplib::Request &, httplib::Response &Res) { Res.set_content("direct", "text/plain"); });
    Origin.Start();

    // The gateway is the only downloaded record, so item 0 below selects it.
    Seed.ProxyList()->Add(QString(), QString(), 0, QStringLiteral("127.0.0.1"), Gateway.Port());
    Start();
    Form->SelectProxy->Items(0)->Click();
    ASSERT_TRUE(Config().Enabled());
    // Waits until the relay listens, so that curl does not race its start.
    ASSERT_TRUE(testsupport::WaitForPort(Options.RelayPort));

    const QString Page = QStringLiteral("http://127.0.0.1:%1/page").arg(Origin.Port());
    auto Fetch = [&] {
        QByteArray Out;
        // With -x, curl sends the request to the relay as its proxy; --max-time stops each fetch
        // after 20 seconds.
        testsupport::RunProgram(Curl,
                                {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("20"),
                                 QStringLiteral("-x"), RelayAddress(), Page},
                                &Out);
        return Out;
    };
    EXPECT_EQ(Fetch(), "via-gateway");
    {
        std::lock_guard<std::mutex> L(Lock);
        ASSERT_EQ(GatewayTargets.size(), 1u);
        EXPECT_EQ(GatewayTargets[0], Page.toStdString());
    }
    // Turned off, the relay forwards the same request straight to the origin.
    Form->EnableProxyClick();
    ASSERT_FALSE(Config().Enabled());
    EXPECT_EQ(Fetch(), "direct");
    std::lock_guard<std::mutex> L(Lock);
    // Still one: the second request never reached the gateway.
    EXPECT_EQ(GatewayTargets.size(), 1u);
}

TEST_F(MainFormTest, TheBuiltInHotkeysRunTheHandlersWithTheComponentAsSender) {
    // No display: the hotkeys stay off (and say so), the component and its list are there all
    // the same, and a combination's handler acts like the switch hotkey.
    const QByteArray Display = qgetenv("DISPLAY");
    // Removed before start-up and put back right after it, so only start-up runs without a
    // display.
    qunsetenv("DISPLAY");
    Options.Hotkeys = nullptr;
    Vip("10.0.0.1", 8080);
    Vip("10.0.0.2", 8080);
    Seed.SetActiveProxyServer(QStringLiteral("10.0.0.1:8080"));
    Seed.SetRemoveProxyOnSwitch(true);
    Start();
    if (!Display.isEmpty())
        qputenv("DISPLAY", Display);
    ASSERT_NE(Form->KvHotkey, nullptr);
    TShortCutCollection *List = Form->KvHotkey->ShortCuts();
    // Seven built-in shortcuts, whose keys in list order spell MSDERPC.
    ASSERT_EQ(List->Count(), 7);
    QString Keys;
    TShortCutData *Switch = nullptr;
    for (int i = 0; i < List->Count(); ++i) {
        Keys += List->Items(i)->ShortCut();
        if (List->Items(i)->ShortCut() == u'S')
            Switch = List->Items(i);
    }
    EXPECT_EQ(Keys, QStringLiteral("MSDERPC"));
    ASSERT_NE(Switch, nullptr);
    Switch->OnShortCut()(Form->KvHotkey);
    EXPECT_EQ(Config().ProxyList()->Count(), 1);
    EXPECT_EQ(Active(), QStringLiteral("10.0.0.2:8080"));
    Form->FormClose();
}
