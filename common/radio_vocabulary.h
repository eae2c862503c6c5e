// Radio vocabulary: device classes, directions, payload limits, LoRaWAN names, packet-forwarder
// JSON keys, TX_ACK error words, packet types, downlink results and uplink parse errors.
// Read-only after static initialisation; any thread.
#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace LR {

// The values start at 1, so a zeroed variable names no class, and a value has to be lowered by one
// before it can serve as a position in a list.
enum ELRDeviceClass : uint32_t {
    LRDeviceClass_A = 1,
    LRDeviceClass_B = 2,
    LRDeviceClass_C = 3
};

// Index into PACKET_TYPE_NAMES.
enum ELRPacketType {
    // The following enumerators count up from here without gaps. A new one needs its text at the
    // same place in PACKET_TYPE_NAMES, or the types behind it show their neighbour's name.
    LRPacketType_UNCONF_UP = 0,
    LRPacketType_UNCONF_DOWN,
    LRPacketType_CONF_UP,
    LRPacketType_CONF_DOWN,
    LRPacketType_JOIN_REQ,
    LRPacketType_JOIN_ACC,
    // From here on the requests have even values and each answer follows its request: 6 and 7 for
    // the link check, 24 and 25 for the device time. A single type inserted between them would
    // break this pattern.
    LRPacketType_MAC_LINKCHECK_REQ,
    LRPacketType_MAC_LINKCHECK_ANS,
    LRPacketType_MAC_LINKADR_REQ,
    LRPacketType_MAC_LINKADR_ANS,
    LRPacketType_MAC_DUTYCYCLE_REQ,
    LRPacketType_MAC_DUTYCYCLE_ANS,
    LRPacketType_MAC_RXPARAMSETUP_REQ,
    LRPacketType_MAC_RXPARAMSETUP_ANS,
    LRPacketType_MAC_DEVSTATUS_REQ,
    LRPacketType_MAC_DEVSTATUS_ANS,
    LRPacketType_MAC_NEWCHAN_REQ,
    LRPacketType_MAC_NEWCHAN_ANS,
    LRPacketType_MAC_RXTIMING_REQ,
    LRPacketType_MAC_RXTIMING_ANS,
    LRPacketType_MAC_TXPARAM_REQ,
    LRPacketType_MAC_TXPARAM_ANS,
    LRPacketType_MAC_DLCHAN_REQ,
    LRPacketType_MAC_DLCHAN_ANS,
    // As in the link check, the device asks and the server answers; in the pairs between these two
    // the server asks.
    LRPacketType_MAC_DEVICETIME_REQ,
    LRPacketType_MAC_DEVICETIME_ANS,
    // One type for a whole range of identifiers, so the real identifier has to be read from the
    // command's bytes. Its value, 26, is the last index of PACKET_TYPE_NAMES.
    LRPacketType_MAC_PROPRIETARY
};

// Index into TX_STATUS_NAMES.
enum ELRTxStatus {
    // The only value that reports a downlink as sent; the ones after it name reasons for a
    // failure.
    LRTxStatus_SUCCESS = 0,
    LRTxStatus_TOO_LARGE_GW_PING_ERR,
    LRTxStatus_COLLISION_ERR,
    LRTxStatus_BEACON_COLLISION_ERR,
    LRTxStatus_POWER_ERR,
    LRTxStatus_FREQ_ERR,
    LRTxStatus_LATENCY_ERR,
    LRTxStatus_NO_VACANT_GW,
    LRTxStatus_PAYLOAD_SIZE_ERR,
    LRTxStatus_SERVER_INTERNAL_ERROR
};

}  // namespace LR

namespace PF {

// The words a gateway puts in "error" of a "txpk_ack"; compared as texts, never by number.
enum EPfTxAckError {
    // Listed in the order of the PF_TXACK_ERROR_ texts below, though no list ties the numbers to
    // them.
    PfTxAckError_NONE = 0,
    PfTxAckError_TOO_LATE,
    PfTxAckError_TOO_EARLY,
    PfTxAckError_COLLISION_PACKET,
    PfTxAckError_COLLISION_BEACON,
    PfTxAckError_TX_FREQ,
    PfTxAckError_TX_POWER,
    PfTxAckError_GPS_UNLOCKED
};

}  // namespace PF

// Lets the enum be stored in a QVariant. The macro specialises a Qt template, so it has to stand
// outside the namespaces and behind the full definition of the type.
Q_DECLARE_METATYPE(LR::ELRDeviceClass)

extern const QString DEVICE_CLASS_NAME_A;
extern const QString DEVICE_CLASS_NAME_B;
extern const QString DEVICE_CLASS_NAME_C;

// A const object at namespace scope is private to its source file unless declared extern first.
// The defining file therefore has to include this header, or other files would fail to link.
extern const QStringList DIRECTION_NAMES;

// Indexed by DR0..DR7 (EU863-870); the caller passes a data rate of 0 to 7.
extern const QList<uint16_t> MAX_APP_PAYLOAD_SIZE_BY_DR;
// Counts the frame header and port as well as the application's bytes, so it is the limit to use
// once MAC commands travel in the header.
extern const QList<uint16_t> MAX_MAC_PAYLOAD_SIZE_BY_DR;

extern const QStringList MTYPE_NAMES;
extern const QStringList MAJOR_VERSION_NAMES;
// Not indexed by LR::ELRPacketType: LRPacketType_MAC_LINKADR_ANS is 9, while linkAdrAns stands at
// position 1.
extern const QStringList MAC_ANSWER_NAMES;

// Where one text serves in two JSON objects, it has a constant for each, with the object in the
// name, as in PF_KEY_RXPK_TIME and PF_KEY_STAT_TIME.
extern const QString PF_KEY_RXPK;
extern const QString PF_KEY_RXPK_TIME;
extern const QString PF_KEY_TMMS;
extern const QString PF_KEY_TMST;
extern const QString PF_KEY_FREQ;
extern const QString PF_KEY_CHAN;
extern const QString PF_KEY_RFCH;
extern const QString PF_KEY_RXPK_STAT;
extern const QString PF_KEY_MODU;
extern const QString PF_KEY_DATR;
extern const QString PF_KEY_CODR;
extern const QString PF_KEY_RSSI;
extern const QString PF_KEY_LSNR;
extern const QString PF_KEY_SIZE;
extern const QString PF_KEY_DATA;
extern const QString PF_KEY_RSIG;
extern const QString PF_KEY_ANT;
extern const QString PF_KEY_RSIG_CHAN;
extern const QString PF_KEY_RSSIC;
extern const QString PF_KEY_RSIG_LSNR;
extern const QString PF_KEY_ETIME;
extern const QString PF_KEY_FTIME;
extern const QString PF_KEY_FTDELTA;
extern const QString PF_KEY_DBG1;
extern const QString PF_KEY_DBG2;
extern const QString PF_KEY_FTVER;
extern const QString PF_KEY_FTSTAT;
extern const QString PF_KEY_RSSIS;
extern const QString PF_KEY_RSSISD;
extern const QString PF_KEY_FOFF;
extern const QString PF_KEY_STAT;
extern const QString PF_KEY_STAT_TIME;
extern const QString PF_KEY_LATI;
extern const QString PF_KEY_LONG;
extern const QString PF_KEY_ALTI;
extern const QString PF_KEY_RXNB;
extern const QString PF_KEY_RXOK;
extern const QString PF_KEY_RXFW;
extern const QString PF_KEY_ACKR;
extern const QString PF_KEY_DWNB;
extern const QString PF_KEY_TXNB;
extern const QString PF_KEY_TXPK_ACK;
extern const QString PF_KEY_ERROR;

extern const QString PF_TXACK_ERROR_NONE;
extern const QString PF_TXACK_ERROR_TOO_LATE;
extern const QString PF_TXACK_ERROR_TOO_EARLY;
extern const QString PF_TXACK_ERROR_COLLISION_PACKET;
extern const QString PF_TXACK_ERROR_COLLISION_BEACON;
extern const QString PF_TXACK_ERROR_TX_FREQ;
extern const QString PF_TXACK_ERROR_TX_POWER;
extern const QString PF_TXACK_ERROR_GPS_UNLOCKED;

extern const QStringList PACKET_TYPE_NAMES;  // 27 texts, indexed by LR::ELRPacketType
extern const QString PACKET_TYPE_REPEAT;
extern const QStringList TX_STATUS_NAMES;  // 10 texts, indexed by LR::ELRTxStatus

// Separate texts without an enum or a list: code refers to them by name, and their order means
// nothing.
extern const QString UPLINK_ERROR_INVALID_MHDR_SIZE;
extern const QString UPLINK_ERROR_INVALID_JSONREQ_SIZE;
extern const QString UPLINK_ERROR_INVALID_DEVADDR_SIZE;
extern const QString UPLINK_ERROR_INVALID_CTRL_SIZE;
extern const QString UPLINK_ERROR_INVALID_FCNT_SIZE;
extern const QString UPLINK_ERROR_INVALID_DEVICE_NETWORK_SESSION_KEY;
