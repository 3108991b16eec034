#pragma once
// A desktop portal's GlobalShortcuts interface for tests, to be registered on a private bus at
// /org/freedesktop/portal/desktop under org.freedesktop.portal.Desktop: it answers each request
// on the Request object the caller expects, with the response code the test asks for, remembers
// what it was given, and sends presses as Activated signals.

#include "hotkeys/PortalHotkeys.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QObject>
#include <QTimer>

#include <map>

namespace testsupport {

/// The portal side: answers each request on the Request object the caller expects, with the
/// response code the case asks for, and remembers what it was given.
class TFakeGlobalShortcutsPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.GlobalShortcuts")
    Q_PROPERTY(uint version READ version)
public:
    /// Answers through the connection named Connection (QDBusConnection::connectToBus's name).
    explicit TFakeGlobalShortcutsPortal(const QString &Connection) : FConnection(Connection) {
        qDBusRegisterMetaType<TPortalShortcut>();
        qDBusRegisterMetaType<QList<TPortalShortcut>>();
    }
    uint version() const { return 1; }

    uint CreateCode = 0;
    uint BindCode = 0;
    /// The key text the "desktop" reports per id; ids not listed are bound without a key.
    std::map<QString, QString> Granted;

    QString Session;
    QString BoundSession;
    QList<TPortalShortcut> Offered;
    int Binds = 0;

    /// A press on the desktop: the Activated signal for Id in session SessionPath.
    void Press(const QString &Id, const QString &SessionPath) {
        QDBusMessage Signal =
            QDBusMessage::createSignal(QString::fromLatin1(TPortalHotkeys::Path),
                                       QString::fromLatin1(TPortalHotkeys::Interface), QStringLiteral("Activated"));
        Signal << QVariant::fromValue(QDBusObjectPath(SessionPath)) << Id << qulonglong(0) << QVariantMap();
        QDBusConnection(FConnection).send(Signal);
    }

    /// The desktop ends a session (its portal restarts, the user revokes the shortcuts).
    void CloseSession(const QString &SessionPath) {
        QDBusMessage Signal = QDBusMessage::createSignal(SessionPath, QStringLiteral("org.freedesktop.portal.Session"),
                                                         QStringLiteral("Closed"));
        Signal << QVariantMap();
        QDBusConnection(FConnection).send(Signal);
    }

public slots:
    QDBusObjectPath CreateSession(const QVariantMap &Options, const QDBusMessage &Call) {
        Session = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                      .arg(Caller(Call), Options.value(QStringLiteral("session_handle_token")).toString());
        return Answer(Call, Options, CreateCode, {{QStringLiteral("session_handle"), Session}});
    }

    QDBusObjectPath BindShortcuts(const QDBusObjectPath &SessionPath, const QList<TPortalShortcut> &Shortcuts,
                                  const QString &, const QVariantMap &Options, const QDBusMessage &Call) {
        ++Binds;
        BoundSession = SessionPath.path();
        Offered = Shortcuts;
        QList<TPortalShortcut> Result;
        for (const TPortalShortcut &S : Shortcuts) {
            TPortalShortcut R{S.Id, {{QStringLiteral("description"), S.Props.value(QStringLiteral("description"))}}};
            if (Granted.count(S.Id))
                R.Props.insert(QStringLiteral("trigger_description"), Granted[S.Id]);
            Result.push_back(R);
        }
        return Answer(Call, Options, BindCode, {{QStringLiteral("shortcuts"), QVariant::fromValue(Result)}});
    }

private:
    QString FConnection;

    static QString Caller(const QDBusMessage &Call) {
        QString Sender = Call.service().mid(1);
        Sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        return Sender;
    }

    /// Returns the Request object's path; its Response follows once the reply is out.
    QDBusObjectPath Answer(const QDBusMessage &Call, const QVariantMap &Options, uint Code,
                           const QVariantMap &Results) {
        const QString Request = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                    .arg(Caller(Call), Options.value(QStringLiteral("handle_token")).toString());
        QTimer::singleShot(0, this, [this, Request, Code, Results] {
            QDBusMessage Signal = QDBusMessage::createSignal(Request, QStringLiteral("org.freedesktop.portal.Request"),
                                                             QStringLiteral("Response"));
            Signal << Code << Results;
            QDBusConnection(FConnection).send(Signal);
        });
        return QDBusObjectPath(Request);
    }
};

} // namespace testsupport
