// A device's receive windows as a new device gets them and as every record that carries them
// starts out: the delays after the uplink in seconds, the RX2 data rate and frequency. The
// tables' column defaults and the schema upgrade take their values from here too.
#pragma once

#include <cstdint>

namespace LR {

struct SReceiveWindows
{
    uint8_t delayRx1 = 1;
    uint8_t delayRx2 = 2;
    uint8_t delayJoin1 = 5;
    uint8_t delayJoin2 = 6;
    int32_t drRx2 = 0;
    uint32_t freqRx2 = 869525000;
};

}  // namespace LR
