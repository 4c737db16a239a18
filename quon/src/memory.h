#pragma once

#include <cstddef>
#include <cstdint>

#include "core/zc/zc_allocator.h"

// The library's only path to memory: a reallocation-style hook. A null block
// allocates `size` bytes with `alignment`; size 0 frees the block and answers
// null; a block and a size resize it (it may move, keeping the smaller of the
// two sizes). `persistent` is 1 for long-lived objects, 0 for short-lived ones.
typedef void* (*quonAllocationHook)(void* userData, void* block, uint32_t size, uint32_t alignment,
                                    uint32_t persistent, const char* file, uint32_t line);

// Hands every request to the process-wide zcMallocAllocator.
void* quonDefaultAllocationHook(void* userData, void* block, uint32_t size, uint32_t alignment,
                                uint32_t persistent, const char* file, uint32_t line);

// A zcMemoryAllocator over the hook with a fixed persistent flag. Usable sizes
// are not tracked and blocks never resize in place.
template <uint32_t kPersistent>
class quonMemoryAllocator : public zcMemoryAllocator {
public:
    using zcMemoryAllocator::Allocate;
    using zcMemoryAllocator::Reallocate;

    void* Allocate(size_t size, size_t alignment) override;
    void* Reallocate(void* block, size_t size, size_t alignment) override;
    void* ResizeInPlace(void* block, size_t size) override;
    void Free(void* block) override;
    size_t UsableSize(void* block) override;

    quonAllocationHook hook = quonDefaultAllocationHook;
    void* userData = nullptr;
};

// Objects that live as long as the instance: the instance, schedulers,
// containers, tables.
class quonPersistentMemoryAllocator : public quonMemoryAllocator<1> {};

// Short-lived objects: asynchronous states, requests, buffers, scratch pages.
class quonTemporaryMemoryAllocator : public quonMemoryAllocator<0> {
public:
    // A direct allocation that names its source; the location is not passed on.
    void* AllocateAt(size_t size, size_t alignment, const char* file, uint32_t line);
};

// The two process-wide allocator objects.
quonPersistentMemoryAllocator* quonGetPersistentAllocator();
quonTemporaryMemoryAllocator* quonGetTemporaryAllocator();

extern template class quonMemoryAllocator<0>;
extern template class quonMemoryAllocator<1>;
