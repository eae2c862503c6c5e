// The "txpk" text of a PULL_RESP, built from a downlink description. Stateless; called from the
// gateway handlers' threads, safe in any.
#pragma once

#include "gateway/packet_forwarder/pf_records.h"

#include <QByteArray>

#include <cstdint>

namespace PF {

// rxTmst is the gateway's "tmst" of the uplink being answered (ignored when txpk.imme is set).
// A timed downlink without a time reference (tmstOffset 0) gives an empty text.
QByteArray prepare_txpkJson(const SPfPrepareTxpk &txpk, uint32_t rxTmst);

}  // namespace PF
