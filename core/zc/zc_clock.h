#pragma once

#include <cstdint>

// Clocks of the zc library. The performance counter of this platform counts
// nanoseconds of the monotonic clock (frequency 1,000,000,000).

// The performance counter: ticks of a clock that never goes back.
int64_t zcQueryPerformanceCounter();
// Its ticks per second.
int64_t zcQueryPerformanceFrequency();

// Performance-counter ticks in nanoseconds: whole seconds and the remainder
// are scaled separately, so tick counts of days never overflow.
int64_t zcTicksToNanoseconds(int64_t ticks);
int64_t zcTicksToNanosecondsAt(int64_t ticks, int64_t frequency);

// Monotonic nanoseconds from the performance counter.
int64_t zcGetMonotonicTimeNs();

// Signed a >= b.
inline bool zcInt64GreaterOrEqual(int64_t a, int64_t b) {
    return a >= b;
}

// Sleeps for floor(nanoseconds / 1,000,000) milliseconds. Zero or a negative
// duration returns at once (0 ms only yields the processor).
void zcSleepNanoseconds(int64_t nanoseconds);

// Wall-clock time as 100-nanosecond intervals since 1601-01-01 00:00:00 UTC.
struct zcFileTime {
    uint32_t lowDateTime;
    uint32_t highDateTime;
};
void zcGetSystemTimeAsFileTime(zcFileTime* out);
