#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/src/loose/loose_container_index.h"
#include "vesk/src/result.h"
#include "vesk/src/stats.h"

// A residency container: a directory that records, for the loose files of an
// install, which byte ranges of each file are present and correct on disk. It
// holds no file data, only a loose container index and the empty token file
// ".residency" that marks the directory.

// The statistics sink's callbacks; this library's sink has one callback,
// which gets the counter and the timing lines alike.
struct vskResidencyOpenParams {
    zcMemoryAllocator* allocator = nullptr;
    vskStatsLineCallback counter = nullptr;
    void* counterUserData = nullptr;
    vskStatsLineCallback timing = nullptr;
    void* timingUserData = nullptr;
};

struct vskResidencyContainer {
    vskResidencyContainer(zcMemoryAllocator* allocator, const vskResidencyOpenParams& params);

    zcMemoryAllocator* allocator;
    std::string directory;
    uint32_t openMode = 0;
    vskStatsCallback stats;
    vskLooseContainerIndex index;
};

// A snapshot of every key, handed out in ascending byte order of the keys.
struct vskResidencyScanner {
    zcMemoryAllocator* allocator;
    std::vector<vskKey128> keys;
    std::vector<vskSpan64> spans;
    std::vector<uint32_t> positions;
    uint32_t cursor = 0;
};

vskResult vskResidencyOpen(vskResidencyContainer** out, const char* path, uint32_t openMode,
                           const vskResidencyOpenParams* params);
// Flushes pending table updates and frees the container.
void vskResidencyClose(vskResidencyContainer* container);
vskResult vskResidencyOpenScanner(vskResidencyContainer* container, vskResidencyScanner** out);
void vskResidencyFreeScanner(vskResidencyScanner* scanner);

// Removes a container's own files from its directory (index files and the
// control and lock files "shmem*"): no other file, no sub-directory, and a
// symbolic link only as the link itself.
vskResult vskTruncateLooseContainer(const char* directory);
