#pragma once

#include <cstddef>
#include <cstdint>

// The allocator interface that every object and container of the zc library
// and of the content libraries receives and keeps. Memory always goes back to
// the allocator that produced it.

// Usable sizes reported by the four-argument Reallocate.
struct zcReallocSizes {
    size_t newUsable;  // usable size of the returned block (0 when null)
    size_t oldUsable;  // usable size of the block passed in (0 when null)
};

class zcMemoryAllocator {
public:
    virtual ~zcMemoryAllocator() = default;

    // Allocates at least `size` bytes aligned to `alignment` and writes the bytes
    // usable from the returned address into *usable (0 on failure). The base
    // reports `size` as usable and calls the two-argument Allocate.
    virtual void* Allocate(size_t* usable, size_t size, size_t alignment);
    virtual void* Allocate(size_t size, size_t alignment) = 0;

    // The base forwards to the four-argument form with a scratch record.
    virtual void* Reallocate(void* block, size_t size, size_t alignment);
    // The base cannot move blocks: a null block is a plain allocation, size 0
    // frees the block and answers null, anything else answers null and leaves
    // the block untouched.
    virtual void* Reallocate(void* block, zcReallocSizes* sizes, size_t size, size_t alignment);

    // The block when it can hold `size` bytes without moving, else null.
    virtual void* ResizeInPlace(void* block, size_t size) = 0;
    virtual void Free(void* block) = 0;
    // The base does not track sizes and answers 0.
    virtual size_t UsableSize(void* block);
};

// The process-wide allocator on the C run-time heap. Every block is carved
// from one heap block; the pointer word just before the returned address holds
// that heap block's address. The effective alignment is the requested one, at
// least the size of that word (8 bytes); alignments are powers of two.
class zcMallocAllocator : public zcMemoryAllocator {
public:
    void* Allocate(size_t* usable, size_t size, size_t alignment) override;
    void* Allocate(size_t size, size_t alignment) override;
    void* Reallocate(void* block, size_t size, size_t alignment) override;
    void* Reallocate(void* block, zcReallocSizes* sizes, size_t size, size_t alignment) override;
    void* ResizeInPlace(void* block, size_t size) override;
    void Free(void* block) override;
    size_t UsableSize(void* block) override;
};

// The zcMallocAllocator instance, created on first use and never destroyed.
zcMemoryAllocator* zcGetDefaultAllocator();
