// The manage-list dialog: the memo, saving through the list parser, loading a file.

#include "dialogs/ManageProxy.h"
#include "tests/dialogs/DialogsTestSupport.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>

using namespace dialogtests;

namespace {

// Each entry as IP:Port in collection order, so a comparison checks both the entries and their
// order.
QStringList Addresses(const TProxyCollection &List) {
    QStringList out;
    for (int i = 0; i < List.Count(); ++i)
        out << List.Items(i)->IP() + u':' + QString::number(List.Items(i)->Port());
    return out;
}

class ManageProxyDialog : public ::testing::Test {
protected:
    ManageProxyDialog() {
        // Warnings are collected instead of shown, so tests can count and read them.
        Dlg.SetOnWarning([this](const QString &Msg) { Warnings << Msg; });
        // Qt's own chooser is a widget tree the tests can search with findChild and drive.
        Dlg.OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
    }
    void SetMemo(const QString &Text) { Dlg.ProxyListMemo->setPlainText(Text); }
    /// Browse, and in the file dialog choose File (empty: cancel).
    void Browse(const QString &File) {
        // Clicking BtnBrowse opens the chooser modally and blocks, so the choice is scheduled with
        // WhenShown before the click.
        WhenShown(Dlg.OpenDialog1, [this, File] {
            if (File.isEmpty()) {
                Dlg.OpenDialog1->reject();
                return;
            }
            // Typed into the dialog's file name box, as a user may do.
            if (auto *name = Dlg.OpenDialog1->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                name->setText(File);
            static_cast<QDialog *>(Dlg.OpenDialog1)
                ->done(QDialog::Accepted); // the Open button, without waiting for the folder scan
        });
        Dlg.BtnBrowse->click();
    }

    TLoadProxy Dlg;
    QStringList Warnings;
};

TEST_F(ManageProxyDialog, OpeningAndSavingWithoutEditsKeepsTheProxies) {
    TProxyCollection user;
    user.SetNoDuplicates(true);
    user.Add(QString(), QString(), 0, QStringLiteral("10.1.2.3"), 8080);
    user.Add(QString(), QString(), 0, QStringLiteral("8.8.4.4"), 3128);
    // FillMemo writes one IP:port per line joined by newlines, with no trailing newline.
    Dlg.FillMemo(user);
    EXPECT_EQ(Dlg.ProxyListMemo->toPlainText(), "10.1.2.3:8080\n8.8.4.4:3128");
    Dlg.show();
    Dlg.OKBtn->click();
    EXPECT_EQ(Dlg.result(), QDialog::Accepted);
    EXPECT_EQ(Addresses(*Dlg.ProxyList), (QStringList{"10.1.2.3:8080", "8.8.4.4:3128"}));
    EXPECT_TRUE(Warnings.isEmpty());
}

// One dialog serves every case; each expects only its own entries, so saving must replace
// ProxyList rather than add to it.
TEST_F(ManageProxyDialog, SavingTakesWhatTheParserRecognisesOnceEach) {
    struct TCase {
        const char *Name;
        QString Memo;
        QStringList Expected;
    } cases[] = {
        {"duplicate lines", QStringLiteral("1.2.3.4:80\n1.2.3.4:80\n5.6.7.8:8080"), {"1.2.3.4:80", "5.6.7.8:8080"}},
        {"text around the addresses", QStringLiteral("прокси 1.2.3.4:80 быстрый\n# comment"), {"1.2.3.4:80"}},
        {"nothing recognisable", QStringLiteral("no proxies here"), {}},
        {"empty", QString(), {}},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        Dlg.show();
        SetMemo(c.Memo);
        // OKBtnClick calls the handler directly instead of through the button.
        Dlg.OKBtnClick();
        EXPECT_EQ(Dlg.result(), QDialog::Accepted);
        EXPECT_EQ(Addresses(*Dlg.ProxyList), c.Expected);
    }
    EXPECT_TRUE(Warnings.isEmpty());
}

// A first save gives a known list, so each failed save below can be seen to leave it untouched.
TEST_F(ManageProxyDialog, AParseErrorKeepsTheDialogOpenAndTheListAsItWasWithAClearMessage) {
    Dlg.show();
    SetMemo(QStringLiteral("9.9.9.9:99"));
    Dlg.OKBtnClick();
    ASSERT_EQ(Addresses(*Dlg.ProxyList), QStringList{"9.9.9.9:99"});
    const QString bad[] = {QStringLiteral("1.2.3.4::8080"), QStringLiteral("1.2.3.4 port 8080"),
                           QStringLiteral("<td>1.2.3.4</td><td>8080</td>")};
    for (const QString &text : bad) {
        SCOPED_TRACE(text.toStdString());
        Warnings.clear();
        Dlg.show();
        // Resetting the result means an Accepted result could only come from this click.
        Dlg.setResult(QDialog::Rejected);
        SetMemo(text);
        Dlg.OKBtn->click();
        // Still visible means the failed save did not close the dialog.
        EXPECT_TRUE(Dlg.isVisible());
        EXPECT_NE(Dlg.result(), QDialog::Accepted);
        ASSERT_EQ(Warnings.size(), 1);
        // The message names the entry that could not be read.
        EXPECT_TRUE(Warnings[0].contains(QStringLiteral("1.2.3.4"))) << Warnings[0].toStdString();
        EXPECT_EQ(Addresses(*Dlg.ProxyList), QStringList{"9.9.9.9:99"});
        EXPECT_EQ(Dlg.ProxyListMemo->toPlainText(), text); // the user's text is not lost
    }
}

TEST_F(ManageProxyDialog, APastedListKeepsItsGoodLinesAndSaysWhatWasLeftOut) {
    // Column-aligned text, one port out of range, two lines that ran together.
    const QString memo = QStringLiteral("1.2.3.4        8080\n5.6.7.8\t\t3128\n9.9.9.9:99999\n"
                                        "192.0.2.10:808010.9.8.7:3128\n77.1.1.1    80");
    for (const QString &language : {QStringLiteral("english"), QStringLiteral("deutsch")}) {
        SCOPED_TRACE(language.toStdString());
        Warnings.clear();
        Dlg.SetLanguage(language);
        Dlg.show();
        SetMemo(memo);
        Dlg.OKBtn->click();
        EXPECT_EQ(Dlg.result(), QDialog::Accepted);
        EXPECT_EQ(Addresses(*Dlg.ProxyList), (QStringList{"1.2.3.4:8080", "5.6.7.8:3128", "77.1.1.1:80"}));
        ASSERT_EQ(Warnings.size(), 1);
        // The expected message is the language table's own string with the skipped count, 2, and
        // the first skipped entry, so both placeholders are checked in order.
        const QString expected = TLanguageTable::Builtin()
                                     .ReadString(language, QStringLiteral("sSkippedEntries"), QString())
                                     .arg(2)
                                     .arg(QStringLiteral("9.9.9.9:99999"));
        EXPECT_EQ(Warnings[0], expected);
        // A message still holding %1 would mean a placeholder was left unfilled.
        EXPECT_TRUE(Warnings[0].contains(u'2') && !Warnings[0].contains(QStringLiteral("%1")));
    }
}

// WCAG contrast ratio of two colours.
double Contrast(const QColor &A, const QColor &B) {
    // Relative luminance: each channel, taken in 0..1, is linearised, then weighted 0.2126, 0.7152
    // and 0.0722.
    auto lum = [](const QColor &C) {
        auto ch = [](double V) { return V <= 0.03928 ? V / 12.92 : std::pow((V + 0.055) / 1.055, 2.4); };
        return 0.2126 * ch(C.redF()) + 0.7152 * ch(C.greenF()) + 0.0722 * ch(C.blueF());
    };
    const double a = lum(A), b = lum(B);
    // The ratio runs from 1 to 21; black on white gives (1 + 0.05) / (0 + 0.05) = 21.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

TEST_F(ManageProxyDialog, TheFileChooserIsReadableAndSpeaksTheInterfaceLanguage) {
    const struct {
        const char *Language, *Open, *Cancel, *Filter;
    } cases[] = {{"deutsch", "Öffnen", "Abbrechen", "Beliebige Textdatei (*)"},
                 {"русский", "Открыть", "Отмена", "Любой текстовый файл (*)"},
                 {"english", "Open", "Cancel", "Any text file (*)"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Language);
        // The language is set before showing, because texts follow the language at each showing.
        Dlg.SetLanguage(QString::fromUtf8(c.Language));
        Dlg.show();
        QString open, cancel, filter;
        QStringList unreadable;
        int views = 0;
        WhenShown(Dlg.OpenDialog1, [&] {
            auto *box = Dlg.OpenDialog1->findChild<QDialogButtonBox *>();
            if (box && box->button(QDialogButtonBox::Open))
                open = box->button(QDialogButtonBox::Open)->text();
            if (box && box->button(QDialogButtonBox::Cancel))
                cancel = box->button(QDialogButtonBox::Cancel)->text();
            if (auto *types = Dlg.OpenDialog1->findChild<QComboBox *>(QStringLiteral("fileTypeCombo")))
                filter = types->currentText();
            // The places, the folder list and the details view: text that stands out from its ground.
            for (QAbstractItemView *v : Dlg.OpenDialog1->findChildren<QAbstractItemView *>()) {
                if (!v->isVisible())
                    continue;
                ++views;
                const QPalette p = v->viewport()->palette();
                // 7 is the WCAG ratio for enhanced contrast of normal text.
                if (Contrast(p.color(QPalette::Text), p.color(QPalette::Base)) < 7)
                    unreadable << v->objectName();
            }
            for (QLabel *l : Dlg.OpenDialog1->findChildren<QLabel *>())
                if (l->isVisible() && Contrast(l->palette().color(QPalette::WindowText),
                                               Dlg.OpenDialog1->palette().color(QPalette::Window)) < 7)
                    unreadable << l->text();
            // Rejecting ends the chooser's modal loop, so the click below returns and the captured
            // texts can be checked.
            Dlg.OpenDialog1->reject();
        });
        Dlg.BtnBrowse->click();
        EXPECT_EQ(open, QString::fromUtf8(c.Open));
        EXPECT_EQ(cancel, QString::fromUtf8(c.Cancel));
        EXPECT_EQ(filter, QString::fromUtf8(c.Filter));
        // At least two item views must have been seen, so the contrast check did not pass by
        // finding nothing.
        EXPECT_GE(views, 2); // the places and the folder's contents
        EXPECT_TRUE(unreadable.isEmpty()) << unreadable.join(u',').toStdString();
        // Hiding lets the next showing pick up the next language.
        Dlg.hide(); // the next language comes with the next showing
    }
}

TEST_F(ManageProxyDialog, BrowseLoadsTheChosenFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("proxies.csv"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Lines end in CRLF; the memo is expected to hold plain newlines, the final one included.
    f.write("1.2.3.4:80\r\n5.6.7.8:8080\r\n");
    f.close();
    Dlg.show();
    Browse(path);
    EXPECT_EQ(Dlg.ProxyListMemo->toPlainText(), "1.2.3.4:80\n5.6.7.8:8080\n");
    Dlg.OKBtnClick();
    EXPECT_EQ(Addresses(*Dlg.ProxyList), (QStringList{"1.2.3.4:80", "5.6.7.8:8080"}));
}

TEST_F(ManageProxyDialog, FilesAreReadInTheirEncoding) {
    QTemporaryDir dir;
    struct TCase {
        const char *Name;
        QByteArray Bytes;
        QString Expected;
    } cases[] = {
        {"utf-8 without mark", QByteArray("1.2.3.4:80\r\n# сервер\r\n"), QStringLiteral("1.2.3.4:80\n# сервер\n")},
        {"utf-8 with mark", QByteArray("\xEF\xBB\xBF") + "5.6.7.8:8080\n", QStringLiteral("5.6.7.8:8080\n")},
        {"utf-16 with mark",
         QByteArray("\xFF\xFE", 2) + QByteArray("1\0.\0"
                                                "2\0.\0"
                                                "3\0.\0"
                                                "4\0:\0"
                                                "8\0"
                                                "0\0",
                                                20),
         QStringLiteral("1.2.3.4:80")},
        {"latin-1 bytes", QByteArray("1.2.3.4:80 caf\xE9"), QStringLiteral("1.2.3.4:80 café")},
    };
    int n = 0;
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        // A separate file per case: list1.txt, list2.txt and so on.
        const QString path = dir.filePath(QStringLiteral("list%1.txt").arg(++n));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.Bytes);
        f.close();
        // LoadFile is called directly, so no chooser is involved.
        EXPECT_TRUE(Dlg.LoadFile(path));
        EXPECT_EQ(Dlg.ProxyListMemo->toPlainText(), c.Expected);
    }
    EXPECT_TRUE(Warnings.isEmpty());
}

// The earlier save leaves one entry in the list; cancelling the chooser is expected to empty both
// the list and the memo.
TEST_F(ManageProxyDialog, BrowseThenCancelLeavesTheMemoAndListEmpty) {
    Dlg.show();
    SetMemo(QStringLiteral("1.2.3.4:80"));
    Dlg.OKBtnClick();
    Dlg.show();
    Browse(QString());
    EXPECT_TRUE(Dlg.ProxyListMemo->toPlainText().isEmpty());
    EXPECT_EQ(Dlg.ProxyList->Count(), 0);
    EXPECT_TRUE(Warnings.isEmpty());
}

TEST_F(ManageProxyDialog, AnUnreadableFileIsReportedAndTheMemoStaysEmpty) {
    QTemporaryDir dir;
    // The memo starts non-empty so the test shows that a failed load clears it.
    SetMemo(QStringLiteral("1.2.3.4:80"));
    EXPECT_FALSE(Dlg.LoadFile(dir.filePath(QStringLiteral("missing.txt"))));
    EXPECT_TRUE(Dlg.ProxyListMemo->toPlainText().isEmpty());
    ASSERT_EQ(Warnings.size(), 1);
    // The warning names the file that could not be read.
    EXPECT_TRUE(Warnings[0].contains(QStringLiteral("missing.txt")));
}

TEST_F(ManageProxyDialog, TextsAndTitleFollowTheLanguageAtEachShowing) {
    Dlg.SetLanguage(QStringLiteral("english"));
    Dlg.show();
    EXPECT_EQ(Dlg.windowTitle(), "Manage proxy servers - RVN 3.1.3");
    EXPECT_EQ(Dlg.OKBtn->text(), "Save changes");
    EXPECT_EQ(Dlg.BtnBrowse->text(), "Browse file");
    Dlg.hide();
    // An unknown language falls back to other texts than the English ones, here "OK" and "Browse".
    Dlg.SetLanguage(QStringLiteral("no such language"));
    Dlg.show();
    EXPECT_EQ(Dlg.OKBtn->text(), "OK");
    EXPECT_EQ(Dlg.BtnBrowse->text(), "Browse");
}

} // namespace
