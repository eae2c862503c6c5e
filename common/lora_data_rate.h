// LoRa data rates at 125 kHz (DR n = SF 12 - n), the largest downlink FRMPayload per data rate,
// and the air time of a frame. Stateless; any thread.
#pragma once

#include <cstdint>

namespace LR {

enum ELoRaDr : uint32_t {
    LoRaDr_DR0 = 0,  // SF12
    LoRaDr_DR1 = 1,  // SF11
    LoRaDr_DR2 = 2,  // SF10
    LoRaDr_DR3 = 3,  // SF9
    LoRaDr_DR4 = 4,  // SF8
    LoRaDr_DR5 = 5,  // SF7
    LoRaDr_DR6 = 6,
    LoRaDr_DR7 = 7
};

// Largest FRMPayload of a downlink per data rate, read like a table: maxPayloadSize[dr].
// A data rate without an entry (above DR7) allows no payload at all.
struct SMaxPayloadSizeTable
{
    static constexpr uint16_t entries[8] = {51, 51, 51, 115, 222, 222, 222, 222};
    static constexpr uint32_t count = 8;

    constexpr uint16_t operator[](uint32_t dr) const { return dr < count ? entries[dr] : 0; }
};
inline constexpr SMaxPayloadSizeTable maxPayloadSize{};

// Air time in whole ms of a frame of payloadSize bytes at data rate dr (SF 12 - dr, 125 kHz).
// Outside DR0..DR5 (SF12..SF7) there is no LoRa air time to give: 0.
int getTimeOnAir(uint32_t dr, int payloadSize);

}  // namespace LR
