// Packet-forwarder UDP server. Lives in the UDP thread, made and ended by the controller. Not yet wired beyond its lifecycle.
#pragma once

#include <QObject>

class CUdpServer : public QObject
{
    Q_OBJECT
public:
    static CUdpServer *createInstance(QObject *parent = nullptr);
    static CUdpServer *getInstance();
    static void deinitInstance();

public slots:
    void start();

private slots:
    void threadStoppedSlot();

private:
    explicit CUdpServer(QObject *parent);
};
