/*
 * Reads time through two atomic function pointers, one per clock, which start at the system
 * functions and can be swapped at run time. A read loads its pointer and calls it, without a lock.
 */
#include "common/clock.h"

#include <QDateTime>

#include <atomic>
#include <chrono>

namespace CLK {

namespace {

int64_t systemWallMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

int64_t systemMonotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<int64_t (*)()> wallSource{&systemWallMs};
std::atomic<int64_t (*)()> monotonicSource{&systemMonotonicMs};

}  // namespace

int64_t wallMs()
{
    return wallSource.load(std::memory_order_relaxed)();
}

int64_t monotonicMs()
{
    return monotonicSource.load(std::memory_order_relaxed)();
}

SClockSource systemSource()
{
    return {&systemWallMs, &systemMonotonicMs};
}

void setSource(const SClockSource &source)
{
    // A null member selects the system clock, so the stored pointers are never null and readers
    // can call them unchecked.
    wallSource.store(source.wallMs ? source.wallMs : &systemWallMs);
    monotonicSource.store(source.monotonicMs ? source.monotonicMs : &systemMonotonicMs);
}

}  // namespace CLK
