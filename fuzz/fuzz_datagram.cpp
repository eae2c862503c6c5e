// Packet-forwarder datagram parser: any bytes from the network. Checks that the header fields
// are the datagram's own, that the EUI is the 8 bytes after the header, and that a reused record
// gives the same result as a fresh one.
#include "fuzz_support.h"

#include "gateway/packet_forwarder/udp_received_packet.h"

#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray datagram = QByteArray::fromRawData(reinterpret_cast<const char *>(data),
                                                        static_cast<qsizetype>(size));
    const QHostAddress address(QHostAddress::LocalHost);

    SUdpReceivedPacket fresh;
    const bool ok = fresh.parseDatagram(datagram, address, 1700);
    FUZZ_CHECK(ok == (size >= 4));
    FUZZ_CHECK(fresh.senderPort == 1700);
    if (ok) {
        FUZZ_CHECK(fresh.error.isEmpty());
        FUZZ_CHECK(fresh.protocolVersion == data[0]);
        FUZZ_CHECK(fresh.token == uint16_t(data[1] | (data[2] << 8)));
        FUZZ_CHECK(fresh.packetType == int8_t(data[3]));
        FUZZ_CHECK(fresh.gwEui.isEmpty() || fresh.gwEui.size() == 8);
        if (!fresh.gwEui.isEmpty())
            FUZZ_CHECK(std::memcmp(fresh.gwEui.constData(), data + 4, 8) == 0);
        // The record must not point into the datagram's buffer, which the caller reuses.
        FUZZ_CHECK(fresh.gwEui.isEmpty() || fresh.gwEui.constData() != datagram.constData() + 4);
    } else {
        FUZZ_CHECK(!fresh.error.isEmpty());
    }
    fresh.showErr();

    static const QByteArray prime = QByteArray::fromHex("02FFFF00AA555A0000000101")
                                    + QByteArray("{\"stat\":{\"rxnb\":1}}");
    SUdpReceivedPacket reused;
    reused.parseDatagram(prime, QHostAddress(QStringLiteral("192.0.2.1")), 9);
    FUZZ_CHECK(reused.parseDatagram(datagram, address, 1700) == ok);
    FUZZ_CHECK(reused.protocolVersion == fresh.protocolVersion);
    FUZZ_CHECK(reused.token == fresh.token);
    FUZZ_CHECK(reused.packetType == fresh.packetType);
    FUZZ_CHECK(reused.gwEui == fresh.gwEui);
    FUZZ_CHECK(reused.json == fresh.json);
    FUZZ_CHECK(reused.error == fresh.error);
    FUZZ_CHECK(reused.sender == fresh.sender);
    return 0;
}
