// The record of one LoRaWAN frame as the whole system passes it around, with its "rx" push and
// its traffic console lines. Plain value: each copy belongs to one thread at a time.
#pragma once

#include "common/console_message.h"
#include "common/mac_packet_info.h"
#include "common/session_records.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QString>

#include <cstdint>

struct SDbFullPacketInfo
{
    uint32_t tmst = 0;
    uint8_t sf = 12;
    int32_t rfch = 0;
    uint32_t fcnt = 0;
    int32_t adr = 0;
    int32_t adrAckReq = 0;
    int32_t ack = 0;
    QString type;
    QString packetStatus;
    int32_t direction = 0;  // 0 uplink, 1 downlink
    QByteArray data;
    uint8_t port = 0;
    QString gatewayId;
    int16_t rssi = 0;
    double snr = 0;
    uint32_t freq = 0;
    int64_t ts = 0;
    int32_t mType = 6;
    DB::SDbMacPacketInfo macData;  // FOpts bytes; hasData and size stand for the MAC flag and length
    DB::SDbDevValidResponse session;
    LR::ELRJoinVerdict joinVerdict = LR::LRJoinVerdict_commonError;
    uint16_t devNonce = 0;
    int64_t timeRx = 0;
    QList<SDbQueuedMacCommand> macRows;
    QString forceGwId;
    // When the gateway's datagram arrived, on the monotonic clock (CLK::monotonicMs); 0 unknown.
    // Receive windows are counted from it.
    int64_t arrivalMs = 0;

    QJsonObject toRxJson() const;

    // The console lines; the *Line forms build them, the print* forms hand them to the console.
    CONS::SConsoleMsg rxLine(const QString &errorText, const QByteArray &rawFrame) const;
    CONS::SConsoleMsg gatewayLine(const QString &status) const;
    CONS::SConsoleMsg uplinkLine() const;
    void printRxLine(const QString &errorText, const QByteArray &rawFrame) const;
    void printGatewayLine(const QString &status) const;
    void printUplinkLine() const;

    void resetToDefaults();
};

Q_DECLARE_METATYPE(SDbFullPacketInfo)
