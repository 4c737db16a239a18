#pragma once

#include <cstdint>

namespace platform {

// The calling thread's id as the kernel knows it (gettid): non-zero and unique
// while the thread lives. Log lines show it and spin locks store it (plus one).
uint32_t CurrentThreadId();

// Gives the calling thread its name in the kernel, which keeps 15 bytes; a longer
// name is cut there (at a UTF-8 character boundary) and kept whole by the caller's own record.
void SetKernelThreadName(const char* name);

}  // namespace platform
