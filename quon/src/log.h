#pragma once

#include "core/zc/zc_log.h"

// A line on the library's "quon" log channel at `severity` (4 for an error),
// with the file and line of the call.
#define QUON_LOG(severity, ...) \
    zcLogChannelPrintf("quon", severity, __FILE__, __LINE__, __VA_ARGS__)
