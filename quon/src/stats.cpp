/*
 * Formats statistics and event lines on the stack and hands them to the sink's callbacks before
 * returning. The sample rate is only printed; no line is dropped because of it, so the sampling
 * itself is up to the caller.
 */
#include "quon/src/stats.h"

#include <cstdarg>
#include <cstring>

#include "core/zc/zc_printf.h"

namespace {

constexpr size_t kStatsLineSize = 512;
constexpr size_t kEventLineSize = 8192;
// "quon" and the dot take the first five bytes of the statistics line.
constexpr size_t kStatsPrefixLength = 5;

// Both formats must take the name and a long long in this order, the sampled one a double after
// them.
void EmitStatsLine(quonStatsSink* sink, float sampleRate, const char* name, long long value,
                   const char* format, const char* sampledFormat) {
    if (sink == nullptr || sink->statsCallback == nullptr) return;
    char line[kStatsLineSize] = {};
    memcpy(line, "quon.", kStatsPrefixLength);
    char* rest = line + kStatsPrefixLength;
    // These 507 bytes include the terminator, so a line has at most 5 + 506 = 511 characters.
    const uint32_t restSize = kStatsLineSize - kStatsPrefixLength;
    if (sampleRate < 1.0f) {
        zcSNPrintf(rest, restSize, sampledFormat, name, value, static_cast<double>(sampleRate));
    } else {
        zcSNPrintf(rest, restSize, format, name, value);
    }
    sink->statsCallback(sink->statsUserData, sink->instance, line);
}

}  // namespace

void quonEmitStatsCounter(quonStatsSink* sink, float sampleRate, const char* name) {
    EmitStatsLine(sink, sampleRate, name, 1, "%s:%lld|c\n", "%s:%lld|c|@%0.2f\n");
}

void quonEmitStatsTiming(quonStatsSink* sink, float sampleRate, const char* name, uint64_t value) {
    EmitStatsLine(sink, sampleRate, name, static_cast<long long>(value), "%s:%lld|ms\n",
                  "%s:%lld|ms|@%0.2f\n");
}

void quonReportEvent(quonStatsSink* sink, const char* format, ...) {
    if (sink == nullptr || sink->eventCallback == nullptr) return;
    char line[kEventLineSize] = {};
    // A null format still sends a line, an empty one.
    if (format != nullptr) {
        va_list arguments;
        va_start(arguments, format);
        zcVSNPrintf(line, kEventLineSize, format, arguments);
        va_end(arguments);
    }
    sink->eventCallback(sink->eventUserData, sink->instance, line);
}
