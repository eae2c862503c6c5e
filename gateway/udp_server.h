// Packet-forwarder UDP server: the one socket through which every gateway datagram arrives and
// every acknowledgement and PULL_RESP leaves; validates each datagram's gateway with the
// database before answering it (while the database connection is down, or requests that waited
// for it have not all run, a gateway validated before is answered at once with its last validation). Lives in the UDP thread, made and ended
// by the controller.
#pragma once

#include "db/requests/network/network_records.h"
#include "gateway/packet_forwarder/pf_records.h"
#include "gateway/packet_forwarder/udp_received_packet.h"

#include <QAbstractSocket>
#include <QByteArray>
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

signals:
    void newAbstractGwPacketReceived(QByteArray gwId, uint16_t token);
    void newPacketToGwTransmit(SPacketForTransmit);
    void refreshGwParameters(SDbBsParameters);
    void newGwStatPacket(QByteArray, QJsonObject);
    void newGwTxAckPacket(QByteArray, QJsonObject);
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

    int32_t usePnPGateway = 0;
    uint16_t udpPort = 555;
    QByteArray receiveBuffer;
    // The last successful validation of each gateway, by EUI; UDP thread only.
    QHash<QByteArray, SDbBsParameters> validatedGateways;
};
