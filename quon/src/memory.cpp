/*
 * Implements the allocators as thin layers that turn allocate, resize and free requests into calls
 * of their hook, adding their own persistent flag. The two process-wide objects start with the
 * default hook, which forwards to the zc default allocator. Hook and user data belong together and
 * are replaced as a pair.
 */
#include "quon/src/memory.h"

#include <new>

void* quonDefaultAllocationHook(void*, void* block, uint32_t size, uint32_t alignment, uint32_t,
                                const char*, uint32_t) {
    return zcGetDefaultAllocator()->Reallocate(block, size, alignment);
}

template <uint32_t kPersistent>
void* quonMemoryAllocator<kPersistent>::Allocate(size_t size, size_t alignment) {
    // The hook takes 32-bit sizes; a larger request fails rather than being cut.
    if (size > UINT32_MAX || alignment > UINT32_MAX) return nullptr;
    return hook(userData, nullptr, static_cast<uint32_t>(size), static_cast<uint32_t>(alignment),
                kPersistent, nullptr, 0);
}

template <uint32_t kPersistent>
void* quonMemoryAllocator<kPersistent>::Reallocate(void* block, size_t size, size_t alignment) {
    if (size > UINT32_MAX || alignment > UINT32_MAX) return nullptr;
    return hook(userData, block, static_cast<uint32_t>(size), static_cast<uint32_t>(alignment),
                kPersistent, nullptr, 0);
}

template <uint32_t kPersistent>
void* quonMemoryAllocator<kPersistent>::ResizeInPlace(void*, size_t) {
    return nullptr;
}

template <uint32_t kPersistent>
void quonMemoryAllocator<kPersistent>::Free(void* block) {
    // Size 0 is the hook's free request; a null block is skipped, since it names nothing to free.
    if (block) hook(userData, block, 0, 0, kPersistent, nullptr, 0);
}

template <uint32_t kPersistent>
size_t quonMemoryAllocator<kPersistent>::UsableSize(void*) {
    return 0;
}

// The member bodies live in this source file, so both instantiations are emitted here for the
// header's extern declarations to link against.
template class quonMemoryAllocator<0>;
template class quonMemoryAllocator<1>;

void* quonTemporaryMemoryAllocator::AllocateAt(size_t size, size_t alignment, const char*,
                                               uint32_t) {
    if (size > UINT32_MAX || alignment > UINT32_MAX) return nullptr;
    return hook(userData, nullptr, static_cast<uint32_t>(size), static_cast<uint32_t>(alignment), 0,
                "", 0);
}

namespace {

// Built in place and never destroyed, so blocks can still be freed while other
// objects are torn down at process exit.
template <class T>
T* Singleton() {
    alignas(T) static unsigned char storage[sizeof(T)];
    // The function-local static constructs the object once, on the first call, even when several
    // threads arrive together.
    static T* object = new (storage) T();
    return object;
}

}  // namespace

quonPersistentMemoryAllocator* quonGetPersistentAllocator() {
    return Singleton<quonPersistentMemoryAllocator>();
}

quonTemporaryMemoryAllocator* quonGetTemporaryAllocator() {
    return Singleton<quonTemporaryMemoryAllocator>();
}
