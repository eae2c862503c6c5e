// One client connection of the user API: keepalive pings, JSON checks, "ping_req", the routing of
// the authentication commands to the user registry and of every other command to the session.
// Lives in the main thread, a Qt child of the WebSocket server.
#pragma once

#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QTimer>

class QAbstractSocket;
class QWebSocket;

namespace COM {
enum EWsUserRole { WsUserRole_default = 0 };
}  // namespace COM

class CWebSocket : public QObject
{
    Q_OBJECT
public:
    CWebSocket(QWebSocket *socket, QObject *parent, COM::EWsUserRole role);
    ~CWebSocket() override;

    QString getPeerInfo() const;
    bool authorized() const { return isAuthorized; }

    // Keepalive tick; the default is one minute, tests shorten it.
    static int keepAliveIntervalMs;

    // Largest message a client may send before its login is accepted (logins are tiny) and after
    // it (a thousand devices in one request); the socket refuses a larger one with 1009 before
    // it is buffered whole.
    static constexpr qint64 messageLimitBeforeLogin = 64 * 1024;
    static constexpr qint64 messageLimitAfterLogin = 16 * 1024 * 1024;
    // Most bytes that may wait unsent for one connection; a client that reads no faster is dropped.
    static constexpr qint64 unsentLimit = 16 * 1024 * 1024;

    // Lifts the incoming message limit once the connection's login has been accepted, lowers it
    // again when the connection leaves its session.
    void setLoggedIn(bool loggedIn);
    // Qt answers a client's pings itself, out of sight of sendMessage: the backlog is also looked
    // at each time the client's TCP socket has delivered data.
    void watchTransport(QAbstractSocket *transport);

signals:
    void messageReceived(QJsonObject message);

public slots:
    void closeConnectionSlot();
    qint64 sendMessage(QString message);
    void refreshAuthStatus(bool status);

private slots:
    void textMessageReceivedSlot(QString message);
    void keepAliveStep();
    void checkBacklog();

private:
    void sendAnswer(const QJsonObject &answer);
    // Sends one text frame unless the client is too far behind, in which case it is dropped.
    qint64 sendBounded(const QString &message);
    void dropLagging(qint64 waiting);
    void authenticate(const QString &cmd, const QString &uuid, const QJsonObject &request, QJsonObject answer);

    QSharedPointer<QWebSocket> webSocket;
    bool isAuthorized = false;
    COM::EWsUserRole role;
    // Serialises sendMessage; taken in the main thread only (sends are queued there).
    QMutex mutex;
    QTimer keepAliveTimer;
    int missedPongs = 0;
    bool closing = false;
};
