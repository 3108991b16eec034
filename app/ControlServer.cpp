/*
 * Serves a one-request-per-connection control protocol on a local socket. Listen opens the socket;
 * OnNewConnection admits up to kMaxClients clients and gives each an idle timer; OnReadyRead takes
 * one newline-terminated line and passes it to Execute. Execute maps the command to a TMainForm
 * action and replies "OK" with a compact JSON state, or "ERROR" with a message. Answer writes that
 * single line and disconnects, so a client gets exactly one reply.
 */
#include "app/ControlServer.h"

#include "app/MainFormCode.h"
#include "catalogue/Marlo.Common.ProxyList.h"
#include "config/ProgramConfig.h"
#include "platform/ControlChannel.h"
#include "platform/SysUtils.h"
#include "relay/ProxyServer.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

namespace {

// A handful of scripts at once is plenty; beyond that a client is turned away at once.
constexpr int kMaxClients = 16;
// A client that connects and says nothing does not keep its slot for ever.
constexpr int kIdleMs = 10000;

QString Address(const TProxtData *P) {
    return P->IP() + u':' + QString::number(P->Port());
}

// Carriage returns and newlines become spaces so the reply stays one line: "a\nb" gives "ERROR a
// b".
QByteArray ErrorLine(const QString &Msg) {
    QString OneLine = Msg;
    OneLine.replace(u'\n', u' ').replace(u'\r', u' ');
    return "ERROR " + OneLine.toUtf8();
}

} // namespace

TControlServer::TControlServer(TMainForm &Form, QObject *Owner) : QObject(Owner), FForm(Form) {}

TControlServer::~TControlServer() {
    // QLocalServer removes its socket file when it closes.
    if (FServer)
        FServer->close();
}

void TControlServer::Listen(const QString &SocketPath) {
    // An empty path falls back to ControlSocketPath().
    FPath = SocketPath.isEmpty() ? ControlSocketPath() : SocketPath;
    // Calling Listen again replaces the earlier server.
    delete FServer;
    FServer = new QLocalServer(this);
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    FServer->setMaxPendingConnections(kMaxClients);
    // The instance lock says no other copy of ours listens here: what is left is a stale file.
    QLocalServer::removeServer(FPath);
    // On failure the error carries the path and Qt's error string, and no newConnection handler is
    // connected.
    if (!FServer->listen(FPath))
        throw Exception(
            QStringLiteral("cannot listen on the control socket %1: %2").arg(FPath, FServer->errorString()));
    // Read and write for the owner only; the folder around it is private as well.
    QFile::setPermissions(FPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    connect(FServer, &QLocalServer::newConnection, this, &TControlServer::OnNewConnection);
}

void TControlServer::OnNewConnection() {
    // Drains every queued connection, since one signal may stand for several.
    while (QLocalSocket *Socket = FServer->nextPendingConnection()) {
        // Each socket, admitted or refused, deletes itself once disconnected.
        connect(Socket, &QLocalSocket::disconnected, Socket, &QObject::deleteLater);
        // A refused client gets a busy line and is never counted in FClients.
        if (FClients >= kMaxClients) {
            Answer(Socket, ErrorLine(QStringLiteral("busy: too many control connections")));
            continue;
        }
        ++FClients;
        // The decrement is tied to destruction, so it happens whichever way the socket ends:
        // answered, dropped or aborted by the idle timer.
        connect(Socket, &QObject::destroyed, this, [this] { --FClients; });
        auto *Idle = new QTimer(Socket);
        Idle->setSingleShot(true);
        // The timer is not restarted by incoming data, so a client has kIdleMs in total to send
        // its line.
        connect(Idle, &QTimer::timeout, Socket, [Socket] {
            Socket->abort();
            Socket->deleteLater();
        });
        Idle->start(kIdleMs);
        connect(Socket, &QLocalSocket::readyRead, this, [this, Socket] { OnReadyRead(Socket); });
        // Bytes that came with the connection itself.
        if (Socket->bytesAvailable() > 0)
            QMetaObject::invokeMethod(
                this,
                [this, P = QPointer<QLocalSocket>(Socket)] {
                    // The call is queued to run after this loop, and the QPointer skips sockets
                    // deleted in the meantime.
                    if (P)
                        OnReadyRead(P);
                },
                Qt::QueuedConnection);
    }
}

void TControlServer::OnReadyRead(QLocalSocket *Socket) {
    // After one answer, later bytes are ignored: one request per connection.
    if (Socket->property("answered").toBool())
        return;
    if (!Socket->canReadLine()) {
        // With no newline yet, bytes are buffered until they reach kControlMaxRequest, and then
        // the request is refused.
        if (Socket->bytesAvailable() >= kControlMaxRequest) {
            Socket->setProperty("answered", true);
            Answer(Socket, ErrorLine(QStringLiteral("request too long")));
        }
        return;
    }
    // Qt's maxSize counts the terminating null, so at most kControlMaxRequest bytes come back. A
    // longer line arrives without its '\n' and is refused below.
    const QByteArray Line = Socket->readLine(kControlMaxRequest + 1);
    Socket->setProperty("answered", true);
    if (!Line.endsWith('\n')) {
        Answer(Socket, ErrorLine(QStringLiteral("request too long")));
        return;
    }
    QPointer<QLocalSocket> Alive(Socket);
    // A handler may show a modal dialog; the socket may be gone by the time it returns.
    const QByteArray Reply = Execute(Line.trimmed());
    if (Alive)
        Answer(Alive, Reply);
}

// disconnectFromServer waits for the pending write. The resulting disconnected signal then
// triggers deleteLater.
void TControlServer::Answer(QLocalSocket *Socket, const QByteArray &Line) {
    Socket->write(Line + '\n');
    Socket->flush();
    Socket->disconnectFromServer();
}

QByteArray TControlServer::StateJson() const {
    QJsonObject O;
    const TProxtData *P = FForm.ActiveProxy;
    // With no active proxy, ActiveProxy is JSON null and Country and CountryCode are empty
    // strings.
    O.insert(QStringLiteral("ActiveProxy"), P ? QJsonValue(Address(P)) : QJsonValue());
    O.insert(QStringLiteral("Country"), P ? P->Country() : QString());
    O.insert(QStringLiteral("CountryCode"), P ? P->CountryCode() : QString());
    // A missing config or relay reports false or 0 rather than failing.
    O.insert(QStringLiteral("Enabled"), FForm.ProgramConfig ? FForm.ProgramConfig->Enabled() : false);
    O.insert(QStringLiteral("FUSerProxyCount"), FForm.FUSerProxyCount);
    O.insert(QStringLiteral("FVipProxyCount"), FForm.FVipProxyCount);
    O.insert(QStringLiteral("DownloadProxy"), FForm.DownloadProxy);
    // Whether the relay really listens, and why not: "Enabled" alone cannot tell a busy port.
    O.insert(QStringLiteral("RelayListening"), FForm.proxyServer ? FForm.proxyServer->Active() : false);
    O.insert(QStringLiteral("RelayError"), FForm.RelayError());
    O.insert(QStringLiteral("SocksPort"), FForm.proxyServer ? FForm.proxyServer->GetSocksPort() : 0);
    O.insert(QStringLiteral("SocksError"), FForm.SocksError());
    O.insert(QStringLiteral("RelayAddress"), QStringLiteral("127.0.0.1:%1").arg(FForm.RelayPort()));
    return QJsonDocument(O).toJson(QJsonDocument::Compact);
}

QByteArray TControlServer::Execute(const QByteArray &Request) {
    // simplified() collapses runs of whitespace, so "  use   IP:PORT " splits into Command "use"
    // and Argument "IP:PORT".
    const QString Text = QString::fromUtf8(Request).simplified();
    const int Blank = Text.indexOf(u' ');
    const QString Command = Blank < 0 ? Text : Text.left(Blank);
    const QString Argument = Blank < 0 ? QString() : Text.mid(Blank + 1);
    auto NoArgument = [&] { return Argument.isEmpty(); };
    try {
        // "status" performs nothing and falls through to the OK reply with the current state.
        if (Command == QLatin1String("status") && NoArgument()) {
        } else if (Command == QLatin1String("enable") && NoArgument()) {
            FForm.EnableProxyClick(this);
        } else if (Command == QLatin1String("switch") && NoArgument()) {
            FForm.SwitchProxyClick(this);
        } else if (Command == QLatin1String("delete") && NoArgument()) {
            FForm.DeleteProxyClick(this);
        } else if (Command == QLatin1String("download") && NoArgument()) {
            FForm.LoadProxyClick(this);
        } else if (Command == QLatin1String("menu") && NoArgument()) {
            const QString Refused = FForm.ShowMainMenu();
            if (!Refused.isEmpty())
                return ErrorLine(Refused);
        } else if (Command == QLatin1String("use") && !Argument.isEmpty() && !Argument.contains(u' ')) {
            TMenuItemEx *Entry = nullptr;
            if (FForm.SelectProxy) {
                // The search stops at the first matching entry.
                for (int i = 0; i < FForm.SelectProxy->Count() && !Entry; ++i) {
                    TMenuItemEx *Item = FForm.SelectProxy->Items(i);
                    if (Item->Data() && Address(Item->Data()) == Argument)
                        Entry = Item;
                }
            }
            if (!Entry)
                return ErrorLine(QStringLiteral("%1 is not in the proxy menu").arg(Argument));
            FForm.ProxyClicked(Entry);
        } else if (Command.isEmpty()) {
            return ErrorLine(QStringLiteral("empty request"));
        } else if (QStringList{"status", "enable", "switch", "delete", "download", "menu"}.contains(Command)) {
            return ErrorLine(QStringLiteral("%1 takes no argument").arg(Command));
        } else if (Command == QLatin1String("use")) {
            return ErrorLine(QStringLiteral("use needs one IP:PORT"));
        } else {
            // The echoed command is cut to 64 characters.
            return ErrorLine(QStringLiteral("unknown command '%1'").arg(Command.left(64)));
        }
    } catch (const Exception &E) {
        return ErrorLine(E.Message());
    } catch (const std::exception &E) {
        return ErrorLine(QString::fromLocal8Bit(E.what()));
    }
    // The state is read after the action, so the reply shows its effect.
    return "OK " + StateJson();
}
