#pragma once

#include <cstddef>
#include <cstdint>

// Statistics lines in the statsd style ("vesk.stats." + name + value + kind),
// one per event, handed at once to the callback of the container's owner on
// the thread that saw the event. Nothing is aggregated or allocated.

using vskStatsLineCallback = void (*)(void* userData, void* context, const char* line);

struct vskStatsCallback {
    void* context = nullptr;                  // the dynamic container
    vskStatsLineCallback callback = nullptr;  // null: no statistics at all
    void* userData = nullptr;
};

// Start and end in nanoseconds of the monotonic clock; an end of 0 is "now".
struct vskStopwatch {
    uint64_t start = 0;
    uint64_t end = 0;
};

// The text after the prefix: "%s:%lld|c" or "%s:%lld|ms", with "|@%0.2f"
// after it for a rate below 1. Truncated to the buffer, always terminated;
// answers the length the full text would have.
int32_t vskFormatCounterLine(char* buffer, size_t size, const char* name, int64_t value,
                             float rate);
int32_t vskFormatTimingLine(char* buffer, size_t size, const char* name, int64_t value, float rate);

void vskStatsCounter(const vskStatsCallback* sink, float rate, const char* name, int64_t value);
void vskStatsTiming(const vskStatsCallback* sink, float rate, const char* name, int64_t value);
// Sends (end - start) / 1000000, whole milliseconds, as a timing.
void vskStatsElapsed(const vskStatsCallback* sink, float rate, const char* name,
                     const vskStopwatch* stopwatch);
