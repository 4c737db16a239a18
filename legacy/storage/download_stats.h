#pragma once

// Process-wide statistics of the bytes the storage units fetch, with a ring of
// timed samples from which the current download rate is read.

#include <cstdint>

#include "core/lock/critical_section.h"

namespace Korvalen::Storage {

class DownloadStats {
public:
    static constexpr int kSamples = 51;
    using ReportHook = void (*)(uint64_t first, uint64_t second, uint64_t unalignedBytes,
                                double rate);

    DownloadStats();

    // Adds bytes fetched by an unaligned remote read; takes a sample when at
    // least 101 ms passed since the newest one.
    void Add(uint64_t bytes);
    // Bytes per second between the newest and the oldest sample kept.
    double CurrentRate();
    // The same, for a clock reading of `now` milliseconds (tests).
    void AddAt(uint64_t bytes, uint64_t now);

    uint64_t counters[3] = {};
    struct Sample {
        uint64_t bytes = 0;
        uint64_t time = 0;  // monotonic milliseconds; 0: not taken
    } samples[kSamples];
    int newest = 0;
    bool haveSample = false;
    uint64_t startTime;
    bool reportEnabled = false;
    ReportHook reportHook = nullptr;

private:
    double RateLocked() const;
    Lock::CriticalSection lock_;
};

DownloadStats& GetDownloadStats();

}  // namespace Korvalen::Storage
