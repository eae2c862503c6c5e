/*
 * Turns one "rxpk" object from a gateway into a join request or an uplink data frame, or drops it.
 * The radio fields and the signal quality are read first, then the base64 payload is decoded and
 * cut up by its message type, each field only after a size check. The MIC is copied but not
 * verified here, and nothing is decrypted. A dropped packet can leave its output partly filled, so
 * a caller must go by the returned ERxpkParse value.
 */
#include "lorawan/frame_parser.h"

#include "common/clock.h"
#include "common/logging.h"
#include "common/radio_vocabulary.h"
#include "lorawan/crypto/lorawan_crypto.h"

#include <QJsonArray>

#include <cmath>
#include <cstring>

namespace {

// Starting values just below what counts as a measurement. An antenna entry has to beat both to be
// taken.
constexpr int bestRssiStart = -165;
constexpr double bestSnrStart = -25.0;

// Only LoRa data rates the downlink side can answer: SF7..SF12 on a LoRa bandwidth.
bool loraDatr(const QString &datr, uint8_t &sf)
{
    if (!datr.startsWith(QLatin1String("SF")))
        return false;
    const int bw = datr.indexOf(QLatin1String("BW"));
    // At least one digit must stand between "SF" and "BW"; a missing "BW" gives -1 and fails too.
    // In "SF7BW125" bw is 3 and the digit text is "7", in "SF12BW125" bw is 4 and the text is
    // "12".
    if (bw < 3)
        return false;
    bool ok = false;
    const int spreading = QStringView(datr).mid(2, bw - 2).toInt(&ok);
    if (!ok || spreading < 7 || spreading > 12)
        return false;
    const QStringView band = QStringView(datr).mid(bw + 2);
    if (band != QLatin1String("125") && band != QLatin1String("250") && band != QLatin1String("500"))
        return false;
    sf = static_cast<uint8_t>(spreading);
    return true;
}

// Signal quality from "rsig" (several antennas) or from "rssi"/"lsnr".
bool readQuality(const QJsonObject &rxpk, SDbFullPacketInfo &packet)
{
    // Once "rsig" is present it alone decides: a bad array is refused without falling back to
    // "rssi" and "lsnr".
    const auto rsigIt = rxpk.constFind(PF_KEY_RSIG);
    if (rsigIt != rxpk.constEnd()) {
        const QJsonArray rsig = rsigIt->toArray();
        if (rsig.isEmpty()) {
            LOG_WARN(QStringLiteral("WARNING: invalid gateway packet - incomplete antenna array from Cisco GW"));
            return false;
        }
        int16_t bestRssi = bestRssiStart;
        double bestSnr = bestSnrStart;
        for (const QJsonValue &entryValue : rsig) {
            const QJsonObject entry = entryValue.toObject();
            if (!entry.contains(PF_KEY_ANT) || !entry.contains(PF_KEY_RSSIC) || !entry.contains(PF_KEY_RSIG_LSNR))
                continue;
            const QJsonValue rssic = entry.value(PF_KEY_RSSIC);
            const QJsonValue lsnr = entry.value(PF_KEY_RSIG_LSNR);
            // A value that is not a number becomes the starting value, which can never win the
            // comparison below.
            const int16_t strength = rssic.isDouble() ? static_cast<int16_t>(rssic.toInt(bestRssiStart)) : bestRssiStart;
            const double snr = lsnr.isDouble() ? lsnr.toDouble() : bestSnrStart;
            // Both values must improve, so the pair kept comes from one antenna. After -80 with
            // 5.0, an entry of -70 with 3.0 is passed over.
            if (strength > bestRssi && snr > bestSnr) {
                bestRssi = strength;
                bestSnr = snr;
            }
        }
        // Fails when no entry beat the starting values, for example when each one lacked a key.
        if (bestRssi >= -164 && bestSnr > bestSnrStart) {
            packet.rssi = bestRssi;
            packet.snr = bestSnr;
            return true;
        }
        LOG_WARN(QStringLiteral("WARNING: invalid gateway packet - incomplete quality values from Cisco GW"));
        return false;
    }
    const auto rssiIt = rxpk.constFind(PF_KEY_RSSI);
    const auto lsnrIt = rxpk.constFind(PF_KEY_LSNR);
    if (rssiIt == rxpk.constEnd() || lsnrIt == rxpk.constEnd()) {
        LOG_WARN(QStringLiteral("WARNING: invalid gateway packet - incomplete quality values"));
        return false;
    }
    packet.rssi = static_cast<int16_t>(rssiIt->toInt(0));
    packet.snr = lsnrIt->toDouble(0);
    return true;
}

// LoRaWAN sends its numbers lowest byte first: 04 03 02 01 gives 0x01020304. Each byte is widened
// before the shift, as shifting a promoted int by 24 could reach its sign bit.
inline uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Prints the raw frame with the reason, so out.raw must be filled before this is called.
void rejectFrame(const LR::SParsedRxpk &out, const char *word, const char *errorLine)
{
    out.packet.printRxLine(QString::fromLatin1(word), out.raw);
    LOG_ERR(QString::fromLatin1(errorLine));
}

}  // namespace

namespace LR {

ERxpkParse parseRxpk(const QByteArray &gwId, const QJsonObject &rxpk, SParsedRxpk &out)
{
    SDbFullPacketInfo &packet = out.packet;
    packet.gatewayId = QString::fromLatin1(gwId.toHex().toUpper());

    const auto tmstIt = rxpk.constFind(PF_KEY_TMST);
    if (tmstIt == rxpk.constEnd()) {
        LOG_WARN(QStringLiteral("WARNING: wrong \"rxpk\" from a gateway: \"tmst\" is absent"));
        return ERxpkParse::Dropped;
    }
    if (!tmstIt->isDouble()) {
        LOG_WARN(QStringLiteral("WARNING: wrong \"rxpk\"  from a gateway: \"tmst\" is not a number"));
        return ERxpkParse::Dropped;
    }
    packet.tmst = static_cast<uint32_t>(std::llround(tmstIt->toDouble()));

    const auto freqIt = rxpk.constFind(PF_KEY_FREQ);
    if (freqIt != rxpk.constEnd()) {
        // A value no 32-bit Hz count can hold is taken as absent rather than wrapped.
        const double hz = freqIt->toDouble() * 1000000.0;
        if (hz >= 0.0 && hz < 4294967296.0)
            packet.freq = static_cast<uint32_t>(hz);
    }
    const auto rfchIt = rxpk.constFind(PF_KEY_RFCH);
    if (rfchIt != rxpk.constEnd())
        packet.rfch = rfchIt->toInt(0);
    const auto datrIt = rxpk.constFind(PF_KEY_DATR);
    if (datrIt != rxpk.constEnd()) {
        // A downlink needs a LoRa spreading factor: FSK or a malformed rate is refused here.
        const QString datr = datrIt->toString();
        if (!loraDatr(datr, packet.sf)) {
            LOG_WARN(QStringLiteral("WARNING: wrong \"rxpk\" from a gateway: unsupported \"datr\" [%1]")
                         .arg(datrIt->isString() ? datr : QStringLiteral("not a text")));
            return ERxpkParse::Dropped;
        }
    }

    const bool valid = readQuality(rxpk, packet);
    packet.ts = CLK::wallMs();
    const auto dataIt = rxpk.constFind(PF_KEY_DATA);
    if (!valid || dataIt == rxpk.constEnd())
        return ERxpkParse::Dropped;
    // fromBase64 skips characters outside the alphabet by default, so damaged text shows up as a
    // short or odd frame. The size checks below have to catch that.
    out.raw = QByteArray::fromBase64(dataIt->toString().toLatin1());

    const QByteArray &raw = out.raw;
    const int32_t size = static_cast<int32_t>(raw.size());
    // Four bytes are the MIC alone, so a fifth is needed for the header.
    if (size <= 4) {
        rejectFrame(out, "INVALID_MHDR_SIZE", "ERROR! Invalid size of packet for parse MHDR!");
        return ERxpkParse::Dropped;
    }
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(raw.constData());
    // The message type is the top three bits: 0x40 gives 2, an unconfirmed uplink, and 0x80 gives
    // 4, a confirmed one.
    packet.mType = bytes[0] >> 5;

    switch (packet.mType) {
    case 0: {
        // A join request has one fixed length: 1 header byte, two EUIs of 8, a nonce of 2 and a
        // MIC of 4 make 23.
        if (size != 23)
            return ERxpkParse::Dropped;
        SDbDevRegisterRequestValidate &join = out.joinRequest;
        join.gatewayId = gwId;
        join.devEui.resize(8);
        join.appEui.resize(8);
        // The EUIs travel lowest byte first and are turned round here into the usual reading
        // order.
        copyBytesReversed(reinterpret_cast<uint8_t *>(join.devEui.data()), bytes + 9, 8);
        copyBytesReversed(reinterpret_cast<uint8_t *>(join.appEui.data()), bytes + 1, 8);
        join.devNonce = static_cast<uint16_t>(bytes[17] | (bytes[18] << 8));
        return ERxpkParse::JoinRequest;
    }
    case 2:
    case 4:
        break;
    default:
        return ERxpkParse::Dropped;
    }

    SLrPhyPayload &frame = out.frame;
    frame.mhdr = bytes[0];
    // Each size limit counts the field and the 4 MIC bytes after it: 9 for the address, 10 with
    // FCtrl, 12 with FCnt. Without them MIC bytes would be read as header fields.
    if (size <= 8) {
        rejectFrame(out, "INVALID_DEVADDR_SIZE", "ERROR! Invalid size of packet for parse DevAddr!");
        return ERxpkParse::Dropped;
    }
    frame.devAddr = le32(bytes + 1);
    if (size == 9) {
        rejectFrame(out, "INVALID_CTRL_SIZE", "ERROR! Invalid size of packet for parse FCtrl!");
        return ERxpkParse::Dropped;
    }
    frame.fCtrl = bytes[5];
    if (size <= 11) {
        rejectFrame(out, "INVALID_FCNT_SIZE", "ERROR! Invalid size of packet for parse FCnt!");
        return ERxpkParse::Dropped;
    }
    // The integrity code covers at most 255 bytes: a longer frame cannot be genuine.
    if (size > maxPhyPayloadSize) {
        rejectFrame(out, "INVALID_PAYLOAD_SIZE", "ERROR! Invalid size of packet for parse FRMPayload!");
        return ERxpkParse::Dropped;
    }
    frame.fCnt = static_cast<uint16_t>(bytes[6] | (bytes[7] << 8));
    // The low four bits hold the length of the MAC options, 0 to 15; the upper bits are flags.
    const int fOptsLen = frame.fCtrl & 0x0F;
    if (fOptsLen != 0) {
        if (size <= 11 + fOptsLen) {
            LOG_ERR(QStringLiteral("ERROR! Invalid size of packet for parse FOpts! RAW[%1]")
                        .arg(QString::fromLatin1(raw.toHex())));
            return ERxpkParse::Dropped;
        }
        std::memcpy(frame.fOpts, bytes + 8, fOptsLen);
        std::memcpy(packet.macData.data, bytes + 8, fOptsLen);
        packet.macData.hasData = true;
        packet.macData.size = static_cast<uint8_t>(fOptsLen);
    }
    // The port is there only if a byte is left between the options and the MIC. With size 20 and
    // fOptsLen 3 the port is byte 11, the payload the 4 bytes from 12, and the MIC starts at 16.
    // With size 16 there is a port and an empty payload.
    if (size > 12 + fOptsLen) {
        frame.fPort = bytes[8 + fOptsLen];
        frame.frmPayloadSize = static_cast<uint16_t>(size - 13 - fOptsLen);
        std::memcpy(frame.frmPayload, bytes + 9 + fOptsLen, frame.frmPayloadSize);
    }
    frame.mic = le32(bytes + size - 4);
    return ERxpkParse::DataFrame;
}

}  // namespace LR
