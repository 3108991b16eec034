// The drawn menu on the offscreen platform: its measures, where it opens, scrolling, submenus and
// the pointer, against a fixed 1280 x 800 screen and the program's own skin pictures.

#include "menu/PopupMenuEx.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <memory>

namespace {

// The fixed screen each fixture hands to its menu. The 800 height is the value MaxHeight falls
// back to, and 640, half the 1280 width, is the default MaxWidth the first test expects.
const QRect kScreen(0, 0, 1280, 800);

// A root entry whose children are the rows of a menu, and the menu drawing them.
struct TMenuFixture {
    // Rows are attached to Root, or to a given parent entry. Only top-level rows are also handed
    // to Menu, so a parent's children reach the screen only through its submenu.
    TMenuItemEx Root;
    // A list of 22 x 22 pictures. The first test's width arithmetic counts two icon columns of
    // this size, 2 x 22 = 44.
    TPngImageList Icons{22, 22};
    TPopupMenuEx Menu;

    // Sets the fixed screen, loads ten skin pictures from Qt resources by name and dresses the
    // menu with them, so every test starts from the same skin and the same measures.
    TMenuFixture() {
        Menu.SetScreen(kScreen);
        for (const char *Name : {"locale", "fileshare", "agt reload", "x", "cache", "agt update drivers",
                                 "agt action success", "package utilities", "agt login", "exit"})
            Icons.Add(QStringLiteral(":/") + QLatin1String(Name));
        DressTrayMenu(Menu, &Icons);
    }
    // Height defaults to 25, and the tests' arithmetic of 25 + 3 per row rests on that. A null
    // Parent makes a top-level row.
    TMenuItemEx *AddRow(const QString &Caption, int Height = 25, TMenuItemEx *Parent = nullptr) {
        auto *Item = new TMenuItemEx;
        Item->SetCaption(Caption);
        Item->SetHeight(Height);
        (Parent ? Parent : &Root)->Add(Item);
        // Child rows are not added to Menu, so Menu.Count() counts top-level rows alone.
        if (!Parent)
            Menu.Add(Item);
        return Item;
    }
    // Rows are captioned "row 0", "row 1" and so on, and all have the given height.
    void AddRows(int Count, int Height = 25) {
        for (int I = 0; I < Count; ++I)
            AddRow(QStringLiteral("row %1").arg(I), Height);
    }
    // The window the menu draws in. The tests read it after Show, and again after a later Show of
    // the same menu.
    TCustomPopupForm &Form() { return *Menu.PopupForm(); }
    // Centre of row Index of a form in window coordinates.
    static QPoint RowCentre(TCustomPopupForm &F, int Index, int Height = 25) {
        // The x is the middle of the items area. The y is the row's offset plus half its height,
        // 12 for the default 25, so the point stays off the 3-pixel gap after the row. Height must
        // match the row's real height.
        return QPoint(F.ItemsRect().center().x(), F.ItemsRect().top() + F.ItemOffset(Index) + Height / 2);
    }
};

} // namespace

// An item's width is its caption, a gap of 16, its shortcut text and ShortCurSpace. The menu adds
// two icon columns and the frame's edges, and 13 more when the scrollbar shows.
TEST(PopupMenuMeasures, WidthAndHeightFollowTheItems) {
    TMenuFixture F;
    // With no rows, 250 + 2 x 39 = 328.
    EXPECT_EQ(F.Menu.MenuWidth(false), 250 + 39 + 39) << "an empty menu is 250 wide plus the frame";
    // These defaults hold before any setter is called.
    EXPECT_EQ(F.Menu.MaxHeight(), 800);
    EXPECT_EQ(F.Menu.MaxWidth(), 640);

    TMenuItemEx *Short = F.AddRow("Exit");
    TMenuItemEx *Long = F.AddRow("Delete selected proxy server");
    Long->SetShortCutText("CTRL+SHIFT+D");
    // The separator row is 2 high and so adds 2 + 3 to the menu's height.
    TMenuItemEx *Sep = F.AddRow("");
    Sep->SetSeparator(true);
    Sep->SetHeight(2);
    EXPECT_GT(F.Menu.ItemWidth(*Long), F.Menu.ItemWidth(*Short));
    const QFontMetrics Caption(F.Menu.Font().Font), Shortcut(F.Menu.ShortCutFont().Font);
    EXPECT_EQ(F.Menu.ItemWidth(*Long), Caption.horizontalAdvance(Long->Caption()) + 16 +
                                           Shortcut.horizontalAdvance("CTRL+SHIFT+D") + Long->ShortCurSpace());
    // Both icon lists (22 each), the frame's edges (39 each).
    EXPECT_EQ(F.Menu.MenuWidth(false), F.Menu.ItemWidth(*Long) + 44 + 78);
    // The true argument asks for the width with the scrollbar column.
    EXPECT_EQ(F.Menu.MenuWidth(true), F.Menu.MenuWidth(false) + 13);
    // 2 x 30 - 3, then each row with its gap.
    EXPECT_EQ(F.Menu.MenuHeight(), 60 - 3 + (25 + 3) + (25 + 3) + (2 + 3));
    // All three rows fit, and the separator counts as one of them.
    EXPECT_EQ(F.Menu.FittingItems(), 3);

    F.Menu.SetMaxWidth(200);
    // A cap below the widest item wins over the item.
    EXPECT_EQ(F.Menu.MenuWidth(false), 200);
    F.Menu.SetMaxWidth(0);
    F.Menu.SetMinWidth(900);
    // With the cap set to 0, a 900 minimum comes through in full, above the 640 default maximum.
    EXPECT_EQ(F.Menu.MenuWidth(false), 900);
}

TEST(PopupMenuMeasures, MaxHeightIsKeptToTheScreen) {
    TMenuFixture F;
    // A negative height and heights above the screen's 800 each end as 800, not as the value asked
    // for.
    for (int Bad : {-1, 801, 5000}) {
        F.Menu.SetMaxHeight(Bad);
        EXPECT_EQ(F.Menu.MaxHeight(), 800) << Bad;
    }
    F.Menu.SetMaxHeight(300);
    EXPECT_EQ(F.Menu.MaxHeight(), 300);
}

TEST(PopupMenuMeasures, ItemsThatDoNotFitBringTheScrollbar) {
    TMenuFixture F;
    F.Menu.SetMaxHeight(400);
    F.AddRows(30);
    // 57 + k * 28 < 400 for k up to 12.
    EXPECT_EQ(F.Menu.FittingItems(), 12);
    F.Menu.Show(100, 100);
    TCustomPopupForm &Form = F.Form();
    EXPECT_TRUE(Form.ScrollerShow());
    // The form takes the wider measure because its scrollbar shows.
    EXPECT_EQ(Form.width(), F.Menu.MenuWidth(true));
    // The form is as high as its 12 fitting rows, not the 400 allowed.
    EXPECT_EQ(Form.height(), 57 + 12 * 28);
    // The up button's width stays free at the items' right.
    EXPECT_EQ(Form.ItemsRect().width(), Form.width() - 60 - 13);
    // The up button's right edge stays 30 pixels inside the form's right edge.
    EXPECT_EQ(Form.UpButtonRect().right(), Form.width() - 30 - 1);
    EXPECT_GT(Form.ThumbRect().height(), 0);

    TMenuFixture Few;
    Few.AddRows(3);
    Few.Menu.Show(100, 100);
    // Three rows fit far below 800, so no scroller is shown.
    EXPECT_FALSE(Few.Form().ScrollerShow());
    EXPECT_EQ(Few.Form().ItemsRect().width(), Few.Form().width() - 60);
}

TEST(PopupMenuShow, KeepsToTheScreenEdges) {
    // Each case gives a show point and whether the form is expected to be pushed left, pushed up,
    // or both.
    struct TCase {
        const char *Name;
        QPoint At;
        bool MovedLeft, MovedUp;
    } Cases[] = {
        {"inside", {100, 100}, false, false},
        {"near the right edge", {1250, 100}, true, false},
        {"near the bottom", {100, 790}, false, true},
        {"bottom right corner", {1279, 799}, true, true},
    };
    for (const auto &C : Cases) {
        TMenuFixture F;
        F.AddRows(5);
        F.Menu.Show(C.At.x(), C.At.y());
        const QRect G = F.Form().geometry();
        // A form pushed left ends 10 pixels inside the screen's right edge: x = 1280 - width - 10.
        // Otherwise it opens exactly at the point given.
        EXPECT_EQ(G.x(), C.MovedLeft ? 1280 - G.width() - 10 : C.At.x()) << C.Name;
        EXPECT_EQ(G.y(), C.MovedUp ? 800 - G.height() - 10 : C.At.y()) << C.Name;
        // Each case hides its menu before its fixture goes, and the next case builds a fresh
        // fixture.
        F.Menu.Hide();
    }
    // Negative positions become 0.
    TMenuFixture F;
    F.AddRows(2);
    // Each negative coordinate becomes 0 on its own axis.
    F.Menu.Show(-40, -3);
    EXPECT_EQ(F.Form().pos(), QPoint(0, 0));
}

// With 30 rows and 10 on screen, the last top index is 30 - 10 = 20. A page step is cut short so
// that it never passes 20.
TEST(PopupMenuScroll, PageDownStopsAtTheLastFullPage) {
    TMenuFixture F;
    F.AddRows(30);
    // Room for exactly 10 rows: 57 + 10 * 28 = 337, the 11th would reach 365.
    F.Menu.SetMaxHeight(340);
    F.Menu.Show(10, 10);
    TCustomPopupForm &Form = F.Form();
    ASSERT_EQ(Form.DisplayItemCnt(), 10);
    Form.SetTopIndex(15);
    // From 15 the step is min(10, 20 - 15) = 5, and it runs as an animation.
    Form.PageDown();
    EXPECT_TRUE(Form.AnimationRunning());
    Form.PageDown(); // ignored while the page scroll runs
    // FinishAnimation ends the scroll at once, so TopIndex can be read without waiting.
    Form.FinishAnimation();
    EXPECT_EQ(Form.TopIndex(), 20) << "a step of 5 shows the last 10 rows";
    Form.PageDown();
    // At 20 the step is 0, so no animation starts.
    EXPECT_FALSE(Form.AnimationRunning()) << "a step of 0 does nothing";

    Form.PageUp();
    Form.FinishAnimation();
    EXPECT_EQ(Form.TopIndex(), 10);
    // From 3, a full page up would go below the first row, so the step stops at 0.
    Form.SetTopIndex(3);
    Form.PageUp();
    Form.FinishAnimation();
    EXPECT_EQ(Form.TopIndex(), 0);
    // The thumb ends at the top of its track, and at the bottom on the last page.
    EXPECT_EQ(Form.ThumbRect().top(), Form.UpButtonRect().top() + 20 + 1);
    Form.SetTopIndex(20);
    EXPECT_EQ(Form.ThumbRect().bottom() + 1, Form.DownButtonRect().top() - 2 + 2);
}

TEST(PopupMenuScroll, WheelAndKeysMoveByLinesAndPagesAndEscapeDoesNothing) {
    TMenuFixture F;
    F.AddRows(30);
    F.Menu.SetMaxHeight(340);
    F.Menu.Show(10, 10);
    TCustomPopupForm &Form = F.Form();
    const QPoint Inside = TMenuFixture::RowCentre(Form, 0);
    // Sends a real wheel event at row 0's centre with the given vertical delta. In Qt, 120 is one
    // notch and a positive delta rolls up. Each notch moves one row, so two notches down give 2.
    const auto Wheel = [&](int Delta) {
        QWheelEvent E(Inside, Form.mapToGlobal(Inside), {}, {0, Delta}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                      false);
        QApplication::sendEvent(&Form, &E);
    };
    Wheel(120);
    EXPECT_EQ(Form.TopIndex(), 0) << "not above the first row";
    Wheel(-120);
    Wheel(-120);
    EXPECT_EQ(Form.TopIndex(), 2);
    Form.SetTopIndex(20);
    Wheel(-120);
    // 20 is the last top index for 30 rows with 10 shown.
    EXPECT_EQ(Form.TopIndex(), 20) << "not past the last row";

    // The buttons take clicks on their whole drawn shape.
    Form.PointerPressed(Form.DownButtonRect().center());
    Form.PointerReleased({});
    Form.FinishAnimation();
    EXPECT_EQ(Form.TopIndex(), 20) << "already on the last page";
    Form.PointerPressed(Form.UpButtonRect().center());
    Form.PointerReleased({});
    Form.FinishAnimation();
    // One page up from 20 is 10.
    EXPECT_EQ(Form.TopIndex(), 10);
    // The track below the thumb pages down.
    Form.PointerPressed(QPoint(Form.ThumbRect().center().x() + 2, Form.ThumbRect().bottom() + 10));
    Form.PointerReleased({});
    Form.FinishAnimation();
    EXPECT_EQ(Form.TopIndex(), 20);

    // Each key press is followed by FinishAnimation, so a page key's scroll is complete before
    // TopIndex is read.
    const auto Key = [&](int K) {
        QKeyEvent E(QEvent::KeyPress, K, Qt::NoModifier);
        QApplication::sendEvent(&Form, &E);
        Form.FinishAnimation();
    };
    Key(Qt::Key_PageUp);
    EXPECT_EQ(Form.TopIndex(), 10);
    // Escape neither hides the form nor moves its rows.
    Key(Qt::Key_Escape);
    EXPECT_TRUE(Form.isVisible());
    EXPECT_EQ(Form.TopIndex(), 10);
}

TEST(PopupMenuScroll, DraggingTheThumbMovesTheTopIndex) {
    TMenuFixture F;
    F.AddRows(30);
    F.Menu.SetMaxHeight(340);
    F.Menu.Show(10, 10);
    TCustomPopupForm &Form = F.Form();
    const QRect Thumb = Form.ThumbRect();
    const QPoint Grab = Thumb.center();
    Form.PointerPressed(Grab);
    // The move goes 50 below the down button's top, past the track's end, and the top index snaps
    // to the last page, 20.
    Form.PointerMoved(Grab + QPoint(0, Form.DownButtonRect().top() + 50 - Grab.y()));
    EXPECT_EQ(Form.TopIndex(), 20) << "below the down button: the last page";
    Form.PointerMoved(QPoint(Grab.x(), Form.UpButtonRect().top() - 5));
    EXPECT_EQ(Form.TopIndex(), 0) << "above the track: the first page";
    // 60 below the grab point lands in the track's middle, so the top index is strictly between
    // the first and last pages.
    Form.PointerMoved(Grab + QPoint(0, 60));
    const int Middle = Form.TopIndex();
    EXPECT_GT(Middle, 0);
    EXPECT_LT(Middle, 20);
    // Releasing the button ends the drag, and later moves leave the top index where the drag left
    // it.
    Form.PointerReleased(Grab);
    Form.PointerMoved(Grab + QPoint(0, 120));
    EXPECT_EQ(Form.TopIndex(), Middle) << "no drag after the button is up";
}

TEST(PopupMenuPointer, SameItemTwiceNeitherRedrawsNorHintsAgain) {
    TMenuFixture F;
    F.AddRows(4);
    F.Menu.Items(1)->SetHint("second row");
    F.Menu.Show(10, 10);
    TCustomPopupForm &Form = F.Form();
    // The count after Show is the baseline, so only redraws caused by the pointer are counted.
    const int Before = Form.RedrawCount();
    Form.PointerMoved(TMenuFixture::RowCentre(Form, 1));
    EXPECT_EQ(Form.SelectedItem(), 1);
    EXPECT_TRUE(F.Menu.Items(1)->MouseOver());
    // Entering a row costs exactly one redraw and starts the timer for that row's hint.
    EXPECT_EQ(Form.RedrawCount(), Before + 1);
    EXPECT_EQ(Form.MenuItemHint()->Text(), "second row");
    EXPECT_TRUE(Form.MenuItemHint()->showTimer->isActive());
    // The timer is stopped by hand, so the next check shows whether moving inside the same row
    // starts it again.
    Form.MenuItemHint()->showTimer->stop();

    // A shift of 3 right and 2 down stays inside row 1, so neither a redraw nor a new hint
    // follows.
    Form.PointerMoved(TMenuFixture::RowCentre(Form, 1) + QPoint(3, 2));
    EXPECT_EQ(Form.RedrawCount(), Before + 1);
    EXPECT_FALSE(Form.MenuItemHint()->showTimer->isActive());

    Form.PointerMoved(TMenuFixture::RowCentre(Form, 2));
    EXPECT_FALSE(F.Menu.Items(1)->MouseOver());
    EXPECT_TRUE(F.Menu.Items(2)->MouseOver());
    // Moving to another row clears MouseOver on the old row and sets it on the new one with one
    // more redraw.
    EXPECT_EQ(Form.RedrawCount(), Before + 2);
}

TEST(PopupMenuPointer, ClicksRunHandlersOfEnabledItemsOnly) {
    TMenuFixture F;
    F.AddRows(4);
    int Clicks = 0;
    for (int I = 0; I < 4; ++I)
        F.Menu.Items(I)->OnClick = [&Clicks](QObject *) { ++Clicks; };
    F.Menu.Items(2)->SetEnabled(false);
    F.Menu.Show(10, 10);
    TCustomPopupForm &Form = F.Form();
    Form.PointerPressed(TMenuFixture::RowCentre(Form, 2));
    // Pressing a disabled row runs nothing and leaves the menu open.
    Form.PointerReleased({});
    EXPECT_EQ(Clicks, 0);
    EXPECT_TRUE(Form.isVisible());
    // The gap between two rows does nothing either.
    Form.PointerPressed(QPoint(Form.ItemsRect().center().x(), Form.ItemsRect().top() + 25 + 2));
    EXPECT_EQ(Clicks, 0);
    // The press alone runs the handler, with no release needed. It records 3 as the menu's
    // ItemIndex and hides the form.
    Form.PointerPressed(TMenuFixture::RowCentre(Form, 3));
    EXPECT_EQ(Clicks, 1);
    EXPECT_EQ(F.Menu.ItemIndex(), 3);
    EXPECT_FALSE(Form.isVisible());
}

TEST(PopupMenuPointer, AHandlerThatFreesItsOwnItemIsSafe) {
    TMenuFixture F;
    F.AddRows(3);
    TMenuItemEx *Doomed = F.Menu.Items(1);
    // The handler deletes its own row from Root while the press that called it is still being
    // handled.
    Doomed->OnClick = [&F](QObject *) { F.Root.Delete(1); };
    F.Menu.Show(10, 10);
    F.Form().PointerPressed(TMenuFixture::RowCentre(F.Form(), 1));
    // The deleted row is gone from the menu as well, and the next Show lays out only the two rows
    // left.
    EXPECT_EQ(F.Menu.Count(), 2);
    F.Menu.Show(10, 10);
    EXPECT_EQ(F.Form().DisplayItemCnt(), 2);
}

TEST(PopupMenuSubmenu, OpensLevelWithItsItemInAScrolledMenu) {
    TMenuFixture F;
    F.AddRows(30);
    F.Menu.SetMaxHeight(340);
    TMenuItemEx *Parent = F.Menu.Items(6);
    for (int I = 0; I < 3; ++I)
        F.AddRow(QStringLiteral("child %1").arg(I), 25, Parent);
    F.Menu.Show(100, 50);
    TCustomPopupForm &Form = F.Form();
    // With top index 4, rows 4 and 5 lie above the clicked row 6.
    Form.SetTopIndex(4);
    Form.PointerPressed(TMenuFixture::RowCentre(Form, 6));
    ASSERT_TRUE(Form.Submenu());
    TCustomPopupForm &Sub = *Form.Submenu()->PopupForm();
    ASSERT_TRUE(Sub.isVisible());
    EXPECT_TRUE(Form.SubMenuShowed());
    // haClose is the hide action the submenu's form is expected to carry.
    EXPECT_EQ(Sub.HideAction(), haClose);
    EXPECT_EQ(Form.Submenu()->Count(), 3);
    // Two rows (4 and 5) above it: 2 x (25 + 3).
    EXPECT_EQ(Sub.y(), Form.y() + 56);
    // The submenu opens over the parent's right side, overlapping it by 6 pixels.
    EXPECT_EQ(Sub.x(), Form.x() + Form.width() - 6);
    // Its first row lies level with the clicked one.
    EXPECT_EQ(Sub.mapToGlobal(QPoint(0, Sub.ItemsRect().top())).y(),
              Form.mapToGlobal(QPoint(0, Form.ItemsRect().top() + Form.ItemOffset(6))).y());
}

TEST(PopupMenuSubmenu, NearTheRightEdgeTheSubmenuOpensToTheLeft) {
    TMenuFixture F;
    TMenuItemEx *Parent = F.AddRow("Select proxy server");
    F.AddRow("Exit");
    for (int I = 0; I < 3; ++I)
        F.AddRow(QStringLiteral("10.0.0.%1:8080").arg(I), 25, Parent);
    F.Menu.Show(1270, 100);
    TCustomPopupForm &Form = F.Form();
    // The main form was pushed left by the show rule because 1270 leaves no room for it.
    EXPECT_EQ(Form.x(), 1280 - Form.width() - 10);
    Form.PointerPressed(TMenuFixture::RowCentre(Form, 0));
    TCustomPopupForm &Sub = *Form.Submenu()->PopupForm();
    // With no room on the right, the submenu opens to the left and overlaps the parent by 6 pixels
    // there.
    EXPECT_EQ(Sub.x(), Form.x() - Sub.width() + 6);
    EXPECT_LT(Sub.x(), Form.x());
}

TEST(PopupMenuSubmenu, RemembersItsTopIndexAndClosesWithAClickInIt) {
    TMenuFixture F;
    TMenuItemEx *Parent = F.AddRow("Select proxy server");
    F.AddRow("Exit");
    int Picked = -1;
    for (int I = 0; I < 40; ++I) {
        TMenuItemEx *Child = F.AddRow(QStringLiteral("10.0.0.%1:8080").arg(I), 25, Parent);
        Child->OnClick = [&Picked, I](QObject *) { Picked = I; };
    }
    F.Menu.Show(100, 100);
    TCustomPopupForm &Form = F.Form();
    Form.PointerPressed(TMenuFixture::RowCentre(Form, 0));
    TCustomPopupForm *Sub = Form.Submenu()->PopupForm();
    ASSERT_TRUE(Sub->ScrollerShow());
    Sub->SetTopIndex(7);
    // Hiding the submenu directly writes its top index back to the parent entry and clears the
    // parent form's SubMenuShowed.
    Sub->hide(); // it loses the focus
    EXPECT_EQ(Parent->SubMenuTopItem(), 7);
    EXPECT_FALSE(Form.SubMenuShowed());

    F.Menu.Show(100, 100);
    Form.PointerPressed(TMenuFixture::RowCentre(Form, 0));
    Sub = Form.Submenu()->PopupForm();
    // Reopening the submenu restores the remembered 7.
    EXPECT_EQ(Sub->TopIndex(), 7);
    // Row indexes count from the start of the whole list, not from the visible page, so 8 is the
    // second row shown.
    Sub->PointerPressed(TMenuFixture::RowCentre(*Sub, 8));
    EXPECT_EQ(Picked, 8);
    EXPECT_FALSE(Sub->isVisible());
    EXPECT_FALSE(Form.isVisible()) << "the main menu goes with it";

    // A remembered index that no longer fits a shorter list is brought back into range.
    while (Parent->Count() > 5)
        Parent->Delete(Parent->Count() - 1);
    // 30 lies beyond 5 children that all fit on one page, so the submenu opens at 0.
    Parent->SetSubMenuTopItem(30);
    F.Menu.Show(100, 100);
    Form.PointerPressed(TMenuFixture::RowCentre(Form, 0));
    EXPECT_EQ(Form.Submenu()->PopupForm()->TopIndex(), 0);
}

TEST(PopupMenuDrawing, DisabledRowsAreGreyAndTheWindowKeepsItsAlpha) {
    TMenuFixture F;
    TMenuItemEx *On = F.AddRow("Switch proxy server");
    On->SetImageIndex(2);
    TMenuItemEx *Off = F.AddRow("Delete selected proxy server");
    Off->SetImageIndex(3);
    Off->SetEnabled(false);
    F.Menu.Show(10, 10);
    TCustomPopupForm &Form = F.Form();
    // OutImage is the picture the form draws, and it matches the form's size pixel for pixel.
    const QImage &Out = Form.OutImage();
    ASSERT_EQ(Out.size(), Form.size());
    EXPECT_EQ(qAlpha(Out.pixel(0, 0)), 0) << "the corner outside the rounded frame is clear";
    EXPECT_GT(qAlpha(Out.pixel(Out.width() / 2, Out.height() / 2)), 200) << "the panel is nearly opaque";
    // Without a compositor the window is shaped by its alpha: the clear corner is no part of it.
    EXPECT_FALSE(Form.mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(Form.mask().contains(QPoint(Out.width() / 2, Out.height() / 2)));
    // The icon of a disabled row is grey; the enabled one keeps its colour.
    const auto Saturated = [&](int Row) {
        int Count = 0;
        const int Top = Form.ItemsRect().top() + Form.ItemOffset(Row);
        for (int Y = Top; Y < Top + 25; ++Y)
            for (int X = Form.ItemsRect().left() + 4; X < Form.ItemsRect().left() + 26; ++X) {
                const QColor C = QColor::fromRgba(Out.pixel(X, Y));
                Count += C.hsvSaturation() > 150 && C.alpha() > 200;
            }
        return Count;
    };
    // Row 0's icon keeps its colour, while row 1's has no saturated pixel at all.
    EXPECT_GT(Saturated(0), 10);
    EXPECT_EQ(Saturated(1), 0);
}

TEST(PopupMenuSubmenu, ThePointerOverTheParentMenuReachesItWhileTheSubmenuIsOpen) {
    TMenuFixture F;
    TMenuItemEx *Parent = F.AddRow("Select proxy server");
    F.AddRow("Switch proxy server");
    int Switched = 0;
    F.Menu.Items(1)->OnClick = [&Switched](QObject *) { ++Switched; };
    for (int I = 0; I < 3; ++I)
        F.AddRow(QStringLiteral("10.0.0.%1:8080").arg(I), 25, Parent);
    F.Menu.Show(100, 100);
    TCustomPopupForm &Form = F.Form();
    Form.PointerPressed(TMenuFixture::RowCentre(Form, 0));
    TCustomPopupForm &Sub = *Form.Submenu()->PopupForm();
    ASSERT_TRUE(Sub.isVisible());
    // Events go to the open submenu; those over the parent menu are handed on to it.
    const QPoint Global = Form.mapToGlobal(TMenuFixture::RowCentre(Form, 1));
    // The move goes to the submenu, with a position mapped from the global point over the parent's
    // row 1.
    QMouseEvent Move(QEvent::MouseMove, Sub.mapFromGlobal(Global), Global, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&Sub, &Move);
    // The parent form takes the hover and selects row 1, while the submenu stays open.
    EXPECT_EQ(Form.SelectedItem(), 1);
    EXPECT_TRUE(Sub.isVisible());
    QMouseEvent Press(QEvent::MouseButtonPress, Sub.mapFromGlobal(Global), Global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // The press is handed to the parent form: the submenu hides and row 1's handler runs once.
    QApplication::sendEvent(&Sub, &Press);
    EXPECT_FALSE(Sub.isVisible());
    EXPECT_EQ(Switched, 1) << "the parent menu took the click";
}

TEST(PopupMenuSubmenu, ARebuildWhileTheSubmenuIsOpenRefreshesItInPlace) {
    TMenuFixture F;
    TMenuItemEx *Parent = F.AddRow("Select proxy server");
    auto Fill = [&](int From, int To) {
        for (int I = From; I < To; ++I)
            F.AddRow(QStringLiteral("10.0.0.%1:8080").arg(I), 25, Parent);
    };
    Fill(0, 30);
    F.Menu.SetMaxHeight(400);
    F.Menu.Show(100, 100);
    TCustomPopupForm &Form = F.Form();
    Form.PointerPressed(TMenuFixture::RowCentre(Form, 0));
    TPopupMenuEx &SubMenu = *Form.Submenu();
    TCustomPopupForm &Sub = *SubMenu.PopupForm();
    // A scrolled submenu with a selection, so the rebuild has both a top index and a selected row
    // to carry over.
    Sub.SetTopIndex(15);
    Sub.PointerMoved(TMenuFixture::RowCentre(Sub, 17));
    ASSERT_EQ(Sub.SelectedItem(), 17);
    const QPoint Where = Sub.pos();

    // A list download rebuilds the entries while the submenu is on screen: the first three are
    // gone, the rest come back as new entries with the same captions, and two more.
    Parent->Clear();
    EXPECT_EQ(SubMenu.Count(), 0); // nothing freed is left in it, even for a moment
    // This fills 29 new entries captioned 3 to 31, so the old caption 17 is now at index 14 and
    // caption 15 at index 12.
    Fill(3, 32);
    // The refresh is checked only after pending events have been processed.
    QApplication::processEvents();
    ASSERT_TRUE(Sub.isVisible());
    ASSERT_EQ(SubMenu.Count(), 29);
    for (int I = 0; I < SubMenu.Count(); ++I)
        EXPECT_EQ(SubMenu.Items(I), Parent->Items(I));
    // Selection and top index follow their captions to the new indexes, not the old numbers.
    EXPECT_EQ(SubMenu.Items(Sub.SelectedItem())->Caption(), "10.0.0.17:8080");
    EXPECT_EQ(SubMenu.Items(Sub.TopIndex())->Caption(), "10.0.0.15:8080");
    // The submenu keeps its place on screen through the rebuild.
    EXPECT_EQ(Sub.pos(), Where);
    // The new entries answer a click.
    int Picked = 0;
    SubMenu.Items(Sub.SelectedItem())->OnClick = [&Picked](QObject *) { ++Picked; };
    Sub.PointerPressed(TMenuFixture::RowCentre(Sub, Sub.SelectedItem()));
    EXPECT_EQ(Picked, 1);

    // The selected entry gone: no selection, the rest shown from the top. A rebuild that leaves
    // nothing closes the submenu.
    F.Menu.Show(100, 100);
    Form.PointerPressed(TMenuFixture::RowCentre(Form, 0));
    Sub.PointerMoved(TMenuFixture::RowCentre(Sub, 1));
    const QString Selected = SubMenu.Items(Sub.SelectedItem())->Caption();
    Parent->Clear();
    // The captions 40 to 44 share nothing with the old ones, so no selected caption can be found
    // again.
    Fill(40, 45);
    QApplication::processEvents();
    ASSERT_TRUE(Sub.isVisible());
    EXPECT_EQ(Sub.SelectedItem(), -1) << Selected.toStdString();
    EXPECT_EQ(SubMenu.Count(), 5);
    // Clearing with no refill closes the submenu once events are processed.
    Parent->Clear();
    QApplication::processEvents();
    EXPECT_FALSE(Sub.isVisible());
}

TEST(PopupMenuHint, ShowsByThePointerAfterThePauseAndGoesAfterTheHidePause) {
    TMenuItemHint Hint;
    // The cursor is set before activation, because the hint is placed 16 pixels right of and below
    // the cursor.
    QCursor::setPos(300, 200);
    // Activation only starts both timers, and the hint stays hidden until the show timer fires.
    Hint.DoActivateHint(QStringLiteral("Germany"));
    EXPECT_FALSE(Hint.isVisible());
    EXPECT_TRUE(Hint.showTimer->isActive());
    EXPECT_TRUE(Hint.hideTimer->isActive());
    // The timer slots are called directly, so the test does not wait for either pause.
    Hint.ShowTimerFired();
    EXPECT_TRUE(Hint.isVisible());
    EXPECT_FALSE(Hint.showTimer->isActive());
    EXPECT_EQ(Hint.pos(), QCursor::pos() + QPoint(16, 16));
    // The hint window is wider than its text alone.
    EXPECT_GT(Hint.width(), QFontMetrics(Hint.font()).horizontalAdvance("Germany"));
    Hint.HideTimerFired();
    EXPECT_FALSE(Hint.isVisible());
    EXPECT_FALSE(Hint.hideTimer->isActive());

    // An entry without a hint text shows nothing.
    Hint.DoActivateHint(QString());
    Hint.ShowTimerFired();
    EXPECT_FALSE(Hint.isVisible());
}
