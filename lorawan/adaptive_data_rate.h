// Adaptive data rate: the decision on a data uplink whether the downlink carries a LinkADRReq, with
// which data rate and power index, and the LinkADRReq bytes. Stateless functions, called by the
// device sessions in the uplink handler's thread; safe in any thread.
#pragma once

#include "common/console_message.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>

struct SDbFullPacketInfo;

namespace LR {

// TXPower index of a LinkADRReq.
enum ELoRaIndexPower : uint8_t {
    LoRaIndexPower_0 = 0,  // 15..20 dBm
    LoRaIndexPower_1 = 1,  // 12..14 dBm
    LoRaIndexPower_2 = 2,  // 9..11 dBm
    LoRaIndexPower_3 = 3,  // 6..8 dBm
    LoRaIndexPower_4 = 4,  // 3..5 dBm
    LoRaIndexPower_5 = 5,  // 2 dBm or below
    LoRaIndexPower_invalid = 0xFF  // above 20 dBm
};

ELoRaIndexPower powerIndex(int32_t preferPower);

// 03, dr << 4 | index, ChMask low byte (channels 1..8), 00 (channels 9..16), 01 (NbTrans 1).
QByteArray linkAdrReq(int32_t dr, ELoRaIndexPower index, uint16_t channelMask);

// What the decision reads of the merged uplink and the device; every value is signed.
struct SAdrInput
{
    bool fcntRepeated = false;
    int32_t adr = 0;
    bool serverAdrEnable = true;
    int32_t sf = 12;
    double snr = 0;
    int32_t preferDr = 5;
    int32_t preferPower = 14;
    int32_t adrThresCounter = 0;
    int32_t lastPower = 255;
};

// The stored unsigned device values are read as the signed numbers they stand for.
SAdrInput adrInputOf(const SDbFullPacketInfo &uplink);

struct SAdrLogLine
{
    CONS::ELogKind kind;
    QString text;
};

struct SAdrDecision
{
    bool ran = false;  // the gate let the uplink through
    bool sendLinkAdrReq = false;
    int32_t dr = 0;
    ELoRaIndexPower index = LoRaIndexPower_invalid;
    int32_t adrThresCounter = 0;  // the values to keep with the device
    int32_t lastPower = 255;
    QList<SAdrLogLine> lines;  // in the order they are to be logged
};

// Decides on one data uplink; at most one LinkADRReq. The counter counts good uplinks in a row
// (rounded SNR >= -7 dB), -1 marks one bad uplink, 0 is neutral.
SAdrDecision decideAdr(const SAdrInput &in);

}  // namespace LR
