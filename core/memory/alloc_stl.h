#pragma once

#include <cstddef>
#include <new>

#include "core/memory/memory.h"

namespace Korvalen::Memory {

// A standard allocator whose storage comes from the core allocator, for
// containers and strings of the libraries built on it.
template <typename T>
class AllocSTL {
public:
    using value_type = T;
    static_assert(alignof(T) <= kHeaderBytes, "the core allocator aligns blocks to kHeaderBytes");

    AllocSTL() noexcept = default;
    template <typename U>
    AllocSTL(const AllocSTL<U>&) noexcept {}

    T* allocate(size_t count) {
        if (count > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        void* block = Allocate(count * sizeof(T));
        if (block == nullptr) throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* block, size_t) noexcept { Free(block); }

    template <typename U>
    bool operator==(const AllocSTL<U>&) const noexcept {
        return true;
    }
};

}  // namespace Korvalen::Memory
