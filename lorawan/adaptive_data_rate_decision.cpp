/*
 * Decides from one uplink's signal and stored state whether the device gets a new data rate or
 * power, and encodes the request. adrInputOf copies the needed fields out of the merged record;
 * decideAdr works on that copy alone and returns the log lines, counter and power for the caller
 * to apply. Five good uplinks in a row from neutral raise the rate by one, two bad ones in a row
 * lower it by one, and the preferred rate is the ceiling.
 */
#include "lorawan/adaptive_data_rate.h"

#include "common/packet_record.h"
#include "lorawan/mac_commands.h"

namespace LR {

// The tests run from the highest band down, so each needs only its lower bound: 14 fails >= 15 and
// passes >= 12, giving index 1.
ELoRaIndexPower powerIndex(int32_t preferPower)
{
    if (preferPower > 20)
        return LoRaIndexPower_invalid;
    if (preferPower >= 15)
        return LoRaIndexPower_0;
    if (preferPower >= 12)
        return LoRaIndexPower_1;
    if (preferPower >= 9)
        return LoRaIndexPower_2;
    if (preferPower >= 6)
        return LoRaIndexPower_3;
    if (preferPower >= 3)
        return LoRaIndexPower_4;
    return LoRaIndexPower_5;
}

QByteArray linkAdrReq(int32_t dr, ELoRaIndexPower index, uint16_t channelMask)
{
    QByteArray bytes(5, Qt::Uninitialized);
    bytes[0] = char(0x03);
    // Data rate in the high nibble, power index in the low one: dr 5 with index 1 gives 0x51.
    // Masking the index keeps 0xFF out of the data rate bits.
    bytes[1] = char(((uint32_t(dr) << 4) | (index & 0x0Fu)) & 0xFFu);
    bytes[2] = char(channelMask & 0xFF);
    bytes[3] = char(0x00);
    bytes[4] = char(0x01);
    return bytes;
}

SAdrInput adrInputOf(const SDbFullPacketInfo &uplink)
{
    SAdrInput in;
    in.fcntRepeated = uplink.session.fcntRepeated;
    in.adr = uplink.adr;
    in.serverAdrEnable = uplink.session.serverAdrEnable != 0;
    in.sf = uplink.sf;
    in.snr = uplink.snr;
    in.preferDr = static_cast<int32_t>(uplink.session.preferDr);
    in.preferPower = static_cast<int32_t>(uplink.session.preferPower);
    in.adrThresCounter = uplink.session.adrThresCounter;
    in.lastPower = static_cast<int32_t>(uplink.session.lastPower);
    return in;
}

SAdrDecision decideAdr(const SAdrInput &in)
{
    SAdrDecision out;
    out.adrThresCounter = in.adrThresCounter;
    out.lastPower = in.lastPower;
    // The stored values were copied first, so a gated uplink returns them unchanged. A repeated
    // frame is no new signal sample and must not move the counter.
    if (in.fcntRepeated || in.adr == 0 || !in.serverAdrEnable)
        return out;
    out.ran = true;

    const auto line = [&out](CONS::ELogKind kind, const QString &text) { out.lines.append({kind, text}); };
    const auto request = [&out](int32_t dr) {
        out.sendLinkAdrReq = true;
        out.dr = dr;
    };

    if (in.preferPower > 20) {
        line(CONS::ELogKind::Warn,
             QStringLiteral("Invalid prederPower value [%1]. ADR is skipped!").arg(in.preferPower));
        out.adrThresCounter = 0;
        return out;
    }
    out.index = powerIndex(in.preferPower);
    const bool powerChanged = in.preferPower != in.lastPower;
    if (powerChanged) {
        line(CONS::ELogKind::Info,
             QStringLiteral("Change power: from %1dBm to %2dBm").arg(in.lastPower).arg(in.preferPower));
        // Recorded now because each path below sends a request when the power changed.
        out.lastPower = in.preferPower;
    }

    // SF12 is DR0 and SF7 is DR5.
    const int32_t dr = 12 - in.sf;
    if (dr > in.preferDr) {
        line(CONS::ELogKind::Info,
             QStringLiteral("Current DR is bigger then prefered value. Correct DR from DR%1 to DR%2")
                 .arg(dr)
                 .arg(in.preferDr));
        request(in.preferDr);
        out.adrThresCounter = 0;
        return out;
    }

    const int32_t rs = roundSnr(in.snr);
    int32_t &counter = out.adrThresCounter;
    if (rs < -7) {
        if (counter < 0) {
            counter = 0;
            if (in.sf > 11) {
                line(CONS::ELogKind::Info, QStringLiteral("Decrease DR: constraint by DR0"));
                if (powerChanged)
                    request(dr);
            } else {
                line(CONS::ELogKind::Info, QStringLiteral("Decrease DR: from DR%1 to DR%2").arg(dr).arg(dr - 1));
                request(dr - 1);
            }
        } else {
            // One bad uplink only leaves a mark, and a run of good ones is lost: a counter of 4
            // becomes -1.
            counter = -1;
            if (powerChanged)
                request(dr);
        }
    } else if (counter <= 0) {
        counter = 1;
        if (powerChanged)
            request(dr);
    } else if (counter <= 3) {
        // Good uplinks take the counter from 1 to 4; the next one reaches the last branch and
        // restarts the count.
        ++counter;
        if (powerChanged)
            request(dr);
    } else {
        counter = 0;
        if (dr < in.preferDr) {
            line(CONS::ELogKind::Info, QStringLiteral("Increase DR: from DR%1 to DR%2").arg(dr).arg(dr + 1));
            request(dr + 1);
        } else {
            line(CONS::ELogKind::Info,
                 QStringLiteral("Increase DR: constraint by preferDr value DR%1").arg(in.preferDr));
            if (powerChanged)
                request(dr);
        }
    }
    return out;
}

}  // namespace LR
