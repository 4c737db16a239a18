#pragma once

#include "core/zc/zc_path.h"

// Makes `path` absolute against the current directory and normalises it into
// `out` (kZcPathBufferSize bytes). False, with the failure logged on the
// "quon" channel, when the current directory cannot be read.
bool zcMakeAbsolutePath(char* out, const char* path);
