#include "vesk/src/stats.h"

#include <cstring>

#include "core/zc/zc_clock.h"
#include "core/zc/zc_printf.h"

namespace {

constexpr char kPrefix[] = "vesk.stats.";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
constexpr size_t kLineSize = 512;
constexpr uint32_t kTextCapacity = 501;  // at most 500 characters after the prefix

int32_t FormatLine(char* buffer, size_t size, const char* name, int64_t value, float rate,
                   const char* kind) {
    const uint32_t capacity = static_cast<uint32_t>(size);
    if (rate < 1.0f)
        return zcSNPrintf(buffer, capacity, "%s:%lld|%s|@%0.2f", name,
                          static_cast<long long>(value), kind, static_cast<double>(rate));
    return zcSNPrintf(buffer, capacity, "%s:%lld|%s", name, static_cast<long long>(value), kind);
}

void Send(const vskStatsCallback* sink, float rate, const char* name, int64_t value, bool counter) {
    if (!sink || !sink->callback) return;
    char line[kLineSize] = {};
    std::memcpy(line, kPrefix, kPrefixLength);
    if (counter) {
        vskFormatCounterLine(line + kPrefixLength, kTextCapacity, name, value, rate);
    } else {
        vskFormatTimingLine(line + kPrefixLength, kTextCapacity, name, value, rate);
    }
    sink->callback(sink->userData, sink->context, line);
}

}  // namespace

int32_t vskFormatCounterLine(char* buffer, size_t size, const char* name, int64_t value,
                             float rate) {
    return FormatLine(buffer, size, name, value, rate, "c");
}

int32_t vskFormatTimingLine(char* buffer, size_t size, const char* name, int64_t value,
                            float rate) {
    return FormatLine(buffer, size, name, value, rate, "ms");
}

void vskStatsCounter(const vskStatsCallback* sink, float rate, const char* name, int64_t value) {
    Send(sink, rate, name, value, true);
}

void vskStatsTiming(const vskStatsCallback* sink, float rate, const char* name, int64_t value) {
    Send(sink, rate, name, value, false);
}

void vskStatsElapsed(const vskStatsCallback* sink, float rate, const char* name,
                     const vskStopwatch* stopwatch) {
    if (!sink || !sink->callback) return;
    uint64_t end = stopwatch->end ? stopwatch->end : static_cast<uint64_t>(zcGetMonotonicTimeNs());
    Send(sink, rate, name, static_cast<int64_t>((end - stopwatch->start) / 1000000), false);
}
