#pragma once

#include <cstdint>

#include "core/zc/zc_file.h"

// A write-back of part of a mapping (see zcFileMapping::PrepareFlush) that
// runs later, once the caller has let go of its locks. It holds its own
// duplicate of the file's descriptor, so it stays sound when the mapping is
// unmapped or replaced meanwhile.
class zcMappingFlush {
public:
    zcMappingFlush() = default;
    zcMappingFlush(zcMappingFlush&& other) noexcept;
    zcMappingFlush& operator=(zcMappingFlush&& other) noexcept;
    zcMappingFlush(const zcMappingFlush&) = delete;
    zcMappingFlush& operator=(const zcMappingFlush&) = delete;
    ~zcMappingFlush();

    // Puts the file's data on disk (the range's pages among it) and lets go
    // of the descriptor; the error met, or 0 (also when nothing is pending).
    int32_t Run();

private:
    friend class zcFileMapping;
    void Release();

    int file_ = -1;
};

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
    // Puts [offset, offset + size) of the view (size 0: to the end of the
    // view) on disk with the rest of the file's data (one data sync of the
    // file). 87 when nothing is mapped or the range lies outside the view.
    int32_t Flush(uint64_t offset, uint64_t size);
    // The same flush, made ready in `out` to run later (zcMappingFlush::Run);
    // 87 as Flush, or the error of duplicating the descriptor.
    int32_t PrepareFlush(uint64_t offset, uint64_t size, zcMappingFlush* out);
    // Unmaps and closes the duplicate; answers the first error met, or 0.
    int32_t Unmap();

    void* view = nullptr;
    uint64_t size = 0;
    uint64_t offset = 0;  // of the view within the file; always 0 here
    int fileHandle = -1;  // the duplicate descriptor
};
