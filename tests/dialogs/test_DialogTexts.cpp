// Every caption of the dialogs fits its control, and no two controls overlap, in all six languages.

#include "dialogs/DialogStyle.h"
#include "dialogs/ManageProxy.h"
#include "dialogs/OptionsFormCode.h"
#include "dialogs/WarningMessage.h"
#include "tests/dialogs/DialogsTestSupport.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QImage>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace dialogtests;

namespace {

// Every visible text-bearing control at least as large as its text needs, and visible siblings
// apart from each other.
void ExpectLaidOutCleanly(QWidget *Window, const QString &Language) {
    // Every failure below carries the window's name and the language, because the same checks run
    // on three windows in each of six languages.
    SCOPED_TRACE((Window->objectName() + u' ' + Language).toStdString());
    EXPECT_TRUE(Window->windowTitle().endsWith(QStringLiteral(" - RVN 3.1.3"))) << Window->windowTitle().toStdString();
    const QList<QWidget *> all = Window->findChildren<QWidget *>();
    for (QWidget *w : all) {
        // isVisibleTo keeps only widgets that show while Window shows, so folded group contents
        // drop out; child windows such as popups are skipped because their geometry is not inside
        // Window.
        if (!w->isVisibleTo(Window) || w->isWindow())
            continue;
        const std::string name = w->objectName().toStdString();
        if (auto *label = qobject_cast<QLabel *>(w)) {
            // Labels with no text, and labels holding a picture (non-zero pixmap cacheKey), have
            // no caption that could be clipped.
            if (label->text().isEmpty() || label->pixmap().cacheKey() != 0)
                continue;
            // A wrapping label may be narrower than its one-line text, so it is checked by the
            // height it needs at its actual width; a plain label must be as wide as its one-line
            // sizeHint.
            if (label->wordWrap())
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << name;
            else
                EXPECT_GE(label->width(), label->sizeHint().width()) << name << " " << label->text().toStdString();
            // Either kind must also be at least one line of its own font tall.
            EXPECT_GE(label->height(), label->fontMetrics().height()) << name;
        } else if (auto *button = qobject_cast<QAbstractButton *>(w)) {
            if (button->text().isEmpty())
                continue;
            // Width is held to sizeHint, which shows the whole caption, but height only to
            // minimumSizeHint, so layouts may squeeze buttons vertically down to their minimum.
            EXPECT_GE(button->width(), button->sizeHint().width()) << name << " " << button->text().toStdString();
            EXPECT_GE(button->height(), button->minimumSizeHint().height()) << name;
        } else if (auto *combo = qobject_cast<QComboBox *>(w)) {
            // Combo boxes are checked only for width against sizeHint.
            EXPECT_GE(combo->width(), combo->sizeHint().width()) << name;
        }
    }
    // Siblings of one parent never cover each other.
    for (QWidget *parent : QList<QWidget *>{Window} + all) {
        QList<QWidget *> kids;
        // children() also holds layouts and other non-widget objects; the cast drops them, leaving
        // the visible non-window widgets directly under parent.
        for (QObject *o : parent->children())
            if (auto *k = qobject_cast<QWidget *>(o); k && !k->isWindow() && k->isVisibleTo(Window))
                kids << k;
        // Each pair is compared once; 4 kids give 6 checks. geometry() is in parent coordinates,
        // so all siblings share one frame.
        for (int i = 0; i < kids.size(); ++i)
            for (int j = i + 1; j < kids.size(); ++j)
                EXPECT_FALSE(kids[i]->geometry().intersects(kids[j]->geometry()))
                    << kids[i]->objectName().toStdString() << " overlaps " << kids[j]->objectName().toStdString();
        // ...and stay inside their parent.
        for (QWidget *k : kids)
            EXPECT_TRUE(parent->rect().contains(k->geometry())) << k->objectName().toStdString();
    }
}

class DialogTexts : public ::testing::TestWithParam<QString> {};

TEST_P(DialogTexts, FitWithoutClippingOrOverlap) {
    const QString language = GetParam();

    FakeOptionsOwner owner;
    owner.Config.SetLanguage(language);
    // All three groups open, so every control is laid out and measured.
    owner.Config.SetGroupBoxVIPState(true);
    owner.Config.SetGroupBoxFreeState(true);
    owner.Config.SetGroupBoxSettingsState(true);
    // A country text with a second '=' after the code, to see that such an entry still fits its
    // combo box.
    owner.CountryList = {QStringLiteral("US=United States"), QStringLiteral("KR=Korea= South")};
    owner.PortList = {QStringLiteral("80=80"), QStringLiteral("8080=8080")};
    TOptions options(owner);
    options.show();
    QCoreApplication::processEvents();
    // Both lists are filled before showing, so no fetch is expected to start.
    EXPECT_FALSE(options.CountryFetchRunning());
    ExpectLaidOutCleanly(&options, language);
    // The sort list is rebuilt with its three texts at every showing.
    EXPECT_EQ(options.CmbSort->count(), 3);

    TLoadProxy manage;
    manage.SetLanguage(language);
    manage.show();
    QCoreApplication::processEvents();
    ExpectLaidOutCleanly(&manage, language);

    TWarningMessageForm warning(language);
    const TMessageStrings ms = LoadMessageStrings(language);
    // ShowMessage runs a modal loop, so the checks are queued to run inside it, and OK ends that
    // loop.
    WhenShown(&warning, [&] {
        ExpectLaidOutCleanly(&warning, language);
        warning.OKBtn->click();
    });
    warning.ShowMessage(ms.sCannotSetupLocalProxy, QStringLiteral("http://127.0.0.1:8731/faq.php"));
}

// A checked box carries a tick in the skin (light on the accent colour, grey when disabled), not
// only a fill colour; an unchecked one shows none.
TEST(DialogSkin, ACheckedBoxShowsATick) {
    QDialog dialog;
    DialogStyle::Apply(&dialog);
    auto *layout = new QVBoxLayout(&dialog);
    QCheckBox *boxes[3];
    for (QCheckBox *&b : boxes) {
        b = new QCheckBox(QStringLiteral("Switch proxy servers"), &dialog);
        layout->addWidget(b);
    }
    boxes[0]->setChecked(true);
    boxes[2]->setChecked(true);
    boxes[2]->setEnabled(false);
    dialog.show();
    QCoreApplication::processEvents();
    // The grab may be larger than the dialog when the device pixel ratio is above 1; the lookups
    // below scale coordinates for that.
    const QImage shot = dialog.grab().toImage();
    // Pixels of the tick's colours inside each box's indicator.
    auto Ticks = [&](QCheckBox *Box, int Min, int Max) {
        QStyleOptionButton option;
        option.initFrom(Box);
        // The indicator rectangle is in the box's own coordinates; translating by the box's
        // position in the dialog puts it in dialog coordinates.
        const QRect indicator = Box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, Box)
                                    .translated(Box->mapTo(&dialog, QPoint(0, 0)));
        int n = 0;
        for (int y = indicator.top(); y <= indicator.bottom(); ++y)
            for (int x = indicator.left(); x <= indicator.right(); ++x) {
                // Scaling maps dialog coordinates to image pixels: with a grab twice the dialog's
                // width, x = 10 reads pixel 20.
                const QColor c = shot.pixelColor(x * shot.width() / dialog.width(), y * shot.height() / dialog.height());
                // Counts near-grey pixels (channels within 24 of each other) whose red lies in
                // Min..Max: 225..255 is light, 140..170 a mid grey.
                n += c.red() >= Min && c.red() <= Max && qAbs(c.red() - c.green()) < 24 && qAbs(c.green() - c.blue()) < 24;
            }
        return n;
    };
    EXPECT_GE(Ticks(boxes[0], 225, 255), 6) << "no light tick in the checked box";
    EXPECT_EQ(Ticks(boxes[1], 225, 255), 0) << "a tick in the unchecked box";
    EXPECT_GE(Ticks(boxes[2], 140, 170), 6) << "no grey tick in the disabled checked box";
}

std::string LanguageName(const ::testing::TestParamInfo<QString> &Info) {
    // The index picks the test name, so LanguageItems must yield these six languages in this
    // order.
    static const char *names[] = {"english", "russian", "ukrainian", "french", "spanish", "german"};
    return names[Info.index];
}

INSTANTIATE_TEST_SUITE_P(AllLanguages, DialogTexts, ::testing::ValuesIn(TOptions::LanguageItems()), LanguageName);

} // namespace
