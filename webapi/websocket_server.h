// Listening end of the user API: one QWebSocketServer, plain or TLS 1.3, on one port; accepts a
// connection only on the configured path. Lives in the main thread; single instance.
#pragma once

#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QWebSocketProtocol>

class QWebSocketServer;

class CWebSocketServer : public QObject
{
    Q_OBJECT
public:
    static CWebSocketServer *createInstance(QObject *parent = nullptr);
    static CWebSocketServer *getInstance();
    static void deinitInstance();

    // The bound port, 0 when not listening.
    quint16 serverPort() const;

public slots:
    void threadStartedSlot();

private slots:
    void newConnectionSlot();
    void sslErrorSlot(QList<QSslError> sslErr);
    void serverErrorSlot(QWebSocketProtocol::CloseCode closeCode);
    void threadStoppedSlot();

private:
    explicit CWebSocketServer(QObject *parent);
    // Reads the keys that let tests shorten the keepalive and the session keep period.
    static void readTimerSettings();

    QWebSocketServer *server = nullptr;
    QString webSocketPath;
};
