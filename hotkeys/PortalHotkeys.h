#pragma once
// Global hotkeys in a Wayland session, through the desktop portal's GlobalShortcuts interface
// (org.freedesktop.portal.Desktop, /org/freedesktop/portal/desktop): one session is created, our
// combinations are offered to it as shortcuts with preferred triggers, the desktop (and the user,
// in its own dialog) decides the keys, and a press comes back as the Activated signal. Every call
// is asynchronous: each portal request answers through its own Request object's Response signal.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariantMap>

/// One shortcut as the portal sends and takes it: an id and its properties ("description",
/// "preferred_trigger" going in; "description", "trigger_description" coming back).
struct TPortalShortcut {
    QString Id;
    QVariantMap Props;
};
Q_DECLARE_METATYPE(TPortalShortcut)
QDBusArgument &operator<<(QDBusArgument &A, const TPortalShortcut &S);
const QDBusArgument &operator>>(const QDBusArgument &A, TPortalShortcut &S);

class TPortalHotkeys : public QObject {
    Q_OBJECT
public:
    /// What we ask for: the id reported back on a press, a text the desktop shows the user, and
    /// the combination the user chose, in the shortcut notation ("CTRL+SHIFT+M").
    struct TBinding {
        QString Id;
        QString Description;
        QString Trigger;
    };

    explicit TPortalHotkeys(const QDBusConnection &Bus, QObject *Parent = nullptr);

    /// Creates the session and binds Bindings to it. Ends in Bound or in Failed, never both; a
    /// bound session that the desktop closes later (its portal restarted, the user revoked the
    /// shortcuts) is a Failed then.
    void Start(const QList<TBinding> &Bindings);
    /// True once the portal has taken the shortcuts (and until it closes the session).
    bool IsBound() const { return FBound; }
    /// The key text the desktop reports for each bound id (empty: bound, no key assigned yet).
    QMap<QString, QString> TriggerTexts() const { return FTexts; }

    /// "CTRL+SHIFT+M" from the modifier flags (Alt 1, Ctrl 2, Shift 4, logo key 8) and the key.
    static QString Trigger(uint32_t Modifiers, QChar Key);

    static constexpr const char *Service = "org.freedesktop.portal.Desktop";
    static constexpr const char *Path = "/org/freedesktop/portal/desktop";
    static constexpr const char *Interface = "org.freedesktop.portal.GlobalShortcuts";

signals:
    void Bound();
    /// The portal cannot give us shortcuts: missing, without the interface, refused or cancelled.
    void Failed(const QString &Reason);
    void Activated(const QString &Id);

private slots:
    // The signals are taken as whole messages: a slot with typed arguments is refused while
    // QtDBus has not yet learnt those types, which is the case on the first connection made.
    void OnResponse(const QDBusMessage &Message);
    void OnActivated(const QDBusMessage &Message);
    void OnShortcutsChanged(const QDBusMessage &Message);
    void OnSessionClosed(const QDBusMessage &Message);

private:
    enum class TStep { Idle, CreatingSession, Binding, Done };
    /// Sends Method with Args, its answer expected on the Request object named by a fresh token
    /// (added to Options, the last argument).
    void Request(const QString &Method, QVariantList Args, QVariantMap Options);
    void ListenOn(const QString &RequestPath);
    void Fail(const QString &Reason);
    void TakeShortcuts(const QList<TPortalShortcut> &List);

    QDBusConnection FBus;
    QList<TBinding> FBindings;
    TStep FStep = TStep::Idle;
    QString FRequestPath;
    QString FSession;
    bool FBound = false;
    QMap<QString, QString> FTexts;
};
