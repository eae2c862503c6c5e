// The latency of one gateway's link as the downlink timing believes it: a robust value over the
// round trips of its recent TX_ACKs, so that one slow acknowledgement moves nothing. Plain value,
// used under its gateway handler's lock.
#pragma once

#include <cstdint>

class CLatencyEstimate
{
public:
    // Samples kept (the newest), how old a sample may be to count as recent, and how many of the
    // newest count however old they are.
    static constexpr int keptSamples = 20;
    static constexpr int64_t recentMs = 30 * 60 * 1000;
    static constexpr int leastCounted = 5;

    // One way of a measured round trip (ms), taken at atMs (monotonic ms).
    void add(uint32_t latencyMs, int64_t atMs);
    bool isEmpty() const { return count == 0; }
    int size() const { return count; }
    // The nearest-rank 90th percentile of the samples that count at nowMs, but never the single
    // largest of two or more; 0 without samples.
    uint32_t estimate(int64_t nowMs) const;

private:
    struct SSample
    {
        uint32_t latencyMs = 0;
        int64_t atMs = 0;
    };
    SSample samples[keptSamples];
    int next = 0;   // where the next sample goes
    int count = 0;
};
