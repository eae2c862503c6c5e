#include "gateway/latency_estimate.h"

#include <algorithm>

void CLatencyEstimate::add(uint32_t latencyMs, int64_t atMs)
{
    samples[next] = SSample{latencyMs, atMs};
    next = (next + 1) % keptSamples;
    if (count < keptSamples)
        ++count;
}

uint32_t CLatencyEstimate::estimate(int64_t nowMs) const
{
    uint32_t values[keptSamples];
    int n = 0;
    // Newest first: the recent ones, and at least the newest few of any age (a gateway that
    // seldom sends downlinks still has a value).
    for (int i = 0; i < count; ++i) {
        const SSample &sample = samples[(next - 1 - i + keptSamples) % keptSamples];
        if (i >= leastCounted && nowMs - sample.atMs > recentMs)
            break;
        values[n++] = sample.latencyMs;
    }
    if (n == 0)
        return 0;
    std::sort(values, values + n);
    // Nearest rank: the smallest value with at least 90 % of the samples at or below it.
    int rank = (9 * n + 9) / 10;
    if (n >= 2)
        rank = std::min(rank, n - 1);
    return values[rank - 1];
}
