// The updateMask bits of a device registration or update (SDbUpdateDeviceReginfo): the user API
// sets one per field group a request carries, the registration stores just those groups.
#pragma once

#include <cstdint>

namespace REG {

enum EDeviceGroup : uint32_t {
    Group_devName = 0x1,
    Group_abp = 0x2,
    Group_otaa = 0x4,
    Group_channelMask = 0x8,
    Group_longitude = 0x10,
    Group_latitude = 0x20,
    Group_altitude = 0x40,
    Group_class = 0x80,
    Group_rxWindow = 0x100,
    Group_delayRx = 0x200 | 0x400,
    Group_delayJoin = 0x800 | 0x1000,
    Group_drRx2 = 0x2000,
    Group_freqRx2 = 0x4000,
    Group_preferDr = 0x8000,
    Group_preferPower = 0x10000,
    Group_frequencyPlan = 0x20000,
    Group_reactionTime = 0x40000,
    Group_useQueue = 0x80000,
    Group_serverAdr = 0x100000,
    Group_storagePeriod = 0x200000,
};

}  // namespace REG
