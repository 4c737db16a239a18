#pragma once

#include <cstdint>

// The calling thread's last error: a Win32 code that a failing call leaves
// behind for its caller, as the system keeps one per thread.
namespace platform {

uint32_t GetLastError();
void SetLastError(uint32_t code);

}  // namespace platform
