// One received packet-forwarder datagram after parsing. Plain value; parsed in the UDP thread,
// then carried to other threads as a request argument.
#pragma once

#include "gateway/packet_forwarder/pf_records.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonDocument>
#include <QMetaType>
#include <QString>

#include <cstdint>

struct SUdpReceivedPacket
{
    QHostAddress sender;
    uint16_t senderPort = 0;
    uint16_t token = 0;
    uint8_t protocolVersion = 0;
    int32_t packetType = PF::PfPacketType_NOT_SET;  // header byte 3 as a signed 8-bit value
    QByteArray gwEui;    // 8 raw bytes, empty when the datagram carries none
    QJsonDocument json;  // null without a body or when the body is not valid JSON
    QString error;
    int64_t arrivalMs = 0;  // when the system received the datagram (monotonic ms), set by the UDP server

    // Resets every field first. False only for a datagram shorter than the 4-byte header.
    bool parseDatagram(const QByteArray &datagram, const QHostAddress &senderAddress,
                       uint16_t port);
    // Logs the record as a datagram rejected for its protocol version.
    void showErr() const;
};

Q_DECLARE_METATYPE(SUdpReceivedPacket)
