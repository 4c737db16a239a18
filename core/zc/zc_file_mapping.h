#pragma once

#include <cstdint>

#include "core/zc/zc_file.h"

// A writable shared mapping of an open file. The mapping keeps its own
// duplicate of the file's descriptor, so the file may be closed meanwhile.
class zcFileMapping {
public:
    zcFileMapping() = default;
    zcFileMapping(const zcFileMapping&) = delete;
    zcFileMapping& operator=(const zcFileMapping&) = delete;
    ~zcFileMapping() { Unmap(); }

    // Maps the first size bytes (0: the whole file). 87 when the mapping is in
    // use, the file is closed or empty, or size exceeds the file.
    int32_t Map(const zcFile* file, uint64_t size);
    // Writes back [offset, offset + size) of the view (size 0: to the end of the
    // view), then the file's buffers. 87 when nothing is mapped or the range lies
    // outside the view.
    int32_t Flush(uint64_t offset, uint64_t size);
    // Unmaps and closes the duplicate; answers the first error met, or 0.
    int32_t Unmap();

    void* view = nullptr;
    uint64_t size = 0;
    uint64_t offset = 0;  // of the view within the file; always 0 here
    int fileHandle = -1;  // the duplicate descriptor
};
