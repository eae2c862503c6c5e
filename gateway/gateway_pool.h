// Gateway pool: keeps one handler per gateway, the per-device reception statistics and the
// choice of gateway for a downlink. Lives in its own gateway pool thread. Its work comes later:
// for now its lifecycle and connections only.
#pragma once

#include "common/link_quality.h"
#include "db/requests/network/network_records.h"
#include "gateway/packet_forwarder/pf_records.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>

#include <cstdint>

class CAllBsHandler : public QObject
{
    Q_OBJECT
public:
    static CAllBsHandler *createInstance(QObject *parent = nullptr);
    static CAllBsHandler *getInstance();
    static void deinitInstance();

    static int readyTimeoutMs;

signals:
    void ready();
    void newBaseStationPacketTransmite(SPacketForTransmit packet);

public slots:
    // Not yet wired beyond the controller's connections: the bodies come with the pool itself.
    void saveToken(QByteArray macBs, uint16_t token);
    void refreshBsParameters(SDbBsParameters curBsParam);
    void addStatusPacketSlot(QByteArray macBs, QJsonObject statStruct);
    void addTxAckPacketSlot(QByteArray macBs, QJsonObject statStruct);
    void newStatisticPacketSlot(SDeviceGwQualityInfo gwStatistic);
    void needToRefreshBsTxParam(QList<SDbGatewayParams> gwParamList);
    void removeGwList(QStringList gwList);
    void deviceDeletedSlot(QStringList devices);

private slots:
    void threadStartedSlot();
    void threadStoppedSlot();

private:
    CAllBsHandler();
};
