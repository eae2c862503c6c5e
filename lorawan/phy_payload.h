// Builds the PHYPayload of a data downlink (MHDR, FHDR, FPort, encrypted FRMPayload), without
// the MIC, which the caller appends. Stateless; runs in the uplink handler's thread, safe in any.
#pragma once

#include <QByteArray>

#include <cstdint>

namespace LR {

// devAddress, adr, appsKey and nwksKey come from the device's working record; confirmed,
// macData, data and port from the downlink content; ack sets FCtrl ACK for a confirmed uplink.
// fcnt is the whole 32-bit downlink counter (its low 16 bits go into the frame).
QByteArray prepare_phyPayload(uint32_t devAddress, int adr, const QByteArray &appsKey,
                              const QByteArray &nwksKey, uint32_t fcnt, bool ack,
                              int confirmed, const QByteArray &macData, const QByteArray &data,
                              uint8_t port);

}  // namespace LR
