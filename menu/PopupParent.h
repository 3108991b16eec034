#pragma once
// The surface the drawn menu opens from on Wayland.
//
// A Wayland client cannot place a window on the screen by itself: what it can do is open a popup
// (xdg_popup) at a position relative to a surface it already has on screen. A window without such
// a parent becomes a top-level window, which a tiling compositor hands a whole tile (the menu
// filling the screen). So every drawn menu on Wayland is a popup of a window of ours: a submenu
// of the menu that opens it, the main menu of the window the user last worked in while that is
// still shown (a dialog), else of a small transparent anchor window that is shown for as long as
// the menu is open. The anchor has a fixed size, which compositors such as sway float rather
// than tile.
//
// The popups do not grab the pointer: Qt grabs only with the serial of an input event the
// program itself received, and the tray-less menu is opened from outside (relayvane-cli ctl
// menu, a compositor key binding), where a grab would be refused or Qt would fall back to a
// top-level window. Losing the keyboard focus to another program closes the menu instead.
//
// On X11 none of this applies: there the menu stays a parentless popup placed on the screen.

#include <QObject>
#include <QPoint>
#include <QPointer>

#include <functional>

class QWidget;
class QWindow;

/// True when the program runs as a native Wayland client (Qt's wayland platform plugin).
bool WaylandPlatform();

/// The parent surfaces of the drawn menus on Wayland (one per program).
class TPopupParent : public QObject {
    Q_OBJECT

public:
    static TPopupParent &Instance();

    /// Where a main menu asked for at Pos opens, in Qt's screen coordinates (which on Wayland
    /// are only meaningful relative to a window): inside the window the user last worked in, else
    /// where the anchor window will be.
    QPoint Place(QPoint Pos) const;
    /// How far the menu placed at Real by Place is from where Qt keeps it: nothing on the window
    /// the user last worked in; on the anchor, Real less the anchor's position in Qt (the menu sits
    /// at the anchor's corner, which is where Place assumes the compositor shows it).
    QPoint Shift(QPoint Real) const;
    /// Finds the parent for a main menu whose top left corner should be at Pos (screen
    /// coordinates as Qt keeps them, from Place) and calls Show with it and the position to open at once the
    /// parent is on screen (at once, or when the anchor window has been exposed). A later Acquire
    /// or a Release for the same Menu drops a Show still waiting. Dismiss is called when the
    /// program loses the keyboard focus while the menu is open.
    void Acquire(QWidget *Menu, QPoint Pos, std::function<void(QWindow *Parent, QPoint At)> Show,
                 std::function<void()> Dismiss);
    /// The menu is closed: the anchor window goes away when it was the menu's parent.
    void Release(QWidget *Menu);

    /// The anchor window (created on first use; null before).
    QWidget *Anchor() const { return FAnchor; }
    /// The window the user last worked in, while it is still shown (never a popup or the anchor).
    QWindow *LastActive() const;

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override;

private:
    TPopupParent();
    void FocusChanged(QWindow *Now);
    void ShowPending();

    QPointer<QWidget> FAnchor;
    QPointer<QWindow> FLastActive;
    QPointer<QWidget> FMenu;
    QPointer<QWindow> FParent;
    QPoint FPos;
    std::function<void(QWindow *, QPoint)> FShow;
    std::function<void()> FDismiss;
    // Whether the parent held the keyboard focus since the menu opened: only then does losing it
    // mean the user went elsewhere (without a keyboard the focus never comes at all).
    bool FParentHadFocus = false;
};
