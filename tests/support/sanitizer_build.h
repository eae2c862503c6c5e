// What a sanitizer build (scripts/run-sanitizers.sh) changes for the tests: the server and the
// tests run several times slower, and freed memory is held in quarantine, so a resident size
// says nothing. The few figures that depend on that are scaled here; a normal build checks them
// unchanged.
#pragma once

#include "support/server_process.h"

#include <QString>

namespace ZTEST {

#ifdef ZELO_SANITIZER_SLOWDOWN
inline constexpr bool sanitizerBuild = true;
// How many times slower than a normal build the server's costly work runs.
inline constexpr int sanitizerSlowdown = ZELO_SANITIZER_SLOWDOWN;
#else
inline constexpr bool sanitizerBuild = false;
inline constexpr int sanitizerSlowdown = 1;
#endif

// A count of costly repetitions as a normal build runs it, divided by the slowdown in a
// sanitizer build (at least `minimum`, and a multiple of `step`).
inline int scaledRepetitions(int normal, int step = 1, int minimum = 1)
{
    const int scaled = qMax(minimum, normal / sanitizerSlowdown);
    return qMax(step, scaled - scaled % step);
}

// A server whose memory or CPU time a test bounds: in a sanitizer build it gives freed memory
// back at once (no quarantine, returned to the system), so that its resident size follows what
// it holds, and records short allocation stacks, so that a loop of allocations costs about what
// it costs in a normal build. Nothing changes in a normal build. Set before start().
inline void prepareForMeasurement(CServerProcess &server)
{
    if (!sanitizerBuild)
        return;
    QString options = qEnvironmentVariable("ASAN_OPTIONS");
    if (!options.isEmpty())
        options += QLatin1Char(':');
    options += QStringLiteral("quarantine_size_mb=0:thread_local_quarantine_size_kb=0:malloc_context_size=2:"
                              "allocator_release_to_os_interval_ms=0");
    server.setEnvironmentValue(QStringLiteral("ASAN_OPTIONS"), options);
}

}  // namespace ZTEST
