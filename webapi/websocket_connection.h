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

signals:
    void messageReceived(QJsonObject message);

public slots:
    void closeConnectionSlot();
    qint64 sendMessage(QString message);
    void refreshAuthStatus(bool status);

private slots:
    void textMessageReceivedSlot(QString message);
    void keepAliveStep();

private:
    void sendAnswer(const QJsonObject &answer);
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
