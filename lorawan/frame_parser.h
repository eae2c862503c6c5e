// Uplink frame parsing: one "rxpk" object of a gateway into a packet record and a parsed
// LoRaWAN frame. Stateless; runs in the uplink handler's thread, safe in any.
#pragma once

#include "common/packet_record.h"
#include "db/requests/network/network_records.h"

#include <QByteArray>
#include <QJsonObject>
#include <QMetaType>

#include <cstdint>

// A parsed data frame, still encrypted, carried from the parser to the integrity check.
struct SLrPhyPayload
{
    static constexpr int maxFrmPayload = 501;

    uint8_t mhdr = 0;
    uint32_t devAddr = 0;
    uint8_t fCtrl = 0;
    uint16_t fCnt = 0;
    uint8_t fOpts[15] = {};
    uint8_t fPort = 0;
    uint8_t frmPayload[maxFrmPayload] = {};
    uint16_t frmPayloadSize = 0;
    uint32_t mic = 0;
};

Q_DECLARE_METATYPE(SLrPhyPayload)

namespace LR {

// Largest PHYPayload accepted: the integrity code covers at most 255 bytes.
constexpr int maxPhyPayloadSize = 255;

enum class ERxpkParse {
    Dropped,      // refused; its console lines are written already
    JoinRequest,  // joinRequest filled
    DataFrame     // frame filled
};

struct SParsedRxpk
{
    SDbFullPacketInfo packet;
    QByteArray raw;  // the decoded PHYPayload
    SDbDevRegisterRequestValidate joinRequest;
    SLrPhyPayload frame;
};

// Fills `out` from one "rxpk" object of the gateway `gwId` (8 raw bytes), writing the console
// lines of a refused object. out.frame is filled only for a data frame.
ERxpkParse parseRxpk(const QByteArray &gwId, const QJsonObject &rxpk, SParsedRxpk &out);

}  // namespace LR
