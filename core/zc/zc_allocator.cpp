/*
 * Implements the base operations that need no knowledge of a block's size, and the allocator that
 * pads requests on the C heap. One helper places the block and stores the heap address in the word
 * before it; freeing and size queries go back through that word, so they take null or an address
 * this allocator returned. Reallocating a block to a non-zero size moves it even when it shrinks.
 */
#include "core/zc/zc_allocator.h"

#include <malloc.h>
#include <cstdlib>
#include <cstring>
#include <new>

void* zcMemoryAllocator::Allocate(size_t* usable, size_t size, size_t alignment) {
    *usable = size;
    return Allocate(size, alignment);
}

void* zcMemoryAllocator::Reallocate(void* block, size_t size, size_t alignment) {
    zcReallocSizes scratch{};
    return Reallocate(block, &scratch, size, alignment);
}

void* zcMemoryAllocator::Reallocate(void* block, zcReallocSizes* sizes, size_t size,
                                    size_t alignment) {
    if (!block) return Allocate(&sizes->newUsable, size, alignment);
    if (size == 0) {
        Free(block);
        return nullptr;
    }
    return nullptr;
}

size_t zcMemoryAllocator::UsableSize(void*) {
    return 0;
}

namespace {

// The header word that holds the heap block's address.
constexpr size_t kHeader = sizeof(void*);

void*& RawWord(void* block) {
    return static_cast<void**>(block)[-1];
}

// Runs before the power-of-two test, so with 8-byte pointers requests of 0 to 7 become 8, which
// also keeps the header word aligned.
size_t EffectiveAlignment(size_t alignment) {
    return alignment < kHeader ? kHeader : alignment;
}

// Carves an aligned block from a fresh heap block; null when the heap is
// exhausted, the alignment is not a power of two or the size cannot be padded.
void* AllocateAligned(size_t size, size_t alignment) {
    size_t a = EffectiveAlignment(alignment);
    if ((a & (a - 1)) != 0) return nullptr;
    // Keeps the sum below from wrapping to a small number, which would yield a heap block shorter
    // than the request.
    if (size > SIZE_MAX - a - kHeader) return nullptr;
    void* raw = std::malloc(size + a + kHeader);
    if (!raw) return nullptr;
    // Adding a full alignment plus the header before rounding down leaves room for the header
    // word. With raw at 0x1010 and alignment 64 the sum is 0x1058, so the block starts at 0x1040
    // and its header at 0x1038.
    uintptr_t result = (reinterpret_cast<uintptr_t>(raw) + a + kHeader) & ~(uintptr_t)(a - 1);
    void* block = reinterpret_cast<void*>(result);
    RawWord(block) = raw;
    return block;
}

size_t UsableOf(void* block) {
    if (!block) return 0;
    void* raw = RawWord(block);
    return static_cast<char*>(raw) + malloc_usable_size(raw) - static_cast<char*>(block);
}

}  // namespace

void* zcMallocAllocator::Allocate(size_t* usable, size_t size, size_t alignment) {
    void* block = AllocateAligned(size, alignment);
    *usable = UsableOf(block);
    return block;
}

void* zcMallocAllocator::Allocate(size_t size, size_t alignment) {
    return AllocateAligned(size, alignment);
}

void* zcMallocAllocator::Reallocate(void* block, size_t size, size_t alignment) {
    if (!block) return AllocateAligned(size, alignment);
    if (size == 0) {
        Free(block);
        return nullptr;
    }
    void* moved = AllocateAligned(size, alignment);
    if (!moved) return nullptr;  // the old block stays valid and owned by the caller
    size_t old = UsableOf(block);
    // The size first requested is not stored, so the whole usable range is copied, cut to the new
    // size when that is smaller.
    std::memcpy(moved, block, size < old ? size : old);
    Free(block);
    return moved;
}

void* zcMallocAllocator::Reallocate(void* block, zcReallocSizes* sizes, size_t size,
                                    size_t alignment) {
    // Read first, because a successful move frees the old block.
    sizes->oldUsable = UsableOf(block);
    // The base forwards from three arguments to four; here it goes the other way, which ends
    // because this class overrides both forms.
    void* result = Reallocate(block, size, alignment);
    sizes->newUsable = UsableOf(result);
    return result;
}

void* zcMallocAllocator::ResizeInPlace(void* block, size_t size) {
    if (!block) return nullptr;
    return UsableOf(block) >= size ? block : nullptr;
}

void zcMallocAllocator::Free(void* block) {
    if (block) std::free(RawWord(block));
}

size_t zcMallocAllocator::UsableSize(void* block) {
    return UsableOf(block);
}

zcMemoryAllocator* zcGetDefaultAllocator() {
    // Never destroyed: objects freed during static destruction still find it.
    alignas(zcMallocAllocator) static unsigned char storage[sizeof(zcMallocAllocator)];
    static zcMallocAllocator* instance = new (storage) zcMallocAllocator();
    return instance;
}
