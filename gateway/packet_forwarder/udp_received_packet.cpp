/*
 * Splits a raw packet-forwarder datagram into the fields of a record and logs a record its caller
 * turns away. The 4 header bytes are read first, and the packet type among them decides whether a
 * gateway EUI, a JSON body or both are looked for. A missing EUI or an unreadable body does not
 * fail the parse: the field stays empty and the caller has to check it.
 */
#include "gateway/packet_forwarder/udp_received_packet.h"

#include "common/logging.h"

namespace {

constexpr int headerSize = 4;
constexpr int euiEnd = 12;

// Anyone can send datagrams: what a refused one carries is logged cut to this many bytes.
constexpr qsizetype shownBodyBytes = 256;

// The body as logged: whole when short, else its first bytes (cut on a character boundary)
// and its full length.
QString shownBody(const QByteArray &text)
{
    if (text.size() <= shownBodyBytes)
        return QString::fromUtf8(text);
    qsizetype cut = shownBodyBytes;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If a 3-byte character starts at byte
    // 255, byte 256 is a continuation, so the cut moves back to 255 and the character is left out
    // whole.
    while (cut > 0 && (static_cast<uint8_t>(text.at(cut)) & 0xC0) == 0x80)
        --cut;
    return QString::fromUtf8(text.constData(), cut) + QStringLiteral("... (%1 bytes)").arg(text.size());
}

}  // namespace

bool SUdpReceivedPacket::parseDatagram(const QByteArray &datagram,
                                       const QHostAddress &senderAddress, uint16_t port)
{
    // A reused record keeps nothing of the datagram before.
    *this = SUdpReceivedPacket();
    sender = senderAddress;
    senderPort = port;
    const qsizetype size = datagram.size();
    if (size < headerSize) {
        error = QStringLiteral("Invalid header size");
        return false;
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(datagram.constData());
    protocolVersion = bytes[0];
    // Low byte first: 0x34 then 0x12 gives 0x1234. The server writes its tokens in the same order.
    token = static_cast<uint16_t>(bytes[1] | (bytes[2] << 8));
    packetType = static_cast<int8_t>(bytes[3]);

    switch (packetType) {
    case PF::PfPacketType_PUSH_DATA:
    case PF::PfPacketType_TX_ACK:
        if (size >= euiEnd)
            gwEui = datagram.mid(headerSize, euiEnd - headerSize);
        // Exactly 12 bytes means an EUI without a body. The body is wrapped without a copy, which
        // holds because it is parsed before the datagram can go away.
        if (size > euiEnd)
            json = QJsonDocument::fromJson(QByteArray::fromRawData(datagram.constData() + euiEnd,
                                                                   size - euiEnd));
        break;
    case PF::PfPacketType_PULL_DATA:
        if (size >= euiEnd)
            gwEui = datagram.mid(headerSize, euiEnd - headerSize);
        break;
    // Carries no EUI, so its body starts right behind the header.
    case PF::PfPacketType_PULL_RESP:
        if (size > headerSize)
            json = QJsonDocument::fromJson(QByteArray::fromRawData(
                datagram.constData() + headerSize, size - headerSize));
        break;
    default:
        break;
    }
    return true;
}

void SUdpReceivedPacket::showErr() const
{
    LOG_WARN(QStringLiteral("Skip gateway msg, invalid protocol version:"));
    LOG_WARN(QStringLiteral("\tIP: [%1]:[%2]").arg(sender.toString()).arg(senderPort));
    LOG_WARN(QStringLiteral("\ttoken: [%1]").arg(token));
    LOG_WARN(QStringLiteral("\tprotocol version: [%1]").arg(protocolVersion));
    LOG_WARN(QStringLiteral("\tpaketType: [%1]").arg(packetType));
    if (packetType == PF::PfPacketType_PUSH_DATA || packetType == PF::PfPacketType_PULL_DATA
        || packetType == PF::PfPacketType_TX_ACK)
        LOG_WARN(QStringLiteral("\tMAC: [%1]").arg(QString::fromLatin1(gwEui.toHex())));
    if (packetType == PF::PfPacketType_PUSH_DATA || packetType == PF::PfPacketType_PULL_RESP
        || packetType == PF::PfPacketType_TX_ACK)
        LOG_WARN(QStringLiteral("\tjson: [%1]").arg(shownBody(json.toJson(QJsonDocument::Indented))));
}
