#include "menu/PopupParent.h"

#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace {

// Small enough to be invisible where a compositor draws it as given; a fixed size is what makes
// tiling compositors float it instead of giving it a tile.
constexpr int kAnchorSize = 1;

// The anchor window: transparent, frameless, with nothing to show. Escape on it (it has the
// keyboard focus while the menu is open) closes the menu.
class TAnchorWindow : public QWidget {
public:
    TAnchorWindow() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_NoSystemBackground);
        setFixedSize(kAnchorSize, kAnchorSize);
        setWindowTitle(QStringLiteral("Relayvane"));
    }
    std::function<void()> OnEscape;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter P(this);
        P.setCompositionMode(QPainter::CompositionMode_Source);
        P.fillRect(rect(), Qt::transparent);
    }
    void keyPressEvent(QKeyEvent *Event) override {
        if (Event->key() == Qt::Key_Escape && OnEscape)
            OnEscape();
    }
};

bool IsWindowOfItsOwn(const QWindow *W) {
    const Qt::WindowType Type = W->type();
    return Type == Qt::Window || Type == Qt::Dialog;
}

} // namespace

bool WaylandPlatform() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

TPopupParent &TPopupParent::Instance() {
    // Owned by the application object, so it goes with the windows it watches.
    static QPointer<TPopupParent> Self;
    if (!Self)
        Self = new TPopupParent();
    return *Self;
}

TPopupParent::TPopupParent() : QObject(qGuiApp) {
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &TPopupParent::FocusChanged);
    if (QWindow *Now = QGuiApplication::focusWindow())
        FocusChanged(Now);
}

QWindow *TPopupParent::LastActive() const {
    QWindow *W = FLastActive;
    return W && W->isVisible() && W->isExposed() ? W : nullptr;
}

void TPopupParent::FocusChanged(QWindow *Now) {
    if (Now && IsWindowOfItsOwn(Now) && (!FAnchor || Now != FAnchor->windowHandle()))
        FLastActive = Now;
    if (!FMenu || !FMenu->isVisible() || !FParent)
        return;
    if (Now == FParent) {
        FParentHadFocus = true;
        return;
    }
    // The focus went to another program (null) or to another window of ours that is not a menu.
    if (FParentHadFocus && (!Now || IsWindowOfItsOwn(Now)) && FDismiss) {
        const std::function<void()> Dismiss = FDismiss;
        Dismiss();
    }
}

QPoint TPopupParent::Place(QPoint Pos) const {
    if (QWindow *Last = LastActive()) {
        // Relative to that window: a position outside it (the pointer was elsewhere) becomes a
        // place on it.
        const QRect Area = Last->geometry();
        return Area.contains(Pos) ? Pos : Area.topLeft() + QPoint(Area.width() / 4, Area.height() / 4);
    }
    // Where compositors put a new small floating window: the middle of the screen. Laid out from
    // there, a submenu goes to the side where it fits on the real screen too.
    const QScreen *Screen = QGuiApplication::primaryScreen();
    return Screen ? Screen->geometry().center() : Pos;
}

QPoint TPopupParent::Shift(QPoint Real) const {
    if (LastActive())
        return QPoint();
    // Qt keeps a Wayland top-level window at the origin whatever it is moved to.
    return Real - (FAnchor ? FAnchor->windowHandle()->position() : QPoint());
}

void TPopupParent::Acquire(QWidget *Menu, QPoint Pos, std::function<void(QWindow *, QPoint)> Show,
                           std::function<void()> Dismiss) {
    FMenu = Menu;
    FShow = std::move(Show);
    FDismiss = std::move(Dismiss);
    FParentHadFocus = false;
    if (QWindow *Last = LastActive()) {
        FParent = Last;
        FPos = Pos;
        FParentHadFocus = QGuiApplication::focusWindow() == Last;
        ShowPending();
        return;
    }
    if (!FAnchor) {
        auto *Anchor = new TAnchorWindow();
        Anchor->OnEscape = [this] {
            if (FDismiss) {
                const std::function<void()> Dismiss = FDismiss;
                Dismiss();
            }
        };
        FAnchor = Anchor;
        // Before the application object goes: a widget must not outlive the window system.
        connect(qGuiApp, &QCoreApplication::aboutToQuit, Anchor, [Anchor] { delete Anchor; });
        Anchor->winId();
        Anchor->windowHandle()->installEventFilter(this);
    }
    // Pos is the anchor's own corner (see Shift): the menu opens there, wherever the compositor
    // puts the anchor.
    FParent = FAnchor->windowHandle();
    FPos = Pos;
    if (FAnchor->isVisible() && FParent->isExposed()) {
        ShowPending();
        return;
    }
    FAnchor->show();
    if (FParent->isExposed())
        ShowPending();
    // else: the Expose event brings it (eventFilter).
}

void TPopupParent::ShowPending() {
    if (!FShow || !FMenu || !FParent)
        return;
    const std::function<void(QWindow *, QPoint)> Show = std::move(FShow);
    FShow = nullptr;
    Show(FParent, FPos);
}

bool TPopupParent::eventFilter(QObject *Watched, QEvent *Event) {
    if (Event->type() == QEvent::Expose && FAnchor && Watched == FAnchor->windowHandle() &&
        FAnchor->windowHandle()->isExposed() && FShow) {
        // After Qt has handled the event itself: the popup's parent must be mapped first.
        QTimer::singleShot(0, this, [this] {
            if (FParent && FParent->isExposed())
                ShowPending();
        });
    }
    return false;
}

void TPopupParent::Release(QWidget *Menu) {
    if (Menu != FMenu)
        return;
    FShow = nullptr;
    FDismiss = nullptr;
    FMenu = nullptr;
    const bool Anchored = FAnchor && FParent == FAnchor->windowHandle();
    FParent = nullptr;
    if (Anchored) {
        // After the popup itself has gone: a parent goes after its popups.
        QTimer::singleShot(0, FAnchor, [Anchor = FAnchor, this] {
            if (Anchor && !FMenu)
                Anchor->hide();
        });
    }
}
