// Uplink handler: LoRaWAN frames of every gateway and the device sessions. Lives in the MAC thread, made and ended by the controller. Not yet wired beyond its lifecycle.
#pragma once

#include <QObject>

class CUdpServerHandler : public QObject
{
    Q_OBJECT
public:
    static CUdpServerHandler *createInstance(QObject *parent = nullptr);
    static CUdpServerHandler *getInstance();
    static void deinitInstance();

public slots:
    void threadStartedSlot();

private slots:
    void threadStoppedSlot();

private:
    explicit CUdpServerHandler(QObject *parent);
};
