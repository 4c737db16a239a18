/*
 * Counts fetched bytes and derives a download rate from a ring of timed samples. Add reads the
 * clock and passes it to AddAt, which adds to the total under the lock and takes a sample if
 * enough time has passed. CurrentRate compares the newest sample with the oldest one held.
 */
#include "legacy/storage/download_stats.h"

#include "core/time/time.h"

namespace Korvalen::Storage {

DownloadStats::DownloadStats() : startTime(Time::MonotonicMilliseconds()) {}

void DownloadStats::Add(uint64_t bytes) {
    AddAt(bytes, Time::MonotonicMilliseconds());
}

void DownloadStats::AddAt(uint64_t bytes, uint64_t now) {
    Lock::ScopedLock hold(lock_);
    counters[2] += bytes;
    // Bytes that come too early for a sample are already in the total, so the next sample includes
    // them.
    if (haveSample && now < samples[newest].time + 101) return;
    if (haveSample) newest = (newest + 1) % kSamples;
    haveSample = true;
    samples[newest] = {counters[2], now};
    // The hook runs while lock_ is held.
    if (reportEnabled && reportHook && now >= startTime + 5000)
        reportHook(counters[0], counters[1], counters[2], RateLocked());
}

// The caller must hold lock_. With a single sample the rate is measured from startTime: 3000 bytes
// after 1500 ms give 2000 bytes per second.
double DownloadStats::RateLocked() const {
    if (!haveSample) return 0;
    const Sample& last = samples[newest];
    // The oldest sample still held: the first taken one after the newest, round the ring.
    for (int step = 1; step < kSamples; ++step) {
        const Sample& oldest = samples[(newest + step) % kSamples];
        if (oldest.time == 0) continue;
        if (last.time <= oldest.time || last.bytes < oldest.bytes) return 0;
        return static_cast<double>(last.bytes - oldest.bytes) /
               static_cast<double>(last.time - oldest.time) * 1000.0;
    }
    if (last.time <= startTime) return 0;
    return static_cast<double>(last.bytes) / static_cast<double>(last.time - startTime) * 1000.0;
}

double DownloadStats::CurrentRate() {
    Lock::ScopedLock hold(lock_);
    return RateLocked();
}

DownloadStats& GetDownloadStats() {
    static DownloadStats stats;
    return stats;
}

}  // namespace Korvalen::Storage
