#pragma once

#include <cstdint>

// The unit in which the volume holding a path stores data (the stand-in for
// a volume's bytes per sector): the file system's block size; 0 when it
// cannot be read.
namespace platform {

uint32_t VolumeSectorSize(const char* path);

}  // namespace platform
