#pragma once

#include <cstdint>

// Makes a directory's entries durable (a rename into it, a new file): after a
// power cut the directory holds what it held when this returned. 0 or a Win32
// error.
namespace platform {

uint32_t SyncDirectory(const char* path);

}  // namespace platform
