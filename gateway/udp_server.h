// Packet-forwarder UDP server: the one socket through which every gateway datagram arrives and
// every acknowledgement and PULL_RESP leaves. A gateway remembered from its last successful
// check is answered as soon as its datagram is parsed while a check runs behind to refresh that
// memory; any other gateway waits for its check. Lives in the UDP thread, made and ended by the
// controller.
#pragma once

#include "db/requests/network/network_records.h"
#include "gateway/gateway_check_memory.h"
#include "gateway/packet_forwarder/pf_records.h"
#include "gateway/packet_forwarder/udp_received_packet.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QStringList>
#include <QUdpSocket>
#include <QVariantList>

#include <cstdint>

class CUdpServer : public QUdpSocket
{
    Q_OBJECT
public:
    static CUdpServer *createInstance(QObject *parent = nullptr);
    static CUdpServer *getInstance();
    static void deinitInstance();
    // Gateways deleted or changed elsewhere (EUIs as hex text): their next datagrams wait for a
    // new check. Any thread.
    static void forgetGateways(const QStringList &gatewayIds);

signals:
    void newAbstractGwPacketReceived(QByteArray gwId, uint16_t token);
    void newPacketToGwTransmit(SPacketForTransmit);
    void refreshGwParameters(SDbBsParameters);
    void newGwStatPacket(QByteArray, QJsonObject);
    void newGwTxAckPacket(QByteArray, QJsonObject);
    // A PULL_RESP held back: its send-by moment had passed when its turn came here.
    void gwTxRefusedAsLate(QByteArray gwEui);
    // arrivalMs: when the datagram arrived (monotonic ms, CLK::monotonicMs); 0 unknown.
    void newGwRxpkPacket(QByteArray, QJsonObject, qint64 arrivalMs = 0);

public slots:
    void newBaseStationPacketTransmiteSlot(SPacketForTransmit bsPacket);
    void start();

private slots:
    void threadStoppedSlot();
    void readDatagramSlot();
    void validateGatewayResult(SDbBsParameters bsParameters, QVariantList extraArgs);
    void pnpGatewayAddedResult(QStringList gwIds, QVariantList extraArgs);
    void validatePnpGatewayResult(SDbBsParameters bsParameters, QVariantList extraArgs);
    void refreshGatewayCheckResult(SDbBsParameters bsParameters, QVariantList extraArgs);
    void parseGwPacket(SDbBsParameters bsParameters, SUdpReceivedPacket bsPacket);
    void doReconnect();
    void onSocketError(QAbstractSocket::SocketError socketErr);
    void onStateChanged(QAbstractSocket::SocketState socketState);

private:
    explicit CUdpServer(QObject *parent);
    bool bindToSettings(const QString &ip);
    void processGwJson(const SBaseStationPacketHeader &header, const QJsonDocument &json);
    void processRxpkArray(const QByteArray &gwEui, const QJsonArray &rxpk, qint64 arrivalMs);
    void handleValidated(const SDbBsParameters &bsParameters, const SUdpReceivedPacket &packet);
    void refreshGatewayCheck(const QByteArray &gwEui);
    bool checksWaiting(const QByteArray &gwEui);

    int32_t usePnPGateway = 0;
    uint16_t udpPort = 555;
    QByteArray receiveBuffer;
    CGatewayCheckMemory &memory;
    // When each gateway's refresh check was sent, until it answers; UDP thread only.
    QHash<QByteArray, qint64> refreshSentAt;
    // Datagrams of each gateway waiting for their check (not answered from memory); UDP thread
    // only.
    struct SWaitingChecks
    {
        int count = 0;
        qint64 lastSentMs = 0;
    };
    QHash<QByteArray, SWaitingChecks> waitingChecks;
    QElapsedTimer clock;
};
