#pragma once

#include <cstdint>

// The two clocks the core library builds its time values on.
namespace platform {

// Nanoseconds of a clock that never goes back (CLOCK_MONOTONIC), from an
// arbitrary start.
uint64_t MonotonicNanoseconds();

// Nanoseconds of a clock that never goes back and goes on while the machine
// is suspended (CLOCK_BOOTTIME), from an arbitrary start.
uint64_t BootNanoseconds();

// Nanoseconds since 1970-01-01 00:00:00 UTC (CLOCK_REALTIME).
int64_t WallNanosecondsSinceUnixEpoch();

}  // namespace platform
