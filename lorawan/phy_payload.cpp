/*
 * Builds a data downlink byte by byte: header, address, control byte, counter, MAC commands, then
 * port and encrypted payload. The sizes and flags are settled first because the control byte
 * precedes the MAC bytes it counts.
 */
#include "lorawan/phy_payload.h"

#include "common/logging.h"
#include "lorawan/crypto/lorawan_crypto.h"

#include <algorithm>
#include <cstring>

namespace LR {

namespace {

// A key shorter than 16 bytes is zero-filled rather than read past its end.
void keyBytes(const QByteArray &key, uint8_t out[16])
{
    std::memset(out, 0, 16);
    std::memcpy(out, key.constData(), static_cast<size_t>(std::min<qsizetype>(key.size(), 16)));
}

}  // namespace

QByteArray prepare_phyPayload(uint32_t devAddress, int adr, const QByteArray &appsKey,
                              const QByteArray &nwksKey, uint32_t fcnt, bool ack,
                              int confirmed, const QByteArray &macData, const QByteArray &data,
                              uint8_t port)
{
    uint8_t fOptsLen = 0;
    // The length field in FCtrl has four bits; 16 would spill into the next flag. Longer MAC data
    // is left out whole, and the frame is still built.
    if (macData.size() > 15) {
        LOG_WARN(QStringLiteral("WARNING: [prepare_phyPayload] too big size of MAC packet [%1]")
                     .arg(QString::fromLatin1(macData.toHex())));
    } else {
        fOptsLen = static_cast<uint8_t>(macData.size());
    }

    QByteArray frame;
    frame.reserve(8 + fOptsLen + 1 + data.size());
    frame.append(char(confirmed != 0 ? 0xA0 : 0x60));
    frame.append(char(devAddress & 0xFF));
    frame.append(char((devAddress >> 8) & 0xFF));
    frame.append(char((devAddress >> 16) & 0xFF));
    frame.append(char((devAddress >> 24) & 0xFF));
    // With ADR, ACK and three MAC bytes this becomes 0x80 | 0x20 | 0x03 = 0xA3.
    uint8_t fCtrl = fOptsLen;
    if (adr != 0)
        fCtrl |= 0x80;
    if (ack)
        fCtrl |= 0x20;
    frame.append(char(fCtrl));
    frame.append(char(fcnt & 0xFF));
    frame.append(char((fcnt >> 8) & 0xFF));
    if (fOptsLen)
        frame.append(macData);

    // Without data the port byte is left out too.
    if (!data.isEmpty()) {
        frame.append(char(port));
        uint8_t key[16];
        // Port 0 carries MAC commands and takes the network key. Encryption gets the whole
        // counter, although 65537 appears in the frame as 01 00.
        keyBytes(port != 0 ? appsKey : nwksKey, key);
        frame.append(encryptPayload(reinterpret_cast<const uint8_t *>(data.constData()),
                                    static_cast<int>(data.size()), key, devAddress, 1, fcnt));
    }
    return frame;
}

}  // namespace LR
