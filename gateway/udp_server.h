// Packet-forwarder UDP server. Lives in the UDP thread, made and ended by the controller. Its work comes later: for now its lifecycle and connections only.
#pragma once

#include "db/requests/network/network_records.h"
#include "gateway/packet_forwarder/pf_records.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>

#include <cstdint>

class CUdpServer : public QObject
{
    Q_OBJECT
public:
    static CUdpServer *createInstance(QObject *parent = nullptr);
    static CUdpServer *getInstance();
    static void deinitInstance();

public slots:
    void start();
    // Not yet wired beyond the controller's connections.
    void newBaseStationPacketTransmiteSlot(SPacketForTransmit bsPacket);

signals:
    void newAbstractGwPacketReceived(QByteArray gwId, uint16_t token);
    void refreshGwParameters(SDbBsParameters);
    void newGwStatPacket(QByteArray, QJsonObject);
    void newGwTxAckPacket(QByteArray, QJsonObject);
    void newGwRxpkPacket(QByteArray, QJsonObject);

private slots:
    void threadStoppedSlot();

private:
    explicit CUdpServer(QObject *parent);
};
