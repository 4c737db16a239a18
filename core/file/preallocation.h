#pragma once

#include <cstdint>

#include "core/file/file_system.h"

// Reserving the whole size of a file on disk before data arrives out of
// order. Fast reservation (open-mode bit 0x2000) allocates the range without
// writing it (fallocate: the range reads as zeros); slow reservation (0x4000)
// writes zeros in chunks, reports progress and can be cancelled. With both
// bits the slow way is the fallback of the fast one.
namespace Korvalen::File {

// Answers whether to go on; receives the bytes reserved so far.
using PreallocationProgress = bool (*)(uint64_t reserved, void* user);

struct PreallocationRequest {
    uint64_t size;    // target size; may be changed by the caller while a slow reservation runs
    uint32_t status;  // PreallocationStatus, written by the reservation
    PreallocationProgress progress;  // may be null
    void* user;
    uint32_t chunkSize;  // bytes per step of the slow way
    // Carried along for the partial files of the streaming storage; the
    // reservation itself does not read them.
    uint8_t sparse;
    uint32_t reserved;
};

// Slow-reservation chunks are clamped to this range; 1,000,000 without a request.
constexpr uint32_t kPreallocationMinChunk = 1000000;
constexpr uint32_t kPreallocationMaxChunk = 100000000;

// Reserves by the open mode of the file: fast with 0x2000 (status 4 or 2),
// then slow with 0x4000 when the fast way did not succeed.
bool Preallocate(FileRecord* file, PreallocationRequest* request);
// The same for a path before it is opened (used by open): the reservation
// bits of `mode` choose the way; the parent directories are created and the
// file is opened with `mode` less those bits, reserved and closed again.
bool PreallocatePath(const char* path, uint32_t mode, PreallocationRequest* request);
bool PreallocateFast(FileRecord* file, uint64_t size);
bool PreallocateSlow(FileRecord* file, PreallocationRequest* request);

}  // namespace Korvalen::File
