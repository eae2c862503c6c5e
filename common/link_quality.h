// One gateway's reception of one uplink: made in the MAC thread for every gateway copy and
// handed by a queued signal to the gateway pool. Plain value.
#pragma once

#include <QMetaType>
#include <QString>

#include <cstdint>

struct SDbFullPacketInfo;

struct SDeviceGwQualityInfo
{
    SDeviceGwQualityInfo() = default;
    explicit SDeviceGwQualityInfo(const SDbFullPacketInfo &packet);

    QString devEui;  // upper-case hex
    QString gatewayId;
    int32_t rssi = -120;
    double snr = -20.7;
    int64_t ts = 0;
    uint32_t pnum = 0;  // the device's stored uplink counter: groups the copies of one uplink
};

Q_DECLARE_METATYPE(SDeviceGwQualityInfo)
