#pragma once

#include <cstdint>

struct quonInstance;

// Receives one statistics or event line; the text is valid only during the call.
typedef void (*quonStatsLineCallback)(void* userData, quonInstance* instance, const char* text);

// Where an instance's statsd and event lines go. While a callback is null the
// lines of its kind are not formatted at all.
struct quonStatsSink {
    quonInstance* instance = nullptr;
    quonStatsLineCallback statsCallback = nullptr;
    void* statsUserData = nullptr;
    quonStatsLineCallback eventCallback = nullptr;
    void* eventUserData = nullptr;
};

// One counter increment: "quon.<name>:1|c\n" ("|@<rate>" before the line feed
// when the sample rate is below 1).
void quonEmitStatsCounter(quonStatsSink* sink, float sampleRate, const char* name);

// One timing value: "quon.<name>:<value>|ms\n".
void quonEmitStatsTiming(quonStatsSink* sink, float sampleRate, const char* name, uint64_t value);

// One event line: the format filled with its values, no prefix, no line feed.
void quonReportEvent(quonStatsSink* sink, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
