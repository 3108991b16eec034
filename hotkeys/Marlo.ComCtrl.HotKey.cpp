/*
 * Provides global hotkeys described by a collection of TShortCutData items. TKvHotkey binds them
 * either with X11 grabs (TX11Hotkeys, keyed by each item's msg) or, in a Wayland session, through
 * the desktop portal (TPortalHotkeys, keyed by PortalId). The first Activate chooses the back end
 * and binds the keys. Deactivate releases the X11 grabs and also suspends portal presses. Presses
 * from the X11 signal, from the portal and from Press all end in HotKeyPressed, which runs the
 * handler of each item whose id matches. AddMainFormShortCuts fills the list with Ctrl+Shift
 * letter combinations.
 */
#include "hotkeys/Marlo.ComCtrl.HotKey.h"

#include "hotkeys/PortalHotkeys.h"
#include "hotkeys/X11Hotkeys.h"

#include <QDBusConnection>
#include <QFileInfo>

#include <QPointer>
#include <atomic>
#include <cstdio>
#include <utility>

namespace {
// Shared by every list of the process, so a press always names exactly one combination.
std::atomic<uint32_t> LastShortCutId{100000};
} // namespace

// The pre-increment starts the ids at 100001.
TShortCutData::TShortCutData() : msg(++LastShortCutId) {}

void TShortCutData::Assign(const TMyCollectionItem &Source) {
    // Assign copies everything except msg, so a copy keeps its own id.
    const auto *Src = dynamic_cast<const TShortCutData *>(&Source);
    if (!Src) {
        TMyCollectionItem::Assign(Source); // raises the error for unrelated classes
        return;
    }
    FShortCut = Src->FShortCut;
    FWinKey = Src->FWinKey;
    FAltKey = Src->FAltKey;
    FShiftKey = Src->FShiftKey;
    FControlKey = Src->FControlKey;
    FOnShortCut = Src->FOnShortCut;
    FName = Src->FName;
    FDescription = Src->FDescription;
}

QString TShortCutData::PortalId() const {
    const QString Id = FName.trimmed();
    // The name is trimmed. An empty name falls back to the id, for example "100003".
    return Id.isEmpty() ? QString::number(msg) : Id;
}

void TShortCutData::SetShortCut(QChar Value) {
    const char16_t c = Value.unicode();
    // A lowercase 'e' is stored as 'E'. Every other character is stored unchanged.
    FShortCut = (c >= u'a' && c <= u'z') ? QChar(char16_t(c - u'a' + u'A')) : Value;
}

QString TShortCutData::GetDisplayName() const {
    return FName.isEmpty() ? QStringLiteral("Unnamed") : FName;
}

uint32_t TShortCutData::Modifiers() const {
    return (FAltKey ? MOD_ALT : 0) | (FControlKey ? MOD_CONTROL : 0) | (FShiftKey ? MOD_SHIFT : 0) |
           (FWinKey ? MOD_WIN : 0);
}

TShortCutCollection::TShortCutCollection(QObject *parent) : TMyCollection(parent) {}

// The collection creates items through this factory, which is why the casts in Add and
// CompareItems hold.
std::unique_ptr<TMyCollectionItem> TShortCutCollection::NewItem() const {
    return std::make_unique<TShortCutData>();
}

TShortCutData *TShortCutCollection::Add() {
    return static_cast<TShortCutData *>(AddItem());
}

int TShortCutCollection::CompareItems(const TMyCollectionItem *Item1, const TMyCollectionItem *Item2) const {
    const uint32_t a = static_cast<const TShortCutData *>(Item1)->Msg();
    const uint32_t b = static_cast<const TShortCutData *>(Item2)->Msg();
    // Orders items by their id.
    return a < b ? -1 : (a > b ? 1 : 0);
}

TKvHotkey::TKvHotkey(QObject *AOwner) : QObject(AOwner), FShortCuts(new TShortCutCollection(this)) {}

TKvHotkey::~TKvHotkey() {
    // Handle (a child) would go with this object as well; releasing first keeps the list and the
    // grabs in step while the list still exists.
    delete Handle;
    Handle = nullptr;
}

bool TKvHotkey::WaylandSession() {
    // The session counts as Wayland when WAYLAND_DISPLAY is set or XDG_SESSION_TYPE is "wayland"
    // in any letter case.
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           qEnvironmentVariable("XDG_SESSION_TYPE").compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0;
}

bool TKvHotkey::Available() const {
    if (Portal)
        return FOffReason.isEmpty();
    return Handle && Handle->Available();
}

void TKvHotkey::SayOff(const QString &Reason) {
    FOffReason = Reason;
    // Said is static and shared by every instance, so the message is printed once per process,
    // while FOffReason is updated on every call.
    static std::atomic<bool> Said{false};
    if (!Said.exchange(true))
        std::fprintf(stderr, "relayvane: global hotkeys are off: %s\n", qPrintable(FOffReason));
}

namespace {
// Without an address, asking for the session bus may start a bus of its own (X11 autolaunch)
// that outlives us: only a bus the session already has is used.
bool SessionBusExpected() {
    // A session bus is expected when its address is set or when the bus socket exists under
    // XDG_RUNTIME_DIR.
    return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") ||
           (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") &&
            QFileInfo(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/bus")).exists());
}
} // namespace

void TKvHotkey::Activate() {
    if (Portal) {
        // Once a portal exists, Activate only lifts the suspension, because the bindings stay with
        // the portal.
        FPortalSuspended = false;
        return;
    }
    // The back end is chosen only once, and never after a reason for being off has been recorded.
    if (!Handle && FOffReason.isEmpty()) {
        if (WaylandSession()) {
            if (!SessionBusExpected() || !QDBusConnection::sessionBus().isConnected()) {
                SayOff(QStringLiteral("this Wayland session lets no program grab keys for itself, and there is no "
                                      "session bus to ask the desktop portal"));
                // Portal stays null and FOffReason is set, so later calls do not try again.
                return;
            }
            Portal = new TPortalHotkeys(QDBusConnection::sessionBus(), this);
            connect(Portal, &TPortalHotkeys::Activated, this, &TKvHotkey::PortalActivated);
            connect(Portal, &TPortalHotkeys::Bound, this, &TKvHotkey::ShortCutTextsChanged);
            connect(Portal, &TPortalHotkeys::Failed, this, [this](const QString &Reason) {
                const bool WasBound = std::exchange(FPortalBound, false);
                SayOff(QStringLiteral("this Wayland session lets no program grab keys for itself, and ") + Reason);
                emit HotkeysOff(FOffReason);
                if (WasBound) // the menu drops the key names it showed
                    emit ShortCutTextsChanged();
            });
            // Together with WasBound above, this records whether the menu is showing the portal's
            // key names.
            connect(Portal, &TPortalHotkeys::Bound, this, [this] { FPortalBound = true; });
            QList<TPortalHotkeys::TBinding> Bindings;
            for (int i = 0; i < FShortCuts->Count(); ++i) {
                const TShortCutData *Item = FShortCuts->Items(i);
                if (Item->FShortCut.isNull())
                    continue; // no key chosen
                // Each binding pairs the item's PortalId with its description, or its display name
                // when it has none, and with its key and modifiers.
                Bindings.push_back({Item->PortalId(),
                                    Item->FDescription.isEmpty() ? Item->GetDisplayName() : Item->FDescription,
                                    TPortalHotkeys::Trigger(Item->Modifiers(), Item->FShortCut)});
            }
            // The result arrives later through the Bound or Failed signal.
            Portal->Start(Bindings);
            return;
        } else {
            Handle = new TX11Hotkeys(this);
            connect(Handle, &TX11Hotkeys::HotkeyPressed, this, &TKvHotkey::HotKeyPressed);
        }
    }
    if (!Handle)
        return;
    if (!Handle->Available()) {
        FOffReason = qEnvironmentVariableIsEmpty("DISPLAY") ? QStringLiteral("there is no X display")
                                                            : QStringLiteral("the X display cannot be reached");
        return;
    }
    // A display that answers clears the reason left by an earlier attempt.
    FOffReason.clear();
    for (int i = 0; i < FShortCuts->Count(); ++i) {
        const TShortCutData *Item = FShortCuts->Items(i);
        if (Item->FShortCut.isNull())
            continue; // no key chosen
        // Registered under msg, which is the id that HotKeyPressed looks up.
        Handle->RegisterHotKey(Item->msg, Item->Modifiers(), Item->FShortCut.unicode());
    }
}

void TKvHotkey::Deactivate() {
    // The portal has no way to give single shortcuts back: their presses are ignored instead.
    FPortalSuspended = true;
    if (!Handle)
        return;
    for (int i = 0; i < FShortCuts->Count(); ++i)
        Handle->UnregisterHotKey(FShortCuts->Items(i)->msg);
}

bool TKvHotkey::Registered(const TShortCutData *Item) const {
    if (Portal)
        return Item && !FPortalSuspended && Portal->IsBound() && Portal->TriggerTexts().contains(Item->PortalId());
    return Handle && Item && Handle->IsRegistered(Item->msg);
}

bool TKvHotkey::Press(QChar Key, uint32_t Modifiers) {
    const char16_t c = Key.unicode();
    // Letters are folded to upper case as in SetShortCut, so 'e' matches a stored 'E'.
    const QChar Stored = (c >= u'a' && c <= u'z') ? QChar(char16_t(c - u'a' + u'A')) : Key;
    for (int i = 0; i < FShortCuts->Count(); ++i) {
        const TShortCutData *Item = FShortCuts->Items(i);
        // The modifiers must match exactly, so Ctrl+Shift+Alt+E does not run Ctrl+Shift+E.
        if (Item->FShortCut == Stored && Item->Modifiers() == Modifiers && Registered(Item)) {
            HotKeyPressed(Item->msg);
            return true;
        }
    }
    return false;
}

QString TKvHotkey::PortalShortCutText(const TShortCutData *Item) const {
    // Empty without a portal, and for any id the portal gave no text for.
    return Portal && Item ? Portal->TriggerTexts().value(Item->PortalId()) : QString();
}

void TKvHotkey::PortalActivated(const QString &Id) {
    if (FPortalSuspended)
        return;
    for (int i = 0; i < FShortCuts->Count(); ++i)
        if (FShortCuts->Items(i)->PortalId() == Id) {
            HotKeyPressed(FShortCuts->Items(i)->msg);
            return;
        }
}

void TKvHotkey::HotKeyPressed(uint32_t Id) {
    // A handler may change the list or free the component (a dialog's event loop runs inside
    // it): the position is checked against the list as it is now, and the walk ends with us.
    QPointer<TKvHotkey> Self(this);
    // Every item carrying Id has its handler run, not only the first one.
    for (int i = 0; Self && i < FShortCuts->Count(); ++i) {
        TShortCutData *Item = FShortCuts->Items(i);
        if (Item->msg != Id || !Item->FOnShortCut)
            continue;
        const TShortCutEvent Handler = Item->FOnShortCut; // the item may go while it runs
        Handler(this);
    }
}

void AddMainFormShortCuts(TKvHotkey &Hotkey, const TMainFormShortCuts &Handlers) {
    const struct {
        const char *Name;
        char Key;
        const TShortCutEvent &Handler;
        const char *Description;
    } Table[] = {
        {"ManageProxy", 'M', Handlers.ManageProxy, "Manage the proxy list"},
        {"Switch", 'S', Handlers.Switch, "Switch to the next proxy"},
        {"DeleteProxy", 'D', Handlers.DeleteProxy, "Delete the active proxy"},
        {"enableProxy", 'E', Handlers.EnableProxy, "Turn the proxy server on or off"},
        {"LoadProxy", 'R', Handlers.LoadProxy, "Load proxies"},
        {"Preference", 'P', Handlers.Preference, "Open the preferences"},
        {"Check ", 'C', Handlers.Check, "Check the proxies"},
    };
    for (const auto &Row : Table) {
        // Every entry is bound to Ctrl+Shift and its letter, for example Ctrl+Shift+M for the
        // manage-proxy handler.
        TShortCutData *Item = Hotkey.ShortCuts()->Add();
        Item->SetName(QString::fromLatin1(Row.Name));
        Item->SetShortCut(QChar::fromLatin1(Row.Key));
        Item->SetControlKey(true);
        Item->SetShiftKey(true);
        Item->SetOnShortCut(Row.Handler);
        Item->SetDescription(QString::fromLatin1(Row.Description));
    }
}
