/*
 * Keeps a QMenu in step with a tree of TMenuItemEx entries. Rebuild empties the menu and its
 * submenus, then Fill walks the tree recursively and connects every entry's Changed signal, hidden
 * entries included, to Schedule. Schedule queues a single Rebuild for the next turn of the event
 * loop. A click on a leaf action is also put off by one turn and must pass AcceptClicks before it
 * reaches the entry. HostDrawsMenus is a static query of the session bus and shares no state with
 * the instances.
 */
#include "gui/GuiDbusMenu.h"

#include "menu/MenuItemModel.h"
#include "menu/PopupMenuEx.h"

#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QPixmap>
#include <QTimer>

TGuiDbusMenu::TGuiDbusMenu(TMenuItemEx *Root, QObject *Owner)
    : QObject(Owner), FRoot(Root), FMenu(std::make_unique<QMenu>()) {
    FMenu->setObjectName(QStringLiteral("DbusMenu"));
    // The callback is looked up on each showing, so it may be set after construction.
    connect(FMenu.get(), &QMenu::aboutToShow, this, [this] {
        if (OnAboutToShow)
            OnAboutToShow();
    });
    // Builds the mirror at once from the entries Root has now.
    Rebuild();
}

TGuiDbusMenu::~TGuiDbusMenu() {
    // Drops the connections to the entries' Changed signals while the object is still whole.
    for (const auto &C : FWatches)
        disconnect(C);
}

bool TGuiDbusMenu::HostDrawsMenus() {
    // The question Qt asks before it puts the tray icon on D-Bus: a watcher that has a host.
    const QDBusConnection Bus = QDBusConnection::sessionBus();
    // Without a session bus there can be no host to ask.
    if (!Bus.isConnected())
        return false;
    QDBusMessage Get = QDBusMessage::createMethodCall(
        QStringLiteral("org.kde.StatusNotifierWatcher"), QStringLiteral("/StatusNotifierWatcher"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    Get << QStringLiteral("org.kde.StatusNotifierWatcher") << QStringLiteral("IsStatusNotifierHostRegistered");
    // Blocks for at most 3000 ms. A time-out or an error reply is not a ReplyMessage, so either
    // one counts as no host.
    const QDBusMessage Reply = Bus.call(Get, QDBus::Block, 3000);
    // Properties.Get returns the value wrapped in a variant, so it is unpacked from the
    // QDBusVariant before toBool.
    return Reply.type() == QDBusMessage::ReplyMessage && !Reply.arguments().isEmpty() &&
           Reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

void TGuiDbusMenu::Schedule() {
    // Coalesces changes: if three entries change in one turn, the first call sets the flag and
    // queues the timer, the other two return here, and one Rebuild runs.
    if (FScheduled)
        return;
    FScheduled = true;
    QTimer::singleShot(0, this, [this] {
        // A direct Rebuild in the meantime has cleared the flag, so the queued one is skipped.
        if (FScheduled)
            Rebuild();
    });
}

void TGuiDbusMenu::Rebuild() {
    FScheduled = false;
    // Fill connects each entry afresh, so without this each rebuild would add one more connection
    // per entry.
    for (const auto &C : FWatches)
        disconnect(C);
    FWatches.clear();
    // Submenus are children of the menu that holds them; clear() only drops the actions.
    const auto Subs = FMenu->findChildren<QMenu *>(Qt::FindDirectChildrenOnly);
    FMenu->clear();
    // The submenus are deleted only after clear() has removed their actions from the menu.
    qDeleteAll(Subs);
    // FRoot is a QPointer, so a deleted root leaves an empty menu.
    if (!FRoot)
        return;
    Watch(FRoot);
    Fill(FMenu.get(), FRoot);
}

void TGuiDbusMenu::Watch(TMenuItemEx *Item) {
    FWatches.push_back(connect(Item, &TMenuItemEx::Changed, this, &TGuiDbusMenu::Schedule));
}

namespace {

// A caption as QAction text: "&" is shown, not a mnemonic.
QString ActionText(const QString &Caption) {
    // For example "Save & Exit" becomes "Save && Exit", which Qt displays as "Save & Exit".
    return QString(Caption).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QIcon Picture(const TPngImageList *List, int Index) {
    const QImage Image = ImageListPicture(List, Index);
    // When ImageListPicture gives a null image, the action has no icon.
    return Image.isNull() ? QIcon() : QIcon(QPixmap::fromImage(Image));
}

} // namespace

void TGuiDbusMenu::Fill(QMenu *Menu, TMenuItemEx *Parent) {
    for (int I = 0; I < Parent->Count(); ++I) {
        TMenuItemEx *Item = Parent->Items(I);
        // The entry is watched before the visibility test, so an entry that later becomes visible
        // still triggers a rebuild.
        Watch(Item);
        if (!Item->Visible())
            continue;
        if (Item->Separator()) {
            Menu->addSeparator();
            continue;
        }
        // The picture comes from the parent's SubImageList, not from the entry's own list.
        const QIcon Icon = Picture(Parent->SubImageList(), Item->ImageIndex());
        QAction *Action;
        if (Item->Count() > 0) {
            // The submenu is parented to Menu, so Rebuild finds the top-level submenus as direct
            // children and deletion reaches the nested ones.
            auto *Sub = new QMenu(ActionText(Item->Caption()), Menu);
            Sub->setIcon(Icon);
            Fill(Sub, Item);
            // addMenu returns the submenu's own action, which receives the settings below.
            Action = Menu->addMenu(Sub);
        } else {
            Action = Menu->addAction(Icon, ActionText(Item->Caption()));
        }
        Action->setEnabled(Item->Enabled());
        Action->setToolTip(Item->Hint());
        // The proxies carry the selection mark (the active one is checked).
        if (Item->Data() || Item->Selected()) {
            Action->setCheckable(true);
            Action->setChecked(Item->Selected());
        }
        if (!Item->ShortCutText().isEmpty()) {
            // Shown by the host only: the keys themselves are the global hotkeys' business.
            Action->setShortcut(QKeySequence::fromString(Item->ShortCutText(), QKeySequence::PortableText));
            // With WidgetShortcut the sequence does not act as an application-wide shortcut.
            Action->setShortcutContext(Qt::WidgetShortcut);
        }
        if (Item->Count() == 0) {
            // If the entry is deleted before the deferred call runs, the QPointer is null and the
            // click is dropped.
            const QPointer<TMenuItemEx> Target(Item);
            connect(Action, &QAction::triggered, this, [this, Target] {
                QTimer::singleShot(0, this, [this, Target] {
                    // AcceptClicks is asked when the click runs, not when the host reported it.
                    if (Target && (!AcceptClicks || AcceptClicks()))
                        Target->Click();
                });
            });
        }
    }
}
