#pragma once

// The processor time the benchmarks count beside their wall-clock figures.

#include <time.h>

namespace korvalen_bench {

// The processor time (user and system) of every thread of the process so
// far, in seconds.
inline double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace korvalen_bench
