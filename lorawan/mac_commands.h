// Uplink MAC commands: the identifiers a device sends, the walk over an uplink's commands and the
// answers the server owes at once (LinkCheckAns, DeviceTimeAns). Stateless functions, called by
// the device sessions in the uplink handler's thread; safe in any thread.
#pragma once

#include "common/console_message.h"
#include "common/packet_record.h"
#include "common/radio_vocabulary.h"
#include "db/requests/network/network_records.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>

namespace LR {

// The CID of each command a device sends; every other CID counts as proprietary.
enum ELRFOptsCid : uint8_t {
    LRFOptsCid_linkCheckReq = 2,
    LRFOptsCid_linkAdrAns = 3,
    LRFOptsCid_dutyCycleAns = 4,
    LRFOptsCid_rxParamSetupAns = 5,
    LRFOptsCid_devStatusAns = 6,
    LRFOptsCid_newChannelAns = 7,
    LRFOptsCid_rxTimingSetupAns = 8,
    LRFOptsCid_txParamSetupAns = 9,
    LRFOptsCid_DlChannelAns = 10,
    LRFOptsCid_deviceTimeReq = 13,
    LRFOptsCid_Proprietary = 0xFF
};

// Unix epoch to GPS epoch (1980-01-06 00:00:00 UTC), and the leap seconds GPS time is ahead of
// UTC since 2017; devices expect GPS time in a DeviceTimeAns.
constexpr int64_t GPS_EPOCH_UNIX_MS = 315964800000LL;
constexpr int64_t GPS_UTC_OFFSET_S = 18;

// Rounds to the nearest integer, halves away from zero (-7.5 gives -8); absurd values are clamped.
int32_t roundSnr(double snr);

// Adds "+" and the packet-type name to a type text.
void addPacketTypeName(QString &type, ELRPacketType name);

// 02, margin (rounded SNR + 20, at least 0, low 8 bits), gateway count (low 8 bits).
QByteArray linkCheckAns(double snr, int gatewayCount);

// 0D, GPS seconds (32 bits, least significant first), fraction byte round(ms * 255 / 1000).
QByteArray deviceTimeAns(int64_t unixMs);

// Answers one DeviceTimeReq at the front of payload at the instant nowMs: names the request in
// uplink's type, removes its CID, appends the answer to answers and to downlink's type and MAC data.
void answerDeviceTimeReq(SDbFullPacketInfo &uplink, SDbFullPacketInfo &downlink, QByteArray &payload,
                         QByteArray &answers, int64_t nowMs);

// What the walk needs of the session that runs it.
struct SUplinkMacWalkHooks
{
    std::function<void(CONS::ELogKind kind, const QString &text)> log;
    // Called for each DeviceTimeReq with the remaining bytes (its CID first) and the answers.
    std::function<void(QByteArray &payload, QByteArray &answers)> deviceTimeReq;
};

// Walks the uplink's MAC commands in frame order: names each in uplink's type, answers
// LinkCheckReq (named in and appended to downlink) and DeviceTimeReq (through the hook), and
// leaves raised in params only the flags of values the device confirmed. An unknown CID ends the
// walk; a command cut short empties the rest. Returns the answer bytes, in order.
QByteArray walkUplinkMacCommands(SDbFullPacketInfo &uplink, SDbFullPacketInfo &downlink,
                                 SDbBufferMacParam &params, int copyCount,
                                 const SUplinkMacWalkHooks &hooks);

}  // namespace LR
