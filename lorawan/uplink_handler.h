// Uplink handler: LoRaWAN frames of every gateway and the device sessions. Lives in the MAC thread, made and ended by the controller. Its work comes later: for now its lifecycle and connections only.
#pragma once

#include "common/link_quality.h"
#include "common/packet_record.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>

class CUdpServerHandler : public QObject
{
    Q_OBJECT
public:
    static CUdpServerHandler *createInstance(QObject *parent = nullptr);
    static CUdpServerHandler *getInstance();
    static void deinitInstance();

public slots:
    void threadStartedSlot();
    // Not yet wired beyond the controller's connections.
    void processPushData_rxpk(QByteArray gwId, QJsonObject rxpkStruct);
    void deviceClassUpdatedSlot(QStringList classAEui, QStringList classCEui);
    void deviceDeletedSlot(QStringList devEuiList);
    void newDataForTransExistSlot(QList<SDbFullPacketInfo> packetList);

signals:
    void newStatisticPacket(SDeviceGwQualityInfo);
    void newOnlineDataReceived(SDbFullPacketInfo);

private slots:
    void threadStoppedSlot();

private:
    explicit CUdpServerHandler(QObject *parent);
};
