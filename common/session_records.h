// Records every frame carries through the layers: the device session the database found for it,
// the verdict on a join request, and the queued MAC-command rows taken into a downlink. Plain
// values, copied across threads in queued calls.
#pragma once

#include "common/freq_plan.h"
#include "common/receive_windows.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <cstdint>

namespace LR {

// The verdict on a join request; values are stored and printed, so they never change.
enum ELRJoinVerdict : int32_t {
    LRJoinVerdict_validated = 0,
    LRJoinVerdict_unknownDevice = 1,
    LRJoinVerdict_invalidAppKey = 2,
    LRJoinVerdict_invalidAppEui = 3,
    LRJoinVerdict_repetitionDevNonce = 4,
    LRJoinVerdict_commonError = 5
};

}  // namespace LR

namespace DB {

// The device session found for a data frame.
struct SDbDevValidResponse : LR::SReceiveWindows
{
    bool found = false;
    bool fcntRepeated = false;
    QByteArray devEui;  // 8 bytes when valid
    QString appEui;
    uint32_t devAddress = 0;
    int32_t activation = 1;  // 1 over the air, 0 by personalisation
    QByteArray appsKey;
    QByteArray nwksKey;
    int32_t devClass = 2;
    int32_t rxWindow = 2;
    uint32_t fcntUp = 0;
    uint32_t fcntDown = 0;
    uint32_t reactionTime = 0;
    int32_t useDownlinkQueueClassC = 0;
    int32_t adrThresCounter = 0;
    int32_t serverAdrEnable = 1;
    uint32_t preferDr = 5;
    uint32_t preferPower = 14;
    CFullFreqPlan freqPlan;
    uint16_t channelMask = 0;
    uint32_t lastPower = 255;  // 255: no power sent yet
};

}  // namespace DB

// One queued MAC-command row taken into a downlink, kept to delete exactly that row later.
struct SDbQueuedMacCommand
{
    uint64_t timeRx = 0;
    QByteArray data;
};

Q_DECLARE_METATYPE(DB::SDbDevValidResponse)
