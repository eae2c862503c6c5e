/*
 * Consumes an uplink's MAC bytes from the front, one command per turn, until none are left. The
 * CID in the first byte picks the case, which names the command in the uplink's type and removes
 * its bytes. Requests produce answer bytes that go both to the returned array and to the downlink
 * record. Confirmations raise again the parameter flags that were waiting when the walk began.
 * DeviceTimeReq leaves through the caller's hook, which can come back in through
 * answerDeviceTimeReq with the clock reading.
 */
#include "lorawan/mac_commands.h"

#include <algorithm>
#include <cmath>

namespace LR {

int32_t roundSnr(double snr)
{
    // std::clamp hands NaN through, and std::lround has no defined result for it.
    if (std::isnan(snr))
        return 0;
    // The bounds keep the rounded value well inside int32_t, so the cast and the + 20 in
    // linkCheckAns cannot overflow.
    return static_cast<int32_t>(std::lround(std::clamp(snr, -10000.0, 10000.0)));
}

void addPacketTypeName(QString &type, ELRPacketType name)
{
    type += QLatin1Char('+');
    type += PACKET_TYPE_NAMES.at(name);
}

QByteArray linkCheckAns(double snr, int gatewayCount)
{
    // An SNR of -7.5 rounds to -8 and gives margin 12; -25 would give -5 and is raised to 0.
    const int32_t margin = std::max<int32_t>(0, roundSnr(snr) + 20);
    QByteArray bytes(3, Qt::Uninitialized);
    bytes[0] = char(LRFOptsCid_linkCheckReq);
    bytes[1] = char(margin & 0xFF);
    bytes[2] = char(gatewayCount & 0xFF);
    // The count wraps rather than saturates: 300 copies are sent as 44.
    return bytes;
}

QByteArray deviceTimeAns(int64_t unixMs)
{
    // Example: 1700000000500 gives d = 1384035218500, so 1384035218 seconds (0x527EB392) and 500
    // ms. The fraction is round(127.5) = 128, and the bytes are 0D 92 B3 7E 52 80.
    const int64_t d = unixMs - GPS_EPOCH_UNIX_MS + GPS_UTC_OFFSET_S * 1000;
    const uint32_t seconds = static_cast<uint32_t>(d / 1000);
    // From the GPS epoch on, the remainder is at most 999 ms, which gives 255, so the fraction
    // fits its byte.
    const int fraction = static_cast<int>(std::lround(double(d % 1000) * 255.0 / 1000.0));
    QByteArray bytes(6, Qt::Uninitialized);
    bytes[0] = char(LRFOptsCid_deviceTimeReq);
    for (int i = 0; i < 4; ++i)
        bytes[1 + i] = char((seconds >> (8 * i)) & 0xFF);
    bytes[5] = char(fraction & 0xFF);
    return bytes;
}

void answerDeviceTimeReq(SDbFullPacketInfo &uplink, SDbFullPacketInfo &downlink, QByteArray &payload,
                         QByteArray &answers, int64_t nowMs)
{
    addPacketTypeName(uplink.type, LRPacketType_MAC_DEVICETIME_REQ);
    // The request is its CID alone. This removal is also how the walk sees that the hook has moved
    // on.
    payload.remove(0, 1);
    const QByteArray answer = deviceTimeAns(nowMs);
    answers += answer;
    addPacketTypeName(downlink.type, LRPacketType_MAC_DEVICETIME_ANS);
    downlink.macData.append(answer);
}

namespace {

// Removes a command of `length` bytes, or all that remains when it is cut short.
void take(QByteArray &payload, int length)
{
    // Capping at the remaining size leaves a cut-short command with an empty payload, which ends
    // the walk.
    payload.remove(0, std::min<qsizetype>(length, payload.size()));
}

// Bit `bit` of the status byte behind the CID; a missing byte reads as 0.
bool statusBit(const QByteArray &payload, int bit)
{
    return payload.size() > 1 && (uint8_t(payload.at(1)) >> bit) & 1;
}

}  // namespace

QByteArray walkUplinkMacCommands(SDbFullPacketInfo &uplink, SDbFullPacketInfo &downlink,
                                 SDbBufferMacParam &params, int copyCount,
                                 const SUplinkMacWalkHooks &hooks)
{
    // What was waiting is saved before the flags are lowered. A confirmation can then restore a
    // flag that was up, but an unasked-for answer cannot raise one.
    const bool rx1DelayWaiting = params.rx1DelaySet;
    const bool rx2FreqWaiting = params.rx2FreqSet;
    const bool freqWaiting[5] = {params.freq4Set, params.freq5Set, params.freq6Set, params.freq7Set,
                                 params.freq8Set};
    // All flags start low, so a command the device does not answer counts as unconfirmed.
    params.rx1DelaySet = params.rx2DrSet = params.rx2FreqSet = params.channelMaskSet = false;
    params.freq4Set = params.freq5Set = params.freq6Set = params.freq7Set = params.freq8Set = false;

    const auto log = [&hooks](const char *name) {
        if (hooks.log)
            hooks.log(CONS::ELogKind::DebugInfo, QString::fromLatin1(name));
    };

    // The walk eats a copy; uplink.macData keeps the bytes as received. Example: 03 07 02 drops
    // two bytes as a LinkADRAns, then answers the LinkCheckReq.
    QByteArray payload = uplink.macData.toByteArray();
    QByteArray answers;
    while (!payload.isEmpty()) {
        switch (uint8_t(payload.at(0))) {
        case LRFOptsCid_linkCheckReq: {
            log("LR::LRFOptsCid_linkCheckReq");
            const QByteArray answer = linkCheckAns(uplink.snr, copyCount);
            answers += answer;
            addPacketTypeName(uplink.type, LRPacketType_MAC_LINKCHECK_REQ);
            addPacketTypeName(downlink.type, LRPacketType_MAC_LINKCHECK_ANS);
            downlink.macData.append(answer);
            take(payload, 1);
            break;
        }
        case LRFOptsCid_linkAdrAns:
            log("LR::LRFOptsCid_linkAdrAns");
            addPacketTypeName(uplink.type, LRPacketType_MAC_LINKADR_ANS);
            // Two bytes are the CID and one status byte; the status is not evaluated here.
            take(payload, 2);
            break;
        case LRFOptsCid_dutyCycleAns:
            log("LR::LRFOptsCid_dutyCycleAns");
            addPacketTypeName(uplink.type, LRPacketType_MAC_DUTYCYCLE_ANS);
            take(payload, 1);
            break;
        case LRFOptsCid_rxParamSetupAns:
            log("LR::LRFOptsCid_rxParamSetupAns");
            // Bit 0 of the status acknowledges the RX2 channel. 05 07 raises a waiting flag again;
            // a lone 05 at the end reads as 0 and leaves it low.
            if (rx2FreqWaiting && statusBit(payload, 0))
                params.rx2FreqSet = true;
            addPacketTypeName(uplink.type, LRPacketType_MAC_RXPARAMSETUP_ANS);
            take(payload, 2);
            break;
        case LRFOptsCid_devStatusAns:
            log("LR::LRFOptsCid_devStatusAns");
            addPacketTypeName(uplink.type, LRPacketType_MAC_DEVSTATUS_ANS);
            take(payload, 3);
            break;
        case LRFOptsCid_newChannelAns:
            log("LR::LRFOptsCid_newChannelAns");
            if (statusBit(payload, 0)) {
                // Copying the saved values instead of setting true keeps idle channels low: with
                // freq4 and freq5 waiting, an accepting answer raises those two.
                params.freq4Set = freqWaiting[0];
                params.freq5Set = freqWaiting[1];
                params.freq6Set = freqWaiting[2];
                params.freq7Set = freqWaiting[3];
                params.freq8Set = freqWaiting[4];
            }
            addPacketTypeName(uplink.type, LRPacketType_MAC_NEWCHAN_ANS);
            take(payload, 2);
            break;
        case LRFOptsCid_rxTimingSetupAns:
            log("LR::LRFOptsCid_rxTimingSetupAns");
            // This answer carries no status byte, so its arrival is the confirmation.
            if (rx1DelayWaiting)
                params.rx1DelaySet = true;
            addPacketTypeName(uplink.type, LRPacketType_MAC_RXTIMING_ANS);
            take(payload, 1);
            break;
        case LRFOptsCid_txParamSetupAns:
            log("LR::LRFOptsCid_txParamSetupAns");
            addPacketTypeName(uplink.type, LRPacketType_MAC_TXPARAM_ANS);
            take(payload, 1);
            break;
        case LRFOptsCid_DlChannelAns:
            log("LR::LRFOptsCid_DlChannelAns");
            addPacketTypeName(uplink.type, LRPacketType_MAC_DLCHAN_ANS);
            take(payload, 2);
            break;
        case LRFOptsCid_deviceTimeReq:
        {
            // The size is compared afterwards because a missing hook, or one that removes nothing,
            // would make the loop see the same CID forever.
            const qsizetype before = payload.size();
            if (hooks.deviceTimeReq)
                hooks.deviceTimeReq(payload, answers);
            if (payload.size() >= before)  // the walk must always move on
                take(payload, 1);
            break;
        }
        default:
            log("LR::LRFOptsCid_Proprietary");
            addPacketTypeName(uplink.type, LRPacketType_MAC_PROPRIETARY);
            // The length of an unknown command is unknown, so the start of the next one cannot be
            // found.
            payload.clear();
            break;
        }
    }
    return answers;
}

}  // namespace LR
