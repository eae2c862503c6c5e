// Packet-forwarder (UDP protocol v2) records exchanged between the UDP server, the gateway
// pool and the gateway handlers. Plain values, copied across threads in queued signals.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QMetaType>
#include <QString>

#include <cstdint>

namespace PF {

// The identifier byte of a datagram.
enum EPfPacketType : int32_t {
    PfPacketType_PUSH_DATA = 0,
    PfPacketType_PUSH_ACK = 1,
    PfPacketType_PULL_DATA = 2,
    PfPacketType_PULL_RESP = 3,
    PfPacketType_PULL_ACK = 4,
    PfPacketType_TX_ACK = 5,
    PfPacketType_NOT_SET = 255
};

// Radio parameters and payload of one downlink; one "txpk" object is built from it.
struct SPfPrepareTxpk
{
    bool imme = false;
    int64_t tmstOffset = 0;  // us added to the uplink's gateway tmst; 0 = no time reference
    uint32_t freq = 0;       // Hz; must be set by whoever fills the record
    uint8_t rfch = 0;
    uint8_t powe = 14;
    QString modu = QStringLiteral("LORA");
    uint8_t sf = 0;          // must be set by whoever fills the record
    QString codr = QStringLiteral("4/5");
    bool ipol = true;
    bool ncrc = false;
    int32_t size = 0;        // must be set by whoever fills the record
    QString data;            // PHY payload, base64
    // A timed downlink must reach its gateway no later than this (monotonic ms, CLK::monotonicMs)
    // as if the gateway were next door; the gateway's handler takes its measured latency off.
    // 0 = no limit.
    int64_t sendByMs = 0;
};

}  // namespace PF

// Header of a datagram to send; also the UDP server's working copy of a received header.
struct SBaseStationPacketHeader
{
    QHostAddress address;
    uint16_t port = 0;
    uint16_t token = 0;
    int32_t packetType = PF::PfPacketType_NOT_SET;
    QByteArray gwEui;  // 8 raw bytes
    int64_t arrivalMs = 0;  // when the datagram arrived (monotonic ms); 0 unknown
};

// One datagram to send. gwEui is for the record's owner and never goes on the wire;
// payload follows the four-byte header and is written for PULL_RESP only.
struct SPacketForTransmit
{
    QHostAddress address;
    uint16_t port = 0;
    uint16_t token = 0;
    int32_t packetType = PF::PfPacketType_NOT_SET;
    QByteArray gwEui;
    QByteArray payload;
    // Monotonic ms (CLK::monotonicMs) after which the gateway would get it too late, its latency
    // counted; the UDP server holds it back then. 0: no limit.
    int64_t sendByMs = 0;
};

Q_DECLARE_METATYPE(SBaseStationPacketHeader)
Q_DECLARE_METATYPE(SPacketForTransmit)
Q_DECLARE_METATYPE(PF::SPfPrepareTxpk)
