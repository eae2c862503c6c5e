// Clocks of the radio side. Intervals (receive windows, transmit timeouts, collection windows)
// are measured on a monotonic clock, so that a step of the system time moves none of them;
// times that are stored or shown stay on the wall clock. Both are read through one replaceable
// source, so that tests can step them. Any thread.
#pragma once

#include <cstdint>

namespace CLK {

struct SClockSource
{
    int64_t (*wallMs)();       // milliseconds since the epoch
    int64_t (*monotonicMs)();  // milliseconds from an arbitrary origin, never going back
};

int64_t wallMs();
int64_t monotonicMs();

// The system clocks (QDateTime and std::chrono::steady_clock).
SClockSource systemSource();
// Replaces the source; set it before other threads read the clocks.
void setSource(const SClockSource &source);

}  // namespace CLK
