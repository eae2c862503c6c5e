// Counts heap allocations made by the whole process while counting is switched on.
#pragma once

namespace AllocCounter {
void start();
// Stops counting and returns how many allocations were made since start().
long stop();
}  // namespace AllocCounter
