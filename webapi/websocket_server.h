// Listening end of the user API: one QWebSocketServer, plain or TLS 1.3, on one port; accepts a
// connection only on the configured path. Lives in the main thread; single instance.
#pragma once

#include <QAbstractSocket>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QWebSocketProtocol>

class QSocketNotifier;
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
    void acceptErrorSlot(QAbstractSocket::SocketError error);
    // The listening socket has a connection waiting: is there a descriptor left to take it?
    void checkDescriptorsSlot();
    void threadStoppedSlot();

private:
    explicit CWebSocketServer(QObject *parent);
    // Reads the keys that let tests shorten the keepalive and the session keep period.
    static void readTimerSettings();
    // Lets the process open as many descriptors as the hard limit allows.
    static void raiseDescriptorLimit();
    // Out of descriptors: a waiting connection keeps the listening socket readable and every
    // accept fails at once, so accepting rests for a moment instead of spinning.
    void pauseForDescriptors();
    void resumeWhenDescriptorFree();
    // Whether the process could open one more descriptor now.
    bool descriptorFree() const;

    QWebSocketServer *server = nullptr;
    QString webSocketPath;
    // When the last shortage of descriptors was reported: one WARN line a minute at most.
    QElapsedTimer shortageReported;
    // Watches a duplicate of the listening descriptor (Qt allows one read notifier per
    // descriptor); Qt's own accept reports no failure for want of descriptors.
    QSocketNotifier *listenWatch = nullptr;
    int listenWatchFd = -1;
    // Accepting is paused until a descriptor comes free.
    bool acceptResting = false;
};
