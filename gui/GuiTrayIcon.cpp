/*
 * Drives a QSystemTrayIcon from two image lists. While not animated it shows frame 0 of the
 * stopped list; while animated, a 100 ms timer advances FIconIndex through the rotating list.
 * SetAnimated resets the frame and starts or stops the timer. The tray's activation reasons are
 * mapped to OnClick and OnRightClick. The icon stays hidden until Appear.
 */
#include "gui/GuiTrayIcon.h"

#include "menu/MenuItemModel.h"
#include "menu/PopupMenuEx.h"

#include <QCursor>
#include <QIcon>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

TGuiTrayIcon::TGuiTrayIcon(TPngImageList *RotatingGlobe, TPngImageList *GlobeStopped, QObject *Owner)
    : QObject(Owner), FRotatingGlobe(RotatingGlobe), FGlobeStopped(GlobeStopped), FTray(new QSystemTrayIcon(this)),
      FCycle(new QTimer(this)) {
    FCycle->setInterval(100);
    connect(FCycle, &QTimer::timeout, this, &TGuiTrayIcon::NextFrame);
    connect(FTray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason Reason) {
        // Trigger is the plain click. Context reports the cursor position at the moment the signal
        // arrives.
        if (Reason == QSystemTrayIcon::Trigger && OnClick)
            OnClick();
        else if (Reason == QSystemTrayIcon::Context && OnRightClick)
            OnRightClick(QCursor::pos());
    });
    // The first picture is set before the icon is ever shown.
    ShowIcon();
    FTray->setToolTip(QStringLiteral("Relayvane"));
}

void TGuiTrayIcon::Appear() {
    FTray->show();
}

TGuiTrayIcon::~TGuiTrayIcon() {
    FCycle->stop();
}

void TGuiTrayIcon::SetAnimated(bool On) {
    FAnimated = On;
    // Every switch restarts at frame 0. The timer runs only if the rotating list has frames;
    // otherwise a static picture is shown.
    FIconIndex = 0;
    if (On && FRotatingGlobe && FRotatingGlobe->Count() > 0)
        FCycle->start();
    else
        FCycle->stop();
    ShowIcon();
}

void TGuiTrayIcon::NextFrame() {
    if (!FRotatingGlobe || FRotatingGlobe->Count() == 0)
        return;
    // With 8 frames, index 7 wraps to 0.
    FIconIndex = (FIconIndex + 1) % FRotatingGlobe->Count();
    ShowIcon();
}

void TGuiTrayIcon::ShowIcon() {
    const TPngImageList *List = FAnimated ? FRotatingGlobe : FGlobeStopped;
    const QImage Picture = ImageListPicture(List, FIconIndex);
    // A null picture leaves the previous icon in place.
    if (!Picture.isNull())
        FTray->setIcon(QIcon(QPixmap::fromImage(Picture)));
}

void TGuiTrayIcon::ShowBalloon(const QString &Title, const QString &Text) {
    QString Plain = Text;
    // Windows line ends become plain "\n" for the balloon text.
    Plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    FTray->showMessage(Title, Plain, QSystemTrayIcon::Information, 10000);
}

void TGuiTrayIcon::SetToolTip(const QString &Text) {
    // Every call would go out to the tray host (on a D-Bus tray, a signal each time).
    if (Text != FTray->toolTip())
        FTray->setToolTip(Text);
}
