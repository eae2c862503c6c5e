/*
 * Reduces a full packet record to the per-gateway reception value, writing the binary EUI as
 * upper-case hex text.
 */
#include "common/link_quality.h"

#include "common/packet_record.h"

SDeviceGwQualityInfo::SDeviceGwQualityInfo(const SDbFullPacketInfo &packet)
    : devEui(QString::fromLatin1(packet.session.devEui.toHex().toUpper())),
      gatewayId(packet.gatewayId),
      rssi(packet.rssi),
      snr(packet.snr),
      ts(packet.ts),
      pnum(packet.session.fcntUp)
{
}
