// The warning window: one message at a time, the message as a link, the title fixed at creation.

#include "dialogs/WarningMessage.h"
#include "tests/dialogs/DialogsTestSupport.h"

#include <QGroupBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTextLayout>
#include <gtest/gtest.h>

using namespace dialogtests;

namespace {

TEST(WarningWindow, ASecondMessageWhileOneIsShownIsDropped) {
    TWarningMessageForm form(QStringLiteral("english"));
    bool secondShown = true;
    QString captionDuringSecond;
    WhenShown(&form, [&] {
        // Arrives while the first is on screen (as from a timer): returns at once, not shown.
        secondShown = form.ShowMessage(QStringLiteral("second"), QStringLiteral("http://second/"));
        captionDuringSecond = form.wlMessage->Caption();
        form.OKBtn->click();
    });
    EXPECT_TRUE(form.ShowMessage(QStringLiteral("first"), QStringLiteral("http://first/")));
    EXPECT_FALSE(secondShown);
    EXPECT_EQ(captionDuringSecond, "first");
    EXPECT_EQ(form.wlMessage->URL(), "http://first/");
    EXPECT_FALSE(form.isVisible());
    // Once closed, the next message is shown again in the same window.
    WhenShown(&form, [&] { form.OKBtn->click(); });
    EXPECT_TRUE(form.ShowMessage(QStringLiteral("third"), QString()));
    EXPECT_EQ(form.wlMessage->Caption(), "third");
}

TEST(WarningWindow, ClickingTheMessageOpensItsLinkAndLeavesTheWindowOpen) {
    TWarningMessageForm form(QStringLiteral("english"));
    QStringList opened;
    form.SetOnOpenUrl([&](const QString &Url) { opened << Url; });
    bool stillOpen = false;
    WhenShown(&form, [&] {
        QTest::mouseClick(form.wlMessage, Qt::RightButton);
        QTest::mouseClick(form.wlMessage, Qt::LeftButton);
        stillOpen = form.isVisible();
        form.reject(); // the window's close button
    });
    form.ShowMessage(QStringLiteral("Cannot download proxy list"), QStringLiteral("http://127.0.0.1:8731/faq.php"));
    EXPECT_EQ(opened, QStringList{"http://127.0.0.1:8731/faq.php"});
    EXPECT_TRUE(stillOpen);
}

TEST(WarningWindow, TheTitleKeepsTheLanguageOfItsCreation) {
    TWarningMessageForm english(QStringLiteral("english"));
    EXPECT_EQ(english.windowTitle(), "Warning - RVN 3.1.3");
    TWarningMessageForm german(QStringLiteral("deutsch"));
    const QString title =
        WindowTitle(TLanguageTable::Builtin().ReadString("deutsch", "sTitleWarning", QStringLiteral("Warning")));
    EXPECT_EQ(german.windowTitle(), title);
    EXPECT_TRUE(german.windowTitle().endsWith(" - RVN 3.1.3"));
}

// How far the window's middle lies from the middle of the screen's free area.
QPoint OffCentre(const QWidget &Window) {
    return Window.frameGeometry().center() - Window.screen()->availableGeometry().center();
}

TEST(WarningWindow, ALongMessageWrapsAndTheWindowGrowsToHoldIt) {
    TWarningMessageForm form(QStringLiteral("english"));
    QSize shortSize, longSize;
    QPoint shortOff, longOff;
    int labelHeight = 0, neededHeight = 0;
    WhenShown(&form, [&] {
        shortSize = form.size();
        shortOff = OffCentre(form);
        form.OKBtn->click();
    });
    form.ShowMessage(QStringLiteral("Short"), QString());
    const QString longText = QStringLiteral(
        "Cannot setup local proxy server. Make sure that you entered values in proper format, following two "
        "formats are allowed: ip:port and user:pass@ip:port. For more information please refer to FAQ at "
        "http://127.0.0.1:8731/");
    WhenShown(&form, [&] {
        longSize = form.size();
        longOff = OffCentre(form);
        labelHeight = form.wlMessage->height();
        neededHeight = form.wlMessage->heightForWidth(form.wlMessage->width());
        form.OKBtn->click();
    });
    form.ShowMessage(longText, QString());
    EXPECT_GT(longSize.height(), shortSize.height());
    EXPECT_GE(longSize.width(), shortSize.width());
    EXPECT_LE(form.wlMessage->width(), TWarningMessageForm::MessageWrapWidth);
    EXPECT_GE(labelHeight, neededHeight); // every wrapped line is inside the label
    // The same window, grown, is centred again for its new size.
    EXPECT_LE(shortOff.manhattanLength(), 2) << shortOff.x() << "," << shortOff.y();
    EXPECT_LE(longOff.manhattanLength(), 2) << longOff.x() << "," << longOff.y();
}

TEST(WarningWindow, TheMessageIsDarkBlueOnTheLightCard) {
    TWarningMessageForm form(QStringLiteral("english"));
    WhenShown(&form, [&] { form.OKBtn->click(); });
    form.ShowMessage(QStringLiteral("Cannot download proxy list"), QString());
    EXPECT_EQ(form.wlMessage->palette().color(QPalette::WindowText), QColor(0x1D, 0x58, 0x74));
}

TEST(WarningWindow, MarkupInAMessageIsShownAsText) {
    TWarningMessageForm form(QStringLiteral("english"));
    WhenShown(&form, [&] { form.OKBtn->click(); });
    form.ShowMessage(QStringLiteral("<b>bold</b> <img src=x>"), QString());
    EXPECT_EQ(form.wlMessage->textFormat(), Qt::PlainText);
    EXPECT_EQ(form.wlMessage->Caption(), "<b>bold</b> <img src=x>");
}

// Whether the address at From..To of Text, laid out as the message label lays it out at Width,
// stays on one line.
bool OnOneLine(const QString &Text, const QFont &Font, int Width, qsizetype From, qsizetype To) {
    QTextLayout layout(Text, Font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
        line.setLineWidth(Width);
    layout.endLayout();
    return layout.lineForTextPosition(int(From)).lineNumber() == layout.lineForTextPosition(int(To) - 1).lineNumber();
}

// Wherever the line ends, a web address in the message moves to the next line whole: never
// "http://" on one line and the rest on the next.
TEST(WarningWindow, AWebAddressInTheMessageIsNeverCutAcrossLines) {
    TWarningMessageForm form(QStringLiteral("english"));
    const QString url = QStringLiteral("http://127.0.0.1:8731/faq.php");
    int cutBefore = 0;
    for (int words = 1; words <= 40; ++words) {
        const QString msg = QStringLiteral("Word ").repeated(words) + QStringLiteral("see the FAQ at ") + url;
        WhenShown(&form, [&] { form.OKBtn->click(); });
        form.ShowMessage(msg, url);
        EXPECT_EQ(form.wlMessage->Caption(), msg);
        // The words before the address are shown as they are; the address ends the message.
        const QString shown = form.wlMessage->text();
        const qsizetype from = msg.indexOf(url), to = shown.size();
        ASSERT_EQ(shown.left(from), msg.left(from));
        const int width = form.wlMessage->contentsRect().width();
        EXPECT_TRUE(OnOneLine(shown, form.wlMessage->font(), width, from, to)) << words << " words";
        // The same words as given would have been cut somewhere: the case is really met.
        cutBefore += OnOneLine(msg, form.wlMessage->font(), width, msg.indexOf(url), msg.size()) ? 0 : 1;
    }
    EXPECT_GT(cutBefore, 0) << "no length put a line end inside the address";
}

} // namespace
