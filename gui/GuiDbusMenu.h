#pragma once
// The tray menu for tray hosts that draw menus themselves: StatusNotifierItem hosts such as
// GNOME's AppIndicator extension, KDE Plasma and the bars of Wayland compositors. They ask the
// program for its menu over D-Bus (com.canonical.dbusmenu) and show it in their own style, so the
// drawn skinned menu has nothing to do there.
//
// The menu is a mirror of the controller's item model, the same model the drawn menu reads:
// every entry with its caption, picture (the menu icons, the country flags), selection mark,
// enabled state and key combination, submenus and separators. Qt's StatusNotifierItem exports a
// QMenu given as its context menu over QtDBus, so the mirror is a QMenu rebuilt whenever the
// model changes (coalesced: one rebuild per turn of the event loop, however many entries
// changed). A click the host reports runs the entry's handler on the next turn of the loop, not
// inside the D-Bus call, since handlers open modal dialogs.

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class QMenu;
class TMenuItemEx;

class TGuiDbusMenu : public QObject {
    Q_OBJECT

public:
    /// Mirrors Root's children (pictures from Root's SubImageList, a submenu's from its
    /// parent's). The menu and everything in it belong to this object.
    explicit TGuiDbusMenu(TMenuItemEx *Root, QObject *Owner = nullptr);
    ~TGuiDbusMenu() override;

    /// The mirror, for QSystemTrayIcon::setContextMenu.
    QMenu *Menu() const { return FMenu.get(); }
    /// Rebuilds the mirror now (normally it follows the model by itself).
    void Rebuild();

    /// Asked before a click reaches its entry; false drops it (start-up not finished yet).
    std::function<bool()> AcceptClicks;
    /// Runs when the host is about to show the menu (the captions are reloaded there).
    std::function<void()> OnAboutToShow;

    /// True when a StatusNotifierItem host watches the session bus: Qt's tray icon then goes out
    /// over D-Bus and the host draws the menu we give it.
    static bool HostDrawsMenus();

private:
    void Schedule();
    void Fill(QMenu *Menu, TMenuItemEx *Parent);
    void Watch(TMenuItemEx *Item);

    QPointer<TMenuItemEx> FRoot;
    std::unique_ptr<QMenu> FMenu;
    std::vector<QMetaObject::Connection> FWatches;
    bool FScheduled = false;
};
