#pragma once

#include "core/log/log.h"

// The channel bridge through which the content libraries log: each channel
// name has one tarn::log source of the same name for the whole run, and each
// call becomes one line of that source. Severities 1 to 5 are the levels D, I,
// W, E and F; any other severity is level 0 (N). There is no level test.

// Formats at most 511 bytes with the zc printf engine and logs them as one
// line of the channel's source. `file` and `line` are accepted and not used.
extern "C" void zcLogChannelPrintf(const char* channel, unsigned severity, const char* file,
                                   int line, const char* format, ...);

// The channel's source, created on first use.
tarn::log::Source& zcLogChannelSource(const char* channel);
