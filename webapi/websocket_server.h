// WebSocket server of the user API. Lives in the main thread. Not yet wired beyond its lifecycle.
#pragma once

#include <QObject>

class CWebSocketServer : public QObject
{
    Q_OBJECT
public:
    static CWebSocketServer *createInstance(QObject *parent = nullptr);
    static CWebSocketServer *getInstance();
    static void deinitInstance();

public slots:
    void threadStartedSlot();

private slots:
    void threadStoppedSlot();

private:
    explicit CWebSocketServer(QObject *parent);
};
