/*
 * Runs the portal's GlobalShortcuts exchange as a small state machine that FStep moves from Idle
 * through CreatingSession and Binding to Done. Start subscribes to Activated and ShortcutsChanged
 * and asks for a session; each Request call is answered by a Response signal on a Request object,
 * which OnResponse turns into the next call or into Failed. Once bound, presses on our session
 * come out as Activated ids, and the portal's key texts are kept in FTexts, refreshed on
 * ShortcutsChanged. Done stops any further step, so Fail reports at most once; a later close of
 * the session reports Failed separately.
 */
#include "hotkeys/PortalHotkeys.h"

#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <atomic>

// Written as a D-Bus struct of string and a{sv}; operator>> below must read the fields in this
// same order.
QDBusArgument &operator<<(QDBusArgument &A, const TPortalShortcut &S) {
    A.beginStructure();
    A << S.Id << S.Props;
    A.endStructure();
    return A;
}

const QDBusArgument &operator>>(const QDBusArgument &A, TPortalShortcut &S) {
    A.beginStructure();
    A >> S.Id >> S.Props;
    A.endStructure();
    return A;
}

namespace {
constexpr const char *kRequest = "org.freedesktop.portal.Request";
constexpr const char *kSession = "org.freedesktop.portal.Session";

// Gives "relayvane1", "relayvane2", … across all instances; both session tokens and request tokens
// come from it, so no two Request paths of this process coincide.
QString NewToken() {
    static std::atomic<unsigned> Counter{0};
    return QStringLiteral("relayvane%1").arg(++Counter);
}

// Inside a variant the list can still be an undecoded QDBusArgument; otherwise it is already
// typed.
QList<TPortalShortcut> ShortcutList(const QVariant &Value) {
    if (Value.canConvert<QDBusArgument>())
        return qdbus_cast<QList<TPortalShortcut>>(Value.value<QDBusArgument>());
    return Value.value<QList<TPortalShortcut>>();
}
} // namespace

// Both types must be known to QtDBus before BindShortcuts marshals the list and before
// ShortcutList decodes one.
TPortalHotkeys::TPortalHotkeys(const QDBusConnection &Bus, QObject *Parent) : QObject(Parent), FBus(Bus) {
    qDBusRegisterMetaType<TPortalShortcut>();
    qDBusRegisterMetaType<QList<TPortalShortcut>>();
}

// The parts always come in the order CTRL, ALT, SHIFT, LOGO. For example, Modifiers 6 (Ctrl 2 +
// Shift 4) and Key 'M' give "CTRL+SHIFT+M", and Modifiers 0 gives just "M".
QString TPortalHotkeys::Trigger(uint32_t Modifiers, QChar Key) {
    QStringList Parts;
    if (Modifiers & 2)
        Parts << QStringLiteral("CTRL");
    if (Modifiers & 1)
        Parts << QStringLiteral("ALT");
    if (Modifiers & 4)
        Parts << QStringLiteral("SHIFT");
    if (Modifiers & 8)
        Parts << QStringLiteral("LOGO");
    Parts << QString(Key);
    return Parts.join(QLatin1Char('+'));
}

// Only the first call does anything: a second one, even after a failure (Done), is ignored.
void TPortalHotkeys::Start(const QList<TBinding> &Bindings) {
    if (FStep != TStep::Idle)
        return;
    FBindings = Bindings;
    if (!FBus.isConnected()) {
        Fail(QStringLiteral("there is no session bus to reach the desktop portal"));
        return;
    }
    // The second subscription is tried only when the first succeeded; without both, presses or key
    // changes would be lost, so the start fails.
    const bool Listening =
        FBus.connect(QString::fromLatin1(Service), QString::fromLatin1(Path), QString::fromLatin1(Interface),
                     QStringLiteral("Activated"), this, SLOT(OnActivated(QDBusMessage))) &&
        FBus.connect(QString::fromLatin1(Service), QString::fromLatin1(Path), QString::fromLatin1(Interface),
                     QStringLiteral("ShortcutsChanged"), this, SLOT(OnShortcutsChanged(QDBusMessage)));
    if (!Listening) {
        Fail(QStringLiteral("the desktop portal's shortcut presses cannot be received"));
        return;
    }
    FStep = TStep::CreatingSession;
    Request(QStringLiteral("CreateSession"), {}, {{QStringLiteral("session_handle_token"), NewToken()}});
}

// Only one Request object is listened to at a time, so a Response from the previous request is no
// longer received.
void TPortalHotkeys::ListenOn(const QString &RequestPath) {
    if (RequestPath == FRequestPath)
        return;
    if (!FRequestPath.isEmpty())
        FBus.disconnect(QString::fromLatin1(Service), FRequestPath, QString::fromLatin1(kRequest),
                        QStringLiteral("Response"), this, SLOT(OnResponse(QDBusMessage)));
    FRequestPath = RequestPath;
    FBus.connect(QString::fromLatin1(Service), FRequestPath, QString::fromLatin1(kRequest), QStringLiteral("Response"),
                 this, SLOT(OnResponse(QDBusMessage)));
}

void TPortalHotkeys::Request(const QString &Method, QVariantList Args, QVariantMap Options) {
    // The portal names the Request object after our unique name and the token; listening there
    // before the call means an answer sent at once is not missed.
    const QString Token = NewToken();
    Options.insert(QStringLiteral("handle_token"), Token);
    // For example, the unique name ":1.42" becomes "1_42", giving the path
    // ".../request/1_42/relayvane3".
    QString Sender = FBus.baseService().mid(1);
    Sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    ListenOn(QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(Sender, Token));

    QDBusMessage Call = QDBusMessage::createMethodCall(QString::fromLatin1(Service), QString::fromLatin1(Path),
                                                       QString::fromLatin1(Interface), Method);
    // The options map is always the method's last argument.
    Args << Options;
    Call.setArguments(Args);
    auto *Watcher = new QDBusPendingCallWatcher(FBus.asyncCall(Call), this);
    connect(Watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *W) {
        W->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> Reply = *W;
        if (Reply.isError()) {
            Fail(QStringLiteral("the desktop portal offers no global shortcuts (%1)").arg(Reply.error().name()));
            return;
        }
        // Portals older than the token rule name the Request object themselves.
        if (FStep != TStep::Done)
            ListenOn(Reply.value().path());
    });
}

void TPortalHotkeys::OnResponse(const QDBusMessage &Message) {
    const QVariantList Args = Message.arguments();
    // Also drops responses that arrive after a failure.
    if (FStep == TStep::Done || FStep == TStep::Idle)
        return;
    // A Response carries a code and a results map; a malformed one counts as code 2, refused. Code
    // 1 means the user cancelled.
    const uint Code = Args.size() == 2 ? Args[0].toUInt() : 2;
    const QVariantMap Results = Args.size() == 2 ? qdbus_cast<QVariantMap>(Args[1]) : QVariantMap();
    if (Code != 0) {
        Fail(Code == 1 ? QStringLiteral("the global shortcuts were declined on the desktop")
                       : QStringLiteral("the desktop portal refused the global shortcuts"));
        return;
    }
    if (FStep == TStep::CreatingSession) {
        const QVariant Handle = Results.value(QStringLiteral("session_handle"));
        // Some portals send the handle as an object path, others as a string.
        FSession = Handle.canConvert<QDBusObjectPath>() ? Handle.value<QDBusObjectPath>().path() : Handle.toString();
        if (FSession.isEmpty()) {
            Fail(QStringLiteral("the desktop portal opened no shortcut session"));
            return;
        }
        QList<TPortalShortcut> List;
        for (const TBinding &B : FBindings)
            List.push_back(
                {B.Id,
                 {{QStringLiteral("description"), B.Description}, {QStringLiteral("preferred_trigger"), B.Trigger}}});
        // Set before the call, so that its Response is handled as the binding step.
        FStep = TStep::Binding;
        Request(QStringLiteral("BindShortcuts"),
                {QVariant::fromValue(QDBusObjectPath(FSession)), QVariant::fromValue(List), QString()}, {});
    } else if (FStep == TStep::Binding) {
        FStep = TStep::Done;
        FBound = true;
        // Closed is watched only from now on: before binding, a closed session shows up as a
        // failed Response instead.
        FBus.connect(QString::fromLatin1(Service), FSession, QString::fromLatin1(kSession), QStringLiteral("Closed"),
                     this, SLOT(OnSessionClosed(QDBusMessage)));
        TakeShortcuts(ShortcutList(Results.value(QStringLiteral("shortcuts"))));
        emit Bound();
    }
}

void TPortalHotkeys::TakeShortcuts(const QList<TPortalShortcut> &List) {
    FTexts.clear();
    for (const TPortalShortcut &S : List)
        FTexts.insert(S.Id, S.Props.value(QStringLiteral("trigger_description")).toString());
}

void TPortalHotkeys::OnActivated(const QDBusMessage &Message) {
    // (o session_handle, s shortcut_id, t timestamp, a{sv} options)
    const QVariantList Args = Message.arguments();
    // Presses for other sessions, or arriving before binding, are ignored.
    if (FBound && Args.size() >= 2 && Args[0].value<QDBusObjectPath>().path() == FSession)
        emit Activated(Args[1].toString());
}

void TPortalHotkeys::OnShortcutsChanged(const QDBusMessage &Message) {
    const QVariantList Args = Message.arguments();
    if (!FBound || Args.size() < 2 || Args[0].value<QDBusObjectPath>().path() != FSession)
        return;
    TakeShortcuts(ShortcutList(Args[1]));
    emit Bound();
}

void TPortalHotkeys::OnSessionClosed(const QDBusMessage &) {
    if (!FBound)
        return;
    // FStep is already Done here, so Failed is emitted directly; clearing FBound stops Activated
    // and ShortcutsChanged from being handled.
    FBound = false;
    FTexts.clear();
    emit Failed(QStringLiteral("the desktop closed the shortcut session"));
}

void TPortalHotkeys::Fail(const QString &Reason) {
    if (FStep == TStep::Done)
        return;
    FStep = TStep::Done;
    emit Failed(Reason);
}
