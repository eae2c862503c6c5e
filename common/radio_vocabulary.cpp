/*
 * Defines the shared texts and size tables that the header declares. Several lists carry meaning
 * in their order: a number from a frame, a data rate or an enum value picks the entry, so
 * inserting, removing or moving one changes what the numbers behind it stand for. The JSON keys
 * and error words are single constants instead, and their spelling has to match what a gateway
 * writes, letter for letter.
 */
#include "common/radio_vocabulary.h"

// Lists are built from literals, so they never depend on the order of static initialisation
// across files.

const QString DEVICE_CLASS_NAME_A = QStringLiteral("CLASS_A");
const QString DEVICE_CLASS_NAME_B = QStringLiteral("CLASS_B");
const QString DEVICE_CLASS_NAME_C = QStringLiteral("CLASS_C");

// Position 0 is the uplink, 1 the downlink, and 2 covers both.
const QStringList DIRECTION_NAMES = {
    QStringLiteral("UPLINK"),
    QStringLiteral("DOWNLINK"),
    QStringLiteral("ALL"),
};

// Room for the application's bytes alone, in a frame that carries no MAC commands in its header.
const QList<uint16_t> MAX_APP_PAYLOAD_SIZE_BY_DR = {51, 51, 51, 115, 222, 222, 222, 222};
// Each entry is 8 above the one in the table before it: 7 bytes of frame header without options
// and 1 port byte. At data rate 3 that is 123 - 8 = 115. Change both tables together.
const QList<uint16_t> MAX_MAC_PAYLOAD_SIZE_BY_DR = {59, 59, 59, 123, 230, 230, 230, 230};

// In the order of the message type, the top three bits of a frame's first byte: 0x40 >> 5 is 2,
// UnconfirmedDataUp. Eight texts cover each value three bits can hold, so the reserved one needs
// its place too.
const QStringList MTYPE_NAMES = {
    QStringLiteral("JoinRequest"),
    QStringLiteral("JoinAccept"),
    QStringLiteral("UnconfirmedDataUp"),
    QStringLiteral("UnconfirmedDataDown"),
    QStringLiteral("ConfirmedDataUp"),
    QStringLiteral("ConfirmedDataDown"),
    QStringLiteral("Rsvd"),
    QStringLiteral("Proprietary"),
};
// In the order of the lowest two bits of a frame's first byte; the reserved texts fill up the four
// possible values.
const QStringList MAJOR_VERSION_NAMES = {
    QStringLiteral("LoRaWAN R1"),
    QStringLiteral("Rsvd1"),
    QStringLiteral("Rsvd2"),
    QStringLiteral("Rsvd3"),
};
// In the order of the command identifiers 2 to 8, so identifier 6 belongs to position 6 - 2 = 4,
// devStatusAns. The first is a request because in a link check the device asks. Identifiers from 9
// up have no text here, so a position has to be checked against the size.
const QStringList MAC_ANSWER_NAMES = {
    QStringLiteral("linkCheckReq"),
    QStringLiteral("linkAdrAns"),
    QStringLiteral("dutyCycleAns"),
    QStringLiteral("rxParamSetupAns"),
    QStringLiteral("devStatusAns"),
    QStringLiteral("newChannelAns"),
    QStringLiteral("rxTimingSetupAns"),
};

const QString PF_KEY_RXPK = QStringLiteral("rxpk");
// The same text as PF_KEY_STAT_TIME; the two names tell apart the object the key is read from, a
// received packet or the gateway's status.
const QString PF_KEY_RXPK_TIME = QStringLiteral("time");
const QString PF_KEY_TMMS = QStringLiteral("tmms");
const QString PF_KEY_TMST = QStringLiteral("tmst");
const QString PF_KEY_FREQ = QStringLiteral("freq");
const QString PF_KEY_CHAN = QStringLiteral("chan");
const QString PF_KEY_RFCH = QStringLiteral("rfch");
// The status of one received packet's checksum, a number inside an "rxpk" entry. PF_KEY_STAT has
// the same text but names the gateway's status object at the top level.
const QString PF_KEY_RXPK_STAT = QStringLiteral("stat");
const QString PF_KEY_MODU = QStringLiteral("modu");
const QString PF_KEY_DATR = QStringLiteral("datr");
const QString PF_KEY_CODR = QStringLiteral("codr");
const QString PF_KEY_RSSI = QStringLiteral("rssi");
const QString PF_KEY_LSNR = QStringLiteral("lsnr");
const QString PF_KEY_SIZE = QStringLiteral("size");
const QString PF_KEY_DATA = QStringLiteral("data");
const QString PF_KEY_RSIG = QStringLiteral("rsig");
const QString PF_KEY_ANT = QStringLiteral("ant");
// Repeats the text of PF_KEY_CHAN for the entries of "rsig", which hold values per antenna; "lsnr"
// is doubled for the same reason.
const QString PF_KEY_RSIG_CHAN = QStringLiteral("chan");
const QString PF_KEY_RSSIC = QStringLiteral("rssic");
const QString PF_KEY_RSIG_LSNR = QStringLiteral("lsnr");
const QString PF_KEY_ETIME = QStringLiteral("etime");
const QString PF_KEY_FTIME = QStringLiteral("ftime");
const QString PF_KEY_FTDELTA = QStringLiteral("ftdelta");
const QString PF_KEY_DBG1 = QStringLiteral("dbg1");
const QString PF_KEY_DBG2 = QStringLiteral("dbg2");
const QString PF_KEY_FTVER = QStringLiteral("ftver");
const QString PF_KEY_FTSTAT = QStringLiteral("ftstat");
const QString PF_KEY_RSSIS = QStringLiteral("rssis");
const QString PF_KEY_RSSISD = QStringLiteral("rssisd");
const QString PF_KEY_FOFF = QStringLiteral("foff");
const QString PF_KEY_STAT = QStringLiteral("stat");
const QString PF_KEY_STAT_TIME = QStringLiteral("time");
const QString PF_KEY_LATI = QStringLiteral("lati");
const QString PF_KEY_LONG = QStringLiteral("long");
const QString PF_KEY_ALTI = QStringLiteral("alti");
const QString PF_KEY_RXNB = QStringLiteral("rxnb");
const QString PF_KEY_RXOK = QStringLiteral("rxok");
const QString PF_KEY_RXFW = QStringLiteral("rxfw");
const QString PF_KEY_ACKR = QStringLiteral("ackr");
const QString PF_KEY_DWNB = QStringLiteral("dwnb");
const QString PF_KEY_TXNB = QStringLiteral("txnb");
const QString PF_KEY_TXPK_ACK = QStringLiteral("txpk_ack");
const QString PF_KEY_ERROR = QStringLiteral("error");

// A word of its own for success: an acknowledgement with an "error" field does not by itself mean
// a failed transmission.
const QString PF_TXACK_ERROR_NONE = QStringLiteral("NONE");
const QString PF_TXACK_ERROR_TOO_LATE = QStringLiteral("TOO_LATE");
const QString PF_TXACK_ERROR_TOO_EARLY = QStringLiteral("TOO_EARLY");
const QString PF_TXACK_ERROR_COLLISION_PACKET = QStringLiteral("COLLISION_PACKET");
const QString PF_TXACK_ERROR_COLLISION_BEACON = QStringLiteral("COLLISION_BEACON");
const QString PF_TXACK_ERROR_TX_FREQ = QStringLiteral("TX_FREQ");
const QString PF_TXACK_ERROR_TX_POWER = QStringLiteral("TX_POWER");
const QString PF_TXACK_ERROR_GPS_UNLOCKED = QStringLiteral("GPS_UNLOCKED");

// Each text is its enumerator's name without the LRPacketType_ prefix, which makes the two orders
// easy to compare: LRPacketType_JOIN_REQ is 4, and JOIN_REQ is the fifth text.
const QStringList PACKET_TYPE_NAMES = {
    QStringLiteral("UNCONF_UP"),
    QStringLiteral("UNCONF_DOWN"),
    QStringLiteral("CONF_UP"),
    QStringLiteral("CONF_DOWN"),
    QStringLiteral("JOIN_REQ"),
    QStringLiteral("JOIN_ACC"),
    QStringLiteral("MAC_LINKCHECK_REQ"),
    QStringLiteral("MAC_LINKCHECK_ANS"),
    QStringLiteral("MAC_LINKADR_REQ"),
    QStringLiteral("MAC_LINKADR_ANS"),
    QStringLiteral("MAC_DUTYCYCLE_REQ"),
    QStringLiteral("MAC_DUTYCYCLE_ANS"),
    QStringLiteral("MAC_RXPARAMSETUP_REQ"),
    QStringLiteral("MAC_RXPARAMSETUP_ANS"),
    QStringLiteral("MAC_DEVSTATUS_REQ"),
    QStringLiteral("MAC_DEVSTATUS_ANS"),
    QStringLiteral("MAC_NEWCHAN_REQ"),
    QStringLiteral("MAC_NEWCHAN_ANS"),
    QStringLiteral("MAC_RXTIMING_REQ"),
    QStringLiteral("MAC_RXTIMING_ANS"),
    QStringLiteral("MAC_TXPARAM_REQ"),
    QStringLiteral("MAC_TXPARAM_ANS"),
    QStringLiteral("MAC_DLCHAN_REQ"),
    QStringLiteral("MAC_DLCHAN_ANS"),
    QStringLiteral("MAC_DEVICETIME_REQ"),
    QStringLiteral("MAC_DEVICETIME_ANS"),
    QStringLiteral("MAC_PROPRIETARY"),
};
// Kept outside the list because no ELRPacketType value stands for it; appended there, it would
// take the index of the next new type.
const QString PACKET_TYPE_REPEAT = QStringLiteral("REPEAT");
// Not in the order of the gateway's error words: the packet collision is 2 here and 3 in
// EPfTxAckError, so a number from one must not be used with the other.
const QStringList TX_STATUS_NAMES = {
    QStringLiteral("SUCCESS"),
    QStringLiteral("TOO_LARGE_GW_PING_ERR"),
    QStringLiteral("COLLISION_ERR"),
    QStringLiteral("BEACON_COLLISION_ERR"),
    QStringLiteral("POWER_ERR"),
    QStringLiteral("FREQ_ERR"),
    QStringLiteral("LATENCY_ERR"),
    QStringLiteral("NO_VACANT_GW"),
    QStringLiteral("PAYLOAD_SIZE_ERR"),
    QStringLiteral("SERVER_INTERNAL_ERROR"),
};

const QString UPLINK_ERROR_INVALID_MHDR_SIZE = QStringLiteral("INVALID_MHDR_SIZE");
const QString UPLINK_ERROR_INVALID_JSONREQ_SIZE = QStringLiteral("INVALID_JSONREQ_SIZE");
const QString UPLINK_ERROR_INVALID_DEVADDR_SIZE = QStringLiteral("INVALID_DEVADDR_SIZE");
const QString UPLINK_ERROR_INVALID_CTRL_SIZE = QStringLiteral("INVALID_CTRL_SIZE");
const QString UPLINK_ERROR_INVALID_FCNT_SIZE = QStringLiteral("INVALID_FCNT_SIZE");
const QString UPLINK_ERROR_INVALID_DEVICE_NETWORK_SESSION_KEY = QStringLiteral("INVALID_DEVICE_NETWORK_SESSION_KEY");
