#include "gui/GuiApplication.h"

#include "platform/DesktopEntry.h"

#include <QApplication>
#include <QIcon>

std::unique_ptr<QCoreApplication> CreateGuiApplication(int &Argc, char **Argv) {
    // Before the application object: on Wayland the app id is taken from it when the connection
    // to the compositor is made. It names the installed launcher, so the desktop shows that
    // launcher's name and icon for our windows.
    QGuiApplication::setDesktopFileName(AppId());
    auto App = std::make_unique<QApplication>(Argc, Argv);
    // The program lives in the notification area; its dialogs come and go.
    QApplication::setQuitOnLastWindowClosed(false);
    // The theme's icon when installed; our own copy when run from a build or a portable folder.
    QIcon Embedded;
    for (int Size : {16, 32, 48, 64, 128, 256})
        Embedded.addFile(QStringLiteral(":/APP_ICON_%1").arg(Size), QSize(Size, Size));
    QApplication::setWindowIcon(QIcon::fromTheme(AppId(), Embedded));
    return App;
}
