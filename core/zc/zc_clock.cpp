/*
 * Reads the monotonic and wall clocks through the platform layer and sleeps with POSIX calls.
 * Monotonic time passes from the counter through the tick conversion, which leaves the value
 * unchanged at the fixed frequency.
 */
#include "core/zc/zc_clock.h"

#include <cerrno>
#include <ctime>

#include <sched.h>

#include "platform/clock.h"

int64_t zcQueryPerformanceCounter() {
    return static_cast<int64_t>(platform::MonotonicNanoseconds());
}

// The counter reads CLOCK_MONOTONIC in nanoseconds, so its frequency is fixed.
int64_t zcQueryPerformanceFrequency() {
    return 1000000000;
}

// The frequency must not be zero. 25 ticks at frequency 10 give 2 * 1000000000 + (5 * 1000000000)
// / 10 = 2500000000.
int64_t zcTicksToNanosecondsAt(int64_t ticks, int64_t frequency) {
    return (ticks / frequency) * 1000000000 + ((ticks % frequency) * 1000000000) / frequency;
}

int64_t zcTicksToNanoseconds(int64_t ticks) {
    return zcTicksToNanosecondsAt(ticks, zcQueryPerformanceFrequency());
}

int64_t zcGetMonotonicTimeNs() {
    return zcTicksToNanoseconds(zcQueryPerformanceCounter());
}

void zcSleepNanoseconds(int64_t nanoseconds) {
    if (nanoseconds <= 0) return;
    int64_t milliseconds = nanoseconds / 1000000;
    if (milliseconds == 0) {
        ::sched_yield();
        return;
    }
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>((milliseconds % 1000) * 1000000)};
    // An interrupted nanosleep stores the time left in its second argument, so the loop resumes
    // with the remainder instead of the full duration.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void zcGetSystemTimeAsFileTime(zcFileTime* out) {
    // 100-ns intervals between 1601-01-01 and 1970-01-01.
    constexpr int64_t kEpochDifference = 116444736000000000;
    int64_t intervals = platform::WallNanosecondsSinceUnixEpoch() / 100 + kEpochDifference;
    uint64_t value = static_cast<uint64_t>(intervals);
    out->lowDateTime = static_cast<uint32_t>(value);
    out->highDateTime = static_cast<uint32_t>(value >> 32);
}
