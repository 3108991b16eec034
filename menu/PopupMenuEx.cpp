/*
 * Draws the tray menu model in a frameless, skinned popup window. TPopupMenuEx holds a list of
 * entries it does not own, the look (fonts, skins, borders, sizes), works out how many entries fit
 * and how wide the window is, and places it on the screen, on Wayland through the shared popup
 * parent. TCustomPopupForm paints: LayoutWindow draws the frame, background and static scrollbar
 * into FBitmap once per showing, Redraw lays the visible entries and the thumb over a copy of it,
 * and paintEvent only copies that result. Page scrolls animate on a 20 ms timer, submenus are
 * further TPopupMenuEx objects owned by the form, and entries that vanish while open trigger one
 * deferred Refresh.
 */
#include "menu/PopupMenuEx.h"

#include "menu/PopupParent.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QHash>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSignalBlocker>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>
#include <QtMath>

#include <algorithm>
#include <cmath>

#ifdef RELAYVANE_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace {

// A pixel at least this opaque belongs to the window's shape when no compositor blends it.
constexpr int kMaskAlpha = 128;
// The platform's hint pauses: the hint appears after half a second and goes after 2.5 s.
constexpr int kHintPause = 500;
// Both timers start together in DoActivateHint, so a hint that appears stays for about two
// seconds.
constexpr int kHintHidePause = 2500;

// Per-pixel alpha needs a compositing manager on X11 (the owner of _NET_WM_CM_S<screen>); Wayland
// always composites. Without one, translucent pixels would show black, so the window is shaped
// with a mask instead.
bool CompositorRunning() {
    const QString Platform = QGuiApplication::platformName();
    if (Platform.startsWith(QLatin1String("wayland")))
        return true;
#ifdef RELAYVANE_HAVE_XCB
    if (Platform != QLatin1String("xcb"))
        return false;
    auto *X11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!X11 || !X11->connection())
        return false;
    xcb_connection_t *C = X11->connection();
    int Screen = 0;
    // The screen number follows the last dot only when that dot comes after the last colon: ":0.1"
    // gives screen 1, ":0" and "localhost:10" give 0.
    const QByteArray Display = qgetenv("DISPLAY");
    const int Dot = Display.lastIndexOf('.');
    if (Dot > Display.lastIndexOf(':'))
        Screen = Display.mid(Dot + 1).toInt();
    const QByteArray Name = "_NET_WM_CM_S" + QByteArray::number(Screen);
    // Asked with only_if_exists set, so an atom that nobody ever created comes back as
    // XCB_ATOM_NONE and counts as no compositor.
    xcb_intern_atom_reply_t *Atom =
        xcb_intern_atom_reply(C, xcb_intern_atom(C, 1, Name.size(), Name.constData()), nullptr);
    if (!Atom)
        return false;
    bool Owned = false;
    if (Atom->atom != XCB_ATOM_NONE) {
        // A compositor shows itself by owning this selection; xcb replies are malloc'd, hence free
        // rather than delete.
        xcb_get_selection_owner_reply_t *Owner =
            xcb_get_selection_owner_reply(C, xcb_get_selection_owner(C, Atom->atom), nullptr);
        Owned = Owner && Owner->owner != XCB_NONE;
        free(Owner);
    }
    free(Atom);
    return Owned;
#else
    return false;
#endif
}

// Frame State (0 normal, 1 hover, 2 pressed) of a skin picture at its own size.
QImage SkinFrame(const TgsSkinData &Skin, int State) {
    // The picture is a row of equal frames side by side: with frames 30 wide, State 2 copies x 60
    // to 89. A state at or past States() or an empty frame size gives a null image.
    const int W = Skin.FrameWidth(), H = Skin.FrameHeight();
    if (W <= 0 || H <= 0 || State >= Skin.States())
        return QImage();
    return Skin.Picture().copy(State * W, 0, W, H);
}

// The state image of a skin at its set size; hover and pressed fall back to normal.
const QImage &SkinImage(const TgsSkinData &Skin, int State) {
    // A missing pressed image falls back to hover, then to normal; the reference points into Skin,
    // so Skin must outlive its use.
    if (State == 2 && !Skin.ActiveImage().isNull())
        return Skin.ActiveImage();
    if (State >= 1 && !Skin.OverImage().isNull())
        return Skin.OverImage();
    return Skin.NormalImage();
}

bool RegionHit(const TgsSkinData &Skin, QPoint Origin, QPoint Pos) {
    const QPoint Local = Pos - Origin;
    // The region is in the skin's own coordinates, hence Pos - Origin; an empty region means the
    // whole skin rectangle.
    if (!Skin.Region().isEmpty())
        return Skin.Region().contains(Local);
    return QRect(0, 0, Skin.Width(), Skin.Height()).contains(Local);
}

// On X11 a popup that grabs the pointer and the keyboard. On Wayland a popup surface of its
// parent (see PopupParent.h) that does not grab: Qt maps a Qt::ToolTip window with a transient
// parent to exactly that, whereas a Qt::Popup becomes a top-level window whenever the program has
// not received an input event yet, as when the menu is opened from outside.
Qt::WindowType PopupWindowType() {
    return WaylandPlatform() ? Qt::ToolTip : Qt::Popup;
}

int Round(double Value) {
    // lround rounds halves away from zero: 2.5 gives 3, -2.5 gives -3.
    return static_cast<int>(std::lround(Value));
}

} // namespace

// Null for no list or a bad index. Pictures are cached by path for the whole process, failed loads
// included, so a missing file is tried once; each is stored premultiplied for fast drawing.
QImage ImageListPicture(const TPngImageList *List, int Index) {
    if (!List || Index < 0 || Index >= List->Count())
        return QImage();
    static QHash<QString, QImage> Cache;
    const QString Path = List->Path(Index);
    auto It = Cache.find(Path);
    if (It == Cache.end()) {
        QImage Loaded(Path);
        if (!Loaded.isNull())
            Loaded = Loaded.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        It = Cache.insert(Path, Loaded);
    }
    return It.value();
}

// ---------------------------------------------------------------------------------------------
// TPopupMenuEx

TPopupMenuEx::TPopupMenuEx(QObject *Owner)
    : QObject(Owner), FOwner(Owner), FScrollBarUpSkin(this), FScrollBarDownSkin(this), FScrollBarElevatorSkin(this),
      FSubMenuSkin(this), FMenuItemSkin(this) {
    // Defaults from the screen: on 1920×1080 at most 1080 high and 960 wide.
    FMaxHeight = Screen().height();
    FMaxWidth = Screen().width() / 2;
    QFont Base = QApplication::font();
    FFont = {Base, Qt::black};
    FSelectedFont = {Base, Qt::black};
    FDisabledFont = {Base, QColor(128, 128, 128)};
    FShortCutFont = {Base, Qt::black};
    // The form is a top-level widget with no QObject parent, so the destructor deletes it
    // explicitly.
    FPopupForm = new TCustomPopupForm(this);
}

TPopupMenuEx::~TPopupMenuEx() {
    delete FPopupForm;
}

void TPopupMenuEx::Add(TMenuItemEx *Item) {
    if (!Item)
        return;
    FItems.push_back(Item);
    // One connection per item, even when it is listed twice.
    disconnect(Item, nullptr, this, nullptr);
    connect(Item, &QObject::destroyed, this, &TPopupMenuEx::ItemDestroyed);
    // No repaint during a page animation: Redraw would replace the strip that AnimationTick is
    // sliding.
    connect(Item, &TMenuItemEx::Changed, this, [this] {
        if (Visible() && !FPopupForm->AnimationRunning())
            FPopupForm->Redraw();
    });
}

void TPopupMenuEx::ClearItems() {
    // Only the connections and the list go; the entries themselves are not touched, being owned by
    // the model.
    for (TMenuItemEx *Item : FItems)
        disconnect(Item, nullptr, this, nullptr);
    FItems.clear();
    FPopupForm->FSelectedItem = -1;
}

TMenuItemEx *TPopupMenuEx::Items(int Index) const {
    return Index >= 0 && Index < Count() ? FItems[static_cast<size_t>(Index)] : nullptr;
}

void TPopupMenuEx::ItemDestroyed(QObject *Item) {
    // Reached from QObject::destroyed while Item is being torn down, so the pointer is only
    // compared, never used.
    const auto It = std::find(FItems.begin(), FItems.end(), static_cast<TMenuItemEx *>(Item));
    if (It == FItems.end())
        return;
    FItems.erase(It);
    TCustomPopupForm *F = FPopupForm;
    F->FSelectedItem = -1;
    F->FTopIndex = std::clamp(F->FTopIndex, 0, std::max(0, Count() - 1));
    // Several entries freed in one pass set FRefreshPending once, so the singleShot below runs a
    // single Refresh after the rebuild.
    if (!Visible() || FRefreshPending)
        return;
    // Entries go away one by one while the list is rebuilt (a download, a deletion from outside):
    // the menu is laid out again once, after the rebuild, keeping what the user looked at.
    FRefreshPending = true;
    FKeepSelected = F->FShownSelected;
    FKeepTop = F->FShownTop;
    QTimer::singleShot(0, this, [this] { Refresh(); });
}

void TPopupMenuEx::Refresh() {
    FRefreshPending = false;
    if (!Visible())
        return;
    TCustomPopupForm *F = FPopupForm;
    // A submenu lists its parent entry's visible children afresh, as ClearItems and OpenSubmenu
    // would.
    if (FIsSubMenu && FParentItem) {
        // The entries of the item it opened from, as that item holds them now.
        ClearItems();
        for (int I = 0; I < FParentItem->Count(); ++I)
            if (FParentItem->Items(I)->Visible())
                Add(FParentItem->Items(I));
    }
    if (Count() == 0 && FIsSubMenu) {
        Hide(); // nothing left to choose from
        return;
    }
    // First entry with that caption; a null caption (nothing was selected) gives -1 without
    // searching.
    auto IndexOf = [this](const QString &Caption) {
        for (int I = 0; !Caption.isNull() && I < Count(); ++I)
            if (Items(I)->Caption() == Caption)
                return I;
        return -1;
    };
    F->FSelectedItem = IndexOf(FKeepSelected);
    // A top entry no longer found falls back to 0 rather than -1.
    F->FTopIndex = std::max(0, IndexOf(FKeepTop));
    // Show builds FBitmap anew, so any running page animation is completed first.
    F->FinishAnimation();
    // Shown again where the form stands now; Show pulls it back onto the screen if the size
    // changed.
    Show(F->x(), F->y());
}

QRect TPopupMenuEx::Screen() const {
    // An explicit screen wins, then the primary screen, then a fixed 1024×768 when no screen
    // exists.
    if (FScreen.isValid())
        return FScreen;
    if (QScreen *S = QGuiApplication::primaryScreen())
        return S->geometry();
    return QRect(0, 0, 1024, 768);
}

void TPopupMenuEx::SetScreen(const QRect &Value) {
    FScreen = Value;
    FMaxHeight = Screen().height();
    FMaxWidth = Screen().width() / 2;
}

void TPopupMenuEx::SetMaxHeight(int Value) {
    const int ScreenHeight = Screen().height();
    // Out-of-range values take the screen height: on a 1080 high screen, -1 and 5000 both give
    // 1080.
    FMaxHeight = (Value < 0 || Value > ScreenHeight) ? ScreenHeight : Value;
}

void TPopupMenuEx::SetFrameImage(const QImage &Value) {
    FBorderImage = Value.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void TPopupMenuEx::SetBackgroudImage(const QImage &Value) {
    FBackgroungImage = Value.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void TPopupMenuEx::SetScrollBarBodyImage(const QImage &Value) {
    FScrollBarBodyImage = Value.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void TPopupMenuEx::SetMenuSeparatorImage(const QImage &Value) {
    FMenuSeparatorImage = Value.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

void TPopupMenuEx::SetSkinPicture(TgsSkinData &Skin, const QImage &Value) {
    // The picture must hold three frames in a row: a 96×24 picture gives frames of 32×24.
    Skin.SetPicture(Value);
    Skin.SetWidthHeight(Value.width() / 3, Value.height());
}

// Copies only the look: entries, image lists, minimum width and parent links stay as they are, so
// a submenu sets those itself after this.
void TPopupMenuEx::AssignLook(const TPopupMenuEx &Source) {
    FBorderWidth = Source.FBorderWidth;
    FMaxHeight = Source.FMaxHeight;
    FMaxWidth = Source.FMaxWidth;
    FFont = Source.FFont;
    FSelectedFont = Source.FSelectedFont;
    FDisabledFont = Source.FDisabledFont;
    FShortCutFont = Source.FShortCutFont;
    FBorderImage = Source.FBorderImage;
    FBackgroungImage = Source.FBackgroungImage;
    FBorder.Assign(Source.FBorder);
    FHorizontalAnchor = Source.FHorizontalAnchor;
    FVerticalAnchor = Source.FVerticalAnchor;
    FScrollBarUpSkin.Assign(Source.FScrollBarUpSkin);
    FScrollBarDownSkin.Assign(Source.FScrollBarDownSkin);
    FScrollBarElevatorSkin.Assign(Source.FScrollBarElevatorSkin);
    FScrollBarBodyImage = Source.FScrollBarBodyImage;
    FSubMenuSkin.Assign(Source.FSubMenuSkin);
    FMenuItemSkin.Assign(Source.FMenuItemSkin);
    FMenuSeparatorImage = Source.FMenuSeparatorImage;
    FItemBorder.Assign(Source.FItemBorder);
    FScrollbarOverLap = Source.FScrollbarOverLap;
    FHorizontalSpace = Source.FHorizontalSpace;
    FVerticalSpace = Source.FVerticalSpace;
    FItemSpace = Source.FItemSpace;
    FSubMenuDistance = Source.FSubMenuDistance;
    FScreen = Source.FScreen;
}

int TPopupMenuEx::ItemWidth(const TMenuItemEx &Item) const {
    // 16 pixels of padding around the caption; a shortcut adds its own width plus its gap: caption
    // 100, shortcut 60, gap 5 gives 181.
    int Width = QFontMetrics(FFont.Font).horizontalAdvance(Item.Caption()) + 16;
    if (!Item.ShortCutText().isEmpty())
        Width += QFontMetrics(FShortCutFont.Font).horizontalAdvance(Item.ShortCutText()) + Item.ShortCurSpace();
    return Width;
}

int TPopupMenuEx::Fit(int *Height) const {
    // Every entry below adds its gap, so one gap is taken off in advance: n entries have n-1 gaps
    // between them.
    int H = 2 * FBorderWidth + 2 * FVerticalSpace - FItemSpace;
    int Count = 0;
    for (TMenuItemEx *Item : FItems) {
        // Stops at the first entry that would bring the height to FMaxHeight or above; later,
        // smaller entries are not tried. Border 30, no spaces, limit 1000, entries 31 high: 30
        // fit, height 990.
        if (H + Item->Height() + FItemSpace >= FMaxHeight)
            break;
        H += Item->Height() + FItemSpace;
        ++Count;
    }
    if (Height)
        *Height = H;
    return Count;
}

int TPopupMenuEx::FittingItems() const {
    return Fit();
}

int TPopupMenuEx::MenuHeight() const {
    int Height = 0;
    Fit(&Height);
    return Height;
}

int TPopupMenuEx::MenuWidth(bool WithScrollBar) const {
    int Widest = 0;
    const int Icons = (FImageList ? FImageList->Width() : 0) + (FImageList2 ? FImageList2->Width() : 0);
    for (TMenuItemEx *Item : FItems)
        Widest = std::max(Widest, ItemWidth(*Item) + Icons);
    if (FItems.empty())
        Widest = 250;
    int Width = Widest + FBorder.Left() + FBorder.Right() + 2 * FHorizontalSpace;
    if (WithScrollBar)
        Width += FScrollBarElevatorSkin.Width();
    // FMaxWidth caps only when positive, and FMinWidth is applied last, so the minimum wins over
    // the maximum.
    if (FMaxWidth > 0 && FMaxWidth < Width)
        Width = FMaxWidth;
    if (FMinWidth > Width)
        Width = FMinWidth;
    return Width;
}

void TPopupMenuEx::Show(int X, int Y) {
    TCustomPopupForm *F = FPopupForm;
    const int N = Count();
    int H = 0;
    // The scrollbar appears only when some entries do not fit, and its width widens the window.
    F->FDisplayItemCnt = Fit(&H);
    F->FScrollerShow = F->FDisplayItemCnt < N;
    const int W = MenuWidth(F->FScrollerShow);
    const QRect S = Screen();
    // On Wayland the menu is laid out where it is assumed to be on the screen (Place) and shown
    // where Qt keeps it relative to its parent: Shift apart.
    QPoint Shift;
    if (WaylandPlatform()) {
        if (!FIsSubMenu) {
            const QPoint Real = TPopupParent::Instance().Place(QPoint(X, Y));
            FWaylandShift = TPopupParent::Instance().Shift(Real);
            X = Real.x();
            Y = Real.y();
        } else {
            X += FWaylandShift.x();
            Y += FWaylandShift.y();
        }
        Shift = FWaylandShift;
    }
    // Past the right edge a submenu opens left of its parent form instead; a main menu is pulled
    // in to 10 pixels from the edge, so screen 1920 wide, X 1800, W 300 gives 1610.
    if (X + W > S.x() + S.width()) {
        if (FIsSubMenu && FParentForm)
            X = FParentForm->x() + Shift.x() - W - FSubMenuDistance;
        else
            X = S.x() + S.width() - W - 10;
    }
    // Same 10 pixel margin at the bottom.
    if (Y + H > S.y() + S.height())
        Y = S.y() + S.height() - H - 10;
    // Clamped to the screen's top-left corner, then taken back into the coordinates Qt uses for
    // the window on Wayland.
    X = std::max(X, S.x()) - Shift.x();
    Y = std::max(Y, S.y()) - Shift.y();
    // A remembered top index may no longer fit a list that has shrunk since.
    F->FTopIndex = std::clamp(F->FTopIndex, 0, std::max(0, N - F->FDisplayItemCnt));
    F->move(X, Y);
    // Layout follows the move so the window is already in place when it first paints.
    F->LayoutWindow(W, H);
    if (WaylandPlatform())
        return ShowAsPopupOf(X, Y);
    // On X11 the window is raised and activated so it takes the keyboard.
    F->show();
    F->raise();
    F->activateWindow();
}

void TPopupMenuEx::ShowAsPopupOf(int X, int Y) {
    TCustomPopupForm *F = FPopupForm;
    // Opening is a callback because the top-level menu may have to wait until TPopupParent has a
    // parent window for it.
    auto Open = [F](QWindow *Parent, QPoint At) {
        F->create();
        // The shell surface is made at each showing, with the parent of that moment.
        F->windowHandle()->setTransientParent(Parent);
        F->move(At);
        F->show();
    };
    if (F->isVisible()) {
        // Laid out again while open: the popup keeps its place (Wayland cannot move it anyway).
        F->update();
        return;
    }
    if (FIsSubMenu) {
        // A submenu opens only while its parent form is shown, as a popup of that form's window;
        // otherwise nothing happens.
        if (FParentForm && FParentForm->isVisible()) {
            FParentForm->create();
            Open(FParentForm->windowHandle(), QPoint(X, Y));
        }
        return;
    }
    // The menu may be deleted before TPopupParent calls back; the QPointer turns the hide into
    // nothing then.
    QPointer<TPopupMenuEx> Self(this);
    TPopupParent::Instance().Acquire(F, QPoint(X, Y), Open, [Self] {
        if (Self)
            Self->Hide();
    });
}

void TPopupMenuEx::Hide() {
    if (FPopupForm->isVisible())
        FPopupForm->hide();
    else if (WaylandPlatform() && !FIsSubMenu)
        TPopupParent::Instance().Release(FPopupForm); // a showing still waiting for its parent
}

bool TPopupMenuEx::Visible() const {
    return FPopupForm->isVisible();
}

void DressTrayMenu(TPopupMenuEx &Menu, TPngImageList *Icons) {
    // One picture list serves both the left and the right column of the tray menu.
    Menu.SetImageList(Icons);
    Menu.SetImageList2(Icons);
    Menu.SetBorderWidth(30);
    // At most 1000 pixels high, less on a smaller screen.
    Menu.SetMaxHeight(std::min(Menu.Screen().height(), 1000));
    QFont Bold = QApplication::font();
    Bold.setPointSize(10);
    Bold.setBold(true);
    QFont Plain = Bold;
    Plain.setBold(false);
    QFont Shortcut = Plain;
    // The shortcut text is one point larger than the captions.
    Shortcut.setPointSize(11);
    Menu.SetFont({Bold, QColor(255, 255, 255)});
    Menu.SetSelectedFont({Bold, QColor(255, 255, 255)});
    Menu.SetDisabledFont({Plain, QColor(163, 163, 163)});
    Menu.SetShortCutFont({Shortcut, QColor(218, 218, 218)});
    Menu.SetFrameImage(QImage(QStringLiteral(":/WINDOW_FRAME")));
    Menu.FrameBorder().SetAll(39);
    Menu.MenuItemBorder().SetAll(2);
    Menu.SetScrollbarOverLap(-2);
    Menu.SetScrollBarUpImage(QImage(QStringLiteral(":/SCROLLBAR_BUTTON_UP")));
    Menu.SetScrollBarDownImage(QImage(QStringLiteral(":/SCROLLBAR_BUTTON_DOWN")));
    Menu.SetScrollBarElevatorImage(QImage(QStringLiteral(":/SCROLLBAR_ELEVATOR")));
    Menu.SetScrollBarBodyImage(QImage(QStringLiteral(":/SCROLLBAR_BACKGROUND")));
    Menu.SetSubMenuImage(QImage(QStringLiteral(":/MENU_ARROR")));
    Menu.SetMenuItemImage(QImage(QStringLiteral(":/MENU_ITEM")));
    Menu.SetMenuSeparatorImage(QImage(QStringLiteral(":/MENU_SEPARATOR")));
}

// ---------------------------------------------------------------------------------------------
// TMenuItemHint

TMenuItemHint::TMenuItemHint(QWidget *Parent)
    : QWidget(Parent, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    // A tool-tip window that never takes focus from the menu.
    setAttribute(Qt::WA_ShowWithoutActivating);
    showTimer = new QTimer(this);
    showTimer->setInterval(kHintPause);
    hideTimer = new QTimer(this);
    hideTimer->setInterval(kHintHidePause);
    connect(showTimer, &QTimer::timeout, this, &TMenuItemHint::ShowTimerFired);
    connect(hideTimer, &QTimer::timeout, this, &TMenuItemHint::HideTimerFired);
}

TMenuItemHint::~TMenuItemHint() {
    showTimer->disconnect(this);
    hideTimer->disconnect(this);
}

void TMenuItemHint::DoActivateHint(const QString &Text) {
    // Any shown hint goes, and both timers restart from this moment, so moving to another entry
    // starts the count again.
    hide();
    FText = Text;
    showTimer->start();
    hideTimer->start();
}

void TMenuItemHint::ShowTimerFired() {
    showTimer->stop();
    // An empty hint shows nothing, though the hide timer still runs out harmlessly.
    if (FText.isEmpty())
        return;
    const QFontMetrics M(font());
    // Text width plus 14 and height plus 8 of padding; the hint sits 16 pixels right of and below
    // the cursor.
    resize(M.horizontalAdvance(FText) + 6 + 8, M.height() + 4 + 4);
    move(QCursor::pos() + QPoint(16, 16));
    show();
}

void TMenuItemHint::HideTimerFired() {
    hideTimer->stop();
    hide();
}

void TMenuItemHint::paintEvent(QPaintEvent *) {
    QPainter P(this);
    P.fillRect(rect(), QColor(30, 34, 42));
    P.setPen(QColor(255, 255, 255, 60));
    P.drawRect(rect().adjusted(0, 0, -1, -1));
    P.setPen(Qt::white);
    P.drawText(rect(), Qt::AlignCenter, FText);
}

// ---------------------------------------------------------------------------------------------
// TCustomPopupForm

TCustomPopupForm::TCustomPopupForm(TPopupMenuEx *Menu)
    : QWidget(nullptr, PopupWindowType() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::NoDropShadowWindowHint),
      FMenu(Menu) {
    // Decided once per form: without a compositor the window is shaped by a mask in Present
    // instead of drawn translucent.
    FTranslucent = CompositorRunning();
    if (FTranslucent)
        setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    FMenuItemHint = new TMenuItemHint(this);
    Timer = new QTimer(this);
    Timer->setInterval(100);
    connect(Timer, &QTimer::timeout, Timer, &QTimer::stop);
    ATimer = new QTimer(this);
    // 20 ms per tick; AnimationTick stops after 41 ticks, so a page scroll takes about 820 ms.
    ATimer->setInterval(20);
    connect(ATimer, &QTimer::timeout, this, &TCustomPopupForm::AnimationTick);
}

TCustomPopupForm::~TCustomPopupForm() {
    ATimer->stop();
}

void TCustomPopupForm::LayoutWindow(int W, int H) {
    const int M = FMenu->FBorderWidth;
    FBitmap = QImage(std::max(W, 1), std::max(H, 1), QImage::Format_ARGB32_Premultiplied);
    FBitmap.fill(Qt::transparent);
    {
        QPainter P(&FBitmap);
        const QImage &Back = FMenu->FBackgroungImage;
        if (!Back.isNull()) {
            // The background is cut out according to the anchors: background 600 wide, window 300,
            // centred gives OffX 150.
            const int OffX = FMenu->FHorizontalAnchor == haLeft     ? 0
                             : FMenu->FHorizontalAnchor == haCenter ? (Back.width() - W) / 2
                                                                    : Back.width() - W;
            const int OffY = FMenu->FVerticalAnchor == vaTop      ? 0
                             : FMenu->FVerticalAnchor == vaCenter ? (Back.height() - H) / 2
                                                                  : Back.height() - H;
            // The background fills only the area inside the margin M; the frame surface is drawn
            // over the whole window after it.
            P.drawImage(QPoint(M, M), Back, QRect(OffX, OffY, W - 2 * M, H - 2 * M));
        }
        P.drawImage(0, 0, TgsSkinFunctions().PrepareSurface(W, H, true, FMenu->FBorder, FMenu->FBorderImage));
    }
    // Only allocated here; Redraw fills it.
    FOutBitmap = QImage(FBitmap.size(), QImage::Format_ARGB32_Premultiplied);

    const TgsSkinData &Up = FMenu->FScrollBarUpSkin, &Down = FMenu->FScrollBarDownSkin;
    const TgsSkinData &Thumb = FMenu->FScrollBarElevatorSkin;
    FScrollerW = FMenu->FScrollBarBodyImage.width();
    // The scrollbar body runs down the right edge inside the margin, one pixel in at the top and
    // two at the bottom.
    FScrollerRect = QRect(QPoint(W - M - FScrollerW - 1, M + 1), QPoint(W - M, H - M - 1) - QPoint(1, 1));
    FScrlUpW = Up.Width();
    FScrlUpH = Up.Height();
    FScrlUpX = W - M - FScrlUpW;
    FScrlUpY = M + 1;
    FScrlDnW = Down.Width();
    FScrlDnH = Down.Height();
    FScrlDnX = W - M - FScrlDnW;
    FScrlDnY = H - M - FScrlDnH;
    FScrollerX = W - M - Thumb.Width() - 2;
    // The thumb travels between the up button's bottom and the down button's top, widened by the
    // overlap: margin 30, up button 20 high, overlap -2 gives a top of 52.
    FScrollerT = M + FScrlUpH - FMenu->FScrollbarOverLap;
    FScrollerH = FScrlDnY + FMenu->FScrollbarOverLap - FScrollerT + 2;
    FScrollerS = Thumb.Height();
    // The static scrollbar is drawn once here; the changing button and thumb states are laid over
    // in ComposeScrollbar.
    if (FScrollerShow) {
        QPainter P(&FBitmap);
        if (!FMenu->FScrollBarBodyImage.isNull())
            P.drawImage(FScrollerRect, FMenu->FScrollBarBodyImage);
        P.drawImage(FScrlUpX, FScrlUpY, Up.NormalImage());
        P.drawImage(FScrlDnX, FScrlDnY, Down.NormalImage());
    }

    FItemX = FItemsX = M + FMenu->FHorizontalSpace;
    FItemY = FItemsY = M + FMenu->FVerticalSpace;
    // With a scrollbar the entries lose the up button's width.
    FItemsWidth = W - 2 * M - 2 * FMenu->FHorizontalSpace - (FScrollerShow ? FScrlUpW : 0);
    FItemsHeight = H - 2 * M - 2 * FMenu->FVerticalSpace;
    FMaxWidth = FItemsWidth;
    // The whole window height; ItemAt uses it as the vertical bound.
    FMaxHeight = H;
    resize(W, H);
    Redraw();
}

void TCustomPopupForm::DrawItem(QPainter &P, const TMenuItemEx &Item, int Top, int Width) const {
    const int H = Item.Height();
    if (Width <= 0 || H <= 0)
        return;
    const TgsSkinFunctions Skin;
    QImage Pic;
    if (Item.Separator()) {
        Pic = Skin.PrepareSurface(Width, H, true, FMenu->FItemBorder, FMenu->FMenuSeparatorImage);
    } else {
        // Hover on an enabled entry wins over selection: a selected entry under the mouse draws
        // the hover frame.
        const int State = (Item.Enabled() && Item.MouseOver()) ? 1 : Item.Selected() ? 2 : 0;
        Pic = Skin.PrepareSurface(Width, H, true, FMenu->FItemBorder, SkinFrame(FMenu->FMenuItemSkin, State));
        QPainter IP(&Pic);
        const TPngImageList *L1 = FMenu->FImageList, *L2 = FMenu->FImageList2;
        const QImage Left = ImageListPicture(L1, Item.ImageIndex());
        // Left is only non-null when L1 exists, so L1 is safe to use here.
        if (!Left.isNull())
            IP.drawImage(4, (H - L1->Height()) / 2, Left);
        const QImage Right = ImageListPicture(L2, Item.ImageIndex2());
        if (!Right.isNull())
            IP.drawImage(Width - L2->Width() - 5, (H - L2->Height()) / 2, Right);
        if (Item.Count() > 0) {
            const TgsSkinData &Arrow = FMenu->FSubMenuSkin;
            // The arrow uses the normal image on the selected entry and the hover image on the
            // others.
            const QImage &A = Item.Selected() ? Arrow.NormalImage() : SkinImage(Arrow, 1);
            if (!A.isNull())
                IP.drawImage(Width - A.width() - 8, (H - A.height()) / 2, A);
        }
        IP.end();
        // Pictures and frame are greyed before the text is drawn; the text takes its grey from the
        // disabled font.
        if (!Item.Enabled())
            Pic = Skin.ConvertToGrayscale(Pic);
    }
    P.drawImage(0, Top, Pic);
    if (Item.Separator())
        return;

    // The strip keeps its alpha, so text is drawn straight onto it; no separate mask is needed.
    const TMenuFont &Caption = !Item.Enabled()   ? FMenu->FDisabledFont
                               : Item.Selected() ? FMenu->FSelectedFont
                                                 : FMenu->FFont;
    // The caption starts 8 pixels past the left picture column, present or not in this entry.
    const int TextX = (FMenu->FImageList ? FMenu->FImageList->Width() : 0) + 8;
    P.setFont(Caption.Font);
    P.setPen(Caption.Color);
    const QFontMetrics CM(Caption.Font);
    // Centred by font height: entry 31 high, font 17 high with ascent 13 puts the baseline at Top
    // + 20.
    P.drawText(TextX, Top + (H - CM.height()) / 2 + CM.ascent(), Item.Caption());
    if (!Item.ShortCutText().isEmpty()) {
        const TMenuFont &Short = Item.Enabled() ? FMenu->FShortCutFont : FMenu->FDisabledFont;
        const QFontMetrics SM(Short.Font);
        P.setFont(Short.Font);
        P.setPen(Short.Color);
        // Right-aligned, ShortCurSpace pixels from the entry's right edge.
        P.drawText(Width - SM.horizontalAdvance(Item.ShortCutText()) - Item.ShortCurSpace(),
                   Top + (H - SM.height()) / 2 + SM.ascent(), Item.ShortCutText());
    }
}

QImage TCustomPopupForm::RenderItems(int From, int To, int Width) const {
    int Height = 0;
    // From and To are inclusive and clipped to the entry count; gaps come only between entries.
    for (int I = From; I <= To && I < ItemCount(); ++I)
        Height += FMenu->Items(I)->Height() + (I > From ? FMenu->FItemSpace : 0);
    // Never lower than the items area, so a short list leaves the rest transparent instead of
    // showing an old strip.
    QImage Strip(std::max(Width, 1), std::max({Height, FItemsHeight, 1}), QImage::Format_ARGB32_Premultiplied);
    Strip.fill(Qt::transparent);
    QPainter P(&Strip);
    P.setRenderHint(QPainter::TextAntialiasing);
    int Top = 0;
    for (int I = From; I <= To && I < ItemCount(); ++I) {
        const TMenuItemEx &Item = *FMenu->Items(I);
        DrawItem(P, Item, Top, Width);
        Top += Item.Height() + FMenu->FItemSpace;
    }
    return Strip;
}

int TCustomPopupForm::ThumbPosition(double Ratio) const {
    // Ratio 0 puts the thumb at the track top, 1 at its lowest place, track length minus thumb
    // height.
    return FScrollerT + Round(Ratio * (FScrollerH - FScrollerS));
}

QRect TCustomPopupForm::ThumbRect() const {
    return QRect(FScrollerX, FScrollerY, FMenu->FScrollBarElevatorSkin.Width(), FScrollerS);
}

void TCustomPopupForm::ComposeScrollbar(QImage &Out, bool Animating) const {
    if (!FScrollerShow)
        return;
    QPainter P(&Out);
    const auto State = [this](TScrollerItem Part) {
        // A part shows pressed only while the button is held on it, and hover only while no button
        // is held.
        if (FMouseClicked && FPressedItem == Part)
            return 2;
        return FHoverItem == Part && !FMouseClicked ? 1 : 0;
    };
    P.drawImage(FScrlUpX, FScrlUpY, SkinImage(FMenu->FScrollBarUpSkin, State(siUpBtn)));
    P.drawImage(FScrlDnX, FScrlDnY, SkinImage(FMenu->FScrollBarDownSkin, State(siDownBtn)));
    // The thumb shows pressed while dragged and never hover during an animation.
    const int ThumbState = (FScroll || State(siScroller) == 2) ? 2 : Animating ? 0 : State(siScroller);
    P.drawImage(FScrollerX, FScrollerY, SkinImage(FMenu->FScrollBarElevatorSkin, ThumbState));
}

void TCustomPopupForm::Redraw() {
    if (FBitmap.isNull())
        return;
    const int N = ItemCount();
    // What the user sees, by caption, for a rebuild of the list while the menu is open.
    const TMenuItemEx *Selected = FMenu->Items(FSelectedItem), *Top = FMenu->Items(FTopIndex);
    FShownSelected = Selected ? Selected->Caption() : QString();
    FShownTop = Top ? Top->Caption() : QString();
    FMenuBitmap = RenderItems(FTopIndex, FTopIndex + FDisplayItemCnt - 1, FItemsWidth);
    FOutBitmap = FBitmap.copy();
    {
        QPainter P(&FOutBitmap);
        // The strip may be taller than the items area; the clip keeps it off the frame.
        P.setClipRect(ItemsRect());
        P.drawImage(FItemsX, FItemsY, FMenuBitmap);
    }
    // While dragging, PointerMoved sets the thumb itself. Example: 50 entries, 20 shown, top 15
    // gives 1 - 15/30 = 0.5, the middle of the track; top 0 gives 0, top 30 gives 1.
    if (N > 0 && !FScroll) {
        const double R =
            FDisplayItemCnt >= N ? 1.0 : 1.0 - double(N - FTopIndex - FDisplayItemCnt) / double(N - FDisplayItemCnt);
        FScrollerY = ThumbPosition(R);
    }
    // During an animation each tick composes the scrollbar itself.
    if (!AnimationRunning())
        ComposeScrollbar(FOutBitmap, false);
    ++FRedrawCount;
    Present();
}

void TCustomPopupForm::Present() {
    if (!FTranslucent && !FOutBitmap.isNull())
        setMask(RegionFromRuns(FOutBitmap, [](QRgb P) { return qAlpha(P) >= kMaskAlpha; }));
    update();
}

void TCustomPopupForm::paintEvent(QPaintEvent *) {
    QPainter P(this);
    // Source mode replaces pixels instead of blending, so translucent parts do not pile up over
    // the last frame.
    P.setCompositionMode(QPainter::CompositionMode_Source);
    P.drawImage(0, 0, FOutBitmap);
}

void TCustomPopupForm::SetTopIndex(int Value) {
    // With 50 entries and 20 shown the top stays within 0 to 30.
    Value = std::clamp(Value, 0, std::max(0, ItemCount() - FDisplayItemCnt));
    if (Value == FTopIndex)
        return;
    FTopIndex = Value;
    Redraw();
}

void TCustomPopupForm::LineDown() {
    // One entry at a time and only while entries remain below, without animation.
    if (FTopIndex + FDisplayItemCnt < ItemCount()) {
        ++FTopIndex;
        Redraw();
    }
}

void TCustomPopupForm::LineUp() {
    if (FTopIndex > 0) {
        --FTopIndex;
        Redraw();
    }
}

void TCustomPopupForm::PageDown() {
    if (AnimationRunning())
        return;
    const int N = ItemCount();
    int Step = FDisplayItemCnt;
    // A full page unless less than a page would remain: 50 entries, 20 shown, top 15 gives a step
    // of 15, landing on top 30.
    if (FTopIndex + 2 * FDisplayItemCnt >= N)
        Step = N - FTopIndex - FDisplayItemCnt;
    if (Step > 0)
        StartPageScroll(Step);
}

void TCustomPopupForm::PageUp() {
    if (AnimationRunning())
        return;
    // Never past the first entry: top 7 with 20 shown steps back 7.
    const int Step = std::min(FDisplayItemCnt, FTopIndex);
    if (Step > 0)
        StartPageScroll(-Step);
}

void TCustomPopupForm::StartPageScroll(int Step) {
    const int N = ItemCount();
    const int Old = FTopIndex, New = FTopIndex + Step;
    // One strip holds both the old and the new page, which the animation slides: old top 0, new
    // top 20, 20 shown renders entries 0 to 39.
    FMenuBitmap = RenderItems(std::min(Old, New), std::max(Old, New) + FDisplayItemCnt - 1, FItemsWidth);
    FDirection = Step > 0 ? mdDown : mdUp;
    FAnimationStep = 0;
    // The new top is set at once, so hit tests and the final Redraw already use it.
    FTopIndex = New;
    FScrollerStart = FScrollerY;
    // Only the animation's end point; the final Redraw places the thumb by its own formula.
    FScrollerEnd = ThumbPosition(1.0 - double(N - FTopIndex - FDisplayItemCnt + 1) / double(N - FDisplayItemCnt + 1));
    ATimer->start();
}

bool TCustomPopupForm::AnimationRunning() const {
    return ATimer->isActive();
}

void TCustomPopupForm::FinishAnimation() {
    // Runs the remaining ticks at once; the last one stops the timer and redraws.
    while (AnimationRunning())
        AnimationTick();
}

void TCustomPopupForm::AnimationTick() {
    // tanh eases out: step 10 has covered about 66 % of the way, step 40 over 99 %, and the last
    // Redraw snaps the rest.
    const double E = std::tanh(FAnimationStep * M_PI / 40.0);
    ++FAnimationStep;
    const int Travel = std::max(0, FMenuBitmap.height() - FItemsHeight);
    const int Shift = Round(E * Travel);
    // Down slides the strip up from its top; up starts with the strip raised by the full travel,
    // showing the old page at its bottom, and lowers it to the new page.
    const int StripTop = FDirection == mdDown ? FItemsY - Shift : FItemsY - Travel + Shift;
    FOutBitmap = FBitmap.copy();
    {
        QPainter P(&FOutBitmap);
        P.setClipRect(ItemsRect());
        P.drawImage(FItemsX, StripTop, FMenuBitmap);
    }
    FScrollerY = FScrollerStart + Round(E * (FScrollerEnd - FScrollerStart));
    ComposeScrollbar(FOutBitmap, true);
    if (FAnimationStep > 40) {
        ATimer->stop();
        FDirection = mdNone;
        Redraw();
        return;
    }
    Present();
}

int TCustomPopupForm::ItemAt(QPoint Pos) const {
    if (Pos.x() < FItemX || Pos.x() >= FItemX + FMaxWidth || Pos.y() < FItemY || Pos.y() >= FItemY + FMaxHeight)
        return -1;
    int Top = FItemY;
    for (int I = FTopIndex; I < FTopIndex + FDisplayItemCnt && I < ItemCount(); ++I) {
        const int H = FMenu->Items(I)->Height();
        // The bottom edge counts as inside, so a boundary pixel goes to the upper entry; pixels in
        // a gap hit nothing.
        if (Pos.y() >= Top && Pos.y() <= Top + H)
            return I;
        Top += H + FMenu->FItemSpace;
    }
    return -1;
}

int TCustomPopupForm::ItemOffset(int Index) const {
    // Height from the first shown entry to Index; an Index above the top gives 0.
    int Offset = 0;
    for (int I = FTopIndex; I < Index && I < ItemCount(); ++I)
        Offset += FMenu->Items(I)->Height() + FMenu->FItemSpace;
    return Offset;
}

TScrollerItem TCustomPopupForm::ScrollPartAt(QPoint Pos) const {
    if (!FScrollerShow)
        return siNone;
    // Checked up, down, thumb, so where parts overlap the earlier one wins.
    if (RegionHit(FMenu->FScrollBarUpSkin, {FScrlUpX, FScrlUpY}, Pos))
        return siUpBtn;
    if (RegionHit(FMenu->FScrollBarDownSkin, {FScrlDnX, FScrlDnY}, Pos))
        return siDownBtn;
    if (RegionHit(FMenu->FScrollBarElevatorSkin, {FScrollerX, FScrollerY}, Pos))
        return siScroller;
    return siNone;
}

void TCustomPopupForm::PointerMoved(QPoint Pos) {
    if (AnimationRunning())
        return;
    const int N = ItemCount();
    if (FScroll && FMouseClicked) {
        // FScrollerDelta keeps the grip point taken at the press, so the thumb does not jump to
        // the pointer.
        const int Top = Pos.y() + FScrollerDelta;
        const int Span = FScrollerH - FScrollerS;
        int NewTop = FTopIndex;
        // Above the track jumps to the first page, below the down button's top to the last.
        if (Pos.y() < FScrollerT) {
            NewTop = 0;
            FScrollerY = FScrollerT;
        } else if (Pos.y() > FScrlDnY) {
            NewTop = N - FDisplayItemCnt;
            FScrollerY = FScrollerT + Span;
        } else if (Top >= FScrollerT && Top <= FScrollerT + Span - 1 && Span > 0) {
            FScrollerY = Top;
            // Example: 50 entries, 20 shown, span 300, pointer 150 into the track: 50 - 0.5 × 31 -
            // 20 = 14.5, rounded to 15, plus 1 gives top 16.
            NewTop =
                Round(N - (1.0 - double(Top - FScrollerT) / Span) * (N - FDisplayItemCnt + 1) - FDisplayItemCnt) + 1;
        } else {
            return;
        }
        FTopIndex = std::clamp(NewTop, 0, std::max(0, N - FDisplayItemCnt));
        Redraw();
        return;
    }
    const TScrollerItem Part = ScrollPartAt(Pos);
    const int Index = ItemAt(Pos);
    // Nothing changed, no repaint.
    if (Part == FHoverItem && Index == FSelectedItem)
        return;
    FHoverItem = Part;
    if (Index != FSelectedItem) {
        if (TMenuItemEx *Old = FMenu->Items(FSelectedItem)) {
            // Blocked so the entry's Changed does not trigger the menu's own repaint; one Redraw
            // follows below.
            const QSignalBlocker Quiet(Old);
            Old->SetMouseOver(false);
        }
        FSelectedItem = Index;
        if (TMenuItemEx *Now = FMenu->Items(Index)) {
            const QSignalBlocker Quiet(Now);
            Now->SetMouseOver(true);
            // Disabled entries get no hint.
            if (Now->Enabled())
                FMenuItemHint->DoActivateHint(Now->Hint());
        }
    }
    Redraw();
}

void TCustomPopupForm::PointerPressed(QPoint Pos) {
    FMouseClicked = true;
    if (FScrollerShow && !AnimationRunning()) {
        const TScrollerItem Part = ScrollPartAt(Pos);
        FPressedItem = Part;
        if (Part == siUpBtn)
            return PageUp();
        if (Part == siDownBtn)
            return PageDown();
        if (Part == siScroller) {
            FScroll = true;
            FScrollerDelta = FScrollerY - Pos.y();
            FItem = FTopIndex;
            Redraw();
            return;
        }
        // A click on the track pages towards the click, up when above the thumb and down
        // otherwise.
        if (FScrollerRect.contains(Pos)) {
            if (Pos.y() < FScrollerY)
                PageUp();
            else
                PageDown();
            return;
        }
    }
    const int Index = ItemAt(Pos);
    QPointer<TMenuItemEx> Item = FMenu->Items(Index);
    // Clicks on disabled entries and separators do nothing and leave the menu open.
    if (!Item || !Item->Enabled() || Item->Separator())
        return;
    if (Item->Count() > 0) {
        OpenSubmenu(Index);
        return;
    }
    // An entry without a handler leaves the menu open.
    if (!Item->OnClick)
        return;
    FMenu->FItemIndex = Index;
    // Hiding runs hideEvent, which also closes the whole chain of menus.
    hide();
    // The handler may rebuild the menu and free this very item: it runs last.
    if (Item)
        Item->Click();
}

void TCustomPopupForm::PointerReleased(QPoint) {
    // Ends any drag and press; the redraw returns buttons and thumb to their normal look.
    FScroll = false;
    FPressedItem = siNone;
    FMouseClicked = false;
    FScrollCnt = 0;
    if (isVisible() && !AnimationRunning())
        Redraw();
}

void TCustomPopupForm::OpenSubmenu(int Index) {
    TMenuItemEx *Item = FMenu->Items(Index);
    if (!Item)
        return;
    // One submenu per form, owned by it and made on first use; after that it is hidden and emptied
    // before reuse.
    if (!FSubmenu)
        FSubmenu = new TPopupMenuEx(this);
    else {
        FSubmenu->Hide();
        FSubmenu->ClearItems();
    }
    FSubmenu->FIsSubMenu = true;
    FSubmenu->FPopupForm->FHideAction = haClose;
    FSubmenu->AssignLook(*FMenu);
    FSubmenu->FImageList = Item->SubImageList();
    FSubmenu->FImageList2 = Item->SubImageList2();
    FSubmenu->FParentForm = this;
    FSubmenu->FWaylandShift = FMenu->FWaylandShift;
    FSubmenu->FParentItem = Item;
    for (int I = 0; I < Item->Count(); ++I)
        if (Item->Items(I)->Visible())
            FSubmenu->Add(Item->Items(I));
    // Restores the scroll position that hideEvent stored in the entry when this submenu last
    // closed.
    FSubmenu->FPopupForm->FTopIndex = Item->SubMenuTopItem();
    FSubmenu->FPopupForm->FSelectedItem = -1;
    FSubMenuShowed = true;
    // Right of this form, level with the entry; Show flips it to the left when there is no room.
    FSubmenu->Show(x() + width() + FMenu->FSubMenuDistance, y() + ItemOffset(Index));
}

bool TCustomPopupForm::ForwardToParent(QMouseEvent *Event, bool Press) {
    TCustomPopupForm *Parent = FMenu->FParentForm;
    if (!FMenu->FIsSubMenu || !Parent || !Parent->isVisible())
        return false;
    const QPoint Global = Event->globalPosition().toPoint();
    // Only events that land on the parent form and outside this submenu are passed on, in the
    // parent's coordinates.
    if (rect().contains(mapFromGlobal(Global)) || !Parent->geometry().contains(Global))
        return false;
    const QPoint Local = Parent->mapFromGlobal(Global);
    if (Press) {
        // A click on the menu that opened this one: this one goes, the other takes the click.
        FKeepParent = true;
        // FKeepParent makes this submenu's hideEvent leave the parent open.
        hide();
        Parent->PointerPressed(Local);
    } else {
        Parent->PointerMoved(Local);
    }
    return true;
}

void TCustomPopupForm::mouseMoveEvent(QMouseEvent *Event) {
    if (ForwardToParent(Event, false))
        return;
    PointerMoved(Event->position().toPoint());
}

void TCustomPopupForm::mousePressEvent(QMouseEvent *Event) {
    Event->accept();
    if (ForwardToParent(Event, true))
        return;
    if (!rect().contains(Event->position().toPoint())) {
        // Without FKeepParent a submenu's hideEvent also hides its parent, so the whole chain
        // closes.
        hide(); // a click outside the menu
        return;
    }
    if (Event->button() == Qt::LeftButton)
        PointerPressed(Event->position().toPoint());
}

void TCustomPopupForm::mouseReleaseEvent(QMouseEvent *Event) {
    if (Event->button() == Qt::LeftButton)
        PointerReleased(Event->position().toPoint());
}

void TCustomPopupForm::wheelEvent(QWheelEvent *Event) {
    if (AnimationRunning())
        return;
    // One entry per wheel event, however large the delta, and none while a page scroll runs.
    if (Event->angleDelta().y() < 0)
        LineDown();
    else if (Event->angleDelta().y() > 0)
        LineUp();
}

void TCustomPopupForm::keyPressEvent(QKeyEvent *Event) {
    // Only the page keys scroll; Escape and the rest are swallowed, the menu stays.
    Event->accept();
    if (Event->key() == Qt::Key_PageDown)
        PageDown();
    else if (Event->key() == Qt::Key_PageUp)
        PageUp();
}

void TCustomPopupForm::hideEvent(QHideEvent *) {
    // The Wayland popup parent is given back by the top-level menu only.
    if (!FMenu->FIsSubMenu && WaylandPlatform())
        TPopupParent::Instance().Release(this);
    FMenuItemHint->showTimer->stop();
    FMenuItemHint->hide();
    // Completed first so no timer tick paints into a hidden form.
    FinishAnimation();
    if (FSubmenu && FSubmenu->Visible()) {
        // The submenu must not hide this form again from its own hideEvent.
        FSubmenu->FPopupForm->FKeepParent = true;
        FSubmenu->Hide();
    }
    if (FMenu->FIsSubMenu) {
        if (TMenuItemEx *Parent = FMenu->FParentItem) {
            // Stored silently, without Changed, so the submenu reopens where it was scrolled.
            const QSignalBlocker Quiet(Parent);
            Parent->SetSubMenuTopItem(FTopIndex);
        }
        if (TCustomPopupForm *ParentForm = FMenu->FParentForm) {
            ParentForm->FSubMenuShowed = false;
            // A click or choice in a submenu closes the menus above it, unless a click on the
            // parent caused this hide.
            if (!FKeepParent && ParentForm->isVisible())
                ParentForm->hide();
        }
    }
    FKeepParent = false;
    FSubMenuShowed = false;
    if (TMenuItemEx *Item = FMenu->Items(FSelectedItem)) {
        // Silently reset, so the next showing starts with no hover mark and nothing repaints.
        const QSignalBlocker Quiet(Item);
        Item->SetMouseOver(false);
    }
    FSelectedItem = -1;
    FHoverItem = siNone;
    FScroll = false;
    FMouseClicked = false;
    FPressedItem = siNone;
}
